// Content contexts of the PDF writer and its data streams.
//
// Every drawing operation asks for a context before it writes: none
// (between objects), stream (inside the page's content stream, written in
// device pixels under the page scale), text (inside BT ... ET, set in
// points) or string (inside a text string operand).  A table of transitions
// moves from the current context to the one asked for, writing the
// operators that open and close each level.
//
// Data streams are streams written aside (images, functions, fonts) through
// a chain of encoding filters, with their /Filter and /DecodeParms entries
// declared from the chain itself.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/param_print.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_png_pred.h"
#include "base/stream/filter_rle.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// ---- Transitions -------------------------------------------------------------------

// Pushes a standard write filter with a 512-byte buffer in front of the
// output stream.
int pdf_push_contents_filter(kx_device_pdf* pdev, const stream_template* templat,
                             const char* sname, const char* bname, const char* stname) {
    // All three allocations are attempted before one test, so the cleanup has to allow for any mix
    // of nulls. It frees only what was obtained, and pdev->output_stream is untouched until the
    // filter is complete.
    kq_memory_t* mem = pdev->output_memory;
    stream* s = s_alloc(mem, sname);
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, 512, bname));
    stream_state* st = s_alloc_state(mem, templat->stype, stname);
    if (!s || !buf || !st) {
        if (st) kq_free_object(mem, st, stname);
        if (buf) kq_free_object(mem, buf, bname);
        if (s) kq_free_object(mem, s, sname);
        return_error(kq_error_vmerror);
    }
    // s_init_state ties the state to its template before set_defaults fills in the encoder's
    // parameters. Both must come before s_init_filter, which starts the encoder with them. The
    // length 512 given there must match the size of buf.
    s_init_state(st, templat, mem);
    if (templat->set_defaults) templat->set_defaults(st);
    const int code = s_init_filter(s, st, buf, 512, pdev->output_stream);
    if (code < 0) {
        if (templat->release) templat->release(st);
        kq_free_object(mem, st, stname);
        kq_free_object(mem, buf, bname);
        kq_free_object(mem, s, sname);
        return_error(kq_error_vmerror);
    }
    // The new filter becomes the top of the chain, with the former output stream as its target.
    // Each successful push therefore needs one pdf_pop_contents_filter, in reverse order of
    // pushing.
    pdev->output_stream = s;
    return 0;
}

// Closes the output stream's top filter and makes the next one the output.
int pdf_pop_contents_filter(kx_device_pdf* pdev) { return pdf_close_top_filter(&pdev->output_stream); }

// Indexed by DefaultRenderingIntent. Entry 0 only keeps the numbering aligned, since
// none_to_stream writes an intent just for 1 to 4: a value of 3 gives "/RelativeColorimetric ri".
const char* const pdf_ri_names[] = {
    "Default", "Perceptual", "Saturation", "RelativeColorimetric", "AbsoluteColorimetric",
};

// Starts the page's contents by one of two routes: a substream when resources_first is set,
// otherwise an object written straight to the output with its dictionary, encryption and filters
// set up here. Both then write the page scale. stream_to_none leaves contents_id set, so contents
// cannot be opened again until it is back to zero.
int none_to_stream(kx_device_pdf* pdev) {
    if (pdev->contents_id != 0) return_error(kq_error_Fatal);   // opened twice
    // Remembered because pdf_open_document reassigns pdev->compression from the parameters.
    // stream_to_none must pop the filters that were really pushed here, whatever the setting has
    // become since.
    pdev->compression_at_page_start = pdev->compression;
    if (pdev->resources_first) {
        pdf_resource_t* pres = nullptr;
        const int code = pdf_enter_substream(pdev, rt_page, 0, &pres, true,
                                             pdev->params.CompressPages != 0);
        if (code < 0) return code;
        pdev->contents_id = pres->object->object_number;
        // A substream needs neither a separate length object nor a start position, and
        // stream_to_none returns before it would use them.
        pdev->contents_length_id = 0;
        pdev->contents_pos = -1;
    } else {
        pdev->contents_id = pdf_begin_obj(pdev, rt_stream);
        // The length is unknown until the stream ends, so an object number is reserved now and
        // referred to from the dictionary. stream_to_none writes the number itself under that id.
        pdev->contents_length_id = pdf_obj_ref(pdev);
        stream* s = pdev->output_stream;
        pprintld1(s, "<</Length %ld 0 R", static_cast<long>(pdev->contents_length_id));
        if (pdev->compression == 2) {
            if (pdev->binary_allowed)
                pprints1(s, "/Filter /%s", "FlateDecode");
            else
                pprints1(s, "/Filter [/ASCII85Decode /%s]", "FlateDecode");
        }
        stream_puts(s, ">>\nstream\n");
        pdev->contents_pos = pdf_stell(pdev);
        // Encryption starts before the filters are pushed, so it lies beneath them: the contents
        // are compressed, then turned into ASCII85 if needed, and encrypted last. It also starts
        // after the dictionary, which is thus written outside it.
        int code = pdf_begin_encrypt(pdev, &pdev->output_stream, pdev->contents_id);
        if (code < 0) return code;
        if (pdev->compression == 2) {
            // ASCII85 is pushed first so that the compressor ends up above it and sees the data
            // first. A reader undoes the layers the other way round, which is why the dictionary
            // lists ASCII85Decode before FlateDecode.
            if (!pdev->binary_allowed) {
                code = pdf_push_contents_filter(pdev, &s_A85E_template, "PDF contents stream",
                                                "PDF contents buffer", "PDF contents state");
                if (code < 0) return code;
            }
            code = pdf_push_contents_filter(pdev, &s_zlibE_template, "PDF compression stream",
                                            "PDF compression buffer", "PDF compression state");
            if (code < 0) return code;
        }
    }
    stream* s = pdev->output_stream;
    // Opens a saved state that pdf_close_contents ends with Q, and scales device pixels to points.
    // At 720 dpi the factor is 72 / 720 = 0.1, so a line of 100 pixels becomes 10 points long.
    pprintg2(s, "q %g 0 0 %g 0 0 cm\n", 72.0 / pdev->HWResolution[0], 72.0 / pdev->HWResolution[1]);
    const int ri = pdev->params.DefaultRenderingIntent;
    if (pdev->CompatibilityLevel >= 1.3 && ri > 0 && ri < 5) pprints1(s, "/%s ri\n", pdf_ri_names[ri]);
    pdev->q_q_written = 0;
    return PDF_IN_STREAM;
}

// Ends the contents in the reverse order of none_to_stream: the viewer state, the filters, the
// encryption, then the object and its length. After the filters start closing, errors are
// collected rather than returned at once, so the object is still brought to its end.
int stream_to_none(kx_device_pdf* pdev) {
    if (pdev->resources_first) {
        const int code = pdf_exit_substream(pdev);
        return code < 0 ? code : PDF_IN_NONE;
    }
    // The restoring operators are part of the contents, so they must be written while the
    // compressor is still in place.
    if (pdev->viewer_depth != 0) {
        const int code = pdf_restore_viewer_state(pdev, pdev->output_stream);
        if (code < 0) return code;
    }
    int result = 0;
    if (pdev->compression_at_page_start == 2) {
        // The compressor first (it is on top), then ASCII85 below it.
        result = pdf_pop_contents_filter(pdev);
        if (!pdev->binary_allowed) {
            const int code = pdf_pop_contents_filter(pdev);
            // The first failure is the one reported; later steps still run but do not replace it.
            if (result >= 0) result = code;
        }
    }
    const int ecode = pdf_end_encrypt(pdev);
    if (result >= 0) result = ecode;
    stream* s = pdev->output_stream;
    // Measured after the filters and encryption have ended, so that the bytes they held back are
    // counted, and before the line break and endstream, which are not stream data. With a start at
    // 1000 and an end at 1850 the length object holds 850.
    const std::int64_t length = pdf_stell(pdev) - pdev->contents_pos;
    if (pdev->PDFA) stream_puts(s, "\n");
    stream_puts(s, "endstream\n");
    pdf_end_obj(pdev, rt_stream);
    // Fills in the object number that none_to_stream reserved and named in the stream dictionary.
    // It can only be opened once the stream object has ended, since objects do not nest.
    pdf_open_obj(pdev, pdev->contents_length_id, rt_length);
    pprintld1(s, "%ld\n", static_cast<long>(length));
    pdf_end_obj(pdev, rt_length);
    if (result < 0) {
        // The filters are gone and the object has ended even though a
        // close failed (a full disk): the contents are left all the same,
        // or the next transition would close the filters beneath them.
        pdev->context = PDF_IN_NONE;
        return result;
    }
    return PDF_IN_NONE;
}

// The viewer state is saved before the scale is changed, so that text_to_stream can drop the
// change by restoring. At 720 dpi the factor here is 10, which cancels the 0.1 of the page scale
// and leaves one unit equal to one point.
int stream_to_text(kx_device_pdf* pdev) {
    int code = pdf_save_viewer_state(pdev, pdev->output_stream);
    if (code < 0) return code;
    // Undo the page scale: text is set in points.
    pprintg2(pdev->output_stream, "%g 0 0 %g 0 0 cm BT\n", pdev->HWResolution[0] / 72.0,
             pdev->HWResolution[1] / 72.0);
    pdev->procsets |= Text;
    code = pdf_from_stream_to_text(pdev);
    return code < 0 ? code : PDF_IN_TEXT;
}

int text_to_stream(kx_device_pdf* pdev) {
    // ET has to come before the restore, because PDF does not allow the graphics state operators q
    // and Q inside a text object. The restore then brings back the pixel scale that stream_to_text
    // had undone.
    stream_puts(pdev->output_stream, "ET\n");
    const int code = pdf_restore_viewer_state(pdev, pdev->output_stream);
    if (code < 0) return code;
    pdf_reset_text(pdev);
    return PDF_IN_STREAM;
}

int string_to_text(kx_device_pdf* pdev) {
    const int code = pdf_from_string_to_text(pdev);
    return code < 0 ? code : PDF_IN_TEXT;
}

using context_proc = int (*)(kx_device_pdf* pdev);

// [from][to]; none where the table has no step.
const context_proc context_procs[4][4] = {
    {nullptr, none_to_stream, none_to_stream, none_to_stream},
    {stream_to_none, nullptr, stream_to_text, stream_to_text},
    {text_to_stream, text_to_stream, nullptr, nullptr},
    {string_to_text, string_to_text, string_to_text, nullptr},
};

}  // namespace

// Walks the table one step at a time, each step returning the context it reached. From string to
// none it runs string_to_text, text_to_stream and stream_to_none; from none to text it runs
// none_to_stream and then stream_to_text. The context values index the table directly, so their
// order must match its rows and columns.
int pdf_open_contents(kx_device_pdf* pdev, pdf_context context) {
    context_proc proc;
    while ((proc = context_procs[pdev->context][context]) != nullptr) {
        const int code = proc(pdev);
        if (code < 0) return code;
        // Recorded after every step, so if a later step fails the context still names the last
        // level reached and not the one asked for.
        pdev->context = code;
    }
    // Matters for going from text to string, where the table has no step: nothing is written and
    // only the context changes. In the other cases the loop has already arrived here.
    pdev->context = context;
    return 0;
}

// Does nothing if no contents are open, even when last is set. With last, the contents are first
// brought back to stream context, because the Q that matches the q of none_to_stream may not stand
// inside BT ... ET.
int pdf_close_contents(kx_device_pdf* pdev, bool last) {
    if (pdev->context == PDF_IN_NONE) return 0;
    if (last) {
        const int code = pdf_open_contents(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
        stream_puts(pdev->output_stream, "Q\n");
        pdf_close_text_contents(pdev);
    }
    return pdf_open_contents(pdev, PDF_IN_NONE);
}

int pdf_unclip(kx_device_pdf* pdev) {
    // With resources_first the page is itself a substream, so a depth of 1 is still page level.
    // Only at page level is the page opened here; a deeper substream has to be open already.
    const int bottom = pdev->resources_first ? 1 : 0;
    if (pdev->substream_stack_depth <= bottom) {
        const int code = pdf_open_page(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
    }
    // Relies on text and string being numbered above stream. The restore below must not be written
    // inside a text object.
    if (pdev->context > PDF_IN_STREAM) {
        const int code = pdf_open_contents(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
    }
    // A clip is removed by returning to the state saved before it was set, as PDF operators can
    // only narrow a clip. States at or below viewer_bottom are not touched.
    if (pdev->viewer_depth > pdev->viewer_bottom) {
        int code = pdf_restore_viewer_state(pdev, pdev->output_stream);
        if (code < 0) return code;
        // The writer's own record has to follow what was just written. Left alone, written_clip_id
        // would still name the old clip, although the output is no longer clipped.
        code = pdf_remember_clip_path(pdev, nullptr);
        if (code < 0) return code;
        pdev->written_clip_id = pdev->unclipped_id;
    }
    return 0;
}

// Can be called repeatedly: the header is written only while no contents are open and the output
// is still at position 0. The compression setting is refreshed on every successful call.
int pdf_open_document(kx_device_pdf* pdev) {
    if (pdev->contents_id == 0 && pdf_stell(pdev) == 0) {
        pdev->binary_allowed = !pdev->params.ASCII85EncodePages;
        stream* s = pdev->output_stream;
        if (!pdev->ForOPDFRead) {
            // Adding 0.5 rounds to the nearest tenth before the cut to an integer, as 1.4 has no
            // exact binary form. A level of 1.4 gives 14.5, cut to 14, and so the header %PDF-1.4.
            const int v = static_cast<int>(pdev->CompatibilityLevel * 10 + 0.5);
            pprintd2(s, "%%PDF-%d.%d\n", v / 10, v % 10);
            // A comment of bytes above 127 marks the file as binary.
            if (pdev->binary_allowed) stream_puts(s, "%\307\354\217\242\n");
        } else if (pdev->OPDFReadProcsetPath.size != 0) {
            if (pdev->ProduceDSC) {
                // The DSC header is written at close.
                pdev->CompressEntireFile = 0;
            } else {
                // The self-reading prolog.
                const int code = ps2write_open_document(pdev);
                if (code < 0) return code;
            }
        }
    }
    // The value 2 makes none_to_stream declare and push the Flate compressor, and 0 leaves the
    // contents uncompressed. A page already open keeps the value it started with.
    pdev->compression = pdev->params.CompressPages ? 2 : 0;
    return 0;
}

// ---- Data streams ----------------------------------------------------------------------------

const pdf_filter_names_t pdf_filter_names = {
    "/ASCII85Decode",   "/ASCIIHexDecode", "/CCITTFaxDecode", "/DCTDecode",
    "/DecodeParms",     "/Filter",         "/FlateDecode",    "/LZWDecode",
    "/RunLengthDecode", "/JBIG2Decode",    "/JPXDecode",
};

// Puts one filter on top of *s with the template's default parameters. The state is freed here
// only when adding the filter fails; after success it is in use by the new stream.
int encode(stream** s, const stream_template* templat, kq_memory_t* mem) {
    stream_state* st = s_alloc_state(mem, templat->stype, "pdf_open_document.encode");
    if (!st) return_error(kq_error_vmerror);
    s_init_state(st, templat, mem);
    if (templat->set_defaults) templat->set_defaults(st);
    if (!s_add_filter(s, templat, st, mem)) {
        kq_free_object(mem, st, "pdf_open_document.encode");
        return_error(kq_error_vmerror);
    }
    return 0;
}

int pdf_flate_binary(kx_device_pdf* pdev, psdf_binary_writer* pbw) {
    // The test against 1.3 must stay the same as the one in pdf_append_data_stream_filters, which
    // chooses between the LZWDecode and FlateDecode names. If they differed, the dictionary would
    // name a filter other than the one used.
    const stream_template* templat =
        pdev->CompatibilityLevel < 1.3 ? &s_LZWE_template : &s_zlibE_template;
    kq_memory_t* mem = pdev->output_memory;
    stream_state* st = s_alloc_state(mem, templat->stype, "pdf_write_function");
    if (!st) return_error(kq_error_vmerror);
    s_init_state(st, templat, mem);
    if (templat->set_defaults) templat->set_defaults(st);
    const int code = psdf_encode_binary(pbw, templat, st);
    if (code < 0) kq_free_object(mem, st, "pdf_write_function");
    return code;
}

namespace {

// One decoding filter of a chain: its name and its parameters or none.
struct pdf_chain_filter {
    // Borrowed from the table of filter names and not freed with the chain.
    const char* name;
    // Owned by the chain until a dictionary or array accepts it. The pointer is then cleared so
    // that pdf_free_chain passes over it.
    cos_dict_t* parms;
};

constexpr int pdf_max_chain_filters = 16;

// Entries from count upward are uninitialised, so count must cover only the filled ones. Null
// parameters and a null pending are accepted.
void pdf_free_chain(pdf_chain_filter* filters, int count, cos_dict_t* pending) {
    for (int i = 0; i < count; ++i) {
        if (filters[i].parms) cos_free(filters[i].parms, "pdf_put_image_filters(decode_parms)");
    }
    if (pending) cos_free(pending, "pdf_put_image_filters(decode_parms)");
}

}  // namespace

// Collects the encoders from the top of the chain down, then writes them backwards as decoders.
// For PNG predictor, Flate and ASCII85, the predictor becomes pending, Flate takes its parameters
// as entry 0 and ASCII85 is entry 1. The result is /Filter [/ASCII85Decode /FlateDecode] with
// /DecodeParms [null and the predictor's dictionary].
int pdf_put_filters(cos_dict_t* pcd, kx_device_pdf* pdev, stream* s,
                    const pdf_filter_names_t* pfn) {
    // The chain from s down, in the order the data are encoded; a
    // predictor's parameters belong to the compressor below it.
    pdf_chain_filter filters[pdf_max_chain_filters];
    int count = 0;
    cos_dict_t* pending = nullptr;   // predictor parameters waiting for their filter
    int code = 0;
    for (; s && s->state && count < pdf_max_chain_filters; s = s->target) {
        const stream_template* templat = s->state->filter_class;
        // Passes over a stream that has no filter class or serves as its own state, as it has no
        // encoder to declare, but goes on to its target.
        if (!templat || s->state == s) continue;
        // Encoders are told apart by their process function, so a new kind of filter stays
        // undeclared until it gets a branch below.
        const stream_proc_process_t process = templat->process;
        const char* name = nullptr;
        cos_dict_t* parms = nullptr;
        if (process == s_A85E_process) {
            name = pfn->ASCII85Decode;
        } else if (process == s_AXE_process) {
            name = pfn->ASCIIHexDecode;
        } else if (process == s_CFE_process) {
            name = pfn->CCITTFaxDecode;
            parms = cos_dict_alloc(pdev, "pdf_put_image_filters(decode_parms)");
            if (!parms) {
                code = kq_note_error(kq_error_vmerror);
                break;
            }
            // Works on a copy because the encoder is still going to use its own state. With
            // EndOfBlock set the data carry their own end mark, so Rows is set to 0 for the
            // declaration alone.
            stream_CF_state copy = *static_cast<const stream_CF_state*>(s->state);
            if (copy.params.EndOfBlock) copy.params.Rows = 0;
            cos_param_list_writer writer;
            cos_param_list_writer_init(&writer, parms, 0);
            code = s_CF_get_params(&writer, &copy, false);
            if (code < 0) {
                cos_free(parms, "pdf_put_image_filters(decode_parms)");
                break;
            }
        } else if (process == s_DCTE_process) {
            name = pfn->DCTDecode;
        } else if (process == s_zlibE_process) {
            name = pfn->FlateDecode;
        } else if (process == s_LZWE_process) {
            name = pfn->LZWDecode;
        } else if (process == s_RLE_process) {
            name = pfn->RunLengthDecode;
        } else if (process == s_PNGPE_process) {
            const auto* ps = static_cast<const stream_PNGP_state*>(s->state);
            if (pending) cos_free(pending, "pdf_put_image_filters(decode_parms)");
            pending = cos_dict_alloc(pdev, "pdf_put_image_filters(decode_parms)");
            if (!pending) {
                code = kq_note_error(kq_error_vmerror);
                break;
            }
            code = cos_dict_put_c_key_int(pending, "/Predictor", ps->Predictor);
            if (code >= 0) code = cos_dict_put_c_key_int(pending, "/Columns", ps->Columns);
            // One colour and 8 bits per component are the defaults in PDF, so these two entries
            // are written only when they differ.
            if (code >= 0 && ps->Colors != 1)
                code = cos_dict_put_c_key_int(pending, "/Colors", ps->Colors);
            if (code >= 0 && ps->BitsPerComponent != 8)
                code = cos_dict_put_c_key_int(pending, "/BitsPerComponent", ps->BitsPerComponent);
            // The half-filled dictionary is still held in pending, and the error path after the
            // loop frees it.
            if (code < 0) break;
            continue;
        } else {
            continue;   // not an encoder that needs declaring (the COS write stream, RC4 ...)
        }
        // PDF defines predictors only for the Flate and LZW decoders, so any other filter met
        // first leaves the parameters pending. Clearing pending hands the dictionary to this entry
        // and prevents a second free.
        if (pending && (process == s_zlibE_process || process == s_LZWE_process)) {
            parms = pending;
            pending = nullptr;
        }
        filters[count++] = {name, parms};
    }
    if (code < 0) {
        pdf_free_chain(filters, count, pending);
        return code;
    }
    if (pending) cos_free(pending, "pdf_put_image_filters(decode_parms)");
    if (count == 0) return 0;
    // The names are string constants: the dictionary refers to the keys
    // rather than copying them.
    cos_value_t v;
    // A single filter is written as a plain name with its own parameter dictionary, without
    // arrays.
    if (count == 1) {
        code = cos_dict_put_c_key(pcd, pfn->Filter, cos_c_string_value(&v, filters[0].name));
        if (code >= 0 && filters[0].parms) {
            code = cos_dict_put_c_key(pcd, pfn->DecodeParms, cos_object_value(&v, filters[0].parms));
            if (code >= 0) filters[0].parms = nullptr;   // now owned by the dictionary
        }
        pdf_free_chain(filters, count, nullptr);
        return code;
    }
    // Decoding order: the filter nearest the data's destination first.
    cos_array_t* names = cos_array_alloc(pdev, "pdf_put_image_filters(Filters)");
    if (!names) {
        pdf_free_chain(filters, count, nullptr);
        return_error(kq_error_vmerror);
    }
    bool any_parms = false;
    for (int i = count - 1; i >= 0 && code >= 0; --i) {
        code = cos_array_add(names, cos_c_string_value(&v, filters[i].name));
        if (filters[i].parms) any_parms = true;
    }
    if (code >= 0) code = cos_dict_put_c_key(pcd, pfn->Filter, cos_object_value(&v, names));
    // Until this put succeeds the names array belongs to this function. Afterwards pcd holds it,
    // so the later error paths leave it alone.
    if (code < 0) {
        cos_free(names, "pdf_put_image_filters(Filters)");
        pdf_free_chain(filters, count, nullptr);
        return code;
    }
    // Nothing is left to free at this point, since no entry has parameters.
    if (!any_parms) return 0;
    cos_array_t* parms = cos_array_alloc(pdev, "pdf_put_image_filters(DecodeParms)");
    if (!parms) {
        pdf_free_chain(filters, count, nullptr);
        return_error(kq_error_vmerror);
    }
    for (int i = count - 1; i >= 0 && code >= 0; --i) {
        if (filters[i].parms) {
            code = cos_array_add(parms, cos_object_value(&v, filters[i].parms));
            if (code >= 0) filters[i].parms = nullptr;
        } else {
            // DecodeParms must have one element for each filter, in the same order as the names,
            // so a filter without parameters gets a null in its place.
            code = cos_array_add(parms, cos_c_string_value(&v, "null"));
        }
    }
    if (code >= 0) code = cos_dict_put_c_key(pcd, pfn->DecodeParms, cos_object_value(&v, parms));
    // Dictionaries already added are reached through the array and were cleared in filters. The
    // pdf_free_chain call below therefore frees only those that never got into it.
    if (code < 0) cos_free(parms, "pdf_put_image_filters(DecodeParms)");
    pdf_free_chain(filters, count, nullptr);
    return code;
}

// Finishes the dictionary unless told not to, then sets up encryption, the binary writer and the
// compressor in that order. The order places encryption lowest, so the encoded data pass through
// it last.
int pdf_append_data_stream_filters(pdf_data_writer_t* pdw, int options,
                                   std::int64_t object_number) {
    kx_device_pdf* pdev = pdw->pdev;
    static const char* const fnames[4] = {
        "", "/Filter/ASCII85Decode", "/Filter/FlateDecode", "/Filter[/ASCII85Decode/FlateDecode]",
    };
    static const char* const fnames_lzw[4] = {
        "", "/Filter/ASCII85Decode", "/Filter/LZWDecode", "/Filter[/ASCII85Decode/LZWDecode]",
    };
    // Serves as two bits: 1 for ASCII85 and 2 for compression. Compressed data on an output that
    // does not allow binary give 2 + 1 = 3, the entry naming both filters. Compression also turns
    // on the binary option, because its result is binary whatever went in.
    int index = 0;
    if (options & DATA_STREAM_COMPRESS) {
        index = 2;
        options |= DATA_STREAM_BINARY;
    }
    if ((options & DATA_STREAM_BINARY) && !pdev->binary_allowed) index += 1;
    stream* s = pdev->output_stream;
    // With DATA_STREAM_NOLENGTH neither the filter names nor the length are written, and
    // length_pos and length_id are not set here.
    if (!(options & DATA_STREAM_NOLENGTH)) {
        stream_puts(s, (pdev->CompatibilityLevel < 1.3 ? fnames_lzw : fnames)[index]);
        if (pdev->resources_first) {
            // A blank Length written over once the data are complete.
            pdw->length_pos = pdf_stell(pdev) + 8;
            stream_puts(s, "/Length             >>stream\n");
            // Exactly one of length_pos and length_id is meaningful, and -1 marks the other. Here
            // the length is patched in place; in the other branch it goes into an object of its
            // own.
            pdw->length_id = -1;
        } else {
            pdw->length_pos = -1;
            pdw->length_id = pdf_obj_ref(pdev);
            pprintld1(s, "/Length %ld 0 R>>stream\n", static_cast<long>(pdw->length_id));
        }
    }
    if (options & DATA_STREAM_ENCRYPT) {
        const int code = pdf_begin_encrypt(pdev, &pdev->output_stream, object_number);
        if (code < 0) return code;
        pdw->encrypted = 1;
    } else {
        pdw->encrypted = 0;
    }
    if (options & DATA_STREAM_BINARY) {
        const int code = psdf_begin_binary(pdev, &pdw->binary);
        if (code < 0) return code;
    } else {
        // Without the binary option no encoder is set up: strm and target are both the output
        // stream, and data written to the one go straight to the other.
        pdw->binary.memory = pdev->output_memory;
        pdw->binary.target = pdw->binary.strm = pdev->output_stream;
        pdw->binary.dev = pdev;
    }
    // Taken before the compressor is added, and after encryption and the binary writer have been
    // set up.
    pdw->start = stell(pdev->output_stream);
    if (index & 2) return pdf_flate_binary(pdev, &pdw->binary);
    return 0;
}

// Opens an object written aside and points the binary writer at it. An object_number of 0 asks
// pdf_open_aside for a new id; any other value is attached to the resource afterwards, for an
// object whose number has already been given out.
int pdf_begin_data_stream(kx_device_pdf* pdev, pdf_data_writer_t* pdw, int options,
                          std::int64_t object_number) {
    pdw->pdev = pdev;
    pdw->binary.dev = pdev;
    // Noted before pdf_open_aside switches the output, so target is the former stream. strm is set
    // after the switch and is the stream that takes the data.
    pdw->binary.target = pdev->output_stream;
    pdf_resource_t* pres = nullptr;
    int code = pdf_open_aside(pdev, rt_none, 0, &pres, object_number == 0, options);
    if (code < 0) return code;
    if (object_number != 0) pdf_reserve_object_id(pdev, pres, object_number);
    pdw->pres = pres;
    pdw->binary.strm = pdev->output_stream;
    pdw->binary.memory = pdev->output_memory;
    return 0;
}

int pdf_begin_data(kx_device_pdf* pdev, pdf_data_writer_t* pdw) {
    return pdf_begin_data_stream(pdev, pdw, DATA_STREAM_BINARY | DATA_STREAM_COMPRESS, 0);
}

// Needs the pres that pdf_begin_data_stream stored. The aside stream is closed first so that its
// data are complete when the object is written out. A positive result from the writing counts as
// success and is returned as 0.
int pdf_end_data(pdf_data_writer_t* pdw) {
    kx_device_pdf* pdev = pdw->pdev;
    int code = pdf_close_aside(pdev);
    if (code < 0) return code;
    code = cos_write_object(pdw->pres->object, pdev, rt_none);
    return code > 0 ? 0 : code;
}

}  // namespace corvane
