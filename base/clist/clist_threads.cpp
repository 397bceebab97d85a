// Band rendering on worker threads: set-up on a page's first scan-line
// request, the hand-over of rendered bands, the reversal of the direction of
// travel, and the tear-down at the end of the page.
#include "base/clist/clist_threads.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/clist/clist_read.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_params.h"
#include "base/device/get_bits.h"
#include "base/devices/printer.h"
#include "base/memory/chunk.h"
#include "base/memory/locked.h"
#include "base/param/c_param_list.h"

namespace corvane {

clist_render_threads_fault_t clist_render_threads_fault = nullptr;

namespace {

int injected(const char* step, int index) {
    return clist_render_threads_fault ? std::min(clist_render_threads_fault(step, index), 0) : 0;
}

band_render_worker* workers_of(kx_device_clist* cdev) {
    return static_cast<band_render_worker*>(cdev->render_threads);
}

int band_height_of(const kx_device_clist* cdev) { return cdev->page_info.band_params.BandHeight; }

int band_raster(const kx_device* dev) {
    return static_cast<int>((static_cast<std::int64_t>(dev->color_info.depth) * dev->width + 63) / 64 * 8);
}

void test_threads(void*) {}

// Set while a worker's device copy gets its band list: threads are known to
// start (the device's own band list tested it, and workers are being set
// up), so the copy's band list skips the test thread.  Each thread that
// opens printers has its own.
thread_local bool allocating_worker_copy = false;

// Takes one worker apart as far as it was built.  `own_files` is set when
// the copy's band list is still its own, without reader instances of the
// device's band files (its band list opens no files of its own).
void undo_worker(band_render_worker& w, bool own_files) {
    kx_semaphore_free(w.sema_group);
    kx_semaphore_free(w.sema_this);
    w.sema_group = w.sema_this = nullptr;
    if (w.cdev) {
        kx_device_clist* ccdev = clist_dev(w.cdev);
        if (w.bdev) {
            // Made retained by kdev_create_buf_device; freed by its only owner.
            w.bdev->retained = 0;
            ccdev->buf_procs.destroy_buf_device(w.bdev);
            w.bdev = nullptr;
        }
        if (prn_is_banded(w.cdev)) {
            kx_clist_page_info& pi = ccdev->page_info;
            if (!own_files) {
                if (pi.cfile) pi.io_procs->fclose(pi.cfile, pi.cfname, false);
                if (pi.bfile) pi.io_procs->fclose(pi.bfile, pi.bfname, false);
                pi.cfile = pi.bfile = nullptr;
                // The files and the ICC table are the device's: the copy's
                // band list lets them be.
                ccdev->do_not_open_or_close_bandfiles = 1;
                ccdev->icc_table = nullptr;
            }
            w.cdev->bandlist_keep_files = 1;
        }
        // Frees the buffer the copy was given at allocation (pdev->buf),
        // whichever band buffer it holds after exchanges.
        if (prn_is_banded(w.cdev) || prn_as_memory(w.cdev)->bitmap) kdev_prn_free_memory(w.cdev);
        // Dropping the owner's reference frees the copy with everything it
        // holds (the device's profile included).
        kx_device_retain(w.cdev, false);
        w.cdev = nullptr;
    }
    if (w.memory) kq_memory_chunk_release(w.memory);
    w.memory = nullptr;
    w.band = -1;
    w.status = 0;
}

void release_shared(kx_device_clist* cdev, kq_memory_t* shared) {
    // Only a locked wrapper was made here; a thread-safe memory found under
    // the band-list memory is not ours.
    if (!shared || shared == cdev->bandlist_memory || shared->procs.alloc_bytes != locked_procs.alloc_bytes) return;
    auto* locked = static_cast<kq_memory_locked_t*>(shared);
    kq_memory_locked_release(locked);
    kq_free_object(cdev->bandlist_memory, locked, "clist_teardown_render_threads(locked allocator)");
}

const kx_device* find_prototype(const kx_device* dev) {
    for (int i = 0;; ++i) {
        const kx_device* proto = kq_getdevice(i);
        if (!proto) return nullptr;
        if (proto->name && dev->name && std::strcmp(proto->name, dev->name) == 0) return proto;
    }
}

// Builds and starts worker i on `band`: 0, or the failure's code (0 for a
// device copy or band device that could not be made).  On failure the
// worker is taken apart again.  `poll`: whether the page's waits for the
// worker's band poll before they block.
int setup_worker(kx_device* dev, band_render_worker& w, int i, int band, const kx_device* proto,
                 kq_c_param_list* plist, kq_memory_t* shared, int y, bool poll) {
    kx_device_clist* cdev = clist_dev(dev);
    kq_memory_t* mem = cdev->bandlist_memory;
    w = band_render_worker{};
    w.band = -1;
    int code = injected("chunk", i);
    if (code >= 0) code = kq_memory_chunk_wrap(&w.memory, shared);
    if (code < 0) {
        errprintf(mem, "chunk_wrap returned error code: %d\n", code);
        w.memory = nullptr;
        return code;
    }

    // The device copy, banded like the device.
    kx_device* copy = nullptr;
    code = injected("copy", i);
    if (code >= 0) code = kq_copydevice(&copy, proto, w.memory);
    if (code < 0 || !copy) {
        undo_worker(w, true);
        return 0;
    }
    w.cdev = prn_dev(copy);
    kx_device_printer* pdev = prn_dev(dev);
    kx_device_printer* cpdev = w.cdev;
    kx_device_fill_in_procs(copy);
    cpdev->bandlist_memory = w.memory;
    cpdev->buffer_memory = w.memory;
    copy->memory = w.memory;
    copy->PageCount = dev->PageCount;
    kq_c_param_list_read(plist);
    code = kq_putdeviceparams(copy, plist);
    // The device's output profile, shared (the interpreter made it; a copy
    // made from the prototype has none).
    rc_assign(copy->icc_profile, dev->icc_profile, "clist_setup_render_threads");
    cpdev->PageUsesTransparency = cdev->page_uses_transparency != 0;
    // How the device came to be banded (banding type) is not a parameter.
    cpdev->space_params.banding_type = pdev->space_params.banding_type;
    // The copy reads the device's band files: its band list opens none of
    // its own (which it would only close again).
    cpdev->bandlist_keep_files = 1;
    if (code >= 0) {
        allocating_worker_copy = true;
        code = kdev_prn_allocate_memory(copy, nullptr, dev->width, dev->height);
        allocating_worker_copy = false;
    }
    kx_device_clist* ccdev = clist_dev(copy);
    // The copy renders the device's bands into a buffer the device takes
    // over: it must cut its buffer and the page into bands alike.
    if (code >= 0 && (!prn_is_banded(cpdev) || cpdev->buffer_space != pdev->buffer_space ||
                      ccdev->data_size != cdev->data_size || ccdev->nbands != cdev->nbands ||
                      band_height_of(ccdev) != band_height_of(cdev) ||
                      ccdev->page_info.tile_cache_size != cdev->page_info.tile_cache_size))
        code = kq_error_rangecheck;
    if (code < 0) {
        undo_worker(w, true);
        return code;
    }

    // The copy reads the device's band files through instances of its own.
    const kx_clist_page_info& pi = cdev->page_info;
    ccdev->page_info = pi;
    ccdev->page_info.cfile = ccdev->page_info.bfile = nullptr;
    code = injected("reopen", i);
    if (code >= 0)
        code = pi.io_procs->fopen(ccdev->page_info.cfname, "r", &ccdev->page_info.cfile, w.memory, w.memory, true);
    if (code >= 0)
        code = pi.io_procs->fopen(ccdev->page_info.bfname, "r", &ccdev->page_info.bfile, w.memory, w.memory, false);
    if (code >= 0) code = clist_render_init(ccdev);
    if (code < 0) {
        undo_worker(w, false);
        return code;
    }
    ccdev->icc_table = cdev->icc_table;   // read-only from now on; the device's
    rc_assign(ccdev->icc_cache_cl, cdev->icc_cache_cl, "clist_setup_render_threads");

    // Its band device.
    code = injected("bdev", i);
    if (code >= 0)
        code = kdev_create_buf_device(cdev->buf_procs.create_buf_device, &w.bdev, copy, band * band_height_of(cdev),
                                      nullptr, w.memory,
                                      reinterpret_cast<kx_band_complexity_t*>(clist_get_band_complexity(dev, y)));
    if (code < 0) {
        w.bdev = nullptr;
        undo_worker(w, false);
        return 0;
    }
    if (injected("semaphore", i) >= 0) {
        w.sema_this = kx_semaphore_alloc(w.memory);
        w.sema_group = kx_semaphore_alloc(w.memory);
    }
    if (!w.sema_this || !w.sema_group) {
        undo_worker(w, false);
        return kq_error_vmerror;
    }
    kx_semaphore_set_polling(w.sema_this, poll);
    code = injected("start", i);
    if (code >= 0) code = clist_start_render_thread(dev, i, band);
    if (code < 0) {
        undo_worker(w, false);
        return code;
    }
    return 0;
}

// The workers for a page whose first request starts at line y.  0 with or
// without workers (the page then goes single-threaded), or the error of the
// switch to reading.
int setup_render_threads(kx_device* dev, int y) {
    kx_device_clist* cdev = clist_dev(dev);
    kx_device_printer* pdev = prn_dev(dev);
    kq_memory_t* mem = cdev->bandlist_memory;
    // Parked threads take long to wake: they are woken now, to be polling
    // for their bands by the time the band list is ready for reading.
    if (pdev->num_render_threads_requested > 0)
        kp_thread_prepare(std::min(pdev->num_render_threads_requested, cdev->nbands));
    int code = clist_close_writer_and_init_reader(cdev);
    if (code < 0) return code;
    int workers = pdev->num_render_threads_requested;
    if (kq_debug_c(':')) errprintf(mem, "%% %d rendering threads requested.\n", workers);
    workers = std::min(workers, cdev->nbands);
    const int band_height = band_height_of(cdev);
    if (workers <= 0 || band_height <= 0) return 0;

    band_render_worker* array = nullptr;
    if (injected("array", -1) >= 0)
        array = static_cast<band_render_worker*>(kq_alloc_bytes(
            mem, static_cast<std::uint32_t>(sizeof(band_render_worker) * static_cast<std::uint32_t>(workers)),
            "clist_setup_render_threads"));
    if (!array) {
        errprintf(mem, " VMerror prevented threads from starting.\n");
        return 0;
    }
    for (int i = 0; i < workers; ++i) ::new (&array[i]) band_render_worker{0, nullptr, nullptr, nullptr, nullptr, nullptr, -1, nullptr};
    cdev->render_threads = array;
    cdev->num_render_threads = workers;
    cdev->main_thread_data = cdev->data;
    cdev->thread_lookahead_direction = y < dev->height - 1 ? 1 : -1;
    const int direction = cdev->thread_lookahead_direction;

    // No workers after all (`why` is printed when set-up got to the workers).
    const auto give_up = [&](const int* why) {
        cdev->render_threads = nullptr;
        cdev->num_render_threads = 0;
        cdev->main_thread_data = nullptr;
        kq_free_object(mem, array, "clist_setup_render_threads");
        if (why) errprintf(mem, "Rendering threads not started, code=%d.\n", *why);
        return 0;
    };

    const kx_device* proto = find_prototype(dev);
    if (!proto || injected("prototype", -1) < 0) {
        errprintf(mem, "Could not find prototype device. Rendering threads not started.\n");
        return give_up(nullptr);
    }
    kq_c_param_list plist;
    kq_c_param_list_write(&plist, mem);
    code = injected("params", -1);
    if (code >= 0) code = kq_get_device_or_hw_params(dev, &plist, false);
    if (code < 0) {
        errprintf(mem, "Error getting device params, code=%d. Rendering threads not started.\n", code);
        kq_c_param_list_release(&plist);
        return give_up(nullptr);
    }

    // The memory the workers' chunk allocators share: the band-list memory
    // when it is thread-safe, else the first thread-safe memory under it.
    // The main thread keeps allocating from the band-list memory itself
    // while the workers run (buffer devices, the driver's own buffers), so a
    // lock taken only by the workers would not guard it; a locked wrapper is
    // made only when nothing under it is thread-safe.
    kq_memory_t* shared = kq_memory_thread_safe_under(mem);
    if (!shared) {
        void* p = kq_alloc_bytes(mem, sizeof(kq_memory_locked_t), "clist_setup_render_threads(locked allocator)");
        if (p) {
            auto* locked = ::new (p) kq_memory_locked_t{};
            if (kq_memory_locked_init(locked, mem) < 0) {
                kq_free_object(mem, p, "clist_setup_render_threads(locked allocator)");
            } else {
                shared = locked;
            }
        }
        if (!shared) {
            kq_c_param_list_release(&plist);
            return give_up(nullptr);
        }
    }

    // With more threads busy than processors (the workers and this one), a
    // wait for a band does not poll: the processor it would keep busy is
    // one a worker needs (a band alone renders no faster for it, and with
    // two workers on two processors polling made the page slower than one
    // thread).  A worker still polls for its next band.
    const bool poll = workers + 1 <= kp_processors_available();
    const int band0 = y / band_height;
    int started = 0;
    code = 0;
    for (int i = 0; i < workers; ++i) {
        const int band = band0 + i * direction;
        if (band < 0 || band >= cdev->nbands) break;
        code = setup_worker(dev, array[i], i, band, proto, &plist, shared, y, poll);
        if (!array[i].cdev) break;   // this worker failed and was taken apart
        ++started;
    }
    kq_c_param_list_release(&plist);
    if (started > 0) {
        cdev->num_render_threads = started;
        cdev->curr_render_thread = 0;
        if (kq_debug_c(':')) errprintf(mem, "%% Using %d rendering threads\n", started);
        return 0;
    }
    release_shared(cdev, shared);
    return give_up(&code);
}

// Waits for and joins worker w when it was started and not joined yet.
void finish_worker(band_render_worker& w) {
    if (!w.thread) return;
    kx_semaphore_wait(w.sema_this);
    kp_thread_finish(w.thread);
    w.thread = nullptr;
}

void destroy_buffer_device(kx_device_clist* cdev, kx_device* bdev) {
    bdev->retained = 0;
    cdev->buf_procs.destroy_buf_device(bdev);
}

// Takes the band of worker `index` (which holds `band`): waits, exchanges
// buffers, starts it further on.  0 or an error (workers torn down).
int take_band(kx_device* dev, int index, int band) {
    kx_device_clist* cdev = clist_dev(dev);
    band_render_worker& w = workers_of(cdev)[index];
    finish_worker(w);
    if (w.status < 0) {
        const int code = w.status;
        clist_teardown_render_threads(dev);
        return code;
    }
    kx_device_clist* ccdev = clist_dev(w.cdev);
    std::swap(cdev->data, ccdev->data);
    cdev->render_plane.index = -1;   // the buffer now holds the band's full pixels
    w.status = 0;
    w.band = -1;
    const int band_height = band_height_of(cdev);
    cdev->ymin = band * band_height;
    cdev->ymax = std::min(cdev->ymin + band_height, dev->height);
    const int next = band + cdev->num_render_threads * cdev->thread_lookahead_direction;
    if (next >= 0 && next < cdev->nbands) {
        // A worker that cannot be started stays idle: the band taken is
        // whole, and a request for its next band starts the workers again.
        if (injected("start", index) >= 0) clist_start_render_thread(dev, index, next);
    }
    cdev->curr_render_thread = (index + 1) % cdev->num_render_threads;
    return 0;
}

// A request out of order: drains the workers, reverses the direction and
// starts them from `band`.  0, or 1 when not even the first could be started
// (the workers are then torn down and the page goes on single-threaded).
int restart_workers(kx_device* dev, int band) {
    kx_device_clist* cdev = clist_dev(dev);
    band_render_worker* workers = workers_of(cdev);
    const int n = cdev->num_render_threads;
    for (int i = 0; i < n; ++i) {
        finish_worker(workers[i]);
        workers[i].status = 0;
        workers[i].band = -1;
    }
    cdev->thread_lookahead_direction = -cdev->thread_lookahead_direction;
    for (int i = 0; i < n; ++i) {
        const int b = band + i * cdev->thread_lookahead_direction;
        if (b < 0 || b >= cdev->nbands) break;
        int code = injected("start", i);
        if (code >= 0) code = clist_start_render_thread(dev, i, b);
        if (code < 0) {
            if (i > 0) break;
            clist_teardown_render_threads(dev);
            errprintf(cdev->bandlist_memory, "Rendering threads stopped, code=%d.\n", code);
            return 1;
        }
    }
    cdev->curr_render_thread = 0;
    return 0;
}

}  // namespace

int clist_enable_multi_thread_render(kx_device* dev) {
    if (allocating_worker_copy) {
        dev->procs.get_bits_rectangle = clist_get_bits_rect_mt;
        return 1;
    }
    kp_thread_id thread = nullptr;
    const int code = kp_thread_start(test_threads, nullptr, &thread);
    if (code < 0) return code;
    kp_thread_finish(thread);
    dev->procs.get_bits_rectangle = clist_get_bits_rect_mt;
    return 1;
}

int clist_start_render_thread(kx_device* dev, int index, int band) {
    band_render_worker& w = workers_of(clist_dev(dev))[index];
    w.band = band;
    w.status = 2;
    const int code = kp_thread_start(clist_render_thread, &w, &w.thread);
    if (code < 0) {
        w.thread = nullptr;
        w.status = 0;
        w.band = -1;
    }
    return code;
}

void clist_render_thread(void* arg) {
    auto* w = static_cast<band_render_worker*>(arg);
    kx_device* dev = w->cdev;
    kx_device_clist* ccdev = clist_dev(dev);
    const int band_height = band_height_of(ccdev);
    const int first = w->band * band_height;
    const int end = std::min(first + band_height, dev->height);
    int code = ccdev->buf_procs.setup_buf_device(w->bdev, ccdev->data + ccdev->page_info.tile_cache_size,
                                                 band_raster(dev), nullptr, 0, end - first, end - first);
    if (code >= 0) code = injected("render", w->band);
    if (code >= 0) {
        const kq_int_rect band_rect = {{0, first}, {dev->width, end}};
        code = clist_render_rectangle(ccdev, &band_rect, w->bdev, nullptr, true);
    }
    ccdev->ymin = first;
    ccdev->ymax = end;
    w->status = code < 0 ? code : 1;
    kx_semaphore_signal(w->sema_group);
    kx_semaphore_signal(w->sema_this);
}

int clist_teardown_render_threads(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    band_render_worker* workers = workers_of(cdev);
    if (!workers) return 0;
    kq_memory_t* shared = workers[0].memory ? kq_memory_chunk_target(workers[0].memory) : nullptr;
    // Every worker is joined before any is freed: buffers have moved
    // between the devices, so a worker still rendering may be drawing into
    // the buffer another copy frees.
    for (int i = cdev->num_render_threads - 1; i >= 0; --i) finish_worker(workers[i]);
    for (int i = cdev->num_render_threads - 1; i >= 0; --i) undo_worker(workers[i], false);
    release_shared(cdev, shared);
    cdev->data = cdev->main_thread_data;
    cdev->main_thread_data = nullptr;
    kq_free_object(cdev->bandlist_memory, workers, "clist_teardown_render_threads");
    cdev->render_threads = nullptr;
    cdev->num_render_threads = 0;
    // The band the device held lived in a buffer it no longer has.
    if (cdev->ymin >= 0) cdev->ymin = cdev->ymax = 0;
    return 0;
}

int clist_get_bits_rect_mt(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                           kq_int_rect** unread) {
    kx_device_clist* cdev = clist_dev(dev);
    if (prn_dev(dev)->num_render_threads_requested <= 0 || (params->options & GETBITS_SELECT_PLANES))
        return clist_get_bits_rectangle(dev, prect, params, unread);
    if (prect->p.x < 0 || prect->q.x > dev->width || prect->p.y < 0 || prect->q.y > dev->height)
        return kq_error_rangecheck;
    const int y0 = prect->p.y;
    const int lines = prect->q.y - y0;
    if (lines <= 0 || prect->p.x >= prect->q.x) return 0;
    if (cdev->ymin < 0) {
        const int code = setup_render_threads(dev, y0);
        if (code < 0) return code;
    }
    if (!cdev->render_threads) return clist_get_bits_rectangle(dev, prect, params, unread);

    // A band rendered as one plane (a request that selected it) is not the
    // band's pixels.
    if (!(cdev->render_plane.index < 0 && y0 >= cdev->ymin && prect->q.y <= cdev->ymax)) {
        const int band = y0 / band_height_of(cdev);
        int code = 0;
        if (workers_of(cdev)[cdev->curr_render_thread].band != band) code = restart_workers(dev, band);
        if (code > 0) return clist_get_bits_rectangle(dev, prect, params, unread);
        if (code >= 0) code = take_band(dev, cdev->curr_render_thread, band);
        if (code < 0) return code;
    }

    // Copy out of the loaded band.
    kx_device* target = cdev->target ? cdev->target : dev;
    const int taken = std::min(lines, cdev->ymax - y0);
    // A pointer into this band cannot answer for the bands after it: a
    // request over several that a copy answers too is copied throughout.
    if (taken < lines && (params->options & GETBITS_RETURN_COPY)) params->options &= ~GETBITS_RETURN_POINTER;
    kx_device* bdev = nullptr;
    // The band's read device is kept while requests stay in the band.
    int code = clist_get_read_device(dev, y0, cdev->bandlist_memory, &bdev);
    if (code >= 0) code = clist_read_loaded_lines(dev, bdev, prect->p.x, prect->q.x, y0, taken, params, unread);
    if (code < 0) {
        clist_teardown_render_threads(dev);
        return code;
    }
    if (taken == lines) return code;
    if (!(params->options & GETBITS_RETURN_COPY) || code > 0)
        return kx_default_get_bits_rectangle(dev, prect, params, unread);

    // The rest of a request over several bands, rendered on this thread.
    kx_get_bits_params piece = *params;
    const std::uint64_t out_raster =
        (params->options & GETBITS_RASTER_SPECIFIED)
            ? params->raster
            : kx_get_bits_standard_raster((params->options & GETBITS_OFFSET_SPECIFIED) ? params->x_offset : 0,
                                          prect->q.x - prect->p.x, dev->color_info.depth,
                                          (params->options & GETBITS_ALIGN_STANDARD) != 0);
    int done = taken;
    code = kdev_create_buf_device(cdev->buf_procs.create_buf_device, &bdev, target, y0 + done, nullptr,
                                  cdev->bandlist_memory, nullptr);
    if (code < 0) return code;
    while (done < lines && code >= 0) {
        piece.data[0] = params->data[0] ? params->data[0] + out_raster * static_cast<std::uint64_t>(done) : nullptr;
        piece.options = params->options;
        int my = 0;
        const int got = clist_rasterize_lines(dev, y0 + done, lines - done, bdev, nullptr, &my);
        if (got <= 0) {
            code = got < 0 ? got : kq_error_rangecheck;
            break;
        }
        const kq_int_rect brect = {{prect->p.x, my}, {prect->q.x, my + got}};
        code = bdev->procs.get_bits_rectangle(bdev, &brect, &piece, unread);
        params->options = piece.options;
        done += got;
    }
    destroy_buffer_device(cdev, bdev);
    return code;
}

}  // namespace corvane
