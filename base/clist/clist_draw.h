// The band-list writer's drawing procedures: rectangles, bitmap copies,
// tiles, RasterOp and linear-colour shapes, recorded as commands in the
// lists of the bands they touch.
//
// Every procedure clips to the page, walks the bands the drawing covers
// (the band of row y is y / band height) and, in each band, first sends the
// state the band lacks (colours, raster operation, tile, phase) and then
// the drawing command.  A step that runs out of band-list memory is retried
// after a memory release; when no release helps and the call is not nested,
// the partial page is flushed and the band written again.
#pragma once

#include <cstdint>

#include "base/clist/clist_device.h"
#include "base/geom/fixed.h"

namespace corvane {

struct kx_linear_fill_attrs;
struct kq_pattern_instance;

// Queries of pattern_manage the band list answers itself.
inline constexpr int clist_pattern_query_shfill_doesnt_need_path = 6;
inline constexpr int clist_pattern_query_handles_clip_path = 7;

// ---- Device procedures ------------------------------------------------------------

int clist_fill_rectangle(kx_device* dev, int x, int y, int width, int height, kx_color_index color);
int clist_copy_mono(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x,
                    int y, int width, int height, kx_color_index color0, kx_color_index color1);
int clist_copy_color(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x,
                     int y, int width, int height);
int clist_copy_alpha(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id, int x,
                     int y, int width, int height, kx_color_index color, int depth);
int clist_strip_tile_rectangle(kx_device* dev, const kx_strip_bitmap* tiles, int x, int y, int width, int height,
                               kx_color_index color0, kx_color_index color1, int phase_x, int phase_y);
int clist_strip_copy_rop(kx_device* dev, const std::uint8_t* sdata, int sourcex, std::uint32_t sraster,
                         kx_bitmap_id id, const kx_color_index* scolors, const kx_strip_bitmap* textures,
                         const kx_color_index* tcolors, int x, int y, int width, int height, int phase_x,
                         int phase_y, kq_logical_operation lop);
// Both return 1: the shape was taken whole.
int clist_fill_linear_color_trapezoid(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                                      const kq_fixed_point* p1, const kq_fixed_point* p2,
                                      const kq_fixed_point* p3, const frac31* c0, const frac31* c1,
                                      const frac31* c2, const frac31* c3);
int clist_fill_linear_color_triangle(kx_device* dev, const kx_linear_fill_attrs* fa, const kq_fixed_point* p0,
                                     const kq_fixed_point* p1, const kq_fixed_point* p2, const frac31* c0,
                                     const frac31* c1, const frac31* c2);
// Records the trapezoid with the drawing colour in every band it covers;
// a colour the band list cannot carry draws through the default procedure.
int clist_fill_trapezoid(kx_device* dev, const kq_fixed_edge* left, const kq_fixed_edge* right, fixed ybot,
                         fixed ytop, int swap_axes, const kx_device_color* pdcolor, kq_logical_operation lop);
// The drawing colour to every band, then the page-filling rectangle.
int clist_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor);
int clist_pattern_manage(kx_device* dev, kx_bitmap_id id, kq_pattern_instance* pinst, int query);

// ---- Commands shared with the other recording procedures -------------------------------

// Bytes of the four varints of a rectangle.
int cmd_size_rect(const cmd_rect& r);
// Writes a rectangle of family op (band_op_fill_rect or band_op_tile_rect)
// to a band in its shortest form relative to the band's last rectangle,
// which it becomes.
int cmd_write_rect_cmd(kx_device_clist* cdev, band_state* pcls, std::uint8_t op, int x, int y, int width,
                       int height);
// The page-filling rectangle (op and four zero bytes) to every band, every
// band's last rectangle set to zero.
int cmd_write_page_rect_cmd(kx_device_clist* cdev, std::uint8_t op);
// band_op_fill_trapezoid with its record, to a band.
int cmd_write_trapezoid_cmd(kx_device_clist* cdev, band_state* pcls, const cmd_trapezoid& t);

}  // namespace corvane
