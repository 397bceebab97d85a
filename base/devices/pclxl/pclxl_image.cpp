// Images, masks and bitmaps of the PCL XL writer devices.
//
// Sampled images that are upright (or turned by a multiple of 90 degrees,
// unmirrored) in gray, RGB or an indexed space of 1, 4, 8 or 24 bits are
// written as PCL XL images; everything else is drawn by the default image
// code, which comes back to copy_mono, copy_color, fill_mask and the
// rectangle fills.  Rows are collected in a buffer of at most 500000 bytes
// and sent as one BeginImage / ReadImage / EndImage group per buffer, each
// block delta-row, run-length or uncompressed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/devices/pcl/pcl_drivers.h"
#include "base/devices/pclxl/pclxl_device.h"
#include "base/devices/pclxl/pxl_write.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/stream/filter_rle.h"
#include "base/stream/stream.h"

namespace corvane {

const kq_struct_type_t st_pclxl_image_enum =
    kq_make_struct_type<pclxl_image_enum_t>("pclxl_image_enum_t");

namespace {

// An unchecked downcast: these functions are installed in the PCL XL devices, and dev must be one
// of them.
kx_device_pclxl* pclxl_img_xdev(kx_device* dev) { return static_cast<kx_device_pclxl*>(dev); }

// Bounds the memory for collected rows. A single longer row is still accepted up to 64 times this
// size, and the buffer then holds just that row.
constexpr std::uint32_t pclxl_row_buffer_limit = 500000;
// A palette entry that is not a pure device colour.
constexpr int pclxl_not_pure = -100;

// ColorDepth, ColorMapping = direct (after the ColorDepth value).
constexpr std::uint8_t pclxl_direct_header[] = {0xF8, pxaColorDepth, 0xC0, eDirectPixel, 0xF8,
                                                pxaColorMapping};
// ColorDepth, ColorMapping = indexed (after the ColorDepth value).
constexpr std::uint8_t pclxl_indexed_header[] = {0xF8, pxaColorDepth, 0xC0, eIndexedPixel, 0xF8,
                                                 pxaColorMapping};
// ColorDepth = 1 bit, ColorMapping = indexed.
constexpr std::uint8_t pclxl_1bit_indexed_header[] = {0xC0, e1Bit, 0xF8, pxaColorDepth, 0xC0,
                                                      eIndexedPixel, 0xF8, pxaColorMapping};
// Two gray entries, for sample 0 and sample 1. Here 0 is white and 1 black, which makes the set
// bits of a mask the black pixels that the mask operations paint.
constexpr std::uint8_t pclxl_mask_palette_white_0[] = {0xFF, 0x00};
// The reverse, for masks in which sample 0 is the one to paint.
constexpr std::uint8_t pclxl_mask_palette_black_0[] = {0x00, 0xFF};

// ColorDepth by bits per sample (1, 4, 8).
std::uint8_t pclxl_color_depth(int bits) {
    return bits == 1 ? std::uint8_t{e1Bit} : bits == 4 ? std::uint8_t{e4Bit} : std::uint8_t{e8Bit};
}

// Finishes the image header: the caller must have set the cursor and written colour depth and
// mapping already, as attributes come before their operator. The source size is in samples, the
// destination size in page units, and the printer scales from one to the other.
void pclxl_put_begin_image(stream* s, int source_w, int source_h, int dest_w, int dest_h) {
    px_put_usa(s, static_cast<unsigned>(source_w), pxaSourceWidth);
    px_put_usa(s, static_cast<unsigned>(source_h), pxaSourceHeight);
    px_put_usp(s, static_cast<unsigned>(dest_w), static_cast<unsigned>(dest_h));
    px_put_ac(s, pxaDestinationSize, pxtBeginImage);
}

// The device's own colour space for direct colours.
int pclxl_device_space(const kx_device_pclxl* xdev) {
    return xdev->color_info.num_components == 1 ? eGray : eRGB;
}

// White has all the bits of the device depth set: 0xFF for 8 bits, 0xFFFFFF for 24. A depth of 64
// is handled apart because shifting by the full width is undefined.
kx_color_index pclxl_white(const kx_device* dev) {
    const int depth = dev->color_info.depth;
    return depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
}

// The raster operation of a mask painted in `color`: white and black as
// plain operations on the destination, other colours as the texture through
// the source's black pixels (white source pixels transparent).
kq_logical_operation pclxl_mask_lop(const kx_device* dev, kx_color_index color,
                                    kq_logical_operation current) {
    // With source 0xCC and destination 0xAA, 0xBB means "not source, or destination": a black
    // source pixel turns white and a white one leaves the page alone.
    if (color == pclxl_white(dev)) return 0xBB;
    // 0x88 is "source and destination": a black source pixel turns black, a white one changes
    // nothing.
    if (color == 0) return 0x88;
    // Added to a current operation of 0xF0 this gives 0x1FC, texture or source: a black source
    // pixel takes the texture, and 0x100 makes white source pixels transparent.
    return current | 0x1CC;
}

// Rows of the run-length block: each row padded with zeros to 4 bytes.
// Returns the compressed size, or 0 when the rows do not shrink.
std::uint32_t pclxl_rle_rows(kq_memory_t* mem, const std::uint8_t* base, int first_byte,
                             std::uint32_t raster, std::uint32_t row_bytes,
                             std::uint32_t padded, int rows, std::uint8_t* out,
                             std::uint32_t room) {
    // Computed in 64 bits; the caller has checked that it stays below 0x7fffffff, so the narrowing
    // for the allocation loses nothing.
    const std::uint64_t total = std::uint64_t{padded} * static_cast<std::uint64_t>(rows);
    auto* in = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(total), "pclxl_write_image_data(rows)"));
    // Zero tells the caller to send the rows uncompressed, so running out of memory here does not
    // lose the image.
    if (!in) return 0;
    for (int y = 0; y < rows; ++y) {
        std::uint8_t* d = in + static_cast<std::size_t>(y) * padded;
        // The rows are copied next to each other because the source rows are raster bytes apart
        // and may have unrelated bytes around the part wanted.
        std::memcpy(d, base + static_cast<std::size_t>(y) * raster + first_byte, row_bytes);
        std::memset(d + row_bytes, 0, padded - row_bytes);
    }
    stream_RLE_state st{};
    s_init_state(&st, &s_RLE_template, nullptr);
    s_RLE_template.set_defaults(&st);
    // No end marker is needed, since the block is preceded by its exact length.
    st.write_eod = 0;
    st.record_length = 0;
    std::uint32_t produced = 0;
    if (s_RLE_template.init(&st) >= 0) {
        // Stream cursors point one byte before the next byte to read or write, and the limit is
        // the last usable byte. Hence the -1 in both and the +1 when the output is counted.
        stream_cursor_read r{in - 1, in + total - 1};
        // The room is the size of the uncompressed rows, so data that would grow makes the filter
        // stop with a full buffer.
        stream_cursor_write w{out - 1, out + room - 1};
        const int status = s_RLE_template.process(&st, &r, &w, true);
        // A full buffer or unconsumed input: not worth compressing.
        if (status == 0 && r.ptr == r.limit) produced = static_cast<std::uint32_t>(w.ptr + 1 - out);
    }
    kq_free_object(mem, in, "pclxl_write_image_data(rows)");
    return produced;
}

}  // namespace

// ---- One ReadImage block ----------------------------------------------------------------

void pclxl_write_image_data(kx_device_pclxl* xdev, const std::uint8_t* base, int first_bit,
                            std::uint32_t raster, std::uint32_t width_bits, int y, int height) {
    // Writes one block of an image already begun, in the first form that works: delta rows,
    // run-length, uncompressed. A form that fails for lack of memory or gain falls through to the
    // next.
    stream* s = kdev_vector_stream(xdev);
    kq_memory_t* mem = xdev->memory;
    const std::uint32_t row_bytes = (width_bits + 7) / 8;
    // The bits below a byte boundary are dropped here, so first_bit must be a multiple of 8; the
    // callers send other positions to the default drawing.
    const int first_byte = first_bit >> 3;

    // A block of one row takes the run-length way even in delta mode.
    if (height >= 2 && xdev->CompressMode == eDeltaRowCompression) {
        // Each row: its compressed length (2 bytes, low first), then the
        // mode-3 bytes against the row before.
        const std::uint64_t per_row =
            std::max<std::uint64_t>(row_bytes + (width_bits + 7) / 64 + 3,
                                    2 + kdev_pcl_mode3_worst_case(row_bytes));
        // The worst case for the whole block, so the loop below can append rows without checking
        // for room.
        const std::uint64_t size = per_row * static_cast<std::uint64_t>(height);
        std::uint8_t* buf = nullptr;
        std::uint8_t* prow = nullptr;
        // The allocator takes a 32-bit size, so a larger block skips the delta form and both
        // pointers stay null.
        if (size < 0x7fffffff) {
            buf = static_cast<std::uint8_t*>(kq_alloc_bytes(
                mem, static_cast<std::uint32_t>(size), "pclxl_write_image_data_DeltaRow(buf)"));
            prow = static_cast<std::uint8_t*>(kq_alloc_bytes(
                mem, row_bytes ? row_bytes : 1, "pclxl_write_image_data_DeltaRow(prow)"));
        }
        if (buf && prow) {
            // The first row is compared with a row of zeros, the starting point the printer uses
            // too.
            std::memset(prow, 0, row_bytes);
            std::uint32_t n = 0;
            for (int i = 0; i < height; ++i) {
                const std::uint8_t* row = base + static_cast<std::size_t>(i) * raster + first_byte;
                // The two bytes left free in front are for the length, known after compressing.
                // The loop itself does not copy the row into prow; it relies on the call leaving
                // the current row there for the next pass.
                const int count = kdev_pcl_mode3compress(static_cast<int>(row_bytes), row, prow,
                                                         buf + n + 2);
                buf[n] = static_cast<std::uint8_t>(count);
                buf[n + 1] = static_cast<std::uint8_t>(count >> 8);
                n += 2 + static_cast<std::uint32_t>(count);
            }
            // Writing starts here, after both allocations and the compression, so the paths that
            // give up above have put nothing into the stream.
            px_put_usa(s, static_cast<unsigned>(y), pxaStartLine);
            px_put_usa(s, static_cast<unsigned>(height), pxaBlockHeight);
            px_put_uba(s, eDeltaRowCompression, pxaCompressMode);
            spputc(s, pxtReadImage);
            // The length covers the two-byte row lengths as well as the compressed data.
            px_put_data_length(s, n);
            px_put_bytes(s, buf, n);
            kq_free_object(mem, buf, "pclxl_write_image_data_DeltaRow(buf)");
            kq_free_object(mem, prow, "pclxl_write_image_data_DeltaRow(prow)");
            return;
        }
        // One of the two allocations may have succeeded; it is released before the block is tried
        // in the next form.
        if (buf) kq_free_object(mem, buf, "pclxl_write_image_data_DeltaRow(buf)");
        if (prow) kq_free_object(mem, prow, "pclxl_write_image_data_DeltaRow(prow)");
    }

    // These two attributes are common to both remaining forms and go out first; the compression
    // attribute waits until the run-length attempt has been made.
    px_put_usa(s, static_cast<unsigned>(y), pxaStartLine);
    px_put_usa(s, static_cast<unsigned>(height), pxaBlockHeight);
    // Rows are padded to a multiple of 4 bytes: 13 one-bit samples take 2 bytes and are sent as 4.
    const std::uint32_t padded = (row_bytes + 3) & ~3u;
    const std::uint64_t total = std::uint64_t{padded} * static_cast<std::uint64_t>(height);
    // Blocks of fewer than 8 bytes are not worth a compression attempt; the upper limit keeps the
    // size within the 32-bit allocation.
    if (total >= 8 && total < 0x7fffffff) {
        const auto n = static_cast<std::uint32_t>(total);
        auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, n, "pclxl_write_image_data"));
        if (buf) {
            const std::uint32_t compressed =
                pclxl_rle_rows(mem, base, first_byte, raster, row_bytes, padded, height, buf, n);
            if (compressed > 0) {
                px_put_uba(s, eRLECompression, pxaCompressMode);
                spputc(s, pxtReadImage);
                px_put_data_length(s, compressed);
                px_put_bytes(s, buf, compressed);
                kq_free_object(mem, buf, "pclxl_write_image_data");
                return;
            }
            kq_free_object(mem, buf, "pclxl_write_image_data");
        }
    }
    px_put_uba(s, eNoCompression, pxaCompressMode);
    spputc(s, pxtReadImage);
    // The announced length includes the padding, so the loop below must write exactly padded bytes
    // per row.
    px_put_data_length(s, static_cast<std::uint32_t>(total));
    // The padding is at most 3 bytes, so four zeros are enough.
    static constexpr std::uint8_t zeros[4] = {0, 0, 0, 0};
    for (int i = 0; i < height; ++i) {
        px_put_bytes(s, base + static_cast<std::size_t>(i) * raster + first_byte, row_bytes);
        px_put_bytes(s, zeros, padded - row_bytes);
    }
}

// ---- Sampled images ------------------------------------------------------------------------

namespace {

// Declared ahead because the procedure table names both functions before their definitions.
int pclxl_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes,
                           int height, int* rows_used);
int pclxl_image_end_image(kx_image_enum_common_t* info, int draw_last);

// The angle is a signed 16-bit value, low byte first: -90 goes out as A6 FF. Turns add up on the
// printer, so a turn is undone by sending the opposite angle.
void pclxl_put_page_rotation(stream* s, int angle) {
    spputc(s, pxt_sint16);
    spputc(s, static_cast<std::uint8_t>(angle));
    spputc(s, static_cast<std::uint8_t>(angle >> 8));
    px_put_ac(s, pxaPageAngle, pxtSetPageRotation);
}

// The buffered rows as one image.
int pclxl_image_write_rows(pclxl_image_enum_t* pie) {
    auto* xdev = pclxl_img_xdev(pie->device);
    // The buffer holds the image rows from y up to, but not including, rows_done.
    const int rows = pie->rows_done - pie->y;
    if (rows <= 0) return 0;
    const kq_matrix& m = pie->mat;
    // The matrix gives device coordinates; dividing by the output scale turns them into the units
    // written to the page.
    const double xs = xdev->output_scale.x, ys = xdev->output_scale.y;
    // Rounded to the nearest pixel boundary, also on a turned page, where
    // the coordinates are negative (truncating them would move the image by
    // a pixel).
    auto X = [&](double v) { return static_cast<int>(std::floor((v * m.xx + m.tx + 0.5) / xs)); };
    auto Y = [&](double v) { return static_cast<int>(std::floor((v * m.yy + m.ty + 0.5) / ys)); };
    const int x0 = X(0), y0 = Y(pie->y);
    // The size is the difference of two rounded edges, not a rounded size. A block ending at row
    // 166 and the next one starting there compute the same edge, so neither a gap nor an overlap
    // appears between them.
    const int dw = X(pie->width) - x0, dh = Y(pie->rows_done) - y0;
    // Rows that round to no height or width leave no mark, for instance one row scaled to a
    // fraction of a pixel within the same unit.
    if (dw <= 0 || dh <= 0) return 0;
    // The cursor is placed in the coordinates of the turned page, because mat was adjusted when
    // the page was rotated.
    pclxl_set_cursor(xdev, x0, y0);
    stream* s = kdev_vector_stream(xdev);
    std::uint32_t row_bytes = pie->row_size;
    if (pie->bits_per_pixel == 24) {
        px_put_ub(s, e8Bit);
        px_put_bytes(s, pclxl_direct_header, sizeof pclxl_direct_header);
        if (xdev->color_info.num_components == 1) {
            // Gray from the red, green and blue of each pixel, rows packed.
            std::uint8_t* out = pie->buffer;
            for (int r = 0; r < rows; ++r) {
                const std::uint8_t* in = pie->buffer + static_cast<std::size_t>(r) * pie->row_size;
                // The weights add up to 100 and the 50 rounds to nearest: white gives 25550 / 100
                // = 255, pure red 7700 / 100 = 77.
                for (int i = 0; i < pie->width; ++i, in += 3)
                    *out++ = static_cast<std::uint8_t>((30 * in[0] + 59 * in[1] + 11 * in[2] + 50) /
                                                       100);
            }
            // Gray rows are one byte per pixel and packed, so this value also replaces the row
            // distance below.
            row_bytes = static_cast<std::uint32_t>(pie->width);
        }
    } else {
        px_put_ub(s, pclxl_color_depth(pie->bits_per_pixel));
        px_put_bytes(s, pclxl_indexed_header, sizeof pclxl_indexed_header);
    }
    pclxl_put_begin_image(s, pie->width, rows, dw, dh);
    // The start line is 0 because a buffer is sent as an image of its own, not as a further block
    // of the previous one.
    pclxl_write_image_data(xdev, pie->buffer, 0, row_bytes, row_bytes * 8, 0, rows);
    spputc(s, pxtEndImage);
    return 0;
}

}  // namespace

// Handed to kdev_vector_begin_image, so that the rows and the end of an accepted image arrive at
// the two functions here.
const kx_image_procs_table pclxl_image_enum_procs = {pclxl_image_plane_data,
                                                     pclxl_image_end_image, nullptr, nullptr};

// Decides whether an image can be written directly, then prepares page rotation, raster operation
// and palette and returns an enumerator that collects rows. Checks that fail early cost nothing; a
// failure after the page was turned has to be undone before the default code takes over. The row
// buffer belongs to the enumerator until pclxl_image_end_image frees it.
int pclxl_begin_image(kx_device* dev, const kq_imager_state* pis, const kq_image1_t* pim,
                      kq_image_format_t format, const kq_int_rect* prect,
                      const kx_device_color* pdcolor, const clip_path* pcpath,
                      kq_memory_t* memory, kx_image_enum_common_t** pinfo) {
    kx_device_pclxl* xdev = pclxl_img_xdev(dev);
    // The default code draws with direct colours, so the palette of an earlier image has to be
    // replaced by the device's plain colour space first.
    const auto use_default = [&] {
        pclxl_set_color_space(xdev, pclxl_device_space(xdev));
        return kx_default_begin_image(dev, pis, pim, format, prect, pdcolor, pcpath, memory,
                                      pinfo);
    };
    const kq_color_space* pcs = pim->ImageMask ? nullptr : pim->ColorSpace;
    int num_components = 1;
    int bits_per_pixel = 1;
    if (!pim->ImageMask) {
        if (!pcs) return use_default();
        num_components = kq_color_space_num_components(pcs);
        // All components of a pixel together: 8-bit RGB gives 24, one-bit CMYK gives 4.
        bits_per_pixel = pim->BitsPerComponent * num_components;
    }
    // Upright or a quarter turn, never mirrored or skewed.
    kq_matrix inverse, m;
    // The product maps image samples to device pixels. An image matrix without an inverse cannot
    // be handled here.
    if (kq_matrix_invert(&pim->ImageMatrix, &inverse) < 0 ||
        kq_matrix_multiply(&inverse, &static_cast<const kq_matrix&>(pis->ctm), &m) < 0)
        return use_default();
    // Equal signs of xx and yy mean upright or turned by 180 degrees; opposite signs would be a
    // mirror image. The zero tests are exact, so even a slight skew goes to the default code.
    const bool upright = m.xx * m.yy > 0 && m.xy == 0 && m.yx == 0;
    const bool quarter = m.xx == 0 && m.yy == 0 && m.xy * m.yx < 0;
    if (!upright && !quarter) return use_default();
    if (pim->ImageMask) {
        // The mask is painted by one brush colour and one raster operation, which needs a pure
        // colour.
        if (!pdcolor || !color_is_pure(pdcolor) || pim->combine_with_color) return use_default();
    } else {
        // For an indexed space the base space decides, so an indexed image over ICC or Separation
        // colours is refused like a direct one.
        const kq_color_space* judged = pcs;
        if (kq_color_space_get_index(pcs) == kq_color_space_index_Indexed) {
            if (pcs->params.indexed.use_proc || !pcs->base_space) return use_default();
            judged = pcs->base_space;
        }
        const int index = kq_color_space_get_index(judged);
        if (index == kq_color_space_index_Separation || index == kq_color_space_index_Pattern ||
            index == kq_color_space_index_ICC)
            return use_default();
        // Two-bit gray, 12-bit RGB and 32-bit CMYK, for example, end here.
        if (bits_per_pixel != 1 && bits_per_pixel != 4 && bits_per_pixel != 8 &&
            bits_per_pixel != 24)
            return use_default();
    }
    if (format != kq_image_format_chunky || pim->Interpolate || prect) return use_default();
    // An image without rows or columns is left to the default code.
    if (pim->Width <= 0 || pim->Height <= 0) return use_default();
    // Rounded up to whole bytes and computed in 64 bits, since the width times the depth can
    // exceed 32.
    const std::uint64_t row_size =
        (static_cast<std::uint64_t>(bits_per_pixel) * static_cast<std::uint64_t>(pim->Width) + 7) /
        8;
    // Together with the capacity below this keeps the buffer size within 32 bits: at most the
    // larger of 500000 bytes and one row.
    if (row_size > pclxl_row_buffer_limit * 64ull) return use_default();

    // A 24-bit image 1000 pixels wide has 3000-byte rows, so 166 of them fit. A 600000-byte row
    // would give 0 and is raised to 1. row_size is at least 1 here, as empty images were sent away
    // above.
    const std::uint64_t capacity = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(static_cast<std::uint64_t>(pim->Height),
                                   pclxl_row_buffer_limit / row_size));
    auto* pie = kq_alloc_struct_object<pclxl_image_enum_t>(memory, &st_pclxl_image_enum,
                                                            "pclxl_begin_image");
    auto* buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(
        memory, static_cast<std::uint32_t>(capacity * row_size), "pclxl_begin_image(rows)"));
    // Both are tried before the check, so either one may have to be given back. Lack of memory is
    // no error: the default code draws the image.
    if (!pie || !buffer) {
        if (buffer) kq_free_object(memory, buffer, "pclxl_begin_image(rows)");
        if (pie) kq_free_object(memory, pie, "pclxl_begin_image");
        return use_default();
    }
    // The local variable owns the buffer until the base has accepted the image.
    pie->buffer = nullptr;
    int code = kdev_vector_begin_image(xdev, pis, pim, format, prect, pdcolor, pcpath, memory,
                                       &pclxl_image_enum_procs, pie);
    if (code < 0) {
        // The base may have started a second enumerator before it failed; it is ended without
        // drawing, then both allocations go and the error is returned as it is.
        if (pie->extent_enum) kx_image_end(pie->extent_enum, 0);
        kq_free_object(memory, buffer, "pclxl_begin_image(rows)");
        kq_free_object(memory, pie, "pclxl_begin_image");
        return code;
    }
    pie->buffer = buffer;
    pie->rows_in_buffer = static_cast<int>(capacity);
    pie->y = 0;
    pie->row_size = static_cast<std::uint32_t>(row_size);
    pie->bits_per_pixel = bits_per_pixel;

    // Turn the page so that the image is upright on it.
    stream* s = kdev_vector_stream(xdev);
    // A turn by 180 degrees negates both axes, so flipping the signs makes the scales positive on
    // the rotated page.
    if (upright && m.xx < 0) {
        m.xx = -m.xx;
        m.yy = -m.yy;
        m.tx = -m.tx;
        m.ty = -m.ty;
        pclxl_put_page_rotation(s, 180);
        // Remembers the turn for the undo: 2 for 180 degrees, 1 for 90, -1 for -90, 0 for none.
        xdev->state_rotated = 2;
    } else if (quarter) {
        kq_matrix t = m;
        // The products of the off-diagonal terms are negative, so either branch gives positive
        // scales: xy = 2 and yx = -3 become xx = 2 and yy = 3 here, with the translation exchanged
        // to match.
        if (m.xy > 0) {
            t.xx = m.xy;
            t.yy = -m.yx;
            t.tx = m.ty;
            t.ty = -m.tx;
            pclxl_put_page_rotation(s, -90);
            xdev->state_rotated = -1;
        } else {
            // The other quarter turn, with the signs reversed: xy = -2 and yx = 3 again give xx =
            // 2 and yy = 3.
            t.xx = -m.xy;
            t.yy = m.yx;
            t.tx = -m.ty;
            t.ty = m.tx;
            pclxl_put_page_rotation(s, 90);
            xdev->state_rotated = 1;
        }
        t.xy = t.yx = 0;
        m = t;
    }
    // Stored after the turn, so that the row writer needs positive scales and nothing about
    // rotation.
    pie->mat = m;

    const kq_logical_operation current = pis->log_op;
    if (pim->ImageMask) {
        code = kdev_vector_update_fill_color(xdev, pis, pdcolor);
        if (code >= 0)
            code = kdev_vector_update_log_op(
                xdev, pclxl_mask_lop(dev, pdcolor->colors.pure.color, current));
        if (code >= 0)
            pclxl_set_color_palette(xdev, eGray,
                                    pim->Decode[0] == 0 ? pclxl_mask_palette_black_0
                                                        : pclxl_mask_palette_white_0,
                                    2);
    } else {
        // Without combining, the texture must not affect the image. The upper four bits are the
        // results for texture 1, and copying the lower four there removes the dependence: 0xFC
        // becomes 0xCC, a plain source copy.
        const kq_logical_operation lop =
            pim->combine_with_color ? current : (current & ~0xF0u) | ((current & 0x0Fu) << 4);
        code = kdev_vector_update_log_op(xdev, lop);
        if (code >= 0 && bits_per_pixel <= 8) {
            const int bpc = bits_per_pixel / num_components;
            // One palette entry per possible pixel value, all components included, so one-bit CMYK
            // needs 16 entries.
            const int entries = 1 << bits_per_pixel;
            const int comps = xdev->color_info.num_components == 1 ? 1 : 3;
            // Room for the largest case, 8 bits per pixel with three bytes per entry.
            std::uint8_t palette[3 * 256];
            const int mask = (1 << bpc) - 1;
            for (int i = 0; i < entries && code >= 0; ++i) {
                kq_client_color cc{};
                for (int j = 0; j < num_components; ++j) {
                    // The first component sits in the highest bits: for one-bit CMYK, pixel 10
                    // (binary 1010) gives 1, 0, 1, 0.
                    const int bits = (i >> ((num_components - 1 - j) * bpc)) & mask;
                    // Maps the sample linearly onto its Decode range: a 4-bit sample of 5 with
                    // Decode 0 to 1 gives 5 / 15, about 0.33.
                    cc.paint.values[j] =
                        pim->Decode[2 * j] +
                        static_cast<float>(bits) * (pim->Decode[2 * j + 1] - pim->Decode[2 * j]) /
                            static_cast<float>(mask);
                }
                kx_device_color dc{};
                // The palette holds final device colours, so colour conversion happens once per
                // entry and the samples are sent unchanged.
                code = pcs->type->remap_color(&cc, pcs, &dc, pis, dev, 1);
                if (code < 0) break;
                if (!color_is_pure(&dc)) {
                    // A halftoned colour has no single palette value. The negative code ends the
                    // loop and leads to the cleanup below.
                    code = pclxl_not_pure;   // drawn by the default code below
                    break;
                }
                const kx_color_index c = dc.colors.pure.color;
                if (comps == 1) {
                    palette[i] = static_cast<std::uint8_t>(c);
                } else {
                    palette[3 * i] = static_cast<std::uint8_t>(c >> 16);
                    palette[3 * i + 1] = static_cast<std::uint8_t>(c >> 8);
                    palette[3 * i + 2] = static_cast<std::uint8_t>(c);
                }
            }
            if (code >= 0)
                pclxl_set_color_palette(xdev, comps == 1 ? eGray : eRGB, palette, entries * comps);
        } else if (code >= 0) {
            // 24-bit samples carry their colour themselves and need the plain space without a
            // palette.
            pclxl_set_color_space(xdev, pclxl_device_space(xdev));
        }
    }
    if (code < 0) {
        // The buffer is freed here, so the enumerator must not keep a pointer to it.
        pie->buffer = nullptr;
        kq_free_object(memory, buffer, "pclxl_begin_image(rows)");
        // Undo the turn before the default code draws.
        const int turned = xdev->state_rotated;
        if (turned) {
            // The opposite of the angle sent before; otherwise the default code, which knows
            // nothing of the turn, would draw on a rotated page.
            pclxl_put_page_rotation(s, turned == 2 ? -180 : turned == 1 ? -90 : 90);
            xdev->state_rotated = 0;
        }
        // Ends the enumerator without drawing; pie is not used after this. The image then starts
        // afresh in the default code.
        kdev_vector_end_image(xdev, pie, 0, kx_no_color_index);
        return use_default();
    }
    *pinfo = pie;
    return 0;
}

namespace {

// Copies incoming rows into the buffer and sends it when a further row finds it full. Returns 1
// once the image has its full height, 0 while rows are outstanding.
int pclxl_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes,
                           int height, int* rows_used) {
    auto* pie = static_cast<pclxl_image_enum_t*>(info);
    const kx_image_plane& pl = planes[0];
    const std::int64_t first_bit = static_cast<std::int64_t>(pl.data_x) * pie->plane_bits[0];
    // Rows are copied as whole bytes without shifting, so they must start on a byte boundary and
    // have the width and size fixed at the beginning.
    if (first_bit % 8 != 0 || pie->plane_bits[0] * pie->width != pie->row_bits ||
        static_cast<std::uint32_t>((pie->row_bits + 7) / 8) != pie->row_size)
        return_error(kq_error_rangecheck);
    // The second enumerator of the base, when present, sees the same rows; its own row count is
    // not needed.
    if (pie->extent_enum) {
        int used = 0;
        const int code = kx_image_plane_data_rows(pie->extent_enum, planes, height, &used);
        if (code < 0) return code;
    }
    // Rows beyond the height of the image are ignored, and the count does not go below zero.
    const int rows = std::max(0, std::min(height, pie->height - pie->rows_done));
    const std::uint8_t* src = pl.data + first_bit / 8;
    for (int i = 0; i < rows; ++i) {
        // Tested before a row is stored, so the last rows stay in the buffer for the end of the
        // image. With 400 rows and room for 166, two blocks are sent from here and 68 rows remain.
        if (pie->rows_done - pie->y >= pie->rows_in_buffer) {
            const int code = pclxl_image_write_rows(pie);
            if (code < 0) return code;
            // Marks the buffer as empty; the next row is stored at its beginning.
            pie->y = pie->rows_done;
        }
        std::memcpy(pie->buffer + static_cast<std::size_t>(pie->rows_done - pie->y) * pie->row_size,
                    src + static_cast<std::size_t>(i) * pl.raster, pie->row_size);
        ++pie->rows_done;
    }
    *rows_used = rows;
    return pie->rows_done >= pie->height ? 1 : 0;
}

int pclxl_image_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* pie = static_cast<pclxl_image_enum_t*>(info);
    auto* xdev = pclxl_img_xdev(pie->device);
    int code = 0;
    // Writes the rows still collected. This has to precede the turn back, since their coordinates
    // belong to the rotated page.
    if (draw_last) code = pclxl_image_write_rows(pie);
    // Undone even when the last rows are not drawn, or everything after the image would be turned.
    if (xdev->state_rotated) {
        stream* s = kdev_vector_stream(xdev);
        const int turned = xdev->state_rotated;
        pclxl_put_page_rotation(s, turned == 2 ? -180 : turned == 1 ? -90 : 90);
        xdev->state_rotated = 0;
    }
    // Freed before the base ends the enumerator, as pie->memory is needed for it.
    if (pie->buffer) kq_free_object(pie->memory, pie->buffer, "pclxl_begin_image(rows)");
    pie->buffer = nullptr;
    const int end = kdev_vector_end_image(xdev, pie, draw_last, kx_no_color_index);
    // An error from writing the rows came first and takes precedence over one from the base.
    return code < 0 ? code : (end < 0 ? end : code);
}

}  // namespace

// ---- Masks and bitmaps ------------------------------------------------------------------

namespace {

// The copy clipped to the page (a move down drops the bitmap id).  false
// when nothing is left.
bool pclxl_fit(const kx_device* dev, const std::uint8_t*& data, int& data_x, int raster,
               kx_bitmap_id& id, int& x, int& y, int& w, int& h) {
    // x = -3 skips three source columns and makes the copy three narrower. x is used twice before
    // it is set to 0, so the order matters.
    if (x < 0) {
        data_x -= x;
        w += x;
        x = 0;
    }
    if (y < 0) {
        // y is negative, so this moves the data forward by the rows above the page: two rows for y
        // = -2.
        data -= static_cast<std::ptrdiff_t>(y) * raster;
        h += y;
        y = 0;
        // The data no longer starts with the bitmap's first row, so a character cached under this
        // id would be the wrong one. A cut on the left is visible as data_x instead, which the
        // callers test.
        id = kx_no_bitmap_id;
    }
    if (w > dev->width - x) w = dev->width - x;
    if (h > dev->height - y) h = dev->height - y;
    // The cuts above can make the size negative when the copy lies outside the page.
    return w > 0 && h > 0;
}

// A 1-bit image of w x h pixels at the cursor.
void pclxl_put_1bit_image(kx_device_pclxl* xdev, const std::uint8_t* data, int data_x, int raster,
                          int w, int h) {
    // The caller has to set cursor, raster operation and two-entry palette beforehand. Source and
    // destination size are equal, one sample per page unit.
    stream* s = kdev_vector_stream(xdev);
    px_put_bytes(s, pclxl_1bit_indexed_header, sizeof pclxl_1bit_indexed_header);
    pclxl_put_begin_image(s, w, h, w, h);
    pclxl_write_image_data(xdev, data, data_x, static_cast<std::uint32_t>(raster),
                           static_cast<std::uint32_t>(w), 0, h);
    spputc(s, pxtEndImage);
}

}  // namespace

int pclxl_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                    int depth, kq_logical_operation lop, const clip_path* pcpath) {
    kx_device_pclxl* xdev = pclxl_img_xdev(dev);
    // Nothing on the page is a success. Otherwise the arguments are changed in place, so the
    // default code below receives the clipped copy too.
    if (!pclxl_fit(dev, data, data_x, raster, id, x, y, w, h)) return 0;
    // Bits that do not start on a byte boundary would need shifting, and the image writer cannot
    // do that; these cases and the one-pixel-wide or high ones go to the default code.
    if ((data_x & 7) != 0 || !color_is_pure(pdcolor) || depth > 1 || w == 1 || h == 1)
        return kx_default_fill_mask(dev, data, data_x, raster, id, x, y, w, h, pdcolor, depth,
                                    lop, pcpath);
    int code = kdev_vector_update_clip_path(xdev, pcpath);
    if (code < 0) return code;
    if (kdev_vector_update_fill_color(xdev, nullptr, pdcolor) < 0) return 0;
    pclxl_set_cursor(xdev, x, y);
    // A bitmap with an id that is used from its first column can be sent as a character, painted
    // with the brush under the caller's own raster operation. When that is not possible, the code
    // goes on to write an image.
    if (id != kx_no_bitmap_id && data_x == 0) {
        code = kdev_vector_update_log_op(xdev, lop);
        if (code < 0) return 0;
        if (pclxl_copy_text_char(xdev, data, raster, id, w, h) >= 0) return 0;
    }
    // Replaces the operation set for the character attempt: an image needs one that paints its
    // black pixels and leaves the white ones.
    code = kdev_vector_update_log_op(xdev, pclxl_mask_lop(dev, pdcolor->colors.pure.color, lop));
    if (code < 0) return 0;
    pclxl_set_color_palette(xdev, eGray, pclxl_mask_palette_white_0, 2);
    pclxl_put_1bit_image(xdev, data, data_x, raster, w, h);
    return 0;
}

int pclxl_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                    kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                    kx_color_index one) {
    kx_device_pclxl* xdev = pclxl_img_xdev(dev);
    if (!pclxl_fit(dev, data, data_x, raster, id, x, y, w, h)) return 0;
    int code = kdev_vector_update_clip_path(xdev, nullptr);
    if (code < 0) return code;
    if ((data_x & 7) != 0 || w == 1 || h == 1)
        return kx_default_copy_mono(dev, data, data_x, raster, id, x, y, w, h, zero, one);
    pclxl_set_cursor(xdev, x, y);
    // A transparent background with a coloured foreground is what a character looks like. The
    // brush takes the foreground colour, and 0xF0 in the operation stands for the texture alone.
    if (id != kx_no_bitmap_id && zero == kx_no_color_index && one != kx_no_color_index &&
        data_x == 0) {
        code = kdev_vector_update_log_op(xdev, 0x2F0);
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, one);
        if (code >= 0) code = kdev_vector_update_fill_color(xdev, nullptr, &dc);
        if (code >= 0 && pclxl_copy_text_char(xdev, data, raster, id, w, h) >= 0) return 0;
    }
    const kx_color_index white = pclxl_white(dev);
    kq_logical_operation lop;
    kx_color_index c0, c1;
    // A transparent colour is replaced by one that has no effect under the chosen operation. c0
    // and c1 become the palette entries for bits 0 and 1.
    if (zero == kx_no_color_index) {
        if (one == kx_no_color_index) return 0;
        if (one == white) {
            // 0xEE is source or destination: black leaves the page as it is and white sets it to
            // white.
            lop = 0xEE, c0 = 0, c1 = white;
        } else if (one == 0) {
            // 0x88 is source and destination: white leaves the page as it is and black sets it to
            // black.
            lop = 0x88, c0 = white, c1 = 0;
        } else {
            // A source copy in which white source pixels are transparent, so white can stand for
            // the missing colour.
            lop = 0x1CC, c0 = white, c1 = one;
        }
    } else if (one != kx_no_color_index) {
        // Both colours are opaque, so this is a plain source copy.
        lop = 0xCC, c0 = zero, c1 = one;
    } else if (zero == white) {
        // From here on bit 1 is the transparent one; the three cases mirror those above with the
        // entries exchanged.
        lop = 0xEE, c0 = white, c1 = 0;
    } else if (zero == 0) {
        lop = 0x88, c0 = 0, c1 = white;
    } else {
        lop = 0x1CC, c0 = zero, c1 = white;
    }
    if (kdev_vector_update_log_op(xdev, lop) < 0) return 0;
    // Equal red, green and blue bytes allow the palette to be sent with one gray byte per entry
    // instead of three.
    auto is_gray = [](kx_color_index c) {
        return ((c >> 16) & 0xff) == ((c >> 8) & 0xff) && ((c >> 8) & 0xff) == (c & 0xff);
    };
    if (xdev->color_info.num_components == 1 || (is_gray(c0) && is_gray(c1))) {
        // On a gray device the index is the gray value; for an RGB gray the low byte equals the
        // other two.
        const std::uint8_t palette[2] = {static_cast<std::uint8_t>(c0),
                                         static_cast<std::uint8_t>(c1)};
        pclxl_set_color_palette(xdev, eGray, palette, 2);
    } else {
        const std::uint8_t palette[6] = {
            static_cast<std::uint8_t>(c0 >> 16), static_cast<std::uint8_t>(c0 >> 8),
            static_cast<std::uint8_t>(c0),       static_cast<std::uint8_t>(c1 >> 16),
            static_cast<std::uint8_t>(c1 >> 8),  static_cast<std::uint8_t>(c1)};
        pclxl_set_color_palette(xdev, eRGB, palette, 6);
    }
    pclxl_put_1bit_image(xdev, data, data_x, raster, w, h);
    return 0;
}

int pclxl_copy_color(kx_device* dev, const std::uint8_t* data, int source_x, int raster,
                     kx_bitmap_id id, int x, int y, int w, int h) {
    kx_device_pclxl* xdev = pclxl_img_xdev(dev);
    if (!pclxl_fit(dev, data, source_x, raster, id, x, y, w, h)) return 0;
    // Set even if the default code takes over below: this copy carries no clip path of its own, so
    // an earlier one must not remain in force.
    int code = kdev_vector_update_clip_path(xdev, nullptr);
    if (code < 0) return code;
    const int depth = dev->color_info.depth;
    if (dev->color_info.num_components == 3) pclxl_set_color_space(xdev, eRGB);
    // The position in bits, because the image writer takes a bit offset: column 5 at 24 bits is
    // bit 120, byte 15.
    const std::int64_t first_bit = static_cast<std::int64_t>(source_x) * depth;
    if (first_bit % 8 != 0 || w == 1 || h == 1)
        return kx_default_copy_color(dev, data, source_x, raster, id, x, y, w, h);
    // 0xCC copies the source, so an operation left from earlier drawing does not mix into the
    // pixels.
    if (kdev_vector_update_log_op(xdev, 0xCC) < 0) return 0;
    pclxl_set_cursor(xdev, x, y);
    stream* s = kdev_vector_stream(xdev);
    // The depth written is per component: 24 bits in three components are 8.
    px_put_ub(s, pclxl_color_depth(depth / dev->color_info.num_components));
    px_put_bytes(s, pclxl_direct_header, sizeof pclxl_direct_header);
    pclxl_put_begin_image(s, w, h, w, h);
    pclxl_write_image_data(xdev, data, static_cast<int>(first_bit),
                           static_cast<std::uint32_t>(raster),
                           static_cast<std::uint32_t>(w) * static_cast<std::uint32_t>(depth), 0, h);
    spputc(s, pxtEndImage);
    return 0;
}

}  // namespace corvane
