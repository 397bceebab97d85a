// Function-based (kind 1) and axial (kind 2) shading fills.
#include "base/shading/shade_fb_ar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/core/errors.h"
#include "base/shading/shade_mesh.h"
#include "base/shading/shade_patch.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// Turns the visible part of a shading into quadrilaterals whose corners carry function parameters,
// and hands them to patch_fill. An entry point first maps the rectangle back into Domain or axis
// coordinates and cuts it there, which lets the function-based fill return before any set-up when
// nothing shows. It then initialises a patch_fill_state, computes the corners as clamped fixed
// points and passes them on through fill_straight_patch. Once fb_ar_init_fill_state has succeeded,
// the path must end in fb_ar_term_fill_state, which also settles the returned code.
constexpr double fb_ar_coord_limit = 8387607.99609375;

// A straight side from a to b: control points at the thirds, truncated.
void straight_side(patch_curve* c, const kq_fixed_point& a, const kq_fixed_point& b) {
    c->straight = true;
    // The sums need 64 bits, since 2 * a.x + b.x can reach three times the range of fixed. The
    // division truncates towards zero: between 0 and 256 the control points are 85 and 170.
    c->control[0].x = static_cast<fixed>((2 * std::int64_t{a.x} + b.x) / 3);
    c->control[0].y = static_cast<fixed>((2 * std::int64_t{a.y} + b.y) / 3);
    c->control[1].x = static_cast<fixed>((std::int64_t{a.x} + 2 * std::int64_t{b.x}) / 3);
    c->control[1].y = static_cast<fixed>((std::int64_t{a.y} + 2 * std::int64_t{b.y}) / 3);
}

// A patch of four straight sides through the corners (in order) carrying
// the parameters (t0, t1) of each corner.
int fill_straight_patch(patch_fill_state* pfs, const kq_fixed_point corner[4], const float t[4][2]) {
    patch_curve curve[4]{};
    for (int i = 0; i < 4; ++i) {
        curve[i].vertex.p = corner[i];
        curve[i].vertex.cc[0] = t[i][0];
        curve[i].vertex.cc[1] = t[i][1];
        straight_side(&curve[i], corner[i], corner[(i + 1) % 4]);
    }
    return patch_fill(pfs, curve, nullptr, Cp_transform);
}

// A rectangle in axis coordinates: (w, u) stands for point 0 + w * (dx, dy) + u * (dy, -dx), so
// both are measured in axis lengths. w0 and w1 go outside 0..1 for the Extend regions, where t0
// equals t1.
struct axial_region {
    const kq_shading_A_params_t* params;
    double dx, dy;   // the axis vector
    double w0, w1;   // along the axis: 0 at point 0, 1 at point 1
    float t0, t1;    // colour parameters at w0 and w1
    double u0, u1;   // across the axis
};

}  // namespace

int fb_ar_init_fill_state(patch_fill_state* pfs, const kq_shading_t* psh, const kq_fixed_rect* rect_clip,
                          kx_device* dev, kq_imager_state* pis, const kq_function_t* function) {
    shade_init_fill_state(pfs, psh, dev, pis);
    pfs->shading = psh;
    pfs->rect = *rect_clip;
    pfs->function = function;
    const int code = init_patch_fill_state(pfs);
    // The state is released here on failure, so a caller returns at once and must not call
    // fb_ar_term_fill_state as well.
    if (code < 0) term_patch_fill_state(pfs);
    return code;
}

int fb_ar_term_fill_state(patch_fill_state* pfs, int code) {
    // A failed release takes precedence, even over an error already held in code.
    if (term_patch_fill_state(pfs)) return kq_error_unregistered;
    return code;
}

int kq_point_transform2fixed_clamped(const kq_matrix_fixed* fm, double x, double y, kq_fixed_point* pt) {
    auto conv = [](double v) {
        // The clamp has to come before the cast, because converting an out-of-range double to an
        // integer is undefined. The limit times 256 is 2147227647, which still fits a signed
        // 32-bit value.
        if (!(v >= -fb_ar_coord_limit)) v = -fb_ar_coord_limit;   // NaN clamps low
        if (v > fb_ar_coord_limit) v = fb_ar_coord_limit;
        return static_cast<fixed>(v * 256);
    };
    pt->x = conv(x * fm->xx + y * fm->yx + fm->tx);
    pt->y = conv(x * fm->xy + y * fm->yy + fm->ty);
    return 0;
}

int A_fill_region(const axial_region* r, patch_fill_state* pfs) {
    const kq_shading_A_params_t* p = r->params;
    const double x0 = p->Coords[0], y0 = p->Coords[1];
    const kq_matrix_fixed* fm = &pfs->imager_state->ctm;
    // The corners go round the rectangle: (w0, u0), (w1, u0), (w1, u1), (w0, u1). The parameter
    // depends on w alone, so the colour stays constant across the axis.
    const double w[4] = {r->w0, r->w1, r->w1, r->w0};
    const double u[4] = {r->u0, r->u0, r->u1, r->u1};
    const float t[4][2] = {{r->t0, 0}, {r->t1, 0}, {r->t1, 0}, {r->t0, 0}};
    kq_fixed_point corner[4];
    for (int i = 0; i < 4; ++i) {
        const double ax = x0 + r->dx * w[i], ay = y0 + r->dy * w[i];
        kq_point_transform2fixed_clamped(fm, ax + r->dy * u[i], ay - r->dx * u[i], &corner[i]);
    }
    return fill_straight_patch(pfs, corner, t);
}

int kq_shading_Fb_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                 kx_device* dev, kq_imager_state* pis) {
    const auto* p = &reinterpret_cast<const kq_shading_Fb_t*>(psh)->params;
    if (!p->Function) return kq_error_rangecheck;
    kq_matrix m;
    int code = kq_matrix_multiply(&p->Matrix, &pis->ctm, &m);
    if (code < 0) return code;
    kq_rect pbox;
    // The rectangle is in the space before the CTM, so the inverse of Matrix alone takes it to the
    // Domain; the corners below go forward through m, which is Matrix and CTM together.
    code = kq_bbox_transform_inverse(rect, &p->Matrix, &pbox);
    if (code < 0) return code;
    const double x0 = std::max<double>(pbox.p.x, p->Domain[0]), x1 = std::min<double>(pbox.q.x, p->Domain[1]);
    const double y0 = std::max<double>(pbox.p.y, p->Domain[2]), y1 = std::min<double>(pbox.q.y, p->Domain[3]);
    // The negated tests make a NaN bound count as empty too. With Matrix [40 0 0 40 80 12] and a
    // rectangle from 0 to 64, x runs from -2 to -0.4; cut to a Domain of 0 to 1 this gives x0 = 0
    // and x1 = -0.4, so nothing is painted.
    if (!(x0 <= x1) || !(y0 <= y1)) return 0;
    patch_fill_state pfs{};
    code = fb_ar_init_fill_state(&pfs, psh, rect_clip, dev, pis, p->Function);
    if (code < 0) return code;
    pfs.color_arg_count = 2;
    pfs.may_self_intersect = false;
    kq_matrix_fixed fm;
    kq_matrix_fixed_from_matrix(&fm, &m);
    const double cx[4] = {x0, x1, x1, x0}, cy[4] = {y0, y0, y1, y1};
    kq_fixed_point corner[4];
    float t[4][2];
    for (int i = 0; i < 4; ++i) {
        kq_point_transform2fixed_clamped(&fm, cx[i], cy[i], &corner[i]);
        t[i][0] = static_cast<float>(cx[i]);
        t[i][1] = static_cast<float>(cy[i]);
    }
    code = fill_straight_patch(&pfs, corner, t);
    return fb_ar_term_fill_state(&pfs, code);
}

int kq_shading_A_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                kx_device* dev, kq_imager_state* pis) {
    const auto* p = &reinterpret_cast<const kq_shading_A_t*>(psh)->params;
    if (!p->Function) return kq_error_rangecheck;
    const double x0 = p->Coords[0], y0 = p->Coords[1];
    const double dx = p->Coords[2] - x0, dy = p->Coords[3] - y0;
    // Takes (u, w) to shading space by the same mapping as A_fill_region, so the inverse box has u
    // in x and w in y. For an axis from (16, 0) to (48, 0) and a rectangle from 0 to 64, w runs
    // from -0.5 to 1.5 and u from -2 to 0.
    const kq_matrix axis{static_cast<float>(dy), static_cast<float>(-dx), static_cast<float>(dx),
                         static_cast<float>(dy), static_cast<float>(x0), static_cast<float>(y0)};
    // Coincident end points give no direction to shade along: nothing is
    // painted (so too an axis too short for the axis matrix to invert).
    if (dx == 0 && dy == 0) return 0;
    kq_rect box;
    int code = kq_bbox_transform_inverse(rect, &axis, &box);
    if (code == kq_error_undefinedresult) return 0;
    if (code < 0) return code;
    patch_fill_state pfs{};
    code = fb_ar_init_fill_state(&pfs, psh, rect_clip, dev, pis, p->Function);
    if (code < 0) return code;
    pfs.function_arg_shift = 1;
    pfs.may_self_intersect = false;
    const double d0 = p->Domain[0], d1 = p->Domain[1];
    const double wmin = box.p.y, wmax = box.q.y;
    // If the rectangle lies wholly before point 0, both bounds clamp to 0 and this region has no
    // length; what shows is then left to the Extend region.
    axial_region r{p, dx, dy, std::clamp(wmin, 0.0, 1.0), std::clamp(wmax, 0.0, 1.0), 0, 0, box.p.x, box.q.x};
    r.t0 = static_cast<float>(d0 + (d1 - d0) * r.w0);
    r.t1 = static_cast<float>(d0 + (d1 - d0) * r.w1);
    code = A_fill_region(&r, &pfs);
    // wmin is below r.w0 only when it is negative, so r.w0 is 0 here and r.t0 is the parameter of
    // point 0, which the whole region takes.
    if (code >= 0 && p->Extend[0] && wmin < r.w0) {
        axial_region e = r;
        e.w0 = wmin;
        e.w1 = r.w0;
        e.t1 = r.t0;
        code = A_fill_region(&e, &pfs);
    }
    // The mirror case: r.w1 is 1 and r.t1 belongs to point 1. An error in an earlier region skips
    // this one, but the state is still released below.
    if (code >= 0 && p->Extend[1] && wmax > r.w1) {
        axial_region e = r;
        e.w0 = r.w1;
        e.w1 = wmax;
        e.t0 = r.t1;
        code = A_fill_region(&e, &pfs);
    }
    return fb_ar_term_fill_state(&pfs, code);
}

}  // namespace corvane
