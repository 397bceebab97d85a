// PCL XL Text and TextPath: the character matrix from the font and the
// character attributes, codes mapped through the symbol set, and the
// library's text operation with the spacing arrays as advances.
#include <cstring>

#include "base/font/font.h"
#include "base/font/show.h"
#include "base/font/text.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/pcl_fontsel.h"
#include "pclxl/pxl_color.h"
#include "pclxl/pxl_errors.h"
#include "pclxl/pxl_font.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"
#include "pl/pl_font.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

// The character matrix of the current font and attributes; 1 when it has
// no inverse (nothing is drawn).
int compute_char_matrix(px_state_t* pxs, kq_matrix* out) {
    px_gstate_t* pxgs = pxs->pxgs;
    const pl_font_t* plfont = pxgs->base_font;
    kq_matrix mat;
    // A bitmap font's matrix turns font dots into user units: with 600 units per measure and a 300
    // dpi font, one dot spans 600 / 300 = 2 units. char_size plays no part in this branch.
    if (plfont->scaling_technology == plfst_bitmap) {
        // Stored bits are printed as they are, so an angle, shear or scale other than the default
        // is an error here. It surfaces when text is printed, not when the attribute is set.
        if (pxgs->char_angle != 0 || pxgs->char_shear[0] != 0 || pxgs->char_shear[1] != 0 ||
            pxgs->char_scale[0] != 1 || pxgs->char_scale[1] != 1)
            return errorIllegalFontData;
        kq_matrix scale;
        kq_make_scaling(pxs->units_per_measure[0] / plfont->resolution.x,
                        pxs->units_per_measure[1] / plfont->resolution.y, &scale);
        kq_matrix_rotate(&scale, plfont->orientation * 90.0, &mat);
    } else {
        // The y scale is negative because outlines grow upwards while the page's y axis grows
        // downwards.
        kq_make_scaling(pxgs->char_size, -pxgs->char_size, &mat);
        // Each transform becomes the left operand of the product with what has been built so far,
        // so the order of char_transforms changes the result. A `continue` inside the switch skips
        // the multiplication for a transform that would change nothing.
        for (int i = 0; i < 3; ++i) {
            kq_matrix t;
            switch (pxgs->char_transforms[i]) {
            case pxct_shear:
                if (pxgs->char_shear[0] == 0 && pxgs->char_shear[1] == 0) continue;
                // The determinant is 1 - shear[0] * shear[1], so shears of 1 and 1 give a singular
                // matrix, and px_text then draws nothing.
                t = {1, static_cast<float>(pxgs->char_shear[1]), static_cast<float>(pxgs->char_shear[0]), 1, 0, 0};
                break;
            case pxct_rotate:
                if (pxgs->char_angle == 0) continue;
                kq_make_rotation(pxgs->char_angle, &t);
                break;
            case pxct_scale:
                if (pxgs->char_scale[0] == 1 && pxgs->char_scale[1] == 1) continue;
                kq_make_scaling(pxgs->char_scale[0], pxgs->char_scale[1], &t);
                break;
            default:
                continue;
            }
            kq_matrix_multiply(&t, &mat, &mat);
        }
    }
    *out = mat;
    return 0;
}

// The font's storage as PCL XL reads it: 0 downloaded, 1 internal, 2 mass
// storage.  A font PCLSelectFont took from PCL5 lies in PCL5's font
// directory and keeps PCL5's storage, whose internal is PCL XL's internal
// and all else downloaded.
int xl_storage(const pl_font_t* plfont, const px_state_t* pxs) {
    // A font without a pfont has no directory to compare and reports its own storage.
    if (plfont->pfont && plfont->pfont->dir != pxs->font_dir)
        return plfont->storage == pcl_storage_internal ? 1 : 0;
    return plfont->storage;
}

bool singular(const kq_matrix& m) {
    // The product of two floats is exact in double, so the result is zero only when the two
    // products are really equal, not through rounding.
    return static_cast<double>(m.xx) * m.yy - static_cast<double>(m.xy) * m.yx == 0;
}

}  // namespace

// Shared body of Text and TextPath. The font object itself is changed here (FontMatrix, WMode,
// substitution, boldness), so these fields are set again from the graphics state before glyphs are
// drawn.
int px_text(px_args_t* par, px_state_t* pxs, bool to_path) {
    kq_state* pgs = pxs->pgs;
    px_gstate_t* pxgs = pxs->pxgs;
    kq_font* pfont = kq_currentfont(pgs);
    pl_font_t* plfont = pxgs->base_font;
    if (!pfont || !plfont) return errorNoCurrentFont;
    const px_value_t* pstr = par->pv[0];
    const px_value_t* pxdx = par->pv[1];
    const px_value_t* pxdy = par->pv[2];
    const std::uint32_t len = pstr->value.array.size;
    // Either spacing array may be absent, but one that is given needs one element per character:
    // two characters with one spacing value are refused.
    if ((pxdx && pxdx->value.array.size != len) || (pxdy && pxdy->value.array.size != len))
        return errorIllegalArraySize;
    // The matrix is kept between calls, so code that changes an attribute it is built from must
    // also clear char_matrix_set. A failure leaves the flag clear, and the next text computes it
    // again.
    if (!pxgs->char_matrix_set) {
        kq_matrix mat;
        const int code = compute_char_matrix(pxs, &mat);
        if (code < 0) return code;
        pxgs->char_matrix = mat;
        pxgs->char_matrix_set = true;
    }
    // Text with a singular matrix, such as one from a character size of 0, succeeds without
    // drawing.
    if (singular(pxgs->char_matrix)) return 0;
    {
        kq_matrix m;
        // Both products start from orig_FontMatrix rather than the current FontMatrix, so scaling
        // does not build up from one text to the next. The operand order differs between the two.
        kq_matrix_multiply(&pfont->orig_FontMatrix, &pxgs->char_matrix, &m);
        int code = kq_setcharmatrix(pgs, &m);
        if (code < 0) return code;
        kq_matrix_multiply(&pxgs->char_matrix, &pfont->orig_FontMatrix, &pfont->FontMatrix);
    }
    const int storage = xl_storage(plfont, pxs);
    if (storage == 0) {
        pfont->WMode = pxgs->writing_mode;
        plfont->allow_vertical_substitutes =
            pxgs->char_sub_mode == 1 && plfont->scaling_technology != plfst_bitmap;
    } else {
        // Fonts that are not downloaded are put back to horizontal writing without substitutes,
        // whatever the attributes say.
        pfont->WMode = 0;
        plfont->allow_vertical_substitutes = false;
    }
    // TextPath leaves the value stored by the last Text in place. An empty Text still stores its
    // value, since the length is tested afterwards.
    if (!to_path) plfont->bold_fraction = pxgs->char_bold_value;
    if (len == 0) return 0;

    kq_memory_t* mem = pxs->memory;
    auto* chars = static_cast<kq_char*>(kq_alloc_byte_array(mem, len, sizeof(kq_char), "px_text kq_char[]"));
    auto* fxvals = static_cast<float*>(kq_alloc_byte_array(mem, len, sizeof(float), "px_text fxvals"));
    auto* fyvals = static_cast<float*>(kq_alloc_byte_array(mem, len, sizeof(float), "px_text fyals"));
    // Copes with any of the three being null, so it also serves when only some of the allocations
    // succeeded.
    auto release = [&]() {
        if (fxvals) kq_free_object(mem, fxvals, "px_text fvals");
        if (fyvals) kq_free_object(mem, fyvals, "py_text fvals");
        if (chars) kq_free_object(mem, chars, "px_text kq_char");
    };
    if (!chars || !fxvals || !fyvals) {
        release();
        return errorInsufficientMemory;
    }
    const bool internal = storage == 1;
    const auto* map = static_cast<const pl_symbol_map_t*>(pxgs->symbol_map);
    // Mass storage counts as not internal here, so such fonts lose the map under the same
    // condition as downloaded ones.
    if (!internal && plfont->font_type < 10) map = nullptr;
    for (std::uint32_t i = 0; i < len; ++i) {
        // The mask keeps the low 16 bits, so an element of -1 becomes code 65535.
        const std::uint32_t code = static_cast<std::uint32_t>(integer_elt(pstr, i)) & 0xffff;
        chars[i] = pl_map_symbol(map, code, internal, false, pxgs->symbol_set == 590);
        // A missing array means an advance of 0 on that axis, not the font's own width.
        fxvals[i] = pxdx ? real_elt(pxdx, i) : 0.0f;
        fyvals[i] = pxdy ? real_elt(pxdy, i) : 0.0f;
    }
    kq_text_params_t text{};
    text.operation = to_path ? 0x22104u : 0x20504u;
    text.data.chars = chars;
    text.size = len;
    text.x_widths = fxvals;
    text.y_widths = fyvals;
    text.widths_size = len;
    kq_text_enum_t* penum = nullptr;
    int code = kq_text_begin(pgs, &text, mem, &penum);
    if (code >= 0 && pxgs->char_bold_value != 0 && kq_object_type(mem, penum) != &st_kq_show_enum) {
        // A device's own enumerator would show or cache the glyphs without
        // their emboldening: emboldened text is drawn by the library's show.
        kq_text_enum_t* shown = nullptr;
        // The replacement is built from the fields of penum, so penum can be released only after
        // this call. If the call fails, the negative code skips the processing and release below.
        code = kx_default_text_begin(penum->dev, penum->imager_state, &penum->text, penum->original_font,
                                     penum->path, penum->device_color, penum->clip_path, mem, &shown);
        kq_text_release(penum, "pxtext");
        penum = shown;
    }
    if (code >= 0) {
        // The type is tested again because the cast is valid only for the library's own
        // enumerator, whether it came from kq_text_begin or from the replacement above.
        if (pxgs->char_bold_value != 0 && kq_object_type(mem, penum) == &st_kq_show_enum)
            static_cast<kq_show_enum*>(penum)->caching = -1;
        code = kq_text_process(penum);
        kq_text_release(penum, "pxtext");
    }
    // The text parameters point into these arrays, so they are freed only once the enumerator is
    // gone.
    release();
    if (code == -10) code = errorBadFontData;
    return code > 0 ? 0 : code;
}

int pxText(px_args_t* par, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    int code = px_set_paint(&pxgs->brush, pxs);
    if (code < 0) return code;
    // The page is marked before the text runs, so it counts as used even if px_text then fails or
    // draws nothing. Empty text or a null brush does not mark it.
    if (par->pv[0]->value.array.size != 0 && pxgs->brush.type != pxpNull) pxs->have_page = true;
    return px_text(par, pxs, false);
}

int pxTextPath(px_args_t* par, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    // The path is painted with the pen where Text uses the brush, and the pen's type likewise
    // decides whether the page is marked.
    int code = px_set_paint(&pxgs->pen, pxs);
    if (code < 0) return code;
    if (par->pv[0]->value.array.size != 0 && pxgs->pen.type != pxpNull) pxs->have_page = true;
    return px_text(par, pxs, true);
}

}  // namespace corvane
