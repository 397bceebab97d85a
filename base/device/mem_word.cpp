// Drawing into the word-oriented memory devices.
//
// A word-oriented bitmap holds the bytes of every 32-bit word (aligned from
// the start of its line) in reverse order: read as a little-endian number a
// word has its first pixel in the most significant bits.  Each procedure
// clips like its byte-oriented twin, puts the words the rectangle touches
// back into byte order, runs the byte-oriented procedure and reverses the
// words again.  Words that the procedure overwrites entirely need not be
// reversed on the way in; words that end up holding one byte throughout
// need not be reversed on the way out (mem_swap_byte_rect's `store`).
//
// The 32-bit devices need no reversal of the bitmap at all for fills and
// 1-bit copies: a pixel is exactly one word, so the colour is reversed
// instead.
#include <climits>
#include <cstddef>

#include "base/core/errors.h"
#include "base/device/mem_draw_common.h"

namespace corvane {

using namespace mem_draw;

void mem_swap_byte_rect(std::uint8_t* line, std::uint32_t raster, int bit_x, int bit_w, int h,
                        bool store) {
    if (bit_w <= 0 || h <= 0 || bit_x < 0) return;
    const int xbit = bit_x & 31;
    const std::int64_t end_bit = static_cast<std::int64_t>(bit_x) + bit_w;
    const auto reverse_word = [](std::uint8_t* p) {
        std::uint8_t t = p[0];
        p[0] = p[3];
        p[3] = t;
        t = p[1];
        p[1] = p[2];
        p[2] = t;
    };
    if (store && xbit + bit_w > 64) {
        // The words between the ends will be overwritten entirely.
        std::uint8_t* first = (xbit != 0) ? line + static_cast<std::ptrdiff_t>(bit_x >> 5) * 4
                                          : nullptr;
        std::uint8_t* last = (end_bit & 31) != 0 ? line + (end_bit >> 5) * 4 : nullptr;
        for (int j = 0; j < h; ++j) {
            const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * raster;
            if (first) reverse_word(first + row);
            if (last) reverse_word(last + row);
        }
        return;
    }
    const std::int64_t nwords = (xbit + static_cast<std::int64_t>(bit_w) + 31) >> 5;
    std::uint8_t* start = line + static_cast<std::ptrdiff_t>(bit_x >> 5) * 4;
    for (int j = 0; j < h; ++j) {
        std::uint8_t* p = start + static_cast<std::ptrdiff_t>(j) * raster;
        for (std::int64_t k = 0; k < nwords; ++k, p += 4) reverse_word(p);
    }
}

namespace {

// True when every bit position of a line fits in an int (the swap works
// in bit units).
bool bits_fit(const kx_device* dev, int depth) {
    return static_cast<std::int64_t>(dev->width) * depth <= INT_MAX;
}

// Swaps the words of a clipped rectangle of pixels.
void swap_rect(kx_device* dev, int depth, int x, int y, int w, int h, bool store) {
    auto* mdev = mdev_of(dev);
    mem_swap_byte_rect(scan_line(dev, y), mdev->raster, x * depth, w * depth, h, store);
}

kx_color_index reverse_color32(kx_color_index c) {
    if (c == kx_no_color_index) return c;   // none stays none
    const auto v = static_cast<std::uint32_t>(c);
    return static_cast<kx_color_index>((v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) |
                                       (v << 24));
}

// Fill of depth D through the byte-oriented procedure.
template <int D>
int word_fill(kx_device* dev, int x, int y, int w, int h, kx_color_index color,
              dev_proc_fill_rectangle fill) {
    if (!bits_fit(dev, D)) return kq_error_rangecheck;
    if (!fit_fill(dev, x, y, w, h)) return 0;
    swap_rect(dev, D, x, y, w, h, true);
    const int code = fill(dev, x, y, w, h, color);
    // Up to 8 bits the filled middle words hold one byte throughout.
    swap_rect(dev, D, x, y, w, h, D <= 8);
    return code;
}

template <int D>
int word_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                   kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                   kx_color_index one, dev_proc_copy_mono copy) {
    if (!bits_fit(dev, D)) return kq_error_rangecheck;
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) {
        // Nothing to draw; the 1-bit procedure still refuses two empty colours.
        return (D == 1 && zero == kx_no_color_index && one == kx_no_color_index) ? -1 : 0;
    }
    const bool both = zero != kx_no_color_index && one != kx_no_color_index;
    swap_rect(dev, D, x, y, w, h, both);
    const int code = copy(dev, data, data_x, raster, id, x, y, w, h, zero, one);
    swap_rect(dev, D, x, y, w, h, false);
    return code;
}

template <int D>
int word_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, dev_proc_copy_color copy) {
    if (!bits_fit(dev, D)) return kq_error_rangecheck;
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    swap_rect(dev, D, x, y, w, h, true);
    const int code = copy(dev, data, data_x, raster, id, x, y, w, h);
    swap_rect(dev, D, x, y, w, h, false);
    return code;
}

// 2- and 4-bit colour copies: the source bits unchanged through the 1-bit
// word copy, on a span D times as wide (the device's width too, for the
// duration of the call, so that clipping stays right).
template <int D>
int word_copy_color_sub_byte(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                             kx_bitmap_id id, int x, int y, int w, int h) {
    if (!bits_fit(dev, D)) return kq_error_rangecheck;
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    const int width = dev->width;
    dev->width = width * D;
    const int code =
        mem1_word_copy_mono(dev, data, data_x * D, raster, id, x * D, y, w * D, h, 0, 1);
    dev->width = width;
    return code;
}

}  // namespace

// ---- 1 bit ------------------------------------------------------------------

int mem1_word_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return word_fill<1>(dev, x, y, w, h, color, mem_mono_fill_rectangle);
}
int mem1_word_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                        kx_color_index one) {
    return word_copy_mono<1>(dev, data, data_x, raster, id, x, y, w, h, zero, one,
                             mem_mono_copy_mono);
}

// ---- 2, 4 and 8 bits, and 24 to 64 bits but 32 --------------------------------

#define WORD_TWIN_FILL_AND_MONO(depth, prefix)                                                    \
    int mem##depth##_word_fill_rectangle(kx_device* dev, int x, int y, int w, int h,              \
                                         kx_color_index color) {                                  \
        return word_fill<depth>(dev, x, y, w, h, color, prefix##_fill_rectangle);                 \
    }                                                                                             \
    int mem##depth##_word_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x,         \
                                    int raster, kx_bitmap_id id, int x, int y, int w, int h,      \
                                    kx_color_index zero, kx_color_index one) {                    \
        return word_copy_mono<depth>(dev, data, data_x, raster, id, x, y, w, h, zero, one,        \
                                     prefix##_copy_mono);                                         \
    }
#define WORD_TWIN_COPY_COLOR(depth, prefix)                                                       \
    int mem##depth##_word_copy_color(kx_device* dev, const std::uint8_t* data, int data_x,        \
                                     int raster, kx_bitmap_id id, int x, int y, int w, int h) {   \
        return word_copy_color<depth>(dev, data, data_x, raster, id, x, y, w, h,                  \
                                      prefix##_copy_color);                                       \
    }

WORD_TWIN_FILL_AND_MONO(2, mem_mapped2)
WORD_TWIN_FILL_AND_MONO(4, mem_mapped4)
WORD_TWIN_FILL_AND_MONO(8, mem_mapped8)
WORD_TWIN_FILL_AND_MONO(24, mem_true24)
WORD_TWIN_FILL_AND_MONO(40, mem_true40)
WORD_TWIN_FILL_AND_MONO(48, mem_true48)
WORD_TWIN_FILL_AND_MONO(56, mem_true56)
WORD_TWIN_FILL_AND_MONO(64, mem_true64)
WORD_TWIN_COPY_COLOR(8, mem_mapped8)
WORD_TWIN_COPY_COLOR(24, mem_true24)
WORD_TWIN_COPY_COLOR(40, mem_true40)
WORD_TWIN_COPY_COLOR(48, mem_true48)
WORD_TWIN_COPY_COLOR(56, mem_true56)
WORD_TWIN_COPY_COLOR(64, mem_true64)
#undef WORD_TWIN_FILL_AND_MONO
#undef WORD_TWIN_COPY_COLOR

int mem2_word_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h) {
    return word_copy_color_sub_byte<2>(dev, data, data_x, raster, id, x, y, w, h);
}
int mem4_word_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h) {
    return word_copy_color_sub_byte<4>(dev, data, data_x, raster, id, x, y, w, h);
}

// ---- 32 bits: one pixel per word ------------------------------------------------

int mem32_word_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return mem_true32_fill_rectangle(dev, x, y, w, h, reverse_color32(color));
}
int mem32_word_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                         kx_color_index one) {
    return mem_true32_copy_mono(dev, data, data_x, raster, id, x, y, w, h, reverse_color32(zero),
                                reverse_color32(one));
}
int mem32_word_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h) {
    if (!bits_fit(dev, 32)) return kq_error_rangecheck;
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    const int code = mem_true32_copy_color(dev, data, data_x, raster, id, x, y, w, h);
    swap_rect(dev, 32, x, y, w, h, false);
    return code;
}

}  // namespace corvane
