// The heap: a memory manager over the C allocator.
//
// One C allocation per object, each preceded by a 48-byte block header; the
// blocks form a doubly linked list, newest first, so that frees can be
// checked and everything released at once; an index of the live blocks
// answers "is this block on the list?" without walking it.  `used` counts every live block
// as its size plus 48 and is exact, which makes it the leak oracle of tests.
// A byte limit (the job driver's "-K") refuses requests that would pass it.
// A monitor guards the list, so the heap may be called from several threads.
#pragma once

#include <cstdint>

#include "base/memory/memory.h"

namespace corvane {

struct kx_monitor;

// Header of one heap block; the client's data starts 48 bytes in.
struct kq_malloc_block_t {
    kq_malloc_block_t* next;       // next older block
    kq_malloc_block_t* prev;       // next newer block, none for the newest
    std::uint32_t size;            // exactly the size the client asked for
    const kq_struct_type_t* type;  // st_bytes for bytes, byte arrays and strings
    const char* cname;
    std::uint64_t pad_;            // keeps the header at 48 bytes
};
inline constexpr std::uint32_t kq_malloc_block_overhead = 48;
static_assert(sizeof(kq_malloc_block_t) == kq_malloc_block_overhead);

struct kq_malloc_memory_t : kq_memory_t {
    kq_malloc_block_t* allocated;  // newest block
    std::int64_t limit;            // byte limit, INT64_MAX at start
    std::int64_t used;             // sum over live blocks of size + 48
    std::int64_t max_used;         // high-water mark of used
    kx_monitor* monitor;           // guards the list and counters, or none
    // Index of the live blocks (open addressing on the block address), so
    // that a free is checked against the list without walking it.  Its
    // table comes from the C allocator and is not counted in `used`.
    kq_malloc_block_t** live_index;
    std::uint64_t live_capacity;   // a power of two, or 0 before the first block
    std::uint64_t live_count;
};

extern const kq_memory_procs_t kq_malloc_memory_procs;

// A heap with no library context; none on failure.
kq_malloc_memory_t* kq_malloc_memory_init();
// A heap with its library context, its own stable memory; none on failure.
kq_malloc_memory_t* kq_malloc_init();

// Kept for the interface; nothing calls these.
int kq_malloc_wrap(kq_memory_t** wrapped, kq_malloc_memory_t* contents);
kq_malloc_memory_t* kq_malloc_wrapped_contents(kq_memory_t* wrapped);
kq_malloc_memory_t* kq_malloc_unwrap(kq_memory_t* wrapped);
// free_all with mask 7: releases every block, the monitor and the record.
void kq_malloc_release(kq_malloc_memory_t* memory);

// The heap record behind a memory known to be a heap.
inline kq_malloc_memory_t* kq_malloc_memory(kq_memory_t* memory) {
    return static_cast<kq_malloc_memory_t*>(memory);
}

}  // namespace corvane
