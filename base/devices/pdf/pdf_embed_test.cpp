// The embedding decision: licensing, PDF/A and PDF/X, NeverEmbed and
// AlwaysEmbed, EmbedAllFonts and symbolic fonts, and standard fonts found by
// comparing glyphs with the standard fonts' copies.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/font/known_encodings.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/fontwrite/copied_font.h"
#include "base/truetype/type42.h"

namespace corvane {

namespace {

using testing::pdf_device_fixture;
using tt_testing::bytes;

// A small TrueType font: .notdef and three glyphs; `variant` changes the
// outline of glyph 1; fsType < 0: no OS/2 table.
bytes pdfemb_font_bytes(int fsType, int variant = 0) {
    tt_testing::font_builder b;
    b.glyphs = {tt_testing::simple_glyph(0, 0, 500, 700), tt_testing::simple_glyph(50, 0, 450 + variant, 700),
                tt_testing::simple_glyph(60, -10, 400, 500), tt_testing::simple_glyph(70, 0, 300, 720)};
    b.hmetrics = {{500, 0}, {500, 50}, {460, 60}, {380, 70}};
    if (fsType >= 0) {
        bytes os2(78, 0);
        tt_testing::set16(os2, 0, 1);
        tt_testing::set16(os2, 8, static_cast<std::uint32_t>(fsType));
        b.tables["OS/2"] = os2;
    }
    return b.build();
}

class PdfEmbedStatus : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("embed.pdf"), [](kx_device_pdf* d) { d->compute_document_digest = 0; });
        ASSERT_NE(pdev, nullptr);
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override {
        // The lists belong to the test.
        pdev->params.NeverEmbed = {};
        pdev->params.AlwaysEmbed = {};
        pdf_standard_font_t* table = pdf_standard_fonts(pdev);
        for (int i = 0; table && i < PDF_NUM_STANDARD_FONTS; ++i) {
            if (table[i].pdfont && table[i].pdfont->base_font == &hand_base_font) table[i].pdfont->base_font = nullptr;
        }
        close_device();
        dir->orig = nullptr;
        for (kq_font* f : copies_) kq_free_object(env.mem(), f, "test copy");
        for (kq_font* f : fonts_) kq_free_object(env.mem(), f, "test font");
        kq_font_dir_free(dir);
        datas_.clear();
        pdf_device_fixture::TearDown();
    }
    kq_font_type42* make_font(const char* name, const bytes& data) {
        auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, dir, "test font")));
        EXPECT_NE(f, nullptr);
        f->FontType = ft_TrueType;
        const std::size_t n = std::strlen(name);
        std::memcpy(f->key_name.chars, name, n);
        f->key_name.size = static_cast<std::uint32_t>(n);
        f->font_name = f->key_name;
        datas_.push_back(std::make_unique<bytes>(data));
        f->proc_data = datas_.back().get();
        f->string_proc = tt_testing::bytes_string_proc;
        fonts_.push_back(f);
        EXPECT_EQ(kq_type42_font_init(f, 0), 0);
        return f;
    }
    // Makes standard font `index` a resource whose base font is a complete
    // copy of `font` (made here, as a base font would hold it).
    void install_standard(int index, kq_font* font) {
        kq_font* copy = nullptr;
        ASSERT_GE(kq_copy_font(font, &font->FontMatrix, env.mem(), &copy, -1), 0);
        copies_.push_back(copy);
        ASSERT_EQ(kq_copy_font_complete(font, copy), 0);
        hand_base_font = {};
        hand_base_font.copied = hand_base_font.complete = copy;
        hand_base_font.is_standard = 1;
        hand_base_font.do_subset = 1;
        pdf_font_resource_t* pdfont = nullptr;
        ASSERT_EQ(font_resource_encoded_alloc(pdev, &pdfont, 0, font->FontType, nullptr), 0);
        pdfont->base_font = &hand_base_font;
        pdf_standard_fonts(pdev)[index].pdfont = pdfont;
    }
    int status(kq_font* font, int* pindex) {
        *pindex = -7;
        return pdf_font_embed_status(pdev, font, pindex, pairs, 3);
    }
    void never_embed(const char* name) {
        never_[0] = {reinterpret_cast<const std::uint8_t*>(name), static_cast<std::uint32_t>(std::strlen(name)), 1};
        pdev->params.NeverEmbed = {never_, 1, 1};
    }

    kq_font_dir* dir = nullptr;
    std::vector<kq_font*> fonts_, copies_;
    std::vector<std::unique_ptr<bytes>> datas_;
    pdf_base_font_t hand_base_font{};
    kq_param_string never_[1]{}, always_[1]{};
    pdf_char_glyph_pair_t pairs[3] = {
        {'A', kq_min_glyph_index + 1}, {'B', kq_min_glyph_index + 2}, {'C', kq_min_glyph_index + 3}};
};

TEST_F(PdfEmbedStatus, EmbeddingRightsRefuseUnlessTheNameIsListed) {
    const struct {
        int fsType;
        const char* name;
        int status;
        bool warned;
    } cases[] = {
        {2, "Arial", FONT_EMBED_NO, true},           // restricted licence
        {0x0208, "Arial", FONT_EMBED_NO, true},      // bitmap embedding only
        {0, "Arial", FONT_EMBED_YES, false},         // installable
        {4, "Arial", FONT_EMBED_YES, false},         // preview and print
        {8, "Arial", FONT_EMBED_YES, false},         // editable
        {-1, "Arial", FONT_EMBED_YES, false},        // no OS/2 table
        {2, "Times New Roman Bold", FONT_EMBED_YES, false},   // on the white list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " fsType " + std::to_string(c.fsType));
        kq_font* f = make_font(c.name, pdfemb_font_bytes(c.fsType));
        int index;
        env.clear_output();
        EXPECT_EQ(status(f, &index), c.status);
        const std::string err = env.err();
        if (c.warned) {
            const std::string warning =
                "\nWarning: " + std::string(c.name) + " cannot be embedded because of licensing restrictions\n";
            const std::size_t at = err.find(warning);
            EXPECT_NE(at, std::string::npos) << err;
            EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "warned once: " << err;
            EXPECT_EQ(index, -7) << "the index is not set when licensing refuses";
        } else {
            EXPECT_EQ(err.find("cannot be embedded"), std::string::npos) << err;
            EXPECT_EQ(index, -1);
        }
    }
}

TEST_F(PdfEmbedStatus, ParametersDecideForNonStandardFonts) {
    kq_font_type42* f = make_font("Arial", pdfemb_font_bytes(0));
    int index;
    // Defaults: EmbedAllFonts.
    EXPECT_EQ(status(f, &index), FONT_EMBED_YES);
    pdev->params.EmbedAllFonts = 0;
    f->nearest_encoding_index = ENCODING_INDEX_STANDARD;
    EXPECT_EQ(status(f, &index), FONT_EMBED_NO);
    for (int enc : {int{ENCODING_INDEX_ISOLATIN1}, int{ENCODING_INDEX_WINANSI}, int{ENCODING_INDEX_MACROMAN}}) {
        f->nearest_encoding_index = enc;
        EXPECT_EQ(status(f, &index), FONT_EMBED_NO) << enc;
    }
    // Symbolic: any other nearest encoding, or none.
    for (int enc : {-1, int{ENCODING_INDEX_SYMBOL}, int{ENCODING_INDEX_DINGBATS}, int{ENCODING_INDEX_MACEXPERT}}) {
        f->nearest_encoding_index = enc;
        EXPECT_EQ(status(f, &index), FONT_EMBED_YES) << enc;
    }
    f->nearest_encoding_index = ENCODING_INDEX_STANDARD;
    always_[0] = {reinterpret_cast<const std::uint8_t*>("Arial"), 5, 1};
    pdev->params.AlwaysEmbed = {always_, 1, 1};
    EXPECT_EQ(status(f, &index), FONT_EMBED_YES);
    // NeverEmbed wins over AlwaysEmbed and EmbedAllFonts for a name that is not standard.
    pdev->params.EmbedAllFonts = 1;
    never_embed("Arial");
    EXPECT_EQ(status(f, &index), FONT_EMBED_NO);
    // Names are compared exactly.
    never_embed("Aria");
    EXPECT_EQ(status(f, &index), FONT_EMBED_YES);
    // PDF/X and PDF/A embed whatever the lists say.
    never_embed("Arial");
    pdev->PDFX = 1;
    EXPECT_EQ(status(f, &index), FONT_EMBED_YES);
    pdev->PDFX = 0;
    EXPECT_EQ(index, -1);
}

TEST_F(PdfEmbedStatus, StandardFontsAreShownAsSuchOnlyWhenTheirGlyphsMatch) {
    kq_font_type42* courier = make_font("Courier", pdfemb_font_bytes(0));
    kq_font_type42* other = make_font("Courier", pdfemb_font_bytes(0, 40));
    install_standard(0, courier);
    int index;
    // PDF/A embeds even a standard font with matching glyphs.
    pdev->PDFA = 1;
    EXPECT_EQ(status(courier, &index), FONT_EMBED_YES);
    EXPECT_EQ(index, 0);
    pdev->PDFA = 0;
    // From 1.3 on, with EmbedAllFonts, a standard name alone is not enough.
    EXPECT_EQ(status(courier, &index), FONT_EMBED_YES);
    // NeverEmbed with matching glyphs: the standard font.
    never_embed("Courier");
    EXPECT_EQ(status(courier, &index), FONT_EMBED_STANDARD);
    EXPECT_EQ(index, 0);
    // Different glyphs: the decision goes on (EmbedAllFonts).
    EXPECT_EQ(status(other, &index), FONT_EMBED_YES);
    EXPECT_EQ(index, 0);
    pdev->params.EmbedAllFonts = 0;
    other->nearest_encoding_index = ENCODING_INDEX_STANDARD;
    EXPECT_EQ(status(other, &index), FONT_EMBED_NO);
    pdev->params.NeverEmbed = {};
    // Below 1.3 a matching standard font is never embedded.
    pdev->params.EmbedAllFonts = 1;
    pdev->CompatibilityLevel = 1.2;
    EXPECT_EQ(status(courier, &index), FONT_EMBED_STANDARD);
    EXPECT_EQ(status(other, &index), FONT_EMBED_YES);
    pdev->CompatibilityLevel = 1.4;
    // A resource font with a standard name needs no comparison.
    other->is_resource = 1;
    never_embed("Courier");
    EXPECT_EQ(status(other, &index), FONT_EMBED_STANDARD);
    other->is_resource = 0;
    // The comparison by UniqueID: equal ids and glyphs match, a different id does not.
    static_cast<kq_font_base*>(copies_[0])->UID = {4242, nullptr};
    courier->UID = {4242, nullptr};
    EXPECT_EQ(find_std_appearance(pdev, courier, -1, pairs, 3), 0);
    courier->UID = {4243, nullptr};
    EXPECT_EQ(find_std_appearance(pdev, courier, -1, pairs, 3), -1);
    // Only Type 1, Type 2 and TrueType fonts are compared.
    courier->FontType = ft_CID_TrueType;
    EXPECT_EQ(find_std_appearance(pdev, courier, -1, pairs, 3), -1);
    courier->FontType = ft_TrueType;
}

TEST_F(PdfEmbedStatus, TheStandardTableIsFilledFromTheDirectorysResourceFonts) {
    kq_font_type42* resident = make_font("Helvetica", pdfemb_font_bytes(0));
    resident->is_resource = 1;
    kq_font_type42* shown = make_font("Helvetica", pdfemb_font_bytes(0));
    kq_font_type42* changed = make_font("Helvetica", pdfemb_font_bytes(0, 40));
    dir->orig = resident;
    resident->next = nullptr;
    never_embed("Helvetica");
    int index;
    EXPECT_EQ(status(changed, &index), FONT_EMBED_YES);
    pdf_standard_font_t* table = pdf_standard_fonts(pdev);
    ASSERT_NE(table[4].pdfont, nullptr) << "made from the resource font";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table[4].pdfont->BaseFont.data), table[4].pdfont->BaseFont.size), "Helvetica");
    EXPECT_EQ(status(shown, &index), FONT_EMBED_STANDARD);
    EXPECT_EQ(index, 4);
}

}  // namespace
}  // namespace corvane
