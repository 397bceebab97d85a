// Tests of the writer's text entry: the routing of text operations (text
// operators, or the library's default machinery), the rotation counters,
// the processor's work buffer, and glyph procedures captured from Type 3
// fonts whose glyphs the client builds.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_text_encode_test_support.h"
#include "base/font/show.h"
#include "base/state/coord_ops.h"
#include "base/state/paint_ops.h"

namespace corvane {
namespace {

// How the client builds one glyph of the probe Type 3 font.
struct tproc_glyph {
    bool cache_device;       // setcachedevice ("d1"), else setcharwidth ("d0")
    double x0, y0, x1, y1;   // the square drawn, glyph space; x1 <= x0 draws nothing
    double width;
};

// The glyph builder of the library's own show: the font's advance and a box.
int tproc_box_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font* font, kq_char, kq_glyph glyph) {
    kq_glyph_info_t info{};
    int code = font->procs.glyph_info(font, glyph, nullptr, GLYPH_INFO_WIDTH0, &info);
    if (code < 0) return code;
    code = kq_setcharwidth(pte, pgs, info.width[0].x, info.width[0].y);
    if (code < 0) return code;
    const kq_rect r{{info.width[0].x * 0.1, 0}, {info.width[0].x * 0.9, info.width[0].x}};
    return kq_rectfill(pgs, &r, 1);
}

class PdfTextProcess : public testing::pdf_text_encode_fixture {
protected:
    void TearDown() override {
        finish();
        if (t3) kq_free_object(env.mem(), t3, "probe type 3");
        t3 = nullptr;
        font->dir = nullptr;
        testing::pdf_text_encode_fixture::TearDown();
    }

    // Liberation Sans with the capital letters encoded at their codes and
    // named; glyphs built as boxes.  None when the font is not installed.
    kq_font_type42* letters_truetype() {
        kq_font_type42* tt =
            resident_truetype("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", "LiberationSans");
        if (!tt) return nullptr;
        tt->procs.encode_char = [](kq_font*, kq_char c, kq_glyph_space_t) -> kq_glyph {
            return c >= 'A' && c <= 'Z' ? kq_min_glyph_index + (c - 'A' + 36) : kq_no_glyph;
        };
        tt->procs.glyph_name = [](kq_font*, kq_glyph g, kq_const_string_name* s) -> int {
            static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
            if (g < kq_min_glyph_index + 36 || g > kq_min_glyph_index + 61) return kq_error_undefined;
            s->data = reinterpret_cast<const std::uint8_t*>(letters + (g - kq_min_glyph_index - 36));
            s->size = 1;
            return 0;
        };
        tt->procs.build_char = tproc_box_build_char;
        return tt;
    }

    // Fonts shown by the library live in a font directory.
    kq_font_dir* shared_dir() {
        if (!font_dir) font_dir = kq_font_dir_alloc2(env.mem(), env.mem());
        EXPECT_NE(font_dir, nullptr);
        return font_dir;
    }
    // A Type 3 font whose glyphs the client builds (build_char answers 1).
    kq_font_base* probe_type3() {
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = [](kq_text_enum_t*, kq_state*, kq_font*, kq_char, kq_glyph) { return 1; };
        procs.encode_char = [](kq_font*, kq_char c, kq_glyph_space_t) -> kq_glyph { return c; };
        procs.glyph_name = [](kq_font*, kq_glyph g, kq_const_string_name* s) -> int {
            static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
            if (g < 'A' || g > 'Z') return kq_error_undefined;
            s->data = reinterpret_cast<const std::uint8_t*>(letters + (g - 'A'));
            s->size = 1;
            return 0;
        };
        t3 = kq_font_base_alloc(env.mem(), &st_kq_font_base, &procs, shared_dir(), "probe type 3");
        EXPECT_NE(t3, nullptr);
        t3->FontType = ft_user_defined;
        t3->id = 7001;
        t3->FontMatrix = {12, 0, 0, 12, 0, 0};
        t3->FontBBox = {{0, 0}, {1, 1}};
        std::snprintf(reinterpret_cast<char*>(t3->font_name.chars), sizeof t3->font_name.chars, "Probe3");
        t3->font_name.size = 6;
        t3->key_name = t3->font_name;
        return t3;
    }

    // Shows `s` through the device's text entry, building glyphs when asked;
    // the number of glyphs built in *builds.
    int show_through_device(const std::string& s, kq_font* f, int* builds = nullptr,
                            const kq_text_enum_procs_t** procs = nullptr) {
        EXPECT_EQ(kq_setfont(pgs, f), 0);
        kq_text_enum_t* pte = nullptr;
        int code = kq_show_begin(pgs, reinterpret_cast<const std::uint8_t*>(s.data()),
                                 static_cast<std::uint32_t>(s.size()), env.mem(), &pte);
        if (code < 0) return code;
        if (procs) *procs = pte->procs;
        int n = 0;
        while ((code = kq_text_process(pte)) == 1) {
            ++n;
            const auto it = glyphs.find(static_cast<char>(kq_text_current_char(pte)));
            if (it == glyphs.end()) {
                code = kq_error_undefined;
                break;
            }
            const tproc_glyph& g = it->second;
            if (g.cache_device) {
                const double w[6] = {g.width, 0, g.x0, g.y0, g.x1, g.y1};
                code = kq_text_setcachedevice(pte, w);
            } else {
                const double w[2] = {g.width, 0};
                code = kq_text_setcharwidth(pte, w);
            }
            if (code < 0) break;
            if (g.x1 > g.x0) {
                const kq_rect r{{g.x0, g.y0}, {g.x1, g.y1}};
                code = kq_rectfill(pgs, &r, 1);
                if (code < 0) break;
            }
        }
        kq_text_release(pte, "test");
        if (builds) *builds = n;
        return code;
    }

    // The glyph procedures the writer holds.
    int char_procs() {
        int n = 0;
        for (pdf_resource_t* head : pdev->resources[rt_char_proc])
            for (pdf_resource_t* p = head; p; p = p->next) ++n;
        return n;
    }
    // The procedure drawing `code` in the font's resource, or none.
    pdf_char_proc_t* proc_at(pdf_font_resource_t* r, int code) {
        for (pdf_char_proc_ownership_t* o = r->u.simple.s.type3.char_procs; o; o = o->char_next)
            if (o->char_code == static_cast<kq_char>(code)) return o->char_proc;
        return nullptr;
    }
    // The finished file (closes the device).
    std::string finished_file() {
        const std::string name = pdev->output_file_name;
        finish();
        return testing::pdft_slurp(name);
    }
    void open_type3_page() {
        reopen([](kx_device_pdf* d) { d->CompressFonts = 0; });
        probe_type3();
        ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    }

    kq_font_base* t3 = nullptr;
    std::map<char, tproc_glyph> glyphs;
};

TEST_F(PdfTextProcess, TextRunningEachWayCountsInItsBucket) {
    struct {
        double degrees;
        int bucket;
    } rows[] = {{0, 0}, {90, 1}, {180, 2}, {270, 3}, {45, 4}, {120, 1}, {-60, 3}, {20, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.degrees);
        reopen();
        font->dir = shared_dir();
        font->procs.build_char = tproc_box_build_char;
        ASSERT_EQ(kq_moveto(pgs, 300, 400), 0);
        ASSERT_EQ(kq_rotate(pgs, r.degrees), 0);
        ASSERT_EQ(show_through_device("ABA", font), 0);
        const pdf_page_t* page = pdf_current_page(pdev);
        ASSERT_NE(page, nullptr);
        for (int b = 0; b < 5; ++b) EXPECT_EQ(page->text_rotation.counts[b], b == r.bucket ? 3 : 0) << b;
    }
}

TEST_F(PdfTextProcess, DrawingTextIsWrittenAsTextAndMeasuringWritesNothing) {
    kq_font_type42* tt = letters_truetype();
    if (!tt) GTEST_SKIP() << "LiberationSans not installed";
    kq_font* sized = nullptr;   // 12 points, kept in the font directory
    ASSERT_GE(kq_scalefont(tt->dir, tt, 12, 12, &sized), 0);
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    const kq_text_enum_procs_t* procs = nullptr;
    ASSERT_EQ(show_through_device("AB", sized, nullptr, &procs), 0);
    EXPECT_EQ(procs, &pdf_text_procs);
    const std::string shown = written();
    EXPECT_NE(shown.find("(AB)Tj"), std::string::npos) << shown;
    kq_point cp{};
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_GT(cp.x, 72 + 10);   // the point moved past both letters

    // stringwidth: the library's enumerator, a width, no output.
    kq_text_enum_t* pte = nullptr;
    ASSERT_EQ(kq_stringwidth_begin(pgs, reinterpret_cast<const std::uint8_t*>("AB"), 2, env.mem(), &pte), 0);
    EXPECT_NE(pte->procs, &pdf_text_procs);
    EXPECT_EQ(kq_text_process(pte), 0);
    kq_point w{};
    EXPECT_EQ(kq_text_total_width(pte, &w), 0);
    kq_text_release(pte, "test");
    EXPECT_NEAR(w.x, cp.x - 72, 0.01);
    EXPECT_EQ(written(), "");
    // The sized font goes before the document ends: its resource's copies
    // still give the font descriptor (no use of the freed font's directory).
    kq_free_object(env.mem(), sized, "test");
    const std::string file = finished_file();
    EXPECT_NE(file.find("/FontFile2"), std::string::npos);
}

TEST_F(PdfTextProcess, EveryPageShowingAFontNamesItInItsResources) {
    kq_font_type42* tt = letters_truetype();
    if (!tt) GTEST_SKIP() << "LiberationSans not installed";
    kq_font* sized = nullptr;
    ASSERT_GE(kq_scalefont(tt->dir, tt, 12, 12, &sized), 0);
    // The same font on three pages: each page's resources name it.
    for (int page = 0; page < 3; ++page) {
        ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
        ASSERT_EQ(show_through_device("AB", sized), 0);
        EXPECT_NE(written().find("(AB)"), std::string::npos);   // shown as text
        ASSERT_EQ(kq_output_page(pgs, 1, 1), 0);
    }
    kq_free_object(env.mem(), sized, "test");
    const std::string file = finished_file();
    const std::regex font_entry(R"(/Font\s*(\d+ 0 R|<<))");
    const auto n = std::distance(std::sregex_iterator(file.begin(), file.end(), font_entry), std::sregex_iterator());
    EXPECT_EQ(n, 3) << file;
}

TEST_F(PdfTextProcess, ARangecheckWhilePreparingDrawsThroughTheDefaultMachinery) {
    // Constant opacity below level 1.4 cannot be stated.
    reopen([](kx_device_pdf* d) { d->CompatibilityLevel = 1.3; });
    font->dir = shared_dir();
    font->procs.build_char = tproc_box_build_char;
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    pgs->opacity_alpha = 0.5f;
    ASSERT_EQ(show_through_device("AB", font), 0);
    const std::string w = written();
    EXPECT_EQ(w.find("Tj"), std::string::npos) << w;
    EXPECT_EQ(w.find("TJ"), std::string::npos) << w;
    EXPECT_FALSE(w.empty());   // the glyphs were drawn as graphics
    kq_point cp{};
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_GT(cp.x, 72);
}

TEST_F(PdfTextProcess, WorkBufferStaysOnTheStackUpTo104Bytes) {
    struct {
        std::uint32_t op, n;
        int font_type;
        std::uint32_t size;
    } rows[] = {
        {TEXT_FROM_STRING, 3, ft_encrypted, 8},       {TEXT_FROM_BYTES, 100, ft_TrueType, 100},
        {TEXT_FROM_CHARS, 13, ft_TrueType, 104},      {TEXT_FROM_GLYPHS, 14, ft_TrueType, 112},
        {TEXT_FROM_SINGLE_CHAR, 1, ft_TrueType, 8},   {TEXT_FROM_STRING, 10, ft_composite, 160},
    };
    for (const auto& r : rows) EXPECT_EQ(pdf_text_buffer_size(r.op, r.n, r.font_type), r.size) << r.op << " " << r.n;
    pdf_text_work_buffer at104(env.mem(), 104);
    EXPECT_TRUE(at104.on_stack());
    std::memset(at104.data(), 0xab, 104);
    pdf_text_work_buffer at105(env.mem(), 105);
    EXPECT_FALSE(at105.on_stack());
    ASSERT_NE(at105.data(), nullptr);
    const auto* obj = reinterpret_cast<const std::uint8_t*>(&at105);
    const auto* data = static_cast<const std::uint8_t*>(at105.data());
    EXPECT_TRUE(data < obj || data >= obj + sizeof at105);
    std::memset(at105.data(), 0xcd, 105);   // all of it is usable (ASan build)
}

TEST_F(PdfTextProcess, Type3GlyphsAreCapturedOnceThenShownAsText) {
    open_type3_page();
    glyphs = {{'A', {true, 0.1, 0, 0.5, 0.7, 0.6}},
              {'B', {true, 0.1, 0, 0.3, 0.7, 0.6}},
              {'C', {true, 0.2, 0.2, 0.5, 0.5, 0.6}}};
    int builds = 0;
    ASSERT_EQ(show_through_device("AB", t3, &builds), 0);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(char_procs(), 2);
    const std::string first = written();
    EXPECT_NE(first.find("Tf"), std::string::npos) << first;
    pdf_font_resource_t* res = attached(t3);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->FontType, ft_user_defined);
    // All captured: one show, no building.
    ASSERT_EQ(show_through_device("AB", t3, &builds), 0);
    EXPECT_EQ(builds, 0);
    EXPECT_NE(written().find("(AB)Tj"), std::string::npos);
    // A new glyph in the middle: one procedure more, the rest as text.
    ASSERT_EQ(show_through_device("ACB", t3, &builds), 0);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(char_procs(), 3);
    // The run goes on where the last one ended: one string.
    const std::string third = written();
    EXPECT_NE(third.find("(ACB)Tj"), std::string::npos) << third;
    EXPECT_NE(proc_at(res, 'C'), nullptr);
    EXPECT_EQ(res->Widths[int{'C'}], 0.6);
    // The point advanced by the three widths of 0.6 at size 12.
    kq_point cp{};
    ASSERT_EQ(kq_currentpoint(pgs, &cp), 0);
    EXPECT_NEAR(cp.x, 72 + 12 * 0.6 * 7, 0.01);
}

TEST_F(PdfTextProcess, EqualPicturesShareOneProcedureUnderBothCodes) {
    open_type3_page();
    glyphs = {{'A', {true, 0.1, 0, 0.5, 0.7, 0.6}}, {'B', {true, 0.1, 0, 0.5, 0.7, 0.6}}};
    int builds = 0;
    ASSERT_EQ(show_through_device("AB", t3, &builds), 0);
    EXPECT_EQ(builds, 2);
    pdf_font_resource_t* res = attached(t3);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(char_procs(), 1);
    ASSERT_NE(proc_at(res, 'A'), nullptr);
    EXPECT_EQ(proc_at(res, 'A'), proc_at(res, 'B'));
    // A different width is a different procedure.
    glyphs['C'] = {true, 0.1, 0, 0.5, 0.7, 0.5};
    ASSERT_EQ(show_through_device("C", t3, &builds), 0);
    EXPECT_EQ(char_procs(), 2);
    EXPECT_NE(proc_at(res, 'C'), proc_at(res, 'A'));
}

TEST_F(PdfTextProcess, WidthOnlyGlyphsAreBuiltAgainAndCacheDeviceGlyphsHaveNoColour) {
    open_type3_page();
    glyphs = {{'A', {false, 0.1, 0, 0.5, 0.7, 0.6}}, {'B', {true, 0.2, 0, 0.4, 0.7, 0.6}}};
    ASSERT_EQ(kq_setrgbcolor(pgs, 1, 0, 0), 0);
    int builds = 0;
    ASSERT_EQ(show_through_device("AB", t3, &builds), 0);
    EXPECT_EQ(builds, 2);
    ASSERT_EQ(show_through_device("AB", t3, &builds), 0);
    EXPECT_EQ(builds, 1);   // only the "d0" glyph again
    EXPECT_EQ(char_procs(), 2);   // its second picture merged with the first
    const std::string file = finished_file();
    const std::size_t d0 = file.find("0.6 0 d0\n0.01 0 0 0.01 0 0 cm\n");
    const std::size_t d1 = file.find("0.6 0 0.2 0 0.4 0.7 d1\n0.01 0 0 0.01 0 0 cm\n");
    ASSERT_NE(d0, std::string::npos) << file;
    ASSERT_NE(d1, std::string::npos) << file;
    const std::string d0_body = file.substr(d0, file.find("endstream", d0) - d0);
    const std::string d1_body = file.substr(d1, file.find("endstream", d1) - d1);
    EXPECT_NE(d0_body.find(" rg"), std::string::npos) << d0_body;
    EXPECT_EQ(d1_body.find(" rg"), std::string::npos) << d1_body;
    EXPECT_EQ(d1_body.find(" g\n"), std::string::npos) << d1_body;
    EXPECT_NE(d1_body.find(" re"), std::string::npos) << d1_body;
    if (testing::pdft_have("qpdf")) {
        const auto [rc, out] = testing::pdft_run("qpdf --check '" + path("t.pdf") + "' 2>&1");
        EXPECT_EQ(rc, 0) << out;
    }
}

TEST_F(PdfTextProcess, AnEmptyGlyphIsReportedAndCompletedAsAZeroBox) {
    open_type3_page();
    env.clear_output();
    int builds = 0;
    // The client draws nothing and declares nothing.
    kq_text_enum_t* pte = nullptr;
    ASSERT_EQ(kq_setfont(pgs, t3), 0);
    ASSERT_EQ(kq_show_begin(pgs, reinterpret_cast<const std::uint8_t*>("Q"), 1, env.mem(), &pte), 0);
    int code;
    while ((code = kq_text_process(pte)) == 1) ++builds;
    kq_text_release(pte, "test");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(builds, 1);
    const std::string err = env.take_err();
    EXPECT_NE(err.find("used undefined glyph 'Q' from type 3 font 'Probe3', key 'Probe3'\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("ERROR: Page "), std::string::npos) << err;
    EXPECT_EQ(pdev->substream_stack_depth, 0);
    const std::string file = finished_file();
    EXPECT_NE(file.find("0 0 0 0 0 0 d1\n"), std::string::npos);
}

TEST_F(PdfTextProcess, ACaptureLeftUnfinishedClosesItsProcedure) {
    open_type3_page();
    const int depth = pdev->substream_stack_depth;
    const int width = pdev->width;
    kq_text_enum_t* pte = nullptr;
    ASSERT_EQ(kq_setfont(pgs, t3), 0);
    ASSERT_EQ(kq_show_begin(pgs, reinterpret_cast<const std::uint8_t*>("A"), 1, env.mem(), &pte), 0);
    ASSERT_EQ(kq_text_process(pte), 1);
    EXPECT_EQ(pdev->substream_stack_depth, depth + 1);
    // The client gives up (its build procedure failed) and goes back to
    // its own graphics state, as after any glyph it abandons.
    kq_text_release(pte, "test");
    ASSERT_EQ(kq_grestore(pgs), 0);
    EXPECT_EQ(pdev->substream_stack_depth, depth);
    EXPECT_EQ(char_procs(), 0);
    EXPECT_EQ(pdev->width, width);
    // The page goes on normally.
    glyphs = {{'A', {true, 0.1, 0, 0.5, 0.7, 0.6}}};
    ASSERT_EQ(show_through_device("A", t3), 0);
    EXPECT_EQ(char_procs(), 1);
    finished_file();
    if (testing::pdft_have("qpdf")) {
        const auto [rc, out] = testing::pdft_run("qpdf --check '" + path("t.pdf") + "' 2>&1");
        EXPECT_EQ(rc, 0) << out;
    }
}

}  // namespace
}  // namespace corvane
