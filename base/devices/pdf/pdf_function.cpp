// PDF Function objects written from the library's function records: a
// dictionary of the function's parameters, a stream when the function has
// sampled data, an array for an arrayed-output function.  Equal functions
// share one object.
//
// A function with neither sample data nor sub-functions is first looked up
// by its parameters: shadings each bring a function record of their own,
// most of them equal to one written before, and finding that one by the
// bytes of its parameters costs far less than building its object to
// compare it.
#include <cstring>
#include <type_traits>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/param/param_list.h"
#include "base/param/param_print.h"
#include "base/shading/function.h"

namespace corvane {

namespace {

// Equal COS objects are enough: any two functions may share.
int functions_equal(kx_device_pdf*, pdf_resource_t*, pdf_resource_t*) { return 1; }

// The longest parameter key a function is looked up by.
constexpr std::uint32_t pdf_function_key_max = 256;

// Every Function resource: with the key of its parameters when it was made
// from a function that has no sample data and no sub-functions, and its rid
// a hash of that key (never 0); otherwise key_size 0 and rid 0.
struct pdf_function_resource_t : pdf_resource_t {
    std::uint32_t key_size;
    std::uint8_t key[pdf_function_key_max];
};
static_assert(std::is_trivially_copyable_v<pdf_function_resource_t>);
const kq_struct_type_t st_pdf_function_resource =
    kq_make_struct_type<pdf_function_resource_t>("pdf_function_resource_t");

// A parameter list that records what get_params hands it as bytes: each
// key, the value's type and the value's own bytes (the bits of numbers, not
// their text, so two values that differ anywhere give different keys).
struct pdf_function_key_list : kq_param_list {
    std::uint8_t* key;
    std::uint32_t size;
    bool full;   // something did not fit: the function is not looked up
};

void pdf_key_append(pdf_function_key_list* kl, const void* data, std::uint64_t n) {
    if (kl->full || n > pdf_function_key_max - kl->size) {
        kl->full = true;
        return;
    }
    if (n) std::memcpy(kl->key + kl->size, data, static_cast<std::size_t>(n));
    kl->size += static_cast<std::uint32_t>(n);
}

void pdf_key_append_sized(pdf_function_key_list* kl, const void* data, std::uint32_t count,
                          std::uint32_t esize) {
    pdf_key_append(kl, &count, sizeof count);
    pdf_key_append(kl, data, std::uint64_t{count} * esize);
}

int pdf_function_key_put(kq_param_list* plist, const char* key, kq_param_typed_value* pvalue) {
    auto* kl = static_cast<pdf_function_key_list*>(plist);
    pdf_key_append(kl, key, std::strlen(key) + 1);
    const std::uint8_t type = static_cast<std::uint8_t>(pvalue->type);
    pdf_key_append(kl, &type, 1);
    const kq_param_value& v = pvalue->value;
    switch (pvalue->type) {
    case kq_param_type_null: break;
    case kq_param_type_bool: pdf_key_append(kl, &v.b, sizeof v.b); break;
    case kq_param_type_int: pdf_key_append(kl, &v.i, sizeof v.i); break;
    case kq_param_type_long: pdf_key_append(kl, &v.l, sizeof v.l); break;
    case kq_param_type_float: pdf_key_append(kl, &v.f, sizeof v.f); break;
    case kq_param_type_string:
    case kq_param_type_name: pdf_key_append_sized(kl, v.s.data, v.s.size, 1); break;
    case kq_param_type_int_array: pdf_key_append_sized(kl, v.ia.data, v.ia.size, sizeof(int)); break;
    case kq_param_type_float_array: pdf_key_append_sized(kl, v.fa.data, v.fa.size, sizeof(float)); break;
    case kq_param_type_string_array:
    case kq_param_type_name_array:
        pdf_key_append(kl, &v.sa.size, sizeof v.sa.size);
        for (std::uint32_t i = 0; i < v.sa.size; ++i)
            pdf_key_append_sized(kl, v.sa.data[i].data, v.sa.data[i].size, 1);
        break;
    default: kl->full = true; break;   // collections: not looked up
    }
    return 0;
}

const kq_param_list_procs pdf_function_key_procs = {
    pdf_function_key_put,         // xmit_typed
    nullptr,                      // begin_xmit_collection
    nullptr,                      // end_xmit_collection
    nullptr,                      // next_key
    kq_param_request_default,     // request
    kq_param_requested_default,   // requested
    nullptr,                      // get_policy
    nullptr,                      // signal_error
    nullptr,                      // commit
};

// The function's kind and parameters as bytes, or 0 when they do not fit.
std::uint32_t pdf_function_key(const kq_function_t* pfn, std::uint8_t* key) {
    pdf_function_key_list kl;
    kq_param_list_init(&kl, &pdf_function_key_procs, nullptr);
    kl.key = key;
    kl.size = 0;
    kl.full = false;
    // The kind first: the parameters alone may not tell two kinds apart.
    const int type = pfn->head.FunctionType;
    pdf_key_append(&kl, &type, sizeof type);
    const int code = pfn->head.get_params(pfn, &kl);
    return code < 0 || kl.full ? 0 : kl.size;
}

std::uint64_t pdf_function_key_hash(const std::uint8_t* key, std::uint32_t size) {
    std::uint64_t h = 0xcbf29ce484222325ull;   // FNV-1a
    for (std::uint32_t i = 0; i < size; ++i) h = (h ^ key[i]) * 0x100000001b3ull;
    return h ? h : 1;
}

// The live Function resource made from the same parameters, or none.
pdf_function_resource_t* pdf_find_function(kx_device_pdf* pdev, std::uint64_t rid, const std::uint8_t* key,
                                           std::uint32_t size) {
    for (pdf_resource_t* pres = *pdf_resource_chain(pdev, rt_function, rid); pres; pres = pres->next) {
        if (pres->rid != rid || !pres->object) continue;
        auto* pfres = static_cast<pdf_function_resource_t*>(pres);
        if (pfres->key_size == size && std::memcmp(pfres->key, key, size) == 0) return pfres;
    }
    return nullptr;
}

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
    kq_function_info_t info{};
    pfn->head.get_info(pfn, &info);
    std::uint8_t key[pdf_function_key_max];
    std::uint32_t key_size = 0;
    std::uint64_t rid = 0;
    if (!info.DataSource && !info.Functions && pfn->head.FunctionType != function_type_ArrayedOutput) {
        key_size = pdf_function_key(pfn, key);
        if (key_size) {
            rid = pdf_function_key_hash(key, key_size);
            if (pdf_function_resource_t* found = pdf_find_function(pdev, rid, key, key_size)) {
                found->where_used |= pdev->used_mask;
                cos_object_value(pvalue, found->object);
                return 0;
            }
        }
    }
    pdf_resource_t* pres = nullptr;
    int code = pdf_alloc_aside(pdev, pdf_resource_chain(pdev, rt_function, rid), &st_pdf_function_resource,
                               &pres, -1);
    if (code < 0) return code;
    pres->rid = rid;
    auto* pfres = static_cast<pdf_function_resource_t*>(pres);
    pfres->key_size = key_size;
    if (key_size) std::memcpy(pfres->key, key, key_size);
    cos_object_t* pco = pres->object;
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
