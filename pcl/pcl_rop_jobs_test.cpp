// Whole PCL jobs under raster operations, checked pixel by pixel against
// the print model: every pixel an object touches becomes
// ROP(destination, source, texture), where the source is the object's own
// pixels (black ink; white for the background an opaque character brings)
// and the texture is the current colour or pattern, all in RGB terms
// (white = all ones).  White source pixels are left alone when the source
// is transparent (ESC*v0N); white texture pixels are left alone where the
// source is black when the pattern is transparent (ESC*v0O).
//
// The expected page is computed from three reference renderings made with
// the default operation (which involves no RasterOp arithmetic): the
// object's ink in black on a white page (the source), a rectangle in the
// colour or pattern over the whole window (the texture) and the prepared
// destination.  Objects: a rectangle fill, rings from a bitmap soft font
// (one drawn through the character cache, one too big for it) and a
// resident font's "O"; on 1-bit and 24-bit pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/testing/pcl_fixture.h"
#include "pl/pjl_interp.h"
#include "pl/pl_resident_fonts.h"

namespace corvane::testing {
namespace {

constexpr int rop_page_w = 2550, rop_page_h = 3300;   // letter at 300 dpi
// The window every job draws into, in device pixels.
constexpr int win_x = 635, win_y = 590, win_w = 240, win_h = 260;

using pixels = std::vector<std::uint32_t>;   // RGB, white = 0xffffff; 1-bit pages as 0 / 0xffffff

// ---- The print model -----------------------------------------------------------------

// ROP3 on bit vectors: bit i of the code is the result for T = bit 2,
// S = bit 1, D = bit 0 of i.
std::uint32_t rop3(unsigned code, std::uint32_t d, std::uint32_t s, std::uint32_t t)
{
    std::uint32_t r = 0;
    for (unsigned i = 0; i < 8; ++i)
        if ((code >> i) & 1)
            r |= ((i & 4) ? t : ~t) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
    return r & 0xffffffu;
}

enum class src : std::uint8_t { none, ink, back, unsure };

// One pixel of the page after the object: `s` says what the object put
// under it, `t` the texture there.
std::uint32_t model_pixel(unsigned code, bool src_transparent, bool pat_transparent, src s,
                          std::uint32_t d, std::uint32_t t)
{
    constexpr std::uint32_t white = 0xffffff;
    if (s == src::none)
        return d;
    const std::uint32_t sv = s == src::ink ? 0 : white;
    if (sv == white && src_transparent)
        return d;
    if (sv == 0 && t == white && pat_transparent)
        return d;
    // An opaque character's background under a transparent pattern is
    // painted with a white texture: the pattern's white is transparent, its
    // colour never reaches the background.
    if (sv == white && pat_transparent)
        t = white;
    return rop3(code, d, sv, t);
}

// ---- Jobs ---------------------------------------------------------------------------

void put16(std::string& s, std::size_t at, unsigned v)
{
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

// A ring of `size` pixels that touches the four edges of its cell, as a
// bitmap character download for `code`.
std::string ring_char(int code, int size)
{
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = 1;
    put16(c, 6, 0);                                  // left offset
    put16(c, 8, static_cast<unsigned>(size));        // top offset
    put16(c, 10, static_cast<unsigned>(size));
    put16(c, 12, static_cast<unsigned>(size));
    put16(c, 14, static_cast<unsigned>(4 * size));
    const double outer = size / 2.0, inner = outer * 9 / 16;
    const int row = (size + 7) / 8;
    for (int y = 0; y < size; ++y)
        for (int b = 0; b < row; ++b) {
            unsigned v = 0;
            for (int k = 0; k < 8 && b * 8 + k < size; ++k) {
                const double dx = b * 8 + k + 0.5 - outer, dy = y + 0.5 - outer;
                const double r2 = dx * dx + dy * dy;
                if (r2 <= outer * outer && r2 >= inner * inner)
                    v |= 0x80u >> k;
            }
            c += static_cast<char>(v);
        }
    std::string out = "\033*c" + std::to_string(code) + "E\033(s" + std::to_string(c.size()) + "W";
    return out + c;
}

// Bitmap soft font 10, 300 dpi, fixed pitch: 'A' a 32-pixel ring (small
// enough for the character cache), 'B' a 200-pixel ring (too big for it:
// drawn straight to the page as a mask); selected as primary.
std::string ring_font()
{
    std::string h(64, '\0');
    put16(h, 0, 64);
    h[3] = 1;                        // 8-bit font
    put16(h, 14, 8 * 32 + 'U' - 64);
    put16(h, 16, 160);               // pitch: 40 dots
    put16(h, 18, 128);               // height: 32 dots
    return "\033*c10D\033)s64W" + h + ring_char('A', 32) + ring_char('B', 200) + "\033(10X";
}

enum class object : std::uint8_t { rectangle, ring, big_ring, resident_o };
enum class paint : std::uint8_t { black, colour, shade };

const char* name_of(object o)
{
    switch (o) {
        case object::rectangle: return "rectangle";
        case object::ring: return "bitmap ring";
        case object::big_ring: return "uncached bitmap ring";
        case object::resident_o: return "resident O";
    }
    return "";
}
const char* name_of(paint p) { return p == paint::black ? "black" : p == paint::colour ? "red" : "25% shade"; }

// Draws the object at its place with the current colour and operation.
std::string draw(object o)
{
    switch (o) {
        case object::rectangle:
            return "\033*p600x480Y\033*c150a120b5P";
        case object::ring:
            return ring_font() + "\033*p600x620YA";
        case object::big_ring:
            return ring_font() + "\033*p600x670YB";
        case object::resident_o:
            return "\033(8U\033(s0p4h0s0b4099T\033*p600x640YO";
    }
    return {};
}

// Selects the colour or pattern.
std::string select(paint p)
{
    switch (p) {
        case paint::black:
            return "\033*r1U\033*v1S\033*v0T";
        case paint::colour:
            return "\033*r3U\033*v1S\033*v0T";   // RGB palette: entry 1 is red
        case paint::shade:
            return "\033*r1U\033*v1S\033*c25G\033*v2T";
    }
    return {};
}

// The destination: the window's left part in a colour (black on a 1-bit
// page, where the palette command is ignored), then the default state.
const std::string prepare = "\033*r3U\033*v4S\033*v0T\033*p560x440Y\033*c110a260b5P\033*r1U\033*v1S";

class pcl_rop_jobs : public pcl_driver_fixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(nullptr);
        pcl_text_observer = nullptr;
        pl_install_resident_font_probe(env.mem());
        ASSERT_EQ(pl_allocate_interp(&pjl_interp, &pjl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&pjl, pjl_interp, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
        ASSERT_EQ(pl_set_client_instance(inst, pjl, PJL_CLIENT), 0);
        depth = GetParam();
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[depth], env.mem(), 1, nullptr), 0);
        md->width = rop_page_w;
        md->height = rop_page_h;
        md->HWResolution[0] = md->HWResolution[1] = 300;
        md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = 300;
        md->MediaSize[0] = 612;
        md->MediaSize[1] = 792;
        md->bitmap_allocator = env.mem();
        md->initial_matrix = {300.0f / 72, 0, 0, -300.0f / 72, 0, float(rop_page_h)};
        kx_device_retain(md, true);
        ASSERT_GE(kq_opendevice(md), 0);
        ASSERT_EQ(pl_set_device(inst, md), 0);
        ASSERT_EQ(pl_init_job(inst), 0);
    }
    void TearDown() override
    {
        if (inst) {
            pl_dnit_job(inst);
            pl_remove_device(inst);
            pl_deallocate_interp_instance(inst);
            pl_deallocate_interp(interp);
            pl_deallocate_interp_instance(pjl);
            pl_deallocate_interp(pjl_interp);
            if (md)
                kx_device_retain(md, false);
        }
        pl_install_resident_font_probe(nullptr);
        pcl_driver_fixture::TearDown();
    }

    // Runs a job from a reset on a white page; the window's pixels after it.
    pixels job(const std::string& body)
    {
        const std::size_t row = (static_cast<std::size_t>(rop_page_w) * depth + 7) / 8;
        const int fill = depth == 1 ? 0 : 0xff;   // white
        for (int y = 0; y < rop_page_h; ++y)
            std::memset(md->line_ptrs[y], fill, row);
        const std::string all = "\033E" + body + "\033*p+0Y";
        pl_read_window_t w;
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(all.data()),
                           static_cast<std::uint32_t>(all.size()));
        EXPECT_GE(pl_process(inst, &w), 0);
        EXPECT_EQ(pl_read_window_avail(&w), 0u);
        pixels out(static_cast<std::size_t>(win_w) * win_h);
        for (int y = 0; y < win_h; ++y)
            for (int x = 0; x < win_w; ++x) {
                const std::uint8_t* line = md->line_ptrs[win_y + y];
                const int px = win_x + x;
                std::uint32_t v;
                if (depth == 1)
                    v = ((line[px >> 3] >> (7 - (px & 7))) & 1) ? 0 : 0xffffff;   // 1 = ink
                else
                    v = (line[3 * px] << 16) | (line[3 * px + 1] << 8) | line[3 * px + 2];
                out[static_cast<std::size_t>(y) * win_w + x] = v;
            }
        return out;
    }

    // What the object puts under each window pixel, from its black ink on
    // a white page.  A rectangle and the ring are exact (the ring's
    // background is its 32 x 32 cell, the box of its ink); of a scalable
    // character only the pixels away from the outline are certain: ink
    // with ink all round, counters (white areas the ink encloses) with no
    // ink next to them, and what lies 3 pixels or more outside the ink's box.
    std::vector<src> source_of(object o)
    {
        const pixels ref = job(select(paint::black) + draw(o));
        std::vector<src> s(ref.size(), src::none);
        auto ink = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < win_w && y < win_h &&
                   ref[static_cast<std::size_t>(y) * win_w + x] != 0xffffff;
        };
        int x0 = win_w, y0 = win_h, x1 = -1, y1 = -1;
        for (int y = 0; y < win_h; ++y)
            for (int x = 0; x < win_w; ++x)
                if (ink(x, y))
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        EXPECT_GE(x1, 0) << name_of(o) << " leaves ink";
        if (x1 < 0)
            return s;
        for (int y = 0; y < win_h; ++y)
            for (int x = 0; x < win_w; ++x)
                s[static_cast<std::size_t>(y) * win_w + x] = ink(x, y) ? src::ink : src::none;
        if (o == object::rectangle)
            return s;
        if (o == object::ring || o == object::big_ring) {
            const int size = o == object::ring ? 32 : 200;
            EXPECT_EQ(x1 - x0 + 1, size);
            EXPECT_EQ(y1 - y0 + 1, size);
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x)
                    if (!ink(x, y))
                        s[static_cast<std::size_t>(y) * win_w + x] = src::back;
            return s;
        }
        // Counters: white pixels not reached from the window's border.
        std::vector<std::uint8_t> outside(s.size(), 0);
        std::vector<int> stack;
        for (int x = 0; x < win_w; ++x)
            stack.push_back(x), stack.push_back((win_h - 1) * win_w + x);
        for (int y = 0; y < win_h; ++y)
            stack.push_back(y * win_w), stack.push_back(y * win_w + win_w - 1);
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            const int x = i % win_w, y = i / win_w;
            if (outside[i] || ink(x, y))
                continue;
            outside[i] = 1;
            if (x > 0) stack.push_back(i - 1);
            if (x + 1 < win_w) stack.push_back(i + 1);
            if (y > 0) stack.push_back(i - win_w);
            if (y + 1 < win_h) stack.push_back(i + win_w);
        }
        int counters = 0;
        for (int y = 0; y < win_h; ++y)
            for (int x = 0; x < win_w; ++x) {
                int inked = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        inked += ink(x + dx, y + dy);
                src& v = s[static_cast<std::size_t>(y) * win_w + x];
                const bool far = x < x0 - 3 || x > x1 + 3 || y < y0 - 3 || y > y1 + 3;
                if (ink(x, y))
                    v = inked == 9 ? src::ink : src::unsure;
                else if (!outside[static_cast<std::size_t>(y) * win_w + x])
                    v = inked == 0 ? (++counters, src::back) : src::unsure;
                else
                    v = far ? src::none : src::unsure;
            }
        EXPECT_GT(counters, 100) << "the O has a counter";
        return s;
    }

    int depth = 1;
    pl_interp_t* pjl_interp = nullptr;
    pl_interp_instance_t* pjl = nullptr;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device_memory* md = nullptr;
};

// The table: every object under every operation, both transparency modes
// and every colour the page can show.  Operations: 252 (the default, T or
// S), 170 (D: nothing changes), 0xCC (S), 0x66 (S xor D), 0x33 (not S), 0
// (black), 0xF0 (T), 0xC0 (S and T) and 0x5A (T xor D).
TEST_P(pcl_rop_jobs, every_pixel_follows_the_print_model)
{
    const unsigned codes[] = {252, 170, 0xCC, 0x66, 0x33, 0, 0xF0, 0xC0, 0x5A};
    const object objects[] = {object::rectangle, object::ring, object::big_ring, object::resident_o};
    std::vector<paint> paints = {paint::black, paint::shade};
    if (depth == 24)
        paints.push_back(paint::colour);

    const pixels dest = job(prepare);
    int coloured_dest = 0;
    for (std::uint32_t v : dest)
        coloured_dest += v != 0xffffff;
    ASSERT_GT(coloured_dest, 1000) << "the destination has a painted part";
    ASSERT_LT(coloured_dest, win_w * win_h - 1000) << "and a white part";

    for (object o : objects) {
        const std::vector<src> source = source_of(o);
        for (paint p : paints) {
            // The texture: the colour or pattern over the whole window.
            const pixels texture = job(select(p) + "\033*p560x440Y\033*c240a260b5P");
            if (p == paint::colour) {
                ASSERT_NE(texture[0], 0u);
                ASSERT_NE(texture[0], 0xffffffu);
            }
            for (unsigned code : codes)
                for (int src_t = 0; src_t < 2; ++src_t)
                    for (int pat_t = 0; pat_t < 2; ++pat_t) {
                        const std::string setup = "\033*l" + std::to_string(code) + "O\033*v" +
                                                  std::to_string(src_t ? 0 : 1) + "N\033*v" +
                                                  std::to_string(pat_t ? 0 : 1) + "O";
                        const pixels got = job(prepare + select(p) + setup + draw(o));
                        int wrong = 0, checked = 0, first = -1;
                        std::uint32_t first_want = 0;
                        for (std::size_t i = 0; i < got.size(); ++i) {
                            if (source[i] == src::unsure)
                                continue;
                            ++checked;
                            const std::uint32_t want =
                                model_pixel(code, src_t, pat_t, source[i], dest[i], texture[i]);
                            if (got[i] != want) {
                                if (first < 0)
                                    first = static_cast<int>(i), first_want = want;
                                ++wrong;
                            }
                        }
                        EXPECT_EQ(wrong, 0)
                            << name_of(o) << ", " << name_of(p) << ", ESC*l" << code << "O, source "
                            << (src_t ? "transparent" : "opaque") << ", pattern "
                            << (pat_t ? "transparent" : "opaque") << ": " << wrong << " of "
                            << checked << " pixels wrong; first at (" << win_x + first % win_w
                            << ", " << win_y + first / win_w << "): " << std::hex
                            << (first >= 0 ? got[static_cast<std::size_t>(first)] : 0u)
                            << " for " << first_want;
                    }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(pages, pcl_rop_jobs, ::testing::Values(1, 24),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "bit";
                         });

}  // namespace
}  // namespace corvane::testing
