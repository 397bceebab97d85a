// Emboldened text in a resident scalable font: drawn wider than plain text,
// and every work buffer of the emboldening returned to the instance's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"
#include "pclxl/testing/pxl_instance_fixture.h"

namespace corvane {
namespace {

using testing::pxl_job;

class PxlBoldText : public testing::pxl_instance_fixture {
protected:
    // Page units are 1/600 inch on a 300-dpi page: lines 150 pixels apart.
    void SetUp() override {
        pxl_instance_fixture::SetUp();
        pxl_job j;
        j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
        ASSERT_EQ(feed(stream(j)), std::vector<int>{0});
    }
    long ink_in_rows(int y0, int y1) const {
        long n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < md->width; ++x) n += (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
        return n;
    }
    static void show_line(pxl_job& j, float bold, int y) {
        j.real(bold).attr(pxaCharBoldValue).op(pxtSetCharBoldValue);
        j.ssp(150, static_cast<std::int16_t>(y)).attr(pxaPoint).op(pxtSetCursor);
        j.string("HOH").attr(pxaTextData).op(pxtText);
    }
};

// The leak check of the fixture's tear-down sees the emboldening's work
// device and its colour profile if a run of characters keeps them.
TEST_F(PxlBoldText, ResidentFontBoldTextInksMoreAndKeepsNothing) {
    pxl_job j;
    j.string("Courier         ").attr(pxaFontName).real(100).attr(pxaCharSize);
    j.us(277).attr(pxaSymbolSet).op(pxtSetFont);
    show_line(j, 0, 300);
    show_line(j, 0.1f, 600);
    show_line(j, 0.1f, 900);   // a second bold run: nothing cached, drawn again
    ASSERT_EQ(feed(j.data()).back(), 0) << pxs->error_line;
    const long plain = ink_in_rows(75, 225), bold = ink_in_rows(225, 375), again = ink_in_rows(375, 525);
    EXPECT_GT(plain, 0);
    EXPECT_GT(bold, plain + plain / 4);
    EXPECT_EQ(bold, again);
}

}  // namespace
}  // namespace corvane
