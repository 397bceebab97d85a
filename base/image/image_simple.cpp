// The simple 1-bit renderer: one component, 1 bit per sample, no RasterOp,
// rows along device x.  A row is never unpacked: its bits are scaled into a
// line of device bits by an exact stepper, run by run, and the line goes to
// the device as a 1-bit bitmap in the image's two colours.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/core/errors.h"
#include "base/core/util_bytes.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/image/image_data.h"
#include "base/image/image_render.h"
#include "base/image/image_unpack.h"

namespace corvane {

namespace {

constexpr std::uint8_t lmasks[9] = {0xff, 0x7f, 0x3f, 0x1f, 0x0f, 0x07, 0x03, 0x01, 0x00};
constexpr std::uint8_t rmasks[9] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

// The pixel nearest a fixed value (sums of two fixed values are taken whole).
int snap(std::int64_t v) { return static_cast<int>((v + 127) >> 8); }
std::uint32_t bitmap_raster(std::uint32_t width) { return 8 * ((width + 63) / 64); }

// Toggles n device bits from bit x0 of the line.
void xor_run(std::uint8_t* line, int x0, int n) {
    if (n < 0) x0 += n, n = -n;
    if (n == 0) return;
    std::uint8_t* p = line + (x0 >> 3);
    const int b = x0 & 7;
    n += b;
    if (n <= 8) {
        *p ^= static_cast<std::uint8_t>(lmasks[b] - lmasks[n]);
        return;
    }
    n -= 8;
    *p++ ^= lmasks[b];
    if (n <= 8) {
        *p ^= rmasks[n];
        return;
    }
    // Whole bytes, then the last partial one.
    const int whole = n >> 3;
    for (int i = 0; i < whole; ++i) p[i] ^= 0xff;
    p += whole;
    if (n & 7) *p ^= rmasks[n & 7];
}

// The edges of a row's samples in device space, stepped in 64 bits: the
// row's start and extent each reach the ends of the fixed range, and their
// sum does not fit a fixed value.  Edge k is start + floor(k * extent / n),
// as a fixed stepper gives it.
struct wide_stepper {
    std::int64_t value;
    fixed step;
    std::uint32_t remainder, step_remainder, step_complement;

    wide_stepper(std::int64_t start, fixed distance, std::uint32_t n) {
        kx_fixed_stepper s;
        kx_stepper_init(&s, 0, distance, n);
        value = start;
        step = s.step;
        remainder = s.remainder;
        step_remainder = s.step_remainder;
        step_complement = s.step_complement;
    }
    void next() {
        if (remainder > step_remainder) {
            remainder -= step_remainder;
            value += step;
        } else {
            remainder += step_complement;
            value += std::int64_t{step} + 1;
        }
    }
};

// Scales w bits of a row into the line, its first device pixel at bit
// `shift` of the line; only bits 0 to limit - 1 are written.  The line's
// bytes from `clear_from` on are `zero` first.
void expand_window(std::uint8_t* line, std::uint32_t raster, std::uint32_t clear_from, std::int64_t shift,
                   std::int64_t limit, const std::uint8_t* buffer, int data_x, std::uint32_t w, fixed xcur,
                   fixed x_extent, std::uint8_t zero) {
    if (w == 0) return;
    std::memset(line + clear_from, zero, raster - clear_from);
    const std::int64_t e = x_extent;
    const std::int64_t start = e >= 0 ? ((xcur + 127) & 255) : (((std::int64_t{xcur} + e + 127) & 255) - e);
    wide_stepper s(start, x_extent, w);
    const std::int64_t end = start + e;
    auto bit = [&](std::uint32_t k) {
        const std::uint32_t b = static_cast<std::uint32_t>(data_x) + k;
        return (buffer[b >> 3] >> (7 - (b & 7))) & 1;
    };
    auto byte_at = [&](std::uint32_t k) { return buffer[(static_cast<std::uint32_t>(data_x) + k) >> 3]; };
    auto aligned = [&](std::uint32_t k) { return ((static_cast<std::uint32_t>(data_x) + k) & 7) == 0; };
    auto place = [&](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>((v >> 8) + shift, 0, limit)); };
    std::uint32_t k = 0;
    while (k < w) {
        // A run of 0 bits: whole zero bytes at once.
        while (k < w && !bit(k)) {
            const std::uint32_t n = aligned(k) && k + 8 <= w && byte_at(k) == 0 ? 8 : 1;
            for (std::uint32_t i = 0; i < n; ++i) s.next();
            k += n;
        }
        if (k >= w) break;
        const int x0 = place(s.value);
        while (k < w && bit(k)) {
            const std::uint32_t n = aligned(k) && k + 8 <= w && byte_at(k) == 0xff ? 8 : 1;
            for (std::uint32_t i = 0; i < n; ++i) s.next();
            k += n;
        }
        const int x1 = place(k >= w ? end : s.value);
        xor_run(line, x0, x1 - x0);
    }
}

}  // namespace

void image_simple_expand(std::uint8_t* line, int line_x, std::uint32_t raster,
                         const std::uint8_t* buffer, int data_x, std::uint32_t w, fixed xcur,
                         fixed x_extent, std::uint8_t zero) {
    expand_window(line, raster, static_cast<std::uint32_t>(line_x) >> 3, line_x, std::int64_t{raster} * 8, buffer,
                  data_x, w, xcur, x_extent, zero);
}

namespace {

bool is_transparent(const kx_device_color* pdc) {
    return color_is_pure(pdc) && pdc->colors.pure.color == kx_no_color_index;
}

bool map_inverts(const kx_image_enum* penum) {
    const std::uint8_t* t = penum->maps[0].table;
    return (t[0] | t[1] | t[2] | t[3]) != 0;
}

}  // namespace

int copy_portrait(kx_image_enum* penum, const std::uint8_t* data, int dx, int raster, int x,
                  int y, int w, int h, kx_device* dev) {
    const kx_device_color* c0 = penum->color0;
    const kx_device_color* c1 = penum->color1;
    if (map_inverts(penum)) std::swap(c0, c1);
    const auto misalign = reinterpret_cast<std::uintptr_t>(data) & 7;
    data -= misalign;
    dx += static_cast<int>(misalign) * 8;
    if (color_is_pure(c0) && color_is_pure(c1))
        return dev->procs.copy_mono(dev, data, dx, raster, kx_no_bitmap_id, x, y, w, h,
                                    c0->colors.pure.color, c1->colors.pure.color);
    if (is_transparent(c0))
        return c1->type->fill_masked(c1, data, dx, raster, kx_no_bitmap_id, x, y, w, h, dev,
                                     lop_default, false);
    if (is_transparent(c1))
        return c0->type->fill_masked(c0, data, dx, raster, kx_no_bitmap_id, x, y, w, h, dev,
                                     lop_default, true);
    int code = c0->type->fill_rectangle(c0, x, y, w, h, dev, lop_default, nullptr);
    if (code < 0) return code;
    return c1->type->fill_masked(c1, data, dx, raster, kx_no_bitmap_id, x, y, w, h, dev,
                                 lop_default, false);
}

namespace {

// A scaled row drawn on a 1-bit memory device whose two colours are its two
// pixel values, unclipped and wholly on the device: the row is expanded
// straight into the device's scan line (the pixels beside it put back), and
// the scan line is copied to the row's other device rows.  Returns false when
// the row does not qualify; else *code is the result of the row.
bool expand_into_scan_line(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                           std::uint32_t w, kx_device* dev, int* code) {
    if (dev->procs.copy_mono != mem_mono_copy_mono || penum->dxx <= 0 || penum->clip_flags != 0)
        return false;
    const kx_device_color* c0 = penum->color0;
    const kx_device_color* c1 = penum->color1;
    if (!color_is_pure(c0) || !color_is_pure(c1) ||
        (c0->colors.pure.color ^ c1->colors.pure.color) != 1)
        return false;
    const fixed x = penum->pixel_step.x.value;
    const int left = snap(x);
    const int right = snap(std::int64_t{x} + penum->row_extent.x) - 1;
    const int top = penum->row_y, rows = penum->row_h;
    if (left < 0 || right >= dev->width || right < left || top < 0 || rows <= 0 ||
        top + rows > dev->height)
        return false;
    auto* mdev = static_cast<kx_device_memory*>(dev);
    const int line_x = left & 63;
    const int line_start = left - line_x;
    const std::uint32_t line_size = static_cast<std::uint32_t>(right / 8 + 1 - line_start / 8);
    std::uint8_t* scan = mdev->line_ptrs[top] + line_start / 8;
    const std::uint8_t first = scan[(left - line_start) / 8];
    const std::uint8_t last = scan[(right - line_start) / 8];
    const bool color0_is_0 = c0->colors.pure.color == 0;
    const bool straight = !map_inverts(penum);
    image_simple_expand(scan, line_x, line_size, buffer, data_x, w, x, penum->row_extent.x,
                        color0_is_0 != straight ? 0xff : 0x00);
    // The pixels left of `left` and right of `right` keep their values.
    const std::uint8_t keep_left = static_cast<std::uint8_t>(~(0xffu >> (left & 7)));
    const std::uint8_t keep_right = static_cast<std::uint8_t>(0xffu >> ((right & 7) + 1));
    std::uint8_t& fb = scan[(left - line_start) / 8];
    fb = static_cast<std::uint8_t>((fb & ~keep_left) | (first & keep_left));
    std::uint8_t& lb = scan[(right - line_start) / 8];
    lb = static_cast<std::uint8_t>((lb & ~keep_right) | (last & keep_right));
    *code = rows <= 1 ? 1 : 0;
    const int width = right + 1 - left;
    for (int r = 1; r < rows && *code >= 0; ++r)
        *code = mem_mono_copy_mono(dev, scan, line_x, static_cast<int>(line_size),
                                   kx_no_bitmap_id, left, top + r, width, 1, 0, 1);
    if (*code > 0 && rows > 1) *code = 0;
    return true;
}

}  // namespace

int image_render_simple(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                        std::uint32_t w, int h, kx_device* dev) {
    if (h == 0) return 0;
    for (kx_device_color* pdc : {penum->color0, penum->color1}) {
        if (is_transparent(pdc) || !pdc->type->load) continue;
        const int code = pdc->type->load(pdc, penum->imager_state, dev, 0);
        if (code < 0) return code;
    }
    const fixed x = penum->pixel_step.x.value;
    int left = snap(x);
    const int top = penum->row_y, rows = penum->row_h;
    const std::uint8_t* line;
    int line_x;
    int line_size;
    int line_width;
    if (!penum->line) {
        // Unscaled: the row itself, from its first requested sample.
        line = buffer + (data_x >> 3);
        line_x = data_x & 7;
        line_size = static_cast<int>((static_cast<std::uint32_t>(line_x) + w + 7) / 8);
        line_width = static_cast<int>(w);
    } else if (int direct = 0; expand_into_scan_line(penum, buffer, data_x, w, dev, &direct)) {
        return direct;
    } else {
        line_x = left & 63;
        image_simple_expand(penum->line, line_x, penum->line_size, buffer, data_x, w, x,
                            penum->row_extent.x, 0);
        line = penum->line;
        line_size = static_cast<int>(penum->line_size);
        line_width = penum->line_width;
    }
    if (penum->dxx < 0) left -= line_width;
    for (int r = 0; r < rows; ++r) {
        const int code = copy_portrait(penum, line, line_x, line_size, left, top + r, line_width,
                                       1, dev);
        if (code < 0) return code;
    }
    return 1;
}

// Quarter-turned rows.  The line holds eight expanded rows of R bytes, one
// per device column modulo 8, followed by the flip area: a group of up to
// eight neighbouring columns is transposed 8x8 bits at a time into a bitmap
// whose rows are device rows, and goes to the device in one copy.  The line
// covers only the device rows the clip box shows (line_width of them from
// line_first): a turned row can reach over millions of device rows.
namespace {

std::uint32_t landscape_raster(const kx_image_enum* penum) {
    return bitmap_raster(static_cast<std::uint32_t>(penum->line_width));
}

// The device row of the first pixel of a turned row starting at y and
// reaching over e.
std::int64_t landscape_top(fixed y, fixed e) { return (std::min<std::int64_t>(y, std::int64_t{y} + e) + 127) >> 8; }

// Paints the buffered columns x0 (inclusive) to x1 (exclusive), all within
// one aligned group of eight.
int copy_landscape(kx_image_enum* penum, int x0, int x1, kx_device* dev) {
    const int lw = penum->line_width;
    if (x1 == x0 || lw == 0) return 0;
    const std::uint32_t raster = landscape_raster(penum);
    std::uint8_t* flip = penum->line + 8 * static_cast<std::size_t>(raster);
    for (int i = (lw - 1) / 8; i >= 0; --i)
        memflip8x8(penum->line + i, static_cast<int>(raster), flip + 64 * static_cast<std::size_t>(i), 8);
    if (x1 < x0) std::swap(x0, x1);
    return copy_portrait(penum, flip, x0 & 7, 8, x0, penum->line_first, x1 - x0, lw, dev);
}

}  // namespace

int image_render_landscape(kx_image_enum* penum, const std::uint8_t* buffer, int data_x,
                           std::uint32_t w, int h, kx_device* dev) {
    int x = penum->row_x;
    int width = penum->row_w;
    int step = 1;
    if (penum->matrix.yx < 0) {
        x += width;
        width = -width;
        step = -1;
    }
    if (x != penum->next_row_x || h == 0) {
        const int code = step > 0
                             ? copy_landscape(penum, penum->line_start, penum->next_row_x, dev)
                             : copy_landscape(penum, penum->next_row_x, penum->line_start, dev);
        penum->line_start = penum->next_row_x = x;
        if (h == 0 || code < 0) return code;
    }
    for (kx_device_color* pdc : {penum->color0, penum->color1}) {
        if (is_transparent(pdc) || !pdc->type->load) continue;
        const int code = pdc->type->load(pdc, penum->imager_state, dev, 0);
        if (code < 0) return code;
    }
    const std::uint32_t raster = landscape_raster(penum);
    // The slot holding this row's expansion, or -1 when the next column is
    // expanded afresh.
    int expanded = -1;
    for (int n = width < 0 ? -width : width; n > 0; --n) {
        if (step < 0) --x;
        const int slot = x & 7;
        std::uint8_t* row = penum->line + static_cast<std::size_t>(slot) * raster;
        if (expanded < 0) {
            const fixed y = penum->pixel_step.y.value, e = penum->row_extent.y;
            expand_window(row, raster, 0, landscape_top(y, e) - penum->line_first, penum->line_width, buffer, data_x,
                          w, y, e, 0);
        }
        else if (expanded != slot)
            std::memcpy(row, penum->line + static_cast<std::size_t>(expanded) * raster, raster);
        expanded = slot;
        int code = 0;
        if (step > 0) {
            ++x;
            if (slot == 7) {
                code = copy_landscape(penum, penum->line_start, x, dev);
                penum->line_start = x;
                expanded = -1;
            }
        } else if (slot == 0) {
            code = copy_landscape(penum, x, penum->line_start, dev);
            penum->line_start = x;
            expanded = -1;
        }
        if (code < 0) {
            penum->next_row_x = x;
            return code;
        }
    }
    penum->next_row_x = x;
    return 0;
}

kx_image_render_proc finish_simple_class(kx_image_enum* penum, kx_image_render_proc render);

kx_image_render_proc kq_image_class_1_simple(kx_image_enum* penum) {
    if (penum->needs_rop) return nullptr;
    if (penum->samples_per_pixel != 1 || penum->bps != 1) return nullptr;
    if (penum->orientation == kx_image_landscape) {
        const fixed y = penum->pixel_step.y.value;
        int dw = snap(std::int64_t{y} + penum->row_extent.y) - snap(y);
        if (dw < 0) dw = -dw;
        if (dw != penum->rect.w && penum->adjust) return nullptr;
        // The device rows the line covers: those of the row inside the clip
        // box (and the device's own box), none when the row misses it.
        kq_fixed_rect box = penum->outer_box;
        if (kx_device* dev = penum->device) {
            kq_fixed_rect dbox{};
            dev->procs.get_clipping_box(dev, &dbox);
            box.p.y = std::max(box.p.y, dbox.p.y);
            box.q.y = std::min(box.q.y, dbox.q.y);
        }
        const std::int64_t top = landscape_top(y, penum->row_extent.y);
        const std::int64_t first = std::max<std::int64_t>(top, box.p.y >> 8);
        const std::int64_t last = std::min<std::int64_t>(top + dw, (std::int64_t{box.q.y} + 255) >> 8);
        const int lw = last > first ? static_cast<int>(last - first) : 0;
        // Eight expanded rows, then the flip area (8 bytes per device row,
        // the rows rounded up to whole groups); 8 bytes spare.
        const std::uint64_t size = 8ull * bitmap_raster(static_cast<std::uint32_t>(lw)) +
                                   8ull * ((static_cast<std::uint64_t>(lw) + 7) & ~7ull) + 8;
        std::uint8_t* line = size > 0xffffffffull ? nullptr
                                                  : static_cast<std::uint8_t*>(kq_alloc_bytes(
                                                        penum->memory,
                                                        static_cast<std::uint32_t>(size),
                                                        "image line"));
        if (!line) return nullptr;
        // Slots a group starts past are flipped too, and the flip's swaps
        // mix their bits with the slots in use: the result does not depend
        // on them, but memory checkers cannot see that unless they are set.
        std::memset(line, 0, size);
        penum->line = line;
        penum->line_size = static_cast<std::uint32_t>(size);
        penum->line_width = lw;
        penum->line_first = static_cast<std::int32_t>(lw ? first : top);
        penum->dxy = kx_image_sample_step(penum->matrix.xy);
        penum->line_start = penum->next_row_x =
            static_cast<std::int32_t>((std::int64_t{penum->pixel_step.x.value} + 128) >> 8);
        return finish_simple_class(penum, image_render_landscape);
    }
    if (penum->orientation != kx_image_portrait) return nullptr;
    const fixed x = penum->pixel_step.x.value;
    const int dw = snap(std::int64_t{x} + penum->row_extent.x) - snap(x);
    if (dw != penum->rect.w) {
        if (penum->adjust) return nullptr;
        penum->line_width = dw < 0 ? -dw : dw;
        const std::uint64_t size = bitmap_raster(static_cast<std::uint32_t>(penum->line_width)) + 8ull;
        // A line that cannot be had makes the class decline; the enumerator
        // is untouched for the classes after it.
        std::uint8_t* line = size > 0xffffffffull ? nullptr
                                                  : static_cast<std::uint8_t*>(kq_alloc_bytes(
                                                        penum->memory,
                                                        static_cast<std::uint32_t>(size),
                                                        "image line"));
        if (!line) {
            penum->line_width = 0;
            return nullptr;
        }
        penum->line = line;
        penum->line_size = static_cast<std::uint32_t>(size);
    }
    return finish_simple_class(penum, image_render_simple);
}

kx_image_render_proc finish_simple_class(kx_image_enum* penum, kx_image_render_proc render) {
    penum->dxx = kx_image_sample_step(penum->matrix.xx);
    penum->unpack = sample_unpack_copy;
    penum->unpack_depth = 8;
    if (penum->color_key_active) {
        penum->is_mask = 1;
        penum->maps[0].decode_kind = kx_decode_none;
        const bool inv = penum->maps[0].inverted != 0;
        const std::uint32_t lo = penum->color_key.values[0], hi = penum->color_key.values[1];
        if (lo >= 1)
            set_nonclient_dev_color(inv ? penum->color0 : penum->color1, kx_no_color_index);
        else if (hi == 0)
            set_nonclient_dev_color(inv ? penum->color1 : penum->color0, kx_no_color_index);
        else
            render = image_render_skip;
    }
    return render;
}

}  // namespace corvane
