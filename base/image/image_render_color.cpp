// The colour renderers: images of 1 to 8 bits per sample with several
// components.  Rows are converted to device component bytes in one call of
// the colour engine (or, for DeviceN spaces without a profile, colour-keyed
// images and devices with their own colour mapping, remapped pixel by pixel
// whenever the samples change), then painted as runs of equal values:
// rectangles for portrait and landscape images, one parallelogram per pixel
// for skewed ones.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/color/cie.h"
#include "base/color/cmm_lcms.h"
#include "base/color/color_encode.h"
#include "base/color/color_remap.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/image/image_color.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"
#include "base/image/image_runs.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// One byte per sample, so this also caps the samples per pixel: kq_image_class_4_color declines
// images with more, which lets image_render_color_DeviceN keep a pixel in fixed arrays. It must
// stay at least 4, because the colour key test reads four bytes from such an array.
constexpr int max_pixel_bytes = 16;

// Maps one sample byte through its component's Decode map. A lookup map is indexed by the top four
// bits, so 0x35 reads entry 3; a computed map is linear from decode_steps[0]. Without a map the
// result is still on the 0..255 scale, and callers must divide by 255 themselves.
float decoded(const kx_component_map& map, int v) {
    switch (map.decode_kind) {
        case kx_decode_lookup: return map.decode_steps[v >> 4];
        case kx_decode_compute: return v * map.decode_scale + map.decode_steps[0];
        default: return static_cast<float>(v);
    }
}

// Saturates and truncates, so 127.9 gives 127. The negated test also sends NaN to 0, which a 0/0
// from an empty component range can produce; casting a NaN would be undefined.
std::uint8_t to_byte(float v) {
    if (v > 255.0f) return 255;
    if (!(v > 0.0f)) return 0;
    return static_cast<std::uint8_t>(v);
}

// One step of a pixel stepper (a local copy, kept in registers): the device
// columns [*lo, *hi) of the pixel it ends, in either direction, cut to
// [0, page_w); `edge` moves on; false when no column is left.
inline bool next_pixel_span(kx_fixed_stepper& xs, int& edge, int page_w, int* lo, int* hi) {
    // Positions are in 1/256 of a column. The remainder decides which steps take one extra unit,
    // so the part of a unit that step cannot hold is spread along the row instead of adding up as
    // drift.
    if (xs.remainder > xs.step_remainder) {
        xs.remainder -= xs.step_remainder;
        xs.value += xs.step;
    } else {
        xs.remainder += xs.step_complement;
        xs.value += xs.step + 1;
    }
    // Both neighbours of a boundary use the same snapped edge, so pixels neither overlap nor leave
    // gaps. When the image is scaled down, two edges can snap to the same column and the pixel
    // gets no column at all.
    const int next_edge = image_snapr(xs.value);
    *lo = std::max(std::min(edge, next_edge), 0);
    *hi = std::min(std::max(edge, next_edge), page_w);
    // Moves on even when the span was clipped away or empty; otherwise the next pixel would start
    // from a stale edge.
    edge = next_edge;
    return *lo < *hi;
}

// The direct case of the row copy below: pixels of N bytes that are already
// device pixels, laid into `line` at their device columns (clipped to
// [0, page_w)); the touched columns widen [*lo_out, *hi_out).  Steps of a whole
// number of columns (integral scaling) need no stepper.
template <int N>
void lay_direct_pixels(std::uint8_t* line, const std::uint8_t* conv, std::uint32_t pixels, kx_fixed_stepper xs,
                       int page_w, int* lo_out, int* hi_out) {
    int edge = image_snapr(xs.value);
    // With no remainder and no fraction bits each pixel is exactly step >> 8 columns wide, e.g. a
    // step of 768 gives k = 3, so columns follow from plain integer arithmetic. Mirrored rows
    // (negative steps) take the stepper loop below.
    if (xs.step_remainder == 0 && (xs.step & 255) == 0 && xs.step > 0) {
        const int k = xs.step >> 8;
        // Computed in 64 bits because a long, strongly enlarged row can end beyond the int range
        // before it is cut to page_w.
        const std::int64_t end = static_cast<std::int64_t>(edge) + static_cast<std::int64_t>(k) * pixels;
        const int lo = std::max(edge, 0), hi = static_cast<int>(std::min<std::int64_t>(end, page_w));
        if (lo >= hi) return;
        *lo_out = std::min(*lo_out, lo);
        *hi_out = std::max(*hi_out, hi);
        std::uint8_t* out = line + static_cast<std::size_t>(lo) * N;
        // Index of the pixel that covers column lo. With edge = -5 and k = 3, lo is 0 and i is 1:
        // pixel 1 covers [-2, 1), so the loop below writes column 0 only and pixel 2 starts at
        // column 1.
        std::uint32_t i = static_cast<std::uint32_t>((lo - edge) / k);
        int x = lo;
        // A first pixel cut by the left edge.
        for (int stop = std::min(edge + static_cast<int>(i + 1) * k, hi); x < stop; ++x, out += N)
            std::memcpy(out, conv + static_cast<std::size_t>(i) * N, N);
        ++i;
        if constexpr (N == 3) {
            // Whole pixels but the last: 4-byte loads and stores, the fourth
            // byte overwritten by the next pixel (the line has a spare byte).
            const std::uint32_t whole = static_cast<std::uint32_t>(std::max(0, (hi - x) / k - 1));
            // Stopping before the last source pixel keeps the 4-byte load inside conv, and leaving
            // one whole pixel of columns lets the tail loop overwrite the stray fourth byte. With
            // 10 columns left and k = 3, whole is 2, and the tail lays the remaining 4 columns.
            for (const std::uint32_t stop = std::min(pixels - 1, i + whole); i < stop; ++i) {
                std::uint32_t v;
                std::memcpy(&v, conv + static_cast<std::size_t>(i) * 3, 4);
                for (int j = 0; j < k; ++j, out += 3) std::memcpy(out, &v, 4);
                x += k;
            }
        }
        // Lays what is left, including a last pixel cut by the right edge: the inner test on hi
        // stops it in mid-pixel.
        for (; x < hi; ++i) {
            const std::uint8_t* px = conv + static_cast<std::size_t>(i) * N;
            for (int j = 0; j < k && x < hi; ++j, ++x, out += N) std::memcpy(out, px, N);
        }
        return;
    }
    // Fractional or mirrored steps: the stepper must advance for each pixel, even those left of
    // the page, since its position depends on all the steps before.
    for (std::uint32_t i = 0; i < pixels; ++i) {
        int lo, hi;
        if (!next_pixel_span(xs, edge, page_w, &lo, &hi)) continue;
        *lo_out = std::min(*lo_out, lo);
        *hi_out = std::max(*hi_out, hi);
        const std::uint8_t* px = conv + static_cast<std::size_t>(i) * N;
        std::uint8_t* out = line + static_cast<std::size_t>(lo) * N;
        for (int x = lo; x < hi; ++x, out += N) std::memcpy(out, px, N);
    }
}

// A portrait row painted in plain colours on a device of whole-byte pixels:
// the device pixels of the row are built once and copied onto each of the
// row's device lines (a fill per run of equal pixels costs far more when
// neighbouring pixels differ).  1 when painted, 0 when the row must take the
// run-by-run road (a depth this does not pack, a colour the device cannot
// encode), or a copy's error.
int paint_row_as_copy(kx_image_enum* penum, const std::uint8_t* conv, std::uint32_t pixels, int n, int bytes,
                      kx_device* dev) {
    const int depth = dev->color_info.depth;
    // Returning 0 is not a failure: nothing has been painted yet, so image_paint_converted_row
    // goes on to paint the same row by runs.
    if ((depth != 8 && depth != 16 && depth != 24 && depth != 32) || !dev->procs.copy_color) return 0;
    // Nothing to paint counts as painted, which keeps the caller from starting the run loop for
    // it.
    if (pixels == 0 || penum->row_h <= 0 || dev->width <= 0) return 1;
    const int pixel_bytes = depth / 8;
    const int page_w = dev->width;
    const std::size_t sample_bytes = static_cast<std::size_t>(n) * bytes;
    // The standard encoders of whole-byte components with the first component
    // highest: the device pixel is the samples themselves.
    const kx_device_color_info& ci = dev->color_info;
    // Only 8-bit samples can be device bytes as they stand. image_render_row_through_link keeps
    // rows at 8 bits just for identity links, so rows that went through a real transform arrive as
    // 16-bit values and are encoded below.
    bool direct = bytes == 1 && pixel_bytes == n &&
                  (dev->procs.encode_color == kx_default_encode_color ||
                   (n == 3 && dev->procs.encode_color == kx_default_rgb_map_rgb_color) ||
                   (n == 1 && dev->procs.encode_color == kx_default_gray_fast_encode));
    // The generic encoder says nothing about layout, so each component must be 8 bits wide and sit
    // in descending byte order: for n = 3 the shifts must be 16, 8 and 0. The two other encoders
    // pass this loop unchecked.
    for (int c = 0; direct && c < n; ++c)
        direct = dev->procs.encode_color != kx_default_encode_color ||
                 (ci.comp_bits[c] == 8 && ci.comp_shift[c] == 8 * (n - 1 - c));
    // Pixel i covers the device columns [edge(i), edge(i + 1)), in either
    // direction; the columns on the page are built in `line` at their own
    // place and copied as one piece (the pixels of a row are contiguous).
    kx_fixed_stepper xs = penum->pixel_step.x;
    int edge = image_snapr(xs.value);
    if (direct && xs.step == fixed_1 && xs.step_remainder == 0) {
        // One image pixel a device column, left to right: the samples are the
        // device row itself and are copied straight from the row.
        const int lo = std::max(edge, 0);
        // Widened before adding, then cut to the page. With edge = -2 the first two samples are
        // skipped through lo - edge below, and column 0 shows pixel 2.
        const int hi = static_cast<int>(std::min<std::int64_t>(std::int64_t{edge} + pixels, page_w));
        int code = 0;
        if (lo < hi) {
            const std::uint8_t* data = conv + static_cast<std::size_t>(lo - edge) * pixel_bytes;
            for (int y = penum->row_y; y < penum->row_y + penum->row_h && code >= 0; ++y)
                code = dev->procs.copy_color(dev, data, 0, (hi - lo) * pixel_bytes, kx_no_bitmap_id, lo, y, hi - lo, 1);
        }
        // The row is reported as not consumed at all, even if some of its device lines were
        // already copied.
        if (code < 0) {
            penum->consumed = kq_int_point{0, 0};
            return code;
        }
        return 1;
    }
    kq_memory_t* mem = image_state_of(penum)->memory;
    auto* line = static_cast<std::uint8_t*>(kq_alloc_bytes(
        mem, static_cast<std::uint32_t>(page_w) * pixel_bytes + 1, "image_render_color(line)"));   // + a spare byte
    // Running out of memory here only costs speed: the run-by-run road needs no line buffer.
    if (!line) return 0;
    // Starts as an empty, inverted range so that min and max can widen it. If no pixel reaches the
    // page it stays inverted and the copy at the end is skipped, leaving the unwritten line
    // unused.
    int touched_lo = page_w, touched_hi = 0;
    const std::uint8_t* run = nullptr;
    kx_color_index index = 0;
    // Constant pixel sizes let the byte copies be compiled for a known length. Two-component
    // direct pixels have no such instance and go through the general loop, which handles direct
    // pixels too. xs is passed by value, so the loop's own stepper is untouched.
    if (direct && (n == 1 || n == 3 || n == 4)) {
        if (n == 1) lay_direct_pixels<1>(line, conv, pixels, xs, page_w, &touched_lo, &touched_hi);
        else if (n == 3) lay_direct_pixels<3>(line, conv, pixels, xs, page_w, &touched_lo, &touched_hi);
        else lay_direct_pixels<4>(line, conv, pixels, xs, page_w, &touched_lo, &touched_hi);
        pixels = 0;   // laid
    }
    for (std::uint32_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = conv + static_cast<std::size_t>(i) * sample_bytes;
        int lo, hi;
        if (!next_pixel_span(xs, edge, page_w, &lo, &hi)) continue;
        touched_lo = std::min(touched_lo, lo);
        touched_hi = std::max(touched_hi, hi);
        std::uint8_t* out = line + static_cast<std::size_t>(lo) * pixel_bytes;
        if (direct) {
            for (int x = lo; x < hi; ++x, out += pixel_bytes) std::memcpy(out, px, static_cast<std::size_t>(n));
            continue;
        }
        // Encoding is repeated only when the samples differ from the last encoded pixel; run is
        // null at first, which forces it for the first visible pixel. run points into conv, so
        // conv must stay alive and unchanged through the loop.
        if (!run || std::memcmp(px, run, sample_bytes) != 0) {
            kx_color_value values[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
            for (int c = 0; c < n && c < KX_DEVICE_COLOR_MAX_COMPONENTS; ++c) {
                if (bytes == 1) {
                    // Multiplying by 257 repeats the byte in both halves and so maps the full
                    // 8-bit range onto the 16-bit one: 0x80 becomes 0x8080 and 255 becomes 65535.
                    values[c] = static_cast<kx_color_value>(px[c] * 257);
                } else {
                    std::uint16_t v;
                    // Copied rather than read through a pointer cast, since a byte row need not be
                    // aligned for 16-bit access.
                    std::memcpy(&v, px + 2 * c, 2);
                    values[c] = v;
                }
            }
            index = dev->procs.encode_color(dev, values);
            // Giving up in mid-row is possible because the pixels so far exist only in line; the
            // caller can paint the whole row by runs without painting anything twice.
            if (index == kx_no_color_index) {
                kq_free_object(mem, line, "image_render_color(line)");
                return 0;
            }
            run = px;
        }
        // Stores the index highest byte first whatever the host's byte order: at depth 24,
        // 0x123456 becomes 12 34 56.
        for (int x = lo; x < hi; ++x)
            for (int b = pixel_bytes - 1; b >= 0; --b) *out++ = static_cast<std::uint8_t>(index >> (8 * b));
    }
    int code = 0;
    if (touched_lo < touched_hi) {
        const std::uint8_t* data = line + static_cast<std::size_t>(touched_lo) * pixel_bytes;
        const int width = touched_hi - touched_lo;
        for (int y = penum->row_y; y < penum->row_y + penum->row_h && code >= 0; ++y)
            code = dev->procs.copy_color(dev, data, 0, width * pixel_bytes, kx_no_bitmap_id, touched_lo, y, width, 1);
    }
    kq_free_object(mem, line, "image_render_color(line)");
    if (code < 0) {
        penum->consumed = kq_int_point{0, 0};
        return code;
    }
    return 1;
}

}  // namespace

// The output length alone ends the loop, so src must hold at least dst_end - dst bytes. c walks
// through the components and wraps at spp, so a row must start at a pixel's first sample.
void image_decode_color_row(const kx_image_enum* penum, const std::uint8_t* src, int spp,
                            std::uint8_t* dst, const std::uint8_t* dst_end) {
    const auto* range = static_cast<const kq_range*>(penum->cie_range);
    for (int c = 0; dst < dst_end; ++dst, ++src, c = c + 1 == spp ? 0 : c + 1) {
        const kx_component_map& map = penum->maps[c];
        // A byte is copied unchanged only if there is no range either; a CIE range rescales even
        // components that have no Decode map.
        if (map.decode_kind == kx_decode_none && !range) {
            *dst = *src;
            continue;
        }
        float d = decoded(map, *src);
        // Brings an unmapped sample to [0, 1], the scale the range step expects. For a range of
        // [-1, 1], byte 0 becomes (0 + 1) / 2 = 0.5 and is stored as 127, since 127.5 is
        // truncated.
        if (map.decode_kind == kx_decode_none) d *= 1.0f / 255.0f;
        if (range)
            d = (d - range[c].rmin) / (range[c].rmax - range[c].rmin);
        *dst = to_byte(d * 255.0f);
    }
}

// Converts w samples (not pixels) to device components. On success *converted is either null,
// meaning the row can be used as it is, or a buffer from the state's memory that the caller must
// free under cname. *n is the component count of whichever row results. On an error *converted
// stays null and nothing is left allocated.
int image_convert_row(kx_image_enum* penum, kqiccmanage_link* link, const std::uint8_t* row, std::uint32_t w,
                      int bytes, kx_device* dev, const char* cname, std::uint8_t** converted, int* n) {
    *converted = nullptr;
    const int spp = penum->samples_per_pixel;
    *n = spp;
    const bool need_decode = penum->use_cie_range_decode != 0;
    if (link->is_identity && !need_decode) return 0;   // the row itself
    kq_memory_t* mem = image_state_of(penum)->memory;
    const std::uint32_t pixels = w / static_cast<std::uint32_t>(spp);
    const std::size_t row_bytes = static_cast<std::size_t>(w) * bytes;
    auto decode = [&](std::uint8_t* dst) {
        if (bytes == 1)
            image_decode_color_row(penum, row, spp, dst, dst + row_bytes);
        else
            image_decode_row16(penum, row, spp, dst, dst + row_bytes);
    };
    *n = dev->icc_profile->channels_in;
    // The product is formed in 64 bits because the allocator takes a 32-bit size; a larger row is
    // reported as a memory error instead of getting a buffer of wrapped size.
    const std::uint64_t size = static_cast<std::uint64_t>(pixels) * static_cast<std::uint32_t>(*n) * bytes;
    auto* out = size > 0xffffffffu ? nullptr
                                   : static_cast<std::uint8_t*>(kq_alloc_bytes(
                                         mem, static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 2)), cname));
    if (!out) return kq_error_vmerror;
    // Decoding is then the whole conversion and writes straight into the result. It fills w *
    // bytes bytes, so it relies on an identity link having as many output channels as the image
    // has samples.
    if (link->is_identity) {
        decode(out);
        *converted = out;
        return 0;
    }
    const std::uint8_t* input = row;
    std::uint8_t* decoded_row = nullptr;
    // The transform reads the decoded samples, so decoding needs its own buffer: out is sized for
    // device channels, which may be fewer than the image's.
    if (need_decode) {
        decoded_row = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(std::max<std::size_t>(row_bytes, 2)), cname));
        if (!decoded_row) {
            kq_free_object(mem, out, cname);
            return kq_error_vmerror;
        }
        decode(decoded_row);
        input = decoded_row;
    }
    kqicc_bufferdesc in_desc, out_desc;
    // Both descriptors describe a single line of pixels, differing in channel count and in line
    // length in bytes; the sample width is the same on both sides.
    kqicc_init_buffer(&in_desc, spp, bytes, 0, 0, 0, 0, static_cast<int>(row_bytes), 1, static_cast<int>(pixels));
    kqicc_init_buffer(&out_desc, *n, bytes, 0, 0, 0, 0, static_cast<int>(pixels) * *n * bytes, 1,
                      static_cast<int>(pixels));
    const int code = kqcms_transform_color_buffer(link->cmm_link, &in_desc, &out_desc, input, out);
    // Released before the result is looked at, so the error path below has only out left to free.
    if (decoded_row) kq_free_object(mem, decoded_row, cname);
    if (code < 0) {
        kq_free_object(mem, out, cname);
        return code;
    }
    *converted = out;
    return 0;
}

// Converts one row and paints it. The 8-bit case widens the row and calls itself once with bytes =
// 2, which cannot enter that branch again. Identity links stay at 8 bits, which keeps the direct
// copy in paint_row_as_copy available to them.
int image_render_row_through_link(kx_image_enum* penum, kqiccmanage_link* link, const std::uint8_t* row,
                                  std::uint32_t w, int bytes, kx_device* dev, const char* cname) {
    const std::uint32_t pixels = w / static_cast<std::uint32_t>(penum->samples_per_pixel);
    kq_memory_t* mem = image_state_of(penum)->memory;
    if (bytes == 1 && !link->is_identity) {
        // 8-bit samples converted by the link itself, at 16 bits: a transform
        // for 8-bit buffers derived from the link lost up to several levels
        // in dark colours.
        auto* wide = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, static_cast<std::uint32_t>(std::max<std::uint64_t>(std::uint64_t{w} * 2, 2)), cname));
        if (!wide) return kq_error_vmerror;
        for (std::uint32_t i = 0; i < w; ++i) {
            const std::uint16_t v = static_cast<std::uint16_t>(row[i] * 257);
            // Stored in the host's byte order, as image_decode_row16 and the painting code read
            // 16-bit samples.
            std::memcpy(wide + 2 * static_cast<std::size_t>(i), &v, 2);
        }
        const int code = image_render_row_through_link(penum, link, wide, w, 2, dev, cname);
        kq_free_object(mem, wide, cname);
        return code;
    }
    std::uint8_t* conv_buffer = nullptr;
    int n = penum->samples_per_pixel;
    const int conv_code = image_convert_row(penum, link, row, w, bytes, dev, cname, &conv_buffer, &n);
    if (conv_code < 0) return conv_code;
    // A null buffer from image_convert_row means the source row already holds device components;
    // only a buffer it made is freed afterwards.
    const std::uint8_t* conv = conv_buffer ? conv_buffer : row;
    const int code = image_paint_converted_row(penum, conv, pixels, n, bytes, dev);
    if (conv_buffer) kq_free_object(mem, conv_buffer, cname);
    return code;
}

// Paints a row of n-component device pixels. A portrait row in plain colours is first offered to
// paint_row_as_copy; otherwise equal neighbours are gathered into runs for the painter. Returns 1
// when the row is painted, or an error with penum->consumed set.
int image_paint_converted_row(kx_image_enum* penum, const std::uint8_t* conv, std::uint32_t pixels, int n,
                              int bytes, kx_device* dev) {
    constexpr int max_bytes = 2 * KX_DEVICE_COLOR_MAX_COMPONENTS;
    // Capped at the size of run, because this length is used both to compare with it and to copy
    // into it.
    const std::size_t pixel_bytes = static_cast<std::size_t>(std::min(n * bytes, max_bytes));
    kq_imager_state* pis = image_state_of(penum);
    kx_device_color slots[2];
    color_set_null(&slots[0]);
    color_set_null(&slots[1]);
    kx_device_color* current = &slots[0];
    kx_device_color* next = &slots[1];
    kx_fixed_stepper xs = penum->pixel_step.x, ys = penum->pixel_step.y;
    kq_fixed_point prev{xs.value, ys.value};
    kx_image_run_painter painter(penum, dev, prev);
    std::uint8_t run[max_bytes] = {};
    // Makes the remembered pixel differ from the first one in its first byte, so the comparison
    // fails at i = 0 and the first colour is computed.
    if (pixels) run[0] = static_cast<std::uint8_t>(~conv[0]);
    const bool skewed = penum->orientation == kx_image_skewed;
    const bool halftone = penum->device_is_halftoned != 0;
    const bool transfer = penum->has_transfer != 0;
    // The copy road encodes colours with encode_color alone, so rows needing halftoning or a
    // transfer function must not take it. Its 0 means the row is still unpainted and falls through
    // to the runs below; 1 and errors are final.
    if (penum->orientation == kx_image_portrait && !halftone && !transfer && penum->raster_op == 240) {
        const int code = paint_row_as_copy(penum, conv, pixels, n, bytes, dev);
        if (code != 0) return code;
    }
    std::uint32_t run_index = 0;
    int code = 0;
    for (std::uint32_t i = 0; i < pixels && code >= 0; ++i) {
        const std::uint8_t* px = conv + static_cast<std::size_t>(i) * n * bytes;
        // Stepping comes first, so xs and ys hold the end of pixel i while prev still holds its
        // start, which is where the previous run ends.
        kx_stepper_step(&xs);
        kx_stepper_step(&ys);
        // In a skewed image each pixel is a parallelogram of its own, so equal neighbours are not
        // merged.
        if (skewed || std::memcmp(px, run, pixel_bytes) != 0) {
            kx_color_value values[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
            for (int c = 0; c < n && c < KX_DEVICE_COLOR_MAX_COMPONENTS; ++c) {
                if (bytes == 1) {
                    values[c] = static_cast<kx_color_value>(px[c] * 257);
                } else {
                    std::uint16_t v;
                    std::memcpy(&v, px + 2 * c, 2);
                    values[c] = v;
                }
            }
            if (halftone || transfer) {
                cmap_transfer_halftone(values, next, pis, dev, transfer, halftone, 1);
            } else {
                const kx_color_index index = dev->procs.encode_color(dev, values);
                if (index != kx_no_color_index) color_set_pure(next, index);
            }
            // The finished run is painted only now, when a different pixel shows where it ends.
            // For samples A A B, A is painted up to the start of pixel 2 at i = 2, and B by the
            // call after the loop. At i = 0 the call gets the null colour and the row's starting
            // point.
            code = painter.paint(current, prev);
            if (code < 0) break;
            // Swapping the pointers makes the new colour current and frees the other slot for the
            // next one, without copying a device colour.
            std::swap(current, next);
            std::memcpy(run, px, pixel_bytes);
            run_index = i;
        }
        prev = {xs.value, ys.value};
    }
    // The last run has no following pixel to end it, so it is painted here up to the end of the
    // row.
    if (code >= 0) code = painter.paint(current, prev);
    if (code < 0) {
        // run_index is still the start of the run that failed, since it moves on only after a
        // successful paint.
        penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
        return code;
    }
    return 1;
}

int image_render_color_icc(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                           std::uint32_t w, int h, kx_device* dev) {
    auto* link = static_cast<kqiccmanage_link*>(penum->icc_link);
    // image_color_link_setup does not check the link it obtains, so a link that could not be made
    // shows up here, when the first row is rendered.
    if (!link)
        return kq_throw_imp("image_render_color_icc", "base/kxicolor", 330, 1, -1, "%s",
                            "ICC Link not created during image render color");
    if (h == 0) return 0;
    return image_render_row_through_link(penum, link, buffer + data_x, w, 1, dev, "image_render_color_icc");
}

// Remaps colours pixel by pixel, for images that need a colour key test or have no usable link.
// Rows are gathered into runs as in image_paint_converted_row, but on the raw samples, so
// remapping is skipped while they repeat. Keyed pixels form runs of the null colour.
int image_render_color_DeviceN(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                               std::uint32_t w, int h, kx_device* dev) {
    if (h == 0) return 0;
    const int spp = penum->samples_per_pixel;
    const std::uint8_t* row = buffer + data_x;
    const std::uint32_t pixels = w / static_cast<std::uint32_t>(spp);
    const kq_color_space* pcs = penum->color_space;
    kq_client_color cc{};
    if (pcs->type->init_color) pcs->type->init_color(&cc, pcs);
    kx_device_color slots[2];
    color_set_null(&slots[0]);
    color_set_null(&slots[1]);
    kx_device_color* current = &slots[0];
    kx_device_color* next = &slots[1];
    kx_fixed_stepper xs = penum->pixel_step.x, ys = penum->pixel_step.y;
    kq_fixed_point prev{xs.value, ys.value};
    kx_image_run_painter painter(penum, dev, prev);
    std::uint8_t run[max_pixel_bytes] = {};
    std::uint8_t pixel[max_pixel_bytes] = {};
    if (pixels) run[0] = static_cast<std::uint8_t>(~row[0]);
    const bool skewed = penum->orientation == kx_image_skewed;
    const kx_image_color_key& key = penum->color_key;
    std::uint32_t run_index = 0;
    for (std::uint32_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = row + static_cast<std::size_t>(i) * spp;
        kx_stepper_step(&xs);
        kx_stepper_step(&ys);
        // A repeated pixel only extends the run: prev must still move to its end, or the run would
        // later be painted too short.
        if (!skewed && std::memcmp(px, run, static_cast<std::size_t>(spp)) == 0) {
            prev = {xs.value, ys.value};
            continue;
        }
        // The zero-filled copy allows four bytes to be read below even when spp is less than 4 or
        // the pixel is the last of the row.
        std::memcpy(pixel, px, static_cast<std::size_t>(spp));
        std::int32_t first4;
        std::memcpy(&first4, pixel, 4);
        // With no active key the mask is 0 and the test is all ones, so this comparison is false
        // for any pixel and needs no separate flag.
        bool keyed = (first4 & key.bit_mask) == key.test;
        // The mask is then only a quick filter that may let too much through, so each sample is
        // compared with its own low and high bound.
        if (keyed && !key.exact) {
            for (int c = spp - 1; c >= 0 && keyed; --c)
                keyed = pixel[c] >= key.values[2 * c] && pixel[c] <= key.values[2 * c + 1];
        }
        int remap = 0;
        if (keyed) {
            next->type = kx_dc_type_null;
        } else {
            float values[kq_client_color_max_components] = {};
            for (int c = 0; c < spp && c < kq_client_color_max_components; ++c) {
                const kx_component_map& map = penum->maps[c];
                values[c] = map.decode_kind == kx_decode_none ? pixel[c] * 0.003921569f
                                                              : decoded(map, pixel[c]);
            }
            // The result is kept until the run before this pixel has been painted, so a colour
            // that cannot be remapped does not lose the pixels in front of it. consumed then names
            // pixel i itself, while a painting error names the start of its run.
            remap = image_remap_client_color(values, pcs, next, penum->imager_state, dev);
        }
        const int code = painter.paint(current, prev);
        if (code < 0) {
            penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
            return code;
        }
        if (remap < 0) {
            penum->consumed = kq_int_point{static_cast<int>(i), 0};
            return remap;
        }
        std::swap(current, next);
        std::memcpy(run, pixel, static_cast<std::size_t>(spp));
        run_index = i;
        prev = {xs.value, ys.value};
    }
    const int code = painter.paint(current, prev);
    if (code < 0) {
        penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
        return code;
    }
    return 1;
}

// Prepares what image_render_color_icc needs: the device profile, the ranges, the decode and
// halftone flags, and the link. False means the image cannot go through a link and the caller
// should choose pixel-by-pixel remapping; the enumerator's fields are written only after every
// check has passed.
bool image_color_link_setup(kx_image_enum* penum, bool need_decode) {
    const kq_color_space* pcs = penum->color_space;
    kx_device* dev = penum->device;
    const kq_imager_state* pis = penum->imager_state;
    if (!pcs || !pis || !pis->icc_manager) return false;
    // A device not given its output profile yet gets its default now.
    if (!dev->icc_profile && kqicc_ensure_device_profile(pis->icc_manager, dev) < 0) return false;
    if (!kx_device_uses_std_cmap_procs(dev, pis)) return false;
    // A CIE-based space converts through its ICC equivalent (made when the
    // image began), whose profile takes inputs scaled to [0, 1].
    kq_color_space* profile_space = const_cast<kq_color_space*>(pcs);
    // Stays null unless check_range rejects the space's ranges, so a CIE-based space whose inputs
    // already lie in [0, 1] gets no rescaling.
    const kq_range* ranges = nullptr;
    if (kq_color_space_is_PSCIE(pcs) && pcs->icc_equivalent) {
        profile_space = pcs->icc_equivalent;
        int n = 0;
        const kq_range* r = image_cie_ranges(pcs, &n);
        if (!check_range(r, n)) ranges = r;
    }
    const kqicc_profile* profile = kqicc_get_kqcs_profile(profile_space, pis->icc_manager);
    if (!profile) return false;
    penum->cie_range = const_cast<kq_range*>(ranges);
    // For a Lab profile the decode flag below is forced off, whatever the Decode maps or ranges
    // ask for.
    penum->icc_is_lab = profile->data_space == kqicc_space_lab;
    // Ranges other than [0, 1] are rescaled on the way even where the
    // Decode arrays alone would let the samples through unchanged.
    penum->use_cie_range_decode = (need_decode || ranges) && !penum->icc_is_lab;
    const kx_device_color_info& ci = dev->color_info;
    // A one-component gray device is judged by its gray levels, others by their colour levels. A
    // maximum of 1 is halftoned and one of 255 is not; the flag also bars the row from
    // paint_row_as_copy.
    const std::uint32_t levels =
        ci.num_components == 1 && ci.gray_index != kx_cinfo_no_gray_index ? ci.max_gray : ci.max_color;
    penum->device_is_halftoned = levels <= 30;
    penum->has_transfer = kx_has_transfer(pis, dev->icc_profile->channels_in);
    // An existing link is kept, so calling this again does not request another. A null result
    // still returns true and is reported when a row is rendered.
    if (!penum->icc_link) {
        const kqicc_rendering_param params{pis->rendering_intent, 4, 0};
        penum->icc_link = kqicc_get_link(image_state_of(penum), dev, profile_space, nullptr, &params,
                                         penum->memory, 0);
    }
    return true;
}

// Returns the procedure that will render the rows, or null to decline the image. The colour key
// has to be prepared in either case, because image_render_color_DeviceN tests each new pixel
// against the mask even when no key is active.
kx_image_render_proc kq_image_class_4_color(kx_image_enum* penum) {
    const int spp = penum->samples_per_pixel;
    if (penum->bps > 8 || spp < 1 || spp > max_pixel_bytes) return nullptr;
    // 1. The colour key as a mask and test of the first four samples, exact
    // when the mask alone decides.
    kx_image_color_key& key = penum->color_key;
    if (penum->color_key_active) {
        // The mask covers only four samples, so with five or more the bounds must be compared as
        // well.
        bool exact = spp <= 4;
        // Components the image does not have keep mask 0 and test 0, which any byte satisfies, so
        // they do not affect the comparison.
        std::uint8_t mask[4] = {}, test[4] = {};
        for (int c = 0; c < spp; ++c) {
            kx_image_scale_mask_colors(penum, c);
            const std::uint8_t lo = static_cast<std::uint8_t>(key.values[2 * c]);
            const std::uint8_t hi = static_cast<std::uint8_t>(key.values[2 * c + 1]);
            // Low bits are dropped until both bounds agree on the rest, at the latest when m
            // reaches 0. Bounds 0x40 and 0x4F give mask 0xF0 and test 0x40. Bounds 0x10 and 0x20
            // give mask 0xC0 and test 0, which also lets 0x00 to 0x3F through.
            std::uint8_t m = 0xff;
            while ((lo & m) != (hi & m)) m = static_cast<std::uint8_t>(m << 1);
            if (c < 4) {
                mask[c] = m;
                test[c] = lo & m;
            }
            // Holds only for ranges running from the mask value up to 0xff, such as 0xF0 to 0xFF,
            // where the masked test equals the range test. 0x40 to 0x4F does not qualify and goes
            // through the bounds comparison, with the same answer.
            exact = exact && lo == m && (lo | hi) == 0xff;
        }
        // Copied byte by byte, just as the renderer loads the pixel's first four samples, so the
        // test works the same on hosts of either byte order.
        std::memcpy(&key.bit_mask, mask, 4);
        std::memcpy(&key.test, test, 4);
        key.exact = exact;
    } else {
        // Zero masked by anything stays zero and cannot equal all ones, so no pixel is taken as
        // keyed.
        key.bit_mask = 0;
        key.test = static_cast<std::int32_t>(0xffffffffu);
    }
    // 2. Pixel-by-pixel remapping.
    const kq_color_space* pcs = penum->color_space;
    if (!pcs) return nullptr;
    const bool devicen = pcs->type->index == kq_color_space_index_DeviceN && !pcs->icc_profile;
    // A colour key is tested on the raw samples, which the whole-row conversion does not look at,
    // so keyed images go pixel by pixel even when a link could be had.
    if (devicen || penum->color_key_active) return image_render_color_DeviceN;
    // 3. Whole rows through the colour engine.
    bool need_decode = false;
    // One mapped component is enough to send the whole row through decoding;
    // image_decode_color_row still copies the unmapped ones as they are if there is no range.
    for (int c = 0; c < spp; ++c) need_decode = need_decode || penum->maps[c].decode_kind != kx_decode_none;
    if (!image_color_link_setup(penum, need_decode)) return image_render_color_DeviceN;
    return image_render_color_icc;
}

}  // namespace corvane
