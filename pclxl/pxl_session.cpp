// The PCL XL session and page: the state's life, the known media sizes,
// BeginSession with its PJL defaults and resident fonts, BeginPage with its
// media, tray and duplex choices as device parameters and the page's
// transformation, EndPage, the data source, and the clean-up at the end of
// a page, a session and a job.
#include <cmath>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/font/char_cache.h"
#include "base/font/font.h"
#include "base/geom/matrix.h"
#include "base/param/c_param_list.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern_cache.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_font.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_passthrough.h"
#include "pclxl/pxl_state.h"
#include "pclxl/pxl_stream.h"
#include "pl/pjl_interp.h"
#include "pl/pjl_parser.h"
#include "pl/pl_font.h"
#include "pl/pl_resident_fonts.h"

namespace corvane {

// Carries a PCL XL session from allocation to release and turns page attributes into device
// parameters and a coordinate system. BeginSession fills the state with defaults. BeginPage
// overrides them from its attributes, puts them to the device, builds the matrix, erases the page
// and pushes a graphics state level; EndPage pops back past that level before it outputs the page.
// Media, orientation, duplex and tray choices live in the state, so they carry over from page to
// page until something changes them. Clean-up is layered: the page first, then the session, then
// the state itself.
const px_media_t known_media[px_known_media_count] = {
    {96, "defaultpaper", 300, 300, 50, 50, 50, 50},
    {0, "letter", 2550, 3300, 50, 50, 50, 50},
    {1, "legal", 2550, 4200, 50, 50, 50, 50},
    {2, "a4", 2480, 3507, 50, 50, 50, 50},
    {3, "executive", 2175, 3150, 50, 50, 50, 50},
    {4, "ledger", 3300, 5100, 50, 50, 50, 50},
    {5, "a3", 3507, 4960, 50, 50, 50, 50},
    {6, "com10", 1237, 2850, 50, 50, 50, 50},
    {7, "monarch", 1162, 2250, 50, 50, 50, 50},
    {8, "c5", 1913, 2704, 50, 50, 50, 50},
    {9, "dl", 1299, 2598, 50, 50, 50, 50},
    {10, "jisb4", 3035, 4299, 50, 50, 50, 50},
    {10, "jis b4", 3035, 4299, 50, 50, 50, 50},
    {11, "jisb5", 2150, 3035, 50, 50, 50, 50},
    {11, "jis b5", 2150, 3035, 50, 50, 50, 50},
    {12, "b5", 2078, 2952, 50, 50, 50, 50},
    {13, "b5paper", 2150, 3035, 50, 50, 50, 50},
    {14, "jpost", 1181, 1748, 50, 50, 50, 50},
    {15, "jpostd", 2362, 1748, 50, 50, 50, 50},
    {16, "a5", 1748, 2480, 50, 50, 50, 50},
    {17, "a6", 1240, 1748, 50, 50, 50, 50},
    {18, "jisb6", 1512, 2150, 50, 50, 50, 50},
    {19, "jis8K", 3154, 4606, 50, 50, 50, 50},
    {20, "jis16K", 2303, 3154, 50, 50, 50, 50},
    {21, "jisexec", 2551, 3898, 50, 50, 50, 50},
};

// Indexed by the measure code and multiplied into a length to give points: 210 millimetres become
// 210 * 72 / 25.4, about 595.3 points.
const double measure_to_points[3] = {72.0, 72.0 / 25.4, 7.2 / 25.4};

namespace {

// 72 points divided by 300 units, so letter's 2550 by 3300 becomes 612 by 792 points.
constexpr double points_per_300th = 0.24;

const kq_struct_type_t st_px_state = kq_make_struct_type<px_state_t>("px_state_t");

// The initialisation list of the state: the font directory.
int pxfont_init(px_state_t* pxs) {
    pxs->font_dir = kq_font_dir_alloc2(pxs->memory, pxs->memory);
    return pxs->font_dir ? 0 : kq_error_vmerror;
}
using px_init_proc_t = int (*)(px_state_t* pxs);
// px_state_alloc runs these in order until it meets the null entry, so a new procedure goes before
// it. A negative result makes the allocation fail as a whole.
const px_init_proc_t px_init_table[] = {pxfont_init, nullptr};

const char* pjl_var(const px_state_t* pxs, const char* name) {
    return pxs->pjls ? pjl_proc_get_envvar(pxs->pjls, name) : nullptr;
}
// False when there is no PJL instance or the variable has no value, so a negated test treats a
// missing variable like any other text.
bool pjl_var_is(const px_state_t* pxs, const char* name, const char* text) {
    const char* v = pjl_var(pxs, name);
    return v && pjl_proc_compare(pxs->pjls, v, text) == 0;
}

// Puts one parameter list to the device (when `code` is not an error) and
// releases it; the put's result when it is neither 0 nor undefined, else
// `code`, so that a run of puts keeps 1 (re-install) or the first error.
int px_put1(kx_device* dev, kq_c_param_list* list, int code) {
    if (code >= 0) {
        // The list was filled in write mode and has to be switched to reading before the device
        // can take values from it.
        kq_c_param_list_read(list);
        const int put = kq_putdeviceparams(dev, list);
        // A parameter the device does not know answers undefined and is passed over. A result of 1
        // survives later puts that return 0, but a later error replaces it.
        if (put != 0 && put != kq_error_undefined) code = put;
    }
    // Released even when an earlier error skipped the put, because the caller has already filled
    // the list.
    kq_c_param_list_release(list);
    return code;
}
// Each list holds a single parameter, so an undefined answer concerns that key alone and cannot
// hide the outcome of another.
int px_put_int(kx_device* dev, kq_memory_t* mem, const char* key, int value, int code) {
    kq_c_param_list list;
    kq_c_param_list_write(&list, mem);
    param_write_int(&list, key, &value);
    return px_put1(dev, &list, code);
}
int px_put_bool(kx_device* dev, kq_memory_t* mem, const char* key, bool value, int code) {
    kq_c_param_list list;
    kq_c_param_list_write(&list, mem);
    param_write_bool(&list, key, &value);
    return px_put1(dev, &list, code);
}
int px_put_floats(kx_device* dev, kq_memory_t* mem, const char* key, float a, float b, int code) {
    kq_c_param_list list;
    kq_c_param_list_write(&list, mem);
    const float values[2] = {a, b};
    // The array points at the local values, which stay alive until px_put1 has put and released
    // the list.
    const kq_param_float_array fa = {values, 2, false};
    param_write_float_array(&list, key, &fa);
    return px_put1(dev, &list, code);
}

// The first row with the code wins: 10 and 11 each appear twice, under two spellings of the name
// with equal sizes. The result points into the static table and is not to be freed.
const px_media_t* media_by_code(int code) {
    for (const px_media_t& m : known_media)
        if (m.code == code) return &m;
    return nullptr;
}

// Makes `pm` the page's media.
void select_media(px_state_t* pxs, const px_media_t* pm) {
    pxs->pm = pm;
    // Storing the code as well makes this media the one px_get_default_media finds from now on.
    pxs->media_code = pm->code;
    pxs->media_dims[0] = pm->width * points_per_300th;
    pxs->media_dims[1] = pm->height * points_per_300th;
    pxs->media_width = pm->width;
    pxs->media_height = pm->height;
}

// The page's transformation for the orientation and media, on top of the
// device's default matrix, set and kept as the page's initial one.
int px_set_page_matrix(px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    int code = px_initgraphics(pxs);
    if (code < 0) return code;
    kq_matrix dflt;
    // Taken before any page transformation is added, because the extent below needs the plain
    // mapping from points to device units.
    kq_currentmatrix(pgs, &dflt);
    const double w = pxs->media_dims[0], h = pxs->media_dims[1];
    kq_matrix orient = {};
    // With default coordinates in points and y upwards, 0 and 4 put the origin at the top left
    // with y down. 1 swaps the axes, so x runs up the sheet from the bottom left. 2 starts at the
    // bottom right with x to the left, and 3 at the top right with x down. The translation comes
    // before the concatenation, so it is measured in unrotated points.
    switch (pxs->orientation) {
    case 0:
    case 4:
        kq_translate(pgs, 0, h);
        orient = {1, 0, 0, -1, 0, 0};
        break;
    case 1: orient = {0, 1, 1, 0, 0, 0}; break;
    case 2:
        kq_translate(pgs, w, 0);
        orient = {-1, 0, 0, 1, 0, 0};
        break;
    case 3:
        kq_translate(pgs, w, h);
        orient = {0, -1, -1, 0, 0, 0};
        break;
    default: return errorIllegalAttributeValue;
    }
    kq_concat(pgs, &orient);
    const int measure = pxs->measure >= 0 && pxs->measure <= 2 ? pxs->measure : 0;
    // Makes one user unit the right number of points: with inches and 600 units per measure the
    // factor is 72 / 600 = 0.12. The units must not be zero.
    kq_scale(pgs, measure_to_points[measure] / pxs->units_per_measure[0],
             measure_to_points[measure] / pxs->units_per_measure[1]);
    kq_matrix mat;
    kq_currentmatrix(pgs, &mat);
    kq_point extent;
    // The sheet's size in device units, for example 2550 by 3300 for letter at 300 dpi. The
    // absolute values are taken because the default matrix may flip an axis.
    kq_distance_transform(w, h, &dflt, &extent);
    extent.x = std::fabs(extent.x);
    extent.y = std::fabs(extent.y);
    // xx and yx both contribute to device x and are tested against the width; xy and yy contribute
    // to device y and are tested against the height.
    mat.xx = static_cast<float>(px_adjust_scale(mat.xx, extent.x));
    mat.yx = static_cast<float>(px_adjust_scale(mat.yx, extent.x));
    mat.xy = static_cast<float>(px_adjust_scale(mat.xy, extent.y));
    mat.yy = static_cast<float>(px_adjust_scale(mat.yy, extent.y));
    code = kq_setmatrix(pgs, &mat);
    if (code < 0) return code;
    // Kept only once the matrix has been set, so a failure leaves the previous initial matrix in
    // place.
    pxs->initial_matrix = mat;
    return 0;
}

// The selection callback for the cache purge; answering true for each character empties the cache.
bool purge_all(const kq_memory_t*, cached_char*, void*) { return true; }

}  // namespace

// ---- The state --------------------------------------------------------------------

px_state_t* px_state_alloc(kq_memory_t* memory) {
    auto* pxs = kq_alloc_struct_object<px_state_t>(memory, &st_px_state, "px_state_alloc");
    px_gstate_t* pxgs = px_gstate_alloc(memory);
    // Both allocations are tried before the test, so either one may be the missing one and
    // whichever succeeded is given back.
    if (!pxs || !pxgs) {
        if (pxgs) px_gstate_release(pxgs);
        if (pxs) kq_free_object(memory, pxs, "px_state_alloc");
        return nullptr;
    }
    *pxs = px_state_t{};
    // Must follow the zeroing above, which would wipe it, and come before px_state_init, which
    // hands this memory to the dictionaries.
    pxs->memory = memory;
    pxs->raster_pattern_budget = px_default_raster_pattern_budget;
    pxs->stream_bytes_budget = px_default_stream_bytes_per_page;
    pxs->pxgs = pxgs;
    pxgs->pxs = pxs;
    px_state_init(pxs, nullptr);
    for (const px_init_proc_t* init = px_init_table; *init; ++init) {
        if ((*init)(pxs) < 0) {
            // No graphics state is attached yet, so the release also frees the graphics state
            // record.
            px_state_release(pxs);
            return nullptr;
        }
    }
    return pxs;
}

// Fields not named here keep their values. In a fresh state they are zero from px_state_alloc,
// which means inches, portrait and media code 0, letter. The record in pxgs must already exist.
void px_state_init(px_state_t* pxs, kq_state* pgs) {
    pxs->pgs = pgs;
    px_gstate_init(pxs->pxgs, pgs);
    pxs->error_report = eErrorPage;
    pxs->end_page = px_default_end_page;
    pxs->data_source_open = false;
    pxs->copies = 1;
    // A nonzero start, since px_set_page_matrix divides by these.
    pxs->units_per_measure[0] = pxs->units_per_measure[1] = 100;
    pl_dict_init(&pxs->stream_dict, pxs->memory, px_free_stream);
    pl_dict_init(&pxs->font_dict, pxs->memory, pl_free_font);
    pl_dict_init(&pxs->builtin_font_dict, pxs->memory, pl_free_font);
    pl_dict_init(&pxs->page_pattern_dict, pxs->memory, px_free_pattern);
    pl_dict_init(&pxs->session_pattern_dict, pxs->memory, px_free_pattern);
    pxs->have_page = false;
    px_reset_errors(pxs);
}

void px_state_release(px_state_t* pxs) {
    px_image_cleanup(pxs);
    px_font_cleanup(pxs);
    px_stream_cleanup(pxs);
    pl_dict_release(&pxs->font_dict);
    pl_dict_release(&pxs->builtin_font_dict);
    pl_dict_release(&pxs->stream_dict);
    pl_dict_release(&pxs->page_pattern_dict);
    pl_dict_release(&pxs->session_pattern_dict);
    // A record attached to a graphics state goes with it.
    if (pxs->pxgs && !pxs->pgs) px_gstate_release(pxs->pxgs);
    // Freed after the font dictionaries have let go of their fonts, and before the state that
    // holds the pointer.
    if (pxs->font_dir) kq_font_dir_free(pxs->font_dir);
    kq_free_object(pxs->memory, pxs, "px_state_release");
}

void px_state_finit(px_state_t*) {}

int px_default_end_page(px_state_t* pxs, int num_copies, int flush) {
    return kq_output_page(pxs->pgs, num_copies, flush);
}

// ---- Media ---------------------------------------------------------------------------

const px_media_t* px_get_default_media(const px_state_t* pxs) {
    const px_media_t* pm = media_by_code(pxs->media_code);
    // Row 1 is letter, the fallback for a code not in the table, so that row must keep its place.
    return pm ? pm : &known_media[1];
}

void px_get_default_media_size(const px_state_t* pxs, double size[2]) {
    const px_media_t* pm = px_get_default_media(pxs);
    size[0] = pm->width * points_per_300th;
    size[1] = pm->height * points_per_300th;
}

// Gives 0, the code of letter, for a null or unknown name as well, so the caller cannot tell an
// unknown name from "letter".
int px_paper_string_to_media(const char* name) {
    if (!name) return 0;
    for (const px_media_t& m : known_media)
        if (pjl_compare(name, m.name) == 0) return m.code;
    return 0;
}

double px_adjust_scale(double value, double extent) {
    const double rounded = std::floor(value + 0.5);
    return std::fabs(rounded - value) * extent < 0.5 ? rounded : value;
}

// ---- Clean-up --------------------------------------------------------------------------

void px_purge_character_cache(px_state_t* pxs) {
    if (pxs->font_dir) kx_purge_selected_cached_chars(pxs->font_dir, purge_all, nullptr);
}

// Needs the level BeginPage pushed. With two levels left open by the job, the loop pops from depth
// 2 to 0, then the depth is raised to 1 so that one more pop removes the page's own level.
void px_end_page_cleanup(px_state_t* pxs) {
    px_image_cleanup(pxs);
    px_font_cleanup(pxs);
    pl_dict_release(&pxs->page_pattern_dict);
    px_args_t args{};
    while (pxs->pxgs->stack_depth > 0) pxPopGS(&args, pxs);
    // The level BeginPage pushed.
    pxs->pxgs->stack_depth++;
    pxPopGS(&args, pxs);
    px_purge_pattern_cache(pxs, 1);
    // Drops any path still under construction, so that it does not reach the next page.
    kq_newpath(pxs->pgs);
    pxpcl_pagestatereset(pxs);
}

void px_end_session_cleanup(px_state_t* pxs) {
    if (pxs->data_source_open) pxs->data_source_open = false;
    px_purge_character_cache(pxs);
    pl_dict_release(&pxs->session_pattern_dict);
    // Saved graphics state levels can share one cache pointer. After the cache is freed, the whole
    // saved chain is walked and each level holding that pointer is cleared, so none is left
    // dangling.
    if (kx_pattern_cache* cache = pxs->pgs->pattern_cache) {
        kx_pattern_cache_free(cache);
        for (kq_state* level = pxs->pgs; level; level = level->saved)
            if (level->pattern_cache == cache) level->pattern_cache = nullptr;
    }
    px_stream_cleanup(pxs);
    pl_dict_release(&pxs->stream_dict);
    // Downloaded fonts end with the session; the resident fonts in builtin_font_dict stay until
    // px_state_release.
    pl_dict_release(&pxs->font_dict);
    pxpcl_release(pxs);
}

// The page goes first, so its graphics state levels are popped before the session's patterns,
// streams and fonts are released.
void px_state_cleanup(px_state_t* pxs) {
    px_end_page_cleanup(pxs);
    px_end_session_cleanup(pxs);
    pxs->have_page = false;
}

// ---- Operators ---------------------------------------------------------------------------

int pxBeginSession(px_args_t* par, px_state_t* pxs) {
    pxs->measure = par->pv[0]->value.i;
    pxs->units_per_measure[0] = px_value_real(par->pv[1], 0);
    pxs->units_per_measure[1] = px_value_real(par->pv[1], 1);
    // stream_level stays: it counts the runs in progress, and a stream may
    // end the session and begin another (its callers unwind later).
    pxs->stream_bytes_run = 0;
    pxs->stream_bytes_stored = 0;
    pxs->error_report = par->pv[2] ? par->pv[2]->value.i : 0;
    pl_dict_release(&pxs->session_pattern_dict);
    if (pxs->pjls) {
        pxs->media_code = px_paper_string_to_media(pjl_var(pxs, "paper"));
        // Manual feed and duplex are tested against "off", so a missing variable selects source 2
        // and duplex on. Binding and useciecolor are tested for a match, so a missing variable
        // leaves them false.
        pxs->media_source = pjl_var_is(pxs, "manualfeed", "off") ? 0 : 2;
        pxs->duplex = !pjl_var_is(pxs, "duplex", "off");
        pxs->duplex_page_mode = pjl_var_is(pxs, "binding", "longedge");
        pxs->duplex_back_side = false;
        const char* copies = pjl_var(pxs, "copies");
        pxs->copies = copies ? pjl_proc_vartoi(pxs->pjls, copies) : 1;
        pxs->media_destination = 0;
        pxs->media_type = 0;
        pxs->useciecolor = pjl_var_is(pxs, "useciecolor", "on");
        // Any other value, or none, leaves the orientation as it was.
        if (pjl_var_is(pxs, "orientation", "LANDSCAPE"))
            pxs->orientation = 1;
        else if (pjl_var_is(pxs, "orientation", "PORTRAIT"))
            pxs->orientation = 0;
    }
    // The page's media comes from the session until a page chooses.
    pxs->pm = nullptr;
    const char* path = pxs->pjls ? pjl_proc_fontsource_to_path(pxs->pjls, "I") : nullptr;
    // Zero counts as failure along with negative results: a session without a single resident font
    // is refused.
    if (pl_load_built_in_fonts(path, pxs->memory, &pxs->builtin_font_dict, pxs->font_dir, 1, true) <= 0) {
        errprintf_nomem("Fatal error - no resident fonts\n");
        return -1;
    }
    return 0;
}

int pxEndSession(px_args_t*, px_state_t* pxs) {
    px_end_session_cleanup(pxs);
    // Warnings do not hold back the clean-up; they only change the result reported after it.
    return pxs->warning_length ? errorWarningsReported : 0;
}

int pxBeginPage(px_args_t* par, px_state_t* pxs) {
    px_value_t* const* pv = par->pv;
    const px_value_t* orientation = pv[0];
    const px_value_t* source = pv[1];
    const px_value_t* size = pv[2];
    const px_value_t* custom_size = pv[3];
    const px_value_t* custom_units = pv[4];
    const px_value_t* simplex = pv[5];
    const px_value_t* duplex_mode = pv[6];
    const px_value_t* duplex_side = pv[7];
    const px_value_t* destination = pv[8];
    const px_value_t* media_type = pv[9];
    kq_state* pgs = pxs->pgs;
    pxs->stream_bytes_run = 0;

    // A page that gives nothing beyond its orientation keeps the earlier page's media, duplex and
    // tray settings.
    bool only_orientation = true;
    for (int i = 1; i < 10; ++i)
        if (pv[i]) only_orientation = false;
    if (!only_orientation) {
        // Both combinations are refused before orientation, media or duplex is changed, so a
        // rejected BeginPage leaves those settings alone.
        if (size && (custom_size || custom_units)) return errorIllegalAttributeCombination;
        if (simplex && (duplex_mode || duplex_side)) return errorIllegalAttributeCombination;
    }
    if (orientation) {
        pxs->orientation = orientation->value.i;
        // An orientation that is too large costs a warning, not the page: it is printed as
        // portrait.
        if (pxs->orientation > 4) {
            px_record_warning("IllegalOrientation", true, pxs);
            pxs->orientation = 0;
        }
    }
    // Here pm still set means the media dimensions are kept as they stand, including a custom size
    // from the page before.
    if (only_orientation) {
        // A page without media of its own before any page chose one takes
        // the session's.
        if (!pxs->pm) select_media(pxs, px_get_default_media(pxs));
    } else {
        if (source) pxs->media_source = source->value.i;
        if (size) {
            int code;
            if (size->type & pxd_array) {
                const std::uint32_t n = size->value.array.size;
                // The name arrives as counted bytes, so it is copied with room for the terminating
                // zero the comparison needs. The lookup returns a plain code, so the copy can be
                // freed at once.
                auto* name = static_cast<char*>(kq_alloc_bytes(pxs->memory, n + 1, "pxBeginPage"));
                if (!name) return errorInsufficientMemory;
                std::memcpy(name, size->value.array.data, n);
                name[n] = 0;
                code = px_paper_string_to_media(name);
                kq_free_object(pxs->memory, name, "pxBeginPage");
            } else {
                code = size->value.i;
            }
            // Code 96 asks for the current default and is caught here, because a lookup would
            // return the table's 300 by 300 row, a one inch square.
            const px_media_t* pm = code == 96 ? px_get_default_media(pxs) : media_by_code(code);
            if (!pm) {
                pm = px_get_default_media(pxs);
                px_record_warning("IllegalMediaSize", false, pxs);
            }
            select_media(pxs, pm);
        } else if (custom_size && custom_units) {
            // For 210 by 297 millimetres this gives about 595.3 by 841.9 points, stored below as
            // 2480 by 3507 units after the fraction is cut off.
            const double k = measure_to_points[custom_units->value.i];
            const double width = px_value_real(custom_size, 0) * k;
            const double height = px_value_real(custom_size, 1) * k;
            // Selected first so that pm and the media code are valid for a custom page too, and so
            // that a refused size leaves the default's dimensions in place.
            select_media(pxs, px_get_default_media(pxs));
            // Media are held in 1/300 inch in 16 bits: a custom size of less
            // than 1/300 inch or more than 32767/300 inch (about 2.8 m) is
            // not a sheet the printer can feed, and is treated as an unknown
            // media size (a poster of kilometres would otherwise be rendered
            // and written out in full).
            const auto feedable = [](double points) {
                const double units = points / points_per_300th;
                // The upper bound is the largest 16-bit signed value, so the casts below cannot
                // overflow. A NaN fails both comparisons and is refused.
                return units >= 1 && units <= 32767;
            };
            if (feedable(width) && feedable(height)) {
                pxs->media_dims[0] = width;
                pxs->media_dims[1] = height;
                pxs->media_width = static_cast<std::int16_t>(width / points_per_300th);
                pxs->media_height = static_cast<std::int16_t>(height / points_per_300th);
            } else {
                px_record_warning("IllegalMediaSize", false, pxs);
            }
        } else {
            // Also reached when a custom size comes without its units. The default follows the
            // last selected media code, so an A4 page is followed by A4, but the dimensions of an
            // earlier custom page are replaced by those of a known size.
            select_media(pxs, px_get_default_media(pxs));
        }
        // The presence of the attribute is enough; its value is not read. The binding and side are
        // kept for a later duplex page.
        if (simplex) {
            pxs->duplex = false;
        } else if (duplex_mode) {
            pxs->duplex = true;
            pxs->duplex_page_mode = duplex_mode->value.i != 0;
            // The side is read only together with a duplex mode; without it the previous side
            // stays.
            if (duplex_side) pxs->duplex_back_side = duplex_side->value.i == 1;
        }
        if (destination) pxs->media_destination = destination->value.i;
        if (media_type) pxs->media_type = media_type->value.i;
    }

    // The page's settings reach the device.
    kx_device* dev = kq_currentdevice(pgs);
    kq_memory_t* mem = pxs->memory;
    int code = 0;
    // The result is threaded through the puts: after an error the remaining ones do nothing, and a
    // 1 is remembered until the test below.
    code = px_put_int(dev, mem, "Orientation", pxs->orientation, code);
    code = px_put_floats(dev, mem, ".MediaSize", static_cast<float>(pxs->media_dims[0]),
                         static_cast<float>(pxs->media_dims[1]), code);
    code = px_put_floats(dev, mem, "Margins", 0, 0, code);
    // A source outside 0 to 7 is not sent, so the device keeps the one it has and the page goes on
    // with a warning.
    if (pxs->media_source >= 0 && pxs->media_source <= 7)
        code = px_put_int(dev, mem, ".MediaSource", pxs->media_source, code);
    else
        px_record_warning("IllegalMediaSource", false, pxs);
    code = px_put_bool(dev, mem, "Duplex", pxs->duplex, code);
    // Tumble means short-edge binding, the opposite of duplex_page_mode.
    code = px_put_bool(dev, mem, "Tumble", !pxs->duplex_page_mode, code);
    code = px_put_bool(dev, mem, "FirstSide", !pxs->duplex_back_side, code);
    code = px_put_int(dev, mem, ".MediaDestination", pxs->media_destination, code);
    code = px_put_int(dev, mem, ".MediaType", pxs->media_type, code);
    // 1 means a parameter change requires the device to be installed again. This has to happen
    // before the page matrix is built from the device's default one.
    if (code == 1) {
        code = kq_setdevice(pgs, dev);
        if (code < 0) return code;
    } else if (code != 0) {
        return errorIllegalAttributeValue;
    }

    code = px_set_page_matrix(pxs);
    if (code < 0) return code;

    // The device halftone (set up by the colour operators).
    px_value_t device_matrix{};
    // Stands in for an attribute read from the stream, so that the ordinary operator can be
    // reused. The other argument slots stay null from the zero initialisation.
    device_matrix.type = pxd_scalar | pxd_ubyte;
    device_matrix.attribute = pxaDeviceMatrix;
    device_matrix.value.i = 0;
    px_args_t ht_args{};
    ht_args.parser = par->parser;
    ht_args.pv[1] = &device_matrix;
    ht_args.pv_count = 9;
    code = pxSetHalftoneMethod(&ht_args, pxs);
    if (code < 0) return code;
    pl_dict_release(&pxs->page_pattern_dict);
    // Comes after the media and matrix are set, so the erase covers the new sheet.
    code = kq_erasepage(pgs);
    if (code < 0) return code;
    pxs->have_page = false;
    // A level of the page's own, which PopGS cannot pop.
    px_args_t args{};
    code = pxPushGS(&args, pxs);
    if (code < 0) return code;
    // Hides the level just pushed from the count: the depth reads 0 again, so a PopGS from the job
    // finds nothing of its own to pop. px_end_page_cleanup reverses this.
    pxs->pxgs->stack_depth--;
    return 0;
}

// Unlike pxBeginPage, it does not erase the page, send parameters or push a level, so what is
// already drawn stays.
int pxBeginPageFromPassthrough(px_state_t* pxs) {
    const int code = px_set_page_matrix(pxs);
    if (code < 0) return code;
    pxs->have_page = true;
    return 0;
}

int pxEndPage(px_args_t* par, px_state_t* pxs) {
    px_end_page_cleanup(pxs);
    // A copies attribute applies to this page alone; the session's count is not changed.
    const int copies = par->pv[0] ? par->pv[0]->value.i : pxs->copies;
    // Goes through the pointer, so an installed replacement for px_default_end_page is used.
    const int code = pxs->end_page(pxs, copies, 1);
    pxs->have_page = false;
    // Output that failed ends the job with its error.
    return code < 0 ? code : 0;
}

int pxOpenDataSource(px_args_t* par, px_state_t* pxs) {
    // Refused before anything is changed, so the open source keeps its byte order.
    if (pxs->data_source_open) return errorDataSourceNotClosed;
    pxs->data_source_open = true;
    // Any value other than high byte first is taken as low byte first.
    pxs->data_source_big_endian = par->pv[1]->value.i == eBinaryHighByteFirst;
    return 0;
}

// Succeeds even when no source is open.
int pxCloseDataSource(px_args_t*, px_state_t* pxs) {
    pxs->data_source_open = false;
    return 0;
}

int pxComment(px_args_t*, px_state_t*) { return 0; }
int pxVendorUnique(px_args_t*, px_state_t*) { return 0; }

}  // namespace corvane
