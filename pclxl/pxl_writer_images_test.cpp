// Images, bitmaps and text through the PCL XL writers and back: PCL5 and
// PCL XL jobs are printed directly (pgmraw / ppmraw at 600 dpi), written
// by "pxlmono" / "pxlcolor" and the written file printed by the PCL XL
// interpreter at the same resolution; the pages must be the same.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pcl/pcl_interp.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/testing/pxl_job.h"
#include "pl/pl_main.h"
#include "base/testing/test_env.h"
#include "tests/pnm_images.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::pxl_job;

const pl_interp_procs_t* const pxwi_languages[] = {&pcl_implementation, &pxl_implementation, nullptr};

std::string pxwi_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::size_t pxwi_count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

std::string pxwi_bytes(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s += static_cast<char>(c);
    return s;
}

// Differing pixels of b farther than `reach` pixels from any pixel of a
// with b's value (0 when b is a within that reach); -1 when the sizes differ.
long pxwi_far_differences(const pnm_image& a, const pnm_image& b, int reach) {
    if (a.magic != b.magic || a.width != b.width || a.height != b.height) return -1;
    const int comps = a.magic == "P6" ? 3 : 1;
    long far = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * comps;
            if (a.data.compare(at, comps, b.data, at, comps) == 0) continue;
            bool near = false;
            for (int dy = -reach; dy <= reach && !near; ++dy)
                for (int dx = -reach; dx <= reach && !near; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= a.width || ny >= a.height) continue;
                    const std::size_t n = (static_cast<std::size_t>(ny) * a.width + nx) * comps;
                    near = a.data.compare(n, comps, b.data, at, comps) == 0;
                }
            if (!near) ++far;
        }
    return far;
}

long pxwi_differences(const pnm_image& a, const pnm_image& b) {
    if (a.magic != b.magic || a.width != b.width || a.height != b.height) return -1;
    long n = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) n += a.data[i] != b.data[i];
    return n;
}

// A bitmap soft font (id 10, 300 dpi, 8-bit): 'A' a 32-pixel ring (cached
// glyph), 'B' a 200-pixel ring (too big for the glyph cache: a mask image).
std::string pxwi_soft_font() {
    auto put16 = [](std::string& s, std::size_t at, unsigned v) {
        s[at] = static_cast<char>((v >> 8) & 0xFF);
        s[at + 1] = static_cast<char>(v & 0xFF);
    };
    auto ring = [&](int code, int size) {
        std::string c(16, '\0');
        c[0] = 4;
        c[2] = 14;
        c[3] = 1;
        put16(c, 8, static_cast<unsigned>(size));
        put16(c, 10, static_cast<unsigned>(size));
        put16(c, 12, static_cast<unsigned>(size));
        put16(c, 14, static_cast<unsigned>(4 * size));
        const double outer = size / 2.0, inner = outer * 9 / 16;
        for (int y = 0; y < size; ++y)
            for (int b = 0; b < (size + 7) / 8; ++b) {
                unsigned v = 0;
                for (int k = 0; k < 8 && b * 8 + k < size; ++k) {
                    const double dx = b * 8 + k + 0.5 - outer, dy = y + 0.5 - outer;
                    const double r2 = dx * dx + dy * dy;
                    if (r2 <= outer * outer && r2 >= inner * inner) v |= 0x80u >> k;
                }
                c += static_cast<char>(v);
            }
        return "\033*c" + std::to_string(code) + "E\033(s" + std::to_string(c.size()) + "W" + c;
    };
    std::string h(64, '\0');
    put16(h, 0, 64);
    h[3] = 1;
    put16(h, 14, 8 * 32 + 'U' - 64);
    put16(h, 16, 160);
    put16(h, 18, 128);
    return "\033*c10D\033)s64W" + h + ring('A', 32) + ring('B', 200) + "\033(10X";
}

// PCL5 on a Monarch envelope (a small page, for speed): soft-font text,
// resident Courier, two raster graphics blocks.
std::string pxwi_pcl5_text_and_raster() {
    std::string j = "\033E\033&l80A" + pxwi_soft_font() + "\033*p300x400YAABAB A";
    j += "\033(8U\033(s0p10h12v0s0b3T\033*p300x900YHello, world: Courier 12";
    j += "\033*p300x1200Y\033*t300R\033*r1A";
    for (int i = 0; i < 40; ++i)
        j += "\033*b6W" + pxwi_bytes({0xF0 ^ i, 0x0F, 0x55, 0xAA, i, 0xFF - i});
    j += "\033*rB\033*p1200x1500Y\033*t150R\033*r1A";
    for (int i = 0; i < 30; ++i) j += "\033*b4W" + pxwi_bytes({0xC3, i * 8, 0x3C, 0x81});
    return j + "\033*rB\f\033E";
}

// PCL XL: an 8-bit gray ramp scaled by 2 and a 4-bit indexed RGB picture,
// on an A6 page (small, for speed) of the given orientation.
std::string pxwi_pxl_images(int orientation) {
    pxl_job j;
    j.begin_session().ub(static_cast<std::uint8_t>(orientation)).attr(pxaOrientation);
    j.ub(17).attr(pxaMediaSize).op(pxtBeginPage);   // A6
    j.ub(eGray).attr(pxaColorSpace).op(pxtSetColorSpace);
    j.ssp(600, 450).attr(pxaPoint).op(pxtSetCursor);
    j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth);
    j.us(64).attr(pxaSourceWidth).us(48).attr(pxaSourceHeight).usp(128, 96).attr(pxaDestinationSize);
    j.op(pxtBeginImage);
    pxl_job::bytes gray;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) gray.push_back(static_cast<std::uint8_t>((x * 4 + y * 5) & 0xFF));
    j.us(0).attr(pxaStartLine).us(48).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
    j.op(pxtReadImage).data(gray, true);
    j.op(pxtEndImage);
    std::string palette;
    for (int i = 0; i < 16; ++i) palette += pxwi_bytes({i * 17, 255 - i * 16, (i * 77) & 0xFF});
    j.ub(eRGB).attr(pxaColorSpace).ub(e8Bit).attr(pxaPaletteDepth);
    j.string(palette).attr(pxaPaletteData).op(pxtSetColorSpace);
    j.ssp(1500, 900).attr(pxaPoint).op(pxtSetCursor);
    j.ub(eIndexedPixel).attr(pxaColorMapping).ub(e4Bit).attr(pxaColorDepth);
    j.us(40).attr(pxaSourceWidth).us(30).attr(pxaSourceHeight).usp(40, 30).attr(pxaDestinationSize);
    j.op(pxtBeginImage);
    pxl_job::bytes indexed;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 20; ++x) indexed.push_back(static_cast<std::uint8_t>(((x + y) % 16) << 4 | (x * y) % 16));
    j.us(0).attr(pxaStartLine).us(30).attr(pxaBlockHeight).ub(eNoCompression).attr(pxaCompressMode);
    j.op(pxtReadImage).data(indexed, true);
    j.op(pxtEndImage);
    j.end_page().end_session();
    return ") HP-PCL XL;2;0\n" + std::string(j.data().begin(), j.data().end());
}

class PxlWriterImages : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-pxl-writer-images-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The program on `job` with the options; its status.
    int run(const std::string& job, std::vector<std::string> options) {
        const std::string in = dir + "/job.bin";
        std::ofstream(in, std::ios::binary) << job;
        std::vector<std::string> args = {"corvane", "-dNOPAUSE"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(in);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::test_env env;
        const pl_main_setup_t setup = {pxwi_languages, nullptr, env.mem()};
        const int status = pl_main_run(static_cast<int>(args.size()), argv.data(), &setup);
        err = env.err();
        return status;
    }
    // Every page of the job printed on `raster` at 600 dpi.
    std::vector<pnm_image> print(const std::string& job, const std::string& raster) {
        EXPECT_EQ(run(job, {"-sDEVICE=" + raster, "-r600", "-sOutputFile=" + dir + "/p.pnm"}), 0) << err;
        return read_pnms(pxwi_file(dir + "/p.pnm"));
    }
    // The job written by `writer`; the file.
    std::string write(const std::string& job, const std::string& writer, const std::string& extra = "") {
        std::vector<std::string> options = {"-sDEVICE=" + writer, "-sOutputFile=" + dir + "/x.pxl"};
        if (!extra.empty()) options.push_back(extra);
        EXPECT_EQ(run(job, options), 0) << err;
        const std::string out = pxwi_file(dir + "/x.pxl");
        EXPECT_EQ(out.rfind("\033%-12345X@PJL", 0), 0u);
        return out;
    }
    // The written file read back: no error or warning on the way.
    std::vector<pnm_image> read_back(const std::string& written, const std::string& raster) {
        std::vector<pnm_image> pages = print(written, raster);
        EXPECT_EQ(err, "");
        return pages;
    }

    std::string dir;
    std::string err;
};

const std::string pxwi_begin_char = pxwi_bytes({0xF8, pxaFontName, pxtBeginChar});
const std::string pxwi_text = pxwi_bytes({0xF8, pxaTextData, pxtText});
const std::string pxwi_begin_image = pxwi_bytes({0xF8, pxaDestinationSize, pxtBeginImage});

TEST_F(PxlWriterImages, RastersImagesAndGlyphsReadBackPixelForPixel) {
    const std::string raster_pages = pxwi_file(std::string(CORVANE_SOURCE_DIR) + "/examples/raster-pages.pcl");
    ASSERT_FALSE(raster_pages.empty());
    struct job_case {
        const char* name;
        std::string job;
        bool glyphs;   // downloaded characters expected
        bool images;   // PCL XL images expected
        bool mono_only;
    };
    const job_case jobs[] = {
        // Two whole pages (letter and A4): on the gray writer only, for time.
        {"examples/raster-pages.pcl", raster_pages, false, false, true},
        {"PCL5 soft font, Courier and raster", pxwi_pcl5_text_and_raster(), true, true, false},
        {"PCL XL gray and indexed images", pxwi_pxl_images(ePortraitOrientation), false, true, false},
    };
    for (const char* writer : {"pxlmono", "pxlcolor"}) {
        const std::string raster = std::string(writer) == "pxlmono" ? "pgmraw" : "ppmraw";
        for (const job_case& c : jobs) {
            if (c.mono_only && raster != "pgmraw") continue;
            SCOPED_TRACE(std::string(writer) + ": " + c.name);
            const std::vector<pnm_image> direct = print(c.job, raster);
            const std::string written = write(c.job, writer);
            if (c.glyphs) {
                EXPECT_GT(pxwi_count(written, pxwi_begin_char), 1u);
                EXPECT_GT(pxwi_count(written, pxwi_text), pxwi_count(written, pxwi_begin_char));
            }
            if (c.images) {
                EXPECT_GT(pxwi_count(written, pxwi_begin_image), 0u);
            }
            const std::vector<pnm_image> back = read_back(written, raster);
            ASSERT_EQ(back.size(), direct.size());
            ASSERT_FALSE(direct.empty());
            for (std::size_t p = 0; p < direct.size(); ++p) {
                EXPECT_NE(direct[p].data.find_first_not_of('\xff'), std::string::npos);
                EXPECT_EQ(pxwi_differences(direct[p], back[p]), 0) << "page " << p + 1;
            }
        }
    }
}

TEST_F(PxlWriterImages, ImagesOnTurnedPagesReadBackInPlace) {
    for (const int orientation : {eLandscapeOrientation, eReversePortrait, eReverseLandscape}) {
        SCOPED_TRACE(orientation);
        const std::string job = pxwi_pxl_images(orientation);
        const std::vector<pnm_image> direct = print(job, "pgmraw");
        const std::string written = write(job, "pxlmono");
        // Turned for each image and back after it.
        EXPECT_EQ(pxwi_count(written, pxwi_bytes({0xF8, pxaPageAngle, pxtSetPageRotation})), 4u);
        const std::vector<pnm_image> back = read_back(written, "pgmraw");
        ASSERT_EQ(back.size(), 1u);
        ASSERT_EQ(direct.size(), 1u);
        EXPECT_EQ(pxwi_differences(direct[0], back[0]), 0);
    }
}

TEST_F(PxlWriterImages, EveryCompressModeGivesTheSamePage) {
    // The gray ramp and the indexed picture: delta-row blocks under mode 3
    // only; every mode prints the same page.
    const std::string job = pxwi_pxl_images(ePortraitOrientation);
    const std::vector<pnm_image> direct = print(job, "pgmraw");
    ASSERT_EQ(direct.size(), 1u);
    const auto block = [](int mode) {
        return pxwi_bytes({pxt_ubyte, mode, 0xF8, pxaCompressMode, pxtReadImage});
    };
    for (const int mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        const std::string written = write(job, "pxlmono", "-dCompressMode=" + std::to_string(mode));
        const std::size_t delta = pxwi_count(written, block(eDeltaRowCompression));
        const std::size_t other = pxwi_count(written, block(eNoCompression)) + pxwi_count(written, block(eRLECompression));
        if (mode == 3) {
            EXPECT_GT(delta, 0u);
        } else {
            EXPECT_EQ(delta, 0u);
            EXPECT_GT(other, 0u);
        }
        const std::vector<pnm_image> back = read_back(written, "pgmraw");
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(pxwi_differences(direct[0], back[0]), 0);
    }
}

// examples/text.pcl: glyphs the cache takes are downloaded and print
// exactly; the larger proportional glyphs come to the writer as outlines,
// written as paths with whole-pixel points, which the reader fills a pixel
// or two wider or narrower along their edges.
TEST_F(PxlWriterImages, TextJobDiffersOnlyAlongOutlineEdges) {
    const std::string job = pxwi_file(std::string(CORVANE_SOURCE_DIR) + "/examples/text.pcl");
    ASSERT_FALSE(job.empty());
    const std::vector<pnm_image> direct = print(job, "pgmraw");
    const std::string written = write(job, "pxlmono");
    EXPECT_GT(pxwi_count(written, pxwi_begin_char), 10u);
    const std::vector<pnm_image> back = read_back(written, "pgmraw");
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(pxwi_far_differences(direct[0], back[0], 2), 0);
    // The Courier lines (cached glyphs only) are the same bits.
    const pnm_image& a = direct[0];
    const pnm_image& b = back[0];
    for (const int y0 : {600, 1100, 1200}) {
        const std::size_t at = static_cast<std::size_t>(y0) * a.width;
        const std::size_t n = static_cast<std::size_t>(100) * a.width;
        EXPECT_NE(a.data.substr(at, n).find_first_not_of('\xff'), std::string::npos) << y0;
        EXPECT_EQ(a.data.compare(at, n, b.data, at, n), 0) << y0;
    }
}

// netpbm's converter as an independent producer: its PCL XL of a PGM and
// a PPM, rewritten by the writers and read back, gives the image's pixels.
TEST_F(PxlWriterImages, NetpbmImagesSurviveARewrite) {
    if (std::system("command -v pnmtopclxl pgmramp ppmpat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "netpbm is not installed";
    const struct {
        const char* make;
        const char* options;
        const char* writer;
        const char* raster;
    } cases[] = {
        {"pgmramp -lr 301 77", "", "pxlmono", "pgmraw"},
        {"ppmpat -g2 123 45", "-colorok", "pxlcolor", "ppmraw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        const std::string made = dir + "/in.pnm";
        ASSERT_EQ(std::system((std::string(c.make) + " > " + made + " 2>/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("pnmtopclxl -dpi 600 " + std::string(c.options) + " " + made + " > " + dir +
                               "/in.pxl 2>/dev/null")
                                  .c_str()),
                  0);
        const std::vector<pnm_image> source = read_pnms(pxwi_file(made));
        ASSERT_EQ(source.size(), 1u);
        const std::string written = write(pxwi_file(dir + "/in.pxl"), c.writer, "-dCompressMode=3");
        const std::vector<pnm_image> back = read_back(written, c.raster);
        ASSERT_EQ(back.size(), 1u);
        const pnm_image& s = source[0];
        const int comps = s.magic == "P6" ? 3 : 1;
        const std::size_t row = static_cast<std::size_t>(s.width) * comps;
        long wrong = 0;
        for (int y = 0; y < s.height; ++y)
            wrong += back[0].data.compare(static_cast<std::size_t>(y) * back[0].width * comps, row, s.data,
                                          static_cast<std::size_t>(y) * row, row) != 0;
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(pxwi_count(written, pxwi_begin_image), 0u);
    }
}

}  // namespace
}  // namespace corvane
