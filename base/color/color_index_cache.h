// The colour-index cache of smooth-shading fills: up to 255 client colours
// of one direct colour space with the pure colour index each remapped to,
// in 16 hash buckets with a recency list; the oldest colour makes room.
#pragma once

#include <cstdint>

#include "base/color/icc_manager_cspace.h"
#include "base/device/device_types.h"

namespace corvane {

struct kx_device;
struct kx_device_color;
struct kq_imager_state;

inline constexpr int kq_color_index_cache_size = 256;   // slot 0 never used

struct kq_color_index_cache_elem_t {
    kx_color_index cindex;
    std::uint32_t chain;              // bucket
    std::uint8_t prev, next;          // bucket chain (circular)
    std::uint8_t glprev, glnext;      // recency list (circular)
    bool frac_values_done;
};

struct kq_color_index_cache_t {
    const kq_color_space* direct_space;
    const kq_imager_state* pis;
    kx_device* dev;
    kx_device* trans_dev;             // component layout of the fracs
    int client_num_components;
    int device_num_components;
    kq_memory_t* memory;
    int used;                         // slots handed out (starts at 1)
    kq_color_index_cache_elem_t* buf;
    std::uint8_t recent_touch;        // head of the recency list, 0 empty
    float* paint_values;              // 256 * n
    std::int32_t* frac_values;        // 256 * m, or none
    std::uint8_t chains[16];
};
extern const kq_struct_type_t st_color_index_cache;   // "kq_color_index_cache_t"

// None when memory runs out (nothing stays allocated).
kq_color_index_cache_t* kq_color_index_cache_create(kq_memory_t* memory,
                                                    const kq_color_space* direct_space,
                                                    kx_device* dev, const kq_imager_state* pis,
                                                    bool need_frac, kx_device* trans_dev);
void kq_color_index_cache_destroy(kq_color_index_cache_t* pcic);
// 0 with the outputs filled, 2 when the colour is not a pure colour
// (nothing cached), or the remap's error.
int kq_cached_color_index(kq_color_index_cache_t* pcic, const float* paint_values,
                          kx_device_color* pdevc, std::int32_t* frac_values);

}  // namespace corvane
