// Buffered byte streams and filter chains.
//
// A `stream` is a buffered byte source or sink: a plain stream over a buffer,
// a string or a file, or a filter stream whose bytes are transformed by a
// filter class (`stream_template`) on their way to or from the next stream of
// its chain (`target`).  A read chain pulls bytes from its innermost source
// through the filters into the stream the client reads; a write chain pushes
// the bytes the client writes through the filters into the final sink.
//
// Cursor convention, used by every buffer in the system: `ptr` points at the
// last byte already consumed (read cursor) or produced (write cursor), so the
// next byte is at ptr + 1; `limit` points at the last byte that may be read or
// written.  limit - ptr is the count available; an empty buffer has both
// pointers at the byte before its start.  In the stream record the read and
// write cursors share their middle pointer: `read_limit` is also `write_ptr`.
//
// Statuses: operations return 0 or more on success, `status_eod` (-1) at end
// of data and `status_error` (-2) on an error.  A filter's process step
// returns exactly one of 0 (needs more input), 1 (output full), -1 or -2.
//
// Streams belong to one thread at a time; the chain walks relink the chain
// temporarily and must not be interrupted by another user of the same chain.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

// ---- Statuses and modes -----------------------------------------------

inline constexpr int status_ok = 0;
inline constexpr int status_eod = -1;     // end of data
inline constexpr int status_error = -2;   // the transfer failed (bad data, device error)

// A filter's process step: wants more input / output room is full.
inline constexpr int status_needs_input = 0;
inline constexpr int status_output_full = 1;

enum : std::uint8_t {
    s_mode_read = 1,
    s_mode_write = 2,
    s_mode_seek = 4,
    s_mode_append = 8,   // with write
    s_mode_read_write = s_mode_read | s_mode_write,
};

// ---- Cursors ------------------------------------------------------------

struct stream_cursor_read {
    const std::uint8_t* ptr;     // last byte consumed
    const std::uint8_t* limit;   // last byte that may be read
};
struct stream_cursor_write {
    std::uint8_t* ptr;     // last byte produced
    std::uint8_t* limit;   // last byte that may be written
};

// Copies min(input available, output room) bytes; 1 when input is left
// over, else 0.
int stream_move(stream_cursor_read* pr, stream_cursor_write* pw);

// ---- Filter classes and states ----------------------------------------------

struct stream;
struct stream_state;
struct stream_template;

using stream_proc_process_t = int (*)(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw,
                                      bool last);
using stream_proc_report_error_t = int (*)(stream_state* st, const char* message);

// The header that begins every filter state.  `filter_class` is the filter's
// class; `look_ahead` is the number of bytes at the end of this stream's
// buffered output that its readers leave unread until it reaches end of data
// or an error.
struct stream_state {
    const stream_template* filter_class;
    kq_memory_t* memory;
    stream_proc_report_error_t report_error;
    std::int32_t look_ahead;
    char error_text[80];
};
extern const kq_struct_type_t st_stream_state;   // "stream_state"

// A filter class.  One static record per filter, named s_<name>_template.
struct stream_template {
    const kq_struct_type_t* stype;   // the filter's state record
    int (*init)(stream_state* st);   // optional; may fail with a negative code
    stream_proc_process_t process;
    std::uint32_t min_in_size;       // smallest input buffer it works with
    std::uint32_t min_out_size;      // smallest output room it needs
    void (*release)(stream_state* st);        // optional: frees what init allocated
    void (*set_defaults)(stream_state* st);   // optional: default parameters
    int (*reinit)(stream_state* st);          // optional: restart on new data
};

// A class with no procedures (sizes 1 and 1, state stream_state).
extern const stream_template s_no_template;
// Pass-through classes: move as many bytes as fit.
extern const stream_template s_NullE_template;
extern const stream_template s_NullD_template;
int s_Null_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// The default error reporter: does nothing, returns 0.
int s_no_report_error(stream_state* st, const char* message);

// ---- The seven stream operations ----------------------------------------------

struct stream_procs {
    int (*available)(stream* s, std::int64_t* pcount);   // -1 in the count: end of data
    int (*seek)(stream* s, std::int64_t position);
    void (*reset)(stream* s);                            // empties the buffer
    int (*flush)(stream* s);
    int (*close)(stream* s);
    stream_proc_process_t process;
    int (*switch_mode)(stream* s, bool writing);         // absent in most tables
};

// A byte string held by a stream: the client string of a string stream, or
// the file name (whose size counts its terminating NUL).
struct stream_string {
    std::uint8_t* data;
    std::uint32_t size;
};

// ---- The stream record --------------------------------------------------------

struct stream : stream_state {
    // The cursor.  read_limit and write_ptr are the same pointer.
    std::uint8_t* read_ptr;
    union {
        std::uint8_t* read_limit;
        std::uint8_t* write_ptr;
    };
    std::uint8_t* write_limit;

    std::uint8_t* buffer;            // first byte of the buffer
    std::uint32_t buffer_size;       // size in use, 0 when closed
    std::uint32_t buffer_capacity;   // size allocated
    std::int16_t end_status;         // 0, -1, -2 or another negative code
    std::uint8_t foreign_buffer;     // the buffer does not belong to the stream
    std::uint8_t modes;              // s_mode_* bits; 0 when closed or not valid
    stream_string string_buffer;     // the client string of a string stream
    std::int64_t position;           // stream position of the byte at `buffer`
    stream_procs procs;
    stream* target;                  // next stream of the chain, or none
    std::int32_t temp_kind;          // 0 own; 1 closed with the stream above; 2 and its buffer freed
    std::int32_t scratch;            // for inline access
    stream_state* state;             // the filter state, or the stream itself
    std::uint16_t read_serial;
    std::uint16_t write_serial;
    stream* list_prev;
    stream* list_next;
    std::int32_t close_target;       // closing this filter also closes its target
    std::int32_t close_at_end;       // a read stream closes itself at end of data
    int (*saved_close)(stream* s);   // the close a file layer replaced, or none
    // The C library file of a file stream; the node of a file of the read-only
    // file system.  Both names are the same pointer.
    union {
        std::FILE* file;
        void* file_node;
    };
    stream_string file_name;         // with its NUL, or none
    std::uint32_t file_modes;        // modes the file itself allows
    std::int64_t sub_offset;         // first byte of the file the stream covers
    std::int64_t sub_limit;          // bytes covered; INT64_MAX means unlimited
};
static_assert(std::is_trivially_copyable_v<stream>);
extern const kq_struct_type_t st_stream;   // "stream", finalized by stream_finalize

void stream_finalize(kq_memory_t* memory, void* object);

// Standard procedure tables.
extern const stream_procs s_filter_read_procs;
extern const stream_procs s_filter_write_procs;

// ---- Allocation and set-up ------------------------------------------------------

// A new stream record initialised by s_init (not yet valid), or none.
stream* s_alloc(kq_memory_t* memory, const char* cname);
// Clears the record and sets memory, default reporter, look_ahead 0, empty
// error text, no list links, no file name, close_target false, close_at_end
// true.  Call it on every record before a constructor.
void s_init(stream* s, kq_memory_t* memory);
stream_state* s_alloc_state(kq_memory_t* memory, const kq_struct_type_t* stype, const char* cname);
void s_init_state(stream_state* st, const stream_template* templat, kq_memory_t* memory);

// Sets up a plain stream over a buffer with the given table and modes.
void s_std_init(stream* s, std::uint8_t* buffer, std::uint32_t size, const stream_procs* procs,
                std::uint8_t modes);
// Makes `s` a write filter over `st` (whose class and memory are set) writing
// into `target`.  -2 when size is below the class's min_in_size; the class's
// init result when it fails (also stored in end_status).
int s_init_filter(stream* s, stream_state* st, std::uint8_t* buffer, std::uint32_t size, stream* target);
// The same for a read filter that pulls its input from `target`.
int s_init_read_filter(stream* s, stream_state* st, std::uint8_t* buffer, std::uint32_t size,
                       stream* target);

// Adds a filter of class `templat` on top of the write chain *ps, allocating
// the stream and a buffer of max(min_in_size, 256) bytes from `memory`; a
// pass-through stage is inserted first when the old top's buffer is smaller.
// `st` is the filter's state (class and memory are set here) or none to use
// the new stream as its own state.  Returns the new top, or none.
stream* s_add_filter(stream** ps, const stream_template* templat, stream_state* st, kq_memory_t* memory);

// ---- Client operations: reading -----------------------------------------------------

int spgetcc(stream* s, bool close_at_end);
int sgets(stream* s, std::uint8_t* buf, std::uint32_t count, std::uint32_t* pread);
int sungetc(stream* s, int c);
int spskip(stream* s, std::int64_t count, std::int64_t* pskipped);
int s_process_read_buf(stream* s);
int sreadbuf(stream* s, stream_cursor_write* pbuf);

// Reads one line into buf[*pcount...], growing buf->data from `memory` when
// given.  CR, LF and CR LF end a line; *pin_eol carries a CR whose LF may
// follow.  0 at a line end, 1 when the buffer is full and cannot grow, or a
// negative status (the bytes read so far stay counted in *pcount).
// `readline_data` is not used.
int sreadline(stream* s_in, stream* s_out, void* readline_data, const char* prompt, stream_string* buf,
              kq_memory_t* memory, std::uint32_t* pcount, bool* pin_eol);

// The next byte (0-255) or a negative status.  Bytes are taken directly from
// the buffer while more than one (and more than the look-ahead) remain.
inline int sgetc(stream* s) {
    const std::ptrdiff_t avail = s->read_limit - s->read_ptr;
    if (avail > 1 && avail > s->look_ahead) return *++s->read_ptr;
    return spgetcc(s, true);
}

// Bytes in the buffer not yet read.
inline std::ptrdiff_t sbufavailable(const stream* s) { return s->read_limit - s->read_ptr; }

// ---- Client operations: writing ------------------------------------------------------

int spputc(stream* s, std::uint8_t c);
int sputs(stream* s, const std::uint8_t* str, std::uint32_t count, std::uint32_t* pwritten);
int s_process_write_buf(stream* s, bool last);

// Writes one byte; the byte (0-255) or a negative status.
inline int sputc(stream* s, std::uint8_t c) {
    if (s->write_ptr < s->write_limit) {
        *++s->write_ptr = c;
        return c;
    }
    return spputc(s, c);
}

// ---- Positions and the other operations -----------------------------------------------

// position + the bytes consumed (read) or produced (write) in the buffer.
inline std::int64_t stell(const stream* s) {
    const std::uint8_t* p = (s->modes & s_mode_write) ? s->write_ptr : s->read_ptr;
    return p ? s->position + (p - s->buffer) + 1 : s->position;
}
inline int savailable(stream* s, std::int64_t* pcount) { return s->procs.available(s, pcount); }
inline int spseek(stream* s, std::int64_t position) { return s->procs.seek(s, position); }
inline void sreset(stream* s) { s->procs.reset(s); }
inline int sflush(stream* s) { return s->procs.flush(s); }
inline int sswitch(stream* s, bool writing) {
    return s->procs.switch_mode ? s->procs.switch_mode(s, writing) : status_error;
}
inline bool s_is_valid(const stream* s) { return s->modes != 0; }
inline bool s_is_reading(const stream* s) { return (s->modes & s_mode_read) != 0; }
inline bool s_is_writing(const stream* s) { return (s->modes & s_mode_write) != 0; }

// Moves the unread bytes to the front of the buffer when read_ptr is past
// the start and either `always` is set or end_status is not negative.
void stream_compact(stream* s, bool always);

// ---- Closing -----------------------------------------------------------------

// Runs the close operation, releases and frees the filter state and disables
// the record (the record itself stays with its owner).
int sclose(stream* s);
void s_disable(stream* s);
int s_close_disable(stream* s);
int s_filter_close(stream* s);
// Closes and frees every filter from *ps down to, not including, `target`;
// *ps ends at target.  A negative close result stops with *ps at the failing
// filter.
int s_close_filters(stream** ps, stream* target);

// ---- File names -----------------------------------------------------------------

int ssetfilename(stream* s, const std::uint8_t* name, std::uint32_t length);
int sfilename(const stream* s, kq_const_string* pname);

// ---- Standard procedures -----------------------------------------------------------

int s_std_noavailable(stream* s, std::int64_t* pcount);
int s_std_noseek(stream* s, std::int64_t position);
int s_std_switch_mode(stream* s, bool writing);
int s_std_close(stream* s);
int s_std_null(stream* s);
void s_std_read_reset(stream* s);
void s_std_write_reset(stream* s);
int s_std_read_flush(stream* s);
int s_std_write_flush(stream* s);
int s_filter_write_flush(stream* s);

// ---- String and count-only streams (stream_string.cpp) ------------------------------

// A read stream over `length` bytes in memory; end of data after them.
void sread_string(stream* s, const std::uint8_t* data, std::uint32_t length);
// The same, but reset makes the whole string readable again and the stream
// does not close itself at the end.
void sread_string_reusable(stream* s, const std::uint8_t* data, std::uint32_t length);
// A write stream into a fixed buffer; writing past its end is an error.
void swrite_string(stream* s, std::uint8_t* buffer, std::uint32_t size);
// A write stream that discards its bytes; stell counts them.
void swrite_position_only(stream* s);
// Counts `count` more bytes on a stream made by swrite_position_only without
// handing any over (a measuring pass then costs nothing per byte).  False,
// and nothing counted, for any other stream or a negative count.
bool swrite_position_skip(stream* s, std::int64_t count);

int s_string_available(stream* s, std::int64_t* pcount);
int s_string_read_seek(stream* s, std::int64_t position);
int s_string_write_seek(stream* s, std::int64_t position);
void s_string_reusable_reset(stream* s);
int s_string_reusable_flush(stream* s);
int s_string_read_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_string_write_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_write_position_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

}  // namespace corvane
