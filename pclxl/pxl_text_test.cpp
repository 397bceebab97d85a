// PCL XL fonts and text on a 1-bit page in memory: a downloaded bitmap font
// printing its own bits, the resident fonts, substitution and its warning,
// the errors of font headers, characters and text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/test_env.h"
#include "pcl/pcl_interp.h"
#include "pclxl/pxl_errors.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"
#include "pclxl/testing/pxl_instance_fixture.h"
#include "pl/pl_font.h"
#include "pl/pl_main.h"
#include "tests/pnm_images.h"

namespace corvane {
namespace {

using testing::pxl_job;
using bytes = std::vector<std::uint8_t>;

// A bitmap font header: format 0, the orientation, symbol set 0,
// technology 254, `count` characters, a "BR" segment of 300 x 300 (or the
// given resolution) and the null segment.
bytes pxt_bitmap_header(int orientation = 0, int resolution = 300, int count = 256) {
    bytes h = {0, static_cast<std::uint8_t>(orientation), 0, 0, 254, 0, static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count)};
    const bytes br = {'B', 'R', 0, 0, 0, 4, static_cast<std::uint8_t>(resolution >> 8),
                      static_cast<std::uint8_t>(resolution), static_cast<std::uint8_t>(resolution >> 8),
                      static_cast<std::uint8_t>(resolution)};
    h.insert(h.end(), br.begin(), br.end());
    const bytes null_segment = {0xff, 0xff, 0, 0, 0, 0};
    h.insert(h.end(), null_segment.begin(), null_segment.end());
    return h;
}

// A bitmap character: left and top offsets, width and height, the rows.
bytes pxt_bitmap_char(int left, int top, int w, int h, const bytes& rows) {
    bytes c = {0, 0, static_cast<std::uint8_t>(left >> 8), static_cast<std::uint8_t>(left),
               static_cast<std::uint8_t>(top >> 8), static_cast<std::uint8_t>(top), static_cast<std::uint8_t>(w >> 8),
               static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
    c.insert(c.end(), rows.begin(), rows.end());
    return c;
}

// The glyphs of the downloaded font: 8 x 8, each with its top row and left
// column inked so the ink's corner is the glyph's corner.
const bytes pxt_glyph_a = {0xff, 0x81, 0xbd, 0xa5, 0xa5, 0xbd, 0x81, 0x81};
const bytes pxt_glyph_b = {0xfe, 0x82, 0x82, 0xfc, 0x82, 0x82, 0x82, 0xfe};

pxl_job& pxt_download(pxl_job& j, const std::string& name, const bytes& header) {
    j.string(name).attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
    j.us(static_cast<std::uint16_t>(header.size())).attr(pxaFontHeaderLength).op(pxtReadFontHeader).data(header);
    return j.op(pxtEndFontHeader);
}
pxl_job& pxt_char(pxl_job& j, int code, const bytes& data) {
    j.us(static_cast<std::uint16_t>(code)).attr(pxaCharCode);
    j.us(static_cast<std::uint16_t>(data.size())).attr(pxaCharDataSize).op(pxtReadChar);
    return j.data(data, data.size() > 255);
}
pxl_job& pxt_set_font(pxl_job& j, const std::string& name, float size, int symbol_set) {
    j.string(name).attr(pxaFontName).real(size).attr(pxaCharSize);
    return j.us(static_cast<std::uint16_t>(symbol_set)).attr(pxaSymbolSet).op(pxtSetFont);
}
pxl_job& pxt_text(pxl_job& j, const std::string& s, const std::vector<double>& dx = {}) {
    j.string(s).attr(pxaTextData);
    if (!dx.empty()) j.array(pxt_sint16_array, dx).attr(pxaXSpacingData);
    return j.op(pxtText);
}

class PxlText : public testing::pxl_instance_fixture {
protected:
    void SetUp() override {
        pxl_instance_fixture::SetUp();
        begin();
    }
    void begin() {
        pxl_job j;
        j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
        ASSERT_EQ(feed(stream(j)), std::vector<int>{0});
    }
    void restart() {
        pl_dnit_job(inst);
        ASSERT_EQ(pl_init_job(inst), 0);
        begin();
        clear();
    }
    void clear() {
        for (int y = 0; y < md->height; ++y) std::memset(md->line_ptrs[y], 0, (md->width + 7) / 8);
    }
    int run(const pxl_job& j) { return feed(j.data()).back(); }
    bool black(int x, int y) const { return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }
    long ink() const {
        long n = 0;
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x) n += black(x, y);
        return n;
    }
    // The inked rectangle [x0, x1) x [y0, y1); x1 = 0 when blank.
    struct box {
        int x0, y0, x1, y1;
    };
    box ink_box() const {
        box b{md->width, md->height, 0, 0};
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x)
                if (black(x, y)) {
                    b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                    b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
                }
        return b;
    }
    std::vector<std::string> rows(const box& b) const {
        std::vector<std::string> out;
        for (int y = b.y0; y < b.y1; ++y) {
            std::string r;
            for (int x = b.x0; x < b.x1; ++x) r += black(x, y) ? '#' : '.';
            out.push_back(r);
        }
        return out;
    }
};

bool pxt_glyph_bit(const bytes& g, int x, int y) { return (g[static_cast<std::size_t>(y)] >> (7 - x)) & 1; }

TEST_F(PxlText, DownloadedBitmapFontPrintsItsBits) {
    pxl_job j;
    pxt_download(j, "Blocks", pxt_bitmap_header());
    j.string("Blocks").attr(pxaFontName).op(pxtBeginChar);
    pxt_char(j, 'A', pxt_bitmap_char(0, 8, 8, 8, pxt_glyph_a));
    pxt_char(j, 'B', pxt_bitmap_char(0, 8, 8, 8, pxt_glyph_b));
    j.op(pxtEndChar);
    pxt_set_font(j, "Blocks", 100, 0);
    j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
    // 20 units (10 pixels at 300 dpi) between the characters.
    pxt_text(j, "ABBA", {20, 20, 20, 20});
    ASSERT_EQ(run(j), 0) << pxs->error_line;
    const box b = ink_box();
    // The glyphs stand on the baseline at the cursor (300, 300).
    EXPECT_EQ(b.x0, 300);
    EXPECT_EQ(b.y1, 300);
    ASSERT_EQ(b.y1 - b.y0, 8);
    ASSERT_EQ(b.x1 - b.x0, 38);
    const std::string text = "ABBA";
    long bad = 0;
    for (int x = b.x0; x < b.x1; ++x)
        for (int y = b.y0; y < b.y1; ++y) {
            const int k = (x - b.x0) / 10, gx = (x - b.x0) % 10, gy = y - b.y0;
            const bool want = gx < 8 && pxt_glyph_bit(text[static_cast<std::size_t>(k)] == 'A' ? pxt_glyph_a : pxt_glyph_b,
                                                     gx, gy);
            bad += black(x, y) != want;
        }
    EXPECT_EQ(bad, 0);

    // Without XSpacingData every character is drawn at the same point:
    // "AB" shows the union of the two glyphs.
    clear();
    pxl_job k;
    k.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
    pxt_text(k, "AB");
    ASSERT_EQ(run(k), 0);
    const box c = ink_box();
    ASSERT_EQ(c.x1 - c.x0, 8);
    bad = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            bad += black(c.x0 + x, c.y0 + y) != (pxt_glyph_bit(pxt_glyph_a, x, y) || pxt_glyph_bit(pxt_glyph_b, x, y));
    EXPECT_EQ(bad, 0);
}

TEST_F(PxlText, ResidentCourierPrintsAndUnknownNamesSubstituteIt) {
    pxl_job j;
    pxt_set_font(j, "Courier         ", 100, 277);
    j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
    pxt_text(j, "HH", {60, 60});
    ASSERT_EQ(run(j), 0) << pxs->error_line;
    const std::vector<std::string> courier = rows(ink_box());
    ASSERT_FALSE(courier.empty());
    EXPECT_EQ(pxs->warning_length, 0u);

    // Unknown names print in Courier with one warning: the latest.
    for (const char* name : {"NoSuchFont", "Missing"}) {
        clear();
        pxl_job k;
        pxt_set_font(k, name, 100, 277);
        k.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
        pxt_text(k, "HH", {60, 60});
        ASSERT_EQ(run(k), 0);
        EXPECT_EQ(rows(ink_box()), courier) << name;
    }
    ASSERT_GT(pxs->warning_length, 0u);
    EXPECT_STREQ(pxs->warnings, "Courier         substituted for Missing");
    EXPECT_EQ(std::strlen(pxs->warnings) + 1, pxs->warning_length);
    pxl_job e;
    e.op(pxtEndPage).end_session();
    EXPECT_EQ(run(e), errorWarningsReported);
}

TEST_F(PxlText, NamesWidenToTheSameKey) {
    // Downloaded under a uint16 name, found by its ubyte spelling.
    pxl_job j;
    const std::string wide_name = std::string("A\0r\0i\0a\0l\0", 10);
    j.string(wide_name, true).attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
    const bytes h = pxt_bitmap_header();
    j.us(static_cast<std::uint16_t>(h.size())).attr(pxaFontHeaderLength).op(pxtReadFontHeader).data(h);
    j.op(pxtEndFontHeader);
    pxt_set_font(j, "Arial", 100, 0);
    ASSERT_EQ(run(j), 0) << pxs->error_line;
    ASSERT_NE(pxs->pxgs->base_font, nullptr);
    EXPECT_EQ(pxs->pxgs->base_font->storage, 0);
    EXPECT_EQ(pxs->warning_length, 0u);
}

TEST_F(PxlText, ErrorsOfFontsCharactersAndText) {
    struct error_case {
        const char* what;
        std::function<void(pxl_job&)> job;
        int code;
    };
    const bytes a_char = pxt_bitmap_char(0, 8, 8, 8, pxt_glyph_a);
    auto blocks = [](pxl_job& j) {
        pxt_download(j, "Blocks", pxt_bitmap_header());
        j.string("Blocks").attr(pxaFontName).op(pxtBeginChar);
    };
    const std::vector<error_case> cases = {
        {"text without a font", [](pxl_job& j) { pxt_text(j, "A"); }, errorNoCurrentFont},
        {"19-byte header",
         [](pxl_job& j) {
             bytes h = pxt_bitmap_header();
             h.resize(19);
             pxt_download(j, "Short", h);
         },
         errorIllegalFontData},
        {"header format 1",
         [](pxl_job& j) {
             bytes h = pxt_bitmap_header();
             h[0] = 1;
             pxt_download(j, "Bad", h);
         },
         errorIllegalFontHeaderFields},
        {"technology 2",
         [](pxl_job& j) {
             bytes h = pxt_bitmap_header();
             h[4] = 2;
             pxt_download(j, "Bad", h);
         },
         errorIllegalFontHeaderFields},
        {"bitmap resolution 0", [](pxl_job& j) { pxt_download(j, "Bad", pxt_bitmap_header(0, 0)); },
         errorIllegalBitmapResolutionSegment},
        {"name already exists",
         [](pxl_job& j) {
             pxt_download(j, "Twice", pxt_bitmap_header());
             j.string("Twice").attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
         },
         errorFontNameAlreadyExists},
        {"BeginChar on a resident font",
         [](pxl_job& j) { j.string("Courier         ").attr(pxaFontName).op(pxtBeginChar); },
         errorCannotReplaceCharacter},
        {"BeginChar on an unknown font", [](pxl_job& j) { j.string("Nothing").attr(pxaFontName).op(pxtBeginChar); },
         errorFontUndefined},
        {"9 x 2 character in 13 bytes",
         [&](pxl_job& j) {
             blocks(j);
             pxt_char(j, 'A', pxt_bitmap_char(0, 2, 9, 2, {1, 2, 3}));
         },
         errorIllegalCharacterData},
        {"9 x 2 character in 15 bytes",
         [&](pxl_job& j) {
             blocks(j);
             pxt_char(j, 'A', pxt_bitmap_char(0, 2, 9, 2, {1, 2, 3, 4, 5}));
         },
         errorIllegalCharacterData},
        {"character class 1",
         [&](pxl_job& j) {
             blocks(j);
             bytes c = a_char;
             c[1] = 1;
             pxt_char(j, 'A', c);
         },
         errorUnsupportedCharacterClass},
        {"character format 2",
         [&](pxl_job& j) {
             blocks(j);
             bytes c = a_char;
             c[0] = 2;
             pxt_char(j, 'A', c);
         },
         errorUnsupportedCharacterFormat},
        {"left offset beyond 16384",
         [&](pxl_job& j) {
             blocks(j);
             pxt_char(j, 'A', pxt_bitmap_char(16385, 8, 8, 8, pxt_glyph_a));
         },
         errorIllegalCharacterData},
        {"bitmap font at angle 90",
         [&](pxl_job& j) {
             blocks(j);
             pxt_char(j, 'A', a_char);
             j.op(pxtEndChar);
             pxt_set_font(j, "Blocks", 100, 0);
             j.real(90).attr(pxaCharAngle).op(pxtSetCharAngle);
             j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
             pxt_text(j, "A");
         },
         errorIllegalFontData},
        {"spacing count differs",
         [](pxl_job& j) {
             pxt_set_font(j, "Courier         ", 100, 277);
             j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
             pxt_text(j, "AB", {60});
         },
         errorIllegalArraySize},
    };
    for (const error_case& c : cases) {
        restart();
        pxl_job j;
        c.job(j);
        EXPECT_EQ(run(j), c.code) << c.what;
    }
    // A 9 x 2 character takes exactly 14 bytes.
    restart();
    pxl_job j;
    blocks(j);
    pxt_char(j, 'A', pxt_bitmap_char(0, 2, 9, 2, {0xff, 0x80, 0x80, 0x80}));
    EXPECT_EQ(run(j), 0) << pxs->error_line;
}

TEST_F(PxlText, ErrorLinesAndRemoveFont) {
    pxl_job j;
    j.string("Nothing").attr(pxaFontName).op(pxtBeginChar);
    EXPECT_EQ(run(j), errorFontUndefined);
    EXPECT_STREQ(pxs->error_line, "FontUndefined - Nothing");

    restart();
    pxl_job k;
    pxt_download(k, "Blocks", pxt_bitmap_header());
    k.string("Blocks").attr(pxaFontName).op(pxtRemoveFont);
    k.string("Blocks").attr(pxaFontName).op(pxtRemoveFont);
    ASSERT_EQ(run(k), 0);
    EXPECT_STREQ(pxs->warnings, "UndefinedFontNotRemoved - Blocks");
    pxl_job l;
    l.string("Courier         ").attr(pxaFontName).op(pxtRemoveFont);
    ASSERT_EQ(run(l), 0);
    EXPECT_NE(std::string(pxs->warnings, pxs->warning_length).find("InternalFontNotRemoved - Courier"),
              std::string::npos);
    // The resident font is still there.
    pxl_job m;
    pxt_set_font(m, "Courier         ", 100, 277);
    EXPECT_EQ(run(m), 0);
}

// A font removed while a level saved by PushGS still names it: after PopGS
// the level has no current font (and nothing reads the freed font).
TEST_F(PxlText, RemovedFontLeavesNoSavedLevelPointingAtIt) {
    pxl_job j;
    pxt_download(j, "Blocks", pxt_bitmap_header());
    j.string("Blocks").attr(pxaFontName).op(pxtBeginChar);
    pxt_char(j, 'A', pxt_bitmap_char(0, 8, 8, 8, pxt_glyph_a));
    j.op(pxtEndChar);
    pxt_set_font(j, "Blocks", 100, 0);
    j.op(pxtPushGS).op(pxtPushGS);
    j.string("Blocks").attr(pxaFontName).op(pxtRemoveFont);
    j.op(pxtPopGS);
    ASSERT_EQ(run(j), 0) << pxs->error_line;
    EXPECT_EQ(pxs->pxgs->base_font, nullptr);
    pxl_job k;
    k.op(pxtPopGS);
    k.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
    pxt_text(k, "A");
    EXPECT_EQ(run(k), errorNoCurrentFont);
}

TEST_F(PxlText, TextPathKeepsTheBoldValueOfText) {
    pxl_job j;
    pxt_download(j, "Blocks", pxt_bitmap_header());
    j.string("Blocks").attr(pxaFontName).op(pxtBeginChar);
    pxt_char(j, 'A', pxt_bitmap_char(0, 8, 8, 8, pxt_glyph_a));
    j.op(pxtEndChar);
    pxt_set_font(j, "Blocks", 100, 0);
    j.real(0.1f).attr(pxaCharBoldValue).op(pxtSetCharBoldValue);
    j.ssp(600, 600).attr(pxaPoint).op(pxtSetCursor);
    pxt_text(j, "A");
    ASSERT_EQ(run(j), 0) << pxs->error_line;
    ASSERT_NE(pxs->pxgs->base_font, nullptr);
    EXPECT_FLOAT_EQ(pxs->pxgs->base_font->bold_fraction, 0.1f);
    pxl_job k;
    k.real(0).attr(pxaCharBoldValue).op(pxtSetCharBoldValue);
    k.ssp(600, 900).attr(pxaPoint).op(pxtSetCursor);
    k.string("A").attr(pxaTextData).op(pxtTextPath);
    ASSERT_EQ(run(k), 0) << pxs->error_line;
    EXPECT_FLOAT_EQ(pxs->pxgs->base_font->bold_fraction, 0.1f);
}


// "Hello, world" in the resident Courier, 12 points, Roman-8, through the
// program's driver: PCL5 with the cursor at (1 inch, 1 inch) of its
// logical page, PCL XL at the same device position (the logical page
// starts a quarter inch in, its cursor's y below the half-inch top
// margin), on pbmraw at 300 and 600 dpi.
class PxlTextJobs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-pxl-text-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    pnm_image print(const std::string& job, int dpi) {
        const std::string in = dir + "/job.bin", out = dir + "/page.pbm";
        std::ofstream(in, std::ios::binary) << job;
        std::vector<std::string> args = {"corvane", "-dNOPAUSE", "-sDEVICE=pbmraw", "-r" + std::to_string(dpi),
                                         "-sOutputFile=" + out, in};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        static const pl_interp_procs_t* const languages[] = {&pcl_implementation, &pxl_implementation, nullptr};
        testing::test_env env;
        const pl_main_setup_t setup = {languages, nullptr, env.mem()};
        EXPECT_EQ(pl_main_run(static_cast<int>(args.size()), argv.data(), &setup), 0) << env.err();
        err = env.err();
        std::ifstream f(out, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto images = read_pnms(bytes);
        return images.empty() ? pnm_image{} : images[0];
    }
    static long pbm_ink(const pnm_image& p) {
        long n = 0;
        for (char c : p.data) n += __builtin_popcount(static_cast<unsigned char>(c));
        return n;
    }
    // The inked box of a P4 page: x0, y0, x1, y1 (exclusive).
    static std::vector<int> pbm_box(const pnm_image& p) {
        std::vector<int> b = {p.width, p.height, 0, 0};
        const int row = (p.width + 7) / 8;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if ((static_cast<unsigned char>(p.data[static_cast<std::size_t>(y) * row + x / 8]) >> (7 - x % 8)) & 1) {
                    b[0] = std::min(b[0], x), b[1] = std::min(b[1], y);
                    b[2] = std::max(b[2], x + 1), b[3] = std::max(b[3], y + 1);
                }
        return b;
    }
    std::string dir, err;
};

TEST_F(PxlTextJobs, HelloWorldPrintsAsInPcl5) {
    const std::string hello = "Hello, world";
    // PCL5: Roman-8, Courier fixed pitch 10, 12 points, cursor at 300 PCL
    // units (1 inch) in both directions.
    const std::string pcl = "\033E\033(8U\033(s0p10h12v0s0b4099T\033*p300x300Y" + hello + "\f";
    pxl_job j;
    j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    pxt_set_font(j, "Courier         ", 100, 277);
    j.ssp(750, 900).attr(pxaPoint).op(pxtSetCursor);
    pxt_text(j, hello, std::vector<double>(hello.size(), 60));
    j.end_page().end_session();
    const std::string xl = ") HP-PCL XL;2;0\n" + std::string(j.data().begin(), j.data().end());
    for (int dpi : {300, 600}) {
        const pnm_image a = print(pcl, dpi);
        const pnm_image b = print(xl, dpi);
        EXPECT_EQ(err, "");
        ASSERT_EQ(a.magic, "P4");
        ASSERT_EQ(b.magic, "P4");
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        EXPECT_GT(pbm_ink(a), 0) << dpi;
        EXPECT_EQ(pbm_box(a), pbm_box(b)) << dpi;
        long differing = 0;
        for (std::size_t i = 0; i < a.data.size() && i < b.data.size(); ++i)
            differing += __builtin_popcount(static_cast<unsigned char>(a.data[i] ^ b.data[i]));
        // At 300 dpi the pages are the same bits; at 600 dpi three edge
        // pixels of about 11157 differ (the two languages build the glyph's
        // scale in a different order; float rounding moves pixel centres).
        EXPECT_LE(differing, dpi == 300 ? 0 : 3) << dpi;
    }
}

}  // namespace
}  // namespace corvane
