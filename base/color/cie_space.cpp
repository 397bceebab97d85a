// The parameter records of the CIE spaces: building with defaults, the
// lookup table of DEF(G) spaces, finalisation, the serialised form (the key
// by which a writer recognises a space it has written) and the colour-space
// type records.
#include <cstring>

#include "base/color/cie.h"
#include "base/color/color_remap.h"
#include "base/core/errors.h"
#include "base/stream/stream.h"

namespace corvane {

// Creates CIE-based colour spaces with default parameters, attaches lookup tables to them,
// releases them and writes them out as bytes. A build function gets a space and a zeroed,
// reference-counted parameter record from kx_build_cie_space, fills in defaults and then links the
// record into the space's params. For the DEF and DEFG kinds, kq_cie_defx_set_lookup_table
// supplies the table afterwards. The serialisers write the common part first, then what is
// particular to the kind, and stop at the first negative code. They read the sampled decode caches
// rather than the decode procedures, so the caches have to be filled before a space is serialised.
const kq_struct_type_t st_cie_common = kq_make_struct_type<kq_cie_common>("kq_cie_common");
const kq_struct_type_t st_cie_common_elements_t =
    kq_make_struct_type<kq_cie_common_elements_t>("kq_cie_common_elements_t");
const kq_struct_type_t st_cie_a = kq_make_struct_type<kq_cie_a>("kq_cie_a");
const kq_struct_type_t st_cie_abc = kq_make_struct_type<kq_cie_abc>("kq_cie_abc");
const kq_struct_type_t st_cie_def = kq_make_struct_type<kq_cie_def>("kq_cie_def");
const kq_struct_type_t st_cie_defg = kq_make_struct_type<kq_cie_defg>("kq_cie_defg");

// ---- Building ------------------------------------------------------------------------

void* kx_build_cie_space(kq_color_space** ppcs, const kq_color_space_type* type, const kq_struct_type_t* stype,
                         kq_memory_t* mem) {
    kq_color_space* pcs = kq_cspace_alloc(mem, type);
    if (!pcs) return nullptr;
    void* pdata = kq_alloc_struct(mem, stype, "kx_build_cie_space(data)");
    if (!pdata) {
        // Without a record the space is of no use, so its only reference is dropped before
        // reporting failure.
        rc_decrement(pcs, "kx_build_cie_space");
        return nullptr;
    }
    // Clearing has to come before rc_init, which would otherwise have its count wiped out. It also
    // gives known zero values to fields that the default setters do not touch, such as the caches.
    std::memset(pdata, 0, stype->ssize);
    // The cast relies on every CIE record beginning with the layout of kq_cie_common_elements_t;
    // final_cie depends on the same layout to find the count again.
    auto* elements = static_cast<kq_cie_common_elements_t*>(pdata);
    rc_init(elements, mem, 1);
    *ppcs = pcs;
    return pdata;
}

// Sets the part shared by the four kinds. The install_cspace pointer is left to the build
// functions, because it differs from kind to kind.
void kx_set_common_cie_defaults(kq_cie_common* pcommon, void* client_data) {
    pcommon->client_data = client_data;
    pcommon->RangeLMN = Range3_default;
    pcommon->DecodeLMN = DecodeLMN_default;
    pcommon->MatrixLMN = Matrix3_default;
    pcommon->WhitePoint = BlackPoint_default;
    pcommon->BlackPoint = BlackPoint_default;
}

void set_cie_abc_defaults(kq_cie_abc* pabc, void* client_data) {
    kx_set_common_cie_defaults(&pabc->common, client_data);
    pabc->RangeABC = Range3_default;
    pabc->DecodeABC = DecodeABC_default;
    pabc->MatrixABC = Matrix3_default;
}

// Describes an empty table: num_comps inputs, three output components, zero dimensions and no
// data. All four dims are cleared even when n is 3, so the unused one has a defined value.
void set_ctbl_defaults(kx_color_lookup_table* plktblp, int num_comps) {
    plktblp->n = num_comps;
    plktblp->dims[0] = plktblp->dims[1] = plktblp->dims[2] = plktblp->dims[3] = 0;
    plktblp->m = 3;
    plktblp->table = nullptr;
}

int kq_cspace_build_CIEA(kq_color_space** ppcs, void* client_data, kq_memory_t* mem) {
    auto* p = static_cast<kq_cie_a*>(kx_build_cie_space(ppcs, &kq_color_space_type_CIEA, &st_cie_a, mem));
    if (!p) return kq_error_vmerror;
    kx_set_common_cie_defaults(&p->common, client_data);
    p->common.install_cspace = kx_install_CIEA;
    p->RangeA = RangeA_default;
    p->DecodeA = DecodeA_default;
    p->MatrixA = MatrixA_default;
    (*ppcs)->params.cie_a = p;
    return 0;
}

int kq_cspace_build_CIEABC(kq_color_space** ppcs, void* client_data, kq_memory_t* mem) {
    auto* p = static_cast<kq_cie_abc*>(kx_build_cie_space(ppcs, &kq_color_space_type_CIEABC, &st_cie_abc, mem));
    if (!p) return kq_error_vmerror;
    set_cie_abc_defaults(p, client_data);
    p->common.install_cspace = kx_install_CIEABC;
    (*ppcs)->params.cie_abc = p;
    return 0;
}

// A DEF record is also usable as an ABC record, so the ABC defaults, which include the common
// ones, go in first and the DEF stage is added on top. The table stays empty until
// kq_cie_defx_set_lookup_table is called.
int kq_cspace_build_CIEDEF(kq_color_space** ppcs, void* client_data, kq_memory_t* mem) {
    auto* p = static_cast<kq_cie_def*>(kx_build_cie_space(ppcs, &kq_color_space_type_CIEDEF, &st_cie_def, mem));
    if (!p) return kq_error_vmerror;
    set_cie_abc_defaults(p, client_data);
    p->common.install_cspace = kx_install_CIEDEF;
    p->RangeDEF = Range3_default;
    p->DecodeDEF = DecodeDEF_default;
    p->RangeHIJ = Range3_default;
    set_ctbl_defaults(&p->Table, 3);
    (*ppcs)->params.cie_def = p;
    return 0;
}

int kq_cspace_build_CIEDEFG(kq_color_space** ppcs, void* client_data, kq_memory_t* mem) {
    auto* p = static_cast<kq_cie_defg*>(kx_build_cie_space(ppcs, &kq_color_space_type_CIEDEFG, &st_cie_defg, mem));
    if (!p) return kq_error_vmerror;
    set_cie_abc_defaults(p, client_data);
    p->common.install_cspace = kx_install_CIEDEFG;
    p->RangeDEFG = Range4_default;
    p->DecodeDEFG = DecodeDEFG_default;
    p->RangeHIJK = Range4_default;
    set_ctbl_defaults(&p->Table, 4);
    (*ppcs)->params.cie_defg = p;
    return 0;
}

// Checks everything before changing anything, so a rangecheck leaves the previous table in place.
// Other kinds of space are refused. A null ptable is accepted and records the dimensions without
// data.
int kq_cie_defx_set_lookup_table(kq_color_space* pcs, const int* pdims, const kq_const_string* ptable) {
    kx_color_lookup_table* t;
    int n;
    switch (kq_color_space_get_index(pcs)) {
    case kq_color_space_index_CIEDEFG: t = &pcs->params.cie_defg->Table; n = 4; break;
    case kq_color_space_index_CIEDEF: t = &pcs->params.cie_def->Table; n = 3; break;
    default: return kq_error_rangecheck;
    }
    for (int i = 0; i < n; ++i)
        if (pdims[i] < 1 || pdims[i] > 65535) return kq_error_rangecheck;
    if (ptable) {
        // Every string must hold its whole slice of the table.
        const std::uint64_t count = n == 4 ? std::uint64_t(pdims[0]) * std::uint64_t(pdims[1]) : std::uint64_t(pdims[0]);
        // The last two dimensions times m give the bytes in one string; the leading ones give the
        // number of strings. A DEF table of 9 x 9 x 9 needs 9 strings of 9 * 9 * 3 = 243 bytes,
        // and a DEFG table of 5 x 5 x 5 x 5 needs 25 strings of 75. The 64-bit arithmetic matters:
        // 65535 * 65535 * 3 does not fit in 32 bits.
        const std::uint64_t bytes = std::uint64_t(pdims[n - 2]) * std::uint64_t(pdims[n - 1]) * std::uint64_t(t->m);
        for (std::uint64_t i = 0; i < count; ++i)
            if (!ptable[i].data || ptable[i].size < bytes) return kq_error_rangecheck;
    }
    for (int i = 0; i < n; ++i) t->dims[i] = pdims[i];
    // Only the pointer is kept, so the string array and its bytes must outlive their use through
    // this record.
    t->table = ptable;
    return 0;
}

// ---- Finalisation ----------------------------------------------------------------------------

namespace {
void final_cie(kq_color_space* pcs, const char* cname, const char* adjust_cname) {
    // The ICC equivalent is a separate counted object, released and cleared independently of the
    // parameter record.
    if (pcs->icc_equivalent) {
        rc_decrement_cs(pcs->icc_equivalent, cname);
        pcs->icc_equivalent = nullptr;
    }
    // The params members share storage, so reading cie_abc yields the record whichever of the four
    // kinds this is. Only this space's reference is dropped; a record with other holders survives.
    auto* elements = reinterpret_cast<kq_cie_common_elements_t*>(pcs->params.cie_abc);
    rc_decrement(elements, adjust_cname);
    pcs->params.cie_abc = nullptr;
}
}  // namespace

void kx_final_CIEA(kq_color_space* pcs) { final_cie(pcs, "kx_final_CIEA", "kx_adjust_cspace_CIEA"); }
void kx_final_CIEABC(kq_color_space* pcs) { final_cie(pcs, "kx_final_CIEABC", "kx_adjust_cspace_CIEABC"); }
void kx_final_CIEDEF(kq_color_space* pcs) { final_cie(pcs, "kx_final_CIEDEF", "kx_adjust_cspace_CIEDEF"); }
void kx_final_CIEDEFG(kq_color_space* pcs) { final_cie(pcs, "kx_final_CIEDEFG", "kx_adjust_cspace_CIEDEFG"); }

// ---- Serialised form ------------------------------------------------------------------------

namespace {
// Turns a short write into an ioerror, so callers need only test for a negative code.
int put(stream* s, const void* data, std::uint32_t n) {
    std::uint32_t written = 0;
    const int code = sputs(s, static_cast<const std::uint8_t*>(data), n, &written);
    if (code < 0) return code;
    return written == n ? 0 : kq_error_ioerror;
}
// Numbers go out in the machine's own byte order, so the bytes compare reliably only with those
// produced on the same kind of machine.
int put_int(stream* s, std::int32_t v) { return put(s, &v, 4); }
int put_floats(stream* s, const float* f, std::uint32_t n) { return put(s, f, n * 4); }
int put_matrix(stream* s, const kq_matrix3& m) {
    // Copying into a plain array fixes the order as cu, cv, cw, whatever the layout of the matrix
    // struct. With the identity flag a matrix takes 36 + 4 = 40 bytes.
    const float f[9] = {m.cu.u, m.cu.v, m.cu.w, m.cv.u, m.cv.v, m.cv.w, m.cw.u, m.cw.v, m.cw.w};
    const int code = put_floats(s, f, 9);
    return code < 0 ? code : put_int(s, m.is_identity);
}
int put_ranges(stream* s, const kq_range* r, int n) {
    for (int i = 0; i < n; ++i) {
        const float f[2] = {r[i].rmin, r[i].rmax};
        const int code = put_floats(s, f, 2);
        if (code < 0) return code;
    }
    return 0;
}
int put_vector(stream* s, const kq_vector3& v) {
    const float f[3] = {v.u, v.v, v.w};
    return put_floats(s, f, 3);
}
}  // namespace

// An identity cache is written as its flag alone, since its samples add nothing. Otherwise the
// flag is followed by the sample count and the samples. Two different procedures that sample to
// the same values therefore give the same bytes.
int kx_serialize_cie_cache(const cie_cache_floats* pcache, stream* s) {
    int code = put_int(s, pcache->params.is_identity);
    if (code < 0 || pcache->params.is_identity) return code;
    if ((code = put_int(s, kx_cie_cache_size)) < 0) return code;
    return put_floats(s, pcache->values, kx_cie_cache_size);
}

// Writes n, the n dimensions and m, then each string as its length followed by its bytes. For a 9
// x 9 x 9 DEF table that is 3, 9, 9, 9, 3 and then nine length-and-data pairs. With no table set,
// output ends after m.
int kx_serialize_lookup_table(const kx_color_lookup_table* plktbl, stream* s) {
    int code;
    if ((code = put_int(s, plktbl->n)) < 0) return code;
    for (int i = 0; i < plktbl->n; ++i)
        if ((code = put_int(s, plktbl->dims[i])) < 0) return code;
    if ((code = put_int(s, plktbl->m)) < 0) return code;
    // Every string, so that spaces differing in any entry differ here.
    int count = 0;
    if (plktbl->table) count = plktbl->n == 4 ? plktbl->dims[0] * plktbl->dims[1] : plktbl->dims[0];
    for (int i = 0; i < count; ++i) {
        const kq_const_string& str = plktbl->table[i];
        if ((code = put_int(s, std::int32_t(str.size))) < 0) return code;
        if (str.size && (code = put(s, str.data, str.size)) < 0) return code;
    }
    return 0;
}

int kx_serialize_cie_common_elements(const kq_color_space* pcs, stream* s) {
    int code;
    // The type goes first, so that spaces of different kinds do not share a key merely because
    // their parameters match.
    if ((code = kx_serialize_cspace_type(pcs, s)) < 0) return code;
    const kq_cie_common* c = cie_cs_common_abc(pcs, nullptr);
    if ((code = put_ranges(s, c->RangeLMN.ranges, 3)) < 0) return code;
    for (const auto& cache : c->caches.DecodeLMN)
        if ((code = kx_serialize_cie_cache(&cache, s)) < 0) return code;
    if ((code = put_matrix(s, c->MatrixLMN)) < 0) return code;
    if ((code = put_vector(s, c->WhitePoint)) < 0) return code;
    return put_vector(s, c->BlackPoint);
}

int kx_serialize_CIEA(const kq_color_space* pcs, stream* s) {
    const kq_cie_a* p = pcs->params.cie_a;
    int code;
    if ((code = kx_serialize_cie_common_elements(pcs, s)) < 0) return code;
    if ((code = put_ranges(s, &p->RangeA, 1)) < 0) return code;
    if ((code = kx_serialize_cie_cache(&p->caches.DecodeA.floats, s)) < 0) return code;
    return put_vector(s, p->MatrixA);
}

int kx_serialize_CIEABC(const kq_color_space* pcs, stream* s) {
    const kq_cie_abc* p = pcs->params.cie_abc;
    int code;
    if ((code = kx_serialize_cie_common_elements(pcs, s)) < 0) return code;
    if ((code = put_ranges(s, p->RangeABC.ranges, 3)) < 0) return code;
    // The flag is written before the early return, which keeps the short form distinct from the
    // full one. When it is set, the ABC decode caches and MatrixABC are left out.
    if ((code = put_int(s, p->caches.skipABC)) < 0) return code;
    if (p->caches.skipABC) return 0;
    for (const auto& c : p->caches.DecodeABC.caches)
        if ((code = kx_serialize_cie_cache(&c.floats, s)) < 0) return code;
    return put_matrix(s, p->MatrixABC);
}

int kx_serialize_CIEDEF(const kq_color_space* pcs, stream* s) {
    const kq_cie_def* p = pcs->params.cie_def;
    int code;
    if ((code = kx_serialize_cie_common_elements(pcs, s)) < 0) return code;
    if ((code = put_ranges(s, p->RangeDEF.ranges, 3)) < 0) return code;
    for (const auto& c : p->caches_def.DecodeDEF)
        if ((code = kx_serialize_cie_cache(&c, s)) < 0) return code;
    if ((code = put_ranges(s, p->RangeHIJ.ranges, 3)) < 0) return code;
    return kx_serialize_lookup_table(&p->Table, s);
}

// Follows the same order as the DEF form, with four ranges and four input caches: input ranges,
// decode caches, table index ranges, then the table.
int kx_serialize_CIEDEFG(const kq_color_space* pcs, stream* s) {
    const kq_cie_defg* p = pcs->params.cie_defg;
    int code;
    if ((code = kx_serialize_cie_common_elements(pcs, s)) < 0) return code;
    if ((code = put_ranges(s, p->RangeDEFG.ranges, 4)) < 0) return code;
    for (const auto& c : p->caches_defg.DecodeDEFG)
        if ((code = kx_serialize_cie_cache(&c, s)) < 0) return code;
    if ((code = put_ranges(s, p->RangeHIJK.ranges, 4)) < 0) return code;
    return kx_serialize_lookup_table(&p->Table, s);
}

}  // namespace corvane
