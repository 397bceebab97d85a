// Shading objects: colours that vary continuously over an area, in the seven
// kinds of smooth shading.
//
//   ShadingType 1  function-based          4  free-form Gouraud triangles
//               2  axial                   5  lattice-form Gouraud triangles
//               3  radial                  6  Coons patches
//                                          7  tensor-product patches
//
// A shading is one record (`kq_shading_t`): its type and procedures (the one
// operation fill_rectangle), the common parameters and its kind's
// parameters.  The constructors check the parameters and copy them into a
// new record; freeing a shading frees the record only: the colour space,
// Background, Function, Decode and data belong to whoever made the
// parameters.  Shadings are immutable after creation.
//
// The fill procedures of the kinds are installed by the fill code: until it
// is present a kind's fill_rectangle slot is empty and a fill is refused.
//
// Also here: the smoothness setting, the box-to-path helper, and the set-up
// every shading fill shares (`shading_fill_state`, `shade_init_fill_state`).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/icc_manager_cspace.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/shading/data_source.h"

namespace corvane {

struct kq_shading_t;
struct kq_function_t;
struct kq_imager_state;
struct kq_state;
struct kx_device;
struct kx_cie_joint_caches;
struct path;

enum kq_shading_type : int {
    shading_type_Function_based = 1,
    shading_type_Axial = 2,
    shading_type_Radial = 3,
    shading_type_Free_form_Gouraud_triangle = 4,
    shading_type_Lattice_form_Gouraud_triangle = 5,
    shading_type_Coons_patch = 6,
    shading_type_Tensor_product_patch = 7,
};

// Paints the part of the shading covering both rectangles (the first in
// shading space, the second in fixed device space).
using shading_fill_rectangle_proc_t = int (*)(const kq_shading_t* psh, const kq_rect* rect,
                                              const kq_fixed_rect* rect_clip, kx_device* dev, kq_imager_state* pis);

struct kq_shading_procs {
    shading_fill_rectangle_proc_t fill_rectangle;
};

struct kq_shading_head_t {
    int type;   // ShadingType, 1 to 7
    kq_shading_procs procs;
};

// Common parameters.
struct kq_shading_params_t {
    kq_color_space* ColorSpace;
    kx_cie_joint_caches* cie_joint_caches;   // counted, or none
    kq_client_color* Background;             // or none
    bool have_BBox;
    kq_rect BBox;                            // shading space
    bool AntiAlias;                          // carried, not used by the fills
};

struct kq_shading_t {
    kq_shading_head_t head;
    kq_shading_params_t params;
};
static_assert(std::is_trivially_copyable_v<kq_shading_t>);

inline int ShadingType(const kq_shading_t* psh) { return psh->head.type; }

// Kind 1: function-based.
struct kq_shading_Fb_params_t : kq_shading_params_t {
    float Domain[4];           // x0, x1, y0, y1
    kq_matrix Matrix;          // Domain space to shading space
    kq_function_t* Function;   // 2 inputs
};
struct kq_shading_Fb_t {
    kq_shading_head_t head;
    kq_shading_Fb_params_t params;
};

// Kind 2: axial.
struct kq_shading_A_params_t : kq_shading_params_t {
    float Coords[4];           // x0, y0, x1, y1
    float Domain[2];           // t0, t1
    kq_function_t* Function;   // 1 input
    bool Extend[2];
};
struct kq_shading_A_t {
    kq_shading_head_t head;
    kq_shading_A_params_t params;
};

// Kind 3: radial.
struct kq_shading_R_params_t : kq_shading_params_t {
    float Coords[6];           // x0, y0, r0, x1, y1, r1
    float Domain[2];
    kq_function_t* Function;
    bool Extend[2];
};
struct kq_shading_R_t {
    kq_shading_head_t head;
    kq_shading_R_params_t params;
};

// Mesh parameters (kinds 4 to 7).
struct kq_shading_mesh_params_t : kq_shading_params_t {
    kq_data_source_t DataSource;   // packed bit fields, or an array of floats
    int BitsPerCoordinate;
    int BitsPerComponent;
    float* Decode;                 // x pair, y pair, then the colour pairs; or none
    int num_Decode;                // values in Decode
    kq_function_t* Function;       // 1 input, or none
};

struct kq_shading_FfGt_params_t : kq_shading_mesh_params_t {
    int BitsPerFlag;
};
struct kq_shading_LfGt_params_t : kq_shading_mesh_params_t {
    int VerticesPerRow;
};
struct kq_shading_Cp_params_t : kq_shading_mesh_params_t {
    int BitsPerFlag;
};
struct kq_shading_Tpp_params_t : kq_shading_mesh_params_t {
    int BitsPerFlag;
};
struct kq_shading_FfGt_t {
    kq_shading_head_t head;
    kq_shading_FfGt_params_t params;
};
struct kq_shading_LfGt_t {
    kq_shading_head_t head;
    kq_shading_LfGt_params_t params;
};
struct kq_shading_Cp_t {
    kq_shading_head_t head;
    kq_shading_Cp_params_t params;
};
struct kq_shading_Tpp_t {
    kq_shading_head_t head;
    kq_shading_Tpp_params_t params;
};

// Every kind's parameters begin where the common ones do.
static_assert(alignof(kq_shading_Fb_params_t) == alignof(kq_shading_params_t));
static_assert(alignof(kq_shading_A_params_t) == alignof(kq_shading_params_t));
static_assert(alignof(kq_shading_R_params_t) == alignof(kq_shading_params_t));
static_assert(alignof(kq_shading_FfGt_params_t) == alignof(kq_shading_params_t));
static_assert(alignof(kq_shading_LfGt_params_t) == alignof(kq_shading_params_t));
static_assert(alignof(kq_shading_Cp_params_t) == alignof(kq_shading_params_t));
static_assert(alignof(kq_shading_Tpp_params_t) == alignof(kq_shading_params_t));

extern const kq_struct_type_t st_shading;        // "kq_shading_t"
extern const kq_struct_type_t st_shading_Fb;
extern const kq_struct_type_t st_shading_A;
extern const kq_struct_type_t st_shading_R;
extern const kq_struct_type_t st_shading_FfGt;
extern const kq_struct_type_t st_shading_LfGt;
extern const kq_struct_type_t st_shading_Cp;
extern const kq_struct_type_t st_shading_Tpp;

// The kinds' procedures (fill_rectangle is set by the fill code).
extern kq_shading_procs shading_Fb_procs;
extern kq_shading_procs shading_A_procs;
extern kq_shading_procs shading_R_procs;
extern kq_shading_procs shading_FfGt_procs;
extern kq_shading_procs shading_LfGt_procs;
extern kq_shading_procs shading_Cp_procs;
extern kq_shading_procs shading_Tpp_procs;

// ---- Parameters and constructors -------------------------------------------------

void shading_params_init(kq_shading_params_t* params);
void mesh_shading_params_init(kq_shading_mesh_params_t* params);
void kq_shading_Fb_params_init(kq_shading_Fb_params_t* params);
void kq_shading_A_params_init(kq_shading_A_params_t* params);
void kq_shading_R_params_init(kq_shading_R_params_t* params);
void kq_shading_FfGt_params_init(kq_shading_FfGt_params_t* params);
void kq_shading_LfGt_params_init(kq_shading_LfGt_params_t* params);
void kq_shading_Cp_params_init(kq_shading_Cp_params_t* params);
void kq_shading_Tpp_params_init(kq_shading_Tpp_params_t* params);

// 0 with a new shading, or a negative code with nothing made (-15 failed
// checks, -23 a singular Matrix, -25 no memory).
int kq_shading_Fb_init(kq_shading_t** ppsh, const kq_shading_Fb_params_t* params, kq_memory_t* mem);
int kq_shading_A_init(kq_shading_t** ppsh, const kq_shading_A_params_t* params, kq_memory_t* mem);
int kq_shading_R_init(kq_shading_t** ppsh, const kq_shading_R_params_t* params, kq_memory_t* mem);
int kq_shading_FfGt_init(kq_shading_t** ppsh, const kq_shading_FfGt_params_t* params, kq_memory_t* mem);
int kq_shading_LfGt_init(kq_shading_t** ppsh, const kq_shading_LfGt_params_t* params, kq_memory_t* mem);
int kq_shading_Cp_init(kq_shading_t** ppsh, const kq_shading_Cp_params_t* params, kq_memory_t* mem);
int kq_shading_Tpp_init(kq_shading_t** ppsh, const kq_shading_Tpp_params_t* params, kq_memory_t* mem);

// Frees the record only.
void kq_shading_free(kq_shading_t* psh, kq_memory_t* mem);

// The checks shared by the constructors.
int check_CBFD(const kq_shading_params_t* params, const kq_function_t* function, int m);
// Also refuses packed data without a Decode of 4 + 2 * (colour values)
// entries, and a present Decode shorter than that.
int check_mesh(const kq_shading_mesh_params_t* params);
// 2 for an array of numbers, else BitsPerFlag when it is 2, 4 or 8, else -15.
int check_BPF(const kq_data_source_t* pds, int bpf);

// ---- Smoothness and boxes -----------------------------------------------------------

// Stores the value clamped to [0, 1] in the state's smoothness; 0.
int kq_setsmoothness(kq_state* pgs, double smoothness);
float kq_currentsmoothness(const kq_state* pgs);

// Adds the box, transformed by the matrix into fixed device space, as a
// subpath of four points; the transformation's or the path's first failure.
int kq_shading_path_add_box(path* ppath, const kq_rect* pbox, const kq_matrix_fixed* pmat);

// ---- The set-up every fill shares ------------------------------------------------------

inline constexpr int shading_max_components = kq_client_color_max_components;

struct shading_fill_state {
    kx_device* device;
    kq_imager_state* imager_state;
    const kq_color_space* color_space;   // the shading's, Indexed replaced by its base
    int num_components;
    float component_tolerance[shading_max_components];
    // The device whose colour model decodes indices: the imager state's
    // transparency device when transparency is active and one is set.
    kx_device* color_device;
    void* color_link;                    // ICC link from the space to the device, or none
};
static_assert(std::is_trivially_copyable_v<shading_fill_state>);

// Fills the shared part of a fill's state for the shading on the device.
void shade_init_fill_state(shading_fill_state* pfs, const kq_shading_t* psh, kx_device* dev, kq_imager_state* pis);

// Fills a path with one device colour through the device's fill_path:
// nonzero rule, the given adjustment, flatness 0, no clip.
struct kx_device_color;
int shade_fill_path(const shading_fill_state* pfs, path* ppath, const kx_device_color* pdevc,
                    const kq_fixed_point* fill_adjust);

}  // namespace corvane
