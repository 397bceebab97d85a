// PCL XL fonts: names widened to 16-bit characters, lookup among the
// downloaded and the resident fonts with Courier as the substitute,
// SetFont, the font download (header and characters) and RemoveFont.
#include "pclxl/pxl_font.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/unique_id.h"
#include "base/font/font.h"
#include "base/state/gstate.h"
#include "base/truetype/type42.h"
#include "pclxl/pxl_errors.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_passthrough.h"
#include "pclxl/pxl_state.h"
#include "pl/pl_font.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

// The largest character a download may declare: a bitmap of 16384 x 16384
// pixels with its 10-byte descriptor.
constexpr std::uint64_t px_max_char_data = (16384ull + 7) / 8 * 16384 + 10;

// The length of a dictionary key in bytes. It holds only for a name that px_widen_font_name has
// been through: 16 characters give 32 bytes, while an 8-bit name would be read past its end.
std::uint32_t name_bytes(const px_value_t* name) { return name->value.array.size * 2; }

// The font of a widened name in the downloaded, then the resident fonts.
pl_font_t* lookup_font(px_value_t* name, px_state_t* pxs) {
    void* value = nullptr;
    const std::uint8_t* key = name->value.array.data;
    // A downloaded font is found before a resident one of the same name. The key is the widened
    // characters, padding spaces included, so callers must widen the name first.
    if (pl_dict_lookup(&pxs->font_dict, key, name_bytes(name), &value, false, nullptr) ||
        pl_dict_lookup(&pxs->builtin_font_dict, key, name_bytes(name), &value, false, nullptr))
        return static_cast<pl_font_t*>(value);
    return nullptr;
}

// "<prefix><name>" as the error line.
void set_error_line(px_state_t* pxs, const char* prefix, const px_value_t* name) {
    std::snprintf(pxs->error_line, sizeof pxs->error_line, "%s", prefix);
    // The limit counts the prefix as well, so a long name is cut rather than the prefix.
    px_concat_font_name(pxs->error_line, px_max_error_line, name);
}

int record_name_warning(px_state_t* pxs, const char* prefix, const px_value_t* name) {
    // One byte more than the limit given below, because px_concat_font_name may put its NUL at
    // index px_max_error_line.
    char message[px_max_error_line + 1];
    std::snprintf(message, sizeof message, "%s", prefix);
    px_concat_font_name(message, px_max_error_line, name);
    return px_record_warning(message, false, pxs);
}

// Big-endian whatever the host. The 32-bit result keeps sums such as w + 7 from wrapping at 65535.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
// The cast through 16 bits restores the sign: C0 00 becomes -16384, not 49152.
std::int32_t be16s(const std::uint8_t* p) { return static_cast<std::int16_t>(be16(p)); }

// Checks the first eight bytes of a header: format, orientation,
// technology, variety.
int check_header_fields(const std::uint8_t* h) {
    // Needs the first six bytes only; pxReadFontHeader calls this as soon as eight have arrived.
    if (h[0] != 0 || h[5] != 0) return errorIllegalFontHeaderFields;
    // A TrueType header must have orientation 0, while a bitmap one may have 0 to 3.
    if (h[4] == plfst_TrueType) return h[1] == 0 ? 0 : errorIllegalFontHeaderFields;
    if (h[4] == plfst_bitmap) return h[1] <= 3 ? 0 : errorIllegalFontHeaderFields;
    return errorIllegalFontHeaderFields;
}

// The character-data rules of ReadChar.
int check_char_data(const std::uint8_t* d, std::uint32_t size) {
    // The format and class bytes must exist before the switch reads them.
    if (size < 2) return errorIllegalCharacterData;
    switch (d[0]) {
    case 0: {
        if (d[1] != 0) return errorUnsupportedCharacterClass;
        // The descriptor fills bytes 0 to 9, so anything shorter can't be read below.
        if (size <= 9) return errorIllegalCharacterData;
        const std::int32_t left = be16s(d + 2), top = be16s(d + 4);
        const std::uint32_t w = be16(d + 6), h = be16(d + 8);
        if (left < -16384 || left > 16384 || top < -16384 || top > 16384 || w < 1 || w > 16384 || h < 1 ||
            h > 16384)
            return errorIllegalCharacterData;
        // Rows are padded to whole bytes and the size must match exactly: 17 by 3 pixels take 3 *
        // 3 + 10 = 19 bytes, and 18 or 20 are refused. The product is formed in 64 bits.
        if (std::uint64_t{(w + 7) / 8} * h + 10 != size) return errorIllegalCharacterData;
        return 0;
    }
    case 1:
        if (d[1] > 2) return errorUnsupportedCharacterClass;
        // Bytes 2 and 3 hold the size without the two leading bytes, so 100 bytes of data must say
        // 98. The field being 16 bits wide, no character of this format exceeds 65537 bytes.
        if (size <= 5 || be16(d + 2) != size - 2) return errorIllegalCharacterData;
        return 0;
    default:
        return errorUnsupportedCharacterFormat;
    }
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

int px_widen_font_name(px_value_t* name, px_state_t* pxs) {
    if ((name->type & pxd_uint16) && !(name->type & pxd_big_endian)) {
        // Host order already when the host is little-endian.
        const std::uint16_t one = 1;
        // The first byte of a 16-bit 1 is 1 only on a little-endian host; on others the array is
        // converted below.
        if (*reinterpret_cast<const std::uint8_t*>(&one) == 1) return 0;
    }
    const std::uint32_t n = name->value.array.size;
    // An empty name still gets one element, so a null result means that memory ran out and not
    // that the name was empty.
    auto* wide = static_cast<std::uint16_t*>(
        kq_alloc_byte_array(pxs->memory, n ? n : 1, sizeof(std::uint16_t), "px_widen_font_name"));
    if (!wide) return errorInsufficientMemory;
    for (std::uint32_t i = 0; i < n; ++i) wide[i] = static_cast<std::uint16_t>(integer_elt(name, i));
    // The old array goes only after all its elements are read, and only if the value owned it.
    // When the allocation fails, the name is left as it was.
    if (name->type & pxd_on_heap)
        kq_free_object(pxs->memory, const_cast<std::uint8_t*>(name->value.array.data), "px_widen_font_name");
    name->value.array.data = reinterpret_cast<const std::uint8_t*>(wide);
    // The heap flag hands the new array to the value, so whoever disposes of the value must free
    // it.
    name->type = pxd_array | pxd_uint16 | pxd_on_heap;
    return 0;
}

// The buffer needs limit + 1 bytes, since the NUL can land at index limit. Text already at the
// limit is left unchanged.
void px_concat_font_name(char* buffer, std::uint32_t limit, const px_value_t* name) {
    std::uint32_t at = static_cast<std::uint32_t>(std::strlen(buffer));
    for (std::uint32_t i = 0; i < name->value.array.size && at < limit; ++i) {
        const std::int32_t c = integer_elt(name, i);
        buffer[at++] = c < 32 || c > 126 ? '?' : static_cast<char>(c);
    }
    buffer[at] = 0;
}

// The name is widened in place, so callers may use its data as a dictionary key afterwards, even
// when the result is -1.
int px_find_existing_font(px_value_t* name, pl_font_t** out_font, px_state_t* pxs) {
    if (px_widen_font_name(name, pxs) < 0) return errorInsufficientMemory;
    pl_font_t* plfont = lookup_font(name, pxs);
    if (!plfont) return -1;
    // An entry exists from pxBeginFontHeader on, but has no library font until its definition
    // succeeds. Until then it counts as absent and out_font is not set.
    if (!plfont->pfont) {
        if (plfont->storage == 0)
            errprintf_nomem("font is being downloaded???\n");
        else
            errprintf_nomem("corrupt pxl builtin font\n");
        return -1;
    }
    *out_font = plfont;
    return 0;
}

int px_find_font(px_value_t* name, std::uint32_t /*symbol_set*/, pl_font_t** out_font, px_state_t* pxs) {
    int code = px_find_existing_font(name, out_font, pxs);
    // Lack of memory is passed on; only a font that is absent or incomplete is replaced by
    // Courier.
    if (code == errorInsufficientMemory) return code;
    if (code < 0) {
        static const char courier[] = "Courier         ";
        // Sixteen characters, spaces included and the NUL left out, to equal the padded key of the
        // resident font.
        std::uint16_t wide[16];
        for (int i = 0; i < 16; ++i) wide[i] = static_cast<std::uint8_t>(courier[i]);
        px_value_t sub{};
        // Without pxd_on_heap, px_widen_font_name won't try to free this stack array.
        sub.type = pxd_array | pxd_uint16;
        sub.value.array.size = 16;
        sub.value.array.data = reinterpret_cast<const std::uint8_t*>(wide);
        if (px_find_existing_font(&sub, out_font, pxs) < 0) return errorFontUndefinedNoSubstituteFound;
        char message[px_max_warning_message];
        message[0] = 0;
        // The spaces that pad the Courier name separate it from the words that follow. The second
        // limit counts the whole message, so the buffer must hold at least 2 * px_max_error_line +
        // 1 bytes.
        px_concat_font_name(message, px_max_error_line, &sub);
        std::strcat(message, "substituted for ");
        px_concat_font_name(message, 2 * px_max_error_line, name);
        px_record_warning(message, false, pxs);
    }
    // Data still in a file is loaded here, on selection, and not in px_find_existing_font, so that
    // testing whether a name is taken loads nothing.
    if ((*out_font)->font_file && !(*out_font)->font_file_loaded)
        return pl_load_resident_font_data_from_file(pxs->memory, *out_font);
    return 0;
}

void set_symbol_map(px_state_t* pxs, bool /*wide*/) {
    px_gstate_t* pxgs = pxs->pxgs;
    // Cleared first, so that a symbol set without a built-in map leaves null and not the map of
    // the previous set.
    pxgs->symbol_map = nullptr;
    for (int i = 0; i < pl_built_in_symbol_map_count; ++i)
        if (pl_symbol_map_id(&pl_built_in_symbol_maps[i]) == static_cast<std::uint32_t>(pxgs->symbol_set)) {
            pxgs->symbol_map = &pl_built_in_symbol_maps[i];
            return;
        }
}

// ---- Defining a downloaded font ---------------------------------------------------------------

int px_define_font(pl_font_t* plfont, std::uint8_t* header, std::uint32_t length, std::uint64_t unique_id,
                   px_state_t* pxs) {
    kq_memory_t* mem = pxs->memory;
    if (length <= 19) return errorIllegalFontData;
    if (header[0] != 0 || header[5] != 0) return errorIllegalFontHeaderFields;
    // The font holds the header before the first step that can fail, so after an error the header
    // is still reached through the font.
    plfont->header = header;
    plfont->header_size = length;
    plfont->scaling_technology = header[4];
    plfont->orientation = header[1];
    plfont->large_sizes = true;
    int code = pl_font_scan_segments(mem, plfont, 4, 8, length, true, &pl_font_offset_errors_pxl);
    if (code < 0) return code;
    std::uint32_t count = be16(header + 6);
    // The count comes from the download, so it only sets the starting size of the tables up to
    // 300: a header that says 65535 reserves 300 entries.
    if (count > 300) count = 300;
    code = pl_font_alloc_glyph_table(plfont, count, mem, "px_define_font(glyphs)");
    if (code < 0) return code;
    if (header[4] == plfst_bitmap) {
        // A resolution of 0 would divide by zero in the character matrix.
        if (plfont->resolution.x == 0 || plfont->resolution.y == 0) return errorIllegalFontData;
        kq_font_base* pfont = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, pxs->font_dir,
                                                 "px_define_font(kq_font_base)");
        if (!pfont) return errorInsufficientMemory;
        pl_fill_in_font(pfont, plfont, pxs->font_dir, mem, "nameless_font");
        pl_fill_in_bitmap_font(pfont, unique_id);
    } else {
        auto* pfont = static_cast<kq_font_type42*>(static_cast<kq_font*>(kq_font_alloc(
            mem, &st_kq_font_type42, &kq_font_procs_default, pxs->font_dir, "px_define_font(kq_font_type42)")));
        if (!pfont) return errorInsufficientMemory;
        // Clears just the part of the Type 42 font behind its kq_font_base; the base part, as
        // allocated, is left alone.
        std::memset(static_cast<void*>(static_cast<kq_font_base*>(pfont) + 1), 0,
                    sizeof(kq_font_type42) - sizeof(kq_font_base));
        code = pl_tt_alloc_char_glyphs(plfont, count, mem, "px_define_font(char_glyphs)");
        if (code < 0) {
            // The font is not yet tied to plfont, so it must be freed here. Failures after
            // pl_fill_in_font are cleaned up by pxEndFontHeader through plfont->pfont.
            kq_free_object(mem, pfont, "px_define_font(kq_font_type42)");
            return code;
        }
        pl_fill_in_font(pfont, plfont, pxs->font_dir, mem, "nameless_font");
        // The TrueType version of the global segment's data.
        if (plfont->offsets.GT >= 0 && static_cast<std::uint64_t>(plfont->offsets.GT) + 6 + 4 <= length) {
            std::uint8_t* v = header + plfont->offsets.GT + 6;
            v[0] = 0, v[1] = 1, v[2] = 0, v[3] = 0;
        }
        code = pl_fill_in_tt_font(pfont, nullptr, unique_id);
        if (code < 0) return code;
    }
    plfont->params.symbol_set = be16(header + 2);
    if (header[4] == plfst_TrueType) {
        plfont->is_xl_format = true;
        // Header and size are passed by address and may change, so every read of `header` comes
        // before this call.
        code = pl_prepend_xl_dummy_header(mem, &plfont->header, &plfont->header_size);
        if (code < 0) return code;
    } else {
        plfont->is_xl_format = false;
    }
    return kq_definefont(pxs->font_dir, plfont->pfont);
}

void px_font_cleanup(px_state_t* pxs) {
    // Header and character downloads share this buffer, so one call clears either. The font itself
    // is not freed: its dictionary entry remains.
    if (pxs->download_bytes) {
        kq_free_object(pxs->memory, pxs->download_bytes, "pxReadFontHeader");
        pxs->download_bytes = nullptr;
        pxs->download_bytes_size = 0;
    }
    pxs->download_font = nullptr;
}

// ---- Operators ---------------------------------------------------------------------------------

int pxSetFont(px_args_t* par, px_state_t* pxs) {
    px_gstate_t* pxgs = pxs->pxgs;
    // A PCL5 font selection string chooses through the passthrough's PCL5 state.
    if (par->pv[3]) return pxpcl_selectfont(par, pxs);
    if (!par->pv[0] || !par->pv[1] || !par->pv[2]) return errorMissingAttribute;
    pl_font_t* plfont = nullptr;
    const int code = px_find_font(par->pv[0], static_cast<std::uint32_t>(par->pv[2]->value.i), &plfont, pxs);
    if (code < 0) {
        if (code == errorFontUndefinedNoSubstituteFound)
            set_error_line(pxs, "FontUndefinedNoSubstituteFound - ", par->pv[0]);
        return code;
    }
    // The library font is set before the record changes, so a refusal leaves size, symbol set and
    // base font as they were.
    const int set = kq_setfont(pxs->pgs, plfont->pfont);
    if (set < 0) return set;
    pxgs->char_size = px_value_real(par->pv[1], 0);
    pxgs->symbol_set = par->pv[2]->value.i;
    pxgs->base_font = plfont;
    // Reads pxgs->symbol_set, so it must follow the assignment above.
    set_symbol_map(pxs, false);
    pxgs->char_matrix_set = false;
    return 0;
}

int pxBeginFontHeader(px_args_t* par, px_state_t* pxs) {
    px_value_t* name = par->pv[0];
    pl_font_t* existing = nullptr;
    int code = px_find_existing_font(name, &existing, pxs);
    if (code == errorInsufficientMemory) return code;
    void* value = nullptr;
    // The second lookup finds entries without a library font, which px_find_existing_font reports
    // as absent. A name whose download failed thus stays taken until pxRemoveFont takes it out.
    if (code == 0 || pl_dict_lookup(&pxs->font_dict, name->value.array.data, name_bytes(name), &value, false,
                                    nullptr)) {
        set_error_line(pxs, "FontNameAlreadyExists - ", name);
        return errorFontNameAlreadyExists;
    }
    pl_font_t* plfont = pl_alloc_font(pxs->memory, "pxBeginFontHeader(pxfont)");
    if (!plfont) return errorInsufficientMemory;
    plfont->storage = 0;
    plfont->data_are_permanent = false;
    // From here the dictionary holds the font; only if the entry can't be made is it freed here.
    code = pl_dict_put(&pxs->font_dict, name->value.array.data, name_bytes(name), plfont);
    if (code < 0) {
        pl_free_font(pxs->memory, plfont, "pxBeginFontHeader(pxfont)");
        return code;
    }
    // Drops what an earlier download left behind. It also clears download_font, so it must come
    // before the new font is stored.
    px_font_cleanup(pxs);
    pxs->download_font = plfont;
    return 0;
}

int pxReadFontHeader(px_args_t* par, px_state_t* pxs) {
    const std::uint32_t want = static_cast<std::uint32_t>(par->pv[0]->value.i);
    if (want == 0) return pxNeedData;
    if (!pxs->download_font) return errorMissingData;
    // Runs once for each operator, while the loop below may be entered many times as data arrives.
    // Several operators can add to one header.
    if (par->phase == 0) {
        // Added in 64 bits, so that 0x7ffffff0 bytes held and 0x20 more are refused instead of
        // wrapping.
        const std::uint64_t total = std::uint64_t{pxs->download_bytes_size} + want;
        if (total > 0x7fffffffu) return errorInsufficientMemory;
        void* grown = pxs->download_bytes
                          ? kq_resize_object(pxs->memory, pxs->download_bytes, static_cast<std::uint32_t>(total),
                                             "pxReadFontHeader")
                          : kq_alloc_bytes(pxs->memory, static_cast<std::uint32_t>(total), "pxReadFontHeader");
        if (!grown) return errorInsufficientMemory;
        // The size is not raised here: download_bytes_size counts the bytes received, not those
        // allocated.
        pxs->download_bytes = static_cast<std::uint8_t*>(grown);
        par->phase = 1;
    }
    // The header's first 8 bytes are checked as soon as they are in, before
    // anything behind them is taken: a bad header then fails at the same
    // byte however its data was cut (the flush after the error starts there).
    while (par->source.available > 0 && par->source.position < want) {
        const std::uint32_t at = pxs->download_bytes_size;
        std::uint32_t n = std::min(par->source.available, want - par->source.position);
        // With 5 bytes held and 20 available, this round copies 3, the check runs, and the next
        // round takes the other 17.
        if (at < 8) n = std::min(n, 8 - at);
        std::memcpy(pxs->download_bytes + at, par->source.data, n);
        par->source.data += n;
        par->source.available -= n;
        par->source.position += n;
        pxs->download_bytes_size = at + n;
        // True once per header, in the round that brings byte 8.
        if (at < 8 && at + n == 8) {
            const int code = check_header_fields(pxs->download_bytes);
            if (code < 0) return code;
        }
    }
    return par->source.position < want ? pxNeedData : 0;
}

int pxEndFontHeader(px_args_t*, px_state_t* pxs) {
    pl_font_t* plfont = pxs->download_font;
    if (!plfont) return errorMissingData;
    std::uint8_t* header = pxs->download_bytes;
    const std::uint32_t size = pxs->download_bytes_size;
    // The download is detached before anything can fail, so that px_font_cleanup can't free a
    // header the font has taken.
    pxs->download_font = nullptr;
    pxs->download_bytes = nullptr;
    pxs->download_bytes_size = 0;
    if (!header) return errorIllegalFontData;
    if (size <= 19) {
        // The font has not taken the header yet, so it is freed here.
        kq_free_object(pxs->memory, header, "pxReadFontHeader");
        return errorIllegalFontData;
    }
    // The font owns the header from here (freed with it, whatever the result).
    plfont->header = header;
    plfont->header_size = size;
    const int code = px_define_font(plfont, header, size, kq_next_ids(pxs->memory, 1), pxs);
    plfont->font_type = 3;
    if (code < 0 && plfont->pfont) {
        // Keep the rule that a font whose definition failed has no library font.
        kq_font* pfont = plfont->pfont;
        plfont->pfont = nullptr;
        kq_free_object(pxs->memory, pfont, "px_define_font");
    }
    return code;
}

int pxBeginChar(px_args_t* par, px_state_t* pxs) {
    px_value_t* name = par->pv[0];
    if (px_widen_font_name(name, pxs) < 0) return errorInsufficientMemory;
    // A font without a library font passes here; pxReadChar is what refuses it.
    pl_font_t* plfont = lookup_font(name, pxs);
    if (!plfont) {
        set_error_line(pxs, "FontUndefined - ", name);
        return errorFontUndefined;
    }
    // Characters can be added only to downloaded fonts, whose storage is 0.
    if (plfont->storage != 0) return errorCannotReplaceCharacter;
    pxs->download_font = plfont;
    return 0;
}

int pxReadChar(px_args_t* par, px_state_t* pxs) {
    const std::uint32_t code_point = static_cast<std::uint32_t>(par->pv[0]->value.i);
    const std::uint32_t size = static_cast<std::uint32_t>(par->pv[1]->value.i);
    if (par->phase == 0) {
        if (size < 2) return errorIllegalCharacterData;
        if (!pxs->download_font || !pxs->download_font->pfont) return errorFontUndefined;
        // The largest a character of any format can be.
        if (size > px_max_char_data) return errorInsufficientMemory;
        if (pxs->download_bytes) {
            kq_free_object(pxs->memory, pxs->download_bytes, "pxReadChar");
            pxs->download_bytes = nullptr;
            pxs->download_bytes_size = 0;
        }
        auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(pxs->memory, size, "pxReadChar"));
        if (!buf) return errorInsufficientMemory;
        pxs->download_bytes = buf;
        // Unlike the header's, this size is the full one from the start; progress is kept in
        // source.position.
        pxs->download_bytes_size = size;
        par->phase = 1;
    }
    const std::uint32_t n = std::min(par->source.available, size - par->source.position);
    if (n) std::memcpy(pxs->download_bytes + par->source.position, par->source.data, n);
    par->source.data += n;
    par->source.available -= n;
    par->source.position += n;
    if (par->source.position < size) return pxNeedData;
    std::uint8_t* data = pxs->download_bytes;
    // Detached before the check, so each path below frees the data or gives it away exactly once.
    pxs->download_bytes = nullptr;
    pxs->download_bytes_size = 0;
    int code = check_char_data(data, size);
    if (code < 0) {
        kq_free_object(pxs->memory, data, "pxReadChar");
        return code;
    }
    // The font takes the data, and frees it itself when it refuses it.
    code = pl_font_add_glyph(pxs->download_font, code_point, data, size);
    return code < 0 ? errorInternalOverflow : 0;
}

// The character was added when pxReadChar had its last byte, so nothing is left to do. The font
// stays selected for further characters.
int pxEndChar(px_args_t*, px_state_t*) { return 0; }

int pxRemoveFont(px_args_t* par, px_state_t* pxs) {
    px_value_t* name = par->pv[0];
    if (px_widen_font_name(name, pxs) < 0) return errorInsufficientMemory;
    pl_font_t* plfont = lookup_font(name, pxs);
    // A failed removal is a warning, not an error. A download that never got its library font is
    // reported as internal, yet its entry is still taken out below.
    if (!plfont)
        record_name_warning(pxs, "UndefinedFontNotRemoved - ", name);
    else if (plfont->storage == 1 || !plfont->pfont)
        record_name_warning(pxs, "InternalFontNotRemoved - ", name);
    else if (plfont->storage == 2)
        record_name_warning(pxs, "MassStorageFontNotRemoved - ", name);
    if (plfont && plfont->storage == 0) {
        // The font goes from every level that holds it, the current one and
        // those saved by PushGS, so that no level is left pointing at it.
        for (kq_state* level = pxs->pgs; level; level = level->saved) {
            auto* g = static_cast<px_gstate_t*>(kq_state_client_data(level));
            if (g && g->base_font == plfont) g->base_font = nullptr;
            // Both the font and the root font of a level are compared, as either may refer to the
            // font that goes.
            if (plfont->pfont && (level->font == plfont->pfont || level->root_font == plfont->pfont))
                kq_setfont(level, nullptr);
        }
    }
    // Otherwise a later pxReadChar would add a character to a font that is gone.
    if (plfont && plfont == pxs->download_font) pxs->download_font = nullptr;
    // Comes last, once no level refers to the font. Only the downloaded dictionary is touched, so
    // a resident font of this name remains.
    pl_dict_undef(&pxs->font_dict, name->value.array.data, name_bytes(name));
    return 0;
}

}  // namespace corvane
