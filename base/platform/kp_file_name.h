// File-name syntax of the host system and the wildcard directory walker.
//
// Names use "/" as their only separator.  The procedures here answer the
// syntax questions (root, separator, "." and ".." items), reduce and combine
// names, and walk directories for the paths that match a pattern containing
// "*" and "?" wildcards.  The "%os%" I/O device enumerates through the walker,
// and the scratch-file code tests prefixes with these procedures.
#pragma once

#include <cstdint>

namespace corvane {

struct kq_memory_t;

// --- Syntax ----------------------------------------------------------------

// 1 when the name is not empty and begins with "/".
int kp_file_name_root(const char* name, uint32_t length);
int kp_file_name_is_absolute(const char* name, uint32_t length);

// 1 when the byte is "/": a positive length looks at the byte at `pointer`,
// a negative one at the byte before it; 0 for length 0.
int kq_file_name_check_separator(const char* pointer, int length, const char* item);

int kp_file_name_is_parent(const char* item, uint32_t length);   // ".."
int kp_file_name_is_current(const char* item, uint32_t length);  // "."

const char* kp_file_name_separator();
const char* kp_file_name_directory_separator();
const char* kp_file_name_parent();
const char* kp_file_name_current();
int kp_file_name_is_partent_allowed();
int kp_file_name_is_empty_item_meanful();

// Length of the leading run of "." items (cwds) or ".." items (parents): the
// offset where the last examined item begins; 0 for an absolute name.
uint32_t kp_file_name_cwds(const char* name, uint32_t length);
uint32_t kp_file_name_parents(const char* name, uint32_t length);

// Result codes of combination.
enum : int {
    kp_combine_success = 1,
    kp_combine_cannot = 0,      // the result cannot be expressed
    kp_combine_small_buffer = -1,
};

// Combines prefix and name into `buffer` (zero-terminated); on entry *size
// is the buffer's capacity, on success it is the result's length without the
// terminator.  With `no_sibling` the name may not climb out of the prefix.
int kp_file_name_combine(const char* prefix, uint32_t plen, const char* fname, uint32_t flen,
                         bool no_sibling, char* buffer, uint32_t* size);

// Reduces "." and ".." items of a single name.
int kp_file_name_reduce(const char* name, uint32_t length, char* buffer, uint32_t* size);

// --- Directory enumeration ---------------------------------------------------

inline constexpr uint32_t kp_enum_path_max = 1024;  // longest pattern / path

struct kp_file_enum;

// An enumerator for the paths matching `pattern`, or none when the pattern is
// longer than 1024 bytes, holds a zero byte, or memory fails.
kp_file_enum* kp_enumerate_files_init(const char* pattern, uint32_t length, kq_memory_t* memory);

// Copies the next matching path into `buffer` (which must hold 1025 bytes,
// the longest path plus its terminator) and returns its length; at the end
// returns all ones (-1), and the enumerator is then already freed.
uint32_t kp_enumerate_files_next(kp_file_enum* pfen, char* buffer, uint32_t size);

// Frees the enumerator and everything it holds (open directories included).
void kp_enumerate_files_close(kp_file_enum* pfen);

}  // namespace corvane
