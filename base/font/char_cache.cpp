// The character cache: bits cache, font/matrix pairs, the cached-character
// table, allocation and trimming of glyph bitmaps, purges.
#include "base/font/char_cache.h"

#include <algorithm>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/core/lib_ctx.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/font/font.h"
#include "base/font/known_encodings.h"
#include "base/font/xfont.h"
#include "base/state/gstate.h"
#include "base/truetype/ttf_bridge.h"

namespace corvane {

// Keeps rendered glyphs for reuse within a fixed budget of memory. A font and matrix select a pair
// from a fixed array, glyph code and pair select a slot in an open-addressed table, and the
// glyph's record and bits share one block in a ring of chunks. Allocation moves a cursor through
// the chunks and evicts glyphs in its way, so an eviction must also update the table and the
// pair's count. A miss is filled by kx_alloc_char_bits, drawing into the block, then
// kx_add_cached_char, which trims the bits and links the glyph.
const kq_struct_type_t st_cached_fm_pair = kq_make_struct_type<cached_fm_pair>("cached_fm_pair");
const kq_struct_type_t st_cached_fm_pair_element =
    kq_make_struct_type<cached_fm_pair>("cached_fm_pair[]");
const kq_struct_type_t st_cached_char_ptr = kq_make_struct_type<cached_char*>("cached_char *");
namespace {
const kq_struct_type_t st_bits_cache_chunk =
    kq_make_struct_type<kx_bits_cache_chunk>("kx_bits_cache_chunk");

// Glyph blocks are sized in multiples of 8, so that a header written right behind one stays
// aligned: 61 becomes 64, and 64 stays 64.
constexpr std::uint32_t round8(std::uint64_t v) { return static_cast<std::uint32_t>((v + 7) & ~std::uint64_t{7}); }

kx_cached_bits_head* block_at(kx_bits_cache_chunk* chunk, std::uint32_t offset) {
    return reinterpret_cast<kx_cached_bits_head*>(chunk->data + offset);
}


}  // namespace

// ---- Bits cache ----------------------------------------------------------------

void kx_bits_cache_init(kx_bits_cache* bc, kx_bits_cache_chunk* chunk) {
    // A single chunk points to itself. The closed ring lets kx_alloc_char_bits walk from any chunk
    // until it is back where it began.
    chunk->next = chunk;
    bc->chunks = chunk;
    bc->next_offset = 0;
    bc->bytes_allocated = 0;
    bc->block_count = 0;
}

void kx_bits_cache_chunk_init(kx_bits_cache_chunk* chunk, std::uint8_t* data, std::uint32_t size) {
    // The chunk is not in a ring yet; the caller has to link it.
    chunk->next = nullptr;
    chunk->data = data;
    chunk->size = size;
    chunk->allocated = 0;
    if (data) {
        auto* cbh = reinterpret_cast<kx_cached_bits_head*>(data);
        // The whole data area starts as one free block. Depth 0 is the mark of a free block
        // throughout the bits cache, and the sizes must go on tiling the chunk exactly, because
        // scans step from header to header by size.
        cbh->size = size;
        cbh->depth = 0;
    }
}

// Takes size bytes at the cursor by gathering consecutive free blocks. It returns 0 with the
// block, -1 with the used block that stands in the way, or -1 with null when the rest of the chunk
// is too short. The new block's depth is left to the caller, and until that is nonzero a scan
// would take the block for free.
int kx_bits_cache_alloc(kx_bits_cache* bc, std::uint32_t size, kx_cached_bits_head** pcbh) {
    kx_bits_cache_chunk* chunk = bc->chunks;
    const std::uint64_t ssize = size;
    const std::uint64_t left = chunk->size >= bc->next_offset ? chunk->size - bc->next_offset : 0;
    // This is the loop's own stopping rule applied to all that remains of the chunk. Since blocks
    // tile the chunk, passing it means that the scan below cannot run past the end.
    if (!chunk->data || (left < ssize + 8 && left != ssize)) {
        *pcbh = nullptr;
        return -1;
    }
    kx_cached_bits_head* cbh = block_at(chunk, bc->next_offset);
    std::uint64_t fsize = 0;
    std::uint32_t off = bc->next_offset;
    // What is left over must be nothing or at least 8 bytes, enough for the header of a free
    // block. For a request of 96, free blocks of 40 and 48 give 88, so the scan goes on; a further
    // 24 makes 112 and leaves a free block of 16.
    while (fsize < ssize + 8 && fsize != ssize) {
        kx_cached_bits_head* next = block_at(chunk, off);
        if (next->depth != 0) {
            if (fsize) {   // merge the free blocks passed into one
                cbh->size = static_cast<std::uint32_t>(fsize);
                cbh->depth = 0;
            }
            *pcbh = next;
            return -1;
        }
        if (next->size == 0) {   // never happens with well-formed chunks; stop rather than loop
            *pcbh = nullptr;
            return -1;
        }
        fsize += next->size;
        off += next->size;
    }
    if (fsize > ssize) {
        auto* rest = reinterpret_cast<kx_cached_bits_head*>(reinterpret_cast<std::uint8_t*>(cbh) + ssize);
        rest->size = static_cast<std::uint32_t>(fsize - ssize);
        rest->depth = 0;
    }
    cbh->size = size;
    bc->bytes_allocated += size;
    bc->block_count++;
    chunk->allocated += size;
    bc->next_offset += size;
    *pcbh = cbh;
    return 0;
}

void kx_bits_cache_shorten(kx_bits_cache* bc, kx_cached_bits_head* cbh, std::uint32_t diff,
                           kx_bits_cache_chunk* chunk) {
    // The end is taken before the size changes. If the cursor stands right behind the block it
    // moves back too, so the tail is the next space handed out: a block at 200 with size 96, cut
    // by 40, takes the cursor from 296 to 256. Otherwise the tail waits as a free block for a
    // later scan. diff must leave room for the header written there.
    const std::uint32_t end =
        static_cast<std::uint32_t>(reinterpret_cast<std::uint8_t*>(cbh) - chunk->data) + cbh->size;
    if (chunk == bc->chunks && end == bc->next_offset) bc->next_offset -= diff;
    cbh->size -= diff;
    auto* rest = reinterpret_cast<kx_cached_bits_head*>(reinterpret_cast<std::uint8_t*>(cbh) + cbh->size);
    rest->size = diff;
    rest->depth = 0;
    bc->bytes_allocated -= diff;
    chunk->allocated -= diff;
}

void kx_bits_cache_free(kx_bits_cache* bc, kx_cached_bits_head* cbh, kx_bits_cache_chunk* chunk) {
    bc->bytes_allocated -= cbh->size;
    bc->block_count--;
    chunk->allocated -= cbh->size;
    // The size stays in the header because scans need it to step over the block. Free neighbours
    // are not joined here; kx_bits_cache_alloc does that when it passes them.
    cbh->depth = 0;
}

// ---- Directory set-up ---------------------------------------------------------------

std::uint32_t kx_char_table_mask_for(std::uint32_t max_chars) {
    // Half as many slots again as characters keep probe runs short, with at least 32 slots. For
    // 1000 characters this gives 1500, or 1503 with the low bits set, which widens to a mask of
    // 2047 and so 2048 slots.
    std::uint32_t n = (max_chars + max_chars / 2) | 31;
    // Widen to 2^k - 1.
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n;
}

// Without bits_mem the glyph chunks come from mem as well. On failure both arrays are freed again,
// and dir is left without pointers to them.
int kx_char_cache_alloc(kq_memory_t* mem, kq_memory_t* bits_mem, kq_font_dir* dir,
                        std::uint32_t max_bits, int max_pairs, std::uint32_t max_chars,
                        std::uint32_t upper) {
    if (max_pairs <= 0) return kq_error_rangecheck;
    const std::uint32_t mask = kx_char_table_mask_for(max_chars);
    auto* pairs = kq_alloc_struct_array_object<cached_fm_pair>(
        mem, static_cast<std::uint32_t>(max_pairs), &st_cached_fm_pair_element, "font_dir_alloc(mdata)");
    auto* table = static_cast<cached_char**>(
        kq_alloc_byte_array(mem, mask + 1, sizeof(cached_char*), "font_dir_alloc(chars)"));
    if (!pairs || !table) {
        if (pairs) kq_free_object(mem, pairs, "font_dir_alloc(mdata)");
        if (table) kq_free_object(mem, table, "font_dir_alloc(chars)");
        return kq_error_vmerror;
    }
    dir->pair_cache.max_pairs = max_pairs;
    dir->pair_cache.pair_array = pairs;
    dir->char_cache.struct_memory = mem;
    dir->char_cache.bits_memory = bits_mem ? bits_mem : mem;
    dir->char_cache.max_bits = max_bits;
    dir->char_cache.max_chars = max_chars;
    dir->char_cache.lower = upper / 10;
    dir->char_cache.upper = upper;
    dir->char_cache.table = table;
    dir->char_cache.table_mask = mask;
    const int code = kx_char_cache_init(dir);
    if (code < 0) {
        kq_free_object(mem, pairs, "font_dir_alloc(mdata)");
        kq_free_object(mem, table, "font_dir_alloc(chars)");
        dir->pair_cache.pair_array = nullptr;
        dir->char_cache.table = nullptr;
    }
    return code;
}

int kx_char_cache_init(kq_font_dir* dir) {
    auto* chunk = kq_alloc_struct_object<kx_bits_cache_chunk>(dir->char_cache.bits_memory,
                                                              &st_bits_cache_chunk, "initial_chunk");
    if (!chunk) return kq_error_vmerror;   // not assumed: the caller gets -25
    // The first chunk has no data, so it can satisfy no request. The first glyph therefore makes
    // kx_alloc_char_bits add a real chunk, while this one stays in the ring as a placeholder.
    kx_bits_cache_chunk_init(chunk, nullptr, 0);
    kx_bits_cache_init(&dir->char_cache.bits, chunk);
    kx_pair_cache& pc = dir->pair_cache;
    pc.pairs_used = 0;
    // max_pairs, one past the last index, stands for "no pair" in the list heads and in the prev
    // and next links.
    pc.used = pc.free = pc.max_pairs;
    // Slots from next_unused upwards have never held a pair and are on neither list.
    pc.next_unused = 0;
    dir->char_cache.bits_allocated = 0;
    dir->char_cache.table_count = 0;
    std::memset(dir->char_cache.table, 0, (dir->char_cache.table_mask + std::size_t{1}) * sizeof(cached_char*));
    for (int i = 0; i < pc.max_pairs; ++i) {
        cached_fm_pair* p = &pc.pair_array[i];
        *p = cached_fm_pair{};
        p->index = i;
        p->font = nullptr;
        uid_set_invalid(&p->UID);
        p->device_font = nullptr;
        p->tt_font = nullptr;
        p->tt_reader = nullptr;
        p->prev = p->next = pc.max_pairs;
    }
    return 0;
}

void kx_char_cache_free(kq_font_dir* dir) {
    kx_char_cache& cc = dir->char_cache;
    if (cc.bits.chunks) {
        kx_bits_cache_chunk* start = cc.bits.chunks;
        kx_bits_cache_chunk* c = start;
        do {
            // The link is read before its chunk is freed. The start chunk is gone after the first
            // round, so from then on only its address is compared.
            kx_bits_cache_chunk* next = c->next;
            if (c->data) kq_free_object(cc.bits_memory, c->data, "char cache chunk(data)");
            kq_free_object(cc.bits_memory, c, "char cache chunk");
            c = next;
        } while (c && c != start);
        cc.bits.chunks = nullptr;
    }
    kx_pair_cache& pc = dir->pair_cache;
    if (pc.pair_array) {
        for (int i = 0; i < pc.max_pairs; ++i) {
            cached_fm_pair* p = &pc.pair_array[i];
            kx_release_device_font(p);
            if (p->tt_font || p->tt_reader) kx_ttf_release_pair(dir, &p->tt_font, &p->tt_reader);
            // The pair owns the xvalues that kx_add_fm_pair copied. Purged pairs carry an invalid
            // UID, so their values are not freed a second time.
            if (uid_is_valid(&p->UID) && uid_is_extended(&p->UID) && p->UID.xvalues)
                kq_free_object(kq_memory_stable(dir->memory), p->UID.xvalues, "kq_purge_fm_pair");
        }
        kq_free_object(cc.struct_memory, pc.pair_array, "font_dir_alloc(mdata)");
        pc.pair_array = nullptr;
    }
    if (cc.table) {
        kq_free_object(cc.struct_memory, cc.table, "font_dir_alloc(chars)");
        cc.table = nullptr;
    }
}

// ---- Pair lists ------------------------------------------------------------------------

namespace {

bool pair_is_sane(const kq_font_dir* dir, const cached_fm_pair* pair) {
    const kx_pair_cache& pc = dir->pair_cache;
    // A pair must sit at the array position its own index names. This catches pointers from
    // another directory as well as damaged indices before any link is followed.
    return pair->index >= 0 && pair->index < pc.max_pairs && &pc.pair_array[pair->index] == pair;
}

int list_remove(kq_font_dir* dir, cached_fm_pair* pair, int* head) {
    kx_pair_cache& pc = dir->pair_cache;
    if (!pair_is_sane(dir, pair)) return kq_error_unregistered;
    if (pair->next < 0 || pair->next >= pc.max_pairs || pair->prev < 0 || pair->prev >= pc.max_pairs)
        return kq_error_unregistered;
    cached_fm_pair* next = &pc.pair_array[pair->next];
    cached_fm_pair* prev = &pc.pair_array[pair->prev];
    // Both neighbours must point back at the pair. All checks come before the first write, so a
    // refused removal leaves the list as it was.
    if (next->prev != pair->index || prev->next != pair->index) return kq_error_unregistered;
    // A pair that is its own neighbour is the last on the list, and the head goes back to "no
    // pair".
    if (pair->next == pair->index) {
        *head = pc.max_pairs;
    } else {
        next->prev = pair->prev;
        prev->next = pair->next;
        if (*head == pair->index) *head = pair->next;
    }
    pair->prev = pair->next = pc.max_pairs;
    return 0;
}

// Puts the pair at the head of a circular list, where the head's prev is the tail. With head 2 and
// tail 5, inserting 7 gives 7 the next 2 and the prev 5, then points 5 forward and 2 back to 7.
// The pair must be off every list first, since its old links are overwritten.
int list_insert(kq_font_dir* dir, cached_fm_pair* pair, int* head) {
    kx_pair_cache& pc = dir->pair_cache;
    if (!pair_is_sane(dir, pair)) return kq_error_unregistered;
    if (*head >= pc.max_pairs || *head < 0) {
        pair->prev = pair->next = pair->index;
    } else {
        cached_fm_pair* first = &pc.pair_array[*head];
        if (first->prev < 0 || first->prev >= pc.max_pairs) return kq_error_unregistered;
        cached_fm_pair* last = &pc.pair_array[first->prev];
        if (last->next != first->index) return kq_error_unregistered;
        pair->next = first->index;
        pair->prev = last->index;
        last->next = pair->index;
        first->prev = pair->index;
    }
    *head = pair->index;
    return 0;
}

bool is_tt_font(int font_type) { return font_type == ft_TrueType || font_type == ft_CID_TrueType; }

}  // namespace

void kx_compute_char_matrix(const kq_matrix* char_tm, const kq_int_point* log2_scale, float* mxx,
                            float* mxy, float* myx, float* myy) {
    // Oversampling is part of the matrix, so one font at two oversampling scales gets two pairs.
    // With log2_scale->x = 2 the factor is 4, and an xx of 12.5 becomes 50.
    const float sx = static_cast<float>(1 << log2_scale->x);
    const float sy = static_cast<float>(1 << log2_scale->y);
    *mxx = char_tm->xx * sx;
    *mxy = char_tm->xy * sx;
    *myx = char_tm->yx * sy;
    *myy = char_tm->yy * sy;
}

void kx_compute_ccache_key(const kq_font* font, const kq_matrix* char_tm,
                           const kq_int_point* log2_scale, int on_design_grid, float* mxx,
                           float* mxy, float* myx, float* myy) {
    // On the design grid the glyphs do not depend on the size, so a zero matrix lets all sizes of
    // a TrueType font share a key.
    if (on_design_grid && is_tt_font(font->FontType)) {
        *mxx = *mxy = *myx = *myy = 0;
    } else {
        kx_compute_char_matrix(char_tm, log2_scale, mxx, mxy, myx, myy);
    }
}

int kx_touch_fm_pair(kq_font_dir* dir, cached_fm_pair* pair) {
    kx_pair_cache& pc = dir->pair_cache;
    // The used list is kept in order of use, most recent first. A pair already at its head needs
    // no relinking.
    if (pc.used == pair->index) return 0;
    int code = list_remove(dir, pair, &pc.used);
    if (code < 0) return code;
    return list_insert(dir, pair, &pc.used);
}

int kx_attach_tt_interpreter(kq_font_dir* dir, kq_font* font, cached_fm_pair* pair,
                             const kq_matrix* char_tm, const kq_int_point* log2_scale,
                             int on_design_grid) {
    pair->on_design_grid = on_design_grid;
    return kx_ttf_attach_pair(dir, font, &pair->tt_font, &pair->tt_reader, char_tm, log2_scale, on_design_grid);
}

int kx_provide_fm_pair_attributes(kq_font_dir* dir, kq_font* font, cached_fm_pair* pair,
                                  const kq_matrix* char_tm, const kq_int_point* log2_scale,
                                  int on_design_grid) {
    // kq_clean_fm_pair gives up the TrueType objects but leaves the pair to be found by its UID,
    // so a hit can meet a pair that needs them attached again.
    if (is_tt_font(font->FontType) && !pair->tt_font)
        return kx_attach_tt_interpreter(dir, font, pair, char_tm, log2_scale, on_design_grid);
    return 0;
}

// Finds the pair for a font and matrix, or adds one. With a usable UID, fonts of the same type and
// UID share a pair; otherwise the font pointer itself must match. Composite fonts and those with a
// nonzero PaintType go by the pointer. A hit moves to the head of the used list, which is what
// protects it from eviction.
int kx_lookup_fm_pair(kq_font* font, const kq_matrix* char_tm, const kq_int_point* log2_scale,
                      int on_design_grid, cached_fm_pair** ppair) {
    kq_font_dir* dir = font->dir;
    float mxx, mxy, myx, myy;
    kx_compute_ccache_key(font, char_tm, log2_scale, on_design_grid, &mxx, &mxy, &myx, &myy);
    const kq_uid* puid = nullptr;
    if (font->FontType != ft_composite && font->PaintType == 0) {
        puid = kq_font_uid(font);
        if (puid && !uid_is_valid(puid)) puid = nullptr;
    }
    kx_pair_cache& pc = dir->pair_cache;
    int idx = pc.used;
    // The list is circular and has no end mark, so the walk is bounded by the number of pairs in
    // use.
    for (int count = pc.pairs_used; count > 0 && idx >= 0 && idx < pc.max_pairs; --count) {
        cached_fm_pair* pair = &pc.pair_array[idx];
        const bool same = puid ? (uid_is_valid(&pair->UID) && pair->FontType == font->FontType &&
                                  uid_equal(&pair->UID, puid))
                               : pair->font == font;
        if (same && pair->mxx == mxx && pair->mxy == mxy && pair->myx == myx && pair->myy == myy &&
            pair->on_design_grid == on_design_grid) {
            if (!pair->font) {
                // The font now owns the pair: a later purge of it must find it.
                pair->font = font;
                font->is_cached = 1;
            }
            int code = kx_touch_fm_pair(dir, pair);
            if (code < 0) return code;
            code = kx_provide_fm_pair_attributes(dir, font, pair, char_tm, log2_scale, on_design_grid);
            if (code < 0) return code;
            *ppair = pair;
            return 0;
        }
        idx = pair->next;
    }
    return kx_add_fm_pair(dir, font, puid, char_tm, log2_scale, on_design_grid, ppair);
}

int kx_add_fm_pair(kq_font_dir* dir, kq_font* font, const kq_uid* puid, const kq_matrix* char_tm,
                   const kq_int_point* log2_scale, int on_design_grid, cached_fm_pair** ppair) {
    kx_pair_cache& pc = dir->pair_cache;
    int code;
    if (pc.pairs_used >= pc.max_pairs) {
        // The tail of the used list is the pair unused for longest. Purging it puts it on the free
        // list, where the code below picks it up.
        cached_fm_pair* lru = &pc.pair_array[pc.pair_array[pc.used].prev];
        code = kq_purge_fm_pair(dir, lru, 0);
        if (code < 0) return code;
    }
    cached_fm_pair* pair;
    if (pc.free < pc.max_pairs) {
        pair = &pc.pair_array[pc.free];
        code = list_remove(dir, pair, &pc.free);
        if (code < 0) return code;
    } else if (pc.next_unused < pc.max_pairs) {
        // Fresh slots are taken only when the free list is empty, and next_unused never moves
        // back. That is why a search for a font's pairs may stop at next_unused.
        pair = &pc.pair_array[pc.next_unused++];
    } else {
        return kq_error_unregistered;   // lists inconsistent with the count
    }
    // Purging a font returns at once when this flag is clear, so it has to be set before the pair
    // refers to the font.
    font->is_cached = 1;
    pc.pairs_used++;
    code = list_insert(dir, pair, &pc.used);
    if (code < 0) return code;
    pair->font = font;
    uid_set_invalid(&pair->UID);
    pair->FontType = font->FontType;
    // The hash comes from a running seed and not from the font, which spreads the pairs over the
    // table. Starting from seed 0, successive pairs get 0, 371 and then 742 % 549 = 193. It must
    // not change while glyphs of the pair are in the table, since their home slots depend on it.
    pair->hash = dir->hash_seed % 549;
    dir->hash_seed += 371;
    kx_compute_ccache_key(font, char_tm, log2_scale, on_design_grid, &pair->mxx, &pair->mxy,
                          &pair->myx, &pair->myy);
    pair->num_chars = 0;
    pair->device_font_tried = 0;
    pair->device_font = nullptr;
    pair->tt_font = nullptr;
    pair->tt_reader = nullptr;
    pair->on_design_grid = 0;
    pair->memory = nullptr;
    *ppair = pair;
    if (puid && uid_is_valid(puid)) {
        pair->UID = *puid;
        code = uid_copy(&pair->UID, kq_memory_stable(dir->memory), "kx_add_fm_pair");
        if (code < 0) {
            // Until uid_copy succeeds the pair holds the font's own xvalues pointer. Invalidating
            // the UID keeps a later purge from freeing memory that belongs to the font.
            uid_set_invalid(&pair->UID);
            return code;
        }
    }
    if (is_tt_font(font->FontType)) {
        code = kx_attach_tt_interpreter(dir, font, pair, char_tm, log2_scale, on_design_grid);
        if (code < 0) return code;
    }
    return 0;
}

namespace {

struct purge_pair_data {
    const cached_fm_pair* pair;
    bool device_font_only;
};

bool select_pair_chars(const kq_memory_t*, cached_char* cc, void* vdata) {
    const auto* d = static_cast<const purge_pair_data*>(vdata);
    // The id stays 0 until kx_add_char_bits has run. The narrow purge thus takes the glyphs known
    // only to the device font and keeps those that have bits of their own.
    return cc->pair == d->pair && (!d->device_font_only || cc->id == 0);
}

}  // namespace

// The memory recorded when the font was found is handed back to its release call. Both fields are
// then cleared, so a second call does nothing.
void kx_release_device_font(cached_fm_pair* pair) {
    if (pair->device_font) {
        kx_xfont* xf = pair->device_font;
        xf->procs->release(&xf, pair->memory);
    }
    pair->device_font = nullptr;
    pair->memory = nullptr;
}

namespace {

void release_tt_objects(kq_font_dir* dir, cached_fm_pair* pair) {
    if (pair->tt_font || pair->tt_reader) kx_ttf_release_pair(dir, &pair->tt_font, &pair->tt_reader);
}

}  // namespace

// Empties a pair, or with device_font_only just drops the device font, the TrueType objects and
// the glyphs without bits, leaving the pair on the used list. Clearing device_font_tried lets a
// later glyph search for a device font again.
int kq_purge_fm_pair(kq_font_dir* dir, cached_fm_pair* pair, int device_font_only) {
    kx_release_device_font(pair);
    pair->device_font_tried = 0;
    purge_pair_data data{pair, device_font_only != 0};
    // The glyphs must leave the table while the pair still has its hash. Once the slot is reused
    // the hash differs, and their home slots could no longer be computed.
    int code = kx_purge_selected_cached_chars(dir, select_pair_chars, &data);
    if (code < 0) return code;
    release_tt_objects(dir, pair);
    if (!device_font_only) {
        if (uid_is_valid(&pair->UID) && uid_is_extended(&pair->UID) && pair->UID.xvalues)
            kq_free_object(kq_memory_stable(dir->memory), pair->UID.xvalues, "kq_purge_fm_pair");
        pair->font = nullptr;
        uid_set_invalid(&pair->UID);
        kx_pair_cache& pc = dir->pair_cache;
        code = list_remove(dir, pair, &pc.used);
        if (code < 0) return code;
        // The slot goes to the free list before the count drops, so that kx_add_fm_pair finds it
        // there.
        code = list_insert(dir, pair, &pc.free);
        if (code < 0) return code;
        pc.pairs_used--;
    }
    return 0;
}

// Detaches the font but keeps the glyphs, the UID and the place on the used list. A font of the
// same type with an equal UID can then adopt the pair in kx_lookup_fm_pair and reuse its bitmaps.
int kq_clean_fm_pair(kq_font_dir* dir, cached_fm_pair* pair) {
    pair->font = nullptr;
    release_tt_objects(dir, pair);
    return 0;
}

// Handles all pairs of a font that is going away. A pair without a valid UID could be found only
// through the font pointer, so it is purged; one with a UID is merely cleaned unless force is set.
int kq_purge_font_from_char_caches_forced(kq_font* font, bool force) {
    kq_font_dir* dir = font->dir;
    if (!dir || !font->is_cached) return 0;
    font->is_cached = 0;
    kx_pair_cache& pc = dir->pair_cache;
    for (int i = 0; i < pc.next_unused && i < pc.max_pairs; ++i) {
        cached_fm_pair* pair = &pc.pair_array[i];
        if (pair->font != font) continue;
        const int code = (force || !uid_is_valid(&pair->UID)) ? kq_purge_fm_pair(dir, pair, 0)
                                                              : kq_clean_fm_pair(dir, pair);
        if (code < 0) return code;
    }
    return 0;
}
int kq_purge_font_from_char_caches(kq_font* font) {
    return kq_purge_font_from_char_caches_forced(font, false);
}
int kq_purge_font_from_char_caches_completely(kq_font* font) {
    return kq_purge_font_from_char_caches_forced(font, true);
}

// ---- The character table -----------------------------------------------------------

std::uint32_t kx_chars_head_index(std::uint64_t glyph, const cached_fm_pair* pair) {
    // Only glyph and pair enter the hash, so variants of one glyph share a home slot. Glyph 10
    // with a pair hash of 371 gives 590 + 27083 = 27673, which is slot 25 under a mask of 31;
    // glyph 11 lands in slot 20.
    return static_cast<std::uint32_t>(glyph) * 59u + pair->hash * 73u;
}

// code and pair must be final before this call, because lookup, removal and shifting all compute
// the home slot from them. Equal keys are not looked for, and a full table gives 1 rather than an
// error.
int kx_char_table_insert(kq_font_dir* dir, cached_char* cc) {
    kx_char_cache& ch = dir->char_cache;
    // One slot always stays empty so that every probe ends.
    if (ch.table_count >= ch.table_mask) return 1;
    std::uint32_t i = kx_chars_head_index(cc->code, cc->pair) & ch.table_mask;
    while (ch.table[i]) i = (i + 1) & ch.table_mask;
    ch.table[i] = cc;
    ch.table_count++;
    return 0;
}

namespace {

// Empties slot i and shifts back the entries of its cluster that may move.
void table_remove_at(kx_char_cache& ch, std::uint32_t i) {
    const std::uint32_t mask = ch.table_mask;
    ch.table[i] = nullptr;
    ch.table_count--;
    std::uint32_t j = i;
    // Lookups stop at the first empty slot, so a hole in the middle of a cluster would hide the
    // entries behind it. The loop fills the hole from further on until the cluster ends.
    for (;;) {
        j = (j + 1) & mask;
        cached_char* e = ch.table[j];
        if (!e) break;
        // Take a hole at 30 under a mask of 31 and an entry in slot 1. With home 31 it stays,
        // since a probe from 31 never crosses the hole; with home 29 it would be cut off, so it
        // moves to 30 and slot 1 becomes the new hole.
        const std::uint32_t home = kx_chars_head_index(e->code, e->pair) & mask;
        // e may stay when its home lies cyclically in (i, j].
        const bool stays = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
        if (stays) continue;
        ch.table[i] = e;
        ch.table[j] = nullptr;
        i = j;
    }
}

}  // namespace

int kx_char_table_remove(kq_font_dir* dir, cached_char* cc) {
    kx_char_cache& ch = dir->char_cache;
    std::uint32_t i = kx_chars_head_index(cc->code, cc->pair) & ch.table_mask;
    // Slots are compared by pointer, so another variant with the same glyph and pair is not
    // removed by mistake. The probe count bounds the search should no empty slot turn up.
    for (std::uint32_t probes = 0; probes < ch.table_mask + 2; ++probes) {
        if (ch.table[i] == cc) {
            table_remove_at(ch, i);
            return 0;
        }
        if (!ch.table[i]) break;
        i = (i + 1) & ch.table_mask;
    }
    return kq_error_unregistered;
}

// Returns the glyph only if code, pair, subpixel origin, writing mode and depth all agree.
// Variants follow one another in the same probe run, so a mismatch moves on to the next slot. The
// call changes nothing, not even the order of the pairs.
cached_char* kx_lookup_cached_char(const kq_font* font, const cached_fm_pair* pair, std::uint64_t glyph,
                                   int wmode, int depth, const kq_int_point* subpix) {
    if (!pair) return nullptr;
    const kq_font* f = font ? font : pair->font;
    const kq_font_dir* dir = f ? f->dir : nullptr;
    if (!dir) return nullptr;
    const kx_char_cache& ch = dir->char_cache;
    std::uint32_t i = kx_chars_head_index(glyph, pair) & ch.table_mask;
    for (cached_char* cc; (cc = ch.table[i]) != nullptr; i = (i + 1) & ch.table_mask) {
        if (cc->code == glyph && cc->pair == pair && cc->subpixel_origin.x == subpix->x &&
            cc->subpixel_origin.y == subpix->y && cc->wmode == wmode && cc_depth(cc) == depth)
            return cc;
    }
    return nullptr;
}

// ---- Characters --------------------------------------------------------------------

void kx_free_cached_char(kq_font_dir* dir, cached_char* cc) {
    // Gives the block back and sets the cursor to it, so the next allocation starts its scan
    // there. The table is not touched: a linked glyph must be taken out of it first, or its slot
    // would point at free space.
    kx_bits_cache_chunk* chunk = cc->chunk;
    dir->char_cache.bits.chunks = chunk;
    dir->char_cache.bits.next_offset = cc->loc;
    // Only linked glyphs were counted by kx_add_cached_char, so only they are subtracted.
    if (cc->linked && cc->pair) cc->pair->num_chars--;
    cc->linked = 0;
    kx_bits_cache_free(&dir->char_cache.bits, &cc->head, chunk);
}

namespace {

// Allocates in the current chunk from the cursor on, evicting glyphs that stand in the way. A
// return of 0 with a null glyph means that this chunk has no room, which is no error; the caller
// then goes on to another chunk.
int alloc_char_in_chunk(kq_font_dir* dir, std::uint32_t size, cached_char** pcc) {
    kx_bits_cache& bc = dir->char_cache.bits;
    for (;;) {
        kx_cached_bits_head* cbh = nullptr;
        const int code = kx_bits_cache_alloc(&bc, size, &cbh);
        if (code == 0) {
            auto* cc = reinterpret_cast<cached_char*>(cbh);
            cc->chunk = bc.chunks;
            cc->loc = static_cast<std::uint32_t>(reinterpret_cast<std::uint8_t*>(cbh) - bc.chunks->data);
            *pcc = cc;
            return 0;
        }
        if (!cbh) {
            *pcc = nullptr;
            return 0;
        }
        auto* obstacle = reinterpret_cast<cached_char*>(cbh);
        // A glyph that was never linked has no table entry, and searching for it would end in an
        // error.
        if (obstacle->linked) {
            const int c = kx_char_table_remove(dir, obstacle);
            if (c < 0) return c;
        }
        kx_free_cached_char(dir, obstacle);
    }
}

}  // namespace

int kx_open_cache_device(kx_device_memory* dev, cached_char* cc) {
    dev->width = cc->width;
    dev->height = cc->height;
    const std::uint64_t bits = static_cast<std::uint64_t>(kdev_mem_plane_raster(cc->width, 1)) * cc->height;
    // The block may still hold an evicted glyph's bits, and drawing only adds marks, so the area
    // is cleared first.
    std::memset(cc_bits(cc), 0, bits);
    dev->bitmap = cc_bits(cc);
    dev->bitmap_allocator = nullptr;
    dev->line_ptrs_allocator = nullptr;
    // The bitmap lies inside the cache block. Marking it as external keeps the memory device from
    // treating it as its own.
    dev->bitmap_is_external = 1;
    dev->line_ptrs_are_external = 1;
    const int code = dev->procs.open_device ? dev->procs.open_device(dev) : mem_open(dev);
    if (code < 0) return code;
    dev->is_open = 1;
    return 0;
}

// Reserves a block for a bitmap of iwidth by iheight, which are oversampled sizes. A return of 0
// with a null *pcc means that the glyph cannot be cached; negative codes are real failures. The
// new glyph is in no table and has no pair until kx_add_cached_char runs. If dev is given, it is
// opened on the block ready for drawing.
int kx_alloc_char_bits(kq_font_dir* dir, kx_device_memory* dev, std::uint16_t iwidth,
                       std::uint16_t iheight, const kq_int_point* log2_scale, int depth,
                       cached_char** pcc) {
    kx_char_cache& ch = dir->char_cache;
    *pcc = nullptr;
    const int log2_depth = depth >= 4 ? 2 : depth >= 2 ? 1 : 0;
    const int bpp = 1 << log2_depth;
    const std::uint32_t fwidth = static_cast<std::uint32_t>(iwidth) >> log2_scale->x;
    const std::uint32_t fheight = static_cast<std::uint32_t>(iheight) >> log2_scale->y;
    // The limit applies to the size after reduction. A width of 40 with log2_scale->x = 2 and
    // depth 2 gives 10 pixels of 2 bits, hence a raster of 8 bytes.
    const std::uint32_t raster = static_cast<std::uint32_t>(((std::uint64_t{fwidth} * bpp + 63) / 64) * 8);
    // Dividing avoids a product that could overflow: with upper at 8000 and a raster of 16, up to
    // 500 rows pass.
    if (raster != 0 && fheight > ch.upper / raster) return 0;
    // The table keeps one empty slot: with only that left, draw uncached.
    if (ch.table_count >= ch.table_mask) return 0;
    std::uint64_t dsize = 0;
    if (kdev_mem_data_size(&mem_mono_device, iwidth, iheight, &dsize) < 0) return 0;
    // Record and bitmap share one block, so evicting a glyph is a single free. The space is
    // reckoned for the full oversampled bitmap, and kx_add_char_bits gives back what is not
    // needed.
    const std::uint64_t total = sizeof(cached_char) + dsize;
    if (total > 0x7fffffffu) return 0;
    const std::uint32_t size = round8(total);
    cached_char* cc = nullptr;
    int code = alloc_char_in_chunk(dir, size, &cc);
    if (code < 0) return code;
    if (!cc) {
        if (ch.bits_allocated >= ch.max_bits) {
            kx_bits_cache_chunk* start = ch.bits.chunks;
            do {
                // With the budget spent, the ring is walked from the next chunk on, each from its
                // beginning. The chunk that was current comes last, so its earlier part gets a
                // turn as well.
                ch.bits.chunks = ch.bits.chunks->next;
                ch.bits.next_offset = 0;
                code = alloc_char_in_chunk(dir, size, &cc);
                if (code < 0) return code;
            } while (!cc && ch.bits.chunks != start);
            if (!cc) return 0;
        } else {
            // Chunks take a fifth of the budget plus one byte, or whatever remains. With max_bits
            // at 100000 that makes four chunks of 20001 and a last one of 19996, after which the
            // branch above reuses them.
            const std::uint32_t csize = std::min(ch.max_bits - ch.bits_allocated, ch.max_bits / 5 + 1);
            if (static_cast<std::uint64_t>(csize) < std::uint64_t{size} + 8) return 0;
            auto* chunk = kq_alloc_struct_object<kx_bits_cache_chunk>(ch.bits_memory, &st_bits_cache_chunk,
                                                                      "char cache chunk");
            auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(ch.bits_memory, csize, "char cache chunk(data)"));
            if (!chunk || !data) {
                if (chunk) kq_free_object(ch.bits_memory, chunk, "char cache chunk");
                if (data) kq_free_object(ch.bits_memory, data, "char cache chunk(data)");
                return 0;
            }
            kx_bits_cache_chunk_init(chunk, data, csize);
            // The new chunk is linked in behind the current one, which keeps the ring closed, and
            // then becomes current itself.
            chunk->next = ch.bits.chunks->next;
            ch.bits.chunks->next = chunk;
            ch.bits.chunks = chunk;
            ch.bits.next_offset = 0;
            ch.bits_allocated += csize;
            code = alloc_char_in_chunk(dir, size, &cc);
            if (code < 0) return code;
            if (!cc) return 0;
        }
    }
    // A nonzero depth marks the block as used. From here on a scan treats it as an obstacle and
    // not as free space.
    cc->head.depth = static_cast<std::uint32_t>(depth);
    cc->device_glyph = kx_no_device_glyph;
    cc->width = iwidth;
    cc->height = iheight;
    cc->shift = 0;
    cc->raster = static_cast<std::uint16_t>(kdev_mem_plane_raster(iwidth, 1));
    // Id 0 says that the bits are not final; kx_add_char_bits replaces it.
    cc->id = 0;
    cc->pair = nullptr;
    cc->linked = 0;
    cc->code = 0;
    cc->wmode = 0;
    cc->pair_index = -1;
    cc->subpixel_origin = {0, 0};
    cc->glyph_width = {0, 0};
    cc->offset = {0, 0};
    if (dev) {
        code = kx_open_cache_device(dev, cc);
        if (code < 0) {
            kx_free_cached_char(dir, cc);
            return code;
        }
    }
    *pcc = cc;
    return 0;
}

namespace {

inline int get_bit(const std::uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

}  // namespace

// Trims the drawn bitmap to its marks, reduces oversampled pixels to alpha values, moves the
// result to the front of the block and returns the spare tail to the cache. A glyph with no marks
// ends up with zero width and height but still gets an id, so blanks can be cached too.
void kx_add_char_bits(kq_font_dir* dir, cached_char* cc, const kq_int_point* log2_scale) {
    const int w = cc->width, h = cc->height;
    const std::uint32_t raster = cc->raster;
    std::uint8_t* bits = cc_bits(cc);
    // Bounding box of the set bits.
    int bx0 = w, bx1 = 0, by0 = h, by1 = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = bits + static_cast<std::size_t>(y) * raster;
        int first = -1, last = -1;
        // Whole bytes are scanned first to find the outer marked ones; single bits are then tested
        // only there.
        const int nbytes = (w + 7) >> 3;
        for (int b = 0; b < nbytes; ++b)
            if (row[b]) {
                if (first < 0) first = b;
                last = b;
            }
        if (first < 0) continue;
        int fx = first * 8;
        while (!get_bit(row, fx)) ++fx;
        // The last byte can reach past the width, so columns from w on are skipped.
        int lx = last * 8 + 7;
        while (lx >= w || !get_bit(row, lx)) --lx;
        bx0 = std::min(bx0, fx);
        bx1 = std::max(bx1, lx + 1);
        by0 = std::min(by0, y);
        by1 = y + 1;
    }
    int nw = 0, nh = 0;
    std::uint32_t nraster = 0;
    int ox = 0, oy = 0;
    if (bx0 >= bx1) {
        // Nothing marked: an empty bitmap.
    } else if (log2_scale->x | log2_scale->y) {
        const int sx = 1 << log2_scale->x, sy = 1 << log2_scale->y;
        // The box is widened to whole cells so that the reduced pixels stay on the grid. With sx =
        // 4, marks from 5 up to 14 give x0 = 4 and x1 = 16, hence 3 pixels, and the shift below
        // makes ox 1.
        const int x0 = bx0 & -sx, y0 = by0 & -sy;
        const int x1 = (bx1 + sx - 1) & -sx, y1 = (by1 + sy - 1) & -sy;
        nw = (x1 - x0) >> log2_scale->x;
        nh = (y1 - y0) >> log2_scale->y;
        const int depth = cc_depth(cc);
        const int bpp = depth >= 4 ? 4 : depth >= 2 ? 2 : 1;
        const int maxv = (1 << bpp) - 1;
        const int cells = sx * sy;
        nraster = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(nw) * bpp + 63) / 64) * 8);
        // Compress row groups in order; each output row is built aside
        // first, since a wide alpha row can outgrow the rows it reads.
        kq_memory_t* mem = dir->char_cache.struct_memory;
        auto* rowbuf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, nraster ? nraster : 8, "kx_add_char_bits"));
        if (!rowbuf) {
            // Without a row buffer the glyph is stored as empty, since this method has no way to
            // report an error.
            nw = nh = 0;
            nraster = 0;
        } else {
            for (int j = 0; j < nh; ++j) {
                std::memset(rowbuf, 0, nraster);
                for (int i = 0; i < nw; ++i) {
                    int count = 0;
                    for (int dy = 0; dy < sy; ++dy) {
                        const int yy = y0 + j * sy + dy;
                        // Rounding up can push the last cell past the bitmap; what lies outside
                        // counts as unmarked.
                        if (yy >= h) break;
                        const std::uint8_t* row = bits + static_cast<std::size_t>(yy) * raster;
                        for (int dx = 0; dx < sx; ++dx) {
                            const int xx = x0 + i * sx + dx;
                            if (xx < w) count += get_bit(row, xx);
                        }
                    }
                    // Scales the number of marked samples to the alpha range with rounding. With
                    // 16 samples and a maximum of 3, a count of 6 gives (18 + 8) / 16 = 1, and a
                    // full cell gives 56 / 16 = 3.
                    const int alpha = (count * maxv + cells / 2) / cells;
                    const int bit = i * bpp;
                    rowbuf[bit >> 3] |= static_cast<std::uint8_t>(alpha << (8 - bpp - (bit & 7)));
                }
                std::memcpy(bits + static_cast<std::size_t>(j) * nraster, rowbuf, nraster);
            }
            kq_free_object(mem, rowbuf, "kx_add_char_bits");
        }
        ox = x0 >> log2_scale->x;
        oy = y0 >> log2_scale->y;
    } else {
        // The left edge is cut at a byte boundary so that rows move as whole bytes without
        // shifting. Marks from 13 up to 30 give x0 = 8 and a width of 22, which keeps 5 blank
        // columns on the left.
        const int x0 = bx0 & ~7;
        nw = bx1 - x0;
        nh = by1 - by0;
        nraster = kdev_mem_plane_raster(nw, 1);
        const std::uint32_t copy = static_cast<std::uint32_t>((nw + 7) >> 3);
        if (!(x0 == 0 && by0 == 0 && nraster == raster)) {
            // Rows go from top to bottom because the target never lies behind its source; a row is
            // overwritten only after it has been read. Source and target can overlap within a row,
            // hence memmove.
            for (int r = 0; r < nh; ++r) {
                std::uint8_t* to = bits + static_cast<std::size_t>(r) * nraster;
                const std::uint8_t* from = bits + static_cast<std::size_t>(r + by0) * raster + (x0 >> 3);
                std::memmove(to, from, copy);
                std::memset(to + copy, 0, nraster - copy);
            }
        }
        ox = x0;
        oy = by0;
    }
    // The bitmap's corner moved right and down, so the offset to the origin shrinks by as much.
    // With an offset of 20 and 8 columns cut it becomes 12, and a glyph at 100 starts at 88
    // instead of 80, which puts its marks on the same pixels.
    cc->offset.x -= int2fixed(ox);
    cc->offset.y -= int2fixed(oy);
    cc->width = static_cast<std::uint16_t>(nw);
    cc->height = static_cast<std::uint16_t>(nh);
    cc->raster = static_cast<std::uint16_t>(nraster);
    const std::uint32_t needed = round8(sizeof(cached_char) + std::uint64_t{nraster} * static_cast<std::uint32_t>(nh));
    // The tail is cut off only if it can hold a free block's header; diff is kept a multiple of 8
    // so that both parts stay aligned.
    if (cc->head.size >= needed + 8) {
        const std::uint32_t diff = (cc->head.size - needed) & ~7u;
        kx_bits_cache_shorten(&dir->char_cache.bits, &cc->head, diff, cc->chunk);
    }
    cc->id = kq_next_ids(dir->memory, 1);
    if (cc->id == 0) cc->id = 1;   // a memory without a context still marks the bits final
}

// Finishes a glyph and enters it into the table. The caller must already have set code, wmode and
// subpixel origin, because they form the key. With no dev the bits are left alone and the id stays
// 0, as for device font glyphs. A return of 0 does not prove that the glyph is in the table, so
// callers have to look at linked.
int kx_add_cached_char(kq_font_dir* dir, kx_device_memory* dev, cached_char* cc,
                       cached_fm_pair* pair, const kq_int_point* log2_scale) {
    if (dev) {
        // The device is closed before trimming, because its bitmap points into the block that is
        // about to be rearranged and shortened.
        if (dev->is_open) {
            if (dev->procs.close_device) dev->procs.close_device(dev);
            dev->is_open = 0;
        }
        kx_add_char_bits(dir, cc, log2_scale);
    }
    // A character already made for another pair would leave a table entry
    // that no eviction removes: refuse it before inserting.
    if (cc->pair && cc->pair != pair) return kq_error_invalidfont;
    cc->pair = pair;
    cc->pair_index = pair ? pair->index : -1;
    if (!pair) return 0;
    if (kx_char_table_insert(dir, cc) != 0) return 0;   // table full: stays unlinked
    cc->linked = 1;
    pair->num_chars++;
    return 0;
}

int kx_purge_selected_cached_chars(kq_font_dir* dir, kx_cc_select_proc proc, void* data) {
    kx_char_cache& ch = dir->char_cache;
    // After a removal the slot is looked at again. Shifting moves entries not yet visited to this
    // slot or to later ones, so none of them is passed over.
    for (std::uint32_t i = 0; i <= ch.table_mask;) {
        cached_char* cc = ch.table[i];
        if (cc && proc(ch.struct_memory, cc, data)) {
            table_remove_at(ch, i);
            kx_free_cached_char(dir, cc);
            continue;   // the slot may hold a shifted entry now
        }
        ++i;
    }
    return 0;
}

// ---- Device fonts ----------------------------------------------------------------------

namespace {

kx_xfont* lookup_xfont_by_name(const kx_xfont_procs* procs, kx_device* fdev, const kq_font_name& name,
                               int encoding_index, const kq_uid* puid, const kq_matrix* mat,
                               kq_memory_t* mem) {
    if (name.size == 0) return nullptr;
    return procs->lookup_font(fdev, name.chars, name.size, encoding_index, puid, mat, mem);
}

}  // namespace

void kx_lookup_xfont(kq_state* pgs, cached_fm_pair* pair, int encoding_index) {
    pair->device_font = nullptr;
    kq_font* font = pair->font;
    kx_device* dev = pgs ? pgs->device : nullptr;
    if (!font || !dev || !dev->procs.get_xfont_device) return;
    kx_device* fdev = dev->procs.get_xfont_device(dev);
    if (!fdev || !fdev->procs.get_xfont_procs) return;
    const kx_xfont_procs* procs = fdev->procs.get_xfont_procs(fdev);
    if (!procs || font->PaintType != 0) return;
    // The pair's matrix already contains the oversampling scale; there is no translation, since
    // glyphs are placed one by one.
    const kq_matrix mat{pair->mxx, pair->mxy, pair->myx, pair->myy, 0, 0};
    const kq_uid* puid = kq_font_uid(font);
    kq_memory_t* mem = pgs->memory;
    kx_xfont* xf = lookup_xfont_by_name(procs, fdev, font->key_name, encoding_index, puid, &mat, mem);
    // The second name is tried only if it differs from the first. Comparing sizes first makes one
    // length valid for both names in the memcmp.
    if (!xf && (font->font_name.size != font->key_name.size ||
                std::memcmp(font->font_name.chars, font->key_name.chars, font->key_name.size) != 0))
        xf = lookup_xfont_by_name(procs, fdev, font->font_name, encoding_index, puid, &mat, mem);
    // Another font with the same UID may be known to the device under a different name, so the key
    // names of such fonts are tried last.
    if (!xf && puid && uid_is_valid(puid) && font->dir) {
        for (kq_font* other = font->dir->orig; other && !xf; other = other->next) {
            if (other == font) continue;
            const kq_uid* ouid = kq_font_uid(other);
            if (ouid && uid_equal(ouid, puid))
                xf = lookup_xfont_by_name(procs, fdev, other->key_name, encoding_index, puid, &mat, mem);
        }
    }
    if (!xf) return;
    emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
    errprintf(mem, "Warning: the Xfonts feature is deprecated and will be removed in a future release.\n");
    pair->device_font = xf;
    // The memory is kept with the font because kx_release_device_font needs it long after pgs may
    // have changed.
    pair->memory = mem;
}

// Makes a cache entry for a glyph that the device's own font can draw. It returns 1 with the
// entry, 0 when the glyph has to be built the ordinary way, or a negative code. The entry holds
// metrics and reserved space but no bits; kx_image_cached_char makes those only if the device font
// cannot draw directly.
int kx_lookup_xfont_char(kq_state* pgs, cached_fm_pair* pair, std::uint64_t chr, std::uint64_t glyph,
                         int wmode, cached_char** pcc) {
    *pcc = nullptr;
    kq_font* font = pair->font;
    if (!font) return 0;
    int encoding_index = -1;
    if (font->FontType != ft_composite) {
        const kq_uid* puid = kq_font_uid(font);
        // Base fonts carry their encoding indices; a bare record has none.
        if (puid) encoding_index = static_cast<const kq_font_base*>(font)->nearest_encoding_index;
    }
    if (!pair->device_font_tried) {
        // The mark is set before the search, so a failed search is not repeated for each glyph.
        // Only a purge of the pair, or reuse of its slot, clears it.
        pair->device_font_tried = 1;
        kx_lookup_xfont(pgs, pair, encoding_index);
    }
    kx_xfont* xf = pair->device_font;
    if (!xf) return 0;
    kq_const_string_name gname{};
    if (!font->procs.glyph_name || font->procs.glyph_name(font, glyph, &gname) < 0) return 0;
    // A font whose own encoding_index is negative merely resembles the nearest encoding, so each
    // code has to be checked.
    if (encoding_index >= 0 && kq_font_uid(font) &&
        static_cast<const kq_font_base*>(font)->encoding_index < 0) {
        // The code means its glyph in the nearest encoding only when the
        // font's glyph has the same name.
        kq_const_string_name known{};
        const kq_glyph kg = kq_c_known_encode(chr, encoding_index);
        if (kg == kq_no_glyph || kq_c_glyph_name(kg, &known) < 0 || known.size != gname.size ||
            std::memcmp(known.data, gname.data, gname.size) != 0)
            encoding_index = -1;
    }
    const kx_xglyph xg = xf->procs->char_xglyph(xf, chr, encoding_index, glyph, &gname);
    if (xg == kx_no_xglyph) return 0;
    kq_point wxy;
    kq_int_rect bbox;
    if (xf->procs->char_metrics(xf, xg, wmode, &wxy, &bbox) < 0) return 0;
    const int iw = bbox.q.x - bbox.p.x, ih = bbox.q.y - bbox.p.y;
    // The cached width and height are 16-bit values; an empty box is allowed, an inverted one is
    // not.
    if (iw < 0 || ih < 0 || iw > 0xffff || ih > 0xffff) return 0;
    kq_font_dir* dir = font->dir;
    if (!dir) return 0;
    // The scale halves both sides for the size limit only, so a 64 by 64 glyph is tested as 32 by
    // 32. Space is still reserved for the full box.
    const kq_int_point log2_size_check{1, 1};
    cached_char* cc = nullptr;
    int code = kx_alloc_char_bits(dir, nullptr, static_cast<std::uint16_t>(iw), static_cast<std::uint16_t>(ih),
                                  &log2_size_check, 1, &cc);
    if (code < 0) return code;
    if (!cc) return 0;
    // The key fields are set before kx_add_cached_char, which hashes the code to find the slot.
    cc->code = glyph;
    cc->wmode = static_cast<std::uint8_t>(wmode);
    cc->device_glyph = xg;
    cc->glyph_width.x = static_cast<fixed>(wxy.x * fixed_scale);
    cc->glyph_width.y = static_cast<fixed>(wxy.y * fixed_scale);
    // The offset leads from the box corner to the glyph's origin, hence the sign: a box starting
    // at -3 gives an offset of 3 pixels.
    cc->offset.x = -int2fixed(bbox.p.x);
    cc->offset.y = -int2fixed(bbox.p.y);
    const kq_int_point log2_none{0, 0};
    code = kx_add_cached_char(dir, nullptr, cc, pair, &log2_none);
    if (code < 0) {
        kx_free_cached_char(dir, cc);
        return code;
    }
    if (!cc->linked) {
        // No room left in the table: the glyph is built the ordinary way.
        kx_free_cached_char(dir, cc);
        return 0;
    }
    *pcc = cc;
    return 1;
}

}  // namespace corvane
