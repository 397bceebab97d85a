// Shading patterns (PatternType 2): a shading reaching a device as a colour.
// The instance holds the shading and a copy of the graphics state it was
// made in; its device colour paints any rectangle it is asked to fill with
// the part of the shading that covers it.  Also here: the general entry
// through which every painting of a shading goes, and the operator that
// fills the clip region with a shading.
#pragma once

#include <type_traits>

#include "base/color/dc_pure.h"
#include "base/pattern/pattern.h"
#include "base/shading/shading.h"

namespace corvane {

struct clip_path;
struct path;

struct kq_pattern2_template_t : kq_pattern_template_t {
    const kq_shading_t* Shading;
};
static_assert(std::is_trivially_copyable_v<kq_pattern2_template_t>);
extern const kq_struct_type_t st_pattern2_template;   // "kq_pattern2_template_t"

struct kq_pattern2_instance_t : kq_pattern_instance {
    kq_pattern2_template_t pattern_template;
    bool shfill;   // made to fill the clip region: the Background is not painted
};
static_assert(std::is_trivially_copyable_v<kq_pattern2_instance_t>);
extern const kq_struct_type_t st_pattern2_instance;   // "kq_pattern2_instance_t"

extern const kq_pattern_type kq_pattern2_type;
extern const kx_device_color_type kx_dc_pattern2;
extern const kq_struct_type_t st_dc_pattern2;   // "dc_pattern2"

// PatternType 2, no UID, no client data; the caller sets Shading.
void kq_pattern2_init(kq_pattern2_template_t* ptemp);
bool kq_pattern2_uses_base_space(const kq_pattern_template_t* ptemp);
int kq_pattern2_make_pattern(kq_client_color* pcc, const kq_pattern_template_t* ptemp, const kq_matrix* pmat,
                             kq_state* pgs, kq_memory_t* mem);
const kq_pattern_template_t* kq_pattern2_get_pattern(const kq_pattern_instance_t* pinst);
// The device colour refers to the client colour; nothing is converted.  0.
int kq_pattern2_remap_color(const kq_client_color* pcc, const kq_color_space* pcs, kx_device_color* pdc,
                            const kq_imager_state* pis, kx_device* dev, int select);
// The shading's colour space's set_overprint with overprint mode 0.
int kq_pattern2_set_color(const kq_client_color* pcc, kq_state* pgs);
// Marks the colour's instance as a shading fill; -28 for another colour.
int kq_pattern2_set_shfill(kq_client_color* pcc);

// Paints the shading over the device's clipping box (intersected with
// rect when given); the Background first when asked for and present.
int kq_shading_do_fill_rectangle(const kq_shading_t* psh, const kq_fixed_rect* rect, kx_device* dev,
                                 kq_imager_state* pis, bool fill_background);
// Fills the current clip region with the shading.
int kq_shfill(kq_state* pgs, const kq_shading_t* psh);

// ---- Queries on device colours ---------------------------------------------------------

bool kx_dc_is_pattern2_color(const kx_device_color* pdevc);
bool kx_dc_pattern2_color_has_bbox(const kx_device_color* pdevc);
const kq_color_space* kx_dc_pattern2_get_color_space(const kx_device_color* pdevc);
// Shadings that may paint a point more than once: radial, Coons, tensor.
bool kx_dc_pattern2_can_overlap(const kx_device_color* pdevc);
bool kx_dc_pattern2_has_background(const kx_device_color* pdevc);
// 0 without a BBox, 1 with its device box, or the transformation's error.
int kx_dc_pattern2_get_bbox(const kx_device_color* pdevc, kq_fixed_rect* bbox);
int kx_dc_pattern2_shade_bbox_transform2fixed(const kq_rect* rect, const kq_imager_state* pis,
                                              kq_fixed_rect* rfixed);
// 1 with the device box of an axis-aligned BBox the device does not take
// whole, else 0, or a transformation's error.
int kx_dc_pattern2_is_rectangular_cell(const kx_device_color* pdevc, kx_device* dev, kq_fixed_rect* rect);
// -28 without a BBox.
int kx_dc_shading_path_add_box(path* ppath, const kx_device_color* pdevc);
// Clips to the BBox of a shading colour: *ppcpath is replaced by
// cpath_local (the shared clip intersected with the box).  0 or an error.
int kx_dc_pattern2_clip_with_bbox(const kx_device_color* pdevc, kx_device* dev, clip_path* cpath_local,
                                  const clip_path** ppcpath);
int kx_dc_pattern2_clip_with_bbox_simple(const kx_device_color* pdevc, kx_device* dev, clip_path* cpath);

}  // namespace corvane
