// Test fixture for text printing: a real PCL5 interpreter instance with
// every module, drawing into a 300-dpi 1-bit letter page in memory
// (1 = ink), fed piece by piece.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/device/mem_device.h"
#include "base/state/gstate.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pcl/testing/pcl_fixture.h"
#include "pl/pjl_interp.h"
#include "pl/pl_resident_fonts.h"

namespace corvane::testing {

inline constexpr int page_w = 2550, page_h = 3300;

class pcl_text_fixture : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        pcl_active_init_table = pcl_init_table;
        pcl_text_observer = nullptr;
        // PJL finds the resident fonts on the read-only file system.
        pl_install_resident_font_probe(env.mem());
        ASSERT_EQ(pl_allocate_interp(&pjl_interp, &pjl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&pjl, pjl_interp, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
        ASSERT_EQ(pl_set_client_instance(inst, pjl, PJL_CLIENT), 0);
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[1], env.mem(), 1, nullptr), 0);
        md->width = page_w;
        md->height = page_h;
        md->HWResolution[0] = md->HWResolution[1] = 300;
        md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = 300;
        md->MediaSize[0] = 612;
        md->MediaSize[1] = 792;
        md->bitmap_allocator = env.mem();
        md->initial_matrix = {300.0f / 72, 0, 0, -300.0f / 72, 0, float(page_h)};
        kx_device_retain(md, true);
        ASSERT_GE(kq_opendevice(md), 0);
        ASSERT_EQ(pl_set_device(inst, md), 0);
        pcs = pcl_get_gstate(inst);
        ASSERT_EQ(pl_init_job(inst), 0);
        clear_page();
    }
    void TearDown() override
    {
        pl_dnit_job(inst);
        pl_remove_device(inst);
        pl_deallocate_interp_instance(inst);
        pl_deallocate_interp(interp);
        pl_deallocate_interp_instance(pjl);
        pl_deallocate_interp(pjl_interp);
        kx_device_retain(md, false);
        pl_install_resident_font_probe(nullptr);
        pcl_driver_fixture::TearDown();
    }
    void clear_page()
    {
        for (int y = 0; y < page_h; ++y)
            std::memset(md->line_ptrs[y], 0, (page_w + 7) / 8);
    }
    int run(const std::string& s)
    {
        pl_read_window_t w;
        const std::string all = s + "\033*p+0Y";
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(all.data()), static_cast<std::uint32_t>(all.size()));
        const int code = pl_process(inst, &w);
        EXPECT_EQ(pl_read_window_avail(&w), 0u) << "left unread";
        return code;
    }
    bool ink(int x, int y) const { return (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1; }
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

    pl_interp_t* pjl_interp = nullptr;
    pl_interp_instance_t* pjl = nullptr;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device_memory* md = nullptr;
    pcl_state_t* pcs = nullptr;
};

}  // namespace corvane::testing
