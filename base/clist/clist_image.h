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

namespace corvane {

struct kq_imager_state;
struct kq_image_common_t;
struct kx_image_enum_common_t;

// The device's begin_typed_image: the image recorded at high level when the
// band list can carry it (each band it reaches gets the image's record, the
// sample rows it needs and an end), else the default image code, which
// draws it at once through the band list's copies and fills.
int clist_begin_typed_image(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                            const kq_image_common_t* pic, const kq_int_rect* prect, const kx_device_color* pdcolor,
                            const clip_path* pcpath, kq_memory_t* mem, kx_image_enum_common_t** pinfo);

// The sample rectangle (x0, y0, x1, y1, whole samples of the image's source
// rectangle) that device rows y .. y + rows need of an image recorded by
// clist_begin_typed_image; false when it is empty.
bool image_band_box(kx_device* dev, const kx_image_enum_common_t* info, int y, int rows, kq_int_rect* box);

// The image playback of the band-list reader (0xdb-0xde), its default
// image hook; and what it holds, freed at the end of every run.
struct playback_state;
struct playback_buffer;
int clist_play_image(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr);
void clist_playback_image_free(playback_state* pst);

}  // namespace corvane
