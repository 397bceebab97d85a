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

// ---- Raw bytes ----------------------------------------------------------------------
//
// Commands that read bytes rather than ASCII numbers (LB's text, CO's
// comment, BP's quoted name, DT's terminator, SM's character, PE's encoded
// numbers) read them through these.  A byte is consumed by hpgl_raw_take
// only, and a command records what a consumed byte taught it (in its phase,
// the PE work area or the label buffer) before it reads the next one, so
// that when the buffer ends it returns hpgl_cut_code with every byte it saw
// consumed and, run again with the next buffer, goes on where it stopped.
// Nothing is read twice and nothing is left for the scanner, whatever the
// cuts.
inline constexpr int hpgl_raw_end = -1;        // the buffer is used up
inline constexpr int hpgl_raw_no_input = -2;   // run internally: there are no bytes

// The next byte (0-255), not consumed; or hpgl_raw_end / hpgl_raw_no_input.
inline int hpgl_raw_peek(const hpgl_parser_state_t* pgls)
{
    if (!pgls->p || !pgls->rlimit)
        return hpgl_raw_no_input;
    return pgls->p < pgls->rlimit ? pgls->p[1] : hpgl_raw_end;
}
inline void hpgl_raw_take(hpgl_parser_state_t* pgls) { ++pgls->p; }
// Whether a universal exit sequence (ESC %-12345X) starts at the next byte:
// 1 yes, 0 no, hpgl_raw_end when the buffer ends inside what could still be
// one (the command then stops before the ESC and looks again with more
// input; the sequence is 9 bytes, far below any input window).
int hpgl_raw_at_uel(const hpgl_parser_state_t* pgls);
// Decodes up to `count` encoded polyline numbers into the PE work area,
// consuming each byte it looks at: 0 when all are complete, 1 when the
// buffer ended first (the partial numbers stay in the work area), 2 after
// consuming a byte that is not a digit (the partial numbers stay too; the
// caller decides about the next byte as it does when a buffer begins, so a
// ';' after such a byte is read alike wherever the buffer ends), 3 at an
// ESC (left unread).
int hpgl_raw_encoded(hpgl_parser_state_t* pgls, int count, bool seven_bit);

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
