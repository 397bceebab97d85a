// The library context shared by a family of memory managers, and the
// library's start-up and configuration lookups.
//
// A context holds where output goes (files or caller callbacks), the unique
// id counter, the top-of-system pointer of the job driver and the I/O device
// table.  Managers made over another manager (chunk, locked, retrying) take
// their target's context, so a whole program shares one.
#pragma once

#include <cstdint>
#include <cstdio>

namespace corvane {

struct kq_memory_t;

// Output callback: (caller handle, bytes, length) -> count consumed.
using kq_lib_ctx_write_fn = int (*)(void* caller_handle, const char* bytes, int length);

struct kq_lib_ctx {
    kq_memory_t* memory;             // manager that owns this context
    std::FILE* fstdin;
    std::FILE* fstdout;
    std::FILE* fstderr;
    std::FILE* fstdout2;             // where standard output goes while redirected
    int stdout_is_redirected;
    int stdout_to_stderr;            // while redirected, output goes to the error output
    int stdin_is_interactive;
    void* caller_handle;             // passed to the callbacks
    kq_lib_ctx_write_fn stdout_fn;   // or none
    kq_lib_ctx_write_fn stderr_fn;   // or none
    std::uint64_t kq_next_id;        // unique-id counter, starts at 5
    void* top_of_system;             // the job driver's own record
    void* io_device_table;           // owned by the I/O device layer
    int kq_object_tag;               // 0 while object tagging is off
    long real_time_0[2];             // start time: seconds, nanoseconds
    // Screen set-up of the halftone code, set by kq_kqhtscr_init.
    int screen_accurate_screens;
    int screen_min_screen_levels;
    int screen_use_wts;              // well-tempered screening; nothing sets it
    int cpsi_mode;                   // compatibility flag; nothing sets it
};

// The memory whose context receives messages that have no memory of their
// own: the last memory kq_lib_ctx_init ran on.
extern kq_memory_t* mem_err_print;

// 0, or -1 for no memory or when the context cannot be allocated.  Makes
// `memory` the process-wide error memory; a memory that has a context keeps it.
int kq_lib_ctx_init(kq_memory_t* memory);
// The memory's context, or none.
kq_lib_ctx* kq_lib_ctx_get_interp_instance(const kq_memory_t* memory);
// The non-GC memory of mem_err_print, or none.
kq_memory_t* kq_lib_ctx_get_non_gc_memory_t();

// Start-up.  kq_lib_init0 makes the heap and clears the debug flags;
// kq_lib_init1 runs the initialisation table in order and returns the first
// negative result at once (0 when all succeed).
using kx_init_proc = int (*)(kq_memory_t* memory);
extern const kx_init_proc kx_init_table[];
extern const int kx_init_table_count;
kq_memory_t* kq_lib_init0();
int kq_lib_init1(kq_memory_t* memory);
int kq_lib_init();
// The library's end of use: the platform's own (kp_exit).
void kq_lib_finit();
// Runs the given table (null-terminated) like kq_lib_init1.
int kq_lib_run_init_table(const kx_init_proc* table, kq_memory_t* memory);

// Product name and revision (major * 100 + minor).
extern const char* const kq_product;
extern const long kq_revision;
const char* kq_program_name();
long kq_revision_number();

}  // namespace corvane
