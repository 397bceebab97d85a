// Composite-font text on the PDF writer: the Encoding a Type 0 resource gets
// from its CMap, runs of composite fonts without CMaps, CIDs of a CIDFont
// (widths, glyph index map, used sets), glyphs missing from the font and
// strings that end inside a code.  The CIDFont is the resident Liberation
// Sans as a CIDFontType 2 font (CID = glyph index).
#include "base/devices/pdf/pdf_text_cid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/pdf_text_encode_test_support.h"
#include "base/font/cid_font.h"
#include "base/font/cmap.h"
#include "base/font/type0.h"
#include "base/path/path_construct.h"

namespace corvane::testing {
namespace {

const char* const ptc_liberation = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";

// The CID a test declares missing from the font, else -1.
int ptc_missing_cid = -1;
int ptc_cid_map_with_hole(kq_font_cid2* font, kq_glyph glyph) {
    if (static_cast<int>(glyph - kq_min_cid_glyph) == ptc_missing_cid) return kq_error_rangecheck;
    return identity_CIDMap_proc(font, glyph);
}

class pdf_text_cid_test : public pdf_text_encode_fixture {
protected:
    void SetUp() override {
        pdf_text_encode_fixture::SetUp();
        ptc_missing_cid = -1;
        tt = resident_truetype(ptc_liberation, "LiberationSans");
        if (!tt) GTEST_SKIP() << "Liberation Sans is not installed";
        ASSERT_EQ(kq_cmap_from_type42_cmap(&unicode, tt, 0, env.mem()), 0);
    }
    void TearDown() override {
        finish();
        for (kq_font_type0* w : wrappers) {
            kq_cmap_free(const_cast<kq_cmap_t*>(w->CMap));
            kq_free_object(env.mem(), w->Encoding, "test");
            kq_free_object(env.mem(), w->FDepVector, "test");
            kq_free_object(env.mem(), w, "test");
        }
        wrappers.clear();
        for (kq_font* f : cids) kq_free_object(env.mem(), f, "test");
        cids.clear();
        for (kq_font* f : composites) kq_free_object(env.mem(), f, "test");
        composites.clear();
        if (unicode) kq_cmap_free(unicode);
        unicode = nullptr;
        ptc_missing_cid = -1;
        pdf_text_encode_fixture::TearDown();
    }

    // The glyph index (= CID) of a character.
    unsigned gid(unsigned u) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
        const kq_const_string str{b, 2};
        std::uint32_t index = 0, fidx = 0;
        kq_char chr = 0;
        kq_glyph glyph = kq_no_glyph;
        EXPECT_EQ(kq_cmap_decode_next(unicode, &str, &index, &fidx, &chr, &glyph), 0);
        return static_cast<unsigned>(glyph - kq_min_cid_glyph);
    }
    kq_font_cid2* cid_font(int wmode) {
        kq_font_cid2* c = nullptr;
        EXPECT_EQ(kq_font_cid2_from_type42(&c, tt, wmode, env.mem()), 0);
        if (c) {
            // 12 points, as the simple-font tests show their font.
            c->FontMatrix = {12, 0, 0, 12, 0, 0};
            cids.push_back(c);
        }
        return c;
    }
    kq_font_type0* wrap(kq_font_cid2* c, kq_cmap_t* cmap) {
        kq_font_type0* w = nullptr;
        EXPECT_EQ(type0_from_cidfont_cmap(&w, c, cmap, cmap->WMode, nullptr, env.mem()), 0);
        if (w) wrappers.push_back(w);
        return w;
    }
    kq_font_type0* identity_wrap(kq_font_cid2* c, int wmode) {
        kq_font_type0* w = nullptr;
        EXPECT_EQ(kq_font_type0_from_cidfont(&w, c, wmode, nullptr, env.mem()), 0);
        if (w) wrappers.push_back(w);
        return w;
    }
    // A 2-byte CMap of the given name mapping U+0041..U+005A to the glyph
    // indices of A..Z (consecutive in the font).
    kq_cmap_t* named_cmap(const char* name, int wmode) {
        kq_cmap_t* c = nullptr;
        EXPECT_EQ(kq_cmap_adobe1_alloc(&c, wmode, reinterpret_cast<const std::uint8_t*>(name),
                                       static_cast<std::uint32_t>(std::strlen(name)), 1, 1, 1, 4, 2,
                                       &kq_cid_system_info_identity, env.mem()),
                  0);
        if (!c) return nullptr;
        auto* a = static_cast<kq_cmap_adobe1_t*>(c);
        a->code_space_ranges[0] = {{0, 0}, {0xff, 0xff}, 2};
        const std::uint8_t keys[4] = {0x00, 0x41, 0x00, 0x5a};
        std::memcpy(a->keys_storage, keys, 4);
        const unsigned first = gid('A');
        EXPECT_EQ(gid('Z'), first + 25) << "A..Z are consecutive glyphs";
        a->values_storage[0] = static_cast<std::uint8_t>(first >> 8);
        a->values_storage[1] = static_cast<std::uint8_t>(first);
        kx_cmap_lookup_range_t& l = a->def_lookups[0];
        l.num_entries = 1;
        l.key_size = 2;
        l.key_is_range = 1;
        l.value_type = CODE_VALUE_CID;
        l.value_size = 2;
        return c;
    }

    // Runs one text operation of `root` through a processor; the enumerator
    // as it ended in *out.
    int run(int (*proc)(kq_text_enum_t*, void*, std::uint32_t), kq_font* root, const kq_text_params_t& t,
            pdf_text_enum_t* out = nullptr) {
        EXPECT_EQ(kq_moveto(pgs, 72, 720), 0);
        pdf_text_enum_t e{};
        EXPECT_EQ(kq_text_enum_init(&e, &pdf_text_encode_test_procs, pdev, pgs, &t, root, pgs->path, nullptr,
                                    pgs->clip_path, env.mem()),
                  0);
        e.outchar = -1;
        std::vector<std::uint8_t> buf(16 * (t.size + 1) + 16);
        const int code = proc(&e, buf.data(), static_cast<std::uint32_t>(buf.size()));
        if (out) *out = e;
        pdf_free_text_glyphs_table(env.mem(), e.cgp);
        kx_default_text_release(&e, "test");
        return code;
    }
    int show_bytes(int (*proc)(kq_text_enum_t*, void*, std::uint32_t), kq_font* root,
                   const std::vector<std::uint8_t>& s, pdf_text_enum_t* out = nullptr) {
        kq_text_params_t t{};
        t.operation = TEXT_FROM_STRING | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
        t.data.bytes = s.data();
        t.size = static_cast<std::uint32_t>(s.size());
        return run(proc, root, t, out);
    }
    int show_cids(kq_font* f, const std::vector<unsigned>& cids_shown, pdf_text_enum_t* out = nullptr) {
        std::vector<kq_glyph> g;
        for (unsigned c : cids_shown) g.push_back(kq_min_cid_glyph + c);
        kq_text_params_t t{};
        t.operation = TEXT_FROM_GLYPHS | TEXT_DO_DRAW | TEXT_RETURN_WIDTH;
        t.data.glyphs = g.data();
        t.size = static_cast<std::uint32_t>(g.size());
        return run(process_cid_text, f, t, out);
    }
    // UTF-16BE bytes of ASCII text.
    static std::vector<std::uint8_t> utf16(const std::string& s) {
        std::vector<std::uint8_t> b;
        for (unsigned char c : s) {
            b.push_back(0);
            b.push_back(c);
        }
        return b;
    }
    pdf_font_resource_t* cid_resource(kq_font* f) {
        pdf_font_resource_t* r = nullptr;
        EXPECT_EQ(pdf_attached_font_resource(pdev, f, &r, nullptr, nullptr, nullptr, nullptr), 0);
        return r;
    }
    static bool used(const std::uint8_t* bits, unsigned n) { return (bits[n >> 3] & (0x80 >> (n & 7))) != 0; }

    // Closes the document; its text.
    std::string close_and_read() {
        const std::string file = pdev->output_file_name;
        finish();
        return pdft_slurp(file);
    }
    // The dictionary of the CIDFont in the document: from "/Type/Font" to
    // "/Subtype/CIDFontType2".
    static std::string cidfont_dict(const std::string& pdf) {
        const std::size_t end = pdf.find("/Subtype/CIDFontType2");
        if (end == std::string::npos) return {};
        const std::size_t begin = pdf.rfind(" obj", end);
        return pdf.substr(begin, end - begin);
    }

    kq_font_type42* tt = nullptr;
    kq_cmap_t* unicode = nullptr;
    std::vector<kq_font*> cids;
    std::vector<kq_font*> composites;
    std::vector<kq_font_type0*> wrappers;
};

// The Encoding of a Type 0 resource by its CMap and the document's level:
// the predefined names each level may name, identities by writing mode,
// and any other CMap as one stream per CMap (two resources share it).
TEST_F(pdf_text_cid_test, encoding_of_a_cmap_by_compatibility_level) {
    struct row {
        const char* cmap;
        double level;
        const char* encoding;   // none: a reference to a CMap stream
    };
    const row rows[] = {
        {"UniJIS-UCS2-H", 1.3, "/UniJIS-UCS2-H"}, {"UniJIS-UCS2-H", 1.2, nullptr},
        {"UniJIS-UTF16-H", 1.4, nullptr},         {"UniJIS-UTF16-H", 1.5, "/UniJIS-UTF16-H"},
        {"GBK2K-V", 1.3, nullptr},                {"GBK2K-V", 1.4, "/GBK2K-V"},
        {"90ms-RKSJ-H", 1.2, "/90ms-RKSJ-H"},     {"Identity-V", 1.2, "/Identity-V"},
        {"Private-H", 1.7, nullptr},
    };
    reopen([](kx_device_pdf* d) { d->CompressFonts = 0; });
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(show_cids(c, {gid('A')}), 0);
    pdf_font_resource_t* cf = cid_resource(c);
    ASSERT_NE(cf, nullptr);
    std::vector<std::string> references;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cmap) + " at " + std::to_string(r.level));
        kq_cmap_t* cmap = named_cmap(r.cmap, 0);
        ASSERT_NE(cmap, nullptr);
        const kq_const_string name = cmap->CMapName;
        pdf_font_resource_t* t0 = nullptr;
        ASSERT_EQ(pdf_font_type0_alloc(pdev, &t0, cf->common.rid + 1, cf, &name), 0);
        pdev->CompatibilityLevel = r.level;
        ASSERT_EQ(pdf_type0_set_encoding(pdev, t0, cmap, 0), 0);
        const std::string enc = t0->u.type0.Encoding_name;
        if (r.encoding) {
            EXPECT_EQ(enc, r.encoding);
            EXPECT_EQ(t0->u.type0.cmap_is_standard, 1);
        } else {
            EXPECT_TRUE(std::regex_match(enc, std::regex("[1-9][0-9]* 0 R"))) << enc;
            // Another resource over the same CMap names the same stream.
            pdf_font_resource_t* again = nullptr;
            ASSERT_EQ(pdf_font_type0_alloc(pdev, &again, cf->common.rid + 1, cf, &name), 0);
            ASSERT_EQ(pdf_type0_set_encoding(pdev, again, cmap, 0), 0);
            EXPECT_EQ(std::string(again->u.type0.Encoding_name), enc);
            references.push_back(enc);
        }
        // The resource keeps its own copy of the name.
        ASSERT_TRUE(t0->u.type0.CMapName_owned);
        EXPECT_NE(t0->u.type0.CMapName.data, name.data);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t0->u.type0.CMapName.data), t0->u.type0.CMapName.size),
                  r.cmap);
        kq_cmap_free(cmap);
    }
    ASSERT_EQ(references.size(), 4u);
    const std::string pdf = close_and_read();
    // Each embedded CMap is a stream of its own named after the CMap.
    for (const std::string& ref : references) {
        const std::string head = "\n" + ref.substr(0, ref.size() - 1) + "obj\n";
        const std::size_t at = pdf.find(head);
        ASSERT_NE(at, std::string::npos) << ref;
        const std::string obj = pdf.substr(at, pdf.find("endobj", at) - at);
        EXPECT_NE(obj.find("/Type/CMap"), std::string::npos) << obj;
        EXPECT_NE(obj.find("begincidrange"), std::string::npos) << obj;
    }
}

// A CMap named UniJIS-UCS2-H shown at level 1.3: the Type 0 font names it,
// the CIDFont gets the widths, glyph indices and used bits of the CIDs.
TEST_F(pdf_text_cid_test, named_cmap_text_fills_the_cidfont) {
    reopen([](kx_device_pdf* d) { d->CompatibilityLevel = 1.3; });
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    kq_cmap_t* cmap = named_cmap("UniJIS-UCS2-H", 0);
    ASSERT_NE(cmap, nullptr);
    kq_font_type0* root = wrap(c, cmap);
    ASSERT_NE(root, nullptr);
    pdf_text_enum_t e{};
    ASSERT_EQ(show_bytes(process_cmap_text, root, utf16("CAB"), &e), 0);
    EXPECT_EQ(e.index, 6u);
    const std::string text = written();
    EXPECT_EQ(count_of(text, "Tf"), 1) << text;
    EXPECT_NE(text.find("Tj"), std::string::npos) << text;
    pdf_font_resource_t* cf = cid_resource(c);
    ASSERT_NE(cf, nullptr);
    pdf_font_resource_t* t0 = cf->u.cidfont.parent;
    ASSERT_NE(t0, nullptr);
    EXPECT_EQ(std::string(t0->u.type0.Encoding_name), "/UniJIS-UCS2-H");
    for (char ch : std::string("ABC")) {
        const unsigned g = gid(static_cast<unsigned>(ch));
        SCOPED_TRACE(ch);
        ASSERT_LT(static_cast<int>(g), cf->count);
        EXPECT_TRUE(used(cf->used, g));
        EXPECT_EQ(cf->u.cidfont.CIDToGIDMap[g], g);
        kq_glyph_info_t info{};
        ASSERT_EQ(tt->procs.glyph_info(tt, kq_min_glyph_index + g, nullptr, GLYPH_INFO_WIDTH0, &info), 0);
        EXPECT_NEAR(cf->Widths[g], info.width[0].x * 1000, 0.5);
    }
    // The returned width is the three advances at 12 points.
    double advance = 0;
    for (char ch : std::string("ABC")) advance += cf->Widths[gid(static_cast<unsigned>(ch))] * 12 / 1000;
    EXPECT_NEAR(e.returned.total_width.x, advance, 0.01);
    const std::string pdf = close_and_read();
    EXPECT_NE(pdf.find("/Encoding /UniJIS-UCS2-H"), std::string::npos);
    EXPECT_TRUE(std::regex_search(pdf, std::regex("/BaseFont/[A-Z]{6}\\+LiberationSans-UniJIS-UCS2-H")));
}

// CIDs shown directly go through an identity CMap of the font's writing
// mode; a vertical font gets vertical widths too.
TEST_F(pdf_text_cid_test, cid_text_uses_the_identity_of_its_writing_mode) {
    for (int wmode = 0; wmode < 2; ++wmode) {
        SCOPED_TRACE(wmode);
        reopen();
        kq_font_cid2* c = cid_font(wmode);
        ASSERT_NE(c, nullptr);
        pdf_text_enum_t e{};
        ASSERT_EQ(show_cids(c, {gid('H'), gid('i')}, &e), 0);
        EXPECT_EQ(e.index, 2u);
        EXPECT_EQ(e.current_font, c);
        pdf_font_resource_t* cf = cid_resource(c);
        ASSERT_NE(cf, nullptr);
        ASSERT_NE(cf->u.cidfont.parent, nullptr);
        EXPECT_EQ(std::string(cf->u.cidfont.parent->u.type0.Encoding_name), wmode ? "/Identity-V" : "/Identity-H");
        EXPECT_EQ(cf->u.cidfont.Widths2 != nullptr, wmode == 1);
        if (wmode) {
            EXPECT_TRUE(used(cf->u.cidfont.used2, gid('H')));
        }
        // A later operation with the font goes to the same resources.
        ASSERT_EQ(show_cids(c, {gid('o'), gid('H')}), 0);
        EXPECT_EQ(cid_resource(c), cf);
        const std::string pdf = close_and_read();
        EXPECT_NE(pdf.find(wmode ? "/Encoding /Identity-V" : "/Encoding /Identity-H"), std::string::npos);
        EXPECT_EQ(cidfont_dict(pdf).find("/W2") != std::string::npos, wmode == 1) << cidfont_dict(pdf);
    }
}

// Glyphs that are no CIDs, or CIDs past 65535, are refused before anything
// is written.
TEST_F(pdf_text_cid_test, cid_text_refuses_other_glyphs) {
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    const kq_glyph bad[] = {kq_min_glyph_index + 3, kq_min_cid_glyph + 65536, kq_no_glyph, 65};
    for (kq_glyph g : bad) {
        kq_text_params_t t{};
        t.operation = TEXT_FROM_GLYPHS | TEXT_DO_DRAW;
        t.data.glyphs = &g;
        t.size = 1;
        EXPECT_EQ(run(process_cid_text, c, t), kq_error_rangecheck) << std::hex << g;
    }
    EXPECT_EQ(cid_resource(c), nullptr);
}

// A composite font whose descendants alternate: one run (one font
// selection) per change, the runs in order, the index past the text.
TEST_F(pdf_text_cid_test, alternating_descendants_give_one_run_per_change) {
    kq_font_procs procs = kq_font_procs_default;
    procs.init_fstack = kq_type0_init_fstack;
    procs.next_char_glyph = kq_type0_next_char_glyph;
    kq_font* f = kq_font_alloc(env.mem(), &st_kq_font_type0, &procs, font_dir, "test composite");
    ASSERT_NE(f, nullptr);
    composites.push_back(f);
    auto* t0 = static_cast<kq_font_type0*>(f);
    static std::uint32_t encoding[2] = {0, 1};
    kq_font* fdep[2] = {font, tt};
    tt->FontMatrix = {12, 0, 0, 12, 0, 0};
    t0->FontType = ft_composite;
    t0->FontMatrix = {1, 0, 0, 1, 0, 0};
    t0->FMapType = fmap_8_8;
    t0->Encoding = encoding;
    t0->encoding_size = 2;
    t0->FDepVector = fdep;
    t0->fdep_size = 2;
    pdf_text_enum_t e{};
    const std::vector<std::uint8_t> s = {0, 'A', 0, 'B', 1, 'C', 1, 'D', 0, 'E'};
    ASSERT_EQ(show_bytes(process_composite_text, f, s, &e), 0);
    EXPECT_EQ(e.index, 10u);
    EXPECT_EQ(e.current_font, f);
    const std::string text = written();
    EXPECT_EQ(count_of(text, "Tf"), 3) << text;
    const std::size_t ab = text.find("AB"), cd = text.find("CD"), last = text.rfind("(E)");
    EXPECT_NE(ab, std::string::npos) << text;
    EXPECT_NE(cd, std::string::npos) << text;
    EXPECT_NE(last, std::string::npos) << text;
    EXPECT_LT(ab, cd);
    EXPECT_LT(cd, last);
    // A code above 255 for a descendant cannot be shown as a simple string.
    t0->FMapType = fmap_SubsVector;
    static const std::uint8_t subs[4] = {0x04, 0x00, 0x04, 0x00};
    t0->SubsVector = {subs, 4};
    t0->subs_size = 2;
    t0->subs_width = 2;
    EXPECT_EQ(show_bytes(process_composite_text, f, {0x02, 0x10}), kq_error_rangecheck);
}

// The writer takes a charpath of a composite font without a CMap only when
// its text meets a Type 3 descendant (the glyphs are then replayed under
// its enumerator); other composite charpaths go to the default machinery.
TEST_F(pdf_text_cid_test, a_composite_charpath_meeting_type3_stays_with_the_writer) {
    kq_font* type3 = static_cast<kq_font*>(
        kq_font_base_alloc(env.mem(), &st_kq_font_base, &kq_font_procs_default, font_dir, "test type 3"));
    ASSERT_NE(type3, nullptr);
    composites.push_back(type3);
    type3->FontType = ft_user_defined;
    kq_font_procs procs = kq_font_procs_default;
    procs.init_fstack = kq_type0_init_fstack;
    procs.next_char_glyph = kq_type0_next_char_glyph;
    kq_font* f = kq_font_alloc(env.mem(), &st_kq_font_type0, &procs, font_dir, "test composite");
    ASSERT_NE(f, nullptr);
    composites.push_back(f);
    auto* t0 = static_cast<kq_font_type0*>(f);
    static std::uint32_t encoding[2] = {0, 1};
    kq_font* fdep[2] = {font, type3};
    t0->FontType = ft_composite;
    t0->FontMatrix = {1, 0, 0, 1, 0, 0};
    t0->FMapType = fmap_8_8;
    t0->Encoding = encoding;
    t0->encoding_size = 2;
    t0->FDepVector = fdep;
    t0->fdep_size = 2;
    ASSERT_EQ(kq_moveto(pgs, 72, 720), 0);
    struct row {
        std::vector<std::uint8_t> text;
        std::uint32_t operation;
        bool meets;    // the walk meets the Type 3 descendant
        bool writer;   // the writer's enumerator runs the operation
    };
    const row rows[] = {
        {{0, 'A', 1, 'B'}, TEXT_DO_TRUE_CHARPATH, true, true},
        {{1, 'B'}, TEXT_DO_FALSE_CHARPATH, true, true},
        {{0, 'A', 0, 'B'}, TEXT_DO_TRUE_CHARPATH, false, false},
        {{0, 'A', 1}, TEXT_DO_TRUE_CHARPATH, false, false},   // cut before the Type 3 character
        {{0, 'A', 0, 'B'}, TEXT_DO_DRAW, false, true},        // drawn text is the writer's anyway
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.text.size() << " bytes, operation " << std::hex << r.operation);
        kq_text_params_t t{};
        t.operation = TEXT_FROM_STRING | r.operation;
        t.data.bytes = r.text.data();
        t.size = static_cast<std::uint32_t>(r.text.size());
        EXPECT_EQ(pdf_composite_meets_type3(&t, f), r.meets);
        ASSERT_EQ(kq_setfont(pgs, f), 0);
        kq_text_enum_t* pte = nullptr;
        ASSERT_EQ(kq_text_begin(pgs, &t, env.mem(), &pte), 0);
        EXPECT_EQ(pte->procs == &pdf_text_procs, r.writer);
        kq_text_release(pte, "test");
    }
}

// A CMap font over a Type 1 font and a CIDFont: runs of the Type 1 font
// are shown as strings of its own resource, runs of the CIDFont in the Type
// 0 resource, one font selection per run.
TEST_F(pdf_text_cid_test, cmap_text_with_a_type1_descendant_shows_runs_of_each) {
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    static const char name[] = "Mixed-H";
    // One CIDSystemInfo per descendant.
    const kq_cid_system_info_t infos[2] = {kq_cid_system_info_identity, kq_cid_system_info_identity};
    kq_cmap_t* cmap = nullptr;
    ASSERT_EQ(kq_cmap_adobe1_alloc(&cmap, 0, reinterpret_cast<const std::uint8_t*>(name), 7, 2, 1, 2, 4, 2, infos,
                                   env.mem()),
              0);
    auto* a = static_cast<kq_cmap_adobe1_t*>(cmap);
    a->code_space_ranges[0] = {{0, 0}, {0xff, 0xff}, 2};
    // U+0041..U+0045: the Type 1 font (its encoding picks the glyph).
    const std::uint8_t keys0[4] = {0x00, 0x41, 0x00, 0x45};
    std::memcpy(a->keys_storage, keys0, 4);
    a->values_storage[0] = a->values_storage[1] = 0;
    kx_cmap_lookup_range_t& l0 = a->def_lookups[0];
    l0.num_entries = 1;
    l0.key_size = 2;
    l0.key_is_range = 1;
    l0.value_type = CODE_VALUE_CID;
    l0.value_size = 2;
    l0.font_index = 0;
    // U+0061..U+007A: the CIDFont's glyphs of a..z.
    static std::uint8_t keys1[4] = {0x00, 0x61, 0x00, 0x7a};
    static std::uint8_t values1[2];
    values1[0] = static_cast<std::uint8_t>(gid('a') >> 8);
    values1[1] = static_cast<std::uint8_t>(gid('a'));
    ASSERT_EQ(gid('z'), gid('a') + 25);
    kx_cmap_lookup_range_t& l1 = a->def_lookups[1];
    l1.num_entries = 1;
    l1.key_size = 2;
    l1.key_is_range = 1;
    l1.value_type = CODE_VALUE_CID;
    l1.value_size = 2;
    l1.keys = {keys1, 4};
    l1.values = {values1, 2};
    l1.font_index = 1;

    kq_font_procs procs = kq_font_procs_default;
    procs.init_fstack = kq_type0_init_fstack;
    procs.next_char_glyph = kq_type0_next_char_glyph;
    kq_font* f = kq_font_alloc(env.mem(), &st_kq_font_type0, &procs, font_dir, "test composite");
    ASSERT_NE(f, nullptr);
    composites.push_back(f);
    auto* t0 = static_cast<kq_font_type0*>(f);
    static std::uint32_t encoding[2] = {0, 1};
    kq_font* fdep[2] = {font, c};
    t0->FontType = ft_composite;
    t0->FontMatrix = {1, 0, 0, 1, 0, 0};
    t0->FMapType = fmap_CMap;
    t0->Encoding = encoding;
    t0->encoding_size = 2;
    t0->FDepVector = fdep;
    t0->fdep_size = 2;
    t0->CMap = cmap;

    pdf_text_enum_t e{};
    const int code = show_bytes(process_cmap_text, f, utf16("ABabC"), &e);
    kq_cmap_free(cmap);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(e.index, 10u);
    EXPECT_EQ(e.current_font, f);
    const std::string text = written();
    EXPECT_EQ(count_of(text, "Tf"), 3) << text;
    // The Type 1 resource holds A, B and C; the CIDFont a and b.
    pdf_font_resource_t* t1 = attached(font);
    ASSERT_NE(t1, nullptr);
    int type1_codes = 0;
    for (int ch = 0; ch < 256; ++ch) type1_codes += t1->u.simple.Encoding[ch].glyph != kq_no_glyph;
    EXPECT_EQ(type1_codes, 3);
    pdf_font_resource_t* cf = cid_resource(c);
    ASSERT_NE(cf, nullptr);
    EXPECT_TRUE(used(cf->used, gid('a')));
    EXPECT_TRUE(used(cf->used, gid('b')));
    EXPECT_FALSE(used(cf->used, gid('c')));
    // The text order: "AB", the two CIDs, "C".
    const std::size_t ab = text.find("AB"), last = text.rfind("(C)");
    EXPECT_NE(ab, std::string::npos) << text;
    EXPECT_NE(last, std::string::npos) << text;
    EXPECT_LT(ab, last);
}

// A CID whose glyph the font lacks: reported once however often it is
// shown, CID 0 used in its place, no width and no glyph index for it.  CIDs
// past the font's CIDCount are missing too and never index its arrays.
TEST_F(pdf_text_cid_test, missing_cids_are_reported_once_and_shown_as_cid_0) {
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    c->cidata.CIDMap_proc = ptc_cid_map_with_hole;
    const unsigned missing = gid('M');
    ptc_missing_cid = static_cast<int>(missing);
    const unsigned a = gid('A'), z = gid('z');
    env.clear_output();
    ASSERT_EQ(show_cids(c, {a, missing, missing, z, missing, missing, missing}), 0);
    const std::string message = "Missing glyph CID=" + std::to_string(missing) + ", glyph=" +
                                [&] {
                                    char b[8];
                                    std::snprintf(b, sizeof b, "%04x", missing);
                                    return std::string(b);
                                }() +
                                " in the font LiberationSans . The output PDF may fail with some viewers.\n";
    std::string err = env.take_err();
    EXPECT_EQ(count_of(err, message), 1) << err;
    // The text is written up to each missing glyph; what follows is placed
    // by a move, not by the viewer's (default) advance of the missing glyph.
    const std::string text = written();
    const std::size_t first_tj = text.find("Tj");
    ASSERT_NE(first_tj, std::string::npos) << text;
    EXPECT_NE(text.find("Td", first_tj), std::string::npos) << text;
    EXPECT_GE(count_of(text, "Tj"), 2) << text;
    pdf_font_resource_t* cf = cid_resource(c);
    ASSERT_NE(cf, nullptr);
    EXPECT_TRUE(used(cf->used, 0));
    EXPECT_TRUE(used(cf->used, a));
    EXPECT_TRUE(used(cf->used, z));
    EXPECT_FALSE(used(cf->used, missing));
    EXPECT_EQ(cf->Widths[missing], 0);
    EXPECT_EQ(cf->u.cidfont.CIDToGIDMap[missing], 0);

    // Past CIDCount (and past 65535 of the glyph space).
    const int count = c->cidata.CIDCount;
    const int before = cf->count;
    ASSERT_EQ(show_cids(c, {static_cast<unsigned>(count), static_cast<unsigned>(count) + 100, 65535}), 0);
    err = env.take_err();
    EXPECT_EQ(count_of(err, "Missing glyph CID="), 1) << "once for all CIDs past the font's: " << err;
    EXPECT_NE(err.find("Missing glyph CID=" + std::to_string(count) + ","), std::string::npos) << err;
    EXPECT_LE(cf->count, std::max(before, count));
    ASSERT_EQ(show_cids(c, {missing, static_cast<unsigned>(count) + 7}), 0);
    EXPECT_EQ(env.take_err(), "");

    const std::string pdf = close_and_read();
    const std::string dict = cidfont_dict(pdf);
    const std::size_t w = dict.find("/W[");
    ASSERT_NE(w, std::string::npos) << dict;
    const std::string widths = dict.substr(w, dict.find("]]", w) - w);
    EXPECT_EQ(widths.find(std::to_string(missing) + "["), std::string::npos) << widths;
    EXPECT_NE(widths.find(std::to_string(a) + "["), std::string::npos) << widths;
}

// A 2-byte string that ends inside a code: the whole codes are written, the
// index stops after them and the CMap's error is the result.
TEST_F(pdf_text_cid_test, a_string_cut_inside_a_code_writes_the_whole_codes) {
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    kq_font_type0* root = identity_wrap(c, 0);
    ASSERT_NE(root, nullptr);
    const unsigned h = gid('H'), i = gid('i');
    // The string is its own block: reading past it would be seen.
    auto s = std::make_unique<std::uint8_t[]>(5);
    const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                                   static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x00};
    std::memcpy(s.get(), bytes, 5);
    kq_text_params_t t{};
    t.operation = TEXT_FROM_STRING | TEXT_DO_DRAW;
    t.data.bytes = s.get();
    t.size = 5;
    pdf_text_enum_t e{};
    const int code = run(process_cmap_text, root, t, &e);
    EXPECT_LT(code, 0);
    EXPECT_EQ(e.index, 4u);
    const std::string text = written();
    // The written string holds the two whole codes.
    const std::size_t tj = text.find("Tj");
    ASSERT_NE(tj, std::string::npos) << text;
    const std::size_t open = text.rfind('(', tj), hex = text.rfind('<', tj);
    const std::string operand = text.substr(std::min(open, hex), tj - std::min(open, hex));
    std::string codes;
    for (unsigned v : {h, i}) {
        char b[8];
        std::snprintf(b, sizeof b, "%04X", v);
        codes += b;
    }
    if (operand[0] == '<') {
        std::string upper;
        for (char ch : operand) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_NE(upper.find("<" + codes + ">"), std::string::npos) << operand;
    } else {
        EXPECT_EQ(operand, "(" + std::string(reinterpret_cast<const char*>(bytes), 4) + ")") << operand;
    }
}

// The resources the CMap text obtains: one CIDFont resource per font, one
// parent per descendant index and CMap name.
TEST_F(pdf_text_cid_test, cidfont_and_parent_resources_are_found_again) {
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    pdf_char_glyph_pairs_t* cgp = nullptr;
    ASSERT_EQ(pdf_alloc_text_glyphs_table(env.mem(), &cgp, 1), 0);
    cgp->num_all_chars = cgp->num_unused_chars = 1;
    cgp->s[0] = cgp->s[cgp->unused_offset] = {gid('A'), kq_min_cid_glyph + gid('A')};
    pdf_font_resource_t* first = nullptr;
    pdf_font_resource_t* second = nullptr;
    ASSERT_EQ(pdf_obtain_cidfont_resource(pdev, c, &first, cgp), 0);
    ASSERT_EQ(pdf_obtain_cidfont_resource(pdev, c, &second, cgp), 0);
    pdf_free_text_glyphs_table(env.mem(), cgp);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->FontType, ft_CID_TrueType);
    EXPECT_EQ(first->common.rid, c->id);
    const kq_const_string h{reinterpret_cast<const std::uint8_t*>("Identity-H"), 10};
    const kq_const_string v{reinterpret_cast<const std::uint8_t*>("Identity-V"), 10};
    pdf_font_resource_t *p0 = nullptr, *p0again = nullptr, *p1 = nullptr, *pv = nullptr;
    ASSERT_EQ(pdf_obtain_parent_type0_font_resource(pdev, first, 0, &h, &p0), 0);
    ASSERT_EQ(pdf_obtain_parent_type0_font_resource(pdev, first, 0, &h, &p0again), 0);
    ASSERT_EQ(pdf_obtain_parent_type0_font_resource(pdev, first, 1, &h, &p1), 0);
    ASSERT_EQ(pdf_obtain_parent_type0_font_resource(pdev, first, 0, &v, &pv), 0);
    EXPECT_EQ(p0, p0again);
    EXPECT_NE(p0, p1);
    EXPECT_NE(p0, pv);
    for (pdf_font_resource_t* p : {p0, p1, pv}) {
        EXPECT_EQ(p->FontType, ft_composite);
        EXPECT_EQ(p->u.type0.DescendantFont, first);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pv->BaseFont.data), pv->BaseFont.size),
              "LiberationSans-Identity-V");
}

// The glyph walk of the font-resource lookup for a CIDFont's glyphs: each
// glyph counts by its CID (the cache's usage bit), a name glyph (below the
// CIDs) is refused.
TEST_F(pdf_text_cid_test, font_resource_of_cid_glyphs_marks_their_cids) {
    kq_font_cid2* c = cid_font(0);
    ASSERT_NE(c, nullptr);
    const unsigned a = gid('A'), q = gid('q');
    struct row {
        std::vector<kq_glyph> glyphs;
        int code;
    };
    const row rows[] = {
        {{kq_min_cid_glyph + a, kq_min_cid_glyph + q, kq_min_cid_glyph + a}, 0},
        {{kq_min_cid_glyph + q, 65}, kq_error_rangecheck},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.glyphs.size());
        kq_text_params_t t{};
        t.operation = TEXT_FROM_GLYPHS | TEXT_DO_DRAW;
        t.data.glyphs = r.glyphs.data();
        t.size = static_cast<std::uint32_t>(r.glyphs.size());
        ASSERT_EQ(kq_moveto(pgs, 72, 720), 0);
        pdf_text_enum_t e{};
        ASSERT_EQ(kq_text_enum_init(&e, &pdf_text_encode_test_procs, pdev, pgs, &t, c, pgs->path, nullptr,
                                    pgs->clip_path, env.mem()),
                  0);
        pdf_font_resource_t* res = nullptr;
        EXPECT_EQ(pdf_obtain_font_resource(&e, nullptr, &res), r.code);
        pdf_free_text_glyphs_table(env.mem(), e.cgp);
        kx_default_text_release(&e, "test");
        if (r.code < 0) continue;
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->FontType, ft_CID_TrueType);
        EXPECT_EQ(res->common.rid, c->id);
        std::uint8_t* usage = nullptr;
        int num_chars = 0;
        ASSERT_EQ(pdf_attached_font_resource(pdev, c, nullptr, &usage, nullptr, &num_chars, nullptr), 0);
        EXPECT_EQ(num_chars, c->cidata.CIDCount);
        ASSERT_NE(usage, nullptr);
        EXPECT_TRUE(used(usage, a));
        EXPECT_TRUE(used(usage, q));
        EXPECT_FALSE(used(usage, gid('B')));
    }
}

// A CMap of Unicode values: the Type 0 resources of every font share the
// device's identity ToUnicode map of the writing mode.
TEST_F(pdf_text_cid_test, unicode_cmaps_share_one_identity_to_unicode) {
    std::vector<pdf_font_resource_t*> parents;
    kq_font_type42* bold =
        resident_truetype("/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf", "LiberationSans-Bold");
    if (!bold) GTEST_SKIP() << "Liberation Sans Bold is not installed";
    for (kq_font_type42* face : {tt, bold}) {
        kq_font_cid2* c = nullptr;
        ASSERT_EQ(kq_font_cid2_from_type42(&c, face, 0, env.mem()), 0);
        cids.push_back(c);
        kq_cmap_t* cmap = nullptr;
        ASSERT_EQ(kq_cmap_from_type42_cmap(&cmap, face, 0, env.mem()), 0);
        kq_font_type0* root = wrap(c, cmap);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(show_bytes(process_cmap_text, root, utf16("Hi")), 0);
        pdf_font_resource_t* cf = cid_resource(c);
        ASSERT_NE(cf, nullptr);
        parents.push_back(cf->u.cidfont.parent);
    }
    ASSERT_EQ(parents.size(), 2u);
    ASSERT_NE(parents[0], parents[1]);
    ASSERT_NE(pdev->Identity_ToUnicode_CMaps[0], nullptr);
    EXPECT_EQ(parents[0]->res_ToUnicode, pdev->Identity_ToUnicode_CMaps[0]);
    EXPECT_EQ(parents[1]->res_ToUnicode, pdev->Identity_ToUnicode_CMaps[0]);
    EXPECT_EQ(parents[0]->cmap_ToUnicode, nullptr);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// A CMap font over a Type 3 font whose glyphs the client builds: one-byte
// codes 'A'..'Z' map to themselves as character codes of the descendant.
class pdf_text_cid_type3 : public pdf_text_cid_test {
protected:
    void TearDown() override {
        finish();
        if (root) {
            kq_cmap_free(const_cast<kq_cmap_t*>(root->CMap));
            kq_free_object(env.mem(), root->Encoding, "test");
            kq_free_object(env.mem(), root->FDepVector, "test");
            kq_free_object(env.mem(), root, "test");
        }
        if (t3) kq_free_object(env.mem(), t3, "test type 3");
        pdf_text_cid_test::TearDown();
    }
    void make() {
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
        t3 = kq_font_base_alloc(env.mem(), &st_kq_font_base, &procs, font_dir, "test type 3");
        ASSERT_NE(t3, nullptr);
        t3->FontType = ft_user_defined;
        t3->id = 7301;
        t3->FontMatrix = {12, 0, 0, 12, 0, 0};
        t3->FontBBox = {{0, 0}, {1, 1}};
        std::snprintf(reinterpret_cast<char*>(t3->font_name.chars), sizeof t3->font_name.chars, "Probe3");
        t3->font_name.size = 6;
        t3->key_name = t3->font_name;
        kq_cmap_t* cmap = nullptr;
        static const std::uint8_t name[] = "Letters-H";
        ASSERT_EQ(kq_cmap_adobe1_alloc(&cmap, 0, name, 9, 1, 1, 1, 2, 1, &kq_cid_system_info_identity, env.mem()), 0);
        auto* a = static_cast<kq_cmap_adobe1_t*>(cmap);
        a->code_space_ranges[0] = {{0}, {0xff}, 1};
        a->keys_storage[0] = 'A';
        a->keys_storage[1] = 'Z';
        a->values_storage[0] = 'A';
        kx_cmap_lookup_range_t& l = a->def_lookups[0];
        l.num_entries = 1;
        l.key_size = 1;
        l.key_is_range = 1;
        l.value_type = CODE_VALUE_CHARS;
        l.value_size = 1;
        const kq_matrix scale{1, 0, 0, 1, 0, 0};
        const int code = type0_from_cidfont_cmap(&root, t3, cmap, 0, &scale, env.mem());
        if (code < 0) kq_cmap_free(cmap);
        ASSERT_EQ(code, 0);
    }
    // Shows `s` through the device, building glyphs as boxes when asked;
    // the number built in *builds.
    int show_built(const std::string& s, int* builds) {
        EXPECT_EQ(kq_setfont(pgs, root), 0);
        kq_text_enum_t* pte = nullptr;
        int code = kq_show_begin(pgs, reinterpret_cast<const std::uint8_t*>(s.data()),
                                 static_cast<std::uint32_t>(s.size()), env.mem(), &pte);
        if (code < 0) return code;
        *builds = 0;
        while ((code = kq_text_process(pte)) == 1) {
            ++*builds;
            // Boxes of their own widths: no two procedures alike.
            const double x1 = 0.2 + 0.02 * static_cast<double>(kq_text_current_char(pte) % 16);
            const double w[6] = {0.6, 0, 0.1, 0, x1, 0.7};
            code = kq_text_setcachedevice(pte, w);
            if (code < 0) break;
            const kq_rect r{{0.1, 0}, {x1, 0.7}};
            code = kq_rectfill(pgs, &r, 1);
            if (code < 0) break;
        }
        kq_text_release(pte, "test");
        return code;
    }
    kq_font_base* t3 = nullptr;
    kq_font_type0* root = nullptr;
};

// Glyphs of a Type 3 descendant are built and captured once (by the
// library's show); shown again, the codes of their procedures are written
// in the descendant's resource with no building.
TEST_F(pdf_text_cid_type3, glyph_procedures_are_captured_once_then_shown_as_text) {
    make();
    if (HasFatalFailure()) return;
    auto char_procs = [&] {
        int n = 0;
        for (pdf_resource_t* head : pdev->resources[rt_char_proc])
            for (pdf_resource_t* p = head; p; p = p->next) ++n;
        return n;
    };
    auto at_x = [&](double x0, int glyphs) {
        kq_point cp{};
        EXPECT_EQ(kq_currentpoint(pgs, &cp), 0);
        EXPECT_NEAR(cp.x, x0 + glyphs * 0.6 * 12, 0.01);
    };
    ASSERT_EQ(kq_moveto(pgs, 72, 700), 0);
    int builds = -1;
    ASSERT_EQ(show_built("AB", &builds), 0);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(char_procs(), 2);
    EXPECT_NE(written().find("(AB)Tj"), std::string::npos);
    pdf_font_resource_t* res = attached(t3);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->FontType, ft_user_defined);
    at_x(72, 2);

    ASSERT_EQ(kq_moveto(pgs, 72, 600), 0);
    ASSERT_EQ(show_built("BAB", &builds), 0);
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(char_procs(), 2);
    EXPECT_EQ(attached(t3), res);
    const std::string again = written();
    EXPECT_NE(again.find("(BAB)Tj"), std::string::npos) << again;
    at_x(72, 3);

    ASSERT_EQ(kq_moveto(pgs, 72, 500), 0);
    // A glyph not captured yet: the library's show takes the whole string.
    ASSERT_EQ(show_built("ACB", &builds), 0);
    EXPECT_GE(builds, 1);
    at_x(72, 3);
    written();
    ASSERT_EQ(kq_moveto(pgs, 72, 400), 0);
    ASSERT_EQ(show_built("CAB", &builds), 0);
    EXPECT_EQ(builds, 0);
    EXPECT_NE(written().find("(CAB)Tj"), std::string::npos);
    at_x(72, 3);
}

}  // namespace
}  // namespace corvane::testing
