// Bitmaps reaching the PDF writer: copy_mono (a 1-bit bitmap in two
// colours, either of which may be transparent), copy_color (pixels of the
// device's format), fill_mask (a 1-bit mask painted in a drawing colour)
// and strip_tile_rectangle (a rectangle filled with a repeated tile).  Each
// becomes an image: an XObject or an inline image placed by its matrix, an
// image mask painted in the fill colour, a glyph of the bitmap font while
// the text code shows one, or a tiling pattern whose cell holds the tile.
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_image_writer.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/devices/psdf/psdf_image.h"
#include "base/pattern/pattern_dc.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// The distiller layer chooses filters by its own CompatibilityLevel.
void pdf_copy_compatibility(kx_device_pdf* pdev) {
    // The cast picks the base class's field of the same name; without it the line would assign the
    // field to itself. It is called before the filters are set up, so that they follow the level
    // now in force.
    static_cast<kx_device_psdf*>(pdev)->CompatibilityLevel = pdev->CompatibilityLevel;
}

// Writes a glyph bitmap as a glyph procedure of the bitmap font (made once
// per bitmap id) and shows it.
int pdf_copy_mono_glyph(kx_device_pdf* pdev, const std::uint8_t* base, int raster, kx_bitmap_id id,
                        int x, int y, int w, int h, double cx, double cy, double advance) {
    // The advance is stored on the device first, because the width operand of d1 below is taken
    // from char_width.
    pdev->char_width = advance;
    kq_image1_t image;
    pdf_char_proc_t* pcp = nullptr;
    // A bitmap id met before already has its procedure. Then only the placement is worked out,
    // from the offsets kept in the procedure, and no image is written.
    auto* pres = reinterpret_cast<pdf_char_proc_t*>(pdf_find_resource_by_kq_id(pdev, rt_char_proc, id));
    if (pres) {
        pcp = pres;
        kq_image_t_init_mask_adjust(&image, false, true);
        pdf_make_bitmap_image(&image, x - pdf_charproc_x_offset(pcp),
                              y - pdf_charproc_y_offset(pcp) - h, w, h);
    } else {
        kq_image_t_init_mask_adjust(&image, false, true);
        const int icx = static_cast<int>(cx), icy = static_cast<int>(cy);
        // The offsets say where the bitmap lies relative to the text position. With cx = 100 and x
        // = 103 the offset is 3 and the image is placed at 100; a later show at x = 203 takes the
        // 3 off again and is placed at 200. Both branches thus arrive at the same kind of origin.
        const int x_offset = x - icx, y_offset = y - icy;
        pdf_make_bitmap_image(&image, icx, icy - h, w, h);
        std::int64_t pos = 0;
        int code = pdf_begin_char_proc(pdev, w, h, 0, y_offset, x_offset, id, &pcp, &pos);
        if (code < 0) return code;
        stream* s = pdev->output_stream;
        pprintg1(s, "%g ", psdf_round(pdev->char_width, 100, 10));
        // The box has y growing upward, so y_offset changes its sign. For h = 20 and y_offset =
        // -20 it runs from 0 to 20, and for x_offset = 3 and w = 12 from 3 to 15 across. The cm on
        // the next line spreads the unit square of the image over this same box.
        pprintd4(s, "0 %d %d %d %d d1\n", x_offset, -y_offset - h, w + x_offset, -y_offset);
        pprintd4(s, "%d 0 0 %d %d %d cm\n", w, h, x_offset, -y_offset - h);
        pdf_image_writer writer;
        pdf_image_writer_init(&writer);
        code = pdf_begin_write_image(pdev, &writer, kx_no_bitmap_id, w, h, nullptr, true);
        if (code < 0) {
            // The image writer is given up before the procedure that contains it. The later
            // failures keep the same order.
            pdf_image_writer_abort(pdev, &writer);
            pdf_abandon_char_proc(pdev);
            return code;
        }
        // The glyph paints its 1-bits: the Decode pair is exchanged and
        // the fax encoder takes the bits as they are.
        std::swap(image.Decode[0], image.Decode[1]);
        code = psdf_CFE_binary(&writer.binary[0], w, h, true);
        if (code >= 0) code = pdf_begin_image_data(pdev, &writer, &image, nullptr, 0);
        if (code >= 0) code = pdf_copy_mask_bits(writer.binary[0].strm, base, 0, raster, w, h, 0);
        if (code >= 0) code = pdf_end_image_binary(pdev, &writer, h);
        if (code < 0) {
            pdf_image_writer_abort(pdev, &writer);
            pdf_abandon_char_proc(pdev);
            return code;
        }
        // The cm above was written without a q, so there is no saved state to restore after the
        // image and the writer must not add anything there.
        writer.end_string = "";
        code = pdf_end_write_image(pdev, &writer);
        if (code == 0) code = kq_error_unregistered;   // a glyph holds no XObject
        if (code < 0) {
            pdf_abandon_char_proc(pdev);
            return code;
        }
        code = pdf_end_char_proc(pdev, &pos);
        if (code < 0) return code;
    }
    // The procedure's own cm already scales by w and h. These factors are taken out of the matrix,
    // which would otherwise enlarge the glyph a second time; the translation stays as it is.
    kq_matrix imat = image.ImageMatrix;
    imat.xx /= static_cast<float>(w);
    imat.yx /= static_cast<float>(w);
    imat.xy /= static_cast<float>(h);
    imat.yy /= static_cast<float>(h);
    return pdf_do_char_image(pdev, pcp, &imat);
}

// The colour components of a colour index, most significant first.
void pdf_index_bytes(const kx_device_pdf* pdev, kx_color_index c, std::uint8_t* out) {
    // Each component is taken as eight bits. With three components 0x112233 is shifted by 16, 8
    // and 0 and gives 0x11, 0x22, 0x33. The caller supplies room for num_components bytes.
    const int n = pdev->color_info.num_components;
    for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(c >> (8 * (n - 1 - i)));
}

}  // namespace

int set_image_color(kx_device_pdf* pdev, kx_color_index c) {
    int code = pdf_set_pure_color(pdev, c, &pdev->written_fill_colour, &pdev->fill_process_used,
                                  &psdf_set_fill_color_commands);
    if (code < 0) return code;
    // Unless stroking has a colour of its own, the stroke colour is set to the same value and its
    // record of what was written is kept in step.
    if (!pdev->stroke_colour_separate)
        code = pdf_set_pure_color(pdev, c, &pdev->written_stroke_colour, &pdev->stroke_process_used,
                                  &psdf_set_stroke_color_commands);
    return code;
}

// Chooses the image kind by the two colours. One transparent colour gives an image mask painted in
// the other, black with white gives a DeviceGray image, and two other colours give a 1-bit Indexed
// image. The variable invert says whether the bits must be turned over on the way out: in a mask
// the 0-bits paint, and in DeviceGray 0 is black, so bits with the opposite sense need 0xff.
int pdf_copy_mono(kx_device_pdf* pdev, const std::uint8_t* base, int sourcex, int raster,
                  kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                  kx_color_index one, const clip_path* pcpath) {
    int code;
    // A clip path is written into the page's content, so the page has to be open in stream state
    // first. When the clip is already in force, the page is not opened here.
    if (pdf_must_put_clip_path(pdev, pcpath)) {
        code = pdf_open_page(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
        code = pdf_put_clip_path(pdev, pcpath);
        if (code < 0) return code;
    }
    if (zero == kx_no_color_index && one == kx_no_color_index) return 0;
    kq_image1_t image;
    kq_color_space* pcs = nullptr;
    std::uint8_t invert = 0;
    if (zero == kx_no_color_index) {
        double cx, cy, advance;
        // The glyph route needs an id, since the procedure is looked up again by it, and a bitmap
        // starting at bit 0, since the glyph code copies from there.
        if (id != kx_no_bitmap_id && sourcex == 0 &&
            pdf_text_glyph_in_progress(pdev, &cx, &cy, &advance)) {
            // The glyph shows in the fill colour.
            code = set_image_color(pdev, one);
            if (code < 0) return code;
            code = pdf_copy_mono_glyph(pdev, base, raster, id, x, y, w, h, cx, cy, advance);
            // A glyph too large for a glyph procedure is drawn as a mask.
            if (code != kq_error_limitcheck) return code;
        }
        code = pdf_open_page(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
        code = set_image_color(pdev, one);
        if (code < 0) return code;
        kq_image_t_init_mask_adjust(&image, false, true);
        // The 1-bits are to be painted, while the mask paints its 0-bits. The opposite case below
        // needs no change.
        invert = 0xff;
    } else if (one == kx_no_color_index) {
        code = pdf_open_page(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
        kq_image_t_init_mask_adjust(&image, false, true);
        code = set_image_color(pdev, zero);
        if (code < 0) return code;
    } else if ((zero == pdev->black_index && one == pdev->white_index) ||
               (zero == pdev->white_index && one == pdev->black_index)) {
        pcs = kq_cspace_new_DeviceGray(pdev->memory);
        if (!pcs) return_error(kq_error_vmerror);
        kq_image_t_init_adjust(&image, pcs, true);
        // With zero as white a 0-bit would come out black in DeviceGray, so the bits are inverted.
        // With zero as black they already fit.
        if (zero == pdev->white_index) invert = 0xff;
    } else {
        kq_color_space* base_space = nullptr;
        const int ncomp = pdev->color_info.num_components;
        code = pdf_cspace_init_Device(pdev->memory, &base_space, ncomp);
        if (code < 0) return code;
        // Two palette entries of ncomp bytes: for three components six bytes, the first three for
        // zero and the last three for one. A bit's value is then directly the index of its colour,
        // so nothing is inverted.
        const auto size = static_cast<std::uint32_t>(2 * ncomp);
        std::uint8_t* palette = kq_alloc_string(pdev->memory, size, "pdf_copy_mono");
        if (!palette) {
            rc_decrement_cs(base_space, "pdf_copy_mono");
            return_error(kq_error_vmerror);
        }
        pdf_index_bytes(pdev, psdf_adjust_color_index(pdev, zero), palette);
        pdf_index_bytes(pdev, psdf_adjust_color_index(pdev, one), palette + ncomp);
        code = kq_cspace_build_Indexed(&pcs, base_space, 2, palette, size, pdev->memory);
        // The local reference to the base space is given up whether or not the Indexed space could
        // be built. The palette is freed here only on failure; after success it is left to the new
        // space.
        rc_decrement_cs(base_space, "pdf_copy_mono");
        if (code < 0) {
            kq_free_string(pdev->memory, palette, size, "pdf_copy_mono");
            return_error(kq_error_vmerror);
        }
        kq_image_t_init_adjust(&image, pcs, true);
        // The Decode pair 0 and 1 maps the one-bit samples to the palette indices 0 and 1.
        image.Decode[0] = 0.0f;
        image.Decode[1] = 1.0f;
    }
    image.BitsPerComponent = 1;
    pdf_make_bitmap_image(&image, x, y, w, h);
    // Rows are padded to whole bytes: w = 10 and h = 4 give 2 * 4 = 8 bytes. The product is formed
    // in 64 bits, so large bitmaps do not overflow an int.
    const bool in_line =
        ((std::int64_t{w} + 7) >> 3) * std::int64_t{h} < pdev->MaxInlineImageSize;
    // The two-colour branches have not opened the page themselves, so it is done here for them.
    code = pdf_open_page(pdev, PDF_IN_STREAM);
    pdf_image_writer writer;
    pdf_image_writer_init(&writer);
    if (code >= 0) {
        // An inline image follows its matrix directly in the page content, so the matrix has to
        // come first. For an XObject the matrix is given to pdf_do_image at the end instead.
        if (in_line) pdf_put_image_matrix(pdev, &image.ImageMatrix, 1.0);
        code = pdf_begin_write_image(pdev, &writer, kx_no_bitmap_id, w, h, nullptr, in_line);
    }
    cos_value_t cs_value;
    const cos_value_t* pcsvalue = nullptr;
    // A mask has no colour space, and pcsvalue then stays null.
    if (code >= 0 && pcs) {
        code = pdf_color_space_named(pdev, &cs_value, nullptr, pcs, &writer.pin->color_spaces,
                                     in_line, nullptr, 0);
        pcsvalue = &cs_value;
    }
    if (code >= 0) {
        pdf_copy_compatibility(pdev);
        code = psdf_setup_image_filters(pdev, &writer.binary[0], &image, nullptr, nullptr, true);
    }
    if (code >= 0) code = pdf_begin_image_data(pdev, &writer, &image, pcsvalue, 0);
    if (code >= 0) code = pdf_copy_mask_bits(writer.binary[0].strm, base, sourcex, raster, w, h, invert);
    if (code >= 0) code = pdf_end_image_binary(pdev, &writer, h);
    if (code >= 0) code = pdf_end_write_image(pdev, &writer);
    // The reference is dropped before the error test so that success and failure both release it.
    // The image must not be asked for its colour space after this.
    if (pcs) rc_decrement_cs(pcs, "pdf_copy_mono");
    if (code < 0) {
        pdf_image_writer_abort(pdev, &writer);
        // An inline image's matrix is waiting for its image.
        if (in_line) stream_puts(pdev->output_stream, "Q\n");
        return code;
    }
    // The value 1 means that the image was written inline and is finished. With 0 it is an
    // XObject, which still has to be drawn on the page.
    if (code == 1) return 0;
    return pdf_do_image(pdev, writer.pres, &image.ImageMatrix, true);
}

int kdev_pdf_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                       kx_color_index one) {
    if (w <= 0 || h <= 0) return 0;
    return pdf_copy_mono(static_cast<kx_device_pdf*>(dev), data, data_x, raster, id, x, y, w, h,
                         zero, one, nullptr);
}

// Writes a mask whose 1-bits paint, so the bits are copied without inversion. A for_pattern of 0
// is an image on the page, a positive value an XObject for a pattern cell and a negative one an
// inline image within the cell. The result is 1 for an inline image, and 0 when piw->pres holds
// the XObject the caller must use.
int pdf_copy_mask_data(kx_device_pdf* pdev, const std::uint8_t* base, int sourcex, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, kq_image1_t* pim,
                       pdf_image_writer* piw, int for_pattern) {
    kq_image_t_init_mask_adjust(pim, true, false);
    pdf_make_bitmap_image(pim, x, y, w, h);
    const std::int64_t nbytes = (std::int64_t{w} * h + 7) / 8;
    bool in_line;
    if (for_pattern) {
        // PDF puts the first row of an image at the top of the unit square, while the cell's y
        // grows upward from tile row 0. The rows are therefore read from the last one back: with
        // raster 2 and h = 4 they start at offsets 6, 4, 2, 0.
        base += static_cast<std::ptrdiff_t>(raster) * (h - 1);
        raster = -raster;
        in_line = for_pattern < 0;
        if (in_line) stream_puts(pdev->output_stream, "q ");
    } else {
        in_line = nbytes < pdev->MaxInlineImageSize;
        pdf_put_image_matrix(pdev, &pim->ImageMatrix, 1.0);
        if (id != kx_no_bitmap_id && !in_line) {
            pdf_resource_t* pres = pdf_find_resource_by_kq_id(pdev, rt_xobject, id);
            // A bitmap already in the file is used again. This return comes before
            // pdf_image_writer_init, so apart from pres the writer is as the caller left it, and
            // callers set it up beforehand.
            if (pres) {
                piw->pres = pres;
                return 0;
            }
        }
    }
    pdf_image_writer_init(piw);
    pdf_copy_compatibility(pdev);
    int code = pdf_begin_write_image(pdev, piw, id, w, h, nullptr, in_line);
    if (code >= 0) code = psdf_setup_lossless_filters(pdev, &piw->binary[0], pim, in_line);
    if (code >= 0) code = pdf_begin_image_data(pdev, piw, pim, nullptr, 0);
    if (code >= 0) code = pdf_copy_mask_bits(piw->binary[0].strm, base, sourcex, raster, w, h, 0);
    if (code >= 0) code = pdf_end_image_binary(pdev, piw, h);
    if (code >= 0) code = pdf_end_write_image(pdev, piw);
    if (code < 0) pdf_image_writer_abort(pdev, piw);
    return code;
}

// The counterpart of pdf_copy_mask_data for pixels in the device's format, with the same results
// of 1 and 0. One byte per component is assumed, so a depth of 24 gives three bytes per pixel and
// a device space of three components.
int pdf_copy_color_data(kx_device_pdf* pdev, const std::uint8_t* base, int sourcex, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h, kq_image1_t* pim,
                        pdf_image_writer* piw, int for_pattern) {
    const int bytes_per_pixel = pdev->color_info.depth / 8;
    kq_color_space* pcs = nullptr;
    int code = pdf_cspace_init_Device(pdev->memory, &pcs, bytes_per_pixel);
    if (code < 0) return code;
    kq_image_t_init(pim, pcs);
    pim->BitsPerComponent = 8;
    pdf_make_bitmap_image(pim, x, y, w, h);
    const std::int64_t nbytes = std::int64_t{bytes_per_pixel} * w * h;
    bool in_line;
    if (for_pattern == 1) {
        base += static_cast<std::ptrdiff_t>(raster) * (h - 1);
        raster = -raster;
        in_line = false;
    } else {
        in_line = nbytes < pdev->MaxInlineImageSize;
        // The converter's images (2) are placed by their matrix too.
        if (for_pattern == 0 || for_pattern == 2) pdf_put_image_matrix(pdev, &pim->ImageMatrix, 1.0);
        if (id != kx_no_bitmap_id && !in_line) {
            pdf_resource_t* pres = pdf_find_resource_by_kq_id(pdev, rt_xobject, id);
            if (pres) {
                // This return skips the release at the end of the function, so the colour space is
                // dropped here.
                rc_decrement_cs(pcs, "pdf_copy_color_data");
                piw->pres = pres;
                return 0;
            }
        }
        if (for_pattern < 0) stream_puts(pdev->output_stream, "q ");
    }
    pdf_image_writer_init(piw);
    pdf_copy_compatibility(pdev);
    code = pdf_begin_write_image(pdev, piw, id, w, h, nullptr, in_line);
    cos_value_t cs_value;
    if (code >= 0)
        code = pdf_color_space_named(pdev, &cs_value, nullptr, pcs, &piw->pin->color_spaces,
                                     in_line, nullptr, 0);
    if (code >= 0) {
        // With for_pattern above 1 and more than 511999 bytes the general image filters are set
        // up; otherwise the filters are lossless. For example, 400 by 427 pixels of three bytes
        // are 512400 bytes and take the first way.
        if (for_pattern > 1 && nbytes > 511999)
            code = psdf_setup_image_filters(pdev, &piw->binary[0], pim, nullptr, nullptr, true);
        else
            code = psdf_setup_lossless_filters(pdev, &piw->binary[0], pim, in_line);
    }
    if (code >= 0) code = pdf_begin_image_data(pdev, piw, pim, &cs_value, 0);
    if (code >= 0)
        code = pdf_copy_color_bits(piw->binary[0].strm, base, sourcex, raster, w, h, bytes_per_pixel);
    if (code >= 0) code = pdf_end_image_binary(pdev, piw, h);
    if (code >= 0) code = pdf_end_write_image(pdev, piw);
    rc_decrement_cs(pcs, "pdf_copy_color_data");
    // The image belongs to the caller and outlives the reference dropped above, so its pointer is
    // cleared.
    pim->ColorSpace = nullptr;
    if (code < 0) {
        pdf_image_writer_abort(pdev, piw);
        // The converter's caller cannot tell whether the matrix was written.
        if (for_pattern == 2) stream_puts(pdev->output_stream, "Q\n");
    }
    return code;
}

int kdev_pdf_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                        kx_bitmap_id id, int x, int y, int w, int h) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    if (w <= 0 || h <= 0) return 0;
    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    // The null path stands for no clip of the caller's own. The page is opened first because this
    // may write to its content.
    code = pdf_put_clip_path(pdev, nullptr);
    if (code < 0) return code;
    kq_image1_t image;
    pdf_image_writer writer;
    pdf_image_writer_init(&writer);
    code = pdf_copy_color_data(pdev, data, data_x, raster, id, x, y, w, h, &image, &writer, 0);
    if (code < 0) {
        // The image's matrix is waiting for its image.
        stream_puts(pdev->output_stream, "Q\n");
        return code;
    }
    if (code == 1) return 0;
    // The matrix was already written by pdf_copy_color_data, so none is passed; giving it again
    // would place the image twice over.
    return pdf_do_image(pdev, writer.pres, nullptr, true);
}

int kdev_pdf_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster,
                       kx_bitmap_id id, int x, int y, int w, int h, const kx_device_color* pdcolor,
                       int depth, kq_logical_operation lop, const clip_path* pcpath) {
    if (w <= 0 || h <= 0) return 0;
    // Alpha masks and colours that are not one device colour are drawn by
    // the library (a pattern colour has no colour index to paint with).
    if (depth > 1 || !color_is_pure(pdcolor))
        return kx_default_fill_mask(dev, data, data_x, raster, id, x, y, w, h, pdcolor, depth, lop,
                                    pcpath);
    // The 0-bits are transparent and the 1-bits take the pure colour, which makes this the mask
    // case of pdf_copy_mono, including its route for glyphs.
    return pdf_copy_mono(static_cast<kx_device_pdf*>(dev), data, data_x, raster, id, x, y, w, h,
                         kx_no_color_index, pdcolor->colors.pure.color, pcpath);
}

// ---- Tiles -------------------------------------------------------------------------------------

int kdev_pdf_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y,
                                  int w, int h, kx_color_index color0, kx_color_index color1,
                                  int px, int py) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    // The repeat size, not the bitmap size, gives the cell: a tile bitmap may hold several repeats
    // side by side, and one of them is enough.
    const int tw = tiles->rep_width, th = tiles->rep_height;
    // With color1 given, the tile is a 1-bit mask painted in that colour. Without it, the tile
    // holds pixels of its own.
    const bool mask = color1 != kx_no_color_index;
    auto fallback = [&]() {
        return kx_default_strip_tile_rectangle(dev, tiles, x, y, w, h, color0, color1, px, py);
    };
    // The id is needed to find the pattern again, and a shifted tile does not repeat as a plain
    // grid. A rectangle smaller than the tile in both directions shows no repeat that would repay
    // a pattern. The sizes are tested for zero here because the phase below divides by them.
    if (tiles->id == kx_no_bitmap_id || tiles->shift != 0 || tiles->rep_shift != 0 ||
        (w < tw && h < th) || color0 != kx_no_color_index || tw == 0 || th == 0)
        return fallback();
    // The tile's phase places the cell: device pixel (x, y) shows tile
    // pixel ((x + px) mod tw, (y + py) mod th).  The pattern is made once
    // per tile and phase.
    const int ppx = ((px % tw) + tw) % tw, ppy = ((py % th) + th) % th;
    // The phase is mixed into the upper half of the id. For ppx = 5 and ppy = 2 the value
    // 0x0005000200000000 is XORed in, and for phase 0 the key is the plain id.
    const std::uint64_t key =
        tiles->id ^ ((std::uint64_t(ppx) << 48) | (std::uint64_t(ppy) << 32));
    cos_value_t cs_value;
    int depth;
    int code;
    if (!mask) {
        code = pdf_cs_Pattern_colored(pdev, &cs_value);
        depth = pdev->color_info.depth;
    } else {
        code = pdf_cs_Pattern_uncolored(pdev, &cs_value);
        depth = 1;
    }
    if (code < 0) return fallback();
    const double xscale = pdev->HWResolution[0] / 72.0, yscale = pdev->HWResolution[1] / 72.0;
    pdf_resource_t* pres = pdf_find_resource_by_kq_id(pdev, rt_pattern, key);
    if (!pres) {
        // The tile's id names the whole bitmap. When the bitmap holds more than one repeat, the
        // cell is just a part of it and must not be stored or found under that id.
        const std::uint64_t image_id =
            tiles->size.x == tw && tiles->size.y == th ? tiles->id : kx_no_bitmap_id;
        const std::int64_t nbytes = ((std::int64_t{depth} * tw + 7) >> 3) * th;
        std::int64_t image_object = 0;
        kq_image1_t image;
        pdf_image_writer writer;
        pdf_image_writer_init(&writer);
        auto copy_data = [&](int for_pattern) {
            return mask ? pdf_copy_mask_data(pdev, tiles->data, 0, static_cast<int>(tiles->raster),
                                             image_id, 0, 0, tw, th, &image, &writer, for_pattern)
                        : pdf_copy_color_data(pdev, tiles->data, 0, static_cast<int>(tiles->raster),
                                              image_id, 0, 0, tw, th, &image, &writer, for_pattern);
        };
        // An image too big to go inline is written as an XObject before the pattern is begun,
        // because one object cannot be written inside another. Up to this point the library can
        // still draw the tile instead.
        if (nbytes >= pdev->MaxInlineImageSize) {
            if (nbytes > 65500) return fallback();
            code = copy_data(1);
            if (code != 0 || !writer.pres) return fallback();
            image_object = pdf_resource_id(writer.pres);
        }
        code = pdf_begin_resource(pdev, rt_pattern, key, &pres);
        if (code < 0) return fallback();
        stream* s = pdev->output_stream;
        pprintd1(s, "/PatternType 1/PaintType %d/TilingType 1/Resources<<\n", mask ? 2 : 1);
        if (image_object)
            pprintld2(s, "/XObject<</R%ld %ld 0 R>>", static_cast<long>(image_object),
                      static_cast<long>(image_object));
        pprints1(s, "/ProcSet[/PDF/Image%s]>>\n", mask ? "B" : "C");
        // The matrix turns the unit cell into one tile in points and moves it back by the phase.
        // At 720 dots per inch xscale is 10, so a tile 16 pixels wide gives 1.6 and ppx = 5 gives
        // -0.5.
        pprintg4(s, "/Matrix[%g 0 0 %g %g %g]", tw / xscale, th / yscale, -ppx / xscale,
                 -ppy / yscale);
        stream_puts(s, "/BBox[0 0 1 1]/XStep 1/YStep 1/Length ");
        if (image_object) {
            char buf[29];
            // The content is put together in a buffer because its length goes out before it. For
            // object 12 the text "/R12 Do\n" has 8 characters, the newline included.
            std::snprintf(buf, sizeof buf, "/R%ld Do\n", static_cast<long>(image_object));
            pprintd1(s, "%d>>stream\n", static_cast<int>(std::strlen(buf)));
            // In PDF/A mode one more newline stands before endstream; it is not part of the stated
            // length.
            pprints1(s, pdev->PDFA ? "%s\nendstream\n" : "%sendstream\n", buf);
            code = pdf_end_resource(pdev, rt_pattern);
            if (code < 0) return code;
        } else {
            // The length of an inline image is known only after it is written. The dictionary
            // therefore refers to a separate object, which receives the measured value once the
            // pattern has been closed.
            const std::int64_t length_id = pdf_obj_ref(pdev);
            pprintld1(s, "%ld 0 R>>stream\n", static_cast<long>(length_id));
            const std::int64_t start = pdf_stell(pdev);
            code = copy_data(-1);
            // A result of 0 would mean that the data became an XObject, which this cell has no
            // resource entry for.
            if (code == 0) return_error(kq_error_unregistered);
            if (code != 1) return code;
            // The end is measured before the newline in front of endstream is written, so that
            // newline is not counted.
            const std::int64_t end = pdf_stell(pdev);
            stream_puts(pdev->output_stream, "\nendstream\n");
            code = pdf_end_resource(pdev, rt_pattern);
            if (code < 0) return code;
            pdf_open_separate(pdev, length_id, rt_none);
            pprintld1(pdev->output_stream, "%ld\n", static_cast<long>(end - start));
            code = pdf_end_separate(pdev, rt_none);
            if (code < 0) return code;
        }
        // The pattern is complete in the file at this point, and the flag records it.
        pres->object->written_flag = 1;
    }
    code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return fallback();
    code = pdf_put_clip_path(pdev, nullptr);
    if (code < 0) return code;
    // The stream is fetched again after the page is opened, because the pattern above was written
    // while the device was outside the page content.
    stream* s = pdev->output_stream;
    // The scale makes one unit a point, and the rectangle below is divided by the same factors. At
    // 720 dots per inch x = 50 is written as 5 and lands on 50 again.
    pprintg2(s, "q %g 0 0 %g 0 0 cm\n", xscale, yscale);
    code = cos_value_write(&cs_value, pdev);
    if (code < 0) return code;
    stream_puts(s, " cs");
    if (mask) {
        // The colour's components in the device's own colour model.
        const int n = pdev->color_info.num_components;
        // The depth is shared equally among the components: 24 bits and three components give 8
        // bits and a maximum of 255, so 0xFF0080 is written as 1, 0 and about 0.502. A device
        // without components ends with the range error instead of a division by zero.
        const int bits = n > 0 ? pdev->color_info.depth / n : 0;
        if (bits < 1 || bits > 16) return_error(kq_error_rangecheck);
        const kx_color_index max = (kx_color_index{1} << bits) - 1;
        for (int i = 0; i < n; ++i) {
            const kx_color_index v = (color1 >> (bits * (n - 1 - i))) & max;
            pprintg1(s, " %g", static_cast<double>(v) / static_cast<double>(max));
        }
    }
    // The operand order is fixed: the components of an uncoloured pattern come before the
    // pattern's name, and a coloured pattern has the name alone.
    pprintld1(s, "/R%ld scn", static_cast<long>(pdf_resource_id(pres)));
    pprintg4(s, " %g %g %g %g re f Q\n", x / xscale, y / yscale, w / xscale, h / yscale);
    // The pattern is used on this page (or in this form).
    pres->where_used |= pdev->used_mask;
    // The content refers to the pattern by name, so the name must also be entered in the resources
    // of the stream being written.
    return pdf_add_resource(pdev, pdev->substream_resources, "/Pattern", pres);
}

}  // namespace corvane
