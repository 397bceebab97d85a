// The band-list writer's lazy drawing state.
//
// The writer keeps one copy of the imager state for the whole page
// (kx_device_clist::imager_state) and, per band, a `known` bit set of the
// items that band has received.  A drawing call compares the caller's state
// with the copy; each difference updates the copy and clears the item's bit
// in every band; then, in each band the drawing touches, the items the
// drawing needs and the band lacks are written before the drawing command.
//
// This file also holds the clip path as a band receives it, the drawing
// colour writer, the colour-usage and RasterOp tests and the matrix writer.
#pragma once

#include <cstdint>

#include "base/clist/clist_device.h"
#include "base/geom/fixed.h"

namespace corvane {

// ---- Known bits --------------------------------------------------------------------

inline constexpr std::uint32_t known_cap_join = 0x0001;
inline constexpr std::uint32_t known_curve_flags = 0x0002;
inline constexpr std::uint32_t known_flatness = 0x0004;
inline constexpr std::uint32_t known_line_width = 0x0008;
inline constexpr std::uint32_t known_miter_limit = 0x0010;
inline constexpr std::uint32_t known_overprint_blend = 0x0020;
inline constexpr std::uint32_t known_segment_notes = 0x0040;   // set from the start, never cleared
inline constexpr std::uint32_t known_opacity = 0x0080;
inline constexpr std::uint32_t known_shape = 0x0100;
inline constexpr std::uint32_t known_alpha = 0x0200;
inline constexpr std::uint32_t known_fill_adjust = 0x0400;
inline constexpr std::uint32_t known_ctm = 0x0800;
inline constexpr std::uint32_t known_dash = 0x1000;
inline constexpr std::uint32_t known_clip = 0x2000;
inline constexpr std::uint32_t known_image = 0x4000;
// The items carried by band_op_misc2.
inline constexpr std::uint32_t known_misc2_items = 0x03bf;

// What each kind of drawing needs.
inline constexpr std::uint32_t known_for_fill = 0x27a6;
inline constexpr std::uint32_t known_for_stroke = 0x3fff;
inline constexpr std::uint32_t known_for_image = 0x2ba0;
inline constexpr std::uint32_t known_for_image_cspace = 0x6ba0;
inline constexpr std::uint32_t known_for_mask = 0x2000;

// ---- Change detection ----------------------------------------------------------------

// Remembers the clip path (none gives 0); 1 when its identifier differs from
// the one remembered.
int cmd_check_clip_path(kx_device_clist* cdev, const clip_path* pcpath);
// Compares the compositing items of `s` (overprint and blend, opacity,
// shape and alpha: an imager state or a drawing's copy of them) with the
// writer's copy `c`; copies those that differ and returns their known bits.
template <class State>
std::uint32_t cmd_check_compositing_known(kq_imager_state& c, const State& s) {
    std::uint32_t unknown = 0;
    if (c.overprint != s.overprint || c.overprint_mode != s.overprint_mode || c.blend_mode != s.blend_mode ||
        c.text_knockout != s.text_knockout) {
        c.overprint = s.overprint;
        c.overprint_mode = s.overprint_mode;
        c.blend_mode = s.blend_mode;
        c.text_knockout = s.text_knockout;
        unknown |= known_overprint_blend;
    }
    if (c.opacity_alpha != s.opacity_alpha) {
        c.opacity_alpha = s.opacity_alpha;
        unknown |= known_opacity;
    }
    if (c.shape_alpha != s.shape_alpha) {
        c.shape_alpha = s.shape_alpha;
        unknown |= known_shape;
    }
    if (c.alpha != s.alpha) {
        c.alpha = s.alpha;
        unknown |= known_alpha;
    }
    return unknown;
}
// Compares the fill items of `pis` (flatness and fill adjust as given) with
// the writer's copy; every difference is copied and its bit ORed into
// *punknown.
void cmd_check_fill_known(kx_device_clist* cdev, const kq_imager_state* pis, float flatness,
                          const kq_fixed_point* adjust, const clip_path* pcpath, std::uint32_t* punknown);
// Clears bits in every band.
void cmd_clear_known(kx_device_clist* cdev, std::uint32_t bits);
// Writes, in order, the items of `must_know` the band lacks: misc2, fill
// adjust, CTM, dash, clip path.  0 or the first error (items already written
// keep their bits).
int cmd_write_unknown(kx_device_clist* cdev, band_state* pcls, std::uint32_t must_know);
// The clip path last given, as the band's rows need it, between clip begin
// and clip end; clip_state and the known bit change only on success.
int cmd_write_clip_path(kx_device_clist* cdev, band_state* pcls);

// ---- Drawing colour -----------------------------------------------------------------------

// Makes the band's drawing colour equal to pdcolor.  walk_bands: the number
// of bands the drawing covers, or 0 when there is no walk (the colour then
// goes to all bands).  0, -28 for a colour that cannot be framed, or the
// first error.
int cmd_put_drawing_color(kx_device_clist* cdev, band_state* pcls, const kx_device_color* pdcolor, int walk_bands);
// The colour indices a drawing colour may produce.
std::uint64_t cmd_drawing_colors_used(kx_device_clist* cdev, const kx_device_color* pdcolor);
// Whether the raster operation (with this drawing colour, when given) is
// slow: neither 0, 1, source nor texture.
bool cmd_slow_rop(kx_device* dev, kq_logical_operation lop, const kx_device_color* pdcolor);
// A fill's raster operation with the source taken as 0.
inline kq_logical_operation cmd_lop_no_source(kq_logical_operation lop) {
    const kq_logical_operation c = lop & 0x33;
    return (lop & ~0xffu) | c | (c << 2);
}

// ---- Matrix ------------------------------------------------------------------------------

// Bytes of the compact form of m.
int cmd_write_ctm_return_length(kx_device_clist* cdev, const kq_matrix* m);
int cmd_write_ctm_return_length_nodevice(const kq_matrix* m);
// Writes the compact form after the command byte at `dp` (len bytes, from
// the length procedures): 0, or -15 when the form is not len bytes long.
int cmd_write_ctm(const kq_matrix* m, std::uint8_t* dp, int len);

}  // namespace corvane
