// Compositors in a band list.
//
// The band-list device records a compositor (overprint, transparency) as
// its class identifier and the class's own record inside an extended
// command.  A compositor goes to every band, or, when its class says it
// concerns only some rows (a transparency group and what lies in it) and
// those rows cover at most about two thirds of the page, only to the bands
// of those rows; a group's start narrows the writer's cropping range until
// its end.
#pragma once

#include "base/clist/clist_device.h"
#include "base/device/compositor.h"

namespace corvane {

// get_cropping answers of compositor classes.
inline constexpr int clist_crop_none = 0;       // all bands
inline constexpr int clist_crop_push = 1;       // a group begins over the rows given
inline constexpr int clist_crop_pop = 2;        // a group ends
inline constexpr int clist_crop_current = 3;    // the current cropping range
inline constexpr int clist_crop_rows = 4;       // the rows given, within the current range

// The band-list device's create_compositor: 0 or more, or an error.
int clist_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte, kq_imager_state* pis,
                            kq_memory_t* mem, kx_device* cdev);

}  // namespace corvane
