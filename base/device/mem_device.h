// Memory raster devices: a device whose page is a bitmap in memory.
//
// One record serves every depth from 1 to 64 bits per pixel; the depth
// selects a prototype whose table holds that depth's drawing procedures.
// Pages, bands, pattern tiles, glyph and clip masks and anti-aliasing
// buffers are all drawn into one.  A memory device is a forwarding device:
// its target (if any) answers colour mapping and page-device questions;
// drawing never reaches the target.
//
// Raster layout, every depth: a scan line of a plane of depth d and width w
// holds w * d bits rounded up to 64 bits; the leftmost pixel sits in the
// most significant bits of the first byte; pixels of 8 bits or more are
// stored most significant byte first whatever the processor.  Lines follow
// each other `raster` bytes apart; plane p + 1 starts right after the last
// line of plane p.  The word-oriented family stores the same bits with the
// four bytes of every aligned 32-bit word reversed.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/forward_device.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

// One colour component seen as a plane of a colour index.
struct kx_render_plane_t {
    int depth;   // bits per pixel of the plane
    int shift;   // bit position of its value within a chunky index
    int index;   // colour component number
};

inline constexpr int KX_DEVICE_MAX_PLANES = 64;

struct kx_device_memory : kx_device_forward {
    std::uint32_t raster;                // bytes between chunky lines
    std::uint8_t* bitmap;                // first byte; plane 0 first
    kq_memory_t* bitmap_allocator;       // allocates bitmap + line pointers, or none
    int bitmap_is_external;              // the client owns the bitmap
    kq_memory_t* line_ptrs_allocator;    // allocates the line pointers only, or none
    int line_ptrs_are_external;          // the client owns the line pointers
    int plane_count;                     // 0 chunky, 1..64 planar
    kx_render_plane_t planes[KX_DEVICE_MAX_PLANES];
    kq_matrix initial_matrix;            // returned by get_initial_matrix
    std::uint8_t** line_ptrs;            // one per scan line and plane
    kq_const_string palette;             // RGB triples indexed by pixel value
    // Fill caches of the deep true-colour depths: the last colour (all ones
    // = empty) and its bytes repeated as 32-bit words for a group of pixels.
    struct {
        kx_color_index abcd;
        std::uint32_t abcd_words[3];     // 4 pixels of 24 bits
    } color24;
    struct {
        kx_color_index abcde;
        std::uint32_t abcde_words[5];    // 4 pixels of 40 bits
    } color40;
    struct {
        kx_color_index abcdef;
        std::uint32_t abcdef_words[3];   // 2 pixels of 48 bits
    } color48;
    struct {
        kx_color_index abcdefg;
        std::uint32_t abcdefg_words[7];  // 4 pixels of 56 bits
    } color56;
    // Alpha-buffer state (anti-aliasing buffer).
    struct {
        int x, y;
    } scale_shift;                       // log2 of the oversampling factors
    int alpha_shift;                     // log2 of the alpha bits produced
    int origin_x;                        // device x of buffer x 0
    int ring_y;                          // lowest oversampled row held
    int ring_height;                     // oversampled rows held
    int ring_start;                      // buffer row that holds ring_y
    kx_color_index last_color;           // colour of the last fill or copy
    int common_plane_depth;              // depth of every plane, or 0
    int band_first_row;                  // page row of the band held
};
static_assert(std::is_trivially_copyable_v<kx_device_memory>);

extern const kq_struct_type_t st_device_memory;   // "kx_device_memory"

// ---- Prototypes ------------------------------------------------------------------

extern const kx_device_memory mem_mono_device;      // "image1"
extern const kx_device_memory mem_mapped2_device;   // "image2"
extern const kx_device_memory mem_mapped4_device;   // "image4"
extern const kx_device_memory mem_mapped8_device;   // "image8"
extern const kx_device_memory mem_true16_device;    // "image16"
extern const kx_device_memory mem_true24_device;    // "image24"
extern const kx_device_memory mem_true32_device;    // "image32"
extern const kx_device_memory mem_true40_device;    // "image40"
extern const kx_device_memory mem_true48_device;    // "image48"
extern const kx_device_memory mem_true56_device;    // "image56"
extern const kx_device_memory mem_true64_device;    // "image64"

extern const kx_device_memory mem_mono_word_device;      // "image1w", in neither table
extern const kx_device_memory mem_mapped2_word_device;   // "image2w"
extern const kx_device_memory mem_mapped4_word_device;   // "image4w"
extern const kx_device_memory mem_mapped8_word_device;   // "image8w"
extern const kx_device_memory mem_true24_word_device;    // "image24w"
extern const kx_device_memory mem_true32_word_device;    // "image32w"
extern const kx_device_memory mem_true40_word_device;    // "image40w"
extern const kx_device_memory mem_true48_word_device;    // "image48w"
extern const kx_device_memory mem_true56_word_device;    // "image56w"
extern const kx_device_memory mem_true64_word_device;    // "image64w"

// Indexed by depth 0..64; none at depths without a prototype.
extern const kx_device_memory* const mem_devices[65];
extern const kx_device_memory* const mem_word_devices[65];

// The two 1-bit palettes: pixel 0 white, 1 black; and pixel 0 black, 1 white.
extern const std::uint8_t mem_mono_b_w_palette[6];   // FF FF FF 00 00 00
extern const std::uint8_t mem_mono_w_b_palette[6];   // 00 00 00 FF FF FF

// ---- Sizes, set-up, construction -------------------------------------------------

const kx_device_memory* kdev_mem_device_for_bits(int depth);
const kx_device_memory* kdev_mem_word_device_for_bits(int depth);
// 1 when draw_thin_line is the one of the memory prototype of the depth.
int kq_device_is_memory(const kx_device* dev);

// Bytes per line of one plane: ((width * depth + 63) / 64) * 8, in 32 bits.
std::uint32_t kdev_mem_plane_raster(int width, int depth);
// Bitmap bytes for width x height (all planes), a multiple of 8; -25 on overflow.
int kdev_mem_bits_size(const kx_device_memory* mdev, int width, int height,
                       std::uint64_t* psize);
// max(1, plane_count) * 8 * height.
std::uint64_t kdev_mem_line_ptrs_size(const kx_device_memory* mdev, int width, int height);
// Line pointers plus bitmap; -25 on overflow.
int kdev_mem_data_size(const kx_device_memory* mdev, int width, int height, std::uint64_t* psize);
// The greatest height whose data fits in `space` bytes.
int kdev_mem_max_height(const kx_device_memory* mdev, int width, std::uint64_t space,
                        bool page_uses_transparency);

// Sets line pointers for the first setup_height lines; 0 or -15.
int kdev_mem_set_line_ptrs(kx_device_memory* mdev, std::uint8_t* base, int raster,
                           std::uint8_t** line_ptrs, int setup_height);
// Allocates what the allocators ask for, then sets the line pointers.
int kdev_mem_open_scan_lines(kx_device_memory* mdev, int setup_height);

int mem_open(kx_device* dev);
int mem_close(kx_device* dev);
int mem_get_initial_matrix(kx_device* dev, kq_matrix* pmat);
// Calls the default thin-line drawer; identifies memory devices.
int mem_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                       const kx_device_color* pdcolor, kq_logical_operation lop, fixed adjust_x,
                       fixed adjust_y);

// page_device: -1 not a page device, 1 a page device, 0 as the prototype
// (asks the target).
void kq_make_mem_device(kx_device_memory* dev, const kx_device_memory* mdproto,
                        kq_memory_t* mem, int page_device, kx_device* target);
int kq_make_mem_device_with_copydevice(kx_device_memory** ppdev,
                                       const kx_device_memory* mdproto, kq_memory_t* mem,
                                       int page_device, kx_device* target);
void kq_make_mem_mono_device(kx_device_memory* dev, kq_memory_t* mem, kx_device* target);
int kq_make_mem_mono_device_with_copydevice(kx_device_memory** ppdev, kq_memory_t* mem,
                                            kx_device* target);
void kdev_mem_mono_set_inverted(kx_device_memory* dev, bool inverted);

// Mapped colour through the palette (2-, 4- and 8-bit prototypes).
kx_color_index mem_mapped_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int mem_mapped_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);

// Bit retrieval.
int mem_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                           kq_int_rect** unread);
int mem_word_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                kx_get_bits_params* params, kq_int_rect** unread);

// ---- Drawing by depth ---------------------------------------------------------------
//
// The prototypes name these; they live with the drawing code.

// 1 bit.
kx_color_index mem_mono_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int mem_mono_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
int mem_mono_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int mem_mono_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                       kx_color_index one);
int mem_mono_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                  int w, int h, kx_color_index color0, kx_color_index color1,
                                  int phase_x, int phase_y);

#define KX_MEM_DRAW_PROCS(prefix)                                                               \
    int prefix##_fill_rectangle(kx_device* dev, int x, int y, int w, int h,                     \
                                kx_color_index color);                                          \
    int prefix##_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,    \
                           kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,    \
                           kx_color_index one);                                                 \
    int prefix##_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,   \
                            kx_bitmap_id id, int x, int y, int w, int h)

// 2, 4 and 8 bits, mapped through the palette; 16 to 64 bits, true colour.
KX_MEM_DRAW_PROCS(mem_mapped2);
KX_MEM_DRAW_PROCS(mem_mapped4);
KX_MEM_DRAW_PROCS(mem_mapped8);
KX_MEM_DRAW_PROCS(mem_true16);
KX_MEM_DRAW_PROCS(mem_true24);
KX_MEM_DRAW_PROCS(mem_true32);
KX_MEM_DRAW_PROCS(mem_true40);
KX_MEM_DRAW_PROCS(mem_true48);
KX_MEM_DRAW_PROCS(mem_true56);
KX_MEM_DRAW_PROCS(mem_true64);

// 16-bit 5-6-5 colour.
kx_color_index mem_true16_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int mem_true16_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
// 56- and 64-bit RGB, red highest: 20/18/18 bits at 56, 21 bits each at 64
// (top bit 0: all ones is "no colour"); white fills every component with
// ones and decoding undoes encoding.
kx_color_index mem_true_wide_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
int mem_true_wide_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
// 24-bit blend of one colour by coverage.
int mem_true24_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                          int depth);

// The bytes per pixel of a device whose fill_rectangle is one of the
// whole-byte fills above (8-bit mapped, 16- to 64-bit true colour: pixels
// most significant byte first in line_ptrs' rows), else 0.  Such a device's
// rows may be written directly with the bytes its fill_rectangle would store.
int mem_byte_pixel_size(const kx_device* dev);

// Word-oriented twins.
int mem1_word_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int mem1_word_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                        kx_color_index one);
KX_MEM_DRAW_PROCS(mem2_word);
KX_MEM_DRAW_PROCS(mem4_word);
KX_MEM_DRAW_PROCS(mem8_word);
KX_MEM_DRAW_PROCS(mem24_word);
KX_MEM_DRAW_PROCS(mem32_word);
KX_MEM_DRAW_PROCS(mem40_word);
KX_MEM_DRAW_PROCS(mem48_word);
KX_MEM_DRAW_PROCS(mem56_word);
KX_MEM_DRAW_PROCS(mem64_word);
#undef KX_MEM_DRAW_PROCS

// Reverses the bytes of each 32-bit word that a rectangle of bits touches;
// `line` is the first line's start.  With `store` only the partial end words
// of spans longer than 64 bits are reversed (the rest will be overwritten).
void mem_swap_byte_rect(std::uint8_t* line, std::uint32_t raster, int bit_x, int bit_w, int h,
                        bool store);

}  // namespace corvane
