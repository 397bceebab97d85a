// Separation, DeviceN and DevicePixel colour spaces.
//
// Separation and DeviceN spaces name colorants with a tint each.  A device
// that has those colorants paints the tints directly, through the imager
// state's component map that installing the space fills; any other device
// paints the colour through the space's alternate (its base_space) after a
// tint transform turns the tints into alternate components.  DevicePixel
// colours are raw device pixel values.
//
// The parameter records live in the colour space's params union
// (icc_manager_cspace.h); the tint-transform map and the DeviceN attribute
// entries are counted records of their own.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/color_encode.h"
#include "base/color/icc_manager_cspace.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_function_t;
struct kqicc_manager;
struct kqicc_profile;

inline constexpr int kq_separation_type_none = 0;
inline constexpr int kq_separation_type_all = 1;
inline constexpr int kq_separation_type_named = 2;

// Tints in, alternate components out; 0 or a negative code.
using kq_tint_transform_proc = int (*)(const float* in, float* out, const kq_imager_state* pis,
                                       const void* data);

// The tint transform of a Separation or DeviceN space.  Nothing sets
// cache_valid, so the last-result fields are never consulted.
struct kq_device_n_map {
    rc_header rc;
    kq_tint_transform_proc tint_transform;
    const void* tint_transform_data;
    int cache_valid;
    float tint[kq_client_color_max_components];
    frac conc[64];
};
static_assert(std::is_trivially_copyable_v<kq_device_n_map>);
extern const kq_struct_type_t st_device_n_map;   // "kq_device_n_map"

// One attribute of a DeviceN space: a colorant name and a space of its own.
struct kq_device_n_attributes {
    rc_header rc;
    kq_separation_name colorant_name;
    kq_color_space* cspace;          // counted
    kq_device_n_attributes* next;
};
static_assert(std::is_trivially_copyable_v<kq_device_n_attributes>);
extern const kq_struct_type_t st_device_n_attributes;   // "kq_device_n_attributes"

extern const kq_color_space_type kq_color_space_type_Separation;
extern const kq_color_space_type kq_color_space_type_DeviceN;
extern const kq_color_space_type kq_color_space_type_DevicePixel;

// ---- Construction and tint transforms -------------------------------------------

// -15 for a missing alternate or one that cannot be an alternate, -25 when
// memory runs out (nothing half-made remains).  The caller fills in the
// name(s), the kind and the name procedure.
int kq_cspace_new_Separation(kq_color_space** ppcs, kq_color_space* palt_cspace, kq_memory_t* pmem);
int kq_cspace_new_DeviceN(kq_color_space** ppcs, std::uint32_t num_components,
                          kq_color_space* palt_cspace, kq_memory_t* pmem);
// -15 for a depth other than 1, 2, 4, 8, 16, 24, 32; -25; else 0.
int kq_cspace_new_DevicePixel(kq_memory_t* mem, kq_color_space** ppcs, int depth);
int alloc_device_n_map(kq_device_n_map** ppmap, kq_memory_t* mem, const char* cname);

// The tint transform that evaluates a function (data: the kq_function_t).
int map_devn_using_function(const float* in, float* out, const kq_imager_state* pis, const void* data);
// The function must take 1 (Separation) or num_components (DeviceN) inputs
// and give as many outputs as the alternate has components; else -15.
int kq_cspace_set_sepr_function(const kq_color_space* pcspace, kq_function_t* pfn);
int kq_cspace_set_devn_function(kq_color_space* pcspace, kq_function_t* pfn);
// The function of a space of that kind whose transform is a function, or none.
kq_function_t* kq_cspace_get_sepr_function(const kq_color_space* pcspace);
kq_function_t* kq_cspace_get_devn_function(const kq_color_space* pcspace);

// Adds an attribute entry (the name and the state's current space) to the
// DeviceN space current in the saved level; -15 when that is no DeviceN
// space, -25.
int kq_attachattributecolorspace(kq_separation_name sep_name, kq_state* pgs);
int using_alt_color_space(const kq_imager_state* pis);

// ---- Type operations ---------------------------------------------------------------

int kx_num_components_DeviceN(const kq_color_space* pcs);
void kx_init_Separation(kq_client_color* pcc, const kq_color_space* pcs);
void kx_init_DeviceN(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict_DeviceN(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict_DevicePixel(kq_client_color* pcc, const kq_color_space* pcs);
const kq_color_space* kx_concrete_space_Separation(const kq_color_space* pcs, const kq_imager_state* pis);
const kq_color_space* kx_concrete_space_DeviceN(const kq_color_space* pcs, const kq_imager_state* pis);
int kx_concretize_Separation(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                             const kq_imager_state* pis, kx_device* dev);
int kx_concretize_DeviceN(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                          const kq_imager_state* pis, kx_device* dev);
// The pixel value in the frac slot as its 16-bit pattern; -15 for a value
// that does not fit 16 bits (the slot cannot carry it).
int kx_concretize_DevicePixel(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                              const kq_imager_state* pis, kx_device* dev);
int kx_remap_concrete_Separation(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                                 const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_concrete_DeviceN(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                              const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_concrete_DevicePixel(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                                  const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_Separation(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                        const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_DeviceN(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                     const kq_imager_state* pis, kx_device* dev, int select);
int kx_install_Separation(kq_color_space* pcs, kq_state* pgs);
int kx_install_DeviceN(kq_color_space* pcs, kq_state* pgs);
int kx_set_overprint_Separation(const kq_color_space* pcs, kq_state* pgs);
int kx_set_overprint_DeviceN(const kq_color_space* pcs, kq_state* pgs);
int kx_set_overprint_DevicePixel(const kq_color_space* pcs, kq_state* pgs);
// The parameters the three set-ups hand to kq_state_update_overprint.
int kx_Separation_overprint_params(const kq_color_space* pcs, kq_state* pgs,
                                   kq_overprint_params_t* params);
int kx_DeviceN_overprint_params(const kq_color_space* pcs, kq_state* pgs,
                                kq_overprint_params_t* params);
void kx_final_Separation(kq_color_space* pcs);
void kx_final_DeviceN(kq_color_space* pcs);
int kx_serialize_Separation(const kq_color_space* pcs, stream* s);
int kx_serialize_DeviceN(const kq_color_space* pcs, stream* s);
int kx_serialize_DevicePixel(const kq_color_space* pcs, stream* s);
// A map is written as its function; -28 for any other transform.
int kx_serialize_device_n_map(const kq_color_space* pcs, const kq_device_n_map* m, stream* s);

// The DeviceN profile of the manager whose colorants are the space's
// (filling its colorant order), or none.
kqicc_profile* kqicc_finddevicen(const kq_color_space* pcs, kqicc_manager* icc_manager);

}  // namespace corvane
