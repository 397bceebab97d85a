// Tests of the PCL driver routines: the paper-code choice, the 3-bit colour
// map, and the row compressors on tables of rows with their exact output,
// plus random rows held to each mode's worst case in buffers of exactly
// that size (AddressSanitizer catches a byte too many).
#include "base/devices/pcl/pcl_drivers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace corvane {
namespace {

using pcl_bytes = std::vector<std::uint8_t>;

// The buffer is filled with 0xee and cut to the returned count, so comparing the result with a
// table row checks both the count and the bytes. The 16 spare bytes are not examined; exact buffer
// sizes belong to the worst-case tests.
pcl_bytes pcl_mode2_of(const pcl_bytes& row, bool pad = false) {
    pcl_bytes out(kdev_pcl_mode2_worst_case(row.size()) + 16, 0xee);
    const int n = kdev_pcl_mode2compress_padded(row.data(), row.data() + row.size(), out.data(), pad);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The seed is taken by reference and not const because the compressor writes the new row into it.
// Callers use that to check the seed afterwards.
pcl_bytes pcl_mode3_of(const pcl_bytes& row, pcl_bytes& seed) {
    pcl_bytes out(kdev_pcl_mode3_worst_case(row.size()) + 16, 0xee);
    const int n = kdev_pcl_mode3compress(static_cast<int>(row.size()), row.data(), seed.data(),
                                         out.data());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

pcl_bytes pcl_mode9_of(const pcl_bytes& row, const pcl_bytes& seed) {
    pcl_bytes out(kdev_pcl_mode9_worst_case(row.size()) + 16, 0xee);
    const int n = kdev_pcl_mode9compress(static_cast<int>(row.size()), row.data(), seed.data(),
                                         out.data());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Joins headers and generated stretches, so that expected outputs too long to spell out can still
// be given exactly.
pcl_bytes pcl_cat(std::initializer_list<pcl_bytes> parts) {
    pcl_bytes all;
    for (const pcl_bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The parentheses matter: braces would select the initializer list and make a vector of the two
// values instead of n copies.
pcl_bytes pcl_fill(std::size_t n, std::uint8_t b) { return pcl_bytes(n, b); }

// ---- Paper codes --------------------------------------------------------------------------

TEST(PclDrivers, PaperCodeIsTheNarrowestPaperThatHoldsThePage) {
    struct paper_case {
        int width, height;
        float dpi;
        int code;
    };
    // Sizes are in pixels and come out in inches after division by dpi. A4 relies on the
    // tolerance: 3508 / 300 = 11.693 is a little over the table's 11.69. The 34-inch page is wider
    // than the widest row, 33.11, so it gets the default.
    const paper_case cases[] = {
        {1, 1, 72, 80},            // the narrowest row: Monarch envelope
        {2480, 3508, 300, 26},     // A4
        {2550, 3300, 300, 2},      // Letter
        {5100, 6603, 600, 2},      // 8.5 x 11.005: inside the tolerance, shorter than Legal
        {850, 1102, 100, 3},       // 8.5 x 11.02: Legal
        {2175, 3150, 300, 1},      // Executive
        {3400, 300, 100, 2},       // wider than A0: Letter
        {1100, 1700, 100, 6},      // Ledger
        {412, 950, 100, 81},       // COM-10
    };
    for (const paper_case& c : cases) {
        // A value-initialised device is enough, because the routine reads only the size and the
        // resolution.
        kx_device dev{};
        dev.width = c.width;
        dev.height = c.height;
        dev.HWResolution[0] = dev.HWResolution[1] = c.dpi;
        EXPECT_EQ(kdev_pcl_paper_size(&dev), c.code) << c.width << " x " << c.height << " at " << c.dpi;
    }
}

TEST(PclDrivers, ThreeBitColoursAreInkPlanes) {
    // h has just the top bit set, and 0x7fff in the table has all the lower ones, so the pair sits
    // on either side of the threshold.
    const kx_color_value o = 0, h = 0x8000, f = 0xffff;
    struct color_case {
        kx_color_value r, g, b;
        kx_color_index index;
    };
    const color_case cases[] = {
        {f, f, f, 0}, {o, o, o, 7}, {o, f, f, 1}, {f, o, f, 2}, {f, f, o, 4},
        {h, 0x7fff, h, 2},   // the top bit decides
    };
    for (const color_case& c : cases) {
        const kx_color_value rgb[3] = {c.r, c.g, c.b};
        EXPECT_EQ(kdev_pcl_3bit_map_rgb_color(nullptr, rgb), c.index);
    }
    // Going from index to colour and back must return the same index for all eight values, which
    // ties the two mappings to each other.
    for (kx_color_index i = 0; i < 8; ++i) {
        // Starts from 1, which the mapping does not produce, so a component left unwritten would
        // fail the checks on red and blue below.
        kx_color_value rgb[3] = {1, 1, 1};
        EXPECT_EQ(kdev_pcl_3bit_map_color_rgb(nullptr, i, rgb), 0);
        EXPECT_EQ(kdev_pcl_3bit_map_rgb_color(nullptr, rgb), i);
        EXPECT_EQ(rgb[0], (i & 1) ? 0 : 0xffff);
        EXPECT_EQ(rgb[2], (i & 4) ? 0 : 0xffff);
    }
}

// ---- Mode 2 ---------------------------------------------------------------------------------

TEST(PclDrivers, Mode2Table) {
    const pcl_bytes distinct = {1, 2, 3, 4, 5, 6, 7, 8};
    pcl_bytes ramp(136);
    // Values 1 to 136 have no equal neighbours and no zero, so nothing is a run and nothing is
    // trimmed. The 136 bytes must split into 127 and 9, with headers 126 and 8.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i + 1);
    struct mode2_case {
        const char* what;
        pcl_bytes row;
        bool pad;
        pcl_bytes expected;
    };
    // Run headers follow 257 - count: 16 gives 241, 8 gives 249 and 11 gives 246. Literal headers
    // are count - 1. The rows are whole numbers of 8-byte words, as the compressor requires, and
    // the empty row counts as zero words.
    const mode2_case cases[] = {
        {"16 zero bytes: one run", pcl_fill(16, 0), false, {241, 0}},
        {"8 distinct bytes", distinct, false, pcl_cat({{7}, distinct})},
        {"a run of 128", pcl_fill(128, 0x5a), false, {130, 0x5a, 0, 0x5a}},
        {"a run of 256", pcl_fill(256, 9), false, {130, 9, 130, 9, 255, 9}},
        {"three trailing zeros dropped", {1, 2, 3, 4, 5, 0, 0, 0}, false, {4, 1, 2, 3, 4, 5}},
        {"never more than three", {1, 2, 3, 0, 0, 0, 0, 0}, false, {4, 1, 2, 3, 0, 0}},
        {"two dropped", {1, 2, 3, 4, 5, 6, 0, 0}, false, {5, 1, 2, 3, 4, 5, 6}},
        {"padded rows keep their zeros", {1, 2, 3, 4, 5, 0, 0, 0}, true, {7, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"a run takes up to three equal bytes back", pcl_cat({{1, 2, 3, 4, 5, 9, 9, 9}, pcl_fill(8, 9)}),
         false, {4, 1, 2, 3, 4, 5, 246, 9}},
        {"but no more", pcl_cat({{1, 2, 3, 9, 9, 9, 9, 9}, pcl_fill(8, 9)}), false,
         {4, 1, 2, 3, 9, 9, 246, 9}},
        {"runs match whole words only", pcl_cat({pcl_fill(8, 0), {0, 0, 0, 0, 0, 0, 0, 1}}), false,
         {249, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"the rest after a run is literal", pcl_cat({pcl_fill(8, 7), distinct}), false,
         pcl_cat({{249, 7, 7}, distinct})},
        {"a run ending the row keeps its zeros", pcl_cat({distinct, pcl_fill(8, 0)}), false,
         pcl_cat({{7}, distinct, {249, 0}})},
        {"literals in chunks of 127", ramp, false,
         pcl_cat({{126}, pcl_bytes(ramp.begin(), ramp.begin() + 127), {8},
                  pcl_bytes(ramp.begin() + 127, ramp.end())})},
        {"an empty row", {}, false, {}},
    };
    for (const mode2_case& c : cases)
        EXPECT_EQ(pcl_mode2_of(c.row, c.pad), c.expected) << c.what;
}

// ---- Mode 3 ---------------------------------------------------------------------------------

TEST(PclDrivers, Mode3Table) {
    // A case lists only the bytes that differ from an all-zero seed, so offsets can be read
    // straight from the positions.
    struct mode3_case {
        const char* what;
        std::size_t size;
        std::vector<std::pair<std::size_t, std::uint8_t>> changes;   // against a zero seed
        pcl_bytes expected;
    };
    // The offsets 30, 31 and 286 lie on the edges of the encoding: 30 is the last that fits in the
    // header, 31 needs an extension of 0, and 286 - 31 = 255 needs a 255 followed by a 0.
    const mode3_case cases[] = {
        {"a row equal to its seed", 64, {}, {}},
        {"the first byte", 64, {{0, 0xaa}}, {0x00, 0xaa}},
        {"the 41st byte", 64, {{40, 0xbb}}, {31, 9, 0xbb}},
        {"an offset of 30 fits", 64, {{30, 1}}, {30, 1}},
        {"an offset of 31 takes a byte", 64, {{31, 1}}, {31, 0, 1}},
        {"an offset of 300", 400, {{300, 1}}, {31, 255, 14, 1}},
        {"an offset of 286: 255 then 0", 400, {{286, 1}}, {31, 255, 0, 1}},
        {"10 changed bytes: 8, then 2 at offset 0", 64,
         {{5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 5}, {10, 6}, {11, 7}, {12, 8}, {13, 9}, {14, 10}},
         {0xe5, 1, 2, 3, 4, 5, 6, 7, 8, 0x20, 9, 10}},
        {"two runs", 16, {{1, 1}, {2, 2}, {6, 3}}, {0x21, 1, 2, 0x03, 3}},
        {"the last byte", 16, {{15, 4}}, {15, 4}},
    };
    for (const mode3_case& c : cases) {
        pcl_bytes row(c.size, 0), seed(c.size, 0);
        for (const auto& [at, v] : c.changes) row[at] = v;
        // The order of the three checks matters. The first call changes the seed, the second check
        // looks at that change, and the third compresses the same row again and expects no output.
        EXPECT_EQ(pcl_mode3_of(row, seed), c.expected) << c.what;
        EXPECT_EQ(seed, row) << c.what << ": the seed becomes the row";
        EXPECT_TRUE(pcl_mode3_of(row, seed).empty()) << c.what << ": then nothing changes";
    }
}

TEST(PclDrivers, Mode3SeedFollowsEveryRow) {
    std::mt19937 rng(17);
    // A length of 100 is not a multiple of 8, which mode 3 allows, so commands near the end can be
    // cut short by the row's end.
    pcl_bytes seed(100, 0);
    for (int i = 0; i < 200; ++i) {
        // Each row begins as a copy of the seed and gets 0 to 19 random writes, so unchanged rows
        // and rows with many short changes can both occur. The seed carries over from row to row,
        // as it would on a page.
        pcl_bytes row = seed;
        for (int k = static_cast<int>(rng() % 20); k > 0; --k) row[rng() % row.size()] = static_cast<std::uint8_t>(rng());
        pcl_mode3_of(row, seed);
        ASSERT_EQ(seed, row);
    }
}

// ---- Mode 9 ---------------------------------------------------------------------------------

TEST(PclDrivers, Mode9Table) {
    struct mode9_case {
        const char* what;
        pcl_bytes row, seed;
        pcl_bytes expected;
    };
    // Shared as the zero seed of most cases, so the nonzero bytes of a row are its changed bytes.
    const pcl_bytes z16(16, 0);
    // Literal headers are offset << 3 | (count - 1), and repeat headers are 0x80 | offset << 5 |
    // (count - 2). For example, a run of 5 at offset 1 is 0x80 + 0x20 + 3 = 0xa3. In the two-span
    // case the second offset is 14, counted from the end of the first span, which gives 0x70.
    const mode9_case cases[] = {
        {"equal rows", z16, z16, {}},
        {"one literal byte at offset 2", {0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, z16,
         {0x10, 7}},
        {"a run of 5 at offset 1", {0, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, z16,
         {0xa3, 3}},
        {"literal then run in one span", {1, 2, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, z16,
         {0x01, 1, 2, 0x82, 5}},
        {"three equal bytes stay literal", {6, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, z16,
         {0x02, 6, 6, 6}},
        {"two spans", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, z16, {0x00, 1, 0x70, 2}},
        {"offset 15 and count 8 extended", pcl_cat({pcl_fill(15, 0), {1, 2, 3, 4, 5, 6, 7, 8}}),
         pcl_fill(23, 0), {0x7f, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a run of 40 at offset 3", pcl_cat({pcl_fill(3, 0), pcl_fill(40, 9)}), pcl_fill(43, 0),
         {0xff, 0, 7, 9}},
    };
    for (const mode9_case& c : cases) EXPECT_EQ(pcl_mode9_of(c.row, c.seed), c.expected) << c.what;
}

// ---- Worst cases ----------------------------------------------------------------------------

// Output buffers of exactly the worst-case size, on the heap.
TEST(PclDrivers, RandomRowsStayWithinTheWorstCase) {
    // The generator has a fixed seed, so a failing trial comes back on the next run.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 600; ++trial) {
        const std::size_t words = 1 + rng() % 40;
        // Mode 2 takes only whole 8-byte words, so lengths run from 8 to 320 in steps of 8.
        const std::size_t n = words * 8;
        pcl_bytes row(n), seed(n);
        const int kind = trial % 4;
        // Kind 0 is mostly literals and kind 1 has many short repeats. Kind 2 changes just the
        // even positions, so each changed byte is a span of its own with its own header. Kind 3
        // mixes copied seed bytes with small random values.
        for (std::size_t i = 0; i < n; ++i) {
            seed[i] = static_cast<std::uint8_t>(rng() % 3);
            row[i] = kind == 0   ? static_cast<std::uint8_t>(rng())
                     : kind == 1 ? static_cast<std::uint8_t>(rng() % 2)
                     : kind == 2 ? static_cast<std::uint8_t>((i & 1) ? seed[i] : seed[i] + 1)
                                 : static_cast<std::uint8_t>(rng() % 4 == 0 ? seed[i] : rng() % 3);
        }
        const std::size_t w2 = kdev_pcl_mode2_worst_case(n), w3 = kdev_pcl_mode3_worst_case(n),
                          w9 = kdev_pcl_mode9_worst_case(n);
        // Arrays of exactly the bound, with no slack, so a write past the bound lands outside the
        // allocation.
        auto out2 = std::make_unique<std::uint8_t[]>(w2);
        auto out3 = std::make_unique<std::uint8_t[]>(w3);
        auto out9 = std::make_unique<std::uint8_t[]>(w9);
        EXPECT_LE(static_cast<std::size_t>(kdev_pcl_mode2compress(row.data(), row.data() + n, out2.get())), w2);
        // Mode 9 has to run before mode 3. Mode 3 makes the seed equal to the row, and after that
        // mode 9 would find nothing to write.
        EXPECT_LE(static_cast<std::size_t>(kdev_pcl_mode9compress(static_cast<int>(n), row.data(), seed.data(), out9.get())), w9);
        EXPECT_LE(static_cast<std::size_t>(kdev_pcl_mode3compress(static_cast<int>(n), row.data(), seed.data(), out3.get())), w3);
    }
}

TEST(PclDrivers, WorstCaseRowsFillTheirBuffersExactly) {
    // No word of equal bytes and no zero at the end: all literal.
    for (std::size_t n : {8u, 120u, 128u, 1016u, 1024u}) {
        pcl_bytes row(n);
        // Cycles through 1 to 251. Neighbours differ even at the wrap from 251 to 1, so no word is
        // a run, and without zeros nothing is trimmed.
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(i % 251 + 1);
        // One header is due for every started group of 127 bytes: 1016 bytes are exactly 8 groups
        // and give 1024, while 1024 bytes need 9 and give 1033.
        const std::size_t w2 = kdev_pcl_mode2_worst_case(n);
        auto out = std::make_unique<std::uint8_t[]>(w2);
        EXPECT_EQ(static_cast<std::size_t>(kdev_pcl_mode2compress(row.data(), row.data() + n, out.get())), w2) << n;
        // Every byte changed: commands of 8.
        pcl_bytes seed(n, 0);
        // All row bytes are nonzero against a zero seed, so each command carries 8 bytes after its
        // header: 1024 bytes give 1024 + 128.
        const std::size_t w3 = kdev_pcl_mode3_worst_case(n);
        auto out3 = std::make_unique<std::uint8_t[]>(w3);
        EXPECT_EQ(static_cast<std::size_t>(kdev_pcl_mode3compress(static_cast<int>(n), row.data(), seed.data(), out3.get())), w3) << n;
    }
}

}  // namespace
}  // namespace corvane
