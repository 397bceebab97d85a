// The PCL XL graphics state record that rides along with every level of the
// library graphics state as its client data (its allocation, copies on
// save and restore, and reset), the graphics reset of every page, and the
// operators that push, pop and set the graphics state.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_rop.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"

namespace corvane {

namespace {

const kq_struct_type_t st_px_gstate = kq_make_struct_type<px_gstate_t>("px_gstate_t");

// PushGS refuses to nest deeper than this.
constexpr int px_max_gs_levels = 1000;

// Both ways to get a record pass through here. The memory, the paints and the dictionary are set
// after the blanket assignment, which would wipe them.
px_gstate_t* new_record(kq_memory_t* memory) {
    auto* pxgs = kq_alloc_struct_object<px_gstate_t>(memory, &st_px_gstate, "px_gstate_alloc");
    if (!pxgs) return nullptr;
    *pxgs = px_gstate_t{};
    pxgs->memory = memory;
    pxgs->brush.type = pxpNull;
    pxgs->pen.type = pxpNull;
    // With px_free_pattern as its free procedure, releasing the dictionary frees the patterns in
    // it.
    pl_dict_init(&pxgs->temp_pattern_dict, memory, px_free_pattern);
    return pxgs;
}

// No defaults are set, because px_gstate_client_copy_for overwrites the new record.
void* px_gstate_client_alloc(kq_memory_t* memory) { return new_record(memory); }

// Frees what belongs to this record alone and drops its references to the paints. The palette is
// left out: pxPopGS and px_gstate_reset free it, as levels may share it.
void px_gstate_client_free(void* record, kq_memory_t* memory) {
    auto* pxgs = static_cast<px_gstate_t*>(record);
    pl_dict_release(&pxgs->temp_pattern_dict);
    if (pxgs->thresholds) kq_free_object(memory, pxgs->thresholds, "px_gstate_free(halftone.thresholds)");
    if (pxgs->dither_matrix) kq_free_object(memory, pxgs->dither_matrix, "px_gstate_free(dither_matrix)");
    px_paint_rc_adjust(&pxgs->brush, -1, memory);
    px_paint_rc_adjust(&pxgs->pen, -1, memory);
    kq_free_object(memory, pxgs, "px_gstate_free");
}

// A private copy of the thresholds `pxgs` points at (shared until now).
int copy_thresholds(px_gstate_t* pxgs) {
    if (!pxgs->thresholds) return 0;
    auto* copy = static_cast<std::uint8_t*>(
        kq_alloc_bytes(pxgs->memory, pxgs->thresholds_size, "px_gstate_client_copy(thresholds)"));
    if (!copy) {
        // The pointer still belongs to the other record; kept here, the same array would be freed
        // twice.
        pxgs->thresholds = nullptr;
        pxgs->thresholds_size = 0;
        return errorInsufficientMemory;
    }
    std::memcpy(copy, pxgs->thresholds, pxgs->thresholds_size);
    pxgs->thresholds = copy;
    return 0;
}

int px_gstate_client_copy_for(void* vto, const void* vfrom, kq_state_copy_reason reason) {
    auto* to = static_cast<px_gstate_t*>(vto);
    // A save moves the current level's own items to the saved copy.
    auto* from = const_cast<px_gstate_t*>(static_cast<const px_gstate_t*>(vfrom));
    // The paints' references follow the copy.
    px_paint_rc_adjust(&from->brush, 1, from->memory);
    px_paint_rc_adjust(&from->pen, 1, from->memory);
    px_paint_rc_adjust(&to->brush, -1, to->memory);
    px_paint_rc_adjust(&to->pen, -1, to->memory);
    // Keeps the target's own items, which the assignment below overwrites, so that each case can
    // hand them on or free them.
    const px_gstate_t old = *to;
    *to = *from;
    to->memory = old.memory;
    switch (reason) {
    case copy_for_gsave:
        // `to` is the saved copy: it keeps what the current level had; the
        // current level goes on with an empty dictionary above it.
        from->temp_pattern_dict = old.temp_pattern_dict;
        // Patterns of lower levels are still found through the parent link. It points into the
        // saved record, which must therefore stay in place as long as this level lives.
        pl_dict_set_parent(&from->temp_pattern_dict, &to->temp_pattern_dict);
        // The matrix now belongs to the saved copy alone; leaving the pointer here would free it
        // twice.
        from->dither_matrix = nullptr;
        from->dither_matrix_size = 0;
        // The saved copy keeps the original thresholds and the current level gets the duplicate.
        // On failure the current level has none.
        return copy_thresholds(from);
    case copy_for_gstate:
        // An independent copy: the target keeps its own dictionary and matrix, and gets thresholds
        // of its own in place of the old ones.
        to->temp_pattern_dict = old.temp_pattern_dict;
        to->dither_matrix = old.dither_matrix;
        to->dither_matrix_size = old.dither_matrix_size;
        if (old.thresholds) kq_free_object(old.memory, old.thresholds, "px_gstate_free(halftone.thresholds)");
        return copy_thresholds(to);
    default:
        // The two records exchange their own items: the one thrown away
        // frees the old ones.
        from->temp_pattern_dict = old.temp_pattern_dict;
        from->dither_matrix = old.dither_matrix;
        from->dither_matrix_size = old.dither_matrix_size;
        from->thresholds = old.thresholds;
        from->thresholds_size = old.thresholds_size;
        // Nothing is allocated on this path, so it can't run out of memory.
        return 0;
    }
}

// The plain copy entry is null because ownership depends on the reason for the copy, which only
// copy_for is told.
const kq_state_client_procs px_gstate_procs = {
    px_gstate_client_alloc,       // alloc
    nullptr,                      // copy
    px_gstate_client_free,        // free
    px_gstate_client_copy_for,    // copy_for
};

}  // namespace

// ---- Set-up -------------------------------------------------------------------------

px_gstate_t* px_gstate_alloc(kq_memory_t* memory) {
    px_gstate_t* pxgs = new_record(memory);
    if (!pxgs) return nullptr;
    pxgs->stack_depth = 0;
    // A null state means the record gets its defaults but is not attached yet; calling
    // px_gstate_init with a state does that.
    px_gstate_init(pxgs, nullptr);
    return pxgs;
}

void px_gstate_release(px_gstate_t* pxgs) { px_gstate_client_free(pxgs, pxgs->memory); }

void px_gstate_init(px_gstate_t* pxgs, kq_state* pgs) {
    // The halftone settings are set here and not in px_gstate_reset, so the reset at each page
    // leaves them alone. stack_depth is touched by neither.
    pxgs->halftone_method = 0;
    pxgs->halftone_set = false;
    pxgs->dither_origin[0] = pxgs->dither_origin[1] = 0;
    px_gstate_reset(pxgs);
    if (pgs) kq_state_set_client(pgs, pxgs, &px_gstate_procs, 0);
}

void px_gstate_reset(px_gstate_t* pxgs) {
    // The references must be dropped before the assignments below overwrite the paints that hold
    // them.
    px_paint_release(&pxgs->brush, pxgs->memory);
    px_paint_release(&pxgs->pen, pxgs->memory);
    pxgs->brush = {pxpGray, {0, 0, 0}, nullptr, {}};
    pxgs->pen = {pxpGray, {0, 0, 0}, nullptr, {}};
    pxgs->char_angle = 0;
    pxgs->char_bold_value = 0;
    pxgs->char_scale[0] = pxgs->char_scale[1] = 1;
    pxgs->char_shear[0] = pxgs->char_shear[1] = 0;
    // The order is most recent first; set_first_transform keeps it so.
    pxgs->char_transforms[0] = pxct_rotate;
    pxgs->char_transforms[1] = pxct_shear;
    pxgs->char_transforms[2] = pxct_scale;
    pxgs->char_sub_mode = 0;
    pxgs->writing_mode = 0;
    pxgs->clip_mode = 0;
    pxgs->color_space = 2;
    // A palette of this level's own goes with it (one shared with the
    // level below stays that level's).
    if (pxgs->palette_data && !pxgs->palette_shared)
        kq_free_object(pxgs->memory, pxgs->palette_data, "px_gstate_reset(palette)");
    // Cleared even when shared: the level below keeps its own pointer and remains the owner.
    pxgs->palette_data = nullptr;
    pxgs->palette_size = 0;
    pxgs->palette_shared = false;
    // Text needs a new SetFont after this, as font and symbol map are both gone.
    pxgs->base_font = nullptr;
    pxgs->fill_mode = 0;
    pxgs->char_matrix_set = false;
    pxgs->symbol_map = nullptr;
}

int px_initgraphics(px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    px_gstate_reset(pxs->pxgs);
    // The library's own defaults come first, since the calls below change some of them and read
    // the matrix it sets.
    int code = kq_initgraphics(pgs);
    if (code < 0) return code;
    kq_setfilladjust(pgs, 0.5, 0.5);
    // At 150 dpi and above strokes are not adjusted to whole pixels.
    kq_matrix ctm;
    kq_currentmatrix(pgs, &ctm);
    kq_point d;
    // 72 units are an inch, so the transformed length is the resolution. At 600 dpi it is (600,
    // 0), or (0, 600) on a page turned by 90 degrees; adding the absolute values gives 600 both
    // times.
    kq_distance_transform(72.0, 0.0, &ctm, &d);
    if (std::fabs(d.x) + std::fabs(d.y) >= 150) kq_setstrokeadjust(pgs, 0);
    kq_setdotlength(pgs, 0.24, 1);
    kq_setlimitclamp(pgs, 1);
    return 0;
}

int px_initclip(px_state_t* pxs) { return kq_initclip(pxs->pgs); }

// ---- Push and pop ------------------------------------------------------------------------

int pxPushGS(px_args_t*, px_state_t* pxs) {
    // A push from depth 999 succeeds and gives 1000; the next one is refused before anything
    // changes.
    if (pxs->pxgs->stack_depth >= px_max_gs_levels) return errorMaxGSLevelsExceeded;
    const int code = kq_gsave(pxs->pgs);
    if (code < 0) return code;
    // The library decides which record belongs to the current level, so the pointer is fetched
    // again after each save or restore.
    pxs->pxgs = static_cast<px_gstate_t*>(kq_state_client_data(pxs->pgs));
    // Marks the palette as borrowed, so that popping or resetting this level leaves it to the
    // level below.
    if (pxs->pxgs->palette_data) pxs->pxgs->palette_shared = true;
    // Only the new level counts up. The saved copy keeps the old depth, which is why pxPopGS needs
    // no decrement.
    pxs->pxgs->stack_depth++;
    return 0;
}

int pxPopGS(px_args_t*, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    // A pop without a push is ignored and reported as success.
    if (pxgs->stack_depth <= 0) return 0;
    // A palette set since the push belongs to this level and must go before the restore overwrites
    // its pointer.
    if (pxgs->palette_data && !pxgs->palette_shared) {
        kq_free_object(pxs->memory, pxgs->palette_data, "pxPopGS(palette)");
        pxgs->palette_data = nullptr;
    }
    // Has to run before the restore, while pxs->pxgs is still the level being left.
    px_purge_pattern_cache(pxs, 0);
    const int code = kq_grestore(pxs->pgs);
    // Done before the result is looked at, so the pointer is current even if the restore failed.
    pxs->pxgs = static_cast<px_gstate_t*>(kq_state_client_data(pxs->pgs));
    return code;
}

// ---- The default graphics state -------------------------------------------------------

namespace {

// The little-endian PCL XL that SetDefaultGS runs: colour space, brush, char
// angle, page CTM, pen, pen width, transparency modes, ROP, cap, solid line,
// join, miter limit, char scale and shear, halftone, clip mode, clip to the
// page, new path, fill mode.
const std::uint8_t pxSetDefaultGSstr[] = {
    0xC0, 0x02, 0xF8, 0x03, 0x6A,                                          // ColorSpace eRGB SetColorSpace
    0xC8, 0xC1, 0x03, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x0B, 0x63,            // RGBColor [0 0 0] SetBrushSource
    0xC1, 0x00, 0x00, 0xF8, 0xA1, 0x64,                                    // CharAngle 0 SetCharAngle
    0x74,                                                                  // SetPageDefaultCTM
    0xC8, 0xC1, 0x03, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x0B, 0x79,            // RGBColor [0 0 0] SetPenSource
    0xC0, 0x01, 0xF8, 0x4B, 0x7A,                                          // PenWidth 1 SetPenWidth
    0xC0, 0x00, 0xF8, 0x2D, 0x7C,                                          // TxMode 0 SetSourceTxMode
    0xC0, 0x00, 0xF8, 0x2D, 0x78,                                          // TxMode 0 SetPaintTxMode
    0xC0, 0xFC, 0xF8, 0x2C, 0x7B,                                          // ROP3 252 SetROP
    0xC0, 0x00, 0xF8, 0x47, 0x71,                                          // LineCapStyle 0 SetLineCap
    0xC0, 0x00, 0xF8, 0x4E, 0x70,                                          // SolidLine 0 SetLineDash
    0xC0, 0x00, 0xF8, 0x48, 0x72,                                          // LineJoinStyle 0 SetLineJoin
    0xC1, 0x0A, 0x00, 0xF8, 0x49, 0x73,                                    // MiterLength 10 SetMiterLimit
    0xD5, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0xF8, 0xA4, 0x65,  // CharScale (1, 1) SetCharScale
    0xD5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0xA5, 0x66,  // CharShear (0, 0) SetCharShear
    0xC0, 0x00, 0xF8, 0x21, 0x6D,                                          // DeviceMatrix 0 SetHalftoneMethod
    0xC0, 0x00, 0xF8, 0x54, 0x7F,                                          // ClipMode 0 SetClipMode
    0x69,                                                                  // SetClipToPage
    0x85,                                                                  // NewPath
    0xC0, 0x00, 0xF8, 0x46, 0x6E,                                          // FillMode 0 SetFillMode
};
// A byte lost or added would shift all the tags behind it; this stops the build instead.
static_assert(sizeof pxSetDefaultGSstr == 114);

// Both maps have four entries because their users mask the index with 3: a value of 5 selects
// entry 1 and none falls outside.
const int cap_map[4] = {0, 1, 2, 3};    // butt, round, square, triangle
const int join_map[4] = {0, 1, 2, 3};   // miter, round, bevel, none

double real_value(const px_value_t* v, int i = 0) { return px_value_real(v, i); }

// Makes `code` the most recent character transform.
void set_first_transform(px_gstate_t* pxgs, int code) {
    int at = 0;
    while (at < 3 && pxgs->char_transforms[at] != code) ++at;
    // Moves the code to the front and keeps the order of the others: with {rotate, shear, scale},
    // setting scale gives {scale, rotate, shear}. A code not in the list pushes out the last one.
    for (int i = std::min(at, 2); i > 0; --i) pxgs->char_transforms[i] = pxgs->char_transforms[i - 1];
    pxgs->char_transforms[0] = code;
    // The character matrix depends on this order and the values, so it has to be built again.
    pxgs->char_matrix_set = false;
}

}  // namespace

int pxSetDefaultGS(px_args_t* par, px_state_t* pxs) {
    // The defaults are run by a parser state of their own, so the one that is executing this
    // operator keeps its position and arguments.
    px_parser_state_t* st = px_process_alloc(pxs->memory);
    if (!st) return errorInsufficientMemory;
    px_parser_state_t* caller = par->parser;
    px_process_init(st, false);
    st->macro_state = caller->macro_state | ptsExecStream;
    pl_read_window_t w;
    pl_read_window_set(&w, pxSetDefaultGSstr, sizeof pxSetDefaultGSstr);
    const int code = px_process(st, pxs, &w);
    caller->macro_state = st->macro_state & ~ptsExecStream;
    px_process_release(st);
    return code;
}

// ---- Line attributes ---------------------------------------------------------------------

int pxSetPenWidth(px_args_t* par, px_state_t* pxs) { return kq_setlinewidth(pxs->pgs, real_value(par->pv[0])); }

int pxSetLineCap(px_args_t* par, px_state_t* pxs) {
    return kq_setlinecap(pxs->pgs, cap_map[par->pv[0]->value.i & 3]);
}

int pxSetLineJoin(px_args_t* par, px_state_t* pxs) {
    return kq_setlinejoin(pxs->pgs, join_map[par->pv[0]->value.i & 3]);
}

int pxSetMiterLimit(px_args_t* par, px_state_t* pxs) {
    double limit = real_value(par->pv[0]);
    // Zero selects the default of 10 and other values below 1 are raised to 1: 0.5 becomes 1.
    if (limit == 0)
        limit = 10;
    else if (limit < 1)
        limit = 1;
    return kq_setmiterlimit(pxs->pgs, limit);
}

// Turns a style whose dashes and gaps may be negative into one the library accepts. A count of 0
// means a solid line. `pattern` needs room for 40 values, though at most 38 are used: 19 elements
// doubled.
int px_dash_pattern(const px_value_t* style, double offset_in, float* pattern, std::uint32_t* count,
                    double* offset_out) {
    const std::uint32_t given = style->value.array.size;
    if (given > 20) return errorIllegalArraySize;
    double d[40];
    std::uint32_t n = 0;
    // An odd style is repeated so that dashes and gaps pair up: [1 2 3] becomes [1 2 3 1 2 3].
    // From here n is even, and each dash at an even index has its gap behind it.
    for (int pass = 0; pass < (given % 2 ? 2 : 1); ++pass)
        for (std::uint32_t i = 0; i < given; ++i) d[n++] = real_elt(style, i);
    double offset = offset_in;
    // A negative first dash runs back from the start, so the pattern is made to begin earlier and
    // the gaps on both sides shrink. [-2 10] with offset 0 becomes [2 6] with offset 2: the only
    // gap loses 2 twice, and the period stays 8.
    if (n > 0 && d[0] < 0) {
        const double d0 = d[0];
        offset -= d0;
        d[n - 1] += d0;
        d[1] += d0;
        d[0] = -d0;
    }
    for (std::uint32_t k = 2; k < n; k += 2) {
        // The same for later dashes, without moving the start: [5 4 -2 6] becomes [5 2 2 4], and
        // both add up to 13.
        if (d[k] < 0) {
            d[k - 1] += d[k];
            d[k + 1] += d[k];
            d[k] = -d[k];
        }
    }
    // Gaps that are not positive are merged away.  The swap case may ask for
    // another pass; the passes are bounded by the element count.
    bool solid = false;
    for (std::uint32_t pass = 0; n > 0; ++pass) {
        // Finds the first dash whose gap is zero or negative; j stays on dashes, which have even
        // indexes.
        std::uint32_t j = 0;
        while (j + 1 < n && d[j + 1] > 0) j += 2;
        if (j + 1 >= n) break;   // every gap positive
        if (pass > 2 * given + 2) {
            solid = true;
            break;
        }
        const double h = d[j], g = d[j + 1];
        // With one dash left there is nothing to merge with. [3 -1] becomes [2 0], which the test
        // for zero gaps below turns into a solid line.
        if (n == 2) {
            d[0] = std::fabs(h + g);
            d[1] = 0;
            break;
        }
        // The dash after the last gap is the first one, as the pattern repeats.
        const bool wrap = j + 2 >= n;
        const std::uint32_t ei = wrap ? 0 : j + 2;
        const double e = d[ei];
        double merged;
        if (h + g < 0) {
            const std::uint32_t before = j == 0 ? n - 1 : j - 1;
            d[before] += h + g;
            if (e < -g) {
                d[j] = e;
                d[j + 1] = -(h + g + e);
                d[ei] = h;
                continue;
            }
            merged = e;
        } else {
            // The dashes overlap or touch, so they become one: 5, -2 and 4 give 7.
            merged = h + g + e;
        }
        if (wrap) {
            // h and g are the last two elements, e the first.
            offset += merged - d[0];
            d[0] = merged;
            n -= 2;
        } else {
            d[j] = merged;
            // Closes the hole left by the gap and the dash just merged: [5 0 4 3] becomes [9 3].
            for (std::uint32_t i = j + 1; i + 2 < n; ++i) d[i] = d[i + 2];
            n -= 2;
        }
    }
    // Dashes with nothing between them look like a solid line, so they are reported as one.
    bool all_gaps_zero = true;
    for (std::uint32_t k = 1; k < n; k += 2)
        if (d[k] != 0) all_gaps_zero = false;
    if (solid || n == 0 || all_gaps_zero) {
        *count = 0;
        *offset_out = 0;
        return 0;
    }
    // Narrowed to float only now; all the merging is done in double.
    for (std::uint32_t i = 0; i < n; ++i) pattern[i] = static_cast<float>(d[i]);
    *count = n;
    *offset_out = offset;
    return 0;
}

int pxSetLineDash(px_args_t* par, px_state_t* pxs) {
    const px_value_t* style = par->pv[0];
    const px_value_t* offset = par->pv[1];
    const px_value_t* solid = par->pv[2];
    if (!style) {
        // Either a style or the solid attribute must be given, but not both, and an offset makes
        // sense only with a style. For solid, being present is enough: its value is not read.
        if (!solid) return errorMissingAttribute;
        if (offset) return errorIllegalAttributeCombination;
        return kq_setdash(pxs->pgs, nullptr, 0, 0.0);
    }
    if (solid) return errorIllegalAttributeCombination;
    // Matches the 40 values px_dash_pattern works with.
    float pattern[40];
    std::uint32_t n = 0;
    double off = 0;
    const int code = px_dash_pattern(style, offset ? real_value(offset) : 0.0, pattern, &n, &off);
    if (code < 0) return code;
    // A null pattern with count 0 is how the library is told to draw solid lines, as for the solid
    // attribute above.
    return kq_setdash(pxs->pgs, n ? pattern : nullptr, n, off);
}

// ---- Raster operation, transparency, fill and clip modes ---------------------------------------

int pxSetROP(px_args_t* par, px_state_t* pxs) { return kq_setrasterop(pxs->pgs, par->pv[0]->value.i); }
int pxSetSourceTxMode(px_args_t* par, px_state_t* pxs) {
    return kq_setsourcetransparent(pxs->pgs, par->pv[0]->value.i == eTransparent);
}
int pxSetPaintTxMode(px_args_t* par, px_state_t* pxs) {
    return kq_settexturetransparent(pxs->pgs, par->pv[0]->value.i == eTransparent);
}
int pxSetFillMode(px_args_t* par, px_state_t* pxs) {
    // Only stored in the record; no library call is made here.
    pxs->pxgs->fill_mode = par->pv[0]->value.i;
    return 0;
}
int pxSetClipMode(px_args_t* par, px_state_t* pxs) {
    // Takes effect at the next clip operator, which picks the even-odd or the other rule from it;
    // the present clip is not changed.
    pxs->pxgs->clip_mode = par->pv[0]->value.i;
    return 0;
}

// ---- Character attributes ------------------------------------------------------------------

int pxSetCharAngle(px_args_t* par, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    const float angle = static_cast<float>(real_value(par->pv[0]));
    // Setting the same angle again costs nothing if rotation is already the latest transform. If
    // it is not, the equal value must still move it to the front, since the order changes the
    // result.
    if (angle != pxgs->char_angle || pxgs->char_transforms[0] != pxct_rotate) {
        pxgs->char_angle = angle;
        set_first_transform(pxgs, pxct_rotate);
    }
    return 0;
}

int pxSetCharScale(px_args_t* par, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    const double x = real_value(par->pv[0], 0), y = real_value(par->pv[0], 1);
    if (x != pxgs->char_scale[0] || y != pxgs->char_scale[1] || pxgs->char_transforms[0] != pxct_scale) {
        pxgs->char_scale[0] = x;
        pxgs->char_scale[1] = y;
        set_first_transform(pxgs, pxct_scale);
    }
    return 0;
}

int pxSetCharShear(px_args_t* par, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    // Cut to 16383 before the comparison, so repeating a shear of 20000 is seen as no change.
    const double x = std::min(real_value(par->pv[0], 0), 16383.0);
    const double y = std::min(real_value(par->pv[0], 1), 16383.0);
    if (x != pxgs->char_shear[0] || y != pxgs->char_shear[1] || pxgs->char_transforms[0] != pxct_shear) {
        pxgs->char_shear[0] = x;
        pxgs->char_shear[1] = y;
        set_first_transform(pxgs, pxct_shear);
    }
    return 0;
}

int pxSetCharBoldValue(px_args_t* par, px_state_t* pxs) {
    pxs->pxgs->char_bold_value = static_cast<float>(real_value(par->pv[0]));
    return 0;
}

int pxSetCharSubMode(px_args_t* par, px_state_t* pxs) {
    const px_value_t* v = par->pv[0];
    // The mode comes as an array and must have exactly one element, 0 or 1.
    if (v->value.array.size != 1) return errorIllegalAttributeValue;
    const int mode = integer_elt(v, 0);
    if (mode != 0 && mode != 1) return errorIllegalAttributeValue;
    // Characters already cached were made in the old mode, so they are dropped, but only when the
    // mode really changes.
    if (mode != pxs->pxgs->char_sub_mode) {
        pxs->pxgs->char_sub_mode = mode;
        px_purge_character_cache(pxs);
    }
    return 0;
}

int pxSetCharAttributes(px_args_t* par, px_state_t* pxs) {
    const int mode = par->pv[0]->value.i;
    if (mode != pxs->pxgs->writing_mode) {
        pxs->pxgs->writing_mode = mode;
        px_purge_character_cache(pxs);
    }
    return 0;
}

// ---- Cursor and page transformation --------------------------------------------------------------

int pxSetCursor(px_args_t* par, px_state_t* pxs) {
    return kq_moveto(pxs->pgs, real_value(par->pv[0], 0), real_value(par->pv[0], 1));
}

int pxSetCursorRel(px_args_t* par, px_state_t* pxs) {
    return kq_rmoveto(pxs->pgs, real_value(par->pv[0], 0), real_value(par->pv[0], 1));
}

int pxSetPageOrigin(px_args_t* par, px_state_t* pxs) {
    return kq_translate(pxs->pgs, real_value(par->pv[0], 0), real_value(par->pv[0], 1));
}

// The sign is reversed for the library: an angle of 90 rotates by -90.
int pxSetPageRotation(px_args_t* par, px_state_t* pxs) { return kq_rotate(pxs->pgs, -real_value(par->pv[0])); }

// Each entry says how many units of the column's measure make one of the row's: row 0 has 25.4 in
// column 1, as inches to millimetres. The row is the session's measure, the column the operator's.
const float units_conversion_table[3][3] = {
    {1, 25.4f, 254},
    {0.0394f, 1, 10},
    {0.00394f, 0.1f, 1},
};

int pxSetPageScale(px_args_t* par, px_state_t* pxs) {
    const px_value_t* scale = par->pv[0];
    const px_value_t* measure = par->pv[1];
    const px_value_t* units = par->pv[2];
    double sx = 1, sy = 1;
    // Measure and units together take precedence over a scale. If one of the units is 0, or
    // nothing usable is given, the factors stay 1.
    if (measure && units) {
        const double ux = real_value(units, 0), uy = real_value(units, 1);
        if (ux != 0 && uy != 0) {
            const int session = pxs->measure >= 0 && pxs->measure <= 2 ? pxs->measure : 0;
            // An unknown session measure counts as 0. The operator's own measure is used as an
            // index directly and must be 0 to 2.
            const double k = units_conversion_table[session][measure->value.i];
            // With 600 session units for measure 0, and 10 units of measure 1 asked for, the
            // factor is 600 / (10 * 25.4), about 2.36 old units for each new one.
            sx = pxs->units_per_measure[0] / (ux * k);
            sy = pxs->units_per_measure[1] / (uy * k);
            if (std::fabs(sx) > 1000) {
                errprintf_nomem("warning probable overflow avoided for scaling factors %f %f\n", sx, sy);
                sx = sy = 1;
            }
        }
    } else if (scale) {
        sx = real_value(scale, 0);
        sy = real_value(scale, 1);
    }
    return kq_scale(pxs->pgs, sx, sy);
}

// Replaces the whole matrix, so earlier page origins, rotations and scales are undone and not
// added to.
int pxSetPageDefaultCTM(px_args_t*, px_state_t* pxs) { return kq_setmatrix(pxs->pgs, &pxs->initial_matrix); }

// ---- Clipping ------------------------------------------------------------------------------

int pxSetClipToPage(px_args_t*, px_state_t* pxs) {
    const int code = kq_newpath(pxs->pgs);
    return code < 0 ? code : kq_initclip(pxs->pgs);
}

namespace {

bool exterior_mismatch(const px_args_t* par, const px_state_t* pxs) {
    // The exterior is made by adding a box around the path, which gives the outside only under the
    // even-odd rule.
    return par->pv[0]->value.i == eExterior && pxs->pxgs->clip_mode != eEvenOdd;
}

}  // namespace

int pxSetClipIntersect(px_args_t* par, px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    if (exterior_mismatch(par, pxs)) return errorClipModeMismatch;
    int code;
    if (par->pv[0]->value.i == eExterior) {
        // The page's box around the path turns the even-odd clip inside out.
        kq_rect box;
        // The page's clip and its outline replace the current clip and path, so they are taken in
        // a saved state and the caller's path comes back with the restore.
        if ((code = kq_gsave(pgs)) < 0) return code;
        code = kq_initclip(pgs);
        if (code >= 0) code = kq_clippath(pgs);
        if (code >= 0) code = kq_upathbbox(pgs, &box, false);
        // Runs even when a step above failed, to keep saves and restores paired; the earlier error
        // is the one returned.
        const int restore = kq_grestore(pgs);
        pxs->pxgs = static_cast<px_gstate_t*>(kq_state_client_data(pgs));
        if (code < 0) return code;
        if (restore < 0) return restore;
        // Points between box and shape now lie inside one outline, which is odd, and those within
        // the shape inside two, which is even and so left out.
        if ((code = kq_rectappend(pgs, &box, 1)) < 0) return code;
        if ((code = kq_initclip(pgs)) < 0) return code;
    }
    code = pxs->pxgs->clip_mode == eEvenOdd ? kq_eoclip(pgs) : kq_clip(pgs);
    if (code < 0) return code;
    // The path is used up only on success; after an error it is still there.
    return kq_newpath(pgs);
}

int pxSetClipReplace(px_args_t* par, px_state_t* pxs) {
    // Tested here as well as in pxSetClipIntersect, so that a mismatch is reported before the old
    // clip is dropped.
    if (exterior_mismatch(par, pxs)) return errorClipModeMismatch;
    const int code = kq_initclip(pxs->pgs);
    // Once the clip is the whole page, intersecting with it amounts to replacing it.
    return code < 0 ? code : pxSetClipIntersect(par, pxs);
}

int pxSetClipRectangle(px_args_t* par, px_state_t* pxs) {
    if (exterior_mismatch(par, pxs)) return errorClipModeMismatch;
    int code = kq_newpath(pxs->pgs);
    if (code < 0) return code;
    // The rectangle operator expects its box as the first argument, while here the first is the
    // region and the box the second. `par` is left unchanged, since pxSetClipReplace reads the
    // region from it.
    px_args_t rect{};
    rect.parser = par->parser;
    rect.pv[0] = par->pv[1];
    rect.pv_count = 1;
    if ((code = pxRectanglePath(&rect, pxs)) < 0) return code;
    return pxSetClipReplace(par, pxs);
}

int pxSetPathToClip(px_args_t*, px_state_t* pxs) { return kq_clippath(pxs->pgs); }

// Accepted with a message and a result of 0, so the stream goes on; no line cap is changed.
int pxBeginUserDefinedLineCap(px_args_t*, px_state_t*) {
    errprintf_nomem("undocumented\n");
    return 0;
}
int pxEndUserDefinedLineCap(px_args_t*, px_state_t*) {
    errprintf_nomem("undocumented\n");
    return 0;
}

}  // namespace corvane
