// Bilevel fax and TIFF page writing, and JPEG page writing, side by side
// with peers doing the same work on this machine:
//   - a 204 x 196 dpi fax page (1728 x 2156) written by the "faxg3" device
//     and by netpbm's pbmtog3 from the same PBM;
//   - a 600 dpi letter page (5100 x 6600, 1 bit) written by the "tiffg4"
//     and "tiffg3" devices, by libtiff's own Group 4 and Group 3 writers
//     called directly on the same rows, and by netpbm's pnmtotiff -g4 from
//     the same PBM;
//   - a 300 dpi letter RGB page (2550 x 3300) written by the "jpeg" device
//     at quality 75 and by libjpeg's cjpeg -quality 75 from the same PPM;
//   - a 300 dpi letter RGB page written by the "tiff24nc" device with LZW
//     and without compression, and by netpbm's pnmtotiff -lzw and -none
//     from the same PPM.
// Before timing, both outputs are decoded and must give the same pixels
// (g3topbm, libtiff, djpeg).  The peers that are programs include starting
// a process and reading their input file.  Ratios are peer time / our time.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include "bench/bench_support.h"

#include "base/device/device_mgmt.h"
#include "base/devices/fax/fax_device.h"
#include "base/devices/jpeg/jpeg_device.h"
#include "base/devices/tiff/tiff_common.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"

using namespace corvane;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string run_out(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "tiff_bench: %s\n", what);
        std::exit(1);
    }
}

// The pixel data after a raw PNM header (comments allowed).
std::string pnm_data(const std::string& f) {
    std::size_t pos = 2;
    int fields = 0;
    const int wanted = f.compare(0, 2, "P4") == 0 ? 2 : 3;
    while (fields < wanted && pos < f.size()) {
        while (pos < f.size() && (f[pos] == ' ' || f[pos] == '\n' || f[pos] == '\t' || f[pos] == '#')) {
            if (f[pos] == '#')
                while (pos < f.size() && f[pos] != '\n') ++pos;
            else
                ++pos;
        }
        while (pos < f.size() && !std::isspace(static_cast<unsigned char>(f[pos]))) ++pos;
        ++fields;
    }
    return pos < f.size() ? f.substr(pos + 1) : std::string();
}

// A printer device with a text-like page drawn into it, and the same page
// saved as a PNM file for the peers.
struct bench_page {
    kx_device_printer* dev = nullptr;
    std::string dir, pnm;
    bench_page(const kx_device& proto, int w, int h, float xdpi, float ydpi, const char* tag) {
        kq_malloc_memory_t* heap = kq_malloc_init();
        kq_memory_t* mem = nullptr;
        must(heap && kq_memory_chunk_wrap(&mem, heap) >= 0, "memory");
        must(kq_iodev_init(mem) >= 0, "I/O devices");
        kx_device* d = nullptr;
        must(kq_copydevice(&d, &proto, mem) >= 0, "copydevice");
        dev = prn_dev(d);
        kx_device_set_resolution(dev, xdpi, ydpi);
        kx_device_set_width_height(dev, w, h);
        must(kq_opendevice(dev) >= 0, "open");
        const bool mono = dev->color_info.depth == 1;
        const kx_color_index white = mono ? 0 : 0xffffff, ink = mono ? 1 : 0;
        dev->procs.fill_rectangle(dev, 0, 0, w, h, white);
        const int dpi = static_cast<int>(xdpi);
        for (int i = 0; i < 6; ++i)
            dev->procs.fill_rectangle(dev, dpi / 2, h / 12 * (i + 1), w - dpi, dpi / 50 + 1,
                                      mono ? ink : static_cast<kx_color_index>(i * 0x2a1b3c) & 0xffffff);
        for (int y = h / 6; y < h - h / 10; y += dpi / 6)
            for (int x = dpi / 2; x < w - dpi; x += dpi / 11) {
                if ((x * 7 + y * 3) % 13 == 0) continue;   // word gaps
                dev->procs.fill_rectangle(dev, x, y, dpi / 16, dpi / 10, ink);
                dev->procs.fill_rectangle(dev, x + dpi / 32, y + dpi / 20, dpi / 40 + 1, dpi / 12, white);
            }
        if (!mono)
            for (int y = 0; y < h / 8; ++y)   // a colour gradient band
                dev->procs.fill_rectangle(dev, 0, y, w, 1, static_cast<kx_color_index>((y * 255 / (h / 8)) << 8 | 0x400000));

        char tmpl[] = "/tmp/corvane_tiff_bench_XXXXXX";
        must(mkdtemp(tmpl) != nullptr, "scratch directory");
        dir = tmpl;
        pnm = dir + "/" + tag + (mono ? ".pbm" : ".ppm");
        // print_page is called directly on files opened here; the name only
        // has to be a real one (an empty name means no output).
        std::snprintf(dev->fname, sizeof dev->fname, "%s/ours", dir.c_str());
        std::FILE* f = std::fopen(pnm.c_str(), "wb");
        must(f != nullptr, "pnm file");
        std::fprintf(f, "%s\n%d %d\n%s", mono ? "P4" : "P6", w, h, mono ? "" : "255\n");
        std::vector<std::uint8_t> line(kx_device_raster(dev, true));
        const std::uint32_t bytes = kx_device_raster(dev, false);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* data = line.data();
            kdev_prn_get_bits(dev, y, line.data(), &data);
            std::fwrite(data, 1, bytes, f);
        }
        std::fclose(f);
    }
    ~bench_page() { std::system(("rm -rf " + dir).c_str()); }
};

bench_page& fax_page() {
    static bench_page p(kq_faxg3_device, 1728, 2156, 204, 196, "fax");
    return p;
}
bench_page& g4_page() {
    static bench_page p(kq_tiffg4_device, 5100, 6600, 600, 600, "g4");
    return p;
}
bench_page& rgb24_page() {
    static bench_page p(kq_tiff24nc_device, 2550, 3300, 300, 300, "rgb24");
    return p;
}
bench_page& jpeg_page() {
    static bench_page p(kq_jpeg_device, 2550, 3300, 300, 300, "rgb");
    return p;
}

// ---- Our writers -----------------------------------------------------------------------

void faxg3_ours(const std::string& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    must(f && faxg3_print_page(fax_page().dev, f) >= 0, "faxg3 page");
    std::fclose(f);
}

// The page's device is a tiffg4 device; Group 3 is its Compression "g3"
// with the tiffg3 device's print procedure (Group3Options 4).
void tiff_ours(const std::string& out, bool g3) {
    auto* tdev = static_cast<tfax_printer*>(g4_page().dev);
    std::FILE* f = std::fopen(out.c_str(), "w+b");
    must(f != nullptr, "tiff file");
    tdev->file_is_new = 1;
    tdev->Compression = g3 ? COMPRESSION_CCITTFAX3 : COMPRESSION_CCITTFAX4;
    must((g3 ? tiffg3_print_page(tdev, f) : tiffg4_print_page(tdev, f)) >= 0, "tiff page");
    must(tdev->tif != nullptr, "no TIFF handle");
    TIFFCleanup(tdev->tif);
    tdev->tif = nullptr;
    std::fclose(f);
}

void tiff24_ours(const std::string& out, bool lzw) {
    auto* tdev = static_cast<tiff_printer*>(rgb24_page().dev);
    std::FILE* f = std::fopen(out.c_str(), "w+b");
    must(f != nullptr, "tiff file");
    tdev->file_is_new = 1;
    tdev->Compression = lzw ? COMPRESSION_LZW : COMPRESSION_NONE;
    must(tiff_rgb_print_page(tdev, f) >= 0, "tiff24nc page");
    must(tdev->tif != nullptr, "no TIFF handle");
    TIFFCleanup(tdev->tif);
    tdev->tif = nullptr;
    std::fclose(f);
}

void jpeg_ours(const std::string& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    must(f && jpeg_print_page(jpeg_page().dev, f) >= 0, "jpeg page");
    std::fclose(f);
}

// ---- Peers --------------------------------------------------------------------------------

void shell(const std::string& cmd) { must(std::system(cmd.c_str()) == 0, cmd.c_str()); }

void tiffg4_ours(const std::string& out) { tiff_ours(out, false); }

// libtiff writing the same rows with its own Group 4 (or Group 3) coder.
void tiff_libtiff(const std::string& out, bool g3) {
    bench_page& p = g4_page();
    TIFF* tif = TIFFOpen(out.c_str(), "w");
    must(tif != nullptr, "libtiff open");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(p.dev->width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(p.dev->height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, g3 ? COMPRESSION_CCITTFAX3 : COMPRESSION_CCITTFAX4);
    if (g3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 1048576 / 638));
    std::vector<std::uint8_t> line(kx_device_raster(p.dev, true));
    for (int y = 0; y < p.dev->height; ++y) {
        std::uint8_t* data = line.data();
        kdev_prn_get_bits(p.dev, y, line.data(), &data);
        TIFFWriteScanline(tif, data, static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(tif);
}

void tiffg4_libtiff(const std::string& out) { tiff_libtiff(out, false); }

// The rows of the first image of a TIFF file, read by libtiff.
std::string tiff_rows(const std::string& path) {
    std::string out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return out;
    std::uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<char> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return {};
        out.append(line.data(), line.size());
    }
    TIFFClose(tif);
    return out;
}

void check_outputs() {
    {
        bench_page& p = fax_page();
        faxg3_ours(p.dir + "/ours.g3");
        shell("pbmtog3 " + p.pnm + " > " + p.dir + "/peer.g3 2>/dev/null");
        const std::string a = pnm_data(run_out("g3topbm " + p.dir + "/ours.g3"));
        const std::string b = pnm_data(run_out("g3topbm " + p.dir + "/peer.g3"));
        must(!a.empty() && a == b && a == pnm_data(slurp(p.pnm)), "faxg3 and pbmtog3 pages differ");
    }
    {
        bench_page& p = g4_page();
        tiffg4_ours(p.dir + "/ours.tif");
        tiffg4_libtiff(p.dir + "/libtiff.tif");
        shell("pnmtotiff -g4 " + p.pnm + " > " + p.dir + "/peer.tif 2>/dev/null");
        const std::string a = tiff_rows(p.dir + "/ours.tif");
        must(!a.empty() && a == tiff_rows(p.dir + "/libtiff.tif"), "tiffg4 and libtiff pages differ");
        tiff_ours(p.dir + "/ours3.tif", true);
        tiff_libtiff(p.dir + "/libtiff3.tif", true);
        must(tiff_rows(p.dir + "/ours3.tif") == a && tiff_rows(p.dir + "/libtiff3.tif") == a,
             "tiffg3 and libtiff Group 3 pages differ");
        // pnmtotiff writes min-is-white too, 0 bits white.
        must(pnm_data(run_out("tifftopnm " + p.dir + "/ours.tif 2>/dev/null")) ==
                 pnm_data(run_out("tifftopnm " + p.dir + "/peer.tif 2>/dev/null")),
             "tiffg4 and pnmtotiff pages differ");
    }
    {
        bench_page& p = rgb24_page();
        const std::string want = pnm_data(slurp(p.pnm));
        for (const bool lzw : {true, false}) {
            const char* option = lzw ? "-lzw" : "-none";
            tiff24_ours(p.dir + "/ours24.tif", lzw);
            shell(std::string("pnmtotiff ") + option + " " + p.pnm + " > " + p.dir + "/peer24.tif 2>/dev/null");
            must(!want.empty() && pnm_data(run_out("tifftopnm " + p.dir + "/ours24.tif 2>/dev/null")) == want,
                 "tiff24nc page differs from the PPM");
            must(pnm_data(run_out("tifftopnm " + p.dir + "/peer24.tif 2>/dev/null")) == want,
                 "pnmtotiff page differs from the PPM");
        }
    }
    {
        bench_page& p = jpeg_page();
        jpeg_ours(p.dir + "/ours.jpg");
        shell("cjpeg -quality 75 " + p.pnm + " > " + p.dir + "/peer.jpg");
        const std::string a = run_out("djpeg " + p.dir + "/ours.jpg");
        const std::string b = run_out("djpeg " + p.dir + "/peer.jpg");
        must(!a.empty() && a == b, "jpeg and cjpeg pages decode differently");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    check_outputs();
    {
        bench_page& p = fax_page();
        bench::side_by_side("faxg3 204x196-dpi page vs pbmtog3", [&] { faxg3_ours(p.dir + "/ours.g3"); },
                            [&] { shell("pbmtog3 " + p.pnm + " > " + p.dir + "/peer.g3 2>/dev/null"); });
    }
    {
        bench_page& p = g4_page();
        bench::side_by_side("tiffg4 600-dpi page vs libtiff Group 4", [&] { tiffg4_ours(p.dir + "/ours.tif"); },
                            [&] { tiffg4_libtiff(p.dir + "/libtiff.tif"); });
        bench::side_by_side("tiffg3 600-dpi page vs libtiff Group 3", [&] { tiff_ours(p.dir + "/ours3.tif", true); },
                            [&] { tiff_libtiff(p.dir + "/libtiff3.tif", true); });
        bench::side_by_side("tiffg4 600-dpi page vs pnmtotiff -g4", [&] { tiffg4_ours(p.dir + "/ours.tif"); },
                            [&] { shell("pnmtotiff -g4 " + p.pnm + " > " + p.dir + "/peer.tif 2>/dev/null"); });
    }
    {
        bench_page& p = rgb24_page();
        bench::side_by_side("tiff24nc 300-dpi page, LZW vs pnmtotiff -lzw",
                            [&] { tiff24_ours(p.dir + "/ours24.tif", true); },
                            [&] { shell("pnmtotiff -lzw " + p.pnm + " > " + p.dir + "/peer24.tif 2>/dev/null"); });
        bench::side_by_side("tiff24nc 300-dpi page, uncompressed vs pnmtotiff -none",
                            [&] { tiff24_ours(p.dir + "/ours24.tif", false); },
                            [&] { shell("pnmtotiff -none " + p.pnm + " > " + p.dir + "/peer24.tif 2>/dev/null"); });
    }
    {
        bench_page& p = jpeg_page();
        bench::side_by_side("jpeg 300-dpi RGB page vs cjpeg -quality 75", [&] { jpeg_ours(p.dir + "/ours.jpg"); },
                            [&] { shell("cjpeg -quality 75 " + p.pnm + " > " + p.dir + "/peer.jpg"); });
    }
    benchmark::Shutdown();
    return 0;
}
