// The engine of stream chains: refilling a read chain from its source through
// its filters, emptying a write chain towards its sink, the client reads and
// writes built on these walks, and adding and closing filters.
//
// Both walks descend the chain without recursion: the stream being left is
// linked into a temporary back-chain through its `target` field, and every
// link is restored before the walk returns.
#include <algorithm>
#include <cstring>

#include "base/stream/stream.h"

namespace corvane {

// ---- Buffer helpers -------------------------------------------------------

int stream_move(stream_cursor_read* pr, stream_cursor_write* pw) {
    const std::ptrdiff_t rcount = pr->limit - pr->ptr;
    const std::ptrdiff_t wcount = pw->limit - pw->ptr;
    const std::ptrdiff_t count = std::min(rcount, wcount);
    if (count > 0) {
        std::memcpy(pw->ptr + 1, pr->ptr + 1, static_cast<std::size_t>(count));
        pr->ptr += count;
        pw->ptr += count;
    }
    return rcount > wcount ? 1 : 0;
}

void stream_compact(stream* s, bool always) {
    if (!s->buffer || s->read_ptr < s->buffer) return;
    if (!always && s->end_status < 0) return;
    const std::ptrdiff_t consumed = s->read_ptr + 1 - s->buffer;
    const std::ptrdiff_t unread = s->read_limit - s->read_ptr;
    if (unread > 0) std::memmove(s->buffer, s->read_ptr + 1, static_cast<std::size_t>(unread));
    s->read_ptr = s->buffer - 1;
    s->read_limit -= consumed;
    s->position += consumed;
}

// Bytes a reader of `s` leaves unread: its state's look-ahead, except once
// the stream has reached end of data or an error.
static inline int held_back(const stream* s) {
    if (s->end_status == status_eod || s->end_status == status_error) return 0;
    return s->state ? s->state->look_ahead : 0;
}

// ---- Refilling a read chain -------------------------------------------------

// Runs the refill walk with `top` as the stream the client reads.  The top's
// output is `caller_out` when given, else the top's own buffer.
static int read_walk(stream* top, stream_cursor_write* caller_out) {
    stream* prev = nullptr;
    stream* curr = top;
    int status;
    // Process calls in a row that moved no byte, and the depth of the walk;
    // a run longer than a full round trip means the chain is stalled.
    int idle = 0;
    int level = 0;
    int max_level = 0;
    for (;;) {
        // Descend until a process step needs no more input from below.
        for (;;) {
            stream* strm = curr->target;
            stream_cursor_read in;
            bool eof = false;
            if (!strm) {
                in.ptr = in.limit = nullptr;
            } else {
                std::ptrdiff_t left = held_back(strm);
                const std::ptrdiff_t have = strm->read_limit - strm->read_ptr;
                if (left > have) left = have;
                if (left < 0) left = 0;
                in.ptr = strm->read_ptr;
                in.limit = strm->read_limit - left;
                eof = strm->end_status == status_eod;
            }
            const bool own = prev != nullptr || caller_out == nullptr;
            stream_cursor_write own_out{curr->write_ptr, curr->write_limit};
            stream_cursor_write* out = own ? &own_out : caller_out;
            const std::uint8_t* out_start = out->ptr;
            const std::uint8_t* in_start = in.ptr;
            status = curr->procs.process(curr->state, &in, out, eof);
            if (own) curr->write_ptr = own_out.ptr;
            if (strm) strm->read_ptr += in.ptr - strm->read_ptr;
            const bool produced = out->ptr != out_start;
            if (produced || in.ptr != in_start) {
                idle = 0;
            } else if (status >= 0 && ++idle > 2 * max_level + 4) {
                // A whole round down the chain and back moved no byte: a
                // filter needs more room or input than its buffers can hold.
                status = status_error;
                break;
            }

            if (!strm || status != 0) break;
            if (strm->end_status < 0) {
                if (strm->end_status == status_eod) {
                    if (!produced) status = status_eod;
                } else {
                    status = strm->end_status;
                }
                break;
            }
            stream_compact(strm, false);
            curr->target = prev;
            prev = curr;
            curr = strm;
            if (++level > max_level) max_level = level;
        }
        if (status == status_eod && (curr->target || curr->file) && prev == nullptr &&
            curr->read_ptr >= curr->read_limit && curr->close_at_end) {
            const int cstat = sclose(curr);
            if (cstat != 0) status = cstat;
        }
        curr->end_status = static_cast<std::int16_t>(status >= 0 ? 0 : status);
        if (!prev) return status;
        // Back up one level: the stream above now finds input in the buffer
        // just filled.
        stream* up = prev;
        prev = up->target;
        up->target = curr;
        curr = up;
        --level;
    }
}

int sreadbuf(stream* s, stream_cursor_write* pbuf) { return read_walk(s, pbuf); }

int s_process_read_buf(stream* s) {
    stream_compact(s, false);
    const std::ptrdiff_t before = s->read_limit - s->read_ptr;
    int status = read_walk(s, nullptr);
    if (status >= 0 && s->modes != 0 && s->read_limit - s->read_ptr == before) {
        // A refill that reports success without adding a byte would make the
        // reader loop for ever: a filter that needs more output room than its
        // buffer has, or a source that cannot deliver.
        status = status_error;
    }
    s->end_status = static_cast<std::int16_t>(status >= 0 ? 0 : status);
    return status >= 0 ? 0 : status;
}

// ---- Client reads --------------------------------------------------------------

int spgetcc(stream* s, bool close_at_end) {
    const int left = held_back(s);
    while (s->read_limit - s->read_ptr <= left && s->end_status == 0) s_process_read_buf(s);
    const std::ptrdiff_t avail = s->read_limit - s->read_ptr;
    if (avail > left || (avail > 0 && (s->end_status == status_eod || s->end_status == status_error)))
        return *++s->read_ptr;
    stream_compact(s, true);
    int status = s->end_status;
    if (status == status_eod && close_at_end && s->close_at_end && s->modes != 0) {
        const int code = sclose(s);
        status = code == 0 ? status_eod : code;
        s->end_status = static_cast<std::int16_t>(status);
    }
    return status;
}

int sgets(stream* s, std::uint8_t* buf, std::uint32_t count, std::uint32_t* pread) {
    std::uint32_t n = 0;
    int status = 0;
    while (n < count) {
        const std::ptrdiff_t left = held_back(s);
        const std::ptrdiff_t avail = s->read_limit - s->read_ptr;
        if (avail > left) {
            const std::uint32_t take =
                static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(avail - left, count - n));
            std::memcpy(buf + n, s->read_ptr + 1, take);
            s->read_ptr += take;
            n += take;
            continue;
        }
        const std::uint32_t wanted = count - n;
        const std::uint32_t min_out = s->state && s->state->filter_class ? s->state->filter_class->min_out_size : 1;
        // A large request on an empty buffer is read straight into the
        // caller's memory, leaving room for the look-ahead bytes.
        if (wanted >= s->buffer_size / 4 && wanted >= min_out && s->state && s->end_status == 0 && avail == 0 &&
            wanted > static_cast<std::uint32_t>(left) && s->modes != 0) {
            std::uint8_t* start = buf + n;
            stream_cursor_write w{start - 1, buf + count - 1 - left};
            status = sreadbuf(s, &w);
            const std::uint32_t got = static_cast<std::uint32_t>(w.ptr - (start - 1));
            if (s->modes != 0) {
                stream_compact(s, true);
                s->read_ptr = s->read_limit = s->buffer - 1;
            }
            s->position += got;
            n += got;
            if (status < 0 || n == count) break;
            if (got == 0) {
                // Success without a byte: take the next one through the
                // buffer instead, which detects a stalled chain.
                const int c = spgetcc(s, true);
                if (c < 0) {
                    status = c;
                    break;
                }
                buf[n++] = static_cast<std::uint8_t>(c);
            }
            continue;
        }
        const int c = spgetcc(s, true);
        if (c < 0) {
            status = c;
            break;
        }
        buf[n++] = static_cast<std::uint8_t>(c);
    }
    *pread = n;
    return std::min(status, 0);
}

int sungetc(stream* s, int c) {
    if (!(s->modes & s_mode_read) || !s->buffer || s->read_ptr < s->buffer || *s->read_ptr != c)
        return status_error;
    --s->read_ptr;
    return 0;
}

int spskip(stream* s, std::int64_t count, std::int64_t* pskipped) {
    if (count < 0 || !(s->modes & s_mode_read)) {
        *pskipped = 0;
        return status_error;
    }
    if (s->modes & s_mode_seek) {
        const std::int64_t pos = stell(s);
        const int status = spseek(s, pos + count);
        *pskipped = stell(s) - pos;
        return status;
    }
    std::int64_t skipped = 0;
    while (count > 0) {
        const std::ptrdiff_t left = held_back(s);
        const std::ptrdiff_t usable = std::max<std::ptrdiff_t>(s->read_limit - s->read_ptr - left, 0);
        if (usable >= count) {
            s->read_ptr += count;
            skipped += count;
            break;
        }
        // Consume what may be read, then let spgetcc refill and take one.
        s->read_ptr += usable;
        skipped += usable;
        count -= usable;
        const int c = spgetcc(s, true);
        if (c < 0) {
            *pskipped = skipped;
            return c;
        }
        ++skipped;
        --count;
    }
    *pskipped = skipped;
    return 0;
}

// ---- Reading a line ---------------------------------------------------------------

static int finish_pending_cr(stream* s, bool* pin_eol) {
    const int c = spgetcc(s, false);
    if (c == status_eod) {
        *pin_eol = false;
        return 0;
    }
    if (c < 0) return c;
    if (c != '\n') --s->read_ptr;   // not part of the line end: push it back
    *pin_eol = false;
    return 0;
}

int sreadline(stream* s_in, stream* s_out, void*, const char* prompt, stream_string* buf, kq_memory_t* memory,
              std::uint32_t* pcount, bool* pin_eol) {
    if (*pcount == 0 && s_out && prompt) {
        std::uint32_t written;
        const int status = sputs(s_out, reinterpret_cast<const std::uint8_t*>(prompt),
                                 static_cast<std::uint32_t>(std::strlen(prompt)), &written);
        if (status < 0) return status;
    }
    if (*pin_eol) return finish_pending_cr(s_in, pin_eol);
    for (;;) {
        const int c = sgetc(s_in);
        if (c < 0) return c;
        if (c == '\n') return 0;
        if (c == '\r') {
            *pin_eol = true;
            return finish_pending_cr(s_in, pin_eol);
        }
        if (*pcount >= buf->size) {
            if (!memory) {
                --s_in->read_ptr;   // keep the byte for the next call
                return 1;
            }
            const std::uint64_t grown = static_cast<std::uint64_t>(*pcount) + std::max<std::uint32_t>(*pcount, 20);
            if (grown > 0xffffffffu) return status_error;
            const std::uint32_t new_size = static_cast<std::uint32_t>(grown);
            std::uint8_t* p = buf->data
                                  ? kq_resize_string(memory, buf->data, buf->size, new_size, "sreadline(buffer)")
                                  : kq_alloc_string(memory, new_size, "sreadline(buffer)");
            if (!p) return status_error;
            buf->data = p;
            buf->size = new_size;
        }
        buf->data[(*pcount)++] = static_cast<std::uint8_t>(c);
    }
}

// ---- Emptying a write chain --------------------------------------------------------

int s_process_write_buf(stream* s, bool last) {
    stream* curr = s;
    stream* prev = nullptr;
    int depth = 0;   // non-temporary streams above curr
    int status;
    for (;;) {
        stream* strm = curr->target;
        const bool end = last && (!prev || (depth <= 1 && prev->end_status == status_eod));
        if (curr->end_status < 0) {
            status = curr->end_status;
        } else {
            stream_cursor_read in{curr->read_ptr, curr->read_limit};
            stream_cursor_write out{nullptr, nullptr};
            if (strm) out = stream_cursor_write{strm->write_ptr, strm->write_limit};
            status = curr->procs.process(curr->state, &in, &out, end);
            curr->read_ptr += in.ptr - curr->read_ptr;
            if (strm) strm->write_ptr = out.ptr;
            if (status == 0 && end) status = status_eod;
            if (status == status_eod || status == status_error)
                curr->end_status = static_cast<std::int16_t>(status);
        }
        if (strm && status >= status_eod && (status == 1 || (end && strm->temp_kind != 0))) {
            if (strm->end_status < 0 && !(strm->end_status == status_eod && end)) {
                status = strm->end_status;
                curr->end_status = static_cast<std::int16_t>(status);
                break;
            }
            curr->target = prev;
            prev = curr;
            stream_compact(strm, false);
            if (curr->temp_kind == 0) ++depth;
            curr = strm;
            continue;
        }
        curr->end_status = static_cast<std::int16_t>(std::min(status, 0));
        if (status < 0) break;
        if (!prev) {
            stream_compact(s, false);
            return status == 1 ? 0 : status;
        }
        if (curr->read_limit - curr->read_ptr >= static_cast<std::ptrdiff_t>(curr->buffer_size)) {
            // The stream above came down for room, and this one took nothing
            // from its full buffer: no walk can make progress.
            status = status_error;
            curr->end_status = status_error;
            break;
        }
        stream* up = prev;
        prev = up->target;
        up->target = curr;
        if (up->temp_kind == 0) --depth;
        curr = up;
    }
    // Stopped: restore the links and pass the status up.
    while (prev) {
        stream* up = prev;
        prev = up->target;
        up->target = curr;
        curr = up;
        if (status >= 0)
            curr->end_status = 0;
        else if (status == status_error)
            curr->end_status = status_error;
    }
    stream_compact(s, false);
    return std::min(status, 0);
}

// ---- Client writes -------------------------------------------------------------------

int spputc(stream* s, std::uint8_t c) {
    if (!(s->modes & s_mode_write)) return s->end_status < 0 ? s->end_status : status_error;
    for (;;) {
        if (s->end_status) return s->end_status;
        if (s->write_ptr < s->write_limit) {
            *++s->write_ptr = c;
            return c;
        }
        const int status = s_process_write_buf(s, false);
        if (status >= 0 && s->end_status == 0 && s->write_ptr >= s->write_limit) {
            // Emptying made no room: the chain cannot take more bytes.
            s->end_status = status_error;
        }
    }
}

int sputs(stream* s, const std::uint8_t* str, std::uint32_t count, std::uint32_t* pwritten) {
    std::uint32_t len = count;
    int status = s->end_status;
    if (!(s->modes & s_mode_write)) status = status < 0 ? status : status_error;
    if (status >= 0) {
        while (len > 0) {
            const std::ptrdiff_t room = s->write_limit - s->write_ptr;
            if (room > 0) {
                const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(room, len));
                std::memcpy(s->write_ptr + 1, str, n);
                s->write_ptr += n;
                str += n;
                len -= n;
            } else {
                status = spputc(s, *str);
                if (status < 0) break;
                ++str;
                --len;
            }
        }
    }
    *pwritten = count - len;
    return status >= 0 ? 0 : status;
}

// ---- Adding and closing filters ----------------------------------------------------

// The state of a pass-through stage inserted by s_add_filter: it owns its
// copy of the pass-through class, whose input size is the stage's buffer.
struct stream_pass_stage_state : stream_state {
    stream_template own_class;
};
static const kq_struct_type_t st_stream_pass_stage_state =
    kq_make_struct_type<stream_pass_stage_state>("stream_pass_stage_state");

// Takes back a pass-through stage that s_add_filter inserted on top of
// `below` when the filter above it could not be added: its state, buffer and
// record go and `below` is the top again.  Nothing has passed through it.
static void s_remove_pass_stage(stream** ps, stream* below, kq_memory_t* memory) {
    stream* pass = *ps;
    if (pass == below) return;
    if (pass->state != pass) kq_free_object(memory, pass->state, "s_add_filter(pass-through)");
    pass->state = pass;
    kq_free_object(memory, pass->buffer, "s_add_filter(buf)");
    pass->buffer = nullptr;
    kq_free_object(memory, pass, "s_add_filter(stream)");
    *ps = below;
}

stream* s_add_filter(stream** ps, const stream_template* templat, stream_state* st, kq_memory_t* memory) {
    const std::uint32_t bsize = std::max<std::uint32_t>(templat->min_in_size, 256);
    stream* const below = *ps;
    if ((*ps)->buffer_size < bsize && templat->process != s_Null_process) {
        auto* pass = kq_alloc_struct_object<stream_pass_stage_state>(memory, &st_stream_pass_stage_state,
                                                                     "s_add_filter(pass-through)");
        if (!pass) return nullptr;
        pass->own_class = s_NullE_template;
        pass->own_class.min_in_size = bsize;
        s_init_state(pass, &pass->own_class, memory);
        if (!s_add_filter(ps, &pass->own_class, pass, memory)) {
            kq_free_object(memory, pass, "s_add_filter(pass-through)");
            return nullptr;
        }
    }
    stream* es = s_alloc(memory, "s_add_filter(stream)");
    std::uint8_t* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(memory, bsize, "s_add_filter(buf)"));
    if (!es || !buf) {
        kq_free_object(memory, buf, "s_add_filter(buf)");
        kq_free_object(memory, es, "s_add_filter(stream)");
        s_remove_pass_stage(ps, below, memory);
        return nullptr;
    }
    stream_state* ss = st ? st : es;
    ss->filter_class = templat;
    ss->memory = memory;
    es->memory = memory;
    if (s_init_filter(es, ss, buf, bsize, *ps) < 0) {
        // The caller keeps its state; the record and buffer made here go.
        es->state = es;
        kq_free_object(memory, buf, "s_add_filter(buf)");
        kq_free_object(memory, es, "s_add_filter(stream)");
        s_remove_pass_stage(ps, below, memory);
        return nullptr;
    }
    *ps = es;
    return es;
}

int s_close_filters(stream** ps, stream* target) {
    while (*ps != target) {
        stream* s = *ps;
        if (!s) return status_error;   // target is not on the chain
        kq_memory_t* mem = s->state ? s->state->memory : s->memory;
        std::uint8_t* buf = s->buffer;
        stream* next = s->target;
        const int code = sclose(s);
        if (code < 0) return code;
        if (mem) {
            kq_free_object(mem, buf, "s_close_filters(buf)");
            kq_free_object(mem, s, "s_close_filters(stream)");
        }
        *ps = next;
    }
    return 0;
}

}  // namespace corvane
