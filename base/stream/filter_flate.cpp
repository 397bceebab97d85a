// Flate filters: the glue between streams and zlib.
//
// zlib's allocation goes through s_zlib_alloc and s_zlib_free, which take
// memory from the stream's manager and keep every block on a list in the
// per-use state; release ends zlib and frees whatever is still listed.
#include "base/stream/filter_flate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"

namespace corvane {

struct zlib_dynamic_state {
    kq_memory_t* memory;
    zlib_block* blocks;
    z_stream zstate;
};

const kq_struct_type_t st_zlib_state = kq_make_struct_type<stream_zlib_state>("zlibEncode/Decode state");
const kq_struct_type_t st_zlib_block = kq_make_struct_type<zlib_block>("zlib_block_t");
static const kq_struct_type_t st_zlib_dynamic_state =
    kq_make_struct_type<zlib_dynamic_state>("zlib_dynamic_state");

const stream_template s_zlibE_template = {
    &st_zlib_state,        // stype
    s_zlibE_init,          // init
    s_zlibE_process,       // process
    1,                     // min_in_size
    1,                     // min_out_size
    s_zlibE_release,       // release
    s_zlib_set_defaults,   // set_defaults
    s_zlibE_reset,         // reinit
};
const stream_template s_zlibD_template = {
    &st_zlib_state,        // stype
    s_zlibD_init,          // init
    s_zlibD_process,       // process
    1,                     // min_in_size
    1,                     // min_out_size
    s_zlibD_release,       // release
    s_zlib_set_defaults,   // set_defaults
    s_zlibD_reset,         // reinit
};

const std::uint8_t jaws_empty[10] = {0x58, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0A};

// Where the report of an unrecorded free says it comes from; log readers
// match on it, so it stays fixed whatever this file looks like.
static constexpr const char* zlib_free_report_file = "base/szlibc";
static constexpr int zlib_free_report_line = 112;

// ---- Parameters and the per-use state ----------------------------------------------

void s_zlib_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    ss->window_bits = MAX_WBITS;
    ss->no_wrapper = 0;
    ss->level = Z_DEFAULT_COMPRESSION;
    ss->method = Z_DEFLATED;
    ss->mem_level = 8;
    ss->strategy = Z_DEFAULT_STRATEGY;
    ss->dynamic = nullptr;
}

int s_zlib_alloc_dynamic_state(stream_zlib_state* ss) {
    void* p = kq_alloc_struct_immovable(ss->memory, &st_zlib_dynamic_state, "s_zlib_alloc_dynamic_state");
    if (!p) return kq_error_vmerror;
    auto* zds = ::new (p) zlib_dynamic_state{};
    zds->memory = ss->memory;
    zds->blocks = nullptr;
    zds->zstate.zalloc = s_zlib_alloc;
    zds->zstate.zfree = s_zlib_free;
    zds->zstate.opaque = zds;
    ss->dynamic = zds;
    return 0;
}

void s_zlib_free_dynamic_state(stream_zlib_state* ss) {
    zlib_dynamic_state* zds = ss->dynamic;
    if (!zds) return;
    // zlib's end calls free everything it holds; anything left is freed here
    // so that nothing outlives the stream.
    while (zds->blocks) s_zlib_free(zds, zds->blocks->data);
    kq_free_object(zds->memory, zds, "s_zlib_free_dynamic_state");
    ss->dynamic = nullptr;
}

const zlib_block* s_zlib_blocks(const stream_zlib_state* ss) {
    return ss->dynamic ? ss->dynamic->blocks : nullptr;
}

void* s_zlib_alloc(void* opaque, unsigned items, unsigned size) {
    auto* zds = static_cast<zlib_dynamic_state*>(opaque);
    const std::uint64_t total = std::uint64_t{items} * size;
    if (total > 0xffffffffu) return nullptr;
    void* block = kq_alloc_struct(zds->memory, &st_zlib_block, "s_zlib_alloc(block)");
    void* data = kq_alloc_bytes_immovable(zds->memory, static_cast<std::uint32_t>(total), "s_zlib_alloc(data)");
    if (!block || !data) {
        if (data) kq_free_object(zds->memory, data, "s_zlib_alloc(data)");
        if (block) kq_free_object(zds->memory, block, "s_zlib_alloc(block)");
        return nullptr;
    }
    auto* b = ::new (block) zlib_block{data, zds->blocks, nullptr};
    if (zds->blocks) zds->blocks->prev = b;
    zds->blocks = b;
    return data;
}

void s_zlib_free(void* opaque, void* data) {
    auto* zds = static_cast<zlib_dynamic_state*>(opaque);
    kq_free_object(zds->memory, data, "s_zlib_free(data)");
    for (zlib_block* b = zds->blocks; b; b = b->next) {
        if (b->data != data) continue;
        if (b->next) b->next->prev = b->prev;
        if (b->prev)
            b->prev->next = b->next;
        else
            zds->blocks = b->next;
        kq_free_object(zds->memory, b, "s_zlib_free(block)");
        return;
    }
    emprintf_fault(zds->memory, zlib_free_report_file, zlib_free_report_line,
                   "Freeing unrecorded data 0x%lx!\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data)));
}

static inline int zlib_window(const stream_zlib_state* ss) {
    return ss->no_wrapper ? -ss->window_bits : ss->window_bits;
}

// ---- Encoding -------------------------------------------------------------------

int s_zlibE_init(stream_state* st) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    if (s_zlib_alloc_dynamic_state(ss) < 0) return status_error;
    if (deflateInit2(&ss->dynamic->zstate, ss->level, ss->method, zlib_window(ss), ss->mem_level,
                     ss->strategy) != Z_OK) {
        s_zlib_free_dynamic_state(ss);
        return status_error;
    }
    return 0;
}

int s_zlibE_reset(stream_state* st) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    if (!ss->dynamic || deflateReset(&ss->dynamic->zstate) != Z_OK) return status_error;
    return 0;
}

void s_zlibE_release(stream_state* st) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    if (!ss->dynamic) return;
    deflateEnd(&ss->dynamic->zstate);
    s_zlib_free_dynamic_state(ss);
}

// zlib's counts are 32-bit; hand it at most this much per call.
static constexpr std::ptrdiff_t zlib_max_chunk = 0x40000000;

int s_zlibE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    z_stream* zs = &ss->dynamic->zstate;
    const std::ptrdiff_t in_avail = std::min(pr->limit - pr->ptr, zlib_max_chunk);
    const std::ptrdiff_t out_avail = std::min(pw->limit - pw->ptr, zlib_max_chunk);

    if (out_avail == 0) return 1;
    if (in_avail == 0 && !last) return 0;
    const bool all_input = in_avail == pr->limit - pr->ptr;
    zs->next_in = const_cast<Bytef*>(pr->ptr + 1);
    zs->avail_in = static_cast<uInt>(in_avail);
    zs->next_out = pw->ptr + 1;
    zs->avail_out = static_cast<uInt>(out_avail);
    const int code = deflate(zs, last && all_input ? Z_FINISH : Z_NO_FLUSH);
    pr->ptr = zs->next_in - 1;
    pw->ptr = zs->next_out - 1;
    switch (code) {
    case Z_OK:
        if (pw->ptr == pw->limit) return 1;
        if (pr->ptr == pr->limit && !last) return 0;
        return 1;
    case Z_STREAM_END:
        return (last && pr->ptr == pr->limit) ? 0 : status_error;
    default:
        return status_error;
    }
}

// ---- Decoding --------------------------------------------------------------------

int s_zlibD_init(stream_state* st) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    if (s_zlib_alloc_dynamic_state(ss) < 0) return status_error;
    if (inflateInit2(&ss->dynamic->zstate, zlib_window(ss)) != Z_OK) {
        s_zlib_free_dynamic_state(ss);
        return status_error;
    }
    ss->look_ahead = 1;
    return 0;
}

int s_zlibD_reset(stream_state* st) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    if (!ss->dynamic || inflateReset(&ss->dynamic->zstate) != Z_OK) return status_error;
    return 0;
}

void s_zlibD_release(stream_state* st) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    if (!ss->dynamic) return;
    inflateEnd(&ss->dynamic->zstate);
    s_zlib_free_dynamic_state(ss);
}

int s_zlibD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_zlib_state*>(st);
    z_stream* zs = &ss->dynamic->zstate;
    const std::ptrdiff_t in_avail = std::min(pr->limit - pr->ptr, zlib_max_chunk);
    const std::ptrdiff_t out_avail = std::min(pw->limit - pw->ptr, zlib_max_chunk);

    if (out_avail == 0) return 1;
    // With no input, zlib may still hold output of data it has taken in
    // (a copy cut short by a full buffer); at the end of the input it gets
    // one more call to deliver that.
    if (in_avail == 0 && !last) return 0;
    if (zs->total_in == 0 && in_avail >= 10 && std::memcmp(pr->ptr + 1, jaws_empty, 10) == 0) {
        pr->ptr += 10;
        return status_eod;
    }
    const std::uint8_t* const p0 = pr->ptr;
    const std::uint8_t* const q0 = pw->ptr;
    zs->next_in = const_cast<Bytef*>(pr->ptr + 1);
    zs->avail_in = static_cast<uInt>(in_avail);
    zs->next_out = pw->ptr + 1;
    zs->avail_out = static_cast<uInt>(out_avail);
    const int code = inflate(zs, Z_PARTIAL_FLUSH);
    pr->ptr = zs->next_in - 1;
    pw->ptr = zs->next_out - 1;
    switch (code) {
    case Z_OK:
        if (pw->ptr == pw->limit) return 1;
        // zlib stops only when the input or the output room runs out: with
        // room left and the last of the input taken, the data ends early.
        if (last && pr->ptr == pr->limit) return status_error;
        return pr->ptr == p0 ? 1 : 0;
    case Z_STREAM_END:
        return status_eod;
    case Z_BUF_ERROR:
        // No progress was possible: only when the input ran out.  At the end
        // of the input that means the data stops short of its end: an error,
        // after everything decodable has been delivered.
        if (in_avail == 0 && pw->ptr == q0 && !last) return 0;
        return status_error;
    default:
        if (zs->msg && std::strcmp(zs->msg, "incorrect data check") == 0) {
            errprintf(ss->memory, "warning: ignoring zlib error: %s\n", zs->msg);
            return status_eod;
        }
        return status_error;
    }
}

}  // namespace corvane
