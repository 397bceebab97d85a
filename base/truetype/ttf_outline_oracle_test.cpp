// Every glyph of the Liberation and DejaVu fonts, outlined on the design
// grid (glyph programs off) and scaled to 100 pixels per em, against FreeType's unhinted outline
// of the same glyph (quadratic segments raised to cubics), point for point
// within 1/64 pixel; advances too.  Skipped when the font files or FreeType
// are not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/truetype/ttf_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#endif

namespace corvane {
namespace {

using namespace ttf_testing;

// Decodes each glyph of a font twice, once with the outliner under test and once with FreeType,
// and checks that both give the same shape. Both results become lists of contours in pixels and
// pass through canonical(), so that differences in how a path is written down drop out before the
// comparison. The test then pairs contours by index and lets contours_match() look for a common
// starting point, since only the start may differ, not the order or direction. The first mismatch
// in a glyph becomes its failure message.
constexpr double kTolerance = 1.0 / 64;
constexpr int kPixelsPerEm = 100;
// FreeType outlines at 64 times the size and scales them down, so that its
// own rounding to 1/64 pixel does not enter the comparison.
constexpr int kFreeTypeOversample = 64;

// A segment does not store its starting point: that is the end of the segment before it, or the
// contour's start for the first one. For an 'L' the control points stay zero and carry no meaning.
struct seg {
    char kind;           // 'L' or 'C'
    FloatPoint c1, c2;   // control points of a curve
    FloatPoint end;
};
struct contour {
    FloatPoint start;
    std::vector<seg> segs;
};

// The tolerance applies to each axis separately and includes the limit. With 1/64 (0.015625), a
// point off by 0.015 in both x and y passes although it is about 0.021 away.
bool same_point(const FloatPoint& a, const FloatPoint& b, double tol) {
    return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol;
}

// Distance of c from the segment a-b.
double off_chord(const FloatPoint& a, const FloatPoint& b, const FloatPoint& c) {
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    // When a and b coincide there is no direction to project on, so t is 0 and the result is the
    // plain distance from a.
    double t = len2 > 0 ? ((c.x - a.x) * dx + (c.y - a.y) * dy) / len2 : 0;
    // Clamping makes points beyond the ends count as far away: for a = (0,0), b = (10,0), c =
    // (12,0), t falls from 1.2 to 1 and the distance is 2, not 0. A curve that overshoots its end
    // is therefore not taken for a line.
    t = std::fmax(0, std::fmin(1, t));
    return std::hypot(a.x + t * dx - c.x, a.y + t * dy - c.y);
}

// The same shape in one form: degenerate curves as lines, no zero-length
// lines, closed by an explicit line.
contour canonical(const contour& in) {
    contour out{in.start, {}};
    FloatPoint cur = in.start;
    auto add = [&](seg s) {
        // This test has to come before the zero-length one, so that a curve collapsed to a single
        // point first becomes a line and is then dropped.
        if (s.kind == 'C' && off_chord(cur, s.end, s.c1) < 1e-4 && off_chord(cur, s.end, s.c2) < 1e-4) s.kind = 'L';
        // A dropped line leaves cur where it was, so the next segment is measured from the last
        // point kept.
        if (s.kind == 'L' && same_point(cur, s.end, 1e-9)) return;
        out.segs.push_back(s);
        cur = s.end;
    };
    for (const seg& s : in.segs) add(s);
    // If the path already returned to its start, this line has zero length and add() discards it;
    // an open path gains one more segment. Either way the last segment ends at the start, which
    // contours_match() relies on.
    add(seg{'L', {}, {}, in.start});
    return out;
}

bool contours_match(const contour& ours, const contour& theirs, std::string* why) {
    if (ours.segs.size() != theirs.segs.size()) {
        *why = "segment count " + std::to_string(ours.segs.size()) + " vs " + std::to_string(theirs.segs.size());
        return false;
    }
    const std::size_t n = ours.segs.size();
    // Two contours without segments match whatever their start points are.
    if (n == 0) return true;
    // Our contour may start at another point of the same closed path.
    for (std::size_t r = 0; r < n; r++) {
        // The path is closed, so segment r begins where its predecessor ends, and for r = 0 that
        // is the last segment. With n = 4 and r = 1 the start is the end of segment 0 and the
        // order tried is 1, 2, 3, 0.
        const FloatPoint start = ours.segs[(r + n - 1) % n].end;
        if (!same_point(start, theirs.start, kTolerance)) continue;
        bool ok = true;
        for (std::size_t i = 0; i < n && ok; i++) {
            const seg& a = ours.segs[(r + i) % n];
            const seg& b = theirs.segs[i];
            // The chord's start comes from the FreeType side, which stores no segment starts; our
            // own start already agreed with it within the tolerance.
            const FloatPoint from = i == 0 ? theirs.start : theirs.segs[i - 1].end;
            ok = same_point(a.end, b.end, kTolerance);
            if (ok && a.kind == 'C' && b.kind == 'C')
                ok = same_point(a.c1, b.c1, kTolerance) && same_point(a.c2, b.c2, kTolerance);
            else if (ok && a.kind != b.kind) {
                // A nearly straight curve on one side, a line on the other.
                const seg& c = a.kind == 'C' ? a : b;
                ok = off_chord(from, b.end, c.c1) <= kTolerance && off_chord(from, b.end, c.c2) <= kTolerance;
            }
        }
        // A failed rotation is not final: several points may lie within the tolerance of the
        // start, so the remaining ones are still tried.
        if (ok) return true;
    }
    *why = "no rotation of our contour matches";
    return false;
}

std::vector<contour> our_contours(const recording_export& exp) {
    std::vector<contour> out;
    for (const path_op& op : exp.ops) {
        // A contour must open with 'M', since the other kinds append to the last contour. 'Z' is
        // ignored because canonical() closes the path: a square recorded as M L L L L Z yields
        // four segments.
        if (op.kind == 'M') out.push_back(contour{op.p[0], {}});
        else if (op.kind == 'L') out.back().segs.push_back(seg{'L', {}, {}, op.p[0]});
        else if (op.kind == 'C') out.back().segs.push_back(seg{'C', op.p[0], op.p[1], op.p[2]});
    }
    for (contour& c : out) c = canonical(c);
    return out;
}

// A file that cannot be opened and an empty one both give an empty vector, which the test treats
// as not installed.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef CORVANE_HAVE_FREETYPE
// The callbacks receive this through FreeType's user pointer. cur is the pen position, needed
// because a quadratic segment is passed without its starting point.
struct ft_collect {
    std::vector<contour> contours;
    FloatPoint cur{};
};
FloatPoint ftp(const FT_Vector* v) {
    // FreeType's 26.6 values at 64 times the size are divided by 64 * 64 = 4096, so one of its
    // units is 1/4096 pixel here.
    return FloatPoint{v->x / (64.0 * kFreeTypeOversample), v->y / (64.0 * kFreeTypeOversample)};
}

std::vector<contour> freetype_contours(FT_Face face, int glyph, double* advance) {
    ft_collect col;
    *advance = -1;
    // A failed load returns no contours and leaves the advance at -1, which no glyph of zero or
    // positive width can match.
    if (FT_Load_Glyph(face, static_cast<FT_UInt>(glyph), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return {};
    *advance = face->glyph->linearHoriAdvance / (65536.0 * kFreeTypeOversample);
    // Zeroed shift and delta make FreeType pass the coordinates through unchanged.
    FT_Outline_Funcs funcs{};
    funcs.move_to = [](const FT_Vector* to, void* u) {
        auto* c = static_cast<ft_collect*>(u);
        c->contours.push_back(contour{ftp(to), {}});
        c->cur = ftp(to);
        return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* u) {
        auto* c = static_cast<ft_collect*>(u);
        c->contours.back().segs.push_back(seg{'L', {}, {}, ftp(to)});
        c->cur = ftp(to);
        return 0;
    };
    funcs.conic_to = [](const FT_Vector* ctl, const FT_Vector* to, void* u) {
        auto* c = static_cast<ft_collect*>(u);
        const FloatPoint p0 = c->cur, q = ftp(ctl), p3 = ftp(to);
        // Raising a quadratic to a cubic puts each control point two thirds of the way from an end
        // to the quadratic's control. From (0,0) around (3,3) to (6,0), the controls are (2,2) and
        // (4,2).
        const FloatPoint c1{p0.x + 2.0 / 3 * (q.x - p0.x), p0.y + 2.0 / 3 * (q.y - p0.y)};
        const FloatPoint c2{p3.x + 2.0 / 3 * (q.x - p3.x), p3.y + 2.0 / 3 * (q.y - p3.y)};
        c->contours.back().segs.push_back(seg{'C', c1, c2, p3});
        c->cur = p3;
        return 0;
    };
    funcs.cubic_to = [](const FT_Vector* a, const FT_Vector* b, const FT_Vector* to, void* u) {
        auto* c = static_cast<ft_collect*>(u);
        c->contours.back().segs.push_back(seg{'C', ftp(a), ftp(b), ftp(to)});
        c->cur = ftp(to);
        return 0;
    };
    FT_Outline_Decompose(&face->glyph->outline, &funcs, &col);
    // Contours of fewer than three points draw nothing here.
    const FT_Outline& o = face->glyph->outline;
    std::vector<contour> kept;
    int first = 0;
    for (int i = 0; i < o.n_contours && i < static_cast<int>(col.contours.size()); i++) {
        // FreeType stores the index of each contour's last point, so end points 1 and 4 mean
        // contours of 2 and 3 points: the first is dropped, the second kept. The count must come
        // from here, as the decomposed segments no longer show it.
        if (o.contours[i] - first + 1 >= 3) kept.push_back(canonical(col.contours[i]));
        // Moves on for dropped contours too, or the next point count would be too large.
        first = o.contours[i] + 1;
    }
    return kept;
}
#endif

// The parameter is the path of a font file; the fixture holds no state.
class TrueTypeOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(TrueTypeOracle, DesignGridOutlinesEqualUnhintedFreeType) {
#ifndef CORVANE_HAVE_FREETYPE
    GTEST_SKIP() << "FreeType (libfreetype-dev) is not installed: the oracle is missing";
#else
    const std::string path = GetParam();
    const std::vector<std::uint8_t> bytes = read_file(path);
    if (bytes.empty()) GTEST_SKIP() << path << " is not installed (fonts-liberation, fonts-dejavu-core)";

    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    // FreeType reads from this buffer without copying it, so bytes must outlive the face.
    ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face), 0);
    // In 26.6 points this is 6400, and at 72 dpi a point is a pixel, giving 6400 pixels per em.
    const FT_F26Dot6 size = kPixelsPerEm * kFreeTypeOversample * 64;
    ASSERT_EQ(FT_Set_Char_Size(face, size, size, 72, 72), 0);

    // The second argument selects the design grid, so the outline is not rounded to pixels before
    // the matrix scales it.
    open_font f(bytes, true);
    ASSERT_EQ(f.open_result, 0);
    // The outliner alone: glyph programs do move points on the design grid
    // (DejaVu's by up to two font units, as FreeType's own interpreter does),
    // so they are switched off here; the hinted outlines have their own test.
    f.font.patented = true;
    // Maps one em to 100 pixels: in a font of 1000 units per em, x = 500 comes out as 50.
    const FloatMatrix m{kPixelsPerEm, 0, 0, kPixelsPerEm, 0, 0};
    int failures = 0, composites = 0;
    for (int g = 0; g < face->num_glyphs; g++) {
        double ft_advance;
        const std::vector<contour> theirs = freetype_contours(face, g, &ft_advance);
        recording_export exp;
        const int code = f.outline(g, &exp, m);
        if (f.last_shape.bCompositeGlyph) composites++;
        std::string why;
        // With instructions switched off a glyph that has some reports 8 and
        // keeps its design outline.
        bool ok = code == 0 || code == fPatented;
        if (!ok) why = "outline result " + std::to_string(code);
        const std::vector<contour> ours = our_contours(exp);
        if (ok && ours.size() != theirs.size()) {
            ok = false;
            why = "contour count " + std::to_string(ours.size()) + " vs " + std::to_string(theirs.size());
        }
        // Stops at the first contour that differs, so the message names that one.
        for (std::size_t c = 0; ok && c < ours.size(); c++) {
            ok = contours_match(ours[c], theirs[c], &why);
            if (!ok) why = "contour " + std::to_string(c) + ": " + why;
        }
        if (ok && std::fabs(exp.width.x - ft_advance) > kTolerance) {
            ok = false;
            why = "advance " + std::to_string(exp.width.x) + " vs " + std::to_string(ft_advance);
        }
        // Every bad glyph is counted, but only the first ten are described, to keep a broken font
        // from flooding the log; the check after the loop reports the total.
        if (!ok && ++failures <= 10) ADD_FAILURE() << path << " glyph " << g << ": " << why;
    }
    EXPECT_EQ(failures, 0) << path;
    // Guards against a run that passes without reaching the composite code; a small font may have
    // no composites.
    if (face->num_glyphs > 100) { EXPECT_GT(composites, 0) << "composite glyphs were exercised"; }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
#endif
}

// Each path is a test of its own, so a missing font skips only its own case.
INSTANTIATE_TEST_SUITE_P(
    Fonts, TrueTypeOracle,
    ::testing::Values("/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationMono-BoldItalic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationMono-Italic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSans-BoldItalic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSans-Italic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-BoldItalic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Italic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSerif-Bold.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSerif-BoldItalic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSerif-Italic.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationMono-BoldItalic.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationMono-Italic.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSans-BoldItalic.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSans-Italic.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSerif-Bold.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSerif-BoldItalic.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSerif-Italic.ttf",
                      "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"));

}  // namespace
}  // namespace corvane
