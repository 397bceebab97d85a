// The heap: one C allocation per object behind a 48-byte block header, all
// blocks on a doubly linked list (newest first) guarded by a monitor.
//
// Accounting: `used` is the sum over live blocks of size + 48; `max_used`
// is its high-water mark; `limit` refuses requests that would pass it.
// Frees are checked against the list: an object not on it is reported and
// left alone (its descriptor's finalize does not run).
#include "base/memory/heap.h"

#include <cstdint>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#endif
#include <cstring>
#include <limits>

#include "base/core/diag.h"
#include "base/core/lib_ctx.h"
#include "base/core/sync.h"

namespace corvane {

namespace {

// Source name and lines under which the heap's faults are reported.
constexpr const char* heap_source = "base/kqmalloc";
constexpr int heap_line_free = 365;
constexpr int heap_line_resize = 380;

constexpr std::int64_t overhead = kq_malloc_block_overhead;

kq_malloc_memory_t* as_heap(kq_memory_t* mem) { return static_cast<kq_malloc_memory_t*>(mem); }

kq_malloc_block_t* block_of(const void* data) {
    return reinterpret_cast<kq_malloc_block_t*>(const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data)) -
                                                overhead);
}
void* data_of(kq_malloc_block_t* block) { return reinterpret_cast<std::uint8_t*>(block) + overhead; }

void lock(kq_malloc_memory_t* mem) {
    if (mem->monitor) kx_monitor_enter(mem->monitor);
}
void unlock(kq_malloc_memory_t* mem) {
    if (mem->monitor) kx_monitor_leave(mem->monitor);
}

// The live-block index: linear probing on the block address, deletion by
// shifting the following entries back, so no entry is ever a tombstone.
// Called with the monitor held.
std::uintptr_t address_of(const kq_malloc_block_t* block) { return reinterpret_cast<std::uintptr_t>(block); }

std::uint64_t index_slot(std::uintptr_t address, std::uint64_t capacity) {
    const auto key = static_cast<std::uint64_t>(address) >> 4;
    return (key * 0x9E3779B97F4A7C15ull) >> 17 & (capacity - 1);
}

void index_place(kq_malloc_block_t** table, std::uint64_t capacity, kq_malloc_block_t* block) {
    std::uint64_t i = index_slot(address_of(block), capacity);
    while (table[i]) i = (i + 1) & (capacity - 1);
    table[i] = block;
}

// Room for one more block; false when the table cannot grow.
bool index_reserve(kq_malloc_memory_t* mem) {
    if ((mem->live_count + 1) * 2 <= mem->live_capacity) return true;
    const std::uint64_t capacity = mem->live_capacity ? mem->live_capacity * 2 : 64;
    auto* table = static_cast<kq_malloc_block_t**>(std::calloc(capacity, sizeof(kq_malloc_block_t*)));
    if (!table) return false;
    for (std::uint64_t i = 0; i < mem->live_capacity; ++i)
        if (mem->live_index[i]) index_place(table, capacity, mem->live_index[i]);
    std::free(mem->live_index);
    mem->live_index = table;
    mem->live_capacity = capacity;
    return true;
}

void index_insert(kq_malloc_memory_t* mem, kq_malloc_block_t* block) {
    index_place(mem->live_index, mem->live_capacity, block);
    ++mem->live_count;
}

// Is the block on the heap's list?  Only the index is read, never the
// candidate itself.
bool on_list(const kq_malloc_memory_t* mem, const kq_malloc_block_t* block) {
    if (!mem->live_capacity) return false;
    const std::uint64_t mask = mem->live_capacity - 1;
    for (std::uint64_t i = index_slot(address_of(block), mem->live_capacity); mem->live_index[i]; i = (i + 1) & mask)
        if (mem->live_index[i] == block) return true;
    return false;
}

// The block is named by its address alone: it may already be gone.
void index_erase(kq_malloc_memory_t* mem, std::uintptr_t address) {
    kq_malloc_block_t** table = mem->live_index;
    const std::uint64_t mask = mem->live_capacity - 1;
    std::uint64_t hole = index_slot(address, mem->live_capacity);
    while (address_of(table[hole]) != address) hole = (hole + 1) & mask;
    // Move back every later entry of the run whose home is not between the
    // hole and itself.
    for (std::uint64_t j = (hole + 1) & mask; table[j]; j = (j + 1) & mask) {
        const std::uint64_t home = index_slot(address_of(table[j]), mem->live_capacity);
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        table[hole] = table[j];
        hole = j;
    }
    table[hole] = nullptr;
    --mem->live_count;
}

void unlink_block(kq_malloc_memory_t* mem, kq_malloc_block_t* block) {
    if (block == mem->allocated) {
        mem->allocated = block->next;
        if (mem->allocated) mem->allocated->prev = nullptr;
    } else {
        block->prev->next = block->next;
        if (block->next) block->next->prev = block->prev;
    }
}

// A block of several megabytes (a page or band raster) asks for huge pages:
// its rows lie a memory page or more apart, so that a fill touching a few
// bytes of many rows would otherwise miss the address cache on every row.
// Only advice: where the system has none to give, nothing changes.
void advise_large_block(void* block, std::int64_t size) {
    constexpr std::int64_t large = std::int64_t{4} << 20;
    if (size < large) return;
    constexpr std::uintptr_t page = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t a = (start + page - 1) & ~(page - 1);
    const std::uintptr_t e = (start + static_cast<std::uintptr_t>(size)) & ~(page - 1);
    if (e > a) (void)madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
}

void* heap_alloc(kq_memory_t* m, std::uint64_t size, const kq_struct_type_t* type, const char* cname) {
    kq_malloc_memory_t* mem = as_heap(m);
    // A size that cannot be a block (over 32 bits with its header) fails
    // before anything else; the comparisons below then stay in range.
    if (size + overhead > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    const std::int64_t total = static_cast<std::int64_t>(size) + overhead;
    lock(mem);
    if (static_cast<std::int64_t>(size) > mem->limit - overhead || mem->limit - total < mem->used) {
        unlock(mem);
        return nullptr;
    }
    if (!index_reserve(mem)) {
        unlock(mem);
        return nullptr;
    }
    auto* block = static_cast<kq_malloc_block_t*>(std::malloc(static_cast<std::size_t>(total)));
    if (!block) {
        unlock(mem);
        return nullptr;
    }
    index_insert(mem, block);
    block->next = mem->allocated;
    block->prev = nullptr;
    if (mem->allocated) mem->allocated->prev = block;
    mem->allocated = block;
    block->size = static_cast<std::uint32_t>(size);
    block->type = type;
    block->cname = cname;
    block->pad_ = 0;
    mem->used += total;
    if (mem->used > mem->max_used) mem->max_used = mem->used;
    unlock(mem);
    advise_large_block(block, total);
    return data_of(block);
}

void* heap_alloc_bytes(kq_memory_t* m, std::uint32_t size, const char* cname) {
    return heap_alloc(m, size, &st_bytes, cname);
}

void* heap_alloc_struct(kq_memory_t* m, const kq_struct_type_t* type, const char* cname) {
    return heap_alloc(m, type->ssize, type, cname);
}

void* heap_alloc_byte_array(kq_memory_t* m, std::uint32_t num, std::uint32_t esize, const char* cname) {
    return heap_alloc(m, std::uint64_t{num} * esize, &st_bytes, cname);
}

void* heap_alloc_struct_array(kq_memory_t* m, std::uint32_t num, const kq_struct_type_t* type, const char* cname) {
    return heap_alloc(m, std::uint64_t{num} * type->ssize, type, cname);
}

std::uint8_t* heap_alloc_string(kq_memory_t* m, std::uint32_t nbytes, const char* cname) {
    return static_cast<std::uint8_t*>(heap_alloc(m, nbytes, &st_bytes, cname));
}

void report_not_found(void* obj, const char* cname) {
    eprintf_program_ident(kq_program_name(), kq_revision_number());
    lprintf_file_and_line(heap_source, heap_line_free);
    errprintf_nomem("%s: free 0x%lx not found!\n", cname,
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(obj)));
}

void heap_free_object(kq_memory_t* m, void* obj, const char* cname) {
    if (!obj) return;
    kq_malloc_memory_t* mem = as_heap(m);
    kq_malloc_block_t* block = block_of(obj);
    // The object must be ours before anything reads or finalizes it: a
    // second free of the same object is reported and changes nothing.
    lock(mem);
    if (!on_list(mem, block)) {
        unlock(mem);
        report_not_found(obj, cname);
        return;
    }
    if (const struct_finalize_proc finalize = block->type ? block->type->finalize : nullptr) {
        // Finalize runs outside the monitor: it may free other objects here.
        unlock(mem);
        finalize(m, obj);
        lock(mem);
        if (!on_list(mem, block)) {   // freed meanwhile by another thread
            unlock(mem);
            report_not_found(obj, cname);
            return;
        }
    }
    unlink_block(mem, block);
    index_erase(mem, address_of(block));
    mem->used -= block->size + overhead;
    unlock(mem);
    std::free(block);
}

void heap_free_string(kq_memory_t* m, std::uint8_t* data, std::uint32_t, const char* cname) {
    heap_free_object(m, data, cname);
}

void* heap_resize(kq_memory_t* m, void* obj, std::uint64_t new_size, const char* cname) {
    kq_malloc_memory_t* mem = as_heap(m);
    kq_malloc_block_t* block = block_of(obj);
    const std::int64_t old_total = block->size + overhead;
    if (new_size + overhead > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    const std::int64_t new_total = static_cast<std::int64_t>(new_size) + overhead;
    if (new_total == old_total) return obj;
    (void)cname;
    lock(mem);
    // Growth is held to the limit like any allocation.
    if (new_total > old_total && mem->limit - (new_total - old_total) < mem->used) {
        unlock(mem);
        return nullptr;
    }
    const std::uintptr_t old_address = address_of(block);
    auto* moved = static_cast<kq_malloc_block_t*>(std::realloc(block, static_cast<std::size_t>(new_total)));
    if (!moved) {
        unlock(mem);
        return nullptr;
    }
    if (address_of(moved) != old_address) {
        index_erase(mem, old_address);
        index_insert(mem, moved);
    }
    if (moved->prev)
        moved->prev->next = moved;
    else
        mem->allocated = moved;
    if (moved->next) moved->next->prev = moved;
    moved->size = static_cast<std::uint32_t>(new_size);
    mem->used += new_total - old_total;
    if (mem->used > mem->max_used) mem->max_used = mem->used;
    unlock(mem);
    return data_of(moved);
}

void* heap_resize_object(kq_memory_t* m, void* obj, std::uint32_t new_num, const char* cname) {
    const kq_struct_type_t* type = block_of(obj)->type;
    return heap_resize(m, obj, std::uint64_t{new_num} * type->ssize, cname);
}

std::uint8_t* heap_resize_string(kq_memory_t* m, std::uint8_t* data, std::uint32_t, std::uint32_t new_num,
                                 const char* cname) {
    if (block_of(data)->type != &st_bytes) {
        eprintf_program_ident(kq_program_name(), kq_revision_number());
        lprintf_file_and_line(heap_source, heap_line_resize);
        errprintf_nomem("%s: resizing non-string 0x%lx!\n", cname,
                        static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data)));
    }
    return static_cast<std::uint8_t*>(heap_resize(m, data, new_num, cname));
}

std::uint32_t heap_object_size(kq_memory_t*, const void* obj) { return block_of(obj)->size; }

const kq_struct_type_t* heap_object_type(kq_memory_t*, const void* obj) { return block_of(obj)->type; }

kq_memory_t* heap_stable(kq_memory_t* m) { return m; }

void heap_status(kq_memory_t* m, kq_memory_status_t* status) {
    kq_malloc_memory_t* mem = as_heap(m);
    // What more could be had: probe the C allocator with up to 20 blocks of
    // 64000 bytes, give them back at once, and cap the answer by the limit.
    constexpr int probe_blocks = 20;
    constexpr std::size_t probe_size = 64000;
    void* probes[probe_blocks];
    int got = 0;
    while (got < probe_blocks && (probes[got] = std::malloc(probe_size)) != nullptr) ++got;
    for (int i = 0; i < got; ++i) std::free(probes[i]);
    std::int64_t more = static_cast<std::int64_t>(got) * static_cast<std::int64_t>(probe_size);
    // Other threads allocate meanwhile: the counts are read together.
    lock(mem);
    const std::int64_t used = mem->used, room = mem->limit - used;
    unlock(mem);
    if (more > room) more = room > 0 ? room : 0;
    status->allocated = used + more;
    status->used = used;
    status->is_thread_safe = 1;
}

void heap_free_all(kq_memory_t* m, std::uint32_t mask, const char*) {
    kq_malloc_memory_t* mem = as_heap(m);
    // The monitor is retired first; free_all runs when no other thread uses
    // the heap.
    if (kx_monitor* monitor = mem->monitor) {
        mem->monitor = nullptr;
        kx_monitor_free(monitor);
    }
    if (mask & FREE_ALL_DATA) {
        kq_lib_ctx* ctx = mem->lib_ctx;
        for (kq_malloc_block_t* b = mem->allocated; b;) {
            kq_malloc_block_t* next = b->next;
            std::free(b);
            b = next;
        }
        // Nothing is left on the list: empty it so that the heap stays
        // consistent, and forget the context, which was one of its blocks.
        mem->allocated = nullptr;
        std::free(mem->live_index);
        mem->live_index = nullptr;
        mem->live_capacity = 0;
        mem->live_count = 0;
        mem->used = 0;
        mem->lib_ctx = nullptr;
        if (mem_err_print && (mem_err_print == m || (ctx && mem_err_print->lib_ctx == ctx)))
            mem_err_print = nullptr;
    }
    if (mask & FREE_ALL_ALLOCATOR) {
        if (mem_err_print == m) mem_err_print = nullptr;
        std::free(mem->live_index);
        std::free(mem);
    }
}

void heap_consolidate_free(kq_memory_t*) {}

int heap_register_root(kq_memory_t*, kq_gc_root_t*, kq_ptr_type_t, void**, const char*) { return 0; }
void heap_unregister_root(kq_memory_t*, kq_gc_root_t*, const char*) {}

void heap_enable_free(kq_memory_t* m, int enable) {
    m->procs.free_object = enable ? heap_free_object : kq_ignore_free_object;
    m->procs.free_string = enable ? heap_free_string : kq_ignore_free_string;
}

}  // namespace

const kq_memory_procs_t kq_malloc_memory_procs = {
    heap_alloc_bytes,          // alloc_bytes_immovable
    heap_resize_object,        // resize_object
    heap_free_object,          // free_object
    heap_stable,               // stable
    heap_status,               // status
    heap_free_all,             // free_all
    heap_consolidate_free,     // consolidate_free
    heap_alloc_bytes,          // alloc_bytes
    heap_alloc_struct,         // alloc_struct
    heap_alloc_struct,         // alloc_struct_immovable
    heap_alloc_byte_array,     // alloc_byte_array
    heap_alloc_byte_array,     // alloc_byte_array_immovable
    heap_alloc_struct_array,   // alloc_struct_array
    heap_alloc_struct_array,   // alloc_struct_array_immovable
    heap_object_size,          // object_size
    heap_object_type,          // object_type
    heap_alloc_string,         // alloc_string
    heap_alloc_string,         // alloc_string_immovable
    heap_resize_string,        // resize_string
    heap_free_string,          // free_string
    heap_register_root,        // register_root
    heap_unregister_root,      // unregister_root
    heap_enable_free,          // enable_free
};

namespace {

// The C allocator gives freed memory at the top of its heap back to the
// system at once by default; a renderer that builds and frees megabytes of
// paths and band data for every fill then pays a page fault per page each
// time.  Keep up to 64 MB of freed memory for reuse, and take only blocks of
// 4 MB and more (whole page bitmaps) straight from the system.
void tune_c_allocator_once() {
#ifdef __GLIBC__
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)done;
#endif
}

}  // namespace

kq_malloc_memory_t* kq_malloc_memory_init() {
    tune_c_allocator_once();
    // The record itself comes from the C allocator: it is not a block.
    void* storage = std::malloc(sizeof(kq_malloc_memory_t));
    if (!storage) return nullptr;
    auto* mem = ::new (storage) kq_malloc_memory_t{};
    mem->stable_memory = nullptr;
    mem->procs = kq_malloc_memory_procs;
    mem->lib_ctx = nullptr;
    mem->non_gc_memory = mem;
    mem->allocated = nullptr;
    mem->limit = std::numeric_limits<std::int64_t>::max();
    mem->used = 0;
    mem->max_used = 0;
    mem->monitor = nullptr;
    // Made while the field is empty, so its own allocation is unlocked; a
    // heap without a monitor still works, for one thread.
    mem->monitor = kx_monitor_alloc(mem);
    return mem;
}

kq_malloc_memory_t* kq_malloc_init() {
    kq_malloc_memory_t* mem = kq_malloc_memory_init();
    if (!mem) return nullptr;
    if (kq_lib_ctx_init(mem) < 0) {
        heap_free_all(mem, FREE_ALL_EVERYTHING, "kq_malloc_init");
        return nullptr;
    }
    mem->stable_memory = mem;
    return mem;
}

int kq_malloc_wrap(kq_memory_t**, kq_malloc_memory_t*) { return 0; }
kq_malloc_memory_t* kq_malloc_wrapped_contents(kq_memory_t* wrapped) { return as_heap(wrapped); }
kq_malloc_memory_t* kq_malloc_unwrap(kq_memory_t* wrapped) { return as_heap(wrapped); }

void kq_malloc_release(kq_malloc_memory_t* memory) {
    if (memory) memory->procs.free_all(memory, FREE_ALL_EVERYTHING, "kq_malloc_memory_release");
}

}  // namespace corvane
