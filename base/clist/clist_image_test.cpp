// Masks on a banded page: cached once per band, named afterwards, and drawn
// as the full page draws them.
#include "base/clist/clist_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/clist/clist_path.h"
#include "base/clist/clist_playback.h"
#include "base/color/color_encode.h"
#include "base/color/dc_pure.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/fill/paint_dispatch.h"
#include "base/image/image4.h"
#include "base/image/image_types.h"
#include "base/path/path.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"
#include "base/color/color_remap.h"
#include "base/color/icc_manager_cspace.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

int cimask_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
// An RGB printer maps colours as RGB (the plain printer procedures map
// them to black and white).
constexpr kx_device_procs cimask_rgb_procs() {
    kx_device_procs p = prn_std_procs;
    p.map_rgb_color = kx_default_rgb_map_rgb_color;
    p.map_color_rgb = kx_default_rgb_map_color_rgb;
    return p;
}
const kx_device_printer k_cimask_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "cimaskrgb", 300, 200, 100, 100,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    cimask_rgb_procs(), prn_default_page_procs(cimask_print_nothing));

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
            rc_decrement(full->icc_profile, "test");
            full->icc_profile = nullptr;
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
        // The printer's colour profile: both pages map colours alike.
        full->icc_profile = dev->icc_profile;
        rc_increment(full->icc_profile);
        EXPECT_EQ(kq_opendevice(full), 1);
        for (int y = 0; y < 200; ++y) std::memset(full->line_ptrs[y], 0xff, full->raster);
        return full;
    }

    // Draws the page with draw(device, banded): on the band list, cleared
    // to white first, and on the full page.
    template <class Draw>
    void draw_banded_and_full(Draw& draw) {
        kq_imager_state pis = clist_imager_state_initial();
        kx_device_color white;
        color_set_pure(&white, 0xffffff);
        ASSERT_GE(dev->procs.fillpage(dev, &pis, &white), 0);
        draw(dev, true);
        draw(full, false);
    }

    // Rows of the banded page that differ from the full page, the first
    // three reported; -1 when a row cannot be read.
    int rows_differing_from_full() {
        std::vector<std::uint8_t> line(300 * 3);
        int differing = 0;
        for (int y = 0; y < 200; ++y) {
            std::uint8_t* got = nullptr;
            if (kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &got, nullptr,
                                   nullptr) < 0) {
                ADD_FAILURE() << "row " << y << " not read";
                return -1;
            }
            const std::uint8_t* px = got ? got : line.data();
            if (std::memcmp(px, full->line_ptrs[y], line.size()) != 0 && ++differing <= 3)
                ADD_FAILURE() << "row " << y << " differs";
        }
        return differing;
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
    ASSERT_NO_FATAL_FAILURE(draw_banded_and_full(draw));
    EXPECT_EQ(rows_differing_from_full(), 0);
    // Something was drawn at all: the clipped mask's rows near the clip edge.
    int inked = 0;
    for (int x = 0; x < 300 * 3; ++x) inked += full->line_ptrs[30][x] != 0xff;
    EXPECT_GT(inked, 0);
    kx_cpath_free(clip, "test");
}

// ---- Images ----------------------------------------------------------------------------

// h rows of an image of `bits` bits per sample (gray), `raster` bytes apart,
// with a pattern that changes along both axes.
std::vector<std::uint8_t> ciimg_samples(int h, int bits, std::uint32_t raster) {
    std::vector<std::uint8_t> d(std::size_t{raster} * h);
    for (int y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < raster; ++x)
            d[y * raster + x] = static_cast<std::uint8_t>(bits == 8 ? (x * 37 + y * 11) : ((x * 5 + y * 3) % 7 ? 0xa5 ^ y : 0x0f));
    return d;
}


TEST_F(ClistFillMask, WhichImagesAreRecorded) {
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    ASSERT_NE(gray, nullptr);
    kx_device_color black;
    color_set_pure(&black, 0);
    const double c10 = std::cos(10 * 3.14159265358979 / 180), s10 = std::sin(10 * 3.14159265358979 / 180);
    const double c20 = std::cos(20 * 3.14159265358979 / 180), s20 = std::sin(20 * 3.14159265358979 / 180);
    struct image_case {
        const char* what;
        kq_matrix m;
        bool mask;
        bool recorded;
    } cases[] = {
        {"identity, 1 bit", {1, 0, 0, 1, 20, 10}, false, true},
        {"identity mask", {1, 0, 0, 1, 20, 10}, true, true},
        {"half size", {0.5f, 0, 0, 0.5f, 20, 10}, false, false},
        {"twice the size", {2, 0, 0, 2, 20, 10}, false, true},
        {"rotated 20 degrees (ratio about 2.7)", {float(c20), float(s20), float(-s20), float(c20), 60, 10}, false, false},
        {"rotated 10 degrees (ratio about 5.7)", {float(c10), float(s10), float(-s10), float(c10), 60, 10}, false, true},
        {"axes swapped", {0, 1, 1, 0, 20, 10}, false, true},
        {"nearly singular", {1, 0, 0, 0.0001f, 20, 10}, false, false},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.what);
        kq_imager_state pis = clist_imager_state_initial();
        ASSERT_GE(kq_imager_setmatrix(&pis, &c.m), 0);
        kq_image1_t im;
        if (c.mask) {
            kq_image_t_init_mask_adjust(&im, true, false);
        } else {
            kq_image_t_init(&im, gray);
        }
        im.Width = 40;
        im.Height = 30;
        im.BitsPerComponent = 1;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        kx_image_enum_common_t* info = nullptr;
        ASSERT_GE(clist_begin_typed_image(dev, &pis, nullptr, &im, nullptr, &black, nullptr, env.mem(), &info), 0);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(cdev->image_enum_id != 0, c.recorded);
        // While one image is open, another is not recorded.
        if (c.recorded) {
            kx_image_enum_common_t* second = nullptr;
            ASSERT_GE(clist_begin_typed_image(dev, &pis, nullptr, &im, nullptr, &black, nullptr, env.mem(), &second), 0);
            EXPECT_EQ(cdev->image_enum_id, info->id);
            kx_image_end(second, 0);
        }
        kx_image_end(info, 0);
        EXPECT_EQ(cdev->image_enum_id, 0u);
    }
    rc_decrement_cs(gray, "test");
}

// A recorded image begins only in the bands its rows reach, whole (0xdc)
// or cut to the band's part (0xdb), and ends (0xdd 00) only there.
TEST_F(ClistFillMask, ImagesBeginAndEndOnlyWhereTheyDraw) {
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    kx_device_color black;
    color_set_pure(&black, 0);
    kq_imager_state pis = clist_imager_state_initial();
    const kq_matrix m{1, 0, 0, 1, 20, 40};   // rows 40..69: bands 1 and 2
    ASSERT_GE(kq_imager_setmatrix(&pis, &m), 0);
    kq_image1_t im;
    kq_image_t_init(&im, gray);
    im.Width = 40;
    im.Height = 30;
    im.BitsPerComponent = 8;
    im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    kx_image_enum_common_t* info = nullptr;
    ASSERT_GE(clist_begin_typed_image(dev, &pis, nullptr, &im, nullptr, &black, nullptr, env.mem(), &info), 0);
    ASSERT_NE(cdev->image_enum_id, 0u);
    kq_int_rect box{};
    EXPECT_TRUE(image_band_box(dev, info, 32, 32, &box));
    EXPECT_EQ(box.p.y, 0);
    EXPECT_EQ(box.q.y, 25);   // device rows 32..64 and half a pixel: image rows 0..24.5
    EXPECT_FALSE(image_band_box(dev, info, 96, 32, &box));
    const std::vector<std::uint8_t> d = ciimg_samples(30, 8, 40);
    const kx_image_plane plane{d.data(), 0, 40};
    ASSERT_GE(kx_image_plane_data(info, &plane, 30), 0);
    ASSERT_GE(kx_image_end(info, 1), 0);
    const std::vector<std::uint8_t> b0 = band_bytes(0), b1 = band_bytes(1), b2 = band_bytes(2), b3 = band_bytes(3);
    EXPECT_EQ(std::count(b0.begin(), b0.end(), band_op_image_data), 0);
    EXPECT_TRUE(b3.empty());
    // Band 1 starts with the image cut to rows 0..23, band 2 with rows 23..30.
    ASSERT_NE(std::find(b1.begin(), b1.end(), band_op_image_rect), b1.end());
    ASSERT_NE(std::find(b2.begin(), b2.end(), band_op_image_rect), b2.end());
    for (const auto* b : {&b1, &b2}) {
        ASSERT_GE(b->size(), 2u);
        EXPECT_EQ((*b)[b->size() - 2], band_op_image_data);
        EXPECT_EQ((*b)[b->size() - 1], 0);
    }
    rc_decrement_cs(gray, "test");
}

// Image masks (identity, twice the size, rotated 10 degrees, axes swapped
// and interpolated) drawn on the banded page through the band list and on a
// full page by the image code itself, with the state a band is played
// with: the same pixels.  (Gray images do not match yet: in the band their
// samples map as on a one-bit device.)
TEST_F(ClistFillMask, RecordedImagesEqualTheFullPage) {
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    ASSERT_NE(gray, nullptr);
    make_full();
    kx_device_color red;
    color_set_pure(&red, 0xff0000);
    const double c10 = std::cos(10 * 3.14159265358979 / 180), s10 = std::sin(10 * 3.14159265358979 / 180);
    enum class kind { mask, gray, rgb, keyed };
    struct draw_case {
        kq_matrix m;
        int bits;
        kind k;
        bool interpolate;
    } draws[] = {
        {{1, 0, 0, 1, 10, 20}, 1, kind::mask, false},
        {{2, 0, 0, 2, 120, 5}, 1, kind::mask, false},
        {{float(c10), float(s10), float(-s10), float(c10), 200, 60}, 1, kind::mask, false},
        {{1, 0, 0, 1, 30, 120}, 1, kind::mask, false},
        {{0, 1.5f, 1.5f, 0, 150, 110}, 1, kind::mask, true},
        // Sampled images: gray 1 and 8 bits, 24-bit RGB, and a colour key
        // (8-bit RGB samples inside the key are not painted).
        {{1, 0, 0, 1, 5, 150}, 1, kind::gray, false},
        {{1, 0, 0, 1, 60, 140}, 8, kind::gray, false},
        {{2, 0, 0, 2, 220, 100}, 8, kind::gray, false},
        {{float(c10), float(s10), float(-s10), float(c10), 100, 20}, 8, kind::gray, false},
        {{1, 0, 0, 1, 110, 150}, 8, kind::rgb, false},
        {{1, 0, 0, 1, 160, 10}, 8, kind::keyed, false},
        {{0, 2, 2, 0, 250, 140}, 8, kind::keyed, false},
    };
    auto draw = [&](kx_device* d, bool banded) {
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
        ASSERT_NE(rgb, nullptr);
        for (const draw_case& c : draws) {
            // The state a band is played with: initialised, the device's
            // colour mapping installed.
            kq_imager_state pis = clist_imager_state_initial();
            ASSERT_GE(kq_imager_state_initialize(&pis, env.mem()), 0);
            kx_set_cmap_procs(&pis, d);
            ASSERT_GE(kq_imager_setmatrix(&pis, &c.m), 0);
            kq_image1_t im1;
            kq_image4_t im4;
            kq_pixel_image_t* im = &im1;
            int comps = 1;
            if (c.k == kind::mask) {
                kq_image_t_init_mask_adjust(&im1, true, false);
            } else if (c.k == kind::keyed) {
                kq_image4_t_init(&im4, rgb);
                im4.color_key_is_range = 1;
                // Red 0-99, green 100-255, blue any: about a third of the pixels.
                const std::uint32_t key[6] = {0, 99, 100, 255, 0, 255};
                std::copy(key, key + 6, im4.color_key);
                im = &im4;
                comps = 3;
            } else {
                kq_image_t_init(&im1, c.k == kind::rgb ? rgb : gray);
                comps = c.k == kind::rgb ? 3 : 1;
            }
            im->Width = 37;
            im->Height = 45;
            im->BitsPerComponent = c.bits;
            im->Interpolate = c.interpolate;
            im->ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
            const std::uint32_t raster = static_cast<std::uint32_t>((37 * comps * c.bits + 7) / 8 + 3);
            const std::vector<std::uint8_t> data = ciimg_samples(45, c.bits, raster);
            kx_image_enum_common_t* info = nullptr;
            const auto* pic = reinterpret_cast<const kq_image_common_t*>(im);
            const int code = banded ? clist_begin_typed_image(d, &pis, nullptr, pic, nullptr, &red, nullptr,
                                                              env.mem(), &info)
                                    : kx_default_begin_typed_image(d, &pis, nullptr, pic, nullptr, &red, nullptr,
                                                                   env.mem(), &info);
            ASSERT_GE(code, 0);
            // Rows in pieces of 7, as a client may give them.
            for (int y = 0; y < 45; y += 7) {
                const kx_image_plane plane{data.data() + std::size_t{raster} * y, 0, raster};
                ASSERT_GE(kx_image_plane_data(info, &plane, std::min(7, 45 - y)), 0);
            }
            ASSERT_GE(kx_image_end(info, 1), 0);
            kq_imager_state_release(&pis);
        }
        rc_decrement_cs(rgb, "test");
    };
    ASSERT_NO_FATAL_FAILURE(draw_banded_and_full(draw));
    int differing = 0;
    std::vector<std::uint8_t> line(300 * 3);
    for (int y = 0; y < 200; ++y) {
        std::uint8_t* data = nullptr;
        ASSERT_GE(kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &data, nullptr,
                                     nullptr),
                  0);
        const std::uint8_t* px = data ? data : line.data();
        if (std::memcmp(px, full->line_ptrs[y], line.size()) != 0 && ++differing <= 3) {
            std::size_t x = 0;
            while (px[x] == full->line_ptrs[y][x]) ++x;
            std::string a, f;
            for (std::size_t k = x; k < x + 24 && k < line.size(); ++k) {
                a += std::to_string(px[k]) + " ";
                f += std::to_string(full->line_ptrs[y][k]) + " ";
            }
            ADD_FAILURE() << "row " << y << " differs from byte " << x << ":\n banded " << a << "\n full   " << f;
        }
    }
    EXPECT_EQ(differing, 0);
    int inked = 0;
    for (int x = 0; x < 300 * 3; ++x) inked += full->line_ptrs[40][x] != 0xff;
    EXPECT_GT(inked, 0);
    rc_decrement_cs(gray, "test");
}

// Drawing between an image's rows (here a stroke under another matrix) moves
// the writer's state on; the bands the image reaches only afterwards must
// still draw it with its own matrix.
TEST_F(ClistFillMask, DrawingBetweenRowsLeavesTheImageItsState) {
    make_full();
    kx_device_color red, blue;
    color_set_pure(&red, 0xff0000);
    color_set_pure(&blue, 0x0000ff);
    auto draw = [&](kx_device* d, bool banded) {
        kq_imager_state pis = clist_imager_state_initial();
        ASSERT_GE(kq_imager_state_initialize(&pis, env.mem()), 0);
        kx_set_cmap_procs(&pis, d);
        const kq_matrix m{1, 0, 0, 1, 20, 20};   // rows 20..65: bands 0, 1 and 2
        ASSERT_GE(kq_imager_setmatrix(&pis, &m), 0);
        kq_image1_t im;
        kq_image_t_init_mask_adjust(&im, true, false);
        im.Width = 37;
        im.Height = 45;
        im.BitsPerComponent = 1;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
        const std::uint32_t raster = 8;
        const std::vector<std::uint8_t> data = ciimg_samples(45, 1, raster);
        kx_image_enum_common_t* info = nullptr;
        const auto* pic = reinterpret_cast<const kq_image_common_t*>(&im);
        ASSERT_GE(banded ? clist_begin_typed_image(d, &pis, nullptr, pic, nullptr, &red, nullptr, env.mem(), &info)
                         : kx_default_begin_typed_image(d, &pis, nullptr, pic, nullptr, &red, nullptr, env.mem(),
                                                        &info),
                  0);
        const kx_image_plane first{data.data(), 0, raster};
        ASSERT_GE(kx_image_plane_data(info, &first, 6), 0);   // rows 20..25: band 0 only
        // A rectangle stroked in bands 1 and 2 under a matrix that doubles
        // and moves (a stroke takes the matrix into the band list).
        kq_imager_state other = clist_imager_state_initial();
        ASSERT_GE(kq_imager_state_initialize(&other, env.mem()), 0);
        kx_set_cmap_procs(&other, d);
        const kq_matrix m2{2, 0, 0, 2, 7, 3};
        ASSERT_GE(kq_imager_setmatrix(&other, &m2), 0);
        path p;
        kx_path_init_local(&p, env.mem());
        kx_path_add_rectangle(&p, float2fixed(200), float2fixed(50), float2fixed(230), float2fixed(80));
        other.line_params.half_width = 1.5f;
        const kx_stroke_params stroke{other.flatness, 0};
        ASSERT_GE((banded ? clist_stroke_path : kx_default_stroke_path)(d, &other, &p, &stroke, &blue, nullptr), 0);
        kx_path_free(&p, "test");
        kq_imager_state_release(&other);
        const kx_image_plane rest{data.data() + std::size_t{raster} * 6, 0, raster};
        ASSERT_GE(kx_image_plane_data(info, &rest, 39), 0);
        ASSERT_GE(kx_image_end(info, 1), 0);
        kq_imager_state_release(&pis);
    };
    ASSERT_NO_FATAL_FAILURE(draw_banded_and_full(draw));
    EXPECT_EQ(rows_differing_from_full(), 0);
    // The image reaches row 60 (band 1) at x 20..56, the rectangle's
    // left side crosses it at x 200.
    int image_ink = 0, stroke_ink = 0;
    for (int x = 20 * 3; x < 57 * 3; ++x) image_ink += full->line_ptrs[60][x] != 0xff;
    for (int x = 195 * 3; x < 206 * 3; ++x) stroke_ink += full->line_ptrs[60][x] != 0xff;
    EXPECT_GT(image_ink, 0);
    EXPECT_GT(stroke_ink, 0);
}

// The caller's clip may change, or go, while an image is open (an
// interpreter changes its clip in place between raster rows): the image
// keeps the clip it began with, as the full page's image does, also in the
// bands its rows reach only afterwards.  Rows come one at a time; images
// side by side each begin clipped to the page and have their clip narrowed
// (or widened from a narrow one, or freed) before the row on a band's first
// line, its last line, in mid-band, or two rows before a band, which that
// row begins.  The image reaches x 36 beyond its left edge, the narrow clip
// ends at x 28, so the right ends of the later rows show the clip used.
TEST_F(ClistFillMask, AnImageKeepsItsClipWhenTheCallersClipChanges) {
    make_full();
    kx_device_color red;
    color_set_pure(&red, 0xff0000);
    enum class change { narrow, widen, free };
    const struct clip_case {
        const char* what;
        int change_row;   // the device row given first after the change
        change how;
        bool local;       // the clip in caller storage, its own rectangle list
    } cases[] = {
        {"narrowed before a band's first line", 64, change::narrow, false},
        {"narrowed before a band's last line", 95, change::narrow, false},
        {"narrowed in mid-band", 80, change::narrow, false},
        {"narrowed two rows before a band", 94, change::narrow, false},
        {"widened before a band's first line", 64, change::widen, false},
        {"freed before a band's first line", 64, change::free, false},
        {"in caller storage, freed before a band's first line", 64, change::free, true},
    };
    constexpr int width = 36, height = 100, top = 40, pitch = 42, narrow_right = 28;
    const std::uint32_t raster = 8;
    const std::vector<std::uint8_t> data = ciimg_samples(height, 1, raster);
    auto draw = [&](kx_device* d, bool banded) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const clip_case& c = cases[i];
            SCOPED_TRACE(c.what);
            const int left = 2 + static_cast<int>(i) * pitch;
            kq_imager_state pis = clist_imager_state_initial();
            ASSERT_GE(kq_imager_state_initialize(&pis, env.mem()), 0);
            kx_set_cmap_procs(&pis, d);
            const kq_matrix m{1, 0, 0, 1, static_cast<float>(left), top};
            ASSERT_GE(kq_imager_setmatrix(&pis, &m), 0);
            const kq_fixed_rect page{{0, 0}, {int2fixed(300), int2fixed(200)}};
            const kq_fixed_rect cut{{0, 0}, {int2fixed(left + narrow_right), int2fixed(200)}};
            clip_path local_clip;
            clip_path* clip = &local_clip;
            if (c.local)
                ASSERT_GE(kx_cpath_init_local(clip, env.mem()), 0);
            else
                clip = kx_cpath_alloc(env.mem(), "test");
            ASSERT_NE(clip, nullptr);
            kq_fixed_rect box = c.how == change::widen ? cut : page;
            ASSERT_GE(kx_cpath_from_rectangle(clip, &box), 0);
            kq_image1_t im;
            kq_image_t_init_mask_adjust(&im, true, false);
            im.Width = width;
            im.Height = height;
            im.BitsPerComponent = 1;
            im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
            kx_image_enum_common_t* info = nullptr;
            const auto* pic = reinterpret_cast<const kq_image_common_t*>(&im);
            ASSERT_GE(banded ? clist_begin_typed_image(d, &pis, nullptr, pic, nullptr, &red, clip, env.mem(), &info)
                             : kx_default_begin_typed_image(d, &pis, nullptr, pic, nullptr, &red, clip, env.mem(),
                                                            &info),
                      0);
            if (banded) {
                EXPECT_NE(cdev->image_enum_id, 0u);   // recorded, not drawn the default way
            }
            for (int row = 0; row < height; ++row) {
                if (top + row == c.change_row) {
                    if (c.how == change::free) {
                        kx_cpath_free(clip, "test");
                        clip = nullptr;
                    } else {
                        box = c.how == change::widen ? page : cut;
                        ASSERT_GE(kx_cpath_from_rectangle(clip, &box), 0);
                    }
                }
                const kx_image_plane plane{data.data() + std::size_t{raster} * row, 0, raster};
                ASSERT_GE(kx_image_plane_data(info, &plane, 1), 0);
            }
            ASSERT_GE(kx_image_end(info, 1), 0);
            if (clip) kx_cpath_free(clip, "test");
            kq_imager_state_release(&pis);
        }
    };
    ASSERT_NO_FATAL_FAILURE(draw_banded_and_full(draw));
    EXPECT_EQ(rows_differing_from_full(), 0);
    // The full page inks the strip the narrow clip cuts off in the last
    // rows of the images that began unclipped, and not in the one that
    // began narrow.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const int left = 2 + static_cast<int>(i) * pitch;
        int strip = 0;
        for (int y = top + height - 8; y < top + height; ++y)
            for (int x = (left + narrow_right) * 3; x < (left + width) * 3; ++x) strip += full->line_ptrs[y][x] != 0xff;
        if (cases[i].how == change::widen)
            EXPECT_EQ(strip, 0) << cases[i].what;
        else
            EXPECT_GT(strip, 0) << cases[i].what;
    }
}

}  // namespace
}  // namespace corvane
