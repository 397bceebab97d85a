// DCTEncode and DCTDecode: baseline JPEG through libjpeg.
//
// Both filters share one state.  The client sets a state up in this order:
//   1. allocate it (st_DCT_state) and run the class's set_defaults;
//   2. s_DCTE_alloc_glue / s_DCTD_alloc_glue: the glue record with its
//      libjpeg object (the state's class then points at the record's copy of
//      the class, whose min_out_size the client may lower to a scan line or
//      less);
//   3. encoder: s_DCTE_put_params (image size, colours, tables, ...);
//      decoder: optionally s_DCTD_put_params;
//   4. init, process ... through the stream engine; release frees the glue.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/param/param_list.h"
#include "base/stream/jpeg_glue.h"
#include "base/stream/stream.h"

namespace corvane {

struct stream_DCT_state : stream_state {
    // Application marker bytes the encoder writes after the start of the
    // image (a copy owned by the state), or none.
    std::uint8_t* markers;
    std::uint32_t markers_size;
    float q_factor;                  // quantisation scale, 1.0 by default
    std::int32_t color_transform;    // -1: not specified
    std::int32_t no_marker;          // the encoder writes no Adobe marker
    kq_memory_t* lib_memory;         // memory of the glue record and row buffer
    union {
        jpeg_filter_data* glue;
        jpeg_compress_data* compress;
        jpeg_decompress_data* decompress;
    };
    std::uint32_t row_size;          // bytes per scan line
    std::int32_t phase;              // of the process step
};
static_assert(std::is_trivially_copyable_v<stream_DCT_state>);

extern const kq_struct_type_t st_DCT_state;   // "DCTEncode/Decode state"
extern const stream_template s_DCTE_template;
extern const stream_template s_DCTD_template;

void s_DCT_set_defaults(stream_state* st);
void s_DCTE_set_defaults(stream_state* st);
void s_DCTD_set_defaults(stream_state* st);
int s_DCTE_init(stream_state* st);
int s_DCTD_init(stream_state* st);
void s_DCTE_release(stream_state* st);
void s_DCTD_release(stream_state* st);
int s_DCTE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_DCTD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// Allocates the glue record from the state's lib_memory, creates the libjpeg
// object and points the state's class at the record's copy.  0, -25 when
// memory fails, or -12 from libjpeg.
int s_DCTE_alloc_glue(stream_DCT_state* ss);
int s_DCTD_alloc_glue(stream_DCT_state* ss);

// ---- Parameters (dct_params.cpp) ------------------------------------------------

// Configures the encoder's libjpeg object from the list.  0 or an error
// (-15 for values out of range, -12 from libjpeg, -25 for memory).
int s_DCTE_put_params(kq_param_list* list, stream_DCT_state* ss);
// ColorTransform and QFactor into the state, Picky and Relax into the glue.
int s_DCT_put_params(kq_param_list* list, stream_DCT_state* ss);
// The decoder's parameters (those of s_DCT_put_params).
int s_DCTD_put_params(kq_param_list* list, stream_DCT_state* ss);

// Takes `count` bytes from position `first` of the value of `key` (a string
// or a number array whose numbers round to 0-255).  0, 1 when absent, -15.
int s_DCT_byte_params(kq_param_list* list, const char* key, int first, int count, std::uint8_t* out);
int s_DCT_put_quantization_tables(kq_param_list* list, stream_DCT_state* ss, bool is_encode);
int s_DCT_put_huffman_tables(kq_param_list* list, stream_DCT_state* ss, bool is_encode);

// Writes the encoder's scalar keys (and the sampling factors when one is not
// 1, or `all`).
int s_DCTE_get_params(kq_param_list* list, const stream_DCT_state* ss, bool all);

}  // namespace corvane
