// The retrying wrapper: passes every operation to a target manager; when an
// allocation fails it calls a recovery procedure and, while that answers 1
// (storage was freed), tries again.
#pragma once

#include "base/memory/memory.h"

namespace corvane {

struct kq_memory_retrying_t;

// 1: storage was freed, try again; anything else: nothing more can be done.
using kq_memory_recover_proc_t = int (*)(kq_memory_retrying_t* wrapper, void* data);

struct kq_memory_retrying_t : kq_memory_t {
    kq_memory_t* target;
    kq_memory_recover_proc_t recover_proc;
    void* recover_proc_data;
};

extern const kq_memory_procs_t retrying_procs;

// The default recovery procedure: returns 0.
int no_recover_proc(kq_memory_retrying_t* wrapper, void* data);

int kq_memory_retrying_init(kq_memory_retrying_t* wrapper, kq_memory_t* target);   // 0
void kq_memory_retrying_set_recover(kq_memory_retrying_t* wrapper, kq_memory_recover_proc_t proc, void* data);
void kq_memory_retrying_release(kq_memory_retrying_t* wrapper);
kq_memory_t* kq_memory_retrying_target(const kq_memory_retrying_t* wrapper);

// Operations that pass straight to the target (shared with other wrappers).
void kq_forward_free_object(kq_memory_t* mem, void* obj, const char* cname);
void kq_forward_free_string(kq_memory_t* mem, std::uint8_t* data, std::uint32_t nbytes, const char* cname);
std::uint32_t kq_forward_object_size(kq_memory_t* mem, const void* obj);
const kq_struct_type_t* kq_forward_object_type(kq_memory_t* mem, const void* obj);
void kq_forward_consolidate_free(kq_memory_t* mem);
void kq_forward_unregister_root(kq_memory_t* mem, kq_gc_root_t* root, const char* cname);
void kq_forward_enable_free(kq_memory_t* mem, int enable);
void kq_forward_status(kq_memory_t* mem, kq_memory_status_t* status);
void kq_forward_free_all(kq_memory_t* mem, std::uint32_t free_mask, const char* cname);

}  // namespace corvane
