// Banded pages played back by several threads at once over what they
// share: the heap under every thread's own chunk allocator, the library
// context (ids), the registry of in-memory band files, one ICC link cache
// given to every reader, and the reference counts of shared objects.  Every
// thread renders a page recorded with the same drawing into its own band
// buffer; each page must equal the page rendered alone.  The
// ThreadSanitizer build (make tsan) runs these and reports any race.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/clist/clist_image.h"
#include "base/clist/clist_playback.h"
#include "base/clist/clist_read.h"
#include "base/color/cmap_procs.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/sync.h"
#include "base/core/unique_id.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/image/image_types.h"
#include "base/memory/chunk.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

int bthr_print_nothing(kx_device_printer*, std::FILE*) { return 0; }

// 24-bit RGB and 1-bit gray pages of 240 x 300 pixels at 100 dpi.
const kx_device_printer k_bthr_rgb = kx_make_prn_prototype(
    sizeof(kx_device_printer), "bthrrgb", 240, 300, 100, 100,
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256, "DeviceRGB"),
    prn_std_procs, prn_default_page_procs(bthr_print_nothing));
const kx_device_printer k_bthr_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "bthrmono", 240, 300, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(bthr_print_nothing));

using bthr_page = std::vector<std::vector<std::uint8_t>>;

// One printer with its own memory (a chunk allocator over the shared heap,
// as a rendering thread has), recorded by the main thread and then played
// back by one thread.
struct bthr_printer {
    kq_memory_t* mem = nullptr;
    kx_device_printer* dev = nullptr;
    bthr_page page;
    int code = 0;
    bool bottom_up = false;
    std::uint64_t first_id = 0, last_id = 0;
};

// A glyph-like 24 x 16 mask, 4 bytes a row.
std::vector<std::uint8_t> bthr_glyph() {
    std::vector<std::uint8_t> g(4 * 16);
    for (int y = 0; y < 16; ++y) {
        g[y * 4] = static_cast<std::uint8_t>(0xc3 ^ (y * 17));
        g[y * 4 + 1] = static_cast<std::uint8_t>(1u << (y % 8));
        g[y * 4 + 2] = static_cast<std::uint8_t>(0x5a + y);
    }
    return g;
}

// The thread body: every line of the page, top-down or bottom-up, while
// drawing ids from the shared context as playback-side objects do.
void bthr_render(void* arg) {
    auto* p = static_cast<bthr_printer*>(arg);
    const std::uint32_t raster = kx_device_raster(p->dev, false);
    p->page.assign(static_cast<std::size_t>(p->dev->height), std::vector<std::uint8_t>(raster));
    p->first_id = kq_next_ids(p->mem, 1);
    for (int i = 0; i < p->dev->height && p->code >= 0; ++i) {
        const int y = p->bottom_up ? p->dev->height - 1 - i : i;
        p->code = kdev_prn_get_bits(p->dev, y, p->page[static_cast<std::size_t>(y)].data(), nullptr);
    }
    p->last_id = kq_next_ids(p->mem, 1);
}

class BandThreads : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        gray = kq_cspace_new_DeviceGray(env.mem());
        rgb = kq_cspace_new_DeviceRGB(env.mem());
        ASSERT_NE(gray, nullptr);
        ASSERT_NE(rgb, nullptr);
        cache = kqicc_cache_new(env.mem());
        ASSERT_NE(cache, nullptr);
    }
    void TearDown() override {
        for (bthr_printer& p : printers) {
            if (p.dev) {
                clist_close(p.dev);
                kq_closedevice(p.dev);
                rc_decrement(static_cast<kx_device*>(p.dev), "test");
            }
            if (p.mem) kq_memory_chunk_release(p.mem);
        }
        rc_decrement(cache, "test");
        rc_decrement_cs(gray, "test");
        rc_decrement_cs(rgb, "test");
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }

    // A banded printer on its own chunk memory, the page drawn on it.
    void record(bthr_printer& p, const kx_device_printer& proto) {
        ASSERT_EQ(kq_memory_chunk_wrap(&p.mem, env.heap()), 0);
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &proto, p.mem), 0);
        p.dev = prn_dev(d);
        p.dev->procs.get_color_mapping_procs = proto.color_info.num_components == 3
                                                   ? kx_default_DevRGB_get_color_mapping_procs
                                                   : kx_default_DevGray_get_color_mapping_procs;
        p.dev->space_params.banding_type = kx_banding_always;
        p.dev->space_params.BandHeight = 16;
        std::strcpy(p.dev->fname, "nul:");
        ASSERT_EQ(kq_opendevice(p.dev), 1);
        ASSERT_TRUE(prn_is_banded(p.dev));
        draw(p.dev, p.mem);
        // The switch to reading happens before the threads start; the
        // readers then share one link cache, as rendering threads do.
        kx_device_clist* cdev = clist_dev(p.dev);
        ASSERT_EQ(clist_close_writer_and_init_reader(cdev), 0);
        rc_assign(cdev->icc_cache_cl, cache, "test");
    }

    // Fills, glyph copies, image masks, and gray and RGB images through
    // their colour spaces (played back through the ICC links).
    void draw(kx_device* dev, kq_memory_t* mem) {
        const bool color = dev->color_info.num_components == 3;
        kq_imager_state pis = clist_imager_state_initial();
        ASSERT_GE(kq_imager_state_initialize(&pis, mem), 0);
        kx_set_cmap_procs(&pis, dev);
        kx_device_color white;
        color_set_pure(&white, color ? 0xffffff : 0);
        ASSERT_GE(dev->procs.fillpage(dev, &pis, &white), 0);
        for (int i = 0; i < 12; ++i) {
            const kx_color_index c = color ? 0x102030u * static_cast<kx_color_index>(i + 1) : 1;
            ASSERT_GE(dev->procs.fill_rectangle(dev, 7 * i, 11 * i + 3, 30 + 5 * i, 9, c), 0);
        }
        const std::vector<std::uint8_t> glyph = bthr_glyph();
        for (int i = 0; i < 20; ++i) {
            ASSERT_GE(dev->procs.copy_mono(dev, glyph.data(), 0, 4, 777, 10 + 11 * i, 150 + 7 * (i % 5), 24, 16,
                                           kx_no_color_index, color ? 0x2040c0u : 1),
                      0);
        }
        kx_device_color red;
        color_set_pure(&red, color ? 0xff0000 : 1);
        struct image_draw {
            kq_color_space* space;   // none for a mask
            int components;
            kq_matrix m;
        } images[] = {
            {nullptr, 1, {2, 0, 0, 2, 20, 20}},
            {gray, 1, {1, 0, 0, 1, 100, 40}},
            {gray, 1, {2, 0, 0, 2, 30, 200}},
            {rgb, 3, {1, 0, 0, 1, 140, 180}},
        };
        for (const image_draw& im_draw : images) {
            kq_imager_state ips = clist_imager_state_initial();
            ASSERT_GE(kq_imager_state_initialize(&ips, mem), 0);
            kx_set_cmap_procs(&ips, dev);
            ASSERT_GE(kq_imager_setmatrix(&ips, &im_draw.m), 0);
            kq_image1_t im;
            if (!im_draw.space)
                kq_image_t_init_mask_adjust(&im, true, false);
            else
                kq_image_t_init(&im, im_draw.space);
            im.Width = 48;
            im.Height = 40;
            im.BitsPerComponent = im_draw.space ? 8 : 1;
            im.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
            const std::uint32_t raster =
                static_cast<std::uint32_t>((48 * im.BitsPerComponent * im_draw.components + 7) / 8);
            std::vector<std::uint8_t> data(std::size_t{raster} * 40);
            for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 37 + k / raster * 11);
            kx_image_enum_common_t* info = nullptr;
            ASSERT_GE(clist_begin_typed_image(dev, &ips, nullptr, &im, nullptr, &red, nullptr, mem, &info), 0);
            for (int y = 0; y < 40; y += 8) {
                const kx_image_plane plane{data.data() + std::size_t{raster} * y, 0, raster};
                ASSERT_GE(kx_image_plane_data(info, &plane, 8), 0);
            }
            ASSERT_GE(kx_image_end(info, 1), 0);
            kq_imager_state_release(&ips);
        }
        kq_imager_state_release(&pis);
    }

    // n printers recorded alike; printer 0 is rendered alone first, then
    // printers 1..n-1 together, one thread each, half of them bottom-up.
    void run(const kx_device_printer& proto, int n) {
        printers.resize(static_cast<std::size_t>(n));
        for (bthr_printer& p : printers) {
            record(p, proto);
            if (HasFatalFailure()) return;
        }
        bthr_render(&printers[0]);
        ASSERT_GE(printers[0].code, 0);
        std::vector<kp_thread_id> threads;
        for (int i = 1; i < n; ++i) {
            printers[static_cast<std::size_t>(i)].bottom_up = i % 2 == 0;
            kp_thread_id t = nullptr;
            ASSERT_EQ(kp_thread_start(bthr_render, &printers[static_cast<std::size_t>(i)], &t), 0);
            threads.push_back(t);
        }
        for (kp_thread_id t : threads) kp_thread_finish(t);
        int inked = 0;
        for (const std::vector<std::uint8_t>& line : printers[0].page)
            for (std::uint8_t b : line) inked += b != (proto.color_info.num_components == 3 ? 0xff : 0);
        EXPECT_GT(inked, 1000) << "the reference page holds the drawing";
        for (int i = 1; i < n; ++i) {
            const bthr_printer& p = printers[static_cast<std::size_t>(i)];
            EXPECT_GE(p.code, 0) << "thread " << i;
            int differing = 0;
            for (std::size_t y = 0; y < p.page.size(); ++y) {
                if (p.page[y] != printers[0].page[y] && ++differing <= 3)
                    ADD_FAILURE() << "thread " << i << (p.bottom_up ? " (bottom-up)" : "") << ": line " << y
                                  << " differs from the page rendered alone";
            }
            EXPECT_EQ(differing, 0);
            EXPECT_GT(p.last_id, p.first_id);
        }
    }

    kq_color_space* gray = nullptr;
    kq_color_space* rgb = nullptr;
    kqiccmanage_linkcache* cache = nullptr;
    std::vector<bthr_printer> printers;
};

// Six 24-bit pages (19 bands each) rendered by five threads at once equal
// the page rendered alone.
TEST_F(BandThreads, ColourPagesRenderedTogetherEqualThePageRenderedAlone) {
    run(k_bthr_rgb, 6);
}

// The same on 1-bit pages: gray images go through the halftone each band
// installs from its band list.
TEST_F(BandThreads, HalftonedPagesRenderedTogetherEqualThePageRenderedAlone) {
    run(k_bthr_mono, 6);
}

// Ids drawn by several threads at once are all distinct and none is lost.
TEST_F(BandThreads, IdsDrawnTogetherAreDistinct) {
    constexpr int per_thread = 20000;
    struct id_run {
        kq_memory_t* mem;
        std::vector<std::uint64_t> ids;
    };
    std::vector<id_run> runs(4, id_run{env.mem(), {}});
    const std::uint64_t before = kq_next_ids(env.mem(), 0);
    std::vector<kp_thread_id> threads;
    for (id_run& r : runs) {
        kp_thread_id t = nullptr;
        ASSERT_EQ(kp_thread_start(
                      [](void* arg) {
                          auto* run = static_cast<id_run*>(arg);
                          for (int k = 0; k < per_thread; ++k) run->ids.push_back(kq_next_ids(run->mem, 2));
                      },
                      &r, &t),
                  0);
        threads.push_back(t);
    }
    for (kp_thread_id t : threads) kp_thread_finish(t);
    std::vector<std::uint64_t> all;
    for (const id_run& r : runs) all.insert(all.end(), r.ids.begin(), r.ids.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
    EXPECT_EQ(kq_next_ids(env.mem(), 0), before + 2u * all.size());
}

// Reference counts taken and dropped by several threads at once end where
// they began, and the last drop frees exactly once.
TEST_F(BandThreads, CountsChangedTogetherStayExact) {
    kqicc_profile* shared = kqicc_profile_new(nullptr, env.mem(), "shared", 6);
    ASSERT_NE(shared, nullptr);
    struct count_run {
        kqicc_profile* profile;
        kq_color_space* space;
    } run_arg{shared, gray};
    std::vector<kp_thread_id> threads;
    for (int i = 0; i < 4; ++i) {
        kp_thread_id t = nullptr;
        ASSERT_EQ(kp_thread_start(
                      [](void* arg) {
                          auto* r = static_cast<count_run*>(arg);
                          for (int k = 0; k < 20000; ++k) {
                              rc_increment_cs(r->space);
                              kqicc_profile_reference(r->profile, 3);
                              rc_increment(r->profile);
                              kqicc_profile_reference(r->profile, -3);
                              rc_decrement(r->profile, "test");
                              rc_decrement_cs(r->space, "test");
                          }
                      },
                      &run_arg, &t),
                  0);
        threads.push_back(t);
    }
    for (kp_thread_id t : threads) kp_thread_finish(t);
    EXPECT_EQ(rc_count(shared), 1);
    EXPECT_EQ(rc_count(gray), 1);
    // The last reference frees it (the fixture's leak check sees the rest).
    EXPECT_TRUE(rc_decrement(shared, "test"));
}

}  // namespace
}  // namespace corvane
