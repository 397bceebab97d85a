// Quadrangle subdivision: a quadrangle with coloured corners is tested for
// monotonic, linear and nearly constant colour and divided across one of
// its two directions until each piece is one or two linear-colour
// triangles, four triangles round its centre, or one colour.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/core/errors.h"
#include "base/shading/function.h"
#include "base/shading/shade_mesh.h"

namespace corvane {

namespace {

fixed quad_side(const fill_vertex* a, const fill_vertex* b) {
    const std::int64_t dx = std::llabs(std::int64_t{a->p.x} - b->p.x), dy = std::llabs(std::int64_t{a->p.y} - b->p.y);
    return static_cast<fixed>(std::min<std::int64_t>(std::max(dx, dy), INT32_MAX));
}

std::int64_t quad_extent(const fill_vertex* a, const fill_vertex* b) {
    return std::llabs(std::int64_t{a->p.x} - b->p.x) + std::llabs(std::int64_t{a->p.y} - b->p.y);
}

double quad_span(const patch_fill_state* pfs, const patch_color* a, const patch_color* b) {
    double span = 0;
    for (int i = 0; i < pfs->num_components; ++i)
        span = std::max(span, std::fabs(static_cast<double>(b->cc.paint.values[i]) - a->cc.paint.values[i]) /
                                  pfs->component_range.paint.values[i]);
    return span;
}

// The span of (c11 - c10) - (c01 - c00): the twist of the colours.
double quad_twist(const patch_fill_state* pfs, const quadrangle_patch* q) {
    double span = 0;
    for (int i = 0; i < pfs->num_components; ++i) {
        const double v = (static_cast<double>(q->p[1][1]->c->cc.paint.values[i]) - q->p[1][0]->c->cc.paint.values[i]) -
                         (static_cast<double>(q->p[0][1]->c->cc.paint.values[i]) - q->p[0][0]->c->cc.paint.values[i]);
        span = std::max(span, std::fabs(v) / pfs->component_range.paint.values[i]);
    }
    return span;
}

double tri_span(const patch_fill_state* pfs, const fill_vertex* a, const fill_vertex* b, const fill_vertex* c) {
    if (pfs->function) return 0;
    return std::max({quad_span(pfs, a->c, b->c), quad_span(pfs, b->c, c->c), quad_span(pfs, c->c, a->c)});
}

// The colour error of painting a piece as triangles of device linear
// colour.  The colour runs linearly in the piece's own coordinates, the
// device's linear colour is affine over each triangle, and the two part
// where the corners are not a parallelogram: by up to a quarter of the bend
// p00 + p11 - p01 - p10 in position, times the colour's rate of change
// along each direction (its span over the side's length).  Pieces of a
// curved patch (the sectors of an annulus, say) are bent so, and where the
// colour changes by tens of levels a pixel that misplaces it by levels.
double quad_bend_error(const quadrangle_patch* q, double cu, double cv, fixed du, fixed dv) {
    const fill_vertex *p00 = q->p[0][0], *p01 = q->p[0][1], *p10 = q->p[1][0], *p11 = q->p[1][1];
    const std::int64_t wx = std::int64_t{p00->p.x} + p11->p.x - p01->p.x - p10->p.x;
    const std::int64_t wy = std::int64_t{p00->p.y} + p11->p.y - p01->p.y - p10->p.y;
    const double bend = static_cast<double>(std::max(std::llabs(wx), std::llabs(wy))) / 4;
    const double rate = std::max(du > 0 ? cu / du : 0.0, dv > 0 ? cv / dv : 0.0);
    return bend * rate;
}

fixed tri_size(const fill_vertex* a, const fill_vertex* b, const fill_vertex* c) {
    return std::max({quad_side(a, b), quad_side(b, c), quad_side(c, a)});
}

int by4(patch_fill_state* pfs, const fill_vertex* a, const fill_vertex* b, const fill_vertex* c, wedge_vertex_list* l01,
        wedge_vertex_list* l12, wedge_vertex_list* l20) {
    return triangle_by_4(pfs, a, b, c, l01, l12, l20, tri_span(pfs, a, b, c), tri_size(a, b, c));
}

// A fresh list standing in for a side the caller keeps no list of.
struct quad_lists {
    wedge_vertex_list own[4]{};
    wedge_vertex_list* l[4];
    explicit quad_lists(const quadrangle_patch* q) {
        wedge_vertex_list* given[4] = {q->l0001, q->l0111, q->l1110, q->l1000};
        for (int i = 0; i < 4; ++i) l[i] = given[i] ? given[i] : &own[i];
    }
};

enum class quad_choice { constant, split_u, split_v, two_triangles, four_triangles };

// The direction rules of a quadrangle whose colour varies both ways.
quad_choice quad_direction(double cu, double cv, bool divide_u, bool divide_v, fixed du, fixed dv) {
    if (cu > cv && divide_u) return quad_choice::split_u;
    if (cv > cu && divide_v) return quad_choice::split_v;
    if (divide_u && dv < du) return quad_choice::split_u;
    if (divide_v && du < dv) return quad_choice::split_v;
    if (divide_u) return quad_choice::split_u;
    if (divide_v) return quad_choice::split_v;
    return quad_choice::constant;
}

int quad_constant(patch_fill_state* pfs, const quadrangle_patch* q) {
    return pfs->may_self_intersect ? triangles4(pfs, q) : constant_color_quadrangle(pfs, q);
}

int quad_four_triangles(patch_fill_state* pfs, const quadrangle_patch* q, wedge_vertex_list* const* lists) {
    patch_color* c[3];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 3);
    if (!c[0]) return kq_error_unregistered;
    const fill_vertex *p00 = q->p[0][0], *p01 = q->p[0][1], *p10 = q->p[1][0], *p11 = q->p[1][1];
    fill_vertex q01, q23, centre;
    int code = divide_bar(pfs, p00, p01, 2, &q01, c[0]);
    if (code >= 0) code = divide_bar(pfs, p10, p11, 2, &q23, c[1]);
    if (code >= 0) code = divide_bar(pfs, &q01, &q23, 2, &centre, c[2]);
    wedge_vertex_list A{}, B{}, C{}, D{};
    if (code >= 0) code = fill_triangle(pfs, p00, p01, &centre, lists[0], &A, &D);
    A.last_side = D.last_side = true;
    if (code >= 0) code = fill_triangle(pfs, p01, p11, &centre, lists[1], &B, &A);
    B.last_side = true;
    if (code >= 0) code = fill_triangle(pfs, p11, p10, &centre, lists[2], &C, &B);
    C.last_side = true;
    if (code >= 0) code = fill_triangle(pfs, p10, p00, &centre, lists[3], &D, &C);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &A, p01->c, centre.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &B, p11->c, centre.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &C, p10->c, centre.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &D, centre.c, p00->c);
    release_colors(pfs, saved_top);
    return code;
}

// Whether the colour of a piece too small to divide runs linearly over it
// (monotonic and linear along both diagonals, unless already known): 1, 0,
// or an error.
int quad_small_linear(patch_fill_state* pfs, const quadrangle_patch* q) {
    const fill_vertex *p00 = q->p[0][0], *p01 = q->p[0][1], *p10 = q->p[1][0], *p11 = q->p[1][1];
    if (pfs->linear && pfs->monotonic) return 1;
    for (const auto& d : {std::pair{p00, p11}, std::pair{p01, p10}}) {
        if (!pfs->monotonic) {
            const int code = is_color_monotonic(pfs, d.first->c, d.second->c);
            if (code <= 0) return code;
        }
        if (!pfs->linear) {
            const int code = is_color_linear(pfs, d.first->c, d.second->c, nullptr);
            if (code <= 0) return code;
        }
    }
    return 1;
}

// The piece as two triangles either side of the diagonal p00-p11.
int quad_two_triangles(patch_fill_state* pfs, const quadrangle_patch* q, wedge_vertex_list* const* lists) {
    const fill_vertex *p00 = q->p[0][0], *p01 = q->p[0][1], *p10 = q->p[1][0], *p11 = q->p[1][1];
    wedge_vertex_list D{};
    int code = fill_triangle(pfs, p00, p01, p11, lists[0], lists[1], &D);
    D.last_side = true;
    if (code >= 0) code = fill_triangle(pfs, p11, p10, p00, lists[2], lists[3], &D);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &D, p11->c, p00->c);
    return code;
}

int quad_split(patch_fill_state* pfs, const quadrangle_patch* q, wedge_vertex_list* const* lists, bool in_v) {
    patch_color* c[2];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 2);
    if (!c[0]) return kq_error_unregistered;
    const fill_vertex *p00 = q->p[0][0], *p01 = q->p[0][1], *p10 = q->p[1][0], *p11 = q->p[1][1];
    fill_vertex q0, q1;
    wedge_vertex_list M{}, h0{}, h1{};
    int code;
    if (in_v) {
        code = divide_bar(pfs, p00, p10, 2, &q0, c[0]);
        if (code >= 0) code = divide_bar(pfs, p01, p11, 2, &q1, c[1]);
        // h0: q0-p00 half of side p10-p00; h1: p01-q1 half of side p01-p11.
        if (code >= 0) code = make_wedge_median(pfs, &h0, lists[3], false, &p10->p, &p00->p, &q0.p);
        if (code >= 0) code = make_wedge_median(pfs, &h1, lists[1], true, &p01->p, &p11->p, &q1.p);
        if (code >= 0) {
            const quadrangle_patch first{{{p00, p01}, {&q0, &q1}}, lists[0], &h1, &M, &h0};
            code = fill_quadrangle(pfs, &first);
        }
        if (code >= 0) {
            M.last_side = true;
            wedge_vertex_list_other_half(&h0, lists[3]);
            wedge_vertex_list_other_half(&h1, lists[1]);
            const quadrangle_patch second{{{&q0, &q1}, {p10, p11}}, &M, &h1, lists[2], &h0};
            code = fill_quadrangle(pfs, &second);
        }
        // A side visited for the second time starts at its far end here.
        if (code >= 0) code = close_wedge_vertex_list(pfs, lists[3], p00->c, p10->c);
        if (code >= 0) code = close_wedge_vertex_list(pfs, lists[1], p11->c, p01->c);
        if (code >= 0) code = terminate_wedge_vertex_list(pfs, &M, q1.c, q0.c);
    } else {
        code = divide_bar(pfs, p00, p01, 2, &q0, c[0]);
        if (code >= 0) code = divide_bar(pfs, p10, p11, 2, &q1, c[1]);
        // h0: p00-q0 half of side p00-p01; h1: q1-p10 half of side p11-p10.
        if (code >= 0) code = make_wedge_median(pfs, &h0, lists[0], true, &p00->p, &p01->p, &q0.p);
        if (code >= 0) code = make_wedge_median(pfs, &h1, lists[2], false, &p11->p, &p10->p, &q1.p);
        if (code >= 0) {
            const quadrangle_patch first{{{p00, &q0}, {p10, &q1}}, &h0, &M, &h1, lists[3]};
            code = fill_quadrangle(pfs, &first);
        }
        if (code >= 0) {
            M.last_side = true;
            wedge_vertex_list_other_half(&h0, lists[0]);
            wedge_vertex_list_other_half(&h1, lists[2]);
            const quadrangle_patch second{{{&q0, p01}, {&q1, p11}}, &h0, lists[1], &h1, &M};
            code = fill_quadrangle(pfs, &second);
        }
        if (code >= 0) code = close_wedge_vertex_list(pfs, lists[0], p01->c, p00->c);
        if (code >= 0) code = close_wedge_vertex_list(pfs, lists[2], p10->c, p11->c);
        if (code >= 0) code = terminate_wedge_vertex_list(pfs, &M, q0.c, q1.c);
    }
    release_colors(pfs, saved_top);
    return code;
}

}  // namespace

int triangles4(patch_fill_state* pfs, const quadrangle_patch* q) {
    patch_color* c[3];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 3);
    if (!c[0]) return kq_error_unregistered;
    const fill_vertex *p00 = q->p[0][0], *p01 = q->p[0][1], *p10 = q->p[1][0], *p11 = q->p[1][1];
    const quad_lists sides(q);
    fill_vertex centre;
    centre.p.x = static_cast<fixed>(((std::int64_t{p10->p.x} + p11->p.x) / 2 + (std::int64_t{p00->p.x} + p01->p.x) / 2) / 2);
    centre.p.y = static_cast<fixed>(((std::int64_t{p10->p.y} + p11->p.y) / 2 + (std::int64_t{p00->p.y} + p01->p.y) / 2) / 2);
    centre.c = c[2];
    int code = patch_interpolate_color(c[0], p00->c, p01->c, pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[1], p10->c, p11->c, pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[2], c[0], c[1], pfs, 0.5);
    // Inner lists between neighbouring triangles: centre-p01, centre-p11,
    // centre-p10, centre-p00.
    wedge_vertex_list a{}, b{}, d{}, e{};
    if (code >= 0) code = by4(pfs, p00, p01, &centre, sides.l[0], &a, &e);
    a.last_side = true;
    if (code >= 0) code = by4(pfs, p01, p11, &centre, sides.l[1], &b, &a);
    b.last_side = true;
    if (code >= 0) code = by4(pfs, p11, p10, &centre, sides.l[2], &d, &b);
    d.last_side = true;
    e.last_side = true;
    if (code >= 0) code = by4(pfs, p10, p00, &centre, sides.l[3], &e, &d);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &a, p01->c, centre.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &b, p11->c, centre.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &d, p10->c, centre.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &e, centre.c, p00->c);
    release_colors(pfs, saved_top);
    return code;
}

int fill_quadrangle(patch_fill_state* pfs, const quadrangle_patch* q) {
    const bool saved_monotonic = pfs->monotonic, saved_linear = pfs->linear, saved_inside = pfs->inside_rect;
    auto done = [&](int code) {
        pfs->monotonic = saved_monotonic;
        pfs->linear = saved_linear;
        pfs->inside_rect = saved_inside;
        return code;
    };
    const fill_vertex *p00 = q->p[0][0], *p01 = q->p[0][1], *p10 = q->p[1][0], *p11 = q->p[1][1];
    bool box_whole = false;
    if (!pfs->inside_rect) {
        kq_fixed_rect box{p00->p, p00->p}, clipped;
        for (const fill_vertex* v : {p01, p10, p11}) {
            box.p.x = std::min(box.p.x, v->p.x);
            box.p.y = std::min(box.p.y, v->p.y);
            box.q.x = std::max(box.q.x, v->p.x);
            box.q.y = std::max(box.q.y, v->p.y);
        }
        const int clip = patch_clip_box(pfs, &box, &clipped);
        if (clip == 0) return done(0);
        box_whole = clip == 2;
    }
    const quad_lists sides(q);
    const fixed du = std::max(quad_side(p00, p01), quad_side(p10, p11));
    const fixed dv = std::max(quad_side(p00, p10), quad_side(p01, p11));
    bool divide_u = du > pfs->subdivision_limit, divide_v = dv > pfs->subdivision_limit;
    auto split = [&](bool in_v) {
        if (!patch_may_split(pfs)) return done(quad_constant(pfs, q));
        if (box_whole) pfs->inside_rect = true;
        return done(quad_split(pfs, q, sides.l, in_v));
    };
    // A piece too small to divide takes one colour (or, when it may fold,
    // four triangles round its centre), unless the device takes linear
    // colour and the colour runs linearly over the piece: where it changes
    // by tens of levels a pixel, one colour over a piece under a pixel wide
    // still misses by half that at the pixel centres it covers.
    if (!divide_u && !divide_v) {
        if (pfs->linear_forbidden || pfs->may_self_intersect) return done(quad_constant(pfs, q));
        const int code = quad_small_linear(pfs, q);
        if (code < 0) return done(code);
        return done(code == 1 ? quad_two_triangles(pfs, q, sides.l) : quad_constant(pfs, q));
    }
    bool to_linear_step = true;
    if (!pfs->monotonic) {
        float lo[2], hi[2];
        for (int i = 0; i < 2; ++i) {
            lo[i] = std::min(p00->c->t[i], p11->c->t[i]);
            hi[i] = std::max(p00->c->t[i], p11->c->t[i]);
        }
        std::uint32_t mask = 0;
        const int code = kq_function_is_monotonic(pfs->function, lo, hi, &mask);
        if (code < 0) return done(code);
        if (code == 0) mask = 3;   // no answer: not known to be monotonic
        mask <<= pfs->function_arg_shift;
        // The directions along which the function is not monotonic; the
        // size-based divide flags stay for the later steps, which would
        // otherwise find nothing to divide once the function is monotonic.
        const bool bumpy_u = divide_u && (mask & 1) != 0;
        const bool bumpy_v = divide_v && (mask & 2) != 0;
        if (!bumpy_u && !bumpy_v) {
            pfs->monotonic = true;
        } else if (!pfs->linear) {
            return split(bumpy_v);
        } else {
            to_linear_step = false;
        }
    }
    if (to_linear_step && !pfs->linear) {
        if (pfs->linear_forbidden) {
            pfs->linear = true;
        } else {
            const std::int64_t su = quad_extent(p00, p01) + quad_extent(p10, p11);
            const std::int64_t sv = quad_extent(p00, p10) + quad_extent(p01, p11);
            auto linear = [&](const fill_vertex* a, const fill_vertex* b) { return is_color_linear(pfs, a->c, b->c, nullptr); };
            bool nu = false, nv = false;
            if (su > sv) {
                int a = linear(p00, p01);
                if (a < 0) return done(a);
                int b = a ? linear(p10, p11) : 0;
                if (b < 0) return done(b);
                nu = !(a && b);
            }
            if (divide_v) {
                int a = linear(p00, p10);
                if (a < 0) return done(a);
                int b = a ? linear(p01, p11) : 0;
                if (b < 0) return done(b);
                nv = !(a && b);
                if (divide_u) {
                    int d0 = linear(p00, p11);
                    if (d0 < 0) return done(d0);
                    int d1 = d0 ? linear(p01, p10) : 0;
                    if (d1 < 0) return done(d1);
                    if (!d0 || !d1) return split(!(su > sv));
                }
            }
            if (nu || nv) return split(nv);
            pfs->linear = true;
        }
    }
    // Linear colour.
    const double s = pfs->smoothness;
    const double d0001 = quad_span(pfs, p00->c, p01->c), d1011 = quad_span(pfs, p10->c, p11->c);
    const double d0010 = quad_span(pfs, p00->c, p10->c), d0111 = quad_span(pfs, p01->c, p11->c);
    const double d0011 = quad_span(pfs, p00->c, p11->c), d0110 = quad_span(pfs, p01->c, p10->c);
    const double cu = std::max(d0001, d1011), cv = std::max(d0010, d0111);
    quad_choice choice;
    auto both_ways = [&] {
        return quad_twist(pfs, q) <= s ? quad_choice::four_triangles
                                       : quad_direction(cu, cv, divide_u, divide_v, du, dv);
    };
    if (!pfs->linear_forbidden) {
        const double t = s * 0.125;
        if (cu <= t && cv <= t) {
            choice = quad_choice::constant;
        } else if (std::max(du, dv) / 2 > pfs->subdivision_limit && quad_bend_error(q, cu, cv, du, dv) > s) {
            // Halved along its longer side, which leaves both halves above
            // the size below which a piece takes one colour.
            choice = du >= dv ? quad_choice::split_u : quad_choice::split_v;
        } else if ((cu > t) != (cv > t)) {
            choice = quad_choice::two_triangles;
        } else {
            choice = both_ways();
        }
    } else if (d0001 > s || d1011 > s) {
        if (d0010 > s || d0111 > s) {
            choice = both_ways();
        } else {
            choice = divide_u ? quad_choice::split_u : quad_choice::constant;
        }
    } else {
        const bool varies = d0010 > s || d0111 > s || d0011 > s || d0110 > s;
        choice = varies && divide_v ? quad_choice::split_v : quad_choice::constant;
    }
    switch (choice) {
        case quad_choice::constant:
            return done(quad_constant(pfs, q));
        case quad_choice::split_u:
            return split(false);
        case quad_choice::split_v:
            return split(true);
        case quad_choice::four_triangles:
            return done(quad_four_triangles(pfs, q, sides.l));
        case quad_choice::two_triangles:
            return done(quad_two_triangles(pfs, q, sides.l));
    }
    return done(0);
}

}  // namespace corvane
