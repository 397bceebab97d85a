// Tiling patterns: a cell (what PaintProc draws inside BBox) repeated at
// XStep and YStep in pattern space.  Instantiation turns a template, a
// pattern matrix and a graphics state into a device-space tile geometry
// (tile size in pixels, step matrix, tile box) and prepares the instance's
// state for painting one tile.  Pixmap patterns are tiling patterns whose
// PaintProc draws a bitmap or an Indexed pixmap.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/device/device_types.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/pattern/pattern.h"

namespace corvane {

struct kx_device_color;

using kq_pattern_paint_proc = int (*)(const kq_client_color* pcc, kq_state* pgs);

struct kq_pattern1_template_t : kq_pattern_template_t {
    int PaintType;            // 1 coloured, 2 uncoloured
    int TilingType;
    int uses_transparency;
    kq_rect BBox;             // cell bounds in pattern space
    float XStep, YStep;
    kq_pattern_paint_proc PaintProc;
};
static_assert(std::is_trivially_copyable_v<kq_pattern1_template_t>);
extern const kq_struct_type_t st_pattern1_template;   // "kq_pattern1_template_t"

struct kq_pattern1_instance_t : kq_pattern_instance {
    kq_pattern1_template_t pattern_template;
    kq_matrix step_matrix;    // tiling space (one unit = one step) to device pixels
    kq_rect tile_box;         // the tile raster's box in tiling space
    int simple_step;          // the step is exactly the tile size, axis-aligned
    int tiles_overlap;
    int needs_mask;
    int as_band_list;
    kq_int_point tile_extent; // tile raster size in pixels
    kx_bitmap_id tile_id;
};
static_assert(std::is_trivially_copyable_v<kq_pattern1_instance_t>);
extern const kq_struct_type_t st_pattern1_instance;   // "kq_pattern1_instance_t"

extern const kq_pattern_type kq_pattern1_type;

// A bitmap of any depth.
struct kq_depth_bitmap {
    std::uint8_t* data;
    std::uint32_t raster;
    struct {
        int x, y;
    } size;
    kx_bitmap_id id;
    std::uint8_t pix_depth;
    std::uint8_t num_comps;
};

// The client data of pixmap patterns.
struct pixmap_info {
    kq_depth_bitmap bitmap;
    kq_color_space* pcspace;          // or none
    std::uint32_t white_index;
    rc_free_proc_t free_proc;         // the instance free procedure replaced
};
static_assert(std::is_trivially_copyable_v<pixmap_info>);
extern const kq_struct_type_t st_pixmap_info;   // "pixmap info. struct"

void kq_pattern1_init(kq_pattern1_template_t* ptemp);
int kq_makepattern(kq_client_color* pcc, const kq_pattern1_template_t* ptemp,
                   const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem);
int kq_pattern1_make_pattern(kq_client_color* pcc, const kq_pattern_template_t* ptemp,
                             const kq_matrix* pmat, kq_state* pgs, kq_memory_t* mem);
bool kq_pattern1_uses_base_space(const kq_pattern_template_t* ptemp);
const kq_pattern_template_t* kq_pattern1_get_pattern(const kq_pattern_instance_t* pinst);
const kq_pattern1_template_t* kq_getpattern(const kq_client_color* pcc);
int kq_pattern1_remap_color(const kq_client_color* pcc, const kq_color_space* pcs,
                            kx_device_color* pdc, const kq_imager_state* pis, kx_device* dev,
                            int select);
int kq_pattern1_set_color(const kq_client_color* pcc, kq_state* pgs);

// Pixmap patterns: one bitmap pixel is one pattern-space unit, the matrix
// (or none: identity) maps pattern space to device space.
int kq_makepixmappattern(kq_client_color* pcc, const kq_depth_bitmap* pbitmap, bool mask,
                         const kq_matrix* pmat, std::int64_t id, kq_color_space* pcspace,
                         std::uint32_t white_index, kq_state* pgs, kq_memory_t* mem);
int kq_makebitmappattern_xform(kq_client_color* pcc, const kx_tile_bitmap* ptile, bool mask,
                               const kq_matrix* pmat, std::int64_t id, kq_state* pgs,
                               kq_memory_t* mem);
int image_PaintProc(const kq_client_color* pcc, kq_state* pgs);
int mask_PaintProc(const kq_client_color* pcc, kq_state* pgs);
void free_pixmap_pattern(kq_memory_t* mem, void* pinst, const char* cname);

}  // namespace corvane
