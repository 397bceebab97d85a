// MD5 against the RFC 1321 test suite, the two digest streams, and RC4
// against published test vectors.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/stream/filter_md5.h"
#include "base/stream/filter_rc4.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;

// Checks the MD5 functions, two MD5 streams and RC4 by comparing their output, as lowercase hex,
// with known answers. The helpers turn bytes into hex and digest a text in pieces of a chosen
// size, which shows that the split does not affect the result. The stream tests write text through
// a stream and then read the digest from the caller's buffer or from the live stream. RC4 is run
// once through the cursor interface with almost no output room, then in place to recover the text.
std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The piece size must not be zero, or the loop would never advance. The last piece is whatever
// remains: 80 bytes in pieces of 7 make eleven full pieces and one of 3. Empty text appends
// nothing, so the digest is that of a freshly initialised state.
std::string md5_of(const std::string& text, std::size_t piece) {
    kq_md5_state st;
    kq_md5_init(&st);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size(); i += piece)
        kq_md5_append(&st, p + i, static_cast<std::int64_t>(std::min(piece, text.size() - i)));
    std::uint8_t d[16];
    kq_md5_finish(&st, d);
    return hex(d, 16);
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : suite)
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}})
            EXPECT_EQ(md5_of(c.text, piece), c.digest) << '"' << c.text << "\" in pieces of " << piece;
    // A count of zero or less appends nothing.
    kq_md5_state st;
    kq_md5_init(&st);
    kq_md5_append(&st, reinterpret_cast<const std::uint8_t*>("x"), 0);
    kq_md5_append(&st, reinterpret_cast<const std::uint8_t*>("x"), -5);
    std::uint8_t d[16];
    kq_md5_finish(&st, d);
    EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

class Md5Streams : public corvane::testing::env_fixture {};

TEST_F(Md5Streams, DigestStreamLeavesTheDigestInItsBuffer) {
    // The 80 bytes overfill either buffer, so the stream has to digest and reuse it along the way
    // before the digest can land there.
    for (std::uint32_t size : {16u, 64u}) {
        std::uint8_t buf[64];
        stream* s = s_MD5E_make_stream(env.mem(), buf, size);
        ASSERT_NE(s, nullptr);
        const std::string text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
        std::uint32_t n = 0;
        ASSERT_EQ(sputs(s, reinterpret_cast<const std::uint8_t*>(text.data()), 80, &n), 0);
        EXPECT_EQ(n, 80u);
        // Closing must come before the comparison, since the digest is expected in buf only then.
        // The stream object is freed separately, while buf belongs to the test and outlives it.
        sclose(s);
        kq_free_object(env.mem(), s, "test");
        EXPECT_EQ(hex(buf, 16), "57edf4a22be3c955ac49da2e2107b67a") << size;
    }
}

TEST_F(Md5Streams, PassThroughDigestsWhatPasses) {
    bytes out, sink_buf(8);
    testing::vector_sink sink;
    testing::sink_init(&sink, env.mem(), &out, sink_buf);
    stream* s = s_MD5C_make_stream(env.mem(), &sink);
    ASSERT_NE(s, nullptr);
    std::uint32_t n;
    sputs(s, reinterpret_cast<const std::uint8_t*>("message "), 8, &n);
    sputs(s, reinterpret_cast<const std::uint8_t*>("digest"), 6, &n);
    // The flush pushes buffered text through the stream, so that the digest read next covers all
    // 14 bytes.
    sflush(s);
    std::uint8_t d16[16], d8[8], again[8];
    EXPECT_EQ(s_MD5C_get_digest(s, d16, 16), 16);
    EXPECT_EQ(hex(d16, 16), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(s_MD5C_get_digest(s, d8, 8), 8);
    // The 8-byte form folds the two halves together with XOR: here the first byte is f9 ^ 52 = ab.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d8[i], d16[i] ^ d16[8 + i]);
    // A second request must give the same bytes, so reading a digest may not disturb the running
    // state.
    EXPECT_EQ(s_MD5C_get_digest(s, again, 8), 8);
    EXPECT_EQ(hex(again, 8), hex(d8, 8));
    // Digesting goes on after a look.
    sputs(s, reinterpret_cast<const std::uint8_t*>("!"), 1, &n);
    sflush(s);
    EXPECT_EQ(s_MD5C_get_digest(s, d16, 16), 16);
    EXPECT_EQ(hex(d16, 16), md5_of("message digest!", 100));
    EXPECT_EQ(s_MD5C_get_digest(&sink, d16, 16), 0);   // not a digest stream
    stream* top = s;
    EXPECT_EQ(s_close_filters(&top, &sink), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "message digest!");
    EXPECT_FALSE(s_is_valid(&sink));   // closed with it
}

TEST(Rc4, PublishedVectors) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto& v : vectors) {
        stream_arcfour_state st{};
        ASSERT_EQ(s_arcfour_set_key(&st, reinterpret_cast<const std::uint8_t*>(v.key),
                                    static_cast<int>(std::strlen(v.key))), 0);
        bytes data(v.plain, v.plain + std::strlen(v.plain));
        // Through the process step, one byte of room at a time.
        bytes out;
        std::size_t i = 0;
        int status = 1;
        while (status == 1) {
            std::uint8_t room[2];   // room[0] is the cursor's byte before the output
            // Cursors point at the byte before the next one and limit is the last byte itself, so
            // the cursor is rebuilt from i on each pass.
            stream_cursor_read r{data.data() + i - 1, data.data() + data.size() - 1};
            stream_cursor_write w{room, room + 1};
            status = s_arcfour_process(&st, &r, &w, true);
            // A pass may end without output, and then room[1] holds nothing to collect.
            if (w.ptr == room + 1) out.push_back(room[1]);
            i = static_cast<std::size_t>(r.ptr + 1 - data.data());
        }
        EXPECT_EQ(status, status_eod);
        EXPECT_EQ(hex(out.data(), out.size()), v.cipher) << v.key;
        // In place, with a second state keyed alike, back to the text.
        stream_arcfour_state st2{};
        s_arcfour_set_key(&st2, reinterpret_cast<const std::uint8_t*>(v.key), static_cast<int>(std::strlen(v.key)));
        // RC4 XORs data with a keystream, so the same key from its start undoes it. The first
        // state has already advanced and could not serve here.
        s_arcfour_process_buffer(&st2, out.data(), static_cast<std::uint32_t>(out.size()));
        EXPECT_EQ(out, data);
    }
    stream_arcfour_state st{};
    // An empty key is refused with an error code.
    EXPECT_EQ(s_arcfour_set_key(&st, reinterpret_cast<const std::uint8_t*>("x"), 0), -15);
}

}  // namespace
}  // namespace corvane
