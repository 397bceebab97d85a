// The band files of HP-GL/2 plots and clipped PCL rectangles: with paths
// recorded as paths they are smaller than with path recording off (the ','
// debug switch, which sends the fill engine's rectangles and trapezoids).
// Both sizes are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clist/clist_device.h"
#include "base/core/diag.h"
#include "base/devices/printer.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

// Band-file bytes (block file + command file) of every page printed.
std::vector<long long> g_band_file_bytes;

int band_files_print_page(kx_device_printer* pdev, std::FILE*)
{
    if (!prn_is_banded(pdev)) {
        g_band_file_bytes.push_back(-1);
        return 0;
    }
    kx_device_clist* cdev = clist_dev(pdev);
    const std::int64_t blocks = clist_data_size(cdev, 0), commands = clist_data_size(cdev, 1);
    g_band_file_bytes.push_back(blocks < 0 || commands < 0 ? -1 : blocks + commands);
    return 0;
}

const kx_device_printer band_files_proto = kx_make_prn_prototype(
    sizeof(kx_device_printer), "bandfiles", 2550, 3300, 300, 300,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(band_files_print_page));
const kx_device* const band_files_devices[] = {&band_files_proto, nullptr};

class pcl_band_files_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        devices = band_files_devices;
    }
    void TearDown() override
    {
        kq_debug_set_flags(",", false);
        pcl_driver_fixture::TearDown();
    }
    // Band-file bytes of each page of the job, banded in 64-line bands.
    std::vector<long long> sizes(const std::string& job, bool paths)
    {
        g_band_file_bytes.clear();
        std::vector<std::string> options = {"-sDEVICE=bandfiles", "-dMaxBitmap=10000", "-dBandHeight=64",
                                            "-sOutputFile=/dev/null"};
        if (!paths)
            options.push_back("-Z,");
        EXPECT_EQ(run_job(job, options), 0);
        kq_debug_set_flags(",", false);
        return g_band_file_bytes;
    }
};

std::string band_files_job(const char* name)
{
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(pcl_band_files_test, PathsMakeSmallerBandFilesThanTrapezoids)
{
    for (const char* name : {"hpgl_plot.pcl", "clipped_rects.pcl", "hpgl_hatch.pcl"}) {
        SCOPED_TRACE(name);
        const std::string job = band_files_job(name);
        ASSERT_FALSE(job.empty());
        const std::vector<long long> with = sizes(job, true), without = sizes(job, false);
        ASSERT_FALSE(with.empty());
        ASSERT_EQ(with.size(), without.size());
        for (std::size_t page = 0; page < with.size(); ++page) {
            std::printf("%s page %zu: band files %lld bytes with path recording, %lld bytes without (',')\n", name,
                        page + 1, with[page], without[page]);
            EXPECT_GT(with[page], 0);
            EXPECT_LT(with[page], without[page]) << "page " << page + 1;
        }
    }
}

}  // namespace
}  // namespace corvane::testing
