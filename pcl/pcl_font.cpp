// PCL5 font selection (see pcl_font.h): the request commands, lazy
// selection by scores, the drawing scale, the PJL default font and the
// module's resets.
#include "pcl/pcl_font.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "base/core/diag.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/font/font.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_symset.h"
#include "pl/pjl_interp.h"
#include "pl/pl_resident_fonts.h"

namespace corvane {

namespace {

// Symbol sets that a font selected without a map still prints fully.
bool is_unmapped_full_set(std::uint32_t symbol_set)
{
    // Each value is the set's number times 32 plus the letter's place in the alphabet, as
    // set_symbol_set computes it: 18C is 576 + 3 = 579.
    switch (symbol_set) {
    case 579:   // 18C
    case 590:   // 18N
    case 596:   // 18T
    case 616:   // 19H
    case 619:   // 19K
        return true;
    default:
        return false;
    }
}

constexpr std::uint32_t roman8 = 277;   // 8U

// The font loaders of the three sources (resident, cartridge, SIMM):
// above 0 when the source has fonts.
int load_source_fonts(pcl_state_t* pcs, char source, const char* path, pl_dict_t* dict, int storage)
{
    switch (source) {
    case 'I':
        return pl_load_built_in_fonts(path, pcs->memory, dict, pcs->font_dir, storage, false);
    case 'C':
        return pl_load_cartridge_fonts(path, pcs->memory, dict, pcs->font_dir, storage);
    default:
        return pl_load_simm_fonts(path, pcs->memory, dict, pcs->font_dir, storage);
    }
}

bool is_internal(const pl_font_t* font) { return font->storage == pcl_storage_internal; }

void font_key(int id, std::uint8_t key[2]) { pl_dict_id_key(id, key); }

// Truncates a double to an int64, saturating (a NaN gives 0).
std::int64_t trunc64(double v)
{
    // Kept just below 2^63, because converting a double outside the integer's range is undefined.
    constexpr double big = 9.0e18;
    if (!(v == v))
        return 0;
    if (v >= big)
        return static_cast<std::int64_t>(big);
    if (v <= -big)
        return static_cast<std::int64_t>(-big);
    return static_cast<std::int64_t>(v);
}

// Quarter points from a height in points, sign ignored, saturating.
std::uint32_t quarter_points(double points)
{
    // Rounds to the nearest quarter: 12.1 points gives 48.4 + 0.5, which truncates to 48.
    const double q = std::fabs(points) * 4 + 0.5;
    // The negated test also catches a NaN, which becomes 0; infinity and other oversized heights
    // take the largest value.
    if (!(q < 4294967295.0))
        return q == q ? std::numeric_limits<std::uint32_t>::max() : 0;
    return static_cast<std::uint32_t>(q);
}

// ---- Scores ------------------------------------------------------------------------

constexpr int score_count = 10;
using scores_t = std::int64_t[score_count];

// Compares pitches in hundredths of a character per inch and treats a difference of up to 10 as
// exact. A finer font beats a coarser one: for a request of 1000, a font of 1200 scores 0x2000000
// - 200 and one of 800 only 0x1000000 - 200. If either side is proportional the pitch says nothing
// and the score is 0.
std::int64_t pitch_score(const pcl_font_selection_t* sel, const pl_font_t* font)
{
    if (sel->params.proportional_spacing || font->params.proportional_spacing)
        return 0;
    if (font_is_scalable_selection_wise(font))
        return 0x2000000;
    const std::int64_t d = trunc64(font->params.pitch.per_inch_x100 - sel->params.pitch.per_inch_x100);
    if (d >= -10 && d <= 10)
        return 0x2000000;
    return d > 0 ? 0x2000000 - d : 0x1000000 + d;
}

// Scalable fonts can take any height and get the full score. Others lose one point for each
// quarter point of distance, up or down, except that one quarter point off still counts as exact.
std::int64_t height_score(const pcl_font_selection_t* sel, const pl_font_t* font)
{
    if (font_is_scalable_selection_wise(font))
        return 0x1000000;
    const std::int64_t r = sel->params.height_4ths;
    const std::int64_t f = font->params.height_4ths;
    const std::int64_t d = r > f ? r - f : f - r;
    return d <= 1 ? 0x1000000 : 0x1000000 - d;
}

std::int64_t style_score(const pcl_font_selection_t* sel, const pl_font_t* font)
{
    if (sel->params.style == font->params.style)
        return 2;
    return font->params.style == 0 ? 1 : 0;
}

// For a request of 0 or more, heavier fonts are preferred, and for a negative one lighter fonts.
// For weights from -7 to 7, any font on the preferred side beats any on the other: with a request
// of 3, a font of 7 scores 17 and a font of 2 scores 13.
std::int64_t weight_score(const pcl_font_selection_t* sel, const pl_font_t* font)
{
    const std::int64_t r = sel->params.stroke_weight;
    const std::int64_t f = font->params.stroke_weight;
    if (r >= 0)
        return f >= r ? 21 - (f - r) : 14 - (r - f);
    return f <= r ? 21 - (r - f) : 14 - (f - r);
}

std::int64_t typeface_score(const pcl_font_selection_t* sel, const pl_font_t* font)
{
    const std::uint32_t r = sel->params.typeface_family;
    const std::uint32_t f = font->params.typeface_family;
    if (r == f)
        return 2;
    // Fonts whose numbers agree only in the low 11 bits count as a partial match: 4197 and 101 do,
    // since 4197 - 4096 = 101.
    return (r & 0x7FF) == (f & 0x7FF) ? 1 : 0;
}

// Ranks fonts by where they are stored, so that of two fonts equal in all earlier scores the place
// decides. A font with none of the tested storage bits scores 0.
std::int64_t location_score(const pl_font_t* font)
{
    const int s = font->storage;
    if (s & 3)
        return 512;
    if (s & pcl_storage_cartridge)
        return (s & pcl_storage_cartridge) >> 2;
    return (s & pcl_storage_simm) ? 1 : 0;
}

std::int64_t orientation_score(const pcl_state_t* pcs, const pl_font_t* font)
{
    // Anything but a bitmap fits every orientation. A bitmap font must have been made for the
    // current one, named in byte 12 of its header, which is read only after the size check shows
    // that it exists.
    if (font->scaling_technology != plfst_bitmap)
        return 1;
    return font->header && font->header_size > 12 && font->header[12] == pcs->xfm_state.lp_orient ? 1 : 0;
}

// The last tie-break: the lower typeface number wins, and an internal font with number 0 is put
// behind the ordinary numbers so that it is not chosen just for being lowest.
std::int64_t typeface_preference(const pl_font_t* font)
{
    if (font->params.typeface_family == 0 && is_internal(font))
        return 0x100000;
    return 0x200000 - static_cast<std::int64_t>(font->params.typeface_family);
}

// The first score where `a` and `b` differ decides.
bool better(const scores_t a, const scores_t b)
{
    for (int i = 0; i < score_count; ++i)
        if (a[i] != b[i])
            return a[i] > b[i];
    // A complete tie is not better, so pcl_reselect_font keeps the font it met first.
    return false;
}

// ---- Requests ----------------------------------------------------------------------

pcl_font_selection_t* request(pcl_state_t* pcs, int set) { return &pcs->font_selection[set]; }

// Which font-request changes make the font be chosen again: every change, or
// only while no font is selected by its identifier.
enum class reselect { always, unless_selected_by_id };

// Sets one attribute of the request of `set`; the HMI is recomputed, and a
// changed attribute drops the chosen font as `when` says.
template <class Field>
void change_request(pcl_state_t* pcs, int set, Field pl_font_params_t::*field,
                    std::type_identity_t<Field> value, reselect when)
{
    // The HMI is forgotten even if the value turns out to be the same, so any font request ends an
    // HMI set by command.
    pcs->hmi_cp = -1;
    pcl_font_selection_t* sel = request(pcs, set);
    if (sel->params.*field != value) {
        sel->params.*field = value;
        // Height and stroke weight do not identify a font chosen by its id. In that case the new
        // value is only stored, for use in scaling, and the choice stands.
        if (when == reselect::always || sel->selected_id < 0)
            pcl_decache_font(pcs, set);
    }
}

int set_symbol_set(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    const std::uint32_t num = uint_value(args);
    if (num >= 1024)
        return 0;
    // Packs number and letter into one code: for 8U, 8 * 32 + 85 - 64 = 277.
    const std::uint32_t code = num * 32 + args->command - 64;
    change_request(pcs, set, &pl_font_params_t::symbol_set, code, reselect::always);
    return 0;
}

int set_spacing(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    const int v = int_value(args);
    if (v != 0 && v != 1)
        return 0;
    change_request(pcs, set, &pl_font_params_t::proportional_spacing, v == 1, reselect::always);
    return 0;
}

int pcl_pitch(float pitch, pcl_state_t* pcs, int set)
{
    pcs->hmi_cp = -1;
    // A pitch out of range leaves the request alone, although the HMI has already been forgotten.
    const int w = pcl_pitch_width(pitch);
    if (w < 0)
        return 0;
    pcl_font_selection_t* sel = request(pcs, set);
    if (sel->params.pitch.cp != w) {
        sel->params.pitch.cp = w;
        // Derived from the truncated width and not from the pitch as sent: 16.67 gives a width of
        // 431 and so about 1670.5, well within the tolerance of pitch_score. The width is at least
        // 1 here, so this never divides by 0.
        sel->params.pitch.per_inch_x100 = 720000.0 / w;
        if (sel->selected_id < 0)
            pcl_decache_font(pcs, set);
    }
    return 0;
}

int set_height(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    // A negative height is taken by its magnitude.
    const std::uint32_t h = quarter_points(float_value(args));
    change_request(pcs, set, &pl_font_params_t::height_4ths, h, reselect::unless_selected_by_id);
    return 0;
}

int set_style(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    change_request(pcs, set, &pl_font_params_t::style, uint_value(args), reselect::always);
    return 0;
}

int set_stroke_weight(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    int v = int_value(args);
    // Out-of-range weights take the nearest end, so 12 becomes 7; weight_score counts on this
    // range for its two bands to stay apart.
    v = v < -7 ? -7 : v > 7 ? 7 : v;
    change_request(pcs, set, &pl_font_params_t::stroke_weight, v, reselect::unless_selected_by_id);
    return 0;
}

int set_typeface(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    change_request(pcs, set, &pl_font_params_t::typeface_family, uint_value(args), reselect::always);
    return 0;
}

int select_font_id(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    // Masking off the top bit keeps the id from being negative, because a negative selected_id
    // means that no font was selected by id.
    const int id = static_cast<int>(uint_value(args) & 0x7FFFFFFF);
    pcl_font_selection_t* sel = request(pcs, set);
    const int code = pcl_select_font_by_id(sel, id, pcs);
    if (code == 1)
        return 0;   // unknown identifier: ignored
    if (code != 0)
        return code;
    // Drops the chosen fonts of both sets but keeps the attributes just copied from the font. This
    // also clears selected_id, so the id has to be stored afterwards; the next pcl_recompute_font
    // then finds the font through it again.
    pcl_decache_font(pcs, -1);
    sel->selected_id = id;
    return 0;
}

// PJL values.
const char* pjl_value(const pcl_state_t* pcs, const char* name)
{
    return pcs->pjls ? pjl_proc_get_envvar(pcs->pjls, name) : nullptr;
}
double pjl_number(const pcl_state_t* pcs, const char* name, bool* present)
{
    const char* v = pjl_value(pcs, name);
    *present = v != nullptr;
    // A missing variable also gives 0, which is why callers must look at the present flag to tell
    // it from a real 0.
    return v ? pjl_proc_vartof(pcs->pjls, v) : 0.0;
}

// Pitch and height from PJL "pitch" and "ptsize"; a pitch that is not above
// 0 (or absent) leaves the pitch as it was, and so does a bad point size.
void apply_pjl_pitch_and_size(const pcl_state_t* pcs, pl_font_params_t* params)
{
    bool present;
    const double pitch = pjl_number(pcs, "pitch", &present);
    // Keeps 0 out of the division below and infinity out of the request. A pitch of 10 gives a
    // width of 720 and 1000 hundredths per inch.
    if (present && pitch > 0 && std::isfinite(pitch)) {
        params->pitch.cp = 7200.0 / pitch;
        params->pitch.per_inch_x100 = pitch * 100;
    }
    const double size = pjl_number(pcs, "ptsize", &present);
    // The upper bound keeps the cast within 32 bits, and a NaN fails the comparison. The size is
    // cut to whole quarter points, not rounded: 12.2 becomes 48.
    if (present && size >= 0 && size * 4 < 4294967295.0)
        params->height_4ths = static_cast<std::uint32_t>(size * 4);
}

int select_default_font(pcl_args_t* args, pcl_state_t* pcs, int set)
{
    if (int_value(args) != 3)
        return 0;
    pcl_font_selection_t* sel = request(pcs, set);
    sel->params.proportional_spacing = false;
    sel->params.symbol_set = pcs->default_symbol_set_value;
    // Comes after the fixed settings and touches only pitch and height, so these keep their
    // earlier values when PJL does not give any.
    apply_pjl_pitch_and_size(pcs, &sel->params);
    sel->params.style = 0;
    sel->params.stroke_weight = 0;
    sel->params.typeface_family = 3;
    sel->font = nullptr;
    pcl_decache_font(pcs, set);
    return 0;
}

void init_font_dicts(pcl_state_t* pcs)
{
    for (pl_dict_t* d : {&pcs->soft_fonts, &pcs->built_in_fonts, &pcs->cartridge_fonts, &pcs->simm_fonts}) {
        // A dictionary with a memory pointer has been set up before; it is released first, or a
        // second initial reset would lose its fonts.
        if (d->memory)
            pl_dict_release(d);
        pl_dict_init(d, pcs->memory, pl_free_font);
    }
    // Sets up the parents that lookups and walks follow: one that starts at soft_fonts goes on to
    // built_in_fonts, so a downloaded font is met before a built-in one.
    pl_dict_set_parent(&pcs->simm_fonts, &pcs->cartridge_fonts);
    pl_dict_set_parent(&pcs->cartridge_fonts, &pcs->soft_fonts);
    pl_dict_set_parent(&pcs->soft_fonts, &pcs->built_in_fonts);
}

// Clears the pointers only and frees nothing. It has to run before the dictionaries are released,
// as that would leave these pointers dangling.
void forget_all_fonts(pcl_state_t* pcs)
{
    for (pcl_font_selection_t& sel : pcs->font_selection) {
        sel.font = nullptr;
        sel.selected_id = -1;
        sel.map = nullptr;
    }
    pcs->font = nullptr;
    pcs->map = nullptr;
}

}  // namespace

// ---- Selection -----------------------------------------------------------------------

void pcl_decache_font(pcl_state_t* pcs, int set)
{
    // A negative set means both. The requested attributes are kept, so the next pcl_recompute_font
    // can choose again from them.
    if (set < 0) {
        pcl_decache_font(pcs, 0);
        pcl_decache_font(pcs, 1);
        return;
    }
    pcl_font_selection_t* sel = request(pcs, set & 1);
    sel->font = nullptr;
    sel->selected_id = -1;
    // The HP-GL/2 side keeps its own choice for each set; it is dropped too, so that both sides
    // choose again.
    pcs->g.font_selection[set & 1].font = nullptr;
    // The current font, its map and the HMI belong to the selected set only, so a change to the
    // other set leaves them as they are.
    if ((set & 1) == pcs->font_selected) {
        pcs->font = nullptr;
        pcs->map = nullptr;
        pcs->g.font = nullptr;
        pcs->g.map = nullptr;
        pcs->hmi_cp = -1;
    }
}

namespace {

// Whether a font is a value of the dictionary chain; the font is not read.
bool font_in_chain(const pl_dict_t* dict, const pl_font_t* font)
{
    // A dictionary that was never set up, or has been released, has no memory pointer and must not
    // be walked.
    if (!dict->memory)
        return false;
    pl_dict_enum_t e;
    pl_dict_enum_stack_begin(dict, &e, true);
    const std::uint8_t* key;
    std::uint32_t size;
    void* value;
    // Only addresses are compared, which makes the test usable on a pointer whose font has already
    // been freed.
    while (pl_dict_enum_next(&e, &key, &size, &value))
        if (value == font)
            return true;
    return false;
}

bool font_known(const pcl_state_t* pcs, const pl_font_t* font)
{
    // No font counts as known, because an empty selection cannot be lost.
    if (!font)
        return true;
    // Each dictionary is tried in turn, since a walk goes only from a dictionary to its parents
    // and would not reach the others.
    for (const pl_dict_t* d : {&pcs->soft_fonts, &pcs->built_in_fonts, &pcs->cartridge_fonts, &pcs->simm_fonts})
        if (font_in_chain(d, font))
            return true;
    return false;
}

// Whether a map is a built-in one or held by a downloaded symbol set.
bool map_known(const pcl_state_t* pcs, const pl_symbol_map_t* map)
{
    if (!map)
        return true;
    for (int i = 0; i < pl_built_in_symbol_map_count; ++i)
        if (map == &pl_built_in_symbol_maps[i])
            return true;
    if (!pcs->soft_symbol_sets.memory)
        return false;
    pl_dict_enum_t e;
    pl_dict_enum_begin(&pcs->soft_symbol_sets, &e);
    const std::uint8_t* key;
    std::uint32_t size;
    void* value;
    // A downloaded symbol set can hold several maps, so each is compared.
    while (pl_dict_enum_next(&e, &key, &size, &value))
        for (const pl_symbol_map_t* m : static_cast<const pcl_symbol_set_entry_t*>(value)->maps)
            if (m == map)
                return true;
    return false;
}

}  // namespace

// To be called after fonts or symbol sets may have been deleted. It checks the PCL choices first;
// if one of them is gone, both sets are dropped on the PCL and the HP-GL/2 side. Only when they
// are all intact is the HP-GL/2 side checked by itself.
void pcl_drop_lost_font_selections(pcl_state_t* pcs)
{
    bool lost = !font_known(pcs, pcs->font) || !map_known(pcs, pcs->map);
    for (int i = 0; i < 2 && !lost; ++i)
        lost = !font_known(pcs, pcs->font_selection[i].font) || !map_known(pcs, pcs->font_selection[i].map);
    if (lost) {
        pcl_decache_font(pcs, -1);
        // pcl_decache_font leaves the maps of the sets in place, so they are cleared here; one of
        // them may be the lost one.
        pcs->font_selection[0].map = pcs->font_selection[1].map = nullptr;
        pcs->g.font_selection[0].map = pcs->g.font_selection[1].map = nullptr;
        return;
    }
    // A lost label font (HP-GL/2's stick and arc fonts, bound for a label
    // and freed after it, are in no dictionary) is chosen again at the next
    // label; PCL's own choices, one made by font id among them, stay.
    hpgl_state_t& g = pcs->g;
    lost = !font_known(pcs, g.font) || !map_known(pcs, g.map);
    for (int i = 0; i < 2 && !lost; ++i)
        lost = !font_known(pcs, g.font_selection[i].font) || !map_known(pcs, g.font_selection[i].map);
    if (lost) {
        g.font = nullptr;
        g.map = nullptr;
        for (pcl_font_selection_t& sel : g.font_selection)
            sel.font = nullptr, sel.map = nullptr;
    }
}

bool font_is_scalable_selection_wise(const pl_font_t* font)
{
    if (font->scaling_technology == plfst_bitmap)
        return false;
    // An internal font with typeface 0 has one fixed size whatever its technology, so selection
    // compares its pitch and height as it would for a bitmap.
    return !(is_internal(font) && font->params.typeface_family == 0);
}

bool pcl_downloaded_and_bound(const pl_font_t* font)
{
    return font->storage != pcl_storage_internal && font->font_type < 10;
}

namespace {

// The symbol-set entries a selection scores fonts against, each looked up
// once however many fonts are scored: the requested set's and, when some
// font needs the fallback, Roman-8's.
struct requested_set {
    const pcl_state_t* pcs;
    std::uint32_t id;
    const pcl_symbol_set_entry_t* entry;
    const pcl_symbol_set_entry_t* roman8_entry = nullptr;
    // Kept apart from the pointer because a lookup may find nothing; with a null test alone it
    // would be repeated for each font.
    bool roman8_found = false;

    requested_set(const pcl_state_t* p, std::uint32_t symbol_set)
        : pcs(p), id(symbol_set), entry(pcl_find_symbol_set(p, symbol_set)) {}

    const pcl_symbol_set_entry_t* fallback() {
        if (!roman8_found) {
            roman8_entry = pcl_find_symbol_set(pcs, roman8);
            roman8_found = true;
        }
        return roman8_entry;
    }
};

// Returns 2 when the font covers the symbol set, 1 when it does so in part or through the
// fallback, and 0 when it is bound to another set. The map to print with comes back through
// map_out and may be null.
int support_of(requested_set& set, const pl_font_t* font, const pl_symbol_map_t** map_out, bool id_selection)
{
    const bool bound = font->font_type < 10;
    // Decides which kind of map is asked for: bound fonts, and unbound ones whose complement has
    // the value 6 in the low three bits of its byte 7, take the Unicode one.
    const bool want_unicode = bound || (font->character_complement[7] & 7) == 6;
    const bool wide = font->font_type == 3;
    const pl_symbol_map_t* map = pcl_symbol_set_map(set.entry, want_unicode, wide);
    *map_out = map;
    // A bound font carries its own symbol set, so only an exact match of the code counts; its
    // character complement is not examined.
    if (bound)
        return font->params.symbol_set == set.id ? 2 : 0;
    if (map)
        return pcl_check_symbol_support(map->character_requirements, font->character_complement) ? 2 : 1;
    // Without a map, a font chosen by id or for one of the listed sets still counts as full
    // support and is used with no map. Otherwise the Roman-8 map stands in, and the score drops to
    // 1.
    if (id_selection || is_unmapped_full_set(set.id))
        return 2;
    *map_out = pcl_symbol_set_map(set.fallback(), want_unicode, wide);
    return 1;
}

}  // namespace

int check_support(const pcl_state_t* pcs, std::uint32_t symbol_set, const pl_font_t* font,
                  const pl_symbol_map_t** map_out, bool id_selection)
{
    // Looks the symbol set up anew on each call, which suits a single font; pcl_reselect_font
    // shares one requested_set over its whole walk instead.
    requested_set set(pcs, symbol_set);
    return support_of(set, font, map_out, id_selection);
}

// Makes the request describe the given font, so that later changes of single attributes start from
// what is really in use.
void pcl_set_id_parameters(pcl_state_t* pcs, pcl_font_selection_t* sel, pl_font_t* font, int id)
{
    sel->font = font;
    sel->selected_id = id;
    sel->map = nullptr;
    // A bound font dictates its symbol set. This has to happen before check_support, which would
    // otherwise look for the map of the set requested earlier.
    if (font->font_type < 10)
        sel->params.symbol_set = font->params.symbol_set;
    check_support(pcs, sel->params.symbol_set, font, &sel->map, true);
    sel->params.proportional_spacing = font->params.proportional_spacing;
    // A bitmap font has one size, so its pitch and height replace those requested. For other fonts
    // they stay, because pcl_font_scale needs them to set the size.
    if (font->scaling_technology == plfst_bitmap) {
        if (!font->params.proportional_spacing)
            sel->params.pitch = font->params.pitch;
        sel->params.height_4ths = font->params.height_4ths;
    }
    sel->params.style = font->params.style;
    sel->params.stroke_weight = font->params.stroke_weight;
    sel->params.typeface_family = font->params.typeface_family;
}

// Returns 0 when found and 1 when there is no such font, in which case the request is untouched.
// The lookup goes on to the parents of soft_fonts.
int pcl_select_font_by_id(pcl_font_selection_t* sel, int id, pcl_state_t* pcs)
{
    std::uint8_t key[2];
    font_key(id, key);
    void* value = nullptr;
    if (!pcs->soft_fonts.memory || !pl_dict_lookup(&pcs->soft_fonts, key, 2, &value, true, nullptr))
        return 1;
    pcl_set_id_parameters(pcs, sel, static_cast<pl_font_t*>(value), id);
    return 0;
}

// Tries the cheapest way first: a font already chosen is kept, then a selected id is looked up,
// and only then are all fonts scored. Returns -1 when there is nothing to choose from. The result
// goes into the selection alone; pcl_recompute_font makes it current.
int pcl_reselect_font(pcl_font_selection_t* sel, pcl_state_t* pcs, bool internal_only)
{
    if (sel->font) {
        sel->selected_id = -1;
        return 0;
    }
    if (!pcs->soft_fonts.memory)
        return -1;
    if (sel->selected_id >= 0) {
        std::uint8_t key[2];
        font_key(sel->selected_id, key);
        void* value = nullptr;
        // If the font with this id has been deleted, control falls through and the best match for
        // the stored attributes is taken.
        if (pl_dict_lookup(&pcs->soft_fonts, key, 2, &value, true, nullptr)) {
            sel->font = static_cast<pl_font_t*>(value);
            check_support(pcs, sel->params.symbol_set, sel->font, &sel->map, true);
            return 0;
        }
    }

    scores_t best_scores;
    // Below the lowest support score, so the first font examined always becomes the best so far.
    for (std::int64_t& s : best_scores)
        s = -1;
    pl_font_t* best = nullptr;
    const pl_symbol_map_t* best_map = nullptr;
    requested_set set(pcs, sel->params.symbol_set);
    pl_dict_enum_t e;
    pl_dict_enum_stack_begin(&pcs->soft_fonts, &e, true);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
        pl_font_t* font = static_cast<pl_font_t*>(value);
        if (internal_only && !is_internal(font))
            continue;
        const pl_symbol_map_t* map = nullptr;
        // The order of this list is the order of importance, because the first difference decides.
        // A font with the right pitch beats one with the right typeface but a worse pitch, and the
        // typeface matters only when support, spacing, pitch, height, style and weight are equal.
        scores_t s = {
            support_of(set, font, &map, false),
            sel->params.proportional_spacing == font->params.proportional_spacing ? 1 : 0,
            pitch_score(sel, font),
            height_score(sel, font),
            style_score(sel, font),
            weight_score(sel, font),
            typeface_score(sel, font),
            location_score(font),
            orientation_score(pcs, font),
            typeface_preference(font),
        };
        if (better(s, best_scores)) {
            std::memcpy(best_scores, s, sizeof s);
            best = font;
            // The map belongs to this font's support result, so the two must be kept together;
            // another font may need a different kind of map for the same symbol set.
            best_map = map;
        }
    }
    // Nothing was eligible, which can happen when internal_only excludes every font. The selection
    // keeps its attributes, so a later call can try again.
    if (!best)
        return -1;
    sel->font = best;
    sel->map = best_map;
    sel->selected_id = -1;
    return 0;
}

// Called whenever the current font is needed; it costs little while the choice still stands. On an
// error from the selection, pcs->font and pcs->map stay as they were.
int pcl_recompute_font(pcl_state_t* pcs, bool internal_only)
{
    pcl_font_selection_t* sel = request(pcs, pcs->font_selected & 1);
    const int code = pcl_reselect_font(sel, pcs, internal_only);
    if (code < 0)
        return code;
    pcs->font = sel->font;
    pcs->map = sel->map;
    // A resident font's data may have been written out to its file, so it is read back before the
    // font is used. A failure here is returned although the font is already set as current.
    return pl_load_resident_font_data_from_file(pcs->memory, pcs->font);
}

void pcl_font_scale(const pcl_state_t* pcs, double scale[2])
{
    const pcl_font_selection_t* sel = &pcs->font_selection[pcs->font_selected & 1];
    const pl_font_t* font = pcs->font ? pcs->font : sel->font;
    // Several paths return without writing to scale, so the caller must fill it beforehand.
    if (!font)
        return;
    if (font->scaling_technology == plfst_bitmap) {
        // A resolution of 0 leaves that axis as it was.
        if (font->resolution.x != 0)
            scale[0] = static_cast<double>(7200 / font->resolution.x);
        if (font->resolution.y != 0)
            scale[1] = static_cast<double>(7200 / font->resolution.y);
        return;
    }
    // Intellifont uses 72.307 points to the inch, other outlines 72; this corrects the size for
    // the difference.
    const double ratio = font->scaling_technology != plfst_Intellifont ? 72.0 : 72.307;
    double s;
    if (font->params.proportional_spacing) {
        // A height of 48 quarter points is 12 points, and with a ratio of 72 the scale is 1200,
        // that is 100 per point.
        s = sel->params.height_4ths * 0.25 * 7200.0 / ratio;
    } else if (font->params.typeface_family == 0) {
        // The fixed-size font is drawn at 850, or 8.5 points, whatever height or pitch was
        // requested.
        s = 850;
    } else {
        if (font->params.pitch.cp == 0)
            return;   // no width to scale by: the scale stays as it was
        // A fixed-pitch outline is sized by the requested pitch and not by the height. If the
        // font's own pitch is 600 and 720 is requested, the scale is 1000 / 600 * 720 = 1200 with
        // a ratio of 72.
        s = 1000.0 / font->params.pitch.cp * sel->params.pitch.cp * (7200.0 / (ratio * 100));
    }
    scale[0] = s;
    // Outlines have y pointing up while page coordinates grow downwards, hence the change of sign.
    scale[1] = -s;
}

int pcl_pitch_width(float pitch)
{
    // In single precision, as the value was parsed: 0.2 gives 36000.
    if (!(pitch >= 0.1f))
        return -1;
    const float w = std::trunc(7200.0f / pitch);
    // Widths are limited to 16 bits, so although 0.1 passes the test above, its 72000 is refused
    // here.
    if (w > 65535)
        return -1;
    // A pitch above 7200 would truncate to 0; returning 1 keeps callers from dividing by 0.
    return w == 0 ? 1 : static_cast<int>(w);
}

// ---- The PJL default font ------------------------------------------------------------

int pcl_set_current_font_environment(pcl_state_t* pcs)
{
    if (!pcs->pjls)
        return 0;   // no PJL: the requests stay as they are
    // Each source is tried once; moving on from the last one that holds no
    // fonts would otherwise come back to it for ever.
    constexpr int max_sources = 32;
    char tried[max_sources][8];
    int tried_count = 0;
    const pl_font_params_t* block = nullptr;
    for (;;) {
        const char* source = pjl_value(pcs, "fontsource");
        // Zero-filled and copied one byte short, so it is always terminated and the comparison
        // with the earlier names is sound.
        char designator[8] = {};
        if (source)
            std::strncpy(designator, source, sizeof designator - 1);
        for (int i = 0; i < tried_count; ++i)
            if (std::strcmp(tried[i], designator) == 0)
                return 0;
        // Keeps the array from overflowing should PJL go through more than 32 different names.
        if (tried_count == max_sources)
            return 0;
        std::memcpy(tried[tried_count++], designator, sizeof designator);

        int storage;
        switch (designator[0]) {
        case 'I': {
            const char* path = pjl_proc_fontsource_to_path(pcs->pjls, designator);
            // An internal source without fonts ends the search, unlike the cartridge and SIMM
            // sources below, which move on to the next one.
            if (load_source_fonts(pcs, 'I', path, &pcs->built_in_fonts, pcl_storage_internal) <= 0)
                return 0;
            storage = pcl_storage_internal;
            break;
        }
        case 'C': {
            const char* path = pjl_proc_fontsource_to_path(pcs->pjls, designator);
            if (load_source_fonts(pcs, 'C', path, &pcs->cartridge_fonts, pcl_storage_cartridge) <= 0) {
                pjl_proc_set_next_fontsource(pcs->pjls);
                continue;
            }
            storage = pcl_storage_cartridge;
            break;
        }
        case 'M': {
            const char* path = pjl_proc_fontsource_to_path(pcs->pjls, designator);
            if (load_source_fonts(pcs, 'M', path, &pcs->simm_fonts, pcl_storage_simm) <= 0) {
                pjl_proc_set_next_fontsource(pcs->pjls);
                continue;
            }
            storage = pcl_storage_simm;
            break;
        }
        case 'S':
            // Permanent soft fonts are already in soft_fonts, so nothing needs loading.
            storage = pcl_storage_permanent;
            break;
        // An unset font source also ends here, since its designator is empty; pcfont_do_reset then
        // records the error.
        default:
            errprintf(pcs->memory, "pcfont: unknown pjl resource\n");
            return -1;
        }

        const char* number = pjl_value(pcs, "fontnumber");
        const int n = number ? pjl_proc_vartoi(pcs->pjls, number) : 0;
        block = nullptr;
        pl_dict_enum_t e;
        pl_dict_enum_stack_begin(&pcs->soft_fonts, &e, true);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
            const pl_font_t* font = static_cast<const pl_font_t*>(value);
            if (font->storage != storage)
                continue;
            // Remembered before the number is compared, so if no font has the wanted number, the
            // last one met from this source serves instead.
            block = &font->params;
            if (font->params.pjl_font_number == n)
                break;
        }
        if (block)
            break;
        // The source loaded but has no font in the walk; the next pass reads the new font source
        // from PJL.
        pjl_proc_set_next_fontsource(pcs->pjls);
    }

    pcl_font_selection_t* primary = request(pcs, 0);
    // Copied by value, so the request does not depend on the font staying in its dictionary. The
    // PJL values must be applied after this, or the copy would overwrite them.
    primary->params = *block;
    pcs->default_symbol_set_value = block->symbol_set;
    if (const char* symset = pjl_value(pcs, "symset")) {
        // A name PJL does not know leaves the font's own symbol set.
        const int code = pjl_proc_map_pjl_sym_to_pcl_sym(pcs->pjls, symset);
        if (code >= 0) {
            primary->params.symbol_set = static_cast<std::uint32_t>(code);
            // Kept as the default too, because select_default_font goes back to this value later.
            pcs->default_symbol_set_value = static_cast<std::uint32_t>(code);
        }
    }
    apply_pjl_pitch_and_size(pcs, &primary->params);
    // With no font and no id left, the next selection scores all fonts against the new attributes.
    primary->font = nullptr;
    primary->selected_id = -1;

    pcl_font_selection_t* secondary = request(pcs, 1);
    // Taken after all PJL changes, so both sets start out the same.
    secondary->params = primary->params;
    secondary->font = nullptr;
    secondary->selected_id = -1;
    secondary->map = primary->map;

    pcs->font_selected = 0;
    pcs->font = nullptr;
    pcs->map = nullptr;
    return 0;
}

// ---- Commands ------------------------------------------------------------------------

int pcl_primary_symbol_set(pcl_args_t* args, pcl_state_t* pcs) { return set_symbol_set(args, pcs, 0); }
// A command handler gets only the arguments and the state, so each attribute has two thin handlers
// that supply the set: 0 for primary, 1 for secondary.
int pcl_secondary_symbol_set(pcl_args_t* args, pcl_state_t* pcs) { return set_symbol_set(args, pcs, 1); }
int pcl_primary_spacing(pcl_args_t* args, pcl_state_t* pcs) { return set_spacing(args, pcs, 0); }
int pcl_secondary_spacing(pcl_args_t* args, pcl_state_t* pcs) { return set_spacing(args, pcs, 1); }
int pcl_primary_pitch(pcl_args_t* args, pcl_state_t* pcs) { return pcl_pitch(float_value(args), pcs, 0); }
int pcl_secondary_pitch(pcl_args_t* args, pcl_state_t* pcs) { return pcl_pitch(float_value(args), pcs, 1); }
int pcl_primary_height(pcl_args_t* args, pcl_state_t* pcs) { return set_height(args, pcs, 0); }
int pcl_secondary_height(pcl_args_t* args, pcl_state_t* pcs) { return set_height(args, pcs, 1); }
int pcl_primary_style(pcl_args_t* args, pcl_state_t* pcs) { return set_style(args, pcs, 0); }
int pcl_secondary_style(pcl_args_t* args, pcl_state_t* pcs) { return set_style(args, pcs, 1); }
int pcl_primary_stroke_weight(pcl_args_t* args, pcl_state_t* pcs) { return set_stroke_weight(args, pcs, 0); }
int pcl_secondary_stroke_weight(pcl_args_t* args, pcl_state_t* pcs) { return set_stroke_weight(args, pcs, 1); }
int pcl_primary_typeface(pcl_args_t* args, pcl_state_t* pcs) { return set_typeface(args, pcs, 0); }
int pcl_secondary_typeface(pcl_args_t* args, pcl_state_t* pcs) { return set_typeface(args, pcs, 1); }
int pcl_primary_font_selection_id(pcl_args_t* args, pcl_state_t* pcs) { return select_font_id(args, pcs, 0); }
int pcl_secondary_font_selection_id(pcl_args_t* args, pcl_state_t* pcs) { return select_font_id(args, pcs, 1); }
int pcl_select_default_font_primary(pcl_args_t* args, pcl_state_t* pcs) { return select_default_font(args, pcs, 0); }
int pcl_select_default_font_secondary(pcl_args_t* args, pcl_state_t* pcs)
{
    return select_default_font(args, pcs, 1);
}

int pcl_SO(pcl_args_t*, pcl_state_t* pcs)
{
    if (pcs->font_selected != 1) {
        // Must be set before the call below: pcl_decache_font clears the current font, map and HMI
        // only for the set that is selected at that moment. Shifting to the set already in use
        // does nothing and keeps the font.
        pcs->font_selected = 1;
        pcl_decache_font(pcs, 1);
    }
    return 0;
}

int pcl_SI(pcl_args_t*, pcl_state_t* pcs)
{
    if (pcs->font_selected != 0) {
        pcs->font_selected = 0;
        pcl_decache_font(pcs, 0);
    }
    return 0;
}

int pcl_set_pitch_mode(pcl_args_t* args, pcl_state_t* pcs)
{
    float pitch;
    // Only these three modes exist here, and any other value is ignored. The pitch goes to both
    // sets, so a later SO or SI does not bring the old one back.
    switch (int_value(args)) {
    case 0: pitch = 10.0f; break;
    case 2: pitch = 16.67f; break;
    case 4: pitch = 12.0f; break;
    default: return 0;
    }
    const int code = pcl_pitch(pitch, pcs, 0);
    return code == 0 ? pcl_pitch(pitch, pcs, 1) : code;
}

// ---- Module --------------------------------------------------------------------------

void pcfont_do_reset(pcl_state_t* pcs, int type)
{
    if (type & pcl_reset_initial) {
        if (!pcs->font_dir)
            pcs->font_dir = kq_font_dir_alloc2(pcs->memory, pcs->memory);
        const kx_device* dev = pcs->pgs ? kq_currentdevice(pcs->pgs) : nullptr;
        // From 300 dots per inch up, TrueType grid fitting is turned off.
        if (pcs->font_dir && dev && dev->HWResolution[0] >= 300)
            kq_setgridfittt(pcs->font_dir, 0);
        // Before init_font_dicts, which releases the fonts these pointers may refer to.
        forget_all_fonts(pcs);
        pcs->font_selected = 0;
        init_font_dicts(pcs);
    }
    // Comes after the dictionaries are set up, because the default font is loaded into them and
    // searched for there. In the RTL personality no default font is chosen.
    if ((type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) && pcs->personality != rtl) {
        // A default font that cannot be set up fails the reset (the job is
        // flushed); the interpreter carries on with the next job.
        if (pcl_set_current_font_environment(pcs) != 0)
            pcs->font_reset_error = -1;
    }
    if (type & pcl_reset_permanent) {
        // The data of fonts that have a file is written out while the fonts still exist. A failure
        // is only reported, and the rest of the shutdown goes on.
        if (pcs->soft_fonts.memory) {
            pl_dict_enum_t e;
            pl_dict_enum_stack_begin(&pcs->soft_fonts, &e, true);
            const std::uint8_t* key;
            std::uint32_t key_size;
            void* value;
            while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
                pl_font_t* font = static_cast<pl_font_t*>(value);
                if (font->font_file && pl_store_resident_font_data_in_file(font->font_file, pcs->memory, font) < 0)
                    errprintf(pcs->memory, "%s", "could not store data");
            }
        }
        // The order matters: first the pointers are cleared, then the fonts are released, and the
        // directory that they are defined in is freed last.
        forget_all_fonts(pcs);
        for (pl_dict_t* d : {&pcs->soft_fonts, &pcs->built_in_fonts, &pcs->cartridge_fonts, &pcs->simm_fonts})
            if (d->memory)
                pl_dict_release(d);
        // The fonts are gone; so is the directory they were defined in.
        if (pcs->font_dir) {
            kq_font_dir_free(pcs->font_dir);
            // Cleared so that a later initial reset allocates a new directory instead of using the
            // freed one.
            pcs->font_dir = nullptr;
        }
    }
}

namespace {

const pcl_command_definition_t primary_symbol_set_def = {pcl_primary_symbol_set, 0x05};
const pcl_command_definition_t secondary_symbol_set_def = {pcl_secondary_symbol_set, 0x05};

const pcl_command_row_t pcfont_rows[] = {
    {pcl_row_class, '(', 's', 'P', {pcl_primary_spacing, 0x0A}},
    {pcl_row_class, '(', 's', 'H', {pcl_primary_pitch, 0x05}},
    {pcl_row_class, '(', 's', 'V', {pcl_primary_height, 0x05}},
    {pcl_row_class, '(', 's', 'S', {pcl_primary_style, 0x01}},
    {pcl_row_class, '(', 's', 'B', {pcl_primary_stroke_weight, 0x07}},
    {pcl_row_class, '(', 's', 'T', {pcl_primary_typeface, 0x0D}},
    {pcl_row_class, '(', 0, '@', {pcl_select_default_font_primary, 0x05}},
    {pcl_row_class, ')', 's', 'P', {pcl_secondary_spacing, 0x0A}},
    {pcl_row_class, ')', 's', 'H', {pcl_secondary_pitch, 0x05}},
    {pcl_row_class, ')', 's', 'V', {pcl_secondary_height, 0x05}},
    {pcl_row_class, ')', 's', 'S', {pcl_secondary_style, 0x01}},
    {pcl_row_class, ')', 's', 'B', {pcl_secondary_stroke_weight, 0x07}},
    {pcl_row_class, ')', 's', 'T', {pcl_secondary_typeface, 0x0D}},
    {pcl_row_class, ')', 0, '@', {pcl_select_default_font_secondary, 0x05}},
    {pcl_row_class, '(', 0, 'X', {pcl_primary_font_selection_id, 0x05}},
    {pcl_row_class, ')', 0, 'X', {pcl_secondary_font_selection_id, 0x05}},
    {pcl_row_control, 0, 0, 0x0e, {pcl_SO, 0x00}},
    {pcl_row_control, 0, 0, 0x0f, {pcl_SI, 0x00}},
    {pcl_row_class, '&', 'k', 'S', {pcl_set_pitch_mode, 0x05}},
};

}  // namespace

int pcfont_do_registration(pcl_parser_state_t* pst, kq_memory_t*)
{
    // The symbol-set letters run from 'A' to '^' without 'X' (font selection by id).
    for (char cls : {'(', ')'}) {
        const pcl_command_definition_t* def = cls == '(' ? &primary_symbol_set_def : &secondary_symbol_set_def;
        // Besides the capital letters the range takes in the four characters from '[' to '^'. '@'
        // lies just below 'A' and has its own row in pcfont_rows, as does 'X', which a symbol-set
        // entry here would clash with.
        for (char f = 'A'; f <= '^'; ++f) {
            if (f == 'X')
                continue;
            const int code = pcl_define_class_command(cls, 0, f, def, pst);
            if (code < 0)
                return code;
        }
    }
    return pcl_register_rows(pcfont_rows, pst);
}

const pcl_init_t pcfont_init = {pcfont_do_registration, pcfont_do_reset, nullptr};

}  // namespace corvane
