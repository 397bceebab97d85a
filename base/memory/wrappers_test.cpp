// Locked and retrying wrappers: serialisation of threads, re-entry from a
// finalize procedure, status, retries and forwarding; the refusing memory
// the tests use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/core/sync.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"
#include "base/memory/locked.h"
#include "base/memory/retrying.h"
#include "base/testing/refusing_memory.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

// A manager that counts its calls, notices when two threads are inside it
// at once, and passes allocation and free to a target; it can be made to
// fail a number of allocations.
struct probe_memory : kq_memory_t {
    kq_memory_t* target;
    // Counts the threads now in probe_alloc_bytes; frees and root registrations do not touch it.
    std::atomic<int> inside{0};
    // Goes up when a thread enters and finds another already inside, so zero means the allocations
    // never met.
    std::atomic<int> overlaps{0};
    // Counts attempts, including those refused through failures_left, which lets the retry tests
    // check how often the wrapper called.
    int alloc_calls = 0;
    int register_calls = 0;
    int failures_left = 0;
    // The first calls wait (up to 100 ms) for a second thread to come in,
    // so that an unserialised caller is caught for certain.
    std::atomic<int> waits_left{0};
};

// Volatile, so the compiler must keep the writes of the spin loop that holds a thread inside the
// probe.
volatile int probe_sink;

probe_memory* as_probe(kq_memory_t* m) { return static_cast<probe_memory*>(m); }

void* probe_alloc_bytes(kq_memory_t* m, std::uint32_t n, const char* c) {
    probe_memory* p = as_probe(m);
    // fetch_add returns the value before the addition: the first thread in sees 0, and a second
    // one sees 1 and records an overlap. Being one atomic step, it cannot let two threads both see
    // 0.
    if (p->inside.fetch_add(1) != 0) p->overlaps.fetch_add(1);
    // The counter drops on every call and runs on below zero, so a start value of 3 makes just the
    // first three calls wait.
    if (p->waits_left.fetch_sub(1) > 0) {
        // A thousand sleeps of 100 microseconds give the 100 ms. The wait ends early once a second
        // thread is in; behind a working lock none can come, so these calls wait the full time.
        for (int i = 0; i < 1000 && p->inside.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Stay inside long enough for an unserialised caller to be caught.
    for (int spin = 0; spin < 2000; ++spin) probe_sink = spin;
    ++p->alloc_calls;
    void* result = nullptr;
    // A refused call uses up one failure and never reaches the target.
    if (p->failures_left > 0)
        --p->failures_left;
    else
        result = kq_alloc_bytes(p->target, n, c);
    // The count drops only after the target has returned, so the target's own work lies within the
    // watched stretch.
    p->inside.fetch_sub(1);
    return result;
}
void probe_free_object(kq_memory_t* m, void* obj, const char* c) { kq_free_object(as_probe(m)->target, obj, c); }
int probe_register_root(kq_memory_t* m, kq_gc_root_t* r, kq_ptr_type_t t, void** pp, const char* c) {
    ++as_probe(m)->register_calls;
    return kq_register_root(as_probe(m)->target, r, t, pp, c);
}
kq_memory_t* probe_stable(kq_memory_t* m) { return m; }

// Only the procedures set here are filled in; the rest stay null, so the tests that ask for status
// or sizes use another target. Movable and immovable byte requests share one function and
// therefore one call count. The probe names itself as its stable manager.
void init_probe(probe_memory* p, kq_memory_t* target) {
    p->stable_memory = p;
    p->procs = kq_memory_procs_t{};
    p->procs.alloc_bytes = probe_alloc_bytes;
    p->procs.alloc_bytes_immovable = probe_alloc_bytes;
    p->procs.free_object = probe_free_object;
    p->procs.register_root = probe_register_root;
    p->procs.stable = probe_stable;
    p->lib_ctx = target->lib_ctx;
    p->non_gc_memory = p;
    p->target = target;
}

// Sizes run from 16 to 79 bytes, and each block is freed at once, so a thread holds at most one. A
// failed ASSERT_NE leaves only this function, ending that thread's loop and not the test.
void hammer(kq_memory_t* mem, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        void* q = kq_alloc_bytes(mem, 16 + i % 64, "hammer");
        ASSERT_NE(q, nullptr);
        kq_free_object(mem, q, "hammer");
    }
}

class locked_test : public env_fixture {};

TEST_F(locked_test, SerialisesThreadsOverAProbe) {
    probe_memory probe;
    init_probe(&probe, env.heap());
    // The first run goes to the probe without a lock, to show that it can detect an overlap;
    // otherwise the zero expected later would prove nothing.
    probe.waits_left = 3;
    {
        std::thread t1(hammer, &probe, 3000), t2(hammer, &probe, 3000);
        t1.join();
        t2.join();
    }
    ASSERT_GT(probe.overlaps.load(), 0) << "control: unserialised threads should meet inside the probe";
    // Cleared so that the next count belongs to the locked run alone. The waits were used up by
    // the first run and are set again below.
    probe.overlaps = 0;

    kq_memory_locked_t locked;
    ASSERT_EQ(kq_memory_locked_init(&locked, &probe), 0);
    probe.waits_left = 3;
    {
        std::thread t1(hammer, &locked, 3000), t2(hammer, &locked, 3000);
        t1.join();
        t2.join();
    }
    EXPECT_EQ(probe.overlaps.load(), 0);
    kq_memory_locked_release(&locked);
    EXPECT_EQ(locked.monitor, nullptr);
    EXPECT_EQ(locked.target, nullptr);
}

TEST_F(locked_test, RenderThreadsShareAChunkAllocatorThroughTheWrapper) {
    // The chunk allocator takes no lock; four threads use it through one
    // locked wrapper (any race corrupts its lists, which the sanitizers see).
    kq_memory_locked_t locked;
    ASSERT_EQ(kq_memory_locked_init(&locked, env.mem()), 0);
    kq_memory_status_t st{};
    kq_memory_status(&locked, &st);
    EXPECT_EQ(st.is_thread_safe, 1);
    auto work = [&locked] {
        std::vector<void*> held;
        for (int i = 0; i < 4000; ++i) {
            // Sizes range from 8 to 3007. As 37 and 3000 share no factor, the 4000 rounds reach
            // every size in that range, in the order 8, 45, 82 and so on.
            held.push_back(kq_alloc_bytes(&locked, static_cast<std::uint32_t>(8 + (i * 37) % 3000), "work"));
            // The oldest block goes once 21 are held, so up to 20 stay live per thread and blocks
            // are not freed in reverse order of allocation.
            if (held.size() > 20) {
                kq_free_object(&locked, held.front(), "work");
                held.erase(held.begin());
            }
        }
        for (void* p : held) kq_free_object(&locked, p, "work");
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    EXPECT_EQ(env.err(), "");
    kq_memory_locked_release(&locked);
    // The chunk allocator outlives the wrapper, and its count returns to zero only if every thread
    // gave back all its blocks.
    EXPECT_EQ(static_cast<kq_memory_chunk_t*>(env.mem())->used, 0u);
}

// The fields are filled in after allocation, and all three must be set before the object is freed,
// because nested_finalize reads them.
struct nested_obj {
    kq_memory_locked_t* wrapper;
    void* inner;        // freed through the wrapper from finalize
    int* mutex_busy;    // seen by another thread right after the inner call
};

void nested_finalize(kq_memory_t*, void* p) {
    auto* o = static_cast<nested_obj*>(p);
    // This enters the wrapper a second time on the thread that is already inside it through the
    // outer free, so the lock has to allow re-entry by its owner.
    kq_free_object(o->wrapper, o->inner, "inner");
    // The outer call still runs inside the wrapper: the monitor must still
    // be held against other threads.
    pthread_mutex_t* mutex = &o->wrapper->monitor->native.mutex;
    // Another thread has to try the lock, since the owner's own attempt would not show what others
    // see. It is joined before this function returns because the lambda refers to local variables.
    std::thread probe([&] {
        const int rc = pthread_mutex_trylock(mutex);
        *o->mutex_busy = (rc == EBUSY);
        // If the lock was wrongly free, this thread has just taken it and must give it back, or
        // the outer call could not go on properly.
        if (rc == 0) pthread_mutex_unlock(mutex);
    });
    probe.join();
}
const kq_struct_type_t st_nested_obj = kq_make_struct_type<nested_obj>("nested_obj", nested_finalize);

TEST_F(locked_test, ReentryFromFinalizeKeepsTheLockUntilTheOuterCallEnds) {
    kq_memory_locked_t locked;
    ASSERT_EQ(kq_memory_locked_init(&locked, env.mem()), 0);
    auto* o = kq_alloc_struct_object<nested_obj>(&locked, &st_nested_obj, "outer");
    o->wrapper = &locked;
    o->inner = kq_alloc_bytes(&locked, 10, "inner");
    // Starting at -1 tells a finalize procedure that never ran apart from one that found the lock
    // free (0) or held (1).
    int busy = -1;
    o->mutex_busy = &busy;
    // Runs nested_finalize, which also frees the inner block, so the test does not free that one
    // itself.
    kq_free_object(&locked, o, "outer");
    EXPECT_EQ(busy, 1) << "an inner call left the monitor while the outer call was running";
    // The inner and outer entries must have been matched by as many exits.
    EXPECT_EQ(locked.depth, 0);
    // And the monitor is free again for others.
    const int rc = pthread_mutex_trylock(&locked.monitor->native.mutex);
    EXPECT_EQ(rc, 0);
    if (rc == 0) pthread_mutex_unlock(&locked.monitor->native.mutex);
    kq_memory_locked_release(&locked);
}

TEST_F(locked_test, StableOfAStableTargetIsTheWrapperItself) {
    kq_memory_locked_t locked;
    ASSERT_EQ(kq_memory_locked_init(&locked, env.heap()), 0);
    EXPECT_EQ(kq_memory_stable(&locked), &locked);
    EXPECT_EQ(kq_memory_locked_target(&locked), env.heap());
    EXPECT_EQ(locked.lib_ctx, env.ctx());
    kq_memory_locked_release(&locked);
}

// ---- Retrying wrapper --------------------------------------------------------

struct recovery_script {
    std::vector<int> answers;   // what successive calls return
    int calls = 0;
};
// Calls past the end of the list answer 0, so a script cannot keep the wrapper retrying for ever.
// With {1} the answers are 1, 0, 0 and so on, and calls keeps counting.
int scripted_recover(kq_memory_retrying_t*, void* data) {
    auto* s = static_cast<recovery_script*>(data);
    const int answer = s->calls < static_cast<int>(s->answers.size()) ? s->answers[s->calls] : 0;
    ++s->calls;
    return answer;
}

class retrying_test : public env_fixture {
protected:
    void SetUp() override {
        // The probe must be set up first, because initialising the wrapper reads the probe's
        // lib_ctx.
        init_probe(&probe, env.heap());
        ASSERT_EQ(kq_memory_retrying_init(&retrying, &probe), 0);
    }
    probe_memory probe;
    kq_memory_retrying_t retrying;
};

TEST_F(retrying_test, DefaultRecoveryTriesTwice) {
    // Far more failures than attempts, so the number of calls is set by the wrapper's retry rule
    // alone.
    probe.failures_left = 100;
    EXPECT_EQ(kq_alloc_bytes(&retrying, 10, "fails"), nullptr);
    // One attempt comes before the default procedure answers 0, and one after it.
    EXPECT_EQ(probe.alloc_calls, 2);
}

TEST_F(retrying_test, RecoveryAnsweringOneTwiceThenZeroGivesFourAttempts) {
    recovery_script script{{1, 1, 0}};
    kq_memory_retrying_set_recover(&retrying, scripted_recover, &script);
    probe.failures_left = 100;
    EXPECT_EQ(kq_alloc_bytes(&retrying, 10, "fails"), nullptr);
    // The first three attempts are each followed by a recovery call answering 1, 1 and 0. The
    // fourth is final and asks nothing, which leaves three recovery calls.
    EXPECT_EQ(probe.alloc_calls, 4);
    EXPECT_EQ(script.calls, 3);
}

TEST_F(retrying_test, RecoveryThatFreesStorageLetsTheAllocationSucceed) {
    recovery_script script{{1}};
    kq_memory_retrying_set_recover(&retrying, scripted_recover, &script);
    // The script frees nothing; the single failure is spent on the first attempt, so the second
    // reaches the heap.
    probe.failures_left = 1;
    void* p = kq_alloc_bytes(&retrying, 10, "second try");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(probe.alloc_calls, 2);
    kq_free_object(&retrying, p, "second try");
}

TEST_F(retrying_test, RegisterRootSucceedingCallsTheTargetOnce) {
    // The script would allow three more tries, so a wrapper that took code 0 for a failure would
    // show up in both counts.
    recovery_script script{{1, 1, 1}};
    kq_memory_retrying_set_recover(&retrying, scripted_recover, &script);
    kq_gc_root_t root{};
    void* pp = nullptr;
    EXPECT_EQ(kq_register_struct_root(&retrying, &root, &pp, "root"), 0);
    EXPECT_EQ(probe.register_calls, 1);
    EXPECT_EQ(script.calls, 0);
}

TEST_F(retrying_test, StatusStableAndRelease) {
    kq_memory_retrying_t over_heap;
    kq_memory_retrying_init(&over_heap, env.heap());
    kq_memory_status_t st{};
    kq_memory_status(&over_heap, &st);
    // The wrapper sets this flag to 0 itself, while the used figure checked next comes through
    // from the heap.
    EXPECT_EQ(st.is_thread_safe, 0);
    EXPECT_EQ(st.used, env.heap_used());
    EXPECT_EQ(kq_memory_stable(&over_heap), &over_heap);
    EXPECT_EQ(kq_memory_retrying_target(&over_heap), env.heap());
    kq_memory_retrying_release(&over_heap);
    EXPECT_EQ(over_heap.target, nullptr);
}

// The tests' refusing memory over the chunk allocator: every kind of
// allocation lands in the chunk (which frees it and knows its size and
// type), each is logged and refused above the limit, and the chunk is left
// whole.
TEST(refusing_memory_test, EveryOperationGoesToTheTarget) {
    testing::test_env env;
    std::vector<std::uint32_t> sizes;
    testing::refusing_memory refusing{};
    testing::refusing_memory_init(&refusing, env.mem(), &sizes);
    kq_memory_t* m = &refusing;
    // It is static so that the lambdas below can use it without a capture; one with a capture
    // would not convert to the plain function pointer in alloc_case.
    static const kq_struct_type_t st_pair = {16, "pair", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    struct alloc_case {
        const char* what;
        // The total number of bytes expected: 10 elements of 3 give 30, and 3 structs of 16 give
        // 48.
        std::uint32_t size;
        void* (*alloc)(kq_memory_t*);
    } const cases[] = {
        {"bytes", 40, [](kq_memory_t* mm) { return kq_alloc_bytes(mm, 40, "t"); }},
        {"bytes immovable", 41, [](kq_memory_t* mm) { return kq_alloc_bytes_immovable(mm, 41, "t"); }},
        {"struct", 16, [](kq_memory_t* mm) { return kq_alloc_struct(mm, &st_pair, "t"); }},
        {"struct immovable", 16, [](kq_memory_t* mm) { return kq_alloc_struct_immovable(mm, &st_pair, "t"); }},
        {"byte array", 30, [](kq_memory_t* mm) { return kq_alloc_byte_array(mm, 10, 3, "t"); }},
        {"byte array immovable", 33,
         [](kq_memory_t* mm) { return kq_alloc_byte_array_immovable(mm, 11, 3, "t"); }},
        {"struct array", 48, [](kq_memory_t* mm) { return kq_alloc_struct_array(mm, 3, &st_pair, "t"); }},
        {"struct array immovable", 64,
         [](kq_memory_t* mm) { return kq_alloc_struct_array_immovable(mm, 4, &st_pair, "t"); }},
        {"string", 50, [](kq_memory_t* mm) -> void* { return kq_alloc_string(mm, 50, "t"); }},
        {"string immovable", 51, [](kq_memory_t* mm) -> void* { return kq_alloc_string_immovable(mm, 51, "t"); }},
    };
    for (const alloc_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so the log should then hold exactly one entry, the total size of
        // this request.
        sizes.clear();
        refusing.limit = c.size;
        void* p = c.alloc(m);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(sizes, std::vector<std::uint32_t>{c.size});
        EXPECT_EQ(kq_object_size(env.mem(), p), c.size);
        EXPECT_EQ(kq_object_size(m, p), c.size);
        EXPECT_EQ(kq_object_type(m, p), kq_object_type(env.mem(), p));
        kq_free_object(m, p, "t");
        // Together with the limit above this tests the edge: 40 bytes pass at a limit of 40 and
        // are refused at 39.
        refusing.limit = c.size - 1;
        EXPECT_EQ(c.alloc(m), nullptr);
    }
    // The largest 64-bit value lifts the limit, which the last case left at 50 and which would
    // stand in the way of the resize to 2000.
    refusing.limit = ~std::uint64_t{0};
    std::uint8_t* s = kq_alloc_string(m, 10, "t");
    ASSERT_NE(s, nullptr);
    s = kq_resize_string(m, s, 10, 2000, "t");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kq_object_size(env.mem(), s), 2000u);
    // The length passed is the one after the resize, not the original 10.
    kq_free_string(m, s, 2000, "t");
    // Asking about the memory and releasing it leave the chunk's objects.
    void* kept = kq_alloc_bytes(env.mem(), 100, "t");
    kq_memory_status_t st{};
    kq_memory_status(m, &st);
    EXPECT_EQ(st.is_thread_safe, 0);
    EXPECT_EQ(kq_memory_stable(m), m);
    kq_consolidate_free(m);
    kq_free_all(m, FREE_ALL_EVERYTHING, "t");
    EXPECT_EQ(kq_object_size(env.mem(), kept), 100u);
    // Freed straight through the chunk, where it was allocated, as the refusing memory has been
    // released by now. This has to come before the leak check.
    kq_free_object(env.mem(), kept, "t");
    EXPECT_EQ(env.leaked_bytes(), 0);
}

}  // namespace
}  // namespace corvane
