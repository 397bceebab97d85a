// Notification lists (see notify.h).
#include "base/core/notify.h"

#include "base/core/errors.h"

namespace corvane {

const kq_struct_type_t st_kq_notify_registration =
    kq_make_struct_type<kq_notify_registration_t>("kq_notify_registration_t");
const kq_struct_type_t st_kq_notify_list = kq_make_struct_type<kq_notify_list_t>("kq_notify_list_t");

void kq_notify_init(kq_notify_list_t *list, kq_memory_t *memory)
{
    list->memory = memory;
    list->first = nullptr;
}

// Pushes at the head, which is what makes the list newest first. Duplicates are not looked for:
// the same proc and data registered twice is called twice. A failed allocation leaves the list as
// it was.
int kq_notify_register(kq_notify_list_t *list, kq_notify_proc_t proc, void *proc_data)
{
    auto *reg = kq_alloc_struct_object<kq_notify_registration_t>(
        list->memory, &st_kq_notify_registration, "kq_notify_register");
    if (!reg)
        return_error(kq_error_vmerror);
    reg->proc = proc;
    reg->proc_data = proc_data;
    reg->next = list->first;
    list->first = reg;
    return 0;
}

// A null proc_data matches registrations of proc whatever their data. link is the address of the
// pointer that leads to reg, so unlinking the head needs no special case.
int kq_notify_unregister_calling(kq_notify_list_t *list, kq_notify_proc_t proc, void *proc_data,
                                 kq_notify_unreg_proc_t unreg_proc)
{
    int found = 0;
    kq_notify_registration_t **link = &list->first;
    while (kq_notify_registration_t *reg = *link) {
        if (reg->proc == proc && (!proc_data || reg->proc_data == proc_data)) {
            *link = reg->next;
            // reg is already off the list here but is freed only afterwards, since its proc_data
            // is still read for this call.
            unreg_proc(reg->proc_data);
            kq_free_object(list->memory, reg, "kq_notify_unregister");
            found = 1;
        } else {
            // Advances only past a kept registration; after a removal *link already holds the next
            // one.
            link = &reg->next;
        }
    }
    return found;
}

static void notify_unreg_nothing(void *) {}

int kq_notify_unregister(kq_notify_list_t *list, kq_notify_proc_t proc, void *proc_data)
{
    return kq_notify_unregister_calling(list, proc, proc_data, notify_unreg_nothing);
}

// A callback must not remove the registration after its own, because next already points to it.
// One added during the pass goes in at the head, behind the walk, and is first called on the next
// pass.
int kq_notify_all(kq_notify_list_t *list, void *event_data)
{
    int result = 0;
    kq_notify_registration_t *next;
    for (kq_notify_registration_t *reg = list->first; reg; reg = next) {
        next = reg->next; // reg may remove itself
        int code = reg->proc(reg->proc_data, event_data);
        // Positive results are dropped.
        if (code < 0 && result == 0)
            result = code;
    }
    return result;
}

// Runs no callbacks. It ends with first null, so a second release does nothing.
void kq_notify_release(kq_notify_list_t *list)
{
    while (kq_notify_registration_t *reg = list->first) {
        list->first = reg->next;
        kq_free_object(list->memory, reg, "kq_notify_release");
    }
}

} // namespace corvane
