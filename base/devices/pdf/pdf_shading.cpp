// Shading patterns of the PDF writer.  A shading colour becomes a
// PatternType 2 dictionary whose Shading is a dictionary (function-based,
// axial, radial) or a stream of vertex data (the four mesh kinds).  Mesh
// data given as packed bits are copied; data given as arrays of numbers are
// packed here with a fixed layout: 24-bit coordinates over [-16384, 16384),
// 16-bit colour values and 8-bit flags.  Values outside the layout's range
// are held at its ends rather than wrapped.
//
// Where the output level has no shadings, a fill with a shading colour is
// painted into the masked-image converter and written as an image under
// the fill's path as clip.
#include "base/devices/pdf/pdf_shading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_converter.h"
#include "base/devices/pdf/pdf_pattern.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/param/param_print.h"
#include "base/path/path.h"
#include "base/shading/function.h"
#include "base/shading/pattern2.h"
#include "base/shading/shade_reader.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// The fixed layout of re-encoded mesh data.
constexpr double pdf_mesh_coord_min = -16384.0;
constexpr double pdf_mesh_coord_span = 32768.0 - 1.0 / 256;   // the Decode range's width
constexpr int pdf_mesh_coord_bytes = 3;
constexpr int pdf_mesh_color_bytes = 2;
// A record holds at most 16 points and 4 colour sets.
constexpr int pdf_mesh_max_record =
    1 + 16 * 2 * pdf_mesh_coord_bytes + 4 * shading_max_components * pdf_mesh_color_bytes;

const kq_pattern2_instance_t* pdf_pattern2_instance(const kx_device_color* pdc) {
    return static_cast<const kq_pattern2_instance_t*>(pdc->client_color.pattern);
}

// The numbers as one value "[a b ...]": the dictionary keeps one string
// rather than an array object with a string for each number.  A text too
// long for the buffer falls back to the array.
int pdf_put_float_array(cos_dict_t* pcd, const char* key, const float* v, int n) {
    std::uint8_t text[512];
    std::uint32_t size = 0;
    text[size++] = '[';
    char num[pprint_double_max];
    for (int i = 0; i < n; ++i) {
        const int len = pprint_format_double(num, v[i]);
        if (size + 1 + static_cast<std::uint32_t>(len) + 1 > sizeof text)
            return cos_dict_put_c_key_floats(pcd, key, v, static_cast<std::uint32_t>(n));
        if (i > 0) text[size++] = ' ';
        std::memcpy(text + size, num, static_cast<std::size_t>(len));
        size += static_cast<std::uint32_t>(len);
    }
    text[size++] = ']';
    return cos_dict_put_c_key_string(pcd, key, text, size);
}

int cos_dict_put_matrix(cos_dict_t* pcd, const char* key, const kq_matrix& m) {
    const float v[6] = {m.xx, m.xy, m.yx, m.yy, m.tx, m.ty};
    return pdf_put_float_array(pcd, key, v, 6);
}

// What one call of the record writer needs to encode colour values.
struct pdf_mesh_color_coding {
    int num_values;      // colour values per vertex
    bool indexed;        // values are palette indices, written as they are
    double lo[shading_max_components];
    double hi[shading_max_components];
};

// One record: the flag byte (when flag >= 0), the points, the colour sets.
// *pread counts the values read (the flag not included).
int put_float_mesh_data(cos_stream_t* pscs, shade_coord_stream* cs, int flag, int num_pts,
                        int num_colors, const pdf_mesh_color_coding& coding, int* pread) {
    std::uint8_t buf[pdf_mesh_max_record];
    std::uint8_t* p = buf;
    *pread = 0;
    if (flag >= 0) *p++ = static_cast<std::uint8_t>(flag);
    for (int i = 0; i < num_pts; ++i) {
        for (int k = 0; k < 2; ++k) {
            float c;
            const int code = cs->get_decoded(cs, 0, nullptr, &c);
            if (code < 0) return code;
            ++*pread;
            pdf_put_mesh_coord(p, c);
            p += pdf_mesh_coord_bytes;
        }
    }
    for (int i = 0; i < num_colors; ++i) {
        for (int k = 0; k < coding.num_values; ++k) {
            float v;
            const int code = cs->get_decoded(cs, 0, nullptr, &v);
            if (code < 0) return code;
            ++*pread;
            const double e = coding.indexed ? v
                                            : 65535.0 * (v - coding.lo[k]) / (coding.hi[k] - coding.lo[k]);
            put_clamped(p, e, pdf_mesh_color_bytes);
            p += pdf_mesh_color_bytes;
        }
    }
    return cos_stream_add_bytes(pscs, buf, static_cast<std::uint32_t>(p - buf));
}

// The mesh data given as an array of numbers, packed.
int pdf_put_float_mesh(kx_device_pdf* pdev, cos_stream_t* pscs, const kq_shading_t* psh,
                       shade_coord_stream* cs, const kq_range_t* pranges, const cos_value_t* pfn) {
    const auto* params = reinterpret_cast<const kq_shading_mesh_params_t*>(&psh->params);
    const kq_color_space* pcs = params->ColorSpace;
    pdf_mesh_color_coding coding{};
    coding.indexed = !params->Function &&
                     kq_color_space_get_index(pcs) == kq_color_space_index_Indexed;
    coding.num_values = params->Function ? 1 : std::min(kq_color_space_num_components(pcs),
                                                        shading_max_components);
    cos_array_t* decode = cos_array_alloc(pdev, "pdf_put_mesh_shading");
    if (!decode) return_error(kq_error_vmerror);
    int code = 0;
    for (int k = 0; k < 2 && code >= 0; ++k) {
        // The upper end in full: six digits would round it to 16384.
        code = cos_array_add_c_string(decode, "-16384");
        if (code >= 0) code = cos_array_add_c_string(decode, "16383.99609375");
    }
    for (int k = 0; k < coding.num_values && code >= 0; ++k) {
        double lo = 0, hi = 1;
        const bool have_decode = params->Decode && params->num_Decode >= 6 + 2 * k;
        if (coding.indexed) {
            lo = 0;
            hi = 65535;
        } else if (params->Function) {
            // The values go to the Function: the range they are packed in
            // is the one the Decode names, so the Function sees them back
            // unchanged (its Domain when the shading has no Decode).
            if (have_decode) {
                lo = params->Decode[4 + 2 * k];
                hi = params->Decode[5 + 2 * k];
            } else {
                lo = params->Function->params.Domain[0];
                hi = params->Function->params.Domain[1];
            }
        } else {
            if (have_decode) {
                lo = params->Decode[4 + 2 * k];
                hi = params->Decode[5 + 2 * k];
            }
            if (pranges) {
                // A space written in a converted form takes its values
                // normalised from the source range.
                const double r0 = pranges[k].rmin, r1 = pranges[k].rmax;
                coding.lo[k] = r0 + lo * (r1 - r0);
                coding.hi[k] = r0 + hi * (r1 - r0);
                code = cos_array_add_real(decode, 0);
                if (code >= 0) code = cos_array_add_real(decode, 1);
                continue;
            }
        }
        if (!(hi != lo)) hi = lo + 1;   // a degenerate range encodes every value as its low end
        coding.lo[k] = lo;
        coding.hi[k] = hi;
        code = cos_array_add_real(decode, lo);
        if (code >= 0) code = cos_array_add_real(decode, hi);
    }
    if (code >= 0) code = cos_dict_put_c_key_object(pscs, "/Decode", decode);
    if (code < 0) {
        cos_free(decode, "pdf_put_mesh_shading");
        return code;
    }
    if (code >= 0) code = cos_dict_put_c_key_int(pscs, "/BitsPerCoordinate", 24);
    if (code >= 0) code = cos_dict_put_c_key_int(pscs, "/BitsPerComponent", 16);
    if (code >= 0 && pfn) code = cos_dict_put_c_key(pscs, "/Function", pfn);
    if (code < 0) return code;

    const int type = ShadingType(psh);
    int read = 0;
    if (type == shading_type_Lattice_form_Gouraud_triangle) {
        // Vertices until the data end, which may come only between two.
        do {
            code = put_float_mesh_data(pscs, cs, -1, 1, 1, coding, &read);
        } while (code >= 0);
        if (cs->is_eod(cs) && read == 0) code = 0;
        const auto* lp = reinterpret_cast<const kq_shading_LfGt_params_t*>(params);
        const int c2 = cos_dict_put_c_key_int(pscs, "/VerticesPerRow", lp->VerticesPerRow);
        return code < 0 ? code : c2;
    }
    for (;;) {
        const int flag = shade_next_flag(cs, 8);
        if (flag < 0) {
            code = cs->is_eod(cs) ? 0 : kq_error_rangecheck;
            break;
        }
        int num_pts = 1, num_colors = 1;
        if (type == shading_type_Coons_patch) {
            num_pts = flag == 0 ? 12 : 8;
            num_colors = flag == 0 ? 4 : 2;
        } else if (type == shading_type_Tensor_product_patch) {
            num_pts = flag == 0 ? 16 : 12;
            num_colors = flag == 0 ? 4 : 2;
        }
        code = put_float_mesh_data(pscs, cs, flag & 0xff, num_pts, num_colors, coding, &read);
        if (code < 0) break;
    }
    const int c2 = cos_dict_put_c_key_int(pscs, "/BitsPerFlag", 8);
    return code < 0 ? code : c2;
}

}  // namespace

void put_clamped(std::uint8_t* p, double v, int n) {
    const double max = std::ldexp(1.0, 8 * n) - 1;
    double t = std::trunc(v);
    if (!(t >= 0)) t = 0;   // below the range, or not a number
    if (t > max) t = max;
    std::uint64_t u = static_cast<std::uint64_t>(t);
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(u & 0xff);
        u >>= 8;
    }
}

void pdf_put_mesh_coord(std::uint8_t* p, double c) {
    put_clamped(p, (c - pdf_mesh_coord_min) * 16777215.0 / pdf_mesh_coord_span,
                pdf_mesh_coord_bytes);
}

int pdf_put_shading_Function(kx_device_pdf* pdev, const kq_function_t* pfn,
                             const kq_range_t* pranges, cos_value_t* pvalue) {
    return pdf_function_scaled(pdev, pfn, pranges, pvalue);
}

int pdf_put_shading_common(kx_device_pdf*, cos_dict_t* pscd, const kq_shading_t* psh, bool shfill,
                           const cos_value_t* pcs_value) {
    const kq_shading_params_t& params = psh->params;
    int code = cos_dict_put_c_key_int(pscd, "/ShadingType", ShadingType(psh));
    if (code >= 0 && params.AntiAlias) code = cos_dict_put_c_strings(pscd, "/AntiAlias", "true");
    if (code < 0) return code;
    code = cos_dict_put_c_key(pscd, "/ColorSpace", pcs_value);
    if (code < 0) return code;
    if (params.Background && !shfill) {
        const int n = std::min(kq_color_space_num_components(params.ColorSpace),
                               shading_max_components);
        float bg[shading_max_components];
        for (int i = 0; i < n; ++i) bg[i] = params.Background->paint.values[i];
        code = pdf_put_float_array(pscd, "/Background", bg, n);
        if (code < 0) return code;
    }
    if (params.have_BBox) {
        const float box[4] = {static_cast<float>(params.BBox.p.x), static_cast<float>(params.BBox.p.y),
                              static_cast<float>(params.BBox.q.x), static_cast<float>(params.BBox.q.y)};
        code = pdf_put_float_array(pscd, "/BBox", box, 4);
    }
    return code > 0 ? 0 : code;
}

int pdf_put_linear_shading(cos_dict_t* pscd, const float* Coords, int num_coords,
                           const float* Domain, const cos_value_t* pfn, const bool* Extend) {
    int code = pdf_put_float_array(pscd, "/Coords", Coords, num_coords);
    if (code >= 0 && (Domain[0] != 0 || Domain[1] != 1))
        code = pdf_put_float_array(pscd, "/Domain", Domain, 2);
    if (code >= 0 && pfn) code = cos_dict_put_c_key(pscd, "/Function", pfn);
    if (code >= 0 && (Extend[0] || Extend[1])) {
        // The dictionary keeps the text it is given: a constant.
        static const char* const extend[4] = {"[false false]", "[true false]", "[false true]",
                                              "[true true]"};
        code = cos_dict_put_c_strings(pscd, "/Extend", extend[(Extend[0] ? 1 : 0) + (Extend[1] ? 2 : 0)]);
    }
    return code;
}

int pdf_put_mesh_shading(kx_device_pdf* pdev, cos_stream_t* pscs, const kq_shading_t* psh,
                         const kq_imager_state* pis, const kq_range_t* pranges,
                         const cos_value_t* pfn) {
    const auto* params = reinterpret_cast<const kq_shading_mesh_params_t*>(&psh->params);
    const int type = ShadingType(psh);
    shade_coord_stream cs;
    // The reader's own coordinate transformation is not used: coordinates
    // are read as the numbers the shading holds.
    shade_next_init(&cs, params, pis);
    if (data_source_is_array(&params->DataSource))
        return pdf_put_float_mesh(pdev, pscs, psh, &cs, pranges, pfn);
    // Packed data: copied with the keys that describe them.
    int code = 0;
    if (params->Decode)
        code = pdf_put_float_array(pscs, "/Decode", params->Decode, params->num_Decode);
    if (code >= 0) {
        const kq_data_source_t& ds = params->DataSource;
        if (data_source_is_stream(&ds))
            code = cos_stream_add_stream_contents(pscs, ds.data.strm);
        else
            code = cos_stream_add_bytes(pscs, ds.data.str.data, ds.data.str.size);
    }
    if (code >= 0) code = cos_dict_put_c_key_int(pscs, "/BitsPerCoordinate", params->BitsPerCoordinate);
    if (code >= 0) code = cos_dict_put_c_key_int(pscs, "/BitsPerComponent", params->BitsPerComponent);
    if (code >= 0 && pfn) code = cos_dict_put_c_key(pscs, "/Function", pfn);
    if (code < 0) return code;
    if (type == shading_type_Lattice_form_Gouraud_triangle)
        return cos_dict_put_c_key_int(
            pscs, "/VerticesPerRow",
            reinterpret_cast<const kq_shading_LfGt_params_t*>(params)->VerticesPerRow);
    // Kinds 4, 6 and 7 keep BitsPerFlag at the same place of their records.
    return cos_dict_put_c_key_int(
        pscs, "/BitsPerFlag", reinterpret_cast<const kq_shading_FfGt_params_t*>(params)->BitsPerFlag);
}

int pdf_put_pattern2(kx_device_pdf* pdev, const kx_device_color* pdc,
                     const psdf_set_color_commands_t* ppscc, pdf_resource_t** ppres) {
    const kq_pattern2_instance_t* pinst = pdf_pattern2_instance(pdc);
    const kq_shading_t* psh = pinst->pattern_template.Shading;
    const int type = ShadingType(psh);
    if (type < shading_type_Function_based || type > shading_type_Tensor_product_patch)
        return_error(kq_error_rangecheck);
    cos_value_t v;
    int code = pdf_cs_Pattern_colored(pdev, &v);
    if (code < 0) return code;
    // The objects the shading refers to come first: records are released
    // newest first, and a dictionary must not outlive what it points to.
    cos_value_t cs_value, fn_value;
    const kq_range_t* pranges = nullptr;
    code = pdf_color_space_named(pdev, &cs_value, &pranges, psh->params.ColorSpace,
                                 &pdf_color_space_names, false, nullptr, 0);
    if (code < 0) return code;
    const kq_function_t* pfn = nullptr;
    switch (type) {
    case shading_type_Function_based:
        pfn = reinterpret_cast<const kq_shading_Fb_params_t*>(&psh->params)->Function;
        break;
    case shading_type_Axial:
        pfn = reinterpret_cast<const kq_shading_A_params_t*>(&psh->params)->Function;
        break;
    case shading_type_Radial:
        pfn = reinterpret_cast<const kq_shading_R_params_t*>(&psh->params)->Function;
        break;
    default:
        pfn = reinterpret_cast<const kq_shading_mesh_params_t*>(&psh->params)->Function;
        break;
    }
    if (pfn) {
        code = pdf_put_shading_Function(pdev, pfn, pranges, &fn_value);
        if (code < 0) return code;
    }
    const cos_value_t* pfv = pfn ? &fn_value : nullptr;
    // Object numbers are taken once the shading is whole: a number taken
    // for an object never written would break the cross-reference table.
    pdf_resource_t* psres = nullptr;
    code = pdf_alloc_resource(pdev, rt_shading, 0, &psres, -1);
    if (code < 0) return code;
    cos_object_t* psco = psres->object;
    const bool mesh = type >= shading_type_Free_form_Gouraud_triangle;
    code = cos_become(psco, mesh ? &cos_stream_procs : &cos_dict_procs);
    if (code >= 0) code = pdf_put_shading_common(pdev, psco, psh, pinst->shfill, &cs_value);
    if (code >= 0) {
        switch (type) {
        case shading_type_Function_based: {
            const auto* p = reinterpret_cast<const kq_shading_Fb_params_t*>(&psh->params);
            code = pdf_put_float_array(psco, "/Domain", p->Domain, 4);
            if (code >= 0 && pfv) code = cos_dict_put_c_key(psco, "/Function", pfv);
            if (code >= 0) code = cos_dict_put_matrix(psco, "/Matrix", p->Matrix);
            break;
        }
        case shading_type_Axial: {
            const auto* p = reinterpret_cast<const kq_shading_A_params_t*>(&psh->params);
            code = pdf_put_linear_shading(psco, p->Coords, 4, p->Domain, pfv, p->Extend);
            break;
        }
        case shading_type_Radial: {
            const auto* p = reinterpret_cast<const kq_shading_R_params_t*>(&psh->params);
            code = pdf_put_linear_shading(psco, p->Coords, 6, p->Domain, pfv, p->Extend);
            break;
        }
        default:
            code = pdf_put_mesh_shading(pdev, psco, psh, pinst->saved, pranges, pfv);
            break;
        }
    }
    if (code < 0) {
        // Nothing of a shading whose data failed reaches the output: no
        // half-written geometry, no pattern referring to it.
        pdf_cancel_resource(pdev, psres, rt_shading);
        pdf_forget_resource(pdev, psres, rt_shading);
        return code;
    }
    pdf_reserve_object_id(pdev, psres, 0);
    psres->where_used |= pdev->used_mask;
    pdf_resource_t* pres = nullptr;
    code = pdf_alloc_resource(pdev, rt_pattern, 0, &pres, 0);
    if (code < 0) return code;
    static_cast<pdf_pattern_t*>(pres)->of_shading = true;
    cos_object_t* pco = pres->object;
    kq_matrix m = pinst->saved ? static_cast<kq_matrix>(pinst->saved->ctm)
                               : kq_matrix{1, 0, 0, 1, 0, 0};
    pdf_pattern_matrix_to_points(pdev, &m);
    code = cos_become(pco, &cos_dict_procs);
    if (code >= 0) code = cos_dict_put_c_key_int(pco, "/PatternType", 2);
    if (code >= 0) code = cos_dict_put_c_key_object(pco, "/Shading", psco);
    if (code >= 0) code = cos_dict_put_matrix(pco, "/Matrix", m);
    if (code < 0) return code;
    pres->where_used |= pdev->used_mask;
    *ppres = pres;
    code = cos_value_write(&v, pdev);
    if (code < 0) return code;
    pprints1(pdev->output_stream, " %s", ppscc->setcolorspace);
    return 0;
}

namespace {

bool pdf_written_and_unused(const pdf_resource_t* pres) {
    return pres->object && pres->object->written_flag && pres->where_used == 0 && !pres->named &&
           !pres->global;
}

int pdf_is_dead_shading_pattern(kx_device_pdf*, pdf_resource_t* pres) {
    return static_cast<const pdf_pattern_t*>(pres)->of_shading && pdf_written_and_unused(pres);
}

// A shading is referred to only by the pattern made with it: the patterns
// go first, and a shading whose pattern is kept is used where the pattern
// is, so it is kept too.
int pdf_is_dead_shading(kx_device_pdf*, pdf_resource_t* pres) { return pdf_written_and_unused(pres); }

}  // namespace

void pdf_drop_written_shadings(kx_device_pdf* pdev) {
    pdf_drop_resources(pdev, rt_pattern, pdf_is_dead_shading_pattern);
    pdf_drop_resources(pdev, rt_shading, pdf_is_dead_shading);
}

int pdf_fill_path_with_shading_image(kx_device_pdf* pdev, const kq_imager_state*,
                                     path* ppath, const kx_fill_params*,
                                     const kx_device_color* pdcolor, const clip_path* pcpath,
                                     const kq_fixed_rect* clip_box) {
    const kq_pattern2_instance_t* pinst = pdf_pattern2_instance(pdcolor);
    kq_state* saved = pinst->saved;
    kq_state* pgs = kq_state_copy(saved, saved->memory);
    if (!pgs) return_error(kq_error_vmerror);
    // The shading reports the areas it paints as paths, which clip the
    // image; one that may paint a point twice reports areas that overlap,
    // so the pixels it paints are recorded in a mask instead.
    const bool need_mask = kx_dc_pattern2_can_overlap(pdcolor);
    kq_fixed_rect box{{0, 0}, {0, 0}};
    int code = 0;
    if (!kx_path_is_void(ppath)) code = kx_path_bbox(ppath, &box);
    if (code >= 0 && pcpath) {
        box.p.x = std::max(box.p.x, clip_box->p.x);
        box.p.y = std::max(box.p.y, clip_box->p.y);
        box.q.x = std::min(box.q.x, clip_box->q.x);
        box.q.y = std::min(box.q.y, clip_box->q.y);
    }
    kq_fixed_rect sbox;
    if (code >= 0) {
        code = kx_dc_pattern2_get_bbox(pdcolor, &sbox);
        if (code > 0) {
            box.p.x = std::max(box.p.x, sbox.p.x);
            box.p.y = std::max(box.p.y, sbox.p.y);
            box.q.x = std::min(box.q.x, sbox.q.x);
            box.q.y = std::min(box.q.y, sbox.q.y);
        }
    }
    if (code < 0 || box.p.x >= box.q.x || box.p.y >= box.q.y) {
        kq_state_free(pgs);
        return code < 0 ? code : 0;
    }
    int x = box.p.x >> 8, y = box.p.y >> 8;
    int w = ((box.q.x + 128) >> 8) - x, h = ((box.q.y + 128) >> 8) - y;
    if (w <= 0 || h <= 0) {
        kq_state_free(pgs);
        return 0;
    }
    // A raster above MaxShadingBitmapSize is made at a power-of-two
    // fraction of the resolution.
    kq_matrix m{1, 0, 0, 1, 0, 0};
    const double ratio = static_cast<double>(w) * h * pdev->color_info.num_components /
                         static_cast<double>(std::max<std::int64_t>(pdev->MaxShadingBitmapSize, 1));
    if (ratio > 1) {
        const int c = static_cast<int>(std::ceil(std::sqrt(ratio)));
        int k = 0;
        while ((2 << k) <= c) ++k;   // floor(log2(c))
        const int s = 1 << k;
        int sx = s, sy = s;
        if (ratio > static_cast<double>(s) * s) {
            sy = 2 * s;
            sx = static_cast<double>(s) * 2 * s >= ratio ? s : 2 * s;
        }
        w = static_cast<int>(std::floor(0.5 + static_cast<double>(w) / sx));
        h = static_cast<int>(std::floor(0.5 + static_cast<double>(h) / sy));
        if (w <= 0) w = 1;
        if (h <= 0) h = 1;
        kq_make_scaling(sx, sy, &m);
        kq_matrix ctm = static_cast<kq_matrix>(pgs->ctm), down, scaled;
        kq_make_scaling(1.0 / sx, 1.0 / sy, &down);
        kq_matrix_multiply(&ctm, &down, &scaled);
        code = kq_setmatrix(pgs, &scaled);
        x = (box.p.x / sx) >> 8;
        y = (box.p.y / sy) >> 8;
    }
    // The raster sits at (x, y) of the reduced grid: the image is drawn
    // there through the matrix.
    m.tx = static_cast<float>(x * m.xx);
    m.ty = static_cast<float>(y * m.yy);
    pdf_lcvd_t cvd_storage;
    pdf_lcvd_t* cvd = &cvd_storage;
    bool set_up = false;
    if (code >= 0) {
        code = pdf_setup_masked_image_converter(pdev, pdev->memory, &m, &cvd, need_mask, x, y, w, h,
                                                false);
        set_up = code >= 0;
    }
    stream* s = pdev->output_stream;
    stream_puts(s, "q\n");
    bool inner = false;   // the image's own level is open
    if (set_up) {
        cvd->path_offset = kq_point{static_cast<double>(x), static_cast<double>(y)};
        cvd->has_background = kx_dc_pattern2_has_background(pdcolor);
        // The raster's colour profile is set before the shading is filled:
        // the fill links the shading's space to it to know where colour
        // may be interpolated, and without it would fill pixel by pixel.
        if (pgs->icc_manager) code = kqicc_ensure_device_profile(pgs->icc_manager, &cvd->mdev);
        if (code >= 0 && !kx_path_is_void(ppath)) {
            code = kdev_vector_dopath(pdev, ppath, kx_path_type_clip, nullptr);
            if (code >= 0) stream_puts(s, "W n\n");
        }
        if (code >= 0) {
            pdf_put_matrix(pdev, nullptr, &m, "cm q\n");
            inner = true;
            cvd->write_matrix = false;
            code = kq_shading_do_fill_rectangle(pinst->pattern_template.Shading, nullptr,
                                                &cvd->mdev, pgs, !pinst->shfill);
        }
        if (code >= 0) code = pdf_dump_converted_image(pdev, cvd);
    }
    // Every level opened here is closed, whatever failed.
    stream_puts(s, inner ? "Q Q\n" : "Q\n");
    if (set_up) pdf_remove_masked_image_converter(pdev, cvd, need_mask);
    kq_state_free(pgs);
    return code;
}

}  // namespace corvane
