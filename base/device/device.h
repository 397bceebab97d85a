// The device record: page geometry, colour encoding, page counters and the
// 65-procedure table through which everything is drawn.  Device classes are
// static prototype records; a live device is a copy of one whose empty slots
// have been filled with defaults (kx_device_fill_in_procs).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device_procs.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kqicc_profile;

// How colours are encoded in a pixel.
struct kx_device_color_info {
    int max_components;          // at most 64
    int num_components;          // 1 gray, 3 RGB, 4 CMYK, more for spots
    int polarity;                // kx_cinfo_polarity_*
    std::uint8_t depth;          // bits per pixel
    std::uint8_t gray_index;     // gray or black component, 255 for none
    std::uint32_t max_gray;      // largest gray component value
    std::uint32_t max_color;     // largest colour component value
    std::uint32_t dither_grays;  // gray levels
    std::uint32_t dither_colors; // colour levels
    struct {
        int text_bits;           // 1, 2 or 4
        int graphics_bits;
    } anti_alias;
    int separable_and_linear;    // -1 unknown, 1 separable and linear
    std::uint8_t comp_shift[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::uint8_t comp_bits[KX_DEVICE_COLOR_MAX_COMPONENTS];
    kx_color_index comp_mask[KX_DEVICE_COLOR_MAX_COMPONENTS];
    const char* cm_name;         // "DeviceGray", "DeviceRGB", "DeviceCMYK", ...
    int opmode;                  // CMYK overprint mode: -1 unknown, 0 no, 1 yes
    kx_color_index process_comps;
    int black_component;
    char icc_profile_name[260];  // "OutputICCProfile", NUL-terminated
};

inline constexpr int kx_cinfo_polarity_unknown = -1;
inline constexpr int kx_cinfo_polarity_subtractive = 0;
inline constexpr int kx_cinfo_polarity_additive = 1;
inline constexpr int kx_cinfo_unknown_sep_lin = -1;
inline constexpr int kx_cinfo_sep_lin = 1;
inline constexpr std::uint8_t kx_cinfo_no_gray_index = 255;

// Corners kept by stroke adjustment so that consecutive thin strokes abut.
struct kx_stroke_adjust_memory {
    int stored;                     // a stroke is stored
    kq_fixed_point computed[4];     // its corners as computed
    kq_fixed_point adjusted[4];     // and as adjusted
};

// Page procedures; not filled in (every prototype names the defaults).
struct kx_page_procs {
    int (*install)(kx_device* dev, kq_state* pgs);
    int (*begin_page)(kx_device* dev, kq_state* pgs);
    int (*end_page)(kx_device* dev, int reason, kq_state* pgs);
};

struct kx_device {
    std::int32_t record_size;                 // bytes copied from the prototype
    const kx_device_procs* prototype_procs;   // adopted into procs on first use
    const char* name;
    kq_memory_t* memory;                      // none in a static prototype
    const kq_struct_type_t* struct_type;
    int struct_type_is_dynamic;
    void (*finalize)(kx_device* dev);         // extra clean-up, or none
    rc_header rc;
    int retained;
    int is_open;
    int max_fill_band;                        // 0 or a power of 2
    kx_device_color_info color_info;
    struct {
        kx_color_index black, white;          // none until computed
    } cached_colors;
    int width, height;                        // pixels
    int LeadingEdge;
    float MediaSize[2];                       // points
    float ImagingBBox[4];
    int ImagingBBox_set;
    float HWResolution[2];                    // pixels per inch
    float MarginsHWResolution[2];
    float Margins[2];
    float HWMargins[4];                       // left, bottom, right, top (points)
    std::int64_t PageCount;
    std::int64_t spare_page_count;
    int NumCopies;
    int NumCopies_set;                        // -1 not accepted, 0 not set, 1 set
    int IgnoreNumCopies;
    int UseCIEColor;
    int LockSafetyParams;
    std::int64_t band_offset_x, band_offset_y;
    kx_stroke_adjust_memory stroke_adjust_memory;
    int MaxPatternBitmap;
    kqicc_profile* icc_profile;               // counted, or none
    kx_page_procs page_procs;
    kx_device_procs procs;                    // last: derived fields follow
};

static_assert(std::is_trivially_copyable_v<kx_device_color_info>);
static_assert(std::is_trivially_copyable_v<kx_device>);
static_assert(std::is_standard_layout_v<kx_device>);
static_assert(offsetof(kx_device, procs) + sizeof(kx_device_procs) == sizeof(kx_device),
              "the procedure table ends the base record");

// LeadingEdge bits.
inline constexpr int LEADINGEDGE_MASK = 3;
inline constexpr int LEADINGEDGE_SET_MASK = 4;
inline constexpr int LEADINGEDGE_REQ_BIT = 8;
inline constexpr int LEADINGEDGE_REQ_VAL_SHIFT = 4;

// ---- Building prototypes -------------------------------------------------

// A colour description with the common prototype defaults (separability and
// opmode unknown, 1-bit anti-aliasing, no process components).
constexpr kx_device_color_info kx_make_color_info(int max_components, int num_components,
                                                  int polarity, int depth, int gray_index,
                                                  std::uint32_t max_gray, std::uint32_t max_color,
                                                  std::uint32_t dither_grays,
                                                  std::uint32_t dither_colors,
                                                  const char* cm_name) {
    kx_device_color_info ci{};
    ci.max_components = max_components;
    ci.num_components = num_components;
    ci.polarity = polarity;
    ci.depth = static_cast<std::uint8_t>(depth);
    ci.gray_index = static_cast<std::uint8_t>(gray_index);
    ci.max_gray = max_gray;
    ci.max_color = max_color;
    ci.dither_grays = dither_grays;
    ci.dither_colors = dither_colors;
    ci.anti_alias.text_bits = 1;
    ci.anti_alias.graphics_bits = 1;
    ci.separable_and_linear = kx_cinfo_unknown_sep_lin;
    ci.cm_name = cm_name;
    ci.opmode = -1;
    return ci;
}

// One additive gray component of `depth` bits with max_gray 2^depth - 1.
constexpr kx_device_color_info kx_color_info_gray(int depth) {
    const std::uint32_t max = (std::uint32_t{1} << depth) - 1;
    return kx_make_color_info(1, 1, kx_cinfo_polarity_additive, depth, 0, max, 0, max + 1, 1,
                              "DeviceGray");
}

int kx_default_install(kx_device* dev, kq_state* pgs);
int kx_default_begin_page(kx_device* dev, kq_state* pgs);
int kx_default_end_page(kx_device* dev, int reason, kq_state* pgs);

// A prototype record with the defaults common to every built-in prototype:
// NumCopies 1, no cached colours, the default page procedures, margins in
// the device resolution, MediaSize from the pixel size and resolution.
constexpr kx_device kx_make_prototype(std::int32_t record_size, const char* name, int width,
                                      int height, float xdpi, float ydpi,
                                      const kx_device_color_info& ci,
                                      const kx_device_procs& procs) {
    kx_device d{};
    d.record_size = record_size;
    d.name = name;
    d.color_info = ci;
    d.cached_colors.black = kx_no_color_index;
    d.cached_colors.white = kx_no_color_index;
    d.width = width;
    d.height = height;
    d.MediaSize[0] = xdpi > 0 ? static_cast<float>(width) * 72.0f / xdpi : 0.0f;
    d.MediaSize[1] = ydpi > 0 ? static_cast<float>(height) * 72.0f / ydpi : 0.0f;
    d.HWResolution[0] = d.MarginsHWResolution[0] = xdpi;
    d.HWResolution[1] = d.MarginsHWResolution[1] = ydpi;
    d.NumCopies = 1;
    d.page_procs = {kx_default_install, kx_default_begin_page, kx_default_end_page};
    d.procs = procs;
    return d;
}

// ---- Operations on the record ----------------------------------------------

// Adopts prototype_procs into procs (once) and clears it.
void kx_device_set_procs(kx_device* dev);
// Adopts the prototype table, then fills every empty slot with its default.
void kx_device_fill_in_procs(kx_device* dev);
// Adds the copies to PageCount; 0.
int kx_finish_output_page(kx_device* dev, int num_copies, int flush);
// Bytes per scan line; with pad, rounded up to a multiple of 8 bytes.
std::uint32_t kx_device_raster(const kx_device* dev, bool pad);
// [xres/72, 0, 0, yres/72, 0, 0]: y up, no page flip.
int kx_upright_get_initial_matrix(kx_device* dev, kq_matrix* pmat);
// The whole 32-bit range in both axes.
int kx_get_largest_clipping_box(kx_device* dev, kq_fixed_rect* pbox);
// The device itself: get_page_device of page devices.
kx_device* kx_page_device_get_page_device(kx_device* dev);

// ---- Defaults filled in by kx_device_fill_in_procs -------------------------

int kx_default_open_device(kx_device* dev);
int kx_default_get_initial_matrix(kx_device* dev, kq_matrix* pmat);
int kx_default_sync_output(kx_device* dev);
int kx_default_output_page(kx_device* dev, int num_copies, int flush);
int kx_default_close_device(kx_device* dev);
int kx_default_tile_rectangle(kx_device* dev, const kx_tile_bitmap* tile, int x, int y, int w,
                              int h, kx_color_index color0, kx_color_index color1, int phase_x,
                              int phase_y);
int kx_default_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                         kx_color_index color1);
int kx_default_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h);
int kx_default_draw_line(kx_device* dev, int x0, int y0, int x1, int y1, kx_color_index color);
int kx_default_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual_data);
int kx_default_get_params(kx_device* dev, kq_param_list* plist);
int kx_default_put_params(kx_device* dev, kq_param_list* plist);
const kx_xfont_procs* kx_default_get_xfont_procs(kx_device* dev);
kx_device* kx_default_get_xfont_device(kx_device* dev);
kx_device* kx_default_get_page_device(kx_device* dev);
int kx_default_get_alpha_bits(kx_device* dev, int kind);
int kx_default_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                          int depth);
int kx_default_get_band(kx_device* dev, int y, int* band_start);
int kx_default_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                        std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                        const kx_tile_bitmap* texture, const kx_color_index* tcolors, int x, int y,
                        int w, int h, int phase_x, int phase_y, kq_logical_operation lop);
int kx_default_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_fill_params* params, const kx_device_color* pdcolor,
                         const clip_path* pcpath);
int kx_default_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                           const kx_stroke_params* params, const kx_device_color* pdcolor,
                           const clip_path* pcpath);
int kx_default_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h,
                         const kx_device_color* pdcolor, int depth, kq_logical_operation lop,
                         const clip_path* pcpath);
int kx_default_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left,
                              const kq_fixed_edge* right, fixed ybot, fixed ytop, int swap_axes,
                              const kx_device_color* pdcolor, kq_logical_operation lop);
int kx_default_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay,
                                  fixed bx, fixed by, const kx_device_color* pdcolor,
                                  kq_logical_operation lop);
int kx_default_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                             fixed by, const kx_device_color* pdcolor, kq_logical_operation lop);
int kx_default_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                              const kx_device_color* pdcolor, kq_logical_operation lop,
                              fixed adjust_x, fixed adjust_y);
int kx_default_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                           kq_image_format_t format, const kq_int_rect* prect,
                           const kx_device_color* pdcolor, const clip_path* pcpath,
                           kq_memory_t* memory, kx_image_enum_common_t** pinfo);
int kx_default_image_data(kx_device* dev, kx_image_enum_common_t* info,
                          const std::uint8_t** planes, int data_x, std::uint32_t raster,
                          int height);
int kx_default_end_image(kx_device* dev, kx_image_enum_common_t* info, int draw_last);
int kx_default_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                    int w, int h, kx_color_index color0, kx_color_index color1,
                                    int phase_x, int phase_y);
int kx_default_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                              std::uint32_t sraster, kx_bitmap_id id,
                              const kx_color_index* scolors, const kx_strip_bitmap* textures,
                              const kx_color_index* tcolors, int x, int y, int w, int h,
                              int phase_x, int phase_y, kq_logical_operation lop);
int kx_default_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox);
int kx_default_begin_typed_image(kx_device* dev, const kq_imager_state* pis,
                                 const kq_matrix* pmat, const kq_image_common_t* pic,
                                 const kq_int_rect* prect, const kx_device_color* pdcolor,
                                 const clip_path* pcpath, kq_memory_t* memory,
                                 kx_image_enum_common_t** pinfo);
int kx_default_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                  kx_get_bits_params* params, kq_int_rect** unread);
int kx_default_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte,
                                 kq_imager_state* pis, kq_memory_t* memory, kx_device* cdev);
int kx_default_get_hardware_params(kx_device* dev, kq_param_list* plist);
int kx_default_finish_copydevice(kx_device* dev, const kx_device* from_dev);
int kx_default_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst,
                              int query);
int kx_default_fill_rectangle_hl_color(kx_device* dev, const kq_fixed_rect* rect,
                                       const kq_imager_state* pis, const kx_device_color* pdcolor,
                                       const clip_path* pcpath);
int kx_default_include_color_space(kx_device* dev, kq_color_space* cspace,
                                   const std::uint8_t* res_name, int name_length);
int kx_default_fill_linear_color_scanline(kx_device* dev, const kx_linear_fill_attrs* fa, int i,
                                          int j, int w, const frac31* c0,
                                          const std::int32_t* c0_f, const std::int32_t* cg_num,
                                          std::int32_t cg_den);
int kx_default_fill_linear_color_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa,
                                           const kq_fixed_point* p0, const kq_fixed_point* p1,
                                           const kq_fixed_point* p2, const kq_fixed_point* p3,
                                           const frac31* c0, const frac31* c1, const frac31* c2,
                                           const frac31* c3);
int kx_default_fill_linear_color_triangle(kx_device* dev, const kx_linear_fill_attrs* fa,
                                          const kq_fixed_point* p0, const kq_fixed_point* p1,
                                          const kq_fixed_point* p2, const frac31* c0,
                                          const frac31* c1, const frac31* c2);
int kx_default_update_spot_equivalent_colors(kx_device* dev, const kq_state* pgs);
kx_devn_params* kx_default_ret_devn_params(kx_device* dev);
int kx_default_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor);

}  // namespace corvane
