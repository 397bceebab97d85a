// The constant bit tables, computed at compile time from their definitions
// so that no hand-typed entry can be wrong.
#include "base/device/bit_tables.h"

#include <array>
#include <cstddef>

namespace corvane {
namespace {

// Word bit that holds bitmap position p (0..31) of a little-endian chunk.
constexpr std::uint32_t chunk_bit(int p) {
    return std::uint32_t{1} << (8 * (p / 8) + 7 - p % 8);
}

template <typename T, std::size_t N>
constexpr std::array<T, N + 1> make_from_masks() {
    std::array<T, N + 1> t{};
    for (std::size_t i = 0; i <= N; ++i) {
        std::uint32_t m = 0;
        for (std::size_t p = i; p < N; ++p) m |= chunk_bit(static_cast<int>(p));
        t[i] = static_cast<T>(m);
    }
    return t;
}

constexpr auto k_fill_masks = make_from_masks<mono_fill_chunk, 32>();
constexpr auto k_copy_masks = make_from_masks<mono_copy_chunk, 16>();
static_assert(k_fill_masks[1] == 0xffffff7fu && k_fill_masks[8] == 0xffffff00u);
static_assert(k_fill_masks[0] == 0xffffffffu && k_fill_masks[32] == 0);
static_assert(k_copy_masks[1] == 0xff7f && k_copy_masks[9] == 0x7f00 &&
              k_copy_masks[15] == 0x0100 && k_copy_masks[16] == 0);

template <typename F>
constexpr std::array<std::uint8_t, 256> make_byte_table(F f) {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<std::uint8_t>(f(b));
    return t;
}

constexpr int reverse8(int b) {
    int r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= 0x80 >> i;
    return r;
}

constexpr int popcount8(int b) {
    int n = 0;
    for (; b; b &= b - 1) ++n;
    return n;
}

// Run of 1 bits starting at bit n from the top; +8 when it reaches bit 0.
constexpr int run_from(int b, int n) {
    int len = 0;
    int bit = 7 - n;
    while (bit >= 0 && (b & (1 << bit))) {
        ++len;
        --bit;
    }
    if (len > 0 && bit < 0) len += 8;
    return len;
}

template <int N>
constexpr auto k_run = make_byte_table([](int b) { return run_from(b, N); });

// Input bit order a c e g b d f h; output a b c d e f g h.
constexpr int gather_acegbdfh(int b) {
    // Position (from the top) in the input of each output bit a..h.
    constexpr int from[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    int r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (0x80 >> from[i])) r |= 0x80 >> i;
    return r;
}

constexpr std::array<std::uint8_t, 32> make_trailing() {
    std::array<std::uint8_t, 32> t{};
    for (int v = 0; v < 32; ++v) {
        int n = 0;
        if (v & 1)
            for (int bit = 1; bit < 5 && (v & (1 << bit)); ++bit) ++n;
        t[v] = static_cast<std::uint8_t>(n);
    }
    return t;
}

constexpr std::array<std::uint8_t, 32> make_leading() {
    std::array<std::uint8_t, 32> t{};
    for (int v = 0; v < 32; ++v) {
        int n = 0;
        if (v & 16)
            for (int bit = 3; bit >= 0 && (v & (1 << bit)); --bit) ++n;
        t[v] = static_cast<std::uint8_t>(n);
    }
    return t;
}

constexpr auto k_reverse = make_byte_table(reverse8);
constexpr auto k_count = make_byte_table(popcount8);
constexpr auto k_gather = make_byte_table(gather_acegbdfh);
constexpr auto k_trailing = make_trailing();
constexpr auto k_leading = make_leading();

static_assert(k_run<7>[1] == 9 && k_run<3>[31] == 13 && k_run<5>[0x07] == 11);
static_assert(k_run<0>[0x7f] == 0 && k_run<0>[0xf0] == 4 && k_run<0>[0xff] == 16);
static_assert(k_gather[0x80] == 0x80 && k_gather[0x08] == 0x40 && k_gather[0x40] == 0x20);

// Alpha tables: set-sample count -> alpha.
constexpr std::uint8_t compress_1_1[] = {0, 1, 1};
constexpr std::uint8_t compress_2_1[] = {0, 0, 1, 1, 1};
constexpr std::uint8_t compress_3_1[] = {0, 0, 0, 0, 1, 1, 1, 1, 1};
constexpr std::uint8_t compress_4_1[] = {0, 0, 0, 0, 0, 0, 0, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1};
constexpr std::uint8_t compress_2_2[] = {0, 1, 2, 2, 3};
constexpr std::uint8_t compress_3_2[] = {0, 0, 1, 1, 2, 2, 2, 3, 3};
constexpr std::uint8_t compress_4_2[] = {0, 0, 0, 0, 1, 1, 1, 1, 2,
                                         2, 2, 2, 2, 3, 3, 3, 3};
constexpr std::uint8_t compress_4_4[] = {0, 1, 2,  3,  4,  5,  6,  7, 8,
                                         8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

constinit const std::array<mono_fill_chunk, 33> mono_fill_masks = k_fill_masks;
constinit const std::array<mono_copy_chunk, 17> mono_copy_masks = k_copy_masks;

constinit const std::array<std::uint8_t, 256> byte_reverse_bits = k_reverse;
constinit const std::array<std::uint8_t, 9> byte_right_mask = {0, 1, 3, 7, 15, 31, 63, 127, 255};
constinit const std::array<std::uint8_t, 256> byte_count_bits = k_count;

constinit const std::array<std::uint8_t, 256> byte_bit_run_length_0 = k_run<0>;
constinit const std::array<std::uint8_t, 256> byte_bit_run_length_1 = k_run<1>;
constinit const std::array<std::uint8_t, 256> byte_bit_run_length_2 = k_run<2>;
constinit const std::array<std::uint8_t, 256> byte_bit_run_length_3 = k_run<3>;
constinit const std::array<std::uint8_t, 256> byte_bit_run_length_4 = k_run<4>;
constinit const std::array<std::uint8_t, 256> byte_bit_run_length_5 = k_run<5>;
constinit const std::array<std::uint8_t, 256> byte_bit_run_length_6 = k_run<6>;
constinit const std::array<std::uint8_t, 256> byte_bit_run_length_7 = k_run<7>;
constinit const std::uint8_t* const byte_bit_run_length[8] = {
    byte_bit_run_length_0.data(), byte_bit_run_length_1.data(),
    byte_bit_run_length_2.data(), byte_bit_run_length_3.data(),
    byte_bit_run_length_4.data(), byte_bit_run_length_5.data(),
    byte_bit_run_length_6.data(), byte_bit_run_length_7.data(),
};

constinit const std::array<std::uint8_t, 256> byte_acegbdfh_to_abcdefgh = k_gather;
constinit const std::array<std::uint8_t, 16> half_byte_1s = {0, 1, 1, 2, 1, 2, 2, 3,
                                                            1, 2, 2, 3, 2, 3, 3, 4};
constinit const std::array<std::uint8_t, 32> bits5_trailing_1s = k_trailing;
constinit const std::array<std::uint8_t, 32> bits5_leading_1s = k_leading;

// Index: log2(alpha bits) * 4 + log2(x factor) + log2(y factor).
constinit const std::array<bits_compress_table, 13> compress_tables = {{
    {nullptr, 0},        // 0: 1 sample
    {compress_1_1, 2},   // 1-bit alpha, 2 samples
    {compress_2_1, 4},   // 1-bit alpha, 4 samples
    {compress_3_1, 8},   // 1-bit alpha, 8 samples
    {compress_4_1, 16},  // 1-bit alpha, 16 samples
    {nullptr, 0},        // 2-bit alpha, 2 samples
    {compress_2_2, 4},   // 2-bit alpha, 4 samples
    {compress_3_2, 8},   // 2-bit alpha, 8 samples
    {compress_4_2, 16},  // 2-bit alpha, 16 samples
    {nullptr, 0},        // 4-bit alpha, 2 samples
    {nullptr, 0},        // 4-bit alpha, 4 samples
    {nullptr, 0},        // 4-bit alpha, 8 samples
    {compress_4_4, 16},  // 4-bit alpha, 16 samples
}};

void kqbittab_dummy() {}

}  // namespace corvane
