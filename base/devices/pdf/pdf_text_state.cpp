// The PDF writer's text state: buffering of character codes and writing of
// the text-state operators that change.
#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/devices/vector/vector_device.h"
#include "base/memory/memory.h"
#include "base/state/imager_state.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// Collects character codes and position requests for PDF text and turns them into as few
// content-stream operators as it can. A caller requests settings through
// pdf_set_text_state_values, which go to `in`, then adds codes with pdf_append_chars. When the run
// cannot go on, sync_text_state compares `in` with `out`, the settings the stream already has,
// writes the differences and lets flush_text_buffer write the codes. Both sides share one
// pdf_text_state_t per writer, so a request must come before the codes it applies to, and pending
// codes must be written before `in` is replaced.
constexpr kq_matrix identity_matrix{1, 0, 0, 1, 0, 0};

// The matrices start as identity because a zeroed matrix has no inverse, and set_text_distance
// would then report every distance as zero.
pdf_text_state_t make_default_text_state() {
    pdf_text_state_t ts{};
    ts.in.matrix = identity_matrix;
    ts.out.matrix = identity_matrix;
    return ts;
}

bool matrices_equal(const kq_matrix& a, const kq_matrix& b) {
    return a.xx == b.xx && a.xy == b.xy && a.yx == b.yx && a.yy == b.yy && a.tx == b.tx &&
           a.ty == b.ty;
}

// Leaves out the translation: a pure shift can be written as a Td, a leading or a number inside
// TJ, while a change in these four needs a full Tm.
bool matrix_is_compatible(const kq_matrix& a, const kq_matrix& b) {
    return a.xx == b.xx && a.xy == b.xy && a.yx == b.yx && a.yy == b.yy;
}

// A value within `eps` of an integer becomes that integer.
double snap_to_integer(double v, double eps) {
    // Rounds to the nearest integer by flooring v + 0.5, for negative values too: -249.9996 gives
    // floor(-249.4996) = -250, which is 0.0004 away and so replaces it when eps is 0.001.
    const double r = std::floor(v + 0.5);
    return std::fabs(v - r) < eps ? r : v;
}

}  // namespace

const pdf_text_state_t ts_default = make_default_text_state();

// ---- Records ------------------------------------------------------------------------------

pdf_text_state_t* pdf_text_state_alloc(kq_memory_t* mem) {
    auto* pts = static_cast<pdf_text_state_t*>(
        kq_alloc_bytes(mem, sizeof(pdf_text_state_t), "pdf_text_state_alloc"));
    if (pts) *pts = ts_default;
    return pts;
}

void pdf_set_text_state_default(pdf_text_state_t* pts) { *pts = ts_default; }

void pdf_text_state_copy(pdf_text_state_t* to, const pdf_text_state_t* from) { *to = *from; }

pdf_text_data_t* pdf_text_data_alloc(kq_memory_t* mem) {
    auto* ptd = static_cast<pdf_text_data_t*>(
        kq_alloc_bytes(mem, sizeof(pdf_text_data_t), "pdf_text_data_alloc"));
    if (!ptd) return nullptr;
    // Zeroed before the parts are made, so that pdf_text_data_free can tell from the null pointers
    // which parts exist when one allocation fails. The null level_states also mark levels not yet
    // used.
    std::memset(static_cast<void*>(ptd), 0, sizeof *ptd);
    ptd->outline_fonts = pdf_outline_fonts_alloc(mem);
    ptd->bitmap_fonts = pdf_bitmap_fonts_alloc(mem);
    ptd->text_state = pdf_text_state_alloc(mem);
    if (!ptd->outline_fonts || !ptd->bitmap_fonts || !ptd->text_state) {
        pdf_text_data_free(mem, ptd);
        return nullptr;
    }
    return ptd;
}

// Accepts a partly built record as well as a null one. The record itself goes last, since its
// pointers are read until then.
void pdf_text_data_free(kq_memory_t* mem, pdf_text_data_t* ptd) {
    if (!ptd) return;
    if (ptd->outline_fonts) pdf_outline_fonts_free(mem, ptd->outline_fonts);
    if (ptd->bitmap_fonts) kq_free_object(mem, ptd->bitmap_fonts, "pdf_bitmap_fonts_alloc");
    if (ptd->text_state) kq_free_object(mem, ptd->text_state, "pdf_text_state_alloc");
    for (pdf_text_state_t* pts : ptd->level_states) {
        if (pts) kq_free_object(mem, pts, "pdf_text_state_alloc");
    }
    kq_free_object(mem, ptd, "pdf_text_data_alloc");
}

pdf_text_state_t* pdf_text_level_state(kx_device_pdf* pdev, int level) {
    pdf_text_data_t* ptd = pdev->text;
    if (!ptd || level < 0 || level >= pdf_substream_stack_size) return nullptr;
    // A level's state is made on first use and then kept for later use of the same level, with
    // whatever it last held; pdf_text_data_free releases it. The result is null when this
    // allocation fails, as it is for a level out of range.
    if (!ptd->level_states[level]) ptd->level_states[level] = pdf_text_state_alloc(pdev->output_memory);
    return ptd->level_states[level];
}

pdf_outline_fonts_t* pdf_text_outline_fonts(pdf_text_data_t* ptd) {
    return ptd ? ptd->outline_fonts : nullptr;
}

pdf_text_state_t* pdf_text_state_of(kx_device_pdf* pdev) {
    return pdev->text ? pdev->text->text_state : nullptr;
}

pdf_bitmap_fonts_t* pdf_bitmap_fonts_of(kx_device_pdf* pdev) {
    return pdev->text ? pdev->text->bitmap_fonts : nullptr;
}

void pdf_reset_text_page(pdf_text_data_t* ptd) {
    if (ptd && ptd->text_state) pdf_set_text_state_default(ptd->text_state);
}

void pdf_reset_text_state(pdf_text_data_t* ptd) {
    if (!ptd || !ptd->text_state) return;
    pdf_text_state_t* pts = ptd->text_state;
    // Only what the stream is believed to hold is forgotten; the request in `in` and the buffered
    // codes stay. With the leading back at 0, the next drop writes its TL again.
    pts->out = ts_default.out;
    pts->leading = 0;
}

void pdf_close_text_contents(kx_device_pdf* pdev) {
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    if (!pts) return;
    // Clearing the font on both sides drops the pointers to the font resource; the next request
    // that names a font then differs from `out` and gets a new Tf.
    pts->in.pdfont = pts->out.pdfont = nullptr;
    pts->in.size = pts->out.size = 0;
}

void pdf_set_text_wmode(kx_device_pdf* pdev, int wmode) {
    if (pdf_text_state_t* pts = pdf_text_state_of(pdev)) pts->wmode = wmode;
}

bool pdf_render_mode_uses_stroke(const kx_device_pdf*, const pdf_text_settings_t* ppts) {
    // In PDF, modes 1 and 2 stroke, and 5 and 6 are the same two with clipping added.
    const int m = ppts->render_mode;
    return m == 1 || m == 2 || m == 5 || m == 6;
}

// Adds a stroke to text already requested: filled becomes filled and stroked, invisible becomes
// stroked, and the clipping modes 4 and 7 change likewise. A mode that strokes already stays as it
// is but still counts as merged. Any request other than 1, or an unknown current mode, returns 0
// and changes nothing.
int pdf_modify_text_render_mode(pdf_text_state_t* pts, int render_mode) {
    if (render_mode != 1) return 0;
    switch (pts->in.render_mode) {
    case 0: pts->in.render_mode = 2; return 1;
    case 3: pts->in.render_mode = 1; return 1;
    case 4: pts->in.render_mode = 6; return 1;
    case 7: pts->in.render_mode = 5; return 1;
    case 1: case 2: case 5: case 6: return 1;
    default: return 0;
    }
}

// ---- Small accessors --------------------------------------------------------------------------

void pdf_get_text_state_values(kx_device_pdf* pdev, pdf_text_settings_t* ppts) {
    *ppts = pdf_text_state_of(pdev)->in;
}

kq_point pdf_text_position(const kx_device_pdf* pdev) {
    const pdf_text_state_t* pts = pdev->text->text_state;
    return kq_point{pts->in.matrix.tx, pts->in.matrix.ty};
}

int pdf_get_text_render_mode(const pdf_text_state_t* pts) { return pts->in.render_mode; }
void pdf_set_text_render_mode(pdf_text_state_t* pts, int mode) { pts->in.render_mode = mode; }
int pdf_get_stoted_text_size(const pdf_text_state_t* pts) { return pts->buffer_count; }

int pdf_text_distance_transform(double wx, double wy, const pdf_text_state_t* pts, kq_point* ppt) {
    kq_matrix m = pts->in.matrix;
    m.tx = m.ty = 0;
    return kq_distance_transform(wx, wy, &m, ppt);
}

// Converts a device-space distance to text space through the inverse of the matrix. A singular
// matrix is not an error here: the distance becomes zero and the call succeeds. The snapping
// removes rounding noise, so that callers can compare a component with 0 exactly.
int set_text_distance(kq_point* pdist, double dx, double dy, const kq_matrix* pmat) {
    const int code = kq_distance_transform_inverse(dx, dy, pmat, pdist);
    if (code == kq_error_undefinedresult) {
        pdist->x = pdist->y = 0;
    } else if (code < 0) {
        return code;
    }
    pdist->x = snap_to_integer(pdist->x, 0.0005);
    pdist->y = snap_to_integer(pdist->y, 0.0005);
    return 0;
}

// ---- Writing ----------------------------------------------------------------------------------

int flush_text_buffer(kx_device_pdf* pdev) {
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    stream* s = pdev->output_stream;
    // The font needs its object id and an entry in the current resource dictionary before a show
    // operator relies on it. This is repeated here because the continuation of a long string skips
    // the font step in sync_text_state. A failure returns before anything is written, with the
    // buffer intact.
    if (pts->buffer_count != 0 && pts->in.pdfont) {
        int code = pdf_assign_font_object_id(pdev, pts->in.pdfont);
        if (code < 0) return code;
        code = pdf_add_resource(pdev, pdev->substream_resources, "/Font", &pts->in.pdfont->common);
        if (code < 0) return code;
    }
    // Without moves the codes are one string. The ' operator goes to the next line and shows in
    // one step, so a pending leading costs no extra operator.
    if (pts->move_index == 0) {
        if (pts->buffer_count == 0) return 0;
        pdf_put_string(pdev, pts->chars, static_cast<std::uint32_t>(pts->buffer_count));
        stream_puts(s, pts->use_leading ? "'\n" : "Tj\n");
    } else {
        // TJ has no form that also starts a new line, so the line step is written separately.
        if (pts->use_leading) stream_puts(s, "T*");
        stream_puts(s, "[");
        int last = 0;
        // A move's index is the number of codes that precede it. With codes AB and one move {1,
        // -250}, the loop writes (A) and -250, and the tail below adds (B). Indexes are above 0
        // and increasing, as moves are added only after codes and merge at equal positions, so no
        // empty string appears.
        for (int i = 0; i < pts->move_index; ++i) {
            const int next = pts->moves[i].index;
            pdf_put_string(pdev, pts->chars + last, static_cast<std::uint32_t>(next - last));
            last = next;
            pprintg1(s, "%g", pts->moves[i].amount);
        }
        // Nothing is left over when the last request was a move with no codes after it.
        if (pts->buffer_count > last) {
            pdf_put_string(pdev, pts->chars + last,
                           static_cast<std::uint32_t>(pts->buffer_count - last));
        }
        stream_puts(s, "]TJ\n");
    }
    // continue_line is left alone here, so the remaining pieces of a split string still count as
    // continuations.
    pts->buffer_count = pts->move_index = 0;
    pts->use_leading = false;
    return 0;
}

int sync_text_state(kx_device_pdf* pdev) {
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    stream* s = pdev->output_stream;
    if (pts->buffer_count == 0) return 0;
    // The rest of a string that overflowed the buffer follows directly on its first part, where
    // the viewer's text position already is. Any operator written here would break that.
    if (pts->continue_line) return flush_text_buffer(pdev);

    if (pts->out.character_spacing != pts->in.character_spacing) {
        pprintg1(s, "%g Tc\n", pts->in.character_spacing);
        pts->out.character_spacing = pts->in.character_spacing;
    }
    if (pts->out.pdfont != pts->in.pdfont || pts->out.size != pts->in.size) {
        pdf_font_resource_t* pdfont = pts->in.pdfont;
        if (pdfont) {
            // Must come before the name is printed, since assigning the id is also what gives the
            // resource its name.
            const int code = pdf_assign_font_object_id(pdev, pdfont);
            if (code < 0) return code;
            pprints1(s, "/%s ", pdfont->common.rname);
        }
        pprintg1(s, "%g Tf\n", pts->in.size);
        // The font (and what a Type 3 font's procedures use) is on this page.
        if (pdfont) {
            const int code = pdf_used_charproc_resources(pdev, pdfont);
            if (code < 0) return code;
        }
        // Recorded only after the steps above succeed, so after a failure the font still counts as
        // unwritten.
        pts->out.pdfont = pdfont;
        pts->out.size = pts->in.size;
        // A Type 0 resource's writing mode is in its CMap; simple fonts are horizontal.
        if (!pdfont || pdfont->FontType != ft_composite) pts->wmode = 0;
    }
    // out_pos equals start when a run begins and then grows by the appended widths, so a run that
    // has advanced is positioned even if the matrices agree. A run of zero width at the position
    // already in the stream gets no Td.
    if (!matrices_equal(pts->in.matrix, pts->out.matrix) || pts->start.x != pts->out_pos.x ||
        pts->start.y != pts->out_pos.y) {
        pts->use_leading = false;
        if (matrix_is_compatible(pts->out.matrix, pts->in.matrix)) {
            kq_point dist;
            // Measured from the start of the current line and not from the end of the last text,
            // because Td, T* and ' all move relative to the line start.
            const int code = set_text_distance(&dist, pts->start.x - pts->line_start.x,
                                               pts->start.y - pts->line_start.y, &pts->in.matrix);
            if (code < 0) return code;
            // A straight drop is done by leading: lines at y 100, 88 and 76 write 12 TL once and
            // then one ' per line. A sideways step or a rise needs a Td.
            if (dist.x == 0 && dist.y < 0) {
                const double tl = static_cast<float>(-dist.y);
                if (std::fabs(pts->leading - tl) > 0.0005) {
                    pprintg1(s, "%g TL\n", tl);
                    pts->leading = tl;
                }
                pts->use_leading = true;
            } else {
                pprintg2(s, "%g %g Td\n", dist.x, dist.y);
            }
        } else {
            // Scales device units to points: at 720 dpi the factor is 0.1, so an origin of (720,
            // 360) is written as 72 36.
            const double sx = 72.0 / pdev->HWResolution[0], sy = 72.0 / pdev->HWResolution[1];
            const kq_matrix& m = pts->in.matrix;
            pprintg6(s, "%g %g %g %g %g %g Tm\n", m.xx * sx, m.xy * sy, m.yx * sx, m.yy * sy,
                     pts->start.x * sx, pts->start.y * sy);
        }
        // Each of the positioning operators above also makes its target the new line start, so the
        // next distance is taken from here.
        pts->line_start = pts->start;
        pts->out.matrix = pts->in.matrix;
    }
    if (pts->out.render_mode != pts->in.render_mode) {
        pprintg1(s, "%g Tr\n", pts->in.render_mode);
        pts->out.render_mode = pts->in.render_mode;
    }
    // Word spacing affects only the code for a space, so Tw waits for a run that has one. Until
    // then `out` keeps its old value and the difference is found again next time.
    if (pts->out.word_spacing != pts->in.word_spacing &&
        std::memchr(pts->chars, ' ', static_cast<std::size_t>(pts->buffer_count))) {
        pprintg1(s, "%g Tw\n", pts->in.word_spacing);
        pts->out.word_spacing = pts->in.word_spacing;
    }
    return flush_text_buffer(pdev);
}

// ---- Requests -----------------------------------------------------------------------------------

namespace {

// Tries to continue the buffered run at the new position with one more
// move; true when taken.
bool set_text_matrix_move(pdf_text_state_t* pts, const kq_matrix& pmat) {
    kq_point dist;
    if (set_text_distance(&dist, pmat.tx - pts->in.matrix.tx, pmat.ty - pts->in.matrix.ty,
                          &pmat) < 0)
        return false;
    // A number in TJ moves only along the writing direction, so a shift across it is refused and
    // ends the run.
    if (pts->wmode ? dist.x != 0 : dist.y != 0) return false;
    const double size = pts->in.size;
    if (size == 0) return false;
    // TJ numbers are thousandths of the font size and are subtracted from the position, hence the
    // sign: at size 10, a step of 2.5 to the right is -250.
    double dw = (pts->wmode ? dist.y : dist.x) * -1000.0 / size;
    if (dw < -16300 || size * dw >= 16300) return false;
    int count = pts->move_index;
    // A second move with no codes in between is added to the first. Only the local count steps
    // back, so a later refusal leaves the stored move intact; a sum of 0 drops the entry, and a
    // full list can still merge.
    if (count > 0 && pts->moves[count - 1].index == pts->buffer_count) {
        dw += pts->moves[--count].amount;
    }
    dw = snap_to_integer(dw, 0.001);
    if (dw < -16300) return false;
    if (dw != 0) {
        if (count == pdf_max_text_moves) return false;
        pts->moves[count].index = pts->buffer_count;
        pts->moves[count].amount = static_cast<float>(dw);
        ++count;
    }
    pts->move_index = count;
    return true;
}

}  // namespace

int pdf_set_text_state_values(kx_device_pdf* pdev, const pdf_text_settings_t* ppts) {
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    if (pts->buffer_count > 0) {
        if (ppts->character_spacing == pts->in.character_spacing &&
            ppts->pdfont == pts->in.pdfont && ppts->size == pts->in.size &&
            ppts->render_mode == pts->in.render_mode &&
            ppts->word_spacing == pts->in.word_spacing &&
            matrix_is_compatible(ppts->matrix, pts->in.matrix)) {
            if (matrices_equal(ppts->matrix, pts->in.matrix)) return 0;
            // A refused move changes nothing.
            if (set_text_matrix_move(pts, ppts->matrix)) {
                pts->in.matrix = ppts->matrix;
                return 0;
            }
        }
        // The pending codes belong to the old settings, so they are written while `in` still holds
        // those.
        const int code = sync_text_state(pdev);
        if (code < 0) return code;
    }
    pts->in = *ppts;
    pts->continue_line = false;
    return 0;
}

int pdf_append_chars(kx_device_pdf* pdev, const std::uint8_t* str, std::uint32_t size, double wx,
                     double wy, bool nobreak) {
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    const std::uint8_t* p = str;
    std::uint32_t left = size;
    // A new run starts at the requested position. While codes are pending, start must stay put,
    // because sync_text_state positions the whole run by it.
    if (pts->buffer_count == 0 && pts->move_index == 0) {
        pts->out_pos.x = pts->start.x = pts->in.matrix.tx;
        pts->out_pos.y = pts->start.y = pts->in.matrix.ty;
    }
    while (left) {
        const std::uint32_t room =
            static_cast<std::uint32_t>(pdf_max_text_buffer - pts->buffer_count);
        // With nobreak, a string larger than the room left waits until the buffer has been
        // written, so that it is not divided between two shows.
        if (room == 0 || (nobreak && left > room)) {
            const int code = sync_text_state(pdev);
            if (code < 0) return code;
            pts->continue_line = true;
        } else {
            // Opened before the codes are stored, because entering the text context empties the
            // buffer through pdf_from_stream_to_text.
            const int code = pdf_open_page(pdev, PDF_IN_STRING);
            if (code < 0) return code;
            const std::uint32_t copy = left < room ? left : room;
            std::memcpy(pts->chars + pts->buffer_count, p, copy);
            pts->buffer_count += static_cast<int>(copy);
            p += copy;
            left -= copy;
        }
    }
    // The advance covers the whole string and is added once, after the last piece, so a write made
    // inside the loop still sees the position where the string began.
    pts->in.matrix.tx = static_cast<float>(pts->in.matrix.tx + wx);
    pts->in.matrix.ty = static_cast<float>(pts->in.matrix.ty + wy);
    pts->out_pos.x += wx;
    pts->out_pos.y += wy;
    return 0;
}

int pdf_set_PaintType0_params(kx_device_pdf* pdev, kq_imager_state* pis,
                              const pdf_text_settings_t* ppts, double /*size*/,
                              double scaled_width) {
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    // With nothing buffered, the width is not recorded either, so a later call with codes pending
    // still takes effect.
    if (pts->buffer_count == 0 || pts->PaintType0Width == scaled_width) return 0;
    // The stroke parameters are written with the text's own width; the
    // graphics state gets its width back whatever happens.
    const float saved = pis->line_params.half_width;
    pis->line_params.half_width = static_cast<float>(scaled_width / 2);
    int code = pdf_set_text_state_values(pdev, ppts);
    if (code >= 0) code = pdf_prepare_stroke(pdev, pis);
    if (code >= 0) code = kdev_vector_prepare_stroke(pdev, pis, nullptr, nullptr, 1.0);
    pis->line_params.half_width = saved;
    if (code < 0) return code;
    // Recorded only on success, so that a failed attempt is repeated by the next call.
    pts->PaintType0Width = scaled_width;
    return 0;
}

// ---- Context transitions ------------------------------------------------------------------------

int pdf_from_stream_to_text(kx_device_pdf* pdev) {
    pdf_text_state_t* pts = pdf_text_state_of(pdev);
    if (!pts) return 0;
    // BT sets the viewer's text matrix and line start back to the origin, and these fields follow
    // it. Font, spacing and render mode are not touched, since in PDF they outlast a text object.
    pts->out.matrix = identity_matrix;
    pts->line_start.x = pts->line_start.y = 0;
    pts->continue_line = false;
    pts->buffer_count = 0;
    pts->move_index = 0;
    return 0;
}

int pdf_from_string_to_text(kx_device_pdf* pdev) {
    if (!pdf_text_state_of(pdev)) return 0;
    return sync_text_state(pdev);
}

}  // namespace corvane
