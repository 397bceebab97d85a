// A text page end to end: the corvane program renders a small text job to a
// PBM file at 300 dpi, and the test composes the page it should be from
// FreeType's monochrome renderings of the same glyphs of the same font
// files, placed by the text layout rules (first baseline at the top margin
// plus three quarters of the VMI, fixed pitch by the HMI, proportional
// advances from the font's widths rounded to PCL units).  Every pixel that
// is not on a glyph edge must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pcl/pcl_cursor.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_text_fixture.h"

#if defined(CORVANE_HAVE_FREETYPE) && defined(CORVANE_PROGRAM)
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

namespace corvane::testing {
namespace {

struct bitmap {
    int w = 0, h = 0;
    std::vector<std::uint8_t> px;   // 1 = ink
    bitmap(int w_, int h_) : w(w_), h(h_), px(static_cast<std::size_t>(w_) * h_, 0) {}
    std::uint8_t at(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 0 : px[std::size_t(y) * w + x]; }
    void set(int x, int y) { if (x >= 0 && y >= 0 && x < w && y < h) px[std::size_t(y) * w + x] = 1; }
};

// Reads a raw PBM ("P4") file.
bool read_pbm(const std::string& path, bitmap* out)
{
    std::ifstream f(path, std::ios::binary);
    // Header fields, with comment lines skipped.
    auto field = [&f](std::string* t) {
        while (f >> std::ws && f.peek() == '#') {
            std::string comment;
            std::getline(f, comment);
        }
        return static_cast<bool>(f >> *t);
    };
    std::string magic, ws, hs;
    if (!field(&magic) || magic != "P4" || !field(&ws) || !field(&hs))
        return false;
    const int w = std::stoi(ws), h = std::stoi(hs);
    f.get();
    *out = bitmap(w, h);
    const int row = (w + 7) / 8;
    std::vector<char> bytes(static_cast<std::size_t>(row) * h);
    if (!f.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((static_cast<std::uint8_t>(bytes[std::size_t(y) * row + x / 8]) >> (7 - x % 8)) & 1)
                out->set(x, y);
    return true;
}

// The font's TrueType file as the interpreter holds it (after 6 reserved bytes).
std::vector<std::uint8_t> font_bytes(const pl_font_t* font)
{
    // A file read into memory follows 6 reserved bytes; one in the image is
    // used in place.
    const std::uint32_t skip = font && font->header_in_image ? 0 : 6;
    if (!font || !font->header || font->header_size <= skip)
        return {};
    return std::vector<std::uint8_t>(font->header + skip, font->header + font->header_size);
}

class pcl_text_page_test : public pcl_text_fixture {
protected:
    // Draws `text` from the pen position (x, y in device pixels, y down) at
    // `em_px` pixels per em; the advance of each character in centipoints
    // comes from `advance` (given the character's width in ems).  Returns
    // the pen's x in centipoints after the text.
    template <typename Advance>
    double compose(FT_Library lib, const std::vector<std::uint8_t>& data, const std::string& text, double x_cp,
                   double y_cp, double em_px, Advance advance, bitmap* page)
    {
        FT_Face face;
        EXPECT_EQ(FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face), 0);
        EXPECT_EQ(FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(em_px * 64)), 72, 72), 0);
        const double upem = face->units_per_EM;
        for (unsigned char ch : text) {
            const FT_UInt gi = FT_Get_Char_Index(face, ch);
            EXPECT_NE(gi, 0u) << ch;
            EXPECT_EQ(FT_Load_Glyph(face, gi, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
            // The pen in device pixels: 300 dpi, 24 centipoints per pixel,
            // the logical page's left edge and the page top from the
            // print-direction matrix.
            kq_point pen;
            kq_point_transform(x_cp, y_cp, &pcs->xfm_state.pd2dev_mtx, &pen);
            const double ix = std::floor(pen.x), iy = std::floor(pen.y);
            FT_Outline_Translate(&face->glyph->outline, std::lround((pen.x - ix) * 64), -std::lround((pen.y - iy) * 64));
            EXPECT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO), 0);
            const FT_Bitmap& b = face->glyph->bitmap;
            for (unsigned r = 0; r < b.rows; ++r)
                for (unsigned c = 0; c < b.width; ++c)
                    if ((b.buffer[r * b.pitch + c / 8] >> (7 - c % 8)) & 1)
                        page->set(static_cast<int>(ix) + face->glyph->bitmap_left + int(c),
                                  static_cast<int>(iy) - face->glyph->bitmap_top + int(r));
            FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE);
            x_cp += advance(face->glyph->metrics.horiAdvance / upem);
        }
        FT_Done_Face(face);
        return x_cp;
    }
};

TEST_F(pcl_text_page_test, HelloWorldMatchesFreeType)
{
    // The fonts the interpreter chooses for the two lines.
    ASSERT_EQ(run("\033E"), 0);
    ASSERT_GE(pcl_recompute_font(pcs, false), 0);
    const std::vector<std::uint8_t> courier = font_bytes(pcs->font);
    const double hmi = pcl_updated_hmi(pcs);
    const double top = pcs->margins.top, vmi = pcs->vmi_cp, left = pcs->margins.left;
    ASSERT_EQ(run("\033(s1p24V"), 0);
    ASSERT_GE(pcl_recompute_font(pcs, false), 0);
    const std::vector<std::uint8_t> big = font_bytes(pcs->font);
    ASSERT_FALSE(courier.empty());
    ASSERT_FALSE(big.empty());
    EXPECT_EQ(hmi, 720);   // 10 characters per inch

    // The program's page.
    const std::string dir = ::testing::TempDir() + "corvane_text_page";
    std::filesystem::create_directories(dir);
    const std::string job = dir + "/hello.pcl", out = dir + "/out.pbm";
    {
        std::ofstream f(job, std::ios::binary);
        f << "\033EHello, world\r\n\033(s1p24VBig\f";
    }
    std::filesystem::remove(out);
    const std::string cmd = std::string("'") + CORVANE_PROGRAM + "' -dNOPAUSE -sDEVICE=pbmraw -r300 -o '" + out +
                            "' '" + job + "' </dev/null >'" + dir + "/log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bitmap got(0, 0);
    ASSERT_TRUE(read_pbm(out, &got));
    ASSERT_EQ(got.w, page_w);
    ASSERT_EQ(got.h, page_h);

    // The page the rules give.
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    bitmap want(page_w, page_h);
    const double base1 = top + 3 * vmi / 4;
    const double u = 24;
    compose(lib, courier, "Hello, world", left, base1, 50, [&](double) { return hmi; }, &want);
    // 24 points proportional: scale 2400 centipoints, q = 100 units.
    compose(lib, big, "Big", left, base1 + vmi, 100,
            [&](double cw) {
                const double v = 100 * u * cw + u / 2;
                return v - std::fmod(v, u);
            },
            &want);
    FT_Done_FreeType(lib);

    long ink = 0, edge = 0, bad = 0;
    for (int y = 0; y < page_h; ++y)
        for (int x = 0; x < page_w; ++x) {
            const int w = want.at(x, y);
            ink += w;
            bool is_edge = false;
            for (int dy = -1; dy <= 1 && !is_edge; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (want.at(x + dx, y + dy) != w) {
                        is_edge = true;
                        break;
                    }
            if (is_edge) {
                ++edge;
                continue;
            }
            if (got.at(x, y) != w && ++bad <= 10)
                ADD_FAILURE() << "pixel " << x << "," << y << " want " << w;
        }
    EXPECT_EQ(bad, 0);
    // The comparison has substance: most of the ink lies off the edges.
    EXPECT_GT(ink, 2000);
    EXPECT_LT(edge, 4 * ink);
}

}  // namespace
}  // namespace corvane::testing
#endif
