// Band lists read by worker threads while the reading thread allocates from
// the band-list memory, with band files plain and compressed, the band-list
// memory being the program's chunk allocator or a test memory over it: every
// page equals the full page, and the workers never call the band-list memory
// (which is not thread-safe) from their own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/clist/clist_device.h"
#include "base/clist/clist_memfile.h"
#include "base/clist/clist_threads.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pnm/pnm_device.h"
#include "base/devices/printer.h"
#include "base/image/image_client.h"
#include "base/image/image_types.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/testing/refusing_memory.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// The size fixes how bands fall: heights of 7, 64 and 200 cut 1200 lines into 172, 19 and 6 bands,
// and the last band is short for the first two (3 and 48 lines).
constexpr int ctm_width = 640;
constexpr int ctm_height = 1200;

// Many fills and glyph-like masks, so that the band files run over several
// blocks.
void ctm_draw(kx_device* dev) {
    const bool color = dev->color_info.num_components == 3;
    // A failing ASSERT leaves just this helper: make still returns the device, and the test goes
    // on with the failure recorded.
    ASSERT_GE(dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, color ? 0xffffff : 0), 0);
    // The fixed seed makes the drawing repeatable, so the full page and the banded pages receive
    // the same calls and can be compared byte for byte.
    std::mt19937 rng(77);
    // 16 rows of 4 bytes; copy_mono below uses at most the first 24 of each row's 32 bits.
    std::vector<std::uint8_t> glyph(4 * 16);
    for (std::size_t i = 0; i < glyph.size(); ++i) glyph[i] = static_cast<std::uint8_t>(rng());
    for (int i = 0; i < 3000; ++i) {
        const int x = static_cast<int>(rng() % (ctm_width - 10));
        const int y = static_cast<int>(rng() % (ctm_height - 10));
        const int w = 1 + static_cast<int>(rng() % 120);
        const int h = 1 + static_cast<int>(rng() % 90);
        const kx_color_index c = color ? rng() & 0xffffff : rng() & 1;
        // x can reach 629 and y 1189, so the size is cut at the page edge: x = 600 with w = 120
        // draws 40 pixels.
        ASSERT_GE(dev->procs.fill_rectangle(dev, x, y, std::min(w, ctm_width - x), std::min(h, ctm_height - y), c), 0);
        ASSERT_GE(dev->procs.copy_mono(dev, glyph.data(), 0, 4, kx_no_bitmap_id, x, y, std::min(24, ctm_width - x),
                                       std::min(16, ctm_height - y), kx_no_color_index,
                                       color ? (rng() & 0xffffff) : 1),
                  0);
    }
}

// Sampled gray and RGB images over the whole page, drawn through a
// graphics state: the band list keeps them as images, so their colours are
// converted when the bands render.
int ctm_draw_images(kq_memory_t* mem, kx_device* dev) {
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs) return kq_error_vmerror;
    // A failure in one of these calls skips the remaining steps and the loop, and still reaches
    // the release of the state at the end.
    int code = kqicc_init_iccmanager(pgs);
    if (code >= 0) code = kq_setdevice(pgs, dev);
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    if (code >= 0) code = kq_setmatrix(pgs, &identity);
    std::mt19937 rng(11);
    for (int i = 0; i < 60 && code >= 0; ++i) {
        const bool rgb = i % 2 != 0;
        kq_color_space* pcs = rgb ? kq_cspace_new_DeviceRGB(mem) : kq_cspace_new_DeviceGray(mem);
        if (!pcs) return kq_error_vmerror;
        const int w = 20 + static_cast<int>(rng() % 100), h = 10 + static_cast<int>(rng() % 60);
        // Tops are spread evenly down the page and the image stays inside it: with h = 10, the
        // last one (i = 59) starts at 59 * 1190 / 60 = 1170 and ends at 1180.
        const int x = static_cast<int>(rng() % (ctm_width - w)), y = (i * (ctm_height - h)) / 60;
        kq_image1_t im;
        kq_image_t_init(&im, pcs);
        im.Width = w;
        im.Height = h;
        im.BitsPerComponent = 8;
        // The matrix maps page to image coordinates, hence the negative offsets: for an image at
        // (100, 50), page point (100, 50) becomes sample (0, 0).
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, static_cast<float>(-x), static_cast<float>(-y)};
        // At 8 bits per component the rows need no padding: an RGB image 20 wide takes 60 bytes a
        // row.
        std::vector<std::uint8_t> samples(static_cast<std::size_t>(w) * h * (rgb ? 3 : 1));
        for (std::uint8_t& b : samples) b = static_cast<std::uint8_t>(rng());
        kq_image_enum* ie = kq_image_enum_alloc(mem, "test image");
        code = ie ? kq_image_init(ie, &im, false, pgs) : kq_error_vmerror;
        if (code >= 0) {
            std::uint32_t used = 0;
            code = kq_image_next(ie, samples.data(), static_cast<std::uint32_t>(samples.size()), &used);
            const int end = kq_image_cleanup_and_free_enum(ie, pgs);
            // The clean-up runs even when the data call failed; the earlier error wins, and the
            // clean-up's own code counts just when there was none.
            code = code < 0 ? code : end;
        }
        rc_decrement_cs(pcs, "test image");
    }
    kq_state_free_chain(pgs);
    return code;
}

// Sets the global compression threshold for one scope. `saved` is initialised before the
// constructor body overwrites the global, and the destructor puts it back even when an ASSERT
// returns early.
struct ctm_threshold_guard {
    std::int64_t saved = memfile_compress_threshold;
    explicit ctm_threshold_guard(std::int64_t value) { memfile_compress_threshold = value; }
    ~ctm_threshold_guard() { memfile_compress_threshold = saved; }
};

// Holds the devices that make creates, so that TearDown can close those a test left open,
// including after a failed ASSERT.
class ClistThreadMemory : public testing::env_fixture {
protected:
    void SetUp() override { ASSERT_EQ(kq_iodev_init(env.mem()), 0); }
    void TearDown() override {
        for (kx_device* d : devices) {
            // ymin is negative until reading starts (clist_get_bits_rect_mt sets up the workers on
            // that condition), so this ends just the pages that were being read.
            if (prn_is_banded(prn_dev(d)) && clist_dev(d)->ymin >= 0) clist_finish_page(d, true);
            kq_closedevice(d);
            kx_device_retain(d, false);
        }
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }

    // Opens a device and draws its page, ready for reading. A negative `threads` gives a full-page
    // bitmap and ignores band_height; zero or more forces banding. The device is registered before
    // it is opened, so TearDown covers later failures too.
    kx_device_printer* make(const kx_device_printer& proto, int threads, int band_height,
                            kq_memory_t* bandlist_memory = nullptr, bool images = false) {
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &proto, env.mem()), 0);
        if (!d) return nullptr;
        devices.push_back(d);
        kx_device_printer* pdev = prn_dev(d);
        pdev->bandlist_memory = bandlist_memory;
        kx_device_set_resolution(d, 100, 100);
        kx_device_set_width_height(d, ctm_width, ctm_height);
        if (threads >= 0) {
            pdev->space_params.banding_type = kx_banding_always;
            pdev->space_params.BandHeight = band_height;
            // An upper limit: setup_render_threads lowers it to the number of bands, and fewer
            // workers may start.
            pdev->num_render_threads_requested = threads;
        } else {
            // Far above the 640 * 1200 * 3 = 2304000 bytes of an RGB page, so the page needs no
            // bands.
            pdev->space_params.MaxBitmap = 100000000;
        }
        std::strcpy(pdev->fname, "nul:");
        EXPECT_EQ(kq_opendevice(d), 1);
        if (images) {
            // The images leave gaps, so the page gets a white ground first; ctm_draw paints its
            // own.
            EXPECT_GE(d->procs.fill_rectangle(d, 0, 0, d->width, d->height, 0xffffff), 0);
            EXPECT_EQ(ctm_draw_images(env.mem(), d), 0) << env.err();
        } else {
            ctm_draw(d);
        }
        return pdev;
    }

    // Reads one scan line. The buffer starts zeroed, so bytes that a read leaves untouched compare
    // equal between two devices.
    static std::vector<std::uint8_t> line(kx_device_printer* pdev, int y) {
        std::vector<std::uint8_t> buf(kx_device_raster(pdev, false));
        EXPECT_GE(kdev_prn_get_bits(pdev, y, buf.data(), nullptr), 0) << "line " << y;
        return buf;
    }

    std::vector<kx_device*> devices;
};

// Pages read with threads, from the top and from the bottom, with plain and
// compressed band files, while the reading thread allocates from the
// band-list memory as a driver would: the chunk allocator of the program,
// or a test memory over it.
TEST_F(ClistThreadMemory, ThreadsReadingPlainAndCompressedBandFilesLeaveTheMemoryWhole) {
    std::vector<std::vector<std::uint8_t>> ref(ctm_height);
    {
        kx_device_printer* full = make(kq_ppmraw_device, -1, 0);
        ASSERT_NE(full, nullptr);
        ASSERT_FALSE(prn_is_banded(full));
        for (int y = 0; y < ctm_height; ++y) ref[static_cast<std::size_t>(y)] = line(full, y);
    }
    std::mt19937 rng(5);
    std::vector<std::uint32_t> sizes;
    testing::refusing_memory refusing{};
    testing::refusing_memory_init(&refusing, env.mem(), &sizes);
    struct row {
        bool refusing;
        bool compressed;
        int band_height;
        int threads;
        bool upwards;
    } const table[] = {
        {false, false, 7, 3, false},  {false, false, 64, 8, true},  {false, true, 7, 8, true},
        {false, true, 64, 1, false},  {false, true, 200, 4, false}, {true, false, 7, 8, false},
        {true, false, 64, 3, true},   {true, true, 7, 3, false},    {true, true, 64, 8, true},
        {true, true, 200, 1, true},
    };
    for (const row& r : table) {
        SCOPED_TRACE(std::string(r.refusing ? "test memory" : "chunk memory") + (r.compressed ? ", compressed" : "") +
                     ", bands of " + std::to_string(r.band_height) + ", threads " + std::to_string(r.threads) +
                     (r.upwards ? ", upwards" : ", downwards"));
        // Must precede make, which writes the band files while drawing. Plain rows assign the
        // threshold its current value, leaving it unchanged.
        ctm_threshold_guard low(r.compressed ? 0 : memfile_compress_threshold);
        kq_memory_t* bandlist = r.refusing ? static_cast<kq_memory_t*>(&refusing) : env.mem();
        kx_device_printer* pdev = make(kq_ppmraw_device, r.threads, r.band_height, bandlist);
        ASSERT_NE(pdev, nullptr);
        ASSERT_TRUE(prn_is_banded(pdev));
        int differing = 0;
        std::vector<void*> held;
        for (int k = 0; k < ctm_height; ++k) {
            const int y = r.upwards ? ctm_height - 1 - k : k;
            held.push_back(kq_alloc_bytes(bandlist, 1 + rng() % 3000, "test driver"));
            if (held.size() > 40) {
                // A random block is freed, not the oldest, so holes open among the live blocks; at
                // most 40 remain held after each line.
                const std::size_t i = rng() % held.size();
                kq_free_object(bandlist, held[i], "test driver");
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // Mismatches are all counted, but just the first three are reported by line.
            if (line(pdev, y) != ref[static_cast<std::size_t>(y)] && ++differing <= 3) ADD_FAILURE() << "line " << y;
        }
        for (void* p : held) kq_free_object(bandlist, p, "test driver");
        EXPECT_EQ(differing, 0);
        // Worker set-up can fail quietly and leave the page to be rendered on one thread, with the
        // right pixels. This shows that workers really ran, and it has to be read before the
        // tear-down resets the count to 0.
        EXPECT_GT(clist_dev(pdev)->num_render_threads, 0);
        EXPECT_EQ(memfile_is_compressed(static_cast<const MEMFILE*>(clist_dev(pdev)->page_info.cfile)), r.compressed);
        EXPECT_EQ(clist_finish_page(pdev, true), 0);
        // The band-list memory is not thread-safe: the workers kept away.
        EXPECT_EQ(refusing.foreign_calls, 0);
        kq_closedevice(pdev);
        kx_device_retain(pdev, false);
        // The device is already closed and released; left in the list, it would be closed again by
        // TearDown.
        devices.erase(std::find(devices.begin(), devices.end(), static_cast<kx_device*>(pdev)));
    }
    // Failed worker set-up prints a message even where it returns 0, so the error output must stay
    // empty.
    EXPECT_EQ(env.err(), "");
}

// Colour images converted by the workers, which share the band list's
// colour links, while the reading thread allocates from the band-list memory
// (a test memory that counts calls from other threads).
TEST_F(ClistThreadMemory, ImagesConvertedByWorkersEqualTheFullPage) {
    std::vector<std::vector<std::uint8_t>> ref(ctm_height);
    {
        kx_device_printer* full = make(kq_ppmraw_device, -1, 0, nullptr, true);
        ASSERT_NE(full, nullptr);
        for (int y = 0; y < ctm_height; ++y) ref[static_cast<std::size_t>(y)] = line(full, y);
    }
    std::mt19937 rng(9);
    std::vector<std::uint32_t> sizes;
    testing::refusing_memory refusing{};
    testing::refusing_memory_init(&refusing, env.mem(), &sizes);
    // Bands of 32 lines make 38 bands, the last of 16 lines. With 8 workers, bands 0 to 7 start
    // together, and taking band 0 sends its worker to band 8.
    for (const int threads : {2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        kx_device_printer* pdev = make(kq_ppmraw_device, threads, 32, &refusing, true);
        ASSERT_NE(pdev, nullptr);
        ASSERT_TRUE(prn_is_banded(pdev));
        int differing = 0;
        std::vector<void*> held;
        for (int y = 0; y < ctm_height; ++y) {
            held.push_back(kq_alloc_bytes(&refusing, 1 + rng() % 3000, "test driver"));
            if (held.size() > 40) {
                const std::size_t i = rng() % held.size();
                kq_free_object(&refusing, held[i], "test driver");
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (line(pdev, y) != ref[static_cast<std::size_t>(y)] && ++differing <= 3) ADD_FAILURE() << "line " << y;
        }
        for (void* p : held) kq_free_object(&refusing, p, "test driver");
        EXPECT_EQ(differing, 0);
        EXPECT_GT(clist_dev(pdev)->num_render_threads, 0);
        EXPECT_EQ(clist_finish_page(pdev, true), 0);
        // The workers' copies share the device's icc_cache_cl, so this also covers allocations
        // made while they convert colours.
        EXPECT_EQ(refusing.foreign_calls, 0);
    }
    EXPECT_EQ(env.err(), "");
}

}  // namespace
}  // namespace corvane
