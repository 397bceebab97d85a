// Every glyph of an installed TrueType font, outlined through the bridge
// and filled as a character on a 1-bit memory device, gets the same pixels
// whether small glyphs may be filled row by row or always go through the
// band scan: upright at a few sizes up to 300 pixels per em, and slanted and
// turned.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/device/mem_device.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_scan.h"
#include "base/state/imager_state.h"
#include "base/truetype/ttf_bridge_test_support.h"

namespace corvane {
namespace {

TEST(TtfGlyphRows, EveryGlyphGetsTheBandScansPixels) {
    const char* file = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << file << " is not installed";
    testing::test_env env;
    bridge_testing::t42_font f;
    ASSERT_GE(f.make(env.mem(), bridge_testing::read_file(file)), 0);
    kq_setgridfittt(f.dir, 0);

    kq_imager_state is = kx_imager_state_template();
    is.log_op = lop_default;
    kx_device_color black{};
    set_nonclient_dev_color(&black, 1);
    kx_fill_params params{};
    params.rule = kx_rule_winding_number;
    params.adjust = {-1, -1};   // a character
    params.flatness = 0.2f;

    const double turn = std::acos(-1.0) / 7;   // about 26 degrees
    const struct {
        const char* what;
        double xx, xy, yx, yy;
        int side;   // of the device, in pixels; the origin at a quarter of it
        int step;   // every step-th glyph
    } sizes[] = {
        {"9 ppem", 9, 0, 0, 9, 40, 1},
        {"20 ppem", 20, 0, 0, 20, 80, 1},
        {"37 ppem", 37, 0, 0, 37, 150, 1},
        // Glyphs several words of columns wide, still filled as characters.
        {"300 ppem", 300, 0, 0, 300, 1200, 5},
        {"slanted 24 ppem", 24, 0, 7, 24, 110, 1},
        {"turned 17 ppem", 17 * std::cos(turn), 17 * std::sin(turn), -17 * std::sin(turn), 17 * std::cos(turn), 80, 1},
    };
    const bool saved = fill_glyph_rows_enabled;
    for (const auto& sz : sizes) {
        kx_device_memory md{};
        kq_make_mem_mono_device(&md, env.mem(), nullptr);
        md.width = md.height = sz.side;
        md.bitmap_allocator = env.mem();
        ASSERT_GE(md.procs.open_device(&md), 0);
        const float o = static_cast<float>(sz.side / 4);
        const kq_matrix m{static_cast<float>(sz.xx), static_cast<float>(sz.xy), static_cast<float>(sz.yx),
                          static_cast<float>(sz.yy), o, o};
        auto fill = [&](path* p, bool rows) {
            for (int y = 0; y < md.height; ++y) std::memset(md.line_ptrs[y], 0, md.raster);
            fill_glyph_rows_enabled = rows;
            const int code = md.procs.fill_path(&md, &is, p, &params, &black, nullptr);
            fill_glyph_rows_enabled = saved;
            std::vector<std::uint8_t> bits;
            for (int y = 0; y < md.height; ++y) bits.insert(bits.end(), md.line_ptrs[y], md.line_ptrs[y] + md.raster);
            EXPECT_EQ(code, 0);
            return bits;
        };
        int differing = 0, inked = 0;
        for (int gi = 0; gi < static_cast<int>(f.font->numGlyphs); gi += sz.step) {
            path p;
            kx_path_init_local(&p, env.mem());
            ASSERT_GE(f.outline(gi, m, &p), 0) << sz.what << ", glyph " << gi;
            const std::vector<std::uint8_t> scan = fill(&p, false);
            const std::vector<std::uint8_t> rows = fill(&p, true);
            kx_path_free(&p, "test");
            if (rows != scan && differing++ < 5) ADD_FAILURE() << sz.what << ": glyph " << gi << " differs";
            for (std::uint8_t b : scan) inked += b != 0;
        }
        EXPECT_EQ(differing, 0) << sz.what;
        EXPECT_GT(inked, 0) << sz.what << ": nothing was painted";
        md.procs.close_device(&md);
    }
    f.release();
}

}  // namespace
}  // namespace corvane
