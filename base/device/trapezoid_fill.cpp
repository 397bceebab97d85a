// Trapezoid, parallelogram and triangle fills.
//
// One edge-stepping algorithm serves every variant: each edge keeps its
// position at the current scan-line centre as a whole fixed value plus an
// exact remainder, so the first pixel centre at or right of the edge is
// known exactly on every line with one addition and one comparison.  Spans
// of consecutive lines that are equal merge into one rectangle.  The
// variants differ only at compile time: axes swapped or not, the pure colour
// index handed to the device directly or the device colour's own
// fill_rectangle, and the contiguous-fill rules of the fill engine.
#include "base/device/trapezoid_fill.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/imath.h"

namespace corvane {
namespace {

// floor(a * b / c) and its non-negative remainder, c > 0, exact for any
// 64-bit a and b whose product fits in 127 bits.
inline std::int64_t mul_div_floor(std::int64_t a, std::int64_t b, std::int64_t c,
                                  std::int64_t* rem) {
    constexpr std::int64_t lim = std::int64_t{1} << 31;
    if (a > -lim && a < lim && b > -lim && b < lim) {
        const std::int64_t p = a * b;
        std::int64_t q = p / c, r = p % c;
        if (r < 0) {
            q -= 1;
            r += c;
        }
        *rem = r;
        return q;
    }
    const __int128 p = static_cast<__int128>(a) * b;
    __int128 q = p / c, r = p % c;
    if (r < 0) {
        q -= 1;
        r += c;
    }
    *rem = static_cast<std::int64_t>(r);
    return static_cast<std::int64_t>(q);
}

// n / d rounded down, and its remainder (0 <= *r < d), in 32 bits; d > 0.
inline void floor_div_rem32(std::int32_t n, std::int32_t d, std::int64_t* q, std::int64_t* r) {
    std::int32_t q32 = n / d, r32 = n % d;
    if (r32 < 0) {
        q32 -= 1;
        r32 += d;
    }
    *q = q32;
    *r = r32;
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t c) {
    std::int64_t q = a / c;
    if (a % c != 0 && a < 0) q -= 1;
    return q;
}

// edge_stepper_init, inlined into the trapezoid walk so that its edges stay
// in registers.
[[gnu::always_inline]] inline bool init_stepper(edge_stepper* e, const kq_fixed_edge* edge,
                                                std::int64_t ymin, bool steps) {
    const std::int64_t sx = edge->start.x, ex = edge->end.x;
    const std::int64_t h = std::int64_t{edge->end.y} - edge->start.y;
    const std::int64_t ys = ymin - edge->start.y;
    if (((sx + 127) & ~std::int64_t{255}) == ((ex + 127) & ~std::int64_t{255})) {
        // Every point of the edge has the same first pixel centre at or right
        // of it: the position never changes.  A zero height is kept as 1 so
        // that stepping leaves the edge alone.
        e->vertical = true;
        e->h = h > 0 ? h : 1;
        e->ldi = e->ldf = 0;
        e->xf = -e->h;
        e->x = sx + 128;
        return true;
    }
    if (h <= 0) return false;
    e->vertical = false;
    e->h = h;
    const std::int64_t dx = ex - sx;
    // X + 128 = sx + 128 + ys dx / h at the first line, and 256 dx / h more
    // on each line after it: each a floor division with its remainder.
    std::int64_t q, rem, ldi = 0, ldf = 0;
    constexpr std::int64_t lim15 = std::int64_t{1} << 15, lim16 = std::int64_t{1} << 16;
    if (ys > -lim15 && ys < lim15 && dx > -lim16 && dx < lim16 && h <= 0x7fffffff) {
        // A short edge (a glyph's, a flattened curve's pieces): 32-bit
        // divisions, which cost less than 64-bit ones; |ys dx| < 2^31 and
        // |256 dx| < 2^24.
        const std::int32_t h32 = static_cast<std::int32_t>(h);
        floor_div_rem32(static_cast<std::int32_t>(ys * dx), h32, &q, &rem);
        if (steps) floor_div_rem32(static_cast<std::int32_t>(256 * dx), h32, &ldi, &ldf);
    } else {
        q = mul_div_floor(ys, dx, h, &rem);
        if (steps) {
            // |256 dx| < 2^41: exact in 64 bits.
            ldi = floor_div(256 * dx, h);
            ldf = 256 * dx - ldi * h;
        }
    }
    e->x = sx + 128 + q;
    e->xf = rem - h;
    e->ldi = ldi;
    e->ldf = ldf;
    return true;
}

// The first pixel whose centre lies at or right of a fixed coordinate.
inline int first_centre(std::int64_t v) { return static_cast<int>((v + 127) >> 8); }

// Hands rectangles to the device, exchanging x and y when the trapezoid was
// given with swapped axes.
template <bool Swap, bool Direct>
struct rect_sink {
    kx_device* dev;
    const kx_device_color* pdcolor;
    kq_logical_operation lop;

    int operator()(int x, int y, int w, int h) const {
        if constexpr (Swap) {
            std::swap(x, y);
            std::swap(w, h);
        }
        if constexpr (Direct)
            return dev->procs.fill_rectangle(dev, x, y, w, h, pdcolor->colors.pure.color);
        else
            return pdcolor->type->fill_rectangle(pdcolor, x, y, w, h, dev, lop, nullptr);
    }
};

// Writes rectangles straight into a plain memory device's scan lines, cut
// to the device as its fill_rectangle cuts them.  Each row is written on
// its own, so the plain fill hands it rows as it steps (row: a scan line
// on the device, as the walk keeps to the device's box).
struct span_sink {
    const mem_row_spans& spans;

    void row(int y, std::int64_t x0, std::int64_t x1) const {
        if (x0 < 0) x0 = 0;
        if (x1 > spans.width) x1 = spans.width;
        if (x0 < x1) spans.span_inside(spans.lines[y], static_cast<int>(x0), static_cast<int>(x1));
    }

    int operator()(int x, int y, int w, int h) const {
        if (w <= 0 || h <= 0) return 0;
        const int first = std::max(y, 0);
        const int end = static_cast<int>(std::min<std::int64_t>(std::int64_t{y} + h, spans.height));
        const int x1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{x} + w, spans.width));
        for (int j = first; j < end; ++j) spans.span(spans.lines[j], x, x1);
        return 0;
    }
};

// The contiguous-fill rules for one scan line.
struct contig_rules {
    std::int64_t ybot, ytop;
    int flags;

    bool exempt(int iy) const {
        const std::int64_t centre = std::int64_t{iy} * 256 + 128;
        return ((flags & ftf_peak_bottom) && centre < ybot + 128) ||
               ((flags & ftf_peak_top) && centre > ytop - 128);
    }
    // An empty span becomes the one pixel on the side of the span's middle
    // (ties left); xl and xr are the edges' tracked positions.
    void widen(int& ixl, int& ixr, std::int64_t xl, std::int64_t xr, int iy) const {
        if (ixl != ixr || exempt(iy)) return;
        const std::int64_t b = std::int64_t{ixl} * 256 + 128;
        if (b - xl < xr - b)
            ixr = ixl + 1;
        else
            ixl = ixl - 1;
    }
};

// The scan lines of a trapezoid, handed to emit as rectangles.  box, when
// given, is the clipping box across the scan lines (x when Swap).
template <bool Swap, bool Contig, class Sink>
int fill_trapezoid_rows(const Sink& emit, const kq_fixed_rect* box, const kq_fixed_edge* left,
                        const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags) {
    const std::int64_t ymin = ((std::int64_t{ybot} + 127) & ~std::int64_t{255}) + 128;
    const std::int64_t ylim = (std::int64_t{ytop} + 127) & ~std::int64_t{255};
    if (ymin >= ylim) return 0;
    int iy = static_cast<int>(ymin >> 8);
    int iy1 = static_cast<int>(ylim >> 8);
    std::int64_t ystart = ymin;
    if (box) {
        // Only the lines inside the clipping box can show, and the walk
        // covers only those.  Each line's span follows from the edges
        // alone, so a later start leaves every line walked as it was.  The
        // contiguous fill is different: a line may be joined to the line
        // below it, and so may pull that line's span.  There the walk keeps
        // its start and goes one line past the box.
        const std::int64_t lo = Swap ? box->p.x : box->p.y, hi = Swap ? box->q.x : box->q.y;
        const std::int64_t first = lo >> 8, end = ((hi + 255) >> 8) + (Contig ? 1 : 0);
        if (end < iy1) iy1 = static_cast<int>(std::max<std::int64_t>(end, iy));
        if (!Contig && first > iy) {
            iy = static_cast<int>(std::min<std::int64_t>(first, iy1));
            ystart = std::int64_t{iy} * 256 + 128;
        }
    }
    const contig_rules rules{ybot, ytop, flags};

    edge_stepper l, r;
    const bool steps = iy1 - iy > 1;
    if (!init_stepper(&l, left, ystart, steps) || !init_stepper(&r, right, ystart, steps))
        return kq_error_rangecheck;
    if (iy >= iy1) return 0;

    if (l.vertical && r.vertical) {
        // A rectangle: one call for all its scan lines.
        int xl = first_centre(left->start.x), xr = first_centre(right->start.x);
        if constexpr (Contig)
            rules.widen(xl, xr, std::int64_t{left->start.x} + 127,
                        std::int64_t{right->start.x} + 127, iy);
        return emit(xl, iy, xr - xl, iy1 - iy);
    }

    if constexpr (!Contig && std::is_same_v<Sink, span_sink>) {
        // Rows written one by one gain nothing from joining equal ones.
        for (;;) {
            emit.row(iy, edge_stepper_pixel_unbounded(l), edge_stepper_pixel_unbounded(r));
            if (++iy == iy1) return 0;
            edge_stepper_step(l);
            edge_stepper_step(r);
        }
    }
    int rxl = edge_stepper_pixel(l), rxr = edge_stepper_pixel(r);
    if constexpr (Contig) rules.widen(rxl, rxr, l.x, r.x, iy);
    int ry = iy;
    for (++iy; iy < iy1; ++iy) {
        edge_stepper_step(l);
        edge_stepper_step(r);
        int ixl = edge_stepper_pixel(l), ixr = edge_stepper_pixel(r);
        if constexpr (Contig) rules.widen(ixl, ixr, l.x, r.x, iy);
        if (ixl == rxl && ixr == rxr) continue;
        if constexpr (Contig) {
            // Join spans that would not touch: cut the open run to its last
            // line and meet at the middle column.
            if (rxr < ixl) {
                if (iy - ry > 1) {
                    const int code = emit(rxl, ry, rxr - rxl, iy - 1 - ry);
                    if (code < 0) return code;
                    ry = iy - 1;
                }
                rxr = ixl = (rxr + ixl) / 2;
            }
            if (ixr < rxl) {
                if (iy - ry > 1) {
                    const int code = emit(rxl, ry, rxr - rxl, iy - 1 - ry);
                    if (code < 0) return code;
                    ry = iy - 1;
                }
                ixr = rxl = (ixr + rxl) / 2;
            }
        }
        const int code = emit(rxl, ry, rxr - rxl, iy - ry);
        if (code < 0) return code;
        rxl = ixl;
        rxr = ixr;
        ry = iy;
    }
    return emit(rxl, ry, rxr - rxl, iy1 - ry);
}

template <bool Swap, bool Direct, bool Contig>
int fill_trapezoid_impl(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right,
                        fixed ybot, fixed ytop, int flags, const kx_device_color* pdcolor,
                        kq_logical_operation lop) {
    kq_fixed_rect box;
    const bool clipped = dev->procs.get_clipping_box != nullptr;
    if (clipped) dev->procs.get_clipping_box(dev, &box);
    return fill_trapezoid_rows<Swap, Contig>(rect_sink<Swap, Direct>{dev, pdcolor, lop},
                                             clipped ? &box : nullptr, left, right, ybot, ytop,
                                             flags);
}

// Direct when the colour is pure and the operation paints the colour
// wherever the source is 0 with an opaque texture.
inline bool fills_direct(const kx_device_color* pdcolor, kq_logical_operation lop) {
    return pdcolor->type == &kx_dc_type_data_pure && (lop & 0x233) == 0x30;
}

inline bool same_pixel_row(std::int64_t a, std::int64_t b) {
    return ((a + 127) & ~std::int64_t{255}) == ((b + 127) & ~std::int64_t{255});
}

inline fixed sum(fixed a, fixed b) {
    return static_cast<fixed>(static_cast<ufixed>(a) + static_cast<ufixed>(b));
}

inline fixed diff(fixed a, fixed b) {
    return static_cast<fixed>(static_cast<ufixed>(a) - static_cast<ufixed>(b));
}
inline fixed neg(fixed a) { return diff(0, a); }

inline kq_fixed_edge make_edge(fixed x0, fixed y0, fixed x1, fixed y1) {
    return kq_fixed_edge{{x0, y0}, {x1, y1}};
}

}  // namespace

bool edge_stepper_init(edge_stepper* e, const kq_fixed_edge* edge, std::int64_t ymin, bool steps) {
    return init_stepper(e, edge, ymin, steps);
}

fixed fixed_mult_rem(fixed a, fixed b, fixed c) {
    const ufixed prod = static_cast<ufixed>(a) * static_cast<ufixed>(b);
    const ufixed qc = static_cast<ufixed>(c) * static_cast<ufixed>(fixed_mult_quo(a, b, c));
    return static_cast<fixed>(prod - qc);
}

int kx_default_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left,
                              const kq_fixed_edge* right, fixed ybot, fixed ytop, int swap_axes,
                              const kx_device_color* pdcolor, kq_logical_operation lop) {
    const bool direct = fills_direct(pdcolor, lop);
    if (swap_axes) {
        if (direct)
            return kx_fill_trapezoid_as_fd(dev, left, right, ybot, ytop, 0, pdcolor, lop);
        return fill_trapezoid_impl<true, false, false>(dev, left, right, ybot, ytop, 0, pdcolor,
                                                       lop);
    }
    if (direct)
        return fill_trapezoid_impl<false, true, false>(dev, left, right, ybot, ytop, 0, pdcolor,
                                                       lop);
    return fill_trapezoid_impl<false, false, false>(dev, left, right, ybot, ytop, 0, pdcolor, lop);
}

int kx_fill_trapezoid_as_fd(kx_device* dev, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop, int,
                            const kx_device_color* pdcolor, kq_logical_operation lop) {
    return fill_trapezoid_impl<true, true, false>(dev, left, right, ybot, ytop, 0, pdcolor, lop);
}

int kx_fill_trapezoid_cf_fd(kx_device* dev, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags,
                            const kx_device_color* pdcolor, kq_logical_operation lop) {
    return fill_trapezoid_impl<false, true, true>(dev, left, right, ybot, ytop, flags, pdcolor,
                                                  lop);
}

namespace {

// The clipping box of the device spans write into: its size, held to the
// fixed range.
kq_fixed_rect spans_box(const mem_row_spans& spans) {
    const auto to_fixed = [](int v) {
        return static_cast<fixed>(std::min<std::int64_t>(std::int64_t{v} * fixed_scale, max_fixed));
    };
    return kq_fixed_rect{{0, 0}, {to_fixed(spans.width), to_fixed(spans.height)}};
}

}  // namespace

int kx_fill_trapezoid_cf_spans(const mem_row_spans& spans, const kq_fixed_edge* left,
                               const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags) {
    const kq_fixed_rect box = spans_box(spans);
    return fill_trapezoid_rows<false, true>(span_sink{spans}, &box, left, right, ybot, ytop,
                                            flags);
}

int kx_fill_trapezoid_spans(const mem_row_spans& spans, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop) {
    const kq_fixed_rect box = spans_box(spans);
    return fill_trapezoid_rows<false, false>(span_sink{spans}, &box, left, right, ybot, ytop, 0);
}

int kx_fill_trapezoid_cf_nd(kx_device* dev, const kq_fixed_edge* left,
                            const kq_fixed_edge* right, fixed ybot, fixed ytop, int flags,
                            const kx_device_color* pdcolor, kq_logical_operation lop) {
    return fill_trapezoid_impl<false, false, true>(dev, left, right, ybot, ytop, flags, pdcolor,
                                                   lop);
}

int kx_default_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                  fixed bx, fixed by, const kx_device_color* pdcolor,
                                  kq_logical_operation lop) {
    if ((ax | by) == 0 || (bx | ay) == 0) {
        // Axis-aligned: one rectangle with its corners rounded to pixel centres.
        int x0 = first_centre(px), x1 = first_centre(std::int64_t{px} + ax + bx);
        int y0 = first_centre(py), y1 = first_centre(std::int64_t{py} + ay + by);
        if (x1 < x0) std::swap(x0, x1);
        if (y1 < y0) std::swap(y0, y1);
        return pdcolor->type->fill_rectangle(pdcolor, x0, y0, x1 - x0, y1 - y0, dev, lop,
                                             nullptr);
    }
    // Make both sides point upward from the lowest corner, a on the left.
    if (ay < 0) {
        px = sum(px, ax), py = sum(py, ay);
        ax = neg(ax), ay = neg(ay);
    }
    if (by < 0) {
        px = sum(px, bx), py = sum(py, by);
        bx = neg(bx), by = neg(by);
    }
    const bool swap_sides = (ax ^ bx) < 0
                                ? ax > bx
                                : static_cast<double>(ay) * bx < static_cast<double>(by) * ax;
    if (swap_sides) {
        std::swap(ax, bx);
        std::swap(ay, by);
    }
    const fixed ay_top = sum(py, ay), by_top = sum(py, by), top = sum(ay_top, by);
    const fixed ax_end = sum(px, ax), bx_end = sum(px, bx), x_top = sum(ax_end, bx);
    kq_fixed_edge left = make_edge(px, py, ax_end, ay_top);
    kq_fixed_edge right = make_edge(px, py, bx_end, by_top);
    auto band = [&](fixed y0, fixed y1) -> int {
        if (same_pixel_row(y0, y1)) return 0;
        return dev->procs.fill_trapezoid(dev, &left, &right, y0, y1, 0, pdcolor, lop);
    };
    int code;
    if (ay < by) {
        if ((code = band(py, ay_top)) < 0) return code;
        left = make_edge(ax_end, ay_top, x_top, top);
        if ((code = band(ay_top, by_top)) < 0) return code;
        right = make_edge(bx_end, by_top, x_top, top);
        return band(by_top, top);
    }
    if ((code = band(py, by_top)) < 0) return code;
    right = make_edge(bx_end, by_top, x_top, top);
    if ((code = band(by_top, ay_top)) < 0) return code;
    left = make_edge(ax_end, ay_top, x_top, top);
    return band(ay_top, top);
}

int kx_default_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                             fixed by, const kx_device_color* pdcolor, kq_logical_operation lop) {
    // Make p the lowest vertex with 0 <= ay <= by.
    if (ay < 0) {
        px = sum(px, ax), py = sum(py, ay);
        bx = diff(bx, ax), by = diff(by, ay);
        ax = neg(ax), ay = neg(ay);
    }
    if (by < 0) {
        px = sum(px, bx), py = sum(py, by);
        ax = diff(ax, bx), ay = diff(ay, by);
        bx = neg(bx), by = neg(by);
    }
    if (by < ay) {
        std::swap(ax, bx);
        std::swap(ay, by);
    }
    const fixed pax = sum(px, ax), pay = sum(py, ay);
    const fixed pbx = sum(px, bx), pby = sum(py, by);
    kq_fixed_edge left, right;
    if (ay == 0) {
        // Flat bottom.
        left = make_edge(std::min(px, pax), py, pbx, pby);
        right = make_edge(std::max(px, pax), py, pbx, pby);
        return dev->procs.fill_trapezoid(dev, &left, &right, py, pby, 0, pdcolor, lop);
    }
    if (ay == by) {
        // Flat top.
        if (pax < pbx) {
            left = make_edge(px, py, pax, pay);
            right = make_edge(px, py, pbx, pby);
        } else {
            left = make_edge(px, py, pbx, pby);
            right = make_edge(px, py, pax, pay);
        }
        return dev->procs.fill_trapezoid(dev, &left, &right, py, pay, 0, pdcolor, lop);
    }
    const bool a_right = fixed_mult_quo(bx, ay, by) < ax;
    kq_fixed_edge& through_a = a_right ? right : left;
    (a_right ? left : right) = make_edge(px, py, pbx, pby);
    through_a = make_edge(px, py, pax, pay);
    const int code = dev->procs.fill_trapezoid(dev, &left, &right, py, pay, 0, pdcolor, lop);
    if (code < 0) return code;
    through_a = make_edge(pax, pay, pbx, pby);
    return dev->procs.fill_trapezoid(dev, &left, &right, pay, pby, 0, pdcolor, lop);
}

}  // namespace corvane
