// Tests of the TrueType font writer: the file's structure read back by a
// small sfnt reader of the test's own (sorted directory, alignment, real
// checksums, head adjustment), the generated tables, loca's two forms, the
// subset, stripped and CID forms, the limits, and the written fonts read
// back by the Type 42 reader and by FreeType as an independent oracle
// (same outline points and advances glyph for glyph).
#include "base/fontwrite/psf_truetype.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/fontwrite/psf_test_support.h"
#include "base/stream/stream.h"
#include "base/truetype/ttf_test_support.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#endif

namespace corvane {
namespace {

using psf_testing::bytes;
using tt_testing::font_builder;

std::uint32_t psft_u16(const bytes& b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t psft_u32(const bytes& b, std::size_t at) { return (psft_u16(b, at) << 16) | psft_u16(b, at + 2); }

struct psft_table {
    std::uint32_t checksum, offset, length;
};

// The test's own sfnt reader: the directory, checked as it is read.
struct psft_sfnt {
    std::map<std::string, psft_table> tables;
    std::vector<std::string> order;
    bytes data;

    explicit psft_sfnt(const bytes& d) : data(d) {
        EXPECT_GE(d.size(), 12u);
        if (d.size() < 12) return;
        EXPECT_EQ(psft_u32(d, 0), 0x00010000u);
        const std::uint32_t n = psft_u16(d, 4);
        int e = 0;
        while ((2 << e) <= static_cast<int>(n)) ++e;
        EXPECT_EQ(psft_u16(d, 6), 16u << e);
        EXPECT_EQ(psft_u16(d, 8), static_cast<std::uint32_t>(e));
        EXPECT_EQ(psft_u16(d, 10), 16 * n - (16u << e));
        std::uint32_t prev_tag = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t at = 12 + 16 * i;
            const std::uint32_t tag = psft_u32(d, at);
            if (i) {
                EXPECT_LT(prev_tag, tag) << "directory sorted by tag";
            }
            prev_tag = tag;
            const std::string name(reinterpret_cast<const char*>(&d[at]), 4);
            const psft_table t{psft_u32(d, at + 4), psft_u32(d, at + 8), psft_u32(d, at + 12)};
            EXPECT_EQ(t.offset % 4, 0u) << name;
            EXPECT_LE(std::uint64_t{t.offset} + t.length, d.size()) << name;
            tables[name] = t;
            order.push_back(name);
        }
    }
    bool has(const std::string& tag) const { return tables.count(tag) != 0; }
    bytes table(const std::string& tag) const {
        const psft_table& t = tables.at(tag);
        return bytes(data.begin() + t.offset, data.begin() + t.offset + t.length);
    }
    static std::uint32_t sum(const bytes& d, std::size_t from, std::size_t length) {
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < length; ++i) s += std::uint32_t{d[from + i]} << (24 - 8 * (i & 3));
        return s;
    }
    // Every table's checksum (head's with checkSumAdjustment taken as 0)
    // and the whole file's sum.
    void check_sums() const {
        for (const auto& [tag, t] : tables) {
            std::uint32_t s = sum(data, t.offset, (t.length + 3) & ~3u);
            if (tag == "head") s -= psft_u32(data, t.offset + 8);
            EXPECT_EQ(s, t.checksum) << tag;
        }
        EXPECT_EQ(data.size() % 4, 0u);
        EXPECT_EQ(sum(data, 0, data.size()), 0xb1b0afbau) << "head.checkSumAdjustment";
    }
};

// The glyph index of a code in a format 4 subtable.
std::uint32_t psft_format4_lookup(const bytes& sub, std::uint32_t code) {
    const std::uint32_t segx2 = psft_u16(sub, 6);
    for (std::uint32_t s = 0; s < segx2; s += 2) {
        const std::uint32_t end = psft_u16(sub, 14 + s);
        const std::uint32_t start = psft_u16(sub, 16 + segx2 + s);
        if (code > end || code < start) continue;
        const std::uint32_t delta = psft_u16(sub, 16 + 2 * segx2 + s);
        const std::size_t ro_at = 16 + 3 * segx2 + s;
        const std::uint32_t ro = psft_u16(sub, ro_at);
        if (ro == 0) return (code + delta) & 0xffff;
        const std::uint32_t g = psft_u16(sub, ro_at + ro + 2 * (code - start));
        return g ? (g + delta) & 0xffff : 0;
    }
    return 0;
}

// The subtables of a cmap: (platform, encoding) -> the subtable's bytes.
std::map<std::pair<std::uint32_t, std::uint32_t>, bytes> psft_cmap_subtables(const bytes& cmap) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, bytes> out;
    const std::uint32_t n = psft_u16(cmap, 2);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t off = psft_u32(cmap, 4 + 8 * i + 4);
        const std::uint32_t len = psft_u16(cmap, off + 2);
        out[{psft_u16(cmap, 4 + 8 * i), psft_u16(cmap, 4 + 8 * i + 2)}] =
            bytes(cmap.begin() + off, cmap.begin() + std::min<std::size_t>(off + len, cmap.size()));
    }
    return out;
}

std::pair<std::uint32_t, std::uint32_t> psft_key(std::uint32_t platform, std::uint32_t encoding) {
    return {platform, encoding};
}

int psft_encode_first = 1;   // the glyph index of code 32 in the test encoding
kq_glyph psft_encode(kq_font*, kq_char chr, kq_glyph_space_t) {
    if (chr >= 32 && chr <= 126) return kq_min_glyph_index + static_cast<kq_glyph>(psft_encode_first) + chr - 32;
    return kq_no_glyph;
}

class PsfTrueType : public psf_testing::type42_fixture {
protected:
    // Writes twice, as callers do: measuring, then into a buffer of that
    // length; both give the same length.
    int write(const std::function<int(stream*)>& fn, bytes* out) {
        stream count;
        s_init(&count, env.mem());
        swrite_position_only(&count);
        int code = fn(&count);
        if (code < 0) {
            EXPECT_EQ(stell(&count), 0) << "nothing written on failure";
            return code;
        }
        out->assign(static_cast<std::size_t>(stell(&count)), 0xee);
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, out->data(), static_cast<std::uint32_t>(out->size()));
        code = fn(&s);
        EXPECT_EQ(stell(&s), static_cast<std::int64_t>(out->size()));
        return code;
    }
    int write_font(kq_font_type42* f, int options, bytes* out, const std::vector<kq_glyph>* subset = nullptr) {
        return write([&](stream* s) {
            return psf_write_truetype_font(s, f, options, subset ? subset->data() : nullptr,
                                           subset ? static_cast<std::uint32_t>(subset->size()) : 0, nullptr);
        }, out);
    }
    static font_builder small_font(int glyph_count = 6) {
        font_builder b;
        for (int i = 0; i < glyph_count; ++i) {
            if (i == 3) b.glyphs.push_back(bytes{});   // an empty glyph (a space)
            else b.glyphs.push_back(tt_testing::simple_glyph(10 * i, 0, 100 + 10 * i, 700, 7 + i));
            b.hmetrics.push_back({500 + 10 * i, 10 * i});
        }
        return b;
    }
    // The glyph bytes of a font, by index, through the Type 42 reader.
    std::vector<bytes> glyphs_of(kq_font_type42* f) {
        std::vector<bytes> out;
        for (std::uint32_t gi = 0; gi < f->numGlyphs; ++gi) {
            kq_glyph_data_t gd;
            EXPECT_EQ(f->get_outline(f, gi, &gd), 0) << gi;
            out.emplace_back(gd.bits.data, gd.bits.data + gd.bits.size);
            kq_glyph_data_free(&gd, "test");
        }
        return out;
    }
};

TEST_F(PsfTrueType, GeneratedTablesOfAPlainFont) {
    kq_font_type42* f = make_font(small_font().build());
    ASSERT_NE(f, nullptr);
    f->procs.encode_char = psft_encode;
    psft_encode_first = 1;
    bytes out;
    ASSERT_EQ(write_font(f, WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX, &out), 0);
    psft_sfnt sf(out);
    sf.check_sums();
    EXPECT_EQ(sf.order, (std::vector<std::string>{"OS/2", "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp",
                                                  "name", "post"}));
    // Generated tables start where the directory says (the reader checked
    // they lie inside the file); lengths as planned.
    EXPECT_EQ(sf.tables["OS/2"].length, 86u);
    EXPECT_EQ(sf.tables["post"].length, 32u);
    EXPECT_EQ(psft_u32(sf.table("post"), 0), 0x00030000u);
    EXPECT_EQ(sf.tables["head"].length, 54u);
    EXPECT_EQ(sf.tables["loca"].length, 2u * 7);   // short form, count + 1 entries
    const bytes os2 = sf.table("OS/2");
    EXPECT_EQ(psft_u16(os2, 0), 1u);
    EXPECT_EQ(psft_u16(os2, 4), 400u);
    EXPECT_EQ(psft_u16(os2, 64), 0xf000u);
    EXPECT_EQ(psft_u16(os2, 66), 0xf0ffu);
    EXPECT_EQ(os2[49], 8);
    EXPECT_EQ(os2[81], 1);
    const bytes name = sf.table("name");
    EXPECT_EQ(psft_u16(name, 6), 2u);
    EXPECT_EQ(psft_u16(name, 12), 6u);
    EXPECT_EQ(std::string(name.begin() + 18, name.end()), "TestFont");
    // The cmap: format 0 (95 codes, small indices) and (3,0) format 4 at
    // 0xF000 + code; every code 32..126 maps.
    auto subs = psft_cmap_subtables(sf.table("cmap"));
    ASSERT_EQ(subs.size(), 2u);
    ASSERT_EQ(psft_u16(subs[psft_key(1, 0)], 0), 0u);
    ASSERT_EQ(psft_u16(subs[psft_key(3, 0)], 0), 4u);
    for (std::uint32_t c = 32; c <= 126; ++c) {
        const std::uint32_t want = c - 32 + 1 < f->numGlyphs ? c - 32 + 1 : 0;
        EXPECT_EQ(psft_format4_lookup(subs[psft_key(3, 0)], 0xf000 + c), want) << c;
        EXPECT_EQ(subs[psft_key(1, 0)][6 + c], want) << c;
    }
    EXPECT_EQ(psft_format4_lookup(subs[psft_key(3, 0)], 0xf000 + 31), 0u);
    // hhea's count of full metrics; hmtx as the font's.
    const bytes hhea = sf.table("hhea");
    const std::uint32_t full = psft_u16(hhea, 34);
    EXPECT_EQ(full, 6u);
    const bytes hmtx = sf.table("hmtx");
    for (std::uint32_t gi = 0; gi < 6; ++gi) {
        EXPECT_EQ(psft_u16(hmtx, 4 * gi), 500 + 10 * gi);
        EXPECT_EQ(psft_u16(hmtx, 4 * gi + 2), 10 * gi);
    }
    // Read back by the Type 42 reader: the same glyphs.
    kq_font_type42* back = make_font(out);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(glyphs_of(back), glyphs_of(f));
    // Re-running gives the same bytes.
    bytes again;
    ASSERT_EQ(write_font(f, WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX, &again), 0);
    EXPECT_EQ(again, out);
}

TEST_F(PsfTrueType, CmapFormatsByIndexSizeAndOptions) {
    font_builder b = small_font(400);
    kq_font_type42* f = make_font(b.build());
    ASSERT_NE(f, nullptr);
    f->procs.encode_char = psft_encode;
    psft_encode_first = 300;   // indices above a byte
    struct row {
        int options;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> subtables;
        std::uint32_t mac_format;
        std::uint32_t win_base;
    };
    const row rows[] = {
        {0, {{1, 0}, {3, 0}}, 6, 0xf000},
        {WRITE_TRUETYPE_NO_TRIMMED_TABLE, {{3, 0}}, 0, 0xf000},
        {WRITE_TRUETYPE_UNICODE_CMAP, {{1, 0}, {3, 1}}, 6, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        bytes out;
        ASSERT_EQ(write_font(f, r.options, &out), 0);
        psft_sfnt sf(out);
        sf.check_sums();
        auto subs = psft_cmap_subtables(sf.table("cmap"));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
        for (auto& [k, v] : subs) keys.push_back(k);
        EXPECT_EQ(keys, r.subtables);
        const bytes& win = subs.count(psft_key(3, 0)) ? subs[psft_key(3, 0)] : subs[psft_key(3, 1)];
        for (std::uint32_t c = 32; c <= 126; ++c) EXPECT_EQ(psft_format4_lookup(win, r.win_base + c), c - 32 + 300) << c;
        if (r.mac_format == 6) {
            const bytes& mac = subs[psft_key(1, 0)];
            ASSERT_EQ(psft_u16(mac, 0), 6u);
            EXPECT_EQ(psft_u16(mac, 6), 32u);    // firstCode
            EXPECT_EQ(psft_u16(mac, 8), 95u);    // entryCount
            EXPECT_EQ(psft_u16(mac, 10), 300u);
            EXPECT_EQ(psft_u16(mac, 10 + 2 * 94), 394u);
        }
    }
    // A font that has an OS/2 table keeps it, with the character range and
    // symbol bits set for the generated cmap.
    bytes own_os2(78, 0);
    own_os2[1] = 3;
    own_os2[30] = 0x12;
    b.tables["OS/2"] = own_os2;
    kq_font_type42* g = make_font(b.build());
    ASSERT_NE(g, nullptr);
    g->procs.encode_char = psft_encode;
    bytes out;
    ASSERT_EQ(write_font(g, 0, &out), 0);
    psft_sfnt sf(out);
    const bytes os2 = sf.table("OS/2");
    ASSERT_EQ(os2.size(), 78u);
    EXPECT_EQ(os2[1], 3);
    EXPECT_EQ(os2[30], 0x12);
    EXPECT_EQ(psft_u16(os2, 64), 0xf000u);
    EXPECT_EQ(psft_u16(os2, 66), 0xf0ffu);
    EXPECT_EQ(os2[49], 8);
}

// An encoding of two codes: 'A' (a standard Macintosh name) and 200 (a
// name of its own), at glyph indices 1 and 2.
kq_glyph psft_post_encode(kq_font*, kq_char chr, kq_glyph_space_t space) {
    if (chr != 'A' && chr != 200) return kq_no_glyph;
    if (space == GLYPH_SPACE_NAME) return chr;
    return kq_min_glyph_index + (chr == 'A' ? 1 : 2);
}
int psft_post_name(kq_font*, kq_glyph glyph, kq_const_string_name* pstr) {
    static const std::uint8_t a[] = "A";
    static const std::uint8_t custom[] = "custom1";
    if (glyph == 'A') *pstr = {a, 1};
    else *pstr = {custom, 7};
    return 0;
}

TEST_F(PsfTrueType, PostFormatTwoNamesTheEncodedGlyphs) {
    kq_font_type42* f = make_font(small_font().build());
    ASSERT_NE(f, nullptr);
    f->procs.encode_char = psft_post_encode;
    f->procs.glyph_name = psft_post_name;
    bytes out;
    ASSERT_EQ(write_font(f, WRITE_TRUETYPE_POST, &out), 0);
    psft_sfnt sf(out);
    sf.check_sums();
    const bytes post = sf.table("post");
    ASSERT_EQ(psft_u32(post, 0), 0x00020000u);
    ASSERT_EQ(psft_u16(post, 32), 3u);     // glyphs 0 to 2
    EXPECT_EQ(psft_u16(post, 34), 0u);     // no entry: .notdef
    EXPECT_EQ(psft_u16(post, 36), 36u);    // "A" in the standard order
    EXPECT_EQ(psft_u16(post, 38), 258u);   // the first name of its own
    EXPECT_EQ(post[40], 7);
    EXPECT_EQ(std::string(post.begin() + 41, post.begin() + 48), "custom1");
    EXPECT_EQ(sf.tables["post"].length, 48u);
#ifdef CORVANE_HAVE_FREETYPE
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Memory_Face(lib, out.data(), static_cast<FT_Long>(out.size()), 0, &face), 0);
    char name[32];
    ASSERT_EQ(FT_Get_Glyph_Name(face, 1, name, sizeof name), 0);
    EXPECT_STREQ(name, "A");
    ASSERT_EQ(FT_Get_Glyph_Name(face, 2, name, sizeof name), 0);
    EXPECT_STREQ(name, "custom1");
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
#endif
}

TEST_F(PsfTrueType, LocaFormThreshold) {
    // Two glyphs whose even lengths total 0x1FFFC, then 0x1FFFE (odd lengths
    // in the long form are written as they are).
    for (const auto& [second, want_long] : {std::pair<int, bool>{0xfffe, false}, std::pair<int, bool>{0x10000, true}}) {
        font_builder b;
        b.loca_format = 1;
        b.glyphs = {tt_testing::simple_glyph(0, 0, 10, 10, 0xfffe - 10), tt_testing::simple_glyph(0, 0, 10, 10, second - 11)};
        b.hmetrics = {{500, 0}, {500, 0}};
        kq_font_type42* f = make_font(b.build());
        ASSERT_NE(f, nullptr);
        bytes out;
        ASSERT_EQ(write_font(f, 0, &out), 0);
        psft_sfnt sf(out);
        sf.check_sums();
        EXPECT_EQ(psft_u16(sf.table("head"), 50), want_long ? 1u : 0u);
        EXPECT_EQ(sf.tables["loca"].length, want_long ? 12u : 6u);
        kq_font_type42* back = make_font(out);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(glyphs_of(back), glyphs_of(f));
    }
}

TEST_F(PsfTrueType, SubsetStrippedAndCidForms) {
    font_builder b = small_font(8);
    b.glyphs[7] = tt_testing::composite_glyph({{1, 0}, {2, 0}});
    b.tables["cmap"] = bytes(4, 0);
    b.tables["name"] = bytes(6, 0);
    b.tables["OS/2"] = bytes(78, 0);
    b.tables["GSUB"] = bytes(10, 0);
    b.tables["prep"] = bytes(4, 0xb0);
    kq_font_type42* f = make_font(b.build());
    ASSERT_NE(f, nullptr);
    const std::vector<bytes> all = glyphs_of(f);

    // A subset of the composite: its pieces come along; the others are
    // empty and keep their indices.
    const std::vector<kq_glyph> subset = {kq_min_glyph_index + 7, kq_min_glyph_index + 5};
    bytes out;
    ASSERT_EQ(write_font(f, 0, &out, &subset), 0);
    psft_sfnt sf(out);
    sf.check_sums();
    kq_font_type42* back = make_font(out);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->numGlyphs, 8u);
    const std::vector<bytes> got = glyphs_of(back);
    for (std::uint32_t gi = 0; gi < 8; ++gi) {
        const bool in = gi == 1 || gi == 2 || gi == 5 || gi == 7;
        EXPECT_EQ(got[gi], in ? all[gi] : bytes{}) << gi;
    }
    EXPECT_TRUE(sf.has("GSUB"));
    EXPECT_TRUE(sf.has("cmap"));   // the font's own
    EXPECT_EQ(sf.table("prep"), bytes(4, 0xb0));

    // Stripped: the kept tables and head only.
    bytes stripped;
    ASSERT_EQ(write([&](stream* s) { return psf_write_truetype_stripped(s, f); }, &stripped), 0);
    psft_sfnt ss(stripped);
    ss.check_sums();
    EXPECT_EQ(ss.order, (std::vector<std::string>{"GSUB", "cmap", "head", "hhea", "hmtx", "maxp", "name", "prep"}));

    // CID: cmap, name, OS/2 and unlisted tables dropped; nothing generated
    // but glyf, loca and head.
    const std::uint8_t bits[1] = {0x44};   // CIDs 1 and 5
    bytes cid;
    ASSERT_EQ(write([&](stream* s) { return psf_write_cid2_font(s, f, WRITE_TRUETYPE_HVMTX, bits, 8, nullptr); }, &cid), 0);
    psft_sfnt sc(cid);
    sc.check_sums();
    EXPECT_EQ(sc.order, (std::vector<std::string>{"glyf", "head", "hhea", "hmtx", "loca", "maxp", "prep"}));
    kq_font_type42* cback = make_font(cid);
    ASSERT_NE(cback, nullptr);
    const std::vector<bytes> cg = glyphs_of(cback);
    for (std::uint32_t gi = 0; gi < 8; ++gi) EXPECT_EQ(cg[gi], gi == 1 || gi == 5 ? all[gi] : bytes{}) << gi;
    bytes cid_stripped;
    ASSERT_EQ(write([&](stream* s) { return psf_write_cid2_stripped(s, f); }, &cid_stripped), 0);
    EXPECT_EQ(psft_sfnt(cid_stripped).order, (std::vector<std::string>{"head", "hhea", "hmtx", "maxp", "prep"}));
}


// Forwards to the font's own metrics: the writer cannot tell it is the
// default, so it asks for every glyph's metrics one by one.
int psft_forwarded_metrics(kq_font_type42* f, std::uint32_t gi, int mode, float sbw[8]) {
    return kq_type42_default_get_metrics(f, gi, mode, sbw);
}

TEST_F(PsfTrueType, MetricsTablesMatchTheGlyphByGlyphMetrics) {
    // Full and short entries, a composite taking a piece's metrics, vertical
    // metrics, and a metrics table cut short of the glyph count.
    struct fixture {
        const char* what;
        int long_entries;
        int short_entries;
        bool vertical;
    };
    const fixture table[] = {
        {"all entries full", 9, 0, false},
        {"short side bearings", 4, 5, true},
        {"table cut short", 3, 2, true},
    };
    for (const fixture& fx : table) {
        SCOPED_TRACE(fx.what);
        font_builder b = small_font(9);
        b.glyphs[7] = tt_testing::composite_glyph({{1, 0x0200}, {2, 0}});
        b.glyphs[8] = tt_testing::composite_glyph({{4, 0}, {5, 0}});
        b.hmetrics.resize(static_cast<std::size_t>(fx.long_entries));
        b.hmetrics.back().first = 777;   // the advance shared by the short entries
        for (int i = 0; i < fx.short_entries; ++i) b.short_lsbs.push_back(-5 * i - 3);
        if (fx.vertical) {
            bytes vhea(36, 0);
            vhea[35] = 2;
            b.tables["vhea"] = vhea;
            b.tables["vmtx"] = {0x03, 0xe8, 0x00, 0x10, 0x04, 0x00, 0xff, 0xf0, 0x00, 0x20, 0x00, 0x30};
        }
        kq_font_type42* f = make_font(b.build());
        ASSERT_NE(f, nullptr);
        const std::vector<kq_glyph> subset = {kq_min_glyph_index + 7, kq_min_glyph_index + 3};
        for (int options : {int{WRITE_TRUETYPE_HVMTX}, WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX}) {
            bytes fast, fast_subset, slow, slow_subset;
            f->get_metrics = kq_type42_default_get_metrics;
            ASSERT_EQ(write_font(f, options, &fast), 0);
            ASSERT_EQ(write_font(f, options, &fast_subset, &subset), 0);
            f->get_metrics = psft_forwarded_metrics;
            ASSERT_EQ(write_font(f, options, &slow), 0);
            ASSERT_EQ(write_font(f, options, &slow_subset, &subset), 0);
            EXPECT_EQ(fast, slow);
            EXPECT_EQ(fast_subset, slow_subset);
            psft_sfnt sf(fast);
            sf.check_sums();
            EXPECT_EQ(sf.has("vmtx"), fx.vertical);
            // The composite takes its first piece's metrics.
            const bytes hmtx = sf.table("hmtx");
            const std::uint32_t full = psft_u16(sf.table("hhea"), 34);
            auto entry = [&](std::uint32_t gi) {
                const std::uint32_t adv = psft_u16(hmtx, 4 * std::min(gi, full - 1));
                const std::uint32_t side = gi < full ? psft_u16(hmtx, 4 * gi + 2) : psft_u16(hmtx, 4 * full + 2 * (gi - full));
                return std::make_pair(adv, side);
            };
            EXPECT_EQ(entry(7), entry(1));
            EXPECT_EQ(hmtx.size(), 4 * full + 2 * (9 - full));
        }
        f->get_metrics = kq_type42_default_get_metrics;
    }
}

// A stream that only counts learns the file's length without the bytes:
// the metrics tables' lengths there come from the last change of advance,
// found from the end (a composite at the end taking another glyph's
// advance included).  The count adds to what the stream already held.
TEST_F(PsfTrueType, CountingStreamLearnsTheLengthFromTheLastChangeOfAdvance) {
    // Glyph counts and changes chosen so that a full-entry count off by one
    // changes the padded table length too.
    struct count_case {
        const char* what;
        std::vector<int> advances;     // one per glyph
        int composite_at;              // >= 0: this glyph is a composite taking composite_from's metrics
        int composite_from;
        std::uint32_t full;            // the full entries expected
    };
    const count_case cases[] = {
        {"all the same", {500, 500, 500, 500, 500, 500}, -1, 0, 1},
        {"change at the last glyph", {500, 500, 500, 500, 600}, -1, 0, 5},
        {"change in the middle", {400, 500, 600, 600, 600, 600}, -1, 0, 3},
        {"last glyph takes an earlier advance", {400, 500, 600, 600, 600}, 4, 0, 5},
        {"a glyph takes the advance after it", {400, 500, 600, 900, 600, 600}, 3, 2, 3},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.what);
        font_builder b;
        for (std::size_t i = 0; i < c.advances.size(); ++i) {
            b.glyphs.push_back(tt_testing::simple_glyph(0, 0, 100, 700, 3));
            b.hmetrics.push_back({c.advances[i], static_cast<int>(i)});
        }
        if (c.composite_at >= 0)
            b.glyphs[static_cast<std::size_t>(c.composite_at)] =
                tt_testing::composite_glyph({{static_cast<std::uint32_t>(c.composite_from), 0x0200}});
        kq_font_type42* f = make_font(b.build());
        ASSERT_NE(f, nullptr);
        const std::vector<kq_glyph> subset = {kq_min_glyph_index + 1};
        for (const std::vector<kq_glyph>* list : {static_cast<const std::vector<kq_glyph>*>(nullptr), &subset}) {
            for (auto metrics : {&kq_type42_default_get_metrics, &psft_forwarded_metrics}) {
                f->get_metrics = metrics;
                bytes out;
                ASSERT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &out, list), 0);
                psft_sfnt sf(out);
                EXPECT_EQ(psft_u16(sf.table("hhea"), 34), c.full);
                EXPECT_EQ(sf.table("hmtx").size(), 4 * c.full + 2 * (c.advances.size() - c.full));
                stream count;
                s_init(&count, env.mem());
                swrite_position_only(&count);
                std::uint32_t n = 0;
                ASSERT_EQ(sputs(&count, reinterpret_cast<const std::uint8_t*>("held"), 4, &n), 0);
                ASSERT_EQ(psf_write_truetype_font(&count, f, WRITE_TRUETYPE_HVMTX, list ? list->data() : nullptr,
                                                  list ? static_cast<std::uint32_t>(list->size()) : 0, nullptr),
                          0);
                EXPECT_EQ(stell(&count), static_cast<std::int64_t>(4 + out.size()));
            }
        }
        f->get_metrics = kq_type42_default_get_metrics;
    }
}

// Forwards to the font's own outline procedure: the writer cannot tell it
// is the default, so it asks for each glyph's bytes.
int psft_forwarded_outline(kq_font_type42* f, std::uint32_t gi, kq_glyph_data_t* pgd) {
    return kq_type42_default_get_outline(f, gi, pgd);
}

// A composite glyph of hand-made component records: (flags, component,
// bytes after the index); a record may be cut short on purpose.
bytes psft_composite(const std::vector<std::tuple<std::uint32_t, std::uint32_t, bytes>>& records) {
    bytes g;
    tt_testing::put16(g, 0xffff);
    for (int i = 0; i < 4; ++i) tt_testing::put16(g, 0);
    for (const auto& [flags, component, rest] : records) {
        tt_testing::put16(g, flags);
        tt_testing::put16(g, component);
        g.insert(g.end(), rest.begin(), rest.end());
    }
    return g;
}

TEST_F(PsfTrueType, MetricsFromGlyphBytesMatchTheOutlineProcedure) {
    // The component marked to give its metrics after records of each size
    // (word arguments, one, two and four scale values), a marked record cut
    // short, a marked component that is itself a composite taking another's
    // metrics, a glyph marking itself, marked components after the glyph
    // (a simple one, and a composite taking another's), and both loca
    // forms: the tables are
    // the same whether the glyphs are read through the outline procedure,
    // the metrics through the metrics procedure, or both directly.
    const bytes args2 = {0, 0}, args4 = {0, 0, 0, 0};
    const std::vector<bytes> composites = {
        psft_composite({{0x0023, 4, args4}, {0x0200, 1, args2}}),                                   // 6: takes 1
        psft_composite({{0x0028, 4, {0, 0, 0x40, 0}}, {0x0201, 2, args4}}),                         // 7: takes 2
        psft_composite({{0x0060, 4, {0, 0, 0x40, 0, 0x40, 0}}, {0x0200, 5, args2}}),                // 8: takes 5
        psft_composite({{0x00a0, 4, {0, 0, 0x40, 0, 0, 0, 0, 0, 0x40, 0}}, {0x0200, 1, args2}}),    // 9: takes 1
        psft_composite({{0x0020, 4, args2}, {0x0201, 2, {0, 0}}}),                                  // 10: cut short
        psft_composite({{0x0200, 6, args2}}),                                                        // 11: via 6
        psft_composite({{0x0200, 12, args2}}),                                                       // 12: itself
        psft_composite({{0x0020, 4, args2}, {0x0008, 5, args2}}),                                    // 13: no mark
        psft_composite({{0x0200, 16, args2}}),                                                       // 14: takes 16
        psft_composite({{0x0020, 4, args2}, {0x0200, 17, args2}}),                                   // 15: via 17
        tt_testing::simple_glyph(0, 0, 300, 300, 4),                                                 // 16
        psft_composite({{0x0200, 1, args2}}),                                                        // 17: takes 1
    };
    for (int loca_format : {0, 1}) {
        SCOPED_TRACE(loca_format);
        font_builder b = small_font(6);
        b.loca_format = loca_format;
        for (const bytes& g : composites) {
            b.glyphs.push_back(g);
            b.hmetrics.push_back({900 + 7 * static_cast<int>(b.glyphs.size()), 3 * static_cast<int>(b.glyphs.size())});
        }
        kq_font_type42* f = make_font(b.build());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->get_outline, &kq_type42_default_get_outline);
        const std::vector<kq_glyph> subset = {kq_min_glyph_index + 9, kq_min_glyph_index + 11};
        auto forms = [&]() {
            std::vector<bytes> out(2);
            EXPECT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &out[0]), 0);
            EXPECT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &out[1], &subset), 0);
            return out;
        };
        const std::vector<bytes> direct = forms();
        f->get_outline = psft_forwarded_outline;
        const std::vector<bytes> by_outline = forms();
        f->get_metrics = psft_forwarded_metrics;
        const std::vector<bytes> by_procedures = forms();
        f->get_outline = kq_type42_default_get_outline;
        f->get_metrics = kq_type42_default_get_metrics;
        EXPECT_EQ(direct, by_outline);
        EXPECT_EQ(direct, by_procedures);
        psft_sfnt sf(direct[0]);
        const bytes hmtx = sf.table("hmtx");
        const std::uint32_t full = psft_u16(sf.table("hhea"), 34);
        ASSERT_EQ(full, 18u);
        auto entry = [&](std::uint32_t gi) { return std::make_pair(psft_u16(hmtx, 4 * gi), psft_u16(hmtx, 4 * gi + 2)); };
        const std::pair<std::uint32_t, std::uint32_t> taken[][2] = {
            {entry(6), entry(1)}, {entry(7), entry(2)},  {entry(8), entry(5)},  {entry(9), entry(1)},
            {entry(11), entry(1)}, {entry(14), entry(16)}, {entry(15), entry(1)}, {entry(17), entry(1)},
        };
        for (const auto& t : taken) EXPECT_EQ(t[0], t[1]);
        for (std::uint32_t gi : {10u, 12u, 13u}) {
            EXPECT_EQ(entry(gi).first, 900u + 7 * (gi + 1)) << gi;
        }
    }
}

TEST_F(PsfTrueType, MetricsThroughChainsOfComponentsMatchTheProcedure) {
    // Components giving their metrics that lead in a circle (of two and of
    // three glyphs), a chain longer than composites nest, and a marked
    // component past the glyph count: each glyph's entry is the one the
    // metrics procedure finds (a glyph whose component would lead back
    // into the chain, or deeper than the nesting limit, keeps its own),
    // whether the writer follows the chains itself or asks the procedure.
    const bytes args2 = {0, 0};
    auto takes = [&](std::uint32_t component) { return psft_composite({{0x0200, component, args2}}); };
    font_builder b = small_font(6);
    b.glyphs.push_back(takes(7));   // 6
    b.glyphs.push_back(takes(6));   // 7
    b.glyphs.push_back(takes(9));   // 8
    b.glyphs.push_back(takes(10));  // 9
    b.glyphs.push_back(takes(8));   // 10
    for (std::uint32_t gi = 11; gi < 50; ++gi) b.glyphs.push_back(takes(gi + 1));
    b.glyphs.push_back(tt_testing::simple_glyph(0, 0, 200, 200, 4));                         // 50
    b.glyphs.push_back(psft_composite({{0x0020, 2, args2}, {0x0200, 900, args2}}));           // 51
    b.glyphs.push_back(psft_composite({{0x0020, 51, args2}, {0x0200, 51, args2}}));           // 52
    for (std::size_t i = b.hmetrics.size(); i < b.glyphs.size(); ++i)
        b.hmetrics.push_back({1000 + 3 * static_cast<int>(i), static_cast<int>(i)});
    for (int loca_format : {0, 1}) {
        SCOPED_TRACE(loca_format);
        b.loca_format = loca_format;
        kq_font_type42* f = make_font(b.build());
        ASSERT_NE(f, nullptr);
        const std::vector<kq_glyph> subset = {kq_min_glyph_index + 3, kq_min_glyph_index + 20};
        auto forms = [&]() {
            std::vector<bytes> out(2);
            EXPECT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &out[0]), 0);
            EXPECT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &out[1], &subset), 0);
            return out;
        };
        const std::vector<bytes> direct = forms();
        f->get_metrics = psft_forwarded_metrics;
        const std::vector<bytes> by_procedure = forms();
        f->get_metrics = kq_type42_default_get_metrics;
        EXPECT_EQ(direct, by_procedure);
        const psft_sfnt sf(direct[0]);
        const bytes hmtx = sf.table("hmtx");
        const std::uint32_t full = psft_u16(sf.table("hhea"), 34);
        auto advance = [&](std::uint32_t gi) { return psft_u16(hmtx, 4 * std::min(gi, full - 1)); };
        auto own = [&](std::uint32_t gi) { return static_cast<std::uint32_t>(b.hmetrics[gi].first); };
        const std::pair<std::uint32_t, std::uint32_t> written_from[] = {
            {6, 7}, {7, 6}, {8, 10}, {9, 8}, {10, 9}, {11, 43}, {17, 49}, {18, 50}, {20, 50}, {49, 50},
        };
        for (const auto& [gi, from] : written_from) {
            EXPECT_EQ(advance(gi), own(from)) << gi;
        }
        // The procedure finds no metrics for a component past the glyph
        // count, nor for a glyph taking its metrics from such a glyph.
        EXPECT_EQ(advance(51), 0u);
        EXPECT_EQ(advance(52), 0u);
    }
}

// The advance the metrics procedure below gives glyph 5 (font units).
int psft_glyph5_advance = 0;

int psft_glyph5_metrics(kq_font_type42* f, std::uint32_t gi, int mode, float sbw[8]) {
    const int code = kq_type42_default_get_metrics(f, gi, mode, sbw);
    if (code >= 0 && mode == 0 && gi == 5) sbw[2] = static_cast<float>(psft_glyph5_advance) / f->unitsPerEm;
    return code;
}

TEST_F(PsfTrueType, FullMetricsCountComparesAdvancesBeforeTheyAreCut) {
    // Six glyphs of advance 500; the metrics procedure gives the last one
    // an advance whose 16 bits are 500 too: it is still a change, so every
    // entry is a full one.
    struct row {
        int advance;
        std::uint32_t full;
    };
    const row rows[] = {{500, 1}, {500 + 65536, 6}, {500 - 65536, 6}, {501, 6}};
    font_builder b;
    for (int i = 0; i < 6; ++i) {
        b.glyphs.push_back(tt_testing::simple_glyph(0, 0, 100, 700, 3));
        b.hmetrics.push_back({500, 10 * i});
    }
    kq_font_type42* f = make_font(b.build());
    ASSERT_NE(f, nullptr);
    f->get_metrics = psft_glyph5_metrics;
    const std::vector<kq_glyph> subset = {kq_min_glyph_index + 1};
    for (const row& r : rows) {
        SCOPED_TRACE(r.advance);
        psft_glyph5_advance = r.advance;
        for (const std::vector<kq_glyph>* list : {static_cast<const std::vector<kq_glyph>*>(nullptr), &subset}) {
            bytes out;   // measured and written: the lengths agree
            ASSERT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &out, list), 0);
            psft_sfnt sf(out);
            EXPECT_EQ(psft_u16(sf.table("hhea"), 34), r.full);
            const bytes hmtx = sf.table("hmtx");
            ASSERT_EQ(hmtx.size(), 4 * r.full + 2 * (6 - r.full));
            EXPECT_EQ(psft_u16(hmtx, 4 * (r.full - 1)), static_cast<std::uint32_t>(r.advance) & 0xffff);
        }
    }
    f->get_metrics = kq_type42_default_get_metrics;
}

// Forwards to the font's own glyph information: the writer cannot tell it
// is the default, so it asks for each glyph's pieces.
int psft_forwarded_glyph_info(kq_font* font, kq_glyph glyph, const kq_matrix* pmat, int members, kq_glyph_info_t* info) {
    return kq_type42_glyph_info(font, glyph, pmat, members, info);
}

TEST_F(PsfTrueType, SubsetPiecesFromGlyphBytesMatchTheGlyphInformation) {
    // Pieces that are composites themselves, records cut short, a piece
    // beyond the glyph count, and a composite whose pieces do not fit the
    // 768 glyphs of a subset: the same fonts (or the same refusal) whether
    // the pieces come from the glyph bytes or from the font's procedure.
    const bytes args2 = {0, 0};
    std::vector<std::tuple<std::uint32_t, std::uint32_t, bytes>> many;
    for (int i = 0; i < 700; ++i) many.emplace_back(i + 1 < 700 ? 0x0020 : 0, 1 + i % 5, args2);
    font_builder b = small_font(6);
    b.glyphs.push_back(psft_composite({{0x0020, 1, args2}, {0x0000, 2, args2}}));   // 6
    b.glyphs.push_back(psft_composite({{0x0020, 6, args2}, {0x0000, 4, args2}}));   // 7: holds 6
    b.glyphs.push_back(psft_composite({{0x0020, 5, args2}, {0x0008, 2, args2}}));   // 8: second record lacks its scale
    b.glyphs.push_back(psft_composite({{0x0020, 40, args2}, {0x0201, 1, args2}}));  // 9: no glyph 40; cut
    b.glyphs.push_back(psft_composite(many));                                         // 10
    for (std::size_t i = b.hmetrics.size(); i < b.glyphs.size(); ++i) b.hmetrics.push_back({600, 0});
    kq_font_type42* f = make_font(b.build());
    ASSERT_NE(f, nullptr);
    const std::vector<bytes> all = glyphs_of(f);
    struct row {
        std::vector<std::uint32_t> list;
        std::vector<std::uint32_t> written;   // glyphs with their bytes in the subset
        int code;
    };
    const row rows[] = {
        {{7}, {1, 2, 4, 6, 7}, 0},
        {{8, 9}, {5, 8, 9}, 0},
        {{10}, {1, 2, 3, 4, 5, 10}, 0},
        {std::vector<std::uint32_t>(100, 10), {}, kq_error_rangecheck},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.list.size());
        std::vector<kq_glyph> subset;
        for (std::uint32_t gi : r.list) subset.push_back(kq_min_glyph_index + gi);
        bytes direct, asked;
        EXPECT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &direct, &subset), r.code);
        f->procs.glyph_info = psft_forwarded_glyph_info;
        EXPECT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &asked, &subset), r.code);
        f->procs.glyph_info = kq_type42_glyph_info;
        EXPECT_EQ(direct, asked);
        if (r.code < 0) continue;
        kq_font_type42* back = make_font(direct);
        ASSERT_NE(back, nullptr);
        const std::vector<bytes> got = glyphs_of(back);
        for (std::uint32_t gi = 0; gi < all.size(); ++gi) {
            const bool in = std::find(r.written.begin(), r.written.end(), gi) != r.written.end();
            EXPECT_EQ(got[gi], in ? all[gi] : bytes{}) << gi;
        }
    }
}

// A stream whose buffer holds the whole font gets it made in place, its
// sums filled in afterwards; one with a small buffer (a pass-through filter
// in front of the buffer) gets it measured first, then written: the same
// bytes either way, and in place they land after what the stream held.
TEST_F(PsfTrueType, SameBytesInPlaceAndThroughASmallBuffer) {
    font_builder b = small_font(40);
    b.glyphs[9] = bytes(31, 0x11);   // odd lengths: fill bytes in the short form
    kq_font_type42* f = make_font(b.build());
    ASSERT_NE(f, nullptr);
    const std::vector<kq_glyph> subset = {kq_min_glyph_index + 2, kq_min_glyph_index + 9, kq_min_glyph_index + 30};
    std::uint8_t bits[5] = {0x21, 0, 0x40, 0, 0x02};
    struct row {
        const char* what;
        std::function<int(stream*)> fn;
    };
    const row rows[] = {
        {"complete", [&](stream* s) { return psf_write_truetype_font(s, f, WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX, nullptr, 0, nullptr); }},
        {"subset", [&](stream* s) {
             return psf_write_truetype_font(s, f, WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_POST | WRITE_TRUETYPE_HVMTX, subset.data(),
                                            static_cast<std::uint32_t>(subset.size()), nullptr);
         }},
        {"stripped", [&](stream* s) { return psf_write_truetype_stripped(s, f); }},
        {"cid", [&](stream* s) { return psf_write_cid2_font(s, f, WRITE_TRUETYPE_HVMTX, bits, 40, nullptr); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes direct;
        ASSERT_EQ(write(r.fn, &direct), 0);
        ASSERT_GT(direct.size(), 300u);
        psft_sfnt(direct).check_sums();

        // In place, after three bytes already written.
        bytes held(direct.size() + 3, 0xee);
        stream t;
        s_init(&t, env.mem());
        swrite_string(&t, held.data(), static_cast<std::uint32_t>(held.size()));
        std::uint32_t n = 0;
        ASSERT_EQ(sputs(&t, reinterpret_cast<const std::uint8_t*>("abc"), 3, &n), 0);
        ASSERT_EQ(r.fn(&t), 0);
        EXPECT_EQ(stell(&t), static_cast<std::int64_t>(held.size()));
        EXPECT_EQ(bytes(held.begin(), held.begin() + 3), (bytes{'a', 'b', 'c'}));
        EXPECT_EQ(bytes(held.begin() + 3, held.end()), direct);

        // Through a filter whose buffer is far smaller than the font.
        bytes through(direct.size(), 0xee);
        stream target;
        s_init(&target, env.mem());
        swrite_string(&target, through.data(), static_cast<std::uint32_t>(through.size()));
        stream* top = &target;
        ASSERT_NE(s_add_filter(&top, &s_NullE_template, nullptr, env.mem()), nullptr);
        ASSERT_LT(top->buffer_size, direct.size());
        EXPECT_EQ(r.fn(top), 0);
        EXPECT_EQ(s_close_filters(&top, &target), 0);
        EXPECT_EQ(stell(&target), static_cast<std::int64_t>(direct.size()));
        EXPECT_EQ(through, direct);
    }
}

TEST_F(PsfTrueType, LimitsFailWithoutWriting) {
    // Each case: a font that passes the Type 42 reader, then its bytes are
    // replaced by the broken ones for the writer.
    struct row {
        const char* what;
        std::function<void(font_builder&)> change;
        int code;
    };
    const row rows[] = {
        {"40 tables", [](font_builder& b) {
             for (int i = 0; i < 37; ++i) b.tables["T" + std::to_string(100 + i)] = bytes(4, 1);
         }, kq_error_limitcheck},
        {"short head", [](font_builder& b) { b.tables["head"] = bytes(50, 0); }, kq_error_invalidfont},
        {"long OS/2", [](font_builder& b) { b.tables["OS/2"] = bytes(100, 0); }, kq_error_invalidfont},
        {"long maxp", [](font_builder& b) { b.tables["maxp"] = bytes(56, 0); }, kq_error_unregistered},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kq_font_type42* f = make_font(small_font().build());
        ASSERT_NE(f, nullptr);
        font_builder b = small_font();
        r.change(b);
        *datas_.back() = b.build();
        bytes out;
        EXPECT_EQ(write_font(f, 0, &out), r.code);
    }
    // A glyph index past what the format holds.
    kq_font_type42* f = make_font(small_font().build());
    ASSERT_NE(f, nullptr);
    for (std::uint32_t gi : {65535u, 70000u}) {
        env.clear_output();
        const std::vector<kq_glyph> subset = {kq_min_glyph_index + 1, kq_min_glyph_index + gi};
        bytes out;
        EXPECT_EQ(write_font(f, 0, &out, &subset), kq_error_unregistered);
        EXPECT_NE(env.err().find("The number of glyphs " + std::to_string(gi + 1) +
                                 " exceeds capability of True Type format.\n"),
                  std::string::npos)
            << env.err();
    }
    // Glyph values below the CIDs are no glyph indices.
    psf_glyph_enumerator e;
    const kq_glyph names[1] = {65};
    psf_enumerate_list_begin(&e, f, names, 1, GLYPH_SPACE_NAME);
    bytes out;
    EXPECT_EQ(write([&](stream* s) { return psf_write_truetype_data(s, f, 0, &e, true, nullptr); }, &out),
              kq_error_invalidfont);
    // A source whose directory points past its end.
    kq_font_type42* g = make_font(small_font().build());
    ASSERT_NE(g, nullptr);
    bytes cut = small_font().build();
    cut.resize(cut.size() - 40);
    *datas_.back() = cut;
    EXPECT_EQ(write_font(g, 0, &out), kq_error_rangecheck);
}

// The project's own TrueType outliner draws the same paths (and widths)
// from the written font as from its source, glyph for glyph.
TEST_F(PsfTrueType, OwnOutlinerGivesTheSamePaths) {
    const char* path = "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf";
    std::ifstream in(path, std::ios::binary);
    if (!in) GTEST_SKIP() << "the resident font files are not installed";
    const bytes source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kq_font_type42* f = make_font(source);
    ASSERT_NE(f, nullptr);
    bytes written;
    ASSERT_EQ(write_font(f, WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX, &written), 0);
    ttf_testing::open_font a(source, true, 100);
    ttf_testing::open_font b(written, true, 100);
    ASSERT_EQ(a.open_result, 0);
    ASSERT_EQ(b.open_result, 0);
    const FloatMatrix m{1, 0, 0, 1, 0, 0};
    int compared = 0;
    for (std::uint32_t gi = 0; gi < f->numGlyphs; ++gi) {
        ttf_testing::recording_export ea, eb;
        const int ca = a.outline(static_cast<int>(gi), &ea, m);
        const int cb = b.outline(static_cast<int>(gi), &eb, m);
        ASSERT_EQ(ca, cb) << gi;
        ASSERT_EQ(ea.ops.size(), eb.ops.size()) << gi;
        for (std::size_t k = 0; k < ea.ops.size(); ++k) {
            ASSERT_EQ(ea.ops[k].kind, eb.ops[k].kind) << gi;
            for (int j = 0; j < 3; ++j) {
                ASSERT_EQ(ea.ops[k].p[j].x, eb.ops[k].p[j].x) << gi;
                ASSERT_EQ(ea.ops[k].p[j].y, eb.ops[k].p[j].y) << gi;
            }
        }
        EXPECT_EQ(ea.width.x, eb.width.x) << gi;
        compared += ea.ops.empty() ? 0 : 1;
    }
    EXPECT_GT(compared, 100);
}

#ifdef CORVANE_HAVE_FREETYPE

// Each written form of a font: (what, bytes).
std::vector<std::pair<std::string, bytes>> psft_forms(const std::function<int(const std::function<int(stream*)>&, bytes*)>& write,
                                                      kq_font_type42* f) {
    std::vector<std::pair<std::string, bytes>> out;
    const std::uint32_t n = f->numGlyphs;
    std::vector<kq_glyph> spread;   // 100 glyphs over the font, as the benchmark takes them
    for (std::uint32_t i = 0; i < 100 && i < n; ++i) spread.push_back(kq_min_glyph_index + (i * (n - 1)) / 99);
    std::vector<std::uint8_t> bits((n + 7) / 8, 0);
    for (kq_glyph g : spread) {
        const std::uint32_t gi = static_cast<std::uint32_t>(g - kq_min_glyph_index);
        bits[gi / 8] |= static_cast<std::uint8_t>(0x80 >> (gi % 8));
    }
    auto font = [&](const char* what, int options, const std::vector<kq_glyph>* list) {
        bytes b;
        const int code = write([&](stream* s) {
            return psf_write_truetype_font(s, f, options, list ? list->data() : nullptr,
                                           list ? static_cast<std::uint32_t>(list->size()) : 0, nullptr);
        }, &b);
        out.emplace_back(what, code < 0 ? bytes{} : b);
    };
    font("complete, name and metrics", WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX, nullptr);
    font("complete, cmap, name, post and metrics",
         WRITE_TRUETYPE_CMAP | WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_POST | WRITE_TRUETYPE_HVMTX, nullptr);
    font("subset of 100, metrics", WRITE_TRUETYPE_HVMTX, &spread);
    font("subset of 100, own metrics", 0, &spread);
    bytes b;
    int code = write([&](stream* s) { return psf_write_cid2_font(s, f, WRITE_TRUETYPE_HVMTX, bits.data(), n, nullptr); }, &b);
    out.emplace_back("CID subset of 100", code < 0 ? bytes{} : b);
    code = write([&](stream* s) { return psf_write_truetype_stripped(s, f); }, &b);
    out.emplace_back("stripped", code < 0 ? bytes{} : b);
    return out;
}

std::uint64_t psft_fnv(const bytes& b) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::uint8_t c : b) h = (h ^ c) * 0x100000001b3u;
    return h;
}

std::vector<std::string> psft_resident_files() {
    std::vector<std::string> out;
    for (const char* p : {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
                          "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf"}) {
        if (std::filesystem::exists(p)) out.push_back(p);
    }
    return out;
}

bytes psft_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares FreeType's unhinted outlines and advances of the given glyphs;
// glyphs not in `in_font` must be empty in the written font.
void psft_compare_freetype(const bytes& source, const bytes& written, std::uint32_t num_glyphs,
                           const std::function<bool(std::uint32_t)>& in_font, bool advances) {
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face a, b;
    ASSERT_EQ(FT_New_Memory_Face(lib, source.data(), static_cast<FT_Long>(source.size()), 0, &a), 0);
    ASSERT_EQ(FT_New_Memory_Face(lib, written.data(), static_cast<FT_Long>(written.size()), 0, &b), 0);
    EXPECT_EQ(b->num_glyphs, static_cast<FT_Long>(num_glyphs));
    int compared = 0;
    for (std::uint32_t gi = 0; gi < num_glyphs; ++gi) {
        ASSERT_EQ(FT_Load_Glyph(b, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << gi;
        const FT_Outline& ob = b->glyph->outline;
        if (!in_font(gi)) {
            EXPECT_EQ(ob.n_points, 0) << gi;
            continue;
        }
        const FT_Pos advance_b = b->glyph->metrics.horiAdvance;
        std::vector<FT_Vector> pb(ob.points, ob.points + ob.n_points);
        std::vector<char> tb(ob.tags, ob.tags + ob.n_points);
        std::vector<short> cb(ob.contours, ob.contours + ob.n_contours);
        ASSERT_EQ(FT_Load_Glyph(a, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0) << gi;
        const FT_Outline& oa = a->glyph->outline;
        ASSERT_EQ(oa.n_points, ob.n_points) << gi;
        ASSERT_EQ(oa.n_contours, static_cast<short>(cb.size())) << gi;
        for (int k = 0; k < oa.n_points; ++k) {
            ASSERT_EQ(oa.points[k].x, pb[static_cast<std::size_t>(k)].x) << gi;
            ASSERT_EQ(oa.points[k].y, pb[static_cast<std::size_t>(k)].y) << gi;
            ASSERT_EQ(oa.tags[k] & 1, tb[static_cast<std::size_t>(k)] & 1) << gi;
        }
        for (int k = 0; k < oa.n_contours; ++k) ASSERT_EQ(oa.contours[k], cb[static_cast<std::size_t>(k)]) << gi;
        if (advances) {
            EXPECT_EQ(a->glyph->metrics.horiAdvance, advance_b) << gi;
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
    FT_Done_Face(a);
    FT_Done_Face(b);
    FT_Done_FreeType(lib);
}


TEST_F(PsfTrueType, ResidentFontsWriteTheirKnownBytes) {
    // Hashes of each written form, taken when the writer was first made
    // (checked only against the same source file).
    struct known {
        const char* path;
        std::uint64_t source;
        std::uint64_t forms[6];
    };
    const known table[] = {
        {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", 0xe306daaacface6d4u,
         {0xfee2909e6ab071eeu, 0x678c5f7d5288839au, 0x8081a1d4b501af17u, 0xf07835a256803858u, 0xed63087d1b75941eu,
          0x932dcd760396ac29u}},
        {"/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf", 0x492b53cd3048915cu,
         {0x3527b0c01b5e8b23u, 0xbf8ca1a9fccd18d8u, 0xaf4138d95101f0f3u, 0xcf78d235e0f7b33du, 0x7e9bd8fc05b7cf83u,
          0x1d5529b7b2a17761u}},
    };
    int checked = 0;
    for (const known& k : table) {
        if (!std::filesystem::exists(k.path)) continue;
        const bytes source = psft_read_file(k.path);
        if (psft_fnv(source) != k.source) continue;   // another version of the font
        SCOPED_TRACE(k.path);
        kq_font_type42* f = make_font(source);
        ASSERT_NE(f, nullptr);
        const auto forms = psft_forms([this](const std::function<int(stream*)>& fn, bytes* out) { return write(fn, out); }, f);
        ASSERT_EQ(forms.size(), 6u);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            EXPECT_FALSE(forms[i].second.empty()) << forms[i].first;
            EXPECT_EQ(psft_fnv(forms[i].second), k.forms[i]) << forms[i].first;
        }
        ++checked;
    }
    if (!checked) GTEST_SKIP() << "the known resident font files are not installed";
}

TEST_F(PsfTrueType, ResidentFontsReadBackByFreeType) {
    const auto files = psft_resident_files();
    if (files.empty()) GTEST_SKIP() << "the resident font files are not installed";
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const bytes source = psft_read_file(path);
        kq_font_type42* f = make_font(source);
        ASSERT_NE(f, nullptr);
        const std::uint32_t n = f->numGlyphs;
        // Complete, with generated metrics.
        bytes complete;
        ASSERT_EQ(write_font(f, WRITE_TRUETYPE_NAME | WRITE_TRUETYPE_HVMTX, &complete), 0);
        psft_sfnt(complete).check_sums();
        psft_compare_freetype(source, complete, n, [](std::uint32_t) { return true; }, true);
        kq_font_type42* back = make_font(complete);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(glyphs_of(back), glyphs_of(f));
        // A subset of 5 glyphs (their pieces come along).
        const std::vector<kq_glyph> subset = {kq_min_glyph_index + 36, kq_min_glyph_index + 37, kq_min_glyph_index + 68,
                                              kq_min_glyph_index + 100, kq_min_glyph_index + n - 1};
        bytes sub;
        ASSERT_EQ(write_font(f, WRITE_TRUETYPE_HVMTX, &sub, &subset), 0);
        psft_sfnt(sub).check_sums();
        std::vector<kq_glyph> with_pieces(subset);
        with_pieces.resize(768);
        std::uint32_t count = static_cast<std::uint32_t>(subset.size());
        ASSERT_EQ(psf_add_subset_pieces(with_pieces.data(), &count, 768, 768, f), 0);
        with_pieces.resize(count);
        auto in_subset = [&](std::uint32_t gi) {
            for (kq_glyph g : with_pieces)
                if (g == kq_min_glyph_index + gi) return true;
            return false;
        };
        psft_compare_freetype(source, sub, n, in_subset, true);
        ASSERT_NE(make_font(sub), nullptr);
        // The CID form of the same glyphs.
        std::vector<std::uint8_t> bits((n + 7) / 8, 0);
        for (kq_glyph g : with_pieces) {
            const std::uint32_t gi = static_cast<std::uint32_t>(g - kq_min_glyph_index);
            bits[gi / 8] |= static_cast<std::uint8_t>(0x80 >> (gi % 8));
        }
        bytes cid;
        ASSERT_EQ(write([&](stream* s) {
                      return psf_write_cid2_font(s, f, WRITE_TRUETYPE_HVMTX, bits.data(), n, nullptr);
                  }, &cid),
                  0);
        psft_sfnt sc(cid);
        sc.check_sums();
        EXPECT_FALSE(sc.has("name"));
        EXPECT_FALSE(sc.has("OS/2"));
        EXPECT_FALSE(sc.has("cmap"));
        psft_compare_freetype(source, cid, n, in_subset, true);
        ASSERT_NE(make_font(cid), nullptr);
        // Stripped: loads as tables without glyphs.
        bytes stripped;
        ASSERT_EQ(write([&](stream* s) { return psf_write_truetype_stripped(s, f); }, &stripped), 0);
        psft_sfnt ss(stripped);
        ss.check_sums();
        EXPECT_FALSE(ss.has("glyf"));
        EXPECT_FALSE(ss.has("loca"));
    }
}

#endif  // CORVANE_HAVE_FREETYPE

}  // namespace
}  // namespace corvane
