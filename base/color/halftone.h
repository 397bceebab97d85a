// Halftone records referenced by the imager state.
//
// `kq_halftone` is the client's halftone as set (only its type is known here;
// 0 means none); `kx_device_halftone` is the installed device halftone: a
// default order and, for multi-component halftones, one order per
// component, which may share the default order's storage.  The screening
// code fills these in; what is here is what the imager state creates,
// counts and releases.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

enum kq_halftone_type : int {
    kq_ht_type_none = 0,
    kq_ht_type_screen = 1,
    kq_ht_type_colorscreen = 2,
    kq_ht_type_spot = 3,
    kq_ht_type_threshold = 4,
    kq_ht_type_multiple = 5,
};

struct kq_halftone {
    rc_header rc;
    int type;   // kq_halftone_type
};
static_assert(std::is_trivially_copyable_v<kq_halftone>);
extern const kq_struct_type_t st_halftone;   // "kq_halftone"

// One halftone order: its sampled data lives in data_memory.
struct kx_ht_order {
    std::uint32_t width, height, num_levels, num_bits;
    void* data;                  // levels and bit data, one block, or none
    kq_memory_t* data_memory;    // where data came from
};

struct kx_ht_order_component {
    kx_ht_order corder;
    int cname;                   // component name index
};

struct kx_device_halftone {
    rc_header rc;
    std::uint64_t id;
    int type;
    kx_ht_order order;                   // the default order
    kx_ht_order_component* components;   // num_comp entries, or none
    std::uint32_t num_comp;
};
static_assert(std::is_trivially_copyable_v<kx_device_halftone>);
extern const kq_struct_type_t st_device_halftone;        // "kx_device_halftone"
extern const kq_struct_type_t st_ht_order_component;     // "kx_ht_order_component"

// Frees the component orders whose storage differs from the default order's,
// the component array and the default order's storage; the record itself is
// not freed.
void kx_device_halftone_release(kx_device_halftone* pdht, kq_memory_t* memory);

}  // namespace corvane
