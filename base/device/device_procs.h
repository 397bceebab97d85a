// The device procedure table: 65 operations through which all drawing,
// colour encoding, parameter exchange and page output reach a device.
//
// Every procedure takes the device first and returns an int (0 or more for
// success, a negative error code) unless its result is named otherwise.  A
// slot a prototype leaves empty is filled by kx_device_fill_in_procs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/color/color_encode.h"
#include "base/device/device_types.h"
#include "base/geom/fixed.h"
#include "base/image/image_types.h"

namespace corvane {

// Gives every driver one common face: a record of function pointers through which code can open a
// device, draw on it, encode its colours or emit a page without knowing which driver is behind it.
// The aliases set the call signatures, the struct strings them together in a fixed order, and
// compile-time checks pin each slot name to its number. A prototype names only some slots, a
// fill-in step completes the table, and callers then go through it. Some slots form sequences,
// such as begin_image, image_data and end_image, linked by an enumerator that the first call hands
// out and the later ones take back.
struct kx_device;
// These types are used here only through pointers, so a declaration is enough to form the
// signatures; code that calls a procedure and builds its arguments needs the full definitions.
// Each name must stay a real struct in its own header, because an alias of the same name would
// clash with the declaration here.
struct kq_memory_t;
struct kq_matrix;
struct kq_param_list;
struct kq_imager_state;
struct kq_state;
// These two names carry no prefix but live in namespace corvane, so code outside it must qualify
// them. Inside it, a local variable named path hides the type, which is why the parameters are
// called ppath and pcpath.
struct path;
struct clip_path;
struct kx_fill_params;
struct kx_stroke_params;
struct kx_device_color;
struct kx_get_bits_params;
struct kq_composite_t;
struct kq_font;
struct kq_text_params_t;
struct kq_text_enum_t;
struct kq_color_space;
struct kq_pattern_instance;
// Shared by the three linear-colour fills: the scanline, trapezoid and triangle procedures each
// take one straight after the device, ahead of the geometry and the colours.
struct kx_linear_fill_attrs;
struct kx_devn_params;
struct kx_xfont_procs;
struct kx_cm_color_map_procs;
struct kx_transparency_group_params;
struct kx_transparency_mask_params;

// One side of a trapezoid: the line through start and end (end.y >= start.y).
struct kq_fixed_edge {
    // Coordinates are fixed-point with 256 units to a pixel, as the clipping-box test shows (100
    // pixels give 25600). An edge from (0, 0) to (256, 512) therefore moves one pixel across while
    // covering two rows, and at y = 256 its x is 128. The rule on y still admits start.y equal to
    // end.y, so code that divides by the height has to deal with zero first.
    kq_fixed_point start, end;
};

// Procedure types, one per slot, in slot order.  Slots default to empty so
// that prototypes name only the procedures they supply.
using dev_proc_open_device = int (*)(kx_device* dev);
using dev_proc_get_initial_matrix = int (*)(kx_device* dev, kq_matrix* pmat);
using dev_proc_sync_output = int (*)(kx_device* dev);
using dev_proc_output_page = int (*)(kx_device* dev, int num_copies, int flush);
using dev_proc_close_device = int (*)(kx_device* dev);
using dev_proc_map_rgb_color = kx_color_index (*)(kx_device* dev, const kx_color_value cv[]);
using dev_proc_map_color_rgb = int (*)(kx_device* dev, kx_color_index color, kx_color_value rgb[3]);
using dev_proc_fill_rectangle = int (*)(kx_device* dev, int x, int y, int w, int h,
                                        kx_color_index color);
using dev_proc_tile_rectangle = int (*)(kx_device* dev, const kx_tile_bitmap* tile, int x, int y,
                                        int w, int h, kx_color_index color0,
                                        kx_color_index color1, int phase_x, int phase_y);
using dev_proc_copy_mono = int (*)(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                                   kx_bitmap_id id, int x, int y, int w, int h,
                                   kx_color_index color0, kx_color_index color1);
using dev_proc_copy_color = int (*)(kx_device* dev, const std::uint8_t* data, int data_x,
                                    int raster, kx_bitmap_id id, int x, int y, int w, int h);
using dev_proc_draw_line = int (*)(kx_device* dev, int x0, int y0, int x1, int y1,
                                   kx_color_index color);
using dev_proc_get_bits = int (*)(kx_device* dev, int y, std::uint8_t* data,
                                  std::uint8_t** actual_data);
using dev_proc_get_params = int (*)(kx_device* dev, kq_param_list* plist);
using dev_proc_put_params = int (*)(kx_device* dev, kq_param_list* plist);
using dev_proc_map_cmyk_color = kx_color_index (*)(kx_device* dev, const kx_color_value cv[]);
using dev_proc_get_xfont_procs = const kx_xfont_procs* (*)(kx_device* dev);
using dev_proc_get_xfont_device = kx_device* (*)(kx_device* dev);
using dev_proc_map_rgb_alpha_color = kx_color_index (*)(kx_device* dev, kx_color_value r,
                                                        kx_color_value g, kx_color_value b,
                                                        kx_color_value alpha);
using dev_proc_get_page_device = kx_device* (*)(kx_device* dev);
using dev_proc_get_alpha_bits = int (*)(kx_device* dev, int kind);
using dev_proc_copy_alpha = int (*)(kx_device* dev, const std::uint8_t* data, int data_x,
                                    int raster, kx_bitmap_id id, int x, int y, int w, int h,
                                    kx_color_index color, int depth);
using dev_proc_get_band = int (*)(kx_device* dev, int y, int* band_start);
using dev_proc_copy_rop = int (*)(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                                  std::uint32_t sraster, kx_bitmap_id id,
                                  const kx_color_index* scolors, const kx_tile_bitmap* texture,
                                  const kx_color_index* tcolors, int x, int y, int w, int h,
                                  int phase_x, int phase_y, kq_logical_operation lop);
using dev_proc_fill_path = int (*)(kx_device* dev, const kq_imager_state* pis, path* ppath,
                                   const kx_fill_params* params, const kx_device_color* pdcolor,
                                   const clip_path* pcpath);
using dev_proc_stroke_path = int (*)(kx_device* dev, const kq_imager_state* pis, path* ppath,
                                     const kx_stroke_params* params,
                                     const kx_device_color* pdcolor, const clip_path* pcpath);
using dev_proc_fill_mask = int (*)(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                                   kx_bitmap_id id, int x, int y, int w, int h,
                                   const kx_device_color* pdcolor, int depth,
                                   kq_logical_operation lop, const clip_path* pcpath);
using dev_proc_fill_trapezoid = int (*)(kx_device* dev, const kq_fixed_edge* left,
                                        const kq_fixed_edge* right, fixed ybot, fixed ytop,
                                        int swap_axes, const kx_device_color* pdcolor,
                                        kq_logical_operation lop);
using dev_proc_fill_parallelogram = int (*)(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                            fixed bx, fixed by, const kx_device_color* pdcolor,
                                            kq_logical_operation lop);
using dev_proc_fill_triangle = int (*)(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                       fixed bx, fixed by, const kx_device_color* pdcolor,
                                       kq_logical_operation lop);
using dev_proc_draw_thin_line = int (*)(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                                        const kx_device_color* pdcolor, kq_logical_operation lop,
                                        fixed adjust_x, fixed adjust_y);
using dev_proc_begin_image = int (*)(kx_device* dev, const kq_imager_state* pis,
                                     const kq_image1_t* pim, kq_image_format_t format,
                                     const kq_int_rect* prect, const kx_device_color* pdcolor,
                                     const clip_path* pcpath, kq_memory_t* memory,
                                     kx_image_enum_common_t** pinfo);
using dev_proc_image_data = int (*)(kx_device* dev, kx_image_enum_common_t* info,
                                    const std::uint8_t** planes, int data_x, std::uint32_t raster,
                                    int height);
using dev_proc_end_image = int (*)(kx_device* dev, kx_image_enum_common_t* info, int draw_last);
using dev_proc_strip_tile_rectangle = int (*)(kx_device* dev, const kx_strip_bitmap* tiles, int x,
                                              int y, int w, int h, kx_color_index color0,
                                              kx_color_index color1, int phase_x, int phase_y);
using dev_proc_strip_copy_rop = int (*)(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                                        std::uint32_t sraster, kx_bitmap_id id,
                                        const kx_color_index* scolors,
                                        const kx_strip_bitmap* textures,
                                        const kx_color_index* tcolors, int x, int y, int w, int h,
                                        int phase_x, int phase_y, kq_logical_operation lop);
using dev_proc_get_clipping_box = int (*)(kx_device* dev, kq_fixed_rect* pbox);
using dev_proc_begin_typed_image = int (*)(kx_device* dev, const kq_imager_state* pis,
                                           const kq_matrix* pmat, const kq_image_common_t* pic,
                                           const kq_int_rect* prect,
                                           const kx_device_color* pdcolor,
                                           const clip_path* pcpath, kq_memory_t* memory,
                                           kx_image_enum_common_t** pinfo);
using dev_proc_get_bits_rectangle = int (*)(kx_device* dev, const kq_int_rect* prect,
                                            kx_get_bits_params* params, kq_int_rect** unread);
using dev_proc_map_color_rgb_alpha = int (*)(kx_device* dev, kx_color_index color,
                                             kx_color_value rgba[4]);
using dev_proc_create_compositor = int (*)(kx_device* dev, kx_device** pcdev,
                                           const kq_composite_t* pcte, kq_imager_state* pis,
                                           kq_memory_t* memory, kx_device* cdev);
using dev_proc_get_hardware_params = int (*)(kx_device* dev, kq_param_list* plist);
using dev_proc_text_begin = int (*)(kx_device* dev, kq_imager_state* pis,
                                    const kq_text_params_t* text, kq_font* font, path* ppath,
                                    const kx_device_color* pdcolor, const clip_path* pcpath,
                                    kq_memory_t* memory, kq_text_enum_t** ppte);
using dev_proc_finish_copydevice = int (*)(kx_device* dev, const kx_device* from_dev);
using dev_proc_begin_transparency_group = int (*)(kx_device* dev,
                                                  const kx_transparency_group_params* ptgp,
                                                  const kq_rect* pbbox, kq_imager_state* pis,
                                                  kq_memory_t* memory);
using dev_proc_end_transparency_group = int (*)(kx_device* dev, kq_imager_state* pis);
using dev_proc_begin_transparency_mask = int (*)(kx_device* dev,
                                                 const kx_transparency_mask_params* ptmp,
                                                 const kq_rect* pbbox, kq_imager_state* pis,
                                                 kq_memory_t* memory);
using dev_proc_end_transparency_mask = int (*)(kx_device* dev, kq_imager_state* pis);
using dev_proc_discard_transparency_layer = int (*)(kx_device* dev, kq_imager_state* pis);
using dev_proc_get_color_mapping_procs = const kx_cm_color_map_procs* (*)(const kx_device* dev);
using dev_proc_get_color_comp_index = int (*)(kx_device* dev, const char* name, int name_size,
                                              int component_type);
using dev_proc_encode_color = kx_color_index (*)(kx_device* dev, const kx_color_value cv[]);
using dev_proc_decode_color = int (*)(kx_device* dev, kx_color_index color, kx_color_value out[]);
using dev_proc_pattern_manage = int (*)(kx_device* dev, kx_bitmap_id id,
                                        kq_pattern_instance* pinst, int query);
using dev_proc_fill_rectangle_hl_color = int (*)(kx_device* dev, const kq_fixed_rect* rect,
                                                 const kq_imager_state* pis,
                                                 const kx_device_color* pdcolor,
                                                 const clip_path* pcpath);
using dev_proc_include_color_space = int (*)(kx_device* dev, kq_color_space* cspace,
                                             const std::uint8_t* res_name, int name_length);
using dev_proc_fill_linear_color_scanline = int (*)(kx_device* dev,
                                                    const kx_linear_fill_attrs* fa, int i, int j,
                                                    int w, const frac31* c0,
                                                    const std::int32_t* c0_f,
                                                    const std::int32_t* cg_num,
                                                    std::int32_t cg_den);
using dev_proc_fill_linear_color_trapezoid = int (*)(kx_device* dev,
                                                     const kx_linear_fill_attrs* fa,
                                                     const kq_fixed_point* p0,
                                                     const kq_fixed_point* p1,
                                                     const kq_fixed_point* p2,
                                                     const kq_fixed_point* p3, const frac31* c0,
                                                     const frac31* c1, const frac31* c2,
                                                     const frac31* c3);
using dev_proc_fill_linear_color_triangle = int (*)(kx_device* dev,
                                                    const kx_linear_fill_attrs* fa,
                                                    const kq_fixed_point* p0,
                                                    const kq_fixed_point* p1,
                                                    const kq_fixed_point* p2, const frac31* c0,
                                                    const frac31* c1, const frac31* c2);
using dev_proc_update_spot_equivalent_colors = int (*)(kx_device* dev, const kq_state* pgs);
using dev_proc_ret_devn_params = kx_devn_params* (*)(kx_device* dev);
using dev_proc_fillpage = int (*)(kx_device* dev, kq_imager_state* pis,
                                  const kx_device_color* pdcolor);
using dev_proc_push_transparency_state = int (*)(kx_device* dev, kq_imager_state* pis);
using dev_proc_pop_transparency_state = int (*)(kx_device* dev, kq_imager_state* pis);
// Planar rows handed to the target by the transparency compositor; the
// result is the number of rows accepted.
using dev_proc_put_image = int (*)(kx_device* dev, const std::uint8_t** planes, int num_planes,
                                   int x, int y, int width, int height, int row_stride,
                                   int plane_stride, int alpha_plane_index, int tag_plane_index);

// Kept as a plain aggregate so that a prototype can write {.image_data = f, .put_image = g}.
// Designated initialisers must follow declaration order in C++, so moving a member breaks
// prototypes that name it as well as the index checks below. Each device record holds its own copy
// of the table, so changing a slot in one device leaves the others alone.
struct kx_device_procs {
    // Several slots share one pointer type; open_device, sync_output and close_device are all int
    // (*)(kx_device*). The compiler cannot notice a function placed in the wrong one of them, so
    // naming the slot in the initialiser is the only guard.
    dev_proc_open_device open_device = nullptr;
    dev_proc_get_initial_matrix get_initial_matrix = nullptr;
    dev_proc_sync_output sync_output = nullptr;
    // The default procedure adds num_copies to PageCount and calls sync_output once for the whole
    // request, not once per copy: a call with 3 copies and flush set to 1 raises the count from 0
    // to 3 with a single sync.
    dev_proc_output_page output_page = nullptr;
    dev_proc_close_device close_device = nullptr;
    // Has the same signature as map_cmyk_color and encode_color, so one function can sit in
    // several of these slots. After fill-in, a three-component device that supplied this procedure
    // holds the same pointer here and in encode_color.
    dev_proc_map_rgb_color map_rgb_color = nullptr;
    // The bound in rgb[3] is only a note to the reader, since the parameter is an ordinary
    // pointer. That makes the type identical to decode_color, which can write more values (four
    // for a CMYK device), so a buffer sized for this call may be too small for that one.
    dev_proc_map_color_rgb map_color_rgb = nullptr;
    // The one basic drawing slot that fill-in leaves null when the prototype does not supply it. A
    // driver has to bring its own, and code that may meet a bare device must test the pointer
    // before calling.
    dev_proc_fill_rectangle fill_rectangle = nullptr;
    // Differs from strip_tile_rectangle only in the bitmap type it takes, kx_tile_bitmap against
    // kx_strip_bitmap; the rectangle, the two colours and the phases come in the same order.
    dev_proc_tile_rectangle tile_rectangle = nullptr;
    // The row stride is a signed int here and in copy_color, copy_alpha and fill_mask, but an
    // unsigned 32-bit value in copy_rop, strip_copy_rop and image_data. Code that forwards from
    // one group to the other converts the sign on the way.
    dev_proc_copy_mono copy_mono = nullptr;
    dev_proc_copy_color copy_color = nullptr;
    dev_proc_draw_line draw_line = nullptr;
    // Asks for a single row, y, and has a second output, actual_data, beside the caller's buffer.
    // get_bits_rectangle takes a whole rectangle instead, with its options in a parameter block
    // and a list of unread rectangles as output.
    dev_proc_get_bits get_bits = nullptr;
    dev_proc_get_params get_params = nullptr;
    dev_proc_put_params put_params = nullptr;
    // The four-component counterpart of map_rgb_color: after fill-in, a CMYK device that supplied
    // this procedure has the same pointer here and in encode_color.
    dev_proc_map_cmyk_color map_cmyk_color = nullptr;
    dev_proc_get_xfont_procs get_xfont_procs = nullptr;
    // Returns a device rather than a status, so there is no error code to test. The default
    // answers with the very device it was asked about.
    dev_proc_get_xfont_device get_xfont_device = nullptr;
    dev_proc_map_rgb_alpha_color map_rgb_alpha_color = nullptr;
    dev_proc_get_page_device get_page_device = nullptr;
    // Fill-in overwrites this slot even when a prototype has set it, so a driver steers the answer
    // through color_info.anti_alias instead. With anti_alias set to {2, 4}, the default returns 2
    // for kind 0 and 4 for kind 1.
    dev_proc_get_alpha_bits get_alpha_bits = nullptr;
    dev_proc_copy_alpha copy_alpha = nullptr;
    dev_proc_get_band get_band = nullptr;
    dev_proc_copy_rop copy_rop = nullptr;
    dev_proc_fill_path fill_path = nullptr;
    dev_proc_stroke_path stroke_path = nullptr;
    dev_proc_fill_mask fill_mask = nullptr;
    // The vertical limits come apart from the two edges, so an edge supplies only a line and ybot
    // and ytop choose the part to fill. One pair of long edges can thus be cut into several
    // trapezoids by changing the limits alone.
    dev_proc_fill_trapezoid fill_trapezoid = nullptr;
    // Has exactly the signature of fill_triangle: three coordinate pairs, a colour and a logical
    // operation. Swapping the two functions compiles cleanly and shows only in the drawing.
    dev_proc_fill_parallelogram fill_parallelogram = nullptr;
    dev_proc_fill_triangle fill_triangle = nullptr;
    dev_proc_draw_thin_line draw_thin_line = nullptr;
    // Success is reported through the return value and the enumerator through pinfo. That
    // enumerator is what image_data and end_image expect as their second argument, so it has to be
    // kept until the image is ended.
    dev_proc_begin_image begin_image = nullptr;
    // Fill-in replaces this slot and end_image with the defaults whatever the prototype put there.
    // A driver that wants to handle image rows itself cannot do so by supplying these two
    // procedures.
    dev_proc_image_data image_data = nullptr;
    dev_proc_end_image end_image = nullptr;
    dev_proc_strip_tile_rectangle strip_tile_rectangle = nullptr;
    dev_proc_strip_copy_rop strip_copy_rop = nullptr;
    // Works in fixed-point units, not pixels: for a device 100 pixels wide and 50 high the default
    // puts the far corner at (25600, 12800).
    dev_proc_get_clipping_box get_clipping_box = nullptr;
    // Takes a kq_image_common_t and a separate matrix where begin_image takes a kq_image1_t and a
    // format, but it hands back the same enumerator type.
    dev_proc_begin_typed_image begin_typed_image = nullptr;
    dev_proc_get_bits_rectangle get_bits_rectangle = nullptr;
    dev_proc_map_color_rgb_alpha map_color_rgb_alpha = nullptr;
    // The device to go on with comes back in pcdev, while the return value carries the status. The
    // default passes the request to the compositor's own class and returns its result unchanged,
    // so values above 0 can appear. The null variant puts the original device in pcdev, so a
    // caller cannot assume that a new device was made.
    dev_proc_create_compositor create_compositor = nullptr;
    dev_proc_get_hardware_params get_hardware_params = nullptr;
    dev_proc_text_begin text_begin = nullptr;
    // Receives the copy first and its source second. The default accepts a source that has no
    // memory, as a prototype does, and returns -15 for one whose memory pointer is set, so a
    // driver that allows copies of live devices needs its own procedure.
    dev_proc_finish_copydevice finish_copydevice = nullptr;
    // This slot and the four after it stay null after fill-in unless the device supplies them, so
    // callers must test the pointer before using it.
    dev_proc_begin_transparency_group begin_transparency_group = nullptr;
    dev_proc_end_transparency_group end_transparency_group = nullptr;
    dev_proc_begin_transparency_mask begin_transparency_mask = nullptr;
    dev_proc_end_transparency_mask end_transparency_mask = nullptr;
    dev_proc_discard_transparency_layer discard_transparency_layer = nullptr;
    // The one procedure that takes its device as const. It returns a table and no status; when no
    // mapping fits the colour model, the fallback prints a message naming the device and still
    // returns the CMYK table, so the caller gets a usable pointer.
    dev_proc_get_color_mapping_procs get_color_mapping_procs = nullptr;
    dev_proc_get_color_comp_index get_color_comp_index = nullptr;
    // Packs component values into one colour index, and decode_color unpacks them. The round trip
    // is exact only from the index side: with 8 bits per component, 0x1200 is stored as 0x12 and
    // comes back as 0x1212.
    dev_proc_encode_color encode_color = nullptr;
    dev_proc_decode_color decode_color = nullptr;
    // The query argument selects what is being asked, so the meaning of the result depends on it.
    // The default answers 1 to query 6 and 0 to query 7, even with a null pattern instance.
    dev_proc_pattern_manage pattern_manage = nullptr;
    // Takes a full device colour and a fixed-point rectangle instead of an index and pixel counts.
    // The default returns -15, so a caller needs another way to paint when a device has no version
    // of its own.
    dev_proc_fill_rectangle_hl_color fill_rectangle_hl_color = nullptr;
    dev_proc_include_color_space include_color_space = nullptr;
    dev_proc_fill_linear_color_scanline fill_linear_color_scanline = nullptr;
    // Pairs each corner with a colour, p0 with c0 up to p3 with c3; the triangle form below drops
    // the fourth pair. The colours are pointers because each holds one value per component.
    dev_proc_fill_linear_color_trapezoid fill_linear_color_trapezoid = nullptr;
    dev_proc_fill_linear_color_triangle fill_linear_color_triangle = nullptr;
    dev_proc_update_spot_equivalent_colors update_spot_equivalent_colors = nullptr;
    dev_proc_ret_devn_params ret_devn_params = nullptr;
    dev_proc_fillpage fillpage = nullptr;
    // Like the transparency group and mask slots further up, this one and pop_transparency_state
    // may remain null after fill-in.
    dev_proc_push_transparency_state push_transparency_state = nullptr;
    dev_proc_pop_transparency_state pop_transparency_state = nullptr;
    // Because the result is a row count, a caller has to be ready for partial acceptance: if it
    // offers 10 rows at y and gets 4 back, the remaining 6 start at y + 4. Fill-in keeps a
    // procedure supplied here and installs a default otherwise.
    dev_proc_put_image put_image = nullptr;
};

// Must change together with the struct: a new slot needs a new member, a higher count and another
// index check. The device tests also loop up to this number when they scan the table.
inline constexpr int kx_device_proc_count = 65;

// The table is exactly 65 pointers, in this order (the index of each slot
// is part of the contract: prototypes and band lists rely on it).
static_assert(sizeof(kx_device_procs) == kx_device_proc_count * sizeof(void (*)()));
// The size check alone would miss two members that traded places, since the total stays the same;
// checking each offset by name catches that. With 8-byte pointers fill_rectangle must lie at 7 * 8
// = 56 and the whole table is 520 bytes. The stringised slot name becomes the error text, so a
// failed build says which slot moved. offsetof relies on the struct staying standard-layout.
#define KX_DEVICE_SLOT_AT(slot, index) \
    static_assert(offsetof(kx_device_procs, slot) == (index) * sizeof(void (*)()), #slot)
KX_DEVICE_SLOT_AT(open_device, 0);
KX_DEVICE_SLOT_AT(get_initial_matrix, 1);
KX_DEVICE_SLOT_AT(sync_output, 2);
KX_DEVICE_SLOT_AT(output_page, 3);
KX_DEVICE_SLOT_AT(close_device, 4);
KX_DEVICE_SLOT_AT(map_rgb_color, 5);
KX_DEVICE_SLOT_AT(map_color_rgb, 6);
// The slot tests refer to this entry by the bare number 7, so moving it means changing them as
// well.
KX_DEVICE_SLOT_AT(fill_rectangle, 7);
KX_DEVICE_SLOT_AT(tile_rectangle, 8);
KX_DEVICE_SLOT_AT(copy_mono, 9);
KX_DEVICE_SLOT_AT(copy_color, 10);
KX_DEVICE_SLOT_AT(draw_line, 11);
KX_DEVICE_SLOT_AT(get_bits, 12);
KX_DEVICE_SLOT_AT(get_params, 13);
KX_DEVICE_SLOT_AT(put_params, 14);
KX_DEVICE_SLOT_AT(map_cmyk_color, 15);
KX_DEVICE_SLOT_AT(get_xfont_procs, 16);
KX_DEVICE_SLOT_AT(get_xfont_device, 17);
KX_DEVICE_SLOT_AT(map_rgb_alpha_color, 18);
KX_DEVICE_SLOT_AT(get_page_device, 19);
KX_DEVICE_SLOT_AT(get_alpha_bits, 20);
KX_DEVICE_SLOT_AT(copy_alpha, 21);
KX_DEVICE_SLOT_AT(get_band, 22);
KX_DEVICE_SLOT_AT(copy_rop, 23);
KX_DEVICE_SLOT_AT(fill_path, 24);
KX_DEVICE_SLOT_AT(stroke_path, 25);
KX_DEVICE_SLOT_AT(fill_mask, 26);
KX_DEVICE_SLOT_AT(fill_trapezoid, 27);
KX_DEVICE_SLOT_AT(fill_parallelogram, 28);
KX_DEVICE_SLOT_AT(fill_triangle, 29);
KX_DEVICE_SLOT_AT(draw_thin_line, 30);
KX_DEVICE_SLOT_AT(begin_image, 31);
KX_DEVICE_SLOT_AT(image_data, 32);
KX_DEVICE_SLOT_AT(end_image, 33);
KX_DEVICE_SLOT_AT(strip_tile_rectangle, 34);
KX_DEVICE_SLOT_AT(strip_copy_rop, 35);
KX_DEVICE_SLOT_AT(get_clipping_box, 36);
KX_DEVICE_SLOT_AT(begin_typed_image, 37);
KX_DEVICE_SLOT_AT(get_bits_rectangle, 38);
KX_DEVICE_SLOT_AT(map_color_rgb_alpha, 39);
KX_DEVICE_SLOT_AT(create_compositor, 40);
KX_DEVICE_SLOT_AT(get_hardware_params, 41);
KX_DEVICE_SLOT_AT(text_begin, 42);
KX_DEVICE_SLOT_AT(finish_copydevice, 43);
// Indexes 44 to 48 are the transparency group, mask and discard slots, which the slot tests treat
// as one range that may stay empty.
KX_DEVICE_SLOT_AT(begin_transparency_group, 44);
KX_DEVICE_SLOT_AT(end_transparency_group, 45);
KX_DEVICE_SLOT_AT(begin_transparency_mask, 46);
KX_DEVICE_SLOT_AT(end_transparency_mask, 47);
KX_DEVICE_SLOT_AT(discard_transparency_layer, 48);
KX_DEVICE_SLOT_AT(get_color_mapping_procs, 49);
KX_DEVICE_SLOT_AT(get_color_comp_index, 50);
KX_DEVICE_SLOT_AT(encode_color, 51);
KX_DEVICE_SLOT_AT(decode_color, 52);
KX_DEVICE_SLOT_AT(pattern_manage, 53);
KX_DEVICE_SLOT_AT(fill_rectangle_hl_color, 54);
KX_DEVICE_SLOT_AT(include_color_space, 55);
KX_DEVICE_SLOT_AT(fill_linear_color_scanline, 56);
KX_DEVICE_SLOT_AT(fill_linear_color_trapezoid, 57);
KX_DEVICE_SLOT_AT(fill_linear_color_triangle, 58);
KX_DEVICE_SLOT_AT(update_spot_equivalent_colors, 59);
KX_DEVICE_SLOT_AT(ret_devn_params, 60);
KX_DEVICE_SLOT_AT(fillpage, 61);
KX_DEVICE_SLOT_AT(push_transparency_state, 62);
KX_DEVICE_SLOT_AT(pop_transparency_state, 63);
// Index 64 is the last, one less than the slot count. Appending after it leaves the existing
// indexes as they are, while inserting earlier shifts every later one.
KX_DEVICE_SLOT_AT(put_image, 64);
#undef KX_DEVICE_SLOT_AT

}  // namespace corvane
