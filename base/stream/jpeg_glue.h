// The glue between the DCT filters and libjpeg (version 6b interface).
//
// The glue record a DCT filter state points at holds libjpeg's error
// manager, the jump buffer of the error trap and libjpeg's compress or
// decompress object; libjpeg's hooks find the record through the object's
// client_data.
//
// Every call into libjpeg goes through one of the kq_jpeg_* wrappers below.
// Each is a small C-style function that sets the trap with setjmp and then
// makes its one libjpeg call: when libjpeg reports a fatal error its
// error_exit hook jumps back into the wrapper, which passes libjpeg's
// message to the filter state's report_error and returns -12 (ioerror).
// No C++ object with a destructor is alive in a wrapper, so the jump skips
// nothing.
//
// Memory: the shared system libjpeg keeps its own pool allocator over the C
// heap (its back end is compiled into the library and cannot be replaced);
// everything it allocates is freed by kq_jpeg_destroy.  Its working memory is
// capped with max_memory_to_use, so that images whose whole-image buffers
// would need more (progressive data claiming a huge size) fail with libjpeg's
// no-backing-store error instead of allocating it.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>   // jpeglib.h uses FILE

#include <jpeglib.h>

#include "base/stream/stream.h"

namespace corvane {

// The cap on libjpeg's working memory per object.
inline constexpr long kq_jpeg_max_memory = 256L * 1024 * 1024;

// Common part of the glue record.
struct jpeg_filter_data {
    stream_template template_copy;   // the filter class; clients may lower min_out_size
    jpeg_error_mgr err;
    std::jmp_buf exit_jump;          // the error trap
    kq_memory_t* memory;             // memory of the glue record and its buffers
    stream_state* owner;             // the filter state that receives libjpeg's messages
    std::int32_t Picky;              // warnings are errors
    std::int32_t Relax;              // relaxes the sampling and table limits
    std::int32_t data_ran_out;       // the decoder met the end of the data (or a marker) inside a scan
};

struct jpeg_compress_data : jpeg_filter_data {
    jpeg_compress_struct cinfo;
    jpeg_destination_mgr destination;
    std::uint8_t finish_buffer[100];   // the end of the data, written at the finish
    std::uint32_t finish_used;
    std::uint32_t finish_read;
};

struct jpeg_decompress_data : jpeg_filter_data {
    jpeg_decompress_struct dinfo;
    jpeg_source_mgr source;
    std::int64_t skip_count;         // bytes still to skip beyond the input seen
    std::int32_t input_final;        // the input now held is all there is
    std::int32_t eoi_supplied;       // an end-of-image marker was supplied for missing data
    std::uint8_t* row_buffer;        // a scan line when the output room is smaller
    std::uint32_t row_bytes_left;
};

extern const kq_struct_type_t st_jpeg_compress_data;     // "JPEG compress data"
extern const kq_struct_type_t st_jpeg_decompress_data;   // "JPEG decompress data"

// Installs the error manager, clears Picky and Relax and creates the object.
int kq_jpeg_create_compress(jpeg_compress_data* jcd);
int kq_jpeg_create_decompress(jpeg_decompress_data* jdd);

int kq_jpeg_set_defaults(jpeg_compress_data* jcd);
int kq_jpeg_set_colorspace(jpeg_compress_data* jcd, J_COLOR_SPACE space);
int kq_jpeg_set_linear_quality(jpeg_compress_data* jcd, int scale, bool force_baseline);
int kq_jpeg_set_quality(jpeg_compress_data* jcd, int quality, bool force_baseline);
int kq_jpeg_start_compress(jpeg_compress_data* jcd, bool write_all_tables);
// Lines written (0 when the output suspended) or -12.
int kq_jpeg_write_scanlines(jpeg_compress_data* jcd, JSAMPARRAY rows, int count);
int kq_jpeg_finish_compress(jpeg_compress_data* jcd);

// libjpeg's result (JPEG_SUSPENDED, JPEG_HEADER_OK, ...) or -12.
int kq_jpeg_read_header(jpeg_decompress_data* jdd, bool require_image);
int kq_jpeg_start_decompress(jpeg_decompress_data* jdd);
// Lines read (0 when the input suspended) or -12.
int kq_jpeg_read_scanlines(jpeg_decompress_data* jdd, JSAMPARRAY rows, int count);
int kq_jpeg_finish_decompress(jpeg_decompress_data* jdd);

// A table from libjpeg's permanent pool, or none after the error is reported.
JQUANT_TBL* kq_jpeg_alloc_quant_table(jpeg_compress_data* jcd);
JHUFF_TBL* kq_jpeg_alloc_huff_table(jpeg_compress_data* jcd);

// Destroys the object (compress or decompress); 0 or -12.
int kq_jpeg_destroy(jpeg_filter_data* jd, j_common_ptr object);

}  // namespace corvane
