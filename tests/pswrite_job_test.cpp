// Whole jobs through the built corvane program into the "pswrite" device.
// No PostScript interpreter reads the files: each is read by the structure
// checker of base/devices/ps/ps_dsc_check.h (header order, prolog, page
// sections and ordinals, trailer, line lengths, 7-bit text, save / restore
// and q / Q balance per page), for every job of examples/ and of the
// fixtures, in one file and one file per page.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/devices/ps/ps_dsc_check.h"

namespace {

struct pswj_result {
    int status = -1;
    std::string out;
};

pswj_result pswj_run(const std::string& cmd) {
    pswj_result r;
    std::FILE* p = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string pswj_slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The jobs of a folder with one of the suffixes.
std::vector<std::string> pswj_jobs(const std::string& dir) {
    std::vector<std::string> jobs;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            for (const char* suffix : {".pcl", ".pxl", ".pjl"}) {
                const std::string s = suffix;
                if (n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0)
                    jobs.push_back(dir + "/" + n);
            }
        }
        closedir(d);
    }
    return jobs;
}

std::string pswj_problems(const corvane::testing::psdsc_report& r) {
    std::string s;
    for (const std::string& p : r.problems) s += "  " + p + "\n";
    return s;
}

class PswriteJob : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane_psjob_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    pswj_result render(const std::string& job, const std::string& output,
                       const std::string& options = "") {
        return pswj_run(std::string(CORVANE_PROGRAM) + " -dNOPAUSE -sDEVICE=pswrite " + options +
                        " -sOutputFile='" + output + "' '" + job + "'");
    }
    std::string dir;
};

TEST_F(PswriteJob, EveryExampleAndFixtureGivesAWellFormedFile) {
    std::vector<std::string> jobs = pswj_jobs(CORVANE_EXAMPLES);
    for (const std::string& j : pswj_jobs(CORVANE_TEST_DATA)) jobs.push_back(j);
    ASSERT_GE(jobs.size(), 5u);
    int with_pages = 0;
    for (const std::string& job : jobs) {
        SCOPED_TRACE(job);
        const std::string ps = dir + "/out.ps";
        std::remove(ps.c_str());
        const pswj_result r = render(job, ps);
        // A fixture may end in an error of its own (status 1); the file is
        // still complete.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
        const std::string file = pswj_slurp(ps);
        // A job of PJL alone never opens the device: no file.
        if (job.size() > 4 && job.compare(job.size() - 4, 4, ".pjl") == 0 && file.empty()) continue;
        ASSERT_FALSE(file.empty()) << r.out;
        const corvane::testing::psdsc_report rep = corvane::testing::psdsc_check(file);
        EXPECT_TRUE(rep.problems.empty()) << pswj_problems(rep);
        EXPECT_FALSE(rep.eps);
        if (rep.pages > 0) ++with_pages;
        for (std::size_t i = 0; i < rep.ordinals.size(); ++i)
            EXPECT_EQ(rep.ordinals[i], static_cast<long>(i + 1));
    }
    EXPECT_GE(with_pages, 4);
}

TEST_F(PswriteJob, TextReachesTheFileAsCachedBitmaps) {
    // At 100 dpi the glyphs fit the character cache and come as bitmaps
    // (at the default 720 dpi most are filled as outlines).
    const std::string ps = dir + "/t.ps";
    const pswj_result r = render(std::string(CORVANE_EXAMPLES) + "/text.pcl", ps, "-r100");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string file = pswj_slurp(ps);
    const corvane::testing::psdsc_report rep = corvane::testing::psdsc_check(file);
    EXPECT_TRUE(rep.problems.empty()) << pswj_problems(rep);
    ASSERT_GE(rep.pages, 1);
    EXPECT_NE(file.find("%%Creator: Corvane "), std::string::npos);
    EXPECT_NE(file.find("setpagesize\n"), std::string::npos);
    // A glyph written once under a name and called by it again: "x y 3K ,".
    const std::regex defined("/[0-7][A-Z]\n\\$[XC]\n");
    const std::regex called("\n-?[0-9]+ -?[0-9]+ [0-7][A-Z] (,|If)\n");
    EXPECT_TRUE(std::regex_search(rep.page_bodies[0], defined)) << rep.page_bodies[0].substr(0, 2000);
    EXPECT_TRUE(std::regex_search(rep.page_bodies[0], called)) << rep.page_bodies[0].substr(0, 2000);
}

TEST_F(PswriteJob, OneFilePerPageWithPageNumbers) {
    const std::string job = std::string(CORVANE_TEST_DATA) + "/two_pages.pcl";
    const pswj_result r = render(job, dir + "/p%d.ps");
    ASSERT_EQ(r.status, 0) << r.out;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const std::string file = pswj_slurp(dir + "/p" + std::to_string(i) + ".ps");
        ASSERT_FALSE(file.empty());
        const corvane::testing::psdsc_report rep = corvane::testing::psdsc_check(file);
        EXPECT_TRUE(rep.problems.empty()) << pswj_problems(rep);
        // Two pages, then the file opened after the last one, without a page.
        EXPECT_EQ(rep.pages, i < 3 ? 1 : 0);
        EXPECT_EQ(rep.trailer_pages, i < 3 ? 1 : 0);
    }
    EXPECT_TRUE(pswj_slurp(dir + "/p4.ps").empty());
}

// One file, and two in each order of the languages: a full disk is a job
// error (status 1), never a failure of the run, and every file is read.
TEST_F(PswriteJob, AFullDiskIsAnError) {
    const std::string pcl = std::string(CORVANE_TEST_DATA) + "/two_pages.pcl";
    const std::string pxl = std::string(CORVANE_TEST_DATA) + "/pxl_text.pxl";
    const std::vector<std::vector<std::string>> runs = {{pcl}, {pcl, pcl}, {pcl, pxl}, {pxl, pcl}, {pxl, pxl}};
    for (const std::vector<std::string>& files : runs) {
        std::string cmd = std::string(CORVANE_PROGRAM) + " -dNOPAUSE -sDEVICE=pswrite -sOutputFile=/dev/full";
        for (const std::string& f : files) cmd += " '" + f + "'";
        SCOPED_TRACE(cmd);
        const pswj_result r = pswj_run(cmd);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("-12"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Unable to install"), std::string::npos) << r.out;
        // Each file's job meets the error.
        const std::string job_error = "interpreter exited with error code -12";
        std::size_t jobs = 0;
        for (std::size_t at = r.out.find(job_error); at != std::string::npos; at = r.out.find(job_error, at + 1))
            ++jobs;
        EXPECT_EQ(jobs, files.size()) << r.out;
    }
}

}  // namespace
