// Feeding rows to an ImageType 1 enumerator.  Each row is unpacked into the
// enumerator's buffer, its device position stepped exactly, dropped when it
// lies outside the clip, and drawn by the renderer.  A renderer error leaves
// the state so that the next call redoes the failing row from what the
// renderer recorded as consumed.
#include "base/image/image_data.h"

#include <algorithm>
#include <cstring>

#include "base/clip/clip_device.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/rop_texture.h"

namespace corvane {

// The table binds the data, flush and end procedures that drive one enumerator. Three steppers in
// the enumerator carry the geometry: row_step holds the next row's origin, strip_step the start of
// the row being drawn, and pixel_step is a working copy of strip_step for the renderer.
// kx_image1_plane_data moves them row by row and, after the last row, calls kx_image1_flush
// itself. next_y, consumed and previous_origin persist between calls, so an image may arrive in
// pieces and a failed row can be resumed. kx_image1_end_image must come last, because it frees the
// enumerator.
const kx_image_procs_table image1_enum_procs = {
    kx_image1_plane_data,   // plane_data
    kx_image1_end_image,    // end_image
    kx_image1_flush,        // flush
    nullptr,                // planes_wanted
};

namespace {

// The pixel of a fixed value widened by the adjustment, in 64 bits: a row's
// edge can be the end of the fixed range, and the adjustment takes it past.
int round_pixel(std::int64_t v) {
    // Exact halves round towards zero on both sides: 384 (1.5) gives 511 >> 8 = 1, and -384 gives
    // -2 + 1 = -1. Without this case a negative half would round away from zero.
    if (v < 0 && (v & 255) == 128) return static_cast<int>((v >> 8) + 1);
    return static_cast<int>((v + 127) >> 8);
}

// Recombines bit-planar data: the bps planes of each component into one
// sample value per pixel, stored through the component's map.
void repack_bit_planes(kx_image_enum* penum, const kx_image_plane* planes,
                       const std::uint32_t* offsets) {
    const int bps = penum->bps;
    const int spp = penum->samples_per_pixel;
    const int w = penum->rect.w;
    const int spacing = penum->sample_spacing;
    for (int k = 0; k < spp; ++k) {
        const kx_component_map& map = penum->maps[k];
        const bool direct = spacing == 1 && map.table[0] == 0 && map.table[255] == 255;
        std::uint8_t* out = penum->buffer + k;
        for (int x = 0; x < w; x += 8) {
            std::uint8_t v[8] = {};
            // The first plane of a component ends up as the highest bit, because each later plane
            // shifts v left. With two planes holding 1 and 0 for a pixel, v becomes 2. A plane
            // without data contributes 0 bits.
            for (int b = 0; b < bps; ++b) {
                const kx_image_plane& pl = planes[k * bps + b];
                unsigned byte = 0;
                if (pl.data) {
                    const int dx = pl.data_x;
                    const std::uint8_t* p = pl.data + offsets[k * bps + b] + (dx >> 3) + (x >> 3);
                    const int s = dx & 7;
                    byte = static_cast<unsigned>(p[0] << s) & 0xff;
                    // The second byte is read only when pixels of this row lie in it, so the last
                    // group does not read past the row. With s = 3, the first byte holds 5 pixels:
                    // a width of 5 stops there, a width of 6 reads p[1].
                    if (s && x + 8 - s < w) byte |= p[1] >> (8 - s);
                }
                for (int j = 0; j < 8; ++j)
                    v[j] = static_cast<std::uint8_t>((v[j] << 1) | ((byte >> (7 - j)) & 1));
            }
            const int n = std::min(8, w - x);
            for (int j = 0; j < n; ++j) {
                if (direct)
                    out[(x + j)] = v[j];
                else
                    out[(x + j) * spacing] = map.table[v[j]];
            }
        }
    }
}

}  // namespace

// Builds the chain from the inside out, so that the RasterOp device, when present, forwards to the
// clipping device and not straight to the target. A target is set only when it differs, which lets
// every data and flush call run this again.
kx_device* setup_image_device(kx_image_enum* penum) {
    kx_device* dev = penum->device;
    if (penum->clip_device) {
        if (penum->clip_device->target != dev) kx_device_set_target(penum->clip_device, dev);
        dev = penum->clip_device;
    }
    if (penum->rop_device) {
        if (penum->rop_device->target != dev) kx_device_set_target(penum->rop_device, dev);
        dev = penum->rop_device;
    }
    return dev;
}

// Shifts the strip start by the distance from the last drawn row's origin to the current one.
// Skipped rows leave previous_origin alone, so the next drawn row covers the whole gap in one
// move. Needs current_origin to be set first.
void update_strip(kx_image_enum* penum) {
    kx_stepper_translate(&penum->strip_step.x, penum->current_origin.x - penum->previous_origin.x);
    kx_stepper_translate(&penum->strip_step.y, penum->current_origin.y - penum->previous_origin.y);
    penum->pixel_step = penum->strip_step;
}

// Draws nothing and reports the h rows as handled; as the result is not negative,
// kx_image1_plane_data moves on to the next row.
int image_render_skip(kx_image_enum*, const std::uint8_t*, int, std::uint32_t, int h,
                      kx_device*) {
    return h;
}

// Returns 0 while rows are still missing, 1 once the image is complete and flushed, or a negative
// code. *rows_used counts the rows finished in this call, drawn or skipped; a row that failed is
// not among them and must be supplied again.
int kx_image1_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used) {
    auto* penum = static_cast<kx_image_enum*>(info);
    if (height <= 0) {
        *rows_used = 0;
        return 0;
    }
    if (!penum->buffer) {
        // The row buffer, taken with the first row (see the enumerator's set-up).
        penum->buffer = static_cast<std::uint8_t*>(
            kq_alloc_bytes(penum->memory, penum->buffer_size, "image buffer"));
        if (!penum->buffer) {
            *rows_used = 0;
            return kq_error_vmerror;
        }
    }
    kx_device* dev = setup_image_device(penum);
    const int nplanes = penum->plane_count;
    std::uint32_t offsets[kq_image_max_planes] = {};
    // Rows the renderer recorded as consumed before an error are stepped over in each plane, one
    // raster per row. The count is then cleared so that it applies only once.
    if (penum->consumed.y > 0) {
        for (int i = 0; i < nplanes; ++i)
            offsets[i] = static_cast<std::uint32_t>(penum->consumed.y) * planes[i].raster;
        penum->consumed.y = 0;
    }
    const int spp = penum->samples_per_pixel;
    const int bps = penum->bps;
    // A single plane may hold whole pixels: 24 plane bits at 8 bits per component give 3
    // components for the unpacker. In other layouts each plane carries one.
    const int num_components_per_plane =
        (nplanes == 1 && penum->plane_bits[0] != bps) ? penum->plane_bits[0] / bps : 1;
    const int rw = penum->rect.w;
    // Surplus rows are cut at the image height, and the sum is taken in 64 bits so that a huge
    // height cannot overflow it.
    const int y_end = static_cast<int>(std::min<std::int64_t>(
        static_cast<std::int64_t>(penum->next_y) + height, penum->rect.h));
    const int y_start = penum->next_y;
    // More planes than components means one plane per bit; at one bit per component the counts are
    // equal and the ordinary unpacker is used.
    const bool bit_planar = nplanes > spp;
    const fixed adjust = penum->adjust;

    while (penum->next_y < y_end) {
        const int x_used = penum->consumed.x;
        const std::uint8_t* row;
        int row_data_x = 0;
        if (bit_planar) {
            // The planes' data_x is already absorbed while repacking, so row_data_x stays 0.
            repack_bit_planes(penum, planes, offsets);
            row = penum->buffer;
        } else {
            row = nullptr;
            for (int i = 0; i < nplanes; ++i) {
                // The size covers data_x as well as the width, rounded up to whole bytes. Three
                // planes of 8-bit RGB, 10 pixels wide, give 10 * 3 * 8 / 3 = 80 bits, so 10 bytes
                // each.
                const kx_image_plane& pl = planes[i];
                // Row sizes in 64 bits: a job's Width times bits can pass 2^32.
                const std::uint64_t bits = (static_cast<std::uint64_t>(pl.data_x) + rw) *
                                           static_cast<std::uint64_t>(spp) * bps /
                                           static_cast<std::uint64_t>(nplanes);
                const std::uint64_t size64 = (bits + 7) / 8;
                const std::uint32_t size = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(size64, 0xffffffffu));
                int dx = 0;
                // An absent plane reads as zeros: an all-zero buffer and no bytes.
                if (!pl.data) std::memset(penum->buffer, 0, penum->buffer_size);
                const std::uint8_t* data = pl.data ? pl.data + offsets[i] : penum->buffer;
                const std::uint32_t use = pl.data ? size : 0;
                if (i == 0) {
                    // The unpacker may return a pointer into the caller's data instead of the
                    // buffer, so the row must be read through row and dx.
                    row = penum->unpack(penum->buffer, &dx, data, pl.data_x, use, &penum->maps[0],
                                        penum->sample_spacing, num_components_per_plane);
                    row_data_x = dx;
                } else {
                    // Plane i starts i samples into the buffer, and the sample spacing interleaves
                    // it with the other planes.
                    penum->unpack(penum->buffer + (i << penum->sample_bytes_log2), &dx, data,
                                  pl.data_x, use, &penum->maps[i], penum->sample_spacing, 1);
                }
            }
        }
        for (int i = 0; i < nplanes; ++i) offsets[i] += planes[i].raster;

        // Row stepping.
        penum->current_origin = kq_fixed_point{penum->row_step.x.value, penum->row_step.y.value};
        kx_stepper_step(&penum->row_step.x);
        kx_stepper_step(&penum->row_step.y);

        if (!penum->interpolate) {
            bool skip = false;
            if (penum->orientation == kx_image_portrait) {
                const std::int64_t a = penum->current_origin.y, b = penum->row_step.y.value;
                // Sorting the edges lets mirrored images, whose rows step downwards in value,
                // share the same test.
                const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
                if (lo - adjust >= penum->outer_box.q.y || hi + adjust <= penum->outer_box.p.y) {
                    skip = true;
                } else {
                    penum->row_y = round_pixel(lo - adjust);
                    penum->row_h = round_pixel(hi + adjust) - penum->row_y;
                    // A row that covers no pixel centre is dropped too: edges 0 and 102 with no
                    // adjustment both round to 0.
                    skip = penum->row_h == 0;
                }
            } else if (penum->orientation == kx_image_landscape) {
                const std::int64_t a = penum->current_origin.x, b = penum->row_step.x.value;
                const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
                if (lo - adjust >= penum->outer_box.q.x || hi + adjust <= penum->outer_box.p.x) {
                    skip = true;
                } else {
                    penum->row_x = round_pixel(lo - adjust);
                    penum->row_w = round_pixel(hi + adjust) - penum->row_x;
                    skip = penum->row_w == 0;
                }
            }
            if (skip) {
                // A skipped row still counts as used, but previous_origin stays at the last drawn
                // row for update_strip.
                ++penum->next_y;
                continue;
            }
        }
        update_strip(penum);
        // Resumes a partly drawn row: x_used pixels are stepped over, and consumed.x is cleared
        // because the renderer now counts from the resume point.
        if (x_used) {
            kx_stepper_advance(&penum->pixel_step.x, static_cast<std::uint32_t>(x_used));
            kx_stepper_advance(&penum->pixel_step.y, static_cast<std::uint32_t>(x_used));
            penum->consumed.x = 0;
        }
        // Counted in samples, not pixels: 10 pixels of 3 components with 4 already used leave 18,
        // starting at sample 12.
        const std::uint32_t w = static_cast<std::uint32_t>(rw) * spp -
                                static_cast<std::uint32_t>(x_used) * spp;
        const int code = penum->render(penum, row, row_data_x + x_used * spp, w, 1, dev);
        if (code < 0) {
            // Adding x_used makes the count relative to the row's start again, as the next call
            // expects.
            penum->consumed.x += x_used;
            // Undoes the row step and the strip shift, so that the next call steps the same row
            // again and gets the same edges.
            if (penum->consumed.y == 0) {
                kx_stepper_step_back(&penum->row_step.x);
                kx_stepper_step_back(&penum->row_step.y);
                kx_stepper_translate(&penum->strip_step.x,
                                     penum->previous_origin.x - penum->current_origin.x);
                kx_stepper_translate(&penum->strip_step.y,
                                     penum->previous_origin.y - penum->current_origin.y);
            }
            *rows_used = penum->next_y - y_start;
            return code;
        }
        penum->previous_origin = penum->current_origin;
        ++penum->next_y;
    }
    *rows_used = penum->next_y - y_start;
    // Also reached when all rows were in already, so a further call with a positive height after a
    // failed flush tries the flush again.
    if (penum->next_y >= penum->rect.h) {
        const int code = kx_image1_flush(penum);
        return code < 0 ? code : 1;
    }
    return 0;
}

// Tells the renderer that no more rows follow, by a null buffer and a height of 0, so that it can
// draw what it still holds. The position passed on is the origin after the last row; its edges
// round halves upwards, unlike those in kx_image1_plane_data.
int kx_image1_flush(kx_image_enum_common_t* info) {
    auto* penum = static_cast<kx_image_enum*>(info);
    kx_device* dev = setup_image_device(penum);
    penum->current_origin = kq_fixed_point{penum->row_step.x.value, penum->row_step.y.value};
    // In 64 bits: the origin after the last row can be the end of the fixed range.
    const std::int64_t adjust = penum->adjust;
    if (penum->orientation == kx_image_portrait) {
        const std::int64_t y = penum->current_origin.y;
        penum->row_y = static_cast<int>((y - adjust + 128) >> 8);
        penum->row_h = static_cast<int>(((y + adjust + 128) >> 8) - penum->row_y);
    } else if (penum->orientation == kx_image_landscape) {
        const std::int64_t x = penum->current_origin.x;
        penum->row_x = static_cast<int>((x - adjust + 128) >> 8);
        penum->row_w = static_cast<int>(((x + adjust + 128) >> 8) - penum->row_x);
    }
    update_strip(penum);
    penum->previous_origin = penum->current_origin;
    return penum->render(penum, nullptr, 0,
                         static_cast<std::uint32_t>(penum->rect.w) * penum->samples_per_pixel, 0,
                         dev);
}

// If the final flush fails, its code is returned before anything is freed, and the enumerator
// still exists. On a return of 0 it is gone and must not be used.
int kx_image1_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* penum = static_cast<kx_image_enum*>(info);
    if (draw_last) {
        const int code = kx_image_flush(info);
        if (code < 0) return code;
    }
    kx_image_enum_free_all(penum);
    return 0;
}

}  // namespace corvane
