// The band files of HP-GL/2 plots and clipped PCL rectangles with paths
// recorded as paths and with path recording off (the ',' debug switch,
// which sends the fill engine's rectangles and trapezoids): both sizes are
// printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clist/clist_device.h"
#include "base/clist/clist_read.h"
#include "base/core/diag.h"
#include "base/devices/pnm/pnm_device.h"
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
    // The page's last commands reach the band files when the page ends.
    if (clist_close_writer_and_init_reader(cdev) < 0) {
        g_band_file_bytes.push_back(-1);
        return 0;
    }
    const std::int64_t blocks = clist_data_size(cdev, 0), commands = clist_data_size(cdev, 1);
    g_band_file_bytes.push_back(blocks < 0 || commands < 0 ? -1 : blocks + commands);
    return 0;
}

// "pbmraw" whose pages are only measured.
const pbm_printer& band_files_proto()
{
    static const pbm_printer proto = [] {
        pbm_printer p = kq_pbmraw_device;
        p.name = "bandfiles";
        p.printer_procs.print_page = band_files_print_page;
        return p;
    }();
    return proto;
}

class pcl_band_files_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(nullptr);   // the interpreter's own modules: it draws
        band_files_devices[0] = &band_files_proto();
        devices = band_files_devices;
    }
    const kx_device* band_files_devices[2] = {nullptr, nullptr};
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
        EXPECT_EQ(run_job(job, options), 0) << env.err();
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
    // HP-GL/2 plots (vectors, arcs, wide pens, hatching) are smaller as
    // paths.  PCL rectangles in a picture frame are not: a rectangle is one
    // short command either way, and its path is longer; both are printed.
    const struct {
        const char* name;
        bool smaller_with_paths;
    } jobs[] = {{"hpgl_plot.pcl", true}, {"hpgl_hatch.pcl", true}, {"clipped_rects.pcl", false}};
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.name);
        const std::string job = band_files_job(j.name);
        ASSERT_FALSE(job.empty());
        const std::vector<long long> with = sizes(job, true), without = sizes(job, false);
        ASSERT_FALSE(with.empty());
        ASSERT_EQ(with.size(), without.size());
        for (std::size_t page = 0; page < with.size(); ++page) {
            std::printf("%s page %zu: band files %lld bytes with path recording, %lld bytes without (',')\n",
                        j.name, page + 1, with[page], without[page]);
            EXPECT_GT(with[page], 0);
            EXPECT_GT(without[page], 0);
            if (j.smaller_with_paths) {
                EXPECT_LT(with[page], without[page]) << "page " << page + 1;
            }
        }
    }
}

}  // namespace
}  // namespace corvane::testing
