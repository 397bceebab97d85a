// Variable-length integer encodings (see varint.h for the formats).
#include "base/core/varint.h"

namespace corvane {

int enc_u_size_uint(std::uint32_t value)
{
    int size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

std::uint8_t *enc_u_put_uint(std::uint32_t value, std::uint8_t *ptr)
{
    while (value >= 0x80) {
        *ptr++ = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    *ptr++ = static_cast<std::uint8_t>(value);
    return ptr;
}

const std::uint8_t *enc_u_get_uint(std::uint32_t *value, const std::uint8_t *ptr)
{
    std::uint32_t v = 0;
    int shift = 0;
    std::uint8_t b;
    do {
        b = *ptr++;
        // Bits that would land beyond 32 are dropped rather than shifted by
        // 32 or more, which C++ leaves undefined.
        if (shift < 32)
            v |= static_cast<std::uint32_t>(b & 0x7f) << shift;
        shift += 7;
    } while (b & 0x80);
    *value = v;
    return ptr;
}

const std::uint8_t *enc_u_get_uint_nc(std::uint32_t *value, const std::uint8_t *ptr)
{
    return enc_u_get_uint(value, ptr);
}

// Magnitude of value as an unsigned number; the smallest int gives 2^31.
static std::uint32_t magnitude(std::int32_t value)
{
    std::uint32_t u = static_cast<std::uint32_t>(value);
    return value < 0 ? 0u - u : u;
}

int enc_s_size_int(std::int32_t value)
{
    if (value == INT32_MIN)
        return 5;
    std::uint32_t m = magnitude(value) * 2; // at most 2^32 - 2: no wrap
    if (m < 128)
        return 1;
    if (m < 16384)
        return 2;
    return enc_u_size_uint(m);
}

std::uint8_t *enc_s_put_int(std::int32_t value, std::uint8_t *ptr)
{
    std::uint32_t mag = magnitude(value);
    std::uint8_t first = static_cast<std::uint8_t>(mag & 0x3f);
    if (value < 0)
        first |= 0x40;
    if (mag >= 64) {
        *ptr++ = static_cast<std::uint8_t>(first | 0x80);
        return enc_u_put_uint(mag >> 6, ptr);
    }
    *ptr++ = first;
    return ptr;
}

// Turns a sign and a magnitude back into an int; wraps modulo 2^32, so the
// magnitude 2^31 with the sign set gives the smallest int.
static std::int32_t from_sign_magnitude(bool negative, std::uint32_t mag)
{
    return static_cast<std::int32_t>(negative ? 0u - mag : mag);
}

const std::uint8_t *enc_s_get_int(std::int32_t *value, const std::uint8_t *ptr)
{
    std::uint8_t first = *ptr++;
    std::uint32_t mag = first & 0x3f;
    if (first & 0x80) {
        std::uint32_t rest;
        ptr = enc_u_get_uint(&rest, ptr);
        mag |= rest << 6;
    }
    *value = from_sign_magnitude((first & 0x40) != 0, mag);
    return ptr;
}

const std::uint8_t *enc_s_get_int_nc(std::int32_t *value, const std::uint8_t *ptr)
{
    return enc_s_get_int(value, ptr);
}

const std::uint8_t *enc_u_get_uint_bounded(std::uint32_t *value, const std::uint8_t *ptr,
                                           const std::uint8_t *end)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
        if (ptr >= end)
            return nullptr;
        std::uint8_t b = *ptr++;
        v |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            *value = v;
            return ptr;
        }
    }
    return nullptr; // more than 5 bytes: not a 32-bit number
}

const std::uint8_t *enc_s_get_int_bounded(std::int32_t *value, const std::uint8_t *ptr,
                                          const std::uint8_t *end)
{
    if (ptr >= end)
        return nullptr;
    std::uint8_t first = *ptr++;
    std::uint32_t mag = first & 0x3f;
    if (first & 0x80) {
        std::uint32_t rest;
        ptr = enc_u_get_uint_bounded(&rest, ptr, end);
        if (!ptr)
            return nullptr;
        mag |= rest << 6;
    }
    *value = from_sign_magnitude((first & 0x40) != 0, mag);
    return ptr;
}

} // namespace corvane
