// eexec: raw and hexadecimal ciphertext, the leading bytes dropped, and the
// switch from hexadecimal to raw.
#include <gtest/gtest.h>

#include "base/font/type1_cipher.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_eexec.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;

// Checks the eexec filters against the cipher functions called directly, with fixed inputs so that
// each run sees the same bytes. The fixture builds ciphertext and its hexadecimal form; the tests
// feed these through the encoder or decoder and compare the output with the plain text, less the
// dropped bytes. Settings made in a callback stand in for what a client would set on the state.
class Eexec : public corvane::testing::env_fixture {
protected:
    bytes encrypt(const bytes& plain) {
        bytes out(plain.size());
        std::uint16_t key = crypt_eexec_seed;
        kq_type1_encrypt(out.data(), plain.data(), static_cast<std::uint32_t>(plain.size()), &key);
        return out;
    }
    bytes to_hex(const bytes& b, bool spaced) {
        static const char digits[] = "0123456789ABCDEF";
        bytes out;
        for (std::size_t i = 0; i < b.size(); ++i) {
            out.push_back(digits[b[i] >> 4]);
            out.push_back(digits[b[i] & 15]);
            // White space follows every 7th byte, a space and a newline by turns: i = 6 gives a
            // space, i = 13 a newline.
            if (spaced && i % 7 == 6) out.push_back(i % 14 == 13 ? '\n' : ' ');
        }
        return out;
    }
};

TEST_F(Eexec, EncoderMatchesTheCipher) {
    const bytes plain = testing::random_bytes(300, 41);
    const auto r = testing::run_filter(env.mem(), &s_exE_template, [](stream_state* st) {
        // The encoder template has neither init nor set_defaults, so the key must be set here.
        static_cast<stream_exE_state*>(st)->key = crypt_eexec_seed;
    }, plain, false);
    EXPECT_EQ(r.out, encrypt(plain));
}

TEST_F(Eexec, DecoderTakesRawAndHexadecimalText) {
    // The four leading bytes are random padding and are dropped.
    bytes plain = {'\x11', '\x22', '\x33', '\x44'};
    const bytes body = testing::to_bytes("dup /Private 8 dict dup begin /RD{string currentfile exch readstring pop}");
    plain.insert(plain.end(), body.begin(), body.end());
    const bytes cipher = encrypt(plain);
    // The decoder chooses by content, so the raw half of this test holds only if a non-hex byte
    // comes early; changing the text may break that.
    ASSERT_EQ(kq_hex_ctype[cipher[0]] == ctype_other || kq_hex_ctype[cipher[1]] == ctype_other ||
                  kq_hex_ctype[cipher[2]] == ctype_other || kq_hex_ctype[cipher[3]] == ctype_other,
              true);   // this text's ciphertext reads as raw

    // The steps lie below, at and above the 8 bytes the decoder wants before deciding; 1000
    // exceeds the whole input in both forms.
    for (std::size_t step : {std::size_t{1}, std::size_t{8}, std::size_t{1000}}) {
        testing::filter_state raw(env.mem(), &s_exD_template);
        ASSERT_EQ(raw.init(), 0);
        auto r = testing::drive(raw.get(), cipher, step, 132, true);
        EXPECT_EQ(r.out, body) << "raw, step " << step;
        EXPECT_EQ(raw.as<stream_exD_state>()->kind, 1);

        bytes hex = testing::to_bytes(" \r\n\t");   // skipped before deciding
        const bytes h = to_hex(cipher, true);
        hex.insert(hex.end(), h.begin(), h.end());
        testing::filter_state hx(env.mem(), &s_exD_template);
        ASSERT_EQ(hx.init(), 0);
        r = testing::drive(hx.get(), hex, step, 132, true);
        EXPECT_EQ(r.out, body) << "hex, step " << step;
        EXPECT_EQ(hx.as<stream_exD_state>()->kind, 0);
    }
}

TEST_F(Eexec, HexadecimalSwitchesToRawAfterItsCount) {
    // Four zero bytes stand where the random ones would be; the default drop_count of 4 removes
    // them.
    bytes plain(4, 0);
    const bytes body = testing::random_bytes(40, 42);
    plain.insert(plain.end(), body.begin(), body.end());
    const bytes cipher = encrypt(plain);
    // The first 20 bytes as 40 hex characters, the rest raw.
    bytes in = to_hex(bytes(cipher.begin(), cipher.begin() + 20), false);
    in.insert(in.end(), cipher.begin() + 20, cipher.end());
    const auto r = testing::run_filter(env.mem(), &s_exD_template, [](stream_state* st) {
        // 40 characters make 20 bytes, of which 4 are dropped and 16 kept; the other 24 bytes of
        // the body come from the raw part, deciphered with the same running key.
        static_cast<stream_exD_state*>(st)->hex_remaining = 40;
    }, in, true);
    EXPECT_EQ(r.out, body);
}

TEST_F(Eexec, DropCountAndBadHex) {
    const bytes plain = testing::to_bytes("abcdefghij");
    const auto r = testing::run_filter(env.mem(), &s_exD_template, [](stream_state* st) {
        // This must take effect before init copies drop_count to drop_left, or the first four
        // letters would be lost.
        static_cast<stream_exD_state*>(st)->drop_count = 0;
        // Presetting kind skips both the white space skipping and the choice by content.
        static_cast<stream_exD_state*>(st)->kind = 1;
    }, encrypt(plain), true);
    EXPECT_EQ(r.out, plain);
    // Hexadecimal text broken by a character that is neither digit nor space.
    bytes hex = to_hex(encrypt(testing::to_bytes("0123456789")), false);
    // Index 12 lies past the 8 characters used for deciding, so the text is still taken as
    // hexadecimal. Six whole bytes come before the bad character, so the error must survive being
    // held back while they are delivered.
    hex[12] = 'x';
    EXPECT_EQ(testing::run_filter(env.mem(), &s_exD_template, nullptr, hex, true).status, status_error);
}

}  // namespace
}  // namespace corvane
