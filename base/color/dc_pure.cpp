// The pure and "not set" device colour types and the run-by-run mask fill.
#include "base/color/dc_pure.h"

#include "base/core/errors.h"
#include "base/device/device.h"

namespace corvane {
namespace {

int dc_pure_load(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }

int dc_pure_fill_rectangle(const kx_device_color* pdc, int x, int y, int w, int h, kx_device* dev,
                           kq_logical_operation lop, const kx_rop_source* source) {
    const kx_color_index color = pdc->colors.pure.color;
    // Without a source, an operation that paints the texture (the colour)
    // wherever it paints at all is a plain fill.
    if (!source && (lop & 0x233) == 0x30) return dev->procs.fill_rectangle(dev, x, y, w, h, color);
    // Otherwise RasterOp with the colour as texture.  A missing source is a
    // solid source of the colour itself.
    kx_rop_source solid{};
    if (!source) {
        solid.scolors[0] = solid.scolors[1] = color;
        solid.use_scolors = 1;
        source = &solid;
    }
    const kx_color_index tcolors[2] = {color, color};
    return dev->procs.copy_rop(dev, source->sdata, source->sourcex, source->sraster, source->id,
                               source->use_scolors ? source->scolors : nullptr, nullptr, tcolors,
                               x, y, w, h, 0, 0, lop);
}

// A colour that has not been set cannot be loaded or painted: the caller
// must remap the client colour first.
int dc_none_load(kx_device_color*, const kq_imager_state*, kx_device*, int) {
    return kq_error_Fatal;
}
int dc_none_fill_rectangle(const kx_device_color*, int, int, int, int, kx_device*,
                           kq_logical_operation, const kx_rop_source*) {
    return kq_error_Fatal;
}
int dc_none_fill_masked(const kx_device_color*, const std::uint8_t*, int, int, kx_bitmap_id, int,
                        int, int, int, kx_device*, kq_logical_operation, bool) {
    return kq_error_Fatal;
}

}  // namespace

const kx_device_color_type kx_dc_type_data_pure = {
    .load = dc_pure_load,
    .fill_rectangle = dc_pure_fill_rectangle,
    .fill_masked = kx_dc_default_fill_masked,
};

const kx_device_color_type kx_dc_type_data_none = {
    .load = dc_none_load,
    .fill_rectangle = dc_none_fill_rectangle,
    .fill_masked = dc_none_fill_masked,
};

int kx_dc_default_fill_masked(const kx_device_color* pdc, const std::uint8_t* data, int data_x,
                              int raster, kx_bitmap_id, int x, int y, int w, int h, kx_device* dev,
                              kq_logical_operation lop, bool invert) {
    const unsigned flip = invert ? 0xffu : 0u;
    for (int row = 0; row < h; ++row) {
        const std::uint8_t* line = data + static_cast<std::ptrdiff_t>(raster) * row;
        int i = 0;
        while (i < w) {
            auto bit = [&](int k) {
                const int p = data_x + k;
                return ((line[p >> 3] ^ flip) >> (7 - (p & 7))) & 1;
            };
            while (i < w && !bit(i)) ++i;
            const int start = i;
            while (i < w && bit(i)) ++i;
            if (i > start) {
                const int code =
                    pdc->type->fill_rectangle(pdc, x + start, y + row, i - start, 1, dev, lop, nullptr);
                if (code < 0) return code;
            }
        }
    }
    return 0;
}

}  // namespace corvane
