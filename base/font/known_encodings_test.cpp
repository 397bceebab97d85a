// Tests of the compiled-in glyph names and known encodings.
#include "base/font/known_encodings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace corvane {
namespace {

// Checks the glyph name and encoding lookups against the generated tables. The first test turns
// names into glyph values and back, walking every group, then feeds in values that name nothing.
// The second checks chosen codes in each encoding and then runs every code through encode, decode
// and encode again. Two helpers convert between C strings and glyph values so that failures print
// readable names.
kq_glyph kenc_glyph_of(const char* name) {
    return kq_c_name_glyph(reinterpret_cast<const std::uint8_t*>(name),
                           static_cast<std::uint32_t>(std::strlen(name)));
}

// A refused value becomes a text that matches no expected name, so a bad glyph shows up as a
// string mismatch instead of reading an unset pointer.
std::string kenc_name_of(kq_glyph glyph) {
    kq_const_string_name s{};
    if (kq_c_glyph_name(glyph, &s) != 0) return "<error>";
    return std::string(reinterpret_cast<const char*>(s.data), s.size);
}

TEST(KnownEncodings, NamesAndGlyphValues) {
    EXPECT_EQ(kenc_glyph_of("A"), 0x7fff0001u);
    EXPECT_EQ(kenc_name_of(0x7fff0001u), "A");
    EXPECT_EQ(kenc_glyph_of("B"), 0x7fff0000u + 1 * 32 + 1);
    // The longest names and what is past them.
    EXPECT_EQ(kenc_name_of(kenc_glyph_of("Ecircumflexsmall")), "Ecircumflexsmall");
    // A length that has a table group but no such name: the search itself must fail.
    EXPECT_EQ(kenc_glyph_of("notaglyphname"), kq_no_glyph);
    EXPECT_EQ(kenc_glyph_of("abcdefghijklmnopqrst"), kq_no_glyph);   // 20 characters
    EXPECT_EQ(kq_c_name_glyph(reinterpret_cast<const std::uint8_t*>("A"), 0), kq_no_glyph);
    // Every name of every group round-trips, and lies inside the names.
    int names = 0;
    for (int len = 1; len <= kq_c_known_encoding_max_length; ++len) {
        // Names in a group follow each other without separators, so stepping by the length visits
        // each one exactly once.
        for (int off = kq_c_known_encoding_offsets[len]; off < kq_c_known_encoding_offsets[len + 1]; off += len) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(kq_c_known_encoding_chars + off);
            const kq_glyph g = kq_c_name_glyph(p, static_cast<std::uint32_t>(len));
            ASSERT_NE(g, kq_no_glyph) << std::string(kq_c_known_encoding_chars + off, static_cast<std::size_t>(len));
            kq_const_string_name s{};
            ASSERT_EQ(kq_c_glyph_name(g, &s), 0);
            // Compares addresses, not text: the lookup must hand back a pointer into the
            // compiled-in characters.
            EXPECT_EQ(s.data, p);
            EXPECT_TRUE(kq_is_c_glyph_name(s.data));
            ++names;
        }
    }
    EXPECT_EQ(names, kq_c_known_encoding_name_count);
    EXPECT_EQ(kq_c_known_encoding_offsets[20], kq_c_known_encoding_total_chars);
    // The same letter at another address, which shows that the test goes by location and not by
    // content.
    const std::uint8_t elsewhere[4] = {'A', 0, 0, 0};
    EXPECT_FALSE(kq_is_c_glyph_name(elsewhere));
    // Values that name nothing are refused, not read past the tables.
    kq_const_string_name s{};
    // The low five bits give length 19 and the rest offset 0xffe0 >> 5 = 2047, which runs past the
    // end of that group.
    EXPECT_LT(kq_c_glyph_name(kq_c_min_std_encoding_glyph + 0xffe0 + 19, &s), 0);
    // Length 20 is one more than the maximum, offset 0.
    EXPECT_LT(kq_c_glyph_name(kq_c_min_std_encoding_glyph + 20, &s), 0);
    // The bare base value decodes to length 0.
    EXPECT_LT(kq_c_glyph_name(kq_c_min_std_encoding_glyph, &s), 0);
    // An ordinary small number lies below the base value.
    EXPECT_LT(kq_c_glyph_name(0x41, &s), 0);
}

TEST(KnownEncodings, EncodeAndDecode) {
    EXPECT_EQ(kq_c_known_encode(65, ENCODING_INDEX_STANDARD), kenc_glyph_of("A"));
    EXPECT_EQ(kq_c_known_encode(256, 0), kq_no_glyph);
    EXPECT_EQ(kq_c_known_encode(0, 11), kq_no_glyph);
    EXPECT_EQ(kq_c_known_encode(0, -1), kq_no_glyph);
    // This encoding has 258 entries, so 257 is the last valid code and 258 the first one refused.
    EXPECT_EQ(kq_c_known_encode(257, ENCODING_INDEX_MACGLYPH), kenc_glyph_of("dmacron"));
    EXPECT_EQ(kq_c_known_encode(258, ENCODING_INDEX_MACGLYPH), kq_no_glyph);
    EXPECT_EQ(kq_c_decode(kenc_glyph_of("A"), 0), 65u);
    EXPECT_EQ(kq_c_decode(kenc_glyph_of("Euro"), 0), kq_no_char);   // not in StandardEncoding
    EXPECT_EQ(kq_c_decode(kenc_glyph_of("Euro"), ENCODING_INDEX_WINANSI), 0x80u);
    EXPECT_EQ(kq_c_decode(kenc_glyph_of("A"), 11), kq_no_char);
    // A table of known codes, one per encoding.
    struct row { int ei; unsigned code; const char* name; };
    const row rows[] = {
        {0, 0x27, "quoteright"},   {0, 0xfb, "germandbls"},  {1, 0x2d, "minus"},
        {1, 0xad, "hyphen"},       {2, 0x61, "alpha"},       {2, 0xa0, "Euro"},
        {3, 0x21, "a1"},           {3, 0xfe, "a191"},        {4, 0x7f, "bullet"},
        {5, 0xdb, "currency"},     {6, 0x61, "Asmall"},      {6, 0xfb, "Ringsmall"},
        {7, 2, "CR"},              {7, 3, "space"},          {8, 0, ".notdef"},
        {9, 0, "Abreve"},          {9, 85, "zdotaccent"},    {10, 0, ".notdef"},
        {10, 266, "ff"},           {10, 378, "Ydieresissmall"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(kenc_name_of(kq_c_known_encode(r.code, r.ei)), r.name) << r.ei << " " << r.code;
    }
    // Each reverse table inverts its encoding on the codes with a name.
    const int expect_reverse[kq_c_known_encoding_count] = {149, 205, 189, 188, 224, 208, 165, 257, 228, 86, 378};
    const int expect_length[kq_c_known_encoding_count] = {256, 256, 256, 256, 256, 256, 256, 258, 229, 86, 379};
    const kq_glyph notdef = kenc_glyph_of(".notdef");
    for (int ei = 0; ei < kq_c_known_encoding_count; ++ei) {
        EXPECT_EQ(kq_c_known_encoding_reverse_lengths[ei], expect_reverse[ei]) << ei;
        EXPECT_EQ(kq_c_known_encoding_lengths[ei], expect_length[ei]) << ei;
        int named = 0;
        for (unsigned c = 0; c < kq_c_known_encoding_lengths[ei]; ++c) {
            const kq_glyph g = kq_c_known_encode(c, ei);
            // Codes without a glyph are left out of the reverse tables, so decoding them is not
            // expected to work.
            if (g == notdef) continue;
            ++named;
            const kq_char back = kq_c_decode(g, ei);
            ASSERT_NE(back, kq_no_char) << ei << " " << c;
            EXPECT_EQ(kq_c_known_encode(back, ei), g);   // duplicates decode to one of their codes
        }
        // Duplicates each count here, so a reverse table must hold one entry per named code, not
        // one per distinct glyph.
        EXPECT_EQ(named, expect_reverse[ei]) << ei;
    }
}

}  // namespace
}  // namespace corvane
