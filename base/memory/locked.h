// The locked wrapper: a memory manager that owns no storage and passes each
// operation to a target manager while holding a monitor, so that several
// threads may share one target (the render threads' chunk allocators sit on
// one locked wrapper over the program's allocator).
//
// The caller provides the wrapper record's storage.
#pragma once

#include "base/memory/memory.h"

namespace corvane {

struct kx_monitor;

struct kq_memory_locked_t : kq_memory_t {
    kq_memory_t* target;
    kx_monitor* monitor;   // allocated from the target
    // Nesting depth of the owning thread inside the wrapper: a target that
    // calls back into the wrapper (a finalize procedure freeing through it)
    // must not release the monitor when the inner call leaves.
    int depth;
};

extern const kq_memory_procs_t locked_procs;

// 0, or -25 when the monitor cannot be made.
int kq_memory_locked_init(kq_memory_locked_t* wrapper, kq_memory_t* target);
// Frees the monitor (free_all with mask 2); the record stays the caller's.
void kq_memory_locked_release(kq_memory_locked_t* wrapper);
kq_memory_t* kq_memory_locked_target(const kq_memory_locked_t* wrapper);

}  // namespace corvane
