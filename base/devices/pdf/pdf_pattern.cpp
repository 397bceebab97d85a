// Tiling patterns of the PDF writer.  A pattern colour made from the
// pattern cache's tiles becomes an image XObject (the colour bits, with an
// image mask as /Mask, or the mask alone for uncoloured cells) painted by a
// PatternType 1 stream "/Rn Do" over the unit square; a pattern the library
// accumulated as content through pattern_manage is its own PatternType 1
// stream.  Tile rows are written bottom-up: the device's y axis points up.
#include "base/devices/pdf/pdf_pattern.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/devices/psdf/psdf_image.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_image_writer.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/image/image_types.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/gstate.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Turns pattern colours into PDF Pattern resources by two routes. On the tile route
// pdf_put_colored_pattern or pdf_put_uncolored_pattern looks for a resource under
// pdf_tile_pattern_key; if there is none it writes the cell as an image and lets pdf_pattern wrap
// that image in a pattern stream. On the other route requests 1 and 2 of kdev_pdf_pattern_manage
// open and close the capture of a cell's content, and later colour settings find the result by the
// plain id, through its substitute if it has one. Where a pattern is chosen, the put functions
// write the colour space and its operator and hand back the resource for the caller to name.
// Reused resources have used_mask merged into where_used, which ties them to the page in progress.
const kq_struct_type_t st_pdf_pattern = kq_make_struct_type<pdf_pattern_t>("pdf_pattern_t");

// One link is enough: kdev_pdf_pattern_manage takes as a replacement only a resource that has no
// substitute itself, a condition check_unsubstituted2 enforces.
pdf_resource_t* pdf_substitute_pattern(pdf_resource_t* pres) {
    pdf_resource_t* sub = static_cast<pdf_pattern_t*>(pres)->substitute;
    return sub ? sub : pres;
}

namespace {

// Candidates for an equal pattern: those not standing in for another.
int check_unsubstituted2(kx_device_pdf*, pdf_resource_t*, pdf_resource_t* candidate) {
    return static_cast<pdf_pattern_t*>(candidate)->substitute == nullptr;
}

// No operators: the components alone (no gray shortcut, which would drop
// components the Pattern space expects).
constexpr psdf_set_color_commands_t pdf_no_color_commands = {nullptr, "", "", "", "", ""};

// The device and its psdf base each have a CompatibilityLevel, and the cast is what reaches the
// base one. Both image writers call this before they choose filters, so that the base holds the
// current level by then.
void pdf_copy_compat_level(kx_device_pdf* pdev) {
    static_cast<kx_device_psdf*>(pdev)->CompatibilityLevel = pdev->CompatibilityLevel;
}

// Width, Height and the image matrix of one repetition.
void pdf_set_pattern_image(kq_image1_t* pim, const kx_strip_bitmap* bm) {
    // A strip bitmap can hold the cell several times over, so the size comes from rep_width and
    // rep_height, which span a single cell.
    pim->Width = bm->rep_width;
    pim->Height = bm->rep_height;
    pim->ImageMatrix = kq_matrix{};
    pim->ImageMatrix.xx = static_cast<float>(bm->rep_width);
    pim->ImageMatrix.yy = static_cast<float>(bm->rep_height);
}

// The value of the one colour every visible pixel of the masked tile has;
// false when the pixels differ or the depth is not whole bytes.
bool pdf_single_color_of_tile(const kx_color_tile* tile, kx_color_index* pcolor) {
    // The pixel value is gathered byte by byte into one kx_color_index, hence whole bytes and at
    // most eight of them.
    const int depth = tile->depth;
    if (depth % 8 != 0 || depth > 64 || depth <= 0) return false;
    const int bpp = depth / 8;
    const kx_strip_bitmap& c = tile->tbits;
    const kx_strip_bitmap& m = tile->tmask;
    bool seen = false;
    kx_color_index v = 0;
    // The mask's repetition size drives both loops and the colour rows are read at the same x and
    // y, so tbits must cover at least the area of the mask's cell.
    for (int y = 0; y < m.rep_height; ++y) {
        const std::uint8_t* mrow = m.data + static_cast<std::size_t>(y) * m.raster;
        const std::uint8_t* crow = c.data + static_cast<std::size_t>(y) * c.raster;
        for (int x = 0; x < m.rep_width; ++x) {
            // Mask bits run from the high bit down: x = 10 tests byte 1 with 0x80 >> 2, which is
            // 0x20. Pixels whose bit is clear are never painted, so their colour does not matter.
            if (!(mrow[x >> 3] & (0x80 >> (x & 7)))) continue;
            kx_color_index p = 0;
            // The first byte becomes the most significant: bytes 12 34 56 (hex) give 0x123456.
            for (int k = 0; k < bpp; ++k) p = (p << 8) | crow[x * bpp + k];
            if (seen && p != v) return false;
            v = p;
            seen = true;
        }
    }
    *pcolor = v;
    // A mask without a single set bit also ends here, with the colour 0.
    return true;
}

// The accumulated Pattern resource of an id, through its substitute.
pdf_resource_t* pdf_find_accumulated_pattern(kx_device_pdf* pdev, std::uint64_t id) {
    // Accumulated patterns are found by the id as it stands, whereas patterns made from tiles are
    // looked up under pdf_tile_pattern_key of the id.
    pdf_resource_t* pres = pdf_find_resource_by_kq_id(pdev, rt_pattern, id);
    return pres ? pdf_substitute_pattern(pres) : nullptr;
}

// Writes the value, then the operator through fmt, which must hold one %s and supplies the
// spacing. If the value fails, the operator is not written.
int pdf_write_cs_value(kx_device_pdf* pdev, const cos_value_t* pv, const char* fmt,
                       const char* op) {
    const int code = cos_value_write(pv, pdev);
    if (code < 0) return code;
    pprints1(pdev->output_stream, fmt, op);
    return 0;
}

}  // namespace

// Bytes of one uncompressed cell, with rows rounded up to whole bytes: 10 pixels of depth 1 take 2
// bytes, so 3 rows take 6. The depth is widened first so that the products are computed in 64
// bits.
std::int64_t tile_size(const kx_strip_bitmap* bm, int depth) {
    return ((std::int64_t{depth} * bm->rep_width + 7) / 8) * bm->rep_height;
}

// Below level 1.4 the larger of the two bitmaps may have at most 65500 bytes. They are compared
// separately, not added, because colour and mask become separate images. A 150 by 150 cell of
// depth 24 has 450 * 150 = 67500 bytes and is refused; at depth 8 it has 22500 and passes. A null
// tile counts as 0.
bool tile_size_ok(const kx_device_pdf* pdev, const kx_color_tile* p_tile,
                  const kx_color_tile* m_tile) {
    if (pdev->CompatibilityLevel >= 1.4) return true;
    const std::int64_t p = p_tile ? tile_size(&p_tile->tbits, p_tile->depth) : 0;
    const std::int64_t m = m_tile ? tile_size(&m_tile->tmask, 1) : 0;
    return (p > m ? p : m) <= 65500;
}

// Writes the mask bitmap as an image of its own and returns its object. Each step runs only while
// code is not negative, so a failure anywhere ends in the single abort below.
int pdf_put_pattern_mask(kx_device_pdf* pdev, const kx_color_tile* m_tile, cos_object_t** ppco) {
    const kx_strip_bitmap& bm = m_tile->tmask;
    const int w = bm.rep_width, h = bm.rep_height;
    kq_image1_t image;
    kq_image_t_init_mask_adjust(&image, true, false);   // Decode [1 0]
    pdf_set_pattern_image(&image, &bm);
    pdf_image_writer writer;
    pdf_image_writer_init(&writer);
    pdf_copy_compat_level(pdev);
    int code = pdf_begin_write_image(pdev, &writer, kx_no_bitmap_id, w, h, nullptr, false);
    // The encoder must be in place before the image data is begun. MonoImage.Encode serves only as
    // a switch here: when set, the CCITT fax encoder is used, otherwise a lossless filter is
    // chosen.
    if (code >= 0) {
        if (pdev->params.MonoImage.Encode)
            code = psdf_CFE_binary(&writer.binary[0], w, h, true);
        else
            code = psdf_setup_lossless_filters(pdev, &writer.binary[0], &image, false);
    }
    if (code >= 0) code = pdf_begin_image_data(pdev, &writer, &image, nullptr, 0);
    if (code >= 0) {
        // Rows bottom-up: the last row first, through a negative raster.
        const std::uint8_t* last = bm.data + static_cast<std::size_t>(bm.raster) * (h - 1);
        // With a raster of 4 and h = 3 the copy starts at offset 8 and goes on to 4 and 0.
        code = pdf_copy_mask_bits(writer.binary[0].strm, last, 0, -static_cast<int>(bm.raster),
                                  w, h, 0);
    }
    if (code >= 0) code = pdf_end_image_binary(pdev, &writer, h);
    if (code >= 0) code = pdf_end_write_image(pdev, &writer);
    if (code < 0) {
        pdf_image_writer_abort(pdev, &writer);
        return code;
    }
    *ppco = writer.pres->object;
    return 0;
}

// Writes the colour bits as an image in the device's own colour space. The mask, if there is one,
// is written first, since this image's dictionary has to refer to it.
int pdf_put_masked_bitmap(kx_device_pdf* pdev, const kx_strip_bitmap* bits, int depth,
                          const kx_color_tile* m_tile, pdf_resource_t** ppres) {
    cos_object_t* mask = nullptr;
    int code = 0;
    if (m_tile) {
        code = pdf_put_pattern_mask(pdev, m_tile, &mask);
        if (code < 0) return code;
    }
    const kx_strip_bitmap& bm = *bits;
    const int w = bm.rep_width, h = bm.rep_height;
    // Samples are declared as 8 bits per component, so a pixel is copied as whole bytes: depth 24
    // gives 3.
    const int bpp = depth / 8;
    kq_color_space* dev_space = nullptr;
    code = pdf_cspace_init_Device(pdev->memory, &dev_space, pdev->color_info.num_components);
    if (code < 0) return code;
    kq_image1_t image;
    kq_image_t_init(&image, dev_space);
    image.BitsPerComponent = 8;
    pdf_set_pattern_image(&image, &bm);
    pdf_image_writer writer;
    pdf_image_writer_init(&writer);
    pdf_copy_compat_level(pdev);
    cos_value_t image_cs;
    code = pdf_begin_write_image(pdev, &writer, kx_no_bitmap_id, w, h, nullptr, false);
    if (code >= 0)
        code = pdf_color_space_named(pdev, &image_cs, nullptr, dev_space,
                                     &writer.pin->color_spaces, false, nullptr, 0);
    if (code >= 0) code = psdf_setup_lossless_filters(pdev, &writer.binary[0], &image, false);
    if (code >= 0) code = pdf_begin_image_data(pdev, &writer, &image, &image_cs, 0);
    if (code >= 0) {
        const std::uint8_t* last = bm.data + static_cast<std::size_t>(bm.raster) * (h - 1);
        code = pdf_copy_color_bits(writer.binary[0].strm, last, 0, -static_cast<int>(bm.raster), w,
                                   h, bpp);
    }
    if (code >= 0) code = pdf_end_image_binary(pdev, &writer, h);
    // The entry has to be in the dictionary before pdf_end_write_image completes the image.
    if (code >= 0 && mask)
        code = cos_dict_put_c_key_object(cos_stream_dict(writer.data), "/Mask", mask);
    if (code >= 0) code = pdf_end_write_image(pdev, &writer);
    // Gives back the colour space obtained above, on success and on failure alike. The image's
    // pointer is then cleared because it must not be used after this.
    rc_decrement_cs(dev_space, "pdf_put_masked_bitmap");
    image.ColorSpace = nullptr;
    if (code < 0) {
        pdf_image_writer_abort(pdev, &writer);
        return code;
    }
    *ppres = writer.pres;
    return 0;
}

// Writes the pattern stream that paints an already written image. The image needs its object
// number beforehand, as that number makes both its name and its reference. At least one of p_tile
// and m_tile must be given; without p_tile the pattern is uncoloured.
int pdf_pattern(kx_device_pdf* pdev, const kx_device_color* pdc, const kx_color_tile* p_tile,
                const kx_color_tile* m_tile, cos_object_t* pcs_image, pdf_resource_t** ppres) {
    const kx_color_tile* tile = p_tile ? p_tile : m_tile;
    const kx_strip_bitmap& bm = p_tile ? p_tile->tbits : m_tile->tmask;
    if (!tile_size_ok(pdev, p_tile, m_tile)) return_error(kq_error_limitcheck);
    const kq_matrix& sm = tile->step_matrix;
    double xstep, ystep;
    if (sm.xy != 0 || sm.yx != 0) {
        // A step matrix that swaps the axes is a rotated grid; a skewed
        // one has no PatternType 1 form.
        if (sm.xx != 0 || sm.yy != 0) return_error(kq_error_rangecheck);
        // With x' = x * xx + y * yx + tx, a grid with swapped axes advances in device x by yx and
        // in device y by xy.
        xstep = sm.yx;
        ystep = sm.xy;
    } else {
        xstep = sm.xx;
        ystep = sm.yy;
    }
    // Pixels per point, used to turn device lengths into points: 720 dpi gives 10, so a cell 50
    // pixels wide becomes 5 points.
    const double sx = pdev->HWResolution[0] / 72.0, sy = pdev->HWResolution[1] / 72.0;
    const std::int64_t image_id = pcs_image->object_number;
    pdf_resource_t* pres = nullptr;
    // The key is the one both put functions search for, so the next use of the same tile finds
    // this resource and writes nothing new.
    int code = pdf_begin_resource(pdev, rt_pattern, pdf_tile_pattern_key(pdc->mask.id), &pres);
    if (code < 0) return code;
    stream* s = pdev->output_stream;
    pprintd1(s, "/PatternType 1/PaintType %d", p_tile ? 1 : 2);
    pprintd1(s, "/TilingType %d", tile->tiling_type);
    pprintld2(s, "/Resources<</XObject<</R%ld %ld 0 R>>", static_cast<long>(image_id),
              static_cast<long>(image_id));
    pprints1(s, "/ProcSet[/PDF/Image%s]>>\n", p_tile ? "C" : "B");
    // The image fills the unit square, so the box is 1 by 1 and the matrix carries the cell's size
    // and origin in points.
    pprintg4(s, "/BBox[0 0 1 1]/Matrix[%g 0 0 %g %g %g]", bm.rep_width / sx, bm.rep_height / sy,
             sm.tx / sx, sm.ty / sy);
    // Steps are measured in pattern space, where the cell is 1 wide: a step of 60 pixels with a 50
    // pixel cell gives 1.2, which leaves a gap, and a step equal to the cell gives 1.
    pprintg2(s, "/XStep %g/YStep %g", xstep / bm.rep_width, ystep / bm.rep_height);
    // The body is composed first because its length is written ahead of it: "/R12 Do" and its
    // newline make 8 bytes.
    char body[32];
    std::snprintf(body, sizeof body, "/R%ld Do\n", static_cast<long>(image_id));
    pprintd1(s, "/Length %d>>stream\n", static_cast<int>(std::strlen(body)));
    // For PDF/A a further newline precedes endstream. It is not part of the counted length, while
    // the newline inside the body is.
    pprints1(s, pdev->PDFA ? "%s\nendstream\n" : "%sendstream\n", body);
    code = pdf_end_resource(pdev, rt_pattern);
    if (code < 0) return code;
    // The object's text has gone straight to the output stream, so it is marked as already
    // written.
    pres->object->written_flag = 1;
    *ppres = pres;
    return 0;
}

// Has three outcomes. With neither tile nor stream the plain colour is set and *ppres is null, so
// there is no pattern to name. With an accumulated stream the colour space is selected but no
// components are written. With a tile both the colour space and the components are written.
int pdf_put_uncolored_pattern(kx_device_pdf* pdev, const kx_device_color* pdc,
                              const kq_color_space* pcs, const psdf_set_color_commands_t* ppscc,
                              bool have_pattern_streams, pdf_resource_t** ppres) {
    const kx_color_tile* m_tile = pdc->mask.m_tile;
    if (!m_tile && !have_pattern_streams) {
        // No cell to tile: the colour alone.
        *ppres = nullptr;
        // Works on a copy, since pdc is const; the pure type makes psdf_set_color use the plain
        // colour and ignore the tile.
        kx_device_color pure = *pdc;
        pure.type = kx_dc_type_pure;
        return psdf_set_color(pdev, &pure, ppscc);
    }
    // Tested before any output, so a cell that is too large is refused with the content stream
    // unchanged.
    if (m_tile && !tile_size_ok(pdev, nullptr, m_tile)) return_error(kq_error_limitcheck);
    cos_value_t v;
    if (have_pattern_streams) {
        int code = pdf_cs_Pattern_uncolored_hl(pdev, pcs, &v);
        if (code < 0) return code;
        pdf_resource_t* pres = pdf_find_accumulated_pattern(pdev, pdc->mask.id);
        if (!pres) return_error(kq_error_undefined);
        if (pdev->CompatibilityLevel <= 1.3 && !pdev->q_q_written) {
            // Some viewers lose the colour of an uncoloured pattern set
            // directly after a content stream's first state change.
            stream_puts(pdev->output_stream, "q q Q Q\n");
            // The operators are balanced and leave the graphics state as it was; the flag keeps
            // them from being repeated while it is set.
            pdev->q_q_written = 1;
        }
        pres->where_used |= pdev->used_mask;
        *ppres = pres;
        return pdf_write_cs_value(pdev, &v, " %s ", ppscc->setcolorspace);
    }
    int code = pdf_cs_Pattern_uncolored(pdev, &v);
    if (code < 0) return code;
    pdf_resource_t* pres = pdf_find_resource_by_kq_id(pdev, rt_pattern,
                                                      pdf_tile_pattern_key(pdc->mask.id));
    // A tile written on an earlier page is used by this one too: its page
    // resources must name it.
    if (pres) pres->where_used |= pdev->used_mask;
    // The mask and the pattern are written before the colour space operator, so a failure here
    // returns without a half-set colour in the content.
    if (!pres) {
        cos_object_t* mask = nullptr;
        code = pdf_put_pattern_mask(pdev, m_tile, &mask);
        if (code < 0) return code;
        code = pdf_pattern(pdev, pdc, nullptr, m_tile, mask, &pres);
        if (code < 0) return code;
    }
    *ppres = pres;
    code = pdf_write_cs_value(pdev, &v, " %s ", ppscc->setcolorspace);
    if (code < 0) return code;
    // The components, with no operator after them: the caller's "scn".
    kx_device_color pure = *pdc;
    pure.type = kx_dc_type_pure;
    return psdf_set_color(pdev, &pure, &pdf_no_color_commands);
}

// Tries the cheaper form first: a masked tile whose visible pixels share one colour becomes an
// uncoloured pattern with that colour. Otherwise the accumulated stream or an earlier tile
// resource is reused, and only a tile not yet known is written.
int pdf_put_colored_pattern(kx_device_pdf* pdev, const kx_device_color* pdc,
                            const kq_color_space* pcs, const psdf_set_color_commands_t* ppscc,
                            bool have_pattern_streams, pdf_resource_t** ppres) {
    const kx_color_tile* p_tile = pdc->colors.pattern.p_tile;
    const kx_color_tile* m_tile = pdc->mask.m_tile;
    if (!have_pattern_streams && !p_tile) return_error(kq_error_rangecheck);
    if (!have_pattern_streams && m_tile) {
        kx_color_index v = 0;
        if (pdf_single_color_of_tile(p_tile, &v)) {
            kx_device_color dc = *pdc;
            // The copy becomes a masked pure colour but keeps the mask id and tile, which
            // pdf_put_uncolored_pattern needs. A tile whose visible pixels are all 0xff0000, for
            // example, is written as a mask alone, with that value as the colour.
            dc.type = &kx_dc_pure_masked;
            dc.colors.pure.color = v;
            return pdf_put_uncolored_pattern(pdev, &dc, pcs, ppscc, false, ppres);
        }
        // What is left needs an image with a /Mask stream, which PDF has only from 1.3 on.
        if (pdev->CompatibilityLevel < 1.3) return_error(kq_error_rangecheck);
    }
    if (!have_pattern_streams && !tile_size_ok(pdev, p_tile, m_tile))
        return_error(kq_error_limitcheck);
    cos_value_t v;
    int code = pdf_cs_Pattern_colored(pdev, &v);
    if (code < 0) return code;
    // Stays null only on the tile route when the tile is new; a missing accumulated stream is an
    // error, as there is no bitmap to fall back on.
    pdf_resource_t* pres = nullptr;
    if (have_pattern_streams) {
        pres = pdf_find_accumulated_pattern(pdev, pdc->mask.id);
        if (!pres) return_error(kq_error_undefined);
        pres->where_used |= pdev->used_mask;
    } else {
        pres = pdf_find_resource_by_kq_id(pdev, rt_pattern, pdf_tile_pattern_key(pdc->mask.id));
        if (pres) pres->where_used |= pdev->used_mask;
    }
    if (!pres) {
        pdf_resource_t* image = nullptr;
        code = pdf_put_masked_bitmap(pdev, &p_tile->tbits, p_tile->depth, m_tile, &image);
        if (code < 0) return code;
        code = pdf_pattern(pdev, pdc, p_tile, m_tile, image->object, &pres);
        if (code < 0) return code;
    }
    *ppres = pres;
    // No components follow: a coloured pattern brings its own colours, and only its name is still
    // to come.
    return pdf_write_cs_value(pdev, &v, " %s", ppscc->setcolorspace);
}

// Scales the matrix's output from device pixels to points: xx, yx and tx produce x and take sx,
// the other three produce y and take sy. At 720 dpi a tx of 100 becomes 10. At a form depth of 2
// or more the matrix is left unchanged.
void pdf_pattern_matrix_to_points(const kx_device_pdf* pdev, kq_matrix* m) {
    if (pdev->form_depth >= 2) return;
    const double sx = 72.0 / pdev->HWResolution[0], sy = 72.0 / pdev->HWResolution[1];
    m->xx = static_cast<float>(m->xx * sx);
    m->xy = static_cast<float>(m->xy * sy);
    m->yx = static_cast<float>(m->yx * sx);
    m->yy = static_cast<float>(m->yy * sy);
    m->tx = static_cast<float>(m->tx * sx);
    m->ty = static_cast<float>(m->ty * sy);
}

// Fills the dictionary of the pattern stream just opened and points the device at the cell's
// resources, so it must run before any of the cell's content is drawn.
int pdf_store_pattern1_params(kx_device_pdf* pdev, pdf_resource_t* pres,
                              kq_pattern_instance* pinst) {
    auto* p1 = static_cast<kq_pattern1_instance_t*>(pinst);
    const kq_pattern1_template_t& t = p1->pattern_template;
    // Starts from the CTM saved with the instance, or the identity if none was saved, and adds the
    // offset of the step matrix.
    kq_matrix m = p1->saved ? static_cast<kq_matrix>(p1->saved->ctm) : kq_matrix{1, 0, 0, 1, 0, 0};
    m.tx += p1->step_matrix.tx;
    m.ty += p1->step_matrix.ty;
    pdf_pattern_matrix_to_points(pdev, &m);
    // Offsets below 0.0001 point are rounding residue and are written as plain 0.
    if (std::fabs(m.tx) < 0.0001) m.tx = 0;
    if (std::fabs(m.ty) < 0.0001) m.ty = 0;
    auto* pcs = reinterpret_cast<cos_stream_t*>(pres->object);
    cos_dict_t* pcd = cos_stream_dict(pcs);
    cos_dict_t* resources = cos_dict_alloc(pdev, "pdf_pattern(Resources)");
    if (!pcd || !resources) return_error(kq_error_vmerror);
    const float bbox[4] = {static_cast<float>(t.BBox.p.x), static_cast<float>(t.BBox.p.y),
                           static_cast<float>(t.BBox.q.x), static_cast<float>(t.BBox.q.y)};
    const float matrix[6] = {m.xx, m.xy, m.yx, m.yy, m.tx, m.ty};
    int code = cos_dict_put_c_key_string(pcd, "/Type", reinterpret_cast<const std::uint8_t*>("/Pattern"), 8);
    if (code >= 0) code = cos_dict_put_c_key_int(pcd, "/PatternType", 1);
    if (code >= 0) code = cos_dict_put_c_key_int(pcd, "/PaintType", t.PaintType);
    if (code >= 0) code = cos_dict_put_c_key_int(pcd, "/TilingType", t.TilingType);
    if (code >= 0) code = cos_dict_put_c_key_floats(pcd, "/BBox", bbox, 4);
    if (code >= 0) code = cos_dict_put_c_key_floats(pcd, "/Matrix", matrix, 6);
    if (code >= 0) code = cos_dict_put_c_key_real(pcd, "/XStep", t.XStep);
    if (code >= 0) code = cos_dict_put_c_key_real(pcd, "/YStep", t.YStep);
    if (code >= 0) code = cos_dict_put_c_key_object(pcd, "/Resources", resources);
    if (code < 0) return_error(kq_error_vmerror);
    // The same dictionary is now under /Resources, so whatever the content adds through
    // substream_resources ends up in the pattern.
    pdev->substream_resources = resources;
    // An uncoloured cell takes its colour from the use of the pattern, so its content must not set
    // one.
    pdev->skip_colours = t.PaintType == 2;
    return 0;
}

// Serves requests by number: 0 to 3 return 1 on success, 4 to 7 return 0 as not handled, and
// others are an error. Request 1 must come before 2, which needs the open substream, and 3 needs
// the resource that 1 created.
int kdev_pdf_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst,
                            int request) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    switch (request) {
    case 0:
        return 1;
    case 1: {
        if (!pinst) return_error(kq_error_unregistered);
        pdf_resource_t* pres = nullptr;
        int code = pdf_enter_substream(pdev, rt_pattern, id, &pres, true,
                                       pdev->CompressFonts != 0);
        if (code < 0) return code;
        // This is the id that request 3 and the colour setting code later search by.
        pres->rid = id;
        code = pdf_store_pattern1_params(pdev, pres, pinst);
        if (code < 0) return code;
        // Scales the cell's drawing from device pixels to points, in step with the matrix stored
        // above: 720 dpi writes "0.1 0 0 0.1 0 0 cm".
        pprintg2(pdev->output_stream, "%g 0 0 %g 0 0 cm\n", 72.0 / pdev->HWResolution[0],
                 72.0 / pdev->HWResolution[1]);
        return 1;
    }
    case 2: {
        pdf_resource_t* pres = pdev->accumulating_substream_resource;
        if (!pres) return_error(kq_error_unregistered);
        // The resource and its procsets are dealt with before pdf_exit_substream, which ends the
        // accumulation they belong to.
        int code = pdf_add_procsets(pdev->substream_resources, pdev->procsets);
        if (code < 0) return code;
        code = pdf_exit_substream(pdev);
        if (code < 0) return code;
        // A cell equal to one already written is not written again: the
        // earlier one stands for it.
        pdf_resource_t* found = pres;
        code = pdf_find_same_resource(pdev, rt_pattern, &found, check_unsubstituted2);
        if (code < 0) return code;
        // On a match the cancelled resource stays as a record that leads from its id to the
        // earlier one, so pdf_cancel_resource must leave pres usable. Without a match the cell is
        // kept and gets an object number if it has none, so that it can be referred to.
        if (code > 0) {
            pdf_cancel_resource(pdev, pres, rt_pattern);
            static_cast<pdf_pattern_t*>(pres)->substitute = found;
            found->where_used |= pdev->used_mask;
            ++pdev->pattern_substitutions;
        } else if (pres->object->object_number == 0) {
            (void)pdf_reserve_object_id(pdev, pres, 0);
        }
        return 1;
    }
    case 3: {
        pdf_resource_t* pres = pdf_find_resource_by_kq_id(pdev, rt_pattern, id);
        if (!pres) return_error(kq_error_undefined);
        // Resolved before the use is marked and the entry added, so that the current resources
        // name the pattern that was kept and not a cancelled one.
        pres = pdf_substitute_pattern(pres);
        pres->where_used |= pdev->used_mask;
        const int code = pdf_add_resource(pdev, pdev->substream_resources, "/Pattern", pres);
        return code < 0 ? code : 1;
    }
    case 4: case 5: case 6: case 7:
        return 0;
    default:
        return_error(kq_error_unregistered);
    }
}

}  // namespace corvane
