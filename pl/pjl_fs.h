// The PJL file system: the volumes "0:" and "1:" on two host directories
// (pjl_host.h), PJL file names, the checks every operation makes and the
// named resources that the language interpreters read.
//
// A PJL file name is a quoted word such as "0:\fonts\a.ttf": the volume,
// then the path with backslashes between its items.  A name is accepted only
// when it stays inside its volume: no "..", no "." item, nothing glued to
// the volume ("0:x"), no symbolic link on the way.  Any other name writes
// "illegal path name %s\n" and the operation does nothing.
#pragma once

#include <cstdint>
#include <cstdio>

namespace corvane {

struct pjl_state;

// Largest file a download may declare, and the largest named resource read.
inline constexpr std::int64_t pjl_fs_max_file_size = 64LL * 1024 * 1024;

// Converts a quoted PJL name to the host path: the volume's directory
// followed by the characters after the volume, each backslash turned into
// "/" and double quotes dropped.  `out` is empty (and -1 returned) when the
// name does not begin with a double quote, is 2 characters or shorter, has
// no "0:" or "1:" after the quote, or does not fit.
int pjl_parsed_filename_to_string(char* out, std::uint32_t out_size, const char* name);

// Checks a host path before an operation: it must lie inside a volume
// ("illegal path name %s\n" otherwise), no download may be in progress and
// the current "disklock" may not be "on".  0, or -1.
int pjl_verify_file_operation(pjl_state* state, const char* path);

// Reads a download SIZE: 0 with the value for a decimal number from 0 to
// INT32_MAX, else -1.
int pjl_parse_size(const char* text, std::int64_t* size);

// Opens the named file for a download of `size` bytes: replaced by a new
// file, or, with `append`, extended at its end.  None on failure (a message
// says why).
std::FILE* pjl_setup_file_for_writing(pjl_state* state, const char* name, std::int64_t size, bool append);

// Writes the path of each entry of a directory with "%s\n" to the error
// output; -1 when the name is refused or the directory cannot be read.
int pjl_fsdirlist(pjl_state* state, const char* name, int entry, int count);
// Creates a directory in a volume; 0 or -1.
int pjl_fsmkdir(pjl_state* state, const char* name);
// Creates a volume's directory (the name is the volume, as "0:"); 0 or -1.
int pjl_fsinit(pjl_state* state, const char* name);
// Removes a file; 0 or -1.
int pjl_fsdelete(pjl_state* state, const char* name);
// Not provided: -1.
int pjl_fsquery(pjl_state* state);
int pjl_fsupload(pjl_state* state);

// Searches a volume's tree for a file named `name` (its last item, compared
// exactly); 1 with its path relative to the volume in `result`, else 0.
int pjl_search_for_file(pjl_state* state, int volume, const char* name, char* result, std::uint32_t result_size);
// Opens the named file of volume 0, else of volume 1, for reading; its size
// in *size.  None when absent.
std::FILE* get_fp(pjl_state* state, const char* name, std::int64_t* size);

// Size of a named resource, 0 when absent (or larger than
// pjl_fs_max_file_size).
long pjl_get_named_resource_size(pjl_state* state, const char* name);
// Reads a named resource into `buffer` of `buffer_size` bytes: 0 when read
// in full or absent; -1 when the file does not fit the buffer or the read
// fell short.
int pjl_get_named_resource(pjl_state* state, const char* name, std::uint8_t* buffer, long buffer_size);

}  // namespace corvane
