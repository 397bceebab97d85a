// Adopting a prototype's procedure table and filling its empty slots.
#include "base/color/color_encode.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/font/text_seam.h"

namespace corvane {

void kx_device_set_procs(kx_device* dev) {
    if (dev->prototype_procs) {
        dev->procs = *dev->prototype_procs;
        dev->prototype_procs = nullptr;
    }
}

void kx_device_fill_in_procs(kx_device* dev) {
    kx_device_set_procs(dev);
    kx_device_procs& p = dev->procs;
#define FILL(slot, proc) \
    if (!p.slot) p.slot = proc
    // Slots up to finish_copydevice, in order.  map_rgb_color and
    // map_cmyk_color are chosen with the colour procedures; fill_rectangle
    // has no default: every class supplies it.
    FILL(open_device, kx_default_open_device);
    FILL(get_initial_matrix, kx_default_get_initial_matrix);
    FILL(sync_output, kx_default_sync_output);
    FILL(output_page, kx_default_output_page);
    FILL(close_device, kx_default_close_device);
    FILL(map_color_rgb, kx_default_w_b_map_color_rgb);
    FILL(tile_rectangle, kx_default_tile_rectangle);
    FILL(copy_mono, kx_default_copy_mono);
    FILL(copy_color, kx_default_copy_color);
    FILL(draw_line, kx_default_draw_line);
    FILL(get_bits, kx_default_get_bits);
    FILL(get_params, kx_default_get_params);
    FILL(put_params, kx_default_put_params);
    FILL(get_xfont_procs, kx_default_get_xfont_procs);
    FILL(get_xfont_device, kx_default_get_xfont_device);
    FILL(map_rgb_alpha_color, kx_default_map_rgb_alpha_color);
    FILL(get_page_device, kx_default_get_page_device);
    FILL(copy_alpha, kx_default_copy_alpha);
    FILL(get_band, kx_default_get_band);
    FILL(copy_rop, kx_default_copy_rop);
    FILL(fill_path, kx_default_fill_path);
    FILL(stroke_path, kx_default_stroke_path);
    FILL(fill_mask, kx_default_fill_mask);
    FILL(fill_trapezoid, kx_default_fill_trapezoid);
    FILL(fill_parallelogram, kx_default_fill_parallelogram);
    FILL(fill_triangle, kx_default_fill_triangle);
    FILL(draw_thin_line, kx_default_draw_thin_line);
    FILL(begin_image, kx_default_begin_image);
    // These three always take the defaults, whatever the class supplied.
    p.get_alpha_bits = kx_default_get_alpha_bits;
    p.image_data = kx_default_image_data;
    p.end_image = kx_default_end_image;
    FILL(strip_tile_rectangle, kx_default_strip_tile_rectangle);
    FILL(strip_copy_rop, kx_default_strip_copy_rop);
    FILL(get_clipping_box, kx_default_get_clipping_box);
    FILL(begin_typed_image, kx_default_begin_typed_image);
    FILL(get_bits_rectangle, kx_default_get_bits_rectangle);
    FILL(map_color_rgb_alpha, kx_default_map_color_rgb_alpha);
    FILL(create_compositor, kx_default_create_compositor);
    FILL(get_hardware_params, kx_default_get_hardware_params);
    FILL(text_begin, kx_default_text_begin);
    FILL(finish_copydevice, kx_default_finish_copydevice);
    // The transparency slots stay as the class left them.

    // Colour encoding, decoding and mapping.
    kx_device_fill_in_color_procs(dev);

    FILL(pattern_manage, kx_default_pattern_manage);
    FILL(fill_rectangle_hl_color, kx_default_fill_rectangle_hl_color);
    FILL(include_color_space, kx_default_include_color_space);
    FILL(fill_linear_color_scanline, kx_default_fill_linear_color_scanline);
    FILL(fill_linear_color_trapezoid, kx_default_fill_linear_color_trapezoid);
    FILL(fill_linear_color_triangle, kx_default_fill_linear_color_triangle);
    FILL(update_spot_equivalent_colors, kx_default_update_spot_equivalent_colors);
    FILL(ret_devn_params, kx_default_ret_devn_params);
    FILL(fillpage, kx_default_fillpage);
    // push_transparency_state, pop_transparency_state and put_image stay as
    // the class left them.
#undef FILL
}

}  // namespace corvane
