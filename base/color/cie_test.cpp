// CIE caches, rendering dictionaries, joint caches, space records, their
// serialised form and the rendering-dictionary parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/color/cie.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/device/device.h"
#include "base/param/c_param_list.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// ---- Cache primitives ----------------------------------------------------------------

void sample(cie_cache_floats* c, kq_range d, float (*f)(float)) {
    // Init picks the sampling loop, and f is evaluated at its N + 1 points. The identity flag is
    // cleared because the values no longer have to equal their inputs, and cache_set_linear has to
    // work it out again. A failed ASSERT leaves only this helper, not the test that called it.
    kx_sample_loop lp;
    ASSERT_EQ(kq_cie_cache_init(&c->params, &lp, &d, "test"), 0);
    for (int j = 0; j <= lp.N; ++j) c->values[j] = f(kx_cie_sample_point(lp, j));
    c->params.is_identity = 0;
}

// Of the 511 steps, 256 lie below zero and 255 above it, so the upper half decides the step: 255
// steps have to reach 1.0. The lower end then moves out to about -256/255, slightly past the
// requested -1.
TEST(CieCache, DomainThroughZeroPutsZeroOnAnEntry) {
    cie_cache_params p{};
    kx_sample_loop lp;
    const kq_range d{-1.0f, 1.0f};
    ASSERT_EQ(kq_cie_cache_init(&p, &lp, &d, "test"), 0);
    // k = 256: the step is max(1/256, 1/255) rounded up to 15 significant bits.
    const float step = (lp.B - lp.A) / 511.0f;
    EXPECT_FLOAT_EQ(lp.A, -256.0f * step);
    EXPECT_GE(step, 1.0f / 255.0f);
    // Rounding up to 15 bits adds less than one part in 2^14, so the step may grow by that much
    // but may not fall below 1/255.
    EXPECT_LT(step, 1.0f / 255.0f * (1.0f + 1.0f / 16384.0f));
    int e = 0;
    // frexp returns a mantissa in [0.5, 1), so scaling by 2^15 gives a whole number only when no
    // bits lie beyond the fifteenth. A 15-bit step times an index below 512 fits the 24-bit
    // significand of a float, which keeps -256 * step exact.
    const double m = std::frexp(double(step), &e);
    EXPECT_EQ(std::ldexp(m, 15), std::floor(std::ldexp(m, 15))) << "15 significant bits";
    // Compared for exact equality: an entry merely close to zero would make a decode of 0 depend
    // on the neighbouring samples.
    EXPECT_EQ(kx_cie_sample_point(lp, 256), 0.0f);
    EXPECT_EQ(kq_cie_cached_index(0.0f, &p), 256);
    EXPECT_EQ(p.base, double(lp.A));
    EXPECT_EQ(lp.N, 511);
}

// A domain too narrow to divide into 511 steps gets a factor of 1 rather than a huge or infinite
// one.
TEST(CieCache, NarrowAndDegenerateDomains) {
    cie_cache_params p{};
    kx_sample_loop lp;
    // 1e-30 is far below the float spacing at 1.0, so the sum rounds back to 1.0 and the domain
    // has zero width.
    const kq_range narrow{1.0f, 1.0f + 1e-30f};
    ASSERT_EQ(kq_cie_cache_init(&p, &lp, &narrow, "test"), 0);
    EXPECT_EQ(p.factor, 1.0);
    const kq_range tiny{0.0f, 4e-28f};   // width below 511e-30
    ASSERT_EQ(kq_cie_cache_init(&p, &lp, &tiny, "test"), 0);
    EXPECT_EQ(p.factor, 1.0);
    // The same lower end with a width of 1e-26, above the 5.11e-28 limit, gets a real factor
    // again.
    const kq_range wide{0.0f, 1e-26f};
    ASSERT_EQ(kq_cie_cache_init(&p, &lp, &wide, "test"), 0);
    EXPECT_NE(p.factor, 1.0);
    // A domain ending exactly at 0 cannot be widened around 0.
    const kq_range to_zero{-1.0f, 0.0f};
    EXPECT_EQ(kq_cie_cache_init(&p, &lp, &to_zero, "test"), kq_error_rangecheck);
    // An infinite end has no finite step, so it is an error and not a degenerate domain.
    const kq_range not_finite{0.0f, INFINITY};
    EXPECT_EQ(kq_cie_cache_init(&p, &lp, &not_finite, "test"), kq_error_rangecheck);
}

// cache_set_linear derives the linear flag, origin, scale and identity flag from the sampled
// values alone, and identity requires origin 0 and scale 1 as well as a straight line.
TEST(CieCache, Linearity) {
    cie_cache_floats c{};
    sample(&c, {0, 1}, [](float x) { return x; });
    cache_set_linear(&c);
    EXPECT_EQ(c.params.is_linear, 1);
    EXPECT_EQ(c.params.origin, 0.0f);
    EXPECT_FLOAT_EQ(c.params.scale, 1.0f);
    EXPECT_EQ(c.params.is_identity, 1);

    // A deviation of 1/1024 at one interior point.
    sample(&c, {0, 1}, [](float x) { return x; });
    // Entry 200 lies well inside the 0 to 511 table, so a check of the two ends alone would still
    // report a straight line.
    c.values[200] += 1.0f / 1024.0f;
    cache_set_linear(&c);
    EXPECT_EQ(c.params.is_linear, 0);
    EXPECT_EQ(c.params.is_identity, 0);

    // Slope 2 and offset 0.5 make a straight line that is not the identity, so the two flags have
    // to differ.
    sample(&c, {0, 1}, [](float x) { return 2 * x + 0.5f; });
    cache_set_linear(&c);
    EXPECT_EQ(c.params.is_linear, 1);
    EXPECT_FLOAT_EQ(c.params.scale, 2.0f);
    EXPECT_EQ(c.params.is_identity, 0);
}

// cie_cache_mult3 turns three scalar curves into vectors scaled by the matrix columns, and
// cie_lookup_mult3 then sums one vector from each cache.
TEST(CieCache, VectorCaches) {
    kx_cie_vector_cache3 vc{};
    for (auto& c : vc.caches) sample(&c.floats, {0, 1}, [](float) { return 0.25f; });
    kq_matrix3 m = Matrix3_default;
    EXPECT_FALSE(cie_cache_mult3(&vc, &m, 0.001f));
    for (int k = 0; k < 3; ++k) {
        const kq_range& r = vc.interpolation_ranges.ranges[k];
        // An empty interval is written with rmin above rmax, so no input can fall inside it and
        // the lookup takes entries as they are.
        EXPECT_GT(r.rmin, r.rmax) << "a constant cache interpolates nowhere";
    }
    // The inputs differ on purpose: with constant curves of 0.25 and the default matrix they have
    // no influence on the result.
    kq_vector3 v{0.5f, 0.7f, 0.1f};
    cie_lookup_mult3(&v, &vc);
    EXPECT_FLOAT_EQ(v.u, 0.25f);
    EXPECT_FLOAT_EQ(v.v, 0.25f);

    // A ramp times a matrix column, interpolated between entries.
    for (auto& c : vc.caches) sample(&c.floats, {0, 1}, [](float x) { return x; });
    // The braces hold columns, so the first input adds 1 to u and 2 to v. For (0.3, 0.5, 0.9), v
    // becomes 2 * 0.3 + 0.5 = 1.1. With 511 steps, 0.3 falls at 153.3, between two entries, so the
    // lookup has to interpolate.
    m = {{1, 2, 0}, {0, 1, 0}, {0, 0, 1}, 0};
    cie_cache_mult3(&vc, &m, 0.001f);
    v = {0.3f, 0.5f, 0.9f};
    cie_lookup_mult3(&v, &vc);
    EXPECT_NEAR(v.u, 0.3f, 1e-4);
    EXPECT_NEAR(v.v, 1.1f, 1e-4);
    EXPECT_NEAR(v.w, 0.9f, 1e-4);
}

// The first matrix has determinant 3, so it can be inverted, and the product must also come out
// with its identity flag set, not just with values close to the identity.
TEST(CieCache, Matrices) {
    kq_matrix3 a{{2, 0, 1}, {0, 3, 0}, {1, 0, 1}, 0}, inv, prod;
    ASSERT_EQ(cie_matrix_invert(&a, &inv), 0);
    cie_matrix_mult3(&a, &inv, &prod);
    EXPECT_EQ(prod.is_identity, 1);
    // The second column is twice the first, so the determinant is 0 and there is no inverse.
    kq_matrix3 singular{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}, 0};
    EXPECT_EQ(cie_matrix_invert(&singular, &inv), kq_error_rangecheck);
    kq_range3 r = {{{0, 1}, {-1, 1}, {0, 2}}}, out;
    kq_matrix3 m{{1, -1, 0}, {2, 0, 0}, {0, 0, -1}, 0};
    // Each output bound adds the smaller or larger end of each input range times its coefficient.
    // Output 0 is A + 2B with A in [0, 1] and B in [-1, 1], which gives -2 to 3. A negative
    // coefficient swaps the ends: output 2 is -C, so [0, 2] becomes [-2, 0].
    cie_transform_range3(&r, &m, &out);
    EXPECT_EQ(out.ranges[0].rmin, -2.0f);   // 0 + -2 + 0
    EXPECT_EQ(out.ranges[0].rmax, 3.0f);
    EXPECT_EQ(out.ranges[1].rmin, -1.0f);
    EXPECT_EQ(out.ranges[2].rmin, -2.0f);
    EXPECT_EQ(out.ranges[2].rmax, 0.0f);
}

// ---- Spaces ------------------------------------------------------------------------------

class CieTest : public env_fixture {
protected:
    // The base fixture supplies env, whose memory serves both the device table and the graphics
    // state.
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
    }
    // The test's own references go first, then the state with the references it holds, then the
    // device table, and the environment last because all of them use its memory. GoogleTest runs
    // this even after a fatal failure in SetUp, hence the null check on pgs.
    void TearDown() override {
        for (kq_color_space* s : spaces) rc_decrement_cs(s, "test");
        for (kq_cie_render* c : crds) rc_decrement(c, "test");
        if (pgs) kq_state_free_chain(pgs);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // Each new space is recorded in spaces, so TearDown drops the reference created here and
    // callers must not release it. EXPECT is used because ASSERT cannot return from a function
    // with a result.
    kq_color_space* abc_space() {
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_CIEABC(&pcs, nullptr, env.mem()), 0);
        spaces.push_back(pcs);
        return pcs;
    }
    // Only the white point is given; null for the other arguments leaves them at their defaults.
    // The reference made here belongs to crds, so a dictionary that is set in no state has a count
    // of 1.
    kq_cie_render* crd(const kq_vector3& wp) {
        kq_cie_render* c = nullptr;
        EXPECT_EQ(kq_cie_render1_build(&c, env.mem(), "test"), 0);
        EXPECT_EQ(kq_cie_render1_initialize(env.mem(), c, nullptr, &wp, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
        crds.push_back(c);
        return c;
    }
    // The buffer is cut to the stream position after writing, so callers can compare both the
    // length and the content of two serialised spaces directly.
    std::vector<std::uint8_t> serialize(const kq_color_space* pcs) {
        std::vector<std::uint8_t> buf(200000);
        stream* s = s_alloc(env.mem(), "test");
        swrite_string(s, buf.data(), std::uint32_t(buf.size()));
        EXPECT_EQ(pcs->type->serialize(pcs, s), 0);
        buf.resize(std::size_t(stell(s)));
        kq_free_object(env.mem(), s, "test");
        return buf;
    }
    // Freed in TearDown, which also gives up its references to the current space and dictionary.
    kq_state* pgs = nullptr;
    // Holds one reference for each entry, released before the graphics state is freed.
    std::vector<kq_color_space*> spaces;
    std::vector<kq_cie_render*> crds;
};

// With no decode procedure and a default matrix, the ABC stage does nothing, so the installed
// space marks it as skipped and leaves its caches and matrix out of the serialised form.
TEST_F(CieTest, FreshAbcSpaceSkipsAbcAndSerialisesUpToIt) {
    kq_color_space* pcs = abc_space();
    ASSERT_EQ(kx_install_CIE(pcs, pgs), 0);
    const kq_cie_abc* p = pcs->params.cie_abc;
    EXPECT_EQ(p->caches.skipABC, 1);
    EXPECT_EQ(p->common.MatrixLMN.is_identity, 1);
    // type, RangeLMN, 3 identity cache records, MatrixLMN + flag, points,
    // RangeABC, skipABC.
    const auto bytes = serialize(pcs);
    // The terms follow the order listed above: three ranges take 6 floats or 24 bytes, an identity
    // cache 4 bytes, a matrix 9 floats plus a flag or 40, and two points 24. The total is 132
    // bytes.
    EXPECT_EQ(bytes.size(), 4u + 24 + 12 + 40 + 24 + 24 + 4);
    std::int32_t skip = 0;
    // The skip flag is the last field written. It is copied out because the byte buffer gives no
    // promise of alignment for an int.
    std::memcpy(&skip, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(skip, 1);

    // A decode procedure makes the space serialise its caches and matrix.
    kq_color_space* other = abc_space();
    // One squaring procedure out of three is enough to keep the whole ABC stage active.
    other->params.cie_abc->DecodeABC.procs[1] = [](float v, const kq_cie_abc*) { return v * v; };
    ASSERT_EQ(kx_install_CIE(other, pgs), 0);
    EXPECT_EQ(other->params.cie_abc->caches.skipABC, 0);
    // On top of the 132 bytes come three cache records of at least 4 bytes each, 2052 more for the
    // one that is not the identity, and 40 for the matrix with its flag: 2236 in all.
    EXPECT_EQ(serialize(other).size(), bytes.size() + 3 * 4 + 2052 + 40);
}

// The serialised form must tell two spaces apart by the bytes of their tables, or one could be
// taken for the other.
TEST_F(CieTest, DefTablesSerialiseEveryString) {
    kq_color_space* a = nullptr;
    kq_color_space* b = nullptr;
    ASSERT_EQ(kq_cspace_build_CIEDEF(&a, nullptr, env.mem()), 0);
    ASSERT_EQ(kq_cspace_build_CIEDEF(&b, nullptr, env.mem()), 0);
    spaces.push_back(a);
    spaces.push_back(b);
    // With dimensions 2 x 2 x 2 and three output bytes, the first dimension counts the strings and
    // each string holds 2 * 2 * 3 = 12 bytes.
    std::uint8_t s0[2 * 2 * 3] = {}, s1a[12] = {}, s1b[12] = {};
    // The only difference sits in the second string, so serialising the first string alone would
    // make both spaces look equal.
    s1b[5] = 9;
    const kq_const_string ta[2] = {{s0, 12}, {s1a, 12}}, tb[2] = {{s0, 12}, {s1b, 12}};
    const int dims[3] = {2, 2, 2};
    ASSERT_EQ(kq_cie_defx_set_lookup_table(a, dims, ta), 0);
    ASSERT_EQ(kq_cie_defx_set_lookup_table(b, dims, tb), 0);
    EXPECT_NE(serialize(a), serialize(b));
    // Once both spaces use the same strings, the output must match, which shows that nothing
    // specific to the object, such as an address or id, is written.
    b->params.cie_def->Table.table = ta;
    EXPECT_EQ(serialize(a), serialize(b));
    // A CIEABC space has no lookup table to set, so the call is refused by the kind of space,
    // although the table itself is valid.
    EXPECT_EQ(kq_cie_defx_set_lookup_table(abc_space(), dims, ta), kq_error_rangecheck);
    // A string shorter than its 2 x 2 x 3 bytes is refused.
    const kq_const_string short_table[2] = {{s0, 12}, {s1a, 11}};
    EXPECT_EQ(kq_cie_defx_set_lookup_table(a, dims, short_table), kq_error_rangecheck);
    // A zero dimension would describe a table with no entries to interpolate between.
    const int zero_dims[3] = {2, 0, 2};
    EXPECT_EQ(kq_cie_defx_set_lookup_table(a, zero_dims, ta), kq_error_rangecheck);
}

// ---- Rendering dictionaries and joint caches ------------------------------------------

TEST_F(CieTest, SettingDictionariesKeepsOrResetsJointCaches) {
    kq_cie_render* c1 = crd({0.9642f, 1.0f, 0.8249f});
    ASSERT_EQ(kq_setcolorrendering(pgs, c1), 0);
    // Setting a dictionary also completes it, so its own caches are ready before anything is
    // rendered.
    EXPECT_EQ(c1->status, CIE_RENDER_STATUS_COMPLETED);
    kx_cie_joint_caches* jc = pgs->cie_joint_caches;
    ASSERT_NE(jc, nullptr);
    jc->status = CIE_JC_STATUS_COMPLETED;   // as if completed for a space

    // The same dictionary again: nothing is touched.
    pgs->color[0].device_color->type = kx_dc_type_pure;
    EXPECT_EQ(kq_setcolorrendering(pgs, c1), 0);
    EXPECT_EQ(pgs->cie_joint_caches, jc);
    EXPECT_EQ(jc->status, CIE_JC_STATUS_COMPLETED);
    EXPECT_EQ(pgs->color[0].device_color->type, kx_dc_type_pure);

    // Another with the same points, PQR matrix, ranges and transform.
    kq_cie_render* c2 = crd({0.9642f, 1.0f, 0.8249f});
    // MatrixABC applies after the PQR stage, so a different value must not discard the joint
    // caches.
    c2->MatrixABC = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0};
    EXPECT_EQ(kq_setcolorrendering(pgs, c2), 0);
    EXPECT_EQ(kq_currentcolorrendering(pgs), c2);
    EXPECT_EQ(pgs->cie_joint_caches, jc);
    EXPECT_EQ(jc->status, CIE_JC_STATUS_COMPLETED);
    // The colour was computed with the old dictionary, so it has to be remapped even though the
    // joint caches survive.
    EXPECT_EQ(pgs->color[0].device_color->type, kx_dc_type_none);

    // A different white point resets them.
    kq_cie_render* c3 = crd({0.95f, 1.0f, 1.09f});
    EXPECT_EQ(kq_setcolorrendering(pgs, c3), 0);
    // BUILT means allocated but not yet filled in for this dictionary, so the next conversion has
    // to complete them.
    EXPECT_EQ(pgs->cie_joint_caches->status, CIE_JC_STATUS_BUILT);
    // The state gave up c1 when c2 replaced it, which leaves only the reference in crds. The
    // current c3 is held by crds and by the state, hence 2.
    EXPECT_EQ(c1->rc.ref_count, 1);
    EXPECT_EQ(c3->rc.ref_count, 2);
}

TEST_F(CieTest, SingularPqrMatrixIsRefused) {
    kq_cie_render* c = crd({1, 1, 1});
    // The first two columns are equal, so the determinant is 0 and the way back from PQR cannot be
    // computed.
    c->MatrixPQR = {{1, 1, 0}, {1, 1, 0}, {0, 0, 1}, 0};
    EXPECT_EQ(kq_setcolorrendering(pgs, c), kq_error_rangecheck);
    // The refusal comes before the state is changed, so no half-installed dictionary is left
    // behind.
    EXPECT_EQ(pgs->color_rendering, nullptr);
}

// Returns half of v times sd->wd.xyz.v and ignores the component index, so a result near half the
// input shows that this procedure was the one that ran.
int scale_pqr(int, float v, const kx_cie_wbsd* sd, const kq_cie_render*, float* out) {
    *out = v * sd->wd.xyz.v * 0.5f;
    return 0;
}

// A transform may be given by name, as a procedure that a device supplies. The name is resolved
// only when the joint caches are completed, so setting the dictionary succeeds even when the
// device does not exist.
TEST_F(CieTest, TransformPqrThroughADevice) {
    kq_color_space* pcs = abc_space();
    ASSERT_EQ(kx_install_CIE(pcs, pgs), 0);
    kq_cie_render* c = crd({1, 1, 1});
    kq_cie_transform_proc t = TransformPQR_default;
    t.proc = tpqr_lookup;
    t.proc_name = "HalfPQR";
    t.driver_name = "no-such-device";
    c->TransformPQR = t;
    ASSERT_EQ(kq_setcolorrendering(pgs, c), 0);
    // An unknown device gives undefined, while a known device without the procedure gives
    // rangecheck below, so a caller can tell the two apart.
    EXPECT_EQ(kq_cie_jc_complete(pgs, pcs), kq_error_undefined);

    // A device that exists but offers no such procedure.
    const kx_device* const* list = nullptr;
    ASSERT_GT(kq_lib_device_list(&list, nullptr), 0);
    const char* dev_name = list[0]->name;
    c->TransformPQR.driver_name = dev_name;
    // Put back to BUILT so that the next call does the full completion again, including the lookup
    // by name.
    pgs->cie_joint_caches->status = CIE_JC_STATUS_BUILT;
    EXPECT_EQ(kq_cie_jc_complete(pgs, pcs), kq_error_rangecheck);

    ASSERT_EQ(kq_cie_register_tpqr(dev_name, "HalfPQR", scale_pqr), 0);
    pgs->cie_joint_caches->status = CIE_JC_STATUS_BUILT;
    ASSERT_EQ(kq_cie_jc_complete(pgs, pcs), 0);
    // The procedure that was found replaces tpqr_lookup in the dictionary itself, so later
    // completions need not search again.
    EXPECT_EQ(c->TransformPQR.proc, scale_pqr);
    EXPECT_EQ(pgs->cie_joint_caches->skipPQR, 0);
    kq_client_color cc{};
    cc.paint.values[0] = cc.paint.values[1] = cc.paint.values[2] = 1.0f;
    frac out[4] = {};
    ASSERT_EQ(kx_psconcretize_CIEABC(&cc, pcs, out, pgs), 0);
    // Inputs of 1.0 pass through otherwise default stages, so only the halving remains. The
    // tolerance absorbs cache sampling and rounding to frac.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], frac_1 / 2, 40) << k;
}

TEST_F(CieTest, PostScriptRouteThroughADictionary) {
    kq_color_space* pcs = abc_space();
    kq_client_color cc{};
    cc.paint.values[0] = 0.5f;
    cc.paint.values[1] = 0.25f;
    cc.paint.values[2] = 1.0f;
    // Filled with ones so that the zeros expected below must have been written by the call.
    frac out[4] = {1, 1, 1, 1};
    ASSERT_EQ(kx_install_CIE(pcs, pgs), 0);
    // No dictionary and no XYZ flag: three zero fractions.
    ASSERT_EQ(kx_psconcretize_CIEABC(&cc, pcs, out, pgs), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);

    // ABC = (a, b, c); a dictionary whose MatrixABC swaps its first two outputs
    // and whose EncodeABC squares.
    pcs->params.cie_abc->MatrixABC = {{0.5f, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0};
    // The matrix was changed after the first install, and the space has to be installed again for
    // its caches to pick that up.
    ASSERT_EQ(kx_install_CIE(pcs, pgs), 0);
    kq_cie_render* c = crd({1, 1, 1});
    c->MatrixABC = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, 0};
    c->EncodeABC.procs[2] = [](float v, const kq_cie_render*) { return v * v; };
    ASSERT_EQ(kq_setcolorrendering(pgs, c), 0);
    // No explicit completion is needed: the conversion completes the joint caches for this space
    // and dictionary on first use.
    ASSERT_EQ(kx_psconcretize_CIEABC(&cc, pcs, out, pgs), 0);
    EXPECT_NEAR(out[0], 0.25 * frac_1, 30);
    EXPECT_NEAR(out[1], 0.25 * frac_1, 30);
    EXPECT_NEAR(out[2], 1.0 * frac_1, 30);
    cc.paint.values[2] = 0.5f;
    ASSERT_EQ(kx_psconcretize_CIEABC(&cc, pcs, out, pgs), 0);
    // 0.5 squared is 0.25. The slightly wider tolerance allows for a sampled curve that is not
    // straight.
    EXPECT_NEAR(out[2], 0.25 * frac_1, 40);
    // The joint caches record the pair they were completed for, and these ids let a later use with
    // another space or dictionary be recognised.
    EXPECT_EQ(pgs->cie_joint_caches->cspace_id, pcs->id);
    EXPECT_EQ(pgs->cie_joint_caches->render_id, c->id);
}

// kx_cie_to_xyz_alloc supplies a state that yields XYZ itself, with no rendering dictionary. The
// inputs are chosen so that each result stays between 0 and 1, which a frac can hold.
TEST_F(CieTest, ConversionToXyz) {
    kq_color_space* pcs = abc_space();
    kq_cie_abc* p = pcs->params.cie_abc;
    p->MatrixABC = {{0.4f, 0.2f, 0.0f}, {0.3f, 0.7f, 0.1f}, {0.2f, 0.1f, 0.8f}, 0};
    p->DecodeABC.procs[0] = [](float v, const kq_cie_abc*) { return v * v; };
    p->common.WhitePoint = {0.9f, 1.0f, 0.9f};
    // The space is never installed in a graphics state here, so its caches have to be loaded by
    // hand before it is used.
    ASSERT_EQ(kx_cie_load_caches(pcs), 0);
    kq_imager_state* pis = nullptr;
    ASSERT_EQ(kx_cie_to_xyz_alloc(&pis, pcs, env.mem()), 0);
    kq_client_color cc{};
    cc.paint.values[0] = 0.5f;
    cc.paint.values[1] = 0.2f;
    cc.paint.values[2] = 0.6f;
    frac out[4] = {};
    ASSERT_EQ(kx_psconcretize_CIEABC(&cc, pcs, out, pis), 0);
    // The first input is squared by its decode procedure, 0.5 to 0.25, and the others pass
    // unchanged. X is then 0.1 + 0.06 + 0.12 = 0.28, Y is 0.25 and Z is 0.5.
    const float a = 0.25f, b = 0.2f, c = 0.6f;
    EXPECT_NEAR(out[0] / double(frac_1), 0.4 * a + 0.3 * b + 0.2 * c, 2e-3);
    EXPECT_NEAR(out[1] / double(frac_1), 0.2 * a + 0.7 * b + 0.1 * c, 2e-3);
    EXPECT_NEAR(out[2] / double(frac_1), 0.1 * b + 0.8 * c, 2e-3);
    kx_cie_to_xyz_free(pis);
}

// ---- Rendering-dictionary parameters ------------------------------------------------------

class CieParamTest : public CieTest {
protected:
    // The list starts in write mode. It takes its memory from the environment, so the base fixture
    // is set up first.
    void SetUp() override {
        CieTest::SetUp();
        kq_c_param_list_write(&list, env.mem());
    }
    // The list is released while the environment that supplied its memory still exists.
    void TearDown() override {
        kq_c_param_list_release(&list);
        CieTest::TearDown();
    }
    // Switches the list to read mode, so a test that wants to write again has to release it and
    // start a new one. The names are sorted so that the expected lists do not depend on the order
    // of enumeration.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        kq_c_param_list_read(&list);
        kq_param_enumerator_t e;
        param_init_enumerator(&e);
        kq_param_key_t key;
        while (list.procs->next_key(&list, &e, &key) == 0)
            out.emplace_back(reinterpret_cast<const char*>(key.data), key.size);
        std::sort(out.begin(), out.end());
        return out;
    }
    kq_c_param_list list{};
};

// Values equal to their defaults are left out of the list, apart from the type and the white
// point, which are written even for a plain dictionary.
TEST_F(CieParamTest, DefaultDictionaryWritesOnlyWhatDiffers) {
    kq_cie_render* c = crd({0.95f, 1.0f, 1.09f});
    ASSERT_EQ(param_put_cie_render1(&list, c, env.mem()), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"ColorRenderingType", "WhitePoint"}));

    kq_c_param_list_release(&list);
    kq_c_param_list_write(&list, env.mem());
    static const std::uint8_t data[] = {1, 2, 3};
    c->TransformPQR = {tpqr_lookup, "Bradford", {data, 3}, "dev"};
    // Changing a single bound is enough for the whole RangeLMN array to be written.
    c->RangeLMN.ranges[1].rmax = 2.0f;
    // The fields were edited after the dictionary had been used once, so its status goes back to
    // BUILT and caches made from the old values do not count as current.
    c->status = CIE_RENDER_STATUS_BUILT;
    ASSERT_EQ(param_put_cie_render1(&list, c, env.mem()), 0);
    // The transform is written as its name and data only; the driver name "dev" has no key of its
    // own.
    EXPECT_EQ(keys(), (std::vector<std::string>{"ColorRenderingType", "RangeLMN", "TransformPQRData",
                                                "TransformPQRName", "WhitePoint"}));
    kq_param_string name{};
    ASSERT_EQ(param_read_name(&list, "TransformPQRName", &name), 0);
    // Eight letters plus the terminating zero, which the reader insists on.
    EXPECT_EQ(name.size, 9u);

    // An unnamed procedure other than the identity cannot be written.
    c->TransformPQR = TransformPQR_default;
    c->TransformPQR.proc = scale_pqr;
    kq_c_param_list other{};
    kq_c_param_list_write(&other, env.mem());
    EXPECT_EQ(param_put_cie_render1(&other, c, env.mem()), kq_error_rangecheck);
    kq_c_param_list_release(&other);
}

TEST_F(CieParamTest, ReadingRefusesMalformedTables) {
    // [2 2 2 3] needs two strings of 12 bytes.
    for (std::uint32_t bytes_each : {11u, 12u}) {
        kq_c_param_list l{};
        kq_c_param_list_write(&l, env.mem());
        const int type = 101;
        const float wp[3] = {0.95f, 1.0f, 1.09f};
        param_write_int(&l, "ColorRenderingType", &type);
        param_write_float_values(&l, "WhitePoint", wp, 3, 0);
        // Three inputs with two entries each and three outputs. The first dimension gives two
        // strings, and each holds 2 * 2 * 3 = 12 bytes, so 11 is one short.
        const int size[4] = {2, 2, 2, 3};
        param_write_int_values(&l, "RenderTableSize", size, 4, 0);
        static const std::uint8_t bytes[12] = {};
        const kq_param_string strs[2] = {{bytes, bytes_each, 0}, {bytes, bytes_each, 0}};
        const kq_param_string_array sa{strs, 2, 0};
        param_write_string_array(&l, "RenderTableTable", &sa);
        kq_c_param_list_read(&l);
        kq_cie_render* c = crd({1, 1, 1});
        EXPECT_EQ(param_get_cie_render1(c, &l, nullptr), bytes_each == 12 ? 0 : kq_error_rangecheck);
        // A refused table must not be attached, or a later lookup would read past the end of its
        // strings.
        EXPECT_EQ(c->RenderTable.lookup.table != nullptr, bytes_each == 12);
        kq_c_param_list_release(&l);
    }
    kq_cie_render* c = crd({1, 1, 1});
    const float wp[3] = {0.95f, 1.0f, 1.09f};

    // Without "ColorRenderingType" nothing is read.
    kq_c_param_list empty{};
    kq_c_param_list_write(&empty, env.mem());
    param_write_float_values(&empty, "WhitePoint", wp, 3, 0);
    kq_c_param_list_read(&empty);
    // Set to COMPLETED beforehand so that the reset to BUILT can be seen, even though nothing is
    // read.
    c->status = CIE_RENDER_STATUS_COMPLETED;
    // 1 means that no dictionary was found, as distinct from 0 for success and a negative error
    // code.
    EXPECT_EQ(param_get_cie_render1(c, &empty, nullptr), 1);
    EXPECT_EQ(c->status, CIE_RENDER_STATUS_BUILT);
    // The white point offered in the list was 0.95, so 1.0 shows that it was ignored.
    EXPECT_EQ(c->WhitePoint.u, 1.0f);
    kq_c_param_list_release(&empty);
}

TEST_F(CieParamTest, ShortArraysAndBadNamesAreRefused) {
    struct Case {
        const char* key;
        int count;
    };
    // Each count is too small for its key: a point needs 3 values, a matrix 9, three ranges 6, and
    // the sampled EncodeABC curves 3 * 512 = 1536.
    const Case cases[] = {{"WhitePoint", 2}, {"MatrixLMN", 6}, {"RangePQR", 3}, {"EncodeABCValues", 1535}};
    for (const Case& k : cases) {
        kq_c_param_list l{};
        kq_c_param_list_write(&l, env.mem());
        const int type = 101;
        param_write_int(&l, "ColorRenderingType", &type);
        std::vector<float> v(std::size_t(k.count), 0.5f);
        param_write_float_values(&l, k.key, v.data(), std::uint32_t(k.count), 0);
        kq_c_param_list_read(&l);
        kq_cie_render* c = crd({1, 1, 1});
        EXPECT_EQ(param_get_cie_render1(c, &l, nullptr), kq_error_rangecheck) << k.key;
        kq_c_param_list_release(&l);
    }
    kq_c_param_list l{};
    kq_c_param_list_write(&l, env.mem());
    const int type = 101;
    param_write_int(&l, "ColorRenderingType", &type);
    // The size leaves out the terminating zero. The name is kept as a C string, so one without its
    // zero is refused.
    const kq_param_string unterminated{reinterpret_cast<const std::uint8_t*>("abc"), 3, 0};
    param_write_name(&l, "TransformPQRName", &unterminated);
    kq_c_param_list_read(&l);
    EXPECT_EQ(param_get_cie_render1(crd({1, 1, 1}), &l, nullptr), kq_error_rangecheck);
    kq_c_param_list_release(&l);
}

// A falling curve from 25500 at byte 0 down to 0 at byte 255, which cannot be mistaken for the
// default.
frac t_proc(std::uint8_t b, const kq_cie_render*) { return frac((255 - b) * 100); }

// Procedures cannot be stored in a parameter list, so what travels is their sampled caches. The
// dictionary read back has to reproduce those caches bit for bit.
TEST_F(CieParamTest, WrittenDictionaryReadsBackWithTheSameCaches) {
    static std::uint8_t s0[3 * 2 * 3], s1[3 * 2 * 3];
    // Neither expression wraps: the first reaches 13 * 17 = 221 and the second falls to 255 - 7 *
    // 17 = 136.
    for (int i = 0; i < 18; ++i) s0[i] = std::uint8_t(i * 13), s1[i] = std::uint8_t(255 - i * 7);
    static const kq_const_string strings[2] = {{s0, 18}, {s1, 18}};
    kq_cie_render_table rt{{3, {2, 3, 2, 0}, 3, strings}, RenderTableT_default};
    rt.T.procs[1] = t_proc;
    // Only one component of each set is replaced, so default and custom curves are both carried
    // through the list.
    kq_cie_render_proc3 enc_lmn = Encode_default, enc_abc = Encode_default;
    enc_lmn.procs[0] = [](float v, const kq_cie_render*) { return v * 0.5f; };
    enc_abc.procs[2] = [](float v, const kq_cie_render*) { return std::sqrt(v); };
    const kq_vector3 wp{0.95f, 1.0f, 1.09f}, bp{0.01f, 0.01f, 0.02f};
    const kq_matrix3 lmn{{0.8f, 0.1f, 0}, {0.1f, 0.9f, 0}, {0, 0, 1}, 0};
    kq_cie_render* c = crd(wp);
    ASSERT_EQ(kq_cie_render1_initialize(env.mem(), c, nullptr, &wp, &bp, nullptr, nullptr, nullptr, &lmn, &enc_lmn,
                                        nullptr, nullptr, &enc_abc, nullptr, &rt),
              0);
    ASSERT_EQ(kq_cie_render_complete(c), 0);
    // The dictionary is stored as a nested list under one key, and the reader below has to be
    // given the same key.
    ASSERT_EQ(param_write_cie_render1(&list, "ColorRendering", c, env.mem()), 0);
    kq_c_param_list_read(&list);
    kq_cie_render* back = nullptr;
    ASSERT_EQ(kq_cie_render1_build(&back, env.mem(), "test"), 0);
    crds.push_back(back);
    ASSERT_EQ(kq_cie_render1_param_initialize(back, &list, "ColorRendering", nullptr), 0);
    EXPECT_EQ(back->status, CIE_RENDER_STATUS_COMPLETED);
    EXPECT_EQ(back->client_data, nullptr);
    // The original procedures are replaced by ones that look values up in the restored cache,
    // which is why the caches are compared next.
    EXPECT_EQ(std::memcmp(&back->EncodeLMN, &EncodeLMN_from_cache, sizeof back->EncodeLMN), 0);
    EXPECT_EQ(std::memcmp(&back->BlackPoint, &bp, sizeof bp), 0);
    EXPECT_EQ(std::memcmp(&back->MatrixLMN, &c->MatrixLMN, sizeof lmn), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(back->caches.EncodeLMN.caches[i].floats.values, c->caches.EncodeLMN.caches[i].floats.values,
                              sizeof(float) * 512), 0) << i;
        // The vectors already include the matrix that follows the curve, so this also checks that
        // the multiplication gave the same result.
        EXPECT_EQ(std::memcmp(back->caches.EncodeLMN.caches[i].vecs, c->caches.EncodeLMN.caches[i].vecs,
                              sizeof(kq_vector3) * 512), 0) << i;
        EXPECT_EQ(std::memcmp(back->caches.EncodeABC[i].ints.values, c->caches.EncodeABC[i].ints.values,
                              sizeof(int) * 512), 0) << i;
    }
    // One curve that is not the identity, here the second, clears the flag for all of them.
    EXPECT_EQ(back->caches.RenderTableT_is_identity, 0);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(std::memcmp(back->caches.RenderTableT[k].values, c->caches.RenderTableT[k].values,
                              sizeof(frac) * 512), 0) << k;
    // The table was copied into the dictionary's own storage.
    ASSERT_NE(back->RenderTable.lookup.table, nullptr);
    // The storage must be separate, since the strings read from the list need not outlive it.
    EXPECT_NE(back->RenderTable.lookup.table[1].data, s1);
    EXPECT_EQ(std::memcmp(back->RenderTable.lookup.table[1].data, s1, 18), 0);
    EXPECT_EQ(back->RenderTable.lookup.dims[1], 3);
}

// ---- Lookup tables --------------------------------------------------------------------------

TEST(CieTable, InterpolationStaysOnTheTable) {
    // 2 x 2 x 2 entries with one output: the byte is 0 everywhere but 255 at (1, 1, 1).
    static std::uint8_t s0[4] = {0, 0, 0, 0}, s1[4] = {0, 0, 0, 255};
    const kq_const_string strings[2] = {{s0, 4}, {s1, 4}};
    const kx_color_lookup_table t{3, {2, 2, 2, 0}, 1, strings};
    frac out[4];
    // Coordinates are fixed point with 8 fraction bits, so 256 is index 1, the last entry in each
    // dimension. Interpolating there must not fetch an entry beyond the table.
    const std::int32_t last[3] = {256, 256, 256};
    kx_color_interpolate_linear(last, &t, out);
    EXPECT_EQ(out[0], frac_1);
    // Halfway along the third input, between 0 at (1, 1, 0) and 255 at (1, 1, 1).
    const std::int32_t half[3] = {256, 256, 128};
    kx_color_interpolate_linear(half, &t, out);
    EXPECT_EQ(out[0], frac_1 / 2);
    // A fraction of exactly one half rounds up to the next entry, here (1, 1, 1).
    kx_color_interpolate_nearest(half, &t, out);
    EXPECT_EQ(out[0], frac_1);
    // 127 is just under one half and rounds down, which selects (0, 0, 1), an entry of 0.
    const std::int32_t low[3] = {0, 127, 256};
    kx_color_interpolate_nearest(low, &t, out);
    EXPECT_EQ(out[0], 0);

    // Four inputs: two slices of the table above, the second all 255.
    static std::uint8_t f[4] = {255, 255, 255, 255};
    // With four inputs the first two dimensions choose the string, so there are 2 * 2 = 4 strings
    // of 2 * 2 bytes each.
    const kq_const_string strings4[4] = {{s0, 4}, {s1, 4}, {f, 4}, {f, 4}};
    const kx_color_lookup_table t4{4, {2, 2, 2, 2}, 1, strings4};
    // Halfway along the first input, between entry (0, 0, 0) of the first slice, which is 0, and
    // the same entry of the second, which is 255.
    const std::int32_t q[4] = {128, 0, 0, 0};
    kx_color_interpolate_linear(q, &t4, out);
    EXPECT_EQ(out[0], frac_1 / 2);
    const std::int32_t q_last[4] = {256, 0, 0, 0};
    kx_color_interpolate_linear(q_last, &t4, out);
    EXPECT_EQ(out[0], frac_1);
}

TEST(CieTable, FloatToFracClamps) {
    EXPECT_EQ(float2frac_clamp(-0.2f), 0);
    EXPECT_EQ(float2frac_clamp(1.0f), frac_1);
    EXPECT_EQ(float2frac_clamp(3.0f), frac_1);
    // Comparisons with NaN are false, so clamping needs care to send it to a defined value, and
    // that value is 0.
    EXPECT_EQ(float2frac_clamp(NAN), 0);
    EXPECT_EQ(float2frac_clamp(0.5f), frac_1 / 2);
}

}  // namespace
}  // namespace corvane
