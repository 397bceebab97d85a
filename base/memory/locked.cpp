// The locked wrapper: every operation of the target under one monitor.
//
// The monitor lets its owner enter again without blocking but is released
// by the first leave; a target that calls back into the wrapper (a finalize
// procedure freeing through it) would then drop the lock in the middle of
// the outer call.  The wrapper therefore counts its owner's nesting and
// leaves the monitor only when the outermost call ends.
#include "base/memory/locked.h"

#include <new>

#include "base/core/sync.h"

namespace corvane {

namespace {

// The cast is unchecked, so `m` must be a record set up by kq_memory_locked_init. That holds for
// calls through the table, because each caller passes the manager whose own table it used.
kq_memory_locked_t* as_locked(kq_memory_t* m) { return static_cast<kq_memory_locked_t*>(m); }

// Holds the wrapper's monitor for the duration of one call.
class locked_call {
public:
    // Entering comes before the increment because `depth` is a plain int protected by nothing but
    // the monitor. A first call takes it from 0 to 1, and a call made back into the wrapper by the
    // same thread takes it to 2.
    explicit locked_call(kq_memory_t* m) : w_(as_locked(m)) {
        kx_monitor_enter(w_->monitor);
        ++w_->depth;   // only the owner gets here
    }
    // With a nested call the inner destructor takes `depth` from 2 to 1 and keeps the monitor; the
    // outer one takes it from 1 to 0 and leaves. The decrement must precede the leave, since after
    // leaving another thread may be changing `depth`.
    ~locked_call() {
        if (--w_->depth == 0) kx_monitor_leave(w_->monitor);
    }
    // A copy would run the destructor a second time for a single enter, so `depth` would reach 0
    // too early and the monitor would be left while the call is still running.
    locked_call(const locked_call&) = delete;
    locked_call& operator=(const locked_call&) = delete;
    kq_memory_t* target() const { return w_->target; }

private:
    kq_memory_locked_t* w_;
};

// This is the pattern for the plain forwarding operations: the result of the target's call is
// computed before `l` is destroyed, so the whole call runs under the monitor. The target's pointer
// is returned unchanged, with no header added, so a failure (null) also passes straight through.
void* locked_alloc_bytes_immovable(kq_memory_t* m, std::uint32_t n, const char* c) {
    locked_call l(m);
    return kq_alloc_bytes_immovable(l.target(), n, c);
}
// `n` is the new number of elements, not bytes. The object may move, so the old pointer must not
// be used after a successful resize.
void* locked_resize_object(kq_memory_t* m, void* p, std::uint32_t n, const char* c) {
    locked_call l(m);
    return kq_resize_object(l.target(), p, n, c);
}
// A finalize procedure run by this free may call the wrapper again on the same thread; that call
// sees `depth` 2 and returns with the monitor still held.
void locked_free_object(kq_memory_t* m, void* p, const char* c) {
    locked_call l(m);
    kq_free_object(l.target(), p, c);
}
void locked_consolidate_free(kq_memory_t* m) {
    locked_call l(m);
    kq_consolidate_free(l.target());
}
void* locked_alloc_bytes(kq_memory_t* m, std::uint32_t n, const char* c) {
    locked_call l(m);
    return kq_alloc_bytes(l.target(), n, c);
}
void* locked_alloc_struct(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    locked_call l(m);
    return kq_alloc_struct(l.target(), t, c);
}
void* locked_alloc_struct_immovable(kq_memory_t* m, const kq_struct_type_t* t, const char* c) {
    locked_call l(m);
    return kq_alloc_struct_immovable(l.target(), t, c);
}
void* locked_alloc_byte_array(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
    locked_call l(m);
    return kq_alloc_byte_array(l.target(), n, e, c);
}
void* locked_alloc_byte_array_immovable(kq_memory_t* m, std::uint32_t n, std::uint32_t e, const char* c) {
    locked_call l(m);
    return kq_alloc_byte_array_immovable(l.target(), n, e, c);
}
void* locked_alloc_struct_array(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t, const char* c) {
    locked_call l(m);
    return kq_alloc_struct_array(l.target(), n, t, c);
}
void* locked_alloc_struct_array_immovable(kq_memory_t* m, std::uint32_t n, const kq_struct_type_t* t, const char* c) {
    locked_call l(m);
    return kq_alloc_struct_array_immovable(l.target(), n, t, c);
}
// Queries take the monitor as well, because the target may consult bookkeeping that another
// thread's allocation or free is changing.
std::uint32_t locked_object_size(kq_memory_t* m, const void* p) {
    locked_call l(m);
    return kq_object_size(l.target(), p);
}
const kq_struct_type_t* locked_object_type(kq_memory_t* m, const void* p) {
    locked_call l(m);
    return kq_object_type(l.target(), p);
}
std::uint8_t* locked_alloc_string(kq_memory_t* m, std::uint32_t n, const char* c) {
    locked_call l(m);
    return kq_alloc_string(l.target(), n, c);
}
std::uint8_t* locked_alloc_string_immovable(kq_memory_t* m, std::uint32_t n, const char* c) {
    locked_call l(m);
    return kq_alloc_string_immovable(l.target(), n, c);
}
// `o` is the old length and `n` the new one; the wrapper stores no lengths, so the caller has to
// supply the right old value.
std::uint8_t* locked_resize_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t o, std::uint32_t n, const char* c) {
    locked_call l(m);
    return kq_resize_string(l.target(), p, o, n, c);
}
void locked_free_string(kq_memory_t* m, std::uint8_t* p, std::uint32_t n, const char* c) {
    locked_call l(m);
    kq_free_string(l.target(), p, n, c);
}
int locked_register_root(kq_memory_t* m, kq_gc_root_t* r, kq_ptr_type_t t, void** pp, const char* c) {
    locked_call l(m);
    return kq_register_root(l.target(), r, t, pp, c);
}
void locked_unregister_root(kq_memory_t* m, kq_gc_root_t* r, const char* c) {
    locked_call l(m);
    kq_unregister_root(l.target(), r, c);
}
// The wrapper keeps no flag of its own: the setting goes to the target and is not limited to this
// wrapper's callers.
void locked_enable_free(kq_memory_t* m, int enable) {
    locked_call l(m);
    kq_enable_free(l.target(), enable);
}

// Finds the stable counterpart once and caches it in the header. If the target is its own stable
// manager, the wrapper serves as its own too; otherwise a second wrapper, with its own monitor, is
// built over the target's stable manager. Returns null when the target has none or when storage or
// a monitor cannot be had, and since null is not cached as an answer, a later call tries again.
kq_memory_t* locked_stable(kq_memory_t* m) {
    kq_memory_locked_t* w = as_locked(m);
    if (w->stable_memory) return w->stable_memory;
    locked_call l(m);
    kq_memory_t* target_stable = kq_memory_stable(w->target);
    if (target_stable == w->target) {
        w->stable_memory = w;
    } else if (target_stable) {
        // The record comes from the stable target itself, which is also the new wrapper's
        // `target`. That is what lets locked_free_all later return the record to the manager it
        // came from.
        void* storage = kq_alloc_bytes(target_stable, sizeof(kq_memory_locked_t), "kq_locked_stable");
        if (storage) {
            auto* stable = ::new (storage) kq_memory_locked_t{};
            // On failure no monitor exists, so giving back the raw storage undoes everything and
            // `stable_memory` stays null.
            if (kq_memory_locked_init(stable, target_stable) < 0)
                kq_free_object(target_stable, storage, "kq_locked_stable");
            else
                w->stable_memory = stable;
        }
    }
    return w->stable_memory;
}

void locked_status(kq_memory_t* m, kq_memory_status_t* status) {
    {
        // The inner block ends the guard before the flag is set; `status` is the caller's record
        // and needs no monitor.
        locked_call l(m);
        kq_memory_status(l.target(), status);
    }
    // Overrides whatever the target reported: the target alone may not be thread-safe, but calls
    // through this wrapper are serialised.
    status->is_thread_safe = 1;
}

// Tears down the parts selected by `mask`, first in a separate stable wrapper and then here. It
// takes no locked_call, because the guard's destructor would touch `depth` and the monitor after
// they are freed. No other thread may therefore be using the wrapper.
void locked_free_all(kq_memory_t* m, std::uint32_t mask, const char* cname) {
    kq_memory_locked_t* w = as_locked(m);
    // Saved now because the structures step clears `w->target`, while the allocator step still
    // needs it. With mask 7 both steps run.
    kq_memory_t* target = w->target;
    // When the wrapper is its own stable manager, this test prevents endless recursion into the
    // same function.
    if (w->stable_memory && w->stable_memory != m) {
        w->stable_memory->procs.free_all(w->stable_memory, mask, cname);
        // With this bit the stable wrapper has just freed its own record, so the pointer would
        // dangle.
        if (mask & FREE_ALL_ALLOCATOR) w->stable_memory = nullptr;
    }
    if (mask & FREE_ALL_STRUCTURES) {
        // The fields are cleared before the monitor is freed, so the record never refers to a
        // freed monitor and a second pass finds null.
        kx_monitor* monitor = w->monitor;
        w->monitor = nullptr;
        w->target = nullptr;
        kx_monitor_free(monitor);
    }
    // The data belongs to the target: bit 1 has nothing to free here.
    if ((mask & FREE_ALL_ALLOCATOR) && target) kq_free_object(target, w, cname);
}

}  // namespace

// The entries are matched by position, so their order must follow kq_memory_procs_t. Many
// neighbours share a signature, such as the movable and immovable allocators, and swapping them
// would still compile.
const kq_memory_procs_t locked_procs = {
    locked_alloc_bytes_immovable,          // alloc_bytes_immovable
    locked_resize_object,                  // resize_object
    locked_free_object,                    // free_object
    locked_stable,                         // stable
    locked_status,                         // status
    locked_free_all,                       // free_all
    locked_consolidate_free,               // consolidate_free
    locked_alloc_bytes,                    // alloc_bytes
    locked_alloc_struct,                   // alloc_struct
    locked_alloc_struct_immovable,         // alloc_struct_immovable
    locked_alloc_byte_array,               // alloc_byte_array
    locked_alloc_byte_array_immovable,     // alloc_byte_array_immovable
    locked_alloc_struct_array,             // alloc_struct_array
    locked_alloc_struct_array_immovable,   // alloc_struct_array_immovable
    locked_object_size,                    // object_size
    locked_object_type,                    // object_type
    locked_alloc_string,                   // alloc_string
    locked_alloc_string_immovable,         // alloc_string_immovable
    locked_resize_string,                  // resize_string
    locked_free_string,                    // free_string
    locked_register_root,                  // register_root
    locked_unregister_root,                // unregister_root
    locked_enable_free,                    // enable_free
};

// `target` must be a working manager that outlives the wrapper, since `lib_ctx` is read from it
// and the monitor is allocated from it. On -25 the other fields are filled in but the monitor is
// null, so the wrapper must not be used.
int kq_memory_locked_init(kq_memory_locked_t* wrapper, kq_memory_t* target) {
    wrapper->stable_memory = nullptr;
    wrapper->procs = locked_procs;
    wrapper->target = target;
    wrapper->lib_ctx = target->lib_ctx;
    wrapper->non_gc_memory = wrapper;
    wrapper->depth = 0;
    wrapper->monitor = kx_monitor_alloc(target);
    return wrapper->monitor ? 0 : -25;
}

// Just the structures bit is passed, so the record itself is not freed. Its `target` is null
// afterwards, and it needs kq_memory_locked_init before any further use.
void kq_memory_locked_release(kq_memory_locked_t* wrapper) {
    kq_free_all(wrapper, FREE_ALL_STRUCTURES, "kq_memory_locked_release");
    kx_monitor_free(wrapper->monitor);   // already none: free_all took it
}

// Calls made directly on the returned manager bypass the monitor. Null after a release.
kq_memory_t* kq_memory_locked_target(const kq_memory_locked_t* wrapper) { return wrapper->target; }

}  // namespace corvane
