// Halftone objects of PCL palettes: render method, user dither matrix,
// device lookup tables and gamma, with the default halftone of a state.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct pcl_state_t;

// A downloaded colour lookup table (770 bytes: colour space, reserved, then
// 256 output bytes for each of three components).
struct pcl_lookup_tbl_t {
    rc_header rc;
    std::uint8_t* ptbl;     // 770 bytes
};
static_assert(std::is_trivially_copyable_v<pcl_lookup_tbl_t>);
inline constexpr std::uint32_t pcl_lookup_tbl_size = 770;
inline int pcl_lookup_tbl_get_cspace(const pcl_lookup_tbl_t* p) { return p->ptbl[0]; }
// The 256 bytes of component i.
inline const std::uint8_t* pcl_lookup_tbl_get_tbl(const pcl_lookup_tbl_t* p, int i) { return p->ptbl + 2 + 256 * i; }

// A downloaded dither matrix; `data` keeps the 6-byte header.
struct pcl_udither_t {
    rc_header rc;
    std::uint16_t height;
    std::uint16_t width;
    std::uint8_t* data;
    std::uint32_t size;     // bytes of data
};
static_assert(std::is_trivially_copyable_v<pcl_udither_t>);

struct pcl_ht_component_t {
    int comp_indx;
    float inv_gamma;
    pcl_lookup_tbl_t* plktbl;    // counted; the same table in all three
};

struct pcl_ht_thresh_t {
    std::uint8_t* data;
    std::uint32_t size;
};

struct pcl_ht_t {
    rc_header rc;
    pcl_ht_component_t comps[3];
    pcl_udither_t* pdither;           // counted
    pcl_ht_thresh_t thresholds[3];    // storage of a built halftone
    int render_method;
    int orig_render_method;           // the requested method
    int is_gray_render_method;
    void* pfg_ht;                     // built halftones (colour, gray); never built here
    void* pim_ht;
};
static_assert(std::is_trivially_copyable_v<pcl_ht_t>);

extern const kq_struct_type_t st_ht_t;
extern const kq_struct_type_t st_udither_t;
extern const kq_struct_type_t st_lookup_tbl_t;

// The state's default halftone (made on first use) copied into the slot.
int pcl_ht_build_default_ht(pcl_state_t* pcs, pcl_ht_t** ppht, kq_memory_t* memory);
// A halftone of count 1 in the slot (a copy when shared); built halftones
// of a private one are dropped.
int pcl_ht_unshare(pcl_ht_t** ppht);
// A device table (colour space 0 or 1) goes into all three components; none
// clears them.
int pcl_ht_set_lookup_tbl(pcl_ht_t** ppht, pcl_lookup_tbl_t* plktbl);
// Drops built halftones that depend on a device or CIE colour space when the
// palette changes between the two kinds.
int pcl_ht_update_cspace(pcl_state_t* pcs, pcl_ht_t** ppht, int old_type, int new_type);

}  // namespace corvane
