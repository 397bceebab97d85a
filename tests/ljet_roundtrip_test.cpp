// LaserJet, DeskJet and Colour LaserJet output checked by the program
// itself.
//
// The row compressors are decoded by the PCL raster decompressors of the
// interpreter.  Whole jobs (the examples and generated noisy pages) are
// rendered by corvane straight to PBM and through "ljet4" (600 dpi) or
// "djet500" (300 dpi); the printer file is then rendered by corvane to PBM
// and must show the same pixels, moved by the fixed offset of the printer
// set-up, over the area the driver sends and the reader's raster covers,
// and nothing elsewhere.  Colour jobs go the same way through "cljet5c"
// and "cljet5pr" to PPM.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/devices/pcl/pcl_drivers.h"
#include "pcl/pcl_rast_decomp.h"
#include "tests/pnm_images.h"

namespace {

using namespace corvane;
using row_bytes = std::vector<std::uint8_t>;

// ---- Compressors through the decompressors ---------------------------------------------------

// A random row of the kinds the compressors treat apart.
row_bytes ljet_random_row(std::mt19937& rng, std::size_t n, const row_bytes& prev) {
    row_bytes r(n, 0);
    switch (rng() % 6) {
    case 0: break;                                              // blank
    case 1: r = prev; break;                                    // repeated
    case 2:                                                     // a few changes
        r = prev;
        for (int k = static_cast<int>(rng() % 5); k >= 0; --k) r[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
    case 3:                                                     // runs
        for (std::size_t i = 0; i < n;) {
            const std::size_t len = 1 + rng() % 40;
            const auto v = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xff : rng() % 2 ? 0 : rng());
            for (std::size_t k = 0; k < len && i < n; ++k) r[i++] = v;
        }
        break;
    case 4:                                                     // white tail
        for (std::size_t i = 0; i < rng() % n; ++i) r[i] = static_cast<std::uint8_t>(rng());
        break;
    default:                                                    // noise
        for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    }
    return r;
}

TEST(LjetCompressors, DecodeThroughTheRasterDecompressors) {
    std::mt19937 rng(2024);
    for (const std::size_t words : {1u, 3u, 17u, 80u}) {
        const std::size_t n = words * 8;
        row_bytes prev(n, 0), seed3(n, 0), decoded3(n, 0), decoded2(n, 0), decoded9(n, 0);
        pcl_seed_row_t s2{static_cast<std::uint32_t>(n), true, decoded2.data()};
        pcl_seed_row_t s3{static_cast<std::uint32_t>(n), true, decoded3.data()};
        pcl_seed_row_t s9{static_cast<std::uint32_t>(n), true, decoded9.data()};
        row_bytes seed9(n, 0);
        for (int i = 0; i < 300; ++i) {
            const row_bytes row = ljet_random_row(rng, n, prev);
            prev = row;
            row_bytes out(kdev_pcl_mode2_worst_case(n));
            int count = kdev_pcl_mode2compress(row.data(), row.data() + n, out.data());
            uncompress_2(&s2, out.data(), static_cast<std::size_t>(count));
            ASSERT_EQ(decoded2, row) << "mode 2, row " << i;

            out.assign(kdev_pcl_mode3_worst_case(n), 0);
            count = kdev_pcl_mode3compress(static_cast<int>(n), row.data(), seed3.data(), out.data());
            uncompress_3(&s3, out.data(), static_cast<std::size_t>(count));
            ASSERT_EQ(decoded3, row) << "mode 3, row " << i;

            out.assign(kdev_pcl_mode9_worst_case(n), 0);
            count = kdev_pcl_mode9compress(static_cast<int>(n), row.data(), seed9.data(), out.data());
            uncompress_9(&s9, out.data(), static_cast<std::size_t>(count));
            ASSERT_EQ(decoded9, row) << "mode 9, row " << i;
            seed9 = row;
        }
    }
}

// ---- Whole jobs ---------------------------------------------------------------------------------

std::string ljet_slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int ljet_sh(const std::string& command) {
    const int st = std::system(("(" + command + ") </dev/null >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct ljet_pbm {
    int w = 0, h = 0;
    std::string bits;
    int at(int x, int y) const {
        if (x < 0 || y < 0 || x >= w || y >= h) return 0;
        const std::size_t rb = static_cast<std::size_t>((w + 7) / 8);
        return (static_cast<std::uint8_t>(bits[static_cast<std::size_t>(y) * rb + static_cast<std::size_t>(x / 8)]) >> (7 - x % 8)) & 1;
    }
};

ljet_pbm ljet_load_pbm(const std::string& path) {
    ljet_pbm p;
    const std::vector<pnm_image> images = read_pnms(ljet_slurp(path));
    if (images.empty() || images[0].magic != "P4") return p;
    p.w = images[0].width;
    p.h = images[0].height;
    p.bits = images[0].data;
    return p;
}

// Where the read-back page shows the printed one: moved by (dx, dy), in
// the columns before clip_x and the rows from begin_y to before end_y;
// white elsewhere.
struct ljet_placement {
    int dx, dy, clip_x, begin_y, end_y;
};

class LjetRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane_ljet_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Renders the job directly and through the printer device, reads the
    // printer file back, and compares every page; the printer file's bytes.
    std::string round_trip(const std::string& job, const char* device, int dpi, int pages,
                           const ljet_placement* placements) {
        const std::string prog = CORVANE_PROGRAM;
        const std::string res = " -r" + std::to_string(dpi);
        const std::string prn = dir + "/x.prn";
        EXPECT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=pbmraw" + res + " -sOutputFile=" + dir +
                          "/d%d.pbm " + job), 0);
        EXPECT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=" + device + " -sOutputFile=" + prn + " " + job), 0);
        EXPECT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=pbmraw" + res + " -sOutputFile=" + dir +
                          "/r%d.pbm " + prn), 0);
        for (int page = 1; page <= pages; ++page) {
            const ljet_pbm direct = ljet_load_pbm(dir + "/d" + std::to_string(page) + ".pbm");
            const ljet_pbm back = ljet_load_pbm(dir + "/r" + std::to_string(page) + ".pbm");
            const ljet_placement& pl = placements[page - 1];
            EXPECT_GT(direct.w, 0) << job << " page " << page;
            EXPECT_EQ(back.w, direct.w) << job << " page " << page;
            EXPECT_EQ(back.h, direct.h) << job << " page " << page;
            long black = 0, wrong = 0;
            int first_x = -1, first_y = -1;
            for (int y = 0; y < back.h; ++y)
                for (int x = 0; x < back.w; ++x) {
                    const int want = x < pl.clip_x && y >= pl.begin_y && y < pl.end_y ? direct.at(x - pl.dx, y - pl.dy) : 0;
                    black += want;
                    if (back.at(x, y) != want && wrong++ == 0) first_x = x, first_y = y;
                }
            EXPECT_EQ(wrong, 0) << job << " page " << page << ": first at " << first_x << ", " << first_y;
            EXPECT_GT(black, 1000) << job << " page " << page;
        }
        EXPECT_NE(access((dir + "/r" + std::to_string(pages + 1) + ".pbm").c_str(), F_OK), 0);
        return ljet_slurp(prn);
    }

    // A raster job on one page of `paper` (2 letter, 26 A4) at `dpi`: two
    // blocks of rows of every kind the driver treats apart, 7.5 inches wide,
    // inside the margins of both printers.
    std::string noisy_job(int paper, int dpi, unsigned seed) {
        std::mt19937 rng(seed);
        std::string j = "\033E\033&l" + std::to_string(paper) + "A\033&l0o0E\033*t" +
                        std::to_string(dpi) + "R\033*b0M";
        const std::size_t n = static_cast<std::size_t>(dpi * 15 / 16);
        j += "\033*r" + std::to_string(n * 8) + "S";
        const int block = dpi * 3 / 2;
        for (const int top : {dpi / 2, dpi * 8}) {
            j += "\033*p0x" + std::to_string(top) + "Y\033*r1A";
            row_bytes prev(n, 0);
            for (int y = 0; y < block; ++y) {
                const row_bytes r = ljet_random_row(rng, n, prev);
                prev = r;
                j += "\033*b" + std::to_string(n) + "W";
                j.append(reinterpret_cast<const char*>(r.data()), n);
            }
            j += "\033*rC";
        }
        j += "\f";
        const std::string path = dir + "/noisy" + std::to_string(seed) + ".pcl";
        std::ofstream(path, std::ios::binary) << j;
        return path;
    }

    std::string dir;
};

int ljet_count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

const std::string ljet_examples = CORVANE_EXAMPLES;

// The regions, in the read-back page's pixels.  ljet4: "\033&l-180u"
// cancels the left offset of the logical page and "36Z" moves it 36
// decipoints (30 dots) down; nothing is drawn in the printer's top margin
// (0.167 inch, 100 rows, read back from row 130); the reader's raster ends
// at the right edge of the printable area it finds (column 4900 on letter,
// 4753 on A4, where the logical page starts 7 dots further left) and at the
// bottom of that area (row 6429, 6843).
constexpr ljet_placement ljet4_letter{0, 30, 4900, 130, 6429};
constexpr ljet_placement ljet4_a4{-7, 30, 4753, 130, 6843};
// djet500: the page origin moves by the margins (0.2 inch left, 0.05 inch
// top on letter; 0.125 and 0.09 on A4) and the reader keeps the logical
// page's left offset; rows stop at the printer's bottom margin, columns at
// its right margin (0.3 inch on letter: page column 2460, read back at 2475;
// 0.143 inch on A4).
constexpr ljet_placement djet500_letter{15, -15, 2475, 0, 3101};
constexpr ljet_placement djet500_a4{11, -15, 2401, 0, 3308};
// The first page of raster-pages.pcl draws a 100-dpi raster up to the right
// margin: the printer's page ends it at the last whole source pixel inside
// the margin (page column 2457).
constexpr ljet_placement djet500_letter_100dpi{15, -15, 2472, 0, 3101};

TEST_F(LjetRoundTrip, Ljet4ExamplesReadBackPixelForPixel) {
    const ljet_placement letter[] = {ljet4_letter};
    const ljet_placement both[] = {ljet4_letter, ljet4_a4};
    const std::string text = round_trip(ljet_examples + "/text.pcl", "ljet4", 600, 1, letter);
    EXPECT_NE(text.find("\033*t600R"), std::string::npos);
    EXPECT_NE(text.find("\033&u600D"), std::string::npos);
    round_trip(ljet_examples + "/hpgl-frame.pcl", "ljet4", 600, 1, letter);
    const std::string two = round_trip(ljet_examples + "/raster-pages.pcl", "ljet4", 600, 2, both);
    EXPECT_NE(two.find("\033&l26A"), std::string::npos);   // the A4 page
}

TEST_F(LjetRoundTrip, Djet500ExamplesReadBackPixelForPixel) {
    const ljet_placement letter[] = {djet500_letter};
    const ljet_placement both[] = {djet500_letter_100dpi, djet500_a4};
    round_trip(ljet_examples + "/text.pcl", "djet500", 300, 1, letter);
    round_trip(ljet_examples + "/hpgl-frame.pcl", "djet500", 300, 1, letter);
    round_trip(ljet_examples + "/raster-pages.pcl", "djet500", 300, 2, both);
}

// Noisy raster pages inside the margins: only the shift matters.
TEST_F(LjetRoundTrip, NoisyPagesUseBothModes) {
    constexpr int all = 1 << 30;
    const ljet_placement letter[] = {{0, 30, all, 0, all}};
    const ljet_placement a4[] = {{-7, 30, all, 0, all}};
    const ljet_placement dletter[] = {{15, -15, all, 0, all}};
    const ljet_placement da4[] = {{11, -15, all, 0, all}};
    for (const std::string& prn :
         {round_trip(noisy_job(2, 600, 1), "ljet4", 600, 1, letter),
          round_trip(noisy_job(26, 600, 2), "ljet4", 600, 1, a4),
          round_trip(noisy_job(2, 300, 3), "djet500", 300, 1, dletter),
          round_trip(noisy_job(26, 300, 4), "djet500", 300, 1, da4)}) {
        EXPECT_GT(ljet_count(prn, "\033*b2M"), 10);
        EXPECT_GT(ljet_count(prn, "\033*b3M"), 10);
        EXPECT_GT(ljet_count(prn, "\033*b0W"), 10);   // repeated rows in mode 3
    }
}

// ---- Colour LaserJet 5 ------------------------------------------------------------------------

struct clj_ppm {
    int w = 0, h = 0;
    std::string px;
    std::uint32_t at(int x, int y) const {
        if (x < 0 || y < 0 || x >= w || y >= h) return 0xffffff;
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(px[i])) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(px[i + 1])) << 8 |
               static_cast<std::uint8_t>(px[i + 2]);
    }
};

clj_ppm clj_load_ppm(const std::string& path) {
    clj_ppm p;
    const std::vector<pnm_image> images = read_pnms(ljet_slurp(path));
    if (images.empty() || images[0].magic != "P6") return p;
    p.w = images[0].width;
    p.h = images[0].height;
    p.px = images[0].data;
    return p;
}

// A colour job: rectangles in the eight colours of the simple RGB palette
// (drawn from white down to black, which stays the foreground), and, when
// `with_raster`, a 24-bit raster of ramps and noise; without it, a mark in
// each primary along the top of the page as well.
std::string clj_colour_job(const std::string& dir, bool with_raster) {
    std::string j = "\033E\033*r3U";
    for (int i = 7; i >= 0; --i)
        j += "\033*p" + std::to_string(300 + (i % 4) * 450) + "x" + std::to_string(1000 + (i / 4) * 400) +
             "Y\033*v" + std::to_string(i) + "S\033*c300a250b0P";
    if (!with_raster)
        for (int i = 6; i >= 0; --i)
            j += "\033*p" + std::to_string(150 + i * 330) + "x20Y\033*v" + std::to_string(i) +
                 "S\033*c250a200b0P";
    if (with_raster) {
        j += "\033*v6W" + std::string("\0\3\0\10\10\10", 6) +
             "\033*t300R\033*r600S\033*p300x1800Y\033*r1A\033*b0M";
        std::mt19937 rng(11);
        for (int y = 0; y < 300; ++y) {
            std::string row;
            for (int x = 0; x < 600; ++x) {
                const bool noise = y % 50 >= 25;
                row += static_cast<char>(noise ? rng() : static_cast<unsigned>(x * 255 / 600));
                row += static_cast<char>(noise ? rng() : static_cast<unsigned>(y * 255 / 300));
                row += static_cast<char>(noise ? rng() : 128u);
            }
            j += "\033*b" + std::to_string(row.size()) + "W" + row;
        }
        j += "\033*rC";
    }
    j += "\f";
    const std::string path = dir + (with_raster ? "/colour.pcl" : "/primaries.pcl");
    std::ofstream(path, std::ios::binary) << j;
    return path;
}

// cljet5c: "\033&l0e-180u36Z" moves the logical page to the paper's left
// edge and 35 rows down, the device's origin sits 50.1 pixels in: the page
// reads back 50 columns left and 35 rows up.
TEST_F(LjetRoundTrip, Cljet5cColourJobReadsBack) {
    const std::string prog = CORVANE_PROGRAM;
    const std::string job = clj_colour_job(dir, true), prn = dir + "/c.prn";
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=ppmraw -r300 -sOutputFile=" + dir + "/d.ppm " + job), 0);
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=cljet5c -r300 -sOutputFile=" + prn + " " + job), 0);
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=ppmraw -r300 -sOutputFile=" + dir + "/r.ppm " + prn), 0);
    const clj_ppm direct = clj_load_ppm(dir + "/d.ppm"), back = clj_load_ppm(dir + "/r.ppm");
    ASSERT_EQ(direct.w, 2550);
    ASSERT_EQ(back.w, direct.w);
    ASSERT_EQ(back.h, direct.h);
    long wrong = 0, inked = 0, colours = 0;
    std::vector<bool> seen(1 << 12);
    for (int y = 0; y < back.h; ++y)
        for (int x = 0; x < back.w; ++x) {
            const std::uint32_t want = direct.at(x + 50, y + 35);
            wrong += back.at(x, y) != want;
            inked += want != 0xffffff;
            const std::uint32_t key = (want >> 12 & 0xf00) | (want >> 8 & 0xf0) | (want >> 4 & 0xf);
            if (!seen[key]) seen[key] = true, ++colours;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(inked, 300000);
    EXPECT_GT(colours, 1000);   // the raster's colours came through
    const std::string out = ljet_slurp(prn);
    EXPECT_GT(ljet_count(out, "\033*b0W"), 2000);
}

TEST_F(LjetRoundTrip, Cljet5prPrimariesReadBack) {
    const std::string prog = CORVANE_PROGRAM;
    const std::string job = clj_colour_job(dir, false), prn = dir + "/p.prn";
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=ppmraw -r300 -sOutputFile=" + dir + "/d.ppm " + job), 0);
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=cljet5pr -r300 -sOutputFile=" + prn + " " + job), 0);
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=ppmraw -r300 -sOutputFile=" + dir + "/r.ppm " + prn), 0);
    const clj_ppm direct = clj_load_ppm(dir + "/d.ppm"), back = clj_load_ppm(dir + "/r.ppm");
    ASSERT_EQ(direct.w, 2550);
    ASSERT_EQ(back.w, direct.w);
    ASSERT_EQ(back.h, direct.h);
    EXPECT_EQ(direct.px, back.px);
    long inked = 0, top = 0;
    for (int y = 0; y < direct.h; y += 2)
        for (int x = 0; x < direct.w; x += 2) inked += direct.at(x, y) != 0xffffff;
    // The marks along the top of the turned page came through.
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < back.w; ++x) top += back.at(x, y) != 0xffffff;
    EXPECT_GT(inked, 100000);
    EXPECT_GT(top, 7 * 200 * 150);
}

// cljet5pr prints a portrait page turned: its raster rows run down the
// page.  Read back by the program, a job in the eight primaries gives the
// direct render exactly.  The planes it writes are also decoded here and
// must hold the direct portrait render, turned and moved
// by the device's origin (50 pixels both ways) and the printable offset (60
// pixels): raster row Y, column X is page pixel (Y + 50, 3189 - X), the
// marks along the top of the page included.
TEST_F(LjetRoundTrip, Cljet5prPlanesHoldTheTurnedPage) {
    const std::string prog = CORVANE_PROGRAM;
    const std::string job = clj_colour_job(dir, false), prn = dir + "/p.prn";
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=ppmraw -r300 -sOutputFile=" + dir + "/d.ppm " + job), 0);
    ASSERT_EQ(ljet_sh(prog + " -dNOPAUSE -sDEVICE=cljet5pr -r300 -sOutputFile=" + prn + " " + job), 0);
    const clj_ppm direct = clj_load_ppm(dir + "/d.ppm");
    ASSERT_EQ(direct.w, 2550);
    const std::string f = ljet_slurp(prn);
    const std::string head = "\033*r0f3180s2550t1A\033*b2M";
    std::size_t at = f.find(head);
    ASSERT_NE(at, std::string::npos);
    at += head.size();
    const int iw = 3180, ih = 2550;
    const std::size_t n = (iw + 7) / 8;
    std::vector<std::uint8_t> planes[3];
    for (auto& p : planes) p.assign(n, 0);
    std::vector<std::uint8_t> raster(static_cast<std::size_t>(iw) * ih, 0);   // 3-bit indexes
    int y = 0, plane = 0;
    while (at < f.size() && f.compare(at, 3, "\033*b") == 0) {
        std::size_t k = at + 3;
        long v = 0;
        while (k < f.size() && f[k] >= '0' && f[k] <= '9') v = v * 10 + (f[k++] - '0');
        const char letter = f[k++];
        if (letter == 'Y') {
            y += static_cast<int>(v);
        } else {
            pcl_seed_row_t s{static_cast<std::uint32_t>(n), false, planes[plane].data()};
            uncompress_2(&s, reinterpret_cast<const std::uint8_t*>(f.data() + k), static_cast<std::size_t>(v));
            k += static_cast<std::size_t>(v);
            if (letter == 'W') {
                ASSERT_EQ(plane, 2);
                ASSERT_LT(y, ih);
                for (int x = 0; x < iw; ++x)
                    for (int p = 0; p < 3; ++p)
                        if (planes[p][static_cast<std::size_t>(x / 8)] & (0x80 >> (x % 8)))
                            raster[static_cast<std::size_t>(y) * iw + static_cast<std::size_t>(x)] |= static_cast<std::uint8_t>(1 << p);
                ++y;
                plane = 0;
            } else {
                ASSERT_LT(++plane, 3);
            }
        }
        at = k;
    }
    EXPECT_EQ(f.substr(at), "\033*rC\f");
    long wrong = 0, inked = 0;
    for (int ry = 0; ry < ih; ++ry)
        for (int rx = 0; rx < iw; ++rx) {
            const std::uint32_t c = direct.at(ry + 50, 3189 - rx);
            // Cyan where red is absent, magenta for green, yellow for blue.
            const unsigned want = ((c >> 16 & 0xff) < 128 ? 1u : 0u) | ((c >> 8 & 0xff) < 128 ? 2u : 0u) |
                                  ((c & 0xff) < 128 ? 4u : 0u);
            inked += want != 0;
            wrong += raster[static_cast<std::size_t>(ry) * iw + static_cast<std::size_t>(rx)] != want;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(inked, 500000);
}

}  // namespace
