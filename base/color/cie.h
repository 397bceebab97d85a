// CIE-based colour: the four PostScript-style CIE spaces (CIEBasedA, ABC,
// DEF, DEFG), the type 1 colour-rendering dictionary and the caches that
// link them.
//
// Client procedures are never called while a colour is converted: each is
// sampled once into a 512-entry cache, matrices are folded into caches of
// 3-vectors, and the joint caches of an imager state link the current space
// with the current rendering dictionary.  All arithmetic on cache contents
// is single precision (cache entries are compared exactly).
//
// Colours in these spaces reach devices through an ICC-based equivalent
// (cie_map.cpp); the route through the joint caches serves the sampling of a
// space into that equivalent's profile and conversions to CIE XYZ.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/color_encode.h"
#include "base/color/icc_manager_cspace.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_imager_state;
struct kq_state;
struct kq_param_list;
struct kx_device;
struct kx_device_color;
struct stream;

// ---- Ranges, vectors, matrices -------------------------------------------------

struct kq_range {
    float rmin, rmax;
};
struct kq_range3 {
    kq_range ranges[3];
};
struct kq_range4 {
    kq_range ranges[4];
};
struct kq_vector3 {
    float u, v, w;
};
// Three column vectors: (a, b, c) maps to a*cu + b*cv + c*cw.  The nine
// numbers of a PostScript matrix array fill cu, cv, cw in order.
struct kq_matrix3 {
    kq_vector3 cu, cv, cw;
    int is_identity;
};
static_assert(sizeof(kq_matrix3) == 40);

extern const kq_range3 Range3_default;     // [0, 1] three times
extern const kq_range4 Range4_default;     // [0, 1] four times
extern const kq_range RangeA_default;      // [0, 1]
extern const kq_matrix3 Matrix3_default;   // identity, is_identity set
extern const kq_vector3 MatrixA_default;   // (1, 1, 1)
extern const kq_vector3 BlackPoint_default;   // (0, 0, 0)

// ---- Caches -----------------------------------------------------------------------

inline constexpr int kx_cie_cache_size = 512;
inline constexpr int kx_cie_cache_log2 = 9;

// Entry i stands for the input base + i / factor.
struct cie_cache_params {
    int is_identity;
    double base;
    double factor;
    int is_linear;
    float scale;
    float origin;
};
struct cie_cache_floats {
    cie_cache_params params;
    float values[kx_cie_cache_size];
};
struct cie_cache_fracs {
    cie_cache_params params;
    frac values[kx_cie_cache_size];
};
struct cie_cache_ints {
    cie_cache_params params;
    int values[kx_cie_cache_size];
};

// A sampled scalar procedure and its products with a column vector.
struct kx_cie_vector_cache {
    cie_cache_floats floats;   // the sampled scalar procedure
    struct {
        float base, factor, limit;   // limit = base + 511 / factor
    } vecs_params;
    kq_range interpolation_ranges[3];   // per output component
    kq_vector3 vecs[kx_cie_cache_size];
};
struct kx_cie_vector_cache3 {
    kx_cie_vector_cache caches[3];
    kq_range3 interpolation_ranges;
};

// Where the samples of a procedure are taken: A + j (B - A) / N.
struct kx_sample_loop {
    float A, B;
    int N;
};

// ---- Lookup tables -------------------------------------------------------------------

// n = 3: dims[0] strings of dims[1] x dims[2] x m bytes; n = 4: dims[0] x
// dims[1] strings of dims[2] x dims[3] x m bytes.  Byte b stands for the
// frac (b << 7) + (b >> 1) - (b >> 5).
struct kx_color_lookup_table {
    int n;
    int dims[4];
    int m;
    const kq_const_string* table;   // none when there is no table
};
static_assert(std::is_trivially_copyable_v<kx_color_lookup_table>);

inline frac byte2frac(std::uint8_t b) { return frac((b << 7) + (b >> 1) - (b >> 5)); }

// ---- Colour-rendering dictionary ---------------------------------------------------

struct kq_cie_render;

// Source and destination white and black points, as XYZ and as PQR.
struct kx_cie_wb {
    kq_vector3 xyz, pqr;
};
struct kx_cie_wbsd {
    kx_cie_wb ws, bs, wd, bd;
};

using kq_cie_render_proc = float (*)(float v, const kq_cie_render* crd);
using kq_cie_render_table_proc = frac (*)(std::uint8_t b, const kq_cie_render* crd);
// TransformPQR: component j of value v, given the points; 0 or a negative code.
using kq_cie_transform_proc_fn = int (*)(int j, float v, const kx_cie_wbsd* points_sd,
                                         const kq_cie_render* crd, float* out);

struct kq_cie_render_proc3 {
    kq_cie_render_proc procs[3];
};
struct kq_cie_render_table_procs {
    kq_cie_render_table_proc procs[4];
};
struct kq_cie_transform_proc {
    kq_cie_transform_proc_fn proc;
    const char* proc_name;    // terminated, or none
    struct {
        const std::uint8_t* data;
        std::uint32_t size;
    } proc_data;
    const char* driver_name;  // terminated, or none
};

struct kq_cie_render_table {
    kx_color_lookup_table lookup;   // n = 3; lookup.table none without a table
    kq_cie_render_table_procs T;
};

enum kq_cie_render_status : int {
    CIE_RENDER_STATUS_BUILT = 0,
    CIE_RENDER_STATUS_INITED = 1,
    CIE_RENDER_STATUS_SAMPLED = 2,
    CIE_RENDER_STATUS_COMPLETED = 3,
};

// A type 1 colour-rendering dictionary, counted (the imager state holds
// it by its leading rc_header).
struct kq_cie_render {
    rc_header rc;
    int status;               // kq_cie_render_status
    std::uint64_t id;         // new on every build and every init_from
    void* client_data;        // handed to the client procedures
    kq_vector3 WhitePoint;
    kq_vector3 BlackPoint;
    kq_matrix3 MatrixPQR;
    kq_range3 RangePQR;
    kq_cie_transform_proc TransformPQR;
    kq_matrix3 MatrixLMN;
    kq_cie_render_proc3 EncodeLMN;
    kq_range3 RangeLMN;
    kq_matrix3 MatrixABC;
    kq_cie_render_proc3 EncodeABC;
    kq_range3 RangeABC;
    kq_cie_render_table RenderTable;
    // Derived at initialisation and completion.
    kq_range3 DomainLMN;
    kq_range3 DomainABC;
    kq_matrix3 MatrixABCEncode;
    float EncodeABC_base[3];
    kq_matrix3 MatrixPQR_inverse_LMN;
    kq_vector3 wdpqr, bdpqr;
    struct {
        kx_cie_vector_cache3 EncodeLMN;
        struct {
            cie_cache_floats floats;
            union {
                cie_cache_ints ints;     // with a render table: table coordinates
                cie_cache_fracs fracs;   // without one
            };
        } EncodeABC[3];
        cie_cache_fracs RenderTableT[4];
        int RenderTableT_is_identity;
    } caches;
    // Storage this dictionary owns (names, data and tables read from a
    // parameter list): one block in `rc.memory`, or none.
    std::uint8_t* owned_block;
};
static_assert(std::is_trivially_copyable_v<kq_cie_render>);
extern const kq_struct_type_t st_cie_render1;   // "kq_cie_render"

// ---- Space records ---------------------------------------------------------------------

struct kq_cie_common;
struct kq_cie_a;
struct kq_cie_abc;
struct kq_cie_def;
struct kq_cie_defg;

struct kq_cie_common_proc3 {
    float (*procs[3])(float v, const kq_cie_common* pcie);
};
struct kq_cie_abc_proc3 {
    float (*procs[3])(float v, const kq_cie_abc* pcie);
};
struct kq_cie_a_proc {
    float (*proc)(float v, const kq_cie_a* pcie);
};
struct kq_cie_def_proc3 {
    float (*procs[3])(float v, const kq_cie_def* pcie);
};
struct kq_cie_defg_proc4 {
    float (*procs[4])(float v, const kq_cie_defg* pcie);
};

struct kq_cie_common {
    int (*install_cspace)(kq_color_space* pcs, kq_state* pgs);
    void* client_data;
    kq_range3 RangeLMN;
    kq_cie_common_proc3 DecodeLMN;
    kq_matrix3 MatrixLMN;
    kq_vector3 WhitePoint;
    kq_vector3 BlackPoint;
    struct {
        cie_cache_floats DecodeLMN[3];
    } caches;
};
// Every family record begins with these.
struct kq_cie_common_elements_t {
    kq_cie_common common;
    rc_header rc;
};
struct kq_cie_a : kq_cie_common_elements_t {
    kq_range RangeA;
    kq_cie_a_proc DecodeA;
    kq_vector3 MatrixA;
    struct {
        kx_cie_vector_cache DecodeA;
    } caches;
};
struct kq_cie_abc : kq_cie_common_elements_t {
    kq_range3 RangeABC;
    kq_cie_abc_proc3 DecodeABC;
    kq_matrix3 MatrixABC;
    struct {
        int skipABC;
        kx_cie_vector_cache3 DecodeABC;
    } caches;
};
struct kq_cie_def : kq_cie_abc {
    kq_range3 RangeDEF;
    kq_cie_def_proc3 DecodeDEF;
    kq_range3 RangeHIJ;
    kx_color_lookup_table Table;
    struct {
        cie_cache_floats DecodeDEF[3];
    } caches_def;
};
struct kq_cie_defg : kq_cie_abc {
    kq_range4 RangeDEFG;
    kq_cie_defg_proc4 DecodeDEFG;
    kq_range4 RangeHIJK;
    kx_color_lookup_table Table;
    struct {
        cie_cache_floats DecodeDEFG[4];
    } caches_defg;
};
static_assert(std::is_trivially_copyable_v<kq_cie_defg> && std::is_trivially_copyable_v<kq_cie_def>);
extern const kq_struct_type_t st_cie_common;              // "kq_cie_common"
extern const kq_struct_type_t st_cie_common_elements_t;   // "kq_cie_common_elements_t"
extern const kq_struct_type_t st_cie_a;                   // "kq_cie_a"
extern const kq_struct_type_t st_cie_abc;                 // "kq_cie_abc"
extern const kq_struct_type_t st_cie_def;                 // "kq_cie_def"
extern const kq_struct_type_t st_cie_defg;                // "kq_cie_defg"

extern const kq_color_space_type kq_color_space_type_CIEDEFG;   // index 5
extern const kq_color_space_type kq_color_space_type_CIEDEF;    // index 6
extern const kq_color_space_type kq_color_space_type_CIEABC;    // index 7
extern const kq_color_space_type kq_color_space_type_CIEA;      // index 8

// The parameter record of a CIE space (none for other spaces).
inline kq_cie_a* kq_cie_a_params(const kq_color_space* pcs) { return pcs->params.cie_a; }
inline kq_cie_abc* kq_cie_abc_params(const kq_color_space* pcs) { return pcs->params.cie_abc; }
inline kq_cie_def* kq_cie_def_params(const kq_color_space* pcs) { return pcs->params.cie_def; }
inline kq_cie_defg* kq_cie_defg_params(const kq_color_space* pcs) { return pcs->params.cie_defg; }

// ---- Joint caches ------------------------------------------------------------------------

using kx_cie_remap_finish_proc = int (*)(kq_vector3 vec, frac* pconc, const kq_imager_state* pis,
                                         const kq_color_space* pcs);

enum kx_cie_jc_status : int {
    CIE_JC_STATUS_BUILT = 0,
    CIE_JC_STATUS_INITED = 1,   // TransformPQR samples valid
    CIE_JC_STATUS_COMPLETED = 2,
};

// Counted (the imager state holds it by its leading rc_header).
struct kx_cie_joint_caches {
    rc_header rc;
    std::uint64_t cspace_id;
    std::uint64_t render_id;
    int id_status;
    int status;
    kx_cie_remap_finish_proc remap_finish;
    int skipDecodeABC;
    int skipDecodeLMN;
    kx_cie_vector_cache3 DecodeLMN;
    kx_cie_wbsd points_sd;
    int skipPQR;
    kx_cie_vector_cache3 TransformPQR;
    int skipEncodeLMN;
};
static_assert(std::is_trivially_copyable_v<kx_cie_joint_caches>);
extern const kq_struct_type_t st_joint_caches;   // "kx_cie_joint_caches"

// ---- Procedure tables ----------------------------------------------------------------------

extern const kq_cie_common_proc3 DecodeLMN_default;
extern const kq_cie_common_proc3 DecodeLMN_from_cache;
extern const kq_cie_abc_proc3 DecodeABC_default;
extern const kq_cie_abc_proc3 DecodeABC_from_cache;
extern const kq_cie_a_proc DecodeA_default;
extern const kq_cie_a_proc DecodeA_from_cache;
extern const kq_cie_def_proc3 DecodeDEF_default;
extern const kq_cie_def_proc3 DecodeDEF_from_cache;
extern const kq_cie_defg_proc4 DecodeDEFG_default;
extern const kq_cie_defg_proc4 DecodeDEFG_from_cache;
extern const kq_cie_render_proc3 Encode_default;
extern const kq_cie_render_proc3 EncodeLMN_from_cache;
extern const kq_cie_render_proc3 EncodeABC_from_cache;
extern const kq_cie_render_table_procs RenderTableT_default;
extern const kq_cie_render_table_procs RenderTableT_from_cache;
extern const kq_cie_transform_proc TransformPQR_default;
extern const kq_cie_transform_proc TransformPQR_from_cache;
extern const char TransformPQR_lookup_proc_name[];   // "tpqr_lookup"

int tpqr_identity(int j, float v, const kx_cie_wbsd* points_sd, const kq_cie_render* crd, float* out);
int tpqr_from_cache(int j, float v, const kx_cie_wbsd* points_sd, const kq_cie_render* crd, float* out);
// Finds the dictionary's real procedure through the device named by its
// driver_name (see kq_cie_register_tpqr) and calls it.  -21 when no such
// device exists, -15 when it offers no procedure of that name.
int tpqr_lookup(int j, float v, const kx_cie_wbsd* points_sd, const kq_cie_render* crd, float* out);

// TransformPQR procedures that devices offer, by driver name and procedure
// name (the handle a device and a dictionary agree on; no procedure address
// ever travels through parameter data).  0, -15 for empty names, -13 when
// the registry is full.  Registering a pair again replaces its procedure.
int kq_cie_register_tpqr(const char* driver_name, const char* proc_name, kq_cie_transform_proc_fn proc);
kq_cie_transform_proc_fn kq_cie_find_tpqr(const char* driver_name, const char* proc_name);

// ---- Cache primitives ----------------------------------------------------------------------

// Sets base and factor for sampling over domain and the sample loop.  A
// domain that contains 0 with a negative start is widened so that 0 falls
// exactly on an entry.  0, or -15 for a domain from below 0 up to exactly 0
// (no such widening exists) or one that is not finite.
int kq_cie_cache_init(cie_cache_params* pcache, kx_sample_loop* pslp, const kq_range* domain,
                      const char* cname);
inline float kx_cie_sample_point(const kx_sample_loop& lp, int j) {
    return (float(lp.N - j) * lp.A + float(j) * lp.B) / float(lp.N);
}
// Entry (int)((x - base) * factor + 0.0001), clamped to 0 .. 511.
float kq_cie_cached_value(float x, const cie_cache_floats* pcache);
int kq_cie_cached_index(float x, const cie_cache_params* params);
void cache_set_linear(cie_cache_floats* pcache);
void cache3_set_linear(kx_cie_vector_cache3* pcache);
void cie_cache_restrict(cie_cache_floats* pcache, const kq_range* prange);
void kq_cie_cache_to_fracs(const cie_cache_floats* pfloats, cie_cache_fracs* pfracs);
void cie_cache_mult(kx_cie_vector_cache* pcache, const kq_vector3* pvec, const cie_cache_floats* pcf,
                    float threshold);
// Builds the three vector caches from their scalar parts and the matrix's
// columns; 1 when the matrix and the three scalar caches are identities.
bool cie_cache_mult3(kx_cie_vector_cache3* pc, const kq_matrix3* pmat, float threshold);
void cie_cache3_set_interpolation(kx_cie_vector_cache3* pc);

void cie_mult3(const kq_vector3* in, const kq_matrix3* mat, kq_vector3* out);
void cie_matrix_init(kq_matrix3* mat);
// mc = ma applied after mb (mc may be ma or mb).
void cie_matrix_mult3(const kq_matrix3* ma, const kq_matrix3* mb, kq_matrix3* mc);
void cie_matrix_transpose3(const kq_matrix3* in, kq_matrix3* out);
// 0, or -15 when the matrix is singular (or not finite).
int cie_matrix_invert(const kq_matrix3* in, kq_matrix3* out);
void cie_transform_range(const kq_range3* in, float mu, float mv, float mw, kq_range* out);
void cie_transform_range3(const kq_range3* in, const kq_matrix3* mat, kq_range3* out);

// ---- Rendering dictionaries --------------------------------------------------------------

int kq_cie_render_init(kq_cie_render* crd);
int kq_cie_render_sample(kq_cie_render* crd);
int kq_cie_render_complete(kq_cie_render* crd);

// A new dictionary (count 1, status 0, a new id, no render table); -25.
int kq_cie_render1_build(kq_cie_render** pcrd, kq_memory_t* mem, const char* client_name);
// Fills the dictionary; every argument given as none takes its default.
// When from_crd is given and a procedure set is a from-cache set, the
// corresponding caches are copied from it.  Result 0.
int kq_cie_render1_init_from(kq_memory_t* mem, kq_cie_render* crd, void* client_data,
                             const kq_cie_render* from_crd, const kq_vector3* WhitePoint,
                             const kq_vector3* BlackPoint, const kq_matrix3* MatrixPQR,
                             const kq_range3* RangePQR, const kq_cie_transform_proc* TransformPQR,
                             const kq_matrix3* MatrixLMN, const kq_cie_render_proc3* EncodeLMN,
                             const kq_range3* RangeLMN, const kq_matrix3* MatrixABC,
                             const kq_cie_render_proc3* EncodeABC, const kq_range3* RangeABC,
                             const kq_cie_render_table* RenderTable);
int kq_cie_render1_initialize(kq_memory_t* mem, kq_cie_render* crd, void* client_data,
                              const kq_vector3* WhitePoint, const kq_vector3* BlackPoint,
                              const kq_matrix3* MatrixPQR, const kq_range3* RangePQR,
                              const kq_cie_transform_proc* TransformPQR, const kq_matrix3* MatrixLMN,
                              const kq_cie_render_proc3* EncodeLMN, const kq_range3* RangeLMN,
                              const kq_matrix3* MatrixABC, const kq_cie_render_proc3* EncodeABC,
                              const kq_range3* RangeABC, const kq_cie_render_table* RenderTable);

// Completes crd and makes it the state's dictionary (see the .cpp).
int kq_setcolorrendering(kq_state* pgs, kq_cie_render* crd);
const kq_cie_render* kq_currentcolorrendering(const kq_imager_state* pis);

// ---- Space caches and joint caches ---------------------------------------------------------

// The family install procedures (stored in the space's parameters and
// called by kx_install_CIE): sample the space's caches, then reset the
// state's joint caches.
int kx_install_CIEA(kq_color_space* pcs, kq_state* pgs);
int kx_install_CIEABC(kq_color_space* pcs, kq_state* pgs);
int kx_install_CIEDEF(kq_color_space* pcs, kq_state* pgs);
int kx_install_CIEDEFG(kq_color_space* pcs, kq_state* pgs);
int kx_install_CIE(kq_color_space* pcs, kq_state* pgs);
int kx_install_cie_abc(kq_cie_abc* pabc, kq_imager_state* pis);
void kx_cie_load_common_cache(kq_cie_common* pcie, kq_imager_state* pis);
void kx_cie_common_complete(kq_cie_common* pcie);
void kq_cie_a_complete(kq_cie_a* pcie);
void kq_cie_abc_complete(kq_cie_abc* pcie);
// DEF(G): the DecodeDEF(G) caches become table coordinates, then the ABC part completes.
void kq_cie_def_complete(kq_cie_def* pcie);
void kq_cie_defg_complete(kq_cie_defg* pcie);
void kq_cie_defx_scale(float* values, const kq_range* range, int dim);
// Sampling a space's own caches without a state (what the install
// procedures do before resetting the joint caches).  0 or -15.
int kx_cie_load_caches(kq_color_space* pcs);

kx_cie_joint_caches* kx_unshare_cie_caches(kq_imager_state* pis);
const kx_cie_joint_caches* kx_currentciecaches(const kq_imager_state* pis);
int kq_cie_cs_complete(kq_imager_state* pis, bool init);
int kq_cie_jc_complete(const kq_imager_state* pis, const kq_color_space* pcs);
void kq_cie_compute_points_sd(kx_cie_joint_caches* pjc, const kq_cie_common* pcie,
                              const kq_cie_render* pcrd);
// The first PostScript CIE space on the way from pcs through its base
// spaces: its common part, with *pabc its ABC part (none for CIEBasedA).
const kq_cie_common* cie_cs_common_abc(const kq_color_space* pcs, const kq_cie_abc** pabc);
const kq_cie_common* kq_cie_cs_common(const kq_state* pgs);
bool kx_color_space_needs_cie_caches(const kq_color_space* pcs);

// An imager state that converts the space to XYZ (no dictionary, cie_to_xyz
// set); 0 or -25 / -15.  Freed with kx_cie_to_xyz_free.
int kx_cie_to_xyz_alloc(kq_imager_state** ppis, const kq_color_space* pcs, kq_memory_t* mem);
void kx_cie_to_xyz_free(kq_imager_state* pis);

// ---- Space records ----------------------------------------------------------------------------

// A space of the type with a parameter record (count 1); the record, with
// the space in *ppcs, or none.
void* kx_build_cie_space(kq_color_space** ppcs, const kq_color_space_type* type,
                         const kq_struct_type_t* stype, kq_memory_t* mem);
// Spaces with every default set; 0 or -25.
int kq_cspace_build_CIEA(kq_color_space** ppcs, void* client_data, kq_memory_t* mem);
int kq_cspace_build_CIEABC(kq_color_space** ppcs, void* client_data, kq_memory_t* mem);
int kq_cspace_build_CIEDEF(kq_color_space** ppcs, void* client_data, kq_memory_t* mem);
int kq_cspace_build_CIEDEFG(kq_color_space** ppcs, void* client_data, kq_memory_t* mem);
void kx_set_common_cie_defaults(kq_cie_common* pcommon, void* client_data);
void set_cie_abc_defaults(kq_cie_abc* pabc, void* client_data);
void set_ctbl_defaults(kx_color_lookup_table* plktblp, int num_comps);
// Sets dims and the strings (kept by reference) of a DEF or DEFG space's
// Table; -15 for any other space, dims below 1 or above 65535, or a string
// shorter than its slice of the table (m bytes per entry).
int kq_cie_defx_set_lookup_table(kq_color_space* pcs, const int* pdims, const kq_const_string* ptable);

void kx_final_CIEA(kq_color_space* pcs);
void kx_final_CIEABC(kq_color_space* pcs);
void kx_final_CIEDEF(kq_color_space* pcs);
void kx_final_CIEDEFG(kq_color_space* pcs);

int kx_serialize_CIEA(const kq_color_space* pcs, stream* s);
int kx_serialize_CIEABC(const kq_color_space* pcs, stream* s);
int kx_serialize_CIEDEF(const kq_color_space* pcs, stream* s);
int kx_serialize_CIEDEFG(const kq_color_space* pcs, stream* s);
int kx_serialize_cie_common_elements(const kq_color_space* pcs, stream* s);
int kx_serialize_cie_cache(const cie_cache_floats* pcache, stream* s);
int kx_serialize_lookup_table(const kx_color_lookup_table* plktbl, stream* s);

// ---- Rendering-dictionary parameters ------------------------------------------------------------

int param_write_cie_render1(kq_param_list* plist, const char* key, kq_cie_render* pcrd, kq_memory_t* mem);
int param_put_cie_render1(kq_param_list* plist, kq_cie_render* pcrd, kq_memory_t* mem);
// 0, 1 when "ColorRenderingType" is absent, or a negative code.
int param_get_cie_render1(kq_cie_render* pcrd, kq_param_list* plist, kx_device* dev);
int kq_cie_render1_param_initialize(kq_cie_render* pcrd, kq_param_list* plist, const char* key,
                                    kx_device* dev);

// ---- Mapping (cie_map.cpp) ------------------------------------------------------------------

// Components of the CIE spaces are restricted to their ranges.
void kx_init_CIE(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict_CIEA(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict_CIEABC(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict_CIEDEF(kq_client_color* pcc, const kq_color_space* pcs);
void kx_restrict_CIEDEFG(kq_client_color* pcc, const kq_color_space* pcs);
const kq_color_space* kx_concrete_space_CIE(const kq_color_space* pcs, const kq_imager_state* pis);

// PostScript-style route: client colour -> fracs through the joint caches.
int kx_psconcretize_CIEA(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                         const kq_imager_state* pis);
int kx_psconcretize_CIEABC(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                           const kq_imager_state* pis);
int kx_psconcretize_CIEDEF(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                           const kq_imager_state* pis);
int kx_psconcretize_CIEDEFG(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                            const kq_imager_state* pis);
void cie_lookup_mult3(kq_vector3* pvec, const kx_cie_vector_cache3* pc);
int kx_cie_real_remap_finish(kq_vector3 vec, frac* pconc, const kq_imager_state* pis,
                             const kq_color_space* pcs);
int kx_cie_xyz_remap_finish(kq_vector3 vec, frac* pconc, const kq_imager_state* pis,
                            const kq_color_space* pcs);
int kx_cie_remap_finish(kq_vector3 vec, frac* pconc, const kq_imager_state* pis,
                        const kq_color_space* pcs);
int kx_cie_check_rendering(const kq_color_space* pcs, frac* pconc, const kq_imager_state* pis);
frac float2frac_clamp(float x);
// m fracs from n table coordinates (fixed, 8 fraction bits).
void kx_color_interpolate_linear(const std::int32_t* pi, const kx_color_lookup_table* pclt, frac* pv);
void kx_color_interpolate_nearest(const std::int32_t* pi, const kx_color_lookup_table* pclt, frac* pv);

// ---- The road through an ICC equivalent (cie_map.cpp) ----------------------------------------

// Colours of the four spaces reach devices through an ICC-based equivalent
// whose profile is written from the space's parameters (icc_create.h) on
// first use and kept in the space's icc_equivalent.  Inputs whose ranges are
// not [0, 1] are rescaled for it; a remapped device colour keeps the
// unscaled client colour.
int kx_remap_CIEA(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                  const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_CIEABC(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                    const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_CIEDEF(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                    const kq_imager_state* pis, kx_device* dev, int select);
int kx_remap_CIEDEFG(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                     const kq_imager_state* pis, kx_device* dev, int select);
int kx_concretize_CIEA(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                       const kq_imager_state* pis, kx_device* dev);
int kx_concretize_CIEABC(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                         const kq_imager_state* pis, kx_device* dev);
int kx_concretize_CIEDEF(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                         const kq_imager_state* pis, kx_device* dev);
int kx_concretize_CIEDEFG(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                          const kq_imager_state* pis, kx_device* dev);
// Builds the equivalent of a PostScript CIE space (in the stable memory of
// memory) unless it has one; *pislab 0.  Other spaces: 0 at once.  0 or the
// builder's negative code (nothing attached then).
int kq_colorspace_set_icc_equivalent(kq_color_space* pcs, int* pislab, kq_memory_t* memory);
int kx_ciea_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, kq_memory_t* memory);
int kx_cieabc_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, int* pislab, kq_memory_t* memory);
int kx_ciedef_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, kq_memory_t* memory);
int kx_ciedefg_to_icc(kq_color_space** ppcs_icc, kq_color_space* pcs, kq_memory_t* memory);
// True when all n ranges are exactly [0, 1].
bool check_range(const kq_range* ranges, int n);
// dst_i = (src_i - rmin_i) / (rmax_i - rmin_i); -15 for a range of no width.
int rescale_input_color(const kq_range* ranges, int n, const kq_client_color* src, kq_client_color* dst);

}  // namespace corvane
