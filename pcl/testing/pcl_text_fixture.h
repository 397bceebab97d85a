// Test fixture for text printing: a real PCL5 interpreter instance with
// every module, drawing into a 300-dpi 1-bit letter page in memory
// (1 = ink), fed piece by piece.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/state/gstate.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/testing/pcl_instance_fixture.h"

namespace corvane::testing {

class pcl_text_fixture : public pcl_instance_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pcl_instance_fixture::SetUp());
        pcl_text_observer = nullptr;
        clear_page();
    }
    void clear_page() { clear_letter_page(md); }
    // Feeds the bytes; the instance must read them all.
    int run(const std::string& s)
    {
        std::uint32_t left = 0;
        const int code = pcl_instance_fixture::run(s, &left);
        EXPECT_EQ(left, 0u) << "left unread";
        return code;
    }
    bool ink(int x, int y) const { return letter_page_ink(md, x, y); }
    long ink_in(int x0, int y0, int x1, int y1) const
    {
        long n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += ink(x, y);
        return n;
    }
    // The device pixel of a print-direction position in centipoints.
    void dev_of(double x, double y, int* px, int* py) const
    {
        kq_point p;
        kq_point_transform(x, y, &pcs->xfm_state.pd2dev_mtx, &p);
        *px = static_cast<int>(std::floor(p.x + 0.5));
        *py = static_cast<int>(std::floor(p.y + 0.5));
    }
};

}  // namespace corvane::testing
