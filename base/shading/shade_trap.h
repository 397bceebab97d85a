// The last stage of the fill engine: trapezoids whose colour varies along y
// are decomposed until the device fills them with linear colour or they are
// thin (or even) enough for one colour; constant-colour triangles and
// quadrangles are cut into trapezoids of one device colour, clipped to the
// fill rectangle.  Wedges close the cracks between neighbours divided to
// different depths, and cubic curves are split for the patch fills.
#pragma once

#include "base/device/device_procs.h"
#include "base/shading/patch_fill.h"

namespace corvane {

// ---- Trapezoids -----------------------------------------------------------------------

// Fills the trapezoid between left and right over [ybot, ytop] whose colour
// is c0 at ybot and c1 at ytop (x and y exchanged when swap_axes is set).
int decompose_linear_color(patch_fill_state* pfs, const kq_fixed_edge* left, const kq_fixed_edge* right,
                           fixed ybot, fixed ytop, bool swap_axes, const patch_color* c0, const patch_color* c1);
// The trapezoid with sides (q[0], q[1]) and (q[2], q[3]); nothing when it
// contains no row of pixel centres.
int wedge_trap_decompose(patch_fill_state* pfs, const kq_fixed_point q[4], fixed ybot, fixed ytop,
                         const patch_color* c0, const patch_color* c1, bool swap_axes);
// A strip one pixel wide centred on p0-p1, colour c0 at p0 and c1 at p1.
int mesh_padding(patch_fill_state* pfs, const kq_fixed_point* p0, const kq_fixed_point* p1,
                 const patch_color* c0, const patch_color* c1);
// The trapezoid with sides (q[i0], q[i1]) and (q[i2], q[i3]) (exchanged when
// orient is set), clipped to the state's rect, in one device colour.
int kx_shade_trapezoid(patch_fill_state* pfs, const kq_fixed_point q[4], int i0, int i1, int i2, int i3,
                       fixed ybot, fixed ytop, bool swap_axes, const kx_device_color* pdevc, bool orient);

struct wedge_vertex_list;

// A quadrangle of four corners p[0][0], p[0][1], p[1][0], p[1][1]; the ring
// runs p00, p01, p11, p10.  The side lists (sides p00-p01, p01-p11,
// p11-p10, p10-p00) record how the quadrangle subdivision divided them; a
// constant-colour quadrangle does not use them.
struct quadrangle_patch {
    const fill_vertex* p[2][2];
    wedge_vertex_list* l0001 = nullptr;
    wedge_vertex_list* l0111 = nullptr;
    wedge_vertex_list* l1110 = nullptr;
    wedge_vertex_list* l1000 = nullptr;
};
int constant_color_quadrangle(patch_fill_state* pfs, const quadrangle_patch* quad);
int constant_color_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1,
                            const fill_vertex* p2);
// A triangle given as two sides from its lowest vertex, left then right.
int ordered_triangle(patch_fill_state* pfs, const kq_fixed_edge* left, const kq_fixed_edge* right,
                     const patch_color* c);
// rect grown by half a pixel on every side, in one colour.
int kx_shade_background(kx_device* dev, const kq_fixed_rect* rect, const kx_device_color* pdevc,
                        kq_logical_operation lop);

// ---- Wedges ---------------------------------------------------------------------------

// How one shared side was divided: the two vertices bounding the part of the
// side the list covers (both none until the side is divided).
struct wedge_vertex_list {
    bool last_side;   // the second of the two pieces on the side, walking it as the first did
    wedge_vertex_list_elem_t* first;
    wedge_vertex_list_elem_t* last;
};

// A vertex from the state's pool, or none when the pool is exhausted.
wedge_vertex_list_elem_t* wedge_vertex_list_elem_reserve(patch_fill_state* pfs);
void wedge_vertex_list_elem_release(patch_fill_state* pfs, wedge_vertex_list_elem_t* e);

int make_wedge_median(patch_fill_state* pfs, wedge_vertex_list* out, wedge_vertex_list* side, bool forth,
                      const kq_fixed_point* p0, const kq_fixed_point* p1, const kq_fixed_point* median);
int fill_wedge_from_list(patch_fill_state* pfs, const wedge_vertex_list* l, const patch_color* c0,
                         const patch_color* c1);
int fill_wedge_from_list_rec(patch_fill_state* pfs, wedge_vertex_list_elem_t* first,
                             wedge_vertex_list_elem_t* last, int level, const patch_color* c0,
                             const patch_color* c1);
int terminate_wedge_vertex_list(patch_fill_state* pfs, wedge_vertex_list* l, const patch_color* c0,
                                const patch_color* c1);
// Closing a side: a list visited for the second time has its wedges filled
// and its inner vertices freed, the two ends kept and linked.
int close_wedge_vertex_list(patch_fill_state* pfs, wedge_vertex_list* l, const patch_color* c0,
                            const patch_color* c1);
// Turns a half list of side into the other half.
void wedge_vertex_list_other_half(wedge_vertex_list* l, const wedge_vertex_list* side);
// The wedge triangle with base q0-q1 and apex q2 (colours c0, c1, cm).
int fill_wedge_triangle(patch_fill_state* pfs, const kq_fixed_point* q0, const kq_fixed_point* q1,
                        const kq_fixed_point* q2, const patch_color* c0, const patch_color* c1,
                        const patch_color* cm);

// The kinds of fill along a curve.
inline constexpr int wedge_kind_edge_strips = 1;
inline constexpr int wedge_kind_wedges = 2;
int fill_wedges(patch_fill_state* pfs, int k0, int k1, const kq_fixed_point* poles, int stride,
                const patch_color* c0, const patch_color* c1, int kind);
int fill_wedges_aux(patch_fill_state* pfs, int k, int ratio, const kq_fixed_point poles[4],
                    const patch_color* c0, const patch_color* c1, int kind);
int wedge_by_triangles(patch_fill_state* pfs, int ratio, const kq_fixed_point poles[4], const patch_color* c0,
                       const patch_color* c1);

// ---- Curves ---------------------------------------------------------------------------

// The average of a and b rounded up, without overflow.
constexpr fixed curve_mid(fixed a, fixed b) { return (a >> 1) + (b >> 1) + ((a | b) & 1); }
void split_curve_s(const kq_fixed_point* poles, kq_fixed_point* first_half, kq_fixed_point* second_half,
                   int stride);
void split_curve(const kq_fixed_point curve[4], kq_fixed_point first_half[4], kq_fixed_point second_half[4]);
void curve_eval(kq_fixed_point* out, const kq_fixed_point* p0, const kq_fixed_point* p1,
                const kq_fixed_point* p2, const kq_fixed_point* p3, double t);

}  // namespace corvane
