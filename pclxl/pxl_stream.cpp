// PCL XL user streams (see pxl_stream.h).  A stored stream is a whole PCL
// XL stream with its own header line; ExecStream checks that header and
// runs the bytes after it through a parser of its own, inside the current
// session and page, with the stream-definition operators made illegal.
// Stored bytes are counted: the dictionary holds one reference and a run
// holds another, so a stream may remove itself while it runs.
#include "pclxl/pxl_stream.h"

#include <algorithm>
#include <cstring>

#include "pclxl/pxl_errors.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_passthrough.h"
#include "pclxl/pxl_state.h"
#include "pl/pl_dict.h"

namespace corvane {

namespace {

const kq_struct_type_t st_px_stream = kq_make_struct_type<px_stream_t>("px_stream_t");

// The largest stream a job may define.
constexpr std::uint32_t px_max_stream_size = 0x7fffffffu;

void free_stream_record(kq_memory_t* memory, void* object, const char* cname) {
    auto* stream = static_cast<px_stream_t*>(object);
    if (stream->data) kq_free_object(memory, stream->data, cname);
    kq_free_object(memory, stream, cname);
}

void free_key(px_state_t* pxs, std::uint8_t* key, const char* cname) {
    if (key) kq_free_object(pxs->memory, key, cname);
}

// Runs the body of a stream (the bytes after its header line) in a parser
// of its own.
int run_stream(px_args_t* par, px_state_t* pxs, const px_stream_t* stream) {
    const std::uint8_t* data = stream->data;
    const std::uint32_t size = stream->size;
    // The header: binding, class name, protocol, and the end of the line.
    if (data[0] != '(' && data[0] != ')') return errorUnsupportedBinding;
    if (size <= 15 || std::memcmp(data + 1, " HP-PCL XL", 10) != 0) return errorUnsupportedClassName;
    if (std::memcmp(data + 11, ";1;", 3) != 0 && std::memcmp(data + 11, ";2;", 3) != 0 &&
        std::memcmp(data + 11, ";3;", 3) != 0)
        return errorUnsupportedProtocol;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(data + 14, '\n', size - 14));
    if (!lf) return errorIllegalStreamHeader;

    px_parser_state_t* caller = par->parser;
    px_parser_state_t* st = px_process_alloc(pxs->memory);
    if (!st) return errorInsufficientMemory;
    px_process_init(st, data[0] == '(');
    st->macro_state = caller->macro_state | ptsExecStream;
    st->last_operator = caller->last_operator;
    pl_read_window_t window;
    window.ptr = lf;   // the byte before the first one to read
    window.limit = data + size - 1;
    ++pxs->stream_level;
    int code = px_process(st, pxs, &window);
    --pxs->stream_level;
    // A run of PCL5 the stream ends with ends with it (the caller's next
    // operator follows ExecStream, not a Passthrough), as another operator
    // ends it: what PCL5 changed comes back to PCL XL.
    if (code >= 0 && st->last_operator == pxtPassthrough) pxpcl_endpassthroughcontiguous(pxs);
    caller->macro_state = st->macro_state & ~ptsExecStream;
    if (code < 0) {
        // The position is reported as "outer;inner".
        caller->parent_operator_count = caller->operator_count;
        caller->operator_count = st->operator_count;
        caller->last_operator = st->last_operator;
    }
    // A token the stream's end cut goes with the parser.
    px_process_release(st);
    return code;
}

}  // namespace

void px_free_stream(kq_memory_t*, void* value, const char* client_name) {
    rc_decrement(static_cast<px_stream_t*>(value), client_name);
}

int tag_stream_name(const px_value_t* name, std::uint8_t** key, std::uint32_t* key_size, kq_memory_t* memory,
                    const char* client_name) {
    const std::uint32_t element = px_element_size(name->type);
    const std::uint32_t bytes = name->value.array.size * element;
    auto* k = static_cast<std::uint8_t*>(kq_alloc_bytes(memory, bytes + 1, client_name));
    if (!k) return errorInsufficientMemory;
    k[0] = static_cast<std::uint8_t>(element);
    if (bytes) std::memcpy(k + 1, name->value.array.data, bytes);
    *key = k;
    *key_size = bytes + 1;
    return 0;
}

void px_stream_cleanup(px_state_t* pxs) {
    free_key(pxs, pxs->stream_name, "pxBeginStream(name)");
    pxs->stream_name = nullptr;
    pxs->stream_name_size = 0;
    if (pxs->stream_data) kq_free_object(pxs->memory, pxs->stream_data, "pxReadStream");
    pxs->stream_data = nullptr;
    pxs->stream_data_size = 0;
}

int pxBeginStream(px_args_t* par, px_state_t* pxs) {
    px_stream_cleanup(pxs);
    std::uint8_t* key = nullptr;
    std::uint32_t key_size = 0;
    const int code = tag_stream_name(par->pv[0], &key, &key_size, pxs->memory, "pxBeginStream(name)");
    if (code < 0) return code;
    pxs->stream_name = key;
    pxs->stream_name_size = key_size;
    pxs->stream_data_size = 0;
    // A stream of the same name goes now (its bytes stay while it runs).
    pl_dict_undef(&pxs->stream_dict, key, key_size);
    return 0;
}

int pxReadStream(px_args_t* par, px_state_t* pxs) {
    const std::uint32_t length = static_cast<std::uint32_t>(par->pv[0]->value.i);
    if (!pxs->stream_name) return errorMissingData;
    const std::uint32_t take = std::min(par->source.available, length - std::min(length, par->source.position));
    if (take == 0) return pxNeedData;
    const std::uint64_t total = std::uint64_t{pxs->stream_data_size} + take;
    if (total > px_max_stream_size) return errorInsufficientMemory;
    void* grown = pxs->stream_data
                      ? kq_resize_object(pxs->memory, pxs->stream_data, static_cast<std::uint32_t>(total), "pxReadStream")
                      : kq_alloc_bytes(pxs->memory, static_cast<std::uint32_t>(total), "pxReadStream");
    if (!grown) return errorInsufficientMemory;
    pxs->stream_data = static_cast<std::uint8_t*>(grown);
    std::memcpy(pxs->stream_data + pxs->stream_data_size, par->source.data, take);
    pxs->stream_data_size = static_cast<std::uint32_t>(total);
    par->source.data += take;
    par->source.available -= take;
    par->source.position += take;
    return par->source.position < length ? pxNeedData : 0;
}

int pxEndStream(px_args_t*, px_state_t* pxs) {
    if (!pxs->stream_name) return errorMissingData;
    auto* stream = kq_alloc_struct_object<px_stream_t>(pxs->memory, &st_px_stream, "pxEndStream");
    if (!stream) {
        px_stream_cleanup(pxs);
        return errorInsufficientMemory;
    }
    rc_init_free(stream, pxs->memory, 1, free_stream_record);
    stream->data = pxs->stream_data;
    stream->size = pxs->stream_data_size;
    pxs->stream_bytes_stored += stream->size;
    pxs->stream_data = nullptr;
    pxs->stream_data_size = 0;
    const int code = pl_dict_put(&pxs->stream_dict, pxs->stream_name, pxs->stream_name_size, stream);
    px_stream_cleanup(pxs);
    if (code < 0) {
        rc_decrement(stream, "pxEndStream");
        return errorInsufficientMemory;
    }
    return 0;
}

int pxExecStream(px_args_t* par, px_state_t* pxs) {
    std::uint8_t* key = nullptr;
    std::uint32_t key_size = 0;
    int code = tag_stream_name(par->pv[0], &key, &key_size, pxs->memory, "pxExecStream(name)");
    if (code < 0) return code;
    if (pxs->stream_level > px_max_stream_level) {
        free_key(pxs, key, "pxExecStream(name)");
        return errorStreamNestingFull;
    }
    void* value = nullptr;
    const bool found = pl_dict_lookup(&pxs->stream_dict, key, key_size, &value, true, nullptr) != 0;
    free_key(pxs, key, "pxExecStream(name)");
    if (!found) return errorStreamUndefined;
    auto* stream = static_cast<px_stream_t*>(value);
    if (stream->size == 0) return errorUnsupportedBinding;
    const std::uint64_t allowed = pxs->stream_bytes_budget + px_stream_bytes_per_stored_byte * pxs->stream_bytes_stored;
    if (stream->size > allowed - std::min(pxs->stream_bytes_run, allowed)) return errorInternalOverflow;
    pxs->stream_bytes_run += stream->size;
    rc_increment(stream);
    code = run_stream(par, pxs, stream);
    rc_decrement(stream, "pxExecStream");
    return code;
}

int pxRemoveStream(px_args_t* par, px_state_t* pxs) {
    std::uint8_t* key = nullptr;
    std::uint32_t key_size = 0;
    const int code = tag_stream_name(par->pv[0], &key, &key_size, pxs->memory, "pxRemoveStream(name)");
    if (code < 0) return code;
    void* value = nullptr;
    const bool found = pl_dict_lookup(&pxs->stream_dict, key, key_size, &value, true, nullptr) != 0;
    if (found) pl_dict_undef(&pxs->stream_dict, key, key_size);
    free_key(pxs, key, "pxRemoveStream(name)");
    return found ? 0 : errorStreamUndefined;
}

}  // namespace corvane
