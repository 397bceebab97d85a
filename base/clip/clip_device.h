// The clipping device: a forwarding device that passes on only the parts of
// each drawing operation lying inside a clip path's rectangle list.
//
// The device copies the list header but not the rectangles, so the clip
// path must outlive it.  A cursor into the band-sorted list remembers where
// the last operation found its rectangles: drawing usually moves slowly
// down the page, so the next operation finds its band at once.  The
// defaults of the trapezoid, parallelogram and image procedures end in
// fill_rectangle, so everything reaches the target through the clipped
// procedures.
#pragma once

#include <type_traits>

#include "base/clip/clip_list.h"
#include "base/device/forward_device.h"
#include "base/geom/fixed.h"

namespace corvane {

struct clip_path;

struct kx_device_clip : kx_device_forward {
    clip_list list;               // the clip's list header (rectangles not copied)
    clip_rect* current;           // cursor: where the last operation found its band
    kq_int_point translation;     // added to every incoming drawing coordinate
    kq_fixed_rect clipping_box;   // cached result of get_clipping_box
    int clipping_box_set;
};
static_assert(std::is_trivially_copyable_v<kx_device_clip>);
extern const kq_struct_type_t st_device_clip;   // "kx_device_clip"

// Prototype "clipper".
extern const kx_device_clip kq_clip_device;

// A clipping device in caller storage for one drawing operation: neither
// the device nor its target is counted.  Opened.
void kx_make_clip_device_on_stack(kx_device_clip* dev, const clip_path* pcpath, kx_device* target);
// A clipping device that lives in a memory (the caller allocated the
// record there): retained, with a counted target.  Opened.
void kx_make_clip_device_in_heap(kx_device_clip* dev, const clip_path* pcpath, kx_device* target,
                                 kq_memory_t* memory);

}  // namespace corvane
