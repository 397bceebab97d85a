// The band list's band-file procedures: a small stdio-like file system that
// the band-list writer and reader use for their two files (the command file
// and the block file).  The library's start-up installs the in-memory files
// (clist_memfile.h) as the default; nothing else is ever installed.
//
// A file is named by a short byte string written into the caller's name
// buffer by fopen (clist_file_name_size bytes); the name can be passed on and
// opened again.  Positions and counts are 64-bit.
#pragma once

#include <cstdint>

namespace corvane {

struct kq_memory_t;

// An open band file, as the procedures' own record.
using clist_file_ptr = void*;

// Size of a band-file name buffer, its terminating NUL included.
inline constexpr int clist_file_name_size = 264;

// The band-file procedures, in table order.
struct clist_io_procs_t {
    // Creates a file (empty name, or a mode other than "r..."/"a...") and
    // writes its name into fname, or opens the file fname names: 0 for the
    // file itself, 1 for a reader instance of a file that is still open.
    int (*fopen)(char fname[clist_file_name_size], const char* fmode, clist_file_ptr* pcf, kq_memory_t* mem,
                 kq_memory_t* data_mem, bool ok_to_compress);
    // Closes a file, keeping its contents unless delete_file is set.
    int (*fclose)(clist_file_ptr cf, const char* fname, bool delete_file);
    // Closes and deletes the file a name refers to.
    int (*unlink)(const char* fname);
    // Bytes written (all of count), or 0 on error (see ferror_code).
    std::int64_t (*fwrite_chars)(const void* data, std::int64_t count, clist_file_ptr cf);
    // Bytes read: count cut to what is left of the file.
    std::int64_t (*fread_chars)(void* data, std::int64_t count, clist_file_ptr cf);
    // Keeps enough blocks aside to write `bytes` more after memory runs out.
    int (*set_memory_warning)(clist_file_ptr cf, std::int64_t bytes);
    // The file's error code: 0, 1 (a reserve block was used) or negative.
    int (*ferror_code)(clist_file_ptr cf);
    std::int64_t (*ftell)(clist_file_ptr cf);
    // Back to position 0; with discard_data the file is emptied.  A failure
    // is recorded in the error code.
    void (*rewind)(clist_file_ptr cf, bool discard_data, const char* fname);
    // whence 0: absolute, 1: from the position, 2: back from the end.  0 or -1.
    int (*fseek)(clist_file_ptr cf, std::int64_t offset, int whence, const char* fname);
};
static_assert(sizeof(clist_io_procs_t) == 10 * sizeof(void (*)()), "10 band-file procedures");

}  // namespace corvane
