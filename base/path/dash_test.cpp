// Dash expansion: the pieces, moves and cap notes for open and wrapping
// closed subpaths, dashes under half a pixel, dots at vertices, adapted
// patterns, zero-length segments and the bounds on the walk.  The expected
// outlines were worked out by hand from the pattern and the path lengths
// (one user unit is one pixel, 256 fixed units).
#include "base/path/dash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/memory/heap.h"
#include "base/path/flatten.h"
#include "base/path/path_test_support.h"
#include "base/state/imager_state.h"

namespace corvane {
namespace {

using testing::rec_close;
using testing::rec_dash;
using testing::rec_line;
using testing::rec_start;
using testing::seg_rec;
using testing::same_point;
using testing::segments_of;

constexpr segment_notes H = sn_dash_head, T = sn_dash_tail, N = sn_not_first;

class Dash : public testing::path_fixture {
protected:
    void SetUp() override { pis = kx_imager_state_template(); }
    void TearDown() override {
        kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
        path_fixture::TearDown();
    }
    void set_dash(std::vector<float> pattern, double offset = 0) {
        ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, pattern.data(),
                              static_cast<std::uint32_t>(pattern.size()), offset, env.mem()),
                  0);
    }
    // A polyline through the points, optionally closed.
    path* polyline(std::vector<kq_fixed_point> pts, bool closed = false) {
        path* p = new_path();
        EXPECT_EQ(kx_path_add_point(p, pts[0].x, pts[0].y), 0);
        for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(kx_path_add_line(p, pts[i].x, pts[i].y), 0);
        if (closed) {
            EXPECT_EQ(kx_path_close_subpath(p), 0);
        }
        return p;
    }
    std::vector<seg_rec> expand(const path* from) {
        path* to = new_path();
        EXPECT_EQ(kx_path_add_dash_expansion(from, to, &pis), 0);
        return segments_of(to);
    }
    kq_imager_state pis;
};

TEST_F(Dash, OpenLine) {
    set_dash({2, 1});
    const std::vector<seg_rec> want = {
        rec_start(0, 0),    rec_line(512, 0, T),        // first dash: start cap
        rec_start(768, 0),  rec_line(1280, 0, H | T),
        rec_start(1536, 0), rec_line(2048, 0, H | T),
        rec_start(2304, 0), rec_line(2560, 0, H),       // last dash: end cap
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {2560, 0}})), want);
}

TEST_F(Dash, OffsetStartsInAGap) {
    set_dash({2, 1}, 2.5);   // half the gap left, then dashes at 0.5 .. 2.5 ...
    const std::vector<seg_rec> want = {
        rec_start(128, 0), rec_line(640, 0, H | T),
        rec_start(896, 0), rec_line(1024, 0, H),
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {1024, 0}})), want);
}

TEST_F(Dash, ClosedSquareWrapsItsFirstDash) {
    // Perimeter 40 with dashes of 6 and gaps of 3: the dash from 36 runs on
    // through the start corner into the first 6 units, as one piece chain.
    set_dash({6, 3});
    const std::vector<seg_rec> want = {
        rec_start(0, 2304),    rec_line(0, 2560, H | T),    rec_line(1280, 2560, H | T),
        rec_start(2048, 2560), rec_line(2560, 2560, H | T), rec_line(2560, 1536, H | T),
        rec_start(2560, 768),  rec_line(2560, 0, H | T),    rec_line(1792, 0, H | T),
        rec_start(1024, 0),    rec_line(0, 0, H | T),       rec_line(0, 1536, H | T),
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {0, 2560}, {2560, 2560}, {2560, 0}}, true)), want);

    // All ink: the outline comes back closed.
    set_dash({100, 1});
    const std::vector<seg_rec> whole = {
        rec_start(0, 0), rec_line(0, 2560, H | T), rec_line(2560, 2560, H | T),
        rec_line(2560, 0, H | T), rec_close(0, 0, H | T),
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {0, 2560}, {2560, 2560}, {2560, 0}}, true)), whole);

    // Starting in a gap there is no wrap: the closed square dashes like an
    // open one, with the dash caps at both ends of every dash.
    set_dash({6, 3}, 7);
    const auto gapped = expand(polyline({{0, 0}, {0, 2560}, {2560, 2560}, {2560, 0}}, true));
    ASSERT_FALSE(gapped.empty());
    EXPECT_EQ(gapped[0], rec_start(0, 512));
}

TEST_F(Dash, NotesAcrossSegments) {
    // The second segment continues the first (a flattened curve): a dash
    // running over the vertex keeps that, a dash starting after a gap does not.
    set_dash({3, 1});
    path* p = new_path();
    ASSERT_EQ(kx_path_add_point(p, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(p, 2560, 0), 0);
    ASSERT_EQ(kx_path_add_line_notes(p, 5120, 0, N), 0);
    const std::vector<seg_rec> want = {
        rec_start(0, 0),    rec_line(768, 0, T),
        rec_start(1024, 0), rec_line(1792, 0, H | T),
        rec_start(2048, 0), rec_line(2560, 0, H | T), rec_line(2816, 0, H | T | N),
        rec_start(3072, 0), rec_line(3840, 0, H | T),
        rec_start(4096, 0), rec_line(4864, 0, H | T),
        // The last gap ends on the end point: the next dash starts there.
        rec_start(5120, 0), rec_dash(5120, 0, 2560, 0, H),
    };
    EXPECT_EQ(expand(p), want);
}

TEST_F(Dash, PiecesUnderHalfAPixelAreDashSegments) {
    set_dash({0.25f, 1});
    const std::vector<seg_rec> want = {
        rec_start(0, 0),    rec_dash(64, 0, 1024, 0, T),
        rec_start(320, 0),  rec_dash(384, 0, 1024, 0, H | T),
        rec_start(640, 0),  rec_dash(704, 0, 1024, 0, H | T),
        rec_start(960, 0),  rec_dash(1024, 0, 1024, 0, H),
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {1024, 0}})), want);
}

TEST_F(Dash, DotsAtVertices) {
    set_dash({0, 2});
    const std::vector<seg_rec> want = {
        rec_start(0, 0),     rec_dash(0, 0, 512, 0, T),
        rec_start(512, 0),   rec_dash(512, 0, 512, 0, H | T),
        rec_start(512, 512), rec_dash(512, 512, 0, 512, H),
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {512, 0}, {512, 512}})), want);
}

TEST_F(Dash, BoundariesStayWhereTheyBelongAlongALongSegment) {
    // Long segments crossed by a thousand elements or more: every boundary
    // lies within a fixed unit of the point at its distance along the
    // segment, however many boundaries came before it.
    struct drift_case {
        const char* name;
        kq_fixed_point a, b;
        std::vector<float> pattern;
    };
    const std::vector<drift_case> cases = {
        {"dots", {100, 200}, {100 + 2560000 + 77, 200 + 768000 + 131}, {0, 2.7f}},
        {"backwards", {512000 + 77, 153600 + 131}, {0, 0}, {1.3f, 1.3f}},
        {"steep, with dots", {5, 9}, {5 + 1000, 9 + 230400}, {0.9f, 0.1f, 0, 0.7f}},
    };
    for (const drift_case& c : cases) {
        set_dash(c.pattern);
        const std::vector<seg_rec> out = expand(polyline({c.a, c.b}));
        const double dx = double(c.b.x) - c.a.x, dy = double(c.b.y) - c.a.y;
        const double len = std::hypot(dx, dy) / 256;
        // Every point but the first and the last ends an element, in order.
        ASSERT_GT(out.size(), 1000u) << c.name;
        double gone = 0, worst = 0;
        for (std::size_t i = 1; i + 1 < out.size(); ++i) {
            gone += c.pattern[(i - 1) % c.pattern.size()];
            const double ex = c.a.x + dx * gone / len, ey = c.a.y + dy * gone / len;
            worst = std::max({worst, std::fabs(out[i].pt.x - ex), std::fabs(out[i].pt.y - ey)});
        }
        EXPECT_LE(worst, 1.0) << c.name;
    }
}

TEST_F(Dash, ALineOfWholePeriodsEndsOnADotDespiteItsRoundedEnds) {
    // Units of 1/1016 inch at 72 dpi: one fixed unit is about 0.055 units.
    // A line of 3200 units, 20 periods of a dotted pattern, ends at 58053.5
    // fixed units, which the device grid rounds to 58053: the last dot lies
    // half a fixed unit beyond the end and still belongs there.  Two and a
    // half fixed units short, it does not.
    pis.ctm.xx = static_cast<float>(72.0 / 1016);
    pis.ctm.yy = static_cast<float>(-72.0 / 1016);
    set_dash({0, 160});
    const struct {
        fixed end;
        int dots;
    } cases[] = {{58053, 21}, {58054, 21}, {58051, 20}};
    for (const auto& c : cases) {
        for (const bool vertical : {false, true}) {
            const kq_fixed_point b = vertical ? kq_fixed_point{0, c.end} : kq_fixed_point{c.end, 0};
            const std::vector<seg_rec> out = expand(polyline({{0, 0}, b}));
            int dots = 0;
            kq_fixed_point last{-1, -1};
            for (std::size_t i = 1; i < out.size(); ++i) {
                if (out[i].type == s_dash && same_point(out[i].pt, out[i - 1].pt)) {
                    ++dots;
                    last = out[i].pt;
                }
            }
            EXPECT_EQ(dots, c.dots) << c.end << (vertical ? " vertical" : "");
            if (c.dots == 21) {
                EXPECT_TRUE(same_point(last, b)) << c.end << (vertical ? " vertical" : "");
            }
        }
    }
}

TEST_F(Dash, AdaptFitsWholePatternsPerSegment) {
    set_dash({2, 2});
    pis.line_params.dash_params.adapt = 1;
    // 6 units take 2 patterns scaled by 0.75; 4 units take 1 unscaled.
    const std::vector<seg_rec> want = {
        rec_start(0, 0),    rec_line(384, 0, T),
        rec_start(768, 0),  rec_line(1152, 0, H | T),
        rec_start(1536, 0), rec_line(1536, 512, H | T),
        rec_start(1536, 1024), rec_dash(1536, 1024, 0, 1024, H),
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {1536, 0}, {1536, 1024}})), want);
}

TEST_F(Dash, LengthsAreInUserSpace) {
    // Device space scaled by 2: a 10-pixel line is 5 units long.
    pis.ctm.xx = 2;
    pis.ctm.yy = -2;
    set_dash({2, 1});
    const std::vector<seg_rec> want = {
        rec_start(0, 0),    rec_line(1024, 0, T),
        rec_start(1536, 0), rec_line(2560, 0, H),
    };
    EXPECT_EQ(expand(polyline({{0, 0}, {2560, 0}})), want);
}

TEST_F(Dash, ZeroLengthSegments) {
    set_dash({20, 1});
    path* p = polyline({{0, 0}, {0, 0}, {2560, 0}});
    // Butt caps: the zero-length segment cannot show and is passed over.
    EXPECT_EQ(expand(p), (std::vector<seg_rec>{rec_start(0, 0), rec_line(2560, 0, 0)}));
    // A round start cap would show it as a dot: it stays, with length 0.
    pis.line_params.start_cap = kq_cap_round;
    EXPECT_EQ(expand(p), (std::vector<seg_rec>{rec_start(0, 0), rec_line(0, 0, T), rec_line(2560, 0, 0)}));
}

TEST_F(Dash, NoPatternCopies) {
    path* p = polyline({{0, 0}, {100, 0}, {100, 100}}, true);
    EXPECT_EQ(expand(p), segments_of(p));
}

TEST_F(Dash, Failures) {
    set_dash({1e-6f, 1e-6f});
    path* p = polyline({{0, 0}, {256000, 0}});
    path* to = new_path();
    // A pattern far finer than the path stops at the bound.
    EXPECT_EQ(kx_path_add_dash_expansion_bounded(p, to, &pis, 1000), kq_error_limitcheck);
    // A singular CTM has no user-space lengths.
    set_dash({2, 1});
    pis.ctm.xx = 0;
    path* to2 = new_path();
    EXPECT_EQ(kx_path_add_dash_expansion(p, to2, &pis), kq_error_undefinedresult);
}

TEST_F(Dash, PiecesOutsideTheVisibleBoxAreLeftOut) {
    // A 100-pixel line, dashes of 2 with gaps of 1 (one subpath each), seen
    // through x 40..50: the dashes there are those of the whole expansion;
    // the first dash stays unless it may go, and the last one, followed by
    // nothing drawn, comes at the end.
    set_dash({2, 1}, 0.5);
    const path* line = polyline({{0, 0}, {25600, 0}});
    const std::vector<seg_rec> all = expand(line);
    ASSERT_EQ(all.size() % 2, 0u);
    const kq_fixed_rect box{{40 * 256, -256}, {50 * 256, 256}};
    for (const bool first_may_go : {false, true}) {
        std::vector<seg_rec> want;
        for (std::size_t i = 0; i < all.size(); i += 2) {
            const fixed x0 = all[i].pt.x, x1 = all[i + 1].pt.x;
            const bool shows = x1 >= box.p.x && x0 <= box.q.x;
            if (shows || (i == 0 && !first_may_go) || i + 2 == all.size()) {
                want.push_back(all[i]);
                want.push_back(all[i + 1]);
            }
        }
        ASSERT_LT(want.size(), 20u);
        path* to = new_path();
        ASSERT_EQ(kx_path_add_dash_expansion_visible(line, to, &pis, &box, first_may_go, kx_dash_max_elements), 0);
        EXPECT_EQ(segments_of(to), want) << first_may_go;
    }
    // The walk is bounded as before: the pieces left out count.
    path* to = new_path();
    EXPECT_EQ(kx_path_add_dash_expansion_visible(line, to, &pis, &box, true, 20), kq_error_limitcheck);
}

// The bound grows with the path: each line adds 4 elements for each pixel
// it spans, at most 1024.  Five thousand lines each walking about a
// thousand elements (five million in all, past the bound of any one path):
// lines a thousand pixels long dashed every two pixels are walked, as a
// plot of thousands of dashed vectors is; lines of 3 pixels under a pattern
// 500 times finer, which only a near-singular CTM makes on a device, are
// refused.  The lines lie beyond the box, so the walk crosses them whole
// cycles at a time, counting every element.
// A sink takes the finished subpaths in batches: they and what is left at
// the end are, in order, the whole expansion's, with the pieces held at
// once never much more than a batch.  The cases cover wrapping closed
// subpaths (whose first dash is drawn last, continuing the last one), one
// dash all round, pieces left out and held, dots, and several subpaths.
TEST_F(Dash, ASinkTakesTheWholeExpansionInOrder) {
    struct sink_case {
        const char* name;
        std::vector<float> pattern;
        double offset;
        bool closed;
        const kq_fixed_rect* visible;
        bool last_may_go;
    };
    const kq_fixed_rect box{{30 * 256, -256}, {60 * 256, 40 * 256}};
    const sink_case cases[] = {
        {"open", {2, 1}, 0.5, false, nullptr, false},
        {"closed, wrapping", {3, 2}, 0, true, nullptr, false},
        {"closed, one dash all round", {1000, 1}, 0, true, nullptr, false},
        {"dots", {0, 2}, 0, false, nullptr, false},
        {"left out", {2, 1}, 0, false, &box, false},
        {"left out, closed", {3, 2}, 0, true, &box, true},
        {"left out, one dash all round", {1000, 1}, 0, true, &box, true},
    };
    struct taken {
        std::vector<seg_rec> segs;
        std::int32_t most = 0;
        int takes = 0;
    };
    for (const sink_case& c : cases) {
        SCOPED_TRACE(c.name);
        set_dash(c.pattern, c.offset);
        // Three subpaths: a long zigzag and two squares.
        path* from = polyline({{0, 0}, {25600, 2560}, {0, 5120}, {25600, 7680}, {2560, 10240}}, c.closed);
        for (const fixed y : {2560, 7680}) {
            ASSERT_EQ(kx_path_add_point(from, 10 * 256, y), 0);
            ASSERT_EQ(kx_path_add_line(from, 40 * 256, y), 0);
            ASSERT_EQ(kx_path_add_line(from, 40 * 256, y + 1280), 0);
            ASSERT_EQ(kx_path_add_line(from, 10 * 256, y + 1280), 0);
            if (c.closed) {
                ASSERT_EQ(kx_path_close_subpath(from), 0);
            }
        }
        path* all = new_path();
        ASSERT_EQ(kx_path_add_dash_expansion_visible(from, all, &pis, c.visible, true, kx_dash_max_elements,
                                                     c.last_may_go),
                  0);
        const std::vector<seg_rec> want = segments_of(all);
        ASSERT_GE(all->subpath_count, 3);
        for (const std::int32_t batch : {1, 2, 5}) {
            SCOPED_TRACE(batch);
            taken got;
            const kx_dash_sink sink{[](void* data, path* part) {
                                        auto* g = static_cast<taken*>(data);
                                        const std::vector<seg_rec> segs = segments_of(part);
                                        g->segs.insert(g->segs.end(), segs.begin(), segs.end());
                                        g->most = std::max(g->most, part->subpath_count);
                                        ++g->takes;
                                        return kx_path_new(part);
                                    },
                                    &got, batch};
            path* to = new_path();
            ASSERT_EQ(kx_path_add_dash_expansion_visible(from, to, &pis, c.visible, true, kx_dash_max_elements,
                                                         c.last_may_go, nullptr, &sink),
                      0);
            if (all->subpath_count > batch + 1) {
                EXPECT_GT(got.takes, 0);
            }
            EXPECT_LE(to->subpath_count, batch + 1);
            EXPECT_LE(got.most, batch + 2);
            const std::vector<seg_rec> rest = segments_of(to);
            got.segs.insert(got.segs.end(), rest.begin(), rest.end());
            EXPECT_EQ(got.segs, want);
        }
    }
    // A failure of the sink ends the walk with its code.
    set_dash({2, 1});
    const kx_dash_sink failing{[](void*, path*) -> int { return kq_error_vmerror; }, nullptr, 1};
    EXPECT_EQ(kx_path_add_dash_expansion_visible(polyline({{0, 0}, {25600, 0}}), new_path(), &pis, nullptr, true,
                                                 kx_dash_max_elements, false, nullptr, &failing),
              kq_error_vmerror);
}

TEST_F(Dash, TheBoundGrowsWithTheLengthOfEachSegment) {
    constexpr fixed P = 256;
    const kq_fixed_rect box{{0, 0}, {64 * P, 64 * P}};
    struct length_case {
        fixed length;
        float element;
        int code;
    };
    for (const length_case& c : {length_case{1000 * P, 1.0f, 0}, length_case{3 * P, 0.003f, kq_error_limitcheck}}) {
        SCOPED_TRACE(c.length);
        set_dash({c.element, c.element});
        path* from = new_path();
        for (int k = 0; k < 5000; ++k) {
            ASSERT_EQ(kx_path_add_point(from, 0, (100 + k % 50) * P), 0);
            ASSERT_EQ(kx_path_add_line(from, c.length, (100 + k % 50) * P), 0);
        }
        const std::int64_t per_line = c.length == 1000 * P ? 1024 : 16;
        EXPECT_EQ(kx_dash_element_bound(from), kx_dash_max_elements + 5000 * per_line);
        path* to = new_path();
        EXPECT_EQ(kx_path_add_dash_expansion_visible(from, to, &pis, &box, true, kx_dash_element_bound(from)),
                  c.code);
        // Either way past the bound of the path's size alone.
        path* fixed_bound = new_path();
        EXPECT_EQ(kx_path_add_dash_expansion_visible(from, fixed_bound, &pis, &box, true, kx_dash_max_elements),
                  kq_error_limitcheck);
    }
}

// A walk that stores nothing (no path to append to) meets its bound where
// the walk that stores its pieces does: the stroker makes it first for a
// stroke that may walk past the bound of any one path.  The smallest bound
// each walk takes, with and without a visible box, for open, closed,
// adapted and far-reaching paths.
TEST_F(Dash, AWalkThatStoresNothingMeetsTheSameBound) {
    constexpr fixed P = 256;
    const kq_fixed_rect box{{0, 0}, {64 * P, 64 * P}};
    struct walk_case {
        const char* name;
        std::vector<kq_fixed_point> pts;
        bool closed;
        std::vector<float> pattern;
        bool adapt;
        const kq_fixed_rect* visible;
        bool last_may_go;
    };
    const std::vector<kq_fixed_point> out_and_back = {{10 * P, 10 * P}, {150000 * P, 12 * P}, {20 * P, 30 * P}};
    const std::vector<kq_fixed_point> square = {{20 * P, 20 * P}, {900 * P, 25 * P}, {900 * P, 60 * P}, {30 * P, 50 * P}};
    const walk_case cases[] = {
        {"open, whole", {{0, 0}, {3000 * P, 40 * P}, {10 * P, 900 * P}}, false, {2, 1}, false, nullptr, false},
        {"closed, starting in a dash", square, true, {3, 1.5f}, false, nullptr, false},
        {"closed, seen through the box", square, true, {3, 1.5f}, false, &box, true},
        {"out and back, last kept", out_and_back, false, {2, 1}, false, &box, false},
        {"out and back, last may go", out_and_back, false, {0.3f, 0.7f, 1.1f}, false, &box, true},
        {"adapted, seen through the box", out_and_back, false, {2, 1}, true, &box, true},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        set_dash(c.pattern, 0.5);
        pis.line_params.dash_params.adapt = c.adapt;
        const path* from = polyline(c.pts, c.closed);
        auto walks = [&](bool store, std::int64_t most) {
            path* to = store ? new_path() : nullptr;
            const int code = kx_path_add_dash_expansion_visible(from, to, &pis, c.visible, true, most, c.last_may_go);
            EXPECT_TRUE(code == 0 || code == kq_error_limitcheck) << code;
            return code == 0;
        };
        std::int64_t lo = 1, hi = std::int64_t{1} << 22;   // refused at lo, taken at hi
        ASSERT_FALSE(walks(true, lo));
        ASSERT_TRUE(walks(true, hi));
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (walks(true, mid) ? hi : lo) = mid;
        }
        EXPECT_GT(hi, 8);
        EXPECT_TRUE(walks(false, hi)) << hi;
        EXPECT_FALSE(walks(false, hi - 1)) << hi;
    }
    pis.line_params.dash_params.adapt = 0;
}

// The pieces of an expansion that meet the box (not wholly beyond one of
// its sides), each with the point it starts from.
struct shown_piece {
    kq_fixed_point from;
    seg_rec piece;
    bool operator==(const shown_piece& o) const { return same_point(from, o.from) && piece == o.piece; }
};
std::ostream& operator<<(std::ostream& os, const shown_piece& s) {
    return testing::print_point(os, s.from) << " -> " << s.piece;
}
std::vector<shown_piece> shown_pieces(const std::vector<seg_rec>& segs, const kq_fixed_rect& box) {
    std::vector<shown_piece> out;
    kq_fixed_point at{}, start{};
    for (const seg_rec& r : segs) {
        if (r.type == s_start) {
            at = start = r.pt;
            continue;
        }
        const kq_fixed_point to = r.type == s_line_close ? start : r.pt;
        const bool beyond = std::max(at.x, to.x) < box.p.x || std::min(at.x, to.x) > box.q.x ||
                            std::max(at.y, to.y) < box.p.y || std::min(at.y, to.y) > box.q.y;
        if (!beyond) out.push_back({at, r});
        at = to;
    }
    return out;
}

// Lines running hundreds of thousands of pixels beyond the box, as the
// dashed hatching of a polygon far larger than the page draws them: the
// pieces that meet the box, and the last piece (which stroke adjustment
// remembers unless it may go), are those of the whole expansion, while the
// walk places only the elements near the box one by one.  Once the rest of
// a subpath lies beyond the box and the last piece may go, the walk stops
// (and meets no bound); otherwise whole cycles beyond the box are crossed at
// once, with the walk's own rounding (an adapted pattern's elements, scaled
// to fit the segment, round at every sum).
TEST_F(Dash, LongStretchesBeyondTheBoxCostOnlyTheElementsNearIt) {
    constexpr fixed P = 256;
    struct far_case {
        const char* name;
        std::vector<kq_fixed_point> pts;
        bool closed;
        std::vector<float> pattern;
        double offset;
        bool adapt;
    };
    const std::vector<far_case> cases = {
        {"leaves for good, as a hatch line", {{12 * P, 40 * P}, {173200 * P, -100000 * P}}, false, {2, 2}, 0, false},
        {"out and back", {{10 * P, 10 * P}, {150000 * P, 12 * P}, {20 * P, 30 * P}}, false, {2, 1}, 0.5, false},
        {"odd count, uneven elements", {{30 * P, 5 * P}, {-90000 * P, 77 * P + 13}, {40 * P + 101, 50 * P}}, false,
         {0.3f, 0.7f, 1.1f}, 0.25, false},
        {"closed, back to its start", {{20 * P, 20 * P}, {100000 * P, 25 * P}, {100000 * P, 60 * P}, {30 * P, 50 * P}},
         true, {3, 1.5f}, 0, false},
        {"adapted", {{10 * P, 10 * P}, {150000 * P, 12 * P}, {20 * P, 30 * P}}, false, {2, 1}, 0, true},
        {"adapted, entering from afar", {{-170000 * P - 77, 9 * P}, {50 * P, 20 * P + 3}, {60 * P, -100000 * P}},
         false, {0.3f, 1.7f, 0.9f}, 0.6, true},
    };
    const kq_fixed_rect box{{0, 0}, {64 * P, 64 * P}};
    for (const far_case& c : cases) {
        set_dash(c.pattern, c.offset);
        pis.line_params.dash_params.adapt = c.adapt;
        const path* from = polyline(c.pts, c.closed);
        path* whole_path = new_path();
        ASSERT_EQ(kx_path_add_dash_expansion(from, whole_path, &pis), 0) << c.name;
        const std::vector<seg_rec> whole = segments_of(whole_path);
        ASSERT_GT(whole.size(), 50000u) << c.name;
        const std::vector<shown_piece> want = shown_pieces(whole, box);
        ASSERT_GT(want.size(), 10u) << c.name;
        for (const bool last_may_go : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (last_may_go ? ", last may go" : ""));
            path* to = new_path();
            std::int64_t steps = -1;
            ASSERT_EQ(kx_path_add_dash_expansion_visible(from, to, &pis, &box, true, kx_dash_max_elements,
                                                         last_may_go, &steps),
                      0);
            const std::vector<seg_rec> got = segments_of(to);
            EXPECT_EQ(shown_pieces(got, box), want);
            if (!last_may_go) {
                // The last piece of the whole expansion, drawn last.
                ASSERT_GE(got.size(), 2u);
                EXPECT_EQ(got.back(), whole.back());
                EXPECT_TRUE(same_point(got[got.size() - 2].pt, whole[whole.size() - 2].pt));
            }
            EXPECT_LT(steps, 2000);
        }
        // Stopping counts nothing more toward the bound: a walk allowed a
        // few thousand elements is enough.
        if (!c.adapt && !c.closed && c.pts.size() == 2) {
            path* to = new_path();
            EXPECT_EQ(kx_path_add_dash_expansion_visible(from, to, &pis, &box, true, 4000, true), 0) << c.name;
        }
    }
    pis.line_params.dash_params.adapt = 0;
}

// Curves, and halves of huge ones, beyond one side of the visible box, left
// whole by the flattening (sn_far_curve): the walk meets their lines one at
// a time, so the expansion is that of the whole flattening, piece for piece,
// with the box and without, and the lines are never stored.
TEST_F(Dash, FarCurvesDashAsTheLinesTheyStandFor) {
    constexpr fixed P = 256;
    struct step {
        bool curve;
        kq_fixed_point p1, p2, p3;   // pixels; a line goes to p1
    };
    struct far_case {
        const char* what;
        std::vector<std::vector<step>> subpaths;   // the first step's p1 is the start
        std::vector<bool> closed;
        std::vector<float> pattern;
        float offset;
        fixed flat = 0;
        bool accurate = false;
        bool adapt = false;
        float dot_length = 0;
        bool huge = false;
    };
    const step through{true, {-1000, 60}, {1000, -20}, {4000, 30}};
    const std::vector<far_case> cases = {
        {"through the box", {{{false, {-4000, 20}, {}, {}}, through}}, {false}, {3, 2}, 0},
        {"flatness of a pixel, odd count", {{{false, {-4000, 20}, {}, {}}, through}}, {false}, {5, 1.5f, 2}, 1, 256},
        {"accurate", {{{false, {-4000, 20}, {}, {}}, through}}, {false}, {3, 2}, 0.5f, 0, true},
        {"adapted", {{{false, {-4000, 20}, {}, {}}, through}}, {false}, {3, 1}, 0, 0, false, true},
        {"dots", {{{false, {-4000, 20}, {}, {}}, through}}, {false}, {0, 4}, 0},
        // The first dash, drawn last, runs across the far curve again.
        {"closed, wrapping across a far curve",
         {{{false, {10, 10}, {}, {}}, {true, {-2000, 3000}, {-4000, 3000}, {-6000, 40}}, {false, {40, 20}, {}, {}}}},
         {true}, {20000, 5, 3, 5}, 0},
        {"an open subpath ending far, then another",
         {{{false, {30, 30}, {}, {}}, {false, {30, -10}, {}, {}}, {true, {100, -3000}, {2000, -3000}, {3000, -2000}}},
          {{false, {5, 5}, {}, {}}, {false, {60, 5}, {}, {}}}},
         {false, false}, {4, 4}, 0},
        // Control points on the end: the last lines of the flattening have
        // no length, and the end caps of what ends there depend on what
        // follows the curve.
        {"reaching its end early, then a line in",
         {{{false, {3000, 4000}, {}, {}}, {true, {100, 1000}, {100, 1000}, {100, 1000}}, {false, {30, 30}, {}, {}}}},
         {false}, {2, 3}, 0, 0, false, false, 0.001f},
        {"reaching its end early, ending the path",
         {{{false, {30, 30}, {}, {}}, {false, {3000, 4000}, {}, {}}, {true, {100, 1000}, {100, 1000}, {100, 1000}}}},
         {false}, {2, 3}, 1, 0, false, false, 0.001f},
        // Through its end point halfway (the flattening's middle point),
        // then a loop back to it: what ends there is not the subpath's end.
        {"passing its end point halfway, ending the path",
         {{{false, {30, 30}, {}, {}}, {false, {124, 1024}, {}, {}}, {true, {100, 992}, {92, 1000}, {100, 1000}}}},
         {false}, {40, 1}, 0},
        // One dash all round across a far curve, the start corner near the
        // box: with both ends free to go it is drawn from its first piece
        // left out, otherwise whole and closed.
        {"closed, one dash all round across a far curve",
         {{{false, {30, 40}, {}, {}}, {true, {2000, 3000}, {4000, 3000}, {6000, 50}}, {false, {50, 20}, {}, {}}}},
         {true}, {30000, 5}, 0},
        {"closed, one dash all round, starting on a far curve",
         {{{false, {-100, 30}, {}, {}}, {true, {-2000, 3000}, {-4000, 3000}, {-6000, 40}}, {false, {40, 20}, {}, {}},
           {false, {40, 50}, {}, {}}}},
         {true}, {30000, 5}, 0.5f},
        // 2^16 lines whole.
        {"huge", {{{false, {-65000, 20}, {}, {}}, {true, {-20000, 80}, {20000, -40}, {66000, 30}}}}, {false}, {3, 2}, 0,
         0, false, false, 0, true},
    };
    const kq_fixed_rect box{{0, 0}, {64 * P, 64 * P}};
    for (const far_case& c : cases) {
        SCOPED_TRACE(c.what);
        set_dash(c.pattern, c.offset);
        pis.line_params.dash_params.adapt = c.adapt;
        pis.line_params.dot_length = c.dot_length;
        path* from = new_path();
        for (std::size_t i = 0; i < c.subpaths.size(); ++i) {
            const std::vector<step>& sub = c.subpaths[i];
            ASSERT_EQ(kx_path_add_point(from, sub[0].p1.x * P, sub[0].p1.y * P), 0);
            for (std::size_t j = 1; j < sub.size(); ++j) {
                const step& st = sub[j];
                ASSERT_EQ(st.curve ? kx_path_add_curve(from, st.p1.x * P, st.p1.y * P, st.p2.x * P, st.p2.y * P,
                                                       st.p3.x * P, st.p3.y * P)
                                   : kx_path_add_line(from, st.p1.x * P, st.p1.y * P),
                          0);
            }
            if (c.closed[i]) {
                ASSERT_EQ(kx_path_close_subpath(from), 0);
            }
        }
        const int opts = c.accurate ? pco_accurate : 0;
        kq_malloc_memory_t* heap = env.heap_record();
        heap->max_used = heap->used;
        std::int64_t before = heap->used;
        path* far = new_path();
        ASSERT_EQ(kx_path_copy_reducing(from, far, c.flat, nullptr, opts | pco_far_curves, &box), 0);
        // With the box: the first piece kept, the first free to go, both
        // ends free to go; then without the box.
        struct dash_config {
            const kq_fixed_rect* visible;
            bool first_may_go, last_may_go;
        };
        const dash_config configs[] = {{&box, false, false}, {&box, true, false}, {&box, true, true},
                                       {nullptr, false, false}};
        std::vector<std::vector<seg_rec>> far_dashed;
        std::int64_t far_peak = 0;
        for (const dash_config& g : configs) {
            if (!g.visible) far_peak = heap->max_used - before;   // without the box every piece is made
            path* to = new_path();
            ASSERT_EQ(kx_path_add_dash_expansion_visible(far, to, &pis, g.visible, g.first_may_go,
                                                         kx_dash_max_elements, g.last_may_go),
                      0);
            far_dashed.push_back(segments_of(to));
        }
        // Every case reaches far beyond the box: with both ends free to go,
        // most of its pieces are left out (a closed subpath that is one dash
        // all round too).
        EXPECT_LT(far_dashed[2].size() * 10, far_dashed[3].size());
        int far_curves = 0;
        for (const seg_rec& r : segments_of(far)) far_curves += r.type == s_curve && (r.notes & sn_far_curve);
        if (c.flat == 0) {
            EXPECT_GT(far_curves, 0);
        }

        heap->max_used = heap->used;
        before = heap->used;
        path* whole = new_path();
        ASSERT_EQ(kx_path_copy_reducing(from, whole, c.flat, nullptr, opts), 0);
        std::size_t i = 0;
        for (const dash_config& g : configs) {
            path* to = new_path();
            ASSERT_EQ(kx_path_add_dash_expansion_visible(whole, to, &pis, g.visible, g.first_may_go,
                                                         kx_dash_max_elements, g.last_may_go),
                      0);
            EXPECT_EQ(far_dashed[i], segments_of(to)) << "visible " << (g.visible != nullptr) << ", first may go "
                                                      << g.first_may_go << ", last may go " << g.last_may_go;
            ++i;
        }
        if (c.huge) {
            // The whole flattening takes megabytes; the far curves and the
            // pieces left out, nothing to speak of.
            EXPECT_GT(heap->max_used - before, std::int64_t{4} << 20);
            EXPECT_LT(far_peak, std::int64_t{1} << 20);
        }
    }
    pis.line_params.dash_params.adapt = 0;
    pis.line_params.dot_length = 0;
}

// One dash longer than the whole path, across a far curve of some 2^16 lines
// and back into the box: no element ends on the way, but every line met
// counts toward the bound on segments (twice the bound on elements), as the
// same line of the whole flattening does, so a far curve never makes a walk
// that the bound does not stop.
TEST_F(Dash, FarCurveLinesCountTowardTheBound) {
    constexpr fixed P = 256;
    set_dash({1e7f, 1});
    path* from = new_path();
    ASSERT_EQ(kx_path_add_point(from, 30 * P, 30 * P), 0);
    ASSERT_EQ(kx_path_add_curve(from, -20000 * P, 3000 * P, -40000 * P, 3000 * P, -60000 * P, 40 * P), 0);
    ASSERT_EQ(kx_path_add_line(from, 40 * P, 20 * P), 0);
    const kq_fixed_rect box{{0, 0}, {64 * P, 64 * P}};
    path* far = new_path();
    ASSERT_EQ(kx_path_copy_reducing(from, far, 0, nullptr, pco_far_curves, &box), 0);
    path* whole = new_path();
    ASSERT_EQ(kx_path_copy_reducing(from, whole, 0, nullptr, 0), 0);
    const std::int64_t lines = static_cast<std::int64_t>(segments_of(whole).size());
    ASSERT_GT(lines, std::int64_t{1} << 15);
    ASSERT_LT(static_cast<std::int64_t>(segments_of(far).size()) * 16, lines);
    for (const path* p : {far, whole}) {
        SCOPED_TRACE(p == far ? "far" : "whole");
        path* short_of = new_path();
        EXPECT_EQ(kx_path_add_dash_expansion_visible(p, short_of, &pis, &box, true, lines / 4, true),
                  kq_error_limitcheck);
        path* to = new_path();
        ASSERT_EQ(kx_path_add_dash_expansion_visible(p, to, &pis, &box, true, lines, true), 0);
        // The dash comes back into the box at the path's end.
        const std::vector<seg_rec> got = segments_of(to);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().pt.x, 40 * P);
        EXPECT_EQ(got.back().pt.y, 20 * P);
    }
}

}  // namespace
}  // namespace corvane
