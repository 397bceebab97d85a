// The input cursor: one input file offered to the interpreters as a window
// over a fixed buffer (8192 bytes in the driver).
//
// The window follows the read-cursor convention of the streams: `ptr` is the
// position just before the next unread byte and `limit` the position of the
// last valid byte, so the window is empty when both are equal and holds
// limit - ptr bytes otherwise.  An interpreter consumes bytes by advancing
// `ptr`; what it leaves (an incomplete command at the end of the window)
// moves to the front of the buffer at the next refill and is offered again
// together with the new data.
#pragma once

#include <cstdint>
#include <cstdio>

namespace corvane {

// A read window over bytes owned by someone else.
struct pl_read_window_t {
    const std::uint8_t* ptr;     // before the next unread byte
    const std::uint8_t* limit;   // the last valid byte
};

// Sets the window to the `size` bytes at `data` (all unread).
inline void pl_read_window_set(pl_read_window_t* window, const std::uint8_t* data, std::uint32_t size) {
    window->ptr = data - 1;
    window->limit = data - 1 + size;
}
// Number of unread bytes.
inline std::uint32_t pl_read_window_avail(const pl_read_window_t* window) {
    return window->limit > window->ptr ? static_cast<std::uint32_t>(window->limit - window->ptr) : 0u;
}

struct pl_top_cursor_t {
    pl_read_window_t cursor;     // the read window
    int status;                  // 1 until a read returns 0 or less, then that result
    std::FILE* file;
    std::uint8_t* buffer;
    std::uint32_t buffer_length;
};

// Records file and buffer, empties the window at the start of the buffer,
// sets status to 1 and fills the buffer: that result when it is 0 or less,
// else 0.
int pl_top_cursor_init(pl_top_cursor_t* cursor, std::FILE* file, std::uint8_t* buffer, std::uint32_t size);
// 1 when unread data is in the window (refilling first when possible), else
// the status: 0 at end of file, negative after a read error.
int pl_top_cursor_next(pl_top_cursor_t* cursor);
// True when nothing more can be consumed: the file is done and the window has
// advanced at most one byte into the buffer since the last refill.
bool pl_cursor_EOD(const pl_top_cursor_t* cursor);
// At end of data, sets the status back to 1 so that the next call of
// pl_top_cursor_next reads again.
void pl_renew_cursor_status(pl_top_cursor_t* cursor);
// Nothing to release: the driver closes the file itself.
void pl_top_cursor_dnit(pl_top_cursor_t* cursor);

}  // namespace corvane
