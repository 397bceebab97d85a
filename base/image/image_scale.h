// Image scaling filters: rows of input pixels in, rows of output pixels out,
// for the interpolating image renderer.
//  - s_IScale_template: separable resampling through a ring of 8-bit
//    intermediate rows (a Mitchell-Netravali cubic when enlarging, a cubic
//    Hermite kernel when reducing);
//  - s_ISpecialDownScale_template: reduction for devices with few levels,
//    each output pixel the darkest of the input pixels it covers;
//  - s_IIEncode_template: nearest-pixel replication.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/image/image_enum.h"
#include "base/stream/stream.h"

namespace corvane {

struct kx_image_scale_params {
    std::int32_t components;
    std::int32_t in_bits;      // 8 or 16
    std::int32_t in_max;
    std::int32_t in_width, in_height;
    std::int32_t out_bits;     // 8 or 16
    std::int32_t out_max;
    std::int32_t out_width, out_height;
    std::int32_t additive;     // the device's colour polarity is additive
    std::int32_t top_margin;   // image rows above the source rectangle
    std::int32_t full_width_in, full_height_in;
    std::int32_t full_width_out, full_height_out;
    // The output the filter makes (the resampler and the down-scaler): columns
    // window_x0 to window_x1 - 1 of rows window_y0 to window_y1 - 1, each row
    // as wide as the window; a 0 end is the output's end.  Rows and columns
    // outside it are never computed (the renderer asks for the part of the
    // image its clip box shows).
    std::int32_t window_x0, window_x1, window_y0, window_y1;
};

// The input pixels (first, n of them, from value offset first_pixel) and the
// weight slots (from index) of one output pixel or row.
struct kx_scale_contrib {
    std::int32_t index;
    std::int32_t n;
    std::int32_t first_pixel;
};

struct kx_scale_filter_defn {
    double (*filter)(double t);
    int filter_width;
    int (*contrib_pixels)(double scale);
    double min_scale;
};
extern const kx_scale_filter_defn Mitchell_defn;
extern const kx_scale_filter_defn Interp_defn;
double Mitchell_filter(double t);
double Interp_filter(double t);
int Mitchell_contrib_pixels(double scale);
int Interp_contrib_pixels(double scale);

// The weights of `entries` output positions along one axis; the largest
// input index any of them uses.
int kx_scale_calculate_contrib(kx_scale_contrib* contrib, float* items, double scale, int start,
                               int src_offset, int dst_size, int src_size, int entries, int limit,
                               int modulus, int stride, double rescale_factor,
                               const kx_scale_filter_defn& defn);

struct stream_IScale_state : stream_state {
    kx_image_scale_params params;
    int sizeof_pixel_in, sizeof_pixel_out;   // bytes per value
    std::uint8_t* src;
    std::uint8_t* dst;
    std::uint8_t* tmp;                       // ring of max_support rows
    kx_scale_contrib* contrib;
    float* items;                            // horizontal weights
    int src_y;
    std::uint32_t src_offset, src_size;
    int dst_y;
    int src_y_offset;
    std::uint32_t dst_offset, dst_size;
    kx_scale_contrib dst_next_list;
    int dst_last_index;
    int filter_width, max_support;
    double (*filter)(double);
    double min_scale;
    float* contrib_dst;                      // 2 x max_support vertical weights
    const kx_scale_filter_defn* vertical;
    int hslots;                              // horizontal weights per output pixel
    int ring_rows;                           // rows tmp holds so far (up to max_support)
    int started;                             // the weights are made (with the first row)
};
static_assert(std::is_trivially_copyable_v<stream_IScale_state>);

struct stream_ISpecialDownScale_state : stream_state {
    kx_image_scale_params params;
    int sizeof_pixel_in, sizeof_pixel_out;
    std::uint8_t* src;
    std::uint8_t* dst;
    std::uint8_t* tmp;                       // one row of cells
    kx_fixed_stepper x_step, x_step_init;
    int src_y, dst_y;
    std::uint32_t src_offset, src_size;
    std::uint32_t dst_offset, dst_size;
    kx_fixed_stepper y_step;
    std::uint32_t cells_size;                // tmp's bytes, taken with the first row
};
static_assert(std::is_trivially_copyable_v<stream_ISpecialDownScale_state>);

struct stream_IIEncode_state : stream_state {
    kx_image_scale_params params;
    int sizeof_pixel_in, sizeof_pixel_out;
    std::uint8_t* prev;                      // the input row being replicated
    std::uint8_t* cur;                       // the output row
    std::uint32_t src_size, dst_size;
    std::uint32_t src_offset, dst_offset;
    int src_y, dst_y;
    int have_row;
    kx_fixed_stepper y_step;
};
static_assert(std::is_trivially_copyable_v<stream_IIEncode_state>);

extern const kq_struct_type_t st_IScale_state;              // "ImageScaleEncode/Decode state"
extern const kq_struct_type_t st_ISpecialDownScale_state;   // "ImageSpecialDownScaleEncode/Decode state"
extern const kq_struct_type_t st_IIEncode_state;            // "ImageInterpolateEncode state"
extern const stream_template s_IScale_template;
extern const stream_template s_ISpecialDownScale_template;
extern const stream_template s_IIEncode_template;

// The parameters of a state of any of the three filters (by its class).
kx_image_scale_params* kx_scale_params_of(stream_state* st);

}  // namespace corvane
