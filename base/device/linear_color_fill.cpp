// Linear-colour trapezoid, triangle and scan-line fills.
//
// Edges step exactly as in the ordinary trapezoid fills (the shared
// edge_stepper), so a shaded area covers the same pixels as a flat one.
// Along each coloured edge the colour is kept as an integer plus a remainder
// over a fixed denominator, stepped once per scan line; across a line the
// colour is sampled at the centres of the first and last pixel and handed to
// fill_linear_color_scanline as a start colour and a per-pixel step.  The
// scan-line default paints runs of one colour index, finding the next change
// by division rather than pixel by pixel.
#include "base/device/linear_color_fill.h"

#include <algorithm>

#include "base/core/errors.h"
#include "base/device/trapezoid_fill.h"

namespace corvane {
namespace {

constexpr int max_comps = KX_DEVICE_COLOR_MAX_COMPONENTS;
constexpr std::int64_t frac31_max = 0x7fffffff;

int component_count(const kx_device* dev) {
    return std::clamp(dev->color_info.num_components, 1, max_comps);
}

// Floor-style normalisation of a colour remainder into [0, den).
inline void normalise(std::int64_t& c, std::int64_t& f, std::int64_t den) {
    if (f < 0) {
        c -= 1;
        f += den;
    }
}

// The colour along one edge at the current scan line: c + f / den per
// component.  den 0 means the edge has no gradient of its own.
struct edge_gradient {
    std::int64_t den;
    std::int64_t c[max_comps], f[max_comps], num[max_comps];
};

// Sets up an edge's colour at the scan line whose centre is ymin.  `own`
// measures the colour over the edge's height (both edges coloured), else
// over the fill's [ystart, yend].
void gradient_init(edge_gradient* g, const kx_color_edge* e, bool own,
                   const kx_linear_fill_attrs* fa, std::int64_t ymin, int n) {
    g->den = 0;
    if (!e->c0 || !e->c1) return;
    std::int64_t y0, den;
    if (own) {
        y0 = e->start.y;
        den = std::int64_t{e->end.y} - e->start.y;
    } else {
        y0 = fa->ystart;
        den = std::int64_t{fa->yend} - fa->ystart;
    }
    if (den <= 0) {
        // No extent to vary over: the colour stays at its start.
        g->den = 1;
        for (int k = 0; k < n; ++k) g->c[k] = e->c0[k], g->f[k] = 0, g->num[k] = 0;
        return;
    }
    g->den = den;
    const std::int64_t t = ymin - y0;
    for (int k = 0; k < n; ++k) {
        const std::int64_t num = std::int64_t{e->c1[k]} - e->c0[k];
        const __int128 prod = static_cast<__int128>(num) * t;
        std::int64_t c = e->c0[k] + static_cast<std::int64_t>(prod / den);
        std::int64_t f = static_cast<std::int64_t>(prod % den);
        normalise(c, f, den);
        g->c[k] = c, g->f[k] = f, g->num[k] = num;
    }
}

void gradient_step(edge_gradient* g, int n) {
    if (g->den == 0) return;
    for (int k = 0; k < n; ++k) {
        if (g->num[k] == 0) continue;
        const std::int64_t s = g->num[k] * 256 + g->f[k];
        g->c[k] += s / g->den;
        g->f[k] = s % g->den;
        normalise(g->c[k], g->f[k], g->den);
    }
}

// The edge position used for interpolation: the tracked x less 128, one
// less again when the edge lies exactly on a fixed value.
inline std::int64_t interp_x(const edge_stepper& e) { return e.x - 128 - (e.xf == -e.h ? 1 : 0); }

inline frac31 to_frac31(std::int64_t v) {
    return static_cast<frac31>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

int fill_trapezoid_lc(kx_device* dev, const kx_color_edge* left, const kx_color_edge* right,
                      fixed ybot, fixed ytop, const kx_linear_fill_attrs* fa) {
    const std::int64_t ymin = ((std::int64_t{ybot} + 127) & ~std::int64_t{255}) + 128;
    const std::int64_t ylim = (std::int64_t{ytop} + 127) & ~std::int64_t{255};
    if (ymin >= ylim) return 0;
    const int n = component_count(dev);
    const kq_fixed_edge le{left->start, left->end}, re{right->start, right->end};
    edge_stepper l, r;
    if (!edge_stepper_init(&l, &le, ymin) || !edge_stepper_init(&r, &re, ymin))
        return kq_error_rangecheck;

    const bool lcol = left->c0 && left->c1, rcol = right->c0 && right->c1;
    if (!lcol && !rcol) return kq_error_rangecheck;   // neither edge carries its colours
    const bool own = lcol && rcol;
    edge_gradient gl, gr;
    gradient_init(&gl, left, own, fa, ymin, n);
    gradient_init(&gr, right, own, fa, ymin, n);

    frac31 c[max_comps];
    std::int32_t f[max_comps], num[max_comps];
    const int iy1 = static_cast<int>(ylim >> 8);
    for (int iy = static_cast<int>(ymin >> 8); iy < iy1; ++iy) {
        if (iy != static_cast<int>(ymin >> 8)) {
            edge_stepper_step(l);
            edge_stepper_step(r);
            gradient_step(&gl, n);
            gradient_step(&gr, n);
        }
        const int rxl = edge_stepper_pixel(l), rxr = edge_stepper_pixel(r);
        if (rxl == rxr) continue;
        std::int32_t den = 1;
        if (own) {
            const std::int64_t x0 = std::int64_t{rxl} * 256 + 128;
            const std::int64_t x1 = std::int64_t{rxr} * 256 - 128;
            const std::int64_t steps = (x1 - x0) >> 8;
            den = steps > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(steps, INT32_MAX))
                            : 1;
            const std::int64_t xl = interp_x(l), xr = interp_x(r);
            const std::int64_t span = xr - xl;
            for (int k = 0; k < n; ++k) {
                const std::int64_t cl = gl.c[k], d = gr.c[k] - cl;
                std::int64_t c0 = cl, c1 = cl;
                if (span != 0) {
                    c0 = cl + static_cast<std::int64_t>(static_cast<__int128>(d) * (x0 - xl) / span);
                    c1 = cl + static_cast<std::int64_t>(static_cast<__int128>(d) * (x1 - xl) / span);
                }
                c[k] = to_frac31(c0);
                num[k] = to_frac31(c1 - c0);
                f[k] = 0;
            }
        } else {
            const edge_gradient& g = lcol ? gl : gr;
            for (int k = 0; k < n; ++k) c[k] = to_frac31(g.c[k]), num[k] = 0, f[k] = 0;
        }
        const int code =
            dev->procs.fill_linear_color_scanline(dev, fa, rxl, iy, rxr - rxl, c, f, num, den);
        if (code < 0) return code;
    }
    return 0;
}

// Too wide for the gradient arithmetic: the shading code must subdivide.
bool too_wide(const kq_fixed_point& p0, const kq_fixed_point& p1, const kq_fixed_point& p2,
              const kq_fixed_point& p3) {
    const std::int64_t l = std::min(p0.x, p1.x) >> 1, r = std::min(p2.x, p3.x) >> 1;
    return r - l >= 0x3ffffffe;
}

int run_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa, const kx_color_edge& le,
                  const kx_color_edge& re) {
    fixed ybot = std::max(le.start.y, re.start.y), ytop = std::min(le.end.y, re.end.y);
    if (fa->clip) {
        ybot = std::max(ybot, fa->clip->p.y);
        ytop = std::min(ytop, fa->clip->q.y);
    }
    const int code = fa->swap_axes
                         ? kx_fill_trapezoid_as_lc(dev, &le, &re, ybot, ytop, 0, nullptr, fa)
                         : kx_fill_trapezoid_ns_lc(dev, &le, &re, ybot, ytop, 0, nullptr, fa);
    return code < 0 ? code : 1;
}

}  // namespace

kx_color_index kx_linear_color_index(const kx_device* dev, const frac31* c) {
    const kx_device_color_info& ci = dev->color_info;
    const int n = component_count(dev);
    kx_color_index index = 0;
    for (int k = 0; k < n; ++k) {
        const int bits = std::min<int>(ci.comp_bits[k], 31);
        const std::uint32_t v = static_cast<std::uint32_t>(std::clamp<std::int64_t>(c[k], 0, frac31_max));
        const kx_color_index field = v >> (31 - bits);
        if (ci.comp_shift[k] < 64) index |= field << ci.comp_shift[k];
    }
    return index;
}

int kx_fill_trapezoid_as_lc(kx_device* dev, const kx_color_edge* left,
                            const kx_color_edge* right, fixed ybot, fixed ytop, int,
                            const kx_device_color*, const kx_linear_fill_attrs* fa) {
    return fill_trapezoid_lc(dev, left, right, ybot, ytop, fa);
}

int kx_fill_trapezoid_ns_lc(kx_device* dev, const kx_color_edge* left,
                            const kx_color_edge* right, fixed ybot, fixed ytop, int,
                            const kx_device_color*, const kx_linear_fill_attrs* fa) {
    return fill_trapezoid_lc(dev, left, right, ybot, ytop, fa);
}

int kx_default_fill_linear_color_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa,
                                           const kq_fixed_point* p0, const kq_fixed_point* p1,
                                           const kq_fixed_point* p2, const kq_fixed_point* p3,
                                           const frac31* c0, const frac31* c1, const frac31* c2,
                                           const frac31* c3) {
    if (c1 && c3 && too_wide(*p0, *p1, *p2, *p3)) return 0;
    const kx_color_edge le{*p0, *p1, c0, c1}, re{*p2, *p3, c2, c3};
    return run_trapezoid(dev, fa, le, re);
}

int kx_default_fill_linear_color_triangle(kx_device* dev, const kx_linear_fill_attrs* fa,
                                          const kq_fixed_point* p0, const kq_fixed_point* p1,
                                          const kq_fixed_point* p2, const frac31* c0,
                                          const frac31* c1, const frac31* c2) {
    kq_fixed_point p[3] = {*p0, *p1, *p2};
    const frac31* c[3] = {c0, c1, c2};
    // Counter-clockwise in fixed coordinates (y up).
    const std::int64_t cross1 =
        (std::int64_t{p[1].x} - p[0].x) * (std::int64_t{p[2].y} - p[0].y);
    const std::int64_t cross2 =
        (std::int64_t{p[1].y} - p[0].y) * (std::int64_t{p[2].x} - p[0].x);
    if (cross1 < cross2) {
        std::swap(p[1], p[2]);
        std::swap(c[1], c[2]);
    }
    // A is the lowest vertex (the first on ties); B and C follow it in order.
    int a = 0;
    for (int i = 1; i < 3; ++i)
        if (p[i].y < p[a].y) a = i;
    const int b = (a + 1) % 3, cc = (a + 2) % 3;
    const kq_fixed_point &A = p[a], &B = p[b], &C = p[cc];
    const frac31 *cA = c[a], *cB = c[b], *cC = c[cc];
    if (A.y == B.y)
        return kx_default_fill_linear_color_trapezoid(dev, fa, &A, &C, &B, &C, cA, cC, cB, cC);
    if (B.y == C.y)
        return kx_default_fill_linear_color_trapezoid(dev, fa, &A, &C, &A, &B, cA, cC, cA, cB);
    // Two trapezoids split at the middle vertex; the edge joining B and C
    // runs from the lower of the two.
    const kx_color_edge e1{A, C, cA, cC}, e2{A, B, cA, cB};
    const kx_color_edge e3 = C.y < B.y ? kx_color_edge{C, B, cC, cB} : kx_color_edge{B, C, cB, cC};
    const kx_color_edge *l2 = &e1, *r2 = &e3;
    if (C.y < B.y) l2 = &e3, r2 = &e2;
    if (too_wide(e1.start, e1.end, e2.start, e2.end) ||
        too_wide(l2->start, l2->end, r2->start, r2->end))
        return 0;
    const int code = run_trapezoid(dev, fa, e1, e2);
    if (code < 0) return code;
    return run_trapezoid(dev, fa, *l2, *r2);
}

int kx_default_fill_linear_color_scanline(kx_device* dev, const kx_linear_fill_attrs* fa, int i,
                                          int j, int w, const frac31* c0,
                                          const std::int32_t* c0_f, const std::int32_t* cg_num,
                                          std::int32_t cg_den) {
    const kq_fixed_rect* clip = fa->clip;
    if (clip && (j < (clip->p.y >> 8) || j > ((std::int64_t{clip->q.y} + 255) >> 8))) return 0;
    if (w <= 0) return 0;
    const int n = component_count(dev);
    bool varies = false;
    for (int k = 0; k < n; ++k) varies = varies || cg_num[k] != 0;
    if (varies && cg_den <= 0) return kq_error_rangecheck;
    const std::int64_t den = cg_den > 0 ? cg_den : 1;
    const std::int64_t cx0 = clip ? clip->p.x >> 8 : INT32_MIN;
    const std::int64_t cx1 = clip ? (std::int64_t{clip->q.x} + 255) >> 8 : INT32_MAX;

    std::int64_t c[max_comps], f[max_comps];
    frac31 cur[max_comps];
    for (int k = 0; k < n; ++k) c[k] = c0[k], f[k] = c0_f[k], cur[k] = c0[k];
    kx_color_index ci0 = kx_linear_color_index(dev, cur);

    int code = 0;
    // Paints [from, to) in `color`, clipped in x; the result of the call, or
    // 0 when nothing is left.
    auto emit = [&](std::int64_t from, std::int64_t to, kx_color_index color) -> int {
        from = std::max(from, cx0);
        to = std::min(to, cx1);
        if (to <= from) return 0;
        const int x = static_cast<int>(from), len = static_cast<int>(to - from);
        return fa->swap_axes ? dev->procs.fill_rectangle(dev, j, x, 1, len, color)
                             : dev->procs.fill_rectangle(dev, x, j, len, 1, color);
    };

    const std::int64_t end = std::int64_t{i} + w;
    std::int64_t bi = i, pos = i, di = 1;
    for (;;) {
        pos += di;
        if (pos >= end) break;
        for (int k = 0; k < n; ++k) {
            if (cg_num[k] == 0) continue;
            const std::int64_t m = f[k] + std::int64_t{cg_num[k]} * di;
            c[k] += m / den;
            f[k] = m % den;
            normalise(c[k], f[k], den);
            cur[k] = to_frac31(c[k]);
        }
        const kx_color_index ci1 = kx_linear_color_index(dev, cur);
        if (ci1 != ci0) {
            code = emit(bi, pos, ci0);
            if (code < 0) return code;
            bi = pos;
            ci0 = ci1;
            di = 1;
            continue;
        }
        // Jump straight to the next pixel where some component's index
        // field can change.
        di = end - pos;
        for (int k = 0; k < n; ++k) {
            if (cg_num[k] == 0) continue;
            const int bits = std::min<int>(dev->color_info.comp_bits[k], 31);
            const std::int64_t v = std::int64_t{1} << (31 - bits);
            const std::int64_t u = c[k] % v;
            const std::int64_t a = cg_num[k] > 0 ? v - u : -u - 1;
            const std::int64_t x =
                static_cast<std::int64_t>((static_cast<__int128>(a) * den - f[k]) / cg_num[k]);
            if (x >= end - pos) continue;
            if (x < 0) return kq_error_unregistered;   // -28: the stepping went wrong
            if (x < di) di = x;
            if (x < 2) {
                di = 1;
                break;
            }
        }
    }
    return emit(bi, end, ci0);
}

}  // namespace corvane
