// Paths, clipping and rectangles of the PDF writer: fills, strokes and
// rectangles become content-stream operators after the clip, the graphics
// state and the colour have been brought up to date.
//
// The clip lives in one q level just above the bottom of the viewer stack:
// a new clip pops the old level ("Q") and pushes a new one ("q ... W n").
// Whether the clip in force differs from the one written is decided by its
// id, then by whether it covers the whole page, then by comparing outlines
// with the copy of the last one written.
//
// Two guards keep numbers inside what viewers accept: paths reaching 16300
// units are written at a reduced scale inside "q ... cm ... Q", and filled
// rectangles are clamped to 32766 units.
#include <algorithm>
#include <cmath>

#include "base/clip/clip_outline.h"
#include "base/clip/clip_path.h"
#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_shading.h"
#include "base/fill/paint_dispatch.h"
#include "base/geom/matrix.h"
#include "base/param/param_print.h"
#include "base/path/path.h"
#include "base/path/path_enum.h"
#include "base/shading/pattern2.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// Fixed coordinates have 256 steps to the unit: 16300 * 256 = 4172800, and likewise 32766 * 256 =
// 8388096 below.
constexpr fixed pdf_user_limit = 4172800;      // 16300 units
constexpr fixed pdf_rect_limit = 8388096;      // 32766 units
constexpr fixed pdf_stroke_margin = 512;       // 2 pixels

// With resources_first the page itself is already written at substream depth 1, so the page level
// is 1 there and 0 otherwise. Anything deeper is the content of a substream, where negative
// coordinates are normal.
bool pdf_above_page_level(const kx_device_pdf* pdev) {
    return pdev->substream_stack_depth > (pdev->resources_first ? 1 : 0);
}

// ---- Vector procedures ------------------------------------------------------------------

int pdf_setlinewidth(kx_device_vector* vdev, double width) {
    // A negative width is written as its absolute value, so -3 gives 3.
    return psdf_setlinewidth(vdev, std::fabs(width));
}

int pdf_can_handle_hl_color(kx_device_vector*, const kq_imager_state* pis,
                            const kx_device_color*) {
    // Without an imager state the colour cannot be written as a high-level one; the two colour
    // procedures below then pass a null state on.
    return pis != nullptr;
}

int pdf_setfillcolor(kx_device_vector* vdev, const kq_imager_state* pis,
                     const kx_device_color* pdc) {
    auto* pdev = static_cast<kx_device_pdf*>(vdev);
    const kq_imager_state* used = pdf_can_handle_hl_color(vdev, pis, pdc) ? pis : nullptr;
    // When fill and stroke share one colour, the stroke colour is written first and the fill
    // colour after it, so both records follow the same colour. An error in the first stops the
    // second from being written.
    if (!pdev->stroke_colour_separate) {
        const int code =
            pdf_set_drawing_color(pdev, used, pdc, &pdev->written_stroke_colour,
                                  &pdev->stroke_process_used, &psdf_set_stroke_color_commands);
        if (code < 0) return code;
    }
    return pdf_set_drawing_color(pdev, used, pdc, &pdev->written_fill_colour,
                                 &pdev->fill_process_used, &psdf_set_fill_color_commands);
}

int pdf_setstrokecolor(kx_device_vector* vdev, const kq_imager_state* pis,
                       const kx_device_color* pdc) {
    auto* pdev = static_cast<kx_device_pdf*>(vdev);
    const kq_imager_state* used = pdf_can_handle_hl_color(vdev, pis, pdc) ? pis : nullptr;
    // The mirror image of pdf_setfillcolor: here the fill colour goes first and the stroke colour,
    // which the caller is about to use, goes last.
    if (!pdev->stroke_colour_separate) {
        const int code =
            pdf_set_drawing_color(pdev, used, pdc, &pdev->written_fill_colour,
                                  &pdev->fill_process_used, &psdf_set_fill_color_commands);
        if (code < 0) return code;
    }
    return pdf_set_drawing_color(pdev, used, pdc, &pdev->written_stroke_colour,
                                 &pdev->stroke_process_used, &psdf_set_stroke_color_commands);
}

int pdf_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
               vector_path_type type) {
    auto* pdev = static_cast<kx_device_pdf*>(vdev);
    fixed xmax = pdf_rect_limit, ymax = pdf_rect_limit;
    // On the page nothing left of or below 0 is visible, so the lower bound is 0. Inside a
    // substream the origin may lie anywhere, and the bound is the negative limit.
    fixed xmin = pdf_above_page_level(pdev) ? -pdf_rect_limit : 0;
    fixed ymin = xmin;
    if (type & kx_path_type_stroke) {
        const kq_imager_state& ws = pdev->written_state;
        // Half the pen width, carried through the CTM in force and turned into fixed steps. With
        // half_width 1.5, xx 2 and yx 0 this gives 1.5 * 2 * 256 = 768, or 3 pixels. The bounds
        // then move out by that and one pixel more, so an edge moved to a bound has its line
        // outside the limits and does not show up as a false edge.
        const double w = ws.line_params.half_width *
                         (std::fabs(ws.ctm.xx) + std::fabs(ws.ctm.yx)) * 256.0;
        // The cap is applied before the cast, because a double too large for fixed has no defined
        // result. It also keeps the sums below from overflowing.
        const fixed d = w < 16777216.0 ? static_cast<fixed>(w) : 16777216;
        xmax += d + 256;
        ymax += d + 256;
        xmin -= d + 256;
        ymin -= d + 256;
    }
    // A rectangle wholly outside the bounds, or with its corners reversed, writes nothing and
    // counts as success. Clips are exempt from this, since a clip left out would mean no clipping
    // at all.
    if (!(type & kx_path_type_clip) &&
        (x0 > xmax || x1 < xmin || y0 > ymax || y1 < ymin || x0 > x1 || y0 > y1))
        return 0;
    x0 = std::max(x0, xmin);
    y0 = std::max(y0, ymin);
    x1 = std::min(x1, xmax);
    y1 = std::min(y1, ymax);
    return psdf_dorect(vdev, x0, y0, x1, y1, type);
}

// The painting operator is written by the caller.
int pdf_endpath(kx_device_vector*, vector_path_type) { return 0; }

}  // namespace

// The entries are matched to the procedures by position, so their order has to follow the
// declaration of vector_procs. The psdf_ entries are used as they are; the pdf_ ones check or
// adjust their arguments, or do nothing.
const vector_procs pdf_vector_procs = {
    nullptr,                   // beginpage: the writer opens pages itself
    pdf_setlinewidth,          // setlinewidth
    psdf_setlinecap,           // setlinecap
    psdf_setlinejoin,          // setlinejoin
    psdf_setmiterlimit,        // setmiterlimit
    psdf_setdash,              // setdash
    psdf_setflat,              // setflat
    psdf_setlogop,             // setlogop
    pdf_can_handle_hl_color,   // can_handle_hl_color
    pdf_setfillcolor,          // setfillcolor
    pdf_setstrokecolor,        // setstrokecolor
    kdev_vector_dopath,        // dopath
    pdf_dorect,                // dorect
    psdf_beginpath,            // beginpath
    psdf_moveto,               // moveto
    psdf_lineto,               // lineto
    psdf_curveto,              // curveto
    psdf_closepath,            // closepath
    pdf_endpath,               // endpath
    nullptr,                   // pad
};

// ---- The clip ----------------------------------------------------------------------------

namespace {

// Such a clip has no effect on the page, so the callers treat it like no clip and need no q level
// for it.
bool pdf_clip_covers_page(const kx_device_pdf* pdev, const clip_path* pcpath) {
    return kx_cpath_includes_rectangle(pcpath, 0, 0, int2fixed(pdev->width),
                                       int2fixed(pdev->height)) != 0;
}

// A positive rule selects even-odd; zero and negative rules select nonzero winding.
const char* clip_operator(int rule) { return rule > 0 ? "W*" : "W"; }

// Writes the list from its tail to its head by calling itself for the next element first. Each
// element ends with its own W or W*, which narrows the clip to the intersection with those before
// it, so the list stands for the common area of its paths. The recursion is as deep as the list is
// long. Returns 0 or a negative error.
int pdf_put_clip_path_list_elem(kx_device_pdf* pdev, const kq_cpath_list* e,
                                kdev_vector_dopath_state_t* state) {
    if (e->next) {
        const int code = pdf_put_clip_path_list_elem(pdev, e->next, state);
        if (code != 0) return code;
    }
    kq_path_enum penum;
    kx_path_enum_init(&penum, &e->path);
    kq_fixed_point vs[3];
    int pe_op;
    // The enumerator gives a positive operator for a segment, 0 at the end and a negative value on
    // error; the last two both end the loop and are told apart at the return.
    while ((pe_op = kx_path_enum_next(&penum, vs)) > 0) {
        const int code = kdev_vector_dopath_segment(state, pe_op, vs);
        if (code < 0) return code;
    }
    pprints1(pdev->output_stream, "%s n\n", clip_operator(e->rule));
    return pe_op < 0 ? pe_op : 0;
}

}  // namespace

// Returns 1 for the same outline, 0 for a different one and a negative code on error, so callers
// must test for > 0 and not for nonzero. If one side is missing, the two match just when both are.
int pdf_is_same_clip_path(kx_device_pdf* pdev, const clip_path* pcpath) {
    if (!pdev->written_clip_path || !pcpath) return pdev->written_clip_path == nullptr && !pcpath;
    kq_path_enum penum;
    kx_cpath_enum cenum;
    int code = kx_path_enum_init(&penum, pdev->written_clip_path);
    if (code < 0) return code;
    code = kx_cpath_enum_init(&cenum, pcpath);
    if (code < 0) return code;
    // The two outlines are walked in step. They match when they end together with equal operators
    // and points up to there; an outline that is only the beginning of the other is different.
    // Equal areas drawn in another order or from another starting point also count as different,
    // which costs a rewritten clip but no wrong output.
    for (;;) {
        kq_fixed_point vs0[3], vs1[3];
        const int c0 = kx_cpath_enum_next(&cenum, vs0);
        if (c0 < 0) return c0;
        const int c1 = kx_path_enum_next(&penum, vs1);
        if (c1 < 0) return c1;
        if (c0 == 0) return c1 == 0 ? 1 : 0;
        if (c0 != c1) return 0;
        switch (c0) {
        case kx_pe_moveto:
        case kx_pe_lineto:
            if (vs0[0].x != vs1[0].x || vs0[0].y != vs1[0].y) return 0;
            break;
        case kx_pe_curveto:
            for (int i = 0; i < 3; ++i)
                if (vs0[i].x != vs1[i].x || vs0[i].y != vs1[i].y) return 0;
            break;
        default:
            break;
        }
    }
}

// Tells whether the clip has to be written, with the cheap tests first: the id, then page cover,
// then the outlines. No clip at all is in force already when the written id is the unclipped one.
// An error while comparing counts as a difference and gives 1.
int pdf_must_put_clip_path(kx_device_pdf* pdev, const clip_path* pcpath) {
    if (!pcpath) return pdev->written_clip_id != pdev->unclipped_id;
    if (pcpath->id == pdev->written_clip_id) return 0;
    if (pdf_clip_covers_page(pdev, pcpath) && pdev->written_clip_id == pdev->unclipped_id) return 0;
    if (pdf_is_same_clip_path(pdev, pcpath) > 0) {
        // The outline is the same under a new id. Taking over that id lets the next call stop at
        // the id test without walking the paths.
        pdev->written_clip_id = pcpath->id;
        return 0;
    }
    return 1;
}

// Brings the clip in the file into line with pcpath, where null means no clip. It repeats the
// tests of pdf_must_put_clip_path, so callers may call it without asking first, but here an error
// in the comparison is returned.
int pdf_put_clip_path(kx_device_pdf* pdev, const clip_path* pcpath) {
    std::uint64_t new_id;
    if (pcpath) {
        new_id = pcpath->id;
        if (new_id == pdev->written_clip_id) return 0;
        if (pdf_clip_covers_page(pdev, pcpath)) {
            new_id = pdev->unclipped_id;
            if (new_id == pdev->written_clip_id) return 0;
        } else {
            const int same = pdf_is_same_clip_path(pdev, pcpath);
            if (same < 0) return same;
            if (same > 0) {
                pdev->written_clip_id = new_id;
                return 0;
            }
        }
    } else {
        new_id = pdev->unclipped_id;
        if (new_id == pdev->written_clip_id) return 0;
    }
    int code = pdf_open_contents(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    stream* s = pdev->output_stream;
    // PDF can only narrow a clip within a q level, so the old one has to be undone with Q before
    // another is set. Q also takes back colours and line settings made inside that level, which is
    // why the callers choose their colour after the clip.
    if (pdev->viewer_depth > pdev->viewer_bottom) {
        code = pdf_restore_viewer_state(pdev, s);
        if (code < 0) return code;
    }
    // Without a clip there is nothing more to write: the Q above has already brought back the
    // whole page.
    if (new_id != pdev->unclipped_id) {
        code = pdf_save_viewer_state(pdev, s);
        if (code < 0) return code;
        // A rectangular clip takes one re operator with corner, width and height. Corners (10, 20)
        // and (110, 70) give "10 20 100 50 re".
        const kq_fixed_rect* r = cpath_is_rectangle(pcpath);
        if (r) {
            pprintg4(s, "%g %g %g %g re", fixed2float(r->p.x), fixed2float(r->p.y),
                     fixed2float(r->q.x - r->p.x), fixed2float(r->q.y - r->p.y));
            pprints1(s, " %s n\n", clip_operator(pcpath->rule));
        } else {
            kdev_vector_dopath_state_t state;
            kdev_vector_dopath_init(&state, pdev, kx_path_type_fill, nullptr);
            // A clip kept as a list of paths is written path by path, with one clip operator each;
            // otherwise its outline is written as one path.
            if (pcpath->path_list) {
                code = pdf_put_clip_path_list_elem(pdev, pcpath->path_list, &state);
                if (code < 0) return code;
            } else {
                kx_cpath_enum cenum;
                kx_cpath_enum_init(&cenum, pcpath);
                kq_fixed_point vs[3];
                int pe_op;
                while ((pe_op = kx_cpath_enum_next(&cenum, vs)) > 0) {
                    code = kdev_vector_dopath_segment(&state, pe_op, vs);
                    if (code < 0) return code;
                }
                pprints1(s, "%s n\n", clip_operator(pcpath->rule));
                if (pe_op < 0) return pe_op;
            }
        }
    }
    // Set after the writing, so an error above leaves the old id in place. The copy remembered
    // next is what pdf_is_same_clip_path compares with; it is null when unclipped, matching the
    // test for null there.
    pdev->written_clip_id = new_id;
    return pdf_remember_clip_path(pdev, new_id == pdev->unclipped_id ? nullptr : pcpath);
}

// ---- Fills and strokes ---------------------------------------------------------------------

bool make_rect_scaling(const kx_device_pdf* pdev, const kq_fixed_rect* bbox, double prescale,
                       double* pscale) {
    // The lowest and highest coordinates are first divided by the output scale, since that is the
    // size in which they are written. prescale enlarges them further when a stroke matrix will do
    // so.
    const double bmin = std::min(bbox->p.x / pdev->output_scale.x, bbox->p.y / pdev->output_scale.y) *
                        prescale;
    const double bmax = std::max(bbox->q.x / pdev->output_scale.x, bbox->q.y / pdev->output_scale.y) *
                        prescale;
    // The scale is the factor by which the box exceeds the limit. With a largest coordinate of
    // 32600 units it is 32600 / 16300 = 2, and the path is then written at half size. When the
    // function returns false the scale is 1, so callers can divide by it either way.
    if (bmin <= -pdf_user_limit || bmax > pdf_user_limit) {
        *pscale = std::max(bmin / -pdf_user_limit, bmax / pdf_user_limit);
        return true;
    }
    *pscale = 1;
    return false;
}

// The common start of the fills. Returns 1 when the clip is empty and there is nothing to draw,
// and a negative code on error. With a clip, box is overwritten by the clip's outer box, so
// callers must keep their own bounds elsewhere and intersect the two afterwards.
int prepare_fill_with_clip(kx_device_pdf* pdev, const kq_imager_state* pis, kq_fixed_rect* box,
                           bool have_path, const kx_device_color*, const clip_path* pcpath) {
    if (pcpath) {
        kq_fixed_rect cbox;
        kx_cpath_outer_box(pcpath, &cbox);
        if (cbox.p.x >= cbox.q.x || cbox.p.y >= cbox.q.y) return 1;
        *box = cbox;
    }
    // The order matters: first the old clip level is removed, then the graphics state is written,
    // then the new clip. State written outside the clip's q level outlasts the Q that later ends
    // it; written inside, it would be lost with the clip.
    const int must = pdf_must_put_clip_path(pdev, pcpath);
    if (have_path || pdev->context != PDF_IN_STREAM || must) {
        const int code = must ? pdf_unclip(pdev) : pdf_open_page(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
    }
    const int code = pdf_prepare_fill(pdev, pis);
    if (code < 0) return code;
    return pdf_put_clip_path(pdev, pcpath);
}

namespace {

// Opens a q level that the caller must close with its own Q. The q bypasses the viewer stack, so
// no recorded state may change between the two.
void pdf_write_scaling(kx_device_pdf* pdev, double scale) {
    kq_matrix m;
    kq_make_scaling(pdev->output_scale.x * scale, pdev->output_scale.y * scale, &m);
    pdf_put_matrix(pdev, "q ", &m, "cm\n");
}

}  // namespace

int kdev_pdf_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                       const kx_fill_params* params, const kx_device_color* pdcolor,
                       const clip_path* pcpath) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    const bool have_path = !kx_path_is_void(ppath);
    // An empty path before the first drawing just records the initial graphics state; no page is
    // opened for it.
    if (!have_path && !pdev->initial_state_set) {
        pdf_prepare_initial_viewer_state(pdev, pis);
        pdf_reset_graphics(pdev);
        return 0;
    }
    kq_fixed_rect box = {{0, 0}, {0, 0}};
    kq_fixed_rect path_box = box;
    int code;
    if (have_path) {
        code = kx_path_bbox(ppath, &path_box);
        if (code < 0) return code;
        box = path_box;
    }
    code = prepare_fill_with_clip(pdev, pis, &box, have_path, pdcolor, pcpath);
    if (code == kq_error_rangecheck)
        return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
    if (code < 0) return code;
    if (code == 1) return 0;
    code = pdf_setfillcolor(pdev, pis, pdcolor);
    if (code == kq_error_rangecheck) {
        // A level without shadings takes them as images.
        if (pdev->CompatibilityLevel <= 1.2 && kx_dc_is_pattern2_color(pdcolor))
            return pdf_fill_path_with_shading_image(pdev, pis, ppath, params, pdcolor, pcpath, &box);
        return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
    }
    if (code < 0) return code;
    // An empty path stops here: clip, state and colour have been brought up to date, but there is
    // nothing to paint.
    if (!have_path) return 0;
    if (pcpath) {
        // box holds the clip's outer box: intersect it with the path's.
        path_box.p.x = std::max(path_box.p.x, box.p.x);
        path_box.p.y = std::max(path_box.p.y, box.p.y);
        path_box.q.x = std::min(path_box.q.x, box.q.x);
        path_box.q.y = std::min(path_box.q.y, box.q.y);
        if (path_box.p.x > path_box.q.x || path_box.p.y > path_box.q.y) return 0;
    }
    box = path_box;
    stream* s = pdev->output_stream;
    // The flatness is written before the q of the scaling below, so the record still holds after
    // that Q.
    if (params->flatness != pdev->written_state.flatness) {
        pprintg1(s, "%g i\n", params->flatness);
        pdev->written_state.flatness = params->flatness;
    }
    double scale;
    kq_matrix smat;
    const kq_matrix* psmat = nullptr;
    // The matrix goes to the file as cm and to kdev_vector_dopath as psmat. The coordinates are
    // reduced by it there and the viewer enlarges them again, so the shape keeps its size and
    // place.
    if (make_rect_scaling(pdev, &box, 1.0, &scale)) {
        kq_make_scaling(pdev->output_scale.x * scale, pdev->output_scale.y * scale, &smat);
        pdf_write_scaling(pdev, scale);
        psmat = &smat;
    }
    // A path that could not be written must not be painted half-written:
    // what was written of it is ended without painting and the default fill
    // draws it instead.
    const auto before = stell(s);
    code = kdev_vector_dopath(pdev, ppath, kx_path_type_fill | kx_path_type_optimize, psmat);
    if (code < 0) {
        if (stell(s) != before) stream_puts(s, "n\n");   // the partial path paints nothing
        if (psmat) stream_puts(s, "Q\n");
        return kx_default_fill_path(dev, pis, ppath, params, pdcolor, pcpath);
    }
    // A negative rule means nonzero winding, zero and above even-odd.
    stream_puts(s, params->rule < 0 ? "f\n" : "f*\n");
    if (psmat) stream_puts(s, "Q\n");
    return 0;
}

int kdev_pdf_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_stroke_params* params, const kx_device_color* pdcolor,
                         const clip_path* pcpath) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    if (kx_path_is_void(ppath)) return 0;
    int code = pdf_must_put_clip_path(pdev, pcpath) ? pdf_unclip(pdev)
                                                     : pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    code = pdf_prepare_stroke(pdev, pis);
    if (code == kq_error_rangecheck)
        return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    if (code < 0) return code;
    code = pdf_put_clip_path(pdev, pcpath);
    if (code < 0) return code;

    const kq_matrix_fixed& ctm = pis->ctm;
    // A singular CTM draws nothing: no width can be derived from it.
    if (static_cast<double>(ctm.xx) * ctm.yy - static_cast<double>(ctm.xy) * ctm.yx == 0) return 0;
    double scale, path_scale;
    kq_matrix mat;
    // A nonzero result means that the pen cannot be given by a line width alone, so mat has to be
    // in force while the stroke is painted. scale is the factor for the line width.
    bool set_matrix = kdev_vector_stroke_scaling(pdev, pis, &scale, &mat) != 0;
    double prescale = 1;
    if (set_matrix && ((ctm.xx == 0 && ctm.xy == 0) || (ctm.yx == 0 && ctm.yy == 0))) {
        set_matrix = false;
        scale = std::fabs(ctm.xx + ctm.xy + ctm.yx + ctm.yy) / std::sqrt(2.0);
    } else if (set_matrix) {
        // minor is the smaller stretch factor of the matrix, found from its determinant and the
        // sum of its squares. For xx 2 and yy 0.5, u is 1 and v is 4.25, giving (2.5 - 1.5) / 2 =
        // 0.5. Coordinates written under this matrix can grow by up to 1 / 0.5 = 2, which becomes
        // prescale. The max with 0 catches a small negative value from rounding.
        const double a = mat.xx, b = mat.xy, c = mat.yx, d = mat.yy;
        const double u = std::fabs(a * d - b * c), v = a * a + b * b + c * c + d * d;
        const double minor = (std::sqrt(v + 2 * u) - std::sqrt(std::max(0.0, v - 2 * u))) / 2;
        prescale = minor == 0 || minor > 1 ? 1 : 1 / minor;
    }
    kq_fixed_rect bbox;
    code = kx_path_bbox(ppath, &bbox);
    if (code < 0) return code;
    // Skips a stroke that cannot touch the clip. The path's box is widened by the pen's reach on
    // each axis plus 2 pixels: with half_width 2 and xx 1.5 that is 768 + 512 = 1280 steps, or 5
    // pixels.
    if (pcpath) {
        kq_point d0, d1;
        const double hw = pis->line_params.half_width;
        kq_distance_transform(hw, 0, &ctm, &d0);
        kq_distance_transform(0, hw, &ctm, &d1);
        const auto to_fixed = [](double v) {
            const double f = std::fabs(v) * 256;
            return f < 1e9 ? static_cast<fixed>(f) : static_cast<fixed>(1e9);
        };
        const fixed ex = std::max(to_fixed(d0.x), to_fixed(d1.x)) + pdf_stroke_margin;
        const fixed ey = std::max(to_fixed(d0.y), to_fixed(d1.y)) + pdf_stroke_margin;
        kq_fixed_rect c;
        kx_cpath_outer_box(pcpath, &c);
        // The sums are made in 64 bits because a large coordinate plus a reach of up to 1e9 may
        // not fit in fixed.
        if (std::min<std::int64_t>(c.q.x, std::int64_t{bbox.q.x} + ex) <
                std::max<std::int64_t>(std::int64_t{bbox.p.x} - ex, c.p.x) ||
            std::min<std::int64_t>(c.q.y, std::int64_t{bbox.q.y} + ey) <
                std::max<std::int64_t>(std::int64_t{bbox.p.y} - ey, c.p.y))
            return 0;
    }
    if (make_rect_scaling(pdev, &bbox, prescale, &path_scale)) {
        // The scaling enlarges the pen along with the path, so the line width is divided by the
        // same factor. The scaling then joins the pen's matrix, or serves as the matrix if there
        // was none.
        scale /= path_scale;
        kq_matrix sm;
        kq_make_scaling(path_scale, path_scale, &sm);
        if (set_matrix) {
            kq_matrix m2;
            kq_matrix_multiply(&mat, &sm, &m2);
            mat = m2;
        } else {
            mat = sm;
            set_matrix = true;
        }
    }
    // Writes line settings and colour before the q below, so that they are still in force after
    // the Q and agree with the records.
    code = kdev_vector_prepare_stroke(pdev, pis, params, pdcolor, scale);
    if (code < 0) return kx_default_stroke_path(dev, pis, ppath, params, pdcolor, pcpath);
    if (!pdev->stroke_colour_separate) pdev->written_fill_colour = pdev->written_stroke_colour;
    stream* s = pdev->output_stream;
    if (set_matrix) pdf_put_matrix(pdev, "q ", &mat, "cm\n");
    code = kdev_vector_dopath(pdev, ppath, kx_path_type_stroke | kx_path_type_optimize,
                              set_matrix ? &mat : nullptr);
    if (code < 0) {
        if (set_matrix) stream_puts(s, "Q\n");
        return code;
    }
    // A positive code means that the path's last closing is still to be done: s closes and
    // strokes, S just strokes.
    stream_puts(s, code > 0 ? "s" : "S");
    stream_puts(s, set_matrix ? " Q\n" : "\n");
    return 0;
}

// ---- Rectangles ----------------------------------------------------------------------------

int kdev_pdf_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    // This call has no clip argument, so a clip left from earlier drawing is removed first; it
    // would otherwise cut the rectangle.
    code = pdf_put_clip_path(pdev, nullptr);
    if (code < 0) return code;
    // A colour that cannot be written must not leave the rectangle painted
    // in the previous one.
    code = pdf_set_pure_color(pdev, color, &pdev->written_fill_colour, &pdev->fill_process_used,
                              &psdf_set_fill_color_commands);
    if (code < 0) return code;
    if (!pdev->stroke_colour_separate) pdev->written_stroke_colour = pdev->written_fill_colour;
    pprintd4(pdev->output_stream, "%d %d %d %d re f\n", x, y, w, h);
    return 0;
}

int kdev_pdf_fill_rectangle_hl_color(kx_device* dev, const kq_fixed_rect* rect,
                                     const kq_imager_state* pis, const kx_device_color* pdcolor,
                                     const clip_path* pcpath) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    if (rect->p.x == rect->q.x) return 0;
    if (pdev->CompatibilityLevel <= 1.2 && kx_dc_is_pattern2_color(pdcolor)) {
        // Through the path fill, which takes shadings as images.
        path rpath;
        kx_path_init_local(&rpath, pis->memory);
        int code = kx_path_add_rectangle(&rpath, rect->p.x, rect->p.y, rect->q.x, rect->q.y);
        if (code >= 0) {
            kx_fill_params params{};
            // For a single rectangle both winding rules fill the same area, so the choice of 1 has
            // no visible effect.
            params.rule = 1;
            params.flatness = pis->flatness;
            code = kdev_pdf_fill_path(dev, pis, &rpath, &params, pdcolor, pcpath);
        }
        // Reached whether or not the rectangle could be added, so the local path is freed in both
        // cases.
        kx_path_free(&rpath, "kdev_pdf_fill_rectangle_hl_color");
        return code;
    }
    kq_fixed_rect box = *rect;
    int code = prepare_fill_with_clip(pdev, pis, &box, true, pdcolor, pcpath);
    if (code < 0) return code;
    if (code == 1) return 0;
    code = pdf_setfillcolor(pdev, pis, pdcolor);
    if (code < 0) return code;
    kq_fixed_rect r = *rect;
    // box holds the clip's outer box now, and r becomes its intersection with the rectangle. The
    // clip itself is in force in the file, so a clip of another shape still cuts exactly.
    if (pcpath) {
        r.p.x = std::max(r.p.x, box.p.x);
        r.p.y = std::max(r.p.y, box.p.y);
        r.q.x = std::min(r.q.x, box.q.x);
        r.q.y = std::min(r.q.y, box.q.y);
        if (r.p.x > r.q.x || r.p.y > r.q.y) return 0;
    }
    double scale;
    const bool scaled = make_rect_scaling(pdev, &r, 1.0, &scale);
    if (scaled) pdf_write_scaling(pdev, scale);
    // Dividing by 256 turns fixed steps into units. With an output scale of 1 and a scale of 2, a
    // width of 32600 units is written as 16300 and doubled again by the cm.
    pprintg4(pdev->output_stream, "%g %g %g %g re f\n", r.p.x / 256.0 / scale, r.p.y / 256.0 / scale,
             (r.q.x - r.p.x) / 256.0 / scale, (r.q.y - r.p.y) / 256.0 / scale);
    if (scaled) stream_puts(pdev->output_stream, "Q\n");
    return 0;
}

int kdev_pdf_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    // Fresh paper is white already, so a white page fill is dropped as long as the page has no
    // contents. Once something is drawn, or inside a substream, white covers what lies below and
    // has to be painted.
    if (color_is_pure(pdcolor) && pdcolor->colors.pure.color == pdev->white_index &&
        pdev->contents_id == 0 && !pdf_above_page_level(pdev))
        return 0;
    return kx_default_fillpage(dev, pis, pdcolor);
}

}  // namespace corvane
