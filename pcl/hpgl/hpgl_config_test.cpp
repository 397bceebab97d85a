// HP-GL/2 configuration, the picture frame and polygons, fed as PCL through
// a real interpreter instance with a recording device.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "base/devices/pnm/pnm_device.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/hpgl/hpgl_config.h"
#include "pcl/hpgl/hpgl_coords.h"
#include "pcl/hpgl/hpgl_draw_fixture.h"
#include "pcl/pcl_xfm.h"
#include "pcl/testing/hpgl_fixture.h"

namespace corvane::testing {
namespace {

class hpgl_config_test : public hpgl_instance_fixture {
protected:
    bool path_is_empty() { return pcs->pgs->path->subpath_count == 0 && elements().empty(); }
};

TEST_F(hpgl_config_test, UnderlineFollowsThePenBackIntoPcl)
{
    // Underlining on at (600, 600): ESC%0A keeps its start, ESC%1A moves
    // it to the cursor the pen position became.
    ASSERT_EQ(feed("\033&d0D"), 0);
    pcs->cap_x = pcs->underline_start_x = 600;
    pcs->cap_y = pcs->underline_start_y = 600;
    ASSERT_EQ(gl("PA1000,2000;"), 0);
    EXPECT_EQ(pcs->underline_start_x, 600);
    EXPECT_EQ(pcs->underline_start_y, 600);
    ASSERT_EQ(feed("\033%0BPA1000,2000;\033%1A"), 0);
    EXPECT_NE(pcs->cap_x, 600);
    EXPECT_EQ(pcs->underline_start_x, pcs->cap_x);
    EXPECT_EQ(pcs->underline_start_y, pcs->cap_y);
    // Without underlining the start is left alone.
    ASSERT_EQ(feed("\033&d@"), 0);
    pcs->underline_start_x = pcs->underline_start_y = 5;
    ASSERT_EQ(feed("\033%0BPA3000,3000;\033%1A"), 0);
    EXPECT_EQ(pcs->underline_start_x, 5);
    EXPECT_EQ(pcs->underline_start_y, 5);
}

TEST_F(hpgl_config_test, EnteringAndLeavingHpgl)
{
    ASSERT_EQ(feed("\033%0B"), 0);
    EXPECT_EQ(pcs->parse_other, hpgl_parse_hook);
    ASSERT_EQ(feed("PA100,200;"), 0);
    EXPECT_EQ(pcs->g.pos_x, 100);
    EXPECT_EQ(pcs->g.pos_y, 200);
    // ESC%1A: the pen position becomes the PCL cursor.
    const kq_point pen = device_of(100, 200);
    ASSERT_EQ(feed("\033%1A"), 0);
    EXPECT_EQ(pcs->parse_other, nullptr);
    kq_point cursor;
    pcl_set_ctm(pcs, true);
    kq_transform(pcs->pgs, pcs->cap_x, pcs->cap_y, &cursor);
    EXPECT_NEAR(cursor.x, pen.x, 1.0);
    EXPECT_NEAR(cursor.y, pen.y, 1.0);
    // PCL text after ESC%0A is PCL again: "PA" is not run as HP-GL/2.
    ASSERT_EQ(feed("\033%0BPA0,0;\033%0APA5,5;"), 0);
    EXPECT_EQ(pcs->g.pos_x, 0);
    // ESC%1B: the PCL cursor becomes the pen position.
    pcs->cap_x = 7200, pcs->cap_y = 7200;
    ASSERT_EQ(feed("\033%1B"), 0);
    const kq_point c = device_of_pcl(0, 0);
    (void)c;
    kq_point want;
    pcl_set_ctm(pcs, true);
    kq_transform(pcs->pgs, 7200, 7200, &want);
    const kq_point got = device_of(pcs->g.pos_x, pcs->g.pos_y);
    EXPECT_NEAR(got.x, want.x, 1.0);
    EXPECT_NEAR(got.y, want.y, 1.0);
    ASSERT_EQ(feed("\033%0A"), 0);
    // Values above 3 are ignored.
    ASSERT_EQ(feed("\033%4B"), 0);
    EXPECT_EQ(pcs->parse_other, nullptr);
}

TEST_F(hpgl_config_test, PictureFrameCommands)
{
    hpgl_state_t& g = pcs->g;
    // ESC*c0Y: the logical page height less one inch.
    ASSERT_EQ(feed("\033*c100Y"), 0);
    EXPECT_EQ(g.picture_frame.height, 1000);
    ASSERT_EQ(feed("\033*c0Y"), 0);
    EXPECT_EQ(g.picture_frame.height, static_cast<int>(pcs->xfm_state.lp_size_y) - 7200);
    ASSERT_EQ(feed("\033*c5760x4320Y"), 0);
    EXPECT_EQ(g.picture_frame.width, 57600);
    EXPECT_EQ(g.picture_frame.height, 43200);
    // P1/P2 follow the new frame (side effects ran IP).
    EXPECT_NEAR(g.p2_x - g.p1_x, 57600 * hpgl_cp_to_plu, 15);
    EXPECT_NEAR(g.p2_y - g.p1_y, 43200 * hpgl_cp_to_plu, 15);
    // ESC*c0T anchors at the cursor; ESC*c1T does nothing.
    pcs->cap_x = 3600, pcs->cap_y = 1800;
    ASSERT_EQ(feed("\033*c1T"), 0);
    EXPECT_NE(g.picture_frame.anchor_x, 3600);
    ASSERT_EQ(feed("\033*c0T"), 0);
    kq_point lp;
    kq_point_transform(3600, 1800, &pcs->xfm_state.pd2lp_mtx, &lp);
    EXPECT_EQ(g.picture_frame.anchor_x, static_cast<int>(lp.x));
    EXPECT_EQ(g.picture_frame.anchor_y, static_cast<int>(lp.y));
    // Plot size in inches; 0 follows the frame.
    ASSERT_EQ(feed("\033*c4k3L"), 0);
    EXPECT_EQ(g.plot_width, 28800);
    EXPECT_EQ(g.plot_height, 21600);
    EXPECT_TRUE(g.plot_size_horizontal_specified && g.plot_size_vertical_specified);
    ASSERT_EQ(feed("\033*c0K"), 0);
    EXPECT_EQ(g.plot_width, 57600);
    EXPECT_FALSE(g.plot_size_horizontal_specified);
}

TEST_F(hpgl_config_test, InputP1P2AndWindow)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(gl("IN;IP;"), 0);
    const double w = g.p2_x - g.p1_x, h = g.p2_y - g.p1_y;
    ASSERT_EQ(gl("IP5000,5000;"), 0);
    EXPECT_EQ(g.p1_x, 5000);
    EXPECT_EQ(g.p1_y, 5000);
    EXPECT_EQ(g.p2_x - g.p1_x, w);
    EXPECT_EQ(g.p2_y - g.p1_y, h);
    ASSERT_EQ(gl("IP0,0,0,0;"), 0);
    EXPECT_EQ(g.p2_x, 1);
    EXPECT_EQ(g.p2_y, 1);
    ASSERT_EQ(gl("IP1,2,3;"), 0);   // three numbers: ignored
    EXPECT_EQ(g.p1_x, 0);
    EXPECT_EQ(g.p2_x, 1);
    ASSERT_EQ(gl("IP;IR50,50;"), 0);
    EXPECT_NEAR(g.p1_x, w / 2, 1);
    EXPECT_NEAR(g.p1_y, h / 2, 1);
    EXPECT_NEAR(g.p2_x, w * 1.5, 1);
    ASSERT_EQ(gl("IP;IR0,0,50,25;"), 0);
    EXPECT_NEAR(g.p2_x, w / 2, 1);
    EXPECT_NEAR(g.p2_y, h / 4, 1);

    ASSERT_EQ(gl("IW10,20,30,40;"), 0);
    EXPECT_EQ(g.window_active, 1);
    EXPECT_EQ(g.window_xmax, 30);
    ASSERT_EQ(gl("IW1,2;"), 0);
    EXPECT_EQ(g.window_xmax, 30);
    EXPECT_EQ(g.window_active, 1);
    ASSERT_EQ(gl("IW;"), 0);
    EXPECT_EQ(g.window_active, 0);
}

TEST_F(hpgl_config_test, ScalingAndRotation)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(gl("IN;SC0,100,0,100;"), 0);
    EXPECT_EQ(g.scaling_type, 0);
    // Left out of range, bottom missing, equal limits, unknown type: ignored.
    for (const char* bad : {"SC0,10,0,10,1,120,50;", "SC0,10,0,10,1,30;", "SC5,5,0,10;", "SC0,10,0,10,7;",
                            "SC0,0,0,10,2;", "SC0,10,0;"}) {
        ASSERT_EQ(gl(bad), 0);
        EXPECT_EQ(g.scaling_params.xmax, 100) << bad;
        EXPECT_EQ(g.scaling_type, 0) << bad;
    }
    ASSERT_EQ(gl("SC0,10,0,10,1,30,40;"), 0);
    EXPECT_EQ(g.scaling_type, 1);
    EXPECT_FLOAT_EQ(g.left, 30);
    EXPECT_FLOAT_EQ(g.bottom, 40);
    ASSERT_EQ(gl("SC5,2,6,3,2;"), 0);
    EXPECT_EQ(g.scaling_type, 2);
    EXPECT_EQ(g.factor_x, 2);
    EXPECT_EQ(g.scaling_params.xmin, 5);

    // The pen keeps its place on the page across SC.
    ASSERT_EQ(gl("SC0,100,0,100;PA30,40;"), 0);
    const kq_point pen = device_of(30, 40);
    ASSERT_EQ(gl("SC0,1000,0,1000;"), 0);
    const kq_point after = device_of(g.pos_x, g.pos_y);
    EXPECT_NEAR(after.x, pen.x, 0.01);
    EXPECT_NEAR(after.y, pen.y, 0.01);

    // A window given under scaling keeps its place when scaling goes off.
    ASSERT_EQ(gl("SC0,100,0,100;IW10,10,50,50;"), 0);
    const kq_point w0 = device_of(10, 10), w1 = device_of(50, 50);
    ASSERT_EQ(gl("SC;"), 0);
    EXPECT_EQ(g.scaling_type, -1);
    EXPECT_EQ(g.window_in_plu, 1);
    const kq_point v0 = device_of(g.window_xmin, g.window_ymin), v1 = device_of(g.window_xmax, g.window_ymax);
    EXPECT_NEAR(v0.x, w0.x, 0.01);
    EXPECT_NEAR(v0.y, w0.y, 0.01);
    EXPECT_NEAR(v1.x, w1.x, 0.01);
    // A second SC; leaves it where it is.
    ASSERT_EQ(gl("SC;"), 0);
    EXPECT_NEAR(device_of(g.window_xmax, g.window_ymax).x, w1.x, 0.01);

    ASSERT_EQ(gl("IN;PA1000,0;RO90;"), 0);
    EXPECT_EQ(g.rotation, 90);
    ASSERT_EQ(gl("RO45;"), 0);
    EXPECT_EQ(g.rotation, 90);
    const kq_point rp = device_of(g.pos_x, g.pos_y);
    ASSERT_EQ(gl("RO;"), 0);
    EXPECT_EQ(g.rotation, 0);
    const kq_point rq = device_of(g.pos_x, g.pos_y);
    EXPECT_NEAR(rp.x, rq.x, 0.01);
    EXPECT_NEAR(rp.y, rq.y, 0.01);
}

TEST_F(hpgl_config_test, CommentsAndBeginPlot)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(gl("IN;CO\"a comment; PA99,99;\";PA10,10;"), 0);
    EXPECT_EQ(g.pos_x, 10);
    ASSERT_EQ(gl("CO unquoted PA5,5;PA20,20;"), 0);
    EXPECT_EQ(g.pos_x, 20);
    // A quoted comment cut by a buffer end resumes in the comment.
    ASSERT_EQ(feed("\033%0BCO\"a;PA"), 0);
    ASSERT_EQ(feed("1,1;\";PA30,30;\033%0A"), 0);
    EXPECT_EQ(g.pos_x, 30);
    // BP with a quoted name, then IN.
    ASSERT_EQ(gl("SC0,10,0,10;BP1,\"my plot\",2,1;PA7,7;"), 0);
    EXPECT_EQ(g.scaling_type, -1);
    EXPECT_EQ(g.pos_x, 7);
}

TEST_F(hpgl_config_test, PolygonMode)
{
    hpgl_state_t& g = pcs->g;
    ASSERT_EQ(gl("IN;PA100,100;PM0;PD1000,100,1000,1000;PM1;PU2000,2000;PD3000,2000,3000,3000;PM2;"), 0);
    EXPECT_EQ(g.polygon_mode, 0);
    // Pen state and position back to those of PM0.
    EXPECT_EQ(g.pen_state, hpgl_pen_up);
    EXPECT_EQ(g.pos_x, 100);
    EXPECT_EQ(g.pos_y, 100);
    EXPECT_TRUE(path_is_empty());
    // Two closed subpolygons in the buffer.
    kq_path_enum e;
    kx_path_enum_init(&e, g.polygon_buffer);
    std::string s;
    kq_fixed_point pts[3];
    for (int k; (k = kx_path_enum_next(&e, pts)) != kx_pe_end;)
        s += " MLCZ"[k];
    EXPECT_EQ(s, "MLLZMLLZ");

    // CI in polygon mode closes the subpolygon drawn so far first.
    ASSERT_EQ(gl("PA0,0;PM0;PD500,0,500,500;CI100;PM2;"), 0);
    {
        kq_path_enum e;
        kx_path_enum_init(&e, g.polygon_buffer);
        std::string t;
        kq_fixed_point pts[3];
        for (int k; (k = kx_path_enum_next(&e, pts)) != kx_pe_end;)
            t += " MLCZ"[k];
        EXPECT_EQ(t.substr(0, 4), "MLLZ") << t;
    }

    // PM1 with the pen away from the start closes and moves the pen there.
    ASSERT_EQ(feed("\033%0BPA0,0;PM0;PD500,0,500,500;PM1;"), 0);
    EXPECT_EQ(g.pos_x, 0);
    EXPECT_EQ(g.pos_y, 0);
    EXPECT_EQ(g.subpolygon_started, 1);
    ASSERT_EQ(feed("PM2;FP2;\033%0A"), 0);
    // FP2 empties the buffer.
    EXPECT_TRUE(kx_path_is_void(g.polygon_buffer));

    // RA with one coordinate empties the buffer; EP leaves the path alone.
    ASSERT_EQ(gl("PA0,0;RA100,100;"), 0);
    EXPECT_FALSE(kx_path_is_void(g.polygon_buffer));
    ASSERT_EQ(gl("RA100;"), 0);
    EXPECT_TRUE(kx_path_is_void(g.polygon_buffer));
    ASSERT_EQ(feed("\033%0BPA0,0;EA100,100;PU0,0;PD10,10;"), 0);
    const std::string before = elements();
    EXPECT_EQ(before, "ML");
    ASSERT_EQ(feed("EP;"), 0);
    EXPECT_EQ(elements(), before);
    ASSERT_EQ(feed("\033%0A"), 0);
}

TEST_F(hpgl_config_test, Wedges)
{
    hpgl_state_t& g = pcs->g;
    const auto buffer_elements = [&] {
        kq_path_enum e;
        kx_path_enum_init(&e, g.polygon_buffer);
        std::string s;
        kq_fixed_point pts[3];
        for (int k; (k = kx_path_enum_next(&e, pts)) != kx_pe_end;)
            s += " MLCZ"[k];
        return s;
    };
    ASSERT_EQ(gl("IN;PA500,500;WG100,0,90;"), 0);
    std::string s = buffer_elements();
    // Centre, radius line, 90 degrees in about 5-degree chords, closed (the
    // three-point arc's sweep can round up to one chord more).
    EXPECT_EQ(s.substr(0, 2), "ML");
    EXPECT_EQ(s.back(), 'Z');
    EXPECT_GE(s.size(), 1u + 1 + 18 + 1) << s;
    EXPECT_LE(s.size(), 1u + 1 + 20 + 1) << s;
    EXPECT_EQ(s.find_first_of("MZ", 1), s.size() - 1) << s;
    EXPECT_EQ(g.pos_x, 500);
    // A full disc: no radius lines (72 chords of 5 degrees).
    ASSERT_EQ(gl("WG100,0,360;"), 0);
    s = buffer_elements();
    EXPECT_EQ(s, "M" + std::string(72, 'L') + "Z");
    // Sweep out of range: ignored, buffer emptied.
    ASSERT_EQ(gl("WG100,0,400;"), 0);
    EXPECT_TRUE(kx_path_is_void(g.polygon_buffer));
    // A chord of 0 and one above 360 for a full circle: no division by zero.
    for (const char* plot : {"WG100,0,360,0;", "EW100,0,360,400;", "WG100,0,-360,0.001;"}) {
        ASSERT_EQ(gl(plot), 0) << plot;
        s = buffer_elements();
        EXPECT_EQ(s.front(), 'M') << plot;
        EXPECT_EQ(s.back(), 'Z') << plot;
    }
}

// Under RTL, PS sets the page: length down the page and width across, in
// plotter units; the PJL plot size replaces PS's numbers when the override
// is on; PS with no number, a zero or huge size, or after marking is ignored.
TEST_F(hpgl_config_test, PlotSizeSetsTheRtlPage)
{
    const kx_device* const list[] = {&kq_pbmraw_device, nullptr};
    devices = list;
    // The size of the one page a job prints at 72 dpi.
    auto page_size = [&](const std::string& job) {
        const std::string out = (dir / "ps.pbm").string();
        std::remove(out.c_str());
        EXPECT_EQ(run_job(job, {"-sDEVICE=pbmraw", "-r72", "-lRTL", "-sOutputFile=" + out}), 0);
        std::ifstream f(out, std::ios::binary);
        std::string magic, line;
        int w = 0, h = 0;
        f >> magic >> std::ws;
        while (f.peek() == '#')
            std::getline(f, line);
        f >> w >> h;
        return std::to_string(w) + "x" + std::to_string(h);
    };
    const std::string plot = "PA0,0;PD500,500;\033%0A";
    const std::string letter = page_size("\033E\033%0B" + plot);
    const struct {
        const char* name;
        std::string job;
        std::string size;
    } cases[] = {
        {"length and width", "\033E\033%0BPS2032,1016;" + plot, "72x144"},
        {"one number: a square", "\033E\033%0BPS1016;" + plot, "72x72"},
        {"no number", "\033E\033%0BPS;" + plot, letter},
        {"zero", "\033E\033%0BPS0,1016;" + plot, letter},
        {"huge", "\033E\033%0BPS99999999999,1016;" + plot, letter},
        {"after marking", "\033E\033%0BPD100,100;\033%0A\033%0BPS2032,1016;" + plot, letter},
        {"PJL override",
         "\033%-12345X@PJL SET PLOTSIZEOVERRIDE=ON\r\n@PJL SET PLOTSIZE1=3048\r\n@PJL SET PLOTSIZE2=1016\r\n"
         "@PJL ENTER LANGUAGE=PCL\r\n\033E\033%0BPS2032,1016;" + plot,
         "72x216"},
        {"PJL override off",
         "\033%-12345X@PJL SET PLOTSIZE1=3048\r\n@PJL ENTER LANGUAGE=PCL\r\n\033E\033%0BPS2032,1016;" + plot,
         "72x144"},
    };
    ASSERT_NE(letter, "72x144");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_size(c.job), c.size);
    }
}

// Plots wrapped in PCL and run through the whole program at 300 dpi agree
// with hp2xx's rendering of the bare plot: after aligning the ink boxes'
// upper-left corners, every ink pixel of each has ink of the other within 2 pixels.
TEST_F(hpgl_config_test, WrappedPlotsAgreeWithHp2xx)
{
    const std::string tool = hp2xx_path();
    if (tool.empty())
        GTEST_SKIP() << "hp2xx is not installed (tools/install-deps.sh installs it)";
    const kx_device* const list[] = {&kq_pbmraw_device, nullptr};
    devices = list;
    const char* const plots[] = {
        "PU1000,1000;PD4000,1000,4000,4000,2000,3000;",             // lines
        "PU2000,2000;PD2600,2000;AA2000,2000,135;",                  // arc
        "PU3000,3000;CI500;",                                        // circle
        "PU3000,3000;EW800,0,90;",                                   // wedge
        "PU1000,1000;EA3000,2500;",                                  // rectangle
        "IP0,0,4000,4000;SC0,100,0,100;PU10,10;PD90,10,90,90,10,90,10,10;",   // scaling
    };
    int index = 0;
    for (const char* plot : plots) {
        SCOPED_TRACE(plot);
        const std::string ours_file = (dir / ("ours" + std::to_string(index) + ".pbm")).string();
        ASSERT_EQ(run_job("\033E\033%0BIN;SP1;" + std::string(plot) + "\033%0A",
                          {"-sDEVICE=pbmraw", "-r300", "-sOutputFile=" + ours_file}),
                  0);
        const std::string in = file("plot" + std::to_string(index) + ".hpgl", std::string("IN;SP1;") + plot + "PU;");
        const std::string out = in + ".pbm";
        const std::string cmd = "timeout 60 " + tool + " -q -m pbm -d 300 -t -p 3 -f '" + out + "' '" + in +
                                "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        bitmap ours, theirs;
        ASSERT_TRUE(read_pbm(ours_file, &ours));
        ASSERT_TRUE(read_pbm(out, &theirs));
        int a[4], b[4];
        ASSERT_TRUE(ours.bbox(a));
        ASSERT_TRUE(theirs.bbox(b));
        EXPECT_NEAR(a[2] - a[0], b[2] - b[0], 4);
        EXPECT_NEAR(a[3] - a[1], b[3] - b[1], 4);
        const int dx = b[0] - a[0], dy = b[1] - a[1];
        EXPECT_EQ(unmatched(ours, theirs, dx, dy, 2), 0);
        EXPECT_EQ(unmatched(theirs, ours, -dx, -dy, 2), 0);
        ++index;
    }
}

}  // namespace
}  // namespace corvane::testing
