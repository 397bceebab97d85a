// The input cursor: empty input, commands split across refills, a tail that
// is never consumed, renewing after end of data, read errors.
#include "pl/pl_cursor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace corvane {
namespace {

// A temporary file holding `text`, rewound.
std::FILE* file_with(const std::string& text)
{
    std::FILE* f = std::tmpfile();
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
    }
    return f;
}

// A consumer that takes only whole lines ending in a line feed, as an
// interpreter leaves an incomplete command at the end of the window.
void take_lines(pl_read_window_t* w, std::vector<std::string>* lines)
{
    for (;;) {
        const std::uint32_t avail = pl_read_window_avail(w);
        const void* nl = std::memchr(w->ptr + 1, '\n', avail);
        if (!nl)
            return;
        const auto* end = static_cast<const std::uint8_t*>(nl);
        lines->emplace_back(reinterpret_cast<const char*>(w->ptr + 1), static_cast<std::size_t>(end - (w->ptr + 1)));
        w->ptr = end;
    }
}

TEST(pl_cursor, empty_file_is_end_of_data_at_once)
{
    std::FILE* f = file_with("");
    ASSERT_NE(f, nullptr);
    std::uint8_t buffer[8192];
    pl_top_cursor_t c;
    EXPECT_EQ(pl_top_cursor_init(&c, f, buffer, sizeof buffer), 0);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(pl_top_cursor_next(&c), 0);
    EXPECT_TRUE(pl_cursor_EOD(&c));
    std::fclose(f);
}

TEST(pl_cursor, command_split_across_refills_is_offered_whole)
{
    // Lines of varied length over a 16-byte buffer: several lines straddle
    // a refill and must come out intact, in order.
    const std::vector<std::string> expect = {"@PJL SET A=1", "x", "", "0123456789abc", "@PJL ENTER B=2", "yy"};
    std::string text;
    for (const auto& l : expect)
        text += l + "\n";
    std::FILE* f = file_with(text);
    ASSERT_NE(f, nullptr);
    std::uint8_t buffer[16];
    pl_top_cursor_t c;
    ASSERT_EQ(pl_top_cursor_init(&c, f, buffer, sizeof buffer), 0);
    std::vector<std::string> lines;
    int rounds = 0;
    while (pl_top_cursor_next(&c) > 0 && rounds++ < 100)
        take_lines(&c.cursor, &lines);
    EXPECT_EQ(lines, expect);
    EXPECT_EQ(pl_top_cursor_next(&c), 0);
    std::fclose(f);
}

TEST(pl_cursor, tail_never_consumed_ends_instead_of_repeating)
{
    std::FILE* f = file_with("abc\nxyz");
    ASSERT_NE(f, nullptr);
    std::uint8_t buffer[64];
    pl_top_cursor_t c;
    ASSERT_EQ(pl_top_cursor_init(&c, f, buffer, sizeof buffer), 0);
    std::vector<std::string> lines;
    int rounds = 0;
    while (pl_top_cursor_next(&c) > 0 && rounds < 100) {
        take_lines(&c.cursor, &lines);
        ++rounds;
    }
    EXPECT_LT(rounds, 5);
    EXPECT_EQ(lines, std::vector<std::string>{"abc"});
    EXPECT_TRUE(pl_cursor_EOD(&c));
    EXPECT_EQ(pl_read_window_avail(&c.cursor), 3u);   // "xyz" still there

    // Renewing lets the next reader see those bytes once more.
    pl_renew_cursor_status(&c);
    ASSERT_EQ(pl_top_cursor_next(&c), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.cursor.ptr + 1), pl_read_window_avail(&c.cursor)), "xyz");
    c.cursor.ptr = c.cursor.limit;
    EXPECT_EQ(pl_top_cursor_next(&c), 0);
    std::fclose(f);
}

TEST(pl_cursor, consumer_taking_one_byte_at_a_time_reaches_the_end)
{
    // Progress of a single byte per call still counts as progress: all the
    // data is delivered.
    std::FILE* f = file_with("abcdef");
    ASSERT_NE(f, nullptr);
    std::uint8_t buffer[4];
    pl_top_cursor_t c;
    ASSERT_EQ(pl_top_cursor_init(&c, f, buffer, sizeof buffer), 0);
    std::string got;
    int rounds = 0;
    while (pl_top_cursor_next(&c) > 0 && rounds++ < 100)
        got += static_cast<char>(*++c.cursor.ptr);
    EXPECT_EQ(got, "abcdef");
    std::fclose(f);
}

TEST(pl_cursor, read_error_is_reported_once_the_window_is_empty)
{
    std::FILE* f = std::fopen("/dev/null", "w");   // reading fails
    ASSERT_NE(f, nullptr);
    std::uint8_t buffer[32];
    pl_top_cursor_t c;
    EXPECT_LT(pl_top_cursor_init(&c, f, buffer, sizeof buffer), 0);
    EXPECT_LT(pl_top_cursor_next(&c), 0);
    std::fclose(f);
}

}  // namespace
}  // namespace corvane
