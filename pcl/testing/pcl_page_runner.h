// A PCL5 instance (or one of another language given to `open`), with a PJL
// client and the resident fonts, drawing on a 1-bit letter page in memory, fed a job in buffers the way the job driver
// feeds it: a window of at most `window` bytes that keeps what the
// interpreter left unread and is topped up by the next piece of input.  The
// piece sizes are the caller's, so that one job can be run cut anywhere.
//
// A run is summed up as text: a digest of every page the job printed, the
// errors it met and the result of the end of input; two runs of a job drew
// the same pages exactly when their summaries are equal.  A window that is
// full and from which nothing was consumed can never make progress (the
// driver would offer the same bytes for ever): the run stops and says
// "stalled".
//
// Used by the HP-GL/2 cut tests and the hpgl and pxl_pages fuzz targets; it
// needs no test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/stream/iodev.h"
#include "pcl/pcl_interp.h"
#include "pl/pjl_interp.h"
#include "pl/pl_interp.h"
#include "pl/pl_main.h"
#include "pl/pl_resident_fonts.h"

namespace corvane::testing {

class pcl_page_runner {
public:
    pcl_page_runner() = default;
    pcl_page_runner(const pcl_page_runner&) = delete;
    pcl_page_runner& operator=(const pcl_page_runner&) = delete;
    ~pcl_page_runner() { close(); }

    // The page's bitmap comes from `m` rather than the instance's memory
    // (call before open).
    void use_page_memory(kq_memory_t* m) { page_memory_ = m; }

    // Makes the instance and its page (letter at `dpi`) from `mem`: 0 or
    // the first error.  The I/O devices (the read-only file system with the
    // colour profiles and fonts) are set up too unless the caller has done
    // so (`with_iodev` false).  Without `with_fonts` the instance finds no
    // resident fonts (HP-GL/2 keeps its stick and arc fonts), which makes it
    // much quicker to build.  `language` is the interpreter fed.
    int open(kq_memory_t* mem, int dpi, bool with_iodev = true, bool with_fonts = true,
             const pl_interp_procs_t* language = &pcl_implementation)
    {
        mem_ = mem;
        int code = 0;
        if (with_iodev) {
            if ((code = kq_iodev_init(mem)) < 0)
                return code;
            iodev_ = true;
        }
        if (with_fonts)
            pl_install_resident_font_probe(mem);
        if ((code = pl_allocate_interp(&pjl_interp_, &pjl_implementation, mem)) < 0 ||
            (code = pl_allocate_interp_instance(&pjl_, pjl_interp_, mem)) < 0 ||
            (code = pl_allocate_interp(&interp_, language, mem)) < 0 ||
            (code = pl_allocate_interp_instance(&inst_, interp_, mem)) < 0 ||
            (code = pl_set_client_instance(inst_, pjl_, PJL_CLIENT)) < 0)
            return code;
        if ((code = kq_make_mem_device_with_copydevice(&page_, mem_devices[1], mem, 1, nullptr)) < 0)
            return code;
        width_ = 612 * dpi / 72;
        height_ = 792 * dpi / 72;
        page_->width = width_;
        page_->height = height_;
        page_->HWResolution[0] = page_->HWResolution[1] = static_cast<float>(dpi);
        page_->MarginsHWResolution[0] = page_->MarginsHWResolution[1] = static_cast<float>(dpi);
        page_->MediaSize[0] = 612;
        page_->MediaSize[1] = 792;
        page_->bitmap_allocator = page_memory_ ? page_memory_ : mem;
        page_->initial_matrix = {dpi / 72.0f, 0, 0, -dpi / 72.0f, 0, static_cast<float>(height_)};
        kx_device_retain(page_, true);
        if ((code = kq_opendevice(page_)) < 0)
            return code;
        if ((code = pl_set_post_page_action(inst_, page_printed, this)) < 0 || (code = pl_set_device(inst_, page_)) < 0)
            return code;
        device_set_ = true;
        return 0;
    }

    void close()
    {
        if (inst_) {
            if (device_set_)
                pl_remove_device(inst_);
            pl_deallocate_interp_instance(inst_);
        }
        if (interp_)
            pl_deallocate_interp(interp_);
        if (pjl_)
            pl_deallocate_interp_instance(pjl_);
        if (pjl_interp_)
            pl_deallocate_interp(pjl_interp_);
        if (page_)
            kx_device_retain(page_, false);
        if (mem_)
            pl_install_resident_font_probe(nullptr);
        if (iodev_)
            kq_iodev_finit(mem_);
        inst_ = pjl_ = nullptr;
        interp_ = pjl_interp_ = nullptr;
        page_ = nullptr;
        mem_ = nullptr;
        device_set_ = iodev_ = false;
    }

    // Runs one job; `next_piece` gives the size of each piece of input read
    // into the window (at least 1).  The summary of the run.
    std::string run(const std::uint8_t* data, std::size_t size, const std::function<std::size_t()>& next_piece,
                    std::size_t window = pl_main_buffer_size)
    {
        summary_.clear();
        pages_ = 0;
        std::vector<std::uint8_t> buf;
        buf.reserve(window);
        std::size_t at = 0;
        bool flushing = false;
        int code = pl_init_job(inst_);
        if (code < 0)
            return summary_ + "init " + std::to_string(code);
        for (;;) {
            if (buf.size() < window && at < size) {
                const std::size_t n = std::min({std::max<std::size_t>(next_piece(), 1), window - buf.size(), size - at});
                buf.insert(buf.end(), data + at, data + at + n);
                at += n;
            }
            if (buf.empty())
                break;
            pl_read_window_t w;
            pl_read_window_set(&w, buf.data(), static_cast<std::uint32_t>(buf.size()));
            if (flushing) {
                // After an error the rest of the job is skipped up to a
                // universal exit, which starts the next job.
                code = pl_flush_to_eoj(inst_, &w);
                if (code == 1) {
                    flushing = false;
                    note_end_of_job();
                }
            } else {
                code = pl_process(inst_, &w);
            }
            const std::size_t left = pl_read_window_avail(&w);
            const std::size_t used = buf.size() - left;
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
            if (code == 1)
                continue;   // the flush stopped at an exit, which the next job reads (nothing may precede it)
            if (code == kq_error_InterpreterExit) {
                summary_ += "exit; ";
                note_end_of_job();
                continue;
            }
            if (code < 0) {
                summary_ += "error " + std::to_string(code) + "; ";
                flushing = true;
                continue;
            }
            if (used == 0) {
                if (at >= size)
                    break;   // nothing more can be consumed
                if (buf.size() >= window) {
                    summary_ += "stalled; ";
                    break;
                }
            }
        }
        code = pl_process_eof(inst_);
        summary_ += "eof " + std::to_string(code);
        return summary_;
    }

    int pages() const { return pages_; }
    kx_device_memory* page() const { return page_; }
    pl_interp_instance_t* instance() const { return inst_; }

private:
    // The driver starts a new job after a universal exit.
    void note_end_of_job()
    {
        pl_process_eof(inst_);
        pl_init_job(inst_);
    }

    static int page_printed(pl_interp_instance_t*, void* closure)
    {
        auto* self = static_cast<pcl_page_runner*>(closure);
        // FNV-1a over the bitmap rows.
        std::uint64_t h = 1469598103934665603ull;
        // Only the page's pixels: the bits of the last byte past the width
        // are padding that nothing draws (and nothing clears).  The page is
        // read at its size now: a job may have changed the paper.
        const int width = self->page_->width, height = self->page_->height;
        const int row_bytes = (width + 7) / 8;
        const int tail_bits = width % 8;
        const std::uint8_t last_mask = tail_bits ? static_cast<std::uint8_t>(0xff << (8 - tail_bits)) : 0xff;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = self->page_->line_ptrs[y];
            for (int i = 0; i < row_bytes; ++i) {
                const std::uint8_t b = i + 1 == row_bytes ? static_cast<std::uint8_t>(row[i] & last_mask) : row[i];
                h = (h ^ b) * 1099511628211ull;
            }
        }
        char text[40];
        std::snprintf(text, sizeof text, "page %016llx; ", static_cast<unsigned long long>(h));
        self->summary_ += text;
        ++self->pages_;
        return 0;
    }

    kq_memory_t* mem_ = nullptr;
    kq_memory_t* page_memory_ = nullptr;
    pl_interp_t* pjl_interp_ = nullptr;
    pl_interp_instance_t* pjl_ = nullptr;
    pl_interp_t* interp_ = nullptr;
    pl_interp_instance_t* inst_ = nullptr;
    kx_device_memory* page_ = nullptr;
    bool device_set_ = false;
    bool iodev_ = false;
    int width_ = 0, height_ = 0;
    std::string summary_;
    int pages_ = 0;
};

}  // namespace corvane::testing
