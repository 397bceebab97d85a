// Coons (ShadingType 6) and tensor-product (ShadingType 7) patch meshes:
// patches read from the mesh data become tensor patches of 16 poles, are
// split across v until thin or unfolded, cut along u into quadrangles, and
// their curved sides closed with wedges and edge strips.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/color/color_remap.h"
#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/device/device.h"
#include "base/path/flatten.h"
#include "base/path/path.h"
#include "base/path/segment.h"
#include "base/shading/shade_patch.h"
#include "base/shading/shade_reader.h"
#include "base/state/imager_state.h"

namespace corvane {

// ---- Reading -----------------------------------------------------------------------------

int shade_next_curve(shade_coord_stream* cs, patch_curve* curve) {
    // The vertex and the two controls come from separate reads, so an error in the first skips the
    // second. The vertex colour is not touched here; shade_next_patch reads colours after all the
    // points.
    int code = shade_next_coords(cs, &curve->vertex.p, 1);
    if (code >= 0) code = shade_next_coords(cs, curve->control, 2);
    return code;
}

// Flag 0 reads a full outline of 12 points: three for side 0, the vertex and two controls of side
// 1, and three each for sides 2 and 3. Other flags take side 0 and the start of side 1 from the
// patch still held in curve, and read 8. The caller must therefore pass the same curve array each
// time, unchanged.
int shade_next_patch(shade_coord_stream* cs, int bits_per_flag, patch_curve curve[4], kq_fixed_point* interior) {
    const int flag = shade_next_flag(cs, bits_per_flag);
    // A missing flag is the normal end when the stream is at its end, and a range error anywhere
    // else.
    if (flag < 0) return cs->is_eod(cs) ? 1 : kq_error_rangecheck;
    int code = 0;
    // Copies the position and colour of a corner but not the controls, since those of side 1 are
    // read anew for every flag.
    auto take_vertex = [](patch_curve* to, const patch_curve& from) {
        to->vertex.p = from.vertex.p;
        std::memcpy(to->vertex.cc, from.vertex.cc, sizeof(to->vertex.cc));
    };
    switch (flag & 3) {
        case 0:
            code = shade_next_curve(cs, &curve[0]);
            if (code >= 0) code = shade_next_coords(cs, &curve[1].vertex.p, 1);
            break;
        case 1:
            // The whole shared side moves into slot 0 before slot 1 is overwritten. In the reverse
            // order side 0 would begin at the wrong corner.
            curve[0] = curve[1];
            take_vertex(&curve[1], curve[2]);
            break;
        case 2:
            curve[0] = curve[2];
            take_vertex(&curve[1], curve[3]);
            break;
        case 3:
            // Side 3 ends at the old corner 0, so that corner becomes the new corner 1. It has to
            // be saved before slot 0 is replaced on the next line.
            take_vertex(&curve[1], curve[0]);
            curve[0] = curve[3];
            break;
    }
    if (code >= 0) code = shade_next_coords(cs, curve[1].control, 2);
    if (code >= 0) code = shade_next_curve(cs, &curve[2]);
    if (code >= 0) code = shade_next_curve(cs, &curve[3]);
    if (code >= 0 && interior) code = shade_next_coords(cs, interior, 4);
    // A patch that shares a side inherits the colours of corners 0 and 1 along with their points,
    // so just corners 2 and 3 are read. The second component is cleared first, which leaves the
    // pair (t, 0) when a single parameter is read.
    for (int i = (flag & 3) == 0 ? 0 : 2; i < 4 && code >= 0; ++i) {
        curve[i].vertex.cc[1] = 0;
        code = shade_next_color(cs, curve[i].vertex.cc);
    }
    // The padding after a patch is skipped on failure too, and the error code is kept.
    cs->align(cs, 8);
    return code < 0 ? code : 0;
}

// ---- Tensor patches ------------------------------------------------------------------------

namespace {

// Points one third and two thirds of the way from a to b: for 0 and 300, lcp1 gives 100 and lcp2
// gives 200. The sum is formed in 64 bits because three coordinates may not fit in a fixed.
fixed lcp1(fixed a, fixed b) { return static_cast<fixed>((std::int64_t{a} + a + b) / 3); }
fixed lcp2(fixed a, fixed b) { return static_cast<fixed>((std::int64_t{a} + b + b) / 3); }

// The sign of the turn at pole (i, j) between its row and column neighbours.
int pole_orientation(const tensor_patch* p, int i, int j) {
    // The last row and column have no next pole, so the previous one is used. That reverses one of
    // the two vectors and flips the cross product, which the sign changes below undo; at pole (3,
    // 3) both flips cancel.
    const int jn = j < 3 ? j + 1 : j - 1, in = i < 3 ? i + 1 : i - 1;
    const kq_fixed_point& o = p->pole[i][j];
    const std::int64_t ax = std::int64_t{p->pole[i][jn].x} - o.x, ay = std::int64_t{p->pole[i][jn].y} - o.y;
    const std::int64_t bx = std::int64_t{p->pole[in][j].x} - o.x, by = std::int64_t{p->pole[in][j].y} - o.y;
    const std::int64_t cross = ax * by - ay * bx;
    int sign = cross > 0 ? 1 : cross < 0 ? -1 : 0;
    if (j == 3) sign = -sign;
    if (i == 3) sign = -sign;
    return sign;
}

// log2 of the samples a pole row or column needs: its flattening, and one
// more for every doubling of its length past 256 pixels.
int curve_samples_log2(const patch_fill_state* pfs, const kq_fixed_point* poles, int stride) {
    // The stride picks the direction through the 4 by 4 array: 1 walks along a row, 4 walks down a
    // column.
    curve c{};
    c.p1 = poles[stride];
    c.p2 = poles[2 * stride];
    c.point = poles[3 * stride];
    const int k0 = kx_curve_log2_samples(poles[0].x, poles[0].y, &c, pfs->flatness_fixed);
    std::int64_t l = 0;
    for (int s = 0; s < 3; ++s) {
        l += std::llabs(std::int64_t{poles[(s + 1) * stride].x} - poles[s * stride].x);
        l += std::llabs(std::int64_t{poles[(s + 1) * stride].y} - poles[s * stride].y);
    }
    const std::int64_t q = l / 65536;
    const int k1 = ilog2(static_cast<int>(std::min<std::int64_t>(q, INT32_MAX)));
    // The larger of the two estimates wins; they are not added. A length of 4 * 65536 gives k1 =
    // 2, so at least 4 samples even for a straight side. The cap of 30 keeps the callers' 1 << k
    // within a positive int.
    return std::min(std::max(k0, k1), 30);
}

}  // namespace

bool is_tensor_patch_folded(const tensor_patch* p) {
    // Poles with no turn count for neither side, so a net collapsed to a line or a point is
    // reported as not folded.
    bool pos = false, neg = false;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int o = pole_orientation(p, i, j);
            pos = pos || o > 0;
            neg = neg || o < 0;
        }
    return pos && neg;
}

// The outline is laid round the net: side 0 down column 0, side 1 along row 3, side 2 back up
// column 3 and side 3 back along row 0. Sides 2 and 3 run against the index order, so their
// control[0] lands at the higher index.
int make_tensor_patch(const patch_fill_state* pfs, tensor_patch* p, const patch_curve curve[4],
                      const kq_fixed_point* interior) {
    p->pole[0][0] = curve[0].vertex.p;
    p->pole[1][0] = curve[0].control[0];
    p->pole[2][0] = curve[0].control[1];
    p->pole[3][0] = curve[1].vertex.p;
    p->pole[3][1] = curve[1].control[0];
    p->pole[3][2] = curve[1].control[1];
    p->pole[3][3] = curve[2].vertex.p;
    p->pole[2][3] = curve[2].control[0];
    p->pole[1][3] = curve[2].control[1];
    p->pole[0][3] = curve[3].vertex.p;
    p->pole[0][2] = curve[3].control[0];
    p->pole[0][1] = curve[3].control[1];
    // Given interior points are expected in the order (1,1), (1,2), (2,2), (2,1), which is round
    // the net and not row by row.
    if (interior) {
        p->pole[1][1] = interior[0];
        p->pole[1][2] = interior[1];
        p->pole[2][2] = interior[2];
        p->pole[2][1] = interior[3];
    } else {
        auto P = [&](int i, int j) { return p->pole[i][j]; };
        for (int axis = 0; axis < 2; ++axis) {
            auto v = [&](int i, int j) { return axis ? P(i, j).y : P(i, j).x; };
            // A Coons patch has its inner poles derived: the blend between the two rows, plus the
            // blend between the two columns, less the blend of the four corners, which both sums
            // contain. With columns evenly at x = 0, 100, 200 and 300, p11.x = 100 + 100 - 100 =
            // 100.
            const fixed p11 = lcp1(v(0, 1), v(3, 1)) + lcp1(v(1, 0), v(1, 3)) -
                              lcp1(lcp1(v(0, 0), v(0, 3)), lcp1(v(3, 0), v(3, 3)));
            const fixed p12 = lcp1(v(0, 2), v(3, 2)) + lcp2(v(1, 0), v(1, 3)) -
                              lcp1(lcp2(v(0, 0), v(0, 3)), lcp2(v(3, 0), v(3, 3)));
            const fixed p21 = lcp2(v(0, 1), v(3, 1)) + lcp1(v(2, 0), v(2, 3)) -
                              lcp2(lcp1(v(0, 0), v(0, 3)), lcp1(v(3, 0), v(3, 3)));
            const fixed p22 = lcp2(v(0, 2), v(3, 2)) + lcp2(v(2, 0), v(2, 3)) -
                              lcp2(lcp2(v(0, 0), v(0, 3)), lcp2(v(3, 0), v(3, 3)));
            (axis ? p->pole[1][1].y : p->pole[1][1].x) = p11;
            (axis ? p->pole[1][2].y : p->pole[1][2].x) = p12;
            (axis ? p->pole[2][1].y : p->pole[2][1].x) = p21;
            (axis ? p->pole[2][2].y : p->pole[2][2].x) = p22;
        }
    }
    // Corner colours follow the corner poles: curves 0 and 3 start at the two ends of row 0,
    // curves 1 and 2 at the two ends of row 3.
    const patch_curve* from[2][2] = {{&curve[0], &curve[3]}, {&curve[1], &curve[2]}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            // The patch holds its colours as const because split pieces share them. These four
            // slots belong to the caller and are written here, before any piece points at them.
            patch_color* c = const_cast<patch_color*>(p->c[i][j]);
            patch_set_color(pfs, c, from[i][j]->vertex.cc);
            if (pfs->function) {
                const int code = patch_resolve_color(c, pfs);
                if (code < 0) return code;
            } else if (pfs->color_space) {
                kq_color_space_restrict_color(&c->cc, pfs->color_space);
            }
        }
    return 0;
}

// ---- Filling -------------------------------------------------------------------------------

namespace {

// False means that nothing of the patch can show and the caller may drop it. The box of the poles
// is enough for this, since a Bezier surface stays within the hull of its poles. Once inside_rect
// is set the test is skipped and whole stays false, as there is no flag left to raise.
bool patch_box(patch_fill_state* pfs, const tensor_patch* p, fixed margin, bool* whole) {
    *whole = false;
    if (pfs->inside_rect) return true;
    kq_fixed_rect box{p->pole[0][0], p->pole[0][0]}, clipped;
    for (const auto& row : p->pole)
        for (const auto& q : row) {
            box.p.x = std::min(box.p.x, q.x);
            box.p.y = std::min(box.p.y, q.y);
            box.q.x = std::max(box.q.x, q.x);
            box.q.y = std::max(box.q.y, q.y);
        }
    box.p.x -= margin;
    box.p.y -= margin;
    box.q.x += margin;
    box.q.y += margin;
    const int clip = patch_clip_box(pfs, &box, &clipped);
    *whole = clip == 2;
    return clip != 0;
}

}  // namespace

// Halves the stripe across u until ku falls below 2, so ku = 8 ends in 8 quadrangles. When
// patch_may_split refuses, the piece is painted as one quadrangle at whatever size it has.
int decompose_stripe(patch_fill_state* pfs, const tensor_patch* p, int ku) {
    if (ku >= 2 && patch_may_split(pfs)) {
        bool whole;
        if (!patch_box(pfs, p, 0, &whole)) return 0;
        const bool saved_inside = pfs->inside_rect;
        if (whole) pfs->inside_rect = true;
        patch_color* c[2];
        // Colours come from a stack, and a null first slot means it is full. The flag has to be
        // restored on that exit as well, or later pieces would skip their clip test.
        std::uint8_t* saved_top = reserve_colors(pfs, c, 2);
        if (!c[0]) {
            pfs->inside_rect = saved_inside;
            return kq_error_unregistered;
        }
        tensor_patch s0, s1;
        for (int i = 0; i < 4; ++i) split_curve_s(&p->pole[i][0], &s0.pole[i][0], &s1.pole[i][0], 1);
        int code = patch_interpolate_color(c[0], p->c[0][0], p->c[0][1], pfs, 0.5);
        if (code >= 0) code = patch_interpolate_color(c[1], p->c[1][0], p->c[1][1], pfs, 0.5);
        // Both halves point at the same two middle colours, so their common edge matches exactly.
        // The slots must outlive both recursive calls, which is why the release comes after them.
        s0.c[0][0] = p->c[0][0];
        s0.c[1][0] = p->c[1][0];
        s0.c[0][1] = c[0];
        s0.c[1][1] = c[1];
        s1.c[0][0] = c[0];
        s1.c[1][0] = c[1];
        s1.c[0][1] = p->c[0][1];
        s1.c[1][1] = p->c[1][1];
        if (code >= 0) code = decompose_stripe(pfs, &s0, ku / 2);
        if (code >= 0) code = decompose_stripe(pfs, &s1, ku / 2);
        release_colors(pfs, saved_top);
        pfs->inside_rect = saved_inside;
        return code;
    }
    const fill_vertex p00{p->pole[0][0], const_cast<patch_color*>(p->c[0][0])};
    const fill_vertex p01{p->pole[0][3], const_cast<patch_color*>(p->c[0][1])};
    const fill_vertex p10{p->pole[3][0], const_cast<patch_color*>(p->c[1][0])};
    const fill_vertex p11{p->pole[3][3], const_cast<patch_color*>(p->c[1][1])};
    // Each side starts with an empty list that fill_quadrangle can add to as it divides. The lists
    // are ended in order round the outline, each with the colours of the two corners of its side.
    wedge_vertex_list l0001{}, l0111{}, l1110{}, l1000{};
    const quadrangle_patch q{{{&p00, &p01}, {&p10, &p11}}, &l0001, &l0111, &l1110, &l1000};
    int code = fill_quadrangle(pfs, &q);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &l0001, p00.c, p01.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &l0111, p01.c, p11.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &l1110, p11.c, p10.c);
    if (code >= 0) code = terminate_wedge_vertex_list(pfs, &l1000, p10.c, p00.c);
    return code;
}

int fill_stripe(patch_fill_state* pfs, const tensor_patch* p) {
    const int k0 = curve_samples_log2(pfs, &p->pole[0][0], 1), k1 = curve_samples_log2(pfs, &p->pole[3][0], 1);
    // Both long edges must be cut at the same steps, so the finer one decides: with ku0 = 2 and
    // ku1 = 8 the stripe has 8 steps. The fill_wedges calls cover the gap between an edge's own
    // coarser steps and the common ones.
    const int ku0 = 1 << k0, ku1 = 1 << k1, ku = std::max(ku0, ku1);
    int code = fill_wedges(pfs, ku0, ku, &p->pole[0][0], 1, p->c[0][0], p->c[0][1], wedge_kind_wedges);
    // Columns 0 and 3 lie along curves 0 and 2 of the patch.
    if (code >= 0 && !(pfs->inner_sides & 1))
        code = mesh_padding(pfs, &p->pole[0][0], &p->pole[3][0], p->c[0][0], p->c[1][0]);
    // inner_sides has bit 1 << n for curve n: 1 and 4 for the two columns here, 8 and 2 for the
    // rows in patch_fill. A set bit leaves out the padding along that side.
    if (code >= 0 && !(pfs->inner_sides & 4))
        code = mesh_padding(pfs, &p->pole[0][3], &p->pole[3][3], p->c[0][1], p->c[1][1]);
    if (code >= 0) code = decompose_stripe(pfs, p, ku);
    if (code >= 0) code = fill_wedges(pfs, ku1, ku, &p->pole[3][0], 1, p->c[1][0], p->c[1][1], wedge_kind_wedges);
    return code;
}

// While kv is 2 or more the patch is halved across v. Below that it becomes a stripe if it is
// narrow or unfolded, and a wide folded one goes on splitting with kv at 0. kv0 and kv1 are the
// steps that columns 0 and 3 need by themselves, halved along with kv.
int fill_patch(patch_fill_state* pfs, const tensor_patch* p, int kv, int kv0, int kv1) {
    if (kv < 2) {
        bool narrow = true;
        // Narrow means that every column, taken alone, fits the subdivision limit in x and in y.
        // The width along u plays no part, because decompose_stripe deals with it.
        for (int j = 0; j < 4 && narrow; ++j) {
            fixed x0 = p->pole[0][j].x, x1 = x0, y0 = p->pole[0][j].y, y1 = y0;
            for (int i = 1; i < 4; ++i) {
                x0 = std::min(x0, p->pole[i][j].x);
                x1 = std::max(x1, p->pole[i][j].x);
                y0 = std::min(y0, p->pole[i][j].y);
                y1 = std::max(y1, p->pole[i][j].y);
            }
            narrow = std::int64_t{x1} - x0 <= pfs->subdivision_limit && std::int64_t{y1} - y0 <= pfs->subdivision_limit;
        }
        if (narrow || !is_tensor_patch_folded(p)) return fill_stripe(pfs, p);
    }
    if (!patch_may_split(pfs)) return fill_stripe(pfs, p);
    bool whole;
    if (!patch_box(pfs, p, 128, &whole)) return 0;
    const bool saved_inside = pfs->inside_rect;
    if (whole) pfs->inside_rect = true;
    patch_color* c[2];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 2);
    if (!c[0]) {
        pfs->inside_rect = saved_inside;
        return kq_error_unregistered;
    }
    tensor_patch s0, s1;
    // With stride 4 each column is split at its middle, so row 3 of s0 and row 0 of s1 are the
    // same curve.
    for (int j = 0; j < 4; ++j) split_curve_s(&p->pole[0][j], &s0.pole[0][j], &s1.pole[0][j], 4);
    int code = patch_interpolate_color(c[0], p->c[0][0], p->c[1][0], pfs, 0.5);
    if (code >= 0) code = patch_interpolate_color(c[1], p->c[0][1], p->c[1][1], pfs, 0.5);
    s0.c[0][0] = p->c[0][0];
    s0.c[0][1] = p->c[0][1];
    s0.c[1][0] = c[0];
    s0.c[1][1] = c[1];
    s1.c[0][0] = c[0];
    s1.c[0][1] = c[1];
    s1.c[1][0] = p->c[1][0];
    s1.c[1][1] = p->c[1][1];
    // Below 2 the side has used up its own steps and stands as a straight chord, so a further
    // split pulls its midpoint off that chord and opens a triangle to be filled. With kv = 8 and
    // kv0 = 2 the first split adds none, and the next two levels do.
    if (code >= 0 && kv0 < 2)
        code = fill_wedge_triangle(pfs, &s0.pole[0][0], &s1.pole[3][0], &s0.pole[3][0], p->c[0][0], p->c[1][0], c[0]);
    if (code >= 0 && kv1 < 2)
        code = fill_wedge_triangle(pfs, &s0.pole[0][3], &s1.pole[3][3], &s0.pole[3][3], p->c[0][1], p->c[1][1], c[1]);
    if (code >= 0) code = fill_patch(pfs, &s0, kv / 2, kv0 / 2, kv1 / 2);
    if (code >= 0) code = fill_patch(pfs, &s1, kv / 2, kv0 / 2, kv1 / 2);
    release_colors(pfs, saved_top);
    pfs->inside_rect = saved_inside;
    return code;
}

namespace {

// Without an imager state the flag keeps its present value. Otherwise linear colour is allowed
// just when the device is separable and linear and its colour procedures report no halftoning; a
// missing procedure counts as forbidden.
bool linear_forbidden_for(const patch_fill_state* pfs) {
    const kq_imager_state* pis = pfs->imager_state;
    if (!pis) return pfs->linear_forbidden;
    if (pfs->device->color_info.separable_and_linear != kx_cinfo_sep_lin) return true;
    const kx_color_map_procs* procs = kx_get_cmap_procs(pis, pfs->device);
    return !(procs && procs->is_halftoned && !procs->is_halftoned(pis, pfs->device));
}

// The boundary of the patch as a path for a device that asks for the
// shading area.
int patch_area_path(patch_fill_state* pfs, const patch_curve curve[4], const tensor_patch* p) {
    kx_device* dev = pfs->device;
    kq_memory_t* mem = dev->memory ? dev->memory : pfs->memory;
    path* ppath = kx_path_alloc(mem, "patch_fill");
    if (!ppath) return kq_error_vmerror;
    int code = 0;
    if (!is_tensor_patch_folded(p)) {
        auto h = [](fixed a, fixed b) { return (std::int64_t{a} >> 1) - (std::int64_t{b} >> 1); };
        const kq_fixed_point k0 = curve[0].vertex.p, k1 = curve[1].vertex.p, k2 = curve[2].vertex.p,
                             k3 = curve[3].vertex.p;
        // Sums the turns at corners 1 and 3 to find which way the outline runs. If the sum is
        // positive the sides are added in order, otherwise from side 3 back to side 0, so the path
        // has the same sense for either kind of patch.
        const std::int64_t turn = h(k1.x, k0.x) * h(k2.y, k1.y) - h(k1.y, k0.y) * h(k2.x, k1.x) +
                                  h(k3.x, k2.x) * h(k0.y, k3.y) - h(k3.y, k2.y) * h(k0.x, k3.x);
        code = kx_path_add_point(ppath, k0.x, k0.y);
        for (int n = 0; n < 4 && code >= 0; ++n) {
            if (turn > 0) {
                const patch_curve& c = curve[n];
                const kq_fixed_point end = curve[(n + 1) % 4].vertex.p;
                code = c.straight ? kx_path_add_line(ppath, end.x, end.y)
                                  : kx_path_add_curve(ppath, c.control[0].x, c.control[0].y, c.control[1].x,
                                                      c.control[1].y, end.x, end.y);
            } else {
                const patch_curve& c = curve[3 - n];
                // Going backwards, a side ends at its own vertex and its controls change places.
                const kq_fixed_point end = c.vertex.p;
                code = c.straight ? kx_path_add_line(ppath, end.x, end.y)
                                  : kx_path_add_curve(ppath, c.control[1].x, c.control[1].y, c.control[0].x,
                                                      c.control[0].y, end.x, end.y);
            }
        }
        if (code >= 0) code = kx_path_close_subpath(ppath);
    }
    if (code >= 0) code = dev->procs.fill_path(dev, nullptr, ppath, nullptr, nullptr, nullptr);
    kx_path_free(ppath, "patch_fill");
    return code;
}

}  // namespace

int patch_fill(patch_fill_state* pfs, const patch_curve curve[4], const kq_fixed_point* interior,
               patch_transform_proc transform) {
    (void)transform;
    patch_color* c[4];
    std::uint8_t* saved_top = reserve_colors(pfs, c, 4);
    if (!c[0]) return kq_error_unregistered;
    tensor_patch p;
    p.c[0][0] = c[0];
    p.c[0][1] = c[1];
    p.c[1][0] = c[2];
    p.c[1][1] = c[3];
    int code = make_tensor_patch(pfs, &p, curve, interior);
    // Both flags are set again for each patch, before the fill, because fill_quadrangle reads them
    // to choose between linear triangles and constant colour.
    pfs->linear_forbidden = linear_forbidden_for(pfs);
    pfs->linear = false;
    kx_device* dev = pfs->device;
    // The area path is an extra for devices that ask for it. The patch is still painted
    // afterwards, unless the path failed.
    if (code >= 0 && dev->procs.pattern_manage && dev->procs.pattern_manage(dev, 0, nullptr, 4) >= 1)
        code = patch_area_path(pfs, curve, &p);
    if (code >= 0) {
        // All four rows and columns count towards the common steps, so a strongly bent inner curve
        // refines the whole patch even when its sides are straight.
        int kurow[4], ku = 1;
        for (int i = 0; i < 4; ++i) {
            kurow[i] = 1 << curve_samples_log2(pfs, &p.pole[i][0], 1);
            ku = std::max(ku, kurow[i]);
        }
        int kv = 1, kvcol[4];
        for (int j = 0; j < 4; ++j) {
            kvcol[j] = 1 << curve_samples_log2(pfs, &p.pole[0][j], 4);
            kv = std::max(kv, kvcol[j]);
        }
        // Rows 0 and 3 lie along curves 3 and 1 of the patch.
        const int kind0 = (pfs->inner_sides & 8) ? wedge_kind_wedges : wedge_kind_edge_strips | wedge_kind_wedges;
        const int kind3 = (pfs->inner_sides & 2) ? wedge_kind_wedges : wedge_kind_edge_strips | wedge_kind_wedges;
        // Row 0 is closed before the body and row 3 after it, each from its own steps to the
        // common ku. Edge strips are added on sides that are not marked as inner.
        code = fill_wedges(pfs, kurow[0], ku, &p.pole[0][0], 1, p.c[0][0], p.c[0][1], kind0);
        if (code >= 0) code = fill_patch(pfs, &p, kv, kvcol[0], kvcol[3]);
        if (code >= 0) code = fill_wedges(pfs, kurow[3], ku, &p.pole[3][0], 1, p.c[1][0], p.c[1][1], kind3);
    }
    release_colors(pfs, saved_top);
    return code;
}

// ---- Points of a patch ---------------------------------------------------------------------

void Cp_transform(kq_fixed_point* pt, const patch_curve curve[4], const kq_fixed_point*, double u, double v) {
    // Sides 3 and 2 are evaluated with their controls swapped, so that U0 and U1 both run with u
    // and V0 and V1 both run with v.
    kq_fixed_point U0, U1, V0, V1;
    curve_eval(&U0, &curve[0].vertex.p, &curve[3].control[1], &curve[3].control[0], &curve[3].vertex.p, u);
    curve_eval(&U1, &curve[1].vertex.p, &curve[1].control[0], &curve[1].control[1], &curve[2].vertex.p, u);
    curve_eval(&V0, &curve[0].vertex.p, &curve[0].control[0], &curve[0].control[1], &curve[1].vertex.p, v);
    curve_eval(&V1, &curve[3].vertex.p, &curve[2].control[1], &curve[2].control[0], &curve[2].vertex.p, v);
    auto coord = [&](auto get) {
        const double k0 = get(curve[0].vertex.p), k1 = get(curve[1].vertex.p), k2 = get(curve[2].vertex.p),
                     k3 = get(curve[3].vertex.p);
        // Adds the two blends of opposite sides and takes away the corner blend they share. At u =
        // v = 0 this is k0 + k0 - k0 = k0, so the corners are met.
        const double r = get(U0) * (1 - v) + get(U1) * v + get(V0) * (1 - u) + get(V1) * u -
                         ((k0 * (1 - u) + k3 * u) * (1 - v) + (k1 * (1 - u) + k2 * u) * v);
        return static_cast<fixed>(r);
    };
    pt->x = coord([](const kq_fixed_point& q) { return static_cast<double>(q.x); });
    pt->y = coord([](const kq_fixed_point& q) { return static_cast<double>(q.y); });
}

void Tpp_transform(kq_fixed_point* pt, const patch_curve curve[4], const kq_fixed_point* interior, double u,
                   double v) {
    // The first index runs along u and the second along v, the transpose of tensor_patch::pole.
    // All four interior points are needed here, whereas Cp_transform ignores them.
    kq_fixed_point P[4][4];
    P[0][0] = curve[0].vertex.p;
    P[0][1] = curve[0].control[0];
    P[0][2] = curve[0].control[1];
    P[0][3] = curve[1].vertex.p;
    P[1][3] = curve[1].control[0];
    P[2][3] = curve[1].control[1];
    P[3][3] = curve[2].vertex.p;
    P[3][2] = curve[2].control[0];
    P[3][1] = curve[2].control[1];
    P[3][0] = curve[3].vertex.p;
    P[2][0] = curve[3].control[0];
    P[1][0] = curve[3].control[1];
    P[1][1] = interior[0];
    P[2][1] = interior[1];
    P[2][2] = interior[2];
    P[1][2] = interior[3];
    // Cubic Bernstein weights, which add up to 1: at u = 0.5 they are 0.125, 0.375, 0.375 and
    // 0.125.
    const double bu[4] = {(1 - u) * (1 - u) * (1 - u), 3 * u * (1 - u) * (1 - u), 3 * u * u * (1 - u), u * u * u};
    const double bv[4] = {(1 - v) * (1 - v) * (1 - v), 3 * v * (1 - v) * (1 - v), 3 * v * v * (1 - v), v * v * v};
    double x = 0, y = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            x += bu[i] * bv[j] * P[i][j].x;
            y += bu[i] * bv[j] * P[i][j].y;
        }
    pt->x = static_cast<fixed>(x);
    pt->y = static_cast<fixed>(y);
}

// ---- The patch-mesh fills ------------------------------------------------------------------

namespace {

int patch_mesh_fill(const kq_shading_t* psh, const kq_fixed_rect* rect_clip, kx_device* dev, kq_imager_state* pis,
                    bool tensor) {
    patch_fill_state pfs{};
    mesh_init_fill_state(&pfs, psh, rect_clip, dev, pis);
    const kq_shading_mesh_params_t* params = shading_mesh_params(psh);
    pfs.function = params->Function;
    int code = init_patch_fill_state(&pfs);
    // The state is torn down even when its set-up fails, and the set-up error is the one returned.
    if (code < 0) {
        term_patch_fill_state(&pfs);
        return code;
    }
    const int bpf = tensor ? reinterpret_cast<const kq_shading_Tpp_t*>(psh)->params.BitsPerFlag
                           : reinterpret_cast<const kq_shading_Cp_t*>(psh)->params.BitsPerFlag;
    // Kept outside the loop because a patch with a nonzero flag is built on the sides of the one
    // before it.
    patch_curve curve[4]{};
    for (auto& c : curve) c.straight = false;
    kq_fixed_point interior[4]{};
    shade_coord_stream cs;
    shade_next_init(&cs, params, pis);
    while ((code = shade_next_patch(&cs, bpf, curve, tensor ? interior : nullptr)) == 0) {
        if (tensor) {
            // The stream's second and fourth points change places to suit the order
            // make_tensor_patch expects, so the second one read ends up at pole (2, 1).
            const kq_fixed_point ordered[4] = {interior[0], interior[3], interior[2], interior[1]};
            code = patch_fill(&pfs, curve, ordered, Tpp_transform);
        } else {
            code = patch_fill(&pfs, curve, nullptr, Cp_transform);
        }
        if (code < 0) break;
    }
    // A failed teardown outranks any code from the loop. Otherwise the reader's 1 at the end of
    // the data becomes 0.
    if (term_patch_fill_state(&pfs)) return kq_error_unregistered;
    return code < 0 ? code : 0;
}

}  // namespace

// The shading must really be of the Coons type, since patch_mesh_fill casts it to reach
// BitsPerFlag. The plain rectangle goes unused; rect_clip is the one passed on.
int kq_shading_Cp_fill_rectangle(const kq_shading_t* psh, const kq_rect*, const kq_fixed_rect* rect_clip,
                                 kx_device* dev, kq_imager_state* pis) {
    return patch_mesh_fill(psh, rect_clip, dev, pis, false);
}

int kq_shading_Tpp_fill_rectangle(const kq_shading_t* psh, const kq_rect*, const kq_fixed_rect* rect_clip,
                                  kx_device* dev, kq_imager_state* pis) {
    return patch_mesh_fill(psh, rect_clip, dev, pis, true);
}

}  // namespace corvane
