// Whole PCL XL jobs through the job driver's own entry, with the PCL5 and
// PCL XL interpreters and the program's device list, written as PGM files
// into a scratch folder: language selection by auto-sense, by -L and by
// PJL, media from the page and from PJL, copies, the way back to PCL5
// after the exit sequence, and output that cannot be written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <lcms2.h>

#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"
#include "pcl/pcl_interp.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/testing/pxl_job.h"
#include "pclxl/testing/pxl_shapes_job.h"
#include "pl/pl_main.h"
#include "tests/pnm_images.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::pxl_job;

const pl_interp_procs_t* const pxl_job_languages[] = {&pcl_implementation, &pxl_implementation, nullptr};

struct pgm_page {
    int width = 0, height = 0;
    std::string pixels;
};

class PxlJobs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-pxl-jobs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs the driver on `job` with the options (the output file pattern
    // p%d.pgm in the scratch folder unless one is given); its status.
    int run(const std::string& job, std::vector<std::string> options) {
        const std::string in = dir + "/job.bin";
        std::ofstream(in, std::ios::binary) << job;
        std::vector<std::string> args = {"corvane", "-dNOPAUSE", "-sDEVICE=pgmraw", "-r300"};
        bool output = false;
        for (const std::string& o : options) output = output || o.rfind("-sOutputFile=", 0) == 0;
        if (!output) args.push_back("-sOutputFile=" + dir + "/p%d.pgm");
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(in);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::test_env env;
        const pl_main_setup_t setup = {pxl_job_languages, nullptr, env.mem()};
        const int status = pl_main_run(static_cast<int>(args.size()), argv.data(), &setup);
        err = env.err();
        return status;
    }
    std::vector<pgm_page> pages() const {
        std::vector<pgm_page> out;
        for (int n = 1; fs::exists(dir + "/p" + std::to_string(n) + ".pgm"); ++n) {
            std::ifstream f(dir + "/p" + std::to_string(n) + ".pgm", std::ios::binary);
            std::string magic;
            pgm_page p;
            int maxval = 0;
            f >> magic;
            f >> std::ws;
            while (f.peek() == '#') {
                std::string comment;
                std::getline(f, comment);
            }
            f >> p.width >> p.height >> maxval;
            f.get();
            std::ostringstream rest;
            rest << f.rdbuf();
            p.pixels = rest.str();
            EXPECT_EQ(magic, "P5");
            EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width) * p.height);
            out.push_back(p);
        }
        return out;
    }

    // The first image of a PNM file in the scratch folder.
    pnm_image pnm_file(const std::string& name) const {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto images = read_pnms(bytes);
        return images.empty() ? pnm_image{} : images[0];
    }

    static std::string pxl(const pxl_job& j) {
        return ") HP-PCL XL;2;0\n" + std::string(j.data().begin(), j.data().end());
    }
    static bool white(const pgm_page& p) { return p.pixels.find_first_not_of('\xff') == std::string::npos; }

    std::string dir;
    std::string err;
};

TEST_F(PxlJobs, AnA4PageIsOneWhitePage) {
    pxl_job j;
    j.begin_session().ub(2).attr(pxaMediaSize).op(pxtBeginPage).end_page().end_session();
    ASSERT_EQ(run(pxl(j), {}), 0) << err;
    const auto p = pages();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].width, 2480);
    EXPECT_EQ(p[0].height, 3507);
    EXPECT_TRUE(white(p[0]));
    EXPECT_EQ(err, "");
}

TEST_F(PxlJobs, PjlPaperAndLanguageChooseThePage) {
    pxl_job j;
    j.begin_session().op(pxtBeginPage).end_page().end_session();
    const std::string job = "\033%-12345X@PJL SET PAPER = A4\r\n@PJL ENTER LANGUAGE = PCLXL\r\n" + pxl(j) + "\033%-12345X";
    ASSERT_EQ(run(job, {}), 0) << err;
    const auto p = pages();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].width, 2480);
    EXPECT_EQ(p[0].height, 3507);
    // Chosen with -L the same job prints the same page.
    fs::remove(dir + "/p1.pgm");
    ASSERT_EQ(run(pxl(j), {"-LPCLXL"}), 0) << err;
    EXPECT_EQ(pages().size(), 1u);
}

TEST_F(PxlJobs, PageCopiesPrintLikePcl5Copies) {
    pxl_job j;
    j.begin_session().ub(2).attr(pxaMediaSize).op(pxtBeginPage).us(2).attr(pxaPageCopies).op(pxtEndPage).end_session();
    ASSERT_EQ(run(pxl(j), {}), 0) << err;
    const auto xl = pages();
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    ASSERT_EQ(run("\033E\033&l26A\033&l2X\f\033E", {}), 0) << err;
    const auto pcl5 = pages();
    ASSERT_EQ(xl.size(), 2u);
    ASSERT_EQ(pcl5.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(xl[i].width, pcl5[i].width);
        EXPECT_EQ(xl[i].height, pcl5[i].height);
        EXPECT_TRUE(xl[i].pixels == pcl5[i].pixels);
    }
}

TEST_F(PxlJobs, Pcl5AfterTheExitSequencePrintsAsPcl5) {
    pxl_job j;
    j.begin_session().ub(2).attr(pxaMediaSize).op(pxtBeginPage).end_page().end_session();
    ASSERT_EQ(run(pxl(j) + "\033%-12345X\033E\033*p300x300Y\033*c30a30b0P\f\033E", {}), 0) << err;
    const auto p = pages();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].width, 2480);   // the PCL XL page, A4
    EXPECT_EQ(p[1].width, 2550);   // the PCL5 page, letter, with its rectangle
    EXPECT_FALSE(white(p[1]));
}

TEST_F(PxlJobs, ABadBindingEndsTheJobWithItsError) {
    pxl_job j;
    j.begin_session().op(pxtBeginPage).end_page().end_session();
    std::string job = pxl(j);
    job[0] = '#';
    EXPECT_EQ(run(job, {"-LPCLXL"}), 1);
    EXPECT_NE(err.find("Warning interpreter exited with error code -949\n"), std::string::npos) << err;
    // The implicit session reports on an error page: the only page.
    const auto p = pages();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0].pixels.find_first_not_of('\xff'), std::string::npos);   // the report's lines
}

TEST_F(PxlJobs, AnExitInAFailingTokenAcrossTwoWindowsStartsTheNextJob) {
    // A sint32 box value where none may stand (a value waits for its id),
    // whose last nine bytes are the exit, then a PCL5 page.  Spaces put the
    // box across the end of the driver's first window with 0 to 16 of its
    // 17 bytes in it: the flush after the error must find the exit every
    // time, as when the box starts a window.
    const std::string pcl5 = "\033E\033*p300x300Y\033*c30a30b0P\f\033E";
    std::vector<pgm_page> first;
    for (const std::size_t in_first : {0, 1, 2, 5, 8, 9, 13, 16}) {
        SCOPED_TRACE(std::to_string(in_first) + " bytes of the box in the first window");
        pxl_job j;
        j.begin_session().ub(1);
        std::string job = pxl(j);
        job.append(pl_main_buffer_size - in_first - job.size(), ' ');
        job += std::string("\xE4" "1234567", 8) + "\033%-12345X" + pcl5;
        EXPECT_EQ(run(job, {}), 1);
        EXPECT_NE(err.find("Warning interpreter exited with error code -1000\n"), std::string::npos) << err;
        const auto p = pages();
        ASSERT_EQ(p.size(), 1u);   // the PCL5 page (the stream's session asks for no error page)
        EXPECT_EQ(p[0].width, 2550);
        EXPECT_FALSE(white(p[0]));
        if (first.empty())
            first = p;
        else
            EXPECT_TRUE(p[0].pixels == first[0].pixels);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    }
}

TEST_F(PxlJobs, OutputThatCannotBeWrittenFailsTheJob) {
    pxl_job j;
    j.begin_session().op(pxtBeginPage).end_page().end_session();
    EXPECT_EQ(run(pxl(j), {"-sOutputFile=" + dir + "/missing/p%d.pgm"}), 1);
    EXPECT_NE(err.find("Warning interpreter exited with error code -9\n"), std::string::npos) << err;
}

// The example job is the test builder's shapes page (regenerated with
// CORVANE_WRITE_EXAMPLES=1) and prints one page with ink.
TEST_F(PxlJobs, ShapesExample) {
    const std::string path = std::string(CORVANE_SOURCE_DIR) + "/examples/pxl-shapes.pxl";
    const std::vector<std::uint8_t> job = testing::shapes_example_job();
    if (const char* w = std::getenv("CORVANE_WRITE_EXAMPLES"); w && *w == '1')
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(job.data()),
                                                    static_cast<std::streamsize>(job.size()));
    std::ifstream f(path, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == std::string(job.begin(), job.end())) << path << " is not the builder's shapes job";
    ASSERT_EQ(run(stored, {}), 0) << err;
    const auto p = pages();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].width, 2550);
    EXPECT_FALSE(white(p[0]));
}

// Brush colours reach the page: pure red on ppmraw, gray 128 on pgmraw, a
// pen of its own colour, and nothing inside a null brush.
TEST_F(PxlJobs, BrushAndPenColoursReachThePage) {
    pxl_job j;
    j.begin_session().op(pxtBeginPage);
    j.ub(eRGB).attr(pxaColorSpace).op(pxtSetColorSpace);
    j.array(pxt_ubyte_array, {255, 0, 0}).attr(pxaRGBColor).op(pxtSetBrushSource);
    j.ub(0).attr(pxaNullPen).op(pxtSetPenSource);
    j.box(pxt_uint16_box, {600, 600, 1200, 1200}).attr(pxaBoundingBox).op(pxtRectangle);
    j.array(pxt_ubyte_array, {0, 0, 255}).attr(pxaRGBColor).op(pxtSetPenSource).us(40).attr(pxaPenWidth).op(pxtSetPenWidth);
    j.ub(0).attr(pxaNullBrush).op(pxtSetBrushSource);
    j.box(pxt_uint16_box, {1800, 600, 2400, 1200}).attr(pxaBoundingBox).op(pxtRectangle);
    j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(128).attr(pxaGrayLevel).op(pxtSetBrushSource);
    j.ub(0).attr(pxaNullPen).op(pxtSetPenSource);
    j.box(pxt_uint16_box, {600, 1800, 1200, 2400}).attr(pxaBoundingBox).op(pxtRectangle);
    j.end_page().end_session();
    ASSERT_EQ(run(pxl(j), {"-sDEVICE=ppmraw", "-r75", "-sOutputFile=" + dir + "/c.ppm"}), 0) << err;
    const pnm_image c = pnm_file("c.ppm");
    ASSERT_EQ(c.magic, "P6");
    auto rgb = [&](int x, int y) {
        const std::size_t at = (static_cast<std::size_t>(y) * c.width + x) * 3;
        return std::string(c.data, at, 3);
    };
    EXPECT_EQ(rgb(110, 110), std::string("\xff\x00\x00", 3));     // inside the red box
    EXPECT_EQ(rgb(80, 80), std::string("\xff\x00\x00", 3));
    EXPECT_EQ(rgb(74, 74), std::string("\xff\xff\xff", 3));       // outside
    EXPECT_EQ(rgb(225, 75), std::string("\x00\x00\xff", 3));      // the blue outline
    EXPECT_EQ(rgb(262, 112), std::string("\xff\xff\xff", 3));     // inside it: no brush
    EXPECT_EQ(rgb(110, 260), std::string("\x80\x80\x80", 3));     // gray 128
    ASSERT_EQ(run(pxl(j), {"-sDEVICE=pgmraw", "-r75", "-sOutputFile=" + dir + "/g.pgm"}), 0) << err;
    const pnm_image g = pnm_file("g.pgm");
    ASSERT_EQ(g.magic, "P5");
    EXPECT_EQ(static_cast<unsigned char>(g.data[260 * static_cast<std::size_t>(g.width) + 110]), 128);
    EXPECT_EQ(static_cast<unsigned char>(g.data[74 * static_cast<std::size_t>(g.width) + 74]), 255);
    const auto red_gray = static_cast<unsigned char>(g.data[110 * static_cast<std::size_t>(g.width) + 110]);
    EXPECT_GT(red_gray, 0);
    EXPECT_LT(red_gray, 255);
}

// Pixels of two pages of one size that differ other than along an edge:
// a differing pixel counts unless the direct page changes colour within one
// pixel of it.
long off_edge_differences(const pnm_image& a, const pnm_image& b) {
    if (a.magic != b.magic || a.width != b.width || a.height != b.height) return -1;
    const int comps = a.magic == "P6" ? 3 : 1;
    auto px = [&](const pnm_image& im, int x, int y) {
        return std::string(im.data, (static_cast<std::size_t>(y) * im.width + x) * comps, comps);
    };
    long bad = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * comps;
            if (a.data.compare(at, comps, b.data, at, comps) == 0) continue;
            bool edge = false;
            const std::string here = px(a, x, y);
            for (int dy = -1; dy <= 1 && !edge; ++dy)
                for (int dx = -1; dx <= 1 && !edge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < a.width && ny < a.height && px(a, nx, ny) != here) edge = true;
                }
            if (!edge) ++bad;
        }
    return bad;
}

// Jobs written by the PCL XL writers and read back by the PCL XL
// interpreter print as the jobs themselves do.
TEST_F(PxlJobs, WrittenPclXlReadsBackAsTheSamePage) {
    std::ifstream hpgl_file(std::string(CORVANE_SOURCE_DIR) + "/examples/hpgl-frame.pcl", std::ios::binary);
    const std::string hpgl((std::istreambuf_iterator<char>(hpgl_file)), std::istreambuf_iterator<char>());
    std::ifstream shapes_file(std::string(CORVANE_SOURCE_DIR) + "/examples/pxl-shapes.pxl", std::ios::binary);
    const std::string shapes((std::istreambuf_iterator<char>(shapes_file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(hpgl.empty());
    ASSERT_FALSE(shapes.empty());
    pxl_job colours;
    colours.begin_session().op(pxtBeginPage);
    colours.array(pxt_ubyte_array, {200, 30, 60}).attr(pxaRGBColor).op(pxtSetBrushSource);
    colours.array(pxt_ubyte_array, {0, 90, 255}).attr(pxaRGBColor).op(pxtSetPenSource);
    colours.us(30).attr(pxaPenWidth).op(pxtSetPenWidth);
    colours.box(pxt_uint16_box, {600, 600, 2400, 1800}).attr(pxaBoundingBox).op(pxtEllipse);
    colours.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace).ub(90).attr(pxaGrayLevel).op(pxtSetBrushSource);
    colours.box(pxt_uint16_box, {900, 2400, 3000, 3600}).attr(pxaBoundingBox).op(pxtRectangle);
    colours.end_page().end_session();
    // Pages are compared at 150 dpi, and a shaded fill (the writer's 600
    // dpi dots) at the writer's own resolution, on the gray writer only:
    // whole letter pages at 600 dpi are slow under the sanitizers.
    struct roundtrip_case {
        const char* name;
        std::string job;
        int dpi;
        bool mono_only;
    };
    const roundtrip_case cases[] = {
        {"PCL5 rectangles", "\033E\033*p300x300Y\033*c600a450b0P\033*p900x1200Y\033*c300a300b0P\f\033E", 150, false},
        {"PCL5 shading", "\033E\033*p900x1200Y\033*c300a300b2g2P\f\033E", 600, true},
        {"HP-GL/2 frame", hpgl, 150, false},
        {"PCL XL shapes", shapes, 150, false},
        {"PCL XL colours", pxl(colours), 150, false},
    };
    for (const char* device : {"pxlmono", "pxlcolor"}) {
        const std::string raster = std::string(device) == "pxlmono" ? "pgmraw" : "ppmraw";
        for (const roundtrip_case& c : cases) {
            if (c.mono_only && raster != "pgmraw") continue;
            SCOPED_TRACE(std::string(device) + ": " + c.name);
            const std::string dpi = "-r" + std::to_string(c.dpi);
            ASSERT_EQ(run(c.job, {"-sDEVICE=" + raster, dpi, "-sOutputFile=" + dir + "/direct.pnm"}), 0) << err;
            const pnm_image direct = pnm_file("direct.pnm");
            ASSERT_EQ(run(c.job, {"-sDEVICE=" + std::string(device), "-r600", "-sOutputFile=" + dir + "/x.pxl"}), 0)
                << err;
            std::ifstream f(dir + "/x.pxl", std::ios::binary);
            const std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            ASSERT_EQ(written.rfind("\033%-12345X@PJL", 0), 0u);
            ASSERT_EQ(run(written, {"-sDEVICE=" + raster, dpi, "-sOutputFile=" + dir + "/back.pnm"}), 0) << err;
            EXPECT_EQ(err, "");   // parsed with no error or warning
            const pnm_image back = pnm_file("back.pnm");
            ASSERT_GT(direct.width, 0);
            EXPECT_NE(direct.data.find_first_not_of('\xff'), std::string::npos);   // the page has ink
            EXPECT_EQ(off_edge_differences(direct, back), 0);
        }
    }
}

// A writer whose file cannot be opened or written fails the job.
TEST_F(PxlJobs, UnwritablePclXlOutputFailsTheJob) {
    const std::string job = "\033E\033*p300x300Y\033*c600a450b0P\f\033E";
    EXPECT_NE(run(job, {"-sDEVICE=pxlmono", "-sOutputFile=" + dir + "/missing/x.pxl"}), 0);
    if (fs::exists("/dev/full")) {
        EXPECT_NE(run(job, {"-sDEVICE=pxlcolor", "-sOutputFile=/dev/full"}), 0);
        EXPECT_NE(err.find("-12"), std::string::npos) << err;
    }
}

// netpbm's converter as an independent producer: its PCL XL of a PBM, a
// PGM and a PPM (odd sizes) prints the image's own pixels at the page origin.
TEST_F(PxlJobs, NetpbmImagesPrintTheirPixelsAtTheOrigin) {
    if (std::system("command -v pnmtopclxl pbmmake pgmramp ppmpat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "netpbm is not installed";
    struct netpbm_case {
        const char* make;      // the command writing in.pnm
        const char* options;   // of pnmtopclxl
        const char* device;
    };
    const netpbm_case cases[] = {
        {"pbmmake -gray 37 23", "", "pgmraw"},
        {"pgmramp -lr 41 19", "", "pgmraw"},
        {"pgmramp -lr 256 3", "", "pgmraw"},   // every level, odd ones too
        {"ppmpat -g2 33 21", "-colorok", "ppmraw"},
    };
    for (const netpbm_case& c : cases) {
        SCOPED_TRACE(c.make);
        const std::string in = dir + "/in.pnm", job = dir + "/in.pxl";
        ASSERT_EQ(std::system((std::string(c.make) + " > " + in + " 2>/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("pnmtopclxl -dpi 300 " + std::string(c.options) + " " + in + " > " + job + " 2>/dev/null").c_str()),
                  0);
        std::ifstream f(job, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(run(bytes, {"-sDEVICE=" + std::string(c.device), "-r300", "-sOutputFile=" + dir + "/out.pnm"}), 0) << err;
        EXPECT_EQ(err, "");
        const pnm_image src = pnm_file("in.pnm"), out = pnm_file("out.pnm");
        ASSERT_GT(src.width, 0);
        ASSERT_GT(out.width, src.width);
        long bad = 0;
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x) {
                if (src.magic == "P4") {
                    const bool ink = (static_cast<unsigned char>(src.data[static_cast<std::size_t>(y) * ((src.width + 7) / 8) + x / 8]) >>
                                      (7 - x % 8)) & 1;
                    bad += (static_cast<unsigned char>(out.data[static_cast<std::size_t>(y) * out.width + x]) == 0) != ink;
                } else {
                    const std::size_t n = src.magic == "P6" ? 3 : 1;
                    bad += src.data.compare((static_cast<std::size_t>(y) * src.width + x) * n, n, out.data,
                                            (static_cast<std::size_t>(y) * out.width + x) * n, n) != 0;
                }
            }
        EXPECT_EQ(bad, 0);
    }
}

// One colour page on the colour, gray and bitmap devices: ppmraw prints the
// brushes' RGB values, pgmraw their conversion from the default RGB profile
// to the default gray profile (as lcms2 makes it from the same profiles),
// and pbmraw inks only inside the shapes, halftoning only colours that are
// not pure.
TEST_F(PxlJobs, OneColourPageOnColourGrayAndBitmapDevices) {
    const unsigned char colours[4][3] = {{255, 0, 0}, {0, 0, 255}, {200, 30, 60}, {0, 90, 255}};
    pxl_job j;
    j.begin_session().op(pxtBeginPage).ub(0).attr(pxaNullPen).op(pxtSetPenSource);
    for (int i = 0; i < 4; ++i) {
        j.array(pxt_ubyte_array, {double(colours[i][0]), double(colours[i][1]), double(colours[i][2])});
        j.attr(pxaRGBColor).op(pxtSetBrushSource);
        const double x = 600 + 800 * i;
        j.box(pxt_uint16_box, {x, 600, x + 600, 1200}).attr(pxaBoundingBox).op(pxtRectangle);
    }
    j.end_page().end_session();
    // lcms2's conversion through the program's own profiles.
    unsigned char expected_gray[4] = {0, 0, 0, 0};
    {
        testing::test_env env;
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        auto rom = [&](const char* name) {
            std::vector<std::uint8_t> out;
            stream* st = sfopen((std::string("%rom%iccprofiles/") + name).c_str(), "rb", env.mem());
            if (!st) return out;
            std::uint8_t buf[4096];
            std::size_t n;
            while ((n = sfread(buf, 1, sizeof buf, st)) > 0) out.insert(out.end(), buf, buf + n);
            sfclose(st);
            return out;
        };
        const std::vector<std::uint8_t> rgb = rom("default_rgb.icc"), gray = rom("default_gray.icc");
        kq_iodev_finit(env.mem());
        ASSERT_FALSE(rgb.empty());
        ASSERT_FALSE(gray.empty());
        cmsHPROFILE in = cmsOpenProfileFromMem(rgb.data(), static_cast<cmsUInt32Number>(rgb.size()));
        cmsHPROFILE out = cmsOpenProfileFromMem(gray.data(), static_cast<cmsUInt32Number>(gray.size()));
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_16, out, TYPE_GRAY_16, INTENT_PERCEPTUAL, 0);
        ASSERT_NE(t, nullptr);
        for (int i = 0; i < 4; ++i) {
            const cmsUInt16Number rgb16[3] = {static_cast<cmsUInt16Number>(colours[i][0] * 257),
                                              static_cast<cmsUInt16Number>(colours[i][1] * 257),
                                              static_cast<cmsUInt16Number>(colours[i][2] * 257)};
            cmsUInt16Number g16 = 0;
            cmsDoTransform(t, rgb16, &g16, 1);
            // The 16-bit result becomes a fraction of 32760 and a colour value
            // again; the device takes the nearest of its 256 levels.
            const unsigned f = (g16 >> 1) - (g16 >> 13), cv = (f << 1) + (f >> 11);
            expected_gray[i] = static_cast<unsigned char>((255u * cv + 32767u) / 65535u);
        }
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(out);
    }
    ASSERT_EQ(run(pxl(j), {"-sDEVICE=ppmraw", "-r75", "-sOutputFile=" + dir + "/c.ppm"}), 0) << err;
    ASSERT_EQ(run(pxl(j), {"-sDEVICE=pgmraw", "-r75", "-sOutputFile=" + dir + "/g.pgm"}), 0) << err;
    ASSERT_EQ(run(pxl(j), {"-sDEVICE=pbmraw", "-r75", "-sOutputFile=" + dir + "/b.pbm"}), 0) << err;
    const pnm_image c = pnm_file("c.ppm"), g = pnm_file("g.pgm"), b = pnm_file("b.pbm");
    ASSERT_EQ(c.width, g.width);
    ASSERT_EQ(c.width, b.width);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const int x = 110 + 100 * i, y = 110;   // inside rectangle i
        const std::size_t at = static_cast<std::size_t>(y) * c.width + x;
        EXPECT_EQ(c.data.substr(at * 3, 3), std::string(reinterpret_cast<const char*>(colours[i]), 3));
        EXPECT_EQ(static_cast<unsigned char>(g.data[at]), expected_gray[i]);
    }
    // The bitmap: ink only inside the four rectangles, and some in each.
    long outside = 0;
    long inside[4] = {0, 0, 0, 0};
    const int row = (b.width + 7) / 8;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            if (!((static_cast<unsigned char>(b.data[static_cast<std::size_t>(y) * row + x / 8]) >> (7 - x % 8)) & 1)) continue;
            int in = -1;
            for (int i = 0; i < 4; ++i)
                if (y >= 74 && y <= 151 && x >= 74 + 100 * i && x <= 151 + 100 * i) in = i;
            if (in < 0)
                ++outside;
            else
                ++inside[in];
        }
    EXPECT_EQ(outside, 0);
    // Pure colours take the device's own mapping (all ink or none); the
    // others are halftoned (some ink, not all).
    const long full = inside[1];
    EXPECT_EQ(full, 75 * 75);   // blue prints black
    EXPECT_TRUE(inside[0] == 0 || inside[0] == full) << inside[0];
    for (int i = 2; i < 4; ++i) {
        EXPECT_GT(inside[i], 0) << i;
        EXPECT_LT(inside[i], full) << i;
    }
}

}  // namespace
}  // namespace corvane
