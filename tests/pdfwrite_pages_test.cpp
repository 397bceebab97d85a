// Vector PCL and HP-GL/2 pages through the "pdfwrite" device, each PDF
// checked by qpdf and drawn by pdftoppm, the drawing compared with
// corvane's own raster of the same job (tests/pdf_compare).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>

#include "pdf_compare.h"

namespace {

bool pdfpg_have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class PdfwritePages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pdfpg_have("qpdf") || !pdfpg_have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm missing";
        char tmpl[] = "/tmp/corvane_pdfpages_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string write_job(const std::string& name, const std::string& bytes) {
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    void expect_same_pages(const std::string& job, const std::string& stem, int pages) {
        const auto r = corvane_tests::pdf_compare_job(CORVANE_PROGRAM, job, dir, stem);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.pages, pages) << r.message;
    }
    std::string dir;
};

const std::string pdfpg_esc = "\033";

TEST_F(PdfwritePages, TheHpglFrameExample) {
    expect_same_pages(CORVANE_SOURCE_DIR "/examples/hpgl-frame.pcl", "frame", 1);
}

TEST_F(PdfwritePages, SolidRectangleFixture) {
    expect_same_pages(CORVANE_SOURCE_DIR "/tests/data/legal_page.pcl", "legal", 1);
}

// Lines of several widths, caps and joins, pens of other colours, a dashed
// line, circles, wedges, filled and edged polygons, and a picture frame
// that clips: the HP-GL/2 vector families.
TEST_F(PdfwritePages, HpglVectorsAndPenAttributes) {
    std::string job = pdfpg_esc + "E" + pdfpg_esc + "*c5760x4320Y" + pdfpg_esc + "*c0T" +
                      pdfpg_esc + "%0B";
    job += "IN;IP;SC0,100,0,100;SP1;";
    job += "PW0.5;PA5,5;PD95,5,95,95,5,95,5,5;PU;";
    job += "PW2;LA1,4,2,4;PA15,15;PD40,40,15,60;PU;";
    job += "PW1;LA1,2,2,1;PA50,15;PD80,40,50,60;PU;";
    job += "LT2,4;PA10,70;PD90,70;PU;LT;";
    job += "PA30,80;CI8;PA70,80;WG10,30,120;EW12,200,90;";
    job += "PA20,20;RR10,10;PA60,60;RA75,75;EA90,90;";
    job += "PA40,50;PM0;PD45,55,50,50;PM2;FP;EP;";
    job += pdfpg_esc + "%0A" + "\014";
    expect_same_pages(write_job("vectors.pcl", job), "vectors", 1);
}

// PCL rectangle fills (solid black, white erasing, shades by the raster)
// on two pages.
TEST_F(PdfwritePages, PclRectanglesOnTwoPages) {
    std::string job = pdfpg_esc + "E";
    for (int page = 0; page < 2; ++page) {
        for (int i = 0; i < 6; ++i) {
            job += pdfpg_esc + "*p" + std::to_string(100 + i * 300 + page * 50) + "x" +
                   std::to_string(200 + i * 250) + "Y";
            job += pdfpg_esc + "*c" + std::to_string(150 + i * 20) + "a" +
                   std::to_string(100 + i * 10) + "b0P";
        }
        job += pdfpg_esc + "*p400x400Y" + pdfpg_esc + "*c60a60b1P";   // white erase
        job += "\014";
    }
    expect_same_pages(write_job("rects.pcl", job), "rects", 2);
}

std::string pdfpg_slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int pdfpg_status(const std::string& cmd) {
    const int s = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// The HP-GL/2 example encrypted with each revision: both passwords open it
// in qpdf and poppler, and the page drawn with the user password is the
// page drawn from the same job without encryption.
TEST_F(PdfwritePages, EncryptedOutputOpensWithEitherPasswordAndDrawsTheSamePage) {
    if (!pdfpg_have("pdfinfo")) GTEST_SKIP() << "pdfinfo missing";
    const std::string job = CORVANE_SOURCE_DIR "/examples/hpgl-frame.pcl";
    const std::string corvane = CORVANE_PROGRAM;
    const std::string plain = dir + "/plain.pdf";
    ASSERT_EQ(pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" +
                           plain + "' '" + job + "'"),
              0);
    ASSERT_EQ(pdfpg_status("pdftoppm -r 100 -aa no -aaVector no '" + plain + "' '" + dir + "/plain'"),
              0);
    const std::string want = pdfpg_slurp(dir + "/plain-1.ppm");
    ASSERT_FALSE(want.empty());
    struct pdfpg_enc {
        const char* args;
        const char* stem;
    };
    for (const pdfpg_enc& e : {pdfpg_enc{"-dKeyLength=128 -dEncryptionR=3", "r3"},
                               pdfpg_enc{"-dKeyLength=40 -dEncryptionR=2", "r2"}}) {
        const std::string out = dir + "/" + e.stem + ".pdf";
        ASSERT_EQ(pdfpg_status("'" + corvane + "' -dNOPAUSE -sDEVICE=pdfwrite -sOwnerPassword=o "
                               "-sUserPassword=u " + e.args + " -sOutputFile='" + out + "' '" + job +
                               "'"),
                  0)
            << e.stem;
        const std::string pdf = pdfpg_slurp(out);
        EXPECT_NE(pdf.find("/Encrypt "), std::string::npos) << e.stem;
        for (const char* pw : {"u", "o"}) {
            EXPECT_EQ(pdfpg_status("qpdf --check --password=" + std::string(pw) + " '" + out + "'"), 0)
                << e.stem << " " << pw;
        }
        EXPECT_EQ(pdfpg_status("pdfinfo -upw u '" + out + "'"), 0) << e.stem;
        EXPECT_EQ(pdfpg_status("pdfinfo -opw o '" + out + "'"), 0) << e.stem;
        EXPECT_NE(pdfpg_status("pdfinfo -upw wrong '" + out + "'"), 0) << e.stem;
        const std::string stem = dir + "/" + e.stem;
        ASSERT_EQ(pdfpg_status("pdftoppm -r 100 -aa no -aaVector no -upw u '" + out + "' '" + stem + "'"),
                  0);
        EXPECT_TRUE(pdfpg_slurp(stem + "-1.ppm") == want) << e.stem << ": the page differs";
    }
}

}  // namespace
