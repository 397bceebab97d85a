// Text printing: the layout of a run (codes, margins, wrap, backspace), the
// underline, and the text commands.
#include "pcl/pcl_text.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>

#include "base/core/errors.h"
#include "base/font/text.h"
#include "base/image/image_client.h"
#include "base/image/image_types.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/paint_ops.h"
#include "base/state/state_rop.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_xfm.h"
#include "pl/pl_font.h"
#include "pl/pl_services.h"
#include "pl/pl_symbol_map.h"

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
    double right = pcs->margins.right;
    double page_width = pcs->xfm_state.pd_size_x;
    const bool wrap = pcs->end_of_line_wrap;
    bool in_limits = x <= right;
    double w = pcs->last_width;
    int code = 0;
    bool wrapped = false;   // the character was measured again after its wrap ended the page

    std::uint32_t pos = 0;
    while (pos < size) {
        const std::uint32_t start = pos;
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
        } else if (wrap && !wrapped && ((in_limits && x + w > right) || x + w > page_width)) {
            pcs->cap_x = to_cursor(x);
            pcs->cap_y = to_cursor(y);
            const std::uint32_t page = pcs->page_ends;
            pcl_do_CR(pcs);
            if ((code = pcl_do_LF(pcs)) < 0)
                break;
            x = pcs->cap_x;
            y = pcs->cap_y;
            in_limits = true;
            x_draw = x;
            if (pcs->page_ends != page && procs->new_page) {
                // The overlay the page end ran may have changed what the
                // character was measured with: it is measured again, on
                // the new line, by the run set up again.
                if ((code = procs->new_page(data, pcs)) < 0)
                    break;
                right = pcs->margins.right;
                page_width = pcs->xfm_state.pd_size_x;
                pos = start;
                wrapped = true;
                continue;
            }
        }
        wrapped = false;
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

// ---- Printing with the current PCL font -------------------------------------------------

void set_kq_font(pcl_state_t* pcs)
{
    kq_font* pfont = pcs->font->pfont;
    kq_setfont(pcs->pgs, pfont);
    pfont->orig_FontMatrix = pfont->FontMatrix;
}

// is_invisible_pattern is defined with the palette (pcl_palette.cpp).

namespace {

// Unicode blocks a soft font may borrow from the resident fonts: arrows,
// Greek, mathematical operators, box drawing, block elements, geometric
// shapes, miscellaneous symbols and technical signs, general punctuation.
bool has_internal_fallback(std::uint32_t u)
{
    static const std::uint32_t blocks[][2] = {
        {0x2190, 0x21ff}, {0x0370, 0x03ff}, {0x2200, 0x22ff}, {0x2500, 0x257f}, {0x2580, 0x259f},
        {0x25a0, 0x25ff}, {0x2600, 0x26ff}, {0x2300, 0x23ff}, {0x2000, 0x206f},
    };
    for (const auto& b : blocks)
        if (u >= b[0] && u <= b[1])
            return true;
    return u == 0x7c || u == 0x3c || u == 0x3e || u == 0x5f || u == 0xb5;
}

// One run of the current PCL font.
struct pcl_font_run_t {
    double scale[2];
    bool zero_scale;       // the font is drawn at size 0: nothing prints, nothing advances
    bool opaque;           // source transparency off: characters get a background
    bool invisible;        // the foreground would not show
    bool fallback;         // the current character borrowed a resident font
    pcl_font_selection_t saved[2];   // the requests as they were before it
    kq_matrix matrix;      // the matrix without the font's scale, put back at the end
};

// Sets the graphics state up for the current font (chosen first when there
// is none), its colour and its scale, and the run's modes.
int begin_run(pcl_font_run_t* run, pcl_state_t* pcs)
{
    int code;
    if (!pcs->font && (code = pcl_recompute_font(pcs, false)) < 0)
        return code;
    if (!pcs->font)
        return -1;
    if ((code = pcl_set_drawing_color(pcs, pcs->pattern_type, pcs->pattern_id, false)) < 0 ||
        (code = pcl_set_graphics_state(pcs)) < 0)
        return code;
    set_kq_font(pcs);
    kq_state* pgs = pcs->pgs;
    kq_currentmatrix(pgs, &run->matrix);
    run->scale[0] = run->scale[1] = 1;
    pcl_font_scale(pcs, run->scale);
    // A font scaled to 0 (a height of 0 points) has no extent: it prints
    // nothing and advances by nothing, and the matrix is left invertible.
    run->zero_scale = !(run->scale[0] != 0 && run->scale[1] != 0 && std::isfinite(run->scale[0]) &&
                        std::isfinite(run->scale[1]));
    if (!run->zero_scale && (code = kq_scale(pgs, run->scale[0], run->scale[1])) < 0)
        return code;
    if (pcs->underline_enabled && pcs->underline_floating && !run->zero_scale) {
        const float depth = static_cast<float>(std::fabs(run->scale[1]) / 5);
        if (depth > pcs->underline_position)
            pcs->underline_position = depth;
    }
    pcs->font->allow_vertical_substitutes = pcs->text_path != 0;
    run->opaque = !pcs->source_transparent;
    run->invisible = is_invisible_pattern(pcs);
    return 0;
}

// Undoes a borrowed font: the requests get back the fonts the job chose.
// (Choosing again by the request's attributes could pick another font that
// scores as well, e.g. a second download with the same attributes as the
// one selected by its identifier.)
int end_fallback(pcl_font_run_t* run, pcl_state_t* pcs)
{
    if (!run->fallback)
        return 0;
    run->fallback = false;
    pcl_decache_font(pcs, -1);
    pcs->font_selection[0] = run->saved[0];
    pcs->font_selection[1] = run->saved[1];
    const int code = pcl_recompute_font(pcs, false);
    if (code < 0)
        return code;
    set_kq_font(pcs);
    return 0;
}

// Borrows the best resident font for the current character.
int begin_fallback(pcl_font_run_t* run, pcl_state_t* pcs)
{
    run->saved[0] = pcs->font_selection[0];
    run->saved[1] = pcs->font_selection[1];
    run->fallback = true;
    pcl_decache_font(pcs, -1);
    const int code = pcl_recompute_font(pcs, true);
    if (code < 0) {
        end_fallback(run, pcs);
        return code;
    }
    set_kq_font(pcs);
    return 0;
}

}  // namespace

// The widths of resident fonts' characters as pl_font_char_width gives
// them, for the characters measured last.  A resident font never changes,
// and its library font's id is never given to another font, so a width is
// known again by the font's id, the code and the writing mode (which picks
// vertical substitutes).  Measuring a character reads its font's cmap and
// metrics; a page of text measures the same few characters again and again.
struct pcl_char_width_cache_t {
    struct entry {
        std::uint64_t font_id;
        std::uint32_t code;
        std::int32_t wmode;     // -1: the entry is empty
        int result;             // 0, or 1 when the font lacks the character
        kq_point width;
    };
    static constexpr std::uint32_t size = 512;
    entry entries[size];
};

namespace {

const char char_widths_cname[] = "pcl character widths";

void free_char_widths(pcl_state_t* pcs)
{
    if (pcs->char_widths)
        kq_free_object(pcs->memory, pcs->char_widths, char_widths_cname);
    pcs->char_widths = nullptr;
}

// pl_font_char_width, through the cache for resident TrueType fonts.
int measured_width(pcl_state_t* pcs, const pl_font_t* font, std::uint32_t m, kq_point* cw)
{
    if (font->storage != pcl_storage_internal || font->scaling_technology != plfst_TrueType || !font->pfont)
        return pl_font_char_width(font, pcs->pgs, m, cw);
    if (!pcs->char_widths) {
        pcs->char_widths = static_cast<pcl_char_width_cache_t*>(
            kq_alloc_bytes(pcs->memory, sizeof(pcl_char_width_cache_t), char_widths_cname));
        if (!pcs->char_widths)
            return pl_font_char_width(font, pcs->pgs, m, cw);
        for (auto& e : pcs->char_widths->entries)
            e.wmode = -1;
    }
    const std::uint64_t id = font->pfont->id;
    const int wmode = font->pfont->WMode;
    auto& e = pcs->char_widths->entries[(m ^ (id * 0x9e3779b1u)) % pcl_char_width_cache_t::size];
    if (e.wmode == wmode && e.font_id == id && e.code == m) {
        *cw = e.width;
        return e.result;
    }
    const int code = pl_font_char_width(font, pcs->pgs, m, cw);
    if (code >= 0)
        e = {id, m, wmode, code, *cw};
    return code;
}

int font_measure(void* data, pcl_state_t* pcs, bool literal, pcl_text_char_t* chr)
{
    auto* run = static_cast<pcl_font_run_t*>(data);
    chr->draw = false;
    chr->width = 0;
    if (run->zero_scale)
        return 0;
    const std::uint32_t c = chr->code;
    {
        const pl_font_t* font = pcs->font;
        const bool bound = pcl_downloaded_and_bound(font);
        const int type = (!pcs->map || bound) ? font->font_type : pcs->map->type;
        if (!literal && !pcl_text_code_is_printable(type, c))
            return 0;
    }
    bool space_like = false;
    kq_point cw{};
    for (;;) {
        const pl_font_t* font = pcs->font;
        const bool bound = pcl_downloaded_and_bound(font);
        const pl_symbol_map_t* map = bound ? nullptr : pcs->map;
        const bool internal = font->storage == pcl_storage_internal;
        const std::uint32_t m = pl_map_symbol(map, c, internal, font->font_type == 10, false);
        if (m == pl_no_character) {
            if (internal || pl_font_char_width(font, pcs->pgs, 0xffff, &cw) != 0)
                space_like = true;
            else
                chr->glyph = 0xffff;
            break;
        }
        const std::uint8_t* cc = font->character_complement;
        if (internal && ((m == 0x20 && !run->fallback) || (cc[5] == 0x3f && (cc[7] & 7) == 6 && c == 0x20))) {
            space_like = true;
            break;
        }
        const int code = measured_width(pcs, font, m, &cw);
        if (code < 0)
            return code;
        if (code == 0) {
            chr->glyph = m;
            break;
        }
        // The font lacks the character.
        if (run->fallback) {
            const int c2 = end_fallback(run, pcs);
            if (c2 < 0)
                return c2;
            space_like = true;
            break;
        }
        if ((map && map->format == pl_symbol_map_format_msl) || font->scaling_technology == plfst_bitmap ||
            (font->storage & 3) == 0) {
            space_like = true;
            break;
        }
        const std::uint32_t u = pl_map_symbol(map, bound ? m : c, false, false, false);
        if (!has_internal_fallback(u)) {
            space_like = true;
            break;
        }
        // Borrow the best resident font for this character.
        const int c2 = begin_fallback(run, pcs);
        if (c2 < 0)
            return c2;
    }
    if (space_like) {
        chr->width = std::max(0, pcl_updated_hmi(pcs));
        return 0;
    }
    chr->draw = true;
    const pcl_font_selection_t* sel = &pcs->font_selection[pcs->font_selected & 1];
    if (!sel->params.proportional_spacing) {
        chr->width = std::max(0, pcl_updated_hmi(pcs));
    } else {
        const int tech = pcs->font->scaling_technology;
        chr->width = pcl_text_proportional_width(cw.x, run->scale[0], pcs->uom_cp, tech == plfst_TrueType || tech == 63);
    }
    return 0;
}

// A bitmap character's background: its cell less its ink, as an image mask
// painting the 0 bits.
int bitmap_background(pcl_state_t* pcs, std::uint32_t glyph_code)
{
    const pl_font_t* font = pcs->font;
    kq_font* pfont = font->pfont;
    const kq_glyph glyph = pfont->procs.encode_char(pfont, glyph_code, GLYPH_SPACE_NAME);
    const pl_font_glyph_t* g = pl_font_lookup_glyph(font, glyph);
    if (!g || !g->data || g->data_size < 16)
        return 0;
    const std::uint8_t* d = g->data;
    const int left = pl_get_int16(d + 6), top = pl_get_int16(d + 8);
    const std::uint32_t width = pl_get_uint16(d + 10), height = pl_get_uint16(d + 12);
    const std::uint64_t row = (width + 7) / 8;
    // Rows the character does not hold (a download that ended early) are 0.
    if (width == 0 || height == 0)
        return 0;
    const std::uint64_t stored_rows = std::min<std::uint64_t>(height, (g->data_size - 16) / row);
    kq_point cp;
    int code = kq_currentpoint(pcs->pgs, &cp);
    if (code < 0)
        return code;
    kq_image1_t im;
    kq_image_t_init_mask_adjust(&im, false, false);
    im.Width = static_cast<std::int32_t>(width);
    im.Height = static_cast<std::int32_t>(height);
    im.Decode[0] = 0;
    im.Decode[1] = 1;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, static_cast<float>(-(cp.x + left)), static_cast<float>(-(cp.y - top))};
    // The mask goes straight to the device's image enumerator.
    kx_image_enum_common_t* info = nullptr;
    if ((code = pl_begin_image(pcs->pgs, &im, &info)) < 0)
        return code;
    if (!info)
        return 0;
    const std::uint8_t* plane = d + 16;
    if (stored_rows)
        code = kx_image_data(info, &plane, 0, static_cast<std::uint32_t>(row), static_cast<int>(stored_rows));
    if (code >= 0 && stored_rows < height) {
        auto* zero = static_cast<std::uint8_t*>(
            kq_alloc_bytes(pcs->memory, static_cast<std::uint32_t>(row), "bitmap_background(row)"));
        if (!zero) {
            code = kq_error_vmerror;
        } else {
            std::memset(zero, 0, static_cast<std::size_t>(row));
            const std::uint8_t* zplane = zero;
            for (std::uint64_t r = stored_rows; r < height && code >= 0; ++r)
                code = kx_image_data(info, &zplane, 0, static_cast<std::uint32_t>(row), 1);
            kq_free_object(pcs->memory, zero, "bitmap_background(row)");
        }
    }
    const int c2 = kx_image_end(info, code >= 0 ? 1 : 0);
    return code < 0 ? code : c2 < 0 ? c2 : 0;
}


// A scalable character's background: its outline's box less the outline,
// filled by the even-odd rule.
int outline_background(pcl_state_t* pcs, std::uint32_t glyph_code)
{
    kq_state* pgs = pcs->pgs;
    kq_point cp;
    int code = kq_currentpoint(pgs, &cp);
    if (code < 0 || (code = kq_newpath(pgs)) < 0 || (code = kq_moveto(pgs, cp.x, cp.y)) < 0)
        return code;
    code = pcl_show_one_char(pcs, TEXT_FROM_CHARS | TEXT_DO_TRUE_CHARPATH | TEXT_RETURN_WIDTH, glyph_code,
                    "show_char_background");
    if (code < 0)
        return code;
    kq_rect box;
    if (kq_upathbbox(pgs, &box, false) < 0)
        return kq_newpath(pgs);   // no outline: nothing to fill
    if ((code = kq_rectappend(pgs, &box, 1)) < 0)
        return code;
    return kq_eofill(pgs);
}

int draw_background(pcl_state_t* pcs, std::uint32_t glyph_code)
{
    int code = pcl_gsave(pcs);
    if (code < 0)
        return code;
    if (pcs->pattern_transparent)
        code = pcl_set_drawing_color(pcs, pcl_pattern_solid_white, 0, false);
    if (code >= 0) {
        const int rop = pcs->logical_op;
        kq_setrasterop(pcs->pgs, (rop & 0xcc) | ((rop & 0xcc) >> 2));
        code = pcs->font->scaling_technology == plfst_bitmap ? bitmap_background(pcs, glyph_code)
                                                             : outline_background(pcs, glyph_code);
    }
    const int c2 = pcl_grestore(pcs);
    return code < 0 ? code : c2;
}

int font_draw(void* data, pcl_state_t* pcs, const pcl_text_char_t* chr, double x, double y)
{
    auto* run = static_cast<pcl_font_run_t*>(data);
    kq_state* pgs = pcs->pgs;
    int code = kq_moveto(pgs, x / run->scale[0], y / run->scale[1]);
    if (code < 0)
        return code;
    if (run->opaque && (code = draw_background(pcs, chr->glyph)) < 0)
        return code;
    if (!run->invisible) {
        if (run->opaque && (code = kq_moveto(pgs, x / run->scale[0], y / run->scale[1])) < 0)
            return code;
        kq_font* pfont = pcs->font->pfont;
        pfont->WMode = (pcs->text_path == 1 || (pcs->text_path == -1 && chr->code > 255)) ? 1 : 0;
        code = pcl_show_one_char(pcs, TEXT_FROM_CHARS | TEXT_DO_DRAW | TEXT_RETURN_WIDTH, chr->glyph, "show_char_foreground");
        if (code < 0)
            return code;
    }
    pcl_mark_page_for_current_pos(pcs);
    return 0;
}

int font_end_char(void* data, pcl_state_t* pcs) { return end_fallback(static_cast<pcl_font_run_t*>(data), pcs); }

// The run wrapped onto a new page: the overlay that page end ran leaves its
// own font, colour and matrix in the graphics state, and may have deleted
// fonts (the one of the run, or one the requests put aside by a borrowed
// font name).  The requests get their fonts back where these still exist,
// and the run is set up again.
int font_new_page(void* data, pcl_state_t* pcs)
{
    auto* run = static_cast<pcl_font_run_t*>(data);
    if (run->fallback) {
        run->fallback = false;
        pcl_decache_font(pcs, -1);
        pcs->font_selection[0] = run->saved[0];
        pcs->font_selection[1] = run->saved[1];
        pcl_drop_lost_font_selections(pcs);
    }
    kq_setmatrix(pcs->pgs, &run->matrix);
    return begin_run(run, pcs);
}

const pcl_text_font_procs_t pcl_font_procs = {font_measure, font_draw, font_end_char, font_new_page};

}  // namespace

int pcl_text(const std::uint8_t* str, std::uint32_t size, pcl_state_t* pcs, bool literal)
{
    if (pcl_text_observer) {
        pcl_text_observer(pcs, str, size, literal);
        return 0;
    }
    if (pcs->personality == rtl)
        return 0;
    pcl_font_run_t run{};
    int code = begin_run(&run, pcs);
    if (code < 0)
        return code;
    code = pcl_show_run(pcs, str, size, literal, &pcl_font_procs, &run);
    kq_setmatrix(pcs->pgs, &run.matrix);
    return code > 0 ? kq_error_invalidfont : code;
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
    // The width cache belongs to the instance: made on first use, gone
    // with the instance.
    if (type & (pcl_reset_initial | pcl_reset_permanent))
        free_char_widths(pcs);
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

// A cache made inside a macro outlives the macro's state.
int pctext_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    if (type & (pcl_copy_after_call | pcl_copy_after_overlay))
        psaved->char_widths = pcs->char_widths;
    return 0;
}

}  // namespace

const pcl_init_t pctext_init = {pctext_do_registration, pctext_do_reset, pctext_do_copy};

int pcl_show_one_char(pcl_state_t* pcs, std::uint32_t operation, std::uint32_t glyph_code, const char* cname)
{
    kq_text_params_t text{};
    text.operation = operation;
    const kq_char ch = glyph_code;
    text.data.chars = &ch;
    text.size = 1;
    kq_text_enum_t* penum = nullptr;
    int code = kq_text_begin(pcs->pgs, &text, pcs->memory, &penum);
    if (code < 0)
        return code;
    code = kq_text_process(penum);
    kq_text_release(penum, cname);
    return code > 0 ? kq_error_invalidfont : code;
}

}  // namespace corvane
