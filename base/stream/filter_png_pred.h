// PNG row predictors (None, Sub, Up, Average, Paeth), each row preceded by
// its filter-type byte: the encoder applies them ahead of Flate compression
// of images, the decoder undoes them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct stream_PNGP_state : stream_state {
    // Parameters.
    std::int32_t Colors;             // samples per pixel, 1-256
    std::int32_t BitsPerComponent;   // 1, 2, 4, 8 or 16
    std::int32_t Columns;            // pixels per row
    std::int32_t Predictor;          // 10 None .. 14 Paeth, 15 optimum (encoder: Sub)
    // Derived at init.
    std::uint32_t row_bytes;         // bytes per row
    std::uint8_t tail_mask;          // low bits of a row's last byte beyond its last pixel
    std::uint32_t pixel_bytes;       // bytes per pixel, rounded up
    std::uint8_t* last_row;          // pixel_bytes zeros, then the previous row; or none
    std::int32_t row_filter;         // encoding 0-4, decoding 6-10
    std::uint32_t row_remaining;     // bytes of the current row still to process
    std::uint8_t left_bytes[512];    // the last pixel_bytes bytes of the current row
};
static_assert(std::is_trivially_copyable_v<stream_PNGP_state>);

// The longest row the predictors take, in bytes: 16 MiB, far beyond any
// image row (256 colours of 16 bits over 32768 columns), yet a bound on the
// row buffer that parameters read from a job can ask for.  init gives -15
// (rangecheck) above it.
inline constexpr std::uint32_t pngp_max_row_bytes = 1u << 24;

extern const kq_struct_type_t st_PNGP_state;   // "PNGPredictorEncode/Decode state"
extern const stream_template s_PNGPE_template;
extern const stream_template s_PNGPD_template;

void s_PNGP_set_defaults(stream_state* st);
int s_PNGPE_init(stream_state* st);
int s_PNGPD_init(stream_state* st);
int s_PNGP_reinit(stream_state* st);
void s_PNGP_release(stream_state* st);
int s_PNGPE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_PNGPD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

}  // namespace corvane
