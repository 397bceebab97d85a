// Threads, monitors and semaphores over POSIX threads.
#include "base/core/sync.h"

#include <cstdlib>
#include <new>

#include "base/memory/memory.h"

namespace corvane {

namespace {

// Each thread's token is the address of its own thread-local byte: unique
// among live threads and never null, whatever pthread_t is.
thread_local char thread_token;
const void* self_token() { return &thread_token; }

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
    // the thread waits (finished or parked); retire: the thread is to end.
    enum : int { given, returned, retire } state;
    pooled_thread* next_parked;
};

constexpr int max_parked = 32;
pthread_mutex_t parked_lock = PTHREAD_MUTEX_INITIALIZER;
pooled_thread* parked_threads = nullptr;
int parked_count = 0;

void* pooled_thread_main(void* p) {
    auto* t = static_cast<pooled_thread*>(p);
    pthread_mutex_lock(&t->mutex);
    for (;;) {
        while (t->state == pooled_thread::returned) pthread_cond_wait(&t->cond, &t->mutex);
        if (t->state == pooled_thread::retire) break;
        const kp_thread_proc procedure = t->procedure;
        void* const argument = t->argument;
        pthread_mutex_unlock(&t->mutex);
        procedure(argument);
        pthread_mutex_lock(&t->mutex);
        t->state = pooled_thread::returned;
        pthread_cond_broadcast(&t->cond);
    }
    pthread_mutex_unlock(&t->mutex);
    // Nobody refers to a retired record any more.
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
    auto* t = static_cast<pooled_thread*>(std::malloc(sizeof(pooled_thread)));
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
    t->state = pooled_thread::given;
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
    semaphore->count = 0;
    if (pthread_mutex_init(&semaphore->mutex, nullptr) != 0) return -12;
    if (pthread_cond_init(&semaphore->cond, nullptr) != 0) {
        pthread_mutex_destroy(&semaphore->mutex);
        return -12;
    }
    return 0;
}

int kp_semaphore_signal(kp_semaphore* semaphore) {
    if (pthread_mutex_lock(&semaphore->mutex) != 0) return -12;
    int code = 0;
    // Every signal wakes a waiter: with several waiting, two signals in a row
    // must release two of them even before the first has woken.
    ++semaphore->count;
    if (pthread_cond_signal(&semaphore->cond) != 0) code = -12;
    pthread_mutex_unlock(&semaphore->mutex);
    return code;
}

int kp_semaphore_wait(kp_semaphore* semaphore) {
    if (pthread_mutex_lock(&semaphore->mutex) != 0) return -12;
    while (semaphore->count == 0) {
        if (pthread_cond_wait(&semaphore->cond, &semaphore->mutex) != 0) {
            pthread_mutex_unlock(&semaphore->mutex);
            return -12;
        }
    }
    --semaphore->count;
    pthread_mutex_unlock(&semaphore->mutex);
    return 0;
}

int kp_semaphore_close(kp_semaphore* semaphore) {
    const int c = pthread_cond_destroy(&semaphore->cond);
    const int m = pthread_mutex_destroy(&semaphore->mutex);
    return (c == 0 && m == 0) ? 0 : -12;
}

int kp_thread_start(kp_thread_proc procedure, void* argument, kp_thread_id* thread) {
    if (thread) *thread = nullptr;
    int code = 0;
    pooled_thread* t = take_parked_thread();
    if (t) {
        pthread_mutex_lock(&t->mutex);
        t->procedure = procedure;
        t->argument = argument;
        t->state = pooled_thread::given;
        pthread_cond_broadcast(&t->cond);
        pthread_mutex_unlock(&t->mutex);
    } else {
        t = new_pooled_thread(procedure, argument, &code);
        if (!t) return code;
    }
    if (thread) *thread = t;
    return 0;
}

int kp_create_thread(kp_thread_proc procedure, void* argument) {
    return start_thread(procedure, argument, true, nullptr);
}

void kp_thread_finish(kp_thread_id thread) {
    if (!thread) return;
    auto* t = static_cast<pooled_thread*>(thread);
    pthread_mutex_lock(&t->mutex);
    while (t->state != pooled_thread::returned) pthread_cond_wait(&t->cond, &t->mutex);
    pthread_mutex_unlock(&t->mutex);
    // Park it, or end it when enough are parked.
    pthread_mutex_lock(&parked_lock);
    const bool park = parked_count < max_parked;
    if (park) {
        t->next_parked = parked_threads;
        parked_threads = t;
        ++parked_count;
    }
    pthread_mutex_unlock(&parked_lock);
    if (!park) {
        pthread_mutex_lock(&t->mutex);
        t->state = pooled_thread::retire;
        pthread_cond_broadcast(&t->cond);
        pthread_mutex_unlock(&t->mutex);
    }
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
