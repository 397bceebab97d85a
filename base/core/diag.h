// Diagnostic output: formatted writes to the standard output and error output
// of a library context, the program identification written ahead of internal
// fault messages, source-line prefixes, debug dumps, and the 128 debug flags.
//
// Every formatted write goes through a 1024-byte buffer: a text of 1023 bytes
// or fewer is written whole; a longer one is cut to 1023 bytes and followed by
// "\n*** Previous line has been truncated.\n".  Writes go to the context's
// callbacks when set, otherwise to its files, which are flushed after each
// write.  The `_nomem` writers use the process-wide memory `mem_err_print`
// (see lib_ctx.h); with no such memory they write to the process's stderr.
#pragma once

#include <cstdint>

namespace corvane {

struct kq_memory_t;

// Size of the formatting buffer and the notice that follows a cut line.
inline constexpr int kq_diag_buffer_size = 1024;
inline constexpr const char kq_diag_truncation_notice[] = "\n*** Previous line has been truncated.\n";

// Formatted output; each returns the full formatted length (before any cut).
int errprintf(const kq_memory_t* memory, const char* format, ...) __attribute__((format(printf, 2, 3)));
int errprintf_nomem(const char* format, ...) __attribute__((format(printf, 1, 2)));
int outprintf(const kq_memory_t* memory, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Raw writes: return the count written or the callback's result; 0 for length 0.
int errwrite(const kq_memory_t* memory, const char* bytes, int length);
int errwrite_nomem(const char* bytes, int length);
int outwrite(const kq_memory_t* memory, const char* bytes, int length);
void errflush(const kq_memory_t* memory);
void errflush_nomem();
void dflush();
void outflush(const kq_memory_t* memory);

// Program identification: "name rev: " (revision as "%d.%02d"), or "name: "
// when the revision is 0; nothing when the name is none.
void eprintf_program_ident(const char* program_name, long revision_number);
void emprintf_program_ident(const kq_memory_t* memory, const char* program_name, long revision_number);
// To standard output, without the colon.
void printf_program_ident(const kq_memory_t* memory, const char* program_name, long revision_number);
// "file(line): " to the process-wide error output.
void lprintf_file_and_line(const char* file, int line);
// Only with debug flag '/': "%10s(%4d): " with the file's base name.
void dprintf_file_and_line(const char* file, int line);

// An internal-fault message on the process-wide error output: program
// identification, "file(line): ", then the formatted message.
int eprintf_fault(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same on the error output of a memory's context.
int emprintf_fault(const kq_memory_t* memory, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// ---- Debug flags -------------------------------------------------------

// One byte per character code 0-127; nonzero means on.  All clear at start.
extern std::uint8_t kq_debug[128];

// The flag of a character; for a lower-case letter the upper-case letter's
// flag also counts.
int kq_debug_c(int c);
// Sets (value 255) or clears (0) the flags of the characters of a string,
// each taken modulo 128: what the "-Z" option does.
void kq_debug_set_flags(const char* chars, bool on);
// Clears all 128 flags.
void kq_debug_clear_all();

// ---- Debug dumps (process-wide error output) -----------------------------

void debug_print_string(const std::uint8_t* bytes, unsigned count);
void debug_print_string_hex(const std::uint8_t* bytes, unsigned count);
void debug_dump_bytes(const std::uint8_t* from, const std::uint8_t* to, const char* title);
void debug_dump_bitmap(const std::uint8_t* bits, unsigned raster, unsigned height, const char* title);

}  // namespace corvane

// Debug-only formatted output to the process-wide error output.
#define dlprintf(...) ::corvane::errprintf_nomem(__VA_ARGS__)
