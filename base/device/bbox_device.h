// The bounding-box device: records the smallest rectangle containing every
// mark drawn on a page.  Standing alone it draws nothing and prints the box
// at each page as the two bounding-box comment lines of an EPS file; in
// front of a target it passes all drawing on and accumulates the box on the
// side.  Marks in the "transparent" colour (white, unless white counts as
// opaque) do not extend the box.  The box is kept through four replaceable
// procedures, so that a device made for a compositor can feed the box of
// the device it was made from.
#pragma once

#include <type_traits>

#include "base/device/forward_device.h"
#include "base/geom/fixed.h"

namespace corvane {

struct kx_device_bbox_procs_t {
    void (*init_box)(void* data);
    void (*get_box)(const void* data, kq_fixed_rect* pbox);
    void (*add_rect)(void* data, fixed x0, fixed y0, fixed x1, fixed y1);
    bool (*in_rect)(const void* data, const kq_fixed_rect* pbox);
};

struct kx_device_bbox : kx_device_forward {
    int free_standing;        // works alone: prints the box at each page
    int forward_open_close;   // opening and closing reach the target
    kx_device_bbox_procs_t box_procs;
    void* box_proc_data;      // argument of the box procedures
    int white_is_opaque;      // white marks count
    kq_fixed_rect bbox;       // accumulated box, fixed device coordinates
    kx_color_index black, white, transparent;
};
static_assert(std::is_trivially_copyable_v<kx_device_bbox>);

extern const kq_struct_type_t st_device_bbox;   // "kx_device_bbox"
extern const kx_device_bbox kq_bbox_device;     // "bbox"

// Box procedures on the device's own field, and ones that call the same
// procedure of the bounding-box device named by the data.
extern const kx_device_bbox_procs_t box_procs_default;
extern const kx_device_bbox_procs_t box_procs_forward;

// Initialises a device in caller storage (internal) in front of `target`
// (or none), not free standing.
void kx_device_bbox_init(kx_device_bbox* dev, kx_device* target, kq_memory_t* memory);
void kx_device_bbox_fwd_open_close(kx_device_bbox* dev, bool forward_open_close);
void kx_device_bbox_set_white_opaque(kx_device_bbox* dev, bool white_is_opaque);
// A device standing alone that is handed another device's colour indexes
// (the extent device of a writer) takes that device's colour model: its
// colour information, its colour-mapping and encoding procedures and its
// black and white.  Only that device's white then marks nothing.
void kx_device_bbox_use_colors_of(kx_device_bbox* dev, kx_device* like);
// The box in default user space (all 0 when nothing was marked).
void kx_device_bbox_bbox(kx_device_bbox* dev, kq_rect* pbbox);
void kx_device_bbox_release(kx_device_bbox* dev);
// Copies the target's parameters; with remap_colors also black, white and
// the transparent colour.
void bbox_copy_params(kx_device_bbox* dev, bool remap_colors);

}  // namespace corvane
