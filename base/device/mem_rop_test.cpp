// strip_copy_rop of the memory devices against a per-pixel model over
// random codes, operand kinds, texture repetitions, phases and
// transparency; the shortcuts and edge cases of the 1-bit device; the
// default procedure that draws through a temporary memory device.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>
#include <cstring>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/device/mem_rop.h"
#include "base/device/raster_op.h"
#include "base/device/rop_internal.h"
#include "base/device/rop_procs.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using rop_detail::floor_div;
using rop_detail::floor_mod;

// Reads the pixel bit by bit, highest bit first, so one loop serves depths that pack several
// pixels in a byte and depths that span bytes. At depth 4, x = 1 covers bits 4 to 7, the low half
// of byte 0; at depth 24 the first byte ends up as the top eight bits of the value. No bounds are
// checked.
kx_color_index get_pixel(const std::uint8_t* row, std::int64_t x, int depth) {
    kx_color_index v = 0;
    for (int k = 0; k < depth; ++k) {
        const std::int64_t b = x * depth + k;
        v = (v << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1);
    }
    return v;
}
// The mirror of get_pixel: it walks from the pixel's last bit back to its first while v shifts
// right, so the lowest bit of v lands last. Neighbouring pixels in the same byte keep their bits,
// and bits of v above the depth are dropped.
void put_pixel(std::uint8_t* row, std::int64_t x, int depth, kx_color_index v) {
    for (int k = depth - 1; k >= 0; --k, v >>= 1) {
        const std::int64_t b = x * depth + k;
        const auto m = static_cast<std::uint8_t>(0x80 >> (b & 7));
        row[b >> 3] = static_cast<std::uint8_t>((v & 1) ? row[b >> 3] | m : row[b >> 3] & ~m);
    }
}

// Kinds of memory device the model understands: pixel values are the
// code's values (1 = white), except on a 1-bit device whose 0 is white.
enum class config { mono_inverted, mono_plain, gray2, gray4, gray8, mapped8, rgb16, rgb24 };
const char* name(config c) {
    static const char* names[] = {"mono0white", "mono0black", "gray2", "gray4",
                                  "gray8",      "mapped8",    "rgb16", "rgb24"};
    // The enum value is the index, so this table and the depth table in open must keep the order
    // of config.
    return names[static_cast<int>(c)];
}

// Holds a memory device and a plain array of the same pixels. A test applies each operation to
// both and then compares the two. The generator has a fixed seed and every test gets a new
// fixture, so a failing sequence repeats on the next run.
struct rop_fixture : corvane::testing::env_fixture {
    kx_device_memory md{};
    int depth = 1, W = 0, H = 0;
    bool inverted = false;
    // md.palette points into this vector, so it must not be resized while the device is in use;
    // open refills it before handing out the pointer.
    std::vector<std::uint8_t> palette;
    std::vector<kx_color_index> model;
    std::mt19937_64 rng{31};

    void open(config c, int w, int h) {
        // Indexed by config; the two 1-bit kinds and the two 8-bit kinds share a depth and differ
        // in polarity or colour information.
        static const int depths[] = {1, 1, 2, 4, 8, 8, 16, 24};
        depth = depths[static_cast<int>(c)];
        W = w, H = h;
        kq_make_mem_device(&md, mem_devices[depth], env.mem(), -1, nullptr);
        inverted = c == config::mono_inverted;
        // As made, the 1-bit device is taken to have white as 0. The plain kind turns the polarity
        // round, and its cached colours have to change with it.
        if (c == config::mono_plain) {
            kdev_mem_mono_set_inverted(&md, false);
            md.cached_colors = {0, 1};
        }
        if (c == config::gray2 || c == config::gray4 || c == config::gray8 || c == config::mapped8) {
            // A gray ramp whose levels are the index's bits repeated.
            const int n = 1 << depth;
            palette.clear();
            // Three equal bytes go in per index. At depth 2 the levels are 0, 85, 170 and 255; at
            // depth 4 they are multiples of 17.
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) palette.push_back(static_cast<std::uint8_t>(i * 255 / (n - 1)));
            md.palette = {palette.data(), static_cast<std::uint32_t>(palette.size())};
            // mapped8 has the same palette as gray8 but keeps the colour information it was made
            // with, so it exercises the path for 8-bit devices that are not plain gray.
            if (c != config::mapped8) md.color_info = kx_color_info_gray(depth);
            md.cached_colors = {0, static_cast<kx_color_index>(n - 1)};
        }
        md.width = w;
        md.height = h;
        md.bitmap_allocator = env.mem();
        // A fatal assertion only leaves this function. is_open is then still false, so close will
        // not touch a device that did not open.
        ASSERT_EQ(md.procs.open_device(&md), 0);
        is_open = true;
        model.assign(static_cast<std::size_t>(w) * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Random starting pixels matter because many codes read the destination; a blank
                // page would hide errors in that operand. The same value goes to the device and
                // the model.
                const kx_color_index v = random_color();
                put_pixel(md.line_ptrs[y], x, depth, v);
                at(x, y) = v;
            }
    }
    bool is_open = false;
    // May be called twice: a test closes the device at its end, and TearDown calls this again for
    // tests that returned early on a failure.
    void close() {
        if (!is_open) return;
        md.procs.close_device(&md);
        kx_device_free_local(&md);
        is_open = false;
    }
    void TearDown() override {
        close();
        env_fixture::TearDown();
    }
    // The mask of one pixel's bits, 0xffffff at depth 24. Beyond 1 bit it is also the white that
    // the transparency tests compare with.
    kx_color_index all() const { return (kx_color_index{1} << depth) - 1; }
    kx_color_index random_color() { return rng() & all(); }
    // Row by row without a bounds check, so callers clip to W and H first.
    kx_color_index& at(int x, int y) { return model[static_cast<std::size_t>(y) * W + x]; }
    ::testing::AssertionResult matches(const char* what) {
        // Compares the whole page, not just the rectangle drawn, so a write outside the rectangle
        // fails too.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (get_pixel(md.line_ptrs[y], x, depth) != at(x, y))
                    return ::testing::AssertionFailure()
                           << what << ": pixel " << x << "," << y << " is "
                           << get_pixel(md.line_ptrs[y], x, depth) << ", model " << at(x, y);
        return ::testing::AssertionSuccess();
    }
};

// How an operand is passed: not at all, as a pair of equal colours, as pixels of the device's
// depth, or as 1-bit data that picks one of two colours.
enum kind { none, constant, bitmap, onebit };

// Owns the buffers for one call. strip points into tile, so the object must stay in place until
// the drawing and the model have both finished with it.
struct rop_operands {
    kind sk = none, tk = none;
    std::vector<std::uint8_t> src;
    std::uint32_t sraster = 0;
    int sourcex = 0;
    kx_color_index scolors[2] = {0, 0}, tcolors[2] = {0, 0};
    std::vector<std::uint8_t> tile;
    kx_strip_bitmap strip{};
    int phase_x = 0, phase_y = 0;
};

// Draws one random RasterOp on the device and the model.
void random_rop(rop_fixture& f, config cfg, int iter, rop_operands& o) {
    auto& rng = f.rng;
    const int depth = f.depth;
    int code = static_cast<int>(rng() & 0xff);
    static const int common[] = {0xcc, 0xf0, 0x66, 0x5a, 0xfc, 0x88, 0xee, 0x22, 0xbb, 0x0a,
                                 0xa0, 0xaf, 0xfa, 0x0f, 0x33, 0x55, 0xaa, 0x00, 0xff, 0xb8};
    // Two thirds of the calls use any of the 256 codes; every third one draws from this list.
    if (iter % 3 == 0) code = common[rng() % (sizeof common / sizeof common[0])];
    kq_logical_operation lop = static_cast<kq_logical_operation>(code);
    // Adds bit 8, bit 9 or both above the code, which stays in the low eight bits.
    if (iter % 4 == 0) lop |= static_cast<kq_logical_operation>((rng() % 3 + 1) << 8);
    // x runs from -8 to W + 7 and y from -3 to H + 2, so rectangles cross every edge or miss the
    // page entirely. Widths and heights start at 0, and such empty calls must succeed as well.
    int x = static_cast<int>(rng() % (f.W + 16)) - 8, y = static_cast<int>(rng() % (f.H + 6)) - 3;
    const int w = static_cast<int>(rng() % (f.W + 4)), h = static_cast<int>(rng() % (f.H + 2));

    // An operand the code reads is always supplied, since the call refuses a missing source. One
    // it does not read is left out about half the time and otherwise passed anyway, to show that
    // it has no effect.
    auto pick = [&](bool used) {
        const kind k[] = {constant, bitmap, onebit};
        if (!used && rng() % 2) return none;
        return k[rng() % 3];
    };
    o.sk = pick(rop3_uses_S(code));
    o.tk = pick(rop3_uses_T(code));
    // Source rows: enough for the widest rectangle from any start.
    o.sourcex = static_cast<int>(rng() % 9);
    const int sbits = o.sk == onebit ? 1 : depth;
    // The width is at most W + 3 and the height at most H + 1, so the 24 spare pixels and four
    // spare rows cover each read from any start.
    o.sraster = static_cast<std::uint32_t>(((o.sourcex + f.W + 24) * sbits + 7) / 8);
    o.src.assign(static_cast<std::size_t>(o.sraster) * (f.H + 4), 0);
    for (auto& b : o.src) b = static_cast<std::uint8_t>(rng());
    o.scolors[0] = f.random_color();
    // A constant operand is a pair of equal colours, so the second entry has to repeat the first.
    o.scolors[1] = o.sk == constant ? o.scolors[0] : f.random_color();
    // A random colour is seldom all ones at the deeper depths. Every twentieth call has both this
    // and a transparency flag, so the skipped-pixel case is met regularly.
    if (iter % 5 == 0 && o.sk == constant) o.scolors[0] = o.scolors[1] = f.all();   // white
    // Texture: one or two stored repetitions, sometimes shifted.
    const int rw = static_cast<int>(rng() % 13) + 1, rh = static_cast<int>(rng() % 5) + 1;
    const int copies = static_cast<int>(rng() % 2) + 1;
    const int tbits = o.tk == onebit ? 1 : depth;
    // Rows are padded to a whole byte and no further: a 5-pixel 1-bit tile has a raster of 1. The
    // device must cope with rows that are not word aligned.
    const auto traster = static_cast<std::uint32_t>((rw * copies * tbits + 7) / 8);
    o.tile.assign(static_cast<std::size_t>(traster) * rh, 0);
    for (int r = 0; r < rh; ++r)
        for (int c = 0; c < rw; ++c) {
            // One value is written into every stored copy, which keeps the strip periodic in rw
            // even when its full width is twice that.
            const kx_color_index v = rng() & ((kx_color_index{1} << tbits) - 1);
            for (int k = 0; k < copies; ++k)
                put_pixel(o.tile.data() + static_cast<std::size_t>(r) * traster, c + k * rw, tbits, v);
        }
    // The size gives the stored width, rw * copies, while the repetition fields give the true
    // period. A shift can exceed a narrow tile's width, and the model reduces it modulo rw.
    o.strip = kx_strip_bitmap{o.tile.data(), traster, {rw * copies, rh}, 0,
                              static_cast<std::uint16_t>(rw), static_cast<std::uint16_t>(rh),
                              static_cast<std::uint16_t>(iter % 3 == 0 ? rng() % 7 : 0), 0};
    o.tcolors[0] = f.random_color();
    o.tcolors[1] = o.tk == constant ? o.tcolors[0] : f.random_color();
    if (iter % 5 == 1 && o.tk == constant) o.tcolors[0] = o.tcolors[1] = f.all();
    o.phase_x = static_cast<int>(rng() % 20);
    o.phase_y = static_cast<int>(rng() % 20);

    // The pattern of null pointers carries the kind: data without colours is full-depth pixels,
    // data with colours is 1-bit, colours alone are a constant, and two nulls mean no operand.
    const std::uint8_t* sdata = o.sk == bitmap || o.sk == onebit ? o.src.data() : nullptr;
    const kx_color_index* sc = o.sk == onebit || o.sk == constant ? o.scolors : nullptr;
    const kx_strip_bitmap* tex = o.tk == bitmap || o.tk == onebit ? &o.strip : nullptr;
    const kx_color_index* tc = o.tk == onebit || o.tk == constant ? o.tcolors : nullptr;
    const int result = f.md.procs.strip_copy_rop(&f.md, sdata, o.sourcex, o.sraster, 0, sc, tex, tc,
                                                 x, y, w, h, o.phase_x, o.phase_y, lop);
    ASSERT_EQ(result, 0) << name(cfg) << " code " << code << " kinds " << o.sk << "," << o.tk
                         << " tile " << rw << "x" << rh << " copies " << copies << " shift "
                         << o.strip.rep_shift << " rect " << x << "," << y << " " << w << "x" << h;

    // The model.
    const kx_color_index all = f.all();
    const bool folded = depth == 1;
    // With one bit per pixel, transparency can be written as another code, so the flags are folded
    // in and no pixel is skipped. Deeper pixels are white only as a whole, which a bitwise code
    // cannot test, so they are checked one by one below.
    const int fcode = folded ? kq_transparent_rop(lop) : code;
    const rop_proc proc = rop_proc_table[static_cast<std::size_t>(fcode)];
    // Exclusive-or with 1 undoes itself, so the same function converts device values to code
    // values and back.
    auto to_code = [&](kx_color_index v) { return f.inverted ? v ^ 1 : v; };
    for (int py = std::max(y, 0); py < std::min(y + h, f.H); ++py)
        for (int px = std::max(x, 0); px < std::min(x + w, f.W); ++px) {
            kx_color_index S = 0, T = 0;
            if (o.sk == constant) S = o.scolors[0];
            if (o.sk == bitmap || o.sk == onebit) {
                const std::uint8_t* row = o.src.data() + static_cast<std::size_t>(py - y) * o.sraster;
                // Counted from the unclipped x, so pixels cut off at the left also use up source.
                // With x = -5 and sourcex = 2, page column 0 reads source pixel 7.
                const kx_color_index v = get_pixel(row, o.sourcex + (px - x), sbits);
                S = o.sk == bitmap ? v : o.scolors[v];
            }
            if (o.tk == constant) T = o.tcolors[0];
            if (o.tk == bitmap || o.tk == onebit) {
                const std::int64_t ty = py + o.phase_y;
                const std::int64_t row = floor_mod(ty, rh);
                // Each repetition downwards moves the tile sideways by rep_shift. With rh = 3, ty
                // = 7 is row 1 of repetition 2; a shift of 4 then adds 8, and for rw = 5 column 0
                // reads tile column 3.
                const std::int64_t col = floor_mod(px + o.phase_x + floor_div(ty, rh) * o.strip.rep_shift, rw);
                const kx_color_index v = get_pixel(o.tile.data() + row * traster, col, tbits);
                T = o.tk == bitmap ? v : o.tcolors[v];
            }
            kx_color_index& D = f.at(px, py);
            if (!folded) {
                // Compared before any polarity change, and only for an operand the code reads; a
                // white source does not protect the pixel when the code ignores S.
                if ((lop & lop_S_transparent) && rop3_uses_S(code) && S == all) continue;
                if ((lop & lop_T_transparent) && rop3_uses_T(code) && T == all) continue;
            }
            // An operand that is not given reads as 0 in the code's terms.
            const kx_color_index Sc = o.sk == none ? 0 : to_code(S);
            const kx_color_index Tc = o.tk == none ? 0 : to_code(T);
            // The procedure works on whole words, so a code that inverts sets bits above the
            // pixel. The mask must clear them before the value goes into the model.
            D = to_code(proc(to_code(D), Sc, Tc) & all);
        }
    ASSERT_TRUE(f.matches(name(cfg))) << " code " << code << " lop " << lop << " kinds " << o.sk
                                      << "," << o.tk << " rect " << x << "," << y << " " << w
                                      << "x" << h;
}

TEST_F(rop_fixture, EveryDepthAgreesWithPixelModel) {
    for (config c : {config::mono_inverted, config::mono_plain, config::gray2, config::gray4,
                     config::gray8, config::mapped8, config::rgb16, config::rgb24}) {
        // 45 pixels do not fill whole bytes at 1, 2 or 4 bits, so the right edge falls inside a
        // byte. The page is not reset between calls; each one draws over the results of the last.
        open(c, 45, 7);
        for (int iter = 0; iter < 400; ++iter) {
            rop_operands o;
            random_rop(*this, c, iter, o);
            // An assertion inside random_rop returns only from that helper, so the loop has to
            // stop itself or it would go on with a page that no longer matches.
            if (HasFatalFailure()) return;
        }
        close();
    }
}

// Rectangles many tile repetitions wide take the texture laid out across
// each row (and, on byte-aligned 1-bit rows, plain byte loops); every depth
// still agrees with the model.
TEST_F(rop_fixture, WideRowsWithLaidOutTexturesAgreeWithPixelModel) {
    for (config c : {config::mono_inverted, config::mono_plain, config::gray8, config::mapped8,
                     config::rgb24}) {
        open(c, 301, 9);
        for (int iter = 0; iter < 150; ++iter) {
            rop_operands o;
            random_rop(*this, c, iter, o);
            if (HasFatalFailure()) return;
        }
        close();
    }
}

// The laid-out texture and the word loops (destination, source and texture
// in one bit phase, aligned or not) against the same device drawing in
// strips too narrow to take them: every byte of the page must agree.
TEST_F(rop_fixture, LaidOutTextureMatchesNarrowStrips) {
    for (config c : {config::mono_inverted, config::mono_plain, config::gray8, config::rgb24}) {
        open(c, 203, 9);
        // Full rasters are saved and compared, including bytes past the last pixel, so a write
        // into the row padding shows up as well.
        const std::size_t page_bytes = static_cast<std::size_t>(md.raster) * H;
        std::vector<std::uint8_t> start(page_bytes), whole(page_bytes);
        for (int y = 0; y < H; ++y) std::memcpy(&start[y * md.raster], md.line_ptrs[y], md.raster);
        const auto sraster = static_cast<std::uint32_t>(((W + 24) * depth + 7) / 8);
        std::vector<std::uint8_t> src(static_cast<std::size_t>(sraster) * H);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        // Widths 8 and 16 repeat in one 64-bit word; 5 and 12 do not.
        for (int tw : {8, 5, 16, 12}) {
            // Eight rows are drawn, so the 3-row tiles repeat downwards within the rectangle.
            const int th = tw == 8 ? 8 : 3;
            const auto traster = static_cast<std::uint32_t>((tw * depth + 7) / 8);
            std::vector<std::uint8_t> tile(static_cast<std::size_t>(traster) * th);
            for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
            const kx_strip_bitmap strip{tile.data(), traster, {tw, th}, 0, static_cast<std::uint16_t>(tw),
                                        static_cast<std::uint16_t>(th), 0, 0};
            for (int code : {0xf0, 0x0f, 0xfc, 0xc0, 0x3c, 0xa0, 0xfa, 0x5a, 0x66, 0xcc, 0xb8}) {
                for (int x : {0, 8, 3}) {
                    // At 1 bit the source shares the destination's phase when sx and x agree
                    // modulo 8, as in 0 with 8 or 3 with 3; the other pairs need shifting.
                    for (int sx : {0, 8, 5, 3}) {
                        // Leaves row 0 and the last five columns undrawn. The right edge is column
                        // 198 for every x, inside a byte at 1 bit.
                        const int w = W - x - 5, h = H - 1;
                        const auto lop = static_cast<kq_logical_operation>(code);
                        auto draw = [&](int from, int n) {
                            // Source and destination advance together while the phases stay fixed,
                            // because the texture is anchored to the page and not to the
                            // rectangle.
                            return md.procs.strip_copy_rop(&md, src.data(), sx + from, sraster, 0, nullptr, &strip,
                                                           nullptr, x + from, 1, n, h, 3, 5, lop);
                        };
                        auto reset = [&] {
                            for (int y = 0; y < H; ++y) std::memcpy(md.line_ptrs[y], &start[y * md.raster], md.raster);
                        };
                        // Several of the codes read the destination, so both ways of drawing must
                        // begin with the same page.
                        reset();
                        ASSERT_EQ(draw(0, w), 0);
                        for (int y = 0; y < H; ++y) std::memcpy(&whole[y * md.raster], md.line_ptrs[y], md.raster);
                        reset();
                        // The strips must not overlap, or a pixel would be combined twice. For x =
                        // 0 the width is 198: 28 strips of 7 and a last one of 2.
                        for (int k = 0; k < w; k += 7) ASSERT_EQ(draw(k, std::min(7, w - k)), 0);
                        for (int y = 0; y < H; ++y)
                            ASSERT_EQ(std::memcmp(&whole[y * md.raster], md.line_ptrs[y], md.raster), 0)
                                << name(c) << " tile " << tw << " code " << code << " x " << x << " sourcex "
                                << sx << " row " << y;
                    }
                }
            }
        }
        close();
    }
}

// Whole-byte spans against a byte-by-byte reference: every length from 0 to
// 80 bytes (around the 16-byte steps and the overlapping last step), rings
// of several periods read from any offset, with and without a source.
TEST(rop_span, MatchesBytewiseReference) {
    std::mt19937 rng(5);
    for (const int code : {0x66, 0xfc, 0xf0, 0x5a, 0xb8, 0x1e}) {
        const rop_proc proc = rop_proc_table[static_cast<std::size_t>(code)];
        // Any code through its word procedure, on bytes and vectors alike.
        auto op = [proc](auto d, auto s, auto t) {
            // The vector form applies the word procedure to each of its two lanes. The scalar form
            // casts back to the operand's type, which drops the high bits an inverting code sets.
            if constexpr (std::is_same_v<decltype(t), rop_detail::rop_vec>)
                return rop_detail::rop_vec{proc(d[0], s[0], t[0]), proc(d[1], s[1], t[1])};
            else
                return static_cast<decltype(t)>(proc(d, s, t));
        };
        for (const std::size_t period : {1, 2, 3, 5, 8, 16, 24}) {
            // The least multiples of the period that reach 16 and 256: period 5 gives 20 and 260,
            // period 8 gives 16 and 256. Being a multiple lets the index wrap without breaking the
            // pattern.
            for (const std::size_t ring_len : {(16 + period - 1) / period * period, (256 + period - 1) / period * period}) {
                // The 16 extra bytes carry the pattern on past the end, so a 16-byte read from any
                // offset in the ring stays in the buffer and sees the right values.
                std::vector<std::uint8_t> ring(ring_len + 16);
                for (std::size_t i = 0; i < period; ++i) ring[i] = static_cast<std::uint8_t>(rng());
                for (std::size_t i = period; i < ring.size(); ++i) ring[i] = ring[i - period];
                const bool repeat16 = ring_len == 16;
                // Starting at the last byte makes the ring wrap after a single step.
                for (const std::size_t first : {std::size_t{0}, std::size_t{1}, ring_len - 1, std::size_t{13} % ring_len}) {
                    for (std::size_t n = 0; n <= 80; ++n) {
                        for (const bool has_s : {false, true}) {
                            // d has one guard byte on each side of the span and is compared whole,
                            // so a write one byte too early or too late is caught. s has exactly n
                            // bytes, with nothing to spare.
                            std::vector<std::uint8_t> d(n + 2), s(n), want;
                            for (auto& b : d) b = static_cast<std::uint8_t>(rng());
                            for (auto& b : s) b = static_cast<std::uint8_t>(rng());
                            want = d;
                            for (std::size_t i = 0; i < n; ++i)
                                want[i + 1] = static_cast<std::uint8_t>(
                                    proc(d[i + 1], has_s ? s[i] : 0, ring[(first + i) % ring_len]));
                            const auto g = rop_detail::rop_span_geometry::of(n, ring_len, first);
                            using rop_detail::rop_t_read;
                            // Source use and the way the ring is read are template arguments, so
                            // the run-time choice needs four separate calls.
                            if (has_s && repeat16) rop_detail::rop_span<true, rop_t_read::repeat16>(d.data() + 1, s.data(), ring.data(), g, op);
                            else if (has_s) rop_detail::rop_span<true, rop_t_read::ring>(d.data() + 1, s.data(), ring.data(), g, op);
                            else if (repeat16) rop_detail::rop_span<false, rop_t_read::repeat16>(d.data() + 1, nullptr, ring.data(), g, op);
                            else rop_detail::rop_span<false, rop_t_read::ring>(d.data() + 1, nullptr, ring.data(), g, op);
                            ASSERT_EQ(d, want) << "code " << code << " period " << period << " ring " << ring_len
                                               << " first " << first << " n " << n << " source " << has_s;
                        }
                    }
                }
            }
        }
    }
}

// strip_copy_rop against the pixel model: every code, each with its own
// place in a table of widths (around the 16-byte steps), left edges
// (clipped at the page edges too), texture periods (1-bit tiles of 8, 4,
// 5, 16 and 12 pixels; 1, 3, 5, 8 and 2 pixels at 8 and 24 bits), tile
// heights, source phases and texture kinds (a tile, one colour, none); and the common codes
// over the whole table.
TEST_F(rop_fixture, EveryCodeAgreesWithPixelModelOnWholeByteRows) {
    // The k loops index these tables modulo their lengths, 15 widths and 8 left edges, so a change
    // in length must be made there too.
    const int widths[] = {1, 5, 6, 15, 16, 17, 21, 22, 43, 64, 65, 100, 131, 150, 149};
    const int lefts[] = {0, 8, 3, -5, 16, 60, 141, 1};
    const int tws_mono[] = {8, 4, 5, 16, 12}, tws_bytes[] = {1, 3, 5, 8, 2};
    for (config c : {config::mono_inverted, config::mono_plain, config::gray8, config::rgb24}) {
        open(c, 150, 5);
        const int bits = depth;
        // One drawing and its model; k picks the source phase, the tile
        // height (1 to 3 rows, or taller than the rows met: 33 to 72), the
        // phases and the texture kind.
        auto check = [&](int code, int w, int x, int tw, int k) {
            // k = 4 gives 2 rows, k = 3 gives 36. The five page rows plus a phase of at most 3
            // never reach the end of a tall tile.
            const int th = k % 4 == 3 ? 33 + k % 40 : 1 + k % 3;
            const bool uses_s = rop3_uses_S(code);
            // Source in the destination's bit phase, or another one.
            const int sourcex = bits == 1 ? ((x & 7) + (k % 7 == 0 ? 3 : 0)) & 7 : k % 4;
            // With x no lower than -5, the furthest source pixel read is sourcex + W + 4, inside
            // the 16 spare ones.
            const auto sraster = static_cast<std::uint32_t>(((sourcex + W + 16) * bits + 7) / 8);
            std::vector<std::uint8_t> src(static_cast<std::size_t>(sraster) * H);
            for (auto& b : src) b = static_cast<std::uint8_t>(rng());
            const auto traster = static_cast<std::uint32_t>((tw * bits + 7) / 8);
            std::vector<std::uint8_t> tile(static_cast<std::size_t>(traster) * th);
            for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
            const kx_strip_bitmap strip{tile.data(), traster, {tw, th}, 0, static_cast<std::uint16_t>(tw),
                                        static_cast<std::uint16_t>(th), 0, 0};
            // Texture kind: 0 tile, 1 one colour, 2 none (codes without T).
            const int tkind = !rop3_uses_T(code) ? 2 : bits > 1 && k % 3 == 2 ? 1 : 0;
            const kx_color_index tcol = random_color();
            const kx_color_index tcolors[2] = {tcol, tcol};
            const int phase_x = k % 11, phase_y = k % 4;
            const int result = md.procs.strip_copy_rop(
                &md, uses_s ? src.data() : nullptr, sourcex, sraster, 0, nullptr, tkind == 0 ? &strip : nullptr,
                tkind == 1 ? tcolors : nullptr, x, 0, w, H, phase_x, phase_y, static_cast<kq_logical_operation>(code));
            ASSERT_EQ(result, 0);
            const rop_proc proc = rop_proc_table[static_cast<std::size_t>(code)];
            auto to_code = [&](kx_color_index v) { return inverted ? v ^ 1 : v; };
            for (int py = 0; py < H; ++py)
                for (int px = std::max(x, 0); px < std::min(x + w, W); ++px) {
                    kx_color_index S = 0, T = 0;
                    if (uses_s)
                        S = to_code(get_pixel(src.data() + static_cast<std::size_t>(py) * sraster, sourcex + px - x, bits));
                    if (tkind == 0) {
                        const std::int64_t tx = floor_mod(px + phase_x, tw), ty = floor_mod(py + phase_y, th);
                        T = to_code(get_pixel(tile.data() + ty * traster, tx, bits));
                    } else if (tkind == 1) {
                        // Needs no polarity change: a single colour is chosen only above 1 bit,
                        // where to_code returns its argument.
                        T = tcol;
                    }
                    kx_color_index& D = at(px, py);
                    D = to_code(proc(to_code(D), S, T) & all());
                }
            ASSERT_TRUE(matches(name(c))) << " code " << code << " rect x " << x << " w " << w << " tile " << tw
                                          << "x" << th << " texture kind " << tkind << " sourcex " << sourcex;
        };
        for (int code = 0; code < 256; ++code)
            for (int k = code * 3; k < code * 3 + 3; ++k) {
                // Code 0x66 is 102, so k runs from 306 to 308: widths 21, 22 and 43, all at left
                // edge 141 and clipped to the page's last nine columns. The tile index follows the
                // width index, since 5 divides 15.
                check(code, widths[k % 15], lefts[(k / 3) % 8], bits == 1 ? tws_mono[k % 5] : tws_bytes[k % 5], k);
                if (HasFatalFailure()) return;
            }
        int k = 0;
        for (int code : {0xf0, 0x0f, 0xfc, 0x66, 0x5a, 0xcc, 0xa0, 0xb8})
            for (int w : widths)
                for (int x : lefts)
                    for (int i = 0; i < 5; ++i) {
                        // k keeps counting through all 4800 combinations, so source phases, tile
                        // heights and texture phases keep changing while code, width, edge and
                        // tile width are set by the loops.
                        check(code, w, x, bits == 1 ? tws_mono[i] : tws_bytes[i], k++);
                        if (HasFatalFailure()) return;
                    }
        close();
    }
}

// The same through the default procedure, which draws through a temporary
// memory device of the depth and reads the page back.
TEST_F(rop_fixture, DefaultThroughTemporaryDeviceAgrees) {
    for (config c : {config::mono_inverted, config::gray8, config::rgb24}) {
        open(c, 40, 6);
        // Set after each open, because open makes the device again. random_rop calls through
        // md.procs and so reaches this procedure without any change of its own.
        md.procs.strip_copy_rop = kx_default_strip_copy_rop;
        for (int iter = 0; iter < 150; ++iter) {
            rop_operands o;
            random_rop(*this, c, iter, o);
            if (HasFatalFailure()) return;
        }
        close();
    }
}

// Counts the calls of the 1-bit device's plain procedures.
struct counting {
    // Shared by every device, so a test must zero them before the call it wants to count.
    static inline int fills, copies;
};
// Takes the place of the device's own procedure, so it needs the same signature, and it passes the
// call on so that the pixels are still drawn.
int count_fill(kx_device* dev, int x, int y, int w, int h, kx_color_index c) {
    ++counting::fills;
    return mem_mono_fill_rectangle(dev, x, y, w, h, c);
}
int count_copy(kx_device* dev, const std::uint8_t* data, int dx, int raster, kx_bitmap_id id, int x,
               int y, int w, int h, kx_color_index c0, kx_color_index c1) {
    ++counting::copies;
    return mem_mono_copy_mono(dev, data, dx, raster, id, x, y, w, h, c0, c1);
}

TEST_F(rop_fixture, MonoShortcutsAndPolarity) {
    open(config::mono_plain, 16, 2);
    // Only drawing that goes through the device's procedure table is counted; a direct call to the
    // underlying function would leave the counters at zero.
    md.procs.fill_rectangle = count_fill;
    md.procs.copy_mono = count_copy;
    counting::fills = counting::copies = 0;
    // Colour 0 black: S-transparent copy is (0xcc AND 0x33) OR 0x88 = 0x88,
    // a copy of the 0 bits only.
    const std::uint8_t src[2] = {0x0f, 0xf0};
    // Starts the row as all ones. Only the 0 bits of the source are copied, so 0x0f clears the
    // first four pixels and leaves the next four at 1.
    for (int x = 0; x < 16; ++x) put_pixel(md.line_ptrs[0], x, 1, 1);
    ASSERT_EQ(md.procs.strip_copy_rop(&md, src, 0, 2, 0, nullptr, nullptr, nullptr, 0, 0, 16, 1, 0,
                                      0, 0xcc | lop_S_transparent),
              0);
    EXPECT_EQ(counting::copies, 1);
    EXPECT_EQ(md.line_ptrs[0][0], 0x0f);
    EXPECT_EQ(md.line_ptrs[0][1], 0xf0);
    close();

    // Colour 0 white: code 0 (black) is pixel 1 everywhere.
    open(config::mono_inverted, 16, 2);
    md.procs.fill_rectangle = count_fill;
    counting::fills = 0;
    ASSERT_EQ(md.procs.strip_copy_rop(&md, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, 16, 2,
                                      0, 0, 0x00),
              0);
    EXPECT_EQ(counting::fills, 1);
    // The last byte of the second row, which shows that the single fill covered the full width and
    // both rows.
    EXPECT_EQ(md.line_ptrs[1][1], 0xff);
    close();
}

TEST_F(rop_fixture, ClippingAndMissingOperands) {
    open(config::rgb24, 8, 4);
    const std::vector<kx_color_index> before = model;
    // Wholly outside: nothing drawn, success.
    EXPECT_EQ(md.procs.strip_copy_rop(&md, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, -20, 0, 10, 2,
                                      0, 0, 0x00),
              0);
    EXPECT_EQ(md.procs.strip_copy_rop(&md, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, -9, 4, 5,
                                      0, 0, 0x00),
              0);
    // The model has not changed since open, so a match means that neither call touched the page.
    EXPECT_TRUE(matches("outside"));
    // A code that reads S with no source at all is refused, not read.
    EXPECT_EQ(md.procs.strip_copy_rop(&md, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, 4, 2,
                                      0, 0, 0xcc),
              kq_error_rangecheck);
    // A texture with no repetition is refused.
    std::uint8_t t[8] = {};
    // With a zero size and zero repetition there is no period to reduce a coordinate by, so the
    // call has to return before it works out a tile position.
    const kx_strip_bitmap empty{t, 8, {0, 0}, 0, 0, 0, 0, 0};
    EXPECT_EQ(md.procs.strip_copy_rop(&md, nullptr, 0, 0, 0, nullptr, &empty, nullptr, 0, 0, 4, 2,
                                      0, 0, 0xf0),
              kq_error_rangecheck);
    // Both refusals must come before the first pixel is written, leaving the page as it was.
    EXPECT_TRUE(matches("refused"));
    close();
}

// A 1-bit CMYK-like device whose mapping accepts only saturated colours:
// the standard-form path pushes each colour to the nearest one it maps.
kx_color_index saturated_only(kx_device*, const kx_color_value cv[]) {
    kx_color_index v = 0;
    for (int k = 0; k < 3; ++k) {
        // Refuses anything between the two extremes, which forces the caller to look for another
        // colour.
        if (cv[k] != 0 && cv[k] != 0xffff) return kx_no_color_index;
        v = (v << 1) | (cv[k] ? 1 : 0);
    }
    // Red, green and blue end up in bits 7, 6 and 5 of the 8-bit pixel.
    return v << 5;
}
TEST_F(rop_fixture, StandardFormPushesUnmappedColoursToSaturation) {
    open(config::mapped8, 4, 1);
    md.procs.map_rgb_color = saturated_only;
    // Four RGB pixels around the halfway point: 127 must fall to 0 and 128 rise to 255. The first
    // has 200 and 130 above it and 10 below, so it becomes red and blue, 0b101.
    const std::uint8_t row[12] = {200, 10, 130, 0, 0, 0, 255, 127, 128, 90, 90, 90};
    // No earlier row is passed, so every pixel goes through the colour mapping and none keeps its
    // old device value.
    pack_from_standard(&md, md.line_ptrs[0], 0, row, 4, 8, 24);
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 0, 8), 0b101u << 5);
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 1, 8), 0u);
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 2, 8), 0b101u << 5);
    EXPECT_EQ(get_pixel(md.line_ptrs[0], 3, 8), 0u);
    close();
}

}  // namespace
}  // namespace corvane
