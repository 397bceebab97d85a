// Small character fills row by row.
//
// A pseudo-rasterized fill (a glyph) paints the pixels whose centres lie
// inside the outline, and then some more: a trapezoid row that holds no
// centre gets one pixel, the rows of one trapezoid that would not touch are
// joined, and the contiguity margins give a pixel to a column that a thin
// part crosses between two rows of centres (see fill_margin.cpp).  The
// pixels are found here far more cheaply than by the band scan: the outline
// is flattened into the very pieces the scan walks (its iterator's points,
// same step count), each piece keeps its exact x at the current row centre
// and steps it by one row, every row is painted straight into the device's
// scan lines, and the extra pixels are worked out as the scan works them
// out.
//
// The pieces at a row centre are taken in the scan's order there: by exact
// x and, where they meet, by how they lean.  A span that holds no centre
// gets the pixel the scan's trapezoid walk gives it (see empty_row_pixel),
// or none next to a point where its two pieces meet at the end of the
// scan's band.  Two rows of a span that do not touch are joined as the
// walk joins them when the scan has them in one band: no piece starts or
// ends between them and no two pieces cross there.
//
// The walk gives up, and the band scan fills the path (over the pixels
// painted so far, all of which that scan paints too: the rows of its
// trapezoids are the rows of centres inside, and its other rules only
// add), when the pixels rest on what it does not follow:
//  - two pieces on one line at a row (their order is the order the scan
//    took them in);
//  - a span's right piece within a unit of the next piece, where a span
//    holds no centre, a centre lies between them or the rows are to be
//    joined (the scan takes the two as one line when their x has the same
//    floor at both ends of its band, and paints the two spans as one).
//
// The margins: the scan gives a column of a strip between two rows a pixel
// only when edges crossing the column's centre in the strip have the fill
// above and below them and the column's centre on neither of the strip's
// rows is interior (inside a span, taken from the floors of the pieces' x
// there, as the scan takes them).  The walk notes as candidates the columns
// two pieces cross in a strip (the columns from the floors of each piece's
// x at the ends of its part in the strip, as the scan records them; a
// horizontal piece over the centre counts twice) that neither row has
// interior.  Most glyphs have none.  Otherwise the scan's bands are
// replayed with the two strips it keeps open, moved on as it moves them,
// each keeping the records the scan keeps: the columns the fill enters and
// from which side, and how low and how high the fill reaches at their
// centres, from the span edges and horizontal pieces crossing them.  The
// scan meets a horizontal piece with the band starting at its height and
// again with the next, or, where the fill stops under it, with the first
// band after the gap (or at the end); the piece's parts inside that band's
// spans and those between them take opposite sides, the band's edges
// carried to the piece's height by the scan's own arithmetic.  A closed
// strip's margin runs are painted as the scan paints them.  Bands are cut
// where pieces cross, as the scan cuts them.  A band with two neighbouring
// pieces on one line or whose x has the same floor at both its ends (the
// scan would join two spans), or a horizontal piece away from where pieces
// meet, hands the glyph on when a strip with candidates takes its records.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/core/errors.h"
#include "base/fill/fill_scan.h"
#include "base/path/flatten.h"

namespace corvane {

bool fill_glyph_rows_enabled = true;

namespace {

struct row_piece {
    fixed x0, y0, x1, y1;    // bottom to top
    int dir;                 // 1 up with the path, -1 against it
    std::int32_t dy;
    std::int64_t x, r;       // at the current row centre: x + r / dy exactly, 0 <= r < dy
    std::int64_t dq, dr;     // one row up: dq + dr / dy more
};

struct flat_piece {
    fixed x0, x1, y;         // a horizontal piece, x0 < x1
};

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {   // b > 0
    std::int64_t q = a / b;
    if (a % b != 0 && a < 0) --q;
    return q;
}

// The floor of the piece's x at y (within it), as the scan's al_x_at_y (a
// 32-bit division, far cheaper, when the product fits).
inline std::int64_t floor_x_at(const row_piece& p, std::int64_t y) {
    if (y == p.y1) return p.x1;
    const std::int64_t n = (y - p.y0) * (std::int64_t{p.x1} - p.x0);
    if (n == static_cast<std::int32_t>(n)) {
        const std::int32_t n32 = static_cast<std::int32_t>(n), q = n32 / p.dy;
        return p.x0 + q - (n32 % p.dy < 0 ? 1 : 0);
    }
    return p.x0 + floor_div(n, p.dy);
}

// n / d rounded down and its remainder in [0, d) (d > 0); 32-bit
// divisions, which cost far less than 64-bit ones, when n fits.
inline void floor_div_rem(std::int64_t n, std::int32_t d, std::int64_t* q, std::int64_t* r) {
    if (n == static_cast<std::int32_t>(n)) {
        *q = static_cast<std::int32_t>(n) / d;
        *r = static_cast<std::int32_t>(n) % d;
    } else {
        *q = n / d;
        *r = n % d;
    }
    if (*r < 0) {
        *q -= 1;
        *r += d;
    }
}

// The piece's exact x at the row centre c (which it spans) and its change
// per row.
inline void set_at_row(row_piece& p, std::int64_t c) {
    const std::int64_t dx = std::int64_t{p.x1} - p.x0;
    std::int64_t q, r;
    floor_div_rem((c - p.y0) * dx, p.dy, &q, &r);
    p.x = p.x0 + q;
    p.r = r;
    floor_div_rem(dx * 256, p.dy, &p.dq, &p.dr);
}

inline void step_row(row_piece& p) {
    p.r += p.dr;
    const std::int64_t carry = p.r >= p.dy ? 1 : 0;
    p.r -= p.dy & -carry;
    p.x += p.dq + carry;
}

// -1, 0 or 1: the order of two pieces' exact x at the row centre.
inline int row_order(const row_piece* a, const row_piece* b) {
    if (a->x != b->x) return a->x < b->x ? -1 : 1;
    const std::int64_t l = a->r * b->dy, r = b->r * a->dy;
    return l < r ? -1 : l > r ? 1 : 0;
}

// x of a piece at y as the fraction num / dy (exact).
inline __int128 exact_num(const row_piece& p, std::int64_t y) {
    return static_cast<__int128>(p.x0) * p.dy + static_cast<__int128>(y - p.y0) * (std::int64_t{p.x1} - p.x0);
}
// -1, 0 or 1: the order of two pieces' exact x at y.
inline int order_at(const row_piece& a, const row_piece& b, std::int64_t y) {
    const __int128 l = exact_num(a, y) * b.dy, r = exact_num(b, y) * a.dy;
    return l < r ? -1 : l > r ? 1 : 0;
}

// -1, 0 or 1: how two pieces lean, by their change of x per unit of y.
inline int lean_order(const row_piece& a, const row_piece& b) {
    const __int128 l = static_cast<__int128>(std::int64_t{a.x1} - a.x0) * b.dy;
    const __int128 r = static_cast<__int128>(std::int64_t{b.x1} - b.x0) * a.dy;
    return l < r ? -1 : l > r ? 1 : 0;
}

// The order of two pieces as the scan keeps its list at the row centre: by
// their exact x there and, where they meet, by how they lean (their order
// just above).  0 only for pieces on one line, whose order rests on how
// the scan took them.
inline int scan_order(const row_piece* a, const row_piece* b) {
    const int o = row_order(a, b);
    return o != 0 ? o : lean_order(*a, *b);
}

// The first pixel whose centre lies at or right of the piece at the row.
inline int first_centre(const row_piece* p) { return static_cast<int>((p->x + 127 + (p->r != 0 ? 1 : 0)) >> 8); }
// ... of a whole fixed value.
inline int first_centre_of(std::int64_t x) { return static_cast<int>((x + 127) >> 8); }

// Calls f(l, r) with the places of each span's left and right pieces (in
// their order across): from where the winding sum turns inside by the rule
// to where it turns outside again.  Stops, returning false, when f does.
template <class P, class F>
inline bool each_span(P* const* pieces, int n, int rule, F&& f) {
    int s = 0, left = 0;
    for (int k = 0; k < n; ++k) {
        const bool was = (s & rule) != 0;
        s += pieces[k]->dir;
        const bool now = (s & rule) != 0;
        if (was == now) continue;
        if (now) {
            left = k;
            continue;
        }
        if (!f(left, k)) return false;
    }
    return true;
}

constexpr int local_pieces = 256;
constexpr int local_flats = 64;
constexpr int local_set_words = 3072;   // the column sets of glyphs up to about 300 pixels
constexpr int max_pieces = 8192;

struct span_rec {
    const row_piece* l;
    const row_piece* r;
    int x0, x1;              // the pixels whose centres lie inside
    int i0, i1;              // the columns the scan takes as interior
};

// The pieces of the path: the lines, the pieces of each curve as the scan's
// iterator gives them, and a closing line for each open subpath.  False when
// a curve cannot be walked as the scan walks it, or there are too many.
struct piece_list {
    kq_memory_t* mem;
    row_piece* pieces;
    int count = 0, room;
    flat_piece* flats;
    int flat_count = 0, flat_room;
    row_piece* own_pieces = nullptr;
    flat_piece* own_flats = nullptr;

    bool add(kq_fixed_point a, kq_fixed_point b) {
        if (a.y == b.y) {
            if (a.x == b.x) return true;
            if (flat_count == flat_room) {
                if (!grow(reinterpret_cast<void**>(&flats), &own_flats, &flat_room, sizeof(flat_piece)))
                    return false;
            }
            flats[flat_count++] = flat_piece{std::min(a.x, b.x), std::max(a.x, b.x), a.y};
            return true;
        }
        if (count == room && !grow(reinterpret_cast<void**>(&pieces), &own_pieces, &room, sizeof(row_piece)))
            return false;
        row_piece& p = pieces[count++];
        if (a.y < b.y) {
            p.x0 = a.x, p.y0 = a.y, p.x1 = b.x, p.y1 = b.y, p.dir = 1;
        } else {
            p.x0 = b.x, p.y0 = b.y, p.x1 = a.x, p.y1 = a.y, p.dir = -1;
        }
        p.dy = p.y1 - p.y0;
        return true;
    }
    template <class T>
    bool grow(void** arr, T** own, int* n, std::uint32_t size) {
        if (*n >= max_pieces) return false;
        const int more = *n * 2;
        void* fresh = kq_alloc_byte_array(mem, static_cast<std::uint32_t>(more), size, "glyph rows");
        if (!fresh) return false;
        std::memcpy(fresh, *arr, static_cast<std::size_t>(*n) * size);
        if (*own) kq_free_object(mem, *own, "glyph rows");
        *own = static_cast<T*>(fresh);
        *arr = fresh;
        *n = more;
        return true;
    }
    void release() {
        if (own_pieces) kq_free_object(mem, own_pieces, "glyph rows");
        if (own_flats) kq_free_object(mem, own_flats, "glyph rows");
    }
};

bool collect_pieces(const path* ppath, fixed fixed_flat, piece_list* out) {
    for (const subpath* sp = kx_path_first_subpath(ppath); sp;
         sp = static_cast<const subpath*>(sp->last_segment->next)) {
        kq_fixed_point cur = sp->point;
        const segment* last = sp->last_segment;
        for (const segment* s = sp; s != last;) {
            s = s->next;
            if (s->type == s_curve) {
                // The points the scan's iterator gives, by its arithmetic,
                // without its state.
                const curve* pc = static_cast<const curve*>(s);
                const int k = kx_curve_log2_samples(cur.x, cur.y, pc, fixed_flat);
                fixed ax, bx, cx, ay, by, cy;
                if (k < 0 || !curve_coeffs_ranged(cur.x, pc->p1.x, pc->p2.x, pc->point.x, cur.y, pc->p1.y,
                                                  pc->p2.y, pc->point.y, &ax, &bx, &cx, &ay, &by, &cy, k))
                    return false;
                kq_fixed_point prev = cur;
                if (k == 1) {
                    // The single inner point, at t = 1/2.
                    const auto half = [](fixed p, fixed a, fixed b, fixed c) {
                        return static_cast<fixed>(static_cast<ufixed>(p) +
                                                  static_cast<ufixed>(((((a >> 1) + b) >> 1) + c) >> 1));
                    };
                    const kq_fixed_point mid{half(cur.x, ax, bx, cx), half(cur.y, ay, by, cy)};
                    if (!out->add(prev, mid)) return false;
                    prev = mid;
                } else if (k >= 2) {
                    // Forward differences in units of 2^(-3k).
                    const int shift = 3 * k;
                    const std::int64_t n1 = std::int64_t{1} << k, n2 = std::int64_t{1} << (2 * k);
                    std::int64_t px = std::int64_t{cur.x} * (std::int64_t{1} << shift);
                    std::int64_t py = std::int64_t{cur.y} * (std::int64_t{1} << shift);
                    std::int64_t d1x = std::int64_t{cx} * n2 + std::int64_t{bx} * n1 + ax;
                    std::int64_t d1y = std::int64_t{cy} * n2 + std::int64_t{by} * n1 + ay;
                    std::int64_t d2x = 2 * std::int64_t{bx} * n1 + 6 * std::int64_t{ax};
                    std::int64_t d2y = 2 * std::int64_t{by} * n1 + 6 * std::int64_t{ay};
                    const std::int64_t d3x = 6 * std::int64_t{ax}, d3y = 6 * std::int64_t{ay};
                    for (std::int64_t i = 1; i < n1; ++i) {
                        px += d1x;
                        py += d1y;
                        d1x += d2x;
                        d1y += d2y;
                        d2x += d3x;
                        d2y += d3y;
                        const kq_fixed_point q{static_cast<fixed>(px >> shift), static_cast<fixed>(py >> shift)};
                        if (!out->add(prev, q)) return false;
                        prev = q;
                    }
                }
                if (!out->add(prev, pc->point)) return false;   // exactly the end
            } else if (kx_check_fixed_diff_overflow(s->point.x, cur.x) ||
                       kx_check_fixed_diff_overflow(s->point.y, cur.y)) {
                return false;   // walked in several steps by the scan
            } else if (!out->add(cur, s->point)) {
                return false;
            }
            cur = s->point;
        }
        if (last->type != s_line_close && last != sp && !out->add(cur, sp->point)) return false;
    }
    return true;
}

// The columns of the box: the candidate columns of the strips (each between
// two rows of centres) that might get a margin.
struct column_sets {
    std::uint64_t* cand;       // strips r0 - 1 .. r0 + rows - 1 (strip j lies
    std::uint8_t* has_cand;    // between the centres of rows j and j + 1)
    int r0, rows, words, col0;

    // Calls f(word index, mask) for the columns [i0, i1), held to the box.
    template <class F>
    void each_word(int i0, int i1, F&& f) const {
        i0 = std::max(i0 - col0, 0);
        i1 = std::min(i1 - col0, words * 64);
        if (i0 >= i1) return;
        const int a = i0 >> 6, b = (i1 - 1) >> 6;
        const std::uint64_t first = ~std::uint64_t{0} << (i0 & 63);
        const std::uint64_t last = ~std::uint64_t{0} >> (63 - ((i1 - 1) & 63));
        if (a == b) {
            f(a, first & last);
            return;
        }
        f(a, first);
        for (int k = a + 1; k < b; ++k) f(k, ~std::uint64_t{0});
        f(b, last);
    }
};

constexpr int max_words = 16;           // wider boxes are left to the scan

// A run of columns [i0, i1) crossed in a strip.
struct crossing {
    int i0, i1;
};

// A horizontal piece over the centres [i0, i1) of strip j.
struct flat_crossing {
    std::int64_t j;
    int i0, i1;
};

// The candidates of strip j, from the runs of columns crossed in it by the
// pieces (xs) and by the horizontal pieces (fs; each counts as crossing its
// columns twice: the scan may record it with the fill on either side) and
// the spans of the rows below and above it: the columns crossed twice or
// more that neither row has interior (the interior of a span taken from the
// floors of its pieces' x, as the scan takes it).  Stored in the box's sets
// when there are any.
void strip_candidates(column_sets& in, std::int64_t j, const crossing* xs, int nx, const flat_crossing* fs, int nf,
                      const span_rec* below, int nbelow, const span_rec* above, int nabove) {
    std::uint64_t twice[max_words] = {};
    std::uint64_t any = 0;
    auto mark = [&twice, &any](int k, std::uint64_t m) {
        twice[k] |= m;
        any |= m;
    };
    for (int f = 0; f < nf; ++f) in.each_word(fs[f].i0, fs[f].i1, mark);
    for (int a = 0; a < nx; ++a)
        for (int b = a + 1; b < nx; ++b) {
            const int i0 = std::max(xs[a].i0, xs[b].i0), i1 = std::min(xs[a].i1, xs[b].i1);
            if (i0 < i1) in.each_word(i0, i1, mark);
        }
    if (!any) return;
    auto clear = [&twice](int k, std::uint64_t m) { twice[k] &= ~m; };
    for (int q = 0; q < nbelow; ++q) in.each_word(below[q].i0, below[q].i1, clear);
    for (int q = 0; q < nabove; ++q) in.each_word(above[q].i0, above[q].i1, clear);
    any = 0;
    for (int k = 0; k < in.words; ++k) any |= twice[k];
    if (!any) return;
    const std::size_t s = static_cast<std::size_t>(j - (in.r0 - 1));
    std::memcpy(in.cand + s * in.words, twice, sizeof(std::uint64_t) * static_cast<std::size_t>(in.words));
    in.has_cand[s] = 1;
}

// Whether the scan starts no band in (lo, hi]: no piece starts or ends
// there, no horizontal piece lies there, and no two of the pieces at the
// row centre c cross there.  active holds those pieces in the scan's order
// at c, which lies in [lo, hi]; y_cmp is the other end of the stretch:
// that order must be the order there (just above it, where pieces meet).
bool no_band_starts(const piece_list& pl, row_piece* const* active, int n, std::int64_t lo, std::int64_t hi,
                    std::int64_t y_cmp) {
    for (int k = 0; k < pl.count; ++k) {
        const row_piece& p = pl.pieces[k];
        if ((p.y0 > lo && p.y0 <= hi) || (p.y1 > lo && p.y1 <= hi)) return false;
    }
    for (int k = 0; k < pl.flat_count; ++k)
        if (pl.flats[k].y > lo && pl.flats[k].y <= hi) return false;
    // Two pieces cross in between only if two neighbours at c do.
    for (int k = 1; k < n; ++k) {
        const int o = order_at(*active[k - 1], *active[k], y_cmp);
        if (o > 0 || (o == 0 && lean_order(*active[k - 1], *active[k]) >= 0)) return false;
    }
    return true;
}

// What the scan's trapezoid paints on the row at centre c where its span
// between l and r holds no centre (x is the first centre right of both):
// true with the pixel in *px, false when it leaves the row empty.
//
// The trapezoid walk widens such a row to the pixel on the side of the
// span's middle, from the floors of its edges' x there, or, for an edge
// that crosses no column centre at all, from its bottom's x (which the walk
// keeps); where both edges are such, the trapezoid is one rectangle whose
// pixel comes from the bottoms' x counted one unit less, and two vertical
// edges the scan paints as a rectangle of its own by the first rule.  It
// leaves the row empty within half a pixel above the point where l and r
// both start, when that is the bottom of the band holding c, or within
// half a pixel below the point where both end, when that is the band's
// top; a rectangle leaves all its rows empty when its first row is such.
bool empty_row_pixel(const piece_list& pl, row_piece* const* active, int n, const row_piece& l, const row_piece& r,
                    std::int64_t c, int x, int* px) {
    const bool l_narrow = first_centre_of(l.x0) == first_centre_of(l.x1);
    const bool r_narrow = first_centre_of(r.x0) == first_centre_of(r.x1);
    const bool from_bottom = l.x0 == r.x0 && l.y0 == r.y0;
    const bool to_top = l.x1 == r.x1 && l.y1 == r.y1;
    const std::int64_t top = std::int64_t{l.y1} - 1;
    std::int64_t xl, xr;
    if (l_narrow && r_narrow && !(l.x0 == l.x1 && r.x0 == r.x1)) {
        // One rectangle: its rows stay empty when its first row lies near
        // such a point.  That is the first centre over the pieces' bottom
        // when the band starts there, and c when the band starts above the
        // row below.
        if (from_bottom && first_centre_of(l.y0) * std::int64_t{256} < l.y0 &&
            no_band_starts(pl, active, n, l.y0, c, l.y0))
            return false;
        if (to_top && c > std::int64_t{l.y1} - 128 && no_band_starts(pl, active, n, c, top, top) &&
            !no_band_starts(pl, active, n, c - 256, c, c - 256))
            return false;
        xl = std::int64_t{l.x0} + 127;
        xr = std::int64_t{r.x0} + 127;
    } else {
        if (from_bottom && c < std::int64_t{l.y0} + 128 && no_band_starts(pl, active, n, l.y0, c, l.y0)) return false;
        if (to_top && c > std::int64_t{l.y1} - 128 && no_band_starts(pl, active, n, c, top, top)) return false;
        xl = (l_narrow ? std::int64_t{l.x0} : l.x) + 128;
        xr = (r_narrow ? std::int64_t{r.x0} : r.x) + 128;
    }
    const std::int64_t b = std::int64_t{x} * 256 + 128;
    *px = b - xl < xr - b ? x : x - 1;
    return true;
}

// The bucket of a piece in the walk: the row of the first centre at or
// above its bottom, counted from the first row and held to the rows (those
// above the last go last).
inline int start_bucket(const row_piece& p, const column_sets& in) {
    const int row = static_cast<int>((std::int64_t{p.y0} + 127) >> 8) - in.r0;
    return std::min(std::max(row, 0), in.rows);
}

// The rows of centres inside, painted; 1 when a check failed.  order holds
// the pieces by the row of the first centre at or above their bottoms, those
// of row r0 + b ending at bucket_end[b].  active and xs have room for every
// piece, and each of the span lists for half of them and one; flats are the
// horizontal pieces' crossings by strip.  The candidates
// of the margins are found strip by strip as the walk passes them.
int paint_rows(const piece_list& pl, row_piece* const* order, const int* bucket_end, const fill_setup* fo,
               column_sets& in, std::int64_t ymin, std::int64_t ymax, row_piece** active, span_rec* prev, span_rec* cur,
               crossing* xs, const flat_crossing* flats, int flat_count) {
    const int n = pl.count;
    int prev_count = 0, active_count = 0, next = 0, next_flat = 0;
    const int rule = fo->rule;
    const mem_row_spans spans = fo->spans;
    // The runs of columns crossed in the strip below the current row (a
    // piece crosses a strip at most once).
    int nx = 0;
    // The columns a piece crosses from x0 to x1 in the strip, for the
    // margins (kept when there are any; without a branch, as which pieces
    // cross columns follows no pattern).
    auto cross = [xs, &nx](std::int64_t x0, std::int64_t x1) {
        const int i0 = first_centre_of(std::min(x0, x1)), i1 = first_centre_of(std::max(x0, x1));
        xs[nx] = crossing{i0, i1};
        nx += i0 < i1 ? 1 : 0;
    };
    // Strip j's crossings are all in: its candidates, between the spans
    // below and above it.
    auto close_strip = [&](std::int64_t j, const span_rec* below, int nbelow, const span_rec* above, int nabove) {
        int f = next_flat;
        while (f < flat_count && flats[f].j == j) ++f;
        // Most strips have no column crossed twice.
        bool twice = f > next_flat;
        for (int a = 0; a + 1 < nx; ++a)
            for (int b = a + 1; b < nx; ++b) twice |= (xs[a].i0 < xs[b].i1) & (xs[b].i0 < xs[a].i1);
        if (twice) strip_candidates(in, j, xs, nx, flats + next_flat, f - next_flat, below, nbelow, above, nabove);
        next_flat = f;
        nx = 0;
    };
    const int r0 = static_cast<int>((ymin + 127) >> 8), r1 = static_cast<int>((ymax + 127) >> 8);
    for (int iy = r0; iy < r1; ++iy) {
        const std::int64_t c = std::int64_t{iy} * 256 + 128;
        // The pieces that go on past this centre, stepped to it; each part
        // since the last centre crosses columns of the strip below.
        int kept = 0;
        for (int k = 0; k < active_count; ++k) {
            row_piece* p = active[k];
            const std::int64_t was = p->x;
            if (p->y1 <= c) {
                cross(was, p->x1);
                continue;
            }
            step_row(*p);
            cross(was, p->x);
            active[kept++] = p;
        }
        active_count = kept;
        // Those that start by it (since the last centre).
        for (const int end = bucket_end[iy - r0]; next < end; ++next) {
            row_piece* p = order[next];
            if (p->y1 <= c) {
                cross(p->x0, p->x1);
                continue;
            }
            set_at_row(*p, c);
            cross(p->x0, p->x);
            active[active_count++] = p;
        }
        // In the scan's order at the centre (nearly so already): by exact
        // x, and where pieces meet by how they lean.
        for (int k = 1; k < active_count; ++k) {
            row_piece* p = active[k];
            int j = k;
            for (; j > 0; --j) {
                const int o = scan_order(active[j - 1], p);
                if (o == 0) return 1;   // two pieces on one line
                if (o < 0) break;
                active[j] = active[j - 1];
            }
            active[j] = p;
        }
        // The spans inside by the rule.
        std::uint8_t* line = spans.line(iy);
        int cur_count = 0;
        int last_end = -2, last_x1 = 0;   // the right piece and last centre of the span before
        const bool painted = each_span(active, active_count, rule, [&](int li, int k) {
            const row_piece* left = active[li];
            const row_piece* p = active[k];
            int x0 = first_centre(left), x1 = first_centre(p);
            const bool empty = x0 >= x1;
            // The scan takes a span's right piece and the next piece as one
            // where their x differs by less than one unit at both ends of
            // its band, and then paints the two spans as one: the same
            // pixels unless one holds no centre (the span before was
            // checked with its right neighbour) or a centre lies between.
            const bool joins_before = li == last_end + 1 && left->x - active[last_end]->x <= 1;
            if (joins_before && (empty || last_x1 < x0)) return false;
            last_end = k;
            last_x1 = x1;
            if (empty) {
                if (k + 1 < active_count && active[k + 1]->x - p->x <= 1) return false;
                int px = 0;
                if (empty_row_pixel(pl, active, active_count, *left, *p, c, x0, &px)) {
                    x0 = px;
                    x1 = px + 1;
                }
            }
            // The row before has at most one span of these two pieces (a
            // piece opens at most one span a row), most often at this
            // span's own place.
            const span_rec* same = nullptr;
            if (cur_count < prev_count && prev[cur_count].l == left && prev[cur_count].r == p) {
                same = &prev[cur_count];
            } else {
                for (int q = 0; q < prev_count; ++q)
                    if (prev[q].l == left && prev[q].r == p) {
                        same = &prev[q];
                        break;
                    }
            }
            if (same && (same->x1 < x0 || x1 < same->x0) &&
                no_band_starts(pl, active, active_count, c - 256, c, c - 256)) {
                // The rows do not touch, and lie in one band: the scan joins
                // them (they meet at the middle column), unless it took the
                // span with a neighbour's as one.
                if (joins_before || (k + 1 < active_count && active[k + 1]->x - p->x <= 1)) return false;
                std::uint8_t* below = spans.line(iy - 1);
                if (same->x1 < x0) {
                    const int mid = (same->x1 + x0) / 2;
                    if (below) spans.span(below, same->x1, mid);
                    x0 = mid;
                } else {
                    const int mid = (x1 + same->x0) / 2;
                    if (below) spans.span(below, mid, same->x0);
                    x1 = mid;
                }
            }
            cur[cur_count++] = span_rec{left, p, x0, x1, first_centre_of(left->x), first_centre_of(p->x)};
            if (line && x0 < x1) spans.span(line, x0, x1);
            return true;
        });
        if (!painted) return 1;
        close_strip(iy - 1, prev, prev_count, cur, cur_count);
        std::swap(prev, cur);
        prev_count = cur_count;
    }
    // What lies above the last centre.
    for (int k = 0; k < active_count; ++k) cross(active[k]->x, active[k]->x1);
    for (; next < n; ++next) cross(order[next]->x0, order[next]->x1);
    close_strip(r1 - 1, prev, prev_count, nullptr, 0);
    return 0;
}

// The lowest whole height at or above the point where the lines through two
// pieces that lean differently meet.
std::int64_t crossing_height(const row_piece& a, const row_piece& b) {
    const __int128 dxa = std::int64_t{a.x1} - a.x0, dxb = std::int64_t{b.x1} - b.x0;
    // x0a + (y - y0a) dxa / dya = x0b + (y - y0b) dxb / dyb, times dya dyb.
    __int128 num = (static_cast<__int128>(b.x0) - a.x0) * a.dy * b.dy + static_cast<__int128>(a.y0) * dxa * b.dy -
                   static_cast<__int128>(b.y0) * dxb * a.dy;
    __int128 den = dxa * b.dy - dxb * a.dy;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    __int128 q = num / den;
    if (num % den != 0 && num > 0) ++q;
    return static_cast<std::int64_t>(q);
}

// The strip that holds y: the one whose bottom centre line lies below y
// and whose top one lies at or above it.
inline std::int64_t strip_holding(std::int64_t y) { return floor_div(y - 129, 256); }

// x of a piece at y as the scan's active line gives it (al_x_at_y): the
// floor within the piece; below its start, where the scan asks for it when
// it meets a horizontal piece with a later band, the same arithmetic, whose
// 32-bit division then rounds towards zero.
inline std::int64_t scan_x_at(const row_piece& p, std::int64_t y) {
    const std::int64_t dx = std::int64_t{p.x1} - p.x0;
    if (y == p.y1 || dx == 0) return p.x1;
    const std::int64_t bias = dx >= 0 ? 0 : 1 - std::int64_t{p.dy};
    const std::uint64_t adx = static_cast<std::uint64_t>(dx < 0 ? -dx : dx) | 1;
    const int bits = 64 - __builtin_clzll(adx);
    const std::int64_t limit = std::clamp<std::int64_t>(((std::int64_t{0x7fffffff} + bias) >> bits) + p.y0,
                                                        min_fixed, max_fixed);
    if (y <= limit) {
        const std::int32_t num = static_cast<std::int32_t>(
            static_cast<std::int64_t>(static_cast<fixed>(y) - p.y0) * dx + bias);
        return num / p.dy + p.x0;
    }
    return p.x0 + floor_div((y - p.y0) * dx, p.dy);
}

constexpr std::int16_t no_height = -1;

// The margin records of a strip the scan has open, replayed for a strip with
// candidates, column by column as the scan keeps them: the columns some
// record stores (whose runs are the scan's margins), where the fill enters
// them (x0_zero: some span part enters the column from its left edge, so its
// x0 is 0; x1_full: some part leaves it by its right edge, so its x1 is 256;
// x1_past: ... and goes on into the next column), and how low and how high
// the fill reaches at their centres (lowest: from the edges with the fill
// above them, highest: from those with the fill below; heights from the
// strip's bottom, held to it).
struct strip_replay {
    std::int64_t j;
    const std::uint64_t* cand;   // none: the strip has no candidates and keeps nothing
    std::uint64_t stored[max_words], x0_zero[max_words], x1_full[max_words], x1_past[max_words];
    std::int16_t lowest[max_words * 64], highest[max_words * 64];

    std::int64_t bottom() const { return j * 256 + 128; }
    void open(const column_sets& in, std::int64_t strip) {
        j = strip;
        const std::int64_t s = strip - (in.r0 - 1);
        cand = s >= 0 && s <= in.rows && in.has_cand[s] ? in.cand + static_cast<std::size_t>(s) * in.words : nullptr;
        if (!cand) return;
        const std::size_t bytes = sizeof(std::uint64_t) * static_cast<std::size_t>(in.words);
        for (std::uint64_t* bits : {stored, x0_zero, x1_full, x1_past}) std::memset(bits, 0, bytes);
        std::fill_n(lowest, in.words * 64, no_height);
        std::fill_n(highest, in.words * 64, no_height);
    }
    // A height at the centre of column i (from the box's first), on the
    // side the fill lies.
    void height(int i, std::int64_t v, bool fill_above) {
        const auto h = static_cast<std::int16_t>(std::clamp<std::int64_t>(v, 0, 256));
        if (fill_above) {
            if (lowest[i] == no_height || h < lowest[i]) lowest[i] = h;
        } else if (h > highest[i]) {
            highest[i] = h;
        }
    }
    // The crossings of the centres [i0, i1) (absolute columns) by an edge
    // piece: at the floor of its exact height there, as the scan records
    // them.
    void edge(const column_sets& in, const row_piece& p, int i0, int i1, bool fill_above) {
        const std::int64_t dx = std::int64_t{p.x1} - p.x0, base = std::int64_t{p.y0} - bottom();
        for (int i = std::max(i0, in.col0), end = std::min(i1, in.col0 + in.words * 64); i < end; ++i) {
            const std::int64_t n = (std::int64_t{i} * 256 + 128 - p.x0) * p.dy;
            height(i - in.col0, base + (dx > 0 ? floor_div(n, dx) : floor_div(-n, -dx)), fill_above);
        }
    }
    // The records of a span's part from ya to yb (within the strip), its
    // left piece l and right piece r.
    void span_part(const column_sets& in, const row_piece& l, const row_piece& r, std::int64_t ya, std::int64_t yb) {
        const std::int64_t la = floor_x_at(l, ya), lb = floor_x_at(l, yb);
        const std::int64_t ra = floor_x_at(r, ya), rb = floor_x_at(r, yb);
        const std::int64_t xmin = std::min(la, lb), xmax = std::max(ra, rb);
        // The fill lies above a left edge leaning left and a right edge
        // leaning right.
        edge(in, l, first_centre_of(xmin), first_centre_of(std::max(la, lb)), l.x0 > l.x1);
        edge(in, r, first_centre_of(std::min(ra, rb)), first_centre_of(xmax), r.x1 > r.x0);
        const std::int64_t i0 = xmin >> 8, i1 = (xmax + 255) >> 8;
        if (i0 >= i1) return;
        in.each_word(static_cast<int>(i0), static_cast<int>(i1), [this](int q, std::uint64_t m) { stored[q] |= m; });
        // Entered from the left edge: every column after the first, and
        // the first when the part starts on its edge.
        in.each_word(static_cast<int>(xmin == i0 * 256 ? i0 : i0 + 1), static_cast<int>(i1),
                     [this](int q, std::uint64_t m) { x0_zero[q] |= m; });
        // Left by the right edge: every column before the last, and the
        // last when the part ends on its edge.
        in.each_word(static_cast<int>(i0), static_cast<int>(xmax == i1 * 256 ? i1 : i1 - 1),
                     [this](int q, std::uint64_t m) { x1_full[q] |= m; });
        // ... and into the next column, which the part then enters too.
        in.each_word(static_cast<int>(i0), static_cast<int>(i1 - 1), [this](int q, std::uint64_t m) { x1_past[q] |= m; });
    }
    // The parts between g and h of the horizontal pieces [f0, f1) (all at
    // one height, which the strip's closed span holds).
    void flat_parts(const column_sets& in, const flat_piece* f0, const flat_piece* f1, std::int64_t g, std::int64_t h,
                    bool fill_above) {
        for (const flat_piece* f = f0; f != f1; ++f) {
            const std::int64_t a = std::max<std::int64_t>(f->x0, g), b = std::min<std::int64_t>(f->x1, h);
            if (a > b) continue;
            const int i0 = first_centre_of(a), i1 = first_centre_of(b);
            if (i0 >= i1) continue;
            in.each_word(i0, i1, [this](int q, std::uint64_t m) { stored[q] |= m; });
            for (int i = std::max(i0, in.col0), end = std::min(i1, in.col0 + in.words * 64); i < end; ++i)
                height(i - in.col0, std::int64_t{f->y} - bottom(), fill_above);
        }
    }
    bool holds(const flat_piece* f0, const flat_piece* f1) const {
        return cand && f0 != f1 && f0->y >= bottom() && f0->y <= bottom() + 256;
    }
    // The horizontal pieces [f0, f1), met with a band whose spans are
    // spans[0 .. n) (pairs of pieces) from y to y1: the parts in a span
    // have the fill above them and those between spans below, or the other
    // way round for pieces met again after the band starting at their
    // height (again).
    void flats(const column_sets& in, const flat_piece* f0, const flat_piece* f1, bool again,
               const row_piece* const* spans, int n, std::int64_t y, std::int64_t y1) {
        if (!holds(f0, f1) || n == 0) return;
        const std::int64_t e = f0->y;
        // x of a span's piece at e, as the scan takes it.
        auto x_at = [e, y, y1](const row_piece* p) {
            return e == y ? floor_x_at(*p, y) : e == y1 ? floor_x_at(*p, y1) : scan_x_at(*p, e);
        };
        constexpr std::int64_t far = std::int64_t{1} << 40;
        std::int64_t g = -far;
        for (int k = 0; k < n; ++k) {
            const std::int64_t fx = x_at(spans[2 * k]), ax = x_at(spans[2 * k + 1]);
            flat_parts(in, f0, f1, g, fx, again);
            flat_parts(in, f0, f1, fx, ax, !again);
            g = ax;
        }
        flat_parts(in, f0, f1, g, far, again);
    }
    // The horizontal pieces [f0, f1) met at the end of the scan, over the
    // whole box.
    void last_flats(const column_sets& in, const flat_piece* f0, const flat_piece* f1, bool again) {
        if (!holds(f0, f1)) return;
        constexpr std::int64_t far = std::int64_t{1} << 40;
        flat_parts(in, f0, f1, -far, far, again);
    }
    // The strip closed: its margin runs painted as the scan paints them.
    void close(const column_sets& in, const mem_row_spans& spans) const {
        if (!cand) return;
        // The row of the column i (from the box's first) the scan takes:
        // the fill's lowest and highest points at its centre known, and
        // neither of its centres on the strip's lines interior (the
        // candidates are the columns crossed twice that are not).
        auto row_of = [this](int i) {
            if (!((cand[i >> 6] >> (i & 63)) & 1) || lowest[i] < 0 || highest[i] < 0) return -1;
            return highest[i] >= 128 && (lowest[i] > 128 || 128 - lowest[i] < highest[i] - 128) ? 1 : 0;
        };
        auto bit = [](const std::uint64_t* bits, int i) { return ((bits[i >> 6] >> (i & 63)) & 1) != 0; };
        const int iy = static_cast<int>(j);   // the row whose centre is the strip's bottom
        auto paint = [&](int i0, int i1, int g) {
            if (std::uint8_t* line = spans.line(iy + g)) spans.span(line, in.col0 + i0, in.col0 + i1);
        };
        const int n = in.words * 64;
        for (int b = 0; b < n;) {
            if (!bit(stored, b)) {
                ++b;
                continue;
            }
            int e = b;
            while (e < n && bit(stored, e)) ++e;
            // A margin: columns [b, e).  A column entered from the right
            // only takes its right neighbour's row; one entered from the
            // left only joins the run before it.
            int first = b, g = -1;
            for (int i = b; i < e; ++i) {
                int h = row_of(i);
                const bool from_left = bit(x0_zero, i), to_right = bit(x1_full, i);
                if (!from_left && to_right && i + 1 < e) {
                    h = row_of(i + 1);
                } else if (from_left && !to_right) {
                    continue;
                }
                if (h != g) {
                    if (g >= 0) paint(first, i, g);
                    first = i;
                    g = h;
                }
            }
            if (g >= 0) paint(first, e, g);
            b = e;
        }
    }
};

// The margins painted as the scan paints them, replaying it band by band
// with the two strips it keeps open, moved on as it moves them: a band's
// span parts and the horizontal pieces it meets go to the open strips that
// hold them, and a strip it closes paints its margins.  The horizontal
// pieces at the bottom of a band are met with that band and again with the
// next one; those where the fill stops, with the next band (after the gap)
// or at the end.  Bands are cut where pieces cross, as the scan cuts them.
// 1 (some margins may be painted already) when a band whose neighbouring
// pieces lie on one line or have the same floor of x at both its ends (the
// scan would join two spans) gives records to a strip with candidates, or
// a horizontal piece lies away from where pieces meet; else 0.  events has room for two
// heights a piece, bottoms and tops for one each, band and pairs for every
// piece.
int replay_margins(piece_list& pl, row_piece** order, int rule, const column_sets& in, const mem_row_spans& spans,
                    std::int64_t* events, std::int64_t* bottoms, std::int64_t* tops, const row_piece** band,
                    const row_piece** pairs) {
    const int n = pl.count;
    // The pieces by their bottoms exactly (within a row the few out of
    // order move a little), and the events: the bottoms (in order already)
    // merged with the sorted tops, each once.
    for (int k = 1; k < n; ++k) {
        row_piece* p = order[k];
        int i = k;
        for (; i > 0 && order[i - 1]->y0 > p->y0; --i) order[i] = order[i - 1];
        order[i] = p;
    }
    for (int k = 0; k < n; ++k) {
        bottoms[k] = order[k]->y0;
        tops[k] = order[k]->y1;
    }
    std::sort(tops, tops + n);
    std::merge(bottoms, bottoms + n, tops, tops + n, events);
    const int count = static_cast<int>(std::unique(events, events + 2 * n) - events);
    // The horizontal pieces by height; each lies where pieces meet, at an
    // event (else the scan would cut a band there: not replayed).
    flat_piece* const flats = pl.flats;
    const int nf = pl.flat_count;
    std::sort(flats, flats + nf, [](const flat_piece& a, const flat_piece& b) { return a.y < b.y; });

    // The strips with candidates in [s0, s1).
    auto cand_strips = [&in](std::int64_t s0, std::int64_t s1) {
        int c = 0;
        for (std::int64_t s = std::max<std::int64_t>(s0 - (in.r0 - 1), 0); s < s1 - (in.r0 - 1) && s <= in.rows; ++s)
            c += in.has_cand[s];
        return c;
    };
    strip_replay open[2];   // the scan's margin_set0 and margin_set1
    strip_replay* set0 = &open[0];
    strip_replay* set1 = &open[1];
    set0->open(in, strip_holding(events[0]));
    set1->open(in, set0->j - 1);
    int active = 0, next = 0, f = 0;
    int h1_lo = 0, h1_hi = 0;            // the horizontal pieces met with the band before
    std::int64_t prev_top = events[0];   // the top of the band before
    for (int m = 0; m < count; ++m) {
        const std::int64_t y = events[m];
        // The pieces over y: those that go on, and those that start.
        int kept = 0;
        for (int k = 0; k < active; ++k)
            if (band[k]->y1 > y) band[kept++] = band[k];
        active = kept;
        for (; next < n && order[next]->y0 == y; ++next) band[active++] = order[next];
        if (f < nf && flats[f].y < y) return 1;
        int h0_lo = f;
        while (f < nf && flats[f].y == y) ++f;
        const int h0_hi = f;
        if (active == 0) {
            if (m + 1 == count) {
                // The end: the horizontal pieces left are met once more.
                for (strip_replay* set : {set0, set1}) {
                    set->last_flats(in, flats + h0_lo, flats + h0_hi, false);
                    set->last_flats(in, flats + h1_lo, flats + h1_hi, true);
                }
                break;
            }
            // A gap: the pieces met here wait for the next band.
            h1_lo = h0_lo;
            h1_hi = h0_hi;
            continue;
        }
        // The band up to the next event, cut where pieces cross as the
        // scan cuts it: each part starts with the pieces in their order
        // there (by exact x, and where they meet by how they lean) and ends
        // at the lowest whole height at or above a crossing of two
        // neighbours that are out of order at the event (at least one unit
        // up; two that meet there need no cut).  The horizontal pieces at y
        // are met with the first part and again with the second.
        const std::int64_t y1 = events[m + 1];
        // However the scan cuts the band, its records go to the strips from
        // the one holding the top of the band before to the one holding its
        // own, and to the strip the scan had open below those.  When none
        // of them has candidates the band is passed over, its strips moved
        // on at once: the strips it would have opened on the way hold no
        // candidates either, and the horizontal pieces at y, which it hands
        // to the next band to meet again (where a cut would have met them
        // already), lie below every strip that band may open.
        if (!set1->cand && cand_strips(strip_holding(prev_top), strip_holding(y1) + 1) == 0) {
            if (strip_holding(y1) != set0->j) {
                set1->close(in, spans);
                std::swap(set0, set1);
                set0->open(in, strip_holding(y1));
            }
            h1_lo = h0_lo;
            h1_hi = h0_hi;
            prev_top = y1;
            continue;
        }
        for (std::int64_t ys = y; ys < y1;) {
            bool one_line = false;
            for (int k = 1; k < active; ++k) {
                const row_piece* p = band[k];
                int i = k;
                for (; i > 0; --i) {
                    int o = order_at(*band[i - 1], *p, ys);
                    if (o == 0) o = lean_order(*band[i - 1], *p);
                    one_line |= o == 0;
                    if (o <= 0) break;
                    band[i] = band[i - 1];
                }
                band[i] = p;
            }
            std::int64_t top = y1;
            for (int k = 1; k < active; ++k) {
                const row_piece& a = *band[k - 1];
                const row_piece& b = *band[k];
                if (order_at(a, b, y1) > 0) top = std::min(top, std::max(crossing_height(a, b), ys + 1));
            }
            // The scan moves its strips on to the one holding the part's top.
            const std::int64_t top_strip = strip_holding(top);
            if (top_strip != set0->j) {
                set1->close(in, spans);
                std::swap(set0, set1);
                set0->open(in, top_strip);
            }
            if (set0->cand || set1->cand) {
                // Records go to a strip with candidates: the pieces must
                // neither lie on one line nor be taken by the scan as one.
                if (one_line) return 1;
                for (int k = 1; k < active; ++k) {
                    const row_piece& a = *band[k - 1];
                    const row_piece& b = *band[k];
                    if (floor_x_at(a, ys) == floor_x_at(b, ys) && floor_x_at(a, top) == floor_x_at(b, top)) return 1;
                }
                int npairs = 0;
                each_span(band, active, rule, [band, pairs, &npairs](int l, int r) {
                    pairs[2 * npairs] = band[l];
                    pairs[2 * npairs + 1] = band[r];
                    ++npairs;
                    return true;
                });
                for (strip_replay* set : {set0, set1}) {
                    if (!set->cand) continue;
                    set->flats(in, flats + h0_lo, flats + h0_hi, false, pairs, npairs, ys, top);
                    set->flats(in, flats + h1_lo, flats + h1_hi, true, pairs, npairs, ys, top);
                    const std::int64_t ya = std::max(ys, set->bottom()), yb = std::min(top, set->bottom() + 256);
                    if (ya > yb) continue;
                    for (int k = 0; k < npairs; ++k) set->span_part(in, *pairs[2 * k], *pairs[2 * k + 1], ya, yb);
                }
            }
            h1_lo = h0_lo;
            h1_hi = h0_hi;
            h0_lo = h0_hi;   // none at a crossing
            ys = top;
        }
        prev_top = y1;
    }
    if (f < nf) return 1;
    set1->close(in, spans);
    set0->close(in, spans);
    return 0;
}

// The margins painted, when there are candidates (the replay's scratch from
// memory for outlines of many pieces): 0, or 1 when the band scan must fill
// the path.
int paint_margins(piece_list& pl, row_piece** order, int rule, const column_sets& in, const mem_row_spans& spans) {
    bool any = false;
    for (int s = 0; s <= in.rows && !any; ++s) any = in.has_cand[s] != 0;
    if (!any) return 0;
    const int n = pl.count;
    if (n == 0) return 1;
    std::int64_t local_events[2 * local_pieces], local_bottoms[local_pieces], local_tops[local_pieces];
    const row_piece* local_band[local_pieces];
    const row_piece* local_pairs[local_pieces];
    if (n <= local_pieces)
        return replay_margins(pl, order, rule, in, spans, local_events, local_bottoms, local_tops, local_band,
                              local_pairs);
    // More pieces: the scratch from memory.
    const std::uint32_t per_piece = 4 * sizeof(std::int64_t) + 2 * sizeof(const row_piece*);
    void* scratch = kq_alloc_byte_array(pl.mem, static_cast<std::uint32_t>(n), per_piece, "glyph rows");
    if (!scratch) return 1;
    std::int64_t* const events = static_cast<std::int64_t*>(scratch);
    const row_piece** const band = reinterpret_cast<const row_piece**>(events + 4 * n);
    const int code =
        replay_margins(pl, order, rule, in, spans, events, events + 2 * n, events + 3 * n, band, band + n);
    kq_free_object(pl.mem, scratch, "glyph rows");
    return code;
}

}  // namespace

int fill_glyph_by_rows(const path* ppath, const fill_setup* fo, const kq_fixed_rect& box) {
    const std::int64_t ymin = box.p.y, ymax = box.q.y;
    column_sets in;
    in.r0 = static_cast<int>((ymin + 127) >> 8);
    in.rows = std::max(0, static_cast<int>((ymax + 127) >> 8) - in.r0);
    in.col0 = (box.p.x >> 8) - 1;
    in.words = ((box.q.x >> 8) + 2 - in.col0 + 63) >> 6;
    // The margins of wider boxes are not checked: the scan fills them.
    if (in.words > max_words) return 1;
    constexpr int max_rows = 1024;
    if (in.rows + 1 > max_rows) return 1;
    const std::int64_t set_words = std::int64_t{in.rows + 1} * in.words;
    std::uint64_t local_sets[local_set_words];
    std::uint8_t has_cand[max_rows + 1];
    if (set_words > local_set_words) return 1;
    std::memset(has_cand, 0, static_cast<std::size_t>(in.rows + 1));
    in.cand = local_sets;   // written only where has_cand is set
    in.has_cand = has_cand;

    row_piece local[local_pieces];
    flat_piece local_flat[local_flats];
    piece_list pl{ppath->memory, local, 0, local_pieces, local_flat, 0, local_flats};
    int code = collect_pieces(ppath, fo->fixed_flat, &pl) ? 0 : 1;
    // The walk's scratch: the pieces by their bottoms, the active pieces,
    // the spans of two rows and the horizontal pieces' crossings.
    row_piece* local_order[local_pieces];
    row_piece* local_active[local_pieces];
    span_rec local_spans[2 * (local_pieces / 2 + 1)];
    flat_crossing local_flat_crossings[2 * local_flats];
    crossing local_xs[local_pieces];
    row_piece** order = local_order;
    row_piece** active = local_active;
    span_rec* span_lists = local_spans;
    flat_crossing* flats = local_flat_crossings;
    crossing* xs = local_xs;
    void* scratch = nullptr;
    const std::uint32_t n = static_cast<std::uint32_t>(pl.count), half = n / 2 + 1;
    const std::uint32_t nf = static_cast<std::uint32_t>(pl.flat_count);
    if (code == 0 && (n > local_pieces || nf > local_flats)) {
        scratch = kq_alloc_byte_array(pl.mem, 1,
                                      2 * n * sizeof(row_piece*) + 2 * half * sizeof(span_rec) +
                                          2 * nf * sizeof(flat_crossing) + n * sizeof(crossing),
                                      "glyph rows");
        if (!scratch) {
            code = 1;
        } else {
            order = static_cast<row_piece**>(scratch);
            active = order + n;
            span_lists = reinterpret_cast<span_rec*>(active + n);
            flats = reinterpret_cast<flat_crossing*>(span_lists + 2 * half);
            xs = reinterpret_cast<crossing*>(flats + 2 * nf);
        }
    }
    if (code == 0) {
        // The horizontal pieces' crossings, by strip: the strips whose closed
        // span holds each (two when it lies on a centre line), but none the
        // scan never opens, beyond the rows.
        const std::int64_t j_lo = in.r0 - 1, j_hi = in.r0 + in.rows - 1;
        int flat_count = 0;
        for (std::uint32_t k = 0; k < nf; ++k) {
            const flat_piece& f = pl.flats[k];
            const int i0 = first_centre_of(f.x0), i1 = first_centre_of(f.x1);
            if (i0 >= i1) continue;
            const std::int64_t j = floor_div(std::int64_t{f.y} - 128, 256);
            if (j >= j_lo && j <= j_hi) flats[flat_count++] = flat_crossing{j, i0, i1};
            if (j * 256 + 128 == f.y && j - 1 >= j_lo && j - 1 <= j_hi)
                flats[flat_count++] = flat_crossing{j - 1, i0, i1};
        }
        std::sort(flats, flats + flat_count, [](const flat_crossing& a, const flat_crossing& b) { return a.j < b.j; });
        // The pieces by the row of the first centre at or above their
        // bottoms (a counting sort), as the walk takes them; first[b] ends
        // up at the end of row b's.
        int first[max_rows + 2];
        std::memset(first, 0, sizeof(int) * static_cast<std::size_t>(in.rows + 2));
        for (std::uint32_t k = 0; k < n; ++k) ++first[start_bucket(pl.pieces[k], in) + 1];
        for (int b = 0; b <= in.rows; ++b) first[b + 1] += first[b];
        for (std::uint32_t k = 0; k < n; ++k) order[first[start_bucket(pl.pieces[k], in)]++] = &pl.pieces[k];
        code = paint_rows(pl, order, first, fo, in, ymin, ymax, active, span_lists, span_lists + half, xs, flats,
                          flat_count);
    }
    if (code == 0) code = paint_margins(pl, order, fo->rule, in, fo->spans);
    if (scratch) kq_free_object(pl.mem, scratch, "glyph rows");
    pl.release();
    return code;
}

}  // namespace corvane
