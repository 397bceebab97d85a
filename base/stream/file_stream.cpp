// File streams over C library files, the generic opening of a device file as
// a stream, the file layer's close, and the stdio-like interface (sfopen and
// its companions) that the profile and font loaders read through.
#include "base/stream/file_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/platform/kp_unix.h"

namespace corvane {

// Connects streams to C library files: reads fill a stream's buffer with fread, writes empty it
// with fwrite, and the two tables here hold the procedures for each direction. sfopen goes through
// the device's open_file or through file_open_stream, which prepares a disabled record, opens the
// file and lets file_init_stream choose the constructor and put file_close_file in front of the
// file-level close. While reading, the FILE runs ahead of the caller, so the logical position
// comes from position plus the place in the buffer. A null s->file marks a closed stream. Closing
// leaves the record itself for its owner to free.
const stream_procs s_file_read_procs = {
    s_file_available,     // available
    s_file_read_seek,     // seek
    s_std_read_reset,     // reset
    s_std_read_flush,     // flush
    s_file_read_close,    // close
    s_file_read_process,  // process
    s_file_switch,        // switch_mode
};

const stream_procs s_file_write_procs = {
    s_std_noavailable,     // available
    s_file_write_seek,     // seek
    s_std_write_reset,     // reset
    s_file_write_flush,    // flush
    s_file_write_close,    // close
    s_file_write_process,  // process
    s_file_switch,         // switch_mode
};

// Must run after s_std_init, because file_modes is copied from the modes set there. It also
// removes any sub-file limit.
static void set_file(stream* s, std::FILE* file) {
    s->file = file;
    s->file_modes = s->modes;
    s->sub_offset = 0;
    s->sub_limit = file_sub_unlimited;
}

void sread_file(stream* s, std::FILE* file, uint8_t* buf, uint32_t len) {
    // Probe seekability; the probe must not leave an error of its own behind.
    const bool had_error = std::ferror(file) != 0;
    // Seeking to the position just reported moves nothing but fails on a pipe, which then gets
    // s_mode_read alone.
    const int64_t pos = kp_ftell_64(file);
    const bool seekable = pos != -1 && kp_fseek_64(file, pos, SEEK_SET) == 0;
    // An error that was set before the probe stays set, so the first s_file_read_process call
    // still reports it.
    if (!had_error) std::clearerr(file);
    s_std_init(s, buf, len, &s_file_read_procs, seekable ? s_mode_read | s_mode_seek : s_mode_read);
    set_file(s, file);
}

void swrite_file(stream* s, std::FILE* file, uint8_t* buf, uint32_t len) {
    s_std_init(s, buf, len, &s_file_write_procs,
               file == stdout ? s_mode_write : s_mode_write | s_mode_seek);
    set_file(s, file);
}

void sappend_file(stream* s, std::FILE* file, uint8_t* buf, uint32_t len) {
    swrite_file(s, file, buf, len);
    // swrite_file has just marked the stream seekable, so both mode fields are replaced here. An
    // append stream has no seek mode.
    s->modes = s_mode_write | s_mode_append;
    s->file_modes = s->modes;
    kp_fseek_64(file, 0, SEEK_END);
    // Positions count from the start of the file, so appending to a 6-byte file starts at 6, not
    // 0.
    s->position = kp_ftell_64(file);
}

// The last range check keeps start + length from overflowing, which s_file_read_process and
// s_file_read_seek rely on when they add to sub_offset.
int sread_subfile(stream* s, int64_t start, int64_t length) {
    if (!s->file || s->modes != (s_mode_read | s_mode_seek) || s->sub_offset != 0 ||
        s->sub_limit != file_sub_unlimited || start < 0 || length < 0 ||
        length > file_sub_unlimited - start)
        return status_error;
    const int64_t cur = stell(s);
    // A reader already inside the range keeps its place and its buffer; otherwise it moves to the
    // start of the range.
    if (cur < start || cur > start + length) {
        if (spseek(s, start) < 0) return status_error;
    }
    // From here on positions are relative to start. With start 100 and the reader at 120, stell
    // gives 20 afterwards.
    s->position -= start;
    s->sub_offset = start;
    s->sub_limit = length;
    return 0;
}

// --- Procedures --------------------------------------------------------------------

int s_file_read_process(stream_state* st, stream_cursor_read*, stream_cursor_write* pw, bool) {
    stream* s = static_cast<stream*>(st);
    std::FILE* file = s->file;
    size_t max_count = size_t(pw->limit - pw->ptr);
    int status = 1;
    if (s->sub_limit != file_sub_unlimited) {
        // Bytes left in the sub-file, measured from where the FILE stands. For offset 100, limit
        // 50 and a FILE at 100, 50 are left, so a 2048-byte request is cut to 50 and returns
        // status_eod along with the data.
        const int64_t left = s->sub_offset + s->sub_limit - kp_ftell_64(file);
        if (left < int64_t(max_count)) {
            max_count = left > 0 ? size_t(left) : 0;
            status = status_eod;
        }
    }
    // A cursor points at the byte before the next one, hence ptr + 1 here and the plain addition
    // of count below.
    const size_t count = max_count ? std::fread(pw->ptr + 1, 1, max_count, file) : 0;
    pw->ptr += count;
    // The error test comes before the end-of-file test, so a failed read is not mistaken for the
    // end of data. Bytes that arrived before the failure are already counted in pw->ptr.
    if (std::ferror(file)) return status_error;
    if (std::feof(file)) return status_eod;
    return status;
}

int s_file_write_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write*, bool) {
    stream* s = static_cast<stream*>(st);
    const size_t count = size_t(pr->limit - pr->ptr);
    // With nothing to write, the FILE is neither touched nor asked for its error state.
    if (count == 0) return 0;
    const size_t written = std::fwrite(pr->ptr + 1, 1, count, s->file);
    // After a short write the cursor moves only past the bytes taken, so the rest remain pending.
    pr->ptr += written;
    return std::ferror(s->file) ? status_error : 0;
}

int s_file_available(stream* s, int64_t* pl) {
    if (!s->file) {  // closed (at its end of data, or by its owner)
        *pl = -1;
        return status_error;
    }
    // For a sub-file this is the distance to its limit, and it caps the answer even when the file
    // goes on.
    const int64_t max_avail = s->sub_limit - stell(s);
    int64_t buf_avail = sbufavailable(s);
    *pl = std::min(max_avail, buf_avail);
    if (s->modes & s_mode_seek) {
        std::FILE* file = s->file;
        // The rest of the file is measured by going to its end and back; the old position must be
        // restored or the next refill would read from the wrong place. In a 5000-byte file with
        // 2048 bytes buffered and 100 consumed, 1948 + (5000 - 2048) = 4900 are available.
        const int64_t pos = kp_ftell_64(file);
        if (kp_fseek_64(file, 0, SEEK_END) != 0) return status_error;
        const int64_t end = kp_ftell_64(file);
        if (kp_fseek_64(file, pos, SEEK_SET) != 0) return status_error;
        buf_avail += end - pos;
        *pl = std::min(max_avail, buf_avail);
        // No bytes left is reported as -1 with a return of 0, which sfseek turns back into zero.
        if (*pl == 0) *pl = -1;
    } else if (*pl == 0 && std::feof(s->file)) {
        *pl = -1;
    }
    return 0;
}

int s_file_read_seek(stream* s, int64_t pos) {
    if (!s->file || !s->buffer) return status_error;  // closed
    // An empty buffer has read_limit at buffer - 1, which makes this 0.
    const int64_t end = s->read_limit - s->buffer + 1;  // bytes buffered
    const int64_t offset = pos - s->position;
    // The offset may equal end: the buffer is then used up and the next read goes on from the
    // FILE, which already stands there. For example, position 2048 with 2048 bytes buffered
    // accepts 4096 without a file seek.
    if (offset >= 0 && offset <= end) {
        s->read_ptr = s->buffer + offset - 1;
        return 0;
    }
    // pos is relative to the sub-file, and pos equal to sub_limit is allowed as its end.
    if (pos < 0 || pos > s->sub_limit || kp_fseek_64(s->file, s->sub_offset + pos, SEEK_SET) != 0)
        return status_error;
    // Marks the buffer empty so that the next read refills it from the new place. Clearing
    // end_status lets a stream that had reached its end be read again.
    s->read_ptr = s->read_limit = s->buffer - 1;
    s->end_status = 0;
    s->position = pos;
    return 0;
}

int s_file_write_seek(stream* s, int64_t pos) {
    // Pending bytes belong at the old position, so they must go out before the FILE moves.
    const int code = sflush(s);
    if (code < 0) return code;
    if (kp_fseek_64(s->file, pos, SEEK_SET) != 0) return status_error;
    s->position = pos;
    return 0;
}

int s_file_write_flush(stream* s) {
    const int code = s_process_write_buf(s, false);
    // A failed fflush is an error too, not a silent success.
    const int fcode = std::fflush(s->file);
    // fflush has run even if emptying the buffer failed, but the earlier failure is the one
    // reported.
    if (code != 0) return code;
    return fcode != 0 ? status_error : 0;
}

// The FILE is closed even when the last bytes could not be written. status_eod from that final
// write does not count as a failure.
int s_file_write_close(stream* s) {
    const int code = s_process_write_buf(s, true);
    const int ccode = s_file_read_close(s);
    // Bytes that could not be written make the close fail.
    if (code < 0 && code != status_eod) return code;
    return ccode;
}

int s_file_read_close(stream* s) {
    std::FILE* file = s->file;
    if (!file) return 0;
    // Cleared before fclose, so the stream counts as closed even if fclose fails, and a second
    // close returns 0 without touching the FILE.
    s->file = nullptr;
    return std::fclose(file) != 0 ? status_error : 0;
}

// Rebuilding the stream as reader or writer keeps what the file layer added
// on top: the replaced close operation and the file name.
int s_file_switch(stream* s, bool writing) {
    // These values are taken first because sread_file and swrite_file set the record up anew.
    // stell must also be read before the flush, while the buffer still describes the position.
    const uint32_t modes = s->file_modes;
    std::FILE* file = s->file;
    const auto close = s->procs.close;
    const stream_string name = s->file_name;
    const int64_t pos = stell(s);
    if (writing) {
        // A direction the file was not opened for is refused before anything in the record
        // changes.
        if (!(modes & s_mode_write)) return status_error;
        // The reader has usually buffered past pos, so the FILE goes back to where the caller
        // stands. C also requires a positioning call between reading and writing the same FILE.
        if (kp_fseek_64(file, pos, SEEK_SET) != 0) return status_error;
        if (modes & s_mode_append) {
            sappend_file(s, file, s->buffer, s->buffer_capacity);
        } else {
            swrite_file(s, file, s->buffer, s->buffer_capacity);
            s->position = pos;
        }
        s->modes = uint8_t(modes);
    } else {
        if (!(modes & s_mode_read)) return status_error;
        if (sflush(s) < 0) return status_error;
        // Moves nowhere, but gives the C library the positioning call it needs between output and
        // input.
        if (kp_fseek_64(file, 0, SEEK_CUR) != 0) return status_error;
        sread_file(s, file, s->buffer, s->buffer_capacity);
        s->modes |= uint8_t(modes & s_mode_append);
        s->position = pos;
    }
    // set_file recorded only the new direction. Without restoring the full set, a "w+" stream
    // turned to reading would refuse to turn back to writing.
    s->file_modes = modes;
    s->procs.close = close;
    s->file_name = name;
    return 0;
}

// --- Opening device files as streams --------------------------------------------------

stream* file_alloc_stream(kq_memory_t* mem, const char* cname) {
    stream* s = s_alloc(mem, cname);
    if (!s) return nullptr;
    s->read_serial = 1;
    s->write_serial = 1;
    s->temp_kind = 0;
    s->foreign_buffer = 0;
    // The record stays disabled until a constructor runs, and sfopen recognises a stream that was
    // never opened by this.
    s_disable(s);
    s->list_prev = nullptr;
    s->list_next = nullptr;
    return s;
}

int file_prepare_stream(const char* fname, uint32_t len, const char* access, uint32_t buffer_size,
                        stream** ps, char fmode[4], kq_memory_t* mem) {
    const size_t alen = std::strlen(access);
    const size_t slen = std::strlen(kp_fmode_binary_suffix);
    // fmode holds three characters and the NUL, which the second memcpy brings along with the
    // suffix.
    if (alen + slen > 3) return kq_error_invalidfileaccess;
    std::memcpy(fmode, access, alen);
    std::memcpy(fmode + alen, kp_fmode_binary_suffix, slen + 1);
    if (buffer_size == 0) buffer_size = file_default_buffer_size;
    // The NUL needs a byte too: a 16-byte buffer takes a name of 15 bytes but not of 16.
    if (len >= buffer_size) return kq_error_limitcheck;
    stream* s = file_alloc_stream(mem, "file_prepare_stream");
    if (!s) return kq_error_vmerror;
    auto* buffer = static_cast<uint8_t*>(kq_alloc_bytes(mem, buffer_size, "file_prepare_stream(buffer)"));
    if (!buffer) {
        kq_free_object(mem, s, "file_prepare_stream");
        return kq_error_vmerror;
    }
    // The buffer doubles as the NUL-terminated name for the open call.
    if (fname && len) std::memcpy(buffer, fname, len);
    buffer[fname ? len : 0] = 0;
    s->buffer = buffer;
    s->buffer_size = buffer_size;
    s->buffer_capacity = buffer_size;
    // Lets file_close_disable skip the file-level close while no file is attached.
    s->saved_close = nullptr;
    *ps = s;
    return 0;
}

int file_open_stream(const char* fname, uint32_t len, const char* access, uint32_t buffer_size,
                     stream** ps, kx_io_device* iodev, iodev_proc_fopen_t fopen_proc,
                     kq_memory_t* mem) {
    if (!iodev) iodev = kq_getiodevice(mem, 0);
    if (!fopen_proc && iodev) fopen_proc = iodev->procs.fopen;
    // Only the three access letters make sense for a file stream.
    if (access[0] != 'r' && access[0] != 'w' && access[0] != 'a') return kq_error_invalidfileaccess;
    char fmode[4];
    int code = file_prepare_stream(fname, len, access, buffer_size, ps, fmode, mem);
    if (code < 0) return code;
    // Without a name there is nothing to open, so the disabled stream goes back to the caller, who
    // now owns the record and its buffer.
    if (!fname || len == 0) return 0;
    stream* s = *ps;
    std::FILE* file = nullptr;
    // The same memory is the name passed in and the space for the name the device returns. The
    // contents are not needed once the file is open, so stream data may overwrite them.
    char* name = reinterpret_cast<char*>(s->buffer);
    code = fopen_proc ? fopen_proc(iodev, name, fmode, &file, name, s->buffer_size)
                      : kq_error_invalidfileaccess;
    if (code < 0) {
        kq_free_object(mem, s->buffer, "file_close(buffer)");
        kq_free_object(mem, s, "file_prepare_stream(stream)");
        *ps = nullptr;
        return code;
    }
    return file_init_stream(s, file, fmode, s->buffer, s->buffer_size);
}

int file_init_stream(stream* s, std::FILE* file, const char* fmode, uint8_t* buffer,
                     uint32_t buffer_size) {
    switch (fmode[0]) {
    case 'a':
        sappend_file(s, file, buffer, buffer_size);
        break;
    case 'r': {
        // A terminal is read a byte at a time, so that nothing typed ahead
        // is swallowed into the buffer.
        struct stat st;
        // Only the size used for filling shrinks; the allocation stays as it was. The test holds
        // for every character device, so /dev/null is read this way too.
        if (fstat(fileno(file), &st) == 0 && S_ISCHR(st.st_mode)) buffer_size = 1;
        sread_file(s, file, buffer, buffer_size);
        break;
    }
    case 'w':
        swrite_file(s, file, buffer, buffer_size);
        break;
    default:
        return kq_error_invalidfileaccess;
    }
    // Adds both directions to file_modes, which s_file_switch consults, while modes keeps the
    // current direction.
    if (fmode[1] == '+') s->file_modes |= s_mode_read | s_mode_write;
    // The file-level close is kept for file_close_disable to call, so sclose runs file_close_file
    // first. This has to follow the constructor, which installs the procedure table.
    s->saved_close = s->procs.close;
    s->procs.close = file_close_file;
    return 0;
}

int file_close_finish(stream*) { return 0; }

int file_close_disable(stream* s) {
    if (s->saved_close) {
        const int code = s->saved_close(s);
        if (code != 0) return code;
    }
    s_close_disable(s);
    return file_close_finish(s);
}

int file_close_file(stream* s) {
    // Read before closing, so that the walk below does not depend on what closing leaves in the
    // record.
    stream* stemp = s->target;
    const int code = file_close_disable(s);
    if (code != 0) return code;
    // Temporary streams below this one go with it.
    while (stemp && stemp->temp_kind != 0) {
        stream* next = stemp->target;
        // Kind 2 is the one whose buffer is freed here; other temporary streams are only disabled.
        if (stemp->temp_kind == 2)
            kq_free_object(stemp->memory, stemp->buffer, "file_close(temp stream buffer)");
        s_disable(stemp);
        stemp = next;
    }
    kq_free_object(s->memory, s->buffer, "file_close(buffer)");
    s->buffer = nullptr;
    // The walk has stopped at the first stream that is not temporary. It is closed only if
    // close_target asks for it, and its result becomes this one's.
    if (stemp && s->close_target) return sclose(stemp);
    return 0;
}

// --- The stdio-like interface ---------------------------------------------------------------

static void sfopen_message(kq_memory_t* mem, const char* text) {
    errwrite(mem, text, int(std::strlen(text)));
}

stream* sfopen(const char* path, const char* mode, kq_memory_t* mem) {
    const size_t plen = std::strlen(path);
    if (plen >= UINT32_MAX) return nullptr;
    kq_parsed_file_name pfn;
    int code = kq_parse_file_name(&pfn, path, uint32_t(plen), mem);
    if (code < 0) {
        sfopen_message(mem, "sfopen: kq_parse_file_name failed.\n");
        return nullptr;
    }
    if (pfn.iodev && !pfn.fname) {
        sfopen_message(mem, "sfopen: not allowed with %device only.\n");
        return nullptr;
    }
    kx_io_device* iodev = pfn.iodev ? pfn.iodev : kq_getiodevice(mem, 0);
    if (!iodev) return nullptr;
    stream* s = nullptr;
    // A device with its own open_file takes over the whole opening; the others go through the
    // generic path with their fopen.
    if (iodev->procs.open_file) {
        code = iodev->procs.open_file(iodev, pfn.fname, pfn.len, mode, &s, mem);
    } else {
        code = file_open_stream(pfn.fname, pfn.len, mode, file_default_buffer_size, &s, iodev,
                                iodev->procs.fopen, mem);
    }
    if (code < 0 || !s) return nullptr;
    if (!s_is_valid(s)) {  // an empty file part: nothing was opened
        kq_free_object(mem, s->buffer, "file_close(buffer)");
        s->buffer = nullptr;
        kq_free_object(mem, s, "sfopen: allocation error");
        return nullptr;
    }
    s->position = 0;
    // The owner closes the stream with sfclose, so it stays open at the end
    // of its data: seeking back and rewinding after reading everything work,
    // as they do on a C library file.
    s->close_at_end = 0;
    if (ssetfilename(s, reinterpret_cast<const uint8_t*>(path), uint32_t(plen)) < 0) {
        // Closing does not free the record, so it is freed separately, as in sfclose.
        sclose(s);
        kq_free_object(mem, s, "sfopen: allocation error");
        sfopen_message(mem, "sfopen: allocation error setting path name into stream.\n");
        return nullptr;
    }
    return s;
}

size_t sfread(void* ptr, size_t size, size_t count, stream* s) {
    if (size == 0 || count == 0) return 0;
    // One request reads at most what a 32-bit count can say, in whole items.
    const size_t max_items = size_t(UINT32_MAX) / size;
    const uint32_t want = uint32_t(std::min(count, max_items) * size);
    uint32_t n = 0;
    sgets(s, static_cast<uint8_t*>(ptr), want, &n);
    // Bytes of an incomplete last item are consumed but not counted. The status of sgets is not
    // returned, so callers tell the end from an error with sfeof and sferror.
    return n / size;
}

int sfgetc(stream* s) {
    const int c = sgetc(s);
    return c >= 0 ? c : -1;
}

int64_t sftell(stream* s) { return stell(s); }

int sfseek(stream* s, int64_t offset, int whence) {
    if (!s_is_valid(s)) return -1;  // closed: nothing to seek in
    const int64_t here = stell(s);
    int64_t target;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = here + offset;
        break;
    case 2: {
        // The end is where the bytes still available run out.
        int64_t avail = 0;
        if (savailable(s, &avail) < 0) return -1;
        if (avail < 0) avail = 0;  // already at the end of the data
        target = here + avail + offset;
        break;
    }
    default:
        return -1;
    }
    // A stream that cannot seek still accepts a move to where it already stands.
    if (!(s->modes & s_mode_seek)) return target == here ? 0 : -1;
    const int code = spseek(s, target);
    return code < 0 ? code : 0;
}

int srewind(stream* s) { return sfseek(s, 0, 0); }

int sfeof(stream* s) { return s->end_status == status_eod ? -1 : 0; }

int sferror(stream* s) { return s->end_status == status_error ? -1 : 0; }

int sfclose(stream* s) {
    // Taken before closing because the record is freed through it afterwards. The result is 0
    // whatever sclose returns.
    kq_memory_t* mem = s->memory;
    sclose(s);
    kq_free_object(mem, s, "sfclose(stream)");
    return 0;
}

}  // namespace corvane
