// The HP-GL/2 parser: finds two-letter mnemonics in the input, looks them
// up in a 26 x 26 index and runs the command procedures, which pull their
// numbers one at a time through the argument readers.
//
// A command may be cut by the end of a buffer at any byte.  The reader that
// runs out of input abandons the command at once (a non-local exit back to
// the dispatch); the command stays current and is run again from its start
// when the next buffer arrives, getting back the numbers already read.  All
// progress therefore lives in the parser record, never on the stack: a
// command procedure keeps no object with a destructor alive across a reader
// call and does nothing it cannot repeat before it has read its numbers.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "pl/pl_cursor.h"

namespace corvane {

struct kq_memory_t;
struct pcl_state_t;
struct hpgl_parser_state_t;

using hpgl_command_proc_t = int (*)(hpgl_parser_state_t* pgls, pcl_state_t* pcs);

// Command flags.
enum : int {
    hpgl_cdf_polygon = 1,             // allowed in polygon mode
    hpgl_cdf_lost_mode_cleared = 2,   // skipped while lost mode is entered
    hpgl_cdf_rtl = 4,                 // executed under RTL
    hpgl_cdf_pcl = 8,                 // executed under PCL5C and PCL5E
};

struct hpgl_command_def_t {
    hpgl_command_proc_t proc;
    int flags;
};

// One module's mnemonics (uppercase letters); the list ends with char1 0.
struct hpgl_command_list_t {
    char char1;
    char char2;
    const hpgl_command_def_t* definition;
};

// One number of the current command.
struct hpgl_argument_t {
    union {
        std::int32_t i;
        double r;
    } v;
    bool is_real;
};

inline constexpr int hpgl_max_args = 21;
inline constexpr int hpgl_max_definitions = 99;   // numbers 1..99 (0 = none)

// The code with which a cut command abandons itself.
inline constexpr int hpgl_cut_code = -200;

struct hpgl_parser_state_t {
    const std::uint8_t* p;            // last consumed byte
    const std::uint8_t* rlimit;       // last valid byte
    int first_letter;                 // 0-25, or -1
    bool done;                        // the current command's numbers have ended
    const hpgl_command_def_t* command;   // the command being run, or none
    std::jmp_buf exit_to_parser;      // where a cut command abandons itself
    bool exit_armed;                  // exit_to_parser is valid
    int have;                         // number phase: 0 none, 1 integer, 2 fraction
    double frac_scale;
    int sign;                         // 0 none, +1, -1
    int arg_count;                    // numbers read for the current command
    int arg_next;                     // the next number to hand out
    hpgl_argument_t args[hpgl_max_args];
    hpgl_argument_t spare;            // a number past the 21st, read and dropped
    int phase;                        // owned by the current command
    struct {
        std::uint32_t value[2];       // encoded numbers being decoded
        int shift[2];                 // bits decoded so far
        int value_index;              // the number in progress
        int pairs;                    // pairs since the path was last drawn
    } pe;                             // encoded polyline work area
    const hpgl_command_def_t* definitions[hpgl_max_definitions + 1];   // [0] unused
    int num_definitions;
    std::uint8_t index[26][26];       // [first][second] -> definition number
};

// Allocates and clears the parser state; -1 when the allocation fails.
int hpgl_init_command_index(hpgl_parser_state_t** out, kq_memory_t* memory);
void hpgl_free_command_index(hpgl_parser_state_t* pgls, kq_memory_t* memory);
// No pending letter, no current command.
void hpgl_process_init(hpgl_parser_state_t* pgls);
// Registers every entry of a module list.  0.
int hpgl_define_commands(const hpgl_command_list_t* list, hpgl_parser_state_t* pgls);
// The definition of a mnemonic (letters of either case), or none.
const hpgl_command_def_t* hpgl_lookup_command(const hpgl_parser_state_t* pgls, char c1, char c2);

// Consumes bytes of the window: 0 when the buffer is used up (also when a
// command was cut and will resume), 1 when it stopped before an ESC (left
// unread), or a command's negative error.
int hpgl_process(hpgl_parser_state_t* pgls, pcl_state_t* pcs, pl_read_window_t* cursor);

// The next number of the current command, or none.
const hpgl_argument_t* hpgl_arg(kq_memory_t* memory, hpgl_parser_state_t* pgls);
// Typed readers: 1 with the value stored, or 0 with the output unchanged.
int hpgl_arg_c_int(kq_memory_t* memory, hpgl_parser_state_t* pgls, int* pvalue);     // clamped to 16 bits
int hpgl_arg_int(kq_memory_t* memory, hpgl_parser_state_t* pgls, int32_t* pvalue);
int hpgl_arg_c_real(kq_memory_t* memory, hpgl_parser_state_t* pgls, double* pvalue); // clamped to 16 bits
int hpgl_arg_real(kq_memory_t* memory, hpgl_parser_state_t* pgls, double* pvalue);
inline int hpgl_arg_units(kq_memory_t* memory, hpgl_parser_state_t* pgls, double* pvalue)
{
    return hpgl_arg_real(memory, pgls, pvalue);
}
// Commands taking unbounded lists call this after each group they consumed.
inline void hpgl_args_reset_group(hpgl_parser_state_t* pgls)
{
    pgls->arg_count = pgls->arg_next = 0;
    pgls->have = 0;
    pgls->sign = 0;
}

// Coordinates the device's fixed-point range cannot hold.
inline bool current_units_out_of_range(double x) { return x < -1073741824.0 || x > 1073741823.0; }

// 0 = lost mode entered, 1 = cleared.
void hpgl_set_lost_mode(pcl_state_t* pcs, int value);

// Internal invocation: prepare an argument list, then call the procedure
// (it reads exactly these numbers and never touches input).
void hpgl_args_setup(hpgl_parser_state_t* pgls);
void hpgl_args_add_int(hpgl_parser_state_t* pgls, std::int32_t value);
void hpgl_args_add_real(hpgl_parser_state_t* pgls, double value);
int hpgl_call(hpgl_parser_state_t* pgls, pcl_state_t* pcs, const hpgl_command_def_t* def);

}  // namespace corvane
