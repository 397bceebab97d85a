// Text printing: the layout of a run (codes, margins, wrap, backspace), the
// underline, and the text commands.
#include "pcl/pcl_text.h"

#include <cmath>
#include <limits>

#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/paint_ops.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"

namespace corvane {

pcl_text_observer_t pcl_text_observer = nullptr;

// ---- Codes and advances ----------------------------------------------------------------

std::uint32_t pcl_text_next_code(const pcl_text_parsing_method_t* tpm, const std::uint8_t* str,
                                 std::uint32_t size, std::uint32_t* pos)
{
    std::uint32_t c = str[(*pos)++];
    if (*pos < size && pcl_is_2byte_lead(tpm, static_cast<std::uint8_t>(c)))
        c = (c << 8) | str[(*pos)++];
    return c;
}

bool pcl_text_code_is_printable(int type, std::uint32_t code)
{
    if (type == 0 || type == 1)
        return (code & 0x7f) > 31;
    return !(code == 0 || (code >= 7 && code <= 15) || code == 27);
}

double pcl_text_proportional_width(double cw, double scale_x, int uom_cp, bool truetype)
{
    const double u = uom_cp;
    double v;
    if (truetype) {
        // The scale is first rounded (half up) to whole PCL units.
        const double q = std::trunc(scale_x / u + 0.5);
        v = q * u * cw;
    } else {
        v = cw * scale_x;
    }
    if (u <= 0)
        return v;
    const double h = v + u / 2;
    return h - std::fmod(h, u);
}

// ---- Laying out a run ----------------------------------------------------------------

namespace {

// A position of the run as a cursor value; the run never leaves the page by
// much, but a job can place the cursor anywhere an int holds.
std::int32_t to_cursor(double v)
{
    if (!(v > std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

}  // namespace

int pcl_show_run(pcl_state_t* pcs, const std::uint8_t* str, std::uint32_t size, bool literal,
                 const pcl_text_font_procs_t* procs, void* data)
{
    double x = pcs->cap_x, y = pcs->cap_y;
    const double right = pcs->margins.right;
    const double page_width = pcs->xfm_state.pd_size_x;
    const bool wrap = pcs->end_of_line_wrap;
    bool in_limits = x <= right;
    double w = pcs->last_width;
    int code = 0;

    std::uint32_t pos = 0;
    while (pos < size) {
        pcl_text_char_t chr{};
        chr.code = pcl_text_next_code(pcs->text_parsing_method, str, size, &pos);
        chr.glyph = chr.code;
        if ((code = procs->measure(data, pcs, literal, &chr)) < 0)
            break;
        w = chr.width;

        // Placement.
        const bool after_bs = pcs->last_was_backspace;
        bool stop = false;
        double x_draw = x;
        if (!wrap && !after_bs) {
            if (in_limits && x == right) {
                stop = true;
            } else if (x >= page_width) {
                x = page_width;
                stop = true;
            }
        } else if (wrap && ((in_limits && x + w > right) || x + w > page_width)) {
            pcs->cap_x = to_cursor(x);
            pcs->cap_y = to_cursor(y);
            pcl_do_CR(pcs);
            if ((code = pcl_do_LF(pcs)) < 0)
                break;
            x = pcs->cap_x;
            y = pcs->cap_y;
            in_limits = true;
            x_draw = x;
        }
        if (stop) {
            const int c = procs->end_char(data, pcs);
            if (c < 0)
                code = c;
            break;
        }
        if (after_bs)
            x_draw = pcs->last_width > page_width ? 0 : x + (pcs->last_width - w) / 2;

        if (chr.draw && (code = procs->draw(data, pcs, &chr, x_draw, y)) < 0) {
            procs->end_char(data, pcs);
            break;
        }

        // Advance.
        if (after_bs) {
            x += pcs->last_width;
            pcs->last_was_backspace = false;
        } else {
            x += w;
        }
        pcs->last_width = static_cast<float>(w);
        if (!wrap) {
            if (in_limits && x > right) {
                x = right;
                stop = true;
            } else if (x >= page_width) {
                x = page_width;
                stop = true;
            }
        }
        if ((code = procs->end_char(data, pcs)) < 0 || stop)
            break;
    }
    pcs->last_width = static_cast<float>(w);
    pcs->cap_x = to_cursor(x);
    pcs->cap_y = to_cursor(y);
    return code;
}

// ---- Underline -------------------------------------------------------------------------

int pcl_do_underline(pcl_state_t* pcs)
{
    int code = 0;
    if (pcs->underline_start_x != pcs->cap_x) {
        if ((code = pcl_gsave(pcs)) < 0)
            return code;
        kq_state* pgs = pcs->pgs;
        const double y = static_cast<double>(pcs->underline_start_y) + pcs->underline_position;
        if ((code = pcl_set_drawing_color(pcs, pcs->pattern_type, pcs->pattern_id, false)) >= 0 &&
            (code = pcl_set_graphics_state(pcs)) >= 0) {
            if ((code = kq_setlinewidth(pgs, 72.0)) >= 0 && (code = kq_newpath(pgs)) >= 0 &&
                (code = kq_moveto(pgs, pcs->underline_start_x, y)) >= 0 &&
                (code = kq_lineto(pgs, pcs->cap_x, y)) >= 0)
                code = kq_stroke(pgs);
        }
        const int code2 = pcl_grestore(pcs);
        if (code >= 0 && code2 < 0)
            code = code2;
        if (code < 0)
            return code;
        pcs->have_page = true;
    }
    pcs->underline_start_x = pcs->cap_x;
    pcs->underline_start_y = pcs->cap_y;
    pcs->underline_position = pcs->underline_floating ? 0.0f : 120.0f;
    return code;
}

// ---- Printing --------------------------------------------------------------------------

int pcl_text(const std::uint8_t* str, std::uint32_t size, pcl_state_t* pcs, bool literal)
{
    if (pcl_text_observer) {
        pcl_text_observer(pcs, str, size, literal);
        return 0;
    }
    if (pcs->personality == rtl)
        return 0;
    // Glyph drawing arrives with the font code: until then nothing prints.
    return 0;
}

int pcl_plain_char(pcl_args_t* args, pcl_state_t* pcs)
{
    // The parser calls this for bytes printed in display-functions mode
    // (the final byte of ESC Z included, after the mode ended): literal.
    // Control codes 0 and 1 met in text start an ordinary run instead.
    const std::uint8_t c = args->command;
    return pcl_text(&c, 1, pcs, true);
}

// ---- Commands --------------------------------------------------------------------------

int pcl_transparent_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t n = uint_value(args);
    if (n == 0 || !args->data)
        return 0;
    return pcl_text(args->data, n, pcs, true);
}

int pcl_enable_underline(pcl_args_t* args, pcl_state_t* pcs)
{
    const int v = int_value(args);
    if (v < 0 || v > 32767 || pcs->underline_enabled)
        return 0;
    if (v == 0 || v == 1) {
        pcs->underline_floating = false;
        pcs->underline_position = 120.0f;
    } else if (v == 3) {
        pcs->underline_floating = true;
        pcs->underline_position = 0.0f;
    } else {
        return 0;
    }
    pcs->underline_enabled = true;
    pcs->underline_start_x = pcs->cap_x;
    pcs->underline_start_y = pcs->cap_y;
    return 0;
}

int pcl_disable_underline(pcl_args_t*, pcl_state_t* pcs)
{
    if (!pcs->underline_enabled)
        return 0;
    const int code = pcl_do_underline(pcs);
    pcs->underline_enabled = false;
    return code;
}

int pcl_text_parsing_method(pcl_args_t* args, pcl_state_t* pcs)
{
    switch (int_value(args)) {
    case 0:
    case 1:
        pcs->text_parsing_method = &pcl_tpm_0;
        break;
    case 21:
        pcs->text_parsing_method = &pcl_tpm_21;
        break;
    case 31:
        pcs->text_parsing_method = &pcl_tpm_31;
        break;
    case 38:
        pcs->text_parsing_method = &pcl_tpm_38;
        break;
    default:
        break;
    }
    return 0;
}

int pcl_text_path_direction(pcl_args_t* args, pcl_state_t* pcs)
{
    const int v = int_value(args);
    if (v >= -1 && v <= 1)
        pcs->text_path = v;
    return 0;
}

void pctext_do_reset(pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)))
        return;
    pcs->underline_enabled = false;
    pcs->last_was_backspace = false;
    pcs->last_width = 720.0f;
    pcs->text_parsing_method = &pcl_tpm_0;
    pcs->text_path = 0;
}

namespace {

const pcl_command_row_t pctext_rows[] = {
    {pcl_row_control, 0, 0, 0x00, {pcl_plain_char, 0x00}},
    {pcl_row_class, '&', 'p', 'X', {pcl_transparent_mode, 0x1D}},
    {pcl_row_class, '&', 'd', 'D', {pcl_enable_underline, 0x0A}},
    {pcl_row_class, '&', 'd', '@', {pcl_disable_underline, 0x0A}},
    {pcl_row_class, '&', 't', 'P', {pcl_text_parsing_method, 0x05}},
    {pcl_row_class, '&', 'c', 'T', {pcl_text_path_direction, 0x07}},
    {pcl_row_control, 0, 0, 0x01, {pcl_plain_char, 0x00}},
};

int pctext_do_registration(pcl_parser_state_t* pst, kq_memory_t*) { return pcl_register_rows(pctext_rows, pst); }

}  // namespace

const pcl_init_t pctext_init = {pctext_do_registration, pctext_do_reset, nullptr};

}  // namespace corvane
