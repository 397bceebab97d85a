// Tests of the PDF writer's paths, clip and rectangles: the operators each
// drawing call writes, the clip level kept in one q / Q, and the guards on
// large coordinates.
#include <gtest/gtest.h>

#include <string>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/fill/paint_dispatch.h"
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

std::size_t pdfp_count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

constexpr fixed pdfp_px(int v) { return int2fixed(v); }

class PdfPaths : public pdf_device_fixture {
protected:
    void TearDown() override {
        finish();
        for (clip_path* c : clips) kx_cpath_free(c, "PdfPaths");
        clips.clear();
        pdf_device_fixture::TearDown();
    }
    void open_drawing(const char* name = "p.pdf") {
        finish();
        file = path(name);
        open_device(file, [](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
        });
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
        set_nonclient_dev_color(&black, 0);
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    }
    // A clip of one rectangle in device pixels, freed by the fixture.
    clip_path* rect_clip(int x0, int y0, int x1, int y1) {
        clip_path* c = kx_cpath_alloc(env.mem(), "PdfPaths");
        kq_fixed_rect b{{pdfp_px(x0), pdfp_px(y0)}, {pdfp_px(x1), pdfp_px(y1)}};
        EXPECT_EQ(kx_cpath_from_rectangle(c, &b), 0);
        clips.push_back(c);
        return c;
    }
    // Fills a rectangle path (device pixels) through the device.
    int fill_rect_path(int x0, int y0, int x1, int y1, const clip_path* clip) {
        corvane::path p;
        kx_path_init_local(&p, env.mem());
        EXPECT_EQ(kx_path_add_rectangle(&p, pdfp_px(x0), pdfp_px(y0), pdfp_px(x1), pdfp_px(y1)), 0);
        kx_fill_params fp{-1, {0, 0}, 1.0f};
        const int code = kdev_pdf_fill_path(pdev, pgs, &p, &fp, &black, clip);
        kx_path_free(&p, "PdfPaths");
        return code;
    }
    std::string since(std::size_t from) { return output_so_far().substr(from); }
    // Frees the graphics state and the colour profile it gave the device,
    // then closes the device; the close's result.
    int finish() {
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        if (pdev && pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "test");
            pdev->icc_profile = nullptr;
        }
        return close_device();
    }
    std::size_t mark() { return output_so_far().size(); }

    std::string file;
    kq_state* pgs = nullptr;
    kx_device_color black;
    std::vector<clip_path*> clips;
};

TEST_F(PdfPaths, ARectangleFillIsOneReOperatorAfterItsColour) {
    open_drawing();
    std::size_t m = mark();
    ASSERT_EQ(kdev_pdf_fill_rectangle(pdev, 0, 0, 100, 100, 0xff0000), 0);
    EXPECT_EQ(since(m), "1 0 0 rg\n0 0 100 100 re f\n");
    // The same colour again: only the rectangle.
    m = mark();
    ASSERT_EQ(kdev_pdf_fill_rectangle(pdev, 5, 6, 7, 8, 0xff0000), 0);
    EXPECT_EQ(since(m), "5 6 7 8 re f\n");
    // A zero-width rectangle of the high-level procedure writes nothing.
    m = mark();
    const kq_fixed_rect empty{{pdfp_px(10), pdfp_px(10)}, {pdfp_px(10), pdfp_px(50)}};
    ASSERT_EQ(kdev_pdf_fill_rectangle_hl_color(pdev, &empty, pgs, &black, nullptr), 0);
    EXPECT_EQ(since(m), "");
}

TEST_F(PdfPaths, RectanglesAreClampedToTheLargestCoordinate) {
    open_drawing();
    struct pdfp_rect_case {
        int x0, y0, x1, y1;
        int type;
        const char* expect;
    };
    const pdfp_rect_case cases[] = {
        {-100, -100, 40000, 200, kx_path_type_fill, "0 0 32766 200 re\n"},
        {40000, 0, 50000, 10, kx_path_type_fill, ""},   // wholly beyond: nothing
        {10, 10, 5, 20, kx_path_type_fill, ""},         // inverted: nothing
        {40000, 0, 50000, 10, kx_path_type_clip, "40000 0 -7234 10 re\n"},   // a clip is kept
    };
    for (const pdfp_rect_case& c : cases) {
        const std::size_t m = mark();
        ASSERT_EQ(pdf_vector_procs.dorect(pdev, pdfp_px(c.x0), pdfp_px(c.y0), pdfp_px(c.x1),
                                          pdfp_px(c.y1), c.type),
                  0);
        EXPECT_EQ(since(m), c.expect) << c.x0 << " " << c.type;
    }
}

TEST_F(PdfPaths, AFormRectangleMayReachTheNegativeBound) {
    // The form's contents are not visible in the main output; write the
    // same rectangle with the form depth raised by hand.
    open_drawing();
    pdev->substream_stack_depth++;
    const std::size_t m = mark();
    ASSERT_EQ(pdf_vector_procs.dorect(pdev, pdfp_px(-40000), pdfp_px(10), pdfp_px(20),
                                      pdfp_px(40000), kx_path_type_fill),
              0);
    pdev->substream_stack_depth--;
    EXPECT_EQ(since(m), "-32766 10 32786 32756 re\n");
}

TEST_F(PdfPaths, ALargePathIsWrittenScaledInsideItsOwnLevel) {
    open_drawing();
    corvane::path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(&p, pdfp_px(20000), 0), 0);
    ASSERT_EQ(kx_path_add_line(&p, pdfp_px(20000), pdfp_px(163)), 0);
    ASSERT_EQ(kx_path_close_subpath(&p), 0);
    kx_fill_params fp{-1, {0, 0}, 1.0f};
    ASSERT_EQ(kdev_pdf_fill_path(pdev, pgs, &p, &fp, &black, nullptr), 0);   // records the state
    const std::size_t m = mark();
    ASSERT_EQ(kdev_pdf_fill_path(pdev, pgs, &p, &fp, &black, nullptr), 0);
    kx_path_free(&p, "PdfPaths");
    const std::string w = since(m);
    // s = 20000 / 16300: the path's points divided by it.
    EXPECT_NE(w.find("q 1.22699 0 0 1.22699 0 0 cm\n"), std::string::npos) << w;
    EXPECT_NE(w.find("16300 0 l\n16300 132.845 l\n"), std::string::npos) << w;
    EXPECT_NE(w.find("f\nQ\n"), std::string::npos) << w;
    EXPECT_EQ(w.find("20000"), std::string::npos) << w;
}

TEST_F(PdfPaths, TheClipIsWrittenOnceAndLeftWithQ) {
    open_drawing();
    clip_path* box = rect_clip(100, 100, 500, 400);
    std::size_t m = mark();
    ASSERT_EQ(fill_rect_path(150, 150, 200, 200, box), 0);
    ASSERT_EQ(fill_rect_path(250, 150, 300, 200, box), 0);
    std::string w = since(m);
    EXPECT_EQ(pdfp_count(w, "100 100 400 300 re W n\n"), 1u) << w;
    EXPECT_EQ(pdfp_count(w, "q\n"), 1u) << w;
    EXPECT_EQ(pdfp_count(w, " re\nf\n"), 2u) << w;
    EXPECT_EQ(pdev->viewer_depth, 1);

    // An equal clip made afresh (another id) is recognised by its outline.
    clip_path* again = rect_clip(100, 100, 500, 400);
    m = mark();
    ASSERT_EQ(fill_rect_path(150, 250, 200, 300, again), 0);
    EXPECT_EQ(since(m).find("W n"), std::string::npos) << since(m);

    // A path wholly outside the clip: the clip may be written, no path.
    m = mark();
    ASSERT_EQ(fill_rect_path(1000, 1000, 1100, 1100, box), 0);
    w = since(m);
    EXPECT_EQ(w.find(" re\n"), std::string::npos) << w;
    EXPECT_EQ(w.find("f\n"), std::string::npos) << w;

    // Back to no clipping: the level is popped, no new q.
    m = mark();
    ASSERT_EQ(fill_rect_path(10, 10, 20, 20, nullptr), 0);
    w = since(m);
    EXPECT_EQ(w.substr(0, 2), "Q\n") << w;
    EXPECT_EQ(w.find("q\n"), std::string::npos) << w;
    EXPECT_EQ(pdev->viewer_depth, 0);

    // A clip covering the whole page after no clipping writes nothing.
    clip_path* page = rect_clip(0, 0, pdev->width, pdev->height);
    m = mark();
    ASSERT_EQ(fill_rect_path(30, 30, 40, 40, page), 0);
    w = since(m);
    EXPECT_EQ(w.find("W n"), std::string::npos) << w;
    EXPECT_EQ(w.find("q\n"), std::string::npos) << w;
}

TEST_F(PdfPaths, TwoIntersectedClipsWriteTwoClipOperatorsInOneLevel) {
    open_drawing();
    // Two triangles, clipped one after the other in the graphics state.
    ASSERT_EQ(kq_moveto(pgs, 100, 100), 0);
    ASSERT_EQ(kq_lineto(pgs, 400, 100), 0);
    ASSERT_EQ(kq_lineto(pgs, 100, 400), 0);
    ASSERT_EQ(kq_closepath(pgs), 0);
    ASSERT_EQ(kq_clip(pgs), 0);
    ASSERT_EQ(kq_newpath(pgs), 0);
    ASSERT_EQ(kq_moveto(pgs, 150, 50), 0);
    ASSERT_EQ(kq_lineto(pgs, 450, 350), 0);
    ASSERT_EQ(kq_lineto(pgs, 150, 350), 0);
    ASSERT_EQ(kq_closepath(pgs), 0);
    ASSERT_EQ(kq_eoclip(pgs), 0);
    ASSERT_EQ(kq_newpath(pgs), 0);
    const std::size_t m = mark();
    kq_rect r{{0, 0}, {500, 500}};
    ASSERT_EQ(kq_rectfill(pgs, &r, 1), 0);
    const std::string w = since(m);
    EXPECT_EQ(pdfp_count(w, "W n\n"), 1u) << w;
    EXPECT_EQ(pdfp_count(w, "W* n\n"), 1u) << w;
    EXPECT_EQ(pdfp_count(w, "q\n"), 1u) << w;
    EXPECT_LT(w.find("W n\n"), w.find("W* n\n")) << w;   // the older clip first
}

TEST_F(PdfPaths, StrokesAndPageFills) {
    open_drawing();
    // A white fillpage on a page without contents: nothing.
    finish();
    open_device(path("fp.pdf"), [](kx_device_pdf* d) {
        d->compute_document_digest = 0;
        d->params.CompressPages = 0;
    });
    pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
    kx_device_color white;
    set_nonclient_dev_color(&white, pdev->white_index);
    std::size_t m = mark();
    ASSERT_EQ(kdev_pdf_fillpage(pdev, pgs, &white), 0);
    EXPECT_EQ(since(m), "");
    kx_device_color red;
    set_nonclient_dev_color(&red, 0xff0000);
    ASSERT_EQ(kdev_pdf_fillpage(pdev, pgs, &red), 0);
    EXPECT_NE(since(m).find("re f\n"), std::string::npos);

    // A stroke whose box lies outside the clip writes no path.
    clip_path* box = rect_clip(0, 0, 100, 100);
    ASSERT_EQ(kq_setlinewidth(pgs, 1), 0);
    corvane::path p;
    kx_path_init_local(&p, env.mem());
    ASSERT_EQ(kx_path_add_point(&p, pdfp_px(1000), pdfp_px(1000)), 0);
    ASSERT_EQ(kx_path_add_line(&p, pdfp_px(2000), pdfp_px(1000)), 0);
    kx_stroke_params sp{1.0f, 0};
    m = mark();
    ASSERT_EQ(kdev_pdf_stroke_path(pdev, pgs, &p, &sp, &black, box), 0);
    EXPECT_EQ(since(m).find("S\n"), std::string::npos) << since(m);
    // Inside the clip it is written and stroked.
    m = mark();
    ASSERT_EQ(kdev_pdf_stroke_path(pdev, pgs, &p, &sp, &black, nullptr), 0);
    EXPECT_NE(since(m).find("1000 1000 m\n2000 1000 l\nS\n"), std::string::npos) << since(m);
    // A singular CTM draws nothing and is no error.
    const kq_matrix_fixed ctm = pgs->ctm;
    pgs->ctm.xx = pgs->ctm.xy = pgs->ctm.yx = pgs->ctm.yy = 0;
    m = mark();
    ASSERT_EQ(kdev_pdf_stroke_path(pdev, pgs, &p, &sp, &black, nullptr), 0);
    EXPECT_EQ(since(m).find("S\n"), std::string::npos) << since(m);
    pgs->ctm = ctm;
    kx_path_free(&p, "PdfPaths");
}

}  // namespace
}  // namespace corvane
