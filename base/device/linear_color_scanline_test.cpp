// The scan-line default against the arithmetic it replaced: the colour of
// every pixel stepped one pixel at a time with a remainder over the
// denominator (the model), and the earlier run finder itself (the colour
// stepped by division from one possible change to the next, 128-bit
// products), on many random spans over random component layouts; and the
// direct row stores of memory devices against their own fill_rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/core/errors.h"
#include "base/device/default_bitmap_test_device.h"
#include "base/device/linear_color_fill.h"
#include "base/device/mem_device.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::make_rec_device;
using testing::rec_device;
using testing::rect_call;
using testing::rect_recorder;

constexpr std::int64_t lcs_one = 0x7fffffff;

// One scan-line call's arguments.
struct lcs_span {
    int i = 0, j = 0, w = 0;
    std::vector<frac31> c;
    std::vector<std::int32_t> f, num;
    std::int32_t den = 1;
    bool clipped = false;
    kq_fixed_rect clip{};
    int swap = 0;
};

// ---- The earlier scan-line fill, kept verbatim as the reference -----------------

inline void lcs_old_normalise(std::int64_t& c, std::int64_t& f, std::int64_t den) {
    if (f < 0) {
        c -= 1;
        f += den;
    }
}

inline frac31 lcs_old_to_frac31(std::int64_t v) {
    return static_cast<frac31>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

int lcs_old_scanline(kx_device* dev, const kx_linear_fill_attrs* fa, int i, int j, int w,
                     const frac31* c0, const std::int32_t* c0_f, const std::int32_t* cg_num,
                     std::int32_t cg_den) {
    const kq_fixed_rect* clip = fa->clip;
    if (clip && (j < (clip->p.y >> 8) || j > ((std::int64_t{clip->q.y} + 255) >> 8))) return 0;
    if (w <= 0) return 0;
    const int n = std::clamp(dev->color_info.num_components, 1, KX_DEVICE_COLOR_MAX_COMPONENTS);
    bool varies = false;
    for (int k = 0; k < n; ++k) varies = varies || cg_num[k] != 0;
    if (varies && cg_den <= 0) return kq_error_rangecheck;
    const std::int64_t den = cg_den > 0 ? cg_den : 1;
    const std::int64_t cx0 = clip ? clip->p.x >> 8 : INT32_MIN;
    const std::int64_t cx1 = clip ? (std::int64_t{clip->q.x} + 255) >> 8 : INT32_MAX;

    std::int64_t c[KX_DEVICE_COLOR_MAX_COMPONENTS], f[KX_DEVICE_COLOR_MAX_COMPONENTS];
    frac31 cur[KX_DEVICE_COLOR_MAX_COMPONENTS];
    for (int k = 0; k < n; ++k) c[k] = c0[k], f[k] = c0_f[k], cur[k] = c0[k];
    kx_color_index ci0 = kx_linear_color_index(dev, cur);

    int code = 0;
    auto emit = [&](std::int64_t from, std::int64_t to, kx_color_index color) -> int {
        from = std::max(from, cx0);
        to = std::min(to, cx1);
        if (to <= from) return 0;
        const int x = static_cast<int>(from), len = static_cast<int>(to - from);
        return fa->swap_axes ? dev->procs.fill_rectangle(dev, j, x, 1, len, color)
                             : dev->procs.fill_rectangle(dev, x, j, len, 1, color);
    };

    const std::int64_t end = std::int64_t{i} + w;
    std::int64_t bi = i, pos = i, di = 1;
    for (;;) {
        pos += di;
        if (pos >= end) break;
        for (int k = 0; k < n; ++k) {
            if (cg_num[k] == 0) continue;
            const std::int64_t m = f[k] + std::int64_t{cg_num[k]} * di;
            c[k] += m / den;
            f[k] = m % den;
            lcs_old_normalise(c[k], f[k], den);
            cur[k] = lcs_old_to_frac31(c[k]);
        }
        const kx_color_index ci1 = kx_linear_color_index(dev, cur);
        if (ci1 != ci0) {
            code = emit(bi, pos, ci0);
            if (code < 0) return code;
            bi = pos;
            ci0 = ci1;
            di = 1;
            continue;
        }
        di = end - pos;
        for (int k = 0; k < n; ++k) {
            if (cg_num[k] == 0) continue;
            const int bits = std::min<int>(dev->color_info.comp_bits[k], 31);
            const std::int64_t v = std::int64_t{1} << (31 - bits);
            const std::int64_t u = c[k] % v;
            const std::int64_t a = cg_num[k] > 0 ? v - u : -u - 1;
            const std::int64_t x =
                static_cast<std::int64_t>((static_cast<__int128>(a) * den - f[k]) / cg_num[k]);
            if (x >= end - pos) continue;
            if (x < 0) return kq_error_unregistered;
            if (x < di) di = x;
            if (x < 2) {
                di = 1;
                break;
            }
        }
    }
    return emit(bi, end, ci0);
}

// ---- The per-pixel model ------------------------------------------------------------

// The colour index of each pixel of the span, stepping every component one
// pixel at a time: c += (f + num) / den, f = the remainder, kept in [0, den).
std::vector<kx_color_index> lcs_model_indices(const kx_device* dev, const lcs_span& s) {
    const int n = dev->color_info.num_components;
    const std::int64_t den = s.den > 0 ? s.den : 1;
    std::vector<std::int64_t> c(s.c.begin(), s.c.end()), f(s.f.begin(), s.f.end());
    std::vector<frac31> cur(s.c.begin(), s.c.end());
    std::vector<kx_color_index> out;
    for (int t = 0; t < s.w; ++t) {
        if (t > 0) {
            for (int k = 0; k < n; ++k) {
                if (s.num[static_cast<std::size_t>(k)] == 0) continue;
                const std::size_t kk = static_cast<std::size_t>(k);
                const std::int64_t m = f[kk] + s.num[kk];
                c[kk] += m / den;
                f[kk] = m % den;
                lcs_old_normalise(c[kk], f[kk], den);
                cur[kk] = lcs_old_to_frac31(c[kk]);
            }
        }
        out.push_back(kx_linear_color_index(dev, cur.data()));
    }
    return out;
}

// The calls a run-per-call fill must make: the maximal runs of one index
// within the clip's columns, left to right.
std::vector<rect_call> lcs_model_calls(const kx_device* dev, const lcs_span& s) {
    std::vector<rect_call> calls;
    if (s.clipped && (s.j < (s.clip.p.y >> 8) || s.j > ((std::int64_t{s.clip.q.y} + 255) >> 8)))
        return calls;
    const std::vector<kx_color_index> idx = lcs_model_indices(dev, s);
    const std::int64_t cx0 = s.clipped ? s.clip.p.x >> 8 : INT32_MIN;
    const std::int64_t cx1 = s.clipped ? (std::int64_t{s.clip.q.x} + 255) >> 8 : INT32_MAX;
    for (int t = 0; t < s.w;) {
        int e = t + 1;
        while (e < s.w && idx[static_cast<std::size_t>(e)] == idx[static_cast<std::size_t>(t)]) ++e;
        const std::int64_t from = std::max<std::int64_t>(std::int64_t{s.i} + t, cx0);
        const std::int64_t to = std::min<std::int64_t>(std::int64_t{s.i} + e, cx1);
        if (to > from) {
            const int x = static_cast<int>(from), len = static_cast<int>(to - from);
            const kx_color_index color = idx[static_cast<std::size_t>(t)];
            calls.push_back(s.swap ? rect_call{s.j, x, 1, len, color}
                                   : rect_call{x, s.j, len, 1, color});
        }
        t = e;
    }
    return calls;
}

// ---- Random spans -----------------------------------------------------------------

struct lcs_random {
    std::mt19937_64 g{0x1ea5f111ULL};
    std::int64_t in(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(g);
    }
    bool chance(int percent) { return in(0, 99) < percent; }

    // A span as the trapezoid fill hands them over: colours in [0, 1] at
    // the first and last pixel, den the steps between them, remainder 0
    // (now and then 0 .. den - 1).  With
    // `wild`, anything the arguments allow: colours and remainders out of
    // range, steps below one unit per pixel or far above, any denominator.
    lcs_span make(int ncomp, int page_w, int page_h, bool wild) {
        lcs_span s;
        s.w = static_cast<int>(chance(10) ? in(1, 3) : in(1, page_w + 20));
        s.i = static_cast<int>(in(-20, page_w));
        s.j = static_cast<int>(in(0, page_h - 1));
        s.den = std::max(1, s.w - 1);   // the steps between the first and last pixel
        if (wild) s.den = static_cast<std::int32_t>(chance(30) ? in(1, INT32_MAX) : in(1, s.den));
        for (int k = 0; k < ncomp; ++k) {
            std::int64_t c0 = in(0, lcs_one), c1 = in(0, lcs_one);
            if (chance(15)) c1 = c0 + in(-0x200000, 0x200000);   // a shallow ramp
            c1 = std::clamp<std::int64_t>(c1, 0, lcs_one);
            std::int64_t num = c1 - c0;
            if (chance(10)) num = 0;
            std::int64_t f = chance(70) ? 0 : in(0, s.den - 1);
            if (wild) {
                if (chance(30)) c0 = in(INT32_MIN, INT32_MAX);
                if (chance(30)) num = in(-s.den, s.den);   // under one unit per pixel
                if (chance(20)) num = in(INT32_MIN, INT32_MAX);
                if (chance(30)) f = in(INT32_MIN, INT32_MAX);
            }
            s.c.push_back(static_cast<frac31>(c0));
            s.f.push_back(static_cast<std::int32_t>(f));
            s.num.push_back(static_cast<std::int32_t>(num));
        }
        if (chance(40)) {
            s.clipped = true;
            const std::int64_t x0 = in(-10, page_w), x1 = in(x0, page_w + 10);
            const std::int64_t y0 = in(-2, page_h), y1 = in(y0, page_h + 2);
            s.clip = {{static_cast<fixed>(x0 * 256 + in(0, 255)), static_cast<fixed>(y0 * 256)},
                      {static_cast<fixed>(x1 * 256 + in(0, 255)), static_cast<fixed>(y1 * 256)}};
        }
        s.swap = chance(25) ? 1 : 0;
        return s;
    }

    // A colour layout: 1 to 4 components of 1 to 16 bits (8 most often),
    // packed from the low end; now and then one left out of the index.
    void layout(kx_device* dev, int ncomp) {
        kx_device_color_info& ci = dev->color_info;
        ci.num_components = ncomp;
        int shift = 0;
        for (int k = ncomp - 1; k >= 0; --k) {
            static const int bits[] = {8, 8, 8, 1, 2, 4, 5, 6, 10, 12, 16};
            const int b = bits[in(0, 10)];
            ci.comp_bits[k] = static_cast<std::uint8_t>(b);
            ci.comp_shift[k] = static_cast<std::uint8_t>(chance(3) ? 64 : shift);
            shift += b;
        }
    }
};

int lcs_call(kx_device* dev, const lcs_span& s, bool old) {
    kx_linear_fill_attrs fa{s.clipped ? &s.clip : nullptr, s.swap, 0, 0, nullptr, 0};
    return old ? lcs_old_scanline(dev, &fa, s.i, s.j, s.w, s.c.data(), s.f.data(), s.num.data(),
                                  s.den)
               : kx_default_fill_linear_color_scanline(dev, &fa, s.i, s.j, s.w, s.c.data(),
                                                       s.f.data(), s.num.data(), s.den);
}

// Spans as the trapezoid fill makes them: the new fill makes exactly the
// calls of the per-pixel model, and exactly the calls the earlier fill made.
TEST(LinearScanlineDiff, OrdinarySpansMatchTheModelAndTheEarlierFill) {
    lcs_random rnd;
    rect_recorder rec;
    int spans = 0, calls = 0;
    for (int round = 0; round < 8000; ++round) {
        const int ncomp = static_cast<int>(rnd.in(1, 4));
        rec.reset(8, 8);
        rec_device dev = make_rec_device(&rec, 8, 8, 8 * ncomp, ncomp);
        rnd.layout(&dev, ncomp);
        const lcs_span s = rnd.make(ncomp, 300, 8, false);
        const std::vector<rect_call> expect = lcs_model_calls(&dev, s);
        ASSERT_EQ(lcs_call(&dev, s, false), 0) << "round " << round;
        ASSERT_EQ(rec.calls, expect) << "round " << round << " w " << s.w << " den " << s.den;
        rec.calls.clear();
        ASSERT_EQ(lcs_call(&dev, s, true), 0) << "round " << round;
        ASSERT_EQ(rec.calls, expect) << "earlier fill, round " << round;
        ++spans;
        calls += static_cast<int>(expect.size());
    }
    EXPECT_EQ(spans, 8000);
    EXPECT_GT(calls, 20 * spans);   // the spans do break into many runs
}

// Any arguments: out-of-range colours and remainders, steps of under one
// unit per pixel, huge steps and denominators.  The new fill still makes
// exactly the model's calls.
TEST(LinearScanlineDiff, WildSpansMatchTheModel) {
    lcs_random rnd;
    rect_recorder rec;
    for (int round = 0; round < 8000; ++round) {
        const int ncomp = static_cast<int>(rnd.in(1, 4));
        rec.reset(8, 8);
        rec_device dev = make_rec_device(&rec, 8, 8, 8 * ncomp, ncomp);
        rnd.layout(&dev, ncomp);
        const lcs_span s = rnd.make(ncomp, 300, 8, true);
        ASSERT_EQ(lcs_call(&dev, s, false), 0) << "round " << round;
        ASSERT_EQ(rec.calls, lcs_model_calls(&dev, s)) << "round " << round << " den " << s.den;
    }
}

// The earlier fill's jump for a falling component assumed a step of at
// least one unit per pixel: on a shallower fall it jumped past the change
// and painted pixels with the colour before it; with a negative colour
// falling further its jump went backwards and it gave up with -28.  The new
// fill paints both as the model does.
TEST(LinearScanlineDiff, ShallowAndNegativeFallsFollowTheModel) {
    rect_recorder rec;
    rec.reset(64, 4);
    rec_device dev = make_rec_device(&rec, 64, 4, 8, 1);
    struct fall {
        frac31 c;
        std::int32_t f, num, den;
        int w;
        int old_code;
    };
    const fall cases[] = {
        // Two units above a field boundary, one unit less every ten
        // pixels: the field drops at pixel 21; the earlier fill, looking
        // from pixel 1, jumped to pixel 30.
        {0x00800002, 0, -1, 10, 40, 0},
        // Below zero and falling.
        {-5, 0, -3, 1, 20, kq_error_unregistered},
    };
    for (const fall& k : cases) {
        lcs_span s;
        s.i = 0, s.j = 1, s.w = k.w, s.den = k.den;
        s.c = {k.c};
        s.f = {k.f};
        s.num = {k.num};
        rec.reset(64, 4);
        const int old_code = lcs_call(&dev, s, true);
        EXPECT_EQ(old_code, k.old_code);
        const std::vector<rect_call> old_calls = rec.calls;
        rec.reset(64, 4);
        EXPECT_EQ(lcs_call(&dev, s, false), 0);
        const std::vector<rect_call> expect = lcs_model_calls(&dev, s);
        EXPECT_EQ(rec.calls, expect);
        EXPECT_NE(old_calls, expect);
    }
    // The first case in detail: pixels 0 .. 20 in field 1, the rest in 0.
    EXPECT_EQ(lcs_model_calls(&dev, lcs_span{0, 1, 40, {0x00800002}, {0}, {-1}, 10}),
              (std::vector<rect_call>{{0, 1, 21, 1, 1}, {21, 1, 19, 1, 0}}));
}

// ---- Memory devices: rows written directly -------------------------------------------

class LinearScanlineMem : public testing::env_fixture {
protected:
    void make(kx_device_memory* dev, int depth, int w, int h) {
        kq_make_mem_device(dev, mem_devices[depth], env.mem(), -1, nullptr);
        dev->width = w;
        dev->height = h;
        dev->bitmap_allocator = env.mem();
        ASSERT_EQ(mem_open(dev), 0);
        for (int y = 0; y < h; ++y) std::memset(dev->line_ptrs[y], 0xa5, dev->raster);
    }
};

// Whole-byte depths go straight into the rows; every byte of the page must
// equal what painting the model's pixels one by one through the device's
// fill_rectangle gives: clipped to the device and the clip, columns when
// the axes are swapped, no byte past a span's end touched (the page's
// width makes the rows end exactly at the end of the bitmap's lines).
TEST_F(LinearScanlineMem, DirectRowsEqualTheDevicesOwnFill) {
    lcs_random rnd;
    constexpr int W = 40, H = 24;
    for (const int depth : {8, 16, 24, 32, 40, 48, 56, 64, 1, 4}) {
        kx_device_memory direct, ref;
        make(&direct, depth, W, H);
        make(&ref, depth, W, H);
        EXPECT_EQ(mem_byte_pixel_size(&direct), depth >= 8 ? depth / 8 : 0) << depth;
        const int ncomp = direct.color_info.num_components;
        for (int round = 0; round < 400; ++round) {
            lcs_span s = rnd.make(ncomp, W, H, round % 4 == 3);
            s.j = static_cast<int>(rnd.in(-1, std::max(W, H)));
            if (s.swap) s.i = static_cast<int>(rnd.in(-20, H));
            if (round % 10 == 0) s.i = -3, s.w = (s.swap ? H : W) + 3;   // to the page's end
            ASSERT_EQ(lcs_call(&direct, s, false), 0) << depth << " round " << round;
            // The reference: each clipped pixel of the model alone.
            rect_recorder rec;
            rec.reset(1, 1);
            rec_device model_dev = make_rec_device(&rec, 1, 1, 8 * ncomp, ncomp);
            model_dev.color_info = direct.color_info;
            for (const rect_call& c : lcs_model_calls(&model_dev, s))
                for (int p = 0; p < c.w * c.h; ++p)
                    ASSERT_EQ(ref.procs.fill_rectangle(&ref, c.x + (c.w > 1 ? p : 0),
                                                       c.y + (c.h > 1 ? p : 0), 1, 1, c.color),
                              0);
            for (int y = 0; y < H; ++y)
                ASSERT_EQ(std::memcmp(direct.line_ptrs[y], ref.line_ptrs[y], direct.raster), 0)
                    << "depth " << depth << " round " << round << " row " << y;
        }
        EXPECT_EQ(mem_close(&direct), 0);
        EXPECT_EQ(mem_close(&ref), 0);
    }
}

}  // namespace
}  // namespace corvane
