// Raster row decompression: byte tables per method, the blank flag, the
// previous row kept by delta methods, and random or truncated input that must
// stay inside the row and the data.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pcl/pcl_rast_decomp.h"

namespace corvane::testing {
namespace {

using Bytes = std::vector<uint8_t>;

struct DecompCase {
    const char* name;
    int method;
    Bytes previous;  // the seed row before (its size is the row size)
    bool previous_blank;
    Bytes input;
    Bytes expected;
    bool expected_blank;
};

const DecompCase kCases[] = {
    {"m0 copy and clear rest", 0, {9, 9, 9, 9}, false, {1, 2}, {1, 2, 0, 0}, false},
    {"m0 cut at row end", 0, {0, 0}, true, {1, 2, 3}, {1, 2}, false},
    {"m0 empty input blanks", 0, {5, 5}, false, {}, {0, 0}, true},
    {"m1 runs", 1, {9, 9, 9, 9, 9, 9}, false, {2, 0xAA, 0, 0x55}, {0xAA, 0xAA, 0xAA, 0x55, 0, 0}, false},
    {"m1 run cut at row end", 1, {0, 0, 0}, true, {200, 7}, {7, 7, 7}, false},
    {"m1 odd last byte ignored", 1, {0, 0, 0}, true, {1, 4, 3}, {4, 4, 0}, false},
    {"m2 repeat", 2, {0, 0, 0, 0}, true, {0xFE, 0xAA}, {0xAA, 0xAA, 0xAA, 0}, false},
    {"m2 literal", 2, {9, 9, 9, 9}, false, {0x02, 1, 2, 3}, {1, 2, 3, 0}, false},
    {"m2 no-op gives nothing", 2, {9, 9}, false, {0x80}, {0, 0}, false},
    {"m2 literal short of data", 2, {9, 9, 9, 9}, false, {0x05, 1, 2}, {1, 2, 0, 0}, false},
    {"m2 repeat without byte ends row", 2, {9, 9, 9}, false, {0x00, 4, 0xFF}, {4, 0, 0}, false},
    {"m2 mixed, cut at row end", 2, {0, 0, 0, 0, 0}, true, {0x01, 1, 2, 0xFD, 7, 0x01, 8, 9}, {1, 2, 7, 7, 7}, false},
    {"m3 replaces bytes 0-1", 3, {1, 2, 3, 4}, false, {0x20, 7, 8}, {7, 8, 3, 4}, false},
    {"m3 offset from current position", 3, {1, 2, 3, 4, 5, 6}, false, {0x01, 7, 0x01, 8}, {1, 7, 3, 8, 5, 6}, false},
    {"m3 empty input keeps row", 3, {1, 2}, false, {}, {1, 2}, false},
    {"m3 empty input on blank row", 3, {0, 0}, true, {}, {0, 0}, true},
    {"m3 data clears blank", 3, {0, 0}, true, {0x00, 0}, {0, 0}, false},
    {"m3 replacement cut at row end", 3, {1, 2, 3}, false, {0xE2, 7, 8, 9, 10}, {1, 2, 7}, false},
    // Offset 31 extended by 255 then 2: 288, past a 40-byte row: nothing written.
    {"m3 extended offset past row", 3, Bytes(40, 1), false, {0x1F, 0xFF, 0x02, 9}, Bytes(40, 1), false},
    // Offset 31 + 1 = 32 on a 34-byte row.
    {"m3 extended offset", 3, Bytes(34, 0), false, {0x3F, 0x01, 5, 6},
     [] { Bytes b(34, 0); b[32] = 5; b[33] = 6; return b; }(), false},
    {"m3 lone extended command", 3, Bytes(33, 0), false, {0x1F}, Bytes(33, 0), false},
    {"m9 literal", 9, {1, 2, 3, 4, 5}, false, {0x09, 7, 8}, {1, 7, 8, 4, 5}, false},
    {"m9 two literals", 9, {1, 2, 3, 4, 5, 6}, false, {0x00, 9, 0x08, 8}, {9, 2, 8, 4, 5, 6}, false},
    {"m9 literal short of data", 9, {1, 2, 3}, false, {0x02, 7}, {7, 2, 3}, false},
    // Repeats: offset in bits 5-6, count - 2 in bits 0-4, then the byte.
    {"m9 repeat", 9, {1, 2, 3, 4, 5, 6}, false, {0xA2, 0xEE}, {1, 0xEE, 0xEE, 0xEE, 0xEE, 6}, false},
    {"m9 repeat then literal", 9, {1, 2, 3, 4, 5, 6}, false, {0xA0, 0xEE, 0x00, 0xDD}, {1, 0xEE, 0xEE, 0xDD, 5, 6}, false},
    {"m9 repeat without its byte", 9, {1, 2, 3, 4}, false, {0x81}, {1, 2, 3, 4}, false},
    {"m9 repeat cut at row end", 9, {1, 2, 3}, false, {0x85, 9}, {9, 9, 9}, false},
    // Count field 31: 33 plus the extension byte.
    {"m9 extended repeat", 9, Bytes(40, 1), false, {0x9F, 0x02, 0x77},
     [] { Bytes b(40, 0x77); b[35] = b[36] = b[37] = b[38] = b[39] = 1; return b; }(), false},
    {"m9 offset past row", 9, {1, 2}, false, {0x10, 7}, {1, 2}, false},
    {"m9 empty input on blank row", 9, {0, 0}, true, {}, {0, 0}, true},
};

class DecompTable : public ::testing::TestWithParam<DecompCase> {};

TEST_P(DecompTable, RewritesSeedRow)
{
    const DecompCase& c = GetParam();
    Bytes row = c.previous;
    pcl_seed_row_t seed;
    seed.size = static_cast<uint32_t>(row.size());
    seed.pdata = row.data();
    seed.is_blank = c.previous_blank;
    pcl_decomp_proc_t proc = pcl_decomp_proc_for(c.method);
    ASSERT_NE(proc, nullptr);
    proc(&seed, c.input.data(), c.input.size());
    EXPECT_EQ(row, c.expected);
    EXPECT_EQ(seed.is_blank, c.expected_blank);
}

INSTANTIATE_TEST_SUITE_P(Methods, DecompTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DecompCase>& info) {
                             std::string s = info.param.name;
                             for (char& ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

TEST(DecompTable, MethodsWithoutDecompressor)
{
    for (int m : {-1, 4, 5, 6, 7, 8, 10, 11, 12, 255})
        EXPECT_EQ(pcl_decomp_proc_for(m), nullptr) << m;
    for (int m : {0, 1, 2, 3, 9})
        EXPECT_NE(pcl_decomp_proc_for(m), nullptr) << m;
}

// The same 2-byte row through every method gives the same bytes.
TEST(DecompTable, SameRowByEveryMethod)
{
    const Bytes want = {0xF0, 0x0F};
    const std::pair<int, Bytes> inputs[] = {
        {0, {0xF0, 0x0F}}, {1, {0, 0xF0, 0, 0x0F}}, {2, {0x01, 0xF0, 0x0F}}, {3, {0x20, 0xF0, 0x0F}}, {9, {0x01, 0xF0, 0x0F}},
    };
    for (const auto& [method, in] : inputs) {
        Bytes row(2, 0);
        pcl_seed_row_t seed{2, true, row.data()};
        pcl_decomp_proc_for(method)(&seed, in.data(), in.size());
        EXPECT_EQ(row, want) << "method " << method;
    }
}

// Random and truncated data, with rows of 0 to 40 bytes: a guard band after
// the row must stay untouched and the input is read from an exactly sized
// buffer (the sanitizers catch reads past it).
TEST(DecompRobustness, RandomAndTruncatedInput)
{
    std::mt19937 rng(51);
    for (int iter = 0; iter < 4000; ++iter) {
        const int method = std::vector<int>{0, 1, 2, 3, 9}[rng() % 5];
        const size_t row_size = rng() % 41;
        const size_t in_size = rng() % 64;
        std::vector<uint8_t> in(in_size);
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        if (iter % 3 == 0 && in_size > 0)
            in[0] = 0xFF;  // maximal counts and extended fields
        for (size_t cut = 0; cut <= in_size; cut += 1 + in_size / 4) {
            std::vector<uint8_t> row(row_size + 16, 0xC3);
            pcl_seed_row_t seed{static_cast<uint32_t>(row_size), false, row.data()};
            std::vector<uint8_t> piece(in.begin(), in.begin() + static_cast<long>(cut));
            pcl_decomp_proc_for(method)(&seed, piece.empty() ? nullptr : piece.data(), piece.size());
            for (size_t i = row_size; i < row.size(); ++i)
                ASSERT_EQ(row[i], 0xC3) << "method " << method << " wrote past the row";
        }
    }
}

// Adaptive blocks: rows with their data, blank and repeat runs, data cut
// short, and the end at an unknown method or a short header.
TEST(AdaptiveBlocks, ReadsBlocksInOrder)
{
    const Bytes in = {0, 0, 2, 0xF0, 0x0F, 4, 0, 10, 5, 0, 3, 2, 0x00, 0x02, 0xFE, 0xAA, 3, 0, 9, 0x20, 1};
    std::vector<std::string> got;
    size_t pos = 0;
    pcl_adaptive_block_t blk;
    while (pcl_adaptive_next_block(in.data(), in.size(), &pos, &blk)) {
        std::string s = std::to_string(blk.kind) + ":" + std::to_string(blk.method) + ":" +
                        std::to_string(blk.count) + ":" + std::to_string(blk.data_size);
        if (blk.data_size > 0)
            s += "@" + std::to_string(blk.data - in.data());
        got.push_back(s);
    }
    const std::vector<std::string> want = {"0:0:2:2@3", "1:4:10:0", "2:5:3:0", "0:2:2:2@14", "0:3:9:2@19"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(pos, in.size());
}

TEST(AdaptiveBlocks, EndsAtShortHeaderOrUnknownMethod)
{
    const struct {
        Bytes in;
        int blocks;
    } cases[] = {
        {{}, 0}, {{4, 0}, 0}, {{4, 0, 1, 4}, 1}, {{6, 0, 1, 4, 0, 1}, 0}, {{4, 0, 1, 0xFF, 0, 0, 4, 0, 1}, 1},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        pcl_adaptive_block_t blk;
        int n = 0;
        while (pcl_adaptive_next_block(c.in.data(), c.in.size(), &pos, &blk))
            ++n;
        EXPECT_EQ(n, c.blocks);
        EXPECT_LE(pos, c.in.size());
    }
}

}  // namespace
}  // namespace corvane::testing
