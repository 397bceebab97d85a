// Tests of the Type 1 cipher.
#include "base/font/type1_cipher.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

TEST(Type1Cipher, RoundTripsInPiecesAndInPlace) {
    std::vector<std::uint8_t> plain(300);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 37 + 5);
    std::vector<std::uint8_t> whole(plain.size());
    std::uint16_t key = crypt_eexec_seed;
    kq_type1_encrypt(whole.data(), plain.data(), static_cast<std::uint32_t>(plain.size()), &key);
    // The first cipher byte is the plain byte XOR the seed's high byte.
    EXPECT_EQ(whole[0], plain[0] ^ (crypt_eexec_seed >> 8));
    EXPECT_NE(whole, plain);
    const std::uint16_t end_key = key;

    // In two pieces, in place: same bytes, same final key.
    std::vector<std::uint8_t> pieces = plain;
    key = crypt_eexec_seed;
    kq_type1_encrypt(pieces.data(), pieces.data(), 77, &key);
    kq_type1_encrypt(pieces.data() + 77, pieces.data() + 77, 223, &key);
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(key, end_key);

    key = crypt_eexec_seed;
    kq_type1_decrypt(pieces.data(), pieces.data(), 300, &key);
    EXPECT_EQ(pieces, plain);
    EXPECT_EQ(key, end_key);  // both directions advance the key on the cipher byte

    // The key depends on the cipher bytes: a wrong seed does not decrypt.
    key = crypt_charstring_seed;
    std::vector<std::uint8_t> wrong(whole.size());
    kq_type1_decrypt(wrong.data(), whole.data(), 300, &key);
    EXPECT_NE(wrong, plain);
}

TEST(Type1Cipher, KeyStep) {
    // Zero plain byte with key 55665 (0xd971): cipher 0xd9, next key
    // (0xd9 + 55665) * 52845 + 22719 mod 65536.
    std::uint8_t zero = 0, out = 0;
    std::uint16_t key = crypt_eexec_seed;
    kq_type1_encrypt(&out, &zero, 1, &key);
    EXPECT_EQ(out, 0xd9);
    EXPECT_EQ(key, static_cast<std::uint16_t>((0xd9u + 55665u) * 52845u + 22719u));
}

TEST(Type1Cipher, ByteDecryptAndStepBackAgreeWithTheBufferForm) {
    std::vector<std::uint8_t> plain(64);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 37 + 5);
    std::vector<std::uint8_t> cipher(plain.size());
    std::uint16_t key = crypt_charstring_seed;
    kq_type1_encrypt(cipher.data(), plain.data(), static_cast<std::uint32_t>(plain.size()), &key);
    std::uint16_t k = crypt_charstring_seed;
    std::vector<std::uint16_t> keys;
    for (std::size_t i = 0; i < cipher.size(); ++i) {
        keys.push_back(k);
        EXPECT_EQ(kq_type1_decrypt_byte(cipher[i], &k), plain[i]) << i;
    }
    EXPECT_EQ(k, key);
    // Walking back from the end gives every earlier key again.
    for (std::size_t i = cipher.size(); i-- > 0;) {
        k = kq_type1_key_back(k, cipher[i]);
        EXPECT_EQ(k, keys[i]) << i;
    }
}

}  // namespace
}  // namespace corvane
