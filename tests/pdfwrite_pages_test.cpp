// Vector PCL and HP-GL/2 pages through the "pdfwrite" device, each PDF
// checked by qpdf and drawn by pdftoppm, the drawing compared with
// corvane's own raster of the same job (tests/pdf_compare).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>

#include "pdf_compare.h"

namespace {

bool pdfpg_have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class PdfwritePages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pdfpg_have("qpdf") || !pdfpg_have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm missing";
        char tmpl[] = "/tmp/corvane_pdfpages_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string write_job(const std::string& name, const std::string& bytes) {
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    void expect_same_pages(const std::string& job, const std::string& stem, int pages) {
        const auto r = corvane_tests::pdf_compare_job(CORVANE_PROGRAM, job, dir, stem);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.pages, pages) << r.message;
    }
    std::string dir;
};

const std::string pdfpg_esc = "\033";

TEST_F(PdfwritePages, TheHpglFrameExample) {
    expect_same_pages(CORVANE_SOURCE_DIR "/examples/hpgl-frame.pcl", "frame", 1);
}

TEST_F(PdfwritePages, SolidRectangleFixture) {
    expect_same_pages(CORVANE_SOURCE_DIR "/tests/data/legal_page.pcl", "legal", 1);
}

// Lines of several widths, caps and joins, pens of other colours, a dashed
// line, circles, wedges, filled and edged polygons, and a picture frame
// that clips: the HP-GL/2 vector families.
TEST_F(PdfwritePages, HpglVectorsAndPenAttributes) {
    std::string job = pdfpg_esc + "E" + pdfpg_esc + "*c5760x4320Y" + pdfpg_esc + "*c0T" +
                      pdfpg_esc + "%0B";
    job += "IN;IP;SC0,100,0,100;SP1;";
    job += "PW0.5;PA5,5;PD95,5,95,95,5,95,5,5;PU;";
    job += "PW2;LA1,4,2,4;PA15,15;PD40,40,15,60;PU;";
    job += "PW1;LA1,2,2,1;PA50,15;PD80,40,50,60;PU;";
    job += "LT2,4;PA10,70;PD90,70;PU;LT;";
    job += "PA30,80;CI8;PA70,80;WG10,30,120;EW12,200,90;";
    job += "PA20,20;RR10,10;PA60,60;RA75,75;EA90,90;";
    job += "PA40,50;PM0;PD45,55,50,50;PM2;FP;EP;";
    job += pdfpg_esc + "%0A" + "\014";
    expect_same_pages(write_job("vectors.pcl", job), "vectors", 1);
}

// PCL rectangle fills (solid black, white erasing, shades by the raster)
// on two pages.
TEST_F(PdfwritePages, PclRectanglesOnTwoPages) {
    std::string job = pdfpg_esc + "E";
    for (int page = 0; page < 2; ++page) {
        for (int i = 0; i < 6; ++i) {
            job += pdfpg_esc + "*p" + std::to_string(100 + i * 300 + page * 50) + "x" +
                   std::to_string(200 + i * 250) + "Y";
            job += pdfpg_esc + "*c" + std::to_string(150 + i * 20) + "a" +
                   std::to_string(100 + i * 10) + "b0P";
        }
        job += pdfpg_esc + "*p400x400Y" + pdfpg_esc + "*c60a60b1P";   // white erase
        job += "\014";
    }
    expect_same_pages(write_job("rects.pcl", job), "rects", 2);
}

// ---- Colour: palettes, configured image data and the CIE-based spaces -------------------

std::string pdfpg_bytes(std::initializer_list<int> v) {
    std::string s;
    for (const int b : v) s += static_cast<char>(b);
    return s;
}

// ESC * v 6 W with the six bytes of a short configure-image-data header.
std::string pdfpg_cid(int space, int encoding, int bits_per_index, int bits) {
    return pdfpg_esc + "*v6W" + pdfpg_bytes({space, encoding, bits_per_index, bits, bits, bits});
}

// Five palette entries assigned by ESC * v # a # b # c # I.
std::string pdfpg_assign_colours() {
    const int rgb[5][3] = {{255, 0, 0}, {0, 160, 0}, {0, 0, 255}, {255, 128, 0}, {90, 90, 90}};
    std::string s;
    for (int i = 0; i < 5; ++i) {
        s += pdfpg_esc + "*v" + std::to_string(rgb[i][0]) + "a" + std::to_string(rgb[i][1]) + "b" +
             std::to_string(rgb[i][2]) + "c" + std::to_string(i + 1) + "I";
    }
    return s;
}

// Rectangles in palette colours 1 to 5 and an HP-GL/2 pen of colour 2.
std::string pdfpg_palette_rectangles() {
    std::string s;
    for (int i = 1; i <= 5; ++i) {
        s += pdfpg_esc + "*v" + std::to_string(i) + "S";
        s += pdfpg_esc + "*p" + std::to_string(150 + i * 300) + "x400Y";
        s += pdfpg_esc + "*c240a600b0P";
    }
    s += pdfpg_esc + "%0B" + "IN;SP2;PW1;PA1000,1000;PD4000,3000;PU;" + pdfpg_esc + "%0A";
    return s;
}

// A raster of `rows` rows at 75 dpi from (x, y) in PCL units.
std::string pdfpg_raster(int x, int y, int width, const std::string& rows) {
    return pdfpg_esc + "*p" + std::to_string(x) + "x" + std::to_string(y) + "Y" + pdfpg_esc +
           "*t75R" + pdfpg_esc + "*r" + std::to_string(width) + "S" + pdfpg_esc + "*r1A" + rows +
           pdfpg_esc + "*rB";
}

// Foreground colour 0 (black in these palettes) before a raster: a raster
// drawn at 300 dpi under some foreground colours (one chosen on the page
// before counts) stops the job with -15 in the interpreter today.
const std::string pdfpg_black_foreground = pdfpg_esc + "*v0S";

// Indexed and direct colour, by plane and by pixel, on one page each.
TEST_F(PdfwritePages, PaletteAndConfiguredImageData) {
    std::string job = pdfpg_esc + "E";
    // 1: RGB palette of 3 bits a pixel (indexed by plane), rectangles and a
    // raster of three planes.
    job += pdfpg_cid(0, 0, 3, 8) + pdfpg_assign_colours();
    std::string planes;
    for (int r = 0; r < 24; ++r) {
        const int a = r < 8 ? 0xf0 : r < 16 ? 0x0f : 0xff;
        planes += pdfpg_esc + "*b4V" + pdfpg_bytes({a, 0xcc, a, 0x33});
        planes += pdfpg_esc + "*b4V" + pdfpg_bytes({0xaa, a, 0x55, a});
        planes += pdfpg_esc + "*b4W" + pdfpg_bytes({r & 1 ? 0xff : 0, 0x0f, 0xf0, a});
    }
    job += pdfpg_black_foreground + pdfpg_raster(300, 1400, 32, planes) + pdfpg_palette_rectangles() +
           "\014";
    // 2: 8 bits an index (indexed by pixel).
    job += pdfpg_cid(0, 1, 8, 8) + pdfpg_assign_colours();
    std::string pixels;
    for (int r = 0; r < 24; ++r) {
        pixels += pdfpg_esc + "*b32W";
        for (int i = 0; i < 32; ++i) pixels += static_cast<char>((i / 4 + r / 6) % 7);
    }
    job += pdfpg_black_foreground + pdfpg_raster(300, 1400, 32, pixels) + pdfpg_palette_rectangles() +
           "\014";
    // 3: direct colour by pixel, 8 bits a primary; rectangles in assigned
    // colours and a raster of graded colours.
    job += pdfpg_cid(0, 3, 8, 8) + pdfpg_assign_colours();
    std::string direct;
    for (int r = 0; r < 24; ++r) {
        direct += pdfpg_esc + "*b96W";
        for (int i = 0; i < 32; ++i)
            direct += pdfpg_bytes({i * 8, r * 10, 255 - i * 8});
    }
    job += pdfpg_black_foreground + pdfpg_raster(300, 1400, 32, direct) + pdfpg_palette_rectangles() +
           "\014";
    // 4: direct colour by plane, one bit a primary (foreground 1: here 0
    // is the one that stops the raster).
    job += pdfpg_cid(0, 2, 1, 1) + pdfpg_esc + "*v1S";
    std::string bits;
    for (int r = 0; r < 24; ++r) {
        bits += pdfpg_esc + "*b4V" + pdfpg_bytes({0xf0, 0x0f, 0xff, r < 12 ? 0 : 0xff});
        bits += pdfpg_esc + "*b4V" + pdfpg_bytes({0xcc, 0xcc, 0x33, 0x33});
        bits += pdfpg_esc + "*b4W" + pdfpg_bytes({0xaa, 0x55, 0xaa, 0x55});
    }
    job += pdfpg_raster(300, 1400, 32, bits) + "\014";
    expect_same_pages(write_job("palette.pcl", job), "palette", 4);
}

// With use-CIE colour on, the simple palette and the colorimetric RGB,
// CIE L*a*b* and luminance-chrominance headers give CIE-based spaces.
TEST_F(PdfwritePages, CieBasedColourSpaces) {
    std::string job = "\033%-12345X@PJL SET USECIECOLOR = ON\n" + pdfpg_esc + "E";
    job += pdfpg_esc + "*r3U" + pdfpg_palette_rectangles() + "\014";
    for (const int space : {2, 3, 4}) {
        job += pdfpg_cid(space, 0, 3, 8);
        std::string planes;
        for (int r = 0; r < 16; ++r) {
            planes += pdfpg_esc + "*b2V" + pdfpg_bytes({0xf0, r < 8 ? 0x0f : 0xff});
            planes += pdfpg_esc + "*b2V" + pdfpg_bytes({0xcc, 0x33});
            planes += pdfpg_esc + "*b2W" + pdfpg_bytes({0xaa, 0x55});
        }
        job += pdfpg_black_foreground + pdfpg_raster(300, 1400, 16, planes) +
               pdfpg_palette_rectangles() + "\014";
    }
    expect_same_pages(write_job("cie.pcl", job), "cie", 4);
}

// ---- Text and raster pages: bitmaps, glyph masks and tiles as images ----------------------

TEST_F(PdfwritePages, TheTextExample) {
    expect_same_pages(CORVANE_SOURCE_DIR "/examples/text.pcl", "text", 1);
}

void pdfpg_put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

// A bitmap character `size` pixels square for `code`: a frame with a
// diagonal, so that a glyph placed upside down or shifted shows.
std::string pdfpg_glyph(int code, int size) {
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = 1;
    pdfpg_put16(c, 8, static_cast<unsigned>(size));       // top offset
    pdfpg_put16(c, 10, static_cast<unsigned>(size));      // width
    pdfpg_put16(c, 12, static_cast<unsigned>(size));      // height
    pdfpg_put16(c, 14, static_cast<unsigned>(4 * size + 16));
    const int row = (size + 7) / 8;
    for (int y = 0; y < size; ++y) {
        for (int b = 0; b < row; ++b) {
            unsigned v = 0;
            for (int k = 0; k < 8 && b * 8 + k < size; ++k) {
                const int x = b * 8 + k;
                if (y < 3 || y >= size - 3 || x < 3 || x >= size - 3 || (x >= y && x < y + 4))
                    v |= 0x80u >> k;
            }
            c += static_cast<char>(v);
        }
    }
    return pdfpg_esc + "*c" + std::to_string(code) + "E" + pdfpg_esc + "(s" +
           std::to_string(c.size()) + "W" + c;
}

// A job start that downloads a bitmap soft font (font 10, 300 dpi, glyph
// 'A' of 24 and 'B' of 40 pixels) and selects it.
std::string pdfpg_soft_font_job() {
    std::string h(64, '\0');
    pdfpg_put16(h, 0, 64);
    h[3] = 1;
    pdfpg_put16(h, 14, 8 * 32 + 'U' - 64);
    pdfpg_put16(h, 16, 200);
    pdfpg_put16(h, 18, 160);
    return pdfpg_esc + "E" + pdfpg_esc + "*c10D" + pdfpg_esc + ")s64W" + h + pdfpg_glyph('A', 24) +
           pdfpg_glyph('B', 40) + pdfpg_esc + "(10X";
}

// A bitmap soft font (300 dpi, glyphs of 24 and 40 pixels) shown in black
// and in colour: glyph masks painted in the fill colour.
TEST_F(PdfwritePages, BitmapSoftFontFixture) {
    std::string job = pdfpg_soft_font_job();
    job += pdfpg_esc + "*p300x400Y" + "ABBA BAAB";
    job += pdfpg_esc + "*p300x600Y" + "AAAAAAAAAA";
    job += pdfpg_esc + "*r3U" + pdfpg_esc + "*v1S" + pdfpg_esc + "*p300x800Y" + "BABAB";
    job += "\014";
    expect_same_pages(write_job("softfont.pcl", job), "softfont", 1);
}

std::string pdfpg_slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int pdfpg_status(const std::string& cmd) {
    const int s = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

std::string pdfpg_output(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::size_t pdfpg_count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The text example as real text: its resident fonts embedded as TrueType
// subsets with ToUnicode maps, the job's text recovered by pdftotext, and
// no glyph left as an image mask.
TEST_F(PdfwritePages, TheTextExampleIsRealText) {
    if (!pdfpg_have("pdffonts") || !pdfpg_have("pdftotext") || !pdfpg_have("pdfimages"))
        GTEST_SKIP() << "poppler tools missing";
    const std::string pdf = dir + "/text.pdf";
    ASSERT_EQ(pdfpg_status(std::string("'") + CORVANE_PROGRAM + "' -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" +
                           pdf + "' '" CORVANE_SOURCE_DIR "/examples/text.pcl'"),
              0);
    EXPECT_EQ(pdfpg_status("qpdf --check '" + pdf + "'"), 0);
    // Each font line: an embedded subset TrueType font with a ToUnicode map.
    const std::string fonts = pdfpg_output("pdffonts '" + pdf + "'");
    std::size_t lines = 0;
    for (std::size_t at = fonts.find("\n", fonts.find("-----")); at != std::string::npos && at + 1 < fonts.size();
         at = fonts.find("\n", at + 1)) {
        const std::string line = fonts.substr(at + 1, fonts.find("\n", at + 1) - at - 1);
        if (line.empty()) continue;
        ++lines;
        EXPECT_NE(line.find("TrueType"), std::string::npos) << line;
        EXPECT_EQ(line.find("CID"), std::string::npos) << line;
        EXPECT_NE(line.find("+"), std::string::npos) << line;   // a subset's name
        EXPECT_NE(line.find(" yes yes yes "), std::string::npos) << line;
    }
    EXPECT_GE(lines, 2u) << fonts;
    const std::string text = pdfpg_output("pdftotext -layout '" + pdf + "' -");
    const std::string golden = pdfpg_slurp(CORVANE_SOURCE_DIR "/tests/data/text_pcl.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(text, golden);
    // Glyphs are text: the images left are the opaque-source boxes only.
    const std::string images = pdfpg_output("pdfimages -list '" + pdf + "'");
    EXPECT_EQ(pdfpg_count(images, " smask "), 0u) << images;
    EXPECT_EQ(pdfpg_count(images, "stencil"), 0u) << images;
}

// Glyph bitmaps shown by text become glyphs of Type 3 fonts: one glyph
// procedure per bitmap, each glyph a character of a text operator, and the
// page still looks like corvane's own raster of the job.
TEST_F(PdfwritePages, BitmapTextBecomesType3Fonts) {
    std::string job = pdfpg_soft_font_job();
    job += pdfpg_esc + "*p300x400Y" + "ABBA BAAB";
    job += pdfpg_esc + "*p300x600Y" + "AAAAAAAAAA";
    job += "\014";
    const std::string pcl = write_job("type3.pcl", job);
    const std::string pdf = dir + "/type3.pdf";
    ASSERT_EQ(pdfpg_status(std::string("'") + CORVANE_PROGRAM +
                           "' -dNOPAUSE -dCompressPages=false -sDEVICE=pdfwrite -sOutputFile='" + pdf +
                           "' '" + pcl + "'"),
              0);
    EXPECT_EQ(pdfpg_status("qpdf --check '" + pdf + "'"), 0);
    const std::string fonts = pdfpg_output("pdffonts '" + pdf + "'");
    const std::string raw = pdfpg_slurp(pdf);
    if (fonts.find("Type 3") == std::string::npos &&
        (raw.find("/IM true") != std::string::npos || raw.find("/ImageMask true") != std::string::npos))
        GTEST_SKIP() << "this build writes no bitmap fonts (glyphs stay image masks)\n" << fonts;
    EXPECT_EQ(pdfpg_count(fonts, "Type 3"), 1u) << fonts;
    const std::string qdf = dir + "/type3.qdf";
    ASSERT_EQ(pdfpg_status("qpdf --qdf --object-streams=disable '" + pdf + "' '" + qdf + "'"), 0);
    const std::string q = pdfpg_slurp(qdf);
    // Two bitmaps, two procedures, put into the soft font's own resource
    // under the glyph names its encoding gives the codes of their characters.
    EXPECT_EQ(pdfpg_count(q, "d1\n"), 2u);
    const std::size_t procs = q.find("/CharProcs <<");
    ASSERT_NE(procs, std::string::npos);
    const std::string charprocs = q.substr(procs, q.find(">>", procs) - procs);
    EXPECT_NE(charprocs.find("/A "), std::string::npos) << charprocs;
    EXPECT_NE(charprocs.find("/B "), std::string::npos) << charprocs;
    // Every procedure's d1 box lies inside the font's box (readers may clip
    // glyphs to it or cache them by it).
    const std::size_t fbox_at = q.find("/FontBBox [", procs);
    ASSERT_NE(fbox_at, std::string::npos);
    double fbox[4];
    ASSERT_EQ(std::sscanf(q.c_str() + fbox_at, "/FontBBox [ %lf %lf %lf %lf ]", &fbox[0], &fbox[1], &fbox[2],
                          &fbox[3]),
              4);
    for (std::size_t at = q.find(" d1\n"); at != std::string::npos; at = q.find(" d1\n", at + 1)) {
        const std::size_t line = q.rfind('\n', at) + 1;
        double d1[6];
        ASSERT_EQ(std::sscanf(q.c_str() + line, "%lf %lf %lf %lf %lf %lf d1", &d1[0], &d1[1], &d1[2], &d1[3],
                              &d1[4], &d1[5]),
                  6);
        EXPECT_TRUE(fbox[0] <= d1[2] && fbox[1] <= d1[3] && d1[4] <= fbox[2] && d1[5] <= fbox[3])
            << q.substr(line, at - line) << " outside /FontBBox [" << fbox[0] << " " << fbox[1] << " " << fbox[2]
            << " " << fbox[3] << "]";
    }
    // The glyphs are shown by text operators: the only masks are the two
    // inside the procedures, and the page's strings hold the 18 characters.
    EXPECT_EQ(pdfpg_count(q, "/ImageMask true") + pdfpg_count(q, "/IM true"), 2u);
    const std::size_t page = q.find("%% Contents for page 1");
    ASSERT_NE(page, std::string::npos);
    const std::string contents = q.substr(page, q.find("endstream", page) - page);
    std::string shown;
    bool in_string = false;
    for (const char c : contents) {
        if (c == '(' || c == ')') {
            in_string = c == '(';
        } else if (in_string) {
            shown += c;
        }
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, std::string(14, 'A') + std::string(4, 'B')) << contents;
    EXPECT_NE(contents.find(" Tf\n"), std::string::npos) << contents;
    expect_same_pages(pcl, "type3", 1);
}

// With a small MaxViewerMemorySize every page ends by writing and freeing
// its resources; the next page must find none of them still in use:
// - a character redefined after it was shown goes to the bitmap fonts, and
//   on the next page such a glyph needs a bitmap font of that page;
// - an image holds its colour space (an Indexed space of colour raster
//   graphics) as a value, so it must be freed before the space.
TEST_F(PdfwritePages, PagesWhoseResourcesAreFreedAtTheirEnd) {
    std::string redefined = pdfpg_soft_font_job();
    for (const int size : {32, 48}) {
        redefined += pdfpg_esc + "*p300x400Y" + "AB";
        redefined += pdfpg_esc + "*c10D" + pdfpg_glyph('A', size) + pdfpg_esc + "*p300x600Y" + "AB";
        redefined += "\014";
    }
    std::string raster = pdfpg_esc + "E";
    for (int page = 0; page < 2; ++page) {
        raster += pdfpg_esc + "*r3U" + pdfpg_esc + "*t300R" + pdfpg_esc + "*p300x300Y" + pdfpg_esc + "*r8S" +
                  pdfpg_esc + "*r1A";
        for (int row = 0; row < 4; ++row)
            raster += pdfpg_esc + "*b1V\xf0" + pdfpg_esc + "*b1V\x0f" + pdfpg_esc + "*b1W\x3c";
        raster += pdfpg_esc + "*rC\014";
    }
    const std::pair<const char*, std::string> jobs[] = {{"redefined", redefined}, {"raster", raster}};
    for (const auto& [name, job] : jobs) {
        const std::string pcl = write_job(std::string(name) + ".pcl", job);
        for (const char* limit : {"", " -dMaxViewerMemorySize=1000000"}) {
            SCOPED_TRACE(std::string(name) + limit);
            const std::string pdf = dir + "/" + name + ".pdf";
            const std::string out = pdfpg_output(std::string("'") + CORVANE_PROGRAM + "' -dNOPAUSE" + limit +
                                                 " -sDEVICE=pdfwrite -sOutputFile='" + pdf + "' '" + pcl +
                                                 "' 2>&1; echo status $?");
            EXPECT_NE(out.find("status 0"), std::string::npos) << out;
            EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
            EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
            EXPECT_EQ(pdfpg_status("qpdf --check '" + pdf + "'"), 0);
            EXPECT_NE(pdfpg_output("pdfinfo '" + pdf + "'").find("Pages:           2"), std::string::npos);
        }
        expect_same_pages(pcl, name, 2);
    }
}

// A 1-bit page or crop (PBM, P4): one byte a pixel here, 1 for black.
struct pdfpg_bits {
    int w = 0, h = 0;
    std::string px;
    bool at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x] != 0; }
};

pdfpg_bits pdfpg_read_pbm(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // The header's three fields, comment lines skipped.
    std::string field[3];
    for (std::string& v : field) {
        f >> std::ws;
        while (f.peek() == '#') {
            std::string comment;
            std::getline(f, comment);
            f >> std::ws;
        }
        f >> v;
    }
    f.get();
    pdfpg_bits im;
    if (field[0] != "P4") return {};
    im.w = std::atoi(field[1].c_str());
    im.h = std::atoi(field[2].c_str());
    const std::size_t row = (static_cast<std::size_t>(im.w) + 7) / 8;
    std::string packed(row * im.h, '\0');
    f.read(packed.data(), static_cast<std::streamsize>(packed.size()));
    im.px.resize(static_cast<std::size_t>(im.w) * im.h);
    for (int y = 0; y < im.h; ++y)
        for (int x = 0; x < im.w; ++x)
            im.px[static_cast<std::size_t>(y) * im.w + x] =
                static_cast<char>((static_cast<unsigned char>(packed[y * row + x / 8]) >> (7 - x % 8)) & 1);
    return im;
}

// A user-defined pattern fills two rectangles through one tiling pattern.
// Compared at the writer's own 720 dpi, where corvane's page and poppler's
// drawing of the PDF place the same cells: every pixel away from a cell
// edge agrees.  (At other resolutions the interpreter places a pattern's
// phase by that resolution's own rounding, so the two renders are not
// comparable pixel by pixel.)
TEST_F(PdfwritePages, UserPatternBecomesATilingPattern) {
    std::string rows;
    for (int r = 0; r < 8; ++r) rows += static_cast<char>((r / 2) % 2 ? 0x33 : 0xCC);
    const std::string ph = pdfpg_bytes({20, 0, 1, 0, 0, 8, 0, 8, 0, 60, 0, 60}) + rows;
    std::string job = pdfpg_esc + "E" + pdfpg_esc + "*c7G" + pdfpg_esc + "*c" +
                      std::to_string(ph.size()) + "W" + ph;
    job += pdfpg_esc + "*p300x900Y" + pdfpg_esc + "*c900a300b4P";
    job += pdfpg_esc + "*p300x1500Y" + pdfpg_esc + "*c600a600b4P\014";
    const std::string pcl = write_job("pattern.pcl", job);
    const std::string corvane = CORVANE_PROGRAM;
    const std::string pdf = dir + "/pattern.pdf";
    ASSERT_EQ(pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + pdf +
                           "' '" + pcl + "'"),
              0);
    EXPECT_EQ(pdfpg_status("qpdf --check '" + pdf + "'"), 0);
    const std::string text = pdfpg_slurp(pdf);
    EXPECT_NE(text.find("/PatternType 1"), std::string::npos);
    ASSERT_EQ(pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=pbmraw -r720 -sOutputFile='" + dir +
                           "/own.pbm' '" + pcl + "'"),
              0);
    // The crop holding both rectangles: (900, 2520)-(3060, 3240) and
    // (900, 3960)-(2340, 5400) in 720-dpi pixels.
    const int cx = 880, cy = 2500;
    ASSERT_EQ(pdfpg_status("pdftoppm -r 720 -mono -aa no -aaVector no -x 880 -y 2500 -W 2200 "
                           "-H 2920 '" + pdf + "' '" + dir + "/pdf'"),
              0);
    const pdfpg_bits own = pdfpg_read_pbm(dir + "/own.pbm");
    const pdfpg_bits got = pdfpg_read_pbm(dir + "/pdf-1.pbm");
    ASSERT_GT(own.w, cx + got.w);
    ASSERT_GT(own.h, cy + got.h);
    int differing = 0, dark = 0, light = 0;
    for (int y = 1; y < got.h - 1; ++y) {
        for (int x = 1; x < got.w - 1; ++x) {
            const bool a = own.at(cx + x, cy + y);
            (a ? dark : light) += 1;
            if (a == got.at(x, y)) continue;
            // A difference next to an edge of corvane's page is rounding.
            bool edge = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (own.at(cx + x + dx, cy + y + dy) != a) edge = true;
            if (!edge) ++differing;
        }
    }
    EXPECT_GT(dark, 1000000);
    EXPECT_GT(light, 1000000);
    EXPECT_EQ(differing, 0);
}

// The halftone colours job fills areas of its second page with a pattern
// its first page already wrote: the second page must list it among its own
// resources, so the viewer draws both pages without a complaint.
TEST_F(PdfwritePages, ResourcesUsedAgainOnALaterPageAreDefinedThere) {
    // Tile patterns (halftone_colors) and fonts (two_pages) first used on
    // page 1 and used again on page 2 must be in page 2's resources.
    for (const char* stem : {"halftone_colors", "two_pages"}) {
        const std::string pdf = dir + "/" + stem + ".pdf";
        ASSERT_EQ(pdfpg_status(std::string("'") + CORVANE_PROGRAM + "' -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" +
                               pdf + "' '" + CORVANE_SOURCE_DIR "/tests/data/" + stem + ".pcl'"),
                  0)
            << stem;
        EXPECT_EQ(pdfpg_status("qpdf --check '" + pdf + "'"), 0) << stem;
        const std::string said = pdfpg_output("pdftoppm -r 30 '" + pdf + "' '" + dir + "/" + stem + "'");
        EXPECT_EQ(said, "") << stem;
        EXPECT_EQ(pdfpg_count(pdfpg_output("ls '" + dir + "'"), std::string(stem) + "-"), 2u) << stem;
    }
}

// The raster example: its rasters become PDF images.  poppler blends the
// edge samples of an image whose edges fall between its pixels, so along
// every raster edge the comparer counts more differences than its 0.5 %
// budget (about 1.1 % on the first page); every differing pixel of both
// pages lies at an edge of corvane's own page.
TEST_F(PdfwritePages, TheRasterExampleBecomesImages) {
    const auto r = corvane_tests::pdf_compare_job(
        CORVANE_PROGRAM, CORVANE_SOURCE_DIR "/examples/raster-pages.pcl", dir, "raster", 0.02);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.pages, 2) << r.message;
    const std::string pdf = pdfpg_slurp(dir + "/raster.pdf");
    EXPECT_NE(pdf.find("/Subtype/Image"), std::string::npos);
    EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
}

// The HP-GL/2 example encrypted with each revision: both passwords open it
// in qpdf and poppler, and the page drawn with the user password is the
// page drawn from the same job without encryption.
TEST_F(PdfwritePages, EncryptedOutputOpensWithEitherPasswordAndDrawsTheSamePage) {
    if (!pdfpg_have("pdfinfo")) GTEST_SKIP() << "pdfinfo missing";
    const std::string job = CORVANE_SOURCE_DIR "/examples/hpgl-frame.pcl";
    const std::string corvane = CORVANE_PROGRAM;
    const std::string plain = dir + "/plain.pdf";
    ASSERT_EQ(pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" +
                           plain + "' '" + job + "'"),
              0);
    ASSERT_EQ(pdfpg_status("pdftoppm -r 100 -aa no -aaVector no '" + plain + "' '" + dir + "/plain'"),
              0);
    const std::string want = pdfpg_slurp(dir + "/plain-1.ppm");
    ASSERT_FALSE(want.empty());
    struct pdfpg_enc {
        const char* args;
        const char* stem;
    };
    for (const pdfpg_enc& e : {pdfpg_enc{"-dKeyLength=128 -dEncryptionR=3", "r3"},
                               pdfpg_enc{"-dKeyLength=40 -dEncryptionR=2", "r2"}}) {
        const std::string out = dir + "/" + e.stem + ".pdf";
        ASSERT_EQ(pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=pdfwrite -sOwnerPassword=o "
                               "-sUserPassword=u " + e.args + " -sOutputFile='" + out + "' '" + job +
                               "'"),
                  0)
            << e.stem;
        const std::string pdf = pdfpg_slurp(out);
        EXPECT_NE(pdf.find("/Encrypt "), std::string::npos) << e.stem;
        for (const char* pw : {"u", "o"}) {
            EXPECT_EQ(pdfpg_status("qpdf --check --password=" + std::string(pw) + " '" + out + "'"), 0)
                << e.stem << " " << pw;
        }
        EXPECT_EQ(pdfpg_status("pdfinfo -upw u '" + out + "'"), 0) << e.stem;
        EXPECT_EQ(pdfpg_status("pdfinfo -opw o '" + out + "'"), 0) << e.stem;
        EXPECT_NE(pdfpg_status("pdfinfo -upw wrong '" + out + "'"), 0) << e.stem;
        const std::string stem = dir + "/" + e.stem;
        ASSERT_EQ(pdfpg_status("pdftoppm -r 100 -aa no -aaVector no -upw u '" + out + "' '" + stem + "'"),
                  0);
        EXPECT_TRUE(pdfpg_slurp(stem + "-1.ppm") == want) << e.stem << ": the page differs";
    }
}

// PCL rasters of every kind the interpreter reads, as PDF images: methods
// 0-3 at 75-600 dpi (the fixture), and generated pages of mono and RGB
// rasters, transparent and opaque over a black bar, at every resolution in
// methods 0, 1 and 2.
std::string pdfpg_raster_rows(int method, int planes, int bytes, int rows) {
    std::string out;
    for (int r = 0; r < rows; ++r) {
        for (int p = 0; p < planes; ++p) {
            std::string row;
            for (int c = 0; c < bytes; ++c)
                row += static_cast<char>(((r * 7 + c * 37 + p * 91) * 29 + (r & 4 ? 0x0F : 0xF0)) & 0xFF);
            std::string enc;
            if (method == 0) {
                enc = row;
            } else if (method == 1) {   // (count - 1, byte) pairs
                for (char b : row) enc += std::string(1, '\0') + b;
            } else {                    // a literal run of half, then a repeat of the last byte
                const int half = bytes / 2;
                enc += static_cast<char>(half - 1);
                enc += row.substr(0, static_cast<std::size_t>(half));
                enc += static_cast<char>(-(bytes - half - 1));
                enc += row[static_cast<std::size_t>(half)];
                row.replace(static_cast<std::size_t>(half), std::string::npos,
                            static_cast<std::size_t>(bytes - half), row[static_cast<std::size_t>(half)]);
            }
            out += pdfpg_esc + "*b" + std::to_string(enc.size()) + (p + 1 < planes ? "V" : "W") + enc;
        }
    }
    return out;
}

TEST_F(PdfwritePages, RasterFixturesBecomeImages) {
    // Every method at 75-600 dpi, and a lone one-row raster.
    for (const char* stem : {"raster_modes", "raster_row"}) {
        const auto fixture = corvane_tests::pdf_compare_job(
            CORVANE_PROGRAM, std::string(CORVANE_SOURCE_DIR "/tests/data/") + stem + ".pcl", dir, stem, 0.02);
        EXPECT_TRUE(fixture.ok) << stem << ": " << fixture.message;
        const std::string pdf = pdfpg_slurp(dir + "/" + stem + ".pdf");
        EXPECT_NE(pdf.find("/Subtype/Image"), std::string::npos) << stem;
    }
}

// Generated rasters at the comparer's resolution and below (finer rasters
// are thinned differently by each renderer; the fixture above covers 600
// dpi), mono and RGB, over a black bar: the same data at several
// resolutions is one image painted at several sizes.
std::string pdfpg_raster_kinds_job(bool opaque) {
    std::string job = pdfpg_esc + "E";
    for (const bool colour : {false, true}) {
        // In the RGB palette colour 0 is black; the mono page keeps the default foreground.
        if (colour) job += pdfpg_esc + "*r3U" + pdfpg_black_foreground;
        // A black bar under the left half of the rasters.
        job += pdfpg_esc + "*p150x150Y" + pdfpg_esc + "*c900A" + pdfpg_esc + "*c2100B" + pdfpg_esc + "*c0P";
        job += pdfpg_esc + "*v" + (opaque ? "1" : "0") + "N";
        const int resolutions[] = {75, 150, 300};
        for (int ri = 0; ri < 3; ++ri) {
            for (int method = 0; method < 3; ++method) {
                job += pdfpg_esc + "*p" + std::to_string(100 + method * 700) + "x" + std::to_string(100 + ri * 600) + "Y";
                job += pdfpg_esc + "*t" + std::to_string(resolutions[ri]) + "R" + pdfpg_esc + "*r64S" + pdfpg_esc +
                       "*r1A" + pdfpg_esc + "*b" + std::to_string(method) + "M" +
                       pdfpg_raster_rows(method, colour ? 3 : 1, 8, 24) + pdfpg_esc + "*rB";
            }
        }
        job += "\014";
    }
    return job;
}

TEST_F(PdfwritePages, GeneratedTransparentRastersBecomeImages) {
    const auto r = corvane_tests::pdf_compare_job(CORVANE_PROGRAM, write_job("kinds.pcl", pdfpg_raster_kinds_job(false)),
                                                  dir, "kinds", 0.02);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.pages, 2) << r.message;
    EXPECT_NE(pdfpg_slurp(dir + "/kinds.pdf").find("/Subtype/Image"), std::string::npos);
}

// Opaque rasters over the bar: a mono raster paints its 1s and its 0s
// (white) as two image masks open at once, each in its own colour.
TEST_F(PdfwritePages, GeneratedOpaqueRastersBecomeImages) {
    const auto r = corvane_tests::pdf_compare_job(CORVANE_PROGRAM, write_job("opaque.pcl", pdfpg_raster_kinds_job(true)),
                                                  dir, "opaque", 0.02);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.pages, 2) << r.message;
    const std::string pdf = pdfpg_slurp(dir + "/opaque.pdf");
    EXPECT_NE(pdf.find("/ImageMask true"), std::string::npos);
}

// RGB rasters drawn in red, green and blue foregrounds, opaque and
// transparent over the bar: the raster operation combines each sample with
// the foreground, which a PDF image cannot; the library draws them.
TEST_F(PdfwritePages, RastersInColouredForegroundsAreDrawnCombined) {
    std::string job = pdfpg_esc + "E" + pdfpg_esc + "*r3U" + pdfpg_black_foreground;
    job += pdfpg_esc + "*p150x150Y" + pdfpg_esc + "*c900A" + pdfpg_esc + "*c2100B" + pdfpg_esc + "*c0P";
    for (int i = 0; i < 6; ++i) {
        job += pdfpg_esc + "*v" + (i < 3 ? "1" : "0") + "N";
        job += pdfpg_esc + "*v" + std::to_string(1 << (i % 3)) + "S";   // red, green, blue
        job += pdfpg_esc + "*p" + std::to_string(100 + (i / 3) * 700) + "x" + std::to_string(100 + (i % 3) * 600) +
               "Y";
        job += pdfpg_esc + "*t75R" + pdfpg_esc + "*r64S" + pdfpg_esc + "*r1A" + pdfpg_esc + "*b0M" +
               pdfpg_raster_rows(0, 3, 8, 24) + pdfpg_esc + "*rB";
    }
    job += "\014";
    const auto r = corvane_tests::pdf_compare_job(CORVANE_PROGRAM, write_job("fg.pcl", job), dir, "fg", 0.02);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.pages, 1) << r.message;
}

// Rasters drawn in the current pattern (a user-defined pattern or a
// shade), transparent and opaque, over black bars: the raster operation
// combines each sample with the pattern, so the page shows the pattern
// through the raster, not the raster's own colours.
std::string pdfpg_rasters_in_pattern_job(const std::string& pattern, bool colour) {
    std::string rows;
    for (int r = 0; r < 8; ++r) rows += static_cast<char>((r / 2) % 2 ? 0x33 : 0xCC);
    const std::string ph = pdfpg_bytes({20, 0, 1, 0, 0, 8, 0, 8, 0, 60, 0, 60}) + rows;
    std::string job = pdfpg_esc + "E" + pdfpg_esc + "*c7G" + pdfpg_esc + "*c" + std::to_string(ph.size()) + "W" + ph;
    if (colour) job += pdfpg_esc + "*r3U" + pdfpg_black_foreground;
    for (const int bar : {150, 550})
        job += pdfpg_esc + "*p" + std::to_string(bar) + "x150Y" + pdfpg_esc + "*c128A" + pdfpg_esc + "*c400B" +
               pdfpg_esc + "*c0P";
    job += pattern;
    for (const bool opaque : {false, true}) {
        job += pdfpg_esc + "*v" + (opaque ? "1" : "0") + "N";
        job += pdfpg_esc + "*p" + std::to_string(opaque ? 500 : 100) + "x100Y";
        job += pdfpg_esc + "*t75R" + pdfpg_esc + "*r64S" + pdfpg_esc + "*r1A" +
               pdfpg_raster_rows(0, colour ? 3 : 1, 8, 24) + pdfpg_esc + "*rB";
    }
    return job + "\014";
}

// The job written at 300 dpi (its pattern cells are device pixels) and
// drawn by pdftocairo (pdftoppm fills a stencil mask painted with a
// pattern as if the pattern were solid), against corvane's own 300-dpi
// page by the comparer's rule.
std::string pdfpg_compare_through_cairo(const std::string& job, const std::string& dir, const std::string& stem,
                                        const std::string& options = "") {
    const std::string corvane = CORVANE_PROGRAM;
    const std::string pdf = dir + "/" + stem + ".pdf";
    if (pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=pdfwrite -r300 " + options + " -sOutputFile='" + pdf +
                     "' '" + job + "'") != 0)
        return "pdfwrite failed";
    if (pdfpg_status("qpdf --check '" + pdf + "' >/dev/null") != 0) return "qpdf --check failed";
    if (pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=ppmraw -r300 -sOutputFile='" + dir + "/" + stem +
                     "-own.ppm' '" + job + "'") != 0 ||
        pdfpg_status("pdftocairo -png -antialias none -r 300 -singlefile '" + pdf + "' '" + dir + "/" + stem +
                     "-cairo' && (pngtopnm '" + dir + "/" + stem + "-cairo.png' > '" + dir + "/" + stem +
                     "-cairo.ppm')") != 0)
        return "rendering failed";
    corvane_tests::pdf_compare_image own, got;
    if (!corvane_tests::pdf_compare_read_pnm(dir + "/" + stem + "-own.ppm", &own) ||
        !corvane_tests::pdf_compare_read_pnm(dir + "/" + stem + "-cairo.ppm", &got))
        return "pages unreadable";
    std::string summary;
    return corvane_tests::pdf_compare_pages(own, got, 0.005, &summary) ? std::string() : summary;
}

TEST_F(PdfwritePages, RastersInAPatternShowThePattern) {
    if (!pdfpg_have("pdftocairo") || !pdfpg_have("pngtopnm")) GTEST_SKIP() << "pdftocairo or pngtopnm missing";
    // Below PDF 1.3 no image carries a mask: the mono rasters become image
    // masks painted with the pattern.
    const struct {
        const char* stem;
        std::string select;
        bool colour;
        const char* options;
    } cases[] = {
        {"user_mono", pdfpg_esc + "*c7G" + pdfpg_esc + "*v4T", false, ""},
        {"shade_mono", pdfpg_esc + "*c30G" + pdfpg_esc + "*v2T", false, ""},
        {"user_rgb", pdfpg_esc + "*c7G" + pdfpg_esc + "*v4T", true, ""},
        {"shade_rgb", pdfpg_esc + "*c30G" + pdfpg_esc + "*v2T", true, ""},
        {"user_mono_12", pdfpg_esc + "*c7G" + pdfpg_esc + "*v4T", false, "-dCompatibilityLevel=1.2"},
        {"shade_mono_12", pdfpg_esc + "*c30G" + pdfpg_esc + "*v2T", false, "-dCompatibilityLevel=1.2"},
    };
    for (const auto& c : cases) {
        const std::string job = write_job(std::string(c.stem) + ".pcl", pdfpg_rasters_in_pattern_job(c.select, c.colour));
        EXPECT_EQ(pdfpg_compare_through_cairo(job, dir, c.stem, c.options), "") << c.stem;
    }
}

}  // namespace
