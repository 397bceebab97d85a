// Which font resource a source font's text goes to.  The resource attached
// to the font is kept while its encoding and its font copy can take the
// text's glyphs; otherwise a resource of the same kind that can is searched
// for, and only then a new one is made (a standard font, a simple or CID
// font with a copy of the source, or a Type 3 font).  For glyph texts the
// codes are chosen here, a known encoding first.
//
// The font cache ties each source font (by id) to its current resource and
// keeps the glyphs already placed there and the font's real advances.  An
// element registers itself with its font's free notification and goes away
// with the font.
//
// Codes, CIDs and glyph numbers taken from the text are checked against the
// size of every array they index (sizes fixed by the font's kind, never by
// the text); one out of range ends the attempt with -21, which sends the
// text to the default machinery.
#include <cmath>
#include <cstring>
#include <limits>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/cid_font.h"
#include "base/font/known_encodings.h"
#include "base/font/type0.h"
#include "base/fontwrite/copied_font.h"
#include "base/memory/memory.h"
#include "base/truetype/type42.h"

namespace corvane {

namespace {

// The device stores the list head as an untyped pointer, so typed access goes through a cast here.
// An empty cache gives null.
pdf_font_cache_elem_t* pfc_head(const kx_device_pdf* pdev) {
    return static_cast<pdf_font_cache_elem_t*>(pdev->font_cache);
}

// Clearing both pointers after the free matters: pdf_attached_font_resource frees and reallocates
// through this function, and a failed reallocation must leave the element with null arrays rather
// than dangling ones.
void pfc_free_arrays(kq_memory_t* mem, pdf_font_cache_elem_t* e) {
    if (e->glyph_usage) kq_free_object(mem, e->glyph_usage, "alloc_font_cache_elem_arrays");
    if (e->real_widths) kq_free_object(mem, e->real_widths, "alloc_font_cache_elem_arrays");
    e->glyph_usage = nullptr;
    e->real_widths = nullptr;
}

// One bit per character, rounded up to whole bytes: 256 characters take (256 + 7) / 8 = 32 bytes,
// 10 take 17 / 8 = 2, and none take 0.
std::uint32_t pfc_usage_bytes(const pdf_font_cache_elem_t* e) {
    return (static_cast<std::uint32_t>(e->num_chars) + 7) / 8;
}

// Doubles per width entry: x and y for Type 3 fonts, else one.
std::uint64_t pfc_widths_bytes(const pdf_font_cache_elem_t* e) {
    // A 256-entry table of 8-byte doubles is 4096 bytes for a Type 3 font and 2048 for others. The
    // product is 64-bit so that a huge CIDCount cannot wrap before the caller compares it with the
    // allocator's limit.
    const std::uint64_t stride = e->font && e->font->FontType == ft_user_defined ? 2 : 1;
    return static_cast<std::uint64_t>(e->num_widths) * stride * sizeof(double);
}

// Allocates both arrays or neither, zeroed, and stores them in the element only once both exist. A
// zero size is not an error: it leaves that pointer null, as for the widths of a composite font.
// Old arrays are overwritten without being freed, so the caller must release them first.
int alloc_font_cache_elem_arrays(kx_device_pdf* pdev, pdf_font_cache_elem_t* e) {
    kq_memory_t* mem = pdev->memory;
    const std::uint32_t ubytes = pfc_usage_bytes(e);
    const std::uint64_t wbytes = pfc_widths_bytes(e);
    // The allocator takes a 32-bit size, and the cast further down would cut a larger one short. A
    // CIDCount of 0x20000000 already needs 2^32 bytes of widths and is refused.
    if (wbytes > std::numeric_limits<std::uint32_t>::max()) return_error(kq_error_vmerror);
    auto* usage = ubytes ? static_cast<std::uint8_t*>(kq_alloc_bytes(mem, ubytes, "alloc_font_cache_elem_arrays"))
                         : nullptr;
    auto* widths = wbytes ? static_cast<double*>(
                                kq_alloc_bytes(mem, static_cast<std::uint32_t>(wbytes), "alloc_font_cache_elem_arrays"))
                          : nullptr;
    // A null pointer counts as a failure only if bytes were asked for; whichever array did succeed
    // is given back.
    if ((ubytes && !usage) || (wbytes && !widths)) {
        if (usage) kq_free_object(mem, usage, "alloc_font_cache_elem_arrays");
        if (widths) kq_free_object(mem, widths, "alloc_font_cache_elem_arrays");
        return_error(kq_error_vmerror);
    }
    if (usage) std::memset(usage, 0, ubytes);
    if (widths) std::memset(widths, 0, static_cast<std::size_t>(wbytes));
    e->glyph_usage = usage;
    e->real_widths = widths;
    return 0;
}

// Bits run from the high end of each byte: character 10 is in byte 10 >> 3 = 1 under mask 0x80 >>
// 2 = 0x20. There is no range check, so n must be within the element's num_chars and the array
// must exist.
bool pfc_bit(const std::uint8_t* bits, int n) { return (bits[n >> 3] & (0x80 >> (n & 7))) != 0; }
void pfc_set_bit(std::uint8_t* bits, int n) { bits[n >> 3] |= static_cast<std::uint8_t>(0x80 >> (n & 7)); }

// Points at the glyph member of the first pending pair. The glyphs are not contiguous, so whoever
// reads on from here must step by sizeof(pdf_char_glyph_pair_t), as pfc_copy_can_take tells the
// copy routine.
kq_glyph* pfc_pending_glyphs(pdf_char_glyph_pairs_t* cgp) { return &cgp->s[cgp->unused_offset].glyph; }

// The copy of a resource can take the text's pending glyphs: 1, 0, or -28.
int pfc_copy_can_take(pdf_font_resource_t* pdfont, kq_font* font, pdf_char_glyph_pairs_t* cgp) {
    // Tests the pending glyphs only, since the others are already marked as placed in the attached
    // resource. A resource without a font copy can take nothing.
    kq_font* cfont = pdf_font_resource_font(pdfont, false);
    if (!cfont) return 0;
    const int code = kq_copied_can_copy_glyphs(cfont, font, pfc_pending_glyphs(cgp), cgp->num_unused_chars,
                                               static_cast<int>(sizeof(pdf_char_glyph_pair_t)), true);
    // Only this error is passed on and ends the caller's work. Any other failure means just that
    // this copy is unsuitable, so the caller goes on to look for another resource.
    if (code == kq_error_unregistered) return code;
    return code > 0 ? 1 : 0;
}

bool pfc_is_simple_type(int FontType) {
    return FontType == ft_encrypted || FontType == ft_encrypted2 || FontType == ft_user_defined ||
           FontType == ft_TrueType;
}

// The known glyph of a glyph's name, or kq_no_glyph.
kq_glyph pfc_known_glyph(kq_font* font, kq_glyph glyph) {
    // A glyph whose name cannot be had, or comes back without data, counts as unknown, which makes
    // the unencoded path give up on the known encodings for the whole text.
    kq_const_string_name name{};
    if (font->procs.glyph_name(font, glyph, &name) < 0 || !name.data) return kq_no_glyph;
    return kq_c_name_glyph(name.data, name.size);
}

// True if code c is free in known encoding ei: either nothing is encoded there or the glyph is
// named .notdef. The length is compared first, so memcmp reads exactly seven bytes.
bool pfc_is_notdef_in(int ei, int c) {
    const kq_glyph g = kq_c_known_encode(static_cast<kq_char>(c), ei);
    if (g == kq_no_glyph) return true;
    kq_const_string_name name{};
    return kq_c_glyph_name(g, &name) >= 0 && name.size == 7 && std::memcmp(name.data, ".notdef", 7) == 0;
}

}  // namespace

// ---- The cache --------------------------------------------------------------------------

std::uint64_t pdf_font_cache_elem_id(const kq_font* font) { return font->id; }

// Returns the address of the link that points to the element, not the element itself, so the list
// head and a next field are handled alike. Null means that the font has no element. The match is
// by font id, not by font address.
pdf_font_cache_elem_t** pdf_locate_font_cache_elem(kx_device_pdf* pdev, kq_font* font) {
    const std::uint64_t id = pdf_font_cache_elem_id(font);
    auto** pe = reinterpret_cast<pdf_font_cache_elem_t**>(&pdev->font_cache);
    for (; *pe; pe = &(*pe)->next) {
        if ((*pe)->font_id == id) return pe;
    }
    return nullptr;
}

// Fixes the array lengths from the font's kind alone; every later index into glyph_usage or
// real_widths is checked against them. CID fonts are sized by CIDCount, and a zero or negative
// count gives empty arrays. A composite font has 65536 usage bits (8192 bytes) but no widths.
void font_cache_elem_array_sizes(const kq_font* font, int* num_widths, int* num_chars) {
    switch (font->FontType) {
    case ft_composite:
        *num_widths = 0;
        *num_chars = 65536;
        break;
    case ft_encrypted:
    case ft_encrypted2:
    case ft_user_defined:
    case 4:    // disk-based Type 1
    case 14:   // Type 1 with CharStrings of its own kind
    case ft_TrueType:
        *num_widths = *num_chars = 256;
        break;
    case ft_CID_encrypted: {
        const int n = static_cast<const kq_font_cid0*>(font)->cidata.CIDCount;
        *num_widths = *num_chars = n > 0 ? n : 0;
        break;
    }
    case ft_CID_TrueType: {
        const int n = static_cast<const kq_font_cid2*>(font)->cidata.CIDCount;
        *num_widths = *num_chars = n > 0 ? n : 0;
        break;
    }
    default:
        *num_widths = *num_chars = 65536;
        break;
    }
}

// Runs as the font's notification callback, with the cache element as its data. A non-null
// event_data is some other event and is ignored; null makes the element go away. The element is
// freed here, so nothing may use it or its arrays after the call.
int pdf_notify_remove_font(void* proc_data, void* event_data) {
    if (event_data) return 0;
    auto* e = static_cast<pdf_font_cache_elem_t*>(proc_data);
    kx_device_pdf* pdev = e->pdev;
    // The resource's font copies outlive the source and its font directory
    // (freed with the interpreter before the document ends): they keep none.
    if (e->pdfont && e->font) {
        for (const bool complete : {false, true}) {
            kq_font* copy = pdf_font_resource_font(e->pdfont, complete);
            // Only a copy that shares the source's directory is cut loose; the source font itself
            // and copies with another directory, or none, are left alone.
            if (copy && copy != e->font && copy->dir == e->font->dir) copy->dir = nullptr;
        }
    }
    // The element must be out of the list before it is freed, or the next lookup would walk
    // through freed memory.
    for (auto** pe = reinterpret_cast<pdf_font_cache_elem_t**>(&pdev->font_cache); *pe; pe = &(*pe)->next) {
        if (*pe == e) {
            *pe = e->next;
            break;
        }
    }
    pfc_free_arrays(pdev->memory, e);
    kq_free_object(pdev->memory, e, "pdf_remove_font_cache_elem");
    return 0;
}

void pdf_free_font_cache(kx_device_pdf* pdev) {
    pdf_font_cache_elem_t* e = pfc_head(pdev);
    // The head is cleared before the elements are freed, so the device never points at an element
    // that is already gone.
    pdev->font_cache = nullptr;
    while (e) {
        // The link is read first because the element is freed before the loop moves on.
        pdf_font_cache_elem_t* next = e->next;
        // The font outlives the device: it must not call back into freed memory.
        kq_font_notify_unregister(e->font, pdf_notify_remove_font, e);
        pfc_free_arrays(pdev->memory, e);
        kq_free_object(pdev->memory, e, "pdf_remove_font_cache_elem");
        e = next;
    }
}

// Counts by walking the list, so the cost grows with the number of cached fonts.
int pdf_font_cache_size(const kx_device_pdf* pdev) {
    int n = 0;
    for (const pdf_font_cache_elem_t* e = pfc_head(pdev); e; e = e->next) ++n;
    return n;
}

// Makes pdfont the current resource of the font, creating the cache element on first use. The
// arrays are not allocated here but on the first pdf_attached_font_resource call that asks for one
// of them. The resource must be of the font's own type.
int pdf_attach_font_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t* pdfont) {
    if (pdfont->FontType != font->FontType) return_error(kq_error_unregistered);
    pdf_font_cache_elem_t** pe = pdf_locate_font_cache_elem(pdev, font);
    if (pe) {
        pdf_font_cache_elem_t* e = *pe;
        // Usage bits and widths describe glyphs placed in the old resource. Carried over to
        // another one, they would make store_glyphs leave out glyphs that the new copy does not
        // have yet. Attaching the same resource again keeps them.
        if (e->pdfont != pdfont) {
            e->pdfont = pdfont;
            if (e->glyph_usage) std::memset(e->glyph_usage, 0, pfc_usage_bytes(e));
            if (e->real_widths) std::memset(e->real_widths, 0, static_cast<std::size_t>(pfc_widths_bytes(e)));
        }
        return 0;
    }
    auto* e = static_cast<pdf_font_cache_elem_t*>(
        kq_alloc_bytes(pdev->memory, sizeof(pdf_font_cache_elem_t), "pdf_attach_font_resource"));
    if (!e) return_error(kq_error_vmerror);
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->font_id = pdf_font_cache_elem_id(font);
    font_cache_elem_array_sizes(font, &e->num_widths, &e->num_chars);
    e->pdfont = pdfont;
    e->pdev = pdev;
    e->font = font;
    // Registration comes before linking, so a failure only has to free the element. Once
    // registered, the element is always in the list, where the callback expects to find it.
    const int code = kq_font_notify_register(font, pdf_notify_remove_font, e);
    if (code < 0) {
        kq_free_object(pdev->memory, e, "pdf_attach_font_resource");
        return code;
    }
    e->next = pfc_head(pdev);
    pdev->font_cache = e;
    return 0;
}

// Looks up the font's current resource and, if asked, its arrays. A font without an element is not
// an error: the pointers come back null and the counts 0. Any output may be null if the caller has
// no use for it.
int pdf_attached_font_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** pdfont,
                               std::uint8_t** glyph_usage, double** real_widths, int* num_chars,
                               int* num_widths) {
    pdf_font_cache_elem_t** pe = pdf_locate_font_cache_elem(pdev, font);
    pdf_font_cache_elem_t* e = pe ? *pe : nullptr;
    // Arrays are made only when a caller wants one, and always as a pair, so if either is missing
    // both are rebuilt. A length of zero is allowed for, as otherwise a composite font, which has
    // no widths, would lose its usage bits on every call.
    if (e && (glyph_usage || real_widths) &&
        ((e->num_chars > 0 && !e->glyph_usage) || (e->num_widths > 0 && !e->real_widths))) {
        pfc_free_arrays(pdev->memory, e);
        const int code = alloc_font_cache_elem_arrays(pdev, e);
        if (code < 0) return code;
    }
    if (pdfont) *pdfont = e ? e->pdfont : nullptr;
    if (glyph_usage) *glyph_usage = e ? e->glyph_usage : nullptr;
    if (real_widths) *real_widths = e ? e->real_widths : nullptr;
    if (num_chars) *num_chars = e ? e->num_chars : 0;
    if (num_widths) *num_widths = e ? e->num_widths : 0;
    return 0;
}

// ---- Kinds and encodings -----------------------------------------------------------------

bool pdf_is_simple_font(const kq_font* font) { return pfc_is_simple_type(font->FontType); }

// The two CID types are resources of their own kind (rt_cid_font) and are matched by
// CIDSystemInfo, not by an Encoding array.
bool pdf_is_CID_font(const kq_font* font) {
    return font->FontType == ft_CID_encrypted || font->FontType == ft_CID_TrueType;
}

// Reduces an encoding index to one that may be used as BaseEncoding. In ps2write mode everything
// but ISOLatin1 becomes 0. Otherwise the three named PDF encodings stay as they are, and whatever
// else comes in becomes WinAnsi.
int pdf_refine_encoding_index(const kx_device_pdf* pdev, int index, bool is_standard) {
    if (pdev->ps2write_mode) return index == ENCODING_INDEX_ISOLATIN1 ? index : 0;
    switch (index) {
    case ENCODING_INDEX_WINANSI:
    case ENCODING_INDEX_MACROMAN:
    case ENCODING_INDEX_MACEXPERT:
        return index;
    case ENCODING_INDEX_STANDARD:
        // The standard encoding is kept only where the caller passes true, as it does for standard
        // and Type 3 fonts. The simple fonts made with a descriptor pass false and get WinAnsi
        // instead.
        if (is_standard) return index;
        [[fallthrough]];
    default:
        return ENCODING_INDEX_WINANSI;
    }
}

// An empty slot accepts any glyph and a filled one only the glyph it holds. If slot 65 holds A,
// the pair (65, A) passes and (65, B) fails the whole text; if slot 65 is empty, both pass.
bool pdf_check_encoding_compatibility(const pdf_font_resource_t* pdfont, const pdf_char_glyph_pair_t* pairs,
                                      int num_chars) {
    const pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    if (!enc) return false;
    for (int i = 0; i < num_chars; ++i) {
        if (pairs[i].chr >= 256) return false;   // no such code in a simple font
        const kq_glyph g = enc[pairs[i].chr].glyph;
        if (g != kq_no_glyph && g != pairs[i].glyph) return false;
    }
    return true;
}

// Decides by kind whether the resource can show the text under the codes it has. Composite fonts
// compare CMap names, simple fonts compare code by code, and CID fonts ignore the pairs and
// compare only the CIDSystemInfo of the font and of the copy.
bool pdf_is_compatible_encoding(kx_device_pdf*, pdf_font_resource_t* pdfont, kq_font* font,
                                const pdf_char_glyph_pair_t* pairs, int num_chars) {
    switch (pdfont->FontType) {
    case ft_composite: {
        if (font->FontType != ft_composite) return false;
        const auto* f0 = static_cast<const kq_font_type0*>(font);
        // Only a Type 0 font that maps through a CMap has a name to compare. The later
        // static_cast-based reads of CMap also depend on this test.
        if (f0->FMapType != 9 || !f0->CMap) return false;
        const kq_const_string& a = pdfont->u.type0.CMapName;
        const kq_const_string& b = f0->CMap->CMapName;
        return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
    }
    case ft_user_defined:
        if (!pdfont->u.simple.Encoding) return false;
        [[fallthrough]];
    case ft_encrypted:
    case ft_encrypted2:
    case ft_TrueType:
        return pdf_check_encoding_compatibility(pdfont, pairs, num_chars);
    case ft_CID_encrypted:
    case ft_CID_TrueType: {
        kq_font* cfont = pdf_font_resource_font(pdfont, false);
        // The resource's character collection is read from its font copy, so without one there is
        // nothing to match against.
        if (!cfont) return false;
        return kq_is_CIDSystemInfo_compatible(kq_font_cid_system_info(font), kq_font_cid_system_info(cfont));
    }
    default:
        return false;
    }
}

// ---- Glyphs tables -----------------------------------------------------------------------

int pdf_alloc_text_glyphs_table(kq_memory_t* mem, pdf_char_glyph_pairs_t** pcgp, int num_chars) {
    // One block holds the header and 2 * num_chars pairs. The first half, from s[0], takes all
    // distinct characters; the second, from s[num_chars], takes those still to be placed in the
    // font. For 3 characters the halves are s[0..2] and s[3..5]. Since it is a single block, one
    // free releases it all.
    if (num_chars < 0) return_error(kq_error_rangecheck);
    const std::uint64_t bytes =
        sizeof(pdf_char_glyph_pairs_t) + 2 * static_cast<std::uint64_t>(num_chars) * sizeof(pdf_char_glyph_pair_t);
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return_error(kq_error_vmerror);
    auto* block = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(bytes), "pdf_alloc_text_glyphs_table"));
    if (!block) return_error(kq_error_vmerror);
    auto* cgp = reinterpret_cast<pdf_char_glyph_pairs_t*>(block);
    cgp->num_all_chars = 0;
    cgp->num_unused_chars = 0;
    // This offset doubles as the capacity of each half, and store_glyphs checks both counts
    // against it.
    cgp->unused_offset = num_chars;
    cgp->s = reinterpret_cast<pdf_char_glyph_pair_t*>(block + sizeof(pdf_char_glyph_pairs_t));
    *pcgp = cgp;
    return 0;
}

void pdf_free_text_glyphs_table(kq_memory_t* mem, pdf_char_glyph_pairs_t* cgp) {
    if (cgp) kq_free_object(mem, cgp, "pdf_text_release");
}

// Records a code once in the full list and, unless its usage bit is set, once in the pending list.
// For the codes a, a, b in a table of 3, s[0..1] become a, b and s[3..4] the same; if a is already
// used, only b is pending, at s[3].
int store_glyphs(pdf_char_glyph_pairs_t* cgp, const std::uint8_t* glyph_usage, int char_cache_size,
                 kq_char char_code, kq_glyph glyph, int usage_index) {
    int i;
    for (i = 0; i < cgp->num_all_chars; ++i) {
        // Codes are matched without looking at the glyph, so the first glyph stored for a code
        // stays.
        if (cgp->s[i].chr == char_code) break;
    }
    if (i == cgp->num_all_chars) {
        // The full list must not grow into the pending half that starts at unused_offset.
        if (cgp->num_all_chars >= cgp->unused_offset) return_error(kq_error_unregistered);
        cgp->s[cgp->num_all_chars++] = {char_code, glyph};
    }
    // A used character needs no new copy. A null usage array, or an index outside it, counts as
    // not used, so the character goes on to the pending list.
    if (glyph_usage && usage_index >= 0 && usage_index < char_cache_size && pfc_bit(glyph_usage, usage_index))
        return 0;
    pdf_char_glyph_pair_t* p = cgp->s + cgp->unused_offset;
    for (i = 0; i < cgp->num_unused_chars; ++i) {
        if (p[i].chr == char_code) return 0;
    }
    if (cgp->num_unused_chars >= cgp->unused_offset) return_error(kq_error_unregistered);
    p[cgp->num_unused_chars++] = {char_code, glyph};
    return 0;
}

// Returns 0 with a character, 2 at the end of the text, or a negative error. Simple fonts take one
// byte per character and advance the index here; other kinds leave both decoding and advancing to
// the font's own procedure.
int pdf_next_char_glyph(kq_text_enum_t* penum, kq_font* font, kq_char* pchar, kq_glyph* pglyph) {
    if (penum->index >= penum->text.size) return 2;
    if (pdf_is_simple_font(font)) {
        const std::uint8_t c = penum->text.data.bytes[penum->index++];
        *pchar = c;
        *pglyph = font->procs.encode_char(font, c, GLYPH_SPACE_NAME);
        return 0;
    }
    return font->procs.next_char_glyph(penum, pchar, pglyph);
}

// ---- Finding and making resources --------------------------------------------------------

int pdf_find_font_resource(kx_device_pdf* pdev, kq_font* font, int rtype, pdf_font_resource_t** ppdfont,
                           pdf_char_glyph_pairs_t* cgp, bool compatible_encoding) {
    // Walks every chain of the resource type and takes the first match, returning 1; 0 means that
    // none fits. The checks run from type through encoding to the font copy, so the glyph
    // comparison is made only for resources that have passed the rest.
    for (int i = 0; i < NUM_RESOURCE_CHAINS; ++i) {
        for (pdf_resource_t* pres = pdev->resources[rtype][i]; pres; pres = pres->next) {
            auto* pdfont = reinterpret_cast<pdf_font_resource_t*>(pres);
            if (pdfont->FontType != font->FontType) continue;
            if (font->FontType == ft_composite) {
                const auto* f0 = static_cast<const kq_font_type0*>(font);
                pdf_font_resource_t* desc = pdfont->u.type0.DescendantFont;
                // A Type 0 resource is judged through its descendant. The fdep_size test must come
                // first, because FDepVector[0] is read below.
                if (!desc || f0->fdep_size == 0 || !f0->CMap) continue;
                kq_font* cfont = pdf_font_resource_font(desc, false);
                if (!cfont) continue;
                // The same descendant: its copy takes no glyph of the font's first descendant amiss.
                const int same = kq_copied_can_copy_glyphs(cfont, f0->FDepVector[0], nullptr, 0,
                                                           static_cast<int>(sizeof(kq_glyph)), true);
                if (same == kq_error_unregistered) return same;
                if (same <= 0) continue;
                const kq_const_string& n = pdfont->u.type0.CMapName;
                // Writing direction is taken from the CMap name: one ending in "-V", such as
                // Identity-V, fits only a font whose CMap has WMode 1, and any other name only a
                // font whose WMode is not 1. The size test keeps the read inside names shorter
                // than two characters.
                const bool vertical = n.size >= 2 && std::memcmp(n.data + n.size - 2, "-V", 2) == 0;
                if (vertical != (f0->CMap->WMode == 1)) continue;
                *ppdfont = pdfont;
                return 1;
            }
            if (!pdf_is_CID_font(font)) {
                if (compatible_encoding) {
                    if (!pdf_is_compatible_encoding(pdev, pdfont, font, cgp->s, cgp->num_all_chars)) continue;
                } else {
                    // Without a fixed encoding, only types whose glyphs can be given new codes are
                    // considered, which leaves out Type 3.
                    if (pdfont->FontType != ft_encrypted && pdfont->FontType != ft_encrypted2 &&
                        pdfont->FontType != ft_TrueType)
                        continue;
                    const pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
                    if (!enc) continue;
                    // One shared glyph is enough: the text's codes are provisional here, and
                    // pdf_reserve_char_code_in_pdfont chooses the real ones later. The codes in
                    // cgp are therefore not looked at.
                    bool any = false;
                    for (int k = 0; k < cgp->num_all_chars && !any; ++k) {
                        for (int c = 0; c < 256; ++c) {
                            if (enc[c].glyph == cgp->s[k].glyph) {
                                any = true;
                                break;
                            }
                        }
                    }
                    if (!any) continue;
                }
            } else if (!pdf_is_compatible_encoding(pdev, pdfont, font, cgp->s, cgp->num_all_chars)) {
                continue;
            }
            // A negative result ends the search, while 0 only moves on to the next resource.
            const int code = pfc_copy_can_take(pdfont, font, cgp);
            if (code < 0) return code;
            if (code == 0) continue;
            *ppdfont = pdfont;
            return 1;
        }
    }
    return 0;
}

// Makes a Type 3 resource with empty caches, no glyph procedures yet, and the source font's box
// and matrix. The output is set only on success.
int pdf_make_font3_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** ppdfont) {
    pdf_font_resource_t* pdfont = nullptr;
    int code = font_resource_encoded_alloc(pdev, &pdfont, font->id, ft_user_defined, pdf_write_contents_bitmap);
    if (code < 0) return code;
    const auto* bfont = static_cast<const kq_font_base*>(font);
    std::memset(pdfont->u.simple.s.type3.cached, 0, sizeof pdfont->u.simple.s.type3.cached);
    pdfont->u.simple.s.type3.bitmap_font = 0;
    pdfont->u.simple.BaseEncoding = pdf_refine_encoding_index(pdev, bfont->nearest_encoding_index, true);
    pdfont->u.simple.s.type3.char_procs = nullptr;
    pdfont->u.simple.s.type3.FontBBox = bfont->FontBBox;
    kq_matrix m = font->FontMatrix;
    // A matrix of very small entries is scaled up (keeping its shape) so that
    // glyph procedures written in it keep their precision.  The entries are
    // floats: 0.0001 is stored a little below it, and ten times it must count
    // as 0.001, so the bound allows for that rounding.
    double e[4] = {m.xx, m.xy, m.yx, m.yy};
    const auto tiny = [](double v) { return std::fabs(v) < 0.001 - 1e-9; };
    // An all-zero matrix would stay tiny however often it was multiplied, and the loop would never
    // end.
    if (!(e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0)) {
        // Scaling stops once any one entry reaches the bound, and all four are multiplied together
        // so that their ratios hold. Entries of 0.00001 take two rounds, through 0.0001 to about
        // 0.001; the usual 0.001 takes none.
        while (tiny(e[0]) && tiny(e[1]) && tiny(e[2]) && tiny(e[3])) {
            for (double& v : e) v *= 10;
        }
    }
    m.xx = static_cast<float>(e[0]);
    m.xy = static_cast<float>(e[1]);
    m.yx = static_cast<float>(e[2]);
    m.yy = static_cast<float>(e[3]);
    pdfont->u.simple.s.type3.FontMatrix = m;
    pdfont->u.simple.s.type3.Resources = cos_dict_alloc(pdev, "pdf_make_font3_resource");
    if (!pdfont->u.simple.s.type3.Resources) {
        // The half-made resource is withdrawn, so that no later search can find a Type 3 font
        // without its Resources.
        pdf_forget_resource(pdev, &pdfont->common, rt_font);
        return_error(kq_error_vmerror);
    }
    *ppdfont = pdfont;
    return 0;
}

// Makes a resource for a font that no existing one suits. It returns 1 for a new resource, 0 if
// the shared standard font could be used after all, or a negative error. The output feature checks
// come first, so a refused font leaves nothing allocated.
int pdf_make_font_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** ppdfont,
                           pdf_char_glyph_pairs_t* cgp) {
    const int FontType = font->FontType;
    auto* bfont = static_cast<kq_font_base*>(font);
    switch (FontType) {
    case ft_CID_TrueType:
    case ft_TrueType:
        if (pdev->language_version < psdf_version_level2_with_TT) return_error(kq_error_undefined);
        break;
    case ft_encrypted2:
        if (!pdev->cff_fonts_allowed) return_error(kq_error_undefined);
        break;
    default:
        break;
    }
    if (pdf_is_CID_font(font) && pdev->ps2write_mode && !pdev->HaveCIDSystem) return_error(kq_error_undefined);
    // A Type 3 font has no program to embed or to compare with a standard
    // font: its resource is made at once.
    if (FontType == ft_user_defined) {
        const int code = pdf_make_font3_resource(pdev, font, ppdfont);
        return code < 0 ? code : 1;
    }

    // Set by the embedding test and meaningful only for a standard font, where it selects the
    // table row. It is range checked again before use.
    int index = -1;
    const int embed = pdf_font_embed_status(pdev, font, &index, cgp->s, cgp->num_all_chars);
    if (embed < 0) return embed;
    if (pdev->CompatibilityLevel < 1.3 && FontType == ft_CID_TrueType && embed != FONT_EMBED_NO)
        return_error(kq_error_rangecheck);

    if (embed == FONT_EMBED_STANDARD) {
        pdf_standard_font_t* table = pdf_standard_fonts(pdev);
        if (!table || index < 0 || index >= PDF_NUM_STANDARD_FONTS) return_error(kq_error_unregistered);
        pdf_standard_font_t* psf = &table[index];
        // The row remembers one resource for each standard font. If its encoding clashes with this
        // text, another resource is made for the same standard font, and the third argument below
        // tells the allocator whether the row was still empty.
        if (psf->pdfont && pdf_is_compatible_encoding(pdev, psf->pdfont, font, cgp->s, cgp->num_all_chars)) {
            *ppdfont = psf->pdfont;
            return 0;
        }
        pdf_font_resource_t* pdfont = nullptr;
        const int code = pdf_font_std_alloc(pdev, &pdfont, psf->pdfont == nullptr, font->id, bfont, index);
        if (code < 0) return code;
        pdfont->u.simple.BaseEncoding = pdf_refine_encoding_index(pdev, bfont->nearest_encoding_index, true);
        *ppdfont = pdfont;
        return 1;
    }

    // A value of -1 means no base encoding. It remains so for CID fonts and for TrueType fonts
    // outside ps2write mode.
    int BaseEncoding = -1;
    switch (FontType) {
    case ft_CID_encrypted:
    case ft_CID_TrueType:
        break;
    case ft_encrypted:
    case ft_encrypted2:
        BaseEncoding = pdf_refine_encoding_index(pdev, bfont->nearest_encoding_index, false);
        break;
    case ft_TrueType:
        if (pdev->ps2write_mode) {
            BaseEncoding = pdf_refine_encoding_index(pdev, bfont->nearest_encoding_index, false);
        } else if (embed == FONT_EMBED_YES && pdev->CompatibilityLevel <= 1.2) {
            // Old readers take the codes straight to glyph indices.
            for (int c = 0; c < 256; ++c) {
                const kq_glyph g = font->procs.encode_char(font, static_cast<kq_char>(c), GLYPH_SPACE_INDEX);
                if (g == kq_no_glyph) continue;
                // Each of the 256 codes that has a glyph must map to an index from 0 to 255. A
                // font that puts a code on glyph 300 is refused here, before a descriptor exists.
                if (g < kq_min_glyph_index || g > kq_min_glyph_index + 255) return_error(kq_error_rangecheck);
            }
        }
        break;
    default:
        return_error(kq_error_invalidfont);
    }

    pdf_font_descriptor_t* pfd = nullptr;
    // The descriptor comes first because both allocators below take it. It holds the font copy and
    // is told whether the font will be embedded.
    int code = pdf_font_descriptor_alloc(pdev, &pfd, font, embed == FONT_EMBED_YES);
    if (code < 0) return code;
    pdf_font_resource_t* pdfont = nullptr;
    if (pdf_is_CID_font(font)) {
        code = pdf_font_cidfont_alloc(pdev, &pdfont, font->id, pfd);
    } else {
        code = pdf_font_simple_alloc(pdev, &pdfont, font->id, pfd);
        if (code >= 0) {
            pdfont->u.simple.BaseEncoding = BaseEncoding;
            // A font without a directory has no glyph marking procedure to hand on.
            pdfont->mark_glyph = font->dir ? font->dir->mark_glyph : nullptr;
        }
    }
    if (code < 0) return code;
    *ppdfont = pdfont;

    if (pdev->PDFA && FontType == ft_TrueType) {
        kq_font* cfont = pdf_font_resource_font(pdfont, false);
        // PDF/A output also needs the width of .notdef, so it is entered at code 0 and code 0 is
        // marked used (0x80 is the first bit). This is done only if the copy has a .notdef and the
        // resource has both arrays.
        const kq_glyph notdef = cfont ? copied_get_notdef(cfont) : kq_no_glyph;
        if (notdef != kq_no_glyph && pdfont->Widths && pdfont->used) {
            pdf_glyph_widths_t widths{};
            code = pdf_glyph_widths(pdfont, font->WMode, notdef, font, &widths, nullptr);
            if (code < 0) return code;
            pdfont->Widths[0] = widths.Width.w;
            pdfont->used[0] |= 0x80;
        }
    }
    return 1;
}

// Settles the resource for text whose codes are already fixed in cgp. The order is: the resource
// passed in, the one attached to the base font, any resource found by search, and last a new one.
// Except where the resource passed in is kept, the result is attached to the font before
// returning.
int pdf_obtain_font_resource_encoded(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** ppdfont,
                                     pdf_char_glyph_pairs_t* cgp) {
    pdf_font_resource_t* refused = nullptr;
    if (*ppdfont) {
        // Type 3 resources skip the copy test and are judged by their encoding alone.
        int can = 1;
        if ((*ppdfont)->FontType != ft_user_defined) {
            can = pfc_copy_can_take(*ppdfont, font, cgp);
            if (can < 0) return can;
        }
        if (can > 0 && pdf_is_compatible_encoding(pdev, *ppdfont, font, cgp->s, cgp->num_all_chars)) return 0;
        // Remembered so that the lookup through the base font does not pick the very resource that
        // was just turned down. When the font is its own base, that lookup would return exactly
        // this one.
        refused = *ppdfont;
        *ppdfont = nullptr;
    }
    kq_font* base_font = font;
    bool same_encoding = false;
    // Climbs towards the original font while each step passes same_font for the property asked
    // for, so that fonts derived from one source can share a resource. A font that is its own base
    // ends the climb.
    while (base_font->base != base_font && (base_font->procs.same_font(base_font, base_font->base, 1) & 1))
        base_font = base_font->base;
    if (base_font != font) same_encoding = (font->procs.same_font(font, base_font, 4) & 4) != 0;

    pdf_font_resource_t* pdfont = nullptr;
    int code = pdf_attached_font_resource(pdev, base_font, &pdfont, nullptr, nullptr, nullptr, nullptr);
    if (code < 0) return code;
    if (pdfont && pdfont != refused && pdfont->FontType == font->FontType &&
        pdf_is_compatible_encoding(pdev, pdfont, font, cgp->s, cgp->num_all_chars)) {
        *ppdfont = pdfont;
        return pdf_attach_font_resource(pdev, font, pdfont);
    }
    pdfont = nullptr;
    code = pdf_find_font_resource(pdev, base_font, pdf_is_CID_font(font) ? rt_cid_font : rt_font, &pdfont, cgp, true);
    if (code < 0) return code;
    if (code == 0) {
        code = pdf_make_font_resource(pdev, base_font, &pdfont, cgp);
        if (code < 0) return code;
    }
    // The base font is tied to the resource too, if its encoding agrees, so that another font
    // derived from it finds the resource at the lookup above without a search.
    if (base_font != font && same_encoding) {
        code = pdf_attach_font_resource(pdev, base_font, pdfont);
        if (code < 0) return code;
    }
    *ppdfont = pdfont;
    return pdf_attach_font_resource(pdev, font, pdfont);
}

// Encoded entry point for simple and CID fonts. It walks the text once to fill the glyph table,
// settles the resource, then walks again to mark the glyphs as used. A composite font must be
// broken down to its descendants before it gets here.
int pdf_obtain_font_resource(pdf_text_enum_t* penum, const kq_const_string* pstr, pdf_font_resource_t** ppdfont) {
    auto* pdev = static_cast<kx_device_pdf*>(penum->dev);
    kq_font* font = penum->current_font;
    if (font->FontType == ft_composite) return_error(kq_error_unregistered);
    std::uint8_t* glyph_usage = nullptr;
    double* real_widths = nullptr;
    int char_cache_size = 0, width_cache_size = 0;
    int code = pdf_attached_font_resource(pdev, font, ppdfont, &glyph_usage, &real_widths, &char_cache_size,
                                          &width_cache_size);
    if (code < 0) return code;
    const bool cid = !pdf_is_simple_font(font);
    // Walks the string: each code or CID with its glyph.
    auto walk = [&](auto&& each) -> int {
        // Working on a copy of the enumerator leaves penum->index where it was, so the text can be
        // walked twice and then processed as usual.
        pdf_text_enum_t scan = *penum;
        if (pstr) {
            // Only the bits that name the text's source are replaced; the rest of the operation
            // flags stay as they were.
            scan.text.operation = TEXT_FROM_STRING | (penum->text.operation & ~TEXT_FROM_ANY);
            scan.text.data.bytes = pstr->data;
            scan.text.size = pstr->size;
            scan.index = 0;
        }
        for (;;) {
            kq_char c = kq_no_char;
            kq_glyph g = kq_no_glyph;
            const int r = pdf_next_char_glyph(&scan, font, &c, &g);
            if (r < 0) return r;
            if (r == 2) return 0;
            int n;
            if (!cid) {
                // A code without a glyph has nothing to copy or mark, and is skipped.
                if (g == kq_no_glyph) continue;
                n = static_cast<int>(c);
            } else {
                // Simple fonts index the usage bits by code, CID fonts by CID. The limit keeps the
                // CID within a non-negative int.
                if (g < kq_min_cid_glyph || g - kq_min_cid_glyph > 0x7fffffffu) return_error(kq_error_rangecheck);
                n = static_cast<int>(g - kq_min_cid_glyph);
            }
            const int e = each(c, g, n);
            if (e < 0) return e;
        }
    };
    // The table belongs to the enumerator: once built, it is used again by later calls for the
    // same text.
    if (!penum->cgp) {
        const std::uint32_t size = pstr ? pstr->size : penum->text.size;
        // Halving the limit keeps twice the size within an int, so that sums such as unused_offset
        // + num_unused_chars cannot overflow.
        if (size > 0x7fffffffu / 2) return_error(kq_error_vmerror);
        code = pdf_alloc_text_glyphs_table(penum->memory, &penum->cgp, static_cast<int>(size));
        if (code < 0) return code;
        code = walk([&](kq_char c, kq_glyph g, int n) -> int {
            if (glyph_usage && n >= char_cache_size) return 0;
            return store_glyphs(penum->cgp, glyph_usage, char_cache_size, c, g, n);
        });
        if (code < 0) return code;
    }
    code = pdf_obtain_font_resource_encoded(pdev, font, ppdfont, penum->cgp);
    if (code < 0) return code;
    // The arrays must be fetched again: the attach may just have created the element, in which
    // case there were none before, or have cleared them for a new resource. Marking any earlier
    // would lose the bits.
    code = pdf_attached_font_resource(pdev, font, nullptr, &glyph_usage, &real_widths, &char_cache_size,
                                      &width_cache_size);
    if (code < 0) return code;
    return walk([&](kq_char, kq_glyph, int n) -> int {
        if (glyph_usage && n >= 0 && n < char_cache_size) pfc_set_bit(glyph_usage, n);
        return 0;
    });
}

// Gives a glyph a code in an existing resource. A code from this text is used first, then one the
// resource's Encoding already has, then a free slot after the last reserved code. Codes up to 255
// are entered in cgp; 256 or more tells the caller that the resource is full.
int pdf_reserve_char_code_in_pdfont(pdf_font_resource_t* pdfont, pdf_char_glyph_pairs_t* cgp, kq_glyph glyph,
                                    int* last_reserved_char) {
    for (int i = 0; i < cgp->num_all_chars; ++i) {
        if (cgp->s[i].glyph == glyph) return static_cast<int>(cgp->s[i].chr);
    }
    const pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    int ch = -1;
    for (int c = 0; c < 256 && enc; ++c) {
        if (enc[c].glyph == glyph) {
            ch = c;
            break;
        }
    }
    if (ch < 0) {
        const int last = *last_reserved_char;
        // Near the end there is nothing left to search: after 254 comes 255, and after 255 comes
        // 256, which means full.
        if (last >= 254) {
            ch = last + 1;
        } else {
            const int pref = pdfont->u.simple.preferred_encoding_index;
            if (pref >= 0 && enc) {
                for (int c = last + 1; c < 256; ++c) {
                    // A slot that is also unused in the preferred encoding is taken first, so that
                    // codes with a usual meaning there stay free for their own glyphs.
                    if (enc[c].glyph == kq_no_glyph && pfc_is_notdef_in(pref, c)) {
                        ch = c;
                        break;
                    }
                }
            }
            if (ch < 0) {
                // Failing that, the first empty slot will do. Both searches start after the last
                // reserved code, so two new glyphs of one text do not get the same slot.
                for (int c = last + 1; c <= 254 && enc; ++c) {
                    if (enc[c].glyph == kq_no_glyph) {
                        ch = c;
                        break;
                    }
                }
            }
            if (ch < 0) ch = 255;
        }
        *last_reserved_char = ch;
    }
    if (ch <= 255) {
        const int code = store_glyphs(cgp, nullptr, 0, static_cast<kq_char>(ch), glyph, ch);
        if (code < 0) return code;
    }
    return ch;
}

// Entry point for text given as glyphs. It chooses a code for each glyph and writes it into the
// bytes of pstr, which must therefore be writable and as long as gdata. Codes come from a known
// encoding if one covers all glyphs, else from a resource that shares a glyph, else they are
// counted up from 0.
int pdf_obtain_font_resource_unencoded(pdf_text_enum_t* penum, kq_const_string* pstr,
                                       pdf_font_resource_t** ppdfont, const kq_glyph* gdata) {
    auto* pdev = static_cast<kx_device_pdf*>(penum->dev);
    kq_font* font = penum->current_font;
    if (font->FontType == ft_composite || !pdf_is_simple_font(font)) return_error(kq_error_unregistered);
    auto* buf = const_cast<std::uint8_t*>(pstr->data);
    const int n = static_cast<int>(pstr->size);
    std::uint8_t* glyph_usage = nullptr;
    double* real_widths = nullptr;
    int char_cache_size = 0, width_cache_size = 0;
    int code = pdf_attached_font_resource(pdev, font, ppdfont, &glyph_usage, &real_widths, &char_cache_size,
                                          &width_cache_size);
    if (code < 0) return code;
    int preferred = *ppdfont && pfc_is_simple_type((*ppdfont)->FontType)
                        ? (*ppdfont)->u.simple.preferred_encoding_index
                        : -1;
    if (!penum->cgp) {
        code = pdf_alloc_text_glyphs_table(penum->memory, &penum->cgp, n);
        if (code < 0) return code;
        pdf_char_glyph_pairs_t* cgp = penum->cgp;
        // Every name a known glyph name: try the known encodings.
        bool known = true;
        // One glyph without a known name rules out every known encoding, so the loop stops at the
        // first.
        for (int i = 0; i < n && known; ++i) known = pfc_known_glyph(font, gdata[i]) != kq_no_glyph;
        bool fitted = false;
        if (known) {
            const int nearest = static_cast<kq_font_base*>(font)->nearest_encoding_index;
            // The search starts at the font's nearest encoding and wraps round: with 5 encodings
            // and a nearest of 2, the order is 2, 3, 4, 0, 1. A negative index starts it at 0.
            const int start = nearest < 0 ? 0 : nearest % kq_c_known_encoding_count;
            for (int k = 0; k < kq_c_known_encoding_count && !fitted; ++k) {
                const int ei = (start + k) % kq_c_known_encoding_count;
                if (ei > ENCODING_INDEX_MACROMAN) continue;
                preferred = ei;
                // A first pass only checks that each glyph has a code below 256. Nothing is
                // written to buf or cgp until the encoding is known to cover them all.
                bool all = true;
                for (int i = 0; i < n && all; ++i) {
                    const kq_char c = kq_c_decode(pfc_known_glyph(font, gdata[i]), ei);
                    all = c != kq_no_char && c < 256;
                }
                if (!all) continue;
                fitted = true;
                for (int i = 0; i < n; ++i) {
                    const kq_char c = kq_c_decode(pfc_known_glyph(font, gdata[i]), ei);
                    buf[i] = static_cast<std::uint8_t>(c);
                    code = store_glyphs(cgp, glyph_usage, char_cache_size, c, gdata[i], static_cast<int>(c));
                    if (code < 0) return code;
                }
            }
        }
        if (!fitted) {
            // A resource that holds one of the glyphs already, else codes from 0.
            cgp->num_all_chars = cgp->num_unused_chars = 0;
            for (int i = 0; i < n; ++i) {
                bool seen = false;
                // Repeated glyphs are entered once. The position in the text serves as a temporary
                // code, because the search below compares glyphs only.
                for (int j = 0; j < i && !seen; ++j) seen = gdata[j] == gdata[i];
                if (seen) continue;
                cgp->s[cgp->num_all_chars++] = {static_cast<kq_char>(i), gdata[i]};
                cgp->s[cgp->unused_offset + cgp->num_unused_chars++] = {static_cast<kq_char>(i), gdata[i]};
            }
            pdf_font_resource_t* found = nullptr;
            code = pdf_find_font_resource(pdev, font, rt_font, &found, cgp, false);
            if (code < 0) return code;
            bool reserved = false;
            if (code > 0) {
                code = pdf_attach_font_resource(pdev, font, found);
                if (code < 0) return code;
                *ppdfont = found;
                // The temporary pairs must go first: pdf_reserve_char_code_in_pdfont looks in cgp
                // before anything else and would hand back the text positions as real codes.
                cgp->num_all_chars = cgp->num_unused_chars = 0;
                // The counter is worked on locally and stored only if every glyph got a code, so a
                // failed attempt uses up no codes in the resource.
                int last = found->u.simple.last_reserved_char;
                reserved = true;
                for (int i = 0; i < n; ++i) {
                    const int c = pdf_reserve_char_code_in_pdfont(found, cgp, gdata[i], &last);
                    if (c < 0) return c;
                    if (c > 255) {
                        reserved = false;
                        break;
                    }
                    buf[i] = static_cast<std::uint8_t>(c);
                }
                if (reserved) found->u.simple.last_reserved_char = last;
            }
            if (!reserved) {
                // Drops the temporary pairs, or those from an attempt that ran out of codes, which
                // would otherwise mix with the new numbering.
                cgp->num_all_chars = cgp->num_unused_chars = 0;
                int next = 0;
                for (int i = 0; i < n; ++i) {
                    int c = -1;
                    // A repeated glyph gets its earlier code again: glyphs A, B, A are written as
                    // 0, 1, 0. A text with more than 256 different glyphs cannot be shown with one
                    // simple font and ends in the error below.
                    for (int j = 0; j < cgp->num_all_chars; ++j) {
                        if (cgp->s[j].glyph == gdata[i]) c = static_cast<int>(cgp->s[j].chr);
                    }
                    if (c < 0) {
                        c = next++;
                        if (c > 255) return_error(kq_error_unregistered);
                        code = store_glyphs(cgp, nullptr, 0, static_cast<kq_char>(c), gdata[i], c);
                        if (code < 0) return code;
                    }
                    buf[i] = static_cast<std::uint8_t>(c);
                }
                if (*ppdfont && pfc_is_simple_type((*ppdfont)->FontType))
                    (*ppdfont)->u.simple.last_reserved_char = next - 1;
            }
        }
    } else {
        // A later part of the same text: the codes the table gave its glyphs.
        for (int i = 0; i < n; ++i) {
            // A glyph that the table does not hold is an error here, not a reason to add a code,
            // since the table was settled with the first part.
            int c = -1;
            for (int j = 0; j < penum->cgp->num_all_chars && c < 0; ++j) {
                if (penum->cgp->s[j].glyph == gdata[i]) c = static_cast<int>(penum->cgp->s[j].chr);
            }
            if (c < 0 || c > 255) return_error(kq_error_unregistered);
            buf[i] = static_cast<std::uint8_t>(c);
        }
    }
    code = pdf_obtain_font_resource_encoded(pdev, font, ppdfont, penum->cgp);
    if (code < 0) return code;
    // Stored once the final resource is known. A later text of glyphs reads it back, and
    // pdf_reserve_char_code_in_pdfont uses it to choose slots.
    if (pfc_is_simple_type((*ppdfont)->FontType)) (*ppdfont)->u.simple.preferred_encoding_index = preferred;
    // Fetched again for the same reason as in pdf_obtain_font_resource: attaching can create or
    // clear the arrays.
    code = pdf_attached_font_resource(pdev, font, nullptr, &glyph_usage, &real_widths, &char_cache_size,
                                      &width_cache_size);
    if (code < 0) return code;
    for (int i = 0; i < n; ++i) {
        if (buf[i] >= char_cache_size) return_error(kq_error_rangecheck);
        if (glyph_usage) pfc_set_bit(glyph_usage, buf[i]);
    }
    return 0;
}

// The descendant's counterpart of the encoded search: keep the attached resource if its copy can
// take the pending glyphs, else look for one with a matching CIDSystemInfo, else make one. The
// attached resource needs no encoding test, as its codes are CIDs.
int pdf_obtain_cidfont_resource(kx_device_pdf* pdev, kq_font* subfont, pdf_font_resource_t** ppdsubf,
                                pdf_char_glyph_pairs_t* cgp) {
    int code = pdf_attached_font_resource(pdev, subfont, ppdsubf, nullptr, nullptr, nullptr, nullptr);
    if (code < 0) return code;
    if (*ppdsubf) {
        code = pfc_copy_can_take(*ppdsubf, subfont, cgp);
        if (code < 0) return code;
        if (code > 0) return 0;
        *ppdsubf = nullptr;
    }
    code = pdf_find_font_resource(pdev, subfont, rt_cid_font, ppdsubf, cgp, true);
    if (code < 0) return code;
    if (code == 0) {
        code = pdf_make_font_resource(pdev, subfont, ppdsubf, cgp);
        if (code < 0) return code;
    }
    return pdf_attach_font_resource(pdev, subfont, *ppdsubf);
}

// Finds or makes the Type 0 resource that shows a CID font through a given CMap. One descendant
// can have several parents, for example one for each writing direction, and remembers only the
// last one used.
int pdf_obtain_parent_type0_font_resource(kx_device_pdf* pdev, pdf_font_resource_t* pdsubf, std::uint32_t font_index,
                                          const kq_const_string* CMapName, pdf_font_resource_t** pdfont) {
    const auto same_name = [](const kq_const_string& a, const kq_const_string* b) {
        return a.size == b->size && (a.size == 0 || std::memcmp(a.data, b->data, a.size) == 0);
    };
    pdf_font_resource_t* parent = pdsubf->u.cidfont.parent;
    if (parent && static_cast<std::uint32_t>(parent->u.type0.font_index) == font_index &&
        same_name(parent->u.type0.CMapName, CMapName)) {
        *pdfont = parent;
        return 0;
    }
    pdf_font_resource_t* found = nullptr;
    // The search is made only if a parent was recorded before; a descendant without one goes
    // straight to a new Type 0 font.
    if (parent) {
        const std::uint32_t base = pdsubf->BaseFont.size;
        for (int i = 0; i < NUM_RESOURCE_CHAINS && !found; ++i) {
            for (pdf_resource_t* pres = pdev->resources[rt_font][i]; pres; pres = pres->next) {
                auto* p = reinterpret_cast<pdf_font_resource_t*>(pres);
                if (p->FontType != ft_composite || p->u.type0.DescendantFont != pdsubf) continue;
                if (static_cast<std::uint32_t>(p->u.type0.font_index) != font_index) continue;
                // The parent's BaseFont is expected to be the descendant's name, one separator and
                // the CMap name. For a descendant name of 10 characters and Identity-H that is 10
                // + 1 + 10 = 21, with the CMap part starting at offset 11. Comparing sizes first
                // keeps the memcmp within the name.
                if (p->BaseFont.size != base + 1 + CMapName->size) continue;
                if (CMapName->size && std::memcmp(p->BaseFont.data + base + 1, CMapName->data, CMapName->size) != 0)
                    continue;
                found = p;
                break;
            }
        }
    }
    if (!found) {
        const int code = pdf_font_type0_alloc(pdev, &found, pdsubf->common.rid + 1, pdsubf, CMapName);
        if (code < 0) return code;
        found->u.type0.font_index = static_cast<int>(font_index);
    }
    // Recorded for found and new parents alike, so that the next text with the same CMap and font
    // index takes the quick path at the top.
    pdsubf->u.cidfont.parent = found;
    *pdfont = found;
    return 0;
}

}  // namespace corvane
