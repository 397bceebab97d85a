// Masks (characters and other cached bitmaps) in the band list.
//
// A mask with an identifier is cached once in the band list's bitmap cache
// and drawn in each band it reaches by a short mask command that names the
// cached bits (0x9c): a glyph that appears many times on a page travels as
// its bits once per band and a few bytes per use.  Masks the band list
// cannot carry this way go to the default mask fill, which breaks them into
// copies and rectangles on the band-list device.
#pragma once

#include <cstdint>

#include "base/clist/clist_device.h"

namespace corvane {

// True when no clip path is given, the rectangle (pixels) lies inside the
// clip, or the clip is one rectangle that meets it.
bool check_rect_for_trivial_clip(const clip_path* pcpath, int x0, int y0, int x1, int y1);

// band_op_misc with the data_x form: 0 or the writer's error.
int cmd_put_set_data_x(kx_device_clist* cdev, band_state* pcls, int data_x);

// The device's fill_mask.
int clist_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x, int y,
                    int width, int height, const kx_device_color* pdcolor, int depth, kq_logical_operation lop,
                    const clip_path* pcpath);

}  // namespace corvane
