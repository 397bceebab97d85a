/*
 * Checks the variable-length integers in both directions. The two helpers turn a writer's output
 * into a byte vector, which the tests compare with literal encodings, with the size functions and
 * with what the readers give back. Boundary values get the most attention, since the encoded
 * length changes there. The last test covers the bounded readers, including what they leave in the
 * output when they fail.
 */
#include "base/core/varint.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes put_u(std::uint32_t v)
{
    // Eight bytes leave room beyond the 5-byte maximum; the returned end pointer gives the length.
    std::uint8_t buf[8];
    std::uint8_t *end = enc_u_put_uint(v, buf);
    return bytes(buf, end);
}

bytes put_s(std::int32_t v)
{
    std::uint8_t buf[8];
    std::uint8_t *end = enc_s_put_int(v, buf);
    return bytes(buf, end);
}

TEST(Varint, UnsignedEncodings)
{
    struct {
        std::uint32_t value;
        bytes enc;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {300, {0xac, 0x02}},
        {16383, {0xff, 0x7f}},
        {16384, {0x80, 0x80, 0x01}},
        {4294967295u, {0xff, 0xff, 0xff, 0xff, 0x0f}},
    };
    // For 300 the low seven bits are 44 (0x2c), written as 0xac with the continuation bit, and 300
    // >> 7 = 2 follows.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(put_u(c.value), c.enc);
        EXPECT_EQ(enc_u_size_uint(c.value), static_cast<int>(c.enc.size()));
        std::uint32_t back = 0xdeadbeef;
        const std::uint8_t *end = enc_u_get_uint(&back, c.enc.data());
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(end, c.enc.data() + c.enc.size());
    }
}

TEST(Varint, SignedEncodings)
{
    // The magnitude 2^31 has six zero low bits, so the first byte holds just the continuation bit
    // 0x80 and the sign bit 0x40.
    bytes int_min = {0xc0};
    bytes tail = put_u(33554432); // 2^31 >> 6
    int_min.insert(int_min.end(), tail.begin(), tail.end());
    struct {
        std::int32_t value;
        bytes enc;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {-1, {0x41}},
        {63, {0x3f}},
        {-63, {0x7f}},
        {64, {0x80, 0x01}},
        {-64, {0xc0, 0x01}},
        {INT_MIN, int_min},
    };
    // 64 is the first magnitude that needs a second byte: its low six bits are 0, giving 0x80, and
    // 64 >> 6 = 1 follows.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(put_s(c.value), c.enc);
        EXPECT_EQ(enc_s_size_int(c.value), static_cast<int>(c.enc.size()));
        std::int32_t back = 12345;
        const std::uint8_t *end = enc_s_get_int(&back, c.enc.data());
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(end, c.enc.data() + c.enc.size());
    }
    EXPECT_EQ(enc_s_size_int(INT_MIN), 5);
}

// Sizes must agree with what the writers produce across every length step,
// or buffers sized from them overrun.
TEST(Varint, SizeMatchesWrittenLengthAcrossRange)
{
    for (int bit = 0; bit < 32; ++bit) {
        // One below, at and above each power of two covers both sides of every length step.
        for (std::uint32_t v : {(1u << bit) - 1, 1u << bit, (1u << bit) + 1}) {
            EXPECT_EQ(enc_u_size_uint(v), static_cast<int>(put_u(v).size())) << v;
            std::uint32_t back;
            bytes e = put_u(v);
            enc_u_get_uint_nc(&back, e.data());
            EXPECT_EQ(back, v);
            // Masking off bit 31 before the negation keeps it from overflowing; at bit 31 the
            // plain cast also brings in the smallest int.
            for (std::int32_t s : {static_cast<std::int32_t>(v), -static_cast<std::int32_t>(v & 0x7fffffff),
                                   INT_MAX, INT_MIN + 1}) {
                bytes se = put_s(s);
                EXPECT_EQ(enc_s_size_int(s), static_cast<int>(se.size())) << s;
                std::int32_t sb;
                enc_s_get_int_nc(&sb, se.data());
                EXPECT_EQ(sb, s);
            }
        }
    }
}

TEST(Varint, BoundedReadersRejectTruncatedAndOverlongInput)
{
    bytes e = put_u(300);
    std::uint32_t v = 7;
    // The end falls after the first byte of two, whose continuation bit promises more; v must stay
    // 7.
    EXPECT_EQ(enc_u_get_uint_bounded(&v, e.data(), e.data() + 1), nullptr);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(enc_u_get_uint_bounded(&v, e.data(), e.data() + e.size()), e.data() + 2);
    EXPECT_EQ(v, 300u);

    // The fifth byte still has its continuation bit set, so the reader gives up although the
    // buffer holds a sixth byte.
    bytes overlong = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    EXPECT_EQ(enc_u_get_uint_bounded(&v, overlong.data(), overlong.data() + overlong.size()), nullptr);

    bytes s = put_s(INT_MIN);
    std::int32_t sv = 9;
    // Without its last byte the nested unsigned read fails, and the signed reader passes that on
    // before storing anything.
    EXPECT_EQ(enc_s_get_int_bounded(&sv, s.data(), s.data() + s.size() - 1), nullptr);
    EXPECT_EQ(sv, 9);
    // An empty range fails before the first byte is read.
    EXPECT_EQ(enc_s_get_int_bounded(&sv, s.data(), s.data()), nullptr);
    EXPECT_EQ(enc_s_get_int_bounded(&sv, s.data(), s.data() + s.size()), s.data() + s.size());
    EXPECT_EQ(sv, INT_MIN);
}

} // namespace
} // namespace corvane
