// Wedges: the thin triangles that close the cracks between neighbouring
// pieces divided to different depths and between curves and their chords;
// the vertex lists that record how each shared side was divided; and the
// splitting of cubic curves.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/core/errors.h"
#include "base/shading/shade_trap.h"

namespace corvane {

// Takes a vertex from the free list first, then the next unused one of the pool. Null means both
// are exhausted, which make_wedge_median turns into an error. The free list is advanced before the
// vertex is cleared, since clearing wipes the link.
wedge_vertex_list_elem_t* wedge_vertex_list_elem_reserve(patch_fill_state* pfs) {
    wedge_vertex_list_elem_t* e = pfs->wedge_free;
    if (e) {
        pfs->wedge_free = e->next;
    } else if (pfs->wedge_pool && pfs->wedge_used < pfs->wedge_capacity) {
        e = &pfs->wedge_pool[pfs->wedge_used++];
    } else {
        return nullptr;
    }
    *e = wedge_vertex_list_elem_t{};
    return e;
}

// Pushes the vertex on the free list through its next link. A caller walking a list must therefore
// read next before releasing, as free_between does.
void wedge_vertex_list_elem_release(patch_fill_state* pfs, wedge_vertex_list_elem_t* e) {
    e->prev = nullptr;
    e->next = pfs->wedge_free;
    pfs->wedge_free = e;
}

namespace {

bool same_point(const kq_fixed_point& a, const kq_fixed_point& b) { return a.x == b.x && a.y == b.y; }

// Both ends count, and they may come in either order, because a side can run in any direction.
bool between(fixed v, fixed a, fixed b) { return a <= b ? a <= v && v <= b : b <= v && v <= a; }

// The vertex of the given level between first and last, or none.
wedge_vertex_list_elem_t* find_level(wedge_vertex_list_elem_t* first, wedge_vertex_list_elem_t* last, int level) {
    // The ends are left out on purpose: one of them may carry a deeper level from an earlier cut.
    for (wedge_vertex_list_elem_t* e = first->next; e && e != last; e = e->next)
        if (e->level == level) return e;
    return nullptr;
}

// Frees the vertices strictly between first and last and links the two.
void free_between(patch_fill_state* pfs, wedge_vertex_list_elem_t* first, wedge_vertex_list_elem_t* last) {
    wedge_vertex_list_elem_t* e = first->next;
    while (e && e != last) {
        wedge_vertex_list_elem_t* next = e->next;
        wedge_vertex_list_elem_release(pfs, e);
        e = next;
    }
    // The ends stay and become neighbours again, so the list looks like a side that was never cut.
    first->next = last;
    last->prev = first;
}

int wedge_for_count(patch_fill_state* pfs, const wedge_vertex_list_elem_t* first, const wedge_vertex_list_elem_t* last,
                    const wedge_vertex_list_elem_t* m, const patch_color* c0, const patch_color* c1,
                    const patch_color* cm) {
    // Two cuts mean that the triangles on both sides have this vertex, and no crack is left. With
    // one cut the uncut neighbour still follows the chord from first to last, and the triangle up
    // to m is filled. Other counts mean a damaged list.
    if (m->divide_count == 2) return 0;
    if (m->divide_count != 1) return kq_error_unregistered;
    return fill_wedge_triangle(pfs, &first->p, &last->p, &m->p, c0, c1, cm);
}

}  // namespace

// Records that a side was cut at median and sets out to the half the caller visits first. The list
// runs in the direction of the triangle that walks the side first; the second one, marked by
// last_side, walks it backwards. The vertices belong to the pool, and out merely points into the
// same chain as side.
int make_wedge_median(patch_fill_state* pfs, wedge_vertex_list* out, wedge_vertex_list* side, bool forth,
                      const kq_fixed_point* p0, const kq_fixed_point* p1, const kq_fixed_point* median) {
    out->last_side = side->last_side;
    if (!side->first && !side->last) {
        wedge_vertex_list_elem_t* a = wedge_vertex_list_elem_reserve(pfs);
        if (!a) return kq_error_unregistered;
        wedge_vertex_list_elem_t* b = wedge_vertex_list_elem_reserve(pfs);
        if (!b) {
            // The first vertex goes back, since no list refers to it yet.
            wedge_vertex_list_elem_release(pfs, a);
            return kq_error_unregistered;
        }
        // A second visitor may be the first to cut the side. The ends are then swapped, so that
        // the list still runs as the first visitor walked.
        a->p = side->last_side ? *p1 : *p0;
        b->p = side->last_side ? *p0 : *p1;
        a->next = b;
        b->prev = a;
        side->first = a;
        side->last = b;
    } else if (!side->first || !side->last) {
        return kq_error_unregistered;
    }
    wedge_vertex_list_elem_t* first = side->first;
    wedge_vertex_list_elem_t* last = side->last;
    const kq_fixed_point& e0 = side->last_side ? *p1 : *p0;
    const kq_fixed_point& e1 = side->last_side ? *p0 : *p1;
    // The list must describe this very side; other end points mean the lists were passed in the
    // wrong order.
    if (!same_point(first->p, e0) || !same_point(last->p, e1)) return kq_error_unregistered;
    // One deeper than the deeper end: a whole side with ends at 0 gets its median at 1, and the
    // half between 0 and 1 gets one at 2.
    const int level = std::max(first->level, last->level) + 1;
    wedge_vertex_list_elem_t* m;
    if (first->next == last) {
        // Rounding may move the median off the line but not out of the box of the two ends.
        if (!between(median->x, first->p.x, last->p.x) || !between(median->y, first->p.y, last->p.y))
            return kq_error_unregistered;
        m = wedge_vertex_list_elem_reserve(pfs);
        if (!m) return kq_error_unregistered;
        m->p = *median;
        m->level = level;
        m->divide_count = 1;
        m->prev = first;
        m->next = last;
        first->next = m;
        last->prev = m;
    } else {
        // Vertices between the ends come from the other triangle, so only the second visitor may
        // meet them.
        if (!side->last_side) return kq_error_unregistered;
        m = find_level(first, last, level);
        // The same cut must have given the same point. The count then becomes 2, which tells
        // wedge_for_count that nothing needs filling here.
        if (!m || !same_point(m->p, *median)) return kq_error_unregistered;
        m->divide_count += 1;
    }
    // On a first visit forth selects the half from first to the median. On the second the list is
    // reversed, so the same forth selects the half from the median to last; both are the half at
    // the visitor's own p0.
    if (side->last_side != forth) {
        out->first = first;
        out->last = m;
    } else {
        out->first = m;
        out->last = last;
    }
    return 0;
}

void wedge_vertex_list_other_half(wedge_vertex_list* l, const wedge_vertex_list* side) {
    // The end that l doesn't share with side is the median, and it stays while the outer end
    // changes: first to m becomes m to last, and the reverse.
    if (l->first == side->first) {
        l->first = l->last;
        l->last = side->last;
    } else {
        l->last = l->first;
        l->first = side->first;
    }
}

int fill_wedge_triangle(patch_fill_state* pfs, const kq_fixed_point* q0, const kq_fixed_point* q1,
                        const kq_fixed_point* q2, const patch_color* c0, const patch_color* c1,
                        const patch_color* cm) {
    const std::int64_t d = (std::int64_t{q1->x} - q0->x) * (std::int64_t{q2->y} - q0->y) -
                           (std::int64_t{q1->y} - q0->y) * (std::int64_t{q2->x} - q0->x);
    // Three points in a line enclose nothing. This also drops equal base points, so the base has a
    // height when its ends are ordered below.
    if (d == 0) return 0;
    // The trapezoids are stacked along y, so the axes are swapped when the base is wider than
    // high: (0,0) to (10,2) is handled as (0,0) to (2,10). The flag goes along so that the filler
    // can swap back.
    const bool swap_axes = std::abs(std::int64_t{q0->y} - q1->y) < std::abs(std::int64_t{q0->x} - q1->x);
    kq_fixed_point a = *q0, b = *q1, m = *q2;
    if (swap_axes) {
        std::swap(a.x, a.y);
        std::swap(b.x, b.y);
        std::swap(m.x, m.y);
    }
    kq_fixed_point q[4];
    // The base goes into q[0] and q[1], lower end first, and stays there for both sides; only q[2]
    // and q[3] change in the loop.
    if (a.y < b.y) {
        q[0] = a;
        q[1] = b;
    } else {
        q[0] = b;
        q[1] = a;
    }
    // The side between q0 and the apex, then between the apex and q1, each
    // lower end first with that end's colour.
    const struct {
        kq_fixed_point u, v;
        const patch_color *cu, *cv;
    } sides[2] = {{a, m, c0, cm}, {m, b, cm, c1}};
    for (const auto& s : sides) {
        const bool up = s.u.y <= s.v.y;
        // Ends and colours must be exchanged together, or the gradient would run backwards along
        // the side.
        q[2] = up ? s.u : s.v;
        q[3] = up ? s.v : s.u;
        const int code =
            wedge_trap_decompose(pfs, q, q[2].y, q[3].y, up ? s.cu : s.cv, up ? s.cv : s.cu, swap_axes);
        if (code < 0) return code;
    }
    return 0;
}

// Fills the cracks between the chord from first to last and the vertices between them. c0 and c1
// are the colours at the two ends, and level is that of the deeper end.
int fill_wedge_from_list_rec(patch_fill_state* pfs, wedge_vertex_list_elem_t* first,
                             wedge_vertex_list_elem_t* last, int level, const patch_color* c0,
                             const patch_color* c1) {
    if (first->next == last) return 0;
    // The chain ended before last was reached, so the two are not in one list.
    if (!first->next) return kq_error_unregistered;
    patch_color* c[1];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 1);
    if (!c[0]) return kq_error_unregistered;
    auto done = [&](int code) {
        release_colors(pfs, saved_top);
        return code;
    };
    int code = patch_interpolate_color(c[0], c0, c1, pfs, 0.5);
    if (code < 0) return done(code);
    // A single vertex needs no search by level and has no halves to visit.
    if (first->next->next == last) return done(wedge_for_count(pfs, first, last, first->next, c0, c1, c[0]));
    wedge_vertex_list_elem_t* m = find_level(first, last, level + 1);
    if (!m) return done(kq_error_unregistered);
    // The same halving towards zero as for a side's midpoint. A vertex elsewhere would not match
    // the colour taken halfway.
    const fixed mx = static_cast<fixed>((std::int64_t{first->p.x} + last->p.x) / 2);
    const fixed my = static_cast<fixed>((std::int64_t{first->p.y} + last->p.y) / 2);
    if (m->p.x != mx || m->p.y != my) return done(kq_error_unregistered);
    // Each half is treated as a side of its own with m as an end, then the wedge between m and the
    // long chord is added.
    code = fill_wedge_from_list_rec(pfs, first, m, level + 1, c0, c[0]);
    if (code >= 0) code = fill_wedge_from_list_rec(pfs, m, last, level + 1, c[0], c1);
    if (code >= 0) code = wedge_for_count(pfs, first, last, m, c0, c1, c[0]);
    return done(code);
}

int fill_wedge_from_list(patch_fill_state* pfs, const wedge_vertex_list* l, const patch_color* c0,
                         const patch_color* c1) {
    // The starting level is found as in make_wedge_median, so the search for level + 1 meets the
    // vertex that was put there. Both ends must exist.
    return fill_wedge_from_list_rec(pfs, l->first, l->last, std::max(l->first->level, l->last->level), c0, c1);
}

int terminate_wedge_vertex_list(patch_fill_state* pfs, wedge_vertex_list* l, const patch_color* c0,
                                const patch_color* c1) {
    if ((l->first == nullptr) != (l->last == nullptr)) return kq_error_unregistered;
    // A side that neither triangle cut has no vertices and no crack.
    if (!l->first) return 0;
    const int code = fill_wedge_from_list(pfs, l, c0, c1);
    if (code < 0) return code;
    // Fills first and frees afterwards, since the filling reads the vertices. The ends go too, and
    // the null pointers let the list be used again as an empty one.
    free_between(pfs, l->first, l->last);
    wedge_vertex_list_elem_release(pfs, l->last);
    wedge_vertex_list_elem_release(pfs, l->first);
    l->first = l->last = nullptr;
    return 0;
}

int close_wedge_vertex_list(patch_fill_state* pfs, wedge_vertex_list* l, const patch_color* c0,
                            const patch_color* c1) {
    // On the first visit the neighbour may still add cuts, so nothing can be filled yet.
    if (!l->last_side) return 0;
    if ((l->first == nullptr) != (l->last == nullptr)) return kq_error_unregistered;
    if (!l->first) return 0;
    const int code = fill_wedge_from_list(pfs, l, c0, c1);
    if (code < 0) return code;
    // Only the inner vertices go. The ends may also be vertices of the longer side that this one
    // is a half of, which still needs them.
    free_between(pfs, l->first, l->last);
    return 0;
}

// ---- Along curves ---------------------------------------------------------------------

int wedge_by_triangles(patch_fill_state* pfs, int ratio, const kq_fixed_point poles[4], const patch_color* c0,
                       const patch_color* c1) {
    patch_color* c[1];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 1);
    if (!c[0]) return kq_error_unregistered;
    int code = patch_interpolate_color(c[0], c0, c1, pfs, 0.5);
    kq_fixed_point h0[4], h1[4];
    split_curve(poles, h0, h1);
    // h0[3] is the point where the two halves of the curve meet, so this triangle spans the gap
    // between the chord and the middle of the curve.
    if (code >= 0) code = fill_wedge_triangle(pfs, &poles[0], &poles[3], &h0[3], c0, c1, c[0]);
    // A ratio of 4 gives this triangle and one more on each half, three in all. When the split
    // budget is spent, the finer triangles are left out.
    if (code >= 0 && ratio > 2 && patch_may_split(pfs)) {
        code = wedge_by_triangles(pfs, ratio / 2, h0, c0, c[0]);
        if (code >= 0) code = wedge_by_triangles(pfs, ratio / 2, h1, c[0], c1);
    }
    release_colors(pfs, saved_top);
    return code;
}

int fill_wedges_aux(patch_fill_state* pfs, int k, int ratio, const kq_fixed_point poles[4],
                    const patch_color* c0, const patch_color* c1, int kind) {
    // The curve has reached the coarser division here, or may not be split further. What remains
    // is the padding along the chord and the wedges up to the finer division.
    if (k < 2 || !patch_may_split(pfs)) {
        if (kind & wedge_kind_edge_strips) {
            const int code = mesh_padding(pfs, &poles[0], &poles[3], c0, c1);
            if (code < 0) return code;
        }
        if (ratio > 1 && (kind & wedge_kind_wedges)) return wedge_by_triangles(pfs, ratio, poles, c0, c1);
        return 0;
    }
    const bool saved_inside = pfs->inside_rect;
    if (!pfs->inside_rect) {
        // A cubic lies within the box of its four poles, so the box also covers both halves. It is
        // grown by half a pixel before the clip test.
        kq_fixed_rect box{poles[0], poles[0]};
        for (int i = 1; i < 4; ++i) {
            box.p.x = std::min(box.p.x, poles[i].x);
            box.p.y = std::min(box.p.y, poles[i].y);
            box.q.x = std::max(box.q.x, poles[i].x);
            box.q.y = std::max(box.q.y, poles[i].y);
        }
        box.p.x -= fixed_half;
        box.p.y -= fixed_half;
        box.q.x += fixed_half;
        box.q.y += fixed_half;
        kq_fixed_rect in;
        const int clip = patch_clip_box(pfs, &box, &in);
        if (clip == 0) return 0;
        // Both halves then skip the test; the flag is put back on the two ways out below.
        if (clip == 2) pfs->inside_rect = true;
    }
    patch_color* c[1];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 1);
    if (!c[0]) {
        pfs->inside_rect = saved_inside;
        return kq_error_unregistered;
    }
    int code = patch_interpolate_color(c[0], c0, c1, pfs, 0.5);
    kq_fixed_point h0[4], h1[4];
    split_curve(poles, h0, h1);
    // Only k is halved. The ratio is kept for the pieces at the bottom, each of which is divided
    // that many times more finely on the other side.
    if (code >= 0) code = fill_wedges_aux(pfs, k / 2, ratio, h0, c0, c[0], kind);
    if (code >= 0) code = fill_wedges_aux(pfs, k / 2, ratio, h1, c[0], c1, kind);
    release_colors(pfs, saved_top);
    pfs->inside_rect = saved_inside;
    return code;
}

int fill_wedges(patch_fill_state* pfs, int k0, int k1, const kq_fixed_point* poles, int stride,
                const patch_color* c0, const patch_color* c1, int kind) {
    // Equal divisions on both sides leave no crack; the edge strips are wanted all the same.
    if (!(kind & wedge_kind_edge_strips) && k0 == k1) return 0;
    if (k0 > k1) std::swap(k0, k1);
    // Keeps the division below from dividing by zero when a count is 0.
    k0 = std::max(k0, 1);
    const kq_fixed_point p[4] = {poles[0], poles[stride], poles[2 * stride], poles[3 * stride]};
    // For counts 2 and 8 the curve is cut into 2 pieces with a ratio of 4, so each piece gets up
    // to three wedge triangles.
    return fill_wedges_aux(pfs, k0, k1 / k0, p, c0, c1, kind);
}

// ---- Curves ---------------------------------------------------------------------------

void split_curve_s(const kq_fixed_point* poles, kq_fixed_point* first_half, kq_fixed_point* second_half,
                   int stride) {
    // The four poles are copied first, so an output may overlap the input.
    const kq_fixed_point p0 = poles[0], p1 = poles[stride], p2 = poles[2 * stride], p3 = poles[3 * stride];
    auto mid = [](const kq_fixed_point& a, const kq_fixed_point& b) {
        return kq_fixed_point{curve_mid(a.x, b.x), curve_mid(a.y, b.y)};
    };
    const kq_fixed_point m01 = mid(p0, p1), m23 = mid(p2, p3), m12 = mid(p1, p2);
    // Repeated halving of the pole polygon: poles 0, 4, 8, 12 give a = 4, b = 8 and the meeting
    // point m = 6. Both halves store the same m, so rounding can't open a gap between them.
    const kq_fixed_point a = mid(m01, m12), b = mid(m12, m23), m = mid(a, b);
    first_half[0] = p0;
    first_half[stride] = m01;
    first_half[2 * stride] = a;
    first_half[3 * stride] = m;
    second_half[0] = m;
    second_half[stride] = b;
    second_half[2 * stride] = m23;
    second_half[3 * stride] = p3;
}

void split_curve(const kq_fixed_point curve[4], kq_fixed_point first_half[4], kq_fixed_point second_half[4]) {
    split_curve_s(curve, first_half, second_half, 1);
}

void curve_eval(kq_fixed_point* out, const kq_fixed_point* p0, const kq_fixed_point* p1,
                const kq_fixed_point* p2, const kq_fixed_point* p3, double t) {
    auto coord = [t](fixed v0, fixed v1, fixed v2, fixed v3) {
        // The differences are tripled in 64 bits, as they can exceed the fixed range.
        const std::int64_t b = 3 * (std::int64_t{v1} - v0), c = 3 * (std::int64_t{v2} - v1);
        // The cubic as a polynomial in t, evaluated from the highest power down. Poles 0, 0, 8, 8
        // at t = 0.5 give b = 0 and c = 24, and the value is 4.
        const double v = ((static_cast<double>(std::int64_t{v3} - c - v0) * t + static_cast<double>(c - b)) * t +
                          static_cast<double>(b)) * t + v0;
        // The fraction is dropped towards zero, not rounded.
        return static_cast<fixed>(v);
    };
    out->x = coord(p0->x, p1->x, p2->x, p3->x);
    out->y = coord(p0->y, p1->y, p2->y, p3->y);
}

}  // namespace corvane
