// Drawing into 2-, 4- and 8-bit (palette-mapped) memory devices.
//
// Fills of 2 and 4 bits are 1-bit fills of the scaled span with the colour
// repeated through a 32-bit pattern; 8-bit fills are byte fills.  Colour
// copies of 2 and 4 bits move the source bits unchanged through the 1-bit
// copy engine.  1-bit copies write only the pixels of the colours given.
#include <cstdint>
#include <cstring>

#include "base/device/bitmap_ops.h"
#include "base/device/mem_draw_common.h"
#include "base/device/mem_spans.h"

namespace corvane {

using namespace mem_draw;

namespace {

// The colour repeated over a 32-bit chunk.
constexpr mono_fill_chunk tile_patterns_2[4] = {0x00000000, 0x55555555, 0xaaaaaaaa, 0xffffffff};
// Keeps the low four bits and multiplies them into all eight nibbles of the chunk: colour 0xa
// gives 0xaaaaaaaa. A nibble is at most 15, so no product carries into its neighbour.
inline mono_fill_chunk tile_pattern_4(kx_color_index c) {
    return static_cast<mono_fill_chunk>(c & 15) * 0x11111111u;
}

// Clipping is done in pixels, and only then are x and w scaled to bits. With D = 4, x = 3 and w =
// 5 the span is bits 12 to 31 of the line. Every pixel in the pattern is the same, so the pattern
// needs no shift to match x.
template <int D>
int fill_sub_byte(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    if (!fit_fill(dev, x, y, w, h)) return 0;
    const mono_fill_chunk pattern = D == 2 ? tile_patterns_2[color & 3] : tile_pattern_4(color);
    // Each row is reached through its own line pointer and filled as a rectangle one row high, so
    // the spacing between lines does not matter here.
    for (int j = 0; j < h; ++j)
        bits_fill_rectangle(scan_line(dev, y + j), x * D, 0, pattern, w * D, 1);
    return 0;
}

// 1-bit source to D-bit pixels (D = 2 or 4), pixel by pixel within each
// destination byte; a colour that is none is not written.
template <int D>
int copy_mono_sub_byte(kx_device* dev, const std::uint8_t* data, int data_x, int raster, int x,
                       int y, int w, int h, kx_color_index zero, kx_color_index one) {
    // With neither colour to paint, the call succeeds without touching the device.
    if (zero == kx_no_color_index && one == kx_no_color_index) return 0;
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    constexpr unsigned pmask = (1u << D) - 1;
    // Kept apart from value[] because masking to D bits makes "none" look like an ordinary pixel
    // value; only these flags can tell them apart.
    const bool have[2] = {zero != kx_no_color_index, one != kx_no_color_index};
    const unsigned value[2] = {static_cast<unsigned>(zero) & pmask,
                               static_cast<unsigned>(one) & pmask};
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(j) * raster;
        std::uint8_t* line = scan_line(dev, y + j);
        int sbit = data_x;
        // data_x may start in the middle of a byte, where the reload in the loop would not fire,
        // so the first byte is loaded here. Clipping has left w at least 1, so this byte holds a
        // bit of the span.
        unsigned sbyte = src[sbit >> 3];
        for (int i = 0; i < w; ++i, ++sbit) {
            // The next byte is read only when one of its bits is needed, so nothing past the last
            // source bit's byte is touched.
            if ((sbit & 7) == 0) sbyte = src[sbit >> 3];
            const int b = (sbyte >> (7 - (sbit & 7))) & 1;
            if (!have[b]) continue;
            const int pbit = (x + i) * D;
            // Pixels are packed from the high end of the byte. For D = 2 and x + i = 5, pbit is
            // 10: byte 1, shift 4, mask 0x30. The other pixels sharing the byte keep their values.
            const int shift = 8 - D - (pbit & 7);
            std::uint8_t& dst = line[pbit >> 3];
            dst = static_cast<std::uint8_t>((dst & ~(pmask << shift)) | (value[b] << shift));
        }
    }
    return 0;
}

// D-bit colour copy: the source bits unchanged through the 1-bit engine.
template <int D>
int copy_color_sub_byte(kx_device* dev, const std::uint8_t* data, int data_x, int raster, int x,
                        int y, int w, int h) {
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    // Source and destination offsets are scaled by the same D after clipping, so whole pixels line
    // up: with D = 4, data_x = 3 becomes source bit 12. No inversion is applied, since these bits
    // are pixel values and not a choice between two colours.
    mono_copy_bits(dev, data, data_x * D, raster, x * D, y, w * D, h, mono_op::store, 0);
    return 0;
}

}  // namespace

// 1-bit source to pixels of B whole bytes, most significant byte first.
// With the zero colour none, source bytes of eight clear bits are skipped
// at once.
namespace mem_draw {
template <int B>
int copy_mono_bytes(kx_device* dev, const std::uint8_t* data, int data_x, int raster, int x,
                    int y, int w, int h, kx_color_index zero, kx_color_index one) {
    if (zero == kx_no_color_index && one == kx_no_color_index) return 0;
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    std::uint8_t c0[B], c1[B];
    // Both colours are split into bytes once per call, so the row loops only copy them. The bytes
    // made from a colour that is none are never stored, thanks to has0 and has1.
    color_bytes<B>(zero, c0);
    color_bytes<B>(one, c1);
    const bool has0 = zero != kx_no_color_index, has1 = one != kx_no_color_index;
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(j) * raster;
        std::uint8_t* dst = scan_line(dev, y + j) + static_cast<std::size_t>(x) * B;
        int i = 0, sbit = data_x;
        // If zero is none here, one must be a real colour, because the case of both none has
        // already returned. That is why this branch stores c1 without testing has1.
        if (!has0) {
            while (i < w) {
                // Whole bytes are taken only from an aligned source bit with eight pixels still to
                // go, which keeps stores inside the clipped width. With data_x = 5 and w = 20,
                // three pixels go singly, two bytes go whole and one last pixel goes singly.
                if ((sbit & 7) == 0 && w - i >= 8) {
                    const unsigned byte = src[sbit >> 3];
                    if (byte == 0) {
                        i += 8, sbit += 8;
                        continue;
                    }
                    for (int k = 0; k < 8; ++k)
                        if (byte & (0x80u >> k)) store_pixel<B>(dst + static_cast<std::size_t>(i + k) * B, c1);
                    i += 8, sbit += 8;
                    continue;
                }
                if ((src[sbit >> 3] >> (7 - (sbit & 7))) & 1)
                    store_pixel<B>(dst + static_cast<std::size_t>(i) * B, c1);
                ++i, ++sbit;
            }
            continue;
        }
        // Zero is a real colour in this loop, so clear bits are stored untested while set bits
        // still depend on has1.
        for (; i < w; ++i, ++sbit) {
            if ((src[sbit >> 3] >> (7 - (sbit & 7))) & 1) {
                if (has1) store_pixel<B>(dst + static_cast<std::size_t>(i) * B, c1);
            } else {
                store_pixel<B>(dst + static_cast<std::size_t>(i) * B, c0);
            }
        }
    }
    return 0;
}

// Rows are moved with memcpy, so the source must not overlap the device lines being written.
template <int B>
int copy_color_bytes(kx_device* dev, const std::uint8_t* data, int data_x, int raster, int x,
                     int y, int w, int h) {
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    const std::size_t n = static_cast<std::size_t>(w) * B;
    // The column offset is applied once, after clipping may have moved data_x. With B = 3, data_x
    // = 2 and w = 10, each row copies 30 bytes starting at byte 6.
    const std::uint8_t* src = data + static_cast<std::size_t>(data_x) * B;
    for (int j = 0; j < h; ++j)
        std::memcpy(scan_line(dev, y + j) + static_cast<std::size_t>(x) * B,
                    src + static_cast<std::ptrdiff_t>(j) * raster, n);
    return 0;
}

// The header only declares these templates, so the bodies here must be instantiated for the sizes
// used from other source files. Size 1 is instantiated by the 8-bit procedures below.
template int copy_mono_bytes<2>(kx_device*, const std::uint8_t*, int, int, int, int, int, int,
                                kx_color_index, kx_color_index);
template int copy_mono_bytes<3>(kx_device*, const std::uint8_t*, int, int, int, int, int, int,
                                kx_color_index, kx_color_index);
template int copy_mono_bytes<4>(kx_device*, const std::uint8_t*, int, int, int, int, int, int,
                                kx_color_index, kx_color_index);
template int copy_mono_bytes<5>(kx_device*, const std::uint8_t*, int, int, int, int, int, int,
                                kx_color_index, kx_color_index);
template int copy_mono_bytes<6>(kx_device*, const std::uint8_t*, int, int, int, int, int, int,
                                kx_color_index, kx_color_index);
template int copy_mono_bytes<7>(kx_device*, const std::uint8_t*, int, int, int, int, int, int,
                                kx_color_index, kx_color_index);
template int copy_mono_bytes<8>(kx_device*, const std::uint8_t*, int, int, int, int, int, int,
                                kx_color_index, kx_color_index);
template int copy_color_bytes<2>(kx_device*, const std::uint8_t*, int, int, int, int, int, int);
template int copy_color_bytes<3>(kx_device*, const std::uint8_t*, int, int, int, int, int, int);
template int copy_color_bytes<4>(kx_device*, const std::uint8_t*, int, int, int, int, int, int);
template int copy_color_bytes<5>(kx_device*, const std::uint8_t*, int, int, int, int, int, int);
template int copy_color_bytes<6>(kx_device*, const std::uint8_t*, int, int, int, int, int, int);
template int copy_color_bytes<7>(kx_device*, const std::uint8_t*, int, int, int, int, int, int);
template int copy_color_bytes<8>(kx_device*, const std::uint8_t*, int, int, int, int, int, int);
}  // namespace mem_draw

int mem_mapped2_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return fill_sub_byte<2>(dev, x, y, w, h, color);
}
int mem_mapped4_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return fill_sub_byte<4>(dev, x, y, w, h, color);
}
int mem_mapped8_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    if (!fit_fill(dev, x, y, w, h)) return 0;
    const auto v = static_cast<std::uint8_t>(color);
    // Taken after clipping, which may have changed y, so that lines[0] is the first row actually
    // filled.
    std::uint8_t* const* lines = mdev_of(dev)->line_ptrs + y;
    // A width of at most 64 keeps the last byte less than 64 past the first, as fill_rows_ahead
    // requires. A single row has no following rows to prefetch, so it takes the plain loop.
    if (w <= 64 && h > 1) {
        fill_rows_ahead(lines, static_cast<std::size_t>(x), static_cast<std::size_t>(x) + w - 1, h,
                        [&](int j, int n) {
                            // j counts from the clipped top row, matching lines. For h = 20 this
                            // runs with n = 8, 8 and 4.
                            for (int k = j; k < j + n; ++k) mem_fill_bytes(lines[k] + x, v, w);
                        });
        return 0;
    }
    for (int j = 0; j < h; ++j) mem_fill_bytes(lines[j] + x, v, w);
    return 0;
}

int mem_mapped2_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id, int x, int y, int w, int h, kx_color_index zero,
                          kx_color_index one) {
    return copy_mono_sub_byte<2>(dev, data, data_x, raster, x, y, w, h, zero, one);
}
int mem_mapped4_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id, int x, int y, int w, int h, kx_color_index zero,
                          kx_color_index one) {
    return copy_mono_sub_byte<4>(dev, data, data_x, raster, x, y, w, h, zero, one);
}
int mem_mapped8_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id, int x, int y, int w, int h, kx_color_index zero,
                          kx_color_index one) {
    // One byte per pixel fits the whole-byte copier, so this depth shares its skipping of clear
    // source bytes when zero is none.
    return copy_mono_bytes<1>(dev, data, data_x, raster, x, y, w, h, zero, one);
}

int mem_mapped2_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                           kx_bitmap_id, int x, int y, int w, int h) {
    return copy_color_sub_byte<2>(dev, data, data_x, raster, x, y, w, h);
}
int mem_mapped4_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                           kx_bitmap_id, int x, int y, int w, int h) {
    return copy_color_sub_byte<4>(dev, data, data_x, raster, x, y, w, h);
}
int mem_mapped8_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                           kx_bitmap_id, int x, int y, int w, int h) {
    // Pixels are copied as they stand, with no palette lookup or colour conversion.
    return copy_color_bytes<1>(dev, data, data_x, raster, x, y, w, h);
}

}  // namespace corvane
