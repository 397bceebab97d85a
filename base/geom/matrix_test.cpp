// Matrix construction, products, inverses, transforms, fixed conversion and
// the compact encoding.
#include "base/geom/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/core/errors.h"

namespace corvane {
namespace {

// Checks matrix arithmetic, point and box transforms, conversion to fixed point, integer
// coefficients and the compact byte encoding, mostly with inputs whose results can be worked out
// by hand and compared exactly. expect_matrix compares six floats with ==, so -0.0 passes for 0.0,
// while same_bits and memcmp serve where single bits matter. Several failing calls get outputs
// that hold marker values, so an untouched output can be told from a written one. The encoding is
// tested first on plain bytes and then through streams, which treat a truncated record
// differently.
void expect_matrix(const kq_matrix& m, float xx, float xy, float yx, float yy, float tx, float ty) {
    EXPECT_EQ(m.xx, xx);
    EXPECT_EQ(m.xy, xy);
    EXPECT_EQ(m.yx, yx);
    EXPECT_EQ(m.yy, yy);
    EXPECT_EQ(m.tx, tx);
    EXPECT_EQ(m.ty, ty);
}

// Tells -0.0 from +0.0, which == does not, and can match a NaN with an identical NaN, which ==
// never does.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Matrix, QuarterTurnRotationsAreExact) {
    struct Case {
        double angle;
        // 450 and -720 lie outside one turn and must reduce to 90 and 0, and -90 must agree with
        // 270. A cosine computed from a rounded pi/2 would leave about 6e-17 where an exact 0 is
        // wanted.
        float c, s;
    } cases[] = {{0, 1, 0}, {90, 0, 1}, {180, -1, 0}, {270, 0, -1}, {-90, 0, -1}, {450, 0, 1},
                 {-720, 1, 0}};
    for (const Case& k : cases) {
        kq_matrix m;
        ASSERT_EQ(kq_make_rotation(k.angle, &m), 0);
        SCOPED_TRACE(k.angle);
        EXPECT_EQ(m.xx, k.c);
        EXPECT_EQ(m.xy, k.s);
        EXPECT_EQ(m.yx, -k.s);
        EXPECT_EQ(m.yy, k.c);
        EXPECT_EQ(m.tx, 0.0f);
        EXPECT_EQ(m.ty, 0.0f);
    }
    // Rotating a matrix by a quarter turn moves coefficients without error.
    kq_matrix m{2.5f, 0.0f, 0.0f, -3.0f, 7.0f, 9.0f}, r;
    // The old second row (0, -3) becomes the first row, and the old first row (2.5, 0) becomes the
    // second with its sign changed. The translation stays at (7, 9) because the rotation acts
    // before the matrix.
    kq_matrix_rotate(&m, 90, &r);
    expect_matrix(r, 0.0f, -3.0f, -2.5f, 0.0f, 7.0f, 9.0f);
    kq_make_rotation(30, &m);
    // Other angles use the double cosine, rounded to float once at the end.
    EXPECT_EQ(m.xx, static_cast<float>(std::cos(30 * 0.017453292519943295)));
}

TEST(Matrix, ProductRoundsOnceFromDouble) {
    // xx = (1 + 2^-12)^2 + 2^-26 = 1 + 2^-11 + 2^-24 + 2^-26.  Rounded once from
    // double that is 1 + 2^-11 + 2^-23; float arithmetic would round the product
    // first (a tie, to even: 1 + 2^-11) and lose the small term.
    const float e = 1.0f + std::ldexp(1.0f, -12);
    // The off-diagonal pair adds 2^-13 * 2^-13 = 2^-26. Without this small term the sum would lie
    // exactly halfway between two floats, so it decides which way the result rounds.
    const kq_matrix a{e, std::ldexp(1.0f, -13), 0.0f, 1.0f, 0.0f, 0.0f};
    const kq_matrix b{e, 0.0f, std::ldexp(1.0f, -13), 1.0f, 0.0f, 0.0f};
    kq_matrix r;
    kq_matrix_multiply(&a, &b, &r);
    const float want = 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23);
    EXPECT_EQ(r.xx, want);
    // Volatile operands keep the compiler from folding the product beforehand. fa * fb rounds to 1
    // + 2^-11, and 2^-26 is less than half the float spacing of 2^-23, so adding it changes
    // nothing.
    volatile float fa = a.xx, fb = b.xx, fc = a.xy, fd = b.yx;
    float single = fa * fb;
    single = single + fc * fd;
    EXPECT_NE(single, want);  // the fault this guards against
}

TEST(Matrix, ProductDiagonalCaseAndAliasing) {
    const kq_matrix a{2.0f, 0.0f, 0.0f, 3.0f, 5.0f, 7.0f};
    const kq_matrix b{0.5f, 0.25f, -1.0f, 4.0f, 10.0f, 20.0f};
    kq_matrix r;
    kq_matrix_multiply(&a, &b, &r);
    // Diagonal a gives the same values as the general formula.
    expect_matrix(r, 1.0f, 0.5f, -3.0f, 12.0f, 5 * 0.5f + 7 * -1.0f + 10, 5 * 0.25f + 7 * 4.0f + 20);
    // A zero coefficient of b gives a zero result even against infinity.
    const kq_matrix inf{std::numeric_limits<float>::infinity(), 0, 0, 1, 0, 0};
    // Infinity times zero is NaN in IEEE arithmetic, and NaN fails the comparison with 0. The
    // product therefore has to leave out terms whose factor from the second operand is zero.
    const kq_matrix sc{2, 0, 0, 2, 0, 0};
    kq_matrix_multiply(&inf, &sc, &r);
    EXPECT_EQ(r.xy, 0.0f);
    EXPECT_EQ(r.yx, 0.0f);
    // The result may be either operand.
    kq_matrix g{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, h{0.5f, -1.0f, 2.0f, 1.0f, 1.0f, -2.0f};
    kq_matrix expect;
    kq_matrix_multiply(&g, &h, &expect);
    // Copies keep g and h intact for both calls. A coefficient overwritten too early would show:
    // xy is 1*-1 + 2*1 = 1, but with xx already replaced by 4.5 it would become -2.5.
    kq_matrix g2 = g, h2 = h;
    kq_matrix_multiply(&g2, &h, &g2);
    kq_matrix_multiply(&g, &h2, &h2);
    EXPECT_EQ(std::memcmp(&g2, &expect, sizeof expect), 0);
    EXPECT_EQ(std::memcmp(&h2, &expect, sizeof expect), 0);
    expect_matrix(expect, 4.5f, 1.0f, 9.5f, 1.0f, 15.5f, -1.0f);

    // Here the left operand and the result are double while b stays float.
    kq_matrix_double ad{2, 0, 0, 3, 5, 7}, rd;
    kq_matrix_multiply_double(&ad, &b, &rd);
    EXPECT_EQ(rd.tx, 5 * 0.5 + 7 * -1.0 + 10);
    EXPECT_EQ(rd.yy, 12.0);
}

TEST(Matrix, Inverse) {
    kq_matrix r{9, 9, 9, 9, 9, 9};
    // Singular through yy = 0 on a diagonal matrix. sing2 has four non-zero coefficients, but its
    // determinant 1*4 - 2*2 is 0 as well.
    const kq_matrix sing{2, 0, 0, 0, 0, 0};
    EXPECT_EQ(kq_matrix_invert(&sing, &r), kq_error_undefinedresult);
    expect_matrix(r, 9, 9, 9, 9, 9, 9);  // untouched
    const kq_matrix sing2{1, 2, 2, 4, 0, 0};
    EXPECT_EQ(kq_matrix_invert(&sing2, &r), kq_error_undefinedresult);

    // Swapping x and y is its own inverse. xx and yy are both 0 here, so a singularity test that
    // looked at the diagonal alone would refuse it.
    const kq_matrix anti{0, 1, 1, 0, 0, 0};
    ASSERT_EQ(kq_matrix_invert(&anti, &r), 0);
    expect_matrix(r, 0, 1, 1, 0, 0, 0);

    kq_matrix d{4, 0, 0, 0.5f, 8, 2};
    // The new translation is -8 * 0.25 = -2 and -2 * 2 = -4, so the old translation must still be
    // readable when it is computed.
    ASSERT_EQ(kq_matrix_invert(&d, &d), 0);  // in place
    expect_matrix(d, 0.25f, 0, 0, 2, -2, -4);

    const kq_matrix g{2, 1, 1, 3, 10, -5};
    kq_matrix inv, prod;
    ASSERT_EQ(kq_matrix_invert(&g, &inv), 0);
    kq_matrix_multiply(&g, &inv, &prod);
    // 0.6f and its like are not exact, so the round trip comes near the identity without equalling
    // it. Errors in the translation are multiplied by values around 10, hence the looser bound for
    // tx and ty.
    EXPECT_NEAR(prod.xx, 1, 1e-6);
    EXPECT_NEAR(prod.xy, 0, 1e-6);
    EXPECT_NEAR(prod.yx, 0, 1e-6);
    EXPECT_NEAR(prod.yy, 1, 1e-6);
    EXPECT_NEAR(prod.tx, 0, 1e-5);
    EXPECT_NEAR(prod.ty, 0, 1e-5);
    // det 5: exact quotients.
    expect_matrix(inv, 0.6f, -0.2f, -0.2f, 0.4f, static_cast<float>((1.0 * -5 - 3 * 10) / 5.0),
                  static_cast<float>((1.0 * 10 - 2 * -5) / 5.0));

    kq_matrix_double rd;
    EXPECT_EQ(kq_matrix_invert_to_double(&sing, &rd), kq_error_undefinedresult);
    ASSERT_EQ(kq_matrix_invert_to_double(&g, &rd), 0);
    // 0.6f widened to double differs from 3.0 / 5.0, so this fails if the quotient is rounded to
    // float on the way.
    EXPECT_EQ(rd.xx, 3.0 / 5.0);
    EXPECT_EQ(rd.tx, -35.0 / 5.0);
}

TEST(Matrix, ScaleTranslateRotate) {
    const kq_matrix m{1, 2, 3, 4, 5, 6};
    kq_matrix r;
    // Scaling multiplies the first row by 2 and the second by -1 and leaves the translation alone,
    // so it acts on a point before m does.
    kq_matrix_scale(&m, 2, -1, &r);
    expect_matrix(r, 2, 4, -3, -4, 5, 6);
    kq_matrix_translate(&m, 1, 1, &r);  // distance (1,1) -> (4, 6)
    expect_matrix(r, 1, 2, 3, 4, 9, 12);
    kq_matrix id, t, s;
    kq_make_identity(&id);
    expect_matrix(id, 1, 0, 0, 1, 0, 0);
    kq_make_translation(3, 4, &t);
    expect_matrix(t, 1, 0, 0, 1, 3, 4);
    kq_make_scaling(2, 5, &s);
    expect_matrix(s, 2, 0, 0, 5, 0, 0);
    // Rotation applied before the matrix: rotate(m, a) == rotation(a) x m.
    kq_matrix rot, viaprod;
    kq_matrix_rotate(&m, 90, &r);
    kq_make_rotation(90, &rot);
    kq_matrix_multiply(&rot, &m, &viaprod);
    EXPECT_EQ(std::memcmp(&r, &viaprod, sizeof r), 0);
}

TEST(Matrix, PointTransformRoundsDiagonalTermsToSingle) {
    // 1 + 2^24 added in single precision is 2^24 (a tie, to even); the cross
    // term is added in double afterwards.
    const kq_matrix m{1, 0, 0, 1, 16777216.0f, 0};
    kq_point p;
    kq_point_transform(1, 0, &m, &p);
    EXPECT_EQ(p.x, 16777216.0);
    // 0 * 1 + 2^24 is formed in single precision, then yx * 1 = 1 is added in double and survives,
    // although 16777217 has no float representation.
    const kq_matrix skew{1, 0, 1, 1, 16777216.0f, 0};
    kq_point_transform(0, 1, &skew, &p);
    EXPECT_EQ(p.x, 16777217.0);
    kq_distance_transform(1, 0, &m, &p);
    EXPECT_EQ(p.x, 1.0);  // no translation
    const kq_matrix g{1, 2, 3, 4, 5, 6};
    kq_distance_transform(1, 1, &g, &p);
    EXPECT_EQ(p.x, 4.0);
    EXPECT_EQ(p.y, 6.0);
}

TEST(Matrix, InverseTransforms) {
    kq_point p{-1, -1};
    const kq_matrix diag{2, 0, 0, 4, 10, 20};
    // The translation comes off before the division: (12 - 10) / 2 = 1 and (28 - 20) / 4 = 2.
    ASSERT_EQ(kq_point_transform_inverse(12, 28, &diag, &p), 0);
    EXPECT_EQ(p.x, 1.0);
    EXPECT_EQ(p.y, 2.0);
    const kq_matrix anti{0, 2, 4, 0, 10, 20};  // (x,y) -> (4y + 10, 2x + 20)
    ASSERT_EQ(kq_point_transform_inverse(18, 26, &anti, &p), 0);
    EXPECT_EQ(p.x, 3.0);
    EXPECT_EQ(p.y, 2.0);
    const kq_matrix g{2, 1, 1, 3, 10, -5};
    kq_point fwd;
    kq_point_transform(3, -2, &g, &fwd);
    ASSERT_EQ(kq_point_transform_inverse(fwd.x, fwd.y, &g, &p), 0);
    EXPECT_NEAR(p.x, 3, 1e-6);
    EXPECT_NEAR(p.y, -2, 1e-6);
    // Solves 2x + y = 5 and x + 3y = 5, with the translation left out, which gives (2, 1).
    ASSERT_EQ(kq_distance_transform_inverse(5, 5, &g, &p), 0);  // det 5
    EXPECT_EQ(p.x, 2.0);
    EXPECT_EQ(p.y, 1.0);
    ASSERT_EQ(kq_distance_transform_inverse(8, 6, &anti, &p), 0);
    EXPECT_EQ(p.x, 3.0);
    EXPECT_EQ(p.y, 2.0);

    // One singular matrix of each shape: diagonal with xx = 0, anti-diagonal with yx = 0, and a
    // general one with determinant 0.
    const kq_matrix singular[] = {{0, 0, 0, 4, 0, 0}, {0, 2, 0, 0, 0, 0}, {1, 2, 2, 4, 0, 0}};
    for (const kq_matrix& s : singular) {
        p = {-1, -1};
        EXPECT_EQ(kq_point_transform_inverse(1, 1, &s, &p), kq_error_undefinedresult);
        EXPECT_EQ(kq_distance_transform_inverse(1, 1, &s, &p), kq_error_undefinedresult);
        EXPECT_EQ(p.x, -1.0);
    }
}

TEST(Matrix, BoxTransforms) {
    kq_matrix rot;
    // A quarter turn maps (x, y) to (-y, x), so the box spans x from -1 to 0 and y from 0 to 2.
    // The transformed corners must be sorted again for p to be the lower one.
    kq_make_rotation(90, &rot);
    const kq_rect box{{0, 0}, {2, 1}};
    kq_rect out;
    kq_bbox_transform(&box, &rot, &out);
    EXPECT_EQ(out.p.x, -1.0);
    EXPECT_EQ(out.p.y, 0.0);
    EXPECT_EQ(out.q.x, 0.0);
    EXPECT_EQ(out.q.y, 2.0);
    kq_point corners[4];
    kq_bbox_transform_only(&box, &rot, corners);
    // Corner order: (p.x,p.y), (p.x,q.y), (q.x,p.y), (q.x,q.y).
    EXPECT_EQ(corners[1].x, -1.0);
    EXPECT_EQ(corners[2].y, 2.0);
    // Input and output are the same rectangle, so the corners must be read before the result is
    // stored.
    ASSERT_EQ(kq_bbox_transform_inverse(&out, &rot, &out), 0);
    EXPECT_EQ(out.q.x, 2.0);
    EXPECT_EQ(out.q.y, 1.0);
    const kq_matrix sing{0, 0, 0, 0, 0, 0};
    EXPECT_EQ(kq_bbox_transform_inverse(&box, &sing, &out), kq_error_undefinedresult);
}

TEST(MatrixFixed, TranslationSnapsToGrid) {
    kq_matrix_fixed fm{};
    // 0.3 * 256 = 76.8 is cut to 76, and the float field is rewritten as 76 / 256 = 0.296875 so
    // that both forms name the same position. The cut goes toward zero: -0.3 gives -76, not -77.
    const kq_matrix m{1, 0, 0, -1, 0.3f, -0.3f};
    kq_matrix_fixed_from_matrix(&fm, &m);
    EXPECT_EQ(fm.translation_fixed_valid, 1);
    EXPECT_EQ(fm.tx_fixed, 76);
    EXPECT_EQ(fm.tx, 0.296875f);
    EXPECT_EQ(fm.ty_fixed, -76);
    EXPECT_EQ(fm.ty, -0.296875f);

    // 9000000 lies beyond 2^23 = 8388608, the first pixel value that no longer fits a 32-bit fixed
    // with 8 fraction bits. The float translation then stays as given.
    const kq_matrix far{1, 0, 0, 1, 9000000.0f, 0};
    kq_matrix_fixed_from_matrix(&fm, &far);
    EXPECT_EQ(fm.translation_fixed_valid, 0);
    EXPECT_EQ(fm.tx_fixed, 76);  // keeps what it held
    EXPECT_EQ(fm.tx, 9000000.0f);
}

TEST(MatrixFixed, PointTransformLimits) {
    kq_matrix_fixed fm{};
    // 8388607 * 256 is 2^31 - 256: one more pixel reaches 2^31 and overflows, while half a pixel
    // still fits.
    const kq_matrix edge{1, 0, 0, 1, 8388607.0f, 0};
    kq_matrix_fixed_from_matrix(&fm, &edge);
    ASSERT_EQ(fm.translation_fixed_valid, 1);
    kq_fixed_point pt{5, 5};
    // One more pixel overflows the translation step: clamped x, y untouched.
    EXPECT_EQ(kq_point_transform2fixed(&fm, 1, 0, &pt), kq_error_limitcheck);
    EXPECT_EQ(pt.x, max_fixed);
    EXPECT_EQ(pt.y, 5);
    ASSERT_EQ(kq_point_transform2fixed(&fm, 0.5, 2, &pt), 0);
    EXPECT_EQ(pt.x, 8388607 * 256 + 128);
    EXPECT_EQ(pt.y, 512);

    kq_matrix id;
    kq_make_identity(&id);
    kq_matrix_fixed_from_matrix(&fm, &id);
    pt = {5, 5};
    // A product term of exactly 2^23 pixels is out; -2^23 is in.
    EXPECT_EQ(kq_point_transform2fixed(&fm, 8388608.0, 0, &pt), kq_error_limitcheck);
    EXPECT_EQ(pt.x, 5);
    ASSERT_EQ(kq_point_transform2fixed(&fm, -8388608.0, 0, &pt), 0);
    EXPECT_EQ(pt.x, min_fixed);
    // Two in-range terms whose sum overflows: -13 with pt untouched.
    const kq_matrix shear{1, 0, 1, 1, 0, 0};
    kq_matrix_fixed_from_matrix(&fm, &shear);
    pt = {5, 5};
    // Each product is 8000000 pixels, below 2^23, but x adds up to 16000000. Unlike an overflow in
    // the translation step, this one stores no clamped value.
    EXPECT_EQ(kq_point_transform2fixed(&fm, 8000000, 8000000, &pt), kq_error_limitcheck);
    EXPECT_EQ(pt.x, 5);
    EXPECT_EQ(pt.y, 5);
    // Terms are truncated one by one: 0.3 + 0.3 gives 76 + 76.
    ASSERT_EQ(kq_point_transform2fixed(&fm, 0.3, 0.3, &pt), 0);
    // Adding before the cut would give 0.6 * 256 = 153.6 and so 153.
    EXPECT_EQ(pt.x, 152);
    EXPECT_EQ(pt.y, 76);
    const kq_matrix rot{0, 2, -2, 0, 10, 20};  // xy non-zero branch
    kq_matrix_fixed_from_matrix(&fm, &rot);
    ASSERT_EQ(kq_point_transform2fixed(&fm, 1, 3, &pt), 0);
    EXPECT_EQ(pt.x, (-6 + 10) * 256);
    EXPECT_EQ(pt.y, (2 + 20) * 256);
}

TEST(MatrixFixed, FloatingPathRoundingAndDistances) {
    // With the fixed translation marked invalid the float transform is used.
    kq_matrix_fixed fm{};
    // The fields are set by hand so that the flag can be 0 although the translation is small.
    fm.xx = fm.yy = 1;
    fm.translation_fixed_valid = 0;
    kq_fixed_point pt{5, 5};
    EXPECT_EQ(kq_point_transform2fixed(&fm, 9000000, 0, &pt), kq_error_limitcheck);
    EXPECT_EQ(pt.x, 5);
    ASSERT_EQ(kq_point_transform2fixed(&fm, 0.3, -0.3, &pt), 0);
    EXPECT_EQ(pt.x, 76);
    EXPECT_EQ(pt.y, -76);
    ASSERT_EQ(kq_point_transform2fixed_rounding(&fm, 0.3, -0.3, &pt), 0);
    // 76.8 goes to the nearest step, 77, where the plain call cuts it to 76; the negative side
    // mirrors this.
    EXPECT_EQ(pt.x, 77);
    EXPECT_EQ(pt.y, -77);
    pt = {5, 5};
    EXPECT_EQ(kq_point_transform2fixed_rounding(&fm, 0, 8388608.0, &pt), kq_error_limitcheck);
    EXPECT_EQ(pt.x, 5);

    // A distance ignores the translation of 1000: x = 2 * 1.5 + 1 * 2 = 5 and y = -1 * 2 = -2. The
    // later 5000000 fails because 2 * 5000000 is already beyond 2^23.
    const kq_matrix g{2, 0, 1, -1, 1000, 1000};
    kq_matrix_fixed_from_matrix(&fm, &g);
    ASSERT_EQ(kq_distance_transform2fixed(&fm, 1.5, 2, &pt), 0);
    EXPECT_EQ(pt.x, (3 + 2) * 256);
    EXPECT_EQ(pt.y, -2 * 256);
    EXPECT_EQ(kq_distance_transform2fixed(&fm, 5000000, 5000000, &pt), kq_error_limitcheck);
}

TEST(MatrixFixed, IntegerCoefficients) {
    const kq_matrix m{1.5f, 0, 0, -0.75f, 0, 0};
    fixed_coeff fc;
    kx_matrix_to_fixed_coeff(&m, &fc, 16);
    // Largest exponent 1 (1.5 = 0.75 * 2^1): scale 63 - 16 - 1 = 46, shift 38.
    EXPECT_EQ(fc.shift, 38);
    // Half of 2^shift, the amount needed to round to nearest.
    EXPECT_EQ(fc.round, std::int64_t{1} << 37);
    EXPECT_EQ(fc.max_bits, 16);
    EXPECT_EQ(fc.has_skew, 0);
    // Coefficients are stored times 2^46: 1.5 * 2^46 = 3 * 2^45, and -0.75 * 2^46 = -3 * 2^44.
    EXPECT_EQ(fc.xx, std::int64_t{3} << 45);
    EXPECT_EQ(fc.yy, -(std::int64_t{3} << 44));
    struct Case {
        fixed v;
        int maxb;
        fixed want;
    } cases[] = {
        {2688, 16, 4032},      // 10.5 px * 1.5 = 15.75 px (small-value branch)
        {-2688, 16, -4032},
        {1, 16, 2},            // 1.5 steps rounds to 2
        {256000, 8, 384000},   // 1000 px does not fit 8 bits: quotient branch
        {-256001, 8, -384002},  // floor(-384001.5)
    };
    for (const Case& c : cases) EXPECT_EQ(fixed_coeff_mult(c.v, fc.xx, &fc, c.maxb), c.want) << c.v;
    EXPECT_EQ(fixed_coeff_mult(256000, fc.yy, &fc, 8), -192000);

    const kq_matrix skew{0, 0.5f, 0, 0, 0, 0};
    // 0.5 is 0.5 * 2^0, so its exponent is 0. With the width raised to 8 the scale is 55 and the
    // shift 47.
    kx_matrix_to_fixed_coeff(&skew, &fc, 2);  // raised to 8
    EXPECT_EQ(fc.max_bits, 8);
    EXPECT_EQ(fc.has_skew, 1);
    EXPECT_EQ(fc.shift, 63 - 8 - 0 - 8);
    // 1e30 has exponent 100, and 63 - 30 - 100 is negative, so no bits are left to shift out.
    const kq_matrix big{1e30f, 0, 0, 1, 0, 0};
    kx_matrix_to_fixed_coeff(&big, &fc, 30);
    EXPECT_EQ(fc.shift, 0);
    EXPECT_EQ(fc.round, 0);
    EXPECT_EQ(fc.yy, 256);  // scale falls back to 8 bits
}

// The encoder returns the number of bytes written, which varies with the floats present, so the
// vector is cut to that length.
std::vector<std::uint8_t> encode(const kq_matrix& m) {
    std::uint8_t buf[kq_matrix_max_encoded_size];
    int n = kx_matrix_encode(&m, buf);
    return std::vector<std::uint8_t>(buf, buf + n);
}

// Builds an expected record from the control byte and the floats as they lie in memory, with no
// change of byte order.
std::vector<std::uint8_t> with_floats(std::uint8_t b, std::initializer_list<float> vals) {
    std::vector<std::uint8_t> out{b};
    for (float v : vals) {
        std::uint8_t f[4];
        std::memcpy(f, &v, 4);
        out.insert(out.end(), f, f + 4);
    }
    return out;
}

TEST(MatrixEncoding, Bytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The floats follow the control byte in the order xx, yy, yx, xy, tx, ty: {1, 2, 3, 4, 5, 6}
    // is written as 1, 4, 3, 2, 5, 6. A value that can be derived is left out, as yy = -1 is when
    // xx = 1.
    struct Case {
        kq_matrix m;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        // Pair code 1 carries its value, so the identity is 0x40 and 1.0.
        {{1, 0, 0, 1, 0, 0}, with_floats(0x40, {1.0f})},
        {{1, 0, 0, 1, -0.0f, 0}, with_floats(0x40, {1.0f})},  // -0.0 is absent
        {{1, 0, 0, -1, 0, 792}, with_floats(0x84, {1.0f, 792.0f})},
        {{0, 2, 2, 0, 5, 0}, with_floats(0x18, {2.0f, 5.0f})},
        {{0, 0, 0, 3, 0, 0}, with_floats(0xc0, {0.0f, 3.0f})},     // u zero, v not: code 3
        {{2, -1, 1, 3, 0, 0}, with_floats(0xe0, {2.0f, 3.0f, 1.0f})},
        {{nan, 0, 0, nan, 0, 0}, with_floats(0xc0, {nan, nan})},  // NaN never equal
        {{1, 2, 3, 4, 5, 6}, with_floats(0xfc, {1, 4, 3, 2, 5, 6})},
    };
    for (const Case& c : cases) {
        auto got = encode(c.m);
        EXPECT_EQ(got, c.bytes);
        kq_matrix back{};
        ASSERT_EQ(kx_matrix_decode(got.data(), got.size(), &back), static_cast<int>(got.size()));
        // Walks the coefficients as an array, which needs xx, xy, yx, yy, tx and ty to lie side by
        // side in this order.
        const float* a = &c.m.xx;
        const float* b = &back.xx;
        for (int i = 0; i < 6; ++i) {
            // -0.0 comes back as +0.0; everything else bit for bit.
            if (a[i] == 0.0f) { EXPECT_TRUE(same_bits(b[i], 0.0f)) << i; }
            else EXPECT_TRUE(same_bits(a[i], b[i]) || (std::isnan(a[i]) && std::isnan(b[i]))) << i;
        }
    }
}

TEST(MatrixEncoding, ShortRecordIsRejected) {
    // A nine-byte record is offered as eight bytes and then as none. Both calls must fail without
    // writing to m.
    auto bytes = with_floats(0x84, {1.0f, 792.0f});
    kq_matrix m{7, 7, 7, 7, 7, 7};
    EXPECT_EQ(kx_matrix_decode(bytes.data(), bytes.size() - 1, &m), kq_error_rangecheck);
    EXPECT_EQ(kx_matrix_decode(bytes.data(), 0, &m), kq_error_rangecheck);
    expect_matrix(m, 7, 7, 7, 7, 7, 7);
}

}  // namespace
}  // namespace corvane

#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Supplies env, whose mem() the streams are initialised with.
class MatrixStream : public testing::env_fixture {};

TEST_F(MatrixStream, WriteThenReadThroughStreams) {
    const kq_matrix ms[] = {{0, 2, 2, 0, 5, 0}, {1, 0, 0, -1, 0, 792}, {1, 2, 3, 4, 5, 6}};
    std::uint8_t bytes[128];
    stream w;
    s_init(&w, env.mem());
    swrite_string(&w, bytes, sizeof bytes);
    for (const kq_matrix& m : ms) ASSERT_GE(sput_matrix(&w, &m), 0);
    const std::uint32_t size = static_cast<std::uint32_t>(stell(&w));
    // A record takes one control byte and four bytes for each float present: two floats make 9
    // bytes, six make 25.
    ASSERT_EQ(size, 9u + 9u + 25u);
    EXPECT_EQ(bytes[0], 0x18);

    stream r;
    s_init(&r, env.mem());
    sread_string(&r, bytes, size);
    // Records lie back to back without separators, so each read must stop exactly at the end of
    // its record. These matrices hold no -0.0, which is why a comparison by bits works.
    for (const kq_matrix& m : ms) {
        kq_matrix back{};
        ASSERT_EQ(sget_matrix(&r, &back), 0);
        EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);
    }
    kq_matrix untouched{7, 7, 7, 7, 7, 7};
    EXPECT_EQ(sget_matrix(&r, &untouched), status_eod);   // no control byte
    EXPECT_EQ(untouched.xx, 7.0f);

    // A record cut inside its values: end of data is accepted and the
    // missing bytes read as zero.
    stream cut;
    s_init(&cut, env.mem());
    sread_string(&cut, bytes, 5);   // control byte and the first float only
    kq_matrix m{};
    ASSERT_EQ(sget_matrix(&cut, &m), 0);
    // The one float present, 2.0, stands for the equal pair yx and xy. The 5.0 meant for tx is cut
    // off and reads as 0, whereas kx_matrix_decode refuses a short record.
    EXPECT_EQ(m.yx, 2.0f);
    EXPECT_EQ(m.tx, 0.0f);
}

}  // namespace
}  // namespace corvane
