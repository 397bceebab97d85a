// The HP-GL/2 vector commands: pen moves and lines (PA, PR, PU, PD), the
// encoded polyline (PE), arcs (AA, AR, AT, RT), circles (CI) and Bezier
// curves (BZ, BR).  Points accumulate in the current path; arcs, circles and
// curves paint at once outside polygon mode.
//
// Each procedure may be run again from its start when a buffer cut it (see
// hpgl_parse.h), so whatever it does before reading its last number is
// either repeatable or guarded by the parser phase.
#include <cmath>
#include <cstdint>

#include "base/memory/memory.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_config.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_label.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

// These flags go with the PA, PD, PU, PE, BZ and BR entries at the end of the file. The arcs, CI
// and PR use the wider set below.
constexpr int vector_flags = hpgl_cdf_polygon | hpgl_cdf_rtl | hpgl_cdf_pcl;
constexpr int vector_lost_flags = vector_flags | hpgl_cdf_lost_mode_cleared;

// Parser phase of the point commands: the first pair has been handled.
constexpr int phase_pair_seen = 1;

// A code that is already negative is left alone and nothing is painted, so an earlier error
// reaches the caller unchanged.
void draw_outside_polygon_mode(pcl_state_t* pcs, int* code)
{
    if (*code >= 0 && !pcs->g.polygon_mode)
        *code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
}

}  // namespace

// The point loop of PA, PR, PU and PD.
int hpgl_plot(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int op, bool is_pa)
{
    hpgl_state_t& g = pcs->g;
    int code;
    // Phase 0 limits this close to runs in which no pair has been handled yet. A run resumed after
    // a pair must not close the path it is still extending.
    if (pgls->phase == 0 && g.pen_state == hpgl_pen_up && !g.polygon_mode && (code = hpgl_close_path(pcs)) < 0)
        return code;
    for (;;) {
        double x, y;
        if (!hpgl_arg_units(pcs->memory, pgls, &x) || !hpgl_arg_units(pcs->memory, pgls, &y))
            break;
        // A pair out of range ends the whole command without an error. Pairs handled before it
        // stay in the path, and the carriage-return position is not updated.
        if (current_units_out_of_range(x) || current_units_out_of_range(y))
            return 0;
        // Only the first pair of a command can close the old path. The phase bit survives a rerun,
        // so later pairs extend the same path even if the buffer was cut between them.
        if (!(pgls->phase & phase_pair_seen)) {
            if ((g.pen_state == hpgl_pen_up || g.subpolygon_started) && (code = hpgl_close_path(pcs)) < 0)
                return code;
            pgls->phase |= phase_pair_seen;
        }
        // The first point of a subpolygon is a move even under PD, because it only sets the
        // starting vertex. The flag is cleared here, so the next pair uses the op that was passed
        // in.
        if (g.subpolygon_started) {
            g.subpolygon_started = 0;
            g.have_drawn_in_path = 0;
            code = hpgl_add_point_to_path(pcs, x, y, g.relative_coords ? hpgl_plot_move_relative
                                                                        : hpgl_plot_move_absolute, true);
        } else {
            code = hpgl_add_point_to_path(pcs, x, y, op, true);
            // hpgl_CI reads this flag in polygon mode to decide whether a subpolygon must be
            // closed before the circle.
            if (g.pen_state == hpgl_pen_down)
                g.have_drawn_in_path = 1;
        }
        if (code < 0)
            return code;
        // The pair is now in the path. Ending its argument group makes the next two reads fetch a
        // new pair instead of this one again.
        hpgl_args_reset_group(pgls);
        // Symbol mode marks each point reached (a polygon being defined
        // only collects its points).
        if (g.symbol_mode && !g.polygon_mode && (code = hpgl_print_symbol_mode_char(pcs)) < 0)
            return code;
    }
    // No pair was handled in this run or an earlier one, so this is the form without arguments.
    if (!(pgls->phase & phase_pair_seen)) {
        // PU or PD alone, in absolute mode outside a polygon, applies its op at the current
        // position. For PD that is a draw to where the pen already is. PA is excluded because it
        // only switches the coordinate mode, and PR because relative_coords is set by then.
        if (!g.relative_coords && !is_pa && !g.polygon_mode &&
            (code = hpgl_add_point_to_path(pcs, g.pos_x, g.pos_y, op, true)) < 0)
            return code;
        // Without a point the pen position itself is marked.
        if (g.symbol_mode && !g.polygon_mode && (code = hpgl_print_symbol_mode_char(pcs)) < 0)
            return code;
        return 0;
    }
    hpgl_update_carriage_return_pos(pcs);
    return 0;
}

int hpgl_PU(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // The state is set before any argument is read. That is harmless on a rerun, and it is needed
    // because hpgl_plot tests pen_state as well as op.
    pcs->g.pen_state = hpgl_pen_up;
    return hpgl_plot(pgls, pcs, pcs->g.relative_coords ? hpgl_plot_move_relative : hpgl_plot_move_absolute, false);
}

int hpgl_PD(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    pcs->g.pen_state = hpgl_pen_down;
    return hpgl_plot(pgls, pcs, pcs->g.relative_coords ? hpgl_plot_draw_relative : hpgl_plot_draw_absolute, false);
}

int hpgl_PR(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    // A change of mode paints the path gathered so far. The flag is switched first, so a rerun
    // finds it set and does not paint a second time.
    if (!g.relative_coords) {
        g.relative_coords = 1;
        int code = 0;
        draw_outside_polygon_mode(pcs, &code);
        if (code < 0)
            return code;
    }
    // The pen state doubles as the absolute plot op, and the relative op is one higher.
    // Renumbering either set of constants would break this line and the matching call in hpgl_PA.
    return hpgl_plot(pgls, pcs, g.pen_state + 1, false);
}

int hpgl_PA(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    if (g.relative_coords) {
        g.relative_coords = 0;
        int code = 0;
        draw_outside_polygon_mode(pcs, &code);
        if (code < 0)
            return code;
    }
    return hpgl_plot(pgls, pcs, g.pen_state, true);
}

// ---- Arcs, circles, curves -------------------------------------------------------------

int hpgl_draw_arc(pcl_state_t* pcs)
{
    int code = 0;
    draw_outside_polygon_mode(pcs, &code);
    return code;
}

// Shared by AA and AR. The centre and sweep are required, and without them the command does
// nothing. All numbers are read before the path is touched, so a rerun from the start adds nothing
// twice.
int hpgl_arc(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative)
{
    hpgl_state_t& g = pcs->g;
    double cx, cy, sweep, chord = 5;
    if (!hpgl_arg_units(pcs->memory, pgls, &cx) || !hpgl_arg_units(pcs->memory, pgls, &cy) ||
        !hpgl_arg_c_real(pcs->memory, pgls, &sweep))
        return 0;
    // The result is ignored because the chord is optional: when it is missing, the 5 set above
    // stays.
    hpgl_arg_c_real(pcs->memory, pgls, &chord);
    if (current_units_out_of_range(cx) || current_units_out_of_range(cy))
        return 0;
    if (relative) {
        cx += g.pos_x;
        cy += g.pos_y;
    }
    // The radius is not an argument but the distance from the centre to the pen, so the arc starts
    // where the pen is. With the pen at (30, 40) and the centre at (0, 0) it is 50.
    const double radius = std::hypot(g.pos_x - cx, g.pos_y - cy);
    // hpgl_compute_angle gives radians, while the arc is built in degrees, the unit of the sweep.
    const double start = hpgl_compute_angle(g.pos_x - cx, g.pos_y - cy) * (180.0 / M_PI);
    int code = hpgl_add_arc_to_path(pcs, cx, cy, radius, start, sweep, chord, false, g.pen_state, true);
    if (code < 0)
        return code;
    hpgl_update_carriage_return_pos(pcs);
    return hpgl_draw_arc(pcs);
}

// Shared by AT and RT: the arc runs from the pen through the intermediate point (ix, iy) to the
// end point (ex, ey). In the relative form both points are offsets from the pen, not from each
// other.
int hpgl_arc_3_point(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative)
{
    hpgl_state_t& g = pcs->g;
    double ix, iy, ex, ey, chord = 5;
    if (!hpgl_arg_units(pcs->memory, pgls, &ix) || !hpgl_arg_units(pcs->memory, pgls, &iy) ||
        !hpgl_arg_units(pcs->memory, pgls, &ex) || !hpgl_arg_units(pcs->memory, pgls, &ey))
        return 0;
    hpgl_arg_c_real(pcs->memory, pgls, &chord);
    if (relative) {
        ix += g.pos_x, iy += g.pos_y;
        ex += g.pos_x, ey += g.pos_y;
    }
    // The test comes after the offsets are added, so it applies to the final positions in both
    // forms.
    if (current_units_out_of_range(ix) || current_units_out_of_range(iy) || current_units_out_of_range(ex) ||
        current_units_out_of_range(ey))
        return 0;
    int code = hpgl_add_arc_3point_to_path(pcs, g.pos_x, g.pos_y, ix, iy, ex, ey, chord, g.pen_state);
    if (code < 0)
        return code;
    hpgl_update_carriage_return_pos(pcs);
    return hpgl_draw_arc(pcs);
}

int hpgl_AA(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_arc(pgls, pcs, false); }
int hpgl_AR(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_arc(pgls, pcs, true); }
int hpgl_AT(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_arc_3_point(pgls, pcs, false); }
int hpgl_RT(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_arc_3_point(pgls, pcs, true); }

int hpgl_CI(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    double radius, chord = 5;
    if (!hpgl_arg_units(pcs->memory, pgls, &radius))
        return 0;
    hpgl_arg_c_real(pcs->memory, pgls, &chord);
    if (current_units_out_of_range(radius))
        return 0;
    // In polygon mode a subpolygon with drawing is closed first.
    int code;
    if (g.polygon_mode && g.have_drawn_in_path && (code = hpgl_close_subpolygon(pcs)) < 0)
        return code;
    // The centre is kept because adding the circle and closing the path may move the pen, which
    // has to end where it began.
    const double cx = g.pos_x, cy = g.pos_y;
    // The pen is passed as down whatever pen_state says, so a circle is drawn even after PU.
    code = hpgl_add_arc_to_path(pcs, cx, cy, radius, 0.0, 360.0, chord, true, hpgl_pen_down, true);
    if (code < 0)
        return code;
    draw_outside_polygon_mode(pcs, &code);
    if (code < 0)
        return code;
    // The order matters: the circle is painted first, then its path is closed, and only then does
    // a move return to the centre. Moving earlier would put that point into the path being
    // painted.
    if ((code = hpgl_close_current_path(pcs)) < 0)
        return code;
    if ((code = hpgl_add_point_to_path(pcs, cx, cy, hpgl_plot_move_absolute, true)) < 0)
        return code;
    // The circle is complete, so a following CI in polygon mode has no open drawing to close.
    g.have_drawn_in_path = 0;
    g.pos_x = cx;
    g.pos_y = cy;
    if (!g.polygon_mode)
        return hpgl_clear_current_path(pcs);
    return 0;
}

// Shared by BZ and BR. Each pass reads six numbers, two control points and an end point, and adds
// one curve. Painting waits until the list is exhausted.
int hpgl_bezier(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative)
{
    hpgl_state_t& g = pcs->g;
    for (;;) {
        double v[6];
        int got = 0;
        while (got < 6 && hpgl_arg_units(pcs->memory, pgls, &v[got]))
            ++got;
        if (got < 6) {
            hpgl_update_carriage_return_pos(pcs);
            // One to five leftover numbers are an incomplete curve: they are dropped, and the
            // command returns without painting. In polygon mode the curves only join the polygon's
            // path.
            if (got > 0 || g.polygon_mode)
                return 0;
            // The whole list was read: paint it, with a join that suits
            // curves.
            const int join = g.line_join;
            if (join != 1 && join != 4)
                g.line_join = 1;
            const int code = hpgl_draw_current_path(pcs, hpgl_rm_vector);
            // The join is restored before the code is returned, so a failed draw does not leave
            // the substitute in the state.
            g.line_join = join;
            return code;
        }
        const double x0 = g.pos_x, y0 = g.pos_y;
        // All three points are offsets from the pen at the start of this curve, not from one
        // another. With the pen at (100, 100), the numbers 10,0,20,10,30,30 become (110, 100),
        // (120, 110) and (130, 130).
        if (relative)
            for (int i = 0; i < 6; i += 2)
                v[i] += x0, v[i + 1] += y0;
        bool in_range = true;
        for (double c : v)
            in_range = in_range && !current_units_out_of_range(c);
        // A curve with any coordinate out of range is skipped and reading goes on with the next
        // six numbers, whereas hpgl_plot stops at such a pair.
        if (in_range) {
            const int code = hpgl_add_bezier_to_path(pcs, x0, y0, v[0], v[1], v[2], v[3], v[4], v[5], g.pen_state);
            if (code < 0)
                return code;
        }
        hpgl_args_reset_group(pgls);
    }
}

int hpgl_BZ(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_bezier(pgls, pcs, false); }
int hpgl_BR(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_bezier(pgls, pcs, true); }

// ---- Encoded polyline ------------------------------------------------------------------

namespace {

// Parser phase bits of PE.
constexpr int pe_pen_up = 1;
// This bit and pe_pen_up apply to one pair and are cleared once it is decoded. pe_seven_bit, once
// set, holds until the command ends.
constexpr int pe_absolute = 2;
constexpr int pe_seven_bit = 4;
constexpr int pe_started = 8;
constexpr int pe_select_pen = 16;   // a ':' was read, its number follows
constexpr int pe_fraction = 32;     // a '>' was read, its number follows

void pe_clear_numbers(hpgl_parser_state_t* pgls)
{
    pgls->pe.value[0] = pgls->pe.value[1] = 0;
    pgls->pe.shift[0] = pgls->pe.shift[1] = 0;
    pgls->pe.value_index = 0;
}

bool pe_number_in_progress(const hpgl_parser_state_t* pgls)
{
    // Either the second number has been reached or the first has digits already. In that state
    // hpgl_PE must not take a byte for a flag character or a terminator.
    return pgls->pe.value_index != 0 || pgls->pe.shift[0] != 0;
}

// The signed value of a decoded number.
std::int32_t pe_signed(std::uint32_t v)
{
    // The lowest bit is the sign and the rest the magnitude: 6 gives 3 and 7 gives -3. Shifting
    // while still unsigned keeps the magnitude within 31 bits, so the negation cannot overflow.
    const auto magnitude = static_cast<std::int32_t>(v >> 1);
    return (v & 1) ? -magnitude : magnitude;
}

}  // namespace

namespace {

// The end of PE: relative flag back, carriage return at the pen.
void pe_finish(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    pcs->g.relative_coords = pcs->g.saved_relative_coords;
    hpgl_update_carriage_return_pos(pcs);
    pe_clear_numbers(pgls);
}

// PU or PD with one pair, run internally.
int pe_plot(pcl_state_t* pcs, bool pen_up, double x, double y)
{
    // A fresh argument record has phase 0, so each pair runs as a complete PU or PD command and
    // leaves the phase bits of PE alone.
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    hpgl_args_add_real(&args, x);
    hpgl_args_add_real(&args, y);
    return pen_up ? hpgl_PU(&args, pcs) : hpgl_PD(&args, pcs);
}

}  // namespace

int hpgl_PE(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    // Done once per command. On a rerun relative_coords may already hold the mode of the last
    // pair, and saving it again would lose the value pe_finish has to restore.
    if (!(pgls->phase & pe_started)) {
        g.saved_relative_coords = g.relative_coords;
        g.pe_fraction_bits = 0;
        pe_clear_numbers(pgls);
        pgls->pe.pairs = 0;
        pgls->phase = pe_started;
    }
    // Called internally (no input window): nothing to read.
    if (hpgl_raw_peek(pgls) == hpgl_raw_no_input) {
        pe_finish(pgls, pcs);
        return 0;
    }
    // Progress lives in the phase bits and the pe work area, not in locals. Returning
    // hpgl_cut_code at any point therefore lets the next run continue in the middle of a number.
    for (;;) {
        // A ':' or '>' has been read: its number, kept in the work area
        // across buffer ends like a coordinate pair's.
        if (pgls->phase & (pe_select_pen | pe_fraction)) {
            const int r = hpgl_raw_encoded(pgls, 1, (pgls->phase & pe_seven_bit) != 0);
            if (r == 1)
                return hpgl_cut_code;
            if (r == 2)
                continue;
            if (r == 3) {
                pe_finish(pgls, pcs);
                return 0;
            }
            const std::int32_t v = pe_signed(pgls->pe.value[0]);
            const bool select_pen = (pgls->phase & pe_select_pen) != 0;
            // The request bits and the number are cleared before the value is used, so the next
            // pass goes back to looking for flags and pairs.
            pgls->phase &= ~(pe_select_pen | pe_fraction);
            pe_clear_numbers(pgls);
            if (select_pen) {
                // While a polygon is being defined the pen number is read and dropped.
                if (!g.polygon_mode) {
                    hpgl_parser_state_t args{};
                    hpgl_args_setup(&args);
                    hpgl_args_add_int(&args, v);
                    const int code = hpgl_SP(&args, pcs);
                    if (code < 0)
                        return code;
                }
            } else if (v < -26 || v > 26) {
                pe_finish(pgls, pcs);
                return 0;
            } else {
                // The scale stays in force for all later pairs of this command, until another '>'
                // replaces it.
                g.pe_fraction_bits = v;
            }
            continue;
        }
        const int ch = hpgl_raw_peek(pgls);
        if (ch < 0)
            return hpgl_cut_code;
        // The escape byte is only peeked at, so it remains in the input for whoever reads next.
        // Unlike ';', it ends the command without painting.
        if (ch == 0x1b) {
            pe_finish(pgls, pcs);
            return 0;
        }
        // Flag characters are recognised with the high bit ignored, so 0xBA also counts as ':'.
        const int c = ch & 0x7f;
        if (!pe_number_in_progress(pgls)) {
            if (c <= 32 || c == 127) {
                hpgl_raw_take(pgls);
                continue;
            }
            if (c == ':' || c == '>') {
                hpgl_raw_take(pgls);
                pgls->phase |= c == ':' ? pe_select_pen : pe_fraction;
                continue;
            }
            if (c == '<' || c == '=' || c == '7') {
                hpgl_raw_take(pgls);
                pgls->phase |= c == '<' ? pe_pen_up : c == '=' ? pe_absolute : pe_seven_bit;
                continue;
            }
            if (c == ';') {
                hpgl_raw_take(pgls);
                pe_finish(pgls, pcs);
                int code = 0;
                draw_outside_polygon_mode(pcs, &code);
                return code;
            }
        }
        // A coordinate pair.  A byte that cannot be a digit is dropped, and
        // the next one is looked at from the top: before the pair's first
        // digit a ';' there still ends the command.
        const int r = hpgl_raw_encoded(pgls, 2, (pgls->phase & pe_seven_bit) != 0);
        if (r == 1)
            return hpgl_cut_code;
        if (r == 2)
            continue;
        if (r == 3) {
            pe_finish(pgls, pcs);
            return 0;
        }
        // The number of fraction bits sets a power of two: with 3 bits the scale is 0.125, so a
        // decoded 20, signed value 10, becomes 1.25. A negative count enlarges instead: -2
        // multiplies by 4.
        const double scale = std::ldexp(1.0, -g.pe_fraction_bits);
        const double x = pe_signed(pgls->pe.value[0]) * scale;
        const double y = pe_signed(pgls->pe.value[1]) * scale;
        pe_clear_numbers(pgls);
        const bool pen_up = (pgls->phase & pe_pen_up) != 0;
        // Pairs are relative unless '=' came before this one, whatever PA or PR had set. hpgl_PU
        // and hpgl_PD read this flag to choose their op.
        g.relative_coords = (pgls->phase & pe_absolute) ? 0 : 1;
        pgls->phase &= ~(pe_pen_up | pe_absolute);
        int code = 0;
        // A long polyline is painted in parts so that the path does not keep growing. The split
        // happens only at a pen-up pair, where no line is cut in two, and the count restarts at 1
        // for that pair.
        if (pen_up && !g.polygon_mode && pgls->pe.pairs > 100) {
            draw_outside_polygon_mode(pcs, &code);
            pgls->pe.pairs = 1;
        } else {
            ++pgls->pe.pairs;
        }
        if (code >= 0)
            code = pe_plot(pcs, pen_up, x, y);
        if (code < 0)
            return code;
    }
}

// The table entries tie each procedure to its flags. Only the arcs, CI and PR carry
// hpgl_cdf_lost_mode_cleared.
const hpgl_command_def_t hpgl_AA_def = {hpgl_AA, vector_lost_flags};
const hpgl_command_def_t hpgl_AR_def = {hpgl_AR, vector_lost_flags};
const hpgl_command_def_t hpgl_AT_def = {hpgl_AT, vector_lost_flags};
const hpgl_command_def_t hpgl_BR_def = {hpgl_BR, vector_flags};
const hpgl_command_def_t hpgl_BZ_def = {hpgl_BZ, vector_flags};
const hpgl_command_def_t hpgl_CI_def = {hpgl_CI, vector_lost_flags};
const hpgl_command_def_t hpgl_PA_def = {hpgl_PA, vector_flags};
const hpgl_command_def_t hpgl_PD_def = {hpgl_PD, vector_flags};
const hpgl_command_def_t hpgl_PE_def = {hpgl_PE, vector_flags};
const hpgl_command_def_t hpgl_PR_def = {hpgl_PR, vector_lost_flags};
const hpgl_command_def_t hpgl_PU_def = {hpgl_PU, vector_flags};
const hpgl_command_def_t hpgl_RT_def = {hpgl_RT, vector_lost_flags};

}  // namespace corvane
