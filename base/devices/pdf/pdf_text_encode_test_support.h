// Test support for the writer's simple-font text: a pdfwrite device with
// uncompressed contents, a graphics state on it, the Type 1 test font
// scaled to 12 points, and a text operation run through the plain-text
// processor as the writer's enumerator would run it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/devices/pdf/pdf_font_test_support.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"

namespace corvane::testing {

inline const kq_text_enum_procs_t pdf_text_encode_test_procs = {};

class pdf_text_encode_fixture : public pdf_font_fixture {
protected:
    void SetUp() override {
        pdf_font_fixture::SetUp();
        build_test_font();
        // A 12-point font whose unscaled matrix is the usual one.
        font->orig_FontMatrix = {0.001f, 0, 0, 0.001f, 0, 0};
        font->FontMatrix = {0.012f, 0, 0, 0.012f, 0, 0};
        reopen();
    }
    void TearDown() override {
        finish();
        pdf_font_fixture::TearDown();
    }
    // Frees what the writer's text made and closes the device.
    void finish() {
        if (pdev) pdf_free_font_cache(pdev);
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        close_device();
    }
    // A fresh device (and font cache) with `setup` applied before it opens.
    void reopen(const std::function<void(kx_device_pdf*)>& setup = {}) {
        finish();
        open_device(path("t.pdf"), [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            if (setup) setup(d);
        });
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        mark = output_so_far().size();
    }
    std::string output_so_far() {
        sflush(pdev->output_stream);
        std::fflush(pdev->output_file);
        return pdft_slurp(pdev->output_file_name);
    }
    // Flushes the buffered text; what was written since the last call.
    std::string written() {
        EXPECT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);
        const std::string all = output_so_far();
        const std::string r = all.substr(mark);
        mark = all.size();
        return r;
    }

    // Runs one text operation through the plain-text processor; the
    // enumerator as it ended in *out.
    int run_text(const kq_text_params_t& t, pdf_text_enum_t* out = nullptr, kq_font* f = nullptr) {
        pdf_text_enum_t e{};
        EXPECT_EQ(kq_text_enum_init(&e, &pdf_text_encode_test_procs, pdev, pgs, &t, f ? f : font, pgs->path,
                                    nullptr, pgs->clip_path, env.mem()),
                  0);
        e.outchar = -1;
        std::vector<std::uint8_t> buf(8 * (t.size + 1) + 16);
        const int code = process_plain_text(&e, buf.data(), static_cast<std::uint32_t>(buf.size()));
        if (out) *out = e;
        pdf_free_text_glyphs_table(env.mem(), e.cgp);
        kx_default_text_release(&e, "test");
        return code;
    }
    int show(const std::string& s, std::uint32_t extra = 0, pdf_text_enum_t* out = nullptr, kq_font* f = nullptr) {
        kq_text_params_t t{};
        t.operation = TEXT_FROM_STRING | TEXT_DO_DRAW | extra;
        t.data.bytes = reinterpret_cast<const std::uint8_t*>(s.data());
        t.size = static_cast<std::uint32_t>(s.size());
        return run_text(t, out, f);
    }
    int show_glyphs(const std::vector<kq_glyph>& g, pdf_text_enum_t* out = nullptr) {
        kq_text_params_t t{};
        t.operation = TEXT_FROM_GLYPHS | TEXT_DO_DRAW;
        t.data.glyphs = g.data();
        t.size = static_cast<std::uint32_t>(g.size());
        return run_text(t, out);
    }
    // The resource the cache ties the font to.
    pdf_font_resource_t* attached(kq_font* f = nullptr) {
        pdf_font_resource_t* r = nullptr;
        EXPECT_EQ(pdf_attached_font_resource(pdev, f ? f : font, &r, nullptr, nullptr, nullptr, nullptr), 0);
        return r;
    }
    static int count_of(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    kq_state* pgs = nullptr;
    std::size_t mark = 0;
};

}  // namespace corvane::testing
