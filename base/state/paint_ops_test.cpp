// Painting operators: fills on a counting device, the null device, char
// paths, remapping, anti-aliasing through the alpha buffer, fillpage and
// erasepage.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/color/cmap_procs.h"
#include "base/device/null_device.h"
#include "base/fill/fill_path.h"
#include "base/fill/fill_test_support.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/testing/test_env.h"
#include "base/core/errors.h"

namespace corvane {
namespace {

using fill_testing::test_target;

// Alpha samples the target received, by device pixel.
struct alpha_record {
    int width = 0, height = 0;
    std::vector<int> samples;   // -1 where nothing arrived
    int calls = 0;
};
alpha_record* g_alpha = nullptr;

int record_copy_alpha(kx_device*, const std::uint8_t* data, int data_x, int, kx_bitmap_id, int x,
                      int y, int w, int h, kx_color_index, int depth) {
    ++g_alpha->calls;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int bit = (data_x + i) * depth;
            const int v = (data[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
            if (x + i >= 0 && x + i < g_alpha->width && y + j >= 0 && y + j < g_alpha->height)
                g_alpha->samples[static_cast<std::size_t>(y + j) * g_alpha->width + x + i] = v;
        }
    return 0;
}

class PaintTest : public testing::env_fixture {
protected:
    static constexpr int W = 16, H = 16;
    test_target t{W, H};

    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kx_device* dev = &t.dev;
        rc_init(dev, nullptr, 1);
        rc_increment(dev);
        rc_decrement(pgs->device, "test");
        pgs->device = dev;
        const kq_matrix m{1, 0, 0, 1, 0, 0};
        ASSERT_EQ(kq_setmatrix(pgs, &m), 0);
        kq_fixed_rect box{{0, 0}, {W * 256, H * 256}};
        ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
        ASSERT_EQ(kq_setfilladjust(pgs, 0, 0), 0);
    }
    void TearDown() override {
        if (pgs) kq_state_free_chain(pgs);
        testing::env_fixture::TearDown();
    }
    void square(double x0, double y0, double x1, double y1) {
        ASSERT_EQ(kq_moveto(pgs, x0, y0), 0);
        ASSERT_EQ(kq_lineto(pgs, x1, y0), 0);
        ASSERT_EQ(kq_lineto(pgs, x1, y1), 0);
        ASSERT_EQ(kq_lineto(pgs, x0, y1), 0);
        ASSERT_EQ(kq_closepath(pgs), 0);
    }
    int painted() const {
        int n = 0;
        for (int v : t.counts) n += v;
        return n;
    }
    kq_state* pgs = nullptr;
};

TEST_F(PaintTest, FillPaintsAndClearsThePath) {
    square(2, 3, 6, 5);
    ASSERT_EQ(kq_fill(pgs), 0);
    EXPECT_TRUE(kx_path_is_null(pgs->path));
    EXPECT_FALSE(pgs->current_point_valid);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            EXPECT_EQ(t.at(x, y), (x >= 2 && x < 6 && y >= 3 && y < 5) ? 1 : 0) << x << "," << y;
    // Even-odd leaves the inner square of two nested ones empty.
    t.clear();
    square(1, 1, 9, 9);
    square(3, 3, 7, 7);
    ASSERT_EQ(kq_eofill(pgs), 0);
    EXPECT_EQ(t.at(2, 2), 1);
    EXPECT_EQ(t.at(5, 5), 0);
}

// The device colour is remapped from the gray client colour when unset;
// a colour that cannot be remapped fails and keeps the path.
TEST_F(PaintTest, UnsetColourIsRemappedBeforeDrawing) {
    kx_device_color* pdc = pgs->color[0].device_color;
    color_set_null(pdc);
    pgs->color[0].client_color->paint.values[0] = 1.0f;
    square(2, 2, 4, 4);
    ASSERT_EQ(kq_fill(pgs), 0);
    ASSERT_TRUE(color_is_pure(pdc));
    const kx_color_value white[KX_DEVICE_COLOR_MAX_COMPONENTS] = {65535, 65535, 65535};
    EXPECT_EQ(pdc->colors.pure.color, t.dev.procs.map_rgb_color(&t.dev, white));
    color_set_null(pdc);
    // A space whose remap fails.
    kq_color_space* pcs = pgs->color[0].color_space;
    const kq_color_space_type* type = pcs->type;
    kq_color_space_type failing = *type;
    failing.remap_color = [](const kq_client_color*, const kq_color_space*, kx_device_color*,
                             const kq_imager_state*, kx_device*, int) { return -15; };
    pcs->type = &failing;
    square(2, 2, 4, 4);
    EXPECT_EQ(kq_fill(pgs), -15);
    EXPECT_FALSE(kx_path_is_null(pgs->path));
    pcs->type = type;
}

TEST_F(PaintTest, NullDeviceAndCharPaths) {
    // A char path collects the path in the show state and keeps it here.
    kq_state* show = kq_state_alloc(env.mem());
    ASSERT_NE(show, nullptr);
    pgs->show_gstate = show;
    pgs->in_charpath = 1;   // the current point as a moveto
    square(2, 2, 4, 4);
    ASSERT_EQ(kq_fill(pgs), 0);
    EXPECT_EQ(painted(), 0);
    EXPECT_FALSE(kx_path_is_null(pgs->path));
    EXPECT_TRUE(show->path->state_flags & psf_position_valid);
    pgs->in_charpath = 2;   // the whole path moves over
    ASSERT_EQ(kq_fill(pgs), 0);
    EXPECT_EQ(painted(), 0);
    EXPECT_NE(kx_path_first_subpath(show->path), nullptr);
    // A stroke in a true char path adds its outline and paints nothing.
    kx_path_new(show->path);
    pgs->in_charpath = 3;
    square(2, 2, 4, 4);
    ASSERT_EQ(kq_stroke(pgs), 0);
    EXPECT_EQ(painted(), 0);
    EXPECT_NE(kx_path_first_subpath(show->path), nullptr);
    pgs->in_charpath = 0;
    pgs->show_gstate = nullptr;
    kq_state_free_chain(show);

    // On a device that draws nothing the path is cleared and the colour
    // left alone.
    kx_device_procs& procs = t.dev.procs;
    const auto fill_rect = procs.fill_rectangle;
    procs.fill_rectangle = null_fill_rectangle;
    color_set_null(pgs->color[0].device_color);
    square(2, 2, 4, 4);
    ASSERT_EQ(kq_fill(pgs), 0);
    EXPECT_TRUE(kx_path_is_null(pgs->path));
    EXPECT_FALSE(color_is_set(pgs->color[0].device_color));
    procs.fill_rectangle = fill_rect;
}

// With 4 alpha bits a pure-colour fill goes through an alpha buffer: whole
// pixels arrive as 15, a half-covered column in between; the clip path and
// the device come back unchanged.
TEST_F(PaintTest, AntiAliasedFillThroughTheAlphaBuffer) {
    alpha_record rec;
    rec.width = W;
    rec.height = H;
    rec.samples.assign(W * H, -1);
    g_alpha = &rec;
    t.dev.procs.copy_alpha = record_copy_alpha;
    t.dev.color_info.anti_alias.graphics_bits = 4;
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    EXPECT_EQ(alpha_buffer_bits(pgs), 4);
    kq_fixed_rect clip_before;
    kx_cpath_inner_box(pgs->clip_path, &clip_before);
    square(2, 3, 5.5, 6);
    ASSERT_EQ(kq_fill(pgs), 0);
    EXPECT_EQ(pgs->device, &t.dev);
    kq_fixed_rect clip_after;
    kx_cpath_inner_box(pgs->clip_path, &clip_after);
    EXPECT_EQ(clip_after.p.x, clip_before.p.x);
    EXPECT_EQ(clip_after.q.x, clip_before.q.x);
    EXPECT_EQ(clip_after.q.y, clip_before.q.y);
    EXPECT_TRUE(kx_path_is_null(pgs->path));
    EXPECT_EQ(painted(), 0);   // nothing painted directly
    EXPECT_GT(rec.calls, 0);
    for (int y = 3; y < 6; ++y) {
        for (int x = 2; x < 5; ++x) EXPECT_EQ(rec.samples[y * W + x], 15) << x << "," << y;
        const int half = rec.samples[y * W + 5];
        EXPECT_GT(half, 0);
        EXPECT_LT(half, 15);
    }
    EXPECT_LE(rec.samples[2 * W + 3], 0);
    EXPECT_LE(rec.samples[6 * W + 3], 0);
    g_alpha = nullptr;
}

TEST_F(PaintTest, FillPageAndErasePage) {
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    ASSERT_EQ(kq_fillpage(pgs), 0);
    EXPECT_EQ(painted(), W * H);

    // Erasing leaves the state as it was.
    t.clear();
    ASSERT_EQ(kq_gsave(pgs), 0);
    kq_color_space* space = pgs->color[0].color_space;
    const kx_device_color before = *pgs->color[0].device_color;
    const int level = pgs->level;
    ASSERT_EQ(kq_erasepage(pgs), 0);
    EXPECT_EQ(painted(), W * H);
    EXPECT_EQ(pgs->color[0].color_space, space);
    EXPECT_EQ(pgs->color[0].device_color->colors.pure.color, before.colors.pure.color);
    EXPECT_EQ(pgs->level, level);

    // On the bottom level of a chain, too, the erase leaves no level behind.
    ASSERT_EQ(kq_grestore_only(pgs), 0);
    ASSERT_EQ(pgs->saved, nullptr);
    t.clear();
    ASSERT_EQ(kq_erasepage(pgs), 0);
    EXPECT_EQ(painted(), W * H);
    EXPECT_EQ(pgs->saved, nullptr);
    EXPECT_EQ(pgs->level, level - 1);

    // A device without colour mapping cannot fill its page.
    t.clear();
    t.dev.procs.get_color_mapping_procs = kx_error_get_color_mapping_procs;
    env.clear_output();
    EXPECT_EQ(kq_fillpage(pgs), kq_error_Fatal);
    EXPECT_NE(env.err().find("No get_color_mapping_procs for device: fill test"), std::string::npos)
        << env.err();
    // The prefix names a fixed place, not a line of the source.
    EXPECT_NE(env.err().find("base/kxpaint(1): \n   *** Error: No get_color_mapping_procs for device: fill test\n"),
              std::string::npos)
        << env.err();
    EXPECT_EQ(painted(), 0);
}

// A butt-capped line of width 2 along y = 5 covers rows 4 and 5; its
// outline from strokepath fills the same pixels.
TEST_F(PaintTest, StrokeAndStrokePath) {
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    ASSERT_EQ(kq_setlinewidth(pgs, 2), 0);
    ASSERT_EQ(kq_moveto(pgs, 1, 5), 0);
    ASSERT_EQ(kq_lineto(pgs, 8, 5), 0);
    ASSERT_EQ(kq_stroke(pgs), 0);
    EXPECT_TRUE(kx_path_is_null(pgs->path));
    const std::vector<int> stroked = t.counts;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            EXPECT_EQ(stroked[y * W + x] > 0, x >= 1 && x < 8 && (y == 4 || y == 5)) << x << "," << y;

    t.clear();
    ASSERT_EQ(kq_moveto(pgs, 1, 5), 0);
    ASSERT_EQ(kq_lineto(pgs, 8, 5), 0);
    ASSERT_EQ(kq_strokepath(pgs), 0);
    EXPECT_EQ(painted(), 0);
    EXPECT_NE(kx_path_first_subpath(pgs->path), nullptr);
    EXPECT_TRUE(pgs->current_point_valid);
    ASSERT_EQ(kq_fill(pgs), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_EQ(t.at(x, y) > 0, stroked[y * W + x] > 0) << x << "," << y;
}

// An anti-aliased stroke is drawn at the oversampled width: a line of width
// 1 along the middle of row 5 covers that row fully.
TEST_F(PaintTest, AntiAliasedStrokeScalesTheWidth) {
    alpha_record rec;
    rec.width = W;
    rec.height = H;
    rec.samples.assign(W * H, -1);
    g_alpha = &rec;
    t.dev.procs.copy_alpha = record_copy_alpha;
    t.dev.color_info.anti_alias.graphics_bits = 4;
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    ASSERT_EQ(kq_setlinewidth(pgs, 1), 0);
    ASSERT_EQ(kq_moveto(pgs, 2, 5.5), 0);
    ASSERT_EQ(kq_lineto(pgs, 8, 5.5), 0);
    ASSERT_EQ(kq_stroke(pgs), 0);
    EXPECT_EQ(pgs->device, &t.dev);
    EXPECT_FLOAT_EQ(kq_currentlinewidth(pgs), 1.0f);
    EXPECT_EQ(painted(), 0);
    for (int x = 2; x < 8; ++x) {
        EXPECT_EQ(rec.samples[5 * W + x], 15) << x;
        EXPECT_LE(rec.samples[4 * W + x], 0) << x;
        EXPECT_LE(rec.samples[6 * W + x], 0) << x;
    }
    g_alpha = nullptr;
}

// The points and kinds of every segment of a path, with its box and position.
std::vector<std::int64_t> path_bytes(const path* p) {
    std::vector<std::int64_t> out{p->position.x, p->position.y, p->bbox_set};
    if (p->bbox_set) out.insert(out.end(), {p->bbox.p.x, p->bbox.p.y, p->bbox.q.x, p->bbox.q.y});
    for (const segment* s = kx_path_first_subpath(p); s; s = s->next) {
        out.insert(out.end(), {s->type, s->point.x, s->point.y});
        if (s->type == s_curve) {
            const curve* c = static_cast<const curve*>(s);
            out.insert(out.end(), {c->p1.x, c->p1.y, c->p2.x, c->p2.y});
        }
    }
    return out;
}

TEST_F(PaintTest, SavedPathSurvivesDrawingAtEveryAlphaDepth) {
    // Random gsave / fill or stroke / grestore sequences: whatever the
    // oversampling did to the current path, the saved level's path (which
    // shares its segments until one side changes) comes back unchanged.
    alpha_record rec;
    rec.width = W;
    rec.height = H;
    rec.samples.assign(W * H, -1);
    g_alpha = &rec;
    t.dev.procs.copy_alpha = record_copy_alpha;
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    std::mt19937 rng(2028);
    std::uniform_real_distribution<double> coord(-3, 19);
    for (int bits : {1, 2, 4}) {
        t.dev.color_info.anti_alias.graphics_bits = bits;
        for (int round = 0; round < 40; ++round) {
            ASSERT_EQ(kq_newpath(pgs), 0);
            const int pieces = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < pieces; ++i) {
                ASSERT_EQ(kq_moveto(pgs, coord(rng), coord(rng)), 0);
                ASSERT_EQ(kq_lineto(pgs, coord(rng), coord(rng)), 0);
                if (rng() % 2) {
                    ASSERT_EQ(kq_curveto(pgs, coord(rng), coord(rng), coord(rng), coord(rng),
                                         coord(rng), coord(rng)), 0);
                }
                ASSERT_EQ(kq_lineto(pgs, coord(rng), coord(rng)), 0);
                if (rng() % 2) { ASSERT_EQ(kq_closepath(pgs), 0); }
            }
            const std::vector<std::int64_t> before = path_bytes(pgs->path);
            const int ops = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < ops; ++k) {
                const int depth = 1 + static_cast<int>(rng() % 3);
                for (int d = 0; d < depth; ++d) ASSERT_EQ(kq_gsave(pgs), 0);
                const int op = static_cast<int>(rng() % 3);
                if (op == 0)
                    ASSERT_EQ(kq_fill(pgs), 0);
                else if (op == 1)
                    ASSERT_EQ(kq_eofill(pgs), 0);
                else
                    ASSERT_EQ(kq_stroke(pgs), 0);
                for (int d = 0; d < depth; ++d) ASSERT_EQ(kq_grestore(pgs), 0);
            }
            EXPECT_EQ(path_bytes(pgs->path), before) << "alpha bits " << bits << " round " << round;
            // What is drawn next lands where the path says.
            rec.calls = 0;
            ASSERT_EQ(kq_newpath(pgs), 0);
            square(4, 4, 8, 8);
            ASSERT_EQ(kq_gsave(pgs), 0);
            ASSERT_EQ(kq_fill(pgs), 0);
            ASSERT_EQ(kq_grestore(pgs), 0);
            if (bits > 1) {
                EXPECT_GT(rec.calls, 0);
                EXPECT_EQ(rec.samples[6 * W + 6], (1 << bits) - 1);
            }
        }
    }
    g_alpha = nullptr;
}

TEST_F(PaintTest, NanFlatnessIsHeldToTheSmallest) {
    ASSERT_EQ(kq_setflat(pgs, std::nan("")), 0);
    EXPECT_EQ(kq_currentflat(pgs), 0.2f);
    // A NaN handed straight to the fill engine still fills the curve.
    set_nonclient_dev_color(pgs->color[0].device_color, 1);
    path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, 2 * 256, 2 * 256), 0);
    ASSERT_EQ(kx_path_add_curve(&p, 14 * 256, 2 * 256, 14 * 256, 14 * 256, 2 * 256, 14 * 256), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    kx_fill_params params{};
    params.rule = kx_rule_winding_number;
    params.flatness = std::nanf("");
    EXPECT_EQ(kx_general_fill_path(&t.dev, pgs, &p, &params, pgs->color[0].device_color, nullptr), 0);
    kx_path_free(&p, "test");
    EXPECT_EQ(t.at(5, 8), 1);
}

}  // namespace
}  // namespace corvane
