// Tests of the PDF writer's tiling patterns: tile colours written as
// PatternType 1 resources (checked in the content, by qpdf and by rendering
// the file with pdftoppm) and the pattern accumulation requests.
#include "base/devices/pdf/pdf_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// An RGB tile of w x h pixels (colour from `pick(x, y)`), with a mask from
// `vis(x, y)` when given.
struct pdfpat_tile {
    std::vector<std::uint8_t> rgb, mask;
    kx_color_tile tile{};
    pdfpat_tile(int w, int h, kx_bitmap_id id, std::uint32_t (*pick)(int, int),
                bool (*vis)(int, int) = nullptr) {
        rgb.assign(static_cast<std::size_t>(w) * h * 3, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint32_t c = pick(x, y);
                std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
                p[0] = static_cast<std::uint8_t>(c >> 16);
                p[1] = static_cast<std::uint8_t>(c >> 8);
                p[2] = static_cast<std::uint8_t>(c);
            }
        tile.id = id;
        tile.depth = 24;
        tile.tiling_type = 1;
        tile.step_matrix = kq_matrix{static_cast<float>(w), 0, 0, static_cast<float>(h), 0, 0};
        tile.tbits = bitmap(rgb.data(), w, h, static_cast<std::uint32_t>(w) * 3, id);
        if (vis) {
            const std::uint32_t raster = static_cast<std::uint32_t>((w + 7) / 8);
            mask.assign(static_cast<std::size_t>(raster) * h, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (vis(x, y)) mask[y * raster + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            tile.tmask = bitmap(mask.data(), w, h, raster, id);
        }
    }
    static kx_strip_bitmap bitmap(std::uint8_t* data, int w, int h, std::uint32_t raster,
                                  kx_bitmap_id id) {
        kx_strip_bitmap b{};
        b.data = data;
        b.raster = raster;
        b.size.x = w;
        b.size.y = h;
        b.id = id;
        b.rep_width = static_cast<std::uint16_t>(w);
        b.rep_height = static_cast<std::uint16_t>(h);
        return b;
    }
    // The coloured pattern colour of this tile.
    kx_device_color colored() {
        kx_device_color dc{};
        dc.type = &kx_dc_pattern;
        dc.colors.pattern.p_tile = &tile;
        dc.mask.id = tile.id;
        dc.mask.m_tile = mask.empty() ? nullptr : &tile;
        return dc;
    }
    // The uncoloured pattern colour of this tile's mask in `color`.
    kx_device_color uncolored(kx_color_index color) {
        kx_device_color dc{};
        dc.type = &kx_dc_pure_masked;
        dc.colors.pure.color = color;
        dc.mask.id = tile.id;
        dc.mask.m_tile = mask.empty() ? nullptr : &tile;
        return dc;
    }
};

// Quadrants of an 8 x 8 cell: red, green / blue, black (rows 0-3 first).
std::uint32_t pdfpat_quadrants(int x, int y) {
    return y < 4 ? (x < 4 ? 0xFF0000 : 0x00FF00) : (x < 4 ? 0x0000FF : 0x000000);
}
std::uint32_t pdfpat_red(int, int) { return 0xFF0000; }
// A diagonal band of the 8 x 8 cell.
bool pdfpat_band(int x, int y) { return x == y || x == y + 1; }
bool pdfpat_left(int x, int) { return x < 4; }

class PdfPatterns : public pdf_device_fixture {
protected:
    // An open page at 72 pixels an inch (one device pixel a point) on an
    // uncompressed document.
    void open_page(double level, const std::function<void(kx_device_pdf*)>& more = {}) {
        file = path("p.pdf");
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            d->HWResolution[0] = d->HWResolution[1] = 72;
            d->CompatibilityLevel = level;
            if (more) more(d);
        });
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    }
    std::size_t mark() { return output_so_far().size(); }
    std::string since(std::size_t from) { return output_so_far().substr(from); }
    // Sets the fill colour through the writer's colour code and fills a
    // rectangle with it.
    int fill(const kx_device_color& dc, int x, int y, int w, int h) {
        const int code = pdf_set_drawing_color(pdev, nullptr, &dc, &pdev->written_fill_colour,
                                               &pdev->fill_process_used,
                                               &psdf_set_fill_color_commands);
        if (code < 0) return code;
        pprintd4(pdev->output_stream, "%d %d %d %d re f\n", x, y, w, h);
        return 0;
    }
    std::string finish() {
        EXPECT_GE(close_device(), 0);
        return pdft_slurp(file);
    }
    // Page `page` drawn by pdftoppm at 72 dpi: RGB bytes, width, height.  At
    // `scale` pixels a point only the lower left `corner` points square is
    // drawn.  What pdftoppm says (kept apart from the picture) is left in
    // `render_messages`.
    bool render(std::vector<std::uint8_t>* rgb, int* w, int* h, int scale = 1, int corner = 0,
                int page = 1) {
        if (!pdft_have("pdftoppm")) return false;
        const std::string ppm = path("p.ppm");   // written by pdftoppm as <root>.ppm
        std::string args = "-r " + std::to_string(72 * scale);
        args += " -f " + std::to_string(page) + " -l " + std::to_string(page);
        if (corner > 0) {
            const int side = corner * scale;
            args += " -x 0 -y " + std::to_string((792 - corner) * scale) + " -W " +
                    std::to_string(side) + " -H " + std::to_string(side);
        }
        const auto r = pdft_run("pdftoppm " + args + " -singlefile '" + file + "' '" + path("p") + "'");
        render_messages = r.second;
        if (r.first != 0) return false;
        const std::string data = pdft_slurp(ppm);
        int maxval = 0, n = 0;
        if (std::sscanf(data.c_str(), "P6 %d %d %d%n", w, h, &maxval, &n) != 3) return false;
        rgb->assign(data.begin() + n + 1, data.end());
        return rgb->size() >= static_cast<std::size_t>(*w) * *h * 3;
    }
    // The colour at PDF point (x, y) (y upwards) of a page rendered at
    // `scale` pixels a point (the middle of the point's pixels).
    static std::uint32_t pixel(const std::vector<std::uint8_t>& rgb, int w, int h, int x, int y,
                               int scale = 1) {
        const int px = x * scale + scale / 2, py = y * scale + scale / 2;
        const std::size_t at = (static_cast<std::size_t>(h - 1 - py) * w + px) * 3;
        return (std::uint32_t{rgb[at]} << 16) | (std::uint32_t{rgb[at + 1]} << 8) | rgb[at + 2];
    }
    void expect_qpdf_clean() {
        if (!pdft_have("qpdf")) return;
        const auto r = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(r.first, 0) << r.second;
    }
    std::string file;
    std::string render_messages;
};

// A coloured tile fills the page area with its cells in place: rows of the
// tile go up the page from the step matrix's origin, and the viewer draws
// what the tile holds at every cell.
TEST_F(PdfPatterns, AColouredTileIsOnePatternDrawnCellForCell) {
    open_page(1.4);
    pdfpat_tile t(8, 8, 41, pdfpat_quadrants);
    const kx_device_color dc = t.colored();
    std::size_t m = mark();
    ASSERT_EQ(fill(dc, 0, 0, 64, 32), 0);
    const std::string first = since(m);
    EXPECT_NE(first.find(" cs/R"), std::string::npos) << first;
    EXPECT_NE(first.find(" scn\n0 0 64 32 re f\n"), std::string::npos) << first;
    // The same colour again is the same resource.
    m = mark();
    ASSERT_EQ(fill(dc, 0, 40, 16, 16), 0);
    const std::string again = since(m);
    const auto name = [](const std::string& s) {
        const std::size_t e = s.find(" scn");
        const std::size_t b = s.rfind("/R", e);
        return e == std::string::npos || b == std::string::npos ? std::string() : s.substr(b, e - b);
    };
    EXPECT_FALSE(name(first).empty());
    EXPECT_EQ(name(again), name(first));
    const std::string pdf = finish();
    EXPECT_NE(pdf.find("/PatternType 1/PaintType 1/TilingType 1/Resources<</XObject<</R"),
              std::string::npos)
        << pdf;
    EXPECT_NE(pdf.find("/BBox[0 0 1 1]/Matrix[8 0 0 8 0 0]/XStep 1/YStep 1"), std::string::npos)
        << pdf;
    expect_qpdf_clean();
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    if (!render(&rgb, &w, &h)) GTEST_SKIP() << "no pdftoppm";
    for (int cy = 0; cy < 4; ++cy)
        for (int cx = 0; cx < 8; ++cx)
            for (int qy = 0; qy < 2; ++qy)
                for (int qx = 0; qx < 2; ++qx) {
                    const int x = cx * 8 + qx * 4 + 2, y = cy * 8 + qy * 4 + 2;
                    EXPECT_EQ(pixel(rgb, w, h, x, y), pdfpat_quadrants(x % 8, y % 8))
                        << x << "," << y;
                }
    // Outside the fills the page is white.
    EXPECT_EQ(pixel(rgb, w, h, 70, 10), 0xFFFFFFu);
}

// The forms a masked or large tile takes by CompatibilityLevel.
TEST_F(PdfPatterns, TheFormOfATileDependsOnItsMaskSizeAndLevel) {
    struct pdfpat_form_case {
        const char* what;
        double level;
        int size;
        std::uint32_t (*pick)(int, int);
        bool (*vis)(int, int);
        int result;
        const char* in_content;   // after the fill, or none
        const char* in_file;      // in the finished file, or none
    };
    const pdfpat_form_case cases[] = {
        {"270000 bytes at 1.3", 1.3, 300, pdfpat_red, nullptr, kq_error_limitcheck, nullptr,
         nullptr},
        {"270000 bytes at 1.4", 1.4, 300, pdfpat_red, nullptr, 0, " scn\n", "/PaintType 1"},
        {"one visible colour: uncoloured, red", 1.2, 8, pdfpat_red, pdfpat_band, 0,
         " cs 1 0 0 \n/R", "/PaintType 2"},
        {"two visible colours below 1.3", 1.2, 8, pdfpat_quadrants, pdfpat_left, kq_error_rangecheck,
         nullptr, nullptr},
        {"two visible colours at 1.3: image with /Mask", 1.3, 8, pdfpat_quadrants, pdfpat_left, 0,
         " scn\n", "/Mask "},
    };
    for (const pdfpat_form_case& c : cases) {
        SCOPED_TRACE(c.what);
        open_page(c.level);
        pdfpat_tile t(c.size, c.size, 50, c.pick, c.vis);
        const std::size_t m = mark();
        ASSERT_EQ(fill(t.colored(), 0, 0, 2 * c.size, 2 * c.size), c.result);
        const std::string out = since(m);
        if (c.in_content) {
            EXPECT_NE(out.find(c.in_content), std::string::npos) << out;
        }
        const std::string pdf = finish();
        if (c.in_file) {
            EXPECT_NE(pdf.find(c.in_file), std::string::npos);
            expect_qpdf_clean();
        } else {
            EXPECT_EQ(pdf.find("/PatternType"), std::string::npos);
        }
    }
}

// Masked tiles leave the page showing through where the mask is clear,
// whether written uncoloured (one colour) or as an image with /Mask.
TEST_F(PdfPatterns, MaskedTilesPaintOnlyTheirVisiblePixels) {
    struct pdfpat_mask_case {
        const char* what;
        bool uncoloured;
        std::uint32_t (*pick)(int, int);
    };
    const pdfpat_mask_case cases[] = {
        {"uncoloured colour over a mask", true, pdfpat_red},
        {"coloured tile of one visible colour", false, pdfpat_red},
        {"coloured tile with /Mask", false, pdfpat_quadrants},
    };
    for (const pdfpat_mask_case& c : cases) {
        SCOPED_TRACE(c.what);
        open_page(1.4);
        pdfpat_tile t(8, 8, 60, c.pick, pdfpat_left);
        ASSERT_EQ(fill(c.uncoloured ? t.uncolored(0xFF0000) : t.colored(), 0, 0, 32, 32), 0);
        (void)finish();
        expect_qpdf_clean();
        std::vector<std::uint8_t> rgb;
        int w = 0, h = 0;
        // Ten pixels a tile pixel: drawn near one pixel a sample, the viewer
        // smooths an image under /Mask (a file written by hand the same way
        // shows the same blends), so the samples are read where each covers
        // many pixels.
        if (!render(&rgb, &w, &h, 10, 32)) GTEST_SKIP() << "no pdftoppm";
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const std::uint32_t want = x % 8 < 4 ? c.pick(x % 8, y % 8) : 0xFFFFFFu;
                EXPECT_EQ(pixel(rgb, w, h, x, y, 10), want) << x << "," << y;
            }
    }
}

// A tile written on one page and used again on a later page is named in
// the later page's pattern resources too: otherwise that page refers to a
// pattern it does not have and the viewer paints nothing there.
TEST_F(PdfPatterns, TilesUsedAgainOnALaterPageAreInThatPagesResources) {
    open_page(1.4);
    pdfpat_tile coloured(8, 8, 90, pdfpat_quadrants);
    pdfpat_tile masked(8, 8, 91, pdfpat_red, pdfpat_left);
    const auto draw_both = [&] {
        ASSERT_EQ(fill(coloured.colored(), 0, 0, 32, 16), 0);
        ASSERT_EQ(fill(masked.uncolored(0xFF0000), 0, 16, 32, 16), 0);
    };
    draw_both();
    ASSERT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    const std::size_t m = mark();
    draw_both();
    const std::string second = since(m);
    ASSERT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
    (void)finish();
    expect_qpdf_clean();
    // Both colours on the second page are the resources of the first.
    EXPECT_NE(second.find(" scn\n0 0 32 16 re f\n"), std::string::npos) << second;
    EXPECT_NE(second.find(" scn\n0 16 32 16 re f\n"), std::string::npos) << second;
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    for (const int page : {1, 2}) {
        SCOPED_TRACE(page);
        if (!pdft_have("pdftoppm")) GTEST_SKIP() << "no pdftoppm";
        ASSERT_TRUE(render(&rgb, &w, &h, 10, 32, page)) << render_messages;
        EXPECT_EQ(render_messages.find("Unknown pattern"), std::string::npos) << render_messages;
        int wrong = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const std::uint32_t want = y < 16 ? pdfpat_quadrants(x % 8, y % 8)
                                                  : (x % 8 < 4 ? 0xFF0000u : 0xFFFFFFu);
                if (pixel(rgb, w, h, x, y, 10) != want) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Step matrices: a swapped grid takes its steps crosswise; a skewed one
// has no PatternType 1 form; the cell's origin moves the pattern matrix.
TEST_F(PdfPatterns, StepMatricesGiveStepsOrAreRefused) {
    open_page(1.4);
    pdfpat_tile swapped(8, 8, 70, pdfpat_red);
    swapped.tile.step_matrix = kq_matrix{0, 16, 24, 0, 4, 2};
    kx_device_color dc = swapped.colored();
    ASSERT_EQ(fill(dc, 0, 0, 48, 48), 0);
    pdfpat_tile skewed(8, 8, 71, pdfpat_quadrants);
    skewed.tile.step_matrix = kq_matrix{8, 1, 0, 8, 0, 0};
    dc = skewed.colored();
    EXPECT_EQ(fill(dc, 0, 0, 48, 48), kq_error_rangecheck);
    const std::string pdf = finish();
    EXPECT_NE(pdf.find("/Matrix[8 0 0 8 4 2]/XStep 3/YStep 2"), std::string::npos) << pdf;
    EXPECT_EQ(pdf.find("/PatternType 1"), pdf.rfind("/PatternType 1"));
    expect_qpdf_clean();
}

// The accumulation requests: a cell drawn as content between start and
// finish is a PatternType 1 stream with the template's keys; load finds
// it; queries answer as the writer's capabilities.
TEST_F(PdfPatterns, PatternManageAccumulatesCellsAsStreams) {
    open_page(1.4);
    EXPECT_EQ(kdev_pdf_pattern_manage(pdev, 0, nullptr, 0), 1);
    for (int q = 4; q <= 7; ++q) {
        EXPECT_EQ(kdev_pdf_pattern_manage(pdev, 0, nullptr, q), 0) << q;
    }
    EXPECT_EQ(kdev_pdf_pattern_manage(pdev, 0, nullptr, 9), kq_error_unregistered);
    EXPECT_EQ(kdev_pdf_pattern_manage(pdev, 777, nullptr, 3), kq_error_undefined);

    struct pdfpat_accum_case {
        int paint_type;
        int form_depth;
        const char* matrix;
    };
    // The step origin (720, 1440) device pixels; at 720 dpi a scaling of 0.1
    // applies below two open forms, and none inside two.
    const pdfpat_accum_case cases[] = {
        {1, 0, "/Matrix[0.1\n0\n0\n0.1\n72\n144]"},
        {2, 2, "/Matrix[1\n0\n0\n1\n720\n1440]"},
    };
    for (const pdfpat_accum_case& c : cases) {
        SCOPED_TRACE(c.paint_type);
        file = path("a.pdf");
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
            d->CompressFonts = 0;
            d->HWResolution[0] = d->HWResolution[1] = 720;
        });
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        kq_pattern1_instance_t inst{};
        inst.type = &kq_pattern1_type;
        inst.pattern_template.PaintType = c.paint_type;
        inst.pattern_template.TilingType = 1;
        inst.pattern_template.BBox = kq_rect{{0, 0}, {10, 10}};
        inst.pattern_template.XStep = 12;
        inst.pattern_template.YStep = 14;
        inst.step_matrix = kq_matrix{1, 0, 0, 1, 720, 1440};
        const int saved_depth = pdev->form_depth;
        pdev->form_depth = c.form_depth;
        ASSERT_EQ(kdev_pdf_pattern_manage(pdev, 555, &inst, 1), 1);
        EXPECT_EQ(pdev->skip_colours != 0, c.paint_type == 2);
        stream_puts(pdev->output_stream, "0 0 5 5 re f\n");
        ASSERT_EQ(kdev_pdf_pattern_manage(pdev, 555, &inst, 2), 1);
        pdev->form_depth = saved_depth;
        EXPECT_EQ(pdev->skip_colours, 0);
        ASSERT_EQ(kdev_pdf_pattern_manage(pdev, 555, &inst, 3), 1);
        ASSERT_NE(pdf_find_resource_by_kq_id(pdev, rt_pattern, 555), nullptr);
        const std::string name =
            pdf_find_resource_by_kq_id(pdev, rt_pattern, 555)->rname;
        pprints1(pdev->output_stream, "/Pattern cs /%s scn 0 0 100 100 re f\n", name.c_str());
        const std::string pdf = finish();
        EXPECT_NE(pdf.find("/PatternType 1"), std::string::npos) << pdf;
        EXPECT_NE(pdf.find(c.matrix), std::string::npos) << pdf;
        EXPECT_NE(pdf.find("/XStep 12"), std::string::npos);
        EXPECT_NE(pdf.find("0.1 0 0 0.1 0 0 cm\n0 0 5 5 re f"), std::string::npos) << pdf;
        expect_qpdf_clean();
    }
}

// A cell accumulated equal to one already written is not written again:
// loading it selects the earlier one.  A different cell is its own.
TEST_F(PdfPatterns, EqualAccumulatedCellsShareOneResource) {
    file = path("e.pdf");
    open_device(file, [&](kx_device_pdf* d) {
        d->compute_document_digest = 0;
        d->params.CompressPages = 0;
        d->CompressFonts = 0;
        d->HWResolution[0] = d->HWResolution[1] = 72;
    });
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    kq_pattern1_instance_t inst{};
    inst.type = &kq_pattern1_type;
    inst.pattern_template.PaintType = 1;
    inst.pattern_template.TilingType = 1;
    inst.pattern_template.BBox = kq_rect{{0, 0}, {10, 10}};
    inst.pattern_template.XStep = 10;
    inst.pattern_template.YStep = 10;
    inst.step_matrix = kq_matrix{1, 0, 0, 1, 0, 0};
    struct pdfpat_cell {
        kx_bitmap_id id;
        const char* content;
    };
    const pdfpat_cell cells[] = {
        {801, "1 0 0 rg 0 0 5 5 re f\n"},
        {802, "1 0 0 rg 0 0 5 5 re f\n"},
        {803, "0 0 1 rg 0 0 5 5 re f\n"},
    };
    std::vector<std::string> names;
    for (const pdfpat_cell& c : cells) {
        ASSERT_EQ(kdev_pdf_pattern_manage(pdev, c.id, &inst, 1), 1);
        stream_puts(pdev->output_stream, c.content);
        ASSERT_EQ(kdev_pdf_pattern_manage(pdev, c.id, &inst, 2), 1);
        ASSERT_EQ(kdev_pdf_pattern_manage(pdev, c.id, &inst, 3), 1);
        pdf_resource_t* pres = pdf_find_resource_by_kq_id(pdev, rt_pattern, c.id);
        ASSERT_NE(pres, nullptr);
        names.push_back(pdf_substitute_pattern(pres)->rname);
        pprints1(pdev->output_stream, "/Pattern cs /%s scn 0 0 50 50 re f\n", names.back().c_str());
    }
    EXPECT_EQ(names[1], names[0]);
    EXPECT_NE(names[2], names[0]);
    EXPECT_EQ(pdev->pattern_substitutions, 1);
    const std::string pdf = finish();
    std::size_t count = 0;
    for (std::size_t at = pdf.find("/PatternType 1"); at != std::string::npos;
         at = pdf.find("/PatternType 1", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << pdf;
    expect_qpdf_clean();
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    if (!render(&rgb, &w, &h)) GTEST_SKIP() << "no pdftoppm";
    EXPECT_EQ(pixel(rgb, w, h, 2, 2), 0x0000FFu);   // the last cell painted over the others
    EXPECT_EQ(pixel(rgb, w, h, 7, 7), 0xFFFFFFu);
}

}  // namespace
}  // namespace corvane
