// PCL XL user streams: defined, run at two places, run in the other byte
// order, nested 33 deep, header errors, operators illegal inside a run,
// names by element size, streams that remove themselves while they run,
// and the error position inside a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pclxl/pxl_error.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_stream.h"
#include "pclxl/testing/pxl_instance_fixture.h"

namespace corvane {
namespace {

using testing::pxl_job;
using stream_bytes = std::vector<std::uint8_t>;

// A stored stream: its header line and its operators.
stream_bytes pxs_stream_body(const pxl_job& ops, const std::string& header = ") HP-PCL XL;2;0\n") {
    stream_bytes s(header.begin(), header.end());
    s.insert(s.end(), ops.data().begin(), ops.data().end());
    return s;
}

// BeginStream / ReadStream (in two blocks when long enough) / EndStream.
void pxs_define(pxl_job& j, const std::string& name, const stream_bytes& body) {
    j.string(name).attr(pxaStreamName).op(pxtBeginStream);
    const std::size_t half = body.size() / 2;
    const stream_bytes a(body.begin(), body.begin() + static_cast<long>(half));
    const stream_bytes b(body.begin() + static_cast<long>(half), body.end());
    j.ul(static_cast<std::uint32_t>(a.size())).attr(pxaStreamDataLength).op(pxtReadStream).data(a);
    j.ul(static_cast<std::uint32_t>(b.size())).attr(pxaStreamDataLength).op(pxtReadStream).data(b);
    j.op(pxtEndStream);
}

void pxs_exec(pxl_job& j, const std::string& name, bool wide = false) {
    j.string(name, wide).attr(pxaStreamName).op(pxtExecStream);
}

// A black box (x0, y0)-(x1, y1) in user units.
void pxs_box(pxl_job& j, int x0, int y0, int x1, int y1) {
    j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace);
    j.ub(0).attr(pxaGrayLevel).op(pxtSetBrushSource);
    j.box(pxt_uint16_box, {double(x0), double(y0), double(x1), double(y1)}).attr(pxaBoundingBox).op(pxtRectangle);
}

class PxlStreams : public testing::pxl_instance_fixture {
protected:
    // Session and page, the body, then the end of page and session; the
    // last result of the feed.
    int run_page(const std::function<void(pxl_job&)>& body, bool big_endian = false) {
        pxl_job j(big_endian);
        j.begin_session().begin_page();
        body(j);
        j.end_page().end_session();
        // Each run is a job of its own.
        pl_dnit_job(inst);
        pl_init_job(inst);
        return feed(stream(j, big_endian ? "( HP-PCL XL;2;0\n" : ") HP-PCL XL;2;0\n")).back();
    }
    bool ink(int x, int y) const { return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }
    // Inked pixels of the device rectangle [x0, x1) x [y0, y1).
    long ink_in(int x0, int y0, int x1, int y1) const {
        long n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += ink(x, y);
        return n;
    }
};

TEST_F(PxlStreams, AStoredStreamRunsAtTwoPlacesAndInTheOtherByteOrder) {
    // 600 units an inch on 300 dpi: (100, 100)-(200, 200) is device (50, 50)-(100, 100).
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        pxl_job ops;   // little-endian, run inside jobs of both orders
        pxs_box(ops, 100, 100, 200, 200);
        ASSERT_EQ(run_page([&](pxl_job& j) {
                      pxs_define(j, "Box", pxs_stream_body(ops));
                      pxs_exec(j, "Box");
                      j.ssp(600, 0).attr(pxaPageOrigin).op(pxtSetPageOrigin);
                      pxs_exec(j, "Box");
                  }, big),
                  0)
            << pxs->error_line;
        // Each box whole, and nothing else on the page (the fill rule may
        // take one more row or column at the far edges).
        EXPECT_EQ(ink_in(50, 50, 100, 100), 50 * 50);
        EXPECT_EQ(ink_in(350, 50, 400, 100), 50 * 50);
        EXPECT_EQ(ink_in(0, 0, md->width, md->height), ink_in(49, 49, 102, 102) + ink_in(349, 49, 402, 102));
    }
}

TEST_F(PxlStreams, AStreamRunningItselfRuns33DeepThenIsFull) {
    // Each level draws a 4-pixel box 8 pixels right of its caller's.
    pxl_job ops;
    ops.ssp(16, 0).attr(pxaPageOrigin).op(pxtSetPageOrigin);
    pxs_box(ops, 0, 100, 8, 108);
    pxs_exec(ops, "Self");
    const int code = run_page([&](pxl_job& j) {
        pxs_define(j, "Self", pxs_stream_body(ops));
        pxs_exec(j, "Self");
    });
    EXPECT_EQ(code, errorStreamNestingFull);
    int boxes = 0;
    for (int x = 0; x + 1 < md->width; ++x) boxes += ink(x + 1, 52) && !ink(x, 52);
    EXPECT_EQ(boxes, 33);
    EXPECT_EQ(pxs->stream_level, 0);
}

// Streams running streams multiply: the stored bytes a page runs are
// counted, every nested run at its whole size, and past the page's
// allowance (a budget of its own plus four times the bytes of the streams
// defined) ExecStream gives InternalOverflow.  A leaf draws a box 8 pixels
// right of the last; a tree runs the leaf 40 times.  With no budget of its
// own a page runs the tree and then as many leaves as the rest of four
// times the two streams' bytes holds, and each page has a new allowance.
TEST_F(PxlStreams, RunsOfAPageStayWithinItsAllowance) {
    pxl_job leaf_ops;
    leaf_ops.ssp(16, 0).attr(pxaPageOrigin).op(pxtSetPageOrigin);
    pxs_box(leaf_ops, 0, 100, 8, 108);
    const stream_bytes leaf = pxs_stream_body(leaf_ops);
    pxl_job tree_ops;
    for (int i = 0; i < 40; ++i) pxs_exec(tree_ops, "Leaf");
    const stream_bytes tree = pxs_stream_body(tree_ops);
    const auto boxes = [&] {
        int n = 0;
        for (int x = 0; x + 1 < md->width; ++x) n += ink(x + 1, 52) && !ink(x, 52);
        return n;
    };
    const auto define_both = [&](pxl_job& j) {
        pxs_define(j, "Leaf", leaf);
        pxs_define(j, "Tree", tree);
    };
    const std::size_t allowance = 4 * (leaf.size() + tree.size());
    const int leaves = static_cast<int>((allowance - tree.size()) / leaf.size());
    ASSERT_LT(leaves, 40);
    pxs->stream_bytes_budget = 0;
    EXPECT_EQ(run_page([&](pxl_job& j) {
                  define_both(j);
                  pxs_exec(j, "Tree");
              }),
              errorInternalOverflow);
    EXPECT_EQ(boxes(), leaves);
    EXPECT_EQ(pxs->stream_level, 0);
    const int per_page = static_cast<int>(allowance / leaf.size());
    EXPECT_EQ(run_page([&](pxl_job& j) {
                  define_both(j);
                  for (int i = 0; i < per_page; ++i) pxs_exec(j, "Leaf");
                  j.end_page().begin_page();
                  for (int i = 0; i < per_page; ++i) pxs_exec(j, "Leaf");
              }),
              0);
    EXPECT_EQ(pxs->stream_bytes_run, per_page * leaf.size());
    // A budget of its own lets the page run more.
    pxs->stream_bytes_budget = 4 * leaf.size();
    EXPECT_EQ(run_page([&](pxl_job& j) {
                  define_both(j);
                  for (int i = 0; i < per_page + 4; ++i) pxs_exec(j, "Leaf");
              }),
              0);
}

TEST_F(PxlStreams, HeadersNamesAndIllegalOperators) {
    pxl_job nothing;
    struct row {
        const char* what;
        std::function<void(pxl_job&)> body;
        int code;
    };
    pxl_job begin_inside;
    begin_inside.string("Z").attr(pxaStreamName).op(pxtBeginStream);
    const row rows[] = {
        {"binding", [&](pxl_job& j) { pxs_define(j, "S", pxs_stream_body(nothing, "X HP-PCL XL;2;0\n")); pxs_exec(j, "S"); },
         errorUnsupportedBinding},
        {"class name", [&](pxl_job& j) { pxs_define(j, "S", pxs_stream_body(nothing, ") HP-PCL XM;2;0\n")); pxs_exec(j, "S"); },
         errorUnsupportedClassName},
        {"short header", [&](pxl_job& j) { pxs_define(j, "S", pxs_stream_body(nothing, ") HP-PCL XL\n")); pxs_exec(j, "S"); },
         errorUnsupportedClassName},
        {"protocol", [&](pxl_job& j) { pxs_define(j, "S", pxs_stream_body(nothing, ") HP-PCL XL;4;0\n")); pxs_exec(j, "S"); },
         errorUnsupportedProtocol},
        {"no line feed", [&](pxl_job& j) { pxs_define(j, "S", pxs_stream_body(nothing, ") HP-PCL XL;3;0 comment")); pxs_exec(j, "S"); },
         errorIllegalStreamHeader},
        {"undefined", [&](pxl_job& j) { pxs_exec(j, "Nope"); }, errorStreamUndefined},
        {"remove undefined", [&](pxl_job& j) { j.string("Nope").attr(pxaStreamName).op(pxtRemoveStream); },
         errorStreamUndefined},
        // The key starts with the element size: ubyte "AB" is not uint16 0x4142.
        {"other element size", [&](pxl_job& j) { pxs_define(j, "AB", pxs_stream_body(nothing)); pxs_exec(j, "AB", true); },
         errorStreamUndefined},
        {"same element size", [&](pxl_job& j) { pxs_define(j, "AB", pxs_stream_body(nothing)); pxs_exec(j, "AB"); }, 0},
        {"removed", [&](pxl_job& j) {
             pxs_define(j, "R", pxs_stream_body(nothing));
             j.string("R").attr(pxaStreamName).op(pxtRemoveStream);
             pxs_exec(j, "R");
         }, errorStreamUndefined},
        {"BeginStream inside a run", [&](pxl_job& j) { pxs_define(j, "B", pxs_stream_body(begin_inside)); pxs_exec(j, "B"); },
         errorIllegalOperatorSequence},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run_page(r.body), r.code);
    }
    // RemoveStream belongs to a page.
    pl_dnit_job(inst);
    pl_init_job(inst);
    pxl_job j;
    j.begin_session().string("R").attr(pxaStreamName).op(pxtRemoveStream);
    EXPECT_EQ(feed(stream(j)).back(), errorIllegalOperatorSequence);
}

TEST_F(PxlStreams, StreamsRemovingOrReplacingThemselvesFinishTheirBytes) {
    // The stream removes its own entry, then draws: its bytes stay while
    // it runs and go with the run.
    pxl_job ops;
    ops.string("Me").attr(pxaStreamName).op(pxtRemoveStream);
    pxs_box(ops, 100, 100, 200, 200);
    ASSERT_EQ(run_page([&](pxl_job& j) {
                  pxs_define(j, "Me", pxs_stream_body(ops));
                  pxs_exec(j, "Me");
              }),
              0);
    EXPECT_EQ(ink_in(50, 50, 100, 100), 50 * 50);
    EXPECT_EQ(pl_dict_length(&pxs->stream_dict, false), 0);
    // Redefined, and left defined at the end of the session: nothing is kept.
    pxl_job other;
    pxs_box(other, 0, 0, 10, 10);
    ASSERT_EQ(run_page([&](pxl_job& j) {
                  pxs_define(j, "X", pxs_stream_body(ops));
                  pxs_define(j, "X", pxs_stream_body(other));
                  pxs_define(j, "Y", pxs_stream_body(other));
              }),
              0);
    EXPECT_EQ(pl_dict_length(&pxs->stream_dict, false), 0);
    // (The fixture's leak check covers the freed bytes.)
}

TEST_F(PxlStreams, AnErrorInsideARunReportsBothPositions) {
    pxl_job ops;
    ops.ub(1).attr(pxaPenWidth).op(pxtSetPenWidth);
    ops.ub(1).attr(pxaPenWidth).op(pxtSetPenWidth);
    ops.op(pxtEndSession);   // illegal inside a page
    const int code = run_page([&](pxl_job& j) {
        pxs_define(j, "E", pxs_stream_body(ops));
        pxs_exec(j, "E");
    });
    ASSERT_EQ(code, errorIllegalOperatorSequence);
    char line[px_error_line_size];
    px_error_message_line(line, 3, "KERNEL", code, pxli->st, pxs);
    EXPECT_STREQ(line, "    Operator:   EndSession\n");
    px_error_message_line(line, 4, "KERNEL", code, pxli->st, pxs);
    // BeginSession, OpenDataSource, BeginPage, 4 for the definition, ExecStream.
    EXPECT_STREQ(line, "    Position:   8;2\n");
}

// A stream may end the session and begin another; the runs that called it
// are still in progress, and the nesting they count stays: a stream run
// itself afterwards is still full after 33 levels.
TEST_F(PxlStreams, ASessionBegunInsideARunKeepsTheNestingCount) {
    pxl_job restart;
    restart.op(pxtCloseDataSource).op(pxtEndSession).begin_session();
    pxl_job outer;
    pxs_exec(outer, "Restart");
    pxl_job self;
    self.ssp(16, 0).attr(pxaPageOrigin).op(pxtSetPageOrigin);
    pxs_box(self, 0, 100, 8, 108);
    pxs_exec(self, "Self");
    pxl_job j;
    j.begin_session();
    pxs_define(j, "Restart", pxs_stream_body(restart));
    pxs_define(j, "Outer", pxs_stream_body(outer));
    pxs_exec(j, "Outer");   // two runs deep when the session restarts
    j.begin_page();
    pxs_define(j, "Self", pxs_stream_body(self));
    pxs_exec(j, "Self");
    j.end_page().end_session();
    pl_dnit_job(inst);
    pl_init_job(inst);
    EXPECT_EQ(feed(stream(j)).back(), errorStreamNestingFull);
    int boxes = 0;
    for (int x = 0; x + 1 < md->width; ++x) boxes += ink(x + 1, 52) && !ink(x, 52);
    EXPECT_EQ(boxes, 33);
    EXPECT_EQ(pxs->stream_level, 0);
}

}  // namespace
}  // namespace corvane
