// Raster graphics through a whole interpreter onto a 300-dpi 1-bit letter
// page in memory (1 = ink).
#include <gtest/gtest.h>

#include <string>

#include "pcl/testing/pcl_text_fixture.h"

namespace corvane::testing {
namespace {

using pcl_raster_page_test = pcl_text_fixture;

// Rows sent by plane with more planes than the palette has (drivers send
// four, KCMY, whatever the palette): the planes past the palette's are
// ignored, the row still prints.  16 rows of 16 black pixels at 150 dpi
// make a 32 × 32 square on the page.
TEST_F(pcl_raster_page_test, RowsWithMorePlanesThanThePalettePrint)
{
    for (int planes : {1, 2, 4}) {
        SCOPED_TRACE(planes);
        clear_page();
        std::string job = "\033E\033*t150R\033*r16S\033*r1A";
        for (int row = 0; row < 16; ++row) {
            for (int p = 1; p < planes; ++p)
                job += "\033*b2V\xFF\xFF";
            job += "\033*b2W\xFF\xFF";
        }
        ASSERT_EQ(run(job + "\033*rC"), 0);
        EXPECT_EQ(ink_in(0, 0, page_w, page_h), 32 * 32);
    }
}

}  // namespace
}  // namespace corvane::testing
