// Device defaults that need nothing beyond the record itself: opening,
// closing, the initial matrices, page output, clipping boxes and the
// queries whose answer is fixed.
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/font/text_seam.h"

namespace corvane {

int kx_default_install(kx_device*, kq_state*) { return 0; }
int kx_default_begin_page(kx_device*, kq_state*) { return 0; }
// Reason 2 is the end of the device's use (no page to output).
int kx_default_end_page(kx_device*, int reason, kq_state*) { return reason == 2 ? 0 : 1; }

int kx_default_open_device(kx_device* dev) {
    check_device_separable(dev);
    return 0;
}

int kx_default_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    const float xr = dev->HWResolution[0] / 72.0f, yr = dev->HWResolution[1] / 72.0f;
    const float W = static_cast<float>(dev->width), H = static_cast<float>(dev->height);
    switch (dev->LeadingEdge & LEADINGEDGE_MASK) {
    case 0: *pmat = {xr, 0, 0, -yr, 0, H}; break;
    case 1: *pmat = {0, -yr, -xr, 0, W, H}; break;
    case 2: *pmat = {-xr, 0, 0, yr, W, 0}; break;
    default: *pmat = {0, yr, xr, 0, 0, 0}; break;
    }
    return 0;
}

int kx_upright_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    *pmat = {dev->HWResolution[0] / 72.0f, 0, 0, dev->HWResolution[1] / 72.0f, 0, 0};
    return 0;
}

int kx_default_sync_output(kx_device*) { return 0; }

int kx_default_output_page(kx_device* dev, int num_copies, int flush) {
    const int code = dev->procs.sync_output(dev);
    if (code < 0) return code;
    return kx_finish_output_page(dev, num_copies, flush);
}

int kx_finish_output_page(kx_device* dev, int num_copies, int) {
    dev->PageCount += num_copies;
    return 0;
}

int kx_default_close_device(kx_device*) { return 0; }

// Lines are drawn by other means (thin-line and trapezoid fills).
int kx_default_draw_line(kx_device*, int, int, int, int, kx_color_index) {
    return kq_error_unknownerror;
}

const kx_xfont_procs* kx_default_get_xfont_procs(kx_device*) { return nullptr; }
kx_device* kx_default_get_xfont_device(kx_device* dev) { return dev; }
kx_device* kx_default_get_page_device(kx_device*) { return nullptr; }
kx_device* kx_page_device_get_page_device(kx_device* dev) { return dev; }

int kx_default_get_alpha_bits(kx_device* dev, int kind) {
    return kind ? dev->color_info.anti_alias.graphics_bits : dev->color_info.anti_alias.text_bits;
}

int kx_default_get_band(kx_device*, int, int*) { return 0; }

int kx_default_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox) {
    // Sizes beyond the fixed range clamp to its largest value.
    auto to_fixed = [](int v) {
        const std::int64_t f = static_cast<std::int64_t>(v) * fixed_scale;
        return static_cast<fixed>(f > max_fixed ? max_fixed : f < min_fixed ? min_fixed : f);
    };
    pbox->p = {0, 0};
    pbox->q = {to_fixed(dev->width), to_fixed(dev->height)};
    return 0;
}

int kx_get_largest_clipping_box(kx_device*, kq_fixed_rect* pbox) {
    pbox->p = {min_fixed, min_fixed};
    pbox->q = {max_fixed, max_fixed};
    return 0;
}

int kx_default_get_hardware_params(kx_device*, kq_param_list*) { return 0; }

// Only prototypes (which live in no memory) may be copied.
int kx_default_finish_copydevice(kx_device*, const kx_device* from_dev) {
    return from_dev->memory ? kq_error_rangecheck : 0;
}

int kx_default_pattern_manage(kx_device* dev, kx_bitmap_id, kq_pattern_instance*, int query) {
    // Query 6: drawing goes through the default fill_path.
    return query == 6 && dev->procs.fill_path == kx_default_fill_path ? 1 : 0;
}

// Callers fill by other means.
int kx_default_fill_rectangle_hl_color(kx_device*, const kq_fixed_rect*, const kq_imager_state*,
                                       const kx_device_color*, const clip_path*) {
    return kq_error_rangecheck;
}

int kx_default_include_color_space(kx_device*, kq_color_space*, const std::uint8_t*, int) {
    return 0;
}

int kx_default_update_spot_equivalent_colors(kx_device*, const kq_state*) { return 0; }
kx_devn_params* kx_default_ret_devn_params(kx_device*) { return nullptr; }

std::uint32_t kx_device_raster(const kx_device* dev, bool pad) {
    const std::uint64_t bits = static_cast<std::uint64_t>(dev->width < 0 ? 0 : dev->width) *
                               dev->color_info.depth;
    return static_cast<std::uint32_t>(pad ? (bits + 63) / 64 * 8 : (bits + 7) / 8);
}

}  // namespace corvane
