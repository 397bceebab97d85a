// Band-list playback of paths, painting, trapezoids and clip paths: command
// streams played onto a memory device whose procedures record what reaches
// them, and fills, strokes, polygons and clips recorded on a banded printer
// equal the same drawing on a full page.
#include "base/clist/clist_playback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clist/clist_draw.h"
#include "base/clist/clist_path.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/linear_color_fill.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/fill/paint_dispatch.h"
#include "base/geom/matrix.h"
#include "base/memory/heap.h"
#include "base/path/dash.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/path/stroke.h"
#include "base/state/line_params.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using pptest_bytes = std::vector<std::uint8_t>;

int pptest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_pptest_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "pptestrgb", 400, 300, 100, 100,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(pptest_print_nothing));

// What reached the recording device.
struct pptest_log {
    std::vector<std::string> calls;
    std::vector<std::vector<kq_fixed_point>> paths;   // points of each filled path
    std::vector<bool> clipped;                        // a clip came with the fill
    int decline_linear = 0;                           // answer 0 to linear-colour fills
    int rects = 0;
} g_pptest_log;

int pptest_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_fill_params* params,
                     const kx_device_color* pdcolor, const clip_path* pcpath) {
    g_pptest_log.calls.push_back("fill_path");
    std::vector<kq_fixed_point> pts;
    kq_path_enum e;
    kx_path_enum_init(&e, ppath);
    kq_fixed_point seg[3];
    for (int t; (t = kx_path_enum_next(&e, seg)) > 0;) {
        const int n = t == kx_pe_curveto ? 3 : 1;
        for (int i = 0; i < n; ++i) pts.push_back(seg[i]);
    }
    g_pptest_log.paths.push_back(pts);
    g_pptest_log.clipped.push_back(pcpath != nullptr);
    return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
}
int pptest_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                         const kx_device_color* pdcolor, kq_logical_operation lop) {
    g_pptest_log.calls.push_back("triangle " + std::to_string(px) + " " + std::to_string(py) + " " +
                                 std::to_string(ax) + " " + std::to_string(ay) + " " + std::to_string(bx) + " " +
                                 std::to_string(by));
    return kx_default_fill_triangle(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}
int pptest_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                              const kx_device_color* pdcolor, kq_logical_operation lop) {
    g_pptest_log.calls.push_back("parallelogram " + std::to_string(px) + " " + std::to_string(py) + " " +
                                 std::to_string(ax) + " " + std::to_string(ay) + " " + std::to_string(bx) + " " +
                                 std::to_string(by));
    return kx_default_fill_parallelogram(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}
int pptest_linear_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                            const kq_fixed_point* p1, const kq_fixed_point* p2, const kq_fixed_point* p3,
                            const frac31* c0, const frac31* c1, const frac31* c2, const frac31* c3) {
    g_pptest_log.calls.push_back("linear_trapezoid");
    if (g_pptest_log.decline_linear) return 0;
    return kx_default_fill_linear_color_trapezoid(dev, fa, p0, p1, p2, p3, c0, c1, c2, c3);
}
int pptest_linear_triangle(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                           const kq_fixed_point* p1, const kq_fixed_point* p2, const frac31* c0, const frac31* c1,
                           const frac31* c2) {
    g_pptest_log.calls.push_back("linear_triangle");
    if (g_pptest_log.decline_linear) return 0;
    return kx_default_fill_linear_color_triangle(dev, fa, p0, p1, p2, c0, c1, c2);
}

fixed pptest_px(double v) { return static_cast<fixed>(v * 256); }

// Segment command bytes: the command and its operands.
void pptest_seg(pptest_bytes& b, std::uint8_t op, std::initializer_list<std::int32_t> v) {
    b.push_back(op);
    std::uint8_t buf[64];
    std::uint8_t* end = cmd_put_coords(v.begin(), static_cast<int>(v.size()), buf);
    b.insert(b.end(), buf, end);
}

// The drawing colour red (pure, 24 bits), as the writer sends it.
pptest_bytes pptest_red() {
    return {band_op_extended, band_ext_drawing_color, 2, 9, 0, 0, 0, 0, 0, 0, 0xff, 0, 0};
}

class ClistPlaybackPath : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &k_pptest_rgb, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 64;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
        g_pptest_log = pptest_log{};
    }
    void TearDown() override {
        for (kx_device_memory* md : mems) {
            kq_closedevice(md);
            rc_decrement(static_cast<kx_device*>(md), "test");
        }
        if (dev) {
            clist_close(dev);
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // A white 24-bit memory device; with `record`, the procedures above.
    kx_device_memory* memdev(int width, int height, bool record) {
        kx_device_memory* md = nullptr;
        EXPECT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[24], env.mem(), -1, nullptr), 0);
        if (!md) return nullptr;
        md->width = width;
        md->height = height;
        md->bitmap_allocator = env.mem();
        EXPECT_EQ(kq_opendevice(md), 1);
        for (int y = 0; y < height; ++y) std::memset(md->line_ptrs[y], 0xff, md->raster);
        if (record) {
            md->procs.fill_path = pptest_fill_path;
            md->procs.fill_triangle = pptest_fill_triangle;
            md->procs.fill_parallelogram = pptest_fill_parallelogram;
            md->procs.fill_linear_color_trapezoid = pptest_linear_trapezoid;
            md->procs.fill_linear_color_triangle = pptest_linear_triangle;
        }
        mems.push_back(md);
        return md;
    }
    int play(const pptest_bytes& bytes, kx_device* target, int x0, int y0) {
        stream s;
        s_init(&s, env.mem());
        sread_string(&s, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return clist_playback_band(playback_action_render, cdev, &s, target, x0, y0, env.mem());
    }
    // A closed rectangle path from the band's corner (0, 0) in fixed units.
    static void rect_path(pptest_bytes& b, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
        pptest_seg(b, band_op_rmoveto, {x, y});
        pptest_seg(b, band_op_hlineto, {w});
        pptest_seg(b, band_op_vlineto, {h});
        pptest_seg(b, band_op_hlineto, {-w});
        b.push_back(band_op_closepath);
    }
    // Rows of the banded page that differ from `full` (the first three are
    // reported).
    int rows_differing_from(const kx_device_memory* full) {
        int differing = 0;
        std::vector<std::uint8_t> line(static_cast<std::size_t>(full->width) * 3);
        for (int y = 0; y < full->height; ++y) {
            std::uint8_t* data = nullptr;
            EXPECT_GE(kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &data,
                                         nullptr, nullptr),
                      0);
            const std::uint8_t* px = data ? data : line.data();
            if (std::memcmp(px, full->line_ptrs[y], line.size()) != 0 && ++differing <= 3)
                ADD_FAILURE() << "row " << y << " differs";
        }
        return differing;
    }
    int inked(const kx_device_memory* md, int y) {
        int n = 0;
        for (int x = 0; x < md->width * 3; ++x) n += md->line_ptrs[y][x] != 0xff;
        return n;
    }
    // The first 40 rows of `got` equal those of `want`, and hold ink.
    void expect_same_inked_rows(const kx_device_memory* got, const kx_device_memory* want) {
        int differ = 0, ink = 0;
        for (int y = 0; y < 40; ++y) {
            differ += std::memcmp(got->line_ptrs[y], want->line_ptrs[y], 300) != 0;
            ink += inked(got, y);
        }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(ink, 0);
    }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    std::vector<kx_device_memory*> mems;
};

TEST_F(ClistPlaybackPath, ClipsCoveringTheBandClipNothing) {
    kx_device_memory* md = memdev(100, 40, true);
    ASSERT_NE(md, nullptr);
    for (const bool covering : {true, false}) {
        SCOPED_TRACE(covering);
        g_pptest_log = pptest_log{};
        pptest_bytes b = pptest_red();
        b.push_back(band_op_clip_begin);
        if (covering)
            rect_path(b, -256, -256, 256 * 102, 256 * 42);
        else
            rect_path(b, 256 * 10, 256 * 10, 256 * 20, 256 * 20);
        b.push_back(band_op_fill);
        b.push_back(band_op_clip_end);
        b.push_back(band_op_clip_on);
        // The clip's path went to the accumulator, not to the target.
        rect_path(b, 0, 0, 256 * 50, 256 * 5);
        b.push_back(band_op_fill);
        b.push_back(band_op_clip_off);
        rect_path(b, 0, 0, 256 * 50, 256 * 5);
        b.push_back(band_op_fill);
        b.push_back(band_op_end_page);
        ASSERT_EQ(play(b, md, 0, 0), 0);
        ASSERT_EQ(g_pptest_log.clipped.size(), 2u);
        EXPECT_EQ(g_pptest_log.clipped[0], !covering);
        EXPECT_FALSE(g_pptest_log.clipped[1]);
    }
}

TEST_F(ClistPlaybackPath, SegmentsStartAtTheLastPointOfThePreviousPath) {
    kx_device_memory* md = memdev(100, 64, true);
    ASSERT_NE(md, nullptr);
    pptest_bytes b = pptest_red();
    // A path ending at (20.75, 30.5) in a band at (1000, 64): the next path
    // starts at the whole pixel (20, 30).
    pptest_seg(b, band_op_rmoveto, {256 * 10, 256 * 10});
    pptest_seg(b, band_op_rlineto, {256 * 10 + 192, 256 * 20 + 128});
    b.push_back(band_op_fill);
    pptest_seg(b, band_op_rmoveto, {256, 0});
    pptest_seg(b, band_op_vhcurveto, {256 * 4, 256 * 2, 256 * 3, 256 * 5});   // c1 x offset 0
    b.push_back(band_op_mirror_curveto);
    b.push_back(band_op_stroke);
    pptest_seg(b, band_op_rmoveto, {0, 0});
    pptest_seg(b, band_op_hquarter_curveto, {256 * 4, -256 * 2});
    b.push_back(band_op_mirror_curveto);
    b.push_back(band_op_fill);
    b.push_back(band_op_end_page);
    ASSERT_EQ(play(b, md, 0, 0), 0);
    ASSERT_EQ(g_pptest_log.paths.size(), 2u);   // the stroke is not a fill
    const auto P = [](double x, double y) { return kq_fixed_point{pptest_px(x), pptest_px(y)}; };
    const auto same = [](const kq_fixed_point& a, const kq_fixed_point& b) { return a.x == b.x && a.y == b.y; };
    const auto& first = g_pptest_log.paths[0];
    ASSERT_GE(first.size(), 2u);
    EXPECT_TRUE(same(first[0], P(10, 10)));
    EXPECT_TRUE(same(first[1], P(20.75, 30.5)));
    // The stroke starts at (21, 30); its curve (0,4) (2,7) (7,7) has a first
    // control point straight below its start, so the mirror is taken in the
    // vertical line through (28, 37) and ends at (35, 30).  The third path
    // starts there: the quarter curve (4,0) (6,-2) (6,-6) and its mirror in
    // the horizontal line through its end.
    const std::vector<kq_fixed_point> want = {P(35, 30), P(39, 30), P(41, 28), P(41, 24),
                                              P(41, 20), P(39, 18), P(35, 18)};
    const auto& third = g_pptest_log.paths[1];
    ASSERT_GE(third.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(same(third[i], want[i])) << i << ": " << third[i].x / 256.0 << ", " << third[i].y / 256.0;
    }
}

TEST_F(ClistPlaybackPath, PolygonsAreTrianglesOrParallelograms) {
    kx_device_memory* md = memdev(100, 64, true);
    ASSERT_NE(md, nullptr);
    pptest_bytes b = pptest_red();
    // Four points, the last equal to the first: a triangle.
    pptest_seg(b, band_op_rmoveto, {256 * 10, 256 * 10});
    pptest_seg(b, band_op_rlineto, {256 * 20, 0});
    pptest_seg(b, band_op_rlineto, {0, 256 * 20});
    pptest_seg(b, band_op_rlineto, {-256 * 20, -256 * 20});
    b.push_back(band_op_polyfill);
    // Four distinct points: a parallelogram from the first three.
    pptest_seg(b, band_op_rmoveto_3lineto, {0, 256 * 20, 256 * 10, 256 * 2, 256 * 3, 256 * 8});
    b.push_back(band_op_closepath);
    b.push_back(band_op_polyfill);
    // Two points draw nothing.
    pptest_seg(b, band_op_rmoveto_lineto, {0, 0, 256, 256});
    b.push_back(band_op_polyfill);
    b.push_back(band_op_end_page);
    ASSERT_EQ(play(b, md, 0, 0), 0);
    EXPECT_EQ(g_pptest_log.calls,
              (std::vector<std::string>{"triangle 2560 2560 5120 0 5120 5120",
                                        "parallelogram 2560 7680 2560 512 768 2048"}));
    // Corners in the fixed range, each step to one held by a fixed, but a
    // side of the shape is not: the triangle's from its first corner to its
    // third, the parallelogram's second (its third corner starts a subpath
    // after a close).  Refused, as no writer makes them, with nothing drawn.
    const std::int32_t far = 256 * 7000000;
    for (const bool triangle : {true, false}) {
        SCOPED_TRACE(triangle ? "triangle" : "parallelogram");
        g_pptest_log.calls.clear();
        pptest_bytes c = pptest_red();
        if (triangle) {
            pptest_seg(c, band_op_rmoveto, {-far, 256 * 10});
            pptest_seg(c, band_op_rlineto, {far, 0});
            pptest_seg(c, band_op_rlineto, {far, 256 * 20});
        } else {
            pptest_seg(c, band_op_rmoveto, {256 * 10, 256 * 10});
            pptest_seg(c, band_op_rlineto, {-far, 0});
            c.push_back(band_op_closepath);
            pptest_seg(c, band_op_rmoveto, {far, 256 * 20});
            pptest_seg(c, band_op_rlineto, {0, 256 * 10});
        }
        c.push_back(band_op_polyfill);
        c.push_back(band_op_end_page);
        EXPECT_EQ(play(c, md, 0, 0), kq_error_rangecheck);
        EXPECT_TRUE(g_pptest_log.calls.empty());
    }
}

TEST_F(ClistPlaybackPath, MalformedPathCommandsAreRefused) {
    kx_device_memory* md = memdev(100, 64, true);
    ASSERT_NE(md, nullptr);
    // An rrcurveto cut short; a pair form with one operand left.
    const pptest_bytes cut = {band_op_rrcurveto, 0x40, 0x00};
    EXPECT_EQ(play(cut, md, 0, 0), kq_error_rangecheck);
    pptest_bytes pair = {band_op_hlineto};
    std::uint8_t buf[8];
    std::uint8_t* e = cmd_put_coord_pair(256, buf, 512);
    pair.insert(pair.end(), buf, e);
    pair.push_back(band_op_end_page);
    EXPECT_EQ(play(pair, md, 0, 0), kq_error_rangecheck);
    EXPECT_TRUE(g_pptest_log.calls.empty());
}

TEST_F(ClistPlaybackPath, LinearColourTrapezoidsAndDeclinedShapes) {
    kx_device_memory* md = memdev(100, 64, true);
    ASSERT_NE(md, nullptr);
    auto record = [](bool triangle) {
        cmd_trapezoid t{};
        t.left_start_x = pptest_px(10), t.left_start_y = pptest_px(110);
        t.left_end_x = pptest_px(10), t.left_end_y = pptest_px(140);
        t.right_start_x = pptest_px(60), t.right_start_y = pptest_px(110);
        t.right_end_x = pptest_px(60), t.right_end_y = pptest_px(140);
        t.options = cmd_trap_linear_color | (triangle ? cmd_trap_triangle : 0);
        t.ybot = pptest_px(110), t.ytop = pptest_px(140);
        t.clip_px = 0, t.clip_py = 0, t.clip_qx = pptest_px(400), t.clip_qy = pptest_px(300);
        t.color_mask = triangle ? 7 : 15;
        t.num_components = 3;
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 3; ++c) t.colors[k][c] = k == c ? 0x7fffffff : 0;
        pptest_bytes b = {band_op_fill_trapezoid};
        std::uint8_t buf[512];
        b.insert(b.end(), buf, cmd_put_trapezoid(t, buf));
        b.push_back(band_op_end_page);
        return b;
    };
    // Accepted: drawn in the band at y0 = 100.
    ASSERT_EQ(play(record(false), md, 0, 100), 0);
    EXPECT_GT(inked(md, 20), 0);
    EXPECT_EQ(inked(md, 5), 0);
    // A declined trapezoid fails; a declined triangle is drawn in pieces.
    g_pptest_log = pptest_log{};
    g_pptest_log.decline_linear = 1;
    EXPECT_EQ(play(record(false), md, 0, 100), kq_error_unregistered);
    for (int y = 0; y < 64; ++y) std::memset(md->line_ptrs[y], 0xff, md->raster);
    ASSERT_EQ(play(record(true), md, 0, 100), 0);
    EXPECT_GT(inked(md, 25), 0);
    EXPECT_EQ(inked(md, 45), 0);
}

// ---- Recorded = drawn ------------------------------------------------------------------

// Fills, strokes with dashes and curves, polygons and a clipped fill, on the
// banded printer and on a full-page device.
void pptest_draw(kx_device* d, kq_imager_state* pis, kq_memory_t* mem, bool on_band_list) {
    path p;
    kx_path_init_local(&p, mem);
    kx_device_color red, blue;
    color_set_pure(&red, 0xff0000);
    color_set_pure(&blue, 0x0000ff);
    const kx_fill_params fill{kx_rule_winding_number, pis->fill_adjust, pis->flatness};
    const kx_fill_params eofill{kx_rule_even_odd, pis->fill_adjust, pis->flatness};
    const kx_stroke_params stroke{pis->flatness, 0};
    auto fill_path = on_band_list ? clist_fill_path : kx_default_fill_path;
    auto stroke_path = on_band_list ? clist_stroke_path : kx_default_stroke_path;
    auto parallelogram = on_band_list ? clist_fill_parallelogram : kx_default_fill_parallelogram;
    auto triangle = on_band_list ? clist_fill_triangle : kx_default_fill_triangle;
    // A star across three bands, even-odd and winding.
    const double star[5][2] = {{200, 20}, {260, 190}, {110, 80}, {290, 80}, {140, 190}};
    for (const auto* params : {&fill, &eofill}) {
        kx_path_new(&p);
        kx_path_add_point(&p, pptest_px(star[0][0]), pptest_px(star[0][1] + (params == &fill ? 0 : 90)));
        for (int i = 1; i < 5; ++i)
            kx_path_add_line(&p, pptest_px(star[i][0]), pptest_px(star[i][1] + (params == &fill ? 0 : 90)));
        kx_path_close_subpath(&p);
        fill_path(d, pis, &p, params, &red, nullptr);
    }
    // A wide curved stroke, dashed.
    kx_path_new(&p);
    kx_path_add_point(&p, pptest_px(20.3), pptest_px(30.7));
    kx_path_add_curve(&p, pptest_px(20.3), pptest_px(150), pptest_px(100), pptest_px(200), pptest_px(180.5),
                      pptest_px(120));
    kx_path_add_line(&p, pptest_px(300), pptest_px(250.25));
    const float dash[2] = {10, 4};
    kx_set_dash(&pis->line_params.dash_params, dash, 2, 0, mem);
    pis->line_params.half_width = 1.5f;
    stroke_path(d, pis, &p, &stroke, &blue, nullptr);
    kx_set_dash(&pis->line_params.dash_params, nullptr, 0, 0, mem);
    // Polygons.
    parallelogram(d, pptest_px(30), pptest_px(200), pptest_px(50), pptest_px(10), pptest_px(5), pptest_px(60), &blue,
                  lop_default);
    triangle(d, pptest_px(330), pptest_px(40), pptest_px(40), pptest_px(150), pptest_px(-60), pptest_px(120), &red,
             lop_default);
    // A wedge whose far corner lies near the low end of the fixed range,
    // reached from beyond the right edge: the step there is longer than 32
    // bits hold, and the band list takes it modulo 2^32.
    kx_path_new(&p);
    kx_path_add_point(&p, pptest_px(8300), pptest_px(150));
    kx_path_add_line(&p, pptest_px(-8388000), pptest_px(160));
    kx_path_add_line(&p, pptest_px(200), pptest_px(170));
    kx_path_close_subpath(&p);
    fill_path(d, pis, &p, &fill, &red, nullptr);
    // A fill clipped by a triangle.
    clip_path* clip = kx_cpath_alloc(mem, "test");
    kq_fixed_rect box{{0, 0}, {pptest_px(400), pptest_px(300)}};
    kx_cpath_from_rectangle(clip, &box);
    kx_path_new(&p);
    kx_path_add_point(&p, pptest_px(250), pptest_px(100));
    kx_path_add_line(&p, pptest_px(390), pptest_px(160));
    kx_path_add_line(&p, pptest_px(240), pptest_px(290));
    kx_path_close_subpath(&p);
    kx_cpath_intersect(clip, &p, kx_rule_winding_number, pis);
    kx_path_new(&p);
    kx_path_add_rectangle(&p, pptest_px(200), pptest_px(120), pptest_px(395), pptest_px(295));
    fill_path(d, pis, &p, &fill, &blue, clip);
    kx_cpath_free(clip, "test");
    kx_path_free(&p, "test");
}

TEST_F(ClistPlaybackPath, RecordedPathsEqualTheFullPage) {
    kx_device_memory* full = memdev(400, 300, false);
    ASSERT_NE(full, nullptr);
    kq_imager_state pis = clist_imager_state_initial();
    pptest_draw(full, &pis, env.mem(), false);
    kq_imager_state pis2 = clist_imager_state_initial();
    kx_device_color white;
    color_set_pure(&white, 0xffffff);
    ASSERT_GE(dev->procs.fillpage(dev, &pis2, &white), 0);
    pptest_draw(dev, &pis2, env.mem(), true);
    EXPECT_EQ(rows_differing_from(full), 0);
    EXPECT_GT(inked(full, 100), 0);
    // The far wedge reaches the left edge.
    EXPECT_EQ(full->line_ptrs[165][0], 0xff);
    EXPECT_EQ(full->line_ptrs[165][1], 0);
}

// Paths reaching to near the top end of the fixed range, 8,388,608 pixels
// above the page: a fixed holds each point on the page, but not once moved
// into a band below the first two (bands of 64 rows).  Each draws on the
// banded page as on the full page: strokes thin and wide, after a wide
// stroke in the band, a fill and an even-odd fill with a far curve, a fill
// inside a clip, a clip made from a far path, and a triangle.
struct pptest_far_case {
    const char* name;
    void (*draw)(kx_device* d, kq_imager_state* pis, path* p, kq_memory_t* mem, bool on_band_list);
};

constexpr double pptest_far = -8388500;   // page y of the far points

void pptest_far_fill(kx_device* d, kq_imager_state* pis, path* p, const clip_path* clip, int rule,
                     bool on_band_list) {
    kx_device_color red;
    color_set_pure(&red, 0xff0000);
    const kx_fill_params fill{rule, pis->fill_adjust, pis->flatness};
    (on_band_list ? clist_fill_path : kx_default_fill_path)(d, pis, p, &fill, &red, clip);
}

void pptest_far_stroke(kx_device* d, kq_imager_state* pis, path* p, float half_width, bool on_band_list) {
    kx_device_color blue;
    color_set_pure(&blue, 0x0000ff);
    const kx_stroke_params stroke{pis->flatness, 0};
    pis->line_params.half_width = half_width;
    (on_band_list ? clist_stroke_path : kx_default_stroke_path)(d, pis, p, &stroke, &blue, nullptr);
}

// A wedge from the foot of the page to a far point.
void pptest_far_wedge(path* p, double x, double w) {
    kx_path_new(p);
    kx_path_add_point(p, pptest_px(x), pptest_px(295));
    kx_path_add_line(p, pptest_px(x + w), pptest_px(290.5));
    kx_path_add_line(p, pptest_px(x + w / 2 + 7.3), pptest_px(pptest_far));
    kx_path_close_subpath(p);
}

const pptest_far_case pptest_far_cases[] = {
    {"thin and wide strokes",
     [](kx_device* d, kq_imager_state* pis, path* p, kq_memory_t*, bool band) {
         kx_path_new(p);
         kx_path_add_point(p, pptest_px(150.4), pptest_px(290.7));
         kx_path_add_line(p, pptest_px(180), pptest_px(pptest_far));
         pptest_far_stroke(d, pis, p, 0, band);
         kx_path_new(p);
         kx_path_add_point(p, pptest_px(60.3), pptest_px(280.6));
         kx_path_add_line(p, pptest_px(20), pptest_px(pptest_far - 100));
         kx_path_add_line(p, pptest_px(380), pptest_px(200));
         pptest_far_stroke(d, pis, p, 3, band);
     }},
    {"stroke after a near one",
     [](kx_device* d, kq_imager_state* pis, path* p, kq_memory_t*, bool band) {
         pis->stroke_adjust = true;
         for (const double y : {pptest_far, 100.0}) {
             kx_path_new(p);
             kx_path_add_point(p, pptest_px(200), pptest_px(280));
             kx_path_add_line(p, pptest_px(200), pptest_px(y));
             pptest_far_stroke(d, pis, p, 0.4f, band);
         }
         pis->stroke_adjust = false;
     }},
    {"fill and even-odd fill with a far curve",
     [](kx_device* d, kq_imager_state* pis, path* p, kq_memory_t*, bool band) {
         pptest_far_wedge(p, 100, 30);
         pptest_far_fill(d, pis, p, nullptr, kx_rule_winding_number, band);
         kx_path_new(p);
         kx_path_add_point(p, pptest_px(250), pptest_px(299));
         kx_path_add_curve(p, pptest_px(250), pptest_px(pptest_far), pptest_px(390), pptest_px(pptest_far),
                           pptest_px(390), pptest_px(260));
         kx_path_add_line(p, pptest_px(240), pptest_px(150));
         kx_path_close_subpath(p);
         pptest_far_fill(d, pis, p, nullptr, kx_rule_even_odd, band);
     }},
    {"fill inside a clip",
     [](kx_device* d, kq_imager_state* pis, path* p, kq_memory_t* mem, bool band) {
         clip_path* clip = kx_cpath_alloc(mem, "test");
         kq_fixed_rect box{{pptest_px(110.5), pptest_px(100)}, {pptest_px(300), pptest_px(270.25)}};
         kx_cpath_from_rectangle(clip, &box);
         pptest_far_wedge(p, 100, 200);
         pptest_far_fill(d, pis, p, clip, kx_rule_winding_number, band);
         kx_cpath_free(clip, "test");
     }},
    {"clip made from a far path",
     [](kx_device* d, kq_imager_state* pis, path* p, kq_memory_t* mem, bool band) {
         clip_path* clip = kx_cpath_alloc(mem, "test");
         kq_fixed_rect box{{0, 0}, {pptest_px(400), pptest_px(300)}};
         kx_cpath_from_rectangle(clip, &box);
         pptest_far_wedge(p, 150, 60);
         kx_cpath_intersect(clip, p, kx_rule_winding_number, pis);
         kx_path_new(p);
         kx_path_add_rectangle(p, pptest_px(20), pptest_px(20), pptest_px(380), pptest_px(290));
         pptest_far_fill(d, pis, p, clip, kx_rule_winding_number, band);
         kx_cpath_free(clip, "test");
     }},
    {"triangle",
     [](kx_device* d, kq_imager_state*, path*, kq_memory_t*, bool band) {
         kx_device_color red;
         color_set_pure(&red, 0xff0000);
         (band ? clist_fill_triangle : kx_default_fill_triangle)(
             d, pptest_px(30), pptest_px(20), pptest_px(90), pptest_px(270.5), pptest_px(40),
             pptest_px(pptest_far - 20), &red, lop_default);
     }},
};

TEST_F(ClistPlaybackPath, PathsBeyondTheFixedRangeInTheirBandEqualTheFullPage) {
    for (const auto& c : pptest_far_cases) {
        SCOPED_TRACE(c.name);
        kx_device_memory* full = memdev(400, 300, false);
        ASSERT_NE(full, nullptr);
        path p;
        kx_path_init_local(&p, env.mem());
        kq_imager_state pis = clist_imager_state_initial();
        c.draw(full, &pis, &p, env.mem(), false);
        kq_imager_state pis2 = clist_imager_state_initial();
        kx_device_color white;
        color_set_pure(&white, 0xffffff);
        ASSERT_GE(dev->procs.fillpage(dev, &pis2, &white), 0);
        c.draw(dev, &pis2, &p, env.mem(), true);
        kx_path_free(&p, "test");
        EXPECT_EQ(rows_differing_from(full), 0);
        // Ink reaches the last band, where the far points leave the range.
        int ink = 0;
        for (int y = 256; y < 300; ++y) ink += inked(full, y);
        EXPECT_GT(ink, 0);
        ASSERT_EQ(clist_finish_page(dev, true), 0);   // the next case starts a new page
    }
}

// Strokes the stroker may refuse: the refusal comes back from the drawing
// call on the band list as on the full page (a plotter then draws a dashed
// line solid), never from a band being played.  Fine dashes along a line to
// millions of pixels beyond the page and back, which the dasher will not
// walk, alone or as each of many subpaths; a pen wider than the fixed
// range; and fine dashes round a closed path reaching as far, which the
// dasher walks, drawn as on the full page.  Thousands of dashed vectors in
// one path (as a plotter keeps them), each a modest walk but more than the
// dasher's fixed bound together, are dashed: the bound grows with the
// path's segments, alike on the full page, on the band list and in its
// bands.  (The state's user unit is 300/72 pixels.)
TEST_F(ClistPlaybackPath, StrokesTheStrokerRefusesAreRefusedWhenDrawn) {
    const struct {
        const char* name;
        float half_width;
        std::vector<float> dash;
        std::vector<std::pair<double, double>> points;
        bool closed;
        int copies;   // subpaths, each 1 pixel lower than the last, 40 rows round
        int code;
    } cases[] = {
        {"fine dashes to far beyond the page and back", 0.3f, {0.25f, 0.25f},
         {{20, 150}, {8000000, 160}, {30, 170}}, false, 1, kq_error_limitcheck},
        {"fine dashes to far beyond the page and back, 50 times over", 0.3f, {0.25f, 0.25f},
         {{20, 150}, {8000000, 160}, {30, 170}}, false, 50, kq_error_limitcheck},
        {"a pen wider than the fixed range", 3e6f, {}, {{20, 150}, {300, 160}}, false, 1, kq_error_limitcheck},
        {"fine dashes round a far closed path", 0.3f, {0.5f, 0.5f}, {{20, 100}, {3000000, 120}, {20, 200}}, true, 1,
         0},
        // About 1800 elements each (most of them crossed beyond the page),
        // 4.5 million in all.
        {"2500 dashed vectors in one path", 0.3f, {0.25f, 0.25f}, {{380, 150}, {1320, 160}, {390, 170}}, false, 2500,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kx_device_memory* full = memdev(400, 300, false);
        ASSERT_NE(full, nullptr);
        path p;
        kx_path_init_local(&p, env.mem());
        for (int k = 0; k < c.copies; ++k) {
            const double dy = k % 40;
            kx_path_add_point(&p, pptest_px(c.points[0].first), pptest_px(c.points[0].second + dy));
            for (std::size_t i = 1; i < c.points.size(); ++i)
                kx_path_add_line(&p, pptest_px(c.points[i].first), pptest_px(c.points[i].second + dy));
            if (c.closed) kx_path_close_subpath(&p);
        }
        kx_device_color blue, white;
        color_set_pure(&blue, 0x0000ff);
        color_set_pure(&white, 0xffffff);
        auto draw = [&](kx_device* d, bool on_band_list) {
            kq_imager_state pis = clist_imager_state_initial();
            if (!c.dash.empty())
                kx_set_dash(&pis.line_params.dash_params, c.dash.data(), static_cast<std::uint32_t>(c.dash.size()), 0,
                            env.mem());
            pis.line_params.half_width = c.half_width;
            const kx_stroke_params stroke{pis.flatness, 0};
            const int code = (on_band_list ? clist_stroke_path : kx_default_stroke_path)(d, &pis, &p, &stroke, &blue,
                                                                                          nullptr);
            kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
            return code;
        };
        if (c.copies > 1 && c.code == 0) {
            // Past the fixed bound together, within the path's own; within
            // it surely, so the band list keeps the stroke for its bands.
            kq_imager_state pis = clist_imager_state_initial();
            kx_set_dash(&pis.line_params.dash_params, c.dash.data(), static_cast<std::uint32_t>(c.dash.size()), 0,
                        env.mem());
            path out;
            kx_path_init_local(&out, env.mem());
            const kq_fixed_rect page{{0, 0}, {pptest_px(400), pptest_px(300)}};
            EXPECT_EQ(kx_path_add_dash_expansion_visible(&p, &out, &pis, &page, true, kx_dash_max_elements, true),
                      kq_error_limitcheck);
            kx_path_free(&out, "test");
            EXPECT_TRUE(kx_stroke_dashes_surely_bounded(&pis, &p, pis.flatness, kx_dash_element_bound(&p)));
            kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
        }
        EXPECT_EQ(draw(full, false), c.code);
        kq_imager_state pis = clist_imager_state_initial();
        ASSERT_GE(dev->procs.fillpage(dev, &pis, &white), 0);
        EXPECT_EQ(draw(dev, true), c.code);
        kx_path_free(&p, "test");
        EXPECT_EQ(rows_differing_from(full), 0);
        int ink = 0;
        for (int y = 0; y < 300; ++y) ink += inked(full, y);
        EXPECT_EQ(ink > 0, c.code == 0);
        ASSERT_EQ(clist_finish_page(dev, true), 0);
    }
}

// Zero-length strokes drawn as dots (a dot length in absolute units, as a
// plotter's solid lines have): a dot has no direction of its own and runs
// along the axis the dot orientation names, which a page turned a quarter
// makes device y.  Dots of thin and wide pens at points on and off pixel
// and band edges (bands of 64 rows), with the orientation unturned and
// turned, print on the banded page as on the full page.
void pptest_dots(kx_device* d, kq_imager_state* pis, kq_memory_t* mem, bool on_band_list, bool turn) {
    auto stroke_path = on_band_list ? clist_stroke_path : kx_default_stroke_path;
    path p;
    kx_path_init_local(&p, mem);
    kx_device_color blue;
    color_set_pure(&blue, 0x0000ff);
    const kx_stroke_params stroke{pis->flatness, 0};
    kx_set_dot_length(&pis->line_params, 0.00098, 1);
    const struct {
        float half_width;
        int cap;
    } pens[] = {{0.0f, kq_cap_butt}, {0.4f, kq_cap_butt}, {2.0f, kq_cap_round}, {1.5f, kq_cap_square}};
    const double ys[] = {20.5, 63.6, 64.0, 127.9, 128.2, 200.75};
    const double xs[] = {30.0, 30.3, 30.5, 30.8};
    for (int half = 0; half < 2; ++half) {
        kq_make_identity(&pis->line_params.dot_orientation);
        if (turn && half == 1) {
            pis->line_params.dot_orientation.xx = pis->line_params.dot_orientation.yy = 0;
            pis->line_params.dot_orientation.xy = pis->line_params.dot_orientation.yx = 1;
        }
        for (std::size_t k = 0; k < std::size(pens); ++k) {
            pis->line_params.half_width = pens[k].half_width;
            pis->line_params.start_cap = pis->line_params.end_cap = pis->line_params.dash_cap = pens[k].cap;
            for (double y : ys)
                for (std::size_t i = 0; i < std::size(xs); ++i) {
                    const double x = xs[i] + 40.0 * i + 180.0 * half + 10.0 * k;
                    kx_path_new(&p);
                    kx_path_add_point(&p, pptest_px(x), pptest_px(y));
                    kx_path_add_line(&p, pptest_px(x), pptest_px(y));
                    stroke_path(d, pis, &p, &stroke, &blue, nullptr);
                }
        }
    }
    kq_make_identity(&pis->line_params.dot_orientation);
    kx_set_dot_length(&pis->line_params, 0, 0);
    kx_path_free(&p, "test");
}

TEST_F(ClistPlaybackPath, DotsRunAlongTheirOrientationOnTheBandList) {
    kx_device_memory* full = memdev(400, 300, false);
    kx_device_memory* unturned = memdev(400, 300, false);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(unturned, nullptr);
    kq_imager_state pis = clist_imager_state_initial();
    pptest_dots(full, &pis, env.mem(), false, true);
    pptest_dots(unturned, &pis, env.mem(), false, false);
    // The turn moves ink: the dots show whether it reached the band.
    int turned_rows = 0;
    for (int y = 0; y < 300; ++y) turned_rows += std::memcmp(full->line_ptrs[y], unturned->line_ptrs[y], 400 * 3) != 0;
    ASSERT_GT(turned_rows, 0);
    kq_imager_state pis2 = clist_imager_state_initial();
    kx_device_color white;
    color_set_pure(&white, 0xffffff);
    ASSERT_GE(dev->procs.fillpage(dev, &pis2, &white), 0);
    pptest_dots(dev, &pis2, env.mem(), true, true);
    EXPECT_EQ(rows_differing_from(full), 0);
}

// A flatness read from the band list that has no fixed value (beyond the
// range, negative, NaN) is held to one that has, as a fill holds it: a curve
// stroked, and one flattened into a clip, draw as with the held value.
TEST_F(ClistPlaybackPath, FlatnessWithoutAFixedValueIsHeld) {
    auto page = [](float flatness) {
        pptest_bytes b = pptest_red();
        cmd_misc2_fields f{};
        f.flatness = flatness;
        std::uint8_t misc2[64] = {band_op_misc2};
        const std::uint8_t* end = cmd_put_misc2(band_misc2_flatness, f, misc2 + 1);
        b.insert(b.end(), static_cast<const std::uint8_t*>(misc2), end);
        // A curve stroked, then the same curve closed as a clip and a fill inside.
        const auto curve = [&] {
            pptest_seg(b, band_op_rmoveto, {256 * 5, 256 * 5});
            pptest_seg(b, band_op_vhcurveto, {256 * 20, 256 * 30, 256 * 20, 256 * 10});
        };
        curve();
        b.push_back(band_op_stroke);
        b.push_back(band_op_clip_begin);
        curve();
        b.push_back(band_op_fill);
        b.push_back(band_op_clip_end);
        rect_path(b, 0, 0, 256 * 60, 256 * 40);
        b.push_back(band_op_fill);
        b.push_back(band_op_end_page);
        return b;
    };
    const struct {
        float given, held;
    } cases[] = {
        {1e30f, 8388607.0f},
        {3e9f, 8388607.0f},
        {-5.0f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.2f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        kx_device_memory* given = memdev(100, 40, false);
        kx_device_memory* held = memdev(100, 40, false);
        ASSERT_EQ(play(page(c.given), given, 0, 0), 0);
        ASSERT_EQ(play(page(c.held), held, 0, 0), 0);
        expect_same_inked_rows(given, held);
    }
}

// Paths in whole pixels for a band stream: each segment relative to the one
// before, a path after a paint starting where the last one left off.
struct pptest_pen {
    pptest_bytes& b;
    std::int64_t cx = 0, cy = 0, sx = 0, sy = 0;
    static std::int32_t d(std::int64_t to, std::int64_t from) { return static_cast<std::int32_t>((to - from) * 256); }
    void move(std::int64_t x, std::int64_t y) {
        pptest_seg(b, band_op_rmoveto, {d(x, cx), d(y, cy)});
        cx = sx = x;
        cy = sy = y;
    }
    void line(std::int64_t x, std::int64_t y) {
        pptest_seg(b, band_op_rlineto, {d(x, cx), d(y, cy)});
        cx = x;
        cy = y;
    }
    void curve(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t x3, std::int64_t y3) {
        pptest_seg(b, band_op_rrcurveto, {d(x1, cx), d(y1, cy), d(x2, x1), d(y2, y1), d(x3, x2), d(y3, y2)});
        cx = x3;
        cy = y3;
    }
    void close() {
        b.push_back(band_op_closepath);
        cx = sx;
        cy = sy;
    }
    // Ends the clip path begun before it, then fills the 100 x 40 band
    // through the clip and ends the page.
    void fill_band_through_clip() {
        b.push_back(band_op_clip_end);
        b.push_back(band_op_clip_on);
        move(0, 0);
        line(100, 0);
        line(100, 40);
        line(0, 40);
        close();
        b.push_back(band_op_fill);
        b.push_back(band_op_end_page);
    }
};

// Flatness, line width (miter joins, limit 10) and accurate curves.
void pptest_line_state(pptest_bytes& b, float flatness, float width, bool accurate) {
    cmd_misc2_fields f{};
    f.cap_join = kq_join_miter;
    f.curve_join = static_cast<std::uint8_t>(accurate ? 2 : 0);
    f.flatness = flatness;
    f.line_width = width;
    f.miter_limit = 10;
    std::uint8_t misc2[64] = {band_op_misc2};
    const std::uint32_t mask = band_misc2_cap_join | band_misc2_curve_join | band_misc2_flatness |
                               band_misc2_line_width | band_misc2_miter_limit;
    const std::uint8_t* end = cmd_put_misc2(mask, f, misc2 + 1);
    b.insert(b.end(), static_cast<const std::uint8_t*>(misc2), end);
}

// A clip drawn as a fill, a wide mitred stroke or an accurate fill, whose
// curves run far below a 40-row band, then the band filled through it.  Its
// rows equal those of a target large enough to hold the whole path, where no
// curve is beyond the band.  One curve lies wholly below the band; the other
// starts right of it and ends below it, so none of its control points is in
// the band, yet its chord crosses the band: it must stay a curve.  A stroke's
// joins reach further than the fill, so the band is grown by that for it.
TEST_F(ClistPlaybackPath, ClipCurvesBeyondTheBandDrawAsTheirWholeFlattening) {
    const struct {
        std::uint8_t op;
        float width;
        bool accurate;
    } cases[] = {
        {band_op_fill, 0, false},
        {band_op_eofill, 0, true},
        {band_op_stroke, 4, false},
        {band_op_stroke, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.op} << " accurate " << c.accurate);
        pptest_bytes b = pptest_red();
        pptest_line_state(b, 0.1f, c.width, c.accurate);
        pptest_pen pen{b};
        b.push_back(band_op_clip_begin);
        pen.move(5, 5);
        pen.line(5, 200);
        pen.curve(5, 900, 40, 900, 40, 200);
        pen.line(40, 5);
        pen.close();
        pen.move(130, 5);
        pen.curve(130, 300, 20, 300, 20, 80);
        pen.close();
        // A curve just below the band, whose mitre with the line before it
        // reaches up into the band.
        pen.move(54, 120);
        pen.line(62, 50);
        pen.curve(70, 120, 75, 150, 90, 160);
        pen.close();
        b.push_back(c.op);
        pen.fill_band_through_clip();

        kx_device_memory* band = memdev(100, 40, false);
        kx_device_memory* tall = memdev(300, 1000, false);
        ASSERT_EQ(play(b, band, 0, 0), 0);
        ASSERT_EQ(play(b, tall, 0, 0), 0);
        expect_same_inked_rows(band, tall);
        // The crossing curve's region reaches the band's right edge.
        int right = 0;
        for (int x = 94; x < 100; ++x) right += band->line_ptrs[30][3 * x + 1] != 0xff;
        EXPECT_GT(right, 0);
    }
}

// Curves reaching far below the band at flatness 0, drawn into
// a clip: the band's pixels need none of their lines (a polygon only its
// first four points), and the heap stays far below what flattening them
// whole takes (megabytes).
TEST_F(ClistPlaybackPath, HugeClipCurvesBeyondTheBandStaySmall) {
    for (const std::uint8_t op : {band_op_fill, band_op_stroke, band_op_polyfill}) {
        for (const bool accurate : {false, true}) {
            SCOPED_TRACE(::testing::Message() << int{op} << " accurate " << accurate);
            pptest_bytes b = pptest_red();
            pptest_line_state(b, 0, 4, accurate);
            pptest_pen pen{b};
            b.push_back(band_op_clip_begin);
            pen.move(10, 10);
            pen.line(90, 10);
            pen.line(90, 30);
            // Flatness 0 flattens at about a pixel a line along the chord:
            // 2^16 lines for each of these, the most it takes.
            for (const std::int64_t x : {90, 70}) {
                pen.line(x, 300);
                pen.curve(x + 5, 150000, x - 5, 300000, x, 400000);
                pen.line(x - 5, 300);
            }
            pen.line(10, 30);
            pen.close();
            b.push_back(op);
            pen.fill_band_through_clip();
            kx_device_memory* band = memdev(100, 40, false);
            const std::int64_t before = env.heap_used();
            ASSERT_EQ(play(b, band, 0, 0), 0);
            EXPECT_LT(env.heap_record()->max_used - before, std::int64_t{1} << 20);
            int ink = 0;
            for (int y = 0; y < 40; ++y) ink += inked(band, y);
            EXPECT_GT(ink, 0);
        }
    }
}

// A dash pattern for the strokes that follow (dot length 0).
void pptest_dash(pptest_bytes& b, std::vector<float> pattern, float offset) {
    cmd_dash d{};
    d.count = static_cast<int>(pattern.size());
    d.offset = offset;
    for (int i = 0; i < d.count; ++i) d.pattern[i] = pattern[static_cast<std::size_t>(i)];
    std::uint8_t bytes[64] = {band_op_dash};
    const int n = cmd_encode_dash(bytes + 1, d);
    ASSERT_GT(n, 0);
    b.insert(b.end(), bytes, bytes + 1 + n);
}

// A clip drawn as a dashed stroke whose curves run far below the band: the
// curves and halves beyond it stay curves that the dasher walks line by
// line, so the dashes in the band are those of the whole flattening (the
// rows equal those of a target holding the whole path), and curves
// flattening to millions of lines store none of their far lines.  A pattern too fine
// to show is drawn solid, taking them as lines.
TEST_F(ClistPlaybackPath, DashedClipStrokesOfFarCurvesKeepTheirPhase) {
    const struct {
        const char* what;
        std::vector<float> pattern;
        float offset;
        bool accurate;
    } cases[] = {
        {"dashes", {9, 4}, 0, false},
        {"odd count, accurate", {5, 2, 3}, 1.5f, true},
        {"one dash all round", {9000, 4}, 0, false},
        {"too fine to show", {0.1f, 0.2f}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = [&](std::int64_t depth) {
            pptest_bytes b = pptest_red();
            pptest_line_state(b, 0, 3, c.accurate);
            pptest_dash(b, c.pattern, c.offset);
            pptest_pen pen{b};
            b.push_back(band_op_clip_begin);
            pen.move(5, 5);
            pen.line(5, 200);
            pen.curve(5, depth / 3, 40, 2 * depth / 3, 40, depth);
            pen.curve(70, depth / 2, 60, depth / 4, 40, 200);
            pen.line(40, 5);
            pen.close();
            pen.move(95, 30);
            pen.curve(95, depth / 3, 60, depth / 2, 60, depth);
            pen.line(90, 10);
            b.push_back(band_op_stroke);
            pen.fill_band_through_clip();
            return b;
        };
        kx_device_memory* band = memdev(100, 40, false);
        kx_device_memory* tall = memdev(120, 1000, false);
        ASSERT_EQ(play(page(900), band, 0, 0), 0);
        ASSERT_EQ(play(page(900), tall, 0, 0), 0);
        expect_same_inked_rows(band, tall);
        // 200,000 pixels deep: 2^16 lines a curve at flatness 0 (the most
        // it takes), megabytes whole.
        kx_device_memory* deep = memdev(100, 40, false);
        const std::int64_t before = env.heap_used();
        env.heap_record()->max_used = before;
        ASSERT_EQ(play(page(200000), deep, 0, 0), 0);
        EXPECT_LT(env.heap_record()->max_used - before, std::int64_t{1} << 20);
        int ink = 0;
        for (int y = 0; y < 40; ++y) ink += inked(deep, y);
        EXPECT_GT(ink, 0);
    }
}

// A clip stroked with a pen too wide for the fixed range is refused before
// its path is looked at: a huge curve at flatness 0 is not flattened first
// (2^16 lines), and it is refused as a short one is.
TEST_F(ClistPlaybackPath, ClipStrokeWithAPenTooWideIsRefusedUnflattened) {
    auto play_stroke = [&](std::int64_t reach) {
        pptest_bytes b = pptest_red();
        pptest_line_state(b, 0, 1e10f, false);
        pptest_pen pen{b};
        b.push_back(band_op_clip_begin);
        pen.move(10, 10);
        pen.curve(20, reach / 3, 60, reach / 2, 90, reach);
        b.push_back(band_op_stroke);
        pen.fill_band_through_clip();
        kx_device_memory* band = memdev(100, 40, false);
        const std::int64_t before = env.heap_used();
        env.heap_record()->max_used = before;
        const int code = play(b, band, 0, 0);
        EXPECT_LT(env.heap_record()->max_used - before, std::int64_t{1} << 20) << reach;
        return code;
    };
    const int short_code = play_stroke(30);
    EXPECT_EQ(play_stroke(3000000), short_code);
}

// A polygon drawn into a clip reads the first four points of its flattened
// path, a subpath's start among them, whatever curves come after them.
TEST_F(ClistPlaybackPath, ClipPolygonReadsItsFirstPointsBeforeCurves) {
    auto page = [](bool curve_after) {
        pptest_bytes b = pptest_red();
        pptest_pen pen{b};
        b.push_back(band_op_clip_begin);
        pen.move(10, 5);
        pen.line(60, 5);
        pen.line(70, 30);
        pen.move(20, 30);   // the fourth point: a parallelogram, not a triangle
        if (curve_after)
            pen.curve(20, 2000000, 90, 2000000, 90, 30);
        else
            pen.line(90, 30);
        b.push_back(band_op_polyfill);
        pen.fill_band_through_clip();
        return b;
    };
    kx_device_memory* curved = memdev(100, 40, false);
    kx_device_memory* straight = memdev(100, 40, false);
    ASSERT_EQ(play(page(true), curved, 0, 0), 0);
    ASSERT_EQ(play(page(false), straight, 0, 0), 0);
    int differ = 0;
    for (int y = 0; y < 40; ++y) differ += std::memcmp(curved->line_ptrs[y], straight->line_ptrs[y], 300) != 0;
    EXPECT_EQ(differ, 0);
    // Row 25 reaches left of the triangle's edge from (10, 5) to (70, 30).
    EXPECT_NE(curved->line_ptrs[25][3 * 25 + 1], 0xff);
}

}  // namespace
}  // namespace corvane
