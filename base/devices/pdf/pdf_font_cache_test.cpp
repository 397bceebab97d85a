// Tests of the writer's choice of font resources and its font cache: one
// resource while the encoding agrees, a second when a code is taken by
// another glyph, codes of glyph texts from a known encoding or from 0, the
// Type 3 matrix, and cache elements that go away with their fonts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_text_encode_test_support.h"
#include "base/font/cid_font.h"
#include "base/font/known_encodings.h"

namespace corvane {
namespace {

using testing::cs_asm;

// Sharing is judged in two ways that back each other up: attached() gives the resource a font uses
// now, and font_resources() shows whether another one was made on the way. Comparing pointers
// alone would miss a surplus resource that no font is attached to.
class PdfFontCache : public testing::pdf_text_encode_fixture {
protected:
    // Walks each hash chain of the device's font resources and counts the links, so the result
    // covers the whole device and not just the fixture's font.
    int font_resources() {
        int n = 0;
        for (int i = 0; i < NUM_RESOURCE_CHAINS; ++i) {
            for (pdf_resource_t* p = pdev->resources[rt_font][i]; p; p = p->next) ++n;
        }
        return n;
    }
    // The caller owns the font and must release it with kq_free_object. The id is a parameter so
    // that a test can make two fonts, one after the other, with the same id.
    kq_font_base* new_type3(std::uint64_t id, const kq_matrix& m) {
        kq_font_base* f = kq_font_base_alloc(env.mem(), &st_kq_font_base, &kq_font_procs_default, nullptr, "t3 font");
        EXPECT_NE(f, nullptr);
        f->FontType = ft_user_defined;
        f->id = id;
        f->FontMatrix = m;
        f->FontBBox = {{0, 0}, {1000, 1000}};
        return f;
    }
    // The outline is really a three-sided shape of width 500. These tests depend on the glyph's
    // name, not on its form.
    void square(const char* name) {
        glyph(name, cs_asm().hsbw(0, 500).rmoveto(10, 0).rlineto(100, 0).rlineto(0, 100).closepath().endchar());
    }
};

TEST_F(PdfFontCache, LettersOfOneTrueTypeFontShareOneResource) {
    kq_font_type42* tt =
        resident_truetype("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", "LiberationSans");
    if (!tt) GTEST_SKIP() << "LiberationSans not installed";
    // Upper-case letters at their glyph indices in this font (A is glyph 36).
    tt->procs.encode_char = [](kq_font*, kq_char c, kq_glyph_space_t) -> kq_glyph {
        // Letters map by their distance from A, so 'C' gives index 36 + 2 = 38. Other characters
        // have no glyph.
        return c >= 'A' && c <= 'Z' ? kq_min_glyph_index + (c - 'A' + 36) : kq_no_glyph;
    };
    tt->procs.glyph_name = [](kq_font*, kq_glyph g, kq_const_string_name* s) -> int {
        // Static because the returned name points into this array and must outlive the call.
        // Indices 36 to 61 cover its 26 letters, each name being one byte of it.
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        if (g < kq_min_glyph_index + 36 || g > kq_min_glyph_index + 61) return kq_error_undefined;
        s->data = reinterpret_cast<const std::uint8_t*>(letters + (g - kq_min_glyph_index - 36));
        s->size = 1;
        return 0;
    };
    tt->FontMatrix = {12, 0, 0, 12, 0, 0};
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    ASSERT_EQ(show("A", 0, nullptr, tt), 0);
    pdf_font_resource_t* first = attached(tt);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FontType, ft_TrueType);
    ASSERT_EQ(show("B", 0, nullptr, tt), 0);
    // Code 'B' was still free in the first resource, so the new glyph is added there instead of
    // starting another resource.
    EXPECT_EQ(attached(tt), first);
    EXPECT_EQ(font_resources(), 1);
    EXPECT_EQ(first->u.simple.Encoding[int{'A'}].glyph, kq_min_glyph_index + 36);
    EXPECT_EQ(first->u.simple.Encoding[int{'B'}].glyph, kq_min_glyph_index + 37);
    // The resource's widths are the font's own: a string is one show.
    written();
    ASSERT_EQ(show("BA", 0, nullptr, tt), 0);
    const std::string w = written();
    // Tj takes one plain string, while TJ takes an array with position adjustments. Widths that
    // disagreed with the font's would call for such adjustments between the letters.
    EXPECT_EQ(count_of(w, "Tj"), 1) << w;
    EXPECT_EQ(count_of(w, "TJ"), 0) << w;
    // Widths are in thousandths of the em: 1366 / 2048 * 1000 is about 667.
    EXPECT_NEAR(first->Widths[int{'A'}], 667, 1);   // LiberationSans: 1366 of 2048 units
}

TEST_F(PdfFontCache, ACodeTakenByAnotherGlyphMakesASecondResource) {
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    ASSERT_EQ(show("A"), 0);
    pdf_font_resource_t* first = attached();
    ASSERT_NE(first, nullptr);
    // The same code now selects "B": the first resource holds "A" there.
    custom_encoding = {{'A', "B"}};
    ASSERT_EQ(show("A"), 0);
    pdf_font_resource_t* second = attached();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(font_resources(), 2);
    // The first entry must stay as it was, because text already written with this resource still
    // refers to it by that code.
    EXPECT_EQ(first->u.simple.Encoding[int{'A'}].glyph, glyph_of("A"));
    EXPECT_EQ(second->u.simple.Encoding[int{'A'}].glyph, glyph_of("B"));
    // Back to "A": the first resource serves again.
    custom_encoding.clear();
    ASSERT_EQ(show("A"), 0);
    // The earlier resource has to be found again by its encoding, although the font was attached
    // to the second one in between. The count below shows that no third was made.
    EXPECT_EQ(attached(), first);
    EXPECT_EQ(font_resources(), 2);
}

TEST_F(PdfFontCache, GlyphTextsTakeCodesOfAKnownEncoding) {
    square("quotesinglbase");
    // codes[i] is the code expected for names[i]. "A" is 65 in both WinAnsi and Standard, so the
    // second glyph tells them apart: quotesinglbase is 130 in WinAnsi and 184 in Standard.
    struct {
        int nearest;
        std::vector<const char*> names;
        std::vector<int> codes;
        int preferred;
    } rows[] = {
        {ENCODING_INDEX_WINANSI, {"A", "quotesinglbase"}, {65, 130}, ENCODING_INDEX_WINANSI},
        {-1, {"A", "quotesinglbase"}, {65, 184}, ENCODING_INDEX_STANDARD},
        // Symbol and Dingbats lack the letter: WinAnsi is next.
        {ENCODING_INDEX_SYMBOL, {"Agrave", "quotesinglbase"}, {192, 130}, ENCODING_INDEX_WINANSI},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.nearest);
        // Starts each row afresh. A resource left from the row before could already hold these
        // glyphs and hand out its own codes.
        reopen();
        font->nearest_encoding_index = r.nearest;
        custom_encoding = {{1, "C"}};   // the font's own encoding has none of them
        std::vector<kq_glyph> g;
        for (const char* n : r.names) g.push_back(glyph_of(n));
        ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
        ASSERT_EQ(show_glyphs(g), 0);
        pdf_font_resource_t* res = attached();
        ASSERT_NE(res, nullptr);
        for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(res->u.simple.Encoding[r.codes[i]].glyph, g[i]) << i;
        EXPECT_EQ(res->u.simple.preferred_encoding_index, r.preferred);
    }
    custom_encoding.clear();
}

TEST_F(PdfFontCache, UnknownGlyphNamesAreNumberedFromZero) {
    square("zzfoo");
    square("zzbar");
    square("zzbaz");
    custom_encoding = {{1, "C"}};
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    // The third glyph repeats the first and must reuse code 0, so the text takes two codes and
    // entry 2 stays empty.
    ASSERT_EQ(show_glyphs({glyph_of("zzfoo"), glyph_of("zzbar"), glyph_of("zzfoo")}), 0);
    pdf_font_resource_t* res = attached();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->u.simple.Encoding[0].glyph, glyph_of("zzfoo"));
    EXPECT_EQ(res->u.simple.Encoding[1].glyph, glyph_of("zzbar"));
    EXPECT_EQ(res->u.simple.Encoding[2].glyph, kq_no_glyph);
    // The expected string is built with an explicit length because it contains zero bytes: two
    // parentheses, three codes and the two letters of Tj make 7. PrintToString keeps those bytes
    // readable on failure.
    const std::string w = written();
    // Codes 0, 1, 0 as raw bytes.
    EXPECT_NE(w.find(std::string("(\0\1\0)Tj", 7)), std::string::npos) << ::testing::PrintToString(w);
    // A later text holding one of them goes to the same resource, its new
    // glyph at the next free code.
    ASSERT_EQ(show_glyphs({glyph_of("zzbar"), glyph_of("zzbaz")}), 0);
    EXPECT_EQ(attached(), res);
    EXPECT_EQ(font_resources(), 1);
    EXPECT_EQ(res->u.simple.Encoding[1].glyph, glyph_of("zzbar"));
    EXPECT_EQ(res->u.simple.Encoding[2].glyph, glyph_of("zzbaz"));
    custom_encoding.clear();
}

TEST_F(PdfFontCache, Type3MatricesOfTinyEntriesAreScaledUp) {
    // The expected scaling is by tens until the largest entry reaches 0.001. So 0.0001 is
    // multiplied once, and 0.00005 twice, through 0.0005 to 0.005. A matrix already at 0.001 keeps
    // its offsets 5 and 6, and an all-zero one, which no factor could raise, stays zero. Rows with
    // a negative entry or with only off-diagonal entries show that magnitude counts, wherever it
    // stands.
    struct {
        kq_matrix in;
        kq_matrix out;
    } rows[] = {
        {{0.0001f, 0, 0, 0.0001f, 0, 0}, {0.001f, 0, 0, 0.001f, 0, 0}},
        {{0.001f, 0, 0, 0.001f, 5, 6}, {0.001f, 0, 0, 0.001f, 5, 6}},
        {{0.00005f, 0, 0, -0.00005f, 0, 0}, {0.005f, 0, 0, -0.005f, 0, 0}},
        {{0, 0.0001f, -0.0001f, 0, 0, 0}, {0, 0.001f, -0.001f, 0, 0, 0}},
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        kq_font_base* f = new_type3(9000, r.in);
        pdf_font_resource_t* res = nullptr;
        ASSERT_EQ(pdf_make_font3_resource(pdev, f, &res), 0);
        const kq_matrix& m = res->u.simple.s.type3.FontMatrix;
        // Reads the matrix as six consecutive floats, which relies on xx being its first field and
        // on all entries having the same type.
        const float* got = &m.xx;
        const float* want = &r.out.xx;
        // The tolerance is relative, with a tiny constant added so that entries expected to be
        // zero still have a usable bound.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], std::fabs(want[i]) * 1e-5 + 1e-12) << i;
        EXPECT_EQ(res->FontType, ft_user_defined);
        EXPECT_NE(res->u.simple.Encoding, nullptr);
        EXPECT_NE(res->u.simple.s.type3.Resources, nullptr);
        kq_free_object(env.mem(), f, "t3 font");
    }
}

TEST_F(PdfFontCache, FreeingAFontDropsItsElement) {
    // Sizes are compared with this starting value, so elements that exist before the test do not
    // matter.
    const int before = pdf_font_cache_size(pdev);
    kq_font_base* f = new_type3(31337, {0.001f, 0, 0, 0.001f, 0, 0});
    pdf_font_resource_t* res = nullptr;
    ASSERT_EQ(pdf_make_font3_resource(pdev, f, &res), 0);
    ASSERT_EQ(pdf_attach_font_resource(pdev, f, res), 0);
    std::uint8_t* usage = nullptr;
    double* widths = nullptr;
    int nc = 0, nw = 0;
    ASSERT_EQ(pdf_attached_font_resource(pdev, f, nullptr, &usage, &widths, &nc, &nw), 0);
    ASSERT_NE(usage, nullptr);
    ASSERT_NE(widths, nullptr);
    EXPECT_EQ(nc, 256);
    EXPECT_EQ(nw, 256);
    // Leaves a mark in the usage array. If the element outlived its font, the second font with the
    // same id would show this mark.
    usage[0] = 0x80;
    EXPECT_EQ(pdf_font_cache_size(pdev), before + 1);
    // A resource of another kind is refused.
    EXPECT_EQ(pdf_attach_font_resource(pdev, font, res), kq_error_unregistered);

    // No cache function is called here. Freeing the font must by itself remove the element.
    kq_free_object(env.mem(), f, "t3 font");
    EXPECT_EQ(pdf_font_cache_size(pdev), before);

    // A new font with the same id starts without a resource or marks.
    kq_font_base* again = new_type3(31337, {0.001f, 0, 0, 0.001f, 0, 0});
    EXPECT_EQ(attached(again), nullptr);
    pdf_font_resource_t* res2 = nullptr;
    ASSERT_EQ(pdf_make_font3_resource(pdev, again, &res2), 0);
    ASSERT_EQ(pdf_attach_font_resource(pdev, again, res2), 0);
    // The pointers are fetched again because the earlier ones belonged to the first font's
    // element, which is gone.
    ASSERT_EQ(pdf_attached_font_resource(pdev, again, nullptr, &usage, &widths, &nc, &nw), 0);
    EXPECT_EQ(usage[0], 0);
    EXPECT_EQ(attached(again), res2);
    kq_free_object(env.mem(), again, "t3 font");
    EXPECT_EQ(pdf_font_cache_size(pdev), before);
}

TEST_F(PdfFontCache, ArraySizesComeFromTheKindOfFont) {
    struct {
        int type;
        int cid_count;
        int widths;
        int chars;
    } rows[] = {
        {ft_composite, 0, 0, 65536}, {ft_encrypted, 0, 256, 256},     {ft_encrypted2, 0, 256, 256},
        {ft_user_defined, 0, 256, 256}, {ft_TrueType, 0, 256, 256},    {ft_CID_encrypted, 1000, 1000, 1000},
        {ft_CID_TrueType, 300, 300, 300}, {ft_CID_TrueType, -5, 0, 0}, {ft_MicroType, 0, 65536, 65536},
    };
    // Font structs are built directly, with no allocator or device. FontType selects the rule, and
    // the CID count matters only for CID fonts: a negative one such as -5 gives 0, while a simple
    // font with count 0 still gets 256.
    for (const auto& r : rows) {
        kq_font_cid0 c0{};
        kq_font_cid2 c2{};
        kq_font* f = &c0;
        // CIDCount lives in a different struct for each CID kind, so the object must match the
        // type the function will read it as.
        if (r.type == ft_CID_TrueType) {
            c2.cidata.CIDCount = r.cid_count;
            f = &c2;
        } else {
            c0.cidata.CIDCount = r.cid_count;
        }
        f->FontType = r.type;
        // Starting from -1 exposes an output that was never set, since 0 is a valid result.
        int w = -1, c = -1;
        font_cache_elem_array_sizes(f, &w, &c);
        EXPECT_EQ(w, r.widths) << r.type;
        EXPECT_EQ(c, r.chars) << r.type;
    }
}

TEST_F(PdfFontCache, CodesFromTheTextNeverIndexPastTheArrays) {
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    ASSERT_EQ(show("A"), 0);
    pdf_font_resource_t* res = attached();
    ASSERT_NE(res, nullptr);
    // 256 is the first code past a simple font's 256 entries. Encoding reports it as undefined,
    // whereas the width lookup reports a range error and must also refuse negative codes.
    EXPECT_EQ(pdf_encode_string_element(pdev, font, res, 256, nullptr), kq_error_undefined);
    EXPECT_EQ(pdf_encode_string_element(pdev, font, res, kq_no_char - 1, nullptr), kq_error_undefined);
    EXPECT_EQ(pdf_char_widths(pdev, res, 256, font, nullptr), kq_error_rangecheck);
    EXPECT_EQ(pdf_char_widths(pdev, res, -1, font, nullptr), kq_error_rangecheck);
    // Characters above 255 are refused before they become codes.
    const kq_char chars[] = {'A', 300};
    kq_text_params_t t{};
    t.operation = TEXT_FROM_CHARS | TEXT_DO_DRAW;
    t.data.chars = chars;
    t.size = 2;
    EXPECT_EQ(run_text(t), kq_error_rangecheck);
    // A pair whose code is outside a simple font's encoding is never compatible.
    const pdf_char_glyph_pair_t pairs[] = {{'A', glyph_of("A")}, {4096, glyph_of("B")}};
    // With a count of 1 only the 'A' pair is checked, which agrees with the text shown above. With
    // 2 the pair at code 4096 is included and spoils the match.
    EXPECT_TRUE(pdf_check_encoding_compatibility(res, pairs, 1));
    EXPECT_FALSE(pdf_check_encoding_compatibility(res, pairs, 2));
}

TEST_F(PdfFontCache, KindsTheWriterCannotShowGoToTheDefaultMachinery) {
    pdf_char_glyph_pairs_t* cgp = nullptr;
    ASSERT_EQ(pdf_alloc_text_glyphs_table(env.mem(), &cgp, 1), 0);
    struct {
        const char* what;
        int type;
        void (*set)(kx_device_pdf*);
    } rows[] = {
        {"TrueType below level 2010", ft_TrueType, [](kx_device_pdf* d) { d->language_version = 2000; }},
        {"CFF not allowed", ft_encrypted2, [](kx_device_pdf* d) { d->cff_fonts_allowed = 0; }},
        {"CID font, procset variant without CID support", ft_CID_encrypted,
         [](kx_device_pdf* d) {
             d->ps2write_mode = 1;
             d->HaveCIDSystem = 0;
         }},
    };
    const int type = font->FontType;
    for (const auto& r : rows) {
        // Only the four settings restored below are put back from this copy. A new row that
        // changes another device field needs its own restoring line.
        kx_device_pdf saved = *pdev;
        r.set(pdev);
        // Only the type label changes. The object is still the fixture's font, so its real type is
        // put back after the loop.
        font->FontType = r.type;
        pdf_font_resource_t* res = nullptr;
        EXPECT_EQ(pdf_make_font_resource(pdev, font, &res, cgp), kq_error_undefined) << r.what;
        EXPECT_EQ(res, nullptr) << r.what;
        pdev->language_version = saved.language_version;
        pdev->cff_fonts_allowed = saved.cff_fonts_allowed;
        pdev->ps2write_mode = saved.ps2write_mode;
        pdev->HaveCIDSystem = saved.HaveCIDSystem;
    }
    font->FontType = type;
    pdf_free_text_glyphs_table(env.mem(), cgp);
}

TEST_F(PdfFontCache, EncodingIndexRefinement) {
    // Without ps2write_mode, 5 and 6 are kept, 0 is kept only when the standard flag is set, and
    // the other indices listed become 4. With it, 1 is kept, while 4 and -1 become 0.
    struct {
        int ps2write;
        int index;
        bool standard;
        int result;
    } rows[] = {
        {0, -1, false, 4}, {0, 0, false, 4}, {0, 0, true, 0}, {0, 1, true, 4}, {0, 2, false, 4},
        {0, 3, false, 4},  {0, 4, false, 4}, {0, 5, false, 5}, {0, 6, false, 6}, {0, 7, true, 4},
        {1, 1, false, 1},  {1, 4, false, 0}, {1, -1, true, 0},
    };
    for (const auto& r : rows) {
        pdev->ps2write_mode = r.ps2write;
        EXPECT_EQ(pdf_refine_encoding_index(pdev, r.index, r.standard), r.result)
            << r.ps2write << " " << r.index << " " << r.standard;
    }
    pdev->ps2write_mode = 0;
}

}  // namespace
}  // namespace corvane
