// The binary writer: a chain of encoding filters between the caller and the
// device's output stream (ASCII85 at the bottom when the output must stay
// text), with the CCITTFax and DCT set-ups the image writers use; and the
// device procedures the writers share for reading back and compositors.
#include <algorithm>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/core/lib_seams.h"
#include "base/device/compositor.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_fax.h"

namespace corvane {

// Builds, feeds and closes the chain of encoders that data pass through on the way to a device's
// output. psdf_begin_binary points the writer at the output stream, with ASCII85 in front when
// binary is not allowed; psdf_encode_binary then stacks encoders on the head, so the filter added
// last sees the caller's bytes first. The fax and DCT set-ups prepare an encoder state and go
// through that same call. psdf_end_binary must follow the last write, since closing the filters
// completes the output and brings strm back to target.
const kq_struct_type_t st_psdf_binary_writer =
    kq_make_struct_type<psdf_binary_writer>("psdf_binary_writer");

int psdf_begin_binary(kx_device_psdf* pdev, psdf_binary_writer* pbw) {
    pbw->memory = pdev->output_memory;
    pbw->target = pdev->output_stream;
    pbw->dev = pdev;
    pbw->strm = pdev->output_stream;
    if (pdev->binary_allowed) return 0;
    kq_memory_t* mem = pbw->memory;
    constexpr std::uint32_t buf_size = 100;
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, buf_size, "psdf_begin_binary(buf)"));
    stream_state* ss = s_alloc_state(mem, s_A85E_template.stype, "psdf_begin_binary(stream_state)");
    stream* s = s_alloc(mem, "psdf_begin_binary(stream)");
    // Any subset of the three allocations may have failed, so each is released only if it was
    // obtained. strm still names the plain output here.
    if (!buf || !ss || !s) {
        if (s) kq_free_object(mem, s, "psdf_begin_binary(stream)");
        if (ss) kq_free_object(mem, ss, "psdf_begin_binary(stream_state)");
        if (buf) kq_free_object(mem, buf, "psdf_begin_binary(buf)");
        return kq_note_error(kq_error_vmerror);
    }
    s_init_state(ss, &s_A85E_template, mem);
    const int code = s_init_filter(s, ss, buf, buf_size, pdev->output_stream);
    if (code < 0) {
        kq_free_object(mem, s, "psdf_begin_binary(stream)");
        kq_free_object(mem, ss, "psdf_begin_binary(stream_state)");
        kq_free_object(mem, buf, "psdf_begin_binary(buf)");
        return code;
    }
    pbw->strm = s;
    return 0;
}

// On failure the state has not joined the chain and stays the caller's to free, which
// psdf_CFE_binary relies on.
int psdf_encode_binary(psdf_binary_writer* pbw, const stream_template* templat, stream_state* ss) {
    if (!s_add_filter(&pbw->strm, templat, ss, pbw->memory)) return kq_note_error(kq_error_vmerror);
    return 0;
}

int psdf_CFE_binary(psdf_binary_writer* pbw, int w, int h, bool invert) {
    (void)h;
    kq_memory_t* mem = pbw->memory;
    auto* ss = static_cast<stream_CFE_state*>(
        s_alloc_state(mem, s_CFE_template.stype, "psdf_CFE_binary"));
    if (!ss) return kq_note_error(kq_error_vmerror);
    s_init_state(ss, &s_CFE_template, mem);
    s_CFE_set_defaults(ss);
    // K of -1 selects pure two-dimensional (Group 4) coding. Rows stays 0, as the height is not
    // passed on to the encoder.
    ss->params.K = -1;
    ss->params.Columns = w;
    ss->params.Rows = 0;
    ss->params.BlackIs1 = invert ? 0 : 1;
    // An end-of-block code is useless under ASCII85, which ends the data itself.
    const stream_state* head = pbw->strm->state;
    ss->params.EndOfBlock = head && head->filter_class == &s_A85E_template ? 0 : 1;
    // The head had to be examined before this call, which makes the fax encoder the new head.
    const int code = psdf_encode_binary(pbw, &s_CFE_template, ss);
    if (code < 0) kq_free_object(mem, ss, "psdf_CFE_binary");
    return code;
}

// Prepares st, which must already be initialised, as its memory field is used at once. With a null
// pbw the state is set up but joined to no chain. On an error st is not freed here.
int psdf_DCT_filter(kq_param_list* plist, stream_state* st, int Columns, int Rows, int Colors,
                    psdf_binary_writer* pbw) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    kq_memory_t* mem = ss->memory;
    kq_c_param_list rcc_list;
    kq_c_param_list_write(&rcc_list, mem);
    int code;
    if ((code = param_write_int(&rcc_list, "Rows", &Rows)) < 0 ||
        (code = param_write_int(&rcc_list, "Columns", &Columns)) < 0 ||
        (code = param_write_int(&rcc_list, "Colors", &Colors)) < 0) {
        kq_c_param_list_release(&rcc_list);
        return code;
    }
    // The list is written first and then switched to reading, so that the encoder takes the sizes
    // the same way as the caller's own parameters in plist.
    kq_c_param_list_read(&rcc_list);
    if (plist) kq_c_param_list_set_target(&rcc_list, plist);
    code = s_DCTE_alloc_glue(ss);
    if (code < 0) {
        kq_c_param_list_release(&rcc_list);
        return code;
    }
    code = s_DCTE_put_params(&rcc_list, ss);
    kq_c_param_list_release(&rcc_list);
    if (code < 0) return code;
    // At least one scan line in, and room for the user markers out.
    jpeg_compress_data* jcd = ss->compress;
    // Computed only after the parameters are in, because they settle the width and component
    // count: 24 pixels of 3 components give 72 bytes.
    ss->row_size = static_cast<std::uint32_t>(jcd->cinfo.input_components) *
                   static_cast<std::uint32_t>(jcd->cinfo.image_width);
    // The limits go into this state's own copy of the template, since s_DCTE_template is shared by
    // every DCT encoder.
    jcd->template_copy.min_in_size = std::max(s_DCTE_template.min_in_size, ss->row_size);
    jcd->template_copy.min_out_size = std::max(s_DCTE_template.min_out_size, ss->markers_size);
    if (pbw) {
        code = psdf_encode_binary(pbw, &jcd->template_copy, ss);
        if (code < 0) return code;
    }
    return 0;
}

// Closes from the head down to target, which itself stays open for the device. Whatever the
// failure, the caller sees an I/O error.
int psdf_end_binary(psdf_binary_writer* pbw) {
    const int code = s_close_filters(&pbw->strm, pbw->target);
    return code < 0 ? kq_note_error(kq_error_ioerror) : 0;
}

// ---- Device procedures ------------------------------------------------------------

int psdf_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual_data) {
    (void)y;
    (void)data;
    (void)actual_data;
    // A missing procedure counts as 1 bit, meaning no message. The message is only a hint at the
    // cause; the error is returned either way.
    const int alpha = dev->procs.get_alpha_bits ? dev->procs.get_alpha_bits(dev, 1) : 1;
    if (alpha > 1) {
        emprintf_program_ident(dev->memory, kq_program_name(), kq_revision_number());
        errprintf(dev->memory, "Can't set GraphicsAlphaBits > 1 with a vector device %s.\n",
                  dev->name);
    }
    return kq_note_error(kq_error_unregistered);
}

int psdf_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                            kq_int_rect** unread) {
    (void)dev;
    (void)prect;
    (void)params;
    (void)unread;
    return kq_note_error(kq_error_unregistered);
}

int psdf_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte,
                           kq_imager_state* pis, kq_memory_t* memory, kx_device* cdev) {
    // The writers carry overprint in their output: the compositor is absorbed.
    if (pcte->type->comp_id == kq_compositor_id_overprint) {
        *pcdev = dev;
        return 0;
    }
    return kx_default_create_compositor(dev, pcdev, pcte, pis, memory, cdev);
}

}  // namespace corvane
