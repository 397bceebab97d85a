// Test fixture: one PCL XL instance with its PJL client (which finds the
// resident fonts in the read-only file system) on a page in memory, fed
// directly without the job driver.  Pages end through the instance's
// end-page hook; a pre-page action counts them and may fail them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/testing/pxl_job.h"
#include "pl/pjl_interp.h"
#include "pl/pl_resident_fonts.h"

namespace corvane::testing {

class pxl_instance_fixture : public ::testing::Test {
protected:
    // The page's resolution (dpi); a letter page in memory.
    virtual int page_dpi() const { return 300; }
    // Whether the resident fonts can be found.
    virtual bool with_fonts() const { return true; }

    void SetUp() override {
        // The read-only file system: resident fonts and colour profiles.
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        if (with_fonts()) pl_install_resident_font_probe(env.mem());
        ASSERT_EQ(pl_allocate_interp(&pjl_interp, &pjl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&pjl, pjl_interp, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp(&interp, &pxl_implementation, env.mem()), 0);
        ASSERT_EQ(pl_allocate_interp_instance(&inst, interp, env.mem()), 0);
        ASSERT_EQ(pl_set_client_instance(inst, pjl, PJL_CLIENT), 0);
        ASSERT_EQ(pl_set_pre_page_action(inst, count_page, this), 0);
        open_page();
        ASSERT_EQ(pl_set_device(inst, md), 0);
        pxli = static_cast<pxl_interp_instance_t*>(inst);
        pxs = pxli->pxs;
        ASSERT_EQ(pl_init_job(inst), 0);
    }
    void TearDown() override {
        if (inst) {
            pl_dnit_job(inst);
            pl_remove_device(inst);
            pl_deallocate_interp_instance(inst);
            pl_deallocate_interp(interp);
        }
        if (pjl) {
            pl_deallocate_interp_instance(pjl);
            pl_deallocate_interp(pjl_interp);
        }
        if (md) kx_device_retain(md, false);
        pl_install_resident_font_probe(nullptr);
        kq_iodev_finit(env.mem());
        EXPECT_EQ(env.leaked_bytes(), 0);
    }

    void open_page() {
        ASSERT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[1], env.mem(), 1, nullptr), 0);
        const int dpi = page_dpi();
        md->width = 612 * dpi / 72;
        md->height = 792 * dpi / 72;
        md->HWResolution[0] = md->HWResolution[1] = static_cast<float>(dpi);
        md->MarginsHWResolution[0] = md->MarginsHWResolution[1] = static_cast<float>(dpi);
        md->MediaSize[0] = 612;
        md->MediaSize[1] = 792;
        md->bitmap_allocator = env.mem();
        md->initial_matrix = {dpi / 72.0f, 0, 0, -dpi / 72.0f, 0, static_cast<float>(md->height)};
        kx_device_retain(md, true);
        ASSERT_GE(kq_opendevice(md), 0);
    }

    // Feeds the bytes in buffers of `piece` bytes (0: one buffer), each
    // behind what the last call left unread, as the driver's window keeps
    // it; the results of the calls in order, stopping after the first that
    // is not 0.
    std::vector<int> feed(const std::vector<std::uint8_t>& bytes, std::size_t piece = 0) {
        std::vector<int> codes;
        std::size_t at = 0;
        std::vector<std::uint8_t> unread;
        do {
            const std::size_t n = piece ? std::min(piece, bytes.size() - at) : bytes.size() - at;
            std::vector<std::uint8_t> buf;
            buf.reserve(unread.size() + n);
            buf.insert(buf.end(), unread.begin(), unread.end());
            buf.insert(buf.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
            pl_read_window_t w;
            pl_read_window_set(&w, buf.data(), static_cast<std::uint32_t>(buf.size()));
            codes.push_back(pl_process(inst, &w));
            last_left = pl_read_window_avail(&w);
            unread.assign(w.ptr + 1, w.ptr + 1 + pl_read_window_avail(&w));
            at += n;
        } while (codes.back() == 0 && at < bytes.size());
        return codes;
    }
    // A call on an empty buffer (what the driver does next).
    int feed_nothing() {
        pl_read_window_t w;
        static const std::uint8_t none[1] = {0};
        pl_read_window_set(&w, none, 0);
        return pl_process(inst, &w);
    }

    // A little-endian stream: the header, then the job's bytes.
    static std::vector<std::uint8_t> stream(const pxl_job& j, const std::string& header = ") HP-PCL XL;2;0\n") {
        std::vector<std::uint8_t> s(header.begin(), header.end());
        s.insert(s.end(), j.data().begin(), j.data().end());
        return s;
    }

    static int count_page(pl_interp_instance_t*, void* closure) {
        auto* f = static_cast<pxl_instance_fixture*>(closure);
        ++f->pages;
        return f->page_result;
    }

    test_env env;
    pl_interp_t* pjl_interp = nullptr;
    pl_interp_instance_t* pjl = nullptr;
    pl_interp_t* interp = nullptr;
    pl_interp_instance_t* inst = nullptr;
    pxl_interp_instance_t* pxli = nullptr;
    px_state_t* pxs = nullptr;
    kx_device_memory* md = nullptr;
    int pages = 0;
    int page_result = 0;   // what the pre-page action answers
    std::uint32_t last_left = 0;
};

}  // namespace corvane::testing
