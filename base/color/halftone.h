// Halftone records: the client halftone as set (`kq_halftone`), halftone
// orders (`kx_ht_order`: cell geometry, tile size and shift, per-level
// counts and the tile's pixels in turn-on order) and the installed device
// halftone (`kx_device_halftone`: a default order and one order per device
// component).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"
#include "base/color/transfer_map.h"
#include "base/memory/memory.h"

namespace corvane {

struct kx_transfer_map;
struct kx_ht_cache;
struct kx_ht_order;

enum kq_halftone_type : int {
    kq_ht_type_none = 0,
    kq_ht_type_screen = 1,
    kq_ht_type_colorscreen = 2,
    kq_ht_type_spot = 3,
    kq_ht_type_threshold = 4,
    kq_ht_type_threshold2 = 5,
    kq_ht_type_multiple = 6,
    kq_ht_type_multiple_colorscreen = 7,
    kq_ht_type_client_order = 8,
};

struct kq_state;
struct kq_client_order_params;

// A spot function: (x, y) in [-1, 1] to a value in [-1, 1].
using kq_spot_proc = float (*)(double x, double y);
// A transfer closure: (value, map, data) to a value.
struct kq_ht_transfer_closure {
    kq_mapping_closure_proc proc;   // or none
    const void* data;
};
// Returns the value unchanged.
float null_closure_transfer(double value, const kx_transfer_map* map, const void* data);

struct kq_ht_bytes {
    const std::uint8_t* data;
    std::uint32_t size;
};

struct kq_screen_params {
    float frequency;          // lines per inch
    float angle;              // degrees
    kq_spot_proc spot_function;
    float actual_frequency;   // set when the screen is built
    float actual_angle;
};

struct kq_spot_params {
    kq_screen_params screen;
    int accurate_screens;
    kq_mapping_proc transfer;   // or none
    kq_ht_transfer_closure transfer_closure;
};

struct kq_threshold_params {
    std::uint32_t width, height;
    kq_ht_transfer_closure transfer_closure;
    kq_ht_bytes thresholds;     // width * height bytes, row by row
    kq_mapping_proc transfer;   // or none
};

struct kq_threshold2_params {
    std::uint32_t width, height;
    kq_ht_transfer_closure transfer_closure;
    std::uint32_t width2, height2;
    int bytes_per_sample;       // 1, or 2 (big-endian)
    kq_ht_bytes thresholds;     // the first rectangle, then the second
};

// Builds the order of a client-order halftone.
struct kq_client_order_ht_procs {
    int (*create_order)(kx_ht_order* porder, kq_state* pgs, const kq_client_order_params* params,
                        kq_memory_t* memory);
};

struct kq_client_order_params {
    std::uint32_t width, height, num_levels;
    const kq_client_order_ht_procs* procs;
    const void* client_data;
    kq_ht_transfer_closure transfer_closure;
};

struct kq_halftone_component {
    int comp_number;            // device component, 64 Default
    std::uint32_t cname;
    int type;                   // 0 unset, 3 spot, 4 threshold, 5 threshold 2, 8 client order
    union {
        kq_spot_params spot;
        kq_threshold_params threshold;
        kq_threshold2_params threshold2;
        kq_client_order_params client_order;
    } params;
};
static_assert(std::is_trivially_copyable_v<kq_halftone_component>);
extern const kq_struct_type_t st_halftone_component;   // "kq_halftone_component"

struct kq_multiple_params {
    kq_halftone_component* components;
    std::uint32_t num_comp;
};

struct kq_colorscreen_params {
    kq_screen_params red, green, blue, gray;
};

struct kq_halftone {
    rc_header rc;
    int type;   // kq_halftone_type
    union {
        kq_screen_params screen;
        kq_colorscreen_params colorscreen;
        kq_spot_params spot;
        kq_threshold_params threshold;
        kq_threshold2_params threshold2;
        kq_multiple_params multiple;
        kq_client_order_params client_order;
    } params;
};
static_assert(std::is_trivially_copyable_v<kq_halftone>);
extern const kq_struct_type_t st_halftone;   // "kq_halftone"

// The halftone cell lattice in whole device pixels: cell vectors (a_x, a_y)
// and (-b_negx, b_y) spanning a_cells and b_cells cells.
struct kx_ht_cell_params {
    std::int16_t a_x, a_y, a_cells, b_y, b_negx, b_cells;
    std::uint64_t area;
    std::int16_t brick_height;
    std::int16_t alt_height;
    std::uint32_t brick_width;
    std::uint32_t unshifted_height;
    std::uint32_t brick_shift;
};

// Element form of an order's bit data and its operations.
struct kx_ht_order_procs {
    std::uint32_t element_size;
    // Builds levels and bit data from a threshold array (width * height bytes).
    int (*construct_order)(kx_ht_order* porder, const std::uint8_t* thresholds);
    // (x, y) of bit_data[index].
    int (*bit_index)(const kx_ht_order* porder, std::uint32_t index, kq_int_point* ppt);
    // Renders a tile at a level (the tile cache's work).
    int (*render)(void* tile, int new_bit_level, const kx_ht_order* porder);
    void (*unused)();
};

// Default form: the byte offset of the 32-bit tile word holding the pixel,
// and a mask in tile byte order (most significant bit of the first byte is
// the leftmost pixel).  While an order is built the element holds a sample
// (position, value) instead.
struct kx_ht_bit {
    std::uint32_t offset;
    std::uint32_t mask;
};
static_assert(sizeof(kx_ht_bit) == 8);

inline constexpr int kx_ht_order_procs_default = 0;
inline constexpr int kx_ht_order_procs_short = 1;
extern const kx_ht_order_procs ht_order_procs_table[2];

struct kx_ht_order {
    kx_ht_cell_params cell;
    void* wts_enum;
    void* wts_screen;
    std::uint16_t width;          // 65535: uses another order's screen
    std::uint16_t height;
    std::uint16_t raster;         // ((width + 63) / 64) * 8
    std::uint16_t shift;
    std::uint16_t orig_height;
    std::uint16_t orig_shift;
    std::uint32_t full_height;
    std::uint32_t num_levels;
    std::uint32_t num_bits;
    const kx_ht_order_procs* procs;
    kq_memory_t* data_memory;     // owner of levels and bit_data, or none (borrowed)
    std::uint32_t* levels;
    void* bit_data;
    kx_ht_cache* cache;
    kx_transfer_map* transfer;    // counted, or none
    float screen_matrix[6];
    std::uint64_t max_bits_size;
};
static_assert(std::is_trivially_copyable_v<kx_ht_order>);
extern const kq_struct_type_t st_ht_order;   // "kx_ht_order"

struct kx_ht_order_component {
    kx_ht_order corder;
    int comp_number;              // 0-63, 64 Default, -1 not mapped
    std::uint32_t cname;
};
static_assert(std::is_trivially_copyable_v<kx_ht_order_component>);

struct kx_device_halftone {
    rc_header rc;
    std::uint64_t id;
    int type;
    kx_ht_order order;                   // the default order
    kx_ht_order_component* components;   // num_comp entries, or none
    std::uint32_t num_comp;
    std::uint32_t num_dev_comp;          // components of the device
    std::uint32_t lcm_width, lcm_height;
};
static_assert(std::is_trivially_copyable_v<kx_device_halftone>);
extern const kq_struct_type_t st_device_halftone;        // "kx_device_halftone"
extern const kq_struct_type_t st_ht_order_component;     // "kx_ht_order_component"

// ---- Orders --------------------------------------------------------------------

void kx_compute_cell_values(kx_ht_cell_params* cell);
// Sets the geometry and allocates levels and bit data (each only when its
// count is not 0).  0 or -25.
int kx_ht_alloc_ht_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                         std::uint32_t num_levels, std::uint32_t num_bits, std::uint32_t shift,
                         const kx_ht_order_procs* procs, kq_memory_t* memory);
// Default form, width * height bits; the order changes only on success.
int kx_ht_alloc_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                      std::uint32_t shift, std::uint32_t num_levels, kq_memory_t* memory);
// Shift 0; short form when 2001 <= width * height <= 65535.
int kx_ht_alloc_threshold_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                                std::uint32_t num_levels, kq_memory_t* memory);
int kx_ht_alloc_client_order(kx_ht_order* porder, std::uint32_t width, std::uint32_t height,
                             std::uint32_t num_levels, std::uint32_t num_bits, kq_memory_t* memory);
int kx_ht_construct_threshold_order(kx_ht_order* porder, const std::uint8_t* thresholds);
void kx_ht_complete_threshold_order(kx_ht_order* porder);
// Position (row * width + column) to word offset and mask.
void kx_ht_construct_bit(kx_ht_bit* bit, int width, int position);
void kx_ht_construct_bits(kx_ht_order* porder);
// Numbers the samples by position and sorts them by (value, position).
void kx_sort_ht_order(kx_ht_bit* samples, std::uint32_t count);
// An order owns its well-tempered enumerator (wts_enum) and its screen
// (wts_screen), except when width is 65535: the screen then belongs to
// another order of the same device halftone.
//
// Move hands everything over, the enumerator and the screen included (the
// caller clears the source).
void kx_ht_move_ht_order(kx_ht_order* pdest, kx_ht_order* psrc);
// Copy gives the copy arrays, an enumerator and a screen of its own (so a
// copy and its source can be released in any order); 0 or -25.
int kx_ht_copy_ht_order(kx_ht_order* pdest, const kx_ht_order* psrc, kq_memory_t* memory);
// Frees the cache (when asked), the enumerator, the screen unless it is
// borrowed, the transfer map's reference and the arrays.
void kx_ht_order_release(kx_ht_order* porder, kq_memory_t* memory, bool free_cache);
// (kx_ht_order_same_data and wts_order_procs: base/color/wts.h.)

// Frees the component orders (those not sharing the default order's data),
// the component array and the default order; the record itself is not freed.
void kx_device_halftone_release(kx_device_halftone* pdht, kq_memory_t* memory);

}  // namespace corvane
