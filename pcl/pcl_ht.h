// Halftone objects of PCL palettes: render method, user dither matrix,
// device lookup tables and gamma, with the default halftone of a state.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct pcl_state_t;
struct pcl_args_t;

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

// A dither: threshold array (type 0) or table dither (type 1).
struct pcl_ht_builtin_dither_t {
    int type;
    int nplanes;
    int height;
    int width;
    int nlevels;                 // type 1
    const std::uint8_t* pdata;
    std::uint8_t* owned;         // the data when copied, else none
};
static_assert(std::is_trivially_copyable_v<pcl_ht_builtin_dither_t>);

inline constexpr int pcl_num_render_methods = 20;
enum : int {
    pcl_rm_fixed = 1,            // the device cannot replace the dither
    pcl_rm_cspace_dependent = 4, // the built halftone depends on device or CIE space
};
struct pcl_rend_info_t {
    int flags;
    const pcl_ht_builtin_dither_t* pbidither;
};

extern const std::uint8_t ordered_dither_data[16 * 16];
extern const pcl_ht_builtin_dither_t ordered_dither_thresh;
extern const pcl_ht_builtin_dither_t clustered_dither_thresh;
extern const pcl_ht_builtin_dither_t noise_dither_thresh;
extern const std::uint8_t rendering_remap[pcl_num_render_methods];
extern const std::uint8_t monochrome_remap[pcl_num_render_methods];

extern const kq_struct_type_t st_ht_t;
extern const kq_struct_type_t st_ht_builtin_dither_t;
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
int pcl_ht_set_udither(pcl_ht_t** ppht, pcl_udither_t* pdither);
int pcl_ht_set_gamma(pcl_ht_t** ppht, float gamma);
int pcl_ht_set_render_method(pcl_state_t* pcs, pcl_ht_t** ppht, int method);
// Installs the halftone for drawing: the 16 × 16 ordered dither, once per state.
int pcl_ht_set_halftone(pcl_state_t* pcs, pcl_ht_t** ppht, int cstype, bool for_image);
bool pcl_ht_is_all_gray_palette(pcl_state_t* pcs);
int pcl_ht_remap_render_method(pcl_state_t* pcs, pcl_ht_t** ppht, bool is_gray);
void pcl_ht_set_print_mode(pcl_state_t* pcs, bool monochrome);
// The render-method table, from the built-in dithers and the device's
// "Dither_%d" and "RenderRemap" parameters.
int pcl_ht_init_render_methods(pcl_state_t* pcs, kq_memory_t* memory);
// Frees the dithers the device supplied.
void pcl_ht_free_render_methods(pcl_state_t* pcs);
const std::uint8_t* pcl_udither_get_threshold(const pcl_udither_t* pdither, int plane);

// The commands.
int download_dither_matrix(pcl_args_t* args, pcl_state_t* pcs);   // ESC*m#W
int set_lookup_tbl(pcl_args_t* args, pcl_state_t* pcs);           // ESC*l#W
int set_gamma_correction(pcl_args_t* args, pcl_state_t* pcs);     // ESC*t#I

}  // namespace corvane
