// The input cursor: refills move the unread tail of the window to the front
// of the buffer and read new data behind it.
#include "pl/pl_cursor.h"

#include <cstring>

namespace corvane {

int pl_top_cursor_init(pl_top_cursor_t* cursor, std::FILE* file, std::uint8_t* buffer, std::uint32_t size)
{
    cursor->file = file;
    cursor->buffer = buffer;
    cursor->buffer_length = size;
    pl_read_window_set(&cursor->cursor, buffer, 0);
    cursor->status = 1;
    const int code = pl_top_cursor_next(cursor);
    return code <= 0 ? code : 0;
}

// After a refill the window starts just before the buffer.  Once the file is
// done, a window from which nothing was consumed since that refill can never
// make progress: offering the same bytes again would loop.
bool pl_cursor_EOD(const pl_top_cursor_t* cursor)
{
    return cursor->status <= 0 && cursor->cursor.ptr < cursor->buffer;
}

int pl_top_cursor_next(pl_top_cursor_t* cursor)
{
    if (pl_cursor_EOD(cursor))
        return cursor->status;
    const std::uint32_t n = pl_read_window_avail(&cursor->cursor);
    if (n > 0)
        std::memmove(cursor->buffer, cursor->cursor.ptr + 1, n);
    pl_read_window_set(&cursor->cursor, cursor->buffer, n);
    if (cursor->status > 0 && n < cursor->buffer_length && cursor->file) {
        const std::size_t got = std::fread(cursor->buffer + n, 1, cursor->buffer_length - n, cursor->file);
        if (got > 0) {
            cursor->status = static_cast<int>(got);
            cursor->cursor.limit += got;
        } else {
            cursor->status = std::ferror(cursor->file) ? -12 : 0;
        }
    } else if (cursor->status > 0 && !cursor->file) {
        cursor->status = 0;
    }
    return pl_read_window_avail(&cursor->cursor) > 0 ? 1 : cursor->status;
}

void pl_renew_cursor_status(pl_top_cursor_t* cursor)
{
    if (pl_cursor_EOD(cursor))
        cursor->status = 1;
}

void pl_top_cursor_dnit(pl_top_cursor_t*) {}

}  // namespace corvane
