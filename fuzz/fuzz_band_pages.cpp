// Banded printing against full-page printing.  A job goes through the job
// driver's own entry (pl_main_run, with the real PCL5 and PCL XL
// interpreters, PJL and the library's device list) twice, printing a small
// letter page on the real "pbmraw" or "ppmraw" printer device into a fresh
// folder: once as full pages in memory (a MaxBitmap far above the page),
// once through the band list (MaxBitmap at its minimum, the band height and
// the number of rendering threads chosen by the input).  A banded page must
// equal the full page bit for bit: a different page count, a page file with
// different bytes, a different exit status or different messages are a
// finding (named by the first differing page, line and byte), as are
// sanitizer reports, leaks and unbounded allocations.
//
// Both runs print every page once (".IgnoreNumCopies"): a job may ask for
// tens of thousands of copies of each page (PCL up to 32767, a PCL XL page
// or PJL more), which would write gigabytes per input; each copy is the
// same page printed again, so copies tell nothing more about banding.
//
// The driver reads its input file with whole 8 KB windows, so the job cannot
// be cut into pieces here; the hpgl and pxl_pages targets cut the same
// interpreters' input at every byte.
//
// Input: two shape bytes, then the job.
//   byte 0  bit 0: PCL XL is the default language (else PCL5; a job that
//                  begins ") HP-PCL XL" selects PCL XL either way)
//           bit 1: "ppmraw" (24-bit colour) instead of "pbmraw" (1-bit)
//           bits 2-4: rendering threads, 0 to 4 (the value modulo 5)
//           bits 5-7: the band height, from band_heights
//   byte 1  bits 0-1: the resolution, from resolutions
//           bit 2: the bytes are an HP-GL/2 plot, wrapped as
//                  ESC E ESC %0B IN; <plot> ESC %0A ESC E
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_pl.h"
#include "fuzz/fuzz_support.h"
#include "pcl/pcl_interp.h"
#include "pclxl/pxl_interp.h"

using namespace corvane;
using namespace corvane::fuzz;
namespace fs = std::filesystem;

namespace {

constexpr const char* target = "band_pages";

// Band heights: powers of two and odd heights, so that band edges fall on
// and off byte, tile and glyph boundaries.
constexpr int band_heights[8] = {7, 8, 13, 16, 24, 31, 48, 64};
// Letter pages of 425 to 637 pixels across: widths that are and are not a
// multiple of 8 and 32.
constexpr int resolutions[4] = {50, 61, 72, 75};

// The folder the pages go to: <top>/out while a run prints, <top>/full for
// the full pages once that run is over (both runs name the same files, so
// their messages are alike).
const fs::path& output_top()
{
    static const fs::path top = scratch_folder(target, "corvane-band");
    return top;
}

// Runs the job file through the driver with the given device options; the
// pages land in <top>/out.
driver_result print_job(const std::string& job, bool pxl_first, std::vector<std::string> options)
{
    std::error_code ec;
    fs::remove_all(output_top() / "out", ec);
    fs::create_directories(output_top() / "out");
    static const pl_interp_procs_t* const pcl_first_list[] = {&pcl_implementation, &pxl_implementation, nullptr};
    static const pl_interp_procs_t* const pxl_first_list[] = {&pxl_implementation, &pcl_implementation, nullptr};
    options.push_back("-sOutputFile=" + (output_top() / "out" / "p-%d.pnm").string());
    return run_driver(target, options, job, pxl_first ? pxl_first_list : pcl_first_list);
}

// The size of a PNM header ("P4\n# <comment>\n<w> <h>\n", and for "P6" a
// maximum value after the height) and the bytes of one row, for naming the
// line of a difference; 0 when the file does not parse.
std::size_t pnm_header(const std::vector<std::uint8_t>& f, std::size_t* row_bytes)
{
    if (f.size() < 2 || f[0] != 'P' || (f[1] != '4' && f[1] != '6'))
        return 0;
    const bool colour = f[1] == '6';
    std::size_t at = 2;
    long fields[3] = {0, 0, 0};
    const int count = colour ? 3 : 2;
    for (int k = 0; k < count; ++k) {
        // Blanks and comment lines ("# ...") come before each field.
        while (at < f.size() && (f[at] == ' ' || f[at] == '\n' || f[at] == '\r' || f[at] == '\t' || f[at] == '#')) {
            if (f[at] == '#')
                while (at < f.size() && f[at] != '\n')
                    ++at;
            else
                ++at;
        }
        if (at >= f.size() || f[at] < '0' || f[at] > '9')
            return 0;
        while (at < f.size() && f[at] >= '0' && f[at] <= '9' && fields[k] < 1000000)
            fields[k] = fields[k] * 10 + (f[at++] - '0');
    }
    if (at >= f.size())
        return 0;
    *row_bytes = colour ? static_cast<std::size_t>(fields[0]) * 3 : (static_cast<std::size_t>(fields[0]) + 7) / 8;
    return at + 1;
}

// Compares the banded pages in <top>/out with the full pages in <top>/full,
// two pages in memory at a time.
void compare_pages(const std::string& what)
{
    const fs::path full = output_top() / "full", banded = output_top() / "out";
    const std::size_t full_count = count_files(full), banded_count = count_files(banded);
    if (full_count != banded_count)
        fuzz_fail(target, what + ": " + std::to_string(banded_count) + " banded pages, " + std::to_string(full_count) +
                              " full pages");
    for (std::size_t page = 1; page <= full_count; ++page) {
        const std::string name = "p-" + std::to_string(page) + ".pnm";
        if (!fs::exists(full / name) || !fs::exists(banded / name))
            fuzz_fail(target, what + ": page " + std::to_string(page) + " is missing from a run");
        const std::vector<std::uint8_t> a = read_file(target, full / name), b = read_file(target, banded / name);
        if (a == b)
            continue;
        std::size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        std::size_t row_bytes = 0;
        const std::size_t header = pnm_header(a, &row_bytes);
        std::string where = "byte " + std::to_string(at);
        if (header && row_bytes && at >= header)
            where += " (line " + std::to_string((at - header) / row_bytes) + ", byte " +
                     std::to_string((at - header) % row_bytes) + " of the line)";
        fuzz_fail(target, what + ": page " + std::to_string(page) + " differs at " + where + "; " +
                              std::to_string(b.size()) + " banded bytes, " + std::to_string(a.size()) +
                              " full bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > (std::size_t{1} << 16))
        return 0;
    const std::uint8_t shape = data[0], shape2 = data[1];
    const bool pxl_first = shape & 1;
    const char* device = (shape & 2) ? "ppmraw" : "pbmraw";
    const int threads = ((shape >> 2) & 7) % 5;
    const int band_height = band_heights[shape >> 5];
    const int dpi = resolutions[shape2 & 3];
    std::string job(reinterpret_cast<const char*>(data + 2), size - 2);
    if (shape2 & 4)
        job = "\033E\033%0BIN;" + job + "\033%0A\033E";

    const std::string job_file = write_job_file(target, job.data(), job.size());
    const std::vector<std::string> common = {std::string("-sDEVICE=") + device, "-r" + std::to_string(dpi),
                                             "-d.IgnoreNumCopies=true"};

    std::vector<std::string> full_options = common;
    full_options.push_back("-dMaxBitmap=2000000000");
    const driver_result full = print_job(job_file, pxl_first, full_options);
    std::error_code ec;
    fs::remove_all(output_top() / "full", ec);
    fs::rename(output_top() / "out", output_top() / "full", ec);
    if (ec)
        fuzz_fail(target, "cannot keep the full pages: " + ec.message());

    std::vector<std::string> band_options = common;
    band_options.push_back("-dMaxBitmap=10000");
    band_options.push_back("-dBandHeight=" + std::to_string(band_height));
    band_options.push_back("-dNumRenderingThreads=" + std::to_string(threads));
    const driver_result banded = print_job(job_file, pxl_first, band_options);

    const std::string what = std::string(device) + " at " + std::to_string(dpi) + " dpi, bands of " +
                             std::to_string(band_height) + " lines, " + std::to_string(threads) + " threads";
    if (full.status != banded.status)
        fuzz_fail(target, what + ": the banded run ended with " + std::to_string(banded.status) + ", the full one with " +
                              std::to_string(full.status) + "\n--- full\n" + full.messages + "\n--- banded\n" +
                              banded.messages);
    if (full.messages != banded.messages)
        fuzz_fail(target, what + ": the messages differ:\n--- full\n" + full.messages + "\n--- banded\n" +
                              banded.messages);
    compare_pages(what);
    return 0;
}
