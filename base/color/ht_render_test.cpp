// Rendering fractions into pure, binary and coloured halftone colours; the
// coloured halftone's painters on memory devices against a per-pixel
// threshold model; its band-list form; and halftoned fills end to end.
#include "base/color/ht_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/cmap_procs.h"
#include "base/color/ht_cache.h"
#include "base/color/ht_install.h"
#include "base/color/ht_set.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// A prototype of n components at the given depth whose renderer uses
// `levels` levels per component (the encoding keeps depth / n bits each).
kx_device device_of(int comps, int polarity, int depth, std::uint32_t levels) {
    // Each component gets depth / comps bits, so max is the largest encoded value, while levels -
    // 1 is the largest rendered level. Three components at 24 bits with 3 levels encode values up
    // to 255 but render only levels 0, 1 and 2. Six components in 8 bits get one bit each, with
    // two bits left over.
    const std::uint32_t max = (1u << (depth / comps)) - 1;
    // Component counts other than 1 and 4 get the RGB mapping procedures and no gray index, so the
    // six-component device does too. With four components black, index 3, is the gray component.
    kx_device d = kx_make_prototype(
        sizeof(kx_device), "render", 10, 10, 72, 72,
        kx_make_color_info(comps, comps, polarity, depth, comps == 1 ? 0 : comps == 4 ? 3 : kx_cinfo_no_gray_index,
                           max, max, levels, levels, "t"),
        {.get_color_mapping_procs = comps == 4   ? kx_default_DevCMYK_get_color_mapping_procs
                                    : comps == 1 ? kx_default_DevGray_get_color_mapping_procs
                                                 : kx_default_DevRGB_get_color_mapping_procs,
         .get_color_comp_index = comps == 4 ? kx_default_DevCMYK_get_color_comp_index : nullptr,
         .encode_color = kx_default_encode_color,
         .decode_color = kx_default_decode_color});
    // The masks and shifts are derived from the component count and depth, so this has to follow
    // the colour info.
    set_linear_color_bits_mask_shift(&d);
    kx_device_fill_in_procs(&d);
    return d;
}

// A device halftone of one client order of `levels` levels, no components.
struct order_halftone {
    // Value-initialised, so a halftone without a component list is what the renderer sees unless a
    // test supplies one.
    kx_device_halftone dht{};
    kq_memory_t* mem;
    order_halftone(kq_memory_t* m, std::uint32_t levels, std::uint32_t lcm) : mem(m) {
        // An EXPECT, because an ASSERT returns from the enclosing function in a way a constructor
        // does not allow. The order is an 8 x 8 tile, hence 64 bits.
        EXPECT_EQ(kx_ht_alloc_client_order(&dht.order, 8, 8, levels, 64, mem), 0);
        dht.lcm_width = dht.lcm_height = lcm;
    }
    // A plain copy of dht shares the order's storage. Such a copy must not be released as well,
    // and must not be used after this object is gone.
    ~order_halftone() { kx_device_halftone_release(&dht, mem); }
};

class HtRender : public env_fixture {};

TEST_F(HtRender, RenderingFractionsChoosesPureBinaryOrColouredColours) {
    // One order serves all the cases: 64 levels on an 8 x 8 tile that repeats every 8 pixels both
    // ways.
    order_halftone h(env.mem(), 64, 8);
    kx_device gray = device_of(1, kx_cinfo_polarity_additive, 1, 2);
    const kq_int_point phase{3, 5};
    struct Case {
        frac f;
        int code;
        bool pure;
        kx_color_index color;   // pure colour
        int level;              // binary level
    };
    // m = 1, L = 64: q = floor(65 f / 32761).
    const Case cases[] = {
        {16380, 1, false, 0, 32}, {32760, 0, true, 1, 0}, {0, 0, true, 0, 0}, {504, 0, true, 0, 0}, {505, 1, false, 0, 1},
    };
    // The two middle fractions sit on either side of the first step: 65 * 504 = 32760 gives q = 0,
    // still pure, while 65 * 505 = 32825 gives q = 1. At 32760 q is 64, which is base 1 with
    // nothing left over, so the colour is pure again.
    for (const Case& c : cases) {
        kx_device_color dc{};
        const frac fr[1] = {c.f};
        ASSERT_EQ(kx_render_device_DeviceN(fr, &dc, &gray, &h.dht, &phase), c.code) << c.f;
        if (c.pure) {
            ASSERT_TRUE(color_is_pure(&dc)) << c.f;
            EXPECT_EQ(dc.colors.pure.color, c.color) << c.f;
        } else {
            ASSERT_EQ(dc.type, kx_dc_type_ht_binary) << c.f;
            EXPECT_EQ(dc.colors.binary.b_level, c.level) << c.f;
            EXPECT_EQ(dc.colors.binary.color[0], 0u);
            EXPECT_EQ(dc.colors.binary.color[1], 1u);
            EXPECT_EQ(dc.colors.binary.b_index, -1);
            EXPECT_EQ(dc.phase.x, 5);   // -3 mod 8
            // The phase is negated and brought into 0 ... 7, so -5 becomes 3. The painters can
            // then add it to a pixel position without going negative.
            EXPECT_EQ(dc.phase.y, 3);
        }
    }
    // Without a halftone every colour is pure.
    kx_device_color dc{};
    const frac half[1] = {16380};
    EXPECT_EQ(kx_render_device_DeviceN(half, &dc, &gray, nullptr, &phase), 0);
    EXPECT_TRUE(color_is_pure(&dc));
    // Components of more than 30 levels are never halftoned.
    const frac some[1] = {16000};
    // The limit applies to the largest level, which is one less than the level count: 31 levels
    // end at 30 and are halftoned, 32 end at 31 and are not. With 31 levels the fraction 16000
    // gives q = floor(1921 * 16000 / 32761) = 938, which is 14 * 64 + 42, so it does fall between
    // two levels.
    for (std::uint32_t levels : {31u, 32u}) {
        kx_device g = device_of(1, kx_cinfo_polarity_additive, 8, levels);
        kx_device_color d2{};
        EXPECT_EQ(kx_render_device_DeviceN(some, &d2, &g, &h.dht, &phase), levels == 31 ? 1 : 0) << levels;
    }
    // A cyan-only colour on subtractive CMYK: a binary halftone of
    // component 0 with its colours swapped and its level counted down.
    kx_device cmyk = device_of(4, kx_cinfo_polarity_subtractive, 4, 2);
    kx_ht_order_component comps[4]{};
    // The four entries share the single order owned by h, so with_comps is only a view and is
    // never released.
    for (auto& c : comps) c.corder = h.dht.order;
    kx_device_halftone with_comps = h.dht;
    with_comps.components = comps;
    with_comps.num_comp = 4;
    // 5041 is the smallest fraction that reaches 10: 65 * 5041 = 327665 is just above 10 * 32761 =
    // 327610, and 5040 would give 9.
    const frac cyan[4] = {5041, 0, 0, 0};   // q = 10
    ASSERT_EQ(kx_render_device_DeviceN(cyan, &dc, &cmyk, &with_comps, &phase), 1);
    ASSERT_EQ(dc.type, kx_dc_type_ht_binary);
    EXPECT_EQ(dc.colors.binary.b_index, 0);
    // 64 - 10. The swapped colours put ink where the tile is off, so 54 pixels on leave 10 of the
    // 64 inked.
    EXPECT_EQ(dc.colors.binary.b_level, 54);
    EXPECT_EQ(dc.colors.binary.color[0], 8u);   // cyan ink
    EXPECT_EQ(dc.colors.binary.color[1], 0u);
    // Two varying components make a coloured halftone.
    const frac two[4] = {5041, 0, 16380, 32760};
    ASSERT_EQ(kx_render_device_DeviceN(two, &dc, &cmyk, &with_comps, &phase), 1);
    ASSERT_EQ(dc.type, kx_dc_type_ht_colored);
    // Bit i of the mask stands for component i, so components 0 and 2 give 1 + 4. The full
    // component 3 is left out because it does not vary; it appears only as a base of 1.
    EXPECT_EQ(dc.colors.colored.plane_mask, 5u);
    // Unlike the binary form above, the coloured form keeps the level as rendered, 10 and not 54.
    // Counting down for subtractive devices is left to painting.
    EXPECT_EQ(dc.colors.colored.c_level[0], 10u);
    EXPECT_EQ(dc.colors.colored.c_level[2], 32u);
    EXPECT_EQ(dc.colors.colored.c_base[3], 1);
    EXPECT_EQ(dc.colors.colored.alpha, 65535);
    // Level values.
    EXPECT_EQ(kx_ht_level_value(2, 3), 43690);
    EXPECT_EQ(kx_ht_level_value(1, 7), 9362);
    EXPECT_EQ(kx_ht_level_value(1, 2), 32768);
    EXPECT_EQ(kx_ht_level_value(1, 30), 2185);   // 65535 / 30 = 2184.5 rounds up
    EXPECT_EQ(kx_ht_level_value(30, 30), 65535);
}

std::vector<std::uint8_t> thresholds(int w, int h) {
    // Within a row the step of 37 is odd, so up to 256 neighbouring values are all different. The
    // first value is 0, which exercises the rule that a zero threshold counts as 1.
    std::vector<std::uint8_t> t(static_cast<std::size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>((x * 37 + y * 101) % 256);
    return t;
}

// Memory devices recoloured as the painting tests need.
class ColoredPaint : public env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    void TearDown() override {
        if (pgs) {
            // The models passed to install are locals of the test body and no longer exist here.
            // The state must get its own device back before it is freed, or it would release a
            // dead object.
            if (saved) pgs->device = saved;
            kq_state_free_chain(pgs);
        }
        // Memory devices are closed before the environment, whose allocator holds their bitmaps,
        // is torn down.
        for (kx_device_memory& m : devices) EXPECT_EQ(mem_close(&m), 0);
        env_fixture::TearDown();
    }
    // Installs a w x h threshold halftone for the colour model of `model`.
    void install(kx_device* model, int w, int h) {
        // Only the first call saves the device. A test that installs a second model would
        // otherwise save the first model in its place.
        if (!saved) saved = pgs->device;
        // The model lives on the stack and has no allocator to free it. A count of 2 leaves one
        // reference standing when the state drops its own.
        rc_init(model, nullptr, 2);
        pgs->device = model;
        // The bytes are kept in a member because ht only points at them and on() reads them later
        // as the reference for expected pixels.
        t = thresholds(w, h);
        tw = w;
        th = h;
        kq_halftone ht{};
        ht.type = kq_ht_type_threshold;
        ht.params.threshold = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {},
                               {t.data(), static_cast<std::uint32_t>(t.size())}, nullptr};
        ASSERT_EQ(kq_sethalftone(pgs, &ht), 0);
    }
    // A memory device of the given depth carrying the model's colours.
    kx_device_memory* memory(int depth, const kx_device& model, int w, int h) {
        // A deque keeps the addresses of earlier devices valid as more are added, so the returned
        // pointers last for the whole test.
        kx_device_memory* m = &devices.emplace_back();
        kq_make_mem_device(m, mem_devices[depth], env.mem(), -1, nullptr);
        m->width = w;
        m->height = h;
        // Size and allocator have to be in place before mem_open, which uses them to obtain the
        // bitmap.
        m->bitmap_allocator = env.mem();
        EXPECT_EQ(mem_open(m), 0);
        kx_device_fill_in_procs(m);
        // Depth must equal the model's depth. The renderer then sees the model's levels and
        // polarity, while the memory device's own painting procedures still fit the pixel size.
        m->color_info = model.color_info;
        m->procs.encode_color = kx_default_encode_color;
        m->procs.decode_color = kx_default_decode_color;
        // Opened page memory holds whatever was there before: the tests read
        // pixels outside what they paint, which must be colour 0.
        EXPECT_EQ(m->procs.fill_rectangle(m, 0, 0, w, h, 0), 0);
        return m;
    }
    // Is the tile pixel on at order level b (bytes at most b, 0 as 1)?
    bool on(int x, int y, std::uint32_t b) const {
        // x and y must not be negative, as % would keep the sign and index outside the table.
        // Callers that shift by a phase use the one stored in the colour, which is already
        // reduced.
        const int v = t[static_cast<std::size_t>((y % th) * tw + x % tw)];
        // Because 0 is raised to 1, no pixel is on at level 0.
        return static_cast<std::uint32_t>(v < 1 ? 1 : v) <= b;
    }
    static std::uint64_t pixel(const kx_device_memory* m, int x, int y, int depth) {
        // Gathers the bits from the most significant end, so the first component comes out
        // highest. At depth 4, x = 1 reads bits 4 to 7, the low half of the first byte.
        std::uint64_t v = 0;
        for (int b = 0; b < depth; ++b) {
            const int bit = x * depth + b;
            v = v << 1 | ((m->line_ptrs[y][bit >> 3] >> (7 - (bit & 7))) & 1);
        }
        return v;
    }
    kq_state* pgs = nullptr;
    kx_device* saved = nullptr;
    std::vector<std::uint8_t> t;
    int tw = 0, th = 0;
    std::deque<kx_device_memory> devices;
};

// q = floor(257 f / 32761) for a 1-bit component and 256 order levels.
constexpr std::uint32_t q_of(frac f, std::uint32_t m) { return static_cast<std::uint32_t>((std::uint64_t{m} * 256 + 1) * f / 32761); }

TEST_F(ColoredPaint, OneBitCmykPaintsInkFromTheTiles) {
    kx_device model = device_of(4, kx_cinfo_polarity_subtractive, 4, 2);
    install(&model, 4, 4);
    kx_device_memory* m = memory(4, model, 20, 12);
    const frac fr[4] = {16380, 32760, 0, 5041};   // C and K vary, M full, Y none
    kx_device_color dc{};
    const kq_int_point phase{0, 0};
    ASSERT_EQ(kx_render_device_DeviceN(fr, &dc, m, pgs->device_halftone, &phase), 1);
    ASSERT_EQ(dc.type, kx_dc_type_ht_colored);
    {
        // An odd start and an odd width make both edges fall inside a byte at 4 bits per pixel, so
        // the neighbouring half bytes must survive.
        ASSERT_EQ(dc.type->fill_rectangle(&dc, 1, 1, 13, 9, m, 252, nullptr), 0);
        // Cyan comes out as 128 and black as 39. Ink lies where the tile is off at 256 minus the
        // level, so cyan covers thresholds above 128 and black those above 217.
        const std::uint32_t lc = q_of(fr[0], 1) % 256, lk = q_of(fr[3], 1) % 256;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 20; ++x) {
                std::uint64_t want = 0;
                if (x >= 1 && x < 14 && y >= 1 && y < 10) {
                    want = 4;   // magenta everywhere
                    if (!on(x, y, 256 - lc)) want |= 8;
                    if (!on(x, y, 256 - lk)) want |= 1;
                }
                ASSERT_EQ(pixel(m, x, y, 4), want) << x << "," << y;
            }
    }
}

TEST_F(ColoredPaint, EightBitComponentsAndManyComponentsFollowTheModel) {
    // RGB of three levels per component at 8 bits each: chunks through a
    // 2432-byte repeat (100 x 8 at 24 bits) that does not fit the buffer.
    kx_device rgb = device_of(3, kx_cinfo_polarity_additive, 24, 3);
    install(&rgb, 100, 8);
    kx_device_memory* m = memory(24, rgb, 160, 16);
    const frac fr[3] = {8190, 24570, 32760};
    kx_device_color dc{};
    const kq_int_point phase{-7, 2};
    ASSERT_EQ(kx_render_device_DeviceN(fr, &dc, m, pgs->device_halftone, &phase), 1);
    ASSERT_EQ(dc.type, kx_dc_type_ht_colored);
    std::uint32_t base[3], lv[3];
    // With a largest level of 2 the fractions give q = 128, 384 and 512: red varies between levels
    // 0 and 1, green between 1 and 2, and blue stays at 2.
    for (int i = 0; i < 3; ++i) {
        base[i] = q_of(fr[i], 2) / 256;
        lv[i] = q_of(fr[i], 2) % 256;
    }
    ASSERT_EQ(lv[2], 0u);
    // Copying, and D | T over zeros, which must give the same.
    for (kq_logical_operation lop : {kq_logical_operation{252}, kq_logical_operation{0xfa}}) {
        // The clear is needed for the second operation, which combines with what is already there;
        // left over pixels from the first pass would also hide a painter that did nothing.
        for (int y = 0; y < 16; ++y) std::memset(m->line_ptrs[y], 0, m->raster);
        // 150 x 12 exceeds the 100 x 8 repeat in both directions, so the fill has to wrap around
        // the tile.
        ASSERT_EQ(dc.type->fill_rectangle(&dc, 3, 2, 150, 12, m, lop, nullptr), 0) << lop;
        for (int y = 2; y < 14; ++y)
            for (int x = 3; x < 153; ++x) {
                std::uint64_t want = 0;
                for (int i = 0; i < 3; ++i) {
                    const int px = x + dc.phase.x, py = y + dc.phase.y;
                    const std::uint32_t k = base[i] + (lv[i] && on(px, py, lv[i]) ? 1 : 0);
                    // Levels 0, 1 and 2 become the bytes 0, 128 and 255, as the 16-bit value of
                    // level 1 is 32768.
                    want = want << 8 | (kx_ht_level_value(k, 2) >> 8);
                }
                ASSERT_EQ(pixel(m, x, y, 24), want) << "lop " << lop << " at " << x << "," << y;
            }
        // The columns just outside 3 ... 152 must stay untouched.
        EXPECT_EQ(pixel(m, 2, 2, 24), 0u);
        EXPECT_EQ(pixel(m, 153, 5, 24), 0u);
    }

    // Six one-bit components in a byte: the painter for more than four.
    kx_device six = device_of(6, kx_cinfo_polarity_additive, 8, 2);
    install(&six, 4, 4);
    kx_device_memory* m6 = memory(8, six, 8, 8);
    const frac f6[6] = {16380, 32760, 5041, 0, 0, 30000};
    ASSERT_EQ(kx_render_device_DeviceN(f6, &dc, m6, pgs->device_halftone, &phase), 1);
    // Components 0, 2 and 5 vary, with levels 128, 39 and 235. The mask counts components from the
    // lowest bit, whereas in the pixel component 0 is the highest of the six bits, hence the shift
    // by 5 - i below.
    EXPECT_EQ(dc.colors.colored.plane_mask, 0b100101u);
    ASSERT_EQ(dc.type->fill_rectangle(&dc, 0, 0, 8, 8, m6, 252, nullptr), 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            std::uint64_t want = 0;
            for (int i = 0; i < 6; ++i) {
                const std::uint32_t q = q_of(f6[i], 1);
                const bool bit = q / 256 + (q % 256 && on(x + dc.phase.x, y + dc.phase.y, q % 256) ? 1 : 0);
                if (bit) want |= 1u << (5 - i);
            }
            ASSERT_EQ(pixel(m6, x, y, 8), want) << x << "," << y;
        }
}

// Counts the tiles a device is asked to replicate.
int g_tile_calls;
kx_strip_bitmap g_tile;
dev_proc_strip_tile_rectangle g_inner;
int counting_tile(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int w, int h, kx_color_index c0,
                  kx_color_index c1, int px, int py) {
    ++g_tile_calls;
    // Copies only the descriptor, which is enough to check size and raster after the fill has
    // returned.
    g_tile = *tiles;
    return g_inner(dev, tiles, x, y, w, h, c0, c1, px, py);
}

TEST_F(ColoredPaint, FillsLargerThanTheRepeatPaintOneTile) {
    kx_device model = device_of(4, kx_cinfo_polarity_subtractive, 4, 2);
    install(&model, 16, 16);
    kx_device_memory* m = memory(4, model, 120, 120);
    // The real procedure has to be saved before it is replaced, or counting_tile would call itself
    // without end.
    g_inner = m->procs.strip_tile_rectangle;
    m->procs.strip_tile_rectangle = counting_tile;
    g_tile_calls = 0;
    EXPECT_EQ(pgs->device_halftone->lcm_width, 16u);
    const frac fr[4] = {16380, 0, 5041, 0};
    kx_device_color dc{};
    const kq_int_point phase{0, 0};
    ASSERT_EQ(kx_render_device_DeviceN(fr, &dc, m, pgs->device_halftone, &phase), 1);
    ASSERT_EQ(dc.type->fill_rectangle(&dc, 10, 10, 100, 100, m, 252, nullptr), 0);
    EXPECT_EQ(g_tile_calls, 1);
    EXPECT_EQ(g_tile.size.x, 16);
    EXPECT_EQ(g_tile.size.y, 16);
    // 16 pixels of 4 bits are 8 bytes.
    EXPECT_EQ(g_tile.raster, 8u);
    // The replicated tile shows what the painter would at every pixel.
    const std::uint32_t lc = q_of(fr[0], 1) % 256, ly = q_of(fr[2], 1) % 256;
    // A step of 7 shares no factor with the tile height of 16, so the 15 rows sampled fall on 15
    // different tile rows.
    for (int y = 10; y < 110; y += 7)
        for (int x = 10; x < 110; ++x) {
            const std::uint64_t want = (on(x, y, 256 - lc) ? 0 : 8) | (on(x, y, 256 - ly) ? 0 : 2);
            ASSERT_EQ(pixel(m, x, y, 4), want) << x << "," << y;
        }
}

TEST_F(ColoredPaint, BandListFormRoundTrips) {
    kx_device model = device_of(4, kx_cinfo_polarity_subtractive, 4, 2);
    install(&model, 4, 4);
    // Forty components force the mask past 32 bits and the bases past one byte. The device needs
    // no procedures, as it only describes the colour model.
    kx_device forty = kx_make_prototype(sizeof(kx_device), "forty", 10, 10, 72, 72,
                                        kx_make_color_info(40, 40, kx_cinfo_polarity_subtractive, 40,
                                                           kx_cinfo_no_gray_index, 1, 1, 2, 2, "t"),
                                        {});
    kx_device_color dc{};
    dc.type = kx_dc_type_ht_colored;
    dc.colors.colored.c_ht = pgs->device_halftone;
    dc.colors.colored.num_components = 40;
    dc.colors.colored.alpha = 65535;
    dc.colors.colored.c_base[1] = 1;
    dc.colors.colored.c_base[33] = 1;
    dc.colors.colored.c_level[0] = 200;
    dc.colors.colored.c_level[35] = 3;
    dc.colors.colored.c_level[39] = 1;
    // The mask must have a bit for each component with a level, here 0, 35 and 39. The 1 is
    // widened first, as a shift by 39 would overflow an int.
    dc.colors.colored.plane_mask = (kx_color_index{1} << 39) | (kx_color_index{1} << 35) | 1;
    std::uint8_t buf[64];
    // Too small on purpose: the failed write reports the size it needs, and the second call passes
    // that back.
    std::uint32_t size = 2;
    ASSERT_EQ(dc.type->write(&dc, nullptr, &forty, 0, buf, &size), kq_error_rangecheck);
    // flags, 5 packed base bytes, the mask as two numbers, three levels.
    EXPECT_EQ(size, 1u + 5 + 1 + 2 + 2 + 1 + 1);
    ASSERT_EQ(dc.type->write(&dc, nullptr, &forty, 0, buf, &size), 0);
    EXPECT_EQ(buf[0], 3 | 8);
    // Two levels need one base bit per component, placed at bit i % 8 of byte 1 + i / 8. Component
    // 33 therefore lands on bit 1 of byte 5.
    EXPECT_EQ(buf[1], 0x02);   // base of component 1
    EXPECT_EQ(buf[5], 0x02);   // base of component 33
    EXPECT_EQ(buf[6], 0x01);   // low 32 bits of the mask: component 0
    EXPECT_EQ(buf[7], 0x88);   // high: components 35 and 39
    kq_imager_state& pis = *pgs;
    kx_device_color back{};
    // Success returns the number of bytes consumed. The halftone is not in the data; it comes from
    // the imager state.
    ASSERT_EQ(kx_dc_ht_colored_read(&back, &pis, nullptr, &forty, 0, buf, size, env.mem()), static_cast<int>(size));
    EXPECT_EQ(back.colors.colored.plane_mask, (kx_color_index{1} << 39) | (kx_color_index{1} << 35) | 1);
    EXPECT_TRUE(kx_dc_ht_colored_equal(&back, &dc));
    // Truncated at each field, and no halftone.
    for (std::uint32_t cut : {0u, 3u, 6u, 7u, 9u})
        EXPECT_EQ(kx_dc_ht_colored_read(&back, &pis, nullptr, &forty, 0, buf, cut, env.mem()), kq_error_rangecheck)
            << cut;
    // Unchanged against its saved form; only the levels when they change.
    kx_device_color_saved saved_dc{};
    dc.type->save_dc(&dc, &saved_dc);
    std::uint32_t none = 16;
    // A result of 1 with size 0 means nothing has to be written.
    EXPECT_EQ(dc.type->write(&dc, &saved_dc, &forty, 0, buf, &none), 1);
    EXPECT_EQ(none, 0u);
    kx_device_color next = dc;
    next.colors.colored.c_level[35] = 4;
    next.colors.colored.alpha = 100;
    // The size is both input and output, so it is set back to the full buffer before each new
    // write.
    size = sizeof buf;
    ASSERT_EQ(next.type->write(&next, &saved_dc, &forty, 0, buf, &size), 0);
    EXPECT_EQ(buf[0], 2 | 4);
    kx_device_color merged{};
    // Needs the earlier colour as prior, because the unchanged bases were not written.
    ASSERT_EQ(kx_dc_ht_colored_read(&merged, &pis, &dc, &forty, 0, buf, size, env.mem()), static_cast<int>(size));
    EXPECT_EQ(merged.colors.colored.c_base[33], 1);   // kept from the previous colour
    EXPECT_EQ(merged.colors.colored.c_level[35], 4u);
    EXPECT_EQ(merged.colors.colored.alpha, 100);
    // A colour of another component count, or an offset, cannot be written.
    kx_device_color four = dc;
    four.colors.colored.num_components = 4;
    EXPECT_EQ(four.type->write(&four, nullptr, &forty, 0, buf, &size), kq_error_unregistered);
    EXPECT_EQ(dc.type->write(&dc, nullptr, &forty, 1, buf, &size), kq_error_unregistered);
    kx_device_halftone* held = pgs->device_halftone;
    pgs->device_halftone = nullptr;
    EXPECT_EQ(kx_dc_ht_colored_read(&back, &pis, nullptr, &forty, 0, buf, size, env.mem()), kq_error_unregistered);
    // Put back so that the state releases its halftone when the fixture frees it.
    pgs->device_halftone = held;
    // Non-zero components: the mask and the bases.
    kx_color_index bits = 0;
    ASSERT_EQ(dc.type->get_nonzero_comps(&dc, &forty, &bits), 0);
    // Components 1 and 33 have a base but no level, so the mask alone would miss them. The 3
    // covers components 0 and 1.
    EXPECT_EQ(bits, (kx_color_index{1} << 39) | (kx_color_index{1} << 35) | (kx_color_index{1} << 33) | 3);
}

TEST_F(HtRender, HalftonedGrayFillsEndToEnd) {
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    kx_device_memory* mdev = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&mdev, &mem_mono_device, env.mem(), -1, nullptr), 0);
    mdev->width = 24;
    mdev->height = 12;
    mdev->bitmap_allocator = env.mem();
    // Width, height and allocator are set first because the bitmap is created from them once the
    // device is installed.
    ASSERT_EQ(kq_setdevice(pgs, mdev), 0);
    const kq_matrix mat{1, 0, 0, 1, 0, 0};
    // With the identity matrix the path coordinates are device pixels. The clip box is in
    // fixed-point units, 256 to a pixel.
    ASSERT_EQ(kq_setmatrix(pgs, &mat), 0);
    kq_fixed_rect box{{0, 0}, {24 * 256, 12 * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    // Without adjustment the fill covers just the 20 x 10 pixels inside the path, which the exact
    // count relies on.
    ASSERT_EQ(kq_setfilladjust(pgs, 0, 0), 0);
    const std::uint8_t t[16] = {1, 129, 33, 161, 193, 65, 225, 97, 49, 177, 17, 145, 241, 113, 209, 81};
    kq_halftone ht{};
    ht.type = kq_ht_type_threshold;
    ht.params.threshold = {4, 4, {}, {t, 16}, nullptr};
    ASSERT_EQ(kq_sethalftone(pgs, &ht), 0);
    // White and black are asked of the device, so the test does not depend on which bit value
    // means white. The temporary vector lives until the call has returned.
    const kx_color_index white = mdev->procs.encode_color(mdev, std::vector<kx_color_value>{65535}.data());
    const kx_color_index black = mdev->procs.encode_color(mdev, std::vector<kx_color_value>{0}.data());
    ASSERT_NE(white, black);
    for (double g : {0.5, 0.0, 1.0}) {
        ASSERT_EQ(kq_setgray(pgs, g), 0);
        // The path is built anew for each gray, since filling consumes it.
        ASSERT_EQ(kq_moveto(pgs, 2, 1), 0);
        ASSERT_EQ(kq_lineto(pgs, 22, 1), 0);
        ASSERT_EQ(kq_lineto(pgs, 22, 11), 0);
        ASSERT_EQ(kq_lineto(pgs, 2, 11), 0);
        ASSERT_EQ(kq_fill(pgs), 0);
        // Gray 0.5 is 16380: q = floor(257 * 16380 / 32761) = 128, so the
        // pixels whose threshold is at most 128 show white.
        int whites = 0;
        for (int y = 1; y < 11; ++y)
            for (int x = 2; x < 22; ++x) {
                const bool w = g == 0.5 ? t[(y % 4) * 4 + x % 4] <= 128 : g == 1.0;
                const kx_color_index got = (mdev->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
                ASSERT_EQ(got, w ? white : black) << "gray " << g << " at " << x << "," << y;
                whites += w;
            }
        // Each row of the 4 x 4 table has two thresholds of at most 128, so every 20 pixel row
        // shows 10 white ones, and ten rows make 100.
        if (g == 0.5) { EXPECT_EQ(whites, 100); }
    }
    // The state has to let go of mdev before the test gives up its own hold on it; after that the
    // pointer must not be used.
    ASSERT_EQ(kq_nulldevice(pgs), 0);
    kx_device_retain(mdev, false);
    kq_state_free_chain(pgs);
}

}  // namespace
}  // namespace corvane
