// ICC-based colour spaces of the PDF writer (see pdf_colorspace.h): the
// "/ICCBased" array and stream, existing ICC profiles written as they are,
// "/Range" arrays and the Lab form, and ICC version 2 input profiles made
// on the fly for the PostScript-style CIE spaces that have no PDF form of
// their own.
//
// A made profile describes the space in one of two ways: three tone curves
// of 512 samples and a matrix (a CIEBasedABC space that decodes in a single
// step), or a 16-bit lookup table (mft2) from the inputs to XYZ, sampled on a
// grid through the space's own conversion to XYZ.  XYZ is adapted to the D50
// white of the profile connection space by scaling each component.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/color/cie.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/state/imager_state.h"

namespace corvane {

// ---- Ranges and Lab -------------------------------------------------------------------------------

int pdf_cie_add_ranges(cos_dict_t* pcd, const kq_range* prange, int n, bool clamp) {
    cos_array_t* pca = cos_array_alloc(pcd->device, "pdf_cie_add_ranges");
    if (!pca) return_error(kq_error_vmerror);
    int code = 0;
    for (int i = 0; i < n && code >= 0; ++i) {
        double rmin = prange[i].rmin, rmax = prange[i].rmax;
        if (clamp) {
            if (rmin < 0) rmin = 0;
            if (rmax > 1) rmax = 1;
        }
        code = cos_array_add_real(pca, rmin);
        if (code >= 0) code = cos_array_add_real(pca, rmax);
    }
    if (code >= 0) code = cos_dict_put_c_key_object(pcd, "/Range", pca);
    if (code < 0) cos_free(pca, "pdf_cie_add_ranges");
    return code;
}

int pdf_put_lab_color_space(cos_array_t* pca, cos_dict_t* pcd, const kq_range* ranges) {
    int code = cos_array_add_c_string(pca, "/Lab");
    if (code >= 0) code = pdf_cie_add_ranges(pcd, ranges + 1, 2, false);
    return code;
}

// ---- ICC-based streams ----------------------------------------------------------------------------

int pdf_make_iccbased(kx_device_pdf* pdev, cos_array_t* pca, int ncomps, const kq_range* prange,
                      const kq_color_space* pcs_alt, cos_stream_t** ppcstrm,
                      const kq_range** pprange_out) {
    bool std_ranges = true;
    bool scale_inputs = false;
    for (int i = 0; i < ncomps; ++i) {
        const double rmin = prange[i].rmin, rmax = prange[i].rmax;
        if (rmin < 0 || rmax > 1) {
            if (!pprange_out) return_error(kq_error_rangecheck);
            *pprange_out = prange;
            scale_inputs = true;
        }
        if (rmin != 0 || rmax != 1) std_ranges = false;
    }
    int code = cos_array_add_c_string(pca, "/ICCBased");
    if (code < 0) return code;
    cos_stream_t* pcstrm = cos_stream_alloc(pdev, "pdf_make_iccbased(stream)");
    if (!pcstrm) return_error(kq_error_vmerror);
    code = cos_dict_put_c_key_int(cos_stream_dict(pcstrm), "/N", ncomps);
    if (code >= 0 && !scale_inputs && !std_ranges)
        code = pdf_cie_add_ranges(cos_stream_dict(pcstrm), prange, ncomps, true);
    if (code >= 0 && pcs_alt) {
        const int alt = kq_color_space_get_index(pcs_alt);
        if (alt != kq_color_space_index_DeviceGray && alt != kq_color_space_index_DeviceRGB &&
            alt != kq_color_space_index_DeviceCMYK) {
            cos_value_t v;
            code = pdf_color_space_named(pdev, &v, nullptr, pcs_alt, &pdf_color_space_names, false,
                                         nullptr, 0);
            if (code >= 0) code = cos_dict_put_c_key(cos_stream_dict(pcstrm), "/Alternate", &v);
        }
    }
    if (code >= 0) code = cos_array_add_object(pca, pcstrm);
    if (code < 0) {
        cos_free(pcstrm, "pdf_make_iccbased(stream)");
        return code;
    }
    *ppcstrm = pcstrm;
    return 0;
}

int pdf_finish_iccbased(cos_stream_t* pcstrm) {
    kx_device_pdf* pdev = pcstrm->device;
    pcstrm->object_number = pdf_obj_ref(pdev);
    return cos_write_object(pcstrm, pdev, rt_icc_profile);
}

namespace {

// The stream that ends the array, finished: written as its own object and
// then replaced in the array by a reference to it, so that nothing holds the
// numbered stream afterwards (a numbered object is not freed by the array
// that refers to it).  The stream is freed whatever happens.
int pdf_finish_iccbased_in_array(cos_array_t* pca, cos_stream_t* pcstrm) {
    int code = pdf_finish_iccbased(pcstrm);
    const std::int64_t id = pcstrm->object_number;
    cos_value_t last;
    if (cos_array_unadd(pca, &last) < 0 || last.kind != COS_VALUE_OBJECT ||
        last.contents.object != pcstrm)
        return_error(kq_error_unregistered);
    cos_free(pcstrm, "pdf_make_iccbased(stream)");
    if (code < 0) return code;
    char ref[32];
    const int n = std::snprintf(ref, sizeof ref, "%ld 0 R", static_cast<long>(id));
    cos_value_t v;
    return cos_array_add(pca, cos_string_value(&v, reinterpret_cast<const std::uint8_t*>(ref),
                                               static_cast<std::uint32_t>(n)));
}

}  // namespace

int pdf_iccbased_color_space(kx_device_pdf* pdev, cos_value_t*, const kq_color_space* pcs,
                             cos_array_t* pca) {
    const kqicc_profile* profile = pcs->icc_profile;
    if (!profile || !profile->data || profile->data_size <= 0) return_error(kq_error_rangecheck);
    const int ncomps = profile->channels_in;
    if (ncomps < 1 || ncomps > KQICC_MAX_CHAN) return_error(kq_error_rangecheck);
    kq_range ranges[KQICC_MAX_CHAN];
    for (int i = 0; i < ncomps; ++i) ranges[i] = kq_range{profile->ranges[i].rmin, profile->ranges[i].rmax};
    cos_stream_t* pcstrm = nullptr;
    int code = pdf_make_iccbased(pdev, pca, ncomps, ranges, pcs->base_space, &pcstrm, nullptr);
    if (code < 0) return code;
    // The stream belongs to the array now; its data are the profile's bytes.
    code = cos_stream_add_bytes(pcstrm, profile->data, static_cast<std::uint32_t>(profile->data_size));
    if (code < 0) return code;   // the stream goes with the array
    return pdf_finish_iccbased_in_array(pca, pcstrm);
}

// ---- Profiles made from CIE spaces ------------------------------------------------------------------

namespace {

// The white of the profile connection space.
constexpr float icc_d50[3] = {0.9642f, 1.0f, 0.8249f};
// 16-bit XYZ samples hold 0 .. 65535/32768.
constexpr double icc_xyz16_max = 1.999969482421875;
constexpr int icc_curve_samples = 512;
constexpr int icc_max_tags = 10;
// No profile made here may be larger (the grid's size is checked first).
constexpr std::uint32_t icc_max_profile_size = 16u << 20;

void set_uint32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void set_uint16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// s15Fixed16: the value times 65536, truncated (out-of-range values are held
// at the ends of the number's range).
void set_XYZ(std::uint8_t* p, double v) {
    double x = v * 65536.0;
    if (!(x > -2147483648.0)) x = std::isnan(x) ? 0 : -2147483648.0;
    if (x > 2147483647.0) x = 2147483647.0;
    set_uint32(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(x)));
}

// A 16-bit sample: the value times 65535, truncated and clamped to 0..65535.
void set_sample16(std::uint8_t* p, double v) {
    double x = v * 65535.0;
    if (!(x > 0)) x = 0;   // also NaN
    if (x > 65535.0) x = 65535.0;
    set_uint16(p, static_cast<std::uint32_t>(x));
}

void set_sig(std::uint8_t* p, const char* sig) { std::memcpy(p, sig, 4); }

// The colour-space side of a profile being made.
struct icc_source {
    const kq_color_space* pcs;
    const kq_cie_common* pciec;
    const kq_range* scaled;   // the input ranges when the inputs are scaled, or none
    int n;                    // input components
    int base;                 // grid points per input (lookup form)
    std::uint32_t points;     // base^n
    kq_memory_t* memory;      // for the conversion to XYZ
};

struct icc_tag;
using icc_tag_writer = int (*)(std::uint8_t* out, const icc_tag& tag, const icc_source& src);

// One tag: its fixed bytes (data_length of them) and a writer for the rest.
struct icc_tag {
    char sig[4];
    std::uint8_t data[96];
    std::uint32_t length;        // declared size
    std::uint32_t data_length;   // bytes of data written as they are
    icc_tag_writer write;        // or none
};

struct icc_profile_tags {
    icc_tag tags[icc_max_tags];
    int count = 0;
    icc_tag& add(const char* sig, std::uint32_t length, std::uint32_t data_length,
                 icc_tag_writer write) {
        icc_tag& t = tags[count++];
        std::memcpy(t.sig, sig, 4);
        std::memset(t.data, 0, sizeof t.data);
        t.length = length;
        t.data_length = data_length;
        t.write = write;
        return t;
    }
};

// Component j of the input at sample i of n + 1 equal steps: over 0..1, or
// over the component's range when the inputs are scaled.
double cache_arg(int i, int steps, int j, const kq_range* scaled) {
    const double t = static_cast<double>(i) / steps;
    if (!scaled) return t;
    return scaled[j].rmin + t * (static_cast<double>(scaled[j].rmax) - scaled[j].rmin);
}

// The channel of an rTRC/gTRC/bTRC or rXYZ/gXYZ/bXYZ tag.
int rgb_to_index(const icc_tag& tag) {
    switch (tag.sig[0]) {
    case 'r': return 0;
    case 'g': return 1;
    default: return 2;
    }
}

// The matrix column (or white) component k, adapted to D50.
double adjust_wp(double v, int k, const kq_vector3& white) {
    const float w = k == 0 ? white.u : k == 1 ? white.v : white.w;
    return v * icc_d50[k] / w;
}

void add_table_xyz3(icc_profile_tags& tags, const char* sig, const double xyz[3]) {
    icc_tag& t = tags.add(sig, 20, 20, nullptr);
    set_sig(t.data, "XYZ ");
    for (int k = 0; k < 3; ++k) set_XYZ(t.data + 8 + 4 * k, xyz[k]);
}

void add_table(icc_profile_tags& tags, const char* sig, const char* type, const std::uint8_t* body,
               std::uint32_t body_length, std::uint32_t length) {
    icc_tag& t = tags.add(sig, length, 8 + body_length, nullptr);
    set_sig(t.data, type);
    std::memcpy(t.data + 8, body, body_length);
}

int write_trc(std::uint8_t* out, const icc_tag& tag, const icc_source& src, bool lmn) {
    const int ch = rgb_to_index(tag);
    const kq_cie_abc* pabc = lmn ? nullptr : kq_cie_abc_params(src.pcs);
    if (!lmn && !pabc) return_error(kq_error_rangecheck);
    for (int i = 0; i < icc_curve_samples; ++i) {
        const float t = static_cast<float>(cache_arg(i, icc_curve_samples - 1, ch, src.scaled));
        const float v = lmn ? src.pciec->DecodeLMN.procs[ch](t, src.pciec)
                            : pabc->DecodeABC.procs[ch](t, pabc);
        set_sample16(out + 2 * i, v);
    }
    return 0;
}
int write_trc_lmn(std::uint8_t* out, const icc_tag& tag, const icc_source& src) {
    return write_trc(out, tag, src, true);
}
int write_trc_abc(std::uint8_t* out, const icc_tag& tag, const icc_source& src) {
    return write_trc(out, tag, src, false);
}

void add_trc(icc_profile_tags& tags, const char* sig, icc_tag_writer write) {
    icc_tag& t = tags.add(sig, 12 + 2 * icc_curve_samples, 12, write);
    set_sig(t.data, "curv");
    set_uint32(t.data + 8, icc_curve_samples);
}

// The input tables, the grid sampled through the space's conversion to XYZ,
// and the output tables of an mft2 tag.
int write_a2b0(std::uint8_t* out, const icc_tag&, const icc_source& src) {
    static const std::uint8_t ramp[4] = {0x00, 0x00, 0xFF, 0xFF};
    for (int j = 0; j < src.n; ++j, out += 4) std::memcpy(out, ramp, 4);
    kq_imager_state* pis = nullptr;
    int code = kx_cie_to_xyz_alloc(&pis, src.pcs, src.memory);
    if (code < 0) return code;
    const int kind = kq_color_space_get_index(src.pcs);
    const kq_vector3& white = src.pciec->WhitePoint;
    for (std::uint32_t k = 0; k < src.points && code >= 0; ++k) {
        kq_client_color cc{};
        std::uint32_t rest = k;
        for (int j = src.n - 1; j >= 0; --j) {
            const int d = static_cast<int>(rest % static_cast<std::uint32_t>(src.base));
            rest /= static_cast<std::uint32_t>(src.base);
            cc.paint.values[j] = static_cast<float>(cache_arg(d, src.base - 1, j, src.scaled));
        }
        frac conc[4] = {};
        switch (kind) {
        case kq_color_space_index_CIEDEFG: code = kx_psconcretize_CIEDEFG(&cc, src.pcs, conc, pis); break;
        case kq_color_space_index_CIEDEF: code = kx_psconcretize_CIEDEF(&cc, src.pcs, conc, pis); break;
        case kq_color_space_index_CIEABC: code = kx_psconcretize_CIEABC(&cc, src.pcs, conc, pis); break;
        case kq_color_space_index_CIEA: code = kx_psconcretize_CIEA(&cc, src.pcs, conc, pis); break;
        default: code = kq_note_error(kq_error_rangecheck); break;
        }
        if (code < 0) break;
        double xyz[3] = {conc[0] / static_cast<double>(frac_1), conc[1] / static_cast<double>(frac_1),
                         conc[2] / static_cast<double>(frac_1)};
        if (kind == kq_color_space_index_CIEA) {
            xyz[0] = xyz[1] * white.u;
            xyz[2] = xyz[1] * white.w;
        }
        for (int c = 0; c < 3; ++c, out += 2) set_sample16(out, adjust_wp(xyz[c], c, white) / icc_xyz16_max);
    }
    kx_cie_to_xyz_free(pis);
    if (code < 0) return code;
    for (int c = 0; c < 3; ++c, out += 4) std::memcpy(out, ramp, 4);
    return 0;
}

// The largest b with b^n <= 2500, at most 255.
int icc_grid_base(int n) {
    int b = 1;
    for (;;) {
        std::int64_t p = 1;
        for (int j = 0; j < n; ++j) p *= b + 1;
        if (p > 2500 || b + 1 > 255) return b;
        ++b;
    }
}

std::uint32_t icc_round4(std::uint32_t v) { return (v + 3) & ~3u; }

}  // namespace

int pdf_convert_cie_space(kx_device_pdf* pdev, cos_array_t* pca, const kq_color_space* pcs,
                          const char* data_cs, const kq_cie_common* pciec, const kq_range* prange,
                          int one_step, const kq_matrix3* pmat, const kq_range** pprange_out) {
    if (pdev->CompatibilityLevel < 1.3) return_error(kq_error_rangecheck);
    if (!pcs || !pciec || !prange || !data_cs || std::strlen(data_cs) != 4)
        return_error(kq_error_rangecheck);
    const int n = kq_color_space_num_components(pcs);
    if (n < 1 || n > 4) return_error(kq_error_rangecheck);

    kq_color_space* alt = nullptr;
    int code = pdf_cspace_init_Device(pdev->memory, &alt, n);
    if (code < 0) return code;
    cos_stream_t* pcstrm = nullptr;
    const kq_range* scaled = nullptr;
    code = pdf_make_iccbased(pdev, pca, n, prange, alt, &pcstrm, pprange_out ? &scaled : nullptr);
    rc_decrement_cs(alt, "pdf_convert_cie_to_iccbased");
    if (code < 0) return code;
    if (pprange_out) *pprange_out = scaled;

    icc_source src{pcs, pciec, scaled, n, 0, 0,
                   pdev->output_memory ? pdev->output_memory : pdev->memory};
    icc_profile_tags tags;
    {
        icc_tag& t = tags.add("desc", 96, 18, nullptr);
        set_sig(t.data, "desc");
        set_uint32(t.data + 8, 6);
        std::memcpy(t.data + 12, "adhoc", 6);
    }
    add_table_xyz3(tags, "wtpt", std::array<double, 3>{icc_d50[0], icc_d50[1], icc_d50[2]}.data());
    {
        static const std::uint8_t none[5] = {'n', 'o', 'n', 'e', 0};
        add_table(tags, "cprt", "text", none, 5, 13);
    }
    if ((one_step == 1 || one_step == 2) && pmat) {
        const icc_tag_writer w = one_step == 1 ? write_trc_lmn : write_trc_abc;
        add_trc(tags, "rTRC", w);
        add_trc(tags, "gTRC", w);
        add_trc(tags, "bTRC", w);
        const kq_vector3* cols[3] = {&pmat->cu, &pmat->cv, &pmat->cw};
        const char* sigs[3] = {"rXYZ", "gXYZ", "bXYZ"};
        for (int c = 0; c < 3; ++c) {
            const double xyz[3] = {adjust_wp(cols[c]->u, 0, pciec->WhitePoint),
                                   adjust_wp(cols[c]->v, 1, pciec->WhitePoint),
                                   adjust_wp(cols[c]->w, 2, pciec->WhitePoint)};
            add_table_xyz3(tags, sigs[c], xyz);
        }
    } else {
        src.base = icc_grid_base(n);
        std::uint64_t points = 1;
        for (int j = 0; j < n; ++j) points *= static_cast<std::uint64_t>(src.base);
        const std::uint64_t size = 64 + 4 * static_cast<std::uint64_t>(n) + 6 * points;
        if (size > icc_max_profile_size) return_error(kq_error_rangecheck);
        src.points = static_cast<std::uint32_t>(points);
        icc_tag& t = tags.add("A2B0", static_cast<std::uint32_t>(size), 52, write_a2b0);
        set_sig(t.data, "mft2");
        t.data[8] = static_cast<std::uint8_t>(n);
        t.data[9] = 3;
        t.data[10] = static_cast<std::uint8_t>(src.base);
        for (int k = 0; k < 3; ++k) set_XYZ(t.data + 12 + 16 * k, 1.0);   // the diagonal
        set_uint16(t.data + 48, 2);
        set_uint16(t.data + 50, 2);
    }

    // Layout: header, tag table, then the tags each at a multiple of 4.
    std::uint32_t offsets[icc_max_tags];
    std::uint64_t at = 128 + 4 + 12 * static_cast<std::uint64_t>(tags.count);
    for (int i = 0; i < tags.count; ++i) {
        offsets[i] = static_cast<std::uint32_t>(at);
        at = icc_round4(static_cast<std::uint32_t>(at + tags.tags[i].length));
        if (at > icc_max_profile_size) return_error(kq_error_rangecheck);
    }
    const auto total = static_cast<std::uint32_t>(at);
    kq_memory_t* mem = pdev->memory;
    std::uint8_t* buf = kq_alloc_string(mem, total, "pdf_convert_cie_to_iccbased(profile)");
    if (!buf) return_error(kq_error_vmerror);
    std::memset(buf, 0, total);
    set_uint32(buf, total);
    set_uint32(buf + 8, 0x02200000);
    set_sig(buf + 12, "scnr");
    set_sig(buf + 16, data_cs);
    set_sig(buf + 20, "XYZ ");
    static const std::uint8_t date[12] = {0x07, 0xD2, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    std::memcpy(buf + 24, date, sizeof date);
    set_sig(buf + 36, "acsp");
    set_uint32(buf + 44, 3);
    set_uint32(buf + 64, 2);
    std::memcpy(buf + 68, tags.tags[1].data + 8, 12);   // the white point of "wtpt"
    set_uint32(buf + 128, static_cast<std::uint32_t>(tags.count));
    for (int i = 0; i < tags.count && code >= 0; ++i) {
        const icc_tag& t = tags.tags[i];
        std::uint8_t* entry = buf + 132 + 12 * i;
        std::memcpy(entry, t.sig, 4);
        set_uint32(entry + 4, offsets[i]);
        set_uint32(entry + 8, t.length);
        std::memcpy(buf + offsets[i], t.data, t.data_length);
        if (t.write) code = t.write(buf + offsets[i] + t.data_length, t, src);
    }
    if (code >= 0) code = cos_stream_add_bytes(pcstrm, buf, total);
    kq_free_string(mem, buf, total, "pdf_convert_cie_to_iccbased(profile)");
    if (code < 0) return code;   // the stream goes with the array
    return pdf_finish_iccbased_in_array(pca, pcstrm);
}

}  // namespace corvane
