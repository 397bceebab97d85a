// Band-list playback of paths, their painting, trapezoids and clip paths.
//
// A path is rebuilt in band coordinates from the segment commands, each
// relative to the previous point; the first segment after a painting
// command starts at the band's rectangle corner, which painting leaves at
// the last current point.  A path with a point that a fixed holds on the
// page but not in the band is kept in page coordinates instead, and drawn
// through a clipping device that moves what it draws into the band.  Clip
// paths are drawn like any other shape onto a clip-list accumulator between
// clip_begin and clip_end.
#include <algorithm>
#include <cstring>
#include <new>

#include "base/clip/clip_accum.h"
#include "base/clip/clip_device.h"
#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/clist/clist_playback.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/device/linear_color_fill.h"
#include "base/fill/paint_dispatch.h"
#include "base/path/dash.h"
#include "base/path/flatten.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/path/path_util.h"
#include "base/path/stroke.h"
#include "base/shading/patch_fill.h"
#include "base/shading/shade_mesh.h"

namespace corvane {

struct playback_paths {
    path ppath;                    // the path being built, band (or page) coordinates
    bool path_made = false;
    bool in_path = false;
    bool page_coords = false;      // ppath holds page coordinates
    std::int64_t cx = 0, cy = 0;   // current point (fixed, band coordinates)
    fixed prev_curve[6] = {};      // last curve: c1, c2, end relative to its start
    clip_path* clip = nullptr;     // the band's clip path
    bool use_clip = false;
    kx_device_cpath_accum* accum = nullptr;   // while a clip is being built
    bool saved_lop_enabled = false;
    kx_device_color saved_color{};
    kx_device_clip* clipper = nullptr;        // clipping device of trapezoids
    bool clipper_valid = false;
    patch_fill_state* pfs = nullptr;          // declined linear-colour triangles
    bool pfs_made = false;
    clip_path* band_box = nullptr;            // the band's rectangle, for page-coordinate paths
};

namespace {

playback_paths* paths_of(playback_state* pst) {
    if (pst->paths) return pst->paths;
    void* raw = kq_alloc_bytes(pst->mem, sizeof(playback_paths), "clist_playback_band(paths)");
    if (!raw) return nullptr;
    pst->paths = ::new (raw) playback_paths{};
    return pst->paths;
}

int bad(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t* at) {
    return clist_playback_bad_op(pst, cbuf, op, at, kq_error_rangecheck);
}

bool fits_fixed(std::int64_t v) { return v >= min_fixed && v <= max_fixed; }

// The path of a band starts at its rectangle corner.
int start_path(playback_state* pst, playback_paths* pp) {
    if (!pp->path_made) {
        int code = kx_path_init_local(&pp->ppath, pst->mem);
        if (code < 0) return code;
        pp->path_made = true;
    }
    pp->in_path = true;
    pp->cx = (std::int64_t{pst->rect.x} - pst->x0) * fixed_scale;
    pp->cy = (std::int64_t{pst->rect.y} - pst->y0) * fixed_scale;
    pst->segment_notes = 0;
    return 0;
}

void end_path(playback_state* pst, playback_paths* pp) {
    if (pp->in_path) {
        // The integer part of the last point, in page coordinates.
        pst->rect.x = static_cast<std::int32_t>((pp->cx >> fixed_shift) + pst->x0);
        pst->rect.y = static_cast<std::int32_t>((pp->cy >> fixed_shift) + pst->y0);
    }
    if (pp->path_made) {
        kx_path_free(&pp->ppath, "clist_render_band");
        pp->path_made = false;
    }
    pp->in_path = false;
    pp->page_coords = false;
}

// The segment commands.
int play_segment(playback_state* pst, playback_paths* pp, playback_buffer* cbuf, std::uint8_t op,
                 const std::uint8_t** pptr) {
    const std::uint8_t* at = *pptr - 1;
    std::int32_t v[6] = {};
    const std::uint8_t* p = cmd_get_coords(*pptr, cbuf->end, op_num_operands[op & 15], v);
    if (!p) return bad(pst, cbuf, op, at);
    if (!pp->in_path) {
        int code = start_path(pst, pp);
        if (code < 0) return code;
    }
    path* ppath = &pp->ppath;
    const auto notes = static_cast<segment_notes>(pst->segment_notes);
    int code = 0;
    // The writer takes every delta between page coordinates modulo 2^32
    // (a point near one end of the fixed range follows one near the other
    // as a short step across the wrap): the point is rebuilt the same way
    // in page coordinates, then moved into the band.
    const std::int64_t origin_x = std::int64_t{pst->x0} * fixed_scale, origin_y = std::int64_t{pst->y0} * fixed_scale;
    auto step = [](std::int64_t from, std::int64_t delta, std::int64_t origin) {
        const auto page = static_cast<std::uint32_t>(from + origin) + static_cast<std::uint32_t>(delta);
        return std::int64_t{static_cast<std::int32_t>(page)} - origin;
    };
    // Points go into the path in band coordinates while a fixed holds them
    // there.  The first that it does not hold moves the path to page
    // coordinates, where every point fits (step keeps them in 32 bits), and
    // there it stays until it is painted.
    auto to_path = [&](const std::int64_t* band, fixed* out, int count) {
        bool fit = true;
        for (int i = 0; i < count; ++i) fit = fit && fits_fixed(band[i]);
        if (!fit && !pp->page_coords) {
            if (!fits_fixed(origin_x) || !fits_fixed(origin_y)) {
                code = bad(pst, cbuf, op, at);
                return false;
            }
            code = kx_path_translate(ppath, static_cast<fixed>(origin_x), static_cast<fixed>(origin_y));
            if (code < 0) return false;
            pp->page_coords = true;
        }
        for (int i = 0; i < count; ++i)
            out[i] = static_cast<fixed>(band[i] + (!pp->page_coords ? 0 : i % 2 ? origin_y : origin_x));
        return true;
    };
    auto move = [&](std::int64_t dx, std::int64_t dy) {
        if (code < 0) return;
        const std::int64_t pt[2] = {step(pp->cx, dx, origin_x), step(pp->cy, dy, origin_y)};
        fixed f[2];
        if (!to_path(pt, f, 2)) return;
        pp->cx = pt[0], pp->cy = pt[1];
        code = kx_path_add_point(ppath, f[0], f[1]);
    };
    auto line = [&](std::int64_t dx, std::int64_t dy) {
        if (code < 0) return;
        const std::int64_t pt[2] = {step(pp->cx, dx, origin_x), step(pp->cy, dy, origin_y)};
        fixed f[2];
        if (!to_path(pt, f, 2)) return;
        pp->cx = pt[0], pp->cy = pt[1];
        code = kx_path_add_line_notes(ppath, f[0], f[1], notes);
    };
    // Control points and end relative to the segment's start.
    auto curve = [&](std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t x3,
                     std::int64_t y3) {
        const std::int64_t pts[6] = {step(pp->cx, x1, origin_x), step(pp->cy, y1, origin_y),
                                     step(pp->cx, x2, origin_x), step(pp->cy, y2, origin_y),
                                     step(pp->cx, x3, origin_x), step(pp->cy, y3, origin_y)};
        const std::int64_t rel[6] = {x1, y1, x2, y2, x3, y3};
        fixed f[6];
        if (code < 0 || !to_path(pts, f, 6)) return;
        // Kept modulo 2^32 as well, as the writer compares them.
        for (int i = 0; i < 6; ++i) pp->prev_curve[i] = static_cast<fixed>(static_cast<std::uint32_t>(rel[i]));
        pp->cx = pts[4], pp->cy = pts[5];
        code = kx_path_add_curve_notes(ppath, f[0], f[1], f[2], f[3], f[4], f[5], notes);
    };
    // From the six deltas of the format: c1 - start, c2 - c1, end - c2.
    auto curve_d = [&](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t e,
                       std::int64_t f) { curve(a, b, a + c, b + d, a + c + e, b + d + f); };
    const auto sgn = [](std::int32_t a, std::int32_t b) { return (a ^ b) < 0 ? -1 : 1; };
    switch (op) {
        case band_op_rmoveto: move(v[0], v[1]); break;
        case band_op_rlineto: line(v[0], v[1]); break;
        case band_op_hlineto: line(v[0], 0); break;
        case band_op_vlineto: line(0, v[0]); break;
        case band_op_rmoveto_lineto:
            move(v[0], v[1]);
            line(v[2], v[3]);
            break;
        case band_op_rmoveto_2lineto:
            move(v[0], v[1]);
            line(v[2], v[3]);
            line(v[4], v[5]);
            break;
        case band_op_rmoveto_3lineto:
            move(v[0], v[1]);
            line(v[2], v[3]);
            line(v[4], v[5]);
            line(-std::int64_t{v[2]}, -std::int64_t{v[3]});
            break;
        case band_op_rrcurveto: curve_d(v[0], v[1], v[2], v[3], v[4], v[5]); break;
        case band_op_hvcurveto: curve_d(v[0], 0, v[1], v[2], 0, v[3]); break;
        case band_op_vhcurveto: curve_d(0, v[0], v[1], v[2], v[3], 0); break;
        case band_op_curveto_from_start: curve_d(0, 0, v[0], v[1], v[2], v[3]); break;
        case band_op_curveto_to_end: curve_d(v[0], v[1], v[2], v[3], 0, 0); break;
        case band_op_vquarter_curveto: {
            const int s = sgn(v[0], v[1]);
            curve_d(0, v[0], v[1], std::int64_t{s} * v[1], std::int64_t{s} * v[0], 0);
            break;
        }
        case band_op_hquarter_curveto: {
            const int s = sgn(v[0], v[1]);
            curve_d(v[0], 0, std::int64_t{s} * v[1], v[1], 0, std::int64_t{s} * v[0]);
            break;
        }
        case band_op_mirror_curveto: {
            const std::int64_t x1 = pp->prev_curve[0], y1 = pp->prev_curve[1], x2 = pp->prev_curve[2],
                               y2 = pp->prev_curve[3], x3 = pp->prev_curve[4], y3 = pp->prev_curve[5];
            if (x1 == 0)
                curve(x3 - x2, y2 - y3, x3, y1 - y3, x3, -y3);
            else
                curve(x2 - x3, y3 - y2, x1 - x3, y3 - y1, -x3, y3);
            break;
        }
        case band_op_closepath: {
            code = kx_path_close_subpath_notes(ppath, sn_none);
            kq_fixed_point cp{};
            if (code >= 0 && kx_path_current_point(ppath, &cp) >= 0) {
                pp->cx = cp.x, pp->cy = cp.y;
                if (pp->page_coords) pp->cx -= origin_x, pp->cy -= origin_y;
            }
            break;
        }
        default: return bad(pst, cbuf, op, at);
    }
    if (code < 0) return code;
    *pptr = p;
    return 0;
}

// band_op_polyfill: a triangle or a parallelogram from the first points.
int play_polyfill(kx_device* tdev, playback_state* pst, path* ppath) {
    kq_fixed_point pts[4];
    int n = 0;
    kq_path_enum e;
    int code = kx_path_enum_init(&e, ppath);
    if (code < 0) return code;
    kq_fixed_point seg[3];
    while (n < 4) {
        const int t = kx_path_enum_next(&e, seg);
        if (t <= 0) {
            if (t < 0) return t;
            break;
        }
        if (t == kx_pe_moveto || t == kx_pe_lineto) pts[n++] = seg[0];
    }
    if (n < 3) return 0;
    const kq_fixed_point p0 = pts[0], p1 = pts[1], p2 = pts[2];
    // The sides, as the device procedures take them.  The writer records
    // the corners of a call, whose sides a fixed holds; corners further
    // apart than that are refused.
    bool fits = true;
    auto side = [&fits](fixed to, fixed from) {
        const std::int64_t d = std::int64_t{to} - from;
        fits = fits && d >= min_fixed && d <= max_fixed;
        return static_cast<fixed>(d);
    };
    const fixed ax = side(p1.x, p0.x), ay = side(p1.y, p0.y);
    const bool triangle = n == 3 || (pts[3].x == p0.x && pts[3].y == p0.y);
    const kq_fixed_point from = triangle ? p0 : p1;
    const fixed bx = side(p2.x, from.x), by = side(p2.y, from.y);
    if (!fits) return kq_error_rangecheck;
    if (triangle)
        return tdev->procs.fill_triangle(tdev, p0.x, p0.y, ax, ay, bx, by, &pst->dev_color, pst->imager.log_op);
    return tdev->procs.fill_parallelogram(tdev, p0.x, p0.y, ax, ay, bx, by, &pst->dev_color, pst->imager.log_op);
}

// Copies the start of from into to: its segments up to the fourth point a
// polyfill reads, which flattens to the same first points as the whole path.
int copy_polyfill_prefix(const path* from, path* to) {
    int points = 0, code = 0;
    for (const segment* s = kx_path_first_subpath(from); s && points < 4 && code >= 0; s = s->next) {
        switch (s->type) {
            case s_start: code = kx_path_add_point(to, s->point.x, s->point.y), ++points; break;
            case s_line: code = kx_path_add_line_notes(to, s->point.x, s->point.y, s->notes), ++points; break;
            case s_line_close: code = kx_path_close_subpath_notes(to, s->notes); break;
            case s_curve: {
                const curve* pc = static_cast<const curve*>(s);
                code = kx_path_add_curve_notes(to, pc->p1.x, pc->p1.y, pc->p2.x, pc->p2.y, pc->point.x, pc->point.y,
                                               s->notes);
                ++points;
                break;
            }
            default:   // anything else: the whole path
                kx_path_new(to);
                return kx_path_copy_reducing(from, to, max_fixed, nullptr, 0);
        }
    }
    return code;
}

// The part of a clip's flattened path that can change pixels of the band: a
// curve wholly beyond one side of the band, grown by how far the paint
// reaches, may become a line.  Not for a stroke that draws dashes (those
// after it would shift): such a curve stays a curve standing for its lines
// (*far is set), which the dasher walks for the pattern's phase.  Dots are
// kept: they come only from subpaths of no length, and a curve closing on
// itself never becomes a line.  False when no box is known.
bool clip_keep_box(const playback_state* pst, std::uint8_t op, const path* ppath, kq_fixed_rect* keep,
                   bool* far) {
    *far = false;
    std::int64_t gx = std::int64_t{pst->imager.fill_adjust.x} + 2 * fixed_1;
    std::int64_t gy = std::int64_t{pst->imager.fill_adjust.y} + 2 * fixed_1;
    if (op == band_op_stroke) {
        const line_params& lp = pst->imager.line_params;
        if (lp.dash_params.pattern_size != 0 && lp.dash_params.pattern && !kx_dash_below_device_pixel(&pst->imager)) {
            const kq_fixed_rect band{{0, 0}, {int2fixed(pst->target->width), int2fixed(pst->target->height)}};
            *far = kx_stroke_dash_visible_box(pst->tdev, &pst->imager, band, keep);
            return *far;
        }
        kq_fixed_point reach;
        if (kx_stroke_path_expansion(&pst->imager, ppath, &reach) < 0) return false;
        gx += std::abs(std::int64_t{reach.x});
        gy += std::abs(std::int64_t{reach.y});
    }
    auto widen = [](std::int64_t v) { return static_cast<fixed>(std::clamp<std::int64_t>(v, min_fixed, max_fixed)); };
    const std::int64_t w = std::int64_t{pst->target->width} * fixed_1;
    const std::int64_t h = std::int64_t{pst->target->height} * fixed_1;
    *keep = {{widen(-gx), widen(-gy)}, {widen(w + gx), widen(h + gy)}};
    return true;
}

// Moves the positions stroke adjustment remembers (a stroke's ends as
// computed and as adjusted) by (dx, dy); forgets them if they leave the
// fixed range.
void move_stroke_memory(kx_stroke_adjust_memory* m, std::int64_t dx, std::int64_t dy) {
    if (!m->stored) return;
    for (kq_fixed_point* pts : {m->computed, m->adjusted})
        for (int i = 0; i < 2; ++i) {
            const std::int64_t x = pts[i].x + dx, y = pts[i].y + dy;
            if (!fits_fixed(x) || !fits_fixed(y)) {
                m->stored = 0;
                return;
            }
            pts[i] = {static_cast<fixed>(x), static_cast<fixed>(y)};
        }
}

// The device a path in page coordinates is drawn on: a clipping device on
// tdev whose rectangles are the band's clip (`region`) or the band itself,
// and which moves every drawing call by the band's origin.  The engines
// draw the path as on the full page; only their output is moved.
int make_page_mover(playback_state* pst, playback_paths* pp, kx_device* tdev, const clip_path* region,
                    kx_device_clip* mover) {
    if (!region) {
        if (!pp->band_box) {
            pp->band_box = kx_cpath_alloc(pst->mem, "clist_playback_band(band box)");
            if (!pp->band_box) return kq_error_vmerror;
        }
        kq_fixed_rect box{{0, 0}, {int2fixed(tdev->width), int2fixed(tdev->height)}};
        const int code = kx_cpath_from_rectangle(pp->band_box, &box);
        if (code < 0) return code;
        region = pp->band_box;
    }
    kx_make_clip_device_on_stack(mover, region, tdev);
    mover->translation = kq_int_point{-pst->x0, -pst->y0};
    mover->max_fill_band = tdev->max_fill_band;
    move_stroke_memory(&mover->stroke_adjust_memory, std::int64_t{pst->x0} * fixed_scale,
                       std::int64_t{pst->y0} * fixed_scale);
    return 0;
}

// What the drawing left in the mover's stroke memory goes back to tdev.
void leave_page_mover(const playback_state* pst, kx_device_clip* mover, kx_device* tdev) {
    tdev->stroke_adjust_memory = mover->stroke_adjust_memory;
    move_stroke_memory(&tdev->stroke_adjust_memory, -std::int64_t{pst->x0} * fixed_scale,
                       -std::int64_t{pst->y0} * fixed_scale);
}

// A box in band coordinates moved to page coordinates.  An end held at the
// fixed range's end stays there, and one that leaves the range is held at
// its end: the box only grows.
void band_box_to_page(const playback_state* pst, kq_fixed_rect* box) {
    auto move = [](fixed& v, std::int64_t by) {
        if (v != min_fixed && v != max_fixed)
            v = static_cast<fixed>(std::clamp<std::int64_t>(v + by, min_fixed, max_fixed));
    };
    const std::int64_t ox = std::int64_t{pst->x0} * fixed_scale, oy = std::int64_t{pst->y0} * fixed_scale;
    move(box->p.x, ox);
    move(box->p.y, oy);
    move(box->q.x, ox);
    move(box->q.y, oy);
}

// Fill, eofill, stroke and polyfill.
int play_paint(playback_state* pst, playback_paths* pp, std::uint8_t op) {
    if (!pp->path_made) {
        int code = kx_path_init_local(&pp->ppath, pst->mem);
        if (code < 0) return code;
        pp->path_made = true;
    }
    int code = 0;
    if (pst->drawing) {
        kx_device* tdev = pst->tdev;
        const clip_path* clip = pst->active_clip;
        // A path in page coordinates goes to a device that moves its output
        // into the band, clipped there as the band's own paths are (a
        // polygon by the band alone).
        kx_device_clip mover;
        if (pp->page_coords) {
            code = make_page_mover(pst, pp, tdev, op == band_op_polyfill ? nullptr : clip, &mover);
            if (code < 0) {
                end_path(pst, pp);
                return code;
            }
            tdev = &mover;
            clip = nullptr;
        }
        path* ppath = &pp->ppath;
        path flat;
        bool flat_made = false;
        // A clip being built takes its curves flattened (not for a stroke
        // whose pen is refused before the path is looked at).
        if (pp->accum && kx_path_has_curves(ppath) &&
            (op != band_op_stroke || kx_stroke_pen_fits(&pst->imager))) {
            code = kx_path_init_local(&flat, pst->mem);
            if (code >= 0) {
                flat_made = true;
                const fixed fixed_flat = float2fixed_rounded(pst->imager.flatness);
                const int options = pst->imager.accurate_curves ? pco_accurate : 0;
                kq_fixed_rect keep;
                if (op == band_op_polyfill) {
                    // Only the first points are read: flatten no further.
                    path prefix;
                    code = kx_path_init_local(&prefix, pst->mem);
                    if (code >= 0) {
                        code = copy_polyfill_prefix(ppath, &prefix);
                        if (code >= 0)
                            code = kx_path_copy_reducing_start(&prefix, &flat, fixed_flat, &pst->imager,
                                                               options, 4);
                        kx_path_free(&prefix, "clist_render_band");
                    }
                } else {
                    bool far = false;
                    const bool kept = clip_keep_box(pst, op, ppath, &keep, &far);
                    if (kept && pp->page_coords) band_box_to_page(pst, &keep);
                    code = kx_path_copy_reducing(ppath, &flat, fixed_flat, &pst->imager,
                                                 options | (far ? pco_far_curves : 0), kept ? &keep : nullptr);
                }
                ppath = &flat;
            }
        }
        if (code >= 0) {
            switch (op) {
                case band_op_fill:
                case band_op_eofill: {
                    kx_fill_params params{};
                    params.rule = op == band_op_eofill ? kx_rule_even_odd : kx_rule_winding_number;
                    params.adjust = pst->imager.fill_adjust;
                    params.flatness = pst->imager.flatness;
                    code = tdev->procs.fill_path(tdev, &pst->imager, ppath, &params, &pst->dev_color, clip);
                    break;
                }
                case band_op_stroke: {
                    kx_stroke_params params{};
                    params.flatness = pst->imager.flatness;
                    params.traditional = 0;
                    code = tdev->procs.stroke_path(tdev, &pst->imager, ppath, &params, &pst->dev_color, clip);
                    break;
                }
                default: code = play_polyfill(tdev, pst, ppath); break;
            }
        }
        if (pp->page_coords) leave_page_mover(pst, &mover, pst->tdev);
        if (flat_made) kx_path_free(&flat, "clist_render_band");
    }
    end_path(pst, pp);
    return code < 0 ? code : 0;
}

// The device trapezoids are drawn on: a clipping device while a clip is on.
kx_device* trapezoid_device(playback_state* pst, playback_paths* pp) {
    if (!pst->active_clip) return pst->tdev;
    if (!pp->clipper) {
        void* raw = kq_alloc_bytes(pst->mem, sizeof(kx_device_clip), "clist_playback_band(clipper)");
        if (!raw) return nullptr;
        pp->clipper = static_cast<kx_device_clip*>(raw);
        pp->clipper_valid = false;
    }
    if (!pp->clipper_valid || pp->clipper->target != pst->tdev) {
        kx_make_clip_device_on_stack(pp->clipper, pst->active_clip, pst->tdev);
        pp->clipper_valid = true;
    }
    if (pp->clipper->color_info.num_components != pst->tdev->color_info.num_components)
        pp->clipper->color_info = pst->tdev->color_info;
    return pp->clipper;
}

// band_op_fill_trapezoid, with or without linear colour.
int play_trapezoid(playback_state* pst, playback_paths* pp, playback_buffer* cbuf, const std::uint8_t** pptr) {
    const std::uint8_t op = band_op_fill_trapezoid;
    const std::uint8_t* at = *pptr - 1;
    const std::uint8_t* p = *pptr;
    // The longest record: 15 numbers and four colours of frac31 components.
    const std::int64_t longest = 15 * cmd_max_w_size + 4 * KX_DEVICE_COLOR_MAX_COMPONENTS * cmd_max_frac31_size;
    if (cbuf->end - p < longest && cbuf->end_status >= 0) {
        int code = top_up_cbuf(cbuf, &p);
        if (code < 0) return code;
        at = p - 1;
    }
    cmd_trapezoid t{};
    t.num_components = pst->cdev->color_info.num_components;
    const std::uint8_t* q = cmd_get_trapezoid(p, cbuf->end, &t);
    if (!q) return bad(pst, cbuf, op, at);
    *pptr = q;
    if (!pst->drawing) return 0;
    const bool swap = (t.options & cmd_trap_swap_axes) != 0;
    // Coordinates in the band: the origin comes off x and y (exchanged when
    // the axes are swapped).
    const std::int64_t ox = std::int64_t{swap ? pst->y0 : pst->x0} * fixed_scale;
    const std::int64_t oy = std::int64_t{swap ? pst->x0 : pst->y0} * fixed_scale;
    std::int64_t xs[4] = {t.left_start_x - ox, t.left_end_x - ox, t.right_start_x - ox, t.right_end_x - ox};
    std::int64_t ys[4] = {t.left_start_y - oy, t.left_end_y - oy, t.right_start_y - oy, t.right_end_y - oy};
    std::int64_t yb = std::int64_t{t.ybot} - oy, yt = std::int64_t{t.ytop} - oy;
    kq_fixed_point pts[4];
    for (int i = 0; i < 4; ++i) {
        if (!fits_fixed(xs[i]) || !fits_fixed(ys[i])) return bad(pst, cbuf, op, at);
        pts[i] = {static_cast<fixed>(xs[i]), static_cast<fixed>(ys[i])};
    }
    kx_device* dev = trapezoid_device(pst, pp);
    if (!dev) return kq_error_vmerror;
    const std::int64_t limit = std::int64_t{swap ? pst->tdev->width : pst->tdev->height} * fixed_scale;
    if (!(t.options & cmd_trap_linear_color)) {
        yb = std::max<std::int64_t>(yb, fixed_half);
        yt = std::min<std::int64_t>(yt, limit);
        if (!fits_fixed(yb) || !fits_fixed(yt)) return bad(pst, cbuf, op, at);
        const kq_fixed_edge left{pts[0], pts[1]}, right{pts[2], pts[3]};
        return kx_default_fill_trapezoid(dev, &left, &right, static_cast<fixed>(yb), static_cast<fixed>(yt), swap,
                                         &pst->dev_color, pst->imager.log_op);
    }
    const std::int64_t cpx = t.clip_px - ox, cpy = std::max<std::int64_t>(t.clip_py - oy, 0);
    const std::int64_t cqx = t.clip_qx - ox, cqy = std::min<std::int64_t>(t.clip_qy - oy, limit);
    if (!fits_fixed(cpx) || !fits_fixed(cpy) || !fits_fixed(cqx) || !fits_fixed(cqy) || !fits_fixed(yb) ||
        !fits_fixed(yt))
        return bad(pst, cbuf, op, at);
    const kq_fixed_rect clip{{static_cast<fixed>(cpx), static_cast<fixed>(cpy)},
                             {static_cast<fixed>(cqx), static_cast<fixed>(cqy)}};
    kx_linear_fill_attrs fa{};
    fa.clip = &clip;
    fa.swap_axes = swap;
    fa.ht = nullptr;
    fa.lop = lop_default;
    fa.ystart = static_cast<fixed>(yb);
    fa.yend = static_cast<fixed>(yt);
    const frac31* c[4];
    for (int k = 0; k < 4; ++k) c[k] = (t.color_mask & (1u << k)) ? t.colors[k] : nullptr;
    if (t.options & cmd_trap_triangle) {
        int code = dev->procs.fill_linear_color_triangle(dev, &fa, &pts[0], &pts[1], &pts[2], c[0], c[1], c[2]);
        if (code != 0) return code < 0 ? code : 0;
        if (!pp->pfs) {
            void* raw = kq_alloc_bytes(pst->mem, sizeof(patch_fill_state), "clist_playback_band(pfs)");
            if (!raw) return kq_error_vmerror;
            pp->pfs = ::new (raw) patch_fill_state{};
        }
        if (!pp->pfs_made) {
            code = kx_init_patch_fill_state_for_clist(dev, pp->pfs, pst->mem);
            if (code < 0) return code;
            pp->pfs_made = true;
        }
        pp->pfs->rect = clip;
        code = kx_fill_triangle_small(pp->pfs, &fa, &pts[0], &pts[1], &pts[2], c[0], c[1], c[2]);
        return code < 0 ? code : 0;
    }
    const int code = dev->procs.fill_linear_color_trapezoid(dev, &fa, &pts[0], &pts[1], &pts[2], &pts[3], c[0], c[1],
                                                            c[2], c[3]);
    if (code == 0) return kq_error_unregistered;
    return code < 0 ? code : 0;
}

void forget_clipper(playback_paths* pp) { pp->clipper_valid = false; }

}  // namespace

int clist_play_path(playback_state* pst, playback_buffer* cbuf, std::uint8_t op, const std::uint8_t** pptr) {
    playback_paths* pp = paths_of(pst);
    if (!pp) return kq_error_vmerror;
    if (op <= band_op_closepath) return play_segment(pst, pp, cbuf, op, pptr);
    switch (op) {
        case band_op_fill:
        case band_op_eofill:
        case band_op_stroke:
        case band_op_polyfill: return play_paint(pst, pp, op);
        case band_op_fill_trapezoid: return play_trapezoid(pst, pp, cbuf, pptr);
        default: return bad(pst, cbuf, op, *pptr - 1);
    }
}

int clist_play_clip(playback_state* pst, playback_buffer*, std::uint8_t op, const std::uint8_t**) {
    playback_paths* pp = paths_of(pst);
    if (!pp) return kq_error_vmerror;
    forget_clipper(pp);
    if (!pst->drawing) return 0;
    switch (op) {
        case band_op_clip_begin: {
            if (pp->accum) return kq_error_rangecheck;
            if (!pp->clip) {
                pp->clip = kx_cpath_alloc(pst->mem, "clist_playback_band(clip)");
                if (!pp->clip) return kq_error_vmerror;
            }
            int code = kx_cpath_reset(pp->clip);
            if (code < 0) return code;
            void* raw = kq_alloc_bytes(pst->mem, sizeof(kx_device_cpath_accum), "clist_playback_band(accum)");
            if (!raw) return kq_error_vmerror;
            pp->accum = static_cast<kx_device_cpath_accum*>(raw);
            kx_cpath_accum_begin(pp->accum, pst->mem);
            // The playback owns the accumulator: a drawing call that wraps
            // it (a raster operation's work device) takes and drops a
            // reference, which must not free it.
            rc_increment(static_cast<kx_device*>(pp->accum));
            const kq_fixed_rect cbox{{0, 0}, {int2fixed(pst->target->width), int2fixed(pst->target->height)}};
            kx_cpath_accum_set_cbox(pp->accum, &cbox);
            pp->accum->width = pst->target->width;
            pp->accum->height = pst->target->height;
            pst->tdev = pp->accum;
            pp->saved_lop_enabled = pst->lop_enabled;
            pp->saved_color = pst->dev_color;
            set_nonclient_dev_color(&pst->dev_color, 1);
            pst->lop_enabled = false;
            pst->imager.log_op = lop_default;
            pst->active_clip = nullptr;
            return 0;
        }
        case band_op_clip_end: {
            if (!pp->accum) return kq_error_rangecheck;
            int code = kx_cpath_accum_end(pp->accum, pp->clip);
            if (code < 0) kx_cpath_accum_discard(pp->accum);
            kq_free_object(pst->mem, pp->accum, "clist_playback_band(accum)");
            pp->accum = nullptr;
            pst->tdev = pst->target;
            pst->lop_enabled = pp->saved_lop_enabled;
            pst->dev_color = pp->saved_color;
            pst->imager.log_op = pst->lop_enabled ? pst->lop : lop_default;
            if (code < 0) return code;
            // A clip whose inner box covers the whole band clips nothing.
            kq_fixed_rect inner{};
            kx_cpath_inner_box(pp->clip, &inner);
            const bool covers = inner.p.x <= 0 && inner.p.y <= 0 && inner.q.x >= int2fixed(pst->target->width) &&
                                inner.q.y >= int2fixed(pst->target->height);
            pp->use_clip = !covers;
            pst->active_clip = covers ? nullptr : pp->clip;
            return 0;
        }
        case band_op_clip_on:
            if (pp->use_clip && !pp->accum) pst->active_clip = pp->clip;
            return 0;
        case band_op_clip_off: pst->active_clip = nullptr; return 0;
        default: return kq_error_rangecheck;
    }
}

void clist_playback_paths_free(playback_state* pst) {
    playback_paths* pp = pst->paths;
    if (!pp) return;
    if (pp->path_made) kx_path_free(&pp->ppath, "clist_render_band");
    if (pp->accum) {
        kq_closedevice(pp->accum);
        kx_cpath_accum_discard(pp->accum);
        kq_free_object(pst->mem, pp->accum, "clist_playback_band(accum)");
        if (pst->target) pst->tdev = pst->target;
    }
    if (pp->clip) kx_cpath_free(pp->clip, "clist_playback_band(clip)");
    if (pp->band_box) kx_cpath_free(pp->band_box, "clist_playback_band(band box)");
    if (pp->clipper) kq_free_object(pst->mem, pp->clipper, "clist_playback_band(clipper)");
    if (pp->pfs) {
        if (pp->pfs_made) term_patch_fill_state(pp->pfs);
        pp->pfs->~patch_fill_state();
        kq_free_object(pst->mem, pp->pfs, "clist_playback_band(pfs)");
    }
    pst->active_clip = nullptr;
    pp->~playback_paths();
    kq_free_object(pst->mem, pp, "clist_playback_band(paths)");
    pst->paths = nullptr;
}

}  // namespace corvane
