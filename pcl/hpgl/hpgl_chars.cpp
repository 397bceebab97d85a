// The HP-GL/2 character commands: label fonts (AD, SD, SA, SS, FI, FN, SB),
// character size and slant (SI, SR, SL), extra space (ES), direction and
// text path (DI, DR, DV), label origin, mode and terminator (LO, LM, DT),
// transparent data (TD) and character fill (CF).
#include <algorithm>
#include <cmath>

#include "pcl/hpgl/hpgl_chars.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_font.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

// Font definition progress, kept in the command phase so that a command
// resumed after a buffer end still knows what it did.
constexpr int fd_given = 1;
// Separate bits, so one command can be both given and changed; a value that was read but rejected
// sets only the first.
constexpr int fd_changed = 2;

// DT: the phase holds the terminator once it has been read.
constexpr int dt_have_terminator = 0x100;
// Both flags sit above the low eight bits, which keep the terminator byte itself: for '*' (0x2A)
// the phase becomes 0x12A, then 0x32A.
constexpr int dt_separator_seen = 0x200;   // the byte after it has been looked at

// Calls a command handler directly with one integer argument. The argument state is a fresh local
// one, so the parse position and phase of the calling command are untouched.
int run_internal(hpgl_command_proc_t proc, pcl_state_t* pcs, int value)
{
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    hpgl_args_add_int(&args, value);
    return proc(&args, pcs);
}

}  // namespace

// The mask keeps the index within the two requests for any `set`. A null font is allowed here;
// hpgl_ensure_font binds one before it is needed.
void hpgl_select_font(pcl_state_t* pcs, int set)
{
    hpgl_state_t& g = pcs->g;
    g.font_selected = set & 1;
    g.font = g.font_selection[set & 1].font;
    g.map = g.font_selection[set & 1].map;
}

// Reads kind and value pairs into the request's parameters, then forgets the bound font so that
// hpgl_ensure_font chooses again. An unchanged request keeps its font: SD1,277 on the default
// request does nothing more.
int hpgl_font_definition(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int set)
{
    hpgl_state_t& g = pcs->g;
    pcl_font_selection_t* r = &g.font_selection[set & 1];
    pl_font_params_t& pf = r->params;
    kq_memory_t* mem = pcs->memory;
    // Marks the request as chosen by characteristics rather than by id; hpgl_SB relies on this to
    // know which fonts must be chosen again.
    r->selected_id = -1;
    int kind;
    while (hpgl_arg_c_int(mem, pgls, &kind)) {
        bool changed = false;
        switch (kind) {
        case 1:
        case 5:
        case 7: {
            std::int32_t v;
            int cv;
            int got = kind == 5 ? hpgl_arg_c_int(mem, pgls, &cv) : hpgl_arg_int(mem, pgls, &v);
            if (!got)
                return 0;
            if (kind == 5)
                v = cv;
            std::uint32_t& field = kind == 1 ? pf.symbol_set : kind == 5 ? pf.style : pf.typeface_family;
            if (field != static_cast<std::uint32_t>(v)) {
                field = static_cast<std::uint32_t>(v);
                changed = true;
            }
            break;
        }
        case 2: {
            int v;
            if (!hpgl_arg_c_int(mem, pgls, &v))
                return 0;
            if ((v == 0 || v == 1) && pf.proportional_spacing != (v == 1)) {
                pf.proportional_spacing = v == 1;
                changed = true;
            }
            break;
        }
        case 3: {
            double p;
            if (!hpgl_arg_c_real(mem, pgls, &p))
                return 0;
            // A pitch of 0 has no width: ignored like the other bad values.
            if (p != pf.pitch.per_inch_x100 / 100.0 && p > 0 && p < 32768) {
                // cp is the character width in hundredths of a point, 7200 to the inch: pitch 10
                // gives 720. Above 7200 the width is held at 1, so pitch 8000 is stored as 7200
                // per inch.
                pf.pitch.cp = p > 7200 ? 1.0 : 7200.0 / p;
                pf.pitch.per_inch_x100 = p > 7200 ? 720000.0 : 100.0 * p;
                changed = true;
            }
            break;
        }
        case 4: {
            double h;
            if (!hpgl_arg_c_real(mem, pgls, &h))
                return 0;
            // Heights are kept in whole quarter points: 11.5 gives 46. The max comes first because
            // converting a negative double to unsigned is undefined; the test below then rejects
            // the negative height.
            const auto q = static_cast<std::uint32_t>(std::trunc(4 * std::max(h, 0.0)));
            if (h >= 0 && q != pf.height_4ths) {
                // A tiny height must not become zero: 0.1 truncates to 0 and is stored as 1.
                pf.height_4ths = q == 0 ? 1 : q;
                changed = true;
            }
            break;
        }
        case 6: {
            int w;
            if (!hpgl_arg_c_int(mem, pgls, &w))
                return 0;
            if (w != pf.stroke_weight && ((w >= -7 && w <= 7) || w == 9999)) {
                pf.stroke_weight = w;
                changed = true;
            }
            break;
        }
        default:   // 0, negative or above 7: the command ends here
            return 0;
        }
        // Ignored values count as given too, so SD6,8 is not mistaken for a bare SD, which would
        // reset the whole request.
        pgls->phase |= fd_given | (changed ? fd_changed : 0);
    }
    // No pair at all means the default request, and the font is then forgotten even if the
    // parameters were already the defaults.
    if (!(pgls->phase & fd_given))
        hpgl_default_font_params(&pf);
    else if (!(pgls->phase & fd_changed))
        return 0;
    r->font = nullptr;
    // g.font mirrors the font of the selected request, so it must be dropped along with it; a
    // change to the other request leaves it alone.
    if ((set & 1) == g.font_selected)
        g.font = nullptr;
    return 0;
}

int hpgl_select_font_by_id(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int set)
{
    hpgl_state_t& g = pcs->g;
    int id;
    if (!hpgl_arg_c_int(pcs->memory, pgls, &id) || id < 0)
        return 0;
    pcl_font_selection_t* r = &g.font_selection[set & 1];
    const int code = pcl_select_font_by_id(r, id, pcs);
    if (code < 0)
        return code;
    // A result of 1 ends the command with the current label font as it was.
    if (code == 1)
        return 0;
    // A bitmap font chosen by id also turns bitmap fonts on. This must come before the selection
    // below, because hpgl_SB clears g.font and g.map.
    if (r->font && r->font->scaling_technology == plfst_bitmap)
        run_internal(hpgl_SB, pcs, 1);
    if ((set & 1) == g.font_selected)
        hpgl_select_font(pcs, set);
    return 0;
}

// Stores the direction as a unit vector: 3,4 has length 5 and becomes 0.6,0.8. Without numbers it
// is 1,0; a single number changes nothing.
int hpgl_label_direction(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int relative)
{
    hpgl_state_t& g = pcs->g;
    double run = 1, rise = 0;
    if (hpgl_arg_c_real(pcs->memory, pgls, &run)) {
        if (!hpgl_arg_c_real(pcs->memory, pgls, &rise))
            return 0;
        // A zero vector has no direction and would divide by zero below.
        if (run == 0 && rise == 0)
            return 0;
        const double d = std::hypot(run, rise);
        run /= d;
        rise /= d;
    }
    g.direction.run = run;
    g.direction.rise = rise;
    g.direction.relative = relative;
    // Lines now start from the current pen position: after PA300,400 and DR3,4 the carriage return
    // point is 300,400.
    hpgl_update_carriage_return_pos(pcs);
    return 0;
}

int hpgl_AD(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_font_definition(pgls, pcs, 1); }
int hpgl_SD(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_font_definition(pgls, pcs, 0); }

int hpgl_SA(hpgl_parser_state_t*, pcl_state_t* pcs)
{
    hpgl_select_font(pcs, 1);
    return 0;
}

int hpgl_SS(hpgl_parser_state_t*, pcl_state_t* pcs)
{
    hpgl_select_font(pcs, 0);
    return 0;
}

int hpgl_FI(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_select_font_by_id(pgls, pcs, 0); }
int hpgl_FN(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_select_font_by_id(pgls, pcs, 1); }

int hpgl_SB(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    int n = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &n);
    if (n != 0 && n != 1)
        return 0;
    g.bitmap_fonts_allowed = n;
    for (pcl_font_selection_t& r : g.font_selection) {
        // Requests made by characteristics are chosen again under the new flag. One made by id
        // loses its font only if that is a bitmap font and those are being turned off.
        if (r.selected_id < 0 || (n == 0 && r.font && r.font->scaling_technology == plfst_bitmap))
            r.font = nullptr;
    }
    g.font = nullptr;
    g.map = nullptr;
    return 0;
}

int hpgl_SI(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    double w, h;
    if (!hpgl_arg_c_real(pcs->memory, pgls, &w)) {
        // Mode 0 returns to the font's own size; the stored width and height are then left as they
        // are.
        g.char_size_mode = 0;
        return 0;
    }
    // Zero or a missing height is ignored, but negative sizes are accepted.
    if (!hpgl_arg_c_real(pcs->memory, pgls, &h) || w == 0 || h == 0)
        return 0;
    g.char_width = w * 400;   // centimetres to plotter units
    g.char_height = h * 400;
    g.char_size_mode = 1;
    return 0;
}

// Sizes are percentages kept as fractions of the P1 to P2 distances: with P1 and P2 10000 by 8000
// apart, SR1,2 gives 100 by 160 units.
int hpgl_SR(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    double w, h;
    if (!hpgl_arg_c_real(pcs->memory, pgls, &w)) {
        g.char_width = 0.0075;
        g.char_height = 0.015;
        g.char_size_mode = 2;
        return 0;
    }
    if (!hpgl_arg_c_real(pcs->memory, pgls, &h) || w == 0 || h == 0)
        return 0;
    g.char_width = w / 100;
    g.char_height = h / 100;
    g.char_size_mode = 2;
    return 0;
}

int hpgl_SL(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    double t = 0;
    hpgl_arg_c_real(pcs->memory, pgls, &t);
    pcs->g.slant = std::clamp(t, -114.5887, 114.5887);   // tan 89.5 degrees
    return 0;
}

// Both values are replaced each time, so ES0.5 also sets the extra line space back to zero.
int hpgl_ES(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    double spaces = 0, lines = 0;
    hpgl_arg_c_real(pcs->memory, pgls, &spaces);
    hpgl_arg_c_real(pcs->memory, pgls, &lines);
    pcs->g.extra_space_spaces = spaces;
    pcs->g.extra_space_lines = lines;
    return 0;
}

int hpgl_DI(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_label_direction(pgls, pcs, 0); }
int hpgl_DR(hpgl_parser_state_t* pgls, pcl_state_t* pcs) { return hpgl_label_direction(pgls, pcs, 1); }

int hpgl_DV(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int path = 0, line = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &path);
    hpgl_arg_c_int(pcs->memory, pgls, &line);
    // Both numbers are checked before either is stored, so DV0,2 leaves the path unchanged as
    // well.
    if (path < 0 || path > 3 || line < 0 || line > 1)
        return 0;
    pcs->g.text_path = path;
    pcs->g.line_feed_direction = line == 1 ? -1 : 1;
    hpgl_update_carriage_return_pos(pcs);
    return 0;
}

int hpgl_LO(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int n = 1;
    hpgl_arg_c_int(pcs->memory, pgls, &n);
    // 10 and 20 are gaps in the range, and are ignored like other bad values.
    if ((n >= 1 && n <= 9) || (n >= 11 && n <= 19) || n == 21) {
        pcs->g.label_origin = n;
        hpgl_update_carriage_return_pos(pcs);
    }
    return 0;
}

int hpgl_LM(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    int mode = 0, row = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &mode);
    hpgl_arg_c_int(pcs->memory, pgls, &row);
    // The row becomes the high byte of a 16-bit code: 300 is limited to 255 and stored as 65280.
    g.label_row_offset = std::clamp(row, 0, 255) * 256;
    mode &= 3;
    // Rebuilt from the two flags before they are overwritten, so that symbol mode is cleared only
    // when the mode really changes.
    const int previous = g.label_double_byte + 2 * g.label_mode_bit1;
    g.label_double_byte = mode & 1;
    g.label_mode_bit1 = (mode >> 1) & 1;
    if (mode != previous)
        g.symbol_mode = 0;
    return 0;
}

int hpgl_DT(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    int t;
    if (!(pgls->phase & dt_have_terminator)) {
        // Only peeked, so that a byte that is refused stays unread for whatever parses next.
        t = hpgl_raw_peek(pgls);
        if (t == hpgl_raw_no_input)
            return 0;   // run internally: there is no terminator byte
        if (t == hpgl_raw_end)
            return hpgl_cut_code;
        if (t == 0 || t == 5 || t == 27)
            return 0;
        hpgl_raw_take(pgls);
        if (t == ';') {
            g.label_terminator = 3;   // ETX
            g.print_terminator = 0;
            return 0;
        }
        // Saved before more input is needed, so a resumed command does not read the terminator
        // twice.
        pgls->phase = dt_have_terminator | t;
    }
    if (!(pgls->phase & dt_separator_seen)) {
        // One comma may separate the terminator from the mode.
        const int c = hpgl_raw_peek(pgls);
        if (c == hpgl_raw_end)
            return hpgl_cut_code;
        if (c == ',')
            hpgl_raw_take(pgls);
        // Without this flag a resumed command could take a second comma. In DT,,0 the first comma
        // is the terminator and the second the separator.
        pgls->phase |= dt_separator_seen;
    }
    t = pgls->phase & 0xFF;
    int mode = 1;
    hpgl_arg_c_int(pcs->memory, pgls, &mode);
    // The terminator is stored only after the mode proves valid, so DT#,2 keeps the old one.
    if (mode != 0 && mode != 1)
        return 0;
    g.label_terminator = t;
    g.print_terminator = mode == 0;
    return 0;
}

int hpgl_TD(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int n = 0;
    hpgl_arg_c_int(pcs->memory, pgls, &n);
    if (n == 0 || n == 1)
        pcs->g.transparent_data = n;
    return 0;
}

int hpgl_CF(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    int mode;
    if (!hpgl_arg_c_int(pcs->memory, pgls, &mode)) {
        g.char_fill_mode = 0;
        g.char_edge_pen = 0;
        return 0;
    }
    if (mode < 0 || mode > 3)
        return 0;
    std::int32_t pen;
    if (hpgl_arg_int(pcs->memory, pgls, &pen)) {
        // Checked before anything is stored: with 8 pens, CF2,8 changes neither mode nor pen.
        if (pen < 0 || pen >= hpgl_number_of_pens(pcs))
            return 0;
    } else {
        // -1 stands for the currently selected pen: after SP3, CF1 gives edge pen 3. A bare CF
        // stores pen 0 instead.
        pen = -1;
    }
    g.char_fill_mode = mode;
    g.char_edge_pen = pen;
    return 0;
}

}  // namespace corvane
