// Variable-length integer encodings.
//
// Unsigned numbers are written 7 bits per byte, least significant group
// first, with bit 7 set on every byte but the last (0 is the single byte
// 0x00).  Signed numbers put a "more follows" bit (7), a "negative" bit (6)
// and the low 6 bits of the magnitude in the first byte; when the magnitude
// is 64 or more the rest of it (magnitude >> 6) follows as an unsigned
// number.  The smallest int is written with the magnitude 2^31 and read back
// as the smallest int.
//
// The band list and the colour and halftone serialisers write these into
// buffers they have sized with the *_size_* functions, so the plain readers
// and writers do no bounds checks (the _nc readers are the same functions
// under the names callers use for "no check").  Readers of data from outside
// use the bounded readers, which stop at the end of the buffer.
#pragma once

#include <cstdint>

namespace corvane {

// Number of bytes (1 to 5) of the unsigned encoding of value.
int enc_u_size_uint(std::uint32_t value);
// Writes value at ptr; returns the position after the bytes written.
std::uint8_t *enc_u_put_uint(std::uint32_t value, std::uint8_t *ptr);
// Reads an unsigned number at ptr into *value; returns the position after it.
// Groups beyond the 32 bits of the result are skipped and ignored.
const std::uint8_t *enc_u_get_uint(std::uint32_t *value, const std::uint8_t *ptr);
const std::uint8_t *enc_u_get_uint_nc(std::uint32_t *value, const std::uint8_t *ptr);

// Number of bytes of the signed encoding of value (5 for the smallest int).
int enc_s_size_int(std::int32_t value);
std::uint8_t *enc_s_put_int(std::int32_t value, std::uint8_t *ptr);
const std::uint8_t *enc_s_get_int(std::int32_t *value, const std::uint8_t *ptr);
const std::uint8_t *enc_s_get_int_nc(std::int32_t *value, const std::uint8_t *ptr);

// Bounded readers for untrusted data: read at most up to end; return the
// position after the number, or nullptr (leaving *value unchanged) when the
// number runs past end or is longer than 5 bytes.
const std::uint8_t *enc_u_get_uint_bounded(std::uint32_t *value, const std::uint8_t *ptr,
                                           const std::uint8_t *end);
const std::uint8_t *enc_s_get_int_bounded(std::int32_t *value, const std::uint8_t *ptr,
                                          const std::uint8_t *end);

} // namespace corvane
