// The PCL XL text fixture of the writer tests (tests/data/pxl_text.pxl):
// made here by the job builder, so that the stored file stays what the
// builder writes (regenerated with CORVANE_WRITE_EXAMPLES=1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pclxl/testing/pxl_job.h"

namespace corvane {
namespace {

using testing::pxl_job;

// One line of text; every character advances by `advance` units (text
// without advances would print every character at one point).
void pxtf_line(pxl_job& j, const char* font, float size, std::int16_t x, std::int16_t y, const std::string& text,
               double advance) {
    j.string(font).attr(pxaFontName).real(size).attr(pxaCharSize);
    j.us(277).attr(pxaSymbolSet).op(pxtSetFont);
    j.ssp(x, y).attr(pxaPoint).op(pxtSetCursor);
    j.string(text).attr(pxaTextData);
    j.array(pxt_sint16_array, std::vector<double>(text.size(), advance)).attr(pxaXSpacingData).op(pxtText);
}

// A letter page, 600 units per inch, in the fixed-pitch resident fonts
// (0.6 em a character): Courier 12 points, Courier bold 12 points, Courier
// 20 points.
std::vector<std::uint8_t> pxtf_job() {
    pxl_job j;
    j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    pxtf_line(j, "Courier         ", 100, 600, 900, "PCL XL text through the writer", 60);
    pxtf_line(j, "Courier       Bd", 100, 600, 1200, "in Courier and Courier bold,", 60);
    pxtf_line(j, "Courier         ", 500.0f / 3, 600, 1600, "12 and 20 points", 100);
    j.end_page().end_session();
    const std::string header = ") HP-PCL XL;2;0;Comment text\n";
    std::vector<std::uint8_t> job(header.begin(), header.end());
    job.insert(job.end(), j.data().begin(), j.data().end());
    return job;
}

TEST(PxlTextFixture, StoredFileIsTheBuildersJob) {
    const std::string path = std::string(CORVANE_SOURCE_DIR) + "/tests/data/pxl_text.pxl";
    const std::vector<std::uint8_t> job = pxtf_job();
    if (const char* w = std::getenv("CORVANE_WRITE_EXAMPLES"); w && *w == '1')
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(job.data()),
                                                    static_cast<std::streamsize>(job.size()));
    std::ifstream f(path, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == std::string(job.begin(), job.end())) << path << " is not the builder's text job";
}

}  // namespace
}  // namespace corvane
