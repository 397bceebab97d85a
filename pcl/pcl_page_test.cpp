// Job control, page control and cursor positioning through the driver with
// the interpreter's own modules, a recording module for observation and a
// device that records its page-size changes and pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/param/param_list.h"
#include "pcl/pcl_job.h"
#include "pcl/pcl_page.h"
#include "pcl/pcl_xfm.h"
#include "base/path/path_construct.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

int page_put_params(kx_device* dev, kq_param_list* plist)
{
    kq_param_float_array fa;
    if (param_read_float_array(plist, "PageSize", &fa) == 0 && fa.size == 2) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "PageSize %g %g", fa.data[0], fa.data[1]);
        pcl_log_event(buf);
    }
    return kx_default_put_params(dev, plist);
}
kx_device make_page_device()
{
    kx_device d = make_pcl_rec_device("page", 1);
    d.procs.put_params = page_put_params;
    return d;
}
const kx_device page_proto = make_page_device();
const kx_device* const page_device_list[] = {&page_proto, nullptr};

// ESC&y0Q logs the page and cursor state; ESC&y0M marks the page.
int dump_state(pcl_args_t*, pcl_state_t* pcs)
{
    const pcl_xfm_state_t& x = pcs->xfm_state;
    const double off = (x.lp_orient & 1) ? pcs->ppaper->height - x.lp2pg_mtx.ty : x.lp2pg_mtx.tx;
    char buf[256];
    std::snprintf(buf, sizeof buf, "lp %g x %g off %g o %d, cap %d %d, margins %d %d %d %d, hmi %d vmi %d uom %d copies %d",
                  x.lp_size_x, x.lp_size_y, off, x.lp_orient, pcs->cap_x, pcs->cap_y, pcs->margins.left,
                  pcs->margins.right, pcs->margins.top, pcs->margins.length, pcs->hmi_cp, pcs->vmi_cp, pcs->uom_cp,
                  pcs->num_copies);
    pcl_log_event(buf);
    return 0;
}
int mark_page(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->have_page = true;
    return 0;
}
const pcl_command_definition_t dump_def = {dump_state, 0x00};
const pcl_command_definition_t mark_def = {mark_page, 0x00};
int observe_register(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_define_test_commands(pst, {{'Q', &dump_def}, {'M', &mark_def}});
}
const pcl_init_t observe_module = {observe_register, nullptr, nullptr};

class pcl_page_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(&observe_module);
        devices = page_device_list;
    }
    // The log of one job without the page-size puts.
    std::string job_log(const std::string& data, std::vector<std::string> options = {})
    {
        std::string out;
        std::string log = log_of(data, options) + "; ";
        for (std::size_t p = 0, q; (q = log.find("; ", p)) != std::string::npos; p = q + 2) {
            const std::string e = log.substr(p, q - p);
            if (e.rfind("PageSize", 0) == 0)
                continue;
            out += (out.empty() ? "" : " | ") + e;
        }
        return out;
    }
    // The state dump that ends a job.
    std::string dump_after(const std::string& data, std::vector<std::string> options = {})
    {
        const std::string log = job_log(data + "\033&y0Q", options);
        const std::size_t p = log.rfind("lp ");
        return p == std::string::npos ? log : log.substr(p);
    }
};

TEST_F(pcl_page_test, A4LandscapePage)
{
    pcl_log().clear();
    EXPECT_EQ(run_job("\033E\033&l26A\033&l1O\033&y0Q\f"), 0);
    const std::string log = pcl_log();
    EXPECT_THAT(log, HasSubstr("PageSize 595.2 841.68; lp 81336 x 59520 off 1416 o 1,"));
    EXPECT_THAT(log, ::testing::EndsWith("page 1"));
    EXPECT_EQ(log.find("page 1"), log.rfind("page 1"));
}

TEST_F(pcl_page_test, LogicalPages)
{
    struct Case {
        const char* what;
        std::string job;
        const char* lp;
    };
    const std::string a4_wide = "\033%-12345X@PJL SET PAPER = A4\n@PJL SET WIDEA4 = YES\n";
    const Case cases[] = {
        {"letter portrait", "\033E", "lp 57600 x 79200 off 1800 o 0"},
        {"letter landscape", "\033E\033&l1O", "lp 76320 x 61200 off 1440 o 1"},
        {"wide A4", a4_wide + "\033E", "lp 57552 x 84168 off 984 o 0"},
        {"orientation kept by a later size", "\033E\033&l1O\033&l26A", "lp 81336 x 59520 off 1416 o 1"},
        {"size alone is portrait", "\033E\033&l1O\f\033&l26A", "lp 56112 x 84168 off 1704 o 0"},
        {"unknown orientation ignored", "\033E\033&l4O", "lp 57600 x 79200 off 1800 o 0"},
        {"unknown size ignored", "\033E\033&l7A", "lp 57600 x 79200 off 1800 o 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(dump_after(c.job), ::testing::StartsWith(c.lp));
    }
}

TEST_F(pcl_page_test, WhichPagesAreOutput)
{
    // Cursor moves alone do not mark a page: neither ESC E nor the end of
    // the job outputs it; a form feed always does.
    EXPECT_EQ(job_log("\033E\033&a100h200V\r\n\033E\033*p300X"), "");
    EXPECT_EQ(job_log("\033E\033&a100H\f"), "page 1");
    EXPECT_EQ(job_log("\033E\033&y0M\033E"), "page 1");
    EXPECT_EQ(job_log("\033E\033&y0M"), "page 1");
    EXPECT_EQ(job_log("\033E\033&l3X\033&y0M\033E"), "page 3");
    // Copies of 0 or below change nothing.
    EXPECT_EQ(job_log("\033E\033&l0X\033&l-3X\033&y0M\f"), "page 1");
    // The digits go on past a semicolon: "2147;83648" asks for 214783648
    // copies, held to 32767; a move to column 4,000,000,000 changes nothing.
    EXPECT_EQ(job_log("\033E\033&l2147;83648X\033&a4000000000C\033&y0M\f"), "page 32767");
    // Duplex on a marked page ends it first; an unknown mode does nothing.
    EXPECT_EQ(job_log("\033E\033&y0M\033&l5S\033&y0Q\033&l1S\033&y0Q"),
              "lp 57600 x 79200 off 1800 o 0, cap 0 4500, margins 0 57600 3600 72000, hmi -1 vmi 1200 uom 24 copies 1"
              " | page 1 | lp 57600 x 79200 off 1800 o 0, cap 0 4500, margins 0 57600 3600 72000, hmi -1 vmi 1200 uom "
              "24 copies 1");
}

TEST_F(pcl_page_test, UnitsOfMeasure)
{
    const std::pair<const char*, int> cases[] = {
        {"100", 72}, {"97", 75}, {"8000", 1}, {"0", 75}, {"300", 24}, {"599", 12}, {"7200", 1}, {"-5", 75},
    };
    for (const auto& [units, cp] : cases) {
        SCOPED_TRACE(units);
        EXPECT_THAT(dump_after(std::string("\033E\033&u") + units + "D"), HasSubstr("uom " + std::to_string(cp)));
    }
    EXPECT_EQ(pcl_unit_of_measure_cp(150), 48);
}

TEST_F(pcl_page_test, ExitLanguageResetsThenLeaves)
{
    // The marked page is output by the reset; the rest of the file is PJL.
    EXPECT_EQ(job_log("\033E\033&y0M\033%-12345X@PJL COMMENT x\n"), "page 1");
    EXPECT_EQ(env.err(), "");
    EXPECT_EQ(job_log("\033E\033&y0M\033%1X\033&y0Q"),
              "lp 57600 x 79200 off 1800 o 0, cap 0 4500, margins 0 57600 3600 72000, hmi -1 vmi 1200 uom 24 copies 1"
              " | page 1");
}

TEST_F(pcl_page_test, CursorMoves)
{
    struct Case {
        const char* what;
        std::string job;
        const char* cap;
    };
    const Case cases[] = {
        {"home", "", "cap 0 4500"},
        {"tab from the left margin", "\033&k10H\033&a3L\033&k12H\t", "cap 7560 4500"},
        {"CR with termination 1 feeds a line", "\033&a3000H\033&k1G\r", "cap 0 5700"},
        {"LF with termination 2 returns first", "\033&a3000H\033&k2G\n", "cap 0 5700"},
        {"plain CR", "\033&a3000H\r", "cap 0 4500"},
        {"units clamp at the left edge", "\033*p30X\033*p-50X", "cap 0 4500"},
        {"relative units", "\033*p30X\033*p+10X", "cap 960 4500"},
        {"decipoints", "\033&a100h-20V", "cap 1000 4300"},
        {"rows", "\033&a2R", "cap 0 6900"},
        {"huge columns clamp to the page", "\033&k12H\033&a4000000000C", "cap 57600 4500"},
        {"half line feed", "\033=", "cap 0 5100"},
        {"units down from the top margin", "\033*p10Y", "cap 0 3840"},
        {"push and pop", "\033&a100H\033&f0S\033&a500H\033&f1S", "cap 1000 4500"},
        {"pop on an empty stack", "\033&a100H\033&f1S", "cap 1000 4500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(dump_after("\033E" + c.job), HasSubstr(c.cap));
    }
}

// Turning the print direction carries the cursor and the margin box along.
TEST_F(pcl_page_test, PrintDirection)
{
    EXPECT_THAT(dump_after("\033E\033&a90P"), HasSubstr("cap 74700 0, margins 3600 75600 0 57600"));
    EXPECT_THAT(dump_after("\033E\033&a90P\0339"), HasSubstr("margins 0 79200 0 57600"));
    EXPECT_THAT(dump_after("\033E\033&a45P"), HasSubstr("cap 0 4500, margins 0 57600 3600 72000"));
}

TEST_F(pcl_page_test, TwentyFirstPushIsIgnored)
{
    std::string job = "\033E";
    for (int i = 1; i <= 21; ++i)
        job += "\033&a" + std::to_string(i * 10) + "H\033&f0S";
    job += "\033&a0H\033&f1S";
    EXPECT_THAT(dump_after(job), HasSubstr("cap 2000 4500"));
}

TEST_F(pcl_page_test, LineFeedOnTheLastLineEjects)
{
    // 72000 of text in 60 lines of 1200: line 60 is at 3600 + 59 × 1200 + 900.
    EXPECT_EQ(job_log("\033E\033&a59R\033&y0Q\n\033&y0Q"),
              "lp 57600 x 79200 off 1800 o 0, cap 0 75300, margins 0 57600 3600 72000, hmi -1 vmi 1200 uom 24 copies 1"
              " | page 1 | lp 57600 x 79200 off 1800 o 0, cap 0 4500, margins 0 57600 3600 72000, hmi -1 vmi 1200 uom "
              "24 copies 1");
    // Without perforation skip the cursor goes on to the page bottom.
    EXPECT_EQ(job_log("\033E\033&l0L\033&a59R\n\n\n\033&y0Q"),
              "lp 57600 x 79200 off 1800 o 0, cap 0 78900, margins 0 57600 3600 72000, hmi -1 vmi 1200 uom 24 copies 1");
    // A first line below the end of the text area (top 72000, text length
    // 3600, 3/4 VMI 5400) does not eject for ever: the second eject makes
    // no progress and ends the move.
    EXPECT_THAT(job_log("\033E\033&l48C\033&l10E\n\033&y0Q"),
                ::testing::StartsWith("page 1 | page 1 | lp 57600 x 79200 off 1800 o 0, cap 0 77400"));
}

TEST_F(pcl_page_test, MarginsAndPjlFormLines)
{
    EXPECT_THAT(dump_after("\033E\033&k12H\033&a5l70M"), HasSubstr("margins 3600 51120 3600 72000"));
    EXPECT_THAT(dump_after("\033E\033&l6D\033&l2E"), HasSubstr("cap 0 3300, margins 0 57600 2400 73200"));
    EXPECT_THAT(dump_after("\033E\033&l0F"), HasSubstr("margins 0 57600 3600 72000"));
    // A form-line count of 0 keeps the 60-line VMI.
    EXPECT_THAT(dump_after("\033%-12345X@PJL SET FORMLINES = 0\n\033E"), HasSubstr("vmi 1200"));
    EXPECT_THAT(dump_after("\033%-12345X@PJL SET FORMLINES = 30\n\033E"), HasSubstr("vmi 2400"));
    // Copies and orientation come from PJL at every printer reset.
    EXPECT_THAT(dump_after("\033%-12345X@PJL SET COPIES = 2\n@PJL SET ORIENTATION = LANDSCAPE\n\033E"),
                ::testing::AllOf(HasSubstr("copies 2"), HasSubstr("o 1,")));
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// Marking: a current point inside the printable area, a path with an area.
TEST_F(pcl_page_test, PageMarking)
{
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device* dev = nullptr;
    ASSERT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
    ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
    ASSERT_EQ(kq_copydevice(&dev, &page_proto, env.mem()), 0);
    kx_device_retain(dev, true);
    ASSERT_EQ(pl_set_device(inst, dev), 0);
    pcl_state_t* pcs = pcl_get_gstate(inst);
    ASSERT_EQ(pcl_set_graphics_state(pcs), 0);

    // Outside the printable area (within 1/6 inch of the paper's edge).
    ASSERT_EQ(kq_moveto(pcs->pgs, -1700, 2000), 0);
    pcl_mark_page_for_current_pos(pcs);
    EXPECT_FALSE(pcl_page_marked(pcs));
    ASSERT_EQ(kq_moveto(pcs->pgs, 100, 2000), 0);
    pcl_mark_page_for_current_pos(pcs);
    EXPECT_TRUE(pcl_page_marked(pcs));

    pcs->have_page = false;
    kq_newpath(pcs->pgs);
    kq_moveto(pcs->pgs, 100, 100);
    kq_moveto(pcs->pgs, 500, 400);
    EXPECT_GE(pcl_mark_page_for_path(pcs), 0);
    EXPECT_FALSE(pcl_page_marked(pcs));   // moves draw nothing
    kq_lineto(pcs->pgs, 500, 100);   // a line, though it has no area
    EXPECT_GE(pcl_mark_page_for_path(pcs), 0);
    EXPECT_TRUE(pcl_page_marked(pcs));
    EXPECT_EQ(pcl_mark_page_for_path(pcs), 1);
    kq_newpath(pcs->pgs);

    pl_remove_device(inst);
    pl_deallocate_interp_instance(inst);
    pl_deallocate_interp(interp);
    kx_device_retain(dev, false);
}

}  // namespace
}  // namespace corvane::testing
