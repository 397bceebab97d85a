// CIE caches: domains, sampling, linearity, vector caches, 3x3 matrices,
// the default and from-cache procedure tables and the registry of
// TransformPQR procedures that devices offer.
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/color/cie.h"
#include "base/core/errors.h"

namespace corvane {

// These defaults are the neutral stage settings: unit ranges, an identity matrix, and vectors that
// scale by one or sit at zero. They are shared constants, so a space that needs other values must
// hold its own copy.
const kq_range3 Range3_default = {{{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}}};
const kq_range4 Range4_default = {{{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}}};
const kq_range RangeA_default = {0.0f, 1.0f};
// The trailing 1 is the is_identity flag. It is written by hand because cie_matrix_init does not
// run on this constant, so it has to agree with the nine numbers before it.
const kq_matrix3 Matrix3_default = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1};
const kq_vector3 MatrixA_default = {1, 1, 1};
const kq_vector3 BlackPoint_default = {0, 0, 0};

// ---- Procedure tables --------------------------------------------------------------

namespace {
float common_identity(float v, const kq_cie_common*) { return v; }
// A procedure receives only the value and the parameter block, with no component index. Each
// component therefore needs its own function with the cache number fixed inside it, and the
// position in the table must match that number.
float lmn_from_cache_0(float v, const kq_cie_common* p) { return kq_cie_cached_value(v, &p->caches.DecodeLMN[0]); }
float lmn_from_cache_1(float v, const kq_cie_common* p) { return kq_cie_cached_value(v, &p->caches.DecodeLMN[1]); }
float lmn_from_cache_2(float v, const kq_cie_common* p) { return kq_cie_cached_value(v, &p->caches.DecodeLMN[2]); }

float abc_identity(float v, const kq_cie_abc*) { return v; }
// The ABC caches are vector caches, so the scalar samples are read from their floats member. The
// vecs entries already contain the matrix product and would be wrong here.
float abc_from_cache_0(float v, const kq_cie_abc* p) { return kq_cie_cached_value(v, &p->caches.DecodeABC.caches[0].floats); }
float abc_from_cache_1(float v, const kq_cie_abc* p) { return kq_cie_cached_value(v, &p->caches.DecodeABC.caches[1].floats); }
float abc_from_cache_2(float v, const kq_cie_abc* p) { return kq_cie_cached_value(v, &p->caches.DecodeABC.caches[2].floats); }

float a_identity(float v, const kq_cie_a*) { return v; }
float a_from_cache(float v, const kq_cie_a* p) { return kq_cie_cached_value(v, &p->caches.DecodeA.floats); }

float def_identity(float v, const kq_cie_def*) { return v; }
float def_from_cache_0(float v, const kq_cie_def* p) { return kq_cie_cached_value(v, &p->caches_def.DecodeDEF[0]); }
float def_from_cache_1(float v, const kq_cie_def* p) { return kq_cie_cached_value(v, &p->caches_def.DecodeDEF[1]); }
float def_from_cache_2(float v, const kq_cie_def* p) { return kq_cie_cached_value(v, &p->caches_def.DecodeDEF[2]); }

float defg_identity(float v, const kq_cie_defg*) { return v; }
float defg_from_cache_0(float v, const kq_cie_defg* p) { return kq_cie_cached_value(v, &p->caches_defg.DecodeDEFG[0]); }
float defg_from_cache_1(float v, const kq_cie_defg* p) { return kq_cie_cached_value(v, &p->caches_defg.DecodeDEFG[1]); }
float defg_from_cache_2(float v, const kq_cie_defg* p) { return kq_cie_cached_value(v, &p->caches_defg.DecodeDEFG[2]); }
float defg_from_cache_3(float v, const kq_cie_defg* p) { return kq_cie_cached_value(v, &p->caches_defg.DecodeDEFG[3]); }

float render_identity(float v, const kq_cie_render*) { return v; }
float EncodeLMN_cached_L(float v, const kq_cie_render* p) { return kq_cie_cached_value(v, &p->caches.EncodeLMN.caches[0].floats); }
float EncodeLMN_cached_M(float v, const kq_cie_render* p) { return kq_cie_cached_value(v, &p->caches.EncodeLMN.caches[1].floats); }
float EncodeLMN_cached_N(float v, const kq_cie_render* p) { return kq_cie_cached_value(v, &p->caches.EncodeLMN.caches[2].floats); }
float EncodeABC_cached_A(float v, const kq_cie_render* p) { return kq_cie_cached_value(v, &p->caches.EncodeABC[0].floats); }
float EncodeABC_cached_B(float v, const kq_cie_render* p) { return kq_cie_cached_value(v, &p->caches.EncodeABC[1].floats); }
float EncodeABC_cached_C(float v, const kq_cie_render* p) { return kq_cie_cached_value(v, &p->caches.EncodeABC[2].floats); }

frac render_table_identity(std::uint8_t b, const kq_cie_render*) { return byte2frac(b); }
// Entry b * 511 / 255 of the RenderTableT cache.
frac rtt_cached(std::uint8_t b, const kq_cie_render* p, int k) {
    // The byte is spread over the whole table in integer arithmetic, rounding down: 0 gives entry
    // 0, 128 gives 65408 / 255 = 256, and 255 gives exactly 511. Multiplying before dividing keeps
    // the precision.
    return p->caches.RenderTableT[k].values[b * (kx_cie_cache_size - 1) / 255];
}
frac RTT_cached_0(std::uint8_t b, const kq_cie_render* p) { return rtt_cached(b, p, 0); }
frac RTT_cached_1(std::uint8_t b, const kq_cie_render* p) { return rtt_cached(b, p, 1); }
frac RTT_cached_2(std::uint8_t b, const kq_cie_render* p) { return rtt_cached(b, p, 2); }
frac RTT_cached_3(std::uint8_t b, const kq_cie_render* p) { return rtt_cached(b, p, 3); }
}  // namespace

const kq_cie_common_proc3 DecodeLMN_default = {{common_identity, common_identity, common_identity}};
const kq_cie_common_proc3 DecodeLMN_from_cache = {{lmn_from_cache_0, lmn_from_cache_1, lmn_from_cache_2}};
const kq_cie_abc_proc3 DecodeABC_default = {{abc_identity, abc_identity, abc_identity}};
const kq_cie_abc_proc3 DecodeABC_from_cache = {{abc_from_cache_0, abc_from_cache_1, abc_from_cache_2}};
const kq_cie_a_proc DecodeA_default = {a_identity};
const kq_cie_a_proc DecodeA_from_cache = {a_from_cache};
const kq_cie_def_proc3 DecodeDEF_default = {{def_identity, def_identity, def_identity}};
const kq_cie_def_proc3 DecodeDEF_from_cache = {{def_from_cache_0, def_from_cache_1, def_from_cache_2}};
const kq_cie_defg_proc4 DecodeDEFG_default = {{defg_identity, defg_identity, defg_identity, defg_identity}};
const kq_cie_defg_proc4 DecodeDEFG_from_cache = {
    {defg_from_cache_0, defg_from_cache_1, defg_from_cache_2, defg_from_cache_3}};
const kq_cie_render_proc3 Encode_default = {{render_identity, render_identity, render_identity}};
const kq_cie_render_proc3 EncodeLMN_from_cache = {{EncodeLMN_cached_L, EncodeLMN_cached_M, EncodeLMN_cached_N}};
const kq_cie_render_proc3 EncodeABC_from_cache = {{EncodeABC_cached_A, EncodeABC_cached_B, EncodeABC_cached_C}};
const kq_cie_render_table_procs RenderTableT_default = {
    {render_table_identity, render_table_identity, render_table_identity, render_table_identity}};
const kq_cie_render_table_procs RenderTableT_from_cache = {{RTT_cached_0, RTT_cached_1, RTT_cached_2, RTT_cached_3}};

// The result goes through out and the return value is only a status, so this procedure reports 0
// for success. The component index, white and black point data and rendering dictionary do not
// affect it.
int tpqr_identity(int, float v, const kx_cie_wbsd*, const kq_cie_render*, float* out) {
    *out = v;
    return 0;
}
int tpqr_from_cache(int, float v, const kx_cie_wbsd*, const kq_cie_render*, float* out) {
    *out = v;
    return 0;
}
const kq_cie_transform_proc TransformPQR_default = {tpqr_identity, nullptr, {nullptr, 0}, nullptr};
const kq_cie_transform_proc TransformPQR_from_cache = {tpqr_from_cache, nullptr, {nullptr, 0}, nullptr};
const char TransformPQR_lookup_proc_name[] = "tpqr_lookup";

// ---- TransformPQR registry ------------------------------------------------------------

namespace {
// A registration is keyed by the pair of driver and name. Both arrays have the same size, which
// lets fits measure either string against the size of name alone.
struct tpqr_entry {
    char driver[64];
    char name[64];
    kq_cie_transform_proc_fn proc;
};
constexpr int tpqr_registry_size = 32;
// Entries from 0 up to tpqr_registry_count are filled and the rest are unused. Entries are never
// removed or moved, so the count only grows until it reaches tpqr_registry_size.
tpqr_entry tpqr_registry[tpqr_registry_size];
int tpqr_registry_count = 0;
// Guards both the array and its count. Registering and finding each hold it for the whole scan, so
// a lookup cannot see a half-written entry.
std::mutex tpqr_registry_lock;

// Refuses null, empty and overlong strings. The strict comparison leaves room for the terminator,
// so 63 characters is the longest accepted name, and the later strcpy calls depend on this check.
bool fits(const char* s) { return s && *s && std::strlen(s) < sizeof(tpqr_entry{}.name); }
}  // namespace

// Adds a procedure or replaces the one already stored under the same driver and name. Arguments
// are checked before the lock is taken, and a refused call leaves the registry unchanged.
int kq_cie_register_tpqr(const char* driver_name, const char* proc_name, kq_cie_transform_proc_fn proc) {
    if (!fits(driver_name) || !fits(proc_name) || !proc) return kq_error_rangecheck;
    std::lock_guard<std::mutex> hold(tpqr_registry_lock);
    for (int i = 0; i < tpqr_registry_count; ++i) {
        tpqr_entry& e = tpqr_registry[i];
        if (!std::strcmp(e.driver, driver_name) && !std::strcmp(e.name, proc_name)) {
            e.proc = proc;
            return 0;
        }
    }
    // The capacity test comes after the search, so an existing pair can still be given a new
    // procedure when all 32 entries are taken. Only a new pair gets the limit error.
    if (tpqr_registry_count == tpqr_registry_size) return kq_error_limitcheck;
    tpqr_entry& e = tpqr_registry[tpqr_registry_count++];
    std::strcpy(e.driver, driver_name);
    std::strcpy(e.name, proc_name);
    e.proc = proc;
    return 0;
}

// Both strings must match exactly, including case. The procedure pointer is returned by value, so
// the caller can use it after the lock is released; null means that no such pair is registered.
kq_cie_transform_proc_fn kq_cie_find_tpqr(const char* driver_name, const char* proc_name) {
    if (!driver_name || !proc_name) return nullptr;
    std::lock_guard<std::mutex> hold(tpqr_registry_lock);
    for (int i = 0; i < tpqr_registry_count; ++i) {
        const tpqr_entry& e = tpqr_registry[i];
        if (!std::strcmp(e.driver, driver_name) && !std::strcmp(e.name, proc_name)) return e.proc;
    }
    return nullptr;
}

// ---- Cache domains and lookups ----------------------------------------------------------

int kq_cie_cache_init(cie_cache_params* pcache, kx_sample_loop* pslp, const kq_range* domain, const char*) {
    // Sets up the mapping from input value to table entry and the matching sample loop. Both error
    // returns come before anything is written to pcache or pslp, so a refused domain leaves them
    // as they were.
    float A = domain->rmin, B = domain->rmax;
    if (!std::isfinite(A) || !std::isfinite(B)) return kq_error_rangecheck;
    // Only a domain that starts below 0 and reaches it needs widening. One starting at 0 already
    // has it on entry 0, and one wholly above or below 0 does not contain it.
    if (A < 0 && B >= 0) {
        // Widen the domain so that 0 falls exactly on entry k.
        const float R = -511.0f * A / (B - A);
        // For the domain [-1, 1], R is 255.5 and A + B is 0, so it rounds up to k = 256. That
        // leaves 256 steps below zero and 255 above it.
        const int k = (A + B < 0) ? int(std::floor(R)) : int(std::ceil(R));
        // A domain ending exactly at 0 puts 0 on the last entry, leaving no
        // step above it to widen by.
        if (k <= 0 || k >= 511) return kq_error_rangecheck;
        const float s1 = -A / float(k);
        const float s2 = B / float(511 - k);
        // Taking the larger step keeps both original ends inside the widened domain. With k = 256
        // on [-1, 1], s1 is 1/256 and s2 is 1/255, so s2 wins and the lower end moves out to about
        // -1.004.
        float step = s1 > s2 ? s1 : s2;
        // Round the step up to 15 significant bits so that multiples of it
        // are exact.
        int e = 0;
        // frexp yields a mantissa in [0.5, 1), so scaling by 2^15 and rounding up leaves an
        // integer of at most 32768. An entry number below 512 needs 9 bits, and 15 + 9 bits fit
        // the 24-bit significand of a float. Rounding down instead could cut off an end of the
        // domain.
        const float m = std::frexp(step, &e);
        step = float(std::ldexp(std::ceil(std::ldexp(double(m), 15)), e - 15));
        A = -float(k) * step;
        B = float(511 - k) * step;
    }
    pcache->base = A;
    // d is the distance between entries, and factor is its inverse, the number of entries per unit
    // of input: 511 for the domain [0, 1]. A domain of practically zero width gets factor 1 to
    // avoid dividing by zero.
    const double d = (double(B) - double(A)) / 511.0;
    pcache->factor = (d > -1e-30 && d < 1e-30) ? 1.0 : 511.0 / (double(B) - double(A));
    pslp->A = A;
    pslp->B = B;
    // N is the index of the last sample, not the number of samples: the table has N + 1 entries,
    // with A on entry 0 and B on entry N.
    pslp->N = kx_cie_cache_size - 1;
    return 0;
}

// Maps an input to the entry at or below it and clamps to the two ends, so the result can always
// index the table. With base 0 and factor 511, an input of 0.5 gives 255.5001 and so entry 255.
int kq_cie_cached_index(float x, const cie_cache_params* params) {
    // The small bias stops an input that belongs exactly on an entry from falling to the one
    // before it when rounding leaves the product a hair too low.
    const double t = (double(x) - params->base) * params->factor + 0.0001;
    // Written as a negated comparison so that a NaN also ends up on entry 0 instead of reaching
    // the conversion to int.
    if (!(t > 0)) return 0;
    if (t >= kx_cie_cache_size - 1) return kx_cie_cache_size - 1;
    return int(t);
}

float kq_cie_cached_value(float x, const cie_cache_floats* pcache) {
    return pcache->values[kq_cie_cached_index(x, &pcache->params)];
}

// Tests whether the samples lie on a straight line, so it must run after the values and the base
// and factor are filled in. When they do not, only is_linear is changed, and scale and origin keep
// their former contents.
void cache_set_linear(cie_cache_floats* pcf) {
    cie_cache_params& p = pcf->params;
    if (p.is_identity) {
        p.is_linear = 1;
        p.scale = 1.0f;
        p.origin = 0.0f;
        return;
    }
    const float origin = pcf->values[0];
    const float diff = pcf->values[kx_cie_cache_size - 1] - origin;
    // The line is drawn through the first and last samples, so those two fit by construction and
    // are skipped. One inner sample off by 1/1024 or more, in absolute terms, is enough to reject
    // the table.
    for (int i = 1; i < kx_cie_cache_size - 1; ++i) {
        const float line = origin + diff * float(i) / float(kx_cie_cache_size - 1);
        if (std::fabs(pcf->values[i] - line) >= 1.0f / 1024.0f) {
            p.is_linear = 0;
            return;
        }
    }
    p.is_linear = 1;
    p.origin = float(double(origin) - p.base);
    // Turns the rise over the whole table into a slope per unit of input. On the domain [0, 1], a
    // rise of 1 with factor 511 gives 1 * 511 / 511 = 1.
    p.scale = float(double(diff) * p.factor / double(kx_cie_cache_size - 1));
    // A line whose first sample equals the domain base and whose slope is 1 returns its input, so
    // it is marked as identity even if nobody declared it so.
    if (p.origin == 0.0f && std::fabs(p.scale - 1.0f) < 1e-5f) p.is_identity = 1;
}

void cache3_set_linear(kx_cie_vector_cache3* pc) {
    for (auto& c : pc->caches) cache_set_linear(&c.floats);
}

// Clamps the samples in place and leaves params alone. Linearity flags computed before the clamp
// may no longer describe the values, so the order of the two calls matters.
void cie_cache_restrict(cie_cache_floats* pcache, const kq_range* prange) {
    for (float& v : pcache->values) {
        if (v <= prange->rmin)
            v = prange->rmin;
        else if (v >= prange->rmax)
            v = prange->rmax;
    }
}

void kq_cie_cache_to_fracs(const cie_cache_floats* pfloats, cie_cache_fracs* pfracs) {
    // The small offset is added before int() cuts off the fraction. Nothing is clamped here, so
    // the samples must already be in a range that frac can hold.
    for (int i = 0; i < kx_cie_cache_size; ++i)
        pfracs->values[i] = frac(int((pfloats->values[i] + 1.0f / 65520.0f) * float(frac_1)));
    // The fraction table has the same entries as the float table, so the same base and factor find
    // the right one.
    pfracs->params = pfloats->params;
}

// Multiplies every sample by one matrix column. A matrix product then needs only one looked-up
// vector per component and their sum, with no multiplication at lookup time.
void cie_cache_mult(kx_cie_vector_cache* pcache, const kq_vector3* pvec, const cie_cache_floats* pcf,
                    float threshold) {
    const double factor = pcf->params.factor, base = pcf->params.base;
    pcache->vecs_params.base = float(base);
    pcache->vecs_params.factor = float(factor);
    // This is the input that falls on the last entry, for example 511 / 511 + 0 = 1 on the domain
    // [0, 1].
    pcache->vecs_params.limit = float(double(kx_cie_cache_size - 1) / factor + base);
    for (int i = 0; i < kx_cie_cache_size; ++i) {
        const float f = pcf->values[i];
        pcache->vecs[i] = {f * pvec->u, f * pvec->v, f * pvec->w};
    }
    // Interpolation range per output component: where adjacent entries
    // differ noticeably.
    for (int k = 0; k < 3; ++k) {
        int first = -1, last = -1;
        for (int i = 1; i < kx_cie_cache_size; ++i) {
            const float* a = &pcache->vecs[i - 1].u;
            const float* b = &pcache->vecs[i].u;
            const float x = a[k], y = b[k];
            const float mag = std::fabs(x) < std::fabs(y) ? std::fabs(x) : std::fabs(y);
            // The difference is judged relative to the smaller magnitude. If either neighbour is
            // 0, the bound is 0 as well, so any step away from zero counts as noticeable.
            if (std::fabs(x - y) > threshold * mag) {
                if (first < 0) first = i;
                last = i;
            }
        }
        kq_range& r = pcache->interpolation_ranges[k];
        // With no noticeable step the range is deliberately inverted, from one entry past the end
        // to one entry before the start. For base 0 and factor 511 that is about 1.002 down to
        // -0.002, so no input in the domain falls inside it.
        if (first < 0) {
            r.rmin = float(double(kx_cie_cache_size) / factor + base);
            r.rmax = float(-1.0 / factor + base);
        } else {
            // first and last name the upper entry of a differing pair, so the range starts one
            // entry earlier. With base 0 and factor 511, first = 100 and last = 200 give 99/511 to
            // 200/511, about 0.194 to 0.391.
            r.rmin = float(double(first - 1) / factor + base);
            r.rmax = float(double(last) / factor + base);
        }
    }
}

// For each output component, takes the smallest range that covers those of all three caches. When
// the caches share a domain, an inverted empty range never widens the result, because its ends lie
// outside any real one.
void cie_cache3_set_interpolation(kx_cie_vector_cache3* pc) {
    for (int k = 0; k < 3; ++k) {
        kq_range r = pc->caches[0].interpolation_ranges[k];
        for (int i = 1; i < 3; ++i) {
            const kq_range& o = pc->caches[i].interpolation_ranges[k];
            if (o.rmin < r.rmin) r.rmin = o.rmin;
            if (o.rmax > r.rmax) r.rmax = o.rmax;
        }
        pc->interpolation_ranges.ranges[k] = r;
    }
}

// Pairs input component 0 with column cu, 1 with cv and 2 with cw, as cie_mult3 does. The result
// is true only if the matrix and all three curves are identities, which relies on cache_set_linear
// and cie_matrix_init having set those flags. The vectors are filled in either way.
bool cie_cache_mult3(kx_cie_vector_cache3* pc, const kq_matrix3* pmat, float threshold) {
    cie_cache_mult(&pc->caches[0], &pmat->cu, &pc->caches[0].floats, threshold);
    cie_cache_mult(&pc->caches[1], &pmat->cv, &pc->caches[1].floats, threshold);
    cie_cache_mult(&pc->caches[2], &pmat->cw, &pc->caches[2].floats, threshold);
    cie_cache3_set_interpolation(pc);
    return pmat->is_identity && pc->caches[0].floats.params.is_identity &&
           pc->caches[1].floats.params.is_identity && pc->caches[2].floats.params.is_identity;
}

// ---- Matrices -------------------------------------------------------------------------------

void cie_mult3(const kq_vector3* in, const kq_matrix3* mat, kq_vector3* out) {
    // Copying the input first allows in and out to be the same vector; otherwise writing out->u
    // would spoil the next two sums.
    const float u = in->u, v = in->v, w = in->w;
    out->u = u * mat->cu.u + v * mat->cv.u + w * mat->cw.u;
    out->v = u * mat->cu.v + v * mat->cv.v + w * mat->cw.v;
    out->w = u * mat->cu.w + v * mat->cv.w + w * mat->cw.w;
}

// The comparison is exact, so a matrix that is merely close to identity is not flagged. Call it
// after changing any element by hand, since other code trusts the flag without looking at the
// numbers.
void cie_matrix_init(kq_matrix3* mat) {
    mat->is_identity = mat->cu.u == 1.0f && mat->cu.v == 0.0f && mat->cu.w == 0.0f && mat->cv.u == 0.0f &&
                       mat->cv.v == 1.0f && mat->cv.w == 0.0f && mat->cw.u == 0.0f && mat->cw.v == 0.0f &&
                       mat->cw.w == 1.0f;
}

// Each column of mb is sent through ma, so applying mc equals applying mb first and ma second. The
// product is built in a local, which lets mc be the same object as ma or mb.
void cie_matrix_mult3(const kq_matrix3* ma, const kq_matrix3* mb, kq_matrix3* mc) {
    kq_matrix3 r;
    cie_mult3(&mb->cu, ma, &r.cu);
    cie_mult3(&mb->cv, ma, &r.cv);
    cie_mult3(&mb->cw, ma, &r.cw);
    cie_matrix_init(&r);
    *mc = r;
}

void cie_matrix_transpose3(const kq_matrix3* in, kq_matrix3* out) {
    kq_matrix3 r;
    r.cu = {in->cu.u, in->cv.u, in->cw.u};
    r.cv = {in->cu.v, in->cv.v, in->cw.v};
    r.cw = {in->cu.w, in->cv.w, in->cw.w};
    // The flag can be copied because a matrix is an identity exactly when its transpose is.
    r.is_identity = in->is_identity;
    *out = r;
}

// Divides the cofactors by the determinant. For a diagonal of 2, 4 and 5 the determinant is 40 and
// the first cofactor 20, giving 0.5 as the first element. On failure out is left untouched.
int cie_matrix_invert(const kq_matrix3* in, kq_matrix3* out) {
    const float A = in->cu.u, B = in->cu.v, C = in->cu.w;
    const float D = in->cv.u, E = in->cv.v, F = in->cv.w;
    const float G = in->cw.u, H = in->cw.v, I = in->cw.w;
    const float coA = E * I - F * H, coB = F * G - D * I, coC = D * H - E * G;
    const float det = A * coA + B * coB + C * coC;
    // Only a determinant of exactly 0, or one that overflowed or became NaN, is refused. A nearly
    // singular matrix passes and yields very large elements.
    if (det == 0.0f || !std::isfinite(det)) return kq_error_rangecheck;
    kq_matrix3 r;
    r.cu = {coA / det, (C * H - B * I) / det, (B * F - C * E) / det};
    r.cv = {coB / det, (A * I - C * G) / det, (C * D - A * F) / det};
    r.cw = {coC / det, (B * G - A * H) / det, (A * E - B * D) / det};
    cie_matrix_init(&r);
    *out = r;
    return 0;
}

// Finds the bounds of a weighted sum by adding the lower and the upper bound of each term. A
// negative weight swaps the ends of its term: with three ranges of [0, 1] and weights 1, -0.5 and
// 0.25 the result is [-0.5, 1.25].
void cie_transform_range(const kq_range3* in, float mu, float mv, float mw, kq_range* out) {
    const float f[3] = {mu, mv, mw};
    float lo = 0, hi = 0;
    for (int i = 0; i < 3; ++i) {
        const float a = in->ranges[i].rmin * f[i], b = in->ranges[i].rmax * f[i];
        lo += a < b ? a : b;
        hi += a < b ? b : a;
    }
    out->rmin = lo;
    out->rmax = hi;
}

void cie_transform_range3(const kq_range3* in, const kq_matrix3* mat, kq_range3* out) {
    kq_range3 r;
    // Each call takes one element from every column, because output u depends on cu.u, cv.u and
    // cw.u. Passing a whole column instead would give the ranges of the transposed matrix.
    cie_transform_range(in, mat->cu.u, mat->cv.u, mat->cw.u, &r.ranges[0]);
    cie_transform_range(in, mat->cu.v, mat->cv.v, mat->cw.v, &r.ranges[1]);
    cie_transform_range(in, mat->cu.w, mat->cv.w, mat->cw.w, &r.ranges[2]);
    *out = r;
}

}  // namespace corvane
