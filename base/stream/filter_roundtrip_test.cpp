// Every encoder/decoder pair round-trips data, both driven directly with
// one-byte steps and through real write and read chains with the smallest
// buffers each class allows; every decoder survives random and truncated
// input with a clear status.
#include <cstring>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/font/type1_cipher.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_eexec.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_pstring.h"
#include "base/stream/filter_rc4.h"
#include "base/stream/filter_rle.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;
using testing::filter_state;

// A codec: its two classes, parameter set-up for each side, and what the
// decoder should give back for the encoder's input (usually the input).
struct codec {
    const char* name;
    const stream_template* enc;
    const stream_template* dec;
    std::function<void(stream_state*)> setup_enc;
    std::function<void(stream_state*)> setup_dec;
    // Bytes the encoder is given ahead of the data and the decoder does not
    // return (eexec's leading random bytes).
    std::size_t prefix = 0;
    // Data lengths the codec needs (PNG: whole rows).
    std::size_t granule = 1;
};

void no_setup(stream_state*) {}

void set_png(stream_state* st, int predictor) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    ss->Colors = 3;
    ss->BitsPerComponent = 8;
    ss->Columns = 7;
    ss->Predictor = predictor;
}

void set_rc4_key(stream_state* st) {
    const std::uint8_t key[] = {'K', 'e', 'y', 1, 2, 3};
    s_arcfour_set_key(static_cast<stream_arcfour_state*>(st), key, sizeof key);
}

std::vector<codec> codecs() {
    std::uint8_t perm[256];
    for (int i = 0; i < 256; ++i) perm[i] = static_cast<std::uint8_t>((i * 167 + 13) & 255);
    auto bte = [perm](stream_state* st) { std::memcpy(static_cast<stream_BT_state*>(st)->map, perm, 256); };
    auto btd = [perm](stream_state* st) {
        for (int i = 0; i < 256; ++i) static_cast<stream_BT_state*>(st)->map[perm[i]] = static_cast<std::uint8_t>(i);
    };
    std::vector<codec> v = {
        {"RunLength", &s_RLE_template, &s_RLD_template, no_setup, no_setup},
        {"RunLengthRecords", &s_RLE_template, &s_RLD_template,
         [](stream_state* st) { static_cast<stream_RLE_state*>(st)->record_length = 37; }, no_setup},
        {"Hex", &s_AXE_template, &s_AXD_template, no_setup, no_setup},
        {"PSString", &s_PSSE_template, &s_PSSD_template, no_setup, no_setup},
        {"ByteTranslate", &s_BTE_template, &s_BTD_template, bte, btd},
        {"LZW", &s_LZWE_template, &s_LZWD_template, no_setup, no_setup},
        {"LZWNoEarlyChange", &s_LZWE_template, &s_LZWD_template,
         [](stream_state* st) { static_cast<stream_LZW_state*>(st)->early_change = 0; },
         [](stream_state* st) { static_cast<stream_LZW_state*>(st)->early_change = 0; }},
        {"Flate", &s_zlibE_template, &s_zlibD_template, no_setup, no_setup},
        {"FlateRaw", &s_zlibE_template, &s_zlibD_template,
         [](stream_state* st) { static_cast<stream_zlib_state*>(st)->no_wrapper = 1; },
         [](stream_state* st) { static_cast<stream_zlib_state*>(st)->no_wrapper = 1; }},
        {"RC4", &s_arcfour_template, &s_arcfour_template, set_rc4_key, set_rc4_key},
        {"eexec", &s_exE_template, &s_exD_template,
         [](stream_state* st) { static_cast<stream_exE_state*>(st)->key = crypt_eexec_seed; }, no_setup, 4},
    };
    for (int pred = 10; pred <= 15; ++pred) {
        codec c{"PNG", &s_PNGPE_template, &s_PNGPD_template,
                [pred](stream_state* st) { set_png(st, pred); }, [](stream_state* st) { set_png(st, 10); }};
        c.granule = 21;
        v.push_back(c);
    }
    return v;
}

class FilterRoundTrip : public corvane::testing::env_fixture {
protected:
    // Encodes through a write chain, decodes through a read chain.
    bytes chain_round_trip(const codec& c, const bytes& data, int* enc_close, int* dec_status) {
        filter_state e(env.mem(), c.enc);
        c.setup_enc(e.get());
        const bytes encoded = testing::write_through(env.mem(), e, data, enc_close);
        filter_state d(env.mem(), c.dec);
        c.setup_dec(d.get());
        return testing::read_through(env.mem(), d, encoded, dec_status);
    }
    // Encodes and decodes by direct calls: input `step` bytes at a time,
    // output room the class's minimum.
    bytes driven_round_trip(const codec& c, const bytes& data, std::size_t step, int* enc_status, int* dec_status) {
        filter_state e(env.mem(), c.enc);
        c.setup_enc(e.get());
        EXPECT_GE(e.init(), 0);
        const auto er = testing::drive(e.get(), data, step, std::max<std::uint32_t>(c.enc->min_out_size, 1), false);
        *enc_status = er.status;
        filter_state d(env.mem(), c.dec);
        c.setup_dec(d.get());
        EXPECT_GE(d.init(), 0);
        const auto dr = testing::drive(d.get(), er.out, step, std::max<std::uint32_t>(c.dec->min_out_size, 1), true);
        *dec_status = dr.status;
        return dr.out;
    }
};

TEST_F(FilterRoundTrip, EveryCodecRoundTripsThroughChainsAndDirectCalls) {
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 127, 128, 129, 300, 4096, 20000};
    std::uint32_t seed = 1;
    for (const codec& c : codecs()) {
        for (std::size_t size : sizes) {
            for (int kind = 0; kind < 2; ++kind) {
                const std::size_t n = size / c.granule * c.granule + c.prefix;
                const bytes data = kind ? testing::structured_bytes(n, seed++) : testing::random_bytes(n, seed++);
                const bytes expect(data.begin() + std::min(c.prefix, data.size()), data.end());
                SCOPED_TRACE(::testing::Message() << c.name << " size " << n << (kind ? " structured" : " random"));

                int enc = 0, dec = 0;
                EXPECT_EQ(chain_round_trip(c, data, &enc, &dec), expect);
                EXPECT_GE(enc, 0);
                EXPECT_EQ(dec, status_eod);
                if (n <= 4096) {
                    EXPECT_EQ(driven_round_trip(c, data, 1, &enc, &dec), expect);
                    EXPECT_EQ(enc, status_eod);
                    EXPECT_EQ(dec, status_eod);
                }
                EXPECT_EQ(driven_round_trip(c, data, 997, &enc, &dec), expect);
            }
        }
    }
}

// LZW tables fill and restart on long inputs; check a long run of both kinds.
TEST_F(FilterRoundTrip, LzwAcrossManyTableResets) {
    for (const codec& c : codecs()) {
        if (c.enc != &s_LZWE_template) continue;
        for (int kind = 0; kind < 3; ++kind) {
            const bytes data = kind == 0   ? testing::random_bytes(100000, 7)
                               : kind == 1 ? testing::structured_bytes(100000, 8)
                                           : testing::random_bytes(100000, 9, 3);
            int enc = 0, dec = 0;
            EXPECT_EQ(driven_round_trip(c, data, 4096, &enc, &dec), data) << c.name << " kind " << kind;
            EXPECT_EQ(dec, status_eod);
        }
    }
}

// Decoders read data from outside: random bytes, encoded data cut short and
// encoded data with bytes flipped must end with a status, never a crash, an
// overrun (the sanitizers watch) or an endless loop.
TEST_F(FilterRoundTrip, DecodersSurviveRandomAndDamagedInput) {
    std::uint32_t seed = 100;
    for (const codec& c : codecs()) {
        filter_state e(env.mem(), c.enc);
        c.setup_enc(e.get());
        ASSERT_GE(e.init(), 0);
        const bytes good = testing::drive(e.get(), testing::structured_bytes(5000 / c.granule * c.granule, seed++),
                                          512, std::max<std::uint32_t>(c.enc->min_out_size, 1), false).out;
        std::vector<bytes> inputs;
        for (int i = 0; i < 6; ++i) inputs.push_back(testing::random_bytes(1 + i * 700, seed++, i % 2 ? 256 : 20));
        for (std::size_t cut : {std::size_t{1}, good.size() / 3, good.size() - 1})
            inputs.emplace_back(good.begin(), good.begin() + std::min(cut, good.size()));
        for (int i = 0; i < 6; ++i) {
            bytes damaged = good;
            std::mt19937 rng(seed++);
            for (int k = 0; k < 1 + i; ++k) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            inputs.push_back(damaged);
        }
        for (const bytes& in : inputs) {
            SCOPED_TRACE(::testing::Message() << c.name << " input of " << in.size());
            for (std::size_t step : {std::size_t{1}, std::size_t{333}}) {
                filter_state d(env.mem(), c.dec);
                c.setup_dec(d.get());
                ASSERT_GE(d.init(), 0);
                const auto r = testing::drive(d.get(), in, step, std::max<std::uint32_t>(c.dec->min_out_size, 1), true);
                EXPECT_TRUE(r.status == status_eod || r.status == status_error) << "status " << r.status;
            }
            int status = 0;
            filter_state d(env.mem(), c.dec);
            c.setup_dec(d.get());
            testing::read_through(env.mem(), d, in, &status);
            EXPECT_TRUE(status == status_eod || status == status_error) << "status " << status;
        }
    }
    env.clear_output();   // checksum warnings of the damaged Flate data
}

}  // namespace
}  // namespace corvane
