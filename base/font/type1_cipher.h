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

// One cipher byte decrypted; the key moves on.
inline std::uint8_t kq_type1_decrypt_byte(std::uint8_t cipher, std::uint16_t* pstate) {
    const std::uint16_t key = *pstate;
    *pstate = static_cast<std::uint16_t>((static_cast<std::uint32_t>(cipher) + key) * 52845u + 22719u);
    return static_cast<std::uint8_t>(cipher ^ (key >> 8));
}

// The key before cipher byte c, given the key after it (one byte back).
inline std::uint16_t kq_type1_key_back(std::uint16_t key, std::uint8_t cipher) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(key) * 27493u - cipher + 10149u);
}

}  // namespace corvane
