// Read and write chains: every byte delivered in order, look-ahead held
// back, end of data and errors carried through, stages closed and freed, and
// the pass-through stage of s_add_filter.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/stream/stream.h"
#include "base/stream/stream_test_support.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::apply_filter_model;
using testing::chain_stages;
using testing::make_test_filter;
using testing::test_filter_state;
using testing::tf_swap;
using testing::tf_xor;
using testing::trickle_init;
using testing::trickle_source;
using testing::vector_sink;

using bytes = std::vector<std::uint8_t>;

bytes random_bytes(std::mt19937& rng, std::size_t n) {
    bytes v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Reads until a negative status, mixing byte reads, small and large block
// reads; returns the bytes and stores the final status.
bytes read_all(stream* s, std::mt19937& rng, int* final_status) {
    bytes out;
    for (;;) {
        const int how = static_cast<int>(rng() % 3);
        if (how == 0) {
            const int c = sgetc(s);
            if (c < 0) {
                *final_status = c;
                return out;
            }
            out.push_back(static_cast<std::uint8_t>(c));
        } else {
            const std::uint32_t want = how == 1 ? 1 + rng() % 7 : 50 + rng() % 400;
            bytes buf(want);
            std::uint32_t got = 0;
            const int status = sgets(s, buf.data(), want, &got);
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            if (status < 0) {
                *final_status = status;
                return out;
            }
            EXPECT_EQ(got, want) << "a block read stopped early without a status";
        }
    }
}

class StreamChain : public testing::env_fixture {};

// Three filters over a source that delivers a few bytes per refill: every byte
// arrives, in order and transformed, before end of data; then the top closes
// itself and, with close_target, every stage below it.
TEST_F(StreamChain, ReadChainDeliversEverythingThenClosesItsStages) {
    std::mt19937 rng(7);
    const bytes data = random_bytes(rng, 5000);
    bytes srcbuf(64);
    trickle_source src;
    trickle_init(&src, env.mem(), data, srcbuf, 13);

    testing::filter_log log;
    chain_stages chain(env.mem());
    test_filter_state* f1 = make_test_filter(env.mem(), tf_xor, 0x5a, &log);
    test_filter_state* f2 = make_test_filter(env.mem(), tf_swap, 0, &log);
    test_filter_state* f3 = make_test_filter(env.mem(), tf_xor, 0x0f, &log);
    f2->max_per_call = 5;   // partial progress in the middle
    stream* s1 = chain.add(&src, f1, 32, true);
    stream* s2 = chain.add(s1, f2, 7, true);
    stream* s3 = chain.add(s2, f3, 100, true);
    s3->close_target = s2->close_target = 1;

    int status = 0;
    const bytes got = read_all(s3, rng, &status);
    EXPECT_EQ(status, status_eod);
    bytes want = apply_filter_model(apply_filter_model(apply_filter_model(data, tf_xor, 0x5a), tf_swap, 0),
                                    tf_xor, 0x0f);
    EXPECT_EQ(got, want);
    EXPECT_EQ(src.pos, data.size());

    // Closed at the end: the top and, through close_target, the stages below.
    EXPECT_FALSE(s_is_valid(s3));
    EXPECT_FALSE(s_is_valid(s2));
    EXPECT_FALSE(s_is_valid(s1));
    EXPECT_EQ(log.releases, 3);
    // Further reads keep reporting end of data.
    EXPECT_EQ(sgetc(s3), status_eod);
}

TEST_F(StreamChain, ReadChainWithoutCloseAtEndStaysOpenAndRepeatsEndOfData) {
    const bytes data = {1, 2, 3, 4, 5};
    bytes srcbuf(4);
    trickle_source src;
    trickle_init(&src, env.mem(), data, srcbuf, 2);
    chain_stages chain(env.mem());
    stream* s = chain.add(&src, make_test_filter(env.mem(), tf_xor, 0), 3, true);
    s->close_at_end = 0;

    bytes got;
    int c;
    while ((c = sgetc(s)) >= 0) got.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(c, status_eod);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(s_is_valid(s));
    EXPECT_EQ(sgetc(s), status_eod);
    EXPECT_EQ(stell(s), 5);
}

// A look-ahead filter keeps its last bytes from its readers until its source
// has ended: a reader never sees byte i before the source has delivered
// i + 1 + look_ahead bytes.  Checked for a client reading the stream and
// for a filter reading it as its source.
TEST_F(StreamChain, LookAheadBytesAreHeldBackUntilEndOfData) {
    constexpr int look_ahead = 3;
    std::mt19937 rng(3);
    const bytes data = random_bytes(rng, 200);
    for (bool through_filter : {false, true}) {
        SCOPED_TRACE(through_filter ? "read by a filter" : "read by the client");
        bytes srcbuf(8);
        trickle_source src;
        trickle_init(&src, env.mem(), data, srcbuf, 1);
        chain_stages chain(env.mem());
        test_filter_state* la = make_test_filter(env.mem(), tf_xor, 0);
        la->look_ahead = look_ahead;
        stream* held = chain.add(&src, la, 8, true);
        stream* top = held;
        if (through_filter) {
            test_filter_state* f = make_test_filter(env.mem(), tf_xor, 0);
            f->max_per_call = 1;   // one byte per call, so each is observed
            top = chain.add(held, f, 1, true);
        }
        bytes got;
        for (;;) {
            const int c = sgetc(top);
            if (c < 0) {
                EXPECT_EQ(c, status_eod);
                break;
            }
            const std::size_t i = got.size();
            if (src.pos < data.size()) {
                EXPECT_GE(src.pos, i + 1 + look_ahead) << "byte " << i << " delivered too early";
            }
            got.push_back(static_cast<std::uint8_t>(c));
        }
        EXPECT_EQ(got, data);
    }
}

// An error in the middle of a read chain reaches the client after the bytes
// produced before it, is stored in every stream above, and is returned at
// once by further reads.
TEST_F(StreamChain, ReadErrorTravelsUpTheChain) {
    std::mt19937 rng(11);
    const bytes data = random_bytes(rng, 1000);
    bytes srcbuf(16);
    trickle_source src;
    trickle_init(&src, env.mem(), data, srcbuf, 16);
    chain_stages chain(env.mem());
    test_filter_state* failing = make_test_filter(env.mem(), tf_xor, 0);
    failing->fail_after = 300;
    stream* s1 = chain.add(&src, failing, 16, true);
    stream* s2 = chain.add(s1, make_test_filter(env.mem(), tf_xor, 0x21), 16, true);

    int status = 0;
    const bytes got = read_all(s2, rng, &status);
    EXPECT_EQ(status, status_error);
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got, apply_filter_model(bytes(data.begin(), data.begin() + 300), tf_xor, 0x21));
    EXPECT_EQ(s1->end_status, status_error);
    EXPECT_EQ(s2->end_status, status_error);
    EXPECT_TRUE(s_is_valid(s2)) << "an error does not close the stream";
    const int refills = src.refills;
    EXPECT_EQ(sgetc(s2), status_error);
    std::uint8_t b[10];
    std::uint32_t n = 99;
    EXPECT_EQ(sgets(s2, b, 10, &n), status_error);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(src.refills, refills) << "no further transfer after an error";
}

// A chain that cannot make progress (a filter needing more room than its
// buffer has) reports an error instead of looping.
TEST_F(StreamChain, StalledReadChainFailsInsteadOfLooping) {
    const bytes data(50, 7);
    bytes srcbuf(8);
    trickle_source src;
    trickle_init(&src, env.mem(), data, srcbuf, 8);
    chain_stages chain(env.mem());
    test_filter_state* la = make_test_filter(env.mem(), tf_xor, 0);
    la->look_ahead = 1;
    stream* held = chain.add(&src, la, 1, true);   // its one byte is always held back
    stream* top = chain.add(held, make_test_filter(env.mem(), tf_xor, 0), 4, true);
    EXPECT_EQ(sgetc(top), status_error);
}

// Direct block reads (straight into the caller's memory) keep stell right
// and mix with byte reads.
TEST_F(StreamChain, DirectReadsKeepThePosition) {
    std::mt19937 rng(5);
    const bytes data = random_bytes(rng, 3000);
    bytes srcbuf(40);
    trickle_source src;
    trickle_init(&src, env.mem(), data, srcbuf, 1000);
    chain_stages chain(env.mem());
    stream* s = chain.add(&src, make_test_filter(env.mem(), tf_xor, 0), 40, true);
    s->close_at_end = 0;

    bytes got;
    std::int64_t expect_pos = 0;
    const std::uint32_t sizes[] = {1, 500, 3, 10, 900, 1, 1, 1, 1200, 1000};
    for (std::uint32_t want : sizes) {
        bytes buf(want);
        std::uint32_t n = 0;
        const int status = sgets(s, buf.data(), want, &n);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        expect_pos += n;
        EXPECT_EQ(stell(s), expect_pos);
        if (status < 0) {
            EXPECT_EQ(status, status_eod);
            break;
        }
        const int c = sgetc(s);
        if (c >= 0) {
            got.push_back(static_cast<std::uint8_t>(c));
            ++expect_pos;
        }
        EXPECT_EQ(stell(s), expect_pos);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(stell(s), 3000);
}

// Property: random data through random chains of one-byte-buffer stages,
// read with random request sizes, and written with random chunk sizes,
// arrives intact.
TEST_F(StreamChain, RandomDataThroughOneByteBuffersArrivesIntact) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const bytes data = random_bytes(rng, rng() % 2000);
        const int nstages = 1 + static_cast<int>(rng() % 3);
        std::vector<std::uint8_t> keys;
        for (int i = 0; i < nstages; ++i) keys.push_back(static_cast<std::uint8_t>(rng()));
        bytes want = data;
        for (auto k : keys) want = apply_filter_model(want, tf_xor, k);

        // Read chain: source and every stage with a one-byte buffer.
        {
            bytes srcbuf(1);
            trickle_source src;
            trickle_init(&src, env.mem(), data, srcbuf, 1 + rng() % 3);
            chain_stages chain(env.mem());
            stream* top = &src;
            for (auto k : keys) {
                test_filter_state* f = make_test_filter(env.mem(), tf_xor, k);
                f->max_per_call = rng() % 3;
                top = chain.add(top, f, 1, true);
            }
            int status = 0;
            EXPECT_EQ(read_all(top, rng, &status), want);
            EXPECT_EQ(status, status_eod);
        }
        // Write chain: the same stages in front of a one-byte-buffer sink.
        {
            bytes out;
            bytes sinkbuf(1);
            vector_sink sink;
            testing::sink_init(&sink, env.mem(), &out, sinkbuf);
            chain_stages chain(env.mem());
            stream* top = &sink;
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
                test_filter_state* f = make_test_filter(env.mem(), tf_xor, *it);
                f->max_per_call = rng() % 3;
                top = chain.add(top, f, 1, false);
            }
            std::size_t pos = 0;
            while (pos < data.size()) {
                if (rng() % 2) {
                    ASSERT_EQ(sputc(top, data[pos]), data[pos]);
                    ++pos;
                } else {
                    const std::uint32_t n = std::min<std::uint32_t>(1 + rng() % 300, data.size() - pos);
                    std::uint32_t written = 0;
                    ASSERT_EQ(sputs(top, data.data() + pos, n, &written), 0);
                    ASSERT_EQ(written, n);
                    pos += n;
                }
            }
            EXPECT_EQ(stell(top), static_cast<std::int64_t>(data.size()));
            EXPECT_EQ(s_close_filters(&top, &sink), 0);
            EXPECT_EQ(top, &sink);
            chain.forget();
            EXPECT_EQ(s_process_write_buf(&sink, false), 0);
            EXPECT_EQ(out, want);
        }
    }
}

// Closing with `last` gives the final call to the top and further down only
// through temporary streams; a non-temporary stream below gets its final call
// when it is closed itself.  Every byte reaches the sink either way.
TEST_F(StreamChain, FinalCallReachesLowerStreamsOnlyThroughTemporaries) {
    const bytes data = {'a', 'b', 'c', 'd', 'e'};
    for (int temp : {0, 1}) {
        SCOPED_TRACE(temp ? "lower stages temporary" : "no temporaries");
        bytes out;
        bytes sinkbuf(64);
        vector_sink sink;
        testing::sink_init(&sink, env.mem(), &out, sinkbuf);
        chain_stages chain(env.mem());
        testing::filter_log la, lb, lc;
        test_filter_state* fc = make_test_filter(env.mem(), tf_xor, 0, &lc);
        test_filter_state* fb = make_test_filter(env.mem(), tf_xor, 0, &lb);
        test_filter_state* fa = make_test_filter(env.mem(), tf_xor, 0, &la);
        stream* c = chain.add(&sink, fc, 16, false);
        stream* b = chain.add(c, fb, 16, false);
        stream* a = chain.add(b, fa, 16, false);
        b->temp_kind = c->temp_kind = temp;

        std::uint32_t n;
        ASSERT_EQ(sputs(a, data.data(), 5, &n), 0);
        stream* top = a;
        ASSERT_EQ(s_close_filters(&top, b), 0);   // closes a only
        EXPECT_EQ(la.last_calls, 1);
        EXPECT_EQ(lb.last_calls > 0, temp == 1);
        EXPECT_EQ(lc.last_calls > 0, temp == 1);
        ASSERT_EQ(s_close_filters(&top, &sink), 0);
        chain.forget();
        EXPECT_GT(lb.last_calls, 0) << "its own close gives it the final call";
        EXPECT_GT(lc.last_calls, 0);
        EXPECT_EQ(la.input_after_last + lb.input_after_last + lc.input_after_last, 0)
            << "no data after a final call";
        EXPECT_EQ(out, data);
        EXPECT_EQ(sink.last_calls, 0) << "the sink itself is not closed";
    }
}

// Write errors: -2 from a filter reaches the client, stays in end_status and
// makes further writes fail at once; closing such a chain fails and leaves
// the failing filter on top.
TEST_F(StreamChain, WriteErrorTravelsUpAndStopsClosing) {
    bytes out;
    bytes sinkbuf(8);
    vector_sink sink;
    testing::sink_init(&sink, env.mem(), &out, sinkbuf);
    chain_stages chain(env.mem());
    test_filter_state* failing = make_test_filter(env.mem(), tf_xor, 0);
    failing->fail_after = 40;
    stream* low = chain.add(&sink, failing, 8, false);
    stream* top = chain.add(low, make_test_filter(env.mem(), tf_xor, 0), 8, false);

    const bytes data(100, 'x');
    std::uint32_t n = 0;
    EXPECT_EQ(sputs(top, data.data(), 100, &n), status_error);
    EXPECT_LT(n, 100u);
    EXPECT_EQ(top->end_status, status_error);
    EXPECT_EQ(low->end_status, status_error);
    EXPECT_EQ(sputc(top, 'y'), status_error);
    EXPECT_EQ(s_process_write_buf(&sink, false), 0);
    EXPECT_EQ(out.size(), 40u) << "the bytes before the error are delivered";

    stream* ptop = top;
    EXPECT_EQ(s_close_filters(&ptop, &sink), status_error);
    EXPECT_EQ(ptop, top) << "the failing close leaves the filter on top";
}

// A filter writing into a string stream that fills reports -2.
TEST_F(StreamChain, FilterOverFullStringStreamFails) {
    std::uint8_t buf[10];
    stream str;
    s_init(&str, env.mem());
    swrite_string(&str, buf, sizeof(buf));
    chain_stages chain(env.mem());
    stream* top = chain.add(&str, make_test_filter(env.mem(), tf_xor, 0), 4, false);
    const bytes data(11, 'z');
    std::uint32_t n = 0;
    const int status = sputs(top, data.data(), 11, &n);
    const int closed = s_filter_close(top);
    EXPECT_TRUE(status == status_error || closed == status_error);
    EXPECT_EQ(std::string(buf, buf + 10), std::string(10, 'z'));
}

// s_add_filter inserts a pass-through stage exactly when the old top's
// buffer is below max(min_in_size, 256) and the class is not the pass-through
// class; s_close_filters frees exactly the stages above the target.
TEST_F(StreamChain, AddFilterInsertsPassThroughStageWhenBufferIsSmall) {
    // The heap itself, so that its accounting shows each free at once.
    kq_memory_t* const heap = env.heap();
    static const stream_template big_xor = [] {
        stream_template t = testing::s_test_xor_template;
        t.min_in_size = 1000;
        return t;
    }();
    struct add_case {
        std::uint32_t sink_buffer;
        const stream_template* cls;
        bool stage_expected;
        std::uint32_t filter_buffer;
    } cases[] = {
        {100, &testing::s_test_xor_template, true, 256},
        {255, &testing::s_test_xor_template, true, 256},
        {256, &testing::s_test_xor_template, false, 256},
        {4096, &testing::s_test_xor_template, false, 256},
        {10, &s_NullE_template, false, 256},
        {300, &big_xor, true, 1000},
        {1000, &big_xor, false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sink buffer " << c.sink_buffer << ", min_in " << c.cls->min_in_size);
        bytes out;
        bytes sinkbuf(c.sink_buffer);
        vector_sink sink;
        testing::sink_init(&sink, heap, &out, sinkbuf);
        const std::int64_t before = env.heap_used();

        stream* top = &sink;
        test_filter_state* st = nullptr;
        if (c.cls != &s_NullE_template) {
            st = static_cast<test_filter_state*>(s_alloc_state(heap, &testing::st_test_filter_state, "t"));
            st->kind = tf_xor;
            st->key = 0x33;
            st->fail_after = -1;
        }
        stream* f = s_add_filter(&top, c.cls, st, heap);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(top, f);
        EXPECT_EQ(f->buffer_size, c.filter_buffer);
        if (c.stage_expected) {
            stream* stage = f->target;
            ASSERT_NE(stage, &sink);
            EXPECT_EQ(stage->target, &sink);
            EXPECT_EQ(stage->buffer_size, c.filter_buffer);
            EXPECT_EQ(stage->procs.process, s_Null_process);
        } else {
            EXPECT_EQ(f->target, &sink);
        }

        const bytes data(3000, 0x11);
        std::uint32_t n;
        ASSERT_EQ(sputs(top, data.data(), 3000, &n), 0);
        ASSERT_EQ(s_close_filters(&top, &sink), 0);
        EXPECT_EQ(top, &sink);
        EXPECT_EQ(s_process_write_buf(&sink, false), 0);
        EXPECT_EQ(out, c.cls == &s_NullE_template ? data : bytes(3000, 0x11 ^ 0x33));
        EXPECT_EQ(env.heap_used(), before) << "every stage above the sink freed";
        EXPECT_TRUE(s_is_valid(&sink));
    }
}

TEST_F(StreamChain, CloseFiltersStopsAtTheGivenTarget) {
    // The heap itself, so that its accounting shows each free at once.
    kq_memory_t* const heap = env.heap();
    bytes out;
    bytes sinkbuf(512);
    vector_sink sink;
    testing::sink_init(&sink, heap, &out, sinkbuf);
    stream* top = &sink;
    const std::int64_t base = env.heap_used();
    ASSERT_NE(s_add_filter(&top, &testing::s_test_xor_template, make_test_filter(heap, tf_xor, 1), heap),
              nullptr);
    stream* middle = top;
    const std::int64_t with_one = env.heap_used();
    ASSERT_NE(s_add_filter(&top, &testing::s_test_xor_template, make_test_filter(heap, tf_xor, 2), heap),
              nullptr);
    ASSERT_NE(s_add_filter(&top, &s_NullE_template, nullptr, heap), nullptr);
    std::uint32_t n;
    ASSERT_EQ(sputs(top, reinterpret_cast<const std::uint8_t*>("hello"), 5, &n), 0);

    ASSERT_EQ(s_close_filters(&top, middle), 0);
    EXPECT_EQ(top, middle);
    EXPECT_TRUE(s_is_valid(middle));
    EXPECT_EQ(env.heap_used(), with_one) << "exactly the two stages above the target freed";

    ASSERT_EQ(s_close_filters(&top, &sink), 0);
    EXPECT_EQ(env.heap_used(), base);
    EXPECT_EQ(s_process_write_buf(&sink, false), 0);
    const std::string expect = {'h' ^ 3, 'e' ^ 3, 'l' ^ 3, 'l' ^ 3, 'o' ^ 3};
    EXPECT_EQ(std::string(out.begin(), out.end()), expect);
}

// A filter whose init fails is not added; nothing made for it is left.
TEST_F(StreamChain, AddFilterWithFailingInitLeavesNothing) {
    // The heap itself, so that its accounting shows each free at once.
    kq_memory_t* const heap = env.heap();
    static const stream_template failing_init = [] {
        stream_template t = testing::s_test_xor_template;
        t.init = [](stream_state*) { return -25; };
        return t;
    }();
    // A sink buffer big enough, and one so small that a pass-through stage
    // goes in first: that stage is taken back out too.
    for (const std::size_t sink_size : {std::size_t{512}, std::size_t{4}}) {
        SCOPED_TRACE(sink_size);
        bytes out;
        bytes sinkbuf(sink_size);
        vector_sink sink;
        testing::sink_init(&sink, heap, &out, sinkbuf);
        stream* top = &sink;
        test_filter_state* st = make_test_filter(heap, tf_xor, 0);
        const std::int64_t before = env.heap_used();
        EXPECT_EQ(s_add_filter(&top, &failing_init, st, heap), nullptr);
        EXPECT_EQ(top, &sink);
        EXPECT_EQ(env.heap_used(), before);
        kq_free_object(heap, st, "test filter");
    }
}

}  // namespace
}  // namespace corvane
