// Whole HP-GL/2 jobs through the job driver onto 1-bit pages (pbmraw at
// 50 dpi): plots that once hung, drew the tail of a name, swallowed the next
// job, ended with an error, or printed nothing; and, through an instance fed
// as the driver feeds it, plots cut at every byte of a stretch and into
// random buffer sizes, which must print the pages the uncut plot prints.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/devices/pnm/pnm_device.h"
#include "base/memory/retrying.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_fixture.h"
#include "pcl/testing/pcl_page_runner.h"

namespace corvane::testing {
namespace {

// One printed page: its size and bits, 1 = ink.
struct page {
    int w = 0, h = 0;
    std::vector<std::uint8_t> bits;
    bool ink(int x, int y) const { return bits[std::size_t(y) * w + x] != 0; }
    long count() const
    {
        long n = 0;
        for (std::uint8_t b : bits)
            n += b;
        return n;
    }
    // x0, y0, x1, y1 of the ink, inclusive; false when there is none.
    bool box(int b[4]) const
    {
        b[0] = w, b[1] = h, b[2] = -1, b[3] = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (ink(x, y)) {
                    b[0] = std::min(b[0], x), b[1] = std::min(b[1], y);
                    b[2] = std::max(b[2], x), b[3] = std::max(b[3], y);
                }
        return b[2] >= 0;
    }
};

bool read_page(const std::filesystem::path& file, page* out)
{
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    in >> magic;
    if (magic != "P4")
        return false;
    auto skip = [&] {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string line;
            std::getline(in, line);
            in >> std::ws;
        }
    };
    skip();
    in >> out->w;
    skip();
    in >> out->h;
    in.get();
    if (!in || out->w <= 0 || out->h <= 0)
        return false;
    const int row = (out->w + 7) / 8;
    std::vector<std::uint8_t> data(std::size_t(row) * out->h);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    out->bits.assign(std::size_t(out->w) * out->h, 0);
    for (int y = 0; y < out->h; ++y)
        for (int x = 0; x < out->w; ++x)
            out->bits[std::size_t(y) * out->w + x] = (data[std::size_t(y) * row + x / 8] >> (7 - x % 8)) & 1;
    return bool(in);
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string plot(const std::string& body) { return "\033E\033%0BIN;SP1;" + body + "\033%0A\033E"; }

class hpgl_job_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pcl_driver_fixture::SetUp());
        use_modules_with(nullptr);   // the interpreter's own modules
        pl_install_resident_font_probe(env.mem());
        devices = pbm_devices;
    }
    void TearDown() override
    {
        pl_install_resident_font_probe(nullptr);
        pcl_driver_fixture::TearDown();
    }
    // Runs the files as one run of the program; the result and the pages.
    int run_files(const std::vector<std::string>& jobs, std::vector<page>* pages)
    {
        static int run_number = 0;
        const std::string prefix = "run" + std::to_string(++run_number) + "-";
        std::vector<std::string> args = {"-dNOPAUSE", "-sDEVICE=pbmraw", "-r50",
                                         "-sOutputFile=" + (dir / (prefix + "%d.pbm")).string()};
        int index = 0;
        for (const std::string& job : jobs)
            args.push_back(file(prefix + "job" + std::to_string(index++), job));
        const int code = run_pcl(args);
        pages->clear();
        for (int i = 1;; ++i) {
            const std::filesystem::path p = dir / (prefix + std::to_string(i) + ".pbm");
            if (!std::filesystem::exists(p))
                break;
            page pg;
            EXPECT_TRUE(read_page(p, &pg)) << p;
            pages->push_back(pg);
        }
        return code;
    }
    std::vector<page> pages_of(const std::string& job, int expected_code = 0)
    {
        std::vector<page> pages;
        EXPECT_EQ(run_files({job}, &pages), expected_code);
        return pages;
    }

    const kx_device* const pbm_devices[2] = {&kq_pbmraw_device, nullptr};
};

// A number after ':' or '>' in PE that is cut by the end of the input
// window goes on in the next window: the job ends and draws its line.
TEST_F(hpgl_job_test, EncodedPolylineNumbersLongerThanTheWindowEnd)
{
    // 0xC1 ends a number of value 2 (pen 1), 0xBF one of value 0 (no
    // fraction bits); '?' is a zero digit that does not end the number.
    const std::string line = "PA0,0;PD1000,1000;";
    const std::vector<page> short_plot = pages_of(plot("PE:\xC1;" + line));
    ASSERT_EQ(short_plot.size(), 1u);
    ASSERT_GT(short_plot[0].count(), 0);
    for (const std::string& body : {"PE:" + std::string(8300, ' ') + "\xC1;" + line,
                                    "PE>" + std::string(10000, '?') + "\xBF;" + line,
                                    "PE>" + std::string(20000, '\t') + "\xBF;" + line}) {
        SCOPED_TRACE(body.substr(0, 3));
        const std::vector<page> pages = pages_of(plot(body));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].bits, short_plot[0].bits);
    }
}

// BP's quoted name is skipped whole, however long: the commands written
// inside it draw nothing, as with a short name.
TEST_F(hpgl_job_test, LongQuotedNameIsNotRunAsCommands)
{
    for (const int n : {1, 700, 2000}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(pages_of(plot("BP1,\"" + repeat("PA0,0;PD4000,4000;PU;", n) + "\",2,1;PU;")).empty());
        // The pairs after the name are still read as BP's.
        EXPECT_TRUE(pages_of(plot("BP1,\"" + repeat("x", n * 20) + "\",2,1,1,\"PD9,9;\";PU;")).empty());
    }
}

// An unterminated label ends with its job: the next file's page prints as
// it prints alone, and so does a job after a universal exit in the same
// stream, whose exit and PJL line are not drawn as label text.
TEST_F(hpgl_job_test, UnterminatedLabelEndsWithItsJob)
{
    const std::string cut = "\033E\033%0BIN;SP1;PA1000,1000;LBabc";
    // The next job: a plain PCL page (a filled rule, so that it needs no
    // fonts).
    const std::string text = "\033E\033*p300x300Y\033*c300a200b0P\f";
    const std::vector<page> alone = pages_of(text);
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_GT(alone[0].count(), 0);

    std::vector<page> pages;
    EXPECT_EQ(run_files({cut, text}, &pages), 0);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].bits, alone[0].bits);

    pages = pages_of(cut + "\033%-12345X@PJL ENTER LANGUAGE=PCL\r\n" + text);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].bits, alone[0].bits);
}

// A plot size beyond what an int holds collapses the plot along that axis
// towards its origin; it neither overflows nor mirrors it.  (The checked
// build also traps a float conversion that overflows.)
TEST_F(hpgl_job_test, HugePlotSizeIsClamped)
{
    const struct {
        const char* command;
        const char* line;   // along the collapsed axis
        bool horizontal;
    } cases[] = {{"\033*c99999999K", "PA1000,1000;PD9000,1000;", true},
                 {"\033*c99999999L", "PA1000,1000;PD1000,9000;", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + 1);
        const std::string job = std::string("\033E") + c.command + "\033%0BIN;SP1;PW1;" + c.line + "\033%0A";
        pcl_page_runner runner;
        ASSERT_EQ(runner.open(env.mem(), 50, false), 0);
        runner.run(reinterpret_cast<const std::uint8_t*>(job.data()), job.size(), [] { return pl_main_buffer_size; });
        const hpgl_state_t& g = pcl_get_gstate(runner.instance())->g;
        EXPECT_GT(c.horizontal ? g.plot_width : g.plot_height, 1000000000);
        runner.close();
        for (const page& p : pages_of(job + "\033E")) {
            int b[4];
            if (p.box(b)) {
                EXPECT_LE(c.horizontal ? b[2] - b[0] : b[3] - b[1], 12);   // a dot, not a line
            }
        }
    }
}

// A character the device cannot place is skipped as a vector there is;
// a dash pattern too fine for the line draws it solid.  Neither ends the
// job, and what follows still prints.
TEST_F(hpgl_job_test, UnplaceableMarksAreSkippedNotFatal)
{
    const std::string after = "PA1000,1000;PD3000,1000;";
    std::vector<page> pages = pages_of(plot(repeat("CP32767,32767;", 50) + "LBZ\003" + after));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_GT(pages[0].count(), 0);

    pages = pages_of(plot("PA0,0;LT2,0.0001,1;PD100000,0;"));
    ASSERT_EQ(pages.size(), 1u);
    const std::vector<page> solid = pages_of(plot("PA0,0;PD100000,0;"));
    ASSERT_EQ(solid.size(), 1u);
    EXPECT_EQ(pages[0].bits, solid[0].bits);
}

// SC with a reversed range mirrors the axis; equal limits are ignored.
TEST_F(hpgl_job_test, ReversedScalingMirrors)
{
    const std::vector<page> up = pages_of(plot("SC0,100,0,100;PU10,10;PD90,90;"));
    const std::vector<page> down = pages_of(plot("SC0,100,100,0;PU10,10;PD90,90;"));
    const std::vector<page> left = pages_of(plot("SC100,0,0,100;PU10,10;PD90,90;"));
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(left.size(), 1u);
    int bu[4], bd[4], bl[4];
    ASSERT_TRUE(up[0].box(bu));
    ASSERT_TRUE(down[0].box(bd));
    ASSERT_TRUE(left[0].box(bl));
    // Up: from lower left to upper right; down and left: from upper left to
    // lower right, over the same square.
    EXPECT_TRUE(up[0].ink(bu[2], bu[1]));
    EXPECT_FALSE(up[0].ink(bu[0], bu[1]));
    EXPECT_TRUE(down[0].ink(bd[0], bd[1]));
    EXPECT_FALSE(down[0].ink(bd[2], bd[1]));
    EXPECT_TRUE(left[0].ink(bl[0], bl[1]));
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(bd[i], bu[i], 1) << i;
        EXPECT_NEAR(bl[i], bu[i], 1) << i;
    }
    // Equal minimum and maximum: SC is ignored, the plot is in plotter units.
    const std::vector<page> ignored = pages_of(plot("SC0,0,0,100;PU10,10;PD90,90;"));
    const std::vector<page> plain = pages_of(plot("PU10,10;PD90,90;"));
    ASSERT_EQ(ignored.size(), 1u);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(ignored[0].bits, plain[0].bits);
}

// A page whose only mark is one horizontal or vertical line is printed.
TEST_F(hpgl_job_test, SingleStraightLineMarksThePage)
{
    for (const char* body : {"PA1600,1200;PD3200,1200;", "PA1600,1200;PD1600,3200;", "PA1600,1200;PD1600,1200,1600,1800;"}) {
        SCOPED_TRACE(body);
        const std::vector<page> pages = pages_of(plot(body));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_GT(pages[0].count(), 0);
    }
    // Moves alone draw nothing and print nothing.
    EXPECT_TRUE(pages_of(plot("PA1600,1200;PU3200,1200;")).empty());
}

// A symbol set downloaded after a label in the stick font, which the stick
// font cannot serve, sends the next label to PCL font selection: it prints
// as it does when the set was there before any label (the request once
// kept the stick font, freed after the first label, and drew nothing).
TEST_F(hpgl_job_test, LabelAfterASymbolSetTheStickFontCannotServe)
{
    // Roman-8 (8U) over codes 32-127, each to itself, Unicode-valued and
    // needing a character collection the stick font lacks.
    std::string set = {0, 18, 1, 21, 3, 1, 0, 32, 0, 127, 1, 0, 0, 0, 0, 0, 0, 1};
    for (int c = 32; c <= 127; ++c)
        set += std::string{0, static_cast<char>(c)};
    const std::string download = "\033*c277R\033(f" + std::to_string(set.size()) + "W" + set;
    const std::string setup = "\033%0BIN;SP1;SI.5,.8;", second = "PA1000,1000;LBSecond\003\033%0A\033E";
    const std::vector<page> alone = pages_of("\033E" + download + setup + second);
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_GT(alone[0].count(), 0);
    // The first label on a page of its own, in the stick font; the plot goes
    // on after the download with the same state (an IN would choose again).
    const std::vector<page> pages =
        pages_of("\033E" + setup + "PA1000,1000;LBFirst\003\033%0A\f" + download + "\033%0B" + second);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_GT(pages[0].count(), 0);
    EXPECT_EQ(pages[1].bits, alone[0].bits);
}

// The overlay's own reset empties the polygon buffer, and the job's comes
// back after it: a polygon stored on page 1 fills on page 2 as it does
// without an overlay, whatever the overlay does to the buffer.
TEST_F(hpgl_job_test, StoredPolygonIsPutBackAfterTheOverlay)
{
    const std::string page1 = "\033%0BIN;SP1;PA1000,1000;PM0;PD3000,1000,3000,3000,1000,3000;PM2;PU;\033%0A";
    const std::string page2 = "\033%0BFT1;FP;PA4000,4000;PD5000,5000;\033%0A\033E";
    const std::vector<page> plain = pages_of("\033E" + page1 + "\f" + page2);
    ASSERT_EQ(plain.size(), 2u);
    const std::vector<page> line_only = pages_of("\033E" + page1 + "\f\033%0BPA4000,4000;PD5000,5000;\033%0A\033E");
    ASSERT_EQ(line_only.size(), 2u);
    ASSERT_GT(plain[1].count(), line_only[1].count());   // the fill is there

    const struct {
        const char* what;
        std::string body;
    } bodies[] = {
        {"empty", ""},
        {"IN", "\033%0BIN;\033%0A"},
        {"another polygon", "\033%0BPA100,100;PM0;PD200,100,200,200;PM2;\033%0A"},
    };
    // Macro 8 ends the page inside a call: the call's saved state names the
    // buffer the overlay's restore replaces.
    const std::string call_ending_the_page = "\033&f8Y\033&f0X\f\033&f1X";
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.what);
        const std::string overlay = "\033E\033&f7Y\033&f0X" + b.body + "\033&f1X\033&f7Y\033&f4X";
        std::vector<page> pages = pages_of(overlay + page1 + "\f\033&f5X" + page2);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[1].bits, plain[1].bits);
        pages = pages_of(overlay + call_ending_the_page + page1 + "\033&f3X\033&f7Y\033&f5X" + page2);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[1].bits, plain[1].bits) << "page ended inside a call";
    }
    // A new page size set inside the overlay stays, and empties the buffer
    // as it does outside one.
    const std::vector<page> resized = pages_of("\033E" + page1 + "\f\033&l26A" + page2);
    ASSERT_EQ(resized.size(), 2u);
    const std::vector<page> resized_by_overlay =
        pages_of("\033E\033&f7Y\033&f0X\033&l26A\033&f1X\033&f7Y\033&f4X" + page1 + "\f\033&f5X" + page2);
    ASSERT_EQ(resized_by_overlay.size(), 2u);
    EXPECT_EQ(resized_by_overlay[1].bits, resized[1].bits);
}

// ---- Buffer cuts ---------------------------------------------------------------------

// Plots that read raw bytes or long lists, and the summary of their pages
// when read whole; then every cut of a stretch around the raw bytes and
// random buffer sizes must print the same pages.
class hpgl_cut_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pcl_driver_fixture::SetUp());
        use_modules_with(nullptr);   // the interpreter's own modules
        ASSERT_EQ(runner.open(env.mem(), 50, false), 0);
    }
    void TearDown() override
    {
        runner.close();
        pcl_driver_fixture::TearDown();
    }
    std::string run(const std::string& job, const std::function<std::size_t()>& piece, std::size_t window)
    {
        return runner.run(reinterpret_cast<const std::uint8_t*>(job.data()), job.size(), piece, window);
    }
    std::string whole(const std::string& job)
    {
        return run(job, [] { return std::size_t{1} << 20; }, pl_main_buffer_size);
    }
    pcl_page_runner runner;
};

const struct {
    const char* name;
    std::string job;
} cut_plots[] = {
    {"labels", plot("PA500,500;SI.4,.6;LBFirst label\003DT*,1;PA500,1500;LBsecond*DT#,0;LBshown#DT;CP2,1;LB\r\nthird\003")},
    {"BP and CO", plot("BP1,\"PD0,0,4000,4000;\",2,1,5,1;PA100,100;CO\"PD9000,9000; in a comment\";CO plain;PD2000,2000;")},
    {"PE pen and fraction", plot("PE:\xC1<=\xC0\xC0>\xC2?@\xC8\xD0;PE7:a<=?@a_`b;PA100,100;PE>" + std::string(40, '?') +
                                     "\xBF" + "<=\xC8\xC8?@\xE0\xF0;PA100,100;PD2000,2000;")},
    {"RF", plot("RF1,8,8," + repeat("1,0,0,1,0,1,1,0,", 8) + ";FT11,1;PA500,500;RA2000,2000;")},
    {"DT and SM", plot("DT@;LBat sign@DT*,0;LBprinted*SM#;PA800,800,1200,1200,1600,800;SM;PD2000,2000;")},
    {"vectors", plot("PA100,100;PD1000,100,1000,1000,100,1000,100,100;PU;CI300;AA500,500,270;BZ10,10,20,50,40,-10;")},
};

TEST_F(hpgl_cut_test, EveryCutOfAStretchPrintsTheSamePages)
{
    for (const auto& c : cut_plots) {
        SCOPED_TRACE(c.name);
        const std::string want = whole(c.job);
        ASSERT_NE(want.find("page"), std::string::npos) << want;
        // Two pieces, cut at every byte; and pieces of one byte.
        for (std::size_t k = 1; k < c.job.size(); ++k) {
            bool first = true;
            const std::string got = run(
                c.job,
                [&] {
                    const std::size_t n = first ? k : c.job.size();
                    first = false;
                    return n;
                },
                pl_main_buffer_size);
            ASSERT_EQ(got, want) << "cut at " << k;
        }
        EXPECT_EQ(run(c.job, [] { return std::size_t{1}; }, pl_main_buffer_size), want) << "one byte at a time";
    }
}

// Memory that hands out every block of bytes filled with one value, as
// blocks that earlier jobs of the process used and freed come back.
struct hpgl_used_memory : kq_memory_retrying_t {
    std::uint8_t fill = 0;
    explicit hpgl_used_memory(kq_memory_t* target, std::uint8_t value) : fill(value)
    {
        kq_memory_retrying_init(this, target);
        procs.alloc_bytes = [](kq_memory_t* m, std::uint32_t n, const char* c) {
            return filled(m, kq_alloc_bytes(static_cast<hpgl_used_memory*>(m)->target, n, c), n);
        };
        procs.alloc_bytes_immovable = [](kq_memory_t* m, std::uint32_t n, const char* c) {
            return filled(m, kq_alloc_bytes_immovable(static_cast<hpgl_used_memory*>(m)->target, n, c), n);
        };
    }
    ~hpgl_used_memory() { kq_memory_retrying_release(this); }
    static void* filled(kq_memory_t* m, void* p, std::uint32_t n)
    {
        if (p)
            std::memset(p, static_cast<hpgl_used_memory*>(m)->fill, n);
        return p;
    }
};

// A page's bitmap may be memory that earlier jobs of the process used (the
// fuzz target found pages that changed after other inputs had run): a
// second instance whose page memory held anything prints the pages of a
// first one, for every plot.
TEST_F(hpgl_cut_test, PagesDoNotDependOnWhatTheirMemoryHeld)
{
    for (const auto& c : cut_plots) {
        SCOPED_TRACE(c.name);
        const std::string want = whole(c.job);
        ASSERT_NE(want.find("page"), std::string::npos) << want;
        for (std::uint8_t byte : {0x00, 0xFF, 0xA5}) {
            hpgl_used_memory used(env.mem(), byte);
            pcl_page_runner second;
            second.use_page_memory(&used);
            ASSERT_EQ(second.open(env.mem(), 50, false, false), 0);
            EXPECT_EQ(second.run(reinterpret_cast<const std::uint8_t*>(c.job.data()), c.job.size(),
                                 [] { return std::size_t{1} << 20; }),
                      want)
                << "page memory filled with " << int(byte);
            second.close();
        }
    }
}

TEST_F(hpgl_cut_test, RandomBufferSizesPrintTheSamePages)
{
    std::mt19937 rng(87);
    // Long jobs: the plots one after another, with a long label, PE and RF.
    std::string body;
    for (const auto& c : cut_plots)
        body += c.job;
    body += plot("PA100,100;LB" + repeat("long label text ", 1000) + "\003PE<=" + repeat("?@", 3000) + "\xC8\xC8;PD3000,3000;");
    const std::string want = whole(body);
    ASSERT_NE(want.find("page"), std::string::npos);
    for (int trial = 0; trial < 12; ++trial) {
        // Pieces from 1 byte to 64 KB, in windows of the driver's size or
        // of 64 KB.
        const std::size_t window = trial % 2 ? pl_main_buffer_size : std::size_t{1} << 16;
        const int scale = trial % 4;   // mostly tiny, sometimes huge pieces
        std::uniform_int_distribution<std::size_t> small(1, 16), medium(1, 4096), large(1, std::size_t{1} << 16);
        const std::string got = run(
            body,
            [&] {
                return scale == 0 ? small(rng) : scale == 1 ? medium(rng) : scale == 2 ? large(rng) : small(rng) * 997;
            },
            window);
        ASSERT_EQ(got, want) << "trial " << trial;
    }
}

}  // namespace
}  // namespace corvane::testing
