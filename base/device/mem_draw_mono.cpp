// Drawing into 1-bit memory devices: rectangle fills, 1-bit copies in every
// pair of colours, tiling with complementary colours, and the palette's
// polarity in colour mapping.
//
// Copies run a byte of destination at a time: each destination byte takes
// the eight source bits that line up with it (one shift for the whole row),
// with masks only on the first and last byte of a row.  The same engine
// copies 2- and 4-bit pixels bit for bit.
#include <algorithm>

#include "base/color/color_encode.h"
#include "base/device/bitmap_ops.h"
#include "base/device/mem_draw_common.h"

namespace corvane {

namespace mem_draw {
namespace {

template <mono_op Op>
inline std::uint8_t apply(std::uint8_t d, std::uint8_t s, std::uint8_t m) {
    if constexpr (Op == mono_op::store) return static_cast<std::uint8_t>((d & ~m) | (s & m));
    if constexpr (Op == mono_op::or_) return static_cast<std::uint8_t>(d | (s & m));
    return static_cast<std::uint8_t>(d & (s | ~m));
}

template <mono_op Op>
void copy_row(std::uint8_t* dst, const std::uint8_t* src, int sx, int dx, int w,
              std::uint8_t inv) {
    const int db0 = dx >> 3, db1 = (dx + w - 1) >> 3;
    const int lo = sx >> 3, hi = (sx + w - 1) >> 3;
    const int sh = (sx - dx) & 7;
    // Source bit aligned with bit 0 of destination byte db0.
    const int p0 = sx - (dx & 7);
    // A byte of source bits starting at bit p, reading only bytes that hold
    // bits of the copied span.
    auto checked = [&](int p) -> std::uint8_t {
        const int i = p >> 3;  // p may be negative: arithmetic shift floors
        const unsigned a = (i >= lo && i <= hi) ? src[i] : 0u;
        if (sh == 0) return static_cast<std::uint8_t>(a);
        const unsigned b = (i + 1 >= lo && i + 1 <= hi) ? src[i + 1] : 0u;
        return static_cast<std::uint8_t>((a << sh) | (b >> (8 - sh)));
    };
    const std::uint8_t first_mask = static_cast<std::uint8_t>(0xff >> (dx & 7));
    const std::uint8_t last_mask = static_cast<std::uint8_t>(0xff << (7 - ((dx + w - 1) & 7)));
    if (db0 == db1) {
        dst[db0] = apply<Op>(dst[db0], checked(p0) ^ inv, first_mask & last_mask);
        return;
    }
    dst[db0] = apply<Op>(dst[db0], checked(p0) ^ inv, first_mask);
    // Whole destination bytes: every source bit they take lies in the span.
    const int n = db1 - db0 - 1;
    std::uint8_t* d = dst + db0 + 1;
    const std::uint8_t* s = src + ((p0 + 8) >> 3);
    if (sh == 0) {
        if constexpr (Op == mono_op::store) {
            if (inv == 0) {
                std::memcpy(d, s, static_cast<std::size_t>(n));
            } else {
                for (int k = 0; k < n; ++k) d[k] = static_cast<std::uint8_t>(~s[k]);
            }
        } else {
            for (int k = 0; k < n; ++k) d[k] = apply<Op>(d[k], s[k] ^ inv, 0xff);
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const std::uint8_t v = static_cast<std::uint8_t>((s[k] << sh) | (s[k + 1] >> (8 - sh)));
            d[k] = apply<Op>(d[k], v ^ inv, 0xff);
        }
    }
    dst[db1] = apply<Op>(dst[db1], checked(p0 + 8 * (db1 - db0)) ^ inv, last_mask);
}

// Rows whose source bits and destination bits each lie within 64 bits
// (characters from the cache are this narrow): a row's source bytes are
// gathered into one word, shifted into place and applied to the
// destination bytes a byte at a time, without the general row's masks and
// bounds.  Only the bytes holding bits of the span are read or written.
template <mono_op Op>
void copy_narrow_rows(kx_device* dev, const std::uint8_t* data, int sx, int raster, int dx, int y,
                      int w, int h, std::uint8_t inv) {
    const int src_bytes = (sx + w + 7) >> 3;
    const int dst_bytes = ((dx & 7) + w + 7) >> 3;
    const int dst_shift = dx & 7;
    const std::uint64_t span = ~std::uint64_t{0} << (64 - w);   // w top bits (w >= 1)
    const std::uint64_t mask = span >> dst_shift;
    const std::uint64_t flip = 0x0101010101010101ull * inv;
    std::uint8_t* const* lines = mdev_of(dev)->line_ptrs + y;
    for (int j = 0; j < h; ++j, data += raster) {
        std::uint64_t v = 0;
        for (int k = 0; k < src_bytes; ++k) v |= std::uint64_t{data[k]} << (56 - 8 * k);
        v = (((v ^ flip) << sx) & span) >> dst_shift;
        std::uint8_t* d = lines[j] + (dx >> 3);
        for (int k = 0; k < dst_bytes; ++k) {
            const auto b = static_cast<std::uint8_t>(v >> (56 - 8 * k));
            if constexpr (Op == mono_op::or_) {
                d[k] = static_cast<std::uint8_t>(d[k] | b);
            } else {
                const auto m = static_cast<std::uint8_t>(mask >> (56 - 8 * k));
                d[k] = apply<Op>(d[k], b, m);
            }
        }
    }
}

}  // namespace

void mono_copy_bits(kx_device* dev, const std::uint8_t* data, int sx, int raster, int dx, int y,
                    int w, int h, mono_op op, std::uint8_t invert) {
    // Start the source at its byte so that bit offsets stay small.
    data += sx >> 3;
    sx &= 7;
    if (w > 0 && sx + w <= 64 && (dx & 7) + w <= 64) {
        switch (op) {
        case mono_op::store: copy_narrow_rows<mono_op::store>(dev, data, sx, raster, dx, y, w, h, invert); break;
        case mono_op::or_: copy_narrow_rows<mono_op::or_>(dev, data, sx, raster, dx, y, w, h, invert); break;
        case mono_op::and_: copy_narrow_rows<mono_op::and_>(dev, data, sx, raster, dx, y, w, h, invert); break;
        }
        return;
    }
    for (int j = 0; j < h; ++j) {
        std::uint8_t* dst = scan_line(dev, y + j);
        const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(j) * raster;
        switch (op) {
        case mono_op::store: copy_row<mono_op::store>(dst, src, sx, dx, w, invert); break;
        case mono_op::or_: copy_row<mono_op::or_>(dst, src, sx, dx, w, invert); break;
        case mono_op::and_: copy_row<mono_op::and_>(dst, src, sx, dx, w, invert); break;
        }
    }
}

}  // namespace mem_draw

using namespace mem_draw;

namespace {

// Copy mode of each (zero, one) pair, none counted as -1: index
// (zero + 1) * 4 + (one + 1).
struct copy_mode {
    std::uint8_t invert;
    int op;  // 0 or, 1 store, 2 and, 3 special (fill or nothing)
};
constexpr copy_mode copy_modes[12] = {
    {0x00, 3},  // none, none: nothing
    {0xff, 2},  // none, 0: and not source
    {0x00, 0},  // none, 1: or source
    {0, 3},
    {0x00, 2},  // 0, none: and source
    {0x00, 3},  // 0, 0: fill 0
    {0x00, 1},  // 0, 1: store source
    {0, 3},
    {0xff, 0},  // 1, none: or not source
    {0xff, 1},  // 1, 0: store not source
    {0x00, 3},  // 1, 1: fill 1
    {0, 3},
};

inline int mono_index(kx_color_index c) { return c == kx_no_color_index ? -1 : int(c & 1); }

}  // namespace

int mem_mono_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    if (!fit_fill(dev, x, y, w, h)) return 0;
    const mono_fill_chunk pattern = (color & 1) ? ~mono_fill_chunk{0} : 0;
    std::uint8_t* const* lines = mdev_of(dev)->line_ptrs + y;
    const std::size_t b0 = static_cast<std::size_t>(x) >> 3, b1 = (static_cast<std::size_t>(x) + w - 1) >> 3;
    if (b1 - b0 < 64 && h > 1) {
        fill_rows_ahead(lines, b0, b1, h, [&](int j, int n) { bits_fill_lines(lines + j, x, pattern, w, n); });
        return 0;
    }
    bits_fill_lines(lines, x, pattern, w, h);
    return 0;
}

int mem_mono_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id, int x, int y, int w, int h, kx_color_index zero,
                       kx_color_index one) {
    const int zi = mono_index(zero), oi = mono_index(one);
    if (zi < 0 && oi < 0) return -1;
    if (!fit_copy(dev, data, data_x, raster, x, y, w, h)) return 0;
    const copy_mode mode = copy_modes[(zi + 1) * 4 + (oi + 1)];
    if (mode.op == 3) return mem_mono_fill_rectangle(dev, x, y, w, h, zero);
    const mono_op op = mode.op == 0 ? mono_op::or_ : mode.op == 1 ? mono_op::store : mono_op::and_;
    mono_copy_bits(dev, data, data_x, raster, x, y, w, h, op, mode.invert);
    return 0;
}

int mem_mono_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                  int w, int h, kx_color_index color0, kx_color_index color1,
                                  int phase_x, int phase_y) {
    if (color0 == kx_no_color_index || color1 == kx_no_color_index ||
        color0 != (color1 ^ 1) || tiles->shift != 0 || tiles->rep_width == 0 ||
        tiles->rep_height == 0 || tiles->size.x <= 0 || tiles->size.y <= 0)
        return kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, color0, color1, phase_x,
                                               phase_y);
    if (!fit_fill(dev, x, y, w, h)) return 0;
    const std::uint8_t inv = (color0 & 1) ? 0xff : 0x00;
    auto pmod = [](std::int64_t a, int m) {
        const std::int64_t r = a % m;
        return static_cast<int>(r < 0 ? r + m : r);
    };
    const int irx = pmod(std::int64_t{phase_x} + x, tiles->rep_width);
    int row = pmod(std::int64_t{phase_y} + y, tiles->rep_height);
    const int size_x = tiles->size.x, size_y = tiles->size.y;
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* trow = tiles->data + static_cast<std::size_t>(row) * tiles->raster;
        int col = irx, xx = x, left = w;
        while (left > 0) {
            const int pw = std::min(size_x - col, left);
            mono_copy_bits(dev, trow, col, 0, xx, y + j, pw, 1, mono_op::store, inv);
            xx += pw;
            left -= pw;
            col = 0;
        }
        if (++row == size_y) row = 0;
    }
    return 0;
}

kx_color_index mem_mono_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const kx_device_memory* mdev = mdev_of(dev);
    const kx_color_index c = kx_default_w_b_map_rgb_color(dev, cv);
    const unsigned polarity = mdev->palette.data && mdev->palette.size ? mdev->palette.data[0] & 1 : 0;
    return c ^ polarity;
}

int mem_mono_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const kx_device_memory* mdev = mdev_of(dev);
    const unsigned polarity = mdev->palette.data && mdev->palette.size ? mdev->palette.data[0] & 1 : 0;
    const kx_color_value v = ((color ^ polarity) & 1) ? kx_max_color_value : 0;
    rgb[0] = rgb[1] = rgb[2] = v;
    return 0;
}

}  // namespace corvane
