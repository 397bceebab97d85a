// The null devices "null" and "nullpage".
#include "base/device/null_device.h"

#include "base/color/color_encode.h"
#include "base/device/compositor.h"
#include "base/device/device_mgmt.h"
#include "base/font/text_seam.h"

namespace corvane {

namespace {
// Provides two device prototypes that share one procedure table and differ in size, initial matrix
// and page-device answer. Calls arrive through the table: the painting procedures defined here
// return 0 at once, many colour and parameter queries are forwarded, and the remaining slots use
// library defaults. The procedures keep no state of their own. Only the parameter call changes the
// device, by forcing the size back to zero where the device is not its own page device.
const gc_ptr_element_t null_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(sizeof(kx_device))},   // target
};
// The leading 1 is the number of entries in null_ptrs and must grow with that array. The entry
// gives the offset of target as the size of kx_device, so target has to come directly after the
// base part.
const gc_struct_data_t null_ptr_data = {1, 0, nullptr, null_ptrs};
}  // namespace

// Both prototypes store only the address of this object, so they can be constant-initialized
// without depending on when it is constructed.
const kq_struct_type_t st_device_null = kq_make_struct_type<kx_device_null>(
    "kx_device_null", kx_device_finalize, &null_ptr_data);

// Returning 0 reports success, so a caller that checks for negative codes carries on as if the
// area had been painted. Coordinates are not checked, and an empty or outlying rectangle gives the
// same result.
int null_fill_rectangle(kx_device*, int, int, int, int, kx_color_index) { return 0; }
// The source bits are never read, so neither the pointer nor the raster matters here.
int null_copy_mono(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int, int, int,
                   kx_color_index, kx_color_index) {
    return 0;
}
int null_copy_color(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int, int, int) {
    return 0;
}
// Depth and colour are ignored as well, so no alpha value is refused.
int null_copy_alpha(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int, int, int,
                    kx_color_index, int) {
    return 0;
}
// The operation may depend on source, texture and destination, but with no destination pixels
// there is nothing to combine, and none of the three is looked at.
int null_copy_rop(kx_device*, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                  const kx_color_index*, const kx_tile_bitmap*, const kx_color_index*, int, int,
                  int, int, int, int, kq_logical_operation) {
    return 0;
}
// Taking the whole path here ends the work early: it is not flattened or broken into trapezoids
// and rectangles that would then be dropped one by one. The path itself is left unchanged.
int null_fill_path(kx_device*, const kq_imager_state*, path*, const kx_fill_params*,
                   const kx_device_color*, const clip_path*) {
    return 0;
}
// Skips the stroke before any outline is computed, so line width and dashes cost nothing.
int null_stroke_path(kx_device*, const kq_imager_state*, path*, const kx_stroke_params*,
                     const kx_device_color*, const clip_path*) {
    return 0;
}
// This shape and the three after it have their own entries so that a caller drawing them directly
// also stops here, not in a default that would split them into smaller pieces.
int null_fill_trapezoid(kx_device*, const kq_fixed_edge*, const kq_fixed_edge*, fixed, fixed, int,
                        const kx_device_color*, kq_logical_operation) {
    return 0;
}
int null_fill_parallelogram(kx_device*, fixed, fixed, fixed, fixed, fixed, fixed,
                            const kx_device_color*, kq_logical_operation) {
    return 0;
}
int null_fill_triangle(kx_device*, fixed, fixed, fixed, fixed, fixed, fixed,
                       const kx_device_color*, kq_logical_operation) {
    return 0;
}
int null_draw_thin_line(kx_device*, fixed, fixed, fixed, fixed, const kx_device_color*,
                        kq_logical_operation, fixed, fixed) {
    return 0;
}
// Needed beside null_copy_rop because the table has a separate slot for strip textures, and a
// caller may use either.
int null_strip_copy_rop(kx_device*, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                        const kx_color_index*, const kx_strip_bitmap*, const kx_color_index*, int,
                        int, int, int, int, int, kq_logical_operation) {
    return 0;
}

// Forwarding comes first because it may store a new size, which the code below then overrides.
// Zeroing before the call would let a requested size survive.
int null_put_params(kx_device* dev, kq_param_list* plist) {
    const int code = kx_forward_put_params(dev, plist);
    // The device is asked through its own table, so one function serves both prototypes: "null"
    // falls into this branch, while "nullpage" answers with itself and keeps the size it was
    // given. After a negative code the size is left alone.
    if (code >= 0 && dev->procs.get_page_device(dev) != dev) {
        // Not a page device: whatever size was asked for, nothing is drawn.
        dev->width = 0;
        dev->height = 0;
    }
    // The forwarded code is passed on unchanged, so a positive result reaches the caller too.
    return code;
}

// Writes one component only, so out needs room for a single value. Higher bits are ignored: index
// 3 gives the maximum and index 2 gives 0.
int null_decode_color(kx_device*, kx_color_index color, kx_color_value out[]) {
    out[0] = (color & 1) ? kx_max_color_value : 0;
    return 0;
}

namespace {

// The two parameters are the only slots in which the prototypes differ; a change to any other slot
// affects both devices.
constexpr kx_device_procs null_procs(dev_proc_get_initial_matrix get_initial_matrix,
                                     dev_proc_get_page_device get_page_device) {
    // Designated initializers must follow the member order of the struct, so a new slot has to go
    // in at its declared place. Note the split in colour handling: the older map_ procedures are
    // forwarded, while encode_color and decode_color are fixed one-component gray versions that do
    // not consult a target.
    return {
        .open_device = kx_default_open_device,                          // open_device
        .get_initial_matrix = get_initial_matrix,                       // get_initial_matrix
        .sync_output = kx_default_sync_output,                          // sync_output
        .output_page = kx_default_output_page,                          // output_page
        .close_device = kx_default_close_device,                        // close_device
        .map_rgb_color = kx_forward_map_rgb_color,                      // map_rgb_color
        .map_color_rgb = kx_forward_map_color_rgb,                      // map_color_rgb
        .fill_rectangle = null_fill_rectangle,                          // fill_rectangle
        .tile_rectangle = kx_default_tile_rectangle,                    // tile_rectangle
        .copy_mono = null_copy_mono,                                    // copy_mono
        .copy_color = null_copy_color,                                  // copy_color
        .draw_line = kx_default_draw_line,                              // draw_line
        .get_bits = kx_default_get_bits,                                // get_bits
        .get_params = kx_forward_get_params,                            // get_params
        .put_params = null_put_params,                                  // put_params
        .map_cmyk_color = kx_forward_map_cmyk_color,                    // map_cmyk_color
        .get_xfont_procs = kx_forward_get_xfont_procs,                  // get_xfont_procs
        .get_xfont_device = kx_forward_get_xfont_device,                // get_xfont_device
        .map_rgb_alpha_color = kx_forward_map_rgb_alpha_color,          // map_rgb_alpha_color
        .get_page_device = get_page_device,                             // get_page_device
        .get_alpha_bits = kx_default_get_alpha_bits,                    // get_alpha_bits
        .copy_alpha = null_copy_alpha,                                  // copy_alpha
        .get_band = kx_forward_get_band,                                // get_band
        .copy_rop = null_copy_rop,                                      // copy_rop
        .fill_path = null_fill_path,                                    // fill_path
        .stroke_path = null_stroke_path,                                // stroke_path
        .fill_mask = kx_default_fill_mask,                              // fill_mask
        .fill_trapezoid = null_fill_trapezoid,                          // fill_trapezoid
        .fill_parallelogram = null_fill_parallelogram,                  // fill_parallelogram
        .fill_triangle = null_fill_triangle,                            // fill_triangle
        .draw_thin_line = null_draw_thin_line,                          // draw_thin_line
        .begin_image = kx_default_begin_image,                          // begin_image
        .image_data = kx_default_image_data,                            // image_data
        .end_image = kx_default_end_image,                              // end_image
        .strip_tile_rectangle = kx_default_strip_tile_rectangle,        // strip_tile_rectangle
        .strip_copy_rop = null_strip_copy_rop,                          // strip_copy_rop
        .get_clipping_box = kx_default_get_clipping_box,                // get_clipping_box
        .begin_typed_image = kx_default_begin_typed_image,              // begin_typed_image
        .get_bits_rectangle = kx_default_get_bits_rectangle,            // get_bits_rectangle
        .map_color_rgb_alpha = kx_forward_map_color_rgb_alpha,          // map_color_rgb_alpha
        .create_compositor = kx_null_create_compositor,                 // create_compositor
        .get_hardware_params = kx_forward_get_hardware_params,          // get_hardware_params
        .text_begin = kx_default_text_begin,                            // text_begin
        .finish_copydevice = kx_default_finish_copydevice,              // finish_copydevice
        .get_color_mapping_procs = kx_default_DevGray_get_color_mapping_procs,
        .get_color_comp_index = kx_default_DevGray_get_color_comp_index,
        .encode_color = kx_default_gray_fast_encode,                    // encode_color
        .decode_color = null_decode_color,                              // decode_color
        .pattern_manage = kx_default_pattern_manage,                    // pattern_manage
        .fill_rectangle_hl_color = kx_default_fill_rectangle_hl_color,  // fill_rectangle_hl_color
        .include_color_space = kx_default_include_color_space,          // include_color_space
        // The rest are filled in when a copy is made.
    };
}

// One size serves as both width and height, so the prototypes are square. Being constexpr, it lets
// both devices be built at compile time, with no start-up order to respect.
constexpr kx_device_null make_null_prototype(const char* name, int size,
                                             dev_proc_get_initial_matrix get_initial_matrix,
                                             dev_proc_get_page_device get_page_device) {
    kx_device_null d{};
    // Assigning through a base reference fills only the kx_device part. It replaces that whole
    // part, so individual fields must be set after this statement or they would be lost.
    static_cast<kx_device&>(d) =
        kx_make_prototype(sizeof(kx_device_null), name, size, size, 72, 72,
                          kx_color_info_gray(1), null_procs(get_initial_matrix, get_page_device));
    d.struct_type = &st_device_null;
    d.is_open = 1;   // nothing to open
    // The prototype has no target, so the forwarding procedures in the table must cope with a null
    // one.
    d.target = nullptr;
    return d;
}

}  // namespace

// Size 0 here agrees with null_put_params, which restores 0 by 0 after each successful parameter
// call.
const kx_device_null kq_null_device =
    make_null_prototype("null", 0, kx_forward_upright_get_initial_matrix,
                        kx_default_get_page_device);
// Because this device is its own page device, a size set through parameters stays, although
// painting is still discarded.
const kx_device_null kq_nullpage_device =
    make_null_prototype("nullpage", 72, kx_forward_get_initial_matrix,
                        kx_page_device_get_page_device);

}  // namespace corvane
