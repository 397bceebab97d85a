// Reading back the bits of a memory device (get_bits_rectangle): a pointer
// into the bitmap when the request allows one, else a copy into the
// caller's buffer, converted when the caller asks for a single plane or for
// standard 8-bit colours.  Both answers come from the shared helpers of
// get_bits.h; this file only describes how a memory device stores its rows.
#include "base/core/errors.h"
#include "base/device/get_bits.h"
#include "base/device/mem_device.h"
#include "base/device/mem_device_bits.h"

namespace corvane {

namespace {

// Stored form of a chunky memory device: native colours, no alpha, chunky,
// offset 0, with the standard raster or (when the device's raster differs
// from the computed one) any raster.
constexpr std::uint64_t stored_standard = 0x10010011;
constexpr std::uint64_t stored_any_raster = 0x20010011;
// The two as parameter blocks: made once, not cleared on every row read
// (a block is some 270 bytes, and drivers read a page a row at a time).
constexpr kx_get_bits_params stored_standard_params{stored_standard, {}, 0, 0};
constexpr kx_get_bits_params stored_any_raster_params{stored_any_raster, {}, 0, 0};

// What the word-oriented devices can deliver: everything but pointers (their
// bitmap is back in word order by the time the caller would read it).
constexpr std::uint64_t mem_word_get_bits_supported_options =
    mem_get_bits_supported_options & ~GETBITS_RETURN_POINTER;

// Checks the rectangle: 1 to go on, 0 for an empty one, -15 when refused.
int check_rect(const kx_device* dev, const kq_int_rect* prect) {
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
    const kx_get_bits_params& stored = mdev->raster == padded ? stored_standard_params : stored_any_raster_params;
    std::uint8_t* base = mdev->line_ptrs[y];
    if (params->options & GETBITS_OFFSET_ANY) {
        // Any offset will do: move the whole aligned units of the start
        // into the pointer, so that the reported offset stays below one
        // alignment unit (a caller can then address the row from the
        // pointer with small offsets).
        const int depth = mdev->color_info.depth;
        const std::int64_t align = (params->options & GETBITS_ALIGN_ANY) ? 8 : 64;
        std::int64_t unit = align;
        while (unit % depth != 0) unit += align;   // a multiple of both
        const std::int64_t xbits = static_cast<std::int64_t>(x) * depth;
        const std::int64_t whole = xbits / unit * unit;
        if (kx_get_bits_return_pointer(mdev, static_cast<int>((xbits - whole) / depth), h, params,
                                       &stored, base + whole / 8) == 0)
            return 0;
    } else if (kx_get_bits_return_pointer(mdev, x, h, params, &stored, base) == 0) {
        return 0;
    }
    return kx_get_bits_copy(mdev, x, w, h, params, &stored, base, padded);
}

}  // namespace

int mem_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                           kq_int_rect**) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    if (params->options == 0) {
        params->options = mem_get_bits_supported_options;
        return kq_error_rangecheck;
    }
    const int code = check_rect(dev, prect);
    if (code <= 0) return code;
    if (!mdev->line_ptrs) return kq_error_rangecheck;   // not open
    return answer(mdev, *prect, params);
}

int mem_word_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                kx_get_bits_params* params, kq_int_rect**) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    if (params->options == 0) {
        params->options = mem_word_get_bits_supported_options;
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
    // A pointer would show the words reversed again once this returns:
    // only copies are made.
    const std::uint64_t requested = params->options;
    params->options &= ~GETBITS_RETURN_POINTER;
    if (!(params->options & GETBITS_RETURN_COPY)) {
        params->options = requested;
        return kq_error_rangecheck;
    }
    const int depth = dev->color_info.depth;
    const int h = r.q.y - r.p.y;
    std::uint8_t* line = mdev->line_ptrs[r.p.y];
    const int bit_x = r.p.x * depth, bit_w = (r.q.x - r.p.x) * depth;
    mem_swap_byte_rect(line, mdev->raster, bit_x, bit_w, h, false);
    const int code = answer(mdev, r, params);
    mem_swap_byte_rect(line, mdev->raster, bit_x, bit_w, h, false);
    if (code < 0) params->options = requested;
    return code;
}

}  // namespace corvane
