// Raster rows drawn on a 1-bit memory device through an indexed white/black
// space: the same picture from every compression method, planes not sent,
// blank-row runs, padding, and rows beyond the height.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/clip/clip_ops.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/color/icc_manager_cspace.h"
#include "base/device/mem_device.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"
#include "pcl/pcl_cmap.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_raster.h"
#include "pcl/pcl_raster_mode.h"
#include "pcl/pcl_state.h"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
// An open 1-bit memory device (0 white, 1 black), all white.
struct mono_device {
    kx_device_memory md{};
    mono_device(kq_memory_t* mem, int w, int h)
    {
        kq_make_mem_device(&md, mem_devices[1], mem, -1, nullptr);
        md.width = w;
        md.height = h;
        md.bitmap_allocator = mem;
        EXPECT_EQ(md.procs.open_device(&md), 0);
        for (int y = 0; y < h; ++y)
            std::memset(md.line_ptrs[y], 0, static_cast<std::size_t>(w + 7) / 8);
    }
    ~mono_device() { md.procs.close_device(&md); }
    int get(int x, int y) const { return (md.line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }
};

struct state_on {
    kq_state* pgs;
    kx_device* saved;
    state_on(kq_memory_t* mem, kx_device* dev)
    {
        pgs = kq_state_alloc(mem);
        saved = pgs->device;
        pgs->device = dev;
        EXPECT_EQ(kq_initclip(pgs), 0);
        kq_fixed_rect box{{0, 0}, {dev->width * 256, dev->height * 256}};
        EXPECT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
        const kq_matrix ident{1, 0, 0, 1, 0, 0};
        EXPECT_EQ(kq_setmatrix(pgs, &ident), 0);
    }
    ~state_on()
    {
        pgs->device = saved;
        kq_state_free_chain(pgs);
    }
};

struct PclRaster : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }

    // An indexed space of `entries` entries over DeviceGray: entry 0 white,
    // the others black.
    kq_color_space* white_black(int entries)
    {
        kq_color_space* gray = kq_cspace_new_DeviceGray(mem());
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_Indexed(&pcs, gray, entries, nullptr, 0, mem()), 0);
        rc_decrement(gray, "test");
        float* v = kq_cspace_indexed_value_array(pcs);
        for (int i = 0; i < entries; ++i)
            v[i] = i == 0 ? 1.0f : 0.0f;
        return pcs;
    }

    // Draws a raster of width × height on a 16 × 8 device and gives its
    // pixels as rows of '.' and '#'.
    std::string draw(std::uint32_t width, std::uint32_t height, int nplanes, std::uint8_t flags,
                     const std::function<void(pcl_raster_t*)>& feed)
    {
        mono_device dev(mem(), 16, 8);
        std::string out;
        {
            state_on st(mem(), &dev.md);
            kq_color_space* pcs = nplanes == 1 ? kq_cspace_new_DeviceGray(mem()) : white_black(1 << nplanes);
            pcl_raster_t* prast = nullptr;
            EXPECT_EQ(pcl_raster_create(mem(), st.pgs, pcs, nplanes, width, height, flags, false, &prast), 0);
            rc_decrement(pcs, "test");
            if (!prast)
                return "no raster";
            feed(prast);
            EXPECT_EQ(pcl_raster_complete(prast), 0);
        }
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x)
                out += dev.get(x, y) ? '#' : '.';
            out += '\n';
        }
        return out;
    }
};

const char* const kPicture =
    "####....#.#.#.#.\n"
    "....####.#.#.#.#\n"
    "####....#.#.#.#.\n"
    "################\n"
    "................\n"
    "................\n"
    "................\n"
    "................\n";

TEST_F(PclRaster, SamePictureFromEveryMethod)
{
    const struct {
        const char* what;
        int method;
        std::vector<Bytes> rows;
    } cases[] = {
        {"method 0", 0, {{0xF0, 0xAA}, {0x0F, 0x55}, {0xF0, 0xAA}, {0xFF, 0xFF}}},
        {"method 1", 1, {{0, 0xF0, 0, 0xAA}, {0, 0x0F, 0, 0x55}, {0, 0xF0, 0, 0xAA}, {1, 0xFF}}},
        {"method 2", 2, {{0x01, 0xF0, 0xAA}, {0x01, 0x0F, 0x55}, {0x01, 0xF0, 0xAA}, {0xFF, 0xFF}}},
        {"method 3", 3, {{0x20, 0xF0, 0xAA}, {0x20, 0x0F, 0x55}, {0x20, 0xF0, 0xAA}, {0x20, 0xFF, 0xFF}}},
        {"method 9", 9, {{0x01, 0xF0, 0xAA}, {0x01, 0x0F, 0x55}, {0x01, 0xF0, 0xAA}, {0x80, 0xFF}}},
        {"adaptive", 5, {{0, 0, 2, 0xF0, 0xAA, 2, 0, 3, 0x01, 0x0F, 0x55, 3, 0, 3, 0x20, 0xF0, 0xAA, 1, 0, 2, 1, 0xFF}}},
    };
    for (const auto& c : cases) {
        const std::string got = draw(16, 4, 1, 0, [&](pcl_raster_t* r) {
            for (const Bytes& row : c.rows)
                EXPECT_EQ(pcl_raster_add_plane(r, c.method, row.data(), row.size(), true), 0);
        });
        EXPECT_EQ(got, kPicture) << c.what;
    }
}

TEST_F(PclRaster, BlankRowsRepeatsAndPadding)
{
    // Adaptive: a row, two blank rows, the row again twice; then a row cut
    // off by the height.
    const Bytes adaptive = {0, 0, 1, 0xC3, 4, 0, 2, 0, 0, 1, 0x3C, 5, 0, 2, 0, 0, 1, 0xFF};
    EXPECT_EQ(draw(8, 6, 1, 0,
                   [&](pcl_raster_t* r) {
                       EXPECT_EQ(pcl_raster_add_plane(r, 5, adaptive.data(), adaptive.size(), true), 0);
                       EXPECT_EQ(pcl_raster_rows_done(r), 6u);
                   }),
              "##....##........\n"
              "................\n"
              "................\n"
              "..####..........\n"
              "..####..........\n"
              "..####..........\n"
              "................\n"
              "................\n");
    // Skipped rows, a row after them, and padding to the height: rows done
    // reach the height (the device cannot tell blank rows from none).
    EXPECT_EQ(draw(8, 8, 1, pcl_raster_pad,
                   [&](pcl_raster_t* r) {
                       EXPECT_EQ(pcl_raster_zero_rows(r, 5), 0);
                       const Bytes row = {0xFF};
                       EXPECT_EQ(pcl_raster_add_plane(r, 0, row.data(), 1, true), 0);
                       EXPECT_EQ(pcl_raster_rows_done(r), 6u);
                   }),
              "................\n"
              "................\n"
              "................\n"
              "................\n"
              "................\n"
              "########........\n"
              "................\n"
              "................\n");
    // Blank rows beyond the height are cut; a row after the last is ignored.
    EXPECT_EQ(draw(8, 2, 1, 0,
                   [&](pcl_raster_t* r) {
                       EXPECT_EQ(pcl_raster_zero_rows(r, 1000000), 0);
                       EXPECT_EQ(pcl_raster_rows_done(r), 2u);
                       const Bytes row = {0xFF};
                       EXPECT_EQ(pcl_raster_add_plane(r, 0, row.data(), 1, true), 0);
                       EXPECT_EQ(pcl_raster_rows_done(r), 2u);
                   }),
              "................\n................\n................\n................\n"
                  "................\n................\n................\n................\n");
}

// Planes not sent for a row: method 0 clears them, the delta methods keep
// them.  The raster starts outside the page (rows counted, not drawn), so
// only the seed rows are looked at; their combination is checked apart.
TEST_F(PclRaster, PlanesNotSentAndCombined)
{
    kq_color_space* pcs = white_black(4);
    pcl_raster_t* r = nullptr;
    ASSERT_EQ(pcl_raster_create(mem(), nullptr, pcs, 2, 8, 4, 0, true, &r), 0);
    rc_decrement(pcs, "test");
    auto planes = [&] { return std::to_string(r->pseed_rows[0].pdata[0]) + "," + std::to_string(r->pseed_rows[1].pdata[0]); };
    const Bytes p0 = {0xF0}, p1 = {0x0F};
    EXPECT_EQ(pcl_raster_add_plane(r, 0, p0.data(), 1, false), 0);
    EXPECT_EQ(pcl_raster_add_plane(r, 0, p1.data(), 1, true), 0);
    EXPECT_EQ(planes(), "240,15");
    EXPECT_EQ(pcl_raster_add_plane(r, 0, p0.data(), 1, true), 0);   // plane 1 not sent: cleared
    EXPECT_EQ(planes(), "240,0");
    EXPECT_TRUE(r->pseed_rows[1].is_blank);
    const Bytes d0 = {0x00, 0x80}, d1 = {0x00, 0x01};
    EXPECT_EQ(pcl_raster_add_plane(r, 3, d0.data(), 2, false), 0);
    EXPECT_EQ(pcl_raster_add_plane(r, 3, d1.data(), 2, true), 0);
    EXPECT_EQ(planes(), "128,1");
    const Bytes z = {0x00, 0x00};
    EXPECT_EQ(pcl_raster_add_plane(r, 3, z.data(), 2, true), 0);   // plane 1 not sent: kept
    EXPECT_EQ(planes(), "0,1");
    EXPECT_EQ(pcl_raster_rows_done(r), 4u);
    // A third plane after the last plane of the row is ignored; so is a row
    // beyond the height.
    EXPECT_EQ(pcl_raster_add_plane(r, 0, p0.data(), 1, true), 0);
    EXPECT_EQ(pcl_raster_rows_done(r), 4u);

    std::vector<std::uint8_t> out(8, 0xEE);
    pcl_raster_consolidate_planes(r->pseed_rows, 2, 8, out.data());
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
    r->pseed_rows[0].pdata[0] = 0xC1;
    r->pseed_rows[0].is_blank = false;
    pcl_raster_consolidate_planes(r->pseed_rows, 2, 8, out.data());
    EXPECT_EQ(out, (Bytes{1, 1, 0, 0, 0, 0, 0, 3}));
    r->pseed_rows[1].is_blank = true;   // blank planes are skipped
    pcl_raster_consolidate_planes(r->pseed_rows, 2, 8, out.data());
    EXPECT_EQ(out, (Bytes{1, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(pcl_raster_complete(r), 0);
}

// Planes combined eight pixels at a time agree with a pixel-by-pixel
// combination, with and without a remapping table, for every plane count,
// widths that end inside a byte, blank planes, and pad bits beyond the width.
TEST(PclRasterConsolidate, MatchesBitByBitReference)
{
    std::mt19937 rng(11);
    for (int nplanes = 1; nplanes <= 8; ++nplanes) {
        for (std::uint32_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 203u}) {
            const std::uint32_t bytes = (width + 7) / 8;
            std::vector<Bytes> data(static_cast<std::size_t>(nplanes), Bytes(bytes));
            std::vector<pcl_seed_row_t> rows(static_cast<std::size_t>(nplanes));
            for (int i = 0; i < nplanes; ++i) {
                for (auto& b : data[static_cast<std::size_t>(i)])
                    b = static_cast<std::uint8_t>(rng());
                const bool blank = rng() % 4 == 0;
                rows[static_cast<std::size_t>(i)] = pcl_seed_row_t{bytes, blank, data[static_cast<std::size_t>(i)].data()};
            }
            Bytes want(width, 0);
            for (std::uint32_t x = 0; x < width; ++x)
                for (int i = 0; i < nplanes; ++i) {
                    const auto& r = rows[static_cast<std::size_t>(i)];
                    if (!r.is_blank && (r.pdata[x / 8] >> (7 - x % 8) & 1))
                        want[x] = static_cast<std::uint8_t>(want[x] | 1u << i);
                }
            Bytes out(bytes * 8, 0xEE);
            pcl_raster_consolidate_planes(rows.data(), nplanes, width, out.data());
            EXPECT_EQ(Bytes(out.begin(), out.begin() + width), want) << nplanes << " planes, width " << width;
            // Through a remapping table, as palettes with white entries use.
            Bytes table(256);
            for (int i = 0; i < 256; ++i)
                table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 37 + 5);
            for (auto& v : want)
                v = table[v];
            pcl_raster_consolidate_planes(rows.data(), nplanes, width, out.data(), table.data());
            EXPECT_EQ(Bytes(out.begin(), out.begin() + width), want) << nplanes << " planes, width " << width << ", remapped";
        }
    }
}

// Random and truncated row data with every method, huge blank-row and
// repeat counts: rows never exceed the height and nothing is touched outside
// the seed rows (the sanitizers watch the buffers).
TEST_F(PclRaster, RandomAndHugeInput)
{
    std::mt19937 rng(5151);
    for (int iter = 0; iter < 60; ++iter) {
        const std::uint32_t width = 1 + rng() % 40, height = 1 + rng() % 12;
        draw(width, height, 1, (iter & 1) ? pcl_raster_pad : 0, [&](pcl_raster_t* r) {
            for (int k = 0; k < 12; ++k) {
                const int method = std::vector<int>{0, 1, 2, 3, 5, 9, 4, 7}[rng() % 8];
                Bytes data(rng() % 48);
                for (auto& b : data)
                    b = static_cast<std::uint8_t>(rng());
                if (method == 5 && data.size() >= 3 && (k & 1)) {
                    data[0] = static_cast<std::uint8_t>(4 + (k & 2) / 2);   // blank or repeat run
                    data[1] = data[2] = 0xFF;
                }
                if (k == 7) {
                    EXPECT_GE(pcl_raster_zero_rows(r, 0xFFFFFFFFu), 0);
                }
                EXPECT_GE(pcl_raster_add_plane(r, method, data.empty() ? nullptr : data.data(), data.size(),
                                               (rng() & 3) != 0),
                          0);
                ASSERT_LE(pcl_raster_rows_done(r), height);
            }
        });
    }
}

TEST_F(PclRaster, RejectsBadSizes)
{
    kq_color_space* pcs = white_black(2);
    const struct {
        std::uint32_t w, h;
        int planes;
    } cases[] = {{0, 1, 1}, {1, 0, 1}, {(1u << 24) + 1, 1, 1}, {1, 0xFFFFFFFFu, 1}, {8, 8, 0}, {8, 8, 9}};
    for (const auto& c : cases) {
        pcl_raster_t* prast = reinterpret_cast<pcl_raster_t*>(1);
        EXPECT_EQ(pcl_raster_create(mem(), nullptr, pcs, c.planes, c.w, c.h, 0, false, &prast), kq_error_rangecheck);
        EXPECT_EQ(prast, nullptr);
    }
    rc_decrement(pcs, "test");
}

// ---- Colour rasters on a 24-bit device --------------------------------------

// A 24-bit memory device, every pixel grey 0x80 to show what a raster leaves.
struct rgb_device {
    kx_device_memory md{};
    rgb_device(kq_memory_t* mem, int w, int h)
    {
        kq_make_mem_device(&md, mem_devices[24], mem, -1, nullptr);
        md.width = w;
        md.height = h;
        md.bitmap_allocator = mem;
        EXPECT_EQ(md.procs.open_device(&md), 0);
        for (int y = 0; y < h; ++y)
            std::memset(md.line_ptrs[y], 0x80, static_cast<std::size_t>(w) * 3);
    }
    ~rgb_device() { md.procs.close_device(&md); }
    std::uint32_t get(int x, int y) const
    {
        const std::uint8_t* p = md.line_ptrs[y] + 3 * x;
        return static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    }
};

struct PclColourRaster : PclRaster {
    // Draws a 4 × 2 raster on a 4 × 2 device; gives the pixels row by row.
    std::vector<std::uint32_t> draw_rgb(pcl_raster_setup_t setup, const std::function<void(pcl_raster_t*)>& feed)
    {
        rgb_device dev(mem(), 4, 2);
        {
            state_on st(mem(), &dev.md);
            pcl_raster_t* prast = nullptr;
            EXPECT_EQ(pcl_raster_create_setup(mem(), st.pgs, &setup, 4, 2, false, &prast), 0);
            if (!prast)
                return {};
            feed(prast);
            EXPECT_EQ(pcl_raster_complete(prast), 0);
        }
        std::vector<std::uint32_t> px;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                px.push_back(dev.get(x, y));
        return px;
    }
    // Entries as 0xRRGGBB over DeviceRGB.
    kq_color_space* rgb_palette(const std::vector<std::uint32_t>& entries)
    {
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(mem());
        kq_color_space* pcs = nullptr;
        EXPECT_EQ(kq_cspace_build_Indexed(&pcs, rgb, static_cast<int>(entries.size()), nullptr, 0, mem()), 0);
        rc_decrement(rgb, "test");
        float* v = kq_cspace_indexed_value_array(pcs);
        for (std::size_t i = 0; i < entries.size(); ++i)
            for (int c = 0; c < 3; ++c)
                v[3 * i + c] = static_cast<float>((entries[i] >> (16 - 8 * c)) & 0xFF) / 255.0f;
        return pcs;
    }
};

constexpr std::uint32_t kGrey = 0x808080;

// Direct colour by pixel and by plane, opaque and transparent (white keyed
// out, the grey beneath kept); a second row by delta (method 3) on top of
// the first.
TEST_F(PclColourRaster, DirectByPixelAndByPlane)
{
    const Bytes px = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<std::uint32_t> opaque = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF,
                                               0xFF0000, 0x00FF00, 0x000000, 0xFFFFFF};
    for (const bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent" : "opaque");
        std::vector<std::uint32_t> want = opaque;
        if (transparent)
            want[3] = want[7] = kGrey;
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(mem());
        pcl_raster_setup_t setup{};
        setup.pcspace = rgb;
        setup.nsrcs = 1;
        setup.nplanes = 1;
        setup.bits = 24;
        setup.flags = static_cast<std::uint8_t>(pcl_raster_zero_black |
                                                (transparent ? pcl_raster_transparent : 0));
        const float decode[6] = {0, 1, 0, 1, 0, 1};
        std::memcpy(setup.decode, decode, sizeof decode);
        // Row 2: pixel 2 (bytes 6-8) becomes black by a delta of 3 bytes at offset 6.
        const Bytes delta = {static_cast<std::uint8_t>(2 << 5 | 6), 0, 0, 0};
        EXPECT_EQ(draw_rgb(setup,
                           [&](pcl_raster_t* r) {
                               EXPECT_EQ(pcl_raster_add_plane(r, 0, px.data(), px.size(), true), 0);
                               EXPECT_EQ(pcl_raster_add_plane(r, 3, delta.data(), delta.size(), true), 0);
                           }),
                  want);
        // The same picture as three planes of 8 bits.
        setup.nplanes = setup.nsrcs = 3;
        setup.bits = 8;
        EXPECT_EQ(draw_rgb(setup,
                           [&](pcl_raster_t* r) {
                               for (int row = 0; row < 2; ++row)
                                   for (int c = 0; c < 3; ++c) {
                                       Bytes plane;
                                       for (int x = 0; x < 4; ++x)
                                           plane.push_back(row == 1 && x == 2 ? 0 : px[3 * x + c]);
                                       EXPECT_EQ(pcl_raster_add_plane(r, 0, plane.data(), plane.size(), c == 2), 0);
                                   }
                           }),
                  want);
        rc_decrement(rgb, "test");
    }
}

// Packed 2-bit indices into a palette; transparent rasters key out the white
// index, and a remapping table (white entries to one index) is applied to a
// copy: the seed row under a delta stays as sent.
TEST_F(PclColourRaster, IndexedByPixelWithRemap)
{
    // Entries: red, white, green, white.
    kq_color_space* pal = rgb_palette({0xFF0000, 0xFFFFFF, 0x00FF00, 0xFFFFFF});
    const std::uint8_t packed[4] = {0, 1, 2, 3};
    auto row_of = [&](const int idx[4]) {
        return static_cast<std::uint8_t>(packed[idx[0]] << 6 | packed[idx[1]] << 4 | packed[idx[2]] << 2 | packed[idx[3]]);
    };
    const int r0[4] = {0, 1, 2, 3}, r1[4] = {3, 2, 1, 0};
    for (const bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent" : "opaque");
        pcl_raster_setup_t setup{};
        setup.pcspace = pal;
        setup.nsrcs = 1;
        setup.nplanes = 1;
        setup.bits = 2;
        setup.flags = static_cast<std::uint8_t>(pcl_raster_indexed | (transparent ? pcl_raster_transparent : 0));
        setup.wht_indx = 4;
        if (transparent) {
            std::uint8_t table[256];
            int white = 0;
            const std::uint8_t pal_bytes[12] = {255, 0, 0, 255, 255, 255, 0, 255, 0, 255, 255, 255};
            ASSERT_EQ(pcl_cmap_build_remap_array(pal_bytes, 4, table, &white, 2), 1);
            ASSERT_EQ(white, 1);
            setup.wht_indx = 1;
            setup.remap = static_cast<std::uint8_t*>(kq_alloc_bytes(mem(), 256, "test"));
            std::memcpy(setup.remap, table, 256);
        }
        const Bytes first = {row_of(r0)};
        // Method 3: byte 0 replaced by the second row.
        const Bytes second = {0, row_of(r1)};
        const std::uint32_t w = transparent ? kGrey : 0xFFFFFF;
        EXPECT_EQ(draw_rgb(setup,
                           [&](pcl_raster_t* r) {
                               EXPECT_EQ(pcl_raster_add_plane(r, 0, first.data(), 1, true), 0);
                               EXPECT_EQ(r->pseed_rows[0].pdata[0], first[0]);   // remapped in a copy
                               EXPECT_EQ(pcl_raster_add_plane(r, 3, second.data(), 2, true), 0);
                           }),
                  (std::vector<std::uint32_t>{0xFF0000, w, 0x00FF00, w, w, 0x00FF00, w, 0xFF0000}));
    }
    rc_decrement(pal, "test");
}

// The raster as the interpreter starts it from the current palette: 2-bit
// indices by pixel in a palette {red, white, green, white}.  Under source
// transparency the palette's remap table sends the second white (3) to the
// first (1), which is keyed out, so both leave the grey beneath; opaque,
// both paint white.
TEST_F(PclColourRaster, StartedFromThePaletteRemapsItsWhites)
{
    for (const bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "transparent" : "opaque");
        pcl_state_t pcs{};
        pcl_init_state(&pcs, mem());
        palette_do_reset(&pcs, pcl_reset_initial);
        pcl_cid_data_t cid{};
        cid.len = 6;
        cid.original_cspace = pcl_cspace_num;
        cid.u_hdr = pcl_cid_hdr_t{pcl_cspace_RGB, pcl_penc_indexed_by_pixel, 2, {8, 8, 8}};
        ASSERT_EQ(pcl_palette_set_cid(&pcs, &cid, false, false), 0);
        const float entries[4][3] = {{255, 0, 0}, {255, 255, 255}, {0, 255, 0}, {255, 255, 255}};
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(pcl_palette_set_color(&pcs, i, entries[i]), 0);
        pcs.source_transparent = transparent;
        pcs.pattern_transparent = false;
        rgb_device dev(mem(), 4, 2);
        {
            state_on st(mem(), &dev.md);
            pcs.pgs = st.pgs;
            ASSERT_EQ(pcl_start_raster(4, 2, &pcs), 0);
            pcl_raster_t* prast = pcs.raster_state.pcur_raster;
            ASSERT_NE(prast, nullptr);
            EXPECT_EQ(prast->remap_ary != nullptr, transparent);
            const std::uint8_t rows[2] = {0x1B, 0xE4};   // 0 1 2 3, then 3 2 1 0
            EXPECT_EQ(pcl_raster_add_plane(prast, 0, rows, 1, true), 0);
            EXPECT_EQ(pcl_raster_add_plane(prast, 0, rows + 1, 1, true), 0);
            EXPECT_EQ(pcl_complete_raster(&pcs), 0);
            pcs.pgs = nullptr;
        }
        const std::uint32_t w = transparent ? kGrey : 0xFFFFFF;
        std::vector<std::uint32_t> px;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                px.push_back(dev.get(x, y));
        EXPECT_EQ(px, (std::vector<std::uint32_t>{0xFF0000, w, 0x00FF00, w, w, 0x00FF00, w, 0xFF0000}));
        pcl_free_default_objects(mem(), &pcs);
        pcl_free_gstate_stk(&pcs);
    }
}

// Long runs of blank rows (over 1024 bytes) with sample 0 white end the
// image and start it again below; opaque, the gap is filled white over what
// was there, under source transparency it is left alone.
TEST_F(PclRaster, LongBlankRunsRestartTheImage)
{
    for (const bool src_transparent : {false, true}) {
        SCOPED_TRACE(src_transparent ? "source transparent" : "opaque");
        mono_device dev(mem(), 16, 8);
        for (int y = 0; y < 8; ++y)
            std::memset(dev.md.line_ptrs[y], 0xFF, 2);   // all black beneath
        {
            state_on st(mem(), &dev.md);
            // 8200 pixels: 1025 bytes a row, so one blank row is already a long run.
            const std::uint32_t width = 8200;
            kq_color_space* gray = kq_cspace_new_DeviceGray(mem());
            const std::uint8_t flags =
                src_transparent ? pcl_raster_transparent | pcl_raster_src_transparent : 0;
            pcl_raster_t* r = nullptr;
            ASSERT_EQ(pcl_raster_create(mem(), st.pgs, gray, 1, width, 6, flags, false, &r), 0);
            rc_decrement(gray, "test");
            Bytes row(1025, 0);
            row[0] = 0xF0;
            EXPECT_EQ(pcl_raster_add_plane(r, 0, row.data(), row.size(), true), 0);
            EXPECT_EQ(pcl_raster_zero_rows(r, 2), 0);
            EXPECT_EQ(pcl_raster_rows_done(r), 3u);
            EXPECT_EQ(r->pen, nullptr);   // closed at the run
            EXPECT_EQ(pcl_raster_add_plane(r, 0, row.data(), row.size(), true), 0);
            EXPECT_EQ(pcl_raster_rows_done(r), 4u);
            EXPECT_EQ(pcl_raster_complete(r), 0);
        }
        std::string got;
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 8; ++x)
                got += dev.get(x, y) ? '#' : '.';
            got += '\n';
        }
        // Rows 0 and 3 carry 4 black pixels then white (or, transparent, the
        // black beneath); rows 1-2 are the gap; rows 4-5 were never reached.
        const std::string want = src_transparent
                                     ? "########\n########\n########\n########\n########\n########\n"
                                     : "####....\n........\n........\n####....\n########\n########\n";
        EXPECT_EQ(got, want);
    }
}

// Mask generators mark the pixels equal to the value (three planes: where
// every plane equals its byte of the value).
TEST(PclRasterMask, GeneratorsMarkPixelsEqualToTheValue)
{
    const Bytes idx = {3, 1, 3, 0}, sub = {0xDC}, px = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    const Bytes r8 = {0xFF, 0xFF, 0, 0xFF}, g8 = {0xFF, 0, 0xFF, 0xFF}, b8 = {0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes r1 = {0xB0}, g1 = {0xD0}, b1 = {0xF0}, z1 = {0x70};
    const struct {
        const char* name;
        int gen;
        std::uint64_t value;
        int bits;
        std::vector<const Bytes*> rows;
        std::uint8_t want;
    } cases[] = {
        {"1byte", pcl_mask_gen_1byte, 3, 8, {&idx}, 0xA0},
        {"subbyte 2 bits", pcl_mask_gen_subbyte, 3, 2, {&sub}, 0xA0},
        {"subbyte other index", pcl_mask_gen_subbyte, 0, 2, {&sub}, 0x10},
        {"multibyte white", pcl_mask_gen_multibyte, 0xFFFFFF, 24, {&px}, 0xA0},
        {"multibyte black value", pcl_mask_gen_multibyte, 0, 24, {&px}, 0x10},
        {"multisrc 8 bits", pcl_mask_gen_multisrc, 0xFFFFFF, 8, {&r8, &g8, &b8}, 0x90},
        {"multisrc 1 bit", pcl_mask_gen_multisrc, 0xFFFFFF, 1, {&r1, &g1, &b1}, 0x90},
        {"multisrc mixed value", pcl_mask_gen_multisrc, 0x00FFFF, 1, {&z1, &g1, &b1}, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* rows[3] = {};
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            rows[i] = c.rows[i]->data();
        std::uint8_t out = 0x55;
        pcl_raster_gen_mask(c.gen, c.value, c.bits, rows, 4, &out);
        EXPECT_EQ(out, c.want);
    }
}

// An opaque source under a transparent pattern: white is keyed out of the
// image and painted again through the mask (so white, not the grey beneath),
// also for the blank rows that pad the raster.
TEST_F(PclColourRaster, MaskPaintsTheWhitePixels)
{
    const Bytes px = {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    kq_color_space* rgb = kq_cspace_new_DeviceRGB(mem());
    for (const int gen : {pcl_mask_gen_none, pcl_mask_gen_multibyte}) {
        SCOPED_TRACE(gen);
        pcl_raster_setup_t setup{};
        setup.pcspace = rgb;
        setup.nsrcs = setup.nplanes = 1;
        setup.bits = 24;
        setup.flags = pcl_raster_zero_black | pcl_raster_transparent | pcl_raster_pad;
        const float decode[6] = {0, 1, 0, 1, 0, 1};
        std::memcpy(setup.decode, decode, sizeof decode);
        setup.mask_gen = gen;
        setup.mask_value = 0xFFFFFF;
        const std::uint32_t w = gen ? 0xFFFFFF : kGrey;
        // Row 2 is padding: black (sample 0), so the mask row is all ones
        // and the white mask colour covers it through the raster operation 255.
        const std::uint32_t pad = gen ? 0xFFFFFF : 0x000000;
        EXPECT_EQ(draw_rgb(setup, [&](pcl_raster_t* r) {
                      EXPECT_EQ(pcl_raster_add_plane(r, 0, px.data(), px.size(), true), 0);
                  }),
                  (std::vector<std::uint32_t>{0xFF0000, w, 0x0000FF, w, pad, pad, pad, pad}));
    }
    rc_decrement(rgb, "test");
}

}  // namespace
}  // namespace corvane
