// Pixel-grid adjustment of line pieces.
//
// An axis-aligned piece is moved across its direction so that its edges
// fall where a stroke of its rounded width covers whole pixels: to a pixel
// centre when the rounded width is odd, to a pixel boundary when it is even.
// A piece too thin to cover a pixel is widened to one.  A piece at most one
// pixel long that makes a whole open subpath (a dot) is also snapped along
// its direction, so that it covers exactly one pixel.
//
// With stroke adjustment on, the device remembers the last snapped piece.
// A following piece that runs level with it, at a distance between half and
// all of their combined widths, is not snapped by itself: it takes over the
// remembered piece's correction so that the two abut exactly.  That is what
// keeps the rules of a table drawn stroke by stroke free of gaps and
// overlaps.
#include "base/path/stroke_adjust.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "base/state/imager_state.h"

namespace corvane {

namespace {

using i64 = std::int64_t;

inline fixed wrap(i64 v) { return static_cast<fixed>(static_cast<std::uint32_t>(v)); }
inline i64 iabs(i64 v) { return v < 0 ? -v : v; }
inline bool points_equal(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }

// Coordinate a of a point: 0 x, 1 y.
inline fixed& coord(kq_fixed_point& p, int a) { return a == 0 ? p.x : p.y; }
inline fixed coord(const kq_fixed_point& p, int a) { return a == 0 ? p.x : p.y; }

inline bool cap_is_butt(int cap) { return cap == 0; }

// Moves an abutting piece by the stored piece's correction along one axis.
// s, e: how far the stored piece's start and end moved; dw: how much its
// half width grew (in magnitude).  A piece lying before the stored one grows
// toward it from its far edge, one lying after it grows from its near edge,
// so that the far edges stay where they were computed.
void abut_axis(line_piece* plp, int a, i64 s, i64 e, i64 dw, bool before, bool has_width) {
    fixed& start = coord(plp->start.p, a);
    fixed& end = coord(plp->end.p, a);
    fixed& w = coord(plp->width, a);
    if (!has_width) {
        // The axis along an axis-aligned piece: the ends follow the stored
        // piece's ends as they were moved.
        start = wrap(i64{start} + s);
        end = wrap(i64{end} + e);
        return;
    }
    const i64 ds = before ? (s - dw) / 2 : (s + dw) / 2;
    const i64 de = before ? (e - dw) / 2 : (e + dw) / 2;
    // The half width's magnitude changes by +ds before, -ds after; its sign
    // (the side corner1 lies on) is kept.
    const i64 mag = iabs(w) + (before ? ds : -ds);
    w = wrap(w < 0 ? -mag : mag);
    start = wrap(i64{start} + ds);
    end = wrap(i64{end} + de);
}

}  // namespace

void compute_caps(line_piece* plp) {
    const kq_fixed_point w = plp->width;
    plp->start.corner1 = {wrap(i64{plp->start.p.x} + w.x), wrap(i64{plp->start.p.y} + w.y)};
    plp->start.corner2 = {wrap(i64{plp->start.p.x} - w.x), wrap(i64{plp->start.p.y} - w.y)};
    plp->start.cap_delta = {wrap(-i64{plp->end.cap_delta.x}), wrap(-i64{plp->end.cap_delta.y})};
    plp->end.corner1 = {wrap(i64{plp->end.p.x} - w.x), wrap(i64{plp->end.p.y} - w.y)};
    plp->end.corner2 = {wrap(i64{plp->end.p.x} + w.x), wrap(i64{plp->end.p.y} + w.y)};
}

void set_thin_widths(line_piece* plp) {
    const i64 dx = i64{plp->end.p.x} - plp->start.p.x;
    const i64 dy = i64{plp->end.p.y} - plp->start.p.y;
    if (iabs(dy) < iabs(dx)) {
        const fixed h = dx < 0 ? -fixed_half : fixed_half;
        plp->end.cap_delta = {h, 0};
        plp->width = {0, h};
    } else {
        const fixed h = dy < 0 ? -fixed_half : fixed_half;
        plp->end.cap_delta = {0, h};
        plp->width = {-h, 0};
    }
}

void adjust_stroke(kx_device* dev, line_piece* plp, const kq_imager_state* pis, bool thin,
                   bool adjust_longitudinal, int flags) {
    const line_params& lp = pis->line_params;
    kx_stroke_adjust_memory& mem = dev->stroke_adjust_memory;
    const int start_cap = (flags & nf_dash_head) ? lp.dash_cap : lp.start_cap;
    const int end_cap = (flags & nf_dash_tail) ? lp.dash_cap : lp.end_cap;
    const bool both_caps_stick_out = !cap_is_butt(start_cap) && !cap_is_butt(end_cap);

    if (!pis->stroke_adjust && plp->width.x != 0 && plp->width.y != 0) {
        // A diagonal pen is left as computed.
        mem.stored = 0;
        return;
    }

    // Abutting a remembered parallel neighbour (only with stroke adjustment on).
    if (pis->stroke_adjust && mem.stored && !both_caps_stick_out &&
        points_equal(mem.computed[3], plp->vector)) {
        const kq_fixed_point ms = mem.computed[0], me = mem.computed[1], mw = mem.computed[2];
        const kq_fixed_point v = plp->vector;
        const i64 dsx = i64{plp->start.p.x} - ms.x, dsy = i64{plp->start.p.y} - ms.y;
        const i64 dex = i64{plp->end.p.x} - me.x, dey = i64{plp->end.p.y} - me.y;
        auto in_band = [](i64 d, i64 sum) {
            const i64 ad = iabs(d), as = iabs(sum);
            return ad >= as / 2 && ad <= as;
        };
        const i64 sumx = i64{plp->width.x} + mw.x, sumy = i64{plp->width.y} + mw.y;
        if (i64{v.x} * dsx == i64{v.y} * dsy && i64{v.x} * dex == i64{v.y} * dey &&
            in_band(dsx, sumx) && in_band(dex, sumx) && in_band(dsy, sumy) &&
            in_band(dey, sumy)) {
            const kq_fixed_point as = mem.adjusted[0], ae = mem.adjusted[1], aw = mem.adjusted[2];
            const i64 reach_x = iabs(i64{plp->width.x} + aw.x);
            const i64 reach_y = iabs(i64{plp->width.y} + aw.y);
            const bool overlaps =
                reach_x >= iabs(i64{plp->start.p.x} - as.x) &&
                reach_x >= iabs(i64{plp->end.p.x} - ae.x) &&
                reach_y >= iabs(i64{plp->start.p.y} - as.y) &&
                reach_y >= iabs(i64{plp->end.p.y} - ae.y);
            const line_piece computed = *plp;
            if (!overlaps) {
                const bool before = plp->start.p.x < ms.x ||
                                    (plp->start.p.x == ms.x && plp->start.p.y < ms.y);
                for (int a = 0; a < 2; ++a) {
                    const i64 s = i64{coord(as, a)} - coord(ms, a);
                    const i64 e = i64{coord(ae, a)} - coord(me, a);
                    const i64 dw = iabs(coord(aw, a)) - iabs(coord(mw, a));
                    const bool has_width = coord(plp->width, a) != 0 || coord(mw, a) != 0;
                    abut_axis(plp, a, s, e, dw, before, has_width);
                }
            }
            mem.computed[0] = computed.start.p;
            mem.computed[1] = computed.end.p;
            mem.computed[2] = computed.width;
            mem.computed[3] = computed.vector;
            mem.adjusted[0] = plp->start.p;
            mem.adjusted[1] = plp->end.p;
            mem.adjusted[2] = plp->width;
            mem.adjusted[3] = plp->vector;
            return;
        }
    }

    bool store = false;
    if (both_caps_stick_out || !pis->stroke_adjust) {
        mem.stored = 0;
    } else {
        mem.stored = 1;
        mem.computed[0] = plp->start.p;
        mem.computed[1] = plp->end.p;
        mem.computed[2] = plp->width;
        mem.computed[3] = plp->vector;
        store = true;
    }

    // Across the piece.
    const int a = iabs(plp->width.y) < iabs(plp->width.x) ? 0 : 1;
    const int along = 1 - a;
    const i64 f = thin ? 0 : 2 * i64{coord(pis->fill_adjust, a)};
    const i64 b = coord(plp->width, a);
    i64 full = (iabs(2 * b) + fixed_half) & ~i64{fixed_fraction_bits};
    if (b < 0) full = -full;
    if (full == 0 && b != 0) {
        const i64 w = (fixed_1 - f) / 2;
        coord(plp->width, a) = wrap(b < 0 ? -w : w);
        full = b < 0 ? -(fixed_1 - f) : fixed_1 - f;
    }
    const bool runs_along = coord(plp->start.p, a) == coord(plp->end.p, a);
    if (runs_along) {
        const bool odd = ((static_cast<std::uint64_t>(f + full)) & fixed_1) != 0;
        for (fixed* c : {&coord(plp->start.p, a), &coord(plp->end.p, a)})
            *c = odd ? wrap((i64{*c} & ~i64{fixed_fraction_bits}) + fixed_half)
                     : wrap((i64{*c} + fixed_half) & ~i64{fixed_fraction_bits});
    }

    // Along the piece, for a piece at most one pixel long.
    if (adjust_longitudinal && runs_along) {
        const i64 u = coord(plp->start.p, along), s = coord(plp->end.p, along);
        const i64 g = thin ? 0 : 2 * i64{coord(pis->fill_adjust, along)};
        const i64 v = iabs(u - s);
        if (v <= fixed_1) {
            const i64 w = (v + fixed_half) & ~i64{fixed_fraction_bits};
            const i64 x = ((u + s) / 2) & ~i64{fixed_fraction_bits};
            i64 y = x + fixed_half, z = w / 2;
            if (both_caps_stick_out) {
                if (((v + g + 2 * iabs(coord(plp->width, a)) + fixed_half) & fixed_1) == 0) y = x;
            } else if (w <= fixed_1 - 1) {
                z = fixed_half;
            } else if ((w & fixed_1) == 0) {
                y = x;
            }
            const bool forward = s > u;
            coord(plp->start.p, along) = wrap(forward ? y - z : y + z);
            coord(plp->end.p, along) = wrap(forward ? y + z : y - z);
        }
    }

    if (store) {
        mem.adjusted[0] = plp->start.p;
        mem.adjusted[1] = plp->end.p;
        mem.adjusted[2] = plp->width;
        mem.adjusted[3] = plp->vector;
    }
}

}  // namespace corvane
