// Drawing into true-colour memory devices of 16 to 64 bits per pixel,
// pixels stored most significant byte first.
//
// Fills of 24, 40, 48 and 56 bits store a few leading pixels one by one
// until the pixel index reaches a whole group (4 pixels, or 2 at 48 bits),
// then write whole groups as 32-bit words kept in the device's fill cache
// for the last colour, then the trailing pixels.  A colour whose bytes are
// all equal is a byte fill at every depth.
#include "base/core/errors.h"
#include "base/device/mem_draw_common.h"

namespace corvane {

using namespace mem_draw;

namespace {

// Tells whether a pixel can be written as a plain byte fill: 0x808080 passes, 0x123456 fails at
// its second byte.
template <int B>
inline bool bytes_all_equal(const std::uint8_t (&c)[B]) {
    for (int k = 1; k < B; ++k)
        if (c[k] != c[0]) return false;
    return true;
}

// A count of 0 writes nothing, which fill_grouped relies on for rows without leading or trailing
// pixels.
template <int B>
inline void store_run(std::uint8_t* p, int n, const std::uint8_t (&c)[B]) {
    for (int i = 0; i < n; ++i, p += B) store_pixel<B>(p, c);
}

// G pixels per group, words = B * G / 4 of them in the cache.
template <int B, int G>
int fill_grouped(kx_device* dev, int x, int y, int w, int h, kx_color_index color,
                 kx_color_index* key, std::uint32_t* words) {
    if (!fit_fill(dev, x, y, w, h)) return 0;
    std::uint8_t c[B];
    color_bytes<B>(color, c);
    // Spans this narrow must not reach the group arithmetic: with x % 4 = 1 and w = 2 the lead
    // would be 3 pixels and run past the rectangle.
    if (w < 5) {
        for (int j = 0; j < h; ++j)
            store_run<B>(scan_line(dev, y + j) + static_cast<std::size_t>(x) * B, w, c);
        return 0;
    }
    if (bytes_all_equal<B>(c)) {
        for (int j = 0; j < h; ++j)
            std::memset(scan_line(dev, y + j) + static_cast<std::size_t>(x) * B, c[0],
                        static_cast<std::size_t>(w) * B);
        return 0;
    }
    // The words are rebuilt only when the colour changes. A key of 0 whose words were never filled
    // cannot match by mistake, because colour 0 has equal bytes and has already left through the
    // byte fill. Code that writes the words must set the key with them.
    if (*key != color) {
        // The group is laid out as bytes and copied over the words, so they hold memory order
        // whatever the host's byte order.
        std::uint8_t group[B * G];
        for (int g = 0; g < G; ++g) std::memcpy(group + g * B, c, B);
        std::memcpy(words, group, B * G);
        *key = color;
    }
    // The outer % G makes the lead 0 when x already starts a group. With G = 4, x = 1 and w = 7
    // there are 3 leading pixels, 1 group and no trail; with G = 2, x = 3 and w = 8 the counts are
    // 1, 3 and 1.
    const int lead = (G - x % G) % G;
    const int groups = (w - lead) / G;
    const int trail = w - lead - groups * G;
    for (int j = 0; j < h; ++j) {
        std::uint8_t* p = scan_line(dev, y + j) + static_cast<std::size_t>(x) * B;
        store_run<B>(p, lead, c);
        p += static_cast<std::size_t>(lead) * B;
        for (int g = 0; g < groups; ++g, p += B * G) std::memcpy(p, words, B * G);
        store_run<B>(p, trail, c);
    }
    return 0;
}

template <int B>
int fill_plain(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    if (!fit_fill(dev, x, y, w, h)) return 0;
    std::uint8_t c[B];
    color_bytes<B>(color, c);
    // Two-byte pixels take the byte fill at any width, the larger ones only from 5 pixels on. Both
    // ways leave the same bytes in the row.
    if (bytes_all_equal<B>(c) && (B == 2 || w >= 5)) {
        for (int j = 0; j < h; ++j)
            std::memset(scan_line(dev, y + j) + static_cast<std::size_t>(x) * B, c[0],
                        static_cast<std::size_t>(w) * B);
        return 0;
    }
    for (int j = 0; j < h; ++j)
        store_run<B>(scan_line(dev, y + j) + static_cast<std::size_t>(x) * B, w, c);
    return 0;
}

}  // namespace

int mem_true16_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return fill_plain<2>(dev, x, y, w, h, color);
}
// The key and the words must be the pair of one depth, and the words must hold B * G bytes: 12
// here, 20 at 40 bits, 12 at 48 and 28 at 56.
int mem_true24_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_memory* m = mdev_of(dev);
    return fill_grouped<3, 4>(dev, x, y, w, h, color, &m->color24.abcd, m->color24.abcd_words);
}
int mem_true32_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return fill_plain<4>(dev, x, y, w, h, color);
}
int mem_true40_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_memory* m = mdev_of(dev);
    return fill_grouped<5, 4>(dev, x, y, w, h, color, &m->color40.abcde, m->color40.abcde_words);
}
// Two six-byte pixels already make three whole 32-bit words, so groups are pairs and at most one
// pixel leads and one trails.
int mem_true48_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_memory* m = mdev_of(dev);
    return fill_grouped<6, 2>(dev, x, y, w, h, color, &m->color48.abcdef,
                              m->color48.abcdef_words);
}
int mem_true56_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_memory* m = mdev_of(dev);
    return fill_grouped<7, 4>(dev, x, y, w, h, color, &m->color56.abcdefg,
                              m->color56.abcdefg_words);
}
int mem_true64_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    return fill_plain<8>(dev, x, y, w, h, color);
}

// Finds the bytes per pixel from the fill slot, not from the depth, so a device with some other
// fill installed, such as a planar one, gives 0. A new fill for whole-byte pixels has to be added
// here too.
int mem_byte_pixel_size(const kx_device* dev) {
    const dev_proc_fill_rectangle fill = dev->procs.fill_rectangle;
    if (fill == mem_mapped8_fill_rectangle) return 1;
    if (fill == mem_true16_fill_rectangle) return 2;
    if (fill == mem_true24_fill_rectangle) return 3;
    if (fill == mem_true32_fill_rectangle) return 4;
    if (fill == mem_true40_fill_rectangle) return 5;
    if (fill == mem_true48_fill_rectangle) return 6;
    if (fill == mem_true56_fill_rectangle) return 7;
    if (fill == mem_true64_fill_rectangle) return 8;
    return 0;
}

#define KX_TRUE_COPY_PROCS(depth, bytes)                                                        \
    int mem_true##depth##_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x,       \
                                    int raster, kx_bitmap_id, int x, int y, int w, int h,       \
                                    kx_color_index zero, kx_color_index one) {                  \
        return copy_mono_bytes<bytes>(dev, data, data_x, raster, x, y, w, h, zero, one);        \
    }                                                                                           \
    int mem_true##depth##_copy_color(kx_device* dev, const std::uint8_t* data, int data_x,      \
                                     int raster, kx_bitmap_id, int x, int y, int w, int h) {    \
        return copy_color_bytes<bytes>(dev, data, data_x, raster, x, y, w, h);                  \
    }
KX_TRUE_COPY_PROCS(16, 2)
KX_TRUE_COPY_PROCS(24, 3)
KX_TRUE_COPY_PROCS(32, 4)
KX_TRUE_COPY_PROCS(40, 5)
KX_TRUE_COPY_PROCS(48, 6)
KX_TRUE_COPY_PROCS(56, 7)
KX_TRUE_COPY_PROCS(64, 8)
#undef KX_TRUE_COPY_PROCS

// 5-6-5: red in bits 11-15, green in 5-10, blue in 0-4.
kx_color_index mem_true16_map_rgb_color(kx_device*, const kx_color_value cv[]) {
    // Red is shifted down and back up to clear its low 11 bits in place. Components 0x8421, 0x4210
    // and 0x0841 give fields of 0x10, 0x10 and 0x01.
    return (kx_color_index{cv[0]} >> 11 << 11) | (kx_color_index{cv[1]} >> 10 << 5) |
           (kx_color_index{cv[2]} >> 11);
}

int mem_true16_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    const unsigned r = (color >> 11) & 0x1f, g = (color >> 5) & 0x3f, b = color & 0x1f;
    // Repeats the 5 bits down through 16, so 31 gives 65535 and 0x10 gives 0x8421. Green does the
    // same below with its 6 bits, where 0x10 gives 0x4104.
    auto five = [](unsigned v) {
        return static_cast<kx_color_value>((v << 11) | (v << 6) | (v << 1) | (v >> 4));
    };
    rgb[0] = five(r);
    rgb[1] = static_cast<kx_color_value>((g << 10) | (g << 4) | (g >> 2));
    rgb[2] = five(b);
    return 0;
}

// 56 and 64 bits: green and blue take depth / 3 bits each and red the
// rest at 56 bits (20/18/18), 21 bits each at 64 with the top bit left 0,
// because an index of all ones means "no colour" to every drawing
// procedure.  A 16-bit value widens by repeating its top bits below it, so
// white fills every component with ones, and narrows by dropping them, so
// decoding undoes encoding exactly.
namespace {
struct wide_fields {
    int red_bits, bits;   // red's width; green's and blue's
};
// Encoding and decoding both take their field widths from here, so a change of layout reaches
// both.
inline wide_fields wide_layout(int depth) {
    const int bits = depth / 3;
    return {depth >= 64 ? bits : depth - 2 * bits, bits};
}
// Needs bits from 16 to 32, or one of the shift counts turns negative. At 18 bits 0x8000 becomes
// 0x20002, its top two bits repeated at the bottom.
inline kx_color_index widen(kx_color_value v, int bits) {
    return (kx_color_index{v} << (bits - 16)) | (kx_color_index{v} >> (32 - bits));
}
// The mask removes the fields above this one before the repeated bits are dropped; 0x20002 at 18
// bits gives 0x8000 again.
inline kx_color_value narrow(kx_color_index field, int bits) {
    return static_cast<kx_color_value>((field & ((kx_color_index{1} << bits) - 1)) >> (bits - 16));
}
}  // namespace

kx_color_index mem_true_wide_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const wide_fields f = wide_layout(dev->color_info.depth);
    // Depths under 48 give fields too narrow for a 16-bit component. An index cannot carry an
    // error code, so the refusal here is "no colour", while the decoder returns a range error.
    if (f.bits < 16 || f.red_bits > 32) return kx_no_color_index;
    return widen(cv[0], f.red_bits) << (2 * f.bits) | widen(cv[1], f.bits) << f.bits |
           widen(cv[2], f.bits);
}

int mem_true_wide_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const wide_fields f = wide_layout(dev->color_info.depth);
    if (f.bits < 16 || f.red_bits > 32) return kq_error_rangecheck;
    rgb[0] = narrow(color >> (2 * f.bits), f.red_bits);
    rgb[1] = narrow(color >> f.bits, f.bits);
    rgb[2] = narrow(color, f.bits);
    return 0;
}

// Moves existing pixels toward the colour by a coverage in fifteenths. Any depth other than 2 is
// read as 4-bit samples, high half of the byte first.
int mem_true24_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id, int x, int y, int w, int h, kx_color_index color,
                          int depth) {
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    std::uint8_t c[3];
    color_bytes<3>(color, c);
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(j) * raster;
        std::uint8_t* p = scan_line(dev, y + j) + static_cast<std::size_t>(x) * 3;
        for (int i = 0; i < w; ++i, p += 3) {
            const int sx = data_x + i;
            int t;
            // Multiplying by 5 maps samples 0 to 3 onto 0, 5, 10 and 15, so both sample sizes
            // share one blend.
            if (depth == 2)
                t = ((src[sx >> 2] >> (6 - 2 * (sx & 3))) & 3) * 5;
            else
                t = (src[sx >> 1] >> ((sx & 1) ? 0 : 4)) & 15;
            if (t == 0) continue;
            if (t == 15) {
                store_pixel<3>(p, c);
                continue;
            }
            // The difference is signed, so a byte can move either way, and the division truncates
            // toward zero. Black at t = 5 turns 255 into 170; 0x30 at t = 8 turns 0 into 25.
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(p[k] + t * (int{c[k]} - int{p[k]}) / 15);
        }
    }
    return 0;
}

}  // namespace corvane
