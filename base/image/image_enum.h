// The device image enumerator: an ImageType 1 image or mask prepared for
// drawing (device matrix and fixed-point extents, orientation, component
// maps and the colour cache, RasterOp simplification, exact row and pixel
// steppers, the sample unpacker and the renderer chosen for it, and the
// clipping and RasterOp devices it draws through).
#pragma once

#include <cstdint>

#include "base/color/dc_pure.h"
#include "base/image/image_types.h"

namespace corvane {

struct kx_device_clip;
struct kx_device_rop_texture;
struct kx_image_enum;

// An exact rational stepper: value moves over a total distance in n steps
// with no accumulated error.
struct kx_fixed_stepper {
    fixed value;
    std::uint32_t remainder;
    fixed step;
    std::uint32_t step_remainder;
    std::uint32_t step_complement;
};
void kx_stepper_init(kx_fixed_stepper* s, fixed start, fixed distance, std::uint32_t n);
// A value stepped past an end of the fixed range is held at that end, as an
// origin beyond it is (a thin image centred on its pixel there steps on
// from the end itself).
inline void kx_stepper_step(kx_fixed_stepper* s) {
    std::int64_t v = s->value;
    if (s->remainder > s->step_remainder) {
        s->remainder -= s->step_remainder;
        v += s->step;
    } else {
        s->remainder += s->step_complement;
        v += std::int64_t{s->step} + 1;
    }
    s->value = static_cast<fixed>(v > max_fixed ? max_fixed : v < min_fixed ? min_fixed : v);
}
void kx_stepper_advance_general(kx_fixed_stepper* s, std::uint32_t k);
// k steps at once.
inline void kx_stepper_advance(kx_fixed_stepper* s, std::uint32_t k) {
    if (s->step_remainder == 0 && s->remainder != 0) {
        // Whole steps: the phase never moves.
        s->value = static_cast<fixed>(static_cast<std::int64_t>(s->value) + static_cast<std::int64_t>(k) * s->step);
        return;
    }
    kx_stepper_advance_general(s, k);
}
void kx_stepper_step_back(kx_fixed_stepper* s);
inline void kx_stepper_translate(kx_fixed_stepper* s, fixed d) { s->value += d; }
struct kx_fixed_stepper_pair {
    kx_fixed_stepper x, y;
};

enum : int { kx_decode_none = 0, kx_decode_lookup = 1, kx_decode_compute = 2 };

struct kx_component_map {
    // 256 bytes per sample value; for 1-bit chunky samples 16 entries of 4
    // bytes (four samples of a nibble, the high bit's first); for 2-bit
    // samples 16 entries of 2 bytes.
    std::uint8_t table[256];
    float decode_steps[16];   // [0] decode base, [15] decode maximum
    float decode_scale;
    std::int32_t decode_kind;
    std::int32_t inverted;
};

struct kx_clue_entry {
    kx_device_color dev_color;
    std::int32_t key;
};

// Unpacks one plane row into the buffer (or returns the input when no
// conversion is needed); *pdata_x gets the offset of the first sample.
using kx_sample_unpack_proc = const std::uint8_t* (*)(std::uint8_t* bptr, int* pdata_x,
                                                      const std::uint8_t* data, int data_x,
                                                      std::uint32_t dsize,
                                                      const kx_component_map* smap, int spread,
                                                      int num_components_per_plane);
// Draws one unpacked row (h 1) or flushes (h 0, row none).
using kx_image_render_proc = int (*)(kx_image_enum* penum, const std::uint8_t* buffer,
                                     int data_x, std::uint32_t w, int h, kx_device* dev);
// A renderer class: a render procedure when it handles the image, else none.
using kx_image_class_proc = kx_image_render_proc (*)(kx_image_enum* penum);

struct kx_image_color_key {
    std::uint32_t values[2 * kq_image_max_components];
    std::int32_t bit_mask;
    std::int32_t test;
    std::int32_t exact;
};

struct kx_image_rect {
    std::int32_t x, y, w, h;
};

enum : int { kx_image_portrait = 0, kx_image_landscape = 1, kx_image_skewed = 2 };

struct kx_image_enum : kx_image_enum_common_t {
    std::int32_t width, height;
    std::uint8_t bps;
    std::uint8_t unpack_depth;
    std::uint8_t sample_bytes_log2;
    std::uint8_t samples_per_pixel;
    std::int32_t alpha;
    kx_image_color_key color_key;
    std::uint8_t color_key_active;
    std::uint8_t sample_spacing;
    std::uint8_t is_mask;
    std::uint8_t interpolate;
    kq_matrix matrix;   // image space to device space
    kx_image_rect rect;   // source sub-rectangle
    fixed full_height_fixed, full_width_fixed;
    kq_fixed_point row_extent, column_extent;
    kx_sample_unpack_proc unpack;
    kx_image_render_proc render;
    const kq_imager_state* imager_state;
    kq_color_space* color_space;
    std::uint8_t* buffer;
    std::uint32_t buffer_size;
    std::uint8_t* line;
    std::uint32_t line_size;
    std::int32_t line_width;
    std::int32_t line_first;   // quarter-turned 1-bit rows: the device row of the line's first bit
    std::int32_t orientation;
    std::uint8_t needs_rop, clip_flags, slow_path, device_color;
    kq_fixed_rect outer_box, inner_box;
    std::int32_t raster_op;
    fixed adjust;
    fixed dxx, dxy;
    kx_device_clip* clip_device;
    kx_device_rop_texture* rop_device;
    void* scaler;
    std::int32_t next_y;
    kq_int_point consumed;
    kq_fixed_point current_origin, previous_origin;
    kx_fixed_stepper_pair row_step, strip_step, pixel_step;
    std::int32_t line_start, next_row_x;
    kq_int_point interp_origin;
    std::int32_t origin_y;
    std::int32_t row_y, row_h;
    std::int32_t row_x, row_w;
    kx_component_map maps[kq_image_max_components];
    kx_clue_entry* clues;
    kx_device_color inline_colors[2];
    kx_device_color* color0;
    kx_device_color* color1;
    void* icc_link;
    std::int32_t use_cie_range_decode, icc_is_lab, device_is_halftoned, has_transfer;
    void* cie_range;
};
static_assert(std::is_trivially_copyable_v<kx_image_enum>);
extern const kq_struct_type_t st_kx_image_enum;   // "kx_image_enum"

// 16 entries of 4 bytes: 0xff for each 1 bit (identity) or 0 bit (inverted).
extern const std::uint8_t lookup4x1to32_identity[64];
extern const std::uint8_t lookup4x1to32_inverted[64];

inline constexpr int kx_image_class_table_count = 5;
extern const kx_image_class_proc kx_image_class_table[kx_image_class_table_count];

// The unpacker for a row (0: one component per plane or all Decode pairs
// equal; 1: interleaved components whose maps differ) and depth class
// (1, 2, 4, 8, 12, 16 bits -> 0 .. 5); none when missing.
kx_sample_unpack_proc kx_image_unpack_proc(int row, int depth_class);

int kx_image_enum_alloc(const kq_image1_t* pim, const kq_int_rect* prect, kq_memory_t* mem,
                        kx_image_enum** ppenum);
int kx_image_enum_begin(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                        const kq_image1_t* pim, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* mem, kx_image_enum* penum);
// The same with a caller's list of renderer classes (the standard list above,
// or a test's).
int kx_image_enum_begin_classes(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                                const kq_image1_t* pim, const kx_device_color* pdcolor,
                                const clip_path* pcpath, kq_memory_t* mem, kx_image_enum* penum,
                                const kx_image_class_proc* classes, int class_count);

void image_init_clues(kx_image_enum* penum, int bps, int spp);
void image_init_map(std::uint8_t* map, int map_size, const float* decode);
void kx_image_scale_mask_colors(kx_image_enum* penum, int component);
bool kx_has_transfer(const kq_imager_state* pis, int num_comps);
// 0 black, 1 white, -1 neither (or not pure).
int color_draws_b_w(kx_device* dev, const kx_device_color* pdcolor);

// Frees what the enumerator holds (devices, clues, line, buffer) and the
// enumerator itself.
void kx_image_enum_free_all(kx_image_enum* penum);

// Masked fills with colours that cannot paint a mask directly (a pattern
// whose tile is a band list) collect the mask's rectangles on a clip-list
// accumulator first and then paint the colour through them.  Start gives
// back either the device itself or a new accumulator (retained; -25 when
// memory is short); end paints through what was collected and releases the
// accumulator.
int kx_image_fill_masked_start(kx_device* dev, const kx_device_color* pdc, const clip_path* pcpath,
                               kq_memory_t* memory, kx_device** pcdev);
int kx_image_fill_masked_end(kx_device* pcdev, kx_device* target, const kx_device_color* pdc);
// True for a device begun by kx_image_fill_masked_start in front of another.
bool kx_image_is_fill_accumulator(const kx_device* dev);

// Paints a 1-bit mask with a device colour through a clip path.
int kx_image_fill_masked(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h,
                         const kx_device_color* pdc, int depth, kq_logical_operation lop,
                         const clip_path* pcpath);

// Pixel rounding of a fixed value as the row origin uses it: to nearest,
// halves toward zero.
int kx_image_round_origin(fixed v);

// The fixed step of one sample along a row from a matrix coefficient (xx
// for x, xy for y), nudged up by 1/512 and held at the ends of the fixed
// range beyond them.
inline fixed kx_image_sample_step(float coefficient) {
    const double v = (coefficient + 1.0 / 512) * 256.0;
    if (!(v > -2147483648.0)) return min_fixed;
    return v >= 2147483647.0 ? max_fixed : static_cast<fixed>(v);
}

}  // namespace corvane
