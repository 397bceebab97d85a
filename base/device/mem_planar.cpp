// Planar memory devices: per-plane drawing through the chunky procedures of
// each plane's depth, merging planes into chunky pixels, bit retrieval, and
// planar band buffers for printer devices.
#include "base/device/mem_planar.h"

#include "base/devices/printer.h"
#include "base/param/param_list.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/default_bitmap.h"
#include "base/device/get_bits.h"

namespace corvane {
namespace {

// Work buffer of the chunky <-> planar conversions.
constexpr int work_bytes = 800;

// Depth 64 is handled apart because shifting a 64-bit value by 64 is undefined.
inline kx_color_index depth_mask(int depth) {
    return depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
}

// Cuts a plane's field out of a whole colour: 0x123456 with shift 16 and depth 8 gives 0x12. "No
// colour" has to pass through whole, or the mask would turn it into a paintable value of all ones.
inline kx_color_index reduce(kx_color_index c, const kx_render_plane_t& p) {
    if (c == kx_no_color_index) return c;
    return (c >> p.shift) & depth_mask(p.depth);
}

// Makes the device look like a chunky device of one plane at a time, and
// restores it on destruction (also when a plane fails).
class plane_switch {
public:
    // Takes the device's own depth, bitmap, line table and raster before any plane is selected.
    // Callers that need the chunky depth must read it before the first select, or they get the
    // plane's depth.
    explicit plane_switch(kx_device_memory* mdev)
        : mdev_(mdev),
          depth_(mdev->color_info.depth),
          bitmap_(mdev->bitmap),
          line_ptrs_(mdev->line_ptrs),
          raster_(mdev->raster) {}
    ~plane_switch() {
        mdev_->color_info.depth = depth_;
        mdev_->bitmap = bitmap_;
        mdev_->line_ptrs = line_ptrs_;
        mdev_->raster = raster_;
    }
    // A copy would restore the device a second time, perhaps in the middle of another switch.
    plane_switch(const plane_switch&) = delete;
    plane_switch& operator=(const plane_switch&) = delete;

    // The chunky prototype of plane p, after switching the device to it.
    const kx_device_memory* select(int p) {
        // The planes table itself is not touched by the switch, so callers may go on reading it
        // for the shift and depth of each plane.
        const kx_render_plane_t& pl = mdev_->planes[p];
        mdev_->color_info.depth = static_cast<std::uint8_t>(pl.depth);
        // The line table holds the rows of plane 0, then those of plane 1, and so on, height
        // entries each: with height 100, plane 2 starts at entry 200. Counting from the saved
        // table keeps repeated calls of select from adding up.
        mdev_->line_ptrs = line_ptrs_ + static_cast<std::ptrdiff_t>(p) * mdev_->height;
        mdev_->bitmap = mdev_->height > 0 ? mdev_->line_ptrs[0] : bitmap_;
        mdev_->raster = kdev_mem_plane_raster(mdev_->width, pl.depth);
        // The prototype only lends its procedures; they are called with the switched device, never
        // with the prototype. The entry exists because kdev_mem_set_planar refuses depths without
        // one.
        return mem_devices[pl.depth];
    }
    std::uint8_t** line_ptrs() const { return line_ptrs_; }

private:
    kx_device_memory* mdev_;
    std::uint8_t depth_;
    std::uint8_t* bitmap_;
    std::uint8_t** line_ptrs_;
    std::uint32_t raster_;
};

inline kx_device_memory* mdev_of(kx_device* dev) { return static_cast<kx_device_memory*>(dev); }

// Reads pixel i of a row at a chunky depth (1, 2, 4, 8, 12, 16, 24, ...,
// 64 bits); false for other depths.
inline kx_color_index get_pixel(const std::uint8_t* row, std::int64_t i, int depth) {
    // Works for depths 1, 2 and 4, whose pixels stay inside one byte. Pixel 5 at depth 2 starts at
    // bit 10, so it is byte 1 shifted down by 8 - 2 - 2 = 4.
    if (depth < 8) {
        const std::int64_t bit = i * depth;
        return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
    }
    // Two 12-bit pixels share three bytes. An even pixel takes a whole byte and the high half of
    // the next; an odd one takes the low half of a byte and the whole next one.
    if (depth == 12) {
        const std::int64_t bit = i * 12;
        const std::uint8_t* p = row + (bit >> 3);
        return (bit & 7) ? ((p[0] & 0xf) << 8) | p[1] : (p[0] << 4) | (p[1] >> 4);
    }
    const std::uint8_t* p = row + i * (depth >> 3);
    kx_color_index v = 0;
    for (int k = 0; k < depth >> 3; ++k) v = (v << 8) | p[k];
    return v;
}

// Counterpart of get_pixel. Below 8 bits and at 12 bits it rewrites shared bytes and keeps the
// neighbour's bits, so the row must already hold defined values. Bits of v above the depth are
// dropped.
inline void put_pixel(std::uint8_t* row, std::int64_t i, int depth, kx_color_index v) {
    if (depth < 8) {
        const std::int64_t bit = i * depth;
        const int shift = static_cast<int>(8 - depth - (bit & 7));
        const std::uint8_t mask = static_cast<std::uint8_t>(((1u << depth) - 1) << shift);
        std::uint8_t& b = row[bit >> 3];
        b = static_cast<std::uint8_t>((b & ~mask) | ((v << shift) & mask));
        return;
    }
    if (depth == 12) {
        const std::int64_t bit = i * 12;
        std::uint8_t* p = row + (bit >> 3);
        if (bit & 7) {
            p[0] = static_cast<std::uint8_t>((p[0] & 0xf0) | ((v >> 8) & 0xf));
            p[1] = static_cast<std::uint8_t>(v);
        } else {
            p[0] = static_cast<std::uint8_t>(v >> 4);
            p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((v & 0xf) << 4));
        }
        return;
    }
    std::uint8_t* p = row + i * (depth >> 3);
    // Bytes are filled from the last to the first as v is shifted down, which leaves the most
    // significant byte first.
    for (int k = (depth >> 3) - 1; k >= 0; --k, v >>= 8) p[k] = static_cast<std::uint8_t>(v);
}

// Gate for get_pixel and put_pixel: a depth such as 3 or 10 would let pixels straddle bytes in
// ways neither of them handles.
inline bool chunky_depth_ok(int depth) {
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 12 ||
           (depth >= 16 && depth <= 64 && depth % 8 == 0);
}

}  // namespace

// ---- Set-up ---------------------------------------------------------------------

int kdev_mem_set_planar(kx_device_memory* mdev, int count, const kx_render_plane_t* planes) {
    // Every check runs before the first assignment to the device, so a refused layout leaves it as
    // it was. kdev_prn_size_buf_planar depends on this when it falls back to a chunky size.
    if (count < 1 || count > KX_DEVICE_MAX_PLANES) return kq_error_rangecheck;
    const int depth = mdev->color_info.depth;
    kx_color_index covered = 0;
    int total = 0;
    bool same = true;
    for (int i = 0; i < count; ++i) {
        const int pd = planes[i].depth, shift = planes[i].shift;
        if (shift < 0 || pd < 1 || pd > 16 || !mem_devices[pd]) return kq_error_rangecheck;
        if (shift + pd > 64) return kq_error_rangecheck;   // the field would leave the index
        // Collects the index bits already claimed, so that no two planes share one. Planes of 8
        // bits at shifts 0 and 8 are accepted; at shifts 0 and 4 the second meets bits 4 to 7 of
        // the first and is refused.
        const kx_color_index field = depth_mask(pd) << shift;
        if (field & covered) return kq_error_rangecheck;
        covered |= field;
        total += pd;
        if (pd != planes[0].depth) same = false;
    }
    if (total > depth) return kq_error_rangecheck;
    mdev->plane_count = count;
    for (int i = 0; i < count; ++i) mdev->planes[i] = planes[i];
    // Holds the depth shared by all planes, or 0 when the depths differ.
    mdev->common_plane_depth = same ? planes[0].depth : 0;
    // The open slot is among those replaced, so the layout has to be set before the device is
    // opened through its procedures.
    mdev->procs.open_device = mem_planar_open;
    mdev->procs.fill_rectangle = mem_planar_fill_rectangle;
    mdev->procs.copy_mono = mem_planar_copy_mono;
    mdev->procs.copy_color = mem_planar_copy_color;
    mdev->procs.copy_alpha = kx_default_copy_alpha;
    mdev->procs.strip_tile_rectangle = mem_planar_strip_tile_rectangle;
    mdev->procs.strip_copy_rop = kx_default_strip_copy_rop;
    mdev->procs.get_bits_rectangle = mem_planar_get_bits_rectangle;
    return 0;
}

int mem_planar_open(kx_device* dev) {
    auto* mdev = mdev_of(dev);
    // A device whose planes were never set is refused, since the rows are laid out per plane.
    if (mdev->plane_count == 0) return kq_error_rangecheck;
    return kdev_mem_open_scan_lines(mdev, mdev->height);
}

// ---- Drawing ----------------------------------------------------------------------

int mem_planar_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    auto* mdev = mdev_of(dev);
    // No colour paints nothing (reduced per plane it would paint all ones).
    if (color == kx_no_color_index) return 0;
    // Each plane gets its own field of the colour through the chunky fill of its depth, and the
    // rectangle is passed unclipped each time. If a plane fails, the earlier planes keep what was
    // painted, while the destructor still puts the device's fields back.
    plane_switch sw(mdev);
    for (int p = 0; p < mdev->plane_count; ++p) {
        const kx_device_memory* proto = sw.select(p);
        const int code =
            proto->procs.fill_rectangle(dev, x, y, w, h, reduce(color, mdev->planes[p]));
        if (code < 0) return code;
    }
    return 0;
}

int mem_planar_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h, kx_color_index color0,
                         kx_color_index color1) {
    auto* mdev = mdev_of(dev);
    if (color0 == kx_no_color_index && color1 == kx_no_color_index) return 0;
    plane_switch sw(mdev);
    for (int p = 0; p < mdev->plane_count; ++p) {
        const kx_device_memory* proto = sw.select(p);
        const kx_color_index c0 = reduce(color0, mdev->planes[p]);
        const kx_color_index c1 = reduce(color1, mdev->planes[p]);
        // Two different colours can agree within one plane: 0xff0000 and 0xff00ff both give 0xff
        // in the field at shift 16, so the bitmap does not matter there and a fill does the work.
        // A single "no colour" never matches here, because a reduced colour has at most 16 bits.
        const int code = c0 == c1 ? proto->procs.fill_rectangle(dev, x, y, w, h, c0)
                                  : proto->procs.copy_mono(dev, data, data_x, raster, id, x, y,
                                                           w, h, c0, c1);
        if (code < 0) return code;
    }
    return 0;
}

int mem_planar_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                    int w, int h, kx_color_index color0, kx_color_index color1,
                                    int phase_x, int phase_y) {
    auto* mdev = mdev_of(dev);
    // This case must leave before the planes are switched. Both reduced colours would stay "no
    // colour", compare equal and end in a plain fill of each plane instead of drawing the tile.
    if (color0 == kx_no_color_index && color1 == kx_no_color_index)
        return kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, color0, color1, phase_x,
                                               phase_y);
    plane_switch sw(mdev);
    // The tiling procedures paint through the device's own slots: point
    // them at the plane's chunky procedures for the duration.
    const dev_proc_copy_mono saved_copy_mono = dev->procs.copy_mono;
    const dev_proc_fill_rectangle saved_fill = dev->procs.fill_rectangle;
    int code = 0;
    // A failing plane ends the loop through its condition instead of returning, because
    // plane_switch does not restore the two procedure slots and the lines after the loop must run.
    for (int p = 0; p < mdev->plane_count && code >= 0; ++p) {
        const kx_device_memory* proto = sw.select(p);
        const kx_color_index c0 = reduce(color0, mdev->planes[p]);
        const kx_color_index c1 = reduce(color1, mdev->planes[p]);
        if (c0 == c1) {
            code = proto->procs.fill_rectangle(dev, x, y, w, h, c0);
            continue;
        }
        dev->procs.copy_mono = proto->procs.copy_mono;
        dev->procs.fill_rectangle = proto->procs.fill_rectangle;
        // A prototype may have no tiling procedure of its own; the default one then works through
        // the two slots just set.
        const dev_proc_strip_tile_rectangle tile = proto->procs.strip_tile_rectangle
                                                       ? proto->procs.strip_tile_rectangle
                                                       : kx_default_strip_tile_rectangle;
        code = tile(dev, tiles, x, y, w, h, c0, c1, phase_x, phase_y);
    }
    dev->procs.copy_mono = saved_copy_mono;
    dev->procs.fill_rectangle = saved_fill;
    return code < 0 ? code : 0;
}

int mem_planar_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                          kx_bitmap_id id, int x, int y, int w, int h) {
    auto* mdev = mdev_of(dev);
    // Clip to the device.
    if (x < 0) data_x -= x, w += x, x = 0;
    // The skipped part is taken from the source as well. With x = -3 and w = 10 the copy starts 3
    // pixels further into the row and is 7 wide; a negative y moves data on by that many rows.
    if (y < 0) data -= static_cast<std::ptrdiff_t>(y) * raster, h += y, y = 0;
    w = std::min(w, dev->width - x);
    h = std::min(h, dev->height - y);
    if (w <= 0 || h <= 0) return 0;
    // Read before any plane is selected, since select overwrites the device's depth while the
    // source pixels stay in the full chunky format.
    const int sdepth = mdev->color_info.depth;
    if (!chunky_depth_ok(sdepth)) return kq_error_rangecheck;
    plane_switch sw(mdev);
    std::uint8_t buf[work_bytes];
    for (int p = 0; p < mdev->plane_count; ++p) {
        const kx_render_plane_t pl = mdev->planes[p];
        const kx_device_memory* proto = sw.select(p);
        const int pd = pl.depth;
        // A pass: as many full-width rows as fit, or part of one row.
        int pass_w = w, pass_h;
        // Sizes are per plane, as each plane has its own depth. With 8-bit planes a width of 100
        // gives 8 rows a pass; a width of 1000 goes one row at a time in pieces of 800 and 200
        // pixels. The clipped width is above 0, so row_bytes is at least 1.
        const std::int64_t row_bytes = (static_cast<std::int64_t>(w) * pd + 7) / 8;
        if (static_cast<std::int64_t>(w) * pd > work_bytes * 8) {
            pass_w = work_bytes * 8 / pd;
            pass_h = 1;
        } else {
            pass_h = static_cast<int>(work_bytes / row_bytes);
        }
        const int buf_raster = static_cast<int>((static_cast<std::int64_t>(pass_w) * pd + 7) / 8);
        for (int y0 = 0; y0 < h; y0 += pass_h) {
            const int rows = std::min(pass_h, h - y0);
            for (int x0 = 0; x0 < w; x0 += pass_w) {
                const int cols = std::min(pass_w, w - x0);
                // put_pixel merges into shared bytes, so the buffer needs defined contents, and
                // the padding bits after the last column come out as 0.
                std::memset(buf, 0, sizeof buf);
                for (int r = 0; r < rows; ++r) {
                    const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(y0 + r) * raster;
                    std::uint8_t* out = buf + r * buf_raster;
                    for (int i = 0; i < cols; ++i) {
                        const kx_color_index v =
                            get_pixel(src, std::int64_t{data_x} + x0 + i, sdepth);
                        put_pixel(out, i, pd, (v >> pl.shift) & depth_mask(pd));
                    }
                }
                // A one-bit plane goes through copy_mono with colours 0 and 1, which writes the
                // bits as they are. The caller's bitmap id is not handed on, because the buffer
                // holds other data than the caller's bitmap and changes with every pass.
                const int code =
                    pd == 1 ? proto->procs.copy_mono(dev, buf, 0, buf_raster, kx_no_bitmap_id,
                                                     x + x0, y + y0, cols, rows, 0, 1)
                            : proto->procs.copy_color(dev, buf, 0, buf_raster, kx_no_bitmap_id,
                                                      x + x0, y + y0, cols, rows);
                if (code < 0) return code;
            }
        }
    }
    (void)id;
    return 0;
}

// ---- Merging planes -----------------------------------------------------------------

int planar_to_chunky(kx_device_memory* mdev, int x, int y, int width, int height, int dest_x,
                     std::uint32_t dest_raster, std::uint8_t* dest) {
    // Reads the whole line table and the chunky depth, so it must not run while a plane is
    // selected. The rectangle is not clipped: the caller has to keep it inside the device.
    const int depth = mdev->color_info.depth;
    const int n = mdev->plane_count;
    if (n < 1 || n > KX_DEVICE_MAX_PLANES) return kq_error_rangecheck;
    if (!chunky_depth_ok(depth)) return kq_error_rangecheck;
    for (int p = 0; p < n; ++p)
        if (mdev->planes[p].depth > 19 || !chunky_depth_ok(mdev->planes[p].depth))
            return kq_error_rangecheck;
    if (width <= 0 || height <= 0) return 0;
    // The direct byte copy needs byte planes that fill the pixel, with shifts rising from 0 in
    // steps of 8, and an output that starts on the first pixel. Planes in falling order, as
    // kdev_prn_set_planar makes them, take the general loop.
    bool fast = (n == 3 || n == 4) && depth == 8 * n && dest_x == 0;
    for (int p = 0; p < n && fast; ++p)
        fast = mdev->planes[p].depth == 8 && mdev->planes[p].shift == 8 * p;
    for (int r = 0; r < height; ++r) {
        std::uint8_t* out = dest + static_cast<std::ptrdiff_t>(r) * dest_raster;
        const std::uint8_t* lines[KX_DEVICE_MAX_PLANES];
        for (int p = 0; p < n; ++p)
            lines[p] = mdev->line_ptrs[static_cast<std::ptrdiff_t>(p) * mdev->height + y + r];
        if (fast) {
            // Ascending 8-bit planes: the last plane is the most significant byte.
            for (int i = 0; i < width; ++i)
                for (int p = n - 1; p >= 0; --p) *out++ = lines[p][x + i];
            continue;
        }
        // Builds each pixel by placing every plane's value at its shift. The fields do not
        // overlap, so OR is enough, and index bits that no plane covers come out as 0.
        for (int i = 0; i < width; ++i) {
            kx_color_index v = 0;
            for (int p = 0; p < n; ++p)
                v |= get_pixel(lines[p], std::int64_t{x} + i, mdev->planes[p].depth)
                     << mdev->planes[p].shift;
            put_pixel(out, std::int64_t{dest_x} + i, depth, v);
        }
    }
    return 0;
}

// ---- Bit retrieval ------------------------------------------------------------------

int mem_planar_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect,
                                  kx_get_bits_params* params, kq_int_rect** unread) {
    auto* mdev = mdev_of(dev);
    const std::uint64_t options = params->options;
    // Empty options act as a question: the call writes a set of options into the structure and
    // still returns an error, so the caller must look at options despite the failure.
    if (options == 0) {
        params->options = 0x77f10011;
        return kq_error_rangecheck;
    }
    // The differences are taken in 64 bits because two int corners can lie further apart than an
    // int holds. An inverted rectangle is an error; an empty one succeeds with params unchanged.
    const std::int64_t w64 = std::int64_t{prect->q.x} - prect->p.x;
    const std::int64_t h64 = std::int64_t{prect->q.y} - prect->p.y;
    if (w64 < 0 || h64 < 0) return kq_error_rangecheck;
    if (w64 == 0 || h64 == 0) return 0;
    if (prect->p.x < 0 || prect->p.y < 0 || prect->q.x > dev->width ||
        prect->q.y > dev->height)
        return kq_error_rangecheck;
    if (!mdev->line_ptrs) return kq_error_rangecheck;   // not open
    const int x = prect->p.x, y = prect->p.y;
    const int w = static_cast<int>(w64), h = static_cast<int>(h64);
    const int depth = dev->color_info.depth;

    // One plane, selected.
    if ((options & GETBITS_PACKING_PLANAR) && (options & GETBITS_SELECT_PLANES)) {
        int plane = -1, selected = 0;
        // A non-null data pointer marks a plane as selected. Only when exactly one is marked does
        // this branch answer; otherwise the request falls through to the merging code below.
        const int limit = std::min(mdev->plane_count, KX_GET_BITS_MAX_PLANES);
        for (int p = 0; p < limit; ++p)
            if (params->data[p]) plane = p, ++selected;
        if (selected == 1) {
            // Seen through its own prototype the plane is a chunky device, so the request is
            // reworded as chunky with the pointer moved to slot 0.
            kx_get_bits_params one = *params;
            one.options = (options & ~(GETBITS_PACKING_ALL | GETBITS_SELECT_PLANES)) |
                          GETBITS_PACKING_CHUNKY;
            for (auto& d : one.data) d = nullptr;
            one.data[0] = params->data[plane];
            int code;
            {
                // The inner block ends the switch as soon as the plane has been read, so the
                // device has its own fields back before the answer is assembled.
                plane_switch sw(mdev);
                const kx_device_memory* proto = sw.select(plane);
                code = proto->procs.get_bits_rectangle(dev, prect, &one, unread);
            }
            if (code < 0) return code;
            *params = one;
            // The answer is translated back to what the caller asked for: planar packing with a
            // selected plane, and the resulting pointer in that plane's slot instead of slot 0.
            params->options = (one.options & ~GETBITS_PACKING_ALL) | GETBITS_PACKING_PLANAR |
                              GETBITS_SELECT_PLANES;
            for (auto& d : params->data) d = nullptr;
            params->data[plane] = one.data[0];
            return code;
        }
    }

    // Chunky native pixels as a copy: merge straight into the caller's buffer.
    constexpr std::uint64_t straight = 0x110011;
    if ((options & straight) == straight) {
        const int offset = (options & GETBITS_OFFSET_SPECIFIED) ? params->x_offset : 0;
        if (offset < 0 || !params->data[0]) return kq_error_rangecheck;
        // Without a given raster the rows are packed to whole bytes, counting the offset pixels
        // too: offset 2, width 10 and depth 24 make 36 bytes.
        const std::uint32_t raster =
            (options & GETBITS_RASTER_SPECIFIED)
                ? params->raster
                : static_cast<std::uint32_t>(
                      (static_cast<std::int64_t>(offset + w) * depth + 7) / 8);
        return planar_to_chunky(mdev, x, y, w, h, offset, raster, params->data[0]);
    }

    // Anything else: merge a pass at a time and convert.
    const std::uint32_t full = kdev_mem_plane_raster(dev->width, depth);
    std::uint8_t buf[work_bytes];
    kx_get_bits_params stored{};
    stored.options = 0x10010011;   // chunky native, no alpha, standard raster
    const int x_offset = (options & GETBITS_OFFSET_SPECIFIED) ? params->x_offset : 0;
    // The test uses the full device width, not the rectangle's. A row that does not fit the buffer
    // is merged in pieces, for example 200 pixels each at depth 32.
    if (full > static_cast<std::uint32_t>(work_bytes)) {
        const int pass_w = std::max(1, work_bytes * 8 / std::max(depth, 1));
        for (int r = 0; r < h; ++r) {
            for (int x0 = 0; x0 < w; x0 += pass_w) {
                const int cols = std::min(pass_w, w - x0);
                int code = planar_to_chunky(mdev, x + x0, y + r, cols, 1, 0, work_bytes, buf);
                if (code < 0) return code;
                kx_get_bits_params pass = *params;
                // Every piece lands at the start of the buffer, so its place in the caller's row
                // is given by the offset. The flag for a stated offset replaces the other two
                // offset choices, which would contradict it.
                pass.x_offset = x_offset + x0;
                pass.options |= GETBITS_OFFSET_SPECIFIED;
                pass.options &= ~(GETBITS_OFFSET_0 | GETBITS_OFFSET_ANY);
                code = kx_get_bits_copy(dev, 0, cols, 1, &pass, &stored, buf, work_bytes);
                if (code < 0) return code;
                if (x0 + cols >= w) params->options = pass.options;
            }
            for (int k = 0; k < KX_GET_BITS_MAX_PLANES; ++k)
                if (params->data[k]) params->data[k] += full;
        }
        return 0;
    }
    // At least 1, because full is no larger than the buffer on this path. A raster of 96 bytes
    // gives 8 rows a pass.
    const int rows_per_pass = static_cast<int>(work_bytes / std::max<std::uint32_t>(full, 1));
    for (int y0 = 0; y0 < h; y0 += rows_per_pass) {
        const int rows = std::min(rows_per_pass, h - y0);
        int code = planar_to_chunky(mdev, x, y + y0, w, rows, 0, full, buf);
        if (code < 0) return code;
        // Each pass converts with its own copy of the request, so options changed by one pass do
        // not steer the next. The caller sees the resulting options only after the last pass.
        kx_get_bits_params pass = *params;
        code = kx_get_bits_copy(dev, 0, w, rows, &pass, &stored, buf, full);
        if (code < 0) return code;
        const std::uint64_t answered = pass.options;
        for (int k = 0; k < KX_GET_BITS_MAX_PLANES; ++k)
            if (params->data[k]) params->data[k] += static_cast<std::ptrdiff_t>(rows) * full;
        if (y0 + rows >= h) params->options = answered;
    }
    return 0;
}

// ---- Printer band buffers -------------------------------------------------------------

int kdev_prn_set_planar(kx_device_memory* mdev, const kx_device* target) {
    const int ncomp = target->color_info.num_components;
    if (ncomp != 3 && ncomp != 4) return kq_error_rangecheck;
    // The share of each component is rounded up and then raised to a power of two. Depth 24 with 3
    // components gives 8; depth 8 with 3 gives 2, then 3, then 4, and those 12 bits are refused by
    // kdev_mem_set_planar as more than the depth.
    int pdepth = target->color_info.depth / ncomp;
    if (target->color_info.depth % ncomp) ++pdepth;
    if (pdepth > 0) {
        int pow2 = 1;
        while (pow2 < pdepth) pow2 <<= 1;
        pdepth = pow2;
    }
    kx_render_plane_t planes[4];
    // The first component takes the most significant field: three 8-bit planes get shifts 16, 8
    // and 0.
    for (int i = 0; i < ncomp; ++i) planes[i] = {pdepth, pdepth * (ncomp - 1 - i), i};
    return kdev_mem_set_planar(mdev, ncomp, planes);
}

int kdev_prn_size_buf_planar(kx_device_buf_space_t* space, const kx_device* target,
                             const kx_render_plane_t* render_plane, int height) {
    // A request for one particular plane needs no planar layout, so the default sizing answers it.
    if (render_plane && render_plane->index >= 0)
        return kx_default_size_buf_device(space, target, render_plane, height);
    // A throwaway device that is never opened; it exists only to give the size functions the same
    // plane layout a real buffer would have.
    kx_device_memory probe{};
    probe.color_info = target->color_info;
    probe.width = target->width;
    // A target the planes do not fit is sized as a chunky buffer.
    (void)kdev_prn_set_planar(&probe, target);
    std::uint64_t bits = 0;
    if (kdev_mem_bits_size(&probe, target->width, height, &bits) < 0) return kq_error_vmerror;
    space->bits = bits;
    space->line_ptrs = kdev_mem_line_ptrs_size(&probe, target->width, height);
    // All planes made by kdev_prn_set_planar have one depth, so plane 0 stands for the rest. A
    // plane count of 0 means the layout was refused, and the chunky depth is used instead.
    space->raster = kdev_mem_plane_raster(
        target->width, probe.plane_count > 0 ? probe.planes[0].depth : target->color_info.depth);
    return 0;
}

int kdev_prn_create_buf_planar(kx_device** pbdev, kx_device* target, int y,
                               const kx_render_plane_t* render_plane, kq_memory_t* mem,
                               kx_band_complexity_t* band_complexity) {
    int code = kx_default_create_buf_device(pbdev, target, y, render_plane, mem, band_complexity);
    if (code < 0) return code;
    kx_device* bdev = *pbdev;
    // Only memory devices are given planes; any other kind of device is handed back as the default
    // procedure made it. The planes are derived from the buffer's own colour information, not from
    // the target's.
    if (kq_device_is_memory(bdev)) {
        auto* mdev = static_cast<kx_device_memory*>(bdev);
        code = kdev_prn_set_planar(mdev, mdev);
        // Without mem nothing is freed and *pbdev keeps its device, although the error is still
        // returned.
        if (code < 0 && mem) {
            // A buffer this procedure allocated is not handed back half made.
            kq_free_object(mem, mdev, "kdev_prn_create_buf_planar");
            *pbdev = nullptr;
        }
    }
    return code;
}

// ---- Printer devices with planar band buffers ----------------------------------

int kdev_prn_set_procs_planar(kx_device* dev) {
    kx_device_printer* pdev = prn_dev(dev);
    pdev->printer_procs.create_buf_device = kdev_prn_create_buf_planar;
    pdev->printer_procs.size_buf_device = kdev_prn_size_buf_planar;
    return 0;
}

// The slots are set first so that they are already in place while kdev_prn_open runs. Passing
// false does not put other procedures back; it leaves the slots as they are.
int kdev_prn_open_planar(kx_device* dev, bool use_planar) {
    if (use_planar) kdev_prn_set_procs_planar(dev);
    return kdev_prn_open(dev);
}

int kdev_prn_get_params_planar(kx_device* dev, kq_param_list* plist, bool* pflag) {
    const int code = kdev_prn_get_params(dev, plist);
    if (code < 0) return code;
    return param_write_bool(plist, "UsePlanarBuffer", pflag);
}

int kdev_prn_put_params_planar(kx_device* dev, kq_param_list* plist, bool* pflag) {
    // One component has nothing to split into planes: the key is not read.
    if (dev->color_info.num_components <= 1) return kdev_prn_put_params(dev, plist);
    // Starting from the current flag means a list without the key leaves the setting unchanged.
    bool use_planar = *pflag;
    // A bad value is recorded against its key, yet the printer's own parameters are still
    // processed. Its error then takes precedence over theirs in the result.
    int ecode = param_read_bool(plist, "UsePlanarBuffer", &use_planar);
    if (ecode < 0) ecode = param_signal_error(plist, "UsePlanarBuffer", ecode);
    const int code = kdev_prn_put_params(dev, plist);
    if (ecode < 0) return ecode;
    // The flag changes only when both steps succeeded. It selects nothing by itself: the planar
    // procedures are installed when the value is passed to kdev_prn_open_planar.
    if (code >= 0) *pflag = use_planar;
    return code;
}

}  // namespace corvane
