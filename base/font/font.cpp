// Font records, the font directory and its settings, deriving fonts
// (makefont, scalefont), purging, and the default font procedures.
#include "base/font/font.h"

#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/path/path.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// Adapts the typed finalizer to the callback form the type descriptors take, so releasing a record
// of either font type runs kq_font_finalize and takes it off the directory lists.
void font_finalize_proc(kq_memory_t* memory, void* vfont) { kq_font_finalize(memory, vfont); }

}  // namespace

// The address of this descriptor serves as the identity of a bare font record: kq_font_uid
// compares against it to tell a plain kq_font from a larger one. Copies made by kq_makefont are
// allocated with the source's descriptor and so get the same finalizer.
const kq_struct_type_t st_kq_font = kq_make_struct_type<kq_font>("kq_font", font_finalize_proc);
const kq_struct_type_t st_kq_font_base =
    kq_make_struct_type<kq_font_base>("kq_font_base", font_finalize_proc);
const kq_struct_type_t st_font_dir = kq_make_struct_type<kq_font_dir>("kq_font_dir");
const kq_struct_type_t st_glyph_data = kq_make_struct_type<kq_glyph_data_t>("kq_glyph_data_t");

// The initializer is positional, so the entries must stay in the order in which kq_font_procs
// declares its members. The "no" entries give a neutral result or an error, while the "default"
// ones work through the font's other procedures, as kq_default_glyph_info does through
// glyph_outline.
const kq_font_procs kq_font_procs_default = {
    kq_no_define_font,            // define_font
    kq_no_make_font,              // make_font
    kq_default_font_info,         // font_info
    kq_default_same_font,         // same_font
    kq_no_encode_char,            // encode_char
    kq_no_decode_glyph,           // decode_glyph
    kq_no_enumerate_glyph,        // enumerate_glyph
    kq_default_glyph_info,        // glyph_info
    kq_no_glyph_outline,          // glyph_outline
    kq_no_glyph_name,             // glyph_name
    kq_default_init_fstack,       // init_fstack
    kq_default_next_char_glyph,   // next_char_glyph
    kq_no_build_char,             // build_char
};

const kq_uid* kq_font_uid(const kq_font* font) {
    // Every font kind the system makes beyond the bare record (and every
    // copy made by makefont) is a base font; a bare record is recognised by
    // its memory's object type.
    if (!font || !font->memory) return nullptr;
    const kq_struct_type_t* t = kq_object_type(font->memory, font);
    // The size test guards the downcast below: a record whose type is unknown or smaller than
    // kq_font_base has no UID field to point at. The returned pointer aims into the font itself,
    // so it is valid only as long as the font is.
    if (t == &st_kq_font || !t || t->ssize < sizeof(kq_font_base)) return nullptr;
    return &static_cast<const kq_font_base*>(font)->UID;
}

// ---- Directory ---------------------------------------------------------------------

int cc_no_mark_glyph(const kq_memory_t*, kq_glyph, void*) { return 0; }

// Builds a directory with explicit cache limits. It does not set mark_glyph; kq_font_dir_alloc2
// fills that in afterwards, and a direct caller has to do the same.
kq_font_dir* kq_font_dir_alloc2_limits(kq_memory_t* mem, kq_memory_t* tmem, int max_scaled,
                                       std::uint32_t max_bits, int max_pairs,
                                       std::uint32_t max_chars, std::uint32_t upper) {
    auto* dir = kq_alloc_struct_object<kq_font_dir>(mem, &st_font_dir, "font_dir_alloc(dir)");
    if (!dir) return nullptr;
    // The caches live inside the directory record, so the record must exist first, and a failure
    // here has to give it back before returning null.
    if (kx_char_cache_alloc(mem, tmem, dir, max_bits, max_pairs, max_chars, upper) < 0) {
        kq_free_object(mem, dir, "font_dir_alloc(dir)");
        return nullptr;
    }
    dir->orig = nullptr;
    dir->scaled = nullptr;
    dir->scaled_count = 0;
    dir->max_scaled = max_scaled;
    dir->align_to_pixels = 0;
    dir->grid_fit_mode = 2;
    dir->memory = mem;
    dir->tt_interpreter = nullptr;
    dir->tt_memory = nullptr;
    dir->spot_analyzer = nullptr;
    dir->global_glyph_code = nullptr;
    dir->hash_seed = 42;
    return dir;
}

// Tries generous cache limits first and falls back to a much smaller set when that allocation
// fails, for example 25000 instead of 500000 for max_bits and 20 instead of 50 scaled fonts. Null
// is returned only after both attempts fail.
kq_font_dir* kq_font_dir_alloc2(kq_memory_t* mem, kq_memory_t* tmem) {
    kq_font_dir* dir = kq_font_dir_alloc2_limits(mem, tmem, 50, 500000, 200, 5000, 2500);
    if (!dir) dir = kq_font_dir_alloc2_limits(mem, tmem, 20, 25000, 40, 500, 100);
    if (!dir) return nullptr;
    dir->mark_glyph = cc_no_mark_glyph;
    return dir;
}

void kq_font_dir_free(kq_font_dir* dir) {
    if (!dir) return;
    // The caches are reached through the directory, so they must go before the record that holds
    // them.
    kx_char_cache_free(dir);
    kq_free_object(dir->memory, dir, "kq_font_dir_free");
}

// Sets the max_bits limit that kq_currentcachesize reports. Without a graphics state the mode is
// looked up through the directory's own memory.
int kq_setcachesize(kq_state* pgs, kq_font_dir* dir, std::uint32_t size) {
    kq_memory_t* mem = pgs ? pgs->memory : dir->memory;
    if (mem && kq_currentcpsimode(mem)) {
        // In this mode the request is clamped to 100000..100000000, so 5000 becomes 100000;
        // otherwise the size is stored as given. The call succeeds either way, so a caller that
        // needs the effective value must read it back.
        if (size < 100000) size = 100000;
        if (size > 100000000) size = 100000000;
    }
    dir->char_cache.max_bits = size;
    return 0;
}
std::uint32_t kq_currentcachesize(const kq_font_dir* dir) { return dir->char_cache.max_bits; }
int kq_setcachelower(kq_font_dir* dir, std::int64_t size) {
    // The field is unsigned, so a negative request is turned into 0 instead of wrapping to a huge
    // limit.
    dir->char_cache.lower = size < 0 ? 0 : static_cast<std::uint32_t>(size);
    return 0;
}
int kq_setcacheupper(kq_font_dir* dir, std::int64_t size) {
    dir->char_cache.upper = size < 0 ? 0 : static_cast<std::uint32_t>(size);
    return 0;
}
std::uint32_t kq_currentcachelower(const kq_font_dir* dir) { return dir->char_cache.lower; }
std::uint32_t kq_currentcacheupper(const kq_font_dir* dir) { return dir->char_cache.upper; }

// Fills all seven slots, so the caller's array must have room for them. Usage comes before its
// limit: slots 0 and 1 for bitmap bytes, 2 and 3 for font/matrix pairs, 4 and 5 for characters,
// with the upper threshold last.
void kq_cachestatus(const kq_font_dir* dir, std::uint32_t pstat[7]) {
    pstat[0] = dir->char_cache.bits.bytes_allocated;
    pstat[1] = dir->char_cache.max_bits;
    pstat[2] = static_cast<std::uint32_t>(dir->pair_cache.pairs_used);
    pstat[3] = static_cast<std::uint32_t>(dir->pair_cache.max_pairs);
    pstat[4] = dir->char_cache.bits.block_count;
    pstat[5] = dir->char_cache.max_chars;
    pstat[6] = dir->char_cache.upper;
}
int kq_setaligntopixels(kq_font_dir* dir, int v) {
    dir->align_to_pixels = v;
    return 0;
}
int kq_currentaligntopixels(const kq_font_dir* dir) { return dir->align_to_pixels; }
int kq_setgridfittt(kq_font_dir* dir, int v) {
    dir->grid_fit_mode = v;
    return 0;
}
int kq_currentgridfittt(const kq_font_dir* dir) { return dir->grid_fit_mode; }

// ---- Fonts ---------------------------------------------------------------------------

kq_font* kq_font_alloc(kq_memory_t* mem, const kq_struct_type_t* pstype, const kq_font_procs* procs,
                       kq_font_dir* dir, const char* client_name) {
    void* p = kq_alloc_struct(mem, pstype, client_name);
    if (!p) return nullptr;
    // Clears the full size of the derived type. The construction that follows covers only the
    // kq_font part, so this is what zeroes the fields of a larger record.
    std::memset(p, 0, pstype->ssize);
    auto* font = ::new (p) kq_font{};
    font->memory = mem;
    font->dir = dir;
    font->is_resource = 0;
    // The notification list is kept in stable memory, which may differ from the memory that holds
    // the font.
    kq_notify_init(&font->notify_list, kq_memory_stable(mem));
    font->id = kq_next_ids(mem, 1);
    // A font that is its own base counts as an original; kq_makefont copies carry another font
    // here. Finalizing, purging and kq_default_same_font all rely on this distinction.
    font->base = font;
    font->client_data = nullptr;
    font->ExactSize = font->InBetweenSize = font->TransformedChar = 0;
    font->procs = *procs;
    return font;
}

// As kq_font_alloc, but pstype must be at least as large as kq_font_base, because the fields below
// are written through that type.
kq_font_base* kq_font_base_alloc(kq_memory_t* mem, const kq_struct_type_t* pstype,
                                 const kq_font_procs* procs, kq_font_dir* dir,
                                 const char* client_name) {
    kq_font* font = kq_font_alloc(mem, pstype, procs, dir, client_name);
    if (!font) return nullptr;
    auto* pbfont = static_cast<kq_font_base*>(font);
    pbfont->FontBBox = kq_rect{{0, 0}, {0, 0}};
    uid_set_invalid(&pbfont->UID);
    // The value -1 means that no encoding is known; kq_base_same_font refuses to treat two such
    // fonts as sharing one.
    pbfont->encoding_index = -1;
    pbfont->nearest_encoding_index = -1;
    return pbfont;
}

// Registers an original font at the head of dir->orig. With A, B on the list, defining C gives C,
// A, B.
int kq_definefont(kq_font_dir* dir, kq_font* font) {
    // Both fields are set before define_font runs, so the procedure sees the font already tied to
    // its directory. If it fails, base is cleared and the font never reaches the list.
    font->dir = dir;
    font->base = font;
    const int code = font->procs.define_font(dir, font);
    if (code < 0) {
        font->base = nullptr;
        return code;
    }
    font->prev = nullptr;
    font->next = dir->orig;
    if (dir->orig) dir->orig->prev = font;
    dir->orig = font;
    return 0;
}

// Looks among the defined fonts for another one of the same FontType that eq accepts. Any nonzero
// result from eq, negative codes included, ends the search, is returned, and leaves *ppfont
// pointing at the font that caused it. With no match the result is 0 and *ppfont is unchanged.
int kq_font_find_similar(const kq_font_dir* dir, const kq_font** ppfont,
                         int (*eq)(const kq_font*, const kq_font*)) {
    const kq_font* font = *ppfont;
    for (const kq_font* o = dir->orig; o; o = o->next) {
        if (o == font || o->FontType != font->FontType) continue;
        const int code = eq(font, o);
        if (code) {
            *ppfont = o;
            return code;
        }
    }
    return 0;
}

kq_font* kq_find_font_by_id(kq_font_dir* dir, std::uint64_t id, const kq_matrix* matrix) {
    for (kq_font* f = dir->orig; f; f = f->next)
        if (f->id == id && std::memcmp(&f->FontMatrix, matrix, sizeof(kq_matrix)) == 0) return f;
    return nullptr;
}

// Returns 1 when a new font was made, 0 when an existing scaled font was reused, and a negative
// code on failure. Composite fonts skip both the lookup and the scaled list, so each call makes a
// fresh copy of them.
int kq_makefont(kq_font_dir* dir, const kq_font* font, const kq_matrix* pmat, kq_font** ppfont) {
    kq_matrix newmat;
    int code = kq_matrix_multiply(&font->FontMatrix, pmat, &newmat);
    if (code < 0) return code;
    const bool composite = font->FontType == ft_composite;
    if (!composite) {
        // Reuse needs the same base and an exactly equal product matrix. How the matrix was
        // reached does not matter: scaling by 2 and then by 6 can hit the entry made by scaling by
        // 12, if the arithmetic gives identical values.
        for (kq_font* pf = dir->scaled; pf; pf = pf->next) {
            if (pf->FontType == font->FontType && pf->base == font->base &&
                pf->FontMatrix.xx == newmat.xx && pf->FontMatrix.xy == newmat.xy &&
                pf->FontMatrix.yx == newmat.yx && pf->FontMatrix.yy == newmat.yy &&
                pf->FontMatrix.tx == newmat.tx && pf->FontMatrix.ty == newmat.ty) {
                *ppfont = pf;
                return 0;
            }
        }
    }
    // The record's real type decides how much is copied, so fields of larger font types survive
    // although only a kq_font pointer is at hand.
    const kq_struct_type_t* type = kq_object_type(font->memory, font);
    if (!type) return kq_error_vmerror;
    void* p = kq_alloc_struct(font->memory, type, "kq_makefont");
    if (!p) return kq_error_vmerror;
    std::memcpy(p, font, type->ssize);
    auto* newfont = static_cast<kq_font*>(p);
    // After the byte copy this list still refers to the source font's registrations. It must start
    // empty, or finalizing the copy would notify and release entries that belong to the source.
    kq_notify_init(&newfont->notify_list, kq_memory_stable(font->memory));
    newfont->FontMatrix = newmat;
    newfont->client_data = nullptr;
    newfont->dir = dir;
    // Deriving from an already derived font still records the original as base. That keeps base
    // chains short and lets kq_purge_font find all scaled variants with one comparison.
    newfont->base = font->base;
    newfont->next = newfont->prev = nullptr;
    newfont->is_cached = 0;
    // The procedure gets the address of newfont, so it can finish the copy in place or substitute
    // another record; the code below uses whatever pointer it leaves.
    code = newfont->procs.make_font(dir, font, pmat, &newfont);
    if (code < 0) {
        kq_free_object(font->memory, newfont, "kq_makefont");
        return code;
    }
    if (!composite) {
        // New fonts enter at the head, so the tail is the one added longest ago. With a limit of
        // 50 and 50 fonts listed, the tail is dropped, the count falls to 49, and the insertion
        // below brings it back to 50. The dropped font is only unlinked, not freed, since callers
        // may still hold it. With an empty list nothing is dropped, even if the limit is 0.
        if (dir->scaled_count >= dir->max_scaled && dir->scaled) {
            kq_font* last = dir->scaled;
            while (last->next) last = last->next;
            if (last->prev) last->prev->next = nullptr;
            else dir->scaled = nullptr;
            last->prev = last->next = nullptr;
            --dir->scaled_count;
        }
        newfont->prev = nullptr;
        newfont->next = dir->scaled;
        if (dir->scaled) dir->scaled->prev = newfont;
        dir->scaled = newfont;
        ++dir->scaled_count;
    }
    *ppfont = newfont;
    return 1;
}

// Builds a pure scaling matrix and leaves the rest to kq_makefont, with the same return codes. A
// font whose matrix has xx = 0.001, scaled by 12, gets xx = 0.012.
int kq_scalefont(kq_font_dir* dir, const kq_font* font, double sx, double sy, kq_font** ppfont) {
    kq_matrix smat;
    kq_make_scaling(sx, sy, &smat);
    return kq_makefont(dir, font, &smat, ppfont);
}

namespace {

// Unlinks a font from whichever directory list holds it; false when it is
// in neither.
bool unlink_font(kq_font* font, bool count_scaled) {
    kq_font_dir* dir = font->dir;
    if (!dir) return false;
    // A font with a predecessor can be cut out without knowing its list. One without must be the
    // head of either list; otherwise it is on neither and nothing is changed.
    if (font->prev) {
        font->prev->next = font->next;
    } else if (dir->orig == font) {
        dir->orig = font->next;
    } else if (dir->scaled == font) {
        dir->scaled = font->next;
    } else {
        return false;
    }
    if (font->next) font->next->prev = font->prev;
    // Cleared links are how the finalizer recognises a font that has already left its list.
    font->next = font->prev = nullptr;
    if (count_scaled) --dir->scaled_count;
    return true;
}

// Confirms membership by walking the scaled list and comparing addresses, which costs time
// proportional to its length.
bool font_in_scaled(const kq_font* font) {
    if (!font->dir) return false;
    for (const kq_font* f = font->dir->scaled; f; f = f->next)
        if (f == font) return true;
    return false;
}

}  // namespace

// Takes a font out of the directory together with the scaled fonts derived from it, then drops its
// character cache entries. The font records themselves are not freed.
int kq_purge_font(kq_font* font) {
    kq_font_dir* dir = font->dir;
    // A font found on neither list is only reported; its derived fonts and cache entries are still
    // purged.
    if (!unlink_font(font, false)) {
        emprintf_fault(font->memory, "base/kqfont", 720, "purged font 0x%lx not found\n",
                       static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(font)));
    }
    if (dir) {
        // The scan restarts from the head after each purge, because the recursive call unlinks the
        // font it was given and clears its next pointer. Continuing from that font would end the
        // walk early and leave later variants listed.
        for (;;) {
            kq_font* derived = nullptr;
            for (kq_font* f = dir->scaled; f; f = f->next)
                if (f->base == font && f != font) {
                    derived = f;
                    break;
                }
            if (!derived) break;
            const int code = kq_purge_font(derived);
            if (code < 0) return code;
        }
    }
    return kq_purge_font_from_char_caches(font);
}

// Runs as a font record is being released. Listeners are told first, while the font is still
// intact and linked, and the notification list is released last because the first step needs it.
void kq_font_finalize(kq_memory_t*, void* vfont) {
    auto* font = static_cast<kq_font*>(vfont);
    kq_notify_all(&font->notify_list, nullptr);
    kq_purge_font_from_char_caches(font);
    if (font->dir) {
        const bool derived = font->base != font;
        if (derived) {
            // A derived font already evicted by kq_makefont has null links and is not the head, so
            // it is skipped and scaled_count is not lowered a second time. The scan then confirms
            // that the font really is on the scaled list before the count changes.
            if (font->prev || font->next || font->dir->scaled == font) {
                if (font_in_scaled(font)) unlink_font(font, true);
            }
        } else if (font->prev || font->dir->orig == font) {
            unlink_font(font, false);
        }
    }
    kq_notify_release(&font->notify_list);
}

int kq_font_notify_register(kq_font* font, kq_notify_proc_t proc, void* data) {
    return kq_notify_register(&font->notify_list, proc, data);
}
int kq_font_notify_unregister(kq_font* font, kq_notify_proc_t proc, void* data) {
    return kq_notify_unregister(&font->notify_list, proc, data);
}
void kq_font_notify_init(kq_font* font) {
    kq_notify_init(&font->notify_list, kq_memory_stable(font->memory));
}

// Selects a font as both current and root. The character matrix depends on the font, so it is
// marked invalid to force recomputation.
int kq_setfont(kq_state* pgs, kq_font* font) {
    pgs->font = pgs->root_font = font;
    pgs->char_matrix_valid = 0;
    return 0;
}
// Changes the current font but keeps root_font, so the font that was selected through kq_setfont
// remains available from kq_rootfont.
int kq_set_currentfont(kq_state* pgs, kq_font* font) {
    pgs->font = font;
    pgs->char_matrix_valid = 0;
    return 0;
}
kq_font* kq_currentfont(const kq_state* pgs) { return pgs->font; }
kq_font* kq_rootfont(const kq_state* pgs) { return pgs->root_font; }

// ---- Default procedures ---------------------------------------------------------------

int kq_no_define_font(kq_font_dir*, kq_font*) { return 0; }
// Returning 0 accepts the copy that kq_makefont has already prepared, without further work.
int kq_no_make_font(kq_font_dir*, const kq_font*, const kq_matrix*, kq_font**) { return 0; }

// The copy made by kq_makefont shares the source's extended UID data by pointer. Here it gets its
// own, so that the two fonts do not depend on the same storage. The font must be at least a
// kq_font_base.
int kq_base_make_font(kq_font_dir*, const kq_font*, const kq_matrix*, kq_font** ppfont) {
    auto* pbfont = static_cast<kq_font_base*>(*ppfont);
    if (uid_is_extended(&pbfont->UID))
        return uid_copy(&pbfont->UID, pbfont->memory, "kq_base_make_font(XUID)");
    return 0;
}

// Follows both fonts to their originals. Two scalings of one font meet at the same record, so
// every property asked for in mask is reported as equal; otherwise none is.
int kq_default_same_font(const kq_font* font, const kq_font* ofont, int mask) {
    while (font->base != font) font = font->base;
    while (ofont->base != ofont) ofont = ofont->base;
    return font == ofont ? mask : 0;
}

int kq_base_same_font(const kq_font* font, const kq_font* ofont, int mask) {
    const int same = kq_default_same_font(font, ofont, mask);
    // Fonts with different originals can still share a known encoding. With mask 7 and
    // encoding_index 3 in both, the result is 4, claiming only that one property.
    if (!same && (mask & 4)) {
        const auto* a = static_cast<const kq_font_base*>(font);
        const auto* b = static_cast<const kq_font_base*>(ofont);
        if (a->encoding_index != -1 && a->encoding_index == b->encoding_index) return 4;
    }
    return same;
}

// The encoding defaults signal absence through sentinel values, whereas the int-returning ones
// below report an error code.
kq_glyph kq_no_encode_char(kq_font*, kq_char, kq_glyph_space_t) { return kq_no_glyph; }
kq_char kq_no_decode_glyph(kq_font*, kq_glyph, int) { return kq_no_char; }
int kq_no_enumerate_glyph(kq_font*, int*, kq_glyph_space_t, kq_glyph*) {
    return kq_error_undefined;
}
int kq_no_glyph_outline(kq_font*, int, kq_glyph, const kq_matrix*, path*, double*) {
    return kq_error_undefined;
}
int kq_no_glyph_name(kq_font*, kq_glyph, kq_const_string_name*) { return kq_error_undefined; }

// Recognises the undefined glyph in two ways: in the CID range it is the very first value, and
// below that range it is found by name. A glyph whose name cannot be obtained counts as an
// ordinary one.
bool kq_font_glyph_is_notdef(kq_font* font, kq_glyph glyph) {
    if (glyph == kq_no_glyph) return false;
    if (glyph >= kq_min_cid_glyph) return glyph == kq_min_cid_glyph;
    kq_const_string_name name{};
    if (font->procs.glyph_name(font, glyph, &name) < 0) return false;
    // The length is checked first, so memcmp never reads past a shorter name, and a longer one
    // such as ".notdef1" is rejected.
    return name.size == 7 && std::memcmp(name.data, ".notdef", 7) == 0;
}

// Derives metrics from the font's glyph_outline procedure: the outline goes into a path that
// accumulates its bounding box, and the path's final point gives the advance width. Only bits
// collected in done are reported through info->members.
int kq_default_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members,
                          kq_glyph_info_t* info) {
    path bpath;
    kx_path_init_bbox_accumulator(&bpath);
    // Starting at the origin gives the path a current point even when the glyph draws nothing.
    int code = kx_path_add_point(&bpath, 0, 0);
    info->members = 0;
    if (code < 0) return code;
    const int wmode = (members & GLYPH_INFO_WIDTH1) ? 1 : 0;
    double sbw[4] = {0, 0, 0, 0};
    code = font->procs.glyph_outline(font, wmode, glyph, pmat, &bpath, sbw);
    if (code < 0) return code;
    int done = 0;
    // The end point describes the font's own writing mode, so it is used only if the width for
    // that mode was requested.
    if ((members & (GLYPH_INFO_WIDTH0 | GLYPH_INFO_WIDTH1)) && (members & (1 << font->WMode))) {
        kq_fixed_point pt;
        const int c = kx_path_current_point(&bpath, &pt);
        if (c < 0) return c;
        info->width[font->WMode].x = fixed2double(pt.x);
        info->width[font->WMode].y = fixed2double(pt.y);
        done |= 1 << font->WMode;
    }
    if (members & GLYPH_INFO_BBOX) {
        kq_fixed_rect box;
        const int c = kx_path_bbox(&bpath, &box);
        if (c < 0) {
            // Widths found before the failure are still reported to the caller.
            info->members = done;
            return c;
        }
        info->bbox.p.x = fixed2double(box.p.x);
        info->bbox.p.y = fixed2double(box.p.y);
        info->bbox.q.x = fixed2double(box.q.x);
        info->bbox.q.y = fixed2double(box.q.y);
        done |= GLYPH_INFO_BBOX;
    }
    // For these font types the values the outline procedure left in sbw take precedence: elements
    // 2 and 3 replace the width found above, and 0 and 1 give the vertical origin. They are
    // transformed as distances, without translation, so a width of 500 under a scaling of 0.012
    // becomes 6.
    if (font->FontType == 1 || font->FontType == 2 || font->FontType == 9) {
        if (members & (GLYPH_INFO_WIDTH0 << wmode)) {
            kq_point w{sbw[2], sbw[3]};
            if (pmat) {
                const int c = kq_distance_transform(sbw[2], sbw[3], pmat, &w);
                if (c < 0) return c;
            }
            info->width[wmode] = w;
            done |= GLYPH_INFO_WIDTH0 << wmode;
        }
        if (members & (GLYPH_INFO_VVECTOR0 << wmode)) {
            kq_point v{sbw[0], sbw[1]};
            if (pmat) {
                const int c = kq_distance_transform(sbw[0], sbw[1], pmat, &v);
                if (c < 0) return c;
            }
            info->v = v;
            done |= GLYPH_INFO_VVECTOR0 << wmode;
        }
    }
    if (members & GLYPH_INFO_NUM_PIECES) {
        info->num_pieces = 0;
        done |= GLYPH_INFO_NUM_PIECES;
    }
    done |= members & GLYPH_INFO_PIECES;
    info->members = done;
    return code;
}

// Answers from the base font record and, where widths are needed, by enumerating glyphs. A null
// pscale leaves glyph widths unscaled. Composite fonts return early with no members set.
int kq_default_font_info(kq_font* font, const kq_point* pscale, int members, kq_font_info_t* info) {
    kq_matrix smat;
    const kq_matrix* pmat = nullptr;
    if (pscale) {
        kq_make_scaling(pscale->x, pscale->y, &smat);
        pmat = &smat;
    }
    info->members = 0;
    if (members & FONT_INFO_FLAGS) info->Flags_returned = 0;
    if (font->FontType == ft_composite) return 0;
    if (members & FONT_INFO_BBOX) {
        const auto* bfont = static_cast<const kq_font_base*>(font);
        // The box comes straight from FontBBox, without applying pscale, and the casts drop
        // fractions toward zero.
        info->BBox.p.x = static_cast<int>(bfont->FontBBox.p.x);
        info->BBox.p.y = static_cast<int>(bfont->FontBBox.p.y);
        info->BBox.q.x = static_cast<int>(bfont->FontBBox.q.x);
        info->BBox.q.y = static_cast<int>(bfont->FontBBox.q.y);
        info->members |= FONT_INFO_BBOX;
    }
    const int wmode = font->WMode;
    if ((members & FONT_INFO_FLAGS) && (info->Flags_requested & FONT_IS_FIXED_WIDTH)) {
        int index = 0;
        int fixed_width = 0;
        bool not_fixed = false, tried = false, any_ok = false;
        int last_error = 0;
        kq_glyph glyph;
        int code;
        // The procedure advances index itself and sets it back to 0 when no glyphs remain, so both
        // conditions are needed to stop.
        while ((code = font->procs.enumerate_glyph(font, &index, GLYPH_SPACE_NAME, &glyph)) >= 0 &&
               index != 0) {
            kq_glyph_info_t ginfo{};
            tried = true;
            const int c = font->procs.glyph_info(font, glyph, pmat, GLYPH_INFO_WIDTH0 << wmode, &ginfo);
            // One unreadable glyph does not spoil the answer. Its error is returned only if every
            // glyph tried has failed.
            if (c < 0) {
                last_error = c;
                continue;
            }
            any_ok = true;
            if (!(info->members & FONT_INFO_MISSING_WIDTH) && kq_font_glyph_is_notdef(font, glyph)) {
                info->MissingWidth = static_cast<int>(ginfo.width[wmode].x);
                info->members |= FONT_INFO_MISSING_WIDTH;
            }
            if (ginfo.width[wmode].y != 0) {
                not_fixed = true;
                break;
            }
            const int w = static_cast<int>(ginfo.width[wmode].x);
            // The first nonzero width becomes the reference. Widths 600, 600, 600 keep the font
            // fixed, while 600 followed by 250 settles the matter and ends the loop.
            if (fixed_width == 0) {
                fixed_width = w;
            } else if (w != fixed_width) {
                not_fixed = true;
                break;
            }
            if (fixed_width < 0) {
                not_fixed = true;
                break;
            }
        }
        if (tried && !any_ok) return last_error;
        // With one shared width, maximum, average and missing width are all the same number, which
        // replaces any value taken from .notdef above.
        if (!not_fixed && fixed_width > 0) {
            info->Flags |= FONT_IS_FIXED_WIDTH;
            info->members |= FONT_INFO_FLAGS_FIXED | FONT_INFO_AVG_WIDTH | FONT_INFO_MISSING_WIDTH;
            info->MaxWidth = info->AvgWidth = info->MissingWidth = fixed_width;
        }
        // Marks the question as answered even when the answer is no; this also happens when the
        // font cannot enumerate its glyphs.
        info->Flags_returned |= FONT_IS_FIXED_WIDTH;
    } else if (members == FONT_INFO_MISSING_WIDTH) {
        int index = 0;
        kq_glyph glyph;
        while (font->procs.enumerate_glyph(font, &index, GLYPH_SPACE_NAME, &glyph) >= 0 && index != 0) {
            if (kq_font_glyph_is_notdef(font, glyph)) {
                kq_glyph_info_t ginfo{};
                const int c = font->procs.glyph_info(font, glyph, pmat, GLYPH_INFO_WIDTH0 << wmode, &ginfo);
                if (c < 0) return c;
                info->MissingWidth = static_cast<int>(ginfo.width[wmode].x);
                info->members |= FONT_INFO_MISSING_WIDTH;
                break;
            }
        }
    }
    return 0;
}

}  // namespace corvane
