// The plane-extraction device.
//
// Every colour index c is reduced to (c >> shift) & value_mask (no colour
// stays no colour).  Colour data (copy_color, colour tiles, RasterOp source
// and texture bitmaps) is extracted plane by plane: straight into the lines
// of a memory plane device, or through a small buffer for other devices.
// Operations whose colour cannot be reduced (patterns and other non-pure
// device colours) run the default procedure on the extraction device, which
// breaks them down into operations whose colours can.
#include "base/device/plane_extract.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/bitmap_ops.h"
#include "base/device/compositor.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/font/text_seam.h"
#include "base/state/imager_state.h"

namespace corvane {
namespace {

// Size of the on-stack buffer that colour data passes through.
constexpr int tile_buffer_bytes = 96;

// An unchecked downcast: the device must really be a plane-extraction device, which holds for the
// procedures installed by the prototype below.
inline kx_device_plane_extract* edev_of(kx_device* dev) {
    return static_cast<kx_device_plane_extract*>(dev);
}

// With shift 16 and mask 0xff, 0x123456 becomes 0x12. Different colours can reduce to the same
// value, so callers compare colours again after reducing them.
inline kx_color_index reduce_index(const kx_device_plane_extract* e, kx_color_index c) {
    // Tested first because shifting and masking would turn the "no colour" marker into an ordinary
    // value and paint where nothing should be painted.
    if (c == kx_no_color_index) return c;
    return (c >> e->plane.shift) & e->value_mask;
}

// White-skipping: false when the call is to be dropped.
inline bool note_marks(kx_device_plane_extract* e, kx_color_index c0, kx_color_index c1) {
    // A colour counts as a mark only if it paints something other than the plane's white.
    const auto marks = [e](kx_color_index c) {
        return c != kx_no_color_index && c != e->white_value;
    };
    // The flag is only ever raised here. White is dropped while the plane is still blank, but once
    // something has been marked white must be drawn, as it may have to cover that mark.
    if (marks(c0) || marks(c1)) e->has_marks = 1;
    return e->has_marks != 0;
}

// White on a device: its cached white, else the encoding of full white.
kx_color_index device_white(kx_device* dev) {
    // The argument may be the target or the plane device; each has its own white, and the two must
    // not be mixed up.
    if (dev->cached_colors.white != kx_no_color_index) return dev->cached_colors.white;
    // On a subtractive device white is the absence of colorant, so its index is 0 and no mapping
    // is needed.
    if (dev->color_info.polarity == kx_cinfo_polarity_subtractive) return 0;
    // The mapping reads one value per component of the device, which may
    // be more than three.
    kx_color_value white[KX_DEVICE_COLOR_MAX_COMPONENTS];
    std::fill(std::begin(white), std::end(white), kx_max_color_value);
    return dev->procs.map_rgb_color ? dev->procs.map_rgb_color(dev, white) : 0;
}

// Passing colour data through a buffer in tiles.
struct tiling_state {
    // Supplies the plane's shift and depth, the target's depth for reading the source, and the
    // memory that an allocated buffer comes from and returns to.
    kx_device_plane_extract* dev;
    const std::uint8_t* source;
    int source_x;
    int source_raster;
    int width, height;
    // Either the caller's stack buffer or a heap block; `allocated` tells which, and end_tiling
    // frees only the latter.
    std::uint8_t* buffer;
    std::uint32_t buffer_size;
    std::uint32_t raster;     // buffer bytes per row
    bool allocated;
    int x, y, w, h;           // the current tile
    int tile_w;               // full tile width
    // Full tile height. The tiles in the last row may be lower, just as the last tile of a row may
    // be narrower than tile_w.
    int tile_h;
};

// 0: one tile holds everything; 1: tiles; -25: no buffer could be had.
int begin_tiling(tiling_state* t, kx_device_plane_extract* dev, const std::uint8_t* source,
                 int source_x, int source_raster, int width, int height, std::uint8_t* buffer,
                 std::uint32_t buffer_size, bool tiling_allowed) {
    const int depth = dev->plane.depth;
    // Computed in 64 bits so that raster times height can't wrap before it is compared with the
    // buffer size.
    const std::uint64_t raster = kdev_mem_plane_raster(width, depth);
    const std::uint64_t need = raster * static_cast<std::uint64_t>(height);
    *t = {dev, source, source_x, source_raster, width, height, buffer, buffer_size,
          static_cast<std::uint32_t>(raster), false, 0, 0, width, height, width, height};
    // The whole area fits in the caller's buffer, and the state set above already describes it as
    // one tile.
    if (need <= buffer_size) return 0;
    if (tiling_allowed) {
        // Not even one row fits, so rows are cut into pieces one line high. With 96 bytes and
        // depth 8 a piece is 96 pixels wide, so a row of 200 pixels passes as 96, 96 and 8.
        if (raster > buffer_size) {
            // Rounded down to a multiple of 8 bytes, which becomes the buffer's row length.
            const std::uint32_t bytes = buffer_size & ~7u;
            t->tile_w = static_cast<int>(bytes * 8 / static_cast<std::uint32_t>(depth));
            t->tile_h = 1;
            t->raster = bytes;
        } else {
            // Whole rows fit, so only the height is divided: with rows of 40 bytes, 96 / 40 gives
            // tiles of 2 rows.
            t->tile_h = static_cast<int>(buffer_size / raster);
        }
        t->w = std::min(t->tile_w, width);
        t->h = std::min(t->tile_h, height);
        return 1;
    }
    // Only callers that need the data in one piece get here. The allocator takes a 32-bit size, so
    // a larger need is refused before the cast below could cut it short.
    if (need > 0xffffffffu) return kq_error_vmerror;
    void* block = kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(need ? need : 8),
                                 "begin_tiling");
    if (!block) return kq_error_vmerror;
    t->buffer = static_cast<std::uint8_t*>(block);
    t->buffer_size = static_cast<std::uint32_t>(need);
    // Set only once the block exists, so a failure above leaves nothing for end_tiling to free.
    t->allocated = true;
    return 0;
}

// Extracts the current tile into the buffer; 0 or -15.
int extract_tile(tiling_state* t) {
    // Each tile is written from the start of the buffer and overwrites the previous one, so it
    // must be used before next_tile is followed by another extraction.
    const bits_plane dest{t->buffer, static_cast<int>(t->raster), t->dev->plane.depth, 0};
    // The source is read at the target's depth and the result is stored at the plane's depth. The
    // row offset is applied to the pointer and the column offset to the starting pixel.
    const bits_plane src{
        const_cast<std::uint8_t*>(t->source) + static_cast<std::ptrdiff_t>(t->y) * t->source_raster,
        t->source_raster, t->dev->target->color_info.depth, t->source_x + t->x};
    return bits_extract_plane(&dest, &src, t->dev->plane.shift, t->w, t->h);
}

// Moves to the next tile; 1 while tiles remain.
int next_tile(tiling_state* t) {
    // Goes left to right, then down. The step uses the current width and height, which may be
    // smaller than a full tile, so the position ends exactly on the edge of the area.
    t->x += t->w;
    if (t->x < t->width) {
        t->w = std::min(t->tile_w, t->width - t->x);
        return 1;
    }
    t->y += t->h;
    if (t->y >= t->height) return 0;
    t->x = 0;
    // A new row of tiles starts at full width again, because the last tile of the row above may
    // have been narrowed.
    t->w = std::min(t->tile_w, t->width);
    t->h = std::min(t->tile_h, t->height - t->y);
    return 1;
}

// Harmless when the caller's buffer was used, and also when called twice, as the flag is cleared
// after freeing.
void end_tiling(tiling_state* t) {
    if (t->allocated) kq_free_object(t->dev->memory, t->buffer, "end_tiling");
    t->allocated = false;
}

// ---- Procedures --------------------------------------------------------------------

int plane_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device_plane_extract* e = edev_of(dev);
    const kx_color_index c = reduce_index(e, color);
    // Dropping the call counts as success: the plane is still blank and the fill would only add
    // white.
    if (!note_marks(e, c, c)) return 0;
    kx_device* pd = e->plane_device;
    return pd->procs.fill_rectangle(pd, x, y, w, h, c);
}

int plane_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                    kx_color_index color1) {
    kx_device_plane_extract* e = edev_of(dev);
    const kx_color_index c0 = reduce_index(e, color0), c1 = reduce_index(e, color1);
    if (!note_marks(e, c0, c1)) return 0;
    kx_device* pd = e->plane_device;
    // Two colours that differ on the target can agree in this plane, as 0x120000 and 0x125678 do
    // with shift 16. The bitmap no longer matters then, and a plain fill does the job.
    if (c0 == c1) {
        // Both colours transparent means there is nothing to paint.
        if (c0 == kx_no_color_index) return 0;
        return pd->procs.fill_rectangle(pd, x, y, w, h, c0);
    }
    // The bitmap is one bit per pixel whatever the depth, so it passes on unchanged, with its id,
    // and only the colours are replaced.
    return pd->procs.copy_mono(pd, data, data_x, raster, id, x, y, w, h, c0, c1);
}

int plane_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                     kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color,
                     int depth) {
    kx_device_plane_extract* e = edev_of(dev);
    // Only the colour is reduced; the alpha data and its depth describe coverage, which is the
    // same for each plane.
    const kx_color_index c = reduce_index(e, color);
    if (!note_marks(e, c, c)) return 0;
    kx_device* pd = e->plane_device;
    return pd->procs.copy_alpha(pd, data, data_x, raster, id, x, y, w, h, c, depth);
}

int plane_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                     kx_bitmap_id id, int x, int y, int w, int h) {
    kx_device_plane_extract* e = edev_of(dev);
    kx_device* pd = e->plane_device;
    // The data isn't scanned for white, so the plane is taken as marked even if each pixel turns
    // out to be white.
    e->has_marks = 1;
    if (e->plane_is_memory) {
        // Clip, then extract straight into the plane device's lines.
        if (x < 0) data_x -= x, w += x, x = 0;
        // Moves the data pointer on by the rows cut off: y = -3 skips 3 rows and lowers h by 3.
        // The order matters, since y must keep its old value until the pointer and height are
        // adjusted.
        if (y < 0) data -= static_cast<std::ptrdiff_t>(y) * raster, h += y, y = 0;
        // Clipping is needed here because the extraction writes into the device's memory directly,
        // without passing through a drawing procedure of the plane device.
        w = std::min(w, pd->width - x);
        h = std::min(h, pd->height - y);
        if (w <= 0 || h <= 0) return 0;
        // The cast is valid because plane_is_memory was set by comparing the device's copy_color
        // with that of the standard memory device.
        auto* mdev = static_cast<kx_device_memory*>(pd);
        // The destination starts at the line of y and steps by the device's raster; x is given as
        // a pixel offset, so a start in the middle of a byte is described too.
        const bits_plane dest{mdev->line_ptrs[y], static_cast<int>(mdev->raster),
                              e->plane.depth, x};
        const bits_plane src{const_cast<std::uint8_t*>(data), raster,
                             e->target->color_info.depth, data_x};
        return bits_extract_plane(&dest, &src, e->plane.shift, w, h);
    }
    std::uint8_t buf[tile_buffer_bytes];
    tiling_state t;
    // With tiling allowed the stack buffer always suffices, in pieces if need be, so this path
    // doesn't allocate.
    int code = begin_tiling(&t, e, data, data_x, raster, w, h, buf, sizeof buf, true);
    if (code < 0) return code;
    do {
        code = extract_tile(&t);
        if (code < 0) break;
        // Passed without a bitmap id: the buffer is reused for the next tile, so the caller's id
        // must not be tied to these contents.
        code = pd->procs.copy_color(pd, t.buffer, 0, static_cast<int>(t.raster), kx_no_bitmap_id,
                                    x + t.x, y + t.y, t.w, t.h);
        if (code < 0) break;
    } while (next_tile(&t));
    end_tiling(&t);
    (void)id;
    // A positive code from the plane device is turned into 0; only errors are reported.
    return code < 0 ? code : 0;
}

int plane_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int w,
                               int h, kx_color_index color0, kx_color_index color1, int phase_x,
                               int phase_y) {
    kx_device_plane_extract* e = edev_of(dev);
    kx_device* pd = e->plane_device;
    const kx_color_index c0 = reduce_index(e, color0), c1 = reduce_index(e, color1);
    // Comes before the test for colour tiles, since two equal real colours make the tile's pattern
    // irrelevant; two "no colour" values mean something quite different, a tile holding colour
    // data.
    if (c0 == c1 && c0 != kx_no_color_index) {
        if (!note_marks(e, c0, c0)) return 0;
        return pd->procs.fill_rectangle(pd, x, y, w, h, c0);
    }
    if (c0 == kx_no_color_index && c1 == kx_no_color_index) {
        // A colour tile: its plane goes to the plane device as a tile of its own.
        std::uint8_t buf[tile_buffer_bytes];
        tiling_state t;
        // Tiling isn't allowed, as the plane device has to repeat the tile itself and so needs it
        // in one piece. A tile that doesn't fit in 96 bytes is put in allocated memory.
        int code = begin_tiling(&t, e, tiles->data, 0, static_cast<int>(tiles->raster),
                                tiles->size.x, tiles->size.y, buf, sizeof buf, false);
        if (code < 0)
            return kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, color0, color1,
                                                   phase_x, phase_y);
        code = extract_tile(&t);
        if (code >= 0) {
            // A copy keeps the size, repetition and shift of the original tile; only the data, the
            // row length and the id are replaced.
            kx_strip_bitmap plane_tile = *tiles;
            plane_tile.data = t.buffer;
            plane_tile.raster = t.raster;
            plane_tile.id = kx_no_bitmap_id;
            // The two "no colour" values tell the plane device that this is again a colour tile,
            // now at the plane's depth.
            code = pd->procs.strip_tile_rectangle(pd, &plane_tile, x, y, w, h, kx_no_color_index,
                                                  kx_no_color_index, phase_x, phase_y);
        }
        // Released only after the plane device has drawn, because plane_tile.data points into this
        // buffer.
        end_tiling(&t);
        e->has_marks = 1;
        return code;
    }
    // What is left is a one-bit tile with two different reduced colours, one of which may be
    // transparent.
    if (!note_marks(e, c0, c1)) return 0;
    return pd->procs.strip_tile_rectangle(pd, tiles, x, y, w, h, c0, c1, phase_x, phase_y);
}

int plane_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                         std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                         const kx_strip_bitmap* textures, const kx_color_index* tcolors, int x,
                         int y, int w, int h, int phase_x, int phase_y,
                         kq_logical_operation lop) {
    kx_device_plane_extract* e = edev_of(dev);
    kx_device* pd = e->plane_device;
    // Transparency depends on whether the full colour is white. One plane can't tell, since a
    // coloured pixel may have the white value in this plane, so the default procedure decides on
    // full colours.
    if (lop & (lop_S_transparent | lop_T_transparent))
        return kx_default_strip_copy_rop(dev, sdata, sourcex, sraster, id, scolors, textures,
                                         tcolors, x, y, w, h, phase_x, phase_y, lop);
    const unsigned rop = lop & 0xff;
    // Compares the entries of the operation's truth table for source 1 with those for source 0;
    // any difference means the source matters. For 0xaa, the destination alone, the result is 0;
    // for 0xcc, the source alone, it is 0xcc.
    const bool uses_s = ((rop ^ (rop << 2)) & 0xcc) != 0;
    // The same comparison for the texture, whose two halves lie 4 bits apart: 0xf0 gives 0xf0, and
    // 0xaa gives 0.
    const bool uses_t = ((rop ^ (rop << 4)) & 0xf0) != 0;
    kx_color_index sc[2], tc[2];
    const kx_color_index* psc = nullptr;
    const kx_color_index* ptc = nullptr;
    if (uses_s && scolors) {
        sc[0] = reduce_index(e, scolors[0]);
        sc[1] = reduce_index(e, scolors[1]);
        psc = sc;
        if (sc[0] == sc[1]) sdata = nullptr;   // a constant source
    } else if (!uses_s) {
        // An unused source is dropped, which also avoids extracting data that can't affect the
        // result.
        sdata = nullptr;
    }
    if (uses_t && tcolors) {
        tc[0] = reduce_index(e, tcolors[0]);
        tc[1] = reduce_index(e, tcolors[1]);
        ptc = tc;
        // As with the source, equal colours leave a constant texture, passed on by the colours
        // alone.
        if (tc[0] == tc[1]) textures = nullptr;
    } else if (!uses_t) {
        textures = nullptr;
    }
    e->has_marks = 1;
    // A 1-bit source or texture (with colours) passes unchanged; colour
    // data is extracted to the plane first.
    kx_strip_bitmap plane_tex;
    const kx_strip_bitmap* ptex = textures;
    std::uint8_t tbuf[tile_buffer_bytes];
    tiling_state tt{};
    bool have_tt = false;
    // A texture without colours holds pixels at the target's depth. It is extracted whole and
    // before the source loop, because each source tile is combined with the same texture.
    if (textures && !tcolors) {
        int code = begin_tiling(&tt, e, textures->data, 0, static_cast<int>(textures->raster),
                                textures->size.x, textures->size.y, tbuf, sizeof tbuf, false);
        if (code < 0) return code;
        have_tt = true;
        code = extract_tile(&tt);
        if (code < 0) {
            end_tiling(&tt);
            return code;
        }
        // The copy keeps the tile's dimensions. Its data may lie in tbuf or on the heap, so tt
        // must stay alive until the last call that uses ptex.
        plane_tex = *textures;
        plane_tex.data = tt.buffer;
        plane_tex.raster = tt.raster;
        plane_tex.id = kx_no_bitmap_id;
        ptex = &plane_tex;
    }
    int code = 0;
    // Only a source with colour data needs extraction; one that was dropped above, or that has two
    // colours, takes the single call below.
    if (sdata && !scolors) {
        std::uint8_t sbuf[tile_buffer_bytes];
        tiling_state ts;
        code = begin_tiling(&ts, e, sdata, sourcex, static_cast<int>(sraster), w, h, sbuf,
                            sizeof sbuf, true);
        if (code < 0) {
            if (have_tt) end_tiling(&tt);
            return kx_default_strip_copy_rop(dev, sdata, sourcex, sraster, id, scolors, textures,
                                             tcolors, x, y, w, h, phase_x, phase_y, lop);
        }
        do {
            code = extract_tile(&ts);
            if (code < 0) break;
            // The tile's offset is added to the position but the phase stays as it is. The colours
            // are null because the source is now colour data at the plane's depth.
            code = pd->procs.strip_copy_rop(pd, ts.buffer, 0, ts.raster, kx_no_bitmap_id, nullptr,
                                            ptex, ptc, x + ts.x, y + ts.y, ts.w, ts.h, phase_x,
                                            phase_y, lop);
            if (code < 0) break;
        } while (next_tile(&ts));
        end_tiling(&ts);
    } else {
        // psc stays null when the source is unused or holds no colours; otherwise it carries the
        // reduced pair, also for a constant source whose data was dropped.
        code = pd->procs.strip_copy_rop(pd, sdata, sourcex, sraster, id, psc, ptex, ptc, x, y, w,
                                        h, phase_x, phase_y, lop);
    }
    // Freed on the normal way out and after an error in the loop, as both arrive here.
    if (have_tt) end_tiling(&tt);
    return code < 0 ? code : 0;
}

// Drawing with a device colour: reduce it, or break the operation down.
template <class Draw, class Fallback>
int with_reduced_color(kx_device* dev, const kx_device_color* pdcolor, kq_logical_operation lop,
                       Draw draw, Fallback fallback) {
    // Holds the reduced colour for the duration of the draw call only; the caller's colour is left
    // alone because the fallback needs it in full.
    kx_device_color reduced;
    kq_logical_operation rlop = lop;
    // The operation is passed by address because reducing a colour may also turn off texture
    // transparency.
    const int r = reduce_drawing_color(&reduced, edev_of(dev), pdcolor, &rlop);
    // White on a plane without marks: nothing is drawn and the call succeeds.
    if (r == 0) return 0;
    if (r == 1) return draw(&reduced, rlop);
    // The fallback gets the original colour and operation. It runs on the extraction device, so
    // the simpler calls it makes come back here to be reduced.
    return fallback();
}

int plane_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                    const kx_fill_params* params, const kx_device_color* pdcolor,
                    const clip_path* pcpath) {
    kx_device* pd = edev_of(dev)->plane_device;
    return with_reduced_color(
        dev, pdcolor, pis ? pis->log_op : lop_default,
        [&](const kx_device_color* dc, kq_logical_operation lop) {
            // The path procedures take the operation from the imager state, which is const here. A
            // copy is made only if the reduction changed the operation.
            if (pis && lop != pis->log_op) {
                kq_imager_state copy = *pis;
                copy.log_op = lop;
                return pd->procs.fill_path(pd, &copy, ppath, params, dc, pcpath);
            }
            return pd->procs.fill_path(pd, pis, ppath, params, dc, pcpath);
        },
        [&] { return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath); });
}

int plane_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                      const kx_stroke_params* params, const kx_device_color* pdcolor,
                      const clip_path* pcpath) {
    kx_device* pd = edev_of(dev)->plane_device;
    return with_reduced_color(
        dev, pdcolor, pis ? pis->log_op : lop_default,
        [&](const kx_device_color* dc, kq_logical_operation lop) {
            // Same rule as for filling: the changed operation travels in a local copy of the state
            // that lives until the call returns.
            if (pis && lop != pis->log_op) {
                kq_imager_state copy = *pis;
                copy.log_op = lop;
                return pd->procs.stroke_path(pd, &copy, ppath, params, dc, pcpath);
            }
            return pd->procs.stroke_path(pd, pis, ppath, params, dc, pcpath);
        },
        [&] { return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath); });
}

int plane_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                    int depth, kq_logical_operation lop, const clip_path* pcpath) {
    kx_device* pd = edev_of(dev)->plane_device;
    // Masks get the operation as an argument, so unlike the path procedures no state has to be
    // copied. The mask data itself doesn't depend on the plane.
    return with_reduced_color(
        dev, pdcolor, lop,
        [&](const kx_device_color* dc, kq_logical_operation rlop) {
            return pd->procs.fill_mask(pd, data, data_x, raster, id, x, y, w, h, dc, depth, rlop,
                                       pcpath);
        },
        [&] {
            return kx_default_fill_mask(dev, data, data_x, raster, id, x, y, w, h, pdcolor, depth,
                                        lop, pcpath);
        });
}

int plane_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                             fixed by, const kx_device_color* pdcolor, kq_logical_operation lop) {
    kx_device* pd = edev_of(dev)->plane_device;
    return with_reduced_color(
        dev, pdcolor, lop,
        [&](const kx_device_color* dc, kq_logical_operation rlop) {
            // The coordinates are the same for both devices; only the colour and the operation
            // differ.
            return pd->procs.fill_parallelogram(pd, px, py, ax, ay, bx, by, dc, rlop);
        },
        [&] { return kx_default_fill_parallelogram(dev, px, py, ax, ay, bx, by, pdcolor, lop); });
}

int plane_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx,
                        fixed by, const kx_device_color* pdcolor, kq_logical_operation lop) {
    kx_device* pd = edev_of(dev)->plane_device;
    return with_reduced_color(
        dev, pdcolor, lop,
        [&](const kx_device_color* dc, kq_logical_operation rlop) {
            return pd->procs.fill_triangle(pd, px, py, ax, ay, bx, by, dc, rlop);
        },
        [&] { return kx_default_fill_triangle(dev, px, py, ax, ay, bx, by, pdcolor, lop); });
}

// Answers in one of three ways: a request for just this plane goes to the plane device, a suitable
// chunky request is filled by expanding the plane into target-depth pixels, and the rest goes to
// the default procedure.
int plane_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                             kx_get_bits_params* params, kq_int_rect** unread) {
    kx_device_plane_extract* e = edev_of(dev);
    kx_device* pd = e->plane_device;
    const std::uint64_t options = params->options;
    const int index = e->plane.index;
    // Limited to the length of the data array, so the loop over the planes can't run past its end.
    const int ncomp = std::min(e->target->color_info.num_components, KX_GET_BITS_MAX_PLANES);

    if ((options & GETBITS_PACKING_PLANAR) && (options & GETBITS_SELECT_PLANES) && index >= 0 &&
        index < ncomp && params->data[index]) {
        // A non-null pointer marks a requested plane. If another one is requested too, this device
        // can't supply it, and the shortcut isn't taken.
        bool only = true;
        for (int k = 0; k < ncomp; ++k)
            if (k != index && params->data[k]) only = false;
        if (only) {
            // For the plane device its single plane is the whole picture, so the request is
            // rewritten as chunky data with the buffer in slot 0.
            kx_get_bits_params one = *params;
            one.options = (options & ~(GETBITS_PACKING_ALL | GETBITS_SELECT_PLANES)) |
                          GETBITS_PACKING_CHUNKY;
            for (auto& d : one.data) d = nullptr;
            one.data[0] = params->data[index];
            const int code = pd->procs.get_bits_rectangle(pd, prect, &one, unread);
            if (code < 0) return code;
            *params = one;
            // The plane device's answer is translated back: its other options are kept, the
            // packing is planar again, and the data pointer returns to the slot of this plane.
            params->options = (one.options & ~GETBITS_PACKING_ALL) | GETBITS_PACKING_PLANAR |
                              GETBITS_SELECT_PLANES;
            for (auto& d : params->data) d = nullptr;
            // Read from the answer, not from the request, because the plane device may have
            // returned a pointer of its own.
            params->data[index] = one.data[0];
            return code;
        }
    }

    constexpr std::uint64_t expand = 0x11510011;
    // Each bit of the mask must be offered by the caller, not just some of them, since this path
    // produces one fixed layout.
    if ((options & expand) == expand && params->data[0]) {
        const int x = prect->p.x, y = prect->p.y;
        // Widened before subtracting, so extreme corner coordinates can't overflow an int.
        const std::int64_t w = std::int64_t{prect->q.x} - x, h = std::int64_t{prect->q.y} - y;
        if (w < 0 || h < 0) return kq_error_rangecheck;
        if (w == 0 || h == 0) return 0;
        // Read the plane (its own padded raster), then expand it into the
        // caller's buffer at the target's depth.
        const std::uint32_t praster = kx_device_raster(pd, true);
        const std::uint64_t size = static_cast<std::uint64_t>(praster) * static_cast<std::uint64_t>(h);
        // Checked before the cast, as the allocator takes a 32-bit size and a truncated one would
        // give too small a buffer.
        if (size > 0xffffffffu) return kq_error_vmerror;
        auto* buf = static_cast<std::uint8_t*>(
            kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(size ? size : 8),
                           "plane_get_bits_rectangle"));
        if (!buf) return kq_error_vmerror;
        kx_get_bits_params pp{};
        pp.options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE | GETBITS_PACKING_CHUNKY |
                     GETBITS_RETURN_COPY | GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_SPECIFIED |
                     GETBITS_RASTER_SPECIFIED;
        // Pixels keep their device column within each row, so the rows have the plane device's
        // full raster and the expansion below starts reading at x too.
        pp.x_offset = x;
        pp.raster = praster;
        pp.data[0] = buf;
        int code = pd->procs.get_bits_rectangle(pd, prect, &pp, unread);
        if (code >= 0) {
            const int tdepth = e->target->color_info.depth;
            // The caller's rows start at pixel 0 and use the standard padded raster for w pixels
            // at the target's depth, matching the offset and raster options reported below.
            const bits_plane dest{params->data[0],
                                  static_cast<int>(kx_get_bits_standard_raster(0, static_cast<int>(w),
                                                                               tdepth, true)),
                                  tdepth, 0};
            const bits_plane src{pp.data[0], static_cast<int>(praster), e->plane.depth, x};
            // The inverse of the extraction: each plane value is placed at the plane's shift
            // within a target pixel.
            code = bits_expand_plane(&dest, &src, e->plane.shift, static_cast<int>(w),
                                     static_cast<int>(h));
            // The options are replaced by what was actually delivered, and only on success, so
            // after a failure the caller still sees its own request.
            if (code >= 0)
                params->options = GETBITS_COLORS_NATIVE | GETBITS_ALPHA_NONE |
                                  GETBITS_PACKING_CHUNKY | GETBITS_RETURN_COPY |
                                  GETBITS_ALIGN_STANDARD | GETBITS_OFFSET_0 |
                                  GETBITS_RASTER_STANDARD;
        }
        // Reached after success and failure alike, so the temporary plane is freed on both ways
        // out.
        kq_free_object(dev->memory, buf, "plane_get_bits_rectangle");
        return code;
    }
    return kx_default_get_bits_rectangle(dev, prect, params, unread);
}

// Pointers: the target (forwarding part) and the plane device.
kq_ptr_type_t plane_enum_ptrs(const kq_memory_t*, const void* object, std::uint32_t, int index,
                              enum_ptr_t* out, const kq_struct_type_t*, kq_gc_state_t*) {
    // Goes through kx_device first because the object arrives as an untyped pointer to the
    // device's base part.
    const auto* e = static_cast<const kx_device_plane_extract*>(static_cast<const kx_device*>(object));
    switch (index) {
    case 0:
        out->ptr = e->target;
        out->size = 0;
        return &ptr_struct_procs;
    case 1:
        out->ptr = e->plane_device;
        out->size = 0;
        return &ptr_struct_procs;
    default:
        // A null result ends the enumeration.
        return nullptr;
    }
}

// Drops the plane device with the target.
void plane_finalize(kx_device* dev) {
    kx_device_plane_extract* e = edev_of(dev);
    kx_device* pd = e->plane_device;
    // Cleared before the reference is given up, so the device never holds a pointer to something
    // that may already be freed.
    e->plane_device = nullptr;
    rc_decrement(pd, "plane_finalize");
    // Comes last, as it finishes the forwarding part of the device.
    kx_device_forward_finalize(dev);
}

// Built at compile time. Width and height are 0 and the colour information is a placeholder until
// plane_device_init copies the target's parameters.
constexpr kx_device_plane_extract make_plane_prototype() {
    kx_device_plane_extract d{};
    // Assigns only the base part; the members added by the extraction device keep their zero
    // values from the line above.
    static_cast<kx_device&>(d) = kx_make_prototype(
        sizeof(kx_device_plane_extract), "plane_extract", 0, 0, 72, 72,
        kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 1, "DeviceGray"),
        {
            .open_device = plane_open_device,                          // open_device
            .close_device = kx_default_close_device,                   // close_device
            .fill_rectangle = plane_fill_rectangle,                    // fill_rectangle
            .tile_rectangle = kx_default_tile_rectangle,               // tile_rectangle
            .copy_mono = plane_copy_mono,                              // copy_mono
            .copy_color = plane_copy_color,                            // copy_color
            .draw_line = kx_default_draw_line,                         // draw_line
            .get_bits = kx_default_get_bits,                           // get_bits
            .copy_alpha = plane_copy_alpha,                            // copy_alpha
            .copy_rop = kx_default_copy_rop,                           // copy_rop
            .fill_path = plane_fill_path,                              // fill_path
            .stroke_path = plane_stroke_path,                          // stroke_path
            .fill_mask = plane_fill_mask,                              // fill_mask
            .fill_trapezoid = kx_default_fill_trapezoid,               // fill_trapezoid
            .fill_parallelogram = plane_fill_parallelogram,            // fill_parallelogram
            .fill_triangle = plane_fill_triangle,                      // fill_triangle
            .draw_thin_line = kx_default_draw_thin_line,               // draw_thin_line
            .begin_image = kx_default_begin_image,                     // begin_image
            .image_data = kx_default_image_data,                       // image_data
            .end_image = kx_default_end_image,                         // end_image
            .strip_tile_rectangle = plane_strip_tile_rectangle,        // strip_tile_rectangle
            .strip_copy_rop = plane_strip_copy_rop,                    // strip_copy_rop
            .begin_typed_image = kx_default_begin_typed_image,         // begin_typed_image
            .get_bits_rectangle = plane_get_bits_rectangle,            // get_bits_rectangle
            .create_compositor = kx_no_create_compositor,              // create_compositor
            .text_begin = kx_default_text_begin,                       // text_begin
        });
    // Starts as marked, so white is drawn unless plane_device_init has cleared the plane and knows
    // it to be blank.
    d.has_marks = 1;
    return d;
}

}  // namespace

const kq_struct_type_t st_device_plane_extract = kq_make_struct_type_procs(
    sizeof(kx_device_plane_extract), "kx_device_plane_extract", plane_enum_ptrs,
    kq_no_struct_reloc_ptrs, kx_device_finalize);

const kx_device_plane_extract kq_plane_extract_device = make_plane_prototype();

// Returns 0 if nothing need be drawn, 1 if `out` is to be drawn, and 2 if the colour can't be
// reduced, in which case neither `out` nor `lop` has been touched.
int reduce_drawing_color(kx_device_color* out, kx_device_plane_extract* edev,
                         const kx_device_color* pdcolor, kq_logical_operation* lop) {
    // Only pure colours reduce; halftones and patterns are broken down by
    // the default procedures into operations on colour indices.
    if (!color_is_pure(pdcolor)) return 2;
    const kx_color_index c = reduce_index(edev, pdcolor->colors.pure.color);
    set_nonclient_dev_color(out, c);
    int result;
    // The same white-skipping rule as note_marks, written out because the result also selects what
    // the caller does.
    if (c != edev->white_value) {
        edev->has_marks = 1;
        result = 1;
    } else {
        result = edev->has_marks ? 1 : 0;
    }
    // Example: 0xff0000 on a target whose white is 0xffffff reduces with shift 16 to 0xff, the
    // plane's white. Left transparent, it would vanish from this plane although the full colour is
    // opaque.
    if (*lop & lop_T_transparent) {
        // A transparent texture is kept only where the unreduced colour is
        // the target's white; elsewhere the reduced operation is opaque.
        if (pdcolor->colors.pure.color != device_white(edev->target)) *lop &= ~lop_T_transparent;
    }
    return result;
}

// Derives the cached white, the mask and the memory flag from the plane device, so plane_device
// must be set beforehand.
int plane_open_device(kx_device* dev) {
    kx_device_plane_extract* e = edev_of(dev);
    kx_device* pd = e->plane_device;
    const int depth = pd->color_info.depth;
    e->white_value = device_white(pd);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. Depth 8 gives 0xff and
    // depth 1 gives 1.
    e->value_mask = depth >= 32 ? 0xffffffffu : (1u << depth) - 1;
    const kx_device_memory* proto = kdev_mem_device_for_bits(depth);
    // Compares the procedure, not a name or type: only a device that uses the standard memory
    // copy_color for its depth has its lines written directly.
    e->plane_is_memory = proto && pd->procs.copy_color == proto->procs.copy_color ? 1 : 0;
    return 0;
}

// The caller must have set edev->memory already. `render_plane` is copied, while the target and
// the plane device are kept by reference.
int plane_device_init(kx_device_plane_extract* edev, kx_device* target, kx_device* plane_dev,
                      const kx_render_plane_t* render_plane, bool clear) {
    // The plane device's pixels must be deep enough for the plane's values; this is tested before
    // edev is changed.
    if (plane_dev->color_info.depth < render_plane->depth) return kq_error_rangecheck;
    kq_memory_t* mem = edev->memory;
    kx_device_init(edev, &kq_plane_extract_device, mem, true);
    edev->struct_type = &st_device_plane_extract;
    edev->target = nullptr;
    edev->plane_device = nullptr;
    kx_device_set_procs(edev);
    check_device_separable(edev);
    kx_device_forward_fill_in_procs(edev);
    kx_device_set_target(edev, target);
    // Installed before the reference to the plane device is taken below, so that plane_finalize is
    // in place to give it back.
    edev->finalize = plane_finalize;
    kx_device_copy_params(edev, target);
    rc_increment(plane_dev);
    edev->plane_device = plane_dev;
    edev->plane = *render_plane;
    // Needs plane_device, and must precede the clearing, which uses the white value computed
    // there.
    plane_open_device(edev);
    if (clear) {
        // Calls the plane device directly; through the extraction device the white fill would be
        // dropped or passed on depending on has_marks.
        const int code = plane_dev->procs.fill_rectangle(plane_dev, 0, 0, plane_dev->width,
                                                         plane_dev->height, edev->white_value);
        // The references stay with edev in this case and are released when it is finalized.
        if (code < 0) return code;
        // Only after a successful clear is the plane known to be blank, so that white drawing can
        // be skipped until the first mark.
        edev->has_marks = 0;
    }
    return 0;
}

}  // namespace corvane
