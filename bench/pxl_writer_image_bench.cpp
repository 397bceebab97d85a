// The PCL XL writer's image path: a 600-dpi letter page of gray pixels
// (5100 x 6600) written as PCL XL by "pxlmono", beside netpbm's pnmtopclxl
// writing the same picture from a PGM file.
//
// Two pairs are timed, peer time / our time printed (above 1: ours is
// faster):
// 1. the writer alone: the picture given to the device as one image (rows
//    gathered, compressed and written to the file, run-length and delta
//    row) in this process, against a pnmtopclxl process, which also reads
//    its PGM file and starts a process each round;
// 2. whole programs: corvane reading pnmtopclxl's PCL XL job and writing it
//    again with "pxlmono" (parsing, drawing and writing), against the same
//    pnmtopclxl process.
// Before timing, our file is read back by corvane (when the program is
// found) and must give the picture's pixels.
#include "bench/bench_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/color/icc_manager_cspace.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pclxl/pclxl_device.h"
#include "base/image/image_types.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/state/imager_state.h"
#include "base/stream/iodev.h"

namespace corvane {
namespace {

constexpr int img_w = 5100, img_h = 6600;

long file_size(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The samples of a raw PGM file, or nothing.
std::vector<unsigned char> pgm_samples(const std::string& name, int* w, int* h) {
    std::ifstream f(name, std::ios::binary);
    std::string magic;
    f >> magic >> std::ws;
    while (f.peek() == '#') {
        std::string line;
        std::getline(f, line);
    }
    int maxval = 0;
    f >> *w >> *h >> maxval;
    f.get();
    if (magic != "P5" || *w <= 0 || *h <= 0) return {};
    std::vector<unsigned char> v(static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h));
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
    return f ? v : std::vector<unsigned char>{};
}

struct image_writer {
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = nullptr;
    kx_device* dev = nullptr;
    kq_color_space* gray = nullptr;
    kq_imager_state pis{};

    image_writer(const std::string& file, int compress_mode) {
        if (!heap || kq_memory_chunk_wrap(&mem, heap) < 0 || kq_iodev_init(mem) < 0) std::abort();
        if (kq_copydevice(&dev, &kq_pxlmono_device, mem) < 0) std::abort();
        auto* px = static_cast<kx_device_pclxl*>(dev);
        std::snprintf(px->output_file_name, sizeof px->output_file_name, "%s", file.c_str());
        px->CompressMode = compress_mode;
        if (kq_opendevice(dev) < 0) std::abort();
        gray = kq_cspace_new_DeviceGray(mem);
        if (!gray) std::abort();
        pis = kx_imager_state_template();
        pis.is_graphics_state = 0;
        pis.memory = mem;
        pis.ctm.xx = 1;
        pis.ctm.yy = 1;
    }
    ~image_writer() {
        rc_decrement(gray, "pxl_writer_image_bench");
        kq_closedevice(dev);
        rc_decrement(dev, "pxl_writer_image_bench");
        kq_iodev_finit(mem);
        kq_memory_chunk_release(mem);
        kq_malloc_release(heap);
    }
    // One page holding the picture.
    void page(const std::vector<unsigned char>& pixels) {
        kq_image1_t im;
        kq_image_t_init_adjust(&im, gray, false);
        im.Width = img_w;
        im.Height = img_h;
        im.BitsPerComponent = 8;
        kx_image_enum_common_t* info = nullptr;
        if (dev->procs.begin_image(dev, &pis, &im, kq_image_format_chunky, nullptr, nullptr, nullptr, mem,
                                   &info) < 0 ||
            info->procedures != &pclxl_image_enum_procs)
            std::abort();
        const std::uint8_t* planes[1] = {pixels.data()};
        if (kx_image_data(info, planes, 0, img_w, img_h) < 0 || kx_image_end(info, 1) < 0) std::abort();
        if (dev->procs.output_page(dev, 1, 1) < 0) std::abort();
    }
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    if (std::system("command -v pnmtopclxl >/dev/null 2>&1") != 0) {
        std::printf("pnmtopclxl is not installed: nothing to time\n");
        return 0;
    }
    std::string program = std::getenv("CORVANE") ? std::getenv("CORVANE") : "";
    if (program.empty() && argc > 0) {
        const std::string self = argv[0];
        const std::size_t slash = self.rfind('/');
        program = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../corvane";
    }
    const bool have_program = access(program.c_str(), X_OK) == 0;
    char tmpl[] = "/tmp/corvane_pxl_writer_image_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string pgm = dir + "/page.pgm", peer_out = dir + "/peer.pxl";
    const std::string ours_rle = dir + "/rle.pxl", ours_delta = dir + "/delta.pxl";
    const std::string rewritten = dir + "/rewritten.pxl", back = dir + "/back.pgm";
    // Smooth shades with runs and some texture (as in pxl_image_bench).
    std::vector<unsigned char> pixels(static_cast<std::size_t>(img_w) * img_h);
    for (int y = 0; y < img_h; ++y)
        for (int x = 0; x < img_w; ++x) {
            const double v = 127.5 + 100 * std::sin(x / 300.0) * std::cos(y / 410.0) + ((x / 16 + y / 16) % 7) * 3;
            pixels[static_cast<std::size_t>(y) * img_w + x] = static_cast<unsigned char>(std::lround(v));
        }
    {
        std::ofstream f(pgm, std::ios::binary);
        f << "P5\n" << img_w << " " << img_h << "\n255\n";
        f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    }
    const std::string peer_cmd = "pnmtopclxl -dpi 600 " + pgm + " > " + peer_out + " 2>/dev/null";
    if (std::system(peer_cmd.c_str()) != 0) {
        std::printf("pnmtopclxl failed\n");
        return 1;
    }
    int status = 0;
    // Our files first, checked through the program when it is there.
    for (const auto& [file, mode] : {std::pair{ours_rle, 0}, std::pair{ours_delta, 3}}) {
        {
            image_writer w(file, mode);
            w.page(pixels);
        }
        if (!have_program) continue;
        const std::string cmd =
            program + " -dNOPAUSE -sDEVICE=pgmraw -r600 -sOutputFile=" + back + " " + file + " >/dev/null 2>&1";
        int w = 0, h = 0;
        const std::vector<unsigned char> got =
            std::system(cmd.c_str()) == 0 ? pgm_samples(back, &w, &h) : std::vector<unsigned char>{};
        long bad = got.empty() ? -1 : 0;
        for (int y = 0; y < img_h && !got.empty(); ++y)
            for (int x = 0; x < img_w; ++x)
                bad += got[static_cast<std::size_t>(y) * w + x] != pixels[static_cast<std::size_t>(y) * img_w + x];
        std::printf("CompressMode %d: %ld bytes; read back: %ld pixels differ\n", mode, file_size(file), bad);
        if (bad != 0) status = 1;
    }
    std::printf("pnmtopclxl: %ld bytes\n", file_size(peer_out));
    for (const auto& [file, mode] : {std::pair{ours_rle, 0}, std::pair{ours_delta, 3}}) {
        image_writer w(file, mode);
        const std::string what = std::string("writer (CompressMode ") + std::to_string(mode) + ") vs pnmtopclxl";
        bench::side_by_side(what.c_str(), [&] { w.page(pixels); }, [&] { (void)std::system(peer_cmd.c_str()); }, 7);
    }
    if (have_program) {
        const std::string ours_cmd = program + " -dNOPAUSE -sDEVICE=pxlmono -sOutputFile=" + rewritten + " " +
                                     peer_out + " >/dev/null 2>&1";
        bench::side_by_side("corvane job -> pxlmono vs pnmtopclxl", [&] { (void)std::system(ours_cmd.c_str()); },
                            [&] { (void)std::system(peer_cmd.c_str()); }, 5);
    } else {
        std::printf("no corvane program at %s (set CORVANE): the program pair is not timed\n", program.c_str());
    }
    for (const std::string& f : {pgm, peer_out, ours_rle, ours_delta, rewritten, back}) std::remove(f.c_str());
    ::rmdir(dir.c_str());
    return status;
}
