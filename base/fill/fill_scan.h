// The records shared by the stages of the fill engine.
//
// A fill turns a path in fixed device coordinates into rectangles and
// trapezoids.  kx_general_fill_path (fill_setup.cpp) decides how, walks the
// path's contours into pending lines (contour_scan.cpp), and a scan loop
// (trapezoid_spot.cpp, or the scan-line filler) moves those lines into the
// x-ordered active list as it climbs, painting what lies between them.
//
// Everything here lives on the stack of one fill: the scan state keeps 20
// active lines, 20 margins, two 100-column section arrays, 20 winding
// counters and the margin records of two strips of its own so that small
// fills (glyphs above all) allocate nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device.h"
#include "base/device/mem_spans.h"
#include "base/geom/fixed.h"
#include "base/memory/memory.h"
#include "base/path/flatten.h"
#include "base/path/segment.h"

namespace corvane {

struct kx_device_color;
struct fill_scan_state;

// ---- Pixel conversions used all over the fill --------------------------------

// The pixel whose boundary is nearest to v (an exact half rounds down).
inline int fill_pixround(std::int64_t v) { return static_cast<int>((v + 127) >> 8); }
// The same, kept in fixed units (64 bits: sums near the ends of the range).
inline std::int64_t fill_pixround_fixed(std::int64_t v) { return (v + 127) & ~std::int64_t{255}; }

// A sum moved back into the fixed range: an edge within the fill adjust of
// the range's ends (8 million pixels from the page) is held at the end.
inline fixed fill_sat(std::int64_t v) {
    return v > max_fixed ? max_fixed : v < min_fixed ? min_fixed : static_cast<fixed>(v);
}

// ---- Active lines ---------------------------------------------------------------

// One edge of the fill: a line segment, or the current flattened piece of a
// curve, oriented bottom to top in the line's direction of travel.
struct active_line {
    // The fields every band reads come first, so that a walk of a long x
    // list touches as few cache lines as it can.
    active_line* prev;           // y list while pending, x list while active
    active_line* next;
    kq_fixed_point start, end;   // the current piece
    kq_fixed_point delta;        // end - start
    fixed x_bottom, x_top;       // x at the bottom and top of the band
    int direction;               // 1 up with the path, -1 against it, 0 horizontal
    int more_pieces;             // pieces beyond the current one
    fixed fast_y_limit;          // largest y whose x fits 32-bit arithmetic
    fixed floor_bias;            // makes the truncating division a floor
    // Row by row (trapezoid_spot.cpp): when row_ready is set, the exact x
    // at the bottom of the band being scanned is row_x + row_r / delta.y
    // (0 <= row_r < delta.y), and one pixel row up adds
    // row_dq + row_dr / delta.y.  Cleared on insertion, for a new piece and
    // when the scan leaves its row-by-row mode.
    std::int64_t row_x, row_r, row_dq, row_dr;
    int row_ready;
    int walk_back;               // fi is walked backwards (a downward part of a curve
                                 // whose walk began at its start)
    segment* pseg;               // segment whose point is the top of what is walked
    int x_monotonic, y_monotonic;
    kx_flattened_iterator fi;    // the pieces of the line or curve
    int contour_count;           // contour the line belongs to
    active_line* alloc_next;     // chain of the blocks of lines taken from memory (first lines)
};
static_assert(std::is_trivially_copyable_v<active_line>);
extern const kq_struct_type_t st_active_line;   // "active_line"

inline constexpr int al_dir_up = 1;
inline constexpr int al_dir_down = -1;
inline constexpr int al_dir_horizontal = 0;

// x of the line at y: floor(delta.x (y - start.y) / delta.y) + start.x.
inline fixed al_x_at_y(const active_line* alp, fixed y) {
    // A vertical line (a stem) needs no division.
    if (y == alp->end.y || alp->delta.x == 0) return alp->end.x;
    if (y <= alp->fast_y_limit) {
        // Within the fast limit the product plus the bias fits 32 bits.
        const std::int32_t num = static_cast<std::int32_t>(
            static_cast<std::int64_t>(y - alp->start.y) * alp->delta.x + alp->floor_bias);
        return num / alp->delta.y + alp->start.x;
    }
    const std::int64_t num = static_cast<std::int64_t>(y) - alp->start.y;
    std::int64_t prod = num * alp->delta.x;
    std::int64_t q = prod / alp->delta.y;
    if ((prod % alp->delta.y != 0) && ((prod < 0) != (alp->delta.y < 0))) --q;
    return static_cast<fixed>(q + alp->start.x);
}

// ---- Contiguity margins (records only; kept by the pseudo-rasterizing fill) --

struct section {
    std::int16_t y0, y1;   // lowest and highest fill in the column; -1 none, -2 interior
    std::int16_t x0, x1;   // leftmost and rightmost fill; 256 and 0 for none
};
static_assert(std::is_trivially_copyable_v<section>);
extern const kq_struct_type_t st_section;   // "section"

struct margin {
    int ibeg, iend;        // columns [ibeg, iend) from the box's left
    margin* prev;
    margin* next;
};
extern const kq_struct_type_t st_margin;    // "margin"

// One record of a strip kept until the strip closes (see fill_margin.cpp):
// where a slanted or a horizontal edge crosses column centres, or the
// columns whose centre on a strip's boundary line is inside.
struct margin_op {
    std::int16_t kind;
    std::int16_t upper;          // an edge's crossings: the fill lies below them
    int i0, i1;                  // the columns, from the box's left
    fixed a;                     // a horizontal edge: its height
    kq_fixed_point start, delta; // a slanted edge: its current piece
};
static_assert(std::is_trivially_copyable_v<margin_op>);

// Where the fill enters the columns [i0, i1) of a strip: from xmin in the
// first, up to xmax in the last (one for every span in the strip).
struct margin_entry {
    int i0, i1;
    fixed xmin, xmax;
};

inline constexpr int margin_ops_local = 64;        // records a strip keeps before it applies them at once
inline constexpr int margin_entries_local = 128;   // ... and entries
inline constexpr int margin_mask_words = 8;    // columns the kept records cover: 512 (any
                                                // pseudo-rasterized fill is narrower)

// The columns of a strip crossed by an edge with the fill below it, by one
// with the fill above, and those whose centre on a boundary line of the
// strip is inside, as bit sets.
struct margin_columns {
    std::uint64_t upper[margin_mask_words], lower[margin_mask_words], interior[margin_mask_words];
    int words;   // the words the box's columns take (all a strip may set)
};

struct margin_set {
    fixed y;               // the strip's bottom: a pixel-centre line
    margin* margin_list;
    margin* margin_touched;
    section* sect;
    // Records kept (when ops is set and the set is not eager): most strips
    // paint no margin pixel, and whether one does follows from the columns
    // crossed by edges and those with an interior centre (cols); only then
    // are the records applied to the sections.
    margin_op* ops = nullptr;
    int op_count = 0;
    margin_entry* entries = nullptr;   // with ops
    int entry_count = 0;
    bool eager = false;            // records applied as they come
    int stored0 = 0, stored1 = 0;  // columns stored last where the fill enters: records within add none
    margin_columns* cols = nullptr;   // with ops
};

// ---- The fill set-up and the scan state -------------------------------------------

struct fill_setup {
    int pseudo_rasterize;
    fixed y_min, y_max;
    const kx_device_color* pdevc;
    kq_logical_operation lop;
    int paint_direct;            // rectangles through fill_rectangle with the pure index
    fixed fixed_flat;
    int by_trapezoids;
    fixed adjust_left, adjust_right, adjust_below, adjust_above;
    kx_device* dev;
    const kq_fixed_rect* pbox;   // the path box grown by the adjust
    int spot_analysis;
    int rule;                    // -1 nonzero, 1 even-odd: a mask on winding sums
    dev_proc_fill_rectangle rect_proc;   // when paint_direct
    dev_proc_fill_trapezoid trap_proc;
    // paint_direct with the default trapezoid filler: the scan may hand a
    // trapezoid to that filler's walk itself (with spans, its rows written
    // straight into the scan lines), the pixels the filler would give.
    int rows_for_traps;
    // paint_direct into a plain memory device: the rows the trapezoid walk
    // gives are written into its scan lines instead of fill_rectangle.
    mem_row_spans spans;
};

inline constexpr int max_local_active = 20;
inline constexpr int active_block_lines = 32;   // lines in each block taken from memory
inline constexpr int max_local_margins = 20;
inline constexpr int max_local_sections = 100;
inline constexpr int max_local_windings = 20;

struct fill_scan_state {
    kq_memory_t* memory;
    active_line* active_area;    // chain of the blocks of lines from memory
    active_line* next_active;    // next unused line (local or in the newest block)
    active_line* limit;
    int close_count;             // temporary closes linked into the path
    active_line* y_list;         // pending lines by start y
    active_line* y_line;         // finger: the last insertion
    active_line x_head;          // head of the x list (x_bottom = min_fixed)
    active_line* h_list0;        // horizontal lines at the current y
    active_line* h_list1;        // ... and at the previous one
    margin_set margin_set0, margin_set1;
    margin* free_margin_list;
    int* windings;               // smart winding counters, or none
    int local_margin_alloc_count;
    int bbox_left, bbox_width;   // columns of the path box
    int main_dir;                // scratch of the contour walk
    fixed y_break;               // lowest y above y_max where a piece starts or ends
    const fill_setup* fo;
    int contour_count;
    path* scanned_path;          // the path add_y_list walked, and
    int first_contour;           // contour_count when it began
    std::uint64_t order_steps;   // lines walked past to keep the x list in order
    active_line local_active[max_local_active];
    margin local_margins[max_local_margins];
    section local_section0[max_local_sections];
    section local_section1[max_local_sections];
    int local_windings[max_local_windings];
    margin_op local_ops0[margin_ops_local];
    margin_op local_ops1[margin_ops_local];
    margin_entry local_entries0[margin_entries_local];
    margin_entry local_entries1[margin_entries_local];
    margin_columns local_cols0, local_cols1;
};

// Empty lists, local records free, y break at the fixed maximum.
void init_fill_scan_state(fill_scan_state* ll, kq_memory_t* memory);
// When set, each general fill adds its scan's order_steps to it (tests see
// there how the work of keeping the x list in order grows with a path).
extern std::uint64_t* fill_order_steps_tally;

// ---- Active-line operations -----------------------------------------------------

// -1, 0 or 1: the order of two lines in the x list.
int x_order(const active_line* lp1, const active_line* lp2);
// The same decided exactly at y: by the lines' exact x there, and only where
// they meet by how they lean.
int x_order_at(const active_line* lp1, const active_line* lp2, fixed y);
// x_order_at for lines whose x_bottom holds the floor of their exact x at
// y (every line of the trapezoid scan's x list at the bottom of a band):
// different floors decide at once, equal ones exactly.
inline int x_order_by_floor(const active_line* lp1, const active_line* lp2, fixed y) {
    if (lp1->x_bottom != lp2->x_bottom) return lp1->x_bottom < lp2->x_bottom ? -1 : 1;
    return x_order_at(lp1, lp2, y);
}
// Whether two lines rank alike at y: the same floor and exact x there, and
// pieces pointing one way (one a positive multiple of the other, or both
// points), so that every comparison with a third line comes out the same
// for both.  The cheap tests come first.
inline bool rank_alike_at(const active_line* a, const active_line* b, fixed y) {
    auto sign = [](fixed v) { return (v > 0) - (v < 0); };
    return a->x_bottom == b->x_bottom && sign(a->delta.x) == sign(b->delta.x) &&
           sign(a->delta.y) == sign(b->delta.y) && x_order_at(a, b, y) == 0;
}
void insert_y_line(fill_scan_state* ll, active_line* alp);
// Where the insertions into the x list at one y went, so that the next one
// seldom walks far: the line inserted last, and the latest line of each of
// the runs of lines that rank alike begun at this y (many copies of one
// contour make such runs, and their lines come in turn: one for each run),
// the last few of them.  Kept for a whole scan, and moved on to each new y
// at no cost.
struct x_insert_hint {
    static constexpr int max_runs = 16;
    struct run {
        active_line* lead;    // the latest line of the run
        fixed x;              // where the run starts
        std::uint64_t used;   // when a line joined it last
    };
    active_line* last = nullptr;
    std::uint64_t count = 0;   // lines inserted
    int runs = 0;              // runs at this y: the first in run_leads
    run run_leads[max_runs];
    void next_row() {
        last = nullptr;
        runs = 0;
    }
};
// Inserts a line starting at its start.y into the x list in order there:
// just before the lines that rank alike with it, as a walk from the head
// would.  `hint`, when given, holds what the insertions at the same y did
// (moved on to each new y with next_row) and is updated; no line may leave
// the x list between such calls.  floors_at_y: every listed line's
// x_bottom is the floor of its x there (the trapezoid scan), which decides
// most comparisons at once.
void insert_x_new(active_line* alp, fill_scan_state* ll, x_insert_hint* hint = nullptr,
                  bool floors_at_y = false);
// A record for a new line: local first, then from memory; none on failure.
active_line* make_al(fill_scan_state* ll);
int add_y_line_aux(segment* prev_lp, segment* lp, const kq_fixed_point* curr,
                   const kq_fixed_point* prev, int dir, fill_scan_state* ll);
int init_al(active_line* alp, segment* s0, segment* s1, const fill_scan_state* ll);

// Sets the piece from start to end: delta, the floor bias and the limit of
// al_x_at_y's 32-bit arithmetic.
inline void set_al_piece(active_line* alp, kq_fixed_point start, kq_fixed_point end) {
    alp->start = start;
    alp->end = end;
    alp->delta.x = end.x - start.x;
    alp->delta.y = end.y - start.y;
    alp->floor_bias = alp->delta.x >= 0 ? 0 : 1 - alp->delta.y;
    // How far above the start al_x_at_y's product and bias still fit 32
    // bits.  Any bound under the exact one gives the same x (past it the
    // 64-bit road computes the same floor), so a shift by the bit length of
    // |dx| stands in for a division on every piece.
    const std::int64_t dx = alp->delta.x;
    const std::uint64_t adx = static_cast<std::uint64_t>(dx < 0 ? -dx : dx) | 1;
    const int bits = 64 - __builtin_clzll(adx);
    const std::int64_t room = std::int64_t{0x7fffffff} + alp->floor_bias;
    const std::int64_t limit = (room >> bits) + alp->start.y;
    alp->fast_y_limit = limit > max_fixed ? max_fixed : limit < min_fixed ? min_fixed : static_cast<fixed>(limit);
}

// Takes the line's next piece from its iterator (when move is set; the
// iterator's piece as it is otherwise), oriented in the line's direction.
// Inline: every piece of every curve passes here.
inline int step_al(active_line* alp, bool move) {
    if (!alp->walk_back) {
        if (move) {
            const int code = kx_flattened_iterator__next(&alp->fi);
            if (code < 0) return code;
            alp->more_pieces = code;
        }
        set_al_piece(alp, alp->fi.prev_point, alp->fi.point);
        return 0;
    }
    if (move) {
        const int code = kx_flattened_iterator__prev(&alp->fi);
        if (code < 0) return code;
        alp->more_pieces = code;
    }
    set_al_piece(alp, alp->fi.point, alp->fi.prev_point);
    return 0;
}
// 1 when the line left the x list, 0 when it goes on, or an error.
int end_x_line(active_line* alp, fill_scan_state* ll);
// Unlinks an active line from the x list.
inline void unlink_x_line(active_line* alp) {
    alp->prev->next = alp->next;
    if (alp->next) alp->next->prev = alp->prev;
}

// ---- Stages -------------------------------------------------------------------------

// Walks every contour of the path into pending lines (closing open subpaths
// temporarily; close_count tells how many).
int add_y_list(path* ppath, fill_scan_state* ll);
// Walks the contours of the path add_y_list walked again, into new pending
// lines as they were then (the records the first walk took from memory stay
// chained to be freed with the fill).
int rescan_y_list(fill_scan_state* ll);
// Removes the temporary closes added by add_y_list.
void unclose_path(path* ppath, int count);

int spot_into_trapezoids(fill_scan_state* ll, fixed band_mask);

// A pseudo-rasterized fill painted directly into a plain memory device,
// unclipped, with its path walked as it is: filled row by row from the
// pixel centres inside, and the contiguity margins worked out as the band
// scan works them out, when that provably paints the pixels the band scan
// would (glyph_rows.cpp).  0 when filled, 1 when the band scan must fill the
// path (the pixels painted so far are among those it paints), or an error.
// box is the path's box.
int fill_glyph_by_rows(const path* ppath, const fill_setup* fo, const kq_fixed_rect& box);
// Whether fills take that way at all (tests switch it off to compare).
extern bool fill_glyph_rows_enabled;
int spot_into_scan_lines(fill_scan_state* ll, fixed band_mask);

// Crossing detection for the band from y to *y_top (which it may lower).
void intersect_al(fill_scan_state* ll, fixed y, fixed* y_top, int draw, bool all_bands);

// Contiguity margins of the pseudo-rasterizing fill.
void init_section(section* sect, int i0, int i1);
// Sets the margin sets' sections (and, for a box narrow enough, their
// kept records) before the scan.
void init_margin_sets(fill_scan_state* ll, section* sect0, section* sect1);
// Moves the margin sets on to the strip whose bottom is the centre line Y:
// the strip of set0 becomes set1's, and the one set1 held is closed.
int next_margin_strip(kx_device* dev, fill_scan_state* ll, fixed Y);
// Moves the margin sets on to the strip a band ending at y0 ends in (most
// bands end in the strip the one before them ended in: a test inline).
inline int start_margin_set(kx_device* dev, fill_scan_state* ll, fixed y0) {
    const fixed Y = static_cast<fixed>(((std::int64_t{y0} + 127) & ~std::int64_t{255}) - 128);
    if (ll->margin_set0.y == Y) return 0;
    return next_margin_strip(dev, ll, Y);
}
// Whether a set keeps its records for the strip's close (rather than
// applying each at once).
inline bool keeps_records(const margin_set* set) { return set->ops && !set->eager; }

// Where a span's part reaches in the margin columns, its lines lying at l0
// and r0 at the part's bottom and at l1 and r1 at its top: the fill enters
// columns [i0, i1) (counted from bbox_left) between xmin and xmax, and
// whether its left and right lines cross a column centre.
struct span_part_reach {
    fixed xmin, xmax;
    int i0, i1;
    bool left_crosses, right_crosses;
};
inline span_part_reach span_part_reach_of(int bbox_left, fixed l0, fixed r0, fixed l1, fixed r1) {
    const fixed xmin = l0 < l1 ? l0 : l1, lmax = l0 < l1 ? l1 : l0;
    const fixed rmin = r0 < r1 ? r0 : r1, xmax = r0 < r1 ? r1 : r0;
    return {xmin,
            xmax,
            (xmin >> 8) - bbox_left,
            static_cast<int>((std::int64_t{xmax} + 255) >> 8) - bbox_left,
            ((std::int64_t{xmin} + 127) >> 8) < ((std::int64_t{lmax} + 127) >> 8),
            ((std::int64_t{rmin} + 127) >> 8) < ((std::int64_t{xmax} + 127) >> 8)};
}

// The span between flp and alp in the band y0 .. y1, in the strip the band
// ends in and, when the band covers a pixel-centre row, in the strip below.
int margin_span_records(fill_scan_state* ll, active_line* flp, active_line* alp, fixed y0, fixed y1,
                        bool covers);
// margin_span_records, with its commonest case inline: a band between two
// centre lines (it lies in set0's strip) whose lines cross no column centre
// there, while the set keeps its records and has room: the span's part
// only notes where the fill enters the columns (see record_span_part).
inline int margin_span(fill_scan_state* ll, active_line* flp, active_line* alp, fixed y0, fixed y1,
                       bool covers) {
    if (!covers) {
        margin_set* const set = &ll->margin_set0;
        const fixed l0 = flp->x_bottom, r0 = alp->x_bottom;
        const fixed l1 = y1 == y0 ? l0 : flp->x_top, r1 = y1 == y0 ? r0 : alp->x_top;
        const span_part_reach r = span_part_reach_of(ll->bbox_left, l0, r0, l1, r1);
        if (!r.left_crosses && !r.right_crosses) {
            if (r.i0 >= r.i1) return 0;   // no column entered, no centre crossed
            if (r.i0 >= 0 && r.i1 <= ll->bbox_width && keeps_records(set) &&
                set->entry_count < margin_entries_local) {
                set->entries[set->entry_count++] = margin_entry{r.i0, r.i1, r.xmin, r.xmax};
                return 0;
            }
        }
    }
    return margin_span_records(ll, flp, alp, y0, y1, covers);
}
int process_h_lists(fill_scan_state* ll, active_line* plp, active_line* flp, active_line* alp,
                    fixed y0, fixed y1);
int close_margins(kx_device* dev, fill_scan_state* ll, margin_set* ms);
void free_all_margins(fill_scan_state* ll);

}  // namespace corvane
