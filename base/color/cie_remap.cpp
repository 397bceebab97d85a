// The PostScript-style route of the CIE spaces: a client colour goes through
// the space's decode caches and the joint caches to device fractions (with a
// rendering dictionary) or to XYZ (cie_to_xyz states), and the interpolation
// in colour lookup tables shared by CIEBasedDEF(G) spaces and render tables.
#include <cmath>

#include "base/color/cie.h"
#include "base/core/errors.h"
#include "base/state/imager_state.h"

namespace corvane {

frac float2frac_clamp(float x) {
    // Written as a negated test so that a NaN, which fails every comparison, also becomes frac_0
    // and never reaches the conversion to int.
    if (!(x > 0)) return frac_0;
    if (x >= 1.0f) return frac_1;
    return frac(int((x + 1.0f / 65520.0f) * float(frac_1)));
}

namespace {
// Nearest lower entry of a vector cache.
int vec_index(float x, const kx_cie_vector_cache& c) {
    // Scales by entries per unit and drops the fraction: with base 0 and factor 511, x = 0.5 gives
    // 255.5 and so entry 255. Values outside the cache take its first or last entry.
    if (x <= c.vecs_params.base) return 0;
    if (x >= c.vecs_params.limit) return kx_cie_cache_size - 1;
    const int i = int((x - c.vecs_params.base) * c.vecs_params.factor);
    return i < 0 ? 0 : (i > kx_cie_cache_size - 1 ? kx_cie_cache_size - 1 : i);
}

kq_vector3 vec_lookup(float x, const kx_cie_vector_cache& c, const kq_range& interp) {
    // Inside the interpolation range the result is blended from two neighbouring entries; outside
    // it the lower entry is taken as it stands.
    if (x >= interp.rmin && x < interp.rmax) {
        if (x <= c.vecs_params.base) return c.vecs[0];
        if (x >= c.vecs_params.limit) return c.vecs[kx_cie_cache_size - 1];
        // Position with 10 fraction bits. With base 0 and factor 511, x = 0.3 gives 156979, which
        // is entry 153 and a weight of 307 / 1024 towards entry 154.
        const float pos = (x - c.vecs_params.base) * c.vecs_params.factor * 1024.0f;
        int t = pos > 0 ? (pos < float(511 * 1024) ? int(pos) : 511 * 1024) : 0;
        const int k = t >> 10;
        // The last entry is its own neighbour, which keeps the read inside the 512 entries.
        const int next = t >= 511 * 1024 ? k : k + 1;
        const float f = float(t) / 1024.0f - float(k);
        const kq_vector3& a = c.vecs[k];
        const kq_vector3& b = c.vecs[next];
        return {a.u + (b.u - a.u) * f, a.v + (b.v - a.v) * f, a.w + (b.w - a.w) * f};
    }
    return c.vecs[vec_index(x, c)];
}

kx_cie_joint_caches* jc_of(const kq_imager_state* pis) { return pis->cie_joint_caches; }

// Interpolated lookup in a 512-entry int or frac cache at a position with
// 10 fraction bits.
template <class T>
int interp_cache(const T* values, int t) {
    // The last entry has no successor to blend with. Below it, values 100 and 200 with a fraction
    // of 512 give 100 + (100 * 512 >> 10) = 150.
    if (t >= 511 * 1024) return values[kx_cie_cache_size - 1];
    const int k = t >> 10;
    return values[k] + (((values[k + 1] - values[k]) * (t & 1023)) >> 10);
}
}  // namespace

// A matrix product done by lookup. Each cache already holds its component's function value times
// that component's matrix column, so adding the three vectors gives the transformed colour without
// a multiplication by the matrix here.
void cie_lookup_mult3(kq_vector3* pvec, const kx_cie_vector_cache3* pc) {
    const float in[3] = {pvec->u, pvec->v, pvec->w};
    kq_vector3 sum{0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const kq_vector3 r = vec_lookup(in[i], pc->caches[i], pc->interpolation_ranges.ranges[i]);
        sum.u += r.u;
        sum.v += r.v;
        sum.w += r.w;
    }
    *pvec = sum;
}

int kx_cie_xyz_remap_finish(kq_vector3 vec, frac* pconc, const kq_imager_state* pis, const kq_color_space*) {
    const kx_cie_joint_caches* pjc = jc_of(pis);
    // For a conversion state the DecodeLMN cache was multiplied by MatrixLMN alone, so the sum is
    // XYZ. Values outside 0 to 1 are clamped by the conversion to fractions.
    if (!pjc->skipDecodeLMN) cie_lookup_mult3(&vec, &pjc->DecodeLMN);
    pconc[0] = float2frac_clamp(vec.u);
    pconc[1] = float2frac_clamp(vec.v);
    pconc[2] = float2frac_clamp(vec.w);
    return 3;
}

int kx_cie_real_remap_finish(kq_vector3 vec, frac* pconc, const kq_imager_state* pis, const kq_color_space*) {
    const kx_cie_joint_caches* pjc = jc_of(pis);
    const kq_cie_render* pcrd = pis->color_rendering;
    // The stages run in a fixed order, and each skip flag means that kq_cie_jc_complete has folded
    // that stage into an earlier one. Running a skipped stage would apply its matrix twice.
    if (!pjc->skipDecodeLMN) cie_lookup_mult3(&vec, &pjc->DecodeLMN);
    if (!pjc->skipPQR) cie_lookup_mult3(&vec, &pjc->TransformPQR);
    if (!pjc->skipEncodeLMN) cie_lookup_mult3(&vec, &pcrd->caches.EncodeLMN);
    const float v[3] = {vec.u, vec.v, vec.w};
    int t[3];
    for (int k = 0; k < 3; ++k) {
        // The vector is already scaled to EncodeABC entries by MatrixABCEncode, so only the scaled
        // base is left to subtract. With a factor of 255.5 and a base of -1, a value of 0 arrives
        // as 0 and becomes 0 + 255.5, or 261632 with 10 fraction bits.
        const float x = (v[k] - pcrd->EncodeABC_base[k]) * 1024.0f;
        t[k] = x > 0 ? (x < float(511 * 1024) ? int(x) : 511 * 1024) : 0;
    }
    const kx_color_lookup_table& lt = pcrd->RenderTable.lookup;
    if (!lt.table) {
        for (int k = 0; k < 3; ++k) pconc[k] = frac(interp_cache(pcrd->caches.EncodeABC[k].fracs.values, t[k]));
        return 3;
    }
    std::int32_t coords[3];
    // The cache holds table coordinates with 10 fraction bits while the interpolation expects 8:
    // coordinate 3.5 is 3584 here and 896 after the shift.
    for (int k = 0; k < 3; ++k) coords[k] = interp_cache(pcrd->caches.EncodeABC[k].ints.values, t[k]) >> 2;
    kx_color_interpolate_linear(coords, &lt, pconc);
    const int m = lt.m;
    if (!pcrd->caches.RenderTableT_is_identity) {
        for (int k = 0; k < m && k < 4; ++k) {
            const int x = pconc[k];
            // Turns a fraction into one of 512 entries: 20000 gives (20000 + 4) >> 6 = 312, and
            // entry 312 was filled with T of byte 156.
            int idx = (x + (x >> 12)) >> 6;
            idx = idx < 0 ? 0 : (idx > kx_cie_cache_size - 1 ? kx_cie_cache_size - 1 : idx);
            pconc[k] = pcrd->caches.RenderTableT[k].values[idx];
        }
    }
    return m;
}

int kx_cie_remap_finish(kq_vector3 vec, frac* pconc, const kq_imager_state* pis, const kq_color_space* pcs) {
    // The joint caches carry the last step as a pointer, so the concretize procedures need not
    // know whether they feed a device or a conversion to XYZ.
    return jc_of(pis)->remap_finish(vec, pconc, pis, pcs);
}

int kx_cie_check_rendering(const kq_color_space* pcs, frac* pconc, const kq_imager_state* pis) {
    // With neither a dictionary nor a conversion state the colour is set to zero, and the 1 tells
    // the caller that nothing is left to do. Callers turn it into success; 0 means the joint
    // caches are ready.
    if (!pis->color_rendering && !pis->cie_to_xyz) {
        pconc[0] = pconc[1] = pconc[2] = frac_0;
        return 1;
    }
    kx_cie_joint_caches* pjc = jc_of(pis);
    if (!pjc) return kq_error_undefined;
    if (pjc->status == CIE_JC_STATUS_COMPLETED) {
        if (pjc->cspace_id == pcs->id) return 0;
        // White and black points come from the space, so another space needs TransformPQR sampled
        // afresh, not just the matrices folded again. A conversion state used with a space other
        // than its own ends in an error here, as it has no dictionary.
        pjc->status = CIE_JC_STATUS_BUILT;
    }
    const int code = kq_cie_jc_complete(pis, pcs);
    return code < 0 ? code : 0;
}

namespace {
// The common prologue: 1 when the colour is already given (no rendering).
int ps_prologue(const kq_color_space* pcs, frac* pconc, const kq_imager_state* pis) {
    return kx_cie_check_rendering(pcs, pconc, pis);
}
}  // namespace

int kx_psconcretize_CIEA(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                         const kq_imager_state* pis) {
    const int code = ps_prologue(pcs, pconc, pis);
    if (code != 0) return code < 0 ? code : 0;
    const kq_cie_a* pcie = pcs->params.cie_a;
    const float a = pcc->paint.values[0];
    kq_vector3 vec;
    // MatrixA is already folded into the DecodeA vectors, so a single lookup without interpolation
    // gives the whole LMN vector.
    if (jc_of(pis)->skipDecodeABC)
        vec = {a, a, a};
    else
        vec = pcie->caches.DecodeA.vecs[vec_index(a, pcie->caches.DecodeA)];
    kx_cie_remap_finish(vec, pconc, pis, pcs);
    return 0;
}

int kx_psconcretize_CIEABC(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                           const kq_imager_state* pis) {
    const int code = ps_prologue(pcs, pconc, pis);
    if (code != 0) return code < 0 ? code : 0;
    const kq_cie_abc* pcie = pcs->params.cie_abc;
    kq_vector3 vec{pcc->paint.values[0], pcc->paint.values[1], pcc->paint.values[2]};
    // Skipped when DecodeABC was folded into the DecodeLMN stage, which then takes ABC values as
    // its input.
    if (!jc_of(pis)->skipDecodeABC) cie_lookup_mult3(&vec, &pcie->caches.DecodeABC);
    kx_cie_remap_finish(vec, pconc, pis, pcs);
    return 0;
}

namespace {
// Table coordinate of a DEF(G) component from its (table-coordinate) cache.
std::int32_t defx_coordinate(float v, const kq_range& range, const cie_cache_floats& c, int dim) {
    float t;
    if (v < range.rmin) {
        t = c.values[0];
    } else {
        const float d = float(((v < range.rmax ? v : range.rmax) - range.rmin) * c.params.factor);
        int k = int(d);
        k = k < 0 ? 0 : (k > kx_cie_cache_size - 1 ? kx_cie_cache_size - 1 : k);
        t = c.values[k];
        if (d - float(k) != 0 && k < kx_cie_cache_size - 1 && double(k) < c.params.factor)
            t += (c.values[k + 1] - t) * (d - float(k));
    }
    // The negated test sends a NaN to 0 as well. The result has 8 fraction bits and stops at the
    // last table plane: for a dimension of 17 the largest value is 16 * 256 = 4096.
    if (!(t >= 0)) return 0;
    const float top = float(dim - 1);
    return std::int32_t((t < top ? t : top) * 256.0f);
}

int psconcretize_defx(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                      const kq_imager_state* pis, int n, const kq_range* ranges, const cie_cache_floats* caches,
                      const kx_color_lookup_table& table) {
    const int code = ps_prologue(pcs, pconc, pis);
    if (code != 0) return code < 0 ? code : 0;
    if (!table.table) return kq_error_undefined;
    const kq_cie_abc* pabc = pcs->params.cie_abc;
    std::int32_t coords[4];
    for (int i = 0; i < n; ++i) coords[i] = defx_coordinate(pcc->paint.values[i], ranges[i], caches[i], table.dims[i]);
    frac f[4];
    kx_color_interpolate_linear(coords, &table, f);
    float abc[3];
    // The table yields fractions of RangeABC, not ABC values. For a range of -1 to 1, half of
    // frac_1 becomes 0 and frac_1 itself becomes 1.
    for (int j = 0; j < 3; ++j) {
        const kq_range& r = pabc->RangeABC.ranges[j];
        abc[j] = r.rmin + (r.rmax - r.rmin) * float(f[j]) / float(frac_1);
    }
    kq_vector3 vec{abc[0], abc[1], abc[2]};
    if (!jc_of(pis)->skipDecodeABC) cie_lookup_mult3(&vec, &pabc->caches.DecodeABC);
    kx_cie_remap_finish(vec, pconc, pis, pcs);
    return 0;
}
}  // namespace

int kx_psconcretize_CIEDEF(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                           const kq_imager_state* pis) {
    const kq_cie_def* p = pcs->params.cie_def;
    return psconcretize_defx(pcc, pcs, pconc, pis, 3, p->RangeDEF.ranges, p->caches_def.DecodeDEF, p->Table);
}

int kx_psconcretize_CIEDEFG(const kq_client_color* pcc, const kq_color_space* pcs, frac* pconc,
                            const kq_imager_state* pis) {
    const kq_cie_defg* p = pcs->params.cie_defg;
    return psconcretize_defx(pcc, pcs, pconc, pis, 4, p->RangeDEFG.ranges, p->caches_defg.DecodeDEFG, p->Table);
}

// ---- Lookup tables ----------------------------------------------------------------------------

namespace {
// Trilinear interpolation in a 3-input table whose strings start at
// `strings`, with dimensions d0, d1, d2.
void interpolate3(const std::int32_t* pi, const kq_const_string* strings, int d0, int d1, int d2, int m, frac* pv) {
    // The upper bits pick the cell and the low 8 the weight towards the next one: 896 is cell 3
    // with weight 128.
    const int ia = pi[0] >> 8, ib = pi[1] >> 8, ic = pi[2] >> 8;
    const int fa = pi[0] & 255, fb = pi[1] & 255, fc = pi[2] & 255;
    // On the last plane of a dimension the step is 0, so the neighbour is the same entry and
    // nothing beyond the table is read.
    const int da = ia < d0 - 1 ? 1 : 0;
    const int db = ib < d1 - 1 ? d2 * m : 0;
    const int dc = ic < d2 - 1 ? m : 0;
    // The first coordinate picks a string; within it the second moves by d2 * m bytes and the
    // third by m.
    const std::uint8_t* pa = strings[ia].data + (ib * d2 + ic) * m;
    const std::uint8_t* pa1 = strings[ia + da].data + (ib * d2 + ic) * m;
    for (int j = 0; j < m; ++j) {
        auto along_c = [&](const std::uint8_t* p) {
            const int v0 = byte2frac(p[j]);
            const int v1 = byte2frac(p[j + dc]);
            return v0 + (((v1 - v0) * fc) >> 8);
        };
        auto along_bc = [&](const std::uint8_t* p) {
            const int v0 = along_c(p);
            const int v1 = along_c(p + db);
            return v0 + (((v1 - v0) * fb) >> 8);
        };
        const int v0 = along_bc(pa);
        const int v1 = along_bc(pa1);
        pv[j] = frac(v0 + (((v1 - v0) * fa) >> 8));
    }
}
}  // namespace

void kx_color_interpolate_linear(const std::int32_t* pi, const kx_color_lookup_table* pclt, frac* pv) {
    const int m = pclt->m;
    if (pclt->n > 3) {
        const int ia = pi[0] >> 8;
        // With four inputs the strings run over the first two dimensions, dims[1] of them for each
        // step of the first: with dims[1] = 9, step 2 starts at string 18.
        const kq_const_string* slice = pclt->table + ia * pclt->dims[1];
        interpolate3(pi + 1, slice, pclt->dims[1], pclt->dims[2], pclt->dims[3], m, pv);
        // Two three-input results are blended by the first coordinate. At its last step no further
        // slice exists, so the first result stands.
        if (ia < pclt->dims[0] - 1) {
            frac next[4];
            interpolate3(pi + 1, slice + pclt->dims[1], pclt->dims[1], pclt->dims[2], pclt->dims[3], m, next);
            const int fa = pi[0] & 255;
            for (int j = 0; j < m; ++j) pv[j] = frac(pv[j] + (((next[j] - pv[j]) * fa) >> 8));
        }
        return;
    }
    interpolate3(pi, pclt->table, pclt->dims[0], pclt->dims[1], pclt->dims[2], m, pv);
}

void kx_color_interpolate_nearest(const std::int32_t* pi, const kx_color_lookup_table* pclt, frac* pv) {
    const int m = pclt->m;
    const kq_const_string* strings = pclt->table;
    const std::int32_t* p = pi;
    const int* dims = pclt->dims;
    // Rounded coordinates, kept on the table.
    auto round = [](std::int32_t c, int dim) {
        // Adding 128 rounds to the nearer plane: 896 (3.5) goes to 4 and 895 to 3. The clamp keeps
        // the index on the table.
        const int r = (c + 128) >> 8;
        return r < 0 ? 0 : (r > dim - 1 ? dim - 1 : r);
    };
    if (pclt->n > 3) {
        // Picks the slice, then moves the coordinates and dimensions on by one, so that the
        // three-input lookup below serves both kinds of table.
        strings += round(pi[0], dims[0]) * dims[1];
        p = pi + 1;
        dims = pclt->dims + 1;
    }
    const int ia = round(p[0], dims[0]), ib = round(p[1], dims[1]), ic = round(p[2], dims[2]);
    const std::uint8_t* e = strings[ia].data + (ib * dims[2] + ic) * m;
    for (int j = 0; j < m; ++j) pv[j] = byte2frac(e[j]);
}

}  // namespace corvane
