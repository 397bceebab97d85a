#include <gtest/gtest.h>

#include <cstring>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_mgmt_test_support.h"
#include "base/device/mem_device.h"
#include "base/device/null_device.h"
#include "base/path/path.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::as_raster;
using testing::make_test_raster_proto;

// Erases and outputs are counted through the slots of the test device.
int g_fillpages = 0;
kx_color_index g_fill_color = 0;
int g_copies = -1;
int g_closes = 0;

int counting_close(kx_device* dev) {
    ++g_closes;
    return testing::trd_close(dev);
}

int counting_fillpage(kx_device*, kq_imager_state*, const kx_device_color* pdc) {
    ++g_fillpages;
    g_fill_color = pdc->colors.pure.color;
    return 0;
}

int g_fills = 0;
bool g_fill_before_output = false;
int counting_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_fill_params* params,
                       const kx_device_color* pdc, const clip_path* pcpath) {
    ++g_fills;
    return kx_default_fill_path(dev, pis, ppath, params, pdc, pcpath);
}

int counting_output_page(kx_device* dev, int num_copies, int flush) {
    g_fill_before_output = g_fills > 0;
    g_copies = num_copies;
    return kx_finish_output_page(dev, num_copies, flush);
}

testing::test_raster_device page_proto() {
    testing::test_raster_device p = make_test_raster_proto("page", 8, 8, 72, 1);
    p.procs.fillpage = counting_fillpage;
    p.procs.output_page = counting_output_page;
    p.procs.close_device = counting_close;
    p.procs.fill_path = counting_fill_path;
    return p;
}

class StateDevices : public testing::env_fixture {
protected:
    void SetUp() override {
        g_fillpages = 0;
        g_fills = 0;
        g_fill_before_output = false;
        g_copies = -1;
        g_closes = 0;
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        const testing::test_raster_device proto = page_proto();
        ASSERT_EQ(kq_copydevice(&dev, &proto, env.mem()), 0);
    }
    void TearDown() override {
        kq_state_free(pgs);
        if (dev) kx_device_retain(dev, false);
        env_fixture::TearDown();
    }
    kq_state* pgs = nullptr;
    kx_device* dev = nullptr;
};

TEST_F(StateDevices, SetdeviceOpensAndErasesOnlyAClosedDevice) {
    EXPECT_TRUE(kq_is_null_device(kq_currentdevice(pgs)));
    EXPECT_EQ(kq_setdevice(pgs, dev), 0);
    EXPECT_EQ(kq_currentdevice(pgs), dev);
    EXPECT_EQ(dev->is_open, 1);
    EXPECT_EQ(dev->rc.ref_count, 2);  // the owner and the state
    EXPECT_EQ(g_fillpages, 1);
    EXPECT_EQ(g_fill_color, 1u);      // white on a 1-bit gray device
    // Installed again while open: no erase.
    EXPECT_EQ(kq_setdevice(pgs, dev), 0);
    EXPECT_EQ(g_fillpages, 1);
    EXPECT_EQ(kq_setdevice_no_erase(pgs, dev), 0);
    EXPECT_EQ(as_raster(dev)->opens, 1);

    // The null device takes its place; the device stays open for its owner.
    EXPECT_EQ(kq_nulldevice(pgs), 0);
    kx_device* null_dev = kq_currentdevice(pgs);
    EXPECT_TRUE(kq_is_null_device(null_dev));
    EXPECT_EQ(dev->rc.ref_count, 1);
    EXPECT_EQ(dev->is_open, 1);
    EXPECT_EQ(kq_nulldevice(pgs), 0);
    EXPECT_EQ(kq_currentdevice(pgs), null_dev);  // left in place
}

TEST_F(StateDevices, NoEraseReportsOpeningAndTheLastHolderCloses) {
    EXPECT_EQ(kq_setdevice_no_erase(pgs, dev), 1);
    EXPECT_EQ(g_fillpages, 0);
    // Once the state holds the only reference, replacing the device closes
    // and frees it.
    kx_device_retain(dev, false);
    EXPECT_EQ(dev->rc.ref_count, 1);
    dev = nullptr;
    EXPECT_EQ(kq_nulldevice(pgs), 0);
    EXPECT_EQ(g_closes, 1);  // closed before it was freed (the leak check sees the free)
}

TEST_F(StateDevices, AFailingOpenLeavesTheStateAlone) {
    kx_device* before = kq_currentdevice(pgs);
    as_raster(dev)->open_result = kq_error_ioerror;
    EXPECT_EQ(kq_setdevice(pgs, dev), kq_error_ioerror);
    EXPECT_EQ(kq_currentdevice(pgs), before);
    EXPECT_EQ(dev->is_open, 0);
    EXPECT_EQ(dev->rc.ref_count, 1);
    EXPECT_EQ(g_fillpages, 0);
}

TEST_F(StateDevices, OutputPageCountsPagesAndHonoursIgnoreNumCopies) {
    ASSERT_EQ(kq_setdevice(pgs, dev), 0);
    EXPECT_EQ(kq_output_page(pgs, 3, 1), 0);
    EXPECT_EQ(g_copies, 3);
    EXPECT_EQ(dev->PageCount, 3);
    dev->IgnoreNumCopies = 1;
    EXPECT_EQ(kq_output_page(pgs, 3, 1), 0);
    EXPECT_EQ(g_copies, 1);
    EXPECT_EQ(kq_copypage(pgs), 0);
    EXPECT_EQ(dev->PageCount, 5);
}

// The erase goes through kq_erasepage: the state must come back with
// exactly the levels it had, and the device with one reference per holder,
// whether the state had a saved level or not.
TEST_F(StateDevices, SetdeviceErasesAndLeavesTheChainAsItWas) {
    for (const bool with_level : {false, true}) {
        SCOPED_TRACE(with_level ? "one saved level" : "bottom level");
        if (with_level) {
            ASSERT_EQ(kq_gsave(pgs), 0);
        }
        kq_state* const saved = pgs->saved;
        kq_color_space* const space = pgs->color[0].color_space;
        const int level = pgs->level;
        const int refs_before = dev->rc.ref_count;
        g_fillpages = 0;
        ASSERT_EQ(kq_setdevice(pgs, dev), 0);
        EXPECT_EQ(g_fillpages, 1);
        EXPECT_EQ(g_fill_color, 1u);   // white on a 1-bit gray device
        EXPECT_EQ(pgs->saved, saved);
        EXPECT_EQ(pgs->level, level);
        EXPECT_EQ(pgs->color[0].color_space, space);
        EXPECT_EQ(dev->rc.ref_count, refs_before + 1);   // the state's own
        // Back to the null device (which leaves the owner's device open);
        // closed again for the next round.
        ASSERT_EQ(kq_nulldevice(pgs), 0);
        EXPECT_EQ(dev->rc.ref_count, refs_before);
        ASSERT_EQ(kq_closedevice(dev), 0);
    }
    ASSERT_EQ(kq_grestore_only(pgs), 0);
    EXPECT_EQ(pgs->saved, nullptr);
}

// Output runs an empty fill first, so that pending drawing reaches the
// device; the state (path, colour, levels) is untouched.
TEST_F(StateDevices, OutputPageFlushesWithAnEmptyFillFirst) {
    ASSERT_EQ(kq_setdevice(pgs, dev), 0);
    ASSERT_EQ(kq_moveto(pgs, 1, 1), 0);
    ASSERT_EQ(kq_lineto(pgs, 5, 5), 0);
    kx_device_color* const dc = pgs->color[0].device_color;
    set_nonclient_dev_color(dc, 0);
    kq_color_space* const space = pgs->color[0].color_space;
    const int refs = dev->rc.ref_count;
    g_fills = 0;
    ASSERT_EQ(kq_output_page(pgs, 2, 1), 0);
    EXPECT_EQ(g_fills, 1);
    EXPECT_TRUE(g_fill_before_output);
    EXPECT_EQ(g_copies, 2);
    EXPECT_EQ(pgs->saved, nullptr);
    EXPECT_FALSE(kx_path_is_null(pgs->path));
    EXPECT_EQ(pgs->color[0].color_space, space);
    EXPECT_EQ(pgs->color[0].device_color->colors.pure.color, 0u);
    EXPECT_EQ(dev->rc.ref_count, refs);
}

TEST_F(StateDevices, AMemoryDeviceDrawsForTheDeviceBelowIt) {
    ASSERT_EQ(kq_setdevice(pgs, dev), 0);
    kx_device_memory* first = nullptr;
    kx_device_memory* second = nullptr;
    ASSERT_EQ(kq_make_mem_mono_device_with_copydevice(&first, env.mem(), nullptr), 0);
    ASSERT_EQ(kq_make_mem_mono_device_with_copydevice(&second, env.mem(), nullptr), 0);
    first->width = second->width = 8;
    first->height = second->height = 8;
    first->bitmap_allocator = second->bitmap_allocator = env.mem();  // rasters of their own
    ASSERT_GE(kq_setdevice_no_erase(pgs, first), 0);
    EXPECT_EQ(first->target, dev);
    // Installed over a memory device, the new one skips to the page device.
    ASSERT_GE(kq_setdevice_no_erase(pgs, second), 0);
    EXPECT_EQ(second->target, dev);
    ASSERT_EQ(kq_setdevice_no_erase(pgs, dev), 0);
    kx_device_retain(first, false);
    kx_device_retain(second, false);
}

// Opens a memory device and paints its whole page black.
int open_black(kx_device* dev) {
    const int code = mem_open(dev);
    if (code < 0) return code;
    const kx_color_value black[3] = {0, 0, 0};
    return dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height,
                                     dev->procs.map_rgb_color(dev, black));
}

// Through the library's own memory device: erasing on setdevice whitens the
// page (black when opened), and rows read back through the bit-retrieval
// defaults show it.
TEST_F(StateDevices, ErasingAMemoryDevicePage) {
    kx_device_memory* mem = nullptr;
    ASSERT_EQ(kq_make_mem_mono_device_with_copydevice(&mem, env.mem(), nullptr), 0);
    mem->procs.open_device = open_black;
    mem->width = 70;
    mem->height = 3;
    mem->bitmap_allocator = env.mem();
    ASSERT_EQ(kq_setdevice(pgs, mem), 0);
    const kx_color_value white[3] = {65535, 65535, 65535};
    const auto white_bits = mem->procs.map_rgb_color(mem, white) ? 0xff : 0x00;
    std::uint8_t row[16];
    for (int y = 0; y < 3; ++y) {
        std::memset(row, 0x5a, sizeof row);
        ASSERT_EQ(mem->procs.get_bits(mem, y, row, nullptr), 0);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(row[i], white_bits) << y << "," << i;
        EXPECT_EQ(row[8] & 0xfc, white_bits & 0xfc);  // pixels 64..69
    }
    ASSERT_EQ(kq_nulldevice(pgs), 0);
    kx_device_retain(mem, false);
}

}  // namespace
}  // namespace corvane
