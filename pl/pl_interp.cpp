// Dispatch of the interpreter interface: each operation calls the slot of
// the record reached through the instance's interpreter (or the interpreter).
#include "pl/pl_interp.h"

#include "base/core/errors.h"

namespace corvane {

// Forwards driver calls to a language's procedure record and hands back the slot's result
// unchanged. The two allocation calls also write the links, interpreter to record and instance to
// interpreter, that later calls follow to find the record. An interpreter must therefore be
// allocated before its instance, and both through these functions.
static const pl_interp_procs_t* record_of(const pl_interp_instance_t* instance)
{
    return instance->interp->implementation;
}

// Needs only the static record, so a language can be described before anything is allocated.
const pl_characteristics_t* pl_characteristics(const pl_interp_procs_t* record)
{
    return record->characteristics(record);
}

int pl_allocate_interp(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory)
{
    const int code = record->allocate_interp(interp, record, memory);
    // On a negative code the output pointer is not followed, as it may not have been set.
    if (code >= 0)
        (*interp)->implementation = record;
    return code;
}

int pl_allocate_interp_instance(pl_interp_instance_t** instance, pl_interp_t* interp, kq_memory_t* memory)
{
    const int code = interp->implementation->allocate_interp_instance(instance, interp, memory);
    // This link must be in place before any other call on the instance, because record_of goes
    // through it.
    if (code >= 0)
        (*instance)->interp = interp;
    return code;
}

int pl_set_client_instance(pl_interp_instance_t* instance, pl_interp_instance_t* client, int kind)
{
    return record_of(instance)->set_client_instance(instance, client, kind);
}

int pl_set_pre_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure)
{
    // The closure is passed through untouched and comes back as the action's second argument.
    return record_of(instance)->set_pre_page_action(instance, action, closure);
}

int pl_set_post_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure)
{
    return record_of(instance)->set_post_page_action(instance, action, closure);
}

int pl_set_device(pl_interp_instance_t* instance, kx_device* device)
{
    return record_of(instance)->set_device(instance, device);
}

int pl_init_job(pl_interp_instance_t* instance)
{
    return record_of(instance)->init_job(instance);
}

int pl_process_file(pl_interp_instance_t* instance, const char* filename)
{
    const pl_interp_procs_t* record = record_of(instance);
    // This slot may be empty, so callers need a fallback such as pl_process.
    if (!record->process_file)
        return kq_error_undefined;
    return record->process_file(instance, filename);
}

int pl_process(pl_interp_instance_t* instance, pl_read_window_t* cursor)
{
    return record_of(instance)->process(instance, cursor);
}

int pl_flush_to_eoj(pl_interp_instance_t* instance, pl_read_window_t* cursor)
{
    // After a 0 the caller refills the window and calls again, as the driver's flush loop does.
    return record_of(instance)->flush_to_eoj(instance, cursor);
}

int pl_process_eof(pl_interp_instance_t* instance)
{
    return record_of(instance)->process_eof(instance);
}

int pl_report_errors(pl_interp_instance_t* instance, int code, long file_position, bool force)
{
    return record_of(instance)->report_errors(instance, code, file_position, force);
}

int pl_dnit_job(pl_interp_instance_t* instance)
{
    // Lets a caller close the job when no language has been selected yet.
    if (!instance)
        return 0;
    return record_of(instance)->dnit_job(instance);
}

int pl_remove_device(pl_interp_instance_t* instance)
{
    return record_of(instance)->remove_device(instance);
}

int pl_deallocate_interp_instance(pl_interp_instance_t* instance)
{
    // The record is reached through the interpreter, so instances must be released before it.
    return record_of(instance)->deallocate_interp_instance(instance);
}

int pl_deallocate_interp(pl_interp_t* interp)
{
    // No instance is involved here, so this still works once they are gone.
    return interp->implementation->deallocate_interp(interp);
}

int pl_get_device_memory(pl_interp_instance_t* instance, kq_memory_t** memory)
{
    return record_of(instance)->get_device_memory(instance, memory);
}

}  // namespace corvane
