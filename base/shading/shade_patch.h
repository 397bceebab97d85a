// Coons and tensor-product patches: the sides read from mesh data, the
// tensor form of 16 poles, and the patch, stripe and quadrangle stages that
// fill them.  patch_fill is also the entry of the shading fills that build
// their own patches; it keeps no reader state.
#pragma once

#include "base/shading/shade_mesh.h"

namespace corvane {

struct shade_coord_stream;

// One side of a patch: it starts at its vertex (with that corner's colour
// components, or (t, 0) with a Function) and bends through its two
// controls towards the next side's vertex.
struct patch_curve {
    struct {
        kq_fixed_point p;
        float cc[shading_max_components];
    } vertex;
    kq_fixed_point control[2];
    bool straight;   // added to a shading-area path as a line
};

// 16 poles: pole[i][0..3] are the u curves (i along v); corner colours
// c[0][0], c[0][1], c[1][0], c[1][1].
struct tensor_patch {
    kq_fixed_point pole[4][4];
    const patch_color* c[2][2];
};

using patch_transform_proc = void (*)(kq_fixed_point* pt, const patch_curve curve[4], const kq_fixed_point* interior,
                                      double u, double v);

int shade_next_curve(shade_coord_stream* cs, patch_curve* curve);
// 0 with a patch read, 1 at the end of the data, or a negative code.  The
// low two bits of the edge flag choose the side shared with the previous
// patch; interior (four points) is read when given.
int shade_next_patch(shade_coord_stream* cs, int bits_per_flag, patch_curve curve[4], kq_fixed_point* interior);

// Fills one patch; interior is none for a Coons patch.  -28 when the colour
// stack cannot hold the four corner colours.
int patch_fill(patch_fill_state* pfs, const patch_curve curve[4], const kq_fixed_point* interior,
               patch_transform_proc transform);
// The tensor form; p's corner colour slots must be set.
int make_tensor_patch(const patch_fill_state* pfs, tensor_patch* p, const patch_curve curve[4],
                      const kq_fixed_point* interior);
// Whether two poles of the control net turn opposite ways.
bool is_tensor_patch_folded(const tensor_patch* p);
int fill_patch(patch_fill_state* pfs, const tensor_patch* p, int kv, int kv0, int kv1);
int fill_stripe(patch_fill_state* pfs, const tensor_patch* p);
int decompose_stripe(patch_fill_state* pfs, const tensor_patch* p, int ku);

void Cp_transform(kq_fixed_point* pt, const patch_curve curve[4], const kq_fixed_point* interior, double u, double v);
void Tpp_transform(kq_fixed_point* pt, const patch_curve curve[4], const kq_fixed_point* interior, double u,
                   double v);

int kq_shading_Cp_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                 kx_device* dev, kq_imager_state* pis);
int kq_shading_Tpp_fill_rectangle(const kq_shading_t* psh, const kq_rect* rect, const kq_fixed_rect* rect_clip,
                                  kx_device* dev, kq_imager_state* pis);

}  // namespace corvane
