// Threads, monitors and semaphores over POSIX threads.
#include "base/core/sync.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/memory/memory.h"

namespace corvane {

namespace {

// Each thread's token is the address of its own thread-local byte: unique
// among live threads and never null, whatever pthread_t is.
thread_local char thread_token;
const void* self_token() { return &thread_token; }

// ---- Spinning before blocking ------------------------------------------------
//
// A thread blocked on a condition variable gives its processor back; on a
// virtual machine an idle processor is halted, and waking the thread again
// costs an interrupt to another processor and a reschedule: measured at
// 50-300 us here, against a band rendered in a few hundred.  A wait that
// is likely to end soon therefore first polls: a short burst with the
// processor's pause hint, then yielding the processor (to anything else
// runnable) until the budget is spent, and only then blocks.

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How long a wait polls before it blocks, adapted to the waits seen: a
// budget doubles (up to its maximum) after a wait that polling ended; after
// one that blocked, it becomes twice the whole wait when polling that long
// would have ended it, and halves (down to a floor) when even the maximum
// would not have (a worker parked between pages).  Band rendering waits on
// both sides: the main thread for a worker's band, a parked worker for the
// main thread to take its band and restart it.  With bands of uneven cost
// either wait often lasts a band or more (1-2 ms for a 24-bit band of a
// 600-dpi page), and a thread that slept through it adds a wake (50-300 us,
// plus tens of microseconds to the thread that wakes it) to the hand-over:
// so both poll for up to 4 ms.  A busy machine ends the polling at once
// (see spin_until).
constexpr int max_wait_spin_us = 4000;
constexpr int max_park_spin_us = 4000;
constexpr int min_spin_us = 16;

// A wait that polls first, then blocks: poll() polls within the budget and
// adapts it when polling ended the wait; blocked() adapts it once the
// blocking wait that followed has ended.
class adaptive_wait {
public:
    adaptive_wait(std::atomic<int>& spin_us, int max_us)
        : spin_us_(spin_us), max_us_(max_us), us_(spin_us.load(std::memory_order_relaxed)) {}
    template <class Ready>
    bool poll(Ready ready);
    void blocked() {
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start_)
                                .count();
        const int next = waited <= max_us_ ? static_cast<int>(std::min<std::int64_t>(max_us_, waited * 2))
                                           : us_ / 2;
        spin_us_.store(std::max(min_spin_us, next), std::memory_order_relaxed);
    }

private:
    std::atomic<int>& spin_us_;
    int max_us_;
    int us_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A yield that returns later than this ran something else meanwhile.
constexpr auto busy_machine_yield = std::chrono::microseconds(30);

// Polls `ready` for at most the budget: true as soon as it holds, false
// when the budget ran out (the caller then blocks).
template <class Ready>
bool spin_until(Ready ready, int budget_us) {
    for (int i = 0; i < 64; ++i) {
        if (ready()) return true;
        cpu_relax();
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(budget_us);
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        const auto before = std::chrono::steady_clock::now();
        if (before >= give_up) return ready();
        sched_yield();
        // A yield that gave the processor away for a while shows that other
        // work wants it: polling would take it from that work (the render
        // threads among it), so the wait blocks instead.
        if (std::chrono::steady_clock::now() - before > busy_machine_yield) return ready();
    }
}

template <class Ready>
bool adaptive_wait::poll(Ready ready) {
    if (!spin_until(ready, us_)) return false;
    spin_us_.store(std::min(max_us_, std::max(min_spin_us, us_) * 2), std::memory_order_relaxed);
    return true;
}

struct thread_start_record {
    kp_thread_proc procedure;
    void* argument;
};

void* thread_trampoline(void* p) {
    thread_start_record record = *static_cast<thread_start_record*>(p);
    std::free(p);   // the record belongs to the new thread
    record.procedure(record.argument);
    return nullptr;
}

int start_thread(kp_thread_proc procedure, void* argument, bool detached, pthread_t* handle) {
    // The platform layer uses the C allocator: the record may outlive any
    // memory manager the caller has.
    auto* record = static_cast<thread_start_record*>(std::malloc(sizeof(thread_start_record)));
    if (!record) return -25;
    record->procedure = procedure;
    record->argument = argument;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::free(record);
        return -12;
    }
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, thread_trampoline, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(record);
        return -12;
    }
    if (handle) *handle = thread;
    return 0;
}

// ---- Joinable threads: parked and reused ------------------------------------
//
// A joinable thread is a platform thread given one procedure.  When the
// procedure returns, the thread is not ended: kp_thread_finish waits for
// the return and parks the thread, and the next kp_thread_start hands it a
// new procedure.  Starting a fresh thread costs its creation and, on a busy
// machine, a wait for its first time slice (often milliseconds); waking a
// parked one costs a signal.  Band rendering starts one per band.
//
// Records come from the C allocator and are never freed while their thread
// lives: the thread waits on the record's condition.  At most
// `max_parked` threads stay parked; a thread finished beyond that ends.

struct pooled_thread {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    kp_thread_proc procedure;
    void* argument;
    // given: the procedure is to run or running; returned: it returned and
    // the thread waits (finished or parked); ready: parked and told that a
    // start is coming, for which it polls; retire: the thread is to end.
    // Written under the mutex; read without it by a spinning waiter.
    enum : int { given, returned, ready, retire };
    std::atomic<int> state;
    int sleepers;   // threads blocked on cond (under mutex)
    // Parked threads this one readies in turn once it is readied itself
    // (written with the state `ready`, under the mutex).
    int to_ready;
    // Threads about to wake this one without holding parked_lock: the
    // record outlives them (see ready_some).
    std::atomic<int> pins;
    // Polling budgets (us): the thread's own while parked, and a finish's.
    std::atomic<int> park_spin_us;
    std::atomic<int> finish_spin_us;
    pooled_thread* next_parked;
};

// Sets t's state and wakes whoever sleeps on it.  The release store makes
// everything written before it (the procedure and its argument, or the
// procedure's own writes) visible to a waiter that reads the state.
void set_state(pooled_thread* t, int state) {
    pthread_mutex_lock(&t->mutex);
    t->state.store(state, std::memory_order_release);
    if (t->sleepers) pthread_cond_broadcast(&t->cond);
    pthread_mutex_unlock(&t->mutex);
}

// Blocks until done(state) holds; the state seen.
template <class Done>
int block_until(pooled_thread* t, Done done) {
    pthread_mutex_lock(&t->mutex);
    int seen;
    while (!done(seen = t->state.load(std::memory_order_acquire))) {
        ++t->sleepers;
        pthread_cond_wait(&t->cond, &t->mutex);
        --t->sleepers;
    }
    pthread_mutex_unlock(&t->mutex);
    return seen;
}

// Waits until done(state) holds, polling first; the state seen.
template <class Done>
int wait_state(pooled_thread* t, Done done, std::atomic<int>& spin_us, int max_us) {
    int seen = t->state.load(std::memory_order_acquire);
    const auto ready = [&] { return done(seen = t->state.load(std::memory_order_acquire)); };
    if (done(seen)) return seen;
    adaptive_wait wait(spin_us, max_us);
    if (wait.poll(ready)) return seen;
    seen = block_until(t, done);
    wait.blocked();
    return seen;
}

constexpr int max_parked = 32;
pthread_mutex_t parked_lock = PTHREAD_MUTEX_INITIALIZER;
pooled_thread* parked_threads = nullptr;
int parked_count = 0;

// ---- Readying parked threads ---------------------------------------------------
//
// A parked thread that has slept since the last band of the last page
// takes 50-200 us to run again once woken, and the wake itself costs the
// waker tens of microseconds: band rendering would pay both for each of its
// workers when a page starts.  kp_thread_prepare readies parked threads
// before the starts come (while the band list is still being closed): each
// readied thread polls for its start for a while.  The caller wakes one
// thread; that one wakes the others.

// How long a readied thread polls for its start before it sleeps again.
constexpr int ready_spin_us = 2000;

// Readies up to n parked threads other than `self`, the first of which is
// to ready `more` others in turn.  Threads are marked under parked_lock and
// woken after it is released (a wake is slow, and starts take parked_lock):
// a pin keeps each record alive meanwhile, should its thread be started,
// finished and ended in between.
void ready_some(const pooled_thread* self, int n, int more) {
    pooled_thread* marked[8];
    int count = 0;
    pthread_mutex_lock(&parked_lock);
    for (pooled_thread* t = parked_threads; t && count < n && count < 8; t = t->next_parked) {
        if (t == self) continue;
        pthread_mutex_lock(&t->mutex);
        const bool parked = t->state.load(std::memory_order_relaxed) == pooled_thread::returned;
        if (parked) {
            t->to_ready = count == 0 ? more : 0;
            t->state.store(pooled_thread::ready, std::memory_order_release);
            t->pins.fetch_add(1, std::memory_order_relaxed);
            marked[count++] = t;
        }
        pthread_mutex_unlock(&t->mutex);
    }
    pthread_mutex_unlock(&parked_lock);
    for (int i = 0; i < count; ++i) {
        pooled_thread* t = marked[i];
        pthread_mutex_lock(&t->mutex);
        if (t->sleepers) pthread_cond_broadcast(&t->cond);
        pthread_mutex_unlock(&t->mutex);
        t->pins.fetch_sub(1, std::memory_order_release);
    }
}

// A readied thread readies the others it was asked to, then polls for its
// start; when none comes in time it goes back to parking.  The state seen
// last.
int poll_when_ready(pooled_thread* t) {
    const int more = t->to_ready;   // written before the state `ready`
    if (more > 0) ready_some(t, more, 0);
    int seen = pooled_thread::ready;
    const auto started = [&] { return (seen = t->state.load(std::memory_order_acquire)) != pooled_thread::ready; };
    if (spin_until(started, ready_spin_us)) return seen;
    pthread_mutex_lock(&t->mutex);
    if (t->state.load(std::memory_order_relaxed) == pooled_thread::ready)
        t->state.store(pooled_thread::returned, std::memory_order_relaxed);
    seen = t->state.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&t->mutex);
    return seen;
}

void* pooled_thread_main(void* p) {
    auto* t = static_cast<pooled_thread*>(p);
    const auto not_parked = [](int s) { return s != pooled_thread::returned; };
    for (;;) {
        // A parked thread polls for a while: band rendering restarts it as
        // soon as the main thread has taken its band.
        int state = wait_state(t, not_parked, t->park_spin_us, max_park_spin_us);
        // Readied and not started in time: it sleeps until woken again.
        while (state == pooled_thread::ready && (state = poll_when_ready(t)) == pooled_thread::returned)
            state = block_until(t, not_parked);
        if (state == pooled_thread::retire) break;
        t->procedure(t->argument);
        set_state(t, pooled_thread::returned);
    }
    // The retiring finish may still be inside set_state (the state was seen
    // without the lock): once the mutex has been held here, it is out.  A
    // thread that readied this one may still be about to wake it: its pin
    // goes once it is done.  Then nobody refers to the record any more.
    pthread_mutex_lock(&t->mutex);
    pthread_mutex_unlock(&t->mutex);
    while (t->pins.load(std::memory_order_acquire) != 0) sched_yield();
    pthread_cond_destroy(&t->cond);
    pthread_mutex_destroy(&t->mutex);
    std::free(t);
    return nullptr;
}

pooled_thread* take_parked_thread() {
    pthread_mutex_lock(&parked_lock);
    pooled_thread* t = parked_threads;
    if (t) {
        parked_threads = t->next_parked;
        t->next_parked = nullptr;
        --parked_count;
    }
    pthread_mutex_unlock(&parked_lock);
    return t;
}

// A new thread already given `procedure`: the record, or none with the
// code in *code.
pooled_thread* new_pooled_thread(kp_thread_proc procedure, void* argument, int* code) {
    void* storage = std::malloc(sizeof(pooled_thread));
    auto* t = storage ? ::new (storage) pooled_thread : nullptr;
    if (!t) {
        *code = -25;
        return nullptr;
    }
    if (pthread_mutex_init(&t->mutex, nullptr) != 0) {
        std::free(t);
        *code = -12;
        return nullptr;
    }
    if (pthread_cond_init(&t->cond, nullptr) != 0) {
        pthread_mutex_destroy(&t->mutex);
        std::free(t);
        *code = -12;
        return nullptr;
    }
    t->procedure = procedure;
    t->argument = argument;
    t->state.store(pooled_thread::given, std::memory_order_relaxed);
    t->sleepers = 0;
    t->to_ready = 0;
    t->pins.store(0, std::memory_order_relaxed);
    t->park_spin_us.store(max_park_spin_us, std::memory_order_relaxed);
    t->finish_spin_us.store(max_wait_spin_us, std::memory_order_relaxed);
    t->next_parked = nullptr;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        rc = pthread_create(&thread, &attr, pooled_thread_main, t);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        pthread_cond_destroy(&t->cond);
        pthread_mutex_destroy(&t->mutex);
        std::free(t);
        *code = -12;
        return nullptr;
    }
    return t;
}

}  // namespace

unsigned kp_monitor_sizeof() { return sizeof(kp_monitor); }
unsigned kp_semaphore_sizeof() { return sizeof(kp_semaphore); }

int kp_monitor_open(kp_monitor* monitor) {
    // None asks whether monitors may move: they may not.
    if (!monitor) return -1;
    ::new (monitor) kp_monitor;
    monitor->owner.store(nullptr);
    if (pthread_mutex_init(&monitor->mutex, nullptr) != 0) return -12;
    return 0;
}

int kp_monitor_enter(kp_monitor* monitor) {
    // Only the owner itself can have stored its own token, so reading it
    // without the lock is safe.  Re-entry is not counted.
    if (monitor->owner.load(std::memory_order_relaxed) == self_token()) return 0;
    if (pthread_mutex_lock(&monitor->mutex) != 0) return -12;
    monitor->owner.store(self_token(), std::memory_order_relaxed);
    return 0;
}

int kp_monitor_leave(kp_monitor* monitor) {
    monitor->owner.store(nullptr, std::memory_order_relaxed);
    return pthread_mutex_unlock(&monitor->mutex) == 0 ? 0 : -12;
}

int kp_monitor_close(kp_monitor* monitor) { return pthread_mutex_destroy(&monitor->mutex) == 0 ? 0 : -12; }

int kp_semaphore_open(kp_semaphore* semaphore) {
    if (!semaphore) return -1;
    semaphore->count.store(0, std::memory_order_relaxed);
    semaphore->sleepers = 0;
    semaphore->spin_us.store(max_wait_spin_us, std::memory_order_relaxed);
    semaphore->polls.store(true, std::memory_order_relaxed);
    if (pthread_mutex_init(&semaphore->mutex, nullptr) != 0) return -12;
    if (pthread_cond_init(&semaphore->cond, nullptr) != 0) {
        pthread_mutex_destroy(&semaphore->mutex);
        return -12;
    }
    return 0;
}

namespace {

// Takes one from the count when it is above zero.
bool semaphore_take(kp_semaphore* semaphore) {
    int count = semaphore->count.load(std::memory_order_relaxed);
    while (count > 0) {
        if (semaphore->count.compare_exchange_weak(count, count - 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed))
            return true;
    }
    return false;
}

}  // namespace

int kp_semaphore_signal(kp_semaphore* semaphore) {
    if (pthread_mutex_lock(&semaphore->mutex) != 0) return -12;
    int code = 0;
    semaphore->count.fetch_add(1, std::memory_order_release);
    // Every signal wakes a sleeping waiter: with several asleep, two signals
    // in a row must release two of them even before the first has woken.
    if (semaphore->sleepers > 0 && pthread_cond_signal(&semaphore->cond) != 0) code = -12;
    pthread_mutex_unlock(&semaphore->mutex);
    return code;
}

int kp_semaphore_wait(kp_semaphore* semaphore) {
    const bool polls = semaphore->polls.load(std::memory_order_relaxed);
    adaptive_wait wait(semaphore->spin_us, max_wait_spin_us);
    if (polls ? wait.poll([&] { return semaphore_take(semaphore); }) : semaphore_take(semaphore)) return 0;
    if (pthread_mutex_lock(&semaphore->mutex) != 0) return -12;
    while (!semaphore_take(semaphore)) {
        ++semaphore->sleepers;
        const int rc = pthread_cond_wait(&semaphore->cond, &semaphore->mutex);
        --semaphore->sleepers;
        if (rc != 0) {
            pthread_mutex_unlock(&semaphore->mutex);
            return -12;
        }
    }
    pthread_mutex_unlock(&semaphore->mutex);
    if (polls) wait.blocked();
    return 0;
}

void kp_semaphore_set_polling(kp_semaphore* semaphore, bool polls) {
    semaphore->polls.store(polls, std::memory_order_relaxed);
}

int kp_processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, 1 << 16)) : 1;
}

int kp_semaphore_close(kp_semaphore* semaphore) {
    // A waiter that took the count while spinning may return (and its
    // caller close the semaphore) before the signal has left the mutex.
    pthread_mutex_lock(&semaphore->mutex);
    pthread_mutex_unlock(&semaphore->mutex);
    const int c = pthread_cond_destroy(&semaphore->cond);
    const int m = pthread_mutex_destroy(&semaphore->mutex);
    return (c == 0 && m == 0) ? 0 : -12;
}

int kp_thread_start(kp_thread_proc procedure, void* argument, kp_thread_id* thread) {
    if (thread) *thread = nullptr;
    int code = 0;
    pooled_thread* t = take_parked_thread();
    if (t) {
        // The thread reads these once it sees the state `given`.
        t->procedure = procedure;
        t->argument = argument;
        set_state(t, pooled_thread::given);
    } else {
        t = new_pooled_thread(procedure, argument, &code);
        if (!t) return code;
    }
    if (thread) *thread = t;
    return 0;
}

void kp_thread_prepare(int count) {
    if (count > 0) ready_some(nullptr, 1, count - 1);
}

int kp_create_thread(kp_thread_proc procedure, void* argument) {
    return start_thread(procedure, argument, true, nullptr);
}

void kp_thread_finish(kp_thread_id thread) {
    if (!thread) return;
    auto* t = static_cast<pooled_thread*>(thread);
    wait_state(t, [](int s) { return s == pooled_thread::returned; }, t->finish_spin_us, max_wait_spin_us);
    // Park it, or end it when enough are parked.
    pthread_mutex_lock(&parked_lock);
    const bool park = parked_count < max_parked;
    if (park) {
        t->next_parked = parked_threads;
        parked_threads = t;
        ++parked_count;
    }
    pthread_mutex_unlock(&parked_lock);
    if (!park) set_state(t, pooled_thread::retire);
}

// ---- Monitors and semaphores in a memory manager --------------------------

static_assert(sizeof(kx_monitor) == sizeof(kq_memory_t*) + sizeof(kp_monitor));
static_assert(sizeof(kx_semaphore) == sizeof(kq_memory_t*) + sizeof(kp_semaphore));

kx_monitor* kx_monitor_alloc(kq_memory_t* memory) {
    // Immovable: kp_monitor_open(none) answers that monitors may not move.
    void* storage = kq_alloc_bytes_immovable(memory, sizeof(kq_memory_t*) + kp_monitor_sizeof(), "kx_monitor (create)");
    if (!storage) return nullptr;
    auto* monitor = ::new (storage) kx_monitor;
    monitor->memory = memory;
    if (kp_monitor_open(&monitor->native) < 0) {
        kq_free_object(memory, monitor, "kx_monitor (alloc)");
        return nullptr;
    }
    return monitor;
}

void kx_monitor_free(kx_monitor* monitor) {
    if (!monitor) return;
    kp_monitor_close(&monitor->native);
    kq_free_object(monitor->memory, monitor, "kx_monitor (free)");
}

kx_semaphore* kx_semaphore_alloc(kq_memory_t* memory) {
    void* storage =
        kq_alloc_bytes_immovable(memory, sizeof(kq_memory_t*) + kp_semaphore_sizeof(), "kx_semaphore (create)");
    if (!storage) return nullptr;
    auto* semaphore = ::new (storage) kx_semaphore;
    semaphore->memory = memory;
    if (kp_semaphore_open(&semaphore->native) < 0) {
        kq_free_object(memory, semaphore, "kx_semaphore (alloc)");
        return nullptr;
    }
    return semaphore;
}

void kx_semaphore_free(kx_semaphore* semaphore) {
    if (!semaphore) return;
    kp_semaphore_close(&semaphore->native);
    kq_free_object(semaphore->memory, semaphore, "kx_semaphore (free)");
}

}  // namespace corvane
