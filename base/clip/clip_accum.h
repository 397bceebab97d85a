// The clip-list accumulator: a device that draws nothing and merges every
// rectangle reaching its fill_rectangle into a band-sorted clip list.
//
// Intersecting a clip path with an arbitrary path fills the path, clipped
// by the old clip path, onto this device with the ordinary fill engine; the
// collected list becomes the new clip region.  Rectangles arrive roughly in
// increasing y and may overlap (fill adjustment widens them), so bands are
// split and merged as the rectangles come.
#pragma once

#include <type_traits>

#include "base/clip/clip_list.h"
#include "base/clip/fill_params.h"
#include "base/device/device.h"
#include "base/geom/fixed.h"
#include "base/memory/memory.h"

namespace corvane {

struct clip_path;
struct path;
struct kq_imager_state;

struct kx_device_cpath_accum : kx_device {
    kq_memory_t* list_memory;   // allocates the rectangles
    kq_int_rect clip_box;       // rectangles are cut to this
    kq_int_rect bbox;           // running box of what was accumulated
    clip_list list;             // the list being built
};
static_assert(std::is_trivially_copyable_v<kx_device_cpath_accum>);
extern const kq_struct_type_t st_device_cpath_accum;   // "kx_device_cpath_accum"

// Prototype "clip list accumulator".
extern const kx_device_cpath_accum kq_cpath_accum_device;

// Sets an accumulator up in caller storage (not counted) and opens it.
void kx_cpath_accum_begin(kx_device_cpath_accum* padev, kq_memory_t* memory);
// Limits what is accumulated to the box, widened to whole pixels.
void kx_cpath_accum_set_cbox(kx_device_cpath_accum* padev, const kq_fixed_rect* pbox);
// Closes the device and makes the list the clip path's region.  0 or the
// error of closing.
int kx_cpath_accum_end(kx_device_cpath_accum* padev, clip_path* pcpath);
// Frees every accumulated rectangle.
void kx_cpath_accum_discard(kx_device_cpath_accum* padev);

// The slow road of clipping: the region of `ppath` under `rule`, clipped by
// the clip's present region, becomes the clip's new rectangle list.  Fill
// parameters default to the rule, the state's fill adjust and flatness.  On
// failure the clip keeps its previous region.
int kx_cpath_intersect_path_slow(clip_path* pcpath, path* ppath, int rule, kq_imager_state* pis,
                                 const kx_fill_params* params);

// The device procedures of the accumulator.
int accum_open_device(kx_device* dev);
int accum_close(kx_device* dev);
int accum_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
// The clip box in fixed: nothing outside it is kept, so the fill and stroke
// engines need not walk there (the whole fixed range until a box is set).
int accum_get_clipping_box(kx_device* dev, kq_fixed_rect* pbox);

}  // namespace corvane
