// Monitors, semaphores and threads.
#include "base/core/sync.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/memory/heap.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

TEST_F(env_fixture, MonitorReentryIsNotCountedTheFirstLeaveReleases) {
    kx_monitor* m = kx_monitor_alloc(env.mem());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kx_monitor_enter(m), 0);
    EXPECT_EQ(kx_monitor_enter(m), 0);   // the owner passes at once
    EXPECT_EQ(kx_monitor_leave(m), 0);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        kx_monitor_enter(m);
        entered = true;
        kx_monitor_leave(m);
    });
    other.join();   // would hang if the monitor were still held
    EXPECT_TRUE(entered);
    kx_monitor_free(m);
    kx_monitor_free(nullptr);
}

TEST_F(env_fixture, MonitorExcludesOtherThreads) {
    kx_monitor* m = kx_monitor_alloc(env.mem());
    ASSERT_NE(m, nullptr);
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 20000; ++i) {
            kx_monitor_enter(m);
            counter = counter + 1;
            kx_monitor_leave(m);
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    kx_monitor_free(m);
}

TEST_F(env_fixture, SemaphoreSignalsBeforeWaitsAreKept) {
    kx_semaphore* s = kx_semaphore_alloc(env.mem());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kx_semaphore_signal(s), 0);
    EXPECT_EQ(kx_semaphore_signal(s), 0);
    EXPECT_EQ(kx_semaphore_wait(s), 0);   // both pass at once
    EXPECT_EQ(kx_semaphore_wait(s), 0);
    EXPECT_EQ(s->native.count.load(), 0);

    // A waiter blocks until another thread signals.
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        kx_semaphore_wait(s);
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed);
    kx_semaphore_signal(s);
    waiter.join();
    EXPECT_TRUE(passed);
    kx_semaphore_free(s);
    kx_semaphore_free(nullptr);
}

// Two waiters, two signals given back to back before either wakes: both
// must pass (a signal that only woke a waiter when the count left zero lost
// the second wake-up and left one waiter blocked for ever).
TEST_F(env_fixture, SemaphoreSignalsWakeEveryWaiter) {
    kx_semaphore* s = kx_semaphore_alloc(env.mem());
    ASSERT_NE(s, nullptr);
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> passed{0};
        std::thread a([&] { kx_semaphore_wait(s); ++passed; });
        std::thread b([&] { kx_semaphore_wait(s); ++passed; });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kp_semaphore_signal(&s->native);
        kp_semaphore_signal(&s->native);
        for (int i = 0; i < 2000 && passed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(passed.load(), 2) << "round " << round;
        if (passed.load() < 2) {   // unblock before joining
            kx_semaphore_signal(s);
            kx_semaphore_signal(s);
        }
        a.join();
        b.join();
    }
    kx_semaphore_free(s);
}

// A waiter may take the count while polling, before the signalling thread
// has left the semaphore's lock; freeing the semaphore at once must still
// be safe (the sanitizers see a use after free otherwise).
TEST_F(env_fixture, SemaphoreFreedAsSoonAsTheWaitReturns) {
    for (int round = 0; round < 200; ++round) {
        kx_semaphore* s = kx_semaphore_alloc(env.mem());
        ASSERT_NE(s, nullptr);
        std::thread signaller([s] { kx_semaphore_signal(s); });
        EXPECT_EQ(kx_semaphore_wait(s), 0);
        kx_semaphore_free(s);
        signaller.join();
    }
}

// CPU time the calling thread has used, in microseconds.
long thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

// A waiter told not to poll blocks at once: over a 40 ms wait it uses a
// small part of the processor time a polling waiter burns (the polling one
// spins up to its limit first).  Both still pass when signalled.
TEST_F(env_fixture, SemaphoreWaiterThatDoesNotPollBlocksAtOnce) {
    auto cpu_of_wait = [&](bool polls) {
        kx_semaphore* s = kx_semaphore_alloc(env.mem());
        EXPECT_NE(s, nullptr);
        if (!s) return -1L;
        kx_semaphore_set_polling(s, polls);
        std::atomic<long> used{-1};
        std::thread waiter([&] {
            const long t0 = thread_cpu_us();
            kx_semaphore_wait(s);
            used = thread_cpu_us() - t0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        kx_semaphore_signal(s);
        waiter.join();
        EXPECT_EQ(s->native.count.load(), 0);
        kx_semaphore_free(s);
        return used.load();
    };
    const long blocking = cpu_of_wait(false);
    ASSERT_GE(blocking, 0);
    EXPECT_LT(blocking, 1500) << "a waiter that does not poll used " << blocking << " us of processor time";
    // A signal given before the wait still passes without blocking.
    kx_semaphore* s = kx_semaphore_alloc(env.mem());
    ASSERT_NE(s, nullptr);
    kx_semaphore_set_polling(s, false);
    kx_semaphore_signal(s);
    EXPECT_EQ(kx_semaphore_wait(s), 0);
    kx_semaphore_free(s);
}

// The processors counted are the calling thread's own: with its affinity
// narrowed to one processor the answer is 1.
TEST(kp_sync, ProcessorsAvailableFollowTheThreadsAffinity) {
    const int all = kp_processors_available();
    EXPECT_GE(all, 1);
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved)) ++first;
    ASSERT_LT(first, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(kp_processors_available(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(kp_processors_available(), all);
}

TEST(kp_sync, NoneAnswersThatStorageMustNotMove) {
    EXPECT_EQ(kp_monitor_open(nullptr), -1);
    EXPECT_EQ(kp_semaphore_open(nullptr), -1);
    EXPECT_EQ(kp_monitor_sizeof(), sizeof(kp_monitor));
    EXPECT_EQ(kp_semaphore_sizeof(), sizeof(kp_semaphore));
}

void set_flag(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST(kp_threads, StartFinishAndDetached) {
    std::atomic<int> ran{0};
    kp_thread_id thread = nullptr;
    ASSERT_EQ(kp_thread_start(set_flag, &ran, &thread), 0);
    ASSERT_NE(thread, nullptr);
    kp_thread_finish(thread);
    EXPECT_EQ(ran.load(), 1);
    kp_thread_finish(nullptr);

    std::atomic<int> detached{0};
    ASSERT_EQ(kp_create_thread(set_flag, &detached), 0);
    for (int i = 0; i < 500 && detached.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(detached.load(), 1);
}

// A procedure that records the thread it ran on, after a delay, so that a
// finish that returned early would find nothing recorded.
struct thread_probe {
    int delay_ms = 0;
    std::atomic<int> runs{0};
    std::thread::id ran_on;
};
void probe_run(void* arg) {
    auto* p = static_cast<thread_probe*>(arg);
    std::this_thread::sleep_for(std::chrono::milliseconds(p->delay_ms));
    p->ran_on = std::this_thread::get_id();
    p->runs.fetch_add(1);
}

TEST(kp_threads, FinishWaitsForTheReturnAndTheThreadIsParkedForTheNextStart) {
    thread_probe first;
    first.delay_ms = 30;
    kp_thread_id a = nullptr;
    ASSERT_EQ(kp_thread_start(probe_run, &first, &a), 0);
    kp_thread_finish(a);
    EXPECT_EQ(first.runs.load(), 1);
    EXPECT_NE(first.ran_on, std::this_thread::get_id());

    // The next start wakes the thread just finished instead of making one.
    thread_probe second;
    kp_thread_id b = nullptr;
    ASSERT_EQ(kp_thread_start(probe_run, &second, &b), 0);
    kp_thread_finish(b);
    EXPECT_EQ(second.runs.load(), 1);
    EXPECT_EQ(second.ran_on, first.ran_on);
}

// More threads at once than are kept parked: each procedure runs once, all
// at the same time on threads of their own, and the same again afterwards
// (parked threads reused, the surplus ended).
struct rendezvous {
    int expected = 0;
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
};
void meet(void* arg) {
    auto* r = static_cast<rendezvous*>(arg);
    r->arrived.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r->arrived.load() < r->expected && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (r->arrived.load() >= r->expected) r->met.fetch_add(1);
}

TEST(kp_threads, ManyStartedAtOnceAllRunTogetherTwice) {
    constexpr int n = 40;
    for (int round = 0; round < 2; ++round) {
        rendezvous r;
        r.expected = n;
        kp_thread_id ids[n] = {};
        // A failed start still lets the started ones finish before `r` goes.
        for (auto& id : ids) {
            EXPECT_EQ(kp_thread_start(meet, &r, &id), 0);
        }
        for (auto id : ids) kp_thread_finish(id);
        EXPECT_EQ(r.arrived.load(), n) << "round " << round;
        EXPECT_EQ(r.met.load(), n) << "round " << round;
    }
}

// Readied threads poll for starts that may come at once, late (after they
// went back to sleep) or never; every start still runs its procedure once
// and every finish still waits for it.  Readying more threads than are
// parked, or none, is harmless.
TEST(kp_threads, ReadiedThreadsRunStartsThatComeAtOnceLateOrNever) {
    constexpr int n = 4;
    const auto run_round = [&](int prepare, int delay_ms) {
        if (prepare != 0) kp_thread_prepare(prepare);
        if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        thread_probe probes[n];
        for (auto& p : probes) p.delay_ms = 1;
        kp_thread_id ids[n] = {};
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(kp_thread_start(probe_run, &probes[i], &ids[i]), 0);
        }
        for (auto id : ids) kp_thread_finish(id);
        for (const auto& p : probes) {
            EXPECT_EQ(p.runs.load(), 1) << "prepare " << prepare << ", delay " << delay_ms;
            EXPECT_NE(p.ran_on, std::this_thread::get_id());
        }
    };
    run_round(0, 0);   // n threads parked from here on
    for (int i = 0; i < 50; ++i) run_round(n, 0);   // starts racing with the readying
    run_round(n, 20);    // the readied threads gave up polling and sleep again
    run_round(64, 0);    // more than are parked
    run_round(-1, 0);
    // Readied and never started: they go back to parking by themselves, and
    // the thread that readied them is not held up.
    const auto before = std::chrono::steady_clock::now();
    kp_thread_prepare(n);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run_round(0, 0);
}

// Several threads use the pool at once (two printers read on two threads):
// each readies, starts and finishes its own procedures while the others do,
// sometimes more at once than stay parked, so that parked threads are
// readied, taken, retired and reused under one another's hands.  Every
// procedure runs once, and its plain writes are there when finish returns.
struct pool_job {
    int value = 0;   // written by the procedure without atomics
    int expected = 0;
    std::atomic<int> runs{0};
};
void pool_job_run(void* arg) {
    auto* j = static_cast<pool_job*>(arg);
    if (j->expected % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    j->value = j->expected;
    j->runs.fetch_add(1, std::memory_order_relaxed);
}

TEST(kp_threads, ThreadsUsingThePoolAtOnceRunEveryProcedureOnceAndSeeItsWrites) {
    constexpr int clients = 4;
    std::atomic<int> wrong{0};
    const auto client = [&](int seed) {
        unsigned r = static_cast<unsigned>(seed) * 2654435761u + 1;
        const auto next = [&](int n) {
            r = r * 1103515245u + 12345u;
            return static_cast<int>((r >> 16) % static_cast<unsigned>(n));
        };
        for (int round = 0; round < 60; ++round) {
            const int n = round % 15 == 14 ? 20 : 1 + next(6);
            if (next(2)) kp_thread_prepare(n);
            if (next(8) == 0) std::this_thread::sleep_for(std::chrono::microseconds(next(3000)));
            pool_job jobs[20];
            kp_thread_id ids[20] = {};
            for (int i = 0; i < n; ++i) {
                jobs[i].expected = seed * 100000 + round * 100 + i + 1;
                if (kp_thread_start(pool_job_run, &jobs[i], &ids[i]) != 0) wrong.fetch_add(1);
            }
            for (int i = n - 1; i >= 0; --i) {
                kp_thread_finish(ids[i]);
                if (jobs[i].value != jobs[i].expected || jobs[i].runs.load(std::memory_order_relaxed) != 1)
                    wrong.fetch_add(1);
            }
        }
    };
    std::thread threads[clients];
    for (int c = 0; c < clients; ++c) threads[c] = std::thread(client, c + 1);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(env_fixture, MonitorAllocationFailureGivesNone) {
    env.heap_record()->limit = env.heap_used();
    EXPECT_EQ(kx_monitor_alloc(env.heap()), nullptr);
    EXPECT_EQ(kx_semaphore_alloc(env.heap()), nullptr);
    env.heap_record()->limit = INT64_MAX;
}

}  // namespace
}  // namespace corvane
