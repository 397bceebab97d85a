// The platform layer: the only code that touches the operating system's
// files, environment and clocks (threads live in base/core/sync.h).
//
// Files are C library streams with 64-bit offsets.  Scratch files are made
// with exclusive creation and permissions 0600, so an existing file (or a
// link planted in a shared temporary directory) is never opened in its place.
#pragma once

#include <cstdint>
#include <cstdio>

namespace corvane {

struct kq_memory_t;

// Longest file name the platform layer builds, with its terminator.
inline constexpr uint32_t kp_file_name_sizeof = 260;

// --- Environment and system -------------------------------------------------

// 1: the variable is absent (an empty string is stored when *size > 0, and
//    *size becomes 1);
// 0: the value (with its terminator) fitted into `buffer`;
// -1: the value is too long, nothing is copied.
// For 0 and -1, *size becomes the value's length + 1.
int kp_getenv(const char* name, char* buffer, int* size);

// No default paper size on this platform: 1, an empty string, *size = 1.
int kp_defaultpapersize(char* buffer, int* size);

// The value of "DISPLAY", or none.
const char* kp_getenv_display();

void kp_init();
void kp_exit();
[[noreturn]] void kp_do_exit(int exit_status);
int kp_setmode_binary(std::FILE* file, bool binary);
const char* kp_strerror(int errnum);
int kp_read_macresource(uint8_t* buffer, const char* fname, unsigned long restype,
                        unsigned short id, unsigned long* size);

// No system fonts are offered.
void* kp_enumerate_fonts_init(kq_memory_t* memory);
int kp_enumerate_fonts_next(void* enum_state, char** fontname, char** path);
void kp_enumerate_fonts_free(void* enum_state);

// Time: pdt[0] seconds, pdt[1] nanoseconds.
// User time: the process's and its children's user and system times.
void kp_get_usertime(long* pdt);
// Time of day; on a clock failure a message is written and zero returned.
void kp_get_realtime(long* pdt);

// --- Files -------------------------------------------------------------------

std::FILE* kp_fopen(const char* fname, const char* mode);
std::FILE* kp_fopen_64(const char* fname, const char* mode);
int kp_fseek_64(std::FILE* file, int64_t offset, int whence);
int64_t kp_ftell_64(std::FILE* file);
// Writes the bytes at `offset` of the file without moving its position:
// what is buffered is flushed first, so writes that follow go on where they
// would have.  0, or -1 with nothing said about what reached the file.
int kp_fwrite_at(std::FILE* file, const void* data, std::size_t size, int64_t offset);

// Reads from the file's descriptor, unbuffered; the count read (or -1).
int kp_stdin_read(char* buffer, int size, int interactive, std::FILE* file);

// Output files of devices.  An empty name opens nothing (none).  A name
// beginning with "|" names a command: commands are opened only through the
// "%pipe%" I/O device, so such a name gives none here (kp_close_printer
// closes "|" names with pclose, which must never see a plain file).
std::FILE* kp_open_printer(kq_memory_t* memory, const char* fname, int binary_mode);
std::FILE* kp_open_printer_64(kq_memory_t* memory, const char* fname, int binary_mode);
// pclose for a name beginning with "|", fclose otherwise; the result.
int kp_close_printer(kq_memory_t* memory, std::FILE* file, const char* fname);

// Opens with exclusive creation, permissions 0600: "a" adds append and
// create, "w" write-only, create and truncate, "+" switches to read-write.
// None when the file exists or either step fails.
std::FILE* kp_fopentemp(const char* fname, const char* mode);
std::FILE* kp_fopentemp_64(const char* fname, const char* mode);

// kp_getenv of "TMPDIR", else (when absent) of "TEMP"; the last lookup's result.
int kp_gettmpdir(char* buffer, int* size);

// Creates a unique scratch file named from `prefix` (in the temporary
// directory unless the prefix is absolute) and opens it with `mode`.
// `fname` receives the name and must hold kp_file_name_sizeof bytes.
std::FILE* kp_open_scratch_file(kq_memory_t* memory, const char* prefix, char* fname,
                                const char* mode);
std::FILE* kp_open_scratch_file_64(kq_memory_t* memory, const char* prefix, char* fname,
                                   const char* mode);

// Suffix for untranslated (binary) file modes: empty on this platform.
extern const char kp_fmode_binary_suffix[];

}  // namespace corvane
