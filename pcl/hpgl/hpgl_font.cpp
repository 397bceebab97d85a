// Binding of the HP-GL/2 label font and the character measures.
#include "pcl/hpgl/hpgl_font.h"

#include <cmath>

#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/font/char_cache.h"
#include "base/font/font.h"
#include "base/memory/memory.h"
#include "pcl/hpgl/hpgl_draw.h"
#include "pcl/hpgl/hpgl_stick.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_symset.h"

namespace corvane {

namespace {

// Chooses the font HP-GL/2 labels are drawn with and derives character scale, advance and line
// step from it. hpgl_ensure_font binds the request picked by font_selected and stores the result
// in g.font and g.map, which the measures and the code mapping then read; while g.font is null
// they fall back to the request's own font. Stick and arc records sit inside the PCL state, one
// slot per request and spacing, so freeing one releases its library font but leaves pointers to
// the record valid.
const char stick_font_cname[] = "stick/arc font";

const pcl_font_selection_t& selected_request(const pcl_state_t* pcs)
{
    return pcs->g.font_selection[pcs->g.font_selected & 1];
}

void free_record(const pcl_state_t* pcs, pl_font_t& rec)
{
    // Clearing the record first makes a second call return early, and lets hpgl_ensure_font see
    // that a g.font still pointing here needs binding again.
    kq_font* pfont = rec.pfont;
    rec.pfont = nullptr;
    if (!pfont)
        return;
    // Scaled copies made while showing labels go with it.  At the permanent
    // reset the PCL fonts' directory (with its caches) may be gone already.
    if (pfont->dir && pfont->dir == pcs->font_dir) {
        // The head of the directory's list has no prev, so both tests are needed to recognise a
        // linked font.
        if (pfont->dir->orig == pfont || pfont->prev)
            kq_purge_font(pfont);
        kq_purge_font_from_char_caches_completely(pfont);
    } else {
        // The font's directory is not the state's current one, so the pointer is dropped before
        // the free, which could otherwise follow it.
        pfont->dir = nullptr;
        pfont->is_cached = 0;
    }
    kq_free_object(pfont->memory, pfont, stick_font_cname);
}

bool is_bitmap(const pl_font_t* font) { return font->scaling_technology == plfst_bitmap; }

bool is_stick_record(const pcl_state_t* pcs, const pl_font_t* font)
{
    // Compares addresses only, so a record whose library font is already freed is still
    // recognised.
    for (const auto& set : pcs->g.stick_font)
        for (const pl_font_t& rec : set)
            if (font == &rec)
                return true;
    return false;
}

// Extra space along the text and across it (ES spaces and lines, exchanged
// when lines feed the other way).
double extra_along(const hpgl_state_t& g)
{
    return g.line_feed_direction == -1 ? g.extra_space_lines : g.extra_space_spaces;
}
double extra_across(const hpgl_state_t& g)
{
    return g.line_feed_direction == -1 ? g.extra_space_spaces : g.extra_space_lines;
}

// Binds the stick or arc font to the selected request.
int bind_stick_font(pcl_state_t* pcs, pcl_font_selection_t* r)
{
    hpgl_state_t& g = pcs->g;
    // Must precede the reset of the record below, which would otherwise overwrite the only pointer
    // the slot holds to the old library font.
    hpgl_free_stick_fonts(pcs);
    kq_font_base* pfont = kq_font_base_alloc(pcs->memory, &st_kq_font_base, &kq_font_procs_default,
                                             pcs->font_dir, stick_font_cname);
    if (!pfont)
        return kq_error_vmerror;
    const bool proportional = r->params.proportional_spacing;
    pl_font_t& rec = g.stick_font[g.font_selected & 1][proportional ? 1 : 0];
    rec = pl_font_t{};
    rec.memory = pcs->memory;
    rec.pts_per_inch = 72;
    rec.offsets = {-1, -1, -1};
    pl_fill_in_font(pfont, &rec, pcs->font_dir, pcs->memory, stick_font_cname);
    if (proportional)
        hpgl_fill_in_arc_font(pfont, kq_next_ids(pcs->memory, 1));
    else
        hpgl_fill_in_stick_font(pfont, kq_next_ids(pcs->memory, 1));
    rec.pfont = pfont;
    rec.scaling_technology = plfst_TrueType;
    rec.font_type = 11;
    for (int i = 0; i < 8; ++i)
        rec.character_complement[i] = stick_character_complement[i];
    // The record takes the request's attributes, but the typeface is forced to 48, so a request
    // for face 50 is also reported as 48.
    rec.params = r->params;
    rec.params.typeface_family = 48;
    pl_fp_set_pitch_cp(&rec.params, 2000.0 / 3.0);   // 10.8 characters per inch
    r->font = &rec;
    r->map = pcl_find_symbol_map(pcs, r->params.symbol_set, true, false);
    return 0;
}

}  // namespace

void hpgl_default_font_params(pl_font_params_t* params)
{
    params->symbol_set = 277;   // Roman-8
    params->proportional_spacing = false;
    // 800 hundredths of a point are 8 points, and 72 / 8 is the 9 per inch that the next field
    // stores as 900.
    params->pitch.cp = 800.0;
    params->pitch.per_inch_x100 = 900.0;
    params->height_4ths = 46;
    params->style = 0;
    params->stroke_weight = 0;
    params->typeface_family = 48;
    params->pjl_font_number = 0;
}

void hpgl_free_stick_fonts(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    const pcl_font_selection_t& r = selected_request(pcs);
    free_record(pcs, g.stick_font[g.font_selected & 1][r.params.proportional_spacing ? 1 : 0]);
}

void hpgl_free_all_stick_fonts(pcl_state_t* pcs)
{
    for (auto& set : pcs->g.stick_font)
        for (pl_font_t& rec : set)
            free_record(pcs, rec);
}

void hpgl_select_font_pri_alt(pcl_state_t* pcs, int set)
{
    hpgl_state_t& g = pcs->g;
    if (g.font_selected == set)
        return;
    // Has to run before font_selected changes, because the slot to free is found through the
    // request still selected.
    hpgl_free_stick_fonts(pcs);
    g.font_selected = set & 1;
    g.font = nullptr;
}

int hpgl_ensure_font(pcl_state_t* pcs)
{
    hpgl_state_t& g = pcs->g;
    // A non-null g.font is not enough: freeing a stick record empties its pfont while g.font may
    // still point at it.
    if (g.font && g.font->pfont)
        return 0;
    pcl_font_selection_t* r = &g.font_selection[g.font_selected & 1];
    bool wanted = pcs->personality == rtl;
    if (!wanted) {
        // Only the low 12 bits decide the face, so 4144 (0x1030) counts as 48.
        const std::uint32_t face = r->params.typeface_family & 0xFFF;
        if ((face == 48 || face == 50) && r->params.style == 0) {
            const pl_symbol_map_t* map = pcl_find_symbol_map(pcs, r->params.symbol_set, true, false);
            // The stick font serves the request only if the symbol set is found and needs no
            // characters beyond the stick complement; RTL skips this test.
            wanted = map && pcl_check_symbol_support(map->character_requirements, stick_character_complement);
        }
    }
    // A request still naming a stick or arc record (its library font freed
    // after the last label) is not a selection: when the stick font no
    // longer serves it (a downloaded set has taken the place of the one it
    // used), PCL font selection chooses afresh.
    if (!wanted && is_stick_record(pcs, r->font))
        r->font = nullptr;
    int code = wanted ? bind_stick_font(pcs, r) : pcl_reselect_font(r, pcs, false);
    if (code < 0)
        return code;
    g.font = r->font;
    g.map = r->map;
    return pl_load_resident_font_data_from_file(pcs->memory, g.font);
}

bool hpgl_is_currentfont_stick(const pcl_state_t* pcs)
{
    const pl_font_t* f = selected_request(pcs).font;
    // The arc font also carries typeface 48, so the spacing test is what tells the two apart.
    return f && (f->params.typeface_family & 0xFFF) == 48 && !f->params.proportional_spacing;
}

double hpgl_points_2_plu(const pcl_state_t* pcs, double points)
{
    const pl_font_t* f = selected_request(pcs).font;
    if (f && f->scaling_technology == plfst_Intellifont)
        return points * (1016.0 / 72.307);
    return points * (1016.0 / 72.0);
}

void hpgl_current_char_scale(const pcl_state_t* pcs, double* sx, double* sy)
{
    const hpgl_state_t& g = pcs->g;
    const pcl_font_selection_t& r = selected_request(pcs);
    const pl_font_t* f = g.font ? g.font : r.font;
    const bool bitmap = f && is_bitmap(f);
    const double by_height = hpgl_points_2_plu(pcs, r.params.height_4ths * 0.25);
    // For a bitmap font the scale is plotter units per font dot, 1016 / 300 = 3.39 at 300 dpi, not
    // an em size, and y is negated.
    if (bitmap) {
        // A bad download with a resolution of 0 is sized like a scalable font.
        if (f->resolution.x == 0 || f->resolution.y == 0) {
            *sx = by_height;
            *sy = -by_height;
        } else {
            *sx = 1016.0 / f->resolution.x;
            *sy = -1016.0 / f->resolution.y;
        }
        return;
    }
    if (g.char_size_mode == 1 || g.char_size_mode == 2) {
        double y = g.char_height * 1.5;
        double x = g.char_width * 1.5 * 1.25;
        // Mode 2 sizes are fractions of the P1-P2 frame, so a P2 left of or below P1 flips the
        // sign; the signs survive only when bitmap fonts are not allowed.
        if (g.char_size_mode == 2) {
            x *= g.p2_x - g.p1_x;
            y *= g.p2_y - g.p1_y;
        }
        if (g.bitmap_fonts_allowed) {
            x = std::fabs(x);
            y = std::fabs(y);
        }
        *sx = x;
        *sy = y;
        return;
    }
    double s = by_height;
    // The request's pitch is in hundredths of a point, the font's in thousandths of its em. With
    // 800 requested and a stick pitch of 666.67, s = 1.5 * 112.89 = 169.33 units, an em whose
    // advance is exactly 8 points. A zero font pitch keeps the size by height.
    if (!r.params.proportional_spacing && f && f->params.pitch.cp != 0)
        s = (1000.0 / f->params.pitch.cp) * hpgl_points_2_plu(pcs, r.params.pitch.cp / 100.0);
    *sx = s;
    *sy = s;
}

int hpgl_get_current_cell_height(const pcl_state_t* pcs, double* height)
{
    const hpgl_state_t& g = pcs->g;
    const pcl_font_selection_t& r = selected_request(pcs);
    const pl_font_t* f = g.font ? g.font : r.font;
    double h;
    // Bitmap fonts use the requested height, since hpgl_current_char_scale would return a per-dot
    // scale for them.
    if (f && is_bitmap(f)) {
        h = hpgl_points_2_plu(pcs, r.params.height_4ths * 0.25);
    } else {
        double sx, sy;
        hpgl_current_char_scale(pcs, &sx, &sy);
        h = std::fabs(sy);
    }
    const bool stick = hpgl_is_currentfont_stick(pcs);
    // The factor depends on path and font: a stick em of 169.33 on path 0 steps 169.33 * 1.28 =
    // 216.75 units, before extra space is added.
    if (g.text_path == 1 || g.text_path == 3)
        h *= stick ? 0.96 : 0.898;
    else
        h *= stick ? 1.28 : 1.2;
    *height = h * (1 + extra_across(g));
    return 0;
}

int hpgl_get_char_width(const pcl_state_t* pcs, std::uint32_t code, double* width)
{
    const hpgl_state_t& g = pcs->g;
    const pcl_font_selection_t& r = selected_request(pcs);
    const pl_font_t* f = g.font ? g.font : r.font;
    const double by_pitch = hpgl_points_2_plu(pcs, r.params.pitch.cp / 100.0);
    const double by_height = hpgl_points_2_plu(pcs, r.params.height_4ths * 0.25);
    double w;
    int status = 0;
    // With an explicit size the advance is the set width for every character, and the font is not
    // asked.
    if (g.char_size_mode == 1 || g.char_size_mode == 2) {
        w = g.char_width;
        if (g.char_size_mode == 2)
            w *= g.p2_x - g.p1_x;
    } else if (r.params.proportional_spacing && f) {
        kq_point cw{0, 0};
        status = pl_font_char_width(f, pcs->pgs, hpgl_map_symbol(code, pcs), &cw);
        // A missing character advances by the font's pitch in ems: 600 becomes 0.6, or 97.4 units
        // at a height of 11.5 points.
        if (status == 1)
            cw.x = f->params.pitch.cp / 1000.0;
        if (is_bitmap(f)) {
            // Here the pitch is in hundredths of a point, and 0.1411111 is 1016 / 7200, so 800
            // gives 112.89 units.
            if (status != 0 || f->resolution.x == 0)
                w = f->params.pitch.cp * 0.1411111;
            else
                w = 1016.0 / f->resolution.x * cw.x;
        } else if (status < 0) {
            // A failed width lookup falls back to the requested pitch and is reported as 1, so
            // callers get no negative status.
            w = by_pitch;
            status = 1;
        } else {
            w = by_height * cw.x;
        }
        if (status < 0)
            status = 1;
    } else {
        w = by_pitch;
    }
    const double e = extra_along(g);
    if (e != 0) {
        // In proportional text the extra is a share of the space's width, not of the character's:
        // e = 0.5 with a 0.3 em space at 162.28 units adds 24.3. Fixed text and the space itself
        // simply grow by the factor 1 + e.
        if (r.params.proportional_spacing && f && code != 32) {
            kq_point sw{0, 0};
            const int st = pl_font_char_width(f, pcs->pgs, hpgl_map_symbol(32, pcs), &sw);
            w += e * (st == 0 ? by_height * sw.x : by_pitch);
        } else {
            w *= 1 + e;
        }
    }
    *width = w;
    return status;
}

std::uint32_t hpgl_map_symbol(std::uint32_t code, const pcl_state_t* pcs)
{
    const pl_font_t* f = selected_request(pcs).font;
    // Storage is judged by the bound font, the font type by the request's. Call hpgl_ensure_font
    // first: switching requests clears g.font but leaves g.map from the previous one.
    const pl_font_t* cur = pcs->g.font ? pcs->g.font : f;
    const bool internal = cur && cur->storage == pcl_storage_internal;
    const bool msl = f && f->font_type == 0;
    const bool unicode_set = selected_request(pcs).params.symbol_set == 590;   // 18N
    return pl_map_symbol(pcs->g.map, code, internal, msl, unicode_set);
}

int hpgl_get_character_edge_pen(const pcl_state_t* pcs)
{
    // -1 means no edge pen was set; resolving it on each call lets the edge follow later pen
    // changes.
    return pcs->g.char_edge_pen == -1 ? hpgl_get_selected_pen(pcs) : pcs->g.char_edge_pen;
}

}  // namespace corvane
