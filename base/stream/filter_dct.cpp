// DCT filters: set-up and release, libjpeg's suspending source and
// destination managers, and the phase machines of the encoder and decoder.
//
// libjpeg works straight on the stream buffers: at every call the encoder's
// output cursor becomes libjpeg's destination and the decoder's input cursor
// its source, and the cursors follow what libjpeg wrote or read.  When the
// room or the data runs out libjpeg suspends and the step returns 1 or 0.
#include "base/stream/filter_dct.h"

#include <algorithm>
#include <cstring>

#include <jerror.h>

#include "base/core/errors.h"

namespace corvane {

// Compresses rows of samples to JPEG and decompresses JPEG to rows, in steps that can stop at a
// full or empty buffer and go on later. A stream is used in the order set_defaults, alloc_glue,
// init, process as often as needed, then release; the glue record made by alloc_glue holds the
// libjpeg object and its source or destination manager. Process resumes at the step kept in phase
// and falls through to later ones as they complete. A negative result from a kq_jpeg_ call ends in
// status_error, while a suspension leaves phase unchanged so that the same call is repeated.
const kq_struct_type_t st_DCT_state = kq_make_struct_type<stream_DCT_state>("DCTEncode/Decode state");

const stream_template s_DCTE_template = {
    &st_DCT_state,         // stype
    s_DCTE_init,           // init
    s_DCTE_process,        // process
    1000,                  // min_in_size
    4000,                  // min_out_size
    s_DCTE_release,        // release
    s_DCTE_set_defaults,   // set_defaults
    nullptr,               // reinit
};

const stream_template s_DCTD_template = {
    &st_DCT_state,         // stype
    s_DCTD_init,           // init
    s_DCTD_process,        // process
    2000,                  // min_in_size
    4000,                  // min_out_size
    s_DCTD_release,        // release
    s_DCTD_set_defaults,   // set_defaults
    nullptr,               // reinit
};

namespace {

// ---- Destination manager: suspends when the output room is used up ------------------

void dcte_init_destination(j_compress_ptr) {}
// FALSE makes libjpeg suspend: it keeps the output up to the last complete unit, returns to its
// caller, and redoes the unfinished part when called again with new room.
boolean dcte_empty_output_buffer(j_compress_ptr) { return FALSE; }
void dcte_term_destination(j_compress_ptr) {}

// ---- Source manager -----------------------------------------------------------------

void dctd_init_source(j_decompress_ptr) {}

// End of image, supplied when the data ends before the image does.
const JOCTET eoi_marker[2] = {0xFF, JPEG_EOI};

// More data: suspend, unless the input is final; then warn (an error when
// Picky) and supply an end-of-image marker so that libjpeg finishes the image.
boolean dctd_fill_input_buffer(j_decompress_ptr dinfo) {
    auto* jdd = static_cast<jpeg_decompress_data*>(dinfo->client_data);
    // On suspension libjpeg leaves next_input_byte at the point it will restart from, so the bytes
    // after it must be offered again together with the new data.
    if (!jdd->input_final) return FALSE;
    WARNMS(dinfo, JWRN_JPEG_EOF);
    // The source now points at static bytes outside the stream buffer and no longer tells where
    // the input cursor is; eoi_supplied records this for cursor_from_source.
    dinfo->src->next_input_byte = eoi_marker;
    dinfo->src->bytes_in_buffer = 2;
    jdd->eoi_supplied = 1;
    return TRUE;
}

// Skips within the bytes held; what lies beyond them is skipped at the next
// call.
void dctd_skip_input_data(j_decompress_ptr dinfo, long num_bytes) {
    // A count of zero or less must do nothing; cast to size_t, a negative one would become huge.
    if (num_bytes <= 0) return;
    auto* jdd = static_cast<jpeg_decompress_data*>(dinfo->client_data);
    jpeg_source_mgr* src = dinfo->src;
    const std::size_t n = static_cast<std::size_t>(num_bytes);
    // With 30 bytes held, a skip of 100 uses up those 30 and leaves 70 in skip_count, which
    // s_DCTD_process takes off the input before libjpeg runs again.
    if (n > src->bytes_in_buffer) {
        jdd->skip_count = static_cast<std::int64_t>(n - src->bytes_in_buffer);
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
    } else {
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
    }
}

void dctd_term_source(j_decompress_ptr) {}

// Hands the output room to libjpeg / takes back what it wrote.
void dest_from_cursor(jpeg_compress_data* jcd, stream_cursor_write* pw) {
    // The cursor points at the last byte written while libjpeg wants the next free one, hence the
    // +1 here and the -1 on the way back.
    jcd->destination.next_output_byte = pw->ptr + 1;
    jcd->destination.free_in_buffer = static_cast<std::size_t>(pw->limit - pw->ptr);
}
void cursor_from_dest(jpeg_compress_data* jcd, stream_cursor_write* pw) {
    pw->ptr = jcd->destination.next_output_byte - 1;
}

void source_from_cursor(jpeg_decompress_data* jdd, stream_cursor_read* pr) {
    // The source is pointed straight at the unread input, so those bytes must stay in place until
    // the libjpeg call returns.
    jdd->source.next_input_byte = pr->ptr + 1;
    jdd->source.bytes_in_buffer = static_cast<std::size_t>(pr->limit - pr->ptr);
}
// After a supplied end of image all of the input counts as read.
void cursor_from_source(jpeg_decompress_data* jdd, stream_cursor_read* pr) {
    // After the substitution next_input_byte points into eoi_marker, so no input position can be
    // worked out from it.
    if (jdd->eoi_supplied)
        pr->ptr = pr->limit;
    else
        pr->ptr = jdd->source.next_input_byte - 1;
}

void free_markers(stream_DCT_state* ss) {
    // The stream owns the marker bytes, which must come from lib_memory. Clearing the pointer and
    // size lets a second call find nothing to free.
    if (ss->markers) kq_free_object(ss->lib_memory, ss->markers, "DCT markers");
    ss->markers = nullptr;
    ss->markers_size = 0;
}

}  // namespace

// ---- Set-up and release ------------------------------------------------------------------

void s_DCT_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    // The glue record and the markers are freed through lib_memory, so it must be set before
    // anything is allocated and stay the same until release.
    ss->lib_memory = ss->memory ? ss->memory->non_gc_memory : nullptr;
    ss->glue = nullptr;
    // -1 means that the client gave no transform. 0 is a real choice, so the decoder tests for >=
    // 0.
    ss->color_transform = -1;
    ss->q_factor = 1.0f;
    ss->markers = nullptr;
    ss->markers_size = 0;
    ss->no_marker = 0;
    ss->row_size = 0;
    ss->phase = 0;
}

void s_DCTE_set_defaults(stream_state* st) {
    s_DCT_set_defaults(st);
    // The encoder writes no Adobe marker unless the client clears this after the defaults are set.
    static_cast<stream_DCT_state*>(st)->no_marker = 1;
}

void s_DCTD_set_defaults(stream_state* st) { s_DCT_set_defaults(st); }

int s_DCTE_alloc_glue(stream_DCT_state* ss) {
    auto* jcd = static_cast<jpeg_compress_data*>(
        kq_alloc_struct(ss->lib_memory, &st_jpeg_compress_data, "s_DCTE_alloc_glue"));
    if (!jcd) return kq_note_error(kq_error_vmerror);
    // Zeroing gives the record defined contents before libjpeg sets up its part.
    std::memset(static_cast<void*>(jcd), 0, sizeof(*jcd));
    jcd->template_copy = s_DCTE_template;
    jcd->memory = ss->lib_memory;
    jcd->owner = ss;
    const int code = kq_jpeg_create_compress(jcd);
    // ss->compress is not set yet, so a failed set-up leaves the stream without a record and
    // release has none to destroy.
    if (code < 0) {
        kq_free_object(ss->lib_memory, jcd, "s_DCTE_alloc_glue");
        return code;
    }
    ss->compress = jcd;
    // The stream now uses its own copy of the template, whose buffer sizes can differ from the
    // shared constant one. The copy lives inside the record, so this pointer is valid only as long
    // as the record is.
    ss->filter_class = &jcd->template_copy;
    return 0;
}

int s_DCTD_alloc_glue(stream_DCT_state* ss) {
    auto* jdd = static_cast<jpeg_decompress_data*>(
        kq_alloc_struct(ss->lib_memory, &st_jpeg_decompress_data, "s_DCTD_alloc_glue"));
    if (!jdd) return kq_note_error(kq_error_vmerror);
    // A zero row_buffer means that rows go straight to the output; s_DCTD_process and
    // s_DCTD_release both test for it.
    std::memset(static_cast<void*>(jdd), 0, sizeof(*jdd));
    jdd->template_copy = s_DCTD_template;
    jdd->memory = ss->lib_memory;
    jdd->owner = ss;
    const int code = kq_jpeg_create_decompress(jdd);
    if (code < 0) {
        kq_free_object(ss->lib_memory, jdd, "s_DCTD_alloc_glue");
        return code;
    }
    ss->decompress = jdd;
    // As in the encoder, this points into the record and has to be reset before the stream
    // outlives it.
    ss->filter_class = &jdd->template_copy;
    return 0;
}

int s_DCTE_init(stream_state* st) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    jpeg_compress_data* jcd = ss->compress;
    if (!jcd) return status_error;   // no glue record: the client skipped its set-up
    jcd->destination.init_destination = dcte_init_destination;
    jcd->destination.empty_output_buffer = dcte_empty_output_buffer;
    jcd->destination.term_destination = dcte_term_destination;
    // libjpeg reaches the output only through cinfo.dest, so this must be in place before phase 0
    // starts the compressor.
    jcd->cinfo.dest = &jcd->destination;
    jcd->memory = ss->lib_memory;
    jcd->owner = ss;
    ss->phase = 0;
    return 0;
}

int s_DCTD_init(stream_state* st) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    jpeg_decompress_data* jdd = ss->decompress;
    if (!jdd) return status_error;
    jdd->source.init_source = dctd_init_source;
    jdd->source.fill_input_buffer = dctd_fill_input_buffer;
    jdd->source.skip_input_data = dctd_skip_input_data;
    jdd->source.resync_to_restart = jpeg_resync_to_restart;   // libjpeg's own
    jdd->source.term_source = dctd_term_source;
    // The source starts empty; s_DCTD_process points it at the real input at every call.
    jdd->source.next_input_byte = nullptr;
    jdd->source.bytes_in_buffer = 0;
    jdd->dinfo.src = &jdd->source;
    jdd->memory = ss->lib_memory;
    jdd->owner = ss;
    // A skip or a supplied end of image left over from earlier data would move the cursor wrongly
    // in the new image.
    jdd->skip_count = 0;
    jdd->input_final = 0;
    jdd->eoi_supplied = 0;
    ss->phase = 0;
    return 0;
}

void s_DCTE_release(stream_state* st) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    if (ss->compress) {
        // The libjpeg object is part of the record, so it is destroyed before the record's memory
        // is freed.
        kq_jpeg_destroy(ss->compress, reinterpret_cast<j_common_ptr>(&ss->compress->cinfo));
        kq_free_object(ss->lib_memory, ss->compress, "s_DCTE_release");
        ss->compress = nullptr;
    }
    free_markers(ss);
    // filter_class pointed into the record just freed, so it goes back to the static template.
    ss->filter_class = &s_DCTE_template;
}

void s_DCTD_release(stream_state* st) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    if (ss->decompress) {
        jpeg_decompress_data* jdd = ss->decompress;
        kq_jpeg_destroy(jdd, reinterpret_cast<j_common_ptr>(&jdd->dinfo));
        // The row buffer goes back to the allocator it came from, kq_memory_stable(lib_memory),
        // and before the record, which holds the pointer to it.
        if (jdd->row_buffer) kq_free_object(kq_memory_stable(ss->lib_memory), jdd->row_buffer, "s_DCTD_release(scanline_buffer)");
        kq_free_object(ss->lib_memory, jdd, "s_DCTD_release");
        ss->decompress = nullptr;
    }
    free_markers(ss);
    ss->filter_class = &s_DCTD_template;
}

// ---- Encoding --------------------------------------------------------------------------

int s_DCTE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    jpeg_compress_data* jcd = ss->compress;
    if (!jcd) return status_error;
    // The output room can be different at every call, so the destination is set again before any
    // phase runs.
    dest_from_cursor(jcd, pw);
    switch (ss->phase) {
        case 0:   // start of image and tables
            // This writes the start-of-image marker, so the markers of the next two phases follow
            // it. libjpeg cannot suspend while writing headers, so the room must hold them whole.
            if (kq_jpeg_start_compress(jcd, true) < 0) return status_error;
            cursor_from_dest(jcd, pw);
            ss->phase = 1;
            [[fallthrough]];
        case 1:   // the client's marker bytes
            if (ss->markers_size) {
                // The block goes out in one piece. Until it fits, phase stays 1 and nothing is
                // written twice.
                if (static_cast<std::uint32_t>(pw->limit - pw->ptr) < ss->markers_size) return status_output_full;
                std::memcpy(pw->ptr + 1, ss->markers, ss->markers_size);
                pw->ptr += ss->markers_size;
            }
            ss->phase = 2;
            [[fallthrough]];
        case 2:   // the Adobe marker: APP14, "Adobe", version 100, flags 0 0, transform
            if (!ss->no_marker) {
                // Two marker bytes plus the 14 that the length field 0x000E counts, itself
                // included, make 16.
                if (pw->limit - pw->ptr < 16) return status_output_full;
                const std::uint8_t adobe[16] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64,
                                                0x00, 0x00, 0x00, 0x00,
                                                static_cast<std::uint8_t>(ss->color_transform)};
                std::memcpy(pw->ptr + 1, adobe, sizeof adobe);
                pw->ptr += sizeof adobe;
            }
            // Phases 1 and 2 wrote through the cursor without libjpeg knowing, so its destination
            // must move past their bytes or the rows would overwrite them.
            dest_from_cursor(jcd, pw);
            ss->phase = 3;
            [[fallthrough]];
        case 3:   // the rows, one scan line at a time straight from the input
            while (jcd->cinfo.next_scanline < jcd->cinfo.image_height) {
                // libjpeg needs the row in one piece, so the input buffer must be able to hold
                // row_size bytes.
                if (static_cast<std::uint32_t>(pr->limit - pr->ptr) < ss->row_size)
                    return last ? status_error : status_needs_input;   // the image data ended early
                JSAMPROW row = const_cast<JSAMPROW>(pr->ptr + 1);
                const int written = kq_jpeg_write_scanlines(jcd, &row, 1);
                if (written < 0) return status_error;
                // Even a suspended call may have written part of the row's output, so the cursor
                // is updated before the result is tested.
                cursor_from_dest(jcd, pw);
                // libjpeg has not accepted the row and expects the same one again, so the input
                // cursor stays in front of it.
                if (written == 0) return status_output_full;
                pr->ptr += ss->row_size;
            }
            ss->phase = 4;
            [[fallthrough]];
        case 4:   // the end of the data, into the end buffer
            // Finishing cannot be suspended and resumed, so libjpeg writes its last bytes into
            // finish_buffer, whatever room the stream has. Phase 5 then hands them out over as
            // many calls as it takes.
            jcd->destination.next_output_byte = jcd->finish_buffer;
            jcd->destination.free_in_buffer = sizeof jcd->finish_buffer;
            if (kq_jpeg_finish_compress(jcd) < 0) return status_error;
            jcd->finish_used = static_cast<std::uint32_t>(jcd->destination.next_output_byte - jcd->finish_buffer);
            jcd->finish_read = 0;
            ss->phase = 5;
            [[fallthrough]];
        case 5: {   // copy the end buffer out as room allows
            // With 50 bytes held and room for 20, this call copies 20 and reports a full output;
            // the next one starts at finish_read = 20 with 30 left.
            const std::uint32_t left = jcd->finish_used - jcd->finish_read;
            const std::uint32_t n = std::min(left, static_cast<std::uint32_t>(pw->limit - pw->ptr));
            std::memcpy(pw->ptr + 1, jcd->finish_buffer + jcd->finish_read, n);
            pw->ptr += n;
            jcd->finish_read += n;
            return n < left ? status_output_full : status_eod;
        }
        default:
            return status_error;
    }
}

// ---- Decoding -------------------------------------------------------------------------

int s_DCTD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_DCT_state*>(st);
    jpeg_decompress_data* jdd = ss->decompress;
    if (!jdd) return status_error;
    jpeg_decompress_struct* dinfo = &jdd->dinfo;
    // dctd_fill_input_buffer reads this to choose between suspending and ending the image, so it
    // is set before any libjpeg call.
    jdd->input_final = last;
    // Finishes a skip that ran past the previous input. With 70 bytes to go and 50 available, all
    // 50 are dropped and 20 remain for the next call.
    if (jdd->skip_count) {
        const std::int64_t avail = pr->limit - pr->ptr;
        if (jdd->skip_count > avail) {
            jdd->skip_count -= avail;
            pr->ptr = pr->limit;
            if (!last) return status_needs_input;
            jdd->skip_count = 0;   // abandoned: the data ends inside the skip
        } else {
            pr->ptr += jdd->skip_count;
            jdd->skip_count = 0;
        }
    }
    source_from_cursor(jdd, pr);
    switch (ss->phase) {
        case 0: {   // skip anything before the start-of-image marker's 0xFF
            const std::uint8_t* p = static_cast<const std::uint8_t*>(
                std::memchr(pr->ptr + 1, 0xFF, static_cast<std::size_t>(pr->limit - pr->ptr)));
            if (!p) {
                pr->ptr = pr->limit;
                return last ? status_error : status_needs_input;   // no image in the data
            }
            // The cursor moves to just before the 0xFF, and the source is loaded again because it
            // still began at the old position.
            pr->ptr = p - 1;
            source_from_cursor(jdd, pr);
            ss->phase = 1;
        }
            [[fallthrough]];
        case 1: {   // the header
            const int code = kq_jpeg_read_header(jdd, true);
            if (code < 0) return status_error;
            // libjpeg may have used up whole markers before suspending; they must count as read,
            // or they would be parsed twice.
            cursor_from_source(jdd, pr);
            if (code == JPEG_SUSPENDED) return status_needs_input;
            // A colour transform given by the client applies when the data
            // carries no Adobe marker.
            if (ss->color_transform >= 0 && !dinfo->saw_Adobe_marker) {
                // This has to happen between the header and the start of decompression, since
                // libjpeg picks its colour conversion at the start. With three components a
                // transform of 0 means plain RGB, any other value YCbCr.
                if (dinfo->num_components == 3)
                    dinfo->jpeg_color_space = ss->color_transform ? JCS_YCbCr : JCS_RGB;
                else if (dinfo->num_components == 4)
                    dinfo->jpeg_color_space = ss->color_transform ? JCS_YCCK : JCS_CMYK;
                dinfo->out_color_space = dinfo->num_components == 3 ? JCS_RGB
                                         : dinfo->num_components == 4 ? JCS_CMYK
                                                                      : dinfo->out_color_space;
            }
            ss->phase = 2;
        }
            [[fallthrough]];
        case 2: {   // start decompression; a scan-line buffer when the output room is smaller
            const int code = kq_jpeg_start_decompress(jdd);
            if (code < 0) return status_error;
            cursor_from_source(jdd, pr);
            // Starting can suspend as well, for example while libjpeg reads a multi-scan image;
            // phase stays 2 and the start is called again with more data.
            if (code == FALSE) return status_needs_input;
            ss->row_size = dinfo->output_width * static_cast<std::uint32_t>(dinfo->output_components);
            // With the limit at 4000, an RGB image 1000 pixels wide has 3000-byte rows that go
            // straight to the output, while 2000 pixels give 6000-byte rows that need the buffer.
            if (jdd->template_copy.min_out_size < ss->row_size) {
                jdd->row_buffer = static_cast<std::uint8_t*>(kq_alloc_bytes(
                    kq_memory_stable(ss->lib_memory), ss->row_size, "s_DCTD_process(scanline_buffer)"));
                if (!jdd->row_buffer) return status_error;
            }
            jdd->row_bytes_left = 0;
            ss->phase = 3;
        }
            [[fallthrough]];
        case 3:   // the rows
            for (;;) {
                // Copies what is left of the buffered row. With 6000-byte rows and room for 4000,
                // the first call leaves 2000, and the next copies from offset 6000 - 2000 = 4000.
                if (jdd->row_bytes_left) {
                    const std::uint32_t n =
                        std::min(jdd->row_bytes_left, static_cast<std::uint32_t>(pw->limit - pw->ptr));
                    std::memcpy(pw->ptr + 1, jdd->row_buffer + (ss->row_size - jdd->row_bytes_left), n);
                    pw->ptr += n;
                    jdd->row_bytes_left -= n;
                    if (jdd->row_bytes_left) return status_output_full;
                }
                // Tested only after the buffered row has gone out: libjpeg counts a row as soon as
                // it is read, so the last one may still be waiting when the count reaches the
                // height.
                if (dinfo->output_scanline >= dinfo->output_height) break;
                if (!jdd->row_buffer) {
                    // libjpeg writes the row directly into the output, so there must be room for
                    // all of it.
                    if (static_cast<std::uint32_t>(pw->limit - pw->ptr) < ss->row_size) return status_output_full;
                    JSAMPROW row = pw->ptr + 1;
                    const int read = kq_jpeg_read_scanlines(jdd, &row, 1);
                    if (read < 0) return status_error;
                    cursor_from_source(jdd, pr);
                    if (read == 0) return status_needs_input;
                    // The cursor moves only once a row has really been delivered; a suspended read
                    // leaves the output position unchanged.
                    pw->ptr += ss->row_size;
                } else {
                    JSAMPROW row = jdd->row_buffer;
                    const int read = kq_jpeg_read_scanlines(jdd, &row, 1);
                    if (read < 0) return status_error;
                    cursor_from_source(jdd, pr);
                    if (read == 0) return status_needs_input;
                    // Marks the whole row as waiting; the next turn of the loop copies it out.
                    jdd->row_bytes_left = ss->row_size;
                }
            }
            ss->phase = 4;
            [[fallthrough]];
        case 4: {   // the end of the image
            // libjpeg reads on to the end-of-image marker here and may suspend on the way. If the
            // final input has no such marker, the source manager supplies one.
            const int code = kq_jpeg_finish_decompress(jdd);
            if (code < 0) return status_error;
            cursor_from_source(jdd, pr);
            if (code == FALSE) return status_needs_input;
            ss->phase = 5;
        }
            [[fallthrough]];
        case 5:
            return status_eod;
        default:
            return status_error;
    }
}

}  // namespace corvane
