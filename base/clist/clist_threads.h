// Band rendering on worker threads.
//
// With NumRenderingThreads above 0 a banded printer renders its bands ahead
// of the driver on worker threads.  Each worker owns a copy of the device
// (itself banded, with its own band buffer), a chunk allocator over a
// thread-safe memory, reader instances of the device's band files and a
// memory device over its band buffer; it renders one band and signals.  The
// main thread waits for the band a request needs, takes the worker's band
// buffer in exchange for its own (no copy), starts the worker on the band
// `workers` further in the direction of travel and copies the lines out.  A
// request out of that order drains the workers, reverses the direction and
// starts them again from the band asked for.  Any failure while setting the
// workers up leaves the page to the single-threaded reader.
#pragma once

#include <cstdint>

#include "base/core/sync.h"

namespace corvane {

struct kx_device;
struct kx_device_printer;
struct kx_get_bits_params;
struct kq_int_rect;
struct kq_memory_t;

// One worker; an array of them hangs off the band-list device's reader part
// (`render_threads`, `num_render_threads` entries).
struct band_render_worker {
    std::int32_t status;            // 0 idle, 1 band rendered, 2 busy, < 0 its last band's error
    kq_memory_t* memory;            // chunk allocator over the shared memory
    kx_semaphore* sema_this;        // signalled when the band is done
    kx_semaphore* sema_group;       // signalled just before; nothing waits on it
    kx_device_printer* cdev;        // the worker's banded copy of the device
    kx_device* bdev;                // memory device over the copy's band buffer
    std::int32_t band;              // band assigned, -1 none
    kp_thread_id thread;            // running or finished thread, none once joined
};

// Installs clist_get_bits_rect_mt once a test thread could be started and
// joined: 1, or the thread start's error (the device is left as it was).
int clist_enable_multi_thread_render(kx_device* dev);

// get_bits_rectangle of a banded printer with rendering threads.
int clist_get_bits_rect_mt(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                           kq_int_rect** unread);

// Starts worker `index` on `band`: 0, -25 or -12.
int clist_start_render_thread(kx_device* dev, int index, int band);
// The worker thread's procedure (argument: its band_render_worker).
void clist_render_thread(void* worker);

// Waits for, joins and frees every worker, gives the device its own band
// buffer back; nothing without workers.  0.
int clist_teardown_render_threads(kx_device* dev);

// Failure injection for tests: when set, called at each set-up step
// ("array", "params", "chunk", "copy", "reopen", "bdev", "semaphore",
// "start") with the worker's index (-1 outside the loop), at every later
// start of a worker in the page ("start", its index), and by each worker
// before it renders ("render", its band); a negative result is taken as that
// step's failure.  Called from worker threads for "render".
using clist_render_threads_fault_t = int (*)(const char* step, int index);
extern clist_render_threads_fault_t clist_render_threads_fault;

}  // namespace corvane
