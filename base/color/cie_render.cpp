// Colour-rendering dictionaries (initialise, sample, complete, set), the
// sampling and completion of the CIE spaces' own caches, the joint caches
// that fold a space and a dictionary together, and the private imager state
// that converts a CIE space to XYZ.
#include <cstring>

#include "base/color/cie.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "base/state/state_color.h"

namespace corvane {

const kq_struct_type_t st_cie_render1 = kq_make_struct_type<kq_cie_render>("kq_cie_render");
const kq_struct_type_t st_joint_caches = kq_make_struct_type<kx_cie_joint_caches>("kx_cie_joint_caches");

namespace {
constexpr float interp_threshold = 0.001f;

bool same_procs(const kq_cie_render_proc3& a, const kq_cie_render_proc3& b) {
    return a.procs[0] == b.procs[0] && a.procs[1] == b.procs[1] && a.procs[2] == b.procs[2];
}

// Run by the reference count when the last reference goes. owned_block holds the table, name and
// data that param_get_cie_render1 copied, so it must go with the dictionary.
void free_cie_render(kq_memory_t* memory, void* object, const char* cname) {
    auto* crd = static_cast<kq_cie_render*>(object);
    if (!memory) return;
    if (crd->owned_block) kq_free_object(memory, crd->owned_block, cname);
    kq_free_object(memory, crd, cname);
}
}  // namespace

// ---- Rendering dictionaries ---------------------------------------------------------------

int kq_cie_render_init(kq_cie_render* crd) {
    // The status only climbs from built through inited and sampled to completed, and each stage
    // first calls the one before it. Calling kq_cie_render_complete is therefore enough, but after
    // a change to a field the status must go back to built or the change has no effect.
    if (crd->status >= CIE_RENDER_STATUS_INITED) return 0;
    cie_matrix_init(&crd->MatrixLMN);
    cie_matrix_init(&crd->MatrixABC);
    cie_matrix_init(&crd->MatrixPQR);
    kq_matrix3 PQR_inverse;
    // A singular MatrixPQR has no inverse to fold into the later stages.
    const int code = cie_matrix_invert(&crd->MatrixPQR, &PQR_inverse);
    // Leaves before the status moves, so the dictionary still counts as not initialised and a
    // later call tries again.
    if (code < 0) return code;
    // Takes PQR values straight to the dictionary's LMN: the inverse undoes MatrixPQR, then
    // MatrixLMN applies.
    cie_matrix_mult3(&crd->MatrixLMN, &PQR_inverse, &crd->MatrixPQR_inverse_LMN);
    // The encode procedures are sampled over the values that can reach them: RangePQR carried
    // through the matrix bounds LMN, and in the next line RangeLMN carried through MatrixABC
    // bounds ABC.
    cie_transform_range3(&crd->RangePQR, &crd->MatrixPQR_inverse_LMN, &crd->DomainLMN);
    cie_transform_range3(&crd->RangeLMN, &crd->MatrixABC, &crd->DomainABC);
    // White and black point in PQR are worked out once here; kq_cie_compute_points_sd later copies
    // them for the TransformPQR procedure.
    cie_mult3(&crd->WhitePoint, &crd->MatrixPQR, &crd->wdpqr);
    cie_mult3(&crd->BlackPoint, &crd->MatrixPQR, &crd->bdpqr);
    crd->status = CIE_RENDER_STATUS_INITED;
    return 0;
}

int kq_cie_render_sample(kq_cie_render* crd) {
    if (crd->status >= CIE_RENDER_STATUS_SAMPLED) return 0;
    int code = kq_cie_render_init(crd);
    if (code < 0) return code;
    kx_sample_loop lp;
    for (int i = 0; i < 3; ++i) {
        cie_cache_floats& c = crd->caches.EncodeLMN.caches[i].floats;
        if ((code = kq_cie_cache_init(&c.params, &lp, &crd->DomainLMN.ranges[i], "EncodeLMN")) < 0) return code;
        // lp.N is the last index, so the loop includes it. The procedure also receives the
        // dictionary, which is how a sample-reading one finds its data.
        for (int j = 0; j <= lp.N; ++j) c.values[j] = crd->EncodeLMN.procs[i](kx_cie_sample_point(lp, j), crd);
        // Identity is judged by the function pointer, not by the values. A client's own procedure
        // that returns its input is still treated as a real stage.
        c.params.is_identity = crd->EncodeLMN.procs[i] == Encode_default.procs[i];
    }
    cache3_set_linear(&crd->caches.EncodeLMN);
    for (int i = 0; i < 3; ++i) {
        cie_cache_floats& c = crd->caches.EncodeABC[i].floats;
        if ((code = kq_cie_cache_init(&c.params, &lp, &crd->DomainABC.ranges[i], "EncodeABC")) < 0) return code;
        for (int j = 0; j <= lp.N; ++j) c.values[j] = crd->EncodeABC.procs[i](kx_cie_sample_point(lp, j), crd);
        c.params.is_identity = crd->EncodeABC.procs[i] == Encode_default.procs[i];
    }
    if (crd->RenderTable.lookup.table) {
        const int m = crd->RenderTable.lookup.m;
        int is_identity = 1;
        for (int k = 0; k < m; ++k) {
            cie_cache_fracs& c = crd->caches.RenderTableT[k];
            kq_cie_cache_init(&c.params, &lp, &RangeA_default, "RenderTableT");
            // One T procedure that is not the default clears the flag for all, and
            // kx_cie_real_remap_finish then runs every component through its cache.
            is_identity &= crd->RenderTable.T.procs[k] == RenderTableT_default.procs[k];
        }
        crd->caches.RenderTableT_is_identity = is_identity;
        // Each byte value fills two entries.
        for (int j = 0; j < kx_cie_cache_size; ++j)
            for (int k = 0; k < m; ++k)
                crd->caches.RenderTableT[k].values[j] = crd->RenderTable.T.procs[k](std::uint8_t(j >> 1), crd);
    }
    crd->status = CIE_RENDER_STATUS_SAMPLED;
    return 0;
}

int kq_cie_render_complete(kq_cie_render* crd) {
    if (crd->status >= CIE_RENDER_STATUS_COMPLETED) return 0;
    const int code = kq_cie_render_sample(crd);
    if (code < 0) return code;
    // Works on a copy, because MatrixABC itself must stay unscaled: it is the value that
    // param_put_cie_render1 publishes.
    crd->MatrixABCEncode = crd->MatrixABC;
    // Clamps the samples to RangeLMN now, so that no clamping is needed for each colour.
    for (int i = 0; i < 3; ++i) cie_cache_restrict(&crd->caches.EncodeLMN.caches[i].floats, &crd->RangeLMN.ranges[i]);
    const bool table = crd->RenderTable.lookup.table != nullptr;
    for (int i = 0; i < 3; ++i) {
        auto& pair = crd->caches.EncodeABC[i];
        const kq_range& r = crd->RangeABC.ranges[i];
        cie_cache_restrict(&pair.floats, &r);
        if (table) {
            // Table coordinates with 10 fraction bits.
            const int dim = crd->RenderTable.lookup.dims[i];
            const int limit = dim * 1024;
            const float width = r.rmax - r.rmin;
            // An empty range gets scale 0 and so coordinate 0, instead of a division by zero.
            const float scale = width > 0 ? float(dim - 1) / width : 0.0f;
            for (int j = 0; j < kx_cie_cache_size; ++j) {
                // With dimension 17 and a range of 0 to 1, a sample of 0.5 becomes 0.5 * 16 * 1024
                // = 8192, which is plane 8. A sample of 1 becomes 16384, plane 16, the last one.
                const float t = (pair.floats.values[j] - r.rmin) * scale * 1024.0f;
                int v = t > 0 ? (t < float(limit) ? int(t) : limit - 1) : 0;
                if (v >= limit) v = limit - 1;
                pair.ints.values[j] = v;
            }
            pair.ints.params = pair.floats.params;
            // The entries are now table coordinates, so an identity flag carried over from the
            // samples would be wrong.
            pair.ints.params.is_identity = 0;
        } else {
            // Without a table these values are the device colour itself, so they are also held to
            // RangeA_default before they become fractions.
            cie_cache_restrict(&pair.floats, &RangeA_default);
            kq_cie_cache_to_fracs(&pair.floats, &pair.fracs);
            pair.fracs.params.is_identity = 0;
        }
    }
    // Fold the EncodeABC cache scaling into the matrix, so that an EncodeLMN
    // vector lookup minus EncodeABC_base is an EncodeABC cache index.
    kq_matrix3& M = crd->MatrixABCEncode;
    // Each column is addressed as an array of three, so index i reaches the three coefficients
    // that make up output i, and each output gets the factor of its own cache.
    float* cu = &M.cu.u;
    float* cv = &M.cv.u;
    float* cw = &M.cw.u;
    for (int i = 0; i < 3; ++i) {
        const cie_cache_params& p = crd->caches.EncodeABC[i].floats.params;
        const float f = float(p.factor);
        cu[i] *= f;
        cv[i] *= f;
        cw[i] *= f;
        // With factor 100 and base 2, a value of 5 leaves the matrix as 500; less the stored 200
        // that is entry 300, the same as (5 - 2) * 100.
        crd->EncodeABC_base[i] = float(p.factor * p.base);
    }
    // The scaling changes the coefficients, so a flag copied from MatrixABC no longer describes
    // them.
    M.is_identity = 0;
    // Must come after the scaling, since this multiplies the finished matrix into the EncodeLMN
    // vectors.
    cie_cache_mult3(&crd->caches.EncodeLMN, &M, interp_threshold);
    crd->status = CIE_RENDER_STATUS_COMPLETED;
    return 0;
}

int kq_cie_render1_build(kq_cie_render** pcrd, kq_memory_t* mem, const char* client_name) {
    auto* crd = kq_alloc_struct_object<kq_cie_render>(mem, &st_cie_render1, client_name);
    if (!crd) return kq_error_vmerror;
    // Clears the caches and owned_block before the reference count is set up; the free procedure
    // relies on a null owned_block to know that there is nothing more to free.
    std::memset(static_cast<void*>(crd), 0, sizeof *crd);
    rc_init_free(crd, mem, 1, free_cie_render);
    crd->id = kq_next_ids(mem, 1);
    crd->status = CIE_RENDER_STATUS_BUILT;
    crd->EncodeLMN = Encode_default;
    crd->EncodeABC = Encode_default;
    crd->TransformPQR = TransformPQR_default;
    crd->RenderTable.T = RenderTableT_default;
    *pcrd = crd;
    return 0;
}

// Fills an existing dictionary. WhitePoint is required and is read without a test; every other
// null part takes its default. The caches are not computed here: the status is left at built, so
// the next completion does that.
int kq_cie_render1_init_from(kq_memory_t* mem, kq_cie_render* crd, void* client_data,
                             const kq_cie_render* from_crd, const kq_vector3* WhitePoint,
                             const kq_vector3* BlackPoint, const kq_matrix3* MatrixPQR,
                             const kq_range3* RangePQR, const kq_cie_transform_proc* TransformPQR,
                             const kq_matrix3* MatrixLMN, const kq_cie_render_proc3* EncodeLMN,
                             const kq_range3* RangeLMN, const kq_matrix3* MatrixABC,
                             const kq_cie_render_proc3* EncodeABC, const kq_range3* RangeABC,
                             const kq_cie_render_table* RenderTable) {
    // A new id marks new contents. kq_setcolorrendering takes equal ids as the same dictionary and
    // would otherwise change nothing.
    crd->id = kq_next_ids(mem, 1);
    crd->client_data = client_data;
    crd->WhitePoint = *WhitePoint;
    crd->BlackPoint = BlackPoint ? *BlackPoint : BlackPoint_default;
    crd->MatrixPQR = MatrixPQR ? *MatrixPQR : Matrix3_default;
    crd->RangePQR = RangePQR ? *RangePQR : Range3_default;
    crd->TransformPQR = TransformPQR ? *TransformPQR : TransformPQR_default;
    crd->MatrixLMN = MatrixLMN ? *MatrixLMN : Matrix3_default;
    crd->EncodeLMN = EncodeLMN ? *EncodeLMN : Encode_default;
    crd->RangeLMN = RangeLMN ? *RangeLMN : Range3_default;
    crd->MatrixABC = MatrixABC ? *MatrixABC : Matrix3_default;
    crd->EncodeABC = EncodeABC ? *EncodeABC : Encode_default;
    crd->RangeABC = RangeABC ? *RangeABC : Range3_default;
    if (RenderTable) {
        crd->RenderTable = *RenderTable;
    } else {
        crd->RenderTable.lookup.table = nullptr;
        crd->RenderTable.T = RenderTableT_default;
    }
    // The cache-reading procedures come without samples of their own, so the samples are taken
    // over from the source dictionary. This has to happen before the status lets the dictionary be
    // sampled again.
    if (from_crd) {
        if (same_procs(crd->EncodeLMN, EncodeLMN_from_cache)) crd->caches.EncodeLMN = from_crd->caches.EncodeLMN;
        if (same_procs(crd->EncodeABC, EncodeABC_from_cache))
            for (int i = 0; i < 3; ++i) crd->caches.EncodeABC[i] = from_crd->caches.EncodeABC[i];
        if (RenderTable && !std::memcmp(&crd->RenderTable.T, &RenderTableT_from_cache, sizeof RenderTableT_from_cache)) {
            std::memcpy(crd->caches.RenderTableT, from_crd->caches.RenderTableT, sizeof crd->caches.RenderTableT);
            crd->caches.RenderTableT_is_identity = from_crd->caches.RenderTableT_is_identity;
        }
    }
    crd->status = CIE_RENDER_STATUS_BUILT;
    return 0;
}

int kq_cie_render1_initialize(kq_memory_t* mem, kq_cie_render* crd, void* client_data,
                              const kq_vector3* WhitePoint, const kq_vector3* BlackPoint,
                              const kq_matrix3* MatrixPQR, const kq_range3* RangePQR,
                              const kq_cie_transform_proc* TransformPQR, const kq_matrix3* MatrixLMN,
                              const kq_cie_render_proc3* EncodeLMN, const kq_range3* RangeLMN,
                              const kq_matrix3* MatrixABC, const kq_cie_render_proc3* EncodeABC,
                              const kq_range3* RangeABC, const kq_cie_render_table* RenderTable) {
    // Passes no source dictionary, so no cache contents are taken over.
    return kq_cie_render1_init_from(mem, crd, client_data, nullptr, WhitePoint, BlackPoint, MatrixPQR,
                                    RangePQR, TransformPQR, MatrixLMN, EncodeLMN, RangeLMN, MatrixABC,
                                    EncodeABC, RangeABC, RenderTable);
}

int kq_setcolorrendering(kq_state* pgs, kq_cie_render* crd) {
    // Completes the new dictionary before the state is touched; on failure the old one stays in
    // force.
    int code = kq_cie_render_complete(crd);
    if (code < 0) return code;
    kq_cie_render* old = pgs->color_rendering;
    if (old && old->id == crd->id) return 0;
    // The joint caches depend only on these parts of the dictionary.
    const bool joint_ok = old && !std::memcmp(&old->WhitePoint, &crd->WhitePoint, sizeof crd->WhitePoint) &&
                          !std::memcmp(&old->BlackPoint, &crd->BlackPoint, sizeof crd->BlackPoint) &&
                          !std::memcmp(&old->MatrixPQR, &crd->MatrixPQR, sizeof crd->MatrixPQR) &&
                          !std::memcmp(&old->RangePQR, &crd->RangePQR, sizeof crd->RangePQR) &&
                          !std::memcmp(&old->TransformPQR, &crd->TransformPQR, sizeof crd->TransformPQR);
    rc_increment(crd);
    // May free the old dictionary, so every comparison with it has to be finished before this
    // line.
    rc_decrement(old, "kq_setcolorrendering");
    pgs->color_rendering = crd;
    code = 0;
    if (!joint_ok) code = kq_cie_cs_complete(pgs, true);
    // The device colour was worked out with the old dictionary; type none keeps it from being used
    // again.
    if (pgs->color[0].device_color) pgs->color[0].device_color->type = kx_dc_type_none;
    return code;
}

const kq_cie_render* kq_currentcolorrendering(const kq_imager_state* pis) { return pis->color_rendering; }

// ---- TransformPQR through a device ----------------------------------------------------------

int tpqr_lookup(int j, float v, const kx_cie_wbsd* points_sd, const kq_cie_render* crd, float* out) {
    // Stands in for a TransformPQR known only by name. It checks that a listed device bears the
    // stored driver name, fetches the procedure and puts it in its own place. Without a driver
    // name the loop does not run and the result is kq_error_undefined.
    const kx_device* const* list = nullptr;
    const int count = kq_lib_device_list(&list, nullptr);
    const char* driver = crd->TransformPQR.driver_name;
    bool found = false;
    for (int i = 0; driver && i < count; ++i)
        if (list[i]->name && !std::strcmp(list[i]->name, driver)) found = true;
    if (!found) return kq_error_undefined;
    const kq_cie_transform_proc_fn proc = kq_cie_find_tpqr(driver, crd->TransformPQR.proc_name);
    // Accepting tpqr_lookup itself as the answer would make the call below recurse without end.
    if (!proc || proc == tpqr_lookup) return kq_error_rangecheck;
    // Later samples call the device's procedure directly.
    const_cast<kq_cie_render*>(crd)->TransformPQR.proc = proc;
    return proc(j, v, points_sd, crd, out);
}

// ---- A space's own caches -------------------------------------------------------------------

namespace {
// One sampler for all the decode stages. The space is a template argument because each kind of
// decode procedure takes a pointer to its own kind of record.
template <class Space, class Proc>
int sample_floats(cie_cache_floats* c, const kq_range* domain, Proc proc, Proc dflt, const Space* pcie,
                  const char* name) {
    kx_sample_loop lp;
    const int code = kq_cie_cache_init(&c->params, &lp, domain, name);
    if (code < 0) return code;
    for (int j = 0; j <= lp.N; ++j) c->values[j] = proc(kx_cie_sample_point(lp, j), pcie);
    // Compared by pointer, as for the dictionaries. kq_cie_jc_complete uses the flags of DecodeLMN
    // to decide whether that stage can be folded away.
    c->params.is_identity = proc == dflt;
    return 0;
}

int load_common(kq_cie_common* pcie) {
    cie_matrix_init(&pcie->MatrixLMN);
    for (int i = 0; i < 3; ++i) {
        const int code = sample_floats(&pcie->caches.DecodeLMN[i], &pcie->RangeLMN.ranges[i],
                                       pcie->DecodeLMN.procs[i], DecodeLMN_default.procs[i],
                                       static_cast<const kq_cie_common*>(pcie), "DecodeLMN");
        if (code < 0) return code;
    }
    return 0;
}

int load_abc(kq_cie_abc* pabc) {
    cie_matrix_init(&pabc->MatrixABC);
    for (int i = 0; i < 3; ++i) {
        const int code = sample_floats(&pabc->caches.DecodeABC.caches[i].floats, &pabc->RangeABC.ranges[i],
                                       pabc->DecodeABC.procs[i], DecodeABC_default.procs[i],
                                       static_cast<const kq_cie_abc*>(pabc), "DecodeABC");
        if (code < 0) return code;
    }
    const int code = load_common(&pabc->common);
    if (code < 0) return code;
    // Only valid once both DecodeABC and DecodeLMN have been sampled, as it multiplies the first
    // by MatrixABC and prepares the second.
    kq_cie_abc_complete(pabc);
    return 0;
}

int load_def(kq_cie_def* p) {
    for (int i = 0; i < 3; ++i) {
        const int code = sample_floats(&p->caches_def.DecodeDEF[i], &p->RangeDEF.ranges[i], p->DecodeDEF.procs[i],
                                       DecodeDEF_default.procs[i], static_cast<const kq_cie_def*>(p), "DecodeDEF");
        if (code < 0) return code;
    }
    return load_abc(p);
}

int load_defg(kq_cie_defg* p) {
    for (int i = 0; i < 4; ++i) {
        const int code =
            sample_floats(&p->caches_defg.DecodeDEFG[i], &p->RangeDEFG.ranges[i], p->DecodeDEFG.procs[i],
                          DecodeDEFG_default.procs[i], static_cast<const kq_cie_defg*>(p), "DecodeDEFG");
        if (code < 0) return code;
    }
    return load_abc(p);
}

int load_a(kq_cie_a* p) {
    int code = sample_floats(&p->caches.DecodeA.floats, &p->RangeA, p->DecodeA.proc, DecodeA_default.proc,
                             static_cast<const kq_cie_a*>(p), "DecodeA");
    if (code < 0) return code;
    if ((code = load_common(&p->common)) < 0) return code;
    // Comes last because it uses the samples of DecodeA as well as those of DecodeLMN.
    kq_cie_a_complete(p);
    return 0;
}
}  // namespace

void kx_cie_load_common_cache(kq_cie_common* pcie, kq_imager_state*) { load_common(pcie); }

void kx_cie_common_complete(kq_cie_common* pcie) {
    for (auto& c : pcie->caches.DecodeLMN) cache_set_linear(&c);
}

void kq_cie_abc_complete(kq_cie_abc* pabc) {
    cache3_set_linear(&pabc->caches.DecodeABC);
    // The result is kept as skipABC, which the joint caches later copy into skipDecodeABC, so that
    // colours can pass this stage by.
    pabc->caches.skipABC = cie_cache_mult3(&pabc->caches.DecodeABC, &pabc->MatrixABC, interp_threshold);
    kx_cie_common_complete(&pabc->common);
}

void kq_cie_a_complete(kq_cie_a* pcie) {
    // Each scalar sample times MatrixA gives a full vector, which is why a CIEA colour needs only
    // one lookup for both steps.
    cie_cache_mult(&pcie->caches.DecodeA, &pcie->MatrixA, &pcie->caches.DecodeA.floats, interp_threshold);
    cache_set_linear(&pcie->caches.DecodeA.floats);
    kx_cie_common_complete(&pcie->common);
}

// Turns decoded values into table coordinates in place: for a range of 0 to 1 and dimension 17,
// 0.25 becomes 4. It must run once per sampling, as a second pass would take that 4 for a decoded
// value above the range and make it 16.
void kq_cie_defx_scale(float* values, const kq_range* range, int dim) {
    const float width = range->rmax - range->rmin;
    const float scale = width > 0 ? float(dim - 1) / width : 0.0f;
    for (int i = 0; i < kx_cie_cache_size; ++i) {
        const float v = values[i];
        if (v <= range->rmin)
            values[i] = 0;
        else if (v >= range->rmax)
            values[i] = float(dim - 1);
        else
            values[i] = scale * (v - range->rmin);
    }
}

void kq_cie_def_complete(kq_cie_def* p) {
    for (int i = 0; i < 3; ++i)
        kq_cie_defx_scale(p->caches_def.DecodeDEF[i].values, &p->RangeHIJ.ranges[i], p->Table.dims[i]);
    kq_cie_abc_complete(p);
}

void kq_cie_defg_complete(kq_cie_defg* p) {
    for (int i = 0; i < 4; ++i)
        kq_cie_defx_scale(p->caches_defg.DecodeDEFG[i].values, &p->RangeHIJK.ranges[i], p->Table.dims[i]);
    kq_cie_abc_complete(p);
}

int kx_install_cie_abc(kq_cie_abc* pabc, kq_imager_state* pis) {
    const int code = load_abc(pabc);
    if (code < 0) return code;
    // Reached only after the space's caches have loaded. It marks the joint caches as built, so
    // that the next colour has them worked out for this space.
    return kq_cie_cs_complete(pis, true);
}

// Loads the space's own caches and leaves the joint caches alone, unlike the install procedures
// below. Only the four CIE kinds are accepted; a base space is not searched.
int kx_cie_load_caches(kq_color_space* pcs) {
    switch (kq_color_space_get_index(pcs)) {
    case kq_color_space_index_CIEA: return load_a(pcs->params.cie_a);
    case kq_color_space_index_CIEABC: return load_abc(pcs->params.cie_abc);
    case kq_color_space_index_CIEDEF: return load_def(pcs->params.cie_def);
    case kq_color_space_index_CIEDEFG: return load_defg(pcs->params.cie_defg);
    default: return kq_error_rangecheck;
    }
}

int kx_install_CIEA(kq_color_space* pcs, kq_state* pgs) {
    const int code = load_a(pcs->params.cie_a);
    if (code < 0) return code;
    return kq_cie_cs_complete(pgs, true);
}
int kx_install_CIEABC(kq_color_space* pcs, kq_state* pgs) { return kx_install_cie_abc(pcs->params.cie_abc, pgs); }
int kx_install_CIEDEF(kq_color_space* pcs, kq_state* pgs) {
    const int code = load_def(pcs->params.cie_def);
    if (code < 0) return code;
    return kq_cie_cs_complete(pgs, true);
}
int kx_install_CIEDEFG(kq_color_space* pcs, kq_state* pgs) {
    const int code = load_defg(pcs->params.cie_defg);
    if (code < 0) return code;
    return kq_cie_cs_complete(pgs, true);
}
int kx_install_CIE(kq_color_space* pcs, kq_state* pgs) {
    const kq_cie_common* common = cie_cs_common_abc(pcs, nullptr);
    if (!common || !common->install_cspace) return kq_error_rangecheck;
    // The concrete kind is reached through the procedure stored in the common record, which
    // samples the caches and resets the joint ones.
    int code = common->install_cspace(pcs, pgs);
    if (code < 0) return code;
    // Colours reach devices through the ICC equivalent; building it now lets
    // spaces over this one (Indexed) find their concrete space at once.
    int islab = 0;
    code = kq_colorspace_set_icc_equivalent(pcs, &islab, pgs->memory);
    // A positive result counts as success, so callers see only 0 or an error.
    return code < 0 ? code : 0;
}

// ---- Joint caches -------------------------------------------------------------------------

kx_cie_joint_caches* kx_unshare_cie_caches(kq_imager_state* pis) {
    // Returns a record that this state alone may change. The present one is kept only if nobody
    // else refers to it and it came from the state's own allocator; otherwise an empty one takes
    // its place, so pointers fetched before the call may be out of date.
    kx_cie_joint_caches* pjc = pis->cie_joint_caches;
    if (pjc && rc_count(pjc) <= 1 && pjc->rc.memory == pis->memory) return pjc;
    auto* fresh = kq_alloc_struct_object<kx_cie_joint_caches>(pis->memory, &st_joint_caches, "kx_unshare_cie_caches");
    // The old record is still attached and still counted, so a failed allocation leaves the state
    // as it was.
    if (!fresh) return nullptr;
    std::memset(static_cast<void*>(fresh), 0, sizeof *fresh);
    rc_init(fresh, pis->memory, 1);
    // The old record may belong to another owner; it is freed with its last reference.
    rc_decrement(pjc, "kx_unshare_cie_caches");
    pis->cie_joint_caches = fresh;
    return fresh;
}

const kx_cie_joint_caches* kx_currentciecaches(const kq_imager_state* pis) { return pis->cie_joint_caches; }

int kq_cie_cs_complete(kq_imager_state* pis, bool init) {
    kx_cie_joint_caches* pjc = kx_unshare_cie_caches(pis);
    if (!pjc) return kq_error_vmerror;
    // Built makes the next completion compute the white and black points and sample TransformPQR;
    // inited keeps those and only folds the matrices again.
    pjc->status = init ? CIE_JC_STATUS_BUILT : CIE_JC_STATUS_INITED;
    return 0;
}

// Gathers the source points from the space and the destination points from the dictionary, each in
// XYZ and PQR. The PQR destination points are only copied, so the dictionary must have been
// initialised before.
void kq_cie_compute_points_sd(kx_cie_joint_caches* pjc, const kq_cie_common* pcie, const kq_cie_render* pcrd) {
    kx_cie_wbsd& p = pjc->points_sd;
    p.ws.xyz = pcie->WhitePoint;
    cie_mult3(&p.ws.xyz, &pcrd->MatrixPQR, &p.ws.pqr);
    p.bs.xyz = pcie->BlackPoint;
    cie_mult3(&p.bs.xyz, &pcrd->MatrixPQR, &p.bs.pqr);
    p.wd.xyz = pcrd->WhitePoint;
    p.wd.pqr = pcrd->wdpqr;
    p.bd.xyz = pcrd->BlackPoint;
    p.bd.pqr = pcrd->bdpqr;
}

namespace {
// The vector cache3 of three scalar caches times a matrix.
void mult_caches(kx_cie_vector_cache3* out, const cie_cache_floats* scalars, const kq_matrix3* m) {
    // Copies the scalar samples first, so that the space's own caches stay unmultiplied and can
    // serve other joint caches.
    for (int i = 0; i < 3; ++i) out->caches[i].floats = scalars[i];
    cie_cache_mult3(out, m, interp_threshold);
}
}  // namespace

// Works back from the dictionary to the space. M3 leads out of PQR, M2 leads into it, and M1 is
// what DecodeLMN must be multiplied by. Each stage whose functions are all identities is dropped
// and its matrix folded into the one before, so a colour passes through as few lookups as
// possible.
int kq_cie_jc_complete(const kq_imager_state* cpis, const kq_color_space* pcs) {
    auto* pis = const_cast<kq_imager_state*>(cpis);
    kx_cie_joint_caches* pjc = pis->cie_joint_caches;
    const kq_cie_render* pcrd = pis->color_rendering;
    const kq_cie_abc* pabc = nullptr;
    const kq_cie_common* pcie = cie_cs_common_abc(pcs, &pabc);
    if (!pjc || !pcrd || !pcie) return kq_error_undefined;
    // If space and dictionary are those of the last completion, its status is restored and the
    // work is skipped, even though the record was marked for rebuilding in between.
    if (pjc->cspace_id == pcs->id && pjc->render_id == pcrd->id) pjc->status = pjc->id_status;
    if (pjc->status == CIE_JC_STATUS_COMPLETED) return 0;
    if (pjc->status == CIE_JC_STATUS_BUILT) {
        kq_cie_compute_points_sd(pjc, pcie, pcrd);
        if (pcrd->TransformPQR.proc != tpqr_from_cache) {
            kx_sample_loop lp;
            for (int j = 0; j < 3; ++j) {
                cie_cache_floats& c = pjc->TransformPQR.caches[j].floats;
                int code = kq_cie_cache_init(&c.params, &lp, &pcrd->RangePQR.ranges[j], "TransformPQR");
                if (code < 0) return code;
                for (int i = 0; i <= lp.N; ++i) {
                    float out = 0;
                    // The procedure may replace itself (a device lookup).
                    code = pcrd->TransformPQR.proc(j, kx_cie_sample_point(lp, i), &pjc->points_sd, pcrd, &out);
                    if (code < 0) return code;
                    c.values[i] = out;
                }
                // Read after the sampling, because a named procedure may by then have replaced
                // itself and the one found can be tpqr_identity.
                c.params.is_identity = pcrd->TransformPQR.proc == tpqr_identity;
            }
        }
        // Set only after all three components are sampled; an error above leaves the record at
        // built, so the next attempt samples again.
        pjc->status = CIE_JC_STATUS_INITED;
    }
    pjc->remap_finish = kx_cie_real_remap_finish;

    kq_matrix3 M3;
    // All three components must be identities, as the matrix works on whole vectors and cannot
    // skip a single one.
    const bool encode_identity = pcrd->caches.EncodeLMN.caches[0].floats.params.is_identity &&
                                 pcrd->caches.EncodeLMN.caches[1].floats.params.is_identity &&
                                 pcrd->caches.EncodeLMN.caches[2].floats.params.is_identity;
    if (encode_identity) {
        // Leads from PQR directly to EncodeABC entry numbers, since MatrixABCEncode already
        // contains the cache scaling.
        cie_matrix_mult3(&pcrd->MatrixABCEncode, &pcrd->MatrixPQR_inverse_LMN, &M3);
        pjc->skipEncodeLMN = 1;
    } else {
        M3 = pcrd->MatrixPQR_inverse_LMN;
        pjc->skipEncodeLMN = 0;
    }
    cache3_set_linear(&pjc->TransformPQR);
    kq_matrix3 M2, M1;
    // Leads from the space's decoded LMN values through XYZ into PQR.
    cie_matrix_mult3(&pcrd->MatrixPQR, &pcie->MatrixLMN, &M2);
    const bool pqr_identity = pjc->TransformPQR.caches[0].floats.params.is_identity &&
                              pjc->TransformPQR.caches[1].floats.params.is_identity &&
                              pjc->TransformPQR.caches[2].floats.params.is_identity;
    if (pqr_identity) {
        cie_matrix_mult3(&M3, &M2, &M1);
        pjc->skipPQR = 1;
    } else {
        M1 = M2;
        // Clamping comes before the multiplication, because RangePQR applies to the transformed
        // values and not to the products with M3.
        for (int j = 0; j < 3; ++j) cie_cache_restrict(&pjc->TransformPQR.caches[j].floats, &pcrd->RangePQR.ranges[j]);
        cie_cache_mult3(&pjc->TransformPQR, &M3, interp_threshold);
        pjc->skipPQR = 0;
    }
    const bool lmn_identity = pcie->caches.DecodeLMN[0].params.is_identity &&
                              pcie->caches.DecodeLMN[1].params.is_identity &&
                              pcie->caches.DecodeLMN[2].params.is_identity;
    // The general case: the DecodeLMN samples are needed, so they take M1, and DecodeABC remains a
    // stage of its own unless the space has marked it as skippable.
    if (!lmn_identity) {
        mult_caches(&pjc->DecodeLMN, pcie->caches.DecodeLMN, &M1);
        pjc->skipDecodeLMN = 0;
        pjc->skipDecodeABC = pabc ? pabc->caches.skipABC : 0;
    } else if (!pabc) {
        // A CIEA space with identity DecodeLMN needs only M1 here, and when that is an identity
        // too the whole stage is passed by.
        pjc->skipDecodeLMN = M1.is_identity;
        pjc->skipDecodeABC = 0;
        if (!M1.is_identity) mult_caches(&pjc->DecodeLMN, pcie->caches.DecodeLMN, &M1);
    } else {
        // DecodeABC, MatrixABC, MatrixLMN and MatrixPQR fold into one stage.
        kq_matrix3 M4;
        cie_matrix_mult3(&M1, &pabc->MatrixABC, &M4);
        const cie_cache_floats abc[3] = {pabc->caches.DecodeABC.caches[0].floats,
                                         pabc->caches.DecodeABC.caches[1].floats,
                                         pabc->caches.DecodeABC.caches[2].floats};
        // This DecodeLMN cache takes ABC values as input, not LMN. The flag skipDecodeABC below
        // has to go with it, or the colour would be decoded twice.
        mult_caches(&pjc->DecodeLMN, abc, &M4);
        pjc->skipDecodeLMN = 0;
        pjc->skipDecodeABC = 1;
    }
    // Both ids are stored with the finished status, and together they let a later call recognise
    // the same pair.
    pjc->cspace_id = pcs->id;
    pjc->render_id = pcrd->id;
    pjc->id_status = pjc->status = CIE_JC_STATUS_COMPLETED;
    return 0;
}

const kq_cie_common* cie_cs_common_abc(const kq_color_space* pcs, const kq_cie_abc** pabc) {
    // Cleared first, so a CIEA space or no CIE space at all leaves null here. Callers use that
    // null to tell CIEA from the ABC family.
    if (pabc) *pabc = nullptr;
    while (pcs) {
        switch (kq_color_space_get_index(pcs)) {
        case kq_color_space_index_CIEA: return &pcs->params.cie_a->common;
        case kq_color_space_index_CIEABC:
        case kq_color_space_index_CIEDEF:
        case kq_color_space_index_CIEDEFG: {
            // DEF and DEFG records begin with the ABC record.
            const kq_cie_abc* abc = pcs->params.cie_abc;
            if (pabc) *pabc = abc;
            return &abc->common;
        }
        // Any other kind is searched through its base space until a CIE space is found or the
        // chain ends. The pointer returned lies inside the space's own record and carries no
        // reference of its own.
        default: pcs = pcs->base_space;
        }
    }
    return nullptr;
}

const kq_cie_common* kq_cie_cs_common(const kq_state* pgs) {
    return pgs->color[0].color_space ? cie_cs_common_abc(pgs->color[0].color_space, nullptr) : nullptr;
}

bool kx_color_space_needs_cie_caches(const kq_color_space* pcs) {
    while (pcs) {
        switch (kq_color_space_get_index(pcs)) {
        case kq_color_space_index_CIEA:
        case kq_color_space_index_CIEABC:
        case kq_color_space_index_CIEDEF:
        case kq_color_space_index_CIEDEFG: return true;
        case kq_color_space_index_DevicePixel:
        case kq_color_space_index_DeviceN:
        case kq_color_space_index_Separation:
        case kq_color_space_index_Indexed:
        // Only these kinds are followed to their base space; any other answers false at once. A
        // chain that ends without a CIE space also answers false.
        case kq_color_space_index_Pattern: pcs = pcs->base_space; break;
        default: return false;
        }
    }
    return false;
}

// ---- Conversion to XYZ -----------------------------------------------------------------------

int kx_cie_to_xyz_alloc(kq_imager_state** ppis, const kq_color_space* pcs, kq_memory_t* mem) {
    // Builds a state whose joint caches are already complete for one space, so that the ordinary
    // concretize procedures deliver XYZ. The space's own caches must have been loaded beforehand,
    // as they are folded in here.
    const kq_cie_abc* pabc = nullptr;
    const kq_cie_common* pcie = cie_cs_common_abc(pcs, &pabc);
    if (!pcie) return kq_error_rangecheck;
    auto* pis = kq_alloc_struct_object<kq_imager_state>(mem, &st_imager_state, "kx_cie_to_xyz_alloc(imager state)");
    if (!pis) return kq_error_vmerror;
    std::memset(static_cast<void*>(pis), 0, sizeof *pis);
    *pis = kx_imager_state_template();
    pis->memory = mem;
    int code = kq_imager_state_initialize(pis, mem);
    if (code < 0) {
        kq_free_object(mem, pis, "kx_cie_to_xyz_alloc(imager state)");
        return code;
    }
    auto* pjc = kq_alloc_struct_object<kx_cie_joint_caches>(mem, &st_joint_caches, "kx_cie_to_xyz_free(joint caches)");
    if (!pjc) {
        // Undone in reverse order: first what the initialisation acquired, then the state itself.
        kq_imager_state_release(pis);
        kq_free_object(mem, pis, "kx_cie_to_xyz_alloc(imager state)");
        return kq_error_vmerror;
    }
    std::memset(static_cast<void*>(pjc), 0, sizeof *pjc);
    rc_init(pjc, mem, 1);
    // Only MatrixLMN is folded in, so the lookup ends at XYZ and never enters a dictionary's PQR
    // space.
    mult_caches(&pjc->DecodeLMN, pcie->caches.DecodeLMN, &pcie->MatrixLMN);
    pjc->skipDecodeLMN = 0;
    pjc->skipDecodeABC = pabc ? pabc->caches.skipABC : 0;
    pjc->remap_finish = kx_cie_xyz_remap_finish;
    pjc->cspace_id = pcs->id;
    // Marked complete for this space, so kx_cie_check_rendering accepts it without calling
    // kq_cie_jc_complete, which would fail for want of a dictionary.
    pjc->status = pjc->id_status = CIE_JC_STATUS_COMPLETED;
    pis->cie_joint_caches = pjc;
    pis->color_rendering = nullptr;
    // Tells kx_cie_check_rendering that the missing dictionary is intended; otherwise every colour
    // would come out as zero.
    pis->cie_to_xyz = 1;
    *ppis = pis;
    return 0;
}

void kx_cie_to_xyz_free(kq_imager_state* pis) {
    // Fetched first, because it is still needed for the last call, which frees the state that
    // holds it.
    kq_memory_t* mem = pis->memory;
    // Freed directly, as the record was made for this state alone with a count of 1. The pointer
    // is then cleared so that releasing the state does not reach the freed record.
    if (pis->cie_joint_caches) kq_free_object(mem, pis->cie_joint_caches, "kx_cie_to_xyz_free(joint caches)");
    pis->cie_joint_caches = nullptr;
    // Everything else the state holds goes with its references.
    kq_imager_state_release(pis);
    kq_free_object(mem, pis, "kx_cie_to_xyz_free(imager state)");
}

}  // namespace corvane
