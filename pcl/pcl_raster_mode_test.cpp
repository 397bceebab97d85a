// Raster graphics parameters through the driver with the interpreter's own
// modules and an observer command that dumps the raster state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/device/device.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_raster_mode.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

// ESC&y0Q logs the raster parameters.
int dump_raster(pcl_args_t*, pcl_state_t* pcs)
{
    const auto& r = pcs->raster_state;
    char buf[256];
    std::snprintf(buf, sizeof buf, "res %d pm3 %d scale %d src %d:%u %d:%u dest %d:%u %d:%u comp %d path %d margin %d mode %d",
                  r.resolution, r.pres_mode_3, r.scale_raster, r.src_width_set, r.src_width, r.src_height_set,
                  r.src_height, r.dest_width_set, r.dest_width_cp, r.dest_height_set, r.dest_height_cp,
                  r.compression_mode, r.y_advance, r.gmargin_cp, r.graphics_mode);
    pcl_log_event(buf);
    return 0;
}
const pcl_command_definition_t dump_def = {dump_raster, pca_raster_graphics};
int dump_cursor(pcl_args_t*, pcl_state_t* pcs)
{
    pcl_log_event("cap " + std::to_string(pcs->cap_x) + " " + std::to_string(pcs->cap_y));
    return 0;
}
const pcl_command_definition_t cursor_def = {dump_cursor, 0};
// ESC&y#S logs the graphics state's colour: space index, whether it is a
// pattern, first component.  ESC&y#T logs the CTM's x scale (device pixels
// per unit) with the device's resolution.  Both are allowed in raster mode.
int dump_color(pcl_args_t*, pcl_state_t* pcs)
{
    const kq_state_color& c = pcs->pgs->color[0];
    char buf[96];
    std::snprintf(buf, sizeof buf, "colour cs %d pat %d v %g", kq_color_space_get_index(c.color_space),
                  c.client_color->pattern ? 1 : 0, c.client_color->paint.values[0]);
    pcl_log_event(buf);
    return 0;
}
const pcl_command_definition_t color_def = {dump_color, pca_raster_graphics};
int dump_ctm(pcl_args_t*, pcl_state_t* pcs)
{
    kq_matrix m;
    kq_currentmatrix(pcs->pgs, &m);
    char buf[96];
    std::snprintf(buf, sizeof buf, "ctm %.4f res %.0f", std::fabs(m.xx) + std::fabs(m.xy), pcs->pgs->device->HWResolution[0]);
    pcl_log_event(buf);
    return 0;
}
const pcl_command_definition_t ctm_def = {dump_ctm, pca_raster_graphics};
int observe_register(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_define_test_commands(pst, {
        {'Q', &dump_def}, {'S', &color_def}, {'T', &ctm_def}, {'R', &cursor_def}
    });
}
const pcl_init_t observe_module = {observe_register, nullptr, nullptr};

const kx_device raster_proto = make_pcl_rec_device("raster", 1);
const kx_device* const raster_device_list[] = {&raster_proto, nullptr};

class pcl_raster_mode_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(&observe_module);
        devices = raster_device_list;
    }
    // The last raster dump of a job.
    std::string dump_after(const std::string& data)
    {
        return last_event(log_of(data + "\033&y0Q"), "res ");
    }
};

TEST(pcl_raster_resolution, DivisorTable)
{
    const struct {
        bool given;
        int value;
        int dpi;
    } cases[] = {
        {true, 300, 300}, {true, 250, 300}, {true, 90, 100}, {true, 1000, 600}, {false, 0, 75},
        {true, 0, 75},    {true, 600, 600}, {true, 200, 200}, {true, 150, 150}, {true, 120, 150},
        {true, 100, 100}, {true, 75, 75},   {true, 1, 75},    {true, 32767, 600}, {true, 86, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pcl_raster_resolution_for(c.given, c.value), c.dpi) << c.given << " " << c.value;
}

TEST_F(pcl_raster_mode_test, ParametersAfterResetAndCommands)
{
    const struct {
        const char* what;
        std::string job;
        const char* dump;
    } cases[] = {
        {"reset", "\033E", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"resolution", "\033E\033*t300R", "res 300 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"resolution without value", "\033E\033*t300R\033*tR", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"zero resolution", "\033E\033*t300R\033*t0R", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"sizes and presentation", "\033E\033*r0F\033*r640S\033*r2T\033*t720.5H\033*t100V",
         "res 75 pm3 0 scale 0 src 1:640 1:2 dest 1:7205 1:1000 comp 0 path 1 margin 0 mode 0"},
        {"dest width cleared without value", "\033E\033*t720H\033*tH", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:7200 0:0 comp 0 path 1 margin 0 mode 0"},
        {"other presentation ignored", "\033E\033*r0F\033*r2F", "res 75 pm3 0 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"compression 2, 5, 9; 4 and 10 ignored", "\033E\033*b2M\033*b4M", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 2 path 1 margin 0 mode 0"},
        {"compression 5", "\033E\033*b5M\033*b10M", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 5 path 1 margin 0 mode 0"},
        {"compression 9", "\033E\033*b9M\033*b7M", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 9 path 1 margin 0 mode 0"},
        {"line path", "\033E\033*b1L", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path -1 margin 0 mode 0"},
        {"line path back, other ignored", "\033E\033*b1L\033*b0L\033*b2L", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"start with scale", "\033E\033*r3A", "res 75 pm3 1 scale 1 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 1"},
        {"start 0 in landscape under mode 3", "\033E\033&l1O\033*r0A", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 1200 mode 1"},
        {"start 0 in landscape under mode 0", "\033E\033&l1O\033*r0F\033*r0A", "res 75 pm3 0 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 1"},
        {"parameters ignored in raster mode, compression kept", "\033E\033*r1A\033*t300R\033*r9S\033*b3M",
         "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 3 path 1 margin 0 mode 1"},
        {"line path ends the mode first", "\033E\033*r1A\033*b1L", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path -1 margin 0 mode 0"},
        {"rB ends the mode and keeps compression", "\033E\033*b2M\033*r1A\033*rB", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 2 path 1 margin 0 mode 0"},
        {"rC ends the mode and resets compression and margin", "\033E\033&l1O\033*b2M\033*r0A\033*rC",
         "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"a text command ends the mode", "\033E\033*r1A\033&a0C", "res 75 pm3 1 scale 0 src 0:0 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
        {"reset restores everything", "\033E\033*t300R\033*r0F\033*r9S\033*b3M\033*b1L\033*r1A\033E",
         "res 75 pm3 1 scale 0 src 0:9 0:0 dest 0:0 0:0 comp 0 path 1 margin 0 mode 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_after(c.job), c.dump) << c.what;
}

// The cursor moves down past the rows of a raster (24 centipoints a row at
// 300 dpi, 96 at 75 dpi): counted rows, blank runs, adaptive blocks,
// padding to an explicit height, and an implicit start.
TEST_F(pcl_raster_mode_test, CursorMovesPastTheRows)
{
    const std::string row2 = "\033*b2W\xF0\xAA";
    // Ten blank rows, a row, the row three more times.
    static const char adaptive_bytes[] = "\033*t300R\033*b5M\033*r1A\033*b10W\x04\x00\x0A\x00\x00\x01\xFF\x05\x00\x03\033*rB";
    const std::string adaptive(adaptive_bytes, sizeof adaptive_bytes - 1);
    const struct {
        const char* what;
        std::string job;
        int dy;
    } cases[] = {
        {"4 rows at 300 dpi", "\033*t300R\033*r1A" + row2 + row2 + row2 + row2 + "\033*rB", 96},
        {"4 rows at 75 dpi", "\033*r1A" + row2 + row2 + row2 + row2 + "\033*rB", 384},
        {"5 skipped rows and one row", "\033*t300R\033*r1A\033*b5Y" + row2 + "\033*rC", 144},
        {"adaptive blank run and repeat", adaptive, 24 * 14},
        {"padded to the source height", "\033*t300R\033*r6T\033*r1A" + row2 + row2 + "\033*rB", 144},
        {"implicit start", "\033*t300R" + row2 + row2 + "\033*rB", 48},
        {"empty raster", "\033*t300R\033*r1A\033*rB", 0},
    };
    for (const auto& c : cases) {
        pcl_log().clear();
        EXPECT_EQ(run_job("\033E\033&yR" + c.job + "\033&yR"), 0) << c.what;
        const std::string log = pcl_log();
        const std::size_t a = log.find("cap "), b = log.rfind("cap ");
        ASSERT_NE(a, b) << c.what << ": " << log;
        int x0, y0, x1, y1;
        ASSERT_EQ(std::sscanf(log.c_str() + a, "cap %d %d", &x0, &y0), 2);
        ASSERT_EQ(std::sscanf(log.c_str() + b, "cap %d %d", &x1, &y1), 2);
        EXPECT_EQ(y1 - y0, c.dy) << c.what;
        EXPECT_EQ(x1, x0) << c.what;
    }
}

// The image is drawn in the current pattern (ESC*v#T), and after the raster
// the colour outside is palette pen 0; a mask row (opaque source under a
// transparent pattern) goes back to the current pattern, not the foreground.
TEST_F(pcl_raster_mode_test, RasterColourIsTheCurrentPattern)
{
    const std::string row = "\033*b1W\xf0";
    const struct {
        const char* what;
        std::string job;
        const char* colours;
    } cases[] = {
        {"solid foreground, then pen 0 outside", "\033*r1A\033&y0S" + row + "\033*rB\033&y0S",
         "colour cs 12 pat 0 v 0; colour cs 10 pat 0 v 0"},
        // The rows are drawn and the job goes on (the colour after ESC*rB is logged).
        {"shading", "\033*c50G\033*v2T\033*r1A\033&y0S" + row + "\033*rB\033&y0S",
         "colour cs 11 pat 1 v 0; colour cs 10 pat 0 v 0"},
        {"white", "\033*v1T\033*r1A\033&y0S", "colour cs 12 pat 0 v 1"},
        {"cross-hatch, after a mask row",
         "\033*v1N\033*c3G\033*v3T\033*r1A" + row + "\033&y0S" + row + "\033*rB\033&y0S",
         "colour cs 11 pat 1 v 0; colour cs 10 pat 0 v 0"},
    };
    for (const auto& c : cases) {
        pcl_log().clear();
        EXPECT_EQ(run_job("\033E" + c.job), 0) << c.what;
        const std::string log = pcl_log();
        const std::size_t p = log.find("colour ");
        ASSERT_NE(p, std::string::npos) << c.what << ": " << log;
        const std::size_t q = log.find("; page", p);
        EXPECT_EQ(log.substr(p, q == std::string::npos ? std::string::npos : q - p).rfind(c.colours, 0), 0u)
            << c.what << ": " << log;
    }
}

// Scaled rasters (scale mode with source and destination sizes): an
// implicit start is scaled as well, unless the palette is a fixed one of
// the simple colour command (the default palette is one).  The device has
// one component, so the colour personality is asked for.
TEST_F(pcl_raster_mode_test, ImplicitStartIsNotScaledInAFixedPalette)
{
    // 8 pixels into 720 decipoints: 900 centipoints a pixel; 75 dpi: 96.
    const std::string sizes = "\033*r8S\033*r2T\033*t720H\033*r3A\033*rB";
    const std::string implicit = "\033*b1W\xff\033&y0T\033*rB";
    const std::string cfg = "\033*v6W" + std::string("\x00\x00\x01\x08\x08\x08", 6);
    const struct {
        const char* what;
        std::string job;
        double cp_per_pixel;
    } cases[] = {
        {"explicit start scales", sizes.substr(0, sizes.size() - 4) + "\033&y0T\033*rB", 900},
        {"implicit start, default palette", sizes + implicit, 96},
        {"implicit start, simple colour palette", "\033*r3U" + sizes + implicit, 96},
        {"implicit start, configured palette", cfg + sizes + implicit, 900},
    };
    for (const auto& c : cases) {
        pcl_log().clear();
        EXPECT_EQ(run_job("\033E" + c.job, {"-lPCL5C"}), 0) << c.what;
        const std::string log = pcl_log();
        double ctm = 0, res = 0;
        const std::size_t p = log.find("ctm ");
        ASSERT_NE(p, std::string::npos) << c.what << ": " << log;
        ASSERT_EQ(std::sscanf(log.c_str() + p, "ctm %lf res %lf", &ctm, &res), 2);
        EXPECT_NEAR(ctm, c.cp_per_pixel * res / 7200, 1e-3) << c.what << ": " << log;
    }
}

}  // namespace
}  // namespace corvane::testing
