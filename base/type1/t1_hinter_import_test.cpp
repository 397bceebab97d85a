// The Type 1 hinter's mapping, font data and import operations.
#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "base/core/errors.h"
#include "base/type1/t1_hinter_test_support.h"

namespace corvane::testing {
namespace {

// ---- Fraction matrices and mapping ------------------------------------------------

TEST(FractionMatrix, KeepsNineteenBitsAndRoundsProductsByTwelveBits) {
    fraction_matrix m;
    fraction_matrix__set(&m, 0.01, 0, 0, 0.01);
    // 0.01 = 0.64 * 2^-6: bitshift 25, entry round(0.01 * 2^25).
    EXPECT_EQ(m.bitshift, 25);
    EXPECT_EQ(m.denominator, 1 << 25);
    EXPECT_EQ(m.xx, 335544);
    EXPECT_EQ(m.xy, 0);
    std::int32_t ox, oy;
    fraction_matrix__apply(&m, 256 * 1000, -256 * 500, &ox, &oy);
    // 1000 units at 0.01 px/unit = 10 px = 10 * 2^21 outline units.
    EXPECT_NEAR(ox, 10 << 21, 32);   // the entry holds 19 bits
    EXPECT_NEAR(oy, -(5 << 21), 32);
    EXPECT_EQ(fraction_mul(3, 2048), 2);    // 1.5 rounds up
    EXPECT_EQ(fraction_mul(-3, 2048), -1);  // -1.5 rounds up too
    fraction_matrix__drop_bits(&m, 3);
    EXPECT_EQ(m.bitshift, 22);
    EXPECT_EQ(m.denominator, 1 << 22);
    EXPECT_EQ(m.xx, (335544 / 4 + 1) / 2);
    fraction_matrix__set(&m, 1e-12, 0, 0, 1e-12);   // exponent out of range
    EXPECT_EQ(m.denominator, 0);
    EXPECT_EQ(m.xx, 0);
}

class HinterMapping : public hinter_fixture {};

TEST_F(HinterMapping, ScaleAndSingularityDecideHinting) {
    struct Case {
        float xx, xy, yx, yy;
        bool off;
    } cases[] = {
        {0.02f, 0, 0, 0.02f, false},
        {0.02f, 0.001f, 0.001f, -0.02f, false},
        {1.0f / 2048, 0, 0, 1.0f / 2048, true},     // row sums below 1/1024
        {1.0f / 1024, 0, 0, 1.0f / 1024, false},     // exactly the limit
        {4.5f, 0, 0, 4.5f, true},                    // above 4
        {3.9f, 0, 0, 3.9f, false},
        {0.02f, 0.02f, 0.02f, 0.02f, true},          // singular
        {0.02f, 0, 0, 0.00000001f, true},            // nearly singular
    };
    for (const Case& c : cases) {
        map(char_matrix(c.xx, c.xy, c.yx, c.yy));
        EXPECT_EQ(h().hinting_off, c.off ? 1 : 0) << c.xx << " " << c.xy << " " << c.yx << " " << c.yy;
        EXPECT_EQ(h().direct_output, c.off ? 1 : 0);
        EXPECT_NE(h().forward.denominator, 0);
    }
}

TEST_F(HinterMapping, CoefficientsAndPixelSizesOfAPlainScale) {
    map_scale(20);   // 0.02 px per unit: one pixel is 50 units
    EXPECT_EQ(h().outline_fraction_bits, 20);
    EXPECT_EQ(h().outline_pixel, 1 << 20);
    EXPECT_DOUBLE_EQ(h().height_coefficient, h().width_coefficient);
    EXPECT_NEAR(h().height_coefficient, 0.02, 1e-6);
    EXPECT_EQ(h().snap_stem_widths, 1);
    EXPECT_EQ(h().fit_x_axis, 1);
    EXPECT_EQ(h().fit_y_axis, 1);
    EXPECT_NEAR(h().pixel_glyph_height, gu(50), 2);
    EXPECT_NEAR(h().pixel_glyph_width, gu(50), 2);
    // A 30 degree rotation fits neither axis and does not snap stem widths
    // only when skewed; a pure rotation keeps them.
    const float c = 0.02f * std::cos(0.5236f), s = 0.02f * std::sin(0.5236f);
    map(char_matrix(c, s, -s, c));
    EXPECT_EQ(h().fit_x_axis, 0);
    EXPECT_EQ(h().fit_y_axis, 0);
    EXPECT_EQ(h().snap_stem_widths, 1);
    map(char_matrix(0.02f, 0, 0.02f, 0.02f));   // 45 degree slant
    EXPECT_EQ(h().snap_stem_widths, 0);
}

TEST_F(HinterMapping, DeviceOriginRoundsToTheGrid) {
    map_scale(20, false, 1000, -1000);   // 3.906 and -3.906 pixels
    EXPECT_EQ(h().device_origin_x, 1024);
    EXPECT_EQ(h().device_origin_y, -1024);
    kq_matrix_fixed m = char_matrix(0.02f, 0, 0, 0.02f, 1000 / 256.0f, 0);
    t1_hinter__init(&h(), out);
    // Subpixel grid of 1/4 pixel (log2 subpixels -2) when not aligning to pixels.
    t1_hinter__set_mapping(&h(), &m, nullptr, nullptr, 0, 0, -2, -2, 1000, 0, false);
    EXPECT_EQ(h().device_origin_x, 1024);
    t1_hinter__set_mapping(&h(), &m, nullptr, nullptr, 0, 0, -3, -3, 1000, 0, false);
    EXPECT_EQ(h().device_origin_x, 992);
}

TEST_F(HinterMapping, LargeCoordinatesTradeFractionBits) {
    map_scale(20);
    const int bits = h().outline_fraction_bits, fwd = h().forward.bitshift, inv = h().inverse.bitshift;
    t1_hinter__adjust_matrix_precision(&h(), gu(65535), 0);
    EXPECT_EQ(h().outline_fraction_bits, bits);
    t1_hinter__adjust_matrix_precision(&h(), gu(65536), 0);   // reaches 2^24
    EXPECT_EQ(h().outline_fraction_bits, bits - 1);
    EXPECT_EQ(h().forward.bitshift, fwd - 1);
    EXPECT_EQ(h().inverse.bitshift, inv - 1);
    EXPECT_EQ(h().outline_pixel, 1 << (bits - 1));
    t1_hinter__adjust_matrix_precision(&h(), 0, -gu(4 * 65536));   // two more doublings
    EXPECT_EQ(h().outline_fraction_bits, bits - 3);
    EXPECT_EQ(h().import_limit, std::uint64_t{1} << 27);
    // Output through the reduced matrix still lands where it should.
    fixed dx, dy;
    t1_hinter__glyph_to_device(&h(), gu(100000), gu(-1000), &dx, &dy);
    EXPECT_NEAR(dx, 2000 * 256, 2);
    EXPECT_NEAR(dy, -20 * 256, 2);
}

// Pass-through of a square through matrix m against the library's transform.
void expect_square_passes_through(hinter_fixture* f, path* out, t1_hinter* h, const kq_matrix_fixed& m,
                                  std::int32_t side, int tolerance) {
    (void)f;
    ASSERT_EQ(t1_hinter__sbw(h, 0, 0, side, 0), 0);
    ASSERT_EQ(t1_hinter__rmoveto(h, side / 4, side / 8), 0);
    ASSERT_EQ(t1_hinter__rlineto(h, side, 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(h, 0, side), 0);
    ASSERT_EQ(t1_hinter__rlineto(h, -side, 0), 0);
    ASSERT_EQ(t1_hinter__closepath(h), 0);
    const std::vector<seg_rec> segs = segments_of(out);
    ASSERT_EQ(segs.size(), 5u);
    const double pts[5][2] = {{0.25, 0.125}, {1.25, 0.125}, {1.25, 1.125}, {0.25, 1.125}, {0.25, 0.125}};
    for (int i = 0; i < 5; i++) {
        kq_fixed_point e;
        ASSERT_EQ(kq_point_transform2fixed(&m, pts[i][0] * side / 256.0, pts[i][1] * side / 256.0, &e), 0);
        EXPECT_NEAR(segs[i].pt.x, e.x, tolerance) << i;
        EXPECT_NEAR(segs[i].pt.y, e.y, tolerance) << i;
    }
}

TEST_F(HinterMapping, UnhintableMatricesStillDrawThroughTheForwardMatrix) {
    struct Case {
        kq_matrix_fixed m;
        std::int32_t side;
    } cases[] = {
        {char_matrix(1.0f / 2048, 0, 0, 1.0f / 2048), gu(20000)},
        {char_matrix(6, 1, 0, 5), gu(300)},
        {char_matrix(0.02f, 0.02f, 0.02f, 0.02f), gu(1000)},   // singular: a line
    };
    for (const Case& c : cases) {
        ASSERT_EQ(kx_path_new(out), 0);
        map(c.m);
        ASSERT_EQ(h().direct_output, 1);
        expect_square_passes_through(this, out, &h(), c.m, c.side, 3);
    }
}

TEST_F(HinterMapping, HugeScalesKeepExactPassThrough) {
    // 2^15 to 2^19 pixels per unit: fewer than four fraction bits remain in
    // the forward matrix; hinting stays off and the products stay exact.
    for (float s : {40000.0f, 65536.0f, 300000.0f}) {
        ASSERT_EQ(kx_path_new(out), 0);
        const kq_matrix_fixed m = char_matrix(s, 0, 0, -s);
        map(m);
        EXPECT_EQ(h().hinting_off, 1);
        EXPECT_LT(h().outline_fraction_bits, 0);
        expect_square_passes_through(this, out, &h(), m, 8, 1);
    }
}

// ---- Font data ------------------------------------------------------------------------

class HinterFontData : public hinter_fixture {};

TEST_F(HinterFontData, StemSnapsReplaceOnlyWhenTheySpanMoreThanAPixel) {
    map_scale(20);   // one pixel is 50 units
    t1_hinter_font_values v{};
    v.BlueScale = 0.039625f;
    v.StdHW = {1, {80}};
    v.StdVW = {1, {90}};
    v.StemSnapH = {3, {70, 100, 120}};     // spans exactly one pixel: ignored
    v.StemSnapV = {3, {95, 60, 95}};       // first and last equal
    ASSERT_EQ(font_data(v), 0);
    ASSERT_EQ(h().stem_snap_count[0], 1);
    EXPECT_EQ(h().stem_snap[0][0], gu(80));
    // StemSnapV's first and last values are equal: it does not span a pixel.
    ASSERT_EQ(h().stem_snap_count[1], 1);
    EXPECT_EQ(h().stem_snap[1][0], gu(90));

    map_scale(20);
    v.StemSnapH = {4, {70, 122, 121, 122}};   // first to last: 52 units: replaces, sorted, unique
    v.StemSnapV = {1, {77}};                  // a single value replaces StdVW
    ASSERT_EQ(font_data(v), 0);
    ASSERT_EQ(h().stem_snap_count[0], 3);
    EXPECT_EQ(h().stem_snap[0][0], gu(70));
    EXPECT_EQ(h().stem_snap[0][1], gu(121));
    EXPECT_EQ(h().stem_snap[0][2], gu(122));
    ASSERT_EQ(h().stem_snap_count[1], 1);
    EXPECT_EQ(h().stem_snap[1][0], gu(77));
}

TEST_F(HinterFontData, ZonesInOrderAndFamilyZonesWithinAPixelFraction) {
    map_scale(20);   // 1/256 pixel = 0.195 units
    t1_hinter_font_values v{};
    v.BlueFuzz = 1;
    v.BlueScale = 0.039625f;
    v.BlueValues = {4, {-15, 0, 700, 715}};
    v.OtherBlues = {2, {-250, -240}};
    // Family: the baseline pair is within 0.1 unit (replaces), the cap pair
    // 0.3 unit off (dropped).
    v.FamilyBlues = {4, {-15.1f, 0.1f, 700.3f, 715}};
    ASSERT_EQ(font_data(v), 0);
    ASSERT_EQ(h().zone_count, 3);
    const t1_hinter_zone& other = h().zone[0];
    EXPECT_EQ(other.kind, t1_botzone);
    EXPECT_EQ(other.flat, gu(-240));
    EXPECT_EQ(other.overshoot, gu(-250));
    EXPECT_EQ(other.low, gu(-251));
    EXPECT_EQ(other.high, gu(-239));
    const t1_hinter_zone& base = h().zone[1];
    EXPECT_EQ(base.kind, t1_botzone);
    EXPECT_EQ(base.flat, static_cast<std::int32_t>(0.1f * 256));   // the family value
    EXPECT_EQ(base.overshoot, static_cast<std::int32_t>(-15.1f * 256));
    const t1_hinter_zone& cap = h().zone[2];
    EXPECT_EQ(cap.kind, t1_topzone);
    EXPECT_EQ(cap.flat, gu(700));   // kept
    EXPECT_EQ(cap.overshoot, gu(715));
    EXPECT_EQ(h().zone_fuzz, 256);
    EXPECT_EQ(h().orient_contours, 1);
    EXPECT_EQ(h().direct_output, 0);
}

TEST_F(HinterFontData, TrueTypeClientGetsAutoStemsAndNoZones) {
    map_scale(20);
    ASSERT_EQ(font42(), 0);
    EXPECT_EQ(h().auto_stems, 1);
    EXPECT_EQ(h().zone_count, 0);
    EXPECT_EQ(h().stem_snap_count[0], 0);
    EXPECT_EQ(h().stem_snap_count[1], 0);
    EXPECT_EQ(h().orient_contours, 0);
    EXPECT_EQ(h().zone_fuzz, 1);
    EXPECT_EQ(h().direct_output, 0);
    // 0.039625 > 0.02 - 0.0002: overshoots are flattened at this size.
    EXPECT_EQ(h().flatten_overshoots, 1);
    EXPECT_EQ(h().overshoot_limit, static_cast<std::int32_t>(128 / 0.02f * 1.0));
    map_scale(20);
    ASSERT_EQ(font42(true), 0);
    EXPECT_EQ(h().direct_output, 1);
}

TEST_F(HinterFontData, GrowingZonesAndSnapsFailsCleanly) {
    map_scale(20);
    failing_memory fm(env.mem(), 0);
    h().memory = &fm.base;
    t1_hinter_font_values v{};
    v.BlueValues = {14, {-15, 0, 100, 110, 200, 210, 300, 310, 400, 410, 500, 510, 600, 610}};
    EXPECT_EQ(font_data(v), kq_error_vmerror);   // the top zones need a bigger array
    EXPECT_EQ(h().zone, h().zone0);
    EXPECT_EQ(h().zone_count, 1);
    map_scale(20);
    h().memory = &fm.base;
    fm.allow = 10;
    EXPECT_EQ(font_data(v), 0);
    EXPECT_EQ(h().zone_count, 7);
    EXPECT_NE(h().zone, h().zone0);
    t1_hinter__free_arrays(&h());
}

// ---- Import ------------------------------------------------------------------------------

class HinterImport : public hinter_fixture {
protected:
    void SetUp() override {
        hinter_fixture::SetUp();
        map_scale(20);
        ASSERT_EQ(font42(), 0);
        ASSERT_EQ(t1_hinter__sbw(&h(), 0, 0, gu(600), 0), 0);
    }
    std::vector<int> kinds() const {
        std::vector<int> k;
        for (int i = 0; i < hp->pole_count; i++) k.push_back(hp->pole[i].kind);
        return k;
    }
};

TEST_F(HinterImport, MovesCollapseAndCloseTheOpenContour) {
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(10), gu(10)), 0);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(5), gu(0)), 0);
    ASSERT_EQ(h().pole_count, 1);
    EXPECT_EQ(h().pole[0].glyph_x, gu(15));
    EXPECT_EQ(h().pole[0].kind, t1_moveto);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(100)), 0);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(50), 0), 0);   // closes the open contour first
    EXPECT_EQ(kinds(), (std::vector<int>{t1_moveto, t1_oncurve, t1_oncurve, t1_closepath, t1_moveto}));
    EXPECT_EQ(h().pole[3].glyph_x, gu(15));
    EXPECT_EQ(h().pole[3].glyph_y, gu(10));
    EXPECT_EQ(h().contour_count, 1);
    EXPECT_EQ(h().contour[1], 4);
    EXPECT_EQ(h().pole[4].contour, 1);
    EXPECT_EQ(h().contour_start_x, gu(165));
}

TEST_F(HinterImport, ZeroLengthSegmentsAreDroppedUnlessFirst) {
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(10), gu(10)), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, 0), 0);                  // back onto the move
    ASSERT_EQ(t1_hinter__rcurveto(&h(), 0, 0, 0, 0, 0, 0), 0);     // a point curve
    EXPECT_EQ(h().pole_count, 1);
    ASSERT_EQ(t1_hinter__rcurveto(&h(), 0, 0, gu(5), 0, 0, 0), 0); // control off the point: kept
    EXPECT_EQ(h().pole_count, 4);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(100)), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    // After a close without a move the next contour starts with the line:
    // a zero-length first element stays.
    const int before = h().pole_count;
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, 0), 0);
    EXPECT_EQ(h().pole_count, before + 1);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, 0), 0);
    EXPECT_EQ(h().pole_count, before + 1);
    ASSERT_EQ(t1_hinter__rcurveto(&h(), 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(h().pole_count, before + 1);
}

TEST_F(HinterImport, ClosingPoleRule) {
    // Returning to the start: the last pole becomes the closing pole.
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(10), gu(10)), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(100)), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), -gu(100), -gu(100)), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    EXPECT_EQ(kinds(), (std::vector<int>{t1_moveto, t1_oncurve, t1_oncurve, t1_closepath}));
    // Elsewhere: a closing pole is appended at the start, the current point stays.
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(200), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(50), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(50)), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    ASSERT_EQ(h().pole_count, 8);
    EXPECT_EQ(h().pole[7].kind, t1_closepath);
    EXPECT_EQ(h().pole[7].glyph_x, gu(210));
    EXPECT_EQ(h().pole[7].glyph_y, gu(10));
    EXPECT_EQ(h().current_x, gu(260));
    EXPECT_EQ(h().current_y, gu(60));
    EXPECT_EQ(h().contour_count, 2);
    EXPECT_EQ(h().contour[2], 8);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);   // empty contour: nothing
    EXPECT_EQ(h().contour_count, 2);
}

TEST_F(HinterImport, SameStemTwiceIsOneHintWithTwoRanges) {
    ASSERT_EQ(t1_hinter__hstem(&h(), gu(0), gu(80)), 0);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(10), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__hstem(&h(), gu(0), gu(80)), 0);
    ASSERT_EQ(t1_hinter__vstem(&h(), gu(0), gu(80)), 0);      // other kind: a new hint
    ASSERT_EQ(t1_hinter__overall_hstem(&h(), gu(0), gu(80), 1), 0);   // other side mask
    ASSERT_EQ(h().hint_count, 3);
    const t1_hinter_hint& hs = h().hint[0];
    EXPECT_EQ(hs.edge0, 0);
    EXPECT_EQ(hs.edge1, gu(80));
    EXPECT_EQ(hs.real_sides, 3);
    EXPECT_EQ(hs.quality0, t1_quality_none);
    ASSERT_EQ(hs.first_range, 1);
    EXPECT_EQ(h().hint_range[1].first_pole, 2);
    EXPECT_EQ(h().hint_range[1].last_pole, -1);
    ASSERT_EQ(h().hint_range[1].next, 0);
    EXPECT_EQ(h().hint_range[0].first_pole, 0);
    EXPECT_EQ(h().hint_range[0].next, -1);
    EXPECT_EQ(h().hint[2].real_sides, 1);
    // hstem3: three stems, a repeated one reused.
    ASSERT_EQ(t1_hinter__hstem3(&h(), gu(0), gu(80), gu(200), gu(80), gu(400), gu(80)), 0);
    EXPECT_EQ(h().hint_count, 5);
    // Stems are ignored when hinting is off.
    h().hinting_off = 1;
    ASSERT_EQ(t1_hinter__vstem(&h(), gu(300), gu(80)), 0);
    EXPECT_EQ(h().hint_count, 5);
}

TEST_F(HinterImport, HintMaskReopensOnlyAtTheSamePole) {
    ASSERT_EQ(t1_hinter__hstem(&h(), gu(0), gu(80)), 0);      // hint 0
    ASSERT_EQ(t1_hinter__vstem(&h(), gu(0), gu(80)), 0);      // hint 1
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(10), 0), 0);
    const std::uint8_t only0 = 0x80, both = 0xc0;
    ASSERT_EQ(t1_hinter__hint_mask(&h(), &only0, 1), 0);      // closes hint 1 at pole 1
    EXPECT_EQ(h().hint_range[1].last_pole, 1);
    ASSERT_EQ(t1_hinter__hint_mask(&h(), &both, 1), 0);       // same pole: reopened
    EXPECT_EQ(h().hint_range_count, 2);
    EXPECT_EQ(h().hint_range[1].last_pole, -1);
    ASSERT_EQ(t1_hinter__hint_mask(&h(), &only0, 1), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__hint_mask(&h(), &both, 1), 0);       // later pole: a new range
    ASSERT_EQ(h().hint_range_count, 3);
    EXPECT_EQ(h().hint[1].first_range, 2);
    EXPECT_EQ(h().hint_range[2].first_pole, 2);
    EXPECT_EQ(h().hint_range[2].next, 1);
    EXPECT_EQ(h().hint_range[1].last_pole, 1);
    // Dropping hints remembers the range count once and closes everything.
    ASSERT_EQ(t1_hinter__drop_hints(&h()), 0);
    EXPECT_EQ(h().first_range_count, 3);
    EXPECT_EQ(h().hint_range[0].last_pole, 2);
    EXPECT_EQ(h().hint_range[2].last_pole, 2);
    ASSERT_EQ(t1_hinter__hint_mask(&h(), &both, 1), 0);
    ASSERT_EQ(t1_hinter__drop_hints(&h()), 0);
    EXPECT_EQ(h().first_range_count, 3);
}

TEST_F(HinterImport, DotsectionOnlyAfterAMove) {
    ASSERT_EQ(t1_hinter__dotsection(&h()), 0);   // no pole yet
    EXPECT_EQ(h().hint_count, 0);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(10), gu(10)), 0);
    ASSERT_EQ(t1_hinter__dotsection(&h()), 0);
    ASSERT_EQ(h().hint_count, 1);
    EXPECT_EQ(h().hint[0].kind, t1_dot);
    EXPECT_EQ(h().hint[0].real_sides, 0);
    EXPECT_EQ(h().hint_range[h().hint[0].first_range].first_pole, 1);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(10), 0), 0);
    ASSERT_EQ(t1_hinter__dotsection(&h()), 0);   // after a line: nothing
    EXPECT_EQ(h().hint_range_count, 1);
}

// Feeds a Type 1 flex from the current point (0, 0) + start through seven points.
int feed_flex(t1_hinter* h, const std::int32_t pts[7][2], fixed height) {
    int code = t1_hinter__flex_beg(h);
    std::int32_t x = h->current_x, y = h->current_y;
    for (int i = 0; i < 7 && code >= 0; i++) {
        code = t1_hinter__rmoveto(h, pts[i][0] - x, pts[i][1] - y);
        x = pts[i][0];
        y = pts[i][1];
        if (code >= 0) code = t1_hinter__flex_point(h);
    }
    return code < 0 ? code : t1_hinter__flex_end(h, height);
}

TEST_F(HinterImport, FlexBecomesALineWhenFlatElseTwoCurves) {
    // Reference (300, 0), joint (300, dip); one pixel is 50 units, the flex
    // height is 50 hundredths: flat below 25 units.
    for (int dip : {10, 40}) {
        map_scale(20);
        ASSERT_EQ(font42(), 0);
        ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
        const std::int32_t pts[7][2] = {{gu(300), 0},       {gu(150), 0},       {gu(250), -gu(dip)},
                                        {gu(300), -gu(dip)}, {gu(350), -gu(dip)}, {gu(450), 0},
                                        {gu(500), 0}};
        ASSERT_EQ(feed_flex(&h(), pts, 50 * 256), 0);
        if (dip == 10) {
            EXPECT_EQ(kinds(), (std::vector<int>{t1_moveto, t1_oncurve, t1_oncurve}));
            EXPECT_EQ(h().pole[2].glyph_x, gu(500));
        } else {
            EXPECT_EQ(kinds(), (std::vector<int>{t1_moveto, t1_oncurve, t1_offcurve, t1_offcurve, t1_oncurve,
                                                 t1_offcurve, t1_offcurve, t1_oncurve}));
            EXPECT_EQ(h().pole[2].glyph_x, gu(150));
            EXPECT_EQ(h().pole[4].glyph_y, -gu(dip));
        }
        EXPECT_EQ(h().flex_points, 0);
        EXPECT_EQ(h().flex_used, 1);
        EXPECT_EQ(h().current_x, gu(500));
        t1_hinter__free_arrays(&h());
    }
}

TEST_F(HinterImport, FlexInPassThroughDrawsLineOrCurves) {
    for (int dip : {10, 40}) {
        ASSERT_EQ(kx_path_new(out), 0);
        map_scale(20);
        ASSERT_EQ(font42(true), 0);
        ASSERT_EQ(h().direct_output, 1);
        ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
        const std::int32_t pts[7][2] = {{gu(300), 0},       {gu(150), 0},       {gu(250), -gu(dip)},
                                        {gu(300), -gu(dip)}, {gu(350), -gu(dip)}, {gu(450), 0},
                                        {gu(500), 0}};
        ASSERT_EQ(feed_flex(&h(), pts, 50 * 256), 0);
        EXPECT_EQ(h().pole_count, 0);
        const std::vector<seg_rec> s = segments_of(out);
        if (dip == 10) {
            ASSERT_EQ(s.size(), 3u);
            EXPECT_EQ(s[2].type, s_line);
            EXPECT_EQ(s[2].pt.x, 10 * 256);
        } else {
            ASSERT_EQ(s.size(), 4u);
            EXPECT_EQ(s[2].type, s_curve);
            EXPECT_EQ(s[2].p1.x, 3 * 256);
            EXPECT_EQ(s[2].pt.x, 6 * 256);
            EXPECT_EQ(s[3].type, s_curve);
            EXPECT_EQ(s[3].pt.x, 10 * 256);
        }
    }
}

TEST_F(HinterImport, FlexOutOfOrderIsAnError) {
    EXPECT_EQ(t1_hinter__flex_point(&h()), kq_error_invalidfont);
    EXPECT_EQ(t1_hinter__flex_end(&h(), 50), kq_error_invalidfont);
    ASSERT_EQ(t1_hinter__flex_beg(&h()), 0);
    EXPECT_EQ(t1_hinter__flex_beg(&h()), kq_error_invalidfont);
    ASSERT_EQ(t1_hinter__flex_point(&h()), 0);
    EXPECT_EQ(t1_hinter__flex_end(&h(), 50), kq_error_invalidfont);   // 2 of 8 points
}

TEST_F(HinterImport, MissedFlexDipIsRepaired) {
    // A long bottom edge along y = 0 drawn with a shallow dip of 10 units (a
    // fifth of a pixel) over 300 units, as curves; then the rest of a box.
    // A stem edge inside the dip moves to its rim.
    ASSERT_EQ(t1_hinter__hstem(&h(), -gu(8), gu(100)), 0);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(50), 0, gu(50), -gu(10), gu(50), 0), 0);   // to (250, -10)
    ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(50), 0, gu(50), gu(10), gu(50), 0), 0);    // to (400, 0)
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(600)), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), -gu(600), 0), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    ASSERT_EQ(h().pole_count, 13);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);   // triggers the repair
    // The dip's poles from (100, 0) to the last flat pole before the corner
    // are gone: the edge runs straight from (100, 0) to (500, 0).
    ASSERT_EQ(h().pole_count, 8);
    for (int i = 0; i + 1 < h().pole_count; i++) EXPECT_NE(h().pole[i].kind, t1_offcurve) << i;
    EXPECT_EQ(h().pole[1].glyph_x, gu(100));
    EXPECT_EQ(h().pole[2].glyph_x, gu(500));
    EXPECT_EQ(h().pole[2].glyph_y, 0);
    EXPECT_EQ(h().hint[0].edge0, 0);
    EXPECT_EQ(h().hint[0].fit_edge0, 0);
    EXPECT_EQ(h().hint[0].edge1, gu(92));
    EXPECT_EQ(h().contour[1], 7);
    EXPECT_EQ(h().hint_range[0].first_pole, 0);
}

// Long runs of poles along one line: every pole of the run starts a walk
// that the plain walks take to every candidate end (the cube of the run's
// length).  Each contour ends, past the long run, in the dip of
// MissedFlexDipIsRepaired, which must still be repaired within a small
// budget of visits per pole.
TEST_F(HinterImport, DipRepairIsLinearOnThousandsOfPolesAlongOneLine) {
    struct restore {
        std::int64_t saved = t1_hinter_flex_repair_budget;
        ~restore() { t1_hinter_flex_repair_budget = saved; }
    } reset;
    constexpr int N = 6000;   // poles of the long run, one unit apart
    struct Case {
        const char* name;
        int kind;
        int rim;       // where the repaired edge leaves the line before (N + 500, 0)
        int removed;   // poles removed
    } cases[] = {
        // Tiny steps up and down: the dip is taken from (N + 100, 0).
        {"zigzag", 0, N + 100, 6},
        // Every pole on the line: the pole after the first (whose neighbour
        // before is the contour's top) starts a dip taking the whole run.
        {"collinear", 1, 1, N - 1 + 7},
        // Curves with their off-curve poles on the line: the same from the
        // first curve's end.
        {"flat curves", 2, 3, N - 3 + 7},
        // A long flat, then gentle stairs out of the half pixel and a rise
        // back to the line at (N, 0): the dip is taken from there.
        {"stairs", 3, N, 7},
        // Stairs down and back up within the half pixel: the pole after the
        // first starts a dip taking the bowl and the flat after it; the dip
        // is then taken from (N + 100, 0).
        {"bowl", 4, N + 100, N - 1 + 6},
    };
    for (const Case& c : cases) {
        t1_hinter__free_arrays(&h());
        map_scale(20);
        ASSERT_EQ(font42(), 0);
        ASSERT_EQ(t1_hinter__sbw(&h(), 0, 0, gu(600), 0), 0);
        ASSERT_EQ(t1_hinter__hstem(&h(), -gu(8), gu(100)), 0);
        ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
        int drawn = N;
        switch (c.kind) {
            case 0:
                for (int i = 0; i < N; i++) ASSERT_EQ(t1_hinter__rlineto(&h(), gu(1), i % 2 ? -gu(2) : gu(2)), 0);
                break;
            case 1:
                for (int i = 0; i < N; i++) ASSERT_EQ(t1_hinter__rlineto(&h(), gu(1), 0), 0);
                break;
            case 2:
                for (int i = 0; i < N / 3; i++) ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(1), 0, gu(1), 0, gu(1), 0), 0);
                break;
            case 3: {
                for (int i = 0; i < N / 3; i++) ASSERT_EQ(t1_hinter__rlineto(&h(), gu(1), 0), 0);
                // Down 62.5 units, out of the half pixel two fifths of the way.
                const int step = 2 * 16000 / (N - N / 3);
                for (int i = 0; i < N - N / 3; i++) ASSERT_EQ(t1_hinter__rlineto(&h(), gu(1), i % 2 ? -step : 0), 0);
                ASSERT_EQ(t1_hinter__rlineto(&h(), 0, step * ((N - N / 3) / 2)), 0);
                drawn = N + 1;
                break;
            }
            case 4: {
                // 1500 / 256 units deep, in steps of 1 / 256 unit.
                const int step = 1500 / (N / 4);
                for (int i = 0; i < N; i++)
                    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(1), i % 2 == 0 ? 0 : i < N / 2 ? -step : step), 0);
                break;
            }
        }
        ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
        ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(50), 0, gu(50), -gu(10), gu(50), 0), 0);
        ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(50), 0, gu(50), gu(10), gu(50), 0), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(600)), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), -gu(N + 500), 0), 0);
        ASSERT_EQ(t1_hinter__closepath(&h()), 0);
        const int poles = h().pole_count;
        ASSERT_EQ(poles, drawn + 13) << c.name;
        t1_hinter_flex_repair_budget = std::int64_t{64} * poles;   // never reached
        ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);   // triggers the repair
        EXPECT_EQ(h().pole_count, poles + 1 - c.removed) << c.name;
        const int corner = h().pole_count - 5;   // the bottom right corner, (N + 600, 0)
        ASSERT_GE(corner, 2);
        EXPECT_EQ(h().pole[corner].glyph_x, gu(N + 600)) << c.name;
        EXPECT_EQ(h().pole[corner - 1].glyph_x, gu(N + 500)) << c.name;
        EXPECT_EQ(h().pole[corner - 1].glyph_y, 0) << c.name;
        EXPECT_EQ(h().pole[corner - 2].glyph_x, gu(c.rim)) << c.name;
        EXPECT_EQ(h().pole[corner - 2].glyph_y, 0) << c.name;
        // The stem edge in the dip moved to its rim.
        EXPECT_EQ(h().hint[0].edge0, 0) << c.name;
        EXPECT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    }
}

// The repair takes the same dips, leaves the same poles and moves the same
// stem edges as the plain walks, on glyphs of a few contours whose edges
// carry flex-like dips drawn as curves or lines, zigzags, square notches,
// gentle slopes and curves with their off-curve poles on or off the line,
// starting anywhere along them (so that dips run around a contour's end).
TEST_F(HinterImport, DipRepairTakesTheDipsOfThePlainWalks) {
    struct restore {
        std::int64_t saved = t1_hinter_flex_repair_budget;
        ~restore() {
            t1_hinter_flex_repair_budget = saved;
            t1_hinter_plain_walks = false;
        }
    } reset;
    t1_hinter_flex_repair_budget = std::int64_t{1} << 40;
    std::mt19937 rng(2718);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct seg {
        bool curve;
        int x1, y1, x2, y2, x3, y3;   // the end is (x3, y3)
    };
    // One side of a box, from (0, 0) to (length, 0) in a frame whose v runs
    // across the side: a mix of pieces along the line.
    auto side = [&](int length, std::vector<std::array<int, 7>>* out) {
        int u = 0;
        auto line = [&](int pu, int pv) { out->push_back({0, 0, 0, 0, 0, pu, pv}); };
        auto curve = [&](int u1, int v1, int u2, int v2, int u3, int v3) {
            out->push_back({1, u1, v1, u2, v2, u3, v3});
        };
        if (pick(0, 5) == 0) {
            line(length, 0);
            return;
        }
        while (u < length) {
            // Half a pixel is 400 sixteenths of a unit at 20 ppem.
            const int depth = pick(0, 3) ? pick(-500, 500) : pick(-1000, 1000);
            const int l = pick(0, 2) ? pick(16, 800) : pick(800, 4800);
            switch (pick(0, 7)) {
                case 0:   // along the line
                    u += pick(16, 1600);
                    line(u, 0);
                    break;
                case 1: {   // a curve with its off-curve poles on or near the line
                    const int off1 = pick(0, 1) ? 0 : pick(-400, 400), off2 = pick(0, 1) ? 0 : pick(-400, 400);
                    curve(u + l / 3, off1, u + 2 * l / 3, off2, u + l, 0);
                    u += l;
                    break;
                }
                case 2:   // a flex-like dip of two curves
                    curve(u + l / 3, 0, u + 2 * l / 3, depth, u + l, depth);
                    curve(u + 4 * l / 3, depth, u + 5 * l / 3, pick(0, 5) ? 0 : pick(-16, 16), u + 2 * l, 0);
                    u += 2 * l;
                    break;
                case 3: {   // a dip of lines: down, along, up
                    const int k = pick(1, 6), flat = pick(0, 4);
                    for (int i = 1; i <= k; i++) line(u + i * l / (3 * k), depth * i / k);
                    for (int i = 1; i <= flat; i++) line(u + l / 3 + i * l / 15, depth);
                    for (int i = 1; i <= k; i++) line(u + 2 * l / 3 + i * l / (3 * k), depth - depth * i / k);
                    u += l;
                    break;
                }
                case 4: {   // a zigzag
                    const int amp = pick(1, 200), n = pick(2, 24), step = pick(4, 80);
                    for (int i = 1; i <= n; i++) line(u + i * step, i == n ? 0 : (i % 2 ? amp : 0));
                    u += n * step;
                    break;
                }
                case 5:   // a square notch
                    line(u, depth);
                    line(u + l, depth);
                    line(u + l, 0);
                    u += l;
                    break;
                case 6: {   // a gentle slope and a step back to the line
                    const int n = pick(2, 40), drop = pick(-40, 40);
                    for (int i = 1; i <= n; i++) line(u + i * 16, drop * i);
                    line(u + n * 16, 0);
                    u += n * 16;
                    break;
                }
                case 7: {   // stairs down and back up, or only down and a step back
                    const int n = pick(2, 30), rise = pick(-60, 60), back = pick(0, 2);
                    const int along = pick(4, 200);
                    int v = 0;
                    for (int i = 1; i <= 2 * n; i++) {
                        if (i % 2 == 0) v += (i <= n || back == 0) ? rise : -rise;
                        line(u + i * along, v);
                    }
                    if (v != 0) line(u + 2 * n * along, 0);
                    u += 2 * n * along;
                    break;
                }
            }
        }
        if (out->back()[5] != length || out->back()[6] != 0) line(length, 0);
    };
    struct state {
        std::vector<t1_hinter_pole> poles;
        std::vector<std::int32_t> contours;
        std::vector<std::array<std::int32_t, 4>> edges;
        std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    };
    auto snapshot = [&]() {
        state st;
        st.poles.assign(h().pole, h().pole + h().pole_count);
        st.contours.assign(h().contour, h().contour + h().contour_count + 1);
        for (int i = 0; i < h().hint_count; i++) {
            const t1_hinter_hint& hk = h().hint[i];
            st.edges.push_back({hk.edge0, hk.edge1, hk.fit_edge0, hk.fit_edge1});
        }
        for (int i = 0; i < h().hint_range_count; i++)
            st.ranges.emplace_back(h().hint_range[i].first_pole, h().hint_range[i].last_pole);
        return st;
    };
    int rounds_repaired = 0, rounds_unrepaired = 0, contours_restarted = 0;
    for (int round = 0; round < 300; round++) {
        const double ppem = pick(0, 2) == 0 ? 10 : pick(0, 1) ? 20 : 33;
        // Glyph units to the coordinates below: mostly 1/16 unit, sometimes
        // one glyph unit, which puts whole contours within half a pixel.
        const int unit = pick(0, 3) ? 16 : 1;
        std::vector<std::pair<bool, std::array<std::int32_t, 2>>> stems;
        for (int k = pick(0, 3); k > 0; k--) stems.push_back({pick(0, 1) == 1, {pick(-800, 800), pick(160, 1600)}});
        // Contours: boxes whose sides carry the pieces, drawn from a random
        // segment on.
        std::vector<std::vector<seg>> contours;
        for (int k = pick(1, 3); k > 0; k--) {
            // Some thin enough to lie within half a pixel of one line.
            const int w = pick(800, 16000), hgt = pick(0, 3) ? pick(800, 16000) : pick(16, 600);
            std::vector<seg> segs;
            std::size_t bottom = 0;
            // Some are slivers: the bottom side, then one curve back over it
            // within a pixel or so, or a tent of lines, or pieces back along
            // the same line.
            const bool sliver = pick(0, 4) == 0;
            for (int sd = 0; sd < (sliver ? 1 : 4); sd++) {
                std::vector<std::array<int, 7>> pieces;
                side(sd % 2 ? hgt : w, &pieces);
                auto place = [&](int pu, int pv, int* x, int* y) {
                    switch (sd) {
                        case 0: *x = pu, *y = pv; break;
                        case 1: *x = w + pv, *y = pu; break;
                        case 2: *x = w - pu, *y = hgt + pv; break;
                        default: *x = pv, *y = hgt - pu; break;
                    }
                };
                for (const auto& p : pieces) {
                    seg sg{p[0] == 1, 0, 0, 0, 0, 0, 0};
                    place(p[1], p[2], &sg.x1, &sg.y1);
                    place(p[3], p[4], &sg.x2, &sg.y2);
                    place(p[5], p[6], &sg.x3, &sg.y3);
                    segs.push_back(sg);
                }
                if (sd == 0) bottom = segs.size();
            }
            if (sliver && pick(0, 1)) {
                const int bulge = pick(-1000, 1000);
                segs.push_back(seg{true, 2 * w / 3, bulge, w / 3, bulge, 0, 0});
            } else if (sliver && pick(0, 1)) {
                const int k = pick(1, 5), top = pick(-400, 400);
                for (int i = 1; i <= 2 * k; i++) {
                    const int v = i <= k ? top * i / k : top * (2 * k - i) / k;
                    segs.push_back(seg{false, 0, 0, 0, 0, w - i * w / (2 * k), v});
                }
            } else if (sliver) {
                std::vector<std::array<int, 7>> pieces;
                side(w, &pieces);
                for (const auto& p : pieces)
                    segs.push_back(seg{p[0] == 1, w - p[1], p[2], w - p[3], p[4], w - p[5], p[6]});
            }
            // Half of them start on the bottom side, among its pieces.
            const int from = pick(0, static_cast<int>(pick(0, 1) ? bottom : segs.size()) - 1);
            std::rotate(segs.begin(), segs.begin() + from, segs.end());
            contours.push_back(std::move(segs));
        }
        // Plain walks, the default walk, or no repair at all.
        auto run = [&](bool plain, std::int64_t budget) {
            t1_hinter_plain_walks = plain;
            t1_hinter_flex_repair_budget = budget;
            t1_hinter__free_arrays(&h());
            map_scale(ppem);
            EXPECT_EQ(font42(), 0);
            EXPECT_EQ(t1_hinter__sbw(&h(), 0, 0, gu(600), 0), 0);
            for (const auto& [vertical, e] : stems) {
                const int code = vertical ? t1_hinter__vstem(&h(), e[0] * unit, e[1] * unit)
                                          : t1_hinter__hstem(&h(), e[0] * unit, e[1] * unit);
                EXPECT_EQ(code, 0);
            }
            for (const std::vector<seg>& segs : contours) {
                const seg& last = segs.back();
                EXPECT_EQ(t1_hinter__rmoveto(&h(), last.x3 * unit - h().current_x, last.y3 * unit - h().current_y), 0);
                for (const seg& sg : segs) {
                    const std::int32_t x = h().current_x, y = h().current_y;
                    if (sg.curve) {
                        EXPECT_EQ(t1_hinter__rcurveto(&h(), sg.x1 * unit - x, sg.y1 * unit - y,
                                                      (sg.x2 - sg.x1) * unit, (sg.y2 - sg.y1) * unit,
                                                      (sg.x3 - sg.x2) * unit, (sg.y3 - sg.y2) * unit),
                                  0);
                    } else {
                        EXPECT_EQ(t1_hinter__rlineto(&h(), sg.x3 * unit - x, sg.y3 * unit - y), 0);
                    }
                }
                EXPECT_EQ(t1_hinter__closepath(&h()), 0);
            }
            EXPECT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);   // repairs the last contour
            return snapshot();
        };
        const std::int64_t all = std::int64_t{1} << 40;
        const state bare = run(false, 0), want = run(true, all), got = run(false, all);
        ASSERT_EQ(got.poles.size(), want.poles.size()) << round;
        for (std::size_t i = 0; i < want.poles.size(); i++) {
            ASSERT_EQ(got.poles[i].kind, want.poles[i].kind) << round << " " << i;
            ASSERT_EQ(got.poles[i].glyph_x, want.poles[i].glyph_x) << round << " " << i;
            ASSERT_EQ(got.poles[i].glyph_y, want.poles[i].glyph_y) << round << " " << i;
            ASSERT_EQ(got.poles[i].fit_x, want.poles[i].fit_x) << round << " " << i;
            ASSERT_EQ(got.poles[i].fit_y, want.poles[i].fit_y) << round << " " << i;
        }
        ASSERT_EQ(got.contours, want.contours) << round;
        ASSERT_EQ(got.edges, want.edges) << round;
        ASSERT_EQ(got.ranges, want.ranges) << round;
        if (got.poles.size() < bare.poles.size())
            rounds_repaired++;
        else
            rounds_unrepaired++;
        for (std::size_t k = 0; k < contours.size(); k++) {
            const t1_hinter_pole& first = got.poles[static_cast<std::size_t>(got.contours[k])];
            const t1_hinter_pole& drawn = bare.poles[static_cast<std::size_t>(bare.contours[k])];
            contours_restarted += first.glyph_x != drawn.glyph_x || first.glyph_y != drawn.glyph_y;
        }
    }
    // The cases that matter are exercised.
    EXPECT_GT(rounds_repaired, 30);
    EXPECT_GT(rounds_unrepaired, 30);
    EXPECT_GT(contours_restarted, 3);
}

// Contours that lie within half a pixel of their base, 600 units long and
// 20 units high, drawn from near (0, 0) through (100, 0) and (600, 0): the walk
// from (600, 0) goes round the whole contour, back past its first pole to
// (100, 0), the farthest end, where the walk from (100, 0) before it had
// stopped.  The dip runs round the contour's end and leaves the base.
TEST_F(HinterImport, DipRepairCanTakeAllButTheBaseOfASliver) {
    struct restore {
        ~restore() { t1_hinter_plain_walks = false; }
    } reset;
    struct Case {
        const char* name;
        int first_y;   // the first pole is at (0, first_y)
        bool tent;     // back to it over a tent, else straight down to it
    } cases[] = {
        {"tent", 0, true},     // up 20 units at 300 and down to (0, 0)
        {"wedge", -20, false}, // from (600, 0) down to (0, -20): the walk from (100, 0) ends
                               // there without turning
    };
    for (const Case& c : cases) {
        for (const bool plain : {true, false}) {
            t1_hinter_plain_walks = plain;
            t1_hinter__free_arrays(&h());
            map_scale(20);
            ASSERT_EQ(font42(), 0);
            ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, gu(c.first_y)), 0);
            ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), -gu(c.first_y)), 0);
            ASSERT_EQ(t1_hinter__rlineto(&h(), gu(500), 0), 0);
            for (int i = 0; i < 8; i++) {
                const double dy = c.tent ? (i < 4 ? 5 : -5) : c.first_y / 8.0;
                ASSERT_EQ(t1_hinter__rlineto(&h(), -gu(75), gu(dy)), 0);
            }
            ASSERT_EQ(t1_hinter__closepath(&h()), 0);
            ASSERT_EQ(h().pole_count, 11) << c.name << plain;
            ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
            ASSERT_EQ(kinds(), (std::vector<int>{t1_moveto, t1_oncurve, t1_closepath, t1_moveto}))
                << c.name << plain;
            EXPECT_EQ(h().pole[0].glyph_x, gu(100)) << c.name << plain;
            EXPECT_EQ(h().pole[1].glyph_x, gu(600)) << c.name << plain;
            EXPECT_EQ(h().pole[2].glyph_x, gu(100)) << c.name << plain;
            EXPECT_EQ(h().pole[2].glyph_y, 0) << c.name << plain;
        }
    }
}

TEST_F(HinterImport, DipRepairWithoutBudgetLeavesTheDip) {
    // The dip of MissedFlexDipIsRepaired, with no visits allowed: left as drawn.
    struct restore {
        std::int64_t saved = t1_hinter_flex_repair_budget;
        ~restore() { t1_hinter_flex_repair_budget = saved; }
    } reset;
    t1_hinter_flex_repair_budget = 0;
    ASSERT_EQ(t1_hinter__hstem(&h(), -gu(8), gu(100)), 0);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(50), 0, gu(50), -gu(10), gu(50), 0), 0);
    ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(50), 0, gu(50), gu(10), gu(50), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), gu(100), 0), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(600)), 0);
    ASSERT_EQ(t1_hinter__rlineto(&h(), -gu(600), 0), 0);
    ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
    EXPECT_EQ(h().pole_count, 14);   // 13 and the new contour's start
    EXPECT_EQ(h().hint[0].edge0, -gu(8));
}

TEST_F(HinterImport, DipRepairTakesOnlyShallowLongOnes) {
    // A bottom edge from (0, 0) to (6l, 0) drawn as two curves bulging up by
    // `depth` into the glyph, then a box above it.
    struct Case {
        int depth, l;
        bool repaired;
        bool flex_used = false;
    } cases[] = {
        {10, 50, true},           // a fifth of a pixel over 6 pixels
        {40, 50, false},          // deeper than half a pixel
        {10, 20, false},          // shorter than 4 pixels
        {10, 50, false, true},    // the glyph used flex itself
    };
    for (const Case& c : cases) {
        map_scale(20);
        ASSERT_EQ(font42(), 0);
        h().flex_used = c.flex_used;
        const int l = c.l;
        ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
        ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(l), 0, gu(l), gu(c.depth), gu(l), 0), 0);
        ASSERT_EQ(t1_hinter__rcurveto(&h(), gu(l), 0, gu(l), -gu(c.depth), gu(l), 0), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), 0, gu(600)), 0);
        ASSERT_EQ(t1_hinter__rlineto(&h(), -gu(6 * l), 0), 0);
        ASSERT_EQ(t1_hinter__closepath(&h()), 0);
        ASSERT_EQ(h().pole_count, 10);
        ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
        if (c.repaired) {
            EXPECT_EQ(kinds(), (std::vector<int>{t1_moveto, t1_oncurve, t1_oncurve, t1_oncurve, t1_closepath,
                                                 t1_moveto}));
            EXPECT_EQ(h().pole[1].glyph_x, gu(6 * l));
            EXPECT_EQ(h().pole[1].glyph_y, 0);
        } else {
            EXPECT_EQ(h().pole_count, 11) << c.depth << " " << c.l;
        }
        t1_hinter__free_arrays(&h());
    }
}

// ---- Arrays -----------------------------------------------------------------------------------

TEST_F(HinterImport, ArraysGrowPastTheirEmbeddedSizes) {
    for (int i = 0; i < 40; i++) ASSERT_EQ(t1_hinter__hstem(&h(), gu(10 * i), gu(5)), 0);
    for (int c = 0; c < 15; c++) {
        ASSERT_EQ(t1_hinter__rmoveto(&h(), gu(10), 0), 0);
        for (int i = 0; i < 10; i++) ASSERT_EQ(t1_hinter__rlineto(&h(), gu(i % 2 ? 3 : -2), gu(7)), 0);
        ASSERT_EQ(t1_hinter__closepath(&h()), 0);
    }
    EXPECT_EQ(h().hint_count, 40);
    EXPECT_EQ(h().contour_count, 15);
    EXPECT_EQ(h().pole_count, 15 * 12);
    EXPECT_NE(h().pole, h().pole0);
    EXPECT_NE(h().hint, h().hint0);
    EXPECT_NE(h().contour, h().contour0);
    EXPECT_NE(h().hint_range, h().hint_range0);
    EXPECT_EQ(h().max_pole_count, 330);
    EXPECT_EQ(h().max_hint_count, 90);
    // Contents survived the copies.
    EXPECT_EQ(h().hint[39].edge0, gu(390));
    EXPECT_EQ(h().pole[179].kind, t1_closepath);
    EXPECT_EQ(h().contour[15], 180);
    for (int c = 0; c < 15; c++) EXPECT_EQ(h().contour[c], 12 * c);
    t1_hinter__free_arrays(&h());
    EXPECT_EQ(h().pole, nullptr);
}

TEST_F(HinterImport, FailingGrowthReturnsVmerrorAndKeepsTheArrays) {
    failing_memory fm(env.mem(), 1);   // the first growth succeeds
    h().memory = &fm.base;
    ASSERT_EQ(t1_hinter__rmoveto(&h(), 0, 0), 0);
    int code = 0, lines = 0;
    while (code == 0 && lines < 1000) {
        code = t1_hinter__rlineto(&h(), gu(1), gu(lines % 2));
        lines++;
    }
    EXPECT_EQ(code, kq_error_vmerror);
    EXPECT_EQ(h().max_pole_count, 330);
    EXPECT_EQ(h().pole_count, 330);
    // The poles stored so far are intact.
    EXPECT_EQ(h().pole[329].glyph_x, gu(329));
    EXPECT_EQ(t1_hinter__hstem(&h(), 0, gu(1)), 0);
    t1_hinter__free_arrays(&h());
}

TEST_F(HinterImport, CurrentPointOverflowIsARangeError) {
    ASSERT_EQ(t1_hinter__rmoveto(&h(), 0x7f000000, 0), 0);
    EXPECT_EQ(t1_hinter__rlineto(&h(), 0x7f000000, 0), kq_error_rangecheck);
    EXPECT_EQ(t1_hinter__rcurveto(&h(), 0, 0, 0x7f000000, 0, 0, 0), kq_error_rangecheck);
}

// ---- Pass-through against the library's transform ----------------------------------------

TEST_F(HinterImport, RandomPathsPassThroughUnchanged) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> step(-gu(300), gu(300));
    std::uniform_int_distribution<int> op(0, 9);
    std::uniform_real_distribution<float> coef(-0.05f, 0.05f);
    path* expect = new_path();
    for (int round = 0; round < 60; round++) {
        ASSERT_EQ(kx_path_new(out), 0);
        ASSERT_EQ(kx_path_new(expect), 0);
        const kq_matrix_fixed m = char_matrix(coef(rng), coef(rng), coef(rng), coef(rng), 100.0f, 200.0f);
        map(m);
        if (!h().direct_output) {
            ASSERT_EQ(font42(true), 0);
        }
        ASSERT_EQ(h().direct_output, 1);
        ASSERT_EQ(t1_hinter__sbw(&h(), gu(20), gu(5), gu(500), 0), 0);
        double x = 20, y = 5;
        bool open = false;
        auto dev = [&](double gx, double gy) {
            kq_fixed_point p;
            EXPECT_EQ(kq_point_transform2fixed(&m, gx, gy, &p), 0);
            return p;
        };
        auto units = [](int v) { return v / 256.0; };
        for (int k = 0; k < 40; k++) {
            const int o = op(rng);
            if (k == 0 || o == 0) {
                const int dx = step(rng), dy = step(rng);
                ASSERT_EQ(t1_hinter__rmoveto(&h(), dx, dy), 0);
                x += units(dx);
                y += units(dy);
                if (open) {
                    ASSERT_EQ(kx_path_close_subpath(expect), 0);
                }
                open = false;
                const kq_fixed_point p = dev(x, y);
                ASSERT_EQ(kx_path_add_point(expect, p.x, p.y), 0);
            } else if (o <= 4) {
                const int dx = step(rng), dy = step(rng);
                ASSERT_EQ(t1_hinter__rlineto(&h(), dx, dy), 0);
                x += units(dx);
                y += units(dy);
                const kq_fixed_point p = dev(x, y);
                ASSERT_EQ(kx_path_add_line(expect, p.x, p.y), 0);
                open = true;
            } else if (o <= 8) {
                int d[6];
                for (int& v : d) v = step(rng);
                ASSERT_EQ(t1_hinter__rcurveto(&h(), d[0], d[1], d[2], d[3], d[4], d[5]), 0);
                const kq_fixed_point p1 = dev(x + units(d[0]), y + units(d[1]));
                const kq_fixed_point p2 = dev(x + units(d[0] + d[2]), y + units(d[1] + d[3]));
                x += units(d[0] + d[2] + d[4]);
                y += units(d[1] + d[3] + d[5]);
                const kq_fixed_point p3 = dev(x, y);
                ASSERT_EQ(kx_path_add_curve(expect, p1.x, p1.y, p2.x, p2.y, p3.x, p3.y), 0);
                open = true;
            } else {
                ASSERT_EQ(t1_hinter__closepath(&h()), 0);
                ASSERT_EQ(kx_path_close_subpath(expect), 0);
                open = false;
            }
        }
        const std::vector<seg_rec> got = segments_of(out), want = segments_of(expect);
        ASSERT_EQ(got.size(), want.size()) << round;
        for (std::size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].type, want[i].type) << round << " " << i;
            // The forward matrix holds 19 bits; coordinates reach a few
            // thousand units: a few fixed units of rounding.
            EXPECT_NEAR(got[i].pt.x, want[i].pt.x, 3) << round << " " << i;
            EXPECT_NEAR(got[i].pt.y, want[i].pt.y, 3) << round << " " << i;
            EXPECT_NEAR(got[i].p1.x, want[i].p1.x, 3);
            EXPECT_NEAR(got[i].p1.y, want[i].p1.y, 3);
            EXPECT_NEAR(got[i].p2.x, want[i].p2.x, 3);
            EXPECT_NEAR(got[i].p2.y, want[i].p2.y, 3);
        }
    }
}

}  // namespace
}  // namespace corvane::testing
