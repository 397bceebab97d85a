// Threads, monitors and semaphores.
//
// The kp_ procedures work on caller-provided storage of the size they report
// (kp_monitor_sizeof, kp_semaphore_sizeof); that storage must not move while
// open, so it is allocated immovable.  kx_monitor and kx_semaphore allocate
// the storage from a memory manager.
//
// A monitor is a mutual-exclusion lock that its owner may enter again without
// blocking; re-entry is not counted, so the first leave releases it.  Callers
// leave exactly once per outermost enter.
//
// Waits (a semaphore's, a finish's, a parked thread's) poll for a short while
// before they block: on a virtual machine a sleeping thread takes from tens
// to hundreds of microseconds to wake, which band rendering would pay twice a
// band.  How long they poll adapts to the waits seen, and a busy machine
// (a yield that lets other work run) ends the polling at once.
#pragma once

#include <pthread.h>

#include <atomic>

namespace corvane {

struct kq_memory_t;

struct kp_monitor {
    pthread_mutex_t mutex;
    std::atomic<const void*> owner;   // token of the owning thread, none when free
};

struct kp_semaphore {
    std::atomic<int> count;   // taken without the lock by a waiter that spins
    int sleepers;             // waiters blocked on cond (under mutex)
    std::atomic<int> spin_us; // how long a waiter polls before it blocks
    std::atomic<bool> polls;  // false: a waiter blocks at once
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

unsigned kp_monitor_sizeof();
unsigned kp_semaphore_sizeof();

// 0, -12 when the mutex cannot be made, -1 for none.
int kp_monitor_open(kp_monitor* monitor);
int kp_monitor_enter(kp_monitor* monitor);   // 0 or -12; 0 at once for the owner
int kp_monitor_leave(kp_monitor* monitor);   // 0 or -12
int kp_monitor_close(kp_monitor* monitor);   // 0 or -12

int kp_semaphore_open(kp_semaphore* semaphore);    // 0, -12, -1 for none
int kp_semaphore_signal(kp_semaphore* semaphore);  // 0 or -12
int kp_semaphore_wait(kp_semaphore* semaphore);    // 0 or -12
int kp_semaphore_close(kp_semaphore* semaphore);   // 0 or -12
// Whether a waiter polls before it blocks (it does when opened).  A waiter
// whose processor other threads need (more threads busy than processors)
// should not: its polling takes time from the very threads it waits for.
void kp_semaphore_set_polling(kp_semaphore* semaphore, bool polls);

// The processors this thread may run on (its affinity), at least 1.
int kp_processors_available();

// Threads: a procedure and one argument.
using kp_thread_proc = void (*)(void* argument);
using kp_thread_id = void*;   // handle of a joinable thread

// Joinable thread: 0, -25 when the start record cannot be allocated, -12 when
// the thread cannot be created (*thread set to none).  The procedure runs on
// a thread parked by an earlier kp_thread_finish when there is one.
int kp_thread_start(kp_thread_proc procedure, void* argument, kp_thread_id* thread);
// Readies up to `count` parked threads for starts about to come: they poll
// for a while instead of sleeping, so that the starts find them awake (a
// sleeping thread takes long to wake).  The caller wakes one; that one wakes
// the others.  Nothing happens where no thread is parked.
void kp_thread_prepare(int count);
// Detached thread, no handle: 0, -25 or -12.
int kp_create_thread(kp_thread_proc procedure, void* argument);
// Waits for the procedure of kp_thread_start to return, then parks its
// thread for a later start (or ends it); none does nothing.
void kp_thread_finish(kp_thread_id thread);

// ---- Library monitors and semaphores in a memory manager ------------------

struct kx_monitor {
    kq_memory_t* memory;   // the manager the storage came from
    kp_monitor native;
};

struct kx_semaphore {
    kq_memory_t* memory;
    kp_semaphore native;
};

kx_monitor* kx_monitor_alloc(kq_memory_t* memory);   // none on failure
void kx_monitor_free(kx_monitor* monitor);           // none does nothing
inline int kx_monitor_enter(kx_monitor* monitor) { return kp_monitor_enter(&monitor->native); }
inline int kx_monitor_leave(kx_monitor* monitor) { return kp_monitor_leave(&monitor->native); }

kx_semaphore* kx_semaphore_alloc(kq_memory_t* memory);   // count 0; none on failure
void kx_semaphore_free(kx_semaphore* semaphore);          // none does nothing
inline int kx_semaphore_signal(kx_semaphore* s) { return kp_semaphore_signal(&s->native); }
inline int kx_semaphore_wait(kx_semaphore* s) { return kp_semaphore_wait(&s->native); }
inline void kx_semaphore_set_polling(kx_semaphore* s, bool polls) { kp_semaphore_set_polling(&s->native, polls); }

}  // namespace corvane
