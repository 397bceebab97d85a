// Reading back the bits of a memory device (get_bits_rectangle): a pointer
// into the bitmap when the request allows one, else a copy into the
// caller's buffer, converted when the caller asks for a single plane or for
// standard 8-bit colours.
#include <cstring>

#include "base/core/errors.h"
#include "base/device/bitmap_ops.h"
#include "base/device/mem_device.h"
#include "base/device/mem_device_bits.h"

namespace corvane {

namespace {

// Stored form of a chunky memory device.
constexpr std::uint64_t stored_standard = 0x10010011;   // native, no alpha, chunky, standard raster
constexpr std::uint64_t stored_any_raster = 0x20010011;

bool includes_stored(std::uint64_t request, std::uint64_t stored) {
    const std::uint64_t both = request & stored;
    if (!(both & GETBITS_PACKING_ALL)) return false;
    return (both & GETBITS_COLORS_NATIVE) != 0;
}

// Answers with a pointer into the bitmap; -1 when the request cannot be
// met that way.
int return_pointer(kx_device_memory* mdev, int x, int h, kx_get_bits_params* params,
                   std::uint64_t stored, std::uint8_t* base) {
    const std::uint64_t options = params->options;
    if (!(options & GETBITS_RETURN_POINTER) || !includes_stored(options, stored))
        return kq_error_unknownerror;
    const int depth = mdev->color_info.depth;
    const std::uint32_t dev_raster = kx_device_raster(mdev, true);
    if (!(options & (GETBITS_RASTER_STANDARD | GETBITS_RASTER_ANY)) && h > 1 &&
        (!(options & GETBITS_RASTER_SPECIFIED) || params->raster != dev_raster))
        return kq_error_unknownerror;
    const std::int64_t align_bits = (options & GETBITS_ALIGN_ANY) ? 8 : 64;
    std::int64_t offset = 0;
    const std::int64_t xbits = static_cast<std::int64_t>(x) * depth;
    if (options & GETBITS_OFFSET_ANY) {
        // Move the largest whole number of aligned pixels into the pointer.
        std::int64_t unit = align_bits;
        while (unit % depth != 0) unit += align_bits;   // common multiple of both
        const std::int64_t whole = xbits / unit * unit;
        base += whole / 8;
        offset = (xbits - whole) / depth;
    } else {
        std::int64_t want = 0;
        if (options & GETBITS_OFFSET_0)
            want = 0;
        else if (options & GETBITS_OFFSET_SPECIFIED)
            want = params->x_offset;
        else
            return kq_error_unknownerror;
        const std::int64_t dist = (static_cast<std::int64_t>(x) - want) * depth;
        if (dist < 0 || dist % align_bits != 0) return kq_error_unknownerror;
        base += dist / 8;
        offset = want;
    }
    params->options = (stored & ~(GETBITS_RASTER_ALL | GETBITS_OFFSET_ALL | GETBITS_ALIGN_ALL |
                                  GETBITS_RETURN_ALL)) |
                      GETBITS_RETURN_POINTER | GETBITS_ALIGN_STANDARD | GETBITS_RASTER_STANDARD |
                      (offset != 0 ? GETBITS_OFFSET_SPECIFIED : GETBITS_OFFSET_0);
    params->data[0] = base;
    params->x_offset = static_cast<int>(offset);
    params->raster = dev_raster;
    return 0;
}

// Copies nbits bits from src at bit sbit to dst at bit dbit, keeping the
// destination bits outside the span.
void copy_bits(std::uint8_t* dst, std::int64_t dbit, const std::uint8_t* src, std::int64_t sbit,
               std::int64_t nbits) {
    if (nbits <= 0) return;
    if ((dbit & 7) == 0 && (sbit & 7) == 0) {
        const std::int64_t whole = nbits >> 3;
        std::memcpy(dst + (dbit >> 3), src + (sbit >> 3), static_cast<std::size_t>(whole));
        const int rest = static_cast<int>(nbits & 7);
        if (rest) {
            const std::uint8_t mask = static_cast<std::uint8_t>(0xff00 >> rest);
            std::uint8_t& d = dst[(dbit >> 3) + whole];
            d = static_cast<std::uint8_t>((d & ~mask) | (src[(sbit >> 3) + whole] & mask));
        }
        return;
    }
    for (std::int64_t i = 0; i < nbits; ++i) {
        const std::int64_t s = sbit + i, d = dbit + i;
        const int bit = (src[s >> 3] >> (7 - (s & 7))) & 1;
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (d & 7));
        if (bit)
            dst[d >> 3] |= mask;
        else
            dst[d >> 3] &= static_cast<std::uint8_t>(~mask);
    }
}

// The pixel at index i of a row, at a memory-device depth.
kx_color_index read_pixel(const std::uint8_t* row, int i, int depth) {
    if (depth < 8) {
        const std::int64_t bit = static_cast<std::int64_t>(i) * depth;
        const int shift = 8 - depth - static_cast<int>(bit & 7);
        return (row[bit >> 3] >> shift) & ((1u << depth) - 1);
    }
    const std::uint8_t* p = row + static_cast<std::int64_t>(i) * (depth >> 3);
    kx_color_index v = 0;
    for (int k = 0; k < depth >> 3; ++k) v = (v << 8) | p[k];
    return v;
}

std::uint32_t standard_raster(std::uint64_t options, std::int64_t bits) {
    return static_cast<std::uint32_t>((options & GETBITS_ALIGN_STANDARD) ? (bits + 63) / 64 * 8
                                                                          : (bits + 7) / 8);
}

// Reports the options of a copy: the narrowed colours and alpha, chunky or
// planar, the alignment, offset and raster used.
std::uint64_t copy_report(std::uint64_t colors_alpha_depth, std::uint64_t packing,
                          std::uint32_t raster, std::uint32_t std_raster, int offset) {
    return colors_alpha_depth | packing | GETBITS_RETURN_COPY |
           (raster % 8 == 0 ? GETBITS_ALIGN_STANDARD : GETBITS_ALIGN_ANY) |
           (offset != 0 ? GETBITS_OFFSET_SPECIFIED : GETBITS_OFFSET_0) |
           (raster == std_raster ? GETBITS_RASTER_STANDARD : GETBITS_RASTER_SPECIFIED);
}

// Copies (or converts) the rectangle into the caller's buffer.
int copy_bits_out(kx_device_memory* mdev, int x, int w, int h, kx_get_bits_params* params,
                  std::uint64_t stored, const std::uint8_t* base, std::uint32_t src_raster) {
    const std::uint64_t options = params->options;
    if (!(options & GETBITS_RETURN_COPY) ||
        !(options & (GETBITS_OFFSET_0 | GETBITS_OFFSET_SPECIFIED)) ||
        !(options & (GETBITS_RASTER_STANDARD | GETBITS_RASTER_SPECIFIED)))
        return kq_error_rangecheck;
    const int offset = (options & GETBITS_OFFSET_SPECIFIED) ? params->x_offset : 0;
    if (offset < 0) return kq_error_rangecheck;
    const int depth = mdev->color_info.depth;
    const int ncomp = mdev->color_info.num_components;

    // One plane of a chunky native device.
    if (!(options & GETBITS_PACKING_CHUNKY) && (options & GETBITS_PACKING_PLANAR)) {
        if (!(options & GETBITS_SELECT_PLANES) || !(options & GETBITS_ALIGN_STANDARD) ||
            !(options & GETBITS_COLORS_NATIVE) || ncomp < 1 || ncomp > KX_GET_BITS_MAX_PLANES)
            return kq_error_rangecheck;
        int plane = -1;
        for (int i = 0; i < ncomp; ++i) {
            if (!params->data[i]) continue;
            if (plane >= 0) return kq_error_rangecheck;   // one plane at a time
            plane = i;
        }
        if (plane < 0) return kq_error_rangecheck;
        const int pdepth = depth / ncomp;
        const std::uint32_t std_raster =
            standard_raster(options, static_cast<std::int64_t>(offset + w) * pdepth);
        const std::uint32_t raster =
            (options & GETBITS_RASTER_SPECIFIED) ? params->raster : std_raster;
        const bits_plane dest = {params->data[plane], static_cast<int>(raster), pdepth, offset};
        const bits_plane source = {const_cast<std::uint8_t*>(base), static_cast<int>(src_raster),
                                   depth, x};
        const int code =
            bits_extract_plane(&dest, &source, pdepth * (ncomp - plane - 1), w, h);
        if (code < 0) return code;
        params->options = copy_report(GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE,
                                      GETBITS_PACKING_PLANAR | GETBITS_SELECT_PLANES, raster,
                                      std_raster, offset);
        return 0;
    }
    if (!(options & GETBITS_PACKING_CHUNKY)) return kq_error_rangecheck;
    std::uint8_t* dest = params->data[0];
    if (!dest) return kq_error_rangecheck;

    if (includes_stored(options, stored)) {
        const std::uint32_t std_raster =
            standard_raster(options, static_cast<std::int64_t>(offset + w) * depth);
        const std::uint32_t raster =
            (options & GETBITS_RASTER_SPECIFIED) ? params->raster : std_raster;
        for (int r = 0; r < h; ++r)
            copy_bits(dest + static_cast<std::int64_t>(r) * raster,
                      static_cast<std::int64_t>(offset) * depth,
                      base + static_cast<std::int64_t>(r) * src_raster,
                      static_cast<std::int64_t>(x) * depth, static_cast<std::int64_t>(w) * depth);
        params->options = copy_report(GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE,
                                      GETBITS_PACKING_CHUNKY, raster, std_raster, offset);
        return 0;
    }

    // Standard colours, 8 bits per component, from native indices.
    if (!(options & GETBITS_DEPTH_8)) return kq_error_rangecheck;
    std::uint64_t model;
    int ncolors;
    if (options & GETBITS_COLORS_RGB)
        model = GETBITS_COLORS_RGB, ncolors = 3;
    else if (options & GETBITS_COLORS_CMYK)
        model = GETBITS_COLORS_CMYK, ncolors = 4;
    else if (options & GETBITS_COLORS_GRAY)
        model = GETBITS_COLORS_GRAY, ncolors = 1;
    else
        return kq_error_rangecheck;
    std::uint64_t alpha = GETBITS_ALPHA_NONE;
    if (options & GETBITS_ALPHA_FIRST)
        alpha = GETBITS_ALPHA_FIRST;
    else if (options & GETBITS_ALPHA_LAST)
        alpha = GETBITS_ALPHA_LAST;
    else if (!(options & GETBITS_ALPHA_NONE))
        return kq_error_rangecheck;
    const int out_bytes = ncolors + (alpha == GETBITS_ALPHA_NONE ? 0 : 1);
    const std::uint32_t std_raster =
        standard_raster(options, static_cast<std::int64_t>(offset + w) * out_bytes * 8);
    const std::uint32_t raster =
        (options & GETBITS_RASTER_SPECIFIED) ? params->raster : std_raster;
    const dev_proc_map_color_rgb_alpha unmap = mdev->procs.map_color_rgb_alpha;
    if (!unmap) return kq_error_rangecheck;
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* row = base + static_cast<std::int64_t>(r) * src_raster;
        std::uint8_t* out = dest + static_cast<std::int64_t>(r) * raster +
                            static_cast<std::int64_t>(offset) * out_bytes;
        for (int i = 0; i < w; ++i) {
            kx_color_value rgba[4] = {0, 0, 0, kx_max_color_value};
            const int code = unmap(mdev, read_pixel(row, x + i, depth), rgba);
            if (code < 0) return code;
            if (alpha == GETBITS_ALPHA_FIRST) *out++ = static_cast<std::uint8_t>(rgba[3] >> 8);
            const std::uint32_t R = rgba[0], G = rgba[1], B = rgba[2];
            if (model == GETBITS_COLORS_GRAY) {
                *out++ = static_cast<std::uint8_t>((R * 30 + G * 59 + B * 11 + 50) / 25600);
            } else if (model == GETBITS_COLORS_RGB) {
                *out++ = static_cast<std::uint8_t>(R >> 8);
                *out++ = static_cast<std::uint8_t>(G >> 8);
                *out++ = static_cast<std::uint8_t>(B >> 8);
            } else {
                const std::uint32_t M = R > G ? (R > B ? R : B) : (G > B ? G : B);
                *out++ = static_cast<std::uint8_t>((M - R) >> 8);
                *out++ = static_cast<std::uint8_t>((M - G) >> 8);
                *out++ = static_cast<std::uint8_t>((M - B) >> 8);
                *out++ = static_cast<std::uint8_t>((65535 - M) >> 8);
            }
            if (alpha == GETBITS_ALPHA_LAST) *out++ = static_cast<std::uint8_t>(rgba[3] >> 8);
        }
    }
    params->options = copy_report(model | alpha | GETBITS_DEPTH_8, GETBITS_PACKING_CHUNKY, raster,
                                  std_raster, offset);
    return 0;
}

// Checks the rectangle: 1 to go on, 0 for an empty one, -15 when refused.
int check_rect(const kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params) {
    if (params->options == 0) {
        params->options = mem_get_bits_supported_options;
        return kq_error_rangecheck;
    }
    const std::int64_t w = static_cast<std::int64_t>(prect->q.x) - prect->p.x;
    const std::int64_t h = static_cast<std::int64_t>(prect->q.y) - prect->p.y;
    if (w < 0 || h < 0) return kq_error_rangecheck;
    if (w == 0 || h == 0) return 0;
    if (prect->p.x < 0 || prect->p.y < 0 || prect->q.x > dev->width || prect->q.y > dev->height)
        return kq_error_rangecheck;
    return 1;
}

int answer(kx_device_memory* mdev, const kq_int_rect& r, kx_get_bits_params* params) {
    const int x = r.p.x, y = r.p.y, w = r.q.x - r.p.x, h = r.q.y - r.p.y;
    const std::uint32_t padded = kx_device_raster(mdev, true);
    const std::uint64_t stored = mdev->raster == padded ? stored_standard : stored_any_raster;
    std::uint8_t* base = mdev->line_ptrs[y];
    if (return_pointer(mdev, x, h, params, stored, base) == 0) return 0;
    return copy_bits_out(mdev, x, w, h, params, stored, base, padded);
}

}  // namespace

int mem_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                           kq_int_rect**) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    const int code = check_rect(dev, prect, params);
    if (code <= 0) return code;
    if (!mdev->line_ptrs) return kq_error_rangecheck;   // not open
    return answer(mdev, *prect, params);
}

int mem_word_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                kx_get_bits_params* params, kq_int_rect**) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    if (params->options == 0) {
        params->options = mem_get_bits_supported_options;
        return kq_error_rangecheck;
    }
    // Clip to the device.
    kq_int_rect r = *prect;
    if (r.p.x < 0) r.p.x = 0;
    if (r.p.y < 0) r.p.y = 0;
    if (r.q.x > dev->width) r.q.x = dev->width;
    if (r.q.y > dev->height) r.q.y = dev->height;
    if (r.q.x <= r.p.x || r.q.y <= r.p.y) return 0;
    if (!mdev->line_ptrs) return kq_error_rangecheck;
    const int depth = dev->color_info.depth;
    const int h = r.q.y - r.p.y;
    std::uint8_t* line = mdev->line_ptrs[r.p.y];
    mem_swap_byte_rect(line, mdev->raster, r.p.x * depth, (r.q.x - r.p.x) * depth, h, false);
    const int code = answer(mdev, r, params);
    mem_swap_byte_rect(line, mdev->raster, r.p.x * depth, (r.q.x - r.p.x) * depth, h, false);
    return code;
}

}  // namespace corvane
