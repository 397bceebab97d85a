// String streams: reading bytes held in memory (once, or reusably), writing
// into a fixed buffer, and the count-only stream that discards its bytes and
// keeps only the position.
#include <cstring>

#include "base/stream/stream.h"

namespace corvane {

static const stream_procs s_string_read_procs = {
    s_string_available,      // available
    s_string_read_seek,      // seek
    s_std_read_reset,        // reset
    s_std_read_flush,        // flush
    s_std_null,              // close
    s_string_read_process,   // process
    nullptr,                 // switch_mode
};

static const stream_procs s_string_reusable_procs = {
    s_string_available,        // available
    s_string_read_seek,        // seek
    s_string_reusable_reset,   // reset
    s_string_reusable_flush,   // flush
    s_close_disable,           // close
    s_string_read_process,     // process
    nullptr,                   // switch_mode
};

static const stream_procs s_string_write_procs = {
    s_std_noavailable,        // available
    s_string_write_seek,      // seek
    s_std_write_reset,        // reset
    s_std_null,               // flush
    s_std_null,               // close
    s_string_write_process,   // process
    nullptr,                  // switch_mode
};

void sread_string(stream* s, const std::uint8_t* data, std::uint32_t length) {
    // A read stream never writes into its buffer (compacting a string stream
    // moves no bytes: its data ends at end of data), so the client's
    // constant bytes can serve as the buffer.
    std::uint8_t* buffer = const_cast<std::uint8_t*>(data);
    s_std_init(s, buffer, length, &s_string_read_procs, s_mode_read | s_mode_seek);
    s->string_buffer = stream_string{s->buffer, s->buffer_size};
    s->end_status = status_eod;
    s->read_limit = s->buffer + s->buffer_size - 1;
}

void sread_string_reusable(stream* s, const std::uint8_t* data, std::uint32_t length) {
    sread_string(s, data, length);
    s->procs = s_string_reusable_procs;
    s->close_at_end = 0;
}

void swrite_string(stream* s, std::uint8_t* buffer, std::uint32_t size) {
    s_std_init(s, buffer, size, &s_string_write_procs, s_mode_write | s_mode_seek);
    s->string_buffer = stream_string{s->buffer, s->buffer_size};
}

// Bytes written to a count-only stream land here and are never read, so
// every such stream shares it.  Large enough that a long write empties it
// rarely.
static std::uint8_t s_position_only_buffer[4096];

void swrite_position_only(stream* s) {
    swrite_string(s, s_position_only_buffer, sizeof(s_position_only_buffer));
    s->procs.process = s_write_position_process;
}

bool swrite_position_skip(stream* s, std::int64_t count) {
    if (count < 0 || !(s->modes & s_mode_write) || s->procs.process != s_write_position_process) return false;
    s->position += count;
    return true;
}

int s_string_available(stream* s, std::int64_t* pcount) {
    *pcount = s->read_limit - s->read_ptr;
    if (*pcount == 0 && s->close_at_end) *pcount = -1;
    return 0;
}

int s_string_read_seek(stream* s, std::int64_t position) {
    if (!s->buffer || position < 0 || position > s->buffer_size) return status_error;
    s->read_ptr = s->buffer + position - 1;
    s->read_limit = s->buffer + s->buffer_size - 1;
    s->position = 0;
    return 0;
}

int s_string_write_seek(stream* s, std::int64_t position) {
    if (!s->buffer || position < 0 || position > s->buffer_size) return status_error;
    s->write_ptr = s->buffer + position - 1;
    return 0;
}

void s_string_reusable_reset(stream* s) {
    if (!s->buffer) return;
    s->read_ptr = s->buffer - 1;
    s->read_limit = s->buffer + s->buffer_size - 1;
    s->position = 0;
    s->end_status = status_eod;
}

int s_string_reusable_flush(stream* s) {
    if (!s->buffer) return 0;
    s->read_ptr = s->read_limit = s->buffer + s->buffer_size - 1;
    s->position = 0;
    return 0;
}

int s_string_read_process(stream_state*, stream_cursor_read*, stream_cursor_write*, bool) { return status_eod; }

int s_string_write_process(stream_state*, stream_cursor_read*, stream_cursor_write*, bool last) {
    return last ? status_eod : status_error;
}

int s_write_position_process(stream_state*, stream_cursor_read* pr, stream_cursor_write*, bool) {
    pr->ptr = pr->limit;
    return 0;
}

}  // namespace corvane
