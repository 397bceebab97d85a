// PCL XL shapes on a 300 dpi page compared with the same shapes drawn by
// cairo, an independent rasteriser (no antialiasing, the same device
// matrix: 600 units per inch, y down): rectangles, a rounded rectangle, an
// ellipse, a pie, a chord, a polyline and Bezier curves from point lists,
// filled and outlined with a pen 10 units wide, under both fill rules.  The
// two pages may differ only on pixels along edges (our fills take every
// pixel a shape touches, cairo's the pixels whose centres it covers).
#include <gtest/gtest.h>

#if defined(CORVANE_HAVE_CAIRO)

#include <cairo.h>

#include <cmath>
#include <string>
#include <vector>

#include "pclxl/pxl_interp.h"
#include "pclxl/testing/pxl_instance_fixture.h"
#include "pclxl/testing/pxl_shapes_job.h"

namespace corvane {
namespace {

using testing::pxl_job;
using testing::shape_curves;
using testing::shape_job;
using testing::shape_line;

constexpr double shape_pi = 3.14159265358979323846;

// The same shapes with cairo on an A8 surface (0 or 255 per pixel).
std::vector<bool> cairo_page(int width, int height, bool even_odd) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_scale(cr, 0.5, 0.5);   // 600 units per inch at 300 dpi
    cairo_set_fill_rule(cr, even_odd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_set_line_width(cr, 10);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    auto paint = [&] {
        cairo_fill_preserve(cr);
        cairo_stroke(cr);
    };
    auto ellipse_arc = [&](double cx, double cy, double rx, double ry, double a1, double a2, bool pie) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        if (pie) cairo_move_to(cr, 0, 0);
        cairo_arc_negative(cr, 0, 0, 1, a1, a2);
        cairo_close_path(cr);
        cairo_restore(cr);
    };
    cairo_rectangle(cr, 100, 100, 900, 400);
    paint();
    // Rounded rectangle: corners of radius 100.
    cairo_new_sub_path(cr);
    cairo_arc(cr, 1900 - 100, 100 + 100, 100, -shape_pi / 2, 0);
    cairo_arc(cr, 1900 - 100, 500 - 100, 100, 0, shape_pi / 2);
    cairo_arc(cr, 1100 + 100, 500 - 100, 100, shape_pi / 2, shape_pi);
    cairo_arc(cr, 1100 + 100, 100 + 100, 100, shape_pi, 3 * shape_pi / 2);
    cairo_close_path(cr);
    paint();
    ellipse_arc(2400, 300, 400, 200, 0, -2 * shape_pi, false);
    paint();
    // Pie from (700, 1000) (angle 0) to (400, 700) (angle -90 degrees),
    // clockwise on the page: decreasing angles with y down.
    ellipse_arc(400, 1000, 300, 300, 0, -shape_pi / 2, true);
    paint();
    // Chord from (900, 700) to (1500, 1300): angles -135 and 45 degrees.
    ellipse_arc(1200, 1000, 300, 300, -3 * shape_pi / 4, -7 * shape_pi / 4, false);
    paint();
    cairo_new_path(cr);
    cairo_move_to(cr, shape_line[0], shape_line[1]);
    for (std::size_t i = 2; i < shape_line.size(); i += 2) cairo_line_to(cr, shape_line[i], shape_line[i + 1]);
    paint();
    cairo_move_to(cr, shape_curves[0], shape_curves[1]);
    cairo_curve_to(cr, shape_curves[2], shape_curves[3], shape_curves[4], shape_curves[5], shape_curves[6],
                   shape_curves[7]);
    cairo_curve_to(cr, 1900, 1400, 1000, 1000, 600, 1900);
    paint();
    cairo_surface_flush(surface);
    std::vector<bool> bits(static_cast<std::size_t>(width) * height);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) bits[static_cast<std::size_t>(y) * width + x] = data[y * stride + x] != 0;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return bits;
}

class PxlShapesCairo : public testing::pxl_instance_fixture,
                       public ::testing::WithParamInterface<bool> {};

TEST_P(PxlShapesCairo, MatchCairoButForEdgePixels) {
    const bool even_odd = GetParam();
    pxl_job j;
    j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    shape_job(j, even_odd);
    ASSERT_EQ(feed(stream(j)), std::vector<int>{0});
    const int w = md->width, h = md->height;
    std::vector<bool> ours(static_cast<std::size_t>(w) * h);
    long ink = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            ours[static_cast<std::size_t>(y) * w + x] = (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
            ink += ours[static_cast<std::size_t>(y) * w + x];
        }
    const std::vector<bool> theirs = cairo_page(w, h, even_odd);
    auto at = [&](const std::vector<bool>& b, int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < h && b[static_cast<std::size_t>(y) * w + x];
    };
    // A differing pixel must lie on an edge of both pictures: within one
    // pixel of ink and of no ink in each.
    long differ = 0, off_edge = 0;
    std::string first;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (at(ours, x, y) == at(theirs, x, y)) continue;
            ++differ;
            bool edge = true;
            for (const std::vector<bool>* b : {static_cast<const std::vector<bool>*>(&ours), &theirs}) {
                bool on = false, off = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) (at(*b, x + dx, y + dy) ? on : off) = true;
                edge = edge && on && off;
            }
            if (!edge && off_edge++ == 0) first = std::to_string(x) + "," + std::to_string(y);
        }
    EXPECT_GT(ink, 200000);
    EXPECT_EQ(off_edge, 0) << "first at " << first << "; " << differ << " pixels differ";
}

INSTANTIATE_TEST_SUITE_P(FillRules, PxlShapesCairo, ::testing::Values(false, true));

}  // namespace
}  // namespace corvane

#else
TEST(PxlShapesCairo, NeedsCairo) { GTEST_SKIP() << "built without cairo"; }
#endif
