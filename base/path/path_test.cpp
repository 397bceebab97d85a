// Path storage: current-point rules, errors, bounding boxes, rectangles and
// copy-on-write sharing of segment lists.
#include "base/path/path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/core/errors.h"
#include "base/memory/heap.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// The chain as text: "M x y" for a subpath start, "L", "Z", "C x1 y1 x2 y2 x y", "D".
std::string dump(const path& p) {
    std::string out;
    for (const segment* s = kx_path_first_subpath(&p); s; s = s->next) {
        char buf[96];
        switch (s->type) {
            case s_start: std::snprintf(buf, sizeof buf, "M%d,%d ", s->point.x, s->point.y); break;
            case s_line: std::snprintf(buf, sizeof buf, "L%d,%d ", s->point.x, s->point.y); break;
            case s_line_close: std::snprintf(buf, sizeof buf, "Z "); break;
            case s_curve: {
                const curve* c = static_cast<const curve*>(s);
                std::snprintf(buf, sizeof buf, "C%d,%d,%d,%d,%d,%d ", c->p1.x, c->p1.y, c->p2.x, c->p2.y,
                              s->point.x, s->point.y);
                break;
            }
            default: std::snprintf(buf, sizeof buf, "D%d,%d ", s->point.x, s->point.y); break;
        }
        out += buf;
    }
    return out;
}

// Checks the back links and subpath bookkeeping agree with the forward chain.
void expect_consistent(const path& p) {
    const segment* prev = nullptr;
    int subpaths = 0;
    const subpath* sp = nullptr;
    for (const segment* s = kx_path_first_subpath(&p); s; s = s->next) {
        EXPECT_EQ(s->prev, prev);
        if (s->type == s_start) {
            if (sp) {
                EXPECT_EQ(sp->last_segment, prev);
            }
            sp = static_cast<const subpath*>(s);
            ++subpaths;
        }
        prev = s;
    }
    if (sp) {
        EXPECT_EQ(sp->last_segment, prev);
        EXPECT_EQ(kx_path_current_subpath(&p), sp);
    }
    EXPECT_EQ(p.subpath_count, subpaths);
}

class Path : public testing::env_fixture {
protected:
    void SetUp() override { ASSERT_EQ(kx_path_init_local(&p, env.mem()), 0); }
    void TearDown() override {
        kx_path_free(&p, "test");
        env_fixture::TearDown();
    }
    path p;
};

TEST_F(Path, MovetoSequencesAndFlags) {
    EXPECT_EQ(kx_path_add_line(&p, 1, 1), kq_error_nocurrentpoint);
    EXPECT_EQ(kx_path_add_curve(&p, 1, 1, 2, 2, 3, 3), kq_error_nocurrentpoint);
    EXPECT_EQ(kx_path_add_dash_notes(&p, 1, 1, 0, 1, 0), kq_error_nocurrentpoint);
    EXPECT_TRUE(kx_path_is_null(&p));

    ASSERT_EQ(kx_path_add_point(&p, 10, 10), 0);
    EXPECT_EQ(p.state_flags, 3);
    ASSERT_EQ(kx_path_add_point(&p, 20, 30), 0);
    EXPECT_EQ(dump(p), "");   // movetos make no segment
    ASSERT_EQ(kx_path_add_line(&p, 40, 30), 0);
    EXPECT_EQ(p.state_flags, 7);
    EXPECT_EQ(dump(p), "M20,30 L40,30 ");
    EXPECT_EQ(p.subpath_count, 1);

    // A trailing moveto is not a subpath.
    ASSERT_EQ(kx_path_add_point(&p, 99, 99), 0);
    EXPECT_EQ(p.subpath_count, 1);
    kq_fixed_point cp;
    ASSERT_EQ(kx_path_current_point(&p, &cp), 0);
    EXPECT_EQ(cp.x, 99);
    ASSERT_EQ(kx_path_subpath_start_point(&p, &cp), 0);
    EXPECT_EQ(cp.x, 20);
    expect_consistent(p);
}

TEST_F(Path, MovetoCloseLineto) {
    ASSERT_EQ(kx_path_add_point(&p, 5, 6), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    EXPECT_EQ(dump(p), "M5,6 Z ");
    EXPECT_EQ(p.state_flags, 1);
    EXPECT_EQ(kx_path_current_subpath(&p)->closed, 1);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);   // nothing open: no effect
    EXPECT_EQ(dump(p), "M5,6 Z ");
    ASSERT_EQ(kx_path_add_line(&p, 7, 8), 0);  // a new subpath at the old start
    EXPECT_EQ(dump(p), "M5,6 Z M5,6 L7,8 ");
    EXPECT_EQ(p.subpath_count, 2);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    kq_fixed_point cp;
    kx_path_current_point(&p, &cp);
    EXPECT_EQ(cp.x, 5);
    EXPECT_EQ(cp.y, 6);
    const auto* lc = static_cast<const line_close*>(kx_path_current_subpath(&p)->last_segment);
    EXPECT_EQ(lc->closed_subpath, kx_path_current_subpath(&p));
    expect_consistent(p);
}

TEST_F(Path, CurvesDashesPolylinesAndArcs) {
    kx_path_add_point(&p, 0, 0);
    ASSERT_EQ(kx_path_add_curve_notes(&p, 10, 20, 30, 40, 50, 60, sn_not_first), 0);
    EXPECT_EQ(p.curve_count, 1);
    EXPECT_EQ(kx_path_current_subpath(&p)->curve_count, 1);
    EXPECT_TRUE(kx_path_has_curves(&p));
    ASSERT_EQ(kx_path_add_dash_notes(&p, 70, 80, 1, 0, sn_dash_head), 0);
    EXPECT_EQ(p.curve_count, 1);

    // A polyline of 0 points changes nothing.
    const std::uint8_t flags = p.state_flags;
    ASSERT_EQ(kx_path_add_lines_notes(&p, nullptr, 0, 0), 0);
    EXPECT_EQ(p.state_flags, flags);
    const kq_fixed_point pts[2] = {{1, 2}, {3, 4}};
    ASSERT_EQ(kx_path_add_lines_notes(&p, pts, 2, sn_none), 0);
    EXPECT_EQ(dump(p), "M0,0 C10,20,30,40,50,60 D70,80 L1,2 L3,4 ");

    // Partial arc: control points a fraction of the way to the tangent point,
    // truncated toward zero.
    kx_path_add_point(&p, 0, 0);
    ASSERT_EQ(kx_path_add_partial_arc_notes(&p, 100, 100, 0, 100, 0.55, sn_none), 0);
    const std::string d = dump(p);
    EXPECT_EQ(d.substr(d.size() - 21), "C0,55,45,100,100,100 ");
    EXPECT_EQ(kx_path_current_subpath(&p)->last_segment->notes, sn_from_arc);
    // Ends at opposite edges of the fixed range: the step to a control point
    // exceeds the range, the point itself does not.
    kx_path_add_point(&p, min_fixed + 10, max_fixed - 10);
    ASSERT_EQ(kx_path_add_partial_arc_notes(&p, max_fixed - 10, min_fixed + 10, max_fixed - 10, max_fixed - 10,
                                            0.55, sn_none), 0);
    const segment* arc = kx_path_current_subpath(&p)->last_segment;
    ASSERT_EQ(arc->type, s_curve);
    const auto* c = static_cast<const curve*>(arc);
    EXPECT_EQ(c->p1.x, min_fixed + 10 + 2362232001);   // 0.55 of the 2^32 - 21 step, truncated
    EXPECT_EQ(c->p1.y, max_fixed - 10);
    EXPECT_EQ(c->p2.x, max_fixed - 10);
    EXPECT_EQ(c->p2.y, min_fixed + 10 + 2362232001);
    expect_consistent(p);
}

TEST_F(Path, RelativeMovetoAndImposedBox) {
    EXPECT_EQ(kx_path_add_relative_point(&p, 1, 1), kq_error_nocurrentpoint);
    kx_path_add_point(&p, max_fixed - 10, 0);
    EXPECT_EQ(kx_path_add_relative_point(&p, 11, 0), kq_error_limitcheck);
    ASSERT_EQ(kx_path_add_relative_point(&p, -10, 5), 0);
    EXPECT_EQ(p.position.x, max_fixed - 20);
    kx_path_set_state_flags(&p, p.state_flags | psf_position_out_of_range);
    EXPECT_EQ(kx_path_get_state_flags(&p) & psf_position_out_of_range, psf_position_out_of_range);
    EXPECT_EQ(kx_path_add_relative_point(&p, 1, 1), kq_error_limitcheck);

    ASSERT_EQ(kx_path_new(&p), 0);
    p.bbox = {{0, 0}, {100, 100}};
    p.bbox_set = 1;
    EXPECT_EQ(kx_path_add_point(&p, 101, 0), kq_error_rangecheck);
    ASSERT_EQ(kx_path_add_point(&p, 100, 100), 0);   // edges included
    EXPECT_EQ(kx_path_add_curve(&p, 0, 0, 0, -1, 5, 5), kq_error_rangecheck);
    EXPECT_EQ(dump(p), "");
    // A polyline keeps the lines made before the failing point.
    const kq_fixed_point pts[3] = {{50, 50}, {60, 60}, {200, 0}};
    EXPECT_EQ(kx_path_add_lines_notes(&p, pts, 3, 0), kq_error_rangecheck);
    EXPECT_EQ(dump(p), "M100,100 L50,50 L60,60 ");
    EXPECT_EQ(p.position.x, 60);
    EXPECT_EQ(p.state_flags, 7);
    kq_fixed_rect box;
    ASSERT_EQ(kx_path_bbox_set(&p, &box), 0);
    EXPECT_EQ(box.q.x, 100);
}

TEST_F(Path, BoundingBox) {
    kq_fixed_rect box{{7, 7}, {7, 7}};
    EXPECT_EQ(kx_path_bbox(&p, &box), kq_error_nocurrentpoint);
    EXPECT_EQ(box.p.x, 0);
    EXPECT_EQ(box.q.y, 0);
    kx_path_add_point(&p, 30, -40);
    ASSERT_EQ(kx_path_bbox(&p, &box), 0);
    EXPECT_EQ(box.p.x, 30);
    EXPECT_EQ(box.q.y, -40);

    kx_path_add_curve(&p, -100, 0, 0, 500, 60, 10);   // control points count
    kx_path_add_point(&p, 1000, 1000);                // trailing moveto does not
    ASSERT_EQ(kx_path_bbox(&p, &box), 0);
    EXPECT_EQ(box.p.x, -100);
    EXPECT_EQ(box.p.y, -40);
    EXPECT_EQ(box.q.x, 60);
    EXPECT_EQ(box.q.y, 500);
    // The box grows incrementally with later segments.
    kx_path_add_line(&p, 2000, -3000);
    ASSERT_EQ(kx_path_bbox(&p, &box), 0);
    EXPECT_EQ(box.q.x, 2000);
    EXPECT_EQ(box.p.y, -3000);
    EXPECT_EQ(box.p.x, -100);
}

TEST_F(Path, RectangleKinds) {
    struct Case {
        const char* name;
        void (*build)(path*);
        int kind;
    } cases[] = {
        {"four lines back", [](path* q) {
             kx_path_add_point(q, 0, 0);
             const kq_fixed_point pts[4] = {{0, 10}, {20, 10}, {20, 0}, {0, 0}};
             kx_path_add_lines_notes(q, pts, 4, 0);
         }, prt_fake_closed},
        {"closed", [](path* q) { kx_path_add_rectangle(q, 0, 0, 20, 10); }, prt_closed},
        {"three lines", [](path* q) {
             kx_path_add_point(q, 0, 0);
             const kq_fixed_point pts[3] = {{0, 10}, {20, 10}, {20, 0}};
             kx_path_add_lines_notes(q, pts, 3, 0);
         }, prt_open},
        {"horizontal first", [](path* q) {
             kx_path_add_point(q, 20, 10);
             const kq_fixed_point pts[3] = {{0, 10}, {0, 0}, {20, 0}};
             kx_path_add_lines_notes(q, pts, 3, 0);
             kx_path_close_subpath(q);
         }, prt_closed},
        {"with a curve", [](path* q) {
             kx_path_add_rectangle(q, 0, 0, 20, 10);
             kx_path_add_point(q, 0, 0);
             kx_path_add_curve(q, 1, 1, 2, 2, 3, 3);
         }, prt_none},
        {"not square corners", [](path* q) {
             kx_path_add_point(q, 0, 0);
             const kq_fixed_point pts[3] = {{0, 10}, {20, 11}, {20, 0}};
             kx_path_add_lines_notes(q, pts, 3, 0);
             kx_path_close_subpath(q);
         }, prt_none},
        {"fifth line", [](path* q) {
             kx_path_add_point(q, 0, 0);
             const kq_fixed_point pts[5] = {{0, 10}, {20, 10}, {20, 0}, {0, 0}, {0, 5}};
             kx_path_add_lines_notes(q, pts, 5, 0);
         }, prt_none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        path q;
        kx_path_init_local(&q, env.mem());
        c.build(&q);
        kq_fixed_rect box{};
        EXPECT_EQ(kx_path_is_rectangular(&q, &box), c.kind);
        if (c.kind != prt_none) {
            EXPECT_EQ(box.p.x, 0);
            EXPECT_EQ(box.p.y, 0);
            EXPECT_EQ(box.q.x, 20);
            EXPECT_EQ(box.q.y, 10);
        }
        kx_path_free(&q, "test");
    }
    // In a longer path a subpath test reports where the next subpath starts.
    kx_path_add_rectangle(&p, 0, 0, 20, 10);
    kx_path_add_rectangle(&p, 30, 30, 40, 40);
    kq_fixed_rect box;
    const subpath* next = nullptr;
    EXPECT_EQ(kx_subpath_is_rectangular(kx_path_first_subpath(&p), &box, &next), prt_closed);
    EXPECT_EQ(next, kx_path_current_subpath(&p));
    EXPECT_EQ(kx_path_is_rectangular(&p, &box), prt_none);   // two subpaths
}

TEST_F(Path, SharedSegmentsAreCopiedOnWrite) {
    path* a = kx_path_alloc(env.mem(), "test a");
    ASSERT_NE(a, nullptr);
    kx_path_add_rectangle(a, 0, 0, 10, 10);
    kx_path_add_point(a, 50, 50);
    path* b = kx_path_alloc_shared(a, env.mem(), "test b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->segment_list, b->segment_list);
    EXPECT_EQ(a->segment_list->rc.ref_count, 2);
    const std::string before = dump(*a);

    ASSERT_EQ(kx_path_add_line(b, 60, 60), 0);   // b's trailing moveto carries over
    EXPECT_NE(a->segment_list, b->segment_list);
    EXPECT_EQ(dump(*a), before);
    EXPECT_EQ(dump(*b), before + "M50,50 L60,60 ");
    EXPECT_EQ(a->segment_list->rc.ref_count, 1);
    EXPECT_EQ(b->subpath_count, 2);
    expect_consistent(*a);
    expect_consistent(*b);

    // Emptying a shared path leaves the other intact.
    path* c = kx_path_alloc_shared(a, env.mem(), "test c");
    ASSERT_EQ(kx_path_new(c), 0);
    EXPECT_TRUE(kx_path_is_null(c));
    EXPECT_EQ(dump(*a), before);
    kx_path_free(c, "test");
    kx_path_free(b, "test");
    kx_path_free(a, "test");
}

TEST_F(Path, LocalPathsShareThroughHeapLists) {
    // A path in caller storage cannot lend its own list.
    path q;
    kx_path_init_local(&q, env.mem());
    kx_path_add_rectangle(&q, 0, 0, 5, 5);
    path r;
    EXPECT_EQ(kx_path_init_local_shared(&r, &q, env.mem()), kq_error_Fatal);
    EXPECT_NE(env.take_err().find("Attempt to share (local) segments of path 0x"), std::string::npos);
    EXPECT_EQ(kx_path_alloc_shared(&q, env.mem(), "test"), nullptr);
    env.take_err();

    // assign_preserve moves q's segments into a heap list both then share.
    const std::string want = dump(q);
    ASSERT_EQ(kx_path_assign_preserve(&p, &q), 0);
    EXPECT_EQ(p.segment_list, q.segment_list);
    EXPECT_NE(q.segment_list, &q.own_segments);
    EXPECT_EQ(q.segment_list->rc.ref_count, 2);
    EXPECT_EQ(dump(p), want);
    EXPECT_EQ(p.storage_kind, path_allocated_on_stack);
    kx_path_add_line(&q, 9, 9);   // copy on write
    EXPECT_EQ(dump(p), want);
    kx_path_free(&q, "test");

    // assign_free between two local paths moves the segments.
    path s, t;
    kx_path_init_local(&s, env.mem());
    kx_path_init_local(&t, env.mem());
    kx_path_add_rectangle(&s, 1, 1, 2, 2);
    kx_path_add_rectangle(&t, 3, 3, 4, 4);
    ASSERT_EQ(kx_path_assign_free(&t, &s), 0);
    EXPECT_EQ(dump(t), "M1,1 L1,2 L2,2 L2,1 Z ");
    EXPECT_EQ(t.segment_list, &t.own_segments);
    expect_consistent(t);
    kx_path_free(&t, "test");
}

TEST_F(Path, AppendAndCharPaths) {
    path g;
    kx_path_init_local(&g, env.mem());
    kx_path_add_rectangle(&g, 10, 10, 20, 30);
    kx_path_add_point(&g, 7, 8);
    kx_path_add_rectangle(&p, 0, 0, 1, 1);
    ASSERT_EQ(kx_path_add_path(&p, &g), 0);
    EXPECT_EQ(p.subpath_count, 2);
    EXPECT_EQ(p.position.x, 7);
    EXPECT_EQ(p.state_flags, 3);
    EXPECT_TRUE(kx_path_is_null(&g));
    expect_consistent(p);

    struct Case {
        int mode;
        const char* added;
    } cases[] = {
        {0, ""},
        {1, ""},   // only the current point, as a moveto
        {4, "M10,10 L20,30 "},
        {5, "M10,10 L10,30 L20,30 L20,10 Z "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        path to;
        kx_path_init_local(&to, env.mem());
        kx_path_add_rectangle(&g, 10, 10, 20, 30);
        ASSERT_EQ(kx_path_add_char_path(&to, &g, c.mode), 0);
        EXPECT_EQ(dump(to), c.added);
        EXPECT_EQ(kx_path_is_null(&g), c.mode != 1);
        if (c.mode == 1) {
            EXPECT_EQ(to.position.x, 10);
        }
        kx_path_new(&g);
        kx_path_free(&to, "test");
    }
    path to;
    kx_path_init_local(&to, env.mem());
    EXPECT_EQ(kx_path_add_char_path(&to, &g, 1), kq_error_nocurrentpoint);
    kx_path_free(&to, "test");
    kx_path_free(&g, "test");
}

TEST_F(Path, PopCloseAndAccumulator) {
    kx_path_add_point(&p, 0, 0);
    kx_path_add_line(&p, 5, 0);
    kx_path_add_line(&p, 5, 5);
    kq_fixed_rect box;
    kx_path_bbox(&p, &box);   // remembers the last segment
    ASSERT_EQ(kx_path_pop_close_notes(&p, sn_none), 0);
    EXPECT_EQ(dump(p), "M0,0 L5,0 Z ");
    ASSERT_EQ(kx_path_bbox(&p, &box), 0);
    EXPECT_EQ(kx_path_pop_close_notes(&p, sn_none), -1);

    path acc;
    kx_path_init_bbox_accumulator(&acc);
    kx_path_add_point(&acc, 100, 100);   // a moveto does not grow the box
    EXPECT_EQ(acc.bbox_set, 0);
    kx_path_add_line(&acc, 10, 20);
    EXPECT_EQ(acc.bbox_set, 1);
    kx_path_add_curve(&acc, -5, 40, 0, 0, 3, 3);
    kx_path_close_subpath(&acc);
    ASSERT_EQ(kx_path_bbox(&acc, &box), 0);
    EXPECT_EQ(box.p.x, -5);
    EXPECT_EQ(box.p.y, 0);
    EXPECT_EQ(box.q.x, 10);
    EXPECT_EQ(box.q.y, 40);
    kq_fixed_point cp;
    ASSERT_EQ(kx_path_current_point(&acc, &cp), 0);
    EXPECT_EQ(cp.x, 3);
}

// Segments of every kind and size, in numbers that fill many storage blocks:
// figure i is a rectangle, every 3rd gets a curve, every 5th a dash, every
// 7th stays open.  Returns the chain `dump` should show.
std::string add_figures(path* p, int first, int count) {
    std::string want;
    char buf[96];
    for (int i = first; i < first + count; ++i) {
        const fixed x = i * 16, y = i * 8;
        if (i % 7 == 6) {
            kx_path_add_point(p, x, y);
            kx_path_add_line(p, x + 5, y);
            std::snprintf(buf, sizeof buf, "M%d,%d L%d,%d ", x, y, x + 5, y);
            want += buf;
        } else {
            kx_path_add_rectangle(p, x, y, x + 9, y + 4);
            std::snprintf(buf, sizeof buf, "M%d,%d L%d,%d L%d,%d L%d,%d Z ", x, y, x, y + 4, x + 9, y + 4, x + 9,
                          y);
            want += buf;
        }
        // After a close the next segment starts a new subpath at the start
        // point; after the open line it continues that subpath.
        bool closed = i % 7 != 6;
        if (i % 3 == 0) {
            kx_path_add_curve(p, x + 1, y + 2, x + 3, y + 4, x + 5, y + 6);
            if (closed) {
                std::snprintf(buf, sizeof buf, "M%d,%d ", x, y);
                want += buf;
            }
            std::snprintf(buf, sizeof buf, "C%d,%d,%d,%d,%d,%d ", x + 1, y + 2, x + 3, y + 4, x + 5, y + 6);
            want += buf;
            closed = false;
        }
        if (i % 5 == 0) {
            kx_path_add_dash_notes(p, x - 1, y - 1, 1, 0, sn_none);
            if (closed) {
                std::snprintf(buf, sizeof buf, "M%d,%d ", x, y);
                want += buf;
            }
            std::snprintf(buf, sizeof buf, "D%d,%d ", x - 1, y - 1);
            want += buf;
        }
    }
    return want;
}

// Long paths: every segment survives being moved between paths, shared,
// copied on write and refused memory, and all storage goes back at the end
// (the fixture's leak check).
TEST_F(Path, LongPathsKeepEverySegment) {
    const std::string first = add_figures(&p, 0, 400);
    EXPECT_EQ(dump(p), first);
    expect_consistent(p);

    // Appending moves the storage along: the emptied path is freed, and the
    // receiving path goes on growing.
    path q;
    kx_path_init_local(&q, env.mem());
    const std::string second = add_figures(&q, 400, 300);
    ASSERT_EQ(kx_path_add_path(&p, &q), 0);
    kx_path_free(&q, "test");
    const std::string third = add_figures(&p, 700, 200);
    EXPECT_EQ(dump(p), first + second + third);
    expect_consistent(p);

    // Moving between local paths, then into a heap list shared with a heap
    // path; a change to either leaves the other as it was.
    path r;
    kx_path_init_local(&r, env.mem());
    add_figures(&r, 0, 50);
    ASSERT_EQ(kx_path_assign_free(&r, &p), 0);
    EXPECT_EQ(dump(r), first + second + third);
    path* h = kx_path_alloc(env.mem(), "test h");
    ASSERT_NE(h, nullptr);
    add_figures(h, 0, 30);
    ASSERT_EQ(kx_path_assign_preserve(h, &r), 0);
    EXPECT_EQ(h->segment_list, r.segment_list);
    const std::string more = add_figures(h, 900, 40);
    EXPECT_EQ(dump(r), first + second + third);
    EXPECT_EQ(dump(*h), first + second + third + more);
    expect_consistent(*h);
    kx_path_free(&r, "test");
    EXPECT_EQ(dump(*h), first + second + third + more);
    kx_path_free(h, "test");

    // Refused memory: lines are added until storage for one more is refused;
    // the lines made until then stay, and the path takes more afterwards.
    ASSERT_EQ(kx_path_init_local(&p, env.mem()), 0);
    kx_path_add_point(&p, 0, 0);
    int code = 0, added = 0;
    while (added < 10 && (code = kx_path_add_line(&p, added + 1, 0)) == 0) ++added;
    ASSERT_EQ(code, 0);
    env.heap_record()->limit = env.heap_used();
    while (added < 100000 && (code = kx_path_add_line(&p, added + 1, 0)) == 0) ++added;
    env.heap_record()->limit = INT64_MAX;
    EXPECT_EQ(code, kq_error_vmerror);
    EXPECT_GT(added, 20);   // more blocks came from the room left in the memory
    std::string want = "M0,0 ";
    for (int i = 1; i <= added; ++i) want += "L" + std::to_string(i) + ",0 ";
    ASSERT_EQ(kx_path_add_line(&p, -1, -1), 0);
    EXPECT_EQ(dump(p), want + "L-1,-1 ");
    expect_consistent(p);
}

// Room reserved up front: an empty path takes it in one allocation and then
// draws that much without asking for memory; a path that has storage, a
// shared one, an accumulator or refused memory are left as they were.
TEST_F(Path, ReservedRoomHoldsTheSegmentsDrawnIntoIt) {
    constexpr int lines = 150, curves = 100;
    const std::uint32_t room = sizeof(subpath) + lines * sizeof(line) + curves * sizeof(curve) + sizeof(line_close);
    const std::int64_t before = env.heap_used();
    kx_path_reserve_segments(&p, room);
    EXPECT_GE(env.heap_used() - before, static_cast<std::int64_t>(room));
    env.heap_record()->limit = env.heap_used();   // nothing more from here on
    ASSERT_EQ(kx_path_add_point(&p, 0, 0), 0);
    std::string want = "M0,0 ";
    for (int i = 1; i <= lines; ++i) {
        ASSERT_EQ(kx_path_add_line(&p, i, 0), 0) << i;
        want += "L" + std::to_string(i) + ",0 ";
    }
    for (int i = 1; i <= curves; ++i) {
        ASSERT_EQ(kx_path_add_curve(&p, i, 1, i, 2, i, 3), 0) << i;
        want += "C" + std::to_string(i) + ",1," + std::to_string(i) + ",2," + std::to_string(i) + ",3 ";
    }
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    env.heap_record()->limit = INT64_MAX;
    EXPECT_EQ(dump(p), want + "Z ");
    expect_consistent(p);
    // Past the room the path grows as before.
    ASSERT_EQ(kx_path_add_line(&p, -1, -1), 0);
    EXPECT_EQ(dump(p), want + "Z M0,0 L-1,-1 ");

    // A path with storage already, and a little room, take nothing more.
    const std::int64_t used = env.heap_used();
    kx_path_reserve_segments(&p, 100000);
    path small;
    kx_path_init_local(&small, env.mem());
    kx_path_reserve_segments(&small, 64);
    EXPECT_EQ(env.heap_used(), used);
    kx_path_free(&small, "test");

    // A shared list is not touched; the copy made on the first change draws as usual.
    path* a = kx_path_alloc(env.mem(), "test a");
    ASSERT_NE(a, nullptr);
    kx_path_add_rectangle(a, 0, 0, 10, 10);
    path* b = kx_path_alloc_shared(a, env.mem(), "test b");
    ASSERT_NE(b, nullptr);
    const std::string shared = dump(*a);
    const std::int64_t used_shared = env.heap_used();
    kx_path_reserve_segments(b, 100000);
    EXPECT_EQ(env.heap_used(), used_shared);
    ASSERT_EQ(kx_path_add_line(b, 20, 20), 0);
    EXPECT_EQ(dump(*a), shared);
    EXPECT_EQ(dump(*b), shared + "M0,0 L20,20 ");
    kx_path_free(b, "test");
    kx_path_free(a, "test");

    // An accumulator has no list; refused memory leaves an empty path that
    // still draws once memory is there.
    path acc;
    kx_path_init_bbox_accumulator(&acc);
    kx_path_reserve_segments(&acc, 100000);
    ASSERT_EQ(kx_path_add_point(&acc, 5, 5), 0);
    ASSERT_EQ(kx_path_add_line(&acc, 7, 9), 0);
    kq_fixed_rect box{};
    ASSERT_EQ(kx_path_bbox(&acc, &box), 0);
    EXPECT_EQ(box.q.x, 7);
    EXPECT_EQ(box.q.y, 9);
    path refused;
    kx_path_init_local(&refused, env.mem());
    env.heap_record()->limit = env.heap_used();
    kx_path_reserve_segments(&refused, 100000);
    env.heap_record()->limit = INT64_MAX;
    ASSERT_EQ(kx_path_add_point(&refused, 1, 1), 0);
    ASSERT_EQ(kx_path_add_line(&refused, 2, 2), 0);
    EXPECT_EQ(dump(refused), "M1,1 L2,2 ");
    kx_path_free(&refused, "test");
}

// An accumulator has no segment list: the bulk and housekeeping calls must
// go through its procedures instead of touching segments.
TEST_F(Path, AccumulatorTakesBulkLinesUnshareAndNew) {
    path acc;
    kx_path_init_bbox_accumulator(&acc);
    kx_path_add_point(&acc, 0, 0);
    const kq_fixed_point pts[] = {{30, -4}, {-7, 12}};
    ASSERT_EQ(kx_path_add_lines_notes(&acc, pts, 2, sn_none), 0);
    EXPECT_EQ(kx_path_unshare(&acc), 0);
    kq_fixed_rect box;
    ASSERT_EQ(kx_path_bbox(&acc, &box), 0);
    EXPECT_EQ(box.p.x, -7);
    EXPECT_EQ(box.p.y, -4);
    EXPECT_EQ(box.q.x, 30);
    EXPECT_EQ(box.q.y, 12);
    ASSERT_EQ(kx_path_new(&acc), 0);
    EXPECT_EQ(acc.bbox_set, 0);
    kx_path_add_point(&acc, 1, 1);
    kx_path_add_line(&acc, 2, 3);
    ASSERT_EQ(kx_path_bbox(&acc, &box), 0);
    // Only drawn points count, so the box starts afresh at the line's end.
    EXPECT_EQ(box.p.x, 2);
    EXPECT_EQ(box.q.y, 3);
}

}  // namespace
}  // namespace corvane
