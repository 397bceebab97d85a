// Run-length, ASCII85, hexadecimal, PostScript string and byte translation
// filters: the documented vectors, the line rules and the call-boundary cases.
#include <sstream>

#include <gtest/gtest.h>

#include "base/stream/filter_ascii.h"
#include "base/stream/filter_pstring.h"
#include "base/stream/filter_rle.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;
using testing::run_filter;
using testing::to_bytes;
using testing::to_string;

// Feeds small fixed inputs to the filters and compares the bytes, the status and, for some cases,
// the input consumed. Cases that need only the result for a whole input go through run_filter;
// those about a single call build cursors by hand and call the process function. A cursor's ptr
// stands one before the next byte and its limit on the last byte, hence the data() - 1 in the
// set-up. The base-85 line rules are checked with a separate reader written here, so the encoder
// is not judged by its own decoder.
class SimpleFilters : public corvane::testing::env_fixture {};

TEST_F(SimpleFilters, RunLengthEncodeVectors) {
    // A run of n is written as 257 - n and a literal of n as n - 1. The 300 bytes split into 128 +
    // 128 + 44, giving codes 129, 129 and 213. In "abcabbb" the literal stops after four bytes
    // (code 3), where three equal bytes begin (code 254). A record of 5 cuts ten bytes into two
    // runs of 5 (code 252).
    struct {
        const char* what;
        bytes in;
        std::uint64_t record;
        bool eod;
        bytes out;
    } cases[] = {
        {"300 equal bytes", bytes(300, 'x'), 0, true, {129, 'x', 129, 'x', 213, 'x', 128}},
        {"one byte", {'a'}, 0, true, {0, 'a', 128}},
        {"two equal", {'a', 'a'}, 0, true, {255, 'a', 128}},
        {"two different", {'a', 'b'}, 0, true, {1, 'a', 'b', 128}},
        {"literal then run", to_bytes("abcabbb"), 0, true, {3, 'a', 'b', 'c', 'a', 254, 'b', 128}},
        {"no end code", {'a'}, 0, false, {0, 'a'}},
        {"runs cut at records", bytes(10, 'x'), 5, true, {252, 'x', 252, 'x', 128}},
        {"literals cut at records", to_bytes("abcdef"), 3, true, {2, 'a', 'b', 'c', 2, 'd', 'e', 'f', 128}},
    };
    for (const auto& c : cases) {
        const auto r = run_filter(env.mem(), &s_RLE_template, [&](stream_state* st) {
            auto* ss = static_cast<stream_RLE_state*>(st);
            ss->record_length = c.record;
            ss->write_eod = c.eod;
        }, c.in, false);
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

// The tail of the input is held back until the encoder knows whether a run
// follows: "abcab" alone produces nothing, then "bb" completes a run of b.
TEST_F(SimpleFilters, RunLengthEncodeHoldsBackItsTail) {
    testing::filter_state fs(env.mem(), &s_RLE_template);
    ASSERT_EQ(fs.init(), 0);
    bytes in = to_bytes("abcab");
    bytes out(16);
    stream_cursor_read r{in.data() - 1, in.data() + in.size() - 1};
    stream_cursor_write w{out.data() - 1, out.data() + out.size() - 1};
    // The five bytes reach the end of the input without a run of three, and more input could still
    // extend them, so the encoder returns 0 and moves neither cursor.
    EXPECT_EQ(s_RLE_process(fs.get(), &r, &w, false), 0);
    EXPECT_EQ(r.ptr, in.data() - 1);
    EXPECT_EQ(w.ptr, out.data() - 1);
    in = to_bytes("abcabbb");
    // Nothing was consumed, so the whole text is offered again. The assignment may have moved the
    // storage of in, so the read cursor is rebuilt; the write cursor still stands at the start of
    // out.
    r = {in.data() - 1, in.data() + in.size() - 1};
    // The run-length encoder returns 0, not status_eod, even after it has written the end code.
    EXPECT_EQ(s_RLE_process(fs.get(), &r, &w, true), 0);
    EXPECT_EQ(bytes(out.data(), w.ptr + 1), (bytes{3, 'a', 'b', 'c', 'a', 254, 'b', 128}));
}

TEST_F(SimpleFilters, RunLengthDecodeEndCode) {
    const bytes in = {0, 'a', 128, 254, 'b'};
    auto stop = run_filter(env.mem(), &s_RLD_template, nullptr, in, true);
    EXPECT_EQ(to_string(stop.out), "a");
    EXPECT_EQ(stop.status, status_eod);
    // The code 0, its byte 'a' and the 128 are taken; the repeat after the end code stays unread.
    EXPECT_EQ(stop.consumed, 3u);
    auto go_on = run_filter(env.mem(), &s_RLD_template,
                            [](stream_state* st) { static_cast<stream_RLD_state*>(st)->stop_at_eod = 0; }, in, true);
    // With stop_at_eod off, 128 is skipped and decoding goes on: 254 repeats 'b' 257 - 254 = 3
    // times.
    EXPECT_EQ(to_string(go_on.out), "abbb");
}

// With its output full the decoder reads ahead only an end code: the next
// run's code (or a no-op) stays in the input until there is room for it.
TEST_F(SimpleFilters, RunLengthDecodeLeavesTheNextRunUntilThereIsRoom) {
    // Status 1 means the output is full, 0 that the input ran out. In the long repeat, 252 asks
    // for five bytes but only three fit; its code and data byte are both consumed, and the two
    // bytes still owed stay in the state.
    struct {
        const char* what;
        bytes in;
        bool stop_at_eod;
        std::size_t room;
        std::string out;
        std::size_t consumed;
        int status;
    } cases[] = {
        {"a literal's code", {0, 'a', 0, 'b'}, true, 1, "a", 2, 1},
        {"a repeat's code", {0, 'a', 255, 'b'}, true, 1, "a", 2, 1},
        {"the end code", {0, 'a', 128}, true, 1, "a", 3, status_eod},
        {"a no-op code", {0, 'a', 128, 0, 'b'}, false, 1, "a", 2, 1},
        {"a repeat longer than the room", {252, 'x', 0, 'b'}, true, 3, "xxx", 2, 1},
        {"room for the next run", {0, 'a', 0, 'b'}, true, 2, "ab", 4, 0},
    };
    for (const auto& c : cases) {
        testing::filter_state fs(env.mem(), &s_RLD_template);
        // Set before init, which resets the pending run but leaves this flag alone.
        static_cast<stream_RLD_state*>(fs.get())->stop_at_eod = c.stop_at_eod;
        ASSERT_EQ(fs.init(), 0) << c.what;
        bytes out(c.room);
        stream_cursor_read r{c.in.data() - 1, c.in.data() + c.in.size() - 1};
        stream_cursor_write w{out.data() - 1, out.data() + out.size() - 1};
        EXPECT_EQ(s_RLD_process(fs.get(), &r, &w, false), c.status) << c.what;
        EXPECT_EQ(to_string(bytes(out.data(), w.ptr + 1)), c.out) << c.what;
        // ptr stands on the last byte taken, so one more than its offset is the count consumed.
        EXPECT_EQ(static_cast<std::size_t>(r.ptr + 1 - c.in.data()), c.consumed) << c.what;
    }
}

// A reference reader for the base-85 text: white space is skipped, 'z' is
// four zeros, "~>" ends it.
bytes a85_decode(const std::string& text) {
    bytes out;
    std::uint32_t group[5];
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '~') break;
        if (c == '\n' || c == ' ') continue;
        if (c == 'z') {
            out.insert(out.end(), 4, 0);
            continue;
        }
        // Digits run from '!' for 0 to 'u' for 84.
        group[n++] = static_cast<std::uint32_t>(c - '!');
        if (n == 5) {
            std::uint32_t v = 0;
            // The first digit is the most significant: "9jqo^" is 24, 73, 80, 78, 61, which makes
            // 0x4D616E20, the bytes of "Man ".
            for (int k = 0; k < 5; ++k) v = v * 85 + group[k];
            for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
            n = 0;
        }
    }
    // A final group of n digits stands for n - 1 bytes, so a lone digit yields nothing. The
    // encoder dropped the low digits, which rounds the value down; filling with 84, the highest
    // digit, keeps the top bytes right where zeros could lower the last one.
    if (n > 1) {
        for (int k = n; k < 5; ++k) group[k] = 84;
        std::uint32_t v = 0;
        for (int k = 0; k < 5; ++k) v = v * 85 + group[k];
        for (int k = 0; k < n - 1; ++k) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
    }
    return out;
}

TEST_F(SimpleFilters, Ascii85Vectors) {
    EXPECT_EQ(to_string(run_filter(env.mem(), &s_A85E_template, nullptr, bytes(4, 0), false).out), "z~>");
    // Only a full group of four zero bytes shortens to 'z'; a single zero byte is written as two
    // digits.
    EXPECT_EQ(to_string(run_filter(env.mem(), &s_A85E_template, nullptr, bytes{0}, false).out), "!!~>");
    EXPECT_EQ(to_string(run_filter(env.mem(), &s_A85E_template, nullptr, to_bytes("Man "), false).out), "9jqo^~>");
    EXPECT_EQ(to_string(run_filter(env.mem(), &s_A85E_template, nullptr, bytes{}, false).out), "~>");
}

// Lines stay within 79 characters and never begin "%%" or "%!", whatever the
// data, and the text still reads back.  Groups whose digits are all '%'
// (and '%' followed by '!') press the rule hardest.
TEST_F(SimpleFilters, Ascii85LineRules) {
    // '%' is digit 4, so this value has 4 in all five base-85 places and is written "%%%%%".
    const std::uint32_t all_percent = 4u * (85u * 85 * 85 * 85 + 85 * 85 * 85 + 85 * 85 + 85 + 1);
    const std::uint32_t percent_bang = 4u * 85 * 85 * 85 * 85;   // "%!!!!"
    std::vector<bytes> inputs = {testing::random_bytes(5000, 3)};
    for (std::uint32_t v : {all_percent, percent_bang}) {
        bytes b;
        for (int i = 0; i < 200; ++i)
            for (int k = 3; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        inputs.push_back(b);
        // One extra byte leaves an incomplete group, so the line rules are also tried where the
        // text ends.
        b.push_back(0x10);   // a short final group after them
        inputs.push_back(b);
    }
    for (const bytes& in : inputs) {
        // The smallest room makes the encoder stop and resume often, so the line position has to
        // survive between calls; 4096 lets it write long stretches at once.
        for (std::size_t room : {std::size_t{s_A85E_template.min_out_size}, std::size_t{4096}}) {
            testing::filter_state fs(env.mem(), &s_A85E_template);
            ASSERT_EQ(fs.init(), 0);
            // Steps of 7 bytes are not a multiple of four, so groups straddle the ends of the
            // input pieces.
            const auto r = testing::drive(fs.get(), in, 7, room, false);
            const std::string text = to_string(r.out);
            ASSERT_EQ(r.status, status_eod) << "room " << room;
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                EXPECT_LE(line.size(), 79u);
                // A backward search from position 0 can match only at the start of the line, so a
                // result of 0 means the line begins with the text.
                EXPECT_NE(line.rfind("%%", 0), 0u) << line;
                EXPECT_NE(line.rfind("%!", 0), 0u) << line;
            }
            EXPECT_EQ(text.substr(text.size() - 2), "~>");
            EXPECT_EQ(a85_decode(text), in);
        }
    }
}

TEST_F(SimpleFilters, HexEncodeBreaksLinesAndMarksTheEnd) {
    const bytes in = testing::random_bytes(33, 4);
    const std::string text = to_string(run_filter(env.mem(), &s_AXE_template, nullptr, in, false).out);
    // 32 bytes fill a line of 64 digits, then come the line break, two digits for the last byte
    // and '>'.
    ASSERT_EQ(text.size(), 64u + 1 + 2 + 1);
    EXPECT_EQ(text[64], '\n');
    EXPECT_EQ(text.back(), '>');
    char first[3];
    std::snprintf(first, sizeof first, "%02x", in[0]);
    EXPECT_EQ(text.substr(0, 2), first);
    // Exactly one line's worth: no line break after the final byte.
    std::string ab;
    for (int i = 0; i < 32; ++i) ab += "ab";
    EXPECT_EQ(to_string(run_filter(env.mem(), &s_AXE_template, nullptr, bytes(32, 0xAB), false).out), ab + ">");
}

TEST_F(SimpleFilters, HexDecode) {
    auto r = run_filter(env.mem(), &s_AXD_template, nullptr, to_bytes("4 1 4>"), true);
    // The odd digit before '>' is completed with a zero, so the final 4 becomes 0x40.
    EXPECT_EQ(r.out, (bytes{0x41, 0x40}));
    EXPECT_EQ(r.status, status_eod);
    r = run_filter(env.mem(), &s_AXD_template, nullptr, to_bytes("4a\tFF\n x0"), true);
    EXPECT_EQ(r.status, status_error);
    // Bytes decoded before the bad character are still delivered.
    EXPECT_EQ(r.out, (bytes{0x4a, 0xff}));
    // Output full with only white space before '>': the end is seen at once.
    testing::filter_state fs(env.mem(), &s_AXD_template);
    ASSERT_EQ(fs.init(), 0);
    bytes in = to_bytes("41 \n>");
    std::uint8_t out[2];   // one byte of room after the cursor's byte
    stream_cursor_read rc{in.data() - 1, in.data() + in.size() - 1};
    stream_cursor_write wc{out, out + 1};
    EXPECT_EQ(s_AXD_process(fs.get(), &rc, &wc, false), status_eod);
    EXPECT_EQ(out[1], 0x41);
    EXPECT_EQ(rc.ptr, rc.limit);
}

TEST_F(SimpleFilters, HexReaderSyntaxes) {
    // A stop leaves the character that caused it unread: " 41 42" uses three characters, up to the
    // second space, and "41x" uses two. Breaking on white space still skips leading blanks, while
    // hex_break_always stops at the very first one and uses nothing. In "4g1 2" the last digit is
    // consumed but has no partner, so it yields no byte.
    struct {
        const char* in;
        int syntax;
        int status;
        const char* out;
        std::size_t used;
    } cases[] = {
        {"4g1 2", hex_ignore_garbage, 0, "\x41", 5},
        {" 41 42", hex_ignore_whitespace, 0, "\x41\x42", 6},
        {" 41 42", hex_break_on_whitespace, 2, "\x41", 3},
        {" 4 1", hex_break_on_whitespace, 2, "", 2},
        {" 41", hex_break_always, 2, "", 0},
        {"41x", hex_ignore_whitespace, -2, "\x41", 2},
    };
    for (const auto& c : cases) {
        const bytes in = to_bytes(c.in);
        bytes out(8);
        int odd = -1;
        stream_cursor_read r{in.data() - 1, in.data() + in.size() - 1};
        stream_cursor_write w{out.data() - 1, out.data() + out.size() - 1};
        EXPECT_EQ(s_hex_process(&r, &w, &odd, c.syntax), c.status) << c.in;
        EXPECT_EQ(std::string(out.data(), w.ptr + 1), c.out) << c.in;
        EXPECT_EQ(static_cast<std::size_t>(r.ptr + 1 - in.data()), c.used) << c.in;
    }
}

TEST_F(SimpleFilters, PostScriptStringEncode) {
    // Covers characters that need a backslash, those with a letter escape, and others written as
    // three octal digits, such as 127 as \177. The encoder adds the closing parenthesis but no
    // opening one.
    const bytes in = {'(', 'a', ')', '\\', '\n', '\r', '\t', '\b', '\f', 1, 127, 0xff, 'z'};
    EXPECT_EQ(to_string(run_filter(env.mem(), &s_PSSE_template, nullptr, in, false).out),
              "\\(a\\)\\\\\\n\\r\\t\\b\\f\\001\\177\\377z)");
}

TEST_F(SimpleFilters, PostScriptStringDecode) {
    // Inner parentheses are kept while they balance, so "a(b)c)tail" ends at the second ')'. An
    // octal escape takes at most three digits, which leaves the 2 of \1012 as text, and \777 (511)
    // keeps its low eight bits, 255. A bare CR or CR LF reads as one newline, and a backslash
    // before a line end removes both.
    struct {
        const char* in;
        int status;
        const char* out;
    } cases[] = {
        {"a(b)c)tail", status_eod, "a(b)c"},
        {"\\101)", status_eod, "A"},
        {"\\1012)", status_eod, "A2"},
        {"\\n\\r\\t\\b\\f\\q)", status_eod, "\n\r\t\b\fq"},
        {"x\r\ny\rz)", status_eod, "x\ny\nz"},
        {"ab\\\ncd\\\r\nef)", status_eod, "abcdef"},
        {"\\777)", status_eod, "\xff"},
        {"abc\\", status_error, "abc"},
    };
    for (const auto& c : cases) {
        const auto r = run_filter(env.mem(), &s_PSSD_template, nullptr, to_bytes(c.in), true);
        EXPECT_EQ(r.status, c.status) << c.in;
        EXPECT_EQ(to_string(r.out), c.out) << c.in;
    }
    // An escape cut by the end of a call waits for the rest.
    testing::filter_state fs(env.mem(), &s_PSSD_template);
    ASSERT_EQ(fs.init(), 0);
    const auto r = testing::drive(fs.get(), to_bytes("a\\10"), 1, 8, true);
    // The input ends after two octal digits, so the escape is completed as octal 10, the byte 8.
    EXPECT_EQ(to_string(r.out), std::string("a\x08", 2));
}

}  // namespace
}  // namespace corvane
