// HP-GL/2 labels (LB), character moves (CP) and the symbol-mode character.
#include "pcl/hpgl/hpgl_label.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/font/font.h"
#include "base/font/text.h"
#include "base/memory/memory.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"

namespace corvane {

//                                 0  1  2  3  4  5  6  7   8  9  10 11 12 13 14 15 16 17  18 19 20 21
const std::uint8_t can_concat[22] = {0, 9, 1, 3, 8, 0, 2, 12, 4, 6, 0, 9, 1, 3, 8, 0, 2, 12, 4, 6, 0, 9};

namespace {

const char buffer_cname[] = "hpgl_init_label_buffer";
const char resize_cname[] = "hpgl_resize_label_buffer";
const char destroy_cname[] = "hpgl_destroy_label_buffer";

// Compared with whole character codes, so in double-byte mode a control code is recognised only
// when its high byte is zero.
enum : std::uint32_t {
    ch_bs = 8,
    ch_ht = 9,
    ch_lf = 10,
    ch_ff = 12,
    ch_cr = 13,
    ch_so = 14,
    ch_si = 15,
};

// LB's progress, kept in the parser phase.
enum : int {
    // A bit in the parser phase, set once LB's setup has succeeded, so that a call resumed with
    // more input goes on collecting bytes instead of starting the label again.
    lb_started = 1,
};

const pcl_font_selection_t& selected_request(const pcl_state_t* pcs)
{
    // The mask keeps the index at 0 or 1, the two font sets that SO and SI switch between.
    return pcs->g.font_selection[pcs->g.font_selected & 1];
}

bool is_bitmap(const pl_font_t* f) { return f && f->scaling_technology == plfst_bitmap; }

// The result is a fraction added to a width: 0.5 makes a space or a line step 1.5 times as wide.
// The line feed direction decides which of the two extra-space settings applies.
double extra_along(const hpgl_state_t& g)
{
    return g.line_feed_direction == -1 ? g.extra_space_lines : g.extra_space_spaces;
}

// Guards values used as divisors: zero, infinities and NaN are all refused.
bool finite_nonzero(double v) { return v != 0 && std::isfinite(v); }

// Moves the pen (absolute or relative), with the user-unit CTM set.
int move_pen(pcl_state_t* pcs, double x, double y, int op)
{
    const int code = hpgl_set_ctm(pcs);
    if (code < 0)
        return code;
    return hpgl_add_point_to_path(pcs, x, y, op, true);
}

// The step between lines of a vertical text path: the character width.
double vertical_line_step(const pcl_state_t* pcs)
{
    // The sources are tried in order: an explicit character size, then the requested height for
    // proportional fonts, then the requested pitch. Extra space is applied last, whichever one was
    // used.
    const hpgl_state_t& g = pcs->g;
    const pcl_font_selection_t& r = selected_request(pcs);
    const pl_font_t* f = g.font ? g.font : r.font;
    double w;
    if (g.char_size_mode == 1 || g.char_size_mode == 2) {
        // A char_width of 0.01 gives 0.01875; in mode 2 that is a share of the P1-P2 width, so
        // 1000 units between the points make a step of 18.75.
        w = 1.5 * 1.25 * g.char_width;
        if (g.char_size_mode == 2)
            w *= g.p2_x - g.p1_x;
        // A negative width or swapped P1 and P2 makes the step negative, which would reverse the
        // line movement; the sign is dropped when bitmap fonts are allowed.
        if (g.bitmap_fonts_allowed)
            w = std::fabs(w);
    } else if (r.params.proportional_spacing) {
        // 1016 plotter units make an inch, so at a resolution of 300 one dot is about 3.39 units,
        // then scaled by requested over actual height. The zero tests protect both divisions.
        if (is_bitmap(f) && f->resolution.x != 0 && f->params.height_4ths != 0)
            w = 1016.0 / f->resolution.x * (double(r.params.height_4ths) / f->params.height_4ths);
        else
            w = hpgl_points_2_plu(pcs, r.params.height_4ths * 0.25);
    } else if (f && f->params.pitch.cp != 0) {
        w = hpgl_points_2_plu(pcs, r.params.pitch.cp / (f->params.pitch.cp / 10.0));
    } else {
        w = hpgl_points_2_plu(pcs, r.params.pitch.cp / 100.0);
    }
    const double e = extra_along(g);
    if (e != 0)
        w *= 1 + e;
    return w;
}

// Whether a code prints outside transparent-data mode.
bool printable(const pcl_state_t* pcs, std::uint32_t c)
{
    // Only the low twelve bits of the family are compared, so 48 and 4144 (4096 + 48) both match.
    // This test comes before the symbol map, so such a font accepts 128 to 255 whatever its map
    // says.
    if ((selected_request(pcs).params.typeface_family & 0xFFF) == 48)
        return c >= 32 && c <= 255;
    const pl_symbol_map_t* map = pcs->g.map;
    if (map && map->type == 0)
        return c >= 32 && c <= 127;
    // A type 1 map has the same unprintable range in both halves: 0x85 reduces to 5 and is
    // refused, 0xA1 reduces to 0x21 and is printed. With no map, or another type, every code
    // counts as printable.
    if (map && map->type == 1)
        return (c & 0x7F) >= 32 && (c & 0x7F) <= 127;
    return true;
}

// The label-origin offset (x, y) in plotter units along the unrotated text.
void origin_offset(int origin, double W, double c, double* x, double* y)
{
    // The result is the distance from the start of the text to its anchor; the caller moves the
    // pen by its negative. Origins 11 to 19 share the grid of 1 to 9 but stand 0.33 of the height
    // away from the text, except 15, whose centre has no outside. Origin 17 reduces to 7, column
    // 2, row 0, giving x = W + 0.33c and y = -0.33c.
    const bool outside = (origin >= 11 && origin <= 14) || (origin >= 16 && origin <= 19);
    const double o = outside ? 0.33 * c : 0.0;
    const int base = origin > 10 && origin < 20 ? origin - 10 : origin;
    // Columns: left, centre, right; rows: bottom, middle, top.
    const int col = (base - 1) / 3, row = (base - 1) % 3;
    switch (col) {
    case 0: *x = -o; break;
    case 1: *x = W / 2; break;
    default: *x = W + o; break;
    }
    switch (row) {
    case 0: *y = -o; break;
    case 1: *y = c / 2; break;
    default: *y = c + o; break;
    }
}

// Draws one character at the pen position and advances the pen.
int print_char(pcl_state_t* pcs, std::uint32_t ch)
{
    hpgl_state_t& g = pcs->g;
    kq_state* pgs = pcs->pgs;
    // Must run before g.font is read, since an SO, SI or font change may have left it out of date.
    int code = hpgl_ensure_font(pcs);
    if (code < 0)
        return code;
    pl_font_t* font = g.font;
    if (!font || !font->pfont)
        return 0;
    const pcl_font_selection_t& r = selected_request(pcs);
    double sx, sy;
    hpgl_current_char_scale(pcs, &sx, &sy);
    // A character of no size (a zero P1-P2 under SR, say) neither prints
    // nor advances.
    if (!finite_nonzero(sx) || !finite_nonzero(sy))
        return 0;
    if ((code = move_pen(pcs, g.pos_x, g.pos_y, hpgl_plot_move_absolute)) < 0)
        return code;
    // A pen the device's coordinates cannot hold (lost mode) places no
    // character.
    kq_point probe;
    if (kq_currentpoint(pgs, &probe) < 0)
        return 0;
    // The user-unit matrix set by move_pen. It is put back at the end so that the advanced current
    // point reads out directly in the units of g.pos_x and g.pos_y.
    kq_matrix kept;
    kq_currentmatrix(pgs, &kept);
    // Character space is built on plotter units rather than user units, so that user scaling,
    // which may be uneven, does not distort the glyphs.
    if ((code = hpgl_set_plu_ctm(pcs)) < 0)
        return code;

    // A character missing from the font is drawn as a space.
    float metrics[4];
    std::uint32_t mapped = hpgl_map_symbol(ch, pcs);
    code = pl_font_char_metrics(font, pgs, mapped, metrics);
    if (code < 0)
        return code;
    // ch is replaced as well as mapped, because the width lookup and the space handling below both
    // go by ch.
    if (code == 1) {
        ch = 32;
        mapped = hpgl_map_symbol(32, pcs);
    }

    kq_font* pfont = font->pfont;
    if (pfont->PaintType != 0) {
        const int weight = r.params.stroke_weight;
        double lw;
        // 9999 stands for the selected pen's width. Other weights scale with the smaller character
        // dimension: 0 gives a factor of 0.06, 3 gives 0.09 and -2 gives 0.05, as negative weights
        // count half as much per step.
        if (weight == 9999) {
            lw = hpgl_get_pen_width(pcs, hpgl_get_selected_pen(pcs));
        } else {
            const double f = weight < 0 ? 0.005 : 0.01;
            lw = hpgl_width_scale(pcs) * std::min(sx, sy) * (weight * f + 0.06);
        }
        if ((code = kq_setlinewidth(pgs, lw * (72.0 / 1016.0))) < 0)
            return code;
    }
    // A direct character is shown as ordinary text. The others are turned into an outline path, so
    // that fill mode, edge pen or opaque source can be applied when hpgl_draw_current_path paints
    // it.
    const bool direct = is_bitmap(font) ||
                        (g.source_transparent == 1 && g.char_fill_mode == 0 && g.char_edge_pen == 0);

    // Character space: turned by the direction, the em, slanted.  The
    // turn comes first so that the width runs along the text and the
    // height across it whatever the direction.
    bool snapped = false;
    if (g.direction.run < 0 || g.direction.rise != 0) {
        double run = g.direction.run, rise = g.direction.rise;
        // A relative direction is a share of the P1-P2 box, so the angle depends on its shape: run
        // 1 and rise 1 in a 2000 by 1000 box give about 26.6 degrees, not 45.
        if (g.direction.relative) {
            run *= g.p2_x - g.p1_x;
            rise *= g.p2_y - g.p1_y;
        }
        double angle = std::atan2(rise, run) * 180.0 / M_PI;
        // With bitmap fonts allowed, a slanting direction snaps to a quarter turn: run 3, rise 1
        // gives 0, and run 1, rise 3 gives 90. Exact diagonals go to the smaller angle, so 45
        // becomes 0 and 315 becomes 270.
        if (g.bitmap_fonts_allowed && run != 0 && rise != 0) {
            snapped = true;
            if (run >= 0)
                angle = rise >= 0 ? (run >= rise ? 0 : 90) : (run <= -rise ? 270 : 0);
            else
                angle = rise >= 0 ? (rise >= -run ? 90 : 180) : (run <= rise ? 180 : 270);
        }
        if ((code = kq_rotate(pgs, angle)) < 0)
            return code;
    }
    if ((code = kq_scale(pgs, sx, sy)) < 0)
        return code;
    if (g.slant != 0 && !g.bitmap_fonts_allowed) {
        // Adds slant times y to x. Being concatenated after the scale, it acts in em units and
        // leaves the baseline, where y is 0, unmoved.
        const kq_matrix shear{1, 0, static_cast<float>(g.slant), 1, 0, 0};
        if ((code = kq_concat(pgs, &shear)) < 0)
            return code;
    }
    // Kept so that the point after the character can be compared with p in the same space once the
    // character has been shown.
    kq_matrix char_ctm;
    kq_currentmatrix(pgs, &char_ctm);

    if ((code = kq_setfont(pgs, pfont)) < 0)
        return code;
    pfont->orig_FontMatrix = pfont->FontMatrix;
    // Horizontal writing mode is forced; vertical text paths are made by the explicit moves
    // further down.
    pfont->WMode = 0;
    kq_point p;
    if ((code = kq_currentpoint(pgs, &p)) < 0)
        return code;

    double w = 0;
    const int status = hpgl_get_char_width(pcs, ch, &w);
    // Path 2 runs leftwards, so the pen steps back by the width before drawing. With w 60 and sx
    // 100 that is 0.6 in character space. p keeps the shifted point, which is where the pen ends
    // up.
    if (g.text_path == 2) {
        p.x -= w / sx;
        if ((code = kq_moveto(pgs, p.x, p.y)) < 0)
            return code;
    }

    bool as_character = ch != 32;
    // A space is shown as a glyph only if its width was found and the font is bitmap or
    // fixed-pitch. Otherwise it is just a move, whose length is worked out here.
    if (ch == 32) {
        const bool proportional = r.params.proportional_spacing;
        if (status == 0 && (is_bitmap(font) || !proportional)) {
            as_character = true;
        } else {
            double sw;
            // 0.1411111 is 1016/7200, taking hundredths of a point to plotter units. A pitch of
            // 600 at 48 quarter points gives 60 * 12 * 0.1411111, about 101.6 units, and dividing
            // by sx brings it into character space.
            if (status == 0 || proportional)
                sw = font->params.pitch.cp / 10.0 * r.params.height_4ths * 0.25 * 0.1411111 / sx;
            else if (is_bitmap(font))
                sw = 0.1411111 * font->params.pitch.cp / sx;
            else
                sw = 1;
            sw *= 1 + extra_along(g);
            if ((code = kq_rmoveto(pgs, sw, 0)) < 0)
                return code;
            pcl_mark_page_for_current_pos(pcs);
        }
    }
    if (as_character) {
        if (direct) {
            pcs->source_transparent = g.source_transparent;
            pcs->pattern_transparent = g.source_transparent;
            if ((code = hpgl_set_drawing_color(pcs, hpgl_rm_character)) < 0)
                return code;
            code = pcl_show_one_char(pcs, TEXT_FROM_CHARS | TEXT_DO_DRAW | TEXT_RETURN_WIDTH, mapped, "hpgl_print_char");
        } else {
            // The outline alone goes into a path of its own, painted below.
            kq_point at;
            // kq_newpath discards the current point, so it is saved first and set again; without
            // it the outline would have no place to start.
            code = kq_currentpoint(pgs, &at);
            if (code >= 0)
                code = kq_newpath(pgs);
            if (code >= 0)
                code = kq_moveto(pgs, at.x, at.y);
            if (code >= 0)
                code = pcl_show_one_char(pcs, TEXT_FROM_CHARS | TEXT_DO_TRUE_CHARPATH | TEXT_RETURN_WIDTH, mapped, "hpgl_print_char");
        }
        if (code < 0)
            return code;
        pcl_mark_page_for_current_pos(pcs);
        if ((code = kq_setmatrix(pgs, &char_ctm)) < 0)
            return code;
        kq_point q;
        if ((code = kq_currentpoint(pgs, &q)) < 0)
            return code;
        // A snapped character advances by the looked-up width along the snapped baseline,
        // replacing whatever advance the show left.
        if (snapped && g.text_path == 0)
            code = kq_moveto(pgs, p.x + w / sx, p.y);
        else if (std::fabs(q.x - p.x) < 1e-9 && std::fabs(q.y - p.y) < 1e-9)
            code = kq_rmoveto(pgs, w / sx, 0);
        // With extra space in force the advance is measured again from p, so the font's own
        // advance does not decide it.
        if (code >= 0 && g.text_path == 0 && extra_along(g) != 0)
            code = kq_moveto(pgs, p.x + w / sx, p.y);
        if (code < 0)
            return code;
    }

    // Vertical paths stack the characters; path 2 stays where it drew.
    if (g.text_path == 1 || g.text_path == 3) {
        // The move starts from p, not from where the show ended, so each character in the stack
        // keeps the same x. Path 3 goes up by a cell height and path 1 goes down; dividing by sy
        // converts to character space.
        double cell;
        hpgl_get_current_cell_height(pcs, &cell);
        const double dy = g.text_path == 3 ? cell / sy : -cell / sy;
        code = kq_moveto(pgs, p.x, p.y + dy);
    } else if (g.text_path == 2) {
        code = kq_moveto(pgs, p.x, p.y);
    }
    if (code < 0)
        return code;

    if ((code = kq_setmatrix(pgs, &kept)) < 0)
        return code;
    // The new position is read before an outline is painted, so the closing move does not depend
    // on the current point that painting leaves behind.
    kq_point pos;
    if ((code = kq_currentpoint(pgs, &pos)) < 0)
        return code;
    g.pos_x = pos.x;
    g.pos_y = pos.y;
    if (!direct && (code = hpgl_draw_current_path(pcs, hpgl_rm_character)) < 0)
        return code;
    return move_pen(pcs, pos.x, pos.y, hpgl_plot_move_absolute);
}

}  // namespace

// ---- The label buffer -----------------------------------------------------------------

int hpgl_init_label_buffer(pcl_state_t* pcs)
{
    // Any buffer already held is freed first, so LB can call this again after each carriage
    // return. If the allocation then fails, the pointer is null and both counts are zero.
    hpgl_destroy_label_buffer(pcs);
    hpgl_state_t& g = pcs->g;
    g.label_buffer = static_cast<unsigned char*>(kq_alloc_bytes(pcs->memory, hpgl_label_buffer_initial, buffer_cname));
    if (!g.label_buffer)
        return kq_error_vmerror;
    g.label_buffer_size = hpgl_label_buffer_initial;
    g.label_char_count = 0;
    return 0;
}

void hpgl_destroy_label_buffer(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    if (g.label_buffer)
        kq_free_object(pcs->memory, g.label_buffer, destroy_cname);
    // Clearing the pointer and counts makes a second call harmless and lets hpgl_buffer_char start
    // a new buffer on demand.
    g.label_buffer = nullptr;
    g.label_buffer_size = 0;
    g.label_char_count = 0;
}

int hpgl_buffer_char(pcl_state_t* pcs, std::uint8_t ch)
{
    hpgl_state_t& g = pcs->g;
    if (!g.label_buffer) {
        const int code = hpgl_init_label_buffer(pcs);
        if (code < 0)
            return code;
    }
    if (g.label_char_count >= g.label_buffer_size) {
        if (g.label_buffer_size >= hpgl_label_buffer_max)
            return 0;   // full at its cap: the byte is dropped
        // The size doubles up to the cap, which keeps the number of copies small for long labels.
        const int size = std::min(g.label_buffer_size * 2, hpgl_label_buffer_max);
        // The new block is obtained before the old one is freed, so running out of memory leaves
        // the text collected so far intact.
        auto* grown = static_cast<unsigned char*>(kq_alloc_bytes(pcs->memory, std::uint32_t(size), resize_cname));
        if (!grown)
            return kq_error_vmerror;
        std::memcpy(grown, g.label_buffer, std::size_t(g.label_char_count));
        kq_free_object(pcs->memory, g.label_buffer, resize_cname);
        g.label_buffer = grown;
        g.label_buffer_size = size;
    }
    g.label_buffer[g.label_char_count++] = ch;
    return 0;
}

bool hpgl_next_char(const pcl_state_t* pcs, int* cursor, int limit, std::uint32_t* ch)
{
    // On false neither the cursor nor *ch is changed. In double-byte mode the high byte comes
    // first, so 0x00 0x41 yields 0x0041, and a lone trailing byte yields nothing.
    const hpgl_state_t& g = pcs->g;
    const int i = *cursor;
    if (g.label_double_byte) {
        if (i + 1 >= limit)
            return false;
        *ch = (std::uint32_t(g.label_buffer[i]) << 8) | g.label_buffer[i + 1];
        *cursor = i + 2;
        return true;
    }
    if (i >= limit)
        return false;
    *ch = g.label_buffer[i];
    *cursor = i + 1;
    return true;
}

// ---- Moving by characters ---------------------------------------------------------------

int hpgl_rotation_transform_distance(const pcl_state_t* pcs, const kq_point* in, kq_point* out)
{
    const double run = pcs->g.direction.run, rise = pcs->g.direction.rise;
    if (run == 1 && rise == 0) {
        *out = *in;
        return 0;
    }
    // Dividing by the length keeps distances unchanged: run 3 and rise 4 give a cosine of 0.6 and
    // a sine of 0.8, so (10, 0) becomes (6, 8). A zero or non-finite direction has no angle, and
    // the distance passes through unrotated.
    const double h = std::hypot(run, rise);
    if (!finite_nonzero(h)) {
        *out = *in;
        return 0;
    }
    const kq_matrix rot{static_cast<float>(run / h), static_cast<float>(rise / h), static_cast<float>(-rise / h),
                        static_cast<float>(run / h), 0, 0};
    return kq_distance_transform(in->x, in->y, &rot, out);
}

int hpgl_do_CR(pcl_state_t* pcs)
{
    return move_pen(pcs, pcs->g.carriage_return_x, pcs->g.carriage_return_y, hpgl_plot_move_absolute);
}

int hpgl_move_cursor_by_characters(pcl_state_t* pcs, const double* width, double spaces, double lines)
{
    hpgl_state_t& g = pcs->g;
    int code = hpgl_ensure_font(pcs);
    if (code < 0)
        return code;
    // The line feed direction sets the sign. A line feed passes lines as -1, so with direction 1 b
    // is -1: path 0 moves down one cell, path 1 one column left and path 3 one column right.
    const double b = lines * g.line_feed_direction;
    double cx, cy;
    switch (g.text_path) {
    case 0: cx = spaces, cy = b; break;
    case 1: cx = b, cy = -spaces; break;
    case 2: cx = -spaces, cy = -b; break;
    default: cx = -b, cy = spaces; break;
    }
    double dx = 0, dy = 0;
    if (cx != 0) {
        double w = 0;
        // The caller may supply the step, as line feeds in vertical paths do; otherwise the width
        // of a space is used.
        if (width)
            w = *width;
        else
            hpgl_get_char_width(pcs, 32, &w);
        dx = cx * w;
    }
    if (cy != 0) {
        double h = 0;
        hpgl_get_current_cell_height(pcs, &h);
        dy = cy * h;
    }
    // Widths and heights are in plotter units, but move_pen expects user units when scaling is on.
    // The distance transform leaves out the translation, as this is a relative move.
    if (g.scaling_type != -1) {
        kq_matrix m;
        hpgl_compute_user_units_to_plu_ctm(pcs, &m);
        kq_point u;
        // Scaling that maps everything to one point has no user unit to
        // move by.
        if (kq_distance_transform_inverse(dx, dy, &m, &u) < 0)
            u = {0, 0};
        dx = u.x, dy = u.y;
    }
    kq_point d;
    const kq_point in{dx, dy};
    if ((code = hpgl_rotation_transform_distance(pcs, &in, &d)) < 0)
        return code;
    code = move_pen(pcs, d.x, d.y, hpgl_plot_move_relative);
    // A move across lines carries the carriage-return point along by the same displacement, so a
    // later CR returns to the new line rather than the old one. A failed move leaves that point
    // alone.
    if (code >= 0 && b != 0) {
        g.carriage_return_x += d.x;
        g.carriage_return_y += d.y;
    }
    hpgl_free_stick_fonts(pcs);
    return code;
}

// ---- Drawing the buffer -------------------------------------------------------------------

int hpgl_process_buffer(pcl_state_t* pcs, kq_point* offset)
{
    hpgl_state_t& g = pcs->g;
    const bool vertical = g.text_path == 1 || g.text_path == 3;
    const bool controls = !g.transparent_data;
    const int count = g.label_buffer ? g.label_char_count : 0;
    // The zero byte that leads a double-byte terminator is already in the buffer when the
    // terminator is recognised, and the shorter limit keeps it out. Bytes 00 41 00 give a count of
    // 3 and a limit of 2, hence one character.
    const int limit = g.label_double_byte ? count - 1 : count;
    int code;
    offset->x = offset->y = 0;

    // 1. Measure.
    double W = 0, H = 0;
    if (count > 0) {
        // SO and SI must take effect while measuring, as they change widths. The starting set is
        // selected again afterwards so that the drawing pass begins with the same font.
        const int saved_set = g.font_selected;
        // Negative means not looked up yet; the backspace sizes are fetched at the first backspace
        // and reused.
        double space = -1, cell_bs = -1;
        bool first = true;
        std::uint32_t ch;
        for (int i = 0; hpgl_next_char(pcs, &i, limit, &ch);) {
            if ((code = hpgl_ensure_font(pcs)) < 0)
                return code;
            if (controls) {
                if (ch == ch_bs) {
                    if (space < 0) {
                        hpgl_get_char_width(pcs, 32, &space);
                        hpgl_get_current_cell_height(pcs, &cell_bs);
                    }
                    // Clamped so that leading backspaces cannot give the label a negative extent.
                    if (vertical)
                        H = std::max(0.0, H - cell_bs);
                    else
                        W = std::max(0.0, W - space);
                    continue;
                }
                if (ch == ch_lf) {
                    first = true;
                    continue;
                }
                if (ch == ch_ff || ch == ch_cr)
                    continue;
                if (ch == ch_so || ch == ch_si) {
                    hpgl_select_font_pri_alt(pcs, ch == ch_so ? 1 : 0);
                    continue;
                }
            }
            double w = 0, h = 0;
            if (controls && ch == ch_ht) {
                hpgl_get_char_width(pcs, 32, &w);
                // Five spaces, the same distance that the drawing pass moves for a tab.
                w *= 5;
            } else {
                hpgl_get_char_width(pcs, ch, &w);
            }
            hpgl_get_current_cell_height(pcs, &h);
            if (vertical) {
                W = std::max(W, w);
                // Only the steps between stacked characters are counted, so three characters of
                // height h give H = 2h. A line feed sets first again, because it begins a new
                // column.
                if (!first)
                    H += h;
            } else {
                W += w;
                H = std::max(H, h);
            }
            first = false;
        }
        hpgl_select_font_pri_alt(pcs, saved_set);
    }
    // Takes the cell height down to a character height: 160 becomes 100, which a stick font
    // reduces again to about 71.4 below.
    const double a = count > 0 ? H / 1.6 : 0.0;

    // 2. Place by the label origin.
    int origin = g.label_origin;
    if (!((origin >= 1 && origin <= 9) || (origin >= 11 && origin <= 19) || origin == 21)) {
        errprintf_nomem("unknown label parameter\n");
        // Only the local copy is replaced; g.label_origin keeps its value.
        origin = 1;
    }
    const double c = hpgl_is_currentfont_stick(pcs) ? a / 1.4 : a;
    kq_point off{0, 0};
    if (origin != 21)
        origin_offset(origin, W, c, &off.x, &off.y);
    kq_point rot;
    if ((code = hpgl_rotation_transform_distance(pcs, &off, &rot)) < 0)
        return code;
    if (g.slant != 0 && !g.bitmap_fonts_allowed)
        rot.x += g.slant * rot.y;
    // Path 1 draws downwards, so the start is raised by the stacked height. Path 2 draws
    // leftwards, so its start is moved right by the full width.
    if (g.text_path == 1)
        rot.y -= H;
    else if (g.text_path == 2)
        rot.x -= W;
    kq_matrix m;
    hpgl_compute_user_units_to_plu_ctm(pcs, &m);
    // Converted to user units for move_pen. An axis whose scale is zero gets no offset rather than
    // a division by zero.
    rot.x = m.xx != 0 ? rot.x / m.xx : 0.0;
    rot.y = m.yy != 0 ? rot.y / m.yy : 0.0;
    *offset = rot;
    // The caller receives the offset itself while the pen moves by its negative, so adding the
    // offset later cancels this placement.
    if ((code = move_pen(pcs, -rot.x, -rot.y, hpgl_plot_move_relative)) < 0)
        return code;
    if (count == 0) {
        g.label_char_count = 0;
        return 0;
    }

    // 4. Draw.
    std::uint32_t ch;
    for (int i = 0; hpgl_next_char(pcs, &i, limit, &ch);) {
        if (controls) {
            // 1 marks a code that is not a control and goes on to be printed; 0 means the control
            // was carried out.
            code = 1;
            switch (ch) {
            case ch_bs: code = hpgl_move_cursor_by_characters(pcs, nullptr, -1, 0); break;
            case ch_ht: code = hpgl_move_cursor_by_characters(pcs, nullptr, 5, 0); break;
            case ch_lf:
                if (vertical) {
                    // vertical_line_step reads g.font, which an earlier SO or SI may have left out
                    // of date.
                    if ((code = hpgl_ensure_font(pcs)) < 0)
                        return code;
                    const double step = vertical_line_step(pcs);
                    code = hpgl_move_cursor_by_characters(pcs, &step, 0, -1);
                } else {
                    code = hpgl_move_cursor_by_characters(pcs, nullptr, 0, -1);
                }
                break;
            case ch_ff: code = hpgl_move_cursor_by_characters(pcs, nullptr, 0, 0); break;
            case ch_cr: code = hpgl_do_CR(pcs); break;
            case ch_so: hpgl_select_font_pri_alt(pcs, 1), code = 0; break;
            case ch_si: hpgl_select_font_pri_alt(pcs, 0), code = 0; break;
            default: break;
            }
            if (code < 0)
                return code;
            if (code == 0)
                continue;
            // Needed before the printable test, which depends on the current font set and symbol
            // map.
            if ((code = hpgl_ensure_font(pcs)) < 0)
                return code;
            if (!printable(pcs, ch))
                continue;
        }
        // Saved because print_char can fail midway with its character matrix still in place.
        kq_matrix ctm;
        kq_currentmatrix(pcs->pgs, &ctm);
        code = print_char(pcs, ch);
        if (code == kq_error_limitcheck) {
            // A character the device's coordinates cannot hold is skipped,
            // as lost mode skips a vector: what it began is dropped and the
            // pen stays where it was.
            if ((code = kq_setmatrix(pcs->pgs, &ctm)) < 0 || (code = hpgl_clear_current_path(pcs)) < 0 ||
                (code = move_pen(pcs, g.pos_x, g.pos_y, hpgl_plot_move_absolute)) < 0)
                return code;
        }
        if (code < 0)
            return code;
    }
    g.label_char_count = 0;
    return 0;
}

int hpgl_print_symbol_mode_char(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    kq_point pos;
    hpgl_get_current_position(pcs, &pos);
    // The character goes through a buffer of its own; a label's buffer
    // (one cut by the end of a job) is left alone.
    unsigned char* const label_buffer = g.label_buffer;
    const int label_size = g.label_buffer_size, label_count = g.label_char_count;
    const int double_byte = g.label_double_byte;
    const int origin = g.label_origin;
    // Detached before hpgl_init_label_buffer runs, as that frees whatever buffer the state holds.
    g.label_buffer = nullptr;
    int code = pcl_gsave(pcs);
    if (code < 0) {
        g.label_buffer = label_buffer;
        return code;
    }
    // Origin 5 is the middle column and row, offset (W/2, c/2), which centres the symbol on the
    // pen position.
    g.label_origin = 5;
    g.label_double_byte = 0;
    code = hpgl_clear_current_path(pcs);
    if (code >= 0)
        code = hpgl_init_label_buffer(pcs);
    if (code >= 0)
        code = hpgl_buffer_char(pcs, g.symbol_mode);
    kq_point offset;
    if (code >= 0)
        code = hpgl_process_buffer(pcs, &offset);
    // Must come before the saved pointer is put back, or it would free the label's buffer instead
    // of the temporary one.
    hpgl_destroy_label_buffer(pcs);
    const int restored = pcl_grestore(pcs);
    g.label_buffer = label_buffer;
    g.label_buffer_size = label_size;
    g.label_char_count = label_count;
    g.label_double_byte = double_byte;
    g.label_origin = origin;
    hpgl_set_current_position(pcs, &pos);
    hpgl_free_stick_fonts(pcs);
    // An error from drawing takes precedence over one from restoring the graphics state.
    return code < 0 ? code : restored < 0 ? restored : 0;
}

// ---- Commands ---------------------------------------------------------------------------

int hpgl_LB(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    if (hpgl_raw_peek(pgls) == hpgl_raw_no_input)
        return 0;   // run internally: there are no label bytes
    int code;
    if (!(pgls->phase & lb_started)) {
        // Vectors still pending are drawn and the path emptied first, so they do not mix with the
        // character outlines.
        if ((code = hpgl_draw_current_path(pcs, hpgl_rm_vector)) < 0 || (code = hpgl_clear_current_path(pcs)) < 0)
            return code;
        if ((code = hpgl_init_label_buffer(pcs)) < 0)
            return code;
        if ((code = hpgl_set_ctm(pcs)) < 0 || (code = hpgl_set_clipping_region(pcs, hpgl_rm_character)) < 0)
            return code;
        g.label_start_x = g.pos_x;
        g.label_start_y = g.pos_y;
        // Parity starts at 1 and flips with each byte, so it is 1 again on the second byte of a
        // pair. The 0xFF start values keep a first byte from seeming to follow a zero.
        g.label_byte_parity = 1;
        g.label_last_byte = g.label_prev_byte = 0xFF;
        pgls->phase = lb_started;
    }
    for (;;) {
        // Peeking leaves the byte in the input. When input runs out, the buffer, parity and phase
        // stay in the state, and the next call continues from there.
        const int next = hpgl_raw_peek(pgls);
        if (next < 0)
            return hpgl_cut_code;
        if (next == 0x1b) {
            // A universal exit ends the job: the label is dropped unread and
            // the sequence left for the PCL parser, as after any command.
            const int uel = hpgl_raw_at_uel(pgls);
            if (uel == hpgl_raw_end)
                return hpgl_cut_code;   // looked at again with more input
            if (uel == 1) {
                hpgl_destroy_label_buffer(pcs);
                hpgl_free_stick_fonts(pcs);
                return hpgl_clear_current_path(pcs);
            }
        }
        const auto c = static_cast<std::uint8_t>(next);
        g.label_byte_parity ^= 1;
        g.label_prev_byte = g.label_last_byte;
        g.label_last_byte = c;
        // In double-byte mode the terminator counts only as the low byte of a pair with a zero
        // high byte, so an equal byte inside another character does not end the label.
        const bool ends = c == g.label_terminator &&
                          (!g.label_double_byte || (g.label_byte_parity == 1 && g.label_prev_byte == 0));
        hpgl_raw_take(pgls);
        if (ends) {
            // A printed terminator is drawn as the label's last character.
            if (g.print_terminator && (code = hpgl_buffer_char(pcs, c)) < 0)
                return code;
            kq_point offset;
            code = hpgl_process_buffer(pcs, &offset);
            // Freed before the result is checked, so a failed draw does not leave the buffer
            // behind.
            hpgl_destroy_label_buffer(pcs);
            if (code < 0)
                return code;
            const int origin = g.label_origin;
            const int path = g.text_path & 3;
            // Bit n of the entry allows text path n to continue from this label. Origin 1 holds 9,
            // bits 0 and 3, so paths 0 and 3 undo the placement offset and leave the pen at the
            // end of the text. Other combinations go back to the carriage-return point.
            if (origin >= 0 && origin < 22 && (can_concat[origin] & (1 << path)))
                code = move_pen(pcs, offset.x, offset.y, hpgl_plot_move_relative);
            else
                code = hpgl_do_CR(pcs);
            if (code < 0)
                return code;
            code = hpgl_clear_current_path(pcs);
            hpgl_free_stick_fonts(pcs);
            return code;
        }
        if ((code = hpgl_buffer_char(pcs, c)) < 0)
            return code;
        // Each line is drawn as soon as its CR arrives, so the label origin is applied to every
        // line by its own width. The CR is already in the buffer and is handled by the drawing
        // pass.
        if (c == ch_cr && !g.transparent_data) {
            kq_point offset;
            if ((code = hpgl_process_buffer(pcs, &offset)) < 0)
                return code;
            if ((code = hpgl_init_label_buffer(pcs)) < 0)
                return code;
        }
    }
}

int hpgl_CP(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    double spaces, lines;
    // With no arguments CP acts as a carriage return and line feed. The return comes first, so the
    // line step starts from the line's beginning and moves the carriage-return point with it.
    if (!hpgl_arg_c_real(pcs->memory, pgls, &spaces)) {
        const int code = hpgl_do_CR(pcs);
        if (code < 0)
            return code;
        return hpgl_move_cursor_by_characters(pcs, nullptr, 0, -1);
    }
    // A single argument moves nothing: both spaces and lines are needed.
    if (!hpgl_arg_c_real(pcs->memory, pgls, &lines))
        return 0;
    return hpgl_move_cursor_by_characters(pcs, nullptr, spaces, lines);
}

}  // namespace corvane
