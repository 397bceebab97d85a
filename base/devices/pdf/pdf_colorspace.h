// Colour spaces of the PDF writer: any colour space of the graphics library
// as a PDF colour-space value.  Device spaces (and ICC spaces carrying one
// of the default profiles) are bare names; every other space is an array
// written once as an indirect object and kept as a ColorSpace resource,
// found again by the space's id or by its serialised bytes, so that equal
// spaces share one object.  Also the Pattern colour spaces, the alternate
// substitution of Separation and DeviceN spaces under PDF/X and PDF/A, the
// image procedure sets of a space and the device's include_color_space.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/shading/function.h"

namespace corvane {

struct kq_color_space;
struct kq_cie_common;
struct cie_cache_floats;
struct kx_cie_vector_cache;
struct kq_vector3;
struct kq_range;
struct kq_matrix3;

// A ColorSpace resource: the common record, the input ranges of a space
// that was converted to an ICC-based one (or none), and the serialised
// source space that later lookups compare against.  Ranges and bytes are
// owned by the resource and freed with it.
struct pdf_color_space_t : pdf_resource_t {
    kq_range_t* ranges;              // one (rmin, rmax) per source component, or none
    std::uint32_t serialized_size;
    std::uint8_t* serialized;        // serialized_size bytes, or none
};
static_assert(std::is_trivially_copyable_v<pdf_color_space_t>);
extern const kq_struct_type_t st_pdf_color_space;   // "pdf_color_space_t"

// The names of the device spaces and of Indexed in one notation.
struct pdf_color_space_names_t {
    const char* DeviceCMYK;
    const char* DeviceGray;
    const char* DeviceRGB;
    const char* Indexed;
};
// "/DeviceCMYK" ... "/Indexed": everything written as an object.
extern const pdf_color_space_names_t pdf_color_space_names;
// "/CMYK" "/G" "/RGB" "/I": inline images.
extern const pdf_color_space_names_t pdf_color_space_names_short;

// The PDF form of the space into *pvalue.  *ppranges (when given) receives
// the ranges of a converted space or none.  by_name: a resource-backed value
// is written as its resource name ("/R12"), else as a reference ("12 0 R").
// res_name (at most 23 characters used) names a newly made resource.
// 0, or -15 for a space the output cannot hold, -25, -28.
int pdf_color_space_named(kx_device_pdf* pdev, cos_value_t* pvalue, const kq_range_t** ppranges,
                          const kq_color_space* pcs, const pdf_color_space_names_t* pcsn,
                          bool by_name, const std::uint8_t* res_name, int name_length);

// Appends [kind, names, alternate, tint transform (, attributes)] of a
// Separation or DeviceN space to the array.  *psnames is copied (an owned
// string) or taken over (an object).  pvattrs: none or the attributes.
int pdf_separation_color_space(kx_device_pdf* pdev, cos_array_t* pca, const char* csname,
                               const cos_value_t* psnames, const kq_color_space* alt_space,
                               const kq_function_t* pfn, const pdf_color_space_names_t* pcsn,
                               const cos_value_t* pvattrs);

// An exponential function of one input onto ncomp outputs from C0 to C1.
int pdf_make_base_space_function(kx_device_pdf* pdev, kq_function_t** pfn, int ncomp,
                                 const float* data_low, const float* data_high);
int pdf_delete_base_space_function(kx_device_pdf* pdev, kq_function_t* pfn);

// The alternate conversions (in and out may be the same array).
void pdf_SepRGB_ConvertToCMYK(const float* in, float* out);
void pdf_SepCMYK_ConvertToRGB(const float* in, float* out);

// A new DeviceGray (1), DeviceRGB (3) or DeviceCMYK (4) space; -15 for any
// other count, -25.
int pdf_cspace_init_Device(kq_memory_t* mem, kq_color_space** ppcs, int num_components);

// Adds the image procedure sets of the space to the device's.
void pdf_color_space_procsets(kx_device_pdf* pdev, const kq_color_space* pcs);

// The Pattern colour spaces: the coloured one (slot 0) and the uncoloured
// ones over the device's process space (slots 1, 3, 4), each one resource
// per page.
int pdf_pattern_space(kx_device_pdf* pdev, cos_value_t* pvalue, pdf_resource_t** ppres,
                      const char* cs_name);
int pdf_cs_Pattern_colored(kx_device_pdf* pdev, cos_value_t* pvalue);
int pdf_cs_Pattern_uncolored(kx_device_pdf* pdev, cos_value_t* pvalue);
int pdf_cs_Pattern_uncolored_hl(kx_device_pdf* pdev, const kq_color_space* pcs, cos_value_t* pvalue);

// The device's include_color_space: the current space as a named resource.
int kdev_pdf_include_color_space(kx_device* dev, kq_color_space* cspace,
                                 const std::uint8_t* res_name, int name_length);

// ---- CIE-based spaces ---------------------------------------------------------------

// "/WhitePoint" (and "/BlackPoint" unless all 0) into the dictionary, then
// the dictionary appended to the array.
int pdf_finish_cie_space(cos_array_t* pca, cos_dict_t* pcd, const kq_cie_common* pciec);
bool cie_ranges_are_0_1(const kq_range* prange, int n);
// Whether a sampled procedure (samples at 0, 170/511, 341/511, 1) is x^p.
bool cie_values_are_exponential(float v0, float va, float vb, float v1, float* pexpt);
bool cie_scalar_cache_is_exponential(const cie_cache_floats* pc, float* pexpt);
bool cie_vector_cache_is_exponential(const kx_cie_vector_cache* pc, float* pexpt);
int cos_array_add_vector3(cos_array_t* pca, const kq_vector3* pvec);
int cos_dict_put_c_key_vector3(cos_dict_t* pcd, const char* key, const kq_vector3* pvec);

// "/Lab" appended and "/Range" (a and b, unclamped) put in the dictionary.
int pdf_put_lab_color_space(cos_array_t* pca, cos_dict_t* pcd, const kq_range* ranges);
// "/Range" of count ranges; with clamp, below 0 as 0 and above 1 as 1.
int pdf_cie_add_ranges(cos_dict_t* pcd, const kq_range* prange, int n, bool clamp);

// ---- ICC-based spaces -------------------------------------------------------------------

// Appends "/ICCBased" and a new stream (/N, /Range, /Alternate) to the
// array; *ppcstrm receives the stream.  A range outside 0..1 is -15 unless
// pprange_out is given (it then receives the ranges, which are scaled).
int pdf_make_iccbased(kx_device_pdf* pdev, cos_array_t* pca, int ncomps, const kq_range* prange,
                      const kq_color_space* pcs_alt, cos_stream_t** ppcstrm,
                      const kq_range** pprange_out);
// An ICC space with its own profile: the profile's bytes as they are.
int pdf_iccbased_color_space(kx_device_pdf* pdev, cos_value_t* pvalue, const kq_color_space* pcs,
                             cos_array_t* pca);
// Numbers the stream and writes it at once.
int pdf_finish_iccbased(cos_stream_t* pcstrm);

// A PostScript-style CIE space as "/ICCBased" and a stream holding an ICC
// profile made from the space (pdf_icc.cpp): data_cs the profile's colour
// space signature ("RGB ", "CMYK", "GRAY"), pciec the space's common part,
// prange its input ranges.  one_step 1 (DecodeLMN) or 2 (DecodeABC) with a
// matrix gives three tone curves and the matrix; otherwise the space's
// conversion to XYZ is sampled into a lookup table.  Inputs whose ranges
// leave 0..1 are scaled onto the profile's 0..1 and *pprange_out receives
// the ranges.  -15 below CompatibilityLevel 1.3, -25, or errors of the COS
// layer, of the conversion to XYZ and of the stream.
int pdf_convert_cie_space(kx_device_pdf* pdev, cos_array_t* pca, const kq_color_space* pcs,
                          const char* data_cs, const kq_cie_common* pciec, const kq_range* prange,
                          int one_step, const kq_matrix3* pmat, const kq_range** pprange_out);

}  // namespace corvane
