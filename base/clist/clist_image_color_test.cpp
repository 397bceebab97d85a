// CMYK images on RGB and gray printers: the banded page converts their
// colours as the full page does, whatever the sample depth and decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/clist/clist_device.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/devices/printer.h"
#include "base/devices/raw/bit_device.h"
#include "base/path/path_construct.h"
#include "base/image/image_client.h"
#include "base/image/image4.h"
#include "base/image/image_types.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

constexpr int cicolor_width = 200;
constexpr int cicolor_height = 160;

enum class cicolor_space { cmyk, rgb, gray };

// One image of the table: every pixel has the same sample values (given
// at the image's depth, 16-bit ones as bytes repeated) unless `ramp` is
// set, in which case the samples also run through the depth's values
// along and down the image.
struct cicolor_case {
    const char* what;
    cicolor_space space;
    int bits;
    std::uint8_t v[4];
    bool ramp;
    float decode[8];    // all zero: the default [0 1] for each component
    bool keyed = false;         // colour key on the first component: 0..99 not painted
    bool interpolate = false;   // drawn twice the size, interpolated
};

const cicolor_case cicolor_table[] = {
    {"white", cicolor_space::cmyk, 8, {0, 0, 0, 0}, false, {}},
    {"cyan", cicolor_space::cmyk, 8, {255, 0, 0, 0}, false, {}},
    {"magenta", cicolor_space::cmyk, 8, {0, 255, 0, 0}, false, {}},
    {"yellow", cicolor_space::cmyk, 8, {0, 0, 255, 0}, false, {}},
    {"black ink", cicolor_space::cmyk, 8, {0, 0, 0, 255}, false, {}},
    {"all inks", cicolor_space::cmyk, 8, {255, 255, 255, 255}, false, {}},
    {"mid tones", cicolor_space::cmyk, 8, {100, 60, 30, 20}, false, {}},
    {"light with black", cicolor_space::cmyk, 8, {23, 170, 90, 140}, false, {}},
    {"8-bit ramp", cicolor_space::cmyk, 8, {0, 85, 170, 40}, true, {}},
    {"4-bit values", cicolor_space::cmyk, 4, {3, 9, 12, 5}, false, {}},
    {"4-bit ramp", cicolor_space::cmyk, 4, {0, 5, 10, 2}, true, {}},
    {"1-bit ramp", cicolor_space::cmyk, 1, {0, 1, 0, 1}, true, {}},
    {"2-bit ramp", cicolor_space::cmyk, 2, {1, 3, 0, 2}, true, {}},
    {"16-bit ramp", cicolor_space::cmyk, 16, {30, 200, 90, 10}, true, {}},
    {"inverted decode", cicolor_space::cmyk, 8, {40, 200, 120, 10}, true, {1, 0, 1, 0, 1, 0, 1, 0}},
    {"4-bit half decode", cicolor_space::cmyk, 4, {7, 15, 2, 11}, true, {0, 0.5f, 0.2f, 1, 0, 1, 1, 0.5f}},
    {"colour key", cicolor_space::cmyk, 8, {30, 120, 200, 15}, true, {}, true},
    {"RGB ramp", cicolor_space::rgb, 8, {20, 140, 250, 0}, true, {}},
    {"gray ramp", cicolor_space::gray, 8, {90, 0, 0, 0}, true, {}},
    // Last: twice the size, it reaches into the next column.
    {"interpolated", cicolor_space::cmyk, 8, {10, 90, 40, 30}, true, {}, false, true},
};

// Images of 23 x 13 samples in a grid, each crossing a band boundary (the
// interpolated one covers twice that).
struct cicolor_box {
    int x, y, w, h;
};
cicolor_box cicolor_place(int n) {
    const int scale = cicolor_table[n].interpolate ? 2 : 1;
    return {4 + (n % 6) * 32, 10 + (n / 6) * 40, 23 * scale, 13 * scale};
}
const char* cicolor_case_at(int x, int y, std::size_t* index) {
    for (std::size_t n = 0; n < std::size(cicolor_table); ++n) {
        const cicolor_box b = cicolor_place(static_cast<int>(n));
        // Half a pixel around the box belongs to it.
        if (x >= b.x - 1 && x <= b.x + b.w && y >= b.y - 1 && y <= b.y + b.h) {
            *index = n;
            return cicolor_table[n].what;
        }
    }
    *index = std::size(cicolor_table);
    return "outside the images";
}

class ClistImageColor : public testing::env_fixture {
protected:
    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    void TearDown() override {
        for (kx_device* d : devices) {
            if (prn_is_banded(prn_dev(d)) && clist_dev(d)->ymin >= 0) clist_finish_page(d, true);
            kq_closedevice(d);
            kx_device_retain(d, false);
        }
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }

    // A white printer page w x h, banded (bands of band_height rows) or
    // whole.
    kx_device_printer* open_page(const kx_device_printer& proto, int w, int h, bool banded, int band_height,
                                 int threads = 0) {
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        if (!d) return nullptr;
        devices.push_back(d);
        kx_device_printer* pdev = prn_dev(d);
        kx_device_set_resolution(d, 100, 100);
        kx_device_set_width_height(d, w, h);
        if (banded) {
            pdev->space_params.banding_type = kx_banding_always;
            pdev->space_params.BandHeight = band_height;
            pdev->num_render_threads_requested = threads;
        } else {
            pdev->space_params.MaxBitmap = 100000000;
        }
        std::strcpy(pdev->fname, "nul:");
        EXPECT_EQ(kq_opendevice(d), 1);
        EXPECT_EQ(prn_is_banded(pdev), banded);
        EXPECT_GE(d->procs.fill_rectangle(d, 0, 0, d->width, d->height, d->color_info.num_components == 3 ? 0xffffff : 0xff), 0);
        return pdev;
    }

    // The table's page, with its images drawn through a graphics state.
    kx_device_printer* page(const kx_device_printer& proto, bool banded) {
        kx_device_printer* pdev = open_page(proto, cicolor_width, cicolor_height, banded, 16);
        if (pdev) { EXPECT_EQ(draw(pdev), 0) << env.err(); }
        return pdev;
    }

    // Feeds the samples to an image begun with `code` (or frees its
    // enumerator when the beginning failed) and ends it; the first failure.
    int feed(kq_image_enum* ie, kq_state* pgs, const std::vector<std::uint8_t>& samples, int code) {
        if (code < 0) {
            if (ie) kq_free_object(env.mem(), ie, "test image");
            return code;
        }
        std::uint32_t used = 0;
        code = kq_image_next(ie, samples.data(), static_cast<std::uint32_t>(samples.size()), &used);
        const int end = kq_image_cleanup_and_free_enum(ie, pgs);
        return code < 0 ? code : end;
    }

    int draw(kx_device* dev) {
        kq_memory_t* mem = env.mem();
        kq_state* pgs = kq_state_alloc(mem);
        if (!pgs) return kq_error_vmerror;
        int code = kqicc_init_iccmanager(pgs);
        if (code >= 0) code = kq_setdevice(pgs, dev);
        int n = 0;
        for (const cicolor_case& c : cicolor_table) {
            if (code < 0) break;
            kq_color_space* pcs = c.space == cicolor_space::cmyk  ? kq_cspace_new_DeviceCMYK(mem)
                                  : c.space == cicolor_space::rgb ? kq_cspace_new_DeviceRGB(mem)
                                                                  : kq_cspace_new_DeviceGray(mem);
            if (!pcs) return kq_error_vmerror;
            const int comps = kq_color_space_num_components(pcs);
            const int w = 23, h = 13;
            const cicolor_box box = cicolor_place(n++);
            const int x = box.x, y = box.y;
            const float scale = c.interpolate ? 2.0f : 1.0f;
            const kq_matrix ctm{scale, 0, 0, scale, 0, 0};
            code = kq_setmatrix(pgs, &ctm);
            kq_image1_t im1;
            kq_image4_t im4;
            kq_image_t_init(&im1, pcs);
            kq_image4_t_init(&im4, pcs);
            kq_pixel_image_t& im = c.keyed ? static_cast<kq_pixel_image_t&>(im4) : im1;
            im.Width = w;
            im.Height = h;
            im.BitsPerComponent = c.bits;
            im.Interpolate = c.interpolate;
            im.ImageMatrix = kq_matrix{1, 0, 0, 1, -x / scale, -y / scale};
            bool decode = false;
            for (float v : c.decode) decode = decode || v != 0;
            if (decode) std::memcpy(im.Decode, c.decode, sizeof(c.decode));
            const int maxv = c.bits == 16 ? 255 : (1 << c.bits) - 1;
            const std::uint32_t raster = static_cast<std::uint32_t>((w * comps * c.bits + 7) / 8);
            std::vector<std::uint8_t> samples(std::size_t{raster} * h);
            for (int row = 0; row < h; ++row) {
                for (int col = 0; col < w; ++col) {
                    for (int k = 0; k < comps; ++k) {
                        const int v = c.ramp ? (c.v[k] + col * 7 + row * 3) % (maxv + 1) : c.v[k];
                        const std::size_t bit = (std::size_t(col) * comps + k) * c.bits;
                        std::uint8_t* b = &samples[std::size_t{raster} * row + bit / 8];
                        if (c.bits >= 8) {
                            b[0] = static_cast<std::uint8_t>(v);
                            if (c.bits == 16) b[1] = static_cast<std::uint8_t>(v * 7);   // a low byte of its own
                        } else {
                            b[0] = static_cast<std::uint8_t>(b[0] | (v << (8 - c.bits - bit % 8)));
                        }
                    }
                }
            }
            kq_image_enum* ie = code >= 0 ? kq_image_enum_alloc(mem, "test image") : nullptr;
            if (code >= 0 && !ie) code = kq_error_vmerror;
            if (code >= 0 && c.keyed) {
                im4.color_key_is_range = 1;
                const std::uint32_t key[8] = {0, 99, 0, 255, 0, 255, 0, 255};
                std::copy(key, key + 8, im4.color_key);
                kx_image_enum_common_t* pie = nullptr;
                code = kq_image_begin_typed(reinterpret_cast<const kq_image_common_t*>(&im4), pgs, false, &pie);
                if (code >= 0) code = kq_image_enum_init(ie, pie, &im4, pgs);
            } else if (code >= 0) {
                code = kq_image_init(ie, &im1, false, pgs);
            }
            code = feed(ie, pgs, samples, code);
            rc_decrement_cs(pcs, "test image");
        }
        kq_state_free_chain(pgs);
        return code;
    }

    // A ppmraw page w x h, banded (bands of 4 rows) or whole, with one RGB
    // image of w x 4 samples drawn from row 2.
    kx_device_printer* wide_page(int w, int h, bool banded) {
        kx_device_printer* pdev = open_page(kq_ppmraw_device, w, h, banded, 4);
        if (!pdev) return nullptr;
        kx_device* d = pdev;
        kq_memory_t* mem = env.mem();
        kq_state* pgs = kq_state_alloc(mem);
        EXPECT_NE(pgs, nullptr);
        if (!pgs) return pdev;
        int code = kqicc_init_iccmanager(pgs);
        if (code >= 0) code = kq_setdevice(pgs, d);
        kq_color_space* pcs = kq_cspace_new_DeviceRGB(mem);
        kq_image1_t im;
        kq_image_t_init(&im, pcs);
        im.Width = w;
        im.Height = 4;
        im.BitsPerComponent = 8;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, -2};
        std::vector<std::uint8_t> samples(std::size_t(w) * 3 * 4);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7 + i / 3001);
        kq_image_enum* ie = code >= 0 ? kq_image_enum_alloc(mem, "test image") : nullptr;
        if (code >= 0) code = ie ? kq_image_init(ie, &im, false, pgs) : kq_error_vmerror;
        code = feed(ie, pgs, samples, code);
        EXPECT_GE(code, 0) << env.err();
        rc_decrement_cs(pcs, "test image");
        kq_state_free_chain(pgs);
        return pdev;
    }

    // A tagging RGB printer page, banded (bands of 16 rows, `threads`
    // rendering threads) or whole: an RGB image of 20 x 12 samples across a
    // band boundary, then a red rectangle beside it, the last drawing of the
    // page before it is read.
    kx_device_printer* tagged_page(bool banded, int threads) {
        kq_enable_object_tagging(env.mem());   // as the printer's parameters do
        kx_device_printer* pdev = open_page(kq_bitrgbtags_device, 80, 48, banded, 16, threads);
        if (!pdev) return nullptr;
        kq_memory_t* mem = env.mem();
        kq_state* pgs = kq_state_alloc(mem);
        EXPECT_NE(pgs, nullptr);
        if (!pgs) return pdev;
        int code = kqicc_init_iccmanager(pgs);
        if (code >= 0) code = kq_setdevice(pgs, pdev);
        const kq_matrix pixels{1, 0, 0, 1, 0, 0};
        if (code >= 0) code = kq_setmatrix(pgs, &pixels);
        kq_color_space* pcs = kq_cspace_new_DeviceRGB(mem);
        kq_image1_t im;
        kq_image_t_init(&im, pcs);
        im.Width = 20;
        im.Height = 12;
        im.BitsPerComponent = 8;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, -4, -10};
        std::vector<std::uint8_t> samples(std::size_t{20} * 3 * 12);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(40 + i * 13 % 160);
        kq_image_enum* ie = code >= 0 ? kq_image_enum_alloc(mem, "test image") : nullptr;
        if (code >= 0) code = ie ? kq_image_init(ie, &im, false, pgs) : kq_error_vmerror;
        code = feed(ie, pgs, samples, code);
        const kq_rect red{{40, 8}, {60, 30}};
        if (code >= 0) code = kq_setrgbcolor(pgs, 1, 0, 0);
        if (code >= 0) code = kq_rectfill(pgs, &red, 1);
        EXPECT_GE(code, 0) << env.err();
        rc_decrement_cs(pcs, "test image");
        kq_state_free_chain(pgs);
        return pdev;
    }

    static std::vector<std::uint8_t> line(kx_device_printer* pdev, int y) {
        std::vector<std::uint8_t> buf(kx_device_raster(pdev, false));
        EXPECT_GE(kdev_prn_get_bits(pdev, y, buf.data(), nullptr), 0) << "line " << y;
        return buf;
    }

    std::vector<kx_device*> devices;
};

TEST_F(ClistImageColor, CmykImagesBandedEqualTheFullPage) {
    for (const kx_device_printer* proto : {static_cast<const kx_device_printer*>(&kq_ppmraw_device),
                                           static_cast<const kx_device_printer*>(&kq_pgmraw_device)}) {
        SCOPED_TRACE(proto->name);
        kx_device_printer* full = page(*proto, false);
        kx_device_printer* banded = page(*proto, true);
        ASSERT_NE(full, nullptr);
        ASSERT_NE(banded, nullptr);
        const int bpp = full->color_info.num_components;
        int differing = 0, inked = 0;
        // One report per case (and one for pixels outside them all).
        std::vector<bool> reported(std::size(cicolor_table) + 1);
        for (int y = 0; y < cicolor_height; ++y) {
            const std::vector<std::uint8_t> f = line(full, y), b = line(banded, y);
            for (std::uint8_t v : f) inked += v != 0xff;
            if (f == b) continue;
            ++differing;
            for (int px = 0; px < cicolor_width; ++px) {
                if (std::memcmp(&f[std::size_t(px) * bpp], &b[std::size_t(px) * bpp], std::size_t(bpp)) == 0) continue;
                std::size_t n = 0;
                const char* what = cicolor_case_at(px, y, &n);
                if (reported[n]) continue;
                std::string fs, bs;
                for (int k = 0; k < bpp; ++k) {
                    fs += std::to_string(f[std::size_t(px) * bpp + k]) + " ";
                    bs += std::to_string(b[std::size_t(px) * bpp + k]) + " ";
                }
                ADD_FAILURE() << "row " << y << " pixel " << px << " (" << what << "): full "
                              << fs << "banded " << bs;
                reported[n] = true;
            }
        }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(inked, 0);
    }
}

// Image rows far longer than the band reader's buffer (read from the band
// file in a block that grows as the bytes arrive) band as they draw whole.
TEST_F(ClistImageColor, WideImageRowsBandedEqualTheFullPage) {
    for (const int w : {1500, 30000, 400000}) {
        SCOPED_TRACE(w);
        kx_device_printer* full = wide_page(w, 8, false);
        kx_device_printer* banded = wide_page(w, 8, true);
        ASSERT_NE(full, nullptr);
        ASSERT_NE(banded, nullptr);
        int inked = 0;
        for (int y = 0; y < 8; ++y) {
            const std::vector<std::uint8_t> f = line(full, y), b = line(banded, y);
            inked += f != std::vector<std::uint8_t>(f.size(), 0xff);
            EXPECT_TRUE(f == b) << "row " << y;
        }
        EXPECT_GE(inked, 4);
    }
}


// On a printer that tags every pixel with the kind of drawing that made it,
// a banded image's pixels carry the image's tag as on the full page, not the
// tag of whatever was drawn last before the page was read.
TEST_F(ClistImageColor, ImagePixelsKeepTheirObjectTagBanded) {
    kx_device_printer* full = tagged_page(false, 0);
    ASSERT_NE(full, nullptr);
    // Bytes of a pixel: tag, red, green, blue.
    const std::vector<std::uint8_t> at_image = line(full, 12);
    ASSERT_EQ(at_image[std::size_t{8} * 4], 4) << "an image pixel of the full page";
    ASSERT_EQ(line(full, 20)[std::size_t{50} * 4], 8) << "a rectangle pixel of the full page";
    for (const int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        kx_device_printer* banded = tagged_page(true, threads);
        ASSERT_NE(banded, nullptr);
        for (int y = 0; y < 48; ++y) {
            const std::vector<std::uint8_t> f = line(full, y), b = line(banded, y);
            if (f == b) continue;
            std::size_t px = 0;
            while (px + 4 <= f.size() && std::memcmp(&f[px], &b[px], 4) == 0) px += 4;
            ADD_FAILURE() << "row " << y << " pixel " << px / 4 << ": full tag " << int(f[px]) << ", banded tag "
                          << int(b[px]);
            break;
        }
    }
}

}  // namespace
}  // namespace corvane
