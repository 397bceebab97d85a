// Band rendering on worker threads, through the printer's own scan-line
// requests: every page read with threads (in any order, one line or many at
// a time) equals the same drawing rendered as a full page; the workers are
// given the bands ahead in the direction of travel; failures while setting
// them up leave the page to one thread; a worker's failure reaches the
// request that needed its band.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clist/clist_device.h"
#include "base/clist/clist_threads.h"
#include "base/color/icc_manager.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/devices/printer.h"
#include "base/memory/heap.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// 240 x 300 pixels at 100 dpi; banded pages use 16-line bands (19 bands).
constexpr int cthr_width = 240;
constexpr int cthr_height = 300;
constexpr int cthr_band = 16;

using cthr_page = std::vector<std::vector<std::uint8_t>>;

// A glyph-like 24 x 16 mask, 4 bytes a row.
std::vector<std::uint8_t> cthr_glyph() {
    std::vector<std::uint8_t> g(4 * 16);
    for (int y = 0; y < 16; ++y) {
        g[y * 4] = static_cast<std::uint8_t>(0xa5 ^ (y * 13));
        g[y * 4 + 1] = static_cast<std::uint8_t>(0x80u >> (y % 8));
        g[y * 4 + 2] = static_cast<std::uint8_t>(0x33 + y);
    }
    return g;
}

// Fills in many colours (a different mix in every band) and glyphs across
// band boundaries.
void cthr_draw(kx_device* dev) {
    const bool color = dev->color_info.num_components == 3;
    ASSERT_GE(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, color ? 0xffffff : 0), 0);
    for (int i = 0; i < 30; ++i) {
        const kx_color_index c = color ? (0x0b1d2fu * static_cast<kx_color_index>(i + 1)) & 0xffffff : i % 2;
        ASSERT_GE(dev->procs.fill_rectangle(dev, (7 * i) % 200, 9 * i + 2, 20 + 3 * i % 40, 11, c), 0);
    }
    const std::vector<std::uint8_t> glyph = cthr_glyph();
    for (int i = 0; i < 40; ++i) {
        ASSERT_GE(dev->procs.copy_mono(dev, glyph.data(), 0, 4, 4242, 5 + 13 * (i % 16), 7 * i + 3, 24, 16,
                                       kx_no_color_index, color ? 0x2040c0u + static_cast<kx_color_index>(i) : 1),
                  0);
    }
}

// The failure a test injects, and a band whose rendering a test holds back.
struct cthr_faults {
    std::string step;
    int index = -2;
    int code = 0;
    std::atomic<int> hold_band{-1};
    std::atomic<bool> released{false};
    std::atomic<bool> hold_timed_out{false};
    int hold_ms = 10000;   // the longest a band is held back
    // Every start of a worker fails (set while workers run, unlike `step`).
    std::atomic<bool> starts_fail{false};
};
cthr_faults* cthr_active_faults = nullptr;

int cthr_fault(const char* step, int index) {
    cthr_faults* f = cthr_active_faults;
    if (!f) return 0;
    if (std::strcmp(step, "render") == 0 && index == f->hold_band.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(f->hold_ms);
        while (!f->released.load()) {
            if (std::chrono::steady_clock::now() > until) {
                f->hold_timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (std::strcmp(step, "start") == 0 && f->starts_fail.load()) return -12;
    return f->step == step && (f->index == index || f->index == -2) ? f->code : 0;
}

class ClistThreads : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        clist_render_threads_fault = cthr_fault;
        cthr_active_faults = &faults;
    }
    void TearDown() override {
        for (kx_device* d : devices) {
            if (prn_is_banded(prn_dev(d)) && clist_dev(d)->ymin >= 0) clist_finish_page(d, true);
            kq_closedevice(d);
            kx_device_retain(d, false);
        }
        clist_render_threads_fault = nullptr;
        cthr_active_faults = nullptr;
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }

    // A ppmraw (24-bit) or pbmraw (1-bit) printer of the test's size, with
    // the drawing; banded in 16-line bands with `threads` rendering threads,
    // or as one full page when threads < 0.
    kx_device_printer* make(const kx_device_printer& proto, int threads) {
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        if (!d) return nullptr;
        devices.push_back(d);
        kx_device_printer* pdev = prn_dev(d);
        kx_device_set_resolution(d, 100, 100);
        kx_device_set_width_height(d, cthr_width, cthr_height);
        if (threads >= 0) {
            pdev->space_params.banding_type = kx_banding_always;
            pdev->space_params.BandHeight = cthr_band;
            pdev->num_render_threads_requested = threads;
        } else {
            pdev->space_params.MaxBitmap = 100000000;
        }
        std::strcpy(pdev->fname, "nul:");
        EXPECT_EQ(kq_opendevice(d), 1);
        EXPECT_EQ(prn_is_banded(pdev), threads >= 0);
        cthr_draw(d);
        return pdev;
    }

    cthr_page full_page(const kx_device_printer& proto) {
        kx_device_printer* pdev = make(proto, -1);
        cthr_page page(cthr_height);
        for (int y = 0; y < cthr_height; ++y) page[static_cast<std::size_t>(y)] = line(pdev, y);
        return page;
    }

    static std::vector<std::uint8_t> line(kx_device_printer* pdev, int y, int* code = nullptr) {
        std::vector<std::uint8_t> buf(kx_device_raster(pdev, false));
        const int c = kdev_prn_get_bits(pdev, y, buf.data(), nullptr);
        if (code) *code = c;
        EXPECT_GE(c, 0) << "line " << y;
        return buf;
    }

    // Lines y..y+count-1 in one request asking for a copy (the request may
    // span bands).
    static int lines(kx_device_printer* pdev, int y, int count, std::vector<std::uint8_t>* out) {
        const std::uint32_t raster = kx_device_raster(pdev, true);
        out->assign(std::size_t{raster} * static_cast<std::size_t>(count), 0);
        kx_get_bits_params params{};
        params.options = GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                         GETBITS_RASTER_SPECIFIED | 0x11;
        params.data[0] = out->data();
        params.raster = raster;
        const kq_int_rect rect = {{0, y}, {pdev->width, y + count}};
        return pdev->procs.get_bits_rectangle(pdev, &rect, &params, nullptr);
    }

    static band_render_worker* workers(kx_device_printer* pdev) {
        return static_cast<band_render_worker*>(clist_dev(pdev)->render_threads);
    }

    void expect_line(kx_device_printer* pdev, const cthr_page& ref, int y, const char* what) {
        const std::vector<std::uint8_t> got = line(pdev, y);
        const std::vector<std::uint8_t>& want = ref[static_cast<std::size_t>(y)];
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << what << ": line " << y << " differs";
    }

    cthr_faults faults;
    std::vector<kx_device*> devices;
};

enum class cthr_order { top_down, bottom_up, random, spans };

// Pages read with 1, 2, 4 and 8 threads, top-down, bottom-up, in random line
// order and in requests of 40 lines (three bands each, the rest rendered by
// the reading thread), equal the full page line for line.
TEST_F(ClistThreads, PagesReadInAnyOrderEqualTheFullPage) {
    struct row {
        const kx_device_printer* proto;
        int threads;
        cthr_order order;
    } const table[] = {
        {&kq_ppmraw_device, 1, cthr_order::top_down},   {&kq_ppmraw_device, 2, cthr_order::bottom_up},
        {&kq_ppmraw_device, 4, cthr_order::random},     {&kq_ppmraw_device, 8, cthr_order::top_down},
        {&kq_ppmraw_device, 4, cthr_order::spans},      {&kq_ppmraw_device, 8, cthr_order::bottom_up},
        {&kq_pbmraw_device, 1, cthr_order::random},     {&kq_pbmraw_device, 2, cthr_order::top_down},
        {&kq_pbmraw_device, 4, cthr_order::bottom_up},  {&kq_pbmraw_device, 8, cthr_order::spans},
        {&kq_pbmraw_device, 8, cthr_order::random},
    };
    const cthr_page rgb_ref = full_page(kq_ppmraw_device);
    const cthr_page mono_ref = full_page(kq_pbmraw_device);
    for (const row& r : table) {
        SCOPED_TRACE(std::string(r.proto->name) + " threads " + std::to_string(r.threads) + " order " +
                     std::to_string(static_cast<int>(r.order)));
        const cthr_page& ref = r.proto == &kq_ppmraw_device ? rgb_ref : mono_ref;
        kx_device_printer* pdev = make(*r.proto, r.threads);
        ASSERT_NE(pdev, nullptr);
        ASSERT_EQ(pdev->procs.get_bits_rectangle, clist_get_bits_rect_mt);
        std::vector<int> ys(cthr_height);
        std::iota(ys.begin(), ys.end(), 0);
        if (r.order == cthr_order::bottom_up) std::reverse(ys.begin(), ys.end());
        if (r.order == cthr_order::random) std::shuffle(ys.begin(), ys.end(), std::mt19937(1234));
        if (r.order == cthr_order::spans) {
            const std::uint32_t raster = kx_device_raster(pdev, true);
            const std::uint32_t used = kx_device_raster(pdev, false);
            for (int y = 0; y < cthr_height; y += 40) {
                const int count = std::min(40, cthr_height - y);
                std::vector<std::uint8_t> got;
                ASSERT_GE(lines(pdev, y, count, &got), 0) << "lines from " << y;
                for (int k = 0; k < count; ++k) {
                    const std::uint8_t* p = got.data() + std::size_t{raster} * static_cast<std::size_t>(k);
                    const std::vector<std::uint8_t>& want = ref[static_cast<std::size_t>(y + k)];
                    EXPECT_TRUE(std::equal(want.begin(), want.begin() + used, p)) << "line " << y + k;
                }
            }
        } else {
            int differing = 0;
            for (int y : ys) {
                const std::vector<std::uint8_t> got = line(pdev, y);
                if (got != ref[static_cast<std::size_t>(y)] && ++differing <= 3) ADD_FAILURE() << "line " << y;
            }
            EXPECT_EQ(differing, 0);
        }
        EXPECT_GT(clist_dev(pdev)->num_render_threads, 0) << "the page was read with workers";
        EXPECT_EQ(clist_finish_page(pdev, true), 0);
        EXPECT_EQ(clist_dev(pdev)->render_threads, nullptr);
    }
    EXPECT_EQ(env.err(), "");
}

// Workers are limited to the bands of the page, and given the bands ahead in
// the direction the first request points to.
TEST_F(ClistThreads, WorkersTakeTheBandsAheadInTheDirectionOfTravel) {
    // Four threads asked for, two bands: two workers, on bands 0 and 1.
    {
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &kq_ppmraw_device, env.mem()), 0);
        devices.push_back(d);
        kx_device_printer* pdev = prn_dev(d);
        kx_device_set_resolution(d, 100, 100);
        kx_device_set_width_height(d, cthr_width, 2 * cthr_band);
        pdev->space_params.banding_type = kx_banding_always;
        pdev->space_params.BandHeight = cthr_band;
        pdev->num_render_threads_requested = 4;
        std::strcpy(pdev->fname, "nul:");
        ASSERT_EQ(kq_opendevice(d), 1);
        cthr_draw(d);
        faults.hold_band = 1;   // band 1 stays with its worker until released
        line(pdev, 0);
        ASSERT_EQ(clist_dev(pdev)->num_render_threads, 2);
        EXPECT_EQ(workers(pdev)[0].band, -1) << "band 0 taken; no band 2 to start on";
        EXPECT_EQ(workers(pdev)[1].band, 1);
        faults.released = true;
        line(pdev, cthr_band);
        EXPECT_FALSE(faults.hold_timed_out.load());
    }
    // Bottom-up: the first request is the last line; the workers render the
    // bands above it.
    {
        faults.hold_band = -1;
        kx_device_printer* pdev = make(kq_ppmraw_device, 3);
        ASSERT_NE(pdev, nullptr);
        line(pdev, cthr_height - 1);
        kx_device_clist* cdev = clist_dev(pdev);
        ASSERT_EQ(cdev->num_render_threads, 3);
        EXPECT_EQ(cdev->thread_lookahead_direction, -1);
        const int last = cdev->nbands - 1;
        EXPECT_EQ(workers(pdev)[0].band, last - 3) << "restarted three bands further up";
        EXPECT_EQ(workers(pdev)[1].band, last - 1);
        EXPECT_EQ(workers(pdev)[2].band, last - 2);
        EXPECT_EQ(cdev->curr_render_thread, 1);
    }
}

// A request for band 5 while band 2 is expected drains the workers, reverses
// the direction and has the first worker render band 5; a request inside the
// loaded band waits for no worker.
TEST_F(ClistThreads, OutOfOrderRequestsReverseAndLoadedBandsNeedNoWorker) {
    const cthr_page ref = full_page(kq_ppmraw_device);
    kx_device_printer* pdev = make(kq_ppmraw_device, 2);
    ASSERT_NE(pdev, nullptr);
    kx_device_clist* cdev = clist_dev(pdev);
    expect_line(pdev, ref, 0, "band 0");
    expect_line(pdev, ref, cthr_band, "band 1");
    ASSERT_EQ(cdev->thread_lookahead_direction, 1);
    ASSERT_EQ(workers(pdev)[cdev->curr_render_thread].band, 2);

    // Band 4 is held back: its worker is busy while lines of the loaded
    // band 5 are read.
    faults.hold_band = 4;
    expect_line(pdev, ref, 5 * cthr_band + 3, "band 5 out of order");
    EXPECT_EQ(cdev->thread_lookahead_direction, -1);
    EXPECT_EQ(cdev->ymin, 5 * cthr_band);
    EXPECT_EQ(workers(pdev)[1].band, 4);
    EXPECT_EQ(workers(pdev)[0].band, 3) << "restarted two bands further, upwards";
    for (int y = 5 * cthr_band; y < 6 * cthr_band; ++y) expect_line(pdev, ref, y, "loaded band");
    EXPECT_EQ(workers(pdev)[1].status, 2) << "band 4 still held back";
    faults.released = true;
    for (int y = 4 * cthr_band + 15; y >= 0; --y) expect_line(pdev, ref, y, "upwards after the reversal");
    EXPECT_FALSE(faults.hold_timed_out.load());
}

// Every set-up failure leaves the page to one thread with its message, and
// the page is still right; a failure at the second worker leaves one.
TEST_F(ClistThreads, SetUpFailuresFallBackToOneThread) {
    struct row {
        const char* step;
        int index;
        int code;
        const char* message;
        int workers_left;
    } const table[] = {
        {"array", -1, -25, " VMerror prevented threads from starting.\n", 0},
        {"prototype", -1, -1, "Could not find prototype device. Rendering threads not started.\n", 0},
        {"params", -1, -15, "Error getting device params, code=-15. Rendering threads not started.\n", 0},
        {"chunk", 0, -25, "chunk_wrap returned error code: -25\nRendering threads not started, code=-25.\n", 0},
        {"copy", 0, -25, "Rendering threads not started, code=0.\n", 0},
        {"reopen", 0, -12, "Rendering threads not started, code=-12.\n", 0},
        {"bdev", 0, -25, "Rendering threads not started, code=0.\n", 0},
        {"semaphore", 0, -25, "Rendering threads not started, code=-25.\n", 0},
        {"start", 0, -12, "Rendering threads not started, code=-12.\n", 0},
        {"copy", 1, -25, "", 1},
        {"reopen", 2, -12, "", 2},
    };
    const cthr_page ref = full_page(kq_pbmraw_device);
    for (const row& r : table) {
        SCOPED_TRACE(std::string(r.step) + " at " + std::to_string(r.index));
        faults.step = r.step;
        faults.index = r.index;
        faults.code = r.code;
        env.clear_output();
        kx_device_printer* pdev = make(kq_pbmraw_device, 4);
        ASSERT_NE(pdev, nullptr);
        for (int y = 0; y < cthr_height; ++y) expect_line(pdev, ref, y, "fallback");
        EXPECT_EQ(env.err(), r.message);
        EXPECT_EQ(clist_dev(pdev)->num_render_threads, r.workers_left);
        EXPECT_EQ(clist_dev(pdev)->render_threads != nullptr, r.workers_left > 0);
        EXPECT_EQ(clist_finish_page(pdev, true), 0);
    }
}

// A worker that fails hands its error to the request that needed its band
// (never a blank band as success); the workers are gone and the page goes on
// single-threaded, right.
TEST_F(ClistThreads, AWorkersErrorReachesTheRequest) {
    const cthr_page ref = full_page(kq_ppmraw_device);
    kx_device_printer* pdev = make(kq_ppmraw_device, 3);
    ASSERT_NE(pdev, nullptr);
    faults.step = "render";
    faults.index = 4;
    faults.code = -12;
    for (int y = 0; y < 4 * cthr_band; ++y) expect_line(pdev, ref, y, "before the failed band");
    std::vector<std::uint8_t> buf(kx_device_raster(pdev, false));
    EXPECT_EQ(kdev_prn_get_bits(pdev, 4 * cthr_band, buf.data(), nullptr), -12);
    EXPECT_EQ(clist_dev(pdev)->render_threads, nullptr);
    faults.step.clear();
    for (int y = 0; y < cthr_height; ++y) expect_line(pdev, ref, y, "after the failure");
}

// Through the driver: a band that fails in its worker fails the page it
// belongs to, whose end still frees the workers; the next page on the
// device gets workers again and is whole.
TEST_F(ClistThreads, AFailedBandFailsItsPageAndTheNextPageIsWhole) {
    const cthr_page ref = full_page(kq_ppmraw_device);
    kx_device_printer* pdev = make(kq_ppmraw_device, 3);
    ASSERT_NE(pdev, nullptr);
    faults.step = "render";
    faults.index = 7;
    faults.code = -12;
    EXPECT_EQ(pdev->procs.output_page(pdev, 1, 1), -12);
    EXPECT_EQ(clist_dev(pdev)->render_threads, nullptr);
    faults.step.clear();
    cthr_draw(pdev);
    for (int y = 0; y < cthr_height; ++y) expect_line(pdev, ref, y, "the next page");
    EXPECT_EQ(clist_dev(pdev)->num_render_threads, 3);
    EXPECT_EQ(pdev->procs.output_page(pdev, 1, 1), 0);
}

// A worker that cannot be started again in the middle of the page (no
// thread to be had) costs the page its workers at most, never a request:
// reading on, top-down or after a jump that restarts the workers, gives the
// full page.
TEST_F(ClistThreads, AWorkerThatCannotStartAgainLeavesThePageRight) {
    const cthr_page ref = full_page(kq_pbmraw_device);
    for (const bool jump : {false, true}) {
        SCOPED_TRACE(jump ? "after a jump" : "top-down");
        kx_device_printer* pdev = make(kq_pbmraw_device, 2);
        ASSERT_NE(pdev, nullptr);
        expect_line(pdev, ref, 0, "band 0");
        ASSERT_EQ(clist_dev(pdev)->num_render_threads, 2);
        faults.starts_fail = true;
        if (jump) expect_line(pdev, ref, 10 * cthr_band, "band 10");
        for (int y = 1; y < cthr_height; ++y) expect_line(pdev, ref, y, "no thread to start");
        EXPECT_EQ(clist_finish_page(pdev, true), 0);
        faults.starts_fail = false;
    }
}

// The end of the page joins every worker before freeing any: a worker still
// rendering may hold the band buffer another device copy was given.  Here
// worker 0 renders band 4 into worker 1's first buffer while the page ends.
TEST_F(ClistThreads, PageEndJoinsEveryWorkerBeforeFreeingAny) {
    const cthr_page ref = full_page(kq_pbmraw_device);
    kx_device_printer* pdev = make(kq_pbmraw_device, 2);
    ASSERT_NE(pdev, nullptr);
    expect_line(pdev, ref, 0, "band 0");
    expect_line(pdev, ref, cthr_band, "band 1");
    faults.hold_ms = 300;
    faults.hold_band = 4;
    expect_line(pdev, ref, 2 * cthr_band, "band 2");
    ASSERT_EQ(workers(pdev)[0].band, 4);
    EXPECT_EQ(clist_finish_page(pdev, true), 0);
    EXPECT_TRUE(faults.hold_timed_out.load());
    EXPECT_EQ(clist_dev(pdev)->render_threads, nullptr);
}

// Memory: each worker adds one band buffer.  A 600-dpi 24-bit letter page
// (101 MB whole) read with four threads peaks under five band buffers of
// the default BufferSpace and the band files, never near a full page.
TEST_F(ClistThreads, FourWorkersOnALetterPageAddFourBandBuffers) {
    kq_malloc_memory_t* heap = env.heap_record();
    const std::int64_t before = heap->used;
    heap->max_used = heap->used;
    kx_device* d = nullptr;
    ASSERT_EQ(kq_copydevice(&d, &kq_ppmraw_device, env.mem()), 0);
    devices.push_back(d);
    kx_device_printer* pdev = prn_dev(d);
    kx_device_set_resolution(d, 600, 600);
    kx_device_set_width_height(d, 5100, 6600);
    pdev->num_render_threads_requested = 4;
    std::strcpy(pdev->fname, "nul:");
    ASSERT_EQ(kq_opendevice(d), 1);
    ASSERT_TRUE(prn_is_banded(pdev));
    ASSERT_EQ(pdev->buffer_space, kx_prn_default_buffer_space);
    cthr_draw(d);
    std::vector<std::uint8_t> buf(kx_device_raster(pdev, false));
    for (int y = 0; y < d->height; ++y) ASSERT_GE(kdev_prn_get_bits(pdev, y, buf.data(), nullptr), 0);
    kx_device_clist* cdev = clist_dev(pdev);
    EXPECT_EQ(cdev->num_render_threads, 4);
    const std::int64_t band_files = clist_data_size(cdev, 0) + clist_data_size(cdev, 1);
    const std::int64_t peak = heap->max_used - before;
    EXPECT_LT(peak, 5 * kx_prn_default_buffer_space + band_files + 1000000)
        << "peak " << peak << " bytes, band files " << band_files;
    EXPECT_GT(peak, 5 * kx_prn_default_buffer_space) << "five band buffers were in use";
}

// The device copies share the device's output profile and give back every
// reference they took.
TEST_F(ClistThreads, DeviceCopiesGiveBackTheDeviceProfile) {
    kqicc_profile* profile = kqicc_profile_new(nullptr, env.mem(), "device", 6);
    ASSERT_NE(profile, nullptr);
    kx_device_printer* pdev = make(kq_pbmraw_device, 3);
    ASSERT_NE(pdev, nullptr);
    rc_assign(pdev->icc_profile, profile, "test");
    const std::int64_t held = rc_count(profile);
    line(pdev, 0);
    ASSERT_EQ(clist_dev(pdev)->num_render_threads, 3);
    EXPECT_GT(rc_count(profile), held) << "the copies hold it";
    EXPECT_EQ(clist_finish_page(pdev, true), 0);
    EXPECT_EQ(rc_count(profile), held);
    rc_decrement(profile, "test");
}

// The reading thread's waits for a band poll only while the workers and it
// have a processor each: confined to one processor, two workers' waits
// block at once (polling would take the processor from the worker it waits
// for), and the page is still the full page.
TEST_F(ClistThreads, WaitsForBandsDoNotPollWhenProcessorsAreFewerThanThreads) {
    const cthr_page ref = full_page(kq_pbmraw_device);
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    kx_device_printer* crowded = make(kq_pbmraw_device, 2);
    ASSERT_NE(crowded, nullptr);
    expect_line(crowded, ref, 0, "one processor");
    sched_setaffinity(0, sizeof(saved), &saved);
    ASSERT_EQ(clist_dev(crowded)->num_render_threads, 2);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(workers(crowded)[i].sema_this->native.polls.load()) << "worker " << i;
    for (int y = 1; y < cthr_height; ++y) expect_line(crowded, ref, y, "one processor");
    EXPECT_EQ(clist_finish_page(crowded, true), 0);

    if (CPU_COUNT(&saved) >= 2) {   // one worker and the reading thread fit
        kx_device_printer* roomy = make(kq_pbmraw_device, 1);
        ASSERT_NE(roomy, nullptr);
        expect_line(roomy, ref, 0, "two processors");
        ASSERT_EQ(clist_dev(roomy)->num_render_threads, 1);
        EXPECT_TRUE(workers(roomy)[0].sema_this->native.polls.load());
    }
}

// A request over several bands that a pointer or a copy would answer: a
// pointer into the first band cannot hold the bands after it, so every line
// comes back copied into the caller's buffer, with one thread or workers,
// from the start of a band or the middle of one.
TEST_F(ClistThreads, RequestsOverSeveralBandsThatAllowAPointerAreCopiedWhole) {
    const cthr_page ref = full_page(kq_ppmraw_device);
    for (const int threads : {0, 2}) {
        for (const int y : {cthr_band, 3 * cthr_band + 5}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " from line " + std::to_string(y));
            kx_device_printer* pdev = make(kq_ppmraw_device, threads);
            ASSERT_NE(pdev, nullptr);
            expect_line(pdev, ref, y, "the first band loaded");
            const std::uint32_t raster = kx_device_raster(pdev, true);
            const int count = 2 * cthr_band;
            std::vector<std::uint8_t> out(std::size_t{raster} * count, 0);
            kx_get_bits_params params{};
            params.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                             GETBITS_RETURN_COPY | GETBITS_RETURN_POINTER | GETBITS_ALIGN_STANDARD |
                             GETBITS_OFFSET_0 | GETBITS_RASTER_SPECIFIED;
            params.data[0] = out.data();
            params.raster = raster;
            const kq_int_rect rect = {{0, y}, {cthr_width, y + count}};
            ASSERT_EQ(pdev->procs.get_bits_rectangle(pdev, &rect, &params, nullptr), 0);
            EXPECT_TRUE(params.options & GETBITS_RETURN_COPY);
            EXPECT_EQ(params.data[0], out.data());
            for (int k = 0; k < count; ++k) {
                const std::vector<std::uint8_t>& want = ref[static_cast<std::size_t>(y + k)];
                EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + std::ptrdiff_t{raster} * k))
                    << "line " << y + k;
            }
            EXPECT_EQ(clist_dev(pdev)->render_threads != nullptr, threads > 0);
            EXPECT_EQ(clist_finish_page(pdev, true), 0);
        }
    }
}

// One plane of the 24-bit page (its green bytes), asked for by selecting
// the plane: the band is then rendered as that plane alone.
int cthr_plane_line(kx_device_printer* pdev, int y, std::vector<std::uint8_t>* out) {
    out->assign(static_cast<std::size_t>(pdev->width) + 64, 0);
    kx_get_bits_params params{};
    params.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_PLANAR | GETBITS_SELECT_PLANES |
                     GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
    params.data[1] = out->data();
    const kq_int_rect rect = {{0, y}, {pdev->width, y + 1}};
    return pdev->procs.get_bits_rectangle(pdev, &rect, &params, nullptr);
}

// A request for one plane is served without the workers, by rendering the
// band as that plane into the device's buffer: the full-depth requests that
// follow in the same band must not take that buffer for the band, and a
// plane asked for in a band a worker rendered must not take the band's
// pixels for the plane.
TEST_F(ClistThreads, PlaneRequestsBetweenBandRequestsKeepEachOther) {
    const cthr_page ref = full_page(kq_ppmraw_device);
    const auto green_of = [&](int y) {
        std::vector<std::uint8_t> g(cthr_width);
        for (int x = 0; x < cthr_width; ++x) g[static_cast<std::size_t>(x)] = ref[static_cast<std::size_t>(y)][3 * x + 1];
        return g;
    };
    const auto expect_plane = [&](kx_device_printer* pdev, int y, const char* what) {
        std::vector<std::uint8_t> got;
        ASSERT_GE(cthr_plane_line(pdev, y, &got), 0) << what;
        const std::vector<std::uint8_t> want = green_of(y);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << what << ": plane line " << y << " differs";
    };
    kx_device_printer* pdev = make(kq_ppmraw_device, 2);
    ASSERT_NE(pdev, nullptr);
    expect_line(pdev, ref, 0, "band 0");
    ASSERT_NE(clist_dev(pdev)->render_threads, nullptr);
    // The plane of a line of the loaded band, then the band's pixels again.
    expect_plane(pdev, 1, "plane in the loaded band");
    expect_line(pdev, ref, 2, "band 0 after its plane");
    // The plane of the next band first, then its pixels.
    expect_plane(pdev, cthr_band + 1, "plane of band 1");
    expect_line(pdev, ref, cthr_band + 2, "band 1 after its plane");
    // A worker's band, then its plane.
    expect_line(pdev, ref, 2 * cthr_band, "band 2");
    expect_plane(pdev, 2 * cthr_band + 1, "plane of band 2");
    EXPECT_NE(clist_dev(pdev)->render_threads, nullptr);
}

// Many pages on one device, each read with its own number of threads (0 to
// 9) by requests in a random
// order: single lines with a pointer allowed, runs of lines over several
// bands, parts of lines, planes, and runs where a pointer or a copy will do;
// on some pages one band fails in its worker.  Every request that succeeds
// gives the page's pixels; one that fails gives the band's error.
TEST_F(ClistThreads, RandomRequestsOnManyPagesGiveThePageOrTheError) {
    for (const kx_device_printer* proto : {&kq_ppmraw_device, &kq_pbmraw_device}) {
        SCOPED_TRACE(proto->name);
        const bool rgb = proto == &kq_ppmraw_device;
        const cthr_page ref = full_page(*proto);
        kx_device_printer* pdev = make(*proto, 1);
        ASSERT_NE(pdev, nullptr);
        kx_device_clist* cdev = clist_dev(pdev);
        const std::uint32_t used = kx_device_raster(pdev, false);
        const std::uint32_t raster = kx_device_raster(pdev, true);
        const int bpp = rgb ? 3 : 0;   // bytes a pixel, 0: a bit
        const auto bytes_of = [&](int x) { return bpp ? x * bpp : x / 8; };
        std::mt19937 rng(rgb ? 77 : 78);
        const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        int failures_seen = 0, bad = 0;
        const int thread_counts[] = {1, 0, 2, 9, 3, 2};
        for (int page = 0; page < 6; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            if (page > 0) {
                ASSERT_EQ(clist_finish_page(pdev, true), 0);
                ASSERT_EQ(cdev->render_threads, nullptr);
                cthr_draw(pdev);
            }
            pdev->num_render_threads_requested = thread_counts[page];
            int y = pick(0, 1) ? 0 : cthr_height - 1;
            // The failing band is one the workers start on.
            const int failing = page % 3 == 2 ? y / cthr_band + (y == 0 ? 1 : -1) : -1;
            faults.step = failing >= 0 ? "render" : "";
            faults.index = failing;
            faults.code = -12;
            for (int r = 0; r < 30 && bad < 5; ++r) {
                // Mostly the next lines up or down, sometimes a jump.
                if (pick(0, 5) == 0) y = pick(0, cthr_height - 1);
                const int kind = r == 0 ? 0 : pick(0, rgb ? 3 : 2);
                const int count = kind == 0 ? 1 : std::min(pick(1, 3 * cthr_band), cthr_height - y);
                const int x0 = kind == 1 ? 8 * pick(0, cthr_width / 8 - 1) : 0;
                const int x1 = kind == 1 ? 8 * pick(x0 / 8 + 1, cthr_width / 8) : cthr_width;
                std::vector<std::uint8_t> buf(std::size_t{raster} * static_cast<std::size_t>(count) + 64, 0);
                kx_get_bits_params params{};
                int code = 0;
                const std::uint8_t* rows = buf.data();
                std::uint32_t row_bytes = raster;
                if (kind == 3) {   // one plane
                    params.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_PLANAR |
                                     GETBITS_SELECT_PLANES | GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD |
                                     GETBITS_OFFSET_0 | GETBITS_RASTER_STANDARD;
                    params.data[1] = buf.data();
                    const kq_int_rect rect = {{0, y}, {cthr_width, y + 1}};
                    code = pdev->procs.get_bits_rectangle(pdev, &rect, &params, nullptr);
                    if (code >= 0) {
                        for (int x = 0; x < cthr_width; ++x) {
                            if (buf[static_cast<std::size_t>(x)] != ref[static_cast<std::size_t>(y)][3 * x + 1]) {
                                ++bad;
                                ADD_FAILURE() << "plane of line " << y << " differs at " << x;
                                break;
                            }
                        }
                    }
                } else {
                    params.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                                     GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                                     GETBITS_RASTER_SPECIFIED;
                    if (kind != 1) params.options |= GETBITS_RETURN_POINTER;
                    params.data[0] = buf.data();
                    params.raster = raster;
                    const kq_int_rect rect = {{x0, y}, {x1, y + count}};
                    code = pdev->procs.get_bits_rectangle(pdev, &rect, &params, nullptr);
                    if (code >= 0 && !(params.options & GETBITS_RETURN_COPY)) {
                        rows = params.data[0];
                        row_bytes = raster;
                    }
                    for (int k = 0; code >= 0 && k < count; ++k) {
                        const std::uint8_t* got = rows + std::size_t{row_bytes} * static_cast<std::size_t>(k);
                        const std::vector<std::uint8_t>& want = ref[static_cast<std::size_t>(y + k)];
                        const int n = x1 == cthr_width ? static_cast<int>(used) - bytes_of(x0) : bytes_of(x1 - x0);
                        if (!std::equal(want.begin() + bytes_of(x0), want.begin() + bytes_of(x0) + n, got)) {
                            ++bad;
                            ADD_FAILURE() << "kind " << kind << " lines " << y << ".." << y + count - 1 << " x "
                                          << x0 << ".." << x1 << ": line " << y + k << " differs";
                            break;
                        }
                    }
                }
                if (code < 0) {
                    ++failures_seen;
                    EXPECT_EQ(code, -12) << "kind " << kind << " at line " << y;
                    EXPECT_GE(failing, 0) << "an error without a failing band";
                    if (failing < 0) ++bad;
                }
                y = std::clamp(y + (pick(0, 1) ? count : -count), 0, cthr_height - 1);
            }
        }
        EXPECT_GT(failures_seen, 0) << "some failing band was asked of a worker";
        EXPECT_EQ(clist_finish_page(pdev, true), 0);
        faults.step.clear();
    }
}

// Closing a device in the middle of a page joins and frees its workers.
TEST_F(ClistThreads, ClosingMidPageFreesTheWorkers) {
    kx_device_printer* pdev = make(kq_ppmraw_device, 4);
    ASSERT_NE(pdev, nullptr);
    line(pdev, 100);
    ASSERT_NE(clist_dev(pdev)->render_threads, nullptr);
    kq_closedevice(pdev);
    EXPECT_FALSE(prn_is_banded(pdev));
    // The fixture's leak check sees anything a worker left behind.
}

}  // namespace
}  // namespace corvane
