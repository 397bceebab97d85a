// Painting the HP-GL/2 current path.
#include "pcl/hpgl/hpgl_draw.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <cmath>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/diag.h"
#include "base/core/util_math.h"
#include "base/geom/matrix.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/path/path_util.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/line_params.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "base/state/state_rop.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"

namespace corvane {

namespace {

// LA join 1-6 and end 1-4 to the library's joins and caps.
constexpr int join_map[6] = {kq_join_miter, kq_join_miter, kq_join_triangle,
                             kq_join_round, kq_join_bevel, kq_join_none};
constexpr int cap_map[4] = {kq_cap_butt, kq_cap_square, kq_cap_triangle, kq_cap_round};

// The solid dot of a zero-length segment, in absolute units.
constexpr double solid_dot_length = 0.00098;

// Hatch lines of one pass never exceed this many, whatever the spacing.
constexpr int max_hatch_lines = 1 << 20;

// ---- Colour sources --------------------------------------------------------------------
// The pattern sources by fill type and screened-vector type are called with
// (state, value, pen); the solid pen is fill type 1's.
int set_pen(pcl_state_t* pcs, int pen, int)
{
    return hpgl_set_pen_color(pcs, pen);
}

const char illegal_fill[] = "hpgl_set_drawing_color: internal error illegal fill\n";

bool vector_rop_allowed(int rop)
{
    return rop == 0 || rop == 160 || rop == 170 || rop == 240 || rop == 250 || rop == 255;
}

// ---- Line parameters -------------------------------------------------------------------

int set_dashes(pcl_state_t* pcs)
{
    const hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    const int type = g.line_type.type;
    if (g.line_type.is_solid || type == 0 || type < -8 || type > 8) {
        const int code = kq_setdash(pgs, nullptr, 0, 0.0);
        return code < 0 ? code : kq_setdotlength(pgs, solid_dot_length, 1);
    }
    int code = kq_setdotlength(pgs, 0.0, 0);
    if (code < 0)
        return code;
    const hpgl_line_pattern_t& entry = type > 0 ? g.fixed_line_type[type - 1] : g.adaptive_line_type[-type - 1];
    code = kq_setdashadapt(pgs, type < 0);
    if (code < 0)
        return code;
    const float length = static_cast<float>(hpgl_get_line_pattern_length(pcs));
    int count = std::clamp(entry.count, 0, 20);
    float dash[20];
    double total = 0;
    for (int i = 0; i < count; ++i) {
        dash[i] = static_cast<float>(length * entry.gap[i]);
        if (!(dash[i] >= 0) || !std::isfinite(dash[i]))
            dash[i] = 0;
        total += dash[i];
    }
    double offset = length * g.line_type.pattern_offset;
    if (count > 1 && (count & 1)) {
        --count;
        dash[0] += dash[count];
        offset += dash[count];
    }
    // A pattern of no length (a zero scale, say) draws solid lines.
    if (count == 0 || !(total > 0) || !std::isfinite(total))
        return kq_setdash(pgs, nullptr, 0, 0.0);
    return kq_setdash(pgs, dash, static_cast<std::uint32_t>(count), offset);
}

int set_line_params(pcl_state_t* pcs, int* mode)
{
    const hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    const double w = hpgl_get_pen_width(pcs, hpgl_get_selected_pen(pcs));
    const double miter = std::max(1.0, double(g.miter_limit));
    int code = 0;
    auto ok = [&](int c) {
        if (code >= 0 && c < 0)
            code = c;
    };
    if (w > hpgl_default_pen_width) {
        if (*mode == hpgl_rm_polygon || *mode == hpgl_rm_hatch_fill) {
            ok(kq_setlinejoin(pgs, kq_join_round));
            ok(kq_setlinecap(pgs, kq_cap_round));
            ok(kq_setmiterlimit(pgs, miter));
            return code;
        }
        if (*mode > hpgl_rm_hatch_fill) {
            errprintf_nomem("warning no hpgl rendering mode set using vector mode\n");
            *mode = hpgl_rm_vector;
        }
        const int join = g.line_join >= 1 && g.line_join <= 6 ? join_map[g.line_join - 1] : kq_join_miter;
        const int cap = g.line_end >= 1 && g.line_end <= 4 ? cap_map[g.line_end - 1] : kq_cap_butt;
        ok(kq_setlinejoin(pgs, join));
        ok(kq_setlinecap(pgs, cap));
        ok(kq_setlinewidth(pgs, w));
        ok(kq_setmiterlimit(pgs, miter));
        return code;
    }
    ok(kq_setlinejoin(pgs, kq_join_miter));
    ok(kq_setlinecap(pgs, kq_cap_butt));
    ok(kq_setlinewidth(pgs, w));
    ok(kq_setmiterlimit(pgs, 5.0));
    return code;
}

// The plotter-unit CTM without the plot-size scale (widths and dash lengths
// are in plotter units); 1 when it maps everything to a point.
int set_stroke_ctm(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    const int scaling = g.scaling_type;
    g.scaling_type = 2;
    const int code = hpgl_set_plu_ctm(pcs);
    g.scaling_type = scaling;
    if (code < 0)
        return code;
    kq_matrix m;
    kq_currentmatrix(pcs->pgs, &m);
    return double(m.xx) * m.yy - double(m.xy) * m.yx == 0 ? 1 : 0;
}

// A zero frame or plot size maps every point to one place: nothing can
// reach the page.
bool frame_collapsed(const hpgl_state_t& g)
{
    return g.picture_frame.width == 0 || g.picture_frame.height == 0 || g.plot_width == 0 || g.plot_height == 0;
}

int fill_path(pcl_state_t* pcs, bool nonzero)
{
    pcl_mark_page_for_path(pcs);
    const int code = nonzero ? kq_fill(pcs->pgs) : kq_eofill(pcs->pgs);
    return code < 0 ? code : 0;
}

// The colour of fill type FT for polygons and character fills: the colour
// procedure's result; `impossible` for a type without one (a message,
// nothing set).
int set_fill_type_color(pcl_state_t* pcs, int pen, bool* impossible)
{
    *impossible = false;
    const hpgl_state_t& g = pcs->g;
    const int t = g.fill.type;
    if (t == 3 || t == 4)
        return set_pen(pcs, pen, 0);
    const pcl_gl_pattern_set_proc_t proc = pcl_pattern_get_proc_FT(t);
    if (!proc) {
        errprintf_nomem(illegal_fill);
        *impossible = true;
        return 0;
    }
    switch (t) {
    case 1:
    case 2: return proc(pcs, pen, 0);
    case 10: return proc(pcs, g.fill.shading, pen);
    case 11:
        if (pcs->personality == pcl5e)
            return proc(pcs, -g.fill.raster_fill_index, 1);
        return proc(pcs, g.fill.use_pen ? -g.fill.raster_fill_index : g.fill.raster_fill_index, pen);
    case 21: return proc(pcs, g.fill.pattern_type, pen);
    default: return proc(pcs, g.fill.pattern_id, pen);
    }
}

// Fills the current path and keeps it for an edge stroked after.
int fill_keeping_path(pcl_state_t* pcs, bool nonzero)
{
    int code = pcl_gsave(pcs);
    if (code < 0)
        return code;
    code = fill_path(pcs, nonzero);
    const int c2 = pcl_grestore(pcs);
    return code < 0 ? code : c2 < 0 ? c2 : 0;
}

// Strokes the edges of character outlines in the solid colour of the edge
// pen, in plotter units.
int stroke_character_edge(pcl_state_t* pcs, double width)
{
    kq_state* pgs = pcs->pgs;
    int code = hpgl_set_pen_color(pcs, hpgl_get_character_edge_pen(pcs));
    if (code < 0)
        return code;
    kq_matrix saved;
    kq_currentmatrix(pgs, &saved);
    if ((code = hpgl_set_plu_ctm(pcs)) >= 0 && (code = kq_setlinewidth(pgs, width)) >= 0) {
        pcl_mark_page_for_path(pcs);
        code = kq_stroke(pgs);
    }
    kq_setmatrix(pgs, &saved);
    return code < 0 ? code : 0;
}

// Character outlines by the character fill mode.
int paint_characters(pcl_state_t* pcs)
{
    const hpgl_state_t& g = pcs->g;
    const pcl_font_selection_t& r = g.font_selection[g.font_selected & 1];
    const pl_font_t* font = g.font ? g.font : r.font;
    // Intellifont outlines fill by the even-odd rule, all others non-zero.
    const bool nonzero = !font || font->scaling_technology != plfst_Intellifont;
    const bool hatched = g.fill.type == 3 || g.fill.type == 4;
    const bool edge = !g.bitmap_fonts_allowed;
    double sx = 0, sy = 0;
    hpgl_current_char_scale(pcs, &sx, &sy);
    const double edge_width = std::min(std::fabs(sx), std::fabs(sy)) * 0.0375 * 0.2835;
    int code = 0;
    switch (g.char_fill_mode) {
    case 0:
        if (!edge)
            return fill_path(pcs, nonzero);
        if ((code = fill_keeping_path(pcs, nonzero)) < 0)
            return code;
        return stroke_character_edge(pcs, edge_width);
    case 1:
        if (!edge)
            return hpgl_clear_current_path(pcs);
        return stroke_character_edge(pcs, edge_width);
    case 2:
        if (hatched)
            return hpgl_clear_current_path(pcs);   // the hatch is drawn
        return fill_path(pcs, nonzero);
    case 3:
        if (!hatched) {
            if ((code = pcl_gsave(pcs)) < 0)
                return code;
            code = kq_setfilladjust(pcs->pgs, 0, 0);
            if (code >= 0)
                code = fill_path(pcs, nonzero);
            const int c2 = pcl_grestore(pcs);
            if (code < 0 || c2 < 0)
                return code < 0 ? code : c2;
        }
        if (!edge)
            return hpgl_clear_current_path(pcs);
        if ((code = kq_setrasterop(pcs->pgs, 252)) < 0)
            return code;
        return stroke_character_edge(pcs, r.params.height_4ths * 0.0375);
    default:
        return hpgl_clear_current_path(pcs);
    }
}

// Strokes the current path.  A dash pattern finer than the library will
// walk along it (a pattern length of 0.0001% on a long line) draws the line
// solid rather than ending the job.
int stroke_current_path(kq_state* pgs)
{
    int code = kq_stroke(pgs);
    if (code == kq_error_limitcheck && pgs->line_params.dash_params.pattern_size != 0) {
        if ((code = kq_setdash(pgs, nullptr, 0, 0.0)) >= 0)
            code = kq_stroke(pgs);
    }
    return code;
}

// What stroking one hatch line set up, for the other lines of its pass:
// every line sets the same colour, pattern, raster operation, line
// attributes and matrices, and differs only in its ends and dash phase.
struct hatch_line_state {
    bool ready = false;   // a line got as far as its stroke
    kq_matrix user;       // the CTM its ends were given in
    kq_matrix stroke;     // the CTM it was stroked in
};

int draw_path(pcl_state_t* pcs, int mode, hatch_line_state* kept);

}  // namespace

int hpgl_get_poly_render_mode(const pcl_state_t* pcs)
{
    const int t = pcs->g.fill.type;
    return t == 3 || t == 4 ? hpgl_rm_hatch_fill : hpgl_rm_polygon;
}

// ---- Pens -----------------------------------------------------------------------------

int hpgl_number_of_pens(const pcl_state_t* pcs)
{
    const pcl_palette_t* ppalet = pcs->ppalet;
    if (!ppalet || !ppalet->pindexed)
        return 2;   // what the default palette has
    return std::clamp(pcl_cs_indexed_get_num_entries(ppalet->pindexed), 1, hpgl_max_pens);
}

float hpgl_get_pen_width(const pcl_state_t* pcs, int pen)
{
    const pcl_palette_t* ppalet = pcs->ppalet;
    if (!ppalet || !ppalet->pindexed || pen < 0 || pen >= hpgl_number_of_pens(pcs))
        return hpgl_default_pen_width;
    return ppalet->pindexed->pen_widths[pen];
}

int hpgl_set_pen_color(pcl_state_t* pcs, int pen)
{
    return pcl_pattern_get_proc_FT(1)(pcs, pen, 0);
}

int hpgl_get_selected_pen(const pcl_state_t* pcs)
{
    const int n = hpgl_number_of_pens(pcs);
    int p = pcs->g.selected_pen;
    if (p < 0 || p >= n) {
        p %= n;
        if (p < 0)
            p += n;
    }
    return p;
}

// ---- Scales ---------------------------------------------------------------------------

double hpgl_width_scale(const pcl_state_t* pcs)
{
    const hpgl_state_t& g = pcs->g;
    if (g.picture_frame.width == 0 || g.picture_frame.height == 0 || g.plot_width == 0 || g.plot_height == 0) {
        errprintf_nomem("bad picture frame coordinates\n");
        return 0.0;
    }
    const double sx = g.plot_size_horizontal_specified ? double(g.picture_frame.width) / g.plot_width : 1.0;
    const double sy = g.plot_size_vertical_specified ? double(g.picture_frame.height) / g.plot_height : 1.0;
    return std::min(sx, sy);
}

double hpgl_get_line_pattern_length(const pcl_state_t* pcs)
{
    const hpgl_state_t& g = pcs->g;
    const double p = g.line_type.pattern_length;
    if (g.line_type.pattern_length_relative == 1)
        return p * 40.0;
    if (g.scaling_type == 1) {
        kq_matrix m;
        hpgl_compute_user_units_to_plu_ctm(pcs, &m);
        kq_point a, b;
        kq_point_transform(g.scaling_params.xmin, g.scaling_params.ymin, &m, &a);
        kq_point_transform(g.scaling_params.xmax, g.scaling_params.ymax, &m, &b);
        return p / 100.0 * std::hypot(b.x - a.x, b.y - a.y);
    }
    return p / 100.0 * std::hypot(g.p2_x - g.p1_x, g.p2_y - g.p1_y) * hpgl_width_scale(pcs);
}

// ---- Drawing ----------------------------------------------------------------------------

int hpgl_set_drawing_color(pcl_state_t* pcs, int mode)
{
    const hpgl_state_t& g = pcs->g;
    const int pen = hpgl_get_selected_pen(pcs);
    int code = 0;
    bool impossible = false;
    switch (mode) {
    case hpgl_rm_vector:
    case hpgl_rm_clip_and_fill_polygon: {
        const pcl_gl_pattern_set_proc_t proc = pcl_pattern_get_proc_SV(g.screen.type);
        int value = 0;
        switch (g.screen.type) {
        case 0: value = pen; break;
        case 1: value = g.screen.shading; break;
        case 2: value = g.screen.use_pen ? -g.screen.raster_fill_index : g.screen.raster_fill_index; break;
        case 21: value = g.screen.pattern_type; break;
        case 22: value = g.screen.pattern_id; break;
        default: break;
        }
        if (!proc) {
            errprintf_nomem(illegal_fill);
            return 1;
        }
        code = proc(pcs, value, g.screen.type == 0 ? 0 : pen);
        break;
    }
    case hpgl_rm_character:
        // By the character fill mode: solid pen for 0 and 1 (the edge pen
        // comes when painting); the fill type for 2 and 3, hatching drawn
        // here.
        switch (g.char_fill_mode) {
        case 0:
        case 1: code = set_pen(pcs, pen, 0); break;
        case 2:
        case 3:
            if (g.fill.type == 3 || g.fill.type == 4)
                return hpgl_polyfill_using_current_line_type(pcs, mode);
            code = set_fill_type_color(pcs, pen, &impossible);
            if (impossible)
                return 1;
            break;
        default: errprintf_nomem(illegal_fill); return 0;
        }
        break;
    case hpgl_rm_polygon:
        code = set_fill_type_color(pcs, pen, &impossible);
        if (impossible)
            return 1;
        break;
    case hpgl_rm_hatch_fill:
        return hpgl_polyfill_using_current_line_type(pcs, mode);
    default:
        errprintf_nomem("hpgl_set_drawing_color: internal error illegal mode\n");
        return 1;
    }
    if (code < 0)
        return code;
    int rop = pcs->logical_op & 0xff;
    if ((mode == hpgl_rm_vector || mode == hpgl_rm_clip_and_fill_polygon) && !vector_rop_allowed(rop))
        rop = 252;
    code = kq_setrasterop(pcs->pgs, rop);
    return code < 0 ? code : 0;
}

int hpgl_draw_current_path(pcl_state_t* pcs, int mode)
{
    return draw_path(pcs, mode, nullptr);
}

namespace {

// The current path painted by render mode; a hatch line that reaches its
// stroke leaves its set-up in `kept`.
int draw_path(pcl_state_t* pcs, int mode, hatch_line_state* kept)
{
    kq_state* pgs = pcs->pgs;
    hpgl_state_t& g = pcs->g;
    if (kx_path_is_void(pgs->path) || frame_collapsed(g))
        return hpgl_clear_current_path(pcs);
    int code;
    if (mode == hpgl_rm_vector_no_close) {
        mode = hpgl_rm_vector;
    } else if ((code = hpgl_close_path(pcs)) < 0) {
        return code;
    }
    if ((code = set_dashes(pcs)) < 0)
        return code;
    if ((code = kq_setfilladjust(pgs, 0, 0)) < 0)
        return code;
    if (mode != hpgl_rm_character && (code = set_line_params(pcs, &mode)) < 0)
        return code;
    if ((code = hpgl_set_clipping_region(pcs, mode)) < 0)
        return code;
    // TR decides for the patterns of HP-GL/2 as well: their white pixels
    // (and a white pen's, which paints through the empty pattern) show only
    // in opaque mode.
    pcs->source_transparent = g.source_transparent;
    pcs->pattern_transparent = g.source_transparent;
    if ((code = hpgl_set_drawing_color(pcs, mode)) < 0)
        return code;
    if (code == 1 && mode >= hpgl_rm_vector && mode <= hpgl_rm_hatch_fill)
        return hpgl_clear_current_path(pcs);   // no colour: nothing is painted

    switch (mode) {
    case hpgl_rm_vector:
    case hpgl_rm_clip_and_fill_polygon: {
        kq_matrix saved;
        kq_currentmatrix(pgs, &saved);
        code = set_stroke_ctm(pcs);
        if (code == 0) {
            if (kept) {
                kept->ready = true;
                kept->user = saved;
                kq_currentmatrix(pgs, &kept->stroke);
            }
            pcl_mark_page_for_path(pcs);
            code = stroke_current_path(pgs);
        } else if (code > 0) {
            // A collapsed frame: nothing can reach the page.
            code = hpgl_clear_current_path(pcs);
        }
        kq_setmatrix(pgs, &saved);
        return code < 0 ? code : 0;
    }
    case hpgl_rm_polygon:
        if ((code = hpgl_set_special_pixel_placement(pcs)) < 0)
            return code;
        return fill_path(pcs, g.fill_rule == 1);
    case hpgl_rm_hatch_fill:
        if (hpgl_get_selected_pen(pcs) == 0 && (code = fill_path(pcs, true)) < 0)
            return code;
        return hpgl_clear_current_path(pcs);
    case hpgl_rm_character:
        return paint_characters(pcs);
    default:
        errprintf_nomem("unknown render mode\n");
        return hpgl_clear_current_path(pcs);
    }
}

}  // namespace

int hpgl_set_special_pixel_placement(pcl_state_t* pcs)
{
    if (pcs->pp_mode != 1)
        return 0;
    kq_state* pgs = pcs->pgs;
    int code = kq_setfilladjust(pgs, 0, 0);
    if (code < 0)
        return code;
    kq_matrix m;
    kq_point v;
    if ((code = kq_defaultmatrix(pgs, &m)) < 0 || (code = kq_distance_transform(-1, -1, &m, &v)) < 0)
        return code;
    return kx_path_translate(pgs->path, v.x < 0 ? -fixed_1 : fixed_1, v.y < 0 ? -fixed_1 : fixed_1);
}

int hpgl_draw_vector_absolute(pcl_state_t* pcs, int mode, double x1, double y1, double x2, double y2)
{
    const bool set_ctm = mode != hpgl_rm_character;
    int code = hpgl_add_point_to_path(pcs, x1, y1, hpgl_plot_move_absolute, set_ctm);
    if (code >= 0)
        code = hpgl_add_point_to_path(pcs, x2, y2, hpgl_plot_draw_absolute, set_ctm);
    if (code < 0)
        return code;
    return hpgl_draw_current_path(pcs, hpgl_rm_clip_and_fill_polygon);
}

// ---- Hatching ---------------------------------------------------------------------------

void hpgl_get_adjusted_corner(const kq_rect* box, const kq_point* anchor, kq_point* corner, double x_step,
                              double y_step)
{
    // Whole steps towards the box's lower-left corner from either side, so
    // that the corner ends at or below it and within one step of it.
    auto adjust = [](double a, double low, double step) {
        if (step <= 0 || !std::isfinite(step))
            return std::min(a, low);
        const double k = std::ceil((a - low) / step);
        const double c = a - k * step;
        return std::isfinite(c) ? c : low;
    };
    corner->x = adjust(anchor->x, box->p.x, x_step);
    corner->y = adjust(anchor->y, box->p.y, y_step);
}

void hpgl_alternate_line_pattern_offset(pcl_state_t* pcs, int n)
{
    pcs->g.line_type.pattern_offset = (n & 1) ? 0.5f : 0.0f;
}

namespace {

// Whether the segment a-b meets the rectangle r (edges included).  A
// coordinate that is not a number counts as meeting it.
bool segment_meets(const kq_rect& r, kq_point a, kq_point b)
{
    double t0 = 0, t1 = 1;
    const double dx = b.x - a.x, dy = b.y - a.y;
    // One edge: p is the segment's motion towards outside, q how far inside a is.
    auto edge = [&](double p, double q) {
        if (p == 0)
            return !(q < 0);
        const double t = q / p;
        if (p < 0) {
            if (t > t1)
                return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0)
                return false;
            t1 = std::min(t1, t);
        }
        return true;
    };
    return edge(-dx, a.x - r.p.x) && edge(dx, r.q.x - a.x) && edge(-dy, a.y - r.p.y) && edge(dy, r.q.y - a.y);
}

// The positions along one axis from which the segment a-b, moved along that
// axis (x when `along_x`), can meet `r`: segment_meets turns down every copy
// whose a lies outside them.  They are widened far beyond rounding (a
// millionth of the largest coordinate involved, `reach` included), so they
// only spare the test for copies that are surely away; a value that is not a
// number gives the whole line.
struct span {
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    bool holds(double v) const { return v >= lo && v <= hi; }
};

span meeting_span(const kq_rect& r, kq_point a, kq_point b, bool along_x, double reach)
{
    const double au = along_x ? a.x : a.y, bu = along_x ? b.x : b.y;
    const double aw = along_x ? a.y : a.x, bw = along_x ? b.y : b.x;
    const double u0 = along_x ? r.p.x : r.p.y, u1 = along_x ? r.q.x : r.q.y;
    double w0 = along_x ? r.p.y : r.p.x, w1 = along_x ? r.q.y : r.q.x;
    double big = std::max({std::fabs(au), std::fabs(bu), std::fabs(aw), std::fabs(bw), std::fabs(reach)});
    for (const double v : {u0, u1, w0, w1})
        if (std::isfinite(v))
            big = std::max(big, std::fabs(v));
    const span whole;
    if (!std::isfinite(big))
        return whole;
    const double margin = 1e-6 * big;
    w0 -= margin;
    w1 += margin;
    // The part of the segment (s from 0 at a to 1 at b) within w0..w1.
    const double dw = bw - aw, du = bu - au;
    double s0 = 0, s1 = 1;
    if (dw == 0) {
        if (!(aw >= w0 && aw <= w1))
            return {1, 0};   // never meets: an empty span
    } else {
        const double sa = (w0 - aw) / dw, sb = (w1 - aw) / dw;
        s0 = std::max(s0, std::min(sa, sb));
        s1 = std::min(s1, std::max(sa, sb));
        if (std::isnan(s0) || std::isnan(s1))
            return whole;
        if (s0 > s1)
            return {1, 0};
    }
    const double o0 = std::min(s0 * du, s1 * du), o1 = std::max(s0 * du, s1 * du);
    const span out{u0 - o1 - margin, u1 - o0 + margin};
    return std::isnan(out.lo) || std::isnan(out.hi) ? whole : out;
}

// One hatch line from a to b in user units, stroked alone as
// hpgl_draw_vector_absolute strokes it.  Until a line of the pass has been
// stroked, the line is drawn that way, setting everything up; the lines
// after it find the graphics state as that line left it, set only what
// differs between lines (the dash phase, which alternates) and switch
// between the two matrices it used.  Debug flag 'H' sets everything up for
// every line, to compare.
int hatch_line(pcl_state_t* pcs, int mode, hatch_line_state& st, const kq_point& a, const kq_point& b)
{
    if (!st.ready || kq_debug_c('H')) {
        const bool set_ctm = mode != hpgl_rm_character;
        int code = hpgl_add_point_to_path(pcs, a.x, a.y, hpgl_plot_move_absolute, set_ctm);
        if (code >= 0)
            code = hpgl_add_point_to_path(pcs, b.x, b.y, hpgl_plot_draw_absolute, set_ctm);
        return code < 0 ? code : draw_path(pcs, hpgl_rm_clip_and_fill_polygon, &st);
    }
    // The CTM is the user one the last line put back.
    kq_state* pgs = pcs->pgs;
    int code = hpgl_add_point_to_path(pcs, a.x, a.y, hpgl_plot_move_absolute, false);
    if (code >= 0)
        code = hpgl_add_point_to_path(pcs, b.x, b.y, hpgl_plot_draw_absolute, false);
    if (code < 0)
        return code;
    if (kx_path_is_void(pgs->path))
        return hpgl_clear_current_path(pcs);
    if ((code = hpgl_close_path(pcs)) < 0 || (code = set_dashes(pcs)) < 0)
        return code;
    kq_setmatrix(pgs, &st.stroke);
    pcl_mark_page_for_path(pcs);
    code = stroke_current_path(pgs);
    kq_setmatrix(pgs, &st.user);
    return code < 0 ? code : 0;
}

// The lines of one hatch pass at `angle` degrees over `box` (user units).
// Lines that do not meet `visible` (user units) are not drawn: each line
// starts its own pattern, so leaving out one that cannot show changes
// nothing else.
int hatch_pass(pcl_state_t* pcs, int mode, const kq_rect& box, const kq_rect& visible, const kq_matrix& m,
               double angle, double sx, double sy, double min_dx, double min_dy)
{
    hatch_line_state st;
    auto draw = [&](const kq_point& a, const kq_point& b) {
        return segment_meets(visible, a, b) ? hatch_line(pcs, mode, st, a, b) : 0;
    };
    constexpr double deg = M_PI / 180.0;
    // The angle corrected for the user-unit scale.
    double corrected = angle;
    const double q = angle / 90.0;
    if (std::fabs(q - std::round(q)) * 90.0 >= hpgl_epsilon && m.yy != 0)
        corrected = std::atan((double(m.xx) / m.yy) * std::tan(angle * deg)) / deg;
    kq_sincos_t a, c;
    kq_sincos_degrees(angle, &a);
    kq_sincos_degrees(corrected, &c);
    if (a.sin < 0)
        a.sin = -a.sin, a.cos = -a.cos;
    if (c.sin < 0)
        c.sin = -c.sin, c.cos = -c.cos;
    double x_step = a.sin == 0 ? 0.0 : std::fabs(sx / a.sin);
    double y_step = a.cos == 0 ? 0.0 : std::fabs(sy / a.cos);
    // At least one device pixel between lines.
    if (x_step != 0 && x_step < min_dx)
        x_step = min_dx;
    if (y_step != 0 && y_step < min_dy)
        y_step = min_dy;

    const kq_point anchor = {pcs->g.anchor_corner_x, pcs->g.anchor_corner_y};
    kq_point start, end;
    hpgl_get_adjusted_corner(&box, &anchor, &start, x_step, y_step);
    const double n = std::hypot(box.q.x - start.x, box.q.y - start.y);
    auto set_end = [&] {
        end.x = start.x + n * c.cos;
        end.y = start.y + n * c.sin;
    };
    set_end();
    pcs->g.line_type.pattern_offset = 0;
    int code = draw(start, end);
    if (code < 0)
        return code;
    // A huge box under a small clip steps through many lines that cannot
    // show: only those whose start lies in the span where a line can meet
    // `visible` are tested and drawn.  The steps themselves are kept as they
    // are (each line where the running sums put it).
    const double reach = std::max({std::fabs(box.p.x), std::fabs(box.p.y), std::fabs(box.q.x),
                                   std::fabs(box.q.y), x_step, y_step, n});
    int count = 1;
    if (x_step != 0) {
        const span meets = meeting_span(visible, start, end, true, reach);
        for (; count < max_hatch_lines; ++count) {
            start.x += x_step;
            end.x += x_step;
            if (start.x > box.q.x)
                break;
            if (!meets.holds(start.x))
                continue;
            hpgl_alternate_line_pattern_offset(pcs, count);
            if ((code = draw(start, end)) < 0)
                return code;
        }
    }
    if (y_step != 0) {
        if (c.cos >= 0) {
            hpgl_get_adjusted_corner(&box, &anchor, &start, x_step, y_step);
            set_end();
        } else {
            start.y -= y_step;
            end.y -= y_step;
        }
        const span meets = meeting_span(visible, start, end, false, reach);
        for (int lines = 0; lines < max_hatch_lines; ++lines, ++count) {
            start.y += y_step;
            end.y += y_step;
            if (start.y > box.q.y)
                break;
            if (!meets.holds(start.y))
                continue;
            hpgl_alternate_line_pattern_offset(pcs, count);
            if ((code = draw(start, end)) < 0)
                return code;
        }
    }
    return 0;
}

int hatch(pcl_state_t* pcs, int mode)
{
    hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    const bool cross = g.fill.type == 4;
    const double s = cross ? g.fill.crosshatch_spacing : g.fill.hatch_spacing;
    double angle = cross ? g.fill.crosshatch_angle : g.fill.hatch_angle;
    kq_matrix m;
    hpgl_compute_user_units_to_plu_ctm(pcs, &m);
    const double mxx = std::fabs(m.xx), myy = std::fabs(m.yy);
    if (mxx == 0 || myy == 0 || !std::isfinite(s) || !std::isfinite(angle))
        return 0;   // no user unit has a size: nothing to hatch
    double sx, sy;
    if (s != 0) {
        sx = s;
        sy = s * mxx / myy;
    } else {
        const double d = 0.01 * std::hypot(g.p2_x - g.p1_x, g.p2_y - g.p1_y);
        sx = d / mxx;
        sy = d / myy;
    }
    int code = hpgl_set_ctm(pcs);
    if (code < 0)
        return code;
    kq_rect box;
    if (kq_upathbbox(pgs, &box, true) < 0)
        return 0;
    const double wu = hpgl_get_pen_width(pcs, hpgl_get_selected_pen(pcs)) / std::min(mxx, myy);
    if (wu >= sx || wu >= sy)
        return hpgl_draw_current_path(pcs, hpgl_rm_polygon);

    // One device pixel in user units along each axis.
    kq_matrix ctm;
    kq_currentmatrix(pgs, &ctm);
    const double px = std::hypot(ctm.xx, ctm.xy), py = std::hypot(ctm.yx, ctm.yy);
    if (px == 0 || py == 0)
        return hpgl_clear_current_path(pcs);
    if ((code = hpgl_clear_current_path(pcs)) < 0)
        return code;
    // What the clip lets show, in user units, widened by the pen's width
    // and two device pixels (caps, joins and the pixels a line touches).
    // Without a clip box (or one that will not transform) every line is drawn.
    const double inf = std::numeric_limits<double>::infinity();
    kq_rect visible = {{-inf, -inf}, {inf, inf}};
    kq_fixed_rect clip_box;
    if (pgs->clip_path && kx_cpath_outer_box(pgs->clip_path, &clip_box) >= 0) {
        const kq_rect device = {{fixed2float(clip_box.p.x), fixed2float(clip_box.p.y)},
                                {fixed2float(clip_box.q.x), fixed2float(clip_box.q.y)}};
        kq_rect user;
        if (kq_bbox_transform_inverse(&device, &ctm, &user) >= 0) {
            const double margin = wu + 2.0 / std::min(px, py);
            visible = {{user.p.x - margin, user.p.y - margin}, {user.q.x + margin, user.q.y + margin}};
        }
    }
    angle += 90.0 * pcs->xfm_state.lp_orient;
    code = hatch_pass(pcs, mode, box, visible, m, angle, sx, sy, 1.0 / px, 1.0 / py);
    if (code >= 0 && cross) {
        angle += 90.0;
        if (angle >= 180.0)
            angle -= 180.0;
        code = hatch_pass(pcs, mode, box, visible, m, angle, sx, sy, 1.0 / px, 1.0 / py);
    }
    return code;
}

}  // namespace

int hpgl_polyfill_using_current_line_type(pcl_state_t* pcs, int mode)
{
    hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    int code = pcl_gsave(pcs);
    if (code < 0)
        return code;
    code = g.fill_rule == 1 ? kq_clip(pgs) : kq_eoclip(pgs);
    if (code >= 0) {
        pcl_mark_page_for_path(pcs);
        if (g.source_transparent == 0) {
            // Opaque: the background of the hatch is white.
            code = kq_gsave(pgs);
            if (code >= 0) {
                code = kq_setgray(pgs, 1.0);
                if (code >= 0)
                    code = g.fill_rule == 1 ? kq_fill(pgs) : kq_eofill(pgs);
                const int c2 = kq_grestore(pgs);
                if (code >= 0)
                    code = c2;
            }
        }
    }
    if (code >= 0) {
        const float saved_offset = g.line_type.pattern_offset;
        const double saved_x = g.pos_x, saved_y = g.pos_y;
        code = hatch(pcs, mode);
        g.line_type.pattern_offset = saved_offset;
        g.pos_x = saved_x;
        g.pos_y = saved_y;
    }
    const int c2 = pcl_grestore(pcs);
    return code < 0 ? code : c2 < 0 ? c2 : 0;
}

}  // namespace corvane
