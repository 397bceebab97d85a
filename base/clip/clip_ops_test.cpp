// Clipping to arbitrary paths and the clip operators of a graphics state:
// clipped fills against a reference rasteriser, clip and clippath, the
// effective clip with a view clip, and cliprestore at the bottom level.
#include "base/clip/clip_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clip/clip_test_support.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_test_support.h"
#include "base/path/path_enum.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using namespace clip_testing;
using namespace fill_testing;

constexpr fixed P = 256;
constexpr int W = 40, H = 40;

contour circle(double cx, double cy, double r, int n, bool reverse) {
    contour c;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * (reverse ? n - i : i) / n;
        c.push_back({static_cast<fixed>(std::lround((cx + r * std::cos(a)) * P)),
                     static_cast<fixed>(std::lround((cy + r * std::sin(a)) * P))});
    }
    return c;
}

class ClipToPathTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pis = kx_imager_state_template();
        pis.log_op = lop_default;
        pis.fill_adjust = {0, 0};
        set_nonclient_dev_color(&black, 1);
    }
    // Intersects the clip with the polygon under the rule.
    int clip_to(clip_path* cp, const polygon& poly, int rule) {
        path p;
        kx_path_init_local(&p, env.mem());
        int code = polygon_to_path(&p, poly);
        if (code >= 0) code = kx_cpath_intersect(cp, &p, rule, &pis);
        kx_path_free(&p, "test");
        return code;
    }
    // Fills the whole window through the clip; the painted counts.
    std::vector<int> fill_window(const clip_path* cp) {
        test_target t(W, H);
        path p;
        kx_path_init_local(&p, env.mem());
        EXPECT_EQ(kx_path_add_rectangle(&p, -2 * P, -2 * P, (W + 2) * P, (H + 2) * P), 0);
        const kx_fill_params params = fill_params(kx_rule_winding_number, 0, 0);
        EXPECT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, cp), 0);
        kx_path_free(&p, "test");
        return t.counts;
    }
    kq_imager_state pis;
    kx_device_color black;
};

// The region of a clip to a triangle or a ring, filled, is the reference
// rasteriser's mask of the shape; a second clip leaves the pixels in both.
TEST_F(ClipToPathTest, NonRectangularClipsGiveTheReferenceMask) {
    const polygon triangle = {{{3 * P + 40, 2 * P + 7}, {37 * P + 100, 9 * P + 200}, {14 * P + 33, 36 * P + 5}}};
    const polygon ring = {circle(20.3, 19.6, 15.2, 48, false), circle(20.3, 19.6, 7.9, 40, true)};
    const polygon ring_same_turn = {circle(20.3, 19.6, 15.2, 48, false), circle(20.3, 19.6, 7.9, 40, false)};
    struct {
        const char* name;
        const polygon* poly;
        int rule;
    } cases[] = {
        {"triangle", &triangle, kx_rule_winding_number},
        {"triangle, even-odd", &triangle, kx_rule_even_odd},
        {"ring", &ring, kx_rule_winding_number},
        {"ring of one turning, even-odd", &ring_same_turn, kx_rule_even_odd},
    };
    for (const auto& c : cases) {
        clip_path cp;
        ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
        kq_fixed_rect page{{0, 0}, {W * P, H * P}};
        ASSERT_EQ(kx_cpath_from_rectangle(&cp, &page), 0);
        const std::uint64_t id0 = cp.id;
        ASSERT_EQ(clip_to(&cp, *c.poly, c.rule), 0) << c.name;
        EXPECT_NE(cp.id, id0) << c.name;
        expect_band_order(kx_cpath_list(&cp));
        // Within the page's one rectangle the path itself is the outline.
        EXPECT_EQ(cp.path_valid, 1) << c.name;
        EXPECT_EQ(cp.rule, c.rule) << c.name;
        const std::vector<int> want = reference_raster(*c.poly, W, H, c.rule, 0, 0);
        EXPECT_EQ(coverage(kx_cpath_list(&cp), W, H), want) << c.name;
        EXPECT_EQ(fill_window(&cp), want) << c.name;
        kx_cpath_free(&cp, "test");
    }

    // Triangle, then ring: the second scan runs through the first region.
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    kq_fixed_rect page{{0, 0}, {W * P, H * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(&cp, &page), 0);
    ASSERT_EQ(clip_to(&cp, triangle, kx_rule_winding_number), 0);
    ASSERT_EQ(clip_to(&cp, ring, kx_rule_winding_number), 0);
    // Not inside one rectangle any more: the paths are kept as a list.
    EXPECT_EQ(cp.path_valid, 0);
    ASSERT_NE(cp.path_list, nullptr);
    EXPECT_EQ(cp.path_list->rule, kx_rule_winding_number);
    ASSERT_NE(cp.path_list->next, nullptr);
    const std::vector<int> a = reference_raster(triangle, W, H, kx_rule_winding_number, 0, 0);
    const std::vector<int> b = reference_raster(ring, W, H, kx_rule_winding_number, 0, 0);
    std::vector<int> both(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) both[i] = a[i] & b[i];
    EXPECT_EQ(fill_window(&cp), both);
    kx_cpath_free(&cp, "test");
}

TEST_F(ClipToPathTest, FillAdjustWidensTheClipLikeAFill) {
    // The clip to a path is the pixels a fill with the same adjust paints.
    pis.fill_adjust = {128, 128};
    const polygon triangle = {{{3 * P + 40, 2 * P + 7}, {37 * P + 100, 9 * P + 200}, {14 * P + 33, 36 * P + 5}}};
    clip_path cp;
    ASSERT_EQ(kx_cpath_init_local(&cp, env.mem()), 0);
    kq_fixed_rect page{{0, 0}, {W * P, H * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(&cp, &page), 0);
    ASSERT_EQ(clip_to(&cp, triangle, kx_rule_winding_number), 0);
    test_target t(W, H);
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(polygon_to_path(&p, triangle), 0);
    const kx_fill_params params = fill_params(kx_rule_winding_number, 128, 128);
    ASSERT_EQ(kx_general_fill_path(&t.dev, &pis, &p, &params, &black, nullptr), 0);
    kx_path_free(&p, "test");
    std::vector<int> painted = t.counts;
    for (int& v : painted) v = v != 0;
    EXPECT_EQ(coverage(kx_cpath_list(&cp), W, H), painted);
    kx_cpath_free(&cp, "test");
}

class ClipOpsTest : public testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_EQ(kq_setfilladjust(pgs, 0, 0), 0);
    }
    void TearDown() override {
        kq_state_free_chain(pgs);
        testing::env_fixture::TearDown();
    }
    void set_clip_box(int x0, int y0, int x1, int y1) {
        kq_fixed_rect b{{x0 * P, y0 * P}, {x1 * P, y1 * P}};
        ASSERT_EQ(kx_clip_to_rectangle(pgs, &b), 0);
    }
    kq_state* pgs = nullptr;
};

// The default clip is the device's raster less its margins, whether the
// page is upright, turned by its leading edge (MediaSize the portrait page,
// raster landscape), or turned by a device whose MediaSize describes the
// landscape raster while user space is portrait.
TEST_F(ClipOpsTest, DefaultClipCoversTheRasterOfUprightAndTurnedPages) {
    struct turned_page_case {
        const char* name;
        float media_w, media_h;
        int raster_w, raster_h;
        int leading_edge;
    };
    const turned_page_case cases[] = {
        {"upright", 612, 792, 2550, 3300, 0},
        {"turned by the leading edge", 612, 792, 3300, 2550, 3},
        {"turned, MediaSize as the raster lies", 792, 612, 3300, 2550, 3},
        {"turned the other way", 792, 612, 3300, 2550, 1},
    };
    for (const turned_page_case& c : cases) {
        kx_device_procs procs{};
        procs.get_initial_matrix = kx_default_get_initial_matrix;
        kx_device page = kx_make_prototype(sizeof(kx_device), "page", c.raster_w, c.raster_h, 300, 300,
                                           kx_color_info_gray(1), procs);
        page.MediaSize[0] = c.media_w;
        page.MediaSize[1] = c.media_h;
        page.LeadingEdge = c.leading_edge;
        rc_init(&page, nullptr, 1);
        rc_increment(&page);
        rc_decrement(pgs->device, "test");
        pgs->device = &page;
        for (const float margin : {0.0f, 12.0f}) {
            for (float& m : page.HWMargins) m = margin;
            const fixed in = static_cast<fixed>(std::lround(margin * 300 / 72)) * P;
            kq_fixed_rect box;
            ASSERT_EQ(kx_default_clip_box(pgs, &box), 0) << c.name;
            EXPECT_EQ(box.p.x, in) << c.name << " " << margin;
            EXPECT_EQ(box.p.y, in) << c.name << " " << margin;
            EXPECT_EQ(box.q.x, c.raster_w * P - in) << c.name << " " << margin;
            EXPECT_EQ(box.q.y, c.raster_h * P - in) << c.name << " " << margin;
        }
        pgs->device = nullptr;
    }
}

TEST_F(ClipOpsTest, ClipKeepsTheCurrentPathAndClippathGivesTheOutline) {
    set_clip_box(0, 0, 30, 30);
    // An L of two rectangles, drawn as one outline.
    const polygon ell = {{{2 * P, 2 * P}, {12 * P, 2 * P}, {12 * P, 5 * P}, {5 * P, 5 * P}, {5 * P, 9 * P}, {2 * P, 9 * P}}};
    ASSERT_EQ(polygon_to_path(pgs->path, ell), 0);
    ASSERT_EQ(kq_clip(pgs), 0);
    EXPECT_EQ(pgs->clip_path->rule, kx_rule_winding_number);
    // The current path is still there.
    ASSERT_NE(kx_path_first_subpath(pgs->path), nullptr);
    EXPECT_EQ(rects_of(kx_cpath_list(pgs->clip_path)), (std::vector<irect>{{2, 2, 12, 5}, {2, 5, 5, 9}}));

    // A second clip to a rectangle crossing the L leaves a region of two
    // bands whose outline is traced from the rectangles.
    ASSERT_EQ(kx_path_new(pgs->path), 0);
    ASSERT_EQ(kx_path_add_rectangle(pgs->path, 4 * P, 0, 20 * P, 7 * P), 0);
    ASSERT_EQ(kq_eoclip(pgs), 0);
    EXPECT_EQ(pgs->clip_path->rule, kx_rule_even_odd);
    EXPECT_EQ(pgs->clip_path->path_valid, 0);
    EXPECT_EQ(rects_of(kx_cpath_list(pgs->clip_path)), (std::vector<irect>{{4, 2, 12, 5}, {4, 5, 5, 7}}));
    ASSERT_EQ(kq_clippath(pgs), 0);
    EXPECT_EQ(pgs->clip_path->path_valid, 1);
    kq_path_enum e;
    ASSERT_EQ(kx_path_enum_init(&e, pgs->path), 0);
    std::vector<kq_fixed_point> pts;
    kq_fixed_point pt[3];
    int k;
    while ((k = kx_path_enum_next(&e, pt)) > 0)
        if (k != kx_pe_closepath) pts.push_back(pt[0]);
    const std::vector<kq_fixed_point> want = {{4 * P, 2 * P}, {4 * P, 7 * P}, {5 * P, 7 * P},
                                              {5 * P, 5 * P}, {12 * P, 5 * P}, {12 * P, 2 * P}};
    ASSERT_EQ(pts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(pts[i].x, want[i].x) << i;
        EXPECT_EQ(pts[i].y, want[i].y) << i;
    }
    EXPECT_EQ(pgs->current_point_valid, 1);
}

TEST_F(ClipOpsTest, EffectiveClipIsCachedAndOwnsTheViewIntersection) {
    set_clip_box(5, 5, 10, 10);
    clip_path* eff = nullptr;
    // No view clip: the clip path itself, shared.
    ASSERT_EQ(kx_effective_clip_path(pgs, &eff), 0);
    EXPECT_EQ(eff, pgs->clip_path);
    EXPECT_EQ(pgs->effective_clip_shared, 1);

    // A view clip over the whole page and a small clip: the intersection,
    // owned; asked again, the same record without recomputation.
    kq_fixed_rect page{{0, 0}, {100 * P, 100 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(pgs->view_clip, &page), 0);
    pgs->view_clip->rule = kx_rule_winding_number;
    ASSERT_EQ(kx_effective_clip_path(pgs, &eff), 0);
    EXPECT_NE(eff, pgs->clip_path);
    EXPECT_NE(eff, pgs->view_clip);
    EXPECT_EQ(pgs->effective_clip_shared, 0);
    EXPECT_EQ(rects_of(kx_cpath_list(eff)), (std::vector<irect>{{5, 5, 10, 10}}));
    const std::uint64_t eff_id = eff->id;
    clip_path* again = nullptr;
    ASSERT_EQ(kx_effective_clip_path(pgs, &again), 0);
    EXPECT_EQ(again, eff);
    EXPECT_EQ(again->id, eff_id);

    // A triangle clip partly outside a smaller view: the scanned
    // intersection.
    kq_fixed_rect view{{0, 0}, {20 * P, 20 * P}};
    ASSERT_EQ(kx_cpath_from_rectangle(pgs->view_clip, &view), 0);
    set_clip_box(0, 0, 40, 40);
    const polygon tri = {{{1 * P, 1 * P}, {38 * P, 3 * P}, {4 * P, 37 * P}}};
    ASSERT_EQ(kx_path_new(pgs->path), 0);
    ASSERT_EQ(polygon_to_path(pgs->path, tri), 0);
    ASSERT_EQ(kq_clip(pgs), 0);
    ASSERT_EQ(kx_effective_clip_path(pgs, &eff), 0);
    EXPECT_EQ(pgs->effective_clip_shared, 0);
    std::vector<int> want = reference_raster(tri, 40, 40, kx_rule_winding_number, 0, 0);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            if (x >= 20 || y >= 20) want[y * 40 + x] = 0;
    EXPECT_EQ(coverage(kx_cpath_list(eff), 40, 40), want);

    // initclip changes the clip: recomputed.  A clip covering the view
    // makes the view clip itself the effective clip.
    set_clip_box(0, 0, 50, 50);
    ASSERT_EQ(kx_effective_clip_path(pgs, &eff), 0);
    EXPECT_EQ(eff, pgs->view_clip);
    EXPECT_EQ(pgs->effective_clip_shared, 1);

    // A new level shares its own clip path; the view clip is still the one
    // to draw with there.
    ASSERT_EQ(kq_gsave(pgs), 0);
    ASSERT_EQ(kx_effective_clip_path(pgs, &eff), 0);
    EXPECT_EQ(eff, pgs->view_clip);
    ASSERT_EQ(kq_grestore(pgs), 0);
}

TEST_F(ClipOpsTest, CliprestoreAtTheBottomLevelIsAnError) {
    set_clip_box(1, 1, 4, 4);
    const std::uint64_t id = pgs->clip_path->id;
    ASSERT_EQ(pgs->saved, nullptr);
    ASSERT_EQ(pgs->clip_stack, nullptr);
    EXPECT_EQ(kq_cliprestore(pgs), kq_error_rangecheck);
    EXPECT_EQ(pgs->clip_path->id, id);

    // Above the bottom level an empty stack restores the saved level's clip.
    ASSERT_EQ(kq_gsave(pgs), 0);
    set_clip_box(2, 2, 3, 3);
    ASSERT_EQ(kq_cliprestore(pgs), 0);
    EXPECT_EQ(pgs->clip_path->id, id);
    EXPECT_EQ(rects_of(kx_cpath_list(pgs->clip_path)), (std::vector<irect>{{1, 1, 4, 4}}));
}

}  // namespace
}  // namespace corvane
