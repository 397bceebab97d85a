// Data sources over strings, byte arrays, float arrays and streams.
#include "base/shading/data_source.h"

#include <cstddef>
#include <cstring>

#include "base/core/errors.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

// The string (or stream) pointer is the one pointer a data source holds.
const gc_ptr_element_t data_source_ptrs[] = {
    {kq_ptr_kind_const_string, static_cast<std::uint16_t>(offsetof(kq_data_source_t, data))},
};
const gc_struct_data_t data_source_ptr_data = {1, 0, nullptr, data_source_ptrs};

}  // namespace

const kq_struct_type_t st_data_source =
    kq_make_struct_type<kq_data_source_t>("kq_data_source_t", nullptr, &data_source_ptr_data);

// A request that fits can yield a pointer into the string itself; one that runs past the end is
// built in `buffer`, which must therefore be usable even when ptr is given. With size 10, start 8
// and length 4, two bytes are copied and two zeros follow.
int data_source_access_string(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                              std::uint8_t* buffer, const std::uint8_t** ptr) {
    const std::uint64_t size = psrc->data.str.size;
    const std::uint8_t* data = psrc->data.str.data;
    // Testing start first keeps size - start from wrapping; the sum start + length is avoided
    // because it could overflow.
    if (start <= size && length <= size - start) {
        if (ptr) {
            *ptr = data + start;
        } else if (length) {
            std::memcpy(buffer, data + start, length);
        }
        return 0;
    }
    // Past the end: the bytes that exist, then zeros.
    std::uint32_t have = 0;
    if (start < size) {
        // The cast loses nothing: on this path size - start is below length, itself 32 bits wide.
        have = static_cast<std::uint32_t>(size - start);
        std::memcpy(buffer, data + start, have);
    }
    std::memset(buffer + have, 0, length - have);
    if (ptr) *ptr = buffer;
    return 0;
}

int data_source_access_bytes(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                             std::uint8_t* buffer, const std::uint8_t** ptr) {
    const std::uint64_t size = psrc->data.str.size;
    // A request past the data is refused rather than read from whatever
    // memory follows it.
    if (start > size || length > size - start) return kq_error_rangecheck;
    // A zero-length request at start == size gets this far, and its pointer, one past the data,
    // must not be read.
    const std::uint8_t* data = psrc->data.str.data + start;
    if (ptr) {
        *ptr = data;
    } else if (length) {
        std::memcpy(buffer, data, length);
    }
    return 0;
}

int data_source_access_stream(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                              std::uint8_t* buffer, const std::uint8_t** ptr) {
    stream* s = psrc->data.strm;
    if (!s) return kq_error_rangecheck;
    // The bytes may already sit in the stream's buffer.
    if (s->buffer && s->read_limit && s->read_limit + 1 >= s->buffer && start <= INT64_MAX &&
        static_cast<std::int64_t>(start) >= s->position) {
        // read_limit points at the last byte held, and position is the stream offset of buffer[0].
        // With position 100 and 50 bytes held, start 120 gives offset 20, so up to 30 bytes are
        // served here and 31 go to the seek below.
        const std::uint64_t held = static_cast<std::uint64_t>(s->read_limit + 1 - s->buffer);
        const std::uint64_t offset = start - static_cast<std::uint64_t>(s->position);
        if (offset <= held && length <= held - offset) {
            // This path leaves the stream where it was. A pointer handed out here is good only
            // until the stream's buffer is refilled.
            const std::uint8_t* p = s->buffer + offset;
            if (ptr) {
                *ptr = p;
            } else if (length) {
                std::memcpy(buffer, p, length);
            }
            return 0;
        }
    }
    if (start > INT64_MAX || spseek(s, static_cast<std::int64_t>(start)) < 0) return kq_error_rangecheck;
    std::uint32_t nread = 0;
    // An error reported along with all the bytes asked for is let pass; a short count fails.
    if (sgets(s, buffer, length, &nread) < 0 && nread != length) return kq_error_rangecheck;
    if (nread != length) return kq_error_rangecheck;
    if (ptr) *ptr = buffer;
    return 0;
}

// Only the pointer is kept, so the bytes must outlive the source. The access procedure and the
// type must agree, since data_source_access uses one and the kind tests the other.
void data_source_init_string(kq_data_source_t* psrc, const std::uint8_t* data, std::uint32_t size) {
    psrc->access = data_source_access_string;
    psrc->type = data_source_type_string;
    psrc->data.str.data = data;
    psrc->data.str.size = size;
}

void data_source_init_bytes(kq_data_source_t* psrc, const std::uint8_t* data, std::uint32_t size) {
    psrc->access = data_source_access_bytes;
    psrc->type = data_source_type_bytes;
    psrc->data.str.data = data;
    psrc->data.str.size = size;
}

// Requests on this source still count bytes: float i is read with start 4 * i and length 4.
void data_source_init_floats(kq_data_source_t* psrc, const float* data, std::uint32_t count) {
    psrc->access = data_source_access_bytes;
    psrc->type = data_source_type_floats;
    psrc->data.str.data = reinterpret_cast<const std::uint8_t*>(data);
    psrc->data.str.size = count * 4u;
}

void data_source_init_stream(kq_data_source_t* psrc, stream* s) {
    psrc->access = data_source_access_stream;
    psrc->type = data_source_type_stream;
    psrc->data.strm = s;
}

}  // namespace corvane
