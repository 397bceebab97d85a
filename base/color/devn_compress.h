// Compressed colour encoding: a colour of up to 64 components (16-bit
// values) packed into one 64-bit colour index.  The top bytes of an index
// are the path to a layout (which components are present, which are solid)
// in a tree of layouts kept in the device's DeviceN parameters; the low
// bits hold the values of the components the layout does not fix.  The tree
// only grows, so every index handed out stays decodable.
//
// Encoding may extend the tree while band-rendering threads encode colours
// of the same device at the same time: extension and lookup take a lock.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/color_encode.h"
#include "base/color/devn_params.h"
#include "base/memory/memory.h"

namespace corvane {

struct kx_device;

// The layout of a family of compressed colours.
struct colorant_map {
    std::uint16_t comp_count;     // colorants present
    std::uint16_t packed_count;   // value fields packed into the index
    int shared_solid;             // 1: the solid colorants share one packed value
    std::uint64_t colorant_set;   // bit i: component i present
    std::uint64_t solid_set;      // bit i: component i solid (not packed on its own)
};
static_assert(std::is_trivially_copyable_v<colorant_map>);

inline constexpr int kx_compressed_slots = 256;
inline constexpr int kx_compressed_root_level = 7;

// One level of the tree: sub-level pointers fill the slots from 0 upward,
// maps from 255 downward.
struct compressed_color_list {
    int level;             // 7 at the root, one less per sub-level
    int sub_level_count;   // sub-levels in use (slots 0 .. count - 1)
    int first_map;         // lowest slot holding a map; 256 when none
    union slot {
        compressed_color_list* sub_level;
        colorant_map map;
    } slots[kx_compressed_slots];
};
static_assert(std::is_trivially_copyable_v<compressed_color_list>);
extern const kq_struct_type_t st_compressed_color_list;   // "encode color list"

// Field widths and spreading factors by packed_count (0 .. 15).
extern const int num_comp_bits[16];
extern const int comp_bit_factor[16];

inline constexpr kx_color_index kx_compressed_no_color = ~kx_color_index{0};                     // -1
inline constexpr kx_color_index kx_compressed_not_encoded = ~kx_color_index{0} ^ kx_color_index{1};  // -2
inline constexpr kx_color_index kx_compressed_all_ones_alias = ~kx_color_index{0} ^ kx_color_index{2};  // -3

// One 16-bit value per device component to an index; -2 when the colour
// cannot be encoded; never -1.
kx_color_index devn_encode_compressed_color(kx_device* pdev, const kx_color_value colors[],
                                            kx_devn_params* pdevn_params);
// Index to one 16-bit value per component (-2: 65535 everywhere); 0.
int devn_decode_compressed_color(kx_device* dev, kx_color_index color, kx_color_value out[],
                                 kx_devn_params* pdevn_params);
// The map an index names (the index must come from this list).
colorant_map* find_bit_map(kx_color_index index, compressed_color_list* pcolor_list);
// A row of 8-byte indices (or, without a list, plain pixels of depth / 8
// bytes) to num_comp bytes per pixel; the number of -2 pixels.
int devn_unpack_row(kx_device* dev, int num_comp, kx_devn_params* pdevn_params, int width,
                    const std::uint8_t* in, std::uint8_t* out);

// ---- The tree ---------------------------------------------------------------------

compressed_color_list* alloc_compressed_color_list_elem(kq_memory_t* mem, int num_comps);
void free_compressed_color_list(kq_memory_t* mem, compressed_color_list* pcomp_list);
// true with the map and its path (the slots from the top byte down) when
// a map of the list can carry the colour.
bool search_compressed_color_list(int num_comp, compressed_color_list* pcomp_list,
                                  const colorant_map* pnew_comp_bit_map, colorant_map** plist_comp_bit_map,
                                  kx_color_index* plist_index);
// Widens the colour's map to at least 5 packed fields and places it; false
// when no level can take it.
bool add_compressed_color_list(kq_memory_t* mem, colorant_map* pnew_comp_bit_map,
                               compressed_color_list* pcomp_list, kx_color_index* plist_index);
bool sub_level_add_compressed_color_list(kq_memory_t* mem, const colorant_map* pnew_comp_bit_map,
                                         compressed_color_list* pcomp_list, kx_color_index* plist_index);
// Diagnostic dump of a level and its sub-levels on the error output.
void print_compressed_color_list(const compressed_color_list* pcomp_list, int num_comp);

}  // namespace corvane
