// The monochrome renderer: images with one component per pixel (masks and
// single-component colour spaces).  A row is walked as runs of equal
// samples; each run is painted as one rectangle (portrait, no RasterOp) or
// one parallelogram, in the device colour of its sample value, cached in the
// enumerator's clue table.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/image/image_color.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"

namespace corvane {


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
            clue.dev_color.type = &kx_dc_type_data_null;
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

// The index of the first sample from i on that differs from v, or w.
std::uint32_t run_end(const std::uint8_t* row, std::uint32_t i, std::uint32_t w, std::uint8_t v) {
    const std::uint64_t all = 0x0101010101010101ull * v;
    while (i + 8 <= w) {
        std::uint64_t word;
        std::memcpy(&word, row + i, 8);
        if (word != all) break;
        i += 8;
    }
    while (i < w && row[i] == v) ++i;
    return i;
}

// Short runs of pure colours on a memory device with whole-byte pixels are
// gathered into one row of pixels and copied at once; long runs and other
// colours are filled as they come.  The pending pixels always cover
// [left, right) without gaps, so the copy paints exactly what the fills
// would have, in the same order.
class pixel_batch {
public:
    static constexpr int long_run = 32;

    pixel_batch(kx_device* dev, int bytes, int y, int h)
        : dev_(dev), bytes_(bytes), y_(y), h_(h), capacity_(bytes > 0 ? static_cast<int>(sizeof buf_) / bytes : 0) {}

    bool active() const { return bytes_ > 0; }

    // Adds pixels [l, r) of the colour if they continue the pending ones;
    // false when they cannot be added (flush first, then add or fill).
    bool add(int l, int r, kx_color_index color) {
        if (right_ > left_ && (l < left_ || l > right_ || r - left_ > capacity_)) return false;
        if (right_ <= left_) {
            if (r - l > capacity_) return false;
            left_ = right_ = l;
        }
        std::uint8_t* p = buf_ + static_cast<std::size_t>(l - left_) * bytes_;
        const auto n = static_cast<std::size_t>(r - l);
        switch (bytes_) {
            case 1: std::memset(p, static_cast<std::uint8_t>(color), n); break;
            case 3: store_pixels_3(p, n, color); break;
            default: {
                std::uint8_t px[8];
                for (int k = bytes_ - 1; k >= 0; --k, color >>= 8) px[k] = static_cast<std::uint8_t>(color);
                for (std::size_t x = 0; x < n; ++x, p += bytes_) std::memcpy(p, px, static_cast<std::size_t>(bytes_));
                break;
            }
        }
        right_ = std::max(right_, r);
        return true;
    }

    int flush() {
        if (right_ <= left_) return 0;
        const int l = left_, w = right_ - left_;
        left_ = right_ = 0;
        return dev_->procs.copy_color(dev_, buf_, 0, 0, kx_no_bitmap_id, l, y_, w, h_);
    }

    bool pending() const { return right_ > left_; }

private:
    // n 3-byte pixels, most significant byte first, written as overlapping
    // 4-byte words but for the last pixel, which takes exactly its 3 bytes.
    static void store_pixels_3(std::uint8_t* p, std::size_t n, kx_color_index color) {
        const std::uint8_t px[4] = {static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 8),
                                    static_cast<std::uint8_t>(color), 0};
        const auto word = std::bit_cast<std::uint32_t>(px);
        for (std::size_t x = 1; x < n; ++x, p += 3) std::memcpy(p, &word, 4);
        std::memcpy(p, &word, 3);
    }

    kx_device* dev_;
    int bytes_, y_, h_;
    int capacity_;
    int left_ = 0, right_ = 0;
    std::uint8_t buf_[4096];
};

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
    const auto lop = static_cast<kq_logical_operation>(penum->raster_op);
    pixel_batch batch(dev, penum->raster_op == 240 ? mem_byte_pixel_size(dev) : 0, ytop, yh);
    std::uint32_t batch_index = 0;   // the first run in the batch

    // The colour of each sample value met in this row: its device colour,
    // or none yet.
    kx_device_color* colors[256];
    std::memset(colors, 0, sizeof colors);

    auto paint = [&](std::uint32_t index, int value, fixed start, fixed end) -> int {
        int left = start >> 8;
        int width = (end >> 8) - left;
        if (width == 0) return 0;
        if (width < 0) left += width, width = -width;
        const int l = std::max(left, xmin), r = std::min(left + width, xmax);
        if (l >= r) return 0;
        kx_device_color* pdc = colors[value];
        if (!pdc) {
            if (value == 0 && mask) return 0;
            if (value == 0 && color_is_pure(penum->color0))
                pdc = penum->color0;
            else if (value == 255 && (mask || color_is_pure(penum->color1)))
                pdc = penum->color1;
            else {
                int code = 0;
                pdc = image_mono_color_of(penum, value, dev, &code);
                if (!pdc) return code;
            }
            colors[value] = pdc;
        }
        // The fills of color0 and color1 when pure take no RasterOp.
        const bool plain = (value == 0 || value == 255) && pdc == (value == 0 ? penum->color0 : penum->color1);
        if (color_is_pure(pdc) && (plain || batch.active())) {
            const kx_color_index color = pdc->colors.pure.color;
            if (batch.active() && r - l < pixel_batch::long_run) {
                if (!batch.pending()) batch_index = index;
                if (batch.add(l, r, color)) return 0;
                const int code = batch.flush();
                if (code < 0) return code;
                batch_index = index;
                if (batch.add(l, r, color)) return 0;
            }
            const int code = batch.flush();
            if (code < 0) return code;
            if (plain) return dev->procs.fill_rectangle(dev, l, ytop, r - l, yh, color);
        } else {
            const int code = batch.flush();
            if (code < 0) return code;
        }
        return pdc->type->fill_rectangle(pdc, l, ytop, r - l, yh, dev, lop, nullptr);
    };

    std::uint32_t run_index = 0;
    while (run_index < w) {
        const int run_value = row[run_index];
        const std::uint32_t next = run_end(row, run_index + 1, w, static_cast<std::uint8_t>(run_value));
        kx_stepper_advance(&xs, next - run_index);
        int code = paint(run_index, run_value, run_start, xs.value);
        if (code >= 0 && next == w) code = batch.flush();
        if (code < 0) {
            const std::uint32_t at = batch.pending() ? batch_index : run_index;
            penum->consumed = kq_int_point{static_cast<int>(at), 0};
            return code;
        }
        run_start = xs.value - xa;
        run_index = next;
    }
    return 1;
}

// Portrait rows at one device pixel per sample on a memory device with
// whole-byte pixels and no RasterOp: sample i lands on pixel x0 + i.  Pure
// colours go into a row of pixels sample by sample, copied at once; runs of
// long_run samples or more, and colours that are not pure, are filled as
// the runs loop fills them.
int render_portrait_one_to_one(kx_image_enum* penum, const std::uint8_t* row, std::uint32_t w,
                               kx_device* dev, int x0, int bytes) {
    constexpr std::uint32_t long_run = pixel_batch::long_run;
    const int ytop = penum->row_y, yh = penum->row_h;
    const std::int64_t xmin = round_half_down(penum->outer_box.p.x);
    const std::int64_t xmax = round_half_down(penum->outer_box.q.x);
    const auto first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(xmin - x0, 0, w));
    const auto last = static_cast<std::uint32_t>(std::clamp<std::int64_t>(xmax - x0, 0, w));
    const bool mask = penum->is_mask;
    const auto lop = static_cast<kq_logical_operation>(penum->raster_op);

    enum : std::uint8_t { unknown, pure, painted, skipped };
    std::uint8_t kind[256];
    std::memset(kind, unknown, sizeof kind);
    kx_device_color* colors[256];
    std::uint64_t pixel[256];   // a pure colour's bytes, first in memory first

    std::uint8_t buf[4096 + 8];   // room for the last 8-byte store
    const std::uint32_t capacity = 4096 / static_cast<std::uint32_t>(bytes);
    std::uint32_t start = 0, count = 0;   // the pending samples
    auto flush = [&]() -> int {
        if (count == 0) return 0;
        const std::uint32_t n = count;
        count = 0;
        return dev->procs.copy_color(dev, buf, 0, 0, kx_no_bitmap_id, x0 + static_cast<int>(start), ytop,
                                     static_cast<int>(n), yh);
    };
    auto resolve = [&](int v) -> int {
        kx_device_color* pdc;
        if (v == 0 && mask) {
            kind[v] = skipped;
            return 0;
        }
        if (v == 0 && color_is_pure(penum->color0))
            pdc = penum->color0;
        else if (v == 255 && (mask || color_is_pure(penum->color1)))
            pdc = penum->color1;
        else {
            int code = 0;
            pdc = image_mono_color_of(penum, v, dev, &code);
            if (!pdc) return code;
        }
        colors[v] = pdc;
        if (!color_is_pure(pdc)) {
            kind[v] = painted;
            return 0;
        }
        kx_color_index c = pdc->colors.pure.color;
        std::uint8_t px[8] = {};
        for (int k = bytes - 1; k >= 0; --k, c >>= 8) px[k] = static_cast<std::uint8_t>(c);
        pixel[v] = std::bit_cast<std::uint64_t>(px);
        kind[v] = pure;
        return 0;
    };

    std::uint32_t i = first;
    while (i < last) {
        const std::uint8_t v = row[i];
        if (kind[v] == unknown) {
            const int code = resolve(v);
            if (code < 0) {
                penum->consumed = kq_int_point{static_cast<int>(count ? start : i), 0};
                return code;
            }
        }
        std::uint32_t end = i + 1;
        if (kind[v] == pure) {
            // Up to 8 samples at a time, while their colours are pure,
            // until a stretch of 8 equal ones.
            std::uint64_t word = 0;
            const bool room = i + 8 <= last;
            if (room) std::memcpy(&word, row + i, 8);
            if (!room || word != 0x0101010101010101ull * v) {
                if (count + 8 > capacity) {
                    const int code = flush();
                    if (code < 0) {
                        penum->consumed = kq_int_point{static_cast<int>(start), 0};
                        return code;
                    }
                }
                if (count == 0) start = i;
                const std::uint32_t n = room ? 8 : 1;
                std::uint8_t* p = buf + static_cast<std::size_t>(count) * bytes;
                std::uint32_t k = 0;
                for (; k < n; ++k, p += bytes) {
                    const std::uint8_t s = row[i + k];
                    if (kind[s] != pure) break;
                    std::memcpy(p, &pixel[s], 8);
                }
                i += k;
                count += k;
                continue;
            }
            end = run_end(row, i + 8, last, v);
            if (end - i < long_run && count + (end - i) <= capacity) {
                if (count == 0) start = i;
                for (; i < end; ++i, ++count) std::memcpy(buf + static_cast<std::size_t>(count) * bytes, &pixel[v], 8);
                continue;
            }
        } else {
            end = run_end(row, i + 1, last, v);
        }
        int code = flush();
        if (code >= 0 && kind[v] == pure)
            code = dev->procs.fill_rectangle(dev, x0 + static_cast<int>(i), ytop, static_cast<int>(end - i), yh,
                                             colors[v]->colors.pure.color);
        else if (code >= 0 && kind[v] == painted)
            code = colors[v]->type->fill_rectangle(colors[v], x0 + static_cast<int>(i), ytop,
                                                   static_cast<int>(end - i), yh, dev, lop, nullptr);
        if (code < 0) {
            penum->consumed = kq_int_point{static_cast<int>(i), 0};
            return code;
        }
        i = end;
    }
    const int code = flush();
    if (code < 0) {
        penum->consumed = kq_int_point{static_cast<int>(start), 0};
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
    if (penum->orientation == kx_image_portrait && !penum->slow_path) {
        const kx_fixed_stepper& xs = penum->pixel_step.x;
        if (xs.step == 256 && xs.step_remainder == 0 && penum->adjust == 0 && penum->raster_op == 240) {
            const int bytes = mem_byte_pixel_size(dev);
            if (bytes > 0)
                return render_portrait_one_to_one(penum, row, w, dev, round_half_down(xs.value), bytes);
        }
        return render_portrait_fast(penum, row, w, dev);
    }
    return render_slow(penum, row, w, dev);
}

kx_image_render_proc kq_image_class_3_mono(kx_image_enum* penum) {
    if (penum->samples_per_pixel != 1) return nullptr;
    penum->slow_path = penum->needs_rop || (penum->is_mask && !color_is_pure(penum->color0));
    if (!penum->slow_path && penum->orientation == kx_image_portrait)
        penum->clip_flags &= static_cast<std::uint8_t>(~3);
    penum->dxx = kx_image_sample_step(penum->matrix.xx);
    if (penum->color_key_active) {
        kx_image_scale_mask_colors(penum, 0);
        if (penum->color_key.values[0] == 0) penum->color0->type = &kx_dc_type_data_null;
        if (penum->color_key.values[1] >= 255) penum->color1->type = &kx_dc_type_data_null;
    }
    return image_render_mono;
}

}  // namespace corvane
