#include "base/core/string_match.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

int match(const std::string &s, const std::string &p, const string_match_params *mp = nullptr)
{
    return string_match(reinterpret_cast<const std::uint8_t *>(s.data()),
                        static_cast<std::uint32_t>(s.size()),
                        reinterpret_cast<const std::uint8_t *>(p.data()),
                        static_cast<std::uint32_t>(p.size()), mp);
}

TEST(StringMatch, DefaultWildcards)
{
    struct {
        const char *str, *pat;
        int want;
    } cases[] = {
        {"abc", "abc", 1},   {"abc", "abd", 0},   {"abc", "a*", 1},    {"abc", "*c", 1},
        {"abc", "a?d", 0},   {"abc", "a?c", 1},   {"abc", "???", 1},   {"abc", "????", 0},
        {"ab", "ab?", 0},    {"", "", 1},         {"", "*", 1},        {"", "?", 0},
        {"abc", "", 0},      {"abc", "ab", 0},    {"ab", "abc", 0},    {"abc", "*", 1},
        {"abc", "**", 1},    {"abc", "a*b*c", 1}, {"abc", "*b*", 1},   {"abc", "*d*", 0},
        {"aXbXc", "a*c", 1}, {"abcbc", "*bc", 1}, {"abcbd", "*bc", 0}, {"abab", "*ab", 1},
        {"mississippi", "m*iss*ppi", 1},          {"mississippi", "m*iss*ipi", 0},
        // the quote makes the next byte literal; a final quote matches the rest
        {"a*c", "a\\*c", 1}, {"abc", "a\\*c", 0}, {"a?", "a\\?", 1},   {"ab", "a\\?", 0},
        {"abcdef", "ab\\", 1}, {"xbcdef", "ab\\", 0}, {"ab", "ab\\", 1},
        // a quoted byte in the part after the last '*' still anchors at the end
        {"xaba", "*\\a", 1}, {"xab", "*\\a", 0},
        // letters are case-sensitive and slashes distinct by default
        {"ABC", "abc", 0},   {"a/b", "a\\\\b", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match(c.str, c.pat), c.want) << '"' << c.str << "\" vs \"" << c.pat << '"';
}

TEST(StringMatch, OptionalEquivalencesAndOtherWildcards)
{
    string_match_params mp = string_match_params_default;
    mp.ignore_case = 1;
    EXPECT_EQ(match("ABC", "a*c", &mp), 1);
    EXPECT_EQ(match("aBc", "AbC", &mp), 1);
    // 0x20 apart but not letters: '@' (0x40) and '`' (0x60), '[' and '{'
    EXPECT_EQ(match("@", "`", &mp), 0);
    EXPECT_EQ(match("[", "{", &mp), 0);

    mp = string_match_params_default;
    mp.slash_equiv = 1;
    mp.quote_next = -1; // leave '\' an ordinary byte
    EXPECT_EQ(match("dir/file", "dir\\file", &mp), 1);
    EXPECT_EQ(match("dir\\file", "dir/*", &mp), 1);
    EXPECT_EQ(match("dir-file", "dir/file", &mp), 0);

    mp = string_match_params_default;
    mp.any_substring = '%';
    mp.any_char = '.';
    EXPECT_EQ(match("a*c", "a%", &mp), 1);
    EXPECT_EQ(match("abc", "a.c", &mp), 1);
    EXPECT_EQ(match("abc", "a*", &mp), 0);
}

} // namespace
} // namespace corvane
