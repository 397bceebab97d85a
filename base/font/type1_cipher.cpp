// Type 1 cipher: c' = c XOR (key >> 8); key = (cipher byte + key) * 52845 + 22719.
#include "base/font/type1_cipher.h"

namespace corvane {
namespace {

// Encrypts and decrypts byte runs by XOR with the high byte of a 16-bit running key; both
// directions step the key on the cipher byte, so equal seeds give equal key sequences over the
// same cipher text.
constexpr std::uint16_t next_key(std::uint8_t cipher, std::uint16_t key) {
    // The sum is at most 255 + 65535, and the unsigned product wraps modulo 2^32, which leaves its
    // low 16 bits exact.
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(cipher) + key) * 52845u + 22719u);
}

}  // namespace

int kq_type1_encrypt(std::uint8_t* dest, const std::uint8_t* src, std::uint32_t count,
                     std::uint16_t* pstate) {
    std::uint16_t key = *pstate;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t c = static_cast<std::uint8_t>(src[i] ^ (key >> 8));
        dest[i] = c;
        key = next_key(c, key);
    }
    *pstate = key;
    return 0;
}

int kq_type1_decrypt(std::uint8_t* dest, const std::uint8_t* src, std::uint32_t count,
                     std::uint16_t* pstate) {
    std::uint16_t key = *pstate;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t c = src[i];  // read first: dest may alias src
        dest[i] = static_cast<std::uint8_t>(c ^ (key >> 8));
        key = next_key(c, key);
    }
    *pstate = key;
    return 0;
}

}  // namespace corvane
