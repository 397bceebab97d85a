// Asides and substreams of the PDF writer, and the entries of resource
// dictionaries.
//
// An aside is a resource whose object is a COS stream written through a
// chain of encoding filters while the device's output points at the chain.
// A substream is an aside that holds content (a form, pattern, glyph
// procedure or group): entering one saves the enclosing content state on a
// stack of 11 levels and starts a fresh one; leaving restores it, so the
// enclosing content stream goes on exactly where it stopped.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/path/path.h"
#include "base/stream/stream.h"

namespace corvane {

const kq_struct_type_t st_pdf_substream_save_element =
    kq_make_struct_type<pdf_substream_save>("pdf_substream_save[]");

int pdf_add_procsets(cos_dict_t* pcd, int procsets) {
    char buf[5 + 7 + 7 + 7 + 5 + 2];
    std::strcpy(buf, "[/PDF");
    if (procsets & ImageB) std::strcat(buf, "/ImageB");
    if (procsets & ImageC) std::strcat(buf, "/ImageC");
    if (procsets & ImageI) std::strcat(buf, "/ImageI");
    if (procsets & Text) std::strcat(buf, "/Text");
    std::strcat(buf, "]");
    return cos_dict_put_string_copy(pcd, "/ProcSet", buf);
}

int pdf_add_resource(kx_device_pdf* pdev, cos_dict_t* pcd, const char* key,
                     pdf_resource_t* pres) {
    if (!pcd) return 0;
    const cos_value_t* v = cos_dict_find_c_key(pcd, key);
    cos_dict_t* list;
    if (v) {
        if (v->kind != COS_VALUE_OBJECT || v->contents.object->kind_procs != &cos_dict_procs)
            return_error(kq_error_unregistered);
        list = v->contents.object;
    } else {
        list = cos_dict_alloc(pdev, "pdf_add_resource");
        if (!list) return_error(kq_error_vmerror);
        const int code = cos_dict_put_c_key_object(pcd, key, list);
        if (code < 0) {
            cos_free(list, "pdf_add_resource");
            return code;
        }
    }
    // A resource used inside a pdfmark form is kept by the PostScript
    // reader beyond the page: marked once.  A dictionary or stream gets the
    // key now; a font's dictionary is written at document end, from the flag.
    if (pdev->ForOPDFRead && pdev->in_pdfmark_form && !pres->global && pres->object) {
        if (pres->object->kind_procs == &cos_dict_procs || pres->object->kind_procs == &cos_stream_procs) {
            const int code = cos_dict_put_c_key_bool(pres->object, "/.Global", true);
            if (code < 0) return code;
            pres->global = 1;
        } else if (std::strcmp(key, "/Font") == 0) {
            pres->global = 1;
        }
    }
    char name[2 + sizeof pres->rname];
    name[0] = '/';
    std::strcpy(name + 1, pres->rname);
    char ref[32];
    std::snprintf(ref, sizeof ref, "%ld 0 R\n", static_cast<long>(pdf_resource_id(pres)));
    return cos_dict_put_string(list, reinterpret_cast<const std::uint8_t*>(name),
                               static_cast<std::uint32_t>(std::strlen(name)),
                               reinterpret_cast<const std::uint8_t*>(ref),
                               static_cast<std::uint32_t>(std::strlen(ref)));
}

int pdf_open_aside(kx_device_pdf* pdev, int rtype, std::uint64_t id, pdf_resource_t** ppres,
                   bool reserve_object_id, int options) {
    pdf_resource_t* pres = nullptr;
    int code = pdf_alloc_resource(pdev, rtype, id, &pres, reserve_object_id ? 0 : -1);
    if (code < 0) return code;
    cos_stream_t* pcs = pres->object;
    code = cos_become(pcs, &cos_stream_procs);
    if (code < 0) return code;
    stream* ws = cos_write_stream_alloc(pcs, pdev, "pdf_enter_substream");
    if (!ws) return_error(kq_error_vmerror);
    stream* save = pdev->output_stream;
    static_cast<cos_write_stream_state_t*>(ws->state)->save_strm = save;
    pdev->output_stream = ws;
    pdf_data_writer_t writer{};
    writer.pdev = pdev;
    code = pdf_append_data_stream_filters(&writer, options | DATA_STREAM_NOLENGTH,
                                          pcs->object_number);
    if (code >= 0) {
        code = pdf_put_filters(cos_stream_dict(pcs), pdev, writer.binary.strm, &pdf_filter_names);
    }
    if (code < 0) {
        // Nothing of the chain stays; the output is what it was.
        stream* top = writer.binary.strm ? writer.binary.strm : pdev->output_stream;
        while (top && top != pdev->streams_file.strm) pdf_close_top_filter(&top);
        pdev->output_stream = save;
        return code;
    }
    pdev->output_stream = writer.binary.strm;
    *ppres = pres;
    return 0;
}

int pdf_close_aside(kx_device_pdf* pdev) {
    stream* s = pdev->output_stream;
    stream* ws = cos_write_stream_from_pipeline(s);
    if (!ws) return_error(kq_error_unregistered);   // no aside is open
    cos_stream_t* pcs = cos_stream_from_pipeline(s);
    stream* save = static_cast<cos_write_stream_state_t*>(ws->state)->save_strm;
    // Down to and including the COS write stream, whose close makes its
    // digest final.
    int code = 0;
    while (s && s != pdev->streams_file.strm) {
        const int c = pdf_close_top_filter(&s);
        if (code >= 0) code = c;
    }
    pcs->open_flag = 0;
    pdev->output_stream = save;
    return code;
}

int pdf_enter_substream(kx_device_pdf* pdev, int rtype, std::uint64_t id,
                        pdf_resource_t** ppres, bool reserve_object_id, bool compress) {
    if (pdev->substream_stack_depth >= pdev->substream_stack_size)
        return_error(kq_error_unregistered);
    pdf_substream_save& sv = pdev->substream_stack[pdev->substream_stack_depth];
    // The level's room for the enclosing text state, made once and kept.
    if (!sv.text_state) {
        sv.text_state = pdf_text_level_state(pdev, pdev->substream_stack_depth);
        if (!sv.text_state) return_error(kq_error_vmerror);
    }
    stream* save_strm = pdev->output_stream;
    pdf_resource_t* pres = nullptr;
    const int code = pdf_open_aside(pdev, rtype, id, &pres, reserve_object_id,
                                    compress ? DATA_STREAM_COMPRESS : 0);
    if (code < 0) return code;
    sv.context = pdev->context;
    // The substream's text starts from the defaults.
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    pdf_text_state_copy(static_cast<pdf_text_state_t*>(sv.text_state), pts);
    pdf_set_text_state_default(pts);
    sv.clip_path = pdev->written_clip_path;
    sv.clip_id = pdev->written_clip_id;
    sv.vs_bottom = pdev->viewer_bottom;
    sv.strm = save_strm;
    sv.procsets = pdev->procsets;
    sv.substream_resources = pdev->substream_resources;
    sv.accumulating_substream_resource = pdev->accumulating_substream_resource;
    sv.object_name = pdev->object_name;
    sv.in_pdfmark_form = pdev->in_pdfmark_form;
    sv.skip_colours = pdev->skip_colours;
    sv.charproc_just_accumulated = pdev->charproc_just_accumulated;
    // A fresh content stream: no clip, nothing below it to pop.
    pdev->written_clip_path = nullptr;
    pdev->written_clip_id = pdev->unclipped_id;
    pdev->viewer_bottom = pdev->viewer_depth;
    pdev->object_name = kq_param_string{nullptr, 0, 0};
    pdev->procsets = 0;
    pdev->context = PDF_IN_STREAM;
    pdev->substream_resources = nullptr;
    pdev->accumulating_substream_resource = pres;
    pdev->substream_stack_depth++;
    *ppres = pres;
    return 0;
}

int pdf_exit_substream(kx_device_pdf* pdev) {
    if (pdev->substream_stack_depth <= 0) return_error(kq_error_unregistered);
    int code = pdf_open_contents(pdev, PDF_IN_STREAM);
    while (pdev->viewer_depth > pdev->viewer_bottom) {
        const int c = pdf_restore_viewer_state(pdev, pdev->output_stream);
        if (c < 0) {
            if (code >= 0) code = c;
            break;
        }
    }
    // An error of its own still leaves the saved state restored below.
    int c = pdf_close_aside(pdev);
    if (code >= 0 && c < 0) code = c;
    const int depth = --pdev->substream_stack_depth;
    const pdf_substream_save& sv = pdev->substream_stack[depth];
    c = pdf_remember_clip_path(pdev, nullptr);   // the substream's own clip, if any
    if (code >= 0 && c < 0) code = c;
    pdev->context = sv.context;
    pdf_text_state_copy(pdf_text_state_of(pdev), static_cast<const pdf_text_state_t*>(sv.text_state));
    pdev->written_clip_path = sv.clip_path;
    pdev->written_clip_id = sv.clip_id;
    pdev->viewer_bottom = sv.vs_bottom;
    pdev->output_stream = sv.strm;
    pdev->procsets = sv.procsets;
    pdev->substream_resources = sv.substream_resources;
    pdev->accumulating_substream_resource = sv.accumulating_substream_resource;
    pdev->object_name = sv.object_name;
    pdev->in_pdfmark_form = sv.in_pdfmark_form;
    pdev->skip_colours = sv.skip_colours;
    pdev->charproc_just_accumulated = sv.charproc_just_accumulated;
    return code;
}

}  // namespace corvane
