// A PCL XL parser on a test heap, fed the way the job driver feeds it:
// input buffers one after another, each what the last call left unread and
// the next stretch of input, copied to exactly its bytes (so a read past a
// buffer shows under the address sanitizer), until a call returns something
// other than 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/testing/test_env.h"
#include "pclxl/pxl_parser.h"
#include "pclxl/testing/pxl_job.h"
#include "pclxl/testing/pxl_recorder.h"

namespace corvane::testing {

struct px_run {
    int code = 0;                  // the last call's result
    std::size_t consumed = 0;      // bytes of the whole input before the cursor
    std::vector<px_call> calls;
};

class pxl_parser_fixture : public ::testing::Test {
protected:
    test_env env;
    px_parser_state_t* st = nullptr;
    px_state_t pxs{};

    void SetUp() override {
        st = px_process_alloc(env.mem());
        ASSERT_NE(st, nullptr);
        pxs.memory = env.mem();
    }
    void TearDown() override {
        if (st) px_process_release(st);
        EXPECT_EQ(env.leaked_bytes(), 0);
    }

    // Back to the start of a stream of the given byte order, session closed.
    void reset(bool big_endian) {
        px_process_init(st, big_endian);
        pxs.data_source_open = false;
        pxs.data_source_big_endian = false;
    }

    // Feeds `input` in pieces whose sizes are taken from `pieces` in turn
    // (none, or a 0 size: the rest in one buffer).  Each buffer is what the
    // last call left unread followed by the next bytes, as the driver's
    // window keeps it.
    px_run feed(const std::vector<std::uint8_t>& input, const std::vector<std::size_t>& pieces = {}) {
        px_recorder rec;
        px_run r;
        std::size_t at = 0;
        std::size_t turn = 0;
        std::vector<std::uint8_t> unread;
        do {
            std::size_t n = input.size() - at;
            if (!pieces.empty() && pieces[turn % pieces.size()] != 0) n = std::min(n, pieces[turn % pieces.size()]);
            ++turn;
            std::vector<std::uint8_t> buffer;
            buffer.reserve(unread.size() + n);   // no spare room past the bytes
            buffer.insert(buffer.end(), unread.begin(), unread.end());
            buffer.insert(buffer.end(), input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
            at += n;
            pl_read_window_t w;
            pl_read_window_set(&w, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
            r.code = px_process(st, &pxs, &w);
            EXPECT_GE(w.ptr + 1, buffer.data());
            EXPECT_LE(w.ptr, w.limit);
            unread.assign(w.ptr + 1, w.ptr + 1 + pl_read_window_avail(&w));
            r.consumed = at - unread.size();
        } while (r.code == 0 && at < input.size());
        r.calls = rec.calls;
        return r;
    }
    px_run feed(const pxl_job& job, const std::vector<std::size_t>& pieces = {}) {
        reset(job.big_endian());
        return feed(job.data(), pieces);
    }
};

}  // namespace corvane::testing
