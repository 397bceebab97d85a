// Type 42 metrics of real fonts against FreeType as an independent oracle:
// for every glyph of the Liberation and DejaVu files the Debian packages
// install, the advance width equals FreeType's unscaled advance.  (Boxes
// are not compared: the box stored in a glyph's header, which is all that
// can be read without the outliner, differs from the control box of the
// points in thousands of DejaVu glyphs.)
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/font/type42.h"
#include "base/testing/test_env.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H

namespace corvane {
namespace {

std::vector<std::string> font_files() {
    std::vector<std::string> out;
    for (const char* dir : {"/usr/share/fonts/truetype/liberation", "/usr/share/fonts/truetype/liberation2",
                            "/usr/share/fonts/truetype/dejavu"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".ttf") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Type42FreeType, AdvancesMatch) {
    const auto files = font_files();
    bool liberation = false, dejavu = false;
    for (const auto& f : files) {
        liberation |= f.find("Liberation") != std::string::npos;
        dejavu |= f.find("DejaVu") != std::string::npos;
    }
    if (!liberation || !dejavu) GTEST_SKIP() << "the Liberation and DejaVu fonts are not installed";
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    long glyphs_checked = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        tt_testing::bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        testing::test_env env;
        auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, nullptr, "test font")));
        f->FontType = ft_TrueType;
        f->proc_data = &data;
        f->string_proc = tt_testing::bytes_string_proc;
        ASSERT_EQ(kq_type42_font_init(f, 0), 0);
        FT_Face face;
        ASSERT_EQ(FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face), 0);
        ASSERT_EQ(static_cast<std::uint32_t>(face->num_glyphs), f->numGlyphs);
        const double upem = f->unitsPerEm;
        for (std::uint32_t gi = 0; gi < f->numGlyphs; ++gi) {
            ASSERT_EQ(FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
            float sbw[8] = {};
            ASSERT_EQ(kq_type42_default_get_metrics(f, gi, 4, sbw), 0) << gi;
            ASSERT_EQ(std::lround(sbw[2] * upem), face->glyph->metrics.horiAdvance) << "glyph " << gi;
            ++glyphs_checked;
            // Vertical metrics are absent from these fonts: -15.
            EXPECT_EQ(kq_type42_default_get_metrics(f, gi, 1, sbw), kq_error_rangecheck);
        }
        FT_Done_Face(face);
        kq_free_object(env.mem(), f, "test font");
    }
    FT_Done_FreeType(lib);
    EXPECT_GT(glyphs_checked, 10000);
}

}  // namespace
}  // namespace corvane
#endif
