// The state one shading fill carries through the fill engine, its colour
// stack and wedge-vertex pool, the conversion of engine colours to device
// colours, and the tests by which every kind of piece chooses between one
// colour, a device linear-colour fill and further splitting.
//
// All geometry is in fixed device coordinates; colours are floats until they
// are converted for the device.  In band-list playback the state has no
// colour space and no imager state, and the colour components of every
// `patch_color` are already device frac31 values stored as floats; a
// constant-colour piece there is encoded with the device's encode_color
// (each frac31 component shifted down to 16 bits) and filled with the
// default raster operation.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/color/color_index_cache.h"
#include "base/geom/fixed.h"
#include "base/shading/shading.h"

namespace corvane {

struct kq_function_t;
struct kx_device_color;

// The colour at one vertex of a piece.  Only the two parameters, the pattern
// pointer and the components in use are stored in a colour-stack slot.
struct patch_color {
    float t[2];            // function parameters (t1 is 0 with one parameter)
    kq_client_color cc;    // components, or the function's result
};

struct fill_vertex {
    kq_fixed_point p;
    patch_color* c;
};

// A wedge vertex of the pool (32 bytes).
struct wedge_vertex_list_elem_t {
    kq_fixed_point p;
    int level;
    int divide_count;   // how many of the two pieces sharing the side divided it here: 1 or 2
    wedge_vertex_list_elem_t* next;
    wedge_vertex_list_elem_t* prev;
};
static_assert(sizeof(wedge_vertex_list_elem_t) == 32);

inline constexpr int wedge_vertex_pool_size = 9216;
inline constexpr int color_stack_slots = 200;

struct patch_fill_state : shading_fill_state {
    const kq_shading_t* shading;        // mesh fills
    kq_fixed_rect rect;                 // pieces are clipped to it
    const kq_function_t* function;      // or none
    int function_arg_shift;             // left shift of the monotonicity mask
    bool vectorizing;                   // always false
    int color_arg_count;                // 1, or 2 for function-based fills
    fixed small_coord_limit;
    wedge_vertex_list_elem_t* wedge_pool;
    wedge_vertex_list_elem_t* wedge_free;
    int wedge_used;
    int wedge_capacity;
    kq_client_color component_range;    // per component, at least 1
    fixed subdivision_limit;
    fixed flatness_fixed;
    double smoothness;
    bool may_self_intersect;
    bool monotonic;
    bool linear;
    bool linear_forbidden;
    bool inside_rect;
    int color_stack_size;
    int color_stack_step;
    std::uint8_t* color_stack_top;
    std::uint8_t* color_stack_base;
    std::uint8_t* color_stack_limit;
    kq_memory_t* memory;
    kq_color_index_cache_t* color_cache;
    // Subdivisions left to the fill: a bound on the work of shapes that
    // fold over the clip box many times (see patch_split_budget).
    std::int64_t splits_left;
    // The sides of the next patch (bit i for curve i) that another patch of
    // the same fill paints up to, the colour running on across them: no
    // edge strip goes along such a side, whose strip would hold the side's
    // colour over half a pixel of the neighbour.  0 for every side an edge.
    unsigned inner_sides;
};
static_assert(std::is_trivially_copyable_v<patch_fill_state>);

// The subdivisions a fill clipped to rect may make: 4 per pixel of the
// clip box and 16384 more.  Pieces that reach the device are at least a
// pixel wide, so an ordinary shading stays far below it; only pieces that
// overlap one another again and again (a degenerate or folded patch mesh
// on a device declining linear colour) exhaust it, and are then painted
// in one colour each instead of being split further.
std::int64_t patch_split_budget(const kq_fixed_rect* rect);
// Takes one subdivision from the budget; false (and the piece is painted
// without being split) when none is left.
bool patch_may_split(patch_fill_state* pfs);

// Completes a state whose shading_fill_state head, rect, function (and, for
// patch meshes, shading) are filled in.  0 or a negative code.
int init_patch_fill_state(patch_fill_state* pfs);
// A state for band-list playback: the caller sets rect before each triangle.
int kx_init_patch_fill_state_for_clist(kx_device* dev, patch_fill_state* pfs, kq_memory_t* memory);
int alloc_patch_fill_memory(patch_fill_state* pfs, kq_memory_t* memory, const kq_color_space* pcs);
int wedge_vertex_list_elem_buffer_alloc(patch_fill_state* pfs);
void wedge_vertex_list_elem_buffer_free(patch_fill_state* pfs);
// Frees everything; true when some routine left colour slots reserved.
bool term_patch_fill_state(patch_fill_state* pfs);

// n consecutive colour slots into c; the old top (to pass to
// release_colors), or none with c[0] cleared when they do not fit.
std::uint8_t* reserve_colors(patch_fill_state* pfs, patch_color* c[], int n);
void release_colors(patch_fill_state* pfs, std::uint8_t* saved_top);

void patch_set_color(const patch_fill_state* pfs, patch_color* out, const float* vertex_color);
// out = c0 (1 - u) + c1 u; with a function the parameters are interpolated
// and the function evaluated.  The function's error, else 0.
int patch_interpolate_color(patch_color* out, const patch_color* c0, const patch_color* c1,
                            const patch_fill_state* pfs, double u);
int patch_resolve_color(patch_color* c, const patch_fill_state* pfs);
int divide_bar(const patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, int radix,
               fill_vertex* out, patch_color* out_color);

// The device colour of a constant-colour piece.
int patch_color_to_device_color(const patch_fill_state* pfs, const patch_color* c, kx_device_color* pdevc);
// The frac31 components of a colour for a device linear-colour fill: 0, 1
// when the device colour is not pure (no fractions), or a negative code.
int patch_color_to_fracs(const patch_fill_state* pfs, const patch_color* c, std::int32_t* fracs);

// ---- The choice for one piece ---------------------------------------------------------

// Clips a piece's box to rect: 0 when nothing is left, 1 when part is, 2
// when the box lies wholly inside (the caller sets inside_rect for the
// piece).  Always 1 or 2 when inside_rect is already set.
int patch_clip_box(const patch_fill_state* pfs, const kq_fixed_rect* box, kq_fixed_rect* clipped);
// Whether the function is monotonic between the parameters of two corner
// colours: 1 monotonic, 0 not (or no answer), negative on error.  Always 1
// without a function.
int is_color_monotonic(const patch_fill_state* pfs, const patch_color* c0, const patch_color* c1);
// Whether the colour between two corners is linear within smoothness
// (samples at 0.3 and 0.7, then the space's is_linear with the remaining
// tolerance; c2 may be none): 1, 0, or negative on error.
int is_color_linear(const patch_fill_state* pfs, const patch_color* c0, const patch_color* c1,
                    const patch_color* c2);
// Whether every pair of the colours differs by at most smoothness (the
// largest component difference divided by component_range).
bool is_color_constant(const patch_fill_state* pfs, const patch_color* const* colors, int count);

// The piece routines' hooks: what to do with the piece once chosen.
struct patch_piece_ops {
    int (*fill_linear)(patch_fill_state* pfs, void* piece);     // 1 when the device filled it
    int (*fill_constant)(patch_fill_state* pfs, void* piece);   // one colour (the piece's average)
    int (*split)(patch_fill_state* pfs, void* piece);           // divide and recurse
};
// A piece as the choice sees it: its box, size and corner colours.
struct patch_piece {
    kq_fixed_rect box;
    fixed extent;                       // the size compared with the subdivision limit
    const patch_color* corners[3];      // two or three; the third may be none
    void* data;                         // the piece routine's own record
};
// Runs the choice: clipping, size, monotonic colour, linear colour, a
// device linear fill, one colour within smoothness, else the split.
// monotonic, linear and inside_rect are restored before returning.
int patch_choose(patch_fill_state* pfs, const patch_piece* piece, const patch_piece_ops* ops);

}  // namespace corvane
