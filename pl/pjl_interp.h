// PJL as an interpreter: `pjl_implementation` lets the driver create PJL,
// start its jobs and feed it input through the common slots of the
// interpreter interface, and offers the PCL5 and PCL XL interpreters its
// services through the PJL slots.  The interpreters call the services with
// the pjl_proc_* operations below, passing the PJL instance they were given
// as their client of kind PJL_CLIENT.
#pragma once

#include <cstdint>

#include "pl/pl_interp.h"

namespace corvane {

struct kq_memory_t;
struct pjl_state;

struct pjl_interp_t : pl_interp_t {};

struct pjl_interp_instance_t : pl_interp_instance_t {
    kq_memory_t* memory;
    pjl_state* state;
};

extern const pl_interp_procs_t pjl_implementation;

// The current value of a variable (letter case ignored): a text of at most
// 256 characters inside the current table, valid until the next job start;
// none when no such variable exists.  The driver reads "language" here to
// pick the interpreter whose language name equals it exactly.
char* pjl_proc_get_envvar(pl_interp_instance_t* pjl, const char* name);
// 0 when the texts are equal without regard to letter case, else 1.
int pjl_proc_compare(pl_interp_instance_t* pjl, const char* a, const char* b);
// The PCL symbol-set id of a PJL symbol-set name, -1 when it has none.
int pjl_proc_map_pjl_sym_to_pcl_sym(pl_interp_instance_t* pjl, const char* name);
int pjl_proc_vartoi(pl_interp_instance_t* pjl, const char* text);
double pjl_proc_vartof(pl_interp_instance_t* pjl, const char* text);
// The single directory of a font source (the PCLFONTSOURCE directory for any
// designator when that variable is set); none when the source is unknown or
// holds no fonts.  The text is the font-source table's own storage.
char* pjl_proc_fontsource_to_path(pl_interp_instance_t* pjl, const char* designator);
// Moves "fontsource" to the nearest earlier source that holds fonts.
int pjl_proc_set_next_fontsource(pl_interp_instance_t* pjl);
// A free permanent soft-font number 0-255, now taken; 256 when none is free.
int pjl_proc_register_permanent_soft_font_addition(pl_interp_instance_t* pjl);
// Frees a number; 1 when the caller must re-establish its font environment.
int pjl_proc_register_permanent_soft_font_deletion(pl_interp_instance_t* pjl, int number);
// Size of a file of that name on the PJL volumes, 0 when absent.
long pjl_proc_get_named_resource_size(pl_interp_instance_t* pjl, const char* name);
// Reads that file into `buffer` of `buffer_size` bytes: 0 on success or when
// absent, -1 when it does not fit or the read fell short.
int pjl_proc_get_named_resource(pl_interp_instance_t* pjl, const char* name, std::uint8_t* buffer,
                                long buffer_size);

}  // namespace corvane
