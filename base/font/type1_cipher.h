// The byte cipher of Type 1 font programs (eexec and charstring encryption).
#pragma once

#include <cstdint>

namespace corvane {

// Standard initial keys: 55665 for the font program, 4330 for charstrings.
inline constexpr std::uint16_t crypt_eexec_seed = 55665;
inline constexpr std::uint16_t crypt_charstring_seed = 4330;

// Encrypts / decrypts count bytes; dest and src may be the same memory.
// The key is updated in place so that a stream can be processed in pieces.
// Both return 0.
int kq_type1_encrypt(std::uint8_t* dest, const std::uint8_t* src, std::uint32_t count,
                     std::uint16_t* pstate);
int kq_type1_decrypt(std::uint8_t* dest, const std::uint8_t* src, std::uint32_t count,
                     std::uint16_t* pstate);

}  // namespace corvane
