// PCL XL images through the whole program: a 600-dpi letter page of gray
// pixels (5100 x 6600), made into a PCL XL job by netpbm's pnmtopclxl and
// rendered by corvane to a raw PGM at 600 dpi; beside it poppler's pdftoppm
// rendering, at 600 dpi in gray, a PDF of the same image written by cairo's
// PDF surface.  Each side is a process of its own; peer time / our time is
// printed (above 1: ours is faster), and the two pages are compared.
#include "bench/bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef CORVANE_HAVE_CAIRO
#include <cairo-pdf.h>
#include <cairo.h>
#endif

namespace {

// Generates a gray page in memory, saves it as PGM and converts that to a PCL XL job, while cairo,
// when built in, draws the same pixels into a PDF for the peer. After both renderers are timed,
// their output pages are read back and compared with the generated pixels. The exit status
// reflects our rendering or a failed setup step; a peer failure is only printed. When our program
// or the converter is absent, the run ends early with status 0.
constexpr int img_w = 5100, img_h = 6600;

// The samples of a raw PGM file (after its header), or nothing.
std::vector<unsigned char> pgm_samples(const std::string& name, int* w, int* h) {
    std::ifstream f(name, std::ios::binary);
    std::string magic;
    // Skipping whitespace here lets the peek below see a comment's '#' directly after the magic.
    f >> magic >> std::ws;
    while (f.peek() == '#') {
        std::string line;
        std::getline(f, line);
    }
    int maxval = 0;
    f >> *w >> *h >> maxval;
    // Exactly one whitespace byte separates the header from the samples. Skipping more could
    // swallow samples whose values happen to be whitespace codes, such as 32.
    f.get();
    if (magic != "P5" || *w <= 0 || *h <= 0) return {};
    std::vector<unsigned char> v(static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h));
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
    // A short read puts the stream in a failed state, so a truncated file gives an empty vector,
    // the same result as a bad header.
    return f ? v : std::vector<unsigned char>{};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    // An empty CORVANE counts as unset. The path is then taken from argv[0]: build/bench/x gives
    // build/bench/../corvane, and a name without a slash gives ./../corvane.
    std::string program = std::getenv("CORVANE") ? std::getenv("CORVANE") : "";
    if (program.empty() && argc > 0) {
        const std::string self = argv[0];
        const std::size_t slash = self.rfind('/');
        program = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../corvane";
    }
    if (access(program.c_str(), X_OK) != 0) {
        std::printf("no corvane program at %s (set CORVANE)\n", program.c_str());
        return 0;
    }
    if (std::system("command -v pnmtopclxl >/dev/null 2>&1") != 0) {
        std::printf("pnmtopclxl is not installed: nothing to time\n");
        return 0;
    }
    char tmpl[] = "/tmp/corvane_pxl_image_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string pgm = dir + "/page.pgm", job = dir + "/page.pxl", pdf = dir + "/page.pdf";
    const std::string ours_out = dir + "/ours.pgm", peer_out = dir + "/peer";
    // Smooth shades with runs and some texture, so that the converter's
    // run-length coding meets both.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(img_w) * img_h);
    for (int y = 0; y < img_h; ++y)
        for (int x = 0; x < img_w; ++x) {
            // The value stays within 27.5 and 245.5, since the waves add at most 100 either way
            // and the texture 0 to 18, so the cast to a byte never wraps. The integer divisions
            // make tiles of 16 x 16 pixels.
            const double v = 127.5 + 100 * std::sin(x / 300.0) * std::cos(y / 410.0) + ((x / 16 + y / 16) % 7) * 3;
            pixels[static_cast<std::size_t>(y) * img_w + x] = static_cast<unsigned char>(std::lround(v));
        }
    {
        // The enclosing block closes the stream, which flushes the file before pnmtopclxl reads
        // it.
        std::ofstream f(pgm, std::ios::binary);
        f << "P5\n" << img_w << " " << img_h << "\n255\n";
        f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    }
    if (std::system(("pnmtopclxl -dpi 600 " + pgm + " > " + job + " 2>/dev/null").c_str()) != 0) {
        std::printf("pnmtopclxl failed\n");
        return 1;
    }
    const std::string ours_cmd =
        program + " -dNOPAUSE -sDEVICE=pgmraw -r600 -sOutputFile=" + ours_out + " " + job + " >/dev/null 2>&1";
    bool have_peer = std::system("command -v pdftoppm >/dev/null 2>&1") == 0;
#ifdef CORVANE_HAVE_CAIRO
    if (have_peer) {
        // The same image on a letter page, one image pixel per 1/600 inch.
        cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img_w, img_h);
        // cairo needs a flush before its pixels are touched directly, and the mark_dirty call
        // after the loop to notice the changes.
        cairo_surface_flush(img);
        unsigned char* data = cairo_image_surface_get_data(img);
        // Rows are located by cairo's stride, which is in bytes and may be larger than 4 * img_w.
        const int stride = cairo_image_surface_get_stride(img);
        for (int y = 0; y < img_h; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
            for (int x = 0; x < img_w; ++x) {
                const std::uint32_t g = pixels[static_cast<std::size_t>(y) * img_w + x];
                // The same gray goes into red, green and blue, so 128 becomes 0x808080.
                row[x] = (g << 16) | (g << 8) | g;
            }
        }
        cairo_surface_mark_dirty(img);
        // The page size is in points: 612 x 792 is 8.5 x 11 inches.
        cairo_surface_t* s = cairo_pdf_surface_create(pdf.c_str(), 612, 792);
        cairo_t* cr = cairo_create(s);
        // One image pixel becomes 0.12 point, so 5100 pixels span 612 points and 6600 span 792:
        // the image fills the page exactly.
        cairo_scale(cr, 72.0 / 600, 72.0 / 600);
        cairo_set_source_surface(cr, img, 0, 0);
        cairo_paint(cr);
        cairo_show_page(cr);
        cairo_destroy(cr);
        // Finishing the surface completes the PDF on disk, which must happen before pdftoppm opens
        // it.
        cairo_surface_finish(s);
        cairo_surface_destroy(s);
        cairo_surface_destroy(img);
    }
#else
    // Without cairo there is no PDF to render, so the peer is dropped even if pdftoppm is
    // installed.
    have_peer = false;
#endif
    const std::string peer_cmd = "pdftoppm -r 600 -gray " + pdf + " " + peer_out + " >/dev/null 2>&1";
    // The lambdas store their exit status here; each call overwrites the one before, so the checks
    // below see the last run.
    int ours_status = 0, peer_status = 0;
    if (have_peer)
        bench::side_by_side("600-dpi letter gray image: corvane vs pdftoppm", [&] { ours_status = std::system(ours_cmd.c_str()); },
                            [&] { peer_status = std::system(peer_cmd.c_str()); }, 5);
    else
        bench::side_by_side("600-dpi letter gray image: corvane (no peer)", [&] { ours_status = std::system(ours_cmd.c_str()); },
                            [] {}, 5);
    int status = 0;
    int w = 0, h = 0;
    const std::vector<unsigned char> ours = pgm_samples(ours_out, &w, &h);
    long bad = 0;
    // A page larger than the image is accepted, but a smaller one would make the comparison read
    // past its samples.
    if (ours_status != 0 || ours.empty() || w < img_w || h < img_h) {
        std::printf("our run failed (status %d)\n", ours_status);
        status = 1;
    } else {
        int worst = 0;
        for (int y = 0; y < img_h; ++y)
            for (int x = 0; x < img_w; ++x) {
                // Our rows are w samples long, which may exceed img_w, so each buffer is indexed
                // with its own width.
                const int d = std::abs(int(ours[static_cast<std::size_t>(y) * w + x]) -
                                       int(pixels[static_cast<std::size_t>(y) * img_w + x]));
                bad += d != 0;
                worst = std::max(worst, d);
            }
        std::printf("ours: %ld of %d pixels differ from the image, by at most %d\n", bad, img_w * img_h, worst);
        // A difference of one gray level is tolerated as rounding; anything more makes the exit
        // status 1.
        if (worst > 1) status = 1;
    }
    if (have_peer) {
        int pw = 0, ph = 0;
        // pdftoppm appends the page number and extension to the name it is given.
        const std::vector<unsigned char> peer = pgm_samples(peer_out + "-1.pgm", &pw, &ph);
        if (peer_status != 0 || peer.empty()) {
            std::printf("the peer's run failed (status %d)\n", peer_status);
        } else {
            long peer_bad = 0;
            // Only the area common to both pages is compared, so a peer page of a slightly
            // different size stays within bounds.
            for (int y = 0; y < std::min(img_h, ph); ++y)
                for (int x = 0; x < std::min(img_w, pw); ++x)
                    peer_bad += std::abs(int(peer[static_cast<std::size_t>(y) * pw + x]) -
                                         int(pixels[static_cast<std::size_t>(y) * img_w + x])) > 1;
            std::printf("peer: %ld pixels differ by more than 1 from the image\n", peer_bad);
        }
    }
    // rmdir only removes an empty directory, so every file made in it must be listed here. Names
    // that were never created just make remove fail, which is ignored.
    for (const std::string& f : {pgm, job, pdf, ours_out, peer_out + "-1.pgm"}) std::remove(f.c_str());
    ::rmdir(dir.c_str());
    return status;
}
