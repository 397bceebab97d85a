// Test fixture: one PCL5 instance with every module, the resident fonts
// from the read-only file system (found through a PJL instance) and a
// 300 dpi letter page in memory, fed directly without the job driver.  Extra
// modules can be appended to the table (`extra_module`) before SetUp.
#pragma once

#include <string>
#include <vector>

#include "pcl/pcl_state.h"
#include "pcl/pcl_status.h"
#include "pcl/testing/letter_page.h"
#include "pcl/testing/pcl_fixture.h"
#include "pl/pjl_interp.h"
#include "pl/pl_resident_fonts.h"

namespace corvane::testing {

class pcl_instance_fixture : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(extra_module);
        pl_install_resident_font_probe(env.mem());
        ASSERT_EQ(pl_allocate_interp(&pjl_interp, &pjl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&pjl, pjl_interp, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp(&interp, &pcl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
        ASSERT_EQ(pl_set_client_instance(inst, pjl, PJL_CLIENT), 0);
        ASSERT_NO_FATAL_FAILURE(open_letter_page(env.mem(), &md));
        ASSERT_EQ(pl_set_device(inst, md), 0);
        pcs = pcl_get_gstate(inst);
        ASSERT_EQ(pl_init_job(inst), 0);
    }
    void TearDown() override
    {
        if (inst) {
            pl_dnit_job(inst);
            pl_remove_device(inst);
            pl_deallocate_interp_instance(inst);
            pl_deallocate_interp(interp);
            pl_deallocate_interp_instance(pjl);
            pl_deallocate_interp(pjl_interp);
            if (md)
                kx_device_retain(md, false);
        }
        pl_install_resident_font_probe(nullptr);
        pcl_driver_fixture::TearDown();
    }
    // Feeds the bytes to the instance; the result of processing.  `left`,
    // when given, receives the number of bytes the instance did not read.
    int run(const std::string& s, std::uint32_t* left = nullptr)
    {
        pl_read_window_t w;
        // A trailing relative move by 0 lets the parser finish a data
        // command that ends the piece.
        const std::string all = s + "\033*p+0Y";
        pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(all.data()),
                           static_cast<std::uint32_t>(all.size()));
        const int code = pl_process(inst, &w);
        if (left)
            *left = pl_read_window_avail(&w);
        return code;
    }
    // Every waiting response byte, read in pieces of `piece` bytes.
    std::string drain(std::uint32_t piece = 64)
    {
        std::string out;
        std::vector<std::uint8_t> buf(piece);
        while (const std::uint32_t n = pcl_status_read(buf.data(), piece, pcs))
            out.append(reinterpret_cast<const char*>(buf.data()), n);
        return out;
    }
    // What a job answers: the responses its bytes leave waiting.
    std::string answer(const std::string& s)
    {
        drain();
        EXPECT_GE(run(s), 0) << s;
        return drain();
    }

    const pcl_init_t* extra_module = nullptr;
    pl_interp_t* pjl_interp = nullptr;
    pl_interp_instance_t* pjl = nullptr;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    kx_device_memory* md = nullptr;
    pcl_state_t* pcs = nullptr;
};

}  // namespace corvane::testing
