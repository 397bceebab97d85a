// The last steps of a hinted glyph: poles that no stem fixed move with their
// fixed neighbours, nested contours of charstring fonts get consistent
// orientations (so the non-zero rule fills holes), and the fitted outline is
// written to the output path.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/core/errors.h"
#include "base/path/flatten.h"
#include "base/path/path.h"
#include "base/type1/t1_hinter.h"
#include "base/type1/t1_hinter_internal.h"

namespace corvane {

namespace {

std::int64_t iabs(std::int64_t v) { return v < 0 ? -v : v; }

// Saturates instead of wrapping, so a fitted value pushed past the 32-bit range stops at the limit
// and keeps its sign.
std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// ---- Interpolation -----------------------------------------------------------------

struct axis_view {
    t1_hinter* h;
    bool x;
    // c is the original coordinate along the axis being fitted and d the one across it, so the
    // same interpolation code serves x and y.
    std::int32_t c(int i) const { return x ? h->pole[i].glyph_x : h->pole[i].glyph_y; }
    std::int32_t d(int i) const { return x ? h->pole[i].glyph_y : h->pole[i].glyph_x; }
    // Returns a reference into the pole array: assigning through this const view changes the
    // hinter's pole.
    std::int32_t& f(int i) const { return x ? h->pole[i].fit_x : h->pole[i].fit_y; }
    // Non-zero marks a pole whose fitted coordinate interpolate_axis takes as an anchor on this
    // axis.
    std::int32_t level(int i) const { return x ? h->pole[i].fit_level_x : h->pole[i].fit_level_y; }
    std::int32_t edge(int i) const { return x ? h->pole[i].edge_length_x : h->pole[i].edge_length_y; }
};

// Moves the poles of the run t .. E (ke steps around the ring from t).
void interpolate_run(const axis_view& v, int b, int len, int t, int E, int ke) {
    // The step may equal len, which leads back to i itself. The modulo covers the ring alone, so
    // the closing pole is not reached.
    auto ring = [b, len](int i, int step) { return b + (i - b + step) % len; };
    const std::int32_t ct = v.c(t), cE = v.c(E), ft = v.f(t), fE = v.f(E);
    std::int64_t I, K, Lf, Df;
    if (ct <= cE) {
        I = ct, Lf = ft, K = cE, Df = fE;
    } else {
        I = cE, Lf = fE, K = ct, Df = ft;
    }
    // Ends that share an original coordinate must not be pulled apart. The one with the longer
    // edge decides for both, t on a tie, and the loop below also moves the losing end there.
    if (ct == cE && ft != fE) Lf = Df = v.edge(t) >= v.edge(E) ? ft : fE;
    for (int s = 0; s <= ke; s++) {
        const int i = ring(t, s);
        const std::int64_t c = v.c(i);
        if (c <= I) v.f(i) = clamp32(Lf + (c - I));
        if (c >= K) v.f(i) = clamp32(Df + (c - K));
    }
    if (I < K) {
        std::int64_t df = Df - Lf, dc = K - I;
        // Dividing both differences by 32 nearly keeps their ratio while holding the factors of
        // the fixed-point arithmetic down.
        if (iabs(df) > 0x7ffff || dc > 0x7ffff) {
            df >>= 5;
            dc >>= 5;
        }
        // A small dc can become zero in the shift above. Poles strictly between the ends then keep
        // the fitted value they have, and the division below is avoided.
        if (dc == 0) return;
        // The scale has 12 fraction bits; whole part and remainder are scaled separately. With I =
        // 100, K = 300, Lf = 110, Df = 410, df is 300 and dc is 200, so q = 2048 + 4096 = 6144. A
        // pole at 200 gets 110 + (100 * 6144 >> 12) = 260.
        const std::int64_t q = ((df % dc) * 4096) / dc + (df / dc) * 4096;
        for (int s = 1; s < ke; s++) {
            const int i = ring(t, s);
            const std::int64_t c = v.c(i);
            if (c > I && c < K) v.f(i) = clamp32(Lf + (((c - I) * q) >> 12));
        }
    }
}

// Walks each ring once, from one fixed pole to the next, and cuts a run short at an extreme pole
// so that interpolate_run works on pieces between turning points. It writes the fitted coordinate
// of the chosen axis only.
void interpolate_axis(t1_hinter* h, bool x) {
    const axis_view v{h, x};
    for (int ci = 0; ci < h->contour_count; ci++) {
        const int b = h->contour[ci], len = h->contour[ci + 1] - 1 - b;
        // A ring without poles has nothing to move, and a zero len would break the modulo in ring.
        if (len <= 0) continue;
        auto ring = [b, len](int i, int step) { return b + (i - b + step) % len; };
        int t = -1;
        for (int i = b; i < b + len; i++) {
            if (v.level(i) != 0) {
                t = i;
                break;
            }
        }
        // Without a fixed pole there is no anchor, so the contour keeps its present fitted values
        // on this axis.
        if (t < 0) continue;
        // The walk ends when a run arrives at u again. Since u is fixed and a run never extends
        // past the next fixed pole, it cannot be stepped over.
        const int u = t;
        for (int guard = 0; guard < 4 * len + 8; guard++) {
            // These defaults stand when no other pole is fixed: the run then goes all the way
            // round and ends at its own start.
            int J = t, k = len;
            for (int s = 1; s < len; s++) {
                if (v.level(ring(t, s)) != 0) {
                    J = ring(t, s);
                    k = s;
                    break;
                }
            }
            int E = J, ke = k;
            // Each pass shortens the run to an extreme lying strictly inside it, so ke falls every
            // time and the loop ends by itself.
            for (int split = 0; split < len + 2; split++) {
                std::int64_t minc = v.c(t), maxc = minc, mind = v.d(t), maxd = mind;
                int G = t, H = t, sG = 0, sH = 0;
                for (int s = 1; s <= ke; s++) {
                    const int i = ring(t, s);
                    const std::int64_t c = v.c(i), d = v.d(i);
                    // Strict comparisons keep the first of several equally extreme poles, which
                    // gives the shortest run.
                    if (c < minc) minc = c, G = i, sG = s;
                    if (c > maxc) maxc = c, H = i, sH = s;
                    mind = std::min(mind, d);
                    maxd = std::max(maxd, d);
                }
                const std::int64_t ct = v.c(t), cE = v.c(E);
                // A run that is narrow along the axis compared with its extent across it is not
                // cut, provided its ends did not come much further apart in fitting. A range of 10
                // along and 100 across passes the second test, as 10 <= 25.
                const bool whole = E != t && iabs(ct - cE) >= iabs(std::int64_t{v.f(t)} - v.f(E)) / 10 &&
                                   (maxc - minc) <= (maxd - mind) / 4;
                if (whole) break;
                int S = -1, sS = ke;
                // An extreme level with either end is no turning point and gives no cut. Of two
                // usable extremes the one nearer to t wins, because the next run picks up the
                // rest.
                if (G != t && sG < ke && minc != ct && minc != cE) S = G, sS = sG;
                if (H != t && sH < sS && maxc != ct && maxc != cE) S = H, sS = sH;
                if (S < 0) break;
                // The extreme need not be a fixed pole; interpolate_run then takes its current
                // fitted value as the anchor.
                E = S;
                ke = sS;
            }
            interpolate_run(v, b, len, t, E, ke);
            if (E == u) break;
            t = E;
        }
    }
}

// ---- Segments of a contour --------------------------------------------------------------

struct contour_segment {
    bool is_curve;
    t1_point p[4];   // a line uses p[0] and p[1]
};

struct segment_walk {
    const t1_hinter* h;
    int b, close, j;
    t1_point p0;
    t1_point at(int i) const {
        // The closing pole is replaced by the start pole, so the contour closes exactly whatever
        // coordinates the closing pole holds.
        const t1_hinter_pole& p = h->pole[i >= close ? b : i];
        return {p.glyph_x, p.glyph_y};
    }
    segment_walk(const t1_hinter* hh, int c) : h(hh), b(hh->contour[c]), close(hh->contour[c + 1] - 1), j(b + 1) {
        p0 = at(b);
    }
    bool next(contour_segment* s) {
        // j may equal close, which yields the final segment back to the start. An empty ring has j
        // beyond close at once and yields nothing.
        if (j > close) return false;
        s->p[0] = p0;
        if (h->pole[j].kind == t1_offcurve) {
            s->is_curve = true;
            s->p[1] = at(j);
            // If a curve lacks poles before the end of the contour, the start pole stands in for
            // them, so no index goes past close.
            s->p[2] = at(std::min(j + 1, close));
            s->p[3] = at(std::min(j + 2, close));
            j += 3;
            p0 = s->p[3];
        } else {
            s->is_curve = false;
            s->p[1] = at(j);
            j++;
            p0 = s->p[1];
        }
        return true;
    }
};

bool same(t1_point a, t1_point b) { return a.x == b.x && a.y == b.y; }

double angle_between(t1_point a, t1_point b) {
    // Coordinates relative to the test point can take 33 bits: exact products in 128 bits.
    using wide = __int128;
    const wide c = wide{a.x} * b.y - wide{a.y} * b.x, d = wide{a.x} * b.x + wide{a.y} * b.y;
    const double cross = static_cast<double>(c), dot = static_cast<double>(d);
    // Both products vanish exactly when one of the vectors is zero, that is, when the test point
    // coincides with an end. There is no angle to return in that case.
    if (cross == 0 && dot == 0) return t1_winding_marker;
    return std::atan2(cross, dot);
}

// Halves a cubic at its midpoint by repeated averaging. Both halves store the same m, so integer
// rounding cannot open a gap between them.
void split_curve(const t1_point c[4], t1_point l[4], t1_point r[4]) {
    auto mid = [](t1_point a, t1_point b) { return t1_point{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
    const t1_point p01 = mid(c[0], c[1]), p12 = mid(c[1], c[2]), p23 = mid(c[2], c[3]);
    const t1_point p012 = mid(p01, p12), p123 = mid(p12, p23), m = mid(p012, p123);
    l[0] = c[0], l[1] = p01, l[2] = p012, l[3] = m;
    r[0] = m, r[1] = p123, r[2] = p23, r[3] = c[3];
}

struct box {
    std::int64_t x0, y0, x1, y1;
};
box box_of(const t1_point* p, int n) {
    box b{p[0].x, p[0].y, p[0].x, p[0].y};
    for (int i = 1; i < n; i++) {
        b.x0 = std::min(b.x0, p[i].x), b.y0 = std::min(b.y0, p[i].y);
        b.x1 = std::max(b.x1, p[i].x), b.y1 = std::max(b.y1, p[i].y);
    }
    return b;
}
// Boxes that merely touch count as overlapping, so a contact on the border is still examined.
bool overlap(const box& a, const box& b) { return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1; }

void shift(const t1_point in[4], t1_point out[4], t1_point by) {
    for (int i = 0; i < 4; i++) out[i] = {in[i].x - by.x, in[i].y - by.y};
}

// Two lines: k's line against l's line with the touching rules.
int lines_meet(t1_point k0, t1_point k1, t1_point l0, t1_point l1) {
    // The order of the tests matters: k ending where l starts is not a meeting, even if the next
    // line would also match. For k = (0,0)-(10,0), l = (10,0)-(10,5) gives 0, but l drawn the
    // other way gives 1.
    if (same(k0, k1) || same(k1, l0)) return 0;
    if (same(k0, l0) || same(k0, l1) || same(k1, l1)) return 1;
    return t1_segments_meet(k0, k1, l0, l1);
}

int intersect_curve_bar(const t1_point curve[4], t1_point a, t1_point b) {
    t1_point rel[4];
    // The recursion expects the line to start at the origin, so only its end X, Y has to be passed
    // on.
    shift(curve, rel, a);
    const std::int64_t X = b.x - a.x, Y = b.y - a.y;
    return intersect_curve_bar_rec(curve_log2_samples(curve), bar_samples(X, Y), X, Y, rel);
}

int segments_intersect(const contour_segment& k, const contour_segment& l) {
    if (!k.is_curve && !l.is_curve) return lines_meet(k.p[0], k.p[1], l.p[0], l.p[1]);
    if (k.is_curve && !l.is_curve) return intersect_curve_bar(k.p, l.p[0], l.p[1]);
    if (!k.is_curve && l.is_curve) return intersect_curve_bar(l.p, k.p[0], k.p[1]);
    return intersect_curve_curve_rec(curve_log2_samples(k.p), curve_log2_samples(l.p), k.p, l.p);
}

// Returns twice the signed area; fix_subglyph uses nothing but its sign.
double contour_area(const t1_hinter* h, int c) {
    segment_walk w(h, c);
    contour_segment s;
    double a = 0;
    while (w.next(&s)) {
        if (!s.is_curve) {
            a += static_cast<double>(s.p[0].x) * s.p[1].y - static_cast<double>(s.p[0].y) * s.p[1].x;
        } else {
            const double x0 = s.p[0].x, y0 = s.p[0].y, x1 = s.p[1].x, y1 = s.p[1].y, x2 = s.p[2].x, y2 = s.p[2].y,
                         x3 = s.p[3].x, y3 = s.p[3].y;
            // The exact integral for a cubic, on the same doubled scale as the line case. For the
            // straight cubic (3,0), (2,1), (1,2), (0,3) it gives (45 + 45) / 10 = 9, the same as
            // the line from (3,0) to (0,3).
            a += (x0 * (6 * y1 + 3 * y2 + y3) - y0 * (6 * x1 + 3 * x2 + x3) -
                  3 * (y1 * x2 + y1 * x3 + 2 * x3 * y2 - 2 * y3 * x2 - x1 * (y3 + y2))) /
                 10;
        }
    }
    return a;
}

// Winding angle of contour l around point p (the marker when p lies on it).
double contour_winding(const t1_hinter* h, int l, t1_point p) {
    segment_walk w(h, l);
    contour_segment s;
    double sum = 0;
    while (w.next(&s)) {
        double a;
        if (!s.is_curve) {
            a = angle_between({s.p[0].x - p.x, s.p[0].y - p.y}, {s.p[1].x - p.x, s.p[1].y - p.y});
        } else {
            t1_point rel[4];
            shift(s.p, rel, p);
            a = curve_winding_angle_rec(curve_log2_samples(s.p), rel);
        }
        // The marker has to be passed on unchanged; added to the sum it would look like a large
        // ordinary angle.
        if (a == t1_winding_marker) return t1_winding_marker;
        sum += a;
    }
    return sum;
}

bool contours_intersect(const t1_hinter* h, int k, int l) {
    segment_walk wk(h, k);
    contour_segment sk, sl;
    while (wk.next(&sk)) {
        // The inner walk is consumed by its loop, so each segment of k needs a new one.
        segment_walk wl(h, l);
        while (wl.next(&sl))
            if (segments_intersect(sk, sl)) return true;
    }
    return false;
}

void reverse_contour(t1_hinter* h, int c) {
    // The start pole stays in place and the closing pole is left out. With b = 0 and the closing
    // pole at 4, poles 1 and 3 change places. Whole poles are swapped, so fitted and original
    // coordinates stay together.
    int i = h->contour[c] + 1, j = h->contour[c + 1] - 2;
    while (i < j) std::swap(h->pole[i++], h->pole[j--]);
}

// Makes outer contours non-negative in area and those at odd nesting depth negative. It gives up
// at any doubtful case, and all such exits come before the first reversal, so a subglyph is left
// either untouched or fully processed.
void fix_subglyph(t1_hinter* h, int first, int end) {
    const int n = end - first;
    // The upper limit matches the arrays of five below; raising it means enlarging all of them. A
    // single contour cannot be nested.
    if (n < 2 || n > 5) return;
    box boxes[5];
    for (int i = 0; i < n; i++) {
        const int c = first + i;
        const int b = h->contour[c], e = h->contour[c + 1] - 2;
        // One contour with an empty ring abandons the whole subglyph, since it has no first pole
        // to test.
        if (e < b) return;
        boxes[i] = {h->pole[b].glyph_x, h->pole[b].glyph_y, h->pole[b].glyph_x, h->pole[b].glyph_y};
        // The box covers off-curve poles too. A cubic stays within the hull of its control points,
        // so the box may be too large but never too small.
        for (int p = b + 1; p <= e; p++) {
            boxes[i].x0 = std::min<std::int64_t>(boxes[i].x0, h->pole[p].glyph_x);
            boxes[i].y0 = std::min<std::int64_t>(boxes[i].y0, h->pole[p].glyph_y);
            boxes[i].x1 = std::max<std::int64_t>(boxes[i].x1, h->pole[p].glyph_x);
            boxes[i].y1 = std::max<std::int64_t>(boxes[i].y1, h->pole[p].glyph_y);
        }
    }
    int list[5], m = 0;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            // Only contours whose box meets another one can be nested, so the others skip the
            // costly tests and keep their direction.
            if (j != i && overlap(boxes[i], boxes[j])) {
                list[m++] = first + i;
                break;
            }
        }
    }
    if (m < 2) return;
    double area[5];
    for (int i = 0; i < m; i++) area[i] = contour_area(h, list[i]);
    // Contours that already differ in orientation are left as they are; a zero area counts as
    // positive here.
    for (int i = 1; i < m; i++)
        if ((area[i] < 0) != (area[0] < 0)) return;
    // inside[k][l] tells that the first pole of contour list[k] is wound by contour list[l].
    bool inside[5][5] = {};
    for (int k = 0; k < m; k++) {
        const t1_hinter_pole& fp = h->pole[h->contour[list[k]]];
        for (int l = 0; l < m; l++) {
            if (l == k) continue;
            const double wa = contour_winding(h, list[l], {fp.glyph_x, fp.glyph_y});
            if (wa == t1_winding_marker) return;
            // The sum over a closed contour is near zero outside and near a multiple of 2 pi,
            // about 6.28, where it winds round the point. The bound of 0.1 only has to absorb
            // rounding.
            inside[k][l] = std::fabs(wa) >= 0.1;
        }
        for (int l = 0; l < k; l++)
            if (inside[l][k]) return;
    }
    // Completes the relation: k in l and l in q imply k in q, so that depth counts every enclosing
    // contour. Entries only turn from false to true, hence the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (int k = 0; k < m; k++)
            for (int l = 0; l < m; l++)
                for (int q = 0; q < m; q++) {
                    if (!inside[k][l] || !inside[l][q] || l == q || k == q || inside[k][q]) continue;
                    if (inside[q][k]) return;
                    inside[k][q] = true;
                    changed = true;
                }
    }
    int depth[5] = {};
    bool any = false;
    for (int k = 0; k < m; k++)
        for (int l = 0; l < m; l++)
            if (inside[k][l]) depth[k]++, any = true;
    if (!any) return;
    // A single start pole cannot show that a contour lies wholly within another, so nested pairs
    // are also checked for crossing outlines.
    for (int k = 0; k < m; k++)
        for (int l = 0; l < m; l++)
            if (inside[k][l] && contours_intersect(h, list[k], list[l])) return;
    for (int k = 0; k < m; k++) {
        // With an outer contour and one inside it, both of positive area, the depths are 0 and 1:
        // the first stays and the second is reversed.
        const bool odd = (depth[k] & 1) != 0;
        if ((area[k] < 0 && !odd) || (area[k] >= 0 && odd)) reverse_contour(h, list[k]);
    }
}

}  // namespace

// ---- Curve routines -------------------------------------------------------------------------

int bar_samples(std::int64_t dx, std::int64_t dy) {
    // The OR has the same top bit as the larger magnitude, so k follows the longer side. For 1000
    // and 300 it is 1004, divided by 256 gives 3, and k is 2; below 256 on both sides k is 0.
    std::uint64_t m = (static_cast<std::uint64_t>(iabs(dx)) | static_cast<std::uint64_t>(iabs(dy))) / 256;
    int k = 0;
    while (m != 0) m >>= 1, k++;
    return k;
}

int curve_log2_samples(const t1_point p[4]) {
    curve c{};
    c.type = s_curve;
    c.p1 = {clamp32(p[1].x), clamp32(p[1].y)};
    c.p2 = {clamp32(p[2].x), clamp32(p[2].y)};
    c.point = {clamp32(p[3].x), clamp32(p[3].y)};
    // The recursive intersection and winding tests branch at every level:
    // depth 10 (1024 pieces) is far finer than one glyph unit for any glyph
    // and keeps a hostile outline from costing 4^k tests.
    return std::min(kx_curve_log2_samples(clamp32(p[0].x), clamp32(p[0].y), &c, 256), 10);
}

int t1_segments_meet(t1_point a0, t1_point a1, t1_point b0, t1_point b1) {
    // Exact orientation tests (differences of glyph coordinates take 33 bits,
    // their products are formed in 128 bits).
    auto orient = [](t1_point o, t1_point p, t1_point q) {
        using wide = __int128;
        const wide v = wide{p.x - o.x} * (q.y - o.y) - wide{p.y - o.y} * (q.x - o.x);
        return v > 0 ? 1 : v < 0 ? -1 : 0;
    };
    auto on = [](t1_point p, t1_point q, t1_point r) {   // r on segment p-q, given collinear
        return std::min(p.x, q.x) <= r.x && r.x <= std::max(p.x, q.x) && std::min(p.y, q.y) <= r.y &&
               r.y <= std::max(p.y, q.y);
    };
    const int o1 = orient(a0, a1, b0), o2 = orient(a0, a1, b1), o3 = orient(b0, b1, a0), o4 = orient(b0, b1, a1);
    // Each segment has its ends strictly on opposite sides of the other: a proper crossing. The
    // remaining cases are contacts, where an end lies on the other segment. For (0,0)-(10,0) and
    // (5,0)-(5,5), o1 is 0 and (5,0) is within range.
    if (o1 * o2 < 0 && o3 * o4 < 0) return 1;
    if (o1 == 0 && on(a0, a1, b0)) return 1;
    if (o2 == 0 && on(a0, a1, b1)) return 1;
    if (o3 == 0 && on(b0, b1, a0)) return 1;
    if (o4 == 0 && on(b0, b1, a1)) return 1;
    return 0;
}

// Tests a curve against the line from the origin to X, Y. m and n are the halvings left for curve
// and line; m decides when to stop, and the curve is then taken as its chord.
int intersect_curve_bar_rec(int m, int n, std::int64_t X, std::int64_t Y, const t1_point c[4]) {
    const t1_point O{0, 0}, E{X, Y};
    if (m < 2) {
        // The same end rules as in lines_meet, with the bar as k and the chord as l.
        if ((X == 0 && Y == 0) || same(c[0], E)) return 0;
        if (!same(c[0], O) && !same(c[3], O) && !same(c[3], E)) return t1_segments_meet(O, E, c[0], c[3]);
        return 1;
    }
    const t1_point line[2] = {O, E};
    if (!overlap(box_of(line, 2), box_of(c, 4))) return 0;
    t1_point l[4], r[4];
    split_curve(c, l, r);
    // Once the line is short enough it stays whole and only the curve is halved further.
    if (n < 2) return intersect_curve_bar_rec(m - 1, n, X, Y, l) || intersect_curve_bar_rec(m - 1, n, X, Y, r);
    // The second half is formed as X - X1, so an odd length loses nothing: 5 splits into 2 and 3.
    const std::int64_t X1 = X / 2, Y1 = Y / 2;
    t1_point l2[4], r2[4];
    // The second half of the line starts at X1, Y1; the curve is moved so that this point becomes
    // the new origin.
    shift(l, l2, {X1, Y1});
    shift(r, r2, {X1, Y1});
    return intersect_curve_bar_rec(m - 1, n - 1, X1, Y1, l) || intersect_curve_bar_rec(m - 1, n - 1, X1, Y1, r) ||
           intersect_curve_bar_rec(m - 1, n - 1, X - X1, Y - Y1, l2) ||
           intersect_curve_bar_rec(m - 1, n - 1, X - X1, Y - Y1, r2);
}

int intersect_curve_curve_rec(int a, int b, const t1_point c1[4], const t1_point c2[4]) {
    // A curve with no halvings left is replaced by its chord. The other one goes on being divided
    // in the bar routine, or both chords are compared as lines.
    if (a < 2) {
        if (b > 1) {
            t1_point rel[4];
            shift(c2, rel, c1[0]);
            const std::int64_t X = c1[3].x - c1[0].x, Y = c1[3].y - c1[0].y;
            return intersect_curve_bar_rec(b, bar_samples(X, Y), X, Y, rel);
        }
        return lines_meet(c1[0], c1[3], c2[0], c2[3]);
    }
    if (b <= 1) {
        t1_point rel[4];
        shift(c1, rel, c2[0]);
        const std::int64_t X = c2[3].x - c2[0].x, Y = c2[3].y - c2[0].y;
        return intersect_curve_bar_rec(a, bar_samples(X, Y), X, Y, rel);
    }
    if (!overlap(box_of(c1, 4), box_of(c2, 4))) return 0;
    t1_point l1[4], r1[4], l2[4], r2[4];
    split_curve(c1, l1, r1);
    split_curve(c2, l2, r2);
    // Both curves are halved, so all four pairings of the halves must be tried; the first hit ends
    // the search.
    return intersect_curve_curve_rec(a - 1, b - 1, l1, l2) || intersect_curve_curve_rec(a - 1, b - 1, l1, r2) ||
           intersect_curve_curve_rec(a - 1, b - 1, r1, l2) || intersect_curve_curve_rec(a - 1, b - 1, r1, r2);
}

double curve_winding_angle_rec(int depth, const t1_point c[4]) {
    if (depth < 2) return angle_between(c[0], c[3]);
    // The angles around the closed control polygon. A sum near zero means it does not wind round
    // the origin.
    const double a[4] = {angle_between(c[0], c[1]), angle_between(c[1], c[2]), angle_between(c[2], c[3]),
                         angle_between(c[3], c[0])};
    bool marker = false;
    double sum = 0;
    for (double v : a) {
        // A control point on the origin does not put the origin on the curve. The flag only forces
        // a split, and the marker is returned when a chord end falls there.
        if (v == t1_winding_marker) marker = true;
        sum += v;
    }
    // The curve then turns by the same angle as its chord. With control points (10,10), (20,10),
    // (20,20), (10,20) the four angles cancel, and the chord's 18.4 degrees or so is the result
    // without splitting.
    if (!marker && std::fabs(sum) <= 0.1) return angle_between(c[0], c[3]);
    t1_point l[4], r[4];
    split_curve(c, l, r);
    const double al = curve_winding_angle_rec(depth - 1, l);
    if (al == t1_winding_marker) return t1_winding_marker;
    const double ar = curve_winding_angle_rec(depth - 1, r);
    if (ar == t1_winding_marker) return t1_winding_marker;
    return al + ar;
}

// ---- The steps ----------------------------------------------------------------------------------

void t1_hinter__interpolate_other_poles(t1_hinter* h) {
    // The two passes are independent: each reads original coordinates and writes only its own
    // fitted coordinate.
    interpolate_axis(h, true);
    interpolate_axis(h, false);
}

// Reorders poles in place, so it has to run before t1_hinter__export for the new directions to
// reach the path.
int t1_hinter__fix_contour_signs(t1_hinter* h) {
    if (h->subglyph_count != 1 && h->subglyph_count != 2) return 0;
    for (int i = 0; i < h->subglyph_count; i++) {
        // Subglyph i owns contours first .. end - 1, so the array needs one entry more than there
        // are subglyphs. Empty or out-of-range entries are skipped.
        const int first = h->subglyph[i], end = h->subglyph[i + 1];
        if (first < 0 || end > h->contour_count || first >= end) continue;
        fix_subglyph(h, first, end);
    }
    return 0;
}

int t1_hinter__export(t1_hinter* h) {
    auto dev = [h](int i, fixed* x, fixed* y) { t1_hinter__glyph_to_device(h, h->pole[i].fit_x, h->pole[i].fit_y, x, y); };
    // The loop runs one past the last contour on purpose: if a pole exists there, its position is
    // added as a lone final point and the loop stops.
    for (int c = 0; c <= h->contour_count; c++) {
        const int b = h->contour[c];
        if (b < 0 || b >= h->pole_count) break;
        fixed x, y;
        dev(b, &x, &y);
        int code = kx_path_add_point(h->out_path, x, y);
        if (code < 0) return code;
        if (c == h->contour_count) break;
        // The last pole of the ring. The closing pole is not written; the close call below draws
        // the final line where one is needed.
        const int last = h->contour[c + 1] - 2;
        for (int j = b + 1; j <= last;) {
            if (h->pole[j].kind == t1_offcurve) {
                fixed x1, y1, x2, y2, x3, y3;
                dev(j, &x1, &y1);
                // A curve that runs into the end of the contour finishes at the start pole. With b
                // = 0, last = 3 and poles 2 and 3 off-curve, the third point would be pole 4, so b
                // is used.
                dev(j + 1 > last ? b : j + 1, &x2, &y2);
                dev(j + 2 > last ? b : j + 2, &x3, &y3);
                code = kx_path_add_curve_notes(h->out_path, x1, y1, x2, y2, x3, y3, sn_none);
                j += 3;
            } else {
                dev(j, &x, &y);
                code = kx_path_add_line_notes(h->out_path, x, y, sn_none);
                j++;
            }
            // An error stops the output at once, and whatever was already added stays in the path.
            if (code < 0) return code;
        }
        if ((code = kx_path_close_subpath_notes(h->out_path, sn_none)) < 0) return code;
    }
    return 0;
}

}  // namespace corvane
