// Glyphs of the resident TrueType files shown through the character cache
// (build procedure → kq_type42_append → kx_ttf_outline, grid-fit mode 0 as
// the PCL interpreters set it at 300 dpi and above) against FreeType's
// monochrome rendering of the unhinted outline at the same origin: the two
// may differ only on glyph edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/truetype/ttf_bridge_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H
#include FT_DRIVER_H

namespace corvane {
namespace {

using namespace bridge_testing;

const char* const kResidentFiles[] = {
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Italic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-BoldItalic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Italic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-BoldItalic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Italic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-BoldItalic.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Italic.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSansNarrow-BoldItalic.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

class ResidentGlyphs : public testing::env_fixture, public ::testing::WithParamInterface<const char*> {};

// A box of pixels [x0, x1) x [y0, y1); empty when x0 >= x1.
struct pixel_box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    void add(int x, int y) {
        if (x0 >= x1) {
            *this = {x, y, x + 1, y + 1};
            return;
        }
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
    void add(const pixel_box& b) {
        if (b.x0 < b.x1) add(b.x0, b.y0), add(b.x1 - 1, b.y1 - 1);
    }
};

// A 1-bit w x h page (row 0 at the top) from a FreeType mono bitmap whose
// origin is at (ox, oy) of the page; *ink gets the box of its set pixels.
bool place_bitmap(const FT_Bitmap& bm, int left, int top, int ox, int oy, int w, int h, std::vector<std::uint8_t>* ref,
                  pixel_box* ink) {
    std::fill(ref->begin(), ref->end(), 0);
    *ink = {};
    for (unsigned r = 0; r < bm.rows; ++r)
        for (unsigned c = 0; c < bm.width; ++c) {
            if (!((bm.buffer[r * bm.pitch + (c >> 3)] >> (7 - (c & 7))) & 1)) continue;
            const int x = ox + left + static_cast<int>(c);
            const int y = oy - top + static_cast<int>(r);
            if (x < 0 || x >= w || y < 0 || y >= h) return false;
            (*ref)[static_cast<std::size_t>(y) * w + x] = 1;
            ink->add(x, y);
        }
    return true;
}

// The box of the pixels set anywhere on the page, found from its rows'
// bytes (the whole page is read: ink the glyph left far from its place
// counts too).
pixel_box page_ink(const glyph_page& page) {
    const kx_device_memory* dev = page.page.dev;
    pixel_box b;
    for (int y = 0; y < page.page.height; ++y) {
        const std::uint8_t* row = dev->line_ptrs[y];
        const std::uint8_t* end = row + (page.page.width + 7) / 8;
        const std::uint8_t* first = std::find_if(row, end, [](std::uint8_t v) { return v != 0; });
        if (first == end) continue;
        const std::uint8_t* last = end - 1;
        while (*last == 0) --last;
        const int bx0 = static_cast<int>(first - row) * 8, bx1 = static_cast<int>(last - row) * 8 + 7;
        for (int x = bx0; x <= bx0 + 7; ++x)
            if (page.page.pixel(x, y)) {
                b.add(x, y);
                break;
            }
        for (int x = std::min(bx1, page.page.width - 1); x >= bx1 - 7; --x)
            if (page.page.pixel(x, y)) {
                b.add(x, y);
                break;
            }
    }
    return b;
}

struct page_diff {
    long differing = 0;
    long near_edge = 0;   // one pixel away from the reference's boundary
    long inside = 0;      // farther
};

// Every pixel where the page and the reference differ, classified by its
// distance from the reference's boundary (1: it touches a pixel of the
// other colour there).
// Only pixels inside the box of the ink on either side can differ.
page_diff compare(const glyph_page& page, const std::vector<std::uint8_t>& ref, const pixel_box& ref_ink, int w,
                  int h) {
    auto at = [&](int x, int y) -> unsigned {
        return x < 0 || y < 0 || x >= w || y >= h ? 0 : ref[static_cast<std::size_t>(y) * w + x];
    };
    pixel_box box = page_ink(page);
    box.add(ref_ink);
    page_diff d;
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x) {
            const unsigned theirs = at(x, y);
            if (page.page.pixel(x, y) == theirs) continue;
            ++d.differing;
            int dist = 3;
            for (int r = 1; r <= 2 && dist == 3; ++r)
                for (int dy = -r; dy <= r && dist == 3; ++dy)
                    for (int dx = -r; dx <= r && dist == 3; ++dx)
                        if (at(x + dx, y + dy) != theirs) dist = r;
            if (dist == 2) ++d.near_edge;
            if (dist == 3) ++d.inside;
        }
    return d;
}

TEST_P(ResidentGlyphs, Mode0MatchesFreeTypeExceptOnEdges) {
    const std::string file = GetParam();
    if (!std::filesystem::exists(file)) GTEST_SKIP() << file << " is not installed";
    t42_font f;
    ASSERT_EQ(f.make(env.mem(), read_file(file)), 0);
    ASSERT_EQ(kq_setgridfittt(f.dir, 0), 0);
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_UInt v35 = 35;
    FT_Property_Set(lib, "truetype", "interpreter-version", &v35);
    FT_Face face, design;
    ASSERT_EQ(FT_New_Memory_Face(lib, f.data.data(), static_cast<FT_Long>(f.data.size()), 0, &face), 0);
    ASSERT_EQ(FT_New_Memory_Face(lib, f.data.data(), static_cast<FT_Long>(f.data.size()), 0, &design), 0);
    const FT_UInt upem = design->units_per_EM;
    ASSERT_EQ(FT_Set_Pixel_Sizes(design, upem, upem), 0);

    long ink = 0, differing = 0, near_edge = 0, glyphs = 0, moved_by_programs = 0;
    for (const int ppem : {50, 100}) {   // 12 pt at 300 and 600 dpi
        SCOPED_TRACE(ppem);
        const kq_rect& b = f.font->FontBBox;
        const int margin = 4;
        const int ox = margin + static_cast<int>(std::ceil(-std::min(0.0, double{b.p.x}) * ppem));
        const int oy = margin + static_cast<int>(std::ceil(std::max(0.0, double{b.q.y}) * ppem));
        const int w = ox + static_cast<int>(std::ceil(std::max(0.0, double{b.q.x}) * ppem)) + margin;
        const int h = oy + static_cast<int>(std::ceil(-std::min(0.0, double{b.p.y}) * ppem)) + margin;
        glyph_page page;
        page.make(env.mem(), w, h);
        ASSERT_EQ(FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(ppem), static_cast<FT_UInt>(ppem)), 0);
        std::vector<std::uint8_t> ref(static_cast<std::size_t>(w) * h);
        pixel_box ref_ink;
        for (std::uint32_t gi = 0; gi < f.font->numGlyphs; ++gi) {
            page.clear();
            ASSERT_EQ(page.show(f.font, gi, ox, oy, ppem, env.mem()), 0) << "glyph " << gi;
            ASSERT_EQ(FT_Load_Glyph(face, gi, FT_LOAD_NO_HINTING | FT_LOAD_TARGET_MONO | FT_LOAD_RENDER |
                                                  FT_LOAD_MONOCHROME),
                      0);
            ASSERT_TRUE(place_bitmap(face->glyph->bitmap, face->glyph->bitmap_left, face->glyph->bitmap_top, ox, oy,
                                     w, h, &ref, &ref_ink))
                << "glyph " << gi << " outside the page";
            for (int y = ref_ink.y0; y < ref_ink.y1; ++y)
                for (int x = ref_ink.x0; x < ref_ink.x1; ++x) ink += ref[static_cast<std::size_t>(y) * w + x];
            page_diff d = compare(page, ref, ref_ink, w, h);
            if (d.inside) {
                // Mode 0 runs the font's programs on the design grid (one
                // pixel per font unit), and a few glyphs' programs move
                // points there.  Such a glyph must match the outline as
                // FreeType's own interpreter leaves it at unitsPerEm pixels
                // per em, scaled to the size and rendered in one bit.
                ASSERT_EQ(FT_Load_Glyph(design, gi, FT_LOAD_NO_AUTOHINT | FT_LOAD_TARGET_MONO), 0);
                FT_Outline* o = &design->glyph->outline;
                FT_Matrix m{static_cast<FT_Fixed>(std::llround(65536.0 * ppem / upem)), 0, 0,
                            static_cast<FT_Fixed>(std::llround(65536.0 * ppem / upem))};
                FT_Outline_Transform(o, &m);
                FT_Outline_Translate(o, ox * 64, (h - oy) * 64);
                FT_Bitmap bm;
                FT_Bitmap_Init(&bm);
                std::vector<std::uint8_t> buf(static_cast<std::size_t>((w + 7) / 8) * h);
                bm.rows = static_cast<unsigned>(h);
                bm.width = static_cast<unsigned>(w);
                bm.pitch = (w + 7) / 8;
                bm.buffer = buf.data();
                bm.pixel_mode = FT_PIXEL_MODE_MONO;
                bm.num_grays = 2;
                ASSERT_EQ(FT_Outline_Get_Bitmap(lib, o, &bm), 0);
                ASSERT_TRUE(place_bitmap(bm, -ox, oy, ox, oy, w, h, &ref, &ref_ink));
                d = compare(page, ref, ref_ink, w, h);
                ++moved_by_programs;
            }
            ASSERT_EQ(d.inside, 0) << "glyph " << gi << " differs away from its edges";
            differing += d.differing;
            near_edge += d.near_edge;
            ++glyphs;
        }
        page.release();
    }
    FT_Done_Face(design);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    f.release();
    // A shifted or scaled outline differs on edges too, but on far more of
    // them: shifting every glyph by one pixel makes about 40 % of the
    // reference pixels differ.  The glyph fill rule (a horizontal top edge
    // between two rows of pixel centres still gets its row) accounts for
    // most of what differs here, about 11 %.
    EXPECT_GT(ink, 100000);
    EXPECT_LT(static_cast<double>(differing), 0.15 * static_cast<double>(ink))
        << differing << " differing pixels of " << ink << " in " << glyphs << " glyphs";
    // Pixels one step away from the edge: where a slanted edge meets a
    // horizontal one that the glyph fill widens to whole pixels.
    EXPECT_LT(static_cast<double>(near_edge), 0.001 * static_cast<double>(differing));
    std::printf("%s: %ld glyph renderings, %ld reference pixels set, %ld differ on edges (%ld of them one pixel "
                "away from the edge); %ld renderings compared with the outline as the font's programs leave it on "
                "the design grid\n",
                file.c_str(), glyphs, ink, differing, near_edge, moved_by_programs);
}

INSTANTIATE_TEST_SUITE_P(Files, ResidentGlyphs, ::testing::ValuesIn(kResidentFiles),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = std::filesystem::path(info.param).stem().string();
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n + (std::string(info.param).find("liberation2") != std::string::npos ? "2" : "");
                         });

}  // namespace
}  // namespace corvane
#endif
