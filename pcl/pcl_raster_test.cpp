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
#include "pcl/pcl_raster.h"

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
        {"method 9", 9, {{0x01, 0xF0, 0xAA}, {0x01, 0x0F, 0x55}, {0x01, 0xF0, 0xAA}, {0x81, 2, 0xFF}}},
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

}  // namespace
}  // namespace corvane
