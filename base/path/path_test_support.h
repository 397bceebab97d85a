// Test support for the path utilities: a fixture that hands out local paths
// (all freed before the leak check) and a flat record of a path's segments
// for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <vector>

#include "base/path/path.h"
#include "base/testing/test_env.h"

namespace corvane::testing {

struct seg_rec {
    int type;
    segment_notes notes;
    kq_fixed_point pt;
    kq_fixed_point p1{}, p2{};   // curve control points, or a dash's tangent in p1
};

inline bool same_point(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }
inline std::ostream& print_point(std::ostream& os, kq_fixed_point p) {
    return os << "(" << p.x << "," << p.y << ")";
}
inline bool operator==(const seg_rec& a, const seg_rec& b) {
    return a.type == b.type && a.notes == b.notes && same_point(a.pt, b.pt) && same_point(a.p1, b.p1) &&
           same_point(a.p2, b.p2);
}
inline std::ostream& operator<<(std::ostream& os, const seg_rec& s) {
    static const char* const names[] = {"start", "line", "close", "curve", "dash"};
    os << (s.type >= 0 && s.type <= 4 ? names[s.type] : "?") << " n" << s.notes << " ";
    print_point(os, s.pt);
    if (s.type == s_curve || s.type == s_dash) {
        os << " ";
        print_point(os, s.p1);
        os << " ";
        print_point(os, s.p2);
    }
    return os;
}

// Point comparison with a readable failure.
#define EXPECT_POINT(pt, ex, ey)                      \
    do {                                              \
        const ::corvane::kq_fixed_point p_ = (pt);    \
        EXPECT_EQ(p_.x, (ex));                        \
        EXPECT_EQ(p_.y, (ey));                        \
    } while (0)

inline seg_rec rec_start(fixed x, fixed y) { return {s_start, 0, {x, y}}; }
inline seg_rec rec_line(fixed x, fixed y, segment_notes n = 0) { return {s_line, n, {x, y}}; }
inline seg_rec rec_close(fixed x, fixed y, segment_notes n = 0) { return {s_line_close, n, {x, y}}; }
inline seg_rec rec_curve(fixed x1, fixed y1, fixed x2, fixed y2, fixed x3, fixed y3, segment_notes n = 0) {
    return {s_curve, n, {x3, y3}, {x1, y1}, {x2, y2}};
}
inline seg_rec rec_dash(fixed x, fixed y, fixed tx, fixed ty, segment_notes n = 0) {
    return {s_dash, n, {x, y}, {tx, ty}};
}

// Every segment of the path's chain, in order.
inline std::vector<seg_rec> segments_of(const path* p) {
    std::vector<seg_rec> out;
    for (const segment* s = kx_path_first_subpath(p); s; s = s->next) {
        seg_rec r{s->type, s->notes, s->point};
        if (s->type == s_curve) {
            r.p1 = static_cast<const curve*>(s)->p1;
            r.p2 = static_cast<const curve*>(s)->p2;
        } else if (s->type == s_dash) {
            r.p1 = static_cast<const dash*>(s)->tangent;
        }
        out.push_back(r);
    }
    return out;
}

class path_fixture : public env_fixture {
protected:
    // A fresh local path, freed at tear-down.
    path* new_path() {
        paths_.emplace_back();
        path* p = &paths_.back();
        kx_path_init_local(p, env.mem());
        return p;
    }
    void TearDown() override {
        for (path& p : paths_) kx_path_free(&p, "test");
        paths_.clear();
        env_fixture::TearDown();
    }

private:
    std::deque<path> paths_;
};

}  // namespace corvane::testing
