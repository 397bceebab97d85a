// Default bitmap procedures: tiling, 1-bit and native-colour copies, alpha
// blending and mask fills, all reduced to simpler procedures of the same
// device so that a device with only fill_rectangle can draw everything.
//
// Copies clip to the device first ("fit copy"): a negative x advances the
// source's first pixel, a negative y skips source rows, and the rectangle is
// cut to the device's size.  Runs of equal pixels become one rectangle.
#include "base/device/default_bitmap.h"
#include "base/device/mem_draw_common.h"

#include <algorithm>
#include <cstddef>

#include "base/clip/clip_device.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/memory/memory.h"

namespace corvane {

namespace {

// Clips a copy to the device; false when nothing is left.  A copy that
// loses its top rows is no longer the whole bitmap its id names.
inline bool fit_copy(const kx_device* dev, const std::uint8_t*& data, int& data_x, int raster,
                     kx_bitmap_id& id, int& x, int& y, int& w, int& h) {
    // Tested before the helper clips y in place, because afterwards the lost rows could no longer
    // be told from y. Cuts at the other three sides leave the id as it is.
    if (y < 0) id = kx_no_bitmap_id;
    return mem_draw::fit_copy(dev, data, data_x, raster, x, y, w, h);
}

// Pixel i of a row at `depth` bits (1 to 64), most significant first.
inline kx_color_index read_pixel(const std::uint8_t* row, int i, int depth) {
    // Whole-byte depths are joined with the first byte most significant: at depth 24 the bytes
    // 0x12, 0x34, 0x56 give 0x123456.
    if (depth >= 8 && (depth & 7) == 0) {
        const std::uint8_t* p = row + static_cast<std::size_t>(i) * (depth >> 3);
        kx_color_index v = 0;
        for (int k = 0; k < depth >> 3; ++k) v = (v << 8) | p[k];
        return v;
    }
    // Depths 1, 2 and 4, where a pixel stays inside one byte. At depth 4, pixel 3 starts at bit
    // 12, so byte 1 is shifted by 8 - 4 - 4 = 0 and its low nibble is the result.
    if (depth <= 8 && (8 % depth) == 0) {
        const std::size_t bit = static_cast<std::size_t>(i) * depth;
        return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
    }
    // Other depths bit by bit.
    const std::size_t bit0 = static_cast<std::size_t>(i) * depth;
    // Here a pixel may straddle bytes: at depth 12, pixel 1 covers bits 12 to 23, the low nibble
    // of byte 1 and then all of byte 2.
    kx_color_index v = 0;
    for (int k = 0; k < depth; ++k) {
        const std::size_t b = bit0 + k;
        v = (v << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1);
    }
    return v;
}

// Stores pixel i at `depth`; false for a depth this packer does not know.
inline bool write_pixel(std::uint8_t* row, int i, int depth, kx_color_index v) {
    switch (depth) {
    case 1:
    case 2:
    case 4: {
        const std::size_t bit = static_cast<std::size_t>(i) * depth;
        // At depth 2, pixel 1 has bit = 2, so shift is 4 and mask is 0x30. The bits outside the
        // mask are written back as they were, so pixels sharing a byte may be stored in any order.
        const int shift = 8 - depth - static_cast<int>(bit & 7);
        const unsigned mask = ((1u << depth) - 1) << shift;
        row[bit >> 3] = static_cast<std::uint8_t>((row[bit >> 3] & ~mask) |
                                                  ((static_cast<unsigned>(v) << shift) & mask));
        return true;
    }
    case 12: {
        // Two pixels share three bytes. For v = 0xabc an even pixel puts 0xab in p[0] and 0xc in
        // the high nibble of p[1]; an odd one puts 0xa in the low nibble of p[1] and 0xbc in p[2].
        std::uint8_t* p = row + (static_cast<std::size_t>(i) >> 1) * 3;
        if (i & 1) {
            p[1] = static_cast<std::uint8_t>((p[1] & 0xf0) | ((v >> 8) & 0xf));
            p[2] = static_cast<std::uint8_t>(v);
        } else {
            p[0] = static_cast<std::uint8_t>(v >> 4);
            p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((v & 0xf) << 4));
        }
        return true;
    }
    default:
        // read_pixel also reads depths such as 10 that are refused here; kx_default_copy_alpha
        // turns the refusal into kq_error_rangecheck.
        if (depth < 8 || depth > 64 || (depth & 7)) return false;
        std::uint8_t* p = row + static_cast<std::size_t>(i) * (depth >> 3);
        // Goes from the last byte back, taking the low byte of v each time, which gives the byte
        // order read_pixel expects.
        for (int k = (depth >> 3) - 1; k >= 0; --k, v >>= 8) p[k] = static_cast<std::uint8_t>(v);
        return true;
    }
}

// The strip's shift and rep_shift are not carried over, so the result stands for the strip only
// when it is unshifted; the caller checks that first.
inline kx_tile_bitmap tile_of(const kx_strip_bitmap* s) {
    return kx_tile_bitmap{s->data, s->raster, {s->size.x, s->size.y}, s->id, s->rep_width,
                          s->rep_height};
}

// Remainder in the range 0 to m - 1 for a positive m. The % operator follows the sign of a, so -3
// with m = 7 gives -3 and then 4. The 64-bit argument lets callers add a coordinate and a phase
// without overflowing int.
inline int positive_mod(std::int64_t a, int m) {
    std::int64_t r = a % m;
    return static_cast<int>(r < 0 ? r + m : r);
}

// Owns a temporary block from a memory for the length of a call.
struct scratch_bytes {
    kq_memory_t* mem;
    std::uint8_t* p = nullptr;
    const char* cname;
    scratch_bytes(kq_memory_t* m, std::uint32_t n, const char* name) : mem(m), cname(name) {
        // With a null memory nothing is allocated and p stays null, so users have just p to test
        // before writing to the block.
        if (mem) p = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, n, cname));
    }
    ~scratch_bytes() {
        if (p) kq_free_object(mem, p, cname);
    }
    // Two copies would both free the same block in their destructors.
    scratch_bytes(const scratch_bytes&) = delete;
    scratch_bytes& operator=(const scratch_bytes&) = delete;
};

}  // namespace

// ---- Tiling ----------------------------------------------------------------

int kx_default_tile_rectangle(kx_device* dev, const kx_tile_bitmap* tile, int x, int y, int w,
                              int h, kx_color_index color0, kx_color_index color1, int phase_x,
                              int phase_y) {
    // The tile becomes a strip with both shifts zero. Going through dev->procs lets a device with
    // its own strip tiler do the work; the default strip procedure, finding this function in the
    // tile slot, draws by copies instead of calling back.
    const kx_strip_bitmap strip{tile->data,      tile->raster,     {tile->size.x, tile->size.y},
                                tile->id,        tile->rep_width,  tile->rep_height,
                                0,               0};
    return dev->procs.strip_tile_rectangle(dev, &strip, x, y, w, h, color0, color1, phase_x,
                                           phase_y);
}

int kx_default_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                    int w, int h, kx_color_index color0, kx_color_index color1,
                                    int phase_x, int phase_y) {
    // Comes first because both values are divisors below; an empty rectangle with a zero
    // repetition size is therefore an error too.
    if (tiles->rep_width == 0 || tiles->rep_height == 0) return kq_error_unregistered;
    // Only the left and top are cut here; the right and bottom are left to the copy procedures.
    // The phase needs no correction, since the starting column and row are worked out below from
    // the corner after clipping.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (w <= 0 || h <= 0) return 0;
    const dev_proc_tile_rectangle own_tile = dev->procs.tile_rectangle;
    // A shifted strip stays here, because the plain tile passed to own_tile could not express the
    // shift.
    if (own_tile != kx_default_tile_rectangle && tiles->shift == 0) {
        // The device's own tiler does the work; while it runs the slot holds
        // the default so that a fallback to this procedure cannot recurse.
        const kx_tile_bitmap tile = tile_of(tiles);
        dev->procs.tile_rectangle = kx_default_tile_rectangle;
        const int code = own_tile(dev, &tile, x, y, w, h, color0, color1, phase_x, phase_y);
        // Put back before the result is returned, so a failing tiler also leaves the device with
        // its own procedure.
        dev->procs.tile_rectangle = own_tile;
        return code;
    }
    const int rep_w = tiles->rep_width, rep_h = tiles->rep_height;
    std::int64_t px = phase_x;
    // Each repetition row above y moves the pattern by rep_shift. With y = 9, phase_y = 1, rep_h =
    // 5 and rep_shift = 3, that is (9 + 1) / 5 * 3 = 6 columns.
    if (tiles->shift != 0)
        px += (std::int64_t{y} + phase_y) / rep_h * tiles->rep_shift;
    // irx is the source column under the left edge of the current band, and ry the source row
    // under the top edge. With x = 3, px = 6 and rep_w = 7, irx is 9 mod 7 = 2.
    int irx = positive_mod(std::int64_t{x} + px, rep_w);
    const int ry = positive_mod(std::int64_t{y} + phase_y, rep_h);
    // Both colours absent marks a coloured tile, whose data are pixels for copy_color; otherwise
    // the data are bits that choose between the two colours in copy_mono.
    const bool colored = color0 == kx_no_color_index && color1 == kx_no_color_index;
    const int size_x = tiles->size.x, size_y = tiles->size.y;
    // A start outside the stored bitmap would give pieces of zero or negative size, and the loops
    // below would stop advancing.
    if (size_x <= 0 || size_y <= 0 || irx >= size_x || ry >= size_y) return kq_error_rangecheck;

    // Draws one part of the stored tile. The copy procedures take a first column but no first row,
    // so the row is reached by moving the data pointer and the column is passed on. The id goes
    // along just with the full tile, since a part does not hold all the pixels it names.
    auto piece = [&](int col, int row, int px0, int py0, int pw, int ph) {
        const std::uint8_t* data = tiles->data + static_cast<std::size_t>(row) * tiles->raster;
        const kx_bitmap_id id =
            col == 0 && row == 0 && pw == size_x && ph == size_y ? tiles->id : kx_no_bitmap_id;
        if (colored)
            return dev->procs.copy_color(dev, data, col, static_cast<int>(tiles->raster), id,
                                         px0, py0, pw, ph);
        return dev->procs.copy_mono(dev, data, col, static_cast<int>(tiles->raster), id, px0, py0,
                                    pw, ph, color0, color1);
    };
    int row = ry, yy = y, left_h = h;
    while (left_h > 0) {
        // The first band runs from ry to the tile's last row and later ones start at row 0: with
        // size_y = 4, ry = 3 and h = 6 the bands are 1, 4 and 1 rows high.
        const int bh = std::min(size_y - row, left_h);
        int col = irx, xx = x, left_w = w;
        while (left_w > 0) {
            const int pw = std::min(size_x - col, left_w);
            const int code = piece(col, row, xx, yy, pw, bh);
            if (code < 0) return code;
            xx += pw;
            left_w -= pw;
            // Later pieces restart at the stored tile's first column, which continues the pattern
            // without a seam when size_x is a multiple of rep_w.
            col = 0;
        }
        yy += bh;
        left_h -= bh;
        row = 0;
        if (tiles->shift != 0) {
            // shift applies to a whole stored tile height, while rep_shift above applies to one
            // repetition. With rep_w = 7, irx = 5 and shift = 3, the next band starts at 8 - 7 =
            // 1.
            irx += tiles->shift;
            while (irx >= rep_w) irx -= rep_w;
        }
    }
    return 0;
}

// ---- Copies ----------------------------------------------------------------

int kx_default_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                         kx_color_index color1) {
    // Precedes clipping, so null data is an error even when no pixel would be drawn.
    if (data == nullptr)
        return kq_throw_imp("kx_default_copy_mono", "base/kdevdbit", __LINE__, 0,
                            kq_error_unknownerror, "%s", kq_errstr(kq_error_unknownerror));
    if (!fit_copy(dev, data, data_x, raster, id, x, y, w, h)) return 0;
    kx_device_color dc;
    bool invert = false;
    if (color1 != kx_no_color_index) {
        // The background goes down first as one rectangle, and the one bits are then painted over
        // it; in the other order it would cover them.
        if (color0 != kx_no_color_index) {
            const int code = dev->procs.fill_rectangle(dev, x, y, w, h, color0);
            if (code < 0) return code;
        }
        set_nonclient_dev_color(&dc, color1);
    } else if (color0 != kx_no_color_index) {
        // With only color0 given, the zero bits are the ones to paint, so the mask is used
        // inverted and the one bits leave the device untouched.
        set_nonclient_dev_color(&dc, color0);
        invert = true;
    } else {
        return 0;
    }
    return kx_dc_default_fill_masked(&dc, data, data_x, raster, id, x, y, w, h, dev, 0xf0, invert);
}

int kx_default_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h) {
    const int depth = dev->color_info.depth;
    // At one bit a pixel's value is the bit itself, so the copy is a mask with colours 0 and 1. It
    // is handed over unclipped, as the default copy_mono does its own clipping.
    if (depth == 1) return dev->procs.copy_mono(dev, data, data_x, raster, id, x, y, w, h, 0, 1);
    if (!fit_copy(dev, data, data_x, raster, id, x, y, w, h)) return 0;
    const dev_proc_fill_rectangle fill = dev->procs.fill_rectangle;
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* row = data + static_cast<std::ptrdiff_t>(j) * raster;
        int i = 0;
        while (i < w) {
            // Extends a run from i to the first pixel that differs: the values 9 9 9 3 become two
            // fills, 3 and 1 pixels wide. Runs end with the row.
            const kx_color_index v = read_pixel(row, data_x + i, depth);
            int k = i + 1;
            while (k < w && read_pixel(row, data_x + k, depth) == v) ++k;
            const int code = fill(dev, x + i, y + j, k - i, 1, v);
            if (code < 0) return code;
            i = k;
        }
    }
    return 0;
}

int kx_default_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                          int depth) {
    if (depth == 1)
        return dev->procs.copy_mono(dev, data, data_x, raster, id, x, y, w, h, kx_no_color_index,
                                    color);
    if (!fit_copy(dev, data, data_x, raster, id, x, y, w, h)) return 0;
    const int ddepth = dev->color_info.depth;
    // Bytes per output row, rounded up to a multiple of 8: 3 pixels of 24 bits are 72 bits, (72 +
    // 63) / 64 = 2 units, 16 bytes. The 64-bit product keeps its value until the size check below.
    const std::uint64_t out_raster = (static_cast<std::uint64_t>(w) * ddepth + 63) / 64 * 8;
    const std::uint32_t lin_size = kx_device_raster(dev, true);
    if (out_raster > 0xffffffffu) return kq_error_vmerror;
    // lin is the buffer offered to get_bits for a device row, lout takes the w blended pixels.
    // Their destructors release both on each return below.
    scratch_bytes lin(dev->memory, lin_size, "copy_alpha(lin)");
    scratch_bytes lout(dev->memory, static_cast<std::uint32_t>(out_raster), "copy_alpha(lout)");
    if (!lin.p || !lout.p) return kq_error_vmerror;
    const int ncomp = dev->color_info.num_components;
    kx_color_value cv[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    kx_color_value old[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    kx_color_value mix[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
    int code = dev->procs.decode_color(dev, color, cv);
    if (code < 0) return code;
    for (int j = 0; j < h; ++j) {
        std::uint8_t* line = nullptr;
        code = dev->procs.get_bits(dev, y + j, lin.p, &line);
        if (code < 0) return code;
        // get_bits may point line at a row held elsewhere; if it leaves line null, the row is
        // taken from the buffer.
        if (!line) line = lin.p;
        const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(j) * raster;
        for (int i = 0; i < w; ++i) {
            const int sx = data_x + i;
            int a;
            // Brings samples to a scale of 0 to 15. Two-bit samples 0, 1, 2, 3 become 0, 5, 10,
            // 15; other depths are read as four bits, the even sample in the high nibble.
            if (depth == 2)
                a = ((src[sx >> 2] >> (6 - 2 * (sx & 3))) & 3) * 5;
            else
                a = (src[sx >> 1] >> ((sx & 1) ? 0 : 4)) & 15;
            // line starts at device column 0, hence x + i, whereas lout starts at the left edge of
            // the copy and is indexed by i.
            const kx_color_index prev = read_pixel(line, x + i, ddepth);
            kx_color_index pixel = prev;
            if (a == 15) {
                pixel = color;
            } else if (a != 0) {
                code = dev->procs.decode_color(dev, prev, old);
                if (code < 0) return code;
                for (;;) {
                    // Works in signed int because the difference can be negative: a = 5 from 65535
                    // toward 0 adds 5 * -65535 / 15 = -21845 and gives 43690.
                    for (int k = 0; k < ncomp; ++k)
                        mix[k] = static_cast<kx_color_value>(
                            old[k] + a * (static_cast<int>(cv[k]) - static_cast<int>(old[k])) / 15);
                    const kx_color_index enc = dev->procs.encode_color(dev, mix);
                    if (enc != kx_no_color_index) {
                        pixel = enc;
                        break;
                    }
                    // Not encodable: move the coverage toward a level that is.
                    a = a == 7 ? 12 : (a & 8) | (a >> 1);
                    // The steps always reach an end of the scale: 7 goes 12, 14, 15 and 6 goes 3,
                    // 1, 0. At 15 the requested colour is used and at 0 the pixel stays as read,
                    // so neither end needs encode_color.
                    if (a == 15) {
                        pixel = color;
                        break;
                    }
                    if (a == 0) break;
                }
            }
            // The depth is the same for the whole copy, so a refusal comes at the very first
            // pixel, before anything is drawn.
            if (!write_pixel(lout.p, i, ddepth, pixel)) return kq_error_rangecheck;
        }
        // Drawn only after the row has been read in full, so a line that points into the device's
        // own storage does not change under the loop.
        code = dev->procs.copy_color(dev, lout.p, 0, static_cast<int>(out_raster),
                                     kx_no_bitmap_id, x, y + j, w, 1);
        if (code < 0) return code;
    }
    return 0;
}

int kx_default_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h,
                         const kx_device_color* pdcolor, int depth, kq_logical_operation lop,
                         const clip_path* pcpath) {
    // Drawing through a clip path goes to a clipping device in front of
    // this one.
    kx_device_clip cdev;
    // cdev is declared outside this block because dev points to it until the function returns.
    if (pcpath) {
        kx_make_clip_device_on_stack(&cdev, pcpath, dev);
        dev = &cdev;
    }
    // Samples deeper than one bit need a single pixel value to blend toward, so pdcolor must be a
    // pure colour here: its pure field is read without a check of the type.
    if (depth > 1)
        return dev->procs.copy_alpha(dev, data, data_x, raster, id, x, y, w, h,
                                     pdcolor->colors.pure.color, depth);
    return pdcolor->type->fill_masked(pdcolor, data, data_x, raster, id, x, y, w, h, dev, lop,
                                      false);
}

int kx_default_fillpage(kx_device* dev, kq_imager_state*, const kx_device_color* pdcolor) {
    // Device colours carry no client colour, so the high-level fill never
    // applies: the page is filled through the device colour.
    return pdcolor->type->fill_rectangle(pdcolor, 0, 0, dev->width, dev->height, dev, lop_default,
                                         nullptr);
}

// ---- Stubs -----------------------------------------------------------------

int kx_no_copy_alpha(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int, int, int,
                     kx_color_index, int) {
    // The arguments are ignored, so even an empty rectangle fails, where the default copies return
    // 0.
    return kq_error_unknownerror;
}
int kx_no_copy_rop(kx_device*, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                   const kx_color_index*, const kx_tile_bitmap*, const kx_color_index*, int, int,
                   int, int, int, int, kq_logical_operation) {
    return kq_error_unknownerror;
}
int kx_no_strip_copy_rop(kx_device*, const std::uint8_t*, int, std::uint32_t, kx_bitmap_id,
                         const kx_color_index*, const kx_strip_bitmap*, const kx_color_index*, int,
                         int, int, int, int, int, kq_logical_operation) {
    return kq_error_unknownerror;
}
int kx_no_begin_image(kx_device*, const kq_imager_state*, const kq_image1_t*, kq_image_format_t,
                      const kq_int_rect*, const kx_device_color*, const clip_path*, kq_memory_t*,
                      kx_image_enum_common_t**) {
    return kq_error_unknownerror;
}

// ---- Unaligned sources -----------------------------------------------------

namespace {

// Realigns the source to 8 bytes and calls `copy` once, or row by row when
// the raster is not a multiple of 8.  `unit` is bits per source pixel.
template <typename Copy>
int copy_unaligned(const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int y,
                   int h, int unit, bool pixel_whole_24, Copy copy) {
    std::size_t offset = reinterpret_cast<std::uintptr_t>(data) & 7;
    // Adding multiples of 8 keeps the alignment, and the remainder picks how many: offset 1
    // becomes 9 bytes or 3 pixels, offset 2 becomes 18 bytes or 6 pixels.
    if (pixel_whole_24) offset += 8 * (offset % 3);  // a whole number of 24-bit pixels
    data -= offset;
    // The pixels stepped back over are skipped again through data_x: 3 bytes of 1-bit pixels add
    // 24.
    data_x += static_cast<int>(offset * 8 / unit);
    // Once the first row is aligned, such a raster keeps the later rows aligned too, so one call
    // with the caller's id is enough.
    if ((raster & 7) == 0) return copy(data, data_x, id, y, h);
    const int step = raster & 7;
    int code = 0;
    for (int i = 0; i < h; ++i) {
        code = copy(data, data_x, kx_no_bitmap_id, y + i, 1);
        if (code < 0) return code;
        // The pointer advances by the raster rounded down to a multiple of 8, and data_x makes up
        // the rest. With raster 12 and 1-bit pixels, data moves 8 bytes and data_x grows by 32 per
        // row.
        data_x += step * 8 / unit;
        data += raster - step;
    }
    return code;
}

}  // namespace

int kx_copy_mono_unaligned(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                           kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                           kx_color_index one) {
    return copy_unaligned(data, data_x, raster, id, y, h, 1, false,
                          [&](const std::uint8_t* d, int dx, kx_bitmap_id i, int yy, int hh) {
                              return dev->procs.copy_mono(dev, d, dx, raster, i, x, yy, w, hh,
                                                          zero, one);
                          });
}

int kx_copy_color_unaligned(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h) {
    // Source pixels have the device's depth. At 24 bits, 8 bytes are not a whole number of pixels,
    // hence the extra flag.
    const int depth = dev->color_info.depth;
    return copy_unaligned(data, data_x, raster, id, y, h, depth, depth == 24,
                          [&](const std::uint8_t* d, int dx, kx_bitmap_id i, int yy, int hh) {
                              return dev->procs.copy_color(dev, d, dx, raster, i, x, yy, w, hh);
                          });
}

int kx_copy_alpha_unaligned(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                            kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                            int depth) {
    // The unit is the depth of the alpha samples, not that of the device.
    return copy_unaligned(data, data_x, raster, id, y, h, depth, false,
                          [&](const std::uint8_t* d, int dx, kx_bitmap_id i, int yy, int hh) {
                              return dev->procs.copy_alpha(dev, d, dx, raster, i, x, yy, w, hh,
                                                           color, depth);
                          });
}

}  // namespace corvane
