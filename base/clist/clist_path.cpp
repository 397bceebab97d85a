// Paths in the band list: the segment encoder and the path-painting
// procedures of the band-list writer.
#include "base/clist/clist_path.h"

#include <algorithm>
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/clip/fill_params.h"
#include "base/clist/clist_state.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/fill/paint_dispatch.h"
#include "base/path/dash.h"
#include "base/path/path_enum.h"
#include "base/path/stroke.h"
#include "base/shading/pattern2.h"

namespace corvane {

namespace {

// ---- Segment writer --------------------------------------------------------------------

inline constexpr int cmd_max_segment_operands = 6;
inline constexpr int cmd_max_segment_operand_bytes = cmd_max_segment_operands * cmd_max_coord_size;

// The writer of one path in one band.
struct segment_writer {
    kx_device_clist* cdev;
    band_state* pcls;
    int notes;                       // segment notes last sent in this path
    std::uint8_t last_op;            // opcode of the last command; 0: no command yet
    std::uint8_t* cmd;               // where that command lies in the buffer
    std::uint32_t len;               // its length
    std::uint8_t operands[cmd_max_segment_operand_bytes];   // its operand bytes
    std::uint32_t operand_bytes;
    fixed first_line[2];             // the line merged into a move
};

// Operands in the first form that fits each: a quarter-pixel multiple in 2
// bytes; two neighbours of 19 bits in 5; then 3, 4 or 5 bytes.
std::uint8_t* put_segment_operands(const fixed* v, int count, std::uint8_t* p) {
    for (int i = 0; i < count;) {
        if (cmd_size_coord(v[i]) != 2 && i + 1 < count && cmd_coord_pair_fits(v[i], v[i + 1])) {
            p = cmd_put_coord_pair(v[i], p, v[i + 1]);
            i += 2;
        } else {
            p = cmd_put_coord(v[i++], p);
        }
    }
    return p;
}

// Whether the last command still lies at the end of the band's list and of
// the buffer, so that it can be taken back or changed.
bool last_command_in_place(const segment_writer* sw) {
    const clist_writer& w = sw->cdev->writer;
    return sw->last_op != 0 && sw->cmd && w.ccl == &sw->pcls->list && sw->cmd + sw->len == w.cnext &&
           sw->pcls->list.tail && sw->pcls->list.tail->size >= sw->len;
}

void forget_last_command(segment_writer* sw) {
    sw->last_op = 0;
    sw->cmd = nullptr;
    sw->len = 0;
    sw->operand_bytes = 0;
}

int cmd_put_segment(segment_writer* sw, std::uint8_t op, const fixed* operands, int notes) {
    clist_writer* w = &sw->cdev->writer;
    const fixed* v = operands;
    int count = op_num_operands[op & 0x0f];
    std::uint8_t merged_op = 0;
    if (op == band_op_rlineto) {
        if (operands[0] == 0) {
            op = band_op_vlineto;
            v = operands + 1;
            count = 1;
        } else if (operands[1] == 0) {
            op = band_op_hlineto;
            count = 1;
        } else if (last_command_in_place(sw)) {
            switch (sw->last_op) {
                case band_op_rmoveto:
                    merged_op = band_op_rmoveto_lineto;
                    break;
                case band_op_rmoveto_lineto:
                    if (notes == sw->notes) merged_op = band_op_rmoveto_2lineto;
                    break;
                case band_op_rmoveto_2lineto:
                    if (notes == sw->notes && operands[0] == -static_cast<std::int64_t>(sw->first_line[0]) &&
                        operands[1] == -static_cast<std::int64_t>(sw->first_line[1])) {
                        // The closing line of a parallelogram is implied.
                        *sw->cmd = band_op_rmoveto_3lineto;
                        sw->last_op = band_op_rmoveto_3lineto;
                        return 0;
                    }
                    break;
                default:
                    break;
            }
        }
    }
    std::uint8_t bytes[1 + 2 * cmd_max_segment_operand_bytes];
    std::uint8_t* p = bytes + 1;
    if (merged_op) {
        bytes[0] = merged_op;
        std::memcpy(p, sw->operands, sw->operand_bytes);
        p += sw->operand_bytes;
        if (merged_op == band_op_rmoveto_lineto) {
            sw->first_line[0] = operands[0];
            sw->first_line[1] = operands[1];
        }
        // The last command leaves the list and the buffer: it is written
        // again as part of the merged one.
        w->cnext -= sw->len;
        sw->pcls->list.tail->size -= sw->len;
    } else {
        bytes[0] = op;
    }
    p = put_segment_operands(v, count, p);
    const auto n = static_cast<std::uint32_t>(p - bytes);
    if (notes != sw->notes) {
        std::uint8_t* dp = cmd_put_op(w, sw->pcls, 3);
        if (!dp) return w->error_code;
        dp[0] = band_op_misc2;
        dp[1] = static_cast<std::uint8_t>(band_misc2_segment_notes);
        dp[2] = static_cast<std::uint8_t>(notes & 0x3f);
        sw->notes = notes;
    }
    std::uint8_t* dp = cmd_put_op(w, sw->pcls, n);
    if (!dp) {
        forget_last_command(sw);
        return w->error_code;
    }
    std::memcpy(dp, bytes, n);
    sw->last_op = bytes[0];
    sw->cmd = dp;
    sw->len = n;
    sw->operand_bytes = n - 1;
    std::memcpy(sw->operands, bytes + 1, n - 1);
    return 0;
}

// A delta of two fixed coordinates as the reader adds it (32 bits wrap).
fixed fixed_delta(fixed to, fixed from) {
    return static_cast<fixed>(static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from));
}

// The six deltas of a curve.
struct curve_deltas {
    fixed d[6];   // dx1, dy1, dx2, dy2, dx3, dy3
};

fixed neg(fixed v) { return static_cast<fixed>(0u - static_cast<std::uint32_t>(v)); }

// Whether `c` is `prev` mirrored as the reader rebuilds band_op_mirror_curveto.
bool curve_mirrors(const curve_deltas& c, const curve_deltas& prev) {
    const fixed* p = prev.d;
    curve_deltas m;
    if (p[0] != 0) {
        m = {{neg(p[4]), p[5], neg(p[2]), p[3], neg(p[0]), p[1]}};
    } else {
        m = {{p[4], neg(p[5]), p[2], neg(p[3]), 0, neg(p[1])}};
    }
    return std::equal(m.d, m.d + 6, c.d);
}

// Writes a curve in its shortest form.
int put_curve(segment_writer* sw, const curve_deltas& c, curve_deltas* prev, int notes) {
    const fixed dx1 = c.d[0], dy1 = c.d[1], dx2 = c.d[2], dy2 = c.d[3], dx3 = c.d[4], dy3 = c.d[5];
    std::uint8_t op;
    fixed v[6];
    if (sw->last_op >= band_op_rrcurveto && sw->last_op <= band_op_mirror_curveto && curve_mirrors(c, *prev)) {
        op = band_op_mirror_curveto;
    } else if (dy1 == 0 && dx3 == 0) {
        const bool quarter = (dx1 ^ dy2) < 0 ? (dx2 == -static_cast<std::int64_t>(dy2) && dy3 == -static_cast<std::int64_t>(dx1))
                                             : (dx2 == dy2 && dy3 == dx1);
        if (quarter) {
            op = band_op_hquarter_curveto;
            v[0] = dx1, v[1] = dy2;
        } else {
            op = band_op_hvcurveto;
            v[0] = dx1, v[1] = dx2, v[2] = dy2, v[3] = dy3;
        }
    } else if (dx1 != 0) {
        if (dx3 == 0 && dy3 == 0) {
            op = band_op_curveto_to_end;
            v[0] = dx1, v[1] = dy1, v[2] = dx2, v[3] = dy2;
        } else {
            op = band_op_rrcurveto;
            std::copy_n(c.d, 6, v);
        }
    } else if (dy3 == 0) {
        const bool quarter = (dy1 ^ dx2) < 0 ? (dy2 == -static_cast<std::int64_t>(dx2) && dx3 == -static_cast<std::int64_t>(dy1))
                                             : (dy2 == dx2 && dx3 == dy1);
        if (quarter) {
            op = band_op_vquarter_curveto;
            v[0] = dy1, v[1] = dx2;
        } else {
            op = band_op_vhcurveto;
            v[0] = dy1, v[1] = dx2, v[2] = dy2, v[3] = dx3;
        }
    } else if (dy1 == 0) {
        op = band_op_curveto_from_start;
        v[0] = dx2, v[1] = dy2, v[2] = dx3, v[3] = dy3;
    } else {
        op = band_op_rrcurveto;
        std::copy_n(c.d, 6, v);
    }
    const int code = cmd_put_segment(sw, op, v, notes);
    // The mirror test compares geometry, as the reader rebuilds it: the
    // true deltas are kept, not the operand slots of the form chosen.
    if (code >= 0) *prev = c;
    return code;
}

int side_of(fixed y, fixed ymin, fixed ymax) { return y < ymin ? -1 : y >= ymax ? 1 : 0; }

}  // namespace

int cmd_put_path(kx_device_clist* cdev, band_state* pcls, const path* ppath, fixed ymin, fixed ymax,
                 std::uint8_t op, bool implicit_close, int keep_notes) {
    kq_path_enum penum;
    int code = kx_path_enum_init(&penum, ppath);
    if (code < 0) return code;
    segment_writer sw{};
    sw.cdev = cdev;
    sw.pcls = pcls;
    fixed px = static_cast<fixed>(static_cast<std::uint32_t>(pcls->rect.x) << fixed_shift);
    fixed py = static_cast<fixed>(static_cast<std::uint32_t>(pcls->rect.y) << fixed_shift);
    int open = 0;
    kq_fixed_point start{}, out{}, first{px, py};
    bool start_skip = false;
    int side = 0, start_side = 0, out_notes = 0;
    curve_deltas prev_curve{};

    auto put_move = [&](kq_fixed_point to) {
        const fixed d[2] = {fixed_delta(to.x, px), fixed_delta(to.y, py)};
        const int c = cmd_put_segment(&sw, band_op_rmoveto, d, 0);
        px = to.x, py = to.y;
        return c;
    };
    auto put_line = [&](kq_fixed_point to, int notes) {
        const fixed d[2] = {fixed_delta(to.x, px), fixed_delta(to.y, py)};
        const int c = cmd_put_segment(&sw, band_op_rlineto, d, notes);
        px = to.x, py = to.y;
        return c;
    };
    // A line or curve coming back from outside the rows starts from the
    // last dropped point.
    auto catch_up = [&]() {
        if (side == 0 || (px == out.x && py == out.y && sw.last_op != 0)) return 0;
        if (open < 0) {
            first = out;
            return put_move(out);
        }
        return put_line(out, out_notes);
    };
    // Returns 1 when the element ended without a closepath.
    auto close_subpath = [&]() {
        int c;
        if (side != start_side) {
            if (side != 0 && (px != out.x || py != out.y || sw.last_op == 0)) {
                if ((c = put_line(out, out_notes)) < 0) return c;
            }
            if (open > 0 && start_skip) {
                if ((c = put_line(start, 0)) < 0) return c;
            }
        }
        if (implicit_close || open <= 0) {
            forget_last_command(&sw);
            open = 0;
            if (side != 0) return 1;
        }
        if ((c = cmd_put_segment(&sw, band_op_closepath, nullptr, 0)) < 0) return c;
        px = first.x, py = first.y;
        open = 0;
        return 0;
    };

    for (;;) {
        kq_fixed_point pts[3];
        const int pe = kx_path_enum_next(&penum, pts);
        switch (pe) {
            case kx_pe_end: {
                if (open > 0 && implicit_close) {
                    if ((code = close_subpath()) < 0) return code;
                }
                pcls->rect.x = px >> fixed_shift;
                pcls->rect.y = py >> fixed_shift;
                std::uint8_t* dp = cmd_put_op(&cdev->writer, pcls, 1);
                if (!dp) return cdev->writer.error_code;
                *dp = op;
                return 0;
            }
            case kx_pe_moveto:
                if (open > 0 && implicit_close) {
                    kx_path_enum_backup(&penum);
                    if ((code = close_subpath()) < 0) return code;
                    continue;
                }
                start = pts[0];
                start_skip = false;
                open = -1;
                side = start_side = side_of(pts[0].y, ymin, ymax);
                if (side != 0) {
                    out = pts[0];
                } else {
                    if ((code = put_move(pts[0])) < 0) return code;
                    first = pts[0];
                }
                break;
            case kx_pe_lineto: {
                const int notes = kx_path_enum_notes(&penum) & keep_notes;
                const int next = side_of(pts[0].y, ymin, ymax);
                if (next == side && side != 0) {
                    if (open < 0) start_skip = true;
                    out = pts[0];
                    out_notes = notes;
                    break;
                }
                if ((code = catch_up()) < 0) return code;
                if (next != 0) out = pts[0];
                if ((code = put_line(pts[0], notes)) < 0) return code;
                side = next;
                open = 1;
                break;
            }
            case kx_pe_curveto: {
                const int notes = kx_path_enum_notes(&penum) & keep_notes;
                int next;
                bool may_drop = true;
                if (pts[0].y < ymin && pts[1].y < ymin && pts[2].y < ymin) {
                    next = -1;
                } else if (pts[0].y > ymax && pts[1].y > ymax && pts[2].y > ymax) {
                    next = 1;
                } else {
                    next = side_of(pts[2].y, ymin, ymax);
                    may_drop = false;
                }
                if (may_drop && next == side) {
                    if (open < 0) start_skip = true;
                    out = pts[2];
                    out_notes = notes;
                    break;
                }
                if ((code = catch_up()) < 0) return code;
                if (next != 0) out = pts[2];
                const curve_deltas c{{fixed_delta(pts[0].x, px), fixed_delta(pts[0].y, py), fixed_delta(pts[1].x, pts[0].x),
                                      fixed_delta(pts[1].y, pts[0].y), fixed_delta(pts[2].x, pts[1].x),
                                      fixed_delta(pts[2].y, pts[1].y)}};
                if ((code = put_curve(&sw, c, &prev_curve, notes)) < 0) return code;
                px = pts[2].x, py = pts[2].y;
                side = next;
                open = 1;
                break;
            }
            case kx_pe_closepath:
                if ((code = close_subpath()) < 0) return code;
                break;
            default:
                return kq_error_rangecheck;
        }
    }
}

// ---- Painting procedures ------------------------------------------------------------------

namespace {

int band_height_of(const kx_device_clist* cdev) { return cdev->page_info.band_params.BandHeight; }

int bands_covered(const kx_device_clist* cdev, int y0, int y1) {
    const int bh = band_height_of(cdev);
    return (y1 - 1) / bh - y0 / bh + 1;
}

// Calls band(pcls, y, rows) for each band of rows [y0, y1); stops at the
// first result that is not 0.
template <class Band>
int for_each_band(kx_device_clist* cdev, int y0, int y1, Band&& band) {
    const int bh = band_height_of(cdev);
    if (bh <= 0) return kq_error_unregistered;
    for (int y = y0; y < y1;) {
        const int b = y / bh;
        if (b >= cdev->nbands) return kq_error_rangecheck;
        const int rows = static_cast<int>(std::min<std::int64_t>(std::int64_t{b + 1} * bh, y1) - y);
        const int code = band(&cdev->writer.states[b], y, rows);
        if (code != 0) return code;
        y += rows;
    }
    return 0;
}

// Switches the band's clipping to match the call: on with a clip path.
int update_clip_enable(kx_device_clist* cdev, band_state* pcls, const clip_path* pcpath) {
    if (pcpath && pcls->clip_state == 0) return cmd_put_enable_clip(&cdev->writer, pcls, 1);
    if (!pcpath && pcls->clip_state == 1) return cmd_put_enable_clip(&cdev->writer, pcls, 0);
    return 0;
}

// The state items a drawing needs; the clip path only when one is given
// (the one remembered from an earlier call may be gone).
std::uint32_t needed_items(std::uint32_t mask, const clip_path* pcpath) {
    return pcpath ? mask : mask & ~known_clip;
}

// Rows [*y, *y + *height) of a box widened by `adjust` pixels, cut to
// [lo, hi); false when nothing is left.
bool rows_of_box(const kq_fixed_rect& box, int adjust, int lo, int hi, int* y, int* height) {
    std::int64_t y0 = std::int64_t{fixed2int_var(box.p.y)} - adjust;
    std::int64_t h = std::int64_t{fixed2int_var_ceiling(box.q.y)} - y0 + adjust;
    if (y0 < lo) {
        h -= lo - y0;
        y0 = lo;
    }
    h = std::min<std::int64_t>(h, std::int64_t{hi} - y0);
    if (h <= 0) return false;
    *y = static_cast<int>(y0);
    *height = static_cast<int>(h);
    return true;
}

}  // namespace

int clist_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_fill_params* params,
                    const kx_device_color* pdcolor, const clip_path* pcpath) {
    kx_device_clist* cdev = clist_dev(dev);
    const std::uint8_t op = params->rule == kx_rule_even_odd ? band_op_eofill : band_op_fill;
    const bool slow = cmd_slow_rop(dev, cmd_lop_no_source(pis->log_op), pdcolor);
    kq_fixed_rect box;
    if (ppath) {
        kx_path_bbox(ppath, &box);
    } else if (pcpath) {
        kx_cpath_outer_box(pcpath, &box);
    } else {
        return 0;
    }
    int y, height;
    if (!rows_of_box(box, 1, cdev->cropping_min, cdev->cropping_max, &y, &height)) return 0;
    if ((cdev->disable_mask & clist_disable_fill_path) || kq_debug_c(',') || (!ppath && pdcolor))
        return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
    if (pdcolor && kx_dc_is_pattern2_color(pdcolor)) {
        // A shading: the default fill asks back for the clip alone (below),
        // which narrows the cropping range until it is restored here.
        cdev->cropping_saved = 0;
        const int code = kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
        if (cdev->cropping_saved) {
            cdev->cropping_min = cdev->save_cropping_min;
            cdev->cropping_max = cdev->save_cropping_max;
        }
        return code;
    }
    std::uint32_t unknown = 0;
    cmd_check_fill_known(cdev, pis, params->flatness, &params->adjust, pcpath, &unknown);
    cmd_clear_known(cdev, unknown);
    if (cdev->permanent_error < 0) return cdev->permanent_error;
    const int y0 = y, y1 = y + height;

    if (!pdcolor) {
        // Only the clip is asked for (the area a shading will paint): the
        // cropping range is narrowed to the fill until the caller restores it.
        cdev->cropping_saved = 1;
        cdev->save_cropping_min = cdev->cropping_min;
        cdev->save_cropping_max = cdev->cropping_max;
        cdev->cropping_min = std::max(y0, cdev->cropping_min);
        cdev->cropping_max = std::min(y1, cdev->cropping_max);
        return for_each_band(cdev, y0, y1, [&](band_state* pcls, int, int) {
            int code = 0;
            if (pcpath && !(pcls->known & known_clip)) code = cmd_write_unknown(cdev, pcls, known_clip);
            if (code >= 0) code = update_clip_enable(cdev, pcls, pcpath);
            return code < 0 ? code : 0;
        });
    }

    const int nb = bands_covered(cdev, y0, y1);
    bool abandoned = false;
    const int code = for_each_band(cdev, y0, y1, [&](band_state* pcls, int, int) {
        int c = cmd_write_unknown(cdev, pcls, needed_items(known_for_fill, pcpath));
        if (c < 0) return c;
        if ((c = update_clip_enable(cdev, pcls, pcpath)) < 0) return c;
        if ((c = cmd_update_lop(&cdev->writer, pcls, pis->log_op)) < 0) return c;
        c = cmd_put_drawing_color(cdev, pcls, pdcolor, nb);
        if (c == kq_error_unregistered) return c;
        if (c < 0) {
            abandoned = true;
            return 1;
        }
        pcls->colors_used.slow_rop |= slow;
        // Every band gets the whole outline: the scan converter rounds an
        // edge at a pixel centre by the scan events around it, which come
        // from every vertex of the path, so an outline cut to the band's
        // rows can move a pixel on an edge that lies wholly in the band.
        c = cmd_put_path(cdev, pcls, ppath, min_fixed, max_fixed, op, true, cmd_keep_notes_none);
        return c < 0 ? c : 0;
    });
    if (abandoned) return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
    return code;
}

int clist_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath, const kx_stroke_params* params,
                      const kx_device_color* pdcolor, const clip_path* pcpath) {
    kx_device_clist* cdev = clist_dev(dev);
    const bool slow = cmd_slow_rop(dev, cmd_lop_no_source(pis->log_op), pdcolor);
    if ((cdev->disable_mask & clist_disable_stroke_path) || kq_debug_c(','))
        return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    // A stroke the stroker may refuse is stroked here, so that the refusal
    // reaches the caller when it draws, as on a full page, and not a band
    // being played: a pen too wide, or dashes that could walk past the
    // dasher's bounds.  Drawn, it is drawn as on a full page.
    // (The path's bound is counted only for a stroke with a dash pattern.)
    if (!kx_stroke_pen_fits(pis) ||
        (pis->line_params.dash_params.pattern_size != 0 &&
         !kx_stroke_dashes_surely_bounded(pis, ppath, params->flatness, kx_dash_element_bound(ppath))))
        return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    kq_fixed_rect box;
    kx_path_bbox(ppath, &box);
    kq_fixed_point expansion{};
    const bool expansion_known = kx_stroke_path_expansion(pis, ppath, &expansion) >= 0;
    int adjust = 0, y, height;
    if (!expansion_known) {
        y = 0;
        height = cdev->height;
        if (height <= 0) return 0;
    } else {
        adjust = fixed2int_var_ceiling(expansion.y) + 1;
        if (!rows_of_box(box, adjust, 0, cdev->height, &y, &height)) return 0;
    }

    kq_imager_state& c = cdev->imager_state;
    std::uint32_t unknown = 0;
    // The dash pattern.
    const kx_dash_params& dash = pis->line_params.dash_params;
    kx_dash_params& cdash = c.line_params.dash_params;
    const bool dash_differs =
        dash.pattern_size != cdash.pattern_size ||
        (dash.pattern_size != 0 && dash.pattern_size <= cmd_max_dash &&
         std::memcmp(dash.pattern, cdev->dash_pattern, dash.pattern_size * sizeof(float)) != 0) ||
        dash.offset != cdash.offset || dash.adapt != cdash.adapt ||
        pis->line_params.dot_length != c.line_params.dot_length ||
        pis->line_params.dot_length_absolute != c.line_params.dot_length_absolute ||
        (pis->line_params.dot_orientation.xy == 0) != (c.line_params.dot_orientation.xy == 0);
    if (dash_differs) {
        if (dash.pattern_size > cmd_max_dash) return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
        if (dash.pattern_size) std::memcpy(cdev->dash_pattern, dash.pattern, dash.pattern_size * sizeof(float));
        // The copy points at the writer's values only while they are set.
        cdash.pattern = dash.pattern_size ? cdev->dash_pattern : nullptr;
        int code = kx_set_dash(&cdash, cdev->dash_pattern, dash.pattern_size, dash.offset, nullptr);
        cdash.pattern = nullptr;
        if (code < 0) return code;
        cdash.adapt = dash.adapt;
        code = kx_set_dot_length(&c.line_params, pis->line_params.dot_length, pis->line_params.dot_length_absolute);
        if (code < 0) return code;
        c.line_params.dot_orientation = pis->line_params.dot_orientation;
        unknown |= known_dash;
    }
    if (c.line_params.start_cap != pis->line_params.start_cap || c.line_params.join != pis->line_params.join) {
        c.line_params.start_cap = pis->line_params.start_cap;
        c.line_params.join = pis->line_params.join;
        unknown |= known_cap_join;
    }
    cmd_check_fill_known(cdev, pis, params->flatness, &pis->fill_adjust, pcpath, &unknown);
    if (c.line_params.half_width != pis->line_params.half_width) {
        c.line_params.half_width = pis->line_params.half_width;
        unknown |= known_line_width;
    }
    if (c.line_params.miter_limit != pis->line_params.miter_limit) {
        const int code = kx_set_miter_limit(&c.line_params, pis->line_params.miter_limit);
        if (code < 0) return code;
        unknown |= known_miter_limit;
    }
    const kq_matrix_fixed& m = pis->ctm;
    if (c.ctm.xx != m.xx || c.ctm.xy != m.xy || c.ctm.yx != m.yx || c.ctm.yy != m.yy || c.ctm.tx != m.tx ||
        c.ctm.ty != m.ty) {
        c.ctm = m;
        unknown |= known_ctm;
    }
    cmd_clear_known(cdev, unknown);
    if (cdev->permanent_error < 0) return cdev->permanent_error;

    // Every band gets the whole path, as fills do: the stroke's outline is
    // scan converted in the band, where cut segments would move pixels on
    // its edges (and dashes are laid out from the path's start).
    const int y0 = y, y1 = y + height;
    const int nb = bands_covered(cdev, y0, y1);
    bool abandoned = false;
    const int code = for_each_band(cdev, y0, y1, [&](band_state* pcls, int, int) {
        int k = cmd_write_unknown(cdev, pcls, needed_items(known_for_stroke, pcpath));
        if (k < 0) return k;
        if ((k = update_clip_enable(cdev, pcls, pcpath)) < 0) return k;
        if ((k = cmd_update_lop(&cdev->writer, pcls, pis->log_op)) < 0) return k;
        k = cmd_put_drawing_color(cdev, pcls, pdcolor, nb);
        if (k == kq_error_unregistered) return k;
        if (k < 0) {
            abandoned = true;
            return 1;
        }
        pcls->colors_used.slow_rop |= slow;
        k = cmd_put_path(cdev, pcls, ppath, min_fixed, max_fixed, band_op_stroke, false, cmd_keep_notes_all);
        return k < 0 ? k : 0;
    });
    if (abandoned) return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    return code;
}

int clist_put_polyfill(kx_device* dev, fixed px, fixed py, const kq_fixed_point* points, int count,
                       const kx_device_color* pdcolor, kq_logical_operation lop) {
    if (kq_debug_c(',')) return kq_error_unknownerror;
    kx_device_clist* cdev = clist_dev(dev);
    path poly;
    int code = kx_path_init_local(&poly, dev->memory);
    if (code < 0) return code;
    code = kx_path_add_point(&poly, px, py);
    for (int i = 0; i < count && code >= 0; ++i) code = kx_path_add_line(&poly, points[i].x, points[i].y);
    if (code >= 0) {
        kq_fixed_rect box;
        kx_path_bbox(&poly, &box);
        int y, height;
        if (rows_of_box(box, 1, 0, cdev->height, &y, &height)) {
            const bool slow = cmd_slow_rop(dev, cmd_lop_no_source(lop), pdcolor);
            const int y0 = y, y1 = y + height;
            const int nb = bands_covered(cdev, y0, y1);
            code = for_each_band(cdev, y0, y1, [&](band_state* pcls, int, int) {
                int c = cmd_update_lop(&cdev->writer, pcls, lop);
                if (c >= 0) c = cmd_put_drawing_color(cdev, pcls, pdcolor, nb);
                if (c < 0) return c;
                pcls->colors_used.slow_rop |= slow;
                // The reader takes the shape from the first points: all of
                // them, in order, in every band.
                c = cmd_put_path(cdev, pcls, &poly, min_fixed, max_fixed, band_op_polyfill, true,
                                 cmd_keep_notes_none);
                return c < 0 ? c : 0;
            });
        }
    }
    kx_path_free(&poly, "clist_put_polyfill");
    return code;
}

int clist_fill_parallelogram(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                             const kx_device_color* pdcolor, kq_logical_operation lop) {
    const std::int64_t qx = std::int64_t{px} + ax + bx, qy = std::int64_t{py} + ay + by;
    if ((ax | by) == 0 || (ay | bx) == 0) {
        // Axis-aligned: the rectangle between the corners rounded to pixels.
        auto round_px = [](std::int64_t v) { return static_cast<int>((v + 127) >> fixed_shift); };
        const int x0 = round_px(px), y0 = round_px(py), x1 = round_px(qx), y1 = round_px(qy);
        const int x = std::min(x0, x1), y = std::min(y0, y1);
        return pdcolor->type->fill_rectangle(pdcolor, x, y, std::max(x0, x1) - x, std::max(y0, y1) - y, dev, lop,
                                             nullptr);
    }
    const kq_fixed_point pts[3] = {{static_cast<fixed>(std::int64_t{px} + ax), static_cast<fixed>(std::int64_t{py} + ay)},
                                   {static_cast<fixed>(qx), static_cast<fixed>(qy)},
                                   {static_cast<fixed>(std::int64_t{px} + bx), static_cast<fixed>(std::int64_t{py} + by)}};
    const int code = clist_put_polyfill(dev, px, py, pts, 3, pdcolor, lop);
    if (code >= 0) return code;
    return kx_default_fill_parallelogram(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}

int clist_fill_triangle(kx_device* dev, fixed px, fixed py, fixed ax, fixed ay, fixed bx, fixed by,
                        const kx_device_color* pdcolor, kq_logical_operation lop) {
    const kq_fixed_point pts[2] = {{static_cast<fixed>(std::int64_t{px} + ax), static_cast<fixed>(std::int64_t{py} + ay)},
                                   {static_cast<fixed>(std::int64_t{px} + bx), static_cast<fixed>(std::int64_t{py} + by)}};
    const int code = clist_put_polyfill(dev, px, py, pts, 2, pdcolor, lop);
    if (code >= 0) return code;
    return kx_default_fill_triangle(dev, px, py, ax, ay, bx, by, pdcolor, lop);
}

}  // namespace corvane
