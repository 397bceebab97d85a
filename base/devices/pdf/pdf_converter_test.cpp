// Tests of the masked-image converter: the forms a dump takes (background,
// coverage paths, rectangle pieces, a pattern-painted mask), the edge
// budget of the pieces, balanced q/Q, the size refusal, and masked images
// written below 1.3 drawn by poppler like the same images at 1.4 and like
// the samples they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_converter.h"
#include "base/devices/pdf/pdf_image.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/image/image3.h"
#include "base/image/image4.h"
#include "base/path/path.h"
#include "base/state/gstate.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// Draws into converters by hand and through typed images, then checks the content text they leave
// in the PDF. A test calls open_page, makes a converter, paints or fills it, takes a mark, dumps,
// and compares what since returns from that mark on. The open device, graphics state and kept
// colour spaces are shared fixture state that finish releases, so converters are dropped before it
// runs. The last test goes the whole way instead, from image rows to a closed file, a rendered
// page and a comparison of pixels.
class PdfConverter : public pdf_device_fixture {
protected:
    // Closes what the test left open before the base class takes down the environment that the
    // state and the colour spaces were allocated from.
    void TearDown() override {
        finish();
        pdf_device_fixture::TearDown();
    }
    // Starts with finish, so one test can open several documents in turn, each replacing the last.
    // The caller's setup runs after the defaults and can override them. Pages stay uncompressed
    // because the tests search the written operators as plain text.
    void open_page(const std::function<void(kx_device_pdf*)>& setup = {}) {
        finish();
        file = path("c.pdf");
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            if (setup) setup(d);
        });
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
        set_nonclient_dev_color(&black, 0);
        // The page is brought into stream context here, so the operators that open it are already
        // written when a test takes its first mark and do not show up in what since returns.
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    }
    // Releases colour spaces and graphics state while the device is still open, then closes it and
    // returns the whole file. The list and pgs are reset, so a second call does not free them
    // again; with no device open the result is an empty string.
    std::string finish() {
        for (kq_color_space* pcs : spaces) rc_decrement_cs(pcs, "test");
        spaces.clear();
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        if (!pdev) return {};
        EXPECT_GE(close_device(), 0);
        return pdft_slurp(file);
    }
    // Hands the caller's reference to the fixture. The colour space stays usable until the next
    // finish, which drops that reference, so a test must not release it as well.
    kq_color_space* keep(kq_color_space* pcs) {
        spaces.push_back(pcs);
        return pcs;
    }
    // A mark is the byte length of the output so far. It stays valid only within the current
    // document, as open_page starts another one.
    std::size_t mark() { return output_so_far().size(); }
    std::string since(std::size_t from) { return output_so_far().substr(from); }

    // A converter of w x h at (0, 0) with a mask, drawn by hand.
    pdf_lcvd_t* converter(int w, int h, bool with_mask = true) {
        // Starts from a null pointer, so the setup call allocates the converter itself. The last
        // argument turns off writing on close, which leaves the moment of the dump to the test.
        // The check is not fatal, hence the null test in the callers.
        kq_matrix m;
        kq_make_identity(&m);
        pdf_lcvd_t* cvd = nullptr;
        EXPECT_EQ(pdf_setup_masked_image_converter(pdev, env.mem(), &m, &cvd, with_mask, 0, 0, w,
                                                   h, false),
                  0);
        return cvd;
    }
    // Removal closes the raster and the mask but leaves the converter structure allocated, so it
    // is freed separately and last, from the allocator that converter() passed in.
    void drop(pdf_lcvd_t* cvd) {
        pdf_remove_masked_image_converter(pdev, cvd, true);
        kq_free_object(env.mem(), cvd, "test");
    }
    // Paints the raster (red) and the mask where `on(x, y)`.
    template <class F>
    void paint(pdf_lcvd_t* cvd, F on) {
        // Full red is encoded by the raster's own procedure, so the pixel value fits whatever
        // depth the writer has.
        const kx_color_value red[3] = {65535, 0, 0};
        const kx_color_index c = cvd->mdev.procs.encode_color(&cvd->mdev, red);
        for (int y = 0; y < cvd->mdev.height; ++y)
            for (int x = 0; x < cvd->mdev.width; ++x)
                if (on(x, y)) {
                    // Goes through the raster's procedure table one pixel at a time rather than
                    // writing bits directly, so that the installed fill also records the pixel in
                    // the mask. A failure leaves only this helper, not the test that called it.
                    ASSERT_EQ(cvd->mdev.procs.fill_rectangle(&cvd->mdev, x, y, 1, 1, c), 0);
                }
        // Set by hand, whatever the fills left in the flag, so that the dump treats the mask as
        // coverage still to be written.
        cvd->mask_is_empty = false;
    }
    // Counts plain substrings and moves on by one byte after each hit, so surrounding blanks
    // matter: " m " finds a rectangle's start but not a move that ends its line.
    static int count(const std::string& s, const std::string& what) {
        int n = 0;
        for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    }
    // q/Q balance of a content piece, and that it never goes negative.
    static bool balanced(const std::string& s) {
        int depth = 0;
        // An operator counts only when it stands alone between whitespace. The blank after it is
        // looked at but not consumed, so in "Q\nQ\n" the first newline can still serve as the
        // separator before the second Q.
        const std::regex token("(^|\\s)([qQ])(?=\\s)");
        for (auto it = std::sregex_iterator(s.begin(), s.end(), token); it != std::sregex_iterator(); ++it) {
            depth += (*it)[2] == "q" ? 1 : -1;
            // The total alone is not enough: "Q q" adds up to zero but closes a group that was
            // never opened, so the first negative depth fails.
            if (depth < 0) return false;
        }
        return depth == 0;
    }

    std::string file;
    kq_state* pgs = nullptr;
    // The pure colour 0 set in open_page, passed wherever a drawing call wants a device colour.
    kx_device_color black;
    std::vector<kq_color_space*> spaces;
};

// The rectangles of a dump in order, grouped by piece: (a, m, b, j).
struct pcv_rect {
    // Left column, top row, right column and bottom row, with the right and bottom ones exclusive:
    // "2 0 m 5 0 l 5 10 l 2 10 l h" becomes 2, 0, 5, 10 and covers columns 2 to 4 of rows 0 to 9.
    long a, m, b, j;
};
// Splits a dump at its clips: a piece is the text between an "n" that ends a line and the next "W
// n". Only rectangles with whole-number corners are recognised.
std::vector<std::vector<pcv_rect>> pcv_pieces(const std::string& out) {
    std::vector<std::vector<pcv_rect>> pieces;
    const std::regex rect("(-?\\d+) (-?\\d+) m (-?\\d+) (-?\\d+) l (-?\\d+) (-?\\d+) l (-?\\d+) (-?\\d+) l h\\n");
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = out.find("n\n", at);
        if (n == std::string::npos) break;
        const std::size_t w = out.find("W n\n", n);
        if (w == std::string::npos) break;
        const std::string body = out.substr(n + 2, w - n - 2);
        std::vector<pcv_rect> piece;
        for (auto it = std::sregex_iterator(body.begin(), body.end(), rect); it != std::sregex_iterator(); ++it)
            piece.push_back({std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[5]), std::stol((*it)[6])});
        if (!piece.empty()) pieces.push_back(piece);
        // Skips the four bytes of "W n" and its newline. Otherwise the n of this clip would be
        // taken for the start of the next piece.
        at = w + 4;
    }
    return pieces;
}

// A run counts as two edges, its start and its end. The byte 0xAA holds four runs of one pixel, at
// columns 0, 2, 4 and 6, so it gives 8 edges. With limit 5 the scan ends with count 4 at column 4,
// where the third run would begin; with limit 2 the first run is still taken whole and the scan
// stops at column 2.
TEST_F(PdfConverter, TheEdgeCountOfARow) {
    struct pcv_edge_case {
        const char* what;
        std::vector<std::uint8_t> row;
        int width, x0;
        std::int64_t limit;
        int x1;
        std::int64_t count;
    };
    const pcv_edge_case cases[] = {
        {"empty row", {0x00, 0x00}, 16, 0, 25, 16, 0},
        {"one run in the middle", {0x0F, 0xF0}, 16, 0, 25, 16, 2},
        {"a run to the row's end closes there", {0x00, 0xFF}, 16, 0, 25, 16, 2},
        {"a full row", {0xFF, 0xFF}, 16, 0, 25, 16, 2},
        {"four runs", {0xAA}, 8, 0, 25, 8, 8},
        {"limit 5: the third run would start at count 4", {0xAA}, 8, 0, 5, 4, 4},
        {"limit 2: one run, stop at the second", {0xAA}, 8, 0, 2, 2, 2},
        {"from x0 in the middle of a row", {0xAA}, 8, 4, 3, 6, 2},
    };
    for (const pcv_edge_case& c : cases) {
        // Both results start at -1, a value none of the cases expects, so an output left unwritten
        // is noticed.
        int x1 = -1;
        std::int64_t n = -1;
        max_subimage_width(c.width, c.row.data(), c.x0, c.limit, &x1, &n);
        EXPECT_EQ(x1, c.x1) << c.what;
        EXPECT_EQ(n, c.count) << c.what;
    }
}

// The converters share one open page, so each block takes its own mark and sees only its own
// output.
TEST_F(PdfConverter, ADumpTakesTheFormOfWhatItHolds) {
    open_page();
    // Background only: the whole raster, no clip.
    {
        pdf_lcvd_t* cvd = converter(8, 4, false);
        ASSERT_NE(cvd, nullptr);
        // Half the raster is painted, yet the flag alone decides the form: the image must cover
        // all 8 x 4 pixels without a clip.
        cvd->has_background = true;
        paint(cvd, [](int x, int) { return x < 4; });
        const std::size_t m = mark();
        ASSERT_EQ(pdf_dump_converted_image(pdev, cvd), 0);
        const std::string out = since(m);
        EXPECT_EQ(out.find("W n"), std::string::npos) << out;
        // A search from the end limited to position 0 is a starts-with test. The matrix comes
        // first, even as an identity, then the image placed 8 wide and 4 high with its rows
        // running downwards.
        EXPECT_EQ(out.rfind("1 0 0 1 0 0 cm\nq 8 0 0 -4 0 4 cm\nBI\n", 0), 0u) << out;
        EXPECT_TRUE(balanced(out)) << out;
        drop(cvd);
    }
    // Coverage given as paths: the paths, "W n" and one image.
    {
        pdf_lcvd_t* cvd = converter(8, 4);
        ASSERT_NE(cvd, nullptr);
        struct path p;
        ASSERT_EQ(kx_path_init_local(&p, env.mem()), 0);
        ASSERT_EQ(kx_path_add_point(&p, int2fixed(1), int2fixed(1)), 0);
        ASSERT_EQ(kx_path_add_line(&p, int2fixed(6), int2fixed(1)), 0);
        ASSERT_EQ(kx_path_add_line(&p, int2fixed(3), int2fixed(3)), 0);
        ASSERT_EQ(kx_path_close_subpath(&p), 0);
        // The mark is taken before fill_path, not before the dump, because the coverage path goes
        // into the output as soon as it is filled.
        const std::size_t m = mark();
        ASSERT_EQ(cvd->mdev.procs.fill_path(&cvd->mdev, pgs, &p, nullptr, &black, nullptr), 0);
        kx_path_free(&p, "test");
        EXPECT_FALSE(cvd->path_is_empty);
        ASSERT_EQ(pdf_dump_converted_image(pdev, cvd), 0);
        const std::string out = since(m);
        EXPECT_NE(out.find(" m\n"), std::string::npos) << out;
        const std::size_t h = out.find("h\nW n\n");
        ASSERT_NE(h, std::string::npos) << out;
        EXPECT_EQ(count(out, "W n"), 1) << out;
        // The image may be written inline or as an external object, so either operator is
        // accepted, but only one of the two and only once.
        EXPECT_EQ(count(out, "BI\n") + count(out, " Do\n"), 1) << out;
        EXPECT_TRUE(cvd->path_is_empty);
        drop(cvd);
    }
    // Every row equal: one piece, one rectangle a run, as tall as the mask.
    {
        pdf_lcvd_t* cvd = converter(32, 10);
        ASSERT_NE(cvd, nullptr);
        paint(cvd, [](int x, int) { return (x >= 2 && x < 5) || (x >= 10 && x < 20); });
        const std::size_t m = mark();
        ASSERT_EQ(pdf_dump_converted_image(pdev, cvd), 0);
        const std::string out = since(m);
        // Runs at columns 2 to 4 and 10 to 19 become rectangles ending at the exclusive columns 5
        // and 20. Both are 10 high, since the ten equal rows merge.
        EXPECT_NE(out.find("n\n2 0 m 5 0 l 5 10 l 2 10 l h\n10 0 m 20 0 l 20 10 l 10 10 l h\nW n\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(count(out, "W n"), 1) << out;
        EXPECT_EQ(out.find("Q q"), std::string::npos) << out;
        // The raster under it: whole rows make a piece as wide as the
        // raster.
        EXPECT_NE(out.find("W n\nq 32 0 0 -10 0 10 cm\nBI\n"), std::string::npos) << out;
        EXPECT_TRUE(balanced(out)) << out;
        drop(cvd);
    }
    // Nothing pending: nothing written.
    {
        pdf_lcvd_t* cvd = converter(8, 4);
        ASSERT_NE(cvd, nullptr);
        const std::size_t m = mark();
        ASSERT_EQ(pdf_dump_converted_image(pdev, cvd), 0);
        // A converter that was never drawn into must not even write its pending matrix.
        EXPECT_EQ(since(m), "");
        drop(cvd);
    }
}

// Rows equal in their pixels share a rectangle whatever the bytes after the
// last pixel hold (a clear sets the pixels only; the rest of each row is what
// the allocator left there).
TEST_F(PdfConverter, BytesAfterTheLastPixelDoNotSplitEqualRows) {
    open_page();
    pdf_lcvd_t* cvd = converter(13, 3);
    ASSERT_NE(cvd, nullptr);
    paint(cvd, [](int x, int) { return x >= 2 && x < 11; });
    kx_device_memory* mask = cvd->mask;
    // Thirteen pixels need two bytes a row, the second using only its top five bits. This check
    // must hold before the second byte of row 1 is touched below.
    ASSERT_GE(mask->raster, 2u);
    // Row 1: the three bits after pixel 12 set, and every later byte.
    mask->line_ptrs[1][1] |= 0x07;
    for (std::uint32_t i = 2; i < mask->raster; ++i) mask->line_ptrs[1][i] = 0xa5;
    const std::size_t m = mark();
    ASSERT_EQ(pdf_dump_converted_image(pdev, cvd), 0);
    const std::string out = since(m);
    // One rectangle from row 0 to row 3 shows that the altered row 1 still compares equal to its
    // neighbours.
    EXPECT_NE(out.find("n\n2 0 m 11 0 l 11 3 l 2 3 l h\nW n\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, " m "), 1) << out;
    EXPECT_TRUE(balanced(out)) << out;
    drop(cvd);
}

// A row with more runs than a piece may hold is cut along the row into
// pieces of at most the budget's edges; together they hold every run.
TEST_F(PdfConverter, LongRowsAreCutIntoPiecesWithinTheBudget) {
    // The budget is the most edges a piece may have: a quarter of max_clip, with values below 100
    // taken as 100. So 50 and 100 both give 25, 200 gives 50 and 12000 gives 3000.
    struct pcv_budget_case {
        std::int64_t max_clip;
        std::int64_t budget;
    };
    const pcv_budget_case cases[] = {{50, 25}, {100, 25}, {200, 50}, {12000, 3000}};
    // Holds the output for 50 until the case for 100 is compared with it, so 50 has to stay ahead
    // of 100 in the table.
    std::string at_50;
    for (const pcv_budget_case& c : cases) {
        open_page([&](kx_device_pdf* d) { d->MaxClipPathSize = c.max_clip; });
        const int w = 160, h = 3;
        pdf_lcvd_t* cvd = converter(w, h);
        ASSERT_NE(cvd, nullptr);
        // Rows 0 and 1: 40 runs of 2 pixels; row 2: one run.
        paint(cvd, [](int x, int y) { return y < 2 ? x % 4 < 2 : x >= 30 && x < 90; });
        const std::size_t m = mark();
        ASSERT_EQ(pdf_dump_converted_image(pdev, cvd), 0);
        const std::string out = since(m);
        if (c.max_clip == 50) at_50 = out;
        if (c.max_clip == 100) {
            EXPECT_EQ(out, at_50) << "below 100 behaves as 100";
        }
        EXPECT_TRUE(balanced(out)) << c.max_clip;
        const auto pieces = pcv_pieces(out);
        // If the parser missed a clip, the checks below would pass over it unseen, so the number
        // of pieces must match the number of clip operators.
        EXPECT_EQ(static_cast<int>(pieces.size()), count(out, "W n")) << c.max_clip;
        std::set<std::pair<long, long>> covered;   // (row, column)
        for (const auto& piece : pieces) {
            EXPECT_LE(static_cast<std::int64_t>(piece.size()) * 2, c.budget) << c.max_clip;
            for (const pcv_rect& r : piece)
                for (long y = r.m; y < r.j; ++y)
                    for (long x = r.a; x < r.b; ++x) covered.insert({y, x});
        }
        std::set<std::pair<long, long>> want;
        for (long y = 0; y < h; ++y)
            for (long x = 0; x < w; ++x)
                if (y < 2 ? x % 4 < 2 : x >= 30 && x < 90) want.insert({y, x});
        // The sets must be equal, so a pixel clipped in by mistake fails the test just as a lost
        // one does.
        EXPECT_TRUE(covered == want) << c.max_clip << ": " << covered.size() << " of " << want.size();
        if (c.budget == 25) {
            // 12 runs a piece (24 edges); a row cut along its length is a
            // piece of its own (rows 0 and 1 are equal but not grouped).
            EXPECT_GT(pieces.size(), 3u) << out;
            EXPECT_EQ(pieces[0].size(), 12u);
            EXPECT_EQ(pieces[0][0].j, 1);
            // The piece's raster part is its columns widened by a pixel.
            EXPECT_NE(out.find("W n\nq 49 0 0 -2 0 2 cm\n"), std::string::npos) << out;
        }
        if (c.budget == 3000) {
            EXPECT_EQ(pieces.size(), 1u) << out;
        }
        drop(cvd);
    }
}

// A piece that cannot be written stops the dump with its error, and the
// clip groups it opened are closed.
TEST_F(PdfConverter, APieceThatFailsStopsTheDumpBalanced) {
    // The small limit cuts the 40 runs of a row into several pieces, so pieces are still waiting
    // when the first one fails.
    open_page([](kx_device_pdf* d) { d->MaxClipPathSize = 50; });
    pdf_lcvd_t* cvd = converter(160, 2);
    ASSERT_NE(cvd, nullptr);
    kq_make_translation(10, 10, &cvd->m);
    paint(cvd, [](int x, int) { return x % 4 < 2; });
    // The writer's pixels become two bytes: no device space has two
    // components, so writing the raster part of the first piece fails.
    const int depth = pdev->color_info.depth;
    pdev->color_info.depth = 16;
    const std::size_t m = mark();
    // The check is not fatal, so the next line restores the depth even when it fails; the rest of
    // the dump, the drop and the closing of the device need the real value.
    EXPECT_EQ(pdf_dump_converted_image(pdev, cvd), kq_error_rangecheck);
    pdev->color_info.depth = depth;
    const std::string out = since(m);
    // A single clip means that the dump did not go on to the remaining pieces after the error.
    EXPECT_EQ(count(out, "W n"), 1) << out;
    EXPECT_TRUE(balanced(out)) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "Q\nQ\n") << out;
    drop(cvd);
}

// A pattern-accumulating stand-in for the writer's pattern management: the
// cell becomes a Pattern resource through the writer's substream.
pdf_resource_t* pcv_pattern_res = nullptr;
// Answers the steps of accumulating a pattern: 0 says it is supported, 1 opens the cell's stream,
// 2 closes it and 3 makes the finished pattern usable on the page. A positive result means
// handled, and 0 means the query is not known here.
int pcv_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance*, int query) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    switch (query) {
        case 0:
            return 1;
        case 1: {
            // Leaves the new resource in the global that query 3 and the test read later. Query 1
            // therefore has to come first, and only one pattern can be in progress.
            const int code = pdf_enter_substream(pdev, rt_pattern, id, &pcv_pattern_res, true, false);
            if (code < 0) return code;
            return cos_dict_put_c_strings(cos_stream_dict(pcv_pattern_res->object), "/PatternType", "1") < 0 ? -1 : 1;
        }
        case 2:
            return pdf_exit_substream(pdev) < 0 ? -1 : 1;
        case 3:
            // The pattern must be listed among the resources of the content that names it, or the
            // colour operator would refer to an unknown name.
            pcv_pattern_res->where_used |= pdev->used_mask;
            return pdf_add_resource(pdev, pdev->substream_resources, "/Pattern", pcv_pattern_res) < 0 ? -1 : 1;
        default:
            return 0;
    }
}

TEST_F(PdfConverter, WithPatternImagemaskTheMaskIsPaintedWithTheRasterAsPattern) {
    open_page([](kx_device_pdf* d) { d->PatternImagemask = 1; });
    // Replaced on the open device before the converter exists, so the dump finds this procedure
    // when it asks for a pattern.
    pdev->procs.pattern_manage = pcv_pattern_manage;
    pdf_lcvd_t* cvd = converter(16, 4);
    ASSERT_NE(cvd, nullptr);
    kq_make_translation(100, 200, &cvd->m);
    paint(cvd, [](int x, int y) { return (x + y) % 3 == 0; });
    const std::size_t m = mark();
    ASSERT_EQ(pdf_dump_converted_image(pdev, cvd), 0);
    const std::string out = since(m);
    EXPECT_TRUE(cvd->mask_is_empty);
    // The pattern is selected, the matrix written, then the image mask
    // follows with no colour operator in between.
    const std::regex form("/R\\d+ cs /R(\\d+) scn 1 0 0 1 100 200 cm\\nq 16 0 0 -4 0 4 cm\\nBI\\n/IM true\\n");
    std::smatch got;
    ASSERT_TRUE(std::regex_search(out, got, form)) << out;
    EXPECT_EQ(std::stol(got[1]), pdf_resource_id(pcv_pattern_res));
    // A fill colour set after scn would replace the pattern, and the mask would be painted in a
    // flat colour.
    EXPECT_EQ(out.find(" rg"), std::string::npos) << out;
    EXPECT_EQ(out.find(" g\n"), std::string::npos) << out;
    drop(cvd);
    // The file is complete only once the device is closed, so the pattern's stream is looked for
    // here and not in the page output above.
    const std::string pdf = finish();
    // The cell holds the raster: an RGB image painted in the pattern's stream.
    const std::size_t at = pdf.find("/PatternType 1");
    ASSERT_NE(at, std::string::npos) << pdf;
    // Searched from the pattern's dictionary onwards. The abbreviated key belongs to an inline
    // image, here the raster with 8 bits a component inside the cell.
    EXPECT_NE(pdf.find("/BPC 8", at), std::string::npos);
    if (pdft_have("qpdf")) {
        EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0);
    }
}

TEST_F(PdfConverter, ARasterBeyondWhatItCanHoldIsRefusedBeforeAllocation) {
    open_page();
    kq_matrix m;
    kq_make_identity(&m);
    pdf_lcvd_t* cvd = nullptr;
    // 20000 x 20000 at 24 bits: 1.2 GB.
    EXPECT_EQ(pdf_setup_masked_image_converter(pdev, env.mem(), &m, &cvd, true, 0, 0, 20000, 20000,
                                               false),
              kq_error_vmerror);
    // The refusal leaves the caller's pointer null, so there is nothing to drop.
    EXPECT_EQ(cvd, nullptr);
    // An empty raster is a range error, distinct from the memory error for one that is too large.
    EXPECT_EQ(pdf_setup_masked_image_converter(pdev, env.mem(), &m, &cvd, true, 0, 0, 0, 10, false),
              kq_error_rangecheck);
    // A colour-key image of that size at 1.2 goes to the library instead.
    open_page([](kx_device_pdf* d) { d->CompatibilityLevel = 1.2; });
    kq_image4_t keyed;
    kq_image4_t_init(&keyed, keep(kq_cspace_new_DeviceRGB(env.mem())));
    keyed.Width = 20000;
    keyed.Height = 20000;
    keyed.BitsPerComponent = 8;
    keyed.ImageMatrix = {20000 / 100.0f, 0, 0, -20000 / 100.0f, 0, 20000};
    keyed.color_key[0] = keyed.color_key[1] = 0;
    keyed.color_key[2] = keyed.color_key[3] = 0;
    keyed.color_key[4] = keyed.color_key[5] = 0;
    kx_image_enum_common_t* info = nullptr;
    ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, &keyed, nullptr, &black, nullptr,
                                         env.mem(), &info),
              0);
    ASSERT_NE(info, nullptr);
    // The same size that the setup call refuses must not make the image fail: it begins normally
    // with another set of procedures, and can be ended without any rows sent.
    EXPECT_NE(info->procedures, &pdf_image_cvd_enum_procs);
    EXPECT_GE(kx_image_end(info, 0), 0);
}


// Masked images, written below 1.3 through the converter and at 1.4 as PDF
// masked images, drawn by poppler: at the centre of every sample the page
// shows the sample's colour where the mask lets it through and white
// elsewhere, at both levels.
struct pcv_masked_case {
    const char* what;
    // The value 103 is used as well. It selects the soft mask case, built as a kq_image3x_t with 8
    // mask bits a sample.
    int type;          // 3 or 4
    int mask_scale;    // ImageType 3: mask samples a data sample (each way)
    std::int64_t max_clip;
    bool pattern_imagemask = false;   // below 1.3 through a pattern, not clips
};

// Runs each case at both levels through the same steps: open a page, begin the image, feed its
// rows, close the file, check which constructs it contains, render it and compare the samples.
TEST_F(PdfConverter, MaskedImagesBelow13DrawLikeTheSameImagesAt14) {
    if (!pdft_have("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    const pcv_masked_case cases[] = {
        {"colour key", 4, 1, 12000},
        {"colour key, long rows cut into pieces", 4, 1, 50},
        {"separate mask", 3, 1, 12000},
        {"mask twice as fine", 3, 2, 12000},
        {"separate mask, long rows cut into pieces", 3, 1, 50},
        {"soft mask (1.4 only)", 103, 1, 12000},
        {"colour key as a mask painted through a pattern", 4, 1, 12000, true},
        {"separate mask painted through a pattern", 3, 1, 12000, true},
        {"mask twice as fine, painted through a pattern", 3, 2, 12000, true},
    };
    const int w = 24, h = 12;
    // Over 24 x 12 samples red runs from 0 to 230, green from 40 to 205 and blue from 85 to 200.
    // So no sample looks like the white page, and none equals the key colour 255, 255, 0.
    auto colour = [](int x, int y, int k) {
        const int v[3] = {x * 10, 40 + y * 15, 200 - x * 5};
        return v[k];
    };
    // Data samples the mask (or key) lets through.
    auto shown = [](int x, int y) { return (x + 2 * y) % 3 != 0 && !(x > 15 && y < 4); };
    for (const pcv_masked_case& c : cases) {
        for (const double level : {1.2, 1.4}) {
            if (c.type == 103 && level < 1.4) continue;
            const std::string what = std::string(c.what) + (level < 1.3 ? " at 1.2" : " at 1.4");
            open_page([&](kx_device_pdf* d) {
                d->CompatibilityLevel = level;
                d->MaxClipPathSize = c.max_clip;
                d->PatternImagemask = c.pattern_imagemask;
            });
            kq_color_space* rgb = keep(kq_cspace_new_DeviceRGB(env.mem()));
            // One sample covers one unit, and image row 0 starts at page height 792. The image
            // therefore sits in the top left corner that is cropped out of the rendered page
            // below.
            const kq_matrix im{1, 0, 0, -1, 0, static_cast<float>(792)};
            std::vector<std::uint8_t> data(static_cast<std::size_t>(w) * h * 3);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 3; ++k)
                        data[(static_cast<std::size_t>(y) * w + x) * 3 + k] = static_cast<std::uint8_t>(
                            c.type == 4 && !shown(x, y) ? (k == 2 ? 0 : 255) : colour(x, y, k));
            kx_image_enum_common_t* info = nullptr;
            if (c.type == 4) {
                kq_image4_t keyed;
                kq_image4_t_init(&keyed, rgb);
                keyed.Width = w;
                keyed.Height = h;
                keyed.BitsPerComponent = 8;
                keyed.ImageMatrix = im;
                // As a range, the key holds a lowest and a highest value for each component, here
                // 255 to 255, 255 to 255 and 0 to 0, which matches exactly the colour stored for
                // hidden samples.
                keyed.color_key_is_range = 1;
                const std::uint32_t key[6] = {255, 255, 255, 255, 0, 0};
                std::memcpy(keyed.color_key, key, sizeof key);
                ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, &keyed, nullptr, &black,
                                                     nullptr, env.mem(), &info),
                          0);
                ASSERT_NE(info, nullptr);
                EXPECT_EQ(info->procedures == &pdf_image_cvd_enum_procs,
                          level < 1.3 && !c.pattern_imagemask)
                    << what;
                const std::uint8_t* planes[1] = {data.data()};
                ASSERT_GE(kx_image_data(info, planes, 0, static_cast<std::uint32_t>(w * 3), h), 0);
            } else {
                const bool soft = c.type == 103;
                const int mw = w * c.mask_scale, mh = h * c.mask_scale;
                // A soft mask takes a byte a sample; a 1-bit mask is rounded up to whole bytes, so
                // 24 samples take 3 bytes and 48 take 6.
                const int mraster = soft ? mw : (mw + 7) / 8;
                std::vector<std::uint8_t> mask(static_cast<std::size_t>(mraster) * mh, 0);
                // A 1-bit mask with Decode [0 1]: 0 paints; a soft mask:
                // 255 opaque, 0 clear.
                for (int y = 0; y < mh; ++y) {
                    for (int x = 0; x < mw; ++x) {
                        // Dividing by the scale finds the data sample under a mask sample: at
                        // scale 2, mask sample (5, 3) belongs to data sample (2, 1).
                        const bool on = shown(x / c.mask_scale, y / c.mask_scale);
                        if (soft) {
                            mask[static_cast<std::size_t>(y) * mraster + x] = on ? 255 : 0;
                        } else if (!on) {
                            mask[static_cast<std::size_t>(y) * mraster + x / 8] |=
                                static_cast<std::uint8_t>(0x80 >> (x % 8));
                        }
                    }
                }
                kq_image3_t masked;
                kq_image3x_t soft_masked;
                kq_data_image_t* md;
                const kq_image_common_t* pic;
                if (soft) {
                    kq_image3x_t_init(&soft_masked, rgb);
                    soft_masked.masks[0].interleave_type = interleave_separate_source;
                    md = &soft_masked.masks[0].mask_dict;
                    pic = &soft_masked;
                    soft_masked.Width = w;
                    soft_masked.Height = h;
                    soft_masked.BitsPerComponent = 8;
                    soft_masked.ImageMatrix = im;
                } else {
                    kq_image3_t_init(&masked, rgb, interleave_separate_source);
                    md = &masked.mask_dict;
                    pic = &masked;
                    masked.Width = w;
                    masked.Height = h;
                    masked.BitsPerComponent = 8;
                    masked.ImageMatrix = im;
                }
                md->Width = mw;
                md->Height = mh;
                md->BitsPerComponent = soft ? 8 : 1;
                md->Decode[0] = 0;
                md->Decode[1] = 1;
                // Scaled together with the mask's size, so that mask and data cover the same area.
                // At scale 2 page height 780 maps to mask row 1584 - 1560 = 24, the mask's full
                // height, as it maps to row 12 of the data.
                md->ImageMatrix = {static_cast<float>(c.mask_scale), 0, 0,
                                   static_cast<float>(-c.mask_scale), 0,
                                   static_cast<float>(792 * c.mask_scale)};
                ASSERT_EQ(kdev_pdf_begin_typed_image(pdev, pgs, nullptr, pic, nullptr, &black,
                                                     nullptr, env.mem(), &info),
                          0);
                ASSERT_NE(info, nullptr);
                int mrow = 0, prow = 0;
                // Mask and data rows are interleaved as the image asks for them, which lets a mask
                // twice as fine receive two rows for each data row. The guard bounds the loop
                // should neither plane be wanted any more.
                for (int guard = 0; guard < 10 * (mh + h); ++guard) {
                    std::uint8_t wanted[2] = {0, 0};
                    kx_image_planes_wanted(info, wanted);
                    kx_image_plane pl[2] = {};
                    const bool give_mask = wanted[0] && mrow < mh;
                    const bool give_pixel = wanted[1] && prow < h;
                    // A plane that is not wanted, or has run out of rows, keeps its zeroed entry
                    // with no data.
                    if (give_mask) pl[0] = {mask.data() + static_cast<std::size_t>(mrow) * mraster, 0,
                                            static_cast<std::uint32_t>(mraster)};
                    if (give_pixel) pl[1] = {data.data() + static_cast<std::size_t>(prow) * w * 3, 0,
                                             static_cast<std::uint32_t>(w * 3)};
                    int used = 0;
                    const int code = kx_image_plane_data_rows(info, pl, 1, &used);
                    ASSERT_GE(code, 0) << what;
                    if (give_mask) ++mrow;
                    if (give_pixel) ++prow;
                    if (code > 0 || (mrow >= mh && prow >= h)) break;
                }
            }
            ASSERT_GE(kx_image_end(info, 1), 0) << what;
            const std::string pdf = finish();
            if (level < 1.3 && c.pattern_imagemask) {
                EXPECT_EQ(pdf.find("/Mask"), std::string::npos) << what;
                // A separate mask (or the key made one): the data is the
                // one cell of a pattern painted through it.
                EXPECT_NE(pdf.find("/PatternType 1"), std::string::npos) << what;
                EXPECT_NE(pdf.find("/ImageMask true"), std::string::npos) << what;
            } else if (level < 1.3) {
                EXPECT_EQ(pdf.find("/Mask"), std::string::npos) << what;
                EXPECT_NE(pdf.find("W n"), std::string::npos) << what;
            } else {
                EXPECT_NE(pdf.find(c.type == 103 ? "/SMask" : "/Mask"), std::string::npos) << what;
            }
            if (pdft_have("qpdf")) {
                EXPECT_EQ(pdft_run("qpdf --check '" + file + "'").first, 0) << what;
            }
            // At 360 dots an inch a unit is 5 pixels, so 24 x 12 samples fill the 120 x 60 crop
            // exactly. Smoothing is off so that edge pixels are not blended with their neighbours.
            const auto r = pdft_run("pdftoppm -r 360 -aa no -aaVector no -x 0 -y 0 -W 120 -H 60 '" +
                                    file + "' '" + dir + "/m'");
            ASSERT_EQ(r.first, 0) << what << r.second;
            EXPECT_EQ(r.second, "") << what;
            const std::string ppm = pdft_slurp(dir + "/m-1.ppm");
            ASSERT_GE(ppm.size(), static_cast<std::size_t>(120 * 60 * 3)) << what;
            // The pixels are the last 120 * 60 * 3 = 21600 bytes of the file, so cutting from the
            // end avoids parsing the header.
            const std::string page = ppm.substr(ppm.size() - static_cast<std::size_t>(120 * 60 * 3));
            int wrong = 0;
            std::string first_wrong;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    for (int k = 0; k < 3; ++k) {
                        const int want = shown(x, y) ? colour(x, y, k) : 255;
                        // The middle of a 5 x 5 block is 2 pixels in from its corner: sample (3,
                        // 2) is read at pixel (17, 12), which is byte (12 * 120 + 17) * 3 = 4371
                        // for red.
                        const int got = static_cast<unsigned char>(
                            page[((static_cast<std::size_t>(5 * y + 2) * 120) + 5 * x + 2) * 3 + k]);
                        // A difference of up to 2 is let through for rounding in colour
                        // conversion. It cannot hide a wrong mask, because each visible sample
                        // differs from white by at least 25 in red alone.
                        if (std::abs(got - want) > 2) {
                            if (first_wrong.empty())
                                first_wrong = std::to_string(x) + "," + std::to_string(y) + ": got " +
                                              std::to_string(got) + " want " + std::to_string(want);
                            ++wrong;
                        }
                    }
                }
            }
            EXPECT_EQ(wrong, 0) << what << " first " << first_wrong;
        }
    }
}

}  // namespace
}  // namespace corvane
