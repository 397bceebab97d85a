// Code tables of the fax codings: white and black run-length codes
// (terminating codes 0-63, make-up codes 64-1728 per colour and the shared
// make-up codes 1792-2560), the two-dimensional mode codes, and the decoding
// tables built from them.
//
// Codes are written as bit strings, as the coding standards print them, and
// turned into (bits, length) pairs at compile time.
#include <algorithm>
#include <cstddef>

#include "base/stream/filter_fax.h"

namespace corvane {
namespace {

// Shifts each character in at the low end, so the code sits right-aligned in bits and n counts its
// digits: "0111" gives bits 7, length 4. Leading zeros survive only in the length ("011" and
// "0011" both give bits 3), so the two fields must always be used together. The longest code below
// has 13 digits, which fits the 16-bit accumulator.
constexpr cf_code c(const char* s) {
    std::uint16_t bits = 0;
    std::uint8_t n = 0;
    for (; s[n]; ++n) bits = static_cast<std::uint16_t>((bits << 1) | (s[n] == '1' ? 1 : 0));
    return cf_code{bits, n};
}

}  // namespace

// Position carries the meaning here: entry i of the first list codes a run of i pixels, entry i of
// the second a run of (i + 1) * 64, so 1728 is makeup[26]. Moving an entry changes the run it
// stands for in the decode table as well.
constexpr cf_run_codes cf_white_codes = {
    {   // terminating 0-63
        c("00110101"), c("000111"),   c("0111"),     c("1000"),     c("1011"),     c("1100"),
        c("1110"),     c("1111"),     c("10011"),    c("10100"),    c("00111"),    c("01000"),
        c("001000"),   c("000011"),   c("110100"),   c("110101"),   c("101010"),   c("101011"),
        c("0100111"),  c("0001100"),  c("0001000"),  c("0010111"),  c("0000011"),  c("0000100"),
        c("0101000"),  c("0101011"),  c("0010011"),  c("0100100"),  c("0011000"),  c("00000010"),
        c("00000011"), c("00011010"), c("00011011"), c("00010010"), c("00010011"), c("00010100"),
        c("00010101"), c("00010110"), c("00010111"), c("00101000"), c("00101001"), c("00101010"),
        c("00101011"), c("00101100"), c("00101101"), c("00000100"), c("00000101"), c("00001010"),
        c("00001011"), c("01010010"), c("01010011"), c("01010100"), c("01010101"), c("00100100"),
        c("00100101"), c("01011000"), c("01011001"), c("01011010"), c("01011011"), c("01001010"),
        c("01001011"), c("00110010"), c("00110011"), c("00110100"),
    },
    {   // make-up 64-2560
        c("11011"),        c("10010"),        c("010111"),       c("0110111"),      // 64-256
        c("00110110"),     c("00110111"),     c("01100100"),     c("01100101"),     // 320-512
        c("01101000"),     c("01100111"),     c("011001100"),    c("011001101"),    // 576-768
        c("011010010"),    c("011010011"),    c("011010100"),    c("011010101"),    // 832-1024
        c("011010110"),    c("011010111"),    c("011011000"),    c("011011001"),    // 1088-1280
        c("011011010"),    c("011011011"),    c("010011000"),    c("010011001"),    // 1344-1536
        c("010011010"),    c("011000"),       c("010011011"),                       // 1600-1728
        c("00000001000"),  c("00000001100"),  c("00000001101"),  c("000000010010"), // 1792-1984
        c("000000010011"), c("000000010100"), c("000000010101"), c("000000010110"), // 2048-2240
        c("000000010111"), c("000000011100"), c("000000011101"), c("000000011110"), // 2304-2496
        c("000000011111"),                                                          // 2560
    },
};

// Indexed like the white codes. The last 13 make-up entries, from 1792 up, are the same strings in
// both colours and have to stay equal.
constexpr cf_run_codes cf_black_codes = {
    {   // terminating 0-63
        c("0000110111"),   c("010"),          c("11"),           c("10"),           c("011"),
        c("0011"),         c("0010"),         c("00011"),        c("000101"),       c("000100"),
        c("0000100"),      c("0000101"),      c("0000111"),      c("00000100"),     c("00000111"),
        c("000011000"),    c("0000010111"),   c("0000011000"),   c("0000001000"),   c("00001100111"),
        c("00001101000"),  c("00001101100"),  c("00000110111"),  c("00000101000"),  c("00000010111"),
        c("00000011000"),  c("000011001010"), c("000011001011"), c("000011001100"), c("000011001101"),
        c("000001101000"), c("000001101001"), c("000001101010"), c("000001101011"), c("000011010010"),
        c("000011010011"), c("000011010100"), c("000011010101"), c("000011010110"), c("000011010111"),
        c("000001101100"), c("000001101101"), c("000011011010"), c("000011011011"), c("000001010100"),
        c("000001010101"), c("000001010110"), c("000001010111"), c("000001100100"), c("000001100101"),
        c("000001010010"), c("000001010011"), c("000000100100"), c("000000110111"), c("000000111000"),
        c("000000100111"), c("000000101000"), c("000001011000"), c("000001011001"), c("000000101011"),
        c("000000101100"), c("000001011010"), c("000001100110"), c("000001100111"),
    },
    {   // make-up 64-2560
        c("0000001111"),    c("000011001000"),  c("000011001001"),  c("000001011011"),  // 64-256
        c("000000110011"),  c("000000110100"),  c("000000110101"),  c("0000001101100"), // 320-512
        c("0000001101101"), c("0000001001010"), c("0000001001011"), c("0000001001100"), // 576-768
        c("0000001001101"), c("0000001110010"), c("0000001110011"), c("0000001110100"), // 832-1024
        c("0000001110101"), c("0000001110110"), c("0000001110111"), c("0000001010010"), // 1088-1280
        c("0000001010011"), c("0000001010100"), c("0000001010101"), c("0000001011010"), // 1344-1536
        c("0000001011011"), c("0000001100100"), c("0000001100101"),                     // 1600-1728
        c("00000001000"),   c("00000001100"),   c("00000001101"),   c("000000010010"),  // 1792-1984
        c("000000010011"),  c("000000010100"),  c("000000010101"),  c("000000010110"),  // 2048-2240
        c("000000010111"),  c("000000011100"),  c("000000011101"),  c("000000011110"),  // 2304-2496
        c("000000011111"),                                                              // 2560
    },
};

// The index of a code becomes the value of its decode entry, so this order must agree with the
// cf_mode enumerators that index the array.
constexpr cf_code cf_mode_codes[9] = {
    c("0001"),      // pass
    c("001"),       // horizontal
    c("1"),         // V0
    c("011"),       // VR1
    c("000011"),    // VR2
    c("0000011"),   // VR3
    c("010"),       // VL1
    c("000010"),    // VL2
    c("0000010"),   // VL3
};

namespace {

// A code paired with what decoding it yields. The meaning of value depends on kind: a run length
// in pixels for terminating and make-up codes, an index into cf_mode_codes for modes.
struct table_code {
    cf_code code;
    std::int16_t value;
    std::uint8_t kind;
};

// Wraps the array in a struct because a function cannot return a bare array; N travels in the
// type, so the table builders accept run and mode lists alike.
template <std::size_t N>
struct code_list {
    table_code codes[N];
};

// Flattens both lists into 64 + 40 = 104 entries. Make-up values come from the position: i = 0
// gives 64 and i = 39 gives 2560.
constexpr code_list<104> run_table_codes(const cf_run_codes& rc) {
    code_list<104> v{};
    for (int i = 0; i < 64; ++i) v.codes[i] = {rc.terminating[i], static_cast<std::int16_t>(i), cf_entry_terminating};
    for (int i = 0; i < 40; ++i)
        v.codes[64 + i] = {rc.makeup[i], static_cast<std::int16_t>((i + 1) * 64), cf_entry_makeup};
    return v;
}

constexpr code_list<9> mode_table_codes() {
    code_list<9> v{};
    for (int m = 0; m < 9; ++m) v.codes[m] = {cf_mode_codes[m], static_cast<std::int16_t>(m), cf_entry_mode};
    return v;
}

// Width of the second level under each first-level prefix: enough for the
// longest code sharing it, 0 when no longer code does.
template <std::size_t N>
constexpr int second_level_bits(const code_list<N>& list, int first_bits, int prefix) {
    int e = 0;
    for (const auto& tc : list.codes) {
        // Codes that fit the first level need no second one; skipping them also keeps the shift
        // count below positive.
        if (tc.code.length <= first_bits) continue;
        // Dropping the low bits leaves the leading first_bits of the code. With first_bits 7,
        // "0000001111" is 15, and 15 >> 3 = 1 is its prefix, with 3 bits left for the second
        // level.
        if ((tc.code.bits >> (tc.code.length - first_bits)) == prefix) e = std::max(e, tc.code.length - first_bits);
    }
    return e;
}

// Adds up the first level and each second level exactly as build_table lays them out. The two must
// change together, since this result is the array size build_table writes into.
template <std::size_t N>
constexpr std::size_t table_size(const code_list<N>& list, int first_bits) {
    std::size_t n = std::size_t{1} << first_bits;
    for (int p = 0; p < (1 << first_bits); ++p) {
        const int e = second_level_bits(list, first_bits, p);
        if (e) n += std::size_t{1} << e;
    }
    return n;
}

// Lets build_table return its finished array by value at compile time.
template <std::size_t Size>
struct decode_array {
    cf_decode_entry e[Size];
};

// Builds a two-level table: the first level covers 2^first_bits entries;
// every prefix shared by longer codes links to a second-level table.
// Entries no code reaches stay invalid.
template <std::size_t Size, std::size_t N>
constexpr decode_array<Size> build_table(const code_list<N>& list, int first_bits) {
    decode_array<Size> t{};
    for (auto& x : t.e) x = cf_decode_entry{0, 0, cf_entry_invalid};
    // Index of the first free entry: second-level tables follow the first level back to back, in
    // prefix order.
    std::size_t next = std::size_t{1} << first_bits;
    for (int p = 0; p < (1 << first_bits); ++p) {
        const int e = second_level_bits(list, first_bits, p);
        if (!e) continue;
        // In a link, value is the index where the second level starts and length is that level's
        // width in bits, not a code length. The index must fit in 16 signed bits.
        t.e[p] = cf_decode_entry{static_cast<std::int16_t>(next), static_cast<std::uint8_t>(e), cf_entry_link};
        next += std::size_t{1} << e;
    }
    // Runs after the links are all in place, because long codes find their second level through
    // them. No code may be a prefix of another: a short one would overwrite the link of a longer
    // one.
    for (const auto& tc : list.codes) {
        const int len = tc.code.length;
        // Holds the full code length even for a second-level entry, so a reader can consume the
        // whole code in one step.
        const cf_decode_entry result{tc.value, static_cast<std::uint8_t>(len), tc.kind};
        int base = 0;
        int shift = 0;
        // A short code owns each first-level index that begins with it. With first_bits 7, "11"
        // has shift 5 and base 96, filling entries 96 to 127.
        if (len <= first_bits) {
            shift = first_bits - len;
            base = tc.code.bits << shift;
        } else {
            const cf_decode_entry link = t.e[tc.code.bits >> (len - first_bits)];
            const int rest_bits = len - first_bits;
            shift = link.length - rest_bits;
            // The bits after the prefix, left-aligned in the second level's width. With first_bits
            // 7, "0000001111" leaves 111 under a 6-bit link: shift 3, offset 56, filling offsets
            // 56 to 63.
            base = link.value + ((tc.code.bits & ((1 << rest_bits) - 1)) << shift);
        }
        // Whatever follows the code in the input, the lookup lands on the same result; a code as
        // long as its level fills one entry.
        for (int i = 0; i < (1 << shift); ++i) t.e[base + i] = result;
    }
    return t;
}

// The first-level widths keep the common short codes in one lookup: 8 bits
// for white runs and mode codes, 7 for black runs (most black runs are short).
constexpr int white_first_bits = cf_white_first_bits;
constexpr int black_first_bits = cf_black_first_bits;
constexpr int mode_first_bits = cf_mode_first_bits;

// The lists are constexpr objects because table_size reads them to produce a template argument.
constexpr auto white_list = run_table_codes(cf_white_codes);
constexpr auto black_list = run_table_codes(cf_black_codes);
constexpr auto mode_list = mode_table_codes();

// The width passed to table_size and to build_table must be the same, or the size no longer
// matches the layout.
constexpr auto white_table =
    build_table<table_size(white_list, white_first_bits)>(white_list, white_first_bits);
constexpr auto black_table =
    build_table<table_size(black_list, black_first_bits)>(black_list, black_first_bits);
constexpr auto mode_table = build_table<table_size(mode_list, mode_first_bits)>(mode_list, mode_first_bits);

// Pairs the entries with the width they were built for; a lookup using another width would index
// the wrong entries.
constexpr cf_decode_table white_decode{white_table.e, white_first_bits};
constexpr cf_decode_table black_decode{black_table.e, black_first_bits};
constexpr cf_decode_table mode_decode{mode_table.e, mode_first_bits};

}  // namespace

// The reference is to a compile-time constant with static storage, so it stays valid for the whole
// program and needs no set-up call first.
const cf_decode_table& cf_white_decode() { return white_decode; }
const cf_decode_table& cf_black_decode() { return black_decode; }
const cf_decode_table& cf_2d_decode() { return mode_decode; }

}  // namespace corvane
