// Tests of the visual trace hooks with a recording viewer.
#include "base/core/vis_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace corvane {
namespace {

// A viewer that writes each call as a line of text.
struct recorder {
    // Lines are pushed in the order the viewer procedures run, so comparing whole vectors checks
    // the sequence as well as the arguments.
    std::vector<std::string> calls;

    // The recorder travels in the interface's host pointer, which SetUp fills with &rec. The cast
    // is unchecked, so an interface used with these procedures must carry a recorder there.
    static recorder& of(vd_trace_interface* I) { return *static_cast<recorder*>(I->host); }
    // Numbers are taken as double so that one helper serves the different signatures. A format
    // with fewer conversions than arguments is fine, because snprintf ignores the surplus.
    static void add(vd_trace_interface* I, const char* fmt, double a = 0, double b = 0,
                    double c = 0, double d = 0, double e = 0, double f = 0) {
        // snprintf cuts a longer line to fit, so a formatted call keeps at most 159 characters.
        char buf[160];
        std::snprintf(buf, sizeof buf, fmt, a, b, c, d, e, f);
        of(I).calls.push_back(buf);
    }
    // The lambdas are matched to the members of vd_trace_procs by position, so their order here
    // must follow the order of the struct.
    static vd_trace_procs procs() {
        return {
            [](vd_trace_interface* I) { add(I, "begin"); },
            [](vd_trace_interface* I) { add(I, "end"); },
            [](vd_trace_interface* I, double x, double y) { add(I, "moveto %g %g", x, y); },
            [](vd_trace_interface* I, double x, double y) { add(I, "lineto %g %g", x, y); },
            [](vd_trace_interface* I, double a, double b, double c, double d, double e,
               double f) { add(I, "curveto %g %g %g %g %g %g", a, b, c, d, e, f); },
            [](vd_trace_interface* I, double x, double y, double r) {
                add(I, "circle %g %g %g", x, y, r);
            },
            [](vd_trace_interface* I, double x, double y, double r) {
                add(I, "round %g %g %g", x, y, r);
            },
            [](vd_trace_interface* I, double x, double y, unsigned long c) {
                add(I, "pixel %g %g %g", x, y, static_cast<double>(c));
            },
            [](vd_trace_interface* I) { add(I, "stroke"); },
            [](vd_trace_interface* I, unsigned long c) {
                add(I, "color %g", static_cast<double>(c));
            },
            [](vd_trace_interface* I, unsigned int w) { add(I, "width %g", w); },
            [](vd_trace_interface* I, double x, double y, const char* s) {
                add(I, "text %g %g", x, y);
                // add() formats numbers alone, so the string is appended to the line just pushed:
                // "text 100 200" becomes "text 100 200 hi".
                of(I).calls.back() += std::string(" ") + s;
            },
        };
    }
};

class VisTrace : public ::testing::Test {
protected:
    void SetUp() override {
        // Scale 2 and -1 about (10, 20), shifted by (100, 200).
        iface = {&rec, 2, -1, 10, 20, 100, 200, recorder::procs()};
    }
    // vd_trace1 is global while iface belongs to the fixture, so the pointer is cleared before
    // iface is destroyed.
    void TearDown() override { vd_trace1 = nullptr; }
    // Hands over the recorded lines and empties the log, so a check sees just the calls made since
    // the previous take().
    std::vector<std::string> take() {
        auto c = rec.calls;
        rec.calls.clear();
        return c;
    }
    recorder rec;
    vd_trace_interface iface{};
};

using calls = std::vector<std::string>;

TEST_F(VisTrace, NothingHappensWithoutAViewer) {
    vd_trace1 = nullptr;
    // -7 is a marker: a hook that stored a point despite the missing viewer would overwrite it.
    vd_px = vd_py = -7;
    const vd_int_point pts[2] = {{1, 2}, {3, 4}};
    vd_impl_moveto(1, 2);
    vd_impl_lineto(1, 2);
    vd_impl_lineto_multi(pts, 2);
    vd_impl_curveto(1, 2, 3, 4, 5, 6);
    vd_impl_text(1, 2, "t", 3);
    vd_impl_pixel(1, 2, 3);
    vd_impl_circle(1, 2, 3, 4);
    vd_impl_round(1, 2, 3, 4);
    vd_impl_bar(1, 2, 3, 4, 5, 6);
    vd_impl_rect(1, 2, 3, 4, 5, 6);
    vd_impl_square(1, 2, 3, 4);
    vd_impl_quad(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    vd_impl_curve(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(vd_px, -7);
    EXPECT_EQ(vd_py, -7);
    EXPECT_TRUE(rec.calls.empty());
    // Flags are kept with or without a viewer, the character taken modulo 128.
    vd_setflag('a', 1);
    // 'b' is 98, and 98 + 128 = 226 has the same low seven bits, so the flag lands in slot 98, the
    // one read below as vd_flags['b'].
    vd_setflag(static_cast<char>('b' + 128), 2);
    EXPECT_EQ(vd_flags['a'], 1);
    EXPECT_EQ(vd_flags['b'], 2);
}

TEST_F(VisTrace, PathHooksMapPointsAndRememberTheLast) {
    vd_trace1 = &iface;
    vd_impl_moveto(11, 21);   // (1 * 2 + 100, -1 + 200)
    EXPECT_EQ(take(), calls{"moveto 102 199"});
    // The remembered point is the mapped one, 102 and 199, not the 11 and 21 passed in.
    EXPECT_EQ(vd_px, 102);
    EXPECT_EQ(vd_py, 199);
    const vd_int_point pts[2] = {{10, 20}, {12, 18}};
    // The viewer gets one lineto per point. The second maps as (12 - 10) * 2 + 100 = 104 and (18 -
    // 20) * -1 + 200 = 202, and is the point remembered.
    vd_impl_lineto_multi(pts, 2);
    EXPECT_EQ(take(), (calls{"lineto 100 200", "lineto 104 202"}));
    EXPECT_EQ(vd_px, 104);
    vd_impl_curveto(10, 20, 11, 20, 12, 19);
    EXPECT_EQ(take(), calls{"curveto 100 200 102 200 104 201"});
    // After a curve the end point is remembered, not a control point: (19 - 20) * -1 + 200 = 201.
    EXPECT_EQ(vd_py, 201);
}

TEST_F(VisTrace, FigureHooksCallTheViewerInOrder) {
    vd_trace1 = &iface;
    // Lambdas without captures convert to plain function pointers, so a case is just a call and
    // the lines it should leave. Colour comes first in the cases that set one, and the circle's
    // radius of 3 arrives unscaled although x is scaled by 2.
    const struct {
        void (*draw)();
        calls expect;
    } cases[] = {
        {[] { vd_impl_text(10, 20, "hi", 7); }, {"color 7", "text 100 200 hi"}},
        {[] { vd_impl_pixel(11, 20, 5); }, {"pixel 102 200 5"}},
        {[] { vd_impl_circle(10, 20, 3, 9); }, {"color 9", "width 1", "circle 100 200 3"}},
        {[] { vd_impl_round(10, 20, 4, 9); }, {"color 9", "width 1", "round 100 200 4"}},
        {[] { vd_impl_bar(10, 20, 12, 19, 3, 1); },
         {"color 1", "width 3", "begin", "moveto 100 200", "lineto 104 201", "end", "stroke"}},
        {[] { vd_impl_rect(10, 20, 11, 19, 2, 1); },
         {"color 1", "width 2", "begin", "moveto 100 200", "lineto 100 201", "lineto 102 201",
          "lineto 102 200", "lineto 100 200", "end", "stroke"}},
        // Half sides are not scaled.
        {[] { vd_impl_square(10, 20, 5, 2); },
         {"color 2", "width 1", "begin", "moveto 95 195", "lineto 105 195", "lineto 105 205",
          "lineto 95 205", "lineto 95 195", "end", "stroke"}},
        {[] { vd_impl_quad(10, 20, 11, 20, 11, 19, 10, 19, 4, 3); },
         {"color 3", "width 4", "begin", "moveto 100 200", "lineto 102 200", "lineto 102 201",
          "lineto 100 201", "lineto 100 200", "end", "stroke"}},
        {[] { vd_impl_curve(10, 20, 11, 20, 11, 19, 10, 19, 1, 3); },
         {"color 3", "width 1", "begin", "moveto 100 200", "curveto 102 200 102 201 100 201",
          "end", "stroke"}},
    };
    // take() empties the log after each case, so the cases do not depend on one another.
    for (const auto& c : cases) {
        c.draw();
        EXPECT_EQ(take(), c.expect) << c.expect.back();
    }
}

}  // namespace
}  // namespace corvane
