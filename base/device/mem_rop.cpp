// RasterOp on memory devices.
//
// 1-bit devices turn the codes that are plain fills, copies or tiles into
// those procedures and run everything else through the run engine; 2- and
// 4-bit gray devices are drawn as 1-bit devices of depth times the width
// when the operands are whole-bit patterns; 8- and 24-bit devices run the
// engine over their pixels.  Every other case converts the rectangle, the
// source and the texture to 8-bit gray or 24-bit RGB, combines them there
// and maps the result back to the device's pixels.
#include "base/device/mem_rop.h"

#include <cstring>
#include <type_traits>

#include "base/color/color_encode.h"
#include "base/device/bit_tables.h"
#include "base/device/get_bits.h"
#include "base/device/rop_internal.h"
#include "base/device/rop_procs.h"
#include "base/device/rop_run.h"

namespace corvane {

using namespace rop_detail;

namespace {

// kx_no_color_index marks an empty cache entry; black is then mapped from all-zero components. The
// mapped value is not stored, so without a cached one every call maps again.
kx_color_index device_black(kx_device* dev) {
    if (dev->cached_colors.black != kx_no_color_index) return dev->cached_colors.black;
    const kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    return dev->procs.map_rgb_color(dev, cv);
}
kx_color_index device_white(kx_device* dev) {
    if (dev->cached_colors.white != kx_no_color_index) return dev->cached_colors.white;
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    cv[0] = cv[1] = cv[2] = kx_max_color_value;
    return dev->procs.map_rgb_color(dev, cv);
}

// The code with the operand known to be 0 or 1 (mask 0xcc: S, 0xf0: T).
int fold_known(int c, int mask, int shift, int value) {
    // Bit 4T + 2S + D of a code holds the result for those operand values, so the mask picks the
    // half where the operand is 1. Copying one half over the other removes the operand. With c =
    // 0xfc (S | T) and S known to be 0, low is 0x30 and the result 0xf0, plain T; with S known to
    // be 1 it is 0xff.
    const int hi = c & mask;
    if (value) return hi | (hi >> shift);
    const int low = c & (mask >> shift);
    return low | (low << shift);
}
// A 1-bit operand's two colours folded into the code: 0 -> 0, 1 -> 1
// leaves it; inverted exchanges the halves; constant copies one half.
int fold_colors(int c, int mask, int shift, int c0, int c1) {
    // c0 and c1 must be 0 or 1, since c0 + 2 * c1 selects the case. Case 1 means bit 0 paints 1
    // and bit 1 paints 0: for c = 0xcc it gives 0xcc >> 2 = 0x33, the inverted source. Case 2 is
    // the natural order and falls to the default.
    const int lowmask = mask >> shift;
    switch (c0 + 2 * c1) {
    case 0: return fold_known(c, mask, shift, 0);
    case 1: return ((c & lowmask) << shift) | ((c & mask) >> shift);
    case 3: return fold_known(c, mask, shift, 1);
    default: return c;
    }
}

// The common codes inline (for bytes and rop_vec alike); any other through
// its word procedure.  Calls f(op) with the operation.
template <class F>
void with_code(int c, F f) {
    // Each case hands f a different lambda type, so the loop inside f is instantiated per
    // operation with the operator inline. The casts bring results back to the type of t, since ~
    // and | promote bytes to int.
    switch (c) {
    case 0xf0: return f([](auto, auto, auto t) { return t; });
    case 0x0f: return f([](auto, auto, auto t) { return static_cast<decltype(t)>(~t); });
    case 0xfc: return f([](auto, auto s, auto t) { return static_cast<decltype(t)>(s | t); });
    case 0xc0: return f([](auto, auto s, auto t) { return static_cast<decltype(t)>(s & t); });
    case 0x3c: return f([](auto, auto s, auto t) { return static_cast<decltype(t)>(s ^ t); });
    case 0xcc: return f([](auto, auto s, auto t) { return static_cast<decltype(t)>(s); });
    case 0x66: return f([](auto d, auto s, auto t) { return static_cast<decltype(t)>(d ^ s); });
    case 0x88: return f([](auto d, auto s, auto t) { return static_cast<decltype(t)>(d & s); });
    case 0xee: return f([](auto d, auto s, auto t) { return static_cast<decltype(t)>(d | s); });
    case 0xa0: return f([](auto d, auto, auto t) { return static_cast<decltype(t)>(d & t); });
    case 0xfa: return f([](auto d, auto, auto t) { return static_cast<decltype(t)>(d | t); });
    case 0x5a: return f([](auto d, auto, auto t) { return static_cast<decltype(t)>(d ^ t); });
    case 0x0a: return f([](auto d, auto, auto t) { return static_cast<decltype(t)>(d & ~t); });
    case 0xaf: return f([](auto d, auto, auto t) { return static_cast<decltype(t)>(d | ~t); });
    default: {
        // The table's procedure works on 64-bit words, so a rop_vec goes through it as two halves.
        // A narrower value is widened and its result cut back, which loses nothing because the
        // operation treats each bit position by itself.
        const rop_proc p = rop_proc_table[static_cast<std::size_t>(c)];
        return f([p](auto d, auto s, auto t) {
            if constexpr (std::is_same_v<decltype(t), rop_vec>)
                return rop_vec{p(d[0], s[0], t[0]), p(d[1], s[1], t[1])};
            else
                return static_cast<decltype(t)>(p(std::uint64_t{d}, std::uint64_t{s}, std::uint64_t{t}));
        });
    }
    }
}

// What a rectangle's rows take from their stored texture rows, in turn: for
// a repetition of at most N rows the ones met are looked up once into a list.
template <class T, int N, class Get>
struct per_stored_row {
    T list[N];
    Get get;             // T get(stored row)
    // n is 0 when the repetition is taller than N rows, and each then looks up every row as it
    // comes. Otherwise it counts the filled entries of list.
    int rep_h, n;
    std::size_t first;   // stored row of row 0

    per_stored_row(Get g, std::size_t first_row, int rep_height, int rows)
        : get(g), rep_h(rep_height), n(rep_height <= N ? std::min(rep_height, rows) : 0), first(first_row) {
        // first must lie below rep_h, because the wrap tests for equality after the increment.
        // With rep_h = 8, first = 6 and 5 rows, the list takes stored rows 6, 7, 0, 1 and 2.
        std::size_t r = first;
        for (int i = 0; i < n; ++i) {
            list[i] = get(r);
            if (++r == static_cast<std::size_t>(rep_h)) r = 0;
        }
    }
    // Calls f(j, value) for rows j = 0 .. rows - 1 in order.
    template <class F>
    void each(int rows, F f) {
        if (!n) {
            std::size_t r = first;
            for (int j = 0; j < rows; ++j) {
                f(j, get(r));
                if (++r == static_cast<std::size_t>(rep_h)) r = 0;
            }
            return;
        }
        // Entry k serves rows k, k + rep_h, k + 2 * rep_h and so on. rows must not exceed the
        // count given to the constructor: a list built for 5 rows of an 8-row repetition has 5
        // filled entries, and a call for 8 would read past them.
        for (int j0 = 0; j0 < rows; j0 += rep_h) {
            const int m = std::min(rep_h, rows - j0);
            for (int k = 0; k < m; ++k) f(j0 + k, list[k]);
        }
    }
};

// 1-bit rows over a laid-out texture where the destination, the texture
// row and the source (when used) share one bit phase: byte i of each holds
// the same page columns, so the code runs on whole bytes (rop_span) and only
// the first and last bytes are merged under masks.
struct phased_rows {
    kx_device_memory* mdev;
    const kx_strip_bitmap* textures;
    expanded_texture* ex;
    const std::uint8_t* sdata;   // the source's first row, at the destination's first byte; or null
    std::uint32_t sraster;
    int x, y, w, h;
    std::size_t tindex;          // stored texture row of the first row
    int phase_x;

    template <bool HasS, rop_t_read TR, class Op>
    void run(Op op) const {
        // Finds the bytes that a row touches and the masks of its ends, leftmost pixel in the top
        // bit. For x = 3 and w = 10, o is 3, nb is 2, lmask is 0x1f and rmask is 0xff00 >> 5 cut
        // to 0xf8, which together cover 5 + 5 = 10 pixels.
        const int o = x & 7;
        const int nb = (o + w + 7) >> 3;
        const auto lmask = static_cast<std::uint8_t>(0xff >> o);
        const auto rmask = static_cast<std::uint8_t>(0xff00 >> (((o + w - 1) & 7) + 1));
        // Whole bytes [lo, hi); the edge bytes outside are merged.
        const int lo = nb > 1 && lmask != 0xff ? 1 : 0;
        // A single byte gives lo = hi = 0, as both its ends are merged in one step under one_mask.
        // With more bytes, an end whose mask is 0xff joins the whole-byte range instead of being
        // merged.
        const int hi = nb > 1 ? nb - (rmask != 0xff ? 1 : 0) : lo;
        const std::uint8_t one_mask = nb == 1 ? static_cast<std::uint8_t>(lmask & rmask) : 0;
        const std::size_t rl = ex->ring_len;
        // The span starts at byte lo of the row, so its position in the ring starts there too;
        // otherwise the pattern would slip by a byte whenever the left end is merged.
        const rop_span_geometry g = rop_span_geometry::of(static_cast<std::size_t>(hi - lo), rl,
                                                          static_cast<std::size_t>(lo));
        const std::size_t t_right = static_cast<std::size_t>(nb - 1) % rl;
        auto ring = [this](std::size_t r) { return ex->ring_at(textures, r, phase_x); };
        // The pointers of up to 32 rings are kept while others are fetched, so ring_at has to
        // leave earlier rings in place.
        per_stored_row<const std::uint8_t*, 32, decltype(ring)> rings(ring, tindex, textures->rep_height, h);
        std::uint8_t* const* lines = mdev->line_ptrs + y;
        const int xb = x >> 3;
        if (nb > 1 && lo == 0 && hi == nb) {
            // Rows of whole bytes: spans alone.
            const std::uint8_t* s = sdata;
            rings.each(h, [&](int j, const std::uint8_t* t) {
                rop_span<HasS, TR>(lines[j] + xb, s, t, g, op);
                if constexpr (HasS) s += sraster;
            });
            return;
        }
        rings.each(h, [&](int j, const std::uint8_t* t) {
            std::uint8_t* const d = lines[j] + xb;
            const std::uint8_t* const s = HasS ? sdata + static_cast<std::uint64_t>(j) * sraster : nullptr;
            // The operation is computed on the whole byte and only the bits under m are taken from
            // it, so pixels outside the rectangle keep their value. i indexes destination and
            // source alike, while k is the place in the ring.
            auto merge = [&](int i, std::size_t k, std::uint8_t m) {
                const auto v = static_cast<std::uint8_t>(op(d[i], HasS ? s[i] : std::uint8_t{0}, t[k]));
                d[i] = static_cast<std::uint8_t>((d[i] & ~m) | (v & m));
            };
            if (nb == 1) {
                merge(0, 0, one_mask);
                return;
            }
            if (lo) merge(0, 0, lmask);
            rop_span<HasS, TR>(d + lo, HasS ? s + lo : nullptr, t, g, op);
            if (hi < nb) merge(nb - 1, t_right, rmask);
        });
    }

    // T alone (0xf0, or inverted 0x0f) where every texture row is one byte
    // repeated: each row is a fill of one byte.
    void fill(bool inverted) const {
        const int o = x & 7;
        const int nb = (o + w + 7) >> 3;
        const auto lmask = static_cast<std::uint8_t>(0xff >> o);
        const auto rmask = static_cast<std::uint8_t>(0xff00 >> (((o + w - 1) & 7) + 1));
        const auto emask = nb == 1 ? static_cast<std::uint8_t>(lmask & rmask) : lmask;
        // Unlike in run, a row inside one byte sets lo = hi = 1: the first merge alone writes it,
        // under an emask that combines both ends, and neither the memset nor the right merge runs.
        const int lo = nb == 1 || lmask != 0xff ? 1 : 0;
        const int hi = nb > 1 ? nb - (rmask != 0xff ? 1 : 0) : 1;
        std::uint8_t* const* lines = mdev->line_ptrs + y;
        const int xb = x >> 3;
        auto merge = [](std::uint8_t* d, std::uint8_t v, std::uint8_t m) {
            *d = static_cast<std::uint8_t>((*d & ~m) | (v & m));
        };
        // The rows of one stored texture row take one byte: rows k, k + rep,
        // ... in turn, with the byte looked up once.
        const int rep = textures->rep_height;
        std::size_t r = tindex;
        // k counts rows of the rectangle while r follows the stored rows from tindex. With rep = 4
        // and h = 10, the pass for k = 1 writes rows 1, 5 and 9.
        for (int k = 0; k < std::min(rep, h); ++k) {
            const std::uint8_t b = ex->first_byte(textures, r, phase_x);
            const auto v = static_cast<std::uint8_t>(inverted ? ~b : b);
            if (++r == static_cast<std::size_t>(rep)) r = 0;
            for (int j = k; j < h; j += rep) {
                std::uint8_t* const d = lines[j] + xb;
                if (lo) merge(d, v, emask);
                if (hi > lo) std::memset(d + lo, v, static_cast<std::size_t>(hi - lo));
                if (hi < nb) merge(d + nb - 1, v, rmask);
            }
        }
    }

    // fill is valid only when the texture alone decides the result and its rows repeat every byte.
    // For the rest, use_s and the kind of ring read become template arguments of run, so that its
    // inner loops need not test them.
    void go(int c, bool use_s) const {
        if ((c == 0xf0 || c == 0x0f) && ex->period == 1) return fill(c == 0x0f);
        const bool rep = ex->repeats16();
        with_code(c, [&](auto op) {
            if (rep) {
                if (use_s) run<true, rop_t_read::repeat16>(op);
                else run<false, rop_t_read::repeat16>(op);
            } else {
                if (use_s) run<true, rop_t_read::ring>(op);
                else run<false, rop_t_read::ring>(op);
            }
        });
    }
};

// The 1-bit RasterOp on a device of dev_w bits per row.  `invert` when the
// device's 0 is white; without `shortcuts` every code goes through runs.
int mono_rop(kx_device* dev, int dev_w, bool invert, bool shortcuts, const std::uint8_t* sdata,
             int sourcex, std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
             const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x, int y, int w,
             int h, int phase_x, int phase_y, kq_logical_operation lop) {
    // Transparency is folded into the code here, so everything below works from an 8-bit code and
    // tests no pixel for being white.
    int c = kq_transparent_rop(lop);
    // Texture transparency can make the code read S where the operation
    // did not: a missing source is then black (0), as in the per-pixel
    // rule of the deeper devices where a white texture pixel is left.
    if (!sdata && !scolors && !rop3_uses_S(static_cast<int>(lop & 0xff))) c = fold_known(c, 0xcc, 2, 0);
    // On an inverted device pixels are complements of the operation's values, so the code needed
    // is ~f(~d, ~s, ~t): reversing the eight bits complements the operands, the final ~ the
    // result. 0x88 (D & S) reverses to 0x11 and becomes 0xee (D | S), while 0xcc stays 0xcc. This
    // must precede the colour folding, since scolors and tcolors already hold device pixels.
    if (invert) c = ~byte_reverse_bits[static_cast<std::size_t>(c)] & 0xff;
    if (scolors) c = fold_colors(c, 0xcc, 2, static_cast<int>(scolors[0] & 1), static_cast<int>(scolors[1] & 1));
    if (tcolors) c = fold_colors(c, 0xf0, 4, static_cast<int>(tcolors[0] & 1), static_cast<int>(tcolors[1] & 1));
    // Usage is taken from the folded code, so an operand that the colours made irrelevant may be
    // missing without an error: with both scolors 0, S drops out and sdata may be null.
    const int usage = rop_usage_table[static_cast<std::size_t>(c)];
    const bool use_s = usage & rop_usage_S, use_t = usage & rop_usage_T;
    if (use_s && !sdata) return kq_error_rangecheck;
    if (use_t && !texture_ok(textures)) return kq_error_rangecheck;
    // The tiling procedures know no shifted repetitions; a texture that can
    // be laid out across the rows goes faster through the runs below.
    const bool plain_tile = !use_t || (textures->rep_shift == 0 && textures->shift == 0 &&
                                       !(textures->size.x == textures->rep_width &&
                                         w >= 2 * textures->rep_width));
    // The device procedures below take positions in device pixels. mem_gray_strip_copy_rop passes
    // positions in bits, which would mean something else to its device, and therefore calls with
    // shortcuts false.
    if (shortcuts) {
        constexpr kx_color_index none = kx_no_color_index;
        switch (usage) {
        case 0:
            return dev->procs.fill_rectangle(dev, x, y, w, h, static_cast<kx_color_index>(c & 1));
        case rop_usage_D:
            // 0xaa is D itself and leaves the device as it is. The other code that reads D alone,
            // 0x55, inverts it and goes on to the runs.
            if (c == 0xaa) return 0;
            break;
        case rop_usage_S:
            return dev->procs.copy_mono(dev, sdata, sourcex, static_cast<int>(sraster), id, x, y,
                                        w, h, c == 0xcc ? 0 : 1, c == 0xcc ? 1 : 0);
        case rop_usage_S | rop_usage_D: {
            // A code fits copy_mono when one source value writes a fixed bit and the other leaves
            // the destination, which kx_no_color_index expresses. 0x88 (D & S) writes 0 where the
            // source is 0 and keeps D elsewhere, so c0 = 0 and c1 stays none. 0x66 (D ^ S) needs
            // the old pixel and goes to the runs.
            kx_color_index c0 = none, c1 = none;
            switch (c) {
            case 0x22: c1 = 0; break;
            case 0x88: c0 = 0; break;
            case 0xbb: c0 = 1; break;
            case 0xee: c1 = 1; break;
            default: goto runs;
            }
            return dev->procs.copy_mono(dev, sdata, sourcex, static_cast<int>(sraster), id, x, y,
                                        w, h, c0, c1);
        }
        case rop_usage_T:
            if (!plain_tile) break;
            return dev->procs.strip_tile_rectangle(dev, textures, x, y, w, h, c == 0xf0 ? 0 : 1,
                                                   c == 0xf0 ? 1 : 0, phase_x, phase_y);
        case rop_usage_T | rop_usage_D: {
            if (!plain_tile) break;
            kx_color_index c0 = none, c1 = none;
            switch (c) {
            case 0x0a: c1 = 0; break;
            case 0xa0: c0 = 0; break;
            case 0xaf: c0 = 1; break;
            case 0xfa: c1 = 1; break;
            default: goto runs;
            }
            return dev->procs.strip_tile_rectangle(dev, textures, x, y, w, h, c0, c1, phase_x,
                                                   phase_y);
        }
        default: break;
        }
    }
runs:
    auto* mdev = static_cast<kx_device_memory*>(dev);
    // phase_x and phase_y are not passed for clipping: they are offsets added to absolute device
    // positions, so trimming the rectangle leaves the texture where it was.
    if (!clip_rop(dev_w, mdev->height, sdata, sourcex, sraster, x, y, w, h)) return 0;
    expanded_texture ex;
    std::size_t tindex = 0;   // stored texture row of the current row, when laid out
    // Whole laid-out rows only for the run engine (a source in another bit
    // phase); the rows in one phase read rings.
    const bool phased = !use_s || (sourcex & 7) == (x & 7);
    // floor_mod keeps the row within 0 .. rep_height - 1 for a negative sum too: y = 2, phase_y =
    // -5 and rep_height = 8 give -3, hence row 5. The sum is taken in 64 bits so that it cannot
    // overflow int.
    if (use_t && ex.init(textures, dev->memory, x, w, 0, !phased))
        tindex = static_cast<std::size_t>(floor_mod(std::int64_t{y} + phase_y, textures->rep_height));
    if (ex.ok && phased) {
        // The texture laid out across the rows and every operand in the
        // destination's bit phase: whole words per row.
        const phased_rows pr{mdev, textures, &ex, use_s ? sdata + (sourcex >> 3) : nullptr, sraster,
                             x, y, w, h, tindex, phase_x};
        pr.go(c, use_s);
        return 0;
    }
    rop_run_op op{};
    rop_get_run_op(&op, static_cast<kq_logical_operation>(c), 1, 0);
    for (int j = 0; j < h; ++j) {
        std::uint8_t* line = mdev->line_ptrs[y + j];
        const std::uint8_t* srow = use_s ? sdata + static_cast<std::uint64_t>(j) * sraster : nullptr;
        if (ex.ok) {
            // The whole row at once over the texture laid out across it.
            const std::uint8_t* trow = ex.row_at(textures, tindex, phase_x);
            if (++tindex == textures->rep_height) tindex = 0;
            rop_set_t_bitmap_subbyte(&op, trow, x & 7);
            // srow cannot be null here: rows in one phase have returned above, and rows count as
            // out of phase only when the source is used.
            rop_set_s_bitmap_subbyte(&op, srow + (sourcex >> 3), sourcex & 7);
            rop_run_subbyte(&op, line + (x >> 3), x & 7, w);
            continue;
        }
        texture_row tr{};
        if (use_t) tr = texture_row_at(textures, y + j, phase_x, phase_y);
        int done = 0;
        // A run ends where the texture's current repetition ends, because the next pixels come
        // from its left edge again. With a repetition 8 pixels wide and w = 20 from column 0, the
        // runs are 8, 8 and 4 pixels.
        while (done < w) {
            int n = w - done;
            if (use_t) {
                int col, avail;
                texture_column(textures, tr, x + done, &col, &avail);
                if (n > avail) n = avail;
                rop_set_t_bitmap_subbyte(&op, tr.row + (col >> 3), col & 7);
            } else {
                rop_set_t_constant(&op, 0);
            }
            if (use_s) {
                const std::int64_t sb = static_cast<std::int64_t>(sourcex) + done;
                rop_set_s_bitmap_subbyte(&op, srow + (sb >> 3), static_cast<int>(sb & 7));
            } else {
                rop_set_s_constant(&op, 0);
            }
            const int dx = x + done;
            rop_run_subbyte(&op, line + (dx >> 3), dx & 7, n);
            done += n;
        }
    }
    rop_release_run_op(&op);
    return 0;
}

// The 8- and 24-bit RasterOp over rows given by line pointers.
int bytes_rop(std::uint8_t* const* lines, int dev_w, int dev_h, int depth,
              const std::uint8_t* sdata, int sourcex, std::uint32_t sraster,
              const kx_color_index* scolors, const kx_strip_bitmap* textures,
              const kx_color_index* tcolors, int x, int y, int w, int h, int phase_x, int phase_y,
              kq_logical_operation lop) {
    const int B = depth / 8;
    // Unlike in mono_rop, transparency is not folded into the code: on deeper pixels being white
    // is a property of the whole pixel, which a bitwise code cannot express. The run engine is
    // left to deal with it.
    const int c = static_cast<int>(lop & 0xff);
    const bool use_s = rop3_uses_S(c), use_t = rop3_uses_T(c);
    int flags = 0;
    std::uint8_t scol[6] = {}, tcol[6] = {};
    std::uint64_t sconst = 0, tconst = 0;
    // Equal colours are tested before sdata, as the bitmap then decides nothing and may be null.
    // The errors for both operands are returned before any pixel is written.
    if (!use_s) {
        flags |= rop_s_constant;
    } else if (scolors && scolors[0] == scolors[1]) {
        flags |= rop_s_constant;
        sconst = scolors[0];
    } else if (!sdata) {
        return kq_error_rangecheck;
    } else if (scolors) {
        flags |= rop_s_1bit;
        // Colour 0 fills the first B bytes of scol and colour 1 the next B, so the 6 bytes hold
        // two colours of at most 3 bytes each.
        index_bytes(scolors[0], B, scol);
        index_bytes(scolors[1], B, scol + B);
    }
    if (!use_t) {
        flags |= rop_t_constant;
    } else if (tcolors && tcolors[0] == tcolors[1]) {
        flags |= rop_t_constant;
        tconst = tcolors[0];
    } else if (!texture_ok(textures)) {
        return kq_error_rangecheck;
    } else if (tcolors) {
        flags |= rop_t_1bit;
        index_bytes(tcolors[0], B, tcol);
        index_bytes(tcolors[1], B, tcol + B);
    }
    if (!clip_rop(dev_w, dev_h, sdata, sourcex, sraster, x, y, w, h)) return 0;
    const bool s_bits = !(flags & rop_s_constant), t_bits = !(flags & rop_t_constant);
    // Whole bytes at a time (rop_span) when no pixel is left for being
    // white and each operand is absent, the texture laid out (or one
    // colour), or the source in the device's format.
    const bool transparent = ((lop & lop_S_transparent) && use_s) || ((lop & lop_T_transparent) && use_t);
    const bool by_span = !transparent && !(flags & (rop_s_1bit | rop_t_1bit)) && (!use_s || s_bits) && B <= 8;
    // Copies without a code: S alone (0xcc) from a bitmap in the device's
    // format, T alone (0xf0) from the texture laid out across whole rows.
    const bool copy = by_span && (c == 0xcc || c == 0xf0);
    expanded_texture ex;
    // A 1-bit texture is not laid out, as its pixels are not B bytes wide. Whole rows are asked
    // for where a row is copied or run in one piece; the spans make do with rings.
    if (t_bits && !(flags & rop_t_1bit)) ex.init(textures, nullptr, x, w, B, !by_span || copy);
    if (copy && (c == 0xcc ? s_bits : ex.ok)) {
        for (int j = 0; j < h; ++j) {
            std::uint8_t* dst = lines[y + j] + static_cast<std::ptrdiff_t>(x) * B;
            const std::uint8_t* from =
                c == 0xcc ? sdata + static_cast<std::uint64_t>(j) * sraster + static_cast<std::int64_t>(sourcex) * B
                          : ex.row(textures, texture_row_at(textures, y + j, phase_x, phase_y));
            std::memmove(dst, from, static_cast<std::size_t>(w) * B);
        }
        return 0;
    }
    if (by_span && (!t_bits || ex.ok)) {
        // A constant texture as a ring of 16 colours.
        std::uint8_t cring[16 * 8 + 16];
        const std::uint8_t* ring = nullptr;
        rop_span_geometry g = rop_span_geometry::of(static_cast<std::size_t>(w) * B, 16 * B, 0);
        // The pattern repeats every 16 bytes when the pixel size divides 16: true for B = 1, false
        // for B = 3. The one-colour ring is 16 * B bytes, 48 for B = 3, so that it holds whole
        // pixels as well as whole 16-byte units.
        bool rep16 = 16 % B == 0;
        if (ex.ok) {
            g = rop_span_geometry::of(static_cast<std::size_t>(w) * B, ex.ring_len, 0);
            rep16 = ex.repeats16();
        } else if (use_t) {
            index_bytes(tconst, B, cring);
            // Each byte is copied from one pixel earlier, which repeats the first colour. The fill
            // runs 16 bytes beyond the ring's 16 * B, so a 16-byte read that starts near its end
            // still finds the right colours.
            for (int k = B; k < 16 * B + 16; ++k) cring[k] = cring[k - B];
            ring = cring;
        }
        std::size_t tindex =
            ex.ok ? static_cast<std::size_t>(floor_mod(std::int64_t{y} + phase_y, textures->rep_height)) : 0;
        // has_s and tr carry their values in their types, so rop_span gets them as template
        // arguments although they were chosen at run time. tindex is captured by reference and
        // steps on with each row, so rows is to be called once per rectangle.
        auto rows = [&](auto op, auto has_s, auto tr) {
            for (int j = 0; j < h; ++j) {
                std::uint8_t* d = lines[y + j] + static_cast<std::ptrdiff_t>(x) * B;
                const std::uint8_t* srow = has_s ? sdata + static_cast<std::uint64_t>(j) * sraster +
                                                       static_cast<std::int64_t>(sourcex) * B
                                                 : nullptr;
                const std::uint8_t* t = ring;
                if (ex.ok) {
                    t = ex.ring_at(textures, tindex, phase_x);
                    if (++tindex == textures->rep_height) tindex = 0;
                }
                rop_span<decltype(has_s)::value, decltype(tr)::value>(d, srow, t, g, op);
            }
        };
        using yes = std::true_type;
        using no = std::false_type;
        using ring_t = std::integral_constant<rop_t_read, rop_t_read::ring>;
        using rep_t = std::integral_constant<rop_t_read, rop_t_read::repeat16>;
        using none_t = std::integral_constant<rop_t_read, rop_t_read::none>;
        with_code(c, [&](auto op) {
            if (!use_t) {
                if (use_s) rows(op, yes{}, none_t{});
                else rows(op, no{}, none_t{});
            } else if (rep16) {
                if (use_s) rows(op, yes{}, rep_t{});
                else rows(op, no{}, rep_t{});
            } else {
                if (use_s) rows(op, yes{}, ring_t{});
                else rows(op, no{}, ring_t{});
            }
        });
        return 0;
    }
    // The runs take what the spans cannot: transparency, 1-bit operands and textures that were not
    // laid out.
    rop_run_op op{};
    rop_get_run_op(&op, lop & 0x3ff, depth, flags);
    rop_set_s_colors(&op, scol);
    rop_set_t_colors(&op, tcol);
    std::size_t tindex = ex.ok ? static_cast<std::size_t>(floor_mod(std::int64_t{y} + phase_y, textures->rep_height)) : 0;
    for (int j = 0; j < h; ++j) {
        std::uint8_t* line = lines[y + j];
        const std::uint8_t* srow = s_bits ? sdata + static_cast<std::uint64_t>(j) * sraster : nullptr;
        if (ex.ok) {
            // The laid-out texture has no seam within the row, so one run covers all w pixels. A
            // two-colour source is still 1 bit per pixel here, hence its bit offset.
            rop_set_t_bitmap(&op, ex.row_at(textures, tindex, phase_x));
            if (++tindex == textures->rep_height) tindex = 0;
            if (s_bits) {
                if (flags & rop_s_1bit)
                    rop_set_s_bitmap_subbyte(&op, srow + (sourcex >> 3), sourcex & 7);
                else
                    rop_set_s_bitmap(&op, srow + static_cast<std::int64_t>(sourcex) * B);
            } else {
                rop_set_s_constant(&op, sconst);
            }
            rop_run(&op, line + static_cast<std::ptrdiff_t>(x) * B, w);
            continue;
        }
        texture_row tr{};
        if (t_bits) tr = texture_row_at(textures, y + j, phase_x, phase_y);
        int done = 0;
        while (done < w) {
            int n = w - done;
            if (t_bits) {
                int col, avail;
                texture_column(textures, tr, x + done, &col, &avail);
                if (n > avail) n = avail;
                if (flags & rop_t_1bit)
                    rop_set_t_bitmap_subbyte(&op, tr.row + (col >> 3), col & 7);
                else
                    rop_set_t_bitmap(&op, tr.row + static_cast<std::ptrdiff_t>(col) * B);
            } else {
                rop_set_t_constant(&op, tconst);
            }
            if (s_bits) {
                const std::int64_t sx = static_cast<std::int64_t>(sourcex) + done;
                if (flags & rop_s_1bit)
                    rop_set_s_bitmap_subbyte(&op, srow + (sx >> 3), static_cast<int>(sx & 7));
                else
                    rop_set_s_bitmap(&op, srow + sx * B);
            } else {
                rop_set_s_constant(&op, sconst);
            }
            rop_run(&op, line + static_cast<std::ptrdiff_t>(x + done) * B, n);
            done += n;
        }
    }
    rop_release_run_op(&op);
    return 0;
}

// Asks whether pixel values are gray levels, judged by the ends: one gray component, black at 0
// and white at 255. mem_gray8_rgb24_strip_copy_rop relies on this before it applies bitwise codes
// directly to 8-bit pixels.
bool plain_gray(kx_device* dev) {
    const auto& ci = dev->color_info;
    return ci.num_components == 1 && ci.gray_index != kx_cinfo_no_gray_index &&
           device_black(dev) == 0 && device_white(dev) == 255;
}

// Reads or writes one pixel of a packed row.
void put_px(std::uint8_t* row, std::int64_t pos, int nbits, std::uint64_t v) {
    // Writes the low nbits of v from the pixel's last bit leftwards, so a pixel may straddle bytes
    // and its neighbours keep their bits. With pos = 4, nbits = 4 and v = 5, the low half of the
    // byte becomes 0x5.
    for (int k = nbits - 1; k >= 0; --k, v >>= 1) {
        const std::int64_t b = pos + k;
        const auto m = static_cast<std::uint8_t>(0x80 >> (b & 7));
        row[b >> 3] = static_cast<std::uint8_t>((v & 1) ? row[b >> 3] | m : row[b >> 3] & ~m);
    }
}

}  // namespace

// ---- Per depth ----------------------------------------------------------------------------

int mem_mono_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                            std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                            const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                            int y, int width, int height, int phase_x, int phase_y,
                            kq_logical_operation lop) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    // Without a palette the polarity is found by mapping black: a nonzero pixel means that 0 is
    // white. The call must leave palette.data set, because its first byte is read next to decide
    // invert.
    if (!mdev->palette.data) {
        const kx_color_value black[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        kdev_mem_mono_set_inverted(mdev, dev->procs.map_rgb_color(dev, black) != 0);
    }
    const bool invert = mdev->palette.data[0] != 0;
    return mono_rop(dev, dev->width, invert, true, sdata, sourcex, sraster, id, scolors, textures,
                    tcolors, x, y, width, height, phase_x, phase_y, lop);
}

int mem_gray_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                            std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                            const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                            int y, int width, int height, int phase_x, int phase_y,
                            kq_logical_operation lop) {
    const int depth = dev->color_info.depth;
    // maxv is the pixel with all bits set: 3 at depth 2, 15 at depth 4. Transparency rules out the
    // 1-bit treatment below because white is a property of the full pixel: at depth 2, the set bit
    // of pixel 2 would be taken for white by itself.
    const kx_color_index maxv = (kx_color_index{1} << depth) - 1;
    bool as_bits = dev->color_info.num_components == 1 &&
                   dev->color_info.gray_index != kx_cinfo_no_gray_index &&
                   !(lop & (lop_S_transparent | lop_T_transparent));
    // A source with colours has one bit per pixel, not depth bits, so it is accepted only when
    // both colours are the same and equal 0 or maxv, whose bits are all alike and reduce to the
    // single bit put in sc.
    if (scolors)
        as_bits = as_bits && scolors[0] == scolors[1] && (scolors[0] == 0 || scolors[0] == maxv);
    if (tcolors) as_bits = as_bits && tcolors[0] == tcolors[1];
    kx_strip_bitmap tex{};
    const kx_strip_bitmap* ptex = textures;
    if (as_bits && textures && !tcolors) {
        // The texture's pixels as bits.
        const std::uint32_t rw = std::uint32_t{textures->rep_width} * depth;
        const std::uint32_t rs = std::uint32_t{textures->rep_shift} * depth;
        const std::uint32_t sh = std::uint32_t{textures->shift} * depth;
        // rep_width, rep_shift and shift are stored in 16 bits, so a wide texture may not fit once
        // scaled: 20000 pixels at depth 4 are 80000 bits, above 65535. Such a texture goes to the
        // default procedure instead.
        if (rw > 0xffff || rs > 0xffff || sh > 0xffff) {
            as_bits = false;
        } else {
            tex = *textures;
            tex.size.x = textures->size.x * depth;
            tex.rep_width = static_cast<std::uint16_t>(rw);
            tex.rep_shift = static_cast<std::uint16_t>(rs);
            tex.shift = static_cast<std::uint16_t>(sh);
            ptex = &tex;
        }
    }
    if (as_bits) {
        kx_color_index sc[2], tc[2];
        const kx_color_index* psc = nullptr;
        const kx_color_index* ptc = nullptr;
        if (scolors) {
            sc[0] = sc[1] = scolors[0] & 1;
            psc = sc;
        }
        // Declared outside the branch that fills it, because tex points to it until mono_rop
        // returns. For depth 2 and gray 2 the byte becomes 2 << 6 = 0x80, the pixel 10 in its
        // leftmost bits, repeated every 2 bits.
        std::uint8_t one_color[8] = {};
        if (tcolors) {
            if (tcolors[0] == 0 || tcolors[0] == maxv) {
                tc[0] = tc[1] = tcolors[0] & 1;
                ptc = tc;
            } else {
                // Any other gray: a texture one pixel (depth bits) wide.
                one_color[0] = static_cast<std::uint8_t>(tcolors[0] << (8 - depth));
                tex = kx_strip_bitmap{one_color, 8, {depth, 1}, 0,
                                      static_cast<std::uint16_t>(depth), 1, 0, 0};
                ptex = &tex;
            }
        }
        auto* mdev = static_cast<kx_device_memory*>(dev);
        const bool invert = mdev->palette.data ? mdev->palette.data[0] != 0
                                               : device_black(dev) != 0;
        // Everything horizontal is multiplied by depth and nothing vertical is. sourcex is scaled
        // only for a source of device pixels, as with scolors it already counts bits.
        const int code = mono_rop(dev, dev->width * depth, invert, false, sdata,
                                  sdata && !scolors ? sourcex * depth : sourcex, sraster, id, psc,
                                  ptex, ptc, x * depth, y, width * depth, height, phase_x * depth,
                                  phase_y, lop);
        // On an error the call falls through to the default procedure. Without shortcuts mono_rop
        // reports its errors before it draws, so nothing is half done by then.
        if (code >= 0) return code;
    }
    return mem_default_strip_copy_rop(dev, sdata, sourcex, sraster, id, scolors, textures, tcolors,
                                      x, y, width, height, phase_x, phase_y, lop);
}

int mem_gray8_rgb24_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                                   std::uint32_t sraster, kx_bitmap_id id,
                                   const kx_color_index* scolors, const kx_strip_bitmap* textures,
                                   const kx_color_index* tcolors, int x, int y, int width,
                                   int height, int phase_x, int phase_y,
                                   kq_logical_operation lop) {
    const int depth = dev->color_info.depth;
    if (depth == 8 && !plain_gray(dev)) {
        // Indices are not levels here: only codes that fill with black or
        // white or copy whole pixels are done directly.
        int c = static_cast<int>(lop & 0xff);
        const kx_color_index black = device_black(dev), white = device_white(dev);
        // A transparent constant leaves every pixel.
        if ((lop & lop_S_transparent) && rop3_uses_S(c) && scolors && scolors[0] == scolors[1] &&
            scolors[0] == 255)
            return 0;
        if ((lop & lop_T_transparent) && rop3_uses_T(c) && tcolors && tcolors[0] == tcolors[1] &&
            tcolors[0] == 255)
            return 0;
        // Folding a black or white constant can turn the code into a plain copy: 0xfc (S | T) with
        // a black texture becomes 0x0c | 0xc0 = 0xcc. Any other constant index leaves the code as
        // it is.
        if (rop3_uses_S(c) && scolors && scolors[0] == scolors[1]) {
            if (scolors[0] == black) c = fold_known(c, 0xcc, 2, 0);
            else if (scolors[0] == white) c = fold_known(c, 0xcc, 2, 1);
        }
        if (rop3_uses_T(c) && tcolors && tcolors[0] == tcolors[1]) {
            if (tcolors[0] == black) c = fold_known(c, 0xf0, 4, 0);
            else if (tcolors[0] == white) c = fold_known(c, 0xf0, 4, 1);
        }
        if (c == 0x00 && (black == 0 || black == 255))
            return dev->procs.fill_rectangle(dev, x, y, width, height, black);
        if (c == 0xff && (white == 0 || white == 255))
            return dev->procs.fill_rectangle(dev, x, y, width, height, white);
        // Other codes would combine indices rather than levels, so only leaving the pixels,
        // copying the source or copying the texture stays direct, and a copy only without its own
        // transparency, which has to know what is white.
        const bool direct = c == 0xaa || (c == 0xcc && !(lop & lop_S_transparent)) ||
                            (c == 0xf0 && !(lop & lop_T_transparent));
        if (!direct)
            return mem_default_strip_copy_rop(dev, sdata, sourcex, sraster, id, scolors, textures,
                                              tcolors, x, y, width, height, phase_x, phase_y, lop);
        // With the folded code in lop, bytes_rop works out the operand usage again and ignores a
        // constant that was folded away.
        lop = (lop & ~0xffu) | static_cast<kq_logical_operation>(c);
    }
    auto* mdev = static_cast<kx_device_memory*>(dev);
    return bytes_rop(mdev->line_ptrs, dev->width, dev->height, depth, sdata, sourcex, sraster,
                     scolors, textures, tcolors, x, y, width, height, phase_x, phase_y, lop);
}

// ---- Through standard colours ---------------------------------------------------------------

void unpack_colors_to_standard(kx_device* dev, std::uint32_t real_colors[2],
                               const kx_color_index* colors, int depth) {
    // Standard colours keep the high byte of each component. At depth 8 the first component alone
    // stands for the gray level; at 24 red goes to the top byte, so (0xffff, 0x8000, 0) becomes
    // 0xff8000.
    for (int i = 0; i < 2; ++i) {
        kx_color_value rgb[3] = {0, 0, 0};
        dev->procs.map_color_rgb(dev, colors[i], rgb);
        real_colors[i] = depth == 8 ? static_cast<std::uint32_t>(rgb[0] >> 8)
                                    : (static_cast<std::uint32_t>(rgb[0] >> 8) << 16) |
                                          (static_cast<std::uint32_t>(rgb[1] >> 8) << 8) |
                                          static_cast<std::uint32_t>(rgb[2] >> 8);
    }
}

namespace {

kx_color_index map_standard(kx_device* dev, const int comp[3]) {
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    // The factor 257 spreads 0 .. 255 evenly over 0 .. 65535, as 255 * 257 is 65535; a shift by 8
    // would leave white short of full.
    for (int k = 0; k < 3; ++k) cv[k] = static_cast<kx_color_value>(comp[k] * 257);
    if (dev->color_info.num_components == 4 && dev->procs.map_cmyk_color) {
        // Through CMYK with all of the common gray in black.
        const int r = cv[0], g = cv[1], b = cv[2];
        // k ends as the smallest of the three complements, so none of the differences below goes
        // negative and at least one is 0. Gray 128 gives complements of 32639 each, hence C = M =
        // Y = 0 and K = 32639.
        int k = 65535 - r;
        if (65535 - g < k) k = 65535 - g;
        if (65535 - b < k) k = 65535 - b;
        kx_color_value cmyk[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        cmyk[0] = static_cast<kx_color_value>(65535 - r - k);
        cmyk[1] = static_cast<kx_color_value>(65535 - g - k);
        cmyk[2] = static_cast<kx_color_value>(65535 - b - k);
        cmyk[3] = static_cast<kx_color_value>(k);
        return dev->procs.map_cmyk_color(dev, cmyk);
    }
    return dev->procs.map_rgb_color(dev, cv);
}

}  // namespace

void pack_from_standard(kx_device* dev, std::uint8_t* dest, int destx, const std::uint8_t* src,
                        int width, int depth, int src_depth, const std::uint8_t* before) {
    const int nb = src_depth / 8;
    // src advances in the loop header, so pixels skipped with continue still move it on and it
    // stays in step with before and the destination.
    for (int i = 0; i < width; ++i, src += nb) {
        if (before && std::memcmp(src, before + static_cast<std::ptrdiff_t>(i) * nb,
                                  static_cast<std::size_t>(nb)) == 0)
            continue;
        int comp[3];
        for (int k = 0; k < 3; ++k) comp[k] = src[nb == 1 ? 0 : k];
        kx_color_index pixel = map_standard(dev, comp);
        // A colour the device does not map is pushed toward the nearest
        // saturated one, a bit at a time from the least significant.
        for (int step = 0; step < 8 && pixel == kx_no_color_index; ++step) {
            // Values of 128 and up only gain bits and lower ones only lose them, so they never
            // cross the middle: 200 goes through 201, 203 and 207 towards 255, and 100 towards 0.
            // The first colour that the device maps ends the search.
            for (int k = 0; k < 3; ++k)
                comp[k] = comp[k] >= 128 ? comp[k] | (1 << step) : comp[k] & ~(1 << step);
            pixel = map_standard(dev, comp);
        }
        if (pixel == kx_no_color_index) continue;   // nothing to paint with: left as it was
        const std::int64_t px = static_cast<std::int64_t>(destx) + i;
        if (depth < 8 || depth == 8)
            put_px(dest, px * depth, depth, pixel);
        else
            index_bytes(pixel, depth / 8, dest + px * (depth / 8));
    }
}

void pack_cmyk_1bit_from_standard(kx_device*, std::uint8_t* dest, int destx,
                                  const std::uint8_t* src, int width, int, int src_depth,
                                  const std::uint8_t* before) {
    const int nb = src_depth / 8;
    for (int i = 0; i < width; ++i, src += nb) {
        if (before && std::memcmp(src, before + static_cast<std::ptrdiff_t>(i) * nb,
                                  static_cast<std::size_t>(nb)) == 0)
            continue;
        const int r = src[0], g = src[nb == 1 ? 0 : 1], b = src[nb == 1 ? 0 : 2];
        // Exact black uses the black bit alone; every other colour sets cyan, magenta and yellow
        // where red, green and blue lie below 128. (255, 0, 0) gives 4 | 2 = 6, while (0, 0, 1)
        // gives 14 and not 1.
        const int v = r == 0 && g == 0 && b == 0
                          ? 1
                          : (r < 128 ? 8 : 0) | (g < 128 ? 4 : 0) | (b < 128 ? 2 : 0);
        put_px(dest, (static_cast<std::int64_t>(destx) + i) * 4, 4, static_cast<std::uint64_t>(v));
    }
}

int mem_default_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                               std::uint32_t sraster, kx_bitmap_id, const kx_color_index* scolors,
                               const kx_strip_bitmap* textures, const kx_color_index* tcolors,
                               int x, int y, int width, int height, int phase_x, int phase_y,
                               kq_logical_operation lop) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    const int depth = dev->color_info.depth;
    const int std_depth = dev->color_info.num_components == 1 &&
                                  dev->color_info.gray_index != kx_cinfo_no_gray_index
                              ? 8
                              : 24;
    if (!kdev_mem_device_for_bits(std_depth)) return kq_error_rangecheck;
    const auto pack = dev->procs.map_cmyk_color == cmyk_1bit_map_cmyk_color
                          ? pack_cmyk_1bit_from_standard
                          : pack_from_standard;
    // What is read of the operands follows the operation; what is read of
    // the destination follows the code with transparency folded in.
    const int c = kq_transparent_rop(lop);
    const int op_code = static_cast<int>(lop & 0xff);
    // An operand with colours stays as it is, and bytes_rop reads it with the colours converted.
    // Only operands in device pixels need a converted copy, so the checks here apply to them
    // alone.
    const bool s_bitmap = rop3_uses_S(op_code) && !scolors;
    const bool t_bitmap = rop3_uses_T(op_code) && !tcolors;
    if (s_bitmap && !sdata) return kq_error_rangecheck;
    if (t_bitmap && !texture_ok(textures)) return kq_error_rangecheck;
    if (!clip_rop(dev->width, dev->height, sdata, sourcex, sraster, x, y, width, height)) return 0;

    const std::uint64_t std_options = std_depth == 8 ? 0x11510812u : 0x11510814u;
    const kx_get_bits_params stored{GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE |
                                        GETBITS_PACKING_CHUNKY | GETBITS_RASTER_STANDARD |
                                        GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0,
                                    {},
                                    0,
                                    0};
    const std::uint32_t std_raster = kdev_mem_plane_raster(width, std_depth);
    // The rectangle is worked in bands of as many rows as fit 1000 bits, but at least one, to keep
    // the scratch rows small. A width of 10 in 8-bit gray gives 1000 / 80 = 12 rows; a width of
    // 200 gives 0, raised to 1.
    int block = 1000 / (width * std_depth > 0 ? width * std_depth : 1);
    if (block < 1) block = 1;
    if (block > height) block = height;
    if (t_bitmap && block > textures->size.y) block = textures->size.y;

    scratch<160> raster, unchanged;
    scratch<128> source, texture;
    scratch<8 * 64> lines;
    int code = raster.alloc(dev->memory, std::uint64_t{std_raster} * block, "copy_rop raster");
    if (code >= 0)
        code = lines.alloc(dev->memory, sizeof(std::uint8_t*) * static_cast<std::uint64_t>(block),
                           "copy_rop lines");
    if (code >= 0 && s_bitmap)
        code = source.alloc(dev->memory, std::uint64_t{std_raster} * block, "copy_rop source_row");
    // The destination as read, so that pixels the operation leaves alone
    // (transparent ones, or where the result is the same colour) keep their
    // device values instead of going through the standard form and back.
    if (code >= 0 && rop3_uses_D(c))
        code = unchanged.alloc(dev->memory, std::uint64_t{std_raster} * block, "copy_rop before");
    kx_strip_bitmap tex{};
    if (code >= 0 && t_bitmap) {
        // One repetition of the texture in standard colours.
        const std::uint32_t tr = kdev_mem_plane_raster(textures->rep_width, std_depth);
        code = texture.alloc(dev->memory, std::uint64_t{tr} * textures->rep_height,
                             "copy_rop texture_row");
        if (code >= 0) {
            kx_get_bits_params p{};
            p.options = std_options;
            p.data[0] = texture.p;
            code = kx_get_bits_copy(dev, 0, textures->rep_width, textures->rep_height, &p, &stored,
                                    textures->data, textures->raster);
            tex = kx_strip_bitmap{texture.p,
                                  tr,
                                  {textures->rep_width, textures->rep_height},
                                  0,
                                  textures->rep_width,
                                  textures->rep_height,
                                  textures->rep_shift,
                                  0};
        }
    }
    if (code < 0) return code;
    std::uint32_t real_s[2], real_t[2];
    kx_color_index std_s[2], std_t[2];
    if (scolors) {
        unpack_colors_to_standard(dev, real_s, scolors, std_depth);
        std_s[0] = real_s[0], std_s[1] = real_s[1];
    }
    if (tcolors) {
        unpack_colors_to_standard(dev, real_t, tcolors, std_depth);
        std_t[0] = real_t[0], std_t[1] = real_t[1];
    }
    auto** lp = reinterpret_cast<std::uint8_t**>(lines.p);
    // bytes_rop takes its destination as row pointers, so the band is presented to it as a small
    // device whose rows are the scratch rows.
    for (int j = 0; j < block; ++j) lp[j] = raster.p + static_cast<std::uint64_t>(j) * std_raster;

    for (int by = y; by < y + height; by += block) {
        const int rows = y + height - by < block ? y + height - by : block;
        if (rop3_uses_D(c)) {
            kx_get_bits_params p{};
            p.options = std_options;
            p.data[0] = raster.p;
            const kq_int_rect rect{{x, by}, {x + width, by + rows}};
            code = dev->procs.get_bits_rectangle(dev, &rect, &p, nullptr);
            if (code < 0) return code;
            // When the pixels come back at another address than the buffer offered, they are
            // copied in, since bytes_rop reads and writes the destination in raster.
            if (p.data[0] != raster.p)
                for (int j = 0; j < rows; ++j)
                    std::memcpy(lp[j], p.data[0] + static_cast<std::uint64_t>(j) * p.raster,
                                static_cast<std::size_t>(width) * (std_depth / 8));
            // Taken before bytes_rop overwrites the rows, so that the packing below can tell which
            // pixels came out the same.
            std::memcpy(unchanged.p, raster.p, std::uint64_t{std_raster} * rows);
        } else {
            // The result does not depend on the old pixels, so zeros stand for them and the device
            // is not read. The packer then gets no rows to compare with and writes every pixel it
            // can map.
            std::memset(raster.p, 0, std::uint64_t{std_raster} * rows);
        }
        if (s_bitmap) {
            kx_get_bits_params p{};
            p.options = std_options;
            p.data[0] = source.p;
            code = kx_get_bits_copy(dev, sourcex, width, rows, &p, &stored,
                                    sdata + static_cast<std::uint64_t>(by - y) * sraster, sraster);
            if (code < 0) return code;
        }
        const std::uint8_t* srows =
            s_bitmap ? source.p : sdata ? sdata + static_cast<std::uint64_t>(by - y) * sraster : nullptr;
        // Column 0, row 0 of the band is device position x, by, so these are added to the phases;
        // otherwise the texture would start afresh with every band. The converted source likewise
        // starts at column 0 of its own rows, hence sourcex 0 and std_raster for it.
        code = bytes_rop(lp, width, rows, std_depth, srows, s_bitmap ? 0 : sourcex,
                         s_bitmap ? std_raster : sraster,
                         scolors ? std_s : nullptr, t_bitmap ? &tex : textures,
                         tcolors ? std_t : nullptr, 0, 0, width, rows, phase_x + x, phase_y + by,
                         lop);
        if (code < 0) return code;
        // The device's rows change here and nowhere else in this procedure. When a later band
        // fails, the bands packed before it stay drawn.
        for (int j = 0; j < rows; ++j)
            pack(dev, mdev->line_ptrs[by + j], x, lp[j], width, depth, std_depth,
                 rop3_uses_D(c) ? unchanged.p + static_cast<std::uint64_t>(j) * std_raster
                                : nullptr);
    }
    return code;
}

}  // namespace corvane
