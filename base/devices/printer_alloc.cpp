// Page memory of printer devices.
//
// For now every page is buffered whole: the buffer holds the bitmap
// followed by its line pointers, and the printer device turns into a
// memory device over it in place.
#include <cstring>
#include <limits>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"

namespace corvane {

namespace {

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

}  // namespace

int kdev_prn_allocate(kx_device* dev, const prn_space_params* space, int new_width,
                      int new_height, bool reallocate) {
    (void)space;
    (void)new_width;
    (void)new_height;
    kx_device_printer* pdev = prn_dev(dev);
    kq_memory_t* mem = buffer_memory_of(pdev);
    std::uint8_t* kept = nullptr;
    if (reallocate) kdev_prn_tear_down(dev, &kept);
    pdev->orig_procs = dev->procs;
    std::memset(pdev->in_place, 0, sizeof pdev->in_place);

    kx_device_buf_space_t sizes{};
    int code = pdev->printer_procs.size_buf_device(&sizes, dev, nullptr, dev->height);
    const std::uint64_t needed = sizes.bits + sizes.line_ptrs;
    if (code >= 0 && needed > std::numeric_limits<std::uint32_t>::max()) code = kq_error_vmerror;
    std::uint8_t* buffer = nullptr;
    if (code >= 0) {
        buffer = static_cast<std::uint8_t*>(
            kept ? kq_resize_object(mem, kept, static_cast<std::uint32_t>(needed), "printer buffer")
                 : kq_alloc_bytes(mem, static_cast<std::uint32_t>(needed ? needed : 8),
                                  "printer_buffer"));
        if (!buffer) code = kq_error_vmerror;
    }
    if (code < 0) {
        if (kept && !buffer) kq_free_object(mem, kept, "printer buffer");
        restore_all_procs(pdev);
        return code;
    }
    pdev->buffer_space = 0;
    kx_device* bdev = dev;
    code = kdev_create_buf_device(pdev->printer_procs.create_buf_device, &bdev, dev, 0, nullptr,
                                  nullptr, nullptr);
    if (code >= 0)
        code = pdev->printer_procs.setup_buf_device(dev, buffer, static_cast<int>(sizes.raster),
                                                    reinterpret_cast<std::uint8_t**>(
                                                        buffer + sizes.bits),
                                                    0, dev->height, dev->height);
    if (code < 0) {
        kq_free_object(mem, buffer, "printer buffer");
        restore_all_procs(pdev);
        return code;
    }
    prn_as_memory(pdev)->bitmap = buffer;
    restore_kept_procs(pdev);
    code = dev->procs.open_device(dev);
    // A page memory that cannot open is not left behind.
    if (code < 0) kdev_prn_free_memory(dev);
    return code;
}

int kdev_prn_allocate_memory(kx_device* dev, const prn_space_params* space, int new_width,
                             int new_height) {
    return kdev_prn_allocate(dev, space, new_width, new_height, false);
}

int kdev_prn_reallocate_memory(kx_device* dev, const prn_space_params* space, int new_width,
                               int new_height) {
    return kdev_prn_allocate(dev, space, new_width, new_height, true);
}

}  // namespace corvane
