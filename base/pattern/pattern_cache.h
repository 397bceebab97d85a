// The pattern cache: painted tiles kept per imager state, direct-mapped by
// tile id (id mod the entry count), with a byte budget enforced at
// insertion by freeing entries in round-robin order.  An entry holds colour
// bits and an optional 1-bit mask of painted pixels, or a transparency
// buffer, or (for large coloured tiles) a band list.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device_types.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/pattern/pattern.h"

namespace corvane {

struct kx_device;
struct kx_device_memory;
struct kx_device_color;
struct kq_imager_state;
struct kq_state;
struct kx_pattern_trans;
struct kq_pattern1_instance_t;
struct kx_device_pattern_accum;

// Renders one transparent tile copy into a fill buffer.
using kx_trans_tile_proc = int (*)(int xmin, int ymin, int xmax, int ymax, int px, int py,
                                   const struct kx_color_tile* ptile, kx_pattern_trans* fill_trans);

// The transparency form of a tile.
struct kx_pattern_trans {
    kx_device* pdev14;                  // owning transparency device, or none
    std::uint8_t* transbytes;
    kx_pattern_trans* fill_trans_buffer;
    struct {
        int px, py, qx, qy;
    } rect;
    int rowstride;
    int planestride;
    int n_chan;                         // planes including alpha
    int has_shape;
    int width, height;
    const void* blending_procs;
    int blending_mode;
    kx_trans_tile_proc image_render;
};
static_assert(std::is_trivially_copyable_v<kx_pattern_trans>);
extern const kq_struct_type_t st_pattern_trans;   // "kx_pattern_trans"

struct kx_color_tile {
    kx_bitmap_id id;          // tile id; 0 = free entry
    int depth;                // bits per pixel of the colour bits
    kq_uid uid;
    int tiling_type;
    kq_matrix step_matrix;
    kq_rect bbox;             // tile box
    kx_strip_bitmap tbits;    // colour bits; data none when absent
    kx_strip_bitmap tmask;    // 1-bit mask of painted pixels; data none when absent
    kx_pattern_trans* ttrans; // transparency form, or none
    kx_device* cdev;          // band-list form, or none
    std::uint8_t is_simple;
    std::uint8_t tiles_overlap;
    std::uint8_t is_dummy;    // placeholder of a pattern the device keeps itself
    int index;
    // Bytes allocated for the colour and mask bits by the band-list reader
    // (the bitmap records arrive later and are checked against them).
    std::uint32_t read_bits_size, read_mask_size;
};
static_assert(std::is_trivially_copyable_v<kx_color_tile>);
extern const kq_struct_type_t st_color_tile;           // "kx_color_tile"
extern const kq_struct_type_t st_color_tile_element;   // "kx_color_tile[]"

struct kx_pattern_cache {
    kq_memory_t* memory;
    kx_color_tile* tiles;
    std::uint32_t num_tiles;
    std::uint32_t tiles_used;
    std::uint32_t next;          // round-robin cursor
    std::uint64_t bits_used;
    std::uint64_t max_bits;
    void (*free_all)(kx_pattern_cache* pcache);
};
static_assert(std::is_trivially_copyable_v<kx_pattern_cache>);
extern const kq_struct_type_t st_pattern_cache;   // "kx_pattern_cache"

std::uint32_t kx_pat_cache_default_tiles();   // 50
std::uint64_t kx_pat_cache_default_bits();    // 100000

kx_pattern_cache* kx_pattern_alloc_cache(kq_memory_t* mem, std::uint32_t num_tiles,
                                         std::uint64_t max_bits);
inline kx_pattern_cache* gstate_pattern_cache(const kq_imager_state* pis);
void gstate_set_pattern_cache(kq_imager_state* pis, kx_pattern_cache* pcache);
int ensure_pattern_cache(kq_imager_state* pis);
bool kx_pattern_cache_lookup(kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                             int select);
int kx_pattern_cache_add_entry(kq_imager_state* pis, kx_device* padev, kx_color_tile** pctile);
int kx_pattern_cache_get_entry(kq_imager_state* pis, kx_bitmap_id id, kx_color_tile** pctile);
int kx_pattern_cache_add_dummy_entry(kq_imager_state* pis, const kq_pattern1_instance_t* pinst,
                                     int depth);
void kx_pattern_cache_free_entry(kx_pattern_cache* pcache, kx_color_tile* ctile);
void kx_pattern_cache_winnow(kx_pattern_cache* pcache,
                             bool (*proc)(const kx_color_tile* ctile, void* data), void* data);
void pattern_cache_free_all(kx_pattern_cache* pcache);
void kx_pattern_cache_free(kx_pattern_cache* pcache);
bool kx_pattern_tile_is_clist(const kx_color_tile* ctile);
kx_pattern_trans* new_pattern_trans_buff(kq_memory_t* mem);
void make_bitmap(kx_strip_bitmap* pbm, const kx_device_memory* mdev, kx_bitmap_id id);

}  // namespace corvane

#include "base/state/imager_state.h"

namespace corvane {
inline kx_pattern_cache* gstate_pattern_cache(const kq_imager_state* pis) {
    return pis->pattern_cache;
}
}  // namespace corvane
