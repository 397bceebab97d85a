// The printer devices' default band-buffer procedures.
#include "base/device/buf_device.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/device_color_defaults.h"
#include "base/device/plane_extract.h"

namespace corvane {

namespace {
// A null plane or one with a negative index means the whole pixel, so the target's own depth
// applies. Creating and sizing both ask here, which keeps the prototype chosen and the sizes
// reported in agreement.
int buffer_depth(const kx_device* target, const kx_render_plane_t* render_plane) {
    return render_plane && render_plane->index >= 0 ? render_plane->depth
                                                     : target->color_info.depth;
}
}  // namespace

int kx_default_create_buf_device(kx_device** pbdev, kx_device* target, int y,
                                 const kx_render_plane_t* render_plane, kq_memory_t* mem,
                                 kx_band_complexity_t*) {
    const bool plane = render_plane && render_plane->index >= 0;
    const kx_device_memory* proto = kdev_mem_device_for_bits(buffer_depth(target, render_plane));
    if (!proto) return kq_error_rangecheck;
    // A single plane: a memory device of the plane's depth behind a
    // plane-extraction device, which is what the caller draws on; the
    // memory device is its plane_device.  Both are allocated.
    if (plane) {
        if (!mem) return kq_error_rangecheck;
        auto* pdev = static_cast<kx_device_memory*>(
            kq_alloc_struct(mem, &st_device_memory, "kx_default_create_buf_device"));
        if (!pdev) return kq_error_vmerror;
        kq_make_mem_device(pdev, proto, mem, 0, target);
        pdev->width = target->width;
        pdev->band_first_row = y;
        auto* edev = static_cast<kx_device_plane_extract*>(
            kq_alloc_struct(mem, &st_device_plane_extract, "kx_default_create_buf_device"));
        if (!edev) {
            // *pbdev is written only once both devices are ready, so the caller's pointer is
            // unchanged on every failure in this branch.
            kq_free_object(mem, pdev, "kx_default_create_buf_device");
            return kq_error_vmerror;
        }
        std::memset(static_cast<void*>(edev), 0, sizeof *edev);
        // kx_default_destroy_buf_device frees the extraction device through this field.
        edev->memory = mem;
        const int code = plane_device_init(edev, target, pdev, render_plane, false);
        if (code < 0) {
            kq_free_object(mem, edev, "kx_default_create_buf_device");
            kq_free_object(mem, pdev, "kx_default_create_buf_device");
            return code;
        }
        *pbdev = edev;
        return 0;
    }
    // The full-page case: the target (a printer device) becomes a memory
    // device in place.  Its own fields stay; only the procedures change.
    if (!mem && *pbdev == target) {
        // The writes below land in the target's own record, so that record must begin with a full
        // kx_device_memory, not just a kx_device.
        auto* mdev = static_cast<kx_device_memory*>(target);
        kq_matrix m{};
        // The matrix has to be asked for before the procedure table is replaced; afterwards the
        // question would reach the memory prototype's procedure instead of the printer's.
        const bool have_matrix = kq_deviceinitialmatrix(target, &m) >= 0;
        target->procs = proto->procs;
        check_device_separable(target);
        kx_device_fill_in_procs(target);
        mdev->width = target->width;
        mdev->band_first_row = y;
        if (have_matrix) mdev->initial_matrix = m;
        return 0;
    }
    kx_device_memory* mdev = nullptr;
    if (mem) {
        mdev = static_cast<kx_device_memory*>(
            kq_alloc_struct(mem, &st_device_memory, "kx_default_create_buf_device"));
        if (!mdev) return kq_error_vmerror;
    } else {
        if (!*pbdev) return kq_error_rangecheck;
        mdev = static_cast<kx_device_memory*>(*pbdev);
    }
    // Page-device questions go to the target, the printer device.
    kq_make_mem_device(mdev, proto, mem, 0, target);
    mdev->width = target->width;
    kq_matrix m{};
    // When the target has no matrix procedure, or it fails, the matrix left by kq_make_mem_device
    // stays.
    if (target->procs.get_initial_matrix && target->procs.get_initial_matrix(target, &m) >= 0)
        mdev->initial_matrix = m;
    mdev->band_first_row = y;
    // The prototype was picked by depth alone, so the colour description must come from the
    // target.
    kx_device_copy_color_params(mdev, target);
    *pbdev = mdev;
    return 0;
}

int kx_default_size_buf_device(kx_device_buf_space_t* space, const kx_device* target,
                               const kx_render_plane_t* render_plane, int height) {
    // A stack record that is never opened: it only carries the depth and a plane count of 0 to the
    // sizing functions. For a target 10 pixels wide at 24 bits, 240 bits pad to 256, so the raster
    // is 32 bytes, and 4 lines need 128 bitmap bytes and 32 line-pointer bytes.
    kx_device_memory probe{};
    probe.color_info.depth = static_cast<std::uint8_t>(buffer_depth(target, render_plane));
    probe.plane_count = 0;
    std::uint64_t bits = 0;
    const int code = kdev_mem_bits_size(&probe, target->width, height, &bits);
    // Any sizing failure is reported as a memory shortage, and space is left unwritten.
    if (code < 0) return kq_error_vmerror;
    space->bits = bits;
    space->line_ptrs = kdev_mem_line_ptrs_size(&probe, target->width, height);
    space->raster = kdev_mem_plane_raster(target->width, probe.color_info.depth);
    return 0;
}

namespace {
// The open procedure serves as the type tag, so a plane-extraction device must keep
// plane_open_device in its table to be recognised by setup and destroy.
bool is_plane_device(const kx_device* dev) { return dev->procs.open_device == plane_open_device; }
}  // namespace

int kx_default_setup_buf_device(kx_device* bdev, std::uint8_t* buffer, int bytes_per_line,
                                std::uint8_t** line_ptrs, int y, int setup_height,
                                int full_height) {
    if (setup_height < 0 || full_height < setup_height || y < 0 || bytes_per_line < 0)
        return kq_error_rangecheck;
    // Lines belong to the memory device, so a plane-extraction device is looked through first.
    kx_device* mdev_base =
        is_plane_device(bdev) ? static_cast<kx_device_plane_extract*>(bdev)->plane_device : bdev;
    auto* mdev = static_cast<kx_device_memory*>(mdev_base);
    // Rows of a planar buffer lie one plane's padded line apart.
    std::uint64_t raster = static_cast<std::uint32_t>(bytes_per_line);
    if (mdev_base == bdev && mdev->plane_count > 0)
        raster = kdev_mem_plane_raster(mdev->width, mdev->planes[0].depth);
    if (!line_ptrs) {
        kq_memory_t* mem = mdev->memory;
        if (!mem) return kq_error_rangecheck;
        if (mdev->line_ptrs && mdev->line_ptrs_allocator && !mdev->line_ptrs_are_external)
            kq_free_object(mdev->line_ptrs_allocator, mdev->line_ptrs, "mem_close");
        // Cleared before the size check and the allocation, so that a failure in either does not
        // leave a pointer to the freed array.
        mdev->line_ptrs = nullptr;
        // A planar buffer gets pointers for the full height of every plane, a chunky one only for
        // the rows set up. With full_height 100 and setup_height 20, four planes take 400 pointers
        // and a chunky buffer takes 20.
        const std::uint64_t count = static_cast<std::uint64_t>(mdev->plane_count > 0
                                                                   ? mdev->plane_count
                                                                   : 1) *
                                    static_cast<std::uint64_t>(
                                        mdev->plane_count > 0 ? full_height : setup_height);
        // The allocator's count is 32 bits wide, so the array's total of 8 bytes per pointer is
        // kept within that range.
        if (count > 0xffffffffu / 8) return kq_error_vmerror;
        line_ptrs = static_cast<std::uint8_t**>(kq_alloc_byte_array(
            mem, static_cast<std::uint32_t>(count ? count : 1), 8, "setup_buf_device"));
        if (!line_ptrs) return kq_error_vmerror;
        // Records that the device owns the array, which lets the next setup free it before making
        // another.
        mdev->line_ptrs_allocator = mem;
        mdev->line_ptrs_are_external = 0;
    } else {
        mdev->line_ptrs_are_external = 1;
    }
    mdev->height = full_height;
    const int code = kdev_mem_set_line_ptrs(mdev, buffer + raster * static_cast<std::uint64_t>(y),
                                            bytes_per_line, line_ptrs, setup_height);
    mdev->height = setup_height;
    bdev->height = setup_height;
    return code;
}

void kx_default_destroy_buf_device(kx_device* bdev) {
    kx_device* mdev = bdev;
    if (is_plane_device(bdev)) {
        auto* edev = static_cast<kx_device_plane_extract*>(bdev);
        // Read before the extraction device is freed, since its record is gone afterwards.
        mdev = edev->plane_device;
        // Keep the memory device alive past the extraction device's release
        // of its reference.
        rc_increment(mdev);
        kq_free_object(bdev->memory, bdev, "destroy_buf_device");
    }
    if (mdev->procs.close_device) mdev->procs.close_device(mdev);
    // Marked closed before the free, because freeing a device that is still open closes it too.
    mdev->is_open = 0;
    kq_free_object(mdev->memory, mdev, "destroy_buf_device");
}

}  // namespace corvane
