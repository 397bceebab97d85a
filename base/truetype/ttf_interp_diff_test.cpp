// Hinted outlines against FreeType's classic interpreter (interpreter
// version 35): the printable ASCII glyphs of Liberation Sans, Serif and
// Mono at 9 to 24 pixels per em must agree point for point within 1/64
// pixel.  Glyphs known to differ are listed below with the rule of this
// interpreter that explains the difference; any other difference fails.
// Skipped when FreeType or the fonts are not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/truetype/ttf_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H
#endif

namespace corvane {
namespace {

using namespace ttf_testing;

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef CORVANE_HAVE_FREETYPE
// Why a glyph differs, and by how much it may.
//  - kInterpolation: IP and IUP interpolate between the scaled 26.6
//    original positions with MulDiv_Round; FreeType interpolates between
//    unscaled font units.  The results are 1/64 or 2/64 pixel apart.
//  - kRoundingBoundary: such a 1/64 difference in an interpolated point
//    puts a distance on the other side of a rounding boundary, and a later
//    rounded move (MDRP, MIRP, ROUND) lands a whole pixel away.
enum reason { kInterpolation, kRoundingBoundary };
double allowed(reason r) { return r == kInterpolation ? 2.0 / 64 : 1.0; }

struct known_difference {
    const char* font;
    char ch;
    reason why;
};
// Glyphs whose hinted points differ from FreeType's at some of the sizes.
const known_difference kKnown[] = {
#include "base/truetype/ttf_interp_diff_known.inc"
};

std::vector<FloatPoint> our_points(open_font& f, int glyph, int* code) {
    recording_export exp;
    exp.want_points = true;
    exp.want_outline = false;
    *code = f.outline(glyph, &exp, FloatMatrix{1, 0, 0, 1, 0, 0});
    std::vector<FloatPoint> pts;
    for (auto& p : exp.points) pts.push_back(p.first);
    return pts;
}

std::vector<FloatPoint> freetype_points(FT_Face face, int glyph) {
    std::vector<FloatPoint> pts;
    if (FT_Load_Glyph(face, static_cast<FT_UInt>(glyph), FT_LOAD_TARGET_MONO | FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT))
        return pts;
    const FT_Outline& o = face->glyph->outline;
    int first = 0;
    for (int c = 0; c < o.n_contours; c++) {
        if (o.contours[c] - first + 1 >= 3)
            for (int i = first; i <= o.contours[c]; i++) pts.push_back({o.points[i].x / 64.0, o.points[i].y / 64.0});
        first = o.contours[c] + 1;
    }
    return pts;
}
#endif

TEST(TrueTypeHinting, AgreesWithFreeTypeClassicInterpreter) {
#ifndef CORVANE_HAVE_FREETYPE
    GTEST_SKIP() << "FreeType (libfreetype-dev) is not installed: the oracle is missing";
#else
    const char* fonts[] = {"LiberationSans-Regular", "LiberationSerif-Regular", "LiberationMono-Regular"};
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_UInt version = 35;
    ASSERT_EQ(FT_Property_Set(lib, "truetype", "interpreter-version", &version), 0);
    std::map<std::pair<std::string, char>, reason> known;
    for (const auto& k : kKnown) known[{k.font, k.ch}] = k.why;
    std::set<std::pair<std::string, char>> seen;
    int compared = 0, fonts_found = 0;
    for (const char* name : fonts) {
        const std::string path = std::string("/usr/share/fonts/truetype/liberation2/") + name + ".ttf";
        const std::vector<std::uint8_t> bytes = read_file(path);
        if (bytes.empty()) continue;
        fonts_found++;
        FT_Face face;
        ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face), 0);
        for (int ppem = 9; ppem <= 24; ppem++) {
            ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(ppem)), 0);
            open_font f(bytes, false, static_cast<float>(ppem));
            ASSERT_EQ(f.open_result, 0) << name << " at " << ppem;
            for (char ch = 0x21; ch < 0x7F; ch++) {
                const int glyph = static_cast<int>(FT_Get_Char_Index(face, static_cast<FT_ULong>(ch)));
                int code;
                const std::vector<FloatPoint> ours = our_points(f, glyph, &code);
                const std::vector<FloatPoint> theirs = freetype_points(face, glyph);
                compared++;
                bool same = code == 0 && ours.size() == theirs.size();
                double worst = 0;
                for (std::size_t i = 0; same && i < ours.size(); i++) {
                    worst = std::fmax(worst, std::fmax(std::fabs(ours[i].x - theirs[i].x), std::fabs(ours[i].y - theirs[i].y)));
                    same = worst <= 1.0 / 64;
                }
                if (same) continue;
                seen.insert({name, ch});
                const auto k = known.find({name, ch});
                if (k == known.end() || code != 0 || ours.size() != theirs.size() || worst > allowed(k->second))
                    ADD_FAILURE() << name << " '" << ch << "' at " << ppem << " ppem differs (result " << code
                                  << ", points " << ours.size() << " vs " << theirs.size() << ", worst " << worst << ")";
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    if (fonts_found == 0) GTEST_SKIP() << "the Liberation 2 fonts (fonts-liberation2) are not installed";
    // A listed glyph that agrees everywhere now is listed for nothing.
    for (const auto& k : kKnown)
        EXPECT_TRUE(seen.count({k.font, k.ch})) << k.font << " '" << k.ch << "' agrees now: drop it from the list";
    EXPECT_GT(compared, 0);
#endif
}

}  // namespace
}  // namespace corvane
