// Every raster file and printer device of the device list writes the same
// file, byte for byte, when its page is banded and rendered on one thread or
// on four rendering threads as when it is one full page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/clist/clist_threads.h"
#include "base/device/device_mgmt.h"
#include "base/devices/file_device_fixture.h"
#include "base/devices/tiff/tiff_common.h"

namespace corvane {
namespace {

// Draws the same page on a device three times, as a full page, in bands on one thread and in bands
// with four rendering threads, and compares the bytes of the files written. The test finds each
// device by name and passes its prototype to page(), which sets size and banding, opens the
// device, draws and outputs the page. The global tiff_stamp is replaced while a test runs, so that
// the time of writing cannot make two files differ.
void cthrdev_fixed_time(std::tm* out) {
    *out = std::tm{};
    // Years count from 1900 and months from 0, but days from 1.
    out->tm_year = 126;
    out->tm_mon = 0;
    out->tm_mday = 2;
    out->tm_hour = 3;
    out->tm_min = 4;
    out->tm_sec = 5;
}

// Colour indices of a few colours in the device's own colour model.
std::vector<kx_color_index> cthrdev_inks(kx_device* dev) {
    std::vector<kx_color_index> inks;
    const int n = dev->color_info.num_components;
    for (int k = 0; k < 6; ++k) {
        kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        // Levels are 0 to 4 steps of 0x3fff, at most 0xfffc. For k = 1 the first three components
        // get 2, 0 and 3 steps; k = 5 repeats k = 0, so two of the six entries are equal.
        for (int i = 0; i < n && i < KX_DEVICE_COLOR_MAX_COMPONENTS; ++i)
            cv[i] = static_cast<kx_color_value>(((k * 7 + i * 3) % 5) * 0x3fff);
        inks.push_back(dev->procs.encode_color(dev, cv));
    }
    return inks;
}

class ClistThreadsDevices : public testing::file_device_fixture {
protected:
    void SetUp() override {
        file_device_fixture::SetUp();
        // Must come before the assignments below, or TearDown would put the test's own stamp back.
        saved_stamp = tiff_stamp;
        tiff_stamp.local_time = cthrdev_fixed_time;
        tiff_stamp.software = "bandtest";
    }
    void TearDown() override {
        tiff_stamp = saved_stamp;
        file_device_fixture::TearDown();
    }

    // The file of one page: threads < 0 full page, else banded (16-line
    // bands) with that many rendering threads.
    std::string page(const kx_device& proto, int threads, const std::string& file) {
        kx_device_printer* pdev = make(proto, file);
        if (!pdev) return {};
        if (std::strncmp(proto.name, "cljet", 5) == 0) {
            // Known paper sizes only: letter at 75 dpi.
            EXPECT_GE(plist(env.mem()).floats("HWResolution", 75, 75).put(pdev), 0);
        } else {
            EXPECT_GE(put_size(330, 210, proto.HWResolution[0]), 0);
        }
        // The banding settings go in before kq_opendevice; the checks after it confirm the layout
        // that was chosen.
        pdev->space_params.banding_type = threads < 0 ? kx_banding_never : kx_banding_always;
        pdev->space_params.BandHeight = threads < 0 ? 0 : 16;
        pdev->num_render_threads_requested = std::max(threads, 0);
        EXPECT_GE(kq_opendevice(pdev), 0);
        EXPECT_EQ(prn_is_banded(pdev), threads >= 0);
        if (threads >= 0) {
            // Holds for 0 threads too: the single-threaded banded page enters through the same
            // procedure.
            EXPECT_EQ(pdev->procs.get_bits_rectangle, clist_get_bits_rect_mt);
        }
        kx_device* d = pdev;
        const std::vector<kx_color_index> inks = cthrdev_inks(d);
        kx_color_value white[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        // White is full light in an additive model; otherwise it is no ink, the zeros already
        // there.
        if (d->color_info.polarity == kx_cinfo_polarity_additive)
            for (kx_color_value& v : white) v = 0xffff;
        EXPECT_GE(d->procs.fill_rectangle(d, 0, 0, d->width, d->height, d->procs.encode_color(d, white)), 0);
        for (int i = 0; i < 24; ++i) {
            EXPECT_GE(d->procs.fill_rectangle(d, (37 * i) % 300, 9 * i, 25 + (11 * i) % 60, 13,
                                              inks[static_cast<std::size_t>(i) % inks.size()]),
                      0);
        }
        std::uint8_t glyph[2 * 12];
        for (int y = 0; y < 12; ++y) {
            glyph[2 * y] = static_cast<std::uint8_t>(0x81 | (1 << (y % 7)));
            glyph[2 * y + 1] = static_cast<std::uint8_t>(0xf0 >> (y % 4));
        }
        for (int i = 0; i < 30; ++i)
            EXPECT_GE(d->procs.copy_mono(d, glyph, 0, 2, 99, 10 * i, 7 * i, 16, 12, kx_no_color_index,
                                         inks[static_cast<std::size_t>(i + 1) % inks.size()]),
                      0);
        EXPECT_GE(d->procs.output_page(d, 1, 1), 0);
        return finish(file);
    }

    tiff_writer_stamp saved_stamp{};
};

// "bmpsep8" reads its banded page one plane at a time (the single-plane
// path, which does not use the threads).
TEST_F(ClistThreadsDevices, BandedPagesWithAndWithoutThreadsWriteTheFullPagesFile) {
    const char* const names[] = {
        "pbmraw",   "pgmraw",  "ppmraw",   "png16m",     "pngmono",    "bmpmono",    "bmp16m",
        "pcxmono",  "pcxgray", "pcxcmyk",  "bitrgb",     "bitcmyk",    "bitrgbtags", "tiffcrle", "tiffg3",
        "tiffg32d", "tiffg4",  "tifflzw",  "tiffpack",   "tiffgray",   "tiffscaled", "tiff12nc", "tiff24nc",
        "jpeg",     "ljet4",   "djet500",  "cljet5pr",   "cljet5c",    "bmpsep8",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const kx_device* proto = nullptr;
        for (int i = 0; kq_getdevice(i); ++i) {
            if (std::strcmp(kq_getdevice(i)->name, name) == 0) proto = kq_getdevice(i);
        }
        ASSERT_NE(proto, nullptr) << "in the device list";
        env.clear_output();
        const std::string whole = page(*proto, -1, path("whole"));
        const std::string one = page(*proto, 0, path("banded"));
        const std::string four = page(*proto, 4, path("threads"));
        // page() returns an empty string when no device could be made, and three empty strings
        // would compare equal.
        EXPECT_GT(whole.size(), 0u);
        EXPECT_TRUE(one == whole) << "banded on one thread: " << one.size() << " bytes, whole " << whole.size();
        EXPECT_TRUE(four == whole) << "four threads: " << four.size() << " bytes, whole " << whole.size();
        // Failed thread set-up falls back to one thread and can still write the right file, so
        // only the message shows it.
        EXPECT_EQ(env.err().find("not started"), std::string::npos) << env.err();
    }
}

}  // namespace
}  // namespace corvane
