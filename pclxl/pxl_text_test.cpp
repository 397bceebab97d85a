// PCL XL fonts and text on a 1-bit page in memory: a downloaded bitmap font
// printing its own bits, the resident fonts, substitution and its warning,
// the errors of font headers, characters and text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "base/font/font.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/stream/iodev.h"
#include "base/stream/file_stream.h"
#include "base/testing/test_env.h"
#include "fuzz/truetype_seeds.h"
#include "pcl/pcl_interp.h"
#include "pclxl/pxl_errors.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"
#include "pclxl/testing/pxl_instance_fixture.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"
#include "pl/pl_main.h"
#include "pl/pl_resident_fonts.h"
#include "pl/pl_symbol_map.h"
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
        {"character larger than any format holds",
         [&](pxl_job& j) {
             blocks(j);
             // 16384 x 16384 bits and the 10-byte header, plus one.
             j.us('A').attr(pxaCharCode).ul(2048 * 16384 + 11).attr(pxaCharDataSize).op(pxtReadChar);
         },
         errorInsufficientMemory},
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

// A character a TrueType font cannot take (a bitmap, a TrueType character
// too short to name its glyph) is refused, its data freed once: a second
// free reaches the allocator, which reports it.
TEST_F(PxlText, CharacterATrueTypeFontRefusesIsFreedOnce) {
    const bytes font = fuzz::composite_chain_fonts()[1].second;
    const bytes gt = fuzz::global_tables_of(font);
    bytes h = {0, 0, 0x02, 0x4E, 1, 0, 0, 4};
    const auto n = static_cast<std::uint32_t>(gt.size());
    h.insert(h.end(), {'G', 'T', static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    h.insert(h.end(), gt.begin(), gt.end());
    h.insert(h.end(), {0xff, 0xff, 0, 0, 0, 0});
    const std::vector<std::pair<const char*, bytes>> refused = {
        {"bitmap character", pxt_bitmap_char(0, 8, 8, 8, pxt_glyph_a)},
        {"bitmap character of 32 KB", pxt_bitmap_char(0, 8, 512, 512, bytes(512 * 64, 0xff))},
        {"class 2 character of 8 bytes", {1, 2, 0, 6, 0, 0, 0, 1}},
    };
    for (const auto& [what, data] : refused) {
        restart();
        env.clear_output();
        pxl_job j;
        pxt_download(j, "TT", h);
        j.string("TT").attr(pxaFontName).op(pxtBeginChar);
        pxt_char(j, 'A', data);
        EXPECT_EQ(run(j), errorInternalOverflow) << what;
        EXPECT_EQ(env.err(), "") << what;
    }
    // The font takes a TrueType character naming glyph 1.
    restart();
    env.clear_output();
    pxl_job j;
    pxt_download(j, "TT", h);
    j.string("TT").attr(pxaFontName).op(pxtBeginChar);
    const bytes g1 = fuzz::glyphs_of(font)[1];
    bytes c = {1, 0, static_cast<std::uint8_t>((g1.size() + 4) >> 8), static_cast<std::uint8_t>(g1.size() + 4), 0, 1};
    c.insert(c.end(), g1.begin(), g1.end());
    pxt_char(j, 'A', c);
    EXPECT_EQ(run(j), 0) << pxs->error_line;
    EXPECT_EQ(env.err(), "");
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


// The bytes of a file of the read-only file system.
bytes pxt_rom_file(kq_memory_t* mem, const std::string& path) {
    bytes out;
    stream* s = sfopen(path.c_str(), "rb", mem);
    if (!s) return out;
    std::uint8_t buf[16384];
    for (std::size_t n; (n = sfread(buf, 1, sizeof buf, s)) > 0;) out.insert(out.end(), buf, buf + n);
    sfclose(s);
    return out;
}

// The glyph of Unicode `u` through a font's Windows Unicode (3, 1) cmap of
// format 4; 0 when there is none.
std::uint32_t pxt_cmap_glyph(const fuzz::sfnt_view& v, std::uint32_t u) {
    const auto t = v.tables.find("cmap");
    if (t == v.tables.end()) return 0;
    const std::uint32_t cmap = t->second.first;
    for (std::uint32_t i = 0, n = v.u16(cmap + 2); i < n; ++i) {
        const std::uint32_t rec = cmap + 4 + 8 * i;
        if (v.u16(rec) != 3 || v.u16(rec + 2) != 1) continue;
        const std::uint32_t sub = cmap + v.u32(rec + 4);
        if (v.u16(sub) != 4) continue;
        const std::uint32_t segs = v.u16(sub + 6) / 2;
        const std::uint32_t ends = sub + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs,
                            offsets = deltas + 2 * segs;
        for (std::uint32_t k = 0; k < segs; ++k) {
            if (u > v.u16(ends + 2 * k) || u < v.u16(starts + 2 * k)) continue;
            const std::uint32_t ro = v.u16(offsets + 2 * k);
            std::uint32_t g = u;
            if (ro) {
                g = v.u16(offsets + 2 * k + ro + 2 * (u - v.u16(starts + 2 * k)));
                if (g == 0) return 0;
            }
            return (g + v.u16(deltas + 2 * k)) & 0xffff;
        }
    }
    return 0;
}

// A TrueType font cut from the file the resident Arial row is made from
// (only the glyphs of the text, with the font's programs and control
// values), downloaded as a PCL XL header with a "GT" segment and format 1
// class 0 characters, prints the same pixels as that resident row at the
// same size, place and spacing.
TEST_F(PxlText, TrueTypeCutFromAResidentFilePrintsAsTheResidentRow) {
    const std::string text = "Hamburgefonts";
    const bytes file = pxt_rom_file(env.mem(), "%rom%ttfonts/LiberationSans.ttf");
    fuzz::sfnt_view whole;
    ASSERT_TRUE(whole.read(file));
    std::vector<std::uint32_t> wanted;
    for (char c : text) {
        wanted.push_back(pxt_cmap_glyph(whole, static_cast<unsigned char>(c)));
        ASSERT_NE(wanted.back(), 0u) << c;
    }
    const bytes cut = fuzz::cut_font(whole, wanted, true);
    fuzz::sfnt_view part;
    ASSERT_TRUE(part.read(cut));
    const bytes gt = fuzz::global_tables_of(cut);
    for (const char* tag : {"cvt ", "fpgm", "prep"}) ASSERT_TRUE(part.tables.count(tag)) << tag;

    bytes h = {0, 0, 0x02, 0x4E, 1, 0, 0, static_cast<std::uint8_t>(part.glyph_count())};
    const auto n = static_cast<std::uint32_t>(gt.size());
    h.insert(h.end(), {'G', 'T', static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    h.insert(h.end(), gt.begin(), gt.end());
    h.insert(h.end(), {0xff, 0xff, 0, 0, 0, 0});
    ASSERT_LT(h.size(), 0x10000u);
    pxl_job j;
    j.string("Cut").attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
    j.us(static_cast<std::uint16_t>(h.size())).attr(pxaFontHeaderLength).op(pxtReadFontHeader).data(h, true);
    j.op(pxtEndFontHeader);
    j.string("Cut").attr(pxaFontName).op(pxtBeginChar);
    std::string sent;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (sent.find(text[i]) != std::string::npos) continue;
        sent += text[i];
        // The glyph's index in the cut font: the one with its outline.
        const bytes g = whole.glyph(wanted[i]);
        std::uint32_t gi = 1;
        while (gi < part.glyph_count() && part.glyph(gi) != g) ++gi;
        ASSERT_LT(gi, part.glyph_count()) << text[i];
        const std::size_t total = g.size() + 6;
        bytes c = {1, 0, static_cast<std::uint8_t>((total - 2) >> 8), static_cast<std::uint8_t>(total - 2),
                   static_cast<std::uint8_t>(gi >> 8), static_cast<std::uint8_t>(gi)};
        c.insert(c.end(), g.begin(), g.end());
        pxt_char(j, static_cast<unsigned char>(text[i]), c);
    }
    j.op(pxtEndChar);
    ASSERT_EQ(run(j), 0) << pxs->error_line;

    const std::vector<double> spacing(text.size(), 70);
    std::vector<std::vector<std::string>> printed;
    std::vector<box> boxes;
    for (const char* font : {"Arial           ", "Cut"}) {
        for (float size : {50.0f, 137.0f}) {
            clear();
            pxl_job k;
            pxt_set_font(k, font, size, 590);
            k.ssp(600, 900).attr(pxaPoint).op(pxtSetCursor);
            pxt_text(k, text, spacing);
            ASSERT_EQ(run(k), 0) << font << " " << pxs->error_line;
            boxes.push_back(ink_box());
            ASSERT_GT(boxes.back().x1, 0) << font << " " << size;
            printed.push_back(rows(boxes.back()));
        }
    }
    EXPECT_EQ(pxs->warning_length, 0u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(boxes[i].x0, boxes[i + 2].x0) << i;
        EXPECT_EQ(boxes[i].y0, boxes[i + 2].y0) << i;
        EXPECT_EQ(printed[i], printed[i + 2]) << i;
    }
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

// The advance of each character of `text` in the resident font `pcl_name`
// (16 characters) under Roman-8, in 7200ths of an inch at 12 points: the
// font's own width (hmtx advance over units per em) scaled and rounded to
// the whole unit.
std::vector<double> pxt_resident_advances_7200(const std::string& pcl_name, const std::string& text) {
    std::vector<double> out;
    testing::test_env env;
    if (kq_iodev_init(env.mem()) < 0) return out;
    kq_font_dir* dir = kq_font_dir_alloc2(env.mem(), env.mem());
    pl_dict_t dict{};
    pl_dict_init(&dict, env.mem(), pl_free_font);
    std::uint8_t key[pl_resident_xl_key_size] = {};
    for (std::size_t i = 0; i < pl_resident_pcl_name_chars && i < pcl_name.size(); ++i)
        key[2 * i] = static_cast<std::uint8_t>(pcl_name[i]);
    void* value = nullptr;
    if (dir && pl_load_built_in_fonts("%rom%ttfonts/", env.mem(), &dict, dir, 1, true) == 1 &&
        pl_dict_lookup(&dict, key, sizeof key, &value, false, nullptr)) {
        auto* font = static_cast<pl_font_t*>(value);
        const pl_symbol_map_t* roman8 = pl_find_built_in_symbol_map(277);
        if (pl_load_resident_font_data_from_file(env.mem(), font) == 0 && roman8) {
            for (unsigned char c : text) {
                kq_point w{};
                const std::uint32_t glyph = pl_map_symbol(roman8, c, true, font->font_type == 10, false);
                if (pl_font_char_width(font, nullptr, glyph, &w) != 0) {
                    out.clear();
                    break;
                }
                out.push_back(std::floor(w.x * 1200 + 0.5));
            }
        }
    }
    pl_dict_release(&dict);
    if (dir) kq_font_dir_free(dir);
    kq_iodev_finit(env.mem());
    return out;
}

// Proportional resident fonts: PCL5 at 7200 units per inch, whose
// escapement for a scalable font is the font's width rounded to the unit,
// and PCL XL at 7200 units per measure with XSpacingData of those widths,
// both starting at the same device point, must put the same glyphs at the
// same pixels.  The start is chosen so that no glyph's origin falls exactly
// on half a pixel at 300 or 600 dpi: there the two languages reach the same
// exact position through different float steps and either pixel is right
// (such a glyph moves by one pixel).  No space in the text: PCL5 advances a
// space by its HMI, not by the font's width.
TEST_F(PxlTextJobs, ProportionalResidentFontsPrintAsInPcl5) {
    const std::string text = "Wavy;fillip-Mm,AT";
    const struct {
        const char* pcl_name;
        int typeface;
    } fonts[] = {{"CG Times        ", 4101}, {"Arial           ", 16602}};
    for (const auto& f : fonts) {
        const std::vector<double> advances = pxt_resident_advances_7200(f.pcl_name, text);
        ASSERT_EQ(advances.size(), text.size()) << f.pcl_name;
        // A proportional font: the widths are not all the same.
        EXPECT_LT(*std::min_element(advances.begin(), advances.end()),
                  *std::max_element(advances.begin(), advances.end()) / 2)
            << f.pcl_name;
        for (int dpi : {300, 600}) {
            // The start: (1 inch + d) of the logical page, with d below a
            // pixel (7200 / dpi units).
            const int pixel = 7200 / dpi;
            int d = 0;
            for (; d < pixel; ++d) {
                bool tie = false;
                double x = d;
                for (double a : advances) {
                    tie = tie || static_cast<long>(x) % pixel == pixel / 2;
                    x += a;
                }
                if (!tie) break;
            }
            ASSERT_LT(d, pixel) << f.pcl_name << dpi;
            // PCL5: units of 1/7200 inch, Roman-8, proportional 12 points,
            // the cursor at (1 inch + d, 1 inch).
            const std::string pcl = "\033E\033&u7200D\033(8U\033(s1p12v0s0b" + std::to_string(f.typeface) +
                                    "T\033*p" + std::to_string(7200 + d) + "x7200Y" + text + "\f";
            // PCL XL at 7200 units per inch: the same device point is
            // (1.25 inch + d, 1.5 inch) of the physical page.
            pxl_job j;
            j.ub(eInch).attr(pxaMeasure).usp(7200, 7200).attr(pxaUnitsPerMeasure).op(pxtBeginSession);
            j.ub(eDefaultDataSource).attr(pxaSourceType).ub(eBinaryLowByteFirst).attr(pxaDataOrg).op(pxtOpenDataSource);
            j.ub(0).attr(pxaMediaSize).op(pxtBeginPage);
            pxt_set_font(j, f.pcl_name, 1200, 277);
            j.ssp(static_cast<std::int16_t>(9000 + d), 10800).attr(pxaPoint).op(pxtSetCursor);
            pxt_text(j, text, advances);
            j.end_page().end_session();
            const std::string xl = ") HP-PCL XL;2;0\n" + std::string(j.data().begin(), j.data().end());
            const pnm_image a = print(pcl, dpi);
            EXPECT_EQ(err, "");
            const pnm_image b = print(xl, dpi);
            EXPECT_EQ(err, "");
            ASSERT_EQ(a.magic, "P4");
            ASSERT_EQ(b.magic, "P4");
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            EXPECT_GT(pbm_ink(a), 0) << dpi;
            EXPECT_EQ(pbm_box(a), pbm_box(b)) << f.pcl_name << dpi;
            long differing = 0;
            for (std::size_t i = 0; i < a.data.size() && i < b.data.size(); ++i)
                differing += __builtin_popcount(static_cast<unsigned char>(a.data[i] ^ b.data[i]));
            EXPECT_EQ(differing, 0) << f.pcl_name << dpi << " dpi, start " << d;
        }
    }
}

}  // namespace
}  // namespace corvane
