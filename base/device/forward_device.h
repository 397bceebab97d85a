// Forwarding devices.
//
// A forwarding device passes operations on to another device, its target,
// which it holds by a counted reference.  It is the base of every device
// that interposes itself between drawing and a real device (clipping,
// bounding box, memory rasters, band lists, compositors).  Each forwarding
// procedure calls the same slot of the target; without a target it falls
// back to a default applied to the forwarding device itself, or fails with
// -100 for the four bitmap operations.
#pragma once

#include <type_traits>

#include "base/color/cmap_procs.h"
#include "base/device/device.h"

namespace corvane {

// The fields a forwarder adds to a plain device come down to this one pointer, so a prototype of
// this type has to be built with sizeof(kx_device_forward) as its record size. With
// sizeof(kx_device), a copy made by fwd_device_init would stop before target.
struct kx_device_forward : kx_device {
    // Change it through kx_device_set_target, which takes the new reference and drops the old one;
    // a plain assignment would leave both counts wrong. Setting the same target twice still holds
    // one reference. Null is a regular state, so code that follows this pointer has to test it
    // first.
    kx_device* target;   // counted, or none
};
// fwd_device_init copies device records with memcpy, which the language allows only for trivially
// copyable types. Adding a member with its own copy constructor or destructor, such as a smart
// pointer, stops the build here. The same copy duplicates target without counting it, so a
// prototype should have no target.
static_assert(std::is_trivially_copyable_v<kx_device_forward>);

extern const kq_struct_type_t st_device_forward;   // "kx_device_forward"

// Colour-model mapping that asks the target's mapping table.
extern const kx_cm_color_map_procs FwdDevice_cm_map_procs;
// The procedure finally called receives the device that owns the table, not the forwarder. With
// two forwarders above a device whose gray mapping inverts, gray 1000 given to the outer one comes
// back as frac_1 - 1000, and the call is counted in the innermost device's own fields.
void fwd_map_gray_cs(kx_device* dev, frac gray, frac out[]);
// If the table found has no RGB entry, the components pass through unchanged: r 1, g 2, b 3 leave
// 1 in out[0] and 3 in out[2].
void fwd_map_rgb_cs(kx_device* dev, const kq_imager_state* pis, frac r, frac g, frac b,
                    frac out[]);
void fwd_map_cmyk_cs(kx_device* dev, frac c, frac m, frac y, frac k, frac out[]);

// ---- Target and table management --------------------------------------------

// Installs the finalize hook when none, takes the target's ICC profile when
// it differs, and replaces the target with counted references.
void kx_device_set_target(kx_device_forward* fdev, kx_device* target);
// Clears the target, dropping the reference.
void kx_device_forward_finalize(kx_device* dev);
// Puts the forwarding procedures into the empty forwarded slots, refuses
// compositors, then the ordinary fill-in.
void kx_device_forward_fill_in_procs(kx_device_forward* dev);
// Colour mapping and encoding procedures become the forwarding ones.
void kx_device_forward_color_procs(kx_device_forward* dev);
// The answer is about dev itself and not about the end of its chain: a forwarder whose target has
// its own table still gives true.
bool fwd_uses_fwd_cmap_procs(const kx_device* dev);
// The first mapping table down the target chain that is not the forwarding one.
const kx_cm_color_map_procs* fwd_get_target_cmap_procs(const kx_device* dev);

// ---- The forwarding procedures, one per slot -----------------------------------

int kx_forward_get_initial_matrix(kx_device* dev, kq_matrix* pmat);
// Without a target the y axis points up: a device at 72 by 72 dots per inch gets yy = 1.
int kx_forward_upright_get_initial_matrix(kx_device* dev, kq_matrix* pmat);
// The functions from here on have the signatures of device slots, so they take a plain kx_device*.
// The target exists only in kx_device_forward, so dev must really be such a record; putting one of
// these into the slot of another device type would read a field that is not there.
int kx_forward_sync_output(kx_device* dev);
// PageCount of the forwarder follows the target: if the target stands at 4 and adds two copies,
// the forwarder also ends at 6. Without a target the forwarder counts for itself, so three copies
// take it from 0 to 3.
int kx_forward_output_page(kx_device* dev, int num_copies, int flush);
// Leaves the target's is_open at 0. That matters later, because fwd_device_struct_finalize closes
// a device whose is_open is still set, and a target closed here is then not closed again.
int kx_forward_close_device(kx_device* dev);
// Gives kx_no_color_index without a target, so a caller has to check for that value before drawing
// with the result. As a slot value this function is also a marker: fwd_device_copy_color_procs may
// exchange it for the standard RGB encoder when the target uses that one.
kx_color_index kx_forward_map_rgb_color(kx_device* dev, const kx_color_value cv[]);
// fwd_device_copy_color_procs exchanges this for the target's decoder when that is one of the two
// standard CMYK decoders, which saves the extra call for each colour.
int kx_forward_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
int kx_forward_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int kx_forward_tile_rectangle(kx_device* dev, const kx_tile_bitmap* tile, int x, int y, int w,
                              int h, kx_color_index color0, kx_color_index color1, int phase_x,
                              int phase_y);
int kx_forward_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                         kx_color_index color1);
int kx_forward_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h);
int kx_forward_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual_data);
int kx_forward_get_params(kx_device* dev, kq_param_list* plist);
// A result of 1 is not an error: it says that the target was open before the call and is closed
// after it, as can happen on a size change. If the target stays open the result is 0. The
// forwarder's cached colours are reset to kx_no_color_index, since indices worked out under the
// old parameters may no longer hold.
int kx_forward_put_params(kx_device* dev, kq_param_list* plist);
// Comparing a slot with this address is how fwd_device_copy_color_procs recognises a CMYK encoder
// it may replace, so a wrapper around this function in the slot would be kept as the device's own.
kx_color_index kx_forward_map_cmyk_color(kx_device* dev, const kx_color_value cv[]);
const kx_xfont_procs* kx_forward_get_xfont_procs(kx_device* dev);
kx_device* kx_forward_get_xfont_device(kx_device* dev);
kx_color_index kx_forward_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                              kx_color_value b, kx_color_value alpha);
// Null is a valid answer, given when there is no target, so callers must test for it.
kx_device* kx_forward_get_page_device(kx_device* dev);
int kx_forward_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                          int depth);
int kx_forward_get_band(kx_device* dev, int y, int* band_start);
int kx_forward_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                        std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                        const kx_tile_bitmap* texture, const kx_color_index* tcolors, int x, int y,
                        int w, int h, int phase_x, int phase_y, kq_logical_operation lop);
// The slot is also read as information: without a target, kx_forward_pattern_manage answers query
// 6 by whether fill_path is kx_default_fill_path.
int kx_forward_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdcolor,
                         const clip_path* pcpath);
int kx_forward_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                           const kx_stroke_params* params, const kx_device_color* pdcolor,
                           const clip_path* pcpath);
int kx_forward_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h,
                         const kx_device_color* pdcolor, int depth, kq_logical_operation lop,
                         const clip_path* pcpath);
int kx_forward_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left,
                              const kq_fixed_edge* right, fixed ybot, fixed ytop, int swap_axes,
                              const kx_device_color* pdcolor, kq_logical_operation lop);
int kx_forward_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                  fixed bx, fixed by, const kx_device_color* pdcolor,
                                  kq_logical_operation lop);
int kx_forward_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                             fixed by, const kx_device_color* pdcolor, kq_logical_operation lop);
int kx_forward_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                              const kx_device_color* pdcolor, kq_logical_operation lop,
                              fixed adjust_x, fixed adjust_y);
int kx_forward_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                           kq_image_format_t format, const kq_int_rect* prect,
                           const kx_device_color* pdcolor, const clip_path* pcpath,
                           kq_memory_t* memory, kx_image_enum_common_t** pinfo);
int kx_forward_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                    int w, int h, kx_color_index color0, kx_color_index color1,
                                    int phase_x, int phase_y);
int kx_forward_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                              std::uint32_t sraster, kx_bitmap_id id,
                              const kx_color_index* scolors, const kx_strip_bitmap* textures,
                              const kx_color_index* tcolors, int x, int y, int w, int h,
                              int phase_x, int phase_y, kq_logical_operation lop);
int kx_forward_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox);
int kx_forward_begin_typed_image(kx_device* dev, const kq_imager_state* pis,
                                 const kq_matrix* pmat, const kq_image_common_t* pic,
                                 const kq_int_rect* prect, const kx_device_color* pdcolor,
                                 const clip_path* pcpath, kq_memory_t* memory,
                                 kx_image_enum_common_t** pinfo);
int kx_forward_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                  kx_get_bits_params* params, kq_int_rect** unread);
int kx_forward_map_color_rgb_alpha(kx_device* dev, kx_color_index color, kx_color_value rgba[4]);
int kx_forward_get_hardware_params(kx_device* dev, kq_param_list* plist);
int kx_forward_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                          kq_font* font, path* ppath, const kx_device_color* pdcolor,
                          const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte);
// Call the procedures of the returned table with the same dev that was passed here, because the
// forwarding ones find the target through it. Without a target the table suits the forwarder's own
// colour model, for example DeviceGray_procs for an 8-bit gray device.
const kx_cm_color_map_procs* kx_forward_get_color_mapping_procs(const kx_device* dev);
// name_size counts the characters without the terminator, 4 for "Gray". Without a target the
// result is -1 for that name even on a gray device.
int kx_forward_get_color_comp_index(kx_device* dev, const char* name, int name_size,
                                    int component_type);
// Like the RGB mapping, gives kx_no_color_index without a target.
kx_color_index kx_forward_encode_color(kx_device* dev, const kx_color_value cv[]);
// Without a target this succeeds with 0 and clears KX_DEVICE_COLOR_MAX_COMPONENTS entries,
// whatever the number of components of the device. The caller's array therefore needs that full
// length, or the clearing runs past its end.
int kx_forward_decode_color(kx_device* dev, kx_color_index color, kx_color_value out[]);
// query selects the question, and the result is its answer as well as a status. Without a target,
// query 6 gives 1 when the default path fill is installed, and query 7 gives 0; pinst may be null
// for both.
int kx_forward_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst,
                              int query);
// Without a target the result is kq_error_rangecheck, not the fatal code of the bitmap operations,
// so a caller can take it as "not supported" and draw another way.
int kx_forward_fill_rectangle_hl_color(kx_device* dev, const kq_fixed_rect* rect,
                                       const kq_imager_state* pis, const kx_device_color* pdcolor,
                                       const clip_path* pcpath);
int kx_forward_include_color_space(kx_device* dev, kq_color_space* cspace,
                                   const std::uint8_t* res_name, int name_length);
int kx_forward_fill_linear_color_scanline(kx_device* dev, const kx_linear_fill_attrs* fa, int i,
                                          int j, int w, const frac31* c0,
                                          const std::int32_t* c0_f, const std::int32_t* cg_num,
                                          std::int32_t cg_den);
int kx_forward_fill_linear_color_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa,
                                           const kq_fixed_point* p0, const kq_fixed_point* p1,
                                           const kq_fixed_point* p2, const kq_fixed_point* p3,
                                           const frac31* c0, const frac31* c1, const frac31* c2,
                                           const frac31* c3);
int kx_forward_fill_linear_color_triangle(kx_device* dev, const kx_linear_fill_attrs* fa,
                                          const kq_fixed_point* p0, const kq_fixed_point* p1,
                                          const kq_fixed_point* p2, const frac31* c0,
                                          const frac31* c1, const frac31* c2);
int kx_forward_update_spot_equivalent_colors(kx_device* dev, const kq_state* pgs);
kx_devn_params* kx_forward_ret_devn_params(kx_device* dev);
int kx_forward_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor);

}  // namespace corvane
