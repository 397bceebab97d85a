// Type 42 fonts: init, data procedures, metrics, vertical substitution,
// glyph enumeration and information, font information from 'name' and
// 'OS/2', composite components and the outline entries.
#include "base/truetype/type42.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/font/char_cache.h"
#include "base/font/show.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/truetype/ttf_bridge.h"

namespace corvane {

namespace {
void type42_finalize(kq_memory_t* memory, void* vfont) { kq_font_finalize(memory, vfont); }
}  // namespace
const kq_struct_type_t st_kq_font_type42 = kq_make_struct_type<kq_font_type42>("kq_font_type42", type42_finalize);

namespace {

inline std::uint32_t u16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
// The cast to 16 bits brings the sign back: FF FE reads as 65534 and becomes -2.
inline std::int32_t s16(const std::uint8_t* p) { return static_cast<std::int16_t>(u16(p)); }
inline std::uint32_t u32(const std::uint8_t* p) { return (u16(p) << 16) | u16(p + 2); }

kq_memory_t* font_mem(const kq_font_type42* f) { return f->memory; }

// Reads n bytes (n <= sizeof buffer) into buf; errors of the string
// procedure are passed on.
int read_small(kq_font_type42* f, std::uint64_t offset, std::uint32_t n, std::uint8_t* buf) {
    // How string_proc results are read throughout: 0 means all n bytes lie at data in one piece, a
    // positive code means only that many bytes do, and a negative code is an error.
    const std::uint8_t* data = nullptr;
    const int code = f->string_proc(f, offset, n, &data);
    if (code == 0) {   // the usual case: all in one piece
        std::memcpy(buf, data, n);
        return 0;
    }
    if (code < 0) return code;
    // The partial piece is dropped and the whole range is read again from its start, piece by
    // piece.
    return kq_type42_read_data(f, offset, n, buf);
}

const char* font_label(const kq_font_type42* f) {
    if (f->key_name.size) return reinterpret_cast<const char*>(f->key_name.chars);
    return reinterpret_cast<const char*>(f->font_name.chars);
}

// Called back through the font's notification list. It unregisters itself first, then clears
// pointer and size, so a later vertical substitution finds no table and returns the glyph
// unchanged.
int gsub_release(void* proc_data, void*) {
    auto* f = static_cast<kq_font_type42*>(proc_data);
    kq_font_notify_unregister(f, gsub_release, f);
    if (f->gsub) kq_free_object(font_mem(f), f->gsub, "kq_gsub_release");
    f->gsub = nullptr;
    f->gsub_size = 0;
    return 0;
}
// Works like gsub_release for the length table. Once len_glyphs is null,
// kq_type42_default_get_outline treats the glyphs as empty instead of using freed memory.
int len_glyphs_release(void* proc_data, void*) {
    auto* f = static_cast<kq_font_type42*>(proc_data);
    kq_font_notify_unregister(f, len_glyphs_release, f);
    if (f->len_glyphs) kq_free_object(font_mem(f), f->len_glyphs, "kq_len_glyphs_release");
    f->len_glyphs = nullptr;
    return 0;
}

// One loca entry; 0xffffffff when it cannot be read.
std::uint32_t loca_entry(kq_font_type42* f, std::uint32_t i) {
    const std::uint8_t* p = nullptr;
    if (f->indexToLocFormat) {
        if (f->string_proc(f, f->loca + std::uint64_t{i} * 4, 4, &p) == 0) return u32(p);
    } else {
        // The short format stores half the offset, so a stored 100 means byte 200 of 'glyf'.
        if (f->string_proc(f, f->loca + std::uint64_t{i} * 2, 2, &p) == 0) return u16(p) * 2;
    }
    std::uint8_t b[4];   // not in one piece, or an error: read as any data
    if (f->indexToLocFormat) {
        if (read_small(f, f->loca + std::uint64_t{i} * 4, 4, b) < 0) return 0xffffffffu;
        return u32(b);
    }
    if (read_small(f, f->loca + std::uint64_t{i} * 2, 2, b) < 0) return 0xffffffffu;
    return u16(b) * 2;
}

// Only CID glyphs carry a number that can be used directly; other glyphs, such as names, map to
// glyph 0.
std::uint32_t default_get_glyph_index(kq_font_type42*, kq_glyph glyph) {
    return glyph >= kq_min_cid_glyph ? static_cast<std::uint32_t>(glyph - kq_min_cid_glyph) : 0;
}

// proc_data is the font that kq_type42_default_get_outline allocated the buffer for, so the buffer
// goes back to the same memory.
void free_owned(kq_glyph_data_t* pgd, const char* cname) {
    if (pgd->proc_data && pgd->bits.data) kq_free_const_object(pgd->proc_data->memory, pgd->bits.data, cname);
}
int sub_owned(kq_glyph_data_t* pgd, std::uint32_t offset, std::uint32_t size) {
    // Owned buffers are not resized: the view narrows.
    pgd->bits.data += offset;
    pgd->bits.size = size;
    return 0;
}
// Used only for outlines put together from several pieces. An outline in one piece points at the
// font's own data and has nothing to free.
const kq_glyph_data_procs_t owned_procs = {free_owned, sub_owned};


// A table's last byte must be in the font before anything is allocated
// for it: a directory entry from a job cannot make us allocate more than
// the font holds.
int table_present(kq_font_type42* f, std::uint64_t offset, std::uint32_t length) {
    // An empty table has no last byte, and offset + length - 1 would name the byte before it.
    if (length == 0) return 0;
    const std::uint8_t* p = nullptr;
    // One byte is enough as a probe: a table at 1000 with length 200 is tested at byte 1199.
    const int code = f->string_proc(f, offset + length - 1, 1, &p);
    return code < 0 ? code : 0;
}

struct loca_rec {
    std::uint32_t offset;
    std::uint32_t index;
    // Signed and wider than the offsets, because in a disordered table the next entry may lie
    // lower and the difference is then negative.
    std::int64_t length;
};

// The flags and glyph index of the component record at *pcursor, and the
// cursor moved past it, with the same acceptance as
// kq_type42_parse_component (a record cut short: -10) but no matrix.
int next_component(const std::uint8_t** pcursor, const std::uint8_t* end, std::uint32_t* pflags,
                   std::uint32_t* pglyph_index) {
    const std::uint8_t* p = *pcursor;
    if (end - p < 4) return kq_error_invalidfont;
    const std::uint32_t flags = u16(p);
    // A record is 4 bytes of flags and index, then 4 or 2 bytes of arguments, then 2, 4 or 8 bytes
    // of transform. Flags 0x0009 therefore need 4 + 4 + 2 = 10 bytes.
    std::ptrdiff_t need = 4 + ((flags & 0x0001) ? 4 : 2);
    if (end - p < need) return kq_error_invalidfont;
    // At most one transform counts, tested in the same order as in kq_type42_parse_component;
    // another order would make the two disagree on where the next record starts.
    if (flags & 0x0008) need += 2;
    else if (flags & 0x0040) need += 4;
    else if (flags & 0x0080) need += 8;
    // The outputs and the cursor are written only after this last check, so a failed call leaves
    // them as they were.
    if (end - p < need) return kq_error_invalidfont;
    *pflags = flags;
    *pglyph_index = u16(p + 2);
    *pcursor = p + need;
    return 0;
}

}  // namespace

int kq_type42_default_get_outline(kq_font_type42* f, std::uint32_t index, kq_glyph_data_t* pgd) {
    if (index >= f->numGlyphs) return kq_error_invalidfont;
    // Set before the early returns below, so that a glyph without data comes back as a valid empty
    // one.
    kq_glyph_data_from_null(pgd);
    // Glyphs that 'loca' does not describe are empty.
    if (!f->len_glyphs || index >= f->trueNumGlyphs) return 0;
    const std::uint32_t start = loca_entry(f, index);
    // The length comes from the table made at init and not from the next 'loca' entry, because
    // init may have repaired it.
    const std::uint32_t length = f->len_glyphs[index];
    if (length == 0) return 0;
    const std::uint8_t* data = nullptr;
    const int code = f->string_proc(f, f->glyf + start, length, &data);
    if (code < 0) return code;
    if (code == 0) {
        kq_glyph_data_from_string(pgd, data, length, nullptr);
        return 0;
    }
    // The font delivers the outline in pieces, so it is joined in a buffer of its own: the piece
    // already at hand is copied and the rest is read after it.
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(f->memory, length, "kq_type42_default_get_outline"));
    if (!buf) return kq_error_vmerror;
    std::memcpy(buf, data, static_cast<std::uint32_t>(code));
    const int c2 = kq_type42_read_data(f, f->glyf + start + static_cast<std::uint32_t>(code),
                                       length - static_cast<std::uint32_t>(code), buf + code);
    if (c2 < 0) {
        kq_free_object(f->memory, buf, "kq_type42_default_get_outline");
        return c2;
    }
    // The buffer now belongs to pgd. owned_procs and the font as proc_data must be set together
    // with it, because free_owned needs both to give it back.
    pgd->bits = {buf, length, nullptr};
    pgd->procs = &owned_procs;
    pgd->proc_data = f;
    return 0;
}

// Joins the pieces string_proc hands out. For 100 bytes with a first piece of 60, the first round
// copies 60 and the second asks for 40 at offset + 60.
int kq_type42_read_data(kq_font_type42* f, std::uint64_t offset, std::uint32_t length, std::uint8_t* buf) {
    while (length > 0) {
        const std::uint8_t* data = nullptr;
        const int code = f->string_proc(f, offset, length, &data);
        if (code < 0) return code;
        if (code == 0) {
            std::memcpy(buf, data, length);
            return 0;
        }
        // The code is positive here, so each round shortens what is left and the loop comes to an
        // end.
        const auto n = static_cast<std::uint32_t>(code);
        if (n >= length) {   // a procedure that claims more than asked
            std::memcpy(buf, data, length);
            return 0;
        }
        std::memcpy(buf, data, n);
        buf += n;
        offset += n;
        length -= n;
    }
    return 0;
}

int kq_type42_font_init(kq_font_type42* f, int subfont_index) {
    std::uint8_t hdr[12];
    // Twelve bytes serve both cases: they hold the header of a single font or the start of a
    // collection header.
    int code = read_small(f, 0, 12, hdr);
    if (code < 0) return code;
    std::uint64_t table_start = 0;
    if (std::memcmp(hdr, "ttcf", 4) == 0) {
        const std::uint32_t version = u32(hdr + 4);
        if (version != 0x00010000u && version != 0x00020000u) {
            emprintf_program_ident(f->memory, kq_program_name(), kq_revision_number());
            errprintf(f->memory, "Unknown TTC header version %08X in the font %s.\n", version, font_label(f));
            return kq_error_invalidfont;
        }
        const std::uint32_t nfonts = u32(hdr + 8);
        if (subfont_index < 0 || static_cast<std::uint32_t>(subfont_index) >= nfonts) return kq_error_rangecheck;
        std::uint8_t off[4];
        // The font offsets of a collection follow its 12-byte header, four bytes each, so subfont
        // 2 is found at byte 20.
        code = read_small(f, 12 + 4 * static_cast<std::uint64_t>(subfont_index), 4, off);
        if (code < 0) return code;
        // table_start is used only to find the directory. The table offsets inside it count from
        // the start of the file, in a collection too, so it is not added to them.
        table_start = u32(off);
        code = read_small(f, table_start, 12, hdr);
        if (code < 0) return code;
    }
    // Only version 1.0 and 'true' are accepted; an OpenType font with CFF outlines ('OTTO') is
    // refused here.
    if (!(std::memcmp(hdr, "\0\1\0\0", 4) == 0 || std::memcmp(hdr, "true", 4) == 0)) return kq_error_invalidfont;
    const std::uint32_t num_tables = u16(hdr + 4);
    // The limit matches the size of dir below, which has room for 40 records of 16 bytes.
    if (num_tables > 40) return kq_error_invalidfont;
    std::uint8_t dir[40 * 16];
    code = read_small(f, table_start + 12, num_tables * 16, dir);
    if (code < 0) return code;

    // Clear everything but the string procedure and its data.
    const kq_type42_string_proc sp = f->string_proc;
    void* pd = f->proc_data;
    {
        auto* first = reinterpret_cast<std::uint8_t*>(&f->string_proc);
        auto* end = reinterpret_cast<std::uint8_t*>(f) + sizeof(kq_font_type42);
        // This clears from string_proc to the end of the object. A field declared after
        // string_proc starts at zero, while one declared before it keeps its value.
        std::memset(first, 0, static_cast<std::size_t>(end - first));
    }
    // Both must be back before the table loop, since its reads go through string_proc.
    f->string_proc = sp;
    f->proc_data = pd;

    std::uint32_t glyf_length = 0, loca_length = 0;
    std::int32_t head_box[4] = {0, 0, 0, 0};
    bool have_head = false;
    // Tables may come in any order, so the loop only collects; whatever needs several of them at
    // once, such as 'loca' with 'head' and 'maxp', waits until it is done.
    for (std::uint32_t i = 0; i < num_tables; ++i) {
        const std::uint8_t* e = dir + 16 * i;
        // A record holds the tag at byte 0, the checksum at 4, the offset at 8 and the length at
        // 12. The checksum is not looked at.
        const std::uint64_t offset = u32(e + 8);
        const std::uint32_t length = u32(e + 12);
        if (!std::memcmp(e, "cmap", 4)) {
            f->cmap = offset;
        } else if (!std::memcmp(e, "glyf", 4)) {
            f->glyf = offset;
            glyf_length = length;
        } else if (!std::memcmp(e, "GSUB", 4)) {
            // The first GSUB table with data is kept; a second copy would overwrite the pointer to
            // the first and lose it.
            if (f->gsub || length == 0) continue;
            code = table_present(f, offset, length);
            if (code < 0) return code;
            auto* g = static_cast<std::uint8_t*>(kq_alloc_bytes(f->memory, length, "kq_type42_font_init(GSUB)"));
            if (!g) return kq_error_vmerror;
            // The whole table is copied because the substitution lookup jumps around in it by
            // offsets, which is simple only in one piece.
            code = kq_type42_read_data(f, offset, length, g);
            if (code < 0) {
                kq_free_object(f->memory, g, "kq_type42_font_init(GSUB)");
                return code;
            }
            f->gsub = g;
            f->gsub_size = length;
            // The notification frees the copy together with the font, through gsub_release.
            code = kq_font_notify_register(f, gsub_release, f);
            if (code < 0) return code;
        } else if (!std::memcmp(e, "head", 4)) {
            std::uint8_t h[54];
            code = read_small(f, offset, 54, h);
            if (code < 0) return code;
            f->unitsPerEm = u16(h + 18);
            // The four box values xMin, yMin, xMax and yMax start at byte 36, between unitsPerEm
            // at 18 and indexToLocFormat at 50.
            for (int k = 0; k < 4; ++k) head_box[k] = s16(h + 36 + 2 * k);
            f->indexToLocFormat = u16(h + 50);
            have_head = true;
        } else if (!std::memcmp(e, "hhea", 4)) {
            std::uint8_t h[36];
            code = read_small(f, offset, 36, h);
            if (code < 0) return code;
            // metrics[0] is for horizontal and metrics[1] for vertical writing; the lookups pick
            // one with the lowest bit of mode.
            f->metrics[0].numMetrics = u16(h + 34);
        } else if (!std::memcmp(e, "hmtx", 4)) {
            f->metrics[0].offset = offset;
            f->metrics[0].length = length;
        } else if (!std::memcmp(e, "loca", 4)) {
            f->loca = offset;
            loca_length = length;
        } else if (!std::memcmp(e, "maxp", 4)) {
            std::uint8_t m[30];
            code = read_small(f, offset, 6, m);   // numGlyphs is all that is read
            if (code < 0) return code;
            f->numGlyphs = u16(m + 4);
        } else if (!std::memcmp(e, "name", 4)) {
            f->name_offset = offset;
        } else if (!std::memcmp(e, "vhea", 4)) {
            std::uint8_t h[36];
            code = read_small(f, offset, 36, h);
            if (code < 0) return code;
            f->metrics[1].numMetrics = u16(h + 34);
        } else if (!std::memcmp(e, "vmtx", 4)) {
            f->metrics[1].offset = offset;
            f->metrics[1].length = length;
        } else if (!std::memcmp(e, "OS/2", 4)) {
            f->os2_offset = offset;
        }
    }
    // A unitsPerEm of 0 would divide by zero: it counts as 1024.
    if (f->unitsPerEm == 0) f->unitsPerEm = 1024;

    // The walk and the glyph-length table below are sized by 'loca': its
    // bytes must exist first.
    code = table_present(f, f->loca, loca_length);
    if (code < 0) return code;
    // 'loca' has one entry more than it describes glyphs: 404 bytes of 4-byte entries are 101
    // entries, thus 100 glyphs.
    std::uint32_t entries = loca_length >> (f->indexToLocFormat ? 2 : 1);
    f->trueNumGlyphs = entries ? entries - 1 : 0;
    if (f->trueNumGlyphs > f->numGlyphs) {
        emprintf_program_ident(f->memory, kq_program_name(), kq_revision_number());
        errprintf(f->memory, "Warning: 'loca' length %d is greater than numGlyphs %d in the font %.48s.\n",
                  static_cast<int>(f->trueNumGlyphs + 1), static_cast<int>(f->numGlyphs), font_label(f));
    }
    // 'loca' describes more glyphs than 'maxp' announces. The search runs down from the last entry
    // to the first one that starts inside 'glyf'. With numGlyphs 100 and 121 entries, if entry 110
    // is that one, both counts become 110; if none is found, trueNumGlyphs drops to 100.
    if (entries > f->numGlyphs + 1) {
        bool raised = false;
        for (std::uint32_t i = entries - 1; i > f->numGlyphs; --i) {
            const std::uint32_t off = loca_entry(f, i);
            if (off != 0xffffffffu && off < glyf_length) {
                f->numGlyphs = i;   // entries - 1 up to this one
                f->trueNumGlyphs = i;
                raised = true;
                break;
            }
        }
        if (!raised) f->trueNumGlyphs = f->numGlyphs;
        entries = f->trueNumGlyphs + 1;
    }

    // A CID TrueType font marked is_resource gets no length table, and the default outline
    // procedure then finds its glyphs empty.
    if (!(f->FontType == ft_CID_TrueType && f->is_resource)) {
        // One slot more than there are glyphs; the last slot stands for the closing 'loca' entry
        // and stays 0.
        const std::uint32_t n = f->trueNumGlyphs + 1;
        auto* len = static_cast<std::uint32_t*>(
            kq_alloc_byte_array(f->memory, n, sizeof(std::uint32_t), "kq_type42_font_init"));
        if (!len) return kq_error_vmerror;
        f->len_glyphs = len;
        // Registered before the table is filled, so that an error return further down leaves the
        // freeing to len_glyphs_release.
        code = kq_font_notify_register(f, len_glyphs_release, f);
        if (code < 0) return code;
        // The table's entries straight from its bytes when the font hands
        // them over in one piece (a font in memory: one call, not one per
        // glyph); otherwise entry by entry.
        const std::uint32_t entry_size = f->indexToLocFormat ? 4 : 2;
        const std::uint8_t* table = nullptr;
        // The length test comes first, so the product passed to string_proc cannot overflow 32
        // bits. The pointer is reset on failure because the call may have set it for a partial
        // piece.
        if (std::uint64_t{n} * entry_size > loca_length ||
            f->string_proc(f, f->loca, n * entry_size, &table) != 0)
            table = nullptr;
        auto entry = [&](std::uint32_t i) {
            if (!table) return loca_entry(f, i);
            return f->indexToLocFormat ? u32(table + std::size_t{i} * 4) : u16(table + std::size_t{i} * 2) * 2;
        };
        bool sort = false;
        std::uint32_t a = entries ? entry(0) : 0;
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            const std::uint32_t b = entry(i + 1);
            // An entry that goes backwards or past the end of 'glyf' makes the plain differences
            // useless and starts the repair below. In order, 0, 120, 120, 300 give lengths 120, 0
            // and 180.
            if (b < a || b - a > 0x80000000u || b > glyf_length) {
                sort = true;
                break;
            }
            len[i] = b - a;
            a = b;
        }
        len[n - 1] = 0;
        if (sort) {
            auto* recs = static_cast<loca_rec*>(
                kq_alloc_byte_array(f->memory, n, sizeof(loca_rec), "kq_type42_font_init(sort loca)"));
            // All lengths are worked out again from here, including those the loop above had
            // already stored.
            if (!recs) return kq_error_vmerror;
            std::uint32_t cur = loca_entry(f, 0);
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t next = i + 1 < n ? loca_entry(f, i + 1) : 0;
                recs[i] = {cur, i, i + 1 < n ? static_cast<std::int64_t>(next) - cur : 0};
                cur = next;
            }
            // Sorted by offset so that each glyph's upper neighbour in 'glyf' is known; the index
            // settles ties and keeps the result the same for equal offsets.
            std::sort(recs, recs + n, [](const loca_rec& x, const loca_rec& y) {
                return x.offset != y.offset ? x.offset < y.offset : x.index < y.index;
            });
            // Glyphs that start past the end of 'glyf' are at the top after the sort and are cut
            // off; their length stays 0. If none remains, the font is refused.
            std::uint32_t kept = n;
            while (kept > 0 && recs[kept - 1].offset > glyf_length) --kept;
            if (kept == 0) {
                kq_free_object(f->memory, recs, "kq_type42_font_init(sort loca)");
                return kq_error_invalidfont;
            }
            for (std::uint32_t i = 0; i < n; ++i) len[i] = 0;
            std::uint32_t next_higher = glyf_length;
            // Runs from the highest offset down, so next_higher is where the following data
            // starts.
            for (std::uint32_t k = kept; k-- > 0;) {
                const loca_rec& r = recs[k];
                std::int64_t l = r.length;
                // A difference from 0 to 2000 is kept, another one is replaced by the gap to the
                // next higher offset. Entries 0, 500, 200, 700 give 500, -300 and 500; the -300
                // belongs to the glyph at 500 and becomes 700 - 500 = 200.
                if (l > 2000 || l < 0) l = static_cast<std::int64_t>(next_higher) - r.offset;
                len[r.index] = static_cast<std::uint32_t>(l);
                next_higher = r.offset;
            }
            kq_free_object(f->memory, recs, "kq_type42_font_init(sort loca)");
        }
    }

    // These overwrite whatever was set before, so a caller that wants procedures of its own must
    // install them after this init.
    f->get_glyph_index = default_get_glyph_index;
    f->get_outline = kq_type42_default_get_outline;
    f->get_metrics = kq_type42_default_get_metrics;
    f->substitute_glyph_index_vertical = nullptr;
    f->procs.font_info = kq_type42_font_info;
    f->procs.enumerate_glyph = kq_type42_enumerate_glyph;
    f->procs.glyph_info = kq_type42_glyph_info;
    f->procs.glyph_outline = kq_type42_glyph_outline;

    const kq_rect& b = f->FontBBox;
    // A usable box is not empty and has its lower left corner within half an em of the origin. A
    // box given in font units, say from -200, fails this test.
    if (b.p.x >= b.q.x || b.p.y >= b.q.y || b.p.x < -0.5 || b.p.x > 0.5 || b.p.y < -0.5 || b.p.y > 0.5) {
        if (have_head) {
            const float upem = static_cast<float>(f->unitsPerEm);
            // The box from 'head' is in font units and is brought to the one-unit em: -200 at 1000
            // units per em becomes -0.2.
            f->FontBBox = {{static_cast<float>(head_box[0]) / upem, static_cast<float>(head_box[1]) / upem},
                           {static_cast<float>(head_box[2]) / upem, static_cast<float>(head_box[3]) / upem}};
        }
    }
    return 0;
}

int kq_type42_get_metrics(kq_font_type42* f, std::uint32_t glyph_index, float sbw[8]) {
    return f->get_metrics(f, glyph_index, f->WMode, sbw);
}

int kq_type42_parse_component(const std::uint8_t** pcursor, const std::uint8_t* end, std::uint32_t* pflags,
                              kq_matrix* pmat, int anchors[2], const kq_font_type42* f,
                              const kq_matrix* base_matrix, std::uint32_t* pglyph_index) {
    // The cursor, flags and matrix are written back only at the end, so they are unchanged on
    // failure; the glyph index and the anchors may already have been set by then.
    const std::uint8_t* p = *pcursor;
    if (end - p < 4) return kq_error_invalidfont;
    const std::uint32_t flags = u16(p);
    *pglyph_index = u16(p + 2);
    p += 4;
    kq_matrix mat = *base_matrix;
    const std::ptrdiff_t argsize = (flags & 0x0001) ? 4 : 2;
    if (end - p < argsize) return kq_error_invalidfont;
    if (flags & 0x0002) {
        double dx, dy;
        if (flags & 0x0001) {
            dx = s16(p);
            dy = s16(p + 2);
        } else {
            dx = static_cast<std::int8_t>(p[0]);
            dy = static_cast<std::int8_t>(p[1]);
        }
        const double upem = f->unitsPerEm ? f->unitsPerEm : 1024;
        kq_point t;
        // The offset goes from font units to the em and then through base_matrix: 512 of 1024
        // units is half an em before the matrix. The result takes the place of the tx and ty
        // copied from base_matrix.
        kq_distance_transform(dx / upem, dy / upem, base_matrix, &t);
        // The round trip through fixed puts the offset on the same grid as path coordinates.
        mat.tx = static_cast<float>(fixed2double(float2fixed(t.x)));
        mat.ty = static_cast<float>(fixed2double(float2fixed(t.y)));
        // -1 tells the caller that the component is placed by an offset and not by matching
        // points.
        anchors[0] = anchors[1] = -1;
    } else if (flags & 0x0001) {
        anchors[0] = static_cast<int>(u16(p));
        anchors[1] = s16(p + 2);
    } else {
        // Point numbers given as bytes are unsigned, unlike byte offsets, which are signed above.
        anchors[0] = p[0];
        anchors[1] = p[1];
    }
    p += argsize;
    double sxx = 1, sxy = 0, syx = 0, syy = 1;
    // 2.14 fixed: 0x4000 is 1.0 and 0xE000 is -0.5.
    auto f2dot14 = [](const std::uint8_t* q) { return s16(q) / 16384.0; };
    if (flags & 0x0008) {
        if (end - p < 2) return kq_error_invalidfont;
        sxx = syy = f2dot14(p);
        p += 2;
    } else if (flags & 0x0040) {
        if (end - p < 4) return kq_error_invalidfont;
        sxx = f2dot14(p);
        syy = f2dot14(p + 2);
        p += 4;
    } else if (flags & 0x0080) {
        if (end - p < 8) return kq_error_invalidfont;
        sxx = f2dot14(p);
        sxy = f2dot14(p + 2);
        syx = f2dot14(p + 4);
        syy = f2dot14(p + 6);
        p += 8;
    }
    // Without a transform flag the matrix is left alone. The product goes into r first, because
    // mat is also one of the inputs.
    if (flags & (0x0008 | 0x0040 | 0x0080)) {
        const kq_matrix s{static_cast<float>(sxx), static_cast<float>(sxy), static_cast<float>(syx),
                          static_cast<float>(syy), 0, 0};
        kq_matrix r;
        kq_matrix_multiply(&s, &mat, &r);
        mat = r;
    }
    *pflags = flags;
    *pmat = mat;
    *pcursor = p;
    return 0;
}

namespace {

// The glyphs whose metrics are being looked up through components that give
// their glyph its metrics (flag 0x0200), outermost first.  The lookup of
// such a component runs through the font's own metrics procedure, which may
// come back here: the chain keeps that from running in a circle.
struct metrics_chain {
    // Font and glyph are kept side by side, since the lookup compares both: the same index in
    // another font is another glyph.
    const kq_font_type42* font[ttf_max_composite_depth];
    std::uint32_t glyph[ttf_max_composite_depth];
    int depth;
};
// One chain per thread, so lookups running in different threads do not see each other's entries.
// It starts with depth 0.
thread_local metrics_chain t_metrics_chain;

// True when the metrics of `index` may be taken from its component `gi`:
// not the glyph itself, not a glyph already on the chain, and the chain no
// longer than composite glyphs may nest.
bool may_follow_metrics(const kq_font_type42* f, std::uint32_t index, std::uint32_t gi) {
    const metrics_chain& c = t_metrics_chain;
    // The depth test also keeps the push in kq_type42_metrics_of_glyph inside the arrays. If glyph
    // 5 led to 7 and 7 to 9, a component 5 in glyph 9 is refused and 9 uses its own entry.
    if (gi == index || c.depth >= ttf_max_composite_depth) return false;
    for (int k = 0; k < c.depth; ++k)
        if (c.font[k] == f && c.glyph[k] == gi) return false;
    return true;
}

}  // namespace

int kq_type42_default_get_metrics(kq_font_type42* f, std::uint32_t index, int mode, float sbw[8]) {
    // Without the metrics table of the direction there is nothing to find,
    // in the glyph or in a component it borrows its metrics from.
    const kq_type42_mtx& mtx = f->metrics[mode & 1];
    // This fails before the outline is read. An index past numGlyphs is let through so that
    // get_outline can report it, and so are requests with bits 2 or 4, which want the box from the
    // outline.
    if (!(mode & 6) && index < f->numGlyphs && (mtx.length == 0 || mtx.numMetrics == 0))
        return kq_error_rangecheck;
    kq_glyph_data_t gd;
    const int code = f->get_outline(f, index, &gd);
    if (code < 0) return code;
    // The glyph bytes are used up to the end of the call in the return statement; the guard frees
    // them after that, on success and on error.
    struct guard {
        kq_glyph_data_t* g;
        ~guard() { kq_glyph_data_free(g, "kq_type42_default_get_metrics"); }
    } free_at_end{&gd};
    return kq_type42_metrics_of_glyph(f, index, mode, gd.bits.data, gd.bits.size, sbw);
}

// In mode, bit 1 picks the direction, and bits 2 and 4 ask for the glyph's box in sbw[4] to
// sbw[7]. With bit 2 only the box is wanted and the function stops there.
int kq_type42_metrics_of_glyph(kq_font_type42* f, std::uint32_t index, int mode, const std::uint8_t* g,
                               std::uint32_t gsize, float sbw[8]) {
    const kq_type42_mtx& mtx = f->metrics[mode & 1];
    if (!(mode & 6) && index < f->numGlyphs && (mtx.length == 0 || mtx.numMetrics == 0))
        return kq_error_rangecheck;
    int code;
    const float s = 1.0f / static_cast<float>(f->unitsPerEm ? f->unitsPerEm : 1024);
    if (mode & 6) {
        if (g && gsize >= 10) {
            // The box sits in bytes 2 to 9 of the glyph header, after the contour count, and is
            // scaled to the em.
            for (int k = 0; k < 4; ++k) sbw[4 + k] = static_cast<float>(s16(g + 2 + 2 * k)) * s;
        } else {
            for (int k = 0; k < 4; ++k) sbw[4 + k] = 0;
        }
        if (mode & 2) return 0;
    }
    // A contour count of -1 marks a composite glyph, whose component records start after the
    // 10-byte header.
    if (g && gsize >= 10 && u16(g) == 0xffff) {
        const std::uint8_t* p = g + 10;
        const std::uint8_t* end = g + gsize;
        for (;;) {
            std::uint32_t flags, gi;
            if (next_component(&p, end, &flags, &gi) < 0) break;
            if (flags & 0x0200) {
                // A component that would lead back into the chain gives
                // nothing: the glyph's own entry in the metrics table holds.
                if (!may_follow_metrics(f, index, gi)) break;
                metrics_chain& c = t_metrics_chain;
                c.font[c.depth] = f;
                c.glyph[c.depth] = index;
                ++c.depth;
                // The lookup goes through the font's own procedure, so a replaced one is
                // respected. Only the direction bit is passed on, so the default procedure leaves
                // the composite's box in sbw as it is.
                code = f->get_metrics(f, gi, mode & 1, sbw);
                // Popped before the result is looked at, so that an error does not leave the glyph
                // on the chain for later lookups.
                --c.depth;
                return code;
            }
            if (!(flags & 0x0020)) break;
        }
    }
    const kq_type42_mtx& mt = f->metrics[mode & 1];
    // Needed again, since the test at the top lets box requests and indexes past numGlyphs
    // through; numMetrics - 1 below relies on it.
    if (mt.length == 0 || mt.numMetrics == 0) return kq_error_rangecheck;
    std::uint8_t b[4];
    std::uint32_t advance;
    std::int32_t side;
    if (index < mt.numMetrics) {
        if (std::uint64_t{index} * 4 + 4 > mt.length) return kq_error_rangecheck;
        code = read_small(f, mt.offset + std::uint64_t{index} * 4, 4, b);
        if (code < 0) return code;
        advance = u16(b);
        side = s16(b + 2);
    } else {
        // Glyphs past the full entries share the last advance and have only a bearing in the array
        // that follows. With 3 entries, glyph 5 takes its advance from byte 8 and its bearing from
        // byte 12 + 4 = 16.
        const std::uint64_t last = std::uint64_t{mt.numMetrics - 1} * 4;
        if (last + 4 > mt.length) return kq_error_rangecheck;
        code = read_small(f, mt.offset + last, 2, b);
        if (code < 0) return code;
        advance = u16(b);
        const std::uint64_t array = std::uint64_t{mt.numMetrics} * 4;
        std::uint64_t pos = std::uint64_t{index - mt.numMetrics} * 2;
        // length is at least 4 after the check above, so the subtraction cannot go below zero.
        if (pos >= mt.length) pos = mt.length - 2;
        // Reads stay inside the table: past its end the last entry is used.
        if (array + pos + 2 > mt.length) pos = mt.length >= array + 2 ? mt.length - array - 2 : ~std::uint64_t{0};
        // All bits set means that the table has no room for even one bearing after the full
        // entries; the bearing then counts as 0 and the advance still holds.
        if (pos == ~std::uint64_t{0}) {
            side = 0;
        } else {
            code = read_small(f, mt.offset + array + pos, 2, b);
            if (code < 0) return code;
            side = s16(b);
        }
    }
    if (mode & 1) {
        sbw[0] = 0;
        // Vertical writing runs downwards, so both values are negated: an advance of 1000 units at
        // 1000 per em becomes -1 in y.
        sbw[1] = -static_cast<float>(side) * s;
        sbw[2] = 0;
        sbw[3] = -static_cast<float>(advance) * s;
    } else {
        sbw[0] = static_cast<float>(side) * s;
        sbw[1] = 0;
        sbw[2] = static_cast<float>(advance) * s;
        sbw[3] = 0;
    }
    return 0;
}

// ---- GSUB --------------------------------------------------------------------------------

namespace {

// Bounded reads in the GSUB copy: false when outside.
struct gsub_reader {
    const std::uint8_t* d;
    std::uint64_t n;
    bool u16at(std::uint64_t off, std::uint32_t* v) const {
        // The offsets are 64 bits wide, so sums of offsets taken from the table do not wrap and
        // slip past this test.
        if (off + 2 > n) return false;
        *v = u16(d + off);
        return true;
    }
};

// Coverage index of glyph in the coverage table at cov, or -1.
std::int64_t coverage_index(const gsub_reader& r, std::uint64_t cov, std::uint32_t glyph) {
    std::uint32_t format, count;
    if (!r.u16at(cov, &format) || !r.u16at(cov + 2, &count)) return -1;
    if (format == 1) {
        // Format 1 is a sorted list of glyphs, and the coverage index is the position in it. The
        // binary search relies on that order; a glyph out of order may be missed.
        std::int64_t lo = 0, hi = static_cast<std::int64_t>(count) - 1;
        while (lo <= hi) {
            const std::int64_t mid = (lo + hi) / 2;
            std::uint32_t g;
            if (!r.u16at(cov + 4 + 2 * static_cast<std::uint64_t>(mid), &g)) return -1;
            if (g == glyph) return mid;
            if (g < glyph) lo = mid + 1;
            else hi = mid - 1;
        }
        return -1;
    }
    if (format == 2) {
        std::int64_t lo = 0, hi = static_cast<std::int64_t>(count) - 1;
        while (lo <= hi) {
            const std::int64_t mid = (lo + hi) / 2;
            const std::uint64_t rec = cov + 4 + 6 * static_cast<std::uint64_t>(mid);
            std::uint32_t start, end, sci;
            if (!r.u16at(rec, &start) || !r.u16at(rec + 2, &end) || !r.u16at(rec + 4, &sci)) return -1;
            // Format 2 holds sorted ranges, each with the coverage index of its first glyph. For a
            // range 40 to 49 starting at index 12, glyph 43 gives 12 + 3 = 15.
            if (glyph < start) hi = mid - 1;
            else if (glyph > end) lo = mid + 1;
            else return static_cast<std::int64_t>(sci) + (glyph - start);
        }
    }
    return -1;
}

}  // namespace

std::uint32_t kq_type42_substitute_glyph_index_vertical(kq_font_type42* f, std::uint32_t glyph_index, int vertical,
                                                        kq_glyph) {
    if (!vertical || !f->gsub) return glyph_index;
    const gsub_reader r{f->gsub, f->gsub_size};
    std::uint32_t list_off, nlookups;
    // Byte 8 of the GSUB header holds the offset of the lookup list, which starts with its count.
    if (!r.u16at(8, &list_off) || !r.u16at(list_off, &nlookups)) return glyph_index;
    // The script and feature lists are not consulted: the lookups are tried in list order and the
    // first substitution found is returned.
    for (std::uint32_t i = 0; i < nlookups; ++i) {
        std::uint32_t lookup_rel, type, nsub;
        // When an entry of the offset array lies outside, so do those after it, hence break; a
        // damaged lookup or subtable is only passed over with continue.
        if (!r.u16at(list_off + 2 + 2 * std::uint64_t{i}, &lookup_rel)) break;
        const std::uint64_t lookup = std::uint64_t{list_off} + lookup_rel;
        if (!r.u16at(lookup, &type) || type != 1) continue;
        if (!r.u16at(lookup + 4, &nsub)) continue;
        for (std::uint32_t k = 0; k < nsub; ++k) {
            std::uint32_t sub_rel, format, cov_rel;
            if (!r.u16at(lookup + 6 + 2 * std::uint64_t{k}, &sub_rel)) break;
            const std::uint64_t sub = lookup + sub_rel;
            // Format 1 subtables are passed over. Another format is read with the layout of format
            // 2: a count at byte 4 and the substitutes from byte 6, so coverage index 15 is at
            // byte 36.
            if (!r.u16at(sub, &format) || format == 1) continue;
            if (!r.u16at(sub + 2, &cov_rel)) continue;
            const std::int64_t ci = coverage_index(r, sub + cov_rel, glyph_index);
            if (ci < 0) continue;
            std::uint32_t count, subst;
            // The coverage table may name more glyphs than there are substitutes; such a glyph is
            // looked for in the next subtable.
            if (!r.u16at(sub + 4, &count) || static_cast<std::uint64_t>(ci) >= count) continue;
            if (!r.u16at(sub + 6 + 2 * static_cast<std::uint64_t>(ci), &subst)) continue;
            return subst;
        }
    }
    return glyph_index;
}

// ---- Font procedures ----------------------------------------------------------------------

int kq_type42_enumerate_glyph(kq_font* font, int* pindex, kq_glyph_space_t, kq_glyph* pglyph) {
    auto* f = static_cast<kq_font_type42*>(font);
    // The caller starts with 0 and passes *pindex back unchanged. Empty glyphs are skipped,
    // *pindex is left on the glyph to try next, and 0 after the call means that the list is at its
    // end.
    for (; *pindex >= 0 && static_cast<std::uint32_t>(*pindex) < f->trueNumGlyphs; ++*pindex) {
        kq_glyph_data_t gd;
        const int code = f->get_outline(f, static_cast<std::uint32_t>(*pindex), &gd);
        // An unreadable glyph stops the enumeration with *pindex still on it.
        if (code < 0) return code;
        const bool empty = gd.bits.size == 0;
        kq_glyph_data_free(&gd, "kq_type42_enumerate_glyph");
        if (!empty) {
            *pglyph = kq_min_glyph_index + static_cast<std::uint32_t>(*pindex);
            ++*pindex;
            return 0;
        }
    }
    *pindex = 0;
    return 0;
}

namespace {

std::uint32_t map_glyph(kq_font_type42* f, kq_glyph glyph, int vertical, int* code) {
    *code = 0;
    // A glyph given by index is taken literally: neither the encoding nor the vertical
    // substitution is applied to it.
    if (glyph >= kq_min_glyph_index) return static_cast<std::uint32_t>(glyph - kq_min_glyph_index);
    if (glyph == kq_no_glyph) {
        *code = kq_error_undefined;
        return 0;
    }
    std::uint32_t gi = f->get_glyph_index(f, glyph);
    if (f->gsub) {
        // Init leaves the font's own hook null, and then the built-in GSUB search is used.
        gi = f->substitute_glyph_index_vertical ? f->substitute_glyph_index_vertical(f, gi, vertical, glyph)
                                                : kq_type42_substitute_glyph_index_vertical(f, gi, vertical, glyph);
    }
    return gi;
}

}  // namespace

int kq_type42_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members, kq_glyph_info_t* info) {
    auto* f = static_cast<kq_font_type42*>(font);
    int code;
    const std::uint32_t gi = map_glyph(f, glyph, (members & 0x82) != 0, &code);
    if (code < 0) return code;
    return kq_type42_glyph_info_by_gid(font, glyph, pmat, members, info, gi);
}

int kq_type42_glyph_info_by_gid(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                                kq_glyph_info_t* info, std::uint32_t gi) {
    auto* f = static_cast<kq_font_type42*>(font);
    int code;
    const bool want_pieces = (members & (GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES)) != 0;
    // Pieces are listed for the glyph before vertical substitution, while box and widths use gi,
    // so pi can differ from gi.
    const std::uint32_t pi = !want_pieces                     ? gi
                             : glyph >= kq_min_glyph_index ? static_cast<std::uint32_t>(glyph - kq_min_glyph_index)
                                                           : f->get_glyph_index(f, glyph);
    if (members & GLYPH_INFO_BBOX) {
        // The index is passed as a direct glyph number, so map_glyph does not substitute it a
        // second time.
        code = kq_default_glyph_info(font, kq_min_glyph_index + gi, pmat, GLYPH_INFO_BBOX, info);
        if (code < 0) return code;
    } else if (want_pieces && pi == gi) {
        // The pieces below read this same glyph and fail as this read would.
        info->members = 0;
    } else {
        kq_glyph_data_t gd;
        // The outline is read only to find out whether the glyph can be read at all; its data is
        // freed at once.
        code = f->get_outline(f, gi, &gd);
        if (code < 0) return code;
        kq_glyph_data_free(&gd, "kq_type42_glyph_info");
        info->members = 0;
    }
    for (int m = 0; m < 2; ++m) {
        if (!(members & (GLYPH_INFO_WIDTH0 << m))) continue;
        float sbw[8] = {};
        // Missing metrics are no error: the member bit stays clear, and the caller has to look at
        // info->members before using the width.
        if (f->get_metrics(f, gi, m, sbw) < 0) continue;
        kq_point w{sbw[2], sbw[3]}, v{sbw[0], sbw[1]};
        if (pmat) {
            kq_point_transform(sbw[2], sbw[3], pmat, &w);
            kq_point_transform(sbw[0], sbw[1], pmat, &v);
        }
        info->width[m] = w;
        // There is one v for both directions, so when both are asked for, the vertical one is
        // written last and stays.
        info->v = v;
        info->members |= (GLYPH_INFO_WIDTH0 << m) | (GLYPH_INFO_VVECTOR0 << m);
    }
    if (want_pieces) {
        kq_glyph_data_t gd;
        code = f->get_outline(f, pi, &gd);
        if (code < 0) return code;
        int count = 0;
        const std::uint8_t* g = gd.bits.data;
        if (g && gd.bits.size >= 10 && u16(g) == 0xffff) {
            const std::uint8_t* p = g + 10;
            const std::uint8_t* end = g + gd.bits.size;
            for (;;) {
                std::uint32_t flags, cgi;
                // A record cut short ends the list without an error, and the pieces found before
                // it are still reported.
                if (next_component(&p, end, &flags, &cgi) < 0) break;
                // The loop does not know the size of the array: the caller must provide room for
                // all components, which it can learn by asking for the count alone first.
                if ((members & GLYPH_INFO_PIECES) && info->pieces) info->pieces[count] = kq_min_glyph_index + cgi;
                ++count;
                if (!(flags & 0x0020)) break;
            }
        }
        kq_glyph_data_free(&gd, "parse_pieces");
        info->num_pieces = count;
        info->members |= members & (GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES);
    }
    return 0;
}

namespace {

// The outline of a glyph through the pair's interpreter objects, with the
// pair's reader bound to the font for the call.
int append_outline_fitted(cached_fm_pair* pair, kq_font_type42* f, int glyph_index, const kq_matrix* m,
                          const kq_int_point* log2, path* ppath, bool design_grid) {
    if (!pair || !pair->tt_font || !pair->tt_reader) return kq_error_undefined;
    // The reader belongs to the cached pair and is bound to a font for this one call. It is
    // unbound before returning, on errors too, so the pair does not keep pointing at f.
    kx_ttfReader__set_font(pair->tt_reader, f);
    const int code = kx_ttf_outline(pair->tt_font, pair->tt_reader, f, glyph_index, m, log2, ppath, design_grid);
    kx_ttfReader__set_font(pair->tt_reader, nullptr);
    return code;
}

}  // namespace

int kq_type42_glyph_outline(kq_font* font, int WMode, kq_glyph glyph, const kq_matrix* pmat, path* ppath,
                            double sbw[4]) {
    auto* f = static_cast<kq_font_type42*>(font);
    int code;
    const std::uint32_t gi = map_glyph(f, glyph, WMode, &code);
    if (code < 0) return code;
    kq_matrix identity;
    kq_make_identity(&identity);
    const kq_matrix* m = pmat ? pmat : &identity;
    const kq_int_point l0{0, 0};
    cached_fm_pair* pair = nullptr;
    // Without a font directory no pair can be looked up; pair stays null and append_outline_fitted
    // answers with kq_error_undefined.
    if (font->dir) {
        code = kx_lookup_fm_pair(font, m, &l0, 1, &pair);
        if (code < 0) return code;
    }
    kq_fixed_point start;
    // Taken before the outline is added, because adding it moves the current point and the advance
    // below counts from the glyph's origin.
    code = kx_path_current_point(ppath, &start);
    if (code < 0) return code;
    code = append_outline_fitted(pair, f, static_cast<int>(gi), m, &l0, ppath, true);
    if (code < 0) return code;
    // Starts at zero, so when the font has no metrics for this direction, the width is 0 and the
    // path ends where it began.
    kq_glyph_info_t info{};
    code = font->procs.glyph_info(font, glyph, m, GLYPH_INFO_WIDTH0 << WMode, &info);
    if (code < 0) return code;
    if (sbw) {
        sbw[0] = sbw[1] = 0;
        sbw[2] = info.width[WMode].x;
        sbw[3] = info.width[WMode].y;
    }
    // The path ends at the start plus the advance. Fixed coordinates have 8 fraction bits here, so
    // a width of 1.5 adds 384.
    return kx_path_add_point(ppath, start.x + static_cast<fixed>(info.width[WMode].x * 256),
                             start.y + static_cast<fixed>(info.width[WMode].y * 256));
}

int kq_type42_append(std::uint32_t glyph_index, kq_state* pgs, path* ppath, kq_show_enum* penum, kq_font* font,
                     bool charpath_mode) {
    const int code = kq_type42_append_outline(glyph_index, pgs, ppath, penum, font, charpath_mode);
    // A glyph that fails while it is being cached must not stay in the cache half made. The
    // pointer is cleared as well, so that the show does not use the freed entry.
    if (code < 0 && pgs->in_cachedevice == CACHE_DEVICE_CACHING && penum && penum->cached_glyph && font->dir) {
        kx_free_cached_char(font->dir, penum->cached_glyph);
        penum->cached_glyph = nullptr;
    }
    return code;
}

void kq_type42_warn_broken_glyph(kq_font_type42* pfont, std::uint32_t glyph_index) {
    kq_font* base = pfont;
    // Climbs to the font this one was derived from; a font that is its own base ends the climb,
    // and 64 steps bound it if the links form a circle.
    for (int guard = 0; guard < 64 && base->base && base->base != base; ++guard) base = base->base;
    // The flag is kept on the base font, so all fonts derived from it share one warning. The cast
    // is made only for the TrueType types; otherwise pfont keeps its own flag.
    kq_font_type42* b = base->FontType == ft_TrueType || base->FontType == ft_CID_TrueType
                            ? static_cast<kq_font_type42*>(base)
                            : pfont;
    if (b->warned_broken_glyph) return;
    emprintf_program_ident(pfont->memory, kq_program_name(), kq_revision_number());
    errprintf(pfont->memory, "Glyph index %u of font %.47s has broken data: it is not drawn.\n", glyph_index,
              reinterpret_cast<const char*>(b->font_name.chars));
    b->warned_broken_glyph = 1;
}

int kq_type42_append_outline(std::uint32_t glyph_index, kq_state* pgs, path* ppath, kq_show_enum* penum,
                             kq_font* font, bool charpath_mode) {
    auto* f = static_cast<kq_font_type42*>(font);
    cached_fm_pair* pair = penum ? penum->pair : nullptr;
    const kq_int_point log2 = penum ? penum->oversampling_log2 : kq_int_point{0, 0};
    // A show brings the pair it has already looked up; a second lookup is made only when there is
    // none.
    if (!pair && font->dir) {
        // Drawn outside a show (a glyph builder drawing into a device of its
        // own): the pair for the state's matrix.
        const int c = kx_lookup_fm_pair(font, &pgs->ctm, &log2, charpath_mode ? 1 : 0, &pair);
        if (c < 0) return c;
    }
    // charpath_mode is passed as design_grid, so a path taken for charpath is made on the design
    // grid and not for the device pixels.
    const int code = append_outline_fitted(pair, f, static_cast<int>(glyph_index), &pgs->ctm, &log2, ppath,
                                           charpath_mode);
    if (code < 0) return code;
    const int c = kx_setcurrentpoint_from_path(pgs, ppath);
    if (c < 0) return c;
    // The new flatness stays in the state after the return and applies to the path just added.
    pgs->flatness = static_cast<float>(kq_char_flatness(pgs, 1.0));
    return 0;
}

double kq_char_flatness(const kq_imager_state* pis, double default_scale) {
    const kq_matrix& m = pis->ctm;
    double s = 0;
    auto consider = [&s](double v) {
        v = std::fabs(v);
        // Finds the smallest non-zero size among the coefficients; zeros are left out because they
        // would force the result to 0 for every upright matrix.
        if (v != 0 && (s == 0 || v < s)) s = v;
    };
    consider(m.xx);
    consider(m.yy);
    if (m.xy != 0 || m.yx != 0) {
        consider(m.xy);
        consider(m.yx);
    }
    // With default_scale 1 and flatness 1, a matrix scale of 500 gives 0.5, which is returned; a
    // scale of 100 gives 0.1, which is below 0.2 and becomes 0.
    const double f = std::min(static_cast<double>(pis->flatness), 0.001 / default_scale * s);
    return f >= 0.2 ? f : 0;
}

// ---- Font information --------------------------------------------------------------------

namespace {

int get_from_names_table(kq_font_type42* f, kq_const_string_name* out, std::uint32_t name_id, bool* found) {
    *found = false;
    std::uint8_t h[6];
    int code = read_small(f, f->name_offset, 6, h);
    if (code < 0) return code;
    const std::uint32_t count = u16(h + 2), storage = u16(h + 4);
    // 0x10000 is above any 16-bit platform number, so the first matching record is taken, and the
    // same value at the end means that there was none.
    std::uint32_t best_platform = 0x10000, best_len = 0, best_off = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t rec[12];
        code = read_small(f, f->name_offset + 6 + 12 * std::uint64_t{i}, 12, rec);
        if (code < 0) return code;
        if (u16(rec + 6) != name_id) continue;
        const std::uint32_t platform = u16(rec);
        // The lowest platform number wins, and among records of equal platform the first one
        // stays.
        if (platform < best_platform) {
            best_platform = platform;
            best_len = u16(rec + 8);
            best_off = u16(rec + 10);
        }
    }
    if (best_platform == 0x10000) return 0;
    const std::uint8_t* data = nullptr;
    code = f->string_proc(f, f->name_offset + storage + best_off, best_len, &data);
    if (code < 0) return code;
    // The result points straight at the font's bytes, without a copy or a change of encoding, so a
    // name that is not in one piece cannot be returned.
    if (code > 0) return kq_error_invalidfont;
    *out = {data, best_len};
    *found = true;
    return 0;
}

}  // namespace

int kq_truetype_font_info(kq_font* font, const kq_point*, int members, kq_font_info_t* info) {
    auto* f = static_cast<kq_font_type42*>(font);
    int code;
    // An offset of 0 means that the font has no such table, since init clears the field; the same
    // holds for name_offset below.
    if ((members & FONT_INFO_EMBEDDING_RIGHTS) && !(info->members & FONT_INFO_EMBEDDING_RIGHTS) && f->os2_offset) {
        std::uint8_t b[2];
        code = read_small(f, f->os2_offset + 8, 2, b);
        if (code < 0) return code;
        info->EmbeddingRights = static_cast<int>(u16(b));
        info->members |= FONT_INFO_EMBEDDING_RIGHTS;
    }
    if (f->name_offset) {
        const struct {
            int bit;
            std::uint32_t id;
            kq_const_string_name* out;
        } names[] = {{FONT_INFO_COPYRIGHT, 0, &info->Copyright},
                     {FONT_INFO_FAMILY_NAME, 1, &info->FamilyName},
                     {FONT_INFO_FULL_NAME, 4, &info->FullName}};
        for (const auto& n : names) {
            // A name that an earlier step has already supplied is not replaced by the one from the
            // table.
            if (!(members & n.bit) || (info->members & n.bit)) continue;
            bool found = false;
            code = get_from_names_table(f, n.out, n.id, &found);
            if (code < 0) return code;
            // A name the table lacks is no error; its bit just stays clear.
            if (found) info->members |= n.bit;
        }
    }
    return 0;
}

int kq_type42_font_info(kq_font* font, const kq_point* pscale, int members, kq_font_info_t* info) {
    // The general procedure runs first, and the tables then fill in only the members it did not
    // set.
    const int code = kq_default_font_info(font, pscale, members, info);
    if (code < 0) return code;
    return kq_truetype_font_info(font, pscale, members, info);
}

}  // namespace corvane
