// Whole jobs through the corvane program, each timed beside a peer that
// makes the same page from the same content, every run a process of its own
// (start-up, parsing, rendering and writing the file all inside the time):
//   - a letter page at 600 dpi sent as one raster with PackBits rows
//     (ESC*b2M) to pbmraw, and a 300-dpi one to png16m, against netpbm's
//     pnmtopng encoding the same page raster (the outputs must hold the
//     same pixels);
//   - a page of 100 lines of 125 characters in the resident fixed-pitch
//     font at 300 and 600 dpi to pbmraw and pgmraw, against poppler's
//     pdftoppm (-mono or -gray) on a PDF of the same text written with
//     cairo in the same face;
//   - a three-page groff document sent as PCL (groff -Tlj4) against the
//     same document as PDF (groff -Tpdf) through pdftoppm, 600 dpi mono;
//   - the 100,000-vector HP-GL/2 plot wrapped in PCL against hp2xx on the
//     bare plot, 300 dpi.
// Before timing, the two sides' pages must agree: the same number of pages
// of the same size, and on each page nearly all of either side's ink near
// the other's once their ink centroids are aligned.  Each row prints peer
// time / our time and both sides' peak resident size.
//
// The program looks for corvane beside the bench folder of its build
// (build/bench/corvane) unless CORVANE is set.  Rows whose peer is not
// installed are skipped; with arguments, only the rows whose title holds
// one of them run.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/whole_job.h"

#ifdef CORVANE_HAVE_CAIRO
#include <cairo-pdf.h>
#include <cairo.h>
#endif

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int run(const std::string& command)
{
    return std::system(command.c_str());
}

// The pixel data of a PNM file: everything after the header's maxval line
// (or the size line of a PBM); comments skipped.
std::string pnm_pixels(const std::string& pnm)
{
    std::size_t pos = 0;
    int fields = pnm.compare(0, 2, "P4") == 0 ? 3 : 4;
    while (fields > 0 && pos < pnm.size()) {
        while (pos < pnm.size() && std::isspace(static_cast<unsigned char>(pnm[pos])))
            ++pos;
        if (pnm[pos] == '#') {
            pos = pnm.find('\n', pos);
            continue;
        }
        while (pos < pnm.size() && !std::isspace(static_cast<unsigned char>(pnm[pos])))
            ++pos;
        --fields;
    }
    return pnm.substr(pos + 1);
}

std::string packbits(const std::string& r)
{
    std::string out;
    std::size_t i = 0;
    while (i < r.size()) {
        std::size_t n = 1;
        while (i + n < r.size() && r[i + n] == r[i] && n < 128)
            ++n;
        if (n >= 2) {
            out += static_cast<char>(257 - n);
            out += r[i];
            i += n;
            continue;
        }
        std::size_t j = i;
        while (j < r.size() && j - i < 128 && !(j + 2 < r.size() && r[j] == r[j + 1] && r[j] == r[j + 2]))
            ++j;
        out += static_cast<char>(j - i - 1);
        out += r.substr(i, j - i);
        i = j;
    }
    return out;
}

// A page-filling raster at `res` dpi (8 x 10.5 in): bands of runs, text-like
// noise and blank stretches, PackBits rows, inside a PJL job.
std::string page_job(int res)
{
    const int w = 8 * res, h = res * 21 / 2;
    std::mt19937 rng(7);
    std::string job = "\033%-12345X@PJL ENTER LANGUAGE = PCL\r\n\033E\033*p0x0Y\033*t" + std::to_string(res) +
                      "R\033*r" + std::to_string(w) + "S\033*b2M\033*r1A";
    std::string row(static_cast<std::size_t>(w / 8), '\0');
    for (int y = 0; y < h; ++y) {
        const int band = (y / (res / 4)) % 4;
        for (std::size_t b = 0; b < row.size(); ++b) {
            if (band == 0)
                row[b] = 0;
            else if (band == 1)
                row[b] = static_cast<char>(((b / 16 + y / 8) % 2) ? 0xff : 0);
            else if (band == 2)
                row[b] = static_cast<char>(rng() % 5 == 0 ? rng() : 0);
            else
                row[b] = static_cast<char>((b % 40) < 25 && (y % 12) < 9 ? rng() & rng() : 0);
        }
        const std::string d = packbits(row);
        job += "\033*b" + std::to_string(d.size()) + "W" + d;
    }
    job += "\033*rB\f\033E\033%-12345X";
    return job;
}

std::string corvane_program()
{
    if (const char* env = std::getenv("CORVANE"))
        return env;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "corvane";
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/'));   // .../bench
    return path.substr(0, path.rfind('/')) + "/corvane";
}

// ---- The text page -----------------------------------------------------------------------

constexpr int text_lines = 100, text_columns = 125;

// Letters and digits, no spaces, so every character is a glyph.
std::vector<std::string> text_page_lines()
{
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 rng(11);
    std::vector<std::string> out;
    for (int l = 0; l < text_lines; ++l) {
        std::string s;
        for (int c = 0; c < text_columns; ++c)
            s += set[rng() % (sizeof set - 1)];
        out.push_back(s);
    }
    return out;
}

// 12 lines per inch, 20 characters per inch of the default font.
std::string text_page_pcl(const std::vector<std::string>& text)
{
    std::string job = "\033E\033&l12D\033(s0p20H";
    for (const std::string& l : text)
        job += l + "\r\n";
    return job + "\f\033E";
}

#ifdef CORVANE_HAVE_CAIRO
// The same page as a PDF written with cairo in the face named: letter, the
// logical page's left edge 0.25 inch in, the first baseline at the top
// margin (0.5 inch) plus three quarters of the 12-point line spacing the
// reset left, then 6 points per line; 6-point glyphs placed 3.6 points apart.
bool text_page_pdf(const std::vector<std::string>& text, const std::string& path, const char* family)
{
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 6);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
    for (int l = 0; l < text_lines; ++l) {
        const std::string& line = text[std::size_t(l)];
        cairo_glyph_t* glyphs = nullptr;
        int count = 0;
        if (cairo_scaled_font_text_to_glyphs(font, 0, 0, line.c_str(), int(line.size()), &glyphs, &count, nullptr,
                                             nullptr, nullptr) != CAIRO_STATUS_SUCCESS)
            break;
        for (int i = 0; i < count; ++i) {
            glyphs[i].x = 18 + 3.6 * i;
            glyphs[i].y = 45 + 6.0 * l;
        }
        cairo_show_glyphs(cr, glyphs, count);
        cairo_glyph_free(glyphs);
    }
    cairo_show_page(cr);
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return ok;
}
#endif

// ---- The groff document ----------------------------------------------------------------

// A report in plain troff: a title and eight numbered sections of four
// paragraphs of made-up sentences, a few words bold or italic, on letter
// pages with one-inch margins.  Lines are set as given (no filling, no
// hyphenation), so that both of groff's outputs break lines and pages at
// the same words whatever their fonts' widths.
std::string groff_document()
{
    static const char* const words[] = {
        "the", "of", "and", "a", "to", "in", "is", "was", "that", "for", "it", "as", "with", "be", "on", "not",
        "he", "this", "by", "are", "or", "his", "from", "at", "which", "but", "have", "an", "they", "you", "were",
        "her", "she", "there", "had", "been", "one", "all", "we", "their", "has", "would", "when", "if", "so",
        "no", "will", "more", "out", "its", "up", "into", "do", "them", "time", "about", "two", "may", "only",
        "other", "some", "could", "then", "these", "than", "my", "first", "any", "like", "now", "over", "such",
        "our", "man", "me", "even", "most", "made", "after", "also", "did", "many", "before", "must", "through",
        "back", "years", "where", "much", "your", "way", "down", "should", "because", "each", "just", "those",
        "people", "how", "too", "little", "state", "good", "very", "make", "world", "still", "own", "see", "men",
        "work", "long", "get", "here", "between", "both", "life", "being", "under", "never", "day", "same",
        "another", "know", "while", "last", "might", "us", "great", "old", "year", "off", "come", "since",
        "against", "go", "came", "right", "used", "take", "three"};
    constexpr std::size_t count = sizeof words / sizeof words[0];
    std::mt19937 rng(5);
    auto word = [&] { return std::string(words[rng() % count]); };
    auto capital = [](std::string w) {
        w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
        return w;
    };
    // Page set-up: 10-point type on 12 points, a new page an inch above the
    // bottom edge, text an inch below the top.
    std::string doc = ".pl 11i\n.po 1i\n.ll 6.5i\n.ps 10\n.vs 12p\n.nf\n.nh\n"
                      ".de NP\n'bp\n'sp 1i\n..\n.wh -1i NP\n.sp |1i\n"
                      ".ft B\n.ps 14\nA Report on Nothing in Particular\n.ps 10\n.ft R\n.sp\n";
    for (int section = 1; section <= 8; ++section) {
        doc += ".sp\n.ft B\n";
        doc += std::to_string(section);
        doc += '.';
        for (int i = 0; i < 4; ++i) {
            doc += ' ';
            doc += capital(word());
        }
        doc += "\n.ft R\n";
        for (int para = 0; para < 4; ++para) {
            doc += ".sp 0.5\n";
            std::string line;
            const int sentences = 4 + int(rng() % 5);
            for (int s = 0; s < sentences; ++s) {
                const int n = 8 + int(rng() % 11);
                for (int i = 0; i < n; ++i) {
                    std::string w = i ? word() : capital(word());
                    const unsigned style = rng() % 20;
                    const std::size_t visible = w.size() + (i + 1 == n ? 1 : 0);
                    if (style == 0)
                        w = "\\fB" + w + "\\fR";
                    else if (style == 1)
                        w = "\\fI" + w + "\\fR";
                    if (i + 1 == n)
                        w += '.';
                    // About 95 characters to a line of 6.5 inches.
                    if (!line.empty() && line.size() + visible > 95) {
                        doc += line + "\n";
                        line.clear();
                    }
                    if (!line.empty())
                        line += ' ';
                    line += w;
                }
            }
            doc += line + "\n";
        }
    }
    return doc;
}

// ---- Rows of whole jobs ------------------------------------------------------------------

bool have_program(const char* name)
{
    return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// The pages a run wrote: files[0], files[1], ... as long as they exist.
std::vector<std::string> existing(const std::vector<std::string>& files)
{
    std::vector<std::string> out;
    for (const std::string& f : files)
        if (access(f.c_str(), R_OK) == 0)
            out.push_back(f);
    return out;
}

struct job_row {
    std::string title;
    std::vector<std::string> ours, peer;               // the commands
    std::vector<std::string> ours_pages, peer_pages;   // the page files they write, in order
    double tolerance = 0.1;                            // share of a page's ink allowed away from the other's
    int reach = 2;                                     // how near, in pixels, counts as near
    bool same_size = true;                             // the pages must have the same size
    int cell = 1;                                      // compared in cells of this many pixels square
};

// Runs both sides once and compares their pages, then times them; false
// when a run failed or the pages disagree.
bool run_job_row(corvane::bench::spawner& helper, const job_row& row, int rounds)
{
    using namespace corvane::bench;
    for (const std::string& f : row.ours_pages)
        std::remove(f.c_str());
    for (const std::string& f : row.peer_pages)
        std::remove(f.c_str());
    long ours_kib = 0, peer_kib = 0, kib = 0;
    if (helper.run(row.ours, &ours_kib) != 0 || helper.run(row.peer, &peer_kib) != 0) {
        std::printf("%s: a run failed\n", row.title.c_str());
        return false;
    }
    const std::vector<std::string> a = existing(row.ours_pages), b = existing(row.peer_pages);
    if (a.empty() || a.size() != b.size()) {
        std::printf("%s: ours wrote %zu pages, the peer %zu\n", row.title.c_str(), a.size(), b.size());
        return false;
    }
    bool agree = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        bits p, q;
        if (!read_page(a[i], &p) || !read_page(b[i], &q)) {
            std::printf("%s: page %zu unreadable\n", row.title.c_str(), i + 1);
            return false;
        }
        const ink_comparison c = compare_ink(downsampled(p, row.cell), downsampled(q, row.cell), row.reach);
        const bool ok = (!row.same_size || (p.width == q.width && p.height == q.height)) && c.agree(row.tolerance);
        char what[256];
        std::snprintf(what, sizeof what, "%s, page %zu (%dx%d, peer %dx%d)", row.title.c_str(), i + 1, p.width,
                      p.height, q.width, q.height);
        c.print(what);
        agree = agree && ok;
    }
    if (!agree) {
        std::printf("%s: pages DIFFER\n", row.title.c_str());
        return false;
    }
    bool failed = false;
    side_by_side(
        row.title.c_str(),
        [&] {
            failed |= helper.run(row.ours, &kib) != 0;
            ours_kib = std::max(ours_kib, kib);
        },
        [&] {
            failed |= helper.run(row.peer, &kib) != 0;
            peer_kib = std::max(peer_kib, kib);
        },
        rounds);
    std::printf("%-44s peak memory ours %ld KiB, peer %ld KiB\n", "", ours_kib, peer_kib);
    if (failed)
        std::printf("%s: a timed run failed\n", row.title.c_str());
    return !failed;
}

}  // namespace

int main(int argc, char** argv)
{
    // Started before anything is allocated (see spawner).
    corvane::bench::spawner helper;
    const bool have_helper = helper.start();
    auto wanted = [&](const std::string& title) {
        bool yes = argc < 2;
        for (int i = 1; i < argc && !yes; ++i)
            yes = title.find(argv[i]) != std::string::npos;
        return yes;
    };
    const std::string corvane = corvane_program();
    if (access(corvane.c_str(), X_OK) != 0) {
        std::printf("pages_bench: %s not found (build the corvane target, or set CORVANE)\n", corvane.c_str());
        return 0;
    }
    char tmpl[] = "/tmp/corvane_pages_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const int rounds = std::getenv("CORVANE_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("CORVANE_BENCH_ROUNDS"))) : 5;
    int status = 0;
    std::printf("load: ");
    std::fflush(stdout);
    run("cat /proc/loadavg");

    // Whole text pages.
    {
        const std::vector<std::string> text = text_page_lines();
        const std::string job = dir + "/text.pcl", pdf = dir + "/text.pdf";
        std::ofstream(job, std::ios::binary) << text_page_pcl(text);
#ifdef CORVANE_HAVE_CAIRO
        const bool have_pdf = text_page_pdf(text, pdf, "Liberation Mono");
#else
        const bool have_pdf = false;
#endif
        for (const int res : {300, 600})
            for (const bool gray : {false, true}) {
                const std::string r = std::to_string(res), ext = gray ? "pgm" : "pbm";
                job_row row;
                row.title = "100-line text page, " + r + " dpi " + (gray ? "pgmraw" : "pbmraw");
                if (!wanted(row.title))
                    continue;
                if (!have_pdf || !have_helper || !have_program("pdftoppm")) {
                    std::printf("%s: skipped (no cairo or pdftoppm)\n", row.title.c_str());
                    continue;
                }
                row.ours = {corvane, "-dNOPAUSE", "-r" + r, std::string("-sDEVICE=") + (gray ? "pgmraw" : "pbmraw"),
                            "-sOutputFile=" + dir + "/ours." + ext, job};
                row.peer = {"pdftoppm", gray ? "-gray" : "-mono", "-r", r, "-singlefile", pdf, dir + "/peer"};
                row.ours_pages = {dir + "/ours." + ext};
                row.peer_pages = {dir + "/peer." + ext};
                if (!run_job_row(helper, row, rounds))
                    status = 1;
            }
    }

    // The groff document.
    if (wanted("groff document, 600 dpi pbmraw")) {
        if (!have_helper || !have_program("groff") || !have_program("pdftoppm")) {
            std::printf("groff document: skipped (no groff or pdftoppm)\n");
        } else {
            const std::string doc = dir + "/doc.tr", pcl = dir + "/doc.pcl", pdf = dir + "/doc.pdf";
            std::ofstream(doc, std::ios::binary) << groff_document();
            const std::string groff = "groff -P-pletter ";
            if (run(groff + "-Tlj4 " + doc + " > " + pcl + " 2>/dev/null") != 0 ||
                run(groff + "-Tpdf " + doc + " > " + pdf + " 2>/dev/null") != 0) {
                std::printf("groff document: groff failed\n");
                status = 1;
            } else {
                job_row row;
                row.title = "groff document, 600 dpi pbmraw";
                row.ours = {corvane, "-dNOPAUSE", "-r600", "-sDEVICE=pbmraw", "-sOutputFile=" + dir + "/ours-%d.pbm",
                            pcl};
                row.peer = {"pdftoppm", "-mono", "-r", "600", pdf, dir + "/peer"};
                for (int page = 1; page <= 9; ++page) {
                    row.ours_pages.push_back(dir + "/ours-" + std::to_string(page) + ".pbm");
                    row.peer_pages.push_back(dir + "/peer-" + std::to_string(page) + ".pbm");
                }
                // The same lines at the same heights, but the words of a
                // line move apart by the difference between the printer
                // font's widths and the widths groff placed them by (the
                // PDF side keeps groff's places exactly): compared in cells
                // of 8 pixels, ink within 3 cells of the other's.
                row.cell = 8;
                row.reach = 3;
                if (!run_job_row(helper, row, rounds))
                    status = 1;
            }
        }
    }

    // The HP-GL/2 plot.
    if (wanted("100,000-vector HP-GL/2 plot, 300 dpi pbmraw")) {
        if (!have_helper || !have_program("hp2xx")) {
            std::printf("HP-GL/2 plot: skipped (no hp2xx)\n");
        } else {
            const std::string plot = corvane::bench::hpgl_random_plot();
            const std::string job = dir + "/plot.pcl", bare = dir + "/plot.hpgl";
            std::ofstream(job, std::ios::binary) << "\033E\033%0BIN;SP1;" << plot << "PU;\033%0A\033E";
            std::ofstream(bare, std::ios::binary) << "IN;SP1;" << plot << "PU;";
            job_row row;
            row.title = "100,000-vector HP-GL/2 plot, 300 dpi pbmraw";
            row.ours = {corvane, "-dNOPAUSE", "-sDEVICE=pbmraw", "-r300", "-sOutputFile=" + dir + "/ours_plot.pbm", job};
            row.peer = {"hp2xx", "-q", "-m", "pbm", "-d", "300", "-t", "-p", "3", "-f", dir + "/peer_plot.pbm", bare};
            row.ours_pages = {dir + "/ours_plot.pbm"};
            row.peer_pages = {dir + "/peer_plot.pbm"};
            // hp2xx's pen is thinner and joins round where ours mitres, and
            // its page scale differs from 1016 units per inch by a few tenths
            // of a percent, which shifts far vectors by pixels.
            // Its page is the plot's extent, not the letter page.
            row.same_size = false;
            if (!run_job_row(helper, row, rounds))
                status = 1;
        }
    }

    // Raster pages against pnmtopng.
    struct bench_case {
        const char* what;
        int res;
        const char* device;
        const char* pnm_device;   // the same page as PNM, for the peer
        const char* ext;
    };
    const bench_case cases[] = {
        {"600-dpi mode-2 letter page to pbmraw", 600, "pbmraw", "pbmraw", "pbm"},
        {"300-dpi letter page to png16m", 300, "png16m", "ppmraw", "png"},
    };
    for (const bench_case& c : cases) {
        if (!wanted(c.what))
            continue;
        const std::string job = dir + "/job" + std::to_string(c.res) + ".pcl";
        std::ofstream(job, std::ios::binary) << page_job(c.res);
        const std::string common = corvane + " -dNOPAUSE -r" + std::to_string(c.res) + " ";
        const std::string ours_out = dir + "/ours." + c.ext, page = dir + "/page.pnm", peer_out = dir + "/peer.png";
        const std::string ours = common + "-sDEVICE=" + c.device + " -sOutputFile=" + ours_out + " " + job;
        // -force: the PNG keeps the PNM layout (RGB stays RGB, as ours).
        const std::string peer = "pnmtopng -force " + page + " > " + peer_out + " 2>/dev/null";
        // The page as PNM once, then both outputs decoded and compared.
        if (run(common + "-sDEVICE=" + c.pnm_device + " -sOutputFile=" + page + " " + job) != 0 || run(ours) != 0 ||
            run(peer) != 0) {
            std::printf("%s: a run failed\n", c.what);
            status = 1;
            continue;
        }
        const std::string ours_pixels =
            std::string(c.ext) == "png"
                ? (run("pngtopnm " + ours_out + " > " + dir + "/ours_decoded.pnm 2>/dev/null"),
                   pnm_pixels(slurp(dir + "/ours_decoded.pnm")))
                : pnm_pixels(slurp(ours_out));
        run("pngtopnm " + peer_out + " > " + dir + "/peer_decoded.pnm 2>/dev/null");
        const std::string peer_pixels = pnm_pixels(slurp(dir + "/peer_decoded.pnm"));
        if (ours_pixels.empty() || ours_pixels != peer_pixels) {
            std::printf("%s: outputs differ (%zu and %zu pixel bytes)\n", c.what, ours_pixels.size(),
                        peer_pixels.size());
            status = 1;
            continue;
        }
        std::printf("%s: outputs agree (%zu pixel bytes)\n", c.what, ours_pixels.size());
        corvane::bench::side_by_side(c.what, [&] { run(ours); }, [&] { run(peer); }, rounds);
    }
    // CORVANE_BENCH_KEEP keeps the jobs and pages for a look.
    if (std::getenv("CORVANE_BENCH_KEEP"))
        std::printf("jobs and pages kept in %s\n", dir.c_str());
    else
        run("rm -rf " + dir);
    return status;
}
