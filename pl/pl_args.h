// The argument reader: the program's arguments one at a time, from argv and
// from argument files.
//
// An argument that begins with '@' names a file whose contents are split into
// further arguments; such files may name further files, up to 10 sources
// open at once.  In a file, white space separates arguments, a double quote
// opens or closes a quoted stretch (the quote itself is not kept), a '#' at
// the start of a line begins a comment that runs to the line end, and a
// backslash before a line end joins the two lines.  An argument holds at most
// 2047 characters.
//
// Every error writes its message to the error output, sets the caller's code
// to -100 and yields no argument.
#pragma once

#include <cstdio>

namespace corvane {

struct kq_memory_t;

inline constexpr int arg_depth_max = 10;      // open sources, innermost last
inline constexpr int arg_str_max = 2048;      // argument buffer, terminator included

// Opens an argument file by name; none when it cannot be opened.
using arg_fopen_proc = std::FILE* (*)(const char* fname, void* fopen_data);

// One open source: an argument file or a string in memory.
struct arg_source {
    bool is_file;
    std::FILE* file;           // is_file
    const char* str;           // !is_file: the next character to read
    bool parsed;               // !is_file: the whole string is one argument
    char* chars;               // !is_file: the string to free, or none
    kq_memory_t* memory;       // what `chars` came from; none: not to be freed
};

struct arg_list {
    bool expand_ats;           // '@' arguments name argument files
    arg_fopen_proc arg_fopen;
    void* fopen_data;
    char** arg_vector;         // argv elements not yet read
    int arg_count;
    int depth;                 // open sources
    char current_arg[arg_str_max];
    arg_source sources[arg_depth_max];
};

// Reads argv[1] .. argv[argc - 1], with '@' expansion on.
void arg_init(arg_list* list, char** argv, int argc, arg_fopen_proc arg_fopen, void* fopen_data);
// The next argument, or none when no argument is left or on error (then
// *code is -100 and a message has been written).  The text stays valid until
// the next call.
const char* arg_next(arg_list* list, int* code);
// A copy of text in memory ("arg_copy"); none with a message when out of memory.
char* arg_copy(const char* text, kq_memory_t* memory);
// Closes every open source (files closed, owned strings freed).
void arg_finit(arg_list* list);
// Opens a string source (the whole string is one argument when `parsed`);
// `memory`, when given, frees the string once read.  0, or 1 with a message
// when 10 sources are open already.
int arg_push_memory_string(arg_list* list, char* text, bool parsed, kq_memory_t* memory);

}  // namespace corvane
