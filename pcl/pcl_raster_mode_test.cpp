// Raster graphics parameters through the driver with the interpreter's own
// modules and an observer command that dumps the raster state.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
int observe_register(pcl_parser_state_t* pst, kq_memory_t*)
{
    const int code = pcl_define_class_command('&', 'y', 'Q', &dump_def, pst);
    return code < 0 ? code : pcl_define_class_command('&', 'y', 'R', &cursor_def, pst);
}
const pcl_init_t observe_module = {observe_register, nullptr, nullptr};

const pcl_init_t* const* real_table_with_observer()
{
    static std::vector<const pcl_init_t*> table = [] {
        std::vector<const pcl_init_t*> t;
        for (const pcl_init_t* const* p = pcl_init_table; *p; ++p)
            t.push_back(*p);
        t.push_back(&observe_module);
        t.push_back(nullptr);
        return t;
    }();
    return table.data();
}

const kx_device raster_proto = make_pcl_rec_device("raster", 1);
const kx_device* const raster_device_list[] = {&raster_proto, nullptr};

class pcl_raster_mode_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        pcl_active_init_table = real_table_with_observer();
        devices = raster_device_list;
    }
    // The last raster dump of a job.
    std::string dump_after(const std::string& data)
    {
        pcl_log().clear();
        EXPECT_EQ(run_job(data + "\033&y0Q"), 0);
        const std::string log = pcl_log();
        const std::size_t p = log.rfind("res ");
        if (p == std::string::npos)
            return log;
        const std::size_t q = log.find(';', p);
        return log.substr(p, q == std::string::npos ? std::string::npos : q - p);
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

}  // namespace
}  // namespace corvane::testing
