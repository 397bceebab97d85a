// Page memory of printer devices and the banding decision.
//
// Each time the page memory is set up (at open, and again when the page
// size or the space parameters change) the printer estimates the bytes of a
// full-page buffer and either buffers the page whole or bands it.  A full
// page is one block, the bitmap followed by its line pointers, over which
// the printer device turns into a memory device in place.  A reallocation
// runs in two passes: the new settings, then, when they fail, the old ones.
//
// Sizes are computed in 64 bits; the memory managers take 32-bit sizes, so a
// buffer of 2^32 bytes or more is refused (-25) instead of being truncated.
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/mman.h>

#include "base/clist/clist_threads.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"

namespace corvane {

kx_prn_band_seam kx_prn_banding_seam = {nullptr, nullptr};

namespace {

constexpr std::uint64_t max_block = std::numeric_limits<std::uint32_t>::max();
// Memory kept free after a full-page buffer for the rest of the page.
constexpr std::uint32_t reserve_probe = 500000;
// The smallest band buffer halving may reach.
constexpr std::uint64_t min_band_buffer = 10000;

kq_memory_t* buffer_memory_of(kx_device_printer* pdev) {
    return pdev->buffer_memory ? pdev->buffer_memory : pdev->memory->non_gc_memory;
}

// Puts back the procedures a page-memory device must not change.
void restore_kept_procs(kx_device_printer* pdev) {
    kx_device_procs& p = pdev->procs;
    const kx_device_procs& o = pdev->orig_procs;
    p.get_initial_matrix = o.get_initial_matrix;
    p.output_page = o.output_page;
    p.close_device = o.close_device;
    p.map_rgb_color = o.map_rgb_color;
    p.map_color_rgb = o.map_color_rgb;
    p.get_params = o.get_params;
    p.put_params = o.put_params;
    p.map_cmyk_color = o.map_cmyk_color;
    p.get_xfont_procs = o.get_xfont_procs;
    p.get_xfont_device = o.get_xfont_device;
    p.map_rgb_alpha_color = o.map_rgb_alpha_color;
    p.get_clipping_box = o.get_clipping_box;
    p.map_color_rgb_alpha = o.map_color_rgb_alpha;
    p.get_hardware_params = o.get_hardware_params;
    p.get_color_mapping_procs = o.get_color_mapping_procs;
    p.get_color_comp_index = o.get_color_comp_index;
    p.encode_color = o.encode_color;
    p.decode_color = o.decode_color;
    p.update_spot_equivalent_colors = o.update_spot_equivalent_colors;
    p.ret_devn_params = o.ret_devn_params;
    p.put_image = o.put_image;
    p.get_page_device = kx_page_device_get_page_device;
}

void restore_all_procs(kx_device_printer* pdev) {
    if (pdev->orig_procs.open_device) pdev->procs = pdev->orig_procs;
    pdev->orig_procs = kx_device_procs{};
}

// A block of `size` bytes: the kept block resized when there is one (which
// is then consumed), else a new one.  None when refused; the kept block
// stays valid then.
std::uint8_t* get_block(kq_memory_t* mem, std::uint8_t** kept, std::uint64_t size,
                        const char* resize_name, const char* alloc_name) {
    if (size > max_block) return nullptr;
    const auto n = static_cast<std::uint32_t>(size ? size : 8);
    if (*kept) {
        auto* p = static_cast<std::uint8_t*>(kq_resize_object(mem, *kept, n, resize_name));
        if (p) *kept = nullptr;
        return p;
    }
    return static_cast<std::uint8_t*>(kq_alloc_bytes(mem, n, alloc_name));
}

// A full page is tens of megabytes touched for the first time by the
// page's first erase; page by page, that first touch costs several times
// the erase itself.  The bitmap is marked for large pages (a hint: the
// contents and the size are unchanged, and nothing is done where the
// system has no such pages).
void advise_large_pages(std::uint8_t* block, std::uint64_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t page = 4096;
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
    if (end > start + (std::uintptr_t{2} << 20))
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

// The device becomes a memory device over `buffer` (the bitmap, then the
// line pointers).  On failure the buffer is freed.
int install_full_page(kx_device_printer* pdev, kq_memory_t* mem, std::uint8_t* buffer,
                      const kx_device_buf_space_t& sizes) {
    kx_device* dev = pdev;
    pdev->buffer_space = 0;
    pdev->buf = nullptr;
    kx_device* bdev = dev;
    int code = kdev_create_buf_device(pdev->printer_procs.create_buf_device, &bdev, dev, 0,
                                      nullptr, nullptr, nullptr);
    if (code >= 0)
        code = pdev->printer_procs.setup_buf_device(
            dev, buffer, static_cast<int>(sizes.raster),
            reinterpret_cast<std::uint8_t**>(buffer + sizes.bits), 0, dev->height, dev->height);
    if (code < 0) {
        kq_free_object(mem, buffer, "printer buffer");
        return code;
    }
    prn_as_memory(pdev)->bitmap = buffer;
    advise_large_pages(buffer, sizes.bits);
    return 0;
}

// What one pass decided and got.
struct pass_state {
    kq_memory_t* mem;
    std::uint8_t* kept;              // the old page's block, kept for resizing
    bool reallocate;
};

// The band road: a band buffer, halved while memory refuses it (unless its
// size is fixed) and doubled while the band list does not fit it (unless it
// was halved), over which the printer turns into a band-list device.
int band_road(kx_device_printer* pdev, pass_state& st, const prn_space_params& space,
              std::uint64_t request, bool exact, std::uint64_t page_bytes) {
    if (pdev->space_params.banding_type == kx_banding_never) return_error(kq_error_vmerror);
    if (kx_prn_banding_seam.road) kx_prn_banding_seam.road(pdev, true, page_bytes);
    const auto open_band_list =
        kx_prn_banding_seam.open_band_list ? kx_prn_banding_seam.open_band_list : clist_open_band_list;

    std::uint64_t size = request;
    if (size > max_block || size == 0) return_error(kq_error_vmerror);
    bool halved = false;
    std::uint8_t* buffer = nullptr;
    for (;;) {
        buffer = get_block(st.mem, &st.kept, size, "cmd list buffer", "cmd list buffer");
        if (buffer) break;
        if (exact) return_error(kq_error_vmerror);
        size /= 2;
        halved = true;
        if (size < min_band_buffer) return_error(kq_error_vmerror);
    }
    pdev->buf = buffer;
    pdev->buffer_space = static_cast<std::int64_t>(size);
    int code = open_band_list(pdev, buffer, static_cast<std::uint32_t>(size),
                                                  &space);
    // A band list that does not fit its buffer gets a bigger one, unless the
    // size was fixed or memory already made us halve it.
    while (code == kq_error_rangecheck && !exact && !halved) {
        const std::uint64_t bigger = size * 2;
        std::uint8_t* grown = nullptr;
        if (bigger <= max_block) {
            if (st.reallocate) {
                grown = static_cast<std::uint8_t*>(kq_resize_object(
                    st.mem, buffer, static_cast<std::uint32_t>(bigger), "cmd list buf(retry open)"));
            } else {
                kq_free_object(st.mem, buffer, "cmd list buf(retry open)");
                buffer = nullptr;
                grown = static_cast<std::uint8_t*>(kq_alloc_bytes(
                    st.mem, static_cast<std::uint32_t>(bigger), "cmd list buf(retry open)"));
            }
        }
        if (!grown) break;
        buffer = grown;
        size = bigger;
        pdev->buf = buffer;
        pdev->buffer_space = static_cast<std::int64_t>(size);
        code = open_band_list(pdev, buffer, static_cast<std::uint32_t>(size),
                                                  &space);
    }
    if (code < 0) {
        if (buffer) {
            if (st.reallocate && !st.kept)
                st.kept = buffer;   // resized by the next pass
            else
                kq_free_object(st.mem, buffer, "cmd list buf");
        }
        pdev->buf = nullptr;
        pdev->buffer_space = 0;
        return code;
    }
    if (open_band_list == clist_open_band_list) clist_enable_multi_thread_render(pdev);
    return 0;
}

}  // namespace

int kdev_prn_allocate(kx_device* dev, const prn_space_params* new_space, int new_width,
                      int new_height, bool reallocate) {
    kx_device_printer* pdev = prn_dev(dev);
    const prn_space_params save_space = pdev->space_params;
    const int save_width = dev->width;
    const int save_height = dev->height;
    pass_state st{buffer_memory_of(pdev), nullptr, reallocate};
    bool save_banded = false;
    if (reallocate) save_banded = kdev_prn_tear_down(dev, &st.kept);
    pdev->orig_procs = dev->procs;

    // Room for transparency: 15 bytes per pixel of the width asked for.
    const std::uint64_t trans_per_line =
        (static_cast<std::uint64_t>(new_width > 1 ? new_width : 1) * 120) >> 3;
    const std::uint64_t trans_height = new_height > 0 ? static_cast<std::uint64_t>(new_height) : 0;

    const int passes = reallocate ? 2 : 1;
    int ecode = 0;
    int code = 0;
    bool full_page = false;
    for (int pass = 1; pass <= passes; ++pass) {
        if (reallocate) {
            if (pass == 1) {
                pdev->space_params = *new_space;
                dev->width = new_width;
                dev->height = new_height;
            } else {
                pdev->space_params = save_space;
                dev->width = save_width;
                dev->height = save_height;
            }
        }
        // Each pass starts from the printer's own procedures.
        dev->procs = pdev->orig_procs;
        std::memset(pdev->in_place, 0, sizeof pdev->in_place);
        pdev->buf = nullptr;
        pdev->buffer_space = 0;

        // The full-page estimate.
        kx_device_buf_space_t sizes{};
        bool size_ok = pdev->printer_procs.size_buf_device(&sizes, dev, nullptr, dev->height) >= 0;
        std::uint64_t page_bytes = sizes.bits + sizes.line_ptrs;
        if (size_ok && pdev->PageUsesTransparency) {
            if (trans_height < (std::numeric_limits<std::uint64_t>::max() - page_bytes) /
                                   trans_per_line)
                page_bytes += trans_height * trans_per_line;
            else
                size_ok = false;
        }

        // The driver's view of the space parameters, and the band buffer.
        prn_space_params space = pdev->space_params;
        space.BufferSpace = 0;
        pdev->printer_procs.get_space_params(pdev, &space);
        std::uint64_t request;
        bool exact = true;
        if (pdev->bandlist_keep_files && space.BandBufferSpace != 0)
            request = static_cast<std::uint64_t>(space.BandBufferSpace);
        else if (space.BufferSpace != 0)
            request = static_cast<std::uint64_t>(space.BufferSpace);
        else if (space.BandBufferSpace > 0)
            request = static_cast<std::uint64_t>(space.BandBufferSpace);
        else {
            request = static_cast<std::uint64_t>(pdev->space_params.BufferSpace);
            exact = false;
        }

        bool banded;
        if (pass == 1)
            banded = pdev->space_params.banding_type == kx_banding_always || !size_ok ||
                     page_bytes >= static_cast<std::uint64_t>(space.MaxBitmap);
        else
            banded = save_banded;

        code = 0;
        full_page = false;
        std::uint8_t* buffer = nullptr;
        if (!banded) {
            buffer = get_block(st.mem, &st.kept, page_bytes, "printer buffer", "printer_buffer");
            if (!buffer) banded = true;
            if (buffer && pass == 1 && st.mem == dev->memory->non_gc_memory) {
                void* left = kq_alloc_bytes(st.mem, reserve_probe, "printer mem left");
                if (left)
                    kq_free_object(st.mem, left, "printer mem left");
                else
                    banded = true;
            }
            if (!banded) {
                if (kx_prn_banding_seam.road) kx_prn_banding_seam.road(pdev, false, page_bytes);
                code = install_full_page(pdev, st.mem, buffer, sizes);
                if (code < 0) {
                    // Nothing is left to fall back on: the device is closed.
                    if (st.kept) kq_free_object(st.mem, st.kept, "printer buffer");
                    restore_all_procs(pdev);
                    if (reallocate) dev->is_open = 0;
                    return code;
                }
                full_page = true;
            }
        }
        if (banded) {
            if (buffer) {
                if (reallocate && !st.kept)
                    st.kept = buffer;
                else
                    kq_free_object(st.mem, buffer, "printer buffer(open)");
            }
            code = band_road(pdev, st, space, request, exact, page_bytes);
        }
        if (code < 0) {
            if (ecode == 0) ecode = code;
            continue;
        }
        break;
    }

    if (code < 0) {
        // No pass got page memory: nothing is left half allocated.
        if (st.kept) kq_free_object(st.mem, st.kept, "printer buffer");
        restore_all_procs(pdev);
        if (reallocate) dev->is_open = 0;
        return ecode;
    }
    if (st.kept) kq_free_object(st.mem, st.kept, "printer buffer");
    restore_kept_procs(pdev);
    if (full_page) {
        code = dev->procs.open_device(dev);
        if (code < 0) {
            // A page memory that cannot open is not left behind.
            kdev_prn_free_memory(dev);
            if (reallocate) dev->is_open = 0;
            return code;
        }
    }
    return ecode < 0 ? ecode : code;
}

int kdev_prn_allocate_memory(kx_device* dev, const prn_space_params* space, int new_width,
                             int new_height) {
    return kdev_prn_allocate(dev, space, new_width, new_height, false);
}

int kdev_prn_reallocate_memory(kx_device* dev, const prn_space_params* space, int new_width,
                               int new_height) {
    return kdev_prn_allocate(dev, space, new_width, new_height, true);
}

int kdev_prn_maybe_realloc_memory(kx_device_printer* pdev, const prn_space_params* old_space,
                                  int old_width, int old_height,
                                  bool old_page_uses_transparency) {
    kx_device* dev = pdev;
    if (!dev->is_open) return 0;
    if (prn_space_params_equal(pdev->space_params, *old_space) && dev->width == old_width &&
        dev->height == old_height && pdev->PageUsesTransparency == old_page_uses_transparency)
        return 0;
    const prn_space_params new_space = pdev->space_params;
    const int new_width = dev->width;
    const int new_height = dev->height;
    pdev->space_params = *old_space;
    dev->width = old_width;
    dev->height = old_height;
    const int code = kdev_prn_reallocate_memory(dev, &new_space, new_width, new_height);
    if (code < 0 || !dev->is_open) return code;
    // The page memory is new (a resized block keeps the old page's bytes
    // laid out for another width; a new band list, none): the page starts
    // blank, as it was erased after the last page printed.  An interpreter
    // that changes the page between its pages erases it anyway, but the
    // driver changes parameters between files without the interpreter.
    const int fcode = dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, kx_device_white(dev));
    return fcode < 0 ? fcode : code;
}

}  // namespace corvane
