// The libjpeg wrappers: the error trap, libjpeg's message hooks, and one
// trapping wrapper per libjpeg call the DCT filters make.
//
// Each wrapper has the same shape: set the trap, make the call, return its
// result.  A fatal libjpeg error longjmps back to the setjmp, where the
// wrapper reports the message and returns -12.  Wrappers keep no local
// state that is changed between setjmp and the call, so nothing needs to be
// volatile, and hold no C++ objects.
#include "base/stream/jpeg_glue.h"

#include <algorithm>
#include <cstring>

#include <jerror.h>

#include "base/core/errors.h"

namespace corvane {

const kq_struct_type_t st_jpeg_compress_data = kq_make_struct_type<jpeg_compress_data>("JPEG compress data");
const kq_struct_type_t st_jpeg_decompress_data = kq_make_struct_type<jpeg_decompress_data>("JPEG decompress data");

namespace {

jpeg_filter_data* glue_of(j_common_ptr cinfo) { return static_cast<jpeg_filter_data*>(cinfo->client_data); }

// libjpeg's fatal errors return to the wrapper that made the call.
[[noreturn]] void kq_jpeg_error_exit(j_common_ptr cinfo) { std::longjmp(glue_of(cinfo)->exit_jump, 1); }

// Warnings (level below 0) are fatal when Picky is set; everything else is
// dropped.  A scan cut short (the rest of the image is then made up by the
// decoder) is noted for the client.
void kq_jpeg_emit_message(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0) {
        cinfo->err->num_warnings++;
        if (cinfo->err->msg_code == JWRN_HIT_MARKER || cinfo->err->msg_code == JWRN_JPEG_EOF)
            glue_of(cinfo)->data_ran_out = 1;
        if (glue_of(cinfo)->Picky) kq_jpeg_error_exit(cinfo);
    }
}

void kq_jpeg_output_message(j_common_ptr) {}

// Reports libjpeg's message through the owner's report_error.
int kq_jpeg_log_error(jpeg_filter_data* jd, j_common_ptr cinfo) {
    char buffer[JMSG_LENGTH_MAX];
    buffer[0] = 0;
    (*cinfo->err->format_message)(cinfo, buffer);
    if (jd->owner) {
        // The state keeps as much of the message as its text holds.
        const std::size_t n = std::min(std::strlen(buffer), sizeof(jd->owner->error_text) - 1);
        std::memcpy(jd->owner->error_text, buffer, n);
        jd->owner->error_text[n] = 0;
        if (jd->owner->report_error) jd->owner->report_error(jd->owner, buffer);
    }
    return kq_error_ioerror;
}

void kq_jpeg_error_setup(jpeg_filter_data* jd) {
    jpeg_std_error(&jd->err);
    jd->err.error_exit = kq_jpeg_error_exit;
    jd->err.emit_message = kq_jpeg_emit_message;
    jd->err.output_message = kq_jpeg_output_message;
    jd->Picky = 0;
    jd->Relax = 0;
    jd->data_ran_out = 0;
}

j_common_ptr common(jpeg_compress_data* jcd) { return reinterpret_cast<j_common_ptr>(&jcd->cinfo); }
j_common_ptr common(jpeg_decompress_data* jdd) { return reinterpret_cast<j_common_ptr>(&jdd->dinfo); }

}  // namespace

int kq_jpeg_create_compress(jpeg_compress_data* jcd) {
    kq_jpeg_error_setup(jcd);
    jcd->cinfo.err = &jcd->err;
    jcd->cinfo.client_data = jcd;
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    jpeg_create_compress(&jcd->cinfo);
    jcd->cinfo.client_data = jcd;
    jcd->cinfo.mem->max_memory_to_use = kq_jpeg_max_memory;
    return 0;
}

int kq_jpeg_create_decompress(jpeg_decompress_data* jdd) {
    kq_jpeg_error_setup(jdd);
    jdd->dinfo.err = &jdd->err;
    jdd->dinfo.client_data = jdd;
    if (setjmp(jdd->exit_jump)) return kq_jpeg_log_error(jdd, common(jdd));
    jpeg_create_decompress(&jdd->dinfo);
    jdd->dinfo.client_data = jdd;
    jdd->dinfo.mem->max_memory_to_use = kq_jpeg_max_memory;
    return 0;
}

int kq_jpeg_set_defaults(jpeg_compress_data* jcd) {
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    jpeg_set_defaults(&jcd->cinfo);
    return 0;
}

int kq_jpeg_set_colorspace(jpeg_compress_data* jcd, J_COLOR_SPACE space) {
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    jpeg_set_colorspace(&jcd->cinfo, space);
    return 0;
}

int kq_jpeg_set_linear_quality(jpeg_compress_data* jcd, int scale, bool force_baseline) {
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    jpeg_set_linear_quality(&jcd->cinfo, scale, force_baseline ? TRUE : FALSE);
    return 0;
}

int kq_jpeg_set_quality(jpeg_compress_data* jcd, int quality, bool force_baseline) {
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    jpeg_set_quality(&jcd->cinfo, quality, force_baseline ? TRUE : FALSE);
    return 0;
}

int kq_jpeg_start_compress(jpeg_compress_data* jcd, bool write_all_tables) {
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    jpeg_start_compress(&jcd->cinfo, write_all_tables ? TRUE : FALSE);
    return 0;
}

int kq_jpeg_write_scanlines(jpeg_compress_data* jcd, JSAMPARRAY rows, int count) {
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    return static_cast<int>(jpeg_write_scanlines(&jcd->cinfo, rows, static_cast<JDIMENSION>(count)));
}

int kq_jpeg_finish_compress(jpeg_compress_data* jcd) {
    if (setjmp(jcd->exit_jump)) return kq_jpeg_log_error(jcd, common(jcd));
    jpeg_finish_compress(&jcd->cinfo);
    return 0;
}

int kq_jpeg_read_header(jpeg_decompress_data* jdd, bool require_image) {
    if (setjmp(jdd->exit_jump)) return kq_jpeg_log_error(jdd, common(jdd));
    return jpeg_read_header(&jdd->dinfo, require_image ? TRUE : FALSE);
}

int kq_jpeg_start_decompress(jpeg_decompress_data* jdd) {
    if (setjmp(jdd->exit_jump)) return kq_jpeg_log_error(jdd, common(jdd));
    return jpeg_start_decompress(&jdd->dinfo);
}

int kq_jpeg_read_scanlines(jpeg_decompress_data* jdd, JSAMPARRAY rows, int count) {
    if (setjmp(jdd->exit_jump)) return kq_jpeg_log_error(jdd, common(jdd));
    return static_cast<int>(jpeg_read_scanlines(&jdd->dinfo, rows, static_cast<JDIMENSION>(count)));
}

int kq_jpeg_finish_decompress(jpeg_decompress_data* jdd) {
    if (setjmp(jdd->exit_jump)) return kq_jpeg_log_error(jdd, common(jdd));
    return jpeg_finish_decompress(&jdd->dinfo);
}

JQUANT_TBL* kq_jpeg_alloc_quant_table(jpeg_compress_data* jcd) {
    if (setjmp(jcd->exit_jump)) {
        kq_jpeg_log_error(jcd, common(jcd));
        return nullptr;
    }
    return jpeg_alloc_quant_table(common(jcd));
}

JHUFF_TBL* kq_jpeg_alloc_huff_table(jpeg_compress_data* jcd) {
    if (setjmp(jcd->exit_jump)) {
        kq_jpeg_log_error(jcd, common(jcd));
        return nullptr;
    }
    return jpeg_alloc_huff_table(common(jcd));
}

int kq_jpeg_destroy(jpeg_filter_data* jd, j_common_ptr object) {
    if (setjmp(jd->exit_jump)) return kq_jpeg_log_error(jd, object);
    jpeg_destroy(object);
    return 0;
}

}  // namespace corvane
