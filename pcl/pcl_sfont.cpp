// PCL5 soft fonts: identifiers, header and character downloads, font
// control, the alphanumeric identifier command and the module's resets.
#include "pcl/pcl_sfont.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/font/font.h"
#include "base/truetype/type42.h"
#include "pcl/pcl_budget.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_macros.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_page.h"
#include "pl/pjl_interp.h"
#include "pl/pl_font.h"

namespace corvane {

namespace {

// A field of the received bytes; bytes past the end read as 0.
struct wire {
    // Borrowed pointer into the command's data, not owned here; it is null when n is 0. The
    // accessors test the index first, so an empty view can be read like any other.
    const std::uint8_t* p;
    std::uint32_t n;
    std::uint32_t u8(std::uint32_t i) const { return i < n ? p[i] : 0; }
    // High byte first. If the field straddles the end, the part beyond it counts as 0: a last byte
    // of 0x01 reads as 0x0100.
    std::uint32_t u16(std::uint32_t i) const { return (u8(i) << 8) | u8(i + 1); }
    // Narrowing to 16 bits restores the sign, so 0xFFFE reads as -2.
    std::int32_t s16(std::uint32_t i) const { return static_cast<std::int16_t>(static_cast<std::uint16_t>(u16(i))); }
};

wire data_of(const pcl_args_t* args)
{
    // The command's numeric argument is the byte count. Without a data pointer the count is
    // ignored and the view is empty, so callers need to test just n.
    const std::uint32_t n = uint_value(args);
    if (!args->data)
        return {nullptr, 0};
    return {args->data, n};
}

// Returns a borrowed pointer; the font stays in the dictionary. A dictionary whose memory field is
// null is treated as holding no fonts.
pl_font_t* lookup_soft_font(pcl_state_t* pcs, const std::uint8_t* key, std::uint32_t size)
{
    void* value = nullptr;
    if (!pcs->soft_fonts.memory || !pl_dict_lookup(&pcs->soft_fonts, key, size, &value, false, nullptr))
        return nullptr;
    return static_cast<pl_font_t*>(value);
}

pl_font_t* current_soft_font(pcl_state_t* pcs)
{
    const std::uint8_t* key;
    std::uint32_t size;
    pcl_current_font_key(pcs, &key, &size);
    return lookup_soft_font(pcs, key, size);
}

// Forgets the unfinished character without freeing anything: its buffer has been handed to a glyph
// in the font, and soft_font_char_data merely points at it.
void clear_pending(pcl_state_t* pcs)
{
    pcs->soft_font_char_data = nullptr;
    pcs->soft_font_char_size = 0;
    pcs->soft_font_count = 0;
    pcs->soft_font_char_code = 0;
}

// A key copied out of a dictionary entry before the entry goes.
struct key_copy {
    // Deleting an entry takes the key's storage with it, yet pcl_delete_soft_font still needs the
    // key for its last step. The walks below therefore pass it this copy instead of the
    // enumerator's pointer.
    std::uint8_t bytes[pcl_max_string_id + 1];
    std::uint32_t size = 0;
    bool set(const std::uint8_t* k, std::uint32_t n)
    {
        if (n > sizeof bytes)
            return false;
        std::memcpy(bytes, k, n);
        size = n;
        return true;
    }
};

// Replaces a string id with a copy of s: 0 or -25.
int set_string_id(pcl_state_t* pcs, std::uint8_t** id, std::uint32_t* id_size, const std::uint8_t* s,
                  std::uint32_t len)
{
    // The copy is made before the old string is released, so running out of memory leaves the
    // previous id in force.
    std::uint8_t* copy = kq_alloc_string(pcs->memory, len, "pcl_alphanumeric_id_data");
    if (!copy)
        return kq_error_vmerror;
    std::memcpy(copy, s, len);
    if (*id)
        kq_free_string(pcs->memory, *id, *id_size, "pcl_free_string_id");
    *id = copy;
    *id_size = len;
    return 0;
}

void delete_temporary_fonts(pcl_state_t* pcs)
{
    if (!pcs->soft_fonts.memory)
        return;
    // The walk starts over after each deletion: deleting a font removes its
    // synonyms too, which may be the entries the walk would visit next.
    bool removed = true;
    while (removed) {
        removed = false;
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->soft_fonts, &e);
        const std::uint8_t* key;
        std::uint32_t size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &size, &value)) {
            auto* font = static_cast<pl_font_t*>(value);
            if (font->storage != pcl_storage_temporary)
                continue;
            // A key too long for the copy is passed over without setting removed, so it cannot
            // keep the outer loop running.
            key_copy k;
            if (!k.set(key, size))
                continue;
            pcl_delete_soft_font(pcs, k.bytes, k.size, font);
            removed = true;
            break;
        }
    }
}

void delete_all_fonts(pcl_state_t* pcs)
{
    if (!pcs->soft_fonts.memory)
        return;
    pcs->font = pcs->font_selection[pcs->font_selected].font;
    // Takes the first entry afresh on each round, because a deletion can remove several keys and
    // would upset a walk in progress.
    for (;;) {
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->soft_fonts, &e);
        const std::uint8_t* key;
        std::uint32_t size;
        void* value;
        if (!pl_dict_enum_next(&e, &key, &size, &value))
            break;
        key_copy k;
        if (!k.set(key, size))
            break;
        // The length is compared before and after the deletion. If the dictionary did not shrink,
        // the same first entry would come up again for ever, so the loop gives up.
        const int before = pl_dict_length(&pcs->soft_fonts, false);
        pcl_delete_soft_font(pcs, k.bytes, k.size, static_cast<pl_font_t*>(value));
        if (pl_dict_length(&pcs->soft_fonts, false) >= before)
            break;
    }
    ++pcs->font_removals;
    pl_dict_release(&pcs->soft_fonts);
}

// ---- Font header --------------------------------------------------------------------

enum class font_class { bitmap, intellifont, truetype };

// Registers the finished font: it goes under the current key and its library
// font into the font directory.
int store_font(pcl_state_t* pcs, pl_font_t* plfont, const wire& h)
{
    // These fields sit at the same offsets for the three font classes, so they are filled in once
    // here. Symbol set 8U, for instance, is stored as 8 * 32 + 21 = 277.
    plfont->params.symbol_set = h.u16(14);
    plfont->params.proportional_spacing = h.u8(13) != 0;
    // The style's high byte is at offset 4 and its low byte at 23, whereas the typeface family has
    // its low byte first, at 25, and its high byte at 26.
    plfont->params.style = h.u8(4) * 256 + h.u8(23);
    // A signed byte: 0xFD is a weight of -3.
    plfont->params.stroke_weight = static_cast<std::int8_t>(h.u8(24));
    plfont->params.typeface_family = h.u8(25) + 256 * h.u8(26);
    const std::uint8_t* key;
    std::uint32_t key_size;
    pcl_current_font_key(pcs, &key, &key_size);
    kq_font* pfont = plfont->pfont;
    // Until this succeeds the font belongs to this function, which frees it on failure. Afterwards
    // the dictionary holds it, so an error from kq_definefont is returned without freeing the
    // font.
    if (pl_dict_put(&pcs->soft_fonts, key, key_size, plfont) < 0) {
        pl_free_font(pcs->memory, plfont, "pcl_font_header(pl_font_t)");
        return kq_error_vmerror;
    }
    pfont->procs.define_font = kq_no_define_font;
    return kq_definefont(pcs->font_dir, pfont);
}

}  // namespace

// Yields the string id when one is selected and present, otherwise the two-byte numeric key. The
// result points into pcs and is not a copy: assigning another id changes or frees what it points
// to.
void pcl_current_font_key(const pcl_state_t* pcs, const std::uint8_t** key, std::uint32_t* size)
{
    if (pcs->font_id_type_numeric || !pcs->alpha_font_id) {
        *key = pcs->font_id_key;
        *size = 2;
    } else {
        *key = pcs->alpha_font_id;
        *size = pcs->alpha_font_id_size;
    }
}

// Clears the places in pcs that point at the font, then removes the dictionary entry as the last
// step, since the steps before it still read the font. A null font means the key is looked up
// here, and an unknown key does nothing.
void pcl_delete_soft_font(pcl_state_t* pcs, const std::uint8_t* key, std::uint32_t key_size, pl_font_t* font)
{
    if (!pcs->soft_fonts.memory)
        return;
    if (!font) {
        font = lookup_soft_font(pcs, key, key_size);
        if (!font)
            return;
    }
    for (pcl_font_selection_t& sel : pcs->font_selection)
        if (sel.font == font)
            sel.font = nullptr;
    // HP-GL/2 labels may use the font too.
    for (pcl_font_selection_t& sel : pcs->g.font_selection)
        if (sel.font == font)
            sel.font = nullptr;
    if (pcs->g.font == font) {
        pcs->g.font = nullptr;
        pcs->g.map = nullptr;
    }
    // A counter rather than a flag, so that pcsfont_do_copy can compare it with the count in a
    // saved state and tell whether that state's selections may name a deleted font.
    ++pcs->font_removals;
    // The PJL side keeps numbers for permanent fonts and is told when one goes. A positive answer
    // leads to the font environment being set up again.
    if (font->storage & pcl_storage_permanent) {
        if (pcs->pjls &&
            pjl_proc_register_permanent_soft_font_deletion(pcs->pjls, font->params.pjl_font_number) > 0)
            pcl_set_current_font_environment(pcs);
    }
    // The working font follows the selected slot, which may just have been emptied. A null font is
    // a legal state: copy_current_font, for one, recomputes it before use. The map goes with it.
    pcs->font = pcs->font_selection[pcs->font_selected].font;
    if (!pcs->font)
        pcs->map = nullptr;
    // The pending character belongs to the font only while it is there.
    if (pcs->soft_font_char_data) {
        // Matching on the buffer address, not just the code, keeps a pending character that
        // belongs to another font. This has to happen before the entry is removed, while the glyph
        // can still be looked up.
        pl_font_glyph_t* g = pl_font_lookup_glyph(font, pcs->soft_font_char_code);
        if (g && g->data == pcs->soft_font_char_data)
            clear_pending(pcs);
    }
    // Removes the given key together with its synonyms, so none of the font's other ids is left
    // behind naming it.
    pl_dict_undef_purge_synonyms(&pcs->soft_fonts, key, key_size);
}

int pcl_assign_font_id(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t id = uint_value(args);
    // The number, its key form and the type flag change together. A string id stays allocated but
    // is passed over by pcl_current_font_key until the flag is cleared again.
    pcs->font_id = id;
    pl_dict_id_key(id, pcs->font_id_key);
    pcs->font_id_type_numeric = true;
    return 0;
}

int pcl_character_code(pcl_args_t* args, pcl_state_t* pcs)
{
    // Kept until the next such command: it names the slot that pcl_character_data fills and font
    // control 3 empties.
    pcs->character_code = uint_value(args);
    return 0;
}

// Classifies and checks the header, removes the font that has the current id, then builds the new
// one and registers it through store_font. Malformed or unsupported headers are ignored with 0 so
// that the job continues; errors are returned for failed allocations and failed setup calls.
int pcl_font_header(pcl_args_t* args, pcl_state_t* pcs)
{
    const wire h = data_of(args);
    const std::uint32_t n = h.n;
    const std::uint32_t format = h.u8(2);
    font_class cls;
    // A header under 64 bytes passes just as format 0, with the fields beyond its end reading as
    // 0. Even an empty download gets through, since its format byte reads as 0 too.
    if (n < 64) {
        if (format != 0)
            return 0;
        cls = font_class::bitmap;
    } else {
        switch (format) {
        case 0:
        case 20:
            cls = font_class::bitmap;
            break;
        case 10:
        case 11:
            cls = font_class::intellifont;
            break;
        case 15:
        case 16: {
            // The bytes from offset 64 to the end must add up to a multiple of 256, so a tail of
            // 200 and 56 passes and one of 200 and 57 is dropped.
            long sum = 0;
            for (std::uint32_t i = 64; i < n; ++i)
                sum += h.p[i];
            if (sum % 256 != 0) {
                errprintf(pcs->memory, "corrupt font sum=%ld\n", sum);
                return 0;
            }
            cls = font_class::truetype;
            break;
        }
        default:
            return 0;
        }
    }
    if (!pcs->soft_fonts.memory || !pcs->font_dir)
        return 0;

    const std::uint8_t* key;
    std::uint32_t key_size;
    pcl_current_font_key(pcs, &key, &key_size);
    // The rejections above leave an existing font with this id untouched. From here on it is gone,
    // so a download that fails later leaves the id without a font.
    pcl_delete_soft_font(pcs, key, key_size, nullptr);
    // Past the download budget the font is not stored; the job goes on.
    if (pcl_download_reserve(pcs, std::uint64_t{n} + sizeof(pl_font_t)) < 0)
        return 0;

    kq_memory_t* mem = pcs->memory;
    const char* const font_cname = "pcl_font_header(pl_font_t)";
    pl_font_t* plfont = pl_alloc_font(mem, font_cname);
    // At least one byte is requested, so a null result means failure even for an empty header.
    // Both allocations are tried before the check, which is why each is released separately.
    auto* header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, n ? n : 1, "pcl_font_header(header)"));
    if (!plfont || !header) {
        if (plfont)
            pl_free_font(mem, plfont, font_cname);
        if (header)
            kq_free_object(mem, header, "pcl_font_header(header)");
        return kq_error_vmerror;
    }
    if (n)
        std::memcpy(header, h.p, n);
    plfont->storage = pcl_storage_temporary;
    plfont->data_are_permanent = false;
    // The font takes over the header buffer here; the error paths below free plfont alone.
    plfont->header = header;
    plfont->header_size = n;
    plfont->is_xl_format = false;
    plfont->scaling_technology = cls == font_class::bitmap        ? plfst_bitmap
                                 : cls == font_class::truetype    ? plfst_TrueType
                                                                  : plfst_Intellifont;
    plfont->font_type = static_cast<int>(h.u8(3));
    plfont->font_file = nullptr;
    if (format == 11)
        for (std::uint32_t i = 0; i < 8; ++i)
            plfont->character_complement[i] = static_cast<std::uint8_t>(h.u8(78 + i));
    auto fail = [&](int code) {
        pl_free_font(mem, plfont, font_cname);
        return code;
    };
    int code = pl_font_alloc_glyph_table(plfont, 256, mem, "pcl_font_header(char table)");
    if (code < 0)
        return fail(code);

    // The segments are scanned from offset 70, and the length passed leaves out the last two
    // bytes. The scan may find that a format 16 font carries bitmaps; cls is then changed, which
    // is why the branches below test it again instead of hanging off this one.
    if (cls == font_class::truetype) {
        code = pl_font_scan_segments(mem, plfont, 70, h.u16(0), static_cast<std::int64_t>(n) - 2, format == 16,
                                     &pl_font_offset_errors_pcl);
        if (code < 0)
            return fail(code);
        if (format == 16 && plfont->scaling_technology == plfst_bitmap)
            cls = font_class::bitmap;
    }
    if (cls == font_class::truetype) {
        auto* pfont = static_cast<kq_font_type42*>(static_cast<kq_font*>(kq_font_alloc(
            mem, &st_kq_font_type42, &kq_font_procs_default, pcs->font_dir, "pcl_font_header(truetype font)")));
        if (!pfont)
            return fail(kq_error_vmerror);
        // Clears the type 42 fields that follow the base part, before the fill calls set them up.
        // The base part itself is left as the allocator made it.
        std::memset(static_cast<void*>(static_cast<kq_font_base*>(pfont) + 1), 0,
                    sizeof(kq_font_type42) - sizeof(kq_font_base));
        pl_fill_in_font(pfont, plfont, pcs->font_dir, mem, "nameless_font");
        std::uint32_t last = h.u16(38);
        // The header's value just sizes the glyph table and is held between 20 and 300: 0 gives 20
        // and 5000 gives 300.
        last = last < 20 ? 20 : last > 300 ? 300 : last;
        code = pl_tt_alloc_char_glyphs(plfont, last, mem, "pcl_font_header(char_glyphs)");
        if (code < 0)
            return fail(code);
        code = pl_fill_in_tt_font(pfont, nullptr, kq_next_ids(mem, 1));
        if (code < 0)
            return fail(code);
        // The pitch below divides by unitsPerEm, so a font without it is discarded quietly.
        if (pfont->unitsPerEm == 0)
            return fail(0);
        // Expresses the pitch in thousandths of the em, cut to a whole number: 1229 units at 2048
        // per em is 600.09, stored as 600.
        const double t = std::trunc(h.u16(16) * 1000.0 / pfont->unitsPerEm);
        pl_fp_set_pitch_cp(&plfont->params, t);
        plfont->params.height_4ths = 0;
    } else if (cls == font_class::intellifont) {
        kq_font_base* pfont = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, pcs->font_dir,
                                                 "pcl_font_header(bitmap font)");
        if (!pfont)
            return fail(kq_error_vmerror);
        pl_fill_in_font(pfont, plfont, pcs->font_dir, mem, "nameless_font");
        pl_fill_in_intelli_font(pfont, kq_next_ids(mem, 1));
        // The same scaling to thousandths with a fixed divisor; a header value of 4391 gives 500.
        const double t = std::trunc(h.u16(16) * 1000.0 / 8782.0);
        pl_fp_set_pitch_cp(&plfont->params, t);
        plfont->params.height_4ths = 0;
    } else {
        kq_font_base* pfont = kq_font_base_alloc(mem, &st_kq_font_base, &kq_font_procs_default, pcs->font_dir,
                                                 "pcl_font_header(bitmap font)");
        if (!pfont)
            return fail(kq_error_vmerror);
        pl_fill_in_font(pfont, plfont, pcs->font_dir, mem, "nameless_font");
        pl_fill_in_bitmap_font(pfont, kq_next_ids(mem, 1));
        // Format 20 states its resolution in the header and format 0 is taken as 300 by 300. A
        // format 16 font that turned out to be bitmap matches neither and keeps what plfont
        // already holds.
        if (format == 20)
            plfont->resolution = {h.u16(64), h.u16(66)};
        else if (format == 0)
            plfont->resolution = {300, 300};
        // A resolution of 0 would divide by zero here and when drawing.
        if (plfont->resolution.x == 0 || plfont->resolution.y == 0)
            return fail(0);
        const double xres = plfont->resolution.x;
        // The pitch is in quarter dots, with byte 40 adding 1/256 steps, so dividing by 1024 gives
        // dots. A field of 160 is 40 dots, which at 300 dpi is 40 / 300 * 7200 = 960 centipoints.
        const double width = ((h.u16(16) * 256.0 + h.u8(40)) / 1024.0) / xres * 7200.0;
        pl_fp_set_pitch_cp(&plfont->params, width);
        // Quarter dots become quarter points, rounded to the nearest: a field of 128 at 300 dpi is
        // 30.72, stored as 31.
        plfont->params.height_4ths = static_cast<std::uint32_t>(std::floor(h.u16(18) * 72.0 / xres + 0.5));
    }
    return store_font(pcs, plfont, h);
}

// ---- Character data -----------------------------------------------------------------

namespace {

// Decodes a compressed bitmap (from byte 16 of d) into the rows of `out`
// (16 descriptor bytes, then height rows of (width + 7) / 8 bytes, zeroed).
// False when a run is longer than the width left in its row.
bool decode_compressed(const wire& d, std::uint32_t width, std::uint32_t height, std::uint8_t* out)
{
    const std::uint32_t row_bytes = (width + 7) / 8;
    std::uint8_t* rows = out + 16;
    std::uint32_t pos = 16;
    std::uint32_t row = 0;
    while (row < height && pos < d.n) {
        // Each coded row opens with the number of extra copies to make of it, followed by run
        // lengths that alternate from white. At width 16 the bytes 2, 3, 5, 8 give 0x1F 0x00 on
        // three rows. A row that starts black opens with a white run of 0.
        const std::uint32_t repeat = d.p[pos++];
        std::uint8_t* r = rows + static_cast<std::size_t>(row) * row_bytes;
        std::uint32_t x = 0;
        bool black = false;
        while (x < width && pos < d.n) {
            const std::uint32_t run = d.p[pos++];
            // Comparing with the width left, rather than adding first, keeps every bit written
            // below inside the row.
            if (run > width - x)
                return false;
            if (black)
                for (std::uint32_t i = x; i < x + run; ++i)
                    r[i >> 3] |= static_cast<std::uint8_t>(0x80 >> (i & 7));
            x += run;
            black = !black;
        }
        ++row;
        // Copies beyond the last row are dropped. If the data ends early, the rows not reached
        // keep the zeros the caller put there.
        for (std::uint32_t k = 0; k < repeat && row < height; ++k, ++row)
            std::memcpy(rows + static_cast<std::size_t>(row) * row_bytes, r, row_bytes);
    }
    return true;
}

}  // namespace

// Stores a character in the current font, in one block or several. A first block is checked
// against its descriptor and stored as far as it goes; if bytes are outstanding, the soft_font_*
// fields remember the character, and continuation blocks (byte 1 not 0) are appended to it.
int pcl_character_data(pcl_args_t* args, pcl_state_t* pcs)
{
    const wire d = data_of(args);
    const std::uint32_t n = d.n;
    pl_font_t* plfont = current_soft_font(pcs);
    if (!plfont || n <= 3 || d.u8(2) > n - 2)
        return 0;
    kq_memory_t* mem = pcs->memory;

    if (d.u8(1) != 0) {
        if (!pcs->soft_font_char_data)
            return 0;
        if (d.u8(0) == 4 || d.u8(3) == 1) {
            // Only into the pending character as it is still stored, and
            // never past its end.
            // The character holds the bytes that arrived so far: it grows
            // by the block (into a new buffer that replaces it).
            const pl_font_glyph_t* g = pl_font_lookup_glyph(plfont, pcs->soft_font_char_code);
            // The character may have been replaced or removed since the last block. Requiring the
            // same address and the same length ensures that soft_font_char_data still points at
            // live bytes before they are copied.
            if (!g || g->data != pcs->soft_font_char_data || g->data_size != pcs->soft_font_count) {
                clear_pending(pcs);
                return 0;
            }
            const std::uint32_t room = pcs->soft_font_char_size - pcs->soft_font_count;
            // Two bytes of the block are its own header. If 5016 bytes were announced and 4000 are
            // held, a block of 1502 carries 1500 but just 1016 are taken.
            const std::uint32_t count = n - 2 < room ? n - 2 : room;
            if (count == 0)
                return 0;
            if (pcl_download_reserve(pcs, count) < 0) {
                clear_pending(pcs);
                return 0;
            }
            const std::uint32_t grown = pcs->soft_font_count + count;
            auto* buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, grown, "pcl_character_data"));
            if (!buffer)
                return kq_error_vmerror;
            // The old bytes are copied before pl_font_add_glyph puts the new buffer in their
            // place, since the old buffer must not be read after that.
            std::memcpy(buffer, pcs->soft_font_char_data, pcs->soft_font_count);
            std::memcpy(buffer + pcs->soft_font_count, d.p + 2, count);
            const int code = pl_font_add_glyph(plfont, pcs->soft_font_char_code, buffer, grown);
            if (code < 0) {
                clear_pending(pcs);
                return code;
            }
            // Pointer and count move on together; the next block's check compares both with the
            // stored glyph.
            pcs->soft_font_char_data = buffer;
            pcs->soft_font_count = grown;
            return 0;
        }
        errprintf(mem, "continuation not implemented for this font type\n");
        return 105;
    }

    // A new first block abandons a character still waiting for data. What arrived of it stays in
    // the font as it is.
    clear_pending(pcs);
    const std::uint32_t font_format = plfont->header && plfont->header_size > 2 ? plfont->header[2] : 0;
    std::uint32_t size = 0;   // the character's bytes as its descriptor states them
    std::uint8_t* buffer = nullptr;
    bool pending = false;
    switch (d.u8(0)) {
    case 10: {
        if (d.u8(2) != 2 || (font_format != 10 && font_format != 11) ||
            plfont->scaling_technology != plfst_Intellifont)
            return 0;
        if (d.u8(3) == 3) {
            if (n < 14)
                return 0;
            const std::uint32_t a = d.u16(4), b = d.u16(6), c = d.u16(8), dd = d.u16(10), e = d.u16(12);
            // The first offset must equal the block length less 6 and the others must ascend
            // within it. For a block of 100 bytes a has to be 94, with 10 <= b <= c <= dd <= e <=
            // 94.
            if (a != n - 6 || b < 10 || !(b <= c && c <= dd && dd <= e && e <= a))
                return 0;
        } else if (d.u8(3) == 4) {
            // Byte 6 counts entries of 6 bytes each, with 10 bytes around them, so two entries
            // need exactly 22 bytes.
            if (n < 8 || n != d.u8(6) * 6 + 10)
                return 0;
        } else {
            return 0;
        }
        size = n;
        break;
    }
    case 15:
        if ((font_format != 15 && font_format != 16) || plfont->scaling_technology != plfst_TrueType)
            return 0;
        size = n;
        break;
    case 4: {
        // Format 16 is accepted because pcl_font_header may have classed such a font as bitmap;
        // the scaling technology decides.
        if (d.u8(2) != 14 || (font_format != 0 && font_format != 20 && font_format != 16) ||
            plfont->scaling_technology != plfst_bitmap)
            return 0;
        const std::int32_t left = d.s16(6), top = d.s16(8);
        const std::uint32_t width = d.u16(10), height = d.u16(12);
        // The area has its own cap: 16384 by 16384 passes the limits on each side but is refused
        // for its total. These bounds also keep the size computed next well within 32 bits.
        if (left < -16384 || left > 16384 || top < -16384 || top > 16384 || width < 1 || width > 16384 ||
            height < 1 || height > 16384 || static_cast<std::uint64_t>(width) * height > 0x800007)
            return 0;
        // The 16 descriptor bytes plus whole-byte rows: a 200 by 200 character takes 16 + 200 * 25
        // = 5016 bytes.
        size = 16 + height * ((width + 7) / 8);
        if (d.u8(3) == 1) {
            pending = size > n;
        } else if (d.u8(3) == 2) {
            // Compressed rows are stored expanded.
            if (pcl_download_reserve(pcs, std::uint64_t{size} + 2 * sizeof(pl_font_glyph_t)) < 0)
                return 0;
            buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size, "pcl_character_data(compressed bitmap)"));
            if (!buffer)
                return kq_error_vmerror;
            // The decoder sets black bits and leaves white ones alone, so it needs zeroed rows to
            // start from.
            std::memset(buffer, 0, size);
            // There are 16 bytes to copy: the descriptor size was required to be 14 and, further
            // up, to be at most n - 2.
            std::memcpy(buffer, d.p, 16);
            if (!decode_compressed(d, width, height, buffer)) {
                kq_free_object(mem, buffer, "pcl_character_data(compressed bitmap)");
                return 0;
            }
        } else {
            return 0;
        }
        break;
    }
    default:
        return 0;
    }
    std::uint32_t held = size;   // the bytes stored
    if (!buffer) {
        // Only what arrived is stored: a bitmap character's missing rows are
        // 0 when it is drawn, and continuation blocks add to it.
        const std::uint32_t stored = n < size ? n : size;
        if (pcl_download_reserve(pcs, std::uint64_t{stored} + 2 * sizeof(pl_font_glyph_t)) < 0)
            return 0;
        buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, stored, "pcl_character_data"));
        if (!buffer)
            return kq_error_vmerror;
        std::memcpy(buffer, d.p, stored);
        // held is what the glyph really contains, and can be less than size. Bytes beyond the
        // announced size are cut off, so held never exceeds it.
        held = stored;
    }
    plfont->orientation = plfont->header && plfont->header_size > 12 ? plfont->header[12] : 0;
    const int code = pl_font_add_glyph(plfont, pcs->character_code, buffer, held);
    if (code < 0)
        return code;
    if (pending) {
        // Recorded after the glyph has been stored, so the pointer refers to bytes the font holds.
        // The code is saved separately because the job may choose another character code before
        // the continuation arrives.
        pcs->soft_font_char_data = buffer;
        pcs->soft_font_char_size = size;
        pcs->soft_font_count = held;
        pcs->soft_font_char_code = pcs->character_code;
    }
    if (d.u8(0) == 15)
        pl_font_disable_composite_metrics(plfont, pcs->character_code);
    return 0;
}

// ---- Font control -------------------------------------------------------------------

namespace {

// How many keys of the dictionary (its own entries only) name the value.
int keys_naming(const pl_dict_t* dict, const void* value)
{
    int n = 0;
    pl_dict_enum_t e;
    pl_dict_enum_begin(dict, &e);
    const std::uint8_t* k;
    std::uint32_t k_size;
    void* v;
    while (pl_dict_enum_next(&e, &k, &k_size, &v))
        n += v == value;
    return n;
}

// Copies the current font under the current key.
int copy_current_font(pcl_state_t* pcs)
{
    // Deleting the selected font leaves pcs->font null, so the selection is worked out again
    // before there is anything to copy.
    if (!pcs->font) {
        const int code = pcl_recompute_font(pcs, false);
        if (code < 0)
            return code;
    }
    const std::uint8_t* key;
    std::uint32_t key_size;
    pcl_current_font_key(pcs, &key, &key_size);
    pl_font_t* font = pcs->font;
    // A resident font is not cloned: the current id simply becomes one more name for it in the
    // resident dictionary.
    if (font->storage == pcl_storage_internal) {
        void* v = nullptr;
        if (pl_dict_lookup(&pcs->built_in_fonts, key, key_size, &v, false, nullptr)) {
            // A string id can spell a resident font's own key: that font
            // is never freed (selections, saved states and the label font
            // may hold it), and a key naming the current font already is
            // what is asked for.
            if (v == font || keys_naming(&pcs->built_in_fonts, v) < 2)
                return 0;
            // The key named a different resident font that has at least one other name, so it can
            // be taken away without making that font unreachable.
            if (pl_dict_undef(&pcs->built_in_fonts, key, key_size) != 1)
                return -1;
        }
        // A synonym is added by way of an existing key, so the dictionary is searched for a name
        // of this font. That key is copied out first, because the insertion works on the
        // dictionary that owns it.
        pl_dict_enum_t e;
        pl_dict_enum_begin(&pcs->built_in_fonts, &e);
        const std::uint8_t* k;
        std::uint32_t k_size;
        void* value;
        while (pl_dict_enum_next(&e, &k, &k_size, &value)) {
            if (value == font) {
                key_copy old;
                if (!old.set(k, k_size))
                    return -1;
                return pl_dict_put_synonym(&pcs->built_in_fonts, old.bytes, old.size, key, key_size) < 0 ? -1 : 0;
            }
        }
        return -1;
    }
    pl_font_t* clone = pl_clone_font(font, pcs->memory, "pcl_font_control()");
    if (!clone) {
        errprintf(pcs->memory, "pcsfont clone font FIXME\n");
        return 0;
    }
    int code = kq_definefont(pcs->font_dir, clone->pfont);
    if (code < 0) {
        pl_free_font(pcs->memory, clone, "pcl_font_control()");
        return code;
    }
    // The key may name the very font being copied, so the clone has to be complete and defined
    // before this deletion. A failure up to this point leaves the old font in place.
    pcl_delete_soft_font(pcs, key, key_size, nullptr);
    // Whatever the source's storage, the copy is temporary, so a printer reset deletes it unless
    // font control 5 makes it permanent.
    clone->storage = pcl_storage_temporary;
    clone->data_are_permanent = false;
    code = pl_dict_put(&pcs->soft_fonts, key, key_size, clone);
    if (code < 0) {
        pl_free_font(pcs->memory, clone, "pcl_font_control()");
        return kq_error_vmerror;
    }
    return 0;
}

}  // namespace

// Carries out ESC*c#F, and is also called directly by the printer reset with value 1. A negative
// value counts by its magnitude; values above 6 do nothing, and 6 reaches the default case.
int pcl_font_control_value(pcl_state_t* pcs, int value)
{
    if (value < 0)
        value = -value;
    if (value > 6 || !pcs->soft_fonts.memory)
        return 0;
    const std::uint8_t* key;
    std::uint32_t key_size;
    pcl_current_font_key(pcs, &key, &key_size);
    switch (value) {
    case 0:
        delete_all_fonts(pcs);
        return 0;
    case 1:
        delete_temporary_fonts(pcs);
        return 0;
    case 2:
        pcl_delete_soft_font(pcs, key, key_size, nullptr);
        pcl_decache_font(pcs, -1);
        return 0;
    case 3: {
        pl_font_t* font = lookup_soft_font(pcs, key, key_size);
        if (font) {
            // The pending pointer refers to the glyph's bytes, so it is dropped before the glyph
            // is removed.
            if (pcs->soft_font_char_data && pcs->soft_font_char_code == pcs->character_code)
                clear_pending(pcs);
            pl_font_remove_glyph(font, pcs->character_code);
        }
        return 0;
    }
    case 4:
    case 5: {
        pl_font_t* font = lookup_soft_font(pcs, key, key_size);
        if (!font)
            return 0;
        if (value == 4) {
            font->storage = pcl_storage_temporary;
        } else if (font->storage != pcl_storage_permanent) {
            // The PJL side is told at the change to permanent and not when the command is
            // repeated, so one font does not collect several numbers. That number is handed back
            // when the font is deleted.
            font->storage = pcl_storage_permanent;
            if (pcs->pjls)
                font->params.pjl_font_number = pjl_proc_register_permanent_soft_font_addition(pcs->pjls);
        }
        return 0;
    }
    default:
        return copy_current_font(pcs);
    }
}

int pcl_font_control(pcl_args_t* args, pcl_state_t* pcs) { return pcl_font_control_value(pcs, int_value(args)); }

// ---- Alphanumeric identifiers -------------------------------------------------------

namespace {

bool lookup_macro(pcl_state_t* pcs, const std::uint8_t* key, std::uint32_t size)
{
    void* value = nullptr;
    return pcs->macro_dict.memory && pl_dict_lookup(&pcs->macro_dict, key, size, &value, true, nullptr);
}

// Names a macro by another key (that of the current macro).
void alias_macro(pcl_state_t* pcs, const std::uint8_t* s, std::uint32_t len)
{
    // Here s is the existing name and the current macro's key the new one. The result is not
    // checked: if the synonym cannot be added, the macro simply lacks the extra name.
    const std::uint8_t* key;
    std::uint32_t key_size;
    pcl_current_macro_key(pcs, &key, &key_size);
    pl_dict_put_synonym(&pcs->macro_dict, s, len, key, key_size);
}

// Operation 5: the macro named s, or a file of that name on the PJL volumes
// loaded as a permanent macro.  Names with a NUL byte or a path separator
// are not looked for; the file goes through the volumes' own confinement.
void macro_by_name(pcl_state_t* pcs, const std::uint8_t* s, std::uint32_t len)
{
    if (lookup_macro(pcs, s, len)) {
        alias_macro(pcs, s, len);
        return;
    }
    if (!pcs->pjls || !pcs->macro_dict.memory || len == 0)
        return;
    // The resource calls take a C string, which would end at an embedded NUL and so ask for a
    // different name than the dictionary key holds.
    for (std::uint32_t i = 0; i < len; ++i)
        if (s[i] == 0 || s[i] == '/' || s[i] == '\\')
            return;
    const std::string name(reinterpret_cast<const char*>(s), len);
    if (name == "." || name == "..")
        return;
    const long size = pjl_proc_get_named_resource_size(pcs->pjls, name.c_str());
    // Covers an absent or empty file as well as one over the limit, and comes before the size is
    // narrowed to 32 bits.
    if (size <= 0 || size > pcl_max_disk_macro_size)
        return;
    const auto total = static_cast<std::uint32_t>(size) + pcl_macro_header_size;
    if (pcl_download_reserve(pcs, total) < 0)
        return;
    auto* macro = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, total, "disk macro"));
    if (!macro)
        return;
    // The block starts with the macro's header, which holds its storage class, and the file's
    // contents follow right behind it.
    pcl_macro_set_storage(macro, pcl_macro_permanent);
    // The entry is added just when the read succeeded, so a half-read macro is not left in the
    // dictionary. A failure of either call frees the block.
    if (pjl_proc_get_named_resource(pcs->pjls, name.c_str(), macro + pcl_macro_header_size, size) < 0 ||
        pl_dict_put(&pcs->macro_dict, s, len, macro) < 0) {
        kq_free_object(pcs->memory, macro, "disk macro");
        return;
    }
    if (lookup_macro(pcs, s, len))
        alias_macro(pcs, s, len);
}

}  // namespace

// Byte 0 selects the operation and the remaining bytes are the name: a block of 5 bytes is an
// operation with a four-character name. Unknown operations are ignored.
int pcl_alphanumeric_id_data(pcl_args_t* args, pcl_state_t* pcs)
{
    const wire d = data_of(args);
    // Testing for 0 first keeps n - 1 from wrapping round and rules out the null pointer of an
    // empty view before it is read.
    if (d.n == 0 || d.n - 1 > pcl_max_string_id)
        return 0;
    const std::uint8_t* s = d.p + 1;
    const std::uint32_t len = d.n - 1;
    switch (d.p[0]) {
    case 0: {
        if (len == 0)
            return 0;
        const int code = set_string_id(pcs, &pcs->alpha_font_id, &pcs->alpha_font_id_size, s, len);
        if (code < 0)
            return code;
        // Switched after the string has been stored, so a failed copy leaves the previous id
        // selected.
        pcs->font_id_type_numeric = false;
        return 0;
    }
    case 1: {
        if (!lookup_soft_font(pcs, s, len))
            return 0;
        const std::uint8_t* key;
        std::uint32_t key_size;
        pcl_current_font_key(pcs, &key, &key_size);
        // The font found under s gets the current id as a second key. Both keys then lead to one
        // font, and deleting by either removes both.
        pl_dict_put_synonym(&pcs->soft_fonts, s, len, key, key_size);
        return 0;
    }
    case 2:
    case 3: {
        pl_font_t* font = lookup_soft_font(pcs, s, len);
        if (!font)
            return 1;
        // Operation 2 fills selection slot 0 and operation 3 slot 1.
        pcl_set_id_parameters(pcs, &pcs->font_selection[d.p[0] - 2], font, 0);
        pcl_decache_font(pcs, -1);
        return 0;
    }
    case 4: {
        if (len == 0)
            return 0;
        const int code = set_string_id(pcs, &pcs->alpha_macro_id, &pcs->alpha_macro_id_size, s, len);
        if (code < 0)
            return code;
        pcs->macro_id_type_numeric = false;
        return 0;
    }
    case 5:
        macro_by_name(pcs, s, len);
        return 0;
    case 20:
        // Acts just when a string id is the current one; a numeric id leaves this operation
        // without effect. The string itself stays selected afterwards.
        if (!pcs->font_id_type_numeric && pcs->alpha_font_id)
            pcl_delete_soft_font(pcs, pcs->alpha_font_id, pcs->alpha_font_id_size, nullptr);
        return 0;
    case 21:
        if (!pcs->macro_id_type_numeric && pcs->alpha_macro_id && pcs->macro_dict.memory)
            pl_dict_undef_purge_synonyms(&pcs->macro_dict, pcs->alpha_macro_id, pcs->alpha_macro_id_size);
        return 0;
    case 100: {
        // The page is ended before the cursor goes home, and an error there leaves the cursor
        // where it was.
        const int code = pcl_end_page(pcs, pcl_print_if_marked);
        if (code < 0)
            return code;
        pcl_home_cursor(pcs);
        return 0;
    }
    default:
        return 0;
    }
}

// ---- Module -------------------------------------------------------------------------

void pcsfont_do_reset(pcl_state_t* pcs, int type)
{
    // Numeric id 0 becomes current. The two key bytes and the type flag are reset along with it,
    // as pcl_current_font_key reads those and not font_id.
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) {
        clear_pending(pcs);
        pcs->font_id = 0;
        pcs->font_id_key[0] = pcs->font_id_key[1] = 0;
        pcs->character_code = 0;
        pcs->font_id_type_numeric = true;
        if (type & pcl_reset_printer) {
            // Deletes temporary fonts and keeps permanent ones. An initial or overlay reset does
            // not come here: it deletes no fonts and frees no string.
            pcl_font_control_value(pcs, 1);
            if (pcs->alpha_font_id)
                kq_free_string(pcs->memory, pcs->alpha_font_id, pcs->alpha_font_id_size, "pcsfont_do_reset");
        }
        // After an overlay reset the saved state still owns the string.
        pcs->alpha_font_id = nullptr;
        pcs->alpha_font_id_size = 0;
    }
    if (type & pcl_reset_permanent) {
        // Clearing the pointer afterwards keeps a repeated reset, or one with several type bits
        // set, from freeing the string twice.
        if (pcs->alpha_font_id)
            kq_free_string(pcs->memory, pcs->alpha_font_id, pcs->alpha_font_id_size, "pcsfont_do_reset");
        pcs->alpha_font_id = nullptr;
        pcs->alpha_font_id_size = 0;
        clear_pending(pcs);
    }
}

// Runs when a called macro or an overlay ends. psaved is the state being returned to and pcs the
// one the macro leaves; what should outlast the macro is carried over from pcs to psaved.
int pcsfont_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type)
{
    if (!(type & (pcl_copy_after_call | pcl_copy_after_overlay)))
        return 0;
    // Fonts downloaded or deleted inside the macro stay so; a selection of
    // the saved state that names a font or map deleted meanwhile is
    // dropped (the symbol sets were taken over before this runs).
    psaved->soft_fonts = pcs->soft_fonts;
    // Font control 6 on a resident font names it under the current id
    // in the resident dictionary: that name stays too.
    psaved->built_in_fonts = pcs->built_in_fonts;
    // Differing counts mean fonts were deleted in between. They are made equal afterwards so that
    // an enclosing level does not repeat the work for the same deletions.
    if (psaved->font_removals != pcs->font_removals) {
        pcl_drop_lost_font_selections(psaved);
        psaved->font_removals = pcs->font_removals;
    }
    // Comparing addresses is enough: set_string_id allocates a new string before freeing the old
    // one, so equal pointers mean the saved state's string is still the current one.
    if (pcs->alpha_font_id != psaved->alpha_font_id) {
        if (type & pcl_copy_after_overlay) {
            // The overlay started without the string id (its reset forgot
            // it): a string it made is its own and goes with it.
            if (pcs->alpha_font_id)
                kq_free_string(pcs->memory, pcs->alpha_font_id, pcs->alpha_font_id_size, "pcl_free_string_id");
        } else {
            // A called macro replaced the string (freeing the old one the
            // saved state still points to): the new one stays.
            psaved->alpha_font_id = pcs->alpha_font_id;
            psaved->alpha_font_id_size = pcs->alpha_font_id_size;
        }
    }
    return 0;
}

namespace {

// The characters spell the escape sequence, so '*', 'c', 'D' is ESC*c#D. The rows ending in W
// carry binary data after the count, which their handlers read through data_of.
const pcl_command_row_t pcsfont_rows[] = {
    {pcl_row_class, '*', 'c', 'D', {pcl_assign_font_id, 0x05}},
    {pcl_row_class, '*', 'c', 'F', {pcl_font_control, 0x05}},
    {pcl_row_class, ')', 's', 'W', {pcl_font_header, 0x1D}},
    {pcl_row_class, '*', 'c', 'E', {pcl_character_code, 0x0D}},
    {pcl_row_class, '(', 's', 'W', {pcl_character_data, 0x1D}},
    {pcl_row_class, '&', 'n', 'W', {pcl_alphanumeric_id_data, 0x1D}},
};

}  // namespace

int pcsfont_do_registration(pcl_parser_state_t* pst, kq_memory_t*) { return pcl_register_rows(pcsfont_rows, pst); }

const pcl_init_t pcsfont_init = {pcsfont_do_registration, pcsfont_do_reset, pcsfont_do_copy};

}  // namespace corvane
