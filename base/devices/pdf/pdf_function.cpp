// PDF Function objects written from the library's function records: a
// dictionary of the function's parameters, a stream when the function has
// sampled data, an array for an arrayed-output function.  Equal functions
// share one object.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/param/param_print.h"
#include "base/shading/function.h"

namespace corvane {

namespace {

// Equal COS objects are enough: any two functions may share.
int functions_equal(kx_device_pdf*, pdf_resource_t*, pdf_resource_t*) { return 1; }

// The function's sampled data into a COS stream, compressed when larger
// than 30 bytes, with /Filter declared from the chain.
int pdf_function_stream(kx_device_pdf* pdev, cos_stream_t* pcs, const kq_function_info_t* info) {
    stream* ws = cos_write_stream_alloc(pcs, pdev, "pdf_function");
    if (!ws) return_error(kq_error_vmerror);
    stream* save = pdev->output_stream;
    pdev->output_stream = ws;
    psdf_binary_writer writer{};
    int code = psdf_begin_binary(pdev, &writer);
    if (code >= 0 && info->data_size > 30) code = pdf_flate_binary(pdev, &writer);
    if (code >= 0) code = pdf_put_filters(cos_stream_dict(pcs), pdev, writer.strm, &pdf_filter_names);
    std::uint8_t buf[100];
    for (std::uint64_t pos = 0; code >= 0 && pos < info->data_size; pos += sizeof buf) {
        const auto n = static_cast<std::uint32_t>(
            info->data_size - pos < sizeof buf ? info->data_size - pos : sizeof buf);
        const std::uint8_t* ptr = nullptr;
        code = info->DataSource->access(info->DataSource, pos, n, buf, &ptr);
        if (code < 0) break;
        std::uint32_t written = 0;
        if (sputs(writer.strm, ptr ? ptr : buf, n, &written) < 0 || written != n)
            code = kq_note_error(kq_error_ioerror);
    }
    // Closes the filters and the COS write stream below them.
    stream* top = writer.strm ? writer.strm : ws;
    while (top && top != pdev->streams_file.strm) {
        const int close = pdf_close_top_filter(&top);
        if (code >= 0) code = close;
    }
    pdev->output_stream = save;
    return code;
}

}  // namespace

int pdf_function_array(kx_device_pdf* pdev, cos_array_t* pca, const kq_function_info_t* pinfo) {
    for (int i = 0; i < pinfo->num_Functions; ++i) {
        cos_value_t v;
        int code = pdf_function(pdev, pinfo->Functions[i], &v);
        if (code >= 0) code = cos_array_add(pca, &v);
        if (code < 0) return code;
    }
    return 0;
}

int pdf_function(kx_device_pdf* pdev, const kq_function_t* pfn, cos_value_t* pvalue) {
    pdf_resource_t* pres = nullptr;
    int code = pdf_alloc_resource(pdev, rt_function, 0, &pres, -1);
    if (code < 0) return code;
    cos_object_t* pco = pres->object;
    kq_function_info_t info{};
    pfn->head.get_info(pfn, &info);
    if (pfn->head.FunctionType == function_type_ArrayedOutput) {
        code = cos_become(pco, &cos_array_procs);
        if (code >= 0) code = pdf_function_array(pdev, pco, &info);
    } else {
        if (info.DataSource) {
            code = cos_become(pco, &cos_stream_procs);
            if (code >= 0) code = pdf_function_stream(pdev, pco, &info);
        } else {
            code = cos_become(pco, &cos_dict_procs);
        }
        if (code >= 0 && info.Functions) {
            cos_array_t* functions = cos_array_alloc(pdev, "pdf_function(Functions)");
            if (!functions) {
                code = kq_note_error(kq_error_vmerror);
            } else {
                code = pdf_function_array(pdev, functions, &info);
                if (code >= 0) code = cos_dict_put_c_key_object(pco, "/Functions", functions);
                if (code < 0) cos_free(functions, "pdf_function(Functions)");
            }
        }
        if (code >= 0) {
            cos_param_list_writer writer;
            cos_param_list_writer_init(&writer, pco, print_binary_ok);
            code = pfn->head.get_params(pfn, &writer);
        }
    }
    if (code < 0) {
        pdf_forget_resource(pdev, pres, rt_function);
        return code;
    }
    code = pdf_substitute_resource(pdev, &pres, rt_function, functions_equal, false);
    if (code < 0) return code;
    pres->where_used |= pdev->used_mask;
    cos_object_value(pvalue, pres->object);
    return 0;
}

int pdf_write_function(kx_device_pdf* pdev, const kq_function_t* pfn, std::int64_t* pid) {
    cos_value_t value;
    const int code = pdf_function(pdev, pfn, &value);
    if (code < 0) return code;
    *pid = value.contents.object->object_number;
    return 0;
}

int pdf_function_scaled(kx_device_pdf* pdev, const kq_function_t* pfn, const kq_range_t* pranges,
                        cos_value_t* pvalue) {
    if (!pranges) return pdf_function(pdev, pfn, pvalue);
    kq_memory_t* mem = pdev->memory;
    const int n = pfn->params.n;
    auto* ranges = static_cast<kq_range_t*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(sizeof(kq_range_t) * (n > 0 ? n : 1)),
                       "pdf_function_scaled"));
    if (!ranges) return_error(kq_error_vmerror);
    for (int i = 0; i < n; ++i) {
        // Maps [rmin, rmax] onto [0, 1].
        const double rbase = pranges[i].rmin;
        const double rdiff = pranges[i].rmax - rbase;
        ranges[i].rmin = static_cast<float>(-rbase / rdiff);
        ranges[i].rmax = static_cast<float>((1 - rbase) / rdiff);
    }
    kq_function_t* psfn = nullptr;
    int code = pfn->head.make_scaled(pfn, &psfn, ranges, mem);
    if (code >= 0) {
        code = pdf_function(pdev, psfn, pvalue);
        psfn->head.free(psfn, true, mem);
    }
    kq_free_object(mem, ranges, "pdf_function_scaled");
    return code;
}

}  // namespace corvane
