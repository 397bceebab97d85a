// A downloaded TrueType font with a glyph whose data is broken, printed
// between two good characters: the broken glyph draws nothing, the cursor
// advances by its width, one warning is printed, and the job goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/truetype/ttf_test_support.h"
#include "pcl/testing/pcl_text_fixture.h"

namespace corvane::testing {
namespace {

using namespace ttf_testing;

void put16(std::string& s, std::size_t at, unsigned v)
{
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
std::uint32_t be16(const std::vector<std::uint8_t>& f, std::size_t at) { return (f[at] << 8) | f[at + 1]; }
std::uint32_t be32(const std::vector<std::uint8_t>& f, std::size_t at)
{
    return (be16(f, at) << 16) | be16(f, at + 2);
}

std::string cmd(const std::string& head, const std::string& data)
{
    return head + std::to_string(data.size()) + "W" + data;
}

// The glyphs of the font (glyph index: what it is):
//   0: empty; 1: a square (the good character);
//   2: a composite whose one component is glyph 2 itself;
//   3 .. 3 + depth - 1: glyph k made of glyph k + 1 twice; 3 + depth: empty.
constexpr int kDepth = 24;
constexpr int kSquare = 1, kSelf = 2, kChain = 3;

std::vector<std::vector<std::uint8_t>> glyphs()
{
    std::vector<std::vector<std::uint8_t>> g;
    g.push_back({});
    g.push_back(simple_glyph({{{100, 0, true}, {100, 700, true}, {500, 700, true}, {500, 0, true}}}));
    g.push_back(composite_glyph({{kSelf, 0, 0, true}}, 100, 0, 500, 700));
    for (int k = 0; k < kDepth; ++k)
        g.push_back(composite_glyph({{kChain + k + 1, 0, 0, true}, {kChain + k + 1, 0, 0, true}}, 0, 0, 0, 0));
    g.push_back({});
    return g;
}

// A format-16 font header (bound to 8U, fixed pitch) whose "GT" segment
// holds the font's global tables: everything but 'glyf' and 'loca'.
std::string header(const std::vector<std::uint8_t>& font)
{
    const std::uint32_t count = be16(font, 4);
    std::vector<std::size_t> keep;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t rec = 12 + 16 * i;
        const std::string tag(font.begin() + static_cast<long>(rec), font.begin() + static_cast<long>(rec) + 4);
        if (tag != "glyf" && tag != "loca")
            keep.push_back(rec);
    }
    std::string gt(font.begin(), font.begin() + 12);
    put16(gt, 4, static_cast<unsigned>(keep.size()));
    std::string dir, data;
    const std::size_t start = 12 + 16 * keep.size();
    for (std::size_t rec : keep) {
        const std::uint32_t off = be32(font, rec + 8), len = be32(font, rec + 12);
        const auto at = static_cast<std::uint32_t>(start + data.size());
        dir.append(font.begin() + static_cast<long>(rec), font.begin() + static_cast<long>(rec) + 8);
        for (int k = 24; k >= 0; k -= 8)
            dir += static_cast<char>((at >> k) & 0xFF);
        dir.append(font.begin() + static_cast<long>(rec) + 12, font.begin() + static_cast<long>(rec) + 16);
        data.append(font.begin() + off, font.begin() + off + len);
        data.resize((data.size() + 3) & ~std::size_t{3}, '\0');
    }
    gt += dir + data;

    std::string h(80, '\0');
    put16(h, 0, 80);
    h[2] = 16;
    h[3] = 1;
    put16(h, 14, 277);
    put16(h, 16, 1000);
    h[25] = 0x33;
    h[70] = 1;
    std::string seg = "GT";
    seg += std::string(4, '\0');
    const auto n = static_cast<std::uint32_t>(gt.size());
    for (int k = 0; k < 4; ++k)
        seg[2 + k] = static_cast<char>(n >> (24 - 8 * k));
    h += seg + gt + std::string("\xFF\xFF\0\0\0\0", 6) + std::string(2, '\0');
    unsigned sum = 0;
    for (std::size_t i = 64; i < h.size(); ++i)
        sum += static_cast<std::uint8_t>(h[i]);
    h.back() = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    return h;
}

// The download of glyph `gi` under character code `code` (format 15, class 15).
std::string character(int code, int gi, const std::vector<std::uint8_t>& glyph)
{
    std::string c("\x0F\x00\x02\x0F", 4);
    std::string d(4, '\0');
    put16(d, 0, static_cast<unsigned>(glyph.size() + 4));
    put16(d, 2, static_cast<unsigned>(gi));
    return "\033*c" + std::to_string(code) + "E" + cmd("\033(s", c + d + std::string(glyph.begin(), glyph.end()));
}

class pcl_sfont_broken_glyph_test : public pcl_text_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pcl_text_fixture::SetUp());
        synth_font sf;
        sf.glyphs = glyphs();
        for (std::size_t g = 0; g < sf.glyphs.size(); ++g)
            sf.metrics.push_back({600, g == kSquare || g == kSelf ? 100 : 0});
        sf.maxComponentElements = 64;
        std::vector<std::uint8_t> font = sf.build();
        // The font box in 'head' (the character cache sizes glyphs by it).
        for (std::uint32_t i = 0; i < be16(font, 4); ++i)
            if (std::string(font.begin() + 12 + 16 * i, font.begin() + 16 + 16 * i) == "head") {
                const std::uint32_t head = be32(font, 12 + 16 * i + 8);
                const int box[4] = {0, -200, 1000, 800};
                for (int k = 0; k < 4; ++k) {
                    font[head + 36 + 2 * k] = static_cast<std::uint8_t>((box[k] >> 8) & 0xFF);
                    font[head + 37 + 2 * k] = static_cast<std::uint8_t>(box[k] & 0xFF);
                }
            }
        std::string job = "\033*c9D" + cmd("\033)s", header(font));
        job += character('A', kSquare, sf.glyphs[kSquare]);
        job += character('B', kSelf, sf.glyphs[kSelf]);
        // The chain's glyphs under codes from 'a' on ('C' for its first).
        job += character('C', kChain, sf.glyphs[kChain]);
        for (int k = 1; k <= kDepth; ++k)
            job += character('a' + k, kChain + k, sf.glyphs[kChain + k]);
        ASSERT_EQ(run(job + "\033(9X"), 0);
    }
    // Prints `text` at the left margin of line `line`; the device position
    // of its start and the advance of one character.
    void print(const std::string& text, int line, int* px, int* py, int* adv)
    {
        ASSERT_EQ(run("\033&a0h" + std::to_string(1000 + 600 * line) + "V"), 0);
        dev_of(pcs->cap_x, pcs->cap_y, px, py);
        ASSERT_EQ(run(text), 0);
        int qx, qy;
        dev_of(pcs->cap_x, pcs->cap_y, &qx, &qy);
        ASSERT_EQ(qy, *py);
        *adv = (qx - *px) / static_cast<int>(text.size());
    }
    long cell_ink(int px, int py, int adv, int k) { return ink_in(px + k * adv, py - 80, px + (k + 1) * adv, py + 20); }
};

TEST_F(pcl_sfont_broken_glyph_test, a_broken_glyph_between_good_ones_is_skipped_and_the_job_goes_on)
{
    int px, py, adv;
    ASSERT_NO_FATAL_FAILURE(print("AA", 0, &px, &py, &adv));
    const int good_adv = adv;
    ASSERT_GT(good_adv, 0);
    const long good = cell_ink(px, py, adv, 0);
    ASSERT_GT(good, 100);
    env.clear_output();
    // A composite that names itself; a chain of composites that would load
    // 2^24 glyphs.  Each text: good, broken, good.
    int line = 1;
    for (const char* text : {"ABA", "ACA", "ABA"}) {
        SCOPED_TRACE(text);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(print(text, line++, &px, &py, &adv));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(adv, good_adv) << "the broken glyph advances by its width";
        EXPECT_EQ(cell_ink(px, py, adv, 0), good);
        EXPECT_EQ(cell_ink(px, py, adv, 1), 0) << "the broken glyph draws nothing";
        EXPECT_EQ(cell_ink(px, py, adv, 2), good);
        std::printf("%s printed in %.3f s\n", text, seconds);
    }
    const std::string err = env.err();
    EXPECT_NE(err.find("has broken data"), std::string::npos) << err;
    EXPECT_EQ(err.find("has broken data"), err.rfind("has broken data")) << "one warning for the font: " << err;
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
}

}  // namespace
}  // namespace corvane::testing
