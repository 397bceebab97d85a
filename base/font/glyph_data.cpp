// Glyph data: a glyph's bytes as a font reader hands them out, owned by the
// font's memory or permanent; and the glyph-data cache of fonts that read
// their glyphs from elsewhere (most recently used first, elements that are
// handed out stay locked).
#include <cstring>

#include "base/core/errors.h"
#include "base/font/font.h"

namespace corvane {

namespace {

// Permanent bytes belong to someone else, so there is nothing to give back; kq_glyph_data_free
// still clears the record afterwards.
void glyph_data_free_permanent(kq_glyph_data_t*, const char*) {}

// Narrows the view without moving bytes. It also serves data inside a font's block, because
// bits.bytes keeps the block's start for the later free.
int glyph_data_substring_permanent(kq_glyph_data_t* pgd, std::uint32_t offset, std::uint32_t size) {
    pgd->bits.data += offset;
    pgd->bits.size = size;
    return 0;
}

void glyph_data_free_by_font(kq_glyph_data_t* pgd, const char* cname) {
    kq_font* font = pgd->proc_data;
    if (!font) return;
    // A non-null bits.bytes means the data lies somewhere inside an allocated block. The block's
    // start must be freed, not bits.data, which may point past it.
    if (pgd->bits.bytes) {
        kq_free_const_object(font->memory, pgd->bits.bytes, cname);
    } else if (pgd->bits.data) {
        kq_free_const_string(font->memory, pgd->bits.data, pgd->bits.size, cname);
    }
}

int glyph_data_substring_by_font(kq_glyph_data_t* pgd, std::uint32_t offset, std::uint32_t size) {
    if (pgd->bits.bytes) return glyph_data_substring_permanent(pgd, offset, size);
    kq_font* font = pgd->proc_data;
    auto* data = const_cast<std::uint8_t*>(pgd->bits.data);
    // A string is later resized and freed by its start address, so the wanted piece is moved down
    // to the start. The ranges can overlap, hence memmove: "012345" with offset 1 and size 4
    // becomes "1234" and is then cut from 6 bytes to 4.
    if (offset > 0) std::memmove(data, data + offset, size);
    std::uint8_t* resized = kq_resize_string(font->memory, data, pgd->bits.size, size, "glyph_data_substring");
    if (!resized && size) return kq_error_vmerror;
    pgd->bits.data = resized ? resized : data;
    pgd->bits.size = size;
    return 0;
}

const kq_glyph_data_procs_t free_by_font_procs = {glyph_data_free_by_font, glyph_data_substring_by_font};
const kq_glyph_data_procs_t no_free_procs = {glyph_data_free_permanent, glyph_data_substring_permanent};

}  // namespace

void kq_glyph_data_from_string(kq_glyph_data_t* pgd, const std::uint8_t* data, std::uint32_t size,
                               kq_font* font) {
    // The null third field marks the data as a string, which the font procedures free by address
    // and size.
    pgd->bits = {data, size, nullptr};
    pgd->proc_data = font;
    // The font decides ownership: with one, the bytes are freed through its memory; without one,
    // they are permanent.
    pgd->procs = font ? &free_by_font_procs : &no_free_procs;
}

void kq_glyph_data_from_bytes(kq_glyph_data_t* pgd, const std::uint8_t* block, std::uint32_t offset,
                              std::uint32_t size, kq_font* font) {
    // Keeps both the glyph's address and the block's start, so a glyph at an offset can be read
    // while the whole block can still be freed.
    pgd->bits = {block + offset, size, block};
    pgd->proc_data = font;
    pgd->procs = font ? &free_by_font_procs : &no_free_procs;
}

void kq_glyph_data_from_null(kq_glyph_data_t* pgd) {
    pgd->bits = {nullptr, 0, nullptr};
    pgd->proc_data = nullptr;
    pgd->procs = &no_free_procs;
}

int kq_glyph_data_substring(kq_glyph_data_t* pgd, std::uint32_t offset, std::uint32_t size) {
    // Comparing size with what remains after offset avoids overflow in offset + size. The first
    // test must come first, since it keeps the unsigned subtraction from wrapping: for 8 bytes,
    // offset 2 leaves 6, so a size of 7 fails.
    if (offset > pgd->bits.size || size > pgd->bits.size - offset) return kq_error_rangecheck;
    return pgd->procs->substring(pgd, offset, size);
}

void kq_glyph_data_free(kq_glyph_data_t* pgd, const char* cname) {
    if (!pgd || !pgd->procs) return;
    pgd->procs->free(pgd, cname);
    // Clearing the record gives it the no-op procedures, so freeing the same record again does
    // nothing.
    kq_glyph_data_from_null(pgd);
}

// ---- The glyph-data cache --------------------------------------------------------

struct kq_glyph_cache_elem {
    // Holds what the reader delivered, with the reader's choice of procedures, so freeing it here
    // really gives back the bytes.
    kq_glyph_data_t gd;
    std::uint32_t glyph_index;
    // Goes up with each hand-out and down with each free; the element may be reused only at 0.
    std::uint32_t lock_count;
    kq_glyph_cache_elem* next;
};

struct kq_glyph_cache {
    // Counts the data size plus the element record for each successful read.
    std::uint32_t total_size;
    kq_glyph_cache_elem* list;
    kq_memory_t* memory;
    kq_font* font;
    kq_glyph_cache_reader read_data;
    void* read_data_data;
};

namespace {

const kq_struct_type_t st_glyph_cache = kq_make_struct_type<kq_glyph_cache>("kq_glyph_cache");
const kq_struct_type_t st_glyph_cache_elem = kq_make_struct_type<kq_glyph_cache_elem>("kq_glyph_cache_elem");

int glyph_cache_release_notify(void* proc_data, void*) {
    kq_glyph_cache__release(static_cast<kq_glyph_cache*>(proc_data));
    return 0;
}

// The element procedures: an element handed out stays locked until freed.
void elem_free(kq_glyph_data_t* pgd, const char*) {
    // proc_data of a handed-out record holds the cache element and not a font; see
    // kq_get_glyph_data_cached.
    auto* e = reinterpret_cast<kq_glyph_cache_elem*>(pgd->proc_data);
    // The test for zero keeps the unsigned count from wrapping round.
    if (e && e->lock_count) e->lock_count--;
}
int elem_substring(kq_glyph_data_t* pgd, std::uint32_t, std::uint32_t) {
    auto* e = reinterpret_cast<kq_glyph_cache_elem*>(pgd->proc_data);
    if (e) e->lock_count++;
    // Other holders may share these bytes through the same element, so a cached glyph is not cut
    // down in place.
    return kq_error_unregistered;
}
const kq_glyph_data_procs_t elem_procs = {elem_free, elem_substring};

}  // namespace

kq_glyph_cache* kq_glyph_cache__alloc(kq_font* font, kq_glyph_cache_reader reader, void* reader_data) {
    // The allocator is kept in the cache, so elements and the cache itself come from it and go
    // back to it.
    kq_memory_t* mem = kq_memory_stable(font->memory);
    auto* gc = kq_alloc_struct_object<kq_glyph_cache>(mem, &st_glyph_cache, "kq_glyph_cache");
    if (!gc) return nullptr;
    gc->total_size = 0;
    gc->list = nullptr;
    gc->memory = mem;
    gc->font = font;
    gc->read_data = reader;
    gc->read_data_data = reader_data;
    // The notify entry ties the cache's life to the font's. If it cannot be registered, the cache
    // is freed at once and the caller gets null.
    if (kq_font_notify_register(font, glyph_cache_release_notify, gc) < 0) {
        kq_free_object(mem, gc, "kq_glyph_cache");
        return nullptr;
    }
    return gc;
}

// Looks the glyph up and moves it to the front, or reads it into a reused or new element, then
// hands out a locked view. The caller ends its use with kq_glyph_data_free, which only drops the
// lock.
int kq_get_glyph_data_cached(kq_font*, kq_glyph_cache* gc, std::uint32_t glyph_index,
                             kq_glyph_data_t* pgd) {
    kq_glyph_cache_elem** pe = &gc->list;
    kq_glyph_cache_elem** pu = nullptr;   // link to the last unlocked element
    kq_glyph_cache_elem* e = nullptr;
    for (; *pe; pe = &(*pe)->next) {
        if ((*pe)->glyph_index == glyph_index) {
            e = *pe;
            *pe = e->next;   // move to the front
            e->next = gc->list;
            gc->list = e;
            break;
        }
        // Each later unlocked element overwrites the link. As hits and new elements go to the
        // front, the one left at the end is the least recently used.
        if ((*pe)->lock_count == 0) pu = pe;
    }
    if (!e) {
        // 32767 is a threshold and not a hard cap: when every element is locked, a new one is
        // allocated anyway. With 20000-byte glyphs the second still allocates and the third can
        // reuse.
        if (gc->total_size > 32767 && pu) {
            e = *pu;
            *pu = e->next;
            // The size must be subtracted before the free below, which resets bits.size to 0.
            gc->total_size -= e->gd.bits.size + static_cast<std::uint32_t>(sizeof(kq_glyph_cache_elem));
            kq_glyph_data_free(&e->gd, "kq_get_glyph_data_cached");
        } else {
            e = kq_alloc_struct_object<kq_glyph_cache_elem>(gc->memory, &st_glyph_cache_elem,
                                                            "kq_glyph_cache_elem");
            if (!e) return kq_error_vmerror;
            kq_glyph_data_from_null(&e->gd);
        }
        e->lock_count = 0;
        e->next = gc->list;
        gc->list = e;
        const int code = gc->read_data(gc->font, glyph_index, gc->read_data_data, &e->gd);
        if (code < 0) {
            // Leave an empty element under an impossible index.
            kq_glyph_data_from_null(&e->gd);
            e->glyph_index = 0xffffffffu;
            return code;
        }
        gc->total_size += e->gd.bits.size + static_cast<std::uint32_t>(sizeof(kq_glyph_cache_elem));
        e->glyph_index = glyph_index;
    }
    // The caller gets a view of the element's bytes, not a copy. They stay in place while the lock
    // is held, because only unlocked elements are reused.
    pgd->bits = e->gd.bits;
    pgd->procs = &elem_procs;
    // The element travels in the font pointer field, and elem_procs cast it back. Code holding
    // such a record must not use proc_data as a font.
    pgd->proc_data = reinterpret_cast<kq_font*>(e);
    e->lock_count++;
    return 0;
}

// Frees every element whether or not it is locked, so data handed out earlier must not be used
// after this.
void kq_glyph_cache__release(kq_glyph_cache* gc) {
    for (kq_glyph_cache_elem* e = gc->list; e;) {
        // The link is read first because the element is gone after the free.
        kq_glyph_cache_elem* next = e->next;
        kq_glyph_data_free(&e->gd, "kq_glyph_cache_elem__release");
        kq_free_object(gc->memory, e, "kq_glyph_cache_elem__release");
        e = next;
    }
    gc->list = nullptr;
    // Removes the same procedure and data pair that was registered, while gc is still valid.
    // Otherwise the font could later notify a freed cache.
    kq_font_notify_unregister(gc->font, glyph_cache_release_notify, gc);
    kq_free_object(gc->memory, gc, "kq_glyph_cache__release");
}

std::uint32_t kq_glyph_cache_bytes(const kq_glyph_cache* gc) { return gc->total_size; }

}  // namespace corvane
