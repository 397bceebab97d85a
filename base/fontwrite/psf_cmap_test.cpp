// The CMap writer: byte-exact against golden text (tests/data/cmap_*.txt)
// for the grouping rules, and a round trip through a small reader of the
// written code-space, bfchar, bfrange, cidchar and cidrange blocks, which
// must give back the mapping the CMap's own enumerations give.
#include "base/fontwrite/psf_cmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fontwrite/psf_test_support.h"
#include "base/stream/stream.h"

namespace corvane {
namespace {

// Exercises the CMap writer through a fixture whose write method turns a CMap into text. Tests of
// the grouping rules and of font switching compare that text with stored bytes or search it for
// fragments. The round trip sends it through pcm_read, builds the same pcm_mapping from the CMap
// itself with pcm_enumerate, and hands both to pcm_expect_same. Both sides work on the same live
// CMap, so each test writes and enumerates before it frees.
int pcm_put_name(stream* s, const std::uint8_t* chars, std::uint32_t size) {
    std::uint32_t written = 0;
    return sputs(s, chars, size, &written) < 0 ? kq_error_ioerror : 0;
}

class PsfCmapTest : public psf_testing::type42_fixture {
protected:
    // Runs the writer twice over the same CMap: first on a stream that only counts, then into a
    // string of exactly that length. Both runs must therefore produce the same number of bytes.
    // pcode receives the first run's result; when that is an error the string is empty and the
    // second run does not happen.
    std::string write(const kq_cmap_t* pcmap, int font_index = -1, int* pcode = nullptr) {
        stream count;
        s_init(&count, env.mem());
        swrite_position_only(&count);
        int code = psf_write_cmap(env.mem(), &count, pcmap, pcm_put_name, nullptr, font_index);
        if (pcode) *pcode = code;
        if (code < 0) return {};
        // The position after the counting run is the text's length. The string gets its full size
        // here because the second stream writes straight into its storage, which must not move
        // afterwards.
        std::string out(static_cast<std::size_t>(stell(&count)), '\0');
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint32_t>(out.size()));
        code = psf_write_cmap(env.mem(), &s, pcmap, pcm_put_name, nullptr, font_index);
        EXPECT_EQ(code, 0);
        return out;
    }
    // Binary mode keeps line ends as they are stored, which a byte comparison needs. A file that
    // cannot be opened fails the test and yields an empty string.
    static std::string golden(const char* name) {
        const std::string path = std::string(CORVANE_SOURCE_DIR) + "/tests/data/" + name;
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in.good()) << path;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A general CMap of `lookups` lookup ranges and `ranges` code-space ranges.
    kq_cmap_adobe1_t* general(int num_fonts, int ranges, int lookups, const kq_cid_system_info_t* info) {
        // The name's length goes along as 6, leaving out the literal's closing zero. Static
        // storage keeps the bytes valid for as long as the CMap may point at them.
        static const std::uint8_t name[] = "Test-H";
        kq_cmap_t* c = nullptr;
        EXPECT_EQ(kq_cmap_adobe1_alloc(&c, 0, name, 6, num_fonts, ranges, lookups, 0, 0, info, env.mem()), 0);
        // A failed allocation leaves the pointer null and does not stop the test from in here, so
        // callers assert on the result before using it.
        return static_cast<kq_cmap_adobe1_t*>(c);
    }
};

TEST_F(PsfCmapTest, ToUnicodeOf150SingleCodes) {
    // A ToUnicode CMap of single codes: no comment lines, no CIDSystemInfo,
    // one code-space range, bfchar groups of 100 and 50.
    kq_cmap_adobe1_t* a = general(1, 1, 1, nullptr);
    ASSERT_NE(a, nullptr);
    a->CMapType = 2;
    a->is_ToUnicode = 1;
    a->code_space_ranges[0] = {{0}, {0xff}, 1};
    std::vector<std::uint8_t> keys, values;
    for (int i = 0; i < 150; ++i) {
        keys.push_back(static_cast<std::uint8_t>(i));
        // Neighbouring codes get values 3 apart, so no two entries form a run that could be
        // written as a range: code 0 gives 0400, code 1 gives 0403 and code 149 gives 05bf. The
        // high byte is stored first.
        const unsigned u = 0x0400u + 3u * static_cast<unsigned>(i);
        values.push_back(static_cast<std::uint8_t>(u >> 8));
        values.push_back(static_cast<std::uint8_t>(u));
    }
    kx_cmap_lookup_range_t& l = a->def_lookups[0];
    l.num_entries = 150;
    l.key_size = 1;
    l.value_type = CODE_VALUE_CHARS;
    l.value_size = 2;
    // The lookup points into the vectors' own storage, so they must be filled completely before
    // this and outlive the write. The sizes follow from 150 entries: 150 keys of one byte and 300
    // bytes of two-byte values.
    l.keys = {keys.data(), 150};
    l.values = {values.data(), 300};
    EXPECT_EQ(write(a), golden("cmap_tounicode_150.txt"));
    kq_cmap_free(a);
}

TEST_F(PsfCmapTest, TwoFontsSwitchWithUsefont) {
    static const std::uint8_t adobe[] = "Adobe";
    static const std::uint8_t japan[] = "Japan1";
    static const std::uint8_t brellan[] = "Brellan(x)";
    // One entry for each font. The parentheses in the second registry are there to be escaped
    // inside a PostScript string.
    const kq_cid_system_info_t info[2] = {{{adobe, 5}, {japan, 6}, 4}, {{brellan, 10}, {japan, 6}, 0}};
    kq_cmap_adobe1_t* a = general(2, 1, 2, info);
    ASSERT_NE(a, nullptr);
    a->code_space_ranges[0] = {{0, 0}, {0xff, 0xff}, 2};
    a->WMode = 1;
    // A range entry stores its low and high key side by side, here 0020 and 007e. The value
    // belongs to the low key, so 0020 is CID 1 and 007e is CID 1 + 0x5e = 95.
    static const std::uint8_t keys0[4] = {0x00, 0x20, 0x00, 0x7e};
    static const std::uint8_t values0[2] = {0x00, 0x01};
    static const std::uint8_t keys1[2] = {0x81, 0x40};
    static const std::uint8_t values1[2] = {0x02, 0x79};
    a->def_lookups[0] = {a, 1, {}, 0, 2, 1, {keys0, 4}, CODE_VALUE_CID, 2, {values0, 2}, 0};
    // The last field is the font index. It differs from the first lookup's, which is what calls
    // for a font switch in the text.
    a->def_lookups[1] = {a, 1, {}, 0, 2, 0, {keys1, 2}, CODE_VALUE_CID, 2, {values1, 2}, 1};
    EXPECT_EQ(write(a), golden("cmap_two_fonts.txt"));
    // With a font index, only that font's lookups and CIDSystemInfo.
    const std::string one = write(a, 1);
    EXPECT_EQ(one.find("usefont"), std::string::npos);
    // CIDs are written in decimal: the value bytes 02 79 are 2 * 256 + 121 = 633.
    EXPECT_NE(one.find("<8140>633\n"), std::string::npos);
    EXPECT_EQ(one.find("<0020>"), std::string::npos);
    EXPECT_NE(one.find("/CIDSystemInfo 3 dict dup begin\n/Registry (Brellan\\(x\\))"), std::string::npos) << one;
    kq_cmap_free(a);
}

TEST_F(PsfCmapTest, CodeSpaceRangesInGroupsOf100) {
    // 101 ranges are one more than a group holds, so the last one has to open a second group.
    kq_cmap_adobe1_t* a = general(1, 101, 0, nullptr);
    ASSERT_NE(a, nullptr);
    // Each range covers a single one-byte code, its first and last being equal.
    for (int i = 0; i < 101; ++i) a->code_space_ranges[i] = {{static_cast<std::uint8_t>(i)}, {static_cast<std::uint8_t>(i)}, 1};
    EXPECT_EQ(write(a), golden("cmap_101_ranges.txt"));
    // The same CMap was written without error just above, so the type alone causes the failure.
    a->CMapType = 3;
    int code = 0;
    write(a, -1, &code);
    EXPECT_EQ(code, kq_error_rangecheck);
    // An unknown value type.
    kq_cmap_adobe1_t* b = general(1, 1, 1, nullptr);
    ASSERT_NE(b, nullptr);
    b->code_space_ranges[0] = {{0}, {0xff}, 1};
    static const std::uint8_t k[1] = {5};
    static const std::uint8_t v[1] = {6};
    // Value type 7 is the only unusual thing here; the key lies within the code space and the
    // sizes agree with the data.
    b->def_lookups[0] = {b, 1, {}, 0, 1, 0, {k, 1}, 7, 1, {v, 1}, 0};
    write(b, -1, &code);
    EXPECT_EQ(code, kq_error_unregistered);
    kq_cmap_free(a);
    kq_cmap_free(b);
}

// ---- Round trip ------------------------------------------------------------------------

// Reads the mapping blocks of written CMap text: code -> (value type, value).
struct pcm_mapping {
    // Codes are kept as plain numbers, so the byte length of a code is lost: <41> and <0041> share
    // a key. A code mapped twice keeps its last value.
    std::map<std::uint32_t, std::pair<int, std::uint64_t>> codes;
    // Compared as a list, so the order of the ranges counts as well as their limits.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code_space;
};
std::uint64_t pcm_hex(const std::string& t) { return t.empty() ? 0 : std::stoull(t, nullptr, 16); }
// "<lo><hi>" or "<k>" then the rest.
std::vector<std::string> pcm_brackets(const std::string& line, std::string* rest) {
    // For example, "<0020><007e>1" gives the two strings 0020 and 007e with "1" as the rest, and
    // "<05><040f>" gives two strings and an empty rest.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size() && line[at] == '<') {
        const std::size_t end = line.find('>', at);
        out.push_back(line.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    *rest = line.substr(at);
    return out;
}
pcm_mapping pcm_read(const std::string& text) {
    pcm_mapping m;
    std::istringstream in(text);
    std::string line, block;
    while (std::getline(in, line)) {
        // A block opens with a count and a keyword: in "100 beginbfchar" the text after the first
        // space starts with "begin", and what follows it, "bfchar", names the block. A line such
        // as "/CIDSystemInfo 3 dict dup begin" does not match, as "begin" is not its second word.
        const std::size_t sp = line.find(' ');
        if (sp != std::string::npos && line.compare(sp + 1, 5, "begin") == 0) {
            block = line.substr(sp + 6);
            continue;
        }
        if (line.rfind("end", 0) == 0) {
            block.clear();
            continue;
        }
        if (block.empty()) continue;
        std::string rest;
        const auto b = pcm_brackets(line, &rest);
        if (block == "codespacerange") {
            m.code_space.push_back({static_cast<std::uint32_t>(pcm_hex(b[0])), static_cast<std::uint32_t>(pcm_hex(b[1]))});
        } else if (block == "bfchar") {
            m.codes[static_cast<std::uint32_t>(pcm_hex(b[0]))] = {CODE_VALUE_CHARS, pcm_hex(b[1])};
        } else if (block == "bfrange") {
            // The value is taken as one number and rises with the code: <20><22><0041> maps 20 to
            // 41, 21 to 42 and 22 to 43. The 64-bit counter lets the loop end even when the high
            // code is ffffffff.
            const std::uint64_t v = pcm_hex(b[2]);
            for (std::uint64_t c = pcm_hex(b[0]); c <= pcm_hex(b[1]); ++c)
                m.codes[static_cast<std::uint32_t>(c)] = {CODE_VALUE_CHARS, v + c - pcm_hex(b[0])};
        } else if (block == "cidchar") {
            // The CID after the bracket is decimal while the code is hexadecimal, hence the two
            // different conversions.
            m.codes[static_cast<std::uint32_t>(pcm_hex(b[0]))] = {CODE_VALUE_CID, std::stoull(rest)};
        } else if (block == "cidrange") {
            const std::uint64_t v = std::stoull(rest);
            for (std::uint64_t c = pcm_hex(b[0]); c <= pcm_hex(b[1]); ++c)
                m.codes[static_cast<std::uint32_t>(c)] = {CODE_VALUE_CID, v + c - pcm_hex(b[0])};
        }
    }
    return m;
}
// The same mapping from the CMap's enumerations.
pcm_mapping pcm_enumerate(const kq_cmap_t* pcmap) {
    pcm_mapping m;
    kq_cmap_ranges_enum_t r;
    kq_cmap_ranges_enum_init(pcmap, &r);
    auto num = [](const std::uint8_t* p, int n) {
        std::uint64_t v = 0;
        // Bytes are joined with the most significant first, as in the written hex: 20 ac becomes
        // 0x20ac.
        for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    };
    while (kq_cmap_enum_next_range(&r) == 0)
        m.code_space.push_back({static_cast<std::uint32_t>(num(r.range.first, r.range.size)),
                                static_cast<std::uint32_t>(num(r.range.last, r.range.size))});
    kq_cmap_lookups_enum_t e;
    kq_cmap_lookups_enum_init(pcmap, 0, &e);
    // The outer call moves to a lookup and the inner one runs through its entries. Any nonzero
    // result, the end or an error, stops a loop.
    while (kq_cmap_enum_next_lookup(&e) == 0) {
        while (kq_cmap_enum_next_entry(&e) == 0) {
            const std::uint64_t lo = num(e.entry.key[0], e.entry.key_size);
            // A single key becomes a range of one code, so one loop serves both kinds of entry.
            const std::uint64_t hi = e.entry.key_is_range ? num(e.entry.key[1], e.entry.key_size) : lo;
            const std::uint64_t v = num(e.entry.value.data, static_cast<int>(e.entry.value.size));
            for (std::uint64_t c = lo; c <= hi; ++c) m.codes[static_cast<std::uint32_t>(c)] = {e.entry.value_type, v + c - lo};
        }
    }
    return m;
}

void pcm_expect_same(const pcm_mapping& a, const pcm_mapping& b) {
    EXPECT_EQ(a.code_space, b.code_space);
    // The sizes are compared first, so a mismatch shows two numbers. The maps are then compared as
    // a bool, which keeps a failure from printing thousands of entries.
    ASSERT_EQ(a.codes.size(), b.codes.size());
    EXPECT_TRUE(a.codes == b.codes);
}

TEST_F(PsfCmapTest, WrittenCmapsReadBackToTheirMappings) {
    kq_cmap_t* id = nullptr;
    ASSERT_EQ(kq_cmap_create_identity(&id, 2, 0, env.mem()), 0);
    const std::string id_text = write(id);
    EXPECT_NE(id_text.find("/CIDSystemInfo 3 dict dup begin\n/Registry (Adobe) def\n/Ordering (Identity) def\n"
                           "/Supplement 0 def\nend  def\n"),
              std::string::npos)
        << id_text;
    const pcm_mapping id_read = pcm_read(id_text);
    // Two-byte codes give 2^16 entries. The fixed count keeps two empty mappings from passing as
    // equal.
    EXPECT_EQ(id_read.codes.size(), 65536u);
    pcm_expect_same(id_read, pcm_enumerate(id));
    kq_cmap_free(id);

    kq_cmap_t* bf = nullptr;
    ASSERT_EQ(kq_cmap_create_char_identity(&bf, 2, 0, env.mem()), 0);
    pcm_expect_same(pcm_read(write(bf)), pcm_enumerate(bf));
    kq_cmap_free(bf);

    kq_cmap_t* tu = nullptr;
    ASSERT_EQ(kq_cmap_ToUnicode_alloc(env.mem(), 1, 0x300, 2, &tu), 0);
    // Codes after a multiple of 7 are left out (35 is followed by 38), and values jump by 0x40
    // above code 0x150. Both break runs, so the writer meets gaps in the codes as well as in the
    // values.
    for (int c = 0x20; c < 0x2a0; c += (c % 7 == 0 ? 3 : 1))
        kq_cmap_ToUnicode_add_pair(tu, c, 0x3000u + static_cast<unsigned>(c) + (c > 0x150 ? 0x40u : 0u));
    const std::string tu_text = write(tu);
    EXPECT_EQ(tu_text.find("%%"), std::string::npos);
    EXPECT_EQ(tu_text.find("CIDSystemInfo"), std::string::npos);
    const pcm_mapping tu_read = pcm_read(tu_text);
    // The loop above adds 458 pairs; the bound catches a reader that misses whole blocks.
    EXPECT_GT(tu_read.codes.size(), 400u);
    pcm_expect_same(tu_read, pcm_enumerate(tu));
    kq_cmap_free(tu);

    const char* path = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    // The checks above have already run by now, and their failures still count; only the part that
    // needs a real font is skipped.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "the resident font files are not installed";
    std::ifstream in(path, std::ios::binary);
    const psf_testing::bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kq_font_type42* f = make_font(data);
    ASSERT_NE(f, nullptr);
    kq_cmap_t* tt = nullptr;
    ASSERT_EQ(kq_cmap_from_type42_cmap(&tt, f, 0, env.mem()), 0);
    const std::string tt_text = write(tt);
    const pcm_mapping tt_read = pcm_read(tt_text);
    EXPECT_GT(tt_read.codes.size(), 1000u);
    pcm_expect_same(tt_read, pcm_enumerate(tt));
    // The written mapping agrees with decoding: 'A' and the euro sign.
    for (std::uint32_t u : {0x41u, 0x20acu}) {
        const std::uint8_t s[2] = {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
        kq_const_string str{s, 2};
        std::uint32_t index = 0, fidx = 0;
        kq_char chr = 0;
        kq_glyph glyph = 0;
        ASSERT_EQ(kq_cmap_decode_next(tt, &str, &index, &fidx, &chr, &glyph), 0);
        // Asserted first because at() throws for a code that is absent.
        ASSERT_TRUE(tt_read.codes.count(u));
        // Written as CIDs (cidrange/cidchar): a font's encoding maps codes
        // to CIDs; character values would make them a ToUnicode map.
        EXPECT_EQ(tt_read.codes.at(u).first, CODE_VALUE_CID) << u;
        // A decoded CID glyph is the CID plus kq_min_cid_glyph, while the text holds the bare CID,
        // so the offset is taken off before comparing.
        EXPECT_EQ(tt_read.codes.at(u).second, glyph - kq_min_cid_glyph) << u;
        // CID 0 on both sides would satisfy the line above, so it is ruled out separately.
        EXPECT_NE(glyph, kq_min_cid_glyph) << u;
    }
    kq_cmap_free(tt);
}

}  // namespace
}  // namespace corvane
