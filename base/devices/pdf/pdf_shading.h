// Shading patterns of the PDF writer: a shading colour written as a
// PatternType 2 resource with its shading (a dictionary for the function,
// axial and radial kinds, a stream of vertex data for the meshes), and the
// fill that turns a shading into an image where the output level has no
// shadings.
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_device.h"

namespace corvane {

struct kx_device_color;
struct kq_imager_state;
struct kq_shading_t;
struct kq_range_t;
struct kq_function_t;
struct kq_matrix;
struct psdf_set_color_commands_t;
struct path;
struct kx_fill_params;
struct clip_path;

// Writes the Pattern resource of a shading colour and selects the coloured
// Pattern space with the command set's colour-space operator; the caller
// writes the resource's name and "scn"/"SCN".  A failure in the shading's
// vertex data leaves neither the pattern nor the shading in the output.
int pdf_put_pattern2(kx_device_pdf* pdev, const kx_device_color* pdc,
                     const psdf_set_color_commands_t* ppscc, pdf_resource_t** ppres);

// Frees the records of shading patterns and shadings that are written and
// that no page or open content uses any more: each fill makes its own, and
// nothing looks them up again, so keeping them would only lengthen every
// later walk of the resources.  Called once a page's resources are written.
void pdf_drop_written_shadings(kx_device_pdf* pdev);

// The keys every shading has: ShadingType, AntiAlias, ColorSpace (the
// value given), Background (unless painted by a shading fill) and BBox.
int pdf_put_shading_common(kx_device_pdf* pdev, cos_dict_t* pscd, const kq_shading_t* psh,
                           bool shfill, const cos_value_t* pcs_value);
// Coords, Domain (unless [0 1]), Function (when given) and Extend (when an
// end extends) of an axial (4 coordinates) or radial (6) shading.
int pdf_put_linear_shading(cos_dict_t* pscd, const float* Coords, int num_coords,
                           const float* Domain, const cos_value_t* pfn, const bool* Extend);
// The shading's Function as an object, scaled to the ranges when given.
int pdf_put_shading_Function(kx_device_pdf* pdev, const kq_function_t* pfn,
                             const kq_range_t* pranges, cos_value_t* pvalue);
// The vertex data of a mesh shading (kinds 4 to 7) into its stream, with
// the keys that describe them: packed data are copied as they are, arrays
// of numbers are packed with 24-bit coordinates, 16-bit colour values and
// 8-bit flags.  -15 for data that end inside a record.  pfn: the Function
// value, or none.
int pdf_put_mesh_shading(kx_device_pdf* pdev, cos_stream_t* pscs, const kq_shading_t* psh,
                         const kq_imager_state* pis, const kq_range_t* pranges,
                         const cos_value_t* pfn);

// The value truncated toward zero and held to 0 .. 2^(8n) - 1, as n bytes
// most significant first.
void put_clamped(std::uint8_t* p, double v, int n);
// A coordinate in [-16384, 16384) as 3 bytes.
void pdf_put_mesh_coord(std::uint8_t* p, double c);

// Paints a shading colour into an image through the masked-image
// converter, clipped by the path: the output level has no shadings.
int pdf_fill_path_with_shading_image(kx_device_pdf* pdev, const kq_imager_state* pis,
                                     path* ppath, const kx_fill_params* params,
                                     const kx_device_color* pdcolor, const clip_path* pcpath,
                                     const kq_fixed_rect* clip_box);

}  // namespace corvane
