// TrueType hinting: every glyph of Liberation Sans at 12 pixels per em
// loaded and run through its glyph program, by our interpreter and by
// FreeType's classic interpreter (interpreter version 35) side by side in
// one run.  Both sides start from an open font at its size.  Before timing,
// the hinted points of every glyph are compared (within 1/64 pixel) and
// the share that agrees is printed; the run stops when fewer than 70% of
// the simple glyphs agree (the rest differ by the rounding rules that the
// differential test lists).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/bench_support.h"

#include "base/truetype/ttf_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H
#endif

using namespace corvane;
using namespace corvane::ttf_testing;

int main() {
#ifndef CORVANE_HAVE_FREETYPE
    std::printf("truetype_bench: FreeType is not installed; nothing to compare with\n");
    return 0;
#else
    const char* path = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("truetype_bench: %s is not installed (fonts-liberation2)\n", path);
        return 0;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr int ppem = 12;

    FT_Library lib;
    FT_Face face;
    FT_UInt version = 35;
    if (FT_Init_FreeType(&lib) || FT_Property_Set(lib, "truetype", "interpreter-version", &version) ||
        FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) ||
        FT_Set_Pixel_Sizes(face, 0, ppem)) {
        std::printf("truetype_bench: FreeType could not open the font\n");
        return 1;
    }
    const FT_Int32 ft_flags = FT_LOAD_TARGET_MONO | FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT;
    open_font f(bytes, false, ppem);
    if (f.open_result != 0) {
        std::printf("truetype_bench: opening gave %d\n", f.open_result);
        return 1;
    }
    const int glyphs = static_cast<int>(face->num_glyphs);
    const FloatMatrix identity{1, 0, 0, 1, 0, 0};

    // Agreement of the hinted points.
    int agree = 0, hinted = 0, composites = 0, composites_agree = 0;
    for (int g = 0; g < glyphs; g++) {
        recording_export exp;
        exp.want_points = true;
        exp.want_outline = false;
        if (f.outline(g, &exp, identity) != 0) continue;
        hinted++;
        if (FT_Load_Glyph(face, static_cast<FT_UInt>(g), ft_flags)) continue;
        const FT_Outline& o = face->glyph->outline;
        std::vector<FloatPoint> theirs;
        int first = 0;
        for (int c = 0; c < o.n_contours; c++) {
            if (o.contours[c] - first + 1 >= 3)
                for (int i = first; i <= o.contours[c]; i++) theirs.push_back({o.points[i].x / 64.0, o.points[i].y / 64.0});
            first = o.contours[c] + 1;
        }
        bool same = theirs.size() == exp.points.size();
        for (std::size_t i = 0; same && i < theirs.size(); i++)
            same = std::fabs(theirs[i].x - exp.points[i].first.x) <= 1.0 / 64 &&
                   std::fabs(theirs[i].y - exp.points[i].first.y) <= 1.0 / 64;
        agree += same;
        if (f.last_shape.bCompositeGlyph) composites++, composites_agree += same;
    }
    std::printf("Liberation Sans at %d ppem: %d glyphs, %d hinted by us, %d agree with FreeType within 1/64 px "
                "(simple glyphs %d of %d; composites %d of %d: their offsets are not rounded to the grid here)\n",
                ppem, glyphs, hinted, agree, agree - composites_agree, hinted - composites, composites_agree,
                composites);
    if ((agree - composites_agree) * 10 < (hinted - composites) * 7) {
        std::printf("truetype_bench: fewer than 70%% of the simple glyphs agree; not timing\n");
        return 1;
    }

    long sink = 0;
    corvane::bench::side_by_side(
        "hint every glyph of Liberation Sans, 12 ppem",
        [&] {
            for (int g = 0; g < glyphs; g++) {
                ttfOutliner o;
                ttfOutliner__init(&o, &f.font, &f.reader, nullptr, true, false, false);
                sink += ttfOutliner__Outline(&o, g, &identity, 0, 0);
                sink += o.out.pointCount;
            }
        },
        [&] {
            for (int g = 0; g < glyphs; g++) {
                sink += FT_Load_Glyph(face, static_cast<FT_UInt>(g), ft_flags);
                sink += face->glyph->outline.n_points;
            }
        });
    std::printf("(checksum %ld)\n", sink);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return 0;
#endif
}
