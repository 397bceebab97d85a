// Flate glue: zlib as the peer that checks our output, the two decoder
// tolerances, raw mode, and memory drawn from (and returned to) the stream's
// manager.
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/stream/filter_flate.h"
#include "base/stream/filter_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::bytes;

void raw_mode(stream_state* st) { static_cast<stream_zlib_state*>(st)->no_wrapper = 1; }

class Flate : public corvane::testing::env_fixture {};

TEST_F(Flate, EmptyInputIsACompleteEmptyStream) {
    const auto enc = testing::run_filter(env.mem(), &s_zlibE_template, nullptr, {}, false);
    EXPECT_EQ(enc.status, status_eod);
    ASSERT_FALSE(enc.out.empty());
    uLongf size = 16;
    std::uint8_t dest[16];
    EXPECT_EQ(uncompress(dest, &size, enc.out.data(), static_cast<uLong>(enc.out.size())), Z_OK);
    EXPECT_EQ(size, 0u);
    const auto dec = testing::run_filter(env.mem(), &s_zlibD_template, nullptr, enc.out, true);
    EXPECT_EQ(dec.status, status_eod);
    EXPECT_TRUE(dec.out.empty());
}

TEST_F(Flate, WrappedOutputIsReadByZlibAndRawModeHasNoWrapper) {
    const bytes data = testing::structured_bytes(50000, 21);
    const bytes wrapped = testing::run_filter(env.mem(), &s_zlibE_template, nullptr, data, false, 1 << 20).out;
    const bytes raw = testing::run_filter(env.mem(), &s_zlibE_template, raw_mode, data, false, 1 << 20).out;
    bytes back(data.size());
    uLongf size = back.size();
    ASSERT_EQ(uncompress(back.data(), &size, wrapped.data(), static_cast<uLong>(wrapped.size())), Z_OK);
    EXPECT_EQ(back, data);
    // Same deflate data without the 2-byte header and the 4-byte checksum.
    EXPECT_EQ(raw.size() + 6, wrapped.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), wrapped.begin() + 2));
    EXPECT_EQ(testing::run_filter(env.mem(), &s_zlibD_template, raw_mode, raw, true, 1 << 20).out, data);
    // The wrapped decoder does not take raw data.
    EXPECT_EQ(testing::run_filter(env.mem(), &s_zlibD_template, nullptr, raw, true).status, status_error);
}

TEST_F(Flate, EmptyMarkerCountsOnlyAtTheStart) {
    const bytes marker(jaws_empty, jaws_empty + 10);
    auto r = testing::run_filter(env.mem(), &s_zlibD_template, nullptr, marker, true);
    EXPECT_EQ(r.status, status_eod);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.consumed, 10u);
    // Handed over a few bytes at a time, zlib has taken the first bytes
    // before ten are there: the same bytes are then ordinary (bad) input.
    testing::filter_state fs(env.mem(), &s_zlibD_template);
    ASSERT_EQ(fs.init(), 0);
    r = testing::drive(fs.get(), marker, 3, 64, true);
    EXPECT_EQ(r.status, status_error);
}

TEST_F(Flate, WrongChecksumWarnsAndEndsNormally) {
    const bytes data = testing::random_bytes(3000, 22);
    bytes enc = testing::run_filter(env.mem(), &s_zlibE_template, nullptr, data, false, 1 << 20).out;
    enc.back() ^= 0x5a;
    const auto r = testing::run_filter(env.mem(), &s_zlibD_template, nullptr, enc, true, 1 << 20);
    EXPECT_EQ(r.status, status_eod);
    EXPECT_EQ(r.out, data);
    EXPECT_EQ(env.take_err(), "warning: ignoring zlib error: incorrect data check\n");
}

// What zlib itself decodes from a prefix of a compressed stream.
bytes zlib_prefix_output(const bytes& in) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    bytes out(1 << 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_SYNC_FLUSH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// Data cut short anywhere (before its end marker or inside the checksum)
// delivers every byte it decodes and then reports an error, both through a
// read chain fed one byte at a time and in one call with all the input.
TEST_F(Flate, TruncatedDataGivesItsBytesThenAnError) {
    const bytes data = testing::structured_bytes(2000, 23);
    const bytes enc = testing::run_filter(env.mem(), &s_zlibE_template, nullptr, data, false, 1 << 20).out;
    ASSERT_GT(enc.size(), 20u);
    for (std::size_t cut = 0; cut < enc.size(); ++cut) {
        SCOPED_TRACE(cut);
        const bytes prefix(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(cut));
        const bytes expect = zlib_prefix_output(prefix);
        testing::filter_state fs(env.mem(), &s_zlibD_template);
        int status = 0;
        EXPECT_EQ(testing::read_through(env.mem(), fs, prefix, &status), expect);
        EXPECT_EQ(status, status_error);
        const auto whole = testing::run_filter(env.mem(), &s_zlibD_template, nullptr, prefix, true);
        EXPECT_EQ(whole.status, status_error);
        EXPECT_EQ(whole.out, expect);
    }
    // The whole stream still ends cleanly.
    testing::filter_state fs(env.mem(), &s_zlibD_template);
    int status = 0;
    EXPECT_EQ(testing::read_through(env.mem(), fs, enc, &status), data);
    EXPECT_EQ(status, status_eod);
}

// zlib's blocks come from the stream's memory and are all returned by
// release (the fixture checks the heap at the end); a block freed that was
// never handed out through s_zlib_alloc is reported.
TEST_F(Flate, BlocksComeFromTheStreamMemory) {
    for (const stream_template* t : {&s_zlibE_template, &s_zlibD_template}) {
        const std::int64_t before = env.heap_used();
        {
            testing::filter_state fs(env.mem(), t);
            ASSERT_EQ(fs.init(), 0);
            EXPECT_NE(s_zlib_blocks(fs.as<stream_zlib_state>()), nullptr);
            EXPECT_GT(env.heap_used(), before + 4000);
            const bytes data = testing::random_bytes(10000, 23);
            testing::drive(fs.get(), data, 1000, 500, t == &s_zlibD_template);

            zlib_dynamic_state* zds = fs.as<stream_zlib_state>()->dynamic;
            void* stray = kq_alloc_bytes_immovable(env.mem(), 32, "test stray");
            s_zlib_free(zds, stray);
            EXPECT_THAT(env.take_err(), ::testing::AllOf(::testing::HasSubstr("base/szlibc(112): "),
                                                         ::testing::HasSubstr("Freeing unrecorded data 0x")));
        }
        EXPECT_EQ(env.heap_used(), before);
    }
}

}  // namespace
}  // namespace corvane
