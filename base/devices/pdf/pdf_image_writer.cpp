// The image writer: one sampled image as an image XObject (a stream object
// kept as an XObject resource and painted with "Do") or as an inline image
// ("BI" ... "ID" ... "EI") in the current content stream.
//
// The samples pass through up to four chains of encoding filters, each
// ending in a COS stream through a COS write stream: the main encoding, an
// alternate (lossy) one, a compression chooser that only votes, and a
// further image written with the same writer (a colour-key mask).  The two
// encodings are measured while the rows arrive and one is kept as soon as
// the chooser or the size rules decide.
#include "base/devices/pdf/pdf_image_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/devices/psdf/image_streams.h"
#include "base/image/image3.h"
#include "base/image/image4.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_png_pred.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"

namespace corvane {

const kq_struct_type_t st_pdf_x_object = kq_make_struct_type<pdf_x_object_t>("pdf_x_object_t");
const kq_struct_type_t st_pdf_image_writer =
    kq_make_struct_type<pdf_image_writer>("pdf_image_writer");

// Positional: the names must stay in the order of the members they fill, and pdf_image_names_short
// must list the same items in the same places, because a writer picks one table through piw->pin
// and then reads both in the same way.
const pdf_image_names_t pdf_image_names_full = {
    {"/DeviceCMYK", "/DeviceGray", "/DeviceRGB", "/Indexed"},
    {"/ASCII85Decode", "/ASCIIHexDecode", "/CCITTFaxDecode", "/DCTDecode", "/DecodeParms",
     "/Filter", "/FlateDecode", "/LZWDecode", "/RunLengthDecode", "/JBIG2Decode", "/JPXDecode"},
    "/BitsPerComponent",
    "/ColorSpace",
    "/Decode",
    "/Height",
    "/ImageMask",
    "/Interpolate",
    "/Width",
};

const pdf_image_names_t pdf_image_names_short = {
    {"/CMYK", "/G", "/RGB", "/I"},
    {"/A85", "/AHx", "/CCF", "/DCT", "/DP", "/F", "/Fl", "/LZW", "/RL", "/???", "/???"},
    "/BPC",
    "/CS",
    "/D",
    "/H",
    "/IM",
    "/I",
    "/W",
};

namespace {

// The COS stream a binary writer's chain ends in, or none.
cos_stream_t* pdf_binary_stream(const psdf_binary_writer* pbw) {
    // Must be asked before the chain is closed: pdf_image_close_binary leaves strm at the chain's
    // end point, from which the COS stream can no longer be reached. pdf_choose_compression and
    // pdf_image_writer_abort therefore fetch their streams first and close afterwards.
    return pbw->strm ? cos_stream_from_pipeline(pbw->strm) : nullptr;
}

// Forgets the chain without closing it, so the caller must have closed it or copied it to another
// slot. The dev member is left alone.
void pdf_clear_binary(psdf_binary_writer* pbw) {
    pbw->strm = nullptr;
    pbw->target = nullptr;
}

// A COS stream no resource owns (an inline image's data, an alternate
// encoding) is freed with its pieces' space given back when it ends the
// streams file.
void pdf_free_loose_stream(cos_stream_t* pcs, const char* cname) {
    if (!pcs) return;
    cos_stream_release_pieces(pcs);
    cos_free(pcs, cname);
}

}  // namespace

// Overwrites whatever the writer held without releasing it, so a writer still in use has to be
// ended or aborted first. The zeroed data pointer is what tells pdf_begin_write_image that its
// next call starts the main image.
void pdf_image_writer_init(pdf_image_writer* piw) {
    std::memset(static_cast<void*>(piw), 0, sizeof *piw);
    piw->alt_writer_count = 1;
}

// Closes filters from the top down until the chain's target, or the streams file if no target is
// set. Since strm is then moved to the point reached, a second call on the same chain finds
// nothing to close.
int pdf_image_close_binary(kx_device_pdf* pdev, psdf_binary_writer* pbw) {
    int code = 0;
    stream* top = pbw->strm;
    // The chooser's chain ends on the device's output: only its own
    // filters are closed.
    stream* stop = pbw->target && pbw->target != pdev->streams_file.strm ? pbw->target
                                                                         : pdev->streams_file.strm;
    while (top && top != stop) {
        const int c = pdf_close_top_filter(&top);
        // A failing filter does not end the loop, because those beneath it still have to be
        // closed. The first error is remembered, but any failure is reported as an I/O error.
        if (code >= 0 && c < 0) code = c;
    }
    pbw->strm = top;
    return code < 0 ? kq_note_error(kq_error_ioerror) : 0;
}

// Called once for the main image and again for a further image on the same writer. It prepares the
// COS stream that receives the data, as a resource or loose for an inline image, and opens a
// binary chain onto it. After a failure, pdf_image_writer_abort cleans up what has been recorded
// in piw.
int pdf_begin_write_image(kx_device_pdf* pdev, pdf_image_writer* piw, std::uint64_t id, int w,
                          int h, cos_dict_t* named, bool in_line) {
    stream* save = pdev->output_stream;
    // The main image takes slot 0 and a further image the slot after the encodings in use: slot 1
    // if alt_writer_count is 1, slot 3 if it is 3 (main, alternate and chooser). The count itself
    // is not raised here.
    const int index = piw->data ? piw->alt_writer_count : 0;
    if (index >= pdf_image_writer_max_binary) return_error(kq_error_rangecheck);
    cos_stream_t* data;
    if (in_line) {
        piw->pres = nullptr;
        piw->pin = &pdf_image_names_short;
        data = cos_stream_alloc(pdev, "pdf_begin_image_data");
        if (!data) return_error(kq_error_vmerror);
        // Copied into the content stream as soon as it ends: its bytes stay
        // in memory rather than taking a round trip through the streams file.
        (void)cos_stream_keep_in_memory(data);
        // Written after "EI" by pdf_end_write_image. It closes the graphics state that a "q"
        // before the image must have opened, as pdf_put_image_matrix does.
        piw->end_string = " Q";
        piw->named = nullptr;
    } else {
        pdf_resource_t* pres = nullptr;
        const bool first = piw->data == nullptr;
        // With a named dictionary the resource is allocated under that dictionary's object number,
        // so references to the name will lead to the image. A further image never takes the name.
        int code = pdf_alloc_resource(pdev, rt_xobject, id, &pres,
                                      first && named ? named->object_number : -1);
        if (code < 0) return code;
        // Recorded before the next step that can fail, so that pdf_image_writer_abort can cancel
        // the resource after an early return.
        if (first)
            piw->pres = pres;
        else
            piw->pres_mask = pres;
        data = pres->object;
        code = cos_become(data, &cos_stream_procs);
        if (code < 0) return code;
        piw->pin = &pdf_image_names_full;
        auto* pxo = static_cast<pdf_x_object_t*>(pres);
        pxo->width = w;
        pxo->height = h;
        // Equal to height until fewer rows are recorded; pdf_do_image uses the ratio of the two as
        // its vertical scale.
        pxo->data_height = h;
        if (first && named) {
            // Written into at the image's end: until then its name holds.
            piw->named = named;
            named->image_open_flag = 1;
        }
        code = cos_dict_put_c_strings(cos_stream_dict(data), "/Subtype", "/Image");
        if (code < 0) return code;
    }
    stream* ws = cos_write_stream_alloc(data, pdev, "pdf_begin_write_image");
    if (!ws) {
        // An inline stream is not yet in piw->data and would be lost here, while a resource's
        // stream stays reachable through pres or pres_mask.
        if (in_line) cos_free(data, "pdf_begin_image_data");
        return_error(kq_error_vmerror);
    }
    // A further image leaves data pointing at the main image, which is the one pdf_end_write_image
    // finishes.
    if (!piw->data) piw->data = data;
    piw->height = h;
    // psdf_begin_binary takes no stream argument and builds on the device's current output, so the
    // output is switched to the write stream for that one call and put back whether or not it
    // succeeds.
    pdev->output_stream = ws;
    const int code = psdf_begin_binary(pdev, &piw->binary[index]);
    // Closing a chain runs down to the streams file, through the write stream.
    piw->binary[index].target = pdev->streams_file.strm;
    if (code < 0 && piw->binary[index].strm != ws) {
        // psdf_begin_binary leaves nothing behind on failure.
        piw->binary[index].strm = ws;
    }
    pdev->output_stream = save;
    return code;
}

// Builds the stream and chain for a competing encoding. It belongs to no resource, so either
// pdf_choose_compression adopts it or it is freed as a loose stream.
int pdf_make_alt_stream(kx_device_pdf* pdev, psdf_binary_writer* pbw) {
    cos_stream_t* pcs = cos_stream_alloc(pdev, "pdf_make_alt_stream");
    if (!pcs) return_error(kq_error_vmerror);
    // No object number of its own: if this encoding wins, pdf_choose_compression gives it the
    // number of the stream it replaces.
    pcs->object_number = 0;
    int code = cos_dict_put_c_strings(cos_stream_dict(pcs), "/Subtype", "/Image");
    if (code < 0) {
        cos_free(pcs, "pdf_make_alt_stream");
        return code;
    }
    stream* ws = cos_write_stream_alloc(pcs, pdev, "pdf_make_alt_stream");
    if (!ws) {
        cos_free(pcs, "pdf_make_alt_stream");
        return_error(kq_error_vmerror);
    }
    stream* save = pdev->output_stream;
    pdev->output_stream = ws;
    code = psdf_begin_binary(pdev, pbw);
    // Leaves the write stream in the slot after a failure, so that an abort can still find, close
    // and free the COS stream behind it.
    if (code < 0) pbw->strm = ws;
    pbw->target = pdev->streams_file.strm;
    pdev->output_stream = save;
    return code;
}

// Fills the image dictionary from the image's parameters, with key names from pin so that the same
// code serves both XObjects and inline images. Positive codes from the dictionary calls are turned
// into 0 on return.
int pdf_put_image_values(cos_dict_t* pcd, kx_device_pdf* pdev, const kq_pixel_image_t* pim,
                         const pdf_image_names_t* pin, const cos_value_t* pcsvalue) {
    const kq_color_space* pcs = pim->ColorSpace;
    int num_components = 0;
    bool mask = false;
    int code = 0;
    switch (pim->type->index) {
        case 1:
            if (static_cast<const kq_image1_t*>(pim)->ImageMask) {
                // A stencil mask has one component and no colour space of its own, so the
                // ColorSpace key is skipped further down even if pcsvalue is given.
                mask = true;
                code = cos_dict_put_c_strings(pcd, pin->ImageMask, "true");
                if (code < 0) return code;
                pdev->procsets |= ImageB;
                num_components = 1;
            }
            break;
        case 3:
            // Nothing about the mask is written for this type; the case just rejects output levels
            // that have no explicit masking.
            if (pdev->CompatibilityLevel < 1.3) return_error(kq_error_rangecheck);
            break;
        case 4: {
            // Below level 1.3 the colour key is dropped without an error and the image is written
            // unmasked.
            if (pdev->CompatibilityLevel < 1.3) break;
            const auto* pim4 = static_cast<const kq_image4_t*>(pim);
            const int n = pcs ? kq_color_space_num_components(pcs) : 1;
            cos_array_t* pca = cos_array_alloc(pdev, "pdf_put_image_values(mask)");
            if (!pca) return_error(kq_error_vmerror);
            for (int i = 0; i < n && code >= 0; ++i) {
                std::uint32_t lo, hi;
                // The Mask array needs a low and high value per component. A range supplies both,
                // so for RGB entries 0 to 5 are read; a single value is doubled, so a key of 255
                // becomes the pair 255 255.
                if (pim4->color_key_is_range) {
                    lo = pim4->color_key[2 * i];
                    hi = pim4->color_key[2 * i + 1];
                } else {
                    lo = hi = pim4->color_key[i];
                }
                code = cos_array_add_int(pca, static_cast<int>(lo));
                if (code >= 0) code = cos_array_add_int(pca, static_cast<int>(hi));
            }
            if (code >= 0) code = cos_dict_put_c_key_object(pcd, "/Mask", pca);
            if (code < 0) {
                // The array belongs to this function until the dictionary has accepted it, so it
                // is freed on failure and left alone on success.
                cos_free(pca, "pdf_put_image_values(mask)");
                return code;
            }
            break;
        }
        default:
            return_error(kq_error_rangecheck);
    }
    float default_decode[2 * kq_image_max_components];
    if (!mask) {
        // A null pcsvalue leaves the ColorSpace key out, though the component count is still taken
        // from the image's own colour space.
        if (pcs && pcsvalue) {
            code = cos_dict_put_c_key(pcd, pin->ColorSpace, pcsvalue);
            if (code < 0) return code;
            pdf_color_space_procsets(pdev, pcs);
        }
        num_components = pcs ? kq_color_space_num_components(pcs) : 1;
    }
    // Has to precede the loops below: default_decode has room for kq_image_max_components pairs
    // and no more.
    if (num_components < 1 || num_components > kq_image_max_components)
        return_error(kq_error_rangecheck);
    const bool indexed =
        pcs && !mask && kq_color_space_get_index(pcs) == kq_color_space_index_Indexed;
    for (int i = 0; i < num_components; ++i) {
        default_decode[2 * i] = 0;
        // Indexed samples decode to palette indices rather than to 0..1, so with 4 bits the
        // default pair is 0 15, and with 8 bits 0 255. Decode is written only if some entry
        // differs from these defaults; a mask with 1 0, for instance, gets the key.
        default_decode[2 * i + 1] =
            indexed ? static_cast<float>((1 << pim->BitsPerComponent) - 1) : 1.0f;
    }
    code = cos_dict_put_c_key_int(pcd, pin->Width, pim->Width);
    if (code >= 0) code = cos_dict_put_c_key_int(pcd, pin->Height, pim->Height);
    if (code >= 0) code = cos_dict_put_c_key_int(pcd, pin->BitsPerComponent, pim->BitsPerComponent);
    if (code < 0) return code;
    bool default_decoding = true;
    for (int i = 0; i < 2 * num_components; ++i) {
        if (pim->Decode[i] != default_decode[i]) default_decoding = false;
    }
    if (!default_decoding) {
        cos_array_t* pca = cos_array_alloc(pdev, "pdf_put_pixel_image_values(decode)");
        if (!pca) return_error(kq_error_vmerror);
        for (int i = 0; i < 2 * num_components && code >= 0; ++i) {
            // Entries for a mask are capped at 1, the top of its one-bit range; other images keep
            // their values as given.
            const double v = mask ? std::min(pim->Decode[i], 1.0f) : pim->Decode[i];
            code = cos_array_add_real(pca, v);
        }
        if (code >= 0) code = cos_dict_put_c_key_object(pcd, pin->Decode, pca);
        if (code < 0) {
            cos_free(pca, "pdf_put_pixel_image_values(decode)");
            return code;
        }
    }
    if (pim->Interpolate) {
        // For PDF/A output the key is left out with a message and the image goes on; this is not
        // treated as an error.
        if (pdev->PDFA) {
            emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
            errprintf(pdev->memory, "PDFA doesn't allow images with Interpolate true.\n");
        } else {
            code = cos_dict_put_c_strings(pcd, pin->Interpolate, "true");
        }
    }
    return code > 0 ? 0 : code;
}

// Describes the chain from its top filter, so it must run after the encoding filters are in place
// and before pdf_image_close_binary takes them off.
int pdf_put_image_filters(cos_dict_t* pcd, kx_device_pdf* pdev, const psdf_binary_writer* pbw,
                          const pdf_image_names_t* pin) {
    return pdf_put_filters(pcd, pdev, pbw->strm, &pin->filter_names);
}

// Called for each encoding separately, since each has its own COS stream and dictionary and its
// filters differ. A slot without a COS stream gives an unregistered error.
int pdf_begin_image_data(kx_device_pdf* pdev, pdf_image_writer* piw, const kq_pixel_image_t* pim,
                         const cos_value_t* pcsvalue, int alt_writer_index) {
    cos_stream_t* s = pdf_binary_stream(&piw->binary[alt_writer_index]);
    if (!s) return_error(kq_error_unregistered);
    cos_dict_t* pcd = cos_stream_dict(s);
    int code = pdf_put_image_values(pcd, pdev, pim, piw->pin, pcsvalue);
    if (code >= 0) code = pdf_put_image_filters(pcd, pdev, &piw->binary[alt_writer_index], piw->pin);
    return code;
}

int pdf_copy_color_bits(stream* s, const std::uint8_t* base, int sourcex, int raster, int w, int h,
                        int bytes_per_pixel) {
    const auto row_bytes = static_cast<std::uint32_t>(w * bytes_per_pixel);
    // sourcex counts pixels: starting at pixel 2 with 3 bytes each skips 6 bytes. raster is the
    // distance between rows and may exceed the bytes copied from each.
    const std::uint8_t* row = base + static_cast<std::ptrdiff_t>(sourcex) * bytes_per_pixel;
    for (int y = 0; y < h; ++y, row += raster) {
        std::uint32_t ignore;
        sputs(s, row, row_bytes, &ignore);
    }
    return 0;
}

// Writes one-bit rows starting at any bit position, shifted so that pixel sourcex lands in the top
// bit of the first byte. invert is XORed into every byte: 0 keeps the bits and 0xff flips them.
int pdf_copy_mask_bits(stream* s, const std::uint8_t* base, int sourcex, int raster, int w, int h,
                       std::uint8_t invert) {
    const int shift = sourcex & 7;
    const std::uint8_t* row = base + (sourcex >> 3);
    for (int y = 0; y < h; ++y, row += raster) {
        const std::uint8_t* b = row;
        if (shift == 0) {
            for (int i = 0; i < (w + 7) >> 3; ++i) sputc(s, static_cast<std::uint8_t>(b[i] ^ invert));
            continue;
        }
        int n = w;
        int k = 0;
        // Each output byte joins the tail of one source byte to the head of the next. The
        // condition n + shift > 8 means the row really reaches into b[k + 1], so that byte is not
        // read when the pixels end before it. For sourcex 3 and w 10, shift is 3: one byte is made
        // from b[0] and b[1], leaving n at 2.
        for (; n + shift > 8; n -= 8, ++k)
            sputc(s, static_cast<std::uint8_t>(((b[k] << shift) | (b[k + 1] >> (8 - shift))) ^ invert));
        // The leftover pixels all lie in b[k]. The mask is applied after the inversion so the
        // padding bits come out as 0; with n at 2 it keeps just the top two bits (0xc0). n can be
        // negative here, when the last joined byte already covered the end of the row.
        if (n > 0)
            sputc(s, static_cast<std::uint8_t>(((b[k] << shift) ^ invert) & (0xff00 >> n)));
    }
    return 0;
}

// Decides between the encodings in slots 0 and 1, with the chooser in slot 2. While rows are
// arriving (end false) it may return 0 with nothing changed and be asked again; with end true it
// closes both chains and always settles on one if no error occurs. Afterwards the survivor is in
// slot 0 and alt_writer_count is two lower.
int pdf_choose_compression(pdf_image_writer* piw, bool end) {
    kx_device_pdf* pdev = static_cast<kx_device_pdf*>(piw->binary[0].dev);
    cos_stream_t* s0 = pdf_binary_stream(&piw->binary[0]);
    cos_stream_t* s1 = pdf_binary_stream(&piw->binary[1]);
    if (!s0 || !s1) return_error(kq_error_unregistered);
    bool s1_failed = false;
    if (end) {
        if (pdf_image_close_binary(pdev, &piw->binary[0]) < 0) return_error(kq_error_ioerror);
        // A failure of the alternate only takes it out of the contest, since the main encoding is
        // still complete. A failure of the main one above ends the image with an error.
        if (pdf_image_close_binary(pdev, &piw->binary[1]) < 0) s1_failed = true;
    }
    const std::int64_t l0 = cos_stream_length(s0);
    const std::int64_t l1 = s1_failed ? -1 : cos_stream_length(s1);
    int k = -1;
    // At the end the main encoding wins whenever it is no larger, without asking the chooser, so a
    // tie keeps it.
    if (end && l1 >= 0 && l0 <= l1) k = 0;
    if (k < 0 && l1 < 0) k = 0;
    if (k < 0) {
        stream* chooser = piw->binary[2].strm;
        int choice = 0;
        if (chooser && chooser->state &&
            chooser->state->filter_class == &s_compr_chooser_template)
            choice = s_compr_chooser__get_choice(
                static_cast<stream_compr_chooser_state*>(chooser->state), false);
        // A vote counts once both encodings have produced data: 1 picks the alternate, any other
        // non-zero value the main one. Without a vote, one encoding must have passed 1 MiB with
        // the other below a third of it. With l0 at 1,500,000, an l1 of 400,000 is under the third
        // of 500,000 and wins at once; 600,000 leaves the matter open, and at the end the main
        // encoding is kept.
        if (choice && l0 > 0 && l1 > 0) {
            k = choice == 1 ? 1 : 0;
        } else if (l0 > 1048576 && l1 < l0 / 3) {
            k = 1;
        } else if (l1 > 1048576 && l0 < l1 / 3) {
            k = 0;
        } else if (end) {
            k = 0;
        } else {
            return 0;
        }
    }
    // Keep encoding k; drop the other and the chooser.
    const int other = 1 - k;
    cos_stream_t* kept = k == 0 ? s0 : s1;
    cos_stream_t* dropped = k == 0 ? s1 : s0;
    // The losing chain must be closed before slot 0 can be overwritten below, or its filters would
    // be lost. With end true both chains were closed above.
    if (!end) (void)pdf_image_close_binary(pdev, &piw->binary[other]);
    // Later rows and pdf_end_image_binary expect the surviving chain in slot 0. Slot 1 is cleared
    // afterwards so that the chain has a single holder.
    if (k == 1) piw->binary[0] = piw->binary[1];
    (void)pdf_image_close_binary(pdev, &piw->binary[2]);
    pdf_clear_binary(&piw->binary[1]);
    pdf_clear_binary(&piw->binary[2]);
    pdf_resource_t* pres = piw->pres;
    // If the alternate wins, it takes over the object number and the resource, so references
    // already made to the image stay valid. An inline image has no resource and passes on just the
    // number.
    if (pres && pres->object == dropped) {
        kept->object_number = dropped->object_number;
        kept->resource = pres;
        pres->object = kept;
    } else if (!pres && piw->data == dropped) {
        kept->object_number = dropped->object_number;
    }
    dropped->written_flag = 1;
    pdf_free_loose_stream(dropped, "pdf_image_choose_filter");
    // The freed stream may be the one data pointed to, and pdf_end_image_binary and
    // pdf_end_write_image both work through data.
    piw->data = kept;
    // A further image's chain moves from slot 3 down to slot 1. The count goes from 4 to 2, or
    // from 3 to 1 without such a chain, so pdf_end_image_binary will not try to choose again.
    if (piw->alt_writer_count > 3) {
        piw->binary[1] = piw->binary[3];
        pdf_clear_binary(&piw->binary[3]);
    }
    piw->alt_writer_count -= 2;
    return 0;
}

// Pads an image that ended early up to its declared height. It must run while the chains are still
// open, before pdf_end_image_binary.
int pdf_complete_image_data(kx_device_pdf* pdev, pdf_image_writer* piw, int data_h, int width,
                            int bits_per_pixel) {
    (void)pdev;
    if (data_h == piw->height) return 0;
    const stream* head = piw->binary[0].strm;
    if (!head || !head->state || !head->state->filter_class) return 0;
    const stream_proc_process_t process = head->state->filter_class->process;
    // The DCT encoder and the PNG predictor are the two that get filler rows. For other filters
    // the short data is left as it is, and pdf_end_image_binary lowers the Height key.
    if (process != s_DCTE_process && process != s_PNGPE_process) return 0;
    // Rows are padded to whole bytes: 5 pixels of 1 bit take 1 byte, 10 pixels of 12 bits take 15.
    // The product is formed in 64 bits so that wide images do not overflow it.
    const std::int64_t row_bytes = (std::int64_t{width} * bits_per_pixel + 7) / 8;
    std::uint8_t filler[256];
    std::memset(filler, 0x80, sizeof filler);
    // Only slot 0 is tested above, but all counted chains are padded, so the competing encodings
    // stay comparable in length. A row longer than the buffer goes out in pieces: 600 bytes as
    // 256, 256 and 88.
    for (int i = 0; i < piw->alt_writer_count; ++i) {
        stream* s = piw->binary[i].strm;
        if (!s) continue;
        for (int y = data_h; y < piw->height; ++y) {
            for (std::int64_t left = row_bytes; left > 0;) {
                const auto n = static_cast<std::uint32_t>(left < 256 ? left : 256);
                std::uint32_t written = 0;
                if (sputs(s, filler, n, &written) < 0 || written != n) return_error(kq_error_ioerror);
                left -= n;
            }
        }
    }
    return 0;
}

// Finishes the encoding, then corrects the Height key if fewer rows arrived than announced. A
// count above 2 means the encodings are still competing and the final choice has to be made now.
int pdf_end_image_binary(kx_device_pdf* pdev, pdf_image_writer* piw, int data_h) {
    int code;
    if (piw->alt_writer_count > 2)
        code = pdf_choose_compression(piw, true);
    else
        code = pdf_image_close_binary(pdev, &piw->binary[0]);
    if (code < 0) return code;
    if (data_h == piw->height) return 0;
    cos_dict_t* pcd = cos_stream_dict(piw->data);
    const cos_value_t* pv = cos_dict_find_c_key(pcd, piw->pin->Height);
    // The dictionary holds the number as text, which is copied to add the terminator atoi needs;
    // the size limit leaves room for it.
    if (!pv || (pv->kind != COS_VALUE_SCALAR && pv->kind != COS_VALUE_CONST) ||
        pv->contents.chars.size >= 256)
        return_error(kq_error_rangecheck);
    char text[256];
    std::memcpy(text, pv->contents.chars.data, pv->contents.chars.size);
    text[pv->contents.chars.size] = 0;
    const int h = std::atoi(text);
    int new_h;
    // The Height key can differ from the number of rows the writer was told to expect, in which
    // case the received rows are scaled in proportion. With 200 expected, a key of 100 and 150
    // received, the new value is 75; fractions are cut off.
    if (h == piw->height) {
        new_h = data_h;
    } else {
        new_h = static_cast<int>(static_cast<float>(data_h) *
                                 (static_cast<float>(h) / static_cast<float>(piw->height)));
    }
    return cos_dict_put_c_key_int(pcd, piw->pin->Height, new_h);
}

// Runs after the encoding is finished. An image resource is registered and still has to be
// painted; an inline image is written out completely here and reported by a return value of 1.
int pdf_end_write_image(kx_device_pdf* pdev, pdf_image_writer* piw) {
    pdf_resource_t* pres = piw->pres;
    if (pres) {
        cos_stream_t* data = piw->data;
        if (piw->named) {
            cos_dict_t* named = piw->named;
            named->image_open_flag = 0;
            if (pdev->ForOPDFRead) {
                const int code = cos_dict_put_c_key_bool(named, "/.Global", true);
                if (code < 0) return code;
            }
            // The stream keeps its own keys; the named dictionary's others
            // come before them.
            cos_dict_move_all(cos_stream_dict(data), named);
            // The named object, which other objects refer to, becomes the
            // image stream.
            const std::int64_t number = named->object_number;
            // Copies the whole object over the named one, including its number and resource link,
            // so both are set again right after.
            std::memcpy(static_cast<void*>(named), static_cast<const void*>(data), sizeof *named);
            named->object_number = number;
            named->resource = pres;
            // Frees just the emptied shell. cos_free would not do here, because the dictionary and
            // data it held now belong to named.
            kq_free_object(cos_object_memory(data), data, "pdf_end_write_image");
            pres->object = named;
            piw->data = named;
            pres->named = pdf_resource_named_object;
            piw->named = nullptr;
        } else if (!pres->named) {
            // May exchange pres for another resource, so piw->pres and piw->data are read again
            // afterwards. Named images skip this step, since their object must stay the one others
            // refer to.
            const int code = pdf_substitute_resource(pdev, &pres, rt_xobject, nullptr, false);
            if (code < 0) return code;
            piw->pres = pres;
            piw->data = pres->object;
        }
        pres->where_used |= pdev->used_mask;
        return pdf_add_resource(pdev, pdev->substream_resources, "/XObject", pres);
    }
    // Inline.
    stream* s = pdev->output_stream;
    stream_puts(s, "BI\n");
    int code = cos_stream_elements_write(piw->data, pdev);
    if (code >= 0) {
        stream_puts(s, pdev->binary_allowed ? "ID " : "ID\n");
        const std::uint32_t key_length = pdev->KeyLength;
        // The data becomes part of a content stream, which PDF encrypts as a whole, so it must not
        // be encrypted separately. The key length is restored before any return.
        pdev->KeyLength = 0;
        code = cos_stream_contents_write(piw->data, pdev);
        pdev->KeyLength = key_length;
        pprints1(s, "\nEI%s\n", piw->end_string ? piw->end_string : "");
    }
    // Freed whether or not the writing succeeded; clearing data keeps a later abort from freeing
    // it again.
    pdf_free_loose_stream(piw->data, "pdf_end_write_image");
    piw->data = nullptr;
    return code < 0 ? code : 1;
}

// Drops an image at any stage, including a begin that failed halfway, and returns the writer to an
// idle state. All slots are visited rather than alt_writer_count of them, because a chain can be
// open before the count includes it.
void pdf_image_writer_abort(kx_device_pdf* pdev, pdf_image_writer* piw) {
    for (int i = 0; i < pdf_image_writer_max_binary; ++i) {
        psdf_binary_writer* pbw = &piw->binary[i];
        if (!pbw->strm) continue;
        cos_stream_t* pcs = pdf_binary_stream(pbw);
        (void)pdf_image_close_binary(pdev, pbw);
        // An alternate stream belongs to no one.
        if (pcs && pcs != piw->data && (!piw->pres || pcs != piw->pres->object) &&
            (!piw->pres_mask || pcs != piw->pres_mask->object))
            pdf_free_loose_stream(pcs, "pdf_image_writer_abort");
        pdf_clear_binary(pbw);
    }
    for (pdf_resource_t* pres : {piw->pres, piw->pres_mask}) {
        if (!pres) continue;
        pdf_cancel_resource(pdev, pres, rt_xobject);
        pdf_forget_resource(pdev, pres, rt_xobject);
    }
    // Without a resource the data stream is the writer's own to free; otherwise it goes with the
    // resource. This test must come before pres is cleared below.
    if (!piw->pres && piw->data) pdf_free_loose_stream(piw->data, "pdf_image_writer_abort");
    // The named object stays the plain dictionary it was, free to go.
    if (piw->named) piw->named->image_open_flag = 0;
    piw->named = nullptr;
    piw->pres = piw->pres_mask = nullptr;
    piw->data = nullptr;
    piw->alt_writer_count = 1;
}

// ---- Painting ---------------------------------------------------------------------------------

void pdf_make_bitmap_matrix(kq_matrix* pmat, int x, int y, int w, int h, int h_actual) {
    // Maps the unit square to the bitmap's place with y turned over. For x 10, y 20, w 100, h 50
    // and h_actual 50, (0,0) goes to (10,70) and (1,1) to (110,20).
    pmat->xx = static_cast<float>(w);
    pmat->xy = 0;
    pmat->yx = 0;
    pmat->yy = static_cast<float>(-h_actual);
    pmat->tx = static_cast<float>(x);
    pmat->ty = static_cast<float>(y + h);
}

void pdf_make_bitmap_image(kq_image1_t* pim, int x, int y, int w, int h) {
    pim->Width = w;
    pim->Height = h;
    pdf_make_bitmap_matrix(&pim->ImageMatrix, x, y, w, h, h);
}

void pdf_put_image_matrix(kx_device_pdf* pdev, const kq_matrix* pmat, double yscale) {
    kq_matrix m;
    // Shrinks the image vertically while its top edge stays put: with yscale 0.75 the unit
    // square's 0..1 becomes 0.25..1. The "q" written here needs a matching "Q" from
    // pdf_do_image_by_id or from an inline image's end string.
    kq_matrix_translate(pmat, 0.0, 1.0 - yscale, &m);
    kq_matrix_scale(&m, 1.0, yscale, &m);
    pdf_put_matrix(pdev, "q ", &m, "cm\n");
}

int pdf_do_image_by_id(kx_device_pdf* pdev, double scale, const kq_matrix* pimat,
                       bool in_contents, std::int64_t id) {
    if (in_contents) {
        const int code = pdf_open_contents(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
    }
    // The "Q" below is written in either case, so a caller passing a null pimat must already have
    // written the "q" and the matrix.
    if (pimat) pdf_put_image_matrix(pdev, pimat, scale);
    pprintld1(pdev->output_stream, "/R%ld Do\nQ\n", static_cast<long>(id));
    return 0;
}

int pdf_do_image(kx_device_pdf* pdev, const pdf_resource_t* pres, const kq_matrix* pimat,
                 bool in_contents) {
    double scale = 1;
    if (pimat) {
        // pres must be an XObject resource for this cast. With height 200 and data_height 150 the
        // scale is 0.75, so the rows received keep their proper size instead of being stretched
        // over the full area; a height of 0 leaves it at 1.
        const auto* pxo = static_cast<const pdf_x_object_t*>(pres);
        if (pxo->height > 0) scale = static_cast<double>(pxo->data_height) / pxo->height;
    }
    return pdf_do_image_by_id(pdev, scale, pimat, in_contents, pdf_resource_id(pres));
}

}  // namespace corvane
