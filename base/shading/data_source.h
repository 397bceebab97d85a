// Data sources: where sampled functions and mesh shadings read their bytes.
//
// A data source is a small record with an access procedure and the data it
// reads: a string (kind 0), plain bytes (kind 1), an array of 32-bit floats
// held as bytes (kind 2), or a stream (kind 3).  The access procedure
// delivers `length` bytes starting at byte `start`, either by pointing *ptr
// at them (when the caller passes a pointer and the bytes are at hand) or by
// copying them into `buffer`.  When no pointer is asked for, the bytes are
// always copied.
//
// A string source asked for bytes past its end copies what exists and fills
// the rest of the buffer with zeros.  Byte and float-array sources refuse a
// request that runs past their end with -15, so a reader can never see
// memory beyond the data.  A stream source serves the request from the
// stream's buffer when the bytes are held there, else it positions the
// stream and reads; -15 when that fails or comes short.
#pragma once

#include <cstdint>

#include "base/memory/memory.h"

namespace corvane {

struct stream;
struct kq_data_source_t;

using data_source_proc_access = int (*)(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                                        std::uint8_t* buffer, const std::uint8_t** ptr);

enum kq_data_source_type : int {
    data_source_type_string = 0,
    data_source_type_bytes = 1,
    data_source_type_floats = 2,
    data_source_type_stream = 3,
};

struct kq_data_source_t {
    data_source_proc_access access;
    int type;   // kq_data_source_type
    union {
        kq_const_string str;   // kinds 0 to 2: the bytes and their count
        stream* strm;          // kind 3
    } data;
};
static_assert(std::is_trivially_copyable_v<kq_data_source_t>);
extern const kq_struct_type_t st_data_source;   // "kq_data_source_t"

int data_source_access_string(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                              std::uint8_t* buffer, const std::uint8_t** ptr);
int data_source_access_bytes(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                             std::uint8_t* buffer, const std::uint8_t** ptr);
int data_source_access_stream(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                              std::uint8_t* buffer, const std::uint8_t** ptr);

// Set-up of each kind.
void data_source_init_string(kq_data_source_t* psrc, const std::uint8_t* data, std::uint32_t size);
void data_source_init_bytes(kq_data_source_t* psrc, const std::uint8_t* data, std::uint32_t size);
// `count` floats (4 bytes each, in host order) at `data`.
void data_source_init_floats(kq_data_source_t* psrc, const float* data, std::uint32_t count);
void data_source_init_stream(kq_data_source_t* psrc, stream* s);

inline bool data_source_is_stream(const kq_data_source_t* psrc) { return psrc->type == data_source_type_stream; }
inline bool data_source_is_array(const kq_data_source_t* psrc) { return psrc->type == data_source_type_floats; }

// Calls the access procedure.
inline int data_source_access(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                              std::uint8_t* buffer, const std::uint8_t** ptr) {
    return psrc->access(psrc, start, length, buffer, ptr);
}

}  // namespace corvane
