// Triangle subdivision: a triangle goes whole to the device's linear-colour
// fill when it can, else it is cut at its side midpoints into four until
// its pieces are filled with one colour; the side lists record each cut so
// that the wedges between neighbours cut differently can be filled.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/color/color_remap.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/path/path.h"
#include "base/shading/shade_mesh.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// The larger of the two coordinate differences, not the true length: (0,0) to (300,-500) gives
// 500. The subtraction is done in 64 bits because two 32-bit coordinates can lie further apart
// than a fixed can hold; such a distance is cut to INT32_MAX.
fixed side_size(const kq_fixed_point& a, const kq_fixed_point& b) {
    const std::int64_t dx = std::llabs(std::int64_t{a.x} - b.x), dy = std::llabs(std::int64_t{a.y} - b.y);
    return static_cast<fixed>(std::min<std::int64_t>(std::max(dx, dy), INT32_MAX));
}

// The longest side in the measure of side_size. Cutting at the midpoints halves it, so
// triangle_by_4 passes on sd / 2 instead of measuring its quarters.
fixed triangle_size(const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2) {
    return std::max({side_size(p0->p, p1->p), side_size(p1->p, p2->p), side_size(p2->p, p0->p)});
}

// The largest component difference of two colours, as a fraction of the
// component's range.
double color_span(const patch_fill_state* pfs, const patch_color* a, const patch_color* b) {
    // Dividing by the range lets components of different scale share one threshold: 0.2 against
    // 0.7 in a range of 0.5 gives a span of 1.
    double span = 0;
    for (int i = 0; i < pfs->num_components; ++i)
        span = std::max(span, std::fabs(static_cast<double>(a->cc.paint.values[i]) - b->cc.paint.values[i]) /
                                  pfs->component_range.paint.values[i]);
    return span;
}

double triangle_color_span(const patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1,
                           const fill_vertex* p2) {
    // With a function the span isn't used: triangle_by_4 then asks is_color_constant, so 0 is only
    // a filler here.
    if (pfs->function) return 0;
    return std::max({color_span(pfs, p0->c, p1->c), color_span(pfs, p1->c, p2->c), color_span(pfs, p2->c, p0->c)});
}

// The linearity test over the three sides: 1 linear, 0 not, or an error.
int triangle_color_linear(const patch_fill_state* pfs, const patch_color* c0, const patch_color* c1,
                          const patch_color* c2) {
    double s = 0;
    // A function may bend the colour between two corners that look alike, so each side is sampled
    // at 0.3 and 0.7 and compared with the straight line between its ends.
    if (pfs->function) {
        const patch_color* sides[3][2] = {{c0, c1}, {c1, c2}, {c2, c0}};
        for (const auto& side : sides) {
            for (double u : {0.3, 0.7}) {
                patch_color exact{};
                const int code = patch_interpolate_color(&exact, side[0], side[1], pfs, u);
                if (code < 0) return code;
                for (int i = 0; i < pfs->num_components; ++i) {
                    const double line = side[0]->cc.paint.values[i] * (1 - u) + side[1]->cc.paint.values[i] * u;
                    const double d =
                        std::fabs(exact.cc.paint.values[i] - line) / pfs->component_range.paint.values[i];
                    // Leaving here keeps s from exceeding the smoothness, so the tolerance handed
                    // on below can't be negative.
                    if (d > pfs->smoothness) return 0;
                    s = std::max(s, d);
                }
            }
        }
    }
    // The colour space gets only the tolerance the function has not used up, so that the two
    // errors together stay within the smoothness: with 0.02 allowed and s at 0.005, 0.015 is left.
    const int code = pfs->color_space->type->is_linear(pfs->color_space, pfs->imager_state, pfs->device, &c0->cc,
                                                        &c1->cc, &c2->cc, nullptr,
                                                        static_cast<float>(pfs->smoothness - s), pfs->color_link);
    if (code < 0) return code;
    return code > 0 ? 1 : 0;
}

// 1 when the colour is the same at every point of the triangle: its
// corners' colours are equal, and the function (if any) is monotonic over
// the range of their arguments, so that it takes that colour between them
// too; else 0, or an error.
int triangle_color_uniform(const patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1,
                           const fill_vertex* p2) {
    for (int i = 0; i < pfs->num_components; ++i) {
        // The comparison is exact on purpose: a slight difference is still a gradient, which the
        // size and smoothness tests judge.
        const float v = p0->c->cc.paint.values[i];
        if (p1->c->cc.paint.values[i] != v || p2->c->cc.paint.values[i] != v) return 0;
    }
    if (!pfs->function) return 1;
    // Only the function arguments of lo and hi are set. They are the opposite corners of the box
    // that holds the arguments of all three vertices.
    patch_color lo{}, hi{};
    for (int k = 0; k < 2; ++k) {
        lo.t[k] = std::min({p0->c->t[k], p1->c->t[k], p2->c->t[k]});
        hi.t[k] = std::max({p0->c->t[k], p1->c->t[k], p2->c->t[k]});
    }
    return is_color_monotonic(pfs, &lo, &hi);
}

// The device's linear triangle fill: 1 filled, 0 declined or not pure, or
// an error.
int triangle_device_linear(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1,
                           const fill_vertex* p2, bool* not_pure) {
    frac31 c[3][KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    const patch_color* pc[3] = {p0->c, p1->c, p2->c};
    for (int i = 0; i < 3; ++i) {
        const int code = patch_color_to_fracs(pfs, pc[i], c[i]);
        if (code < 0) return code;
        // The flag tells the caller this 0 from a device that declined: a colour that isn't pure
        // must be broken into constant areas, while a declined triangle is merely cut smaller.
        if (code == 1) {
            *not_pure = true;
            return 0;
        }
    }
    const kx_linear_fill_attrs fa{&pfs->rect, 0, pfs->rect.p.y, pfs->rect.q.y, nullptr, 0};
    kx_device* dev = pfs->device;
    return dev->procs.fill_linear_color_triangle(dev, &fa, &p0->p, &p1->p, &p2->p, c[0], c[1], c[2]);
}

}  // namespace

// Fills one triangle or cuts it and calls itself on the quarters. cd and sd are its colour span
// and size, halved at each level. A piece that returns without cutting leaves its side lists as
// they are, and the enclosing level fills what a neighbour recorded there when it closes or
// terminates the side. Returns 0 or a negative error.
int triangle_by_4(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2,
                  wedge_vertex_list* l01, wedge_vertex_list* l12, wedge_vertex_list* l20, double cd, fixed sd) {
    bool box_whole = false;
    if (!pfs->inside_rect) {
        // The bounding box of the corners also bounds the quarters, so one test can drop the whole
        // branch or spare the quarters their own test.
        kq_fixed_rect box{p0->p, p0->p}, clipped;
        for (const fill_vertex* v : {p1, p2}) {
            box.p.x = std::min(box.p.x, v->p.x);
            box.p.y = std::min(box.p.y, v->p.y);
            box.q.x = std::max(box.q.x, v->p.x);
            box.q.y = std::max(box.q.y, v->p.y);
        }
        const int clip = patch_clip_box(pfs, &box, &clipped);
        if (clip == 0) return 0;
        box_whole = clip == 2;
    }
    patch_color* c[3];
    // Colours come from a stack and must be given back on each way out, hence done. When the
    // reservation fails, c[0] is null and there is nothing to release.
    std::uint8_t* saved_top = reserve_colors(pfs, c, 3);
    if (!c[0]) return kq_error_unregistered;
    auto done = [&](int code) {
        release_colors(pfs, saved_top);
        return code;
    };
    enum { one_color, subdivide } choice = subdivide;
    bool broken = pfs->linear_forbidden;   // colours to be broken into constant areas
    if (!pfs->linear_forbidden) {
        // Without a colour space there is no linearity to test, and the triangle goes straight to
        // the device.
        int linear = 1;
        if (pfs->color_space) {
            linear = triangle_color_linear(pfs, p0->c, p1->c, p2->c);
            if (linear < 0) return done(linear);
        }
        if (linear) {
            bool not_pure = false;
            const int code = triangle_device_linear(pfs, p0, p1, p2, &not_pure);
            if (code < 0) return done(code);
            if (code == 1) return done(0);
            broken = not_pure;
        }
        // A piece smaller than the limit gets one colour even if the device declined it; this is
        // what ends the recursion for colours that are not broken.
        if (!broken) choice = sd < pfs->subdivision_limit ? one_color : subdivide;
        if (choice == subdivide && !broken) {
            // Declined, or not linear: pieces of one colour throughout are
            // filled whole, as all their quarters would be.
            const int same = triangle_color_uniform(pfs, p0, p1, p2);
            if (same < 0) return done(same);
            if (same) choice = one_color;
        }
    }
    if (broken) {
        // Broken colours stop at four times the usual size: with a limit of 100, a piece of 399 is
        // filled at once, and one of 400 still has to pass a colour test.
        if (sd < 4 * pfs->subdivision_limit) {
            choice = one_color;
        } else if (pfs->function) {
            const patch_color* corners[3] = {p0->c, p1->c, p2->c};
            choice = is_color_constant(pfs, corners, 3) ? one_color : subdivide;
        } else {
            // The midpoint colours halve the span, so a cd of 0.08 against a smoothness of 0.02
            // reaches one colour after two cuts.
            choice = cd <= pfs->smoothness ? one_color : subdivide;
        }
    }
    // The split budget is asked last, for pieces that really want cutting. When it refuses, the
    // piece is filled coarsely instead of failing.
    if (choice == subdivide && !patch_may_split(pfs)) choice = one_color;
    if (choice == one_color) return done(constant_color_triangle(pfs, p2, p0, p1));

    const bool saved_inside = pfs->inside_rect;
    // Quarters of a triangle wholly in the rectangle skip the clip test. The flag is shared state,
    // so from here on each return goes through finish, which restores it.
    if (box_whole) pfs->inside_rect = true;
    auto finish = [&](int code) {
        pfs->inside_rect = saved_inside;
        return done(code);
    };
    fill_vertex p01, p12, p20;
    // The midpoints take their colours from the three reserved slots, which must stay reserved
    // until the quarters and the wedges are done.
    int code = divide_bar(pfs, p0, p1, 2, &p01, c[0]);
    if (code >= 0) code = divide_bar(pfs, p1, p2, 2, &p12, c[1]);
    if (code >= 0) code = divide_bar(pfs, p2, p0, 2, &p20, c[2]);
    if (code < 0) return finish(code);
    wedge_vertex_list L01{}, L12{}, L20{};
    // Each call records the midpoint on the outer side and returns one half of it: L01 the half at
    // p0, L12 the half at p1. L20 is asked for with forth false because the first quarter needs
    // the half at p0, where that side ends.
    code = make_wedge_median(pfs, &L01, l01, true, &p0->p, &p1->p, &p01.p);
    if (code >= 0) code = make_wedge_median(pfs, &L12, l12, true, &p1->p, &p2->p, &p12.p);
    if (code >= 0) code = make_wedge_median(pfs, &L20, l20, false, &p2->p, &p0->p, &p20.p);
    if (code < 0) return finish(code);
    // The three inner sides start with empty lists: each is walked first by a corner quarter and
    // then by the middle one.
    wedge_vertex_list M0{}, M1{}, M2{};
    const double cd2 = cd / 2;
    const fixed sd2 = sd / 2;
    // The corner quarters keep the parent's turning sense, so the outer sides are walked in the
    // same direction at each depth. The lists rely on this to tell which end comes first.
    code = triangle_by_4(pfs, p0, &p01, &p20, &L01, &M0, &L20, cd2, sd2);
    if (code < 0) return finish(code);
    // The quarter at p0 has used its halves of these two sides; the quarters at p1 and p2 need the
    // others.
    wedge_vertex_list_other_half(&L01, l01);
    wedge_vertex_list_other_half(&L20, l20);
    code = triangle_by_4(pfs, p1, &p12, &p01, &L12, &M1, &L01, cd2, sd2);
    if (code < 0) return finish(code);
    wedge_vertex_list_other_half(&L12, l12);
    code = triangle_by_4(pfs, p2, &p20, &p12, &L20, &M2, &L12, cd2, sd2);
    if (code < 0) return finish(code);
    // The middle quarter walks the inner sides second and in the opposite direction. Without the
    // flag the lists would take their ends in the wrong order and refuse the vertices already
    // there.
    M0.last_side = M1.last_side = M2.last_side = true;
    code = triangle_by_4(pfs, &p01, &p12, &p20, &M1, &M2, &M0, cd2, sd2);
    if (code < 0) return finish(code);
    // A side visited for the second time is closed; its first vertex is the
    // far end of the side as this triangle walks it.
    code = close_wedge_vertex_list(pfs, l01, p1->c, p0->c);
    if (code >= 0) code = close_wedge_vertex_list(pfs, l12, p2->c, p1->c);
    if (code >= 0) code = close_wedge_vertex_list(pfs, l20, p0->c, p2->c);
    // The inner sides are shared by nobody else, so their lists are filled and freed completely.
    // The colours follow the corner quarter's walk, for M0 from p01 to p20.
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &M0, p01.c, p20.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &M1, p12.c, p01.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &M2, p20.c, p12.c);
    return finish(code);
}

// Measures the triangle once for the recursion. The caller owns the three lists and must terminate
// them afterwards.
int fill_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2,
                  wedge_vertex_list* l01, wedge_vertex_list* l12, wedge_vertex_list* l20) {
    return triangle_by_4(pfs, p0, p1, p2, l01, l12, l20, triangle_color_span(pfs, p0, p1, p2),
                         triangle_size(p0, p1, p2));
}

// Fills a triangle that shares no side list with a neighbour. The lists are new, so last_side is
// false and the end colours are given in walking order; terminating them fills the remaining
// wedges and returns the vertices to the pool.
int small_mesh_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2) {
    wedge_vertex_list l01{}, l12{}, l20{};
    int code = fill_triangle(pfs, p0, p1, p2, &l01, &l12, &l20);
    if (code < 0) return code;
    code = terminate_wedge_vertex_list(pfs, &l01, p0->c, p1->c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &l12, p1->c, p2->c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &l20, p2->c, p0->c);
    return code;
}

namespace {

// Whether the device can take linear colour with the state's imager state.
bool linear_forbidden_now(const patch_fill_state* pfs) {
    const kq_imager_state* pis = pfs->imager_state;
    // Without an imager state there is nothing to ask, so the flag keeps the value it had.
    if (!pis) return pfs->linear_forbidden;
    if (pfs->device->color_info.separable_and_linear != kx_cinfo_sep_lin) return true;
    const kx_color_map_procs* procs = kx_get_cmap_procs(pis, pfs->device);
    // Linear colour is allowed only when the procedure exists and answers that the device is not
    // halftoned; a missing table or entry counts as forbidden.
    return !(procs && procs->is_halftoned && !procs->is_halftoned(pis, pfs->device));
}

// Whether the triangle's box, grown by a pixel, meets the fill rectangle.
// Everything a triangle's pieces and wedges fill lies in its box (a wedge
// side may move by one fixed unit), so a triangle beyond that fills nothing
// and its quarters need not be made: a huge triangle reaching far off the
// page is then split only along the part near the rectangle.
bool triangle_near_rect(const patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1,
                        const fill_vertex* p2) {
    // The pixel is added in 64 bits, since a corner near the end of the fixed range would
    // overflow.
    const std::int64_t xmin = std::min({p0->p.x, p1->p.x, p2->p.x}) - std::int64_t{fixed_1};
    const std::int64_t ymin = std::min({p0->p.y, p1->p.y, p2->p.y}) - std::int64_t{fixed_1};
    const std::int64_t xmax = std::max({p0->p.x, p1->p.x, p2->p.x}) + std::int64_t{fixed_1};
    const std::int64_t ymax = std::max({p0->p.y, p1->p.y, p2->p.y}) + std::int64_t{fixed_1};
    const kq_fixed_rect& r = pfs->rect;
    return std::max<std::int64_t>(xmin, r.p.x) < std::min<std::int64_t>(xmax, r.q.x) &&
           std::max<std::int64_t>(ymin, r.p.y) < std::min<std::int64_t>(ymax, r.q.y);
}

}  // namespace

// Quarters a large triangle without side lists until the pieces are small enough for
// small_mesh_triangle, which then keeps lists of its own. The forbidden flag is set first because
// triangle_by_4 reads it.
int mesh_triangle_rec(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2) {
    pfs->linear_forbidden = linear_forbidden_now(pfs);
    if (!pfs->inside_rect && !triangle_near_rect(pfs, p0, p1, p2)) return 0;
    if (triangle_size(p0, p1, p2) < pfs->small_coord_limit) return small_mesh_triangle(pfs, p0, p1, p2);
    patch_color* c[3];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 3);
    if (!c[0]) return kq_error_unregistered;
    auto mid = [](const fill_vertex* a, const fill_vertex* b, patch_color* mc) {
        // The sum is taken in 64 bits and halved towards zero: 1 and 4 give 2. It doesn't depend
        // on the order of the ends, so two triangles sharing a side find the same midpoint.
        return fill_vertex{{static_cast<fixed>((std::int64_t{a->p.x} + b->p.x) / 2),
                            static_cast<fixed>((std::int64_t{a->p.y} + b->p.y) / 2)},
                           mc};
    };
    // The vertices only point to the colour slots, which the next three calls fill in before
    // anything reads them.
    const fill_vertex p01 = mid(p0, p1, c[0]), p12 = mid(p1, p2, c[1]), p20 = mid(p2, p0, c[2]);
    int code = patch_interpolate_color(c[0], p0->c, p1->c, pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[1], p1->c, p2->c, pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[2], p2->c, p0->c, pfs, 0.5);
    const fill_vertex* sides[3][3] = {{p0, p1, &p01}, {p1, p2, &p12}, {p2, p0, &p20}};
    for (const auto& s : sides) {
        if (code < 0) break;
        // The rounded midpoint may leave the side: a thin wedge fills the gap.
        const std::int64_t cross = (std::int64_t{s[1]->p.x} - s[0]->p.x) * (std::int64_t{s[2]->p.y} - s[0]->p.y) -
                                   (std::int64_t{s[1]->p.y} - s[0]->p.y) * (std::int64_t{s[2]->p.x} - s[0]->p.x);
        if (cross != 0) code = fill_wedge_triangle(pfs, &s[0]->p, &s[1]->p, &s[2]->p, s[0]->c, s[1]->c, s[2]->c);
    }
    if (code >= 0) code = mesh_triangle_rec(pfs, p0, &p01, &p20);
    if (code >= 0) code = mesh_triangle_rec(pfs, p1, &p12, &p01);
    if (code >= 0) code = mesh_triangle_rec(pfs, p2, &p20, &p12);
    if (code >= 0) code = mesh_triangle_rec(pfs, &p01, &p12, &p20);
    release_colors(pfs, saved_top);
    return code;
}

int mesh_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2) {
    kx_device* dev = pfs->device;
    if (dev->procs.pattern_manage && dev->procs.pattern_manage(dev, 0, nullptr, 4) >= 1) {
        kq_memory_t* mem = dev->memory ? dev->memory : pfs->memory;
        path* ppath = kx_path_alloc(mem, "mesh_triangle");
        if (!ppath) return kq_error_vmerror;
        // The sign gives the turning sense of the corners. A negative one swaps p1 and p2, so that
        // the path runs the same way round whatever order the caller used.
        const std::int64_t turn = (std::int64_t{p2->p.y} - p1->p.y) * (std::int64_t{p1->p.x} - p0->p.x) -
                                  (std::int64_t{p2->p.x} - p1->p.x) * (std::int64_t{p1->p.y} - p0->p.y);
        const fill_vertex* a = turn < 0 ? p2 : p1;
        const fill_vertex* b = turn < 0 ? p1 : p2;
        int code = kx_path_add_point(ppath, p0->p.x, p0->p.y);
        if (code >= 0) code = kx_path_add_line(ppath, a->p.x, a->p.y);
        if (code >= 0) code = kx_path_add_line(ppath, b->p.x, b->p.y);
        if (code >= 0) code = kx_path_close_subpath(ppath);
        if (code >= 0) code = dev->procs.fill_path(dev, nullptr, ppath, nullptr, nullptr, nullptr);
        // The path is freed before the code is looked at, so a failed step doesn't leak it.
        kx_path_free(ppath, "mesh_triangle");
        if (code < 0) return code;
    }
    // The normal filling follows even when the path has been filled above.
    return mesh_triangle_rec(pfs, p0, p1, p2);
}

// Entry for colours already in device form: the fill attributes are ignored, and the clip
// rectangle is the one in pfs.
int kx_fill_triangle_small(patch_fill_state* pfs, const kx_linear_fill_attrs*, const kq_fixed_point* p0,
                           const kq_fixed_point* p1, const kq_fixed_point* p2, const frac31* c0, const frac31* c1,
                           const frac31* c2) {
    patch_color* c[3];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 3);
    if (!c[0]) return kq_error_unregistered;
    // The budget is set anew for this triangle, so splits spent on earlier ones don't make it
    // coarser.
    pfs->splits_left = patch_split_budget(&pfs->rect);
    const frac31* fc[3] = {c0, c1, c2};
    for (int i = 0; i < 3; ++i) {
        // The function arguments are cleared because reserved slots may hold old values; the
        // component values are the fractions themselves, converted to float without scaling.
        c[i]->t[0] = c[i]->t[1] = 0;
        for (int k = 0; k < pfs->num_components; ++k) c[i]->cc.paint.values[k] = static_cast<float>(fc[i][k]);
    }
    const fill_vertex v0{*p0, c[0]}, v1{*p1, c[1]}, v2{*p2, c[2]};
    const int code = small_mesh_triangle(pfs, &v0, &v1, &v2);
    release_colors(pfs, saved_top);
    return code;
}

}  // namespace corvane
