// LZW: the code stream itself (read back by an independent bit reader that
// only follows the table size), the decoder's refusals, and the GIF flavour.
#include <gtest/gtest.h>

#include "base/stream/filter_lzw.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;

// Reads a code stream written most significant bit first, tracking only the
// table size the way any reader must: the code length grows when the next
// code reaches (1 << bits) - early_change, Clear starts again at 9 bits.
struct code_trace {
    std::vector<int> codes;
    std::vector<int> bits;          // width each code was read with
    bool ended = false;             // the end code was read
    bool self_reference = false;    // a code equal to the next free code appeared
    std::size_t end_byte = 0;       // bytes used up to the end code
};

code_trace trace_codes(const bytes& data, int early_change) {
    code_trace t;
    std::size_t bitpos = 0;
    int bits = 9, next = 258;
    bool first = true;
    while (bitpos + bits <= data.size() * 8) {
        int code = 0;
        for (int i = 0; i < bits; ++i, ++bitpos)
            code = (code << 1) | ((data[bitpos / 8] >> (7 - bitpos % 8)) & 1);
        t.codes.push_back(code);
        t.bits.push_back(bits);
        if (code == 256) {
            bits = 9;
            next = 258;
            first = true;
            continue;
        }
        if (code == 257) {
            t.ended = true;
            t.end_byte = (bitpos + 7) / 8;
            break;
        }
        if (code == next) t.self_reference = true;
        if (!first && next < 4096) {
            ++next;
            if (next == (1 << bits) - early_change && next <= 4094) ++bits;
        }
        first = false;
    }
    return t;
}

bytes lzw_encode(kq_memory_t* mem, const bytes& in, int early_change) {
    return testing::run_filter(mem, &s_LZWE_template, [&](stream_state* st) {
        static_cast<stream_LZW_state*>(st)->early_change = early_change;
    }, in, false, 1 << 20).out;
}

class Lzw : public corvane::testing::env_fixture {};

TEST_F(Lzw, EmptyInputIsClearEndAndPadding) {
    EXPECT_EQ(lzw_encode(env.mem(), {}, 1), (bytes{0x80, 0x40, 0x40}));   // 256, 257 in 9 bits each
}

// The code length changes one code earlier with early change 1; the end code
// is written at the width a reader expects, and the stream ends there.
TEST_F(Lzw, CodeLengthGrowsAtTheDocumentedPoint) {
    for (int early : {0, 1}) {
        const bytes in = testing::random_bytes(1000, 11);
        const bytes out = lzw_encode(env.mem(), in, early);
        const code_trace t = trace_codes(out, early);
        ASSERT_TRUE(t.ended) << "early change " << early;
        EXPECT_EQ(t.end_byte, out.size());
        // Code k (0-based, after the first Clear at index 0) is read with the
        // table at 258 + k - 1 entries; 10 bits start when that reaches 511 / 512.
        const int switch_at = (early ? 511 : 512) - 258 + 2;
        EXPECT_EQ(t.bits[switch_at - 1], 9);
        EXPECT_EQ(t.bits[switch_at], 10);
    }
    // Inputs whose final code falls just where the width changes.
    for (std::size_t n = 250; n < 270; ++n) {
        const bytes in = testing::random_bytes(n, 12 + static_cast<std::uint32_t>(n));
        const bytes out = lzw_encode(env.mem(), in, 1);
        const code_trace t = trace_codes(out, 1);
        EXPECT_TRUE(t.ended && t.end_byte == out.size()) << n;
        const auto back = testing::run_filter(env.mem(), &s_LZWD_template, nullptr, out, true);
        EXPECT_EQ(back.out, in) << n;
    }
}

TEST_F(Lzw, TableFullWritesClearAndStartsAgain) {
    const bytes in = testing::random_bytes(20000, 13);
    const code_trace t = trace_codes(lzw_encode(env.mem(), in, 1), 1);
    ASSERT_TRUE(t.ended);
    std::size_t clears = 0, previous = 0;
    for (std::size_t i = 1; i < t.codes.size(); ++i) {
        if (t.codes[i] != 256) continue;
        ++clears;
        EXPECT_EQ(t.bits[i], 12);
        EXPECT_EQ(t.bits[i + 1], 9);
        // The table holds 258 .. 4094: the code written with 4095 free
        // entries is the last before the Clear, 3838 codes in all.
        EXPECT_EQ(i - previous - 1, 3838u);
        previous = i;
    }
    EXPECT_GE(clears, 3u);
}

TEST_F(Lzw, LongRunUsesTheCodeBeingDefined) {
    const bytes in(5000, 'a');
    const bytes out = lzw_encode(env.mem(), in, 1);
    EXPECT_TRUE(trace_codes(out, 1).self_reference);
    EXPECT_EQ(testing::run_filter(env.mem(), &s_LZWD_template, nullptr, out, true).out, in);
}

// Decoding in pieces: strings of every length (noise, runs, repeated
// phrases, several table resets) come back whole whatever the input steps
// and output room, and the decoder stops reading at the byte that holds the
// end code even when more bytes follow it.
TEST_F(Lzw, DecodesInAnyPiecesAndStopsAtTheEndCode) {
    bytes in;
    std::uint32_t seed = 5;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // A few fixed phrases over a small alphabet, used again and again, make
    // long strings that differ byte by byte.
    std::vector<bytes> phrases(6);
    for (auto& ph : phrases)
        for (std::uint32_t k = 0, n = next() % 90 + 10; k < n; ++k) ph.push_back(static_cast<std::uint8_t>('a' + next() % 4));
    while (in.size() < 40000) {
        const std::uint32_t r = next();
        if (r % 4 == 0) in.insert(in.end(), r % 700 + 1, static_cast<std::uint8_t>(r >> 8));
        else if (r % 4 == 1) for (int i = 0; i < 50; ++i) in.push_back(static_cast<std::uint8_t>(next() >> 24));
        else in.insert(in.end(), phrases[r % 6].begin(), phrases[r % 6].end());
    }
    bytes packed = lzw_encode(env.mem(), in, 1);
    const code_trace t = trace_codes(packed, 1);
    ASSERT_TRUE(t.ended);
    ASSERT_TRUE(t.self_reference);
    packed.resize(t.end_byte);
    packed.insert(packed.end(), {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22});
    for (std::size_t in_step : {1, 3, 8, 9, 200, 1 << 20}) {
        for (std::size_t out_room : {1, 3, 4, 5, 77, 1 << 20}) {
            testing::filter_state fs(env.mem(), &s_LZWD_template);
            ASSERT_GE(fs.init(), 0);
            const auto r = testing::drive(fs.get(), packed, in_step, out_room, true);
            EXPECT_EQ(r.status, status_eod) << in_step << " " << out_room;
            EXPECT_TRUE(r.out == in) << in_step << " " << out_room;
            EXPECT_EQ(r.consumed, t.end_byte) << in_step << " " << out_room;
        }
    }
}

// Packs 9-bit codes most significant bit first.
bytes pack9(const std::vector<int>& codes) {
    bytes out;
    std::uint32_t acc = 0;
    int n = 0;
    for (int c : codes) {
        acc = (acc << 9) | static_cast<std::uint32_t>(c);
        n += 9;
        while (n >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc >> (n - 8)));
            n -= 8;
        }
    }
    if (n) out.push_back(static_cast<std::uint8_t>(acc << (8 - n)));
    return out;
}

TEST_F(Lzw, DecoderRefusesCodesWithoutAString) {
    struct {
        const char* what;
        std::vector<int> codes;
        int status;
        bytes out;
    } cases[] = {
        {"literals", {256, 'a', 'b', 258, 257}, status_eod, {'a', 'b', 'a', 'b'}},
        {"self reference", {'a', 258, 257}, status_eod, {'a', 'a', 'a'}},
        {"next code with nothing before it", {258, 257}, status_error, {}},
        {"next code right after Clear", {'a', 'b', 256, 258, 257}, status_error, {'a', 'b'}},
        {"code beyond the table", {'a', 300, 257}, status_error, {'a'}},
    };
    for (const auto& c : cases) {
        const auto r = testing::run_filter(env.mem(), &s_LZWD_template, nullptr, pack9(c.codes), true);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

// The GIF flavour: 2-bit literals, codes packed least significant bit
// first, data in counted blocks.  Clear 4, end 5; codes 4 0 1 6 in 3 bits,
// then the end code in 4 bits once the table reaches 8 entries.
TEST_F(Lzw, GifFlavour) {
    const int codes[] = {4, 0, 1, 6, 5};
    const int widths[] = {3, 3, 3, 3, 4};
    std::uint32_t acc = 0;
    int n = 0;
    bytes payload;
    for (int i = 0; i < 5; ++i) {
        acc |= static_cast<std::uint32_t>(codes[i]) << n;
        n += widths[i];
        while (n >= 8) {
            payload.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    if (n) payload.push_back(static_cast<std::uint8_t>(acc));
    bytes in = {static_cast<std::uint8_t>(payload.size())};
    in.insert(in.end(), payload.begin(), payload.end());
    in.push_back(0);
    const auto r = testing::run_filter(env.mem(), &s_LZWD_template, [](stream_state* st) {
        auto* ss = static_cast<stream_LZW_state*>(st);
        ss->initial_code_length = 2;
        ss->low_bit_first = 1;
        ss->block_data = 1;
        ss->early_change = 0;
    }, in, true);
    EXPECT_EQ(r.status, status_eod);
    EXPECT_EQ(r.out, (bytes{0, 1, 0, 1}));
}

TEST_F(Lzw, BadParametersAreRefusedAtInit) {
    for (int len : {0, 1, 9, 12}) {
        testing::filter_state fs(env.mem(), &s_LZWD_template);
        fs.as<stream_LZW_state>()->initial_code_length = len;
        EXPECT_LT(fs.init(), 0) << len;
    }
    testing::filter_state fs(env.mem(), &s_LZWE_template);
    fs.as<stream_LZW_state>()->early_change = 600;
    EXPECT_LT(fs.init(), 0);
}

}  // namespace
}  // namespace corvane
