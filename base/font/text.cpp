// The text interface: beginning a text operation (checks, colour, the
// device's text_begin), the begin functions of the show variants, the
// enumerator's common part and its procedure wrappers, replaced widths and
// the metrics calls of glyph builders.
#include "base/font/text.h"

#include <cstring>

#include "base/clip/clip_ops.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/path/path.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"

namespace corvane {

// Turns each show variant into a parameter record with fixed operation bits and passes it to
// kq_text_begin, which checks the graphics state and readies clip and colour. From there
// kx_device_text_begin validates the bits and calls the device's text_begin, which hands back an
// enumerator. Running it, resyncing it and declaring glyph metrics are then dispatches through the
// enumerator's own procedure table. Enumerators are reference counted: dropping the last count
// runs the release procedure and frees the storage. The part of an enumerator that changes while
// it runs is set up by a separate routine, which restarting and character counting reuse.
const kq_struct_type_t st_kq_text_params = kq_make_struct_type<kq_text_params_t>("kq_text_params");
const kq_struct_type_t st_kq_text_enum = kq_make_struct_type<kq_text_enum_t>("kq_text_enum_t");

// Validates the operation bits before the device sees them, then trims the arguments to what the
// operation needs. Unlike kq_text_begin it does not clear *ppte, so a direct caller must not read
// it after an error.
int kx_device_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                         kq_font* font, path* ppath, const kx_device_color* pdcolor,
                         const clip_path* pcpath, kq_memory_t* mem, kq_text_enum_t** ppte) {
    const std::uint32_t op = text->operation;
    const std::uint32_t from = op & TEXT_FROM_ANY;
    const std::uint32_t todo = op & TEXT_DO_ANY;
    // x & (x - 1) clears the lowest set bit, so a nonzero result means that more than one source
    // is named. For example 0x21 & 0x20 leaves 0x20 and is refused, while 0x20 & 0x1f is 0 and
    // passes. The next line applies the same test to the DO bits.
    if (from == 0 || (from & (from - 1)) != 0) return kq_error_rangecheck;
    if (todo == 0 || (todo & (todo - 1)) != 0) return kq_error_rangecheck;
    if ((op & TEXT_ADD_ANY) && (op & TEXT_REPLACE_WIDTHS)) return kq_error_rangecheck;
    if ((op & (TEXT_FROM_SINGLE_CHAR | TEXT_FROM_SINGLE_GLYPH)) && text->size != 1) return kq_error_rangecheck;
    // The path is withheld when nothing is done and no width is returned. cshow (0x10201)
    // therefore passes null, while stringwidth (0x20201) still passes the path because it carries
    // TEXT_RETURN_WIDTH.
    path* tpath = (op & (TEXT_DO_NONE | TEXT_RETURN_WIDTH)) == TEXT_DO_NONE ? nullptr : ppath;
    const clip_path* tcpath = (op & TEXT_DO_DRAW) ? pcpath : nullptr;
    return dev->procs.text_begin(dev, pis, text, font, tpath, pdcolor, tcpath, mem, ppte);
}

// Checks run before any enumerator exists, and *ppte is cleared first, so each early return leaves
// the caller with null. The order is current point, font, clip, colour, then the device.
int kq_text_begin(kq_state* pgs, const kq_text_params_t* text, kq_memory_t* mem, kq_text_enum_t** ppte) {
    *ppte = nullptr;
    kq_fixed_point pt;
    // Operations with TEXT_DO_NONE, such as stringwidth and cshow, need no current point; drawing
    // and the path variants do.
    if ((text->operation & TEXT_DO_ANY & ~TEXT_DO_NONE) && kx_path_current_point(pgs->path, &pt) < 0)
        return kq_error_nocurrentpoint;
    kq_font* font = pgs->font;
    if (!font) return kq_error_invalidfont;
    // An all-zero FontMatrix would collapse each glyph to a point, so it is refused, except for
    // user-defined fonts.
    if (font->FontType != ft_user_defined && font->FontMatrix.xx == 0 && font->FontMatrix.xy == 0 &&
        font->FontMatrix.yx == 0 && font->FontMatrix.yy == 0)
        return kq_error_undefinedresult;
    clip_path* pcpath = nullptr;
    if (text->operation & TEXT_DO_DRAW) {
        const int code = kx_effective_clip_path(pgs, &pcpath);
        pgs->object_tag = 2;
        if (code < 0) return code;
    }
    pgs->object_tag = 2;
    kx_device_color* pdc = pgs->color[0].device_color;
    if (!color_is_set(pdc)) {
        const int code = kx_remap_color(pgs);
        // Any nonzero result ends the call, a positive one too. A caller can thus see a
        // non-negative code with *ppte still null, which is why glyph_begin tests both.
        if (code != 0) return code;
    }
    // The load procedure is optional for a colour type, so the slot is tested before the call.
    if (pdc->type->load) {
        const int code = pdc->type->load(pdc, pgs, pgs->device, 0);
        if (code < 0) return code;
    }
    pgs->device->stroke_adjust_memory.stored = 0;
    return kx_device_text_begin(pgs->device, pgs, text, font, pgs->path, pdc, pcpath, mem, ppte);
}

namespace {

// Picks the operation by text rendering mode: mode 3 takes op3, in which the drawing bit gives way
// to TEXT_DO_NONE plus TEXT_RENDER_MODE_3. It overwrites whatever operation the caller had set.
int begin_with(kq_state* pgs, kq_text_params_t& text, std::uint32_t op, std::uint32_t op3,
               kq_memory_t* mem, kq_text_enum_t** ppte) {
    text.operation = pgs->text_rendering_mode == 3 ? op3 : op;
    return kq_text_begin(pgs, &text, mem, ppte);
}

// Value initialisation zeroes the deltas, the space character and the width pointers, so each
// variant fills in just what it uses. The string is borrowed, not copied, and must outlive the
// enumerator.
kq_text_params_t string_text(const std::uint8_t* str, std::uint32_t size) {
    kq_text_params_t t{};
    t.data.bytes = str;
    t.size = size;
    return t;
}

// For CIDFonts of FontType 9 and 11, vertical metrics from the FontBBox.
void set_bbox_metrics(kq_text_enum_t* pte, kq_font* font) {
    if (font && (font->FontType == ft_CID_encrypted || font->FontType == ft_CID_TrueType)) {
        const auto* bf = static_cast<const kq_font_base*>(font);
        pte->bbox_as_vertical_metrics = bf->FontBBox.q;
    }
}

// A single glyph travels by value in the union with size 1, as kx_device_text_begin demands for
// single sources. The vertical metrics are set after the begin because initialising an enumerator
// zeroes them.
int glyph_begin(kq_state* pgs, kq_glyph glyph, std::uint32_t op, std::uint32_t op3, kq_memory_t* mem,
                kq_text_enum_t** ppte) {
    kq_text_params_t t{};
    t.data.d_glyph = glyph;
    t.size = 1;
    const int code = begin_with(pgs, t, op, op3, mem, ppte);
    if (code >= 0 && *ppte) set_bbox_metrics(*ppte, pgs->font);
    return code;
}

}  // namespace

int kq_show_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                  kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    // 0x20401 is TEXT_RETURN_WIDTH + TEXT_DO_DRAW + TEXT_FROM_STRING. The mode 3 form 0x60201
    // replaces 0x400 with 0x200 and adds 0x40000. The other drawing variants follow the same
    // pattern.
    return begin_with(pgs, t, 0x20401, 0x60201, mem, ppte);
}
int kq_ashow_begin(kq_state* pgs, double ax, double ay, const std::uint8_t* str, std::uint32_t size,
                   kq_memory_t* mem, kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    t.delta_all = {ax, ay};
    return begin_with(pgs, t, 0x20441, 0x60241, mem, ppte);
}
int kq_widthshow_begin(kq_state* pgs, double cx, double cy, kq_char chr, const std::uint8_t* str,
                       std::uint32_t size, kq_memory_t* mem, kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    t.delta_space = {cx, cy};
    t.space = chr;
    return begin_with(pgs, t, 0x20481, 0x60281, mem, ppte);
}
int kq_awidthshow_begin(kq_state* pgs, double cx, double cy, kq_char chr, double ax, double ay,
                        const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                        kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    t.delta_space = {cx, cy};
    t.space = chr;
    t.delta_all = {ax, ay};
    // 0x204c1 carries both add bits, 0x40 for each character and 0x80 for the space character, so
    // both deltas are live.
    return begin_with(pgs, t, 0x204c1, 0x602c1, mem, ppte);
}
int kq_kshow_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                   kq_text_enum_t** ppte) {
    const kq_matrix& m = pgs->ctm;
    // A CTM with a zero determinant cannot be inverted, so kshow is refused before anything
    // begins. The products are taken in double. *ppte is cleared here because kq_text_begin, which
    // would do it, is not reached.
    if (static_cast<double>(m.xx) * m.yy - static_cast<double>(m.yx) * m.xy == 0) {
        *ppte = nullptr;
        return kq_error_undefinedresult;
    }
    kq_text_params_t t = string_text(str, size);
    return begin_with(pgs, t, 0x30401, 0x70201, mem, ppte);
}
int kq_xyshow_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, const float* x_widths,
                    const float* y_widths, std::uint32_t widths_size, kq_memory_t* mem,
                    kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    // Set ahead of the count because kq_text_count_chars hands these parameters to the font's
    // character reader; begin_with writes the final operation later.
    t.operation = 0x20501;
    *ppte = nullptr;
    const int count = kq_text_count_chars(pgs, &t, mem);
    if (count < 0) return count;
    // With both arrays given, two values per character are required, otherwise one: for 3
    // characters that is 6 or 3. The sum is done in 64 bits so that doubling a large count cannot
    // wrap.
    const std::uint64_t need = (x_widths && y_widths) ? 2ull * static_cast<std::uint32_t>(count)
                                                      : static_cast<std::uint64_t>(count);
    if (widths_size < need) return kq_error_rangecheck;
    t.x_widths = x_widths;
    t.y_widths = y_widths;
    t.widths_size = widths_size;
    return begin_with(pgs, t, 0x20501, 0x60301, mem, ppte);
}
int kq_glyphshow_begin(kq_state* pgs, kq_glyph glyph, kq_memory_t* mem, kq_text_enum_t** ppte) {
    return glyph_begin(pgs, glyph, 0x20420, 0x60220, mem, ppte);
}
int kq_cshow_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                   kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    // Rendering mode plays no part here, since cshow draws nothing in any mode. TEXT_INTERVENE is
    // set and TEXT_RETURN_WIDTH is not.
    t.operation = 0x10201;
    return kq_text_begin(pgs, &t, mem, ppte);
}
int kq_stringwidth_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, kq_memory_t* mem,
                         kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    t.operation = 0x20201;
    return kq_text_begin(pgs, &t, mem, ppte);
}
int kq_charpath_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, bool stroke_path,
                      kq_memory_t* mem, kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    // Stroking selects the true outline (0x2000) and otherwise the false one (0x1000); neither
    // depends on the rendering mode.
    t.operation = stroke_path ? 0x22001 : 0x21001;
    return kq_text_begin(pgs, &t, mem, ppte);
}
int kq_charboxpath_begin(kq_state* pgs, const std::uint8_t* str, std::uint32_t size, bool use_boxes,
                         kq_memory_t* mem, kq_text_enum_t** ppte) {
    kq_text_params_t t = string_text(str, size);
    t.operation = use_boxes ? 0x28001 : 0x24001;
    return kq_text_begin(pgs, &t, mem, ppte);
}
int kq_glyphpath_begin(kq_state* pgs, kq_glyph glyph, bool stroke_path, kq_memory_t* mem,
                       kq_text_enum_t** ppte) {
    const std::uint32_t op = stroke_path ? 0x22020 : 0x21020;
    return glyph_begin(pgs, glyph, op, op, mem, ppte);
}
int kq_glyphwidth_begin(kq_state* pgs, kq_glyph glyph, kq_memory_t* mem, kq_text_enum_t** ppte) {
    return glyph_begin(pgs, glyph, 0x20220, 0x20220, mem, ppte);
}

// Counts characters rather than bytes. With the default reader one byte is one character, so the
// size is the answer; otherwise a scratch enumerator is stepped over the string with the font's
// own reader. The root font is preferred, so that a composite font is decoded from its top.
int kq_text_count_chars(kq_state* pgs, const kq_text_params_t* text, kq_memory_t*) {
    kq_font* font = pgs->root_font ? pgs->root_font : pgs->font;
    if (!font) return kq_error_invalidfont;
    if (font->procs.next_char_glyph == kq_default_next_char_glyph) return static_cast<int>(text->size);
    kq_text_enum_t tenum{};
    tenum.text = *text;
    // The scratch enumerator has no procedures and no device, so it must not be processed or
    // released; it just carries the text and the font stack for the reader.
    tenum.procs = nullptr;
    int code = kq_text_enum_init_dynamic(&tenum, font);
    if (code < 0) return code;
    int count = 0;
    for (;;) {
        kq_char chr;
        kq_glyph glyph;
        code = font->procs.next_char_glyph(&tenum, &chr, &glyph);
        if (code < 0) return code;
        // 2 is the reader's end of text. Other non-negative codes count as one character.
        if (code == 2) return count;
        ++count;
    }
}

// ---- Running -------------------------------------------------------------------------

int kq_text_process(kq_text_enum_t* pte) { return pte->procs->process(pte); }

// The free routine for counted enumerators. The release procedure has to run first, because it
// reads fields of the storage that is freed next.
void rc_free_text_enum(kq_memory_t* mem, void* obj, const char* cname) {
    auto* pte = static_cast<kq_text_enum_t*>(obj);
    pte->procs->release(pte, cname);
    kq_free_object(mem, pte, cname);
}

void kq_text_release(kq_text_enum_t* pte, const char* cname) {
    if (!pte) return;
    rc_decrement(pte, cname);
}

int kq_text_resync(kq_text_enum_t* pte, const kq_text_enum_t* pfrom) { return pte->procs->resync(pte, pfrom); }
int kq_text_is_width_only(const kq_text_enum_t* pte) { return pte->procs->is_width_only(pte); }
int kq_text_current_width(const kq_text_enum_t* pte, kq_point* pwidth) {
    return pte->procs->current_width(pte, pwidth);
}
int kq_text_retry(kq_text_enum_t* pte) { return pte->procs->retry(pte); }
int kq_text_set_cache(kq_text_enum_t* pte, const double* values, int control) {
    return pte->procs->set_cache(pte, values, control);
}

// Prepares a copy of the enumerator with the new text and its position reset to the start, then
// lets the enumerator's resync procedure take it over. The copy lives on the stack, so resync must
// not keep a pointer to it.
int kq_text_restart(kq_text_enum_t* pte, const kq_text_params_t* text) {
    kq_text_enum_t tenum = *pte;
    tenum.text = *text;
    (void)kq_text_enum_init_dynamic(&tenum, pte->original_font);
    set_bbox_metrics(pte, pte->original_font);
    return kq_text_resync(pte, &tenum);
}

// ---- Metrics ---------------------------------------------------------------------------

int kq_text_setcharwidth(kq_text_enum_t* pte, const double wxy[2]) { return kq_text_set_cache(pte, wxy, 0); }
int kq_text_setcachedevice(kq_text_enum_t* pte, const double wbox[6]) { return kq_text_set_cache(pte, wbox, 1); }
int kq_text_setcachedevice2(kq_text_enum_t* pte, const double wbox2[10]) {
    return kq_text_set_cache(pte, wbox2, 2);
}
int kq_setcharwidth(kq_text_enum_t* pte, kq_state* pgs, double wx, double wy) {
    // Refuses a graphics state other than the one the enumerator was begun with, so a glyph
    // builder cannot declare metrics against the wrong state. The cachedevice calls below make the
    // same check.
    if (pgs != static_cast<kq_state*>(pte->imager_state)) return kq_error_rangecheck;
    const double w[2] = {wx, wy};
    return kq_text_setcharwidth(pte, w);
}
int kq_setcachedevice_double(kq_text_enum_t* pte, kq_state* pgs, const double wbox[6]) {
    if (pgs != static_cast<kq_state*>(pte->imager_state)) return kq_error_rangecheck;
    return kq_text_setcachedevice(pte, wbox);
}
int kq_setcachedevice2_double(kq_text_enum_t* pte, kq_state* pgs, const double wbox2[10]) {
    if (pgs != static_cast<kq_state*>(pte->imager_state)) return kq_error_rangecheck;
    return kq_text_setcachedevice2(pte, wbox2);
}
int kq_setcachedevice_float(kq_text_enum_t* pte, kq_state* pgs, const float wbox[6]) {
    // Widens to double, because the procedure table takes double values; the state check is left
    // to the double version.
    double d[6];
    for (int i = 0; i < 6; ++i) d[i] = wbox[i];
    return kq_setcachedevice_double(pte, pgs, d);
}
int kq_setcachedevice2_float(kq_text_enum_t* pte, kq_state* pgs, const float wbox2[10]) {
    double d[10];
    for (int i = 0; i < 10; ++i) d[i] = wbox2[i];
    return kq_setcachedevice2_double(pte, pgs, d);
}

// ---- Devices' own enumerators ----------------------------------------------------------

int kq_text_enum_init(kq_text_enum_t* pte, const kq_text_enum_procs_t* procs, kx_device* dev,
                      kq_imager_state* pis, const kq_text_params_t* text, kq_font* font, path* ppath,
                      const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem) {
    // Copies the parameter record, but the string, glyph or width arrays it points to stay the
    // caller's.
    pte->text = *text;
    pte->dev = dev;
    pte->imaging_device = nullptr;
    pte->imager_state = pis;
    pte->original_font = font;
    pte->path = ppath;
    pte->device_color = pdcolor;
    pte->clip_path = pcpath;
    pte->memory = mem;
    pte->procs = procs;
    pte->oversampling_log2 = {0, 0};
    const int code = kq_text_enum_init_dynamic(pte, font);
    // The device is counted last and just on success, so after a failure there is nothing to
    // release and the caller simply frees the storage.
    if (code >= 0 && dev) rc_increment(dev);
    return code;
}

// Resets what changes while the text runs: position, font, metrics and font stack. The returned
// character, glyph and width are left as they were. Without a font the stack is not set up and the
// result is 0.
int kq_text_enum_init_dynamic(kq_text_enum_t* pte, kq_font* font) {
    pte->current_font = font;
    pte->index = 0;
    pte->width_index = 0;
    pte->bbox_as_vertical_metrics = {0, 0};
    pte->pair = nullptr;
    pte->device_flag = 0;
    pte->composite_cid = kq_no_glyph;
    return font ? font->procs.init_fstack(pte, font) : 0;
}

void kq_text_enum_copy_dynamic(kq_text_enum_t* pto, const kq_text_enum_t* pfrom, bool for_font) {
    pto->current_font = pfrom->current_font;
    pto->index = pfrom->index;
    pto->width_index = pfrom->width_index;
    pto->font_stack.depth = pfrom->font_stack.depth;
    // Depth is the index of the top item, so -1 copies nothing and 0 copies one item. The second
    // test keeps the index inside the array of MAX_FONT_STACK + 1 items.
    for (int i = 0; i <= pfrom->font_stack.depth && i <= MAX_FONT_STACK; ++i)
        pto->font_stack.items[i] = pfrom->font_stack.items[i];
    pto->bbox_as_vertical_metrics = pfrom->bbox_as_vertical_metrics;
    pto->pair = pfrom->pair;
    pto->composite_cid = pfrom->composite_cid;
    pto->device_flag = pfrom->device_flag;
    // The last character code and the returned values are copied on request; without it the target
    // keeps its own.
    if (for_font) {
        pto->cmap_char_code = pfrom->cmap_char_code;
        pto->returned = pfrom->returned;
    }
}

void kx_default_text_release(kq_text_enum_t* pte, const char* cname) {
    kx_device* imaging = pte->imaging_device;
    kx_device* dev = pte->dev;
    // Both fields are cleared before the counts are dropped, so the enumerator no longer points at
    // a device that the decrement may free.
    pte->imaging_device = nullptr;
    pte->dev = nullptr;
    rc_decrement(imaging, cname);
    rc_decrement(dev, cname);
}

// Equal pointers mean one array of x, y pairs; different pointers mean separate arrays, where a
// null one yields 0 for its axis. Both null is the equal case with no widths, giving (0, 0)
// whatever the index.
int kq_text_replaced_width(const kq_text_params_t* text, std::uint32_t index, kq_point* pwidth) {
    const float* x = text->x_widths;
    const float* y = text->y_widths;
    if (x == y) {
        if (!x) {
            *pwidth = {0, 0};
            return 0;
        }
        // Pair n sits at 2n and 2n + 1, so index 2 reads elements 4 and 5 and needs widths_size of
        // at least 6. The 64-bit index keeps the doubling from wrapping.
        const std::uint64_t i = std::uint64_t{index} * 2;
        if (i + 1 >= text->widths_size) return kq_error_rangecheck;
        *pwidth = {x[i], x[i + 1]};
        return 0;
    }
    if (index >= text->widths_size) return kq_error_rangecheck;
    *pwidth = {x ? x[index] : 0.0, y ? y[index] : 0.0};
    return 0;
}

kq_font* kq_text_current_font(const kq_text_enum_t* pte) { return pte->current_font; }
kq_char kq_text_current_char(const kq_text_enum_t* pte) { return pte->returned.current_char; }
kq_glyph kq_text_current_glyph(const kq_text_enum_t* pte) { return pte->returned.current_glyph; }
int kq_text_total_width(const kq_text_enum_t* pte, kq_point* pwidth) {
    *pwidth = pte->returned.total_width;
    return 0;
}
// Looks at the element at the current index without advancing. At the end of the text, and for
// glyph or single-character sources, it gives kq_no_char.
kq_char kq_text_next_char(const kq_text_enum_t* pte) {
    const kq_text_params_t& t = pte->text;
    if (pte->index >= t.size) return kq_no_char;
    if (t.operation & (TEXT_FROM_STRING | TEXT_FROM_BYTES)) return t.data.bytes[pte->index];
    if (t.operation & TEXT_FROM_CHARS) return t.data.chars[pte->index];
    return kq_no_char;
}
const kq_text_params_t* kq_get_text_params(const kq_text_enum_t* pte) { return &pte->text; }

int kq_text_update_dev_color(kq_state* pgs, kq_text_enum_t* pte) {
    pgs->object_tag = 2;
    // Remaps just when the operation has a device colour and the state's current one is unset, and
    // passes the remap result on unchanged.
    if (pte->device_color && !color_is_set(pgs->color[0].device_color)) return kx_remap_color(pgs);
    return 0;
}

}  // namespace corvane
