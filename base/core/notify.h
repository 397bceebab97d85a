// Notification lists: callbacks run when an object changes or goes away.
//
// Registrations are kept newest first and called in that order.  A callback
// may unregister itself while it runs (the next registration is fetched
// before each call).
#pragma once

#include "base/memory/memory.h"

namespace corvane {

using kq_notify_proc_t = int (*)(void *proc_data, void *event_data);
using kq_notify_unreg_proc_t = void (*)(void *proc_data);

struct kq_notify_registration_t {
    kq_notify_proc_t proc;
    void *proc_data;
    kq_notify_registration_t *next;
};

struct kq_notify_list_t {
    kq_memory_t *memory;
    kq_notify_registration_t *first;
};

extern const kq_struct_type_t st_kq_notify_registration; // "kq_notify_registration_t"
extern const kq_struct_type_t st_kq_notify_list;         // "kq_notify_list_t"

void kq_notify_init(kq_notify_list_t *list, kq_memory_t *memory);
// 0, or -25 when the registration cannot be allocated.
int kq_notify_register(kq_notify_list_t *list, kq_notify_proc_t proc, void *proc_data);
// Removes every registration of proc (and, when proc_data is given, of that
// data), calling unreg_proc with each one's data: 1 when any was removed.
int kq_notify_unregister_calling(kq_notify_list_t *list, kq_notify_proc_t proc, void *proc_data,
                                 kq_notify_unreg_proc_t unreg_proc);
int kq_notify_unregister(kq_notify_list_t *list, kq_notify_proc_t proc, void *proc_data);
// Calls every registration with (its data, event data): 0 or the first
// negative result; the remaining registrations are called all the same.
int kq_notify_all(kq_notify_list_t *list, void *event_data);
// Frees every registration.
void kq_notify_release(kq_notify_list_t *list);

} // namespace corvane
