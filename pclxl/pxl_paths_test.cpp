// The PCL XL graphics state and path operators on a page in memory: dash
// patterns, line and character attributes, page scale, clipping, the path
// shapes with their current points, point lists in embedded data,
// painting, and the default graphics state.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_rop.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/testing/pxl_instance_fixture.h"

namespace corvane {
namespace {

using testing::pxl_job;

// A sint16 array value over `storage` (little-endian elements).
px_value_t dash_style(const std::vector<int>& e, std::vector<std::uint8_t>& storage) {
    // The returned value points into storage, which must outlive it and stay unchanged while it is
    // used. Clearing it first lets a caller reuse one vector.
    storage.clear();
    for (int v : e) {
        // The low byte goes first, and negative elements come out in two's complement: -2 is
        // stored as FE FF.
        storage.push_back(static_cast<std::uint8_t>(v & 0xFF));
        storage.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    px_value_t val{};
    val.type = pxd_array | pxd_sint16;
    val.attribute = pxaLineDashStyle;
    // The size counts elements, not bytes, so it is half of storage.size().
    val.value.array.size = static_cast<std::uint32_t>(e.size());
    val.value.array.data = storage.data();
    return val;
}

TEST(PxlDash, PatternsMergeAndTurn) {
    struct dash_case {
        std::vector<int> style;
        std::vector<float> pattern;   // empty: solid
        double offset;
    };
    // Negative elements move backwards along the line. In -2, 4, 3, 5 the dashes cover -2 to 0 and
    // 2 to 5 in a period of 10, which gives 2, 2, 3, 3 entered at offset 2. In 2, 3, -1, 4 the
    // second dash runs back from 5 to 4, so the gap before it is 2 and its own length 1. A single
    // 3 serves as both dash and gap.
    const dash_case cases[] = {
        {{3}, {3, 3}, 0},
        {{5, 0, 5, 5}, {10, 5}, 0},
        {{4, 0}, {}, 0},
        {{-2, 4, 3, 5}, {2, 2, 3, 3}, 2},
        {{-2, 4}, {}, 0},
        {{2, 3, -1, 4}, {2, 2, 1, 3}, 0},
        {{1, 2, 3, 0}, {4, 2}, 3},   // the last gap merges with the first dash
    };
    for (const dash_case& c : cases) {
        std::vector<std::uint8_t> storage;
        const px_value_t v = dash_style(c.style, storage);
        float pattern[40];
        // The starting values 99 and -1 match no expected result, so a call that left n or the
        // offset unwritten would fail the test.
        std::uint32_t n = 99;
        double offset = -1;
        ASSERT_EQ(px_dash_pattern(&v, 0, pattern, &n, &offset), 0);
        EXPECT_EQ(std::vector<float>(pattern, pattern + n), c.pattern) << ::testing::PrintToString(c.style);
        EXPECT_EQ(offset, c.offset) << ::testing::PrintToString(c.style);
    }
    std::vector<std::uint8_t> storage;
    // One element more than the longest style that AnyStyleEnds expects to succeed, which has 20.
    const px_value_t long_style = dash_style(std::vector<int>(21, 1), storage);
    float pattern[40];
    std::uint32_t n;
    double offset;
    EXPECT_EQ(px_dash_pattern(&long_style, 0, pattern, &n, &offset), errorIllegalArraySize);
}

// Whatever the elements, the merging ends with positive gaps or a solid line.
TEST(PxlDash, AnyStyleEnds) {
    // The fixed seed gives the same sequence of styles in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::vector<int> e(1 + rng() % 20);
        // Elements range from -10 to 10, so zero and backward moves are common and the merging is
        // exercised often.
        for (int& v : e) v = static_cast<int>(rng() % 21) - 10;
        std::vector<std::uint8_t> storage;
        const px_value_t v = dash_style(e, storage);
        float pattern[40];
        std::uint32_t n = 0;
        double offset = 0;
        ASSERT_EQ(px_dash_pattern(&v, 0, pattern, &n, &offset), 0);
        for (std::uint32_t k = 0; k < n; ++k) {
            EXPECT_GE(pattern[k], 0) << ::testing::PrintToString(e);
            // Odd entries are gaps and must be above zero, since an empty gap should have been
            // merged away. Even entries are dashes and may be zero.
            if (k % 2) {
                EXPECT_GT(pattern[k], 0) << ::testing::PrintToString(e);
            }
        }
    }
}

// The tests feed operators to an interpreter whose page is a one-bit raster in memory, then look
// at the graphics state or the pixels. SetUp leaves a session and a page open, and successive run
// calls continue in that page, so state carries over from one to the next. After an expected
// error, restart must come before further operators.
class PxlPaths : public testing::pxl_instance_fixture {
protected:
    void SetUp() override {
        pxl_instance_fixture::SetUp();
        start_page();
    }
    void start_page() {
        pxl_job j;
        j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
        ASSERT_EQ(feed(stream(j)), std::vector<int>{0});
    }
    // A new job with a page, after an error ended the last one.
    void restart() {
        pl_dnit_job(inst);
        ASSERT_EQ(pl_init_job(inst), 0);
        start_page();
        // The page memory is cleared as well, so ink from before the error is not counted later.
        erase();
    }
    // Runs the operators of `j` inside the page.
    int run(const pxl_job& j) { return feed(j.data()).back(); }
    kq_point current_point() {
        // The starting point of -1, -1 shows up in the checks that follow if the call fails to
        // give a position.
        kq_point p{-1, -1};
        EXPECT_EQ(kq_currentpoint(pxs->pgs, &p), 0);
        return p;
    }
    long ink() const {
        long n = 0;
        // The leftmost pixel of a byte is its highest bit: pixel 9 is in byte 1, shifted down by
        // 6. Each set bit adds one to the count.
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x) n += (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
        return n;
    }
    // This reads the bits as ink does but keeps their positions, so two pages with equal ink in
    // different places compare as different.
    std::vector<bool> page_bits() const {
        std::vector<bool> bits;
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x) bits.push_back((md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1);
        return bits;
    }
    void erase() {
        // Each row is cleared over its pixel bytes, rounded up: a width of 10 clears 2 bytes.
        for (int y = 0; y < md->height; ++y) std::memset(md->line_ptrs[y], 0, (md->width + 7) / 8);
    }
};

TEST_F(PxlPaths, LineAttributes) {
    pxl_job j;
    j.ub(0).attr(pxaMiterLength).op(pxtSetMiterLimit).us(12).attr(pxaPenWidth).op(pxtSetPenWidth);
    j.ub(2).attr(pxaLineCapStyle).op(pxtSetLineCap).ub(1).attr(pxaLineJoinStyle).op(pxtSetLineJoin);
    ASSERT_EQ(run(j), 0);
    // The miter length of 0 sent above is expected to select 10.
    EXPECT_EQ(pxs->pgs->line_params.miter_limit, 10);
    // The state keeps half the pen width, so 12 becomes 6.
    EXPECT_EQ(pxs->pgs->line_params.half_width, 6);
    EXPECT_EQ(pxs->pgs->line_params.start_cap, 2);
    EXPECT_EQ(pxs->pgs->line_params.join, 1);
    // A miter length below 1 (only reals can give one) becomes 1.
    px_value_t half{};
    // The real value is built by hand and passed straight to the operator as its first attribute,
    // without going through the data stream.
    half.type = pxd_scalar | pxd_real32;
    half.value.r = 0.5f;
    px_args_t args{};
    args.pv[0] = &half;
    ASSERT_EQ(pxSetMiterLimit(&args, pxs), 0);
    EXPECT_EQ(pxs->pgs->line_params.miter_limit, 1);
}

TEST_F(PxlPaths, DashAttributeCombinations) {
    pxl_job solid_and_style;
    solid_and_style.array(pxt_uint16_array, {3}).attr(pxaLineDashStyle).ub(0).attr(pxaSolidLine).op(pxtSetLineDash);
    EXPECT_EQ(run(solid_and_style), errorIllegalAttributeCombination);
    // The expected error ended the job, so the next case needs a new session and page.
    restart();
    pxl_job offset_alone;
    offset_alone.ub(2).attr(pxaDashOffset).op(pxtSetLineDash);
    EXPECT_EQ(run(offset_alone), errorMissingAttribute);
    restart();
    pxl_job dashed;
    dashed.array(pxt_uint16_array, {3}).attr(pxaLineDashStyle).op(pxtSetLineDash);
    ASSERT_EQ(run(dashed), 0);
    // The single element 3 becomes a dash and a gap, hence two entries.
    EXPECT_EQ(pxs->pgs->line_params.dash_params.pattern_size, 2u);
}

TEST_F(PxlPaths, CharacterAttributes) {
    pxl_job j;
    j.rp(20000, 3).attr(pxaCharShear).op(pxtSetCharShear);
    j.real(30).attr(pxaCharAngle).op(pxtSetCharAngle);
    j.rp(2, 3).attr(pxaCharScale).op(pxtSetCharScale);
    j.real(0.25f).attr(pxaCharBoldValue).op(pxtSetCharBoldValue);
    ASSERT_EQ(run(j), 0);
    // The shear of 20000 is expected to be held at 16383, while the 3 beside it passes unchanged.
    EXPECT_EQ(pxs->pxgs->char_shear[0], 16383);
    EXPECT_EQ(pxs->pxgs->char_shear[1], 3);
    EXPECT_EQ(pxs->pxgs->char_angle, 30);
    EXPECT_EQ(pxs->pxgs->char_scale[1], 3);
    EXPECT_EQ(pxs->pxgs->char_bold_value, 0.25f);
    // The most recent transform first: scale, angle, shear.
    EXPECT_EQ(pxs->pxgs->char_transforms[0], pxct_scale);
    EXPECT_EQ(pxs->pxgs->char_transforms[1], pxct_rotate);
    EXPECT_EQ(pxs->pxgs->char_transforms[2], pxct_shear);
    pxl_job bad;
    // The value 2 is expected to be refused as an element of this array.
    bad.array(pxt_ubyte_array, {2}).attr(pxaCharSubModeArray).op(pxtSetCharSubMode);
    EXPECT_EQ(run(bad), errorIllegalAttributeValue);
}

TEST_F(PxlPaths, PageScaleInOtherUnits) {
    kq_matrix before, after;
    kq_currentmatrix(pxs->pgs, &before);
    pxl_job j;
    j.ub(eMillimeter).attr(pxaMeasure).usp(10, 10).attr(pxaUnitsPerMeasure).op(pxtSetPageScale);
    ASSERT_EQ(run(j), 0);
    kq_currentmatrix(pxs->pgs, &after);
    // Ten units per millimetre are 254 per inch, against 600 before, so each unit grows by 600 /
    // 254, about 2.36.
    EXPECT_NEAR(after.xx / before.xx, 600 / 254.0, 1e-5);
    EXPECT_NEAR(after.yy / before.yy, 600 / 254.0, 1e-5);
}

TEST_F(PxlPaths, ExteriorClipNeedsEvenOdd) {
    // The clip path's id is taken before the failing operator, so comparing it afterwards shows
    // that the refused clip changed nothing.
    const std::uint64_t clip = kx_get_clip_path_id(pxs->pgs);
    pxl_job j;
    j.ssp(10, 10).attr(pxaPoint).op(pxtSetCursor);
    j.ub(eExterior).attr(pxaClipRegion).box(pxt_uint16_box, {10, 10, 100, 100}).attr(pxaBoundingBox);
    j.op(pxtSetClipRectangle);
    EXPECT_EQ(run(j), errorClipModeMismatch);
    EXPECT_EQ(kx_get_clip_path_id(pxs->pgs), clip);
}

TEST_F(PxlPaths, ClipRectangleLimitsPainting) {
    pxs->pxgs->pen.type = pxpNull;   // fills alone: whole pixels
    pxl_job j;
    // An interior clip is accepted in the clip mode a new page starts with; the exterior one
    // further down first needs even-odd.
    j.ub(eInterior).attr(pxaClipRegion).box(pxt_uint16_box, {0, 0, 100, 100}).attr(pxaBoundingBox);
    j.op(pxtSetClipRectangle).box(pxt_uint16_box, {0, 0, 600, 600}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(j), 0);
    EXPECT_EQ(ink(), 50 * 50);   // 100 units square at 600 units per inch on 300 dpi
    erase();
    pxl_job k;
    // The clip goes back to the page before the exterior region is set. Otherwise the interior
    // square from the first job would still apply, and nothing outside it could be painted.
    k.ub(eEvenOdd).attr(pxaClipMode).op(pxtSetClipMode).op(pxtSetClipToPage);
    k.ub(eExterior).attr(pxaClipRegion).box(pxt_uint16_box, {0, 0, 100, 100}).attr(pxaBoundingBox);
    k.op(pxtSetClipRectangle).box(pxt_uint16_box, {0, 0, 200, 200}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(k), 0);
    // The 200-unit box is 100 pixels square, and the excluded region takes the 50-pixel square out
    // of its corner.
    EXPECT_EQ(ink(), 100 * 100 - 50 * 50);
}

TEST_F(PxlPaths, RectangleBoxesInEitherOrder) {
    pxl_job j;
    j.box(pxt_uint16_box, {100, 100, 50, 50}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(j), 0);
    const kq_point p = current_point();
    // The box was given from its larger corner, yet the current point ends at the smaller one.
    EXPECT_NEAR(p.x, 50, 1e-3);
    EXPECT_NEAR(p.y, 50, 1e-3);
    // Filled and outlined: 25 pixels square, and the pen's half pixel on
    // the far edges.
    EXPECT_EQ(ink(), 26 * 26 - 1);
    // The pixels are kept for the comparison with the same box given in the usual order, at the
    // end of the test.
    const auto reversed = page_bits();
    // The shape's path is gone: painting again adds nothing.
    erase();
    // The page was just erased, so any ink now could come only from this PaintPath. It should
    // still succeed, because painting an empty path is not an error.
    pxl_job paint;
    paint.op(pxtPaintPath);
    ASSERT_EQ(run(paint), 0);
    EXPECT_EQ(ink(), 0);
    erase();
    pxl_job k;
    k.box(pxt_uint16_box, {50, 50, 100, 100}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(k), 0);
    EXPECT_TRUE(page_bits() == reversed);
}

TEST_F(PxlPaths, DegenerateBoxesAddNothing) {
    pxl_job j;
    // The box has no width, so the chord adds no segment and only moves to the box's corner. The
    // path must still count as void after that move.
    j.op(pxtNewPath).box(pxt_uint16_box, {0, 0, 0, 10}).attr(pxaBoundingBox).ssp(1, 1).attr(pxaStartPoint);
    j.ssp(0, 9).attr(pxaEndPoint).op(pxtChordPath);
    ASSERT_EQ(run(j), 0);
    EXPECT_TRUE(kx_path_is_void(pxs->pgs->path));
    kq_point p = current_point();
    EXPECT_NEAR(p.x, 0, 1e-3);
    EXPECT_NEAR(p.y, 0, 1e-3);
    pxl_job e;
    // For an ellipse the degenerate case is a box shrunk to one point, here (7, 7), which also
    // becomes the current point.
    e.op(pxtNewPath).box(pxt_uint16_box, {7, 7, 7, 7}).attr(pxaBoundingBox).op(pxtEllipsePath);
    ASSERT_EQ(run(e), 0);
    EXPECT_TRUE(kx_path_is_void(pxs->pgs->path));
    p = current_point();
    EXPECT_NEAR(p.x, 7, 1e-3);
    EXPECT_NEAR(p.y, 7, 1e-3);
    pxl_job zero;
    // The start point (5, 5) is the centre of the box and gives no angle, so the pie is an error
    // and not an empty shape.
    zero.box(pxt_uint16_box, {0, 0, 10, 10}).attr(pxaBoundingBox).ssp(5, 5).attr(pxaStartPoint);
    zero.ssp(0, 9).attr(pxaEndPoint).op(pxtPiePath);
    EXPECT_EQ(run(zero), errorIllegalAttributeValue);
}

TEST_F(PxlPaths, ArcWithEqualEndsIsAFullCircle) {
    pxl_job j;
    j.op(pxtNewPath).box(pxt_uint16_box, {100, 100, 300, 300}).attr(pxaBoundingBox);
    // Start and end both lie at angle 0 and no direction is given, so arc_shape turns 0, 0 into
    // 360, 0 and closes the circle.
    j.ssp(300, 200).attr(pxaStartPoint).ssp(300, 200).attr(pxaEndPoint).op(pxtArcPath).op(pxtPaintPath);
    ASSERT_EQ(run(j), 0);
    kq_rect box;
    // The box can be measured after painting because PaintPath keeps the path. It is in user
    // units: 100 to 300 is 200 units, or 100 pixels, across.
    ASSERT_EQ(kq_upathbbox(pxs->pgs, &box, false), 0);
    EXPECT_NEAR(box.p.x, 100, 0.5);
    EXPECT_NEAR(box.q.x, 300, 0.5);
    EXPECT_NEAR(box.p.y, 100, 0.5);
    EXPECT_NEAR(box.q.y, 300, 0.5);
    // Filled: a disc of radius 50 pixels.
    EXPECT_NEAR(static_cast<double>(ink()), 3.14159 * 50 * 50, 3.14159 * 100 * 1.5);
}

TEST_F(PxlPaths, PointListsInEmbeddedData) {
    pxl_job bad;
    // Four points do not divide into curves of three, so the operator fails before asking for any
    // data.
    bad.ub(4).attr(pxaNumberOfPoints).ub(eUByte).attr(pxaPointType).op(pxtBezierPath);
    EXPECT_EQ(run(bad), errorIllegalDataLength);
    restart();
    pxl_job extra;
    // The cursor supplies the current point that a line needs to start from.
    extra.ssp(10, 10).attr(pxaPoint).op(pxtSetCursor);
    extra.ub(3).attr(pxaNumberOfPoints).ub(eSInt16).attr(pxaPointType).op(pxtLinePath);
    // Three sint16 points take 12 bytes, so 4 of these 16 are left over when the operator has
    // finished.
    extra.data(std::vector<std::uint8_t>(16, 1));
    EXPECT_EQ(run(extra), errorExtraData);
    restart();
    // Twelve bytes: three sint16 points, cut across buffers.
    pxl_job ok;
    ok.ssp(10, 10).attr(pxaPoint).op(pxtSetCursor);
    ok.ub(3).attr(pxaNumberOfPoints).ub(eSInt16).attr(pxaPointType).op(pxtLineRelPath);
    // The steps are (100, 0), (0, 100) and (-100, 0), with 9C FF as -100. From (10, 10) the line
    // visits (110, 10) and (110, 110) and ends at (10, 110).
    ok.data({100, 0, 0, 0, 0, 0, 100, 0, 0x9C, 0xFF, 0, 0});
    // Pieces of 7 bytes do not line up with the 4-byte points, so add_points has to stop and
    // resume within the list.
    const auto codes = feed(ok.data(), 7);
    EXPECT_EQ(codes.back(), 0);
    const kq_point p = current_point();
    EXPECT_NEAR(p.x, 10, 1e-3);
    EXPECT_NEAR(p.y, 110, 1e-3);
}

TEST_F(PxlPaths, PaintPathWithNullPenKeepsThePath) {
    // Without a pen there is no outline, and the filled square measures exactly 50 pixels a side.
    pxs->pxgs->pen.type = pxpNull;
    pxl_job j;
    j.op(pxtNewPath).box(pxt_uint16_box, {0, 0, 100, 100}).attr(pxaBoundingBox).op(pxtRectanglePath);
    j.op(pxtPaintPath);
    ASSERT_EQ(run(j), 0);
    EXPECT_FALSE(kx_path_is_void(pxs->pgs->path));
    EXPECT_EQ(ink(), 50 * 50);
    erase();
    // The path is not built again, so the same ink after the erase proves that the first PaintPath
    // left it in place.
    pxl_job again;
    again.op(pxtPaintPath);
    ASSERT_EQ(run(again), 0);
    EXPECT_EQ(ink(), 50 * 50);
    // Neither brush nor pen: nothing painted.
    pxs->pxgs->brush.type = pxpNull;
    erase();
    // The path is still there; it is the null brush together with the null pen that makes
    // paint_path return early.
    ASSERT_EQ(run(again), 0);
    EXPECT_EQ(ink(), 0);
}

TEST_F(PxlPaths, StrokesKeepOnlySourceFreeRops) {
    // With no brush, all ink on the page comes from the stroke.
    pxs->pxgs->brush.type = pxpNull;
    pxl_job j;
    j.ub(102).attr(pxaROP3).op(pxtSetROP).us(20).attr(pxaPenWidth).op(pxtSetPenWidth);
    j.box(pxt_uint16_box, {100, 100, 300, 300}).attr(pxaBoundingBox).op(pxtRectangle);
    ASSERT_EQ(run(j), 0);
    EXPECT_GT(ink(), 0);   // drawn with 240 (the pen), not 102 (an exclusive or with the page)
    // The replacement lasts for the stroke only, and the state shows the requested code again
    // afterwards.
    EXPECT_EQ(kq_currentrasterop(pxs->pgs), 102);
}

TEST_F(PxlPaths, DefaultGraphicsStateIsAFreshPage) {
    // One string holds all the compared settings, so a single equality covers them and a failure
    // prints both sets. The %g format rounds to six significant digits, which hides tiny
    // differences in the matrix.
    auto snapshot = [&] {
        const kq_state* g = pxs->pgs;
        const px_gstate_t* x = pxs->pxgs;
        kq_matrix m;
        kq_currentmatrix(pxs->pgs, &m);
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "w%g c%d j%d m%g d%u r%d s%d t%d f%d cm%d a%g sc%g,%g sh%g,%g ctm%g,%g,%g,%g,%g,%g",
                      g->line_params.half_width, g->line_params.start_cap, g->line_params.join, g->line_params.miter_limit,
                      g->line_params.dash_params.pattern_size, kq_currentrasterop(g),
                      kq_currentsourcetransparent(g), kq_currenttexturetransparent(g), x->fill_mode, x->clip_mode,
                      x->char_angle, x->char_scale[0], x->char_scale[1], x->char_shear[0], x->char_shear[1], m.xx, m.xy, m.yx, m.yy,
                      m.tx, m.ty);
        return std::string(buf);
    };
    pxl_job set;
    // The line is made solid before the first snapshot, so the reference has a known dash pattern
    // of size 0.
    set.ub(0).attr(pxaSolidLine).op(pxtSetLineDash);
    ASSERT_EQ(run(set), 0);
    const std::string fresh = snapshot();
    pxl_job change;
    // These operators move the settings in the snapshot away from their starting values; the page
    // origin and angle show up in its matrix part.
    change.us(30).attr(pxaPenWidth).op(pxtSetPenWidth).ub(1).attr(pxaLineCapStyle).op(pxtSetLineCap);
    change.ub(2).attr(pxaLineJoinStyle).op(pxtSetLineJoin).ub(3).attr(pxaMiterLength).op(pxtSetMiterLimit);
    change.array(pxt_ubyte_array, {4, 2}).attr(pxaLineDashStyle).op(pxtSetLineDash);
    change.ub(90).attr(pxaROP3).op(pxtSetROP).ub(eTransparent).attr(pxaTxMode).op(pxtSetSourceTxMode);
    change.ub(eTransparent).attr(pxaTxMode).op(pxtSetPaintTxMode).ub(eEvenOdd).attr(pxaFillMode).op(pxtSetFillMode);
    change.ub(eEvenOdd).attr(pxaClipMode).op(pxtSetClipMode).real(45).attr(pxaCharAngle).op(pxtSetCharAngle);
    change.rp(2, 2).attr(pxaCharScale).op(pxtSetCharScale).rp(1, 1).attr(pxaCharShear).op(pxtSetCharShear);
    change.ssp(300, 300).attr(pxaPageOrigin).op(pxtSetPageOrigin).ss(90).attr(pxaPageAngle).op(pxtSetPageRotation);
    ASSERT_EQ(run(change), 0);
    // This guards the final comparison, which would prove nothing if the changes had not taken
    // effect. It shows that at least one setting differs, not that each one does.
    EXPECT_NE(snapshot(), fresh);
    pxl_job reset;
    reset.op(pxtSetDefaultGS);
    ASSERT_EQ(run(reset), 0);
    EXPECT_EQ(snapshot(), fresh);
    // The reset concerns graphics settings alone and must leave the session and the page open.
    EXPECT_EQ(pxli->st->macro_state, ptsInSession | ptsInPage);
    // The character transforms are ordered as the default state sets them:
    // angle, scale, shear, the last first.
    EXPECT_EQ(pxs->pxgs->char_transforms[0], pxct_shear);
    EXPECT_EQ(pxs->pxgs->char_transforms[1], pxct_scale);
    EXPECT_EQ(pxs->pxgs->char_transforms[2], pxct_rotate);
}

TEST_F(PxlPaths, PushAndPopRestoreTheState) {
    pxl_job j;
    // The width of 30 is set before the push and the width of 2 after it, so only a working pop
    // can bring back a half width of 15.
    j.us(30).attr(pxaPenWidth).op(pxtSetPenWidth).op(pxtPushGS).us(2).attr(pxaPenWidth).op(pxtSetPenWidth);
    j.ub(eEvenOdd).attr(pxaFillMode).op(pxtSetFillMode).op(pxtPopGS);
    ASSERT_EQ(run(j), 0);
    EXPECT_EQ(pxs->pgs->line_params.half_width, 15);
    EXPECT_EQ(pxs->pxgs->fill_mode, 0);
    // The one push and the one pop balance, so the depth is back at zero.
    EXPECT_EQ(pxs->pxgs->stack_depth, 0);
}

}  // namespace
}  // namespace corvane
