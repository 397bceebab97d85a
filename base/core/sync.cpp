// Threads, monitors and semaphores over POSIX threads.
#include "base/core/sync.h"

#include <cstdlib>
#include <cstring>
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
    static_assert(sizeof(pthread_t) <= sizeof(kp_thread_id));
    pthread_t handle{};
    const int code = start_thread(procedure, argument, false, &handle);
    if (thread) {
        *thread = nullptr;
        if (code == 0) std::memcpy(thread, &handle, sizeof handle);
    }
    return code;
}

int kp_create_thread(kp_thread_proc procedure, void* argument) {
    return start_thread(procedure, argument, true, nullptr);
}

void kp_thread_finish(kp_thread_id thread) {
    if (!thread) return;
    pthread_t handle;
    std::memcpy(&handle, &thread, sizeof handle);
    pthread_join(handle, nullptr);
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
