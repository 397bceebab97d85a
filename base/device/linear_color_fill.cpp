// Linear-colour trapezoid, triangle and scan-line fills.
//
// Edges step exactly as in the ordinary trapezoid fills (the shared
// edge_stepper), so a shaded area covers the same pixels as a flat one.
// Along each coloured edge the colour is kept as an integer plus a remainder
// over a fixed denominator, stepped once per scan line; across a line the
// colour is sampled at the centres of the first and last pixel and handed to
// fill_linear_color_scanline as a start colour and a per-pixel step.  The
// scan-line default paints runs of one colour index, finding where each
// component's index field next changes by one division rather than pixel
// by pixel; on a memory device with whole-byte pixels it stores the runs
// in the rows itself instead of calling fill_rectangle once per run.
#include "base/device/linear_color_fill.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/mem_device.h"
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

// The edge position used for interpolation at the scan line whose centre
// is y: the tracked x less 128, one less again when the edge lies exactly
// on a fixed value.  An edge the stepper holds still (every point of it has
// the same first pixel centre) is not vertical for all that: its x at y is
// worked out from its ends, the same ceiling less one, or the colours would
// be placed as if the whole edge stood at its start, up to a pixel away.
inline std::int64_t interp_x(const edge_stepper& e, const kx_color_edge& edge, std::int64_t y) {
    if (!e.vertical) return e.x - 128 - (e.xf == -e.h ? 1 : 0);
    const std::int64_t h = std::int64_t{edge.end.y} - edge.start.y;
    if (h <= 0) return std::int64_t{edge.start.x} - 1;
    // Such an edge spans under a pixel in x and y lies within the 32-bit
    // range: the product stays far inside 64 bits.
    const std::int64_t num = (y - edge.start.y) * (std::int64_t{edge.end.x} - edge.start.x) - 1;
    std::int64_t q = num / h;
    if (num % h < 0) --q;
    return edge.start.x + q;
}

// a * b / c truncated, in 64 bits unless the product needs more.
inline std::int64_t mul_div(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t p;
    if (!__builtin_mul_overflow(a, b, &p) && c != -1) return p / c;
    return static_cast<std::int64_t>(static_cast<__int128>(a) * b / c);
}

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
            const std::int64_t yc = ymin + 256 * (std::int64_t{iy} - (ymin >> 8));
            const std::int64_t xl = interp_x(l, *left, yc), xr = interp_x(r, *right, yc);
            const std::int64_t span = xr - xl;
            for (int k = 0; k < n; ++k) {
                const std::int64_t cl = gl.c[k], d = gr.c[k] - cl;
                std::int64_t c0 = cl, c1 = cl;
                if (span != 0) {
                    c0 = cl + mul_div(d, x0 - xl, span);
                    c1 = cl + mul_div(d, x1 - xl, span);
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

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {   // b > 0
    const std::int64_t q = a / b;
    return a % b < 0 ? q - 1 : q;
}

// The runs of one colour index along a scan line.  Pixel i + t has, per
// component, the colour c0 at t = 0 and c0 + floor((c0_f + num * t) / den)
// after it (what stepping the colour a pixel at a time with a remainder
// over den gives), clamped to [0, 1] and cut to the component's top bits.
// Rather than stepping, each varying component keeps the pixel where its
// index field next changes, solved from that closed form with one
// division; a run ends at the earliest of these where the whole index
// changes.  Every product stays within 64 bits: |num * t| < 2^62 and
// |(B - c0) * den| < 2^63 for a field boundary B in [0, 2^31).
class linear_runs {
public:
    linear_runs(const kx_device* dev, int i, std::int64_t lo, std::int64_t hi, const frac31* c0,
                const std::int32_t* c0_f, const std::int32_t* num, std::int64_t den)
        : i_(i), t_lo_(lo - i), t_hi_(hi - i), den_(den) {
        const kx_device_color_info& ci = dev->color_info;
        const int n = component_count(dev);
        for (int k = 0; k < n; ++k) {
            const int bits = std::clamp<int>(ci.comp_bits[k], 0, 31);
            comp c{};
            c.c0 = c0[k];
            c.f0 = c0_f[k];
            c.num = num[k];
            c.shift = 31 - bits;
            c.top = (std::uint32_t{1} << bits) - 1;
            c.place = ci.comp_shift[k] < 64 ? ci.comp_shift[k] : -1;
            if (c.num == 0) {
                const std::uint32_t field = field_of(c, c.c0);
                if (c.place >= 0) fixed_ |= kx_color_index{field} << c.place;
                continue;
            }
            if (t_lo_ == 0 && (c.f0 < 0 || c.f0 >= den_)) {
                // The first pixel takes c0 whatever its remainder.
                c.field = field_of(c, c.c0);
                c.next = 1;
            } else {
                update(c, t_lo_);
            }
            comps_[count_++] = c;
        }
    }

    // Calls emit(from, to, colour) for each run of [lo, hi), left to right;
    // the first negative result, else the last.
    template <class Emit>
    int paint(Emit&& emit) {
        std::int64_t run = t_lo_;
        kx_color_index color = index();
        for (;;) {
            std::int64_t t = none;
            for (int k = 0; k < count_; ++k) t = std::min(t, comps_[k].next);
            if (t >= t_hi_) break;
            for (int k = 0; k < count_; ++k)
                if (comps_[k].next == t) update(comps_[k], t);
            const kx_color_index next = index();
            if (next == color) continue;
            const int code = emit(i_ + run, i_ + t, color);
            if (code < 0) return code;
            run = t;
            color = next;
        }
        return emit(i_ + run, i_ + t_hi_, color);
    }

private:
    static constexpr std::int64_t none = INT64_MAX;
    struct comp {
        std::int64_t c0, f0, num;
        int shift;            // fraction bits below the field
        std::uint32_t top;    // the largest field
        int place;            // the field's shift in the index, -1 outside it
        std::uint32_t field;  // the field at the current pixel
        std::int64_t next;    // the next pixel where the field changes, or none
    };

    static std::uint32_t field_of(const comp& c, std::int64_t v) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, frac31_max)) >> c.shift;
    }

    // The field at pixel t and the first pixel after t where it changes.
    void update(comp& c, std::int64_t t) const {
        c.field = field_of(c, c.c0 + floor_div(c.f0 + c.num * t, den_));
        std::int64_t next = none;
        if (c.num > 0 && c.field < c.top) {
            // First t' with c0 + floor((f0 + num t') / den) >= B.
            const std::int64_t b = std::int64_t{c.field + 1} << c.shift;
            next = -floor_div(c.f0 - (b - c.c0) * den_, c.num);
        } else if (c.num < 0 && c.field > 0) {
            // First t' with c0 + floor((f0 + num t') / den) < B.
            const std::int64_t b = std::int64_t{c.field} << c.shift;
            next = floor_div(c.f0 - (b - c.c0) * den_, -c.num) + 1;
        }
        c.next = std::max(next, t + 1);
    }

    kx_color_index index() const {
        kx_color_index index = fixed_;
        for (int k = 0; k < count_; ++k)
            if (comps_[k].place >= 0) index |= kx_color_index{comps_[k].field} << comps_[k].place;
        return index;
    }

    std::int64_t i_, t_lo_, t_hi_, den_;
    kx_color_index fixed_ = 0;   // the fields of the components that do not vary
    comp comps_[max_comps];
    int count_ = 0;
};

// Stores runs of B-byte pixels (most significant byte first) straight into
// a memory device's rows, as its fill_rectangle would; [lo, hi) is the
// span's part on the device.  A row is written left to right, so a 3-byte
// pixel can go as a 4-byte store whose last byte the next pixel overwrites,
// all but the span's last pixel.
template <int B>
struct pixel_store {
    std::uint8_t* const* lines;
    int j;
    std::int64_t lo, hi;
    bool column;

    int operator()(std::int64_t from, std::int64_t to, kx_color_index color) const {
        std::uint8_t px[B];
        for (int k = B - 1; k >= 0; --k, color >>= 8) px[k] = static_cast<std::uint8_t>(color);
        if (column) {
            const std::size_t at = static_cast<std::size_t>(j) * B;
            for (std::int64_t r = from; r < to; ++r) std::memcpy(lines[r] + at, px, B);
            return 0;
        }
        std::uint8_t* p = lines[j] + static_cast<std::size_t>(from) * B;
        std::size_t len = static_cast<std::size_t>(to - from);
        if constexpr (B == 1) {
            std::memset(p, px[0], len);
        } else if constexpr (B == 3) {
            if (to == hi) {
                --len;
                std::memcpy(p + len * 3, px, 3);
            }
            const std::uint8_t four[4] = {px[0], px[1], px[2], px[0]};
            std::uint32_t word;
            std::memcpy(&word, four, 4);
            for (std::size_t k = 0; k < len; ++k) std::memcpy(p + k * 3, &word, 4);
        } else {
            for (std::size_t k = 0; k < len; ++k) std::memcpy(p + k * B, px, B);
        }
        return 0;
    }
};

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
    std::int64_t lo = i, hi = std::int64_t{i} + w;
    if (clip) {
        lo = std::max<std::int64_t>(lo, clip->p.x >> 8);
        hi = std::min<std::int64_t>(hi, (std::int64_t{clip->q.x} + 255) >> 8);
    }
    if (hi <= lo) return 0;

    const int bytes = mem_byte_pixel_size(dev);
    if (bytes > 0) {
        // Whole-byte pixels of a memory device: the rows are written here,
        // clipped to the device as its fill_rectangle clips.
        const int along = fa->swap_axes ? dev->height : dev->width;
        const int across = fa->swap_axes ? dev->width : dev->height;
        if (j < 0 || j >= across) return 0;
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, along);
        if (hi <= lo) return 0;
        std::uint8_t* const* lines = static_cast<kx_device_memory*>(dev)->line_ptrs;
        linear_runs runs(dev, i, lo, hi, c0, c0_f, cg_num, den);
        switch (bytes) {
        case 1: return runs.paint(pixel_store<1>{lines, j, lo, hi, fa->swap_axes != 0});
        case 2: return runs.paint(pixel_store<2>{lines, j, lo, hi, fa->swap_axes != 0});
        case 3: return runs.paint(pixel_store<3>{lines, j, lo, hi, fa->swap_axes != 0});
        case 4: return runs.paint(pixel_store<4>{lines, j, lo, hi, fa->swap_axes != 0});
        case 5: return runs.paint(pixel_store<5>{lines, j, lo, hi, fa->swap_axes != 0});
        case 6: return runs.paint(pixel_store<6>{lines, j, lo, hi, fa->swap_axes != 0});
        case 7: return runs.paint(pixel_store<7>{lines, j, lo, hi, fa->swap_axes != 0});
        default: return runs.paint(pixel_store<8>{lines, j, lo, hi, fa->swap_axes != 0});
        }
    }
    linear_runs runs(dev, i, lo, hi, c0, c0_f, cg_num, den);
    return runs.paint([dev, fa, j](std::int64_t from, std::int64_t to, kx_color_index color) {
        const int x = static_cast<int>(from), len = static_cast<int>(to - from);
        return fa->swap_axes ? dev->procs.fill_rectangle(dev, j, x, 1, len, color)
                             : dev->procs.fill_rectangle(dev, x, j, len, 1, color);
    });
}

}  // namespace corvane
