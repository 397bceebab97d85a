// The RasterOp texture device "rop source".
//
// Each drawing call becomes the texture colour's fill_rectangle on the
// target with a source record: a fill is a solid source of the fill colour,
// a 1-bit copy a source bitmap in two colours (where one colour is none,
// the runs of the other bit are drawn with it as a solid source), a colour
// copy a source in the target's pixel format.
#include "base/device/rop_texture.h"

#include "base/core/errors.h"
#include "base/device/default_bitmap.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"

namespace corvane {

namespace {

const gc_ptr_element_t rop_texture_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(sizeof(kx_device))},   // target
};
const gc_struct_data_t rop_texture_ptr_data = {1, 0, nullptr, rop_texture_ptrs};

kx_device_rop_texture* rtdev_of(kx_device* dev) { return static_cast<kx_device_rop_texture*>(dev); }

int rop_texture_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_rop_texture* rtdev = rtdev_of(dev);
    kx_rop_source source{};
    source.scolors[0] = source.scolors[1] = color;
    source.use_scolors = 1;
    return rtdev->texture.type->fill_rectangle(&rtdev->texture, x, y, w, h, rtdev->target,
                                               rtdev->log_op, &source);
}

int rop_texture_copy_mono(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                          kx_color_index color1) {
    kx_device_rop_texture* rtdev = rtdev_of(dev);
    const kq_logical_operation lop = rtdev->log_op;
    const bool none0 = color0 == kx_no_color_index, none1 = color1 == kx_no_color_index;
    if (none0 && none1) return 0;
    if (!none0 && !none1) {
        const kx_rop_source source{data, sourcex, static_cast<std::uint32_t>(raster), id,
                                   {color0, color1}, 1};
        return rtdev->texture.type->fill_rectangle(&rtdev->texture, x, y, w, h, rtdev->target,
                                                   lop, &source);
    }
    // One colour is none: only the runs of the other bit are drawn, each
    // with that colour as a solid source, so that pixels under the missing
    // colour are left exactly (folding "leave" into the code would only be
    // right where the colour's pixel is the bit itself).
    const unsigned paint = none0 ? 1 : 0;
    kx_rop_source solid{};
    solid.scolors[0] = solid.scolors[1] = none0 ? color1 : color0;
    solid.use_scolors = 1;
    for (int row = 0; row < h; ++row) {
        const std::uint8_t* line = data + static_cast<std::ptrdiff_t>(raster) * row;
        auto bit = [&](int k) {
            const int p = sourcex + k;
            return static_cast<unsigned>((line[p >> 3] >> (7 - (p & 7))) & 1);
        };
        int i = 0;
        while (i < w) {
            while (i < w && bit(i) != paint) ++i;
            const int start = i;
            while (i < w && bit(i) == paint) ++i;
            if (i > start) {
                const int code = rtdev->texture.type->fill_rectangle(
                    &rtdev->texture, x + start, y + row, i - start, 1, rtdev->target, lop, &solid);
                if (code < 0) return code;
            }
        }
    }
    return 0;
}

int rop_texture_copy_color(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                           kx_bitmap_id id, int x, int y, int w, int h) {
    kx_device_rop_texture* rtdev = rtdev_of(dev);
    kx_rop_source source{data,
                         sourcex,
                         static_cast<std::uint32_t>(raster),
                         id,
                         {kx_no_color_index, kx_no_color_index},
                         0};
    return rtdev->texture.type->fill_rectangle(&rtdev->texture, x, y, w, h, rtdev->target,
                                               rtdev->log_op, &source);
}

constexpr kx_device_rop_texture make_rop_texture_prototype() {
    kx_device_procs procs{};
    procs.fill_rectangle = rop_texture_fill_rectangle;    // fill_rectangle
    procs.copy_mono = rop_texture_copy_mono;              // copy_mono
    procs.copy_color = rop_texture_copy_color;            // copy_color
    procs.copy_alpha = kx_no_copy_alpha;                  // copy_alpha
    procs.copy_rop = kx_no_copy_rop;                      // copy_rop
    // Every drawing procedure reduces to the three above on this device:
    // forwarded to the target it would paint there without the operation
    // (the mask renderer paints its runs with fill_parallelogram).
    procs.tile_rectangle = kx_default_tile_rectangle;               // tile_rectangle
    procs.draw_line = kx_default_draw_line;                         // draw_line
    procs.fill_path = kx_default_fill_path;                         // fill_path
    procs.stroke_path = kx_default_stroke_path;                     // stroke_path
    procs.fill_mask = kx_default_fill_mask;                         // fill_mask
    procs.fill_trapezoid = kx_default_fill_trapezoid;               // fill_trapezoid
    procs.fill_parallelogram = kx_default_fill_parallelogram;       // fill_parallelogram
    procs.fill_triangle = kx_default_fill_triangle;                 // fill_triangle
    procs.draw_thin_line = kx_default_draw_thin_line;               // draw_thin_line
    procs.begin_image = kx_default_begin_image;                     // begin_image
    procs.strip_tile_rectangle = kx_default_strip_tile_rectangle;   // strip_tile_rectangle
    procs.begin_typed_image = kx_default_begin_typed_image;         // begin_typed_image
    procs.fill_rectangle_hl_color = kx_default_fill_rectangle_hl_color;           // fill_rectangle_hl_color
    procs.fill_linear_color_scanline = kx_default_fill_linear_color_scanline;     // fill_linear_color_scanline
    procs.fill_linear_color_trapezoid = kx_default_fill_linear_color_trapezoid;   // fill_linear_color_trapezoid
    procs.fill_linear_color_triangle = kx_default_fill_linear_color_triangle;     // fill_linear_color_triangle
    // Every other slot forwards to the target (filled in when made).
    kx_device_rop_texture d{};
    static_cast<kx_device&>(d) = kx_make_prototype(sizeof(kx_device_rop_texture), "rop source", 0,
                                                   0, 72, 72, kx_color_info_gray(1), procs);
    d.struct_type = &st_device_rop_texture;
    d.target = nullptr;
    d.log_op = lop_default;
    d.texture.type = nullptr;
    return d;
}

}  // namespace

const kq_struct_type_t st_device_rop_texture = kq_make_struct_type<kx_device_rop_texture>(
    "kx_device_rop_texture", kx_device_finalize, &rop_texture_ptr_data);

const kx_device_rop_texture kq_rop_texture_device = make_rop_texture_prototype();

int kx_alloc_rop_texture_device(kx_device_rop_texture** pdev, kq_memory_t* mem,
                                const char* client_name) {
    *pdev = static_cast<kx_device_rop_texture*>(
        kq_alloc_struct(mem, &st_device_rop_texture, client_name));
    return *pdev ? 0 : kq_error_vmerror;
}

void kx_make_rop_texture_device(kx_device_rop_texture* dev, kx_device* target,
                                kq_logical_operation lop, const kx_device_color* texture) {
    kx_device_init(dev, &kq_rop_texture_device, target->memory, true);
    kx_device_set_procs(dev);
    dev->target = nullptr;
    kx_device_set_target(dev, target);
    check_device_separable(dev);
    kx_device_forward_fill_in_procs(dev);
    kx_device_copy_params(dev, target);
    dev->log_op = lop;
    dev->texture = *texture;
}

}  // namespace corvane
