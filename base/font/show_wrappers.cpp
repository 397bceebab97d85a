// The show calls with caller-owned enumerators, over the text operations.
#include "base/font/show_wrappers.h"

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/font/text_seam.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// Finishes a begin: the device's enumerator becomes a show enumerator
// copied into the caller's record.
int show_n_begin(kq_show_enum* penum, kq_state* pgs, int code, kq_text_enum_t* pte) {
    // A failed begin returns before pte is looked at, since it may still be null. The caller's
    // record is then left unwritten, so its fields hold whatever they held before the call.
    if (code < 0) return code;
    kq_memory_t* mem = pgs->memory;
    // The type is looked up through the allocator and compared by descriptor address. This needs
    // pte to come from pgs->memory, which is why each init function below passes that same
    // allocator to its begin call.
    if (kq_object_type(mem, pte) != &st_kq_show_enum) {
        // Not the show machinery's own: begin again with the default
        // text_begin of the device, for this one operation.
        const kq_text_params_t text = pte->text;
        // The text parameters live inside pte, so they had to be copied out before this release;
        // the second begin reads the copy.
        kq_text_release(pte, "show_n_begin");
        kx_device* dev = pgs->device;
        const auto text_begin = dev->procs.text_begin;
        // The device's own procedure table is changed in place, so until it is put back any text
        // begun on this device takes the default route.
        dev->procs.text_begin = kx_default_text_begin;
        pte = nullptr;
        code = kq_text_begin(pgs, &text, mem, &pte);
        // Restored before the result is tested, so a failed second begin also leaves the device
        // with its own text_begin.
        dev->procs.text_begin = text_begin;
        if (code < 0) return code;
    }
    // The record moves whole; its references to devices go with it.
    *penum = *static_cast<kq_show_enum*>(pte);
    // Only the storage is freed. Calling the release procedure here would drop the counted cache
    // and null devices that *penum now refers to; kq_show_enum_release does that later.
    kq_free_object(mem, pte, "show_n_begin");
    // After a second begin this is that call's code, not the one passed in.
    return code;
}

}  // namespace

// Begins the operation on a temporary enumerator, then has show_n_begin move it into the caller's
// record. The other init functions follow the same two steps and differ in the begin call and its
// arguments.
int kq_show_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_show_begin(pgs, str, size, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_ashow_n_init(kq_show_enum* penum, kq_state* pgs, double ax, double ay, const std::uint8_t* str,
                    std::uint32_t size) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_ashow_begin(pgs, ax, ay, str, size, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_widthshow_n_init(kq_show_enum* penum, kq_state* pgs, double cx, double cy, kq_char chr,
                        const std::uint8_t* str, std::uint32_t size) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_widthshow_begin(pgs, cx, cy, chr, str, size, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_awidthshow_n_init(kq_show_enum* penum, kq_state* pgs, double cx, double cy, kq_char chr, double ax,
                         double ay, const std::uint8_t* str, std::uint32_t size) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_awidthshow_begin(pgs, cx, cy, chr, ax, ay, str, size, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

// Refuses composite and CID fonts before anything is allocated, so on kq_error_invalidfont there
// is nothing to release and penum is untouched. A null font skips the test and goes on to
// kq_kshow_begin.
int kq_kshow_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size) {
    const kq_font* font = pgs->font;
    if (font) {
        switch (font->FontType) {
            case ft_composite:
            case ft_CID_encrypted:
            case ft_CID_user_defined:
            case ft_CID_TrueType:
            case 32:   // CID bitmap fonts
                return kq_error_invalidfont;
            default:
                break;
        }
    }
    kq_text_enum_t* pte = nullptr;
    const int code = kq_kshow_begin(pgs, str, size, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_xyshow_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size) {
    kq_text_enum_t* pte = nullptr;
    // The two null pointers and the 0 are fixed here, so callers of this entry cannot supply those
    // arguments.
    const int code = kq_xyshow_begin(pgs, str, size, nullptr, nullptr, 0, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_glyphshow_init(kq_show_enum* penum, kq_state* pgs, kq_glyph glyph) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_glyphshow_begin(pgs, glyph, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_cshow_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_cshow_begin(pgs, str, size, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_stringwidth_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_stringwidth_begin(pgs, str, size, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_charpath_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                       bool stroke_path) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_charpath_begin(pgs, str, size, stroke_path, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_charboxpath_n_init(kq_show_enum* penum, kq_state* pgs, const std::uint8_t* str, std::uint32_t size,
                          bool use_boxes) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_charboxpath_begin(pgs, str, size, use_boxes, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_glyphpath_init(kq_show_enum* penum, kq_state* pgs, kq_glyph glyph, bool stroke_path) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_glyphpath_begin(pgs, glyph, stroke_path, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_glyphwidth_init(kq_show_enum* penum, kq_state* pgs, kq_glyph glyph) {
    kq_text_enum_t* pte = nullptr;
    const int code = kq_glyphwidth_begin(pgs, glyph, pgs->memory, &pte);
    return show_n_begin(penum, pgs, code, pte);
}

int kq_show_next(kq_show_enum* penum) { return kq_text_process(penum); }
kq_char kq_show_current_char(const kq_show_enum* penum) { return penum->returned.current_char; }
// Reads the same field as kq_show_current_char: seen from between two characters, the one last
// returned is the previous one.
kq_char kq_kshow_previous_char(const kq_show_enum* penum) { return penum->returned.current_char; }
// Peeks at the byte at index without advancing it. With a size of 3, index 2 yields the last byte
// and index 3 yields kq_no_char, as does a null string pointer.
kq_char kq_kshow_next_char(const kq_show_enum* penum) {
    if (penum->index >= penum->text.size || !penum->text.data.bytes) return kq_no_char;
    return penum->text.data.bytes[penum->index];
}
kq_glyph kq_show_current_glyph(const kq_show_enum* penum) { return penum->returned.current_glyph; }
// Copies out the total width held in the returned record; the result is 0 in every case.
int kq_show_width(const kq_show_enum* penum, kq_point* ppt) {
    *ppt = penum->returned.total_width;
    return 0;
}
int kq_show_current_width(const kq_show_enum* penum, kq_point* ppt) { return kq_text_current_width(penum, ppt); }
int kq_show_width_only(const kq_show_enum* penum) { return kq_text_is_width_only(penum); }

// Releases what the record refers to, then optionally the record itself; that order matters
// because release reads the record. A zero operation marks a record with no text operation, so its
// procs pointer is not followed. Pass a null emem when the record was not allocated from an
// allocator, such as one on the stack.
void kq_show_enum_release(kq_show_enum* penum, kq_memory_t* emem) {
    if (penum->text.operation) penum->procs->release(penum, "kq_show_enum_release");
    if (emem) kq_free_object(emem, penum, "kq_show_enum_release");
}

}  // namespace corvane
