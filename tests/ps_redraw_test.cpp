// Pages written by "pswrite" (LanguageLevel 1, 1.5 and 2),
// redrawn by the test's own reader of that PostScript and compared with
// corvane's own raster of the job and with pdftoppm's drawing of the PDF
// pdfwrite makes of the same job.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/test_env.h"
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

psr_refs psr_make_refs(const std::string& job, const std::string& dir) {
    psr_refs r;
    const std::string res = std::to_string(static_cast<int>(psr_dpi));
    std::string out;
    if (psr_run(psr_q(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r" + res + " -sOutputFile=" +
                    psr_q(dir + "/own-%d.ppm") + " " + psr_q(job), &out) != 0) {
        r.error = "ppmraw run failed: " + out;
        return r;
    }
    if (psr_run(psr_q(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" +
                    psr_q(dir + "/job.pdf") + " " + psr_q(job), &out) != 0 ||
        psr_run("pdftoppm -r " + res + " -aa no -aaVector no " + psr_q(dir + "/job.pdf") + " " +
                    psr_q(dir + "/pdf"), &out) != 0) {
        r.error = "pdfwrite / pdftoppm failed: " + out;
        return r;
    }
    for (int page = 1;; ++page) {
        pdf_compare_image a;
        if (!pdf_compare_read_pnm(dir + "/own-" + std::to_string(page) + ".ppm", &a)) break;
        r.own.push_back(std::move(a));
        pdf_compare_image b;
        bool found = false;
        for (int width = 1; width <= 4 && !found; ++width) {   // pdftoppm pads page numbers
            char name[32];
            std::snprintf(name, sizeof name, "/pdf-%0*d.ppm", width, page);
            found = pdf_compare_read_pnm(dir + name, &b);
        }
        if (!found) {
            r.error = "page " + std::to_string(page) + " missing from pdftoppm's rendering";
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
                        std::string* disagreeing = nullptr) {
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
        if (!pdf_compare_pages(own, got, 0.005, &line))
            problems += "page " + std::to_string(i + 1) + " vs ppmraw: " + line;
        std::string base;
        if (!pdf_compare_pages(pdf, own, 0.005, &base)) {
            if (disagreeing) *disagreeing += "page " + std::to_string(i + 1) + " ppmraw vs pdf: " + base;
        } else if (!pdf_compare_pages(pdf, got, 0.005, &line)) {
            problems += "page " + std::to_string(i + 1) + " vs pdf: " + line;
        }
    }
    return problems;
}

class PsRedraw : public ::testing::TestWithParam<std::string> {
protected:
    corvane::testing::test_env env;

    std::string scratch(const std::string& name) {
        std::string dir = (fs::current_path() / "ps_redraw_scratch" / name).string();
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }

    // pswrite output of `job` at `level`.
    std::string write_ps(const std::string& job, const std::string& dir, const std::string& device,
                         const std::string& level) {
        const std::string ps = dir + "/" + device + "-" + level + ".ps";
        std::string out;
        const int status = psr_run(psr_q(CORVANE_PROGRAM) + " -dNOPAUSE -dBATCH -sDEVICE=" + device +
                                   " -dLanguageLevel=" + level + " -r" +
                                   std::to_string(static_cast<int>(psr_dpi)) + " -sOutputFile=" + psr_q(ps) +
                                   " " + psr_q(job), &out);
        EXPECT_EQ(status, 0) << out;
        return ps;
    }
};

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
    for (const std::string level : {"1", "1.5", "2"}) {
        SCOPED_TRACE("LanguageLevel " + level);
        const std::string ps = write_ps(job, dir, "pswrite", level);
        const ps_redraw_result red = ps_redraw_file(env.mem(), ps, psr_dpi, dir + "/redraw-" + level);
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
            data + "raster_modes.pcl", data + "raster_row.pcl",  data + "two_pages.pcl"};
}

INSTANTIATE_TEST_SUITE_P(Jobs, PsRedraw, ::testing::ValuesIn(psr_jobs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string n = fs::path(info.param).stem().string();
                             for (char& c : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

class PsRedrawChecks : public PsRedraw {};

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

}  // namespace
}  // namespace corvane_tests
