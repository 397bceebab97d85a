// The PJL parser and environment.
//
// PJL frames every job: the driver offers each input buffer to PJL first,
// and PJL executes the lines that begin "@PJL" until it meets one that does
// not.  It keeps two tables of job variables (the defaults, for the whole
// run, and the current ones, copied from the defaults at every job start),
// two tables of font sources, the registry of permanent soft-font numbers
// and a small file system on two host directories (pjl_fs.h).
//
// Nothing here writes a reply to the host: unknown commands and malformed
// settings are ignored.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pl/pl_cursor.h"

namespace corvane {

struct kq_memory_t;

inline constexpr int pjl_line_max = 80;        // characters kept of a line
inline constexpr int pjl_word_max = 256;       // longest token
inline constexpr int pjl_envvar_rows = 25;
inline constexpr int pjl_fontsource_rows = 10;

// One job variable; the first row with an empty name ends a table.
struct pjl_envvar_t {
    char var[pjl_word_max + 1];
    char value[pjl_word_max + 1];
};

// One font source; the first row with an empty designator ends a table.  A
// non-empty `fontnumber` means the source holds fonts.
struct pjl_fontsource_t {
    char designator[3];                       // "I", "C1", ...
    char pathname[pjl_word_max + 1];          // ";"-separated directories
    char fontnumber[pjl_word_max + 1];
};

// Tokens of a PJL line.
enum pjl_token_type_t : int {
    LINE_END = 0,
    SET = 1,
    DEFAULT = 2,
    EQUAL = 3,
    VARIABLE = 4,
    UNDEFINED = 5,
    PREFIX = 8,         // "@PJL"
    INITIALIZE = 9,
    RESET = 10,         // has an action but no keyword
    INQUIRE = 11,
    DINQUIRE = 12,
    ENTER = 13,
    ENTRY = 15,
    COUNT = 16,
    OFFSET = 17,
    FSDOWNLOAD = 18,
    FSAPPEND = 19,
    FSDELETE = 20,
    FSDIRLIST = 21,
    FSINIT = 22,
    FSMKDIR = 23,
    FSQUERY = 24,
    FSUPLOAD = 25,
    BINARY = 26,        // "FORMAT:BINARY"
    NAME = 27,
    SIZE = 28,
    VOLUME = 29,
    DISKLOCK = 30,
};

struct pjl_state {
    char line[pjl_line_max + 1];   // the current line
    int pos;                       // length while reading, next token while parsing
    std::int64_t bytes_to_write;   // download bytes still expected
    std::FILE* fp;                 // the file being written, or none
    int bytes_to_read;             // always 0: no upload
    pjl_envvar_t* defaults;        // "pjl_defaults"
    pjl_envvar_t* envir;           // "pjl_envir"
    pjl_fontsource_t* font_defaults;   // "pjl_font_defaults"
    pjl_fontsource_t* font_envir;      // "pjl_font_envir"
    char* environment_font_path;   // PCLFONTSOURCE, or none ("pjl_font_path")
    std::uint32_t environment_font_path_size;
    kq_memory_t* mem;
};

// ---- State ------------------------------------------------------------------

// A new state with the factory tables; none when memory is short.
pjl_state* pjl_process_init(kq_memory_t* memory);
// Frees the tables, the PCLFONTSOURCE copy and the state (closing a download
// still open).
void pjl_process_destroy(pjl_state* state, kq_memory_t* memory);
// Start of a job: the current tables become copies of the defaults.
void pjl_set_init_from_defaults(pjl_state* state);
// The RESET action: the same copy, on command.
void pjl_reset_environment(pjl_state* state);
// Ends a download still in progress: an open file is closed with what has
// arrived (a warning says how many bytes are missing) and data still to be
// skipped after a refused download is no longer skipped.  Called at every
// job start, so that a download never reaches into the next job.
void pjl_end_download(pjl_state* state);
// The end of an input file: ends a download still in progress and drops an
// unfinished line, so that nothing of one file swallows the next.
void pjl_end_of_input(pjl_state* state);

// ---- Input ------------------------------------------------------------------

// Consumes input from the window: 0 when it is used up (or only the start
// of a universal exit language sequence or of "@PJL" is left at a line
// start), 1 when a line that is not PJL was met (the window stands before
// it), -1 when writing download data failed.  Data skipped after a refused
// download ends early at a universal exit language sequence.
int pjl_process(pjl_state* state, pl_read_window_t* cursor);
// 1 after consuming input through the next universal exit language
// sequence; 0 when none was found (all consumed but the start of a sequence
// at the end of the window).
int pjl_skip_to_uel(pl_read_window_t* cursor);

// ---- Variables --------------------------------------------------------------

// The current value of a variable (letter case ignored), none when absent.
char* pjl_get_envvar(pjl_state* state, const char* name);
// 0 when equal without regard to letter case, else 1.
int pjl_compare(const char* a, const char* b);
int pjl_vartoi(const char* text);
double pjl_vartof(const char* text);
// Stores a value in the current table, and with `defaults` in the default
// table too; PAPER and ORIENTATION recompute FORMLINES.  1 when the variable
// exists, else 0.
int pjl_set(pjl_state* state, const char* name, const char* value, bool defaults);
// The PCL symbol-set id (number x 32 + letter - 64) of a PJL symbol-set name,
// -1 when it has none.
int pjl_map_pjl_sym_to_pcl_sym(const char* name);

// ---- Font sources -----------------------------------------------------------

// Tries the ";"-separated directories of `path` in order; the first that
// holds a file replaces the whole text of `path` and `path` is returned.
// None (path unchanged) when no directory holds a file.
char* pjl_check_font_path(char* path, kq_memory_t* memory);
// Every source of both tables whose path holds fonts gets font number "0".
void pjl_reset_fontsource_fontnumbers(pjl_state* state);
// The one directory of a font source (PCLFONTSOURCE for every designator
// when set); none when there is no such source or it holds no fonts.
char* pjl_fontsource_to_path(pjl_state* state, const char* designator);
// Moves "fontsource" to the nearest earlier source that holds fonts.
int pjl_set_next_fontsource(pjl_state* state);

// ---- Permanent soft fonts -------------------------------------------------

// The lowest free number 0-255, now taken; 256 when none is free.
int pjl_register_permanent_soft_font_addition(pjl_state* state);
// Frees a number; 1 when the PJL font selection (source "S") had to be reset.
int pjl_register_permanent_soft_font_deletion(pjl_state* state, int number);
// True when a number is registered (for inspection).
bool pjl_permanent_soft_font_registered(int number);

// ---- Factory tables (read only) -------------------------------------------

extern const pjl_envvar_t pjl_factory_defaults[pjl_envvar_rows];
extern const pjl_fontsource_t pjl_fontsource_table[pjl_fontsource_rows];

}  // namespace corvane
