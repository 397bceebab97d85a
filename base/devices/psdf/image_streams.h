// Image-processing encoding filters of the distiller-family image chains:
// depth conversion between 1, 2, 4, 12 and 8 bits per sample, CMYK to RGB,
// two downsamplers (subsampling and averaging), the compression chooser
// that watches image rows and votes between lossy and lossless compression,
// the image colour converter (samples to device colours, or to a 1-bit mask
// by mask colours) and an indexed-colour encoder.
//
// Each is a filter class of the stream library: a state record beginning
// with stream_state, and a process step that returns 0 when it needs more
// input, 1 when its output is full and -2 on bad data.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/stream/stream.h"

namespace corvane {

struct kq_imager_state;
struct kq_color_space;
struct kx_device;

// ---- Depth conversion ------------------------------------------------------------

struct stream_1248_state : stream_state {
    std::int32_t samples_per_row;   // width x components
    std::int32_t bits_per_sample;   // the narrow side: 1, 2, 4 or 12
    std::int32_t left;              // samples still to go in the current row
};
static_assert(std::is_trivially_copyable_v<stream_1248_state>);
extern const kq_struct_type_t st_1248_state;   // "stream_1248_state"

extern const stream_template s_1_8_template;
extern const stream_template s_2_8_template;
extern const stream_template s_4_8_template;
extern const stream_template s_12_8_template;
extern const stream_template s_8_1_template;
extern const stream_template s_8_2_template;
extern const stream_template s_8_4_template;

// samples_per_row = width x components, then the class's init.  -15 when
// the product does not fit an int or either factor is below 1.
int s_1248_init(stream_1248_state* ss, int width, int components);

// ---- CMYK to RGB -------------------------------------------------------------------

struct stream_C2R_state : stream_state {
    const kq_imager_state* imager_state;   // not owned
};
static_assert(std::is_trivially_copyable_v<stream_C2R_state>);
extern const kq_struct_type_t st_C2R_state;   // "stream_C2R_state"
extern const stream_template s_C2R_template;

void s_C2R_set_defaults(stream_state* st);
int s_C2R_init(stream_C2R_state* ss, const kq_imager_state* pis);

// ---- Downsampling ----------------------------------------------------------------------

struct stream_Downsample_state : stream_state {
    std::int32_t Colors;    // bytes per pixel
    std::int32_t WidthIn, HeightIn;
    std::int32_t XFactor, YFactor;
    std::int32_t AntiAlias;
    std::int32_t padX, padY;   // keep a partial cell at the right / bottom edge
    std::int32_t x, y;         // position in the input
};
static_assert(std::is_trivially_copyable_v<stream_Downsample_state>);

using stream_Subsample_state = stream_Downsample_state;

struct stream_Average_state : stream_Downsample_state {
    std::uint32_t sum_size;    // number of sums
    std::uint32_t copy_size;   // sums output per output row
    std::uint32_t* sums;       // owned ("Average sums")
};
static_assert(std::is_trivially_copyable_v<stream_Average_state>);

extern const kq_struct_type_t st_Subsample_state;   // "stream_Subsample_state"
extern const kq_struct_type_t st_Average_state;     // "stream_Average_state"
extern const stream_template s_Subsample_template;
extern const stream_template s_Average_template;

// (size + factor - 1) / factor with padding, else size / factor.
int s_Downsample_size_out(int size, int factor, bool pad);
void s_Downsample_set_defaults(stream_state* st);
void s_Average_set_defaults(stream_state* st);

// ---- Compression chooser ----------------------------------------------------------------

struct stream_compr_chooser_state : stream_state {
    std::int32_t choice;   // 0 undecided, 1 lossy (gradients), 2 lossless (plateaus)
    std::uint32_t width, height, depth, bits_per_sample;
    std::uint32_t samples_count;   // samples of the current row received
    std::uint32_t bits_left;       // bits held in packed_data
    std::uint64_t packed_data;
    std::uint8_t* sample;          // width x depth bytes, component-planar; owned
    std::uint64_t upper_plateaus, lower_plateaus, gradients;
};
static_assert(std::is_trivially_copyable_v<stream_compr_chooser_state>);
extern const kq_struct_type_t st_compr_chooser_state;   // "stream_compr_chooser_state"
extern const stream_template s_compr_chooser_template;

// Stores the dimensions and allocates the row buffer; -25 when it cannot
// (or when width x depth does not fit 32 bits).
int s_compr_chooser_set_dimensions(stream_compr_chooser_state* ss, int width, int height, int depth,
                                   int bits_per_sample);
// 0 undecided, 1 gradients (keep the lossy stream), 2 plateaus (keep the
// lossless one).  With force an undecided chooser gives its best guess.
int s_compr_chooser__get_choice(const stream_compr_chooser_state* ss, bool force);

// ---- Image colour converter --------------------------------------------------------------

inline constexpr int image_colors_max_components = 14;

struct stream_image_colors_state;
using image_colors_convert_proc = int (*)(stream_image_colors_state* ss);

struct stream_image_colors_state : stream_state {
    std::uint32_t width, height, depth, bits_per_sample;
    std::uint8_t output_byte;
    std::uint32_t output_bits_buffered;
    std::uint32_t output_component_bits_written;
    std::uint32_t output_component_index;
    std::uint32_t output_depth;
    std::uint32_t output_bits_per_sample;
    std::uint64_t row_bits;          // width x depth x bits_per_sample
    std::uint64_t row_bits_passed;
    std::uint32_t row_alignment_bytes;   // always 0
    std::uint32_t row_alignment_bytes_left;
    std::uint32_t input_component_index;
    std::uint32_t input_bits_buffer;
    std::uint32_t input_bits_buffered;
    std::uint32_t input_color[image_colors_max_components];
    std::uint32_t output_color[image_colors_max_components];
    std::uint32_t MaskColor[2 * image_colors_max_components];
    float Decode[2 * image_colors_max_components];
    const kq_color_space* pcs;         // not owned
    kx_device* pdev;                   // not owned
    const kq_imager_state* pis;        // not owned
    image_colors_convert_proc convert_color;
};
static_assert(std::is_trivially_copyable_v<stream_image_colors_state>);
extern const kq_struct_type_t st_image_colors_state;   // "stream_image_colors_state"
extern const stream_template s__image_colors_template;

void s_image_colors_set_dimensions(stream_image_colors_state* ss, int width, int height, int depth,
                                   int bits_per_sample);
void s_image_colors_set_color_space(stream_image_colors_state* ss, kx_device* pdev,
                                    const kq_color_space* pcs, const kq_imager_state* pis,
                                    const float* Decode);
void s_image_colors_set_mask_colors(stream_image_colors_state* ss, const std::uint32_t* MaskColor);

// ---- Indexed-colour encoder -------------------------------------------------------------

inline constexpr int IE_hash_size = 400;

struct stream_IE_state : stream_state {
    std::int32_t BitsPerComponent;
    std::int32_t NumComponents;
    std::int32_t Width;          // pixels per row
    std::int32_t BitsPerIndex;
    const float* Decode;         // pairs per component, or none
    // The palette being built: NumComponents bytes per entry, then a scratch
    // entry, and in the last byte the number of entries minus 1.  Caller's.
    struct {
        std::uint8_t* data;
        std::uint32_t size;
    } Table;
    std::int32_t hash_table[IE_hash_size];   // byte offsets into Table
    std::int32_t next_index;
    std::int32_t byte_in;
    std::int32_t in_bits_left;
    std::int32_t next_component;
    std::int32_t byte_out;
    std::int32_t x;
};
static_assert(std::is_trivially_copyable_v<stream_IE_state>);
extern const kq_struct_type_t st_IE_state;   // "stream_IE_state"
extern const stream_template s_IE_template;

void s_IE_set_defaults(stream_state* st);

}  // namespace corvane
