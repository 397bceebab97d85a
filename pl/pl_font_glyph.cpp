// The tables of downloaded characters of a PDL font: the glyph table (key =
// character code, or glyph index for TrueType fonts) and the character to
// glyph-index table of downloaded TrueType fonts.  Both are open-addressed
// hash tables probed backwards by a step coprime with their size.
//
// A probe stops at a never-used slot, so one must always be left: a table
// whose never-used slots run low (deleted entries pile up under long runs of
// removals and additions) is rebuilt in place, which turns every deleted
// slot back into a never-used one.  The probe is also bounded by the table
// size, so no table state can make it loop.

#include <cstring>

#include "base/core/errors.h"
#include "base/font/char_cache.h"
#include "base/truetype/type42.h"
#include "pl/pl_font.h"
#include "pl/pl_font_internal.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

namespace {

// Reserved value of chr that marks a free slot in the character table. The glyph field of such a
// slot then tells the two kinds apart: 0 is never used, 1 is deleted.
constexpr kq_char char_never_used = ~kq_char{0};

// Euclid's algorithm. The result is 1 when the two numbers are coprime, which is what the choice
// of the skip tests for.
std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
    while (b != 0) {
        const std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Size, limit and skip for a capacity of n.
bool table_geometry(std::uint32_t n, std::uint32_t* psize, std::uint32_t* pskip) {
    // The table has more slots than its capacity, so even a table filled to its limit has free
    // ones. For n = 100 the size is 100 + 25 + 5 = 130. The sum is made in 64 bits so that a huge
    // n fails the range test below instead of wrapping.
    const std::uint64_t size = static_cast<std::uint64_t>(n) + n / 4 + 5;
    if (size > 0x0fffffffu)
        return false;
    // The skip starts at two thirds of the size and goes up to the first coprime value. For size
    // 130 it starts at 86, which shares the factor 2, and ends at 87. The search ends at size - 1
    // at the latest, so the skip stays below the size, as the index step in the probes requires.
    std::uint32_t skip = static_cast<std::uint32_t>(size * 2 / 3);
    while (gcd(skip, static_cast<std::uint32_t>(size)) != 1)
        ++skip;
    *psize = static_cast<std::uint32_t>(size);
    *pskip = skip;
    return true;
}

// A table is rebuilt once fewer than this many never-used slots remain.
std::uint32_t rebuild_threshold(std::uint32_t size) { return size / 8 + 1; }

// ---- Glyph table ---------------------------------------------------------------------------

bool glyph_is_never_used(const pl_font_glyph_t* g) { return g->data == nullptr && g->key == 0; }
// A free slot has no data, and its key is then a marker, not a glyph: 0 for never used, 1 for
// deleted. Glyphs 0 and 1 can still be stored, because a live entry is known by its data pointer.
bool glyph_is_deleted(const pl_font_glyph_t* g) { return g->data == nullptr && g->key == 1; }

// Returns the live entry for the key or, failing that, the slot where it should be entered. A
// non-null result therefore doesn't mean that the glyph exists: callers must test its data. Null
// comes back for an absent table, or when every slot holds some other live key.
pl_font_glyph_t* glyph_probe(const pl_glyph_table_t* t, kq_glyph key) {
    if (t->table == nullptr || t->size == 0)
        return nullptr;
    std::uint32_t index = static_cast<std::uint32_t>(key % t->size);
    // A deleted slot doesn't end the search, since the key may have been entered further along
    // while that slot was still taken. It is only remembered as a place for a new entry.
    pl_font_glyph_t* deleted = nullptr;
    for (std::uint32_t n = 0; n < t->size; ++n) {
        pl_font_glyph_t* g = &t->table[index];
        if (glyph_is_never_used(g))
            return deleted ? deleted : g;
        if (glyph_is_deleted(g))
            deleted = g;
        else if (g->key == key)
            return g;
        // Steps back by skip, wrapping at the start without going below zero. With size 130 and
        // skip 87, index 10 goes to 10 + 130 - 87 = 53, then to 96, then to 9.
        index = index >= t->skip ? index - t->skip : index + t->size - t->skip;
    }
    return deleted;   // no never-used slot left: the last deleted one (the table is then rebuilt)
}

pl_font_glyph_t* alloc_glyph_array(kq_memory_t* mem, std::uint32_t size, const char* cname) {
    auto* table = static_cast<pl_font_glyph_t*>(
        kq_alloc_struct_array(mem, size, &st_pl_font_glyph_element, cname));
    // Every slot must carry the never-used marker before the first probe, as probes read slots
    // that nothing was entered in.
    if (table != nullptr)
        for (std::uint32_t i = 0; i < size; ++i)
            table[i] = pl_font_glyph_t{0, nullptr, 0};
    return table;
}

// Re-enters the live entries into a fresh table for `capacity` characters.
int rehash_glyphs(pl_font_t* plfont, std::uint32_t capacity, const char* new_cname, const char* old_cname) {
    // The capacity becomes the new limit and must be no less than the number of live entries. Both
    // failure returns come before the font is touched, so the old table stays usable. After
    // success, pointers to slots of the old table are invalid.
    pl_glyph_table_t* t = &plfont->glyphs;
    std::uint32_t size, skip;
    if (!table_geometry(capacity, &size, &skip))
        return kq_error_vmerror;
    pl_font_glyph_t* table = alloc_glyph_array(plfont->memory, size, new_cname);
    if (table == nullptr)
        return kq_error_vmerror;
    // The last field is the count of never-used slots, which in a fresh table is the whole size.
    pl_glyph_table_t fresh{table, 0, capacity, size, skip, size};
    for (std::uint32_t i = 0; i < t->size; ++i) {
        const pl_font_glyph_t* g = &t->table[i];
        // Skips never-used and deleted slots alike. Leaving the deleted ones behind is what wins
        // back never-used slots.
        if (g->data == nullptr)
            continue;
        // The fresh table has no deleted slots and the old keys are distinct, so this probe ends
        // at a never-used slot. Only the pointer to the glyph data moves, and the data itself
        // stays where it is.
        pl_font_glyph_t* d = glyph_probe(&fresh, g->key);
        *d = *g;
        --fresh.never_used;
        ++fresh.used;
    }
    // The old array is freed only now, after its last entry was read.
    kq_free_object(plfont->memory, t->table, old_cname);
    *t = fresh;
    return 0;
}

// ---- Character-glyph table -----------------------------------------------------------------

bool cg_is_never_used(const pl_tt_char_glyph_t* e) { return e->chr == char_never_used && e->glyph == 0; }
bool cg_is_deleted(const pl_tt_char_glyph_t* e) { return e->chr == char_never_used && e->glyph == 1; }
bool cg_is_free(const pl_tt_char_glyph_t* e) { return e->chr == char_never_used; }

// Works as glyph_probe does, but with the free markers kept in chr and glyph. Callers tell a live
// entry from a free slot with cg_is_free.
pl_tt_char_glyph_t* cg_probe(const pl_tt_char_glyph_table_t* t, kq_char chr) {
    if (t->table == nullptr || t->size == 0)
        return nullptr;
    std::uint32_t index = static_cast<std::uint32_t>(chr % t->size);
    pl_tt_char_glyph_t* deleted = nullptr;
    for (std::uint32_t n = 0; n < t->size; ++n) {
        pl_tt_char_glyph_t* e = &t->table[index];
        if (cg_is_never_used(e))
            return deleted ? deleted : e;
        if (cg_is_deleted(e))
            deleted = e;
        else if (e->chr == chr)
            return e;
        index = index >= t->skip ? index - t->skip : index + t->size - t->skip;
    }
    return deleted;
}

pl_tt_char_glyph_t* alloc_cg_array(kq_memory_t* mem, std::uint32_t size, const char* cname) {
    auto* table = static_cast<pl_tt_char_glyph_t*>(
        kq_alloc_byte_array(mem, size, sizeof(pl_tt_char_glyph_t), cname));
    if (table != nullptr)
        for (std::uint32_t i = 0; i < size; ++i)
            table[i] = pl_tt_char_glyph_t{char_never_used, 0};
    return table;
}

// The counterpart of rehash_glyphs for the character table, with the same rules: capacity no less
// than the live entries, old table untouched on failure, slot pointers invalid after success.
int rehash_char_glyphs(pl_font_t* plfont, std::uint32_t capacity, const char* new_cname, const char* old_cname) {
    pl_tt_char_glyph_table_t* t = &plfont->char_glyphs;
    std::uint32_t size, skip;
    if (!table_geometry(capacity, &size, &skip))
        return kq_error_vmerror;
    pl_tt_char_glyph_t* table = alloc_cg_array(plfont->memory, size, new_cname);
    if (table == nullptr)
        return kq_error_vmerror;
    pl_tt_char_glyph_table_t fresh{table, 0, capacity, size, skip, size};
    for (std::uint32_t i = 0; i < t->size; ++i) {
        const pl_tt_char_glyph_t* e = &t->table[i];
        if (cg_is_free(e))
            continue;
        pl_tt_char_glyph_t* d = cg_probe(&fresh, e->chr);
        *d = *e;
        --fresh.never_used;
        ++fresh.used;
    }
    kq_free_object(plfont->memory, t->table, old_cname);
    *t = fresh;
    return 0;
}

// ---- Cache purging -------------------------------------------------------------------------

// True when drawing the glyph takes other glyphs of the font: an
// Intellifont compound character or a composite TrueType glyph.
bool glyph_draws_others(const pl_font_t* plfont, kq_glyph glyph) {
    // Bitmap glyphs are never made from parts, so they are ruled out before any lookup. A glyph
    // that is no longer in the table counts as drawing no others.
    const std::uint8_t* data;
    std::uint32_t size;
    if (plfont->scaling_technology == plfst_bitmap || !pl_font_glyph_bytes(plfont, glyph, &data, &size))
        return false;
    switch (plfont->scaling_technology) {
    case plfst_Intellifont:
        return size >= 4 && data[3] == 4;   // class 4: compound
    case plfst_TrueType: {
        std::uint32_t off, len;
        return pl_tt_char_data_outline(data, size, &off, &len) && len >= 2 &&
               pl_get_int16(data + off) < 0;   // contour count < 0
    }
    default:
        return false;
    }
}

// What match_font_glyph needs to know, handed through the untyped pointer of the cache purge.
struct match_closure {
    const pl_font_t* plfont;
    kq_glyph glyph;
};

// Chooses the cached characters to purge: those of this font, or of a pair with the same UID,
// whose code is the glyph or a glyph made from parts. The second test doesn't look at which parts
// are used, so it may drop more bitmaps than needed, but leaves none with an outdated part.
bool match_font_glyph(const kq_memory_t*, cached_char* cc, void* vdata) {
    const auto* c = static_cast<const match_closure*>(vdata);
    const kq_font* font = c->plfont->pfont;
    if (cc->pair == nullptr)
        return false;
    if (cc->pair->font != font) {
        // A pair kept for the font's UID.
        const kq_uid* uid = kq_font_uid(font);
        if (uid == nullptr || !uid_is_valid(uid) || cc->pair->FontType != font->FontType ||
            !uid_equal(&cc->pair->UID, uid))
            return false;
    }
    // The glyph itself, and every glyph whose bitmap was made from parts
    // that may include it.
    return cc->code == c->glyph || glyph_draws_others(c->plfont, cc->code);
}

}  // namespace

// The glyph is the key of the glyph table. For a font with a character table that is the glyph
// index, so callers translate the character code first.
void pl_font_purge_glyph(const pl_font_t* plfont, kq_glyph glyph) {
    const kq_font* pfont = plfont->pfont;
    // A font that never had a font/matrix pair has nothing in the cache.
    if (pfont == nullptr || pfont->dir == nullptr || !pfont->is_cached)
        return;
    match_closure c{plfont, glyph};
    kx_purge_selected_cached_chars(pfont->dir, match_font_glyph, &c);
}

// ---- Public table operations ---------------------------------------------------------------

int pl_font_alloc_glyph_table(pl_font_t* plfont, std::uint32_t n, kq_memory_t* memory,
                              const char* client_name) {
    // Expects a font without a glyph table, because the old table pointer is overwritten, not
    // freed. The n given is the limit on live glyphs, and pl_font_add_glyph enlarges the table
    // once it is reached.
    std::uint32_t size, skip;
    if (!table_geometry(n, &size, &skip))
        return kq_error_vmerror;
    pl_font_glyph_t* table = alloc_glyph_array(memory, size, client_name);
    if (table == nullptr)
        return kq_error_vmerror;
    // Later rebuilds allocate and free through the font's own memory, so a font that has none yet
    // takes this one.
    if (plfont->memory == nullptr)
        plfont->memory = memory;
    plfont->glyphs = pl_glyph_table_t{table, 0, n, size, skip, size};
    return 0;
}

// Once this table exists, adding and removing go in two steps: from character code to glyph index
// here, then from glyph index to data in the glyph table.
int pl_tt_alloc_char_glyphs(pl_font_t* plfont, std::uint32_t n, kq_memory_t* memory,
                            const char* client_name) {
    std::uint32_t size, skip;
    if (!table_geometry(n, &size, &skip))
        return kq_error_vmerror;
    pl_tt_char_glyph_t* table = alloc_cg_array(memory, size, client_name);
    if (table == nullptr)
        return kq_error_vmerror;
    if (plfont->memory == nullptr)
        plfont->memory = memory;
    plfont->char_glyphs = pl_tt_char_glyph_table_t{table, 0, n, size, skip, size};
    return 0;
}

// The result may be a free slot, so its data must be tested. It points into the table and must not
// be kept across pl_font_add_glyph, which may move the entries to another array.
pl_font_glyph_t* pl_font_lookup_glyph(const pl_font_t* plfont, kq_glyph key) {
    return glyph_probe(&plfont->glyphs, key);
}

// Returns a free slot when the character is absent, and null when the font has no character table.
pl_tt_char_glyph_t* pl_tt_lookup_char(const pl_font_t* plfont, kq_char chr) {
    return cg_probe(&plfont->char_glyphs, chr);
}

// The outputs are set only on success. The pointer is to the font's own data, so it is good only
// until the glyph is replaced or removed.
bool pl_font_glyph_bytes(const pl_font_t* plfont, kq_glyph key, const std::uint8_t** pdata,
                         std::uint32_t* psize) {
    const pl_font_glyph_t* g = pl_font_lookup_glyph(plfont, key);
    if (g == nullptr || g->data == nullptr)
        return false;
    *pdata = g->data;
    *psize = g->data_size;
    return true;
}

// Finds the two-byte glyph index in the character data, whose place depends on the form and, for
// PCL XL, on the class in the second byte.
int pl_tt_char_data_glyph_index(const std::uint8_t* data, std::uint32_t size, std::uint32_t* pindex) {
    if (data == nullptr || size < 1)
        return kq_error_invalidfont;
    std::uint32_t at;
    if (data[0] == 1) {   // PCL XL form
        if (size < 2)
            return kq_error_invalidfont;
        switch (data[1]) {
        case 0: at = 4; break;
        case 1: at = 8; break;
        case 2: at = 10; break;
        default: return kq_error_invalidfont;
        }
    } else if (data[0] == 15) {   // PCL5 form
        if (size < 3)
            return kq_error_invalidfont;
        // The descriptor size moves the index along: with data[2] = 2 the size word is at 4, the
        // index at 6 and the outline at 8, which agrees with pl_tt_char_data_outline.
        at = static_cast<std::uint32_t>(data[2]) + 4;
    } else {
        return kq_error_invalidfont;
    }
    if (at + 2 > size)
        return kq_error_invalidfont;
    *pindex = pl_get_uint16(data + at);
    return 0;
}

// Finds the outline that follows the character header. False means an unknown form, data too
// short, or a glyph with no outline bytes.
bool pl_tt_char_data_outline(const std::uint8_t* data, std::uint32_t size, std::uint32_t* poffset,
                             std::uint32_t* plength) {
    if (data == nullptr || size < 4)
        return false;
    std::uint32_t d = 0;      // descriptor size (PCL5 form)
    std::uint32_t cls = 0;    // class (PCL XL form)
    if (data[0] == 1) {
        cls = data[1];
    } else if (data[0] == 15) {
        d = data[2];
    } else {
        return false;
    }
    // Both bytes of the size word, at d + 2 and d + 3, must lie inside the data. For the PCL XL
    // form d is 0, which gives offset 2.
    if (d + 4 > size)
        return false;
    const std::uint32_t n = pl_get_uint16(data + (data[0] == 1 ? 2 : d + 2));   // the size word
    // The size word counts itself and the header after it, so 4 or less leaves no outline. The
    // test also keeps the unsigned subtractions below from wrapping, as the larger ones for
    // classes 1 and 2 do.
    if (n <= 4)
        return false;
    std::uint32_t off, len;
    if (data[0] == 15 || cls == 0) {
        off = d + 6;
        len = n - 4;
    } else if (cls == 1) {
        if (n <= 8)
            return false;
        // Example for class 1: a size word of 50 at offset 2 reaches to 52, so the outline starts
        // at 10 and has 50 - 8 = 42 bytes.
        off = 10;
        len = n - 8;
    } else if (cls == 2) {
        if (n <= 10)
            return false;
        off = 12;
        len = n - 10;
    } else {
        return false;
    }
    // The stored size bounds the outline, whatever the size word says.
    if (off >= size)
        return false;
    if (len > size - off)
        len = size - off;
    *poffset = off;
    *plength = len;
    return len > 0;
}

// Takes over the data: it is stored in the table or, on failure, freed here unless the font's data
// are permanent. The caller must not free it after an error.
int pl_font_add_glyph(pl_font_t* plfont, kq_glyph key, std::uint8_t* data, std::uint32_t size) {
    kq_memory_t* mem = plfont->memory;
    auto drop_data = [&]() {
        if (data != nullptr && !plfont->data_are_permanent)
            kq_free_object(mem, data, "pl_font_add_glyph(data)");
    };
    if (plfont->glyphs.table == nullptr) {
        drop_data();
        return kq_error_invalidfont;
    }
    kq_glyph glyph_key = key;
    pl_tt_char_glyph_t* cg = nullptr;
    std::uint32_t glyph_index = 0;
    if (plfont->char_glyphs.table != nullptr) {
        if (pl_tt_char_data_glyph_index(data, size, &glyph_index) < 0) {
            drop_data();
            return kq_error_invalidfont;
        }
        // A new character at the limit makes the table grow, with its old size as the new limit:
        // limit 100 and size 130 become limit 130 and size 167. The slot is looked up again
        // because the old array is gone. A character already present needs no room.
        cg = pl_tt_lookup_char(plfont, key);
        while (cg_is_free(cg) && plfont->char_glyphs.used >= plfont->char_glyphs.limit) {
            const int code = rehash_char_glyphs(plfont, plfont->char_glyphs.size,
                                                "expand_char_glyphs(new table)", "expand_char_glyphs(old table)");
            if (code < 0) {
                drop_data();
                return code;
            }
            cg = pl_tt_lookup_char(plfont, key);
        }
        glyph_key = glyph_index;
    }
    // The glyph's cached bitmaps go, also when it is new (it may have been
    // drawn absent), with those of the glyphs drawn from parts.
    pl_font_purge_glyph(plfont, glyph_key);
    pl_font_glyph_t* g = pl_font_lookup_glyph(plfont, glyph_key);
    // Replacing a glyph frees the old bytes and leaves the counts alone, as the slot stays in use.
    // A font with permanent data keeps the glyph it already has.
    if (g->data != nullptr) {
        if (plfont->data_are_permanent)
            return 0;
        kq_free_object(mem, g->data, "pl_font_add_glyph(old data)");
        g->data = nullptr;
        g->data_size = 0;
    } else {
        if (plfont->glyphs.used >= plfont->glyphs.limit) {
            const int code = rehash_glyphs(plfont, plfont->glyphs.size, "expand_glyph_table(new table)",
                                           "expand_glyph_table(old table)");
            if (code < 0) {
                drop_data();
                return code;
            }
            // The earlier slot pointer was into the array just freed, so it must be found again.
            g = pl_font_lookup_glyph(plfont, glyph_key);
        }
        // Taking over a deleted slot uses up no never-used one, so only the count of live entries
        // changes then.
        if (glyph_is_never_used(g))
            --plfont->glyphs.never_used;
        ++plfont->glyphs.used;
    }
    // The character is entered only after the glyph table has had its chance to grow. A failure
    // there thus leaves no character pointing to a glyph that was not stored.
    if (cg != nullptr) {
        if (cg_is_free(cg)) {
            if (cg_is_never_used(cg))
                --plfont->char_glyphs.never_used;
            ++plfont->char_glyphs.used;
        }
        cg->chr = key;
        cg->glyph = glyph_index;
    }
    g->key = glyph_key;
    g->data = data;
    g->data_size = size;
    // Keep a never-used slot in both tables (a rebuild keeps every entry).
    if (plfont->glyphs.never_used < rebuild_threshold(plfont->glyphs.size))
        rehash_glyphs(plfont, plfont->glyphs.limit, "rebuild_glyph_table(new table)", "rebuild_glyph_table(old table)");
    // At size 130 a rebuild starts below 130 / 8 + 1 = 17 never-used slots. Live entries alone
    // leave at least 30, so it is deleted slots that trigger it. Both results are ignored: the
    // glyph is already stored, and a failed rebuild keeps the old table, which still works.
    if (plfont->char_glyphs.table != nullptr &&
        plfont->char_glyphs.never_used < rebuild_threshold(plfont->char_glyphs.size))
        rehash_char_glyphs(plfont, plfont->char_glyphs.limit, "rebuild_char_glyphs(new table)",
                           "rebuild_char_glyphs(old table)");
    return 0;
}

// Returns 1 when a glyph was removed and 0 when there was none. The key is a character code if the
// font has a character table.
int pl_font_remove_glyph(pl_font_t* plfont, kq_glyph key) {
    kq_glyph glyph_key = key;
    if (plfont->char_glyphs.table != nullptr) {
        pl_tt_char_glyph_t* cg = pl_tt_lookup_char(plfont, key);
        if (cg == nullptr || cg_is_free(cg))
            return 0;
        glyph_key = cg->glyph;
        // Marks the slot deleted, not never used, so that probes for other characters still pass
        // over it. For the same reason never_used isn't raised.
        cg->chr = char_never_used;
        cg->glyph = 1;
        --plfont->char_glyphs.used;
    }
    if (plfont->glyphs.table == nullptr)
        return 0;
    pl_font_glyph_t* g = pl_font_lookup_glyph(plfont, glyph_key);
    if (g == nullptr || g->data == nullptr)
        return 0;
    pl_font_purge_glyph(plfont, glyph_key);
    if (!plfont->data_are_permanent)
        kq_free_object(plfont->memory, g->data, "pl_font_remove_glyph(data)");
    g->data = nullptr;
    g->data_size = 0;
    // With the data null, key 1 makes this a deleted slot. Key 0 would read as never used and stop
    // probes short of entries that were placed further along.
    g->key = 1;
    --plfont->glyphs.used;
    return 1;
}

// Clears the USE_MY_METRICS flag in every component of a composite glyph, changing the stored
// bytes in place. Returns -1 for a font without a character table, otherwise 0, also when there
// was nothing to change.
int pl_font_disable_composite_metrics(pl_font_t* plfont, kq_glyph key) {
    if (plfont->char_glyphs.table == nullptr)
        return -1;
    const pl_tt_char_glyph_t* cg = pl_tt_lookup_char(plfont, key);
    if (cg == nullptr || cg_is_free(cg))
        return 0;
    pl_font_glyph_t* g = pl_font_lookup_glyph(plfont, cg->glyph);
    if (g == nullptr || g->data == nullptr)
        return 0;
    std::uint32_t off, len;
    if (!pl_tt_char_data_outline(g->data, g->data_size, &off, &len))
        return 0;
    std::uint8_t* glyf = g->data + off;
    // A TrueType outline starts with ten bytes, the contour count and the bounding box, and the
    // components follow. A negative count marks a composite.
    if (len < 10 || static_cast<std::int16_t>(pl_get_uint16(glyf)) >= 0)
        return 0;   // not a composite glyph
    // Walk the components: flags, glyph index, arguments, transformation.
    std::uint32_t pos = 10;
    for (;;) {
        // Stops at a component whose flags and glyph index don't fit, so cut-off data is never
        // read or written past its end.
        if (pos + 4 > len)
            break;
        std::uint32_t flags = pl_get_uint16(glyf + pos);
        flags &= ~0x200u;   // USE_MY_METRICS
        glyf[pos] = static_cast<std::uint8_t>(flags >> 8);
        glyf[pos + 1] = static_cast<std::uint8_t>(flags);
        // The step is 4 bytes of flags and index, then the arguments as two words or two bytes,
        // then 2, 4 or 8 bytes of scaling. Flags 0x0223 become 0x0023: word arguments, no scaling,
        // more to come, so the position goes from 10 to 18.
        pos += 4 + ((flags & 0x1) ? 4 : 2);
        if (flags & 0x8)
            pos += 2;
        else if (flags & 0x40)
            pos += 4;
        else if (flags & 0x80)
            pos += 8;
        if (!(flags & 0x20))   // MORE_COMPONENTS
            break;
    }
    return 0;
}

// ---- Widths and metrics --------------------------------------------------------------------

int pl_font_char_width(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, kq_point* pwidth) {
    // A font without a width function reports a zero width and returns 1, so the caller's point is
    // set in this case too.
    if (plfont->char_width == nullptr) {
        pwidth->x = pwidth->y = 0;
        return 1;
    }
    return plfont->char_width(plfont, pgs, char_code, pwidth);
}

int pl_font_char_metrics(const pl_font_t* plfont, kq_state* pgs, kq_char char_code, float metrics[4]) {
    // As for widths: no metrics function gives four zeros and a return of 1.
    if (plfont->char_metrics == nullptr) {
        metrics[0] = metrics[1] = metrics[2] = metrics[3] = 0;
        return 1;
    }
    return plfont->char_metrics(plfont, pgs, char_code, metrics);
}

}  // namespace corvane
