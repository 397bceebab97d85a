// The interpreter interface: every language the driver runs (PJL, PCL5,
// PCL XL) is a static procedure record `pl_interp_procs_t`; the driver calls
// it only through the `pl_` dispatch operations below, which take an
// interpreter or an instance and call the matching slot of its record.
//
// The first 18 slots are common to all languages.  The 11 that follow are
// PJL's services to the page-description interpreters (environment
// variables, symbol sets, font sources, the permanent soft-font registry and
// files on the PJL volumes); the other records leave them empty and the
// interpreters reach them with the pjl_proc_* operations of pjl_interp.h.
//
// The output device is opaque here: nothing in this folder depends on the
// device records.
#pragma once

#include <cstdint>

#include "pl/pl_cursor.h"

namespace corvane {

struct kq_memory_t;
struct kx_device;
struct pl_interp_procs_t;

// What a language says about itself (one static record per interpreter).
struct pl_characteristics_t {
    const char* language;            // compared with "-L" and with PJL "language"
    const char* auto_sense_string;   // bytes that start data of this language
    const char* manufacturer;
    const char* version;             // none when absent
    const char* build_date;          // none when absent
    int min_input_size;              // smallest input the interpreter wants
};

// An allocated interpreter.
struct pl_interp_t {
    const pl_interp_procs_t* implementation;
    kq_memory_t* memory;
};

// The head of every instance record; each interpreter's instance begins with
// it and adds its own state.  The driver stores the personality text and the
// interpolation flag before each set_device.
struct pl_interp_instance_t {
    pl_interp_t* interp;
    char pcl_personality[6];   // up to 5 characters and a terminator
    bool interpolate;
};

// Kinds of client instance given to set_client_instance.
enum pl_interp_instance_clients : int {
    PCL_CLIENT = 0,   // the PCL5 instance (PCL XL passthrough)
    PJL_CLIENT = 1,   // the PJL instance
};

// A page action: action(instance, closure); the driver's pre-page and
// post-page actions.
using pl_page_action_t = int (*)(pl_interp_instance_t* instance, void* closure);

struct pl_interp_procs_t {
    // 0-17: common to every language.
    const pl_characteristics_t* (*characteristics)(const pl_interp_procs_t* record);
    int (*allocate_interp)(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory);
    int (*allocate_interp_instance)(pl_interp_instance_t** instance, pl_interp_t* interp, kq_memory_t* memory);
    int (*set_client_instance)(pl_interp_instance_t* instance, pl_interp_instance_t* client, int kind);
    int (*set_pre_page_action)(pl_interp_instance_t* instance, pl_page_action_t action, void* closure);
    int (*set_post_page_action)(pl_interp_instance_t* instance, pl_page_action_t action, void* closure);
    int (*set_device)(pl_interp_instance_t* instance, kx_device* device);
    int (*init_job)(pl_interp_instance_t* instance);
    int (*process_file)(pl_interp_instance_t* instance, const char* filename);   // may be empty
    // 0 when the window is used up, -102 when the language ends, another
    // negative code on error.
    int (*process)(pl_interp_instance_t* instance, pl_read_window_t* cursor);
    // 1 when the window now stands before a universal exit language
    // sequence, 0 when more data is needed.
    int (*flush_to_eoj)(pl_interp_instance_t* instance, pl_read_window_t* cursor);
    int (*process_eof)(pl_interp_instance_t* instance);
    int (*report_errors)(pl_interp_instance_t* instance, int code, long file_position, bool force);
    int (*dnit_job)(pl_interp_instance_t* instance);
    int (*remove_device)(pl_interp_instance_t* instance);
    int (*deallocate_interp_instance)(pl_interp_instance_t* instance);
    int (*deallocate_interp)(pl_interp_t* interp);
    int (*get_device_memory)(pl_interp_instance_t* instance, kq_memory_t** memory);

    // 18-28: PJL only.
    char* (*get_envvar)(pl_interp_instance_t* pjl, const char* name);
    int (*compare)(pl_interp_instance_t* pjl, const char* a, const char* b);
    int (*map_pjl_sym_to_pcl_sym)(pl_interp_instance_t* pjl, const char* name);
    int (*vartoi)(pl_interp_instance_t* pjl, const char* text);
    double (*vartof)(pl_interp_instance_t* pjl, const char* text);
    char* (*fontsource_to_path)(pl_interp_instance_t* pjl, const char* designator);
    int (*set_next_fontsource)(pl_interp_instance_t* pjl);
    int (*register_permanent_soft_font_deletion)(pl_interp_instance_t* pjl, int number);
    int (*register_permanent_soft_font_addition)(pl_interp_instance_t* pjl);
    long (*get_named_resource_size)(pl_interp_instance_t* pjl, const char* name);
    // Reads the named file into `buffer`, which holds `buffer_size` bytes.
    int (*get_named_resource)(pl_interp_instance_t* pjl, const char* name, std::uint8_t* buffer,
                              long buffer_size);
};
static_assert(sizeof(pl_interp_procs_t) == 29 * sizeof(void (*)()), "18 common slots and 11 PJL services");

// ---- Dispatch --------------------------------------------------------------

const pl_characteristics_t* pl_characteristics(const pl_interp_procs_t* record);
// On success the new interpreter's `implementation` is `record`.
int pl_allocate_interp(pl_interp_t** interp, const pl_interp_procs_t* record, kq_memory_t* memory);
// On success the new instance's `interp` is `interp`.
int pl_allocate_interp_instance(pl_interp_instance_t** instance, pl_interp_t* interp, kq_memory_t* memory);
int pl_set_client_instance(pl_interp_instance_t* instance, pl_interp_instance_t* client, int kind);
int pl_set_pre_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure);
int pl_set_post_page_action(pl_interp_instance_t* instance, pl_page_action_t action, void* closure);
int pl_set_device(pl_interp_instance_t* instance, kx_device* device);
int pl_init_job(pl_interp_instance_t* instance);
// -21 when the record has no process_file procedure.
int pl_process_file(pl_interp_instance_t* instance, const char* filename);
int pl_process(pl_interp_instance_t* instance, pl_read_window_t* cursor);
int pl_flush_to_eoj(pl_interp_instance_t* instance, pl_read_window_t* cursor);
int pl_process_eof(pl_interp_instance_t* instance);
int pl_report_errors(pl_interp_instance_t* instance, int code, long file_position, bool force);
// 0 when there is no instance.
int pl_dnit_job(pl_interp_instance_t* instance);
int pl_remove_device(pl_interp_instance_t* instance);
int pl_deallocate_interp_instance(pl_interp_instance_t* instance);
int pl_deallocate_interp(pl_interp_t* interp);
int pl_get_device_memory(pl_interp_instance_t* instance, kq_memory_t** memory);

}  // namespace corvane
