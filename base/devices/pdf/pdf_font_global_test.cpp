// Tests of fonts shown inside pdfmark forms of the PostScript form of the
// writer: the PostScript reader keeps such a form beyond its page, so the
// font's dictionary says it must be kept too ("/.Global true").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/devices/pdf/pdf_text_encode_test_support.h"
#include "base/param/c_param_list.h"

namespace corvane {
namespace {

class PdfFontGlobal : public testing::pdf_text_encode_fixture {
protected:
    // A ps2write document, uncompressed, with a graphics state on a page.
    void open_ps2(const char* name) {
        finish();
        file = path(name);
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &kq_ps2write_device, env.mem()), 0);
        pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        pdev->clock = testing::pdft_fixed_clock;
        pdev->params.CompressPages = 0;
        pdev->CompressFonts = 0;
        ASSERT_GE(kq_opendevice(d), 0);
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    }
    int mark(std::vector<std::string> words) { return testing::pdft_pdfmark(pdev, env.mem(), std::move(words)); }
    // The finished document, and the dictionary of the font resource.
    std::string font_dictionary(std::string* all = nullptr) {
        EXPECT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
        pdf_font_resource_t* r = attached();
        EXPECT_NE(r, nullptr);
        const std::int64_t id = r ? pdf_font_id(r) : -1;
        EXPECT_GT(id, 0);
        finish();
        const std::string ps = testing::pdft_slurp(file);
        if (all) *all = ps;
        const std::size_t at = ps.find(std::to_string(id) + " 0 obj\n");
        if (at == std::string::npos) return "<no object " + std::to_string(id) + ">";
        return ps.substr(at, ps.find("endobj", at) - at);
    }
    std::string file;
};

TEST_F(PdfFontGlobal, AFontShownInAFormIsKeptAndOneShownOnThePageIsNot) {
    open_ps2("form.ps");
    ASSERT_EQ(mark({"/_objdef", "{f}", "/BBox", "[0 0 1000 1000]", "BP"}), 0);
    ASSERT_EQ(show("AB"), 0);
    ASSERT_EQ(mark({"EP"}), 0);
    ASSERT_EQ(mark({"{f}", "SP"}), 0);
    std::string ps;
    const std::string in_form = font_dictionary(&ps);
    EXPECT_NE(in_form.find("/Type/Font\n/.Global true\n"), std::string::npos) << in_form;
    EXPECT_NE(ps.find("(AB)Tj"), std::string::npos) << "the text is in the form";

    open_ps2("page.ps");
    ASSERT_EQ(show("AB"), 0);
    const std::string on_page = font_dictionary();
    EXPECT_NE(on_page.find("/Type/Font"), std::string::npos) << on_page;
    EXPECT_EQ(on_page.find("/.Global"), std::string::npos) << on_page;
}

}  // namespace
}  // namespace corvane
