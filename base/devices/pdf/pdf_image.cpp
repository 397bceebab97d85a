// The PDF writer's image enumerators: begin_typed_image records an image
// as a PDF image (an XObject or an inline image written by the image
// writer) or hands it to the library's default, which draws it through the
// writer's simpler procedures; the enumerator receives the sample rows,
// interleaving planar data into chunky rows, and at the end writes the
// image and paints it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/mem_device.h"
#include "base/device/device.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/device/null_device.h"
#include "base/devices/pdf/pdf_converter.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_image.h"
#include "base/devices/pdf/pdf_pattern.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/devices/psdf/psdf_image.h"
#include "base/image/image3.h"
#include "base/image/image4.h"
#include "base/image/image_data.h"
#include "base/param/param_print.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_cache.h"
#include "base/pattern/pattern_dc.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "base/state/imager_state.h"
#include "base/stream/stream_print.h"

namespace corvane {

const kq_struct_type_t st_pdf_image_enum = kq_make_struct_type<pdf_image_enum>("pdf_image_enum");

namespace {

int pdf_image_end_image(kx_image_enum_common_t* info, int draw_last) {
    return pdf_image_end_image_data(static_cast<pdf_image_enum*>(info), draw_last != 0, 1);
}

int pdf_image_end_image_object(kx_image_enum_common_t* info, int draw_last) {
    return pdf_image_end_image_data(static_cast<pdf_image_enum*>(info), draw_last != 0, 0);
}

// Drops a begun image: its writer's chains, streams and resources, and the
// enumerator.
void pdf_image_enum_abort(pdf_image_enum* pie) {
    auto* pdev = static_cast<kx_device_pdf*>(pie->device);
    pdf_image_writer_abort(pdev, &pie->writer);
    pdf_release_kept_color(&pie->fill_color);
    kx_image_enum_common_t* info = pie;
    kx_image_free_enum(&info);
}

const char* const pdf_image_model_names[3] = {"DeviceGray", "DeviceRGB", "DeviceCMYK"};

bool pdf_space_is(const kq_color_space* pcs, int index) {
    if (!pcs) return false;
    int i = kq_color_space_get_index(pcs);
    if (i == kq_color_space_index_ICC && pcs->icc_profile) i = kqicc_get_default_type(pcs->icc_profile);
    return i == index;
}

}  // namespace

const kx_image_procs_table pdf_image_enum_procs = {pdf_image_plane_data, pdf_image_end_image,
                                                   nullptr, nullptr};
const kx_image_procs_table pdf_image_object_enum_procs = {pdf_image_plane_data,
                                                          pdf_image_end_image_object, nullptr,
                                                          nullptr};
const kx_image_procs_table pdf_image_object_enum_procs2 = {pdf_image_plane_data,
                                                           pdf_image_end_image_object2, nullptr,
                                                           nullptr};
const kx_image_procs_table pdf_image_cvd_enum_procs = {kx_image1_plane_data,
                                                       pdf_image_end_image_cvd, kx_image1_flush,
                                                       nullptr};

int pdf_image_end_image_object2(kx_image_enum_common_t* info, int draw_last) {
    return pdf_image_end_image_data(static_cast<pdf_image_enum*>(info), draw_last != 0, 2);
}

int pdf_image_end_image_cvd(kx_image_enum_common_t* info, int draw_last) {
    pdf_lcvd_t* cvd = reinterpret_cast<pdf_lcvd_t*>(info->device);
    kx_device_pdf* pdev = cvd->pdev;
    // The library's rows are all drawn (its end draws what it still holds)
    // before the raster is written.
    const int code_end = kx_image1_end_image(info, draw_last);
    const int code_dump = pdf_dump_converted_image(pdev, cvd);
    kx_device_memory* mask = cvd->mask;
    cvd->mask = nullptr;
    kq_closedevice(mask);
    kq_closedevice(&cvd->mdev);
    kx_device_retain(mask, false);
    kx_device_retain(&cvd->mdev, false);
    if (code_end < 0) return code_end;
    return code_dump;
}

// ---- Masked images ----------------------------------------------------------------------

int pdf_mid_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                              const kq_image_common_t* pic, const kq_int_rect* prect,
                              const kx_device_color* pdcolor, const clip_path* pcpath,
                              kq_memory_t* mem, kx_image_enum_common_t** pinfo) {
    auto* mxd = static_cast<kx_device_forward*>(dev);
    return pdf_begin_typed_image(static_cast<kx_device_pdf*>(mxd->target), pis, pmat, pic, prect,
                                 pdcolor, pcpath, mem, pinfo, pdf_image_context_mask);
}

int pdf_make_mxd(kx_device** pmxdev, kx_device* target, kq_memory_t* mem) {
    kx_device* fdev = nullptr;
    const int code = kq_copydevice(&fdev, &kq_null_device, mem);
    if (code < 0) return code;
    kx_device_set_target(static_cast<kx_device_forward*>(fdev), target);
    *pmxdev = fdev;
    return 0;
}

int pdf_image3_make_mid(kx_device** pmidev, kx_device* dev, int width, int height,
                        kq_memory_t* mem) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    if (pdev->CompatibilityLevel < 1.3 && !pdev->PatternImagemask) {
        // The mask records the painted pixels of the converter the data
        // image is drawn into; the mask device carries the converter to
        // the next maker.
        kq_matrix m;
        kq_make_identity(&m);
        pdf_lcvd_t* cvd = nullptr;
        const int code = pdf_setup_masked_image_converter(pdev, mem, &m, &cvd, true, 0, 0, width,
                                                          height, true);
        if (code < 0) return code;
        // The mask's counted reference to the writer stays; the next maker
        // puts the writer back.
        cvd->mask->target = &cvd->mdev;
        cvd->mask_is_empty = false;
        *pmidev = cvd->mask;
        return 0;
    }
    kx_device* fdev = nullptr;
    const int code = pdf_make_mxd(&fdev, dev, mem);
    if (code < 0) return code;
    fdev->procs.begin_typed_image = pdf_mid_begin_typed_image;
    *pmidev = fdev;
    return 0;
}

int pdf_image3_make_mcde(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                         const kq_image_common_t* pic, const kq_int_rect* prect,
                         const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* mem,
                         kx_image_enum_common_t** pinfo, kx_device** pmcdev, kx_device* midev,
                         kx_image_enum_common_t*, const kq_int_point* origin) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    int code;
    if (pdev->CompatibilityLevel < 1.3 && !pdev->PatternImagemask) {
        auto* mask = static_cast<kx_device_memory*>(midev);
        pdf_lcvd_t* cvd = reinterpret_cast<pdf_lcvd_t*>(mask->target);
        mask->target = pdev;
        // The data image is drawn straight in raster pixels (its matrix
        // moved by the mask origin), whatever procedures the library paints
        // it with; the raster's pixel (0, 0) is the data image's point at
        // the mask origin less the translation the begin rounded off.
        kq_matrix dm;
        if (pmat) {
            dm = *pmat;
        } else {
            kq_make_identity(&dm);
        }
        kq_matrix shift;
        kq_make_translation(origin->x - dm.tx, origin->y - dm.ty, &shift);
        kq_matrix_multiply(&shift, &pdev->image_mask_matrix, &cvd->m);
        cvd->path_offset = kq_point{static_cast<double>(origin->x), static_cast<double>(origin->y)};
        dm.tx -= static_cast<float>(origin->x);
        dm.ty -= static_cast<float>(origin->y);
        code = kx_default_begin_typed_image(&cvd->mdev, pis, &dm, pic, prect, pdcolor, nullptr,
                                            mem, pinfo);
        if (code < 0) {
            // The converter is the caller's only through *pmcdev; it is not
            // that yet.
            kq_closedevice(&cvd->mdev);
            cvd->mdev.procs.close_device = cvd->std_close_device;
            kq_free_object(cvd->mdev.memory, cvd, "pdf_image3_make_mcde");
            return code;
        }
        *pmcdev = &cvd->mdev;
        return code > 0 ? 0 : code;
    }
    kx_device* mxd = nullptr;
    code = pdf_make_mxd(&mxd, midev, mem);
    if (code < 0) return code;
    code = pdf_begin_typed_image(pdev, pis, pmat, pic, prect, pdcolor, pcpath, mem, pinfo,
                                 pdf_image_context_data);
    if (code < 0) {
        rc_decrement(mxd, "pdf_image3_make_mcde");
        return code;
    }
    *pmcdev = mxd;
    return code > 0 ? 0 : code;
}

int pdf_image3x_make_mid(kx_device** pmidev, kx_device* dev, int, int, int, kq_memory_t* mem) {
    kx_device* fdev = nullptr;
    const int code = pdf_make_mxd(&fdev, dev, mem);
    if (code < 0) return code;
    fdev->procs.begin_typed_image = pdf_mid_begin_typed_image;
    *pmidev = fdev;
    return 0;
}

int pdf_image3x_make_mcde(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                          const kq_image_common_t* pic, const kq_int_rect* prect,
                          const kx_device_color* pdcolor, const clip_path* pcpath,
                          kq_memory_t* mem, kx_image_enum_common_t** pinfo, kx_device** pmcdev,
                          kx_device* midev[2], kx_image_enum_common_t* pminfo[2],
                          const kq_int_point[2], const kq_image3x_t* pim) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    int i;
    if (midev[0]) {
        if (midev[1]) return_error(kq_error_rangecheck);
        i = 0;
    } else if (midev[1]) {
        i = 1;
    } else {
        return_error(kq_error_rangecheck);
    }
    kx_device* mxd = nullptr;
    int code = pdf_make_mxd(&mxd, midev[i], mem);
    if (code < 0) return code;
    code = pdf_begin_typed_image(pdev, pis, pmat, pic, prect, pdcolor, pcpath, mem, pinfo,
                                 pdf_image_context_data);
    if (code < 0) {
        rc_decrement(mxd, "pdf_image3x_make_mcde");
        return code;
    }
    if ((*pinfo)->procedures != &pdf_image_enum_procs || !pminfo[i] ||
        pminfo[i]->procedures != &pdf_image_object_enum_procs) {
        // Not written as a PDF image with its soft mask: the library's
        // default would paint it unmasked.
        kx_image_end(*pinfo, false);
        *pinfo = nullptr;
        rc_decrement(mxd, "pdf_image3x_make_mcde");
        return_error(kq_error_rangecheck);
    }
    const kq_image3x_mask_t& pixm = pim->masks[i];
    if (pixm.has_matte) {
        const int ncomp = kq_color_space_num_components(pim->ColorSpace);
        cos_array_t* pca = cos_array_alloc(pdev, "pdf_image3x_make_mcde(Matte)");
        if (!pca) code = kq_error_vmerror;
        for (int k = 0; code >= 0 && k < ncomp && k < kq_image3x_matte_components; ++k)
            code = cos_array_add_real(pca, pixm.Matte[k]);
        if (code >= 0) {
            auto* pmie = static_cast<pdf_image_enum*>(pminfo[i]);
            cos_stream_t* mstrm = pmie->writer.pres ? pmie->writer.pres->object : nullptr;
            code = mstrm ? cos_dict_put_c_key_object(cos_stream_dict(mstrm), "/Matte", pca)
                         : kq_error_unregistered;
            if (code >= 0) pca = nullptr;
        }
        if (pca) cos_free(pca, "pdf_image3x_make_mcde(Matte)");
        if (code < 0) {
            kx_image_end(*pinfo, false);
            *pinfo = nullptr;
            rc_decrement(mxd, "pdf_image3x_make_mcde");
            return code;
        }
    }
    *pmcdev = mxd;
    return 0;
}

bool check_image_color_space(const kq_pixel_image_t* pim, int kind) {
    const kq_color_space* pcs = pim->ColorSpace;
    if (!pcs) return false;
    if (pdf_space_is(pcs, kind)) return true;
    return kq_color_space_get_index(pcs) == kq_color_space_index_Indexed &&
           pdf_space_is(pcs->base_space, kind);
}

int pdf_begin_image_data_decoded(kx_device_pdf* pdev, int num_components,
                                 const kq_range_t* pranges, int i, kq_pixel_image_t* pi,
                                 const cos_value_t* cs_value, pdf_image_enum* pie) {
    if (pranges) {
        for (int j = 0; j < num_components; ++j) {
            const double r0 = pranges[j].rmin, r1 = pranges[j].rmax;
            const double d0 = pi->Decode[2 * j], d1 = pi->Decode[2 * j + 1];
            if (r1 == r0) continue;
            pi->Decode[2 * j] = static_cast<float>(d0 - r0);
            pi->Decode[2 * j + 1] = static_cast<float>((d1 - d0) / (r1 - r0) + (d0 - r0));
        }
    }
    return pdf_begin_image_data(pdev, &pie->writer, pi, cs_value, i);
}

namespace {

bool pdf_image_rect_is_whole(const kq_int_rect* prect, const kq_pixel_image_t* pim) {
    return !prect || (prect->p.x == 0 && prect->p.y == 0 && prect->q.x == pim->Width &&
                      prect->q.y == pim->Height);
}

// Both parts of an ImageType 3 image can be PDF images: a 1-bit mask with a
// plain Decode and data of at most 8 bits (else the library draws it all:
// a part the writer refused would be drawn by the library unmasked).
bool pdf_image3_parts_are_writable(const kq_image3_t* pim) {
    const kq_data_image_t& md = pim->mask_dict;
    const float d0 = md.Decode[0], d1 = md.Decode[1];
    return md.BitsPerComponent == 1 && ((d0 == 0 && d1 == 1) || (d0 == 1 && d1 == 0)) &&
           pim->BitsPerComponent >= 1 && pim->BitsPerComponent <= 8 && pim->ColorSpace &&
           (pim->interleave_type != interleave_chunky || pim->BitsPerComponent == 1);
}

// Whether the writer's pattern_manage accumulates pattern cells.
bool pdf_can_accumulate_patterns(kx_device_pdf* pdev) {
    return pdev->procs.pattern_manage &&
           pdev->procs.pattern_manage(pdev, kx_no_bitmap_id, nullptr, 0) > 0;
}

// Gives the converter of a converted image back (closed, references
// dropped, freed).
void pdf_release_converter(pdf_lcvd_t* cvd) {
    kx_device_memory* mask = cvd->mask;
    cvd->mask = nullptr;
    cvd->mdev.procs.close_device = cvd->std_close_device;
    kq_closedevice(mask);
    kq_closedevice(&cvd->mdev);
    kx_device_retain(mask, false);
    kx_device_retain(&cvd->mdev, false);
}

// An ImageType 4 image below 1.3: the library draws it into a converter
// of the image's size, whose mask records the pixels the colour key lets
// through; the end writes the raster clipped by that mask.
int pdf_begin_image4_converted(kx_device_pdf* pdev, const kq_imager_state* pis,
                               const kq_matrix* pmat, const kq_image4_t* pim,
                               const kq_int_rect* prect, const kx_device_color* pdcolor,
                               const clip_path* pcpath, kq_memory_t* mem,
                               kx_image_enum_common_t** pinfo, cos_dict_t* pnamed) {
    (void)pnamed;
    auto use_default = [&]() {
        return kx_default_begin_typed_image(pdev, pis, pmat, pim, prect, pdcolor, pcpath, mem,
                                            pinfo);
    };
    if (pim->Width <= 0 || pim->Height <= 0) return use_default();
    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code >= 0 && pdf_must_put_clip_path(pdev, pcpath)) code = pdf_unclip(pdev);
    if (code >= 0) code = pdf_put_clip_path(pdev, pcpath);
    if (code < 0) return code;
    const kq_matrix pm = pmat ? *pmat : static_cast<const kq_matrix&>(pis->ctm);
    kq_matrix inv, mat;
    code = kq_matrix_invert(&pim->ImageMatrix, &inv);
    if (code < 0) return code;
    kq_matrix_multiply(&inv, &pm, &mat);
    if (!mem) mem = pdev->memory;
    pdf_lcvd_t* cvd = nullptr;
    code = pdf_setup_masked_image_converter(pdev, mem, &mat, &cvd, true, 0, 0, pim->Width,
                                            pim->Height, false);
    // A raster the converter cannot hold: the library draws the image.
    if (code < 0) return use_default();
    cvd->mask_is_empty = false;
    kx_device_retain(&cvd->mdev, true);
    kx_device_retain(cvd->mask, true);
    kq_image4_t copy = *pim;
    kq_make_identity(&copy.ImageMatrix);
    kq_matrix identity;
    kq_make_identity(&identity);
    code = kx_default_begin_typed_image(&cvd->mdev, pis, &identity, &copy, prect, pdcolor, nullptr,
                                        mem, pinfo);
    if (code < 0) {
        pdf_release_converter(cvd);
        return code;
    }
    if ((*pinfo)->procedures->plane_data != kx_image1_plane_data) {
        kx_image_end(*pinfo, false);
        *pinfo = nullptr;
        pdf_release_converter(cvd);
        return use_default();
    }
    (*pinfo)->procedures = &pdf_image_cvd_enum_procs;
    return 0;
}

// An ImageType 3 image below 1.3: the data image is drawn into a converter
// whose mask is the image's mask, in the data image's own pixels.
int pdf_begin_image3_converted(kx_device_pdf* pdev, const kq_imager_state* pis,
                               const kq_matrix* pmat, const kq_image3_t* pim,
                               const kq_int_rect* prect, const kx_device_color* pdcolor,
                               const clip_path* pcpath, kq_memory_t* mem,
                               kx_image_enum_common_t** pinfo, cos_dict_t* pnamed) {
    (void)pnamed;
    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code >= 0 && pdf_must_put_clip_path(pdev, pcpath)) code = pdf_unclip(pdev);
    if (code >= 0) code = pdf_put_clip_path(pdev, pcpath);
    if (code < 0) return code;
    const kq_matrix ctm = pmat ? *pmat : static_cast<const kq_matrix&>(pis->ctm);
    kq_matrix m;
    kq_make_translation(std::floor(ctm.tx + 0.5), std::floor(ctm.ty + 0.5), &m);
    kq_image3_t copy = *pim;
    kq_matrix mat;
    code = kq_matrix_invert(&pim->ImageMatrix, &mat);
    if (code < 0) return code;
    kq_make_identity(&copy.ImageMatrix);
    const int mw = pim->mask_dict.Width, mh = pim->mask_dict.Height;
    if (pim->Width > 0 && pim->Width < mw) {
        const double k = 1.0 / ((mw + pim->Width - 1) / pim->Width);
        kq_matrix_scale(&mat, k, 1.0, &mat);
        kq_matrix_scale(&copy.ImageMatrix, k, 1.0, &copy.ImageMatrix);
    }
    if (pim->Height > 0 && pim->Height < mh) {
        const double k = 1.0 / ((mh + pim->Height - 1) / pim->Height);
        kq_matrix_scale(&mat, 1.0, k, &mat);
        kq_matrix_scale(&copy.ImageMatrix, 1.0, k, &copy.ImageMatrix);
    }
    kq_matrix_multiply(&mat, &pim->mask_dict.ImageMatrix, &copy.mask_dict.ImageMatrix);
    kq_matrix_multiply(&mat, &ctm, &pdev->image_mask_matrix);
    return kx_begin_image3_generic(pdev, pis, &m, &copy, prect, pdcolor, pcpath, mem,
                                   pdf_image3_make_mid, pdf_image3_make_mcde, pinfo);
}

// A device colour's place among the known colours: 1 black, 2 white, 0
// any other.
int pdf_known_color(kx_device_pdf* pdev, const kx_device_color* pdc) {
    if (!pdc || !color_is_pure(pdc)) return 0;
    if (pdc->colors.pure.color == kx_device_black(pdev)) return 1;
    if (pdc->colors.pure.color == kx_device_white(pdev)) return 2;
    return 0;
}

// What a 1-bit colour-key image paints once its raster operation is
// reduced by what is known of its source (the one unmasked colour) and
// texture (the drawing colour).
enum pdf_image4_fold : int {
    pdf_fold_none = 0,      // not one colour: the image stays an image
    pdf_fold_source = 1,    // an image mask in the unmasked colour
    pdf_fold_texture = 2,   // an image mask in the drawing colour
};

// The fold of a 1-bit colour-key image.  `texture` is 1 for black, 2 for
// white, 0 for any other drawing colour (another solid colour, a pattern);
// `texture_paints_white` tells whether such a colour paints its white parts
// where a transparent texture would leave them (a coloured tile).
pdf_image4_fold pdf_image4_fold_to_mask(kq_logical_operation lop, int source, int texture,
                                        bool combine_with_color, bool texture_paints_white) {
    int rop = lop & 0xFF;
    bool s_transparent = (lop & lop_S_transparent) != 0;
    const bool t_transparent = (lop & lop_T_transparent) != 0;
    if (source == 1) {
        rop = (rop & ~0xCC) | ((rop & 0x33) << 2);
        s_transparent = false;
    } else if (source == 2) {
        rop = s_transparent ? 0xAA : (rop & 0xCC) | ((rop & 0xCC) >> 2);
    }
    if (!combine_with_color || texture == 1) {
        rop = (rop & 0x0F) | ((rop & 0x0F) << 4);
    } else if (texture == 2) {
        if (t_transparent) return pdf_fold_none;
        rop = (rop & 0xF0) | ((rop & 0xF0) >> 4);
    }
    if ((rop == 0xCC && !(s_transparent && source == 2)) ||
        (rop == 0xFF && source == 2 && !s_transparent) || (rop == 0x00 && source == 1))
        return pdf_fold_source;
    // The texture alone where the samples are unmasked: the drawing colour
    // (a pattern included) fills the mask.  The source's transparency does
    // not matter (its masked samples paint nothing either way).
    if (rop == 0xF0 && combine_with_color && texture == 0 &&
        !(t_transparent && texture_paints_white))
        return pdf_fold_texture;
    return pdf_fold_none;
}

// Whether an image's samples, combined with the drawing colour by the
// raster operation, paint as the samples alone: the texture is left out
// (not combined, or black) or taken as white, and the operation is then
// the source copy.  A pure colour otherwise combined gives colours the PDF
// cannot express, and the library draws the image.  Tile and pattern
// textures are not weighed here: the image is written with its samples.
bool pdf_image_paints_its_samples(kq_logical_operation lop, const kx_device_color* pdcolor,
                                  int texture, bool combine_with_color) {
    if (combine_with_color && (!pdcolor || !color_is_pure(pdcolor))) return true;
    int rop = lop & 0xFF;
    if (!combine_with_color || texture == 1) {
        rop = (rop & 0x0F) | ((rop & 0x0F) << 4);
    } else if (texture == 2) {
        rop = (rop & 0xF0) | ((rop & 0xF0) >> 4);
    }
    return rop == 0xCC;
}

// A 1-bit colour-key image that paints one known colour through the raster
// operation begins as an image mask in that colour: 0 begun (or its
// error), 1 when it does not fold.
int pdf_begin_image4_as_mask(kx_device_pdf* pdev, const kq_imager_state* pis,
                             const kq_matrix* pmat, const kq_image4_t* pim,
                             const kq_int_rect* prect, const kx_device_color* pdcolor,
                             const clip_path* pcpath, kq_memory_t* mem,
                             kx_image_enum_common_t** pinfo, int context, cos_dict_t* pnamed) {
    if (pim->BitsPerComponent != 1 || !pim->ColorSpace ||
        kq_color_space_num_components(pim->ColorSpace) != 1)
        return 1;
    const std::uint32_t key = pim->color_key[0];
    if (key > 1 || (pim->color_key_is_range && pim->color_key[1] != key)) return 1;
    // Under a pattern the library's own drawing, written as rasters, is
    // exact; folding is left for the levels and operations it cannot serve.
    if (context == pdf_image_context_ordinary && pdcolor && !color_is_pure(pdcolor) &&
        pdf_image_needs_rop_raster(pdev, pis, pdcolor, pim->combine_with_color != 0))
        return 1;
    // The one colour the image shows: its unmasked value.
    kq_client_color cc;
    std::memset(static_cast<void*>(&cc), 0, sizeof cc);
    cc.paint.values[0] = key == 0 ? pim->Decode[1] : pim->Decode[0];
    kx_device_color dc;
    std::memset(static_cast<void*>(&dc), 0, sizeof dc);
    kq_color_space* pcs = pim->ColorSpace;
    int code = pcs->type->remap_color(&cc, pcs, &dc, pis, pdev, 1);
    if (code < 0) return code;
    const int source = pdf_known_color(pdev, &dc);
    const int texture = pdf_known_color(pdev, pdcolor);
    // An uncoloured tile paints only its mask; a coloured one its white too.
    const bool texture_paints_white = pdcolor && kx_dc_is_pattern1_color(pdcolor);
    const pdf_image4_fold fold = pdf_image4_fold_to_mask(
        pis->log_op, source, texture, pim->combine_with_color != 0, texture_paints_white);
    if (fold == pdf_fold_none || (fold == pdf_fold_texture && !pdcolor)) return 1;
    // A texture that paints only through its tile's mask (an uncoloured
    // pattern) keeps whatever the image paints within that mask, whether
    // the operation uses the texture or not: the folded colour is painted
    // through the same mask.  A coloured tile's mask has no such form here.
    const bool masked_texture = pim->combine_with_color && texture == 0 && pdcolor &&
                                (pdcolor->type == &kx_dc_pure_masked ||
                                 (kx_dc_is_pattern1_color(pdcolor) && pdcolor->mask.m_tile));
    kx_device_color through;
    std::memset(static_cast<void*>(&through), 0, sizeof through);
    if (fold == pdf_fold_source && masked_texture) {
        if (pdcolor->type != &kx_dc_pure_masked || !color_is_pure(&dc)) return 1;
        through = *pdcolor;
        through.colors.pure.color = dc.colors.pure.color;
    }
    if (!pis->is_graphics_state) return_error(kq_error_unregistered);
    kq_image1_t mask;
    kq_image_t_init_mask_adjust(&mask, key == 0, false);
    mask.ImageMatrix = pim->ImageMatrix;
    mask.Width = pim->Width;
    mask.Height = pim->Height;
    mask.Interpolate = pim->Interpolate;
    mask.BitsPerComponent = 1;
    mask.format = kq_image_format_chunky;
    // The named image waits for the mask's begin.
    if (pnamed && pdev->ni_stack) {
        cos_value_t v;
        code = cos_array_add(pdev->ni_stack, cos_object_value(&v, pnamed));
        if (code < 0) return code;
    }
    if (fold == pdf_fold_texture || masked_texture) {
        // The drawing colour, or the folded colour through its mask, fills
        // the mask.
        return pdf_begin_typed_image(pdev, pis, pmat, &mask, prect,
                                     fold == pdf_fold_texture ? pdcolor : &through, pcpath, mem,
                                     pinfo, context);
    }
    auto* pgs = static_cast<kq_state*>(const_cast<kq_imager_state*>(pis));
    code = kq_gsave(pgs);
    if (code < 0) return code;
    code = kq_setcolorspace(pgs, pcs);
    if (code >= 0)
        code = pdf_begin_typed_image(pdev, pis, pmat, &mask, prect, &dc, pcpath, mem, pinfo,
                                     context);
    const int code2 = kq_grestore(pgs);
    return code < 0 ? code : code2 < 0 ? code2 : 0;
}

}  // namespace

int kdev_pdf_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                               const kq_image_common_t* pic, const kq_int_rect* prect,
                               const kx_device_color* pdcolor, const clip_path* pcpath,
                               kq_memory_t* mem, kx_image_enum_common_t** pinfo) {
    return pdf_begin_typed_image(static_cast<kx_device_pdf*>(dev), pis, pmat, pic, prect, pdcolor,
                                 pcpath, mem, pinfo, pdf_image_context_ordinary);
}

int pdf_begin_typed_image(kx_device_pdf* pdev, const kq_imager_state* pis, const kq_matrix* pmat,
                          const kq_image_common_t* pic, const kq_int_rect* prect,
                          const kx_device_color* pdcolor, const clip_path* pcpath,
                          kq_memory_t* mem, kx_image_enum_common_t** pinfo, int context) {
    auto use_default = [&]() {
        return kx_default_begin_typed_image(pdev, pis, pmat, pic, prect, pdcolor, pcpath, mem,
                                            pinfo);
    };
    // Without an imager state there is no graphics state to bring up to date
    // (a masked image's mask needs none).
    if (!pis && context != pdf_image_context_mask) return use_default();
    // The pending named image (pdfmark NI) belongs to this image.
    cos_dict_t* pnamed = nullptr;
    if (pdev->ni_stack) {
        cos_value_t v;
        if (cos_array_unadd(pdev->ni_stack, &v) >= 0 && v.kind == COS_VALUE_OBJECT)
            pnamed = v.contents.object;
    }
    pdev->image_mask_id = 0;

    // Scratch records: [0] the image as written, [1] its alternate encoding.
    kq_image4_t image[2];
    bool in_line_allowed = false;
    bool is_mask = false;
    bool key_as_mask = false;   // ImageType 4 below 1.3: the key as a second image
    const int type = pic->type->index;
    switch (type) {
        case 1: {
            const auto* pim1 = static_cast<const kq_image1_t*>(pic);
            if (pim1->Alpha) return use_default();
            if (pim1->ImageMask && !kx_dc_is_pattern1_color(pdcolor)) {
                const float d0 = pim1->Decode[0], d1 = pim1->Decode[1];
                if (pim1->BitsPerComponent != 1 || !((d0 == 0 && d1 == 1) || (d0 == 1 && d1 == 0)))
                    return use_default();
            }
            is_mask = pim1->ImageMask != 0;
            if (!is_mask && context == pdf_image_context_ordinary &&
                pdf_image_needs_rop_raster(pdev, pis, pdcolor, pim1->combine_with_color != 0)) {
                const int code = pdf_begin_image_rop_raster(pdev, pis, pmat, pic, prect, pdcolor,
                                                            pcpath, mem, pinfo);
                if (code <= 0) return code;
            }
            if (!is_mask && pis && context == pdf_image_context_ordinary &&
                !pdf_image_paints_its_samples(pis->log_op, pdcolor, pdf_known_color(pdev, pdcolor),
                                              pim1->combine_with_color != 0))
                return use_default();
            in_line_allowed = context == pdf_image_context_ordinary;
            std::memset(static_cast<void*>(&image[0]), 0, sizeof image[0]);
            std::memcpy(static_cast<void*>(&image[0]), pim1, sizeof *pim1);
            break;
        }
        case 3: {
            pdev->image_mask_is_SMask = 0;
            const auto* pim3 = static_cast<const kq_image3_t*>(pic);
            if (pdev->CompatibilityLevel < 1.2 || !pdf_image_rect_is_whole(prect, pim3))
                return use_default();
            if (!pdf_image3_parts_are_writable(pim3)) return use_default();
            if (pdev->CompatibilityLevel < 1.3 && pdev->PatternImagemask &&
                !pdf_can_accumulate_patterns(pdev))
                return use_default();
            if (pdev->CompatibilityLevel < 1.3 && !pdev->PatternImagemask)
                return pdf_begin_image3_converted(pdev, pis, pmat, pim3, prect, pdcolor, pcpath,
                                                  mem, pinfo, pnamed);
            return kx_begin_image3_generic(pdev, pis, pmat, pic, prect, pdcolor, pcpath, mem,
                                           pdf_image3_make_mid, pdf_image3_make_mcde, pinfo);
        }
        case 103: {
            const auto* pim3x = static_cast<const kq_image3x_t*>(pic);
            if (pdev->CompatibilityLevel < 1.4 || !pdf_image_rect_is_whole(prect, pim3x))
                return use_default();
            pdev->image_mask_is_SMask = 1;
            const int code = kx_begin_image3x_generic(pdev, pis, pmat, pic, prect, pdcolor, pcpath,
                                                      mem, pdf_image3x_make_mid,
                                                      pdf_image3x_make_mcde, pinfo);
            if (code != kq_error_rangecheck) return code;
            // The masks could not be written as a soft-masked image.
            pdev->image_mask_is_SMask = 0;
            pdev->image_mask_id = 0;
            return use_default();
        }
        case 4: {
            pdev->image_mask_is_SMask = 0;
            // A 1-bit key image showing one known colour paints as an image
            // mask.
            const int folded = pdf_begin_image4_as_mask(pdev, pis, pmat,
                                                        static_cast<const kq_image4_t*>(pic), prect,
                                                        pdcolor, pcpath, mem, pinfo, context, pnamed);
            if (folded <= 0) return folded;
            if (context == pdf_image_context_ordinary &&
                pdf_image_needs_rop_raster(pdev, pis, pdcolor,
                                           static_cast<const kq_image4_t*>(pic)->combine_with_color != 0)) {
                const int code = pdf_begin_image_rop_raster(pdev, pis, pmat, pic, prect, pdcolor,
                                                            pcpath, mem, pinfo);
                if (code <= 0) return code;
            }
            if (pis && context == pdf_image_context_ordinary &&
                !pdf_image_paints_its_samples(pis->log_op, pdcolor, pdf_known_color(pdev, pdcolor),
                                              static_cast<const kq_image4_t*>(pic)->combine_with_color != 0))
                return use_default();
            if (pdev->CompatibilityLevel < 1.2) return use_default();
            if (pdev->CompatibilityLevel < 1.3) {
                // The colour key as painted pixels of the converter, or
                // (PatternImagemask) as a separate image mask through which
                // the data is painted as a pattern, which needs the
                // writer's pattern accumulation.
                if (!pdev->PatternImagemask)
                    return pdf_begin_image4_converted(pdev, pis, pmat,
                                                      static_cast<const kq_image4_t*>(pic), prect,
                                                      pdcolor, pcpath, mem, pinfo, pnamed);
                if (!pdf_can_accumulate_patterns(pdev)) return use_default();
                key_as_mask = true;
            }
            std::memcpy(static_cast<void*>(&image[0]), pic, sizeof image[0]);
            break;
        }
        default:
            return use_default();
    }
    kq_pixel_image_t* pim = &image[0];
    // A soft mask's samples are written as a DeviceGray image.
    kq_color_space* mask_gray = nullptr;
    if (context == pdf_image_context_mask && !is_mask) {
        mask_gray = kq_cspace_new_DeviceGray(pdev->memory);
        if (!mask_gray) return_error(kq_error_vmerror);
        image[0].ColorSpace = mask_gray;
    }
    struct mask_gray_release {
        kq_color_space* pcs;
        ~mask_gray_release() {
            if (pcs) rc_decrement_cs(pcs, "pdf_begin_typed_image(mask)");
        }
    } mask_gray_guard{mask_gray};

    // Common path.
    if ((pim->format != kq_image_format_chunky && pim->format != kq_image_format_component_planar) ||
        pim->Width == 0 || pim->Height == 0 || pim->BitsPerComponent > 8)
        return use_default();
    if (!is_mask && !pim->ColorSpace) return use_default();
    const int num_components = is_mask ? 1 : kq_color_space_num_components(pim->ColorSpace);
    if (num_components < 1 || num_components > kq_image_max_components) return use_default();
    // The samples' size in 64 bits: an image whose row does not fit an int
    // or whose data pass 1 TiB is refused before anything is allocated.
    if (pim->Width < 0 || pim->Height < 0 ||
        std::int64_t{pim->Width} * num_components * pim->BitsPerComponent > INT32_MAX ||
        std::int64_t{pim->Width} * pim->Height * num_components * pim->BitsPerComponent >
            std::int64_t{1} << 43)
        return_error(kq_error_rangecheck);

    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code >= 0 && pdf_must_put_clip_path(pdev, pcpath)) code = pdf_unclip(pdev);
    if (code < 0) return code;
    // A mask painted in the content stream keeps its colour from here to
    // its end, where other images begun meanwhile may have set theirs.
    pdf_kept_color kept;
    std::memset(static_cast<void*>(&kept), 0, sizeof kept);
    if (context != pdf_image_context_mask) {
        code = is_mask ? pdf_prepare_imagemask_kept(pdev, pis, pdcolor, &kept)
                       : pdf_prepare_image(pdev, pis);
        if (code < 0) return use_default();
    }

    const kq_int_rect rect = prect ? *prect : kq_int_rect{{0, 0}, {pim->Width, pim->Height}};
    if (!mem) mem = pdev->memory;
    auto* pie = static_cast<pdf_image_enum*>(kq_alloc_struct(mem, &st_pdf_image_enum, "pdf_begin_image"));
    if (!pie) {
        pdf_release_kept_color(&kept);
        return_error(kq_error_vmerror);
    }
    std::memset(static_cast<void*>(pie), 0, sizeof *pie);
    pie->fill_color = kept;
    const kx_image_procs_table* procs =
        context == pdf_image_context_mask ? &pdf_image_object_enum_procs
        : context == pdf_image_context_data && pdev->CompatibilityLevel < 1.3
            ? &pdf_image_object_enum_procs2
            : &pdf_image_enum_procs;
    code = kx_image_enum_common_init(pie, pim, procs, pdev, num_components, pim->format);
    pie->memory = mem;
    pdf_image_writer_init(&pie->writer);
    if (code < 0) {
        pdf_image_enum_abort(pie);
        return code;
    }
    pie->width = rect.q.x - rect.p.x;
    pie->bits_per_pixel = pim->BitsPerComponent * num_components / pie->plane_count;
    pie->rows_left = rect.q.y - rect.p.y;
    const double inline_bytes = ((static_cast<double>(pie->bits_per_pixel) * pie->width + 7) / 8) *
                                pie->plane_count * pie->rows_left;
    const bool in_line = !pnamed && in_line_allowed &&
                         inline_bytes < static_cast<double>(pdev->MaxInlineImageSize);
    if (rect.p.x != 0 || rect.p.y != 0 || rect.q.x != pim->Width || rect.q.y != pim->Height ||
        (is_mask && pim->combine_with_color)) {
        pdf_image_enum_abort(pie);
        return use_default();
    }
    // mat = b x inverse(ImageMatrix) x (given matrix or CTM).
    kq_matrix pm = pmat ? *pmat : static_cast<const kq_matrix&>(pis->ctm);
    kq_matrix b, inv;
    pdf_make_bitmap_matrix(&b, 0, 0, pim->Width, pim->Height, pie->rows_left);
    code = kq_matrix_invert(&pim->ImageMatrix, &inv);
    if (code < 0) {
        pdf_image_enum_abort(pie);
        return code;
    }
    kq_matrix_multiply(&b, &inv, &pie->mat);
    kq_matrix_multiply(&pie->mat, &pm, &pie->mat);
    if (pie->mat.xx * pie->mat.yy == pie->mat.xy * pie->mat.yx) {
        pdf_image_enum_abort(pie);
        return use_default();
    }
    code = pdf_put_clip_path(pdev, pcpath);
    if (code < 0) {
        pdf_image_enum_abort(pie);
        return code;
    }
    pdf_image_writer* piw = &pie->writer;
    const bool indexed = !is_mask && kq_color_space_get_index(pim->ColorSpace) ==
                                         kq_color_space_index_Indexed;
    int alt_count = in_line || (pim->Width <= 64 && pim->Height <= 64) ||
                            pdev->transfer_not_identity
                        ? 1
                        : 2;
    if (indexed && pdev->params.ColorImage.DownsampleType != ds_Subsample) alt_count = 1;
    image[1] = image[0];

    // The colour space.
    const pdf_color_space_names_t* names = in_line ? &pdf_color_space_names_short
                                                   : &pdf_color_space_names;
    cos_value_t cs_value{};
    const kq_range_t* pranges = nullptr;
    bool convert = false;
    kq_color_space* pcs_orig = is_mask ? nullptr : pim->ColorSpace;
    if (!is_mask) {
        if (psdf_is_converting_image_to_RGB(pdev, pis, pim)) {
            cos_c_string_value(&cs_value, names->DeviceRGB);
        } else {
            code = pdf_color_space_named(pdev, &cs_value, &pranges, pim->ColorSpace, names, in_line,
                                         nullptr, 0);
            if (code < 0) convert = true;
        }
        // Conversion decided by the strategy and the process colour model.
        // A mask's samples are never converted.
        const int strategy = context == pdf_image_context_mask ? -1
                                                                : pdev->params.ColorConversionStrategy;
        const int model = pdev->process_color_model;
        bool wrong_model = false;
        if (strategy == ccs_Gray) {
            if (!check_image_color_space(pim, kq_color_space_index_DeviceGray)) {
                convert = true;
                wrong_model = model != 0;
            }
        } else if (strategy == ccs_sRGB) {
            if (!psdf_is_converting_image_to_RGB(pdev, pis, pim) &&
                !check_image_color_space(pim, kq_color_space_index_DeviceGray) &&
                !check_image_color_space(pim, kq_color_space_index_DeviceRGB)) {
                convert = true;
                wrong_model = model != 1;
            }
        } else if (strategy == ccs_CMYK) {
            if (!check_image_color_space(pim, kq_color_space_index_DeviceGray) &&
                !check_image_color_space(pim, kq_color_space_index_DeviceCMYK)) {
                convert = true;
                wrong_model = model != 2 && model != 3;
            }
        }
        if (wrong_model) {
            emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
            errprintf(pdev->memory, "ColorConversionStrategy isn't compatible to ProcessColorModel.");
            pdf_image_enum_abort(pie);
            return_error(kq_error_rangecheck);
        }
        if (convert) {
            const char* const model_values[3] = {names->DeviceGray, names->DeviceRGB,
                                                 names->DeviceCMYK};
            const int m = model == 3 ? 2 : model;
            if (m < 0 || m > 2) {
                emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
                errprintf(pdev->memory, "Unsupported ProcessColorModel.");
                pdf_image_enum_abort(pie);
                return_error(kq_error_undefined);
            }
            cos_c_string_value(&cs_value, model_values[m]);
            pranges = nullptr;
            kq_color_space* dcs = nullptr;
            if (pdf_cspace_init_Device(pdev->memory, &dcs, m == 0 ? 1 : m == 1 ? 3 : 4) < 0) {
                pdf_image_enum_abort(pie);
                return use_default();
            }
            (void)pdf_image_model_names;
            image[0].ColorSpace = dcs;
            image[1].ColorSpace = dcs;
            rc_increment_cs(dcs);
        }
    }
    // Releases the references this begin holds on the records' spaces.
    auto release_spaces = [&]() {
        for (kq_image4_t& im : image) {
            if (im.ColorSpace && im.ColorSpace != pcs_orig) rc_decrement_cs(im.ColorSpace, "pdf_begin_typed_image");
            im.ColorSpace = pcs_orig;
        }
    };
    auto give_up = [&]() {
        release_spaces();
        pdf_image_enum_abort(pie);
        return use_default();
    };

    // The conversion filter packs its samples by the device's component
    // fields; the writer's colour model leaves them unset until now.
    if (convert && pdev->color_info.comp_bits[0] == 0) set_linear_color_bits_mask_shift(pdev);

    // The main encoding.
    static_cast<kx_device_psdf*>(pdev)->CompatibilityLevel = pdev->CompatibilityLevel;
    if (image[0].ColorSpace) rc_increment_cs(image[0].ColorSpace);
    kq_color_space* held0 = image[0].ColorSpace;
    code = pdf_begin_write_image(pdev, piw, kx_no_bitmap_id, pie->width, pie->rows_left, pnamed, in_line);
    if (code >= 0) {
        code = alt_count == 1
                   ? psdf_setup_lossless_filters(pdev, &piw->binary[0], &image[0], in_line)
                   : psdf_setup_image_filters(pdev, &piw->binary[0], &image[0], &pm, pis, true);
    }
    // The filters may have replaced the space (CMYK to RGB) and dropped
    // the reference added for them.
    if (image[0].ColorSpace == held0 && held0) rc_decrement_cs(held0, "pdf_begin_typed_image");
    if (code >= 0 && convert) {
        kq_pixel_image_t own = image[0];
        own.ColorSpace = pcs_orig;
        code = psdf_setup_image_colors_filter(&piw->binary[0], pdev, &own, pis);
        image[0].BitsPerComponent = own.BitsPerComponent;
        std::memcpy(image[0].Decode, own.Decode, sizeof own.Decode);
    }
    if (code < 0) return give_up();

    // The alternate encoding.
    if (alt_count == 2) {
        if (image[1].ColorSpace) rc_increment_cs(image[1].ColorSpace);
        kq_color_space* held1 = image[1].ColorSpace;
        code = pdf_make_alt_stream(pdev, &piw->binary[1]);
        if (code >= 0) {
            piw->alt_writer_count = 2;
            code = psdf_setup_image_filters(pdev, &piw->binary[1], &image[1], &pm, pis, false);
        }
        if (image[1].ColorSpace == held1 && held1) rc_decrement_cs(held1, "pdf_begin_typed_image");
        if (code == kq_error_rangecheck) {
            // No lossy alternative: one encoding.
            cos_stream_t* alt = cos_stream_from_pipeline(piw->binary[1].strm);
            pdf_image_close_binary(pdev, &piw->binary[1]);
            if (alt) {
                cos_stream_release_pieces(alt);
                cos_free(alt, "pdf_begin_typed_image");
            }
            piw->binary[1] = psdf_binary_writer{};
            piw->alt_writer_count = 1;
            alt_count = 1;
            code = 0;
        } else if (code >= 0 && convert) {
            kq_pixel_image_t own = image[1];
            own.ColorSpace = pcs_orig;
            code = psdf_setup_image_colors_filter(&piw->binary[1], pdev, &own, pis);
            image[1].BitsPerComponent = own.BitsPerComponent;
            std::memcpy(image[1].Decode, own.Decode, sizeof own.Decode);
        }
        if (code < 0) return give_up();
    }
    // The dictionaries.
    for (int i = 0; i < alt_count; ++i) {
        code = pdf_begin_image_data_decoded(pdev, num_components, pranges, i, &image[i],
                                            is_mask ? nullptr : &cs_value, pie);
        if (code < 0) return give_up();
    }
    if (alt_count == 2) {
        code = psdf_setup_compression_chooser(&piw->binary[2], pdev, pim->Width, pim->Height,
                                              num_components, pim->BitsPerComponent);
        if (code < 0) return give_up();
        piw->alt_writer_count = 3;
    }
    if (key_as_mask) {
        // A second image of the writer: the samples the key lets through,
        // as an image mask painting its 1s.
        kq_image1_t mask_rec;
        kq_image_t_init_mask_adjust(&mask_rec, true, false);
        mask_rec.Width = image[0].Width;
        mask_rec.Height = image[0].Height;
        mask_rec.ImageMatrix = image[0].ImageMatrix;
        mask_rec.Interpolate = image[0].Interpolate;
        std::uint32_t key[2 * kq_image_max_components];
        for (int i = 0; i < num_components; ++i) {
            key[2 * i] = image[0].color_key_is_range ? image[0].color_key[2 * i] : image[0].color_key[i];
            key[2 * i + 1] =
                image[0].color_key_is_range ? image[0].color_key[2 * i + 1] : image[0].color_key[i];
        }
        const int index = piw->alt_writer_count;
        code = pdf_begin_write_image(pdev, piw, kx_no_bitmap_id, pie->width, pie->rows_left, nullptr,
                                     false);
        if (code >= 0) {
            piw->alt_writer_count = index + 1;
            code = psdf_setup_image_filters(pdev, &piw->binary[index], &mask_rec, &pm, pis, true);
        }
        if (code >= 0)
            code = psdf_setup_image_to_mask_filter(&piw->binary[index], pdev, pim->Width,
                                                   pim->Height, num_components,
                                                   pim->BitsPerComponent, key);
        if (code >= 0) code = pdf_begin_image_data(pdev, piw, &mask_rec, nullptr, index);
        if (code < 0) return give_up();
    }
    release_spaces();
    *pinfo = pie;
    return 0;
}

// ---- Rows ----------------------------------------------------------------------------------

int image_flip_planes(std::uint8_t* buffer, const std::uint8_t** planes, int offset, int nbytes,
                      int num_planes, int bits_per_sample) {
    if (num_planes < 0 || bits_per_sample < 1 || bits_per_sample > 12) return -1;
    if (bits_per_sample != 1 && bits_per_sample != 2 && bits_per_sample != 4 &&
        bits_per_sample != 8 && bits_per_sample != 12)
        return -1;
    if (num_planes == 0 || nbytes <= 0) return 0;
    if (bits_per_sample == 8) {
        for (int i = 0; i < nbytes; ++i)
            for (int p = 0; p < num_planes; ++p) *buffer++ = planes[p][offset + i];
        return 0;
    }
    // Samples MSB first, in plane order within a pixel; a partly filled last
    // byte keeps its remaining low bits.
    const int samples = nbytes * 8 / bits_per_sample;
    const unsigned mask = (1u << bits_per_sample) - 1;
    std::uint32_t acc = 0;
    int acc_bits = 0;
    for (int k = 0; k < samples; ++k) {
        const int bit = k * bits_per_sample;
        for (int p = 0; p < num_planes; ++p) {
            const std::uint8_t* src = planes[p] + offset;
            std::uint32_t v;
            if (bits_per_sample == 12) {
                const int at = bit >> 3;
                v = bit & 7 ? ((src[at] & 0x0Fu) << 8) | src[at + 1]
                            : (static_cast<std::uint32_t>(src[at]) << 4) | (src[at + 1] >> 4);
            } else {
                v = (src[bit >> 3] >> (8 - bits_per_sample - (bit & 7))) & mask;
            }
            acc = (acc << bits_per_sample) | v;
            acc_bits += bits_per_sample;
            while (acc_bits >= 8) {
                acc_bits -= 8;
                *buffer++ = static_cast<std::uint8_t>(acc >> acc_bits);
            }
            acc &= (1u << acc_bits) - 1;
        }
    }
    if (acc_bits > 0) {
        const int keep = 8 - acc_bits;
        *buffer = static_cast<std::uint8_t>((acc << keep) | (*buffer & ((1u << keep) - 1)));
    }
    return 0;
}

int pdf_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height,
                         int* rows_used) {
    auto* pie = static_cast<pdf_image_enum*>(info);
    pdf_image_writer* piw = &pie->writer;
    const int h = std::min(height, pie->rows_left);
    const int nplanes = pie->plane_count;
    for (int i = 0; i < piw->alt_writer_count; ++i) {
        stream* s = piw->binary[i].strm;
        for (int y = 0; y < h; ++y) {
            if (nplanes == 1) {
                const int bits = pie->plane_bits[0];
                const std::uint8_t* row = planes[0].data + static_cast<std::size_t>(y) * planes[0].raster;
                const std::int64_t first_bit = std::int64_t{planes[0].data_x} * bits;
                pdf_copy_mask_bits(s, row + (first_bit >> 3), static_cast<int>(first_bit & 7), 0,
                                   bits * pie->width, 1, 0);
            } else {
                const std::uint8_t* rows[kq_image_max_planes];
                for (int p = 0; p < nplanes; ++p)
                    rows[p] = planes[p].data + static_cast<std::size_t>(y) * planes[p].raster;
                const int depth = pie->plane_bits[0];
                const std::int64_t row_bits = std::int64_t{depth} * pie->width;
                const int row_bytes = static_cast<int>((row_bits + 7) >> 3);
                const int chunk = 200 / (3 * nplanes) * 3;
                std::uint8_t buf[200];
                for (int done = 0; done < row_bytes; done += chunk) {
                    const int n = std::min(chunk, row_bytes - done);
                    if (image_flip_planes(buf, rows, done, n, nplanes, depth) < 0)
                        return_error(kq_error_rangecheck);
                    std::uint32_t out;
                    if (n == chunk) {
                        out = static_cast<std::uint32_t>(chunk * nplanes);
                    } else {
                        const std::int64_t last_bits = row_bits - std::int64_t{done} * 8;
                        out = static_cast<std::uint32_t>((nplanes * last_bits + 7) / 8);
                    }
                    std::uint32_t written = 0;
                    sputs(s, buf, out, &written);
                }
            }
            if (s->end_status == status_error) {
                *rows_used = h;
                return_error(kq_error_ioerror);
            }
        }
    }
    *rows_used = h;
    pie->rows_left -= h;
    if (piw->alt_writer_count > 2) {
        const int code = pdf_choose_compression(piw, false);
        if (code < 0) return code;
    }
    return pie->rows_left == 0 ? 1 : 0;
}

// ---- Images combined with a pattern ------------------------------------------------------

namespace {

// An image whose samples the raster operation combines with a pattern (or
// paints only through an uncoloured pattern's mask) has no PDF form: the
// library draws it twice, over the same device pixels, into two rasters
// cleared to opposite values.  A pixel the drawing painted holds the same
// value in both (the operation does not read the destination); one it left
// alone differs.  The end writes the first raster with a mask of the
// painted pixels.
struct pdf_image_rop_enum : kx_image_enum_common_t {
    kx_image_enum_common_t* draw[2];   // the library's enumerators
    kx_device_memory* raster[2];       // cleared to 0s and to 1s
    int x, y;                          // the rasters' origin in device pixels
};
const kq_struct_type_t st_pdf_image_rop_enum =
    kq_make_struct_type<pdf_image_rop_enum>("pdf_image_rop_enum");

int pdf_image_rop_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes,
                             int height, int* rows_used) {
    auto* pie = static_cast<pdf_image_rop_enum*>(info);
    int code = 0;
    for (kx_image_enum_common_t* d : pie->draw) {
        int used = 0;
        code = kx_image_plane_data_rows(d, planes, height, &used);
        *rows_used = used;
        if (code < 0) return code;
    }
    return code;
}

int pdf_image_rop_flush(kx_image_enum_common_t* info) {
    auto* pie = static_cast<pdf_image_rop_enum*>(info);
    int code = 0;
    for (kx_image_enum_common_t* d : pie->draw) {
        const int c = kx_image_flush(d);
        if (code >= 0) code = c;
    }
    return code;
}

int pdf_image_rop_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted) {
    return kx_image_planes_wanted(static_cast<const pdf_image_rop_enum*>(info)->draw[0], wanted);
}

int pdf_image_rop_end_image(kx_image_enum_common_t* info, int draw_last);

const kx_image_procs_table pdf_image_rop_enum_procs = {
    pdf_image_rop_plane_data,      // plane_data
    pdf_image_rop_end_image,       // end_image
    pdf_image_rop_flush,           // flush
    pdf_image_rop_planes_wanted,   // planes_wanted
};

void pdf_image_rop_release_raster(kx_device_memory* mdev) {
    if (!mdev) return;
    kq_closedevice(mdev);
    kx_device_retain(mdev, false);
}

// A raster of w x h device pixels at the writer's depth, every byte `fill`.
int pdf_image_rop_raster(kx_device_pdf* pdev, kq_memory_t* mem, int w, int h, std::uint8_t fill,
                         kx_device_memory** pmdev) {
    const kx_device_memory* proto = kdev_mem_device_for_bits(pdev->color_info.depth);
    if (!proto) return_error(kq_error_rangecheck);
    auto* mdev = static_cast<kx_device_memory*>(
        kq_alloc_struct(mem, &st_device_memory, "pdf_image_rop_raster"));
    if (!mdev) return_error(kq_error_vmerror);
    kq_make_mem_device(mdev, proto, mem, -1, pdev);
    mdev->width = w;
    mdev->height = h;
    mdev->bitmap_allocator = mem;
    mdev->color_info = pdev->color_info;
    kx_device_fill_in_procs(mdev);
    check_device_separable(mdev);
    kx_device_retain(mdev, true);
    const int code = mdev->procs.open_device(mdev);
    if (code < 0) {
        kx_device_retain(mdev, false);
        return code;
    }
    mdev->is_open = 1;
    for (int y = 0; y < h; ++y) std::memset(mdev->line_ptrs[y], fill, mdev->raster);
    *pmdev = mdev;
    return 0;
}

void pdf_image_rop_free(pdf_image_rop_enum* pie) {
    for (int i = 0; i < 2; ++i) {
        pdf_image_rop_release_raster(pie->raster[i]);
        pie->raster[i] = nullptr;
    }
    kx_image_enum_common_t* info = pie;
    kx_image_free_enum(&info);
}

// Writes rows [y0, y1) of the first raster, masked by the painted pixels
// (`mask`, one bit a pixel, `mraster` bytes a row), at their place.
int pdf_image_rop_write(kx_device_pdf* pdev, const pdf_image_rop_enum* pie,
                        const std::uint8_t* mask, std::uint32_t mraster, int y0, int y1) {
    const kx_device_memory* a = pie->raster[0];
    const int w = a->width, h = y1 - y0;
    kx_color_tile tile{};
    tile.depth = pdev->color_info.depth;
    tile.tiling_type = 1;
    tile.tmask.data = const_cast<std::uint8_t*>(mask) + static_cast<std::size_t>(mraster) * y0;
    tile.tmask.raster = mraster;
    tile.tmask.size.x = tile.tmask.rep_width = static_cast<std::uint16_t>(w);
    tile.tmask.size.y = tile.tmask.rep_height = static_cast<std::uint16_t>(h);
    kx_strip_bitmap bits{};
    bits.data = a->line_ptrs[y0];
    bits.raster = a->raster;
    bits.size.x = bits.rep_width = static_cast<std::uint16_t>(w);
    bits.size.y = bits.rep_height = static_cast<std::uint16_t>(h);
    pdf_resource_t* image = nullptr;
    int code = pdf_put_masked_bitmap(pdev, &bits, pdev->color_info.depth, &tile, &image);
    if (code < 0) return code;
    // The bitmap's rows run bottom-up over the unit square.
    const kq_matrix m{static_cast<float>(w), 0, 0, static_cast<float>(h),
                      static_cast<float>(pie->x), static_cast<float>(pie->y + y0)};
    return pdf_do_image_by_id(pdev, 1.0, &m, true, pdf_resource_id(image));
}

int pdf_image_rop_end_image(kx_image_enum_common_t* info, int draw_last) {
    auto* pie = static_cast<pdf_image_rop_enum*>(info);
    auto* pdev = static_cast<kx_device_pdf*>(pie->device);
    int code = 0;
    for (kx_image_enum_common_t*& d : pie->draw) {
        const int c = kx_image_end(d, draw_last);
        d = nullptr;
        if (code >= 0) code = c;
    }
    const kx_device_memory* a = pie->raster[0];
    const kx_device_memory* b = pie->raster[1];
    const int w = a->width, h = a->height;
    const int bpp = pdev->color_info.depth / 8;
    const std::uint32_t mraster = (static_cast<std::uint32_t>(w) + 7) / 8;
    std::uint8_t* mask = nullptr;
    if (code >= 0) {
        mask = static_cast<std::uint8_t*>(kq_alloc_bytes(
            pie->memory, mraster * static_cast<std::uint32_t>(h), "pdf_image_rop_end_image"));
        if (!mask) code = kq_error_vmerror;
    }
    int y0 = h, y1 = 0;
    if (code >= 0) {
        std::memset(mask, 0, static_cast<std::size_t>(mraster) * h);
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* ra = a->line_ptrs[y];
            const std::uint8_t* rb = b->line_ptrs[y];
            std::uint8_t* mrow = mask + static_cast<std::size_t>(mraster) * y;
            bool any = false;
            for (int x = 0; x < w; ++x) {
                if (std::memcmp(ra + x * bpp, rb + x * bpp, static_cast<std::size_t>(bpp)) != 0)
                    continue;
                mrow[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                any = true;
            }
            if (any) {
                y0 = std::min(y0, y);
                y1 = y + 1;
            }
        }
        // Only the rows something was painted on are written.
        if (y0 < y1) code = pdf_image_rop_write(pdev, pie, mask, mraster, y0, y1);
    }
    if (mask) kq_free_object(pie->memory, mask, "pdf_image_rop_end_image");
    pdf_image_rop_free(pie);
    return code;
}

}  // namespace

bool pdf_image_needs_rop_raster(const kx_device_pdf* pdev, const kq_imager_state* pis,
                                const kx_device_color* pdcolor, bool combine_with_color) {
    if (!combine_with_color || !pis || !pdcolor || pdev->CompatibilityLevel < 1.3 ||
        pdev->color_info.depth % 8 != 0)
        return false;
    const bool tile = kx_dc_is_pattern1_color(pdcolor) && pdcolor->colors.pattern.p_tile;
    if (!tile && pdcolor->type != &kx_dc_pure_masked) return false;
    const int rop = pis->log_op & 0xFF;
    // An operation that reads the destination cannot be drawn apart from
    // it.  Any other is drawn: even one that leaves the texture out paints
    // only where a transparent pattern's mask is set.
    return ((rop >> 1) & 0x55) == (rop & 0x55);
}

int pdf_begin_image_rop_raster(kx_device_pdf* pdev, const kq_imager_state* pis,
                               const kq_matrix* pmat, const kq_image_common_t* pic,
                               const kq_int_rect* prect, const kx_device_color* pdcolor,
                               const clip_path* pcpath, kq_memory_t* mem,
                               kx_image_enum_common_t** pinfo) {
    const auto* pim = static_cast<const kq_pixel_image_t*>(pic);
    if (pim->Width <= 0 || pim->Height <= 0) return 1;
    // The image's place in device pixels, within the page.
    const kq_matrix pm = pmat ? *pmat : static_cast<const kq_matrix&>(pis->ctm);
    kq_matrix inv, mat;
    if (kq_matrix_invert(&pim->ImageMatrix, &inv) < 0) return 1;
    kq_matrix_multiply(&inv, &pm, &mat);
    const kq_rect src{{0, 0}, {static_cast<double>(pim->Width), static_cast<double>(pim->Height)}};
    kq_rect box;
    if (kq_bbox_transform(&src, &mat, &box) < 0) return 1;
    const double x0 = std::max(std::floor(box.p.x), 0.0), y0 = std::max(std::floor(box.p.y), 0.0);
    const double x1 = std::min(std::ceil(box.q.x), static_cast<double>(pdev->width));
    const double y1 = std::min(std::ceil(box.q.y), static_cast<double>(pdev->height));
    if (x1 <= x0 || y1 <= y0 || x1 - x0 > 65535 || y1 - y0 > 65535 || x0 > 32767 || y0 > 32767)
        return 1;
    const int bx = static_cast<int>(x0), by = static_cast<int>(y0);
    const int w = static_cast<int>(x1 - x0), h = static_cast<int>(y1 - y0);
    // Two rasters and the mask, held whole: refuse what the writer's
    // converter would refuse.
    const kx_device_memory* proto = kdev_mem_device_for_bits(pdev->color_info.depth);
    std::uint64_t bytes = 0;
    if (!proto || kdev_mem_data_size(proto, w, h, &bytes) < 0 ||
        2 * bytes + (std::uint64_t{static_cast<std::uint32_t>(w)} + 7) / 8 * static_cast<std::uint32_t>(h) >
            pdf_converter_max_bytes)
        return 1;
    if (!mem) mem = pdev->memory;

    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code >= 0 && pdf_must_put_clip_path(pdev, pcpath)) code = pdf_unclip(pdev);
    if (code >= 0) code = pdf_put_clip_path(pdev, pcpath);
    if (code < 0) return code;
    // A state the writer cannot bring up to date leaves the image to others.
    if (pdf_prepare_image(pdev, pis) < 0) return 1;

    auto* pie = static_cast<pdf_image_rop_enum*>(
        kq_alloc_struct(mem, &st_pdf_image_rop_enum, "pdf_begin_image_rop_raster"));
    if (!pie) return_error(kq_error_vmerror);
    std::memset(static_cast<void*>(pie), 0, sizeof *pie);
    pie->x = bx;
    pie->y = by;
    pie->memory = mem;
    // Drawn in raster pixels: the image moves by the rasters' origin, and
    // the texture's tiles with it.
    kq_matrix shifted = pm;
    shifted.tx -= static_cast<float>(bx);
    shifted.ty -= static_cast<float>(by);
    kx_device_color texture = *pdcolor;
    texture.phase.x += bx;
    texture.phase.y += by;
    texture.mask.m_phase.x = static_cast<std::int16_t>(texture.mask.m_phase.x + bx);
    texture.mask.m_phase.y = static_cast<std::int16_t>(texture.mask.m_phase.y + by);
    for (int i = 0; i < 2 && code >= 0; ++i) {
        code = pdf_image_rop_raster(pdev, mem, w, h, i == 0 ? 0x00 : 0xFF, &pie->raster[i]);
        if (code >= 0)
            code = kx_default_begin_typed_image(pie->raster[i], pis, &shifted, pic, prect, &texture,
                                                nullptr, mem, &pie->draw[i]);
    }
    if (code < 0) {
        for (kx_image_enum_common_t*& d : pie->draw)
            if (d) kx_image_end(d, false);
        pdf_image_rop_free(pie);
        return code;
    }
    // The caller sees the library's planes, its own procedures and the
    // writer as its device.
    static_cast<kx_image_enum_common_t&>(*pie) = *pie->draw[0];
    pie->procedures = &pdf_image_rop_enum_procs;
    pie->device = pdev;
    pie->memory = mem;
    *pinfo = pie;
    return 0;
}

// ---- The end ---------------------------------------------------------------------------------

namespace {

// Below 1.3 a data image cannot carry its mask: it becomes the one cell of
// a coloured pattern, and the kept mask is painted as a stencil in that
// pattern.
int pdf_do_image_through_pattern(kx_device_pdf* pdev, pdf_resource_t* pres, const kq_matrix* mat,
                                 std::uint64_t id) {
    kq_state state;
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    static_cast<kq_matrix&>(state.ctm) = *mat;
    kq_pattern1_instance_t inst;
    std::memset(static_cast<void*>(&inst), 0, sizeof inst);
    inst.type = &kq_pattern1_type;
    inst.saved = &state;
    inst.pattern_id = id;
    inst.pattern_template.PaintType = 1;
    inst.pattern_template.TilingType = 1;
    inst.pattern_template.BBox = kq_rect{{0, 0}, {1, 1}};
    inst.pattern_template.XStep = 2;
    inst.pattern_template.YStep = 2;
    int code = pdev->procs.pattern_manage(pdev, id, &inst, 1);
    if (code < 0) return code;
    pdf_resource_t* pattern = pdev->accumulating_substream_resource;
    // The cell's content starts scaled from device pixels to points (what
    // the library draws into a cell is in pixels); the image fills the
    // unit square of the cell, so that scaling is undone around it.
    pprintg2(pdev->output_stream, "q %g 0 0 %g 0 0 cm\n", pdev->HWResolution[0] / 72.0,
             pdev->HWResolution[1] / 72.0);
    pprintld1(pdev->output_stream, "/R%ld Do Q\n", static_cast<long>(pdf_resource_id(pres)));
    code = pdf_add_resource(pdev, pdev->substream_resources, "/XObject", pres);
    const int code2 = pdev->procs.pattern_manage(pdev, id, &inst, 2);
    if (code >= 0) code = code2;
    if (code >= 0) code = pdev->procs.pattern_manage(pdev, id, &inst, 3);
    if (code < 0) return code;
    if (!pattern) return_error(kq_error_unregistered);
    cos_value_t v;
    code = pdf_cs_Pattern_colored(pdev, &v);
    if (code < 0) return code;
    stream_puts(pdev->output_stream, "q ");
    code = cos_value_write(&v, pdev);
    if (code < 0) return code;
    pprintld1(pdev->output_stream, " cs /R%ld scn ", static_cast<long>(pdf_resource_id(pattern)));
    kq_matrix m = pdev->image_mask_matrix;
    m.tx = mat->tx;
    m.ty = mat->ty;
    code = pdf_do_image_by_id(pdev, pdev->image_mask_scale, &m, true, pdev->image_mask_id);
    stream_puts(pdev->output_stream, "Q\n");
    return code;
}

}  // namespace

int pdf_end_and_do_image(kx_device_pdf* pdev, pdf_image_writer* piw, const kq_matrix* mat,
                         std::uint64_t id, int mode) {
    (void)id;
    // The share of the declared rows that came is this image's own: ending
    // the image may put an equal earlier image in its place, declared with
    // another height (a raster begun at another resolution).
    double scale = 1;
    if (const auto* own = static_cast<const pdf_x_object_t*>(piw->pres); own && own->height > 0)
        scale = static_cast<double>(own->data_height) / own->height;
    int code = pdf_end_write_image(pdev, piw);
    if (code == 1) return 0;
    if (code != 0) return code;
    pdf_resource_t* pres = piw->pres;
    if (mode == 1) {
        if (pdev->image_mask_id != 0) {
            char ref[32];
            std::snprintf(ref, sizeof ref, "%ld 0 R", static_cast<long>(pdev->image_mask_id));
            // The reference text is copied (the buffer is this frame's).
            code = cos_dict_put_string_copy(cos_stream_dict(pres->object),
                                            pdev->image_mask_is_SMask ? "/SMask" : "/Mask", ref);
            if (code < 0) return code;
        }
        if (!pdev->image_mask_skip) code = pdf_do_image_by_id(pdev, scale, mat, true, pdf_resource_id(pres));
        return code;
    }
    if (mode == 2) return pdf_do_image_through_pattern(pdev, pres, mat, id);
    // Mode 0: kept as the mask of the next image.
    pdev->image_mask_scale = scale;
    pdev->image_mask_id = pdf_resource_id(pres);
    pdev->image_mask_matrix = *mat;
    return 0;
}

int pdf_image_end_image_data(pdf_image_enum* pie, bool draw_last, int mode) {
    (void)draw_last;
    auto* pdev = static_cast<kx_device_pdf*>(pie->device);
    pdf_image_writer* piw = &pie->writer;
    const int height = piw->height;
    const int data_h = height - pie->rows_left;
    if (piw->pres) static_cast<pdf_x_object_t*>(piw->pres)->data_height = data_h;
    if (data_h <= 0) {
        // No row: nothing is painted.
        pdf_image_enum_abort(pie);
        return 0;
    }
    // A mask painted in the content stream is painted in its own colour
    // (an inline image's matrix and data follow at once).
    int code = mode == 1 ? pdf_set_kept_fill_color(pdev, &pie->fill_color) : 0;
    const bool matrix_put = code >= 0 && !piw->pres;
    if (matrix_put) pdf_put_image_matrix(pdev, &pie->mat, static_cast<double>(data_h) / height);
    if (code >= 0)
        code = pdf_complete_image_data(pdev, piw, data_h, pie->width,
                                       pie->bits_per_pixel * pie->plane_count);
    if (code >= 0) code = pdf_end_image_binary(pdev, piw, data_h);
    // The key of a colour-key image made a second image: it is kept as the
    // mask and the data painted through a pattern.
    pdf_image_writer key_writer;
    pdf_image_writer_init(&key_writer);
    bool key_pending = false;
    if (code >= 0 && piw->pres_mask && piw->alt_writer_count == 2) {
        key_pending = true;
        key_writer.binary[0] = piw->binary[1];
        piw->binary[1] = psdf_binary_writer{};
        piw->alt_writer_count = 1;
        key_writer.pres = piw->pres_mask;
        piw->pres_mask = nullptr;
        key_writer.data = key_writer.pres->object;
        key_writer.pin = piw->pin;
        key_writer.height = piw->height;
        static_cast<pdf_x_object_t*>(key_writer.pres)->data_height = data_h;
        code = pdf_end_image_binary(pdev, &key_writer, data_h);
        if (code >= 0) code = pdf_end_and_do_image(pdev, &key_writer, &pie->mat, pie->id, 0);
        if (code >= 0) {
            key_pending = false;
            mode = 2;
        }
    }
    if (code >= 0) code = pdf_end_and_do_image(pdev, piw, &pie->mat, pie->id, mode);
    if (code < 0) {
        if (key_pending) pdf_image_writer_abort(pdev, &key_writer);
        pdf_image_writer_abort(pdev, piw);
        if (matrix_put) stream_puts(pdev->output_stream, "Q\n");
    }
    pdf_release_kept_color(&pie->fill_color);
    kx_image_enum_common_t* info = pie;
    kx_image_free_enum(&info);
    return code;
}

}  // namespace corvane
