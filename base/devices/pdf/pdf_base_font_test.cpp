#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/devices/pdf/pdf_font.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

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

TEST_F(PdfBaseFontMem, LevelOneTwoUniqueNames) {
    EXPECT_EQ(run_adjust("Foo~1a", 12), "Foo~~c");
    EXPECT_EQ(run_adjust("Foo~~~1a", 12), "Foo~~c");
    EXPECT_EQ(run_adjust("Arial", 12), "Arial~c");
    EXPECT_EQ(run_adjust("Face", 255), "Face~ff");   // hex digits without '~' stay
}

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

TEST(PdfBaseFontSubset, FontFileKeyByKind) {
    EXPECT_STREQ(pdf_FontFile_key(ft_TrueType, false), "/FontFile2");
    EXPECT_STREQ(pdf_FontFile_key(ft_CID_TrueType, true), "/FontFile2");
    EXPECT_STREQ(pdf_FontFile_key(ft_encrypted, false), "/FontFile3");
    EXPECT_STREQ(pdf_FontFile_key(ft_encrypted, true), "/FontFile");
    EXPECT_STREQ(pdf_FontFile_key(ft_CID_encrypted, false), "/FontFile3");
}

}  // namespace
}  // namespace corvane
