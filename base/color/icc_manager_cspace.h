// Colour spaces: a small counted record whose behaviour comes from a static
// type record with 13 operations (component count, initial colour, clamping,
// concretisation, remapping, installation, overprint set-up, finalisation,
// pattern counts, band-list form, linearity).  This file holds the record,
// the type, the client colour, the generic slot procedures and the three
// device spaces (fixed ids: DeviceGray 1, DeviceRGB 3, DeviceCMYK 4), whose
// installation attaches the ICC manager's default profile and retypes them
// to the ICC type.  The Indexed space's parameters live here too; its
// operations are in indexed_cspace.cpp.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/color_encode.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_color_space;
struct kqicc_profile;
struct kq_imager_state;
struct kq_state;
struct kx_device;
struct kx_device_color;
struct kq_pattern_instance;
struct stream;
struct kq_cie_a;
struct kq_cie_abc;
struct kq_cie_def;
struct kq_cie_defg;

enum kq_color_space_index : int {
    kq_color_space_index_DeviceGray = 0,
    kq_color_space_index_DeviceRGB = 1,
    kq_color_space_index_DeviceCMYK = 2,
    kq_color_space_index_DevicePixel = 3,
    kq_color_space_index_DeviceN = 4,
    kq_color_space_index_CIEDEFG = 5,
    kq_color_space_index_CIEDEF = 6,
    kq_color_space_index_CIEABC = 7,
    kq_color_space_index_CIEA = 8,
    kq_color_space_index_Separation = 9,
    kq_color_space_index_Indexed = 10,
    kq_color_space_index_Pattern = 11,
    kq_color_space_index_ICC = 12,
};

// Components a client colour can carry.
inline constexpr int kq_client_color_max_components = 14;

// A colour as the client gave it: component values, or a pattern.
struct kq_client_color {
    kq_pattern_instance* pattern;   // counted; none unless a pattern colour
    struct {
        float values[kq_client_color_max_components];
    } paint;
};
static_assert(std::is_trivially_copyable_v<kq_client_color>);
extern const kq_struct_type_t st_client_color;   // "kq_client_color"

struct kq_color_space_type {
    int index;                 // kq_color_space_index
    int can_be_base_space;     // may be the base of an Indexed space
    int can_be_alt_space;      // may be the alternate of Separation / DeviceN
    const kq_struct_type_t* stype;
    // Number of components; negative for pattern spaces.
    int (*num_components)(const kq_color_space* pcs);
    void (*init_color)(kq_client_color* pcc, const kq_color_space* pcs);
    void (*restrict_color)(kq_client_color* pcc, const kq_color_space* pcs);
    const kq_color_space* (*concrete_space)(const kq_color_space* pcs, const kq_imager_state* pis);
    int (*concretize_color)(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                            const kq_imager_state* pis, kx_device* dev);
    int (*remap_concrete_color)(const frac* pconc, const kq_color_space* pcs, kx_device_color* pdc,
                                const kq_imager_state* pis, kx_device* dev, int select);
    int (*remap_color)(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                       const kq_imager_state* pis, kx_device* dev, int select);
    int (*install_cspace)(kq_color_space* pcs, kq_state* pgs);
    int (*set_overprint)(const kq_color_space* pcs, kq_state* pgs);
    void (*final)(kq_color_space* pcs);   // or none
    void (*adjust_color_count)(const kq_client_color* pcc, const kq_color_space* pcs, int delta);
    int (*serialize)(const kq_color_space* pcs, stream* s);
    int (*is_linear)(const kq_color_space* pcs, const kq_imager_state* pis, kx_device* dev,
                     const kq_client_color* c0, const kq_client_color* c1,
                     const kq_client_color* c2, const kq_client_color* c3, float smoothness,
                     void* cache);
};

// Lookup procedure of an Indexed space with a map: the base components of
// entry `index` into values.
using kq_indexed_lookup_proc = int (*)(const kq_color_space* pcs, int index, float* values);

struct kq_indexed_map {
    rc_header rc;
    kq_indexed_lookup_proc proc;
    void* proc_data;                 // none
    std::uint32_t num_values;
    float* values;                   // num_values floats, or none
};
static_assert(std::is_trivially_copyable_v<kq_indexed_map>);
extern const kq_struct_type_t st_indexed_map;   // "kq_indexed_map"

struct kq_indexed_params {
    int hival;                       // highest index
    int n_comps;                     // components of the base space
    union {
        const std::uint8_t* table;   // n_comps bytes per entry (use_proc 0)
        kq_indexed_map* map;         // counted (use_proc 1)
    } lookup;
    std::uint32_t table_size;        // bytes of table
    int use_proc;
};

// Separation, DeviceN and DevicePixel parameters (cspace_devn.h holds the
// operations and the two counted records named here).
using kq_separation_name = std::uint64_t;   // a client's colorant name value
// The bytes of a colorant name value: 0 or a negative code.
using kq_callback_get_colorname_string = int (*)(kq_memory_t* memory, kq_separation_name name,
                                                 const std::uint8_t** str, std::uint32_t* len);
struct kq_device_n_map;
struct kq_device_n_attributes;

struct kq_separation_params {
    kq_separation_name sep_name;
    kq_device_n_map* map;            // counted
    int sep_type;                    // 0 none, 1 all, 2 named
    int use_alt_cspace;
    kq_callback_get_colorname_string get_colorname_string;
};

struct kq_device_n_params {
    kq_separation_name* names;       // num_components, owned
    std::uint32_t num_components;
    kq_device_n_map* map;            // counted
    kq_device_n_attributes* colorants;   // counted entries, or none
    int use_alt_cspace;
    kq_callback_get_colorname_string get_colorname_string;
};

struct kq_device_pixel_params {
    int depth;                       // 1, 2, 4, 8, 16, 24 or 32
};

struct kq_color_space {
    const kq_color_space_type* type;
    rc_header rc;
    std::uint64_t id;
    kq_color_space* base_space;      // counted, or none
    kq_color_space* icc_equivalent;  // or none
    void* client_data;               // the setting client's
    kqicc_profile* icc_profile;      // one count per reference to the space, or none
    union {
        kq_indexed_params indexed;
        struct {
            int has_base_space;      // 1 when base_space holds the underlying space
        } pattern;
        kq_cie_a* cie_a;             // counted parameter records (cie.h)
        kq_cie_abc* cie_abc;
        kq_cie_def* cie_def;
        kq_cie_defg* cie_defg;
        kq_separation_params separation;
        kq_device_n_params device_n;
        kq_device_pixel_params pixel;
    } params;
};
static_assert(std::is_trivially_copyable_v<kq_color_space>);
extern const kq_struct_type_t st_color_space;        // "kq_color_space"
extern const kq_struct_type_t st_base_color_space;   // "kq_base_color_space"

extern const kq_color_space_type kq_color_space_type_DeviceGray;
extern const kq_color_space_type kq_color_space_type_DeviceRGB;
extern const kq_color_space_type kq_color_space_type_DeviceCMYK;
extern const kq_color_space_type kq_color_space_type_Indexed;
// The ICC-based space: colours go through a cached link to the device's
// output profile (icc_cspace.cpp).
extern const kq_color_space_type kq_color_space_type_ICC;

// ---- Construction and queries ------------------------------------------------

// A new space of the type with a fresh id (or the given id); count 1, every
// pointer none.  None when the allocation fails.
kq_color_space* kq_cspace_alloc(kq_memory_t* memory, const kq_color_space_type* type);
kq_color_space* kq_cspace_alloc_with_id(kq_memory_t* memory, std::uint64_t id,
                                        const kq_color_space_type* type);
// New counted device spaces (ids 1, 3 and 4); none when the allocation fails.
kq_color_space* kq_cspace_new_DeviceGray(kq_memory_t* memory);
kq_color_space* kq_cspace_new_DeviceRGB(kq_memory_t* memory);
kq_color_space* kq_cspace_new_DeviceCMYK(kq_memory_t* memory);

inline int kq_color_space_get_index(const kq_color_space* pcs) { return pcs->type->index; }
bool kq_color_space_is_CIE(const kq_color_space* pcs);     // 5-8 and 12
bool kq_color_space_is_PSCIE(const kq_color_space* pcs);   // 5-8
bool kq_color_space_is_ICC(const kq_color_space* pcs);     // 12
inline int kq_color_space_num_components(const kq_color_space* pcs) {
    return pcs->type->num_components(pcs);
}
inline void kq_color_space_restrict_color(kq_client_color* pcc, const kq_color_space* pcs) {
    pcs->type->restrict_color(pcc, pcs);
}
inline kq_color_space* kq_cspace_base_space(const kq_color_space* pcs) { return pcs->base_space; }

// ---- Reference counting ------------------------------------------------------
// The space's profile moves with the space: one profile count per reference.

void rc_increment_cs(kq_color_space* pcs);
void rc_decrement_cs(kq_color_space* pcs, const char* cname);
void rc_decrement_only_cs(kq_color_space* pcs, const char* cname);
// Finalisation: the type's final operation, then the base space's reference.
void kq_cspace_final(kq_color_space* pcs);

// ---- Generic slot procedures ---------------------------------------------------

int kx_num_components_1(const kq_color_space* pcs);
int kx_num_components_3(const kq_color_space* pcs);
int kx_num_components_4(const kq_color_space* pcs);
void kx_init_paint_1(kq_client_color* pcc, const kq_color_space* pcs);
void kx_init_paint_3(kq_client_color* pcc, const kq_color_space* pcs);
void kx_init_paint_4(kq_client_color* pcc, const kq_color_space* pcs);   // (0, 0, 0, 1)
// Clamp to [0, 1]; a NaN is left as it is.
void kx_restrict01_paint_1(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict01_paint_3(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict01_paint_4(kq_client_color* pcc, const kq_color_space* pcs);
const kq_color_space* kx_same_concrete_space(const kq_color_space* pcs, const kq_imager_state* pis);
const kq_color_space* kx_no_concrete_space(const kq_color_space* pcs, const kq_imager_state* pis);
int kx_no_concretize_color(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                           const kq_imager_state* pis, kx_device* dev);   // -15
int kx_no_install_cspace(kq_color_space* pcs, kq_state* pgs);             // 0
void kx_no_adjust_color_count(const kq_client_color* pcc, const kq_color_space* pcs, int delta);
int kx_cspace_no_linear(const kq_color_space* pcs, const kq_imager_state* pis, kx_device* dev,
                        const kq_client_color* c0, const kq_client_color* c1,
                        const kq_client_color* c2, const kq_client_color* c3, float smoothness,
                        void* cache);   // -15

// ---- Installation of the device spaces -----------------------------------------
// The space takes the ICC manager's default profile of its kind (the manager
// loads its defaults first when it has none) and becomes ICC-typed, keeping
// its id; a space that holds a profile already is left alone.  Always 0.
int kx_install_DeviceGray(kq_color_space* pcs, kq_state* pgs);
int kx_install_DeviceRGB(kq_color_space* pcs, kq_state* pgs);
int kx_install_DeviceCMYK(kq_color_space* pcs, kq_state* pgs);

// ---- Overprint -------------------------------------------------------------------

struct kq_overprint_params_t {
    int retain_any_comps;
    int retain_spot_comps;
    int idle;
    std::uint64_t drawn_comps;   // device components a fill may change
};

// The parameters the set-ups below hand to kq_state_update_overprint
// (computed without installing anything; the set_overprint procedures are
// these followed by the update).  0 or a negative error.
int kx_spot_colors_overprint_params(const kq_color_space* pcs, kq_state* pgs,
                                    kq_overprint_params_t* params);
int kx_cmyk_overprint_params(const kq_color_space* pcs, kq_state* pgs,
                             kq_overprint_params_t* params);
int kx_DeviceCMYK_overprint_params(const kq_color_space* pcs, kq_state* pgs,
                                   kq_overprint_params_t* params);
int kx_spot_colors_set_overprint(const kq_color_space* pcs, kq_state* pgs);
int kx_set_overprint_DeviceCMYK(const kq_color_space* pcs, kq_state* pgs);
int kx_set_overprint_cmyk(const kq_color_space* pcs, kq_state* pgs);
// The process-component mask of a device whose colour model holds C, M, Y
// and K as plain components (recorded in the device: opmode 1, the mask and
// the black index), or 0.
std::uint64_t check_cmyk_color_model_comps(kx_device* dev);

// ---- Band list and linearity ---------------------------------------------------

// The type's index as a 32-bit integer in the machine's byte order.
int kx_serialize_cspace_type(const kq_color_space* pcs, stream* s);
int kx_cspace_is_linear_default(const kq_color_space* pcs, const kq_imager_state* pis,
                                kx_device* dev, const kq_client_color* c0,
                                const kq_client_color* c1, const kq_client_color* c2,
                                const kq_client_color* c3, float smoothness, void* cache);
int kx_cspace_is_linear_in_triangle(const kq_color_space* pcs, const kq_imager_state* pis,
                                    kx_device* dev, const kq_client_color* c0,
                                    const kq_client_color* c1, const kq_client_color* c2,
                                    float smoothness);

}  // namespace corvane
