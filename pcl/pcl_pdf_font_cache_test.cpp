// The PDF writer's font cache over a job's soft fonts: a thousand bitmap
// fonts downloaded, used and deleted one after the other leave the cache
// holding the fonts still alive only, because each element goes away with
// its font's free notification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_text_fixture.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"

namespace corvane::testing {
namespace {

std::string pfc_be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string pfc_data(const std::string& head, const std::string& data)
{
    return head + std::to_string(data.size()) + "W" + data;
}
// A bitmap font under `id` (64-byte header, bound to 8U) with one 16 × 16 'A'.
std::string pfc_bitmap_font(int id)
{
    std::string h(64, '\0');
    h.replace(0, 2, pfc_be16(64));
    h[3] = 1;
    h.replace(14, 2, pfc_be16(8 * 32 + 'U' - 64));
    h.replace(16, 2, pfc_be16(120));
    h.replace(18, 2, pfc_be16(200));
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = 1;
    c.replace(8, 2, pfc_be16(16));
    c.replace(10, 2, pfc_be16(16));
    c.replace(12, 2, pfc_be16(16));
    c.replace(14, 2, pfc_be16(72));
    for (int y = 0; y < 16; ++y)
        c += (y == 0 || y == 15) ? pfc_be16(0xFFFF) : pfc_be16(0x8001);
    return "\033*c" + std::to_string(id) + "D" + pfc_data("\033)s", h) + "\033*c65E" + pfc_data("\033(s", c);
}

class pcl_pdf_font_cache_test : public pcl_text_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pcl_text_fixture::SetUp());
        char tmpl[] = "/tmp/corvane_pclpdf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TMPDIR", dir.c_str(), 1);
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &kq_pdfwrite_device, env.mem()), 0);
        pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s/c.pdf", dir.c_str());
        ASSERT_GE(kq_opendevice(d), 0);
    }
    void TearDown() override
    {
        if (pdev) {
            pdf_free_font_cache(pdev);
            kq_closedevice(pdev);
            rc_decrement(pdev, "test");
        }
        unsetenv("TMPDIR");
        std::system(("rm -rf " + dir).c_str());
        pcl_text_fixture::TearDown();
    }
    kq_font* soft_font(int id)
    {
        void* v = nullptr;
        const char key[2] = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
        if (!pl_dict_lookup(&pcs->soft_fonts, key, 2, &v, false, nullptr)) return nullptr;
        return static_cast<pl_font_t*>(v)->pfont;
    }
    // Ties the font to a Type 3 resource of the writer, as showing it does.
    void use_in_pdf(kq_font* f)
    {
        pdf_font_resource_t* res = nullptr;
        ASSERT_EQ(pdf_make_font3_resource(pdev, f, &res), 0);
        ASSERT_EQ(pdf_attach_font_resource(pdev, f, res), 0);
        std::uint8_t* usage = nullptr;
        double* widths = nullptr;
        ASSERT_EQ(pdf_attached_font_resource(pdev, f, nullptr, &usage, &widths, nullptr, nullptr), 0);
        ASSERT_NE(usage, nullptr);
        usage['A' >> 3] |= 0x80 >> ('A' & 7);
    }

    std::string dir;
    kx_device_pdf* pdev = nullptr;
};

TEST_F(pcl_pdf_font_cache_test, deleted_soft_fonts_leave_the_cache)
{
    // One font stays alive the whole job.
    ASSERT_EQ(run("\033E" + pfc_bitmap_font(5000) + "\033(5000X"), 0);
    kq_font* kept = soft_font(5000);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->FontType, ft_user_defined);
    use_in_pdf(kept);
    ASSERT_EQ(pdf_font_cache_size(pdev), 1);
    for (int i = 0; i < 1000; ++i) {
        const int id = 1 + i % 3;   // ids come back once their font is gone
        ASSERT_EQ(run(pfc_bitmap_font(id) + "\033(" + std::to_string(id) + "XA"), 0) << i;
        kq_font* f = soft_font(id);
        ASSERT_NE(f, nullptr) << i;
        use_in_pdf(f);
        ASSERT_EQ(pdf_font_cache_size(pdev), 2) << i;
        ASSERT_EQ(run("\033*c" + std::to_string(id) + "d2F"), 0) << i;
        ASSERT_EQ(soft_font(id), nullptr) << i;
        ASSERT_EQ(pdf_font_cache_size(pdev), 1) << i;
    }
    pdf_font_resource_t* res = nullptr;
    ASSERT_EQ(pdf_attached_font_resource(pdev, kept, &res, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(res, nullptr);
}

}  // namespace
}  // namespace corvane::testing
