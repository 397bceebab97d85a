/*
 * Runs external commands to turn one job into a PDF and two sets of page images, then judges the
 * images pixel by pixel. pdf_compare_job drives the sequence: write the PDF, check it with qpdf,
 * render the job directly, render the PDF with pdftoppm, then read and compare page pairs. The
 * steps hand data on through files in the given directory that share a stem, so their order
 * matters. The first step to fail ends the run, with its output or the page figures in the
 * message.
 */
#include "pdf_compare.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvane_tests {

namespace {

struct pdfc_run_result {
    // Stays -1 when the command could not be started, and is also -1 when its shell did not exit
    // normally.
    int status = -1;
    std::string out;
};

pdfc_run_result pdfc_run(const std::string& cmd) {
    pdfc_run_result r;
    // Error text is merged into the output so that failure messages can show it; a command that
    // reads standard input gets end of file at once instead of waiting.
    std::FILE* p = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string pdfc_quote(const std::string& s) { return "'" + s + "'"; }

using pdfc_image = pdf_compare_image;

}  // namespace

// Reads a P6 file with maxval 255 (P5 is widened to RGB).
bool pdf_compare_read_pnm(const std::string& path, pdf_compare_image* img) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::string magic;
    f >> magic;
    if (magic != "P6" && magic != "P5") return false;
    const auto skip = [&] {
        for (;;) {
            int c = f.peek();
            if (c == '#') {
                std::string line;
                std::getline(f, line);
            } else if (std::isspace(c)) {
                f.get();
            } else {
                return;
            }
        }
    };
    int maxval = 0;
    skip();
    f >> img->w;
    skip();
    f >> img->h;
    skip();
    f >> maxval;
    // Exactly one byte separates maxval from the pixels. Calling skip() here could swallow leading
    // samples that happen to equal whitespace or '#'.
    f.get();
    if (img->w <= 0 || img->h <= 0 || maxval != 255) return false;
    // The cast comes first so that the product is computed in size_t, not int.
    const std::size_t n = static_cast<std::size_t>(img->w) * img->h;
    img->rgb.resize(n * 3);
    if (magic == "P6") {
        f.read(reinterpret_cast<char*>(img->rgb.data()), static_cast<std::streamsize>(n * 3));
    } else {
        std::vector<unsigned char> g(n);
        f.read(reinterpret_cast<char*>(g.data()), static_cast<std::streamsize>(n));
        for (std::size_t i = 0; i < n; ++i) img->rgb[i * 3] = img->rgb[i * 3 + 1] = img->rgb[i * 3 + 2] = g[i];
    }
    // A short read sets the stream's fail state, so a truncated file returns false although img
    // already has its size and some samples.
    return static_cast<bool>(f);
}

namespace {

// The limit is inclusive: at tolerance 16, levels 100 and 116 match, while 100 and 117 differ.
bool pdfc_differs(const unsigned char* a, const unsigned char* b, int tolerance) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(a[c] - b[c]) > tolerance) return true;
    return false;
}

// A pixel of the reference lies on a colour edge when a neighbour within
// `reach` pixels has another colour.
bool pdfc_near_edge(const pdfc_image& ref, int x, int y, int reach) {
    const unsigned char* p = ref.at(x, y);
    // The window extends one pixel beyond `reach`, because the pixel beside a colour change is
    // itself the edge. With reach 1 and a change between columns 4 and 5, column 3 still counts,
    // as it sees column 5; column 2 does not.
    for (int dy = -reach - 1; dy <= reach + 1; ++dy)
        for (int dx = -reach - 1; dx <= reach + 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= ref.w || ny >= ref.h) continue;
            if (pdfc_differs(p, ref.at(nx, ny), 0)) return true;
        }
    return false;
}

}  // namespace

bool pdf_compare_pages(const pdf_compare_image& a, const pdf_compare_image& b, double max_share,
                       std::string* summary) {
    std::ostringstream out;
    // Sizes may differ by a pixel, so just the common top left area is compared.
    const int w = std::min(a.w, b.w), h = std::min(a.h, b.h);
    std::size_t bad = 0, off_edge = 0;
    int ex = -1, ey = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!pdfc_differs(a.at(x, y), b.at(x, y), 16)) continue;
            ++bad;
            // Edges are looked up in the first image alone, so swapping the arguments can change
            // the verdict.
            if (!pdfc_near_edge(a, x, y, 1)) {
                if (off_edge++ == 0) {
                    ex = x;
                    ey = y;
                }
            }
        }
    const double share = static_cast<double>(bad) / (static_cast<double>(w) * h);
    out << bad << " differing pixels (" << share * 100 << " %), " << off_edge << " away from edges\n";
    // Both conditions must hold: a single differing pixel away from an edge fails the page,
    // however small the share.
    const bool ok = share <= max_share && off_edge == 0;
    if (off_edge) out << "first at " << ex << "," << ey << "\n";
    *summary = out.str();
    return ok;
}

pdf_compare_result pdf_compare_job(const std::string& corvane, const std::string& job,
                                   const std::string& dir, const std::string& stem,
                                   double max_share) {
    pdf_compare_result res;
    const std::string pdf = dir + "/" + stem + ".pdf";
    pdfc_run_result r = pdfc_run(pdfc_quote(corvane) + " -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" +
                                 pdfc_quote(pdf) + " " + pdfc_quote(job));
    if (r.status != 0) {
        res.message = "pdfwrite run failed: " + r.out;
        return res;
    }
    r = pdfc_run("qpdf --check " + pdfc_quote(pdf));
    // The output is searched as well, so a warning fails the job whatever the exit status.
    if (r.status != 0 || r.out.find("WARNING") != std::string::npos) {
        res.message = "qpdf --check: " + r.out;
        return res;
    }
    const std::string ref = dir + "/" + stem + "-ref-%d.ppm";
    r = pdfc_run(pdfc_quote(corvane) + " -dNOPAUSE -sDEVICE=ppmraw -r300 -sOutputFile=" +
                 pdfc_quote(ref) + " " + pdfc_quote(job));
    if (r.status != 0) {
        res.message = "ppmraw run failed: " + r.out;
        return res;
    }
    r = pdfc_run("pdftoppm -r 300 -aa no -aaVector no " + pdfc_quote(pdf) + " " +
                 pdfc_quote(dir + "/" + stem + "-pdf"));
    if (r.status != 0) {
        res.message = "pdftoppm failed: " + r.out;
        return res;
    }
    std::ostringstream summary;
    // The reference pages set the count: the loop ends at the first number whose file can't be
    // read.
    for (int page = 1;; ++page) {
        pdfc_image a, b;
        char name[64];
        std::snprintf(name, sizeof name, "-ref-%d.ppm", page);
        if (!pdf_compare_read_pnm(dir + "/" + stem + name, &a)) break;
        // pdftoppm pads the page number to the width of the page count.
        bool found = false;
        // Page 3 of 12 is found at width 2 as "-pdf-03.ppm", after "-pdf-3.ppm" fails.
        for (int width = 1; width <= 4 && !found; ++width) {
            std::snprintf(name, sizeof name, "-pdf-%0*d.ppm", width, page);
            found = pdf_compare_read_pnm(dir + "/" + stem + name, &b);
        }
        if (!found) {
            res.message = "page " + std::to_string(page) + " missing from the PDF rendering";
            return res;
        }
        if (std::abs(a.w - b.w) > 1 || std::abs(a.h - b.h) > 1) {
            res.message = "page " + std::to_string(page) + " sizes differ: " + std::to_string(a.w) +
                          "x" + std::to_string(a.h) + " and " + std::to_string(b.w) + "x" +
                          std::to_string(b.h);
            return res;
        }
        std::string line;
        const bool page_ok = pdf_compare_pages(a, b, max_share, &line);
        summary << "page " << page << ": " << line;
        if (!page_ok) {
            res.message = summary.str();
            return res;
        }
        // Reached after a page passes, so on a later failure this holds the last good page.
        res.pages = page;
    }
    // Without this test, a job that rendered nothing would pass with no comparison made.
    if (res.pages == 0) {
        res.message = "no page rendered";
        return res;
    }
    res.ok = true;
    res.message = summary.str();
    return res;
}

}  // namespace corvane_tests
