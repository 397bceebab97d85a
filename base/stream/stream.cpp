// The stream record: allocation, set-up of plain and filter streams, closing,
// file names, the standard procedures and the pass-through filter classes.
// The walks that move data through a chain live in stream_chain.cpp.
#include "base/stream/stream.h"

#include <cstring>
#include <limits>

namespace corvane {

// ---- Descriptors and classes ------------------------------------------------

const kq_struct_type_t st_stream_state = kq_make_struct_type<stream_state>("stream_state");
const kq_struct_type_t st_stream = kq_make_struct_type<stream>("stream", stream_finalize);

const stream_template s_no_template = {
    &st_stream_state,   // stype
    nullptr,            // init
    nullptr,            // process
    1,                  // min_in_size
    1,                  // min_out_size
    nullptr,            // release
    nullptr,            // set_defaults
    nullptr,            // reinit
};

int s_Null_process(stream_state*, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    return stream_move(pr, pw);
}

const stream_template s_NullE_template = {
    &st_stream_state,   // stype
    nullptr,            // init
    s_Null_process,     // process
    1,                  // min_in_size
    1,                  // min_out_size
    nullptr,            // release
    nullptr,            // set_defaults
    nullptr,            // reinit
};
const stream_template s_NullD_template = {
    &st_stream_state,   // stype
    nullptr,            // init
    s_Null_process,     // process
    1,                  // min_in_size
    1,                  // min_out_size
    nullptr,            // release
    nullptr,            // set_defaults
    nullptr,            // reinit
};

int s_no_report_error(stream_state*, const char*) { return 0; }

const stream_procs s_filter_read_procs = {
    s_std_noavailable,   // available
    s_std_noseek,        // seek
    s_std_read_reset,    // reset
    s_std_read_flush,    // flush
    s_filter_close,      // close
    nullptr,             // process: from the class
    nullptr,             // switch_mode
};
const stream_procs s_filter_write_procs = {
    s_std_noavailable,      // available
    s_std_noseek,           // seek
    s_std_write_reset,      // reset
    s_filter_write_flush,   // flush
    s_filter_close,         // close
    nullptr,                // process: from the class
    nullptr,                // switch_mode
};

// ---- Allocation and set-up ----------------------------------------------------

stream* s_alloc(kq_memory_t* memory, const char* cname) {
    void* p = kq_alloc_struct(memory, &st_stream, cname);
    if (!p) return nullptr;
    stream* s = ::new (p) stream{};
    s_init(s, memory);
    return s;
}

void s_init(stream* s, kq_memory_t* memory) {
    *s = stream{};
    s->filter_class = &s_no_template;
    s->memory = memory;
    s->report_error = s_no_report_error;
    s->look_ahead = 0;
    s->error_text[0] = 0;
    s->list_prev = s->list_next = nullptr;
    s->file_name = stream_string{nullptr, 0};
    s->close_target = 0;
    s->close_at_end = 1;
    s->state = s;
    s->sub_limit = std::numeric_limits<std::int64_t>::max();
}

void s_init_state(stream_state* st, const stream_template* templat, kq_memory_t* memory) {
    st->filter_class = templat;
    st->memory = memory;
    st->report_error = s_no_report_error;
    st->look_ahead = 0;
    st->error_text[0] = 0;
}

stream_state* s_alloc_state(kq_memory_t* memory, const kq_struct_type_t* stype, const char* cname) {
    void* p = kq_alloc_struct(memory, stype, cname);
    if (!p) return nullptr;
    // Filter states are plain records; clear the whole record so that the
    // filter's own fields start defined, then fill in the header.
    std::memset(p, 0, stype->ssize);
    stream_state* st = static_cast<stream_state*>(p);
    s_init_state(st, nullptr, memory);
    return st;
}

// A read of zero bytes needs a buffer address all the same, so that the
// cursors (which point one byte before it) are formed from a real object.
static std::uint8_t s_empty_buffer[1];

void s_std_init(stream* s, std::uint8_t* buffer, std::uint32_t size, const stream_procs* procs,
                std::uint8_t modes) {
    if (!buffer) {
        buffer = s_empty_buffer;
        size = 0;
    }
    s->filter_class = &s_no_template;
    s->buffer = buffer;
    s->read_ptr = buffer - 1;
    s->read_limit = buffer - 1;
    s->write_limit = buffer + size - 1;
    s->end_status = 0;
    s->foreign_buffer = 0;
    s->modes = modes;
    s->string_buffer = stream_string{nullptr, 0};
    s->position = 0;
    s->buffer_size = size;
    s->buffer_capacity = size;
    s->target = nullptr;
    s->temp_kind = 0;
    s->procs = *procs;
    s->state = s;
    s->file = nullptr;
    s->file_name = stream_string{nullptr, 0};
}

static int init_filter(stream* s, stream_state* st, std::uint8_t* buffer, std::uint32_t size, stream* target,
                       const stream_procs* procs, std::uint8_t modes) {
    // Read the class before s_std_init: when the state is the stream itself
    // its class field is reset there.
    const stream_template* templat = st->filter_class;
    if (size < templat->min_in_size) return status_error;
    s_std_init(s, buffer, size, procs, modes);
    if (st == s) s->filter_class = templat;
    s->procs.process = templat->process;
    s->state = st;
    if (templat->init) {
        const int code = templat->init(st);
        s->end_status = static_cast<std::int16_t>(code);
        if (code < 0) return code;
    }
    // The inline byte reader compares against the stream's own look-ahead;
    // keep it equal to the state's, which init may have set.
    s->look_ahead = st->look_ahead;
    s->target = target;
    return 0;
}

int s_init_filter(stream* s, stream_state* st, std::uint8_t* buffer, std::uint32_t size, stream* target) {
    return init_filter(s, st, buffer, size, target, &s_filter_write_procs, s_mode_write);
}

int s_init_read_filter(stream* s, stream_state* st, std::uint8_t* buffer, std::uint32_t size,
                       stream* target) {
    return init_filter(s, st, buffer, size, target, &s_filter_read_procs, s_mode_read);
}

// ---- Closing -----------------------------------------------------------------

int sclose(stream* s) {
    const int code = s->procs.close(s);
    if (code < 0) return code;
    stream_state* st = s->state;
    if (st) {
        const stream_template* templat = st->filter_class;
        if (templat && templat->release) templat->release(st);
        if (st != s && st->memory) kq_free_object(st->memory, st, "s_std_close");
        s->state = s;
    }
    s_disable(s);
    return code;
}

void s_disable(stream* s) {
    s->buffer = nullptr;
    s->buffer_size = 0;
    s->end_status = status_eod;
    s->modes = 0;
    s->string_buffer = stream_string{nullptr, 0};
    s->read_ptr = nullptr;
    s->read_limit = nullptr;
    s->write_limit = nullptr;
    s->procs.close = s_std_null;
    s->target = nullptr;
    s->state = s;
    s->filter_class = &s_no_template;
    if (s->file_name.data) {
        if (s->memory) kq_free_string(s->memory, s->file_name.data, s->file_name.size, "s_disable(file_name)");
        s->file_name = stream_string{nullptr, 0};
    }
}

int s_close_disable(stream* s) {
    const std::uint16_t next = static_cast<std::uint16_t>((s->read_serial | s->write_serial) + 1);
    s->read_serial = s->write_serial = next;
    return 0;
}

void stream_finalize(kq_memory_t*, void* object) {
    stream* s = static_cast<stream*>(object);
    // A file stream freed while still open is closed first.  Its buffer may
    // already be gone, so the cursors are cleared and nothing buffered is
    // written.
    if (s->modes != 0 && s->temp_kind == 0 && s->file != nullptr) {
        s->buffer = nullptr;
        s->read_ptr = s->read_limit = s->write_limit = nullptr;
        (void)sclose(s);
    }
}

// ---- File names ---------------------------------------------------------------

int ssetfilename(stream* s, const std::uint8_t* name, std::uint32_t length) {
    if (!s->memory || length == std::numeric_limits<std::uint32_t>::max()) return status_eod;
    std::uint8_t* p;
    if (s->file_name.data)
        p = kq_resize_string(s->memory, s->file_name.data, s->file_name.size, length + 1, "ssetfilename");
    else
        p = kq_alloc_string(s->memory, length + 1, "ssetfilename");
    if (!p) return status_eod;
    if (length) std::memcpy(p, name, length);
    p[length] = 0;
    s->file_name = stream_string{p, length + 1};
    return 0;
}

int sfilename(const stream* s, kq_const_string* pname) {
    if (!s->file_name.data || s->file_name.size == 0) {
        *pname = kq_const_string{nullptr, 0};
        return status_eod;
    }
    *pname = kq_const_string{s->file_name.data, s->file_name.size - 1};
    return 0;
}

// ---- Standard procedures -----------------------------------------------------

int s_std_noavailable(stream*, std::int64_t* pcount) {
    *pcount = -1;
    return 0;
}
int s_std_noseek(stream*, std::int64_t) { return status_error; }
int s_std_switch_mode(stream*, bool) { return status_error; }
int s_std_close(stream*) { return 0; }
int s_std_null(stream*) { return 0; }

void s_std_read_reset(stream* s) {
    if (s->buffer) s->read_ptr = s->read_limit = s->buffer - 1;
}

void s_std_write_reset(stream* s) {
    // The read cursor of a write stream marks the bytes not yet emptied;
    // both go back to the start so that the buffer is empty.
    if (s->buffer) s->read_ptr = s->write_ptr = s->buffer - 1;
}

int s_std_read_flush(stream* s) {
    for (;;) {
        s->read_ptr = s->read_limit;
        if (s->end_status) break;
        s_process_read_buf(s);
    }
    return s->end_status == status_eod ? 0 : s->end_status;
}

int s_std_write_flush(stream* s) { return s_process_write_buf(s, false); }

int s_filter_write_flush(stream* s) {
    const int status = s_process_write_buf(s, false);
    if (status != 0) return status;
    return s->target ? sflush(s->target) : 0;
}

int s_filter_close(stream* s) {
    if (s->modes & s_mode_write) {
        int status = s_process_write_buf(s, true);
        if (status != 0 && status != status_eod) return status;
        if (s->target) {
            status = sflush(s->target);
            if (status != 0 && status != status_eod) return status;
        }
    }
    const int code = s_std_close(s);
    if (s->close_target && s->target) return sclose(s->target);
    return code;
}

}  // namespace corvane
