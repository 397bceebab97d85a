// The printer devices' default band-buffer procedures.
#include "base/device/buf_device.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/plane_extract.h"

namespace corvane {

namespace {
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
            kq_free_object(mem, pdev, "kx_default_create_buf_device");
            return kq_error_vmerror;
        }
        std::memset(static_cast<void*>(edev), 0, sizeof *edev);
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
    if (target->procs.get_initial_matrix && target->procs.get_initial_matrix(target, &m) >= 0)
        mdev->initial_matrix = m;
    mdev->band_first_row = y;
    kx_device_copy_color_params(mdev, target);
    *pbdev = mdev;
    return 0;
}

int kx_default_size_buf_device(kx_device_buf_space_t* space, const kx_device* target,
                               const kx_render_plane_t* render_plane, int height) {
    kx_device_memory probe{};
    probe.color_info.depth = static_cast<std::uint8_t>(buffer_depth(target, render_plane));
    probe.plane_count = 0;
    std::uint64_t bits = 0;
    const int code = kdev_mem_bits_size(&probe, target->width, height, &bits);
    if (code < 0) return kq_error_vmerror;
    space->bits = bits;
    space->line_ptrs = kdev_mem_line_ptrs_size(&probe, target->width, height);
    space->raster = kdev_mem_plane_raster(target->width, probe.color_info.depth);
    return 0;
}

}  // namespace corvane
