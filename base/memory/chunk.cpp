// The chunk sub-allocator.
//
// Chunks come from the target manager: shared chunks of 65584 bytes that
// hold many objects, and single-object chunks for blocks above 32768 bytes.
// Inside a chunk every block is a multiple of 24 bytes, header included;
// objects sit on the chunk's object list (newest first), free space on its
// free list in address order, where neighbours merge.  `largest_free` lets
// allocation skip full chunks without walking them, and a bound on the older
// chunks' largest free blocks skips the walk over them when none can have
// room (a long run of large allocations would otherwise walk every chunk
// each time the newest fills up); an older chunk found with room moves up
// behind the newest, so that a run of small allocations into the holes of
// an old chunk does not walk past the full ones each time.  A chunk goes
// back to the target when its last object is freed.
//
// A freed pointer is located by address among the chunks before its header
// is read, so a bad free is reported without touching storage that may
// already have gone back to the target.  Inside a chunk the header's state
// tells a live object from free space, and its links give the object's
// neighbours on the object list: a free does not walk the object list.
#include "base/memory/chunk.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"

// In a build with AddressSanitizer, the free space of a chunk and the
// padding after each object are marked unaddressable, so that a read of a
// freed small object (whose block stays inside the chunk) is reported as a
// read of freed memory.  Block headers stay addressable: the allocator walks
// them.  Other builds compile the marks away.
#if defined(__SANITIZE_ADDRESS__)
#define CHUNK_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHUNK_POISONING 1
#endif
#endif
#ifdef CHUNK_POISONING
#include <sanitizer/asan_interface.h>
#endif

namespace corvane {

namespace {

std::atomic<std::uint64_t> refused_frees{0};

#ifdef CHUNK_POISONING
void poison(const void* p, std::size_t n) {
    if (n) ASAN_POISON_MEMORY_REGION(p, n);
}
void unpoison(const void* p, std::size_t n) {
    if (n) ASAN_UNPOISON_MEMORY_REGION(p, n);
}
bool poisoned(const void* p, std::size_t n) { return __asan_region_is_poisoned(const_cast<void*>(p), n) != nullptr; }
#else
void poison(const void*, std::size_t) {}
void unpoison(const void*, std::size_t) {}
bool poisoned(const void*, std::size_t) { return false; }
#endif

kq_memory_chunk_t* as_chunk(kq_memory_t* m) { return static_cast<kq_memory_chunk_t*>(m); }

std::uint8_t* bytes(void* p) { return static_cast<std::uint8_t*>(p); }
chunk_obj_node_t* node_of(const void* data) {
    return reinterpret_cast<chunk_obj_node_t*>(bytes(const_cast<void*>(data)) - sizeof(chunk_obj_node_t));
}
void* data_of(chunk_obj_node_t* node) { return bytes(node) + sizeof(chunk_obj_node_t); }
unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)); }

bool chunk_holds(const chunk_mem_node_t* c, const void* node) {
    const auto* start = reinterpret_cast<const std::uint8_t*>(c);
    const auto* p = static_cast<const std::uint8_t*>(node);
    return start < p && p < start + c->size;
}

chunk_mem_node_t* find_holder(chunk_mem_node_t* list, const void* node) {
    for (chunk_mem_node_t* c = list; c; c = c->next)
        if (chunk_holds(c, node)) return c;
    return nullptr;
}

// Makes a chunk of `size` bytes from the target and puts it at the head of
// its list; none when the target refuses.
chunk_mem_node_t* chunk_mem_node_add(kq_memory_chunk_t* cmem, std::uint32_t size, bool multiple) {
    kq_memory_t* target = cmem->target;
    void* storage = target->procs.alloc_bytes_immovable(target, size, "chunk_mem_node_add");
    if (!storage) return nullptr;
    cmem->used += size;
    auto* c = static_cast<chunk_mem_node_t*>(storage);
    c->size = size;
    c->largest_free = size - chunk_header_size;
    c->is_multiple_object_chunk = multiple ? 1 : 0;
    c->objlist = nullptr;
    auto* free_block = reinterpret_cast<chunk_obj_node_t*>(bytes(c) + chunk_header_size);
    free_block->next = nullptr;
    free_block->type = &st_free;
    free_block->size = size - chunk_header_size;
    free_block->pad_ = 0;
    poison(bytes(free_block) + chunk_granule, free_block->size - chunk_granule);
    c->freelist = free_block;
    chunk_mem_node_t** head = multiple ? &cmem->head_mo_chunk : &cmem->head_so_chunk;
    c->next = *head;
    *head = c;
    return c;
}

}  // namespace

// The count of bytes held drops only when the chunk really leaves its list.
int chunk_mem_node_remove(kq_memory_chunk_t* cmem, chunk_mem_node_t* c) {
    chunk_mem_node_t** link = c->is_multiple_object_chunk ? &cmem->head_mo_chunk : &cmem->head_so_chunk;
    if (!*link) {
        errprintf_nomem("FAIL - no nodes to be removed\n");
        return -1;
    }
    while (*link && *link != c) link = &(*link)->next;
    if (!*link) {
        errprintf_nomem("FAIL freeing wild pointer freed address 0x%lx not found\n", addr(c));
        return -1;
    }
    *link = c->next;
    if (cmem->last_holder == c) cmem->last_holder = nullptr;
    cmem->used -= c->size;
    unpoison(c, c->size);
    cmem->target->procs.free_object(cmem->target, c, "chunk_mem_node_remove");
    return 0;
}

namespace {

// The pad word of a block header: the block's place in its chunk (in
// granules after the chunk header), the object before it on the object list
// (place + 1, 0 at the head) and a state tag, so that a free finds the
// object's list neighbours without walking and tells a live object from a
// free block or a repeated free.
constexpr std::uint32_t tag_live = 0xa7u << 24;
constexpr std::uint32_t place_mask = 0xfffu;

std::uint32_t place_of(const chunk_mem_node_t* c, const chunk_obj_node_t* node) {
    return static_cast<std::uint32_t>((reinterpret_cast<const std::uint8_t*>(node) -
                                       reinterpret_cast<const std::uint8_t*>(c) - chunk_header_size) /
                                      chunk_granule);
}
chunk_obj_node_t* node_at(chunk_mem_node_t* c, std::uint32_t place) {
    return reinterpret_cast<chunk_obj_node_t*>(bytes(c) + chunk_header_size + std::size_t{place} * chunk_granule);
}
std::uint32_t prev_link(const chunk_obj_node_t* node) { return (node->pad_ >> 12) & place_mask; }
void set_prev_link(chunk_obj_node_t* node, std::uint32_t link) {
    node->pad_ = (node->pad_ & ~(place_mask << 12)) | (link << 12);
}

// Whether node is the header of a live object of chunk c (node lies in c).
bool is_live_object(const chunk_mem_node_t* c, const chunk_obj_node_t* node) {
    const auto offset = reinterpret_cast<const std::uint8_t*>(node) - reinterpret_cast<const std::uint8_t*>(c);
    if (offset < static_cast<std::ptrdiff_t>(chunk_header_size) ||
        (offset - chunk_header_size) % chunk_granule != 0 ||
        static_cast<std::uint64_t>(offset) + chunk_granule > c->size)
        return false;
    return (node->pad_ & 0xff000000u) == tag_live && (node->pad_ & place_mask) == (place_of(c, node) & place_mask);
}

std::uint32_t recompute_largest_free(const chunk_mem_node_t* c) {
    std::uint32_t largest = 0;
    for (const chunk_obj_node_t* f = c->freelist; f; f = f->next) largest = std::max(largest, f->size);
    return largest;
}

void* chunk_obj_alloc(kq_memory_t* m, std::uint64_t size, const kq_struct_type_t* type) {
    kq_memory_chunk_t* cmem = as_chunk(m);
    if (size > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    const std::uint32_t b = chunk_block_size(static_cast<std::uint32_t>(size));
    if (b == 0 || std::uint64_t{b} + chunk_header_size > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    chunk_mem_node_t* c = nullptr;
    if (b > chunk_single_object_threshold) {
        c = chunk_mem_node_add(cmem, b + chunk_header_size, false);
    } else {
        c = cmem->head_mo_chunk;
        if (c && c->largest_free < b) {
            // First fit over the older chunks, unless none can have room.
            if (b <= cmem->rest_free_bound) {
                std::uint32_t rest_largest = 0;
                chunk_mem_node_t* head = c;
                chunk_mem_node_t* prev = head;
                for (c = c->next; c && c->largest_free < b; prev = c, c = c->next)
                    rest_largest = std::max(rest_largest, c->largest_free);
                if (!c) {
                    // A walk that found no room has seen every older chunk.
                    cmem->rest_free_bound = rest_largest;
                } else if (prev != head) {
                    // Room found far down the list moves up behind the head:
                    // the allocations after this one find it at once instead
                    // of walking past the full chunks again.
                    prev->next = c->next;
                    c->next = head->next;
                    head->next = c;
                }
            } else {
                c = nullptr;
            }
        }
        if (!c) {
            const chunk_mem_node_t* old_head = cmem->head_mo_chunk;
            c = chunk_mem_node_add(cmem, chunk_shared_size, true);
            if (c && old_head) cmem->rest_free_bound = std::max(cmem->rest_free_bound, old_head->largest_free);
        }
    }
    if (!c) return nullptr;

    // First fit over the address-ordered free list.
    chunk_obj_node_t** link = &c->freelist;
    while (*link && (*link)->size < b) link = &(*link)->next;
    chunk_obj_node_t* block = *link;
    if (!block) {
        errprintf_nomem("largest_free value = %d is too large, cannot find room for size = %d\n",
                        static_cast<int>(c->largest_free), static_cast<int>(b));
        return nullptr;
    }
    const std::uint32_t taken_size = block->size;
    if (block->size - b >= chunk_granule) {
        // The tail stays free, in the block's place on the list.
        auto* tail = reinterpret_cast<chunk_obj_node_t*>(bytes(block) + b);
        unpoison(tail, chunk_granule);
        tail->next = block->next;
        tail->type = &st_free;
        tail->size = block->size - b;
        tail->pad_ = 0;
        *link = tail;
    } else {
        *link = block->next;
    }
    const std::uint32_t place = place_of(c, block);
    if (c->objlist) set_prev_link(c->objlist, place + 1);
    block->next = c->objlist;
    c->objlist = block;
    block->type = type;
    block->size = static_cast<std::uint32_t>(size);
    block->pad_ = tag_live | (place & place_mask);
    if (c->is_multiple_object_chunk && taken_size == c->largest_free) c->largest_free = recompute_largest_free(c);
    // The object's bytes become addressable; the padding after them in its
    // block stays marked (a whole block taken keeps its extra granule too).
    const std::uint32_t block_end = taken_size - b < chunk_granule ? taken_size : b;
    unpoison(data_of(block), static_cast<std::size_t>(size));
    poison(bytes(data_of(block)) + size, block_end - chunk_granule - static_cast<std::size_t>(size));
    return data_of(block);
}

void* chunk_alloc_bytes(kq_memory_t* m, std::uint32_t size, const char*) { return chunk_obj_alloc(m, size, &st_bytes); }

void* chunk_alloc_struct(kq_memory_t* m, const kq_struct_type_t* type, const char*) {
    return chunk_obj_alloc(m, type->ssize, type);
}

void* chunk_alloc_byte_array(kq_memory_t* m, std::uint32_t num, std::uint32_t esize, const char*) {
    return chunk_obj_alloc(m, std::uint64_t{num} * esize, &st_bytes);
}

void* chunk_alloc_struct_array(kq_memory_t* m, std::uint32_t num, const kq_struct_type_t* type, const char*) {
    return chunk_obj_alloc(m, std::uint64_t{num} * type->ssize, type);
}

std::uint8_t* chunk_alloc_string(kq_memory_t* m, std::uint32_t nbytes, const char*) {
    return static_cast<std::uint8_t*>(chunk_obj_alloc(m, nbytes, &st_bytes));
}

// Frees an object; `finalize` is false when the object is only moving (resize).
void chunk_free(kq_memory_t* m, void* ptr, bool finalize) {
    if (!ptr) return;
    kq_memory_chunk_t* cmem = as_chunk(m);
    chunk_obj_node_t* node = node_of(ptr);

    // Chunks never overlap, so the one holding the header is the same
    // whichever way it is found; objects are mostly freed near the last one
    // freed, so that chunk is tried first.
    chunk_mem_node_t* c = cmem->last_holder;
    if (!c || !chunk_holds(c, node)) {
        c = find_holder(cmem->head_mo_chunk, node);
        if (!c) c = find_holder(cmem->head_so_chunk, node);
    }
    cmem->last_holder = c;
    if (!c) {
        // The header lies outside every chunk, perhaps in storage already
        // returned: its recorded size is not read.
        refused_frees.fetch_add(1, std::memory_order_relaxed);
        errprintf_nomem("chunk_free_obj failed, object 0x%lx not in any chunk, size=%d\n", addr(node), 0);
        return;
    }
    // A header inside free space or padding (a repeated free of a block
    // merged into its neighbour, a pointer into the middle of something) is
    // read for the messages below and marked again: it is no live object's.
    const bool marked = poisoned(node, chunk_granule);
    if (marked) unpoison(node, chunk_granule);
    const std::uint32_t recorded = node->size;
    const std::uint32_t b = chunk_block_size(recorded);
    const bool expect_single = b > chunk_single_object_threshold;
    if (expect_single && c->is_multiple_object_chunk)
        errprintf_nomem("chunk_free_obj: OOPS! found it on the multiple_object list, size=%d\n",
                        static_cast<int>(recorded));
    else if (!expect_single && !c->is_multiple_object_chunk)
        errprintf_nomem("chunk_free_obj: OOPS! found it on the single_object list, size=%d\n",
                        static_cast<int>(recorded));

    // The header, now known to lie in one of our chunks, says whether it
    // starts a live object (a repeated free finds a free block's state).
    if (!is_live_object(c, node)) {
        refused_frees.fetch_add(1, std::memory_order_relaxed);
        errprintf_nomem("chunk_free_obj failed, object 0x%lx not in chunk at 0x%lx, size = %d\n", addr(node),
                        addr(c), static_cast<int>(c->size));
        if (marked) poison(node, chunk_granule);
        return;
    }
    // Only a live object of ours is finalized; finalize may free other
    // objects of this chunk, so the object is looked at again afterwards.
    if (finalize && node->type && node->type->finalize) node->type->finalize(m, ptr);

    if (!c->is_multiple_object_chunk) {
        chunk_mem_node_remove(cmem, c);
        return;
    }
    if (!is_live_object(c, node)) return;   // finalize freed it itself
    // Off the object list through the neighbour links.
    const std::uint32_t before = prev_link(node);
    if (node->next) set_prev_link(node->next, before);
    if (before)
        node_at(c, before - 1)->next = node->next;
    else
        c->objlist = node->next;
    node->pad_ = 0;

    // Into the free list in address order, merging with both neighbours.
    node->size = b;
    node->type = &st_free;
    chunk_obj_node_t* prev = nullptr;
    chunk_obj_node_t* next = c->freelist;
    while (next && next < node) {
        prev = next;
        next = next->next;
    }
    node->next = next;
    if (prev)
        prev->next = node;
    else
        c->freelist = node;
    chunk_obj_node_t* merged = node;
    if (next && bytes(node) + node->size == bytes(next)) {
        node->size += next->size;
        node->next = next->next;
    }
    if (prev && bytes(prev) + prev->size == bytes(node)) {
        prev->size += node->size;
        prev->next = node->next;
        merged = prev;
    }
    c->largest_free = std::max(c->largest_free, merged->size);
    poison(bytes(merged) + chunk_granule, merged->size - chunk_granule);
    if (c != cmem->head_mo_chunk) cmem->rest_free_bound = std::max(cmem->rest_free_bound, c->largest_free);

    if (!c->objlist) {
        const std::uint32_t free_total = c->freelist ? c->freelist->size + chunk_header_size : 0;
        if (free_total != c->size) {
            const std::uint32_t rounded = (free_total + chunk_granule - 1) / chunk_granule * chunk_granule;
            errprintf_nomem("chunk freelist size not correct, is: %d, should be: %d\n", static_cast<int>(rounded),
                            static_cast<int>(c->size));
        }
        chunk_mem_node_remove(cmem, c);
    }
}

void chunk_free_object(kq_memory_t* m, void* ptr, const char*) { chunk_free(m, ptr, true); }

void chunk_free_string(kq_memory_t* m, std::uint8_t* data, std::uint32_t, const char*) { chunk_free(m, data, true); }

void* chunk_resize_object(kq_memory_t* m, void* obj, std::uint32_t new_num, const char*) {
    chunk_obj_node_t* node = node_of(obj);
    const kq_struct_type_t* type = node->type;
    const std::uint64_t new_size = std::uint64_t{new_num} * type->ssize;
    if (new_size == node->size) return obj;
    void* moved = chunk_obj_alloc(m, new_size, type);
    if (!moved) return nullptr;
    std::memcpy(moved, obj, std::min<std::uint64_t>(new_size, node->size));
    // The object moved, it did not end: no finalize on the old copy.
    chunk_free(m, obj, false);
    return moved;
}

std::uint8_t* chunk_resize_string(kq_memory_t* m, std::uint8_t* data, std::uint32_t, std::uint32_t new_num,
                                  const char* cname) {
    return static_cast<std::uint8_t*>(chunk_resize_object(m, data, new_num, cname));
}

std::uint32_t chunk_object_size(kq_memory_t*, const void* obj) { return node_of(obj)->size; }
const kq_struct_type_t* chunk_object_type(kq_memory_t*, const void* obj) { return node_of(obj)->type; }

kq_memory_t* chunk_stable(kq_memory_t* m) { return m; }

void chunk_status(kq_memory_t* m, kq_memory_status_t* status) {
    kq_memory_chunk_t* cmem = as_chunk(m);
    std::int64_t free_bytes = 0;
    for (const chunk_mem_node_t* c = cmem->head_mo_chunk; c; c = c->next)
        for (const chunk_obj_node_t* f = c->freelist; f; f = f->next) free_bytes += f->size;
    status->allocated = static_cast<std::int64_t>(cmem->used);
    status->used = static_cast<std::int64_t>(cmem->used) - free_bytes;
    status->is_thread_safe = 0;
}

void chunk_free_all(kq_memory_t* m, std::uint32_t mask, const char* cname) {
    kq_memory_chunk_t* cmem = as_chunk(m);
    kq_memory_t* target = cmem->target;
    if (cmem->stable_memory && cmem->stable_memory != m) {
        cmem->stable_memory->procs.free_all(cmem->stable_memory, mask, cname);
        if (mask & FREE_ALL_ALLOCATOR) cmem->stable_memory = nullptr;
    }
    if ((mask & FREE_ALL_DATA) && target) {
        for (chunk_mem_node_t** head : {&cmem->head_mo_chunk, &cmem->head_so_chunk}) {
            for (chunk_mem_node_t* c = *head; c;) {
                chunk_mem_node_t* next = c->next;
                unpoison(c, c->size);
                target->procs.free_object(target, c, "chunk_mem_node_remove");
                c = next;
            }
            *head = nullptr;
        }
        cmem->used = 0;   // every chunk went back
        cmem->last_holder = nullptr;
        cmem->rest_free_bound = 0;
    }
    if (mask & FREE_ALL_STRUCTURES) cmem->target = nullptr;
    if ((mask & FREE_ALL_ALLOCATOR) && target) target->procs.free_object(target, cmem, cname);
}

void chunk_consolidate_free(kq_memory_t*) {}
int chunk_register_root(kq_memory_t*, kq_gc_root_t*, kq_ptr_type_t, void**, const char*) { return 0; }
void chunk_unregister_root(kq_memory_t*, kq_gc_root_t*, const char*) {}
void chunk_enable_free(kq_memory_t*, int) {}

}  // namespace

const kq_memory_procs_t chunk_procs = {
    chunk_alloc_bytes,          // alloc_bytes_immovable
    chunk_resize_object,        // resize_object
    chunk_free_object,          // free_object
    chunk_stable,               // stable
    chunk_status,               // status
    chunk_free_all,             // free_all
    chunk_consolidate_free,     // consolidate_free
    chunk_alloc_bytes,          // alloc_bytes
    chunk_alloc_struct,         // alloc_struct
    chunk_alloc_struct,         // alloc_struct_immovable
    chunk_alloc_byte_array,     // alloc_byte_array
    chunk_alloc_byte_array,     // alloc_byte_array_immovable
    chunk_alloc_struct_array,   // alloc_struct_array
    chunk_alloc_struct_array,   // alloc_struct_array_immovable
    chunk_object_size,          // object_size
    chunk_object_type,          // object_type
    chunk_alloc_string,         // alloc_string
    chunk_alloc_string,         // alloc_string_immovable
    chunk_resize_string,        // resize_string
    chunk_free_string,          // free_string
    chunk_register_root,        // register_root
    chunk_unregister_root,      // unregister_root
    chunk_enable_free,          // enable_free
};

int kq_memory_chunk_wrap(kq_memory_t** wrapped, kq_memory_t* target) {
    *wrapped = nullptr;
    kq_memory_t* non_gc_target = target ? target->non_gc_memory : nullptr;
    if (!non_gc_target) return -25;
    void* storage =
        non_gc_target->procs.alloc_bytes_immovable(non_gc_target, sizeof(kq_memory_chunk_t), "kq_malloc_wrap(chunk)");
    if (!storage) return -25;
    auto* cmem = ::new (storage) kq_memory_chunk_t{};
    cmem->stable_memory = cmem;
    cmem->procs = chunk_procs;
    cmem->lib_ctx = target->lib_ctx;
    cmem->non_gc_memory = cmem;
    cmem->target = non_gc_target;
    cmem->head_mo_chunk = nullptr;
    cmem->head_so_chunk = nullptr;
    cmem->used = 0;
    cmem->last_holder = nullptr;
    cmem->rest_free_bound = 0;
    *wrapped = cmem;
    return 0;
}

void kq_memory_chunk_release(kq_memory_t* memory) {
    if (memory) memory->procs.free_all(memory, FREE_ALL_EVERYTHING, "kq_memory_chunk_release");
}

std::uint64_t kq_memory_chunk_refused_frees() { return refused_frees.load(std::memory_order_relaxed); }

kq_memory_t* kq_memory_chunk_target(const kq_memory_t* memory) {
    return static_cast<const kq_memory_chunk_t*>(memory)->target;
}

kq_memory_t* kq_memory_thread_safe_under(kq_memory_t* memory) {
    kq_lib_ctx* ctx = memory ? memory->lib_ctx : nullptr;
    auto thread_safe = [](kq_memory_t* m) {
        kq_memory_status_t st{};
        kq_memory_status(m, &st);
        return st.is_thread_safe != 0;
    };
    // Only a chunk allocator says what lies under it; a wrapper of another
    // kind ends the walk.
    for (int depth = 0; memory && depth < 8; ++depth) {
        if (thread_safe(memory)) return memory;
        if (memory->procs.alloc_bytes != chunk_procs.alloc_bytes) break;
        memory = kq_memory_chunk_target(memory);
    }
    return ctx && ctx->memory && thread_safe(ctx->memory) ? ctx->memory : nullptr;
}

}  // namespace corvane
