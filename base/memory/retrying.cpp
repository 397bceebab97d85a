// The retrying wrapper: allocations that fail call a recovery procedure and
// are tried again while it reports that storage was freed; everything else
// passes straight to the target.  No lock is taken.
#include "base/memory/retrying.h"

#include <new>

namespace corvane {

namespace {

// Puts a layer over a memory manager that repeats failed allocations and root registrations after
// asking a recovery procedure to free storage. Calls come in through the retrying_procs table; the
// allocating entries wrap the target's call in a lambda and hand it to retry, which decides after
// a failure whether to run it again. Frees, size and type queries and root removal have nothing to
// repeat and go to the target once. Initialisation must come first, because it supplies both the
// target and a callable recovery procedure. Freeing the wrapper clears its target, so no further
// operation may be sent through it.
kq_memory_retrying_t* as_retrying(kq_memory_t* m) { return static_cast<kq_memory_retrying_t*>(m); }
kq_memory_t* target_of(kq_memory_t* m) { return as_retrying(m)->target; }

// Calls `attempt` until it succeeds or recovery gives up; after recovery
// gives up the call is made once more and its result returned as it is.
template <class Attempt, class Failed>
auto retry(kq_memory_t* m, Attempt attempt, Failed failed) {
    kq_memory_retrying_t* w = as_retrying(m);
    // The loop has no limit of its own, so a recovery procedure must stop answering 1 once it can
    // free nothing more.
    for (;;) {
        auto result = attempt();
        if (!failed(result)) return result;
        // With answers 1, 1, 0 and a target that keeps failing there are four attempts: three in
        // the loop and this last one, whose result is not tested again.
        if (w->recover_proc(w, w->recover_proc_data) != 1) return attempt();
    }
}

// Any null result counts as a failure, whatever the target's reason for it. The generic lambda
// lets one test serve both void* and byte pointers.
template <class Attempt>
auto retry_alloc(kq_memory_t* m, Attempt attempt) {
    return retry(m, attempt, [](auto* p) { return p == nullptr; });
}

// The lambda looks up the target afresh on each attempt. Capturing by reference is enough because
// retry finishes before this function returns.
void* retrying_alloc_bytes_immovable(kq_memory_t* m, std::uint32_t n, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_bytes_immovable(target_of(m), n, c); });
}
// Each attempt passes the same p, so this relies on a failed resize leaving the old object in
// place.
void* retrying_resize_object(kq_memory_t* m, void* p, std::uint32_t n, const char* c) {
    return retry_alloc(m, [&] { return kq_resize_object(target_of(m), p, n, c); });
}
void* retrying_alloc_bytes(kq_memory_t* m, std::uint32_t n, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_bytes(target_of(m), n, c); });
}
void* retrying_alloc_struct(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_struct(target_of(m), t, c); });
}
void* retrying_alloc_struct_immovable(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_struct_immovable(target_of(m), t, c); });
}
void* retrying_alloc_byte_array(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_byte_array(target_of(m), n, e, c); });
}
void* retrying_alloc_byte_array_immovable(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_byte_array_immovable(target_of(m), n, e, c); });
}
void* retrying_alloc_struct_array(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_struct_array(target_of(m), n, t, c); });
}
void* retrying_alloc_struct_array_immovable(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t,
                                            const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_struct_array_immovable(target_of(m), n, t, c); });
}
std::uint8_t* retrying_alloc_string(kq_memory_t* m, std::uint32_t n, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_string(target_of(m), n, c); });
}
std::uint8_t* retrying_alloc_string_immovable(kq_memory_t* m, std::uint32_t n, const char* c) {
    return retry_alloc(m, [&] { return kq_alloc_string_immovable(target_of(m), n, c); });
}
std::uint8_t* retrying_resize_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t o, std::uint32_t n,
                                     const char* c) {
    return retry_alloc(m, [&] { return kq_resize_string(target_of(m), p, o, n, c); });
}
// Failure is a negative code here, not a null pointer, so this calls retry directly with its own
// test. Zero or a positive code ends the loop at once.
int retrying_register_root(kq_memory_t* m, kq_gc_root_t* r, kq_ptr_type_t t, void** pp, const char* c) {
    return retry(m, [&] { return kq_register_root(target_of(m), r, t, pp, c); }, [](int code) { return code < 0; });
}

// The answer is worked out once and kept in stable_memory. A target that is its own stable manager
// makes this wrapper its own as well; otherwise a second wrapper is built over the target's stable
// manager. If that manager or the storage cannot be had, null is returned and nothing is kept, so
// the next call tries again.
kq_memory_t* retrying_stable(kq_memory_t* m) {
    kq_memory_retrying_t* w = as_retrying(m);
    if (w->stable_memory) return w->stable_memory;
    kq_memory_t* target_stable = kq_memory_stable(w->target);
    if (target_stable == w->target) {
        w->stable_memory = w;
    } else if (target_stable) {
        // The storage comes from the manager the new wrapper will forward to, which is where
        // kq_forward_free_all returns a wrapper's own storage.
        void* storage = kq_alloc_bytes(target_stable, sizeof(kq_memory_retrying_t), "kq_retrying_stable");
        if (storage) {
            auto* stable = ::new (storage) kq_memory_retrying_t{};
            // The new wrapper starts with no_recover_proc; a procedure set on w is not carried
            // over.
            if (kq_memory_retrying_init(stable, target_stable) < 0)
                kq_free_object(target_stable, storage, "kq_retrying_stable");
            else
                w->stable_memory = stable;
        }
    }
    return w->stable_memory;
}

}  // namespace

void kq_forward_free_object(kq_memory_t* m, void* p, const char* c) { kq_free_object(target_of(m), p, c); }
void kq_forward_free_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t n, const char* c) {
    kq_free_string(target_of(m), p, n, c);
}
std::uint32_t kq_forward_object_size(kq_memory_t* m, const void* p) { return kq_object_size(target_of(m), p); }
const kq_struct_type_t* kq_forward_object_type(kq_memory_t* m, const void* p) {
    return kq_object_type(target_of(m), p);
}
void kq_forward_consolidate_free(kq_memory_t* m) { kq_consolidate_free(target_of(m)); }
void kq_forward_unregister_root(kq_memory_t* m, kq_gc_root_t* r, const char* c) {
    kq_unregister_root(target_of(m), r, c);
}
void kq_forward_enable_free(kq_memory_t* m, int enable) { kq_enable_free(target_of(m), enable); }

void kq_forward_status(kq_memory_t* m, kq_memory_status_t* status) {
    kq_memory_status(target_of(m), status);
    // This must follow the target's call, which fills the same structure. The wrapper's own fields
    // are unguarded, so even a thread-safe target does not make it thread-safe.
    status->is_thread_safe = 0;
}

// The target is copied out before the field is cleared, because the free still needs it and may
// release w itself; w must not be touched after that. Set FREE_ALL_ALLOCATOR only for a wrapper
// whose storage came from its target, not for one on the stack. The target's other objects are
// left alone.
void kq_forward_free_all(kq_memory_t* m, std::uint32_t mask, const char* cname) {
    kq_memory_retrying_t* w = as_retrying(m);
    kq_memory_t* target = w->target;
    w->target = nullptr;
    if ((mask & FREE_ALL_ALLOCATOR) && target) kq_free_object(target, w, cname);
}

// The entries are positional and must follow the member order of kq_memory_procs_t. Swapping two
// of the same type, such as the movable and immovable byte allocators, would still compile.
const kq_memory_procs_t retrying_procs = {
    retrying_alloc_bytes_immovable,          // alloc_bytes_immovable
    retrying_resize_object,                  // resize_object
    kq_forward_free_object,                  // free_object
    retrying_stable,                         // stable
    kq_forward_status,                       // status
    kq_forward_free_all,                     // free_all
    kq_forward_consolidate_free,             // consolidate_free
    retrying_alloc_bytes,                    // alloc_bytes
    retrying_alloc_struct,                   // alloc_struct
    retrying_alloc_struct_immovable,         // alloc_struct_immovable
    retrying_alloc_byte_array,               // alloc_byte_array
    retrying_alloc_byte_array_immovable,     // alloc_byte_array_immovable
    retrying_alloc_struct_array,             // alloc_struct_array
    retrying_alloc_struct_array_immovable,   // alloc_struct_array_immovable
    kq_forward_object_size,                  // object_size
    kq_forward_object_type,                  // object_type
    retrying_alloc_string,                   // alloc_string
    retrying_alloc_string_immovable,         // alloc_string_immovable
    retrying_resize_string,                  // resize_string
    kq_forward_free_string,                  // free_string
    retrying_register_root,                  // register_root
    kq_forward_unregister_root,              // unregister_root
    kq_forward_enable_free,                  // enable_free
};

int no_recover_proc(kq_memory_retrying_t*, void*) { return 0; }

// The target must not be null, since its lib_ctx is read here. Only the pointer is kept, so the
// target has to outlive the wrapper.
int kq_memory_retrying_init(kq_memory_retrying_t* wrapper, kq_memory_t* target) {
    wrapper->stable_memory = nullptr;
    wrapper->procs = retrying_procs;
    wrapper->target = target;
    wrapper->lib_ctx = target->lib_ctx;
    wrapper->non_gc_memory = wrapper;
    wrapper->recover_proc = no_recover_proc;
    wrapper->recover_proc_data = nullptr;
    return 0;
}

// The procedure must be callable, as retry invokes it directly. The data pointer is stored as
// given and must stay valid while allocations can fail.
void kq_memory_retrying_set_recover(kq_memory_retrying_t* wrapper, kq_memory_recover_proc_t proc, void* data) {
    wrapper->recover_proc = proc;
    wrapper->recover_proc_data = data;
}

void kq_memory_retrying_release(kq_memory_retrying_t* wrapper) {
    kq_free_all(wrapper, FREE_ALL_STRUCTURES, "kq_memory_retrying_release");
}

kq_memory_t* kq_memory_retrying_target(const kq_memory_retrying_t* wrapper) { return wrapper->target; }

}  // namespace corvane
