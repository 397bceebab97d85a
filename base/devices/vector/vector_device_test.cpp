// Tests of the writers' common layer through the recording writer: how paths
// are broken into elements, what is written again and what is not, the
// fallbacks to the rasterising defaults, the output file and "OutputFile",
// image padding and the extent device.
#include "base/devices/vector/vector_device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/color/color_encode.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/devices/vector/vector_test_support.h"
#include "base/fill/paint_dispatch.h"
#include "base/image/image_types.h"
#include "base/param/c_param_list.h"
#include "base/path/path.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::vector_rec_device;
using testing::vector_recorder;

constexpr fixed VP = 256;   // one pixel in fixed

kx_device_color vector_pure(kx_color_index c) {
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, c);
    return dc;
}

// One element of a test path: 'm' moveto, 'l' lineto, 'c' curveto (three
// points), 'h' closepath; coordinates in pixels.
struct vpath_op {
    char op;
    // The point arrays are used from index 0: a moveto or lineto reads only x[0] and y[0], a
    // curveto reads all three points with the end point last, and a closepath reads none.
    double x[3], y[3];
};
using vpath_ops = std::vector<vpath_op>;

// Binary mode keeps the bytes exactly as the writer put them, since the result is compared with
// the recorder's log. A file that cannot be opened gives an empty string, not an error.
std::string vector_read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fixture that owns one writer at a time and the state drawn with. The recorder plays two parts:
// tests set its options and the name of the operation that is to fail, and read back the log of
// what the base layer asked the writer to do. dopath() enters at the path writer itself, while
// fill() and stroke() go through the device procedures and so also cover colour, line state, page
// start and the fallback to the default drawing.
class VectorDevice : public testing::env_fixture {
protected:
    // The prototype is built with this object's address, so it must outlive the device. Setting
    // rec.fail to an operation's name makes that operation fail with -12 until the field is
    // cleared.
    vector_recorder rec;
    vector_rec_device proto{};
    vector_rec_device* dev = nullptr;
    // Tests change this state between drawing calls to see what the writer emits again. It is
    // independent of the device, so it survives close() and a second open().
    kq_imager_state pis{};
    std::string dir;         // this test's own scratch directory, removed at the end
    std::string file_name;
    int named = 0;
    bool rgb = false;   // open() makes an RGB writer instead of a gray one

    // mkdtemp replaces the X's in the buffer it is given, hence the writable string. dir is set
    // only once the directory exists, so TearDown has nothing to remove if this step fails.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vector_device_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pis = imager_state();
    }

    // The device goes first, while the stream layer and the allocator it uses are still there; the
    // base fixture's teardown comes last. A test that has already called close() loses nothing, as
    // a second call returns at once.
    void TearDown() override {
        close();
        kq_iodev_finit(env.mem());
        // Every file the test wrote (it may open several) goes with the directory.
        if (!dir.empty()) {
            std::error_code ec;
            // The error_code overload reports trouble in ec instead of throwing out of the
            // teardown.
            std::filesystem::remove_all(dir, ec);
        }
        env_fixture::TearDown();
    }
    // A new file name in the scratch directory.
    std::string temp_name() { return dir + "/out" + std::to_string(named++); }

    // Creates and opens the device on a new temporary file.
    void open(int options = 0, vector_path_type type_bits = 0) {
        // Both values are set on each open, so a reopened device does not inherit the options of
        // the one before it. The log is left alone here; tests empty it with take_log().
        rec.open_options = options;
        rec.type_bits = type_bits;
        proto = testing::make_vector_rec_prototype(&rec);
        // The colour description and the two mapping procedures are replaced together, because the
        // indexes the procedures produce must fit the depth declared. This has to happen before
        // kq_copydevice, which makes the device from the prototype.
        if (rgb) {
            // 24-bit RGB: black 0, white 0xffffff.
            proto.color_info = kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24,
                                                  kx_cinfo_no_gray_index, 255, 255, 256, 256,
                                                  "DeviceRGB");
            proto.procs.map_rgb_color = kx_default_rgb_map_rgb_color;
            proto.procs.map_color_rgb = kx_default_rgb_map_color_rgb;
        }
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = static_cast<vector_rec_device*>(d);
        file_name = temp_name();
        // The name goes straight into the device's field before it is opened, so this route does
        // not pass through the parameter checks that the VectorParams tests exercise.
        std::snprintf(dev->output_file_name, sizeof dev->output_file_name, "%s",
                      file_name.c_str());
        // A failed ASSERT in a helper returns from the helper only. The test that called open()
        // carries on, so a failure here may be followed by others that merely result from it.
        ASSERT_GE(kq_opendevice(dev), 0);
        ASSERT_NE(dev->output_stream, nullptr);
    }
    // Opens and marks the page started, so that logs hold only the drawing.
    void open_marked(int options = 0, vector_path_type type_bits = 0) {
        open(options, type_bits);
        dev->page_marked = 1;
    }
    // Closing the device comes before dropping the reference that kq_copydevice gave. dev is then
    // cleared, which makes repeated calls harmless and lets open() start again.
    void close() {
        if (!dev) return;
        kq_closedevice(dev);
        rc_decrement(static_cast<kx_device*>(dev), "test");
        dev = nullptr;
    }
    // Reading also empties the log, so an expectation sees only what was drawn since the previous
    // call. A test that ignores some output must still call this to discard it.
    std::string take_log() {
        std::string s = rec.log;
        rec.log.clear();
        return s;
    }

    kq_imager_state imager_state() {
        kq_imager_state s = kx_imager_state_template();
        s.is_graphics_state = 0;   // an imager state alone, no graphics state behind it
        s.memory = env.mem();
        s.ctm.xx = 1;
        s.ctm.yy = 1;
        return s;
    }
    // Only the four linear coefficients change; the translation stays as it was in the template.
    void set_ctm(double xx, double xy, double yx, double yy) {
        pis.ctm.xx = static_cast<float>(xx);
        pis.ctm.xy = static_cast<float>(xy);
        pis.ctm.yx = static_cast<float>(yx);
        pis.ctm.yy = static_cast<float>(yy);
    }

    // Runs fn on a path built from ops.
    int with_path(const vpath_ops& ops, const std::function<int(path*)>& fn) {
        path p;
        kx_path_init_local(&p, env.mem());
        int code = 0;
        // Rounds to the nearest 1/256 of a pixel, so 2.5 becomes 640 exactly, and a coordinate
        // that is no multiple of 1/256 moves slightly.
        const auto F = [](double v) { return static_cast<fixed>(std::lround(v * VP)); };
        for (const vpath_op& o : ops) {
            // Stops at the first element that could not be added. The failure is reported after
            // the loop, fn is then skipped, and the path is still freed.
            if (code < 0) break;
            switch (o.op) {
            case 'm': code = kx_path_add_point(&p, F(o.x[0]), F(o.y[0])); break;
            case 'l': code = kx_path_add_line(&p, F(o.x[0]), F(o.y[0])); break;
            case 'c':
                code = kx_path_add_curve(&p, F(o.x[0]), F(o.y[0]), F(o.x[1]), F(o.y[1]),
                                         F(o.x[2]), F(o.y[2]));
                break;
            case 'h': code = kx_path_close_subpath(&p); break;
            }
        }
        EXPECT_GE(code, 0);
        if (code >= 0) code = fn(&p);
        kx_path_free(&p, "test");
        return code;
    }
    // Calls the path writer directly: no colour is set, no page is begun and nothing falls back,
    // so the return value is the writer's own result. The log therefore holds path operations
    // alone.
    int dopath(const vpath_ops& ops, vector_path_type type, const kq_matrix* pmat = nullptr) {
        return with_path(ops, [&](path* p) { return kdev_vector_dopath(dev, p, type, pmat); });
    }
    // Goes through the device's procedure table, so a writer that fails here may still have the
    // shape drawn by the default fill. The returned code is that of the whole attempt, not of the
    // first try.
    int fill(const vpath_ops& ops, const kx_device_color& color, int rule = kx_rule_winding_number) {
        kx_fill_params params{rule, {0, 0}, 1.0f};
        return with_path(ops, [&](path* p) {
            return dev->procs.fill_path(dev, &pis, p, &params, &color, nullptr);
        });
    }
    // Line width, dash, caps and joins come from pis, not from arguments, so tests set them there
    // before calling.
    int stroke(const vpath_ops& ops, const kx_device_color& color) {
        kx_stroke_params params{1.0f, 0};
        return with_path(ops, [&](path* p) {
            return dev->procs.stroke_path(dev, &pis, p, &params, &color, nullptr);
        });
    }

    // These are colour indexes of the gray writer, where 0 is black and 255 is white. Black is 0
    // in the RGB writer too, but white is not 255 there.
    const kx_device_color black = vector_pure(0);
    const kx_device_color white = vector_pure(255);
};

vpath_op M(double x, double y) { return {'m', {x}, {y}}; }
vpath_op L(double x, double y) { return {'l', {x}, {y}}; }
vpath_op C(double x1, double y1, double x2, double y2, double x3, double y3) {
    return {'c', {x1, x2, x3}, {y1, y2, y3}};
}
vpath_op H() { return {'h', {}, {}}; }

// ---- Paths ---------------------------------------------------------------------

struct dopath_case {
    const char* name;
    vpath_ops ops;
    // Bits as the cases use them: 1 fill, 2 stroke, 16 merges collinear runs, 32 keeps a fill's
    // last closepath. The log prints the sum, so a merged fill, 1 | 16, begins with "beginpath
    // 17".
    vector_path_type type;
    const char* expected;
};

// Covers the rules for turning path segments into writer calls. A fill closes its subpaths
// implicitly, so its last closepath can go, but a stroke needs it for the closing side and join.
// Merging must keep the painted extent: 0 to 10 to 20 becomes one line to 20, while 0 to 10 and
// back to 5 stays as two, since a single line to 5 would lose the part from 5 to 10.
TEST_F(VectorDevice, PathsAreWrittenElementByElement) {
    // In the last case the line after the closepath starts from 0 5, so a moveto there is written
    // first. Were the old point 10 0 still remembered, 20 0 and 30 0 would look like one
    // horizontal run and "lineto 20 0" would be lost. For rectangles the log holds dorect followed
    // by the same shape written as a path.
    const std::vector<dopath_case> cases = {
        {"a fill of a lone moveto writes an empty path", {M(5, 5)}, 1,
         "beginpath 1\nendpath 1\n"},
        {"a stroke of a lone moveto writes it", {M(5, 5)}, 2,
         "beginpath 2\nmoveto 5 5\nendpath 2\n"},
        {"collinear horizontal run merged, then the corner",
         {M(0, 0), L(10, 0), L(20, 0), L(20, 10)}, 1 | 16,
         "beginpath 17\nmoveto 0 0\nlineto 20 0\nlineto 20 10\nendpath 17\n"},
        {"a reversing run is not merged", {M(0, 0), L(10, 0), L(5, 0)}, 2 | 16,
         "beginpath 18\nmoveto 0 0\nlineto 10 0\nlineto 5 0\nendpath 18\n"},
        {"collinear vertical run merged", {M(0, 0), L(0, 5), L(0, 10), L(3, 10)}, 2 | 16,
         "beginpath 18\nmoveto 0 0\nlineto 0 10\nlineto 3 10\nendpath 18\n"},
        {"no merging without the optimize bit", {M(0, 0), L(10, 0), L(20, 0), L(20, 10)}, 1,
         "beginpath 1\nmoveto 0 0\nlineto 10 0\nlineto 20 0\nlineto 20 10\nendpath 1\n"},
        {"a closed rectangle goes to dorect", {M(0, 0), L(10, 0), L(10, 10), L(0, 10), H()}, 1,
         "dorect 0 0 10 10 1\nbeginpath 1\nmoveto 0 0\nlineto 10 0\nlineto 10 10\n"
         "lineto 0 10\nendpath 1\n"},
        {"a stroked closed rectangle goes to dorect, closed",
         {M(0, 0), L(10, 0), L(10, 10), L(0, 10), H()}, 2,
         "dorect 0 0 10 10 2\nbeginpath 2\nmoveto 0 0\nlineto 10 0\nlineto 10 10\n"
         "lineto 0 10\nclosepath 0 0\nendpath 2\n"},
        {"a stroked open rectangle is a path", {M(0, 0), L(10, 0), L(10, 10), L(0, 10)}, 2,
         "beginpath 2\nmoveto 0 0\nlineto 10 0\nlineto 10 10\nlineto 0 10\nendpath 2\n"},
        {"a fill drops the last closepath only",
         {M(0, 0), L(10, 0), L(5, 8), H(), M(20, 20), L(30, 20), L(25, 28), H()}, 1,
         "beginpath 1\nmoveto 0 0\nlineto 10 0\nlineto 5 8\nclosepath 0 0\n"
         "moveto 20 20\nlineto 30 20\nlineto 25 28\nendpath 1\n"},
        {"each closepath returns to its own subpath's start",
         {M(0, 0), L(10, 0), L(5, 8), H(), M(20, 20), L(30, 20), L(25, 28), H()}, 2,
         "beginpath 2\nmoveto 0 0\nlineto 10 0\nlineto 5 8\nclosepath 0 0\n"
         "moveto 20 20\nlineto 30 20\nlineto 25 28\nclosepath 20 20\nendpath 2\n"},
        {"always_close keeps the closepath of a fill",
         {M(0, 0), L(10, 0), L(5, 8), H()}, 1 | 32,
         "beginpath 33\nmoveto 0 0\nlineto 10 0\nlineto 5 8\nclosepath 0 0\nendpath 33\n"},
        {"an isolated moveto of a fill is dropped, the next kept",
         {M(50, 50), M(0, 0), L(10, 0), L(5, 8)}, 1,
         "beginpath 1\nmoveto 0 0\nlineto 10 0\nlineto 5 8\nendpath 1\n"},
        {"a closed one-point subpath of a fill writes nothing", {M(3, 3), H(), M(0, 0), L(4, 4)},
         1, "beginpath 1\nmoveto 0 0\nlineto 4 4\nendpath 1\n"},
        {"curves", {M(0, 0), C(1, 2, 3, 4, 5, 6)}, 2,
         "beginpath 2\nmoveto 0 0\ncurveto 1 2 3 4 5 6\nendpath 2\n"},
        {"merging restarts after a closepath",
         {M(0, 5), L(10, 0), H(), L(20, 0), L(30, 0)}, 2 | 16,
         "beginpath 18\nmoveto 0 5\nlineto 10 0\nclosepath 0 5\nmoveto 0 5\nlineto 20 0\n"
         "lineto 30 0\nendpath 18\n"},
    };
    open_marked();
    for (const dopath_case& c : cases) {
        // One device serves all the cases, so leftovers of a failed case must not reach the next
        // comparison.
        take_log();
        EXPECT_EQ(dopath(c.ops, c.type), 0) << c.name;
        EXPECT_EQ(take_log(), c.expected) << c.name;
    }
}

TEST_F(VectorDevice, OutputScaleAndMatrixMapPointsAndDisableTheRectangleShortcut) {
    open_marked();
    // On its own this shape would take the dorect route; the absence of a dorect line in both logs
    // below shows that the shortcut was not used.
    const vpath_ops square = {M(0, 0), L(10, 0), L(10, 10), L(0, 10), H()};
    dev->output_scale.x = 2;
    dev->output_scale.y = 4;
    EXPECT_EQ(dopath(square, 1), 0);
    // Coordinates are divided by the output scale, separately on each axis: the corner 10 10
    // becomes 10/2 = 5 and 10/4 = 2.5.
    EXPECT_EQ(take_log(), "beginpath 1\nmoveto 0 0\nlineto 5 0\nlineto 5 2.5\nlineto 0 2.5\n"
                          "endpath 1\n");
    // The scale goes back to 1 so that the halving seen next comes from the matrix alone. Points
    // are mapped through its inverse: a scaling by 2 turns 10 into 5.
    dev->output_scale.x = dev->output_scale.y = 1;
    kq_matrix m;
    kq_make_scaling(2, 2, &m);
    EXPECT_EQ(dopath(square, 2, &m), 0);
    EXPECT_EQ(take_log(), "beginpath 2\nmoveto 0 0\nlineto 5 0\nlineto 5 5\nlineto 0 5\n"
                          "closepath 0 0\nendpath 2\n");
}

TEST_F(VectorDevice, AFailedElementEndsThePathWithoutThePaintOperator) {
    open_marked();
    // The path holds every kind of element, and type 2 is needed to reach closepath, since a fill
    // would drop the final one. The recorder logs an operation before failing it, so the failing
    // name is expected in the log while endpath is not.
    for (const char* failing : {"beginpath", "moveto", "lineto", "curveto", "closepath"}) {
        rec.fail = failing;
        take_log();
        EXPECT_EQ(dopath({M(0, 0), L(10, 0), C(1, 2, 3, 4, 5, 6), L(1, 9), H()}, 2), -12)
            << failing;
        const std::string log = take_log();
        EXPECT_EQ(log.find("endpath"), std::string::npos) << failing << ":\n" << log;
        EXPECT_NE(log.find(failing), std::string::npos) << failing;
    }
    // A pending merged line is written before the failure is seen.
    rec.fail = "lineto";
    take_log();
    // With merging on, the line to 5 0 is held back and stretched to 10 0, and is written only
    // when the path ends. Its failure thus shows up in that last write and must still suppress
    // endpath.
    EXPECT_EQ(dopath({M(0, 0), L(5, 0), L(10, 0)}, 2 | 16), -12);
    EXPECT_EQ(take_log(), "beginpath 18\nmoveto 0 0\nlineto 10 0\n");
}

TEST_F(VectorDevice, PolygonsAndRectangles) {
    open_marked();
    const kq_fixed_point pts[3] = {{0, 0}, {10 * VP, 0}, {0, 20 * VP}};
    // Only x is scaled, so 10 is written as 5 while 20 in y is unchanged.
    dev->output_scale.x = 2;
    EXPECT_EQ(kdev_vector_write_polygon(dev, pts, 3, true, 1), 0);
    EXPECT_EQ(take_log(), "beginpath 1\nmoveto 0 0\nlineto 5 0\nlineto 0 20\nclosepath 0 0\n"
                          "endpath 1\n");
    // Type 0: no beginpath or endpath.
    EXPECT_EQ(kdev_vector_write_rectangle(dev, 0, 0, 4 * VP, 6 * VP, false, 1), 0);
    // x is halved again, 4 to 2. The corners run up the y side first, the opposite way round from
    // the dorect below, and without the close flag no closepath follows.
    EXPECT_EQ(take_log(), "moveto 0 0\nlineto 0 6\nlineto 2 6\nlineto 2 0\n");
    dev->output_scale.x = 1;
    // A stroke type makes dorect close its path; the filled rectangles elsewhere in these tests
    // end without a closepath.
    EXPECT_EQ(kdev_vector_dorect(dev, VP, VP, 3 * VP, 2 * VP, 2), 0);
    EXPECT_EQ(take_log(), "beginpath 2\nmoveto 1 1\nlineto 3 1\nlineto 3 2\nlineto 1 2\n"
                          "closepath 1 1\nendpath 2\n");
}

// ---- Stroke scaling and preparation -----------------------------------------------------

TEST_F(VectorDevice, StrokeScalingDecidesWhetherAMatrixIsNeeded) {
    open_marked();
    struct scale_case {
        double xx, xy, yx, yy;
        int needs_matrix;
        double scale;
    };
    // No matrix is needed when the CTM is a rotation or reflection with equal scaling; the scale
    // is then the length of one column, as in sqrt(2*2 + 1*1) for 2, 1, -1, 2. The remaining
    // expected scales equal half the sum of the absolute coefficients: (2 + 3)/2 = 2.5 and (1 + 2
    // + 3 + 4)/2 = 5.
    const scale_case cases[] = {
        {1, 0, 0, -1, 0, 1},          {2, 0, 0, 2, 0, 2},
        {0, 2, -2, 0, 0, 2},          {2, 1, -1, 2, 0, std::sqrt(5.0)},
        {2, 1, 1, -2, 0, std::sqrt(5.0)}, {2, 0, 0, 3, 1, 2.5},
        {0, 2, 3, 0, 1, 2.5},         {1, 2, 3, 4, 1, 5},
    };
    for (const scale_case& c : cases) {
        set_ctm(c.xx, c.xy, c.yx, c.yy);
        double scale = 0;
        kq_matrix m{};
        EXPECT_EQ(kdev_vector_stroke_scaling(dev, &pis, &scale, &m), c.needs_matrix)
            << c.xx << " " << c.xy << " " << c.yx << " " << c.yy;
        EXPECT_NEAR(scale, c.scale, 1e-6);
        // The matrix is the CTM divided by the scale, so the two multiplied give the CTM back. For
        // 2, 0, 0, 3 it holds 2/2.5 = 0.8 and 3/2.5 = 1.2. It is checked only when the function
        // says it is needed.
        if (c.needs_matrix) {
            EXPECT_FLOAT_EQ(m.xx, static_cast<float>(c.xx / c.scale));
            EXPECT_FLOAT_EQ(m.xy, static_cast<float>(c.xy / c.scale));
            EXPECT_FLOAT_EQ(m.yx, static_cast<float>(c.yx / c.scale));
            EXPECT_FLOAT_EQ(m.yy, static_cast<float>(c.yy / c.scale));
            EXPECT_EQ(m.tx, 0);
            EXPECT_EQ(m.ty, 0);
        }
    }
}

TEST_F(VectorDevice, StrokesWriteOnlyWhatChangedAndScaleTheLineState) {
    open_marked();
    // A quarter turn with equal scaling, which keeps the stroke on the direct route and gives a
    // factor of 2 for everything measured along the line.
    set_ctm(0, 2, -2, 0);   // scale 2, no matrix
    pis.line_params.half_width = 1.5f;
    const float dash[2] = {3, 1};
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, dash, 2, 0.5, env.mem()), 0);
    ASSERT_EQ(stroke({M(0, 0), L(10, 0)}, black), 0);
    // The dash 3 1 with offset 0.5 doubles to 6 2 and 1. The width written is the full one: 2 *
    // 1.5 * 2 = 6. No raster operation appears, because the state's initial one counts as already
    // written.
    EXPECT_EQ(take_log(), "setdash [6 2] 1\nsetlinewidth 6\nsetstrokecolor 0\n"
                          "beginpath 2\nmoveto 0 0\nlineto 10 0\nendpath 2\n");
    // The same stroke again: only the path.
    ASSERT_EQ(stroke({M(0, 0), L(10, 0)}, black), 0);
    EXPECT_EQ(take_log(), "beginpath 2\nmoveto 0 0\nlineto 10 0\nendpath 2\n");
    // Miter limit, caps, joins and the raster operation, each once.
    pis.line_params.start_cap = pis.line_params.end_cap = pis.line_params.dash_cap = kq_cap_round;
    pis.line_params.join = kq_join_bevel;
    // Miter limit is set through its function, not by assignment, because miter_check has to
    // follow it; the checks below expect both in the written state.
    kx_set_miter_limit(&pis.line_params, 4);
    pis.log_op = 240;
    ASSERT_EQ(stroke({M(0, 0), L(10, 0)}, black), 0);
    EXPECT_EQ(take_log(), "setmiterlimit 4\nsetlinecap 1\nsetlinejoin 2\nsetlogop 240 12\n"
                          "beginpath 2\nmoveto 0 0\nlineto 10 0\nendpath 2\n");
    // The written state is what the next stroke is compared with. If it did not take over the new
    // values, the same settings would be emitted again on each stroke.
    EXPECT_EQ(dev->written_state.line_params.miter_limit, 4.0f);
    EXPECT_EQ(dev->written_state.line_params.miter_check,
              pis.line_params.miter_check);
    // Replaces the pattern with an empty one before the test ends, as it was set with memory from
    // env.mem(), which is checked for leaks.
    kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
}

TEST_F(VectorDevice, ThirteenDashElementsAreALimitAndTheStrokeFallsBack) {
    open_marked();
    float dash[13];
    for (int i = 0; i < 13; ++i) dash[i] = 1.0f + static_cast<float>(i);
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, dash, 13, 0, env.mem()), 0);
    // The refusal must come before anything is emitted or recorded. Had the pattern been noted as
    // written, a later stroke with the same dash would skip it and draw with the wrong one.
    EXPECT_EQ(kdev_vector_prepare_stroke(dev, &pis, nullptr, nullptr, 1.0), -13);
    EXPECT_EQ(take_log(), "");
    EXPECT_EQ(dev->written_state.line_params.dash_params.pattern_size, 0u);
    // stroke_path draws it with the default stroke: fills, no stroke path.
    pis.line_params.half_width = 1;
    EXPECT_EQ(stroke({M(0, 0), L(40, 0)}, black), 0);
    // The default stroke turns each dash into a filled shape, so the log should show fills, type
    // 1, and no stroke path, type 2.
    const std::string log = take_log();
    EXPECT_EQ(log.find("beginpath 2"), std::string::npos) << log;
    EXPECT_NE(log.find("beginpath 1"), std::string::npos) << log;
    // Eleven elements are the most that are written.
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, dash, 11, 0, env.mem()), 0);
    EXPECT_EQ(kdev_vector_prepare_stroke(dev, &pis, nullptr, nullptr, 1.0), 0);
    // The width, 2 * 1 * 1.0, is still unwritten after the refused attempts, so it comes out now.
    // No colour is set, since none was passed.
    EXPECT_EQ(take_log(), "setdash [1 2 3 4 5 6 7 8 9 10 11] 0\nsetlinewidth 2\n");
    kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
}

// Zero-length dashes (dots) become one device pixel long, the pixel taken
// from the gap after them so the period and every dash's place stay.
TEST(VectorDots, ZeroDashesBecomeOnePixelTakenFromTheFollowingGap) {
    struct dots_case {
        const char* name;
        std::vector<float> in;
        double pixel;
        std::vector<float> out;
    };
    // Even positions are dashes, odd ones gaps, so the zero gap in 4 0 0 3 stays. An odd pattern
    // swaps those roles on each repeat, so 0 5 3 is doubled to 0 5 3 0 5 3 first: the first zero
    // is a dash and takes 2 from its gap, 5 - 2 = 3, while the second is a gap and stays. A gap
    // shorter than the pixel stops at 0 and does not go negative.
    const dots_case cases[] = {
        {"dot and gap", {0, 10}, 1, {1, 9}},
        {"two dots", {0, 4, 0, 6}, 0.5, {0.5f, 3.5f, 0.5f, 5.5f}},
        {"a zero gap is not a dot", {4, 0, 0, 3}, 1, {4, 0, 1, 2}},
        {"gap shorter than the pixel", {0, 0.25f}, 1, {1, 0}},
        {"odd: doubled, the zero is a dot once", {0, 5, 3}, 2, {2, 3, 3, 0, 5, 3}},
        {"odd and too long to double", {0, 1, 2, 3, 4, 5, 6}, 1, {0, 1, 2, 3, 4, 5, 6}},
        {"no dot", {3, 1}, 1, {3, 1}},
        {"no pixel size (singular matrix)", {0, 10}, 0, {0, 10}},
    };
    for (const dots_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern is edited in place and may double in length, so the buffer is given the full
        // maximum size, not the size of the input. The returned count is the length to use
        // afterwards.
        float pattern[kx_vector_max_dash] = {};
        std::copy(c.in.begin(), c.in.end(), pattern);
        const std::uint32_t n =
            kdev_vector_widen_dots(pattern, static_cast<std::uint32_t>(c.in.size()), c.pixel);
        EXPECT_EQ(std::vector<float>(pattern, pattern + n), c.out);
    }
}

// The stroke writes the dots a pixel long only where the library's stroker
// draws them so: butt caps and a pen at least a pixel wide.  A change of
// cap rewrites the pattern.
TEST_F(VectorDevice, DotsWithButtCapsAreWrittenOnePixelLong) {
    open_marked();
    set_ctm(2, 0, 0, 2);   // 2 pixels a unit, no matrix: the pattern is in pixels
    pis.line_params.half_width = 1;
    const float dots[2] = {0, 5};
    ASSERT_EQ(kx_set_dash(&pis.line_params.dash_params, dots, 2, 0, env.mem()), 0);
    ASSERT_EQ(kdev_vector_prepare_stroke(dev, &pis, nullptr, nullptr, 2.0), 0);
    // In pixels the dash 0 5 becomes 0 10; the dot then takes one pixel from the gap, giving 1 9.
    // The width is 2 * 1 * 2 = 4.
    EXPECT_EQ(take_log(), "setdash [1 9] 0\nsetlinewidth 4\n");
    pis.line_params.start_cap = pis.line_params.end_cap = pis.line_params.dash_cap = kq_cap_round;
    ASSERT_EQ(kdev_vector_prepare_stroke(dev, &pis, nullptr, nullptr, 2.0), 0);
    // With round caps a zero-length dash already paints a round dot, so the pattern goes out
    // unwidened. What is compared with the written state must therefore be the pattern after
    // widening; pis holds the same dash as before.
    EXPECT_EQ(take_log(), "setdash [0 10] 0\nsetlinecap 1\n");
    pis.line_params.start_cap = pis.line_params.end_cap = pis.line_params.dash_cap = kq_cap_butt;
    ASSERT_EQ(kdev_vector_prepare_stroke(dev, &pis, nullptr, nullptr, 2.0), 0);
    EXPECT_EQ(take_log(), "setdash [1 9] 0\nsetlinecap 0\n");
    // A pen under a pixel wide is drawn as a thin line: the dots stay.
    pis.line_params.half_width = 0.2f;
    ASSERT_EQ(kdev_vector_prepare_stroke(dev, &pis, nullptr, nullptr, 2.0), 0);
    // The width is 2 * 0.2 * 2 = 0.8 pixels, under one, so the caps being butt is not enough for
    // widening.
    EXPECT_EQ(take_log(), "setdash [0 10] 0\nsetlinewidth 0.8\n");
    // With a matrix of its own the pattern is in the stroke's units: one
    // pixel there is the scale over the CTM's mean stretch.
    pis.line_params.half_width = 1;
    set_ctm(2, 0, 0, 8);   // scale 5, mean stretch 4
    // The scale passed is (2 + 8)/2 = 5 and the mean stretch sqrt(2 * 8) = 4, so one pixel is 5/4
    // = 1.25 in pattern units. The gap 5 * 5 = 25 gives that up and becomes 23.75; the width is 2
    // * 1 * 5 = 10.
    ASSERT_EQ(kdev_vector_prepare_stroke(dev, &pis, nullptr, nullptr, 5.0), 0);
    EXPECT_EQ(take_log(), "setdash [1.25 23.75] 0\nsetlinewidth 10\n");
    kx_set_dash(&pis.line_params.dash_params, nullptr, 0, 0, env.mem());
}

TEST_F(VectorDevice, AStrokeThatNeedsAMatrixIsDrawnByTheDefaultStroke) {
    open_marked();
    // Unequal scaling turns a round pen into an ellipse, which one line width cannot describe.
    set_ctm(2, 0, 0, 3);
    pis.line_params.half_width = 1;
    EXPECT_EQ(stroke({M(10, 10), L(50, 10)}, black), 0);
    const std::string log = take_log();
    EXPECT_EQ(log.find("beginpath 2"), std::string::npos) << log;
    // The decision to fall back has to come before the line state is emitted, or the file would
    // carry a width that no stroke uses.
    EXPECT_EQ(log.find("setlinewidth"), std::string::npos) << log;
    EXPECT_NE(log.find("beginpath 1"), std::string::npos) << log;
}

// ---- Colours, rectangles and the page ------------------------------------------------------

TEST_F(VectorDevice, FillRectangleSkipsLeadingWhiteAndWritesEachColourOnce) {
    // Uses open(), not open_marked(), because the start of the page is part of what is tested.
    open();
    EXPECT_EQ(dev->white_index, 255u);
    EXPECT_EQ(dev->black_index, 0u);
    // White before the page is started: nothing at all.
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 100, 100, 255), 0);
    EXPECT_EQ(take_log(), "");
    // The skipped rectangle must leave the page unstarted, so that a page holding only white so
    // far stays empty.
    EXPECT_EQ(dev->page_marked, 0);
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 1, 2, 3, 4, 0), 0);
    // fill_rectangle takes an origin and a size, dorect two corners: 1 2 with size 3 4 becomes 1 2
    // 4 6. The page start comes before the colour and the raster operation, which are then
    // remembered and missing from the second rectangle's log.
    EXPECT_EQ(take_log(), "beginpage\nsetfillcolor 0\nsetlogop 240 12\ndorect 1 2 4 6 1\n"
                          "beginpath 1\nmoveto 1 2\nlineto 4 2\nlineto 4 6\nlineto 1 6\n"
                          "endpath 1\n");
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 5, 5, 1, 1, 0), 0);
    EXPECT_EQ(take_log(), "dorect 5 5 6 6 1\nbeginpath 1\nmoveto 5 5\nlineto 6 5\nlineto 6 6\n"
                          "lineto 5 6\nendpath 1\n");
    // Once the page is started, white is drawn like any colour.
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 1, 1, 255), 0);
    // Compares just the first 17 characters, the length of "setfillcolor 255" with its newline,
    // since only the colour change matters here.
    EXPECT_EQ(take_log().substr(0, 17), "setfillcolor 255\n");
}

TEST_F(VectorDevice, FillColourFollowsTheCanHandleAnswerAndAFailedSetIsRetried) {
    open_marked();
    const vpath_ops tri = {M(0, 0), L(10, 0), L(5, 8)};
    rec.fail = "setfillcolor";
    // The failed colour write makes the base fill fall back to the default,
    // which draws through fill_rectangle: that colour write fails too.
    EXPECT_EQ(fill(tri, black), -12);
    take_log();
    rec.fail.clear();
    // The colour is the same as in the failed call, yet it must be emitted now: a failed set may
    // not be recorded as written. The following fill then shows the opposite, a successful one not
    // repeated.
    EXPECT_EQ(fill(tri, black), 0);
    EXPECT_EQ(take_log(), "setfillcolor 0\nbeginpath 1\nmoveto 0 0\nlineto 10 0\nlineto 5 8\n"
                          "endpath 1\n");
    EXPECT_EQ(fill(tri, black), 0);
    EXPECT_EQ(take_log().find("setfillcolor"), std::string::npos);
    // A new colour; even-odd fills carry bit 8.
    EXPECT_EQ(fill(tri, vector_pure(7), kx_rule_even_odd), 0);
    // The type is 1 for a fill plus 8 for even-odd, hence 9.
    EXPECT_EQ(take_log(), "setfillcolor 7\nbeginpath 9\nmoveto 0 0\nlineto 10 0\nlineto 5 8\n"
                          "endpath 9\n");
}

TEST_F(VectorDevice, FillAndStrokeTypeBitsAreAdded) {
    // 16 is added to the type of every path this writer receives from fill and stroke, giving 17
    // and 18. As it is the merging bit, the point 5 0 disappears from both logs.
    open_marked(0, 16);
    EXPECT_EQ(fill({M(0, 0), L(5, 0), L(10, 0), L(10, 4)}, black), 0);
    EXPECT_EQ(take_log(), "setfillcolor 0\nbeginpath 17\nmoveto 0 0\nlineto 10 0\n"
                          "lineto 10 4\nendpath 17\n");
    EXPECT_EQ(stroke({M(0, 0), L(5, 0), L(10, 0)}, black), 0);
    EXPECT_EQ(take_log(), "setstrokecolor 0\nbeginpath 18\nmoveto 0 0\nlineto 10 0\n"
                          "endpath 18\n");
}

TEST_F(VectorDevice, BeginpageComesOncePerPage) {
    open();
    EXPECT_EQ(fill({M(0, 0), L(10, 0), L(5, 8)}, black), 0);
    EXPECT_EQ(fill({M(0, 0), L(10, 0), L(5, 9)}, black), 0);
    std::string log = take_log();
    EXPECT_EQ(log.find("beginpage"), 0u);
    // The search starts at position 1 to pass over the beginpage already found at 0, so a hit
    // would mean a second one.
    EXPECT_EQ(log.find("beginpage", 1), std::string::npos);
    dev->page_marked = 0;   // as a writer does when it outputs a page
    EXPECT_EQ(fill({M(0, 0), L(10, 0), L(5, 8)}, black), 0);
    EXPECT_EQ(take_log().find("beginpage"), 0u);
}

TEST_F(VectorDevice, TrapezoidsParallelogramsAndTrianglesAreClosedPolygons) {
    open_marked();
    // Both edges run beyond the band from y 2 to 6, so the corners are interpolated: the right
    // edge has x = 10 + y, giving 12 at the bottom and 16 at the top, while the left edge stays at
    // 0.
    const kq_fixed_edge left{{0, 0}, {0, 10 * VP}};
    const kq_fixed_edge right{{10 * VP, 0}, {20 * VP, 10 * VP}};
    EXPECT_EQ(dev->procs.fill_trapezoid(dev, &left, &right, 2 * VP, 6 * VP, 0, &black, 252), 0);
    EXPECT_EQ(take_log(), "setfillcolor 0\nbeginpath 1\nmoveto 0 2\nlineto 12 2\nlineto 16 6\n"
                          "lineto 0 6\nclosepath 0 2\nendpath 1\n");
    // The same shape with its axes swapped: each corner of the log above has x and y exchanged, so
    // 12 2 becomes 2 12.
    EXPECT_EQ(dev->procs.fill_trapezoid(dev, &left, &right, 2 * VP, 6 * VP, 1, &black, 252), 0);
    EXPECT_EQ(take_log(), "beginpath 1\nmoveto 2 0\nlineto 2 12\nlineto 6 16\nlineto 6 0\n"
                          "closepath 2 0\nendpath 1\n");
    // One corner and two side vectors: from 1 1, adding 4 0 gives 5 1, adding 1 3 gives 2 4, and
    // adding both gives the far corner 6 4. The triangle below takes the same values and leaves
    // that corner out.
    EXPECT_EQ(dev->procs.fill_parallelogram(dev, VP, VP, 4 * VP, 0, VP, 3 * VP, &black, 252), 0);
    EXPECT_EQ(take_log(), "beginpath 1\nmoveto 1 1\nlineto 5 1\nlineto 6 4\nlineto 2 4\n"
                          "closepath 1 1\nendpath 1\n");
    EXPECT_EQ(dev->procs.fill_triangle(dev, VP, VP, 4 * VP, 0, VP, 3 * VP, &black, 252), 0);
    EXPECT_EQ(take_log(), "beginpath 1\nmoveto 1 1\nlineto 5 1\nlineto 2 4\nclosepath 1 1\n"
                          "endpath 1\n");
    // A writer that cannot take the polygon gets it from the default
    // procedure (rectangles, through its fill_rectangle).
    rec.fail = "moveto";
    // The default's rectangles are written as paths too, so they hit the same failing moveto and
    // the call still ends in -12. The dorect line in the log is the sign that the default was
    // tried.
    EXPECT_EQ(dev->procs.fill_trapezoid(dev, &left, &right, 2 * VP, 6 * VP, 0, &black, 252),
              -12);
    std::string log = take_log();
    EXPECT_NE(log.find("dorect"), std::string::npos) << log;
}

// ---- Fallback ------------------------------------------------------------------------------

std::vector<std::string>* g_vector_fill_rects = nullptr;
// A procedure in the device's table is a plain function with no place for test data, so it reports
// through the global pointer, which must be set before any drawing. Returning 0 lets the default
// fill go on to the end.
int vector_test_rect_fill(kx_device*, int x, int y, int w, int h, kx_color_index c) {
    g_vector_fill_rects->push_back(std::to_string(x) + " " + std::to_string(y) + " " +
                                   std::to_string(w) + " " + std::to_string(h) + " " +
                                   std::to_string(c));
    return 0;
}

TEST_F(VectorDevice, AFailingWriterStillGetsTheFillDrawnByTheDefaultFill) {
    open_marked();
    std::vector<std::string> rects;
    g_vector_fill_rects = &rects;
    rec.fail = "beginpath";
    // Through a fill_rectangle of the writer's own: drawn, success.
    dev->procs.fill_rectangle = vector_test_rect_fill;
    EXPECT_EQ(fill({M(2, 2), L(6, 2), L(6, 5), L(2, 5), H()}, black), 0);
    ASSERT_FALSE(rects.empty());
    // How the default fill cuts the shape up is its own affair, so only the total is checked: x 2
    // to 6 by y 2 to 5 covers 4 * 3 = 12 pixels.
    int area = 0;
    for (const std::string& r : rects) {
        int x, y, w, h;
        unsigned c;
        ASSERT_EQ(std::sscanf(r.c_str(), "%d %d %d %d %u", &x, &y, &w, &h, &c), 5);
        EXPECT_EQ(c, 0u);
        area += w * h;
    }
    EXPECT_EQ(area, 12);
    // Through the base's fill_rectangle, whose path fails as well: the fill
    // reports that failure.
    dev->procs.fill_rectangle = kdev_vector_fill_rectangle;
    EXPECT_EQ(fill({M(2, 2), L(6, 2), L(6, 5), L(2, 5), H()}, black), -12);
    // rects is local to this test, so the global must not keep pointing at it.
    g_vector_fill_rects = nullptr;
}

// ---- Clipping ------------------------------------------------------------------------------

TEST_F(VectorDevice, ClipPathsAreWrittenWhenTheirIdChanges) {
    open_marked();
    clip_path clip;
    kx_cpath_init_local(&clip, env.mem());
    kq_fixed_rect box{{2 * VP, 3 * VP}, {8 * VP, 9 * VP}};
    ASSERT_EQ(kx_cpath_from_rectangle(&clip, &box), 0);
    // The first call writes the path and records the clip's id; the second, with the same id, must
    // write nothing. The comparison is by id, not by shape.
    ASSERT_EQ(kdev_vector_update_clip_path(dev, &clip), 0);
    const std::string first = take_log();
    EXPECT_NE(first.find("beginpath 4"), std::string::npos) << first;
    EXPECT_NE(first.find("moveto 2 3"), std::string::npos) << first;
    EXPECT_NE(first.find("endpath 4"), std::string::npos) << first;
    EXPECT_EQ(dev->written_clip_id, clip.id);
    ASSERT_EQ(kdev_vector_update_clip_path(dev, &clip), 0);
    EXPECT_EQ(take_log(), "");
    // Back to no clipping: the whole device.
    ASSERT_EQ(kdev_vector_update_clip_path(dev, nullptr), 0);
    // A null clip stands for the full page, which is 100 by 100 here. It has an id of its own, so
    // a second null call writes nothing either.
    EXPECT_EQ(take_log(), "beginpath 4\nmoveto 0 0\nlineto 100 0\nlineto 100 100\n"
                          "lineto 0 100\nendpath 4\n");
    ASSERT_EQ(kdev_vector_update_clip_path(dev, nullptr), 0);
    EXPECT_EQ(take_log(), "");
    // A failed write is tried again.
    rec.fail = "endpath";
    EXPECT_EQ(kdev_vector_update_clip_path(dev, &clip), -12);
    // The recorded id is still that of the unclipped page, not the new clip's. The next call
    // therefore sees a difference and writes the clip again.
    EXPECT_EQ(dev->written_clip_id, dev->unclipped_id);
    kx_cpath_free(&clip, "test");
}

// ---- Output file and parameters ---------------------------------------------------------------

TEST_F(VectorDevice, TheFileReceivesWhatTheWriterWroteAndIsClosedCleanly) {
    open();
    EXPECT_EQ(fill({M(0, 0), L(10, 0), L(5, 8)}, black), 0);
    // Log and name are copied before close(), so the comparison uses the drawing as it stood then.
    // The file is read only after closing, when the buffered output has reached it.
    std::string log = rec.log;
    const std::string name = file_name;
    close();
    // beginpage is logged but writes nothing itself.
    EXPECT_EQ(vector_read_file(name), log.substr(std::string("beginpage\n").size()));
}

// Adds a round trip of "OutputFile" through a parameter list. The list is filled in write mode,
// switched to read mode and only then given to the device; for reading back, the device fills it
// and the test reads it.
class VectorParams : public VectorDevice {
protected:
    int put_output_file(const std::string& value, bool from_command_line = false) {
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        // The parameter refers to the caller's bytes by pointer and length, with no terminator
        // needed, so value has to stay alive while the list is in use.
        const kq_param_string s{reinterpret_cast<const std::uint8_t*>(value.data()),
                                static_cast<std::uint32_t>(value.size()), 0};
        EXPECT_EQ(param_write_string(&list, "OutputFile", &s), 0);
        kq_c_param_list_read(&list);
        int code;
        if (from_command_line) {
            code = kq_putdeviceparams_command_line(dev, &list);
        } else {
            code = kq_putdeviceparams(dev, &list);
        }
        kq_c_param_list_release(&list);
        return code;
    }
    // Gives an empty string if the device reports no such parameter.
    std::string get_output_file() {
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        EXPECT_GE(kq_getdeviceparams(dev, &list), 0);
        kq_c_param_list_read(&list);
        kq_param_string s{};
        std::string out;
        if (param_read_string(&list, "OutputFile", &s) == 0)
            out.assign(reinterpret_cast<const char*>(s.data), s.size);
        // The text was copied into out above, because the string read may lie in memory that
        // belongs to the list.
        kq_c_param_list_release(&list);
        return out;
    }
};

TEST_F(VectorParams, OutputFileChangesAreCheckedAgainstWhatWasWritten) {
    open();
    EXPECT_EQ(get_output_file(), file_name);
    EXPECT_EQ(fill({M(0, 0), L(10, 0), L(5, 8)}, black), 0);
    // Pushes the buffered drawing out of the stream, so that output has really begun when the name
    // changes are tried.
    sflush(dev->output_stream);
    // The same name after output began: accepted, nothing changes.
    EXPECT_EQ(put_output_file(file_name), 0);
    EXPECT_NE(dev->output_file, nullptr);
    // Another name after output began: rangecheck.
    const std::string other = temp_name();
    EXPECT_EQ(put_output_file(other), -15);
    // A refused change must leave the old name in place, not just return an error.
    EXPECT_EQ(get_output_file(), file_name);
    // 260 characters: limitcheck, before anything else.
    EXPECT_EQ(put_output_file(std::string(260, 'a')), -13);
    // Locked: invalidaccess, even before output began.
    close();
    // This is a new device with a new file_name and no output yet, so a refusal below can only
    // come from the lock.
    open();
    dev->LockSafetyParams = 1;
    EXPECT_EQ(put_output_file(other), -7);
    // Setting the current name again is no change, so the lock does not refuse it.
    EXPECT_EQ(put_output_file(file_name), 0);
    dev->LockSafetyParams = 0;
    // Before any output, a new name reopens the output there.
    EXPECT_EQ(put_output_file(other), 0);
    EXPECT_EQ(get_output_file(), other);
    ASSERT_NE(dev->output_stream, nullptr);
    EXPECT_EQ(fill({M(0, 0), L(10, 0), L(5, 8)}, black), 0);
    // Closing completes the file, and the drawing must then be found under the new name, which
    // proves that the stream itself moved and not only the reported name.
    close();
    EXPECT_NE(vector_read_file(other).find("lineto 10 0"), std::string::npos);
}

TEST_F(VectorParams, CommandsAreAcceptedOnlyFromTheCommandLine) {
    open();
    // The leading bar marks a command to pipe into, refused here because the value arrives through
    // the ordinary parameter call. The current file name must survive the refusal.
    EXPECT_EQ(put_output_file("|cat > /dev/null"), -9);
    EXPECT_EQ(get_output_file(), file_name);
    dev->output_file_origin = kx_output_file_from_job;
}

TEST_F(VectorParams, AnOutputThatCannotBeOpenedFailsTheOpenInEveryMode) {
    // Builds the device by hand, because open() asserts that opening succeeds. A fresh one is made
    // for each mode, so nothing carries over between them.
    for (const int options : {0, 2, 4, 8}) {
        rec.open_options = options;
        proto = testing::make_vector_rec_prototype(&rec);
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        dev = static_cast<vector_rec_device*>(d);
        std::snprintf(dev->output_file_name, sizeof dev->output_file_name,
                      "/nonexistent-dir/vector.out");
        env.clear_output();
        // Whatever the mode, a failed open must leave no file, stream or extent device behind.
        // close() is then called on a device that never opened.
        EXPECT_LT(kq_opendevice(dev), 0) << options;
        EXPECT_EQ(dev->output_file, nullptr);
        EXPECT_EQ(dev->output_stream, nullptr);
        EXPECT_EQ(dev->extent_device, nullptr);
        EXPECT_NE(env.err().find("Could not open the file"), std::string::npos);
        env.clear_output();
        close();
    }
}

// ---- Images ---------------------------------------------------------------------------------

TEST_F(VectorDevice, AnImageCutShortIsPaddedWithThePadByte) {
    open_marked();
    kq_image1_t image;
    kq_image_t_init_mask_adjust(&image, true, false);
    image.Width = 12;
    image.Height = 10;
    auto* pie = static_cast<kdev_vector_image_enum_t*>(
        kq_alloc_struct(env.mem(), &st_vector_image_enum, "test image"));
    ASSERT_NE(pie, nullptr);
    ASSERT_EQ(kdev_vector_begin_image(dev, &pis, &image, kq_image_format_chunky, nullptr, &black,
                                      nullptr, env.mem(), &testing::vrec_image_procs, pie),
              0);
    // A mask has one bit a pixel, so a row of 12 pixels takes 12 bits and is delivered as 2 whole
    // bytes.
    EXPECT_EQ(pie->pixel_bits, 1);
    EXPECT_EQ(pie->row_bits, 12);
    EXPECT_EQ(take_log(), "setfillcolor 0\n");   // a mask paints with the colour
    const std::uint8_t rows[7][2] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}};
    const std::uint8_t* planes[1] = {rows[0]};
    // Returns 0 because 7 of 10 rows leave the image unfinished; the full image in the next test
    // returns 1 at this point.
    ASSERT_EQ(kx_image_data(pie, planes, 0, 2, 7), 0);
    // The end call fills in the 3 absent rows and answers 1 to say that the data was short. Given
    // rows are kept unchanged, and the added ones are full 2-byte rows of 0xff.
    EXPECT_EQ(kx_image_end(pie, 1), 1);
    ASSERT_EQ(rec.image_rows.size(), 10u);
    for (int y = 0; y < 7; ++y) {
        EXPECT_EQ(rec.image_rows[y], std::vector<std::uint8_t>(rows[y], rows[y] + 2));
    }
    for (int y = 7; y < 10; ++y) {
        EXPECT_EQ(rec.image_rows[y], std::vector<std::uint8_t>(2, 0xff));
    }
}

TEST_F(VectorDevice, AFullImageEndsWithZeroAndASourceRectangleSetsTheSize) {
    open_marked();
    kq_image1_t image;
    kq_image_t_init_mask_adjust(&image, false, false);
    image.Width = 8;
    image.Height = 4;
    auto* pie = static_cast<kdev_vector_image_enum_t*>(
        kq_alloc_struct(env.mem(), &st_vector_image_enum, "test image"));
    ASSERT_NE(pie, nullptr);
    // The rectangle covers rows 1 and 2 of the 4, so the enumerator expects 2 rows, not the
    // image's height, and the 2 supplied below complete it.
    const kq_int_rect part{{0, 1}, {8, 3}};
    ASSERT_EQ(kdev_vector_begin_image(dev, &pis, &image, kq_image_format_chunky, &part, &black,
                                      nullptr, env.mem(), &testing::vrec_image_procs, pie),
              0);
    EXPECT_EQ(pie->height, 2);
    const std::uint8_t rows[2] = {0x0f, 0xf0};
    const std::uint8_t* planes[1] = {rows};
    ASSERT_EQ(kx_image_data(pie, planes, 0, 1, 2), 1);
    EXPECT_EQ(kx_image_end(pie, 1), 0);
    EXPECT_EQ(rec.image_rows.size(), 2u);
}

// ---- The extent device ------------------------------------------------------------------------

TEST_F(VectorDevice, TheExtentDeviceReportsTheBoxOfThePage) {
    open(8);
    ASSERT_NE(dev->extent_device, nullptr);
    EXPECT_EQ(dev->open_mode, 8);
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 10, 20, 5, 5, 0), 0);
    EXPECT_EQ(fill({M(30, 40), L(50, 40), L(40, 60)}, black), 0);
    // A reference, so later checks see the box as it grows; it must not be used after close(). The
    // rectangle covers 10 20 to 15 25 and the triangle 30 40 to 50 60, so their union is 10 20 to
    // 50 60.
    const kq_fixed_rect& b = dev->extent_device->bbox;
    EXPECT_EQ(b.p.x, 10 * VP);
    EXPECT_EQ(b.p.y, 20 * VP);
    EXPECT_EQ(b.q.x, 50 * VP);
    EXPECT_EQ(b.q.y, 60 * VP);
    // White marks do not count.
    EXPECT_EQ(dev->procs.fill_rectangle(dev, 0, 0, 100, 100, 255), 0);
    EXPECT_EQ(dev->extent_device->bbox.p.x, 10 * VP);
    close();   // frees the extent device; the leak check would see it otherwise
}

TEST_F(VectorDevice, TheExtentDeviceSeesStrokesAndImages) {
    open(8);
    ASSERT_NE(dev->extent_device, nullptr);
    pis.line_params.half_width = 2;
    EXPECT_EQ(stroke({M(20, 30), L(60, 30)}, black), 0);
    // The pen reaches 2 on either side of y 30, so the box must contain 28 to 32. The checks are
    // bounds, which allows a slightly larger box, while the limit of 40 catches one that is far
    // too large.
    const kq_fixed_rect& b = dev->extent_device->bbox;
    EXPECT_LE(b.p.x, 20 * VP);
    EXPECT_GE(b.q.x, 60 * VP);
    EXPECT_LE(b.p.y, 28 * VP);
    EXPECT_GE(b.q.y, 32 * VP);
    EXPECT_LT(b.q.y, 40 * VP);
    // An 8 x 2 mask at the origin, one row fully set: the box reaches it.
    kq_image1_t image;
    kq_image_t_init_mask_adjust(&image, true, false);
    image.Width = 8;
    image.Height = 2;
    auto* pie = static_cast<kdev_vector_image_enum_t*>(
        kq_alloc_struct(env.mem(), &st_vector_image_enum, "test image"));
    ASSERT_NE(pie, nullptr);
    ASSERT_EQ(kdev_vector_begin_image(dev, &pis, &image, kq_image_format_chunky, nullptr, &black,
                                      nullptr, env.mem(), &testing::vrec_image_procs, pie),
              0);
    ASSERT_NE(pie->extent_enum, nullptr);
    const std::uint8_t rows[2] = {0xff, 0x00};
    const std::uint8_t* planes[1] = {rows};
    // The rows reach the writer's enumerator; the extent enumerator is fed
    // by the writer's own image code in a real writer, here directly.
    ASSERT_GE(kx_image_data(pie->extent_enum, planes, 0, 1, 2), 0);
    ASSERT_GE(kx_image_data(pie, planes, 0, 1, 2), 0);
    EXPECT_GE(kx_image_end(pie, 1), 0);
    // The stroke alone did not come near the origin, so a box starting at 0 0 can only be due to
    // the mask.
    EXPECT_EQ(dev->extent_device->bbox.p.x, 0);
    EXPECT_EQ(dev->extent_device->bbox.p.y, 0);
    close();
}

// The extent device is handed the writer's colour indexes: the writer's
// white, and only it, marks nothing, whatever the writer's colour model.
TEST_F(VectorDevice, TheExtentDeviceIgnoresOnlyTheWritersWhite) {
    // The index 0x0000ff is the telling one: 255 is white for the gray writer but a plain colour
    // for the RGB one, so a fixed white of 255 would wrongly ignore it.
    const struct {
        bool rgb;
        kx_color_index color;
        bool marks;
    } cases[] = {
        {false, 255, false},     {false, 0, true},       {false, 0x80, true},
        {true, 0xffffff, false}, {true, 0x0000ff, true}, {true, 0, true},
        {true, 0xff00ff, true},
    };
    for (const auto& c : cases) {
        // open() reads this flag, so it has to be set first. Each case opens its own device and
        // thus starts with an empty box.
        rgb = c.rgb;
        open_marked(8);
        ASSERT_NE(dev->extent_device, nullptr);
        EXPECT_EQ(dev->procs.fill_rectangle(dev, 10, 20, 5, 5, c.color), 0);
        const kq_fixed_rect& b = dev->extent_device->bbox;
        // An empty box has its low corner beyond its high one, so p.x <= q.x tells that something
        // was marked.
        const bool grew = b.p.x <= b.q.x;
        EXPECT_EQ(grew, c.marks) << (c.rgb ? "rgb " : "gray ") << std::hex << c.color;
        if (grew) {
            EXPECT_EQ(b.p.x, 10 * VP);
            EXPECT_EQ(b.q.y, 25 * VP);
        }
        close();
    }
}

}  // namespace
}  // namespace corvane
