// The job driver: the program's start-up, its one loop over the input files,
// language selection, the output device and the page actions.
//
// Every input file goes through PJL first; the first line that is not PJL
// ends PJL mode and selects a language (the "-L" choice, else the PJL
// variable "language" compared exactly with each interpreter's name, else
// the first interpreter whose auto-sense string begins the buffered data,
// else the first interpreter of the list).  The selected interpreter takes
// the buffers until a universal exit language sequence hands the input back
// to PJL, an error flushes the job, or the file ends.
//
// The driver owns the output device: it is copied from a prototype of the
// device list (the first one, or the one "-sDEVICE=" names), opened and
// given the collected command-line parameters at the first selection,
// installed in whichever interpreter is current, and freed at the end.
//
// The interpreter list and the device list are data: pl_main runs the
// program's own, pl_main_run whatever its caller gives (tests register small
// recording interpreters and devices this way).
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/memory/memory.h"
#include "base/param/c_param_list.h"
#include "pl/pl_args.h"
#include "pl/pl_cursor.h"
#include "pl/pl_interp.h"

namespace corvane {

struct kx_device;
struct kq_malloc_memory_t;

inline constexpr int pl_main_max_interpreters = 100;
inline constexpr std::uint32_t pl_main_buffer_size = 8192;

// The driver's settings, filled by the command line and read by the page
// actions and by device selection.  One exists for the run.
struct pl_main_instance_t {
    kq_memory_t* memory;               // the main memory manager
    kq_memory_t* device_memory;        // where the device is copied to
    kq_malloc_memory_t* heap;          // the heap under `memory` ("-K" limits it), or none
    long base_time[2];                 // CPU time at start: seconds, nanoseconds
    int error_report;                  // above 0: interpreters must print their error report
    bool pause;                        // prompt after each page
    bool input_is_stdin;               // the current file is standard input: the prompt reads nothing
    int first_page;
    int last_page;
    kx_device* device;                 // the output device, none until created
    bool device_selected;              // `device` has been installed by a selection
    kq_gc_root_t device_root;          // registers `device` with the memory manager
    bool device_root_registered;
    const pl_interp_procs_t* implementation;   // the "-L" choice, or none
    int page_count;                    // pages ended over the whole run
    bool resolution_saved;             // skipped pages are drawn at a substitute resolution
    float saved_x_resolution;
    float saved_y_resolution;
    bool viewer;                       // PJL "viewer" was "on" when skipping began
    char pcl_personality[6];           // "PCL", "RTL", "PCL5E" or "PCL5C"
    bool interpolate;
    const kx_device* const* device_list;   // prototypes, ending with none
    const pl_interp_procs_t* const* languages;   // the run's interpreters, for the usage text
    bool device_named;                 // "-sDEVICE=" chose the device
    bool output_file_named;            // a non-empty OutputFile was given
    bool past_last_page;               // a page ended past LastPage: the job stops, quietly
};

// All interpreters of the run.
struct pl_main_universe_t {
    kq_memory_t* memory;
    const pl_interp_procs_t* const* pdl_implementation;   // ending with none
    pl_interp_instance_t* pdl_instance_array[pl_main_max_interpreters];
    pl_interp_t* pdl_interp_array[pl_main_max_interpreters];
    const pl_interp_procs_t* current_implementation;
    pl_interp_instance_t* current_instance;
    kx_device* current_device;
    pl_main_instance_t* main_instance;    // whose device the universe installs
    int device_close_code;                // the result of closing the device at the end
};

// The empty interpreter list a run falls back to when given none.  The
// interpreters themselves live in libraries this folder does not include:
// the program's entry names their records (in order of preference for a
// default: PCL5 first, then PCL XL) and hands the list to pl_main, so the
// linker pulls exactly those interpreters into the program.
const pl_interp_procs_t* const* pl_main_pdl_implementation();

// What a run is given besides its arguments.  Null fields take the
// program's own: its interpreter list, the library's device list, and a
// heap of its own (made and released by the run; a given memory is used as
// it is, and only what the run allocated is freed from it).
struct pl_main_setup_t {
    const pl_interp_procs_t* const* pdl_list;
    const kx_device* const* device_list;
    kq_memory_t* memory;
};

// The whole run, whose result is the program's exit status:
//   0   every file was read and every page written;
//   1   the run went to its end but output was lost: a job stopped with an
//       error (an output file that could not be opened or written, memory
//       short for a page, an input that could not be read to its end);
//   -1  (255) the run stopped: a usage error, an option value that cannot be
//       read, an input that cannot be opened, or a failure of the driver.
// "-h", "--help" and "--version" give 0 after their text.
inline constexpr int pl_main_output_lost = 1;
int pl_main(int argc, char** argv, const pl_interp_procs_t* const* pdl_implementation);
int pl_main_run(int argc, char** argv, const pl_main_setup_t* setup);

void pl_main_init_instance(pl_main_instance_t* instance, kq_memory_t* memory);

// 0, or -1 with a message in *error_text.
int pl_main_universe_init(pl_main_universe_t* universe, char* error_text, std::uint32_t text_size,
                          kq_memory_t* memory, const pl_interp_procs_t* const* list,
                          pl_interp_instance_t* pjl_instance, pl_main_instance_t* instance,
                          pl_page_action_t pre_page, pl_page_action_t post_page);
// Makes `implementation` current with the instance's device installed; the
// current interpreter instance, or none with a message in *error_text.
pl_interp_instance_t* pl_main_universe_select(pl_main_universe_t* universe, char* error_text,
                                              std::uint32_t text_size, pl_interp_instance_t* pjl_instance,
                                              const pl_interp_procs_t* implementation,
                                              pl_main_instance_t* instance, kq_param_list* params);
// Removes the device and frees every instance, interpreter and the device;
// 0, or -1 with a message in *error_text when that is given.
int pl_main_universe_dnit(pl_main_universe_t* universe, char* error_text, std::uint32_t text_size);
// The current instance of the universe recorded in the memory's context.
pl_interp_instance_t* get_interpreter_from_memory(const kq_memory_t* memory);

// Creates the device from entry `index` of the device list: -1 for an index
// outside the list; with is_default nothing happens when a device exists.
int pl_top_create_device(pl_main_instance_t* instance, int index, bool is_default);

// The input: "-" is the library context's standard input.  0, or -12.
int pl_main_cursor_open(kq_memory_t* memory, pl_top_cursor_t* cursor, const char* name,
                        std::uint8_t* buffer, std::uint32_t size);
// Closes the cursor's file; standard input stays open.
void pl_main_cursor_close(kq_memory_t* memory, pl_top_cursor_t* cursor);
// File position of the next unread byte; -1 when the file cannot tell.
long pl_main_cursor_position(const pl_top_cursor_t* cursor);
std::FILE* pl_main_arg_fopen(const char* fname, void* data);

// The page actions; `closure` is the pl_main_instance_t.
int pl_pre_finish_page(pl_interp_instance_t* interp, void* closure);
int pl_post_finish_page(pl_interp_instance_t* interp, void* closure);
// "% <text> time = <cpu seconds>, pages = <n>".
void pl_print_usage(const pl_main_instance_t* instance, const char* text);

// The usage text, the PJL version and build date, the device list and the
// default device, on the error stream; -1.
int pl_usage(const pl_main_instance_t* instance, const char* program_name);
// The same text on `out` (the standard output for "-h" and "--help").
void pl_usage_to(const pl_main_instance_t* instance, const char* program_name, std::FILE* out);

// What option reading gives besides 0 and errors: "-h" or "--help", and
// "--version", which end the run with status 0 after their text.
inline constexpr int pl_main_options_help = 1;
inline constexpr int pl_main_options_version = 2;

// Reads the options up to the next file name into the settings, the
// parameter list, the debug flags, the device and PJL: 0 with the file name
// in *filename (none when no argument is left), pl_main_options_help or
// pl_main_options_version, or a negative code (a value that cannot be read
// is an error that names its option).
int pl_main_process_options(pl_main_instance_t* instance, arg_list* list, kq_c_param_list* params,
                            pl_interp_instance_t* pjl_instance,
                            const pl_interp_procs_t* const* pdl_implementation, const char** filename);

// The heap under a chunk sub-allocator made over it.
kq_memory_t* pl_alloc_init();
void pl_platform_init();
void pl_platform_dnit(int status);
[[noreturn]] void pl_exit(int status);

}  // namespace corvane
