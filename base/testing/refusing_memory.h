// A memory for tests that refuses every block above a size limit and logs
// each size asked of it; what it grants comes from a target memory.
//
//     corvane::testing::refusing_memory refusing{};
//     std::vector<std::uint32_t> sizes;
//     refusing_memory_init(&refusing, env.mem(), &sizes);
//     refusing.limit = 20000;   // blocks above 20000 bytes fail
//
// It is a manager of its own: every one of the 23 operations is its own and
// passes the call to the target.  (A copy of the target's table would run the
// target's code on this record, which is not the target's kind: a chunk
// allocator's operations would take the limit and the size log for its chunk
// lists.)  It is not thread-safe (the size log is a plain vector): every
// call from a thread other than the one that set it up is counted in
// `foreign_calls`, so that a test can show that other threads kept away.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/memory/memory.h"

namespace corvane::testing {

struct refusing_memory : kq_memory_t {
    kq_memory_t* target;
    std::uint64_t limit;
    std::vector<std::uint32_t>* sizes;
    std::thread::id owner;
    std::atomic<int> foreign_calls{0};
};

namespace refusing_detail {

inline refusing_memory* self(kq_memory_t* m) {
    auto* r = static_cast<refusing_memory*>(m);
    if (std::this_thread::get_id() != r->owner) r->foreign_calls.fetch_add(1);
    return r;
}
inline kq_memory_t* target(kq_memory_t* m) { return self(m)->target; }

// Logs the size asked for; true when it is granted.
inline bool grants(kq_memory_t* m, std::uint64_t n) {
    refusing_memory* r = self(m);
    if (std::this_thread::get_id() != r->owner) return false;   // counted; the log is not touched
    r->sizes->push_back(static_cast<std::uint32_t>(n));
    return n <= r->limit;
}

inline void* alloc_bytes_immovable(kq_memory_t* m, std::uint32_t n, const char* c) {
    return grants(m, n) ? kq_alloc_bytes_immovable(target(m), n, c) : nullptr;
}
inline void* resize_object(kq_memory_t* m, void* p, std::uint32_t n, const char* c) {
    return grants(m, n) ? kq_resize_object(target(m), p, n, c) : nullptr;
}
inline void free_object(kq_memory_t* m, void* p, const char* c) { kq_free_object(target(m), p, c); }
inline kq_memory_t* stable(kq_memory_t* m) { return m; }
inline void status(kq_memory_t* m, kq_memory_status_t* s) {
    kq_memory_status(target(m), s);
    s->is_thread_safe = 0;
}
// The record lives in the caller's storage and owns nothing of the target's.
inline void free_all(kq_memory_t*, std::uint32_t, const char*) {}
inline void consolidate_free(kq_memory_t* m) { kq_consolidate_free(target(m)); }
inline void* alloc_bytes(kq_memory_t* m, std::uint32_t n, const char* c) {
    return grants(m, n) ? kq_alloc_bytes(target(m), n, c) : nullptr;
}
inline void* alloc_struct(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    return grants(m, t->ssize) ? kq_alloc_struct(target(m), t, c) : nullptr;
}
inline void* alloc_struct_immovable(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    return grants(m, t->ssize) ? kq_alloc_struct_immovable(target(m), t, c) : nullptr;
}
inline void* alloc_byte_array(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
    return grants(m, std::uint64_t{n} * e) ? kq_alloc_byte_array(target(m), n, e, c) : nullptr;
}
inline void* alloc_byte_array_immovable(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
    return grants(m, std::uint64_t{n} * e) ? kq_alloc_byte_array_immovable(target(m), n, e, c) : nullptr;
}
inline void* alloc_struct_array(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t, const char* c) {
    return grants(m, std::uint64_t{n} * t->ssize) ? kq_alloc_struct_array(target(m), n, t, c) : nullptr;
}
inline void* alloc_struct_array_immovable(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t,
                                          const char* c) {
    return grants(m, std::uint64_t{n} * t->ssize) ? kq_alloc_struct_array_immovable(target(m), n, t, c) : nullptr;
}
inline std::uint32_t object_size(kq_memory_t* m, const void* p) { return kq_object_size(target(m), p); }
inline const kq_struct_type_t* object_type(kq_memory_t* m, const void* p) { return kq_object_type(target(m), p); }
inline std::uint8_t* alloc_string(kq_memory_t* m, std::uint32_t n, const char* c) {
    return grants(m, n) ? kq_alloc_string(target(m), n, c) : nullptr;
}
inline std::uint8_t* alloc_string_immovable(kq_memory_t* m, std::uint32_t n, const char* c) {
    return grants(m, n) ? kq_alloc_string_immovable(target(m), n, c) : nullptr;
}
inline std::uint8_t* resize_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t o, std::uint32_t n, const char* c) {
    return grants(m, n) ? kq_resize_string(target(m), p, o, n, c) : nullptr;
}
inline void free_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t n, const char* c) {
    kq_free_string(target(m), p, n, c);
}
inline int register_root(kq_memory_t* m, kq_gc_root_t* r, kq_ptr_type_t t, void** pp, const char* c) {
    return kq_register_root(target(m), r, t, pp, c);
}
inline void unregister_root(kq_memory_t* m, kq_gc_root_t* r, const char* c) { kq_unregister_root(target(m), r, c); }
inline void enable_free(kq_memory_t* m, int enable) { kq_enable_free(target(m), enable); }

inline constexpr kq_memory_procs_t procs = {
    alloc_bytes_immovable,          // alloc_bytes_immovable
    resize_object,                  // resize_object
    free_object,                    // free_object
    stable,                         // stable
    status,                         // status
    free_all,                       // free_all
    consolidate_free,               // consolidate_free
    alloc_bytes,                    // alloc_bytes
    alloc_struct,                   // alloc_struct
    alloc_struct_immovable,         // alloc_struct_immovable
    alloc_byte_array,               // alloc_byte_array
    alloc_byte_array_immovable,     // alloc_byte_array_immovable
    alloc_struct_array,             // alloc_struct_array
    alloc_struct_array_immovable,   // alloc_struct_array_immovable
    object_size,                    // object_size
    object_type,                    // object_type
    alloc_string,                   // alloc_string
    alloc_string_immovable,         // alloc_string_immovable
    resize_string,                  // resize_string
    free_string,                    // free_string
    register_root,                  // register_root
    unregister_root,                // unregister_root
    enable_free,                    // enable_free
};

}  // namespace refusing_detail

// Makes `r` a manager over `target` whose allocations are logged and
// refused above the limit; no limit until the caller sets one.
inline void refusing_memory_init(refusing_memory* r, kq_memory_t* target, std::vector<std::uint32_t>* sizes) {
    r->stable_memory = r;
    r->procs = refusing_detail::procs;
    r->lib_ctx = target->lib_ctx;
    r->non_gc_memory = r;
    r->target = target;
    r->limit = ~std::uint64_t{0};
    r->sizes = sizes;
    r->owner = std::this_thread::get_id();
    r->foreign_calls = 0;
}

}  // namespace corvane::testing
