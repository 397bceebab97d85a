// The PDL font object: creation, binding to a library font, cloning,
// freeing, the segment scanner of font headers, resident font data and
// glyph names (see pl_font.h).

#include "pl/pl_font.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/font/char_cache.h"
#include "base/stream/file_stream.h"
#include "base/stream/romfs.h"
#include "base/stream/stream.h"
#include "pl/pl_dict.h"
#include "pl/pl_font_internal.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

// The pointer fields of pl_font_t, by kind and offset, as the memory manager needs them. Offsets
// are stored in 16 bits, so a listed field has to lie within the first 64 KB of the struct.
const gc_ptr_element_t font_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_font_t, pfont))},
    {kq_ptr_kind_string, static_cast<std::uint16_t>(offsetof(pl_font_t, header))},
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_font_t, glyphs.table))},
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(offsetof(pl_font_t, char_glyphs.table))},
};
// The 4 is the number of elements in font_ptrs and must change with that array.
const gc_struct_data_t font_ptr_data = {4, 0, nullptr, font_ptrs};

const gc_ptr_element_t glyph_ptrs[] = {
    {kq_ptr_kind_string, static_cast<std::uint16_t>(offsetof(pl_font_glyph_t, data))},
};
// The 1 is the element count of glyph_ptrs, described once for both glyph element types below.
const gc_struct_data_t glyph_ptr_data = {1, 0, nullptr, glyph_ptrs};

}  // namespace

const kq_struct_type_t st_pl_font = kq_make_struct_type<pl_font_t>("pl_font_t", nullptr, &font_ptr_data);
const kq_struct_type_t st_pl_font_glyph_element =
    kq_make_struct_type<pl_font_glyph_t>("pl_font_glyph_t[]", nullptr, &glyph_ptr_data);
// Same layout, name and pointer table as the type above, but a separate object, so the two can be
// told apart by address.
const kq_struct_type_t st_pl_font_glyph_element_f =
    kq_make_struct_type<pl_font_glyph_t>("pl_font_glyph_t[]", nullptr, &glyph_ptr_data);

// A zero code is not reported as such: pl_font_scan_segments returns illegal_font_data in its
// place. A zero illegal_font_segment lets segments of unknown id be skipped.
const pl_font_offset_errors_t pl_font_offset_errors_pcl = {-10, 0, 0, 0, 0, 0, 0, 0, 0};
// Every code is negative and distinct, so a caller can tell the causes apart, and an unknown
// segment ends the scan with an error.
const pl_font_offset_errors_t pl_font_offset_errors_pxl = {-966, -963, -965, -964, -962,
                                                           -961, -960, -959, -958};

// Keeps both forms of the pitch in step. An inch is 7200 hundredths of a point, and the count is
// itself times 100, hence 720000: cp 600 gives 1200, or 12 characters per inch. Zero stays zero
// instead of dividing.
void pl_fp_set_pitch_cp(pl_font_params_t* params, double cp) {
    params->pitch.cp = cp;
    params->pitch.per_inch_x100 = cp == 0 ? 0 : 720000.0 / cp;
}

// The inverse of pl_fp_set_pitch_cp, with the same constant: 1000, or 10 per inch, gives a cp of
// 720.
void pl_fp_set_pitch_per_inch_x100(pl_font_params_t* params, double per_inch_x100) {
    params->pitch.per_inch_x100 = per_inch_x100;
    params->pitch.cp = per_inch_x100 == 0 ? 0 : 720000.0 / per_inch_x100;
}

// ---- Creation and binding ----------------------------------------------------------------

pl_font_t* pl_alloc_font(kq_memory_t* memory, const char* client_name) {
    void* p = kq_alloc_struct(memory, &st_pl_font, client_name);
    if (p == nullptr)
        return nullptr;
    // The bytes are cleared, then the object is constructed in place, which starts its lifetime
    // and applies any default member initialisers. pl_free_font depends on the null pointers when
    // it is handed a half-built font.
    std::memset(p, 0, sizeof(pl_font_t));
    auto* plfont = ::new (p) pl_font_t{};
    plfont->pfont = nullptr;
    plfont->header = nullptr;
    plfont->header_in_image = false;
    plfont->font_file = nullptr;
    plfont->font_file_loaded = false;
    plfont->orientation = 0;
    plfont->bold_fraction = 0;
    plfont->allow_vertical_substitutes = false;
    plfont->resolution = {0, 0};
    plfont->params.proportional_spacing = true;
    std::memset(plfont->character_complement, 0xff, sizeof(plfont->character_complement));
    // -1 marks a segment not found. Zero cannot serve for that, because pl_load_tt_font_from_bytes
    // uses 0 as a real GT offset.
    plfont->offsets = {-1, -1, -1};
    plfont->pts_per_inch = 72.0f;
    // Remembered so that later frees and reloads of the font's data use the memory it was created
    // with.
    plfont->memory = memory;
    return plfont;
}

namespace {

// Copies at most sizeof(chars) - 1 bytes, so there is room for the final zero; a longer name is
// cut and a null name becomes empty. With `dashes`, "My Font" is stored as "My-Font".
void set_font_name(kq_font_name* dest, const char* name, bool dashes) {
    std::uint32_t n = 0;
    for (; name != nullptr && name[n] != 0 && n < sizeof(dest->chars) - 1; ++n) {
        const char c = name[n];
        dest->chars[n] = static_cast<std::uint8_t>(dashes && c == ' ' ? '-' : c);
    }
    dest->chars[n] = 0;
    dest->size = n;
}

}  // namespace

// Sets the part common to all kinds and ties the two objects together. It runs before the fill-in
// function of the kind, which overwrites some of these values, such as the matrix of an
// Intellifont. It always returns 0.
int pl_fill_in_font(kq_font* pfont, pl_font_t* plfont, kq_font_dir* dir, kq_memory_t* memory,
                    const char* font_name) {
    plfont->pfont = pfont;
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    pfont->FontMatrix = identity;
    pfont->orig_FontMatrix = identity;
    // Unlinked until the font is defined; font_is_defined reads a non-null prev as a sign of
    // membership in the directory's list.
    pfont->next = pfont->prev = nullptr;
    pfont->memory = memory;
    pfont->dir = dir;
    kq_font_notify_init(pfont);
    pfont->base = pfont;
    // The way back from the library font to the pl_font_t, for procedures that are given just the
    // former.
    pfont->client_data = plfont;
    pfont->WMode = 0;
    pfont->PaintType = 0;
    pfont->StrokeWidth = 0;
    pfont->is_cached = 0;
    pfont->id = kq_next_ids(memory, 1);
    // These are the general procedures. The pl_*_init_procs call of the kind comes later and has
    // the last word on those it sets.
    pfont->procs.init_fstack = kq_default_init_fstack;
    pfont->procs.next_char_glyph = kq_default_next_char_glyph;
    pfont->procs.glyph_name = pl_glyph_name;
    pfont->procs.decode_glyph = pl_decode_glyph;
    pfont->procs.define_font = kq_no_define_font;
    pfont->procs.make_font = kq_no_make_font;
    pfont->procs.font_info = kq_default_font_info;
    pfont->procs.glyph_info = kq_default_glyph_info;
    pfont->procs.glyph_outline = kq_no_glyph_outline;
    // A same_font already present is kept, so the field must hold null or a valid procedure when
    // this function is entered.
    if (pfont->procs.same_font == nullptr)
        pfont->procs.same_font = kq_default_same_font;
    // font_name gets dashes for spaces, while key_name keeps the name as given.
    set_font_name(&pfont->font_name, font_name, true);
    set_font_name(&pfont->key_name, font_name, false);
    return 0;
}

namespace {

// Drops the top bit so that the signed id cannot come out negative: 0x8000000000000005 becomes 5.
// The null xvalues means there is no extended id array.
void set_uid(kq_font_base* pfont, std::uint64_t unique_id) {
    pfont->UID.id = static_cast<std::int64_t>(unique_id & 0x7fffffffffffffffULL);
    pfont->UID.xvalues = nullptr;
}

}  // namespace

// Completes a font already given to pl_fill_in_font. A bitmap font keeps the identity matrix set
// there.
void pl_fill_in_bitmap_font(kq_font_base* pfont, std::uint64_t unique_id) {
    pfont->FontType = ft_user_defined;
    pfont->BitmapWidths = 1;
    // ExactSize, InBetweenSize and TransformedChar are nonzero for this kind alone; the two
    // scalable kinds below set them to 0.
    pfont->ExactSize = 1;
    pfont->InBetweenSize = 1;
    pfont->TransformedChar = 2;
    pl_bitmap_init_procs(pfont);
    pfont->FontBBox = kq_rect{{0, 0}, {0, 0}};
    set_uid(pfont, unique_id);
    pfont->encoding_index = 1;
    pfont->nearest_encoding_index = 1;
}

void pl_fill_in_intelli_font(kq_font_base* pfont, std::uint64_t unique_id) {
    // Design units: 8782 per em, origin at (2980, 5380).
    const double s = 1.0 / 8782.0;
    // Scales and shifts in one step: the design point (2980, 5380) maps to (0, 0), and (11762,
    // 5380), one em to the right, maps to (1, 0).
    const kq_matrix m{static_cast<float>(s), 0, 0, static_cast<float>(s), static_cast<float>(-2980.0 * s),
                      static_cast<float>(-5380.0 * s)};
    // Replaces the identity matrix from pl_fill_in_font, so calling the two in the other order
    // would lose the scale.
    pfont->FontMatrix = m;
    pfont->orig_FontMatrix = m;
    pfont->FontType = ft_MicroType;
    pfont->BitmapWidths = 1;
    pfont->ExactSize = 0;
    pfont->InBetweenSize = 0;
    pfont->TransformedChar = 0;
    pfont->FontBBox = kq_rect{{0, 0}, {0, 0}};
    set_uid(pfont, unique_id);
    pfont->encoding_index = 1;
    pfont->nearest_encoding_index = 1;
    pl_intelli_init_procs(pfont);
}

// `data` is the buffer of a whole font file, or null for a font whose data comes in segments and
// glyphs. On a negative result nothing is freed here; both callers then release the font through
// pl_free_font.
int pl_fill_in_tt_font(kq_font_type42* pfont, void* data, std::uint64_t unique_id) {
    pfont->FontType = ft_TrueType;
    pfont->BitmapWidths = 1;
    pfont->ExactSize = 0;
    pfont->InBetweenSize = 0;
    pfont->TransformedChar = 0;
    pfont->FontBBox = kq_rect{{0, 0}, {0, 0}};
    set_uid(pfont, unique_id);
    pfont->encoding_index = 1;
    pfont->nearest_encoding_index = 1;
    pfont->proc_data = data;
    pl_tt_init_procs(pfont);
    const int code = kq_type42_font_init(pfont, 0);
    // An error from the Type 42 setup ends the work before pl_tt_finish_init, so a font that
    // failed here is not complete.
    if (code < 0)
        return code;
    // The flag is true when there is no whole-file buffer behind the font.
    pl_tt_finish_init(pfont, data == nullptr);
    return 0;
}

// ---- Freeing -------------------------------------------------------------------------------

namespace {

// A font counts as defined when it heads the directory's list or has a predecessor in it. Both
// tests are needed, because the head has no prev. A font that was filled in but not defined fails
// both.
bool font_is_defined(const kq_font* pfont) {
    return pfont->dir != nullptr && (pfont->dir->orig == pfont || pfont->prev != nullptr);
}

// Removes every reference before the memory goes: first the directory's, if the font was defined,
// then the character caches', then the object itself. Freeing first would leave those pointing at
// dead memory.
void free_library_font(kq_font* pfont) {
    if (pfont == nullptr)
        return;
    if (font_is_defined(pfont))
        kq_purge_font(pfont);
    // Done for undefined fonts too, since this step does not depend on the directory entry.
    kq_purge_font_from_char_caches_completely(pfont);
    kq_free_object(pfont->memory, pfont, "pl_free_font(library font)");
}

}  // namespace

// Frees a font with all it owns, and accepts null and half-built fonts, which lets pl_clone_font
// use it on failure. The signature matches pl_dict_value_free_proc_t, so it can serve as the free
// procedure of a font dictionary.
void pl_free_font(kq_memory_t* memory, void* vplfont, const char* client_name) {
    auto* plfont = static_cast<pl_font_t*>(vplfont);
    if (plfont == nullptr)
        return;
    // The parts were allocated from the font's own memory when it has one, so they go back there.
    kq_memory_t* tmem = plfont->memory ? plfont->memory : memory;
    // Permanent data means that the header and the character bytes belong to someone else. The
    // tables that point to them are still freed below.
    if (!plfont->data_are_permanent) {
        if (plfont->glyphs.table != nullptr) {
            // Walks all `size` slots, not `used` ones, because filled slots may lie anywhere in
            // the table; empty ones have null data.
            for (std::uint32_t i = 0; i < plfont->glyphs.size; ++i)
                if (plfont->glyphs.table[i].data != nullptr)
                    kq_free_object(tmem, plfont->glyphs.table[i].data, client_name);
        }
        // A header inside the image was not allocated, so it is merely forgotten.
        if (plfont->header != nullptr && !plfont->header_in_image)
            kq_free_object(tmem, plfont->header, client_name);
    }
    plfont->header = nullptr;
    plfont->header_in_image = false;
    if (plfont->glyphs.table != nullptr)
        kq_free_object(tmem, plfont->glyphs.table, client_name);
    plfont->glyphs = {};
    if (plfont->char_glyphs.table != nullptr)
        kq_free_object(tmem, plfont->char_glyphs.table, client_name);
    plfont->char_glyphs = {};
    free_library_font(plfont->pfont);
    plfont->pfont = nullptr;
    if (plfont->font_file != nullptr)
        kq_free_object(tmem, plfont->font_file, client_name);
    kq_free_object(memory, plfont, client_name);
}

// ---- Segments ------------------------------------------------------------------------------

int pl_font_scan_segments(kq_memory_t*, pl_font_t* plfont, int technology_offset,
                          std::int64_t segments_start, std::int64_t segments_end, bool large_sizes,
                          const pl_font_offset_errors_t* errors) {
    // Picks the specific error, or illegal_font_data when the caller's table has 0 for it, so that
    // a failed check does not return 0 by way of an unset code.
    auto code_of = [errors](int code) { return code != 0 ? code : errors->illegal_font_data; };
    const int e_data = errors->illegal_font_data;
    const std::uint8_t* header = plfont->header;
    const std::int64_t hsize = plfont->header_size;
    // A segment header is a 2-byte id and a size of 4 or 2 bytes.
    const std::int64_t seg_header = large_sizes ? 6 : 4;
    // The segments occupy [segments_start, segments_end) inside the header bytes. All later reads
    // depend on these bounds.
    if (header == nullptr || segments_start < 0 || segments_end > hsize || segments_start > segments_end)
        return e_data;
    // The last segment must be the null segment of size 0.
    if (segments_end - seg_header >= 0) {
        // Looks at the end before walking from the start. With 4-byte segment headers and an end
        // of 100, bytes 96 to 99 must be FF FF 00 00.
        const std::uint8_t* last = header + segments_end - seg_header;
        if (pl_get_uint16(last) != 0xffff)
            return code_of(errors->missing_required_segment);
        const std::uint32_t size = large_sizes ? pl_get_uint32(last + 2) : pl_get_uint16(last + 2);
        if (size != 0)
            return code_of(errors->illegal_null_segment_size);
    }
    // Two bytes are read, the technology and the one after it, so both must lie inside the header.
    if (technology_offset < 0 || technology_offset + 1 >= hsize)
        return code_of(errors->illegal_font_header_fields);
    const int technology = header[technology_offset];
    if ((technology != plfst_TrueType && technology != plfst_bitmap) || header[technology_offset + 1] != 0)
        return code_of(errors->illegal_font_header_fields);
    // Too short for even the null segment. The check above may have read bytes ahead of
    // segments_start in that case, so this one is still needed.
    if (segments_end - segments_start < seg_header)
        return code_of(errors->missing_required_segment);

    // Set by the one segment that a kind cannot do without: BR for a bitmap font, GT for a
    // TrueType font.
    bool found_required = false;
    std::int64_t pos = segments_start;
    // Each round moves on by at least a segment header, so the loop ends even when sizes are 0.
    while (pos < segments_end) {
        if (pos + seg_header > segments_end)
            return e_data;
        const std::uint8_t* seg = header + pos;
        const std::uint32_t id = pl_get_uint16(seg);
        const std::int64_t size = large_sizes ? pl_get_uint32(seg + 2) : pl_get_uint16(seg + 2);
        const std::uint8_t* data = seg + seg_header;
        // Past this point the cases may read `size` bytes of data. The sum is made in 64 bits, so
        // a 32-bit size near its maximum cannot wrap and pass.
        if (pos + seg_header + size > segments_end)
            return e_data;
        switch (id) {
        case 0x5649:   // "VI"
            break;
        case 0xffff:   // the null segment: only at the end
            // A null segment ahead of the end is an error and does not cut the scan short.
            if (pos + seg_header != segments_end)
                return e_data;
            break;
        case 0x4343:   // "CC"
            if (size != 8)
                return e_data;
            // Character complement, resolution and offsets are stored as their segments are met,
            // so a scan that fails later leaves them changed.
            std::memcpy(plfont->character_complement, data, 8);
            break;
        default:
            if (technology == plfst_bitmap) {
                // Two nonzero 16-bit numbers: 02 58 02 58 gives a resolution of 600 by 600.
                if (id == 0x4252) {   // "BR"
                    if (size != 4 || pl_get_uint16(data) == 0 || pl_get_uint16(data + 2) == 0)
                        return code_of(errors->illegal_BR_segment);
                    plfont->resolution.x = pl_get_uint16(data);
                    plfont->resolution.y = pl_get_uint16(data + 2);
                    found_required = true;
                    break;
                }
            } else {
                // Known ids whose content is not used here; they are accepted whatever the
                // caller's rule for unknown segments.
                if (id == 0x4345 || id == 0x5645 || id == 0x5652)   // "CE", "VE", "VR"
                    break;
                if (id == 0x4743) {   // "GC"
                    // The size must agree with the count at byte 4: two entries need 6 + 6 * 2 =
                    // 18 bytes. Testing size <= 5 first keeps the reads inside the segment.
                    if (size <= 5 || pl_get_uint16(data) != 0 ||
                        size != 6 + 6 * static_cast<std::int64_t>(pl_get_uint16(data + 4)))
                        return code_of(errors->illegal_GC_segment);
                    // The offsets are positions of the segment header in plfont->header, not of
                    // the data after it.
                    plfont->offsets.GC = pos;
                    break;
                }
                if (id == 0x4754) {   // "GT"
                    // The size test comes first, so the 16-bit value at byte 4 is there to be
                    // read.
                    if (size <= 91 || pl_get_uint16(data + 4) <= 2)
                        return code_of(errors->illegal_GT_segment);
                    plfont->offsets.GT = pos;
                    found_required = true;
                    break;
                }
                if (id == 0x5654) {   // "VT"
                    // The data is a row of 4-byte pairs whose last 16-bit value must be 0xffff.
                    if (size < 4 || size % 4 != 0 || pl_get_uint16(data + size - 2) != 0xffff)
                        return code_of(errors->illegal_VT_segment);
                    // In each pair the second value may not be below the first: (0x20, 0x7f)
                    // passes and (0x7f, 0x20) fails.
                    for (std::int64_t i = 0; i < size; i += 4)
                        if (pl_get_uint16(data + i + 2) < pl_get_uint16(data + i))
                            return code_of(errors->illegal_VT_segment);
                    plfont->offsets.VT = pos;
                    break;
                }
            }
            // Reached by ids unknown to this technology, which includes GT in a bitmap font and BR
            // in a TrueType one. A negative code rejects them; otherwise they are stepped over.
            if (errors->illegal_font_segment < 0)
                return errors->illegal_font_segment;
            break;
        }
        pos += seg_header + size;
    }
    if (!found_required)
        return code_of(errors->missing_required_segment);
    if (pos != segments_end)
        return e_data;
    // These two are stored after every check has passed.
    plfont->large_sizes = large_sizes;
    plfont->scaling_technology = technology;
    return 0;
}

// ---- Cloning -------------------------------------------------------------------------------

pl_font_t* pl_clone_font(const pl_font_t* src, kq_memory_t* mem, const char* client_name) {
    // The clone gets its own copies of header, path, tables and characters, so either font can be
    // freed first. Header bytes that lie in the image are the exception, since neither font owns
    // them.
    pl_font_t* plfont = pl_alloc_font(mem, client_name);
    if (plfont == nullptr)
        return nullptr;
    plfont->storage = src->storage;
    plfont->header_size = src->header_size;
    plfont->scaling_technology = src->scaling_technology;
    plfont->is_xl_format = src->is_xl_format;
    plfont->allow_vertical_substitutes = src->allow_vertical_substitutes;
    plfont->font_type = src->font_type;
    plfont->char_width = src->char_width;
    plfont->char_metrics = src->char_metrics;
    plfont->large_sizes = src->large_sizes;
    plfont->resolution = src->resolution;
    plfont->params = src->params;
    plfont->pts_per_inch = src->pts_per_inch;
    plfont->font_file_loaded = src->font_file_loaded;
    plfont->orientation = src->orientation;
    plfont->bold_fraction = src->bold_fraction;
    std::memcpy(plfont->character_complement, src->character_complement, 8);
    plfont->offsets = src->offsets;
    // The source may hold permanent data, but the copies made below belong to the clone, and
    // pl_free_font must release them.
    plfont->data_are_permanent = false;

    auto fail = [&]() -> pl_font_t* {
        // Works at any stage, because whatever has not been filled in yet is still null from
        // pl_alloc_font.
        pl_free_font(mem, plfont, client_name);
        return nullptr;
    };
    if (src->header != nullptr && src->header_size != 0 && src->header_in_image) {
        // The image's bytes are shared as they are.
        plfont->header = src->header;
        plfont->header_in_image = true;
    } else if (src->header != nullptr && src->header_size != 0) {
        plfont->header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, src->header_size, client_name));
        if (plfont->header == nullptr)
            return fail();
        std::memcpy(plfont->header, src->header, src->header_size);
    } else {
        // The size was copied above; it is reset so that a clone without header bytes does not
        // claim to have some.
        plfont->header_size = 0;
    }
    if (src->font_file != nullptr) {
        const std::size_t n = std::strlen(src->font_file) + 1;
        plfont->font_file = static_cast<char*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(n), client_name));
        if (plfont->font_file == nullptr)
            return fail();
        std::memcpy(plfont->font_file, src->font_file, n);
    }
    // The character-glyph table, entry for entry.
    if (src->char_glyphs.table != nullptr) {
        if (pl_tt_alloc_char_glyphs(plfont, src->char_glyphs.limit, mem, client_name) < 0)
            return fail();
        // The table is requested by the source's limit, and the allocator chooses the size. The
        // raw copy below is right only when both sizes agree.
        if (plfont->char_glyphs.size != src->char_glyphs.size)
            return fail();
        std::memcpy(plfont->char_glyphs.table, src->char_glyphs.table,
                    sizeof(pl_tt_char_glyph_t) * src->char_glyphs.size);
        plfont->char_glyphs.used = src->char_glyphs.used;
    }
    // The glyph table with copies of every character; each copy is exactly
    // the bytes stored, whatever the data say of their own length.
    if (src->glyphs.table != nullptr) {
        if (pl_font_alloc_glyph_table(plfont, src->glyphs.limit, mem, client_name) < 0)
            return fail();
        if (plfont->glyphs.size != src->glyphs.size)
            return fail();
        // Goes slot by slot, empty ones included, so every character keeps its index and key.
        for (std::uint32_t i = 0; i < src->glyphs.size; ++i) {
            const pl_font_glyph_t* g = &src->glyphs.table[i];
            pl_font_glyph_t* d = &plfont->glyphs.table[i];
            d->key = g->key;
            // Size and data stay empty until the copy exists, so a failed allocation leaves a slot
            // that pl_free_font can handle.
            d->data_size = 0;
            d->data = nullptr;
            if (g->data == nullptr)
                continue;
            // Data of size 0 still gets one byte: its pointer must not be null, because that would
            // mark the slot as empty.
            d->data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, g->data_size ? g->data_size : 1, client_name));
            if (d->data == nullptr)
                return fail();
            std::memcpy(d->data, g->data, g->data_size);
            d->data_size = g->data_size;
        }
        plfont->glyphs.used = src->glyphs.used;
    }
    // A library font made anew for the kind.
    kq_font_dir* dir = src->pfont ? src->pfont->dir : nullptr;
    switch (src->scaling_technology) {
    case plfst_TrueType: {
        auto* pfont = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, client_name)));
        if (pfont == nullptr)
            return fail();
        // Zero the Type 42 part (kq_font_alloc set the common part).
        std::memset(static_cast<void*>(static_cast<kq_font_base*>(pfont) + 1), 0,
                    sizeof(kq_font_type42) - sizeof(kq_font_base));
        // Stores pfont in the clone at once, so a failure after this line also frees the library
        // font.
        pl_fill_in_font(pfont, plfont, dir, mem, "nameless_font");
        const auto* spfont = static_cast<const kq_font_type42*>(src->pfont);
        // The outline procedure tells the two sorts of TrueType font apart. With pl_tt_get_outline
        // the data comes in segments and null is passed on; otherwise the copied header is taken
        // as a whole font file.
        const bool from_file = spfont == nullptr || spfont->get_outline != pl_tt_get_outline;
        // A fresh id keeps the clone distinct from its source wherever fonts are told apart by
        // UID.
        if (pl_fill_in_tt_font(pfont, from_file ? plfont->header : nullptr, kq_next_ids(mem, 1)) < 0)
            return fail();
        if (src->pfont) {
            // pl_fill_in_font set both to 0, so the source's values are put back afterwards.
            pfont->WMode = src->pfont->WMode;
            pfont->PaintType = src->pfont->PaintType;
        }
        break;
    }
    case plfst_bitmap:
    case plfst_Intellifont: {
        kq_font_base* pfont = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, dir, client_name);
        if (pfont == nullptr)
            return fail();
        pl_fill_in_font(pfont, plfont, dir, mem, "nameless_font");
        if (src->scaling_technology == plfst_bitmap)
            pl_fill_in_bitmap_font(pfont, kq_next_ids(mem, 1));
        else
            pl_fill_in_intelli_font(pfont, kq_next_ids(mem, 1));
        // Keep the procedures of the source (some clients install their own).
        plfont->char_width = src->char_width;
        plfont->char_metrics = src->char_metrics;
        break;
    }
    default:
        // An unknown technology has no library font to build, so the partial clone is freed and
        // the caller gets null.
        return fail();
    }
    // The new library font is filled in but not entered in the directory; defining it is left to
    // the caller.
    return plfont;
}

// ---- Dictionary lookups --------------------------------------------------------------------

pl_font_t* pl_lookup_font_by_pjl_number(pl_dict_t* dict, int pjl_font_number) {
    pl_dict_enum_t e;
    // Searches the parents as well. The first match wins, so a newer font hides an older one with
    // the same number, and a child's font hides its parent's.
    pl_dict_enum_stack_begin(dict, &e, true);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &key_size, &value) == 1) {
        auto* plfont = static_cast<pl_font_t*>(value);
        // A dictionary may hold a key with a null value, so the pointer is tested before use.
        if (plfont != nullptr && plfont->params.pjl_font_number == pjl_font_number)
            return plfont;
    }
    return nullptr;
}

int pl_prepend_xl_dummy_header(kq_memory_t*, std::uint8_t**, std::uint32_t*) { return 0; }
int pl_swap_header(std::uint8_t*, std::uint32_t) { return 0; }

// ---- Resident TrueType fonts ---------------------------------------------------------------

namespace {

const char* const tt_data_cname = "pl_tt_load_font data";

// Reads the whole of `in` into a new buffer after 6 reserved bytes.
int read_whole_file(stream* in, kq_memory_t* mem, std::uint8_t** pbuffer, std::uint32_t* psize) {
    *pbuffer = nullptr;
    *psize = 0;
    // Seeks to the end to learn the length, then rewinds for the read.
    if (sfseek(in, 0, 2) < 0)
        return -1;
    const std::int64_t length = sftell(in);
    if (length < 0 || srewind(in) < 0)
        return -1;
    // The total must fit the 32-bit size, which limits the file to 4294967289 bytes.
    if (length + 6 > 0xffffffffLL)
        return kq_error_vmerror;
    const auto size = static_cast<std::uint32_t>(length + 6);
    auto* buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size, tt_data_cname));
    if (buffer == nullptr)
        return kq_error_vmerror;
    // The reserved bytes are as long as a segment header with a 4-byte size, which lets a whole
    // file be addressed like the data of a segment at offset 0.
    std::memset(buffer, 0, 6);
    // A short read is a failure and the buffer is given back, so the caller gets a full file or
    // nothing. An empty file skips the read and yields just the 6 bytes.
    if (length > 0 && sfread(buffer + 6, 1, static_cast<std::size_t>(length), in) != static_cast<std::size_t>(length)) {
        kq_free_object(mem, buffer, tt_data_cname);
        return -1;
    }
    *pbuffer = buffer;
    *psize = size;
    return 0;
}

}  // namespace

// Closes the stream on success and failure alike, so the caller must not use or close it
// afterwards. The buffer becomes the caller's.
int pl_alloc_tt_fontfile_buffer(stream* in, kq_memory_t* memory, std::uint8_t** pbuffer,
                                std::uint32_t* psize) {
    const int code = read_whole_file(in, memory, pbuffer, psize);
    sfclose(in);
    return code;
}

void pl_free_tt_fontfile_buffer(kq_memory_t* memory, std::uint8_t* buffer) {
    if (buffer != nullptr)
        kq_free_object(memory, buffer, "pl_free_tt_fontfile_buffer");
}

int pl_load_tt_font(stream* in, kq_font_dir* dir, kq_memory_t* mem, std::uint64_t unique_id,
                    pl_font_t** pplfont, const char* font_name) {
    *pplfont = nullptr;
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    const int code = pl_alloc_tt_fontfile_buffer(in, mem, &data, &size);
    if (code < 0)
        return code;
    pl_font_t* plfont = nullptr;
    // On success the font takes over the buffer.
    const int built = pl_load_tt_font_from_buffer(data, size, dir, mem, unique_id, &plfont, font_name);
    if (built < 0) {
        // A failed build leaves the buffer with its caller, so it is released here.
        pl_free_tt_fontfile_buffer(mem, data);
        return built;
    }
    *pplfont = plfont;
    return 0;
}

// Gives the bytes of a font file, without a copy when the stream lies in the image. The caller
// must keep in_image with the pointer, since it decides whether the bytes may be freed. The stream
// is closed on every path.
int pl_tt_fontfile_bytes(stream* in, kq_memory_t* memory, std::uint8_t** pdata, std::uint32_t* psize,
                         bool* in_image) {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    if (romfs_stream_bytes(in, &bytes, &size)) {
        sfclose(in);
        // Fonts only read their data: the image's bytes are never written.
        *pdata = const_cast<std::uint8_t*>(bytes);
        *psize = size;
        *in_image = true;
        return 0;
    }
    *in_image = false;
    return pl_alloc_tt_fontfile_buffer(in, memory, pdata, psize);
}

// Passes in_image as false: the buffer is heap memory, and the font will free it.
int pl_load_tt_font_from_buffer(std::uint8_t* data, std::uint32_t size, kq_font_dir* dir, kq_memory_t* mem,
                                std::uint64_t unique_id, pl_font_t** pplfont, const char* font_name) {
    return pl_load_tt_font_from_bytes(data, size, false, dir, mem, unique_id, pplfont, font_name);
}

// Builds a font around the given bytes and defines it in `dir`. On success the bytes belong to the
// font unless they lie in the image; on failure they stay with the caller.
int pl_load_tt_font_from_bytes(std::uint8_t* data, std::uint32_t size, bool in_image, kq_font_dir* dir,
                               kq_memory_t* mem, std::uint64_t unique_id, pl_font_t** pplfont,
                               const char* font_name) {
    *pplfont = nullptr;
    auto* pfont = static_cast<kq_font_type42*>(static_cast<kq_font*>(
        kq_font_alloc(mem, &st_kq_font_type42, &kq_font_procs_default, dir, "pl_tt_load_font(kq_font_type42)")));
    pl_font_t* plfont = pl_alloc_font(mem, "pl_tt_load_font(pl_font_t)");
    // Both allocations are tried before the test. Neither object refers to the other yet, so each
    // is freed directly.
    if (pfont == nullptr || plfont == nullptr) {
        if (pfont)
            kq_free_object(mem, pfont, "pl_tt_load_font(kq_font_type42)");
        if (plfont)
            kq_free_object(mem, plfont, "pl_tt_load_font(pl_font_t)");
        return kq_error_vmerror;
    }
    // Clears just what kq_font_type42 adds after its kq_font_base part; the base was set up by
    // kq_font_alloc and must stay.
    std::memset(static_cast<void*>(static_cast<kq_font_base*>(pfont) + 1), 0,
                sizeof(kq_font_type42) - sizeof(kq_font_base));
    pl_fill_in_font(pfont, plfont, dir, mem, font_name);
    plfont->header = data;
    plfont->header_size = size;
    plfont->header_in_image = in_image;
    plfont->scaling_technology = plfst_TrueType;
    plfont->font_type = 11;
    plfont->large_sizes = true;
    // With large sizes a segment header takes 6 bytes, so a GT offset of 0 puts the font data at
    // byte 6, right after the reserved bytes.
    plfont->offsets.GT = 0;
    plfont->is_xl_format = false;
    int code = pl_fill_in_tt_font(pfont, data, unique_id);
    if (code >= 0)
        code = kq_definefont(dir, pfont);
    if (code < 0) {
        // Without this, pl_free_font would free the buffer and pl_load_tt_font would then free it
        // a second time.
        plfont->header = nullptr;   // the caller's buffer
        pl_free_font(mem, plfont, "pl_tt_load_font(pl_font_t)");
        return code;
    }
    *pplfont = plfont;
    return 0;
}

// Drops the font's bytes from memory and notes the path from which
// pl_load_resident_font_data_from_file can bring them back. A font without header bytes is left
// alone.
int pl_store_resident_font_data_in_file(const char* path, kq_memory_t* mem, pl_font_t* plfont) {
    if (plfont->header == nullptr)
        return 0;
    // Image bytes and permanent data are not the font's to free; the pointer is cleared in every
    // case.
    if (!plfont->data_are_permanent && !plfont->header_in_image)
        kq_free_object(plfont->memory ? plfont->memory : mem, plfont->header, "pl_store_resident_font_data_in_file");
    plfont->header = nullptr;
    plfont->header_size = 0;
    plfont->header_in_image = false;
    // A path recorded earlier is kept and the argument is then ignored.
    if (plfont->font_file == nullptr) {
        const std::size_t n = std::strlen(path) + 1;
        auto* name = static_cast<char*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(n), "pl_store_resident_font_data_in_file"));
        if (name == nullptr)
            return -1;
        std::memcpy(name, path, n);
        plfont->font_file = name;
    }
    // Lets the next load read the file again.
    plfont->font_file_loaded = false;
    return 0;
}

int pl_load_resident_font_data_from_file(kq_memory_t* mem, pl_font_t* plfont) {
    // Fonts without a file, and those already loaded, need no work, so the call can be repeated
    // freely.
    if (plfont->font_file == nullptr || plfont->font_file_loaded)
        return 0;
    stream* in = sfopen(plfont->font_file, "r", mem);
    if (in == nullptr)
        return -1;
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bool in_image = false;
    // Allocates from the memory that pl_free_font will use for the header. The stream is closed
    // inside, also on failure.
    const int code = pl_tt_fontfile_bytes(in, plfont->memory ? plfont->memory : mem, &data, &size, &in_image);
    if (code < 0)
        return code;
    plfont->header = data;
    plfont->header_size = size;
    plfont->header_in_image = in_image;
    plfont->font_file_loaded = true;
    return 0;
}

// ---- Glyph names ---------------------------------------------------------------------------

int pl_glyph_name(kq_font* pfont, kq_glyph glyph, kq_const_string_name* pstr) {
    const kq_memory_t* mem = pfont->memory;
    if (pfont->FontType != ft_TrueType) {
        // Glyph 29 is the first name and 286 the last (index 257). Below 29 the unsigned
        // subtraction wraps, which the test that follows rules out.
        const std::uint64_t index = glyph - 29;
        if (glyph < 29 || index >= 258) {
            errprintf(mem, "glyph index %lx out of range\n", static_cast<unsigned long>(index));
            return -1;
        }
        pstr->data = reinterpret_cast<const std::uint8_t*>(pl_mac_names[index]);
        pstr->size = static_cast<std::uint32_t>(std::strlen(pl_mac_names[index]));
        return 0;
    }
    auto* pf42 = static_cast<kq_font_type42*>(pfont);
    // Glyph ids may come as plain indexes or raised by kq_min_glyph_index; both are brought down
    // to a plain index.
    if (glyph >= kq_min_glyph_index)
        glyph -= kq_min_glyph_index;
    std::uint32_t length = 0;
    const std::uint64_t offset = tt_find_table(pf42, "post", &length);
    // The version takes the first 4 bytes, so a shorter table cannot be read at all.
    if (offset == 0 || length < 4) {
        errprintf(mem, "unkonwn post table format %lX\n", 0UL);
        return -1;
    }
    const std::uint8_t* post = nullptr;
    // Only a result of 0 is accepted, as the code below reads `length` bytes through one pointer.
    if (pf42->string_proc(pf42, offset, length, &post) != 0) {
        errprintf(mem, "data out of range\n");
        return -1;
    }
    const std::uint32_t version = pl_get_uint32(post);
    // Format 2.0 is the one that carries its own names. 34 bytes cover the fixed part of 32 and
    // the 16-bit glyph count.
    if (version != 0x00020000 || length < 34) {
        errprintf(mem, "unkonwn post table format %lX\n", static_cast<unsigned long>(version));
        return -1;
    }
    const std::uint32_t num_glyphs = pl_get_uint16(post + 32);
    // The index array must fit as well: 3 glyphs need 34 + 6 = 40 bytes.
    if (glyph >= num_glyphs || 34 + 2ULL * num_glyphs > length) {
        errprintf(mem, "glyph index %lx out of range\n", static_cast<unsigned long>(glyph));
        return -1;
    }
    const std::uint32_t name_index = pl_get_uint16(post + 34 + 2 * glyph);
    // Indexes below 258 refer to the standard Macintosh names, which are not stored in the font.
    if (name_index < 258) {
        pstr->data = reinterpret_cast<const std::uint8_t*>(pl_mac_names[name_index]);
        pstr->size = static_cast<std::uint32_t>(std::strlen(pl_mac_names[name_index]));
        return 0;
    }
    // Skip (index - 258) length-prefixed names after the index array.
    std::uint64_t pos = 34 + 2ULL * num_glyphs;
    // The names have no index of their own, so they are walked from the first: index 260 means
    // stepping over two. With 3 glyphs the walk starts at byte 40, and a length byte of 5 there
    // leads to 46.
    for (std::uint32_t i = 258; i < name_index; ++i) {
        // Tested in each round, because a length byte can lead past the end of the table.
        if (pos >= length) {
            errprintf(mem, "data out of range\n");
            return -1;
        }
        pos += 1 + post[pos];
    }
    // Both the length byte and the whole name must lie inside the table.
    if (pos >= length || pos + 1 + post[pos] > length) {
        errprintf(mem, "data out of range\n");
        return -1;
    }
    // Points into the font's own data without a copy or a final zero, so the caller has to use the
    // size and must not keep the name longer than those bytes live.
    pstr->data = post + pos + 1;
    pstr->size = post[pos];
    return 0;
}

}  // namespace corvane
