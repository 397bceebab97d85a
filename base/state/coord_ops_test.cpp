// Coordinate-system operators and the default clip box of a device.
#include "base/state/coord_ops.h"

#include <gtest/gtest.h>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/path/path.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Compares exactly, so the expected entries must be values that a float calculation hits without
// rounding. The fixed translation is not part of a plain matrix and is checked separately by the
// tests.
void expect_matrix(const kq_matrix& m, float xx, float xy, float yx, float yy, float tx, float ty) {
    EXPECT_EQ(m.xx, xx);
    EXPECT_EQ(m.xy, xy);
    EXPECT_EQ(m.yx, yx);
    EXPECT_EQ(m.yy, yy);
    EXPECT_EQ(m.tx, tx);
    EXPECT_EQ(m.ty, ty);
}

// Gives each test a new graphics state with its own device, path and clip path. Tests that depend
// on page size or resolution put in a page of their own with use_page.
class CoordOpsTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs_ = kq_state_alloc(env.mem());
        ASSERT_NE(pgs_, nullptr);
    }
    void TearDown() override {
        kq_state_free_chain(pgs_);
        testing::env_fixture::TearDown();
    }
    // Installs a page device in caller storage (the test holds a reference,
    // so the state never frees it).
    void use_page(kx_device* dev) {
        // One count for the test and a second for the state, so releasing the state's reference
        // leaves the count at 1 and does not free the device.
        rc_init(dev, nullptr, 1);
        rc_increment(dev);
        // The state gives up its reference to the previous device before the pointer is replaced.
        rc_decrement(pgs_->device, "test");
        pgs_->device = dev;
    }
    // A fatal failure in here returns from this helper only, and the calling test carries on.
    void set(float xx, float xy, float yx, float yy, float tx, float ty) {
        const kq_matrix m{xx, xy, yx, yy, tx, ty};
        ASSERT_EQ(kq_setmatrix(pgs_, &m), 0);
    }
    kq_state* pgs_ = nullptr;
};

// A page of 612 by 792 points. The pixel size follows the resolution of each axis, so 144 dpi
// across gives 612*144/72 = 1224 pixels.
kx_device letter_page(float xdpi, float ydpi) {
    const int w = static_cast<int>(612 * xdpi / 72), h = static_cast<int>(792 * ydpi / 72);
    return kx_make_prototype(sizeof(kx_device), "page", w, h, xdpi, ydpi, kx_color_info_gray(1), {});
}

TEST_F(CoordOpsTest, TranslateKeepsTheFixedTranslationInStep) {
    set(2, 0, 0, -2, 100, 700);
    // The offset (10, 20) becomes (20, -40) in device space, which moves the origin from (100,
    // 700) to (120, 660).
    ASSERT_EQ(kq_translate(pgs_, 10, 20), 0);
    EXPECT_EQ(pgs_->ctm.tx, 120.0f);
    EXPECT_EQ(pgs_->ctm.ty, 660.0f);
    EXPECT_EQ(pgs_->ctm.translation_fixed_valid, 1);
    EXPECT_EQ(pgs_->ctm.tx_fixed, 30720);
    EXPECT_EQ(pgs_->ctm.ty_fixed, 168960);

    // Scaling leaves the translation alone.
    ASSERT_EQ(kq_scale(pgs_, 2, 3), 0);
    expect_matrix(pgs_->ctm, 4, 0, 0, -6, 120, 660);
    EXPECT_EQ(pgs_->ctm.tx_fixed, 30720);

    // The float translation is not snapped onto the fixed grid.
    set(1, 0, 0, 1, 0.3f, 0);
    EXPECT_EQ(pgs_->ctm.tx, 0.3f);
    // 0.3*256 is 76.8 and the fraction is cut off, while the float translation above keeps the
    // full 0.3.
    EXPECT_EQ(pgs_->ctm.tx_fixed, 76);
}

TEST_F(CoordOpsTest, TranslationOutsideFixedIsMarkedInvalid) {
    set(1, 0, 0, 1, 5, 6);
    set(1, 0, 0, 1, 9000000, 0);
    // 9000000*256 is 2304000000, more than a signed 32-bit value can hold.
    EXPECT_EQ(pgs_->ctm.translation_fixed_valid, 0);
    EXPECT_EQ(pgs_->ctm.tx_fixed, 5 * 256);   // the old values stay
    kq_fixed_point pt;
    EXPECT_EQ(kq_point_transform2fixed(&pgs_->ctm, 0, 0, &pt), kq_error_limitcheck);
    // An invalid fixed translation does not rule out fixed results. The sum is formed in floating
    // point, 9000000 - 8999990 = 10, and only the result has to fit. At the point (0, 0) above it
    // does not.
    EXPECT_EQ(kq_point_transform2fixed(&pgs_->ctm, -8999990, 0, &pt), 0);
    EXPECT_EQ(pt.x, 10 * 256);
}

TEST_F(CoordOpsTest, InverseTransforms) {
    // Anti-diagonal: divides directly, no inverse is cached.
    set(0, 2, 2, 0, 0, 0);
    kq_point p;
    // This matrix gives device x = 2y and device y = 2x. From (4, 6) follow y = 2 and x = 3.
    ASSERT_EQ(kq_idtransform(pgs_, 4, 6, &p), 0);
    EXPECT_EQ(p.x, 3);
    EXPECT_EQ(p.y, 2);
    EXPECT_EQ(pgs_->ctm_inverse_valid, 0);

    // A general matrix caches its inverse.
    set(1, 1, -1, 1, 10, 0);
    // Device x is x - y + 10 and device y is x + y, so (10, 2) comes from (1, 1). The forward
    // transform below takes it back again.
    ASSERT_EQ(kq_itransform(pgs_, 10, 2, &p), 0);
    EXPECT_DOUBLE_EQ(p.x, 1);
    EXPECT_DOUBLE_EQ(p.y, 1);
    EXPECT_EQ(pgs_->ctm_inverse_valid, 1);
    kq_point f;
    ASSERT_EQ(kq_transform(pgs_, p.x, p.y, &f), 0);
    EXPECT_DOUBLE_EQ(f.x, 10);
    EXPECT_DOUBLE_EQ(f.y, 2);

    // Singular: -23 and no inverse.
    set(1, 2, 2, 4, 0, 0);
    // Setting the matrix alone has already dropped the inverse cached above, before any transform
    // is asked for.
    EXPECT_EQ(pgs_->ctm_inverse_valid, 0);
    EXPECT_EQ(kq_idtransform(pgs_, 1, 1, &p), kq_error_undefinedresult);
    EXPECT_EQ(kq_itransform(pgs_, 1, 1, &p), kq_error_undefinedresult);
    EXPECT_EQ(pgs_->ctm_inverse_valid, 0);
    set(0, 0, 0, 3, 0, 0);
    // The off-diagonal terms are 0, so this case takes the direct division and not the cached
    // inverse. A zero xx must give the same error there.
    EXPECT_EQ(kq_itransform(pgs_, 1, 1, &p), kq_error_undefinedresult);
}

TEST_F(CoordOpsTest, ConcatRotateAndDotOrientation) {
    set(2, 0, 0, 2, 5, 5);
    const kq_matrix t{1, 0, 0, 1, 3, 4};
    // The new origin is (3, 4) taken through the old matrix: 3*2 + 5 = 11 and 4*2 + 5 = 13.
    ASSERT_EQ(kq_concat(pgs_, &t), 0);
    expect_matrix(pgs_->ctm, 2, 0, 0, 2, 11, 13);
    // Captures the CTM before the rotation, so that kq_dotorientation has something different to
    // return to.
    ASSERT_EQ(kq_setdotorientation(pgs_), 0);
    ASSERT_EQ(kq_rotate(pgs_, 90), 0);
    // A quarter turn gives exact zeros, which the exact comparison relies on, and leaves the
    // translation alone.
    expect_matrix(pgs_->ctm, 0, 2, -2, 0, 11, 13);
    ASSERT_EQ(kq_dotorientation(pgs_), 0);
    expect_matrix(pgs_->ctm, 2, 0, 0, 2, 11, 13);
    EXPECT_EQ(pgs_->ctm.tx_fixed, 11 * 256);
}

TEST_F(CoordOpsTest, DefaultMatrixHonoursMarginsAndTheStoredMatrix) {
    // Unequal resolutions make the x scale 2 and the y scale 1 in size, so a mix-up of the axes
    // would show.
    kx_device page = letter_page(144, 72);
    page.Margins[0] = 10;
    page.Margins[1] = -4;
    page.MarginsHWResolution[0] = 288;
    page.MarginsHWResolution[1] = 72;
    use_page(&page);
    kq_matrix m;
    ASSERT_EQ(kq_defaultmatrix(pgs_, &m), 0);
    // 2, 0, 0, -1 with the page height, moved by 10*144/288 and -4*72/72.
    expect_matrix(m, 2, 0, 0, -1, 5, 792 - 4);

    const kq_matrix d{3, 0, 0, 3, 1, 2};
    ASSERT_EQ(kq_setdefaultmatrix(pgs_, &d), 0);
    // A result of 1 tells the caller that the matrix was stored and not derived from the device.
    // The margins set on the page do not enter into it.
    ASSERT_EQ(kq_defaultmatrix(pgs_, &m), 1);
    expect_matrix(m, 3, 0, 0, 3, 1, 2);
    ASSERT_EQ(kq_initmatrix(pgs_), 0);
    expect_matrix(pgs_->ctm, 3, 0, 0, 3, 1, 2);
    ASSERT_EQ(kq_setdefaultmatrix(pgs_, nullptr), 0);
    // Once the stored matrix is cleared, the margins of the device count again.
    ASSERT_EQ(kq_defaultmatrix(pgs_, &m), 0);
    EXPECT_EQ(m.tx, 5.0f);
}

TEST_F(CoordOpsTest, CharacterMatrix) {
    kq_matrix m;
    EXPECT_EQ(kq_currentcharmatrix(pgs_, &m, 0), kq_error_undefinedresult);
    EXPECT_EQ(kq_settocharmatrix(pgs_), kq_error_undefinedresult);
    set(2, 0, 0, -2, 100, 700);
    const kq_matrix fm{0.5f, 0, 0, 0.5f, 1, 1};
    ASSERT_EQ(kq_setcharmatrix(pgs_, &fm), 0);
    ASSERT_EQ(kq_currentcharmatrix(pgs_, &m, 0), 0);
    // The font matrix is applied first: 0.5*2 = 1 for the scale, 1*2 + 100 = 102 and 1*-2 + 700 =
    // 698 for the origin.
    expect_matrix(m, 1, 0, 0, -1, 102, 698);
    // Only the x scale triples. The origin stays at 102, as the next check of the CTM shows.
    ASSERT_EQ(kx_scale_char_matrix(pgs_, 3, 1), 0);
    ASSERT_EQ(kq_settocharmatrix(pgs_), 0);
    expect_matrix(pgs_->ctm, 3, 0, 0, -1, 102, 698);
    EXPECT_EQ(pgs_->ctm.tx_fixed, 102 * 256);
    // Any change of the CTM makes the character matrix invalid.
    ASSERT_EQ(kq_translate(pgs_, 1, 1), 0);
    EXPECT_EQ(kq_currentcharmatrix(pgs_, &m, 0), kq_error_undefinedresult);
}

TEST_F(CoordOpsTest, TranslateToFixedMovesThePathButNotTheSavedLevels) {
    set(1, 0, 0, 1, 10, 10);
    ASSERT_EQ(kx_path_add_point(pgs_->path, 2560, 2560), 0);
    ASSERT_EQ(kx_path_add_line(pgs_->path, 5120, 2560), 0);
    // From here the current and the saved level share one set of path segments, so moving the path
    // must not write into them.
    ASSERT_EQ(kq_gsave(pgs_), 0);
    // The origin goes from (10, 10) to (20.5, 30), a move of 10.5 and 20 pixels, which is 2688 and
    // 5120 in fixed units.
    ASSERT_EQ(kx_translate_to_fixed(pgs_, 20 * 256 + 128, 30 * 256), 0);
    EXPECT_EQ(pgs_->ctm.tx_fixed, 20 * 256 + 128);
    EXPECT_EQ(pgs_->ctm.tx, 20.5f);
    EXPECT_EQ(pgs_->current_point_valid, 1);
    EXPECT_EQ(pgs_->current_point.x, 20.5);
    const segment* s = kx_path_first_subpath(pgs_->path);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->point.x, 2560 + 2688);
    EXPECT_EQ(s->point.y, 2560 + 5120);
    // The saved level shared the segments and keeps its own.
    EXPECT_EQ(kx_path_first_subpath(pgs_->saved->path)->point.x, 2560);
    ASSERT_EQ(kq_grestore(pgs_), 0);

    // Without a fixed translation only an empty path can follow.
    set(1, 0, 0, 1, 9000000, 0);
    EXPECT_EQ(kx_translate_to_fixed(pgs_, 0, 0), kq_error_limitcheck);
    // The refused call has left the CTM as it was.
    EXPECT_EQ(pgs_->ctm.tx, 9000000.0f);
    // Emptying the path removes what could not be moved, so the same kind of call now succeeds and
    // makes the fixed translation valid again.
    ASSERT_EQ(kx_path_new(pgs_->path), 0);
    ASSERT_EQ(kx_translate_to_fixed(pgs_, 256, 512), 0);
    EXPECT_EQ(pgs_->ctm.translation_fixed_valid, 1);
    EXPECT_EQ(pgs_->ctm.ty, 2.0f);
}

TEST_F(CoordOpsTest, InitClipIsTheWholePageInWholePixels) {
    kx_device page = letter_page(72, 72);
    use_page(&page);
    ASSERT_EQ(kq_initclip(pgs_), 0);
    const kq_fixed_rect& b = pgs_->clip_path->inner_box;
    EXPECT_EQ(b.p.x, 0);
    EXPECT_EQ(b.p.y, 0);
    EXPECT_EQ(b.q.x, 156672);
    EXPECT_EQ(b.q.y, 202752);
    EXPECT_EQ(pgs_->clip_path->rule, -1);

    // Hardware margins of a fraction of a pixel round to the nearest pixel.
    struct {
        float margin;
        fixed x0;
    } cases[] = {{0.4f, 0}, {0.6f, 256}, {1.5f, 512}};
    for (const auto& tc : cases) {
        // The state refers to this same page object, so the new margin is seen without installing
        // the page again. At 72 dpi a margin in points equals pixels, and 1.5 rounds up to 2,
        // which is 512.
        page.HWMargins[0] = tc.margin;
        kq_fixed_rect box;
        ASSERT_EQ(kx_default_clip_box(pgs_, &box), 0);
        EXPECT_EQ(box.p.x, tc.x0) << tc.margin;
    }

    // An imaging box is taken through the default matrix.
    page.ImagingBBox_set = 1;
    // The page matrix flips y, so the box edges 36 and 756 become 792 - 36 = 756 and 792 - 756 =
    // 36. The numbers look unchanged because the box is centred vertically. The left margin of 1.5
    // is still set from the loop and lies outside the box.
    page.ImagingBBox[0] = 36;
    page.ImagingBBox[1] = 36;
    page.ImagingBBox[2] = 576;
    page.ImagingBBox[3] = 756;
    kq_fixed_rect box;
    ASSERT_EQ(kx_default_clip_box(pgs_, &box), 0);
    EXPECT_EQ(box.p.x, 36 * 256);
    EXPECT_EQ(box.p.y, 36 * 256);
    EXPECT_EQ(box.q.x, 576 * 256);
    EXPECT_EQ(box.q.y, 756 * 256);
}

TEST_F(CoordOpsTest, ClipToRectangleAndBackAsThePath) {
    // In pixels this is (2, 1)-(4, 3).
    kq_fixed_rect r{{512, 256}, {1024, 768}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs_, &r), 0);
    // Turns the clip region into the current path, which must come back as one closed rectangle
    // with the current point at its lower x, 512/256 = 2.
    ASSERT_EQ(kq_clippath(pgs_), 0);
    kq_fixed_rect pb;
    EXPECT_EQ(kx_path_is_rectangular(pgs_->path, &pb), prt_closed);
    EXPECT_EQ(pb.p.x, 512);
    EXPECT_EQ(pb.q.y, 768);
    EXPECT_EQ(pgs_->current_point_valid, 1);
    EXPECT_EQ(pgs_->current_point.x, 2.0);
    // Clipping to that path changes nothing.
    const std::uint64_t id = pgs_->clip_path->id;
    EXPECT_EQ(kx_cpath_clip(pgs_, pgs_->clip_path, pgs_->path, -1), 1);
    EXPECT_EQ(pgs_->clip_path->inner_box.q.x, 1024);
    // The id is renewed even though the region stayed the same, so differing ids do not prove
    // differing regions.
    EXPECT_NE(pgs_->clip_path->id, id);
}

}  // namespace
}  // namespace corvane
