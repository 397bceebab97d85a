// Colour spaces of the PDF writer (see pdf_colorspace.h).
//
// A space that is not written as a bare name becomes a ColorSpace resource
// whose array object is written to the asides at once.  Lookups go first by
// the graphics-library id of the space, then by its serialised bytes (two
// distinct space records with the same content share one object), and only
// then is a new array built by kind.
#include "base/devices/pdf/pdf_colorspace.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/color/cie.h"
#include "base/color/cspace_devn.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/stream/filter_pstring.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// Releases what a colour-space resource owns besides its array: the kept ranges and the serialised
// key. An empty key was allocated with one byte, so the size passed back is 1 when serialized_size
// is 0. Both pointers are cleared after the release, and either may be null, as they are for the
// Pattern spaces made by pdf_pattern_space.
void pdf_color_space_finalize(kq_memory_t* mem, void* object) {
    auto* pres = static_cast<pdf_color_space_t*>(object);
    if (pres->ranges) {
        kq_free_object(mem, pres->ranges, "pdf_color_space");
        pres->ranges = nullptr;
    }
    if (pres->serialized) {
        kq_free_string(mem, pres->serialized, pres->serialized_size ? pres->serialized_size : 1,
                       "pdf_color_space");
        pres->serialized = nullptr;
    }
}

}  // namespace

// Ties the finalizer to the type, so that freeing a resource of this type also frees its ranges
// and key.
const kq_struct_type_t st_pdf_color_space =
    kq_make_struct_type<pdf_color_space_t>("pdf_color_space_t", pdf_color_space_finalize);

const pdf_color_space_names_t pdf_color_space_names = {
    "/DeviceCMYK",   // DeviceCMYK
    "/DeviceGray",   // DeviceGray
    "/DeviceRGB",    // DeviceRGB
    "/Indexed",      // Indexed
};
// The abbreviated names that PDF allows inside inline images. The fields must stay in the same
// order as in the full table above, since both are initialised by position.
const pdf_color_space_names_t pdf_color_space_names_short = {
    "/CMYK",   // DeviceCMYK
    "/G",      // DeviceGray
    "/RGB",    // DeviceRGB
    "/I",      // Indexed
};

namespace {

// The Pattern colour spaces by component count of the device (0: coloured).
const char* const pcs_names[5] = {
    "[/Pattern]",
    "[/Pattern /DeviceGray]",
    "",
    "[/Pattern /DeviceRGB]",
    "[/Pattern /DeviceCMYK]",
};

// The kind of a space: its type index, except that an ICC space carrying a
// default profile counts as the space that profile stands for.  An ICC
// space whose profile stands for one of the PostScript CIE kinds stays an
// ICC space: it has no CIE parameters to write.
int pdf_cspace_kind(const kq_color_space* pcs) {
    // Callers switch on this result and not on the raw type index, so a profile standing for
    // DeviceRGB takes the DeviceRGB path throughout. An ICC space without a profile keeps its ICC
    // index.
    int index = kq_color_space_get_index(pcs);
    if (index == kq_color_space_index_ICC && pcs->icc_profile) {
        const int dflt = kqicc_get_default_type(pcs->icc_profile);
        if (dflt == kq_color_space_index_DeviceGray || dflt == kq_color_space_index_DeviceRGB ||
            dflt == kq_color_space_index_DeviceCMYK)
            index = dflt;
    }
    return index;
}

// Null means that the kind has no bare device name and needs an array. The caller picks full or
// abbreviated names through pcsn.
const char* pdf_device_space_name(int kind, const pdf_color_space_names_t* pcsn) {
    switch (kind) {
    case kq_color_space_index_DeviceGray: return pcsn->DeviceGray;
    case kq_color_space_index_DeviceRGB: return pcsn->DeviceRGB;
    case kq_color_space_index_DeviceCMYK: return pcsn->DeviceCMYK;
    default: return nullptr;
    }
}

// Appends a value; a numbered object goes in as its "N 0 R" reference.
// Resources are freed type by type (and at page end when memory is tight),
// so an array must not hold another resource's object: releasing the
// array would read an object freed before it.
int pdf_cs_array_add(cos_array_t* pca, const cos_value_t* pvalue) {
    // Object number 12, for example, goes in as the text "12 0 R". An object whose number is not
    // positive cannot be referred to that way, so it is added as the value itself.
    if (pvalue->kind == COS_VALUE_OBJECT && pvalue->contents.object->object_number > 0) {
        char ref[32];
        const int n = std::snprintf(ref, sizeof ref, "%ld 0 R",
                                    static_cast<long>(pvalue->contents.object->object_number));
        cos_value_t v;
        return cos_array_add(pca, cos_string_value(&v, reinterpret_cast<const std::uint8_t*>(ref),
                                                   static_cast<std::uint32_t>(n)));
    }
    return cos_array_add(pca, pvalue);
}

// ---- Indexed ---------------------------------------------------------------------------------

int pdf_indexed_color_space(kx_device_pdf* pdev, cos_value_t* pvalue, const kq_color_space* pcs,
                            cos_array_t* pca) {
    // Builds [/Indexed base hival lookup]. The palette is first reduced to one byte per base
    // component, then collapsed if it is an RGB palette of grays, then escaped into a string. The
    // base space is written through pdf_color_space_named, so it may itself become a separate
    // resource. Both buffers belong to this function until the table is handed to the array, and
    // the error paths before that must release them.
    const kq_indexed_params* pip = &pcs->params.indexed;
    const kq_color_space* base_space = pcs->base_space;
    if (!base_space) return_error(kq_error_rangecheck);
    // hival is the highest valid index, so 255 gives the largest accepted palette, 256 entries.
    const int num_entries = pip->hival + 1;
    int num_comps = kq_color_space_num_components(base_space);
    if (num_entries > 256 || num_entries < 1 || num_comps < 1 ||
        num_comps > kq_client_color_max_components)
        return_error(kq_error_rangecheck);
    // Below 1.3 a reader takes no Indexed space over a special base.
    if (pdev->CompatibilityLevel < 1.3 && !pdev->ForOPDFRead) {
        switch (kq_color_space_get_index(base_space)) {
        case kq_color_space_index_DeviceN:
        case kq_color_space_index_Separation:
        case kq_color_space_index_Indexed:
        case kq_color_space_index_Pattern:
            return_error(kq_error_rangecheck);
        default:
            break;
        }
    }
    kq_memory_t* mem = pdev->memory;
    // The worst case is a four-character octal escape for every palette byte, plus the two
    // parentheses. For 256 RGB entries that is 4 * 256 * 3 + 2 = 3074 bytes, for a palette of 768.
    const auto table_size = static_cast<std::uint32_t>(4 * num_entries * num_comps + 2);
    const auto palette_size = static_cast<std::uint32_t>(num_entries * num_comps);
    std::uint8_t* table = kq_alloc_string(mem, table_size, "pdf_color_space(table)");
    std::uint8_t* palette = kq_alloc_string(mem, palette_size, "pdf_color_space(palette)");
    if (!table || !palette) {
        if (table) kq_free_string(mem, table, table_size, "pdf_color_space(table)");
        if (palette) kq_free_string(mem, palette, palette_size, "pdf_color_space(palette)");
        return_error(kq_error_vmerror);
    }
    int code = 0;
    if (pip->use_proc) {
        // Each base component's range: the extremes clamped by the base space.
        kq_client_color cmin{}, cmax{};
        // Values far outside any usable range are passed through the base space's own restriction.
        // What comes back is the lowest and highest value it accepts for each component, which the
        // scaling below needs.
        for (int j = 0; j < num_comps; ++j) {
            cmin.paint.values[j] = -9223372036854775808.0f;
            cmax.paint.values[j] = 9223372036854775808.0f;
        }
        kq_color_space_restrict_color(&cmin, base_space);
        kq_color_space_restrict_color(&cmax, base_space);
        for (int i = 0; i < num_entries && code >= 0; ++i) {
            kq_client_color cc{};
            code = kq_cspace_indexed_lookup(pcs, i, &cc);
            for (int j = 0; code >= 0 && j < num_comps; ++j) {
                const double rmin = cmin.paint.values[j], rmax = cmax.paint.values[j];
                // Maps the component's range onto 0 to 255 and cuts off the fraction. With a range
                // of -100 to 100, the value 0 gives 100 * 255 / 200 = 127.5, stored as 127.
                // Results outside the byte range are clamped before the cast.
                const double v = (cc.paint.values[j] - rmin) * 255 / (rmax - rmin);
                palette[i * num_comps + j] =
                    v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v);
            }
        }
    } else if (pip->lookup.table && pip->table_size >= palette_size) {
        // A table longer than needed is accepted and its tail ignored; a shorter one falls to the
        // rangecheck below, which keeps this copy within the source.
        std::memcpy(palette, pip->lookup.table, palette_size);
    } else {
        code = kq_note_error(kq_error_rangecheck);
    }
    if (code < 0) {
        kq_free_string(mem, table, table_size, "pdf_color_space(table)");
        kq_free_string(mem, palette, palette_size, "pdf_color_space(palette)");
        return code;
    }
    // An RGB palette of grays is written over DeviceGray, one byte an entry.
    kq_color_space* gray_space = nullptr;
    std::uint32_t used_palette = palette_size;
    if (kq_color_space_get_index(base_space) == kq_color_space_index_DeviceRGB) {
        bool all_gray = true;
        for (int i = 0; i < num_entries && all_gray; ++i) {
            const std::uint8_t* e = palette + 3 * i;
            all_gray = e[0] == e[1] && e[1] == e[2];
        }
        if (all_gray) {
            // Compacting in place works because entry i is read from 3 * i, which is never below
            // i, so no entry is overwritten before it has been read. The buffer keeps its
            // allocated size: it is still freed with palette_size, while used_palette tells the
            // encoder how much of it counts.
            for (int i = 0; i < num_entries; ++i) palette[i] = palette[3 * i];
            used_palette = static_cast<std::uint32_t>(num_entries);
            // This reference is held only until the base space has been written below, and must be
            // dropped on the failure path as well.
            code = pdf_cspace_init_Device(mem, &gray_space, 1);
            if (code < 0) {
                kq_free_string(mem, table, table_size, "pdf_color_space(table)");
                kq_free_string(mem, palette, palette_size, "pdf_color_space(palette)");
                return code;
            }
            base_space = gray_space;
        }
    }
    // The lookup string: "(", the palette with string escapes, ")".
    table[0] = '(';
    stream_state st;
    s_init_state(&st, &s_PSSE_template, nullptr);
    // Stream cursors point at the byte before the next one to read or write. Starting the writer
    // at table itself therefore keeps the opening parenthesis in table[0] and puts the first
    // output byte in table[1].
    stream_cursor_read r{palette - 1, palette + used_palette - 1};
    stream_cursor_write w{table, table + table_size - 1};
    const int status = s_PSSE_process(&st, &r, &w, true);
    // The cursor ends on the last byte written, hence the + 1. Three palette bytes that need no
    // escape give "(", three bytes and ")": the cursor stops at table + 4 and the length is 5.
    const auto table_used = static_cast<std::uint32_t>(w.ptr - table + 1);
    kq_free_string(mem, palette, palette_size, "pdf_color_space(palette)");
    if (status != 0) code = kq_note_error(kq_error_unregistered);
    // Cutting the string to its used length matters for ownership too: from here on it is freed
    // with table_used, whereas the failure path just below still frees it with table_size.
    std::uint8_t* shrunk = code >= 0 ? kq_resize_string(mem, table, table_size, table_used,
                                                        "pdf_color_space(table)")
                                     : nullptr;
    if (code >= 0 && !shrunk) code = kq_note_error(kq_error_vmerror);
    if (code < 0) {
        kq_free_string(mem, table, table_size, "pdf_color_space(table)");
        if (gray_space) rc_decrement_cs(gray_space, "pdf_color_space");
        return code;
    }
    table = shrunk;
    // The base is resolved before anything is added to the array, so an unsupported base fails
    // with the array still empty. The gray reference can be dropped right after, whatever the
    // result.
    code = pdf_color_space_named(pdev, pvalue, nullptr, base_space, &pdf_color_space_names, false,
                                 nullptr, 0);
    if (gray_space) rc_decrement_cs(gray_space, "pdf_color_space");
    if (code >= 0) code = cos_array_add_c_string(pca, pdf_color_space_names.Indexed);
    if (code >= 0) code = pdf_cs_array_add(pca, pvalue);
    if (code >= 0) code = cos_array_add_int(pca, pip->hival);
    cos_value_t tvalue;
    cos_string_value(&tvalue, table, table_used);
    // On success the array takes over the table without copying it. If this or an earlier addition
    // failed, the table is still owned here and is freed on the next line.
    if (code >= 0) code = cos_array_add_no_copy(pca, &tvalue);
    if (code < 0) kq_free_string(mem, table, table_used, "pdf_color_space(table)");
    return code;
}

// ---- CIE-based spaces --------------------------------------------------------------------------

bool cie_vector3_is_zero(const kq_vector3& v) { return v.u == 0 && v.v == 0 && v.w == 0; }

// CalRGB, Lab, or the conversion to an ICC-based space.
int pdf_cie_abc_color_space(kx_device_pdf* pdev, cos_array_t* pca, const kq_color_space* pcs,
                            const kq_range** pprange) {
    // Tries the forms from the most specific to the most general. CalRGB needs a pipeline that
    // reduces to one curve per component and one matrix, Lab needs the exact matrix and sampled
    // curves of that space, and the rest is converted to a profile. pprange is filled only through
    // the conversion.
    const kq_cie_abc* pabc = kq_cie_abc_params(pcs);
    if (!pabc) return_error(kq_error_rangecheck);
    const kq_cie_common* pciec = &pabc->common;
    kq_memory_t* mem = pdev->memory;
    const bool lmn_identity = pciec->caches.DecodeLMN[0].params.is_identity &&
                              pciec->caches.DecodeLMN[1].params.is_identity &&
                              pciec->caches.DecodeLMN[2].params.is_identity;
    const bool abc_identity = pabc->caches.DecodeABC.caches[0].floats.params.is_identity &&
                              pabc->caches.DecodeABC.caches[1].floats.params.is_identity &&
                              pabc->caches.DecodeABC.caches[2].floats.params.is_identity;
    // Records which decode stage holds the remaining curves: 2 for DecodeABC, 1 for DecodeLMN, 0
    // when the pipeline does not collapse to a single step. pmat is the one matrix that is left.
    // If DecodeLMN and MatrixABC are identities, for example, only DecodeABC followed by MatrixLMN
    // has any effect, which gives 2 and MatrixLMN.
    int one_step = 0;
    const kq_matrix3* pmat = nullptr;
    if (lmn_identity && pabc->MatrixABC.is_identity) {
        one_step = 2;
        pmat = &pciec->MatrixLMN;
    } else if (lmn_identity && pciec->MatrixLMN.is_identity) {
        one_step = 2;
        pmat = &pabc->MatrixABC;
    } else if (abc_identity && pabc->MatrixABC.is_identity) {
        one_step = 1;
        pmat = &pciec->MatrixLMN;
    }
    // CalRGB: one exponential curve per component and one matrix.
    float expts[3] = {1, 1, 1};
    // CalRGB components run from 0 to 1 in PDF, so another input range rules the form out even
    // when the curves fit.
    bool cal = cie_ranges_are_0_1(pabc->RangeABC.ranges, 3) && one_step != 0;
    for (int i = 0; cal && i < 3; ++i) {
        cal = one_step == 1
                  ? cie_scalar_cache_is_exponential(&pciec->caches.DecodeLMN[i], &expts[i])
                  : cie_vector_cache_is_exponential(&pabc->caches.DecodeABC.caches[i], &expts[i]);
    }
    if (cal) {
        // The dictionary belongs to this function until pdf_finish_cie_space has added it to the
        // array as its last step. Any failure up to then leaves it to be freed here.
        cos_dict_t* pcd = cos_dict_alloc(pdev, "pdf_color_space(dict)");
        if (!pcd) return_error(kq_error_vmerror);
        int code = cos_array_add_c_string(pca, "/CalRGB");
        // Gamma, and Matrix below, are left out when they equal the PDF defaults: exponents of 1
        // and the identity matrix.
        if (code >= 0 && !(expts[0] == 1 && expts[1] == 1 && expts[2] == 1)) {
            code = cos_dict_put_c_key_floats(pcd, "/Gamma", expts, 3);
        }
        if (code >= 0 && !pmat->is_identity) {
            cos_array_t* pcma = cos_array_alloc(pdev, "pdf_color_space(Matrix)");
            if (!pcma) {
                code = kq_note_error(kq_error_vmerror);
            } else {
                // The nine numbers go out vector by vector, cu, cv, cw, which is the X, Y, Z
                // triple of each component in turn as CalRGB expects.
                code = cos_array_add_vector3(pcma, &pmat->cu);
                if (code >= 0) code = cos_array_add_vector3(pcma, &pmat->cv);
                if (code >= 0) code = cos_array_add_vector3(pcma, &pmat->cw);
                if (code >= 0) code = cos_dict_put_c_key_object(pcd, "/Matrix", pcma);
                if (code < 0) cos_free(pcma, "pdf_color_space(Matrix)");
            }
        }
        if (code >= 0) code = pdf_finish_cie_space(pca, pcd, pciec);
        if (code < 0) cos_free(pcd, "pdf_color_space(dict)");
        return code;
    }
    // Lab: MatrixABC [1 1 1 1 0 0 0 0 -1], identity MatrixLMN, and the
    // decode procedures of the L*a*b* definition, sample by sample.
    const kq_matrix3& mabc = pabc->MatrixABC;
    bool lab = mabc.cu.u == 1 && mabc.cu.v == 1 && mabc.cu.w == 1 && mabc.cv.u == 1 &&
               mabc.cv.v == 0 && mabc.cv.w == 0 && mabc.cw.u == 0 && mabc.cw.v == 0 &&
               mabc.cw.w == -1 && pciec->MatrixLMN.is_identity;
    const kx_cie_vector_cache* dc = pabc->caches.DecodeABC.caches;
    for (int i = 0; lab && i < kx_cie_cache_size; ++i) {
        const double t = static_cast<double>(i) / (kx_cie_cache_size - 1);
        // The input of sample i over each cache's own domain (a domain that
        // holds 0 is shifted so that 0 is a sample).
        double in[3];
        for (int k = 0; k < 3; ++k) {
            const cie_cache_params& cp = dc[k].floats.params;
            // Turns a sample index back into the input it was taken at. With base -100 and factor
            // 2.555, index 511 stands for -100 + 511 / 2.555 = 100. A zero factor would divide by
            // zero, so its input is taken as 0.
            in[k] = cp.factor != 0 ? cp.base + i / cp.factor : 0;
        }
        // The cached vectors are compared after MatrixABC has been applied: the first two
        // components are read from u and the third from w, negated by the matrix's -1. An L* of
        // 100 must give 116 / 116 = 1, and a b* of 100 must give -0.5. One sample off by 0.001 or
        // more rejects Lab.
        if (std::fabs(dc[0].vecs[i].u - (in[0] + 16) / 116) >= 0.001 ||
            std::fabs(dc[1].vecs[i].u - in[1] / 500) >= 0.001 ||
            std::fabs(dc[2].vecs[i].w - (-in[2] / 200)) >= 0.001) {
            lab = false;
            break;
        }
        // The inverse of the L*a*b* lightness curve, cubic from 6/29 upward and linear below. The
        // two pieces meet at the joint: (6/29)^3 is about 0.00886, and so is (2/29) * 108 / 841.
        const double f = t >= 6.0 / 29 ? t * t * t : (t - 4.0 / 29) * 108 / 841;
        const float white[3] = {pciec->WhitePoint.u, pciec->WhitePoint.v, pciec->WhitePoint.w};
        for (int k = 0; k < 3 && lab; ++k) {
            if (std::fabs(pciec->caches.DecodeLMN[k].values[i] - f * white[k]) >= 0.001)
                lab = false;
        }
    }
    if (lab) {
        cos_dict_t* pcd = cos_dict_alloc(pdev, "pdf_color_space(dict)");
        if (!pcd) return_error(kq_error_vmerror);
        int code = pdf_put_lab_color_space(pca, pcd, pabc->RangeABC.ranges);
        if (code >= 0) code = pdf_finish_cie_space(pca, pcd, pciec);
        if (code < 0) cos_free(pcd, "pdf_color_space(dict)");
        return code;
    }
    (void)mem;
    // Nothing has been added to the array on this path, so the conversion starts from an empty
    // one. one_step and pmat go along to tell it whether the pipeline was found to be a single
    // step.
    return pdf_convert_cie_space(pdev, pca, pcs, "RGB ", pciec, pabc->RangeABC.ranges,
                                 one_step, pmat, pprange);
}

// CalGray, or the conversion to an ICC-based space.
int pdf_cie_a_color_space(kx_device_pdf* pdev, cos_array_t* pca, const kq_color_space* pcs,
                          const kq_range** pprange) {
    // Writes CalGray when the space is a single power curve over the white point, and otherwise
    // converts it to a profile. The curve may sit in either decode stage, provided the other one
    // is an identity.
    const kq_cie_a* pcie = kq_cie_a_params(pcs);
    if (!pcie) return_error(kq_error_rangecheck);
    const kq_cie_common* pciec = &pcie->common;
    float expt = 1;
    bool cal = pciec->MatrixLMN.is_identity && cie_ranges_are_0_1(&pcie->RangeA, 1) &&
               pcie->MatrixA.u == 1 && pcie->MatrixA.v == 1 && pcie->MatrixA.w == 1;
    if (cal) {
        float e[3];
        // With the curve in DecodeLMN, the three exponents must be identical, because CalGray has
        // room for just one Gamma.
        if (pcie->caches.DecodeA.floats.params.is_identity &&
            cie_scalar_cache_is_exponential(&pciec->caches.DecodeLMN[0], &e[0]) &&
            cie_scalar_cache_is_exponential(&pciec->caches.DecodeLMN[1], &e[1]) &&
            cie_scalar_cache_is_exponential(&pciec->caches.DecodeLMN[2], &e[2]) && e[0] == e[1] &&
            e[1] == e[2]) {
            expt = e[0];
        } else if (pciec->caches.DecodeLMN[0].params.is_identity &&
                   pciec->caches.DecodeLMN[1].params.is_identity &&
                   pciec->caches.DecodeLMN[2].params.is_identity &&
                   cie_vector_cache_is_exponential(&pcie->caches.DecodeA, &expt)) {
        } else {
            cal = false;
        }
    }
    if (!cal) {
        return pdf_convert_cie_space(pdev, pca, pcs, "GRAY", pciec, &pcie->RangeA, 0, nullptr,
                                     pprange);
    }
    cos_dict_t* pcd = cos_dict_alloc(pdev, "pdf_color_space(dict)");
    if (!pcd) return_error(kq_error_vmerror);
    int code = cos_array_add_c_string(pca, "/CalGray");
    // A Gamma of 1 is the PDF default and is left out.
    if (code >= 0 && expt != 1) code = cos_dict_put_c_key_real(pcd, "/Gamma", expt);
    if (code >= 0) code = pdf_finish_cie_space(pca, pcd, pciec);
    if (code < 0) cos_free(pcd, "pdf_color_space(dict)");
    return code;
}

// ---- Separation and DeviceN -----------------------------------------------------------------------

int pdf_colorant_name(kx_device_pdf* pdev, kq_callback_get_colorname_string get_name,
                      kq_separation_name name, cos_value_t* pvalue) {
    // Asks the space's callback for the colorant's text and turns it into a PDF name value. The
    // callers release that value or hand it to an array; on failure there is nothing for them to
    // release.
    if (!get_name) return_error(kq_error_rangecheck);
    const std::uint8_t* str = nullptr;
    std::uint32_t len = 0;
    const int code = get_name(pdev->memory, name, &str, &len);
    if (code < 0) return code;
    return pdf_string_to_cos_name(pdev, str, len, pvalue);
}

// The /Colorants attributes of a DeviceN space, shared with an equal one
// made before; its object into *pvalue.
int pdf_devicen_attributes(kx_device_pdf* pdev, const kq_color_space* pcs,
                           const pdf_color_space_names_t* pcsn, cos_value_t* pvalue) {
    // Builds a dictionary whose Colorants entry maps each colorant name to the colour space
    // describing it. The spaces are resolved through pdf_color_space_named, so they can be written
    // as objects of their own while this dictionary is still being filled.
    const kq_device_n_params* pdnp = &pcs->params.device_n;
    pdf_resource_t* pres = nullptr;
    int code = pdf_alloc_resource(pdev, rt_other, 0, &pres, -1);
    if (code < 0) return code;
    code = cos_become(pres->object, &cos_dict_procs);
    cos_dict_t* colorants = nullptr;
    if (code >= 0) {
        colorants = cos_dict_alloc(pdev, "pdf_color_space(DeviceN)");
        if (!colorants) code = kq_note_error(kq_error_vmerror);
    }
    if (code >= 0) {
        // Once this succeeds the colorants dictionary belongs to the resource's object. Later
        // errors then release it by forgetting the resource and must not free it separately.
        code = cos_dict_put_c_key_object(pres->object, "/Colorants", colorants);
        if (code < 0) cos_free(colorants, "pdf_color_space(DeviceN)");
    }
    for (const kq_device_n_attributes* a = pdnp->colorants; a && code >= 0; a = a->next) {
        cos_value_t key, v;
        // The key is obtained afresh for each colorant and freed at the end of the same pass, also
        // when the space or the insertion failed. The break covers the one case where no key was
        // made.
        code = pdf_colorant_name(pdev, pdnp->get_colorname_string, a->colorant_name, &key);
        if (code < 0) break;
        code = a->cspace ? pdf_color_space_named(pdev, &v, nullptr, a->cspace, pcsn, false, nullptr, 0)
                         : kq_note_error(kq_error_rangecheck);
        char ref[32];
        if (code >= 0 && v.kind == COS_VALUE_OBJECT && v.contents.object->object_number > 0) {
            // A reference, not the object: see pdf_cs_array_add.
            const int n = std::snprintf(ref, sizeof ref, "%ld 0 R",
                                        static_cast<long>(v.contents.object->object_number));
            cos_string_value(&v, reinterpret_cast<const std::uint8_t*>(ref),
                             static_cast<std::uint32_t>(n));
        }
        if (code >= 0) code = cos_dict_put(colorants, key.contents.chars.data, key.contents.chars.size, &v);
        cos_value_free(&key, pdev->memory, "pdf_color_space(DeviceN)");
    }
    if (code < 0) {
        pdf_forget_resource(pdev, pres, rt_other);
        return code;
    }
    // Written at once: resources of this type are not written at close.
    code = pdf_substitute_resource(pdev, &pres, rt_other, nullptr, true);
    if (code < 0) return code;
    pres->where_used |= pdev->used_mask;
    cos_object_value(pvalue, pres->object);
    return 0;
}

// Builds the list of colorant names and the optional attributes, then leaves the array itself to
// pdf_separation_color_space. It refuses the space when DeviceN is not to be preserved, when the
// output is below PDF 1.3, or when there is no tint function.
int pdf_devicen_color_space(kx_device_pdf* pdev, cos_array_t* pca, const kq_color_space* pcs,
                            const pdf_color_space_names_t* pcsn) {
    const kq_device_n_params* pdnp = &pcs->params.device_n;
    const kq_function_t* pfn = kq_cspace_get_devn_function(pcs);
    if (!pdev->PreserveDeviceN || pdev->CompatibilityLevel < 1.3 || !pfn)
        return_error(kq_error_rangecheck);
    cos_array_t* psna = cos_array_alloc(pdev, "pdf_color_space(DeviceN)");
    if (!psna) return_error(kq_error_vmerror);
    int code = 0;
    for (std::uint32_t i = 0; i < pdnp->num_components && code >= 0; ++i) {
        cos_value_t v;
        code = pdf_colorant_name(pdev, pdnp->get_colorname_string, pdnp->names[i], &v);
        if (code < 0) break;
        // The name's storage passes to the array on success; on failure it is still owned here and
        // must be released.
        code = cos_array_add_no_copy(psna, &v);
        if (code < 0) cos_value_free(&v, pdev->memory, "pdf_color_space(DeviceN)");
    }
    cos_value_t attrs;
    bool have_attrs = false;
    if (code >= 0 && pdnp->colorants) {
        code = pdf_devicen_attributes(pdev, pcs, pcsn, &attrs);
        have_attrs = code >= 0;
    }
    // The last point at which the names array is freed here. The call below takes it over,
    // including on its own failures, so freeing it afterwards would release it twice.
    if (code < 0) {
        cos_free(psna, "pdf_color_space(DeviceN)");
        return code;
    }
    cos_value_t names;
    cos_object_value(&names, psna);
    return pdf_separation_color_space(pdev, pca, "/DeviceN", &names, pcs->base_space, pfn,
                                      &pdf_color_space_names, have_attrs ? &attrs : nullptr);
}

// Unlike the names array of DeviceN, the single name is a plain value that
// pdf_separation_color_space does not release. It is freed here after the call, whether that
// succeeded or not.
int pdf_separation_only_color_space(kx_device_pdf* pdev, cos_array_t* pca,
                                    const kq_color_space* pcs) {
    const kq_separation_params* psp = &pcs->params.separation;
    const kq_function_t* pfn = kq_cspace_get_sepr_function(pcs);
    if (!pdev->PreserveSeparation || !pfn) return_error(kq_error_rangecheck);
    cos_value_t name;
    int code = pdf_colorant_name(pdev, psp->get_colorname_string, psp->sep_name, &name);
    if (code < 0) return code;
    code = pdf_separation_color_space(pdev, pca, "/Separation", &name, pcs->base_space, pfn,
                                      &pdf_color_space_names, nullptr);
    cos_value_free(&name, pdev->memory, "pdf_color_space(Separation)");
    return code;
}

// ---- Resources ---------------------------------------------------------------------------------

// The colour-space resource whose serialised source equals the bytes.
pdf_color_space_t* pdf_find_cspace_resource(kx_device_pdf* pdev, const std::uint8_t* data,
                                            std::uint32_t size) {
    // Walks each hash chain of the colour-space resources. Entries without an object or without a
    // key are passed over, so the fixed Pattern spaces are not matched by content. The size is
    // compared first, which keeps memcmp within the stored key.
    for (pdf_resource_t* head : pdev->resources[rt_color_space]) {
        for (pdf_resource_t* p = head; p; p = p->next) {
            auto* ppcs = static_cast<pdf_color_space_t*>(p);
            if (p->object && ppcs->serialized && ppcs->serialized_size == size &&
                std::memcmp(ppcs->serialized, data, size) == 0)
                return ppcs;
        }
    }
    return nullptr;
}

// The new array by kind; -15 for what the output cannot hold.
// *pranges receives the ranges of a Pattern's base space, *pcie_ranges the
// input ranges of a CIE space converted with scaled inputs.
int pdf_build_cspace_array(kx_device_pdf* pdev, cos_value_t* pvalue, const kq_range_t** pranges,
                           const kq_range** pcie_ranges, const kq_color_space* pcs,
                           const pdf_color_space_names_t* pcsn, int kind, cos_array_t* pca) {
    // Dispatches on the kind worked out by pdf_cspace_kind. The array stays the caller's: after an
    // error it may be partly filled, and pdf_color_space_named then frees it with what it holds.
    switch (kind) {
    case kq_color_space_index_DeviceN:
        return pdf_devicen_color_space(pdev, pca, pcs, pcsn);
    case kq_color_space_index_Separation:
        return pdf_separation_only_color_space(pdev, pca, pcs);
    case kq_color_space_index_CIEDEFG: {
        const kq_cie_defg* p = kq_cie_defg_params(pcs);
        if (!p) return_error(kq_error_rangecheck);
        return pdf_convert_cie_space(pdev, pca, pcs, "CMYK", &p->common, p->RangeDEFG.ranges,
                                     0, nullptr, pcie_ranges);
    }
    case kq_color_space_index_CIEDEF: {
        const kq_cie_def* p = kq_cie_def_params(pcs);
        if (!p) return_error(kq_error_rangecheck);
        return pdf_convert_cie_space(pdev, pca, pcs, "RGB ", &p->common, p->RangeDEF.ranges,
                                     0, nullptr, pcie_ranges);
    }
    case kq_color_space_index_CIEABC:
        return pdf_cie_abc_color_space(pdev, pca, pcs, pcie_ranges);
    case kq_color_space_index_CIEA:
        return pdf_cie_a_color_space(pdev, pca, pcs, pcie_ranges);
    case kq_color_space_index_Indexed:
        return pdf_indexed_color_space(pdev, pvalue, pcs, pca);
    case kq_color_space_index_Pattern: {
        // The base space comes first because it may fail; "/Pattern" is added only once there is a
        // base to follow it. The base's value passes through pvalue, which the caller sets again
        // to the finished space.
        const int code = pdf_color_space_named(pdev, pvalue, pranges, pcs->base_space,
                                               &pdf_color_space_names, false, nullptr, 0);
        if (code < 0) return code;
        const int c = cos_array_add_c_string(pca, "/Pattern");
        return c < 0 ? c : pdf_cs_array_add(pca, pvalue);
    }
    case kq_color_space_index_ICC:
        return pdf_iccbased_color_space(pdev, pvalue, pcs, pca);
    default:
        return_error(kq_error_rangecheck);
    }
}

}  // namespace

// ---- The colour-space value -------------------------------------------------------------------

int pdf_color_space_named(kx_device_pdf* pdev, cos_value_t* pvalue, const kq_range_t** ppranges,
                          const kq_color_space* pcs, const pdf_color_space_names_t* pcsn,
                          bool by_name, const std::uint8_t* res_name, int name_length) {
    // Turns a colour space into a value usable in the output: a bare name, or the object of a
    // ColorSpace resource. It calls itself for the base, alternate and colorant spaces of compound
    // kinds, so nested resources are completed before the one that refers to them. *ppranges is
    // cleared first and set only when the chosen resource has kept ranges.
    if (!pcs) return_error(kq_error_rangecheck);
    const int kind = pdf_cspace_kind(pcs);
    if (ppranges) *ppranges = nullptr;
    // This return comes before any resource work, so a device space leaves no entry in the
    // resource dictionary. An ICC space whose profile stands for a device space is also written as
    // that bare name.
    if (const char* name = pdf_device_space_name(kind, pcsn)) {
        cos_c_string_value(pvalue, name);
        return 0;
    }
    if (kind == kq_color_space_index_Pattern && !pcs->params.pattern.has_base_space) {
        cos_c_string_value(pvalue, "/Pattern");
        return 0;
    }
    if (kind == kq_color_space_index_ICC &&
        (!pcs->icc_profile || pdev->CompatibilityLevel < 1.3)) {
        // Only the include call passes a resource name, and it does not use the value, so pvalue
        // is left unset here.
        if (res_name) return 0;
        // Without usable ICC support the alternate space stands in. If there is none, the
        // component count picks the device name: 1 gray, 3 RGB, 4 CMYK. Any other count goes on to
        // the code below.
        if (pcs->base_space)
            return pdf_color_space_named(pdev, pvalue, ppranges, pcs->base_space, pcsn, by_name,
                                         nullptr, 0);
        const int n = kq_color_space_num_components(pcs);
        const char* name = n == 1   ? pcsn->DeviceGray
                           : n == 3 ? pcsn->DeviceRGB
                           : n == 4 ? pcsn->DeviceCMYK
                                    : nullptr;
        if (name) {
            cos_c_string_value(pvalue, name);
            return 0;
        }
    }
    // What the conversion strategy lets through.
    switch (pdev->params.ColorConversionStrategy) {
    case ccs_CMYK:
        if (kind != kq_color_space_index_DeviceGray && kind != kq_color_space_index_DeviceCMYK &&
            kind != kq_color_space_index_Pattern)
            return_error(kq_error_rangecheck);
        break;
    case ccs_sRGB:
        if (kind != kq_color_space_index_DeviceGray && kind != kq_color_space_index_DeviceRGB &&
            kind != kq_color_space_index_Pattern)
            return_error(kq_error_rangecheck);
        break;
    case ccs_Gray:
        if (kind != kq_color_space_index_DeviceGray && kind != kq_color_space_index_Pattern)
            return_error(kq_error_rangecheck);
        break;
    default:
        break;
    }
    kq_memory_t* mem = pdev->memory;
    pdf_color_space_t* ppcs = nullptr;
    std::uint8_t* heap_bytes = nullptr;
    std::uint32_t size = 0;
    std::uint8_t local[100];
    // An id of 0 identifies no particular space, so such a space is looked up by content alone.
    if (pcs->id != 0)
        ppcs = static_cast<pdf_color_space_t*>(
            pdf_find_resource_by_kq_id(pdev, rt_color_space, pcs->id));
    if (ppcs && !ppcs->object) ppcs = nullptr;
    if (!ppcs) {
        // The serialised space is the key of a search by content.
        stream s;
        s_init(&s, mem);
        // The first pass only counts bytes and the second writes them into a buffer of exactly
        // that size. The count is limited to 0x7fffffff so that it fits the 32-bit sizes used from
        // here on.
        swrite_position_only(&s);
        int code = pcs->type->serialize(pcs, &s);
        if (code < 0) return_error(kq_error_unregistered);
        const std::int64_t counted = stell(&s);
        if (counted < 0 || counted > 0x7fffffff) return_error(kq_error_unregistered);
        size = static_cast<std::uint32_t>(counted);
        std::uint8_t* bytes = local;
        // Keys of up to 100 bytes stay on the stack, so a lookup that finds an existing resource
        // needs no allocation for them. A key of 101 bytes is the first to go to the heap.
        if (size > sizeof local) {
            heap_bytes = kq_alloc_string(mem, size, "pdf_color_space");
            if (!heap_bytes) return_error(kq_error_vmerror);
            bytes = heap_bytes;
        }
        s_init(&s, mem);
        swrite_string(&s, bytes, size ? size : 1);
        code = pcs->type->serialize(pcs, &s);
        // Both passes must agree on the length; otherwise the buffer would hold a truncated key or
        // one with an unwritten tail, and comparing by it would be meaningless.
        if (code < 0 || stell(&s) != counted) {
            if (heap_bytes) kq_free_string(mem, heap_bytes, size, "pdf_color_space");
            return_error(kq_error_unregistered);
        }
        ppcs = pdf_find_cspace_resource(pdev, bytes, size);
        if (ppcs) {
            if (heap_bytes) kq_free_string(mem, heap_bytes, size, "pdf_color_space");
        } else {
            cos_array_t* pca = cos_array_alloc(pdev, "pdf_color_space");
            if (!pca) {
                if (heap_bytes) kq_free_string(mem, heap_bytes, size, "pdf_color_space");
                return_error(kq_error_vmerror);
            }
            const kq_range_t* ranges = nullptr;
            const kq_range* cie_ranges = nullptr;
            // The array is built before its resource is allocated. A space that cannot be written
            // therefore leaves no half-made entry for a later lookup by id or content to find.
            code = pdf_build_cspace_array(pdev, pvalue, &ranges, &cie_ranges, pcs, pcsn, kind, pca);
            // The resource keeps its own copy of the bytes and of the ranges.
            std::uint8_t* kept = heap_bytes;
            if (code >= 0 && !kept) {
                kept = kq_alloc_string(mem, size ? size : 1, "pdf_color_space");
                if (!kept) code = kq_note_error(kq_error_vmerror);
                else if (size) std::memcpy(kept, local, size);
            }
            const int ncomps = kq_color_space_num_components(pcs);
            kq_range_t* kept_ranges = nullptr;
            if (code >= 0 && (ranges || cie_ranges) && ncomps > 0) {
                // The ranges found during the build belong to the base space or to the CIE
                // parameters, so they are copied to live as long as the resource. A Pattern's base
                // ranges take precedence over CIE input ranges.
                kept_ranges = static_cast<kq_range_t*>(kq_alloc_byte_array(
                    mem, static_cast<std::uint32_t>(ncomps), sizeof(kq_range_t), "pdf_color_space"));
                if (!kept_ranges) {
                    code = kq_note_error(kq_error_vmerror);
                } else {
                    for (int i = 0; i < ncomps; ++i) {
                        kept_ranges[i] = ranges ? kq_range_t{ranges[i].rmin, ranges[i].rmax}
                                                : kq_range_t{cie_ranges[i].rmin, cie_ranges[i].rmax};
                    }
                }
            }
            pdf_resource_t* pres = nullptr;
            if (code >= 0) code = pdf_alloc_resource(pdev, rt_color_space, pcs->id, &pres, -1);
            // Up to this point nothing has been attached to a resource, so the array, key and
            // ranges are released one by one. Once they are attached below, they belong to the
            // resource.
            if (code < 0) {
                cos_free(pca, "pdf_color_space");
                if (kept) kq_free_string(mem, kept, size ? size : 1, "pdf_color_space");
                if (kept_ranges) kq_free_object(mem, kept_ranges, "pdf_color_space");
                return code;
            }
            pdf_reserve_object_id(pdev, pres, 0);
            if (res_name && name_length > 0) {
                // At most 23 characters of the requested name are kept, plus the terminating zero;
                // a name of 30 characters loses its last 7.
                const int n = name_length < 23 ? name_length : 23;
                std::memcpy(pres->rname, res_name, static_cast<std::size_t>(n));
                pres->rname[n] = 0;
            }
            ppcs = static_cast<pdf_color_space_t*>(pres);
            ppcs->serialized = kept;
            ppcs->serialized_size = size;
            ppcs->ranges = kept_ranges;
            // The array takes over the object number reserved for the placeholder before the
            // placeholder is freed. References made by number then reach the array, which becomes
            // the resource's object and points back to it.
            pca->object_number = pres->object->object_number;
            cos_free(pres->object, "pdf_color_space");
            pres->object = pca;
            pca->resource = pres;
            code = cos_write_object(pca, pdev, rt_color_space);
            if (code < 0) return code;
        }
    }
    // This also serves resources found by id or content, which is why the ranges are stored with
    // the resource and not merely returned by the build.
    if (ppranges && ppcs->ranges) *ppranges = ppcs->ranges;
    // By name gives the resource's name, as content stream operators need; otherwise the value is
    // the object, for use inside other objects.
    if (by_name) {
        cos_resource_value(pvalue, ppcs->object);
    } else {
        cos_object_value(pvalue, ppcs->object);
    }
    // The last steps apply to found and new resources alike: mark the space as used in the current
    // context, and enter it in the resource dictionary of the stream being written.
    ppcs->where_used |= pdev->used_mask;
    const int code = pdf_add_resource(pdev, pdev->substream_resources, "/ColorSpace", ppcs);
    return code < 0 ? code : 0;
}

// ---- Separation and DeviceN arrays -----------------------------------------------------------

void pdf_SepRGB_ConvertToCMYK(const float* in, float* out) {
    // Takes out as much black as the brightest component allows. For (0.8, 0.4, 0.2), k is 1 - 0.8
    // = 0.2 and the result is (0, 0.4, 0.6, 0.2). Pure black gives k = 1 with no other ink. Inputs
    // are expected between 0 and 1, as nothing is clamped.
    const float r = in[0], g = in[1], b = in[2];
    float k = r > g ? r : g;
    if (b > k) k = b;
    k = 1 - k;
    out[0] = 1 - r - k;
    out[1] = 1 - g - k;
    out[2] = 1 - b - k;
    out[3] = k;
}

void pdf_SepCMYK_ConvertToRGB(const float* in, float* out) {
    // Adds black to each ink and inverts the sum, clamping at 0 where it passes full coverage.
    // (0.2, 0.5, 0, 0.6) gives (0.2, 0, 0.4): the green sum is 1.1 and is cut off.
    const float c = in[0], m = in[1], y = in[2], k = in[3];
    out[0] = c + k > 1 ? 0 : 1 - (c + k);
    out[1] = m + k > 1 ? 0 : 1 - (m + k);
    out[2] = y + k > 1 ? 0 : 1 - (y + k);
}

int pdf_make_base_space_function(kx_device_pdf* pdev, kq_function_t** pfn, int ncomp,
                                 const float* data_low, const float* data_high) {
    // Makes a one-input function that runs in a straight line from data_low at 0 to data_high at
    // 1, with each output limited to 0 to 1. On success the four arrays belong to the function and
    // go with it in pdf_delete_base_space_function.
    kq_memory_t* mem = pdev->memory;
    *pfn = nullptr;
    if (ncomp < 1) return_error(kq_error_rangecheck);
    const auto n = static_cast<std::uint32_t>(ncomp);
    auto* domain = static_cast<float*>(kq_alloc_byte_array(mem, 2, sizeof(float), "pdf_make_function(Domain)"));
    auto* range = static_cast<float*>(kq_alloc_byte_array(mem, 2 * n, sizeof(float), "pdf_make_function(Range)"));
    auto* c0 = static_cast<float*>(kq_alloc_byte_array(mem, n, sizeof(float), "pdf_make_function(C0)"));
    auto* c1 = static_cast<float*>(kq_alloc_byte_array(mem, n, sizeof(float), "pdf_make_function(C1)"));
    int code = 0;
    // A single check covers the four allocations, so the cleanup below tests each pointer before
    // freeing it.
    if (!domain || !range || !c0 || !c1) {
        code = kq_note_error(kq_error_vmerror);
    } else {
        domain[0] = 0;
        domain[1] = 1;
        for (int i = 0; i < ncomp; ++i) {
            range[2 * i] = 0;
            range[2 * i + 1] = 1;
            c0[i] = data_low[i];
            c1[i] = data_high[i];
        }
        kq_function_ElIn_params_t params{};
        params.m = 1;
        params.Domain = domain;
        params.n = ncomp;
        params.Range = range;
        params.C0 = c0;
        params.C1 = c1;
        // The exponent of the interpolation; 1 makes it linear. From 0.2 to 0.6, an input of 0.5
        // gives 0.2 + 0.5 * 0.4 = 0.4.
        params.N = 1;
        code = kq_function_ElIn_init(pfn, &params, mem);
    }
    if (code < 0) {
        if (c1) kq_free_object(mem, c1, "pdf_make_function(C1)");
        if (c0) kq_free_object(mem, c0, "pdf_make_function(C0)");
        if (range) kq_free_object(mem, range, "pdf_make_function(Range)");
        if (domain) kq_free_object(mem, domain, "pdf_make_function(Domain)");
    }
    return code;
}

int pdf_delete_base_space_function(kx_device_pdf* pdev, kq_function_t* pfn) {
    // Passing true frees the parameter arrays along with the function. A null function is
    // accepted, and the result is always 0.
    if (pfn) pfn->head.free(pfn, true, pdev->memory);
    return 0;
}

namespace {

// [kind, names,] alternate name, function (, attributes) with the tint
// transform's values at 0 and 1 converted into the other process space; the
// kind and names are in the array already.
int pdf_separation_substitute(kx_device_pdf* pdev, cos_array_t* pca, const kq_function_t* pfn,
                              const char* alt_name, int alt_comps,
                              void (*convert)(const float*, float*), const cos_value_t* pvattrs) {
    // Evaluates the tint transform at its two ends, converts both colours and joins them with a
    // new linear function. If the ends are white (1, 1, 1) and red (1, 0, 0), the CMYK ends are
    // (0, 0, 0, 0) and (0, 1, 1, 0), so half tint gives (0, 0.5, 0.5, 0). Any curvature of the
    // original between the ends is not carried over.
    float in[kq_client_color_max_components];
    float out0[kq_client_color_max_components] = {};
    float out1[kq_client_color_max_components] = {};
    float low[4], high[4];
    const int m = pfn->params.m < kq_client_color_max_components ? pfn->params.m
                                                                  : kq_client_color_max_components;
    // Every input at the same tint: 0, then 1.
    for (int i = 0; i < m; ++i) in[i] = 0;
    int code = kq_function_evaluate(pfn, in, out0);
    for (int i = 0; i < m; ++i) in[i] = 1;
    if (code >= 0) code = kq_function_evaluate(pfn, in, out1);
    if (code < 0) return code;
    convert(out0, low);
    convert(out1, high);
    kq_function_t* new_pfn = nullptr;
    code = pdf_make_base_space_function(pdev, &new_pfn, alt_comps, low, high);
    if (code < 0) return code;
    code = cos_array_add_c_string(pca, alt_name);
    cos_value_t v;
    // The new function is written out here and deleted below on success and failure alike. The
    // returns above come before it exists, so they have nothing to delete.
    if (code >= 0) code = pdf_function_scaled(pdev, new_pfn, nullptr, &v);
    if (code >= 0) code = pdf_cs_array_add(pca, &v);
    if (code >= 0 && pvattrs) code = pdf_cs_array_add(pca, pvattrs);
    pdf_delete_base_space_function(pdev, new_pfn);
    return code;
}

}  // namespace

int pdf_separation_color_space(kx_device_pdf* pdev, cos_array_t* pca, const char* csname,
                               const cos_value_t* psnames, const kq_color_space* alt_space,
                               const kq_function_t* pfn, const pdf_color_space_names_t* pcsn,
                               const cos_value_t* pvattrs) {
    // The names first: an object handed over belongs to the array from here.
    int code = cos_array_add_c_string(pca, csname);
    if (code >= 0) {
        // A name value stays the caller's in every case. A names object is released here if it
        // could not be added; afterwards it lives and dies with pca, also when a later step fails.
        code = cos_array_add(pca, psnames);
        if (code < 0 && psnames->kind == COS_VALUE_OBJECT)
            cos_value_free(psnames, pdev->memory, "pdf_separation_color_space");
    } else if (psnames->kind == COS_VALUE_OBJECT) {
        cos_value_free(psnames, pdev->memory, "pdf_separation_color_space");
    }
    if (code < 0) return code;
    if (!alt_space || !pfn) return_error(kq_error_rangecheck);
    // Uses the kind, not the type index, so an ICC alternate standing for RGB or CMYK is replaced
    // in the same cases as the device space.
    const int alt_kind = pdf_cspace_kind(alt_space);
    const bool pdfa_cmyk = pdev->PDFA && pdev->process_color_model == 2;
    const bool pdfa_rgb = pdev->PDFA && pdev->process_color_model == 1;
    // The alternate must suit the output's process colours: an RGB one is replaced under PDF/X or
    // in CMYK PDF/A, and a CMYK one in RGB PDF/A. Other alternates are written as they are.
    if (alt_kind == kq_color_space_index_DeviceRGB && (pdev->PDFX || pdfa_cmyk)) {
        return pdf_separation_substitute(pdev, pca, pfn, pcsn->DeviceCMYK, 4,
                                         pdf_SepRGB_ConvertToCMYK, pvattrs);
    }
    if (alt_kind == kq_color_space_index_DeviceCMYK && pdfa_rgb) {
        return pdf_separation_substitute(pdev, pca, pfn, pcsn->DeviceRGB, 3,
                                         pdf_SepCMYK_ConvertToRGB, pvattrs);
    }
    cos_value_t v;
    const kq_range_t* ranges = nullptr;
    // The alternate's ranges must be known before the function is written, because the function's
    // outputs are scaled by them; ranges stays null when the alternate has none. The order of
    // additions is fixed by PDF: alternate, function, then attributes.
    code = pdf_color_space_named(pdev, &v, &ranges, alt_space, pcsn, false, nullptr, 0);
    if (code >= 0) code = pdf_cs_array_add(pca, &v);
    if (code >= 0) code = pdf_function_scaled(pdev, pfn, ranges, &v);
    if (code >= 0) code = pdf_cs_array_add(pca, &v);
    if (code >= 0 && pvattrs) code = pdf_cs_array_add(pca, pvattrs);
    return code;
}

// ---- Device spaces, procedure sets, Pattern spaces, include_color_space ------------------------

int pdf_cspace_init_Device(kq_memory_t* mem, kq_color_space** ppcs, int num_components) {
    // Creates a new device space for 1, 3 or 4 components. The caller owns the reference and drops
    // it with rc_decrement_cs; *ppcs is left alone on failure.
    kq_color_space* pcs = nullptr;
    switch (num_components) {
    case 1: pcs = kq_cspace_new_DeviceGray(mem); break;
    case 3: pcs = kq_cspace_new_DeviceRGB(mem); break;
    case 4: pcs = kq_cspace_new_DeviceCMYK(mem); break;
    default: return_error(kq_error_rangecheck);
    }
    if (!pcs) return_error(kq_error_vmerror);
    *ppcs = pcs;
    return 0;
}

void pdf_color_space_procsets(kx_device_pdf* pdev, const kq_color_space* pcs) {
    // Follows the base spaces only through Indexed, so an Indexed space over DeviceRGB sets both
    // ImageI and ImageC. Any other space settles the matter and ends the walk. The bits are only
    // ever added, never cleared.
    for (; pcs; pcs = pcs->base_space) {
        switch (kq_color_space_get_index(pcs)) {
        case kq_color_space_index_DeviceGray:
        case kq_color_space_index_CIEA:
            pdev->procsets |= ImageB;
            return;
        case kq_color_space_index_Indexed:
            pdev->procsets |= ImageI;
            continue;   // and the base space
        default:
            pdev->procsets |= ImageC;
            return;
        }
    }
}

int pdf_pattern_space(kx_device_pdf* pdev, cos_value_t* pvalue, pdf_resource_t** ppres,
                      const char* cs_name) {
    // The space is written on first use and kept in *ppres, so later calls only add it to the
    // current stream's resources. The body goes straight to the output as text, and the written
    // flag stops the object from being written again.
    if (!*ppres) {
        int code = pdf_begin_resource_body(pdev, rt_color_space, 0, ppres);
        if (code < 0) return code;
        pprints1(pdev->output_stream, "%s\n", cs_name);
        code = pdf_end_resource(pdev, rt_color_space);
        if (code < 0) return code;
        (*ppres)->object->written_flag = 1;
        // Null ranges and key mark a resource with nothing to release, and one that the search by
        // content skips.
        auto* ppcs = static_cast<pdf_color_space_t*>(*ppres);
        ppcs->ranges = nullptr;
        ppcs->serialized = nullptr;
        ppcs->serialized_size = 0;
    }
    const int code = pdf_add_resource(pdev, pdev->substream_resources, "/ColorSpace", *ppres);
    if (code < 0) return code;
    cos_resource_value(pvalue, (*ppres)->object);
    return 0;
}

int pdf_cs_Pattern_colored(kx_device_pdf* pdev, cos_value_t* pvalue) {
    return pdf_pattern_space(pdev, pvalue, &pdev->cs_Patterns[0], pcs_names[0]);
}

int pdf_cs_Pattern_uncolored(kx_device_pdf* pdev, cos_value_t* pvalue) {
    const int ncomps = pdev->color_info.num_components;
    // These are the counts with an entry in pcs_names. The check must come before the indexing: a
    // count of 2 would pick the empty string, and one above 4 would run past the table.
    if (ncomps != 1 && ncomps != 3 && ncomps != 4) return_error(kq_error_rangecheck);
    return pdf_pattern_space(pdev, pvalue, &pdev->cs_Patterns[ncomps], pcs_names[ncomps]);
}

int pdf_cs_Pattern_uncolored_hl(kx_device_pdf* pdev, const kq_color_space* pcs, cos_value_t* pvalue) {
    // Here the full Pattern space, base included, comes from the caller instead of the device's
    // component count. It is asked for by name, for use in a content stream.
    return pdf_color_space_named(pdev, pvalue, nullptr, pcs, &pdf_color_space_names, true, nullptr, 0);
}

int kdev_pdf_include_color_space(kx_device* dev, kq_color_space* cspace,
                                 const std::uint8_t* res_name, int name_length) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    // The value is dropped; the call is made for its side effect of writing the space and entering
    // it in the resources under the requested name.
    cos_value_t cs_value;
    return pdf_color_space_named(pdev, &cs_value, nullptr, cspace, &pdf_color_space_names, true,
                                 res_name, name_length);
}

// ---- CIE support --------------------------------------------------------------------------------

int cos_array_add_vector3(cos_array_t* pca, const kq_vector3* pvec) {
    // Stops at the first failure, which can leave the array with fewer than three new numbers.
    // Callers discard the array in that case.
    int code = cos_array_add_real(pca, pvec->u);
    if (code >= 0) code = cos_array_add_real(pca, pvec->v);
    if (code >= 0) code = cos_array_add_real(pca, pvec->w);
    return code;
}

int cos_dict_put_c_key_vector3(cos_dict_t* pcd, const char* key, const kq_vector3* pvec) {
    // The array passes to the dictionary on success and is freed here otherwise, so callers have
    // nothing to clean up but the dictionary.
    cos_array_t* pca = cos_array_alloc(pcd->device, "cos_array_from_vector3");
    if (!pca) return_error(kq_error_vmerror);
    int code = cos_array_add_vector3(pca, pvec);
    if (code >= 0) code = cos_dict_put_c_key_object(pcd, key, pca);
    if (code < 0) cos_free(pca, "cos_array_from_vector3");
    return code;
}

int pdf_finish_cie_space(cos_array_t* pca, cos_dict_t* pcd, const kq_cie_common* pciec) {
    // The common ending of the CIE forms, called after their own entries are in. Adding the
    // dictionary to the array is the last step on purpose: an error result then means that the
    // caller still owns pcd. A zero BlackPoint is the PDF default and is left out.
    int code = cos_dict_put_c_key_vector3(pcd, "/WhitePoint", &pciec->WhitePoint);
    if (code >= 0 && !cie_vector3_is_zero(pciec->BlackPoint))
        code = cos_dict_put_c_key_vector3(pcd, "/BlackPoint", &pciec->BlackPoint);
    if (code >= 0) code = cos_array_add_object(pca, pcd);
    return code;
}

bool cie_ranges_are_0_1(const kq_range* prange, int n) {
    for (int i = 0; i < n; ++i) {
        // The comparison is exact, so a range of 0 to 0.999 does not count. With n at 0 the result
        // is true.
        if (prange[i].rmin != 0 || prange[i].rmax != 1) return false;
    }
    return true;
}

bool cie_values_are_exponential(float v0, float va, float vb, float v1, float* pexpt) {
    // Tests whether four samples lie on v1 * x^p. The curve must start at about 0 and end clearly
    // away from it, since v1 is divided by below.
    if (std::fabs(v0) >= 0.001f || std::fabs(v1) < 0.001f) return false;
    // The logarithm needs a positive ratio, so the sample near one third must be nonzero and have
    // the same sign as the end value.
    if (va == 0 || (va > 0) != (v1 > 0)) return false;
    // The sample at 170/511 fixes the exponent, and the one at 341/511 has to confirm it. For a
    // square curve ending at 1, va is 0.1107 and p comes out as 2, which predicts 0.4453 for vb.
    // The exponent is stored only when that matches within 0.001.
    const double p = std::log(static_cast<double>(va) / v1) / std::log(170.0 / 511);
    if (std::fabs(vb - v1 * std::pow(341.0 / 511, p)) >= 0.001) return false;
    *pexpt = static_cast<float>(p);
    return true;
}

bool cie_scalar_cache_is_exponential(const cie_cache_floats* pc, float* pexpt) {
    // The indices are the two ends and the points nearest one and two thirds of the cache; they
    // must agree with the fractions used in cie_values_are_exponential.
    return cie_values_are_exponential(pc->values[0], pc->values[170], pc->values[341],
                                      pc->values[511], pexpt);
}

bool cie_vector_cache_is_exponential(const kx_cie_vector_cache* pc, float* pexpt) {
    // Same test on a vector cache, judged by the u component alone.
    return cie_values_are_exponential(pc->vecs[0].u, pc->vecs[170].u, pc->vecs[341].u,
                                      pc->vecs[511].u, pexpt);
}

}  // namespace corvane
