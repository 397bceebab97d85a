// The PCL5 byte parser: control codes, two-character escape sequences,
// parameterised (and combined) escape sequences, printable text runs,
// two-byte characters of the current text parsing method, command data and
// display-functions mode.  Buffer ends may fall anywhere: the parser keeps its
// state between calls and leaves unread what it cannot decide on yet.
//
// Commands are found through the command index: one byte per cell naming a
// definition number, with cells for the control codes 0-32, the two-character
// escapes ESC '0' .. ESC '~', and for each of the five parameter classes
// ('%', '&', '(', ')', '*') 32 group rows of 31 final characters.
#pragma once

#include <cstdint>

#include "pl/pl_cursor.h"

namespace corvane {

struct kq_memory_t;
struct pcl_state_t;
struct hpgl_parser_state_t;

// ---- Values and arguments ---------------------------------------------------------

enum : std::uint32_t {
    pcv_int = 1,     // an integer digit was seen
    pcv_float = 2,   // a decimal point was seen
    pcv_neg = 4,     // a minus sign was seen
    pcv_pos = 8,     // a plus sign was seen
};

struct pcl_value_t {
    std::uint32_t type;   // pcv_ flags
    std::uint32_t i;      // integer part (wraps on overflow)
    float fraction;
};

struct pcl_args_t {
    pcl_value_t value;
    std::uint8_t* data;     // the command's data bytes, or none
    bool data_on_heap;      // data is a heap buffer the parser frees
    std::uint8_t command;   // final character (uppercase) or the printed byte
    double scale;           // divisor of the next fraction digit
};

// The integer part with its sign; parts beyond the int range saturate
// rather than change sign.
inline int int_value(const pcl_args_t* args)
{
    const std::int64_t i = args->value.i;
    const std::int64_t v = (args->value.type & pcv_neg) ? -i : i;
    return v > 2147483647 ? 2147483647 : static_cast<int>(v);
}
inline std::uint32_t uint_value(const pcl_args_t* args) { return args->value.i; }
float float_value(const pcl_args_t* args);
// The value as a double (float_value without the rounding to float).
double double_value(const pcl_args_t* args);
inline bool arg_is_present(const pcl_args_t* args) { return args->value.type != 0; }

// ---- Command definitions ----------------------------------------------------------

using pcl_command_proc_t = int (*)(pcl_args_t* args, pcl_state_t* pcs);

// Action bits (only the low byte is used).
enum : std::uint16_t {
    pca_neg_clamp = 0,          // a negative value becomes 0
    pca_neg_ok = 1,             // (any of bits 0-1) a negative value is passed
    pca_neg_error = 2,
    pca_neg_ignore = 3,
    pca_big_clamp = 0,          // an integer part above 32767 becomes 32767
    pca_big_ok = 4,             // (any of bits 2-3) large values are passed
    pca_big_error = 8,
    pca_big_ignore = 12,
    pca_byte_data = 0x10,       // the value counts data bytes after the command
    pca_raster_graphics = 0x20, // allowed in raster graphics mode
    pca_in_macro = 0x40,        // executed while a macro is being defined
    pca_in_rtl = 0x80,          // executed under the RTL personality
};

struct pcl_command_definition_t {
    pcl_command_proc_t proc;
    std::uint16_t actions;
};

// ---- The command index ------------------------------------------------------------

inline constexpr int pcl_num_classes = 5;
inline constexpr int pcl_num_groups = 32;
inline constexpr int pcl_num_finals = 31;     // '@' .. '^'
inline constexpr int pcl_max_definitions = 255;

struct pcl_command_index_t {
    std::uint8_t control[33];                                        // codes 0..32
    std::uint8_t escape[79];                                         // ESC '0' .. ESC '~'
    std::uint8_t classes[pcl_num_classes][pcl_num_groups][pcl_num_finals];
    int count;                                                       // numbers in use
    const pcl_command_definition_t* definitions[pcl_max_definitions + 1];   // [0] unused
};

// The class number of a parameter character '!' .. '/' (0 = none).
int pcl_escape_class(int c);

// ---- Parser state ---------------------------------------------------------------

enum pcl_scan_type : int {
    pcl_scanning = 0,
    pcl_scanning_param = 1,
    pcl_scanning_display = 2,
    pcl_scanning_data = 3,
};

// Command data is collected into a buffer that grows with the bytes that
// arrive; a count above this limit is skipped (its bytes are read and
// dropped, the command is not run).
inline constexpr std::uint32_t pcl_max_command_data = 16u * 1024u * 1024u;

struct pcl_parser_state_t {
    int scan_type;
    pcl_args_t args;
    std::uint8_t param_class;            // '!' .. '/' of the current sequence
    std::uint8_t param_group;            // 0x60 .. 0x7e, or 0 when none
    std::uint32_t data_pos;              // data bytes collected so far
    std::uint32_t data_capacity;         // size of the heap buffer
    bool data_skip;                      // the count was over the limit: drop the data
    hpgl_parser_state_t* hpgl_parser_state;
    pcl_command_index_t* definitions;
    kq_memory_t* memory;                 // where command data is collected
};

// ---- Operations -------------------------------------------------------------------

// Consumes bytes of the window; 0, a positive value, or a negative error.
int pcl_process(pcl_parser_state_t* pst, pcl_state_t* pcs, pl_read_window_t* cursor);
// Runs a data command whose bytes all arrived with the last byte of the
// input (it would otherwise wait for a next call that never comes).  0 or
// the command's error.
int pcl_process_pending_data(pcl_parser_state_t* pst, pcl_state_t* pcs);
// Back to scanning, no data pending (frees a half-collected data buffer).
int pcl_process_init(pcl_parser_state_t* pst);
// Frees the command index.  0.
int pcl_parser_shutdown(pcl_parser_state_t* pst, kq_memory_t* memory);
// Initial and printer resets clear the HP-GL/2 hook.
void pcparse_do_reset(pcl_state_t* pcs, int type);

// Allocates and clears the index (stored in the parser and in pcs); -1 on failure.
int pcl_init_command_index(pcl_parser_state_t* pst, pcl_state_t* pcs);
// Registration: 0, or -13 when a 256th distinct definition would be needed
// (the cell is left as it was).
int pcl_register_command(std::uint8_t* cell, const pcl_command_definition_t* definition,
                         pcl_parser_state_t* pst);
int pcl_define_control_command(int code, const pcl_command_definition_t* definition, pcl_parser_state_t* pst);
int pcl_define_escape_command(int c, const pcl_command_definition_t* definition, pcl_parser_state_t* pst);
int pcl_define_class_command(int cls, int group, int command, const pcl_command_definition_t* definition,
                             pcl_parser_state_t* pst);
struct pcl_grouped_command_definition_t {
    char group;
    char command;
    pcl_command_definition_t definition;
};
// The array ends at the first entry whose command character is 0.
int pcl_define_class_commands(int cls, const pcl_grouped_command_definition_t* defs, pcl_parser_state_t* pst);
// Class 0: the two-character escape of `command`; else the class character.
const pcl_command_definition_t* pcl_get_command_definition(const pcl_parser_state_t* pst, int cls, int group,
                                                           int command);

// Appends the bytes after `from` through `to` to the macro being defined.
int append_macro(const std::uint8_t* from, const std::uint8_t* to, pcl_state_t* pcs);

// Text parsing methods: a byte b leads a two-byte character when
// low1 <= b <= high2 and (b <= high1 or b >= low2).
struct pcl_text_parsing_method_t {
    std::uint8_t low1, high1, low2, high2;
};
extern const pcl_text_parsing_method_t pcl_tpm_0;
extern const pcl_text_parsing_method_t pcl_tpm_21;
extern const pcl_text_parsing_method_t pcl_tpm_31;
extern const pcl_text_parsing_method_t pcl_tpm_38;
inline bool pcl_is_2byte_lead(const pcl_text_parsing_method_t* tpm, std::uint8_t b)
{
    return tpm && b >= tpm->low1 && b <= tpm->high2 && (b <= tpm->high1 || b >= tpm->low2);
}

}  // namespace corvane
