// Whole PCL jobs through the built corvane program into the "pdfwrite"
// device, the files checked by independent readers: qpdf --check for the
// file's structure, pdfinfo for the page count and size, and pdftoppm's
// rendering of each page compared with where the job put its rectangles.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct pdfj_result {
    int status = -1;
    std::string out;
};

// Runs a shell command; its exit status and merged output.
pdfj_result pdfj_run(const std::string& cmd) {
    pdfj_result r;
    std::FILE* p = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string pdfj_slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool pdfj_have(const char* tool) {
    return pdfj_run(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

// Names in a directory that begin with `prefix`.
std::vector<std::string> pdfj_files(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0) names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// A rectangle filled in black by ESC*p#x#Y ESC*c#a#b0P, in PCL units (300
// per inch) from the logical page's origin.
struct pdfj_rect {
    int x, y, w, h;
};

std::string pdfj_page(const std::vector<pdfj_rect>& rects) {
    std::string s;
    for (const pdfj_rect& r : rects) {
        s += "\033*p" + std::to_string(r.x) + "x" + std::to_string(r.y) + "Y";
        s += "\033*c" + std::to_string(r.w) + "a" + std::to_string(r.h) + "b0P";
    }
    return s + "\014";
}

// A gray page image (P5, maxval 255): its size and the box of its dark
// pixels (x0, y0, x1, y1 inclusive), or x0 = -1 when there are none.
struct pdfj_image {
    int w = 0, h = 0;
    int box[4] = {-1, -1, -1, -1};
};

pdfj_image pdfj_read_pgm(const std::string& path) {
    pdfj_image img;
    const std::string data = pdfj_slurp(path);
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> img.w >> img.h >> maxval;
    in.get();
    if (magic != "P5" || maxval != 255 || !in) return img;
    const std::string px = data.substr(static_cast<std::size_t>(in.tellg()));
    for (int y = 0; y < img.h; ++y) {
        for (int x = 0; x < img.w; ++x) {
            if (static_cast<unsigned char>(px[static_cast<std::size_t>(y * img.w + x)]) >= 128) continue;
            if (img.box[0] < 0) {
                img.box[0] = img.box[2] = x;
                img.box[1] = img.box[3] = y;
            }
            img.box[0] = std::min(img.box[0], x);
            img.box[1] = std::min(img.box[1], y);
            img.box[2] = std::max(img.box[2], x);
            img.box[3] = std::max(img.box[3], y);
        }
    }
    return img;
}

class PdfwriteJob : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"qpdf", "pdfinfo", "pdftoppm"}) {
            if (!pdfj_have(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        char tmpl[] = "/tmp/corvane_pdfjob_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    // Writes the job and runs the program on it with its scratch files in
    // the test's directory.
    pdfj_result render(const std::string& job, const std::string& output,
                       const std::string& options = "") {
        {
            std::ofstream f(dir + "/job.pcl", std::ios::binary);
            f << job;
        }
        return pdfj_run("TMPDIR='" + dir + "' " + CORVANE_PROGRAM + " -dNOPAUSE -sDEVICE=pdfwrite " +
                        options + " -sOutputFile='" + output + "' '" + dir + "/job.pcl'");
    }
    std::string dir;
};

TEST_F(PdfwriteJob, ThreePagesOfRectanglesMakeACleanFileOfThreeLetterPages) {
    const std::vector<std::vector<pdfj_rect>> pages = {
        {{300, 300, 600, 300}},
        {{600, 900, 300, 600}, {1200, 1500, 150, 150}},
        {{0, 0, 1200, 60}},
    };
    std::string job = "\033E";
    for (const auto& p : pages) job += pdfj_page(p);
    job += "\033E";
    const std::string pdf = dir + "/r.pdf";
    const pdfj_result r = render(job, pdf);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(pdfj_slurp(pdf).rfind("%PDF-1.4\n", 0), 0u);

    const pdfj_result check = pdfj_run("qpdf --check '" + pdf + "'");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

    const pdfj_result info = pdfj_run("pdfinfo '" + pdf + "'");
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Pages:           3\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Page size:       612 x 792 pts"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Producer:        Corvane"), std::string::npos) << info.out;

    // Each page at 20 dpi: the dark pixels cover the union of the page's
    // rectangles, placed from the PCL origin (a quarter inch in from the
    // left edge, half an inch below the top).
    const pdfj_result ppm = pdfj_run("pdftoppm -r 20 -gray '" + pdf + "' '" + dir + "/pg'");
    ASSERT_EQ(ppm.status, 0) << ppm.out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const pdfj_image img = pdfj_read_pgm(dir + "/pg-" + std::to_string(i + 1) + ".pgm");
        EXPECT_EQ(img.w, 170);
        EXPECT_EQ(img.h, 220);
        int want[4] = {1 << 30, 1 << 30, -1, -1};
        for (const pdfj_rect& rc : pages[i]) {
            want[0] = std::min(want[0], (75 + rc.x) * 20 / 300);
            want[1] = std::min(want[1], (150 + rc.y) * 20 / 300);
            want[2] = std::max(want[2], (75 + rc.x + rc.w) * 20 / 300 - 1);
            want[3] = std::max(want[3], (150 + rc.y + rc.h) * 20 / 300 - 1);
        }
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(img.box[k], want[k], 1) << "box coordinate " << k;
    }
    // The scratch files are gone.
    EXPECT_TRUE(pdfj_files(dir, "kq_").empty());
}

TEST_F(PdfwriteJob, AJobThatDrawsNothingGivesOneBlankPage) {
    const std::string pdf = dir + "/blank.pdf";
    const pdfj_result r = render("\033E\033E", pdf);
    ASSERT_EQ(r.status, 0) << r.out;
    const pdfj_result check = pdfj_run("qpdf --check '" + pdf + "'");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
    const pdfj_result info = pdfj_run("pdfinfo '" + pdf + "'");
    EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos) << info.out;
    ASSERT_EQ(pdfj_run("pdftoppm -r 20 -gray '" + pdf + "' '" + dir + "/pg'").status, 0);
    const pdfj_image img = pdfj_read_pgm(dir + "/pg-1.pgm");
    EXPECT_EQ(img.w, 170);
    EXPECT_EQ(img.box[0], -1) << "the page is not blank";
}

// PCL installs its dithers only on devices of at most 30 levels per
// component: a job choosing render algorithms and shading writes a clean
// file with PreserveHalftoneInfo on, and no dither of PCL's own reaches the
// page's graphics states (the viewer screens a continuous-tone page).
TEST_F(PdfwriteJob, PreservedHalftonesLeaveContinuousTonePagesUnscreened) {
    std::string job = "\033E";
    for (int alg : {3, 7, 13}) {
        job += "\033*t" + std::to_string(alg) + "J";
        job += "\033*p" + std::to_string(300 + alg * 60) + "x300Y\033*c300a300b50g2P";
    }
    job += "\f\033E";
    const std::string pdf = dir + "/ht.pdf";
    const pdfj_result r = render(job, pdf, "-dPreserveHalftoneInfo=true");
    ASSERT_EQ(r.status, 0) << r.out;
    const pdfj_result check = pdfj_run("qpdf --check '" + pdf + "'");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
    const std::string qdf = dir + "/ht.qdf";
    ASSERT_EQ(pdfj_run("qpdf --qdf --object-streams=disable '" + pdf + "' '" + qdf + "'").status, 0);
    const std::string text = pdfj_slurp(qdf);
    EXPECT_EQ(text.find("/HT "), std::string::npos);
    EXPECT_EQ(text.find("/Halftone"), std::string::npos);
    // The shaded areas are there (PCL shading travels as tiling patterns).
    EXPECT_NE(text.find("/PatternType 1"), std::string::npos);
}

// One input file, and two: the page that failed to reach the disk must not
// leave the next file's pages writing into a content stream already ended.
TEST_F(PdfwriteJob, AFullDiskFailsTheRunAndLeavesNoScratchFiles) {
    for (const int files : {1, 2}) {
        SCOPED_TRACE(std::to_string(files) + " input file(s)");
        std::ofstream(dir + "/job.pcl", std::ios::binary) << "\033E" + pdfj_page({{300, 300, 600, 300}}) + "\033E";
        std::string cmd = "TMPDIR='" + dir + "' " + CORVANE_PROGRAM + " -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=/dev/full";
        for (int i = 0; i < files; ++i) cmd += " '" + dir + "/job.pcl'";
        const pdfj_result r = pdfj_run(cmd);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("error code -12"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("runtime error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
        EXPECT_TRUE(pdfj_files(dir, "kq_").empty());
    }
}

}  // namespace
