// ICC profiles written for the PostScript-style CIE spaces: an ICC v4.2
// input profile ('scnr' class, XYZ connection space) whose A2B0 lutAtoB
// transform reproduces the space's own conversion to XYZ.  The four kinds of
// space map onto the lutAtoB elements (A curves, CLUT, M curves, matrix, B
// curves); spaces whose inputs are not all [0, 1], and every DEF(G) space,
// are sampled whole into a CLUT.
#pragma once

#include <cstdint>

#include "base/color/cie.h"

namespace corvane {

// A colour lookup table of a lutAtoB transform.
struct kqicc_clut {
    std::uint16_t* data_16;   // num_entries x num_outputs values, or none
    std::uint8_t* data_8;     // or 8-bit values, or none
    std::uint8_t grid_points[16];
    int num_inputs;
    int num_outputs;
    int num_entries;          // product of the inputs' grid points
    int word_width;           // bytes per value (2 here)
};

// The parts of a lutAtoB transform; absent parts are none.
struct kqicc_lutatob {
    float* a_curves;          // 512 samples per input channel
    kqicc_clut* clut;
    float* m_curves;          // 512 samples per output channel
    kq_matrix3* matrix;       // rows cu, cv, cw (row i gives output i)
    float* b_curves;          // 512 samples per output channel
    int num_in;
    int num_out;
    float white_point[3];
    float black_point[3];
    float* cam;               // chromatic adaptation, 3 x 3 row by row
};

// The ICC header fields that vary.
struct kqicc_header {
    std::uint32_t size;
    std::uint32_t device_class;
    std::uint32_t color_space;
    std::uint32_t pcs;
};

struct kqicc_tag {
    std::uint32_t sig;
    std::uint32_t offset;
    std::uint32_t size;       // with the 8-byte type header and the padding
    std::uint32_t byte_padding;
};

// Each writes a profile for the space into a new buffer in the non-GC
// memory of `memory` (*data_out, *size_out).  0, or a negative code (-25
// when memory runs out, -15 for a space that cannot be described, or the
// error of converting the space to XYZ) with *data_out none: no half-made
// profile is ever handed out.
int kqicc_create_froma(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                       const kx_cie_vector_cache* a_cache, const cie_cache_floats* lmn_caches);
int kqicc_create_fromabc(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                         const kx_cie_vector_cache3* abc_caches, const cie_cache_floats* lmn_caches, int* islab);
int kqicc_create_fromdef(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                         const kx_cie_vector_cache3* abc_caches, const cie_cache_floats* lmn_caches,
                         const cie_cache_floats* def_caches);
int kqicc_create_fromdefg(const kq_color_space* pcs, std::uint8_t** data_out, int* size_out, kq_memory_t* memory,
                          const kx_cie_vector_cache3* abc_caches, const cie_cache_floats* lmn_caches,
                          const cie_cache_floats* defg_caches);

// Writes the lutAtoB profile described by header and lutatob (yonly: X and
// Z become the D50 multiples of the computed Y).  0 or -25.
int create_lutAtoBprofile(std::uint8_t** data_out, int* size_out, kqicc_header* header, kqicc_lutatob* lutatob,
                          bool yonly, kq_memory_t* memory);
// Samples the space's whole conversion to XYZ into a CLUT over the ranges
// and writes the profile.  0 or a negative code.
int kqicc_create_mashed_clut(kqicc_lutatob* lutatob, kqicc_header* header, const int* table_dims,
                             const kq_color_space* pcs, const kq_range* ranges, std::uint8_t** data_out,
                             int* size_out, kq_memory_t* memory);

// Encodings (big-endian).
std::uint32_t double2XYZtype(float v);
std::uint16_t double2u1Fixed15Number(float v);
int get_padding(int size);
// Row-major product of an m x n by an n x q matrix (nothing for mismatched
// inner sizes or no rows).
void matrixmult(const float* a, int m, int n, const float* b, int p, int q, float* out);
void kqicc_matrix_init(kq_matrix3* mat);

}  // namespace corvane
