// RasterOp on any device.
//
// The default strip_copy_rop draws through a temporary memory device of the
// device's depth, a block of rows at a time: the destination is read back
// with get_bits_rectangle and stored into the temporary raster, the memory
// device's own RasterOp combines it with the source and texture, and the
// result is copied back with copy_color.  copy_rop turns its tile into a
// strip without shifts.
#include "base/device/raster_op.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/get_bits.h"
#include "base/device/mem_device.h"
#include "base/device/rop_internal.h"
#include "base/device/rop_procs.h"

namespace corvane {

using namespace rop_detail;

// The strip is built on this frame and passed by address, so it lasts no longer than the call. A
// null texture stays null instead of becoming an empty strip.
int kx_default_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                        std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                        const kx_tile_bitmap* texture, const kx_color_index* tcolors, int x, int y,
                        int w, int h, int phase_x, int phase_y, kq_logical_operation lop) {
    kx_strip_bitmap strip{};
    if (texture)
        strip = kx_strip_bitmap{texture->data,      texture->raster,    {texture->size.x, texture->size.y},
                                texture->id,        texture->rep_width, texture->rep_height,
                                0,                  0};
    return dev->procs.strip_copy_rop(dev, sdata, sourcex, sraster, id, scolors,
                                     texture ? &strip : nullptr, tcolors, x, y, w, h, phase_x,
                                     phase_y, lop);
}

// The temporary device's pixel (0, 0) stands for (x, by) on dev, and its raster is reused for each
// block. Errors inside the loop leave it by break or by its condition, so the row buffer and the
// temporary device are released on those paths too; blocks already copied back stay drawn.
int kx_default_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                              std::uint32_t sraster, kx_bitmap_id, const kx_color_index* scolors,
                              const kx_strip_bitmap* textures, const kx_color_index* tcolors,
                              int x, int y, int w, int h, int phase_x, int phase_y,
                              kq_logical_operation lop) {
    const int depth = dev->color_info.depth;
    const kx_device_memory* proto = kdev_mem_device_for_bits(depth);
    if (!proto) return kq_error_rangecheck;
    if (!clip_rop(dev->width, dev->height, sdata, sourcex, sraster, x, y, w, h)) return 0;
    const std::uint32_t row_bytes = kdev_mem_plane_raster(w, depth);
    // About 1000 bytes of raster per block: with a row_bytes of 200 a block has 5 rows, while 1200
    // gives 0, which must be raised to 1 or the loop below would never advance.
    int block = static_cast<int>(1000 / (row_bytes ? row_bytes : 1));
    if (block < 1) block = 1;
    if (block > h) block = h;

    kx_device_memory* mdev = nullptr;
    int code = kq_make_mem_device_with_copydevice(&mdev, proto, dev->memory, -1, dev);
    if (code < 0) return code;
    // The temporary device takes over dev's colour layout and cached colours, so that pixel values
    // mean the same on both while the operation is computed.
    mdev->color_info = dev->color_info;
    mdev->cached_colors = dev->cached_colors;
    mdev->width = w;
    mdev->height = block;
    mdev->bitmap_allocator = dev->memory;
    code = mdev->procs.open_device(mdev);
    if (code >= 0) {
        mdev->is_open = 1;
        // When the operation does not depend on the destination, both the row buffer and the
        // read-back are skipped.
        const bool uses_d = rop3_uses_D(kq_transparent_rop(lop));
        std::uint8_t* row = nullptr;
        if (uses_d) {
            row = static_cast<std::uint8_t*>(
                kq_alloc_bytes(dev->memory, row_bytes * static_cast<std::uint32_t>(block), "copy_rop row"));
            if (!row) code = kq_error_vmerror;
        }
        for (int by = y; code >= 0 && by < y + h; by += block) {
            // The last block may be short: y = 10, h = 12 and block = 5 give blocks at 10, 15 and
            // 20 with 5, 5 and 2 rows.
            const int rows = y + h - by < block ? y + h - by : block;
            if (uses_d) {
                // Set up afresh for each block, because the call reports its answer in the same
                // structure.
                kx_get_bits_params p{};
                p.options = 0x15713f11u;
                p.data[0] = row;
                const kq_int_rect rect{{x, by}, {x + w, by + rows}};
                code = dev->procs.get_bits_rectangle(dev, &rect, &p, nullptr);
                if (code < 0) break;
                // The pixels are taken from p's data, offset and raster, not from row, since the
                // answer may lie elsewhere than in the buffer offered.
                const int offset = (p.options & GETBITS_OFFSET_SPECIFIED) ? p.x_offset : 0;
                code = mdev->procs.copy_color(mdev, p.data[0], offset, static_cast<int>(p.raster),
                                              kx_no_bitmap_id, 0, 0, w, rows);
                if (code < 0) break;
            }
            // The cast makes the product 64-bit; int times uint32_t would wrap at 32 bits on a
            // large source.
            const std::uint8_t* srows =
                sdata ? sdata + static_cast<std::uint64_t>(by - y) * sraster : nullptr;
            // Drawing starts at the temporary origin, so the block's position is added to the
            // phases to keep the texture in step with dev: phase_x = 3 and x = 20 give 23. sourcex
            // is unchanged because blocks split the area by rows alone.
            code = mdev->procs.strip_copy_rop(mdev, srows, sourcex, sraster, kx_no_bitmap_id,
                                              scolors, textures, tcolors, 0, 0, w, rows,
                                              phase_x + x, phase_y + by, lop);
            if (code < 0) break;
            code = dev->procs.copy_color(dev, mdev->line_ptrs[0], 0, static_cast<int>(mdev->raster),
                                         kx_no_bitmap_id, x, by, w, rows);
        }
        if (row) kq_free_object(dev->memory, row, "copy_rop row");
    }
    // A copied device comes retained: dropping that hold frees it and, with it,
    // its counted target and profile.
    kq_closedevice(mdev);
    kx_device_retain(mdev, false);
    return code;
}

// Moves the source pointer back to a multiple of 8 bytes and raises sourcex by the pixels in
// between, so the same pixels are addressed. It calls the device's strip_copy_rop, so it must not
// be installed as that procedure itself: it would recurse without end.
int kx_strip_copy_rop_unaligned(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                                std::uint32_t sraster, kx_bitmap_id id,
                                const kx_color_index* scolors, const kx_strip_bitmap* textures,
                                const kx_color_index* tcolors, int x, int y, int w, int h,
                                int phase_x, int phase_y, kq_logical_operation lop) {
    const dev_proc_strip_copy_rop copy_rop = dev->procs.strip_copy_rop;
    // With scolors the source has one bit per pixel; without them it has the device's depth.
    const int depth = scolors ? 1 : dev->color_info.depth;
    const auto addr = reinterpret_cast<std::uintptr_t>(sdata);
    int offset = static_cast<int>(addr & 7);
    // Adding multiples of 8 keeps the alignment while making the offset divisible by 3: an offset
    // of 1 becomes 9 bytes (3 pixels), and 2 becomes 18 (6 pixels).
    if (depth == 24) offset += 8 * (offset % 3);   // whole pixels move
    const std::uint8_t* aligned = sdata ? sdata - offset : nullptr;
    const int step = sdata ? offset * 8 / depth : 0;
    // Two equal source colours make the source bits irrelevant, so the alignment of later rows
    // does not matter and one call is enough.
    const bool bitmap = !scolors || scolors[0] != scolors[1];
    if (sdata && (sraster & 7) != 0 && bitmap) {
        // Each row realigned on its own.
        const int rstep = static_cast<int>(sraster & 7) * 8 / depth;
        int sx = sourcex + step;
        const std::uint8_t* p = aligned;
        for (int j = 0; j < h; ++j) {
            // The bitmap id is dropped because a single row is not the bitmap that id names. The
            // phases stay as they are, since y + j already carries the row.
            const int code = copy_rop(dev, p, sx, sraster, kx_no_bitmap_id, scolors, textures,
                                      tcolors, x, y + j, w, 1, phase_x, phase_y, lop);
            if (code < 0) return code;
            // Pointer and sourcex together advance by one raster: with sraster = 10 and depth 1, p
            // moves 8 bytes and sx 16 pixels, which is the remaining 2 bytes.
            sx += rstep;
            p += sraster - (sraster & 7);
        }
        return 0;
    }
    return copy_rop(dev, aligned, sourcex + step, sraster, id, scolors, textures, tcolors, x, y, w,
                    h, phase_x, phase_y, lop);
}

// Wraps the tile as a strip with zero shifts and leaves the realignment to the strip version,
// which adjusts the source but passes the texture data on as it is.
int kx_copy_rop_unaligned(kx_device* dev, const std::uint8_t* sdata, int sourcex,
                          std::uint32_t sraster, kx_bitmap_id id, const kx_color_index* scolors,
                          const kx_tile_bitmap* texture, const kx_color_index* tcolors, int x,
                          int y, int w, int h, int phase_x, int phase_y, kq_logical_operation lop) {
    kx_strip_bitmap strip{};
    if (texture)
        strip = kx_strip_bitmap{texture->data,      texture->raster,    {texture->size.x, texture->size.y},
                                texture->id,        texture->rep_width, texture->rep_height,
                                0,                  0};
    return kx_strip_copy_rop_unaligned(dev, sdata, sourcex, sraster, id, scolors,
                                       texture ? &strip : nullptr, tcolors, x, y, w, h, phase_x,
                                       phase_y, lop);
}

}  // namespace corvane
