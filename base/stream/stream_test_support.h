// Test helpers for streams: a source that delivers a few bytes per refill, a
// sink that collects what reaches it, small filter classes with observable
// behaviour, and a builder that owns the stages of a test chain.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/stream/stream.h"

namespace corvane::testing {

// ---- Source: a plain read stream over test data, `chunk` bytes per refill ----

struct trickle_source : stream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;     // bytes delivered so far
    std::size_t chunk;   // at most this many per process call
    int refills;
};

inline int trickle_process(stream_state* st, stream_cursor_read*, stream_cursor_write* pw, bool) {
    auto* t = static_cast<trickle_source*>(static_cast<stream*>(st));
    ++t->refills;
    const std::size_t room = static_cast<std::size_t>(pw->limit - pw->ptr);
    const std::size_t n = std::min({room, t->chunk, t->size - t->pos});
    if (n) std::memcpy(pw->ptr + 1, t->data + t->pos, n);
    pw->ptr += n;
    t->pos += n;
    return t->pos == t->size ? status_eod : 1;
}

inline const stream_procs trickle_procs = {
    s_std_noavailable,   // available
    s_std_noseek,        // seek
    s_std_read_reset,    // reset
    s_std_read_flush,    // flush
    s_std_null,          // close
    trickle_process,     // process
    nullptr,             // switch_mode
};

// Sets up `t` over `data` with the caller's buffer.
inline void trickle_init(trickle_source* t, kq_memory_t* mem, const std::vector<std::uint8_t>& data,
                         std::vector<std::uint8_t>& buffer, std::size_t chunk) {
    s_init(t, mem);
    s_std_init(t, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &trickle_procs, s_mode_read);
    t->data = data.data();
    t->size = data.size();
    t->pos = 0;
    t->chunk = chunk;
    t->refills = 0;
}

// ---- Sink: a plain write stream that appends everything it is given ----------

struct vector_sink : stream {
    std::vector<std::uint8_t>* out;
    int last_calls;   // process calls with `last` set
};

inline int sink_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write*, bool last) {
    auto* k = static_cast<vector_sink*>(static_cast<stream*>(st));
    k->out->insert(k->out->end(), pr->ptr + 1, pr->limit + 1);
    pr->ptr = pr->limit;
    if (last) ++k->last_calls;
    return 0;
}

inline const stream_procs sink_procs = {
    s_std_noavailable,   // available
    s_std_noseek,        // seek
    s_std_write_reset,   // reset
    s_std_write_flush,   // flush
    s_std_null,          // close
    sink_process,        // process
    nullptr,             // switch_mode
};

inline void sink_init(vector_sink* k, kq_memory_t* mem, std::vector<std::uint8_t>* out,
                      std::vector<std::uint8_t>& buffer) {
    s_init(k, mem);
    s_std_init(k, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &sink_procs, s_mode_write);
    k->out = out;
    k->last_calls = 0;
}

// ---- Test filters ------------------------------------------------------------------

// One state for all test filters.  xor: each byte XOR key.  swap: swaps each
// pair of bytes (an odd final byte passes at the end).  Every kind moves at
// most `max_per_call` bytes per call (0: no limit) and fails with -2 once it
// has consumed `fail_after` bytes (-1: never).
// What a filter did, kept by the test (the state is freed when the stream
// closes).
struct filter_log {
    int last_calls = 0;         // calls with `last` set
    int input_after_last = 0;   // bytes consumed in calls after one with `last`
    int releases = 0;           // release calls
};

struct test_filter_state : stream_state {
    int kind;
    std::uint8_t key;
    std::uint32_t max_per_call;
    std::int64_t fail_after;
    std::int64_t consumed;
    bool seen_last;
    filter_log* log;   // or none
};
inline const kq_struct_type_t st_test_filter_state = kq_make_struct_type<test_filter_state>("test_filter_state");

enum { tf_xor = 0, tf_swap = 1 };

inline int test_filter_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ts = static_cast<test_filter_state*>(st);
    if (ts->fail_after >= 0 && ts->consumed >= ts->fail_after) return status_error;
    std::int64_t in = pr->limit - pr->ptr;
    std::int64_t out = pw->limit - pw->ptr;
    if (ts->max_per_call) in = std::min<std::int64_t>(in, ts->max_per_call);
    if (ts->fail_after >= 0) in = std::min<std::int64_t>(in, ts->fail_after - ts->consumed);
    std::int64_t moved = 0;
    if (ts->kind == tf_xor) {
        moved = std::min(in, out);
        for (std::int64_t i = 0; i < moved; ++i) pw->ptr[1 + i] = static_cast<std::uint8_t>(pr->ptr[1 + i] ^ ts->key);
    } else {
        // Whole pairs only; a single byte waits unless it is the last one.
        std::int64_t pairs = std::min(in, out) / 2;
        for (std::int64_t i = 0; i < pairs; ++i) {
            pw->ptr[1 + 2 * i] = pr->ptr[2 + 2 * i];
            pw->ptr[2 + 2 * i] = pr->ptr[1 + 2 * i];
        }
        moved = pairs * 2;
        const bool one_left = pr->limit - pr->ptr - moved == 1;
        if (last && one_left && out > moved && (ts->max_per_call == 0 || in > moved)) {
            pw->ptr[1 + moved] = pr->ptr[1 + moved];
            ++moved;
        }
    }
    pr->ptr += moved;
    pw->ptr += moved;
    if (ts->seen_last && ts->log) ts->log->input_after_last += static_cast<int>(moved);
    ts->consumed += moved;
    if (last) {
        ts->seen_last = true;
        if (ts->log) ++ts->log->last_calls;
    }
    const std::int64_t left = pr->limit - pr->ptr;
    if (left == 0) return 0;
    if (ts->kind == tf_swap && left == 1 && !last) return 0;   // waits for the pair
    return 1;
}

inline void test_filter_release(stream_state* st) {
    auto* ts = static_cast<test_filter_state*>(st);
    if (ts->log) ++ts->log->releases;
}

inline const stream_template s_test_xor_template = {
    &st_test_filter_state,   // stype
    nullptr,                 // init
    test_filter_process,     // process
    1,                       // min_in_size
    1,                       // min_out_size
    test_filter_release,     // release
    nullptr,                 // set_defaults
    nullptr,                 // reinit
};
inline const stream_template s_test_swap_template = {
    &st_test_filter_state,   // stype
    nullptr,                 // init
    test_filter_process,     // process
    2,                       // min_in_size
    2,                       // min_out_size
    test_filter_release,     // release
    nullptr,                 // set_defaults
    nullptr,                 // reinit
};

inline test_filter_state* make_test_filter(kq_memory_t* mem, int kind, std::uint8_t key = 0,
                                           filter_log* log = nullptr) {
    auto* ts = static_cast<test_filter_state*>(s_alloc_state(mem, &st_test_filter_state, "test filter"));
    s_init_state(ts, kind == tf_xor ? &s_test_xor_template : &s_test_swap_template, mem);
    ts->kind = kind;
    ts->key = key;
    ts->fail_after = -1;
    ts->log = log;
    return ts;
}

// What a chain of test filters makes of `data` (applied innermost first).
inline std::vector<std::uint8_t> apply_filter_model(std::vector<std::uint8_t> data, int kind, std::uint8_t key) {
    if (kind == tf_xor) {
        for (auto& b : data) b ^= key;
    } else {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
    }
    return data;
}

// ---- Owner of the filter stages of a test chain ----------------------------------

class chain_stages {
public:
    explicit chain_stages(kq_memory_t* mem) : mem_(mem) {}
    ~chain_stages() { release(); }

    // A read (or write) filter stream over `target` with a buffer of `size`.
    stream* add(stream* target, stream_state* st, std::uint32_t size, bool reading) {
        stream* s = s_alloc(mem_, "test stage");
        auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem_, size, "test stage buffer"));
        EXPECT_NE(s, nullptr);
        EXPECT_NE(buf, nullptr);
        const int code = reading ? s_init_read_filter(s, st, buf, size, target)
                                 : s_init_filter(s, st, buf, size, target);
        EXPECT_EQ(code, 0);
        stages_.push_back({s, buf});
        return s;
    }

    // The stages were closed and freed by s_close_filters.
    void forget() { stages_.clear(); }

    // Closes whatever is still open (top first) and frees every stage.  A
    // stage whose close fails (a write filter with an error) is disabled
    // without emptying.
    void release() {
        for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
            stream* s = it->s;
            if (s_is_valid(s) && sclose(s) < 0) {
                s->procs.close = s_std_null;
                sclose(s);
            }
        }
        for (auto& st : stages_) {
            kq_free_object(mem_, st.buf, "test stage buffer");
            kq_free_object(mem_, st.s, "test stage");
        }
        stages_.clear();
    }

private:
    struct stage {
        stream* s;
        std::uint8_t* buf;
    };
    kq_memory_t* mem_;
    std::vector<stage> stages_;
};

}  // namespace corvane::testing
