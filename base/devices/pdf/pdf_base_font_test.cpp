/*
 * Exercises how the PDF writer names, copies, subsets and writes base fonts. The plain tests at
 * the start feed names and bit arrays straight to the naming and decision functions. The later
 * fixtures open a device, make base fonts through base_of and inspect the two font copies inside
 * them: copied, which receives the shown glyphs, and complete, which holds the whole font while
 * that may still be written. Device parameters go in before a base font is made, because part of
 * the subsetting decision is taken at that moment. Tests of written programs close the device
 * first and then search the finished file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_font_test_support.h"
#include "base/fontwrite/copied_font.h"
#include "base/param/c_param_list.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::cs_asm;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// The prefix is seven characters without a terminating zero, so the string is built with an
// explicit length. The bit count is taken as whole bytes: three bytes of used-glyph bits are
// passed as 24.
std::string pbf_prefix_of(std::vector<std::uint8_t> bits) {
    char p[7];
    pdf_make_subset_prefix(bits.data(), static_cast<int>(bits.size() * 8), p);
    return std::string(p, 7);
}

TEST(PdfBaseFontName, SubsetPrefixFromUsedBits) {
    struct row {
        std::vector<std::uint8_t> bits;
        const char* prefix;
    };
    // The last row shows that an array with no bit set is accepted and yields six times A. The
    // rows with one, two and three bytes share their leading bytes, so they also show that each
    // added byte changes the prefix.
    const row rows[] = {
        {{0x80}, "YEAAAA+"},
        {{0x80, 0x01}, "UOAAAA+"},
        {{0x80, 0x01, 0x40}, "OLFKRE+"},
        {{0, 0, 0, 0, 0}, "AAAAAA+"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pbf_prefix_of(r.bits), r.prefix);
    }
    // A bit count that is not a whole number of bytes still reads its last byte.
    char p[7];
    const std::uint8_t one[] = {0x80};
    pdf_make_subset_prefix(one, 1, p);
    EXPECT_EQ(std::string(p, 7), "YEAAAA+");
}

TEST(PdfBaseFontName, PrefixDetectionAndStripping) {
    struct row {
        const char* name;
        bool has;
        const char* stripped;
    };
    // A prefix is exactly six capital letters and a plus sign. Repeated prefixes are stripped
    // together, so the first row loses 14 characters and leaves "Foo". A name that is nothing but
    // a prefix is stripped to the empty string, which the caller has to cope with.
    const row rows[] = {
        {"ABCDEF+ABCDEF+Foo", true, "Foo"},
        {"abcdef+Foo", false, "abcdef+Foo"},
        {"ABCDEF+", true, ""},
        {"ABCDEF-Foo", false, "ABCDEF-Foo"},
        {"ABCDE+Foo", false, "ABCDE+Foo"},
        {"ABCDEF", false, "ABCDEF"},
    };
    for (const row& r : rows) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(r.name);
        const auto n = static_cast<std::uint32_t>(std::strlen(r.name));
        EXPECT_EQ(pdf_has_subset_prefix(b, n), r.has) << r.name;
        const std::uint32_t skip = pdf_subset_prefixes_length(b, n);
        EXPECT_EQ(std::string(r.name + skip, n - skip), r.stripped) << r.name;
    }
}

class PdfBaseFontMem : public testing::env_fixture {
protected:
    // The name is copied into allocated bytes because pdf_adjust_font_name takes the addresses of
    // both pointer and size and may replace them. The result is therefore read with the updated
    // size, and the pointer freed is the one left after the call. No terminating zero is stored.
    std::string run_adjust(const char* name, std::int64_t id) {
        const auto n = static_cast<std::uint32_t>(std::strlen(name));
        auto* s = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), n, "test"));
        std::memcpy(s, name, n);
        std::uint32_t size = n;
        EXPECT_EQ(pdf_adjust_font_name(env.mem(), &s, &size, id), 0);
        std::string out(reinterpret_cast<char*>(s), size);
        kq_free_object(env.mem(), s, "test");
        return out;
    }
};

// The id is appended in hexadecimal, 12 as "c" and 255 as "ff". An earlier suffix, a run of tildes
// with hex digits behind it, is replaced rather than extended, and the new name then has two
// tildes; a name without such a suffix gets one. Adjusting a name again thus does not make it grow
// with each pass.
TEST_F(PdfBaseFontMem, LevelOneTwoUniqueNames) {
    EXPECT_EQ(run_adjust("Foo~1a", 12), "Foo~~c");
    EXPECT_EQ(run_adjust("Foo~~~1a", 12), "Foo~~c");
    EXPECT_EQ(run_adjust("Arial", 12), "Arial~c");
    EXPECT_EQ(run_adjust("Face", 255), "Face~ff");   // hex digits without '~' stay
}

// The three bytes allocated for "Foo" cannot hold the result, so the function has to hand back a
// larger block through s and set size to 10. The bits are those of the third row of the prefix
// table, which gives the same "OLFKRE+".
TEST_F(PdfBaseFontMem, AddPrefixGrowsTheName) {
    const char* name = "Foo";
    auto* s = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), 3, "test"));
    std::memcpy(s, name, 3);
    std::uint32_t size = 3;
    const std::uint8_t bits[] = {0x80, 0x01, 0x40};
    ASSERT_EQ(pdf_add_subset_prefix(env.mem(), &s, &size, bits, 24), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s), size), "OLFKRE+Foo");
    EXPECT_TRUE(pdf_has_subset_prefix(s, size));
    kq_free_object(env.mem(), s, "test");
}

// The result 2 stands for a subset and 1 for the full font. The share is compared inclusively: 50%
// of 300 is 150, so 150 used glyphs still give a subset and 151 do not. With 33% of 10 the bound
// is 3.3, which lets 3 through and stops 4. A limit of 0 makes one used glyph too many, and with
// subsetting switched off the counts do not matter.
TEST(PdfBaseFontSubset, DecisionByPercentage) {
    struct row {
        int subset_fonts, pct, glyphs, used, expect;
    };
    const row rows[] = {
        {1, 50, 300, 150, 2}, {1, 50, 300, 151, 1}, {0, 50, 300, 1, 1},
        {1, 0, 300, 1, 1},    {1, 100, 300, 300, 2}, {1, 101, 10, 10, 2},
        {1, 33, 10, 3, 2},    {1, 33, 10, 4, 1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pdf_subset_decision(r.subset_fonts, r.pct, r.glyphs, r.used), r.expect)
            << r.pct << "% of " << r.glyphs << " with " << r.used;
    }
}

// The second argument asks for the Type 1 form of the program and changes the key for
// ft_encrypted, from /FontFile3 to /FontFile. For ft_CID_TrueType it makes no difference, since
// TrueType data goes under /FontFile2.
TEST(PdfBaseFontSubset, FontFileKeyByKind) {
    EXPECT_STREQ(pdf_FontFile_key(ft_TrueType, false), "/FontFile2");
    EXPECT_STREQ(pdf_FontFile_key(ft_CID_TrueType, true), "/FontFile2");
    EXPECT_STREQ(pdf_FontFile_key(ft_encrypted, false), "/FontFile3");
    EXPECT_STREQ(pdf_FontFile_key(ft_encrypted, true), "/FontFile");
    EXPECT_STREQ(pdf_FontFile_key(ft_CID_encrypted, false), "/FontFile3");
}

// ---- Base fonts of real fonts -----------------------------------------------------------

class PdfBaseFontOfFont : public testing::pdf_font_fixture {
protected:
    // The base fonts are freed before the parent's TearDown, while the environment's allocator and
    // the fixture's own objects are still in place.
    void TearDown() override {
        for (pdf_base_font_t* b : made) pdf_base_font_free(env.mem(), b);
        made.clear();
        testing::pdf_font_fixture::TearDown();
    }
    // A base font of `f`, kept until the test ends.
    pdf_base_font_t* base_of(kq_font* f, bool standard, int expect = 0) {
        pdf_base_font_t* b = nullptr;
        const int code = pdf_base_font_alloc(pdev, &b, f, &f->FontMatrix, standard);
        EXPECT_EQ(code, expect);
        if (code >= 0) made.push_back(b);
        return code >= 0 ? b : nullptr;
    }
    // The buffer is cleared first so that no tail of a longer earlier name stays behind the new
    // one. The name has to fit into font_name.chars; its length is kept in size, without the
    // terminating zero.
    void set_name(const char* n) {
        std::memset(font->font_name.chars, 0, sizeof font->font_name.chars);
        std::memcpy(font->font_name.chars, n, std::strlen(n));
        font->font_name.size = static_cast<std::uint32_t>(std::strlen(n));
    }
    static std::string name_of(const pdf_base_font_t* b) {
        std::uint32_t size = 0;
        const std::uint8_t* p = pdf_base_font_name(b, &size);
        return std::string(reinterpret_cast<const char*>(p), size);
    }
    // Counts the glyphs copied so far. The base font's own num_glyphs is a different number: the
    // glyph count of the source font, which does not change as glyphs are copied.
    static std::uint32_t held(const kq_font* f) { return kq_copied_font_data(f)->num_glyphs; }
    // Puts parameters through the device.
    void put_params(const std::function<void(kq_c_param_list*)>& w) {
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        w(&list);
        kq_c_param_list_read(&list);
        EXPECT_EQ(kdev_pdf_put_params(pdev, &list), 0);
        kq_c_param_list_release(&list);
    }
    // A glyph whose charstring cannot be had.
    static int pbf_broken_glyph_data(kq_font_type1* f, kq_glyph glyph, kq_glyph_data_t* pgd) {
        auto* t = static_cast<PdfBaseFontOfFont*>(self(f));
        if (glyph < t->names.size() && t->names[glyph] == "broken") return kq_error_invalidfont;
        return glyph_data_proc(f, glyph, pgd);
    }
    std::vector<pdf_base_font_t*> made;
};

TEST_F(PdfBaseFontOfFont, CopiesAndNamesOfAType1Font) {
    build_test_font();
    open_device(path("n.pdf"));
    set_name("ABCDEF+ABCDEF+Foo");
    // The matrix is given a translation to show that the copy drops it: tx and ty come out as 0
    // while the scale is kept. base_of passes the font's own matrix, so this call is made directly
    // and b is added to made by hand.
    kq_matrix m = font->FontMatrix;
    m.tx = 5;
    m.ty = 7;
    pdf_base_font_t* b = nullptr;
    ASSERT_EQ(pdf_base_font_alloc(pdev, &b, font, &m, false), 0);
    made.push_back(b);
    EXPECT_EQ(name_of(b), "Foo");
    EXPECT_EQ(b->num_glyphs, 20);
    EXPECT_EQ(b->do_subset, 0);
    EXPECT_EQ(b->CIDSet, nullptr);
    // The subset copy holds the .notdef only; a separate copy holds everything.
    ASSERT_NE(b->complete, b->copied);
    EXPECT_EQ(held(b->copied), 1u);
    EXPECT_EQ(held(b->complete), 20u);
    EXPECT_EQ(b->copied->FontMatrix.tx, 0);
    EXPECT_EQ(b->copied->FontMatrix.ty, 0);
    EXPECT_FLOAT_EQ(b->copied->FontMatrix.xx, font->FontMatrix.xx);
    // A shown glyph reaches the subset copy with its accent pieces.
    ASSERT_EQ(pdf_base_font_copy_glyph(b, glyph_of("Aacute"), font), 0);
    EXPECT_EQ(held(b->copied), 4u);   // .notdef, Aacute, A, acute
    // Once the complete copy is dropped, its pointer is null and the subset copy is what
    // pdf_base_font_font hands out.
    pdf_base_font_drop_complete(b);
    EXPECT_EQ(b->complete, nullptr);
    EXPECT_EQ(pdf_base_font_font(b, false), b->copied);

    // A standard font: the one copy is completed and glyphs are only looked up.
    pdf_base_font_t* s = base_of(font, true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->do_subset, 1);
    EXPECT_EQ(s->complete, s->copied);
    EXPECT_EQ(held(s->copied), 20u);
    EXPECT_GE(pdf_base_font_copy_glyph(s, glyph_of("B"), font), 0);
    EXPECT_EQ(held(s->copied), 20u);
    EXPECT_TRUE(pdf_is_standard_font(s));

    // "abcdef+" is no prefix; nameless fonts are numbered per document.
    set_name("abcdef+Foo");
    EXPECT_EQ(name_of(base_of(font, false)), "abcdef+Foo");
    // An empty name and a name that becomes empty when its prefix is stripped are treated alike.
    // Both draw on the same counter, so the second of them is called .F2.
    set_name("");
    EXPECT_EQ(name_of(base_of(font, false)), ".F1");
    set_name("ABCDEF+");
    EXPECT_EQ(name_of(base_of(font, false)), ".F2");
    EXPECT_EQ(env.err(), "");
}

TEST_F(PdfBaseFontOfFont, LargeFontsGetNoCompleteCopy) {
    add_generated_glyphs(2049);
    open_device(path("l.pdf"));
    pdf_base_font_t* big = base_of(font, false);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->num_glyphs, 2049);
    EXPECT_EQ(big->complete, big->copied);
    EXPECT_EQ(held(big->copied), 1u);
    EXPECT_LT(kq_copied_font_data(big->copied)->glyphs_size, 2049u);   // 257 slots reserved
    // take_err also empties the collected messages. Without that, the later comparisons with an
    // empty string would see this warning again.
    EXPECT_NE(env.take_err().find("Can't embed the complete font TestType1 as it is too large, "
                                  "embedding a subset.\n"),
              std::string::npos);
    // A standard font of that size is copied whole, without a message.
    pdf_base_font_t* std_big = base_of(font, true);
    ASSERT_NE(std_big, nullptr);
    EXPECT_EQ(held(std_big->copied), 2049u);
    EXPECT_EQ(env.err(), "");

    struct tt_row {
        const char* file;
        bool above_4096;
    };
    const tt_row rows[] = {
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", true},
        {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", false},
    };
    for (const tt_row& r : rows) {
        kq_font_type42* tt = resident_truetype(r.file, "Resident");
        // A font that is not installed is passed over, so the test can run on machines without
        // these files.
        if (!tt) continue;
        // Installed versions of a font may differ in size. This makes sure that the file really
        // lies on the side of 4096 that its row is meant to cover.
        ASSERT_EQ(tt->numGlyphs > 4096, r.above_4096) << r.file;
        pdf_base_font_t* b = base_of(tt, false);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->num_glyphs, static_cast<int>(tt->numGlyphs));
        // Above 4096 glyphs always a subset; below, with the default
        // parameters (subsetting on, no share limit), a subset too.
        EXPECT_EQ(b->do_subset, 2) << r.file;
        EXPECT_EQ(b->complete, b->copied) << r.file;
        // A TrueType subset starts with no glyph at all, unlike the Type 1 subset, which starts
        // with its .notdef.
        EXPECT_EQ(held(b->copied), 0u) << r.file;
    }
    EXPECT_EQ(env.err(), "");
}

TEST_F(PdfBaseFontOfFont, TrueTypeCompleteCopyOnlyWhenTheFullFontMayBeWritten) {
    open_device(path("t.pdf"));
    kq_font_type42* tt = resident_truetype("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", "Resident");
    if (!tt) GTEST_SKIP() << "LiberationSans is not installed";
    ASSERT_LE(tt->numGlyphs, 4096u);
    struct row {
        bool subset_fonts;
        int max_subset_pct;
        int do_subset;   // as decided when the base font is made
    };
    // At a limit of 100% the used glyphs cannot exceed the share, so a subset is certain at once
    // and the complete copy can be spared. At 50% the outcome waits for the glyphs shown, and at
    // 0% or with subsetting off the full font is to be expected, so these three rows need the
    // complete copy and leave do_subset at 0.
    const row rows[] = {
        {true, 100, 2},   // always a subset: no complete copy
        {true, 50, 0},    // depends on the glyphs shown
        {false, 100, 0},  // the full font
        {true, 0, 0},
    };
    for (const row& r : rows) {
        // Both parameters are written in each round, because the values of the previous row would
        // otherwise stay in force.
        put_params([&r](kq_c_param_list* l) {
            bool subset = r.subset_fonts;
            int pct = r.max_subset_pct;
            param_write_bool(l, "SubsetFonts", &subset);
            param_write_int(l, "MaxSubsetPct", &pct);
        });
        pdf_base_font_t* b = base_of(tt, false);
        ASSERT_NE(b, nullptr);
        SCOPED_TRACE(::testing::Message() << r.subset_fonts << " " << r.max_subset_pct);
        EXPECT_EQ(b->do_subset, r.do_subset);
        if (r.do_subset == 2) {
            EXPECT_EQ(b->complete, b->copied);
            EXPECT_EQ(held(b->copied), 0u);
            EXPECT_EQ(pdf_do_subset_font(pdev, b, 0), 1);
        } else {
            ASSERT_NE(b->complete, b->copied);
            EXPECT_EQ(held(b->complete), tt->numGlyphs);
        }
        // The shown glyph reaches the subset copy either way.
        ASSERT_GE(pdf_base_font_copy_glyph(b, kq_min_glyph_index + 36, tt), 0);
        EXPECT_EQ(held(b->copied), 1u);
        // A standard font's one copy is completed, to compare other fonts with.
        pdf_base_font_t* standard = base_of(tt, true);
        ASSERT_NE(standard, nullptr);
        EXPECT_EQ(standard->do_subset, 0);
        EXPECT_EQ(standard->complete, standard->copied);
        EXPECT_EQ(held(standard->copied), tt->numGlyphs);
    }
    EXPECT_EQ(env.err(), "");
}

TEST_F(PdfBaseFontOfFont, AFontErrorEndsOnlyAFullStandardFont) {
    build_test_font();
    glyph("broken", cs_asm().hsbw(0, 500).endchar());
    // The procedure is replaced before any base font is made, because the failure has to strike
    // while the complete copy is being filled.
    font->data.procs.glyph_data = pbf_broken_glyph_data;
    open_device(path("e.pdf"));
    // The subset of an ordinary font is still possible.
    pdf_base_font_t* b = base_of(font, false);
    ASSERT_NE(b, nullptr);
    // The attempt at a complete copy fails quietly, and both pointers then lead to the subset
    // copy. The font can still be used as long as the broken glyph is not shown.
    EXPECT_EQ(b->complete, b->copied);
    EXPECT_EQ(env.err(), "");
    // A standard font must be whole.
    base_of(font, true, kq_error_invalidfont);
    EXPECT_NE(env.err().find("Can't embed the complete font TestType1 due to font error.\n"),
              std::string::npos)
        << env.err();
}

TEST_F(PdfBaseFontOfFont, SubsetDecisionCountsTheCopiedGlyphs) {
    add_generated_glyphs(300);
    open_device(path("d.pdf"));
    put_params([](kq_c_param_list* l) {
        int pct = 50;
        param_write_int(l, "MaxSubsetPct", &pct);
    });
    // 150 of 300 glyphs is just within the limit of 50% and 151 just beyond it. The loop below
    // copies used - 1 glyphs, 149 and 150, because the .notdef makes up the last one.
    for (int used : {150, 151}) {
        pdf_base_font_t* b = base_of(font, false);
        ASSERT_NE(b, nullptr);
        // The .notdef is there already; glyphs g0 ... make up the rest.
        for (int i = 0; i < used - 1; ++i) {
            ASSERT_EQ(pdf_base_font_copy_glyph(b, glyph_of("g" + std::to_string(i)), font), 0);
        }
        const int expect = used == 150 ? 1 : 0;
        // This function answers 1 for a subset and 0 for the full font, which is not the numbering
        // of pdf_subset_decision with its 2 and 1.
        EXPECT_EQ(pdf_do_subset_font(pdev, b, 0), expect) << used;
        EXPECT_EQ(pdf_base_font_is_subset(b), expect == 1) << used;
        // Decided once: more glyphs later change nothing.
        ASSERT_GE(pdf_base_font_copy_glyph(b, glyph_of("g200"), font), 0);
        EXPECT_EQ(pdf_do_subset_font(pdev, b, 0), expect) << used;
    }
}

// The program streams as the device writes them (uncompressed).
class PdfBaseFontProgram : public PdfBaseFontOfFont {
protected:
    // Font compression is switched off so that the tests can search the file for names and headers
    // inside the font programs.
    void open_at(const char* name, float level) {
        open_device(path(name));
        put_params([level](kq_c_param_list* l) {
            float cl = level;
            bool no = false;
            param_write_float(l, "CompatibilityLevel", &cl);
            param_write_bool(l, "CompressFonts", &no);
        });
    }
    // Returns the value as its written characters, for instance "/Type1C" with the slash. A
    // missing key gives an empty string, which the tests use to check that an entry is absent.
    std::string dict_value(cos_dict_t* pcd, const char* key) {
        const cos_value_t* v = cos_dict_find_c_key(pcd, key);
        if (!v) return "";
        return std::string(reinterpret_cast<const char*>(v->contents.chars.data), v->contents.chars.size);
    }
    // The file is read after the close, when the device has finished writing it.
    std::string closed_output(const std::string& file) {
        EXPECT_EQ(close_device(), 0);
        return pdft_slurp(file);
    }
};

TEST_F(PdfBaseFontProgram, Type1FontsAsCffOrType1ByLevel) {
    build_test_font();
    struct row {
        float level;
        const char* subtype;
        bool lengths;
    };
    // At level 1.4 the program is written as CFF with a /Subtype and no lengths. At 1.1 it is a
    // Type 1 program, which has no /Subtype but needs /Length1 to /Length3 for its sections.
    const row rows[] = {{1.4f, "/Type1C", false}, {1.1f, "", true}};
    for (const row& r : rows) {
        const std::string file = path("t1.pdf");
        open_at("t1.pdf", r.level);
        pdf_base_font_t* b = base_of(font, false);
        ASSERT_NE(b, nullptr);
        for (const char* g : {"A", "B"}) ASSERT_EQ(pdf_base_font_copy_glyph(b, glyph_of(g), font), 0);
        cos_dict_t* pcd = nullptr;
        const kq_int_rect box{{-100, -300}, {2200, 1000}};
        ASSERT_EQ(pdf_write_embedded_font(pdev, b, ft_encrypted, &box, 0, &pcd), 0) << r.level;
        ASSERT_NE(pcd, nullptr);
        EXPECT_TRUE(b->written);
        EXPECT_EQ(dict_value(pcd, "/Subtype"), r.subtype) << r.level;
        const std::int64_t id = pcd->object_number;
        // Written once only.
        cos_dict_t* again = nullptr;
        // The second call succeeds without making a stream, so again stays null. A caller has to
        // check the dictionary pointer as well as the code.
        EXPECT_EQ(pdf_write_embedded_font(pdev, b, ft_encrypted, &box, 0, &again), 0);
        EXPECT_EQ(again, nullptr);
        std::string lengths[3];
        for (int k = 0; k < 3; ++k) lengths[k] = dict_value(pcd, ("/Length" + std::to_string(k + 1)).c_str());
        const std::string pdf = closed_output(file);
        // The newline in front keeps object 5 from being found inside "15 0 obj". The 7 added
        // below is the length of "stream\n", and the newline before endstream is not counted as
        // part of the program.
        const std::size_t at = pdf.find("\n" + std::to_string(id) + " 0 obj\n");
        ASSERT_NE(at, std::string::npos);
        const std::size_t data = pdf.find("stream\n", at) + 7;
        const std::size_t end = pdf.find("\nendstream", data);
        const std::string program = pdf.substr(data, end - data);
        if (r.lengths) {
            ASSERT_FALSE(lengths[0].empty());
            ASSERT_FALSE(lengths[1].empty());
            // The three sections must add up to the exact size of the stream.
            EXPECT_EQ(std::stoul(lengths[0]) + std::stoul(lengths[1]) + std::stoul(lengths[2]), program.size());
            EXPECT_EQ(program.rfind("%!FontType1", 0), 0u);
            EXPECT_NE(program.find("/FontName /TestType1"), std::string::npos);
        } else {
            EXPECT_TRUE(lengths[0].empty());
            // CFF: major version 1, and the name in the Name INDEX.
            ASSERT_GT(program.size(), 4u);
            EXPECT_EQ(program[0], 1);
            EXPECT_NE(program.find("TestType1"), std::string::npos);
        }
    }
}

TEST_F(PdfBaseFontProgram, LevelOneTwoNamesAndRefusedKinds) {
    build_test_font();
    std::memcpy(font->font_name.chars, "Foo~1a", 7);
    font->font_name.size = 6;
    const std::string file = path("u.pdf");
    open_at("u.pdf", 1.2f);
    put_params([](kq_c_param_list* l) {
        bool no = false;
        param_write_bool(l, "SubsetFonts", &no);
    });
    pdf_base_font_t* full = base_of(font, false);
    ASSERT_NE(full, nullptr);
    cos_dict_t* pcd = nullptr;
    ASSERT_EQ(pdf_write_embedded_font(pdev, full, ft_encrypted, nullptr, 0, &pcd), 0);
    char hex[24];
    // The suffix of the adjusted name is the object number of the font stream in hexadecimal, so
    // the expected name can be put together only after the font is written.
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(pcd->object_number));
    EXPECT_EQ(name_of(full), std::string("Foo~~") + hex);
    // A subset keeps its name.
    pdf_base_font_t* sub = base_of(font, false);
    ASSERT_NE(sub, nullptr);
    // SubsetFonts is off in this test, so the base font is marked as a subset by hand.
    sub->do_subset = 2;
    ASSERT_EQ(pdf_write_embedded_font(pdev, sub, ft_encrypted, nullptr, 0, &pcd), 0);
    EXPECT_EQ(name_of(sub), "Foo~1a");
    // Below 1.2 there is no CFF: a Type 2 font cannot be written; nor can other kinds.
    put_params([](kq_c_param_list* l) {
        float cl = 1.1f;
        param_write_float(l, "CompatibilityLevel", &cl);
    });
    pdf_base_font_t* t2 = base_of(font, false);
    ASSERT_NE(t2, nullptr);
    // The order of these two calls matters. The first refusal leaves written unset, so the second
    // call gets as far as looking at the font type; once written is set, a call would return 0
    // without doing so.
    EXPECT_EQ(pdf_write_embedded_font(pdev, t2, ft_encrypted2, nullptr, 0, &pcd), kq_error_unregistered);
    EXPECT_FALSE(t2->written);
    EXPECT_EQ(pdf_write_embedded_font(pdev, t2, ft_user_defined, nullptr, 0, &pcd), kq_error_rangecheck);
    EXPECT_TRUE(t2->written);
    // Nothing broken is left behind: the document still passes.
    ASSERT_EQ(close_device(), 0);
    // The outside check runs where qpdf is installed; the search for the name below is made in
    // either case.
    if (pdft_have("qpdf")) {
        const auto check = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
    }
    const std::string pdf = pdft_slurp(file);
    EXPECT_NE(pdf.find(std::string("Foo~~") + hex), std::string::npos);
}

TEST_F(PdfBaseFontProgram, CidSetStreamHoldsTheBits) {
    build_test_font();
    const std::string file = path("c.pdf");
    open_at("c.pdf", 1.4f);
    // CIDs 0, 1 and 15 of 16.
    std::uint8_t bits[2] = {0xC0, 0x01};
    // This base font lives on the stack with just the fields set that the test needs. It is not
    // added to made, because neither it nor its bits came from the allocator.
    pdf_base_font_t cid{};
    cid.CIDSet = bits;
    cid.CIDSet_size = 2;
    cid.num_glyphs = 16;
    std::int64_t id = 0;
    ASSERT_EQ(pdf_write_CIDSet(pdev, &cid, &id), 0);
    ASSERT_GT(id, 0);
    const std::string pdf = closed_output(file);
    const std::size_t at = pdf.find("\n" + std::to_string(id) + " 0 obj\n");
    ASSERT_NE(at, std::string::npos);
    const std::size_t data = pdf.find("stream\n", at) + 7;
    // Comparing three bytes covers the two bytes of data and the newline after them, which shows
    // that the stream stops where CIDSet_size says.
    EXPECT_EQ(pdf.substr(data, 3), std::string("\xC0\x01\n", 3));
}

}  // namespace
}  // namespace corvane
