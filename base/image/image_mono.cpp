// The monochrome renderer: images with one component per pixel (masks and
// single-component colour spaces).  A row is walked as runs of equal
// samples; each run is painted as one rectangle (portrait, no RasterOp) or
// one parallelogram, in the device colour of its sample value, cached in the
// enumerator's clue table.
#include <algorithm>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/image/image_color.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"

namespace corvane {

namespace {

int paint_nothing(const kx_device_color*, int, int, int, int, kx_device*, kq_logical_operation,
                  const kx_rop_source*) {
    return 0;
}
int mask_nothing(const kx_device_color*, const std::uint8_t*, int, int, kx_bitmap_id, int, int,
                 int, int, kx_device*, kq_logical_operation, bool) {
    return 0;
}
int load_nothing(kx_device_color*, const kq_imager_state*, kx_device*, int) { return 0; }

}  // namespace

// A colour that paints nothing: the colour-key values of keyed images.
const kx_device_color_type image_dc_type_data_null = {
    .load = load_nothing, .fill_rectangle = paint_nothing, .fill_masked = mask_nothing};

// The device colour of sample value v (unpacked), filled into its clue on
// first use; none with the code in *pcode on a remap failure.
kx_device_color* image_mono_color_of(kx_image_enum* penum, int v, kx_device* dev, int* pcode) {
    kx_clue_entry& clue = penum->clues[v];
    *pcode = 0;
    if (clue.dev_color.type == kx_dc_type_none) {
        std::uint32_t key_base = 0, key_limit = 0;
        if (penum->color_key_active) {
            key_base = penum->color_key.values[0];
            key_limit = penum->color_key.values[1] - penum->color_key.values[0] + 1;
        }
        if (static_cast<std::uint32_t>(v) - key_base < key_limit) {
            clue.dev_color.type = &image_dc_type_data_null;
            return &clue.dev_color;
        }
        const kx_component_map& map = penum->maps[0];
        float value;
        switch (map.decode_kind) {
            case kx_decode_lookup: value = map.decode_steps[v >> 4]; break;
            case kx_decode_compute: value = map.decode_steps[0] + v * map.decode_scale; break;
            default: value = v * (1.0f / 255.0f); break;
        }
        const int code = image_remap_client_value(value, penum->color_space, &clue.dev_color,
                                                  penum->imager_state, dev);
        if (code < 0) {
            color_set_null(&clue.dev_color);
            *pcode = code;
            return nullptr;
        }
    }
    return &clue.dev_color;
}

namespace {

int round_half_down(fixed v) { return (v + 127) >> 8; }

// The fast loop: portrait rows without RasterOp, runs as whole-pixel
// rectangles clipped to the outer box in x.
int render_portrait_fast(kx_image_enum* penum, const std::uint8_t* row, std::uint32_t w,
                         kx_device* dev) {
    fixed xa = penum->dxx >= 0 ? penum->adjust : -penum->adjust;
    const int ytop = penum->row_y, yh = penum->row_h;
    const int xmin = round_half_down(penum->outer_box.p.x);
    const int xmax = round_half_down(penum->outer_box.q.x);
    kx_fixed_stepper xs = penum->pixel_step.x;
    fixed run_start = xs.value - xa + 127;
    kx_stepper_translate(&xs, xa + 127);
    xa <<= 1;
    const bool mask = penum->is_mask;
    int cached = mask ? 255 : -2;
    kx_device_color* cached_color = mask ? penum->color1 : nullptr;

    auto paint = [&](int value, fixed start, fixed end) -> int {
        int left = start >> 8;
        int width = (end >> 8) - left;
        if (width == 0) return 0;
        if (width < 0) left += width, width = -width;
        const int l = std::max(left, xmin), r = std::min(left + width, xmax);
        if (l >= r) return 0;
        if (value == 0) {
            if (mask) return 0;
            if (color_is_pure(penum->color0))
                return dev->procs.fill_rectangle(dev, l, ytop, r - l, yh,
                                                 penum->color0->colors.pure.color);
        } else if (value == 255 && color_is_pure(penum->color1)) {
            return dev->procs.fill_rectangle(dev, l, ytop, r - l, yh,
                                             penum->color1->colors.pure.color);
        }
        if (value != cached || !cached_color) {
            int code = 0;
            cached_color = image_mono_color_of(penum, value, dev, &code);
            if (!cached_color) return code;
            cached = value;
        }
        return cached_color->type->fill_rectangle(cached_color, l, ytop, r - l, yh, dev,
                                                  static_cast<kq_logical_operation>(penum->raster_op),
                                                  nullptr);
    };

    std::uint32_t run_index = 0;
    int run_value = row[0];
    for (std::uint32_t i = 1; i < w; ++i) {
        kx_stepper_step(&xs);
        if (row[i] == run_value) continue;
        const int code = paint(run_value, run_start, xs.value);
        if (code < 0) {
            penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
            return code;
        }
        run_start = xs.value - xa;
        run_index = i;
        run_value = row[i];
    }
    kx_stepper_step(&xs);
    const int code = paint(run_value, run_start, xs.value);
    if (code < 0) {
        penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
        return code;
    }
    return 1;
}

// Every other case: runs as parallelograms through fill_parallelogram.
int render_slow(kx_image_enum* penum, const std::uint8_t* row, std::uint32_t w, kx_device* dev) {
    const fixed dyx = penum->row_step.x.value - penum->current_origin.x;
    const fixed dyy = penum->row_step.y.value - penum->current_origin.y;
    const bool mask = penum->is_mask;
    const auto lop = static_cast<kq_logical_operation>(penum->raster_op);
    kx_fixed_stepper xs = penum->pixel_step.x, ys = penum->pixel_step.y;
    int cached = -2;
    kx_device_color* cached_color = nullptr;
    if (mask) {
        cached = 255;
        cached_color = penum->color1;
    }
    const fixed adjust = penum->adjust;

    auto paint = [&](int value, fixed sx, fixed sy, fixed ex, fixed ey) -> int {
        if (mask && value == 0) return 0;
        if (value != cached || !cached_color) {
            int code = 0;
            cached_color = image_mono_color_of(penum, value, dev, &code);
            if (!cached_color) return code;
            cached = value;
        }
        if (mask && penum->orientation == kx_image_portrait) {
            const fixed ax = penum->matrix.xx < 0 ? -adjust : adjust;
            const fixed ay = dyy < 0 ? -adjust : adjust;
            return dev->procs.fill_parallelogram(dev, sx - ax, sy - ay, ex - sx + 2 * ax, 0, 0,
                                                 dyy + 2 * ay, cached_color, lop);
        }
        if (mask && penum->orientation == kx_image_landscape) {
            const fixed ay = penum->matrix.xy < 0 ? -adjust : adjust;
            const fixed ax = dyx < 0 ? -adjust : adjust;
            return dev->procs.fill_parallelogram(dev, sx - ax, sy - ay, 0, ey - sy + 2 * ay,
                                                 dyx + 2 * ax, 0, cached_color, lop);
        }
        return dev->procs.fill_parallelogram(dev, sx, sy, ex - sx, ey - sy, dyx, dyy, cached_color,
                                             lop);
    };

    std::uint32_t run_index = 0;
    int run_value = row[0];
    fixed sx = xs.value, sy = ys.value;
    for (std::uint32_t i = 1; i < w; ++i) {
        kx_stepper_step(&xs);
        kx_stepper_step(&ys);
        if (row[i] == run_value) continue;
        const int code = paint(run_value, sx, sy, xs.value, ys.value);
        if (code < 0) {
            penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
            return code;
        }
        sx = xs.value, sy = ys.value;
        run_index = i;
        run_value = row[i];
    }
    kx_stepper_step(&xs);
    kx_stepper_step(&ys);
    const int code = paint(run_value, sx, sy, xs.value, ys.value);
    if (code < 0) {
        penum->consumed = kq_int_point{static_cast<int>(run_index), 0};
        return code;
    }
    return 1;
}

}  // namespace

int image_render_mono(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                      std::uint32_t w, int h, kx_device* dev) {
    if (h == 0 || w == 0) return 0;
    // The cache of remapped colours is renewed for every row.
    image_init_clues(penum, penum->bps, penum->samples_per_pixel);
    const std::uint8_t* row = buffer + data_x;
    if (penum->orientation == kx_image_portrait && !penum->slow_path)
        return render_portrait_fast(penum, row, w, dev);
    return render_slow(penum, row, w, dev);
}

kx_image_render_proc kq_image_class_3_mono(kx_image_enum* penum) {
    if (penum->samples_per_pixel != 1) return nullptr;
    penum->slow_path = penum->needs_rop || (penum->is_mask && !color_is_pure(penum->color0));
    if (!penum->slow_path && penum->orientation == kx_image_portrait)
        penum->clip_flags &= static_cast<std::uint8_t>(~3);
    penum->dxx = static_cast<fixed>((penum->matrix.xx + 1.0 / 512) * 256.0);
    if (penum->color_key_active) {
        kx_image_scale_mask_colors(penum, 0);
        if (penum->color_key.values[0] == 0) penum->color0->type = &image_dc_type_data_null;
        if (penum->color_key.values[1] >= 255) penum->color1->type = &image_dc_type_data_null;
    }
    return image_render_mono;
}

}  // namespace corvane
