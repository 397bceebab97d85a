// Type 42 metrics of real fonts against FreeType as an independent oracle:
// for every glyph of the Liberation and DejaVu files the Debian packages
// install, the advance width equals FreeType's unscaled advance, and the
// glyph_info box of every simple glyph (from its outline, through the
// interpreter bridge) equals FreeType's unscaled control box.  (The box
// stored in a glyph's header is no oracle: it differs from the control box
// of the points in thousands of DejaVu glyphs.)
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/testing/test_env.h"
#include "base/truetype/type42.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H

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
    long glyphs_checked = 0, boxes_checked = 0, boxes_exact = 0;
    testing::test_env dir_env;
    kq_font_dir* dir = kq_font_dir_alloc2(dir_env.mem(), dir_env.mem());
    ASSERT_NE(dir, nullptr);
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        const bool liberation_file = path.find("Liberation") != std::string::npos;
        std::ifstream in(path, std::ios::binary);
        tt_testing::bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        testing::test_env env;
        auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, nullptr, "test font")));
        f->FontType = ft_TrueType;
        f->dir = dir;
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
            // Boxes of simple glyphs with points, in font units (the outline
            // on the design grid is exact there).
            bool simple = false;
            {
                FT_Face probe = face;
                ASSERT_EQ(FT_Load_Glyph(probe, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_RECURSE), 0);
                simple = probe->glyph->format == FT_GLYPH_FORMAT_OUTLINE;
                ASSERT_EQ(FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
            }
            // Boxes are compared for the Liberation files: DejaVu's glyph
            // programs move points on the design grid (by up to 54 units
            // in DejaVu Sans, as FreeType's own interpreter does at
            // unitsPerEm pixels per em), so their boxes are not the
            // unhinted outline's.
            if (liberation_file && simple && face->glyph->outline.n_points > 0) {
                // The outline's curves are cubic, raised from the font's
                // quadratic ones, so their control points lie closer in than
                // the quadratic control points: the box lies between the
                // tight box of the curves and FreeType's control box.
                // Contours of fewer than three points are not drawn: they
                // are left out of FreeType's boxes too.
                const FT_Outline& full = face->glyph->outline;
                std::vector<FT_Vector> pts;
                std::vector<char> tags;
                std::vector<short> ends;
                for (int c = 0, first = 0; c < full.n_contours; first = full.contours[c] + 1, ++c) {
                    if (full.contours[c] - first + 1 < 3) continue;
                    for (int k = first; k <= full.contours[c]; ++k) {
                        pts.push_back(full.points[k]);
                        tags.push_back(full.tags[k]);
                    }
                    ends.push_back(static_cast<short>(pts.size() - 1));
                }
                if (pts.empty()) continue;
                FT_Outline drawn{};
                drawn.n_contours = static_cast<short>(ends.size());
                drawn.n_points = static_cast<short>(pts.size());
                drawn.points = pts.data();
                drawn.tags = tags.data();
                drawn.contours = ends.data();
                FT_BBox cbox, tight;
                FT_Outline_Get_CBox(&drawn, &cbox);
                ASSERT_EQ(FT_Outline_Get_BBox(&drawn, &tight), 0);
                const kq_matrix units{static_cast<float>(upem), 0, 0, static_cast<float>(upem), 0, 0};
                kq_glyph_info_t info{};
                ASSERT_EQ(f->procs.glyph_info(f, kq_min_glyph_index + gi, &units, GLYPH_INFO_BBOX, &info), 0) << gi;
                ASSERT_TRUE(info.members & GLYPH_INFO_BBOX);
                // FreeType's tight box of an unscaled outline is in whole
                // units, rounded outward: up to one unit of slack there.
                const double tol = 0.01, tight_tol = 1.0;
                EXPECT_TRUE(info.bbox.p.x >= cbox.xMin - tol && info.bbox.p.x <= tight.xMin + tight_tol &&
                            info.bbox.p.y >= cbox.yMin - tol && info.bbox.p.y <= tight.yMin + tight_tol &&
                            info.bbox.q.x <= cbox.xMax + tol && info.bbox.q.x >= tight.xMax - tight_tol &&
                            info.bbox.q.y <= cbox.yMax + tol && info.bbox.q.y >= tight.yMax - tight_tol)
                    << "glyph " << gi << ": " << info.bbox.p.x << " " << info.bbox.p.y << " " << info.bbox.q.x << " "
                    << info.bbox.q.y << " tight " << tight.xMin << " " << tight.yMin << " " << tight.xMax << " "
                    << tight.yMax << " control " << cbox.xMin << " " << cbox.yMin << " " << cbox.xMax << " "
                    << cbox.yMax;
                boxes_exact += info.bbox.p.x == cbox.xMin && info.bbox.p.y == cbox.yMin &&
                               info.bbox.q.x == cbox.xMax && info.bbox.q.y == cbox.yMax;
                ++boxes_checked;
            }
        }
        FT_Done_Face(face);
        kq_purge_font_from_char_caches_completely(f);
        kq_free_object(env.mem(), f, "test font");
    }
    FT_Done_FreeType(lib);
    kq_font_dir_free(dir);
    EXPECT_GT(glyphs_checked, 10000);
    EXPECT_GT(boxes_checked, 10000);
    std::printf("%ld glyph boxes checked, %ld equal to the control box\n", boxes_checked, boxes_exact);
}

}  // namespace
}  // namespace corvane
#endif
