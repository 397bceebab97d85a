// The stroke walk: set-up, bounding and clipping, flattening and dashing,
// the pen width in device space, dots and zero-length segments, and the
// choice of join and cap at every vertex.
//
// Each nondegenerate segment becomes a line piece.  A piece is drawn only
// once its successor is known, so that the join between them can be drawn
// with it; the first piece of a closed subpath waits until the end, where
// it is the successor of the last piece.  Polygons that the line procedure
// leaves in the local path are filled right away when the raster operation
// allows a pixel to be painted twice, and all together at the end when it
// does not (so that overlapping pieces of an exclusive-or stroke paint each
// pixel once).
#include "base/path/stroke.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/core/errors.h"
#include "base/clip/clip_device.h"
#include "base/color/dc_pure.h"
#include "base/path/dash.h"
#include "base/path/flatten.h"
#include "base/path/stroke_adjust.h"
#include "base/path/stroke_join.h"
#include "base/state/coord_ops.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

using i64 = std::int64_t;

inline fixed saturate(i64 v) {
    return v > max_fixed ? max_fixed : v < min_fixed ? min_fixed : static_cast<fixed>(v);
}
// A dot's extent along one axis, in whole fixed units (toward zero), held
// within 2^30: a longer dot reaches past any page, and its end then stays
// within a line's reach of its start (the difference of two coordinates
// must fit a fixed).
inline i64 dot_offset(double d) {
    constexpr double limit = 1073741824.0;
    return d > limit ? i64{1} << 30 : d < -limit ? -(i64{1} << 30) : static_cast<i64>(d);
}
inline bool is_zero(kq_fixed_point p) { return p.x == 0 && p.y == 0; }
inline bool same_point(kq_fixed_point a, kq_fixed_point b) { return a.x == b.x && a.y == b.y; }

// A piece in the walk, with what the join and flag decisions need.
struct walk_piece {
    line_piece lp;
    bool cont;        // continues its predecessor (same source curve)
    int marks;        // its dash marks (nf_dash_head, nf_dash_tail)
    bool run_start;   // starts a run: drawn with first = 0 (start cap)
    // A dot: a whole subpath at most a pixel long.  Painted with a thin pen
    // it is the one pixel holding dot_centre.
    bool dot;
    kq_fixed_point dot_centre;
};

// A dot's one-pixel extent: from p, one device pixel along d (not zero).
kq_fixed_point one_pixel_along(kq_fixed_point p, kq_fixed_point d) {
    const double l = std::hypot(static_cast<double>(d.x), static_cast<double>(d.y));
    return {saturate(p.x + std::llround(d.x * 256.0 / l)), saturate(p.y + std::llround(d.y * 256.0 / l))};
}
inline kq_fixed_point midpoint(kq_fixed_point a, kq_fixed_point b) {
    return {static_cast<fixed>((i64{a.x} + b.x) >> 1), static_cast<fixed>((i64{a.y} + b.y) >> 1)};
}

// Everything the walk needs about the transform and pen.
struct stroke_setup {
    const kq_imager_state* pis;
    const kq_matrix* ctm;
    int orientation;        // 1 diagonal, 2 anti-diagonal, 0 general
    int uniform;            // 1, -1 (uniform up to a reflection), 0
    bool reflected;         // the transform reverses orientation
    // Device space itself is mirrored.  The pen's width vector lies on the
    // right of the piece exactly when this is set, whatever the transform
    // (see make_piece), so it is what tells the line procedures on which
    // side of a turn its outer corner lies.
    bool mirrored;
    bool always_thin;
    double device_half_width;   // fixed units, when uniform != 0
};

// Builds a piece from p0 to p1 whose direction is delta (not zero).
int make_piece(const stroke_setup& su, kq_fixed_point p0, kq_fixed_point p1,
               kq_fixed_point delta, line_piece* plp) {
    plp->start.p = p0;
    plp->end.p = p1;
    plp->vector = {static_cast<fixed>(static_cast<std::uint32_t>(i64{p1.x} - p0.x)),
                   static_cast<fixed>(static_cast<std::uint32_t>(i64{p1.y} - p0.y))};
    plp->thin = 0;
    if (su.always_thin) {
        plp->width = {0, 0};
        plp->end.cap_delta = {0, 0};
        plp->thin = 1;
        return 0;
    }
    const kq_matrix& m = *su.ctm;
    const double w = std::fabs(su.pis->line_params.half_width);
    if (su.uniform == 0) {
        // The pen is round in user space: take the direction back there,
        // scale it to the half width, and bring the pen's axes forward.
        kq_point u;
        const int code = kq_imager_idtransform(su.pis, delta.x, delta.y, &u);
        if (code < 0) return code;
        const double len = std::hypot(u.x, u.y);
        if (!(len > 0)) return kq_error_undefinedresult;
        const float scale = static_cast<float>(256.0 * w / len);
        double ux = u.x * scale, uy = u.y * scale;
        const bool skew = su.orientation != 1;
        auto t = [](double v) { return static_cast<i64>(v); };
        plp->end.cap_delta = {
            saturate(t(m.xx * ux) + (skew ? t(m.yx * uy) : 0)),
            saturate(t(m.yy * uy) + (skew ? t(m.xy * ux) : 0))};
        if (su.reflected == su.mirrored) ux = -ux, uy = -uy;
        plp->width = {saturate(t(m.xx * uy) - (skew ? t(m.yx * ux) : 0)),
                      saturate((skew ? t(m.xy * uy) : 0) - t(m.yy * ux))};
        const kq_fixed_point wd = plp->width, v = plp->vector;
        if (v.y == 0)
            plp->thin = std::llabs(wd.y) <= 127;
        else if (v.x == 0)
            plp->thin = std::llabs(wd.x) <= 127;
        else
            plp->thin = (std::llabs(wd.x) <= 127 && std::llabs(wd.y) <= 127) ||
                        std::fabs(static_cast<double>(wd.y) * v.x -
                                  static_cast<double>(wd.x) * v.y) <
                            0.5 * std::hypot(static_cast<double>(v.x), static_cast<double>(v.y));
        return 0;
    }
    // A uniform transform: the pen is round in device space too.
    const double len = std::hypot(static_cast<double>(delta.x), static_cast<double>(delta.y));
    const double f = su.device_half_width / len;
    const kq_fixed_point cd{saturate(static_cast<i64>(delta.x * f)),
                            saturate(static_cast<i64>(delta.y * f))};
    plp->end.cap_delta = cd;
    plp->width = su.mirrored ? kq_fixed_point{cd.y, saturate(-i64{cd.x})}
                             : kq_fixed_point{saturate(-i64{cd.y}), cd.x};
    return 0;
}

int note_flags(const walk_piece& p, bool next_cont) {
    int f = p.marks;
    if (p.cont && next_cont) f |= nf_all_from_arc;
    if (p.cont || next_cont) f |= nf_some_from_arc;
    return f;
}

inline bool cap_sticks_out(int cap) { return cap == 1 || cap == 2; }

// The pieces after the subpath start s, up to the next subpath start.
inline bool ends_subpath(const segment* s) { return s == nullptr || s->type == s_start; }

// The clip box grown by the farthest a stroke's piece can paint from its
// segment: the pen's half width times the larger of the join's factor and 2
// (square and triangular caps), a dot, the fill adjustment, and two pixels
// for stroke adjustment's rounding.  False when that is beyond reckoning.
bool dash_visible_box(const kq_imager_state* pis, const kq_fixed_rect& clip, double dot_length,
                      kq_fixed_rect* out) {
    const line_params& lp = pis->line_params;
    const kq_matrix& m = pis->ctm;
    double factor = std::max(2.0f, join_expansion_factor(pis, lp.join));
    if (lp.curve_join >= 0) factor = std::max<double>(factor, join_expansion_factor(pis, lp.curve_join));
    const double reach = std::fabs(lp.half_width) * factor * 256.0;
    const double extra = std::fabs(dot_length) + 256.0 + 512.0;
    const double gx = reach * (std::fabs(m.xx) + std::fabs(m.yx)) + extra + std::abs(pis->fill_adjust.x);
    const double gy = reach * (std::fabs(m.xy) + std::fabs(m.yy)) + extra + std::abs(pis->fill_adjust.y);
    if (!(gx < 1073741824.0 && gy < 1073741824.0)) return false;
    const i64 ix = static_cast<i64>(gx) + 1, iy = static_cast<i64>(gy) + 1;
    *out = {{saturate(clip.p.x - ix), saturate(clip.p.y - iy)},
            {saturate(clip.q.x + ix), saturate(clip.q.y + iy)}};
    return true;
}

// Whether a pen of half width w (user space) stays under half a device
// pixel in every direction: its strokes are drawn as thin lines, which have
// no joins and no caps.
bool pen_always_thin(const kq_matrix& m, double w) {
    if (w == 0) return true;
    if (is_xxyy(&m) || is_xyyx(&m)) {
        const bool xxyy = is_xxyy(&m);
        const double a = std::fabs(xxyy ? m.xx : m.xy);
        const double b = std::fabs(xxyy ? m.yy : m.yx);
        return std::max(a, b) * w < 0.5;
    }
    const double xx = m.xx, xy = m.xy, yx = m.yx, yy = m.yy;
    const double s = std::sqrt(((xy + yx) * (xy + yx) + (xx - yy) * (xx - yy)) *
                               ((xy - yx) * (xy - yx) + (xx + yy) * (xx + yy)));
    return w * w * (xx * xx + xy * xy + yx * yx + yy * yy + s) * 0.5 < 0.25;
}

}  // namespace

float join_expansion_factor(const kq_imager_state* pis, int join) {
    switch (join) {
    case 0: return pis->line_params.miter_limit;
    case 4: return 2.0f;
    default: return 1.0f;
    }
}

int kx_stroke_path_expansion(const kq_imager_state* pis, const path* ppath, kq_fixed_point* ppt) {
    const line_params& lp = pis->line_params;
    const kq_matrix& m = pis->ctm;
    float expansion = lp.half_width;
    bool exact = false;
    if (is_xxyy(&m) || is_xyyx(&m)) {
        bool axis_aligned = true, all_closed = true;
        for (const subpath* sp = kx_path_first_subpath(ppath); sp && axis_aligned;
             sp = static_cast<const subpath*>(sp->last_segment->next)) {
            if (sp->curve_count != 0) axis_aligned = false;
            if (sp->last_segment->type != s_line_close) all_closed = false;
            for (const segment* s = sp->next; !ends_subpath(s) && axis_aligned; s = s->next) {
                if (s->type == s_curve) {
                    axis_aligned = false;
                } else if (s->point.x != s->prev->point.x && s->point.y != s->prev->point.y) {
                    axis_aligned = false;
                }
            }
        }
        const bool caps_out = cap_sticks_out(lp.start_cap) || cap_sticks_out(lp.end_cap) ||
                              cap_sticks_out(lp.dash_cap);
        exact = axis_aligned && (caps_out || all_closed);
    }
    if (!exact) {
        // Joins may reach further than half the width, unless there is no
        // join at all: one segment, or one segment and its closing line.
        bool no_joins = false;
        const subpath* sp = kx_path_first_subpath(ppath);
        if (!kx_path_has_curves(ppath) && ppath->subpath_count <= 1) {
            if (!sp) {
                no_joins = true;
            } else {
                int count = 0;
                const segment* last = sp;
                for (const segment* s = sp->next; !ends_subpath(s); s = s->next) ++count, last = s;
                no_joins = count <= 1 || (count == 2 && last->type == s_line_close);
            }
        }
        if (!no_joins) {
            float factor = join_expansion_factor(pis, lp.join);
            if (lp.curve_join >= 0) factor = std::max(factor, join_expansion_factor(pis, lp.curve_join));
            expansion *= factor;
        }
    }
    const float ex = expansion * (std::fabs(m.xx) + std::fabs(m.yx));
    const float ey = expansion * (std::fabs(m.xy) + std::fabs(m.yy));
    if (!(ex >= -8388608.0f && ex < 8388608.0f) || !(ey >= -8388608.0f && ey < 8388608.0f)) {
        // Joins reaching beyond the fixed range (a huge miter limit) do not
        // bound a pen under half a pixel: it draws thin lines, within a
        // pixel of the path.
        if (!pen_always_thin(m, std::fabs(lp.half_width))) return kq_error_limitcheck;
        ppt->x = ppt->y = fixed_scale;
        return 1;
    }
    ppt->x = static_cast<fixed>(ex * 256.0f);
    ppt->y = static_cast<fixed>(ey * 256.0f);
    return exact ? 0 : 1;
}

bool kx_stroke_pen_fits(const kq_imager_state* pis) {
    // A pen whose half width in device space does not fit a fixed cannot be
    // drawn (its width vectors would be cut at the range's ends).
    const kq_matrix& m = pis->ctm;
    const double w = std::fabs(pis->line_params.half_width);
    const double xx = m.xx, xy = m.xy, yx = m.yx, yy = m.yy;
    const double s = std::sqrt(((xy + yx) * (xy + yx) + (xx - yy) * (xx - yy)) *
                               ((xy - yx) * (xy - yx) + (xx + yy) * (xx + yy)));
    const double device_hw = w * std::sqrt((xx * xx + xy * xy + yx * yx + yy * yy + s) * 0.5) * 256.0;
    return device_hw < 2147483648.0;
}

bool kx_stroke_dash_visible_box(kx_device* dev, const kq_imager_state* pis, const kq_fixed_rect& clip,
                                kq_fixed_rect* out) {
    const line_params& lp = pis->line_params;
    if (lp.dash_params.pattern_size == 0 || !lp.dash_params.pattern || kx_dash_below_device_pixel(pis)) return false;
    // The dot length in device space, as the stroke takes it.
    double dot_length = 256.0 * lp.dot_length;
    if (dot_length != 0) {
        kq_matrix initial;
        if (dev->procs.get_initial_matrix(dev, &initial) < 0) return false;
        const kq_matrix& ctm = pis->ctm;
        const kq_matrix& dm = lp.dot_length_absolute ? initial : ctm;
        dot_length *= std::fabs(dm.xy) + std::fabs(dm.yy);
    }
    return dash_visible_box(pis, clip, dot_length, out);
}

namespace {

// The user length of a device step (fixed units); NaN when the CTM has no
// inverse.
double user_length(const kq_imager_state* pis, i64 dx, i64 dy) {
    if (dx == 0 && dy == 0) return 0;
    kq_point u;
    if (kq_distance_transform_inverse(static_cast<double>(dx), static_cast<double>(dy), &pis->ctm, &u) < 0)
        return std::numeric_limits<double>::quiet_NaN();
    return std::hypot(u.x, u.y) / fixed_scale;
}

// More lines than a stroke's flattening makes of the curve from p0 at
// fixed_flat: 2^(k+1) + 2 for the k the flattening takes (an accurate curve
// adds a line at each end).  A curve small beside the pen is flattened
// finer, at a flatness cut by the pen's reach; any flatness at most that
// cut one, or none, gives at least as many lines.
double curve_lines_bound(const kq_imager_state* pis, kq_fixed_point p0, const curve* pc, fixed fixed_flat) {
    int k;
    if (pc->notes & sn_far_curve) {
        k = (pc->notes & sn_far_k_mask) >> sn_far_k_shift;
    } else {
        const kq_matrix& m = pis->ctm;
        const double hw = pis->line_params.half_width;
        auto reach = [hw](double coeff_sum) {
            const double v = 2.0 * std::trunc(coeff_sum * hw * fixed_scale);
            return v > 0 ? std::min(v, 1e15) : 0.0;
        };
        const double ex = reach(std::fabs(m.xx) + std::fabs(m.yx)), ey = reach(std::fabs(m.xy) + std::fabs(m.yy));
        i64 xmin = p0.x, xmax = p0.x, ymin = p0.y, ymax = p0.y;
        for (const kq_fixed_point q : {pc->p1, pc->p2, pc->point}) {
            xmin = std::min<i64>(xmin, q.x), xmax = std::max<i64>(xmax, q.x);
            ymin = std::min<i64>(ymin, q.y), ymax = std::max<i64>(ymax, q.y);
        }
        const double w = static_cast<double>(xmax - xmin), h = static_cast<double>(ymax - ymin);
        double flat = fixed_flat;
        if (w > 0) flat = std::min(flat, std::floor(fixed_flat * w / (w + ex)));
        if (h > 0) flat = std::min(flat, std::floor(fixed_flat * h / (h + ey)));
        // One fixed unit under it, for the rounding of the cut.  The lines
        // grow as the flatness shrinks while a short curve's halved flatness
        // stays positive; below that the most any flatness gives (none
        // counts the chord's pixels instead).
        flat -= 1;
        if (flat >= 4) {
            k = kx_curve_log2_samples(p0.x, p0.y, pc, static_cast<fixed>(flat));
        } else {
            k = 0;
            for (const fixed f : {0, 1, 2, 3}) k = std::max(k, kx_curve_log2_samples(p0.x, p0.y, pc, f));
        }
    }
    return std::ldexp(1.0, k + 1) + 2;
}

}  // namespace

bool kx_stroke_dashes_surely_bounded(const kq_imager_state* pis, const path* ppath, float flatness,
                                     std::int64_t max_elements) {
    const kx_dash_params& dp = pis->line_params.dash_params;
    if (dp.pattern_size == 0 || !dp.pattern || kx_dash_below_device_pixel(pis)) return true;
    const std::uint32_t size = dp.pattern_size;
    double sum = 0;
    for (std::uint32_t i = 0; i < size; ++i) sum += dp.pattern[i];
    // One cycle of the pattern (two rounds of an odd count of elements) and
    // the elements it crosses.
    const double cycle = sum * (size % 2 ? 2 : 1);
    const double cycle_elements = size % 2 ? 2.0 * size : size;
    const double pattern_length = std::min(sum, static_cast<double>(dp.pattern_length));
    if (!(pattern_length > 0) || !std::isfinite(cycle)) return false;
    // How much longer than its user length a segment may walk: its ends
    // rounded to the device grid, and the slack by which an element ending
    // just short of a vertex is taken to end there.
    const double unit = user_length(pis, fixed_1, 0) + user_length(pis, 0, fixed_1);
    const double stray = 2 * unit + 1.0 / fixed_scale;
    const fixed fixed_flat = static_cast<fixed>(256 * flatness);
    // Over-long lines are split once by the flattening copy.
    const double line_lines = kx_path_has_long_segments(ppath) ? 2 : 1;
    double elements = 0, segments = 0;
    for (const subpath* sp = kx_path_first_subpath(ppath); sp;
         sp = static_cast<const subpath*>(sp->last_segment->next)) {
        const segment* const end = sp->last_segment->next;
        // A closed subpath starting in a dash is walked again for that dash,
        // and a third time when it is one dash all round.
        const double passes = dp.start_ink_on && sp->last_segment->type == s_line_close ? 3 : 1;
        double length = 0, lines = 0, adapted = 0;
        kq_fixed_point p = sp->point;
        for (const segment* s = sp->next; s != end; s = s->next) {
            const kq_fixed_point q = s->point;
            double len, n;
            if (s->type == s_curve) {
                const curve* pc = static_cast<const curve*>(s);
                n = curve_lines_bound(pis, p, pc, fixed_flat);
                // The flattened points lie on the curve, no longer than its
                // control polygon; an accurate curve's two moved ends stay in
                // the control points' hull, each adding at most twice its span.
                len = 5 * (user_length(pis, i64{pc->p1.x} - p.x, i64{pc->p1.y} - p.y) +
                           user_length(pis, i64{pc->p2.x} - pc->p1.x, i64{pc->p2.y} - pc->p1.y) +
                           user_length(pis, i64{q.x} - pc->p2.x, i64{q.y} - pc->p2.y));
            } else {
                n = line_lines;
                len = user_length(pis, i64{q.x} - p.x, i64{q.y} - p.y);
            }
            len += n * stray;
            length += len;
            lines += n;
            // An adapted pattern is fitted to each line afresh: a whole number
            // of patterns, at most one more than the line holds, after what is
            // left of the first element.
            adapted += (len / pattern_length + 2 * n) * size;
            p = q;
        }
        // Otherwise the phase runs on from one segment to the next: a pass
        // crosses the element ends of the subpath's length.
        elements += passes * (dp.adapt ? adapted : (length / cycle + 1) * cycle_elements);
        segments += passes * lines;
    }
    const double most = static_cast<double>(max_elements);
    return elements < most && segments < 2 * most;   // false for NaN
}

int kx_default_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                           const kx_stroke_params* params, const kx_device_color* pdcolor,
                           const clip_path* pcpath) {
    return kx_stroke_path_only(ppath, nullptr, dev, pis, params, pdcolor, pcpath);
}

namespace {

// The stroke in progress: its set-up, paths and devices.
struct stroke_run {
    stroke_setup su;
    stroke_line_proc proc;
    path* ppath;                 // the path walked (flattened, dashed)
    path* out;                   // polygons or outline
    path* rpath;                 // reverse side (two-sided outline), or none
    bool paints;                 // out is local and gets filled
    bool fill_each;              // fill after every line procedure call
    kx_device* dev;              // the stroke's device
    kx_device* draw_dev;         // the device pieces are painted on (maybe a clipper)
    const kx_device_color* pdevc;
    const clip_path* pcpath;
    const kx_stroke_params* params;
    kx_fill_params fill_params;
    kq_fixed_rect box;
    int join, curve_join;
    bool traditional;
    double dot_length;           // device dot length, fixed units
    bool first_piece_of_stroke;
    std::int64_t held_dashes = 0;   // dashes whose outlines await the one fill

    int fill_collected() {
        int code;
        if (rpath && (code = kx_join_path_and_reverse(out, rpath)) < 0) return code;
        if (!kx_path_first_subpath(out)) return 0;
        code = dev->procs.fill_path(dev, su.pis, out, &fill_params, pdevc, pcpath);
        const int code2 = kx_path_new(out);
        return code < 0 ? code : code2;
    }

    int draw(walk_piece* p, walk_piece* next, bool next_cont, int first, int join_here,
             bool ensure_closed) {
        if (p->dot && p->lp.thin && paints) {
            // A thin line along a dot would paint one pixel, two or none
            // depending on where the dot falls within its pixel.
            const kq_logical_operation lop = su.pis->log_op;
            const int code = pdevc->type->fill_rectangle(pdevc, p->dot_centre.x >> fixed_shift,
                                                         p->dot_centre.y >> fixed_shift, 1, 1,
                                                         draw_dev, lop, nullptr);
            return code < 0 ? code : 0;
        }
        const int code = proc(out, rpath, ensure_closed, first, &p->lp, next ? &next->lp : nullptr,
                              pdevc, paints ? draw_dev : dev, su.pis, params, &box, su.uniform,
                              join_here, su.mirrored, note_flags(*p, next_cont));
        if (code < 0) return code;
        if (paints && fill_each) return fill_collected();
        return 0;
    }

    // Makes the piece for a segment, adjusts it and computes its corners.
    int piece(kq_fixed_point p0, kq_fixed_point p1, kq_fixed_point delta, bool lengthwise,
              walk_piece* wp) {
        int code = make_piece(su, p0, p1, delta, &wp->lp);
        if (code < 0) return code;
        if (!wp->lp.thin) {
            if (!first_piece_of_stroke) draw_dev->stroke_adjust_memory.stored = 0;
            adjust_stroke(draw_dev, &wp->lp, su.pis, false, lengthwise, wp->marks);
        }
        first_piece_of_stroke = false;
        compute_caps(&wp->lp);
        return 0;
    }

    // The start cap of a traditional stroke's first piece.
    int traditional_start_cap(walk_piece* first) {
        const line_params& lp = su.pis->line_params;
        line_piece* plp = &first->lp;
        if (plp->thin) {
            set_thin_widths(plp);
            adjust_stroke(draw_dev, plp, su.pis, true, false, first->marks);
            compute_caps(plp);
        }
        int code;
        if (lp.start_cap == 1) {
            if ((code = kx_path_add_point(out, plp->start.corner1.x, plp->start.corner1.y)) < 0 ||
                (code = add_round_cap(out, &plp->start)) < 0)
                return code;
        } else {
            kq_fixed_point pts[5];
            pts[0] = plp->start.corner1;
            const int n = cap_points(lp.start_cap, &plp->start, pts + 1);
            if (n < 0) return n;
            pts[n + 1] = plp->start.corner2;
            if ((code = add_points(out, pts, n + 2, true)) < 0) return code;
        }
        if ((code = kx_path_close_subpath(out)) < 0) return code;
        if (paints && fill_each) return fill_collected();
        return 0;
    }

    int subpath_walk(const subpath* sp) {
        const line_params& lp = su.pis->line_params;
        const bool closed = sp->last_segment->type == s_line_close;
        kq_fixed_point prev = sp->point;
        walk_piece first{}, last{}, cur{};
        int index = 0;
        bool dash_met = false;
        int code;
        for (const segment* s = sp->next; !ends_subpath(s); s = s->next) {
            const kq_fixed_point delta =
                s->type == s_dash ? static_cast<const dash*>(s)->tangent
                                  : kq_fixed_point{static_cast<fixed>(static_cast<std::uint32_t>(
                                                       i64{s->point.x} - prev.x)),
                                                   static_cast<fixed>(static_cast<std::uint32_t>(
                                                       i64{s->point.y} - prev.y))};
            if (s->type == s_dash) dash_met = true;
            if (is_zero(delta)) {
                prev = s->point;
                continue;
            }
            cur.cont = (s->notes & sn_not_first) != 0;
            cur.marks = s->notes & (nf_dash_head | nf_dash_tail);
            cur.run_start = false;
            const bool whole = s->prev == sp && ends_subpath(s->next);
            // A dash of no length (a dot of the pattern) is a pixel long, as
            // a written stroke draws it, where its caps would not show it.
            kq_fixed_point end = s->point;
            cur.dot = s->type == s_dash && whole && same_point(prev, end);
            if (cur.dot) {
                const kq_fixed_point full = one_pixel_along(prev, delta);
                cur.dot_centre = midpoint(prev, full);
                const int head_cap = (cur.marks & nf_dash_head) ? lp.dash_cap : lp.start_cap;
                const int tail_cap = (cur.marks & nf_dash_tail) ? lp.dash_cap : lp.end_cap;
                if (su.always_thin || (head_cap == kq_cap_butt && tail_cap == kq_cap_butt)) end = full;
            }
            if ((code = piece(prev, end, delta, whole && !closed, &cur)) < 0) return code;
            prev = s->point;
            if (index == 0) {
                // Only remembered: a closed subpath joins it to the last piece.
                cur.run_start = !closed || join == 3;
                first = cur;
                last = cur;
                index = 1;
                continue;
            }
            const int join_here = cur.cont ? curve_join : join;
            if (join_here == 3) {
                // No join: both pieces get their caps, as if a new subpath began.
                if ((code = draw(&last, nullptr, false, 0, join_here, true)) < 0) return code;
                cur.run_start = true;
            } else {
                const int first_flag = last.run_start ? 0 : 1;
                if ((code = draw(&last, &cur, cur.cont, first_flag, join_here, false)) < 0)
                    return code;
            }
            last = cur;
            ++index;
        }
        if (index == 0) {
            // Nothing but zero-length segments: maybe a dot.
            if (!(lp.dot_length != 0 || lp.start_cap == 1 || lp.end_cap == 1 || dash_met))
                return 0;
            const kq_fixed_point start = sp->point;
            double dx = static_cast<double>(sp->last_segment->point.x) - start.x;
            double dy = static_cast<double>(sp->last_segment->point.y) - start.y;
            if (dx == 0 && dy == 0) {
                if (lp.dot_orientation.xy == 0) dx = 256; else dy = 256;
            }
            double scale = dot_length / std::hypot(dx, dy);
            // A dot under a pixel long is made one pixel long when its caps
            // would not show it; with a thin pen it is one pixel in any case.
            const double longer = std::max(std::fabs(dx), std::fabs(dy));
            const bool short_dot = longer * scale < 256;
            if (short_dot && (su.always_thin || lp.start_cap == 0 || lp.end_cap == 0 || lp.dash_cap == 0))
                scale = 256 / longer;
            const kq_fixed_point end{saturate(start.x + dot_offset(dx * scale)),
                                     saturate(start.y + dot_offset(dy * scale))};
            const kq_fixed_point dir{static_cast<fixed>(dx), static_cast<fixed>(dy)};
            walk_piece dot{};
            dot.run_start = true;
            dot.dot = short_dot;
            dot.dot_centre = midpoint(start, short_dot ? one_pixel_along(start, dir) : end);
            if ((code = piece(start, end, dir, true, &dot)) < 0) return code;
            return draw(&dot, nullptr, false, 0, join, true);
        }
        // The last piece: joined to the first when the subpath is closed.
        if (closed && join != 3) {
            code = draw(&last, &first, false, last.run_start ? 0 : 1, join, true);
        } else {
            code = draw(&last, nullptr, false, last.run_start ? 0 : 1, join, true);
            if (code >= 0 && traditional) {
                const int tested = (last.marks & nf_dash_head) ? lp.start_cap : lp.dash_cap;
                if (tested != 0) code = traditional_start_cap(&first);
            }
        }
        return code;
    }
};

}  // namespace

int kx_stroke_path_only(path* ppath, path* to_path, kx_device* dev, const kq_imager_state* pis,
                        const kx_stroke_params* params, const kx_device_color* pdevc,
                        const clip_path* pcpath) {
    const line_params& lp = pis->line_params;
    const kq_matrix& m = pis->ctm;
    kq_memory_t* mem = ppath->memory;
    stroke_run run{};
    run.su.pis = pis;
    run.su.ctm = &m;
    run.traditional = params->traditional != 0;
    run.paints = to_path == nullptr;
    run.proc = run.paints ? stroke_fill : run.traditional ? stroke_add_compat : stroke_add_fast;
    run.dev = dev;
    run.draw_dev = dev;
    run.pdevc = pdevc;
    run.pcpath = pcpath;
    run.params = params;
    run.first_piece_of_stroke = true;

    // The transform's class.
    stroke_setup& su = run.su;
    if (is_xxyy(&m)) {
        su.orientation = 1;
        su.uniform = m.xx == m.yy ? 1 : m.xx == -m.yy ? -1 : 0;
        su.reflected = (m.xx < 0) != (m.yy < 0);
    } else if (is_xyyx(&m)) {
        su.orientation = 2;
        su.uniform = m.xy == m.yx ? -1 : m.xy == -m.yx ? 1 : 0;
        su.reflected = (m.xy < 0) == (m.yx < 0);
    } else {
        su.orientation = 0;
        su.uniform = 0;
        su.reflected = static_cast<double>(m.xx) * m.yy < static_cast<double>(m.xy) * m.yx;
    }
    run.join = lp.join;
    run.curve_join = lp.curve_join;
    if (run.curve_join < 0) {
        run.curve_join = lp.join;
        if (run.curve_join == 1 || run.curve_join == 3) run.curve_join = 2;
    }
    kq_matrix initial;
    int code = dev->procs.get_initial_matrix(dev, &initial);
    if (code < 0) return code;
    su.mirrored = static_cast<double>(initial.xx) * initial.yy <
                  static_cast<double>(initial.xy) * initial.yx;

    run.dot_length = 256.0 * lp.dot_length;
    if (run.dot_length != 0) {
        const kq_matrix& dm = lp.dot_length_absolute ? initial : m;
        run.dot_length *= std::fabs(dm.xy) + std::fabs(dm.yy);
    }

    if (!kx_stroke_pen_fits(pis)) return kq_error_limitcheck;

    // Bounding and clipping.
    kq_fixed_rect box;
    if ((code = kx_path_bbox(ppath, &box)) < 0) return code;
    kq_fixed_point exp;
    const bool exp_known = kx_stroke_path_expansion(pis, ppath, &exp) >= 0;
    if (!exp_known) {
        box = {{min_fixed, min_fixed}, {max_fixed, max_fixed}};
    } else {
        // A dot reaches a pixel (or its length) along its line past the
        // point it stands on.
        const double dot_extent = std::fabs(run.dot_length) < 1073741824.0 ? std::fabs(run.dot_length) : 1073741824.0;
        const i64 dot_reach = lp.dash_params.pattern_size != 0 || lp.dot_length != 0
                                  ? std::max<i64>(fixed_scale, static_cast<i64>(dot_extent) + 1)
                                  : 0;
        const i64 gx = i64{exp.x} + pis->fill_adjust.x + dot_reach,
                  gy = i64{exp.y} + pis->fill_adjust.y + dot_reach;
        box = {{saturate(box.p.x - gx), saturate(box.p.y - gy)},
               {saturate(box.q.x + gx), saturate(box.q.y + gy)}};
    }
    kq_fixed_rect cbox = box;
    if (pcpath)
        kx_cpath_inner_box(pcpath, &cbox);
    else if (pdevc)
        dev->procs.get_clipping_box(dev, &cbox);
    kx_device_clip clipper;
    bool clipping = false, partly_outside = false;
    if (!(box.p.x >= cbox.p.x && box.p.y >= cbox.p.y && box.q.x <= cbox.q.x &&
          box.q.y <= cbox.q.y)) {
        partly_outside = true;
        if (pcpath) kx_cpath_outer_box(pcpath, &cbox);
        box.p.x = std::max(box.p.x, cbox.p.x), box.p.y = std::max(box.p.y, cbox.p.y);
        box.q.x = std::min(box.q.x, cbox.q.x), box.q.y = std::min(box.q.y, cbox.q.y);
        if (box.p.x > box.q.x || box.p.y > box.q.y) return 0;
        if (pcpath && run.paints) {
            // Pieces painted straight on the device go through a clipper,
            // which carries the device's stroke-adjustment memory.
            kx_make_clip_device_on_stack(&clipper, pcpath, dev);
            run.draw_dev = &clipper;
            clipping = true;
        }
    }
    run.box = box;

    // The pen in device space.
    const double w = std::fabs(lp.half_width);
    su.always_thin = pen_always_thin(m, w);
    if (!su.always_thin && su.orientation != 0 && su.uniform != 0)
        su.device_half_width = std::fabs(su.orientation == 1 ? m.xx : m.xy) * 256.0 * w;
    run.fill_params.rule = kx_rule_winding_number;
    run.fill_params.adjust = su.always_thin ? kq_fixed_point{0, 0} : pis->fill_adjust;
    run.fill_params.flatness = pis->flatness;
    run.fill_each = kx_lop_is_idempotent(pis->log_op);


    // Local paths, released on every exit.
    path flat, dashed, local_out, reverse;
    bool have_flat = false, have_dashed = false, have_out = false, have_reverse = false;
    path* walk = ppath;
    // Dashes whose whole period is under a device pixel cannot be resolved:
    // the line is drawn solid, as a pen too fine to show the pattern draws
    // it, instead of painting each of what may be millions of dashes.
    const bool dashing = lp.dash_params.pattern_size != 0 && lp.dash_params.pattern && !kx_dash_below_device_pixel(pis);
    // A painted stroke that reaches outside the clip leaves out the
    // dashes of segments that cannot show.  The stroke-adjustment
    // memory must see the same first and last pieces, which the
    // expansion keeps: pieces whose thinness varies with the direction
    // (a non-uniform transform) make every piece count, so those
    // strokes are expanded whole.
    kq_fixed_rect visible;
    const bool leave_out = dashing && partly_outside && run.paints && !run.traditional &&
                           (!pis->stroke_adjust || su.always_thin || su.uniform != 0) &&
                           dash_visible_box(pis, cbox, run.dot_length, &visible);
    auto finish = [&](int result) {
        if (have_reverse) kx_path_free(&reverse, "kx_stroke_path_only error");
        if (have_out) kx_path_free(&local_out, "kx_stroke_path_only error");
        if (have_dashed) kx_path_free(&dashed, "kx_stroke_path exit(dash path)");
        if (have_flat) kx_path_free(&flat, "kx_stroke_path exit(flattened path)");
        if (clipping) dev->stroke_adjust_memory = clipper.stroke_adjust_memory;
        return result;
    };

    if (kx_path_has_curves(ppath) || kx_path_has_long_segments(ppath)) {
        if ((code = kx_path_init_local(&flat, mem)) < 0) return finish(code);
        have_flat = true;
        const int options = pco_small_curves | (pis->accurate_curves ? pco_accurate : 0);
        // A painted stroke reaching outside the clip takes a curve, or a half
        // of one, lying wholly beyond one side of the clip box grown by the
        // stroke's reach as a line: its segments, joins and caps all stay beyond
        // that side, so the same pixels are painted, and a huge curve is not
        // flattened along its whole length.  The last curve ends in its
        // whole flattening's lines, so that stroke adjustment remembers the
        // same last segment for the next stroke.  Not with dashes drawn (the
        // pattern would shift along the path; a pattern too fine to show is
        // drawn solid, and takes this too), nor where the segments that
        // stroke adjustment sees could change (a pen whose thinness varies
        // with the direction).  Dots stay: they come only from subpaths of
        // no length, and a curve closing on itself never becomes a line.
        // A dashed stroke leaving out what cannot show keeps those curves and
        // halves as curves instead, standing for their lines: the dasher
        // walks them one line at a time, so the pattern's phase after them
        // is that of the whole flattening, without their lines being stored.
        kq_fixed_rect keep;
        const bool kept = partly_outside && run.paints && !run.traditional && exp_known && !dashing &&
                          (!pis->stroke_adjust || su.always_thin || su.uniform != 0);
        if (kept) {
            const i64 gx = std::abs(i64{exp.x}) + std::abs(i64{pis->fill_adjust.x}) + 2 * i64{fixed_1};
            const i64 gy = std::abs(i64{exp.y}) + std::abs(i64{pis->fill_adjust.y}) + 2 * i64{fixed_1};
            keep = {{saturate(cbox.p.x - gx), saturate(cbox.p.y - gy)},
                    {saturate(cbox.q.x + gx), saturate(cbox.q.y + gy)}};
        } else if (leave_out) {
            keep = visible;
        }
        code = kx_path_copy_reducing(ppath, &flat, static_cast<fixed>(256 * params->flatness), pis,
                                     options | pco_exact_last_end | (leave_out ? pco_far_curves : 0),
                                     kept || leave_out ? &keep : nullptr);
        if (code < 0) return finish(code);
        walk = &flat;
    }
    if (!kx_path_first_subpath(walk)) return finish(0);
    if (run.paints) {
        if ((code = kx_path_init_local(&local_out, mem)) < 0) return finish(code);
        have_out = true;
        run.out = &local_out;
    } else {
        run.out = to_path;
    }
    if (run.proc == stroke_add_fast) {
        if ((code = kx_path_init_local(&reverse, mem)) < 0) return finish(code);
        have_reverse = true;
        run.rpath = &reverse;
    }
    if (dashing) {
        if ((code = kx_path_init_local(&dashed, mem)) < 0) return finish(code);
        have_dashed = true;
        // The first piece matters only when it may abut a remembered one.
        const bool first_may_go = !pis->stroke_adjust || su.always_thin ||
                                  !run.draw_dev->stroke_adjust_memory.stored;
        // The last one only when stroke adjustment remembers it.
        const bool last_may_go = !pis->stroke_adjust || su.always_thin;
        // The bound is reckoned from the path as given, before flattening,
        // as the band list reckons it (kx_stroke_dashes_surely_bounded).
        // A walk that may pass its path's bound is first made without its
        // pieces: a stroke refused near the bound of a path of many
        // segments, tens of millions of elements, is refused without
        // holding millions of pieces; one it takes is walked twice.
        const kq_fixed_rect* box = leave_out ? &visible : nullptr;
        const std::int64_t bound = kx_dash_element_bound(ppath);
        if (bound > kx_dash_max_elements &&
            !kx_stroke_dashes_surely_bounded(pis, ppath, params->flatness, bound) &&
            (code = kx_path_add_dash_expansion_visible(walk, nullptr, pis, box, first_may_go, bound,
                                                       last_may_go)) < 0)
            return finish(code);
        // The dashes are stroked as the walk makes them, a few thousand at
        // a time, in the order the whole dashed path would give them: a
        // dense pattern on a path of many segments makes millions of
        // pieces, which are never all held at once.
        const kx_dash_sink sink{[](void* data, path* part) {
                                    auto* r = static_cast<stroke_run*>(data);
                                    int c;
                                    for (const subpath* sp = kx_path_first_subpath(part); sp;
                                         sp = static_cast<const subpath*>(sp->last_segment->next))
                                        if ((c = r->subpath_walk(sp)) < 0) return c;
                                    if (r->paints && !r->fill_each &&
                                        (r->held_dashes += part->subpath_count) >= kx_stroke_dash_union_most) {
                                        r->held_dashes = 0;
                                        if ((c = r->fill_collected()) < 0) return c;
                                    }
                                    return kx_path_new(part);
                                },
                                &run, kx_stroke_dash_batch};
        if ((code = kx_path_add_dash_expansion_visible(walk, &dashed, pis, box, first_may_go, bound,
                                                       last_may_go, nullptr, &sink)) < 0)
            return finish(code);
        walk = &dashed;
    }
    run.ppath = walk;

    for (const subpath* sp = kx_path_first_subpath(walk); sp;
         sp = static_cast<const subpath*>(sp->last_segment->next)) {
        if ((code = run.subpath_walk(sp)) < 0) return finish(code);
    }
    if (run.rpath && (code = kx_join_path_and_reverse(run.out, run.rpath)) < 0)
        return finish(code);
    if (run.paints && (code = run.fill_collected()) < 0) return finish(code);
    return finish(0);
}

}  // namespace corvane
