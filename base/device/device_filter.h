// The device filter stack of a graphics state: a filter puts a device of its
// own in front of the state's device (push) and takes it away again (pop),
// the device it replaced being restored.
//
// Each entry holds a counted reference to the device that was current when
// its filter was pushed.  The stack hangs from kq_state::filter_stack,
// newest entry first.
#pragma once

#include <type_traits>

#include "base/device/device.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_state;

struct kx_device_filter {
    // Makes the filter's device in front of `target` (the current device),
    // with its creation reference: 0 or an error.
    int (*push)(kx_device_filter* self, kq_memory_t* memory, kq_state* pgs, kx_device** pdev,
                kx_device* target);
    // Before the filter's device is removed: 0 or an error (nothing popped).
    int (*prepop)(kx_device_filter* self, kq_memory_t* memory, kq_state* pgs, kx_device* dev);
    // After it was removed (still alive until this returns): 0 or an error.
    int (*postpop)(kx_device_filter* self, kq_memory_t* memory, kq_state* pgs, kx_device* dev);
};

struct kq_device_filter_stack {
    kq_device_filter_stack* next;   // older entry, or none
    kx_device_filter* df;
    kx_device* next_device;         // counted: the device the filter covered
    rc_header rc;
};
static_assert(std::is_trivially_copyable_v<kq_device_filter_stack>);

// Its finalize drops the entry's device reference.
extern const kq_struct_type_t st_kq_device_filter_stack;   // "kq_device_filter_stack"

// Pushes a filter: 0, -25, or the error of the filter's push or of
// installing its device (the state is then as before).
int kq_push_device_filter(kq_memory_t* memory, kq_state* pgs, kx_device_filter* df);
// Pops the newest filter and reinstalls the device it covered: 0, -15 when
// the stack is empty, or the error of prepop (nothing popped), of
// reinstalling (nothing popped) or of postpop (popped).
int kq_pop_device_filter(kq_memory_t* memory, kq_state* pgs);
// Pops until the stack is empty or a pop fails: 0 or that error.
int kq_clear_device_filters(kq_memory_t* memory, kq_state* pgs);

}  // namespace corvane
