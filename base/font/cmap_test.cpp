// CMaps: decoding and enumeration of the identity, ToUnicode, TrueType
// format 4 and general kinds, cut-short codes, and the identity test.
#include "base/font/cmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/font/truetype_writer_test_support.h"
#include "base/fontwrite/psf_test_support.h"

namespace corvane {
namespace {

using tt_testing::bytes;
using tt_testing::put16;

// Outcome of one decode call. index is the position after the call, so a test can tell how many
// bytes were consumed.
struct cmt_decoded {
    int code;
    std::uint32_t index;
    kq_char chr;
    kq_glyph glyph;
};

// Decodes one code of s starting at index. The string only points at s, which must live through
// the call, and index is passed by value, so each call starts where the test says. The font index
// is not reported back, so results from here say nothing about it.
cmt_decoded cmt_decode(const kq_cmap_t* pcmap, const bytes& s, std::uint32_t index) {
    kq_const_string str{s.data(), static_cast<std::uint32_t>(s.size())};
    // chr and glyph start at 0, so a nonzero value in the result must have been stored by the
    // call.
    cmt_decoded d{0, index, 0, 0};
    std::uint32_t fidx = 99;
    d.code = kq_cmap_decode_next(pcmap, &str, &d.index, &fidx, &d.chr, &d.glyph);
    return d;
}

// Every entry of the defined lookups: keys, value and type.
struct cmt_entry {
    // hi stays empty for an entry with a single key, which keeps it distinct from a range whose
    // two ends are equal.
    std::vector<std::uint8_t> lo, hi, value;
    int type;
    // Memberwise comparison, so two entries with the same keys and value still differ when their
    // value types do.
    bool operator==(const cmt_entry&) const = default;
};
// Walks the enumerator the way a writer does: one step to each lookup, then steps through its
// entries until the end code. which is handed to the enumerator as it stands.
std::vector<cmt_entry> cmt_entries(const kq_cmap_t* pcmap, int which = 0) {
    std::vector<cmt_entry> out;
    kq_cmap_lookups_enum_t e;
    kq_cmap_lookups_enum_init(pcmap, which, &e);
    int code;
    // Both loops stop at any nonzero code, an error as well as the end. The checks for 1 after
    // them keep an error from passing as a shorter list.
    while ((code = kq_cmap_enum_next_lookup(&e)) == 0) {
        while ((code = kq_cmap_enum_next_entry(&e)) == 0) {
            const auto ks = static_cast<std::size_t>(e.entry.key_size);
            // Only the first key_size bytes of each key are taken, as the arrays have room for
            // four. Everything is copied because the enumerator is reused for the next entry and
            // the value may lie in its own temp_value buffer.
            out.push_back({{e.entry.key[0], e.entry.key[0] + ks},
                           {e.entry.key[1], e.entry.key[1] + (e.entry.key_is_range ? ks : 0)},
                           {e.entry.value.data, e.entry.value.data + e.entry.value.size},
                           e.entry.value_type});
        }
        EXPECT_EQ(code, 1);
    }
    EXPECT_EQ(code, 1);
    return out;
}

class CmapTest : public psf_testing::type42_fixture {};

TEST_F(CmapTest, IdentityDecodesTwoBytesAndEnumeratesItsBlocks) {
    kq_cmap_t* h = nullptr;
    ASSERT_EQ(kq_cmap_create_identity(&h, 2, 0, env.mem()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->CMapName.data), h->CMapName.size), "Identity-H");
    // Compares eight bytes of the ordering and not its size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->CIDSystemInfo[0].Ordering.data), 8), "Identity");
    const bytes s = {1, 2, 3};
    cmt_decoded d = cmt_decode(h, s, 0);
    EXPECT_EQ(d.code, 0);
    // The first byte is the high one: 01 02 gives 0x0102, and the glyph is that CID added to
    // 0x80000000.
    EXPECT_EQ(d.chr, 0x0102u);
    EXPECT_EQ(d.glyph, 0x80000102u);
    EXPECT_EQ(d.index, 2u);
    d = cmt_decode(h, s, 2);
    EXPECT_EQ(d.code, -1);   // one byte left
    EXPECT_EQ(d.glyph, kq_no_glyph);
    // A cut-short code leaves the index in place, so the leftover byte is not consumed.
    EXPECT_EQ(d.index, 2u);
    d = cmt_decode(h, s, 3);
    EXPECT_EQ(d.code, 2);    // none left
    EXPECT_EQ(d.glyph, kq_no_glyph);
    EXPECT_EQ(kq_cmap_is_identity(h, 0), 1);
    const auto he = cmt_entries(h);
    ASSERT_EQ(he.size(), 1u);
    // One range covers the whole two-byte space. Its value belongs to the first key, and later
    // keys count up from it.
    EXPECT_EQ(he[0], (cmt_entry{{0, 0}, {0xff, 0xff}, {0, 0}, CODE_VALUE_CID}));
    EXPECT_TRUE(cmt_entries(h, 1).empty());
    kq_cmap_free(h);

    kq_cmap_t* bf = nullptr;
    ASSERT_EQ(kq_cmap_create_char_identity(&bf, 2, 1, env.mem()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bf->CMapName.data), bf->CMapName.size), "Identity-BF-V");
    EXPECT_EQ(cmt_decode(bf, s, 0).code, 2);   // character values: the code's length
    const auto be = cmt_entries(bf);
    // One entry per high byte, 00 to FF, each running over the low byte only. The CID kind above
    // puts the same space in one entry.
    ASSERT_EQ(be.size(), 256u);
    EXPECT_EQ(be[0], (cmt_entry{{0, 0}, {0, 0xff}, {0, 0}, CODE_VALUE_CHARS}));
    EXPECT_EQ(be[0x41], (cmt_entry{{0x41, 0}, {0x41, 0xff}, {0x41, 0}, CODE_VALUE_CHARS}));
    EXPECT_EQ(be[255].lo, (std::vector<std::uint8_t>{0xff, 0}));
    kq_cmap_free(bf);

    kq_cmap_t* bad = nullptr;
    // Two-byte codes were accepted above, while lengths of 1 and 4 are refused. Both calls fail,
    // so there is no CMap to free.
    EXPECT_EQ(kq_cmap_create_identity(&bad, 1, 0, env.mem()), kq_error_rangecheck);
    EXPECT_EQ(kq_cmap_create_identity(&bad, 4, 0, env.mem()), kq_error_rangecheck);
}

TEST_F(CmapTest, ToUnicodeRunsStopAtBlocksAndGaps) {
    kq_cmap_t* t = nullptr;
    // 0x300 codes with two-byte keys: codes 0 to 0x2FF can be set.
    ASSERT_EQ(kq_cmap_ToUnicode_alloc(env.mem(), 7, 0x300, 2, &t), 0);
    EXPECT_EQ(t->CMapType, 2);
    EXPECT_EQ(t->is_ToUnicode, 1);
    for (int c = 0x100; c <= 0x1ff; ++c) kq_cmap_ToUnicode_add_pair(t, c, 0x4e00u + static_cast<unsigned>(c - 0x100));
    kq_cmap_ToUnicode_add_pair(t, 0x200, 0x4f00);   // would continue the run, but starts a block
    kq_cmap_ToUnicode_add_pair(t, 0x41, 0x41);
    // 0x41 and 0x42 are neighbours, but their values 0x41 and 0x43 are not, so they cannot share a
    // run.
    kq_cmap_ToUnicode_add_pair(t, 0x42, 0x43);
    EXPECT_EQ(kq_cmap_is_identity(t, 0), 0);
    // Taken before the two pairs that fall outside the table, so that the comparison shows they
    // left no trace.
    const auto before = cmt_entries(t);
    kq_cmap_ToUnicode_add_pair(t, 0x300, 0x1234);   // beyond num_codes: nothing changes
    kq_cmap_ToUnicode_add_pair(t, -1, 0x1234);
    const auto after = cmt_entries(t);
    EXPECT_EQ(before, after);
    // 259 pairs were added and come out as four entries. Codes without a value are left out, and
    // the order is by code, not by the order of adding.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0], (cmt_entry{{0, 0x41}, {0, 0x41}, {0, 0x41}, CODE_VALUE_CHARS}));
    EXPECT_EQ(after[1], (cmt_entry{{0, 0x42}, {0, 0x42}, {0, 0x43}, CODE_VALUE_CHARS}));
    EXPECT_EQ(after[2], (cmt_entry{{1, 0}, {1, 0xff}, {0x4e, 0}, CODE_VALUE_CHARS}));
    EXPECT_EQ(after[3], (cmt_entry{{2, 0}, {2, 0}, {0x4f, 0}, CODE_VALUE_CHARS}));
    // This kind can be enumerated but not decoded: it answers with an error even for 0x0102, which
    // has a value.
    EXPECT_EQ(cmt_decode(t, bytes{1, 2}, 0).code, kq_error_unregistered);
    kq_cmap_free(t);

    // A run ends at a value whose low byte is 0xFF; one-byte keys.
    ASSERT_EQ(kq_cmap_ToUnicode_alloc(env.mem(), 8, 4, 1, &t), 0);
    kq_cmap_ToUnicode_add_pair(t, 0, 0x20fe);
    kq_cmap_ToUnicode_add_pair(t, 1, 0x20ff);
    // 0x2100 follows 0x20FF numerically, but the low byte would wrap from FF to 00, so code 2
    // starts a new entry. Code 3 maps to 3 and makes the third.
    kq_cmap_ToUnicode_add_pair(t, 2, 0x2100);
    kq_cmap_ToUnicode_add_pair(t, 3, 3);
    const auto small = cmt_entries(t);
    ASSERT_EQ(small.size(), 3u);
    EXPECT_EQ(small[0], (cmt_entry{{0}, {1}, {0x20, 0xfe}, CODE_VALUE_CHARS}));
    EXPECT_EQ(small[1], (cmt_entry{{2}, {2}, {0x21, 0}, CODE_VALUE_CHARS}));
    kq_cmap_free(t);
    // Three codes, of which only code 2 is set, to itself. The unset codes 0 and 1 do not count
    // against identity.
    ASSERT_EQ(kq_cmap_ToUnicode_alloc(env.mem(), 9, 3, 1, &t), 0);
    kq_cmap_ToUnicode_add_pair(t, 2, 2);
    EXPECT_EQ(kq_cmap_is_identity(t, 0), 1);
    kq_cmap_free(t);
}

// A cmap table with one (3,1) format 4 subtable of the given segments
// (start, end, delta, glyph array or empty for idRangeOffset 0).
struct cmt_segment {
    // end is inclusive. delta may be a negative number cast to unsigned, since only its low 16
    // bits are written.
    std::uint32_t start, end, delta;
    std::vector<std::uint32_t> glyphs;
};
// Builds the subtable first and then puts the cmap header before it. Segments must come in
// ascending order with 0xFFFF last, as format 4 requires. platform and encoding set the second
// record, so a test can make a font without a (3,1) subtable.
bytes cmt_format4(const std::vector<cmt_segment>& segs, int platform = 3, int encoding = 1) {
    const auto n = static_cast<std::uint32_t>(segs.size());
    bytes sub;
    put16(sub, 4);
    put16(sub, 0);   // length, set below
    put16(sub, 0);
    put16(sub, 2 * n);
    // searchRange, entrySelector and rangeShift are left 0. The tests still expect codes to
    // decode, so the lookup must not depend on them.
    put16(sub, 0);
    put16(sub, 0);
    put16(sub, 0);
    for (const auto& s : segs) put16(sub, s.end);
    // The reserved word that format 4 has between the end codes and the start codes.
    put16(sub, 0);
    for (const auto& s : segs) put16(sub, s.start);
    for (const auto& s : segs) put16(sub, s.delta & 0xffff);
    // idRangeOffset: from its own place to the segment's glyphs.
    std::uint32_t array_at = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (segs[i].glyphs.empty()) {
            put16(sub, 0);
        } else {
            // The offset counts bytes from this word itself: n - i words to the end of this array,
            // then the glyphs of earlier segments. With three segments and the first glyph array
            // at i = 1, it is 2 * (3 - 1) + 0 = 4.
            put16(sub, 2 * (n - i) + 2 * array_at);
            array_at += static_cast<std::uint32_t>(segs[i].glyphs.size());
        }
    }
    for (const auto& s : segs)
        for (std::uint32_t g : s.glyphs) put16(sub, g);
    // The length is known only now, so it is patched into the second word of the subtable.
    tt_testing::set16(sub, 2, static_cast<std::uint32_t>(sub.size()));
    bytes t;
    put16(t, 0);
    put16(t, 2);
    put16(t, 1);   // a (1,0) record first, pointing at the same subtable
    put16(t, 0);
    // The subtable starts at 20: a 4-byte header and two 8-byte records. The tests that patch the
    // table count from this 20.
    tt_testing::put32(t, 20);
    put16(t, static_cast<std::uint32_t>(platform));
    put16(t, static_cast<std::uint32_t>(encoding));
    tt_testing::put32(t, 20);
    t.insert(t.end(), sub.begin(), sub.end());
    return t;
}

class CmapFormat4 : public psf_testing::type42_fixture {
protected:
    // An empty cmap makes a font without that table. Just one glyph is supplied, yet tests map
    // codes to indices such as 36, so they rely on results not being limited by the glyph count.
    kq_font_type42* font(const bytes& cmap) {
        tt_testing::font_builder b;
        b.glyphs = {tt_testing::simple_glyph(0, 0, 10, 10)};
        b.hmetrics = {{500, 0}};
        if (!cmap.empty()) b.tables["cmap"] = cmap;
        return make_font(b.build());
    }
};

TEST_F(CmapFormat4, DecodesAndEnumeratesSegments) {
    // Delta -29 takes 0x20 to glyph 3. In the second segment the delta 1 is added to the array's 5
    // and 7, giving 6 and 8, but an array value of 0 stays 0. For 0xFFFF the sum wraps to glyph 0.
    const bytes cmap = cmt_format4({{0x20, 0x7e, static_cast<std::uint32_t>(-29), {}},
                                    {0x100, 0x102, 1, {5, 0, 7}},
                                    {0xffff, 0xffff, 1, {}}});
    kq_font_type42* f = font(cmap);
    ASSERT_NE(f, nullptr);
    kq_cmap_t* c = nullptr;
    ASSERT_EQ(kq_cmap_from_type42_cmap(&c, f, 0, env.mem()), 0);
    EXPECT_EQ(c->from_Unicode, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->CMapName.data), c->CMapName.size), "none");
    struct row {
        std::uint32_t code;
        kq_glyph glyph;
    };
    // 0x1F and 0x200 lie in no segment. They decode to glyph 0 with code 0 and still consume two
    // bytes, rather than failing.
    const row rows[] = {{0x41, 0x80000000u + 0x41 - 29}, {0x20, 0x80000003u}, {0x100, 0x80000006u},
                        {0x101, 0x80000000u}, {0x102, 0x80000008u}, {0x1f, 0x80000000u}, {0x200, 0x80000000u}};
    for (const row& r : rows) {
        const bytes s = {static_cast<std::uint8_t>(r.code >> 8), static_cast<std::uint8_t>(r.code)};
        const cmt_decoded d = cmt_decode(c, s, 0);
        EXPECT_EQ(d.code, 0) << r.code;
        EXPECT_EQ(d.glyph, r.glyph) << r.code;
        EXPECT_EQ(d.index, 2u);
    }
    EXPECT_EQ(cmt_decode(c, bytes{0x41}, 0).code, -1);
    EXPECT_EQ(cmt_decode(c, bytes{0x41}, 1).code, 2);
    const auto e = cmt_entries(c);
    // The delta-only segments give one entry each, and the one with a glyph array gives three,
    // because array values need not be consecutive.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0], (cmt_entry{{0, 0x20}, {0, 0x7e}, {0, 3}, CODE_VALUE_CID}));
    EXPECT_EQ(e[1], (cmt_entry{{1, 0}, {1, 0}, {0, 6}, CODE_VALUE_CID}));   // one entry per code
    EXPECT_EQ(e[2], (cmt_entry{{1, 1}, {1, 1}, {0, 0}, CODE_VALUE_CID}));
    EXPECT_EQ(e[3], (cmt_entry{{1, 2}, {1, 2}, {0, 8}, CODE_VALUE_CID}));
    EXPECT_EQ(e[4], (cmt_entry{{0xff, 0xff}, {0xff, 0xff}, {0, 0}, CODE_VALUE_CID}));
    EXPECT_TRUE(cmt_entries(c, 1).empty());
    EXPECT_EQ(kq_cmap_is_identity(c, 0), 0);
    kq_cmap_free(c);
}

TEST_F(CmapFormat4, ARangeCrossingBlocksIsCutAt256) {
    kq_font_type42* f = font(cmt_format4({{0xf0, 0x110, 0, {}}, {0xffff, 0xffff, 1, {}}}));
    ASSERT_NE(f, nullptr);
    kq_cmap_t* c = nullptr;
    ASSERT_EQ(kq_cmap_from_type42_cmap(&c, f, 0, env.mem()), 0);
    const auto e = cmt_entries(c);
    // Only the last key byte may vary within an entry here, so F0-110 is split at 0x100 and the
    // second part starts with value 0x100. The third entry is 0xFFFF.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], (cmt_entry{{0, 0xf0}, {0, 0xff}, {0, 0xf0}, CODE_VALUE_CID}));
    EXPECT_EQ(e[1], (cmt_entry{{1, 0}, {1, 0x10}, {1, 0}, CODE_VALUE_CID}));
    kq_cmap_free(c);
}

// Range entries count their values up from the first: an entry ends where
// the glyph index wraps past 0xFFFF, and every code of every entry decodes
// to the value the entry gives it.
TEST_F(CmapFormat4, RangesEndWhereGlyphIndicesWrap) {
    // 0x10 + 0xFFE0 is 0xFFF0, so code 0x1F reaches 0xFFFF and 0x20 wraps to 0. The first segment
    // therefore needs two entries although it lies in one block of 256.
    kq_font_type42* f = font(cmt_format4({{0x10, 0x30, 0xffe0, {}}, {0x40, 0x42, 0, {}}, {0xffff, 0xffff, 1, {}}}));
    ASSERT_NE(f, nullptr);
    kq_cmap_t* c = nullptr;
    ASSERT_EQ(kq_cmap_from_type42_cmap(&c, f, 0, env.mem()), 0);
    const auto e = cmt_entries(c);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0], (cmt_entry{{0, 0x10}, {0, 0x1f}, {0xff, 0xf0}, CODE_VALUE_CID}));
    EXPECT_EQ(e[1], (cmt_entry{{0, 0x20}, {0, 0x30}, {0, 0}, CODE_VALUE_CID}));
    EXPECT_EQ(e[2], (cmt_entry{{0, 0x40}, {0, 0x42}, {0, 0x40}, CODE_VALUE_CID}));
    for (const cmt_entry& x : e) {
        const std::uint32_t lo = (std::uint32_t{x.lo[0]} << 8) | x.lo[1];
        const std::uint32_t hi = (std::uint32_t{x.hi[0]} << 8) | x.hi[1];
        const std::uint32_t v = (std::uint32_t{x.value[0]} << 8) | x.value[1];
        // code is wider than 16 bits so that the loop can end: the last entry has hi = 0xFFFF,
        // which a 16-bit counter could not pass.
        for (std::uint32_t code = lo; code <= hi; ++code) {
            const bytes s = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
            EXPECT_EQ(cmt_decode(c, s, 0).glyph, kq_min_cid_glyph + v + (code - lo)) << code;
        }
    }
    kq_cmap_free(c);
}

TEST_F(CmapFormat4, UnusableTablesAreRefused) {
    kq_cmap_t* c = nullptr;
    // No cmap; only a (3,0) subtable; segments past the table.
    kq_font_type42* none = font(bytes{});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(kq_cmap_from_type42_cmap(&c, none, 0, env.mem()), kq_error_invalidfont);
    // This font's records are (1,0) and (3,0). Both point at a well-formed format 4 subtable, so
    // the refusal comes from the record ids alone.
    kq_font_type42* symbol = font(cmt_format4({{0xffff, 0xffff, 1, {}}}, 3, 0));
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(kq_cmap_from_type42_cmap(&c, symbol, 0, env.mem()), kq_error_invalidfont);
    bytes big = cmt_format4({{0x20, 0x30, 0, {}}, {0xffff, 0xffff, 1, {}}});
    // 0x400 stands for 512 segments, whose four arrays would need 4096 bytes. The CMap is refused
    // when it is made, before any decoding.
    tt_testing::set16(big, 20 + 6, 0x400);   // segCountX2 far past the table
    kq_font_type42* overlong = font(big);
    ASSERT_NE(overlong, nullptr);
    EXPECT_EQ(kq_cmap_from_type42_cmap(&c, overlong, 0, env.mem()), kq_error_invalidfont);
    // An idRangeOffset pointing past the table: decoding that code fails.
    bytes wild = cmt_format4({{0x20, 0x30, 0, {1}}, {0xffff, 0xffff, 1, {}}});
    // First idRangeOffset word: 20 to the subtable, 14 of header, 4 of end codes, 2 reserved, 4 of
    // start codes and 4 of deltas, for two segments.
    tt_testing::set16(wild, 20 + 14 + 4 + 2 + 4 + 4, 0x7000);
    kq_font_type42* w = font(wild);
    ASSERT_NE(w, nullptr);
    // Creation succeeds here, since a segment's offset is only followed when a code in that
    // segment is decoded.
    ASSERT_EQ(kq_cmap_from_type42_cmap(&c, w, 0, env.mem()), 0);
    EXPECT_EQ(cmt_decode(c, bytes{0, 0x21}, 0).code, kq_error_invalidfont);
    // 0x40 falls between the two segments, so the bad offset is not used and the CMap still serves
    // other codes.
    EXPECT_EQ(cmt_decode(c, bytes{0, 0x40}, 0).glyph, 0x80000000u);   // no segment: glyph 0
    kq_cmap_free(c);
}

// A general CMap: one-byte codes 20-7E to CIDs from 1, two-byte codes
// 81 40 - 82 7E to CIDs from 633 (mixed radix), and a notdef range.
kq_cmap_t* cmt_general(kq_memory_t* mem, const char* registry) {
    // Shared by all calls and rewritten by each one, so a CMap must be done with before the next
    // is made for another registry.
    static kq_cid_system_info_t info;
    info = {{reinterpret_cast<const std::uint8_t*>(registry), static_cast<std::uint32_t>(std::strlen(registry))},
            {reinterpret_cast<const std::uint8_t*>("Japan1"), 6}, 2};
    kq_cmap_t* c = nullptr;
    static const std::uint8_t name[] = "Test-H";
    // One font, two code-space ranges, two lookups, 4 bytes of key storage and 2 of value storage:
    // just enough for lookup 0.
    if (kq_cmap_adobe1_alloc(&c, 0, name, 6, 1, 2, 2, 4, 2, &info, mem) < 0) return nullptr;
    auto* a = static_cast<kq_cmap_adobe1_t*>(c);
    a->code_space_ranges[0] = {{0}, {0x80}, 1};
    a->code_space_ranges[1] = {{0x81, 0x40}, {0x9f, 0xfc}, 2};
    // Lookup 0: two-byte keys in the shared storage.
    const std::uint8_t keys[4] = {0x81, 0x40, 0x82, 0x7e};
    std::memcpy(a->keys_storage, keys, 4);
    a->values_storage[0] = 0x02;
    a->values_storage[1] = 0x79;   // 633
    // keys and values are not set here, because the allocation already points the first lookup at
    // the storage filled above.
    kx_cmap_lookup_range_t& l0 = a->def_lookups[0];
    l0.num_entries = 1;
    l0.key_size = 2;
    l0.key_is_range = 1;
    l0.value_type = CODE_VALUE_CID;
    l0.value_size = 2;
    // Lookup 1 only points at these arrays, which are not part of the CMap's own storage. They are
    // static so that they outlast this function.
    static const std::uint8_t keys1[2] = {0x20, 0x7e};
    static const std::uint8_t values1[1] = {1};
    kx_cmap_lookup_range_t& l1 = a->def_lookups[1];
    l1.num_entries = 1;
    l1.key_size = 1;
    l1.key_is_range = 1;
    l1.value_type = CODE_VALUE_CID;
    l1.value_size = 1;
    l1.keys = {keys1, 2};
    l1.values = {values1, 1};
    return c;
}

TEST_F(CmapTest, GeneralCmapsDecodeInSeveralDimensions) {
    kq_cmap_t* c = cmt_general(env.mem(), "Adobe");
    ASSERT_NE(c, nullptr);
    cmt_decoded d = cmt_decode(c, bytes{0x82, 0x41}, 0);
    EXPECT_EQ(d.code, 0);
    // The second byte has 0x7E - 0x40 + 1 = 63 values, so each step of the first byte is worth 63:
    // 633 + 63 + 1 = 697.
    EXPECT_EQ(d.glyph, 0x80000000u + 633 + (0x82 - 0x81) * (0x7e - 0x40 + 1) + 1);
    EXPECT_EQ(d.index, 2u);
    d = cmt_decode(c, bytes{0x41}, 0);
    // 0x41 is 0x21 past the range's first key 0x20, whose value is 1, so the CID is 34.
    EXPECT_EQ(d.glyph, 0x80000000u + 1 + 0x21);
    // Outside every range: CID 0 over the shortest code.
    d = cmt_decode(c, bytes{0x05, 0x41}, 0);
    // 0x05 is a valid one-byte code but lies below the lookup's 0x20. One byte is consumed and
    // 0x41 is left for the next call.
    EXPECT_EQ(d.glyph, 0x80000000u);
    EXPECT_EQ(d.index, 1u);
    // A first byte that fits a two-byte range but the second does not: the
    // partial match decides the length.
    d = cmt_decode(c, bytes{0x81, 0x20}, 0);
    EXPECT_EQ(d.glyph, 0x80000000u);
    EXPECT_EQ(d.index, 2u);
    // The string ends inside a code: nothing is read past it.
    d = cmt_decode(c, bytes{0x41, 0x81}, 1);
    EXPECT_EQ(d.glyph, 0x80000000u);
    // The single byte left, 0x81, starts a two-byte code. It is consumed with CID 0, whereas the
    // identity CMap leaves such a byte in place.
    EXPECT_EQ(d.index, 2u);
    EXPECT_EQ(cmt_decode(c, bytes{0x41}, 1).code, 2);
    // Ranges and entries.
    kq_cmap_ranges_enum_t r;
    kq_cmap_ranges_enum_init(c, &r);
    ASSERT_EQ(kq_cmap_enum_next_range(&r), 0);
    EXPECT_EQ(r.range.size, 1);
    ASSERT_EQ(kq_cmap_enum_next_range(&r), 0);
    EXPECT_EQ(r.range.size, 2);
    EXPECT_EQ(r.range.last[1], 0xfc);
    EXPECT_EQ(kq_cmap_enum_next_range(&r), 1);
    const auto e = cmt_entries(c);
    ASSERT_EQ(e.size(), 2u);
    // Unlike the identity and format 4 entries, this range varies in both key bytes, so its values
    // count in mixed radix and not by plain code difference.
    EXPECT_EQ(e[0], (cmt_entry{{0x81, 0x40}, {0x82, 0x7e}, {2, 0x79}, CODE_VALUE_CID}));
    kq_cmap_free(c);
}

TEST_F(CmapTest, IdentityIsNeverClaimedForTheBrellanRegistry) {
    for (const char* registry : {"Adobe", "Brellan"}) {
        kq_cmap_t* c = cmt_general(env.mem(), registry);
        ASSERT_NE(c, nullptr);
        auto* a = static_cast<kq_cmap_adobe1_t*>(c);
        // Every mapping identical: single keys mapped to themselves.
        static const std::uint8_t same[2] = {0x12, 0x34};
        for (int i = 0; i < 2; ++i) {
            // Replaces both lookups of the general CMap. Lookup 0 now points away from the CMap's
            // own storage, which is still held in keys_storage and values_storage for freeing.
            kx_cmap_lookup_range_t& l = a->def_lookups[i];
            l.num_entries = 1;
            l.key_size = 2;
            l.key_is_range = 0;
            l.value_type = CODE_VALUE_CID;
            l.value_size = 2;
            l.keys = {same, 2};
            l.values = {same, 2};
        }
        // The font index -1 asks about all fonts. The mappings are the same for both registries,
        // so the registry name alone changes the answer.
        EXPECT_EQ(kq_cmap_is_identity(c, -1), std::strcmp(registry, "Adobe") == 0 ? 1 : 0) << registry;
        // Maps 12 34 to 12 35 in the second lookup only: one differing entry is enough to lose
        // identity.
        a->def_lookups[1].values = {reinterpret_cast<const std::uint8_t*>("\x12\x35"), 2};
        EXPECT_EQ(kq_cmap_is_identity(c, -1), 0);
        kq_cmap_free(c);
    }
}

// A CMap keeps its own copy of the name it was made with: the caller's
// buffer may be gone while the CMap is still in use.
TEST_F(CmapTest, NameOutlivesTheCallersBuffer) {
    const std::string want = "Corvane-Test-H";
    auto buffer = std::make_unique<std::uint8_t[]>(want.size());
    std::memcpy(buffer.get(), want.data(), want.size());
    // Kept only to compare addresses after the buffer is gone; it is not read through again.
    const std::uint8_t* callers = buffer.get();
    kq_cmap_t* c = nullptr;
    ASSERT_EQ(kq_cmap_adobe1_alloc(&c, 0, callers, static_cast<std::uint32_t>(want.size()), 1, 1, 1, 2, 2,
                                   &kq_cid_system_info_identity, env.mem()),
              0);
    buffer.reset();
    EXPECT_NE(c->CMapName.data, callers);
    // Must hold before the bytes are read below, and stops the test otherwise.
    ASSERT_EQ(c->CMapName.size, want.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->CMapName.data), c->CMapName.size), want);
    kq_cmap_free(c);
    // A CMap without a name has none to copy.
    kq_cmap_t* tu = nullptr;
    ASSERT_EQ(kq_cmap_ToUnicode_alloc(env.mem(), 0, 16, 1, &tu), 0);
    EXPECT_EQ(tu->CMapName.size, 0u);
    kq_cmap_free(tu);
}

}  // namespace
}  // namespace corvane
