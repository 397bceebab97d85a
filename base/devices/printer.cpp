// Printer devices: the record, its open and close, page output with copies,
// output files, and the default printer procedures.
#include "base/devices/printer.h"

#include "base/clist/clist_halftone.h"
#include "base/clist/clist_read.h"
#include "base/color/icc_manager.h"

#include <cstring>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/platform/kp_unix.h"

namespace corvane {

// Runs a printer device from open to close: opening takes page memory and, when asked, the output
// file; each page is then handed to the driver, and closing gives both back. Page memory is either
// a whole raster or a band list, told apart by a nonzero buffer_space, and teardown and page
// output branch on that. The file pointer doubles as the open flag, so code that closes the file
// also clears it. Banded pages can also be set aside and later printed together through the same
// page output procedure.
const kq_struct_type_t st_device_printer = kq_make_struct_type_procs(
    sizeof(kx_device_printer), "kx_device_printer", kq_no_struct_enum_ptrs,
    kq_no_struct_reloc_ptrs, kx_device_finalize);

bool prn_space_params_equal(const prn_space_params& a, const prn_space_params& b) {
    return a.MaxBitmap == b.MaxBitmap && a.BufferSpace == b.BufferSpace &&
           a.BandWidth == b.BandWidth && a.BandHeight == b.BandHeight &&
           a.BandBufferSpace == b.BandBufferSpace &&
           a.params_are_read_only == b.params_are_read_only &&
           a.banding_type == b.banding_type;
}

// ---- Open and close ------------------------------------------------------------

int kdev_prn_open(kx_device* dev) {
    kx_device_printer* pdev = prn_dev(dev);
    // Close and page output read a non-null pointer as an open stream, so it is cleared before
    // anything can fail.
    pdev->file = nullptr;
    int code = kdev_prn_allocate_memory(dev, nullptr, 0, 0);
    if (code < 0) return code;
    if (pdev->OpenOutputFile) {
        code = kdev_prn_open_printer(dev, true);
        // The device stays closed: its page memory must not outlive the
        // failed open.
        if (code < 0) kdev_prn_free_memory(dev);
    }
    return code;
}

// Closes the file whatever its name, unlike kdev_prn_close_printer, which leaves a file without a
// page number open between pages. The page memory goes first, and only the file's close code is
// returned.
int kdev_prn_close(kx_device* dev) {
    kx_device_printer* pdev = prn_dev(dev);
    kdev_prn_free_memory(dev);
    if (pdev->file) {
        const int code = kx_device_close_output_file(dev, pdev->fname, pdev->file);
        pdev->file = nullptr;
        return code;
    }
    return 0;
}

bool kdev_prn_tear_down(kx_device* dev, std::uint8_t** the_memory) {
    kx_device_printer* pdev = prn_dev(dev);
    bool was_banded = false;
    if (prn_is_banded(pdev)) {
        // Only a band list sets a band buffer size; it is closed with it,
        // and a reader's band complexity array goes with the page.
        kx_device_clist* cdev = clist_dev(dev);
        // The band list is closed while its buffer still exists; the buffer is only handed back
        // afterwards, for the caller to free.
        clist_close(dev);
        if (cdev->ymin >= 0) kx_clist_reader_free_band_complexity_array(cdev);
        rc_decrement(cdev->icc_cache_cl, "kdev_prn_tear_down");
        cdev->icc_cache_cl = nullptr;
        clist_release_kept_halftone(cdev);
        *the_memory = pdev->buf;
        pdev->buf = nullptr;
        // From here prn_is_banded answers false, so a second teardown takes the other branch; that
        // is why was_banded is noted separately.
        pdev->buffer_space = 0;
        was_banded = true;
    } else {
        kx_device_memory* mdev = prn_as_memory(pdev);
        *the_memory = mdev->bitmap;
        mdev->bitmap = nullptr;
        mdev->line_ptrs = nullptr;   // they lived in the same block
    }
    // A saved open_device marks a saved table. Clearing the table after restoring it makes a
    // repeated teardown leave the procedures alone.
    if (pdev->orig_procs.open_device) {
        dev->procs = pdev->orig_procs;
        pdev->orig_procs = kx_device_procs{};
    }
    return was_banded;
}

int kdev_prn_free_memory(kx_device* dev) {
    kx_device_printer* pdev = prn_dev(dev);
    std::uint8_t* the_memory = nullptr;
    kdev_prn_tear_down(dev, &the_memory);
    if (the_memory) {
        // The block must go back to the allocator it came from: buffer_memory when one is set,
        // else the device's non-gc memory.
        kq_memory_t* mem = pdev->buffer_memory ? pdev->buffer_memory : dev->memory->non_gc_memory;
        kq_free_object(mem, the_memory, "kdev_prn_free_memory");
    }
    return 0;
}

// ---- Output files ------------------------------------------------------------------

bool kdev_prn_output_is_null(const char* fname) {
    return fname[0] == 0 || std::strncmp(fname, "nul:", 4) == 0;
}

int kdev_prn_open_printer_seekable(kx_device* dev, bool binary_mode, bool positionable) {
    kx_device_printer* pdev = prn_dev(dev);
    if (pdev->file) {
        // The file was opened for an earlier page or copy, so a driver asking kdev_prn_file_is_new
        // learns that it is continuing an existing file.
        pdev->file_is_new = 0;
        return 0;
    }
    // A null output name renders the page and keeps nothing: the page goes
    // to the system's null device, so no file of that name is made and
    // drivers that write regardless lose their bytes.
    if (kdev_prn_output_is_null(pdev->fname)) {
        pdev->file = kp_open_printer(dev->memory, "/dev/null", binary_mode ? 1 : 0);
        if (!pdev->file) return_error(kq_error_invalidfileaccess);
        pdev->file_is_new = 1;
        return 0;
    }
    const int code = kx_device_open_output_file2(dev, pdev->fname, binary_mode, positionable,
                                                 &pdev->file, pdev->fname_origin);
    if (code < 0) {
        pdev->file = nullptr;
        return code;
    }
    pdev->file_is_new = 1;
    return 0;
}

int kdev_prn_open_printer(kx_device* dev, bool binary_mode) {
    return kdev_prn_open_printer_seekable(dev, binary_mode, false);
}

// Does nothing for a plain name, so successive pages share one stream. fmt is set when the name
// holds a page number; a name that fails to parse counts as plain, and then only ReopenPerPage
// closes the file.
int kdev_prn_close_printer(kx_device* dev) {
    kx_device_printer* pdev = prn_dev(dev);
    kq_parsed_file_name parsed;
    const char* fmt = nullptr;
    const int pcode = kx_parse_output_file_name2(
        &parsed, &fmt, pdev->fname, static_cast<std::uint32_t>(std::strlen(pdev->fname)),
        dev->memory, pdev->fname_origin);
    if ((pcode >= 0 && fmt) || pdev->ReopenPerPage) {
        if (!pdev->file) return 0;
        const int code = kx_device_close_output_file(dev, pdev->fname, pdev->file);
        pdev->file = nullptr;
        return code;
    }
    return 0;
}

int kdev_prn_file_is_new(const kx_device_printer* pdev) { return pdev->file_is_new; }

// ---- Page output --------------------------------------------------------------------

int kdev_prn_output_page(kx_device* dev, int num_copies, int flush) {
    kx_device_printer* pdev = prn_dev(dev);
    int outcode = 0, errcode = 0, closecode = 0;
    bool buffered = false;
    if (num_copies > 0 || !flush) {
        int code = kdev_prn_open_printer(dev, true);
        if (code < 0) return code;
        if (!flush) {
            code = pdev->printer_procs.buffer_page(pdev, pdev->file, num_copies);
            if (code >= 0) {
                buffered = true;
                // The driver has taken the page over, so the band list and the device are finished
                // as if flushed, and the file stays open.
                flush = 1;
            }
        }
        if (!buffered && num_copies > 0)
            outcode = pdev->printer_procs.print_page_copies(pdev, pdev->file, num_copies);
        // The copy loop may have closed the file and failed to reopen it.
        if (pdev->file) {
            std::fflush(pdev->file);
            // The error state is read before the close, because the stream cannot be asked
            // afterwards.
            errcode = std::ferror(pdev->file) ? kq_error_ioerror : 0;
        }
        if (!buffered) closecode = kdev_prn_close_printer(dev);
    }
    int finishcode = 0;
    // The band list is finished only after printing, since print_page reads the page back from it.
    if (prn_is_banded(pdev) && !pdev->bandlist_keep_files) finishcode = clist_finish_page(dev, flush != 0);
    // A file that took a write error is the cause whatever the driver
    // reported after it (libpng, for one, stops with its own error).
    if (errcode < 0) return errcode;
    if (outcode < 0) return outcode;
    if (closecode < 0) return closecode;
    if (finishcode < 0) return finishcode;
    // Reached only when writing, closing and finishing the band list all succeeded.
    const int code = kx_finish_output_page(dev, num_copies, flush);
    if (code < 0) return code;
    // 1 tells the caller that the page was buffered rather than printed.
    return buffered ? 1 : 0;
}

// PageCount is raised between copies so that each reopened file gets the next number, and is put
// back before returning. With 3 copies and PageCount 5, it goes to 6 and 7 as the second and third
// files open, then drops by 2 to 5 before the last print. The count must be at least 1, as the
// final print is unconditional. The last copy's file is left for the caller to close.
int kx_default_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    kx_device* dev = pdev;
    for (int i = 1; i < num_copies; ++i) {
        int code = pdev->printer_procs.print_page(pdev, file);
        if (code < 0) return code;
        // Each copy but the last is finished as a page of its own, so that a
        // page-number file name gives each copy its own file.
        std::fflush(file);
        if (std::ferror(file)) {
            kdev_prn_close_printer(dev);
            pdev->PageCount += 1;
            // Takes off this raise and those of the earlier copies: failing at i = 2 from a start
            // of 5, the count is 7 and returns to 5.
            pdev->PageCount -= i;
            return_error(kq_error_ioerror);
        }
        code = kdev_prn_close_printer(dev);
        pdev->PageCount += 1;
        if (code >= 0) code = kdev_prn_open_printer(dev, true);
        if (code < 0) {
            pdev->PageCount -= i;
            return code;
        }
        // The close may have ended the old stream, so the next copy must use the pointer now in
        // the device.
        file = pdev->file;
    }
    pdev->PageCount -= num_copies - 1;
    return pdev->printer_procs.print_page(pdev, file);
}

int kx_print_page_single_copy(kx_device_printer* pdev, std::FILE* file) {
    return pdev->printer_procs.print_page_copies(pdev, file, 1);
}

// ---- Default printer procedures ------------------------------------------------------

void kx_default_get_space_params(const kx_device_printer*, prn_space_params*) {}
int kx_default_start_render_thread(kx_device_printer*) { return -1; }
int kx_default_open_render_device(kx_device_printer*) { return -1; }
int kx_default_close_render_device(kx_device_printer* pdev) { return kdev_prn_close(pdev); }
// The negative answer makes kdev_prn_output_page print the page directly.
int kx_default_buffer_page(kx_device_printer*, std::FILE*, int) { return -1; }

int kdev_create_buf_device(decltype(prn_page_procs::create_buf_device) create_proc,
                           kx_device** pbdev, kx_device* target, int y,
                           const kx_render_plane_t* render_plane, kq_memory_t* mem,
                           kx_band_complexity_t* band_complexity) {
    const int code = create_proc(pbdev, target, y, render_plane, mem, band_complexity);
    if (code < 0) return code;
    // Marked only after success, when the creation procedure has supplied a device.
    kx_device_retain(*pbdev, true);
    return code;
}

// ---- Saved band-list pages -----------------------------------------------------------

int kdev_prn_save_page(kx_device_printer* pdev, saved_band_page* page, int num_copies) {
    kx_device* dev = pdev;
    if (!prn_is_banded(pdev)) return_error(kq_error_rangecheck);
    // dname holds 9 bytes with its terminator, so 8 characters is the longest name the strcpy
    // below can take.
    if (!dev->name || std::strlen(dev->name) > sizeof page->dname - 1) return_error(kq_error_limitcheck);
    kx_device_clist* cdev = clist_dev(dev);
    // The page is ended before its files are closed, so that they hold the complete band list.
    int code = clist_end_page(cdev);
    if (code < 0) return code;
    kx_clist_page_info& pi = cdev->page_info;
    if (pi.cfile) pi.io_procs->fclose(pi.cfile, pi.cfname, false);
    if (pi.bfile) pi.io_procs->fclose(pi.bfile, pi.bfname, false);
    // Cleared before the copy below, so the saved page carries file names but no dead handles.
    pi.cfile = pi.bfile = nullptr;
    // Copies the base device record only; the printer's own fields are not kept.
    page->device = *static_cast<kx_device*>(pdev);
    std::strcpy(page->dname, dev->name);
    page->info = pi;
    page->num_copies = num_copies;
    // Opens a new band list on the same device, so drawing can go on while the saved page waits.
    return clist_open(dev);
}

int kdev_prn_render_pages(kx_device_printer* pdev, const placed_band_page* pages, int count) {
    kx_device* dev = pdev;
    if (!prn_is_banded(pdev) || count < 1 || !pages) return_error(kq_error_rangecheck);
    kx_device_clist* cdev = clist_dev(dev);
    // All pages are checked before the device is touched, so a mismatch leaves the device and the
    // band files as they were.
    for (int i = 0; i < count; ++i) {
        const saved_band_page* page = pages[i].page;
        // The null test comes first, and page 0 is checked before the others, so reading pages[0]
        // for the band height is sound. Buffer space, width and band height must agree because one
        // band buffer and one band layout serve all the pages.
        if (!page || std::strcmp(page->dname, dev->name) != 0 ||
            std::memcmp(&page->device.color_info, &dev->color_info, sizeof dev->color_info) != 0 ||
            pages[i].offset_y != 0 || page->info.band_params.BandBufferSpace != pdev->buffer_space ||
            page->info.band_params.BandWidth != dev->width ||
            page->info.band_params.BandHeight != pages[0].page->info.band_params.BandHeight)
            return_error(kq_error_rangecheck);
    }
    // The device reads those pages: a reader with nothing loaded.
    int code = clist_render_init(cdev);
    if (code < 0) return code;
    cdev->page_info.band_params.BandHeight = pages[0].page->info.band_params.BandHeight;
    cdev->pages = const_cast<placed_band_page*>(pages);
    cdev->num_pages = count;
    // Flush is 1, so the page is not offered for buffering. The first page's copy count applies to
    // the whole set; the other counts are ignored.
    code = dev->procs.output_page(dev, pages[0].page->num_copies, 1);
    // The array belongs to the caller, so the device drops it before returning, on failure too.
    cdev->pages = nullptr;
    cdev->num_pages = 0;
    for (int i = 0; i < count; ++i) {
        const kx_clist_page_info& pi = pages[i].page->info;
        // The band files are deleted even when output failed, so a saved page can be rendered only
        // once after passing the checks.
        pi.io_procs->unlink(pi.cfname);
        pi.io_procs->unlink(pi.bfname);
    }
    return code;
}

}  // namespace corvane
