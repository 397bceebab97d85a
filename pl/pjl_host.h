// Host services of PJL: the two volume directories of the PJL file system,
// file operations confined to them, the font-directory probe and the
// environment.  This is the only file of PJL that calls the operating
// system directly.
//
// Every file operation names a volume (0 or 1) and a path relative to the
// volume's directory, with "/" between its items.  The volume directory must
// be a real directory owned by this process's user and writable by nobody
// else; it is created owner-only (0700).  The relative path is walked one item at a time from the volume
// directory without following symbolic links, so that nothing outside the
// volume can be reached through a link, a ".." item or an absolute name.
#pragma once

#include <cstdint>
#include <cstdio>

namespace corvane {

inline constexpr int pjl_volume_count = 2;
// Longest host path built for a PJL file (with its terminator).
inline constexpr std::uint32_t pjl_host_path_size = 512;

// The directories of the volumes "0:" and "1:"; "/tmp/pjl0" and "/tmp/pjl1"
// unless changed by pjl_set_volume_root.
const char* pjl_volume_root(int volume);
// Replaces a volume's directory (an internal setting used by tests); none
// restores the default.  The name must be absolute and shorter than 256
// bytes, else nothing changes and -1 is returned.
int pjl_set_volume_root(int volume, const char* root);

// 1 when a relative path is acceptable: no empty name, no leading "/", no
// "." or ".." item, no item longer than 255 bytes.  Empty items ("a//b") are
// allowed and skipped.  An empty path names the volume itself.
bool pjl_host_relative_path_ok(const char* rel);

// 1 when a volume's directory exists and may be used, 0 when it does not
// exist, -1 when it exists but is refused: a link, not a directory, owned by
// another user, or writable by group or others.
int pjl_host_volume_state(int volume);
// Creates the volume directory owner-only when absent; 0 when it exists (or
// was made) as a directory owned by this user and not a link, else -1.
int pjl_host_volume_init(int volume);
// Creates a directory (owner-only) inside a volume; 0 or -1.
int pjl_host_mkdir(int volume, const char* rel);
// Removes a file (not a directory, not a link) inside a volume; 0 or -1.
int pjl_host_unlink(int volume, const char* rel);

// What pjl_host_open_write found or did.
enum pjl_host_open_result : int {
    pjl_host_opened = 0,
    pjl_host_opened_replacing = 1,   // an existing file was replaced
    pjl_host_open_failed = -1,
    pjl_host_open_refused = -2,      // a link, or not a regular file, in the way
};
// Opens a file of a volume for writing, owner-only, never through a link;
// appending to a file with more than one name is refused.
// Without `append` an existing file is replaced by a new one; with `append`
// writing goes to its end (the file is created when absent).  The file is
// stored in *file.
int pjl_host_open_write(int volume, const char* rel, bool append, std::FILE** file);

// Opens a regular file of a volume for reading (never through a link, nor
// a file with more than one name); its size in *size.  None on failure; then
// *refused, when given, tells whether a file was there but refused.
std::FILE* pjl_host_open_read(int volume, const char* rel, std::int64_t* size, bool* refused = nullptr);

// Calls `entry` with each name of a directory of a volume ("." and ".."
// excepted).  0, or -1 when the directory cannot be opened.
int pjl_host_list_dir(int volume, const char* rel, void (*entry)(void* data, const char* name), void* data);

// Searches a volume's tree for a regular file whose last item equals `name`
// (case-sensitive); entries ending in "." are skipped, links are never
// followed and the walk stops 16 levels deep.  A later match replaces an
// earlier one.  1 with the relative path in `result` (of `result_size`
// bytes), else 0.
int pjl_host_search(int volume, const char* name, char* result, std::uint32_t result_size);

// 1 when the directory part of `pattern` holds a regular file whose name
// begins with the rest of `pattern` (the pattern is a directory name
// followed by "*", without the "*").  Names of I/O devices ("%rom%...") go
// to the probe installed with pjl_set_device_dir_probe, none by default.
int pjl_host_dir_has_files(const char* pattern);
using pjl_device_dir_probe_t = int (*)(const char* pattern);
void pjl_set_device_dir_probe(pjl_device_dir_probe_t probe);

// The value of an environment variable, or none.
const char* pjl_host_getenv(const char* name);

}  // namespace corvane
