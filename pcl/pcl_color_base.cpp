// Base colour spaces, the white erase space, colour rendering dictionaries
// and 3 × 3 matrices.
//
// Colorimetric RGB, CIE L*a*b* and luminance-chrominance bases carry their
// CIE-based ABC parameters (decode procedures, matrices, white point) with
// them.  The library space those parameters go into is made by
// `build_cie_library_space`, the one place that meets the CIE colour
// library; until that library provides CIE-based ABC spaces it makes a
// DeviceRGB space in their place.  The device converts colour itself, so the
// only configuration that reaches these spaces is the use-CIE path, and
// rendering dictionaries are built but never installed.
#include "pcl/pcl_color_base.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/state/state_color.h"
#include "pcl/pcl_color.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_state.h"

namespace corvane {

// Builds the counted base colour spaces that palettes draw on, together with the matrix arithmetic
// and decode procedures they need. pcl_cs_base_build_cspace allocates a base, stores ranges and
// gamma in its client data, lets the finish step for its type set the CIE parameters and attaches
// a library space, which pcl_cs_base_install passes to the graphics state. Bases and rendering
// dictionaries can be shared between slots, so a change to one first gives the slot an object of
// its own. pcl_cs_base_init has to run before the first white space is built.
const kq_struct_type_t st_cs_base_t = kq_make_struct_type<pcl_cs_base_t>("pcl base color space");
const kq_struct_type_t st_crd_t = kq_make_struct_type<pcl_crd_t>("pcl color rendering dictionary");

// ---- Matrices -------------------------------------------------------------------------

void pcl_vec3_xform(const pcl_vec3_t* v, pcl_vec3_t* out, const pcl_mtx3_t* m)
{
    // Vectors are rows here: out[j] is the sum of v[i] * a[3i + j], so row i of a matrix is what
    // input component i contributes. The local result lets out be the same vector as v.
    pcl_vec3_t r;
    for (int j = 0; j < 3; ++j)
        r.va[j] = v->va[0] * m->a[j] + v->va[1] * m->a[3 + j] + v->va[2] * m->a[6 + j];
    *out = r;
}

// Inverts by cofactors. A determinant of exactly 0 returns a range error and leaves out untouched;
// there is no tolerance for nearly singular matrices. out may be m itself, since m is no longer
// read once the determinant is known.
int pcl_mtx3_invert(const pcl_mtx3_t* m, pcl_mtx3_t* out)
{
    const double* a = m->a;
    double c[9];
    c[0] = a[4] * a[8] - a[5] * a[7];
    c[1] = a[5] * a[6] - a[3] * a[8];
    c[2] = a[3] * a[7] - a[4] * a[6];
    c[3] = a[2] * a[7] - a[1] * a[8];
    c[4] = a[0] * a[8] - a[2] * a[6];
    c[5] = a[1] * a[6] - a[0] * a[7];
    c[6] = a[1] * a[5] - a[2] * a[4];
    c[7] = a[2] * a[3] - a[0] * a[5];
    c[8] = a[0] * a[4] - a[1] * a[3];
    // Expanded along the first row, whose cofactors are c[0] to c[2].
    const double det = a[0] * c[0] + a[1] * c[1] + a[2] * c[2];
    if (det == 0)
        return kq_error_rangecheck;
    // The inverse is the transposed cofactor matrix over the determinant.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out->a[3 * i + j] = c[3 * j + i] / det;
    return 0;
}

// With row vectors the product applies a first and then b. The local result allows out to be
// either operand.
void pcl_mtx3_mul(const pcl_mtx3_t* a, const pcl_mtx3_t* b, pcl_mtx3_t* out)
{
    pcl_mtx3_t r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.a[3 * i + j] = a->a[3 * i] * b->a[j] + a->a[3 * i + 1] * b->a[3 + j] + a->a[3 * i + 2] * b->a[6 + j];
    *out = r;
}

void pcl_mtx3_add(const pcl_mtx3_t* a, const pcl_mtx3_t* b, pcl_mtx3_t* out)
{
    for (int i = 0; i < 9; ++i)
        out->a[i] = a->a[i] + b->a[i];
}

void pcl_mtx3_sub(const pcl_mtx3_t* a, const pcl_mtx3_t* b, pcl_mtx3_t* out)
{
    for (int i = 0; i < 9; ++i)
        out->a[i] = a->a[i] - b->a[i];
}

void pcl_vec3_add(const pcl_vec3_t* a, const pcl_vec3_t* b, pcl_vec3_t* out)
{
    for (int i = 0; i < 3; ++i)
        out->va[i] = a->va[i] + b->va[i];
}

void pcl_vec3_sub(const pcl_vec3_t* a, const pcl_vec3_t* b, pcl_vec3_t* out)
{
    for (int i = 0; i < 3; ++i)
        out->va[i] = a->va[i] - b->va[i];
}

void pcl_mtx3_convert_to_kq(const pcl_mtx3_t* m, pcl_kq_matrix3_t* m3)
{
    // Row i of the PCL matrix becomes cu, cv or cw, the contribution of one input component, so
    // both forms describe the same mapping. Values are narrowed from double to float.
    for (int j = 0; j < 3; ++j) {
        m3->cu[j] = static_cast<float>(m->a[j]);
        m3->cv[j] = static_cast<float>(m->a[3 + j]);
        m3->cw[j] = static_cast<float>(m->a[6 + j]);
    }
    // Cleared even for a matrix that happens to be the identity; pcl_mtx3_convert_from_kq then
    // simply reads the coefficients.
    m3->is_identity = false;
}

void pcl_mtx3_convert_from_kq(pcl_mtx3_t* m, const pcl_kq_matrix3_t* m3)
{
    // The flag takes precedence: the coefficients are not looked at when it is set.
    if (m3->is_identity) {
        *m = pcl_mtx3_t{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        return;
    }
    for (int j = 0; j < 3; ++j) {
        m->a[j] = m3->cu[j];
        m->a[3 + j] = m3->cv[j];
        m->a[6 + j] = m3->cw[j];
    }
}

// ---- Defaults -------------------------------------------------------------------------

const float pcl_colmet_range_default[6] = {0, 1, 0, 1, 0, 1};
const float pcl_cielab_range_default[6] = {0, 100, -100, 100, -100, 100};
// The limits follow from pcl_lumchrom_xform_default: its second row reaches 0.89 for pure blue and
// -0.89 for yellow, its third 0.7 for pure red and -0.7 for cyan.
const float pcl_lumchrom_range_default[6] = {0, 1, -0.89f, 0.89f, -0.7f, 0.7f};
const float pcl_chroma_default[8] = {0.64f, 0.34f, 0.31f, 0.595f, 0.155f, 0.07f, 0.313f, 0.329f};
const float pcl_nonlin_default[6] = {1, 1, 1, 1, 1, 1};
// Each row makes one output from red, green and blue: luminance first, then blue minus luminance
// (1 - 0.11 = 0.89) and red minus luminance (1 - 0.3 = 0.7).
const float pcl_lumchrom_xform_default[9] = {0.3f, 0.59f, 0.11f, -0.3f, -0.59f, 0.89f, 0.7f, -0.59f, -0.11f};

// ---- Decode procedures -------------------------------------------------------------------

namespace {

// A lookup table's output for v (clamped to [0, 1] first, so that every
// value indexes inside the component's 256 entries).
float apply_lookup(const pcl_lookup_tbl_t* ptbl, float v, int comp)
{
    // Without a table v passes through unclamped.
    if (!ptbl)
        return v;
    const float c = std::clamp(v, 0.0f, 1.0f);
    // The index is cut, not rounded: 0.5 * 255 = 127.5 reads entry 127. The entry is then scaled
    // back to 0 to 1.
    return pcl_lookup_tbl_get_tbl(ptbl, comp)[static_cast<int>(c * 255)] / 255.0f;
}

float apply_gamma_gain(float v, const pcl_cs_client_data_t* pdata, int comp)
{
    if (pdata->inv_gamma[comp] != 1.0f)
        v = static_cast<float>(std::pow(v, pdata->inv_gamma[comp]));
    // Gain scales the distance from 1, so full intensity stays fixed: with a gain of 2, 0 becomes
    // 0.5 and 1 stays 1.
    if (pdata->inv_gain[comp] != 1.0f)
        v = 1.0f - (1.0f - v) * pdata->inv_gain[comp];
    return v;
}

}  // namespace

float colmet_DecodeABC(float v, const pcl_cs_client_data_t* pdata, const float*, int comp)
{
    v = apply_lookup(pdata->plktbl1, v, comp);
    // Held at 0 or more because a range may start below 0, and pow of a negative base with a
    // fractional exponent is NaN.
    v = std::max(0.0f, pdata->min_val[comp] + pdata->range[comp] * v);
    return apply_gamma_gain(v, pdata, comp);
}

float lab_DecodeABC(float v, const pcl_cs_client_data_t* pdata, const float*, int comp)
{
    v = apply_lookup(pdata->plktbl1, v, comp);
    v = pdata->min_val[comp] + pdata->range[comp] * v;
    // The first half of the CIE L*a*b* decoding: L* = 100 gives 1, a* = 100 gives 0.2 and b* = 100
    // gives 0.5. MatrixABC then combines the three, and lab_DecodeLMN finishes the conversion.
    return comp == 0 ? (v + 16) / 116 : comp == 1 ? v / 500 : v / 200;
}

float lab_DecodeLMN(float v, const pcl_cs_client_data_t*, const float white[3], int comp)
{
    float t = v;
    // The limit is 6/29, where the cube and the straight line meet: both give 216/24389, about
    // 0.00886. L* = 0 arrives as 16/116 = 4/29 and so gives exactly 0.
    if (t > 0.20689655172413793f)
        t = t * t * t;
    else
        t = (29 * t - 4) * 108 / 24389;
    return t * white[comp];
}

float lumchrom_DecodeABC(float v, const pcl_cs_client_data_t* pdata, const float*, int comp)
{
    v = apply_lookup(pdata->plktbl1, v, comp);
    // Not clamped, since the two chrominance components are signed: with the default range -0.89
    // to 0.89, v = 0.5 gives 0.
    return pdata->min_val[comp] + pdata->range[comp] * v;
}

float lumchrom_DecodeLMN(float v, const pcl_cs_client_data_t* pdata, const float*, int comp)
{
    // Runs after MatrixABC has turned the components back into red, green and blue, so the second
    // table works on primaries while the first works on the encoded components.
    v = apply_lookup(pdata->plktbl2, v, comp);
    v = apply_gamma_gain(v, pdata, comp);
    // The matrix can produce values outside 0 to 1; the result has to match the RangeLMN set by
    // finish_lumchrom_cspace.
    return std::clamp(v, 0.0f, 1.0f);
}

// ---- Conversion matrix --------------------------------------------------------------------

int pcl_build_conversion_mtx(const float chroma[8], pcl_mtx3_t* pmtx, pcl_vec3_t* pwhite)
{
    pcl_mtx3_t m;
    // Each row is one primary's XYZ scaled to Y = 1. The default red, x = 0.64 and y = 0.34, gives
    // about 1.88, 1, 0.06.
    for (int i = 0; i < 3; ++i) {
        const double x = chroma[2 * i], y = chroma[2 * i + 1];
        m.a[3 * i] = x / y;
        m.a[3 * i + 1] = 1;
        m.a[3 * i + 2] = (1 - x - y) / y;
    }
    pcl_mtx3_t inv;
    // Fails when the three primaries lie on one line, as they then span no colour space. The
    // outputs are written only on success.
    const int code = pcl_mtx3_invert(&m, &inv);
    if (code < 0)
        return code;
    const double xw = chroma[6], yw = chroma[7];
    const pcl_vec3_t w{{xw / yw, 1, (1 - xw - yw) / yw}};
    pcl_vec3_t s;
    // Solves for the amount of each primary that together makes white: s times m equals w.
    pcl_vec3_xform(&w, &s, &inv);
    // Scaling each row by its amount makes the input 1, 1, 1 come out as the white point.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m.a[3 * i + j] *= s.va[i];
    *pmtx = m;
    *pwhite = w;
    return 0;
}

// ---- Base spaces -------------------------------------------------------------------------

namespace {

// The library space of a CIE-based base from its parameters.  The CIE colour
// library does not yet provide CIE-based ABC spaces, so DeviceRGB stands in;
// the parameters stay with the base for the day it does.
int build_cie_library_space(pcl_cs_base_t* pbase, kq_memory_t* memory)
{
    // Overwrites the pointer without a release, so the base must not hold a library space yet.
    pbase->pcspace = kq_cspace_new_DeviceRGB(memory);
    return pbase->pcspace ? 0 : kq_error_vmerror;
}

// Called when the count reaches 0, and directly by builders that give up on a base before handing
// it out. The references held by the record go first, then the record itself.
void free_base_cspace(kq_memory_t* memory, void* object, const char* cname)
{
    auto* pbase = static_cast<pcl_cs_base_t*>(object);
    rc_decrement_cs(pbase->pcspace, "free_base_cspace");
    rc_decrement(pbase->client_data.plktbl1, "pcl_lookup_tbl_release");
    rc_decrement(pbase->client_data.plktbl2, "pcl_lookup_tbl_release");
    kq_free_object(memory, pbase, cname);
}

// A new base of type t with its library space (none yet for CIE types,
// which the finish procedures add).  -25 when short.
int alloc_base_cspace(pcl_cs_base_t** ppbase, int type, kq_memory_t* memory)
{
    *ppbase = nullptr;
    auto* pbase = kq_alloc_struct_object<pcl_cs_base_t>(memory, &st_cs_base_t, "allocate pcl base color space");
    if (!pbase)
        return kq_error_vmerror;
    rc_init_free(pbase, memory, 1, free_base_cspace);
    pbase->type = type;
    // 1 means no correction. Types that never call set_nonlin keep these values, and
    // apply_gamma_gain skips them.
    for (int i = 0; i < 3; ++i)
        pbase->client_data.inv_gamma[i] = pbase->client_data.inv_gain[i] = 1.0f;
    // White is -1 and so falls under this test along with RGB and CMY; it gets gray, both others
    // DeviceRGB.
    if (type < pcl_cspace_Colorimetric) {
        pbase->pcspace = type == pcl_cspace_White ? kq_cspace_new_DeviceGray(memory) : kq_cspace_new_DeviceRGB(memory);
        if (!pbase->pcspace) {
            kq_free_object(memory, pbase, "allocate pcl base color space");
            return kq_error_vmerror;
        }
    }
    *ppbase = pbase;
    return 0;
}

void set_range(pcl_cs_client_data_t* pdata, const float minmax[6])
{
    for (int i = 0; i < 3; ++i) {
        pdata->min_val[i] = minmax[2 * i];
        // Stored as minimum and width, so that decoding is min + range * v: -100 to 100 becomes
        // -100 and 200.
        pdata->range[i] = minmax[2 * i + 1] - minmax[2 * i];
    }
}

void set_nonlin(pcl_cs_client_data_t* pdata, const float nonlin[6])
{
    for (int i = 0; i < 3; ++i) {
        const float gamma = nonlin[2 * i], gain = nonlin[2 * i + 1];
        // Reciprocals are kept so that decoding needs no division; 2.2 becomes about 0.45. A gamma
        // or gain of 0 counts as 1, which avoids dividing by zero.
        pdata->inv_gamma[i] = gamma == 0 ? 1.0f : 1.0f / gamma;
        pdata->inv_gain[i] = gain == 0 ? 1.0f : 1.0f / gain;
    }
}

// Sets RangeLMN to run from 0 to the white point, which suits a base whose LMN values are already
// XYZ. Bases with other LMN values must replace the range afterwards.
void set_white(pcl_cie_abc_params_t* pcie, const pcl_vec3_t& w)
{
    for (int i = 0; i < 3; ++i) {
        pcie->WhitePoint[i] = static_cast<float>(w.va[i]);
        pcie->RangeLMN[2 * i] = 0;
        pcie->RangeLMN[2 * i + 1] = static_cast<float>(w.va[i]);
    }
}

const pcl_kq_matrix3_t identity3 = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, true};

int finish_colmet_cspace(pcl_cs_base_t* pbase, const pcl_cid_data_t* pcid)
{
    // A short form has no valid long data in its union, so the defaults are used instead.
    const float* chroma = pcl_cid_is_long(pcid) ? pcid->u.col.chroma : pcl_chroma_default;
    pcl_mtx3_t m;
    pcl_vec3_t w;
    const int code = pcl_build_conversion_mtx(chroma, &m, &w);
    if (code < 0)
        return code;
    pcl_cie_abc_params_t& cie = pbase->cie;
    cie.DecodeABC = colmet_DecodeABC;
    cie.DecodeLMN = nullptr;
    // One matrix takes the decoded primaries straight to XYZ, so the LMN stage has nothing left to
    // do: no decode procedure and an identity matrix.
    pcl_mtx3_convert_to_kq(&m, &cie.MatrixABC);
    cie.MatrixLMN = identity3;
    set_white(&cie, w);
    return 0;
}

int finish_lab_cspace(pcl_cs_base_t* pbase, const pcl_cid_data_t*)
{
    pcl_cie_abc_params_t& cie = pbase->cie;
    cie.DecodeABC = lab_DecodeABC;
    cie.DecodeLMN = lab_DecodeLMN;
    // The first component feeds all three outputs, the second is added to the first output and the
    // third is subtracted from the last, as the L*a*b* formulas require.
    cie.MatrixABC = pcl_kq_matrix3_t{{1, 1, 1}, {1, 0, 0}, {0, 0, -1}, false};
    cie.MatrixLMN = identity3;
    const pcl_vec3_t w{{0.9504, 1.0, 1.0889}};
    set_white(&cie, w);
    // Has to follow set_white, which would otherwise leave the white point as the upper limit.
    for (int i = 0; i < 6; ++i)   // the library's default range
        cie.RangeLMN[i] = (i & 1) ? 1.0f : 0.0f;
    return 0;
}

int finish_lumchrom_cspace(pcl_cs_base_t* pbase, const pcl_cid_data_t* pcid)
{
    const bool is_long = pcl_cid_is_long(pcid);
    const float* xform = is_long ? pcid->u.lum.matrix : pcl_lumchrom_xform_default;
    const float* chroma = is_long ? pcid->u.lum.chroma : pcl_chroma_default;
    pcl_mtx3_t t, inv;
    // Transposed because the configuration's matrix gives one output per row, while the helpers
    // here multiply row vectors.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t.a[3 * i + j] = xform[3 * j + i];
    // The configured matrix goes from primaries to luminance-chrominance; decoding needs the way
    // back. A singular matrix ends the build with a range error.
    int code = pcl_mtx3_invert(&t, &inv);
    if (code < 0)
        return code;
    pcl_mtx3_t m;
    pcl_vec3_t w;
    if ((code = pcl_build_conversion_mtx(chroma, &m, &w)) < 0)
        return code;
    pcl_cie_abc_params_t& cie = pbase->cie;
    // Decoding runs in two stages: the inverse leads to red, green and blue, lumchrom_DecodeLMN
    // corrects those, and MatrixLMN takes them to XYZ.
    pcl_mtx3_convert_to_kq(&inv, &cie.MatrixABC);
    pcl_mtx3_convert_to_kq(&m, &cie.MatrixLMN);
    cie.DecodeABC = lumchrom_DecodeABC;
    cie.DecodeLMN = lumchrom_DecodeLMN;
    set_white(&cie, w);
    // LMN values are primaries here, not XYZ, so the range from set_white is replaced by 0 to 1.
    for (int i = 0; i < 6; ++i)
        cie.RangeLMN[i] = (i & 1) ? 1.0f : 0.0f;
    return 0;
}

using finish_proc_t = int (*)(pcl_cs_base_t*, const pcl_cid_data_t*);
// Indexed by pcl_cspace_type_t. Device types need no entry because alloc_base_cspace has already
// given them a library space.
const finish_proc_t finish_cspace[pcl_cspace_num] = {
    nullptr,                  // device RGB
    nullptr,                  // device CMY
    finish_colmet_cspace,     // colorimetric RGB
    finish_lab_cspace,        // CIE L*a*b*
    finish_lumchrom_cspace,   // luminance-chrominance
};

}  // namespace

int pcl_cs_base_build_cspace(pcl_cs_base_t** ppbase, const pcl_cid_data_t* pcid, kq_memory_t* memory)
{
    const int type = pcl_cid_get_cspace(pcid);
    // The old base goes before anything can fail, so after an error the slot is null and does not
    // keep the previous space.
    pcl_obj_release(*ppbase, "build base pcl color space");
    if (type < 0 || type >= pcl_cspace_num)
        return kq_error_rangecheck;
    pcl_cs_base_t* pbase = nullptr;
    int code = alloc_base_cspace(&pbase, type, memory);
    if (code < 0)
        return code;
    const bool is_long = pcl_cid_is_long(pcid);
    pcl_cs_client_data_t* pdata = &pbase->client_data;
    switch (type) {
    case pcl_cspace_Colorimetric:
        set_range(pdata, is_long ? pcid->u.col.minmax : pcl_colmet_range_default);
        set_nonlin(pdata, is_long ? pcid->u.col.nonlin : pcl_nonlin_default);
        break;
    case pcl_cspace_CIELab:
        set_range(pdata, is_long ? pcid->u.lab.minmax : pcl_cielab_range_default);
        break;
    case pcl_cspace_LumChrom:
        set_range(pdata, is_long ? pcid->u.lum.minmax : pcl_lumchrom_range_default);
        set_nonlin(pdata, is_long ? pcid->u.lum.nonlin : pcl_nonlin_default);
        break;
    default:
        break;
    }
    // The finish step comes first, so the CIE parameters are complete when the library space is
    // made from them.
    if (finish_cspace[type]) {
        code = finish_cspace[type](pbase, pcid);
        if (code >= 0)
            code = build_cie_library_space(pbase, memory);
        if (code < 0) {
            // The new base is not in the slot yet and nobody else holds it, so it is freed
            // directly.
            free_base_cspace(memory, pbase, "build base pcl color space");
            return code;
        }
    }
    *ppbase = pbase;
    return 0;
}

int pcl_cs_base_build_white_cspace(pcl_state_t* pcs, pcl_cs_base_t** ppbase, kq_memory_t* memory)
{
    // Built once and then shared. The state keeps a reference of its own, so the white base
    // outlives the slots that use it.
    if (!pcs->pwhite_cs) {
        const int code = alloc_base_cspace(&pcs->pwhite_cs, pcl_cspace_White, memory);
        if (code < 0)
            return code;
    }
    pcl_obj_copy_from(*ppbase, pcs->pwhite_cs, "pcl_cs_base_copy_from");
    return 0;
}

namespace {

// A private copy of a shared base: same type, client data and CIE
// parameters, a library space of its own.
int unshare_base_cspace(pcl_cs_base_t** ppbase)
{
    pcl_cs_base_t* pold = *ppbase;
    // A sole owner may change the base in place; only a shared one is copied.
    if (pold->rc.ref_count <= 1)
        return 0;
    kq_memory_t* memory = pold->rc.memory;
    pcl_cs_base_t* pnew = nullptr;
    int code = alloc_base_cspace(&pnew, pold->type, memory);
    if (code < 0)
        return code;
    pnew->client_data = pold->client_data;
    pnew->cie = pold->cie;
    // The struct copy above duplicated the table pointers, so the new base must count its own
    // references before anything can free it.
    rc_increment(pnew->client_data.plktbl1);
    rc_increment(pnew->client_data.plktbl2);
    // Device types got their library space from alloc_base_cspace; CIE types still need one. On
    // failure free_base_cspace also gives back the table references just taken.
    if (pold->type >= pcl_cspace_Colorimetric && (code = build_cie_library_space(pnew, memory)) < 0) {
        free_base_cspace(memory, pnew, "pcl_cs_base_unshare");
        return code;
    }
    rc_decrement(pold, "pcl_cs_base_unshare");
    *ppbase = pnew;
    return 0;
}

}  // namespace

// Returns 1 when the tables were updated, 0 when the request does not apply and a negative code on
// failure. A null table clears both stages.
int pcl_cs_base_update_lookup_tbl(pcl_cs_base_t** ppbase, pcl_lookup_tbl_t* plktbl)
{
    pcl_cs_base_t* pbase = *ppbase;
    pcl_lookup_tbl_t* ptbl1 = pbase->client_data.plktbl1;
    pcl_lookup_tbl_t* ptbl2 = pbase->client_data.plktbl2;
    if (plktbl) {
        const int b = pcl_lookup_tbl_get_cspace(plktbl), a = pbase->type;
        // Tables for device spaces are not kept here, and a table may not be for a higher-numbered
        // space than the base. A colorimetric base (2) therefore ignores a luminance-chrominance
        // table (4).
        if (b <= pcl_cspace_CMY || b > a)
            return 0;
        // True only for a colorimetric table on a luminance-chrominance base, whose primaries
        // appear in the LMN stage. Every other accepted pair uses the first table.
        if (a != pcl_cspace_CIELab && b != pcl_cspace_CIELab && a != b)
            ptbl2 = plktbl;
        else
            ptbl1 = plktbl;
    } else {
        if (!ptbl1 && !ptbl2)
            return 0;
        ptbl1 = ptbl2 = nullptr;
    }
    // Done only once a change is certain, so ignored requests cause no copy. The table pointers
    // taken above stay valid, since both the old and the new base hold references to them.
    const int code = unshare_base_cspace(ppbase);
    if (code < 0)
        return code;
    pbase = *ppbase;
    pcl_obj_copy_from(pbase->client_data.plktbl1, ptbl1, "pcl_lookup_tbl_copy_from");
    pcl_obj_copy_from(pbase->client_data.plktbl2, ptbl2, "pcl_lookup_tbl_copy_from");
    return 1;
}

int pcl_cs_base_install(pcl_cs_base_t** ppbase, pcl_state_t* pcs)
{
    // Only the library space is passed on; client data and CIE parameters stay with the base.
    return kq_setcolorspace(pcs->pgs, (*ppbase)->pcspace);
}

// Clears the pointer without a release, so it is meant for a state that holds no white base yet.
void pcl_cs_base_init(pcl_state_t* pcs) { pcs->pwhite_cs = nullptr; }

// ---- Colour rendering dictionaries ------------------------------------------------------

const float dflt_WhitePoint[3] = {0.95f, 1.0f, 1.09f};
const float dflt_RangePQR[6] = {0, 1, 0, 1, 0, 1.09f};
const float dflt_MatrixLMN[9] = {3.51f, -1.07f, 0.06f, -1.74f, 1.98f, -0.2f, -0.54f, 0.04f, 1.05f};

float dflt_TransformPQR_proc(int i, float in, const float src_white_pqr[3], const float dst_white_pqr[3])
{
    // Scales each component so that the source white lands on the destination white: 0.5 with a
    // source white of 1 and a destination white of 0.95 gives 0.475.
    return in * dst_white_pqr[i] / src_white_pqr[i];
}

namespace {

void free_crd(kq_memory_t* memory, void* object, const char* cname)
{
    kq_free_object(memory, object, cname);
}

int alloc_crd(pcl_crd_t** ppcrd, kq_memory_t* memory)
{
    auto* pcrd = kq_alloc_struct_object<pcl_crd_t>(memory, &st_crd_t, "pcl allocate CRD");
    if (!pcrd)
        return kq_error_vmerror;
    // The new dictionary starts with one reference, which belongs to the caller's slot.
    rc_init_free(pcrd, memory, 1, free_crd);
    pcrd->is_dflt_illum = 1;
    std::memcpy(pcrd->WhitePoint, dflt_WhitePoint, sizeof pcrd->WhitePoint);
    *ppcrd = pcrd;
    return 0;
}

}  // namespace

int pcl_crd_build_default_crd(pcl_state_t* pcs)
{
    // Repeated calls keep the existing dictionary.
    if (pcs->pcl_default_crd)
        return 0;
    return alloc_crd(&pcs->pcl_default_crd, pcs->memory);
}

int pcl_crd_set_view_illuminant(pcl_state_t*, pcl_crd_t** ppcrd, const float white[3])
{
    pcl_crd_t* pold = *ppcrd;
    pcl_crd_t* pcrd = pold;
    // A shared dictionary is replaced, so other holders keep their white point. The new one needs
    // no copy of the old, as the fields alloc_crd fills are both overwritten below.
    if (pold->rc.ref_count >= 2) {
        const int code = alloc_crd(&pcrd, pold->rc.memory);
        if (code < 0)
            return code;
        // Released only after the allocation succeeded, so a failure leaves the slot as it was.
        rc_decrement(pold, "pcl set viewing illuminant");
        *ppcrd = pcrd;
    }
    pcrd->is_dflt_illum = 0;
    std::memcpy(pcrd->WhitePoint, white, sizeof pcrd->WhitePoint);
    return 0;
}

int pcl_crd_set_crd(pcl_crd_t**, pcl_state_t*)
{
    // The device converts colour itself (pl_device_does_color_conversion
    // always answers yes): no rendering dictionary is installed.
    return 0;
}

}  // namespace corvane
