// Memory raster devices: the record's descriptor, the prototypes of every
// depth, raster sizes, line pointers, opening and closing, construction and
// the palette colour mapping of the 2-, 4- and 8-bit devices.  Drawing by
// depth lives with the drawing code; bit retrieval in mem_core_bits.cpp.
#include <cstring>
#include <limits>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_color_defaults.h"
#include "base/device/default_bitmap.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/device/mem_rop.h"
#include "base/font/text_seam.h"

namespace corvane {

// ---- Descriptor ------------------------------------------------------------------

namespace {

// Pointers: the bitmap and the line pointers unless the client owns them,
// the palette string, then the target.
kq_ptr_type_t mem_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t, int index,
                            enum_ptr_t* out, const kq_struct_type_t*, kq_gc_state_t*) {
    // The object is taken as a kx_device first and then narrowed, so the address is adjusted
    // correctly if the base does not sit at the start of the record.
    const auto* mdev = static_cast<const kx_device_memory*>(static_cast<const kx_device*>(object));
    switch (index) {
    case 0:
        // An external bitmap is reported as null while the slot still returns a descriptor, so the
        // indices of the later slots do not shift.
        out->ptr = mdev->bitmap_is_external ? nullptr : mdev->bitmap;
        out->size = 0;
        return &ptr_struct_procs;
    case 1:
        // When opening puts the table in the same block as the bitmap, this flag stays as it was,
        // normally 1. The table is then not reported as an object of its own, because the bitmap
        // pointer of case 0 already stands for the whole block.
        out->ptr = mdev->line_ptrs_are_external ? nullptr : mdev->line_ptrs;
        out->size = 0;
        return &ptr_struct_procs;
    case 2:
        out->ptr = mdev->palette.data;
        out->size = mdev->palette.size;
        return &ptr_const_string_procs;
    case 3:
        out->ptr = mdev->target;
        out->size = 0;
        return &ptr_struct_procs;
    default:
        return nullptr;
    }
}

}  // namespace

// Built with the "no reloc" procedure set, so only enumeration and finalisation are specific to
// this record. A new pointer field that the collector must see needs a new index in mem_enum_ptrs.
const kq_struct_type_t st_device_memory = kq_make_struct_type_procs(
    sizeof(kx_device_memory), "kx_device_memory", mem_enum_ptrs, kq_no_struct_reloc_ptrs,
    kx_device_finalize);

// Three bytes (R, G, B) per entry, indexed by pixel value: pixel 0 is white and pixel 1 is black.
const std::uint8_t mem_mono_b_w_palette[6] = {0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
// The opposite order: pixel 0 is black and pixel 1 is white. The 1-bit prototypes start with this
// one, and the constructors choose again through kdev_mem_mono_set_inverted.
const std::uint8_t mem_mono_w_b_palette[6] = {0x00, 0x00, 0x00, 0xff, 0xff, 0xff};

// ---- Prototypes ----------------------------------------------------------------------

namespace {

// The slots that differ by depth.
struct depth_procs {
    // The prototypes and macros below fill this struct by position, so reordering or inserting a
    // field means changing every one of those lists in step.
    dev_proc_map_rgb_color map_rgb_color;
    dev_proc_map_color_rgb map_color_rgb;
    // Among the prototypes here, just the two 32-bit CMYK ones supply it; the others pass nullptr.
    dev_proc_map_cmyk_color map_cmyk_color;   // none: chosen at fill-in
    dev_proc_fill_rectangle fill_rectangle;
    dev_proc_copy_mono copy_mono;
    dev_proc_copy_color copy_color;
    dev_proc_copy_alpha copy_alpha;
    dev_proc_strip_tile_rectangle strip_tile_rectangle;
    dev_proc_strip_copy_rop strip_copy_rop;
    dev_proc_get_bits_rectangle get_bits_rectangle;
};

// Merges the per-depth slots with those shared by all memory devices. The designated initialisers
// have to follow the declaration order of kx_device_procs, or this does not compile. The shared
// mem_draw_thin_line also serves as the mark that kq_device_is_memory looks for.
constexpr kx_device_procs mem_procs(const depth_procs& d) {
    return {
        .open_device = mem_open,                                      // open_device
        .get_initial_matrix = mem_get_initial_matrix,                 // get_initial_matrix
        .sync_output = kx_default_sync_output,                        // sync_output
        .output_page = kx_default_output_page,                        // output_page
        .close_device = mem_close,                                    // close_device
        .map_rgb_color = d.map_rgb_color,                             // map_rgb_color
        .map_color_rgb = d.map_color_rgb,                             // map_color_rgb
        .fill_rectangle = d.fill_rectangle,                           // fill_rectangle
        .tile_rectangle = kx_default_tile_rectangle,                  // tile_rectangle
        .copy_mono = d.copy_mono,                                     // copy_mono
        .copy_color = d.copy_color,                                   // copy_color
        .draw_line = kx_default_draw_line,                            // draw_line
        .get_bits = kx_default_get_bits,                              // get_bits
        .get_params = kx_default_get_params,                          // get_params
        .put_params = kx_default_put_params,                          // put_params
        .map_cmyk_color = d.map_cmyk_color,                           // map_cmyk_color
        .get_xfont_procs = kx_forward_get_xfont_procs,                // get_xfont_procs
        .get_xfont_device = kx_forward_get_xfont_device,              // get_xfont_device
        .map_rgb_alpha_color = kx_default_map_rgb_alpha_color,        // map_rgb_alpha_color
        .get_page_device = kx_forward_get_page_device,                // get_page_device
        .get_alpha_bits = kx_default_get_alpha_bits,                  // get_alpha_bits
        .copy_alpha = d.copy_alpha,                                   // copy_alpha
        .get_band = kx_default_get_band,                              // get_band
        .copy_rop = kx_default_copy_rop,                              // copy_rop
        .fill_path = kx_default_fill_path,                            // fill_path
        .stroke_path = kx_default_stroke_path,                        // stroke_path
        .fill_mask = kx_default_fill_mask,                            // fill_mask
        .fill_trapezoid = kx_default_fill_trapezoid,                  // fill_trapezoid
        .fill_parallelogram = kx_default_fill_parallelogram,          // fill_parallelogram
        .fill_triangle = kx_default_fill_triangle,                    // fill_triangle
        .draw_thin_line = mem_draw_thin_line,                         // draw_thin_line
        .begin_image = kx_default_begin_image,                        // begin_image
        .image_data = kx_default_image_data,                          // image_data
        .end_image = kx_default_end_image,                            // end_image
        .strip_tile_rectangle = d.strip_tile_rectangle,               // strip_tile_rectangle
        .strip_copy_rop = d.strip_copy_rop,                           // strip_copy_rop
        .get_clipping_box = kx_default_get_clipping_box,              // get_clipping_box
        .begin_typed_image = kx_default_begin_typed_image,            // begin_typed_image
        .get_bits_rectangle = d.get_bits_rectangle,                   // get_bits_rectangle
        .map_color_rgb_alpha = kx_default_map_color_rgb_alpha,        // map_color_rgb_alpha
        .create_compositor = kx_default_create_compositor,            // create_compositor
        .get_hardware_params = kx_default_get_hardware_params,        // get_hardware_params
        .text_begin = kx_default_text_begin,                          // text_begin
        .finish_copydevice = kx_default_finish_copydevice,            // finish_copydevice
        // From begin_transparency_group on: filled in when a device is made.
    };
}

// Prototypes have width and height 0. A client makes a device from one, sets its size and its
// storage or allocator, and then opens it.
constexpr kx_device_memory make_mem_prototype(const char* name, const kx_device_color_info& ci,
                                              const depth_procs& d) {
    kx_device_memory m{};
    // Assigning through a base reference replaces just the kx_device part of the record; the
    // memory-specific fields are set one by one afterwards.
    static_cast<kx_device&>(m) =
        kx_make_prototype(sizeof(kx_device_memory), name, 0, 0, 72, 72, ci, mem_procs(d));
    m.struct_type = &st_device_memory;
    m.target = nullptr;
    // Both flags start as external, meaning "nothing here is ours to free". Opening clears a flag
    // when it allocates, and mem_close frees only where the flag has been cleared.
    m.bitmap_is_external = 1;
    m.line_ptrs_are_external = 1;
    m.initial_matrix = {1, 0, 0, 1, 0, 0};
    m.color24.abcd = kx_no_color_index;
    m.color40.abcde = kx_no_color_index;
    m.color48.abcdef = kx_no_color_index;
    m.color56.abcdefg = kx_no_color_index;
    return m;
}

constexpr kx_device_color_info ci_gray1() {
    return kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 1, 2, 2, "DeviceGray");
}
// The last two numbers are level counts, one more than the largest value: a maximum of 255 gives
// 256 levels.
constexpr kx_device_color_info ci_rgb(int depth, std::uint32_t max) {
    return kx_make_color_info(3, 3, kx_cinfo_polarity_additive, depth, kx_cinfo_no_gray_index, max,
                              max, max + 1, max + 1, "DeviceRGB");
}
// Unlike the RGB variant this names component 3, the K of CMYK, as the gray component. The
// subtractive polarity set here is also what mem_device_setup tests when it picks the cached black
// and white.
constexpr kx_device_color_info ci_cmyk(int depth, std::uint32_t max) {
    return kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, depth, 3, max, max, max + 1,
                              max + 1, "DeviceCMYK");
}

// Takes the prototype by value and returns the changed copy. The palette bytes themselves are not
// copied, so the array must outlive every device made from the result.
constexpr kx_device_memory with_palette(kx_device_memory m, const std::uint8_t* pal,
                                        std::uint32_t size) {
    m.palette = {pal, size};
    return m;
}

}  // namespace

// Byte-oriented family.
const kx_device_memory mem_mono_device = with_palette(
    make_mem_prototype("image1", ci_gray1(),
                       {mem_mono_map_rgb_color, mem_mono_map_color_rgb, nullptr,
                        mem_mono_fill_rectangle, mem_mono_copy_mono, kx_default_copy_color,
                        kx_no_copy_alpha, mem_mono_strip_tile_rectangle, mem_mono_strip_copy_rop,
                        mem_get_bits_rectangle}),
    mem_mono_w_b_palette, 6);

// The depth is pasted into the device name and the drawing procedure names, so each depth used
// needs a matching mem_mappedN set. No palette is attached here: until one is set,
// mem_mapped_map_rgb_color finds no entries and returns index 0.
#define MAPPED_PROTO(depth, ci, rop)                                                            \
    make_mem_prototype("image" #depth, ci,                                                      \
                       {mem_mapped_map_rgb_color, mem_mapped_map_color_rgb, nullptr,            \
                        mem_mapped##depth##_fill_rectangle, mem_mapped##depth##_copy_mono,      \
                        mem_mapped##depth##_copy_color, kx_default_copy_alpha,                  \
                        kx_default_strip_tile_rectangle, rop, mem_get_bits_rectangle})
const kx_device_memory mem_mapped2_device =
    MAPPED_PROTO(2, ci_rgb(2, 3), mem_gray_strip_copy_rop);
const kx_device_memory mem_mapped4_device =
    MAPPED_PROTO(4, ci_cmyk(4, 1), mem_gray_strip_copy_rop);
const kx_device_memory mem_mapped8_device =
    MAPPED_PROTO(8, ci_rgb(8, 255), mem_gray8_rgb24_strip_copy_rop);
#undef MAPPED_PROTO

const kx_device_memory mem_true16_device = make_mem_prototype(
    "image16", ci_rgb(16, 255),
    {mem_true16_map_rgb_color, mem_true16_map_color_rgb, nullptr, mem_true16_fill_rectangle,
     mem_true16_copy_mono, mem_true16_copy_color, kx_default_copy_alpha,
     kx_default_strip_tile_rectangle, mem_default_strip_copy_rop, mem_get_bits_rectangle});
const kx_device_memory mem_true24_device = make_mem_prototype(
    "image24", ci_rgb(24, 255),
    {kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb, nullptr,
     mem_true24_fill_rectangle, mem_true24_copy_mono, mem_true24_copy_color,
     mem_true24_copy_alpha, kx_default_strip_tile_rectangle, mem_gray8_rgb24_strip_copy_rop,
     mem_get_bits_rectangle});
// Depth 32 together with subtractive polarity is the pair that mem_device_setup recognises as
// 8-bit CMYK. Changing either here would send the device down the branch that caches black as 0
// and white as all ones.
const kx_device_memory mem_true32_device = make_mem_prototype(
    "image32", ci_cmyk(32, 255),
    {kx_default_w_b_map_rgb_color, cmyk_8bit_map_color_rgb, cmyk_8bit_map_cmyk_color,
     mem_true32_fill_rectangle, mem_true32_copy_mono, mem_true32_copy_color,
     kx_default_copy_alpha, kx_default_strip_tile_rectangle, mem_default_strip_copy_rop,
     mem_get_bits_rectangle});

// For depths whose prototypes differ just in the pasted depth and the RGB encode and decode pair.
// The two procedures must match each other, since one undoes the other's packing.
#define TRUE_PROTO(depth, rgb_map, rgb_unmap)                                                   \
    make_mem_prototype("image" #depth, ci_rgb(depth, 255),                                      \
                       {rgb_map, rgb_unmap, nullptr,                                            \
                        mem_true##depth##_fill_rectangle, mem_true##depth##_copy_mono,          \
                        mem_true##depth##_copy_color, kx_default_copy_alpha,                    \
                        kx_default_strip_tile_rectangle, mem_default_strip_copy_rop,            \
                        mem_get_bits_rectangle})
const kx_device_memory mem_true40_device =
    TRUE_PROTO(40, kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb);
const kx_device_memory mem_true48_device =
    TRUE_PROTO(48, kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb);
// The default RGB pair stops at 16 bits per component: 56 and 64 bits have
// their own, whose white fills every component with ones.
const kx_device_memory mem_true56_device =
    TRUE_PROTO(56, mem_true_wide_map_rgb_color, mem_true_wide_map_color_rgb);
const kx_device_memory mem_true64_device =
    TRUE_PROTO(64, mem_true_wide_map_rgb_color, mem_true_wide_map_color_rgb);
#undef TRUE_PROTO

// Word-oriented family: the twins' colour procedures, their own drawing.
const kx_device_memory mem_mono_word_device = with_palette(
    make_mem_prototype("image1w", ci_gray1(),
                       {mem_mono_map_rgb_color, mem_mono_map_color_rgb, nullptr,
                        mem1_word_fill_rectangle, mem1_word_copy_mono, kx_default_copy_color,
                        kx_no_copy_alpha, kx_default_strip_tile_rectangle,
                        kx_no_strip_copy_rop, mem_word_get_bits_rectangle}),
    mem_mono_w_b_palette, 6);

// Word devices have no raster operation of their own, hence kx_no_strip_copy_rop, and they read
// bits back through the word version of get_bits_rectangle.
#define WORD_PROTO(depth, ci, rgb_map, rgb_unmap, cmyk_map)                                      \
    make_mem_prototype("image" #depth "w", ci,                                                  \
                       {rgb_map, rgb_unmap, cmyk_map, mem##depth##_word_fill_rectangle,         \
                        mem##depth##_word_copy_mono, mem##depth##_word_copy_color,              \
                        kx_default_copy_alpha, kx_default_strip_tile_rectangle,                 \
                        kx_no_strip_copy_rop, mem_word_get_bits_rectangle})
const kx_device_memory mem_mapped2_word_device =
    WORD_PROTO(2, ci_rgb(2, 3), mem_mapped_map_rgb_color, mem_mapped_map_color_rgb, nullptr);
const kx_device_memory mem_mapped4_word_device =
    WORD_PROTO(4, ci_rgb(4, 15), mem_mapped_map_rgb_color, mem_mapped_map_color_rgb, nullptr);
const kx_device_memory mem_mapped8_word_device =
    WORD_PROTO(8, ci_rgb(8, 255), mem_mapped_map_rgb_color, mem_mapped_map_color_rgb, nullptr);
const kx_device_memory mem_true24_word_device =
    WORD_PROTO(24, ci_rgb(24, 255), kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb,
               nullptr);
// Has the same colour procedures as its byte twin, so a colour index means the same in both; the
// layout in memory is what differs.
const kx_device_memory mem_true32_word_device =
    WORD_PROTO(32, ci_cmyk(32, 255), kx_default_w_b_map_rgb_color, cmyk_8bit_map_color_rgb,
               cmyk_8bit_map_cmyk_color);
const kx_device_memory mem_true40_word_device =
    WORD_PROTO(40, ci_rgb(40, 255), kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb,
               nullptr);
const kx_device_memory mem_true48_word_device =
    WORD_PROTO(48, ci_rgb(48, 255), kx_default_rgb_map_rgb_color, kx_default_rgb_map_color_rgb,
               nullptr);
const kx_device_memory mem_true56_word_device =
    WORD_PROTO(56, ci_rgb(56, 255), mem_true_wide_map_rgb_color, mem_true_wide_map_color_rgb,
               nullptr);
const kx_device_memory mem_true64_word_device =
    WORD_PROTO(64, ci_rgb(64, 255), mem_true_wide_map_rgb_color, mem_true_wide_map_color_rgb,
               nullptr);
#undef WORD_PROTO

namespace {
// The array is wrapped in a struct because a function cannot return a bare array, and make_table
// has to return one at compile time.
template <std::size_t N>
struct depth_table {
    const kx_device_memory* at[N];
};
// The index is the depth itself, so 65 slots cover 0 to 64. The value-initialised table leaves
// null at every depth without a prototype, such as 0, 3 or 12.
constexpr depth_table<65> make_table(bool word) {
    depth_table<65> t{};
    t.at[1] = &mem_mono_device;
    t.at[2] = word ? &mem_mapped2_word_device : &mem_mapped2_device;
    t.at[4] = word ? &mem_mapped4_word_device : &mem_mapped4_device;
    t.at[8] = word ? &mem_mapped8_word_device : &mem_mapped8_device;
    // There is no 16-bit word device, so this slot stays null and users of the word table must
    // expect that.
    t.at[16] = word ? nullptr : &mem_true16_device;
    t.at[24] = word ? &mem_true24_word_device : &mem_true24_device;
    t.at[32] = word ? &mem_true32_word_device : &mem_true32_device;
    t.at[40] = word ? &mem_true40_word_device : &mem_true40_device;
    t.at[48] = word ? &mem_true48_word_device : &mem_true48_device;
    t.at[56] = word ? &mem_true56_word_device : &mem_true56_device;
    t.at[64] = word ? &mem_true64_word_device : &mem_true64_device;
    return t;
}
constexpr depth_table<65> byte_table = make_table(false);
constexpr depth_table<65> word_table = make_table(true);
}  // namespace

// Expands to eight consecutive entries, because a plain array cannot be initialised from another
// array.
#define TABLE_ROW(t, i) t.at[i], t.at[i + 1], t.at[i + 2], t.at[i + 3], t.at[i + 4], \
                        t.at[i + 5], t.at[i + 6], t.at[i + 7]
// Eight rows of eight give entries 0 to 63, and the last one, 64, is added by hand. Changing the
// table size means changing this macro as well.
#define TABLE(t)                                                                             \
    {TABLE_ROW(t, 0), TABLE_ROW(t, 8), TABLE_ROW(t, 16), TABLE_ROW(t, 24), TABLE_ROW(t, 32), \
     TABLE_ROW(t, 40), TABLE_ROW(t, 48), TABLE_ROW(t, 56), t.at[64]}
// The entries are constant expressions, so both tables are filled before any dynamic
// initialisation runs and can be used from other static constructors.
const kx_device_memory* const mem_devices[65] = TABLE(byte_table);
const kx_device_memory* const mem_word_devices[65] = TABLE(word_table);
#undef TABLE
#undef TABLE_ROW

// Null means either a depth out of range or one with no device: 24 gives mem_true24_device, while
// 12 and 65 both give null.
const kx_device_memory* kdev_mem_device_for_bits(int depth) {
    return depth >= 0 && depth <= 64 ? mem_devices[depth] : nullptr;
}
const kx_device_memory* kdev_mem_word_device_for_bits(int depth) {
    return depth >= 0 && depth <= 64 ? mem_word_devices[depth] : nullptr;
}

// Recognises a memory device by its draw_thin_line procedure, not by its type or name. A device
// made from a prototype stops being recognised if that slot is replaced, or if its depth is
// changed to one with no prototype.
int kq_device_is_memory(const kx_device* dev) {
    const int depth = dev->color_info.depth;
    if (depth > 64) return 0;
    const dev_proc_draw_thin_line proc = dev->procs.draw_thin_line;
    const kx_device_memory* bdev = mem_devices[depth];
    if (bdev && proc == bdev->procs.draw_thin_line) return 1;
    const kx_device_memory* wdev = mem_word_devices[depth];
    return wdev && proc == wdev->procs.draw_thin_line ? 1 : 0;
}

// ---- Sizes -----------------------------------------------------------------------------

namespace {

// Bytes per line of a plane in 64 bits; the caller checks the range.
std::uint64_t plane_line_bytes(int width, int depth) {
    // Negative inputs count as 0, so the conversion to unsigned cannot turn them into huge values.
    const std::uint64_t w = width < 0 ? 0 : static_cast<std::uint64_t>(width);
    const std::uint64_t d = depth < 0 ? 0 : static_cast<std::uint64_t>(depth);
    // Rounds the bits up to whole 64-bit words and gives the result in bytes. Width 100 at depth
    // 24 is 2400 bits; (2400 + 63) / 64 = 38 words, or 304 bytes, where the pixels alone take 300.
    return (w * d + 63) / 64 * 8;
}

// A plane count of 0 means one chunky raster, which still needs one set of line pointers.
int plane_count_of(const kx_device_memory* mdev) {
    return mdev->plane_count > 0 ? mdev->plane_count : 1;
}

// The bytes of one line of every plane together; -25 when a single plane's
// line does not fit in 32 bits (rasters are 32-bit).
int line_sum(const kx_device_memory* mdev, int width, std::uint64_t* psum) {
    // Stays 0 for a negative plane count, which neither branch below handles, so such a device is
    // given a bitmap size of 0.
    std::uint64_t sum = 0;
    if (mdev->plane_count == 0) {
        sum = plane_line_bytes(width, mdev->color_info.depth);
        if (sum > std::numeric_limits<std::uint32_t>::max()) return kq_error_vmerror;
    } else if (mdev->plane_count > 0) {
        // Keeps the loop inside the planes array whatever the count says.
        const int n = mdev->plane_count > KX_DEVICE_MAX_PLANES ? KX_DEVICE_MAX_PLANES
                                                               : mdev->plane_count;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t b = plane_line_bytes(width, mdev->planes[i].depth);
            // Each plane is tested by itself. The total may go beyond 32 bits, which is why it is
            // kept in 64 and checked again once multiplied by the height.
            if (b > std::numeric_limits<std::uint32_t>::max()) return kq_error_vmerror;
            sum += b;
        }
    }
    *psum = sum;
    return 0;
}

}  // namespace

// The result is narrowed to 32 bits without a test, so the width and depth must be known to give a
// line below 4 GiB. The size functions below test this through line_sum.
std::uint32_t kdev_mem_plane_raster(int width, int depth) {
    return static_cast<std::uint32_t>(plane_line_bytes(width, depth));
}

int kdev_mem_bits_size(const kx_device_memory* mdev, int width, int height,
                       std::uint64_t* psize) {
    // On any error *psize is left untouched, so callers must look at the return code before using
    // it.
    if (width < 0 || height < 0) return kq_error_rangecheck;
    // No lines need no space, whatever the width: even a line too long for a 32-bit raster is
    // accepted here.
    if (height == 0) {
        *psize = 0;
        return 0;
    }
    std::uint64_t sum = 0;
    const int code = line_sum(mdev, width, &sum);
    if (code < 0) return code;
    const std::uint64_t h = static_cast<std::uint64_t>(height);
    // Dividing the limit by the height tests the product without computing it. The 8 held back
    // leaves room for the + 7 of the rounding below, which keeps the size a multiple of 8 so that
    // pointers can be placed straight after the bitmap.
    if (h != 0 && sum > (std::numeric_limits<std::uint64_t>::max() - 8) / h)
        return kq_error_vmerror;
    *psize = (sum * h + 7) / 8 * 8;
    return 0;
}

// One pointer per line and plane: 3 planes of 100 lines with 8-byte pointers take 2400 bytes. The
// width plays no part.
std::uint64_t kdev_mem_line_ptrs_size(const kx_device_memory* mdev, int, int height) {
    return static_cast<std::uint64_t>(plane_count_of(mdev)) * sizeof(std::uint8_t*) *
           static_cast<std::uint64_t>(height < 0 ? 0 : height);
}

// Size of a single block holding the bitmap followed by its line pointers, the layout that
// kdev_mem_open_scan_lines builds. A client supplying its own block without any allocator needs
// this much space, not just the bitmap size.
int kdev_mem_data_size(const kx_device_memory* mdev, int width, int height,
                       std::uint64_t* psize) {
    std::uint64_t bits = 0;
    const int code = kdev_mem_bits_size(mdev, width, height, &bits);
    if (code < 0) return code;
    const std::uint64_t ptrs = kdev_mem_line_ptrs_size(mdev, width, height);
    // Compared by subtraction, because the sum itself could wrap around.
    if (bits > std::numeric_limits<std::uint64_t>::max() - ptrs) return kq_error_vmerror;
    *psize = bits + ptrs;
    return 0;
}

int kdev_mem_max_height(const kx_device_memory* mdev, int width, std::uint64_t space,
                        bool page_uses_transparency) {
    // At least 8, so neither division below can be by zero, even when the width is 0.
    const std::uint64_t ptr_bytes = static_cast<std::uint64_t>(plane_count_of(mdev)) * 8;
    const int depth = mdev->color_info.depth;
    const std::uint64_t max_h = std::numeric_limits<std::int32_t>::max();
    // With transparency each pixel is charged 120 bits more than the device depth, and the
    // quotient is the answer. Width 100 at depth 24 then costs 144 * 100 bits = 1800 bytes, plus 8
    // for the pointer, or 1808 per line.
    if (page_uses_transparency) {
        const std::uint64_t per_line = plane_line_bytes(width, depth + 120) + ptr_bytes;
        const std::uint64_t h = space / per_line;
        return static_cast<int>(h > max_h ? max_h : h);
    }
    // A first estimate from the device depth. Width 100 at depth 24 costs 304 + 8 = 312 bytes per
    // line, so 1,000,000 bytes hold 3205 lines.
    std::uint64_t h = space / (plane_line_bytes(width, depth) + ptr_bytes);
    // The result is returned as an int, so it is capped before the cast.
    if (h > max_h) h = max_h;
    // Steps down until the exact size fits. This matters for planar devices, whose planes may
    // together take more than the device depth suggests. In the example above 3205 lines need
    // 999,960 bytes and the first test succeeds. The result is 0 when not even one line fits.
    for (; h > 0; --h) {
        std::uint64_t size = 0;
        if (kdev_mem_data_size(mdev, width, static_cast<int>(h), &size) >= 0 && size <= space)
            break;
    }
    return static_cast<int>(h);
}

// ---- Line pointers, opening, closing -------------------------------------------------

int kdev_mem_set_line_ptrs(kx_device_memory* mdev, std::uint8_t* base, int raster,
                           std::uint8_t** line_ptrs, int setup_height) {
    // Fills the line pointer table, optionally installing a new bitmap or table first. A null base
    // keeps the present bitmap and raster, and null line_ptrs keeps the present table;
    // kdev_mem_open_scan_lines passes both as null once it has set the fields itself.
    if (setup_height < 0 || setup_height > mdev->height) return kq_error_rangecheck;
    if (line_ptrs) mdev->line_ptrs = line_ptrs;
    if (base) {
        // There is one raster argument for all planes, so a planar device may be given a bitmap
        // here only if it declares a common plane depth.
        if (mdev->plane_count != 0 && mdev->common_plane_depth == 0) return kq_error_rangecheck;
    }
    if (mdev->plane_count < 0) return 0;
    const int nplanes = mdev->plane_count == 0 ? 1 : mdev->plane_count;
    // The count also bounds line_bytes below, so it has to be checked before the loop.
    if (nplanes > KX_DEVICE_MAX_PLANES) return kq_error_rangecheck;
    // Lines are spaced by each plane's computed bytes per line.  A bitmap
    // supplied with a smaller raster would be overrun: refuse it.
    std::uint64_t line_bytes[KX_DEVICE_MAX_PLANES];
    // All planes are checked before the new bitmap is stored, so a refused one does not replace
    // the old. Width 100 at depth 24 needs 304 bytes per line, and a raster of 300 is turned down.
    for (int p = 0; p < nplanes; ++p) {
        const int depth = mdev->plane_count == 0 ? mdev->color_info.depth : mdev->planes[p].depth;
        line_bytes[p] = plane_line_bytes(mdev->width, depth);
        if (base && (raster < 0 || line_bytes[p] > static_cast<std::uint64_t>(raster)))
            return kq_error_rangecheck;
    }
    if (base) {
        mdev->bitmap = base;
        mdev->raster = static_cast<std::uint32_t>(raster);
    }
    // With no lines to set up the call just records the buffers, and neither a bitmap nor a table
    // has to exist yet.
    if (setup_height == 0) return 0;
    if (!mdev->bitmap || !mdev->line_ptrs) return kq_error_rangecheck;
    std::uint8_t* data = mdev->bitmap;
    std::uint8_t** pline = mdev->line_ptrs;
    for (int p = 0; p < nplanes; ++p) {
        const std::uint64_t b = line_bytes[p];
        for (int i = 0; i < setup_height; ++i) pline[i] = data + b * static_cast<std::uint64_t>(i);
        // The two steps differ on purpose: the data advances by the full height, since every plane
        // is stored whole, while the table advances by the lines set up and stays dense. With
        // height 100, setup height 10 and 304 bytes per line, plane 1 starts at byte 30400 and its
        // pointers at table index 10.
        data += b * static_cast<std::uint64_t>(mdev->height);
        pline += setup_height;
    }
    return 0;
}

// Storage comes from one of three places, tried in this order: one block for bitmap and pointers
// from bitmap_allocator, a pointer table alone from line_ptrs_allocator, or a block the client
// already holds. Width, height, planes and allocators must be set before the call. The bitmap is
// sized for the full height even if fewer lines are set up.
int kdev_mem_open_scan_lines(kx_device_memory* mdev, int setup_height) {
    if (setup_height < 0 || setup_height > mdev->height) return kq_error_rangecheck;
    std::uint64_t bits_size = 0;
    int code = kdev_mem_bits_size(mdev, mdev->width, mdev->height, &bits_size);
    // Whatever the sizing error was, the caller sees vmerror; a negative width is reported that
    // way too.
    if (code < 0) return kq_error_vmerror;
    bool allocated_bitmap = false, allocated_ptrs = false;
    if (mdev->bitmap_allocator) {
        std::uint64_t size = 0;
        code = kdev_mem_data_size(mdev, mdev->width, mdev->height, &size);
        if (code < 0) return kq_error_vmerror;
        // The allocator takes a 32-bit size, so a larger block is refused here rather than cut
        // short by the cast below.
        if (size > std::numeric_limits<std::uint32_t>::max()) return kq_error_limitcheck;
        // An empty raster still gets a block, so that a later close has
        // something to free.
        void* block = kq_alloc_bytes(mdev->bitmap_allocator,
                                     static_cast<std::uint32_t>(size ? size : 8), "mem_open");
        if (!block) return kq_error_vmerror;
        mdev->bitmap = static_cast<std::uint8_t*>(block);
        // Marks the block as owned by the device: mem_close will free it and mem_enum_ptrs will
        // report it.
        mdev->bitmap_is_external = 0;
        // bits_size is a multiple of 8, so the pointers are aligned whenever the block is.
        mdev->line_ptrs = reinterpret_cast<std::uint8_t**>(mdev->bitmap + bits_size);
        allocated_bitmap = true;
    } else if (mdev->line_ptrs_allocator) {
        // The bitmap stays the client's here. If it has not been set and there are lines to set
        // up, kdev_mem_set_line_ptrs below fails and the new table is released again.
        const std::uint64_t elt = static_cast<std::uint64_t>(plane_count_of(mdev)) * 8;
        const std::uint64_t count = static_cast<std::uint64_t>(mdev->height);
        if (count * elt > std::numeric_limits<std::uint32_t>::max()) return kq_error_vmerror;
        // Asks for at least one element, so a device of height 0 also gets a table that closing
        // can free.
        void* ptrs = kq_alloc_byte_array(mdev->line_ptrs_allocator,
                                         static_cast<std::uint32_t>(count ? count : 1),
                                         static_cast<std::uint32_t>(elt),
                                         "kdev_mem_open_scan_lines");
        if (!ptrs) return kq_error_vmerror;
        mdev->line_ptrs = static_cast<std::uint8_t**>(ptrs);
        mdev->line_ptrs_are_external = 0;
        allocated_ptrs = true;
    } else {
        // The client's block: the bitmap, then room for the line pointers.
        if (!mdev->bitmap) return kq_error_rangecheck;
        mdev->line_ptrs = reinterpret_cast<std::uint8_t**>(mdev->bitmap + bits_size);
    }
    // Set here because the call below passes a null base and so leaves the raster alone.
    mdev->raster = kx_device_raster(mdev, true);
    code = kdev_mem_set_line_ptrs(mdev, nullptr, 0, nullptr, setup_height);
    if (code < 0) {
        // A failed open leaves nothing allocated.
        if (allocated_bitmap) {
            // Undoes just what this call allocated. Putting the external mark back keeps a later
            // mem_close from freeing the same block again.
            kq_free_object(mdev->bitmap_allocator, mdev->bitmap, "mem_open");
            mdev->bitmap = nullptr;
            mdev->line_ptrs = nullptr;
            mdev->bitmap_is_external = 1;
        } else if (allocated_ptrs) {
            kq_free_object(mdev->line_ptrs_allocator, mdev->line_ptrs, "kdev_mem_open_scan_lines");
            mdev->line_ptrs = nullptr;
            mdev->line_ptrs_are_external = 1;
        }
    }
    return code;
}

int mem_open(kx_device* dev) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    // A plain open sets up one chunky raster with all of its lines.
    if (mdev->plane_count != 0) return kq_error_rangecheck;   // planar devices open elsewhere
    return kdev_mem_open_scan_lines(mdev, mdev->height);
}

// Tests the allocators in the same order as opening did, so they must not be changed while the
// device is open. A bitmap supplied by the client is left alone.
int mem_close(kx_device* dev) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    if (mdev->bitmap_allocator) {
        if (!mdev->bitmap_is_external && mdev->bitmap) {
            kq_free_object(mdev->bitmap_allocator, mdev->bitmap, "mem_close");
            // Clearing the pointer and restoring the mark lets a second close find nothing to do,
            // and a reopen start afresh.
            mdev->bitmap = nullptr;
            mdev->line_ptrs = nullptr;   // they lived in the same block
            mdev->bitmap_is_external = 1;
        }
    } else if (mdev->line_ptrs_allocator) {
        // Just the table was allocated in this case; the bitmap pointer stays valid for the client
        // and for a reopen.
        if (!mdev->line_ptrs_are_external && mdev->line_ptrs) {
            kq_free_object(mdev->line_ptrs_allocator, mdev->line_ptrs, "mem_close");
            mdev->line_ptrs = nullptr;
            mdev->line_ptrs_are_external = 1;
        }
    }
    return 0;
}

// Hands out the matrix stored in the record, the identity in every prototype, without regard to
// resolution or height.
int mem_get_initial_matrix(kx_device* dev, kq_matrix* pmat) {
    *pmat = static_cast<kx_device_memory*>(dev)->initial_matrix;
    return 0;
}

// Adds nothing to the default, but it must remain a separate function: its address is how
// kq_device_is_memory tells memory devices apart. With the default in the slot, any other device
// using that default at a supported depth would pass as one.
int mem_draw_thin_line(kx_device* dev, fixed fx0, fixed fy0, fixed fx1, fixed fy1,
                       const kx_device_color* pdcolor, kq_logical_operation lop, fixed adjust_x,
                       fixed adjust_y) {
    return kx_default_draw_thin_line(dev, fx0, fy0, fx1, fy1, pdcolor, lop, adjust_x, adjust_y);
}

// ---- Construction --------------------------------------------------------------------

namespace {

// Steps shared by the constructors once the record holds the prototype.
void mem_device_setup(kx_device_memory* dev, int page_device, kx_device* target,
                      bool copy_put_image) {
    dev->struct_type = &st_device_memory;
    // 0 keeps the procedure from the prototype, which forwards the question to the target.
    if (page_device < 0)
        dev->procs.get_page_device = kx_default_get_page_device;
    else if (page_device > 0)
        dev->procs.get_page_device = kx_page_device_get_page_device;
    const int depth = dev->color_info.depth;
    // With a target, colours have to mean the same on both devices, so the colour procedures and
    // the cached black and white come from it and not from the depth.
    if (target) {
        kx_device_set_target(dev, target);
        kx_device_forward_color_procs(dev);
        kx_device_copy_color_procs(dev, target);
        dev->cached_colors = target->cached_colors;
        if (copy_put_image) dev->procs.put_image = target->procs.put_image;
    } else if (depth == 1) {
        // Matches the inverted palette chosen below when there is no target: pixel 1 is black.
        dev->cached_colors.black = 1;
        dev->cached_colors.white = 0;
    } else if (dev->color_info.polarity == kx_cinfo_polarity_subtractive && depth == 32) {
        // The 8-bit CMYK device: white is no ink, black is K alone.
        dev->cached_colors.black = 0xff;
        dev->cached_colors.white = 0;
    } else {
        // 2^depth - 1; at depth 64 the top bit stays 0 (all ones is "no
        // colour"), which is the encoding of white there.
        dev->cached_colors.black = 0;
        // Depth 8 gives 255. Depth 64 has its own case also because shifting a 64-bit value by 64
        // is undefined.
        dev->cached_colors.white =
            depth >= 64 ? ~kx_color_index{0} >> 1 : (kx_color_index{1} << depth) - 1;
    }
    // Has to follow the target step, because the colour procedure asked below is the one in place
    // after that step.
    if (depth == 1) {
        bool inverted = true;
        if (target) {
            const kx_color_value black[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
            // Encodes black, all components 0, and looks at the index. Non-zero means a 1 bit is
            // black, so the palette must have white first; zero selects the opposite palette.
            inverted = dev->procs.map_rgb_color(dev, black) != 0;
        }
        kdev_mem_mono_set_inverted(dev, inverted);
    }
    // Separability is decided once the encoder is in place: before the
    // fill-in a class that gives only map_rgb_color or map_cmyk_color has
    // no encode_color, and the test would decide nothing.
    kx_device_fill_in_procs(dev);
    check_device_separable(dev);
    dev->band_first_row = 0;
}

}  // namespace

// Builds the device in storage the caller provides, so there is no allocation and no error to
// return. The record must be initialised and its procedures set before mem_device_setup, which
// overrides some of them.
void kq_make_mem_device(kx_device_memory* dev, const kx_device_memory* mdproto,
                        kq_memory_t* mem, int page_device, kx_device* target) {
    kx_device_init(dev, mdproto, mem, true);
    kx_device_set_procs(dev);
    dev->target = nullptr;   // the prototype has none; set_target counts the new one
    mem_device_setup(dev, page_device, target, true);
}

int kq_make_mem_device_with_copydevice(kx_device_memory** ppdev,
                                       const kx_device_memory* mdproto, kq_memory_t* mem,
                                       int page_device, kx_device* target) {
    *ppdev = nullptr;
    // The record is allocated from mem, so unlike the in-place constructor this one cannot do
    // without it. *ppdev stays null on every failure.
    if (!mem) return kq_error_unknownerror;
    kx_device* dev = nullptr;
    const int code = kq_copydevice(&dev, mdproto, mem);
    if (code < 0) return code;
    auto* mdev = static_cast<kx_device_memory*>(dev);
    mdev->target = nullptr;
    // Here put_image is not taken over from the target, unlike in kq_make_mem_device.
    mem_device_setup(mdev, page_device, target, false);
    *ppdev = mdev;
    return 0;
}

namespace {
// A fixed version of mem_device_setup for masks and other 1-bit rasters: black is 1 whatever the
// target's own encoding, and the target's colour procedures are not copied.
void mono_setup(kx_device_memory* dev, kx_device* target) {
    dev->struct_type = &st_device_memory;
    dev->target = nullptr;
    dev->procs.get_page_device = kx_default_get_page_device;
    kx_device_set_target(dev, target);
    dev->cached_colors.black = 1;
    dev->cached_colors.white = 0;
    // The prototype's palette has black first, so it must be switched to agree with the cached
    // black of 1 set above.
    kdev_mem_mono_set_inverted(dev, true);
    kx_device_fill_in_procs(dev);
    dev->band_first_row = 0;
}
}  // namespace

void kq_make_mem_mono_device(kx_device_memory* dev, kq_memory_t* mem, kx_device* target) {
    kx_device_init(dev, &mem_mono_device, mem, true);
    kx_device_set_procs(dev);
    mono_setup(dev, target);
}

// Same result as kq_make_mem_mono_device, but the record is allocated and handed back through
// ppdev once it is complete.
int kq_make_mem_mono_device_with_copydevice(kx_device_memory** ppdev, kq_memory_t* mem,
                                            kx_device* target) {
    *ppdev = nullptr;
    if (!mem) return kq_error_unknownerror;
    kx_device* dev = nullptr;
    const int code = kq_copydevice(&dev, &mem_mono_device, mem);
    if (code < 0) return code;
    auto* mdev = static_cast<kx_device_memory*>(dev);
    mono_setup(mdev, target);
    *ppdev = mdev;
    return 0;
}

void kdev_mem_mono_set_inverted(kx_device_memory* dev, bool inverted) {
    // Points at one of the two constant tables, so there is nothing to free, and a palette set
    // earlier is simply dropped. It changes how pixel values are read, not the pixels already
    // drawn.
    dev->palette = {inverted ? mem_mono_b_w_palette : mem_mono_w_b_palette, 6};
}

// ---- Palette colour mapping ------------------------------------------------------------

kx_color_index mem_mapped_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    const auto* mdev = static_cast<const kx_device_memory*>(dev);
    // Components are 16 bits wide and palette bytes 8, so the comparison uses the high byte.
    const int r = cv[0] >> 8, g = cv[1] >> 8, b = cv[2] >> 8;
    const std::uint8_t* pal = mdev->palette.data;
    // Three bytes make an entry, and leftover bytes are ignored. With no palette the loop does not
    // run and the answer is index 0.
    const std::uint32_t entries = pal ? mdev->palette.size / 3 : 0;
    const bool one_component = dev->color_info.num_components == 1;
    // One entry can differ by at most 3 * 255 = 765, so the first entry is always accepted.
    int best = 768;
    kx_color_index which = 0;
    for (std::uint32_t i = 0; i < entries; ++i, pal += 3) {
        // The distance is the sum of the absolute differences. Mid gray 128 against a white, black
        // palette scores 3 * 127 = 381 for white and 3 * 128 = 384 for black, so index 0 wins.
        // One-component devices compare just the first byte.
        int diff = pal[0] - r;
        int dist = diff < 0 ? -diff : diff;
        if (!one_component) {
            // Abandon the entry as soon as it cannot be nearer.
            if (dist >= best) continue;
            diff = pal[1] - g;
            dist += diff < 0 ? -diff : diff;
            if (dist >= best) continue;
            diff = pal[2] - b;
            dist += diff < 0 ? -diff : diff;
        }
        // The strict comparison lets the lowest index win among equally near entries.
        if (dist < best) {
            best = dist;
            which = i;
            if (dist == 0) break;
        }
    }
    return which;
}

int mem_mapped_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const auto* mdev = static_cast<const kx_device_memory*>(dev);
    const std::uint32_t entries = mdev->palette.data ? mdev->palette.size / 3 : 0;
    // Also covers a missing palette, where entries is 0, and the "no colour" value, which is far
    // above any real index.
    if (color >= entries) return kq_error_rangecheck;   // no such palette entry
    const std::uint8_t* p = mdev->palette.data + color * 3;
    // Multiplying by 257 repeats the byte in both halves: 0x80 becomes 0x8080 and 0xff becomes
    // 0xffff. Taking the high byte, as mem_mapped_map_rgb_color does, gives the original back.
    for (int i = 0; i < 3; ++i) rgb[i] = static_cast<kx_color_value>(p[i] * 257);
    return 0;
}

}  // namespace corvane
