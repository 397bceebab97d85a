// Files written by the PCL XL writer devices read back by the stream parser:
// pages with fills, curves, strokes with dashes, rectangles, clips, colours,
// raster operations and far points, a blank page and a page left open at
// close must parse to the end (the universal exit language sequence) with
// every operator accepted and no stray data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clip/fill_params.h"
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/fill/paint_dispatch.h"
#include "base/devices/pclxl/pclxl_device.h"
#include "base/path/path.h"
#include "base/stream/iodev.h"
#include "pclxl/testing/pxl_parser_fixture.h"

namespace corvane::testing {
namespace {

// Drives a copy of a PCL XL writer device through a fixed three-page job, then runs the bytes it
// wrote through the stream parser and checks the recorded operator calls. The write half closes
// the device before reading its file back, so the returned bytes include the end of the session.
// The parse half cuts off the text header and feeds the same body several times in different piece
// sizes, resetting the parser before each pass. Both halves share the fixture's test heap, whose
// leak check at TearDown covers the device, paths and dash pattern as well as the parser.
class pxl_written_stream_test : public pxl_parser_fixture {
protected:
    // Empty until the first job is written, which is how TearDown knows whether there is a file to
    // remove.
    std::string written_name;

    // Runs even when an ASSERT leaves the test early, so the file still goes. The base call must
    // stay: it releases the parser and checks the heap for leaks.
    void TearDown() override {
        if (!written_name.empty()) std::remove(written_name.c_str());
        pxl_parser_fixture::TearDown();
    }

    static kx_device_color wr_pure(kx_color_index c) {
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, c);
        return dc;
    }

    // Draws three pages on a copy of `proto` and returns the file.
    std::vector<std::uint8_t> write_job(const kx_device_pclxl& proto) {
        EXPECT_EQ(kq_iodev_init(env.mem()), 0);
        kx_device* d = nullptr;
        // The prototype is const and shared, so the file name and all page state go into a heap
        // copy.
        EXPECT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        auto* dev = static_cast<kx_device_pclxl*>(d);
        // A test may write several jobs: the last file goes at TearDown,
        // the ones before it here.
        if (!written_name.empty()) std::remove(written_name.c_str());
        // The process id and device name keep test processes running side by side, and the mono
        // and colour jobs, from writing to the same file.
        written_name = ::testing::TempDir() + "pxl_written_stream_" + std::to_string(::getpid()) +
                       "_" + proto.name + ".pxl";
        // The path has to fit this fixed array with its terminator, because reading back and
        // removal go by written_name.
        std::snprintf(dev->output_file_name, sizeof dev->output_file_name, "%s",
                      written_name.c_str());
        EXPECT_GE(kq_opendevice(dev), 0);

        kq_imager_state pis = kx_imager_state_template();
        pis.is_graphics_state = 0;
        pis.memory = env.mem();
        pis.ctm.xx = 1;
        pis.ctm.yy = 1;
        const bool rgb = proto.color_info.num_components == 3;
        const kx_device_color dark = wr_pure(rgb ? 0x204060 : 0x40);
        const kx_device_color black = wr_pure(0);
        // One unit in fixed-point coordinates, with 8 fraction bits: 100 * P is 25600, meaning
        // 100.
        constexpr fixed P = 256;

        // Builds a path, hands it to one drawing call and frees it before returning that call's
        // code, so a failed expectation on the code leaves no path segments on the heap.
        auto with_path = [&](auto build, auto use) {
            path p;
            kx_path_init_local(&p, env.mem());
            build(&p);
            const int code = use(&p);
            kx_path_free(&p, "test");
            return code;
        };
        const kx_fill_params even_odd{kx_rule_even_odd, {0, 0}, 1.0f};
        const kx_fill_params winding{kx_rule_winding_number, {0, 0}, 1.0f};

        // Page 1: a star filled even-odd, a curved shape, a dashed wide
        // stroke, rectangles, a far path and a far cursor.
        EXPECT_EQ(with_path(
                      [&](path* p) {
                          // Five crossing edges make a pentagram; its centre is wound twice, so
                          // the even-odd rule leaves it empty where the winding rule would fill
                          // it.
                          kx_path_add_point(p, 100 * P, 100 * P);
                          kx_path_add_line(p, 300 * P, 400 * P);
                          kx_path_add_line(p, 500 * P, 100 * P);
                          kx_path_add_line(p, 50 * P, 300 * P);
                          kx_path_add_line(p, 550 * P, 300 * P);
                          kx_path_close_subpath(p);
                      },
                      [&](path* p) {
                          return dev->procs.fill_path(dev, &pis, p, &even_odd, &dark, nullptr);
                      }),
                  0);
        EXPECT_EQ(with_path(
                      [&](path* p) {
                          kx_path_add_point(p, 1000 * P, 1000 * P);
                          kx_path_add_curve(p, 1100 * P, 900 * P, 1300 * P, 900 * P, 1400 * P,
                                            1000 * P);
                          // The second curve ends on the starting point (1000, 1000), so closing
                          // the subpath adds no visible edge.
                          kx_path_add_curve(p, 1500 * P, 1300 * P, 1100 * P, 1400 * P, 1000 * P,
                                            1000 * P);
                          kx_path_close_subpath(p);
                      },
                      [&](path* p) {
                          return dev->procs.fill_path(dev, &pis, p, &winding, &black, nullptr);
                      }),
                  0);
        kq_imager_state stroke_state = pis;
        stroke_state.line_params.half_width = 6;
        stroke_state.line_params.start_cap = stroke_state.line_params.end_cap =
            stroke_state.line_params.dash_cap = kq_cap_round;
        stroke_state.line_params.join = kq_join_bevel;
        kx_set_miter_limit(&stroke_state.line_params, 4);
        const float dashes[2] = {30, 10};
        // 30 on, 10 off, starting 5 into the pattern, so the first dash has 25 left.
        EXPECT_EQ(kx_set_dash(&stroke_state.line_params.dash_params, dashes, 2, 5, env.mem()), 0);
        const kx_stroke_params sp{1.0f, 0};
        EXPECT_EQ(with_path(
                      [&](path* p) {
                          kx_path_add_point(p, 2000 * P, 2000 * P);
                          // A zigzag of 60 short segments: x runs from 2007 to 2420 while y
                          // alternates between 2005 and 1995.
                          for (int i = 1; i <= 60; ++i)
                              kx_path_add_line(p, (2000 + 7 * i) * P, (2000 + (i % 2 ? 5 : -5)) * P);
                      },
                      [&](path* p) {
                          return dev->procs.stroke_path(dev, &stroke_state, p, &sp, &dark, nullptr);
                      }),
                  0);
        // Drops the pattern through the same allocator that set it, before the state goes out of
        // scope.
        kx_set_dash(&stroke_state.line_params.dash_params, nullptr, 0, 0, env.mem());
        EXPECT_EQ(dev->procs.fill_rectangle(dev, 10, 20, 300, 40, 0), 0);
        EXPECT_EQ(pclxl_setlogop(dev, 0x1CC, 0x1FF), 0);
        EXPECT_EQ(pclxl_dorect(dev, 3000 * P, 3000 * P, 3100 * P, 3050 * P, kx_path_type_clip), 0);
        // From here the path is written through the writer's own calls, in whole units rather than
        // fixed. Each lineto takes the previous point first, so the pairs must chain from call to
        // call.
        EXPECT_EQ(pclxl_beginpath(dev, kx_path_type_fill), 0);
        EXPECT_EQ(pclxl_moveto(dev, 0, 0, 100, 5000, kx_path_type_fill), 0);
        EXPECT_EQ(pclxl_lineto(dev, 100, 5000, 200, 5000, kx_path_type_fill), 0);
        // 40000 is beyond 32767, the largest sint16, which makes this the far path.
        EXPECT_EQ(pclxl_lineto(dev, 200, 5000, 40000, 5100, kx_path_type_fill), 0);
        EXPECT_EQ(pclxl_lineto(dev, 40000, 5100, 200, 5200, kx_path_type_fill), 0);
        EXPECT_EQ(pclxl_endpath(dev, kx_path_type_fill), 0);
        // 70000 does not fit even a uint16. This is the far cursor, a move with no line after it.
        EXPECT_EQ(pclxl_moveto(dev, 0, 0, 70000, 10, kx_path_type_fill), 0);
        EXPECT_EQ(pclxl_endpath(dev, kx_path_type_clip | kx_path_type_even_odd), 0);
        // The 2 is a copy count and must not add a page: the test still expects three pages in
        // all.
        EXPECT_EQ(dev->procs.output_page(dev, 2, 0), 0);
        // Page 2: blank.  Page 3: left open at close.
        EXPECT_EQ(dev->procs.output_page(dev, 1, 0), 0);
        // A single mark opens page 3, and no output_page follows, so closing the device has to end
        // the page for the EndPage count to reach 3.
        EXPECT_EQ(dev->procs.fill_rectangle(dev, 5, 5, 10, 10, 0), 0);
        EXPECT_EQ(kq_closedevice(dev), 0);
        rc_decrement(d, "test");
        kq_iodev_finit(env.mem());

        // Binary mode keeps newline bytes in the stream unchanged. If the file cannot be opened
        // the result is empty, and the caller's header search fails.
        std::ifstream in(written_name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string all = ss.str();
        return {all.begin(), all.end()};
    }
};

TEST_F(pxl_written_stream_test, WrittenFilesParseToTheEndWithEveryOperatorAccepted) {
    for (const kx_device_pclxl* proto : {&kq_pxlmono_device, &kq_pxlcolor_device}) {
        SCOPED_TRACE(proto->name);
        const std::vector<std::uint8_t> file = write_job(*proto);
        // The binary stream starts after the stream header line.
        const std::string text(file.begin(), file.end());
        // Searching, rather than expecting the header at offset 0, allows for text ahead of it.
        // Text and file match byte for byte, so offsets found in one hold in the other.
        const std::size_t header = text.find(") HP-PCL XL;1;1;");
        ASSERT_NE(header, std::string::npos);
        const std::size_t start = text.find('\n', header);
        ASSERT_NE(start, std::string::npos);
        const std::vector<std::uint8_t> body(file.begin() + static_cast<long>(start + 1), file.end());

        // Whole, in sevens, and in a repeating 1, 13, 64 whose first cuts fall after bytes 1, 14
        // and 78. Operators and their data get split across buffers, yet the same expectations
        // must hold.
        for (const std::vector<std::size_t>& pieces :
             std::vector<std::vector<std::size_t>>{{}, {7}, {1, 13, 64}}) {
            // This overload of feed does not reset the parser, unlike the one taking a pxl_job, so
            // state from the previous pass would carry over.
            reset(false);
            const px_run run = feed(body, pieces);
            // Feeding stops at the first nonzero code, so an earlier error shows up here as a
            // different value, and 0 would mean the input ran out first.
            EXPECT_EQ(run.code, -102);
            EXPECT_EQ(run.consumed, body.size());
            int pages = 0, ends = 0, paints = 0, rects = 0, clips = 0, lines = 0, curves = 0, scales = 0;
            for (const px_call& c : run.calls) {
                // The recorder writes this marker when data arrives under a tag other than that of
                // the latest call.
                EXPECT_EQ(c.attributes.find("(data without a call)"), std::string::npos);
                pages += c.tag == pxtBeginPage;
                ends += c.tag == pxtEndPage;
                paints += c.tag == pxtPaintPath;
                rects += c.tag == pxtRectangle;
                clips += c.tag == pxtSetClipRectangle || c.tag == pxtSetClipReplace;
                // Absolute and relative forms count alike, leaving the writer free to choose
                // either.
                lines += c.tag == pxtLinePath || c.tag == pxtLineRelPath;
                curves += c.tag == pxtBezierRelPath || c.tag == pxtBezierPath;
                scales += c.tag == pxtSetPageScale;
            }
            EXPECT_EQ(pages, 3);
            EXPECT_EQ(ends, 3);
            EXPECT_GE(paints, 3);
            EXPECT_GE(rects, 2);
            EXPECT_GE(clips, 2);
            EXPECT_GE(lines, 3);
            EXPECT_GE(curves, 1);
            EXPECT_EQ(scales, 4);   // the far path and the far cursor, each undone
            // Must be an ASSERT: with fewer than two calls, size() - 2 below would wrap around and
            // index out of range.
            ASSERT_GE(run.calls.size(), 3u);
            EXPECT_EQ(run.calls.front().tag, pxtBeginSession);
            EXPECT_EQ(run.calls[run.calls.size() - 2].tag, pxtCloseDataSource);
            EXPECT_EQ(run.calls.back().tag, pxtEndSession);
        }
    }
}

}  // namespace
}  // namespace corvane::testing
