// The alpha buffer (oversampled 1-bit ring of rows reduced to alpha
// samples on the target) and the alpha device.
#include "base/device/alpha_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/bitmap_ops.h"
#include "base/device/default_bitmap.h"
#include "base/device/forward_device.h"

namespace corvane {

namespace {

constexpr char abuf_name[] = "image(alpha buffer)";

// The 1-bit memory prototype with the alpha buffer's procedures.  The
// 1-bit prototype is constant-initialised, so copying it here is safe
// whatever the order of dynamic initialisation.
kx_device_memory make_abuf_prototype() {
    kx_device_memory m = mem_mono_device;
    m.name = abuf_name;
    m.procs.map_rgb_color = kx_forward_map_rgb_color;
    m.procs.map_color_rgb = kx_forward_map_color_rgb;
    m.procs.fill_rectangle = mem_abuf_fill_rectangle;
    m.procs.copy_mono = mem_abuf_copy_mono;
    m.procs.copy_color = kx_default_copy_color;
    m.procs.copy_alpha = kx_default_copy_alpha;
    m.procs.strip_tile_rectangle = kx_default_strip_tile_rectangle;
    m.procs.strip_copy_rop = kx_no_strip_copy_rop;
    m.procs.get_bits_rectangle = mem_get_bits_rectangle;
    return m;
}

// Rows still to be drawn by one call, and the piece of them in hand.
struct y_transfer {
    int y_next;            // next oversampled row to transfer
    int height_left;       // rows still to transfer
    int transfer_y;        // buffer row of the current piece
    int transfer_height;   // rows in the current piece
};

int block_height(const kx_device_memory* mdev) { return 1 << mdev->scale_shift.y; }

void clear_rows(kx_device_memory* mdev, int first, int count) {
    std::memset(mdev->line_ptrs[first], 0, static_cast<std::size_t>(mdev->raster) * count);
}

// Reduces the block whose first oversampled row is y and paints it on the
// target.
int abuf_flush_block(kx_device_memory* mdev, int y) {
    const int bh = block_height(mdev);
    int row = y - mdev->ring_y + mdev->ring_start;
    if (row >= mdev->height) row -= mdev->height;
    std::uint8_t* bits = mdev->line_ptrs[row];
    const int raster = static_cast<int>(mdev->raster);
    bits_box box;
    bits_bounding_box(bits, bh, raster, &box);
    const int left = box.x0 & ~7;
    const int right = (box.x1 + 7) & ~7;
    const int width = right - left;   // 0 for an empty block
    const int sx = mdev->scale_shift.x;
    const int abits = 1 << mdev->alpha_shift;
    const std::uint32_t out_raster = kdev_mem_plane_raster(mdev->width >> sx, abits);
    // The reduction clears its output row before reading, so it cannot work
    // in place: small rows use the stack, larger ones the device's memory.
    std::uint8_t local[256];
    std::uint8_t* out = local;
    if (out_raster > sizeof(local)) {
        out = static_cast<std::uint8_t*>(kq_alloc_bytes(mdev->memory, out_raster, "abuf_flush_block"));
        if (!out) return kq_error_vmerror;
    }
    int code = 0;
    if (width > 0)
        code = bits_compress_scaled(bits, left, width, bh, raster, out, static_cast<int>(out_raster),
                                    sx, mdev->scale_shift.y, mdev->alpha_shift);
    else
        std::memset(out, 0, out_raster);
    if (code >= 0) {
        kx_device* target = mdev->target;
        code = target->procs.copy_alpha(target, out, 0, static_cast<int>(out_raster), kx_no_bitmap_id,
                                        (mdev->origin_x + left) >> sx, y >> mdev->scale_shift.y,
                                        width >> sx, 1, mdev->last_color, abits);
    }
    if (out != local) kq_free_object(mdev->memory, out, "abuf_flush_block");
    return code;
}

// Makes the ring hold row y (flushing it and starting over when y lies
// outside it) and starts a transfer of h rows.
int y_transfer_init(kx_device_memory* mdev, y_transfer* yt, int y, int h) {
    if (y < mdev->ring_y || y > mdev->ring_y + mdev->ring_height) {
        int code = abuf_flush(mdev);
        if (code < 0) return code;
        const int bh = block_height(mdev);
        mdev->ring_y = y & -bh;
        mdev->ring_height = bh;
        mdev->ring_start = 0;
        clear_rows(mdev, 0, bh);
    }
    yt->y_next = y;
    yt->height_left = h;
    yt->transfer_y = 0;
    yt->transfer_height = 0;
    return 0;
}

// The next piece of the transfer: rows that lie in the ring contiguously in
// the buffer.  Moves or grows the ring first when the rows lie past it.
int y_transfer_next(kx_device_memory* mdev, y_transfer* yt) {
    const int bh = block_height(mdev);
    yt->y_next += yt->transfer_height;
    if (yt->y_next == mdev->ring_y + mdev->ring_height) {
        if (mdev->ring_height == mdev->height) {
            // Full: the oldest block goes out and its rows take the new one.
            int code = abuf_flush_block(mdev, mdev->ring_y);
            if (code < 0) return code;
            const int freed = mdev->ring_start;
            mdev->ring_y += bh;
            mdev->ring_start += bh;
            if (mdev->ring_start >= mdev->height) mdev->ring_start = 0;
            clear_rows(mdev, freed, bh);
        } else {
            int first = mdev->ring_start + mdev->ring_height;
            if (first >= mdev->height) first -= mdev->height;
            clear_rows(mdev, first, bh);
            mdev->ring_height += bh;
        }
    }
    int row = yt->y_next - mdev->ring_y + mdev->ring_start;
    if (row >= mdev->height) row -= mdev->height;
    const int to_ring_end = mdev->ring_y + mdev->ring_height - yt->y_next;
    const int to_buffer_end = mdev->height - row;
    const int h = std::min({yt->height_left, to_ring_end, to_buffer_end});
    yt->transfer_y = row;
    yt->transfer_height = h;
    yt->height_left -= h;
    return 0;
}

}  // namespace

const kx_device_memory mem_alpha_buffer_device = make_abuf_prototype();

int abuf_flush(kx_device_memory* mdev) {
    const int bh = block_height(mdev);
    // A buffer whose target is gone (a device being freed drops its target
    // before closing) has nowhere to paint: what it holds is dropped.
    for (int y = mdev->ring_y; mdev->target && y < mdev->ring_y + mdev->ring_height; y += bh) {
        int code = abuf_flush_block(mdev, y);
        if (code < 0) return code;
    }
    mdev->ring_start = 0;
    mdev->ring_height = 0;
    return 0;
}

void kq_make_mem_abuf_device(kx_device_memory* adev, kq_memory_t* mem, kx_device* target,
                             int scale_x, int scale_y, int alpha_bits, int origin_x) {
    kq_make_mem_device(adev, &mem_alpha_buffer_device, mem, 0, target);
    adev->max_fill_band = 1 << scale_y;
    adev->scale_shift.x = scale_x;
    adev->scale_shift.y = scale_y;
    adev->alpha_shift = alpha_bits >> 1;
    adev->origin_x = origin_x;
    adev->ring_y = 0;
    adev->ring_height = 0;
    adev->ring_start = 0;
    adev->last_color = kx_no_color_index;
    adev->procs.close_device = mem_abuf_close;
    adev->procs.get_clipping_box = mem_abuf_get_clipping_box;
    adev->color_info.anti_alias.text_bits = alpha_bits;
    adev->color_info.anti_alias.graphics_bits = alpha_bits;
}

int kq_device_is_abuf(const kx_device* dev) {
    return dev && dev->name == mem_alpha_buffer_device.name ? 1 : 0;
}

int mem_abuf_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    x -= mdev->origin_x;
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    w = std::min(w, mdev->width - x);
    if (w <= 0 || h <= 0) return 0;
    mdev->last_color = color;
    y_transfer yt;
    int code = y_transfer_init(mdev, &yt, y, h);
    if (code < 0) return code;
    while (yt.height_left > 0) {
        if ((code = y_transfer_next(mdev, &yt)) < 0) return code;
        if ((code = mem_mono_fill_rectangle(dev, x, yt.transfer_y, w, yt.transfer_height, 1)) < 0)
            return code;
    }
    return 0;
}

int mem_abuf_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id, int x, int y, int w, int h, kx_color_index zero,
                       kx_color_index one) {
    if (zero != kx_no_color_index || one == kx_no_color_index) return kq_error_undefinedresult;
    auto* mdev = static_cast<kx_device_memory*>(dev);
    x -= mdev->origin_x;
    if (x < 0) {
        data_x -= x;
        w += x;
        x = 0;
    }
    if (y < 0) {
        data -= static_cast<std::ptrdiff_t>(y) * raster;
        h += y;
        y = 0;
    }
    w = std::min(w, mdev->width - x);
    if (w <= 0 || h <= 0) return 0;
    mdev->last_color = one;
    y_transfer yt;
    int code = y_transfer_init(mdev, &yt, y, h);
    if (code < 0) return code;
    while (yt.height_left > 0) {
        if ((code = y_transfer_next(mdev, &yt)) < 0) return code;
        const std::uint8_t* rows = data + static_cast<std::ptrdiff_t>(yt.y_next - y) * raster;
        if ((code = mem_mono_copy_mono(dev, rows, data_x, raster, kx_no_bitmap_id, x, yt.transfer_y,
                                       w, yt.transfer_height, kx_no_color_index, 1)) < 0)
            return code;
    }
    return 0;
}

int mem_abuf_close(kx_device* dev) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    int code = abuf_flush(mdev);
    if (code < 0) return code;
    return mem_close(dev);
}

int mem_abuf_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    kx_device* target = mdev->target;
    int code = target->procs.get_clipping_box(target, pbox);
    if (code < 0) return code;
    // Shifted in 64 bits and kept in the fixed range: a target's box may
    // already reach its ends.
    auto up = [](fixed v, int shift) {
        const std::int64_t s = static_cast<std::int64_t>(v) * (std::int64_t{1} << shift);
        return static_cast<fixed>(std::clamp<std::int64_t>(s, min_fixed, max_fixed));
    };
    pbox->p.x = up(pbox->p.x, mdev->scale_shift.x);
    pbox->q.x = up(pbox->q.x, mdev->scale_shift.x);
    pbox->p.y = up(pbox->p.y, mdev->scale_shift.y);
    pbox->q.y = up(pbox->q.y, mdev->scale_shift.y);
    return 0;
}

// ---- The alpha device ----------------------------------------------------------

void kq_make_mem_alpha_device(kx_device_memory* adev, kq_memory_t* mem, kx_device* target,
                              int alpha_bits) {
    kq_make_mem_device(adev, mem_devices[alpha_bits], mem, 0, target);
    adev->color_info = mem_mono_device.color_info;
    adev->color_info.depth = static_cast<std::uint8_t>(alpha_bits);
    adev->procs.map_rgb_color = mem_alpha_map_rgb_color;
    adev->procs.map_color_rgb = mem_alpha_map_color_rgb;
    adev->procs.map_rgb_alpha_color = mem_alpha_map_rgb_alpha_color;
    adev->procs.copy_alpha = mem_alpha_copy_alpha;
}

int mem_alpha_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color, int) {
    if (color == 0) return dev->procs.fill_rectangle(dev, x, y, w, h, 0);
    return dev->procs.copy_color(dev, data, data_x, raster, id, x, y, w, h);
}

int mem_alpha_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    kx_device* target = static_cast<kx_device_forward*>(dev)->target;
    if (!target) return kq_error_rangecheck;
    return target->procs.map_color_rgb(target, color == 0 ? 0 : 1, rgb);
}

// A colour the target paints stands for full coverage on an alpha device.
kx_color_index mem_alpha_map_rgb_color(kx_device* dev, const kx_color_value cv[]) {
    kx_device* target = static_cast<kx_device_forward*>(dev)->target;
    if (!target) return kx_no_color_index;
    const kx_color_index c = target->procs.map_rgb_color(target, cv);
    if (c == 0 || c == kx_no_color_index) return c;
    return (kx_color_index{1} << dev->color_info.depth) - 1;
}

kx_color_index mem_alpha_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                             kx_color_value b, kx_color_value alpha) {
    kx_device* target = static_cast<kx_device_forward*>(dev)->target;
    if (!target) return kx_no_color_index;
    const kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {r, g, b};
    const kx_color_index c = target->procs.map_rgb_color(target, cv);
    if (c == 0 || c == kx_no_color_index) return c;
    return alpha >> (16 - dev->color_info.depth);
}

}  // namespace corvane
