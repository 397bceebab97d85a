// Painting the runs of equal device colour in an image row, shared by the
// colour renderers: whole-pixel rectangles along the row for portrait and
// landscape images, a parallelogram per run for skewed ones.
#pragma once

#include <cstdint>
#include <utility>

#include "base/color/dc_pure.h"
#include "base/device/device.h"
#include "base/image/image_enum.h"

namespace corvane {

// Pixel rounding of a run edge: halves up (in 64 bits: an edge at the top
// of the fixed range rounds to the pixel past it).
inline int image_snapr(fixed v) { return static_cast<int>((std::int64_t{v} + 128) >> 8); }

// The colour procedures see the enumerator's state through a const pointer.
inline kq_imager_state* image_state_of(const kx_image_enum* penum) {
    return const_cast<kq_imager_state*>(penum->imager_state);
}

// Readies whole-row conversion through the colour engine: the device's
// output profile, the renderer flags and the link.  False when the image
// must be remapped pixel by pixel instead.
bool image_color_link_setup(kx_image_enum* penum, bool need_decode);

struct kqiccmanage_link;
// A row of w samples of `bytes` bytes each (1 or 2) in the device's
// components: none in *converted when the row itself will do (an identity
// link and nothing to decode), else a buffer of the enumerator's state
// memory (client name cname) for the caller to free, with *n components
// per pixel.  0 or a negative code.
int image_convert_row(kx_image_enum* penum, kqiccmanage_link* link, const std::uint8_t* row, std::uint32_t w,
                      int bytes, kx_device* dev, const char* cname, std::uint8_t** converted, int* n);

// Paints a converted row of `pixels` pixels of n device components of
// `bytes` bytes (1: 0..255, 2: 0..65535) as runs of equal values; 1, or a
// fill's error with the enumerator's consumed x at the failed run.
int image_paint_converted_row(kx_image_enum* penum, const std::uint8_t* conv, std::uint32_t pixels, int n,
                              int bytes, kx_device* dev);

// Converts a row of w samples of `bytes` bytes through the link and paints
// it (the two steps above, with any converted buffer, of client name cname,
// freed); the painting's result or a negative code.
int image_render_row_through_link(kx_image_enum* penum, kqiccmanage_link* link, const std::uint8_t* row,
                                  std::uint32_t w, int bytes, kx_device* dev, const char* cname);

// Where the runs of a row go: the row's device rectangle or parallelogram
// per run.  A run painted with a colour slot of no type draws nothing (the
// device could not encode the first colour of the row).
struct kx_image_run_painter {
    kx_image_enum* penum;
    kx_device* dev;
    kq_fixed_point row_vector;
    int start = 0;              // whole-pixel run start (portrait, landscape)
    kq_fixed_point start_point; // skewed

    kx_image_run_painter(kx_image_enum* e, kx_device* d, kq_fixed_point prev) : penum(e), dev(d) {
        row_vector = {e->row_step.x.value - e->current_origin.x,
                      e->row_step.y.value - e->current_origin.y};
        start = e->orientation == kx_image_landscape ? image_snapr(prev.y) : image_snapr(prev.x);
        start_point = prev;
    }

    // Paints the run ending at prev with pdc and starts the next one there.
    int paint(const kx_device_color* pdc, kq_fixed_point prev) {
        const auto lop = static_cast<kq_logical_operation>(penum->raster_op);
        const bool drawable = pdc->type != kx_dc_type_none;
        if (penum->orientation == kx_image_skewed) {
            int code = 0;
            if (drawable)
                code = dev->procs.fill_parallelogram(dev, start_point.x, start_point.y,
                                                     prev.x - start_point.x, prev.y - start_point.y,
                                                     row_vector.x, row_vector.y, pdc, lop);
            start_point = prev;
            return code;
        }
        const bool portrait = penum->orientation == kx_image_portrait;
        const int end = portrait ? image_snapr(prev.x) : image_snapr(prev.y);
        int lo = start, hi = end;
        start = end;
        if (hi < lo) std::swap(lo, hi);
        if (hi == lo || !drawable) return 0;
        return portrait ? pdc->type->fill_rectangle(pdc, lo, penum->row_y, hi - lo, penum->row_h, dev,
                                                    lop, nullptr)
                        : pdc->type->fill_rectangle(pdc, penum->row_x, lo, penum->row_w, hi - lo, dev,
                                                    lop, nullptr);
    }
};

}  // namespace corvane
