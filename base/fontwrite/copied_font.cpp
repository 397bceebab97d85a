// Copied fonts: the record, the glyph table, making copies, adding glyphs,
// names and encodings, deciding whether another font's glyphs may join a
// copy, and the finishing steps (ordering by name, extension glyphs).  What
// each kind of font keeps is in copied_font_kinds.cpp.
#include "base/fontwrite/copied_font.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/font/cid_font.h"
#include "base/font/known_encodings.h"
#include "base/font/text.h"
#include "base/fontwrite/psf_enum.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/stream/filter_md5.h"
#include "base/truetype/type42.h"
#include "base/type1/t1_interp.h"

namespace corvane {

// Builds and maintains font copies that hold their own glyph data, names and encoding.
// kq_copy_font starts a copy as a byte image of the source record with its procedures replaced;
// glyphs then arrive through the kind's copy_glyph, with copy_glyph_data and copy_glyph_name as
// the shared means to fill a slot found by copied_glyph_slot. All of them work on the
// kq_copied_font_data_t held in client_data. Glyphs must be added before copied_order_font sorts a
// Type 1 copy, because its ordered flag makes later additions fail. A notification releases the
// owned data when the copy is freed.
const kq_struct_type_t st_kq_copied_font_data = kq_make_struct_type<kq_copied_font_data_t>("kq_copied_font_data_t");

// Nodes of this type form the extra_names list, which holds further names of a slot whose main
// entry already carries a different one.
const kq_struct_type_t st_kq_copied_glyph_extra_name =
    kq_make_struct_type<kq_copied_glyph_extra_name_t>("kq_copied_glyph_extra_name_t");

// kq_copy_font overrides encode_char, glyph_info and glyph_outline in each copy's own table. The
// copied_font_info entry doubles as the mark by which kq_copied_font_data recognises a copy, so
// putting another procedure there would make that lookup return null.
const kq_font_procs copied_font_procs = {
    kq_no_define_font,            // define_font
    kq_no_make_font,              // make_font
    copied_font_info,             // font_info
    kq_default_same_font,         // same_font
    kq_no_encode_char,            // encode_char (from the kind)
    kq_no_decode_glyph,           // decode_glyph
    copied_enumerate_glyph,       // enumerate_glyph
    kq_default_glyph_info,        // glyph_info (from the kind)
    kq_no_glyph_outline,          // glyph_outline (from the kind)
    copied_glyph_name,            // glyph_name
    kq_default_init_fstack,       // init_fstack
    kq_default_next_char_glyph,   // next_char_glyph
    copied_build_char,            // build_char
};

namespace {

// The table sizes of Type 1/2 copies.
constexpr std::uint32_t some_primes[] = {
    257,   359,   521,   769,   1031,  2053,  3079,  4099,   5101,   6101,   7109,  8209,
    10007, 12007, 14009, 16411, 20107, 26501, 32771, 48857,  65537,  85229,  127837,
};

// No font enumerates more names than this; a procedure that never ends is cut.
constexpr std::uint32_t max_enumerated_glyphs = 1u << 22;

// The notification every copy carries: frees what the copy owns when the
// copy itself is freed.
int copied_font_free_notify(void* proc_data, void*) {
    auto* copied = static_cast<kq_font*>(proc_data);
    // The registration goes first, then the data. The font record itself is not freed here; that
    // is left to the code that is freeing the copy.
    kq_font_notify_unregister(copied, copied_font_free_notify, copied);
    copied_font_release_data(copied);
    return 0;
}

// A name must be freed unless it points into the compiled-in glyph names. copy_glyph_name stores
// such constant pointers directly whenever the name is a known one, so both sorts occur side by
// side in one table.
bool owned_name(const kq_const_string& s) { return s.data != nullptr && !kq_is_c_glyph_name(s.data); }

void free_name_string(kq_memory_t* mem, kq_const_string* s) {
    // A compiled-in name is merely forgotten, an allocated one is freed. The entry is cleared in
    // both cases, so a second call does nothing.
    if (owned_name(*s)) kq_free_const_string(mem, s->data, s->size, "copy_glyph_name");
    *s = {nullptr, 0};
}

void free_info_string(kq_memory_t* mem, kq_const_string_name* s, const char* cname) {
    if (s->data) kq_free_const_string(mem, s->data, s->size, cname);
    *s = {nullptr, 0};
}

int copy_info_string(kq_memory_t* mem, kq_const_string_name* s, const char* cname) {
    // A pointer with size 0 is turned into null as well, so no block of length zero is requested
    // and later code has one form of "no string" to test for.
    if (s->data == nullptr || s->size == 0) {
        *s = {nullptr, 0};
        return 0;
    }
    // On failure the string becomes null instead of still pointing at the source's bytes, since
    // free_info_string treats a non-null pointer as memory of the copy.
    std::uint8_t* p = kq_alloc_string(mem, s->size, cname);
    if (!p) {
        *s = {nullptr, 0};
        return kq_error_vmerror;
    }
    std::memcpy(p, s->data, s->size);
    s->data = p;
    return 0;
}

// Compares as unsigned bytes and puts the shorter name first on a tie: "A" sorts before "AE"
// because the one common byte is equal and 1 < 2. With a common length of 0 memcmp is skipped, as
// a pointer may then be null.
bool name_less(const kq_const_string& a, const kq_const_string& b) {
    const std::uint32_t n = std::min(a.size, b.size);
    const int c = n ? std::memcmp(a.data, b.data, n) : 0;
    return c != 0 ? c < 0 : a.size < b.size;
}

// Two empty runs are equal whatever their pointers are. The test for 0 also keeps memcmp away from
// the null data pointer that copy_glyph_data stores for an empty glyph.
bool same_bytes(const std::uint8_t* a, std::uint32_t asize, const std::uint8_t* b, std::uint32_t bsize) {
    return asize == bsize && (asize == 0 || std::memcmp(a, b, asize) == 0);
}

// The step is in bytes, not elements, so the glyph values may sit inside larger records: with a
// step of 16, element 3 is read 48 bytes after the first.
const kq_glyph* glyph_at(const kq_glyph* glyphs, int i, int step) {
    return reinterpret_cast<const kq_glyph*>(reinterpret_cast<const std::uint8_t*>(glyphs) +
                                             static_cast<std::ptrdiff_t>(i) * step);
}

}  // namespace

// An ordinary font may use client_data for something else, so the cast is made only when font_info
// is this file's procedure. After copied_font_release_data the pointer is null and the font no
// longer counts as a copy. Callers that may be handed any font must test the result for null.
kq_copied_font_data_t* kq_copied_font_data(const kq_font* font) {
    if (font == nullptr || font->procs.font_info != copied_font_info || font->client_data == nullptr) return nullptr;
    return static_cast<kq_copied_font_data_t*>(font->client_data);
}

// kq_no_glyph has two meanings here: the font is not a copy, or it is one for which no notdef has
// been recorded.
kq_glyph copied_get_notdef(const kq_font* font) {
    const kq_copied_font_data_t* cf = kq_copied_font_data(font);
    return cf ? cf->notdef : kq_no_glyph;
}

// ---- Releasing -------------------------------------------------------------------------

void copied_glyph_unfill(kq_font* copied, kq_copied_glyph_t* pslot) {
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (pslot->data) kq_free_const_object(copied->memory, pslot->data, "copy_glyph_data(data)");
    pslot->data = nullptr;
    pslot->size = 0;
    // The bit must be tested before it is reset below, so that unfilling the same slot a second
    // time does not lower the count again.
    if (pslot->used & COPIED_GLYPH_USED) --cf->num_glyphs;
    pslot->used = 0;
    pslot->order_index = -1;
}

// Frees what the copy owns, but not the font record. The wrapper goes last because each step reads
// its pointers from there, and clearing client_data makes a second call return at the null test.
// glyphs_size must stay intact until the names are freed, since both tables have that length.
void copied_font_release_data(kq_font* copied) {
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (!cf) return;
    kq_memory_t* mem = copied->memory;
    const bool subfont = cf->parent != nullptr;   // shares the parent's glyphs and global subrs
    free_info_string(mem, &cf->info.Copyright, "kq_copy_font(Notice)");
    free_info_string(mem, &cf->info.FamilyName, "kq_copy_font(FamilyName)");
    free_info_string(mem, &cf->info.FullName, "kq_copy_font(FullName)");
    if (cf->glyphs && !subfont) {
        // The walk goes by the data pointer and not by the used bit: copied_drop_extension_glyphs
        // clears the bit but leaves the bytes in the slot, and these would otherwise leak.
        for (std::uint32_t i = 0; i < cf->glyphs_size; ++i) {
            if (cf->glyphs[i].data) kq_free_const_object(mem, cf->glyphs[i].data, "copy_glyph_data(data)");
        }
        kq_free_object(mem, cf->glyphs, "kq_copy_font(glyphs)");
    }
    cf->glyphs = nullptr;
    if (cf->names) {
        for (std::uint32_t i = 0; i < cf->glyphs_size; ++i) free_name_string(mem, &cf->names[i].str);
        kq_free_object(mem, cf->names, "kq_copy_font(names)");
        cf->names = nullptr;
    }
    while (cf->extra_names) {
        // The link has to be read before its node is freed.
        kq_copied_glyph_extra_name_t* next = cf->extra_names->next;
        free_name_string(mem, &cf->extra_names->name.str);
        kq_free_object(mem, cf->extra_names, "copy_glyph_name(extra_name)");
        cf->extra_names = next;
    }
    if (cf->data) kq_free_object(mem, cf->data, "copy_font_type42(data)");
    cf->data = nullptr;
    if (cf->Encoding) kq_free_object(mem, cf->Encoding, "copy_font_type1(Encoding)");
    cf->Encoding = nullptr;
    if (cf->CIDMap) kq_free_object(mem, cf->CIDMap, "copy_font_cid2(CIDMap");
    cf->CIDMap = nullptr;
    // A subroutine set consists of two separate blocks, the bytes and the table of starts.
    // Resetting all the fields leaves a set that can be passed here again.
    auto free_subrs = [mem](kq_copied_subrs_t* s) {
        if (s->data) kq_free_object(mem, s->data, "copy_subrs(data)");
        if (s->starts) kq_free_object(mem, s->starts, "copy_subrs(starts)");
        *s = {nullptr, nullptr, 0};
    };
    free_subrs(&cf->subrs);
    if (!subfont) free_subrs(&cf->global_subrs);
    cf->global_subrs = {nullptr, nullptr, 0};
    if (copied->FontType == ft_CID_encrypted || copied->FontType == ft_CID_TrueType) {
        kq_cid_system_info_t* si = kq_font_cid_system_info(copied);
        if (si) {
            if (si->Registry.data) kq_free_const_string(mem, si->Registry.data, si->Registry.size, "Registry");
            if (si->Ordering.data) kq_free_const_string(mem, si->Ordering.data, si->Ordering.size, "Ordering");
            cid_system_info_set_null(si);
        }
    }
    if (copied->FontType == ft_CID_encrypted) {
        auto* c0 = static_cast<kq_font_cid0*>(copied);
        if (c0->cidata.FDArray) {
            // The parent's glyph table is already gone at this point. A subfont whose parent field
            // is set merely drops its own pointer to that table, so releasing it now does not
            // touch the freed memory.
            for (std::uint32_t i = 0; i < c0->cidata.FDArray_size; ++i) {
                if (c0->cidata.FDArray[i]) kq_free_object(mem, c0->cidata.FDArray[i], "copy_font_cid0(subfont)");
            }
            kq_free_object(mem, c0->cidata.FDArray, "FDArray");
        }
        c0->cidata.FDArray = nullptr;
        c0->cidata.FDArray_size = 0;
    }
    if (copied->FontType == ft_CID_TrueType) {
        auto* c2 = static_cast<kq_font_cid2*>(copied);
        // This object is reference counted, and other fonts may hold it too, so the copy gives up
        // its reference instead of freeing the object.
        rc_decrement(c2->subst_CID_on_WMode, "copy_font_cid2");
        c2->subst_CID_on_WMode = nullptr;
    }
    auto* base = static_cast<kq_font_base*>(copied);
    // Only an extended UID has an xvalues array. In a copy it is the array made by uid_copy in
    // kq_copy_font, or null when that failed.
    if (uid_is_extended(&base->UID) && base->UID.xvalues) kq_free_object(mem, base->UID.xvalues, "kq_copy_font(UID)");
    base->UID = {0, nullptr};
    kq_free_object(mem, cf, "kq_copy_font(wrapper data)");
    copied->client_data = nullptr;
}

// ---- Slots -----------------------------------------------------------------------------

int named_glyph_slot_hashed(kq_copied_font_data_t* cf, kq_glyph glyph, kq_copied_glyph_t** pslot) {
    const std::uint32_t n = cf->glyphs_size;
    // An empty table would make the remainders below divide by zero.
    if (n == 0 || cf->names == nullptr) return kq_error_rangecheck;
    const auto g = static_cast<std::uint32_t>(glyph);
    std::uint32_t h = g % n;
    // The probe step depends on the quotient, so glyphs that share a first slot usually part ways
    // at once. With n = 769, glyph 2000 starts at 462 and has quotient 2, hence step 5, and probes
    // 462, 467, 472 and so on. When n is prime, a nonzero step reaches each slot once within n
    // tries; the table sizes must therefore stay prime.
    const std::uint32_t s = static_cast<std::uint32_t>((2 * std::uint64_t{g / n} + 1) % n);
    for (std::uint32_t tries = 0; tries < n; ++tries) {
        const kq_copied_glyph_name_t& e = cf->names[h];
        // A null string ends the search, so the result is either the glyph's own slot or the free
        // place where it belongs. copied_glyph_slot then tells the two apart by the used bit.
        if (e.str.data == nullptr || e.glyph == glyph) {
            *pslot = &cf->glyphs[h];
            return 0;
        }
        h = static_cast<std::uint32_t>((std::uint64_t{h} + s) % n);
    }
    // The table is full and *pslot was not set. copied_glyph_slot has nulled it beforehand, and
    // that null keeps copy_glyph_data from taking this result for a free slot.
    return kq_error_undefined;
}

// Used where the slot number is not derived from the name: the main names are searched first, then
// the extra ones. Unlike the hashed lookup it never offers a free slot, so an unknown name gives
// kq_error_rangecheck, and a new glyph has to be added by its index.
int named_glyph_slot_linear(kq_copied_font_data_t* cf, kq_glyph glyph, kq_copied_glyph_t** pslot) {
    if (cf->names == nullptr || glyph == kq_no_glyph) return kq_error_rangecheck;
    for (std::uint32_t i = 0; i < cf->glyphs_size; ++i) {
        if (cf->names[i].glyph == glyph) {
            *pslot = &cf->glyphs[i];
            return 0;
        }
    }
    for (const kq_copied_glyph_extra_name_t* e = cf->extra_names; e; e = e->next) {
        // The slot number in the list node is checked against the table before it is used as an
        // index.
        if (e->name.glyph == glyph && e->gid < cf->glyphs_size) {
            *pslot = &cf->glyphs[e->gid];
            return 0;
        }
    }
    return kq_error_rangecheck;
}

// Picks the slot by the range the glyph lies in: kq_min_cid_glyph + 7 is slot 7, and values below
// both bounds are names that go to the kind's lookup. The larger bound, kq_min_glyph_index, has to
// be tested first. Callers rely on three outcomes: 0 for a used slot, kq_error_undefined with
// *pslot set for an empty one, and an error with *pslot null when there is no slot at all.
int copied_glyph_slot(kq_copied_font_data_t* cf, kq_glyph glyph, kq_copied_glyph_t** pslot) {
    *pslot = nullptr;
    if (glyph >= kq_min_glyph_index) {
        const kq_glyph gid = glyph - kq_min_glyph_index;
        if (gid >= cf->glyphs_size) return kq_error_rangecheck;
        *pslot = &cf->glyphs[gid];
    } else if (glyph >= kq_min_cid_glyph) {
        const kq_glyph slot = glyph - kq_min_cid_glyph;
        if (slot >= cf->glyphs_size) return kq_error_rangecheck;
        *pslot = &cf->glyphs[slot];
    } else {
        if (cf->names == nullptr) return kq_error_rangecheck;
        const int code = cf->procs->named_glyph_slot(cf, glyph, pslot);
        if (code < 0) return code;
    }
    return ((*pslot)->used & COPIED_GLYPH_USED) ? 0 : kq_error_undefined;
}

// ---- Adding data and names ------------------------------------------------------------------

int copy_glyph_data(kq_font* font, kq_glyph glyph, kq_font* copied, int options, kq_glyph_data_t* pgdata,
                    const std::uint8_t* prefix, int prefix_bytes) {
    (void)font;
    // This function takes over pgdata and frees it on each way out, including the failed
    // allocation. It returns 0 when the glyph was stored, 1 when the slot already holds the same
    // bytes, and an error otherwise. The font must be a copy, as the pointer is used without a
    // test.
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    const std::uint32_t size = pgdata->bits.size;
    const std::uint8_t* bytes = pgdata->bits.data;
    int code;
    kq_copied_glyph_t* pslot = nullptr;
    // After copied_order_font the order indices describe a fixed set of names, and a new glyph
    // would have no place among them.
    if (cf->ordered) {
        code = kq_error_unregistered;
    } else if (std::uint64_t{size} + static_cast<std::uint32_t>(prefix_bytes) > 0xffffffffu) {
        // Sizes are kept in 32 bits. The sum is formed in 64 bits, because a wrapped total would
        // allocate a short block and the copying below would run past its end.
        code = kq_error_rangecheck;
    } else {
        code = copied_glyph_slot(cf, glyph, &pslot);
        if (code == kq_error_undefined && pslot != nullptr) {
            // With this option a glyph that is not in the copy yet is reported as undefined and
            // its slot stays empty.
            if (options & COPY_GLYPH_NO_NEW) {
                code = kq_error_undefined;
            } else {
                const std::uint32_t total = size + static_cast<std::uint32_t>(prefix_bytes);
                std::uint8_t* data = nullptr;
                // An empty glyph gets no block: its data stays null, its size is 0, and the used
                // bit alone shows that it is present.
                if (total > 0) {
                    data = static_cast<std::uint8_t*>(kq_alloc_bytes(copied->memory, total, "copy_glyph_data(data)"));
                    if (!data) {
                        kq_glyph_data_free(pgdata, "copy_glyph_data");
                        return kq_error_vmerror;
                    }
                    if (prefix_bytes) std::memcpy(data, prefix, static_cast<std::size_t>(prefix_bytes));
                    if (size) std::memcpy(data + prefix_bytes, bytes, size);
                }
                pslot->data = data;
                pslot->size = total;
                pslot->used |= COPIED_GLYPH_USED;
                pslot->order_index = -1;
                // num_glyphs goes up together with the used bit; copied_glyph_unfill is the
                // counterpart, and compare_glyphs uses the count to work out how much room is
                // left.
                ++cf->num_glyphs;
                code = 0;
            }
        } else if (code == 0) {
            if (options & COPY_GLYPH_NO_OLD) {
                code = kq_error_invalidaccess;
            } else {
                const std::uint32_t total = size + static_cast<std::uint32_t>(prefix_bytes);
                // The sizes are compared first so that both memcmp calls stay inside the stored
                // block. With a 4-byte prefix and 10 glyph bytes, 14 must be stored, and the two
                // parts are compared at offsets 0 and 4.
                const bool same = pslot->size == total &&
                                  (prefix_bytes == 0 || std::memcmp(pslot->data, prefix, static_cast<std::size_t>(prefix_bytes)) == 0) &&
                                  (size == 0 || std::memcmp(pslot->data + prefix_bytes, bytes, size) == 0);
                // The stored glyph is not replaced in either case. A second copy with the same
                // bytes is a success of its own sort, 1, while different bytes under one glyph are
                // an error.
                code = same ? 1 : kq_error_invalidaccess;
            }
        }
    }
    kq_glyph_data_free(pgdata, "copy_glyph_data");
    return code;
}

// Gives the slot of copied_glyph the name by which the source font knows glyph. The slot must be
// in use already, so the data has to be copied first. The first name becomes the slot's main
// entry, and a different name for the same slot goes on the extra_names list.
int copy_glyph_name(kq_font* font, kq_glyph glyph, kq_font* copied, kq_glyph copied_glyph) {
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (cf->ordered) return kq_error_unregistered;
    if (cf->names == nullptr) return kq_error_rangecheck;
    kq_copied_glyph_t* pslot = nullptr;
    int code = copied_glyph_slot(cf, copied_glyph, &pslot);
    if (code < 0) return code;
    const auto i = static_cast<std::uint32_t>(pslot - cf->glyphs);
    kq_const_string_name src{nullptr, 0};
    code = font->procs.glyph_name(font, glyph, &src);
    if (code < 0) return code;
    kq_const_string str{src.data, src.size};
    // A name outside the compiled-in storage is looked up by its characters first, so a known one
    // is kept as a pointer to the shared constant. Any other name is copied, because the source's
    // bytes may not live as long as the copy does.
    if (!kq_is_c_glyph_name(src.data)) {
        const kq_glyph known = src.size ? kq_c_name_glyph(src.data, src.size) : kq_no_glyph;
        kq_const_string_name ks{nullptr, 0};
        if (known != kq_no_glyph && kq_c_glyph_name(known, &ks) >= 0) {
            str = {ks.data, ks.size};
        } else if (src.size > 0) {
            std::uint8_t* p = kq_alloc_string(copied->memory, src.size, "copy_glyph_name");
            if (!p) return kq_error_vmerror;
            std::memcpy(p, src.data, src.size);
            str = {p, src.size};
        } else {
            str = {nullptr, 0};
        }
    }
    kq_copied_glyph_name_t& entry = cf->names[i];
    // The main entry is kept only when both the glyph value and the characters differ. The same
    // characters under another glyph value fall through, and the entry is then rewritten with the
    // new value.
    if (entry.str.data != nullptr && entry.glyph != glyph &&
        !same_bytes(entry.str.data, entry.str.size, str.data, str.size)) {
        for (const kq_copied_glyph_extra_name_t* e = cf->extra_names; e; e = e->next) {
            if (e->gid == i && e->name.glyph == glyph) {   // named so already
                // str may have been allocated a few lines above, and nothing takes it over on this
                // path.
                free_name_string(copied->memory, &str);
                return 0;
            }
        }
        auto* extra = kq_alloc_struct_object<kq_copied_glyph_extra_name_t>(
            copied->memory, &st_kq_copied_glyph_extra_name, "copy_glyph_name(extra_name)");
        if (!extra) {
            free_name_string(copied->memory, &str);
            return kq_error_vmerror;
        }
        // The node takes ownership of the string, which copied_font_release_data later frees
        // together with it.
        extra->name = {glyph, str};
        extra->gid = i;
        extra->next = cf->extra_names;
        cf->extra_names = extra;
        return 0;
    }
    if (entry.str.data != str.data) free_name_string(copied->memory, &entry.str);
    // In a hashed table a slot looks free until its string is set. The name must therefore follow
    // copy_glyph_data before the next glyph is added; otherwise a glyph that probes to the same
    // place would be handed this slot as its own.
    entry.glyph = glyph;
    entry.str = str;
    return 0;
}

// ---- Making a copy -----------------------------------------------------------------------

int kq_copy_font(kq_font* font, const kq_matrix* orig_matrix, kq_memory_t* mem, kq_font** pfont,
                 int max_reserved_glyphs) {
    // The work goes in fixed steps: choose the table size and the procedures by font type, read
    // the font info, allocate the main blocks together, then turn a byte image of the source into
    // an independent font. The table starts empty, and at most the notdef glyph is copied here.
    const kq_copied_font_procs_t* procs = nullptr;
    bool has_names = false;
    std::uint32_t glyphs_size = 0;
    int code;
    switch (font->FontType) {
        case ft_encrypted:
        case ft_encrypted2: {
            std::uint32_t count = 0;
            int index = 0;
            do {
                kq_glyph glyph;
                code = font->procs.enumerate_glyph(font, &index, GLYPH_SPACE_NAME, &glyph);
                if (code < 0) return code;
                // The end of an enumeration is signalled by the index coming back as 0, the same
                // convention that copied_enumerate_glyph keeps.
                if (index == 0) break;
                ++count;
            } while (count < max_enumerated_glyphs);
            std::uint64_t reserve = count;
            // max_reserved_glyphs can only lower the number found by counting, and -1 sets no
            // limit. A copy meant for a subset thus gets a smaller table, which in turn bounds how
            // many glyphs can be added.
            if (max_reserved_glyphs != -1 && max_reserved_glyphs >= 0 &&
                static_cast<std::uint64_t>(max_reserved_glyphs) < reserve)
                reserve = static_cast<std::uint64_t>(max_reserved_glyphs);
            // Half as much again is reserved so that the hashed lookup meets a free slot soon. A
            // font with 200 names asks for 385 and gets 521; one with 400 asks for 600 and gets
            // 769.
            const std::uint64_t wanted = reserve <= 256 ? 385 : reserve * 3 / 2;
            for (std::uint32_t p : some_primes) {
                if (p >= wanted) {
                    glyphs_size = p;
                    break;
                }
            }
            // No listed size was large enough. The last one, 127837, still serves 85225 glyphs,
            // while 85226 would ask for 127839.
            if (glyphs_size == 0) return kq_error_rangecheck;
            procs = &copied_procs_type1;
            has_names = true;
            break;
        }
        case ft_CID_encrypted: {
            const int count = static_cast<kq_font_cid0*>(font)->cidata.CIDCount;
            // No CID above 65535 can be used: a larger count would only size a huge table.
            if (count <= 0 || count > 65536) return kq_error_rangecheck;
            // CIDs index the table directly, so there is one slot for each and no name table.
            glyphs_size = static_cast<std::uint32_t>(count);
            procs = &copied_procs_cid0;
            break;
        }
        case ft_CID_TrueType:
        case ft_TrueType: {
            auto* t42 = static_cast<kq_font_type42*>(font);
            // Slots are glyph indices here, and the larger of the two counts gives a slot to each
            // index that either of them allows.
            glyphs_size = std::max(t42->numGlyphs, t42->trueNumGlyphs);
            if (glyphs_size == 0 || glyphs_size > 65536) return kq_error_rangecheck;
            procs = font->FontType == ft_TrueType ? &copied_procs_type42 : &copied_procs_cid2;
            // Both TrueType kinds store glyphs by index, but only the plain one also records
            // names.
            has_names = font->FontType == ft_TrueType;
            break;
        }
        default:
            return kq_error_rangecheck;
    }

    kq_font_info_t info{};
    // All flags are asked for because the record is kept in the copy, and copied_font_info later
    // returns it without going back to the source.
    info.Flags_requested = 0xffffffffu;
    code = font->procs.font_info(font, nullptr,
                                 FONT_INFO_FLAGS_FIXED | FONT_INFO_BBOX | FONT_INFO_FLAGS | FONT_INFO_AVG_WIDTH |
                                     FONT_INFO_MISSING_WIDTH | FONT_INFO_COPYRIGHT | FONT_INFO_FAMILY_NAME |
                                     FONT_INFO_FULL_NAME | FONT_INFO_EMBEDDING_RIGHTS,
                                 &info);
    if (code < 0) {
        // A CIDFontType 2 font whose info procedure fails is still copied, with an info record of
        // zeros. For the other kinds the failure ends the copy before anything has been allocated.
        if (font->FontType != ft_CID_TrueType) return code;
        info = {};
    }

    // The copy is allocated with the source object's own type, so it has room for the whole
    // derived record. The size of the byte copy below comes from the same type.
    const kq_struct_type_t* stype = kq_object_type(font->memory, font);
    if (stype == nullptr) return kq_error_rangecheck;
    auto* glyphs = static_cast<kq_copied_glyph_t*>(
        kq_alloc_byte_array(mem, glyphs_size, sizeof(kq_copied_glyph_t), "kq_copy_font(glyphs)"));
    kq_copied_glyph_name_t* names = nullptr;
    if (has_names) {
        names = static_cast<kq_copied_glyph_name_t*>(
            kq_alloc_byte_array(mem, glyphs_size, sizeof(kq_copied_glyph_name_t), "kq_copy_font(names)"));
    }
    auto* copied = static_cast<kq_font*>(kq_alloc_struct(mem, stype, "kq_copy_font(copied font)"));
    auto* cf = kq_alloc_struct_object<kq_copied_font_data_t>(mem, &st_kq_copied_font_data, "kq_copy_font(wrapper data)");
    // Nothing has been filled in or registered yet, so a failure of one allocation is undone by
    // freeing whichever blocks were obtained.
    if (!glyphs || (has_names && !names) || !copied || !cf) {
        if (cf) kq_free_object(mem, cf, "kq_copy_font(wrapper data)");
        if (copied) kq_free_object(mem, copied, "kq_copy_font(copied font)");
        if (names) kq_free_object(mem, names, "kq_copy_font(names)");
        if (glyphs) kq_free_object(mem, glyphs, "kq_copy_font(glyphs)");
        return kq_error_vmerror;
    }

    // The source record, byte for byte, then what a copy changes.
    std::memcpy(static_cast<void*>(copied), static_cast<const void*>(font), kq_struct_type_size(stype));
    // The image still holds the source's links to its neighbours, which must not be followed or
    // changed through the copy.
    copied->next = copied->prev = nullptr;
    copied->memory = mem;
    copied->is_resource = 0;
    // The image also holds the source's notification list. The copy needs an empty one of its own
    // before copied_font_free_notify is registered.
    kq_font_notify_init(copied);
    copied->base = copied;
    copied->FontMatrix = *orig_matrix;
    copied->client_data = cf;
    copied->is_cached = 0;
    // The table is stored by value, so the three procedures of the kind can be set for this font
    // without changing the shared constant.
    copied->procs = copied_font_procs;
    copied->procs.encode_char = procs->encode_char;
    copied->procs.glyph_info = procs->glyph_info;
    copied->procs.glyph_outline = procs->glyph_outline;
    auto* base = static_cast<kq_font_base*>(copied);
    base->encoding_index = -1;
    // Kept because base->UID may be cleared below. Comparing the two afterwards shows that an
    // extended UID could not be copied, and the copy then fails with kq_error_vmerror.
    const kq_uid source_uid = base->UID;
    if (uid_is_extended(&base->UID)) {
        // uid_copy gives the copy an xvalues array of its own. If it fails, the UID is cleared,
        // since copied_font_release_data would otherwise free the array that belongs to the
        // source.
        if (uid_copy(&base->UID, mem, "kq_copy_font(UID)") < 0) base->UID = {0, nullptr};
    }
    // Pointers of the source that the copy must neither use nor free.
    copied_font_detach(copied);
    // From here the copy is released as a whole by its notification.
    cf->info = info;
    cf->procs = procs;
    cf->glyphs = glyphs;
    std::memset(static_cast<void*>(glyphs), 0, sizeof(kq_copied_glyph_t) * glyphs_size);
    // Zero would be a valid slot number, so -1 has to stand for "no entry"; copied_enumerate_glyph
    // stops at the first negative value.
    for (std::uint32_t i = 0; i < glyphs_size; ++i) glyphs[i].order_index = -1;
    cf->glyphs_size = glyphs_size;
    cf->num_glyphs = 0;
    cf->notdef = kq_no_glyph;
    cf->names = names;
    if (names) {
        // The null string is what marks an entry as free for the hashed lookup, so the table must
        // be set up before the first glyph is added.
        for (std::uint32_t i = 0; i < glyphs_size; ++i) names[i] = {kq_no_glyph, {nullptr, 0}};
    }
    cf->dir = font->dir;
    cf->ordered = 0;
    code = kq_font_notify_register(copied, copied_font_free_notify, copied);
    const bool registered = code >= 0;
    if (code >= 0) {
        code = copy_info_string(mem, &cf->info.Copyright, "kq_copy_font(Notice)");
        if (code >= 0) code = copy_info_string(mem, &cf->info.FamilyName, "kq_copy_font(FamilyName)");
        if (code >= 0) code = copy_info_string(mem, &cf->info.FullName, "kq_copy_font(FullName)");
        if (uid_is_extended(&source_uid) && !uid_is_extended(&base->UID)) code = kq_error_vmerror;
    }
    // The kind's own part comes after the common fields are in place. It may also set notdef,
    // which is tested at the end.
    if (code >= 0) code = procs->copy_font(font, copied);
    if (code < 0) {
        if (!registered) copied_font_release_data(copied);
        kq_free_object(mem, copied, "kq_copy_font(copied font)");
        return code;
    }
    *pfont = copied;
    // This needs the finished copy, so it comes last. *pfont has been set already: if copying
    // notdef fails, the caller gets an error and also holds a copy that it has to free.
    if (cf->notdef != kq_no_glyph) return kq_copy_glyph(font, cf->notdef, copied);
    return 0;
}

// ---- Adding glyphs ---------------------------------------------------------------------------

int kq_copy_glyph_options(kq_font* font, kq_glyph glyph, kq_font* copied, int options) {
    // Adds one glyph and, when it is new, the glyphs it is composed of, by calling itself for each
    // piece.
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (!cf) return kq_error_rangecheck;
    int code = cf->procs->copy_glyph(font, glyph, copied, options);
    // This returns errors, but also the positive code for a glyph that was there before. Its
    // pieces are then not visited again, which keeps shared pieces from being worked through
    // repeatedly.
    if (code != 0) return code;
    constexpr std::uint32_t max_pieces_list = 64;
    kq_glyph list[max_pieces_list];
    std::uint32_t count = 1;
    list[0] = glyph;
    // The list starts with the glyph itself and grows in place by its pieces, up to 64 entries in
    // all. Running out of room is reported as kq_error_limitcheck, so the caller can tell it from
    // a bad glyph.
    code = psf_add_subset_pieces(list, &count, max_pieces_list, max_pieces_list, font);
    if (code == kq_error_rangecheck) return kq_error_limitcheck;
    if (code < 0) return code;
    // COPY_GLYPH_NO_OLD is removed because a piece may have come in with another composite, which
    // is no error. COPY_GLYPH_BY_INDEX is set whatever the caller passed, and the other options,
    // such as COPY_GLYPH_NO_NEW, carry over to the pieces.
    const int piece_options = (options & ~(COPY_GLYPH_NO_OLD | COPY_GLYPH_BY_INDEX)) | COPY_GLYPH_BY_INDEX;
    // Entry 0 is the glyph copied above, so the pieces start at 1.
    for (std::uint32_t i = 1; i < count; ++i) {
        code = kq_copy_glyph_options(font, list[i], copied, piece_options);
        if (code < 0) return code;
    }
    return 0;
}

int kq_copy_glyph(kq_font* font, kq_glyph glyph, kq_font* copied) { return kq_copy_glyph_options(font, glyph, copied, 0); }

// Fills a copy with the whole of its source: first the glyphs the source enumerates, then for
// TrueType the remaining indices, and last the encoding, whose entries need their glyphs to be
// present. Copying a glyph that is already there is not an error, so the passes may overlap.
int kq_copy_font_complete(kq_font* font, kq_font* copied) {
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (!cf) return kq_error_rangecheck;
    int code = 0;
    int index = 0;
    for (std::uint32_t n = 0; n < max_enumerated_glyphs; ++n) {
        kq_glyph glyph;
        code = font->procs.enumerate_glyph(font, &index, GLYPH_SPACE_NAME, &glyph);
        if (code < 0) return code;
        if (index == 0) break;
        // A TrueType font is expected to enumerate names or glyph indices; a value from the CID
        // range in between is refused.
        if (font->FontType == ft_TrueType && glyph >= kq_min_cid_glyph && glyph < kq_min_glyph_index)
            return kq_error_invalidfont;
        code = kq_copy_glyph(font, glyph, copied);
        if (code < 0) return code;
    }
    if (font->FontType == ft_TrueType) {
        // Glyphs without a name do not come up in the first pass, so each index is tried as well.
        // Those copied before are recognised by their equal bytes.
        for (std::uint32_t i = 0; i < cf->glyphs_size; ++i) {
            code = kq_copy_glyph_options(font, kq_min_glyph_index + i, copied, COPY_GLYPH_BY_INDEX);
            if (code < 0) return code;
        }
    }
    if (cf->Encoding) {
        for (kq_char chr = 0; chr < 256; ++chr) {
            const kq_glyph glyph = font->procs.encode_char(font, chr, GLYPH_SPACE_NAME);
            if (glyph == kq_no_glyph) continue;
            code = kq_copied_font_add_encoding(copied, chr, glyph);
            // A code whose glyph the copy does not hold is left unencoded, and the remaining codes
            // are still processed. Other errors end the copying.
            if (code < 0 && code != kq_error_undefined && code != kq_error_rangecheck) return code;
        }
    }
    if (copied->FontType != ft_composite) {
        auto* cb = static_cast<kq_font_base*>(copied);
        const auto* fb = static_cast<const kq_font_base*>(font);
        // kq_copy_font sets encoding_index to -1. The source's value is taken over only here, once
        // the whole glyph set and the encoding have been copied.
        cb->encoding_index = fb->encoding_index;
        cb->nearest_encoding_index = fb->nearest_encoding_index;
    }
    return 0;
}

int kq_copied_font_add_encoding(kq_font* copied, kq_char chr, kq_glyph glyph) {
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (!cf) return kq_error_rangecheck;
    return cf->procs->add_encoding(copied, chr, glyph);
}

// ---- Can glyphs be shared ----------------------------------------------------------------

namespace {

// An MD5 digest of the global then the local subroutines, each run ending
// at the first rangecheck; the count word holds the indices reached.
void hash_subrs(kq_font_type1* font, std::uint8_t digest[16], std::uint32_t* pcount_word) {
    kq_md5_state md5;
    kq_md5_init(&md5);
    std::uint32_t reached[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        const bool global = pass == 0;
        int j = 0;
        // The limit of 65536 ends the loop for a procedure that answers every index, and a font
        // without subr_data hashes nothing in either pass.
        for (; j < 65536 && font->data.procs.subr_data; ++j) {
            kq_glyph_data_t gd;
            kq_glyph_data_from_null(&gd);
            const int code = font->data.procs.subr_data(font, j, global, &gd);
            // This code skips a single index: a gap in the array does not end the run, yet it
            // still counts in j. Any other error ends the run.
            if (code == kq_error_typecheck) continue;
            if (code < 0) break;
            kq_md5_append(&md5, gd.bits.data, gd.bits.size);
            kq_glyph_data_free(&gd, "hash_subrs");
        }
        // The digest runs both sets together without a boundary, so the counts are needed to tell
        // apart sets that divide the same bytes differently. With 300 global and 40 local indices
        // the word is 300 * 65536 + 40 = 19660840.
        reached[pass] = static_cast<std::uint32_t>(j);
    }
    kq_md5_finish(&md5, digest);
    *pcount_word = reached[0] * 65536u + reached[1];
}

// Only the first count values are compared, so leftovers behind them do not matter. The loop is
// also bounded by the array's real length, in case count is larger than that.
template <class A>
bool same_array(const A& a, const A& b) {
    const int max = static_cast<int>(sizeof(a.values) / sizeof(a.values[0]));
    if (a.count != b.count) return false;
    for (int i = 0; i < a.count && i < max; ++i) {
        if (a.values[i] != b.values[i]) return false;
    }
    return true;
}

// The plain fields are compared before the subroutines, which have to be read and hashed in full.
// Subroutines matter because charstrings call them by number: equal charstring bytes draw the same
// shape only when the subroutines agree too.
bool same_type1_hinting(kq_font_type1* f0, kq_font_type1* f1) {
    const kq_type1_data& d0 = f0->data;
    const kq_type1_data& d1 = f1->data;
    if (d0.lenIV != d1.lenIV || d0.BlueFuzz != d1.BlueFuzz || d0.BlueScale != d1.BlueScale) return false;
    if (!same_array(d0.FamilyBlues, d1.FamilyBlues) || !same_array(d0.FamilyOtherBlues, d1.FamilyOtherBlues) ||
        !same_array(d0.OtherBlues, d1.OtherBlues) || !same_array(d0.StdHW, d1.StdHW) ||
        !same_array(d0.StemSnapH, d1.StemSnapH) || !same_array(d0.StemSnapV, d1.StemSnapV) ||
        !same_array(d0.WeightVector, d1.WeightVector))
        return false;
    std::uint8_t h0[16], h1[16];
    std::uint32_t c0 = 0, c1 = 0;
    hash_subrs(f0, h0, &c0);
    hash_subrs(f1, h1, &c1);
    return c0 == c1 && std::memcmp(h0, h1, 16) == 0;
}

std::uint32_t be32_at(const std::uint8_t* p) {
    // The first byte is widened before the shift; as a plain int, a value of 0x80 or more moved up
    // by 24 bits would reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Offsets and lengths of prep, cvt and fpgm (length 0 when missing).
int hinting_tables(kq_font_type42* f, std::uint64_t offsets[3], std::uint32_t lengths[3]) {
    // Table tags are four bytes long, hence the trailing blank in "cvt ".
    static const char* const tags[3] = {"prep", "cvt ", "fpgm"};
    for (int k = 0; k < 3; ++k) offsets[k] = lengths[k] = 0;
    std::uint8_t hdr[12];
    int code = kq_type42_read_data(f, 0, 12, hdr);
    if (code < 0) return code;
    std::uint64_t start = 0;
    // A TrueType collection has its own header, with the offset of its first font at byte 12. The
    // table directory is then read from that font; further fonts in the collection are not looked
    // at.
    if (std::memcmp(hdr, "ttcf", 4) == 0) {
        std::uint8_t off[4];
        code = kq_type42_read_data(f, 12, 4, off);
        if (code < 0) return code;
        start = be32_at(off);
        code = kq_type42_read_data(f, start, 12, hdr);
        if (code < 0) return code;
    }
    const std::uint32_t num_tables = (std::uint32_t{hdr[4]} << 8) | hdr[5];
    // Bounds the number of directory reads when the header holds a senseless count.
    if (num_tables > 64) return kq_error_invalidfont;
    for (std::uint32_t i = 0; i < num_tables; ++i) {
        std::uint8_t e[16];
        // The directory follows the 12-byte font header in entries of 16 bytes, so entry 2 lies at
        // start + 44.
        code = kq_type42_read_data(f, start + 12 + 16 * std::uint64_t{i}, 16, e);
        if (code < 0) return code;
        for (int k = 0; k < 3; ++k) {
            if (std::memcmp(e, tags[k], 4) == 0) {
                // An entry has its offset at byte 8 and its length at byte 12. The offset counts
                // from the beginning of the file, also within a collection, so start is not added.
                offsets[k] = be32_at(e + 8);
                lengths[k] = be32_at(e + 12);
            }
        }
    }
    return 0;
}

// Returns 1 when both fonts have the same units and the same prep, cvt and fpgm tables, 0 when
// they differ, and a negative code when a font cannot be read. Two tables that are both missing
// count as equal, since their lengths are 0.
int same_type42_hinting(kq_font_type42* f0, kq_font_type42* f1) {
    if (f0->unitsPerEm != f1->unitsPerEm) return 0;
    std::uint64_t o0[3], o1[3];
    std::uint32_t l0[3], l1[3];
    int code = hinting_tables(f0, o0, l0);
    if (code < 0) return code;
    code = hinting_tables(f1, o1, l1);
    if (code < 0) return code;
    // All three lengths are compared before any table is read. The loop below can then use the
    // length from f0 for both fonts.
    for (int k = 0; k < 3; ++k) {
        if (l0[k] != l1[k]) return 0;
    }
    for (int k = 0; k < 3; ++k) {
        std::uint8_t b0[512], b1[512];
        for (std::uint32_t done = 0; done < l0[k];) {
            // Tables are compared in pieces that fit the two stack buffers: 1300 bytes are read as
            // 512, 512 and 276.
            const std::uint32_t n = std::min<std::uint32_t>(sizeof b0, l0[k] - done);
            code = kq_type42_read_data(f0, o0[k] + done, n, b0);
            if (code < 0) return code;
            code = kq_type42_read_data(f1, o1[k] + done, n, b1);
            if (code < 0) return code;
            if (std::memcmp(b0, b1, n) != 0) return 0;
            done += n;
        }
    }
    return 1;
}

// The bytes a simple glyph is drawn from (charstring or TrueType outline).
int compared_glyph_bytes(kq_font* font, kq_glyph glyph, kq_glyph_data_t* pgd) {
    // The record is made empty first, so the returns below that come before any data is fetched
    // still leave it in a defined state.
    kq_glyph_data_from_null(pgd);
    switch (font->FontType) {
        case ft_encrypted:
        case ft_encrypted2: {
            auto* f = static_cast<kq_font_type1*>(font);
            if (!f->data.procs.glyph_data) return kq_error_invalidfont;
            return f->data.procs.glyph_data(f, glyph, pgd);
        }
        case ft_CID_encrypted: {
            auto* f = static_cast<kq_font_cid0*>(font);
            // The procedure needs somewhere to put the subfont index, but the comparison has no
            // use for it.
            int fidx = 0;
            if (!f->cidata.glyph_data) return kq_error_invalidfont;
            return f->cidata.glyph_data(f, glyph, pgd, &fidx);
        }
        case ft_CID_TrueType:
        case ft_TrueType: {
            auto* f = static_cast<kq_font_type42*>(font);
            std::uint32_t gid;
            // The outline is fetched by glyph index, so the three sorts of glyph are reduced to
            // one: an index is used as it is, a CID goes through CIDMap_proc, and a name through
            // get_glyph_index.
            if (glyph >= kq_min_glyph_index) {
                gid = static_cast<std::uint32_t>(glyph - kq_min_glyph_index);
            } else if (font->FontType == ft_CID_TrueType) {
                auto* c2 = static_cast<kq_font_cid2*>(font);
                if (!c2->cidata.CIDMap_proc) return kq_error_invalidfont;
                const int code = c2->cidata.CIDMap_proc(c2, glyph);
                if (code < 0) return code;
                gid = static_cast<std::uint32_t>(code);
            } else {
                gid = f->get_glyph_index(f, glyph);
            }
            return f->get_outline(f, gid, pgd);
        }
        default:
            return kq_error_unregistered;
    }
}

// Whether the copy holds the glyph (a CID of a CIDFontType 2 copy through its map).
bool copied_has_glyph(kq_font* copied, kq_glyph glyph) {
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (copied->FontType == ft_CID_TrueType && glyph >= kq_min_cid_glyph && glyph < kq_min_glyph_index) {
        const kq_glyph cid = glyph - kq_min_cid_glyph;
        const int count = static_cast<kq_font_cid2*>(copied)->cidata.CIDCount;
        // The slots of such a copy are glyph indices, whereas copied_glyph_slot would take CID 5
        // for slot 5, so the map has to be asked instead. The value 0xFFFF in the map means that
        // the CID has no glyph.
        if (!cf->CIDMap || count < 0 || cid >= static_cast<kq_glyph>(count) || cf->CIDMap[cid] == 0xFFFF) return false;
        return true;
    }
    kq_copied_glyph_t* pslot = nullptr;
    return copied_glyph_slot(cf, glyph, &pslot) == 0;
}

// Returns 1 when the listed glyphs could all join the copy, 0 when one conflicts or there is no
// room, and a negative code on failure. A glyph that both fonts hold must agree in its advance,
// its pieces and its bytes.
int compare_glyphs(kq_font* cfont, kq_font* ofont, const kq_glyph* glyphs, int num_glyphs, int glyphs_step, int level) {
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    const kq_copied_font_data_t* cf = kq_copied_font_data(cfont);
    const int wmode = ofont->WMode;
    // The shift selects the width member for the writing mode: WMode 0 asks for the horizontal
    // width and 1 for the next member, which matches the width[wmode] read below.
    const int members = (GLYPH_INFO_WIDTH0 << wmode) | GLYPH_INFO_NUM_PIECES | 0x20;
    std::uint32_t num_new = 0;
    for (int i = 0; i < num_glyphs; ++i) {
        const kq_glyph glyph = *glyph_at(glyphs, i, glyphs_step);
        kq_glyph_info_t info0{}, info1{};
        int code = ofont->procs.glyph_info(ofont, glyph, &identity, members, &info1);
        // A glyph that the other font does not have cannot conflict with anything.
        if (code == kq_error_undefined) continue;
        if (code < 0) return code;
        code = copied_has_glyph(cfont, glyph) ? cfont->procs.glyph_info(cfont, glyph, &identity, members, &info0)
                                              : kq_error_undefined;
        if (code == kq_error_undefined) {
            ++num_new;
            // New glyphs are counted against the free slots. With 521 slots and 519 in use, the
            // third new glyph makes the answer 0. A glyph listed twice counts twice.
            if (num_new > cf->glyphs_size - cf->num_glyphs) return 0;
            continue;
        }
        if (code < 0) return code;
        if (info0.num_pieces != info1.num_pieces) return 0;
        if (info0.width[wmode].x != info1.width[wmode].x || info0.width[wmode].y != info1.width[wmode].y) return 0;
        if (wmode && (info0.v.x != info1.v.x || info0.v.y != info1.v.y)) return 0;
        if (info0.num_pieces > 0) {
            // Limits the recursion, which would not end for composites that contain each other.
            if (level > 5) return kq_error_rangecheck;
            const auto n = static_cast<std::uint32_t>(info0.num_pieces);
            // Up to 20 pieces fit on the stack. Larger composites use one block of 2 * n entries,
            // whose first half serves the copy and whose second half serves the other font.
            kq_glyph local[2][20];
            kq_glyph* pieces = local[0];
            if (n > 20) {
                pieces = static_cast<kq_glyph*>(kq_alloc_byte_array(cfont->memory, 2 * n, sizeof(kq_glyph), "compare_glyphs"));
                if (!pieces) return kq_error_vmerror;
            }
            kq_glyph* p0 = pieces;
            kq_glyph* p1 = n > 20 ? pieces + n : local[1];
            // Both records are cleared so that nothing from the first query remains, and the piece
            // arrays must be attached before GLYPH_INFO_PIECES is requested.
            info0 = {};
            info1 = {};
            info0.pieces = p0;
            info1.pieces = p1;
            code = cfont->procs.glyph_info(cfont, glyph, &identity, GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES, &info0);
            if (code >= 0)
                code = ofont->procs.glyph_info(ofont, glyph, &identity, GLYPH_INFO_NUM_PIECES | GLYPH_INFO_PIECES, &info1);
            // A piece count that differs from the first query means the lists cannot be compared
            // over n entries, and this is treated as a mismatch.
            if (code >= 0 && (static_cast<std::uint32_t>(info0.num_pieces) != n ||
                              static_cast<std::uint32_t>(info1.num_pieces) != n))
                code = 0;
            else if (code >= 0)
                code = std::memcmp(p0, p1, sizeof(kq_glyph) * n) == 0 ? 1 : 0;
            // Equal piece lists are not enough, since the same glyph value may stand for different
            // outlines in the two fonts. The pieces are therefore compared in the same way, one
            // level deeper.
            if (code > 0) code = compare_glyphs(cfont, ofont, p0, static_cast<int>(n), sizeof(kq_glyph), level + 1);
            // The block is freed before the result is looked at, so a mismatch or an error does
            // not leak it.
            if (n > 20) kq_free_object(cfont->memory, pieces, "compare_glyphs");
            if (code <= 0) return code;
            continue;
        }
        kq_glyph_data_t g0, g1;
        code = compared_glyph_bytes(cfont, glyph, &g0);
        if (code < 0) return code;
        code = compared_glyph_bytes(ofont, glyph, &g1);
        if (code < 0) {
            // The first glyph's data is already held and would be lost on this early return.
            kq_glyph_data_free(&g0, "compare_glyphs");
            return code;
        }
        const bool same = same_bytes(g0.bits.data, g0.bits.size, g1.bits.data, g1.bits.size);
        kq_glyph_data_free(&g0, "compare_glyphs");
        kq_glyph_data_free(&g1, "compare_glyphs");
        if (!same) return 0;
    }
    return 1;
}

}  // namespace

// Returns 1 for yes, 0 for no, and a negative code when the question cannot be answered. The tests
// run from cheap to costly: font type, writing mode, name, hinting data on request, and the glyphs
// at the end.
int kq_copied_can_copy_glyphs(const kq_font* cfont, const kq_font* ofont, kq_glyph* glyphs, int num_glyphs,
                              int glyphs_step, int check_hinting) {
    if (cfont == ofont) return 1;
    auto* c = const_cast<kq_font*>(cfont);
    auto* o = const_cast<kq_font*>(ofont);
    if (!kq_copied_font_data(c)) return kq_error_rangecheck;
    if (c->FontType != o->FontType || c->WMode != o->WMode) return 0;
    // font_name is used only when both fonts have one, otherwise key_name is used for both, so the
    // two sorts of name are not compared with each other.
    const bool by_font_name = c->font_name.size > 0 && o->font_name.size > 0;
    const kq_font_name& n0 = by_font_name ? c->font_name : c->key_name;
    const kq_font_name& n1 = by_font_name ? o->font_name : o->key_name;
    // The size is also checked against the character array, because it sets how far memcmp reads.
    if (n0.size != n1.size || n0.size > sizeof n0.chars || std::memcmp(n0.chars, n1.chars, n0.size) != 0) return 0;
    if (check_hinting) {
        switch (c->FontType) {
            case ft_encrypted:
            case ft_encrypted2:
                if (!same_type1_hinting(static_cast<kq_font_type1*>(c), static_cast<kq_font_type1*>(o))) return 0;
                break;
            case ft_CID_encrypted: {
                auto* c0 = static_cast<kq_font_cid0*>(c);
                auto* o0 = static_cast<kq_font_cid0*>(o);
                if (!kq_is_CIDSystemInfo_compatible(&c0->cidata.CIDSystemInfo, &o0->cidata.CIDSystemInfo)) return 0;
                if (c0->cidata.FDArray_size != o0->cidata.FDArray_size) return 0;
                // Subfonts are compared pairwise by position, so the same subfonts in another
                // order count as different.
                for (std::uint32_t i = 0; i < c0->cidata.FDArray_size; ++i) {
                    if (!same_type1_hinting(c0->cidata.FDArray[i], o0->cidata.FDArray[i])) return 0;
                }
                break;
            }
            case ft_CID_TrueType:
            case ft_TrueType: {
                if (c->FontType == ft_CID_TrueType &&
                    !kq_is_CIDSystemInfo_compatible(&static_cast<kq_font_cid2*>(c)->cidata.CIDSystemInfo,
                                                    &static_cast<kq_font_cid2*>(o)->cidata.CIDSystemInfo))
                    return 0;
                const int code = same_type42_hinting(static_cast<kq_font_type42*>(c), static_cast<kq_font_type42*>(o));
                if (code <= 0) return code;
                break;
            }
            default:
                return kq_error_unregistered;
        }
    }
    return compare_glyphs(c, o, glyphs, num_glyphs, glyphs_step, 0);
}

// ---- Finishing -------------------------------------------------------------------------------

int copied_order_font(kq_font* font) {
    kq_copied_font_data_t* cf = kq_copied_font_data(font);
    if (!cf) return kq_error_unregistered;
    if (font->FontType != ft_encrypted && font->FontType != ft_encrypted2) return 0;
    cf->ordered = 1;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < cf->glyphs_size; ++i) {
        if ((cf->glyphs[i].used & COPIED_GLYPH_USED) && cf->names[i].str.data) ++count;
    }
    if (count > cf->num_glyphs) return kq_error_unregistered;
    // At least one entry is requested, so a copy without named glyphs does not ask for an empty
    // block.
    auto* order = static_cast<std::uint32_t*>(
        kq_alloc_byte_array(font->memory, count ? count : 1, sizeof(std::uint32_t), "order_font_data"));
    if (!order) return kq_error_vmerror;
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < cf->glyphs_size; ++i) {
        if ((cf->glyphs[i].used & COPIED_GLYPH_USED) && cf->names[i].str.data) order[k++] = i;
    }
    // The stable sort keeps equal names in slot order, which makes the result the same on each
    // run.
    std::stable_sort(order, order + count,
                     [cf](std::uint32_t a, std::uint32_t b) { return name_less(cf->names[a].str, cf->names[b].str); });
    // order_index does not describe the slot it is stored in: entry j holds the slot number of the
    // j-th name. With B in slot 4 and A in slot 9, entry 0 holds 9, entry 1 holds 4, and the rest
    // hold -1.
    for (std::uint32_t j = 0; j < cf->glyphs_size; ++j)
        cf->glyphs[j].order_index = j < count ? static_cast<std::int32_t>(order[j]) : -1;
    kq_free_object(font->memory, order, "order_font_data");
    return 0;
}

// Merges glyphs whose name is a base name followed by the separator and a suffix with the glyph of
// the base name when their data is equal. If two such variants have the same bytes and no plain
// glyph does, the first one met takes the base name and the other is dropped. Copies without names
// are left alone.
int copied_drop_extension_glyphs(kq_font* copied) {
    kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    if (!cf || !cf->names) return 0;
    const auto* marker = reinterpret_cast<const std::uint8_t*>(kx_extendeg_glyph_name_separator);
    const std::uint32_t mlen = sizeof kx_extendeg_glyph_name_separator - 1;
    auto find_marker = [&](const kq_const_string& s) -> std::int64_t {
        if (s.size < mlen + 1) return -1;
        // The strict comparison demands at least one character after the separator, so a name that
        // merely ends in it does not count as marked.
        for (std::uint32_t k = 0; k + mlen < s.size; ++k) {
            if (std::memcmp(s.data + k, marker, mlen) == 0) return k;
        }
        return -1;
    };
    auto same_data = [&](std::uint32_t a, std::uint32_t b) {
        return same_bytes(cf->glyphs[a].data, cf->glyphs[a].size, cf->glyphs[b].data, cf->glyphs[b].size);
    };
    for (std::uint32_t i = 0; i < cf->glyphs_size; ++i) {
        // This also passes over variants that an earlier round of the loop has dropped.
        if (!(cf->glyphs[i].used & COPIED_GLYPH_USED)) continue;
        const kq_const_string name = cf->names[i].str;
        const std::int64_t k = find_marker(name);
        if (k < 0) continue;
        const auto base_len = static_cast<std::uint32_t>(k);
        // A used slot named exactly the base name with the same data stays;
        // else this one stays and takes the base name.
        std::int64_t keep = -1;
        for (std::uint32_t j = 0; j < cf->glyphs_size; ++j) {
            if (j == i || !(cf->glyphs[j].used & COPIED_GLYPH_USED)) continue;
            const kq_const_string& nj = cf->names[j].str;
            if (nj.data && nj.size == base_len && std::memcmp(nj.data, name.data, base_len) == 0 && same_data(i, j)) {
                keep = j;
                break;
            }
        }
        if (keep < 0) {
            keep = i;
            kq_const_string base{nullptr, 0};
            const kq_glyph known = kq_c_name_glyph(name.data, base_len);
            kq_const_string_name ks{nullptr, 0};
            if (known != kq_no_glyph && kq_c_glyph_name(known, &ks) >= 0) {
                base = {ks.data, ks.size};
            } else {
                // The new string is built while the old name is still alive, because its
                // characters come from there.
                std::uint8_t* p = kq_alloc_string(copied->memory, base_len, "copy_glyph_name");
                if (!p) return kq_error_vmerror;
                std::memcpy(p, name.data, base_len);
                base = {p, base_len};
            }
            free_name_string(copied->memory, &cf->names[i].str);
            cf->names[i].str = base;
        }
        // Taken from the kept slot, not from name, whose bytes may just have been freed along with
        // the old name of slot i.
        const std::uint8_t* base_bytes = cf->names[keep].str.data;
        for (std::uint32_t j = 0; j < cf->glyphs_size; ++j) {
            if (static_cast<std::int64_t>(j) == keep || !(cf->glyphs[j].used & COPIED_GLYPH_USED)) continue;
            const kq_const_string& nj = cf->names[j].str;
            // Variants with different bytes are kept. Dropping one clears just the used bit; its
            // data and name stay allocated until the copy is released.
            if (nj.data && nj.size > base_len + mlen && std::memcmp(nj.data, base_bytes, base_len) == 0 &&
                std::memcmp(nj.data + base_len, marker, mlen) == 0 && same_data(static_cast<std::uint32_t>(keep), j))
                cf->glyphs[j].used &= static_cast<std::uint8_t>(~COPIED_GLYPH_USED);
        }
    }
    return 0;
}

// ---- Font procedures -----------------------------------------------------------------------

int copied_font_info(kq_font* font, const kq_point* pscale, int, kq_font_info_t* info) {
    // The record was read unscaled when the copy was made, so a request for scaled values is
    // refused. The list of wanted members is ignored and the whole record is returned; its strings
    // still belong to the copy.
    if (pscale != nullptr) return kq_error_rangecheck;
    *info = kq_copied_font_data(font)->info;
    return 0;
}

int copied_enumerate_glyph(kq_font* font, int* pindex, kq_glyph_space_t glyph_space, kq_glyph* pglyph) {
    kq_copied_font_data_t* cf = kq_copied_font_data(font);
    // A negative index is reset to 0 and reported as the end, with *pglyph left unset.
    if (*pindex < 0) {
        *pindex = 0;
        return 0;
    }
    // A sorted copy is walked through the order entries, where the index is a position in the
    // sorted list and not a slot number. Glyphs come out by name in this case, whatever space was
    // asked for.
    if (cf->ordered && cf->names) {
        for (auto j = static_cast<std::uint32_t>(*pindex); j < cf->glyphs_size; ++j) {
            const std::int32_t slot = cf->glyphs[j].order_index;
            // The entries are filled from the front, so the first negative one ends the list.
            if (slot < 0) break;
            // A slot can lose its used bit after the sorting, and its order entry stays behind.
            if (!(cf->glyphs[slot].used & COPIED_GLYPH_USED)) continue;
            *pglyph = cf->names[slot].glyph;
            *pindex = static_cast<int>(j + 1);
            return 0;
        }
        *pindex = 0;
        return 0;
    }
    for (auto i = static_cast<std::uint32_t>(*pindex); i < cf->glyphs_size; ++i) {
        if (!(cf->glyphs[i].used & COPIED_GLYPH_USED)) continue;
        // Outside the name space the slot number itself is the answer. In the name space the
        // recorded name comes first, and a table without names yields CIDs, so slot 7 becomes
        // kq_min_cid_glyph + 7.
        if (glyph_space != GLYPH_SPACE_NAME) *pglyph = kq_min_glyph_index + i;
        else if (cf->names && cf->names[i].glyph != kq_no_glyph) *pglyph = cf->names[i].glyph;
        else if (cf->names) *pglyph = kq_min_glyph_index + i;   // a TrueType glyph copied by index only
        else *pglyph = kq_min_cid_glyph + i;
        *pindex = static_cast<int>(i + 1);
        return 0;
    }
    *pindex = 0;
    return 0;
}

int copied_glyph_name(kq_font* font, kq_glyph glyph, kq_const_string_name* pstr) {
    kq_copied_font_data_t* cf = kq_copied_font_data(font);
    // CIDs and glyph indices have no name of their own here, even when their slot has one.
    if (glyph >= kq_min_cid_glyph) return kq_error_rangecheck;
    kq_copied_glyph_t* pslot = nullptr;
    const int code = copied_glyph_slot(cf, glyph, &pslot);
    if (code < 0) return code;
    const auto i = static_cast<std::uint32_t>(pslot - cf->glyphs);
    // The main entry answers only for its own glyph value. A slot with several names must return
    // the one that belongs to the glyph asked about, which may be in the extra list. The string
    // returned is the copy's own storage, not a duplicate.
    if (cf->names[i].glyph == glyph && cf->names[i].str.data) {
        *pstr = {cf->names[i].str.data, cf->names[i].str.size};
        return 0;
    }
    for (const kq_copied_glyph_extra_name_t* e = cf->extra_names; e; e = e->next) {
        if (e->gid == i && e->name.glyph == glyph) {
            *pstr = {e->name.str.data, e->name.str.size};
            return 0;
        }
    }
    return kq_error_undefined;
}

kq_glyph copied_encode_char(kq_font* copied, kq_char chr, kq_glyph_space_t) {
    const kq_copied_font_data_t* cf = kq_copied_font_data(copied);
    // Encoding has 256 entries, so larger codes have no glyph, and neither does a code in a copy
    // without an encoding. The glyph space argument is ignored.
    if (!cf || !cf->Encoding || chr >= 256) return kq_no_glyph;
    return cf->Encoding[chr];
}

int copied_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font* font, kq_char chr, kq_glyph glyph) {
    kq_copied_font_data_t* cf = kq_copied_font_data(font);
    if (!cf) return kq_error_rangecheck;
    kq_copied_glyph_t* pslot = nullptr;
    // The glyph passed in is used when the copy holds it. Otherwise the character code is looked
    // up in the copy's encoding, and if that fails too, notdef is drawn.
    if (glyph == kq_no_glyph || copied_glyph_slot(cf, glyph, &pslot) < 0) {
        glyph = font->procs.encode_char(font, chr, GLYPH_SPACE_INDEX);
        if (glyph == kq_no_glyph || copied_glyph_slot(cf, glyph, &pslot) < 0) glyph = cf->notdef;
    }
    if (glyph == kq_no_glyph) return kq_error_undefined;
    int code = kq_moveto(pgs, 0, 0);
    if (code < 0) return code;
    const int wmode = font->WMode;
    kq_glyph_info_t info{};
    code = font->procs.glyph_info(font, glyph, nullptr, (GLYPH_INFO_WIDTH0 << wmode) | GLYPH_INFO_BBOX | 0x20, &info);
    if (code < 0) return code;
    // The layout is the advance followed by the two corners of the box, as setcachedevice takes
    // them. The call has to come before any painting, so that the glyph can be captured for the
    // cache.
    const double wbox[6] = {info.width[wmode].x, info.width[wmode].y, info.bbox.p.x,
                            info.bbox.p.y,       info.bbox.q.x,       info.bbox.q.y};
    code = kq_setcachedevice_double(pte, pgs, wbox);
    if (code < 0) return code;
    kq_matrix ctm;
    code = kq_currentmatrix(pgs, &ctm);
    if (code < 0) return code;
    double sbw[4] = {0, 0, 0, 0};
    // The outline is added to the current path through the current matrix, so it is in device
    // coordinates and can be painted as it stands.
    code = font->procs.glyph_outline(font, wmode, glyph, &ctm, pgs->path, sbw);
    if (code < 0) return code;
    // A nonzero PaintType means an outlined font, whose path is stroked with the font's own width
    // instead of being filled.
    if (font->PaintType != 0) {
        code = kq_setlinewidth(pgs, font->StrokeWidth);
        if (code < 0) return code;
        return kq_stroke(pgs);
    }
    return kq_fill(pgs);
}

}  // namespace corvane
