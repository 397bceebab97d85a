// Jobs printed on the output devices.  A PCL5 (with HP-GL/2) or PCL XL job
// goes through the job driver's own entry (pl_main_run, the real
// interpreters, PJL and the library's device list) onto one of the printer
// and file devices, chosen by an input byte, at a low resolution, with its
// output in a fresh folder.  A crash, sanitizer report, leak, unbounded
// allocation or hang is a finding, and so is output the project cannot read
// back itself:
//   - what the PCL XL devices ("pxlmono", "pxlcolor") and the PCL raster
//     printers ("ljet4", "djet500", "cljet5pr", "cljet5c") write must print
//     through our own interpreters (PCL XL and PCL5, on a device that draws
//     nothing) with exit status 0, that is without an interpreter error;
//   - in the replay programs, a "pdfwrite" document of a job that ended
//     with status 0 must pass `qpdf --check` without a warning, and every
//     PNG, PCX, BMP, JPEG and TIFF file must decode with an independent
//     tool without a complaint.
//
// Every page is printed once (".IgnoreNumCopies") and a job stops after
// max_pages pages (LastPage), so that runs stay short.
//
// Input: two shape bytes, then the job.
//   byte 0  the device, from devices (the value modulo their count)
//   byte 1  bit 0: PCL XL is the default language (else PCL5; a job that
//                  begins ") HP-PCL XL" selects PCL XL either way)
//           bits 1-2: the resolution, from resolutions (the colour
//                     LaserJets take 75 dpi only)
//           bit 3: the bytes are an HP-GL/2 plot, wrapped as
//                  ESC E ESC %0B IN; <plot> ESC %0A ESC E
//           bit 4: one output file per page ("%d" in the file name), else
//                  one file for the whole run
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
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

constexpr const char* target = "driver_pages";

// How the output of a device is checked.
enum class read_back { none, pxl, pcl, pdf, image };

struct device_choice {
    const char* name;
    const char* extension;
    read_back check;
    int dpi = 0;   // the one resolution a device takes from the list, or 0
};

// The output devices of the library's list, but the display and null ones
// and the PNM family (which band_pages prints on).
constexpr device_choice devices[] = {
    {"pdfwrite", "pdf", read_back::pdf},   {"ps2write", "ps", read_back::none},
    {"pswrite", "ps", read_back::none},    {"pxlmono", "pxl", read_back::pxl},
    {"pxlcolor", "pxl", read_back::pxl},   {"ljet4", "pcl", read_back::pcl},
    {"djet500", "pcl", read_back::pcl},    {"cljet5pr", "pcl", read_back::pcl, 75},
    {"cljet5c", "pcl", read_back::pcl, 75},    {"png16m", "png", read_back::image},
    {"pngmono", "png", read_back::image},   {"pcxmono", "pcx", read_back::image},
    {"pcxgray", "pcx", read_back::image},   {"pcxcmyk", "pcx", read_back::image},
    {"bmpmono", "bmp", read_back::image},   {"bmp16m", "bmp", read_back::image},
    {"bmpsep8", "bmp", read_back::image},   {"bitrgb", "bit", read_back::none},
    {"bitcmyk", "bit", read_back::none},   {"bitrgbtags", "bit", read_back::none},
    {"tiffcrle", "tif", read_back::image},  {"tiffg3", "tif", read_back::image},
    {"tiffg32d", "tif", read_back::image},  {"tiffg4", "tif", read_back::image},
    {"tifflzw", "tif", read_back::image},   {"tiffpack", "tif", read_back::image},
    {"tiffgray", "tif", read_back::image},  {"tiffscaled", "tif", read_back::image},
    {"tiff12nc", "tif", read_back::image},  {"tiff24nc", "tif", read_back::image},
    {"jpeg", "jpg", read_back::image},      {"bbox", "txt", read_back::none},
};
constexpr std::size_t device_count = sizeof devices / sizeof devices[0];

// Letter pages of 425 to 637 pixels across.
constexpr int resolutions[4] = {50, 61, 72, 75};
constexpr int max_pages = 8;

const pl_interp_procs_t* const pcl_first[] = {&pcl_implementation, &pxl_implementation, nullptr};
const pl_interp_procs_t* const pxl_first[] = {&pxl_implementation, &pcl_implementation, nullptr};

// Printed output is read back on a device that draws nothing.
const kx_device reader_device = make_quiet_device("fuzzreader", 75);
const kx_device* const reader_devices[] = {&reader_device, nullptr};

const fs::path& output_top()
{
    static const fs::path top = scratch_folder(target, "corvane-driver");
    return top;
}

// Prints one output file through our own interpreters; an interpreter error
// (exit status not 0) is a finding.
void read_back_file(const device_choice& d, const fs::path& file, const std::string& what)
{
    if (fs::file_size(file) == 0)
        return;
    const driver_result r = run_driver(target, {"-d.IgnoreNumCopies=true"}, file.string(),
                                       d.check == read_back::pxl ? pxl_first : pcl_first, reader_devices);
    if (std::getenv("CORVANE_FUZZ_TRACE"))
        std::fprintf(stderr, "%s: %s read back with status %d\n", target, file.filename().c_str(), r.status);
    if (r.status != 0)
        fuzz_fail(target, what + ": our interpreters cannot read " + file.filename().string() + " back (status " +
                              std::to_string(r.status) + "):\n" + r.messages);
}

#ifdef FUZZ_DRIVER_PAGES_ORACLES
// Runs an independent tool on the file; its exit status and what it said on
// its error output.
std::pair<int, std::string> run_tool(const std::string& command, const fs::path& file)
{
    const std::string cmd = command + " '" + file.string() + "' 2>&1 >/dev/null";
    std::string out;
    int status = -1;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        status = pclose(p);
    }
    return {status, out};
}

bool have_tool(const char* name)
{
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

void check_with_qpdf(const fs::path& file, const std::string& what)
{
    static const bool have = have_tool("qpdf");
    if (!have || fs::file_size(file) == 0)
        return;
    const auto [status, out] = run_tool("qpdf --check", file);
    if (status != 0 || out.find("WARNING") != std::string::npos)
        fuzz_fail(target, what + ": qpdf rejects " + file.filename().string() + ":\n" + out);
}

// An image file must decode with the independent decoder of its format
// (libtiff's, libjpeg's and netpbm's tools) without a complaint.
void check_image(const device_choice& d, const fs::path& file, const std::string& what)
{
    struct decoder {
        const char* extension;
        const char* tool;
        const char* command;
    };
    static const decoder decoders[] = {
        {"png", "pngtopnm", "pngtopnm -quiet"}, {"pcx", "pcxtoppm", "pcxtoppm -quiet"},
        {"bmp", "bmptoppm", "bmptoppm -quiet"},
        {"jpg", "djpeg", "djpeg"},       {"tif", "tiffinfo", "tiffinfo -D"},
    };
    for (const decoder& k : decoders) {
        if (std::string(k.extension) != d.extension)
            continue;
        if (!have_tool(k.tool) || fs::file_size(file) == 0)
            return;
        const auto [status, out] = run_tool(k.command, file);
        if (status != 0 || !out.empty())
            fuzz_fail(target, what + ": " + k.tool + " rejects " + file.filename().string() + " (status " +
                                  std::to_string(status) + "):\n" + out);
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > (std::size_t{1} << 16))
        return 0;
    const device_choice& d = devices[data[0] % device_count];
    const std::uint8_t shape = data[1];
    const bool pxl = shape & 1;
    // The colour LaserJets take 75, 100, 150 or 300 dpi only.
    const int dpi = d.dpi ? d.dpi : resolutions[(shape >> 1) & 3];
    const bool per_page = shape & 16;
    std::string job(reinterpret_cast<const char*>(data + 2), size - 2);
    if (shape & 8)
        job = "\033E\033%0BIN;" + job + "\033%0A\033E";

    const std::string job_file = write_job_file(target, job.data(), job.size());
    const fs::path out = output_top() / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    const std::string file = std::string(per_page ? "p-%d." : "out.") + d.extension;
    const std::vector<std::string> options = {std::string("-sDEVICE=") + d.name,
                                              "-r" + std::to_string(dpi),
                                              "-d.IgnoreNumCopies=true",
                                              "-dLastPage=" + std::to_string(max_pages),
                                              "-sOutputFile=" + (out / file).string()};
    [[maybe_unused]] const driver_result r = run_driver(target, options, job_file, pxl ? pxl_first : pcl_first);

    const std::string what = std::string(d.name) + " at " + std::to_string(dpi) + " dpi";
    std::vector<fs::path> files;
    for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        files.push_back(it->path());
    // With CORVANE_FUZZ_TRACE set, each job says how it ended and what it
    // wrote (to see that the seeds reach every device).
    if (std::getenv("CORVANE_FUZZ_TRACE")) {
        std::uintmax_t written = 0;
        for (const fs::path& f : files)
            written += fs::file_size(f, ec);
        std::fprintf(stderr, "%s: %s, status %d, %zu files, %ju bytes\n", target, what.c_str(), r.status,
                     files.size(), written);
    }
    for (const fs::path& f : files) {
        if (d.check == read_back::pxl || d.check == read_back::pcl)
            read_back_file(d, f, what);
#ifdef FUZZ_DRIVER_PAGES_ORACLES
        if (d.check == read_back::pdf && r.status == 0)
            check_with_qpdf(f, what);
        if (d.check == read_back::image)
            check_image(d, f, what);
#endif
    }
    return 0;
}
