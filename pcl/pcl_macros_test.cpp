// Macros through the driver with the interpreter's own modules and an
// observing module: definition, execute and call, nesting, the reset that
// does nothing inside a macro, deletion, storage classes and the overlay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/devices/pnm/pnm_device.h"
#include "pcl/pcl_macros.h"
#include "pcl/pcl_page.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

// ESC&y0Q logs the cursor, HMI, nesting level and overlay flag; ESC&y0F the
// current font request's stroke weight and style; ESC&y0M marks
// the page; ESC&y#D stores a one-byte macro under the numeric key #, as a
// definition made while a macro runs would.
int dump_state(pcl_args_t*, pcl_state_t* pcs)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "cap %d %d hmi %d level %d overlay %d", pcs->cap_x, pcs->cap_y, pcs->hmi_cp,
                  pcs->macro_level, pcs->overlay_enabled ? 1 : 0);
    pcl_log_event(buf);
    return 0;
}
int dump_font(pcl_args_t*, pcl_state_t* pcs)
{
    const pl_font_params_t& f = pcs->font_selection[pcs->font_selected].params;
    pcl_log_event("weight " + std::to_string(f.stroke_weight) + " style " + std::to_string(f.style));
    return 0;
}
int mark_page(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->have_page = true;
    return 0;
}
int store_macro(pcl_args_t* args, pcl_state_t* pcs)
{
    const int id = int_value(args);
    const std::uint8_t key[2] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    auto* m = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, 5, "test macro"));
    if (!m)
        return -25;
    pcl_macro_set_storage(m, pcl_macro_permanent);
    m[4] = '\f';
    return pl_dict_put(&pcs->macro_dict, key, 2, m) < 0 ? -1 : 0;
}
// ESC&y#R stores, under the numeric key #, a macro whose body ends inside
// raster mode: a recording whose stop command the download budget refused.
int store_raster_macro(pcl_args_t* args, pcl_state_t* pcs)
{
    const int id = int_value(args);
    const std::uint8_t key[2] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    static const char body[] = "\033&y0Q\033*r1A\033*b1W\xff";
    const std::uint32_t n = sizeof body - 1;
    auto* m = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, pcl_macro_header_size + n, "test macro"));
    if (!m)
        return -25;
    pcl_macro_set_storage(m, pcl_macro_permanent);
    std::memcpy(m + pcl_macro_header_size, body, n);
    return pl_dict_put(&pcs->macro_dict, key, 2, m) < 0 ? -1 : 0;
}
const pcl_command_definition_t dump_def = {dump_state, 0x00};
const pcl_command_definition_t raster_macro_def = {store_raster_macro, 0x00};
const pcl_command_definition_t mark_def = {mark_page, 0x00};
const pcl_command_definition_t font_def = {dump_font, 0x00};
const pcl_command_definition_t store_def = {store_macro, 0x00};
int observe_register(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_define_test_commands(pst, {
        {'Q', &dump_def}, {'M', &mark_def}, {'F', &font_def}, {'D', &store_def}, {'R', &raster_macro_def}
    });
}
const pcl_init_t observe_module = {observe_register, nullptr, nullptr};

// "id" defines macro id with the body.
std::string define(int id, const std::string& body)
{
    return "\033&f" + std::to_string(id) + "y0X" + body + "\033&f1X";
}
std::string control(int id, int v) { return "\033&f" + std::to_string(id) + "y" + std::to_string(v) + "X"; }

class pcl_macros_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(&observe_module);
    }
    // The log of one job, entries separated by " | ".
    std::string job_log(const std::string& data)
    {
        std::string out;
        std::string log = log_of(data) + "; ";
        for (std::size_t p = 0, q; (q = log.find("; ", p)) != std::string::npos; p = q + 2)
            out += (out.empty() ? "" : " | ") + log.substr(p, q - p);
        return out;
    }
};

const char* const start = "cap 0 4500 hmi -1 level 0 overlay 0";

TEST_F(pcl_macros_test, DefineExecuteAndCall)
{
    // Recorded commands do not run while the macro is defined; an execute
    // keeps the HMI the macro set, a call restores it (the cursor follows
    // the running state in both).
    const std::string m5 = define(5, "\033&k10H\033&a100H\033&y0Q");
    EXPECT_EQ(job_log("\033E" + m5 + "\033&y0Q"), start);
    EXPECT_EQ(job_log("\033E" + m5 + "\033&f3X\033&y0Q"),
              "cap 1000 4500 hmi 600 level 1 overlay 0 | cap 1000 4500 hmi -1 level 0 overlay 0");
    EXPECT_EQ(job_log("\033E" + m5 + "\033&f2X\033&y0Q"),
              "cap 1000 4500 hmi 600 level 1 overlay 0 | cap 1000 4500 hmi 600 level 0 overlay 0");
    // Combined sequences: define, stop and execute in one.
    EXPECT_EQ(job_log("\033E\033&f6y0X\033&k10H\033&f1x2X\033&y0Q"), "cap 0 4500 hmi 600 level 0 overlay 0");
    // Unknown ids, values above 10 and negative values do nothing.
    EXPECT_EQ(job_log("\033E\033&f9Y\033&f2X\033&f3X\033&f11X\033&f-2X\033&y0Q"), start);
    // Redefining replaces; an empty macro runs.
    EXPECT_EQ(job_log("\033E" + m5 + define(5, "\033&k20H") + "\033&f2X\033&y0Q" + define(5, "") +
                      "\033&f2X\033&y0Q"),
              "cap 0 4500 hmi 1200 level 0 overlay 0 | cap 0 4500 hmi 1200 level 0 overlay 0");
}

TEST_F(pcl_macros_test, NestingStopsAtThreeLevels)
{
    // Macro k logs, then executes (odd k) or calls (even k) macro k+1.
    std::string job = "\033E";
    for (int k = 1; k <= 4; ++k)
        job += define(k, "\033&y0Q\033&f" + std::to_string(k + 1) + "y" + (k % 2 ? "2" : "3") + "X");
    job += "\033&f1y2X";
    EXPECT_EQ(job_log(job),
              "cap 0 4500 hmi -1 level 1 overlay 0 | cap 0 4500 hmi -1 level 2 overlay 0 | cap 0 4500 hmi -1 level 3 "
              "overlay 0");
    // Inside a macro only execute and call act: deleting, defining and the
    // overlay switch are ignored, so macro 2 still runs afterwards.
    EXPECT_EQ(job_log("\033E" + define(2, "\033&y0Q") + define(1, "\033&f6X\033&f2y8X\033&f4X\033&f0X") +
                      control(1, 2) + control(2, 2)),
              "cap 0 4500 hmi -1 level 1 overlay 0");
}

TEST_F(pcl_macros_test, ResetInsideAMacroDoesNothing)
{
    // The reset inside the macro neither outputs the marked page nor resets
    // the HMI; the one outside does both.
    EXPECT_EQ(job_log("\033E" + define(3, "\033&k10H\033E\033&y0Q") + "\033&y0M" + control(3, 2) + "\033&y0Q\033E" +
                      "\033&y0Q"),
              "cap 0 4500 hmi 600 level 1 overlay 0 | cap 0 4500 hmi 600 level 0 overlay 0 | page 1 | " +
                  std::string(start));
}

TEST_F(pcl_macros_test, StorageClassesAndDeletion)
{
    const std::string probe = "\033&y0Q";
    const std::string m1 = define(1, probe), m2 = define(2, probe), m3 = define(3, probe);
    const std::string run_all = control(1, 2) + control(2, 2) + control(3, 2);
    const std::string in1 = "cap 0 4500 hmi -1 level 1 overlay 0";
    auto runs = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += (out.empty() ? "" : " | ") + in1;
        return out;
    };
    struct Case {
        const char* what;
        std::string between;
        int survivors;
    };
    const Case cases[] = {
        {"nothing", "", 3},
        {"reset deletes temporaries", "\033E", 0},
        {"permanent survives the reset", control(2, 10) + "\033E", 1},
        {"made temporary again", control(2, 10) + control(2, 9) + "\033E", 0},
        {"delete all", control(2, 10) + control(1, 6), 0},
        {"delete temporaries", control(3, 10) + control(1, 7), 1},
        {"delete current", control(2, 8), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(job_log("\033E" + m1 + m2 + m3 + c.between + run_all), runs(c.survivors));
    }
}

TEST_F(pcl_macros_test, CallRestoresTheFontRequest)
{
    // The macro asks for a bold italic font: a call puts the request back,
    // an execute keeps it.
    const std::string m6 = define(6, "\033(s3b1S\033&y0F");
    EXPECT_EQ(job_log("\033E\033&y0F" + m6 + "\033&f3X\033&y0F"), "weight 0 style 0 | weight 3 style 1 | weight 0 style 0");
    EXPECT_EQ(job_log("\033E" + m6 + "\033&f2X\033&y0F"), "weight 3 style 1 | weight 3 style 1");
    // The secondary request is restored too, and so is the choice between them.
    EXPECT_EQ(job_log("\033E" + define(6, "\033)s3B\016") + "\033&f3X\033&y0F"), "weight 0 style 0");
    EXPECT_EQ(job_log("\033E" + define(6, "\033)s3B\016") + "\033&f2X\033&y0F"), "weight 3 style 0");
}

TEST_F(pcl_macros_test, OverlayIsPlainPcl)
{
    // The overlay moves the cursor down a line with LF before logging.
    const std::string ovl = define(7, "\n\033&y0Q");
    const std::string expected = "cap 0 5700 hmi -1 level 1 overlay 0 | page 1";
    // A page ended while HP-GL/2 mode is on: the overlay's bytes are PCL, and
    // the plot goes on afterwards.
    EXPECT_EQ(job_log("\033E" + ovl + "\033&f4X\033%0BIN;PA10,10\033&y0M\033&l1H;PD100,100;\033%0A\033&y0Q"),
              expected + " | cap 0 4500 hmi -1 level 0 overlay 1 | " + expected);
    // A definition left open at the end of the job neither records the
    // overlay nor stops it from running.
    EXPECT_EQ(job_log("\033E" + ovl + "\033&f4X\033&y0M\033&f3Y\033&f0X\033&k10H"), expected);
}

TEST_F(pcl_macros_test, MacroStoredDuringACallSurvivesTheRestore)
{
    // Macro 1 stores macro 9 (a form feed) while it is called; after the
    // restore macro 9 is still there and runs.
    EXPECT_EQ(job_log("\033E" + define(1, "\033&y9D") + control(1, 3) + control(9, 2)), "page 1");
}

TEST_F(pcl_macros_test, OverlayRunsAtEveryPageEnd)
{
    // The overlay starts from the overlay reset (HMI unset, overlay off
    // while it runs); its HMI change does not persist; ESC&f5X stops it.
    const std::string ovl = "cap 0 4500 hmi -1 level 1 overlay 0";
    const std::string ovl20 = "cap 0 4500 hmi 1200 level 1 overlay 0";
    EXPECT_EQ(job_log("\033E\033&k10H" + define(7, "\033&y0Q\033&k20H\033&y0Q") + "\033&f4X\f\f\033&y0Q\033&f5X\f"),
              ovl + " | " + ovl20 + " | page 1 | " + ovl + " | " + ovl20 +
                  " | page 1 | cap 0 4500 hmi 600 level 0 overlay 1 | page 1");
    // The overlay id is taken when the overlay is turned on.
    EXPECT_EQ(job_log("\033E" + define(7, "\033&y0Q") + "\033&f4X\033&f8Y\f"), ovl + " | page 1");
    // A new page size turns it off.
    EXPECT_EQ(job_log("\033E" + define(7, "\033&y0Q") + "\033&f4X\033&l26A\f"), "page 1");
}

TEST_F(pcl_macros_test, RasterModeOpenAtThePageEndIsClosedAroundTheOverlay)
{
    const std::string ovl = "cap 0 4500 hmi -1 level 1 overlay 0";
    // The job ends inside raster mode: the image belongs to the page that
    // ends, before the overlay runs (whose reset would otherwise close it
    // behind the state the overlay puts back).
    EXPECT_EQ(job_log("\033E" + define(7, "\033&y0Q") + "\033&f4X\033*r1A\033*b2W\xff\xf0"),
              ovl + " | page 1");
    // The overlay's own raster ends inside it (at the definition's stop
    // command), page after page.
    EXPECT_EQ(job_log("\033E" + define(7, "\033&y0Q\033*r1A\033*b1W\xff") + "\033&f4X\033&y0M\f\033&y0M\f"),
              ovl + " | page 1 | " + ovl + " | page 1");
}

TEST_F(pcl_macros_test, RasterLeftOpenByACalledMacroOrTheOverlayEndsInsideIt)
{
    // The raster the macro began is its own: it ends before the state is
    // put back, which neither knows the raster nor the save level under it.
    const std::string ovl = "cap 0 4500 hmi -1 level 1 overlay 0";
    EXPECT_EQ(job_log("\033E\033&y7R\033&f7y3X\033&y0M\f"), ovl + " | page 1");
    // The cursor ends below the row, as after an execute, whose raster the
    // next command outside ends.
    const std::string called = job_log("\033E\033&y7R\033&f7y3X\033&f3X\033&y0Q");
    EXPECT_EQ(called, ovl + " | cap 0 4596 hmi -1 level 1 overlay 0 | cap 0 4696 hmi -1 level 0 overlay 0 | page 1");
    EXPECT_EQ(job_log("\033E\033&y7R\033&f7y2X\033&f2X\033&y0Q"), called);
    EXPECT_EQ(job_log("\033E\033&y7R\033&f7y4X\033&y0M\f\033&y0M\f"), ovl + " | page 1 | " + ovl + " | page 1");
}

TEST_F(pcl_macros_test, OverlayDrawsTheSameFrameOnEveryPage)
{
    // The overlay draws two raster bars and changes the HMI and the font;
    // three pages get the same pixels, ESC&f5X leaves the fourth blank.
    const kx_device* const list[] = {&kq_pbmraw_device, nullptr};
    devices = list;
    auto bar = [](int x, int y) {
        std::string b = "\033*p" + std::to_string(x) + "x" + std::to_string(y) + "Y\033*t75R\033*r1A";
        for (int i = 0; i < 4; ++i)
            b += "\033*b8W" + std::string(8, '\xff');
        return b + "\033*rB";
    };
    const std::string job = "\033E" + define(1, bar(100, 100) + bar(100, 500) + "\033&k20H\033(s3B") +
                            "\033&f4X\f\033&y0Q\f\f\033&f5X\f";
    pcl_log().clear();
    ASSERT_EQ(run_job(job, {"-sDEVICE=pbmraw", "-r72", "-sOutputFile=" + (dir / "p%d.pbm").string()}), 0);
    // The page's HMI is its own again (the cursor follows the overlay).
    EXPECT_THAT(pcl_log(), ::testing::EndsWith("hmi -1 level 0 overlay 1"));
    std::vector<std::string> pages;
    for (int i = 1; i <= 4; ++i) {
        std::ifstream f(dir / ("p" + std::to_string(i) + ".pbm"), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        pages.push_back(s.str());
    }
    auto black = [](const std::string& pbm) {
        // P4, a comment, the size, then the bits.
        std::size_t p = 0;
        for (int i = 0; i < 3 && p != std::string::npos; ++i)
            p = pbm.find('\n', p) + 1;
        int n = 0;
        for (std::size_t i = p; p != 0 && i < pbm.size(); ++i)
            n += __builtin_popcount(static_cast<unsigned char>(pbm[i]));
        return n;
    };
    ASSERT_FALSE(pages[0].empty());
    EXPECT_GT(black(pages[0]), 0);
    EXPECT_EQ(pages[1], pages[0]);
    EXPECT_EQ(pages[2], pages[0]);
    EXPECT_FALSE(pages[3].empty());
    EXPECT_EQ(black(pages[3]), 0);
}

// The pages of one job at 72 dpi, as PBM files.
class pcl_macro_pages_test : public pcl_macros_test {
protected:
    void SetUp() override
    {
        pcl_macros_test::SetUp();
        devices = list;
    }
    std::vector<std::string> pages_of(const std::string& job)
    {
        for (int i = 1; i < 10; ++i)
            std::filesystem::remove(dir / ("p" + std::to_string(i) + ".pbm"));
        EXPECT_EQ(run_job(job, {"-sDEVICE=pbmraw", "-r72", "-sOutputFile=" + (dir / "p%d.pbm").string()}), 0);
        std::vector<std::string> pages;
        for (int i = 1; i < 10; ++i) {
            std::ifstream f(dir / ("p" + std::to_string(i) + ".pbm"), std::ios::binary);
            if (!f)
                break;
            std::ostringstream b;
            b << f.rdbuf();
            pages.push_back(b.str());
        }
        return pages;
    }
    static std::string plot(const std::string& hpgl) { return "\033%0B" + hpgl + "\033%0A"; }
    const kx_device* const list[2] = {&kq_pbmraw_device, nullptr};
};

TEST_F(pcl_macro_pages_test, PlotStateIsPutBackAfterACallOrTheOverlay)
{
    // Page 1 sets up a raster fill, a line type and a pen width; a macro
    // called on it, or the overlay at its end, defaults the plot's state.
    // Page 2 fills and strokes with the job's settings.
    std::string rf = "RF1,8,8";
    for (int i = 0; i < 64; ++i)
        rf += (i % 9 == 0 || i % 7 == 3) ? ",1" : ",0";
    const std::string setup = plot("IN;" + rf + ";FT11,1;LT2,4;PW1;") + "\033*c100a100b0P";
    const std::string draw = plot("SP1;PA1000,1000;RA5000,5000;PA1000,6000;PD7000,7000;PU;") + "\f";
    auto job = [&](const std::string& how, const std::string& body) {
        const std::string head = "\033E" + define(7, body) + setup;
        if (how == "overlay")
            return head + control(7, 4) + "\f" + control(7, 5) + draw;
        return head + control(7, how == "call" ? 3 : 2) + "\f" + draw;
    };
    const struct {
        const char* what;
        std::string body;
    } bodies[] = {
        {"IN", plot("IN;")},
        {"DF", plot("DF;")},
        {"RF deleting every pattern", plot("RF;")},
        {"another pattern 1", plot("RF1,2,2,1,0,0,1;FT1;LT;")},
    };
    for (const char* how : {"call", "overlay"})
        for (const auto& b : bodies) {
            SCOPED_TRACE(std::string(how) + ": " + b.what);
            const std::vector<std::string> kept = pages_of(job(how, "")), changed = pages_of(job(how, b.body));
            ASSERT_EQ(kept.size(), 2u);
            ASSERT_EQ(changed.size(), 2u);
            EXPECT_EQ(changed[1], kept[1]);
        }
    // An executed macro's defaults stay: page 2 shows them.
    EXPECT_NE(pages_of(job("execute", plot("IN;")))[1], pages_of(job("execute", ""))[1]);
}

TEST_F(pcl_macro_pages_test, PageSetUpChangedInsideACallOrTheOverlayStays)
{
    // A page size or orientation set inside a call or the overlay ends the
    // marked page and sets the device up for the new page.  The next page's
    // rule and plot land as they would after the same change made
    // outside any macro, at the new size and in the new frame.
    const std::string head = "\033E" + plot("IN;PW0.5;");
    const std::string mark = "\033*c100a100b0P";
    const std::string draw = "\033&a300h400V\033*c600a300b0P" +
                             plot("SP1;PA1000,1000;PD5000,5000;PU;PA6000,1000;FT3,200,45;RA8000,4000;") + "\f";
    for (const std::string change : {"\033&l26A", "\033&l1O", "\033&l26a1O", "\033&l3A\033&l6E"}) {
        SCOPED_TRACE(change.substr(1));
        const std::vector<std::string> plain = pages_of(head + mark + change + "\f" + draw);
        ASSERT_EQ(plain.size(), 3u);
        EXPECT_EQ(pages_of(head + define(7, change) + mark + control(7, 3) + "\f" + draw), plain);
        EXPECT_EQ(pages_of(head + define(7, change) + control(7, 4) + mark + "\f" + control(7, 5) + draw), plain);
    }
}

TEST_F(pcl_macros_test, LargeMacrosAndManyMacros)
{
    // A macro of about 1 MB, and 10,000 definitions; both must run quickly
    // and leave nothing allocated after the job (the leak checker sees it).
    const auto t0 = std::chrono::steady_clock::now();
    std::string body;
    while (body.size() < 1024 * 1024)
        body += "\033&a1H";
    body += "\033&y0Q";
    EXPECT_EQ(job_log("\033E" + define(1, body) + control(1, 2) + control(1, 3)),
              "cap 10 4500 hmi -1 level 1 overlay 0 | cap 10 4500 hmi -1 level 1 overlay 0");
    std::string many = "\033E";
    for (int i = 0; i < 10000; ++i)
        many += define(i, i == 9999 ? "\033&y0Q" : "ab");
    many += control(9999, 10) + "\033E" + control(9999, 2) + control(0, 2);
    EXPECT_EQ(job_log(many), "cap 0 4500 hmi -1 level 1 overlay 0");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 60.0);
}

}  // namespace
}  // namespace corvane::testing
