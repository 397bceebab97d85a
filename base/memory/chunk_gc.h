// The collectable chunk allocator: a memory manager laid out for a
// garbage collector.
//
// Objects grow upward from the bottom of each chunk, strings downward from
// its top; freed objects go to free lists by size (one per 8-byte class up
// to 800 bytes, one list for larger blocks); the manager keeps the counters
// a collector would need (allocation since the last collection, a
// threshold, a limit beyond which it asks for a collection through a signal
// word).  No collector exists: the manager is one more implementation of the
// memory-manager contract of memory.h, over a parent manager that supplies
// the chunks and chunk descriptors.
//
// An object has a 16-byte header (flags, the client's size, the descriptor)
// and occupies (size + 23) & ~7 bytes, header included.
#pragma once

#include <cstdint>

#include "base/memory/memory.h"

namespace corvane {

inline constexpr std::uint32_t ref_obj_header_size = 16;
inline constexpr std::uint32_t ref_max_freelist_size = 800;
inline constexpr int ref_num_freelists = ref_max_freelist_size / 8 + 1;
// What each chunk descriptor adds to the allocated count.
inline constexpr std::uint32_t ref_chunk_descriptor_charge = 184;
// Size of the chunk that holds the manager record.
inline constexpr std::uint32_t ref_solo_chunk_size = 1536;

inline constexpr std::uint32_t ref_obj_occupancy(std::uint32_t size) {
    return static_cast<std::uint32_t>((std::uint64_t{size} + 23) & ~std::uint64_t{7});
}

struct ref_obj_header_t {
    std::uint32_t flags;            // bit 0: alone in its chunk
    std::uint32_t size;             // the client's size
    const kq_struct_type_t* type;   // st_free for a free object
};
static_assert(sizeof(ref_obj_header_t) == ref_obj_header_size);

// A chunk: data from the parent, descriptor apart.
struct kq_chunk_t {
    std::uint8_t* chead;    // start of the block
    std::uint8_t* cbase;    // first object
    std::uint8_t* cbot;     // bottom of free space (objects below)
    std::uint8_t* ctop;     // top of free space (strings above)
    std::uint8_t* climit;   // end of the string area
    std::uint8_t* cend;     // end of the block
    std::uint32_t size;     // bytes of the block
    int has_strings_only;   // a chunk of one large string
    kq_chunk_t* cprev;      // chunks in address order
    kq_chunk_t* cnext;
};
extern const kq_struct_type_t st_chunk;   // "chunk_t"

// Collection status: five words read and written together.
struct kq_memory_gc_status_t {
    std::int64_t vm_threshold;   // allocation between collections
    std::int64_t max_vm;         // never more than this
    int* psignal;                // where a collection is requested, or none
    int signal_value;            // what is stored there
    int enabled;                 // collection (reclaim) enabled
    std::uint32_t requested;     // bytes asked for beyond the limit
};

struct kq_ref_memory : kq_memory_t {
    kq_memory_t* parent;
    std::uint32_t chunk_size;
    std::uint32_t large_size;                    // own chunk at or above this
    kq_memory_gc_status_t gc_status;
    std::int64_t limit;                          // allocation beyond asks for a collection
    kq_chunk_t* cfirst;                          // chunks in address order
    kq_chunk_t* clast;
    kq_chunk_t* pcc;                             // the current chunk
    kq_chunk_t* solo;                            // the chunk holding this record
    kq_chunk_t* clast_found;                     // last chunk found for a pointer
    std::int64_t allocated;                      // chunk bytes + descriptor charges
    std::int64_t previous_allocated;             // totals before the last reset
    std::int64_t previous_used;
    std::int64_t lost_objects;                   // fragments that cannot be reused
    std::int64_t lost_strings;                   // freed or trimmed string bytes
    std::uint8_t* freelists[ref_num_freelists];  // by (size + 7) / 8
    std::uint8_t* large_freelist;                // blocks above 800 bytes
    std::uint32_t largest_free_size;
    std::uint8_t* lowest_free;                   // lowest freed since consolidation
    kq_gc_root_t* roots;
};
static_assert(sizeof(kq_ref_memory) + ref_obj_header_size + 64 <= ref_solo_chunk_size,
              "the manager record fits in its own chunk");
extern const kq_struct_type_t st_ref_memory;   // "kq_ref_memory"
extern const kq_memory_procs_t kq_ref_memory_procs;

// A new manager over `parent` with chunks of chunk_size bytes; none when the
// parent cannot supply its first chunk.  Collection starts disabled.
kq_ref_memory* ialloc_alloc_state(kq_memory_t* parent, std::uint32_t chunk_size);
// Clears the status counters, and the free lists.
void ialloc_reset(kq_ref_memory* mem);
void ialloc_reset_free(kq_ref_memory* mem);
// Recomputes the limit from the status.
void ialloc_set_limit(kq_ref_memory* mem);
// Joins free objects at the top of each chunk's object area to its free
// space; frees empty chunks while collection is disabled.
void ialloc_consolidate_free(kq_ref_memory* mem);

void kq_memory_gc_status(const kq_ref_memory* mem, kq_memory_gc_status_t* status);
void kq_memory_set_gc_status(kq_ref_memory* mem, const kq_memory_gc_status_t* status);
void kq_memory_set_vm_threshold(kq_ref_memory* mem, std::int64_t threshold);
void kq_memory_set_vm_reclaim(kq_ref_memory* mem, bool enabled);

}  // namespace corvane
