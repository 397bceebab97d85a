// The reader of mesh-shading data: flags, coordinate pairs (delivered in
// fixed device space) and vertex colours, read from a mesh shading's
// DataSource either as packed bit fields (most significant bit first, each
// value continuing across byte boundaries) or as an array of 32-bit floats.
//
// One reader serves one fill.  Reading past the end of the data gives -15
// and sets at_end, so that a fill can tell the normal end of its data from
// a malformed value (-15 without at_end).
#pragma once

#include <cstdint>

#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/shading/shading.h"
#include "base/stream/stream.h"

namespace corvane {

struct kq_imager_state;
struct patch_color;
struct fill_vertex;

struct shade_coord_stream {
    stream ds;   // a string stream over the DataSource bytes, unless the DataSource is a stream
    stream* s;   // the stream read
    std::uint32_t bits;   // the last byte read in packed mode
    int left;             // low-order bits of that byte not yet read (0 to 7)
    bool at_end;          // a read ran past the end of the data
    const kq_shading_mesh_params_t* params;
    const kq_matrix_fixed* pctm;
    int (*get_value)(shade_coord_stream* cs, int num_bits, std::uint32_t* pvalue);
    int (*get_decoded)(shade_coord_stream* cs, int num_bits, const float decode[2], float* pvalue);
    void (*align)(shade_coord_stream* cs, int radix);
    bool (*is_eod)(const shade_coord_stream* cs);
};

// Prepares the reader over the shading's data for the imager state's CTM.
void shade_next_init(shade_coord_stream* cs, const kq_shading_mesh_params_t* params, const kq_imager_state* pis);

// Packed mode.
int cs_next_packed_value(shade_coord_stream* cs, int num_bits, std::uint32_t* pvalue);
int cs_next_packed_decoded(shade_coord_stream* cs, int num_bits, const float decode[2], float* pvalue);
void cs_packed_align(shade_coord_stream* cs, int radix);
// Array mode.
int cs_next_array_value(shade_coord_stream* cs, int num_bits, std::uint32_t* pvalue);
int cs_next_array_decoded(shade_coord_stream* cs, int num_bits, const float decode[2], float* pvalue);
void cs_array_align(shade_coord_stream* cs, int radix);
bool cs_eod(const shade_coord_stream* cs);

// A flag of num_bits bits, starting at a byte boundary: 0 or more, or -15.
int shade_next_flag(shade_coord_stream* cs, int num_bits);
// count coordinate pairs into fixed device points; the first failure (-15
// from the data, -13 for a point outside the fixed range).
int shade_next_coords(shade_coord_stream* cs, kq_fixed_point* ppt, int num_points);
// One vertex colour: shading_max_components floats at most (the base
// space's components of an Indexed entry; one value with a Function).
int shade_next_color(shade_coord_stream* cs, float* pc);
// A coordinate pair into the vertex's point and a colour into c's
// components, then the rest of the byte is skipped.
int shade_next_vertex(shade_coord_stream* cs, fill_vertex* vertex, patch_color* c);

}  // namespace corvane
