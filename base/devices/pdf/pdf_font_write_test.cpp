// Font dictionaries at document end: the W/DW and Widths arrays byte for
// byte, Encoding Differences, CIDToGIDMap entries and streams, Type 0
// dictionaries and the ToUnicode decision, on resources filled by hand in an
// open document that is then closed and read back.
#include "base/devices/pdf/pdf_font_write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/font/cmap.h"
#include "base/font/known_encodings.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;

// Fills font resources by hand and compares the PDF text written for them, mostly byte for byte.
// The width writers are called directly and their output is caught in memory by captured, while
// dictionaries, encodings, maps and CMaps are checked by closing the document and cutting objects
// out of the file. On that second route a test notes the object numbers before the close and looks
// them up afterwards with pfwt_object. The ToUnicode decision needs no device and runs on a plain
// struct.
void pfwt_set_used(std::uint8_t* used, int i) { used[i >> 3] |= static_cast<std::uint8_t>(0x80 >> (i & 7)); }

// The text of object `id` of a written file, from "N 0 obj\n" to "endobj".
std::string pfwt_object(const std::string& pdf, std::int64_t id) {
    // The leading newline keeps the search for object 12 from matching inside "112 0 obj".
    const std::string head = "\n" + std::to_string(id) + " 0 obj\n";
    const std::size_t at = pdf.find(head);
    // A missing object gives an empty string, which callers can tell apart from a written one.
    if (at == std::string::npos) return {};
    const std::size_t end = pdf.find("endobj", at);
    // The result starts after the "obj" line and stops before "endobj"; without an "endobj" it
    // runs to the end of the file.
    return pdf.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

// Opens a device on a file with a page already started, and offers helpers that make resources and
// read back what was written. Tests add fonts to this one document and close it themselves when
// they need the file.
class PdfFontWrite : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        file = path("fontdicts.pdf");
        open_device(file, [](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            // Several tests search stream bodies for plain CMap text or raw map bytes, so font
            // data must not be compressed.
            d->CompressFonts = 0;
        });
        ASSERT_NE(pdev, nullptr);
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    }

    // What `f` writes to the current output stream.
    template <typename F>
    std::string captured(F&& f) {
        // The output of `f` has to fit in 65536 bytes. The device writes to whatever output_stream
        // points at, so swapping that pointer for a memory stream redirects the writers without
        // changing them.
        std::string buf(1 << 16, '\0');
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, reinterpret_cast<std::uint8_t*>(buf.data()), static_cast<std::uint32_t>(buf.size()));
        stream* save = pdev->output_stream;
        pdev->output_stream = &s;
        f();
        // The real stream must be back before the buffer is used, since the device goes on writing
        // the document after the capture.
        pdev->output_stream = save;
        // The stream position is the number of bytes written; cutting there removes the unused
        // zero bytes that would otherwise spoil the comparison.
        buf.resize(static_cast<std::size_t>(stell(&s)));
        return buf;
    }

    // A CIDFont resource of `count` CIDs with horizontal widths.
    pdf_font_resource_t* cidfont(int count, int FontType = ft_CID_TrueType, bool widths = true) {
        pdf_font_resource_t* r = nullptr;
        // EXPECT is used because ASSERT cannot return from a function with a result; callers check
        // the pointer instead. Raising rid first gives each font its own id, starting at 1001.
        EXPECT_EQ(font_resource_alloc(pdev, &r, rt_cid_font, ++rid, FontType, count,
                                      FontType == ft_CID_TrueType ? pdf_write_contents_cid2 : pdf_write_contents_cid0),
                  0);
        if (!r || !widths) return r;
        double* w = nullptr;
        EXPECT_EQ(pdf_obtain_cidfont_widths_arrays(pdev, r, 0, &w, nullptr, nullptr), 0);
        return r;
    }

    // A descriptor that is taken as written: only its number is referred to.
    pdf_font_descriptor_t* descriptor(int embed) {
        pdf_resource_t* pres = nullptr;
        EXPECT_EQ(pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rt_font_descriptor, 0), &st_pdf_font_descriptor,
                                  &pres, 0),
                  0);
        // The cast relies on the descriptor beginning with the common resource fields, so both
        // pointers name the same object.
        auto* fd = reinterpret_cast<pdf_font_descriptor_t*>(pres);
        fd->embed = embed;
        fd->written = true;
        fd->FontType = ft_CID_TrueType;
        return fd;
    }

    // Callers copy the object numbers and names they need out of the resources before this call
    // and afterwards use only the returned text.
    std::string close_and_read() {
        EXPECT_EQ(close_device(), 0);
        return testing::pdft_slurp(file);
    }

    std::string file;
    // Counter behind the resource ids; it is raised before each use so that no two fonts of a test
    // share an id.
    std::uint64_t rid = 1000;
};

// Checks how the default width is picked and which CIDs are then listed. The width found most
// often becomes DW; a listed run opens at a used CID whose width differs from DW and goes on over
// the following used CIDs, even those that have the default width.
TEST_F(PdfFontWrite, CidWidthsByteForByte) {
    struct cid_width {
        int cid;
        double w;
    };
    std::vector<cid_width> hundred;
    // CIDs 1 to 49 have the default width and come before the first different one, so they are
    // left out; the run opens at 50 and carries 51 to 100 along.
    for (int c = 1; c <= 100; ++c) hundred.push_back({c, c == 50 ? 500.0 : 1000.0});
    std::string thousands_from_51, thousands_2_to_49;
    for (int c = 51; c <= 100; ++c) thousands_from_51 += "\n1000";
    for (int c = 2; c <= 49; ++c) thousands_2_to_49 += "\n1000";
    struct row {
        const char* what;
        bool pdfa;
        std::vector<cid_width> widths;
        std::string expect;
    };
    // In the gap row 1000 occurs four times and becomes DW. The run from CID 1 ends at the unused
    // CID 6, 7 opens another, and 9 is left out because it has the default. In the tie row 249.5
    // counts as 250, so 250 and 700 occur twice each and 250 wins.
    const row rows[] = {
        {"one narrow CID in a run of full widths", false, hundred, "/DW 1000\n/W[50[500" + thousands_from_51 + "]]\n"},
        {"PDF/A lists every CID", true, hundred, "/DW 1000\n/W[1[1000" + thousands_2_to_49 + "\n500" + thousands_from_51 + "]]\n"},
        {"runs broken by a gap", false,
         {{1, 500}, {2, 500}, {3, 1000}, {4, 1000}, {5, 1000}, {7, 600}, {9, 1000}},
         "/DW 1000\n/W[1[500\n500\n1000\n1000\n1000]\n7[600]]\n"},
        {"ties take the smaller width, halves round up", false,
         {{10, 250}, {11, 249.5}, {20, 700}, {21, 700}},
         "/DW 250\n/W[20[700\n700]]\n"},
        {"negative widths that outnumber the positive ones", false,
         {{3, -1000}, {4, -1000}, {8, 400}},
         "/DW -1000\n/W[8[400]]\n"},
        {"no CID used", false, {}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new font for each row, because used bits and widths from the row before would change
        // the count. 128 CIDs leave room for the highest one used, 100.
        pdf_font_resource_t* f = cidfont(128);
        ASSERT_NE(f, nullptr);
        for (const cid_width& cw : r.widths) {
            // Used bits run from the high end of each byte: CID 10 is bit 0x20 of byte 1. A width
            // whose bit is not set does not count.
            pfwt_set_used(f->used, cw.cid);
            f->Widths[cw.cid] = cw.w;
        }
        pdev->PDFA = r.pdfa;
        EXPECT_EQ(captured([&] { EXPECT_EQ(pdf_write_CIDFont_widths(pdev, f, 0), 0); }), r.expect);
        // The device is shared by the rows and by the close, so the flag must not stay set.
        pdev->PDFA = 0;
    }
}

TEST_F(PdfFontWrite, VerticalCidWidths) {
    pdf_font_resource_t* f = cidfont(16);
    ASSERT_NE(f, nullptr);
    double *w2 = nullptr, *w0 = nullptr;
    kq_point* v = nullptr;
    // Vertical writing needs three arrays: w2 for the vertical advance, w0 for the horizontal
    // width from which the default origin follows, and v for the origin itself.
    ASSERT_EQ(pdf_obtain_cidfont_widths_arrays(pdev, f, 1, &w2, &w0, &v), 0);
    // Vertical use has its own bit array, one bit per CID, so 16 CIDs take 2 bytes. It is cleared
    // before bits are set because the allocation is not relied on to be zero.
    f->u.cidfont.used2 = static_cast<std::uint8_t*>(kq_alloc_bytes(env.mem(), 2, "pdf_font_cidfont_alloc"));
    ASSERT_NE(f->u.cidfont.used2, nullptr);
    std::memset(f->u.cidfont.used2, 0, 2);
    // CIDs 1 and 2 have the default metrics (origin at half the width,
    // y 880); CID 3 a different origin; CID 4 continues its run.
    for (int c = 1; c <= 4; ++c) {
        pfwt_set_used(f->u.cidfont.used2, c);
        w0[c] = 1000;
        w2[c] = -1000;
        v[c] = {500, 880};
    }
    v[3] = {300, 880};
    // DW2 gives the origin's y and then the advance; an entry of W2 gives the advance and then the
    // origin's x and y. CID 3 is listed for its x of 300, and CID 4 follows although its numbers
    // are the defaults.
    EXPECT_EQ(captured([&] { EXPECT_EQ(pdf_write_CIDFont_widths(pdev, f, 1), 0); }),
              "/DW2 [880 -1000]\n/W2[3[-1000 300 880\n-1000 500 880]]\n");
}

// A code that is a multiple of 16 starts a new line and other codes follow a space. Hence 32 opens
// with a line break, while 15 stays on the first line and 16 moves to the next.
TEST_F(PdfFontWrite, SimpleWidthsLines) {
    double widths[256] = {};
    widths[15] = 1;
    widths[16] = 2;
    widths[17] = 333.333;
    widths[32] = 278;
    widths[33] = 12.345;
    struct row {
        int first, last;
        const char* expect;
    };
    // The last row is a font with no code used: first 256 and last -1 mark an empty range, which
    // is written as the single code 0 with width 0 so that the array is not empty. The other rows
    // also show the rounding, 333.333 to 333 and 12.345 to 12.3.
    const row rows[] = {
        {32, 33, "/FirstChar 32/LastChar 33/Widths[\n278 12.3]\n"},
        {15, 17, "/FirstChar 15/LastChar 17/Widths[ 1\n2 333]\n"},
        {256, -1, "/FirstChar 0/LastChar 0/Widths[\n0]\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expect);
        EXPECT_EQ(captured([&] { EXPECT_EQ(pdf_write_Widths(pdev, r.first, r.last, widths), 0); }), r.expect);
    }
}

TEST_F(PdfFontWrite, DifferencesRunsAndEncodingReference) {
    pdf_font_resource_t* f = nullptr;
    ASSERT_EQ(font_resource_encoded_alloc(pdev, &f, ++rid, ft_encrypted, pdf_write_contents_simple), 0);
    // The encoding elements below point into these strings, so the vector must be complete before
    // the first element is filled and must live until the document is closed.
    std::vector<std::string> names;
    for (int c = 32; c < 52; ++c) names.push_back("n" + std::to_string(c));
    names.push_back("x~KQ~1");
    for (int c = 32; c < 52; ++c) {
        pdf_encoding_element_t& e = f->u.simple.Encoding[c];
        const std::string& n = names[static_cast<std::size_t>(c - 32)];
        e = {kq_c_min_std_encoding_glyph, {reinterpret_cast<const std::uint8_t*>(n.data()),
                                           static_cast<std::uint32_t>(n.size())}, true};
        pfwt_set_used(f->used, c);
        f->Widths[c] = 500;
    }
    // An extension glyph's name is cut at its marker.
    f->u.simple.Encoding[60] = {kq_c_min_std_encoding_glyph,
                                {reinterpret_cast<const std::uint8_t*>(names.back().data()), 6}, true};
    f->u.simple.FirstChar = 32;
    f->u.simple.LastChar = 60;
    f->u.simple.BaseEncoding = ENCODING_INDEX_WINANSI;
    // Only fonts with an object number are written at the close; without this call the dictionary
    // would not be in the file.
    ASSERT_EQ(pdf_assign_font_object_id(pdev, f), 0);
    const std::int64_t id = pdf_font_id(f);
    // A second font whose codes are those of its base encoding: a name only.
    pdf_font_resource_t* g = nullptr;
    ASSERT_EQ(font_resource_encoded_alloc(pdev, &g, ++rid, ft_encrypted, pdf_write_contents_simple), 0);
    g->u.simple.BaseEncoding = ENCODING_INDEX_WINANSI;
    static const std::uint8_t A[] = "A";
    // The glyph is taken from the base encoding itself, so code 65 does not count as different and
    // the search runs through to 256, its value for no difference.
    g->u.simple.Encoding[65] = {kq_c_known_encode(65, ENCODING_INDEX_WINANSI), {A, 1}, false};
    EXPECT_EQ(pdf_different_encoding_index(g, 0), 256);
    ASSERT_EQ(pdf_assign_font_object_id(pdev, g), 0);
    const std::int64_t gid = pdf_font_id(g);

    const std::string pdf = close_and_read();
    const std::string dict = pfwt_object(pdf, id);
    ASSERT_FALSE(dict.empty());
    EXPECT_NE(dict.find("/Type/Font\n/FirstChar 32/LastChar 60/Widths[\n500"), std::string::npos) << dict;
    const std::size_t at = dict.find("/Encoding ");
    ASSERT_NE(at, std::string::npos) << dict;
    // "/Encoding " is 10 characters long, and the number parser stops at the space before "0 R".
    const std::int64_t enc_id = std::stoll(dict.substr(at + 10));
    EXPECT_NE(dict.find("/Subtype/Type1>>"), std::string::npos) << dict;
    std::string names_text;
    // The names run on without repeating the code. The line breaks before 48, the next multiple of
    // 16 after 32.
    for (int c = 32; c < 52; ++c) names_text += (c == 48 ? "\n/n" : "/n") + std::to_string(c);
    EXPECT_EQ(pfwt_object(pdf, enc_id),
              "<</Type/Encoding/BaseEncoding/WinAnsiEncoding/Differences[\n32" + names_text + "\n60/x]>>\n");
    const std::string plain = pfwt_object(pdf, gid);
    EXPECT_NE(plain.find("/Encoding/WinAnsiEncoding/Subtype/Type1>>"), std::string::npos) << plain;
    if (testing::pdft_have("qpdf")) {
        const auto check = testing::pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
    }
}

// Checks the three outcomes for CIDToGIDMap: a name when the used CIDs map to themselves, a stream
// when one does not, and no entry when the font is not embedded. The three fonts go into one
// document and are told apart by number.
TEST_F(PdfFontWrite, CidToGidMapByEmbeddingAndMapping) {
    struct row {
        const char* what;
        int embed;
        bool identity;
    };
    const row rows[] = {
        {"embedded, identity", 1, true},
        {"embedded, mapped", 1, false},
        {"not embedded", 0, true},
    };
    std::int64_t ids[3];
    for (int i = 0; i < 3; ++i) {
        pdf_font_resource_t* f = cidfont(8);
        ASSERT_NE(f, nullptr);
        f->FontDescriptor = descriptor(rows[i].embed);
        auto* map = static_cast<std::uint16_t*>(kq_alloc_bytes(env.mem(), 8 * sizeof(std::uint16_t), "CIDToGIDMap"));
        for (int c = 0; c < 8; ++c) map[c] = static_cast<std::uint16_t>(c);
        // CID 7 is not used: its glyph does not matter.
        map[7] = 0x1234;
        // CID 2 is among the used CIDs 1 to 3, so this one entry is enough to stop the map from
        // counting as an identity.
        if (!rows[i].identity) map[2] = 0x0102;
        f->u.cidfont.CIDToGIDMap = map;
        for (int c = 1; c <= 3; ++c) {
            pfwt_set_used(f->used, c);
            f->Widths[c] = 600;
        }
        ASSERT_EQ(pdf_assign_font_object_id(pdev, f), 0);
        ids[i] = pdf_font_id(f);
    }
    const std::string pdf = close_and_read();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].what);
        const std::string dict = pfwt_object(pdf, ids[i]);
        ASSERT_FALSE(dict.empty());
        // The used CIDs share the width 600, which becomes DW, so no W array may stand between it
        // and Subtype.
        EXPECT_NE(dict.find("/DW 600\n/Subtype/CIDFontType2>>"), std::string::npos) << dict;
        const std::size_t at = dict.find("/CIDToGIDMap ");
        if (!rows[i].embed) {
            EXPECT_EQ(at, std::string::npos) << dict;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << dict;
        if (rows[i].identity) {
            // 23 characters cover the 13 of the key with its space, the 9 of "/Identity" and the
            // line break.
            EXPECT_EQ(dict.substr(at, 23), "/CIDToGIDMap /Identity\n");
            continue;
        }
        const std::int64_t map_id = std::stoll(dict.substr(at + 13));
        const std::string stream_obj = pfwt_object(pdf, map_id);
        const std::size_t data = stream_obj.find("stream\n");
        ASSERT_NE(data, std::string::npos) << stream_obj;
        // The data starts 7 characters on, after "stream" and its line break. Eight CIDs at two
        // bytes each make 16 bytes.
        const std::string bytes = stream_obj.substr(data + 7, 16);
        // Entries are stored high byte first, so CID 2 reads 01 02. The unused CID 7 keeps its 12
        // 34, as the table is written whole. The length is passed because the bytes contain zeros,
        // which would end a plain literal.
        EXPECT_EQ(bytes, std::string("\0\0\0\1\1\2\0\3\0\4\0\5\0\6\x12\x34", 16));
        EXPECT_NE(stream_obj.find("/Length 16"), std::string::npos) << stream_obj;
    }
}

TEST_F(PdfFontWrite, TypeZeroAndLevelOneNames) {
    pdf_font_resource_t* cid = cidfont(4, ft_CID_encrypted, false);
    ASSERT_NE(cid, nullptr);
    const kq_const_string cmap_name{reinterpret_cast<const std::uint8_t*>("Identity-H"), 10};
    pdf_font_resource_t* t0 = nullptr;
    ASSERT_EQ(pdf_font_type0_alloc(pdev, &t0, ++rid, cid, &cmap_name), 0);
    // The stored name carries its own slash, as it appears directly after "/Encoding " in the
    // dictionary.
    std::strcpy(t0->u.type0.Encoding_name, "/Identity-H");
    ASSERT_EQ(pdf_assign_font_object_id(pdev, t0), 0);
    // At this level the dictionaries also get a /Name entry built from R and the object number.
    // The level is read when the fonts are written, so it can be set at any point before the
    // close.
    pdev->CompatibilityLevel = 1.0;
    const std::int64_t id0 = pdf_font_id(t0), id1 = pdf_font_id(cid);
    const std::string pdf = close_and_read();
    // The descendant has no name of its own here: the Type 0 name is the CMap's.
    EXPECT_EQ(pfwt_object(pdf, id0), "<</BaseFont/-Identity-H/Type/Font/Name/R" + std::to_string(id0) + "\n/Encoding /Identity-H/DescendantFonts[" +
                                         std::to_string(id1) + " 0 R]/Subtype/Type0>>\n");
    // The descendant was made without a widths array and with no CID used; it still gets a DW, of
    // 0, and no W.
    EXPECT_EQ(pfwt_object(pdf, id1), "<</Type/Font/Name/R" + std::to_string(id1) + "\n/DW 0\n/Subtype/CIDFontType0>>\n");
}

// Writes one ordinary CMap and one ToUnicode map and compares their dictionaries. The ordinary one
// must describe itself with name, WMode and CIDSystemInfo, while the other keeps such entries out
// of its dictionary.
TEST_F(PdfFontWrite, CMapStreamsWithNamesOfAnyLength) {
    // A CMap name far beyond any fixed buffer, with characters a PDF name
    // must escape.
    std::string name = "Long(" + std::string(300, 'n') + ")-V";
    kq_cmap_t* cmap = nullptr;
    ASSERT_EQ(kq_cmap_identity_alloc(&cmap, 2, 2, 0, name.c_str(), 1, env.mem()), 0);
    pdf_resource_t* pres = nullptr;
    ASSERT_EQ(pdf_write_cmap(pdev, cmap, &pres, 0), 0);
    ASSERT_NE(pres, nullptr);
    EXPECT_EQ(pres->where_used, 0u);
    const std::int64_t id = pdf_resource_id(pres);
    // A ToUnicode map gets no CMap entries in its dictionary.
    kq_cmap_t* tu = nullptr;
    ASSERT_EQ(kq_cmap_ToUnicode_alloc(env.mem(), 0, 256, 1, &tu), 0);
    kq_cmap_ToUnicode_add_pair(tu, 65, 0x41);
    pdf_resource_t* tres = nullptr;
    ASSERT_EQ(pdf_cmap_alloc(pdev, tu, &tres, -1), 0);
    const std::int64_t tid = pdf_resource_id(tres);
    // Copied as a string because the resource is not to be read after the close.
    const std::string tname = tres->rname;
    const std::string pdf = close_and_read();
    kq_cmap_free(cmap);
    kq_cmap_free(tu);
    const std::string obj = pfwt_object(pdf, id);
    EXPECT_NE(obj.find("/CMapName/Long#28" + std::string(300, 'n') + "#29-V"), std::string::npos) << obj;
    EXPECT_NE(obj.find("/WMode 1"), std::string::npos) << obj;
    EXPECT_NE(obj.find("/CIDSystemInfo<<\n/Registry(Adobe)\n/Ordering(Identity)\n/Supplement 0\n>>\n"), std::string::npos)
        << obj;
    EXPECT_NE(obj.find("/Type/CMap"), std::string::npos) << obj;
    EXPECT_NE(obj.find("begincmap"), std::string::npos) << obj;
    const std::string tobj = pfwt_object(pdf, tid);
    // The dictionary is split from the stream body because the body has a /CMapName line of its
    // own, which would make the two checks below fail.
    const std::string tdict = tobj.substr(0, tobj.find("stream\n"));
    EXPECT_EQ(tdict.find("/CMapName"), std::string::npos) << tobj;
    EXPECT_EQ(tdict.find("/Type/CMap"), std::string::npos) << tobj;
    // A map without a name of its own is named after its resource.
    EXPECT_NE(tobj.find("/CMapName/" + tname + " def"), std::string::npos) << tobj;
    // One code is written as a range that starts and ends at 41 and maps to the two-byte value
    // 0041.
    EXPECT_NE(tobj.find("<41><41><0041>"), std::string::npos) << tobj;
    if (testing::pdft_have("qpdf")) {
        const auto check = testing::pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
    }
}

// Builds a Type 3 font as a list of glyph procedures with a resource dictionary, then checks the
// objects that come out of it. Codes 66 and 67 share the name alpha, which tests that CharProcs
// has one entry per name while Encoding still lists both codes.
TEST_F(PdfFontWrite, GlyphProcedureFontWithResourcesAndNamedCodes) {
    static const kq_struct_type_t st = kq_make_struct_type<pdf_char_proc_t>("pdf_char_proc_t");
    pdf_font_resource_t* f = nullptr;
    ASSERT_EQ(font_resource_encoded_alloc(pdev, &f, ++rid, ft_user_defined, pdf_write_contents_bitmap), 0);
    auto& t3 = f->u.simple.s.type3;
    t3.FontMatrix = {0.001, 0, 0, 0.001, 0, 0};
    t3.FontBBox = {{0, -10}, {500, 700}};
    cos_dict_t* res = cos_dict_alloc(pdev, "test resources");
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(cos_dict_put_c_strings(res, "/ProcSet", "[/PDF]"), 0);
    t3.Resources = res;
    static const std::uint8_t alpha[] = "alpha", A[] = "A";
    const struct {
        int code;
        const std::uint8_t* name;
        std::uint32_t size;
        bool duplicate;
    } glyphs[] = {{65, A, 1, false}, {66, alpha, 5, false}, {67, alpha, 5, true}};
    // Sized once at the start: the font's list holds pointers to these elements, which growing the
    // vector would leave dangling.
    std::vector<pdf_char_proc_ownership_t> owners(3);
    std::int64_t proc_ids[3];
    for (int i = 0; i < 3; ++i) {
        pdf_resource_t* pres = nullptr;
        ASSERT_EQ(pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rt_char_proc, 0), &st, &pres, 0), 0);
        // The new object has to become a stream before bytes can be added to it.
        ASSERT_EQ(cos_become(pres->object, &cos_stream_procs), 0);
        static const std::uint8_t proc[] = "500 0 d0\n";
        // One less than the array size, so that the terminating zero does not get into the
        // procedure.
        ASSERT_EQ(cos_stream_add_bytes(pres->object, proc, sizeof proc - 1), 0);
        proc_ids[i] = pdf_resource_id(pres);
        pdf_char_proc_ownership_t& o = owners[static_cast<std::size_t>(i)];
        o.char_proc = reinterpret_cast<pdf_char_proc_t*>(pres);
        o.font = f;
        o.char_code = static_cast<kq_char>(glyphs[i].code);
        o.char_name = {glyphs[i].name, glyphs[i].size};
        o.duplicate_char_name = glyphs[i].duplicate;
        o.char_next = t3.char_procs;
        // Each record goes to the head, so the list ends up as 67, 66, 65. 67 is marked as a
        // duplicate and passed over, which is why alpha refers to proc_ids[1] and stands before A.
        t3.char_procs = &o;
        f->u.simple.Encoding[glyphs[i].code] = {kq_c_name_glyph(glyphs[i].name, glyphs[i].size),
                                                {glyphs[i].name, glyphs[i].size}, false};
        pfwt_set_used(f->used, glyphs[i].code);
        f->Widths[glyphs[i].code] = 500;
    }
    f->u.simple.FirstChar = 65;
    f->u.simple.LastChar = 67;
    ASSERT_EQ(pdf_assign_font_object_id(pdev, f), 0);
    const std::int64_t id = pdf_font_id(f);
    // This step writes the fonts while the device stays open, so that the number given to the
    // resource dictionary can be read from `res` before it is freed.
    ASSERT_EQ(pdf_close_text_document(pdev), 0);
    const std::int64_t res_id = res->object_number;
    EXPECT_GT(res_id, 0);
    // The resources belong to the font's maker.
    t3.Resources = nullptr;
    cos_free(res, "test resources");
    const std::string pdf = close_and_read();
    const std::string dict = pfwt_object(pdf, id);
    const std::size_t enc = dict.find("/Encoding ");
    ASSERT_NE(enc, std::string::npos) << dict;
    const std::int64_t enc_id = std::stoll(dict.substr(enc + 10));
    // The newest procedure first; a duplicate name is listed once.
    EXPECT_EQ(dict, "<</Type/Font\n/Resources " + std::to_string(res_id) + " 0 R\n/Encoding " + std::to_string(enc_id) +
                        " 0 R/CharProcs <</alpha " + std::to_string(proc_ids[1]) + " 0 R\n/A " +
                        std::to_string(proc_ids[0]) + " 0 R\n>>/FontMatrix[0.001 0 0 0.001 0 0]"
                        "/FontBBox[0 -10 500 700]/FirstChar 65/LastChar 67/Widths[ 500 500 500]\n/Subtype/Type3>>\n");
    // Used codes with names are listed even where they match no base encoding.
    EXPECT_EQ(pfwt_object(pdf, enc_id), "<</Type/Encoding/Differences[\n65/A/alpha/alpha]>>\n");
    EXPECT_EQ(pfwt_object(pdf, res_id), "<</ProcSet [/PDF]>>");
    // The procedure behind the duplicate name is still written as an object, although CharProcs
    // does not refer to it.
    for (const std::int64_t p : proc_ids) {
        EXPECT_NE(pfwt_object(pdf, p).find("stream\n500 0 d0\n"), std::string::npos) << p;
    }
}

TEST(PdfFontToUnicode, DecisionByKindAndGlyphNames) {
    // The Latin names are known to readers; "uni20AC" and a glyph index are not.
    EXPECT_EQ(kq_c_pdf_glyph_type(static_cast<std::uint32_t>(kq_c_name_glyph(reinterpret_cast<const std::uint8_t*>("A"), 1) -
                                                             kq_c_min_std_encoding_glyph)),
              3);
    EXPECT_EQ(kq_c_pdf_glyph_type(21895), 0);
    pdf_encoding_element_t enc[256];
    for (auto& e : enc) e = {kq_no_glyph, {}, false};
    pdf_font_resource_t f{};
    f.u.simple.Encoding = enc;
    static const std::uint8_t A[] = "A", euro[] = "uni20AC", sym[] = "summation";
    struct row {
        const char* what;
        int FontType;
        kq_glyph glyph;
        const std::uint8_t* name;
        bool with_encoding;
        bool expect;
    };
    const kq_glyph known_A = kq_c_name_glyph(A, 1);
    // Glyph 5 stands for a glyph that does not itself carry a known name, so the name string
    // decides: A is found and needs no map, uni20AC is not found, and summation is found but lies
    // outside the set readers know.
    const row rows[] = {
        {"TrueType always", ft_TrueType, known_A, A, true, true},
        {"Type 0 always", ft_composite, kq_no_glyph, nullptr, false, true},
        {"Type 1 with known names", ft_encrypted, known_A, A, true, false},
        {"Type 1 glyph found by its name", ft_encrypted, 5, A, true, false},
        {"Type 1 with an unknown name", ft_encrypted, 5, euro, true, true},
        {"Type 1 with a known name outside the Latin set", ft_encrypted, 5, sym, true, true},
        {"Type 3 without encoding", ft_user_defined, kq_no_glyph, nullptr, false, true},
        {"Type 3 with known names", ft_user_defined, known_A, A, true, false},
        {"CIDFont never", ft_CID_TrueType, kq_no_glyph, nullptr, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        f.FontType = r.FontType;
        f.u.simple.Encoding = r.with_encoding ? enc : nullptr;
        // Only code 65 changes from row to row and the other codes stay without a glyph, so this
        // element alone decides. The length is 0 for a missing name because strlen must not be
        // given a null pointer.
        enc[65] = {r.glyph, {r.name, r.name ? static_cast<std::uint32_t>(std::strlen(reinterpret_cast<const char*>(r.name))) : 0},
                   false};
        EXPECT_EQ(pdf_font_needs_ToUnicode(&f), r.expect);
    }
}

}  // namespace
}  // namespace corvane
