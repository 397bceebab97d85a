// Curve flattening: how many line pieces a cubic needs at a given flatness,
// an iterator that walks a curve (or a line) in 2^k equal parameter steps
// with exact fixed-point forward differences, subdivision of a curve into
// lines, the flattening copy of a whole path, and the overflow checks that
// tell the fill engine whether a path can be walked as it is.
//
// The iterator is the fill engine's inner loop: every step is a handful of
// 64-bit additions (each quantity one count of 2^(-3k) units, so that the
// fractions carry by themselves), and nothing is allocated.  Its positions are exact (the integer part of the true curve
// point at each step), so a forward walk and the walk back both land on the
// end points without drift.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "base/core/errors.h"
#include "base/geom/fixed.h"
#include "base/path/path.h"
#include "base/path/segment.h"

namespace corvane {

struct kq_imager_state;

// Largest coefficient the iterator accepts: six times it still fits 32 bits.
inline constexpr fixed kx_curve_coeff_limit = 357913940;
// Largest log2 of the step count of one iterator.
inline constexpr int kx_curve_max_k = 10;

struct kx_flattened_iterator {
    fixed x0, y0;                    // start point
    fixed x3, y3;                    // end point
    fixed cx, bx, ax;                // x(t) = ax t^3 + bx t^2 + cx t + x0
    fixed cy, by, ay;
    std::uint32_t steps_left;
    std::int32_t k;                  // log2 of the step count; -1: not to be walked
    std::int32_t shift;              // 3k for a curve, 0 for a line
    std::int64_t px, py;             // the position reached, in units of 2^(-shift)
    std::int64_t d1x, d1y;           // the differences, in the same units
    std::int64_t d2x, d2y;
    std::int64_t d3x, d3y;
    std::int32_t is_curve;
    kq_fixed_point prev_point;       // previous point returned
    kq_fixed_point point;            // point just returned
};
static_assert(std::is_trivially_copyable_v<kx_flattened_iterator>);

// Options of kx_path_copy_reducing and kx_path__check_curves (bits).
enum : int {
    pco_monotonize = 1,       // keep curves, split into monotonic pieces
    pco_accurate = 2,         // flattened ends follow the exact tangents
    pco_small_curves = 4,     // flatness reduced by the stroke width
    pco_for_stroke = pco_small_curves,
    pco_check_curves = 8,     // (check only) coefficients fit the iterator
    pco_short_closes = 16,    // open subpaths whose implicit close is too long
                              // for one step get a line to its midpoint
    pco_exact_last_end = 32,  // with a box to keep: the path's last curve ends
                              // in the lines of its whole flattening
    pco_far_curves = 64,      // with a box to keep: a curve or half beyond one
                              // side stays a curve marked sn_far_curve (for a
                              // dasher), instead of becoming a line
};

// log2 of the number of lines a curve from (x0, y0) needs at flatness f
// (at flatness 0 about two lines a pixel of its chord, at most 2^16).
// Inline: every curve of a fill asks for it.
inline int kx_curve_log2_samples(fixed x0, fixed y0, const curve* pc, fixed fixed_flat) {
    using i64 = std::int64_t;
    const auto abs64 = [](i64 v) { return v < 0 ? -v : v; };
    const auto max64 = [](i64 a, i64 b) { return a > b ? a : b; };
    constexpr int max_unflat_k = 16;
    const i64 x1 = pc->p1.x, y1 = pc->p1.y, x2 = pc->p2.x, y2 = pc->p2.y;
    const i64 x3 = pc->point.x, y3 = pc->point.y;
    const i64 dx03 = abs64(x3 - x0), dy03 = abs64(y3 - y0);
    i64 f = fixed_flat;
    // Short curves (under 16 pixels both ways) are held to half the flatness.
    if (dx03 < 4096 && dy03 < 4096) f >>= 1;
    int k;
    if (f <= 0) {
        // No flatness: one line per pixel or so along the chord, up to 2^16
        // lines (chords of 32768 pixels).  Zero flatness is what glyphs
        // under 200 pixels per em are filled with; a curve beyond that
        // length (one a band list or a caller got from elsewhere) would
        // otherwise make tens of millions of lines across the coordinate
        // range, where any positive flatness needs at most 2^17.
        i64 m = max64(dx03, dy03);
        k = 1;
        while (m > 256 && k < max_unflat_k) {
            m >>= 1;
            ++k;
        }
    } else {
        // The deviation of the control polygon from the chord; every quartering
        // of the step roughly quarters it.  q = ceil(0.75 d / f).
        const i64 d = max64(abs64(x0 - 2 * x1 + x2), abs64(x1 - 2 * x2 + x3)) +
                      max64(abs64(y0 - 2 * y1 + y2), abs64(y1 - 2 * y2 + y3));
        const std::uint64_t num = static_cast<std::uint64_t>(d - (d >> 2) - 1 + f);
        // k is the least with q = floor(num / f) <= 4^k (quartering q, rounding
        // up, until it is 1 at most takes that many steps): 0 for q <= 1,
        // otherwise half the bit length of q - 1, rounded up.
        // That is the least k with num < (4^k + 1) f: found by comparing
        // for the few steps glyph-sized curves take (below 2^52, no
        // overflow), by a division beyond.
        const std::uint64_t uf = static_cast<std::uint64_t>(f);
        k = -1;
        for (int j = 0; j <= 10; ++j)
            if (num < ((std::uint64_t{1} << (2 * j)) + 1) * uf) {
                k = j;
                break;
            }
        if (k < 0) {
            const std::uint64_t q = num / uf;
            k = (std::bit_width(q - 1) + 1) / 2;
        }
    }
    return k;
}

// Power-form coefficients of a curve; true when k <= 10 and each coefficient
// lies within +-kx_curve_coeff_limit.  The outputs are written only then.
inline bool curve_coeffs_ranged(fixed x0, fixed x1, fixed x2, fixed x3, fixed y0, fixed y1, fixed y2,
                                fixed y3, fixed* ax, fixed* bx, fixed* cx, fixed* ay, fixed* by,
                                fixed* cy, int k) {
    using i64 = std::int64_t;
    if (k > kx_curve_max_k) return false;
    const i64 cx64 = 3 * (i64{x1} - x0), bx64 = 3 * (i64{x0} - 2 * i64{x1} + x2);
    const i64 ax64 = i64{x3} - bx64 - cx64 - x0;
    const i64 cy64 = 3 * (i64{y1} - y0), by64 = 3 * (i64{y0} - 2 * i64{y1} + y2);
    const i64 ay64 = i64{y3} - by64 - cy64 - y0;
    const auto out = [](i64 v) { return v < -kx_curve_coeff_limit || v > kx_curve_coeff_limit; };
    if (out(ax64) || out(bx64) || out(cx64) || out(ay64) || out(by64) || out(cy64)) return false;
    *ax = static_cast<fixed>(ax64);
    *bx = static_cast<fixed>(bx64);
    *cx = static_cast<fixed>(cx64);
    *ay = static_cast<fixed>(ay64);
    *by = static_cast<fixed>(by64);
    *cy = static_cast<fixed>(cy64);
    return true;
}

// The iterator.  init returns false when the coefficients are out of range
// (or k is above 10 or below -1); with k = -1 it only tests the range.
bool kx_flattened_iterator__init(kx_flattened_iterator* it, fixed x0, fixed y0, const curve* pc,
                                 int k);
// The same from the four points of a curve.  Since every position is the
// floor of the exact curve point, the iterator of the reversed curve (x3,
// x2, x1, x0) returns the same points in the opposite order.
bool kx_flattened_iterator__init_points(kx_flattened_iterator* it, fixed x0, fixed y0, fixed x1,
                                        fixed y1, fixed x2, fixed y2, fixed x3, fixed y3, int k);
inline bool kx_flattened_iterator__init_line(kx_flattened_iterator* it, fixed x0, fixed y0, fixed x1,
                                             fixed y1);
// Next point into it->point: 1 more follow, 0 that was the end point, -28
// already at the end.  Inline: the fill engine steps through every piece.
inline int kx_flattened_iterator__next(kx_flattened_iterator* it);
// One piece back (the piece held becomes (prev_point, point)): 1 more steps
// back remain, 0 the first piece is held now, -28 nothing to step back over
// or the start was not met exactly.
int kx_flattened_iterator__prev(kx_flattened_iterator* it);
// Turns a walk that stopped between the ends round for walking back.
void kx_flattened_iterator__switch_to_backscan(kx_flattened_iterator* it, bool not_first);

inline int kx_flattened_iterator__next(kx_flattened_iterator* it) {
    if (it->steps_left == 0) return kq_error_unregistered;
    it->prev_point = it->point;
    if (--it->steps_left == 0) {
        it->point = {it->x3, it->y3};   // exactly the end, whatever the way
        return 0;
    }
    if (it->k >= 2) {
        // The counts stay far within 64 bits (the position under 2^61, the
        // differences under 2^50), and the points within the fixed range:
        // the floor of each position is the point.
        it->px += it->d1x;
        it->py += it->d1y;
        it->d1x += it->d2x;
        it->d1y += it->d2y;
        it->d2x += it->d3x;
        it->d2y += it->d3y;
        // One record written whole: the piece set-up that follows reads the
        // point whole.
        const kq_fixed_point p{static_cast<fixed>(it->px >> it->shift), static_cast<fixed>(it->py >> it->shift)};
        it->point = p;
    } else {
        // k = 1: the single inner point, at t = 1/2.
        const auto half = [](fixed p, fixed a, fixed b, fixed c) {
            return static_cast<fixed>(static_cast<ufixed>(p) +
                                      static_cast<ufixed>(((((a >> 1) + b) >> 1) + c) >> 1));
        };
        it->point.x = half(it->point.x, it->ax, it->bx, it->cx);
        it->point.y = half(it->point.y, it->ay, it->by, it->cy);
    }
    return 1;
}

// Whether a - b leaves the 32-bit range.
inline bool kx_check_fixed_diff_overflow(fixed a, fixed b) {
    const std::int64_t d = a > b ? std::int64_t{a} - b : std::int64_t{b} - a;
    return d > max_fixed;
}

// Inline: the contour scan sets one up for every segment.
inline bool kx_flattened_iterator__init_line(kx_flattened_iterator* it, fixed x0, fixed y0, fixed x1,
                                             fixed y1) {
    const auto wsub = [](fixed a, fixed b) {
        return static_cast<fixed>(static_cast<ufixed>(a) - static_cast<ufixed>(b));
    };
    it->x0 = x0;
    it->y0 = y0;
    it->x3 = x1;
    it->y3 = y1;
    const kq_fixed_point p0{x0, y0};   // written whole, never read back in halves
    it->prev_point = p0;
    it->point = p0;
    it->px = x0;
    it->py = y0;
    it->ax = it->bx = it->ay = it->by = 0;
    it->cx = wsub(x1, x0);
    it->cy = wsub(y1, y0);
    it->shift = 0;
    it->d2x = it->d2y = it->d3x = it->d3y = 0;
    it->is_curve = 0;
    const bool ox = kx_check_fixed_diff_overflow(x1, x0);
    const bool oy = kx_check_fixed_diff_overflow(y1, y0);
    if (!ox && !oy) {
        it->k = 0;
        it->steps_left = 1;
        it->d1x = it->cx;
        it->d1y = it->cy;
    } else {
        // A line too long for one step: four steps of a quarter, the last one
        // landing on the end.
        const fixed hx = ox ? (x1 >> 1) - (x0 >> 1) : (x1 - x0) >> 1;
        const fixed hy = oy ? (y1 >> 1) - (y0 >> 1) : (y1 - y0) >> 1;
        it->k = 2;
        it->steps_left = 4;
        // Halved again, rounding up, in 64 bits: hx can be max_fixed.
        it->d1x = (std::int64_t{hx} + 1) >> 1;
        it->d1y = (std::int64_t{hy} + 1) >> 1;
    }
    return true;
}

// Appends the curve (starting at the path's position) as 2^k lines, or as
// the curve itself for k = -1.
int kx_subdivide_curve(path* ppath, int k, const curve* pc, segment_notes notes);

// The lines kx_subdivide_curve appends for a curve (k >= 0), given one at a
// time without being stored: the curve halved as it halves it while the
// iterator refuses it, each half's lines from its iterator, the first line
// with the curve's notes and the others marked sn_not_first.  The halves
// still to come wait on a stack as deep as the halving goes.
struct kx_curve_line_walk {
    struct half {
        kq_fixed_point p0, p1, p2, p3;
        std::int32_t k;
        segment_notes notes;
    };
    static constexpr int max_depth = 64;
    half pending[max_depth];   // second halves still to walk, the next on top
    std::int32_t depth;
    half current;              // the half to walk next, while has_current
    bool has_current;
    bool walking;              // lines come from it
    bool first_line;           // the next line is its half's first
    segment_notes walk_notes;  // the notes of its half
    kx_flattened_iterator it;
};
static_assert(std::is_trivially_copyable_v<kx_curve_line_walk>);

void kx_curve_line_walk_init(kx_curve_line_walk* w, kq_fixed_point p0, const curve* pc, int k,
                             segment_notes notes);
// The next line's end point and notes: 1, 0 when every line was given, or an
// error (a halving deeper than the stack, never met with k below 64).
int kx_curve_line_walk_next(kx_curve_line_walk* w, kq_fixed_point* pt, segment_notes* notes);
// Whether a line remains to be given.
inline bool kx_curve_line_walk_more(const kx_curve_line_walk* w) {
    return w->walking || w->has_current || w->depth > 0;
}

// Copies from into to with curves flattened at fixed_flat (or kept when it
// is max_fixed) and over-long lines split; options as above.  pis is needed
// for pco_small_curves only.  On failure to is emptied.
// With `keep` (flattening only), a curve, or a piece of one while a curve too
// large to flatten at once is halved, whose control points all lie beyond one
// side of the box becomes one line to its end: the region between the two
// lies inside the control points' hull, outside the box, so a fill clipped to
// the box paints the same pixels, and a huge curve that only passes through
// the box is not flattened along its whole length.  With pco_accurate the
// halves at a curve's ends are flattened as without the box (its moved ends
// follow them), unless the whole curve is beyond one side.  A curve closing
// on itself is never made a line.  With pco_exact_last_end the halves ending
// at the end of the path's last curve are flattened as without the box (so a
// stroke's last segment is the one of the whole flattening): at most the lines
// of one iterator walk more.
// With pco_far_curves a curve or half beyond one side stays a curve instead,
// marked sn_far_curve with its step count, for a dasher to walk (see
// kx_curve_line_walk); an accurate curve then keeps the halves at its ends
// flattened, even when it lies wholly beyond one side.  Such far curves are
// copied unchanged by every flattening copy: they are flattened already.
int kx_path_copy_reducing(const path* from, path* to, fixed fixed_flat, const kq_imager_state* pis,
                          int options, const kq_fixed_rect* keep = nullptr);

// The start of that copy (without a box): it stops once it holds `points`
// points (subpath starts, line and curve ends; closes count none), or a
// few more, and each point is the one the whole copy holds in its place.
// With pco_accurate a curve cut short is flattened one point further, so
// that its start moves as in the whole copy and the last point, which the
// end tangent moves, is never among those copied.  A curve is flattened
// only as far as the points reach, a huge one halved down its first halves
// alone: the time and memory follow the count, not the curve's length.
int kx_path_copy_reducing_start(const path* from, path* to, fixed fixed_flat, const kq_imager_state* pis,
                                int options, int points);

// Whether a - b, or a + b, leaves the 32-bit range (the first is above).
bool kx_check_fixed_sum_overflow(fixed a, fixed b);
// Whether any segment's step from its predecessor overflows.
bool kx_path_has_long_segments(const path* ppath);
// Whether the implicit close of some open subpath would overflow one step.
bool kx_path_has_long_closes(const path* ppath);
// 1 when the path can be walked unchanged under the options, 0 otherwise.
int kx_path__check_curves(const path* ppath, int options, fixed fixed_flat);
// Whether every curve whose control and end points all lie within m of its
// start in both directions passes kx_path__check_curves' pco_check_curves
// test at the flatness (so does every curve of a path whose box, control
// points included, is at most m wide and high).
bool kx_curves_within_surely_walkable(std::int64_t m, fixed fixed_flat);

}  // namespace corvane
