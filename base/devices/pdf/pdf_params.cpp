// The PDF writer's parameters on top of the distiller family's, and the
// two pseudo-parameters "pdfmark" and "DSC".  put_params is all or nothing
// for the writer's own fields: a copy of the device is kept and every field
// of the table is put back when a check fails.
//
// The passwords are never reported: get_params answers empty strings.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_mark.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/geom/matrix.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"

namespace corvane {

namespace {

// The type decides how a field is stored, not only how it is read. pit_bool lives in an int as 0
// or 1, pit_int in four bytes copied bit by bit, pit_long and pit_count in a 64-bit integer.
// pit_count differs from pit_long only in the list, where it travels as an int. The last three
// forms that carry a pointer (string, int array, float array) need ownership handling in the free,
// restore and drop helpers.
enum pdf_item_type : int {
    pit_bool, pit_int, pit_long, pit_string, pit_int_array, pit_float_array, pit_count,
};

// One row of the table. The accessor takes the device as an argument, so the same row reaches a
// field both in the live device and in the saved copy that a put is checked against.
struct pdf_param_item {
    const char* key;
    int type;
    void* (*field)(kx_device_pdf* d);
    bool secret;   // never reported
};

// The lambda captures nothing, so it converts to the plain function pointer in the row. Returning
// void* drops the member's type: the compiler cannot notice a row whose pit_ type disagrees with
// the member, and the read, write and restore code would then cast to the wrong size.
#define PDF_ITEM(member, key, type) \
    pdf_param_item { key, type, [](kx_device_pdf* d) -> void* { return &d->member; }, false }
// Same as PDF_ITEM but fixed to pit_string, with the flag set that makes pdf_write_items report an
// empty value in place of the stored one.
#define PDF_SECRET(member, key) \
    pdf_param_item { key, pit_string, [](kx_device_pdf* d) -> void* { return &d->member; }, true }

// Reading, reporting, restoring, dropping and releasing all walk this table, so a new row gets all
// five at once. A device field that a put changes but that has no row here must be put back by
// hand in pdf_restore_params. Row order decides which error pdf_read_items returns when several
// items fail.
const pdf_param_item pdf_param_items[] = {
    PDF_ITEM(PDFEndPage, "PDFEndPage", pit_int),
    PDF_ITEM(PDFStartPage, "PDFStartPage", pit_int),
    PDF_ITEM(Optimize, "Optimize", pit_bool),
    PDF_ITEM(ParseDSCCommentsForDocInfo, "ParseDSCCommentsForDocInfo", pit_bool),
    PDF_ITEM(ParseDSCComments, "ParseDSCComments", pit_bool),
    PDF_ITEM(EmitDSCWarnings, "EmitDSCWarnings", pit_bool),
    PDF_ITEM(CreateJobTicket, "CreateJobTicket", pit_bool),
    PDF_ITEM(PreserveEPSInfo, "PreserveEPSInfo", pit_bool),
    PDF_ITEM(AutoPositionEPSFiles, "AutoPositionEPSFiles", pit_bool),
    PDF_ITEM(PreserveCopyPage, "PreserveCopyPage", pit_bool),
    PDF_ITEM(UsePrologue, "UsePrologue", pit_bool),
    PDF_ITEM(OffOptimizations, "OffOptimizations", pit_int),
    PDF_ITEM(ReAssignCharacters, "ReAssignCharacters", pit_bool),
    PDF_ITEM(ReEncodeCharacters, "ReEncodeCharacters", pit_bool),
    PDF_ITEM(FirstObjectNumber, "FirstObjectNumber", pit_long),
    PDF_ITEM(CompressFonts, "CompressFonts", pit_bool),
    PDF_ITEM(PrintStatistics, "PrintStatistics", pit_bool),
    PDF_ITEM(MaxInlineImageSize, "MaxInlineImageSize", pit_long),
    PDF_ITEM(DSCEncodingToUnicode, "DSCEncodingToUnicode", pit_int_array),
    PDF_SECRET(OwnerPassword, "OwnerPassword"),
    PDF_SECRET(UserPassword, "UserPassword"),
    PDF_ITEM(KeyLength, "KeyLength", pit_int),
    PDF_ITEM(Permissions, "Permissions", pit_int),
    PDF_ITEM(EncryptionR, "EncryptionR", pit_int),
    PDF_ITEM(NoEncrypt, "NoEncrypt", pit_string),
    PDF_ITEM(ProduceDSC, "ProduceDSC", pit_bool),
    PDF_ITEM(PatternImagemask, "PatternImagemask", pit_bool),
    PDF_ITEM(MaxClipPathSize, "MaxClipPathSize", pit_count),
    PDF_ITEM(MaxShadingBitmapSize, "MaxShadingBitmapSize", pit_count),
    PDF_ITEM(MaxViewerMemorySize, "MaxViewerMemorySize", pit_count),
    PDF_ITEM(HaveTrueTypes, "HaveTrueTypes", pit_bool),
    PDF_ITEM(HaveCIDSystem, "HaveCIDSystem", pit_bool),
    PDF_ITEM(HaveTransparency, "HaveTransparency", pit_bool),
    PDF_ITEM(CompressEntireFile, "CompressEntireFile", pit_bool),
    PDF_ITEM(PDFX, "PDFX", pit_bool),
    PDF_ITEM(PDFA, "PDFA", pit_bool),
    PDF_ITEM(DocumentUUID, "DocumentUUID", pit_string),
    PDF_ITEM(InstanceUUID, "InstanceUUID", pit_string),
    PDF_ITEM(DocumentTimeSeq, "DocumentTimeSeq", pit_int),
    PDF_ITEM(PDFXTrimBoxToMediaBoxOffset, "PDFXTrimBoxToMediaBoxOffset", pit_float_array),
    PDF_ITEM(PDFXSetBleedBoxToMediaBox, "PDFXSetBleedBoxToMediaBox", pit_bool),
    PDF_ITEM(PDFXBleedBoxToTrimBoxOffset, "PDFXBleedBoxToTrimBoxOffset", pit_float_array),
    PDF_ITEM(SetPageSize, "SetPageSize", pit_bool),
    PDF_ITEM(RotatePages, "RotatePages", pit_bool),
    PDF_ITEM(FitPages, "FitPages", pit_bool),
    PDF_ITEM(CenterPages, "CenterPages", pit_bool),
    PDF_ITEM(DoNumCopies, "DoNumCopies", pit_bool),
    PDF_ITEM(PreserveSeparation, "PreserveSeparation", pit_bool),
    PDF_ITEM(PreserveDeviceN, "PreserveDeviceN", pit_bool),
    PDF_ITEM(PDFACompatibilityPolicy, "PDFACompatibilityPolicy", pit_int),
};
constexpr int pdf_param_item_count = sizeof pdf_param_items / sizeof pdf_param_items[0];
// Adding or removing a row has to be matched here, so an accidental change to the table stops the
// build.
static_assert(pdf_param_item_count == 50);

// The index in this array is the model number given to pdf_set_process_color_model, so the order
// matters, and the lookup loop counts to a fixed 4.
const char* const pdf_color_model_names[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK", "DeviceN"};

kq_memory_t* pdf_param_memory(kx_device_pdf* pdev) { return pdev->memory; }

// Strings and arrays read from a list are copied: the copies are the
// device's (persistent 0) until replaced or released.
template <typename T>
int pdf_copy_param_data(kq_memory_t* mem, const T* data, std::uint32_t count, const T** out) {
    *out = nullptr;
    // An empty value succeeds with a null pointer and no allocation, so putting an empty string
    // clears the field rather than failing.
    if (count == 0) return 0;
    auto* copy = reinterpret_cast<T*>(kq_alloc_string(mem, count * sizeof(T), "pdf param"));
    if (!copy) return_error(kq_error_vmerror);
    std::memcpy(copy, data, count * sizeof(T));
    *out = copy;
    return 0;
}

// Releases what a field owns and resets it. Data marked persistent is not the device's and is left
// alone, but the field is cleared either way, so a second call on the same field finds null and
// does nothing. elem_size turns the element count into bytes, both for wiping and for the size
// handed back to the allocator.
template <typename A>
void pdf_free_param_data(kq_memory_t* mem, A* a, std::size_t elem_size) {
    if (a->data && !a->persistent) {
        // The bytes are zeroed before the block goes back to the allocator, since the same path
        // frees the passwords.
        std::memset(const_cast<void*>(static_cast<const void*>(a->data)), 0, a->size * elem_size);
        kq_free_const_string(mem, reinterpret_cast<const std::uint8_t*>(a->data),
                             static_cast<std::uint32_t>(a->size * elem_size), "pdf param");
    }
    *a = A{};
}

// Restores the real type of the field behind the void* so the element size is right. Types that
// own nothing fall through to the default and are left untouched, which lets callers pass other
// items without harm.
void pdf_free_item(kq_memory_t* mem, int type, void* f) {
    switch (type) {
    case pit_string: pdf_free_param_data(mem, static_cast<kq_param_string*>(f), 1); break;
    case pit_int_array:
        pdf_free_param_data(mem, static_cast<kq_param_int_array*>(f), sizeof(int));
        break;
    case pit_float_array:
        pdf_free_param_data(mem, static_cast<kq_param_float_array*>(f), sizeof(float));
        break;
    default: break;
    }
}

// This list, pdf_free_item and pdf_item_data have to name the same types. One that owns memory but
// is missing here would be neither freed after a replacement nor released at close.
bool pdf_item_owns_data(int type) {
    return type == pit_string || type == pit_int_array || type == pit_float_array;
}

// Gives the pointer itself, so that callers can tell by identity whether a put replaced the data.
// A new value with equal bytes still counts as replaced, because it is a separate allocation.
const void* pdf_item_data(int type, void* f) {
    switch (type) {
    case pit_string: return static_cast<kq_param_string*>(f)->data;
    case pit_int_array: return static_cast<kq_param_int_array*>(f)->data;
    case pit_float_array: return static_cast<kq_param_float_array*>(f)->data;
    default: return nullptr;
    }
}

// Reads every item into the device; the first error (each signalled under
// its key), after the whole table.
int pdf_read_items(kx_device_pdf* pdev, kq_param_list* plist) {
    // Old strings and arrays are overwritten without being freed. That is right only because the
    // caller holds a saved copy of the device that still points at them: pdf_drop_replaced frees
    // them after success, and pdf_restore_params puts them back after failure. Calling this
    // without such a copy would lose the old data.
    kq_memory_t* mem = pdf_param_memory(pdev);
    int ecode = 0;
    for (const pdf_param_item& it : pdf_param_items) {
        void* f = it.field(pdev);
        int code = 0;
        switch (it.type) {
        case pit_bool: {
            bool b;
            // Only a code of 0 stores a value. A positive code leaves the field as it was and is
            // not an error; a negative one is signalled below.
            code = param_read_bool(plist, it.key, &b);
            if (code == 0) *static_cast<int*>(f) = b ? 1 : 0;
            break;
        }
        case pit_int: {
            int v;
            code = param_read_int(plist, it.key, &v);
            // Copying the bytes avoids relying on the member being declared exactly as int; it
            // only has to have the same size.
            if (code == 0) std::memcpy(f, &v, sizeof v);
            break;
        }
        case pit_long: {
            std::int64_t v;
            code = param_read_long(plist, it.key, &v);
            if (code == 0) *static_cast<std::int64_t*>(f) = v;
            break;
        }
        case pit_count: {
            int v;
            code = param_read_int(plist, it.key, &v);
            // Read as an int and widened, so a value set through the list never exceeds the int
            // range, although the field can hold more.
            if (code == 0) *static_cast<std::int64_t*>(f) = v;
            break;
        }
        case pit_string: {
            kq_param_string s;
            code = param_read_string(plist, it.key, &s);
            if (code == 0) {
                // Persistent 0 marks the copy as owned by the device. The field is assigned only
                // once the copy exists, so a failed allocation leaves the old value in place.
                kq_param_string copy{nullptr, s.size, 0};
                code = pdf_copy_param_data(mem, s.data, s.size, &copy.data);
                if (code >= 0) *static_cast<kq_param_string*>(f) = copy;
            }
            break;
        }
        case pit_int_array: {
            kq_param_int_array a;
            code = param_read_int_array(plist, it.key, &a);
            if (code == 0) {
                kq_param_int_array copy{nullptr, a.size, 0};
                code = pdf_copy_param_data(mem, a.data, a.size, &copy.data);
                if (code >= 0) *static_cast<kq_param_int_array*>(f) = copy;
            }
            break;
        }
        case pit_float_array: {
            kq_param_float_array a;
            code = param_read_float_array(plist, it.key, &a);
            if (code == 0) {
                kq_param_float_array copy{nullptr, a.size, 0};
                code = pdf_copy_param_data(mem, a.data, a.size, &copy.data);
                if (code >= 0) *static_cast<kq_param_float_array*>(f) = copy;
            }
            break;
        }
        default: break;
        }
        if (code < 0) {
            param_signal_error(plist, it.key, code);
            // Later failures are still signalled under their own keys, but the first code is the
            // one kept.
            if (ecode == 0) ecode = code;
        }
    }
    return ecode;
}

// The reverse of pdf_read_items, except that it stops at the first item the list refuses, so the
// items after it are not reported.
int pdf_write_items(kx_device_pdf* pdev, kq_param_list* plist) {
    for (const pdf_param_item& it : pdf_param_items) {
        void* f = it.field(pdev);
        int code = 0;
        switch (it.type) {
        case pit_bool: {
            const bool b = *static_cast<int*>(f) != 0;
            code = param_write_bool(plist, it.key, &b);
            break;
        }
        case pit_int: {
            int v;
            std::memcpy(&v, f, sizeof v);
            code = param_write_int(plist, it.key, &v);
            break;
        }
        case pit_long: code = param_write_long(plist, it.key, static_cast<std::int64_t*>(f)); break;
        case pit_count: {
            const std::int64_t v = *static_cast<std::int64_t*>(f);
            // The field is 64 bits wide but the list takes an int, so larger values are cut to the
            // int maximum: a stored 3000000000 is reported as 2147483647.
            const int i = v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                : static_cast<int>(v);
            code = param_write_int(plist, it.key, &i);
            break;
        }
        case pit_string: {
            const kq_param_string empty{nullptr, 0, 1};
            code = param_write_string(plist, it.key,
                                      it.secret ? &empty : static_cast<kq_param_string*>(f));
            break;
        }
        case pit_int_array:
            code = param_write_int_array(plist, it.key, static_cast<kq_param_int_array*>(f));
            break;
        case pit_float_array:
            code = param_write_float_array(plist, it.key, static_cast<kq_param_float_array*>(f));
            break;
        default: break;
        }
        if (code < 0) return code;
    }
    return 0;
}

// Puts every item field and the other restored fields back from the saved
// copy, freeing what the failed put allocated.
void pdf_restore_params(kx_device_pdf* pdev, kx_device_pdf* saved) {
    // The field in the live device is freed only if its pointer differs from the saved one. Equal
    // pointers mean the put never replaced it, and freeing it would leave the restored field
    // pointing at released memory. The copy then moves exactly the bytes the item's type occupies.
    kq_memory_t* mem = pdf_param_memory(pdev);
    for (const pdf_param_item& it : pdf_param_items) {
        void* now = it.field(pdev);
        void* before = it.field(saved);
        if (pdf_item_owns_data(it.type) && pdf_item_data(it.type, now) != pdf_item_data(it.type, before))
            pdf_free_item(mem, it.type, now);
        std::memcpy(now, before, it.type == pit_string        ? sizeof(kq_param_string)
                                 : it.type == pit_int_array   ? sizeof(kq_param_int_array)
                                 : it.type == pit_float_array ? sizeof(kq_param_float_array)
                                 : it.type == pit_long || it.type == pit_count ? sizeof(std::int64_t)
                                                                                : sizeof(int));
    }
    pdev->language_version = saved->language_version;
    // The model goes back through its setter, not by copying the one field, and only when it
    // really changed. The written colours follow afterwards because a put that names a model also
    // resets them with pdf_set_initial_color.
    if (pdev->process_color_model != saved->process_color_model)
        pdf_set_process_color_model(pdev, saved->process_color_model);
    pdev->written_fill_colour = saved->written_fill_colour;
    pdev->written_stroke_colour = saved->written_stroke_colour;
    pdev->ForOPDFRead = saved->ForOPDFRead;
    pdev->OPDFReadProcsetPath = saved->OPDFReadProcsetPath;
}

// After a successful put: what the old values held and the new ones do not.
void pdf_drop_replaced(kx_device_pdf* pdev, kx_device_pdf* saved) {
    // The mirror image of the restore: here the new values stay and the saved copy's data is freed
    // where the pointers differ. It must run before the saved block is freed, as that block holds
    // the last reference to the old data.
    kq_memory_t* mem = pdf_param_memory(pdev);
    for (const pdf_param_item& it : pdf_param_items) {
        if (!pdf_item_owns_data(it.type)) continue;
        void* now = it.field(pdev);
        void* before = it.field(saved);
        if (pdf_item_data(it.type, now) != pdf_item_data(it.type, before))
            pdf_free_item(mem, it.type, before);
    }
}

// List strings carry a size and need not end in a zero byte, so the length is compared first and
// the bytes after it.
bool pdf_param_string_eq(const kq_param_string& s, const char* c) {
    const std::size_t n = std::strlen(c);
    return s.size == n && std::memcmp(s.data, c, n) == 0;
}

// "[a b c d]" of at most 198 bytes.
template <typename T>
bool pdf_scan_four(const kq_param_string& v, const char* format, T out[4]) {
    // The limit leaves room in the 200-byte buffer for the terminator sscanf needs. The format
    // must match T, %g for float and %lg for double. Fewer than four numbers gives false, possibly
    // with some of out already written, so callers use out only on true.
    if (v.size > 198) return false;
    char buf[200];
    std::memcpy(buf, v.data, v.size);
    buf[v.size] = 0;
    return std::sscanf(buf, format, &out[0], &out[1], &out[2], &out[3]) == 4;
}

// Counts how many turns of -90 degrees bring the matrix to the identity. [1 0 0 1] gives 0 and [-1
// 0 0 -1] gives 2. A matrix that is not a pure quarter turn, such as the scaled [2 0 0 2], never
// matches in four tries and gives -1. The comparison is exact, without tolerance.
int pdf_viewing_orientation(const float m4[4]) {
    kq_matrix m{m4[0], m4[1], m4[2], m4[3], 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (m.xx == 1 && m.xy == 0 && m.yx == 0 && m.yy == 1) return i;
        kq_matrix r;
        kq_matrix_rotate(&m, -90, &r);
        m = r;
    }
    return -1;
}

void pdf_message(kx_device_pdf* pdev, const char* text);

// The array is a flat run of key and value pairs. A last key without a value is skipped: with five
// strings the loop handles indexes 0 and 2 and stops. Unknown keys are ignored. The keys with a
// Page prefix go to page_dsc_info and their plain forms to doc_dsc_info.
int pdf_put_dsc(kx_device_pdf* pdev, const kq_param_string_array& a) {
    if (!pdev->ParseDSCComments || a.size < 2) return 0;
    for (std::uint32_t i = 0; i + 1 < a.size; i += 2) {
        const kq_param_string& key = a.data[i];
        const kq_param_string& value = a.data[i + 1];
        const bool info = pdev->ParseDSCCommentsForDocInfo || pdev->PreserveEPSInfo;
        if (pdf_param_string_eq(key, "Creator") || pdf_param_string_eq(key, "Title") ||
            pdf_param_string_eq(key, "For")) {
            if (info && pdev->Info) {
                const char* k = pdf_param_string_eq(key, "Creator") ? "/Creator"
                                : pdf_param_string_eq(key, "Title") ? "/Title"
                                                                    : "/Author";
                // The value is written into the file as it is: only one
                // well-formed literal string may go there.
                if (!pdf_is_one_literal_string(value.data, value.size)) {
                    char text[64];
                    // The message names the DSC key as the document had it. Creator and Title are
                    // the Info key without its slash, but Author comes from a comment called For,
                    // so it is translated back.
                    std::snprintf(text, sizeof text,
                                  "DSC %s value is not a well-formed string, ignored.\n",
                                  std::strcmp(k, "/Author") == 0 ? "For" : k + 1);
                    pdf_message(pdev, text);
                    continue;
                }
                const int code = cos_dict_put_c_key_string(pdev->Info, k, value.data, value.size);
                if (code < 0) return code;
            }
        } else if (pdf_param_string_eq(key, "Orientation") ||
                   pdf_param_string_eq(key, "PageOrientation")) {
            pdf_page_dsc_info& d =
                pdf_param_string_eq(key, "Orientation") ? pdev->doc_dsc_info : pdev->page_dsc_info;
            // Exactly one digit from 0 to 3 is accepted; "4", "10" or an empty value sets -1. An
            // old orientation is therefore overwritten even by a bad value.
            d.orientation = value.size == 1 && value.data[0] >= '0' && value.data[0] <= '3'
                                ? value.data[0] - '0'
                                : -1;
        } else if (pdf_param_string_eq(key, "ViewingOrientation") ||
                   pdf_param_string_eq(key, "PageViewingOrientation")) {
            float m[4];
            // Text that does not scan leaves the earlier orientation alone, while four numbers
            // that are no quarter turn set it to -1.
            if (pdf_scan_four(value, "[%g %g %g %g]", m)) {
                pdf_page_dsc_info& d = pdf_param_string_eq(key, "ViewingOrientation")
                                           ? pdev->doc_dsc_info
                                           : pdev->page_dsc_info;
                d.viewing_orientation = pdf_viewing_orientation(m);
            }
        } else if (pdf_param_string_eq(key, "EPSF")) {
            pdev->is_eps = value.size > 0 && value.data[0] != '0';
        } else if (pdf_param_string_eq(key, "BoundingBox") ||
                   pdf_param_string_eq(key, "PageBoundingBox")) {
            double b[4];
            if (pdf_scan_four(value, "[%lg %lg %lg %lg]", b)) {
                pdf_page_dsc_info& d = pdf_param_string_eq(key, "BoundingBox") ? pdev->doc_dsc_info
                                                                                : pdev->page_dsc_info;
                std::memcpy(d.bounding_box, b, sizeof b);
            }
        }
    }
    return 0;
}

void pdf_message(kx_device_pdf* pdev, const char* text) {
    // The text goes through "%s", so a percent sign in it is printed and not taken as a format.
    emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
    errprintf(pdev->memory, "%s", text);
}

// Applies a list to the live device, with saved as the untouched reference for what changed.
// Errors of single parameters are collected in ecode, so several can be signalled in one put, and
// are returned before the derived settings are worked out. The compatibility level is kept in the
// local cl while the rules below adjust it and is stored in the device's own field at the very
// end. On a negative return the caller puts the fields back.
int pdf_put_params_checked(kx_device_pdf* pdev, kq_param_list* plist, kx_device_pdf* saved) {
    float cl = static_cast<float>(pdev->CompatibilityLevel);
    bool locked = pdev->params.LockDistillerParams != 0;
    const int old_ccs = pdev->params.ColorConversionStrategy;
    int ecode = 0;
    int code;

    kq_param_string_array sa;
    code = param_read_string_array(plist, "pdfmark", &sa);
    // A closed device has no document to begin (and no output to begin it on).
    if (code == 0) {
        code = pdev->is_open ? pdf_open_document(pdev) : 0;
        if (code >= 0) code = pdfmark_process(pdev, &sa);
        if (code < 0) param_signal_error(plist, "pdfmark", code);
        // A list holding "pdfmark" is treated as that alone: nothing else in it is read. The same
        // goes for "DSC" below.
        return code;
    }
    if (code < 0) return param_signal_error(plist, "pdfmark", code);
    code = param_read_string_array(plist, "DSC", &sa);
    if (code == 0) {
        code = pdev->is_open ? pdf_open_document(pdev) : 0;
        if (code >= 0) code = pdf_put_dsc(pdev, sa);
        return code;
    }
    if (code < 0) return param_signal_error(plist, "DSC", code);

    ecode = param_put_bool(plist, "LockDistillerParams", &locked, ecode);
    // The put is skipped only if the device is locked and stays locked. A list that sets
    // LockDistillerParams to false lets its other parameters through in the same call, and one
    // that sets it to true on an unlocked device is still read in full.
    if (!(locked && pdev->params.LockDistillerParams)) {
        int efo = 1;
        code = param_read_int(plist, ".EmbedFontObjects", &efo);
        if (code == 0 && efo != 1) return param_signal_error(plist, ".EmbedFontObjects", kq_error_rangecheck);
        int cdv;
        code = param_read_int(plist, "CoreDistVersion", &cdv);
        if (code == 0) {
            if (ecode < 0) return ecode;
            // 5000 is the value kdev_pdf_get_params reports, so a list obtained from the device
            // can be put back unchanged.
            if (cdv != 5000) ecode = param_signal_error(plist, "CoreDistVersion", kq_error_rangecheck);
        }
        code = param_read_float(plist, "CompatibilityLevel", &cl);
        if (code < 0) {
            ecode = param_signal_error(plist, "CompatibilityLevel", code);
        } else if (code == 0) {
            // Snaps the level to a tenth between 1.1 and 1.7: 1.32 becomes 1.3, 1.0 becomes 1.1
            // and 2.0 becomes 1.7. The bounds lie halfway between tenths so that float rounding
            // cannot tip a value into the wrong step.
            cl = cl < 1.15f ? 1.1f : cl < 1.25f ? 1.2f : cl < 1.35f ? 1.3f : cl < 1.45f ? 1.4f
                 : cl < 1.55f ? 1.5f : cl < 1.65f ? 1.6f : 1.7f;
        }
        code = pdf_read_items(pdev, plist);
        if (code < 0) ecode = code;
        if (pdev->ps2write_mode) {
            kq_param_string path;
            code = param_read_string(plist, "OPDFReadProcsetPath", &path);
            if (code == 0) {
                kq_param_string copy{nullptr, path.size, 0};
                code = pdf_copy_param_data(pdf_param_memory(pdev), path.data, path.size, &copy.data);
                if (code >= 0) pdev->OPDFReadProcsetPath = copy;
            }
            if (code < 0) ecode = param_signal_error(plist, "OPDFReadProcsetPath", code);
        } else {
            bool f = pdev->ForOPDFRead != 0;
            ecode = param_put_bool(plist, "ForOPDFRead", &f, ecode);
            pdev->ForOPDFRead = f ? 1 : 0;
        }
        if (pdev->FirstObjectNumber != saved->FirstObjectNumber) {
            const bool in_range = pdev->FirstObjectNumber >= 1 &&
                                  pdev->FirstObjectNumber <= 0x7FFF0000;
            // The numbering may move only while nothing beyond the first three ids has been handed
            // out. With an old first number of 1, a next_id of 4 is accepted and 5 is a range
            // error. A next_id of 0 passes too.
            const bool unused = pdev->next_id == 0 ||
                                pdev->next_id == saved->FirstObjectNumber + 3;
            if (!in_range || !unused)
                ecode = param_signal_error(plist, "FirstObjectNumber", kq_error_rangecheck);
        }
        kq_param_string model;
        code = param_read_name(plist, "ProcessColorModel", &model);
        if (code == 0) {
            int m = -1;
            for (int i = 0; i < 4; ++i)
                if (pdf_param_string_eq(model, pdf_color_model_names[i])) m = i;
            if (m < 0) {
                ecode = param_signal_error(plist, "ProcessColorModel", kq_error_rangecheck);
            } else {
                pdf_set_process_color_model(pdev, m);
                pdf_set_initial_color(pdev, &pdev->written_fill_colour, &pdev->written_stroke_colour,
                                      &pdev->fill_process_used, &pdev->stroke_process_used);
            }
        } else if (code < 0) {
            ecode = param_signal_error(plist, "ProcessColorModel", code);
        }
    }
    if (ecode < 0) return ecode;
    // This second read stands outside the lock test, so in ps2write_mode ProduceDSC can be changed
    // even while the distiller parameters are locked.
    if (pdev->ps2write_mode) {
        bool b = pdev->ProduceDSC != 0;
        param_put_bool(plist, "ProduceDSC", &b, 0);
        pdev->ProduceDSC = b ? 1 : 0;
    }
    // An abandoned conformance mode is switched off before the conflict checks, so it can neither
    // cause a range error nor force the level.
    if (pdev->PDFA && pdev->pdfax_abandoned) pdev->PDFA = 0;
    if (pdev->PDFX && pdev->pdfax_abandoned) pdev->PDFX = 0;
    if (pdev->PDFX) {
        if (pdev->PDFA) return param_signal_error(plist, "PDFA", kq_error_rangecheck);
        if (pdev->ForOPDFRead) return param_signal_error(plist, "PDFX", kq_error_rangecheck);
        // Overrides whatever level the list asked for. The minimum of 1.4 for PDFA further down
        // cannot undo this, because the two modes together have already been refused.
        cl = 1.3f;
    } else if (pdev->PDFA) {
        if (pdev->ForOPDFRead) return param_signal_error(plist, "PDFA", kq_error_rangecheck);
        pdev->HaveTransparency = 0;
    }
    // Encryption cannot be combined with the PostScript form.
    if (pdev->ForOPDFRead && (pdev->OwnerPassword.size || pdev->KeyLength))
        return param_signal_error(plist, "ForOPDFRead", kq_error_rangecheck);
    if (pdev->PDFA && cl < 1.4f) cl = 1.4f;
    pdev->language_version = cl < 1.2f ? psdf_version_level2 : psdf_version_ll3;
    // Both branches set the same four switches, so turning ForOPDFRead off again brings them back.
    // The assignments inside replace the level chosen above and the inline image limit just read
    // from the table.
    if (pdev->ForOPDFRead) {
        pdev->resources_first = 1;
        pdev->cff_fonts_allowed = 0;
        pdev->widths_honoured = 0;
        pdev->stroke_colour_separate = 0;
        cl = 1.2f;
        pdev->MaxInlineImageSize = std::numeric_limits<std::int64_t>::max();
        pdev->language_version = psdf_version_level2;
    } else {
        pdev->resources_first = 0;
        pdev->cff_fonts_allowed = 1;
        pdev->widths_honoured = 1;
        pdev->stroke_colour_separate = 1;
    }
    // The base class has a member of the same name, hidden by the device's own, hence the
    // qualified name. It is set before kdev_psdf_put_params so the new level is in place when the
    // base parameters are handled.
    pdev->kx_device_psdf::CompatibilityLevel = cl;
    if (cl < 1.2f) pdev->cff_fonts_allowed = 0;
    code = kdev_psdf_put_params(pdev, plist);
    if (code < 0) return code;

    const char* model_name = pdev->color_info.cm_name;
    int& ccs = pdev->params.ColorConversionStrategy;
    // A device without a model name matches nothing, so the CMYK, sRGB and Gray strategies are
    // then refused and UseDeviceDependentColor ends up as Gray.
    const auto model_is = [&](const char* n) { return model_name && std::strcmp(model_name, n) == 0; };
    // From here on a strategy that does not fit is reported and replaced, not turned into an
    // error. This one falls back to the value from before the put. The order of the tests matters,
    // since the ForImages case becomes UseDeviceIndependentColor and then has to reach the next
    // test, which turns UseCIEColor on.
    if ((ccs == ccs_CMYK && !model_is("DeviceCMYK")) || (ccs == ccs_sRGB && !model_is("DeviceRGB")) ||
        (ccs == ccs_Gray && !model_is("DeviceGray"))) {
        pdf_message(pdev, "ColorConversionStrategy is incompatible to ProcessColorModel.\n");
        ccs = old_ccs;
    }
    if (ccs == ccs_UseDeviceIndependentColorForImages && !pdev->UseCIEColor) {
        pdf_message(pdev, "UseDeviceDependentColorForImages is not supported. Use UseDeviceIndependentColor.\n");
        ccs = ccs_UseDeviceIndependentColor;
    }
    if (ccs == ccs_UseDeviceIndependentColor && !pdev->UseCIEColor) {
        pdf_message(pdev, "Set UseCIEColor for UseDeviceIndependentColor to work properly.\n");
        pdev->UseCIEColor = 1;
    }
    if (ccs == ccs_UseDeviceDependentColor) {
        if (model_is("DeviceCMYK")) {
            pdf_message(pdev, "Replacing the deprecated device parameter value UseDeviceDependentColor with CMYK.\n");
            ccs = ccs_CMYK;
        } else if (model_is("DeviceRGB")) {
            pdf_message(pdev, "Replacing the deprecated device parameter value UseDeviceDependentColor with sRGB.\n");
            ccs = ccs_sRGB;
        } else {
            pdf_message(pdev, "Replacing the deprecated device parameter value UseDeviceDependentColor with Gray.\n");
            ccs = ccs_Gray;
        }
    }
    if (pdev->HaveTrueTypes && pdev->language_version == psdf_version_level2)
        pdev->language_version = psdf_version_level2_with_TT;
    if (pdev->width > 14670 || pdev->height > 14670) {
        // Both resolutions are divided by the same factor, taken from the side that is further
        // over the limit, so the proportions are kept. A width of 29340 at 720 gives a factor of 2
        // and a resolution of 360.
        const double f = std::max(pdev->width / 14670.0, pdev->height / 14670.0);
        kx_device_set_resolution(pdev, static_cast<float>(pdev->HWResolution[0] / f),
                                 static_cast<float>(pdev->HWResolution[1] / f));
    }
    if (pdev->FirstObjectNumber != saved->FirstObjectNumber && pdev->xref_file.file) {
        std::rewind(pdev->xref_file.file);
        pdf_xref_reset(pdev);
        // The numbered Catalog and Info are replaced in the named objects,
        // which do not free them; the old records are freed here.
        cos_dict_t* old[3] = {pdev->Catalog, pdev->Info, pdev->Pages};
        code = pdf_initialize_ids(pdev);
        for (cos_dict_t* o : old)
            if (o) cos_free(o, "pdf_initialize_ids");
        if (code < 0) return code;
    }
    // Rounds to a whole number of tenths before going to double. 1.4f widened directly would be
    // 1.39999998; here it becomes 14.5, is cut to 14 and divided to give 1.4.
    pdev->CompatibilityLevel = static_cast<int>(cl * 10.0f + 0.5f) / 10.0;
    return 0;
}

}  // namespace

int kdev_pdf_get_params(kx_device* dev, kq_param_list* plist) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    // The base class's copy of the level is refreshed from the device's own one first, so that
    // kdev_psdf_get_params does not work with a stale value.
    pdev->kx_device_psdf::CompatibilityLevel = static_cast<float>(pdev->CompatibilityLevel);
    int code = kdev_psdf_get_params(dev, plist);
    if (code < 0) return code;
    const int cdv = 5000;
    if ((code = param_write_int(plist, "CoreDistVersion", &cdv)) < 0) return code;
    const float cl = static_cast<float>(pdev->CompatibilityLevel);
    if ((code = param_write_float(plist, "CompatibilityLevel", &cl)) < 0) return code;
    if (pdev->ps2write_mode) {
        code = param_write_string(plist, "OPDFReadProcsetPath", &pdev->OPDFReadProcsetPath);
    } else {
        const bool f = pdev->ForOPDFRead != 0;
        code = param_write_bool(plist, "ForOPDFRead", &f);
    }
    if (code < 0) return code;
    // The two pseudo-parameters have no stored value. They are answered with null, and only where
    // param_requested gives a positive result.
    if (param_requested(plist, "pdfmark") > 0 && (code = param_write_null(plist, "pdfmark")) < 0)
        return code;
    if (param_requested(plist, "DSC") > 0 && (code = param_write_null(plist, "DSC")) < 0)
        return code;
    return pdf_write_items(pdev, plist);
}

int kdev_pdf_put_params(kx_device* dev, kq_param_list* plist) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    kq_memory_t* mem = pdev->memory;
    auto* saved = static_cast<kx_device_pdf*>(
        static_cast<void*>(kq_alloc_bytes(mem, sizeof(kx_device_pdf), "saved kx_device_pdf")));
    if (!saved) return_error(kq_error_vmerror);
    // A byte copy, not a second device: its strings and arrays are the very ones the live device
    // points at. Until the put is decided both share them, and afterwards either
    // pdf_restore_params or pdf_drop_replaced settles which side's data is freed. The copy has to
    // be made before anything is changed.
    std::memcpy(static_cast<void*>(saved), static_cast<const void*>(pdev), sizeof *pdev);
    const kq_param_string old_owner = pdev->OwnerPassword;
    int code = pdf_put_params_checked(pdev, plist, saved);
    if (code < 0) {
        pdf_restore_params(pdev, saved);
    } else {
        // The keys are computed at open: a new owner password cannot take
        // effect in a document already begun.
        const kq_param_string& now = pdev->OwnerPassword;
        // Compared by content, since the same password put again arrives as a new allocation. The
        // size test before memcmp keeps it from being called with null pointers when both are
        // empty.
        const bool changed = now.size != old_owner.size ||
                             (now.size && std::memcmp(now.data, old_owner.data, now.size) != 0);
        if (changed && pdev->is_open) {
            pdf_message(pdev, pdev->PageCount != 0
                                  ? "Owner Password changed mid-job, ignoring.\n"
                                  : "Owner Password changed while the document is open, ignoring.\n");
            kq_param_string* pw = &pdev->OwnerPassword;
            // The refused password is released only if it is a separate allocation; otherwise the
            // old one would be freed while still in use.
            if (pw->data != old_owner.data) pdf_free_item(mem, pit_string, pw);
            *pw = old_owner;
            // With both sides holding the same pointer, pdf_drop_replaced sees no change and
            // leaves the password that stays in force alone.
            saved->OwnerPassword = old_owner;
        }
        pdf_drop_replaced(pdev, saved);
    }
    // Frees only the block of the copy. The data its fields point at has been dealt with above or
    // still belongs to the live device.
    kq_free_object(mem, saved, "saved kx_device_pdf");
    return code;
}

// Frees the strings and arrays the parameters hold (at close), passwords
// wiped first.
void pdf_release_params(kx_device_pdf* pdev) {
    pdf_security_wipe(pdev);
    // Each field is reset as it is freed, so a second release finds null pointers and does
    // nothing.
    for (const pdf_param_item& it : pdf_param_items)
        if (pdf_item_owns_data(it.type)) pdf_free_item(pdf_param_memory(pdev), it.type, it.field(pdev));
    // The procset path has no row in the table, so the loop does not reach it.
    pdf_free_param_data(pdf_param_memory(pdev), &pdev->OPDFReadProcsetPath, 1);
}

}  // namespace corvane
