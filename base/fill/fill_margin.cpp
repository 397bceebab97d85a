// Fill contiguity margins: keeping thin parts of pseudo-rasterized glyphs
// from vanishing.
//
// A pseudo-rasterized fill paints a pixel only where its centre lies inside
// the outline.  A part of the outline that runs between two rows of pixel
// centres without covering any would vanish and break the glyph apart.  For
// the horizontal strip between two neighbouring centre lines the fill
// records, column by column (a `section`), how far the fill reaches up and
// down inside the strip and where it enters the column; when the scan
// leaves the strip, each column the fill crossed without covering a centre
// on either boundary line gets one pixel, in the row holding more of it.
// Column ranges with records are kept as `margin`s.
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/fill/fill_margin.h"

namespace corvane {

namespace {

constexpr std::int16_t sect_none = -1;       // no fill recorded yet
constexpr std::int16_t sect_interior = -2;   // a centre on a boundary line is covered
constexpr int row_none = -1;

// A line's x at height e inside the band y .. y1.
fixed x_at(const active_line* alp, fixed e, fixed y, fixed y1) {
    if (e == y) return alp->x_bottom;
    if (e == y1) return alp->x_top;
    if (e == alp->end.y) return alp->end.x;
    return al_x_at_y(alp, e);
}

// Columns [first, end), relative to the box, are inside the section array.
bool columns_ok(const fill_scan_state* ll, int first, int end) {
    return first >= 0 && end <= ll->bbox_width;
}

margin* new_margin(fill_scan_state* ll) {
    margin* m = ll->free_margin_list;
    if (m) {
        ll->free_margin_list = m->next;
        return m;
    }
    if (ll->local_margin_alloc_count < max_local_margins)
        return &ll->local_margins[ll->local_margin_alloc_count++];
    return static_cast<margin*>(kq_alloc_struct(ll->memory, &st_margin, "filling contiguity margin"));
}

void release_margin(fill_scan_state* ll, margin* m) {
    m->next = ll->free_margin_list;
    ll->free_margin_list = m;
}

bool is_local_margin(const fill_scan_state* ll, const margin* m) {
    return m >= ll->local_margins && m < ll->local_margins + max_local_margins;
}

// The row (0 the lower, 1 the upper) that holds more of the fill in a
// column, or none when the column was not crossed or covers a centre.
int column_row(const section& s) {
    if (s.y0 < 0 || s.y1 < 0) return row_none;
    return s.y1 >= 128 && (s.y0 > 128 || 128 - s.y0 < s.y1 - 128) ? 1 : 0;
}

int paint_margin_run(kx_device* dev, const fill_scan_state* ll, int first, int end, int iy) {
    const fill_setup* fo = ll->fo;
    const int x = first + ll->bbox_left, w = end - first;
    if (fo->paint_direct) return fo->rect_proc(dev, x, iy, w, 1, fo->pdevc->colors.pure.color);
    return fo->pdevc->type->fill_rectangle(fo->pdevc, x, iy, w, 1, dev, fo->lop, nullptr);
}

}  // namespace

void init_section(section* sect, int i0, int i1) {
    for (int i = i0; i < i1; ++i) sect[i] = section{sect_none, sect_none, 256, 0};
}

int store_margin(fill_scan_state* ll, margin_set* set, int first, int end) {
    if (!ll->fo->pseudo_rasterize || !columns_ok(ll, first, end)) return kq_error_unregistered;
    // The first margin that may touch [first, end], searched from the last
    // one changed.
    margin* m = set->margin_touched ? set->margin_touched : set->margin_list;
    while (m && m->prev && m->prev->iend >= first) m = m->prev;
    margin* before = m ? m->prev : nullptr;   // the margin preceding [first, end]
    while (m && m->iend < first) {
        before = m;
        m = m->next;
    }
    if (m && m->ibeg <= end) {
        // m and the margins after it that touch merge into the last of them.
        while (m->next && m->next->ibeg <= end) {
            margin* gone = m;
            m = m->next;
            first = std::min(first, gone->ibeg);
            m->prev = gone->prev;
            if (gone->prev)
                gone->prev->next = m;
            else
                set->margin_list = m;
            release_margin(ll, gone);
        }
        m->ibeg = std::min(first, m->ibeg);
        m->iend = std::max(end, m->iend);
        set->margin_touched = m;
        return 0;
    }
    margin* nm = new_margin(ll);
    if (!nm) return kq_error_vmerror;
    nm->ibeg = first;
    nm->iend = end;
    nm->prev = before;
    nm->next = before ? before->next : set->margin_list;
    if (nm->next) nm->next->prev = nm;
    if (before)
        before->next = nm;
    else
        set->margin_list = nm;
    set->margin_touched = nm;
    return 0;
}

namespace {

// Kinds of margin_op.
enum : std::int16_t { op_edge, op_flat, op_interior };

// Records a height (relative to the set's strip, held to it) at which an
// edge crosses a column's centre, on the side of the section `upper` tells.
inline void record_height(section& s, std::int64_t v, bool upper) {
    const auto sv = static_cast<std::int16_t>(std::clamp<std::int64_t>(v, 0, 256));
    if (upper) {
        if (s.y0 == sect_none || (s.y0 != sect_interior && sv < s.y0)) s.y0 = sv;
    } else {
        if (s.y1 == sect_none || (s.y1 != sect_interior && sv > s.y1)) s.y1 = sv;
    }
}

inline std::int64_t hold_to_fixed(std::int64_t v) {
    return std::clamp<std::int64_t>(v, std::numeric_limits<fixed>::min(), std::numeric_limits<fixed>::max());
}

// Applies an entry to the set's sections and margins.
int apply_entry(fill_scan_state* ll, margin_set* set, const margin_entry& e) {
    // The fill enters the first column xmin - px from its left and the last
    // up to xmax - px; it crosses the columns between whole.
    section* sect = set->sect;
    const int i0 = e.i0, i1 = e.i1;
    const std::int64_t p0 = std::int64_t{i0 + ll->bbox_left} * fixed_1;
    section& s0 = sect[i0];
    s0.x0 = static_cast<std::int16_t>(std::min<std::int64_t>(s0.x0, e.xmin - p0));
    s0.x1 = static_cast<std::int16_t>(std::max<std::int64_t>(s0.x1, std::min<std::int64_t>(e.xmax - p0, 256)));
    if (i1 - i0 > 1) {
        for (int i = i0 + 1; i < i1 - 1; ++i) {
            sect[i].x0 = 0;
            sect[i].x1 = 256;
        }
        section& s1 = sect[i1 - 1];
        s1.x0 = 0;
        s1.x1 = static_cast<std::int16_t>(
            std::max<std::int64_t>(s1.x1, e.xmax - (p0 + std::int64_t{i1 - 1 - i0} * fixed_1)));
    }
    const int code = store_margin(ll, set, i0, i1);
    if (code < 0) return code;
    set->stored0 = i0;
    set->stored1 = i1;
    return 0;
}

// Applies a record to the set's sections and margins.  The records of a
// strip may be applied in any order: each takes a minimum or maximum per
// column, or marks columns interior for good, and the margins are the
// union of the columns stored.
int apply_op(fill_scan_state* ll, margin_set* set, const margin_op& op) {
    section* sect = set->sect;
    const int i0 = op.i0, i1 = op.i1;
    switch (op.kind) {
    case op_edge: {
        // The edge crosses the centre cx at start.y + floor((cx - start.x)
        // dy / dx) (fixed_mult_quo, whose quotient is held to the fixed
        // range).
        const std::int64_t base = std::int64_t{op.start.y} - set->y;
        const fixed a0 = (i0 + ll->bbox_left) * fixed_1 + fixed_half - op.start.x;
        if (i1 - i0 == 1 || op.delta.x == 0) {
            fixed a = a0;
            for (int i = i0; i < i1; ++i, a += fixed_1)
                record_height(sect[i], base + fixed_mult_quo(a, op.delta.y, op.delta.x), op.upper != 0);
            break;
        }
        // From centre to centre: the quotient and its remainder stepped by
        // fixed_1 dy / dx, without a division per column.
        std::int64_t den = op.delta.x, num = std::int64_t{a0} * op.delta.y, step = std::int64_t{op.delta.y} * fixed_1;
        if (den < 0) {
            den = -den;
            num = -num;
            step = -step;
        }
        std::int64_t q = num / den, r = num % den;
        if (r < 0) {
            q -= 1;
            r += den;
        }
        std::int64_t dq = step / den, dr = step % den;
        if (dr < 0) {
            dq -= 1;
            dr += den;
        }
        for (int i = i0;;) {
            record_height(sect[i], base + hold_to_fixed(q), op.upper != 0);
            if (++i == i1) break;
            r += dr;
            const std::int64_t carry = r >= den ? 1 : 0;
            r -= den & -carry;
            q += dq + carry;
        }
        break;
    }
    case op_flat:
        for (int i = i0; i < i1; ++i) record_height(sect[i], std::int64_t{op.a} - set->y, op.upper != 0);
        break;
    default:   // op_interior
        for (int i = i0; i < i1; ++i) sect[i].y0 = sect[i].y1 = sect_interior;
        break;
    }
    // Columns the fill's entry stored already need no storing.
    if (i0 >= set->stored0 && i1 <= set->stored1) return 0;
    return store_margin(ll, set, i0, i1);
}

// Sets the columns [i0, i1) in one of the set's bit sets.
inline void set_columns(std::uint64_t* bits, int i0, int i1) {
    const int a = i0 >> 6, b = (i1 - 1) >> 6;
    const std::uint64_t first = ~std::uint64_t{0} << (i0 & 63);
    const std::uint64_t last = ~std::uint64_t{0} >> (63 - ((i1 - 1) & 63));
    if (a == b) {
        bits[a] |= first & last;
    } else {
        bits[a] |= first;
        for (int k = a + 1; k < b; ++k) bits[k] = ~std::uint64_t{0};
        bits[b] |= last;
    }
}

void clear_columns(margin_columns* c) {
    // Glyphs narrower than 64 columns use one word: cleared without the
    // three library calls the loop becomes.
    const int n = c->words;
    if (n == 1) {
        c->upper[0] = c->lower[0] = c->interior[0] = 0;
    } else {
        for (int w = 0; w < n; ++w) c->upper[w] = c->lower[w] = c->interior[w] = 0;
    }
}

// Marks the columns the set keeps as interior bits interior in its
// sections, as their records would, and stores them.
int apply_interior_columns(fill_scan_state* ll, margin_set* set) {
    const margin_columns* c = set->cols;
    const int n = c->words * 64;
    const auto interior = [c](int i) { return ((c->interior[i >> 6] >> (i & 63)) & 1) != 0; };
    for (int i = 0; i < n;) {
        if (!interior(i)) {
            ++i;
            continue;
        }
        const int first = i;
        for (; i < n && interior(i); ++i) set->sect[i].y0 = set->sect[i].y1 = sect_interior;
        const int code = store_margin(ll, set, first, i);
        if (code < 0) return code;
    }
    return 0;
}

// Applies the records the set keeps, which it keeps no more.  The records
// of a strip may be applied in any order (see apply_op); interior columns
// are kept as bits only.
int apply_kept(fill_scan_state* ll, margin_set* set) {
    const int entries = set->entry_count, ops = set->op_count;
    set->entry_count = set->op_count = 0;
    const int code = apply_interior_columns(ll, set);
    if (code < 0) return code;
    clear_columns(set->cols);
    for (int k = 0; k < entries; ++k) {
        const int code = apply_entry(ll, set, set->entries[k]);
        if (code < 0) return code;
    }
    for (int k = 0; k < ops; ++k) {
        const int code = apply_op(ll, set, set->ops[k]);
        if (code < 0) return code;
    }
    return 0;
}

// A set that can keep no more records applies those it keeps, and the rest
// of the strip's as they come.
int go_eager(fill_scan_state* ll, margin_set* set) {
    set->eager = true;
    return apply_kept(ll, set);
}

// Takes an entry: kept with the strip, or applied.
inline int add_entry(fill_scan_state* ll, margin_set* set, const margin_entry& e) {
    if (keeps_records(set)) {
        if (set->entry_count < margin_entries_local) {
            set->entries[set->entry_count++] = e;
            return 0;
        }
        const int code = go_eager(ll, set);
        if (code < 0) return code;
    }
    return apply_entry(ll, set, e);
}

// A record that cannot be kept: applied.
[[gnu::noinline]] int add_op_applied(fill_scan_state* ll, margin_set* set, const margin_op& op) {
    if (keeps_records(set)) {
        const int code = go_eager(ll, set);
        if (code < 0) return code;
    }
    return apply_op(ll, set, op);
}

// Takes an edge's record: kept with the strip, or applied.
inline int add_op(fill_scan_state* ll, margin_set* set, const margin_op& op) {
    if (!keeps_records(set) || set->op_count == margin_ops_local) return add_op_applied(ll, set, op);
    set->ops[set->op_count++] = op;
    set_columns(op.upper ? set->cols->upper : set->cols->lower, op.i0, op.i1);
    return 0;
}

// The columns (from the box's left) whose centre lies in [min(x0, x1),
// max(x0, x1)): [*i0, *i1), empty when *i0 >= *i1.
inline void centre_columns(const fill_scan_state* ll, fixed x0, fixed x1, int* i0, int* i1) {
    const std::int64_t xl = std::min(x0, x1), xr = std::max(x0, x1);
    *i0 = static_cast<int>((xl + 127) >> 8) - ll->bbox_left;
    *i1 = static_cast<int>((xr + 127) >> 8) - ll->bbox_left;
}

// The crossings of column centres by a slanted line whose x at the bottom
// and top of what lies in the strip are x0 and x1; dir tells on which side
// of the line the fill lies.
inline int edge_crossings(fill_scan_state* ll, margin_set* set, const active_line* alp, fixed x0, fixed x1,
                          int dir) {
    int i0, i1;
    centre_columns(ll, x0, x1, &i0, &i1);
    if (i0 >= i1) return 0;
    if (!columns_ok(ll, i0, i1)) return kq_error_unregistered;
    margin_op op{};
    op.kind = op_edge;
    op.upper = dir * (std::int64_t{alp->start.x} - alp->end.x) > 0 ? 1 : 0;
    op.i0 = i0;
    op.i1 = i1;
    op.start = alp->start;
    op.delta = alp->delta;
    return add_op(ll, set, op);
}

// The records of a span's part in the set's strip whose lines lie at l0
// and r0 at the part's bottom and at l1 and r1 at its top: where the fill
// enters the columns, and where its two lines cross column centres.
[[gnu::always_inline]] inline int record_span_part(fill_scan_state* ll, margin_set* set, const active_line* flp,
                            const active_line* alp, fixed l0, fixed r0, fixed l1, fixed r1) {
    // Most parts cross no column centre with either line and keep their
    // entry: the columns are worked out from values read once, before the
    // entry is stored (a store could otherwise make the fields read again).
    const span_part_reach r = span_part_reach_of(ll->bbox_left, l0, r0, l1, r1);
    int code;
    if (r.i0 < r.i1) {
        if (r.i0 < 0 || r.i1 > ll->bbox_width) return kq_error_unregistered;
        if (keeps_records(set) && set->entry_count < margin_entries_local)
            set->entries[set->entry_count++] = margin_entry{r.i0, r.i1, r.xmin, r.xmax};
        else if ((code = add_entry(ll, set, margin_entry{r.i0, r.i1, r.xmin, r.xmax})) < 0)
            return code;
    }
    if (r.left_crosses && (code = edge_crossings(ll, set, flp, l0, l1, 1)) < 0) return code;
    return r.right_crosses ? edge_crossings(ll, set, alp, r0, r1, -1) : 0;
}

// The columns whose centres on a boundary line a span covers, its lines
// lying at xl and xr there: from the first centre at or right of xl to the
// last left of xr, [*i0, *i1).
inline void interior_columns(const fill_scan_state* ll, fixed xl, fixed xr, int* i0, int* i1) {
    *i0 = (xl >> 8) + (((xl & ~fixed_fraction_bits) | fixed_half) < xl ? 1 : 0) - ll->bbox_left;
    *i1 = static_cast<int>((std::int64_t{xr} + 127) >> 8) - ll->bbox_left;
}

// Records the columns [i0, i1) (not empty, inside the box) of the set's
// strip as interior: as bits while the set keeps records (applied with
// them), at once otherwise.
inline int add_interior(fill_scan_state* ll, margin_set* set, int i0, int i1) {
    if (keeps_records(set)) {
        set_columns(set->cols->interior, i0, i1);
        return 0;
    }
    margin_op op{};
    op.kind = op_interior;
    op.i0 = i0;
    op.i1 = i1;
    return apply_op(ll, set, op);
}

// The columns whose centres on one of the set's boundary lines a span
// covers, its lines lying at xl and xr there, recorded as interior.
inline int record_interior(fill_scan_state* ll, margin_set* set, fixed xl, fixed xr) {
    int i0, i1;
    interior_columns(ll, xl, xr, &i0, &i1);
    if (i0 >= i1) return 0;
    if (!columns_ok(ll, i0, i1)) return kq_error_unregistered;
    return add_interior(ll, set, i0, i1);
}

// x of a span's two lines at heights of the band y .. y1, as x_at gives
// them.  The margins of one band ask for the same heights more than once
// (the top of the lower strip is the bottom of the upper one): the one
// height that is neither end of the band is worked out once.
struct span_lines {
    const active_line* flp;
    const active_line* alp;
    fixed y, y1;
    bool have_mid = false;
    fixed mid_e = 0, mid_l = 0, mid_r = 0;

    void at(fixed e, fixed* l, fixed* r) {
        if (e == y) {
            *l = flp->x_bottom;
            *r = alp->x_bottom;
            return;
        }
        if (e == y1) {
            *l = flp->x_top;
            *r = alp->x_top;
            return;
        }
        if (!have_mid || mid_e != e) {
            have_mid = true;
            mid_e = e;
            mid_l = x_at(flp, e, y, y1);
            mid_r = x_at(alp, e, y, y1);
        }
        *l = mid_l;
        *r = mid_r;
    }
};

// The part of the span in the set's strip: where the fill enters the
// columns, and where its two lines cross column centres.
int span_in_strip(fill_scan_state* ll, margin_set* set, span_lines& sl) {
    const active_line* alp = sl.alp;
    const fixed yy0 = std::max({alp->start.y, set->y, sl.y});
    const fixed yy1 = static_cast<fixed>(
        std::min<std::int64_t>({alp->end.y, sl.y1, std::int64_t{set->y} + 256}));
    if (yy0 > yy1) return 0;
    fixed l0, r0, l1, r1;
    sl.at(yy0, &l0, &r0);
    sl.at(yy1, &l1, &r1);
    return record_span_part(ll, set, sl.flp, alp, l0, r0, l1, r1);
}

}  // namespace

int margin_boundary(fill_scan_state* ll, margin_set* set, const active_line* alp, fixed x0,
                    fixed x1, fixed y0, fixed y1, int dir, fixed y, fixed yb1) {
    if (y1 < y0) return 0;
    if (alp) return edge_crossings(ll, set, alp, x_at(alp, y0, y, yb1), x_at(alp, y1, y, yb1), dir);
    // A horizontal edge: every centre it covers is crossed at y0.
    int i0, i1;
    centre_columns(ll, x0, x1, &i0, &i1);
    if (i0 >= i1) return 0;
    if (!columns_ok(ll, i0, i1)) return kq_error_unregistered;
    margin_op op{};
    op.kind = op_flat;
    op.upper = dir > 0 ? 1 : 0;
    op.i0 = i0;
    op.i1 = i1;
    op.a = y0;
    return add_op(ll, set, op);
}

int margin_span_records(fill_scan_state* ll, active_line* flp, active_line* alp, fixed y, fixed y1,
                        bool covers) {
    if (!covers) {
        // Most bands of a glyph lie between two pixel-centre lines: then
        // the band lies in the strip it ends in (set0, as start_margin_set
        // left it), so the part in the strip is the whole band and its
        // lines' x are those at the band's ends.
        const fixed l0 = flp->x_bottom, r0 = alp->x_bottom;
        const fixed l1 = y1 == y ? l0 : flp->x_top, r1 = y1 == y ? r0 : alp->x_top;
        return record_span_part(ll, &ll->margin_set0, flp, alp, l0, r0, l1, r1);
    }
    span_lines sl{flp, alp, y, y1};
    int code;
    margin_set* const set0 = &ll->margin_set0;
    margin_set* const set1 = &ll->margin_set1;
    const fixed Y = set0->y;
    if (std::int64_t{set1->y} + 256 == Y && set1->y <= y) {
        // The common band over a centre line: it crosses one, Y, from the
        // strip below it (set1, which holds y) into the strip above (set0,
        // which holds y1 and has Y for its bottom, y <= Y < y1).  Its part
        // below Y goes to set1, the part above to set0, and the columns
        // whose centres on Y it covers are interior in both.
        fixed xl, xr;
        sl.at(Y, &xl, &xr);
        if ((code = record_span_part(ll, set1, flp, alp, flp->x_bottom, alp->x_bottom, xl, xr)) < 0)
            return code;
        if ((code = record_span_part(ll, set0, flp, alp, xl, xr, flp->x_top, alp->x_top)) < 0)
            return code;
        int i0, i1;
        interior_columns(ll, xl, xr, &i0, &i1);
        if (i0 >= i1) return 0;
        if (!columns_ok(ll, i0, i1)) return kq_error_unregistered;
        if ((code = add_interior(ll, set0, i0, i1)) < 0) return code;
        return add_interior(ll, set1, i0, i1);
    }
    // Any other band over a centre line (one over several, or the first
    // after a gap in the fill): its part in the strip below (the band
    // reaches that strip's top) and in the strip it ends in, then the
    // interior, the columns whose centres on a strip's boundary line the
    // span covers.
    if ((code = span_in_strip(ll, set1, sl)) < 0) return code;
    if ((code = span_in_strip(ll, set0, sl)) < 0) return code;
    margin_set* sets[2] = {set0, set1};
    for (int k = 0; k < 2; ++k) {
        margin_set* set = sets[k];
        const std::int64_t line = std::int64_t{set->y} + (k == 0 ? 0 : 256);
        if (!(y <= line && line <= y1)) continue;
        fixed xl, xr;
        sl.at(static_cast<fixed>(line), &xl, &xr);
        if ((code = record_interior(ll, set, xl, xr)) < 0) return code;
    }
    return 0;
}

int process_h_lists(fill_scan_state* ll, active_line* plp, active_line* flp, active_line* alp,
                    fixed y, fixed y1) {
    if (y == y1) return 0;
    const bool all = !plp && !flp;
    margin_set* const set0 = &ll->margin_set0;
    margin_set* const set1 = &ll->margin_set1;
    // Lines met at the band's bottom (h_list0) lie under the fill that
    // follows them; those of the previous y (h_list1) lie over the fill
    // below them.
    for (int pass = 0; pass < 2; ++pass) {
        active_line* const list = pass == 0 ? ll->h_list0 : ll->h_list1;
        if (!list) continue;
        const int gap_dir = pass == 0 ? -1 : 1, span_dir = -gap_dir;
        const fixed e = list->start.y;
        const bool in0 = set0->y <= e && std::int64_t{e} <= std::int64_t{set0->y} + 256;
        const bool in1 = set1->y <= e && std::int64_t{e} <= std::int64_t{set1->y} + 256;
        if (!in0 && !in1) continue;
        // The lines' x at e, worked out once for both strips.
        const std::int64_t gx = plp ? x_at(plp, e, y, y1) : std::int64_t{ll->bbox_left} * fixed_1;
        const std::int64_t fx =
            flp ? x_at(flp, e, y, y1) : (std::int64_t{ll->bbox_left} + ll->bbox_width) * fixed_1;
        const std::int64_t ax = flp && alp ? x_at(alp, e, y, y1) : 0;
        for (margin_set* set : {set0, set1}) {
            if (!(set == set0 ? in0 : in1)) continue;
            auto boundary_parts = [&](std::int64_t g, std::int64_t h, int dir) {
                for (active_line* hl = list; hl; hl = hl->next) {
                    const std::int64_t a = std::max<std::int64_t>(std::min(hl->start.x, hl->end.x), g);
                    const std::int64_t b = std::min<std::int64_t>(std::max(hl->start.x, hl->end.x), h);
                    if (a > b) continue;
                    const int code = margin_boundary(ll, set, nullptr, static_cast<fixed>(a),
                                                     static_cast<fixed>(b), e, e, dir, y, y1);
                    if (code < 0) return code;
                }
                return 0;
            };
            int code;
            if (!(all && alp) && (code = boundary_parts(gx, fx, gap_dir)) < 0) return code;
            if (flp && alp && (code = boundary_parts(fx, ax, span_dir)) < 0) return code;
        }
    }
    return 0;
}

int next_margin_strip(kx_device* dev, fill_scan_state* ll, fixed Y) {
    std::swap(ll->margin_set0, ll->margin_set1);
    const int code = close_margins(dev, ll, &ll->margin_set0);
    ll->margin_set0.y = Y;
    return code;
}

void init_margin_sets(fill_scan_state* ll, section* sect0, section* sect1) {
    ll->margin_set0.sect = sect0;
    ll->margin_set1.sect = sect1;
    init_section(sect0, 0, ll->bbox_width);
    init_section(sect1, 0, ll->bbox_width);
    const bool keep = ll->bbox_width <= 64 * margin_mask_words;
    ll->margin_set0.ops = keep ? ll->local_ops0 : nullptr;
    ll->margin_set1.ops = keep ? ll->local_ops1 : nullptr;
    ll->margin_set0.entries = ll->local_entries0;
    ll->margin_set1.entries = ll->local_entries1;
    ll->margin_set0.cols = &ll->local_cols0;
    ll->margin_set1.cols = &ll->local_cols1;
    // A box too wide to keep records has no use for the bit sets.
    const int words = keep ? std::max(1, (ll->bbox_width + 63) >> 6) : 1;
    for (margin_columns* c : {&ll->local_cols0, &ll->local_cols1}) {
        c->words = words;
        clear_columns(c);
    }
}

int close_margins(kx_device* dev, fill_scan_state* ll, margin_set* set) {
    const int iy = static_cast<int>((std::int64_t{set->y} + 127) >> 8);
    int code = 0;
    if (keeps_records(set)) {
        // Kept records: a column gets a pixel only when an edge with the
        // fill below and one with the fill above cross its centre in the
        // strip and no centre of it on the strip's boundary lines is
        // inside.  Without such a column the records change no pixel.
        const margin_columns* c = set->cols;
        bool paints = false;
        for (int w = 0; w < c->words && !paints; ++w)
            paints = (c->upper[w] & c->lower[w] & ~c->interior[w]) != 0;
        if (paints) {
            if ((code = apply_kept(ll, set)) < 0) return code;
        } else {
            clear_columns(set->cols);
            set->entry_count = set->op_count = 0;
        }
    }
    set->eager = false;
    set->stored0 = set->stored1 = 0;
    for (margin* m = set->margin_list; m && code >= 0; m = m->next) {
        if (!columns_ok(ll, m->ibeg, m->iend)) return kq_error_unregistered;
        const section* sect = set->sect;
        int run_first = m->ibeg, g = row_none;
        for (int i = m->ibeg; i < m->iend && code >= 0; ++i) {
            const section& s = sect[i];
            int h = column_row(s);
            if (s.x0 > 0 && s.x1 == 256 && i + 1 < m->iend) {
                // Entered from the right only: follow the right neighbour.
                h = column_row(sect[i + 1]);
            } else if (s.x0 == 0 && s.x1 < 256) {
                continue;   // entered from the left only: joins the open run
            }
            if (h != g) {
                if (g != row_none) code = paint_margin_run(dev, ll, run_first, i, iy + g);
                run_first = i;
                g = h;
            }
        }
        if (code >= 0 && g != row_none) code = paint_margin_run(dev, ll, run_first, m->iend, iy + g);
        init_section(set->sect, m->ibeg, m->iend);
    }
    if (code < 0) return code;
    margin* next;
    for (margin* m = set->margin_list; m; m = next) {
        next = m->next;
        release_margin(ll, m);
    }
    set->margin_list = set->margin_touched = nullptr;
    return 0;
}

void free_all_margins(fill_scan_state* ll) {
    // Margins still held by a set (a fill that failed before closing them)
    // are released first, so that nothing taken from memory is lost.
    margin_set* sets[2] = {&ll->margin_set0, &ll->margin_set1};
    for (margin_set* set : sets) {
        margin* next;
        for (margin* m = set->margin_list; m; m = next) {
            next = m->next;
            release_margin(ll, m);
        }
        set->margin_list = set->margin_touched = nullptr;
    }
    margin* next;
    for (margin* m = ll->free_margin_list; m; m = next) {
        next = m->next;
        if (!is_local_margin(ll, m)) kq_free_object(ll->memory, m, "filling contiguity margin");
    }
    ll->free_margin_list = nullptr;
}

}  // namespace corvane
