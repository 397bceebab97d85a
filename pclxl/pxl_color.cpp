// PCL XL colour: the colour space and palette of each graphics-state level,
// brushes and pens (a gray, RGB or sRGB colour, nothing, or a raster
// pattern tiled as a library pattern), how a paint becomes the current
// colour, and the halftone: the device's 16 x 16 threshold matrix or a
// dither matrix downloaded with SetHalftoneMethod, installed only when a
// colour needs one.
#include "pclxl/pxl_color.h"

#include <cmath>
#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/color/transfer_map.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/image/image_client.h"
#include "base/image/image_types.h"
#include "base/memory/memory.h"
#include "base/path/path_construct.h"
#include "base/pattern/pattern.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_accum.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "pclxl/pxl_operators.h"
#include "pl/pl_halftone.h"
#include "pl/pl_services.h"

namespace corvane {

// The operators only record state in the current level: a paint in its brush or pen, a palette, or
// a halftone choice that clears `halftone_set`. The library's state changes later, when
// `px_set_paint` makes a paint the current colour and `px_set_halftone` installs the matrix, which
// is this table unless a downloaded one applies. A downloaded matrix passes through three owners
// in order: `download_dither` while its bytes arrive, `thresholds` once complete, `dither_matrix`
// once installed. A pattern paint holds references to both the raster pattern and the library
// pattern made from it, and `px_paint_pattern` draws that pattern's cell.
const std::uint8_t order16x16[256] = {
    38,  11,  14,  32,  165, 105, 90,  171, 38,  12,  14,  33,  161, 101, 88,  167,
    30,  6,   0,   16,  61,  225, 231, 125, 30,  6,   1,   17,  63,  222, 227, 122,
    27,  3,   8,   19,  71,  242, 205, 110, 28,  4,   9,   20,  74,  246, 208, 106,
    35,  24,  22,  40,  182, 46,  56,  144, 36,  25,  22,  41,  186, 48,  58,  148,
    152, 91,  81,  174, 39,  12,  15,  34,  156, 95,  84,  178, 40,  13,  16,  34,
    69,  212, 235, 129, 31,  7,   2,   18,  66,  216, 239, 133, 32,  8,   2,   18,
    79,  254, 203, 114, 28,  4,   10,  20,  76,  250, 199, 118, 29,  5,   10,  21,
    193, 44,  54,  142, 36,  26,  23,  42,  189, 43,  52,  139, 37,  26,  24,  42,
    39,  12,  15,  33,  159, 99,  87,  169, 38,  11,  14,  33,  163, 103, 89,  172,
    31,  7,   1,   17,  65,  220, 229, 123, 30,  6,   1,   17,  62,  223, 233, 127,
    28,  4,   9,   20,  75,  248, 210, 108, 27,  3,   9,   19,  72,  244, 206, 112,
    36,  25,  23,  41,  188, 49,  60,  150, 35,  25,  22,  41,  184, 47,  57,  146,
    157, 97,  85,  180, 40,  13,  16,  35,  154, 93,  83,  176, 39,  13,  15,  34,
    67,  218, 240, 135, 32,  8,   3,   19,  70,  214, 237, 131, 31,  7,   2,   18,
    78,  252, 197, 120, 29,  5,   11,  21,  80,  255, 201, 116, 29,  5,   10,  21,
    191, 43,  51,  137, 37,  27,  24,  43,  195, 44,  53,  140, 37,  26,  23,  42,
};

// The divisor that brings a colour component into 0 to 1. The type's bits are tested in turn, so
// an array type, which carries its element's bit as well, gives the element's limit; a type with
// none of these bits gives 1, which leaves the value as it is.
std::uint32_t int_type_max(std::uint32_t type) {
    if (type & pxd_ubyte) return 255;
    if (type & pxd_uint16) return 65535;
    if (type & pxd_sint16) return 32767;
    if (type & pxd_uint32) return 4294967295u;
    if (type & pxd_sint32) return 2147483647;
    return 1;
}

// Least common multiple by Euclid's algorithm: for 24 and 16 the loop leaves x = 8, and the result
// is 24 * (16 / 8) = 48.
std::uint64_t ilcm(std::uint64_t a, std::uint64_t b) {
    std::uint64_t x = a, y = b;
    while (y) {
        const std::uint64_t t = x % y;
        x = y;
        y = t;
    }
    // Dividing before multiplying keeps the intermediate value no larger than the result. Two
    // zeros leave x at 0 and return 0 instead of dividing by it.
    return x ? a * (b / x) : 0;
}

namespace {

// The transfer given with PCL XL halftones.
float identity_transfer(double value, const kx_transfer_map*) { return static_cast<float>(value); }

// Element `i` of a colour value over the largest value of its type
// (negative integers 0), or the real element.
float color_component(const px_value_t* v, std::uint32_t i) {
    if (v->type & pxd_real32) return v->type & pxd_array ? real_elt(v, i) : v->value.r;
    const double n = v->type & pxd_array ? static_cast<double>(integer_elt(v, i)) : static_cast<double>(v->value.i);
    // A uint32 above 2147483647 reads as negative through the signed accessors, so it is cast back
    // to unsigned before scaling; otherwise the test below would turn the upper half of the range
    // into 0.
    if (v->type & pxd_uint32) {
        const std::uint32_t u = static_cast<std::uint32_t>(v->type & pxd_array ? integer_elt(v, i) : v->value.i);
        return static_cast<float>(u / 4294967295.0);
    }
    // For instance a ubyte of 51 gives 51 / 255 = 0.2, and a sint16 of -5 gives 0.
    return n < 0 ? 0.0f : static_cast<float>(n / int_type_max(v->type));
}

// A component fully off or fully on needs no dots, so a colour made of such components can be
// drawn before any halftone is installed.
bool pure(float v) { return v == 0.0f || v == 1.0f; }

// The colour space of a pattern's cell state or a bitmap.
int select_color_space(kq_state* pgs, int space) {
    kq_color_space* pcs = nullptr;
    switch (space) {
    case 1: pcs = kq_cspace_new_DeviceGray(kq_state_memory(pgs)); break;
    case 2: pcs = kq_cspace_new_DeviceRGB(kq_state_memory(pgs)); break;
    case 5:
    case 6:
        if (pl_cspace_init_SRGB(&pcs, pgs) < 0) return errorInsufficientMemory;
        break;
    default: return errorIllegalAttributeValue;
    }
    if (!pcs) return errorInsufficientMemory;
    const int code = kq_setcolorspace(pgs, pcs);
    // Drops the reference this function got by creating the space; it is dropped whether or not
    // the space could be set, so neither path leaks it.
    rc_decrement_cs(pcs, "px select_color_space");
    return code;
}

// Looks a pattern up by id: the level's temporary dictionary and its
// parents, then the page's, then the session's.
px_pattern_t* find_pattern(px_state_t* pxs, std::int32_t id) {
    std::uint8_t key[4];
    px_pattern_key(id, key);
    void* value = nullptr;
    if (pl_dict_lookup(&pxs->pxgs->temp_pattern_dict, key, 4, &value, true, nullptr) ||
        pl_dict_lookup(&pxs->page_pattern_dict, key, 4, &value, false, nullptr) ||
        pl_dict_lookup(&pxs->session_pattern_dict, key, 4, &value, false, nullptr))
        return static_cast<px_pattern_t*>(value);
    return nullptr;
}

// Whether the device renders continuous tone (more than 30 levels).
bool device_is_contone(const kx_device* dev) {
    const kx_device_color_info& ci = dev->color_info;
    // A device with one gray component is judged by its gray levels, any other by its colour
    // levels. A 1-bit page has a largest value of 1 and is halftoned; an 8-bit one has 255 and
    // counts as continuous tone.
    const std::uint32_t largest =
        ci.num_components > 1 || ci.gray_index == kx_cinfo_no_gray_index ? ci.max_color : ci.max_gray;
    return largest > 30;
}

// The pattern source of set_source: `which` is 0 for the brush, 1 the pen.
int set_pattern_source(px_args_t* par, px_state_t* pxs, int which) {
    // Works in three stages: choose a cell, make the library pattern inside a temporary
    // graphics-state level, then swap it into the brush or pen. The old paint is released only
    // after everything that can fail has succeeded, so an error leaves the previous brush or pen
    // in place.
    const px_value_t* select = par->pv[5];
    const px_value_t* origin = par->pv[6];
    const px_value_t* dest = par->pv[7];
    px_pattern_t* pattern = find_pattern(pxs, select->value.i);
    if (!pattern) return errorRasterPatternUndefined;
    if (pattern->params.color_space != pxs->pxgs->color_space) return errorColorSpaceMismatch;
    // Done before the gsave below, so that the halftone belongs to the caller's level and is not
    // undone by the grestore.
    int code = px_set_halftone(pxs);
    if (code < 0) return code;
    kq_state* pgs = pxs->pgs;
    px_gstate_t* pxgs = pxs->pxgs;

    // The cell: the pattern itself on a continuous-tone device, else a size
    // that repeats in step with the dither matrix too.
    std::uint64_t cell_w = pattern->params.width, cell_h = pattern->params.height;
    if (!device_is_contone(pgs->device)) {
        // A pattern 24 wide with a 16-wide matrix gets a 48-wide cell holding two copies. If the
        // common multiple exceeds 10000, as with 1001 and 16 (16016), that direction keeps the
        // pattern's own size. A matrix size not yet set counts as 1 and leaves the cell unchanged.
        const std::uint64_t lw = ilcm(cell_w, static_cast<std::uint64_t>(pxgs->dither_width > 0 ? pxgs->dither_width : 1));
        const std::uint64_t lh = ilcm(cell_h, static_cast<std::uint64_t>(pxgs->dither_height > 0 ? pxgs->dither_height : 1));
        if (lw <= 10000) cell_w = lw;
        if (lh <= 10000) cell_h = lh;
    }

    kq_pattern1_template_t templ;
    kq_pattern1_init(&templ);
    templ.PaintType = 1;
    templ.TilingType = 1;
    templ.BBox = kq_rect{{0, 0}, {static_cast<double>(cell_w), static_cast<double>(cell_h)}};
    templ.XStep = static_cast<float>(cell_w);
    templ.YStep = static_cast<float>(cell_h);
    templ.uid.id = static_cast<std::int64_t>(pattern->id);
    templ.uid.xvalues = nullptr;
    templ.PaintProc = px_paint_pattern;
    // The template carries a plain pointer, from which `px_paint_pattern` reads the raster. The
    // reference that keeps the pattern alive is the one taken further down, when the paint is
    // stored.
    templ.client_data = pattern;

    kq_matrix mat{1, 0, 0, 1, 0, 0};
    if (origin) {
        mat.tx = px_value_real(origin, 0);
        mat.ty = px_value_real(origin, 1);
    }
    const double dw = dest ? px_value_real(dest, 0) : pattern->params.dest_width;
    const double dh = dest ? px_value_real(dest, 1) : pattern->params.dest_height;
    // The scale is that of one pattern, not of the enlarged cell: a 24-wide pattern with a
    // destination width of 48 gives 2, and a 48-wide cell then covers 96 units with two copies. A
    // destination size given with the operator overrides the one stored with the pattern.
    mat.xx = static_cast<float>(dw / pattern->params.width);
    mat.yy = static_cast<float>(dh / pattern->params.height);

    if ((code = kq_gsave(pgs)) < 0) return code;
    {
        // The gsave gives the state a level of its own, and `pxs->pxgs` has to follow it. Its
        // brush and pen are emptied so that the state the pattern is made from holds no paint, and
        // in particular no reference to an earlier pattern.
        px_gstate_t* level = static_cast<px_gstate_t*>(kq_state_client_data(pgs));
        pxs->pxgs = level;
        px_paint_release(&level->brush, pxs->memory);
        px_paint_release(&level->pen, pxs->memory);
        level->brush.type = level->pen.type = pxpNull;
    }
    kq_client_color cc{};
    code = kq_newpath(pgs);
    if (code >= 0) code = kq_initclip(pgs);
    if (code >= 0) code = select_color_space(pgs, pattern->params.color_space);
    if (code >= 0) code = kq_makepattern(&cc, &templ, &mat, pgs, nullptr);
    if (code >= 0) {
        // The tile's raster goes through the pattern cache's cap.
        const auto* inst = static_cast<const kq_pattern1_instance_t*>(cc.pattern);
        // The factors are widened to 64 bits because the product of two tile sides and a depth can
        // overflow 32. A 1000 x 1000 tile at depth 24 is 24,000,000 bits, or 3,000,000 bytes, to
        // hold against the cap; a negative extent counts as 0.
        const std::uint64_t bits = std::uint64_t(inst->tile_extent.x > 0 ? inst->tile_extent.x : 0) *
                                   std::uint64_t(inst->tile_extent.y > 0 ? inst->tile_extent.y : 0) *
                                   std::uint64_t(pgs->device->color_info.depth);
        if (bits / 8 > kx_pattern_tile_hard_cap) {
            // The new instance has no owner yet, so its one reference must be dropped here or it
            // would leak.
            kq_pattern_reference(&cc, -1);
            code = errorInsufficientMemory;
        }
    }
    // Reached on failure as well as success, to balance the gsave. Afterwards `pxs->pxgs` is read
    // from the state again, because the level it pointed to has been popped. An earlier error
    // takes precedence over one from the restore.
    const int restore = kq_grestore(pgs);
    pxs->pxgs = static_cast<px_gstate_t*>(kq_state_client_data(pgs));
    if (code >= 0 && restore < 0) {
        kq_pattern_reference(&cc, -1);
        code = restore;
    }
    if (code < 0) return code == kq_error_vmerror ? errorInsufficientMemory : code;
    // Taken before the old paint is released: if the brush already used this same pattern,
    // releasing first could drop its last reference and free it. `cc` needs no increment, since
    // the paint takes over the reference that came with making the pattern.
    rc_increment(pattern);
    px_paint_t* paint = which ? &pxs->pxgs->pen : &pxs->pxgs->brush;
    px_paint_release(paint, pxs->memory);
    paint->type = pxpPattern;
    paint->pattern = pattern;
    paint->pattern_color = cc;
    return 0;
}

// SetBrushSource and SetPenSource.
int set_source(px_args_t* par, px_state_t* pxs, int which) {
    // Exactly one kind of source is accepted: a pattern, an RGB value, a gray value, the null
    // source or primary components with a depth. The new paint is built in `next`, so that a
    // refused operator leaves the present brush or pen untouched.
    const px_value_t* rgb = par->pv[0];
    const px_value_t* gray = par->pv[1];
    const px_value_t* primary = par->pv[2];
    const px_value_t* depth = par->pv[3];
    const px_value_t* null_attr = par->pv[4];
    const px_value_t* select = par->pv[5];
    px_gstate_t* pxgs = pxs->pxgs;
    if (select) {
        if (rgb || gray || null_attr) return errorIllegalAttributeCombination;
        return set_pattern_source(par, pxs, which);
    }
    // An origin and a destination size have a meaning only for a pattern, so either of them
    // without a pattern id is an error.
    if (par->pv[6] || par->pv[7]) return errorIllegalAttributeCombination;
    px_paint_t next{};
    if (rgb) {
        if (gray || null_attr) return errorIllegalAttributeCombination;
        if (pxgs->color_space != 2 && pxgs->color_space != 6) return errorColorSpaceMismatch;
        next.type = pxs->useciecolor ? pxpSRGB : pxpRGB;
        for (std::uint32_t i = 0; i < 3; ++i) next.rgb[i] = color_component(rgb, i);
    } else if (gray) {
        if (null_attr) return errorIllegalAttributeCombination;
        if (pxgs->color_space != 1) return errorColorSpaceMismatch;
        next.type = pxpGray;
        next.rgb[0] = color_component(gray, 0);
    } else if (null_attr) {
        // The null source needs neither a value nor a halftone, so it returns before the common
        // ending. The type is set explicitly because `px_paint_release` resets it for patterns
        // only; a gray or RGB paint would keep its type.
        px_paint_t* paint = which ? &pxgs->pen : &pxgs->brush;
        px_paint_release(paint, pxs->memory);
        paint->type = pxpNull;
        return 0;
    } else {
        if (!primary || !depth) return errorMissingAttribute;
        const std::uint32_t n = primary->value.array.size;
        // A short array is refused rather than read past its end.
        const std::uint32_t need = pxgs->color_space == 2 || pxgs->color_space == 6 ? 3 : 1;
        if (n < need) return errorIllegalArraySize;
        const std::uint8_t* p = primary->value.array.data;
        switch (pxgs->color_space) {
        case 2:
            next.type = pxs->useciecolor ? pxpSRGB : pxpRGB;
            for (int i = 0; i < 3; ++i) next.rgb[i] = p[i] / 255.0f;
            break;
        case 1:
            next.type = pxpGray;
            next.rgb[0] = p[0] / 255.0f;
            break;
        case 6:
            next.type = pxpSRGB;
            for (int i = 0; i < 3; ++i) next.rgb[i] = p[i] / 255.0f;
            break;
        default:
            errprintf_nomem("Warning unknown color space %d\n", pxgs->color_space);
            next.type = pxpGray;
            next.rgb[0] = p[0] / 255.0f;
            break;
        }
    }
    px_paint_t* paint = which ? &pxgs->pen : &pxgs->brush;
    // Releasing comes before the assignment, which would otherwise overwrite the pattern
    // references without giving them back.
    px_paint_release(paint, pxs->memory);
    *paint = next;
    // Gray 0 or 1, or an RGB colour such as (1, 0, 0), skips the halftone; gray 0.5 installs it
    // now. For gray only the first component counts, the others being unused.
    const bool no_halftone = next.type == pxpGray ? pure(next.rgb[0])
                                                  : pure(next.rgb[0]) && pure(next.rgb[1]) && pure(next.rgb[2]);
    return no_halftone ? 0 : px_set_halftone(pxs);
}

}  // namespace

// ---- Paints ----------------------------------------------------------------------------

void px_paint_rc_adjust(px_paint_t* paint, int delta, kq_memory_t*) {
    // Moves both references of a pattern paint by the same `delta`, so that they stay in step;
    // other paints own nothing counted.
    if (paint->type != pxpPattern) return;
    if (paint->pattern_color.pattern) {
        // The count reaching 0 frees the instance and clears the colour's
        // pointer; a copy of the colour elsewhere keeps its own reference.
        kq_pattern_reference(&paint->pattern_color, delta);
    }
    if (paint->pattern) {
        px_pattern_t* pattern = paint->pattern;
        // Worked out beforehand, because the adjustment may free the pattern and its count could
        // then no longer be read.
        const bool last = pattern->rc.ref_count + delta <= 0;
        rc_adjust(pattern, delta, "px_paint_rc_adjust");
        if (last) paint->pattern = nullptr;
    }
}

// May be called on any paint and more than once: after the first call a pattern paint is a null
// paint without pointers. Other types keep their type and values, so callers that want a null
// paint set it themselves.
void px_paint_release(px_paint_t* paint, kq_memory_t* memory) {
    px_paint_rc_adjust(paint, -1, memory);
    paint->pattern = nullptr;
    paint->pattern_color = kq_client_color{};
    if (paint->type == pxpPattern) paint->type = pxpNull;
}

// A colour that is current already (the same kind of space, the same
// values) is not set again: setting one makes a new space and maps the
// colour afresh at the next fill.
int px_set_paint(const px_paint_t* paint, px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    switch (paint->type) {
    case pxpNull: return kq_setnullcolor(pgs);
    case pxpPattern: return kq_setpattern(pgs, &paint->pattern_color);
    case pxpGray:
    case pxpRGB:
    case pxpSRGB: break;
    default: return errorIllegalAttributeValue;
    }
    const bool rgb = paint->type != pxpGray;
    const int n = rgb ? 3 : 1;
    const float* v = paint->rgb;
    // The comparison reads the library's own current colour instead of a copy kept here, so a
    // colour changed by some other route is noticed. A current pattern never matches, even over a
    // space of the right kind.
    const kq_state_color& current = pgs->color[0];
    if (current.color_space && current.client_color && !current.client_color->pattern &&
        kq_color_space_num_components(current.color_space) == n &&
        current.color_space->type == (rgb ? pxs->rgb_space_type : pxs->gray_space_type)) {
        bool same = true;
        for (int i = 0; i < n; ++i) same = same && current.client_color->paint.values[i] == v[i];
        if (same) return 0;
    }
    int code;
    if (paint->type == pxpSRGB || (paint->type == pxpRGB && pxs->useciecolor))
        code = pl_setSRGBcolor(pgs, v[0], v[1], v[2]);
    else
        code = rgb ? kq_setrgbcolor(pgs, v[0], v[1], v[2]) : kq_setgray(pgs, v[0]);
    // The space type the library actually ended up with is noted, separately for gray and for RGB,
    // since the test above needs it to recognise the same kind of space next time.
    if (code >= 0 && pgs->color[0].color_space) {
        (rgb ? pxs->rgb_space_type : pxs->gray_space_type) = pgs->color[0].color_space->type;
    }
    return code;
}

// ---- Halftones ------------------------------------------------------------------------

int px_set_halftone(px_state_t* pxs) {
    // Installs the level's halftone at the first need and does nothing after that until
    // `halftone_set` is cleared. The flag is set only on success, so a failed attempt is repeated
    // at the next call.
    px_gstate_t* pxgs = pxs->pxgs;
    if (pxgs->halftone_set) return 0;
    kq_state* pgs = pxs->pgs;
    // Floor, not truncation, so that origins left of or above zero round the same way as the
    // others: -0.5 becomes -1, not 0.
    const int ox = static_cast<int>(std::floor(pxgs->dither_origin[0]));
    const int oy = static_cast<int>(std::floor(pxgs->dither_origin[1]));
    int code;
    if (pxgs->halftone_method < 0 && (pxgs->thresholds || pxgs->dither_matrix)) {
        // `pxSetHalftoneMethod` stores the bytes already turned to the page's orientation but
        // records the size as sent. For a quarter turn the stored rows are therefore `h` long, and
        // the sides are exchanged here.
        int w = pxgs->dither_width, h = pxgs->dither_height;
        switch (pxs->orientation) {
        case 0:
        case 2: break;
        case 1:
        case 3: std::swap(w, h); break;
        default: return -1;
        }
        // A waiting matrix is used up either way: on success it replaces `dither_matrix`, which is
        // freed only then, and on failure it is freed. Clearing `thresholds` afterwards keeps the
        // same block from being owned twice.
        if (pxgs->thresholds) {
            code = pl_set_pcl_halftone(pgs, identity_transfer, w, h, pxgs->thresholds, pxgs->thresholds_size, ox, oy);
            if (code < 0) {
                kq_free_object(pxs->memory, pxgs->thresholds, "px_set_halftone(thresholds)");
            } else {
                if (pxgs->dither_matrix)
                    kq_free_object(pxs->memory, pxgs->dither_matrix, "px_set_halftone(dither_matrix)");
                pxgs->dither_matrix = pxgs->thresholds;
                pxgs->dither_matrix_size = pxgs->thresholds_size;
            }
            pxgs->thresholds = nullptr;
            pxgs->thresholds_size = 0;
        } else {
            // The installed matrix again (a level restored to it).
            code = pl_set_pcl_halftone(pgs, identity_transfer, w, h, pxgs->dither_matrix, pxgs->dither_matrix_size,
                                       ox, oy);
        }
    } else {
        code = pl_set_pcl_halftone(pgs, identity_transfer, 16, 16, order16x16, sizeof order16x16, ox, oy);
    }
    if (code < 0) return code;
    pxgs->halftone_set = true;
    // Tiles already rendered carry the dots of the previous halftone, so they are dropped and
    // drawn again.
    px_purge_pattern_cache(pxs, 2);
    return 0;
}

// Runs in phases. Phase 0 checks the attributes and either selects the device matrix or allocates
// a buffer and asks for data; phase 1 is entered again for each piece of data until the matrix is
// complete. Both then meet at the origin and the hand-over to `thresholds`.
int pxSetHalftoneMethod(px_args_t* par, px_state_t* pxs) {
    const px_value_t* origin = par->pv[0];
    const px_value_t* device_matrix = par->pv[1];
    const px_value_t* data_type = par->pv[2];
    const px_value_t* size = par->pv[3];
    const px_value_t* depth = par->pv[4];
    px_gstate_t* pxgs = pxs->pxgs;
    if (par->pv[5] || par->pv[6] || par->pv[7] || par->pv[8]) return 0;
    if (par->phase == 0) {
        if (device_matrix) {
            if (data_type || size || depth) return errorIllegalAttributeCombination;
            pxgs->halftone_method = device_matrix->value.i;
            pxgs->dither_width = pxgs->dither_height = 16;
            // A buffer left by a download that never finished must go, or the code at the end
            // would take it for a complete matrix.
            if (pxs->download_dither) {
                kq_free_object(pxs->memory, pxs->download_dither, "pxSetHalftoneMethod");
                pxs->download_dither = nullptr;
                pxs->download_dither_size = 0;
            }
        } else {
            if (!data_type || !size || !depth) return errorMissingAttribute;
            const auto w = static_cast<std::uint32_t>(size->value.ia[0]);
            const auto h = static_cast<std::uint32_t>(size->value.ia[1]);
            // The casts to unsigned turn negative sizes into huge ones, which the upper limits
            // refuse. At most 256 * 256 = 65536 bytes are allocated, so the product cannot
            // overflow.
            if (w < 1 || w > 256 || h < 1 || h > 256) return errorIllegalAttributeValue;
            if (pxs->orientation < 0 || pxs->orientation > 3) return -1;
            if (pxs->download_dither) kq_free_object(pxs->memory, pxs->download_dither, "pxSetHalftoneMethod");
            pxs->download_dither = static_cast<std::uint8_t*>(kq_alloc_bytes(pxs->memory, w * h, "dither matrix"));
            pxs->download_dither_size = 0;
            if (!pxs->download_dither) return errorInsufficientMemory;
            pxs->download_dither_size = w * h;
            par->phase = 1;
            return pxNeedData;
        }
    } else {
        const auto w = static_cast<std::uint32_t>(size->value.ia[0]);
        const auto h = static_cast<std::uint32_t>(size->value.ia[1]);
        // Rows arrive padded to a multiple of four bytes: a width of 6 is sent as 8. The position
        // counts the padding too, so row and column can be recovered from it wherever a piece of
        // input ends, while the padding bytes are read and not stored.
        const std::uint32_t padded = (w + 3) & ~3u;
        const std::uint32_t total = padded * h;
        std::uint8_t* m = pxs->download_dither;
        if (!m) return errorInsufficientMemory;
        while (par->source.available > 0 && par->source.position < total) {
            const std::uint32_t e = par->source.position / padded, c = par->source.position % padded;
            if (c < w) {
                std::uint32_t at;
                // Turns the matrix while storing it. With w = 4 and h = 2 the first byte (c = 0, e
                // = 0) goes to index 0, 6, 7 or 1 for orientations 0 to 3. Phase 0 refused other
                // orientations, so the default case is 3.
                switch (pxs->orientation) {
                case 0: at = c + w * e; break;
                case 1: at = e + h * (w - c - 1); break;
                case 2: at = w * (h - e) - c - 1; break;
                default: at = h * c + h - e - 1; break;
                }
                m[at] = *par->source.data;
            }
            ++par->source.data;
            --par->source.available;
            ++par->source.position;
        }
        if (par->source.position < total) return pxNeedData;
        // The method and size change only once the last byte is in, so until then the level still
        // describes its previous halftone.
        pxgs->halftone_method = -1;
        pxgs->dither_width = static_cast<int>(w);
        pxgs->dither_height = static_cast<int>(h);
    }
    // The origin is turned into device coordinates now, with the matrix in force at this operator;
    // later changes to the coordinate system do not move it. A missing origin means the user-space
    // point (0, 0).
    kq_point o{0, 0};
    const int code = kq_transform(pxs->pgs, origin ? px_value_real(origin, 0) : 0.0,
                                  origin ? px_value_real(origin, 1) : 0.0, &o);
    if (code < 0) return code;
    pxgs->dither_origin[0] = o.x;
    pxgs->dither_origin[1] = o.y;
    if (pxs->download_dither) {
        // A matrix still waiting here was never installed, so it can be replaced outright.
        // Ownership of the buffer moves to the level, and `download_dither` is cleared to match.
        if (pxgs->thresholds) kq_free_object(pxs->memory, pxgs->thresholds, "pxSetHalftoneMethod(thresholds)");
        pxgs->thresholds = pxs->download_dither;
        pxgs->thresholds_size = pxs->download_dither_size;
        pxs->download_dither = nullptr;
        pxs->download_dither_size = 0;
    } else if (pxgs->halftone_method >= 0 && pxgs->thresholds) {
        kq_free_object(pxs->memory, pxgs->thresholds, "pxSetHalftoneMethod(thresholds)");
        pxgs->thresholds = nullptr;
        pxgs->thresholds_size = 0;
    }
    // Nothing is installed yet: the next colour or pattern that needs a halftone finds the flag
    // clear and calls for it.
    pxgs->halftone_set = false;
    return 0;
}

// ---- Colour space and sources ------------------------------------------------------------

int pxSetColorSpace(px_args_t* par, px_state_t* pxs) {
    const px_value_t* space_attr = par->pv[0] ? par->pv[0] : par->pv[1];
    const px_value_t* depth = par->pv[6];
    const px_value_t* data = par->pv[7];
    px_gstate_t* pxgs = pxs->pxgs;
    if (!space_attr) return errorIllegalAttributeValue;
    int space = space_attr->value.i;
    if (space == 5) return errorMissingAttribute;
    // With `useciecolor`, RGB is recorded as space 6, so later checks must accept both 2 and 6 as
    // three-component spaces.
    if (space == 2 && pxs->useciecolor) space = 6;
    if (depth) {
        if (!data) return errorMissingAttribute;
        const std::uint32_t entry = space == 2 || space == 6 ? 3 : 1;
        const std::uint32_t n = data->value.array.size;
        // A palette has 2, 16 or 256 entries, which makes 6, 48 or 768 bytes for RGB and 2, 16 or
        // 256 for gray.
        if (n != 2 * entry && n != 16 * entry && n != 256 * entry) return errorIllegalAttributeValue;
        // A palette of the same size is overwritten in place, but only if this level owns it. A
        // shared one is neither written nor freed here, as that would change or destroy it for its
        // other user.
        if (pxgs->palette_data && !pxgs->palette_shared && pxgs->palette_size == n) {
            std::memcpy(pxgs->palette_data, data->value.array.data, n);
        } else {
            if (pxgs->palette_data && !pxgs->palette_shared)
                kq_free_object(pxs->memory, pxgs->palette_data, "pxSetColorSpace(old palette)");
            // Cleared before the allocation, so that a failure leaves the level without a palette
            // and not with a pointer to freed memory.
            pxgs->palette_data = nullptr;
            pxgs->palette_size = 0;
            auto* p = static_cast<std::uint8_t*>(kq_alloc_bytes(pxs->memory, n, "pxSetColorSpace(palette)"));
            if (!p) return errorInsufficientMemory;
            std::memcpy(p, data->value.array.data, n);
            pxgs->palette_data = p;
            pxgs->palette_size = n;
        }
    } else {
        if (data) return errorMissingAttribute;
        if (pxgs->palette_data && !pxgs->palette_shared)
            kq_free_object(pxs->memory, pxgs->palette_data, "pxSetColorSpace(old palette)");
        pxgs->palette_data = nullptr;
        pxgs->palette_size = 0;
    }
    // From here the palette is either this level's own copy or absent, so the next call may free
    // or overwrite it.
    pxgs->palette_shared = false;
    pxgs->color_space = space;
    return 0;
}

int pxSetBrushSource(px_args_t* par, px_state_t* pxs) { return set_source(par, pxs, 0); }
int pxSetPenSource(px_args_t* par, px_state_t* pxs) { return set_source(par, pxs, 1); }

// Accepted and not acted on.
int pxSetColorTreatment(px_args_t*, px_state_t*) { return 0; }
int pxSetNeutralAxis(px_args_t*, px_state_t*) { return 0; }
int pxSetColorTrapping(px_args_t*, px_state_t*) { return 0; }
int pxSetAdaptiveHalftoning(px_args_t*, px_state_t*) { return 0; }

// ---- Pattern cells ------------------------------------------------------------------------

int px_paint_pattern(const kq_client_color* pcc, kq_state* pgs) {
    // Fills the cell with copies of the raster: the outer loop steps across, one image for each
    // copy, and the row index wraps to repeat it downwards. The cell size comes from the bounding
    // box that `set_pattern_source` chose, a whole number of patterns each way.
    const kq_pattern1_template_t* templ = kq_getpattern(pcc);
    const auto* pattern = static_cast<const px_pattern_t*>(templ->client_data);
    const px_bitmap_params_t& params = pattern->params;
    kq_memory_t* mem = kq_state_memory(pgs);
    kq_image1_t image;
    int code = px_image_color_space(&image, &params, pattern->palette, pattern->palette_size, pgs);
    if (code < 0) return code;
    kq_image_enum* penum = kq_image_enum_alloc(mem, "px_paint_pattern");
    if (!penum) {
        rc_decrement_cs(image.ColorSpace, "px_paint_pattern");
        return errorInsufficientMemory;
    }
    const std::uint32_t row_bytes = static_cast<std::uint32_t>(px_bitmap_row_bytes(&params));
    const int cell_w = static_cast<int>(templ->BBox.q.x);
    const int cell_h = static_cast<int>(templ->BBox.q.y);
    image.Width = static_cast<std::int32_t>(params.width);
    image.Height = cell_h;
    for (int x = 0; x < cell_w && code >= 0; x += static_cast<int>(params.width)) {
        // An image matrix maps user space to image space, so moving a copy right needs a negative
        // offset: for a 24-wide pattern in a 48-wide cell the second pass has -24, which puts user
        // x = 24 at image column 0.
        image.ImageMatrix = kq_matrix{1, 0, 0, 1, static_cast<float>(-x), 0};
        code = kq_image_init(penum, &image, false, pgs);
        if (code < 0) break;
        // A result of 1 means this copy takes no image data, so it is skipped without feeding rows
        // and is not an error.
        if (code == 1) {
            code = 0;
            continue;
        }
        for (int row = 0; row < cell_h && code >= 0; ++row) {
            // With a pattern 8 rows high, row 9 of the cell reads raster row 1 again.
            const std::uint8_t* data = pattern->data + std::size_t(row % params.height) * row_bytes;
            std::uint32_t used = 0;
            code = kq_image_next(penum, data, row_bytes, &used);
        }
        // Runs after a failed row too, since every image that was started must be ended; its own
        // error is reported only if the rows went well.
        const int end = kq_image_cleanup(penum, pgs);
        if (code >= 0 && end < 0) code = end;
    }
    kq_free_object(mem, penum, "px_paint_pattern");
    rc_decrement_cs(image.ColorSpace, "px_paint_pattern");
    // Positive results from the image calls are not errors and are returned as 0.
    return code < 0 ? code : 0;
}

}  // namespace corvane
