// Trapezoid output of the fill engine: linear-colour decomposition along y,
// constant-colour triangles and quadrangles, clipping to the fill rectangle.
#include "base/shading/shade_trap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/linear_color_fill.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

kq_logical_operation fill_lop(const patch_fill_state* pfs) {
    return pfs->imager_state ? pfs->imager_state->log_op : kq_lop_default;
}

// Every trapezoid goes to the device through here; an empty band is dropped.
int send_trapezoid(patch_fill_state* pfs, const kq_fixed_edge& left, const kq_fixed_edge& right, fixed ybot,
                   fixed ytop, bool swap_axes, const kx_device_color* pdevc) {
    if (ybot >= ytop) return 0;
    kx_device* dev = pfs->device;
    return dev->procs.fill_trapezoid(dev, &left, &right, ybot, ytop, swap_axes ? 1 : 0, pdevc, fill_lop(pfs));
}

int fill_constant_trapezoid(patch_fill_state* pfs, const kq_fixed_edge* left, const kq_fixed_edge* right,
                            fixed ybot, fixed ytop, bool swap_axes, const patch_color* c) {
    kx_device_color dc{};
    const int code = patch_color_to_device_color(pfs, c, &dc);
    if (code < 0) return code;
    return send_trapezoid(pfs, *left, *right, ybot, ytop, swap_axes, &dc);
}

double color_span(const patch_fill_state* pfs, const patch_color* c0, const patch_color* c1) {
    double span = 0;
    for (int i = 0; i < pfs->num_components; ++i)
        span = std::max(span, std::fabs(static_cast<double>(c1->cc.paint.values[i]) - c0->cc.paint.values[i]) /
                                  pfs->component_range.paint.values[i]);
    return span;
}

std::int64_t cross(const kq_fixed_point& o, const kq_fixed_point& a, const kq_fixed_point& b) {
    // (b - o) x (a - o) as the quadrangle and triangle tests write it.
    return (std::int64_t{b.y} - o.y) * (std::int64_t{a.x} - o.x) - (std::int64_t{b.x} - o.x) * (std::int64_t{a.y} - o.y);
}

// Floor and ceiling of a / b for b != 0.
std::int64_t div_floor(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
std::int64_t div_ceil(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
    return q;
}

fixed clamp_fixed(std::int64_t v) {
    return static_cast<fixed>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The y at which side e reaches x (truncating); e is not vertical.
fixed y_at_x(const kq_fixed_edge& e, fixed x) {
    const std::int64_t dx = std::int64_t{e.end.x} - e.start.x, dy = std::int64_t{e.end.y} - e.start.y;
    return clamp_fixed(e.start.y + (std::int64_t{x} - e.start.x) * dy / dx);
}

// The same rounded down (up): where a side is cut at x, the piece keeps to
// the outside of it, so that neighbouring pieces leave no crack.
fixed y_at_x_rounded(const kq_fixed_edge& e, fixed x, bool up) {
    const std::int64_t dx = std::int64_t{e.end.x} - e.start.x, dy = std::int64_t{e.end.y} - e.start.y;
    const std::int64_t num = (std::int64_t{x} - e.start.x) * dy;
    return clamp_fixed(e.start.y + (up ? div_ceil(num, dx) : div_floor(num, dx)));
}

kq_fixed_edge vertical(fixed x, fixed ybot, fixed ytop) { return kq_fixed_edge{{x, ybot}, {x, ytop}}; }

// The fill rectangle in the trapezoid's axes, cut to its band of y.
kq_fixed_rect band_clip(const patch_fill_state* pfs, bool swap_axes, fixed ybot, fixed ytop) {
    kq_fixed_rect clip = pfs->rect;
    if (swap_axes) {
        std::swap(clip.p.x, clip.p.y);
        std::swap(clip.q.x, clip.q.y);
    }
    clip.p.y = std::max(clip.p.y, ybot);
    clip.q.y = std::min(clip.q.y, ytop);
    return clip;
}

}  // namespace

int decompose_linear_color(patch_fill_state* pfs, const kq_fixed_edge* left, const kq_fixed_edge* right,
                           fixed ybot, fixed ytop, bool swap_axes, const patch_color* c0, const patch_color* c1) {
    const bool saved_inside = pfs->inside_rect;
    if (!pfs->inside_rect) {
        kq_fixed_rect box{{std::min(left->start.x, left->end.x), std::min(left->start.y, left->end.y)},
                          {std::max(right->start.x, right->end.x), std::max(right->start.y, right->end.y)}};
        if (swap_axes) {
            std::swap(box.p.x, box.p.y);
            std::swap(box.q.x, box.q.y);
        }
        const kq_fixed_rect& r = pfs->rect;
        const kq_fixed_rect in{{std::max(box.p.x, r.p.x), std::max(box.p.y, r.p.y)},
                               {std::min(box.q.x, r.q.x), std::min(box.q.y, r.q.y)}};
        if (in.p.x >= in.q.x || in.p.y >= in.q.y) return 0;
        // Only rows of the band are filled: a band more than half a pixel
        // beyond the rectangle's rows fills no pixel that reaches into it.
        // The sides of a long wedge span the rectangle, so without this the
        // band would be halved down to single rows over the whole side.
        const fixed rlo = swap_axes ? r.p.x : r.p.y, rhi = swap_axes ? r.q.x : r.q.y;
        if (std::int64_t{ytop} + fixed_half < rlo || std::int64_t{ybot} - fixed_half > rhi) return 0;
        if (in.p.x == box.p.x && in.p.y == box.p.y && in.q.x == box.q.x && in.q.y == box.q.y)
            pfs->inside_rect = true;
    }
    patch_color* c[1];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 1);
    auto done = [&](int code) {
        if (saved_top) release_colors(pfs, saved_top);
        pfs->inside_rect = saved_inside;
        return code;
    };
    if (!c[0]) return done(kq_error_unregistered);
    int code = patch_interpolate_color(c[0], c0, c1, pfs, 0.5);
    if (code < 0) return done(code);
    // A band under the subdivision limit takes one colour, unless the
    // device takes linear colour and the colour runs linearly over it: the
    // thin wedges along a side the colour changes along are such bands,
    // and where it changes by tens of levels a pixel one colour misses by
    // half of that at their ends.
    const bool small = ytop - ybot < pfs->subdivision_limit;
    if (small && pfs->linear_forbidden)
        return done(fill_constant_trapezoid(pfs, left, right, ybot, ytop, swap_axes, c[0]));

    const bool saved_monotonic = pfs->monotonic, saved_linear = pfs->linear;
    auto restore = [&](int result) {
        pfs->monotonic = saved_monotonic;
        pfs->linear = saved_linear;
        return done(result);
    };
    bool test_linear = true;
    if (!pfs->monotonic) {
        code = is_color_monotonic(pfs, c0, c1);
        if (code < 0) return restore(code);
        if (code == 1) {
            pfs->monotonic = true;
        } else {
            test_linear = false;
        }
    }
    if (test_linear && !pfs->linear) {
        if (pfs->linear_forbidden) {
            pfs->linear = true;
        } else {
            code = is_color_linear(pfs, c0, c1, nullptr);
            if (code < 0) return restore(code);
            if (code == 1) pfs->linear = true;
        }
    }
    if (pfs->linear && !pfs->linear_forbidden) {
        kq_fixed_rect clip = band_clip(pfs, swap_axes, ybot, ytop);
        const kx_linear_fill_attrs fa{&clip, swap_axes ? 1 : 0, ybot, ytop, nullptr, 0};
        frac31 f0[KX_DEVICE_COLOR_MAX_COMPONENTS] = {}, f1[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        code = patch_color_to_fracs(pfs, c0, f0);
        if (code < 0) return restore(code);
        if (code == 1) return restore(kq_error_unregistered);
        code = patch_color_to_fracs(pfs, c1, f1);
        if (code < 0) return restore(code);
        if (code == 1) return restore(kq_error_unregistered);
        kx_device* dev = pfs->device;
        code = dev->procs.fill_linear_color_trapezoid(dev, &fa, &left->start, &left->end, &right->start,
                                                      &right->end, f0, f1, nullptr, nullptr);
        if (code < 0) return restore(code);
        if (code == 1) return restore(0);
        // Declined (0): split until one colour serves.
        if (code != 0) return restore(kq_error_unregistered);
        if (small) return restore(fill_constant_trapezoid(pfs, left, right, ybot, ytop, swap_axes, c[0]));
    } else if (small || (pfs->linear && color_span(pfs, c0, c1) <= pfs->smoothness)) {
        return restore(fill_constant_trapezoid(pfs, left, right, ybot, ytop, swap_axes, c[0]));
    }
    const fixed ym = static_cast<fixed>((std::int64_t{ybot} + ytop) / 2);
    code = decompose_linear_color(pfs, left, right, ybot, ym, swap_axes, c0, c[0]);
    if (code >= 0) code = decompose_linear_color(pfs, left, right, ym, ytop, swap_axes, c[0], c1);
    return restore(code);
}

int wedge_trap_decompose(patch_fill_state* pfs, const kq_fixed_point q[4], fixed ybot, fixed ytop,
                         const patch_color* c0, const patch_color* c1, bool swap_axes) {
    if (ybot == ytop) return 0;
    if (!pfs->vectorizing) {
        const fixed rb = (ybot + 127) & ~fixed{255}, rt = (ytop + 127) & ~fixed{255};
        if (rt <= rb) return 0;
    }
    std::int64_t d = cross(q[0], q[1], q[2]);
    if (d == 0) d = cross(q[0], q[1], q[3]);
    kq_fixed_edge le, re;
    if (d <= 0) {
        le = {q[0], q[1]};
        re = {q[2], q[3]};
    } else {
        le = {q[2], q[3]};
        re = {q[0], q[1]};
    }
    if (swap_axes) {
        re.start.x += 1;
        re.end.x += 1;
    }
    return decompose_linear_color(pfs, &le, &re, ybot, ytop, swap_axes, c0, c1);
}

namespace {

// The colour a strip along bot-top gives a point: the device colour of the
// segment's nearest point, run on linearly past its ends.
struct padding_field {
    kq_fixed_point bot;
    double dx, dy, len2;
    int n;
    frac31 fb[KX_DEVICE_COLOR_MAX_COMPONENTS], ft[KX_DEVICE_COLOR_MAX_COMPONENTS];

    // False when a component would pass 1, which a device colour cannot
    // hold (below 0 is held: the device clamps each pixel).
    bool at(const kq_fixed_point& q, frac31* out) const {
        const double u = ((static_cast<double>(q.x) - bot.x) * dx + (static_cast<double>(q.y) - bot.y) * dy) / len2;
        bool held = true;
        for (int k = 0; k < n; ++k) {
            const double v = std::round(fb[k] + u * (static_cast<double>(ft[k]) - fb[k]));
            held = held && v <= 2147483647.0;
            out[k] = static_cast<frac31>(std::clamp(v, -2147483648.0, 2147483647.0));
        }
        return held;
    }
};

// One linear-colour trapezoid of the field between rows ybot and ytop:
// 1 filled, 0 declined by the device, or an error.  *held is false when a
// corner's colour had to be cut at 1.
int padding_trapezoid(patch_fill_state* pfs, const padding_field& field, const kq_fixed_edge& le,
                      const kq_fixed_edge& re, fixed ybot, fixed ytop, bool swap_axes, bool* held) {
    frac31 f[4][KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    const kq_fixed_point corner[4] = {le.start, le.end, re.start, re.end};
    *held = true;
    for (int i = 0; i < 4; ++i) *held = field.at(corner[i], f[i]) && *held;
    kq_fixed_rect clip = band_clip(pfs, swap_axes, ybot, ytop);
    if (clip.p.y >= clip.q.y || clip.p.x >= clip.q.x) return 1;
    const kx_linear_fill_attrs fa{&clip, swap_axes ? 1 : 0, ybot, ytop, nullptr, 0};
    kx_device* dev = pfs->device;
    const int code = dev->procs.fill_linear_color_trapezoid(dev, &fa, &le.start, &le.end, &re.start, &re.end,
                                                            f[0], f[1], f[2], f[3]);
    return code < 0 ? code : code == 1 ? 1 : 0;
}

// Edge e cut to the rows between y0 and y1 (inside its own).
kq_fixed_edge padding_cut(const kq_fixed_edge& e, fixed y0, fixed y1) {
    const double h = static_cast<double>(e.end.y) - e.start.y;
    auto x_at = [&](fixed y) {
        return static_cast<fixed>(std::lround(e.start.x + (static_cast<double>(e.end.x) - e.start.x) *
                                                              (static_cast<double>(y) - e.start.y) / h));
    };
    return kq_fixed_edge{{x_at(y0), y0}, {x_at(y1), y1}};
}

// The strip with every pixel centre in it taking the colour of its nearest
// point of the segment (the colour runs linearly along the segment and is
// carried straight across it): 1 filled, 0 when it takes the general route
// instead (linear colour not allowed or not linear over the segment,
// colours not pure, or the device declines), or an error.
int padding_projected(patch_fill_state* pfs, const kq_fixed_edge& le, const kq_fixed_edge& re, bool swap_axes,
                      const kq_fixed_point& bot, const kq_fixed_point& top, const patch_color* cb,
                      const patch_color* ct) {
    if (pfs->linear_forbidden) return 0;
    padding_field field{};
    field.bot = bot;
    field.dx = static_cast<double>(top.x) - bot.x;
    field.dy = static_cast<double>(top.y) - bot.y;
    field.len2 = field.dx * field.dx + field.dy * field.dy;
    field.n = std::min(pfs->num_components, KX_DEVICE_COLOR_MAX_COMPONENTS);
    if (field.len2 == 0 || top.y <= bot.y) return 0;
    int code = is_color_linear(pfs, cb, ct, nullptr);
    if (code <= 0) return code;
    code = patch_color_to_fracs(pfs, cb, field.fb);
    if (code == 0) code = patch_color_to_fracs(pfs, ct, field.ft);
    if (code != 0) return code < 0 ? code : 0;
    bool held = true;
    frac31 probe[KX_DEVICE_COLOR_MAX_COMPONENTS];
    for (const kq_fixed_point& q : {le.start, le.end, re.start, re.end}) held = field.at(q, probe) && held;
    // Band-list colours (no colour space) keep the one trapezoid, cut at 1
    // where the colour runs on past it.
    if (held || !pfs->color_space)
        return padding_trapezoid(pfs, field, le, re, bot.y - 128, top.y + 128, swap_axes, &held);
    // The colour would pass 1 in an overhang: the overhangs hold the end
    // colours and the part along the segment is linear on its own.
    const kq_fixed_edge lm = padding_cut(le, bot.y, top.y), rm = padding_cut(re, bot.y, top.y);
    code = padding_trapezoid(pfs, field, lm, rm, bot.y, top.y, swap_axes, &held);
    if (code <= 0) return code;
    code = decompose_linear_color(pfs, &le, &re, bot.y - 128, bot.y, swap_axes, cb, cb);
    if (code >= 0) code = decompose_linear_color(pfs, &le, &re, top.y, top.y + 128, swap_axes, ct, ct);
    return code < 0 ? code : 1;
}

}  // namespace

int mesh_padding(patch_fill_state* pfs, const kq_fixed_point* p0, const kq_fixed_point* p1,
                 const patch_color* c0, const patch_color* c1) {
    const bool swap_axes = std::abs(std::int64_t{p1->x} - p0->x) > std::abs(std::int64_t{p1->y} - p0->y);
    // In the fill's own coordinates (x and y exchanged when swapping).
    kq_fixed_point a = *p0, b = *p1;
    if (swap_axes) {
        std::swap(a.x, a.y);
        std::swap(b.x, b.y);
    }
    const bool forward = a.y < b.y;
    const kq_fixed_point& bot = forward ? a : b;
    const kq_fixed_point& top = forward ? b : a;
    const patch_color* cb = forward ? c0 : c1;
    const patch_color* ct = forward ? c1 : c0;
    const fixed hi = swap_axes ? 129 : 128;
    const kq_fixed_edge le{{bot.x - 128, bot.y - 128}, {top.x - 128, top.y + 128}};
    const kq_fixed_edge re{{bot.x + hi, bot.y - 128}, {top.x + hi, top.y + 128}};
    // The strip reaches half a pixel past both ends and to both sides; its
    // colour is still c0 at p0 and c1 at p1, not stretched over the overhang.
    const int code = padding_projected(pfs, le, re, swap_axes, bot, top, cb, ct);
    if (code != 0) return code < 0 ? code : 0;
    if (top.y <= bot.y) return decompose_linear_color(pfs, &le, &re, bot.y - 128, top.y + 128, swap_axes, cb, ct);
    // Colour along y only: the end colours are held over the overhangs (a
    // function is not evaluated outside its domain, nor a colour space
    // outside its range).
    int r = decompose_linear_color(pfs, &le, &re, bot.y - 128, bot.y, swap_axes, cb, cb);
    if (r >= 0) r = decompose_linear_color(pfs, &le, &re, bot.y, top.y, swap_axes, cb, ct);
    if (r >= 0) r = decompose_linear_color(pfs, &le, &re, top.y, top.y + 128, swap_axes, ct, ct);
    return r;
}

int kx_shade_trapezoid(patch_fill_state* pfs, const kq_fixed_point q[4], int i0, int i1, int i2, int i3,
                       fixed ybot, fixed ytop, bool swap_axes, const kx_device_color* pdevc, bool orient) {
    const kq_fixed_rect& r = pfs->rect;
    ybot = std::max(ybot, swap_axes ? r.p.x : r.p.y);
    ytop = std::min(ytop, swap_axes ? r.q.x : r.q.y);
    const fixed xleft = swap_axes ? r.p.y : r.p.x;
    const fixed xright = swap_axes ? r.q.y : r.q.x;
    if (ybot > ytop) return 0;
    kq_fixed_edge L{q[i0], q[i1]}, R{q[i2], q[i3]};
    if (orient) std::swap(L, R);
    if (L.start.y > L.end.y) std::swap(L.start, L.end);
    if (R.start.y > R.end.y) std::swap(R.start, R.end);
    if (swap_axes) {
        R.start.x += 1;
        R.end.x += 1;
    }
    if (pfs->inside_rect) return send_trapezoid(pfs, L, R, ybot, ytop, swap_axes, pdevc);

    bool clip = false;
    {
        const bool l0r = L.start.x > xright, l1r = L.end.x > xright;
        const bool l0l = L.start.x < xleft, l1l = L.end.x < xleft;
        const bool r0r = R.start.x > xright, r1r = R.end.x > xright;
        const bool r0l = R.start.x < xleft, r1l = R.end.x < xleft;
        if (l0r && l1r) return 0;
        if (r0l && r1l) return 0;
        if (l0l && l1l) {
            L = vertical(xleft, ybot, ytop);
        } else if (l0r || l1r || l0l || l1l) {
            clip = true;
        }
        if (r0r && r1r) {
            R = vertical(xright, ybot, ytop);
        } else if (r0r || r1r || r0l || r1l) {
            clip = true;
        }
    }
    if (!clip) return send_trapezoid(pfs, L, R, ybot, ytop, swap_axes, pdevc);

    // Clip to xleft <= x <= xright.
    const fixed xr = std::min(xright, std::max(R.start.x, R.end.x));
    const fixed xl = std::max(xleft, std::min(L.start.x, L.end.x));
    if (L.start.x > xr || L.end.x > xr) {
        if (L.start.x == L.end.x) return 0;   // wholly right of the right side
        if (L.start.x > xr) {
            L.start = {xr, y_at_x_rounded(L, xr, false)};
            ybot = std::max(ybot, L.start.y);
        }
        if (L.end.x > xr) {
            L.end = {xr, y_at_x_rounded(L, xr, true)};
            ytop = std::min(ytop, L.end.y);
        }
    }
    if (R.start.x < xl || R.end.x < xl) {
        if (R.start.x == R.end.x) return 0;
        if (R.start.x < xl) {
            R.start = {xl, y_at_x_rounded(R, xl, false)};
            ybot = std::max(ybot, R.start.y);
        }
        if (R.end.x < xl) {
            R.end = {xl, y_at_x_rounded(R, xl, true)};
            ytop = std::min(ytop, R.end.y);
        }
    }
    if (ytop < ybot) return 0;
    // Cut the sides at ybot and ytop: L rounded toward minus infinity, R
    // toward plus infinity.
    auto cut = [](kq_fixed_edge& e, fixed ybot_, fixed ytop_, bool up) {
        const std::int64_t dx = std::int64_t{e.end.x} - e.start.x, dy = std::int64_t{e.end.y} - e.start.y;
        auto x_at = [&](fixed y) {
            if (dy == 0) return e.start.x;
            const std::int64_t num = (std::int64_t{y} - e.start.y) * dx;
            return clamp_fixed(e.start.x + (up ? div_ceil(num, dy) : div_floor(num, dy)));
        };
        kq_fixed_edge n = e;
        if (e.start.y < ybot_) n.start = {x_at(ybot_), ybot_};
        if (e.end.y > ytop_) n.end = {x_at(ytop_), ytop_};
        e = n;
    };
    cut(L, ybot, ytop, false);
    cut(R, ybot, ytop, true);
    if (L.start.x < xl && L.end.x < xl) L = vertical(xl, ybot, ytop);
    if (R.start.x > xr && R.end.x > xr) R = vertical(xr, ybot, ytop);
    // Where R crosses to the left of L, the trapezoid starts or ends at the crossing.
    auto meet = [&]() -> fixed {
        // Solve L.x(y) = R.x(y).
        const double ldy = static_cast<double>(L.end.y) - L.start.y, rdy = static_cast<double>(R.end.y) - R.start.y;
        const double lk = ldy != 0 ? (static_cast<double>(L.end.x) - L.start.x) / ldy : 0;
        const double rk = rdy != 0 ? (static_cast<double>(R.end.x) - R.start.x) / rdy : 0;
        if (lk == rk) return ybot;
        const double y = (static_cast<double>(R.start.x) - R.start.y * rk - L.start.x + L.start.y * lk) / (lk - rk);
        return clamp_fixed(static_cast<std::int64_t>(y));
    };
    auto x_on = [](const kq_fixed_edge& e, fixed y) {
        if (e.end.y == e.start.y) return e.start.x;
        return clamp_fixed(e.start.x + (std::int64_t{y} - e.start.y) * (std::int64_t{e.end.x} - e.start.x) /
                                           (std::int64_t{e.end.y} - e.start.y));
    };
    if (R.start.x < L.start.x) {
        ybot = std::max(ybot, meet());
        L.start = {x_on(L, ybot), ybot};
        R.start = {x_on(R, ybot), ybot};
    }
    if (R.end.x < L.end.x) {
        ytop = std::min(ytop, meet());
        L.end = {x_on(L, ytop), ytop};
        R.end = {x_on(R, ytop), ytop};
    }
    if (ytop < ybot) return 0;
    const bool l_left = L.end.x < L.start.x, l_right = L.end.x > L.start.x;
    const bool r_left = R.end.x < R.start.x, r_right = R.end.x > R.start.x;
    const fixed ya = l_left ? std::min(ytop, y_at_x(L, xl)) : ybot;
    const fixed yb = r_right ? std::min(ytop, y_at_x(R, xr)) : ybot;
    const fixed yc = l_right ? std::max(ybot, y_at_x(L, xl)) : ytop;
    const fixed yd = r_left ? std::max(ybot, y_at_x(R, xr)) : ytop;
    const kq_fixed_edge VL = vertical(xl, ybot, ytop), VR = vertical(xr, ybot, ytop);
    int code = 0;
    auto band = [&](const kq_fixed_edge& a, const kq_fixed_edge& b, fixed y0, fixed y1) {
        if (code >= 0) code = send_trapezoid(pfs, a, b, y0, y1, swap_axes, pdevc);
    };
    if (yb > yc) {
        band(VL, R, ybot, yc);
        band(L, R, yc, yb);
        band(L, VR, yb, ytop);
        return code;
    }
    if (ya > yd) {
        band(L, VR, ybot, yd);
        band(L, R, yd, ya);
        band(VL, R, ya, ytop);
        return code;
    }
    const fixed m = std::min(ya, yb);
    if (ybot < m) {
        band(L, R, ybot, m);
        ybot = m;
    }
    const fixed n = std::max(yc, yd);
    if (n < ytop) {
        band(L, R, n, ytop);
        ytop = n;
    }
    if (ybot < ya) {
        band(L, VR, ybot, ya);
        ybot = ya;
    } else if (ybot < yb) {
        band(VL, R, ybot, yb);
        ybot = yb;
    }
    if (yc < ytop) {
        band(L, VR, yc, ytop);
        ytop = yc;
    } else if (yd < ytop) {
        band(VL, R, yd, ytop);
        ytop = yd;
    }
    if (!(ytop < ybot)) band(VL, VR, ybot, ytop);
    return code;
}

int ordered_triangle(patch_fill_state* pfs, const kq_fixed_edge* left, const kq_fixed_edge* right,
                     const patch_color* c) {
    kx_device_color dc{};
    int code = patch_color_to_device_color(pfs, c, &dc);
    if (code < 0) return code;
    if (left->end.y < right->end.y) {
        code = send_trapezoid(pfs, *left, *right, left->start.y, left->end.y, false, &dc);
        if (code < 0) return code;
        const kq_fixed_edge le{left->end, right->end};
        return send_trapezoid(pfs, le, *right, left->end.y, right->end.y, false, &dc);
    }
    if (right->end.y < left->end.y) {
        code = send_trapezoid(pfs, *left, *right, left->start.y, right->end.y, false, &dc);
        if (code < 0) return code;
        const kq_fixed_edge re{right->end, left->end};
        return send_trapezoid(pfs, *left, re, right->end.y, left->end.y, false, &dc);
    }
    return send_trapezoid(pfs, *left, *right, left->start.y, left->end.y, false, &dc);
}

int constant_color_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1,
                            const fill_vertex* p2) {
    patch_color* c[2];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 2);
    if (!c[0]) return kq_error_unregistered;
    int code = patch_interpolate_color(c[0], p0->c, p1->c, pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[1], p2->c, c[0], pfs, 0.5);
    const fill_vertex* v[3] = {p0, p1, p2};
    for (int i = 0; i < 3 && code >= 0; ++i) {
        const kq_fixed_point& a = v[i]->p;
        const kq_fixed_point& b = v[(i + 1) % 3]->p;
        const kq_fixed_point& d = v[(i + 2) % 3]->p;
        if (a.y <= b.y && a.y <= d.y) {
            const kq_fixed_edge s1{a, b}, s2{a, d};
            if ((std::int64_t{d.y} - a.y) * (std::int64_t{b.x} - a.x) < (std::int64_t{d.x} - a.x) * (std::int64_t{b.y} - a.y))
                code = ordered_triangle(pfs, &s1, &s2, c[1]);
            else
                code = ordered_triangle(pfs, &s2, &s1, c[1]);
        }
    }
    release_colors(pfs, saved_top);
    return code;
}

int constant_color_quadrangle(patch_fill_state* pfs, const quadrangle_patch* quad) {
    patch_color* c[3];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 3);
    if (!c[0]) return kq_error_unregistered;
    auto done = [&](int code) {
        release_colors(pfs, saved_top);
        return code;
    };
    int code = patch_interpolate_color(c[0], quad->p[0][0]->c, quad->p[0][1]->c, pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[1], quad->p[1][0]->c, quad->p[1][1]->c, pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[2], c[0], c[1], pfs, 0.5);
    if (code < 0) return done(code);
    kx_device_color dc{};
    code = patch_color_to_device_color(pfs, c[2], &dc);
    if (code < 0) return done(code);

    const kq_fixed_point ring[4] = {quad->p[0][0]->p, quad->p[0][1]->p, quad->p[1][1]->p, quad->p[1][0]->p};
    int lo = 0;
    for (int i = 1; i < 4; ++i)
        if (ring[i].y < ring[lo].y) lo = i;
    kq_fixed_point q[4];
    for (int i = 0; i < 4; ++i) q[i] = ring[(lo + i) % 4];
    const fixed y0 = q[0].y, y1 = q[1].y, y2 = q[2].y, y3 = q[3].y;
    auto prod = [](const kq_fixed_point& o, const kq_fixed_point& a, const kq_fixed_point& b) {
        // (a.y - o.y)(b.x - o.x) and (a.x - o.x)(b.y - o.y)
        return std::pair<std::int64_t, std::int64_t>{(std::int64_t{a.y} - o.y) * (std::int64_t{b.x} - o.x),
                                                     (std::int64_t{a.x} - o.x) * (std::int64_t{b.y} - o.y)};
    };
    auto on_line = [&](const kq_fixed_point& o, const kq_fixed_point& a, const kq_fixed_point& b) {
        const auto [u, v] = prod(o, a, b);
        return u == v;
    };
    auto eq = [](const kq_fixed_point& a, const kq_fixed_point& b) { return a.x == b.x && a.y == b.y; };
    const auto [o1, o2] = prod(q[0], q[1], q[3]);
    bool o = o1 < o2;
    code = 0;
    auto piece = [&](int a, int b, int cc, int d, fixed from, fixed to) {
        if (code >= 0) code = kx_shade_trapezoid(pfs, q, a, b, cc, d, from, to, false, &dc, o);
    };
    if (o1 == o2) {
        if (!eq(q[1], q[0]) && on_line(q[0], q[2], q[3])) {
            if (eq(q[3], q[0]) && on_line(q[0], q[2], q[1])) return done(0);
            const auto [a1, a2] = prod(q[0], q[1], q[2]);
            o = a1 < a2;
            if (y2 < y1) {
                piece(0, 1, 3, 2, y0, y2);
                piece(0, 1, 2, 1, y2, y1);
            } else {
                piece(0, 1, 3, 2, y0, y1);
                piece(1, 2, 3, 2, y1, y2);
            }
            return done(code);
        }
        if (eq(q[1], q[0]) && on_line(q[0], q[2], q[3])) return done(0);
        o = (std::int64_t{q[3].x} - q[0].x) * (std::int64_t{q[2].y} - q[0].y) <
            (std::int64_t{q[3].y} - q[0].y) * (std::int64_t{q[2].x} - q[0].x);
        if (y3 < y2) {
            piece(1, 2, 0, 3, y1, y3);
            piece(1, 2, 3, 2, y3, y2);
        } else {
            piece(1, 2, 0, 3, y1, y2);
            piece(2, 3, 0, 3, y2, y3);
        }
        return done(code);
    }
    if (y1 <= y2 && y2 <= y3) {
        piece(0, 1, 0, 3, y0, y1);
        piece(1, 2, 0, 3, y1, y2);
        piece(2, 3, 0, 3, y2, y3);
    } else if (y1 <= y3 && y3 <= y2) {
        piece(0, 1, 0, 3, y0, y1);
        piece(1, 2, 0, 3, y1, y3);
        piece(1, 2, 3, 2, y3, y2);
    } else if (y2 <= y1 && y1 <= y3) {
        piece(0, 1, 0, 3, y0, y1);
        piece(2, 3, 2, 1, y2, y1);
        piece(2, 3, 0, 3, y1, y3);
    } else if (y3 <= y1 && y1 <= y2) {
        piece(0, 1, 0, 3, y0, y3);
        piece(0, 1, 3, 2, y3, y1);
        piece(1, 2, 3, 2, y1, y2);
    } else if (y3 < y2 && y2 < y1) {
        piece(0, 1, 0, 3, y0, y3);
        piece(0, 1, 3, 2, y3, y2);
        piece(0, 1, 2, 1, y2, y1);
    } else {
        piece(0, 1, 0, 3, y0, y2);
        piece(2, 3, 0, 3, y2, y3);
        piece(0, 1, 2, 1, y2, y1);
    }
    return done(code);
}

int kx_shade_background(kx_device* dev, const kq_fixed_rect* rect, const kx_device_color* pdevc,
                        kq_logical_operation lop) {
    const kq_fixed_edge le = vertical(rect->p.x - fixed_half, rect->p.y - fixed_half, rect->q.y + fixed_half);
    const kq_fixed_edge re = vertical(rect->q.x + fixed_half, rect->p.y - fixed_half, rect->q.y + fixed_half);
    return dev->procs.fill_trapezoid(dev, &le, &re, rect->p.y - fixed_half, rect->q.y + fixed_half, 0, pdevc, lop);
}

}  // namespace corvane
