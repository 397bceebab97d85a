// Base colour spaces of PCL indexed spaces (device RGB, or a CIE-based ABC
// space for colorimetric RGB, CIE L*a*b* and luminance-chrominance), the
// white erase space, colour rendering dictionaries and the 3 × 3 matrix
// helpers they are computed with.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/cie.h"
#include "base/memory/memory.h"
#include "pcl/pcl_cid.h"

namespace corvane {

struct pcl_state_t;
struct pcl_lookup_tbl_t;
struct kq_color_space;

// ---- 3 × 3 matrices (row by row) ----------------------------------------------------

struct pcl_vec3_t {
    double va[3];
};
struct pcl_mtx3_t {
    double a[9];
};
void pcl_vec3_xform(const pcl_vec3_t* v, pcl_vec3_t* out, const pcl_mtx3_t* m);
// Inverse by cofactors; -15 (out unwritten) for a determinant of exactly 0.
int pcl_mtx3_invert(const pcl_mtx3_t* m, pcl_mtx3_t* out);
void pcl_mtx3_mul(const pcl_mtx3_t* a, const pcl_mtx3_t* b, pcl_mtx3_t* out);
void pcl_mtx3_add(const pcl_mtx3_t* a, const pcl_mtx3_t* b, pcl_mtx3_t* out);
void pcl_mtx3_sub(const pcl_mtx3_t* a, const pcl_mtx3_t* b, pcl_mtx3_t* out);
void pcl_vec3_add(const pcl_vec3_t* a, const pcl_vec3_t* b, pcl_vec3_t* out);
void pcl_vec3_sub(const pcl_vec3_t* a, const pcl_vec3_t* b, pcl_vec3_t* out);
// The library's matrix takes the rows as its three vectors cu, cv, cw.
void pcl_mtx3_convert_to_kq(const pcl_mtx3_t* m, kq_matrix3* m3);
void pcl_mtx3_convert_from_kq(pcl_mtx3_t* m, const kq_matrix3* m3);

// ---- Base spaces --------------------------------------------------------------------

// What the decode procedures read.
struct pcl_cs_client_data_t {
    pcl_lookup_tbl_t* plktbl1;   // applied in DecodeABC (counted)
    pcl_lookup_tbl_t* plktbl2;   // applied in DecodeLMN (counted)
    float min_val[3];
    float range[3];
    float inv_gamma[3];
    float inv_gain[3];
};

// One decode procedure of component `comp`; `white` is the space's white point.
using pcl_decode_proc_t = float (*)(float v, const pcl_cs_client_data_t* pdata, const float white[3], int comp);

// The CIE-based ABC parameters of a colorimetric family space, kept with the
// base so that it can be rebuilt (unshared) and handed to the library.
struct pcl_cie_abc_params_t {
    pcl_decode_proc_t DecodeABC;       // none: identity
    pcl_decode_proc_t DecodeLMN;       // none: identity
    kq_matrix3 MatrixABC;
    kq_matrix3 MatrixLMN;
    float RangeLMN[6];
    float WhitePoint[3];
};

// The library space of a CIE-based base (types 2-4) is a CIEBasedABC space
// whose client data is a private copy of `client_data` (with its own
// references to the lookup tables), owned by the space's parameter record
// and freed with it: the space can outlive the base (graphics states and
// Indexed spaces hold it), and its decode procedures may be sampled late
// (the ICC equivalent is built on first use).  A base whose client data
// changes gets a new library space.
struct pcl_cs_base_t {
    rc_header rc;
    int type;                            // pcl_cspace_type_t
    pcl_cs_client_data_t client_data;
    pcl_cie_abc_params_t cie;            // types 2-4
    kq_color_space* pcspace;             // the library space (counted)
};
static_assert(std::is_trivially_copyable_v<pcl_cs_base_t>);
extern const kq_struct_type_t st_cs_base_t;

// Builds a base space of the configuration's type into the slot (the old
// one released first).  0, -25, or the library's error.
int pcl_cs_base_build_cspace(pcl_cs_base_t** ppbase, const pcl_cid_data_t* pcid, kq_memory_t* memory);
// The state's white (gray) base space, made on first use, copied into the slot.
int pcl_cs_base_build_white_cspace(pcl_state_t* pcs, pcl_cs_base_t** ppbase, kq_memory_t* memory);
// Attaches (or with none removes) a downloaded CIE lookup table; 1 when the
// base changed, 0 when not, or a negative error.
int pcl_cs_base_update_lookup_tbl(pcl_cs_base_t** ppbase, pcl_lookup_tbl_t* plktbl);
// Sets the base's library space in the graphics state.
int pcl_cs_base_install(pcl_cs_base_t** ppbase, pcl_state_t* pcs);
void pcl_cs_base_init(pcl_state_t* pcs);

// The decode procedures, by family and stage (component given as comp).
float colmet_DecodeABC(float v, const pcl_cs_client_data_t* pdata, const float white[3], int comp);
float lab_DecodeABC(float v, const pcl_cs_client_data_t* pdata, const float white[3], int comp);
float lab_DecodeLMN(float v, const pcl_cs_client_data_t* pdata, const float white[3], int comp);
float lumchrom_DecodeABC(float v, const pcl_cs_client_data_t* pdata, const float white[3], int comp);
float lumchrom_DecodeLMN(float v, const pcl_cs_client_data_t* pdata, const float white[3], int comp);

// The conversion matrix and white point of four chromaticities (red, green,
// blue, white; x then y).  0 or the inversion's failure.
int pcl_build_conversion_mtx(const float chroma[8], pcl_mtx3_t* pmtx, pcl_vec3_t* pwhite);

// The per-type defaults of the short form (ranges, chromaticities,
// non-linearity, luminance-chrominance matrix).
extern const float pcl_colmet_range_default[6];
extern const float pcl_cielab_range_default[6];
extern const float pcl_lumchrom_range_default[6];
extern const float pcl_chroma_default[8];
extern const float pcl_nonlin_default[6];
extern const float pcl_lumchrom_xform_default[9];

// ---- Colour rendering dictionaries ----------------------------------------------------

struct pcl_crd_t {
    rc_header rc;
    int is_dflt_illum;        // 1 while the white point is the default
    kq_cie_render* plib_crd;  // the library dictionary (counted)
};
static_assert(std::is_trivially_copyable_v<pcl_crd_t>);
extern const kq_struct_type_t st_crd_t;

extern const kq_vector3 dflt_WhitePoint;
extern const kq_range3 dflt_RangePQR;
extern const kq_matrix3 dflt_MatrixLMN;
extern const kq_cie_transform_proc dflt_TransformPQR_proto;

// The state's default CRD, built on first use.
int pcl_crd_build_default_crd(pcl_state_t* pcs);
// A new white point; a shared CRD is replaced by a private one first.
int pcl_crd_set_view_illuminant(pcl_state_t* pcs, pcl_crd_t** ppcrd, const float white[3]);
// Installs the CRD unless the device converts colour itself (which every
// device of this system does: then 0 and nothing is installed).
int pcl_crd_set_crd(pcl_crd_t** ppcrd, pcl_state_t* pcs);
// The installation itself: an empty slot takes the default CRD; a CRD that
// the current PCL graphics-state record already holds is not installed
// again; otherwise it becomes the graphics state's colour rendering and the
// record's.  0 or a negative error.
int pcl_crd_install(pcl_crd_t** ppcrd, pcl_state_t* pcs);
// TransformPQR of the default CRD: out = v × (destination white) / (source
// white) in component j of PQR (v unchanged when the source white is 0).
int dflt_TransformPQR_proc(int j, float v, const kx_cie_wbsd* points_sd, const kq_cie_render* crd, float* out);

}  // namespace corvane
