// PDF/A and TrueType fonts with differences: such a font is written as a
// Type 0 font over a CIDFontType 2 font with the shared OneByteIdentityH
// CMap, keeping the object number the page refers to; a font whose codes
// match its encoding stays a TrueType font.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/devices/pdf/pdf_font_write_test_support.h"

namespace corvane {
namespace {

// The fixture's begin, show, end_page and close_and_read drive a whole document; the tests look at
// the font records before it is closed and at the written objects afterwards.
class PdfFontPdfA : public testing::pdf_font_write_doc_fixture {
protected:
    // PDFA is set through the setup callback. pdf_convert_truetype_font returns 0 at once while it
    // is zero, so without it each font here would stay TrueType.
    void begin_pdfa(const char* name) {
        begin(name, [](kx_device_pdf* d) { d->PDFA = 1; });
    }
};

// Runs the conversion through the normal document close, with one font that must stay as it is
// beside two that must change, so that sharing of the CMap can be seen.
TEST_F(PdfFontPdfA, ConvertedFontsShareOneCMapAndKeepTheirNumbers) {
    begin_pdfa("pdfa.pdf");
    kq_font_type42* tt = liberation();
    if (!tt) GTEST_SKIP() << "the resident font files are not installed";
    // The last argument decides the outcome: the resources made with true have codes that differ
    // from the base encoding and get converted, the one made with false does not.
    pdf_font_resource_t* kept = truetype_resource(tt, "Plain", false);
    pdf_font_resource_t* one = truetype_resource(tt, "Sun", true);
    pdf_font_resource_t* two = truetype_resource(tt, "Moon", true);
    ASSERT_TRUE(kept && one && two);
    show(kept, "240", "(Plain)", 6000);
    show(one, "240", "(Sun)", 5000);
    show(two, "240", "(Moon)", 4000);
    end_page();
    // The numbers have to be read before the document's text is closed, since the conversion hands
    // them to the new Type 0 fonts.
    const std::int64_t kept_id = pdf_font_id(kept), one_id = pdf_font_id(one), two_id = pdf_font_id(two);
    const std::string page_fonts = "/" + std::string(one->common.rname) + "\n" + std::to_string(one_id) + " 0 R";
    ASSERT_EQ(pdf_close_text_document(pdev), 0);
    // The converted resources: CIDFontType 2 with new numbers under Type 0
    // fonts that hold the old ones.
    EXPECT_EQ(kept->FontType, ft_TrueType);
    // The link must hold both ways: the CIDFont points to its parent, and the parent's
    // DescendantFont points back.
    for (pdf_font_resource_t* r : {one, two}) {
        EXPECT_EQ(r->FontType, ft_CID_TrueType);
        ASSERT_NE(r->u.cidfont.parent, nullptr);
        EXPECT_EQ(r->u.cidfont.parent->FontType, ft_composite);
        EXPECT_EQ(r->u.cidfont.parent->u.type0.DescendantFont, r);
        // The ToUnicode map moves to the Type 0 font and the descendant's pointers are cleared, so
        // one record holds it.
        EXPECT_EQ(r->cmap_ToUnicode, nullptr);
        EXPECT_NE(r->u.cidfont.parent->res_ToUnicode, nullptr);
    }
    EXPECT_EQ(pdf_font_id(one->u.cidfont.parent), one_id);
    EXPECT_EQ(pdf_font_id(two->u.cidfont.parent), two_id);
    // The conversion reserves the number anew with 0 for the descendant, which therefore no longer
    // answers to the number on the page.
    EXPECT_NE(pdf_font_id(one), one_id);
    EXPECT_EQ(one->u.cidfont.CIDSystemInfo_id, two->u.cidfont.CIDSystemInfo_id);
    EXPECT_EQ(one->u.cidfont.CIDSystemInfo_id, pdev->OneByteIdentityH_CIDSystemInfo_id);
    const std::int64_t cmap_id = pdev->OneByteIdentityH_id, cidsi_id = pdev->OneByteIdentityH_CIDSystemInfo_id;
    // Read only now, after the conversion, because this is the descendant's new number.
    const std::int64_t one_cid = pdf_font_id(one);
    ASSERT_GT(cmap_id, 0);
    const std::string pdf = close_and_read();

    // The page was finished before the conversion, so its reference is right only if the Type 0
    // font took over the old number.
    EXPECT_NE(pdf.find(page_fonts), std::string::npos);
    const std::string k = object_text(pdf, kept_id);
    EXPECT_NE(k.find("/Subtype/TrueType>>"), std::string::npos) << k;
    for (const std::int64_t id : {one_id, two_id}) {
        const std::string t = object_text(pdf, id);
        // BaseFont joins the descendant's subset name and the CMap name with a hyphen. Encoding is
        // a reference to the CMap object, not a name, because Encoding_name was filled with "<id>
        // 0 R".
        EXPECT_TRUE(std::regex_search(t, std::regex("^<</BaseFont/[A-Z]{6}\\+LiberationSans-OneByteIdentityH/ToUnicode \\d+ 0 R"
                                                    "/Type/Font\n/Encoding " + std::to_string(cmap_id) +
                                                    " 0 R/DescendantFonts\\[\\d+ 0 R\\]/Subtype/Type0>>")))
            << t;
    }
    const std::string c = object_text(pdf, one_cid);
    EXPECT_NE(c.find("/CIDSystemInfo " + std::to_string(cidsi_id) + " 0 R/Subtype/CIDFontType2>>"), std::string::npos) << c;
    // "Sun": codes 83, 117, 110 all listed under PDF/A, the map a stream.
    EXPECT_NE(c.find("/W[83["), std::string::npos) << c;
    EXPECT_NE(c.find("/CIDToGIDMap "), std::string::npos) << c;
    // An Identity map would take code 83 to glyph 83 instead of the glyph the encoding selects.
    EXPECT_EQ(c.find("/CIDToGIDMap /Identity"), std::string::npos) << c;
    std::string lines;
    for (const char* l :
         {"/CIDInit /ProcSet findresource begin", "12 dict begin", "begincmap", "/CIDSystemInfo 3 dict dup begin",
          "/Registry (Adobe) def", "/Ordering (Identity) def", "/Supplement 0 def", "end def",
          "/CMapName /OneByteIdentityH def", "/CMapVersion 1.000 def", "/CMapType 1 def", "/UIDOffset 0 def",
          "/XUID [1 10 25404 9999] def", "/WMode 0 def", "1 begincodespacerange", "<00> <FF>", "endcodespacerange",
          "1 begincidrange", "<00> <FF> 0", "endcidrange", "endcmap", "CMapName currentdict /CMap defineresource pop",
          "end", "end"}) {
        lines += l;
        lines += "\n";
    }
    const std::string cmap = object_text(pdf, cmap_id);
    // Each CMap line brings its own newline and one more stands before endstream, hence the extra
    // "\n" after the joined lines.
    EXPECT_NE(cmap.find(">>stream\n" + lines + "\nendstream"), std::string::npos) << cmap;
    EXPECT_NE(cmap.find("/CMapName/OneByteIdentityH"), std::string::npos) << cmap;
    EXPECT_NE(cmap.find("/CIDSystemInfo " + std::to_string(cidsi_id) + " 0 R"), std::string::npos) << cmap;
    EXPECT_EQ(object_text(pdf, cidsi_id), "<<\n/Registry(Adobe)\n/Ordering(Identity)\n/Supplement 0\n>>\n");
    // One CMap and one CIDSystemInfo of that kind in the file.
    EXPECT_EQ(pdf.find("/OneByteIdentityH def", pdf.find("/OneByteIdentityH def") + 1), std::string::npos);

    if (!testing::pdft_have("qpdf") || !testing::pdft_have("pdffonts") || !testing::pdft_have("pdftotext"))
        GTEST_SKIP() << "qpdf or poppler-utils missing";
    const auto check = testing::pdft_run("qpdf --check '" + file + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    const std::string fonts = fonts_listing();
    // The three "yes" columns of pdffonts are embedded, subset and has a ToUnicode map.
    EXPECT_TRUE(std::regex_search(fonts, std::regex("\n[A-Z]{6}\\+LiberationSans +TrueType +\\S+ +yes +yes +yes "))) << fonts;
    const std::regex converted("\n[A-Z]{6}\\+LiberationSans-OneByteIdentityH +CID TrueType +\\S+ +yes +yes +yes ");
    // The pattern takes the newline before a row but not the one after it, so two neighbouring
    // rows are both counted.
    EXPECT_EQ(std::distance(std::sregex_iterator(fonts.begin(), fonts.end(), converted), std::sregex_iterator()), 2)
        << fonts;
    const std::string text = text_of();
    // Extraction has to work for both kinds of font, the converted ones through the ToUnicode map
    // moved to their parents.
    for (const char* word : {"Plain", "Sun", "Moon"}) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
}

// Calls the descriptor step directly, without the Type 0 font or the number exchange around it.
TEST_F(PdfFontPdfA, CodesBeyondTheGlyphCountKeepGlyphZero) {
    begin_pdfa("beyond.pdf");
    kq_font_type42* tt = liberation();
    if (!tt) GTEST_SKIP() << "the resident font files are not installed";
    pdf_font_resource_t* r = truetype_resource(tt, "AZa", true);
    ASSERT_NE(r, nullptr);
    pdf_base_font_t* pbfont = r->FontDescriptor->base_font;
    // A font of 70 glyphs: 'A' (65) has a place in the CIDSet and the map,
    // 'Z' (90) and 'a' (97) have none.
    pbfont->num_glyphs = 70;
    const unsigned gid_A = glyph_index('A');
    ASSERT_EQ(pdf_convert_truetype_font_descriptor(pdev, r), 0);
    EXPECT_EQ(r->FontDescriptor->FontType, ft_CID_TrueType);
    // One bit for each of 70 glyphs, rounded up: (70 + 7) / 8 = 9 bytes.
    ASSERT_EQ(pbfont->CIDSet_size, 9u);
    for (std::uint32_t i = 0; i < pbfont->CIDSet_size; ++i) {
        // Code 65 sets byte 65 >> 3 = 8 and bit 0x80 >> (65 & 7) = 0x40; 90 and 97 are not below
        // 70 and set nothing.
        EXPECT_EQ(pbfont->CIDSet[i], i == 8 ? 0x40 : 0) << i;
    }
    const std::uint16_t* map = r->u.cidfont.CIDToGIDMap;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[65], gid_A);
    EXPECT_EQ(map[90], 0);
    EXPECT_EQ(map[97], 0);
    // The map is sized by the larger of glyph count and code count, so index 255 exists although
    // the font has 70 glyphs.
    EXPECT_EQ(map[255], 0);
    EXPECT_EQ(r->u.cidfont.Widths2, nullptr);
    EXPECT_EQ(r->u.cidfont.used2, nullptr);
    // The resource is a CIDFont from here on: its dictionary and map are
    // written from the 256 codes without reading past the map.
    r->FontType = ft_CID_TrueType;
    // FontType and write_contents are normally switched by pdf_convert_truetype_font, which this
    // test bypasses.
    r->write_contents = pdf_write_contents_cid2;
    r->u.cidfont.CIDSystemInfo_id = 0;
    const std::int64_t id = pdf_font_id(r);
    end_page();
    const std::string pdf = close_and_read();
    const std::string c = object_text(pdf, id);
    const std::size_t at = c.find("/CIDToGIDMap ");
    ASSERT_NE(at, std::string::npos) << c;
    // 13 is the length of "/CIDToGIDMap " with its space; stoll stops after the object number that
    // follows.
    const std::string map_obj = object_text(pdf, std::stoll(c.substr(at + 13)));
    // 256 codes of two bytes each give 512.
    EXPECT_NE(map_obj.find("/Length 512"), std::string::npos) << map_obj;
}

// Goes through the early returns one by one, then converts once and tries again.
TEST_F(PdfFontPdfA, OnlyPdfATrueTypeFontsWithDifferencesConvert) {
    begin("plain.pdf");
    kq_font_type42* tt = liberation();
    if (!tt) GTEST_SKIP() << "the resident font files are not installed";
    pdf_font_resource_t* r = truetype_resource(tt, "Sun", true);
    ASSERT_NE(r, nullptr);
    const std::int64_t id = pdf_font_id(r);
    // Not PDF/A: nothing happens.
    EXPECT_EQ(pdf_convert_truetype_font(pdev, r), 0);
    EXPECT_EQ(r->FontType, ft_TrueType);
    EXPECT_EQ(pdev->OneByteIdentityH_id, 0);
    // PDF/A, but without a number (never shown): nothing either.
    pdev->PDFA = 1;
    pdf_font_resource_t* unused = truetype_resource(tt, "x", true);
    ASSERT_NE(unused, nullptr);
    // A number of zero or less ends the conversion early, even though this font has differences
    // and PDFA is set.
    unused->common.object->object_number = -1;
    EXPECT_EQ(pdf_convert_truetype_font(pdev, unused), 0);
    EXPECT_EQ(unused->FontType, ft_TrueType);
    unused->common.object->written_flag = 1;
    // A second conversion of the same resource does nothing.
    EXPECT_EQ(pdf_convert_truetype_font(pdev, r), 0);
    EXPECT_EQ(r->FontType, ft_CID_TrueType);
    const std::int64_t cmap_id = pdev->OneByteIdentityH_id;
    // FontType is now ft_CID_TrueType, so the call returns before it reads the simple part of the
    // record, which the first conversion freed and overwrote.
    EXPECT_EQ(pdf_convert_truetype_font(pdev, r), 0);
    EXPECT_EQ(pdev->OneByteIdentityH_id, cmap_id);
    // The parent still holds the number the resource had before the first conversion.
    EXPECT_EQ(pdf_font_id(r->u.cidfont.parent), id);
    pdev->PDFA = 0;
}

}  // namespace
}  // namespace corvane
