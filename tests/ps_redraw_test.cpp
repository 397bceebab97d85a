// Pages written by "pswrite" (LanguageLevel 1, 1.5 and 2, ASCII and binary
// data) and "epswrite", redrawn by the test's own reader of that PostScript
// and compared with corvane's own raster of the job and with pdftoppm's
// drawing of the PDF pdfwrite makes of the same job; and a page drawn
// through the device procedures with every data form, whose redraw must
// give back the pixels it was given.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/devices/ps/pswrite.h"
#include "base/image/image_types.h"
#include "base/param/c_param_list.h"
#include "base/state/imager_state.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "pcl/pcl_interp.h"
#include "pl/pl_main.h"
#include "tests/pdf_compare.h"
#include "tests/ps_redraw.h"

namespace corvane_tests {
namespace {

namespace fs = std::filesystem;

constexpr double psr_dpi = 72;   // pswrite, ppmraw, pdftoppm and the redraw

int psr_run(const std::string& cmd, std::string* out = nullptr) {
    std::FILE* p = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string psr_q(const std::string& s) { return "'" + s + "'"; }

std::string psr_slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The two reference renderings of a job, drawn once: corvane's own ppmraw
// pages and pdftoppm's pages of pdfwrite's PDF, both at psr_dpi.
struct psr_refs {
    std::vector<pdf_compare_image> own, pdf;
    std::string error;
};

// How the PDF is drawn: pdftoppm (its own rasteriser), or pdftocairo, the
// same reader drawing through cairo, without anti-aliasing either way.
// pdftoppm loses one row of every cell of a tiling pattern whose cells are
// whole device pixels of the page (a row of dots of a sparse shading goes
// missing); pdftocairo draws those cells as they are.
enum class psr_reader { pdftoppm, pdftocairo };

// A PNG written by pdftocairo (opaque) as an RGB page.
bool psr_read_png(const std::string& path, pdf_compare_image* img) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
                    (cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24 ||
                     cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32);
    if (ok) {
        cairo_surface_flush(s);
        img->w = cairo_image_surface_get_width(s);
        img->h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        img->rgb.resize(static_cast<std::size_t>(img->w) * img->h * 3);
        for (int y = 0; y < img->h; ++y)
            for (int x = 0; x < img->w; ++x) {
                std::uint32_t px;
                std::memcpy(&px, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
                unsigned char* d = &img->rgb[(static_cast<std::size_t>(y) * img->w + x) * 3];
                d[0] = static_cast<unsigned char>(px >> 16);
                d[1] = static_cast<unsigned char>(px >> 8);
                d[2] = static_cast<unsigned char>(px);
            }
    }
    cairo_surface_destroy(s);
    return ok;
}

// `pdf_dpi` is the resolution pdfwrite works at (0: its own default); a job
// whose pattern cells or halftone screens are device pixels draws them at
// that resolution, so to compare them pixel for pixel it must equal `dpi`.
psr_refs psr_make_refs(const std::string& job, const std::string& dir, double dpi = psr_dpi,
                       double pdf_dpi = 0, psr_reader reader = psr_reader::pdftoppm) {
    psr_refs r;
    const std::string res = std::to_string(static_cast<int>(dpi));
    const std::string pdf_res = pdf_dpi > 0 ? " -r" + std::to_string(static_cast<int>(pdf_dpi)) : "";
    const bool cairo = reader == psr_reader::pdftocairo;
    std::string out;
    if (psr_run(psr_q(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r" + res + " -sOutputFile=" +
                    psr_q(dir + "/own-%d.ppm") + " " + psr_q(job), &out) != 0) {
        r.error = "ppmraw run failed: " + out;
        return r;
    }
    const std::string draw = cairo ? "pdftocairo -png -antialias none -r " + res + " "
                                   : "pdftoppm -aa no -aaVector no -r " + res + " ";
    if (psr_run(psr_q(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH -sDEVICE=pdfwrite" + pdf_res + " -sOutputFile=" +
                    psr_q(dir + "/job.pdf") + " " + psr_q(job), &out) != 0 ||
        psr_run(draw + psr_q(dir + "/job.pdf") + " " + psr_q(dir + "/pdf"), &out) != 0) {
        r.error = "pdfwrite / " + draw + "failed: " + out;
        return r;
    }
    for (int page = 1;; ++page) {
        pdf_compare_image a;
        if (!pdf_compare_read_pnm(dir + "/own-" + std::to_string(page) + ".ppm", &a)) break;
        r.own.push_back(std::move(a));
        pdf_compare_image b;
        bool found = false;
        for (int width = 1; width <= 4 && !found; ++width) {   // page numbers are padded
            char name[32];
            std::snprintf(name, sizeof name, "/pdf-%0*d.%s", width, page, cairo ? "png" : "ppm");
            found = cairo ? psr_read_png(dir + name, &b) : pdf_compare_read_pnm(dir + name, &b);
        }
        if (!found) {
            r.error = "page " + std::to_string(page) + " missing from the PDF's rendering";
            return r;
        }
        r.pdf.push_back(std::move(b));
    }
    if (r.own.empty()) r.error = "no ppmraw page";
    return r;
}

// Every redrawn page against both references; "" when all pass.  Against
// the PDF the rule applies where corvane's own page passes it as well: where
// pdftoppm's drawing of the PDF and corvane's raster already differ by more
// than the rule allows at this resolution, the PDF cannot tell the redraw
// right from wrong, and such pages are listed in `disagreeing` instead.
std::string psr_compare(const ps_redraw_result& red, const psr_refs& refs,
                        std::string* disagreeing = nullptr, double max_share = 0.005) {
    if (!red.ok) return "redraw failed: " + red.message;
    if (red.pages.size() != refs.own.size())
        return "pages: redrawn " + std::to_string(red.pages.size()) + ", ppmraw " + std::to_string(refs.own.size());
    std::string problems;
    for (std::size_t i = 0; i < red.pages.size(); ++i) {
        pdf_compare_image got;
        if (!pdf_compare_read_pnm(red.pages[i], &got)) return "cannot read " + red.pages[i];
        const pdf_compare_image& own = refs.own[i];
        const pdf_compare_image& pdf = refs.pdf[i];
        if (std::abs(got.w - own.w) > 1 || std::abs(got.h - own.h) > 1)
            return "page size " + std::to_string(got.w) + "x" + std::to_string(got.h) + " vs " +
                   std::to_string(own.w) + "x" + std::to_string(own.h);
        std::string line;
        if (!pdf_compare_pages(own, got, max_share, &line))
            problems += "page " + std::to_string(i + 1) + " vs ppmraw: " + line;
        std::string base;
        if (!pdf_compare_pages(pdf, own, max_share, &base)) {
            if (disagreeing) *disagreeing += "page " + std::to_string(i + 1) + " ppmraw vs pdf: " + base;
        } else if (!pdf_compare_pages(pdf, got, max_share, &line)) {
            problems += "page " + std::to_string(i + 1) + " vs pdf: " + line;
        }
    }
    return problems;
}

class PsRedrawBase : public ::testing::Test {
protected:
    corvane::testing::test_env env;

    std::string scratch(const std::string& name) {
        std::string dir = (fs::current_path() / "ps_redraw_scratch" / name).string();
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }

    // pswrite output of `job` at `level`, binary data with `binary`.
    std::string write_ps(const std::string& job, const std::string& dir, const std::string& device,
                         const std::string& level, bool binary = false, double dpi = psr_dpi) {
        const std::string ps = dir + "/" + device + "-" + level + (binary ? "-binary" : "") + ".ps";
        std::string out;
        const int status = psr_run(psr_q(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH -sDEVICE=" + device +
                                   " -dLanguageLevel=" + level + (binary ? " -dASCII85EncodePages=false" : "") +
                                   " -r" + std::to_string(static_cast<int>(dpi)) + " -sOutputFile=" + psr_q(ps) +
                                   " " + psr_q(job), &out);
        EXPECT_EQ(status, 0) << out;
        return ps;
    }
};

class PsRedraw : public PsRedrawBase, public ::testing::WithParamInterface<std::string> {};

// Every job at every level redraws like corvane's own page and like the PDF.
TEST_P(PsRedraw, EveryLevelRedrawsLikeTheRasterAndThePdf) {
    const std::string job = GetParam();
    std::string stem = fs::path(job).stem().string();
    for (char& c : stem) {
        if (c == '-') c = '_';
    }
    const std::string dir = scratch(stem);
    const psr_refs refs = psr_make_refs(job, dir);
    ASSERT_EQ(refs.error, "");
    // ASCII data at every level; binary data (the fax forms) at level 2.
    const struct {
        const char* level;
        bool binary;
    } variants[] = {{"1", false}, {"1.5", false}, {"2", false}, {"2", true}};
    for (const auto& v : variants) {
        const std::string level = v.level;
        SCOPED_TRACE("LanguageLevel " + level + (v.binary ? ", binary" : ""));
        const std::string ps = write_ps(job, dir, "pswrite", level, v.binary);
        const ps_redraw_result red =
            ps_redraw_file(env.mem(), ps, psr_dpi, dir + "/redraw-" + level + (v.binary ? "-binary" : ""));
        std::string disagreeing;
        EXPECT_EQ(psr_compare(red, refs, &disagreeing), "");
        if (!disagreeing.empty()) std::printf("%s at %s: %s", stem.c_str(), level.c_str(), disagreeing.c_str());
    }
    if (!HasFailure()) fs::remove_all(dir);   // the pages are kept only to look at a failure
}

std::vector<std::string> psr_jobs() {
    const std::string ex = CORVANE_SOURCE_DIR "/examples/";
    const std::string data = CORVANE_SOURCE_DIR "/tests/data/";
    return {ex + "hpgl-frame.pcl",   ex + "text.pcl",           ex + "raster-pages.pcl",
            ex + "pxl-shapes.pxl",     data + "clipped_rects.pcl",
            data + "halftone_colors.pcl", data + "hpgl_hatch.pcl", data + "hpgl_plot.pcl",
            data + "large_glyphs.pcl", data + "legal_page.pcl",  data + "no_form_feed.pcl",
            data + "pattern_fills.pcl", data + "raster_modes.pcl", data + "raster_row.pcl",
            data + "two_pages.pcl"};
}

INSTANTIATE_TEST_SUITE_P(Jobs, PsRedraw, ::testing::ValuesIn(psr_jobs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string n = fs::path(info.param).stem().string();
                             for (char& c : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

class PsRedrawChecks : public PsRedrawBase {};

// A page with one painting operator dropped no longer matches, and a token
// the writer does not write stops the reader.
TEST_F(PsRedrawChecks, ADroppedOperatorOrAnUnknownOneFails) {
    const std::string job = CORVANE_SOURCE_DIR "/examples/hpgl-frame.pcl";
    const std::string dir = scratch("mutation");
    const psr_refs refs = psr_make_refs(job, dir);
    ASSERT_EQ(refs.error, "");
    const std::string text = psr_slurp(write_ps(job, dir, "pswrite", "2"));
    const ps_redraw_result whole = ps_redraw_text(env.mem(), text, psr_dpi, dir + "/whole");
    ASSERT_EQ(psr_compare(whole, refs), "");

    const std::size_t rf = text.rfind(" rf\n");
    ASSERT_NE(rf, std::string::npos);
    std::string dropped = text;
    dropped.erase(rf, 3);
    const ps_redraw_result red = ps_redraw_text(env.mem(), dropped, psr_dpi, dir + "/dropped");
    ASSERT_TRUE(red.ok) << red.message;
    EXPECT_NE(psr_compare(red, refs).find("vs ppmraw"), std::string::npos);

    std::string unknown = text;
    unknown.insert(rf + 4, "1 1 rlineto\n");
    const ps_redraw_result bad = ps_redraw_text(env.mem(), unknown, psr_dpi, dir + "/unknown");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.message.find("\"rlineto\""), std::string::npos) << bad.message;
    if (!HasFailure()) fs::remove_all(dir);
}


// Jobs whose PDF drawing and corvane's raster differ by more than the rule
// allows at 72 dpi, judged against both references where they agree, at
// every level:
// - glyph and image edges that fall on other pixels at 72 dpi (text, the
//   raster pages and modes) agree at 150 or 300 dpi;
// - PCL pattern cells are device pixels: pdfwrite puts them at its own
//   resolution, so the PDF is written at the comparison resolution
//   (clipped_rects);
// - thin HP-GL/2 hatch lines are rounded to whole pixels by each drawing in
//   its own way (and at 300 dpi the redraw's and the raster's roundings
//   part): judged at 72 dpi, the PDF written at 72 dpi and drawn by
//   pdftocairo, which then parts from the raster on edges only, within the
//   usual share;
// - pattern_fills' PCL cells, written at the comparison resolution, drawn by
//   pdftocairo (pdftoppm drops a row of each whole-pixel cell); the same
//   for halftone_colors' shading cells;
// - hpgl_plot's last frame is dotted with butt caps and a thin pen: the
//   dots are drawn a pixel long only where the pen is at least a pixel wide
//   (at 300 dpi, not at 72), and pdftocairo draws a dot only when the PDF
//   is written at the resolution it is drawn at.
struct psr_hires_case {
    const char* job;
    double dpi;
    double pdf_dpi;     // pdfwrite's resolution, 0: its default
    double max_share;   // share of the pixels allowed to differ (on edges only)
    psr_reader reader = psr_reader::pdftoppm;
};

class PsRedrawHires : public PsRedrawBase, public ::testing::WithParamInterface<psr_hires_case> {};

TEST_P(PsRedrawHires, WhereThePdfDisagreesAt72DpiItJudgesWhereTheReferencesAgree) {
    const psr_hires_case& c = GetParam();
    const std::string stem = fs::path(c.job).stem().string();
    SCOPED_TRACE(stem + " at " + std::to_string(static_cast<int>(c.dpi)) + " dpi");
    const std::string dir = scratch("hires_" + stem);
    const psr_refs refs = psr_make_refs(c.job, dir, c.dpi, c.pdf_dpi, c.reader);
    ASSERT_EQ(refs.error, "");
    for (const std::string level : {"1", "1.5", "2"}) {
        SCOPED_TRACE("LanguageLevel " + level);
        const std::string ps = write_ps(c.job, dir, "pswrite", level, false, c.dpi);
        const ps_redraw_result red = ps_redraw_file(env.mem(), ps, c.dpi, dir + "/redraw-" + level);
        std::string disagreeing;
        EXPECT_EQ(psr_compare(red, refs, &disagreeing, c.max_share), "");
        EXPECT_EQ(disagreeing, "") << "the references no longer agree at this resolution";
    }
    if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, PsRedrawHires,
    ::testing::Values(psr_hires_case{CORVANE_SOURCE_DIR "/examples/text.pcl", 300, 0, 0.005},
                      psr_hires_case{CORVANE_SOURCE_DIR "/examples/raster-pages.pcl", 150, 0, 0.005},
                      psr_hires_case{CORVANE_SOURCE_DIR "/tests/data/raster_modes.pcl", 300, 0, 0.005},
                      psr_hires_case{CORVANE_SOURCE_DIR "/tests/data/clipped_rects.pcl", 150, 150, 0.005},
                      psr_hires_case{CORVANE_SOURCE_DIR "/tests/data/hpgl_hatch.pcl", 72, 72, 0.005,
                                     psr_reader::pdftocairo},
                      psr_hires_case{CORVANE_SOURCE_DIR "/tests/data/halftone_colors.pcl", 72, 72, 0.005,
                                     psr_reader::pdftocairo},
                      psr_hires_case{CORVANE_SOURCE_DIR "/tests/data/hpgl_plot.pcl", 300, 300, 0.005,
                                     psr_reader::pdftocairo},
                      psr_hires_case{CORVANE_SOURCE_DIR "/tests/data/pattern_fills.pcl", 72, 72, 0.005,
                                     psr_reader::pdftocairo}),
    [](const ::testing::TestParamInfo<psr_hires_case>& info) {
        std::string n = fs::path(info.param.job).stem().string();
        for (char& c : n) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return n;
    });

// ---- EPS --------------------------------------------------------------------------------

const corvane::pl_interp_procs_t* const psr_languages[] = {&corvane::pcl_implementation, nullptr};
const corvane::kx_device* const psr_eps_devices[] = {&corvane::kq_epswrite_device, nullptr};

// Marked (not white) pixels of a page outside a bounding box in points (at
// psr_dpi: pixels).
long psr_marked_outside(const pdf_compare_image& page, const int box[4]) {
    const int x0 = box[0], x1 = box[2], y0 = page.h - box[3], y1 = page.h - box[1];
    long n = 0;
    for (int y = 0; y < page.h; ++y)
        for (int x = 0; x < page.w; ++x) {
            const unsigned char* p = page.at(x, y);
            if ((x < x0 || x >= x1 || y < y0 || y >= y1) && (p[0] != 255 || p[1] != 255 || p[2] != 255)) ++n;
        }
    return n;
}

// The redrawn box put back on a white page of w x h pixels at its place,
// written to `path`; false when it cannot be read or written.
bool psr_place_box(const std::string& box_ppm, const int box[4], int w, int h, const std::string& path) {
    pdf_compare_image b;
    if (!pdf_compare_read_pnm(box_ppm, &b)) return false;
    std::vector<unsigned char> page(static_cast<std::size_t>(w) * h * 3, 255);
    for (int y = 0; y < b.h; ++y)
        for (int x = 0; x < b.w; ++x) {
            const int px = box[0] + x, py = h - box[3] + y;
            if (px < 0 || py < 0 || px >= w || py >= h) continue;
            std::memcpy(&page[(static_cast<std::size_t>(py) * w + px) * 3], b.at(x, y), 3);
        }
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    out.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
    return static_cast<bool>(out);
}

// A one-page job through "epswrite" (not in the program's device list: the
// test runs the driver with a list of its own) is drawn inside its
// %%BoundingBox; corvane's own page has no mark outside that box, and the
// box put back on a white page redraws like the page (the rule is a share
// of the page, so it is applied to the whole page).
TEST_F(PsRedrawChecks, EpsOfAOnePageJobRedrawsInsideItsBoundingBox) {
    for (const std::string name : {"hpgl-frame", "text"}) {
        const std::string job = CORVANE_SOURCE_DIR "/examples/" + name + ".pcl";
        const std::string dir = scratch("eps_" + name);
        const psr_refs refs = psr_make_refs(job, dir);
        ASSERT_EQ(refs.error, "");
        ASSERT_EQ(refs.own.size(), 1u);
        for (const std::string level : {"1", "1.5", "2"}) {
            SCOPED_TRACE(name + " at LanguageLevel " + level);
            const std::string eps = dir + "/job-" + level + ".eps";
            std::vector<std::string> args = {"corvane", "-dNOPAUSE", "-sDEVICE=epswrite", "-dLanguageLevel=" + level,
                                             "-r72", "-sOutputFile=" + eps, job};
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            corvane::testing::test_env run_env;
            const corvane::pl_main_setup_t setup = {psr_languages, psr_eps_devices, run_env.mem()};
            ASSERT_EQ(corvane::pl_main_run(static_cast<int>(args.size()), argv.data(), &setup), 0) << run_env.err();
            const ps_redraw_result red = ps_redraw_file(env.mem(), eps, psr_dpi, dir + "/eps-" + level);
            ASSERT_TRUE(red.ok) << red.message;
            ASSERT_TRUE(red.eps);
            const int* b = red.bbox;
            const pdf_compare_image& own = refs.own[0];
            ASSERT_TRUE(b[0] >= 0 && b[1] >= 0 && b[2] > b[0] && b[3] > b[1] && b[2] <= own.w && b[3] <= own.h)
                << b[0] << " " << b[1] << " " << b[2] << " " << b[3];
            ASSERT_EQ(red.pages.size(), 1u);
            pdf_compare_image drawn;
            ASSERT_TRUE(pdf_compare_read_pnm(red.pages[0], &drawn));
            EXPECT_TRUE(drawn.w == b[2] - b[0] && drawn.h == b[3] - b[1]) << drawn.w << "x" << drawn.h;
            EXPECT_EQ(psr_marked_outside(own, b), 0) << "marks of corvane's page outside the EPS box";
            ps_redraw_result placed = red;
            placed.pages[0] = dir + "/eps-" + level + "-placed.ppm";
            ASSERT_TRUE(psr_place_box(red.pages[0], b, own.w, own.h, placed.pages[0]));
            std::string disagreeing;
            EXPECT_EQ(psr_compare(placed, refs, &disagreeing), "");
            if (!disagreeing.empty()) std::printf("eps %s at %s: %s", name.c_str(), level.c_str(), disagreeing.c_str());
        }
        if (!HasFailure()) fs::remove_all(dir);
    }
}

// ---- The data forms, driven through the device ------------------------------------------

// A small page drawn through pswrite's device procedures with every kind of
// bitmap and image it writes, so that each data form appears: binary with
// ASCII85EncodePages off (at level 2 the fax forms "@F" and "$F", planar
// "B", Indexed "IC"), ASCII85 or hexadecimal with it on.  The redraw must
// give back exactly the pixels the calls were given.
constexpr int psr_form_w = 160, psr_form_h = 120;

struct psr_page {
    std::vector<unsigned char> rgb = std::vector<unsigned char>(std::size_t{psr_form_w} * psr_form_h * 3, 255);
    // The writer's device space is upright: y counts up from the page's foot.
    void set(int x, int y, std::uint32_t c) {
        unsigned char* p = &rgb[(static_cast<std::size_t>(psr_form_h - 1 - y) * psr_form_w + x) * 3];
        p[0] = static_cast<unsigned char>(c >> 16);
        p[1] = static_cast<unsigned char>(c >> 8);
        p[2] = static_cast<unsigned char>(c);
    }
};

// Bytes that look like nothing in particular (a fixed sequence per seed).
std::vector<std::uint8_t> psr_noise(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::uint8_t& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return v;
}

int psr_bit(const std::vector<std::uint8_t>& d, std::size_t raster, int data_x, int x, int y) {
    const std::size_t bit = static_cast<std::size_t>(data_x + x);
    return (d[static_cast<std::size_t>(y) * raster + bit / 8] >> (7 - bit % 8)) & 1;
}

corvane::kx_device_color psr_pure(corvane::kx_color_index c) {
    corvane::kx_device_color dc{};
    corvane::set_nonclient_dev_color(&dc, c);
    return dc;
}

class PsRedrawForms : public ::testing::Test {
protected:
    corvane::testing::test_env env;
    void SetUp() override { ASSERT_EQ(corvane::kq_iodev_init(env.mem()), 0); }
    void TearDown() override { corvane::kq_iodev_finit(env.mem()); }

    // An image through begin_image: rows given as planes (one for chunky data).
    void image(corvane::kx_device* dev, corvane::kq_imager_state* pis, corvane::kq_image1_t& im,
               corvane::kq_image_format_t format, std::vector<const std::uint8_t*> planes,
               std::uint32_t raster, corvane::kx_color_index color = 0) {
        using namespace corvane;
        kx_image_enum_common_t* info = nullptr;
        const kx_device_color dc = psr_pure(color);
        ASSERT_GE(dev->procs.begin_image(dev, pis, &im, format, nullptr, &dc, nullptr, env.mem(), &info), 0);
        ASSERT_GE(kx_image_data(info, planes.data(), 0, raster, im.Height), 0);
        ASSERT_GE(kx_image_end(info, 1), 0);
    }

    // Draws the page on a pswrite device at `level` into `path`; `expect`
    // gets what each call was asked to draw.
    void draw(const std::string& path, float level, bool binary, psr_page* expect) {
        using namespace corvane;
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &kq_pswrite_device, env.mem()), 0);
        auto* dev = static_cast<kx_device_pswrite*>(d);
        std::snprintf(dev->output_file_name, sizeof dev->output_file_name, "%s", path.c_str());
        dev->width = psr_form_w;
        dev->height = psr_form_h;
        dev->HWResolution[0] = dev->HWResolution[1] = 72;
        {
            kq_c_param_list list{};
            kq_c_param_list_write(&list, env.mem());
            bool a85 = !binary;
            param_write_float(&list, "LanguageLevel", &level);
            param_write_bool(&list, "ASCII85EncodePages", &a85);
            kq_c_param_list_read(&list);
            const int code = kq_putdeviceparams(dev, &list);
            kq_c_param_list_release(&list);
            ASSERT_GE(code, 0);
        }
        ASSERT_GE(kq_opendevice(dev), 0);
        psr_page& e = *expect;

        // A fill.
        ASSERT_EQ(dev->procs.fill_rectangle(dev, 4, 4, 40, 12, 0x3366cc), 0);
        for (int y = 4; y < 16; ++y)
            for (int x = 4; x < 44; ++x) e.set(x, y, 0x3366cc);
        // Bitmaps: one colour over the page (wide: fax at level 2), both
        // colours (cached, drawn twice), black and white (narrow, cached),
        // the zero colour only.
        struct bitmap {
            int x, y, w, h, data_x;
            kx_bitmap_id id;
            kx_color_index zero, one;
            int again_x;   // drawn a second time there (same id), or -1
        };
        const bitmap bitmaps[] = {
            {4, 22, 40, 20, 3, kx_no_bitmap_id, kx_no_color_index, 0xcc0000, -1},
            {50, 22, 24, 16, 0, 101, 0xffff00, 0x008000, 80},
            {110, 22, 12, 10, 5, 102, 0x000000, 0xffffff, 130},
            {4, 100, 30, 8, 0, kx_no_bitmap_id, 0x0000ff, kx_no_color_index, -1},
        };
        for (const bitmap& b : bitmaps) {
            const std::size_t raster = static_cast<std::size_t>((b.data_x + b.w + 7) / 8 + 1);
            const std::vector<std::uint8_t> bits = psr_noise(raster * b.h, static_cast<std::uint32_t>(b.x * 7 + b.y));
            for (int at : {b.x, b.again_x}) {
                if (at < 0) continue;
                ASSERT_EQ(dev->procs.copy_mono(dev, bits.data(), b.data_x, static_cast<int>(raster), b.id, at, b.y,
                                               b.w, b.h, b.zero, b.one),
                          0);
                for (int y = 0; y < b.h; ++y)
                    for (int x = 0; x < b.w; ++x) {
                        const kx_color_index c = psr_bit(bits, raster, b.data_x, x, y) ? b.one : b.zero;
                        if (c != kx_no_color_index) e.set(at + x, b.y + y, static_cast<std::uint32_t>(c));
                    }
            }
        }
        // Colour bitmaps: a small one with an id (cached, drawn twice) and a
        // larger one without.
        struct colour_bitmap {
            int x, y, w, h;
            kx_bitmap_id id;
            int again_x;
        };
        for (const colour_bitmap& b : {colour_bitmap{4, 50, 10, 8, 103, 18}, colour_bitmap{32, 50, 30, 12, kx_no_bitmap_id, -1}}) {
            const std::size_t raster = static_cast<std::size_t>(b.w) * 3;
            const std::vector<std::uint8_t> px = psr_noise(raster * b.h, static_cast<std::uint32_t>(b.x + 1000));
            for (int at : {b.x, b.again_x}) {
                if (at < 0) continue;
                ASSERT_EQ(dev->procs.copy_color(dev, px.data(), 0, static_cast<int>(raster), b.id, at, b.y, b.w, b.h), 0);
                for (int y = 0; y < b.h; ++y)
                    for (int x = 0; x < b.w; ++x) {
                        const std::uint8_t* p = &px[static_cast<std::size_t>(y) * raster + static_cast<std::size_t>(x) * 3];
                        e.set(at + x, b.y + y, (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
                    }
            }
        }
        // Images placed sample for sample on device pixels.
        kq_imager_state pis = kx_imager_state_template();
        pis.is_graphics_state = 0;
        pis.memory = env.mem();
        pis.ctm.xx = 1;
        pis.ctm.yy = 1;
        kq_color_space* rgb = kq_cspace_new_DeviceRGB(env.mem());
        kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
        const auto place = [](kq_image1_t& im, int x, int y, int w, int h) {
            im.Width = w;
            im.Height = h;
            im.ImageMatrix = kq_matrix{1, 0, 0, 1, static_cast<float>(-x), static_cast<float>(-y)};
        };
        {   // planar RGB, 8 bits
            kq_image1_t im;
            kq_image_t_init(&im, rgb);
            place(im, 70, 50, 20, 10);
            im.BitsPerComponent = 8;
            im.format = kq_image_format_component_planar;
            const std::vector<std::uint8_t> r = psr_noise(200, 1), g = psr_noise(200, 2), b = psr_noise(200, 3);
            image(dev, &pis, im, kq_image_format_component_planar, {r.data(), g.data(), b.data()}, 20);
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 20; ++x) {
                    const std::size_t k = static_cast<std::size_t>(y) * 20 + x;
                    e.set(70 + x, 50 + y, (std::uint32_t{r[k]} << 16) | (std::uint32_t{g[k]} << 8) | b[k]);
                }
        }
        {   // Indexed over RGB, 2 bits, four entries
            auto* palette = kq_alloc_string(env.mem(), 12, "ps_redraw palette");
            const std::uint8_t entries[12] = {255, 255, 255, 200, 30, 30, 20, 160, 40, 10, 10, 90};
            std::memcpy(palette, entries, 12);
            kq_color_space* indexed = nullptr;
            ASSERT_GE(kq_cspace_build_Indexed(&indexed, rgb, 4, palette, 12, env.mem()), 0);
            kq_image1_t im;
            kq_image_t_init(&im, indexed);
            place(im, 100, 50, 20, 10);
            im.BitsPerComponent = 2;
            im.Decode[0] = 0;
            im.Decode[1] = 3;
            const std::vector<std::uint8_t> s = psr_noise(50, 4);   // 5 bytes a row
            image(dev, &pis, im, kq_image_format_chunky, {s.data()}, 5);
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 20; ++x) {
                    const int i = (s[static_cast<std::size_t>(y) * 5 + x / 4] >> (6 - 2 * (x % 4))) & 3;
                    e.set(100 + x, 50 + y, (std::uint32_t{entries[i * 3]} << 16) |
                                               (std::uint32_t{entries[i * 3 + 1]} << 8) | entries[i * 3 + 2]);
                }
            rc_decrement_cs(indexed, "ps_redraw test");
        }
        {   // chunky RGB and gray, 8 bits
            kq_image1_t im;
            kq_image_t_init(&im, rgb);
            place(im, 4, 70, 20, 10);
            im.BitsPerComponent = 8;
            const std::vector<std::uint8_t> c = psr_noise(600, 5);
            image(dev, &pis, im, kq_image_format_chunky, {c.data()}, 60);
            kq_image1_t gi;
            kq_image_t_init(&gi, gray);
            place(gi, 30, 70, 20, 10);
            gi.BitsPerComponent = 8;
            const std::vector<std::uint8_t> g = psr_noise(200, 6);
            image(dev, &pis, gi, kq_image_format_chunky, {g.data()}, 20);
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 20; ++x) {
                    const std::size_t k = static_cast<std::size_t>(y) * 20 + x;
                    e.set(4 + x, 70 + y, (std::uint32_t{c[k * 3]} << 16) | (std::uint32_t{c[k * 3 + 1]} << 8) | c[k * 3 + 2]);
                    e.set(30 + x, 70 + y, std::uint32_t{g[k]} * 0x010101u);
                }
        }
        {   // a mask painted in its colour where the samples are 1
            kq_image1_t im;
            kq_image_t_init_mask_adjust(&im, true, false);
            place(im, 60, 70, 24, 10);
            const std::vector<std::uint8_t> m = psr_noise(30, 7);
            image(dev, &pis, im, kq_image_format_chunky, {m.data()}, 3, 0x990099);
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 24; ++x) {
                    if (psr_bit(m, 3, 0, x, y)) e.set(60 + x, 70 + y, 0x990099);
                }
        }
        rc_decrement_cs(gray, "ps_redraw test");
        rc_decrement_cs(rgb, "ps_redraw test");
        ASSERT_EQ(dev->procs.output_page(dev, 1, 1), 0);
        ASSERT_EQ(kq_closedevice(dev), 0);
        rc_decrement(static_cast<kx_device*>(dev), "ps_redraw test");
    }
};

// Pixels of a redrawn page that differ from the expected page by more than
// 2 levels in a channel; "" when none.
std::string psr_exact(const std::string& ppm, const psr_page& expect) {
    pdf_compare_image got;
    if (!pdf_compare_read_pnm(ppm, &got)) return "cannot read " + ppm;
    if (got.w != psr_form_w || got.h != psr_form_h)
        return "page " + std::to_string(got.w) + "x" + std::to_string(got.h);
    int bad = 0;
    std::string first;
    for (int y = 0; y < got.h; ++y)
        for (int x = 0; x < got.w; ++x) {
            const unsigned char* a = got.at(x, y);
            const unsigned char* b = &expect.rgb[(static_cast<std::size_t>(y) * psr_form_w + x) * 3];
            bool differs = false;
            for (int c = 0; c < 3; ++c) differs = differs || std::abs(a[c] - b[c]) > 2;
            if (differs && bad++ < 5) {
                char line[96];
                std::snprintf(line, sizeof line, " (%d,%d) %02x%02x%02x not %02x%02x%02x", x, y, a[0], a[1], a[2], b[0],
                              b[1], b[2]);
                first += line;
            }
        }
    return bad ? std::to_string(bad) + " pixels differ:" + first : "";
}

TEST_F(PsRedrawForms, EveryDataFormRedrawsThePixelsItWasGiven) {
    const struct {
        float level;
        bool binary;
        std::vector<std::string> forms;   // texts the file must hold
    } cases[] = {
        {2, true, {" @F\n%%BeginData: ", "\n$F\n", "\n$\n", " @ 20 3 B 3\n%%BeginData: ", "\nIC\n", " 8 Ic\n", "\nimagemask\n"}},
        {2, false, {" @C\n,\n", "\n$C\n", "\n$X\n", " @X 20 3 B 3\n", "\nIC\n", " 8 Ic\n", " @X\nimage\n"}},
        {1.5, true, {" @\n%%BeginData: ", "\n$\n", " @ 20 3 B 3\n", " 8 Ic\n"}},
        {1.5, false, {" @X\n,\n", "\n$X\n", " 8 Ic\n", " @X\nimage\n"}},
        {1, true, {" @\n%%BeginData: ", "\n$\n", "\nimage\n"}},
        {1, false, {" @X\n,\n", "\n$X\n", " @X\nimage\n"}},
    };
    const std::string dir = (fs::current_path() / "ps_redraw_scratch" / "forms").string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& c : cases) {
        const std::string name = dir + "/forms-" + std::to_string(static_cast<int>(c.level * 10)) + (c.binary ? "b" : "a");
        SCOPED_TRACE(name);
        psr_page expect;
        draw(name + ".ps", c.level, c.binary, &expect);
        if (HasFatalFailure()) return;
        const std::string text = psr_slurp(name + ".ps");
        for (const std::string& f : c.forms) EXPECT_NE(text.find(f), std::string::npos) << "no \"" << f << "\"";
        const ps_redraw_result red = ps_redraw_text(env.mem(), text, 72, name);
        ASSERT_TRUE(red.ok) << red.message;
        ASSERT_EQ(red.pages.size(), 1u);
        EXPECT_EQ(psr_exact(red.pages[0], expect), "");
        if (c.level == 2 && c.binary) {
            // One byte of the binary fax data changed: the page is not the same.
            const std::size_t at = text.find(" @F\n%%BeginData: ");
            ASSERT_NE(at, std::string::npos);
            const std::size_t data = text.find(",\n", at) + 2;
            std::string changed = text;
            changed[data + 2] = static_cast<char>(changed[data + 2] ^ 0x5a);
            const ps_redraw_result bad = ps_redraw_text(env.mem(), changed, 72, name + "-changed");
            EXPECT_TRUE(!bad.ok || psr_exact(bad.pages[0], expect) != "") << "a changed byte went unseen";
        }
    }
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane_tests
