// The "%rom%" I/O device: the read-only file system compiled into the
// program (layout in romfs_format.h).
//
// Files open as seekable read streams that decompress one 16384-byte block
// at a time into a buffer of one block plus 256 bytes; each open file keeps
// only its current block.  A read may start anywhere in a block: the block
// is inflated from its start and the bytes before the read position are
// skipped.  Names are compared exactly (case-sensitive).
#pragma once

#include <cstdint>

#include "base/memory/memory.h"
#include "base/stream/iodev.h"
#include "base/stream/romfs_format.h"
#include "base/stream/stream.h"

namespace corvane {

// Buffer of a %rom% stream: one block plus 256 bytes.
inline constexpr uint32_t romfs_buffer_size = romfs_block_size + 256;

// The device state: which image the device reads (the compiled-in one
// unless romfs_use_image pointed it elsewhere) and its build time.
struct kq_romfs_state {
    int32_t reserved;
    const unsigned char* const* image;  // nodes, ended by none
    int64_t buildtime;
};
extern const kq_struct_type_t st_romfs_state;  // "romfs_state"

struct romfs_file_enum {
    char* pattern;     // NUL-terminated copy
    uint32_t patlen;
    int32_t index;     // the next node to try
    kq_memory_t* memory;
    const unsigned char* const* image;
};
extern const kq_struct_type_t st_romfs_file_enum;  // "romfs_file_enum"

extern const stream_procs s_block_read_procs;

int romfs_init(kx_io_device* iodev, kq_memory_t* mem);
int romfs_open_file(kx_io_device* iodev, const char* fname, uint32_t namelen, const char* access,
                    stream** ps, kq_memory_t* mem);
int romfs_file_status(kx_io_device* iodev, const char* fname, struct stat* pstat);
void* romfs_enumerate_files_init(kx_io_device* iodev, const char* pat, uint32_t patlen,
                                 kq_memory_t* mem);
uint32_t romfs_enumerate_next(void* pfen, char* buf, uint32_t buflen);
void romfs_enumerate_close(void* pfen);

int s_block_read_available(stream* s, int64_t* pl);
int s_block_read_seek(stream* s, int64_t pos);
int s_block_read_close(stream* s);
int s_block_read_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// The bytes of the file open on `s`, in place, when `s` is a "%rom%" file
// stored without compression and open on the whole file: a pointer into the
// image (valid as long as the image) and the file's length.  false for any
// other stream, which must be read.
bool romfs_stream_bytes(const stream* s, const uint8_t** pdata, uint32_t* psize);

// Points an initialised "%rom%" device at another image (tests pack their
// own).  The image must outlive the device's use of it.
void romfs_use_image(kx_io_device* iodev, const unsigned char* const* image, int64_t buildtime);

}  // namespace corvane
