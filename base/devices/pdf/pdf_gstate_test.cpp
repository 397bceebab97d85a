// Tests of the PDF writer's viewer model: the q / Q stack, ExtGState
// dictionaries written only when the state changes, and drawing colours.
#include <gtest/gtest.h>

#include <string>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// The search restarts one character after each hit, so overlapping matches count too. It matches
// bare substrings: "q\n" is found at the end of any line that ends in q, which is why most
// operator counts below put a space before the operator and a newline after it, as in " w\n".
std::size_t pdfg_count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The tests share `pgs`, the state that paints, and `pdev`, the device it paints on. open_drawing
// pairs the two and finish takes them apart in the reverse order. Operators are looked for in the
// live output through since(), while dictionaries are looked for in the finished file.
class PdfGstate : public pdf_device_fixture {
protected:
    void TearDown() override {
        // The state draws on the device, so both are let go here before the base fixture clears
        // up. The close's result is dropped; a test that cares about it calls finish itself.
        finish();
        pdf_device_fixture::TearDown();
    }
    // A device writing plain contents, with a graphics state drawing on it.
    void open_drawing(const char* name = "g.pdf",
                      const std::function<void(kx_device_pdf*)>& more = {}) {
        // A test may open several devices in turn, so the previous state and device go before
        // `file` and `pgs` are overwritten.
        finish();
        file = path(name);
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            // With page compression off, operators such as "1 0 0.5 rg" can be found as text in
            // the output.
            d->params.CompressPages = 0;
            // Runs after the two settings above, so a test's own choice wins over them.
            if (more) more(d);
        });
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
    }
    // Paints through the state's own path and fill calls, so the preparation of the graphics state
    // is reached the way ordinary painting reaches it. fill_square(10, 10, 10) covers 10 to 20
    // both ways.
    void fill_square(double x, double y, double size) {
        ASSERT_EQ(kq_newpath(pgs), 0);
        ASSERT_EQ(kq_moveto(pgs, x, y), 0);
        ASSERT_EQ(kq_lineto(pgs, x + size, y), 0);
        ASSERT_EQ(kq_lineto(pgs, x + size, y + size), 0);
        ASSERT_EQ(kq_lineto(pgs, x, y + size), 0);
        ASSERT_EQ(kq_closepath(pgs), 0);
        ASSERT_EQ(kq_fill(pgs), 0);
    }
    void stroke_line(double x0, double y0, double x1, double y1) {
        ASSERT_EQ(kq_newpath(pgs), 0);
        ASSERT_EQ(kq_moveto(pgs, x0, y0), 0);
        ASSERT_EQ(kq_lineto(pgs, x1, y1), 0);
        ASSERT_EQ(kq_stroke(pgs), 0);
    }
    // `from` is a length of output_so_far() taken earlier on the same device. A mark from another
    // device is meaningless here, and one beyond the end makes substr throw.
    std::string since(std::size_t from) { return output_so_far().substr(from); }
    // Frees the graphics state and the colour profile it gave the device,
    // then closes the device; the close's result.
    int finish() {
        // The state goes first, while its device is still open. Clearing the pointer lets finish
        // run again, as it does when a test calls it and TearDown follows.
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        // `pdev` is tested because open_drawing calls finish before its first device exists. The
        // field is cleared once its reference is given up, so that the close does not meet a
        // released profile.
        if (pdev && pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "test");
            pdev->icc_profile = nullptr;
        }
        return close_device();
    }
    std::string file;
    kq_state* pgs = nullptr;
};

TEST_F(PdfGstate, TwelfthPushIsRefusedAndPopsStopAtTheBottom) {
    open_drawing();
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    const std::size_t mark = output_so_far().size();
    for (int i = 0; i < pdf_viewer_stack_size; ++i)
        ASSERT_EQ(pdf_save_viewer_state(pdev, pdev->output_stream), 0) << i;
    // The refused push must write nothing either: the count below stays at 11, one "q" for each
    // push that succeeded.
    EXPECT_EQ(pdf_save_viewer_state(pdev, pdev->output_stream), kq_error_unregistered);
    EXPECT_EQ(pdfg_count(since(mark), "q\n"), 11u);
    // A pop restores what the push saved.
    pdev->written_state.line_params.half_width = 7;
    pdev->fill_process_used = 0;
    ASSERT_EQ(pdf_restore_viewer_state(pdev, pdev->output_stream), 0);
    EXPECT_NE(pdev->written_state.line_params.half_width, 7.0f);
    // Raising the bottom to the current depth makes the stack look empty although ten saved
    // records remain. The pop must then fail and write no "Q", leaving the count at the one from
    // the successful pop.
    pdev->viewer_bottom = pdev->viewer_depth;
    EXPECT_EQ(pdf_restore_viewer_state(pdev, pdev->output_stream), kq_error_unregistered);
    EXPECT_EQ(pdfg_count(since(mark), "Q\n"), 1u);
    // With the bottom lowered again the other ten records can be popped, which balances each "q"
    // with a "Q" before the device is closed.
    pdev->viewer_bottom = 0;
    while (pdev->viewer_depth > 0) ASSERT_EQ(pdf_restore_viewer_state(pdev, pdev->output_stream), 0);
}

// Each case changes the imager state, prepares a fill and expects the
// ExtGState the writer puts (or -15 and nothing written).
TEST_F(PdfGstate, ExtGStateEntriesByCase) {
    struct pdfg_case {
        const char* name;
        double level;
        void (*change)(kq_imager_state* pis);
        int code;
        const char* expect;   // in the ExtGState objects written, or null: no gs at all
    };
    const pdfg_case cases[] = {
        {"unchanged", 1.4, [](kq_imager_state*) {}, 0, nullptr},
        {"shape only", 1.4, [](kq_imager_state* p) { p->shape_alpha = 0.25f; }, 0,
         "/AIS true\n/CA 0.25\n/ca 0.25"},
        {"opacity", 1.4, [](kq_imager_state* p) { p->opacity_alpha = 0.5f; }, 0,
         "/AIS false\n/CA 0.5\n/ca 0.5"},
        {"opacity and shape", 1.4,
         [](kq_imager_state* p) {
             // A single /AIS flag says whether the alpha constants mean shape or opacity, so one
             // dictionary cannot hold both. Either alone works, as the two cases above show; here
             // both differ from 1 and the state is refused.
             p->opacity_alpha = 0.5f;
             p->shape_alpha = 0.5f;
         },
         kq_error_rangecheck, nullptr},
        {"alpha at 1.3", 1.3, [](kq_imager_state* p) { p->opacity_alpha = 0.5f; },
         kq_error_rangecheck, nullptr},
        {"blend mode", 1.4, [](kq_imager_state* p) { p->blend_mode = 9; }, 0, "/BM/HardLight"},
        {"smoothness", 1.4, [](kq_imager_state* p) { p->smoothness = 0.25f; }, 0, "/SM 0.25"},
    };
    int n = 0;
    for (const pdfg_case& c : cases) {
        const std::string name = "case" + std::to_string(n++) + ".pdf";
        open_drawing(name.c_str(), [&](kx_device_pdf* d) { d->CompatibilityLevel = c.level; });
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        // The model as the page's first fill leaves it.
        ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0) << c.name;
        // The first fill may write an ExtGState of its own, so the mark is taken after it and
        // `written` holds only what the change caused.
        const std::size_t mark = output_so_far().size();
        c.change(pgs);
        EXPECT_EQ(pdf_prepare_fill(pdev, pgs), c.code) << c.name;
        const std::string written = since(mark);
        if (!c.expect) {
            // Covers both the unchanged state and the refused ones. The device stays open at the
            // `continue`; the next open_drawing or TearDown closes it.
            EXPECT_EQ(written.find(" gs"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_NE(written.find(" gs\n"), std::string::npos) << c.name;
        // The page contents only name the ExtGState. Its entries stand in a separate object, so
        // they are looked up after the close, in the whole file.
        ASSERT_EQ(finish(), 0);
        const std::string pdf = pdft_slurp(file);
        EXPECT_NE(pdf.find(c.expect), std::string::npos) << c.name << "\n" << pdf;
    }
}

TEST_F(PdfGstate, AlternatingOpacityWritesTwoSharedObjectsAndOneGsPerChange) {
    open_drawing();
    fill_square(10, 10, 10);
    const std::size_t mark = output_so_far().size();
    for (int i = 0; i < 6; ++i) {
        // Even steps take 0.75 and odd ones 0.5, so each step changes the state once and then
        // fills twice: twelve fills, six changes. From the third step on the values are repeats
        // and must reuse the objects already made.
        pgs->opacity_alpha = i % 2 ? 0.5f : 0.75f;
        fill_square(10 + 20 * i, 100, 10);
        fill_square(10 + 20 * i, 150, 10);   // same state: no gs
    }
    EXPECT_EQ(pdfg_count(since(mark), " gs\n"), 6u);
    ASSERT_EQ(finish(), 0);
    const std::string pdf = pdft_slurp(file);
    // The page's first fill writes one for its own state; the two alpha
    // values one each.
    EXPECT_EQ(pdfg_count(pdf, "/CA "), 2u) << pdf;
    EXPECT_EQ(pdfg_count(pdf, "<</Type/ExtGState"), 3u) << pdf;
    // The counts above hold without the tool; where qpdf is installed the file's structure is
    // checked as well.
    if (pdft_have("qpdf")) {
        const auto check = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
    }
}

TEST_F(PdfGstate, ASoftMaskGoneWritesNoneAndTransferIdentityIsOneValue) {
    open_drawing();
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    // No mask is made here: the number only has to turn up as the object number of the reference.
    pgs->soft_mask_id = 1234;
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    // A mask stays in force in the viewer until it is replaced, so leaving the key out would not
    // remove it. Its removal has to be written as /None.
    pgs->soft_mask_id = 0;
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    // One identity transfer for every component.
    ASSERT_EQ(kq_settransfer(pgs, kq_identity_transfer), 0);
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    ASSERT_EQ(finish(), 0);
    const std::string pdf = pdft_slurp(file);
    EXPECT_NE(pdf.find("/SMask 1234 0 R"), std::string::npos) << pdf;
    EXPECT_NE(pdf.find("/SMask/None"), std::string::npos) << pdf;
    EXPECT_NE(pdf.find("/TR/Identity"), std::string::npos) << pdf;
    // An array would give one function per component; four identities must collapse to the single
    // name.
    EXPECT_EQ(pdf.find("/TR["), std::string::npos) << pdf;
}

TEST_F(PdfGstate, InsideAFormNoPageLevelKeysAreWritten) {
    open_drawing();
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    pdf_resource_t* form = nullptr;
    ASSERT_EQ(pdf_enter_substream(pdev, rt_xobject, 0, &form, true, false), 0);
    // Both settings are changed inside the form, so they are pending when the fill is prepared
    // there and the absence of " gs" means they were held back.
    pgs->smoothness = 0.125f;
    ASSERT_EQ(kq_settransfer(pgs, kq_identity_transfer), 0);
    const std::size_t mark = output_so_far().size();
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    EXPECT_EQ(since(mark).find(" gs"), std::string::npos);
    ASSERT_EQ(pdf_exit_substream(pdev), 0);
    // At page level the same state is written.
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    ASSERT_EQ(finish(), 0);
    const std::string pdf = pdft_slurp(file);
    EXPECT_NE(pdf.find("/SM 0.125"), std::string::npos) << pdf;
}

TEST_F(PdfGstate, ColoursAreWrittenByTheirSpaceOrAsProcessColour) {
    // A DeviceRGB colour under the "Gray" strategy on a gray device: the
    // device's own process operator, again for a second colour.
    open_drawing("gray.pdf", [](kx_device_pdf* d) {
        d->params.ColorConversionStrategy = ccs_Gray;
        ASSERT_EQ(pdf_set_process_color_model(d, 0), 0);
    });
    ASSERT_EQ(kq_setrgbcolor(pgs, 1, 0, 0), 0);
    std::size_t mark = output_so_far().size();
    fill_square(10, 10, 10);
    std::string w = since(mark);
    EXPECT_NE(w.find(" g\n"), std::string::npos) << w;
    EXPECT_EQ(w.find(" rg\n"), std::string::npos) << w;
    EXPECT_EQ(w.find("scn"), std::string::npos) << w;
    // The second colour goes through the comparison with a record left by the first, and must
    // still come out as a gray operator.
    ASSERT_EQ(kq_setrgbcolor(pgs, 0, 0, 1), 0);
    mark = output_so_far().size();
    fill_square(30, 10, 10);
    w = since(mark);
    EXPECT_NE(w.find(" g\n"), std::string::npos) << w;
    EXPECT_EQ(w.find("scn"), std::string::npos) << w;

    // Left unchanged, an RGB colour is written with its components.
    open_drawing("rgb.pdf");
    // open_drawing has made a new graphics state, so the colour has to be set afresh.
    ASSERT_EQ(kq_setrgbcolor(pgs, 1, 0, 0.5), 0);
    mark = output_so_far().size();
    fill_square(10, 10, 10);
    w = since(mark);
    EXPECT_NE(w.find("1 0 0.5 rg\n"), std::string::npos) << w;
    // With skip_colours no colour is written and the written one stays.
    const kx_hl_saved_color before = pdev->written_fill_colour;
    pdev->skip_colours = 1;
    ASSERT_EQ(kq_setrgbcolor(pgs, 0, 1, 0), 0);
    mark = output_so_far().size();
    fill_square(30, 10, 10);
    w = since(mark);
    EXPECT_EQ(w.find("rg"), std::string::npos) << w;
    EXPECT_TRUE(kx_hld_saved_color_equal(&before, &pdev->written_fill_colour));
    pdev->skip_colours = 0;
}

TEST_F(PdfGstate, StrokeStateOperatorsAppearOnlyWhenTheyChange) {
    if (!pdft_have("qpdf")) GTEST_SKIP() << "qpdf missing";
    open_drawing("strokes.pdf");
    struct pdfg_stroke {
        double width;
        int cap, join;
        float dash;   // 0: solid
        double gray;
    };
    // Each row differs from the one before in at most one setting, except the last, which returns
    // all of them at once. The second row is an exact repeat and must add no state operator, only
    // its path and "S".
    const pdfg_stroke strokes[] = {
        {2, 0, 0, 0, 0},   {2, 0, 0, 0, 0},   {4, 0, 0, 0, 0},   {4, 1, 0, 0, 0},
        {4, 1, 2, 0, 0},   {4, 1, 2, 5, 0},   {4, 1, 2, 5, 0.5}, {2, 0, 0, 0, 0},
    };
    const std::size_t mark = output_so_far().size();
    double y = 50;
    for (const pdfg_stroke& s : strokes) {
        ASSERT_EQ(kq_setlinewidth(pgs, s.width), 0);
        ASSERT_EQ(kq_setlinecap(pgs, s.cap), 0);
        ASSERT_EQ(kq_setlinejoin(pgs, s.join), 0);
        // A count of 0 gives a solid line whatever the pointer holds; a count of 1 gives a pattern
        // of one length, 5 on and 5 off.
        ASSERT_EQ(kq_setdash(pgs, &s.dash, s.dash > 0 ? 1 : 0, 0), 0);
        ASSERT_EQ(kq_setgray(pgs, s.gray), 0);
        stroke_line(50, y, 300, y);
        y += 20;
    }
    const std::string w = since(mark);
    // Width: 2 (first), 4, 2 again; cap 1 then 0; join 2 then 0; dash on,
    // off; black (the page's black was a process colour, this one is a
    // gray colour), 0.5, black again.
    EXPECT_EQ(pdfg_count(w, " w\n"), 3u) << w;
    EXPECT_EQ(pdfg_count(w, " J\n"), 2u) << w;
    EXPECT_EQ(pdfg_count(w, " j\n"), 2u) << w;
    EXPECT_EQ(pdfg_count(w, " d\n"), 2u) << w;
    EXPECT_EQ(pdfg_count(w, " G\n"), 3u) << w;
    EXPECT_EQ(pdfg_count(w, "S\n"), 8u) << w;
    ASSERT_EQ(finish(), 0);
    const auto check = pdft_run("qpdf --check '" + file + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    // Warnings are looked for in the tool's output as well as errors in its exit code, so a file
    // that is readable but irregular fails too.
    EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
}

}  // namespace
}  // namespace corvane
