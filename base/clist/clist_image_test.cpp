// Masks on a banded page: cached once per band, named afterwards, and drawn
// as the full page draws them.
#include "base/clist/clist_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clist/clist_playback.h"
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/path/path.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

int cimask_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_cimask_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "cimaskrgb", 300, 200, 100, 100,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(cimask_print_nothing));

// A 20 x 12 glyph-like mask, rows 4 bytes apart, with a stray bit in its
// padding (bits beyond the width must not show).
std::vector<std::uint8_t> cimask_glyph() {
    std::vector<std::uint8_t> g(4 * 12);
    for (int y = 0; y < 12; ++y) {
        g[y * 4] = static_cast<std::uint8_t>(0x81 | (1 << (y % 8)));
        g[y * 4 + 1] = static_cast<std::uint8_t>(0x3c ^ y);
        g[y * 4 + 2] = 0xf1;   // the low nibble lies beyond 20 pixels
    }
    return g;
}

class ClistFillMask : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &k_cimask_rgb, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 32;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
    }
    void TearDown() override {
        if (full) {
            kq_closedevice(full);
            rc_decrement(static_cast<kx_device*>(full), "test");
        }
        if (dev) {
            clist_close(dev);
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // Bytes queued for band b so far.
    std::vector<std::uint8_t> band_bytes(int b) const {
        std::vector<std::uint8_t> out;
        for (const cmd_prefix* c = cdev->writer.states[b].list.head; c; c = c->next) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(c + 1);
            out.insert(out.end(), p, p + c->size);
            if (c == cdev->writer.states[b].list.tail) break;
        }
        return out;
    }
    kx_device_memory* make_full() {
        EXPECT_EQ(kq_make_mem_device_with_copydevice(&full, mem_devices[24], env.mem(), -1, nullptr), 0);
        full->width = 300;
        full->height = 200;
        full->bitmap_allocator = env.mem();
        EXPECT_EQ(kq_opendevice(full), 1);
        for (int y = 0; y < 200; ++y) std::memset(full->line_ptrs[y], 0xff, full->raster);
        return full;
    }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    kx_device_memory* full = nullptr;
};

TEST_F(ClistFillMask, AGlyphDrawnAgainIsNamedNotResent) {
    const std::vector<std::uint8_t> g = cimask_glyph();
    kx_device_color red;
    color_set_pure(&red, 0xff0000);
    ASSERT_EQ(dev->procs.fill_mask, &clist_fill_mask);
    const std::size_t before = band_bytes(0).size();
    ASSERT_GE(clist_fill_mask(dev, g.data(), 0, 4, 4711, 10, 5, 20, 12, &red, 1, lop_default, nullptr), 0);
    const std::size_t first = band_bytes(0).size();
    // The bits (12 rows of 3 bytes) went to the band with the first use.
    EXPECT_GE(first - before, 36u);
    ASSERT_GE(clist_fill_mask(dev, g.data(), 0, 4, 4711, 40, 7, 20, 12, &red, 1, lop_default, nullptr), 0);
    const std::vector<std::uint8_t> b = band_bytes(0);
    // The second use is the named mask alone: 0x9c with x and y.
    const std::vector<std::uint8_t> named = {band_op_copy_mono + 0x0c, 40, 7};
    ASSERT_EQ(b.size() - first, named.size());
    EXPECT_TRUE(std::equal(named.begin(), named.end(), b.end() - 3));
    // Band 1 had nothing of it until the mask reaches it, then the bits.
    EXPECT_TRUE(band_bytes(1).empty());
    ASSERT_GE(clist_fill_mask(dev, g.data(), 0, 4, 4711, 10, 26, 20, 12, &red, 1, lop_default, nullptr), 0);
    EXPECT_GE(band_bytes(1).size(), 36u);
    // Band 0 (rows 26..31) holds the bits already: named again.
    const std::vector<std::uint8_t> b0 = band_bytes(0);
    const std::vector<std::uint8_t> named2 = {band_op_copy_mono + 0x0c, 10, 26};
    EXPECT_TRUE(std::equal(named2.begin(), named2.end(), b0.end() - 3));
}

TEST_F(ClistFillMask, MasksTheBandListCannotNameGoToTheDefaultFill) {
    const std::vector<std::uint8_t> g = cimask_glyph();
    kx_device_color red;
    color_set_pure(&red, 0xff0000);
    struct mask_case {
        const char* what;
        kx_bitmap_id id;
        kq_logical_operation lop;
        int y;
    } cases[] = {
        {"no identifier", kx_no_bitmap_id, lop_default, 5},
        {"a raster operation", 99, 0xee, 5},
        {"cut at the page top (the identifier no longer names the drawn part)", 98, lop_default, -3},
    };
    for (const mask_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(clist_fill_mask(dev, g.data(), 0, 4, c.id, 10, c.y, 20, 12, &red, 1, c.lop, nullptr), 0);
        const std::vector<std::uint8_t> b = band_bytes(0);
        ASSERT_GE(b.size(), 3u);
        // Whatever the default made of it, the last command is not a named mask.
        bool named = false;
        for (std::size_t i = b.size() >= 8 ? b.size() - 8 : 0; i < b.size(); ++i)
            named |= b[i] == band_op_copy_mono + 0x0c;
        EXPECT_FALSE(named);
    }
    // Alpha masks are refused when the band device cannot copy alpha.
    cdev->disable_mask |= clist_disable_copy_alpha;
    EXPECT_LT(clist_fill_mask(dev, g.data(), 0, 4, 97, 10, 5, 10, 12, &red, 2, lop_default, nullptr), 0);
}

// Masks at several places, offsets and clips, on the banded page and on a
// full page with the default mask fill: the same pixels.
TEST_F(ClistFillMask, BandedMasksEqualTheFullPage) {
    const std::vector<std::uint8_t> g = cimask_glyph();
    make_full();
    clip_path* clip = kx_cpath_alloc(env.mem(), "test");
    kq_fixed_rect box{{int2fixed(50), int2fixed(20)}, {int2fixed(120) + 77, int2fixed(90) + 130}};
    ASSERT_GE(kx_cpath_from_rectangle(clip, &box), 0);
    kx_device_color red, blue;
    color_set_pure(&red, 0xff0000);
    color_set_pure(&blue, 0x0000ff);
    auto draw = [&](kx_device* d, bool banded) {
        auto fill_mask = banded ? d->procs.fill_mask : kx_default_fill_mask;
        // Across band edges, twice at the same place, partly off the page
        // (left and right), with data_x of 3, 8 and 11 (whole bytes skipped).
        const struct {
            int x, y, data_x, w;
            const kx_device_color* c;
            const clip_path* clip;
        } draws[] = {
            {5, 25, 0, 20, &red, nullptr},   {5, 25, 0, 20, &red, nullptr},  {-7, 60, 0, 20, &blue, nullptr},
            {290, 100, 0, 20, &red, nullptr}, {30, 140, 3, 17, &blue, nullptr}, {60, 150, 8, 12, &red, nullptr},
            {90, 160, 11, 9, &blue, nullptr}, {45, 15, 0, 20, &red, clip},     {100, 85, 0, 20, &blue, clip},
        };
        int n = 0;
        for (const auto& m : draws) {
            // A new identifier for each distinct part of the mask drawn.
            const kx_bitmap_id id = 500 + static_cast<kx_bitmap_id>(m.data_x * 100 + m.w);
            ASSERT_GE(fill_mask(d, g.data(), m.data_x, 4, id, m.x, m.y, m.w, 12, m.c, 1, lop_default, m.clip), 0)
                << "draw " << n;
            ++n;
        }
    };
    kq_imager_state pis = clist_imager_state_initial();
    kx_device_color white;
    color_set_pure(&white, 0xffffff);
    ASSERT_GE(dev->procs.fillpage(dev, &pis, &white), 0);
    draw(dev, true);
    draw(full, false);
    int differing = 0;
    std::vector<std::uint8_t> line(300 * 3);
    for (int y = 0; y < 200; ++y) {
        std::uint8_t* data = nullptr;
        ASSERT_GE(kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &data, nullptr,
                                     nullptr),
                  0);
        const std::uint8_t* px = data ? data : line.data();
        if (std::memcmp(px, full->line_ptrs[y], line.size()) != 0 && ++differing <= 3)
            ADD_FAILURE() << "row " << y << " differs";
    }
    EXPECT_EQ(differing, 0);
    // Something was drawn at all: the clipped mask's rows near the clip edge.
    int inked = 0;
    for (int x = 0; x < 300 * 3; ++x) inked += full->line_ptrs[30][x] != 0xff;
    EXPECT_GT(inked, 0);
    kx_cpath_free(clip, "test");
}

}  // namespace
}  // namespace corvane
