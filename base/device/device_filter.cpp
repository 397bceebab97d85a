// The device filter stack: push installs a filter's device in front of the
// state's device, pop reinstalls the device underneath.
#include "base/device/device_filter.h"

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/state/gstate.h"

namespace corvane {

namespace {

// An entry holds the reference to the older entry that the state held
// before the push; a pop hands it back to the state.
void dfs_finalize(kq_memory_t*, void* object) {
    auto* dfs = static_cast<kq_device_filter_stack*>(object);
    rc_decrement(dfs->next_device, "kq_device_filter_stack(next_device)");
    dfs->next_device = nullptr;
    rc_decrement(dfs->next, "kq_device_filter_stack(next)");
    dfs->next = nullptr;
}

// Drops the reference a creator holds on a new device: the owner's
// reference of a retained device; an internal device has none.
void drop_creation_reference(kx_device* dev) {
    if (dev->retained) kx_device_retain(dev, false);
}

}  // namespace

const kq_struct_type_t st_kq_device_filter_stack =
    kq_make_struct_type<kq_device_filter_stack>("kq_device_filter_stack", dfs_finalize);

int kq_push_device_filter(kq_memory_t* memory, kq_state* pgs, kx_device_filter* df) {
    if (!df || !df->push) return kq_error_rangecheck;
    auto* dfs = kq_alloc_struct_object<kq_device_filter_stack>(memory, &st_kq_device_filter_stack,
                                                                "kq_push_device_filter");
    if (!dfs) return kq_error_vmerror;
    dfs->next = nullptr;
    kx_device* current = pgs->device;
    rc_increment(current);
    dfs->next_device = current;   // freeing the entry drops this reference
    kx_device* new_dev = nullptr;
    int code = df->push(df, memory, pgs, &new_dev, current);
    if (code < 0) {
        kq_free_object(memory, dfs, "kq_push_device_filter");
        return code;
    }
    dfs->df = df;
    rc_init(dfs, memory, 1);
    dfs->next = pgs->filter_stack;
    pgs->filter_stack = dfs;
    code = kq_setdevice_no_init(pgs, new_dev);
    if (code < 0) {
        pgs->filter_stack = dfs->next;
        dfs->next = nullptr;   // the state keeps its reference
        rc_decrement(dfs, "kq_push_device_filter");
    }
    drop_creation_reference(new_dev);
    return code;
}

int kq_pop_device_filter(kq_memory_t* memory, kq_state* pgs) {
    kq_device_filter_stack* dfs = pgs->filter_stack;
    if (!dfs) return kq_error_rangecheck;
    kx_device_filter* df = dfs->df;
    kx_device* popped = pgs->device;
    int code = df->prepop ? df->prepop(df, memory, pgs, popped) : 0;
    if (code < 0) return code;
    // Keep the filter's device alive until postpop has seen it.
    rc_increment(popped);
    code = kq_setdevice_no_init(pgs, dfs->next_device);
    if (code < 0) {
        rc_decrement(popped, "kq_pop_device_filter");
        return code;
    }
    // The state takes back the older entry (with the entry's reference to
    // it) and drops its reference to the popped one.  When a saved level
    // still holds the popped entry, it keeps its device and older entry.
    kq_device_filter_stack* older = dfs->next;
    rc_increment(older);
    pgs->filter_stack = older;
    rc_decrement(dfs, "kq_pop_device_filter");
    code = df->postpop ? df->postpop(df, memory, pgs, popped) : 0;
    rc_decrement(popped, "kq_pop_device_filter");
    return code;
}

int kq_clear_device_filters(kq_memory_t* memory, kq_state* pgs) {
    while (pgs->filter_stack) {
        const int code = kq_pop_device_filter(memory, pgs);
        if (code < 0) return code;
    }
    return 0;
}

}  // namespace corvane
