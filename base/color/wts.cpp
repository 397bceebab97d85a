// Well-tempered screening: cell choice, sampling, thresholds, the buffer
// form and the lookup of a pixel's threshold.
#include "base/color/wts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/core/errors.h"
#include "base/platform/persistent_cache.h"

namespace corvane {
namespace {

// Builds halftone threshold cells and draws 1-bit rows from them. A cell choice becomes a
// parameter record, an enumerator takes that record over and collects one spot value per cell
// position, the values are ranked into 16-bit thresholds, and a device pixel is then mapped back
// to a place in the cell. Two kinds of record, J and H, share a leading base and are told apart by
// its type, so casts must follow a type check. Cell choices and thresholds also go through the
// persistent cache, and what comes back is checked before use.
constexpr int cache_type_cell = 2;
constexpr int cache_type_thresholds = 3;
constexpr double pi = 3.14159265358979323846;
// The largest cell this code builds or accepts (samples).
constexpr std::int64_t max_cell_samples = 1 << 24;
// The largest J cell the search considers: threshold placement costs the
// square of the cell, and an unbounded search runs for minutes.
constexpr double max_j_cell_samples = 1 << 13;

// Halves go up for either sign: 2.5 gives 3 and -2.5 gives -2.
int nearest(double v) { return static_cast<int>(std::floor(v + 0.5)); }
// C++ division truncates towards zero, so the quotient is lowered by one when the signs differ and
// something remains: -1 / 8 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
// For a positive b the result lies in 0 ... b - 1, also for negative a: floor_mod(-1, 8) is 7.
// Cell indices depend on this.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }
// t - floor(t) in [0, 1): for a tiny negative t the difference rounds to
// exactly 1, which is the next whole step's 0.
double frac_part(double t) {
    const double f = t - std::floor(t);
    return f < 1 ? f : 0;
}

// Zero-filled, so fields that a path leaves unset read as 0. The memory is from calloc and has to
// go back through std::free.
template <typename T>
T* c_alloc(std::size_t count = 1) {
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

}  // namespace

// ---- Vectors ------------------------------------------------------------------------

void wts_vec_set(wts_vec* v, int x, int y, int a, int b) { *v = wts_vec{x, y, a, b}; }
// The whole result is built before it is assigned, so r may be the same vector as u or v.
void wts_vec_add(wts_vec* r, const wts_vec* u, const wts_vec* v) {
    *r = wts_vec{u->x + v->x, u->y + v->y, u->a + v->a, u->b + v->b};
}
void wts_vec_sub(wts_vec* r, const wts_vec* u, const wts_vec* v) {
    *r = wts_vec{u->x - v->x, u->y - v->y, u->a - v->a, u->b - v->b};
}
void wts_vec_neg(wts_vec* v) { *v = wts_vec{-v->x, -v->y, -v->a, -v->b}; }
// Squared length of the (x, y) part alone; a and b are labels that ride along. The products are
// formed in double so that they do not overflow int.
double wts_vec_smag(const wts_vec* v) {
    return static_cast<double>(v->x) * v->x + static_cast<double>(v->y) * v->y;
}
// Zero means the two are parallel. Callers divide by this value, so they test for zero first.
int wts_vec_cross(const wts_vec* u, const wts_vec* v) { return u->x * v->y - u->y * v->x; }

namespace {
// One pair of the reduction; true when a vector was replaced.
bool reduce_pair(wts_vec* p, wts_vec* q, bool first_pair) {
    wts_vec d, s;
    wts_vec_sub(&d, p, q);
    wts_vec_add(&s, p, q);
    wts_vec c = d;
    double cm = wts_vec_smag(&d);
    const double sm = wts_vec_smag(&s);
    if (first_pair ? (sm != 0 && sm < cm) : sm < cm) {
        c = s;
        cm = sm;
    }
    const double pm = wts_vec_smag(p), qm = wts_vec_smag(q);
    if (cm != 0 && cm < pm && pm >= qm) {
        *p = c;
        return true;
    }
    if (cm < qm && pm < qm) {
        *q = c;
        return true;
    }
    return false;
}
}  // namespace

// Shortens three vectors by pairwise sums and differences, starting again at the first pair after
// each change. It ends because every replacement lowers a squared integer length. The first two
// may come out parallel: (3, 1), (8, 0), (0, 8) ends with (2, -2) and (-2, 2) in a and b.
void wts_vec_gcd3(wts_vec* a, wts_vec* b, wts_vec* c) {
    for (;;) {
        if (reduce_pair(a, b, true)) continue;
        if (reduce_pair(a, c, false)) continue;
        if (reduce_pair(b, c, false)) continue;
        return;
    }
}

// Brings a into 0 ... k - 1 for a positive k and leaves x and y alone, since k pixels along the
// row is the same place in the cell. With k = 8, a = -3 becomes 5.
void wts_vec_modk(wts_vec* v, int k) {
    const std::int64_t m = floor_div(v->a, k);
    v->a -= static_cast<int>(m * k);
}

void wts_vec_modkls(wts_vec* v, int k, int l, int s) {
    const std::int64_t m = floor_div(v->b, l);
    // A cell's row wrap moves x by s: (a, b + l) is the same place as
    // (a + s, b), so taking l off b adds s to a.
    v->b -= static_cast<int>(m * l);
    // The row wrap has to come before the reduction modulo k because it changes a. With k = 10, l
    // = 4, s = 3, the displacement (2, -1) becomes (-1, 3) and then (9, 3).
    v->a += static_cast<int>(m * s);
    wts_vec_modk(v, k);
}

// Expands to r·a + x·a + r·b; below 1e-5 the r·b term is dropped, so a correction that is hardly
// applied costs next to nothing. For r = 1, x = 0.1, a = 0.5, b = 0.001 the result is 0.551.
double wts_qart(double r, double x, double a, double b) {
    return a >= 1e-5 ? (r + x) * (a + b) - x * b : (r + x) * a;
}

// Only the upper end is capped, because converting a double beyond int range is undefined. The
// caller has to keep d above the lower end.
int wts_double_to_int_cap(double d) {
    return d > 2147483647.0 ? 2147483647 : static_cast<int>(d);
}

// Most significant byte first, so these key bytes do not depend on the byte order of the machine.
void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The product is taken in 64 bits, and the shift rounds down for negative values too: 98304 stands
// for 1.5, so 3 gives 4 and -3 gives -5.
int mul_shr_16(int a, int b) {
    return static_cast<int>((static_cast<std::int64_t>(a) * b) >> 16);
}

// Size of the record alone, without its samples, which are a separate allocation. An unknown type
// gives 0.
std::size_t wts_size(const wts_screen* ws) {
    switch (ws->type) {
    case 0: return sizeof(wts_screen);
    case wts_screen_j: return sizeof(wts_screen_j_rec);
    case wts_screen_h: return sizeof(wts_screen_h_rec);
    default: return 0;
    }
}

// ---- Choosing a cell ------------------------------------------------------------------

void wts_set_mat(wts_screen_params* params, double sx, double sy, double angle) {
    const double t = angle * pi / 180;
    params->xa = std::cos(t) / sx;
    params->ya = -std::sin(t) / sx;
    params->xb = std::sin(t) / sy;
    params->yb = std::cos(t) / sy;
}

// Finds two tile lengths, in pixels, that hold nearly a whole number of periods when one pixel
// advances val periods, and the share of tiles that take the first. The second result is the sum
// of both lengths, or the single length when one serves for both.
void wts_cell_calc_h(double val, int* pc1, int* pc2, double* pshare) {
    const double f = 256.0 * 50 / std::pow(2.0, 7.5);
    double best_lo = 100000, best_hi = 100000;
    int e = 0, g = 0;
    // f is about 70.7, so the candidate lengths i / val run from about 71 to 141 pixels. For val =
    // 0.1, i runs from 8 to 14 and i = 8 gives exactly 80 for both lengths. For val = 0.001 the
    // range is empty and both lengths stay 0, which pick_h turns down.
    const int i0 = static_cast<int>(std::ceil(f * val)), i1 = static_cast<int>(std::floor(2 * f * val));
    for (int i = i0; i <= i1; ++i) {
        const double m = i / val;
        const double lo = std::floor(m + 1e-5), hi = std::ceil(m - 1e-5);
        // Each pixel of length costs 0.001, so among equally good fits the shorter tile wins.
        const double slo = (m - lo) + 0.001 * lo, shi = (hi - m) + 0.001 * hi;
        if (slo < best_lo) {
            best_lo = slo;
            e = static_cast<int>(lo);
        }
        if (shi < best_hi) {
            best_hi = shi;
            g = static_cast<int>(hi);
        }
    }
    if (e == g) {
        *pc1 = g;
        *pc2 = g;
        *pshare = 1.0;
        return;
    }
    // The shorter length falls behind a whole period and the longer one runs ahead. The share is
    // weighted by the opposite error so that the two cancel on average: errors 0.01 and 0.03 give
    // 0.75, and 0.75 * 0.01 equals 0.25 * 0.03. With no error at all the share is 1, which avoids
    // 0 / 0.
    const double de = std::fabs(e * val - std::floor(e * val + 0.5));
    const double dg = std::fabs(g * val - std::floor(g * val + 0.5));
    *pc1 = e;
    *pc2 = e + g;
    *pshare = (de + dg) > 0 ? dg / (de + dg) : 1.0;
}

namespace {


// The fast (or slow) error of two vectors with their corrections.
double pair_error(double xa, double ya, double norm, const wts_vec& A, const wts_vec& B, double c1,
                  double c2) {
    auto r_of = [&](const wts_vec& V) {
        const double u = (xa * V.x + ya * V.y) / norm;
        const double v = (xa * V.y - ya * V.x) / norm;
        return std::sqrt(u * u + 0.0625 * v * v);
    };
    return (wts_qart(r_of(A), 0.1, c1, 0.001) + wts_qart(r_of(B), 0.1, c2, 0.001)) / 2;
}
// Errors below 0.00025 count a quarter. The two pieces meet there, both giving 0.0000625.
double fast_of(double m) { return m >= 0.00025 ? m - 0.0001875 : 0.25 * m; }
double slow_of(double m) { return m >= 0.01 ? m - 0.0075 : 0.025 * m; }

// Searches J cells by width w and, for promising widths, by height h. A score is the fast error
// plus the slow error plus 1e-8 per sample, with a surcharge for large cells, and the lowest total
// wins. The record is returned through its base and later freed and cast back through that
// pointer, so base has to stay the first member.
wts_screen_params* pick_j(double sx, double sy, double angle) {
    auto* p = c_alloc<wts_screen_params_j>();
    if (!p) return nullptr;
    p->base.type = wts_screen_j;
    wts_set_mat(&p->base, sx, sy, angle);
    const double xa = p->base.xa, ya = p->base.ya, xb = p->base.xb, yb = p->base.yb;
    const double q = 1e-8;
    // A cell of n samples costs at least q * n, so widths beyond best / q cannot win. The limit
    // starts from a score of 1 and is recomputed as the best score falls.
    int limit = wts_double_to_int_cap(1 / q);
    double best = 1.0;
    bool stored = false;
    const double s = xa * xa + ya * ya;
    for (int w = 2; w <= limit && w <= max_j_cell_samples; ++w) {
        // The step per pixel is rounded to whole units of 1 / w period so that the row closes
        // after w pixels. The label 1 stands for one pixel of displacement. B and C are whole
        // periods and carry 0, so reducing all three finds short screen movements together with
        // the pixel displacement that gives each.
        wts_vec A{nearest(w * xa), nearest(w * ya), 1, 0};
        double e;
        // The cell would not move along the row at all; a score above best passes it over.
        if (A.x == 0 && A.y == 0) {
            e = best + 1;
        } else {
            const double ufast = static_cast<double>(A.x) / w, vfast = static_cast<double>(A.y) / w;
            wts_vec B{w, 0, 0, 0}, C{0, w, 0, 0};
            wts_vec_gcd3(&A, &B, &C);
            // Drift left by the rounding over a full width, in the same units as A and B. With xa
            // = 0.3 and w = 8, A.x is 2 and d1 is 0.4.
            const double d1 = w * (xa - ufast), d2 = w * (ya - vfast);
            const int cr = wts_vec_cross(&B, &A);
            // The reduction can leave A and B parallel. They cannot then express an arbitrary
            // drift and 1 / cr would divide by zero, so this width is skipped.
            if (cr == 0) continue;
            const double k = 1.0 / cr;
            // Cramer's rule for a1·A + a2·B = (d1, d2): a1 and a2 are how many steps of each
            // displacement to take per pixel to cancel the drift.
            double a1 = (B.x * d2 - B.y * d1) * k, a2 = (A.y * d1 - A.x * d2) * k;
            // The amounts have to be non-negative, as the record checks and the fixed-point phases
            // expect, so the sign is moved into the vector and its displacement.
            if (a1 < 0) {
                wts_vec_neg(&A);
                a1 = -a1;
            }
            if (a2 < 0) {
                wts_vec_neg(&B);
                a2 = -a2;
            }
            // Done after the sign changes, which can make a displacement negative.
            wts_vec_modk(&A, w);
            wts_vec_modk(&B, w);
            // A displacement of 0 pixels corrects nothing. Such a pair is taken here only while no
            // cell has been stored.
            const bool may_store = !stored || (A.a != 0 && B.a != 0);
            const double L = w * s;
            const double ef = fast_of(pair_error(xa, ya, L, A, B, a1, a2));
            const double penalty = w >= 7500 ? 0.00025 : 0;
            e = ef + penalty;
            // Height 1 already adds q * w, so a width that cannot beat best even with a perfect
            // slow direction is not tried by height.
            if (e <= best && best > e + q * w && w <= max_j_cell_samples) {
                double fast_err = e;
                // From here on e is the score to beat, and it falls only when a cell is stored.
                e = best;
                const double kr = static_cast<double>(w) / cr;
                double n = w;
                for (int h = 1;; ++h, n += w) {
                    // The movement over h rows, written in terms of A and B and rounded to whole
                    // steps, so that the cell also closes after h rows at a place it already
                    // contains.
                    const int i = nearest((B.x * yb - B.y * xb) * kr * h);
                    const int j = nearest(h * kr * (A.y * xb - A.x * yb));
                    wts_vec Cs{j * B.x + i * A.x, j * B.y + i * A.y, 0, 1};
                    const double uslow = Cs.x / n, vslow = Cs.y / n;
                    // One row moves the screen by Cs / n, so A and B are multiplied by h to bring
                    // all three to units of 1 / n period before they are reduced together.
                    wts_vec A1{h * A.x, h * A.y, A.a, A.b}, B1{h * B.x, h * B.y, B.a, B.b};
                    wts_vec_gcd3(&A1, &B1, &Cs);
                    // Copies from before the sign changes below, which suit the slow drift; the
                    // fast drift needs its own signs.
                    wts_vec A2 = A1, B2 = B1;
                    const int cr3 = wts_vec_cross(&B1, &A1);
                    if (cr3 == 0) break;
                    const double k3 = n / cr3;
                    // The same two-by-two solution as for the row, now for the drift per row
                    // between (xb, yb) and (uslow, vslow).
                    double b1 = (B1.x * (yb - vslow) - B1.y * (xb - uslow)) * k3;
                    double b2 = (A1.y * (xb - uslow) - A1.x * (yb - vslow)) * k3;
                    if (b1 < 0) {
                        wts_vec_neg(&A1);
                        b1 = -b1;
                    }
                    if (b2 < 0) {
                        wts_vec_neg(&B1);
                        b2 = -b2;
                    }
                    // Going h rows down equals moving j·B + i·A, so the pixel labels of that sum,
                    // modulo w, give the sideways move of a row wrap. The products are 64-bit
                    // because a label can be nearly w.
                    const int shift = static_cast<int>(floor_mod(static_cast<std::int64_t>(j) * B.a + static_cast<std::int64_t>(i) * A.a, w));
                    // The reduction follows the sign changes so that each stored displacement
                    // matches its non-negative amount.
                    wts_vec_modkls(&A1, w, h, shift);
                    wts_vec_modkls(&B1, w, h, shift);
                    const double es = slow_of(pair_error(xb, yb, n * (xb * xb + yb * yb), A1, B1, b1, b2));
                    // Overwrites the whole candidate in p, so p holds the last improvement found.
                    // The slow fields are read by reference from the current height. With two
                    // false, the fast vectors come from the row alone and their row parts are
                    // written as 0.
                    auto store = [&](double pa, double pb, const wts_vec& FA, const wts_vec& FB, bool two) {
                        p->base.width = w;
                        p->base.height = h;
                        p->shift = shift;
                        p->ufast = ufast;
                        p->vfast = vfast;
                        p->uslow = uslow;
                        p->vslow = vslow;
                        p->pa = pa;
                        p->pb = pb;
                        p->pc = b1;
                        p->pd = b2;
                        p->XA = FA.a;
                        p->YA = two ? FA.b : 0;
                        p->XB = FB.a;
                        p->YB = two ? FB.b : 0;
                        p->XC = A1.a;
                        p->YC = A1.b;
                        p->XD = B1.a;
                        p->YD = B1.b;
                        stored = true;
                    };
                    const double total = penalty + q * n + ef + es;
                    if (total < e && may_store) {
                        store(a1, a2, A, B, false);
                        e = total;
                    }
                    // With more than one row the fast drift can also be corrected by displacements
                    // that change row. These are often shorter, so the fast part is solved again
                    // with A2 and B2 and may replace the cell just stored.
                    if (h > 1) {
                        // The fast residual per pixel is (d1, d2) / w, i.e. h·(d1, d2)
                        // in the units of the h-scaled vectors (n per cell step):
                        // k3 / w scales it (k3 alone would give w times the steps).
                        const double k3w = k3 / w;
                        double c1 = k3w * (d2 * B2.x - d1 * B2.y), c2 = k3w * (d1 * A2.y - d2 * A2.x);
                        if (c1 < 0) {
                            wts_vec_neg(&A2);
                            c1 = -c1;
                        }
                        if (c2 < 0) {
                            wts_vec_neg(&B2);
                            c2 = -c2;
                        }
                        wts_vec_modkls(&A2, w, h, shift);
                        wts_vec_modkls(&B2, w, h, shift);
                        const double ef2 = fast_of(pair_error(xa, ya, s * n, A2, B2, c1, c2));
                        const double penalty2 = n >= 7500 ? 0.00025 : 0;
                        const double total2 = q * n + penalty2 + ef2 + es;
                        if (total2 < e) {
                            store(c1, c2, A2, B2, true);
                            e = total2;
                        }
                        fast_err = std::min(fast_err, ef2 + penalty2);
                    }
                    // The slow error is already under a tenth of the fast error for this width, so
                    // the search does not try a taller cell.
                    if (10 * es < ef) break;
                    // Stops when the best fast error seen, plus the sample cost of the next
                    // height, no longer beats e. Written in the negative, it also stops if a score
                    // is not a number.
                    if (!(fast_err + q * (n + w) < e)) break;
                    if (n + w > max_j_cell_samples) break;
                }
            }
        }
        if (e < best) {
            best = e;
            // Below 7500 samples there is no surcharge, so the limit does not drop under 7500.
            // Beyond that a cell also pays 0.00025, which is taken off first: best = 0.001 gives
            // 75000, where the loop's own bound of 8192 then applies.
            if (wts_double_to_int_cap(best / q) <= 7499)
                limit = 7500;
            else
                limit = std::max(wts_double_to_int_cap((best - 0.00025) / q), 7500);
        }
    }
    // No width gave a usable cell; the caller gets null and nothing is left allocated.
    if (!stored) {
        std::free(p);
        return nullptr;
    }
    return &p->base;
}

// For angles near a multiple of 45 degrees, where the two axes can be tiled independently. The
// larger of the two components is used because at 0 or 90 degrees the other is close to zero.
wts_screen_params* pick_h(double sx, double sy, double angle) {
    auto* p = c_alloc<wts_screen_params_h>();
    if (!p) return nullptr;
    p->base.type = wts_screen_h;
    wts_set_mat(&p->base, sx, sy, angle);
    wts_cell_calc_h(std::max(std::fabs(p->base.xa), std::fabs(p->base.ya)), &p->x1, &p->base.width, &p->px);
    wts_cell_calc_h(std::max(std::fabs(p->base.xb), std::fabs(p->base.yb)), &p->y1, &p->base.height, &p->py);
    // A length of 0 means that no whole number of periods fitted, and the enumerator would divide
    // by it.
    if (p->x1 <= 0 || p->y1 <= 0) {
        std::free(p);
        return nullptr;
    }
    return &p->base;
}

// The J corrections must undo the cell's drift from the screen: per pixel
// along a row the cell advances (ufast, vfast) where the screen advances
// (xa, ya), and pa, pb steps of the cell displacements (XA, YA), (XB, YB)
// make up the difference; per row likewise (uslow, vslow) against (xb, yb)
// with pc, pd and (XC, YC), (XD, YD).  A record whose displacements do not
// move the screen by that difference (a corrupt file, or one written by a
// build that reduced them wrongly) would draw a screen of another frequency.
bool j_corrections_match(const wts_screen_params_j& j) {
    // The screen offset of a cell displacement of a pixels along the row and
    // b rows, as its nearest representative.
    auto offset = [&](int a, int b, double fast, double slow) {
        // Subtracting the nearest whole number leaves a value from -0.5 up to 0.5, since whole
        // periods look the same: 0.9 becomes -0.1.
        const double t = a * fast + b * slow;
        return t - std::floor(t + 0.5);
    };
    // The relative part allows for rounding in larger drifts; the absolute part keeps a wanted
    // drift of 0 from demanding an exact match.
    auto close = [](double want, double got) { return std::fabs(want - got) <= 1e-9 + 1e-6 * std::fabs(want); };
    const wts_screen_params& c = j.base;
    return close(c.xa - j.ufast, j.pa * offset(j.XA, j.YA, j.ufast, j.uslow) + j.pb * offset(j.XB, j.YB, j.ufast, j.uslow)) &&
           close(c.ya - j.vfast, j.pa * offset(j.XA, j.YA, j.vfast, j.vslow) + j.pb * offset(j.XB, j.YB, j.vfast, j.vslow)) &&
           close(c.xb - j.uslow, j.pc * offset(j.XC, j.YC, j.ufast, j.uslow) + j.pd * offset(j.XD, j.YD, j.ufast, j.uslow)) &&
           close(c.yb - j.vslow, j.pc * offset(j.XC, j.YC, j.vfast, j.vslow) + j.pd * offset(j.XD, j.YD, j.vfast, j.vslow));
}

// A cache record of a cell choice, checked against what it must hold.
bool cell_record_ok(const void* data, int length) {
    // The length is tested before any copy, so no copy below reads past the data. The base then
    // tells the type, which has to agree with the length; an unknown type gives -1 and fails.
    if (length != static_cast<int>(sizeof(wts_screen_params_j)) && length != static_cast<int>(sizeof(wts_screen_params_h)))
        return false;
    wts_screen_params b;
    std::memcpy(&b, data, sizeof b);
    const int want = b.type == wts_screen_j ? static_cast<int>(sizeof(wts_screen_params_j))
                   : b.type == wts_screen_h ? static_cast<int>(sizeof(wts_screen_params_h)) : -1;
    if (want != length || b.width <= 0 || b.height <= 0 ||
        static_cast<std::int64_t>(b.width) * b.height > max_cell_samples)
        return false;
    // Steps that are not finite (or so large that a cell's worth of them
    // is not) would walk the enumerator outside the spot function's square.
    auto sane = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e6; };
    if (!sane(b.xa) || !sane(b.ya) || !sane(b.xb) || !sane(b.yb)) return false;
    if (b.type == wts_screen_h) {
        wts_screen_params_h h;
        std::memcpy(&h, data, sizeof h);
        // Both first lengths must be positive and within the cell, because the enumerator divides
        // by them and the lookup takes the rest as the second length.
        return h.x1 > 0 && h.x1 <= h.base.width && h.y1 > 0 && h.y1 <= h.base.height &&
               h.px >= 0 && h.px <= 1 && h.py >= 0 && h.py <= 1;
    }
    wts_screen_params_j j;
    std::memcpy(&j, data, sizeof j);
    for (double v : {j.ufast, j.vfast, j.uslow, j.vslow})
        if (!sane(v)) return false;
    // The corrections become 16.16 fixed-point ints, and are not negative.
    for (double v : {j.pa, j.pb, j.pc, j.pd})
        if (!(v >= 0 && v < 32767)) return false;
    // The same range that floor_mod gives in pick_j, so every row wrap stays below one width.
    if (!(j.shift >= 0 && j.shift < j.base.width)) return false;
    return j_corrections_match(j);
}

// malloc is used because an accepted record is handed on as the result and later released with
// std::free.
void* cache_alloc_malloc(void*, int length) {
    return length > 0 ? std::malloc(static_cast<std::size_t>(length)) : nullptr;
}

}  // namespace

// Returns a heap record that the caller owns until it is given to kq_wts_screen_enum_new, or null
// for unusable input or when no cell is found. Only xx and yy of the matrix are read.
wts_screen_params* wts_pick_cell_size(kq_screen_params* ph, const kq_matrix* pmat) {
    const double freq = ph->frequency, angle = ph->angle;
    // Written as !(freq > 0) so that a frequency that is not a number is refused as well.
    if (!(freq > 0) || !std::isfinite(angle)) return nullptr;
    // Pixels per screen period along each axis: xx = 5 at frequency 60 gives 5 * 72 / 60 = 6.
    const double sx = std::fabs(pmat->xx) * 72 / freq, sy = std::fabs(pmat->yy) * 72 / freq;
    if (!(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy)) return nullptr;
    const double a = angle - 45 * std::floor((angle + 22.5) / 45);   // 0, 45, 90... give 0
    std::uint8_t key[32];
    int key_len;
    const double r2 = std::sqrt(2.0);
    const double ixd = std::floor(sx / r2 + 0.5), iyd = std::floor(sy / r2 + 0.5);
    // At exactly 45 degrees, periods within 2e-6 of a whole multiple of the square root of 2 are
    // keyed by that multiple, so sizes that differ only by rounding share a record: 7.0710678 is
    // keyed as 5.
    if (angle == 45 && std::fabs(ixd * r2 - sx) < 2e-6 && std::fabs(iyd * r2 - sy) < 2e-6 &&
        ixd < 2147483647.0 && iyd < 2147483647.0) {
        store_be32(key, 45);
        store_be32(key + 4, static_cast<std::uint32_t>(ixd));
        store_be32(key + 8, static_cast<std::uint32_t>(iyd));
        key_len = 12;
    } else {
        // Here the raw bytes of the doubles form the key, so a difference in the last bit is
        // another key.
        const double k[4] = {sx, sy, angle, 8.0};
        std::memcpy(key, k, sizeof k);
        key_len = 32;
    }
    wts_screen_params* result = nullptr;
    void* data = nullptr;
    const int got = kp_cache_query(cache_type_cell, key, key_len, &data, cache_alloc_malloc, nullptr);
    if (got >= 0 && data && cell_record_ok(data, got)) {
        // The buffer filled by the cache becomes the result itself; there is no second copy to
        // free.
        result = static_cast<wts_screen_params*>(data);
    } else {
        // Data can be set even though the record was refused, and std::free accepts null.
        std::free(data);
        result = std::fabs(a) < 0.0001 ? pick_h(sx, sy, angle) : pick_j(sx, sy, angle);
        if (!result) return nullptr;
        const int len = result->type == wts_screen_j ? static_cast<int>(sizeof(wts_screen_params_j))
                                                     : static_cast<int>(sizeof(wts_screen_params_h));
        // The outcome is not examined: the cell is returned whether or not it was stored.
        kp_cache_insert(cache_type_cell, key, key_len, reinterpret_cast<const std::uint8_t*>(result), len);
    }
    ph->actual_frequency = ph->frequency;
    ph->actual_angle = ph->angle;
    return result;
}

// ---- Enumeration ----------------------------------------------------------------------

wts_screen_enum* kq_wts_screen_enum_new(wts_screen_params* params) {
    if (!params || (params->type != wts_screen_j && params->type != wts_screen_h) || params->width <= 0 ||
        params->height <= 0 || static_cast<std::int64_t>(params->width) * params->height > max_cell_samples) {
        std::free(params);
        return nullptr;
    }
    auto* e = c_alloc<wts_screen_enum>();
    const std::size_t n = static_cast<std::size_t>(params->width) * params->height;
    // Skipped when the enumerator itself could not be allocated, so one test below covers both
    // failures.
    std::uint32_t* samples = e ? c_alloc<std::uint32_t>(n) : nullptr;
    if (!samples) {
        std::free(e);
        std::free(params);
        return nullptr;
    }
    e->type = params->type;
    e->samples = samples;
    e->width = params->width;
    e->height = params->height;
    e->size = static_cast<int>(n);
    e->idx = 0;
    e->params = params;
    if (params->type == wts_screen_h) {
        const auto* h = reinterpret_cast<const wts_screen_params_h*>(params);
        const double xa = params->xa, ya = params->ya, xb = params->xb, yb = params->yb;
        // The step is rounded so that the tile holds a whole number of periods and joins its
        // neighbour without a jump: 7 pixels at 0.3 make 2.1 periods, rounded to 2, and the step
        // becomes 2 / 7.
        e->ufast_a = static_cast<double>(nearest(h->x1 * xa)) / h->x1;
        e->vfast_a = static_cast<double>(nearest(h->x1 * ya)) / h->x1;
        // With a single tile length d is 0. The test avoids dividing by it, and the second steps
        // stay 0 from the allocation.
        if (const int d = params->width - h->x1; d > 0) {
            e->ufast_b = static_cast<double>(nearest(d * xa)) / d;
            e->vfast_b = static_cast<double>(nearest(d * ya)) / d;
        }
        e->uslow_a = static_cast<double>(nearest(h->y1 * xb)) / h->y1;
        e->vslow_a = static_cast<double>(nearest(h->y1 * yb)) / h->y1;
        if (const int d = params->height - h->y1; d > 0) {
            e->uslow_b = static_cast<double>(nearest(d * xb)) / d;
            e->vslow_b = static_cast<double>(nearest(d * yb)) / d;
        }
    }
    return e;
}

// Gives the spot function's coordinates for the current position without moving on;
// kq_wts_screen_enum_next does that. Returns 0 with a point, 1 once all positions are filled and
// -1 for an unknown type.
int kq_wts_screen_enum_currentpoint(wts_screen_enum* wse, kq_point* pt) {
    if (wse->type != wts_screen_j && wse->type != wts_screen_h) return -1;
    if (wse->idx >= wse->size) return 1;
    const int x = wse->idx % wse->width, y = wse->idx / wse->width;
    double u, v;
    if (wse->type == wts_screen_j) {
        const auto* j = reinterpret_cast<const wts_screen_params_j*>(wse->params);
        u = x * j->ufast + y * j->uslow;
        v = x * j->vfast + y * j->vslow;
    } else {
        const auto* h = reinterpret_cast<const wts_screen_params_h*>(wse->params);
        // The second part of an H cell starts again at phase 0, since the first part ends on a
        // whole period.
        if (x < h->x1) {
            u = x * wse->ufast_a;
            v = x * wse->vfast_a;
        } else {
            u = (x - h->x1) * wse->ufast_b;
            v = (x - h->x1) * wse->vfast_b;
        }
        if (y < h->y1) {
            u += y * wse->uslow_a;
            v += y * wse->vslow_a;
        } else {
            u += (y - h->y1) * wse->uslow_b;
            v += (y - h->y1) * wse->vslow_b;
        }
    }
    // The phase within one period is stretched to -1 up to but not including 1: 0.25 becomes -0.5.
    pt->x = 2 * frac_part(u) - 1;
    pt->y = 2 * frac_part(v) - 1;
    return 0;
}

int kq_wts_screen_enum_next(wts_screen_enum* wse, double value) {
    // Also refuses a value that is not a number. A refused value leaves idx where it was, so the
    // same position can be filled again.
    if (!(value >= -1 && value <= 1)) return kq_error_rangecheck;
    if (wse->idx >= wse->size) return kq_error_rangecheck;
    // Maps -1 to 0 and 1 to 4294967294, which still fits in 32 bits.
    wse->samples[wse->idx++] = static_cast<std::uint32_t>((value + 1) * 2147483647.0);
    return 0;
}

// Releases the parameter record as well, since the enumerator owns it.
void kq_wts_free_enum(wts_screen_enum* wse) {
    if (!wse) return;
    std::free(wse->samples);
    std::free(wse->params);
    std::free(wse);
}

// ---- Thresholds -----------------------------------------------------------------------

int wts_sample_cmp(const void* a, const void* b) {
    // Compared rather than subtracted, because an unsigned difference would wrap and lose its
    // sign.
    const std::uint32_t x = *static_cast<const std::uint32_t*>(a), y = *static_cast<const std::uint32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

namespace {

// Allocates a zeroed record of the right kind and a separate sample array. The caller fills in the
// shift and the type's own fields.
wts_screen* new_screen(int type, int w, int h) {
    const std::size_t rec = type == wts_screen_j ? sizeof(wts_screen_j_rec) : sizeof(wts_screen_h_rec);
    auto* ws = static_cast<wts_screen*>(std::calloc(1, rec));
    if (!ws) return nullptr;
    ws->samples = c_alloc<std::uint16_t>(static_cast<std::size_t>(w) * h);
    if (!ws->samples) {
        std::free(ws);
        return nullptr;
    }
    ws->type = type;
    ws->cell_width = w;
    ws->cell_height = h;
    if (type == wts_screen_j) {
        auto* j = reinterpret_cast<wts_screen_j_rec*>(ws);
        // A tag left at 0 would make the empty entry look like a stored pixel 0.
        for (auto& c : j->xcache) c.tag = -1;
        for (auto& c : j->ycache) c.tag = -1;
    }
    return ws;
}

// Adds the kernel (a width x height array) centred at (px, py) into energy,
// wrapping as the cell does.
void add_kernel(std::vector<std::int64_t>& energy, const std::vector<std::int64_t>& kernel, int W, int H,
                int shift, int px, int py) {
    // The kernel is already folded, so its entry (0, 0) is the centre and the offsets run forward
    // only. At most one row wrap can occur, and it moves x by shift.
    for (int ky = 0; ky < H; ++ky) {
        std::int64_t ty = static_cast<std::int64_t>(py) + ky;
        std::int64_t xo = px;
        if (ty >= H) {
            ty -= H;
            xo += shift;
        }
        const std::int64_t base = floor_mod(xo, W);
        std::int64_t* row = &energy[static_cast<std::size_t>(ty) * W];
        const std::int64_t* krow = &kernel[static_cast<std::size_t>(ky) * W];
        for (int kx = 0; kx < W; ++kx) {
            // base and kx are both below W, so a single subtraction is enough.
            std::int64_t tx = base + kx;
            if (tx >= W) tx -= W;
            row[tx] += krow[kx];
        }
    }
}

}  // namespace

// Turns the collected spot values into thresholds by ranking them, with an energy term that
// spreads successive picks apart. All samples should be filled first: those still missing count as
// 0. The enumerator is only read and stays with the caller.
wts_screen* wts_screen_from_enum(const wts_screen_enum* wse) {
    if (!wse || (wse->type != wts_screen_j && wse->type != wts_screen_h)) return nullptr;
    const int W = wse->width, H = wse->height;
    const std::size_t n = static_cast<std::size_t>(wse->size);
    const wts_screen_params* par = wse->params;
    const int shift = wse->type == wts_screen_j ? reinterpret_cast<const wts_screen_params_j*>(par)->shift : 0;
    // The thresholds are keyed by the cell and the spot samples: a cell of the
    // same size sampled from another spot function must not share them.
    std::vector<std::uint8_t> key(12 + 4 * n);
    store_be32(key.data(), static_cast<std::uint32_t>(wse->type));
    store_be32(key.data() + 4, static_cast<std::uint32_t>(W));
    store_be32(key.data() + 8, static_cast<std::uint32_t>(H));
    std::memcpy(key.data() + 12, wse->samples, 4 * n);
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
    std::vector<std::uint32_t> thresholds;
    struct want_t {
        std::size_t bytes;
    } want{4 * n};
    void* data = nullptr;
    const int got = kp_cache_query(
        cache_type_thresholds, key.data(), static_cast<int>(key.size()), &data,
        [](void* cd, int length) -> void* {
            // A record whose length is not the cell's is refused unread.
            if (length <= 0 || static_cast<std::size_t>(length) != static_cast<want_t*>(cd)->bytes) return nullptr;
            return std::malloc(static_cast<std::size_t>(length));
        },
        &want);
    if (got >= 0 && data && static_cast<std::size_t>(got) == 4 * n) {
        thresholds.resize(n);
        std::memcpy(thresholds.data(), data, 4 * n);
        // 16773119 is the scale used for ranks below; after the shift by 9 it gives at most 32759.
        // A record with a larger entry is emptied, which sends it to the rebuild that follows.
        bool ok = true;
        for (std::uint32_t t : thresholds) ok = ok && t <= 16773119u;
        if (!ok) thresholds.clear();
    }
    std::free(data);
    if (thresholds.empty()) {
        thresholds.assign(n, 0);
        // The energy kernel folded onto the cell.
        const double d2 = par->xa * par->xa + par->ya * par->ya;
        // The kernel reaches five periods, after which its weight is about e^-25. With a step of
        // 0.1 period per pixel, r is 50.
        const int r = static_cast<int>(5 / std::sqrt(d2));
        std::vector<std::int64_t> kernel(n, 0);
        for (int dy = -r; dy <= r; ++dy) {
            // Offsets outside the cell are brought back by the row wrap rule: dy = -1 falls on row
            // H - 1 with x moved by -shift. Several offsets can meet on one position, so the
            // weights are added up.
            const std::int64_t cy = floor_mod(dy, H);
            const std::int64_t xo = floor_div(dy, H) * shift;
            for (int dx = -r; dx <= r; ++dx) {
                const std::int64_t cx = floor_mod(dx + xo, W);
                kernel[static_cast<std::size_t>(cy * W + cx)] +=
                    static_cast<std::int64_t>(std::exp(-(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) * d2) *
                                              std::sqrt(d2) * 33554432.0);
            }
        }
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        // Equal samples keep their row order, so the same input gives the same screen.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return wse->samples[a] < wse->samples[b]; });
        std::vector<std::int64_t> energy(n);
        // The starting energy is the spot rank spread evenly over 0 ... 2^24, so the spot function
        // sets the order and the kernel only disturbs it.
        for (std::size_t j = 0; j < n; ++j)
            energy[order[j]] = static_cast<std::int64_t>(std::floor((j + 0.5) * 16777216.0 / static_cast<double>(n)));
        // Position k of order receives rank k. The candidate with the least energy among the next
        // 5000 in order is swapped into place, and its kernel then raises the energy around it so
        // that near neighbours are picked later. The window limits both the work and how far a
        // position can stray from its spot order.
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t end = std::min(n, k + 5000);
            std::size_t best = k;
            for (std::size_t m = k + 1; m < end; ++m)
                if (energy[order[m]] < energy[order[best]]) best = m;
            std::swap(order[k], order[best]);
            const std::uint32_t pos = order[k];
            thresholds[pos] = static_cast<std::uint32_t>(std::floor((k + 0.5) * 16773119.0 / static_cast<double>(n)));
            add_kernel(energy, kernel, W, H, shift, static_cast<int>(pos % W), static_cast<int>(pos / W));
            // The kernels keep adding energy, so every 256 picks the minimum is taken off the
            // positions still waiting. They all lose the same amount, which leaves their order
            // unchanged, and positions already placed are not compared again.
            if (k % 256 == 255 && k + 1 < n) {
                std::int64_t mn = std::numeric_limits<std::int64_t>::max();
                for (std::size_t m = k + 1; m < n; ++m) mn = std::min(mn, energy[order[m]]);
                for (std::size_t m = k + 1; m < n; ++m) energy[order[m]] -= mn;
            }
        }
        kp_cache_insert(cache_type_thresholds, key.data(), static_cast<int>(key.size()),
                        reinterpret_cast<const std::uint8_t*>(thresholds.data()), static_cast<int>(4 * n));
    }
    wts_screen* ws = new_screen(wse->type, W, H);
    if (!ws) return nullptr;
    // Scales the thresholds to 0 ... 32759, so a level of 32760 lies above all of them.
    for (std::size_t i = 0; i < n; ++i) ws->samples[i] = static_cast<std::uint16_t>(thresholds[i] >> 9);
    if (wse->type == wts_screen_j) {
        const auto* p = reinterpret_cast<const wts_screen_params_j*>(par);
        auto* j = reinterpret_cast<wts_screen_j_rec*>(ws);
        ws->cell_shift = p->shift;
        // Rounds to 16.16 fixed point: 0.25 becomes 16384. The lookup multiplies these by pixel
        // coordinates.
        auto fx = [](double v) { return static_cast<int>(std::floor(65536 * v + 0.5)); };
        j->pa = fx(p->pa);
        j->pb = fx(p->pb);
        j->pc = fx(p->pc);
        j->pd = fx(p->pd);
        j->XA = p->XA;
        j->YA = p->YA;
        j->XB = p->XB;
        j->YB = p->YB;
        j->XC = p->XC;
        j->YC = p->YC;
        j->XD = p->XD;
        j->YD = p->YD;
    } else {
        const auto* p = reinterpret_cast<const wts_screen_params_h*>(par);
        auto* h = reinterpret_cast<wts_screen_h_rec*>(ws);
        h->px = p->px;
        h->py = p->py;
        h->x1 = p->x1;
        h->y1 = p->y1;
    }
    return ws;
}

void kq_wts_free_screen(wts_screen* ws) {
    if (!ws) return;
    std::free(ws->samples);
    std::free(ws);
}

// A deep copy: both enumerators own their memory and are freed separately. idx is copied too, so
// the copy continues at the same position.
wts_screen_enum* kq_wts_copy_enum(const wts_screen_enum* wse) {
    if (!wse || !wse->params) return nullptr;
    const std::size_t psize = wse->type == wts_screen_j   ? sizeof(wts_screen_params_j)
                              : wse->type == wts_screen_h ? sizeof(wts_screen_params_h)
                                                          : 0;
    if (psize == 0 || wse->size <= 0) return nullptr;
    auto* e = c_alloc<wts_screen_enum>();
    auto* params = static_cast<wts_screen_params*>(e ? std::malloc(psize) : nullptr);
    // Attempted only when both earlier allocations succeeded, so this one test covers all three.
    auto* samples = params ? c_alloc<std::uint32_t>(static_cast<std::size_t>(wse->size)) : nullptr;
    if (!samples) {
        std::free(params);
        std::free(e);
        return nullptr;
    }
    *e = *wse;
    std::memcpy(params, wse->params, psize);
    std::memcpy(samples, wse->samples, sizeof(std::uint32_t) * static_cast<std::size_t>(wse->size));
    // These must follow the structure copy, which brought in the source's own pointers.
    e->params = params;
    e->samples = samples;
    return e;
}

wts_screen* kq_wts_copy_screen(const wts_screen* ws) {
    if (!ws || (ws->type != wts_screen_j && ws->type != wts_screen_h)) return nullptr;
    wts_screen* c = new_screen(ws->type, ws->cell_width, ws->cell_height);
    if (!c) return nullptr;
    // The record copy below overwrites this pointer, so it is kept aside; otherwise both screens
    // would free the same samples.
    std::uint16_t* samples = c->samples;
    std::memcpy(static_cast<void*>(c), ws, wts_size(ws));
    c->samples = samples;
    std::memcpy(samples, ws->samples, 2 * static_cast<std::size_t>(ws->cell_width) * ws->cell_height);
    return c;
}

// Replaces the samples by evenly spaced values in the same order, with ties resolved by position.
// Two samples become 8189 and 24569. Returns -1 with the samples unchanged when memory runs out.
int wts_sort_cell(wts_screen* ws) {
    const std::size_t n = static_cast<std::size_t>(ws->cell_width) * ws->cell_height;
    auto* idx = c_alloc<std::uint32_t>(n);
    if (!idx) return -1;
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(idx, idx + n, [&](std::uint32_t a, std::uint32_t b) { return ws->samples[a] < ws->samples[b]; });
    for (std::size_t i = 0; i < n; ++i)
        ws->samples[idx[i]] = static_cast<std::uint16_t>(
            static_cast<std::uint32_t>(std::floor((i + 0.5) * 16773119.0 / static_cast<double>(n))) >> 9);
    std::free(idx);
    return 0;
}

// ---- The buffer form ------------------------------------------------------------------

namespace {
// Copied byte by byte because the buffer may not be aligned, and read in the machine's own byte
// order, as kq_wts_to_buf writes it.
std::uint32_t rd32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

std::size_t kq_wts_buf_size(const wts_screen* ws) {
    const std::size_t samples = 2 * static_cast<std::size_t>(ws->cell_width) * ws->cell_height;
    if (ws->type == wts_screen_j) return wts_buf_header_size + wts_buf_j_extra + samples;
    if (ws->type == wts_screen_h) return wts_buf_header_size + wts_buf_h_extra + samples;
    return 0;
}

// Returns the number of bytes written, or 0 with the buffer untouched if it is too small or the
// type is unknown. The order is five header words, the fields of the type, then the samples.
std::size_t kq_wts_to_buf(const wts_screen* ws, std::uint8_t* buf, std::size_t size) {
    const std::size_t need = kq_wts_buf_size(ws);
    if (need == 0 || size < need) return 0;
    const std::int32_t head[5] = {ws->type, ws->cell_width, ws->cell_height, ws->cell_shift, 0};
    std::memcpy(buf, head, sizeof head);
    std::size_t off = wts_buf_header_size;
    if (ws->type == wts_screen_j) {
        const auto* j = reinterpret_cast<const wts_screen_j_rec*>(ws);
        const std::int32_t v[12] = {j->pa, j->pb, j->pc, j->pd, j->XA, j->YA, j->XB, j->YB, j->XC, j->YC, j->XD, j->YD};
        std::memcpy(buf + off, v, sizeof v);
        off += sizeof v;
    } else {
        const auto* h = reinterpret_cast<const wts_screen_h_rec*>(ws);
        std::memcpy(buf + off, &h->px, 8);
        std::memcpy(buf + off + 8, &h->py, 8);
        std::memcpy(buf + off + 16, &h->x1, 4);
        std::memcpy(buf + off + 20, &h->y1, 4);
        off += wts_buf_h_extra;
    }
    // The samples take up all that remains, so off has to have moved past the type's block
    // exactly.
    std::memcpy(buf + off, ws->samples, need - off);
    return need;
}

// Checks the buffer before it allocates anything, and returns null for whatever does not fit. The
// screen it returns has its own samples and keeps no pointer into buf.
wts_screen* kq_wts_from_buf(const std::uint8_t* buf, std::size_t size) {
    if (!buf || size < wts_buf_header_size) return nullptr;
    const std::int32_t type = static_cast<std::int32_t>(rd32(buf));
    const std::int32_t w = static_cast<std::int32_t>(rd32(buf + 4)), h = static_cast<std::int32_t>(rd32(buf + 8));
    const std::int32_t shift = static_cast<std::int32_t>(rd32(buf + 12));
    if (type != wts_screen_j && type != wts_screen_h) return nullptr;
    // Bounding the cell first keeps the size computed below from overflowing.
    if (w <= 0 || h <= 0 || static_cast<std::int64_t>(w) * h > max_cell_samples) return nullptr;
    const std::size_t extra = type == wts_screen_j ? wts_buf_j_extra : wts_buf_h_extra;
    const std::size_t need = wts_buf_header_size + extra + 2 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (size != need) return nullptr;
    if (shift < 0 || shift >= w || (type == wts_screen_h && shift != 0)) return nullptr;
    const std::uint8_t* p = buf + wts_buf_header_size;
    std::int32_t v[12] = {};
    double px = 0, py = 0;
    if (type == wts_screen_j) {
        std::memcpy(v, p, sizeof v);
        // Only the four amounts need a sign check. The displacements after them may be any value,
        // because the lookup reduces them modulo the cell.
        for (int i = 0; i < 4; ++i)
            if (v[i] < 0) return nullptr;
    } else {
        std::memcpy(&px, p, 8);
        std::memcpy(&py, p + 8, 8);
        std::memcpy(&v[0], p + 16, 4);
        std::memcpy(&v[1], p + 20, 4);
        if (!(px >= 0 && px <= 1) || !(py >= 0 && py <= 1)) return nullptr;
        if (v[0] <= 0 || v[0] > w || v[1] <= 0 || v[1] > h) return nullptr;
        // A first length equal to the cell leaves a second length of 0, so the share has to be 1
        // in that case and only then. Otherwise the tiling would contain empty tiles or a length
        // that is not used.
        if ((v[0] == w) != (px == 1) || (v[1] == h) != (py == 1)) return nullptr;
    }
    wts_screen* ws = new_screen(type, w, h);
    if (!ws) return nullptr;
    ws->cell_shift = shift;
    std::memcpy(ws->samples, p + extra, 2 * static_cast<std::size_t>(w) * h);
    if (type == wts_screen_j) {
        auto* j = reinterpret_cast<wts_screen_j_rec*>(ws);
        // The order must match the list written by kq_wts_to_buf.
        int* f[12] = {&j->pa, &j->pb, &j->pc, &j->pd, &j->XA, &j->YA, &j->XB, &j->YB, &j->XC, &j->YC, &j->XD, &j->YD};
        for (int i = 0; i < 12; ++i) *f[i] = v[i];
    } else {
        auto* hr = reinterpret_cast<wts_screen_h_rec*>(ws);
        hr->px = px;
        hr->py = py;
        hr->x1 = v[0];
        hr->y1 = v[1];
    }
    return ws;
}

// ---- Samples at a pixel ---------------------------------------------------------------

int wts_screen_h_offset(int p, int s1, int s2, double share) {
    // Tile k has the first size when floor((k + 1) share + 0.5) exceeds
    // floor(k share + 0.5) (the walk from 0 adding share per tile and taking
    // the first size, less 1, whenever the sum reaches 0.5); tiles before 0
    // continue the same sequence.
    auto n1 = [&](std::int64_t k) { return static_cast<std::int64_t>(std::floor(static_cast<double>(k) * share + 0.5)); };
    // First pixel of tile k: n1(k) tiles of the first size and the rest of the second lie before
    // it. With sizes 3 and 4 and share 0.5, tiles start at 0, 3 and 7.
    auto start = [&](std::int64_t k) { return n1(k) * s1 + (k - n1(k)) * s2; };
    // The average length gives a first guess for k, which the two loops then move to the tile that
    // contains p.
    const double avg = share * s1 + (1 - share) * s2;
    std::int64_t k = avg > 0 ? static_cast<std::int64_t>(std::floor(p / avg)) : 0;
    while (start(k) > p) --k;
    while (start(k + 1) <= p) ++k;
    const bool first = n1(k + 1) > n1(k);
    const std::int64_t off = p - start(k);
    // Samples of the second size are stored after the first s1. In the example, p = 5 lies 2 into
    // tile 1, which has the second size, so the result is 5.
    return static_cast<int>(first ? off : off + s1);
}

namespace {

// The cell position of the point a·(Xa, Ya) + b·(Xb, Yb) + (ex, ey): rows
// wrap past H moving x by shift, and x wraps modulo W.  Only the row modulo
// H and the number of row wraps modulo W matter, i.e. y modulo H·W, so the
// products are taken modulo H·W and W: far positions and large corrections
// (a cell from a file) cannot overflow.
void wts_j_fold(std::int64_t a, std::int64_t b, std::int64_t Xa, std::int64_t Xb, std::int64_t Ya,
                std::int64_t Yb, std::int64_t ex, std::int64_t ey, std::int64_t W, std::int64_t H,
                std::int64_t shift, int* pcx, int* pcy) {
    const std::int64_t M = W * H;
    // Both factors are reduced before multiplying. M is at most 2^24 for the screens built here,
    // so the product stays below 2^48.
    auto mul = [](std::int64_t u, std::int64_t v, std::int64_t m) { return floor_mod(floor_mod(u, m) * floor_mod(v, m), m); };
    const std::int64_t ym = floor_mod(mul(a, Ya, M) + mul(b, Yb, M) + floor_mod(ey, M), M);
    const std::int64_t xm = mul(a, Xa, W) + mul(b, Xb, W) + floor_mod(ex, W);
    *pcy = static_cast<int>(ym % H);
    *pcx = static_cast<int>(floor_mod(xm + (ym / H) * floor_mod(shift, W), W));
}

}  // namespace

// Gives the cell position of pixel (x, y) and how many pixels from there can be read from
// consecutive samples. J screens keep the x and y parts in caches inside ws, so a call changes the
// screen, and two threads must not use one screen at the same time.
int wts_get_samples(wts_screen* ws, int x, int y, int* pcellx, int* pcelly, int* pnsamples) {
    const std::int64_t W = ws->cell_width, H = ws->cell_height;
    if (ws->type == wts_screen_h) {
        const auto* h = reinterpret_cast<const wts_screen_h_rec*>(ws);
        const int cx = wts_screen_h_offset(x, h->x1, ws->cell_width - h->x1, h->px);
        const int cy = wts_screen_h_offset(y, h->y1, ws->cell_height - h->y1, h->py);
        *pcellx = cx;
        *pcelly = cy;
        *pnsamples = (cx < h->x1 ? h->x1 : ws->cell_width) - cx;
        return 0;
    }
    if (ws->type != wts_screen_j) return -1;
    auto* j = reinterpret_cast<wts_screen_j_rec*>(ws);
    const std::int64_t shift = ws->cell_shift;
    // Eight neighbouring x share a slot, and only an x that is a multiple of 8 is looked up there.
    // Any other x is computed again and overwrites the slot, which the tag then shows.
    wts_j_cache_el& xc = j->xcache[(x >> 3) & 511];
    if (!(xc.tag == x && (x & 7) == 0)) {
        const double fa = j->pa / 65536.0, fb = j->pb / 65536.0;
        // Whole correction steps made so far along the row; they change the cell position only
        // when one of these counts goes up.
        const double tx = std::floor(fa * x), ty = std::floor(fb * x);
        double run = static_cast<double>(W);
        // Pixels until the next step of this correction. With fa = 0.25 and x = 5 the count is 1
        // and the run is 0.75 / 0.25 = 3, so pixels 5, 6 and 7 share one offset. An amount of 0
        // makes no steps and sets no bound.
        if (fa > 0) run = std::min(run, std::ceil((tx + 1 - fa * x) / fa));
        if (fb > 0) run = std::min(run, std::ceil((ty + 1 - fb * x) / fb));
        // Rounding can bring the run down to 0, and a caller moving on by it would not advance.
        if (run < 1) run = 1;
        const auto itx = static_cast<std::int64_t>(tx), ity = static_cast<std::int64_t>(ty);
        int cx = 0, cy = 0;
        wts_j_fold(itx, ity, j->XA, j->XB, j->YA, j->YB, x, 0, W, H, shift, &cx, &cy);
        xc.tag = x;
        xc.cell_x = cx;
        xc.cell_y = cy;
        xc.nsamples = static_cast<int>(run);
    }
    wts_j_cache_el& yc = j->ycache[y & 511];
    if (yc.tag != y) {
        // Whole correction steps for row y, taken from the fixed-point amounts with the fraction
        // dropped.
        const std::int64_t sx = mul_shr_16(y, j->pc), sy = mul_shr_16(y, j->pd);
        int cx = 0, cy = 0;
        wts_j_fold(sx, sy, j->XC, j->XD, j->YC, j->YD, 0, y, W, H, shift, &cx, &cy);
        yc.tag = y;
        yc.cell_x = cx;
        yc.cell_y = cy;
    }
    std::int64_t cy = static_cast<std::int64_t>(xc.cell_y) + yc.cell_y;
    std::int64_t cx = static_cast<std::int64_t>(xc.cell_x) + yc.cell_x;
    // Both row parts are below H, so one wrap is enough, and it moves x by the shift.
    if (cy >= H) {
        cx += shift;
        cy -= H;
    }
    // Two parts and a shift can add up to almost 3W, so a full modulo is needed. The run is then
    // cut at the right edge of the cell so that it does not read into the next row.
    cx = floor_mod(cx, W);
    *pcellx = static_cast<int>(cx);
    *pcelly = static_cast<int>(cy);
    *pnsamples = static_cast<int>(std::min<std::int64_t>(xc.nsamples, W - cx));
    return 0;
}

// Writes h rows of w bits, leftmost pixel in the highest bit, with a 1 where the threshold is
// below level. Level 0 sets nothing, and 32760 sets every pixel of a screen from
// wts_screen_from_enum. raster is the distance between rows in bytes. Returns -1 for an unknown
// screen type.
int wts_draw(wts_screen* ws, std::uint16_t level, std::uint8_t* buf, int raster, int x, int y, int w, int h) {
    for (int i = 0; i < h; ++i) {
        std::uint8_t* row = buf + static_cast<std::ptrdiff_t>(i) * raster;
        std::uint8_t acc = 0;
        int nbits = 0;
        for (int k = 0; k < w;) {
            int cx, cy, n;
            if (wts_get_samples(ws, x + k, y + i, &cx, &cy, &n) < 0) return -1;
            if (n < 1) n = 1;
            const std::uint16_t* s = ws->samples + static_cast<std::ptrdiff_t>(cy) * ws->cell_width + cx;
            // The run may reach past the end of the row, so it is cut to the pixels still needed.
            const int m = std::min(n, w - k);
            for (int t = 0; t < m; ++t) {
                acc = static_cast<std::uint8_t>((acc << 1) | (s[t] < level ? 1 : 0));
                if (++nbits == 8) {
                    *row++ = acc;
                    acc = 0;
                    nbits = 0;
                }
            }
            k += m;
        }
        // A width that is not a multiple of 8 leaves bits over. They are moved to the top of the
        // last byte and the rest of it is cleared: with w = 10, two bits are shifted up by 6.
        if (nbits) *row = static_cast<std::uint8_t>(acc << (8 - nbits));
    }
    return 0;
}

}  // namespace corvane
