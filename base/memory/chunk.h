// The chunk sub-allocator: the memory manager the program allocates from.
//
// It obtains large chunks from a target manager and carves objects out of
// them first-fit, so the C allocator sees few, large requests.  Every block
// (object or free space) is a multiple of 24 bytes with a 24-byte header;
// a block above 32768 bytes gets a chunk of its own.  A chunk goes back to
// the target as soon as its last object is freed.  One instance belongs to
// one thread; threads share a target through a locked wrapper.
#pragma once

#include <cstdint>

#include "base/memory/memory.h"

namespace corvane {

inline constexpr std::uint32_t chunk_granule = 24;
inline constexpr std::uint32_t chunk_single_object_threshold = 32768;
inline constexpr std::uint32_t chunk_header_size = 40;
inline constexpr std::uint32_t chunk_shared_size = 65584;   // 40 + 2731 * 24

// Header of a block in a chunk.
struct chunk_obj_node_t {
    chunk_obj_node_t* next;         // next object of the object list, or next free block
    const kq_struct_type_t* type;   // for an object: its descriptor
    std::uint32_t size;             // object: client's size; free block: whole block
    std::uint32_t pad_;
};
static_assert(sizeof(chunk_obj_node_t) == chunk_granule);

// Header of a chunk obtained from the target.
struct chunk_mem_node_t {
    std::uint32_t size;             // bytes of the whole chunk
    std::uint32_t largest_free;     // bound of the largest free block
    int is_multiple_object_chunk;   // 1 shared, 0 one large object
    chunk_mem_node_t* next;         // next chunk of the same list
    chunk_obj_node_t* objlist;      // objects, most recent first
    chunk_obj_node_t* freelist;     // free blocks in address order
};
static_assert(sizeof(chunk_mem_node_t) == chunk_header_size);

struct kq_memory_chunk_t : kq_memory_t {
    kq_memory_t* target;
    chunk_mem_node_t* head_mo_chunk;   // shared chunks, newest first
    chunk_mem_node_t* head_so_chunk;   // single-object chunks, newest first
    std::uint64_t used;                // bytes of all chunks held
    chunk_mem_node_t* last_holder;     // chunk of the last object freed, or none
    // No shared chunk after the head has more than this in one free block
    // (a bound, not always the exact largest): an allocation larger than it
    // that the head cannot take needs a new chunk, without a walk.
    std::uint32_t rest_free_bound;
};

extern const kq_memory_procs_t chunk_procs;

// 0, or -25 (and *wrapped none) when the target has no non-GC memory or the
// record cannot be allocated.
int kq_memory_chunk_wrap(kq_memory_t** wrapped, kq_memory_t* target);
// free_all with mask 7.
void kq_memory_chunk_release(kq_memory_t* memory);
kq_memory_t* kq_memory_chunk_target(const kq_memory_t* memory);
// How many frees, by any chunk allocator of the process, were refused
// because the object was not a live one of the allocator (a repeated free,
// a pointer that is not an object's): each also prints a message.
std::uint64_t kq_memory_chunk_refused_frees();
// The memory itself when calls to it may come from several threads, else
// the first such memory under it through chunk allocators' targets, else
// the family's own memory (its library context's) when that one is;
// none when there is none.
kq_memory_t* kq_memory_thread_safe_under(kq_memory_t* memory);

// Unlinks a chunk from its list and returns it to the target: 0, or -1 with
// a message when its list is empty or does not hold it (nothing changes).
int chunk_mem_node_remove(kq_memory_chunk_t* cmem, chunk_mem_node_t* chunk);

// Block size of an n-byte object: header plus data, up to a multiple of 24.
inline constexpr std::uint32_t chunk_block_size(std::uint32_t n) {
    return static_cast<std::uint32_t>(((std::uint64_t{n} + chunk_granule + chunk_granule - 1) / chunk_granule) *
                                      chunk_granule);
}

}  // namespace corvane
