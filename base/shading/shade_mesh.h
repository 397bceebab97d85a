// Triangles of the fill engine and the Gouraud triangle meshes.
//
// A triangle whose corners carry colours is handed whole to the device's
// linear-colour triangle fill when its colour is linear within smoothness;
// otherwise it is cut at the midpoints of its sides into four, down to
// pieces filled with one colour.  Neighbours cut to different depths are
// joined by the wedges recorded in the side lists (shade_trap.h).
//
// The free-form (ShadingType 4) and lattice-form (ShadingType 5) meshes read
// their vertices with the mesh reader and paint each triangle through the
// engine with a one-pixel padding strip along each side.
#pragma once

#include "base/device/linear_color_fill.h"
#include "base/shading/patch_fill.h"
#include "base/shading/shade_trap.h"

namespace corvane {

struct shade_coord_stream;

// ---- Triangles ---------------------------------------------------------------------------

// A Gouraud triangle of a mesh: as a path to a device that asks for the
// shading area (pattern_manage query 4), then through the engine.
int mesh_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2);
// Triangles with a side of small_coord_limit or more are split (with wedges
// on the rounded midpoints) until every side is shorter.
int mesh_triangle_rec(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2);
// A triangle small enough for exact 64-bit arithmetic, with its own side lists.
int small_mesh_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2);
// The colour span and size of the triangle, then triangle_by_4.
int fill_triangle(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2,
                  wedge_vertex_list* l01, wedge_vertex_list* l12, wedge_vertex_list* l20);
// The triangle test and subdivision.  cd is the colour span (0 with a
// function), sd the largest |dx| or |dy| of a side.
int triangle_by_4(patch_fill_state* pfs, const fill_vertex* p0, const fill_vertex* p1, const fill_vertex* p2,
                  wedge_vertex_list* l01, wedge_vertex_list* l12, wedge_vertex_list* l20, double cd, fixed sd);

// Band-list playback: a linear-colour triangle the device declined, with
// frac31 device colours, drawn through the playback's state (made with
// kx_init_patch_fill_state_for_clist, whose rect the caller sets to the
// attributes' clip before each call).
int kx_fill_triangle_small(patch_fill_state* pfs, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                           const kq_fixed_point* p1, const kq_fixed_point* p2, const frac31* c0, const frac31* c1,
                           const frac31* c2);

// ---- Quadrangles ---------------------------------------------------------------------------

// A quadrangle of nearly constant colour as four triangles round its centre.
int triangles4(patch_fill_state* pfs, const quadrangle_patch* quad);
// The quadrangle test and subdivision.  Sides whose list is none get a
// list of their own for the call.
int fill_quadrangle(patch_fill_state* pfs, const quadrangle_patch* quad);

// ---- Meshes ------------------------------------------------------------------------------

int kq_shading_FfGt_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                   kx_device* dev, kq_imager_state* pis);
int kq_shading_LfGt_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                   kx_device* dev, kq_imager_state* pis);
// shade_init_fill_state, then the state's shading and rect; 0.
int mesh_init_fill_state(patch_fill_state* pfs, const kq_shading_t* psh, const kq_fixed_rect* rect_clip,
                         kx_device* dev, kq_imager_state* pis);
// The mesh parameters of a shading of kind 4 to 7.
const kq_shading_mesh_params_t* shading_mesh_params(const kq_shading_t* psh);
// One vertex, its colour the Function at (t, 0) when there is one, else
// clamped to the colour space.
int Gt_next_vertex(const kq_shading_t* psh, shade_coord_stream* cs, fill_vertex* vertex, patch_color* c);

}  // namespace corvane
