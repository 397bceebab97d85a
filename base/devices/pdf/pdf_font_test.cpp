// Font resources of the PDF writer: allocation of each kind, BaseFont names
// and subset prefixes, object numbers, growth of the per-CID arrays, the
// standard-font table and CIDSystemInfo objects.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/font/char_cache.h"
#include "base/font/cid_font.h"
#include "base/type1/t1_interp.h"

namespace corvane {

namespace {

using testing::pdf_device_fixture;

// Checks font resources by calling their allocators directly on an open device and reading back
// the fields, arrays and names they set. A descriptor comes from pdffr_descriptor, which ties a
// base font and a FontDescriptor together in local memory, and source fonts come from the fixture,
// which frees them after the device is closed. A resource can therefore outlive the descriptor it
// points to, so a test that attached one clears FontDescriptor before that descriptor goes out of
// scope. One test also closes the device itself and searches the written file.
std::string pdffr_str(const kq_const_string& s) {
    return std::string(reinterpret_cast<const char*>(s.data), s.size);
}

// A descriptor and base font made by hand: the name, the kind and whether
// it embeds.
struct pdffr_descriptor {
    pdf_base_font_t bf{};
    pdf_font_descriptor_t fd{};
    // bf.font_name points into this string and fd.base_font at bf, so an object of this type has
    // to stay where it was built; a copy would keep pointers into the old one.
    std::string name;
    // One font stands for both the copied and the complete font. It may stay null in tests that
    // need no more than the name.
    pdffr_descriptor(const char* n, int FontType, int embed, kq_font* copied = nullptr) : name(n) {
        bf.font_name = reinterpret_cast<std::uint8_t*>(name.data());
        bf.font_name_size = static_cast<std::uint32_t>(name.size());
        bf.copied = bf.complete = copied;
        fd.base_font = &bf;
        fd.FontType = FontType;
        fd.embed = embed;
    }
};

class PdfFontResource : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("fonts.pdf"), [](kx_device_pdf* d) { d->compute_document_digest = 0; });
        ASSERT_NE(pdev, nullptr);
    }
    // The device goes first, while the fonts its resources may refer to still exist. The fonts are
    // freed next and the base fixture comes last, because env.mem() is needed until then.
    void TearDown() override {
        close_device();
        for (kq_font* f : fonts_) kq_free_object(env.mem(), f, "test font");
        pdf_device_fixture::TearDown();
    }
    // Allocates a font of structure st, sets its kind and records it in fonts_, so that a test
    // does not free it. T has to be the type that st describes, since the result is simply cast.
    template <class T>
    T* make_font(const kq_struct_type_t* st, int FontType) {
        auto* f = static_cast<T*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), st, &kq_font_procs_default, nullptr, "test font")));
        f->FontType = FontType;
        fonts_.push_back(f);
        return f;
    }
    // Owned by the fixture and released in TearDown once the device is closed.
    std::vector<kq_font*> fonts_;
};

// Allocates a TrueType, a Type 3 and a CIDFont resource and checks their state before any text is
// shown. The first two have 256 codes; the third takes its count, 100 here, from the caller.
TEST_F(PdfFontResource, KindsStartWithTheirInitialValues) {
    pdf_font_resource_t* enc = nullptr;
    ASSERT_EQ(font_resource_encoded_alloc(pdev, &enc, 77, ft_TrueType, nullptr), 0);
    EXPECT_EQ(enc->FontType, ft_TrueType);
    EXPECT_EQ(enc->count, 256);
    // A first code above the last stands for an empty range. pdf_write_Widths sees 256 and -1 as
    // last < first and writes the range 0 to 0 instead.
    EXPECT_EQ(enc->u.simple.FirstChar, 256);
    EXPECT_EQ(enc->u.simple.LastChar, -1);
    EXPECT_EQ(enc->u.simple.BaseEncoding, -1);
    EXPECT_EQ(enc->u.simple.preferred_encoding_index, -1);
    EXPECT_EQ(enc->u.simple.last_reserved_char, -1);
    ASSERT_NE(enc->Widths, nullptr);
    ASSERT_NE(enc->used, nullptr);
    ASSERT_NE(enc->u.simple.Encoding, nullptr);
    ASSERT_NE(enc->u.simple.v, nullptr);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(enc->u.simple.Encoding[i].glyph, kq_no_glyph) << i;
        EXPECT_EQ(enc->u.simple.Encoding[i].str.size, 0u) << i;
        EXPECT_EQ(enc->Widths[i], 0.0) << i;
    }
    // One bit for each of the 256 codes makes 32 bytes.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(enc->used[i], 0) << i;
    EXPECT_EQ(pdf_font_id(enc), -1) << "no object number before use";
    // A Font resource in the chains, found by its id.
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_font, 77), &enc->common);

    pdf_font_resource_t* t3 = nullptr;
    ASSERT_EQ(pdf_font_type3_alloc(pdev, &t3, nullptr), 0);
    EXPECT_EQ(t3->FontType, ft_user_defined);
    EXPECT_EQ(t3->common.rid, 0u);
    EXPECT_EQ(t3->count, 256);
    // Unlike the encoded kind above, a Type 3 font starts without the Encoding and v arrays,
    // though it has the same 256 codes.
    EXPECT_EQ(t3->u.simple.Encoding, nullptr);
    EXPECT_EQ(t3->u.simple.v, nullptr);
    EXPECT_EQ(t3->u.simple.FirstChar, 256);
    EXPECT_EQ(t3->BaseFont.size, 0u);

    // CIDFonts get no horizontal widths until asked for them.
    pdf_font_resource_t* cid = nullptr;
    ASSERT_EQ(font_resource_alloc(pdev, &cid, rt_cid_font, 5, ft_CID_encrypted, 100, nullptr), 0);
    EXPECT_EQ(cid->Widths, nullptr);
    ASSERT_NE(cid->used, nullptr);
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_cid_font, 5), &cid->common);
    double *w = nullptr, *w0 = nullptr;
    kq_point* v = nullptr;
    // With writing mode 0 the call makes the horizontal array alone and returns it in w.
    ASSERT_EQ(pdf_obtain_cidfont_widths_arrays(pdev, cid, 0, &w, &w0, &v), 0);
    EXPECT_EQ(w, cid->Widths);
    EXPECT_EQ(cid->u.cidfont.Widths2, nullptr);
    // The last valid index for 100 CIDs serves as a mark: once the vertical arrays are made it has
    // to show up in w0 and not in w.
    w[99] = 5;
    double* w_before = w;
    // With writing mode 1 the meaning of w shifts to Widths2, and the horizontal array comes back
    // through w0.
    ASSERT_EQ(pdf_obtain_cidfont_widths_arrays(pdev, cid, 1, &w, &w0, &v), 0);
    EXPECT_EQ(w0, w_before) << "the horizontal widths are kept";
    EXPECT_EQ(w, cid->u.cidfont.Widths2);
    EXPECT_EQ(v, cid->u.cidfont.v);
    EXPECT_EQ(w0[99], 5);
    EXPECT_EQ(w[99], 0);
    // Everything the resources own is freed with them (the fixture checks
    // the heap at the end).
}

// Follows the BaseFont rules from kind to kind, then the numbering of a Type 0 font together with
// its descendant.
TEST_F(PdfFontResource, BaseFontNamesByKind) {
    // TrueType: spaces removed; the descriptor's FontName follows.
    pdffr_descriptor tt("Times New Roman", ft_TrueType, 1);
    pdf_font_resource_t* ptt = nullptr;
    ASSERT_EQ(pdf_font_simple_alloc(pdev, &ptt, 1, &tt.fd), 0);
    EXPECT_EQ(pdffr_str(ptt->BaseFont), "TimesNewRoman");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tt.fd.FontName), tt.fd.FontName_size), "TimesNewRoman");
    EXPECT_EQ(ptt->FontDescriptor, &tt.fd);
    EXPECT_EQ(ptt->write_contents, &pdf_write_contents_simple);

    // A multiple-master instance: spaces become '_' only when not embedded.
    auto* mm = make_font<kq_font_type1>(&st_kq_font_type1, ft_encrypted);
    // Two weights in the vector make this font a multiple-master instance; the plain font below
    // has none set.
    mm->data.WeightVector.count = 2;
    auto* plain = make_font<kq_font_type1>(&st_kq_font_type1, ft_encrypted);
    // Embedding decides the name of the same multiple-master font: Minion MM turns into Minion_MM
    // at embed 0 and keeps its space at embed 1. The plain font keeps the space even when it is
    // not embedded.
    const struct {
        kq_font* font;
        int embed;
        const char* base_font;
        int mm;
    } t1_cases[] = {
        {mm, 0, "Minion_MM", 1},
        {mm, 1, "Minion MM", 1},
        {plain, 0, "Minion MM", 0},
    };
    for (const auto& c : t1_cases) {
        pdffr_descriptor d("Minion MM", ft_encrypted, c.embed, c.font);
        pdf_font_resource_t* p = nullptr;
        ASSERT_EQ(pdf_font_simple_alloc(pdev, &p, 2, &d.fd), 0);
        EXPECT_EQ(pdffr_str(p->BaseFont), c.base_font) << c.embed << c.mm;
        EXPECT_EQ(p->u.simple.s.type1.is_MM_instance, c.mm);
        p->FontDescriptor = nullptr;   // the descriptor dies with this scope
    }

    // Type 0 over a CIDFont: the descendant's name, "-" and the CMap name.
    pdffr_descriptor cd("Foo", ft_CID_TrueType, 1);
    pdf_font_resource_t* cid = nullptr;
    // Made by the general allocator without a descriptor, so it has no name yet.
    // pdf_font_type0_alloc has to derive one from the descriptor attached on the next line.
    ASSERT_EQ(font_resource_alloc(pdev, &cid, rt_cid_font, 3, ft_CID_TrueType, 10, nullptr), 0);
    cid->FontDescriptor = &cd.fd;
    const kq_const_string cmap{reinterpret_cast<const std::uint8_t*>("Identity-H"), 10};
    pdf_font_resource_t* t0 = nullptr;
    ASSERT_EQ(pdf_font_type0_alloc(pdev, &t0, 3, cid, &cmap), 0);
    EXPECT_EQ(pdffr_str(t0->BaseFont), "Foo-Identity-H");
    EXPECT_EQ(pdffr_str(cid->BaseFont), "Foo");
    EXPECT_EQ(t0->FontDescriptor, nullptr);
    // The Type 0 resource has no codes of its own; widths and used bits live in the descendant.
    EXPECT_EQ(t0->count, 0);
    EXPECT_EQ(t0->write_contents, &pdf_write_contents_type0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cd.fd.FontName), cd.fd.FontName_size), "Foo");

    // Object numbers: the Type 0 resource and its descendant get theirs together.
    cid->FontDescriptor = nullptr;
    // Numbering the parent numbers the descendant as well, because the parent's /DescendantFonts
    // entry has to name it.
    ASSERT_EQ(pdf_assign_font_object_id(pdev, t0), 0);
    EXPECT_GT(pdf_font_id(t0), 0);
    EXPECT_GT(pdf_font_id(cid), 0);
    EXPECT_NE(pdf_font_id(t0), pdf_font_id(cid));
    EXPECT_EQ(std::string(t0->common.rname), "R" + std::to_string(pdf_font_id(t0)));
    const std::int64_t id = pdf_font_id(t0);
    ASSERT_EQ(pdf_assign_font_object_id(pdev, t0), 0);
    EXPECT_EQ(pdf_font_id(t0), id) << "a second use keeps the number";

    // Without a descriptor there is nothing to name.
    pdf_font_resource_t* bare = nullptr;
    ASSERT_EQ(font_resource_encoded_alloc(pdev, &bare, 4, ft_TrueType, nullptr), 0);
    // An absent descriptor counts as success and leaves the name empty, and
    // pdf_write_font_resource then leaves /BaseFont out.
    EXPECT_EQ(pdf_compute_BaseFont(pdev, bare, true), 0);
    EXPECT_EQ(bare->BaseFont.size, 0u);
    // tt ends with this test, before the fixture closes the device.
    ptt->FontDescriptor = nullptr;
}

// Follows one embedded font through repeated finishing calls. The last argument of
// pdf_compute_BaseFont is true at the end of the document, which is when the six-letter tag and
// its plus sign are added.
TEST_F(PdfFontResource, SubsetPrefixOnlyAtFinishAndOnlyOnce) {
    auto* copy = make_font<kq_font_base>(&st_kq_font_base, ft_TrueType);
    // The UID is valid to begin with, so that its loss further down proves something.
    copy->UID = {1234, nullptr};
    pdffr_descriptor d("Foo Bar", ft_TrueType, 1, copy);
    // The value 2 asks for a subset; the loop at the end shows that 1 gives a plain name.
    d.bf.do_subset = 2;
    pdf_font_resource_t* p = nullptr;
    ASSERT_EQ(pdf_font_simple_alloc(pdev, &p, 9, &d.fd), 0);
    EXPECT_EQ(pdffr_str(p->BaseFont), "FooBar") << "no prefix before the document ends";
    // Marks codes 0 and 71: byte 8 covers codes 64 to 71, and its lowest bit is the last of them.
    p->used[0] = 0x80;
    p->used[8] = 0x01;
    // Holds six letters and a plus sign with no room for a terminating zero, hence the explicit
    // length of 7 below.
    char prefix[7];
    // The expected tag is computed from the same used bits and count instead of being spelled out,
    // so the test does not depend on particular letters.
    pdf_make_subset_prefix(p->used, p->count, prefix);
    const std::string expected = std::string(prefix, 7) + "FooBar";
    ASSERT_EQ(pdf_compute_BaseFont(pdev, p, true), 0);
    EXPECT_EQ(pdffr_str(p->BaseFont), expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.fd.FontName), d.fd.FontName_size), expected);
    EXPECT_FALSE(uid_is_valid(&copy->UID)) << "the prefixed copy no longer matches by UID";
    ASSERT_EQ(pdf_compute_BaseFont(pdev, p, true), 0);
    EXPECT_EQ(pdffr_str(p->BaseFont), expected) << "a second finish adds no second prefix";

    // No prefix for a full font or one that is not embedded.
    for (const auto& [do_subset, embed] : {std::pair{1, 1}, std::pair{2, 0}}) {
        // Either change alone, a full font (1, 1) or no embedding (2, 0), brings back the bare
        // name. The name is thus built afresh from the base font, and the prefix of the earlier
        // calls does not stick.
        d.bf.do_subset = do_subset;
        d.fd.embed = embed;
        ASSERT_EQ(pdf_compute_BaseFont(pdev, p, true), 0);
        EXPECT_EQ(pdffr_str(p->BaseFont), "FooBar") << do_subset << embed;
    }
    p->FontDescriptor = nullptr;
}

// Subsets of two different fonts (a font deleted and another downloaded
// under its name) showing the same codes: one tag each, the first as the
// used codes alone give it.
TEST_F(PdfFontResource, SubsetsOfOneDocumentNeverShareATag) {
    pdf_font_resource_t* p[3] = {};
    // Three distinct fonts under one name. The descriptors are built in place in the array because
    // each points into itself.
    pdffr_descriptor d[3] = {{"Foo", ft_TrueType, 1, make_font<kq_font_base>(&st_kq_font_base, ft_TrueType)},
                             {"Foo", ft_TrueType, 1, make_font<kq_font_base>(&st_kq_font_base, ft_TrueType)},
                             {"Foo", ft_TrueType, 1, make_font<kq_font_base>(&st_kq_font_base, ft_TrueType)}};
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        d[i].bf.do_subset = 2;
        ASSERT_EQ(pdf_font_simple_alloc(pdev, &p[i], 20 + i, &d[i].fd), 0);
        // Code 65 sets byte 8 to 0x80 >> 1 = 0x40 in each of the fonts, so the used bits alone
        // would give all three the same tag.
        p[i]->used['A' / 8] = 0x80 >> ('A' % 8);
        ASSERT_EQ(pdf_compute_BaseFont(pdev, p[i], true), 0);
        names.push_back(pdffr_str(p[i]->BaseFont));
        // Six letters, the plus sign and the three letters of Foo.
        ASSERT_EQ(names.back().size(), 10u) << names.back();
        EXPECT_EQ(names.back().substr(6), "+Foo");
    }
    char plain[7];
    // Recomputed from the used bits, this is the tag the first font has to carry; the two after it
    // must have moved away from it.
    pdf_make_subset_prefix(p[0]->used, p[0]->count, plain);
    EXPECT_EQ(names[0].substr(0, 7), std::string(plain, 7));
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[0], names[2]);
    EXPECT_NE(names[1], names[2]);
    // The descriptors are local to this test and end before the device is closed.
    for (auto* r : p) r->FontDescriptor = nullptr;
}

// Fills the arrays of a CIDFont with 1000 CIDs, grows it to 2000 and checks the old values, the
// zeroed new ones, a smaller request and one that fails.
TEST_F(PdfFontResource, CidFontArraysGrowKeepingWhatTheyHeld) {
    auto* font = make_font<kq_font_cid2>(&st_kq_font_cid2, ft_CID_TrueType);
    // The resource takes its number of CIDs from here, as the check of count below shows.
    font->cidata.CIDCount = 1000;
    font->cidata.CIDSystemInfo = kq_cid_system_info_identity;
    pdffr_descriptor d("Bar", ft_CID_TrueType, 1, font);
    pdf_font_resource_t* p = nullptr;
    ASSERT_EQ(pdf_font_cidfont_alloc(pdev, &p, 11, &d.fd), 0);
    EXPECT_EQ(p->common.rid, 11u);
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_cid_font, 11), &p->common);
    EXPECT_EQ(p->count, 1000);
    EXPECT_EQ(p->write_contents, &pdf_write_contents_cid2);
    ASSERT_NE(p->u.cidfont.CIDToGIDMap, nullptr);
    ASSERT_NE(p->u.cidfont.used2, nullptr);
    EXPECT_GT(p->u.cidfont.CIDSystemInfo_id, 0);
    EXPECT_EQ(pdffr_str(p->BaseFont), "Bar");
    double *w, *w0;
    kq_point* v;
    // Writing mode 1 provides the horizontal array too, although it was not asked for separately
    // before.
    ASSERT_EQ(pdf_obtain_cidfont_widths_arrays(pdev, p, 1, &w, &w0, &v), 0);
    // Each array gets its own pattern, so a mix-up between arrays or a shift by one would show:
    // CID 5 holds 1005, -5, the point (5, 880) and glyph 6.
    for (int i = 0; i < 1000; ++i) {
        w0[i] = 1000 + i;
        w[i] = -i;
        v[i] = {static_cast<double>(i), 880};
        p->u.cidfont.CIDToGIDMap[i] = static_cast<std::uint16_t>(i + 1);
    }
    p->used[124] = 0xff;   // CIDs 992-999
    // This marks CID 0 in used2, while used is marked at its last eight CIDs, so both ends of the
    // old bit arrays are tried.
    p->u.cidfont.used2[0] = 0x80;

    ASSERT_EQ(pdf_resize_resource_arrays(pdev, p, 2000), 0);
    EXPECT_EQ(p->count, 2000);
    for (int i = 0; i < 2000; ++i) {
        const bool old = i < 1000;
        ASSERT_EQ(p->Widths[i], old ? 1000 + i : 0) << i;
        ASSERT_EQ(p->u.cidfont.Widths2[i], old ? -i : 0) << i;
        ASSERT_EQ(p->u.cidfont.v[i].x, old ? i : 0) << i;
        ASSERT_EQ(p->u.cidfont.v[i].y, old ? 880 : 0) << i;
        ASSERT_EQ(p->u.cidfont.CIDToGIDMap[i], old ? i + 1 : 0) << i;
    }
    EXPECT_EQ(p->used[124], 0xff);
    EXPECT_EQ(p->u.cidfont.used2[0], 0x80);
    // 2000 CIDs take 250 bytes of bits. The first 125 were there before, so bytes 125 to 249 are
    // new and have to be clear; a stray bit would mark a CID as shown.
    for (int i = 125; i < 250; ++i) ASSERT_EQ(p->used[i], 0) << i;
    for (int i = 1; i < 250; ++i) ASSERT_EQ(p->u.cidfont.used2[i], 0) << i;

    // Smaller counts change nothing.
    double* kept = p->Widths;
    // An unchanged Widths pointer shows that the request did not even reallocate.
    ASSERT_EQ(pdf_resize_resource_arrays(pdev, p, 1500), 0);
    EXPECT_EQ(p->count, 2000);
    EXPECT_EQ(p->Widths, kept);
    // A size that cannot be had: -25 and the arrays as they were.
    std::uint8_t* used = p->used;
    // Failure has to leave pointers, values and count in agreement, since the resource stays in
    // use.
    EXPECT_EQ(pdf_resize_resource_arrays(pdev, p, INT_MAX), kq_error_vmerror);
    EXPECT_EQ(p->count, 2000);
    EXPECT_EQ(p->Widths, kept);
    EXPECT_EQ(p->used, used);
    // CID 999 still holds 1000 + 999.
    EXPECT_EQ(p->Widths[999], 1999);
    p->FontDescriptor = nullptr;
}

// Takes a CIDFont that is accepted, a TrueType font that is refused and a Registry that is too
// long, then reads the system info object back from the finished file.
TEST_F(PdfFontResource, CidFontsNeedACidKindAndWriteTheirSystemInfoAtOnce) {
    auto* cid0 = make_font<kq_font_cid0>(&st_kq_font_cid0, ft_CID_encrypted);
    cid0->cidata.CIDCount = 300;
    static const std::uint8_t reg[] = "Corvane", ord[] = "Test";
    // The lengths are counted by hand, 7 for Corvane and 4 for Test, as these strings go by size
    // and not by a terminator.
    cid0->cidata.CIDSystemInfo = {{reg, 7}, {ord, 4}, 3};
    pdffr_descriptor d0("Zed", ft_CID_encrypted, 1, cid0);
    pdf_font_resource_t* p = nullptr;
    ASSERT_EQ(pdf_font_cidfont_alloc(pdev, &p, 1, &d0.fd), 0);
    EXPECT_EQ(p->count, 300);
    EXPECT_EQ(p->u.cidfont.CIDToGIDMap, nullptr);
    EXPECT_EQ(p->write_contents, &pdf_write_contents_cid0);
    // Kept in a local, because the resource is not to be used once the device is closed.
    const std::int64_t cidsi = p->u.cidfont.CIDSystemInfo_id;
    p->FontDescriptor = nullptr;

    // Not a CIDFont: -15 and no resource left behind.
    auto* tt = make_font<kq_font_base>(&st_kq_font_base, ft_TrueType);
    pdffr_descriptor dt("Tee", ft_TrueType, 1, tt);
    // A resource added by the refused call and left behind would change this pointer.
    pdf_resource_t* before = pdev->last_resource;
    pdf_font_resource_t* q = nullptr;
    EXPECT_EQ(pdf_font_cidfont_alloc(pdev, &q, 2, &dt.fd), kq_error_rangecheck);
    EXPECT_EQ(pdev->last_resource, before);

    // Registry or Ordering beyond 32 bytes: -13.
    static const std::uint8_t long_reg[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";
    // 26 letters and 7 digits make 33 bytes, one above the limit. The size has to agree with the
    // literal.
    const kq_cid_system_info_t too_long{{long_reg, 33}, {ord, 4}, 0};
    EXPECT_EQ(pdf_write_cid_system_info_to_stream(pdev, pdev->output_stream, &too_long, 0), kq_error_limitcheck);

    // Closing completes the file, so the search below sees it in full.
    ASSERT_EQ(close_device(), 0);
    const std::string out = testing::pdft_slurp(path("fonts.pdf"));
    // The number in front ties the text to the very object that the resource refers to.
    EXPECT_NE(out.find(std::to_string(cidsi) +
                       " 0 obj\n<<\n/Registry(Corvane)\n/Ordering(Test)\n/Supplement 3\n>>\nendobj"),
              std::string::npos)
        << out;
    // This check runs where qpdf is installed and is left out elsewhere.
    if (testing::pdft_have("qpdf")) {
        const auto [status, text] = testing::pdft_run("qpdf --check " + path("fonts.pdf"));
        EXPECT_EQ(status, 0) << text;
    }
}

// Looks up font names, checks fixed entries of the tables, then fills and clears an entry of the
// device's own table.
TEST_F(PdfFontResource, StandardFontNamesAndTable) {
    const struct {
        const char* name;
        int index;
    } cases[] = {
        {"Courier", 0},         {"Courier-BoldOblique", 3}, {"Helvetica", 4},
        {"Symbol", 8},          {"Times-Roman", 9},         {"Times-BoldItalic", 12},
        {"ZapfDingbats", 13},   {"Times", -1},              {"Courier ", -1},
        {"helvetica", -1},      {"", -1},
    };
    // The match is exact: a shortened name such as Times, a trailing space, a lower-case initial
    // and an empty name give -1.
    for (const auto& c : cases) {
        EXPECT_EQ(pdf_find_standard_font_name(reinterpret_cast<const std::uint8_t*>(c.name),
                                              static_cast<std::uint32_t>(std::strlen(c.name))),
                  c.index)
            << c.name;
    }
    EXPECT_EQ(standard_font_info[8].base_encoding, 2);
    EXPECT_EQ(standard_font_info[13].base_encoding, 3);
    // The entry after the fourteen fonts has a null name, so a walk over the table can end there.
    EXPECT_EQ(standard_font_info[14].fname, nullptr);
    EXPECT_STREQ(encoding_names[standard_font_info[13].base_encoding], "DingbatsEncoding");
    EXPECT_STREQ(encoding_names[6], "MacExpertEncoding");

    pdf_standard_font_t* table = pdf_standard_fonts(pdev);
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < PDF_NUM_STANDARD_FONTS; ++i) EXPECT_EQ(table[i].pdfont, nullptr);
    pdf_font_resource_t* p = nullptr;
    ASSERT_EQ(font_resource_encoded_alloc(pdev, &p, 0, ft_TrueType, nullptr), 0);
    table[4].pdfont = p;
    // A nonzero scale, so that the reset by pdf_clean_standard_fonts can be seen.
    table[4].orig_matrix = {0.001f, 0, 0, 0.001f, 0, 0};
    pdf_clean_standard_fonts(pdev);
    EXPECT_EQ(table[4].pdfont, nullptr);
    EXPECT_EQ(table[4].orig_matrix.xx, 0);
}

}  // namespace
}  // namespace corvane
