// Memory devices of every depth, opened through kq_opendevice, against a
// model of their pixel formats written out here independently of the
// colour procedures: RasterOp with every one of the 256 codes, the alpha
// copy and bit retrieval in the standard colour forms.
//
// The model knows, per depth, what a pixel means as 16-bit RGB, how an 8-bit
// RGB colour is written back, and (for the alpha copy) the device's own
// components and their encoding.  RasterOp on a device that is not drawn
// directly works in the standard form (8-bit gray on a one-component gray
// device, else 24-bit RGB), so the model does the same per pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/device/mem_device.h"
#include "base/device/raster_op.h"
#include "base/device/rop_internal.h"
#include "base/device/rop_procs.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using rop_detail::floor_div;
using rop_detail::floor_mod;
using rgb16 = std::array<std::uint32_t, 3>;
using comps = std::array<int, 4>;

// The pixel is gathered bit by bit, the highest bit first, so one routine serves fields that cross
// bytes and fields that share one. With depth 4 and x = 1 it reads bits 4 to 7, the low half of
// byte 0. The tests also use it for one-bit sources and tiles and for alpha samples. There is no
// bounds check: the row must hold (x + 1) * depth bits.
kx_color_index get_pixel(const std::uint8_t* row, std::int64_t x, int depth) {
    kx_color_index v = 0;
    for (int k = 0; k < depth; ++k) {
        const std::int64_t b = x * depth + k;
        v = (v << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1);
    }
    return v;
}
// The loop runs from the last bit of the field back to the first, taking the lowest bit of v each
// time. Bits of v above depth are therefore dropped, and the neighbouring pixels in a shared byte
// keep their values.
void put_pixel(std::uint8_t* row, std::int64_t x, int depth, kx_color_index v) {
    for (int k = depth - 1; k >= 0; --k, v >>= 1) {
        const std::int64_t b = x * depth + k;
        const auto m = static_cast<std::uint8_t>(0x80 >> (b & 7));
        row[b >> 3] = static_cast<std::uint8_t>((v & 1) ? row[b >> 3] | m : row[b >> 3] & ~m);
    }
}

const int depths[] = {1, 2, 4, 8, 16, 24, 32, 40, 48, 56, 64};

// ---- The pixel model ---------------------------------------------------------------

struct pixel_model {
    int depth = 1;
    std::vector<std::array<int, 3>> palette;   // mapped depths 2 and 8

    // Depth 64 needs its own answer because shifting a 64-bit value by its full width is
    // undefined.
    kx_color_index mask() const {
        return depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
    }
    bool gray_std() const { return depth == 1; }
    int ncomp() const { return depth == 1 ? 1 : depth == 4 || depth == 32 ? 4 : 3; }

    // Three-component deep layouts: b = depth / 3 bits per component, red
    // highest; at 56 bits red takes the rest (20 bits), so every bit is used.
    int deep_bits() const { return depth / 3; }
    // At 40 and 64 bits the division leaves one bit over (3 * 13 = 39, 3 * 21 = 63). It stays
    // unused at the top of the pixel, and the tests treat it as spare.
    int deep_red_bits() const { return depth == 56 ? depth - 2 * deep_bits() : deep_bits(); }
    // Repeating the top bits makes 0xffff fill a wide field with ones. For w = 18 the value moves
    // up by 2 and its top two bits (v16 >> 14) go below it. For w = 13 the low 3 bits are simply
    // dropped. The second shift is valid only up to w = 32.
    static kx_color_index widen(std::uint32_t v16, int w) {
        // The top bits of a 16-bit value repeated below it.
        return w <= 16 ? v16 >> (16 - w) : (kx_color_index{v16} << (w - 16)) | (v16 >> (32 - w));
    }
    // At 56 and 64 bits the fields are wider than 16 bits, so taking the top 16 undoes widen
    // exactly. Narrower fields are scaled so that their maximum gives 65535, with the fraction
    // dropped: a 13-bit 4096 becomes 4096 * 65535 / 8191 = 32771. At 48 bits the maximum is itself
    // 65535 and the value passes through unchanged.
    std::uint32_t narrow(kx_color_index field, int w) const {
        if (depth >= 56) return static_cast<std::uint32_t>(field >> (w - 16));
        const kx_color_index max = (kx_color_index{1} << w) - 1;
        return static_cast<std::uint32_t>(field * 65535 / max);
    }

    // The device's components of a pixel, 16 bits each.
    comps decode(kx_color_index p) const {
        // Components the depth does not have stay 0, so callers can loop over ncomp() or pass all
        // four on to encode.
        comps c{};
        switch (depth) {
        case 1: c[0] = p ? 0 : 65535; break;
        case 2:
        case 8:
            // The pixel is used directly as an index, so the palette must have an entry for every
            // value of the mask: 4 at depth 2 and 256 at depth 8. Multiplying by 257 repeats the
            // byte, turning 0xff into 0xffff.
            for (int k = 0; k < 3; ++k) c[k] = palette[p][k] * 257;
            break;
        case 4:
            for (int k = 0; k < 4; ++k) c[k] = (p >> (3 - k)) & 1 ? 65535 : 0;
            break;
        case 16: {
            const std::uint32_t r = (p >> 11) & 0x1f, g = (p >> 5) & 0x3f, b = p & 0x1f;
            // Five bits are repeated down the 16-bit value, so 31 gives 0xffff and 16 gives
            // 0x8421. Green does the same with its six bits on the next line.
            auto five = [](std::uint32_t v) { return (v << 11) | (v << 6) | (v << 1) | (v >> 4); };
            c = {static_cast<int>(five(r)), static_cast<int>((g << 10) | (g << 4) | (g >> 2)),
                 static_cast<int>(five(b)), 0};
            break;
        }
        case 24:
            for (int k = 0; k < 3; ++k) c[k] = static_cast<int>((p >> (16 - 8 * k)) & 0xff) * 257;
            break;
        case 32:
            for (int k = 0; k < 4; ++k) c[k] = static_cast<int>((p >> (24 - 8 * k)) & 0xff) * 257;
            break;
        default: {
            const int b = deep_bits(), rb = deep_red_bits();
            const kx_color_index fb = (kx_color_index{1} << b) - 1;
            // Masking red to its own width drops the spare top bit of 40 and 64 bits. Two pixels
            // that differ only in that bit decode to the same colour.
            c[0] = static_cast<int>(narrow((p >> (2 * b)) & ((kx_color_index{1} << rb) - 1), rb));
            c[1] = static_cast<int>(narrow((p >> b) & fb, b));
            c[2] = static_cast<int>(narrow(p & fb, b));
        }
        }
        return c;
    }
    // The pixel of device components (nearest palette entry on mapped depths).
    kx_color_index encode(const comps& c) const {
        switch (depth) {
        case 1: return c[0] & 0x8000 ? 0 : 1;
        case 2:
        case 8: {
            // The largest possible distance is 3 * 255 = 765, so starting at 768 lets the first
            // entry always be taken. The strict comparison below keeps the lowest index when two
            // entries are equally near.
            int best = 768;
            kx_color_index which = 0;
            for (std::size_t i = 0; i < palette.size(); ++i) {
                int dist = 0;
                for (int k = 0; k < 3; ++k) dist += std::abs(palette[i][k] - (c[k] >> 8));
                if (dist < best) best = dist, which = i;
                if (dist == 0) break;
            }
            return which;
        }
        case 4: return kx_color_index((c[0] >> 15) << 3 | (c[1] >> 15) << 2 | (c[2] >> 15) << 1 | (c[3] >> 15));
        case 16: return kx_color_index((c[0] >> 11) << 11 | (c[1] >> 10) << 5 | (c[2] >> 11));
        case 24: return kx_color_index((c[0] >> 8) << 16 | (c[1] >> 8) << 8 | (c[2] >> 8));
        case 32:
            // The casts come before the shifts because a byte of 128 or more moved up by 24 does
            // not fit in a 32-bit int.
            return kx_color_index(c[0] >> 8) << 24 | kx_color_index(c[1] >> 8) << 16 |
                   kx_color_index(c[2] >> 8) << 8 | kx_color_index(c[3] >> 8);
        default: {
            const int b = deep_bits(), rb = deep_red_bits();
            return widen(static_cast<std::uint32_t>(c[0]), rb) << (2 * b) |
                   widen(static_cast<std::uint32_t>(c[1]), b) << b | widen(static_cast<std::uint32_t>(c[2]), b);
        }
        }
    }
    // What a pixel shows as 16-bit RGB.
    rgb16 to_rgb(kx_color_index p) const {
        const comps c = decode(p);
        switch (depth) {
        case 1: return {std::uint32_t(c[0]), std::uint32_t(c[0]), std::uint32_t(c[0])};
        case 4:
            // The lowest bit is black and overrides the other three inks. Without this test a
            // pixel such as 1 would come out white, since its other components are 0.
            if (p & 1) return {0, 0, 0};
            return {c[0] ? 0u : 65535u, c[1] ? 0u : 65535u, c[2] ? 0u : 65535u};
        case 32: {
            rgb16 out;
            // Black is added to each ink and the sum is clamped, because heavy ink on top of black
            // would otherwise go below 0. The subtraction is done in bytes and widened afterwards.
            for (int k = 0; k < 3; ++k) out[k] = std::max(0, 255 - (c[3] >> 8) - (c[k] >> 8)) * 257;
            return out;
        }
        default: return {std::uint32_t(c[0]), std::uint32_t(c[1]), std::uint32_t(c[2])};
        }
    }
    // The standard form of a pixel: gray byte, or 0xRRGGBB.
    std::uint32_t to_std(kx_color_index p) const {
        const rgb16 c = to_rgb(p);
        if (gray_std()) return c[0] >> 8;
        return (c[0] >> 8) << 16 | (c[1] >> 8) << 8 | (c[2] >> 8);
    }
    std::uint32_t std_white() const { return gray_std() ? 0xff : 0xffffff; }
    // A standard colour written back to a pixel.
    kx_color_index from_std(std::uint32_t s) const {
        int r = (s >> 16) & 0xff, g = (s >> 8) & 0xff, b = s & 0xff;
        // A gray standard value has its only byte at the bottom, so the red and green taken above
        // are 0 and must be replaced by it.
        if (gray_std()) r = g = b = static_cast<int>(s & 0xff);
        if (depth == 4) {
            // Exact black is written as the black bit alone. A dark colour that is not exactly 0
            // gets the three colour inks instead: 0x404040 gives 8 | 4 | 2 = 14.
            if (r == 0 && g == 0 && b == 0) return 1;
            return (r < 128 ? 8 : 0) | (g < 128 ? 4 : 0) | (b < 128 ? 2 : 0);
        }
        if (depth == 32) {
            // Through CMYK with all of the common gray in black.
            const int mx = std::max({r, g, b});
            // The strongest RGB component gets no ink of its own, and its distance from 255 goes
            // into black. White therefore becomes 0 and black becomes 0x000000ff. Going from pixel
            // to standard form and back can change the stored value while the colour stays the
            // same.
            return encode({(mx - r) * 257, (mx - g) * 257, (mx - b) * 257, (255 - mx) * 257});
        }
        return encode({r * 257, g * 257, b * 257, 0});
    }
};

// ---- Devices -------------------------------------------------------------------------

// The target of the 4-bit device: a 1-bit-per-component CMYK device, as a
// CMYK printer's band buffer has.
kx_device make_cmyk4_proto() {
    kx_device_procs procs{};
    procs.map_cmyk_color = cmyk_1bit_map_cmyk_color;
    procs.map_color_rgb = cmyk_1bit_map_color_rgb;
    return kx_make_prototype(static_cast<std::int32_t>(sizeof(kx_device)), "cmyk4", 0, 0, 72, 72,
                             kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 4, 3, 1, 1, 2, 2,
                                                "DeviceCMYK"),
                             procs);
}
const kx_device cmyk4_proto = make_cmyk4_proto();

// Holds the device under test beside `model`, an array of the pixel values it should contain. A
// test opens one depth at a time, applies each operation to both the device and the model, and
// compares them with matches().
struct depth_fixture : corvane::testing::env_fixture {
    pixel_model m;
    kx_device_memory* md = nullptr;
    kx_device* target = nullptr;
    // The device is given a pointer into this vector, so it must not be changed or emptied while a
    // device with a palette is open.
    std::vector<std::uint8_t> palette_bytes;
    // Native pixel values row by row, W to a row with no padding; at() does the indexing.
    std::vector<kx_color_index> model;
    int W = 0, H = 0;
    // The fixed seed makes a run repeatable, but all the tests' values come from this one stream.
    // Adding or removing a draw changes every case after it.
    std::mt19937_64 rng{57};

    // Any earlier device must be closed first, since md and target are overwritten here. A failed
    // ASSERT returns only from this function, which is why each caller checks HasFatalFailure()
    // before it touches the device.
    void open(int depth, int w, int h) {
        m = pixel_model{};
        m.depth = depth;
        W = w, H = h;
        if (depth == 4) {
            ASSERT_EQ(kq_copydevice(&target, &cmyk4_proto, env.mem()), 0);
            ASSERT_GE(kq_opendevice(target), 0);
        }
        // Only depth 4 has a target at this point; the other depths pass null.
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[depth], env.mem(), -1, target), 0);
        palette_bytes.clear();
        // Four entries cover all the values of a two-bit pixel. Exact black and white are among
        // them, so those two colours survive the nearest-entry search unchanged.
        if (depth == 2) m.palette = {{0, 0, 0}, {200, 40, 40}, {40, 200, 90}, {255, 255, 255}};
        if (depth == 8)
            for (int i = 0; i < 256; ++i)   // 3-3-2 colour cube
                m.palette.push_back({(i >> 5) * 255 / 7, ((i >> 2) & 7) * 255 / 7, (i & 3) * 255 / 3});
        for (const auto& e : m.palette)
            for (int k = 0; k < 3; ++k) palette_bytes.push_back(static_cast<std::uint8_t>(e[k]));
        // The pointer is taken only after all the bytes have been pushed, because a growing vector
        // may move its storage.
        if (!palette_bytes.empty())
            md->palette = {palette_bytes.data(), static_cast<std::uint32_t>(palette_bytes.size())};
        md->width = w;
        md->height = h;
        md->bitmap_allocator = env.mem();
        // Size, palette and allocator are all set before this call, and the rows are reached
        // through line_ptrs only after it. The expected result is exactly 1, not 0.
        ASSERT_EQ(kq_opendevice(md), 1);
        model.assign(static_cast<std::size_t>(w) * h, 0);
        scramble();
    }
    // Each value goes into both the device and the model, so the two agree before the first
    // operation. Random contents also make a stray write show up, which a blank bitmap could hide.
    void scramble() {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const kx_color_index v = random_pixel();
                put_pixel(md->line_ptrs[y], x, m.depth, v);
                at(x, y) = v;
            }
    }
    // The null checks allow repeated calls: a test closes after each depth, and TearDown calls
    // this again in case the test returned early. The memory device goes before the target it was
    // made with.
    void close() {
        if (md) {
            kq_closedevice(md);
            rc_decrement(static_cast<kx_device*>(md), "test");
            md = nullptr;
        }
        if (target) {
            kq_closedevice(target);
            rc_decrement(target, "test");
            target = nullptr;
        }
    }
    void TearDown() override {
        // The devices were made with env's allocator, so they are released before the base class
        // tears the environment down.
        close();
        env_fixture::TearDown();
    }
    kx_color_index random_pixel() { return rng() & m.mask(); }
    kx_color_index& at(int x, int y) { return model[static_cast<std::size_t>(y) * W + x]; }
    ::testing::AssertionResult matches() {
        // The whole bitmap is compared, not just the rectangle last drawn, so writes outside it
        // are caught too. Padding bits to the right of the last pixel are not looked at.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (get_pixel(md->line_ptrs[y], x, m.depth) != at(x, y))
                    return ::testing::AssertionFailure()
                           << "depth " << m.depth << " pixel " << x << "," << y << " is 0x" << std::hex
                           << get_pixel(md->line_ptrs[y], x, m.depth) << ", model 0x" << at(x, y);
        return ::testing::AssertionSuccess();
    }
};

// ---- The encoding itself ---------------------------------------------------------------

// White is all ones on the RGB devices of 24 bits and more (and no ink on
// CMYK), black is 0 (K alone), and decoding undoes encoding.
TEST_F(depth_fixture, EncodingOfEveryDepthMatchesTheModel) {
    for (const int depth : depths) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        open(depth, 2, 1);
        if (HasFatalFailure()) return;
        const kx_color_value white[4] = {65535, 65535, 65535, 0}, black[4] = {0, 0, 0, 0};
        if (depth >= 24 && depth != 32) {
            // White fills every component: all ones but the spare top bit
            // of 40 and 64 bits.
            const kx_color_index spare = depth == 40 || depth == 64 ? kx_color_index{1} << (depth - 1) : 0;
            // At 40 bits this is 39 ones, 0x7fffffffff: each 13-bit field is full and the spare
            // bit is clear.
            EXPECT_EQ(md->procs.encode_color(md, white), m.mask() & ~spare);
            // The cached white differs from the encoded one at 40 bits, where it has the spare bit
            // set as well (0xffffffffff). At 64 bits the spare bit is clear in both.
            EXPECT_EQ(md->cached_colors.white, m.mask() & (depth == 64 ? ~spare : ~kx_color_index{0}));
            EXPECT_EQ(md->procs.encode_color(md, black), 0u);
        }
        if (depth == 32) {
            EXPECT_EQ(md->cached_colors.white, 0u);
            EXPECT_EQ(md->cached_colors.black, 0xffu);
        }
        for (int i = 0; i < 500; ++i) {
            const kx_color_index p = random_pixel();
            kx_color_value rgb[3];
            ASSERT_EQ(md->procs.map_color_rgb(md, p, rgb), 0);
            const rgb16 want = m.to_rgb(p);
            ASSERT_EQ((rgb16{rgb[0], rgb[1], rgb[2]}), want) << std::hex << p;
            // Below 16 bits only the RGB mapping above is compared; the component procedures are
            // tested from here up.
            if (depth >= 16) {
                kx_color_value cv[4] = {};
                ASSERT_EQ(md->procs.decode_color(md, p, cv), 0);
                const comps c = m.decode(p);
                for (int k = 0; k < m.ncomp(); ++k) ASSERT_EQ(cv[k], c[k]) << std::hex << p;
                kx_color_value v[4];
                for (int k = 0; k < 4; ++k) v[k] = static_cast<kx_color_value>(rng());
                const kx_color_index e = md->procs.encode_color(md, v);
                ASSERT_EQ(e, m.encode({v[0], v[1], v[2], v[3]}));
                ASSERT_EQ(md->procs.decode_color(md, e, cv), 0);
                // The other depths lose low bits when encoding, so for them only the agreement
                // with the model is checked. Depth 32 keeps 8 bits per component and is left out
                // for that reason.
                if (depth == 48 || depth >= 56) {   // at least 16 bits per component: exact
                    for (int k = 0; k < m.ncomp(); ++k) ASSERT_EQ(cv[k], v[k]);
                }
            }
        }
        close();
    }
}

// ---- RasterOp ----------------------------------------------------------------------------

enum kind { constant, bitmap, onebit };

// Draws one random strip_copy_rop call, makes it on the device, repeats it pixel by pixel on the
// model and compares the two. Like open(), it returns early on a failed ASSERT, so the caller has
// to check for that.
void rop_case(depth_fixture& f, int code, int iter) {
    auto& rng = f.rng;
    const pixel_model& m = f.m;
    const int depth = m.depth;
    kq_logical_operation lop = static_cast<kq_logical_operation>(code);
    // The second iteration sets bit 8, bit 9 or both, above the eight bits of the code. The first
    // runs the plain code.
    if (iter == 1) lop |= static_cast<kq_logical_operation>((rng() % 3 + 1) << 8);
    // The start ranges from -3 to W + 2 across and from -1 to H down. Some rectangles are cut by
    // an edge and some miss the device altogether, and the call must still return 0.
    const int x = static_cast<int>(rng() % (f.W + 6)) - 3, y = static_cast<int>(rng() % (f.H + 2)) - 1;
    const int w = static_cast<int>(rng() % (f.W + 2)) + 1, h = static_cast<int>(rng() % f.H) + 1;
    const kind sk = static_cast<kind>(rng() % 3), tk = static_cast<kind>(rng() % 3);

    // Source rows wide enough for any start.
    const int sourcex = static_cast<int>(rng() % 5);
    const int sbits = sk == onebit ? 1 : depth;
    // Rows are rounded up to whole 64-bit units. The widest read is sourcex + W + 2 pixels, so the
    // 8 extra pixels are enough even when the rectangle reaches beyond the device. The row length
    // is a multiple of 8, which lets the filling loop below write eight bytes at a time.
    const auto sraster = static_cast<std::uint32_t>(((sourcex + f.W + 8) * sbits + 63) / 64 * 8);
    std::vector<std::uint8_t> src(static_cast<std::size_t>(sraster) * (f.H + 2));
    for (std::size_t i = 0; i < src.size(); i += 8) {
        const std::uint64_t r = rng();
        for (int k = 0; k < 8; ++k) src[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    kx_color_index scolors[2] = {f.random_pixel(), f.random_pixel()};
    if (sk == constant) scolors[1] = scolors[0];
    kx_color_index tcolors[2] = {f.random_pixel(), f.random_pixel()};
    if (tk == constant) tcolors[1] = tcolors[0];
    // Sometimes white, so that transparency has something to do.
    const kx_color_index white = m.from_std(m.std_white());
    if (rng() % 4 == 0) scolors[rng() % 2] = white;
    if (rng() % 4 == 0) tcolors[rng() % 2] = white;
    // White may just have replaced only one of the two entries, so a constant operand has to be
    // made uniform again.
    if (sk == constant) scolors[1] = scolors[0];
    if (tk == constant) tcolors[1] = tcolors[0];

    const int rw = static_cast<int>(rng() % 5) + 1, rh = static_cast<int>(rng() % 3) + 1;
    const int tbits = tk == onebit ? 1 : depth;
    const auto traster = static_cast<std::uint32_t>((rw * tbits + 63) / 64 * 8);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(traster) * rh);
    for (int r = 0; r < rh; ++r)
        for (int c = 0; c < rw; ++c)
            put_pixel(tile.data() + static_cast<std::size_t>(r) * traster, c, tbits,
                      tbits == 1 ? rng() & 1 : f.random_pixel());
    const kx_strip_bitmap strip{tile.data(), traster, {rw, rh}, 0, static_cast<std::uint16_t>(rw),
                                static_cast<std::uint16_t>(rh), static_cast<std::uint16_t>(rng() % 3), 0};
    const int phase_x = static_cast<int>(rng() % 7), phase_y = static_cast<int>(rng() % 7);

    // The kind of operand is told by which pointers are null: a constant has colours but no data,
    // a full-depth bitmap has data but no colours, and a one-bit bitmap has both, with its bits
    // choosing between the two colours.
    const std::uint8_t* sdata = sk == constant ? nullptr : src.data();
    const kx_color_index* sc = sk == bitmap ? nullptr : scolors;
    const kx_strip_bitmap* tex = tk == constant ? nullptr : &strip;
    const kx_color_index* tc = tk == bitmap ? nullptr : tcolors;
    const int result = f.md->procs.strip_copy_rop(f.md, sdata, sourcex, sraster, kx_no_bitmap_id, sc, tex,
                                                  tc, x, y, w, h, phase_x, phase_y, lop);
    ASSERT_EQ(result, 0) << "depth " << depth << " code " << code;

    // The 1-bit device folds the transparency flags into the code; the
    // others skip a pixel whose transparent operand is white.
    const bool folded = depth == 1;
    // The flags are folded in before asking, since transparency can make an operation depend on
    // the destination when its plain code does not.
    const bool reads_d = rop3_uses_D(kq_transparent_rop(lop));
    const std::uint32_t all = m.gray_std() ? 0xff : 0xffffff;
    const rop_proc proc = rop_proc_table[static_cast<std::size_t>(folded ? kq_transparent_rop(lop) : code)];
    for (int py = std::max(y, 0); py < std::min(y + h, f.H); ++py)
        for (int px = std::max(x, 0); px < std::min(x + w, f.W); ++px) {
            kx_color_index S = scolors[0];
            if (sk != constant) {
                // Source rows and columns count from the corner of the unclipped rectangle. With y
                // = -1 the first visible row, 0, takes source row 1.
                const std::uint8_t* row = src.data() + static_cast<std::size_t>(py - y) * sraster;
                const kx_color_index v = get_pixel(row, sourcex + (px - x), sbits);
                S = sk == bitmap ? v : scolors[v];
            }
            kx_color_index T = tcolors[0];
            if (tk != constant) {
                const std::int64_t ty = py + phase_y;
                const std::int64_t row = floor_mod(ty, rh);
                // Each full tile height further down moves the pattern sideways by rep_shift. With
                // a 3 by 2 tile, shift 1 and no phase, pixel (0, 5) has row 1 and two full repeats
                // above it, so its column is 2. The shift may exceed the tile width, and the
                // modulo brings it back into range.
                const std::int64_t col = floor_mod(px + phase_x + floor_div(ty, rh) * strip.rep_shift, rw);
                const kx_color_index v = get_pixel(tile.data() + row * traster, col, tbits);
                T = tk == bitmap ? v : tcolors[v];
            }
            const std::uint32_t Ss = m.to_std(S), Ts = m.to_std(T);
            // The operand must also be used by the code: a white source does not protect a pixel
            // from an operation that ignores the source.
            if (!folded && (lop & lop_S_transparent) && rop3_uses_S(code) && Ss == all) continue;
            if (!folded && (lop & lop_T_transparent) && rop3_uses_T(code) && Ts == all) continue;
            kx_color_index& D = f.at(px, py);
            const std::uint32_t Ds = m.to_std(D);
            // The operation works on whole 32-bit words, so an inverting code also sets bits above
            // the colour. The mask removes them before the comparison and the conversion back.
            const auto R = static_cast<std::uint32_t>(proc(Ds, Ss, Ts)) & all;
            // A pixel whose colour the operation leaves as it was keeps its
            // value, when the destination is read at all.
            if (R == Ds && reads_d) continue;
            D = m.from_std(R);
        }
    ASSERT_TRUE(f.matches()) << "code 0x" << std::hex << code << " lop 0x" << lop << std::dec << " kinds "
                             << sk << "," << tk << " rect " << x << "," << y << " " << w << "x" << h;
}

TEST_F(depth_fixture, RasterOpOfEveryCodeAtEveryDepth) {
    for (const int depth : depths) {
        open(depth, 11, 4);
        if (HasFatalFailure()) return;
        // All 512 cases of a depth run on the same bitmap without a new scramble, so each starts
        // from the result of the one before. A failing case cannot be reproduced by running its
        // code alone.
        for (int code = 0; code < 256; ++code)
            for (int iter = 0; iter < 2; ++iter) {
                rop_case(*this, code, iter);
                if (HasFatalFailure()) return;
            }
        close();
    }
}

// The 32-bit CMYK device decodes as CMYK: a copy of a constant goes
// through its RGB look (0x11223344 is RGB aa 99 88) and comes back with all
// of the common gray in black.
TEST_F(depth_fixture, CmykCopyKeepsTheColour) {
    open(32, 4, 1);
    if (HasFatalFailure()) return;
    const kx_color_index cmyk[2] = {0x11223344, 0x11223344};
    // Code 0xcc copies the source, so the texture arguments can be null. The rectangle covers
    // pixels 1 and 2 only, and pixel 0 is checked below to have kept its value.
    ASSERT_EQ(md->procs.strip_copy_rop(md, nullptr, 0, 0, kx_no_bitmap_id, cmyk, nullptr, nullptr, 1, 0, 2, 1, 0,
                                       0, 0xcc),
              0);
    // The largest of aa, 99, 88 is aa, so the inks are aa - aa = 0, aa - 99 = 11 and aa - 88 = 22,
    // and black is ff - aa = 55.
    EXPECT_EQ(get_pixel(md->line_ptrs[0], 1, 32), 0x00112255u);
    EXPECT_EQ(get_pixel(md->line_ptrs[0], 2, 32), 0x00112255u);
    EXPECT_EQ(get_pixel(md->line_ptrs[0], 0, 32), at(0, 0));
    kx_color_value rgb[3];
    ASSERT_EQ(md->procs.map_color_rgb(md, 0x11223344, rgb), 0);
    EXPECT_EQ(rgb[0], 0xaaaa);
    EXPECT_EQ(rgb[1], 0x9999);
    EXPECT_EQ(rgb[2], 0x8888);
}

// ---- Alpha copy ---------------------------------------------------------------------------

TEST_F(depth_fixture, AlphaCopyAtEveryDepth) {
    for (const int depth : depths) {
        open(depth, 9, 4);
        if (HasFatalFailure()) return;
        for (int iter = 0; iter < 60; ++iter) {
            const int adepth = iter % 2 ? 4 : 2;
            const int x = static_cast<int>(rng() % 12) - 2, y = static_cast<int>(rng() % 5) - 1;
            const int w = static_cast<int>(rng() % 10) + 1, h = static_cast<int>(rng() % 4) + 1;
            const int data_x = static_cast<int>(rng() % 4);
            // Eight bytes are enough for any row here: at most 3 + 10 samples of 4 bits, or 52
            // bits.
            const int raster = 8;
            std::vector<std::uint8_t> alpha(static_cast<std::size_t>(raster) * h);
            for (auto& b : alpha) b = static_cast<std::uint8_t>(rng());
            const kx_color_index color = random_pixel();
            const int code = md->procs.copy_alpha(md, alpha.data(), data_x, raster, kx_no_bitmap_id, x, y, w, h,
                                                  color, adepth);
            if (depth == 1) {
                // The 1-bit device has no alpha copy.
                ASSERT_EQ(code, kq_error_unknownerror);
                // The refused call must also leave the bitmap as it was.
                ASSERT_TRUE(matches());
                continue;
            }
            ASSERT_EQ(code, 0) << "depth " << depth;
            const comps cv = m.decode(color);
            for (int py = std::max(y, 0); py < std::min(y + h, H); ++py)
                for (int px = std::max(x, 0); px < std::min(x + w, W); ++px) {
                    const std::uint8_t* row = alpha.data() + static_cast<std::size_t>(py - y) * raster;
                    // Two-bit samples 0 to 3 become 0, 5, 10 and 15, so both sample depths share
                    // one scale on which 15 is opaque.
                    const int a = adepth == 2 ? static_cast<int>(get_pixel(row, data_x + px - x, 2)) * 5
                                              : static_cast<int>(get_pixel(row, data_x + px - x, 4));
                    kx_color_index& D = at(px, py);
                    if (a == 0) continue;
                    // Full coverage stores the colour value itself. Passing it through decode and
                    // encode could lose bits, such as the spare one at 40 bits.
                    if (a == 15) {
                        D = color;
                        continue;
                    }
                    // Blending in bytes can differ from blending in 16 bits. From 1 towards 0 with
                    // a = 1, the step -1 / 15 truncates to 0 and the byte stays 1, while the
                    // 16-bit path gives 257 - 17 = 240, whose top byte is 0.
                    if (depth == 24) {   // a blend of the bytes
                        kx_color_index out = 0;
                        for (int k = 0; k < 3; ++k) {
                            const int p = static_cast<int>((D >> (16 - 8 * k)) & 0xff);
                            const int c = static_cast<int>((color >> (16 - 8 * k)) & 0xff);
                            out = out << 8 | static_cast<kx_color_index>(p + a * (c - p) / 15);
                        }
                        D = out;
                        continue;
                    }
                    const comps old = m.decode(D);
                    comps mix{};
                    // The mix is made in the device's own components, so the CMYK depths blend
                    // four inks and not their RGB look. On the palette depths, encode then picks
                    // the entry nearest to the mix.
                    for (int k = 0; k < m.ncomp(); ++k) mix[k] = old[k] + a * (cv[k] - old[k]) / 15;
                    D = m.encode(mix);
                }
            ASSERT_TRUE(matches()) << "alpha depth " << adepth << " colour 0x" << std::hex << color << std::dec
                                   << " rect " << x << "," << y << " " << w << "x" << h;
        }
        close();
    }
}

// ---- Bit retrieval in standard colours --------------------------------------------------

TEST_F(depth_fixture, StandardColourRequestsAtEveryDepth) {
    const std::uint64_t common = GETBITS_DEPTH_8 | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                                 GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                                 GETBITS_RASTER_STANDARD;
    for (const int depth : depths) {
        open(depth, 13, 3);
        if (HasFatalFailure()) return;
        for (const std::uint64_t colors : {GETBITS_COLORS_RGB, GETBITS_COLORS_GRAY, GETBITS_COLORS_CMYK}) {
            const int n = colors == GETBITS_COLORS_RGB ? 3 : colors == GETBITS_COLORS_CMYK ? 4 : 1;
            // Starting at column 1 means that below 8 bits the first pixel does not begin on a
            // byte boundary.
            const kq_int_rect rect{{1, 0}, {W, H}};
            const int w = W - 1;
            // The row length must agree with the standard raster asked for in the options. Twelve
            // pixels give 40 bytes in RGB, 16 in gray and 48 in CMYK.
            const std::uint32_t raster = (static_cast<std::uint32_t>(w * n * 8) + 63) / 64 * 8;
            std::vector<std::uint8_t> buf(static_cast<std::size_t>(raster) * H);
            kx_get_bits_params p{};
            p.options = common | colors;
            p.data[0] = buf.data();
            ASSERT_EQ(md->procs.get_bits_rectangle(md, &rect, &p, nullptr), 0) << depth;
            for (int y = 0; y < H; ++y)
                for (int i = 0; i < w; ++i) {
                    const rgb16 c = m.to_rgb(at(1 + i, y));
                    std::vector<int> want;
                    if (n == 3) {
                        for (int k = 0; k < 3; ++k) want.push_back(static_cast<int>(c[k] >> 8));
                    } else if (n == 1) {
                        // The weights add up to 100, and dividing by 25600 removes both that
                        // factor and the low byte. White gives 6553550 / 25600 = 255.
                        want.push_back(static_cast<int>((30 * c[0] + 59 * c[1] + 11 * c[2] + 50) / 25600));
                    } else {
                        // The subtraction is done on 16-bit values and only the result is cut to a
                        // byte. Cutting first could give a different answer when the low bytes
                        // differ.
                        const std::uint32_t mx = std::max({c[0], c[1], c[2]});
                        for (int k = 0; k < 3; ++k) want.push_back(static_cast<int>((mx - c[k]) >> 8));
                        want.push_back(static_cast<int>((65535 - mx) >> 8));
                    }
                    const std::uint8_t* got = buf.data() + static_cast<std::size_t>(y) * raster +
                                              static_cast<std::size_t>(i) * n;
                    for (int k = 0; k < n; ++k)
                        ASSERT_EQ(got[k], want[static_cast<std::size_t>(k)])
                            << "depth " << depth << " components " << n << " pixel " << i << "," << y
                            << " value 0x" << std::hex << at(1 + i, y);
                }
        }
        close();
    }
}

}  // namespace
}  // namespace corvane
