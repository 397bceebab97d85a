// A memory for tests that refuses every block above a size limit and logs
// each size asked of it; what it grants comes from a target memory.
//
//     corvane::testing::refusing_memory refusing{};
//     std::vector<std::uint32_t> sizes;
//     refusing_memory_init(&refusing, env.mem(), &sizes);
//     refusing.limit = 20000;   // blocks above 20000 bytes fail
#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/memory.h"

namespace corvane::testing {

struct refusing_memory : kq_memory_t {
    kq_memory_t* target;
    std::uint64_t limit;
    std::vector<std::uint32_t>* sizes;
};

inline void* refusing_memory_alloc(kq_memory_t* m, std::uint32_t n, const char* c) {
    auto* r = static_cast<refusing_memory*>(m);
    r->sizes->push_back(n);
    return n > r->limit ? nullptr : kq_alloc_bytes(r->target, n, c);
}

inline void* refusing_memory_resize(kq_memory_t* m, void* p, std::uint32_t n, const char* c) {
    auto* r = static_cast<refusing_memory*>(m);
    r->sizes->push_back(n);
    return n > r->limit ? nullptr : kq_resize_object(r->target, p, n, c);
}

inline void refusing_memory_free(kq_memory_t* m, void* p, const char* c) {
    kq_free_object(static_cast<refusing_memory*>(m)->target, p, c);
}

// Makes `r` a copy of `target` whose allocations go through the refusing
// procedures; no limit until the caller sets one.
inline void refusing_memory_init(refusing_memory* r, kq_memory_t* target, std::vector<std::uint32_t>* sizes) {
    static_cast<kq_memory_t&>(*r) = *target;
    r->procs.alloc_bytes = refusing_memory_alloc;
    r->procs.resize_object = refusing_memory_resize;
    r->procs.free_object = refusing_memory_free;
    r->non_gc_memory = r;
    r->target = target;
    r->limit = ~std::uint64_t{0};
    r->sizes = sizes;
}

}  // namespace corvane::testing
