// File streams: streams whose buffer is filled from, or emptied into, a C
// library file; opening a device file as a stream; and a small interface that
// mirrors fopen/fread/fseek/ftell/fclose over streams so that names on any
// I/O device (above all "%rom%") can be read the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/memory/memory.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"

namespace corvane {

// Buffer size of files opened by name.
inline constexpr uint32_t file_default_buffer_size = 2048;
// sub_limit of a stream that covers the whole file.
inline constexpr int64_t file_sub_unlimited = INT64_MAX;

extern const stream_procs s_file_read_procs;
extern const stream_procs s_file_write_procs;

// Constructors over a file the caller opened and a buffer it supplies.
// sread_file probes whether the file can be positioned.
void sread_file(stream* s, std::FILE* file, uint8_t* buf, uint32_t len);
// Standard output is never seekable; other files are.
void swrite_file(stream* s, std::FILE* file, uint8_t* buf, uint32_t len);
// Write plus append, positioned at the end of the file.
void sappend_file(stream* s, std::FILE* file, uint8_t* buf, uint32_t len);
// Limits a seekable read stream to `length` bytes from `start`; -2 when the
// stream is not a plain seekable read file or already limited.
int sread_subfile(stream* s, int64_t start, int64_t length);

int s_file_available(stream* s, int64_t* pl);
int s_file_read_seek(stream* s, int64_t pos);
int s_file_write_seek(stream* s, int64_t pos);
int s_file_write_flush(stream* s);
int s_file_write_close(stream* s);
int s_file_read_close(stream* s);
int s_file_read_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_file_write_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_file_switch(stream* s, bool writing);

// --- Opening device files as streams --------------------------------------------

using iodev_proc_fopen_t = int (*)(kx_io_device* iodev, const char* fname, const char* access,
                                   std::FILE** pfile, char* rfname, uint32_t rnamelen);

// A disabled stream record ready for a file.
stream* file_alloc_stream(kq_memory_t* mem, const char* cname);

// Allocates the record and its buffer (0 means the default size) and copies
// the name, NUL-terminated, into the buffer, so that the buffer serves as the
// name for the open call.  `fmode` receives the access text plus the binary
// suffix (it must hold 4 bytes; a longer access text gives -9).  -13 when
// the name does not fit in the buffer, -25 when memory fails.
int file_prepare_stream(const char* fname, uint32_t len, const char* access, uint32_t buffer_size,
                        stream** ps, char fmode[4], kq_memory_t* mem);

// Prepares a stream and opens the file through the device's fopen (the
// device defaults to "%os%").  An empty name returns 0 with the prepared,
// still disabled stream.
int file_open_stream(const char* fname, uint32_t len, const char* access, uint32_t buffer_size,
                     stream** ps, kx_io_device* iodev, iodev_proc_fopen_t fopen_proc,
                     kq_memory_t* mem);

// Completes a prepared stream over an open file: 'r' reads (a terminal with
// a one-byte buffer), 'w' writes, 'a' appends; a second character '+' lets
// the file be switched between reading and writing.
int file_init_stream(stream* s, std::FILE* file, const char* fmode, uint8_t* buffer,
                     uint32_t buffer_size);

// Close of streams opened by file_open_stream: closes the file, frees the
// buffer and the temporary streams below it.  The record stays with its owner.
int file_close_file(stream* s);
int file_close_disable(stream* s);
int file_close_finish(stream* s);

// --- The stdio-like interface --------------------------------------------------------

// Opens a file by name ("%rom%fonts/x.ttf", "/tmp/x", ...) for reading.
// Names are data here: they never reach a command-line-only device.
stream* sfopen(const char* path, const char* mode, kq_memory_t* mem);
// Whole items read (bytes read / item size).
size_t sfread(void* ptr, size_t size, size_t count, stream* s);
// The next byte, or -1 at end of data or on error.
int sfgetc(stream* s);
int64_t sftell(stream* s);
// whence 0: from the start, 1: from the current position, 2: from the end.
int sfseek(stream* s, int64_t offset, int whence);
int srewind(stream* s);
int sfeof(stream* s);    // -1 at end of data, else 0
int sferror(stream* s);  // -1 after an error, else 0
// Closes the stream and frees its record.
int sfclose(stream* s);

}  // namespace corvane
