// The mask and tile clipping devices.
#include "base/pattern/mask_clip.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/core/imath.h"
#include "base/device/compositor.h"
#include "base/device/device_mgmt.h"

namespace corvane {

// Forwarding devices that pass painting on to a target device just where a bitmap, placed once as
// a mask or repeated as a tile, has 1 bits. Solid fills hand the clip bits to the target as a
// stencil. Colour, alpha and RasterOp copies are cut into runs of 1 bits, with one target call per
// resulting rectangle. Monochrome copies are combined with the clip bits in a small strip buffer,
// band by band, and painted from there. Both devices share one structure: tiles holds the bits,
// phase maps device pixels to bits, and mdev draws into buffer. The initialisers at the end must
// run before any drawing, since they set target, phase and strip.
const kq_struct_type_t st_device_mask_clip =
    kq_make_struct_type<kx_device_mask_clip>("kx_device_mask_clip", kx_device_finalize);

namespace {

using i64 = std::int64_t;
// In the copy_mono and tile calls below this stands for a transparent colour: pixels whose bit
// selects it keep what they had.
constexpr kx_color_index none = kx_no_color_index;

// Bits are packed with the leftmost pixel in the high bit: x = 10 reads byte 1 and shifts it right
// by 7 - 2 = 5. x must not be negative; callers pass columns already clamped or reduced to the
// tile.
inline bool bit_at(const std::uint8_t* row, i64 x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// The end of the run of bits equal to `value` that starts at x, at most end.
i64 run_end(const std::uint8_t* row, i64 x, i64 end, bool value) {
    // A byte with this value consists entirely of bits equal to `value`, so the loop can step over
    // eight pixels at once.
    const std::uint8_t skip = value ? 0xff : 0x00;
    while (x < end) {
        // The byte step needs x on a byte boundary and all eight bits before end. Without the
        // second test the result could pass end, and the callers use it as the end of a rectangle.
        if ((x & 7) == 0 && x + 8 <= end && row[x >> 3] == skip) {
            x += 8;
            continue;
        }
        if (bit_at(row, x) != value) return x;
        ++x;
    }
    return end;
}

kx_device_mask_clip* as_clip(kx_device* dev) { return static_cast<kx_device_mask_clip*>(dev); }

// ---- Mask clipper ----------------------------------------------------------------------

struct mask_box {
    // Half-open ranges in bitmap coordinates. They are 64-bit because x + w + phase can exceed the
    // range of int.
    i64 mx0, my0, mx1, my1;
    // Clamping can leave a start beyond its end when the rectangle misses the mask, hence >= and
    // not a test for equality.
    bool empty() const { return mx0 >= mx1 || my0 >= my1; }
};

// Converts a device rectangle to bitmap coordinates and cuts it to the mask. With phase.x = -10, x
// = 5, w = 20 and a mask 12 wide, the columns are max(-5, 0) = 0 to min(15, 12) = 12, which is
// device x 10 to 22.
mask_box clamp_box(const kx_device_mask_clip* cdev, int x, int y, int w, int h) {
    mask_box b;
    b.mx0 = std::max<i64>(i64{x} + cdev->phase.x, 0);
    b.my0 = std::max<i64>(i64{y} + cdev->phase.y, 0);
    b.mx1 = std::min<i64>(i64{x} + w + cdev->phase.x, cdev->tiles.size.x);
    b.my1 = std::min<i64>(i64{y} + h + cdev->phase.y, cdev->tiles.size.y);
    return b;
}

// Calls emit(x, y, w, h) in device coordinates for each rectangle made of
// the runs of 1 bits inside the box, merging a run with the pending
// rectangle when it has the same extent on the next row.
template <class Emit>
int clip_runs_enumerate(kx_device_mask_clip* cdev, const mask_box& b, Emit emit) {
    if (b.empty()) return 0;
    // ph is the pending height, and 0 means that nothing is pending. A rectangle is held back
    // until a run that does not extend it turns up, or the box ends.
    i64 px0 = 0, px1 = 0, py0 = 0, ph = 0;   // pending rectangle (bitmap coordinates)
    auto flush = [&]() -> int {
        if (ph <= 0) return 0;
        const int code = emit(static_cast<int>(px0 - cdev->phase.x),
                              static_cast<int>(py0 - cdev->phase.y), static_cast<int>(px1 - px0),
                              static_cast<int>(ph));
        ph = 0;
        return code;
    };
    for (i64 my = b.my0; my < b.my1; ++my) {
        const std::uint8_t* row = cdev->tiles.data + my * cdev->tiles.raster;
        i64 x = b.mx0;
        while (x < b.mx1) {
            x = run_end(row, x, b.mx1, false);
            if (x >= b.mx1) break;
            const i64 end = run_end(row, x, b.mx1, true);
            // The test on py0 + ph keeps rectangles from joining across a row without runs, and
            // also two runs of the same row. As just one rectangle is pending, rows with two
            // separate runs each are emitted run by run, even when they look the same.
            if (ph > 0 && px0 == x && px1 == end && py0 + ph == my) {
                ++ph;
            } else {
                const int code = flush();
                if (code < 0) return code;
                px0 = x, px1 = end, py0 = my, ph = 1;
            }
            x = end;
        }
    }
    // The last rectangle is still pending when the rows run out. Positive codes from emit are
    // turned into 0, so callers see either an error or 0.
    const int code = flush();
    return code < 0 ? code : 0;
}

int mask_clip_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_mask_clip* cdev = as_clip(dev);
    const mask_box b = clamp_box(cdev, x, y, w, h);
    // A rectangle wholly outside the mask is a success with nothing painted, not an error.
    if (b.empty()) return 0;
    kx_device* tdev = cdev->target;
    // No run search is needed here: the mask is itself the source, with 0 bits transparent and 1
    // bits in the fill colour. Rows are skipped by moving the data pointer, but columns go through
    // sourcex, because a bit column need not start on a byte.
    return tdev->procs.copy_mono(tdev, cdev->tiles.data + b.my0 * cdev->tiles.raster,
                                 static_cast<int>(b.mx0), static_cast<int>(cdev->tiles.raster),
                                 cdev->tiles.id, static_cast<int>(b.mx0 - cdev->phase.x),
                                 static_cast<int>(b.my0 - cdev->phase.y),
                                 static_cast<int>(b.mx1 - b.mx0), static_cast<int>(b.my1 - b.my0),
                                 none, color);
}

int mask_clip_copy_color(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                         kx_bitmap_id, int x, int y, int w, int h) {
    kx_device_mask_clip* cdev = as_clip(dev);
    kx_device* tdev = cdev->target;
    return clip_runs_enumerate(cdev, clamp_box(cdev, x, y, w, h), [&](int xc, int yc, int wc, int hc) {
        // The emitted rectangle lies inside the requested one, so yc - y and xc - x are the source
        // rows and columns to skip. With x = 5 and a run starting at xc = 12, reading starts at
        // sourcex + 7.
        return tdev->procs.copy_color(tdev, data + i64{yc - y} * raster, sourcex + (xc - x), raster,
                                      kx_no_bitmap_id, xc, yc, wc, hc);
    });
}

int mask_clip_copy_alpha(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                         kx_bitmap_id, int x, int y, int w, int h, kx_color_index color,
                         int depth) {
    kx_device_mask_clip* cdev = as_clip(dev);
    kx_device* tdev = cdev->target;
    return clip_runs_enumerate(cdev, clamp_box(cdev, x, y, w, h), [&](int xc, int yc, int wc, int hc) {
        return tdev->procs.copy_alpha(tdev, data + i64{yc - y} * raster, sourcex + (xc - x), raster,
                                      kx_no_bitmap_id, xc, yc, wc, hc, color, depth);
    });
}

int mask_clip_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                   int w, int h, kx_color_index color0, kx_color_index color1,
                                   int phase_x, int phase_y) {
    kx_device_mask_clip* cdev = as_clip(dev);
    kx_device* tdev = cdev->target;
    return clip_runs_enumerate(cdev, clamp_box(cdev, x, y, w, h), [&](int xc, int yc, int wc, int hc) {
        // The tile phase goes through unchanged, because the emitted rectangles are in device
        // coordinates; the pattern therefore lines up across neighbouring pieces.
        return tdev->procs.strip_tile_rectangle(tdev, tiles, xc, yc, wc, hc, color0, color1,
                                                phase_x, phase_y);
    });
}

int mask_clip_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                             std::uint32_t sraster, kx_bitmap_id, const kx_color_index* scolors,
                             const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                             int y, int w, int h, int phase_x, int phase_y,
                             kq_logical_operation lop) {
    kx_device_mask_clip* cdev = as_clip(dev);
    kx_device* tdev = cdev->target;
    return clip_runs_enumerate(cdev, clamp_box(cdev, x, y, w, h), [&](int xc, int yc, int wc, int hc) {
        // A null sdata has to stay null for the target, so the row offset is added just when there
        // is source data.
        const std::uint8_t* s = sdata ? sdata + i64{yc - y} * sraster : nullptr;
        return tdev->procs.strip_copy_rop(tdev, s, sourcex + (xc - x), sraster, kx_no_bitmap_id,
                                          scolors, textures, tcolors, xc, yc, wc, hc, phase_x,
                                          phase_y, lop);
    });
}

int mask_clip_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox) {
    kx_device_mask_clip* cdev = as_clip(dev);
    kx_device* tdev = cdev->target;
    kq_fixed_rect tbox;
    // The answer goes to a local box first, so *pbox is left untouched when the target fails.
    const int code = tdev->procs.get_clipping_box(tdev, &tbox);
    if (code < 0) return code;
    const i64 tx = i64{cdev->phase.x} * 256, ty = i64{cdev->phase.y} * 256;
    // The difference is taken in 64 bits and clamped, so a box already near the limits of fixed
    // saturates instead of wrapping round to the other sign.
    auto sub = [](fixed v, i64 d) {
        return static_cast<fixed>(std::clamp<i64>(i64{v} - d, INT32_MIN, INT32_MAX));
    };
    pbox->p.x = sub(tbox.p.x, tx);
    pbox->p.y = sub(tbox.p.y, ty);
    pbox->q.x = sub(tbox.q.x, tx);
    pbox->q.y = sub(tbox.q.y, ty);
    return 0;
}

// The two colour cases of copy_mono: which source bits paint, in which
// colour.  Both colours set: the background is filled through the clipper
// first.  Returns false when nothing is to be drawn.
bool mono_plan(kx_device* dev, int x, int y, int w, int h, kx_color_index color0,
               kx_color_index color1, bool* paint_ones, kx_color_index* color, int* code) {
    *code = 0;
    if (color0 == none && color1 == none) return false;
    // After this fill color0 already covers the clipped area, and just the 1 bits remain to be
    // painted on top in color1. The fill goes through dev, not the target, so that it is clipped
    // as well.
    if (color0 != none && color1 != none) {
        *code = dev->procs.fill_rectangle(dev, x, y, w, h, color0);
        if (*code < 0) return false;
    }
    *paint_ones = color1 != none;
    *color = *paint_ones ? color1 : color0;
    // A false result has two meanings, told apart by *code: 0 when both colours are transparent,
    // negative when the background fill failed. Callers return *code in either case.
    return true;
}

// Copies `rows` clip rows from row `first` into the strip, row by row (the
// strip's raster may be wider than the clip bitmap's).
void load_strip(kx_device_mask_clip* cdev, i64 first, int rows) {
    const std::uint32_t traster = cdev->tiles.raster, sraster = cdev->mdev.raster;
    // Taking the smaller raster keeps the copy inside both the source row and the strip row; what
    // is left of a wider strip row is zeroed below.
    const std::uint32_t n = std::min(traster, sraster);
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* dst = cdev->buffer + std::size_t{sraster} * r;
        std::memcpy(dst, cdev->tiles.data + (first + r) * traster, n);
        if (sraster > n) std::memset(dst + n, 0, sraster - n);
    }
}

// Writes the source bits of a strip into the strip device: bits that do not
// paint clear the copied clip bits.
int strip_merge(kx_device_mask_clip* cdev, const std::uint8_t* data, int sourcex, int raster,
                int cx, int w, int h, bool paint_ones) {
    kx_device* sdev = &cdev->mdev;
    // Colour 0 clears strip bits and none leaves them, so the strip ends up as clip AND source, or
    // clip AND NOT source. With clip 11110000 and source 10101010, painting ones leaves 10100000
    // and painting zeros leaves 01010000.
    return paint_ones ? sdev->procs.copy_mono(sdev, data, sourcex, raster, kx_no_bitmap_id, cx, 0,
                                              w, h, 0, none)
                      : sdev->procs.copy_mono(sdev, data, sourcex, raster, kx_no_bitmap_id, cx, 0,
                                              w, h, none, 0);
}

int mask_clip_copy_mono(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                        kx_color_index color1) {
    kx_device_mask_clip* cdev = as_clip(dev);
    // Without strip memory the bits cannot be combined here. The initialiser leaves bitmap null
    // until it has found a strip height that fits.
    if (!cdev->mdev.bitmap)
        return kx_default_copy_mono(dev, data, sourcex, raster, id, x, y, w, h, color0, color1);
    bool ones;
    kx_color_index color;
    int code;
    if (!mono_plan(dev, x, y, w, h, color0, color1, &ones, &color, &code)) return code;
    const mask_box b = clamp_box(cdev, x, y, w, h);
    if (b.empty()) return 0;
    // The source position of the clamped corner.
    const i64 sx = sourcex + (b.mx0 - cdev->phase.x - x);
    // Rows of the source cut off by clamping are skipped. With phase.y = -10 and y = 5 the box
    // starts at bitmap row 0, which is device row 10, so sy = 0 + 10 - 5 = 5.
    const i64 sy = b.my0 - cdev->phase.y - y;
    const int strip_rows = cdev->mdev.height;
    kx_device* tdev = cdev->target;
    // Works through the box in bands as high as the strip: 25 rows with a strip of 10 are done as
    // 10, 10 and 5. Each band reloads the clip bits, because the merge before it has altered the
    // strip.
    for (i64 my = b.my0; my < b.my1; my += strip_rows) {
        const int rows = static_cast<int>(std::min<i64>(strip_rows, b.my1 - my));
        load_strip(cdev, my, rows);
        const std::uint8_t* src = data + (sy + (my - b.my0)) * raster;
        if ((code = strip_merge(cdev, src, static_cast<int>(sx), raster, static_cast<int>(b.mx0),
                                static_cast<int>(b.mx1 - b.mx0), rows, ones)) < 0)
            return code;
        // The strip is as wide as the mask, so mask column mx0 is also the strip column to read
        // from. Whichever source bits were to paint are now 1 bits, hence the single colour in the
        // color1 place.
        code = tdev->procs.copy_mono(tdev, cdev->buffer, static_cast<int>(b.mx0),
                                     static_cast<int>(cdev->mdev.raster), kx_no_bitmap_id,
                                     static_cast<int>(b.mx0 - cdev->phase.x),
                                     static_cast<int>(my - cdev->phase.y),
                                     static_cast<int>(b.mx1 - b.mx0), rows, none, color);
        if (code < 0) return code;
    }
    return 0;
}

// ---- Tile clipper -------------------------------------------------------------------------

// Tile coordinates of a device pixel.  Coordinates and phases may be
// negative: quotients and remainders are taken towards minus infinity.
struct tile_pos {
    int cx, cy;
};

// Requires b > 0. Plain division would give -1 / 10 = 0 and so put the row above the origin into
// the same repetition as the rows below it; here the result is -(10 / 10) = -1.
i64 floor_div(i64 a, i64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
i64 pos_mod(i64 a, i64 b) {
    const i64 r = a % b;
    return r < 0 ? r + b : r;
}

tile_pos tile_at(const kx_device_mask_clip* cdev, i64 x, i64 y) {
    const kx_strip_bitmap& t = cdev->tiles;
    const i64 ty = y + cdev->phase.y;
    // q numbers the vertical repetition, and each repetition moves the pattern sideways by
    // rep_shift. With rep_height 10, rep_width 8, rep_shift 3 and no phase, pixel (0, -1) gives q
    // = -1, cy = 9 and cx = -3 mod 8 = 5. Both repeat sizes must be nonzero, which callers check
    // first.
    const i64 q = floor_div(ty, t.rep_height);
    const i64 cy = pos_mod(ty, t.rep_height);
    const i64 cx = pos_mod(x + cdev->phase.x + q * t.rep_shift, t.rep_width);
    return tile_pos{static_cast<int>(cx), static_cast<int>(cy)};
}

// Limits a rectangle to the device; the source moves with its corner.
bool limit_to_device(const kx_device* dev, int* x, int* y, int* w, int* h, i64* sdx, i64* sdy) {
    *sdx = *sdy = 0;
    // The order within the statement matters: x is read for the offset and the width before it is
    // set to 0. For x = -3 and w = 10 the result is sdx = 3, w = 7, x = 0.
    if (*x < 0) *sdx = -i64{*x}, *w += *x, *x = 0;
    if (*y < 0) *sdy = -i64{*y}, *h += *y, *y = 0;
    if (*w > dev->width - *x) *w = dev->width - *x;
    if (*h > dev->height - *y) *h = dev->height - *y;
    // A rectangle starting beyond the right or bottom edge has had its size reduced below zero by
    // the lines above, so it is rejected here too.
    return *w > 0 && *h > 0;
}

// Calls emit(x1, row, n) for each maximal run of 1 tile bits along each
// row, runs continuing across the tile's right edge.
template <class Emit>
int tile_runs(kx_device_mask_clip* cdev, int x, int y, int w, int h, Emit emit) {
    const kx_strip_bitmap& t = cdev->tiles;
    // A zero repeat size would mean division by zero in tile_at, and a zero width would also keep
    // dx from advancing.
    if (t.rep_width == 0 || t.rep_height == 0) return kq_error_rangecheck;
    for (int row = y; row < y + h; ++row) {
        const tile_pos p = tile_at(cdev, x, row);
        const std::uint8_t* bits = t.data + i64{p.cy} * t.raster;
        // dx counts the pixels of the row already scanned, and run_start is the offset from x
        // where the open run began, or -1 when none is open.
        int dx = 0, run_start = -1;
        i64 c = p.cx;
        while (dx < w) {
            // Scans to the tile's right edge or to the end of the row, whichever is nearer. With
            // rep_width 8, c = 6 and w = 10 the first part covers 2 pixels and the second, from
            // column 0, the other 8.
            const i64 end = c + std::min<i64>(w - dx, t.rep_width - c);
            for (i64 pos = c; pos < end;) {
                const bool on = bit_at(bits, pos);
                const i64 e = run_end(bits, pos, end, on);
                if (on && run_start < 0) {
                    // run_start is kept when the scan wraps to column 0, so a tile row of all ones
                    // gives one call for the whole width and not one per repetition.
                    run_start = dx + static_cast<int>(pos - c);
                } else if (!on && run_start >= 0) {
                    const int code = emit(x + run_start, row, dx + static_cast<int>(pos - c) - run_start);
                    if (code < 0) return code;
                    run_start = -1;
                }
                pos = e;
            }
            dx += static_cast<int>(end - c);
            c = 0;
        }
        // A run reaching the right end of the rectangle has met no 0 bit to close it, so it is
        // emitted here.
        if (run_start >= 0) {
            const int code = emit(x + run_start, row, w - run_start);
            if (code < 0) return code;
        }
    }
    return 0;
}

int tile_clip_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_mask_clip* cdev = as_clip(dev);
    kx_device* tdev = cdev->target;
    // The target does the tiling itself, with 0 bits transparent. It gets the same phase that
    // tile_at uses, so solid fills and the copies below agree on which pixels are clipped.
    return tdev->procs.strip_tile_rectangle(tdev, &cdev->tiles, x, y, w, h, none, color,
                                            cdev->phase.x, cdev->phase.y);
}

int tile_clip_copy_color(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                         kx_bitmap_id, int x, int y, int w, int h) {
    kx_device_mask_clip* cdev = as_clip(dev);
    i64 sdx, sdy;
    if (!limit_to_device(dev, &x, &y, &w, &h, &sdx, &sdy)) return 0;
    // From here on data and sourcex belong to the limited corner, and the callback below must
    // measure from the updated x and y, not from the ones passed in.
    data += sdy * raster;
    sourcex += static_cast<int>(sdx);
    kx_device* tdev = cdev->target;
    // Runs are not merged between rows here, so the target gets one call of height 1 for each run.
    return tile_runs(cdev, x, y, w, h, [&](int x1, int row, int n) {
        return tdev->procs.copy_color(tdev, data + i64{row - y} * raster, sourcex + (x1 - x),
                                      raster, kx_no_bitmap_id, x1, row, n, 1);
    });
}

int tile_clip_copy_alpha(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                         kx_bitmap_id, int x, int y, int w, int h, kx_color_index color,
                         int depth) {
    kx_device_mask_clip* cdev = as_clip(dev);
    i64 sdx, sdy;
    if (!limit_to_device(dev, &x, &y, &w, &h, &sdx, &sdy)) return 0;
    data += sdy * raster;
    sourcex += static_cast<int>(sdx);
    kx_device* tdev = cdev->target;
    return tile_runs(cdev, x, y, w, h, [&](int x1, int row, int n) {
        return tdev->procs.copy_alpha(tdev, data + i64{row - y} * raster, sourcex + (x1 - x),
                                      raster, kx_no_bitmap_id, x1, row, n, 1, color, depth);
    });
}

int tile_clip_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                             std::uint32_t sraster, kx_bitmap_id, const kx_color_index* scolors,
                             const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                             int y, int w, int h, int phase_x, int phase_y,
                             kq_logical_operation lop) {
    kx_device_mask_clip* cdev = as_clip(dev);
    i64 sdx, sdy;
    if (!limit_to_device(dev, &x, &y, &w, &h, &sdx, &sdy)) return 0;
    // Moving the pointer must be skipped for a null source, which would otherwise no longer test
    // as null in the callback.
    if (sdata) sdata += sdy * sraster;
    sourcex += static_cast<int>(sdx);
    kx_device* tdev = cdev->target;
    return tile_runs(cdev, x, y, w, h, [&](int x1, int row, int n) {
        const std::uint8_t* s = sdata ? sdata + i64{row - y} * sraster : nullptr;
        return tdev->procs.strip_copy_rop(tdev, s, sourcex + (x1 - x), sraster, kx_no_bitmap_id,
                                          scolors, textures, tcolors, x1, row, n, 1, phase_x,
                                          phase_y, lop);
    });
}

int tile_clip_copy_mono(kx_device* dev, const std::uint8_t* data, int sourcex, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                        kx_color_index color1) {
    kx_device_mask_clip* cdev = as_clip(dev);
    if (!cdev->mdev.bitmap)
        return kx_default_copy_mono(dev, data, sourcex, raster, id, x, y, w, h, color0, color1);
    bool ones;
    kx_color_index color;
    int code;
    if (!mono_plan(dev, x, y, w, h, color0, color1, &ones, &color, &code)) return code;
    const kx_strip_bitmap& t = cdev->tiles;
    // tile_at divides by these sizes, so they are checked before the first band.
    if (t.rep_width == 0 || t.rep_height == 0) return kq_error_rangecheck;
    kx_device* tdev = cdev->target;
    int row = 0;
    while (row < h) {
        const tile_pos p0 = tile_at(cdev, x, y + row);
        // A band ends at the tile's bottom edge for two reasons: its rows must be consecutive in
        // the tile bitmap, and the sideways shift changes with the next repetition. Within a band
        // one value of cx therefore holds for all rows. With rep_height 8, cy = 6 and a strip of 4
        // rows, the band is 2 rows.
        const int band = std::min({h - row, cdev->mdev.height, t.rep_height - p0.cy});
        load_strip(cdev, p0.cy, band);
        int col = 0;
        while (col < w) {
            const tile_pos p = tile_at(cdev, x + col, y + row);
            // A piece stops at the tile's right edge, so its columns are contiguous in the strip.
            // After the first piece cx is 0, and the following ones are full tile widths up to the
            // remainder.
            const int piece = std::min(t.rep_width - p.cx, w - col);
            const std::uint8_t* src = data + i64{row} * raster;
            // The strip holds the band's tile rows for every piece: restore
            // the piece's columns before merging the source into them.
            if (col > 0) load_strip(cdev, p0.cy, band);
            if ((code = strip_merge(cdev, src, sourcex + col, raster, p.cx, piece, band, ones)) < 0)
                return code;
            // The strip is read at tile column p.cx, while the destination is the device position
            // of the piece.
            code = tdev->procs.copy_mono(tdev, cdev->buffer, p.cx, static_cast<int>(cdev->mdev.raster),
                                         kx_no_bitmap_id, x + col, y + row, piece, band, none,
                                         color);
            if (code < 0) return code;
            col += piece;
        }
        row += band;
    }
    return 0;
}

// Builds the procedure table for either clipper. The procedures chosen by `tile` depend on how
// clip bits are found, while the rest are the same for both.
constexpr kx_device_procs clip_procs(bool tile) {
    kx_device_procs p{};
    p.fill_rectangle = tile ? tile_clip_fill_rectangle : mask_clip_fill_rectangle;
    p.copy_mono = tile ? tile_clip_copy_mono : mask_clip_copy_mono;
    p.copy_color = tile ? tile_clip_copy_color : mask_clip_copy_color;
    p.copy_alpha = tile ? tile_clip_copy_alpha : mask_clip_copy_alpha;
    p.strip_tile_rectangle =
        tile ? kx_default_strip_tile_rectangle : mask_clip_strip_tile_rectangle;
    p.strip_copy_rop = tile ? tile_clip_strip_copy_rop : mask_clip_strip_copy_rop;
    p.get_clipping_box = tile ? kx_forward_get_clipping_box : mask_clip_get_clipping_box;
    p.create_compositor = kx_no_create_compositor;
    p.open_device = kx_default_open_device;
    p.sync_output = kx_default_sync_output;
    p.output_page = kx_default_output_page;
    p.close_device = kx_default_close_device;
    p.tile_rectangle = kx_default_tile_rectangle;
    p.draw_line = kx_default_draw_line;
    p.get_alpha_bits = kx_default_get_alpha_bits;
    p.copy_rop = kx_default_copy_rop;
    p.fill_path = kx_default_fill_path;
    p.stroke_path = kx_default_stroke_path;
    p.fill_mask = kx_default_fill_mask;
    p.fill_trapezoid = kx_default_fill_trapezoid;
    p.fill_parallelogram = kx_default_fill_parallelogram;
    p.fill_triangle = kx_default_fill_triangle;
    p.draw_thin_line = kx_default_draw_thin_line;
    p.begin_image = kx_default_begin_image;
    p.image_data = kx_default_image_data;
    p.end_image = kx_default_end_image;
    p.begin_typed_image = kx_default_begin_typed_image;
    p.text_begin = nullptr;   // filled with the default
    p.finish_copydevice = kx_default_finish_copydevice;
    return p;
}

constexpr kx_device_mask_clip make_clip_prototype(const char* name, bool tile) {
    kx_device_mask_clip d{};
    // The zero size and the one-bit gray colour are placeholders: kx_mask_clip_initialize replaces
    // them with the target's values.
    static_cast<kx_device&>(d) = kx_make_prototype(sizeof(kx_device_mask_clip), name, 0, 0, 1, 1,
                                                   kx_color_info_gray(1), clip_procs(tile));
    d.struct_type = &st_device_mask_clip;
    return d;
}

}  // namespace

const kx_device_mask_clip kq_mask_clip_device = make_clip_prototype("mask clipper", false);
const kx_device_mask_clip kq_tile_clip_device = make_clip_prototype("tile clipper", true);

// Sets up a clipper with the mask's corner at device position (tx, ty). Of bits, just the size and
// raster are read here. Any strip height of at least one row will do, since the copy_mono
// procedures work in bands; a lower strip means more target calls.
int kx_mask_clip_initialize(kx_device_mask_clip* cdev, const kx_device_mask_clip* proto,
                            const kx_strip_bitmap* bits, kx_device* target, int tx, int ty,
                            kq_memory_t* mem) {
    kx_device_init(cdev, proto, mem, true);
    kx_device_forward_fill_in_procs(cdev);
    cdev->width = target->width;
    cdev->height = target->height;
    cdev->color_info = target->color_info;
    cdev->target = target;   // not counted: the clipper lives for one call
    // The phase is what gets added to a device coordinate to reach the bitmap, so it is the
    // negated position: device x = tx maps to column 0.
    cdev->phase = kq_int_point{-tx, -ty};
    kx_device_memory& m = cdev->mdev;
    kq_make_mem_mono_device(&m, nullptr, nullptr);
    m.width = bits->size.x;
    m.bitmap = nullptr;
    // First guess for the strip height, allowing 8 bytes per row beyond the bitmap's raster and no
    // more rows than the bitmap has. The sum is 64-bit so that a large raster cannot wrap, and a
    // negative height counts as 0.
    int n = static_cast<int>(
        std::min<std::uint64_t>(kx_mask_clip_buffer_size / (std::uint64_t{bits->raster} + 8),
                                static_cast<std::uint64_t>(std::max(bits->size.y, 0))));
    // The guess may still be too high for the memory device's own layout, so rows are dropped one
    // at a time until the reported size fits the buffer.
    for (; n > 0; --n) {
        std::uint64_t size = 0;
        if (kdev_mem_data_size(&m, m.width, n, &size) >= 0 && size <= kx_mask_clip_buffer_size)
            break;
    }
    // Reached when not even one row fits, and also for a bitmap without rows.
    if (n <= 0) return kq_error_vmerror;
    m.height = n;
    // The strip device draws straight into buffer. That is what lets load_strip fill rows with
    // memcpy and strip_merge then change the same bits through device calls.
    m.bitmap = cdev->buffer;
    return kq_opendevice(&m) < 0 ? kq_error_vmerror : 0;
}

int tile_clip_initialize(kx_device_mask_clip* cdev, const kx_strip_bitmap* tiles,
                         kx_device* target, int px, int py, kq_memory_t* mem) {
    const int code = kx_mask_clip_initialize(cdev, &kq_tile_clip_device, tiles, target, 0, 0, mem);
    if (code < 0) return code;
    cdev->tiles = *tiles;
    // Must follow the common initialiser, which sets the phase from its own arguments. Unlike tx
    // and ty there, px and py are stored without negation.
    cdev->phase = kq_int_point{px, py};
    return 0;
}

// Moves the tile without setting up the clipper again. The strip holds nothing that depends on the
// phase between calls, and the drawing procedures read the phase afresh, so the change applies
// from the next call on.
void tile_clip_set_phase(kx_device_mask_clip* cdev, int px, int py) {
    cdev->phase = kq_int_point{px, py};
}

}  // namespace corvane
