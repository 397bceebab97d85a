// Glyphs of Type 3 fonts whose build procedure the client runs: the glyph
// is drawn into a glyph procedure of a Type 3 font resource.  The capture
// starts when the default machinery asks the client to build a glyph, the
// glyph's cache-device call writes the procedure's "d0" or "d1" line, the
// drawing goes into the procedure's substream (drawn 100 times larger, the
// procedure scaling it back), and at the end the procedure is kept, merged
// with an identical one, or replaced, and entered at its character code.
#include <cstring>
#include <string>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/core/unique_id.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_encode.h"
#include "base/font/show.h"
#include "base/state/imager_state.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// Bits count from the high end of each byte: n = 10 is byte 1, mask 0x80 >> 2 = 0x20. The used,
// cached and usage arrays share this order, and there is no bounds check, so callers must keep n
// in range.
bool bit_is_set(const std::uint8_t* bits, int n) { return (bits[n >> 3] & (0x80 >> (n & 7))) != 0; }
void set_bit(std::uint8_t* bits, int n) { bits[n >> 3] |= static_cast<std::uint8_t>(0x80 >> (n & 7)); }

// The cast relies on the resource header being the first part of a glyph procedure. The result is
// null when nothing is being captured, which callers test for.
pdf_char_proc_t* accumulating_char_proc(kx_device_pdf* pdev) {
    return reinterpret_cast<pdf_char_proc_t*>(pdev->accumulating_substream_resource);
}

// Compares exactly, without tolerance: a procedure is shared only between fonts that scale it
// identically.
bool same_matrix(const kq_matrix& a, const kq_matrix& b) {
    return a.xx == b.xx && a.xy == b.xy && a.yx == b.yx && a.yy == b.yy && a.tx == b.tx && a.ty == b.ty;
}

// The text of a name cut to 47 characters.
std::string cut47(const std::uint8_t* data, std::uint32_t size) {
    // The name need not end in a zero byte, so its size is used. A null pointer gives an empty
    // string.
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(data), size > 47 ? 47 : size);
}

}  // namespace

// Looks at the ownership records, not at the used bits, so a code counts as taken only when a
// procedure is entered for it.
bool is_char_code_used(const pdf_font_resource_t* pdfont, int code) {
    for (const pdf_char_proc_ownership_t* o = pdfont->u.simple.s.type3.char_procs; o; o = o->char_next)
        if (o->char_code == static_cast<kq_char>(code)) return true;
    return false;
}

// Two equal streams can still differ here, as a vertical advance and v are not part of the stream.
// Merging such procedures would give one glyph the metrics of the other, since the metrics are
// read from the procedure that is kept.
bool pdf_is_same_charproc_attrs1(kx_device_pdf*, const pdf_char_proc_t* pcp0, const pdf_char_proc_t* pcp1) {
    return pcp0->real_width.x == pcp1->real_width.x && pcp0->real_width.y == pcp1->real_width.y &&
           pcp0->v.x == pcp1->v.x && pcp0->v.y == pcp1->v.y;
}

// Callback for pdf_find_same_resource, saying whether candidate pres1 may stand in for the new
// glyph. The code, glyph and target font come through the find_char fields set by
// pdf_end_charproc_accum. find_char_pdfont is also an output: it names the resource that holds the
// match.
int pdf_is_charproc_compatible(kx_device_pdf* pdev, pdf_resource_t* pres0, pdf_resource_t* pres1) {
    const auto* pcp0 = reinterpret_cast<const pdf_char_proc_t*>(pres0);
    const auto* pcp1 = reinterpret_cast<const pdf_char_proc_t*>(pres1);
    if (!pdf_is_same_charproc_attrs1(pdev, pcp0, pcp1)) return 0;
    pdf_font_resource_t* pdfont = pdev->find_char_pdfont;
    const int code = pdev->find_char_code;
    const kq_glyph glyph = pdev->find_char_glyph;
    if (!pdfont) return 0;
    bool taken = false, checked = false;
    for (const pdf_char_proc_ownership_t* o = pcp1->owner_fonts; o; o = o->font_next) {
        if (o->font != pdfont) continue;
        // The same picture is already at this code for this glyph, so nothing more is needed.
        if (o->char_code == static_cast<kq_char>(code) && o->glyph == glyph) return 1;
        if (!checked) {
            checked = true;
            // The font holds the picture at another code. Say it is at 65 and 66 is wanted: if 66
            // is free, the procedure can be entered there as well; if not, the remaining owners
            // may still hold an exact match. One test is enough, as the answer does not depend on
            // the owner.
            if (!is_char_code_used(pdfont, code)) return 1;
            taken = true;
        }
    }
    if (kq_font* font = pdev->find_char_font; font && pdf_locate_font_cache_elem(pdev, font)) {
        pdf_font_resource_t* cached = nullptr;
        pdf_attached_font_resource(pdev, font, &cached, nullptr, nullptr, nullptr, nullptr);
        const pdf_char_glyph_pairs_t* cgp = pdev->find_char_cgp;
        for (const pdf_char_proc_ownership_t* o = pcp1->owner_fonts; o; o = o->font_next) {
            if (o->char_code != static_cast<kq_char>(code) || o->glyph != glyph) continue;
            const auto& t3 = o->font->u.simple.s.type3;
            // A resource of the other kind or with another FontMatrix would show the same
            // procedure differently.
            if (t3.bitmap_font != pdfont->u.simple.s.type3.bitmap_font ||
                !same_matrix(t3.FontMatrix, pdfont->u.simple.s.type3.FontMatrix))
                continue;
            // The whole text has to fit the encoding of that resource, not just this glyph;
            // without the pairs the test is left out.
            if (cgp && !pdf_check_encoding_compatibility(o->font, cgp->s, cgp->num_all_chars)) continue;
            if (o->font != cached) continue;
            // Tells the caller to go on with this resource.
            pdev->find_char_pdfont = o->font;
            return 1;
        }
    }
    // Reached without an exact match. The procedure is accepted if the wanted code is free in the
    // target font; taken saves a second walk when that is known to be false.
    return !taken && !is_char_code_used(pdfont, code) ? 1 : 0;
}

// Opens the substream under a fresh id, as the content is not known yet and equal procedures are
// looked for at the end. From here until the substream is left, output goes into the procedure.
// The metrics start at zero until the cache-device call supplies them.
int pdf_start_charproc_accum(kx_device_pdf* pdev) {
    pdf_resource_t* pres = nullptr;
    const std::uint64_t id = kq_next_ids(pdev->memory, 1);
    const int code = pdf_enter_substream(pdev, rt_char_proc, id, &pres, false, pdev->CompressFonts != 0);
    if (code < 0) return code;
    auto* pcp = reinterpret_cast<pdf_char_proc_t*>(pres);
    pcp->owner_fonts = nullptr;
    pcp->real_width = {0, 0};
    pcp->v = {0, 0};
    return 0;
}

// Writes the opening line of the procedure and stores its metrics. pw holds 2, 6 or 10 values: the
// advance, the two corners of the box, the vertical advance and v. It needs an open capture and
// the font3 set by pdf_charproc_accum_start.
int pdf_set_charproc_attrs(kx_device_pdf* pdev, kq_font* font, const double* pw, int narg, int control, int ch) {
    pdf_char_proc_t* pcp = accumulating_char_proc(pdev);
    auto* pdfont = static_cast<pdf_font_resource_t*>(pdev->font3);
    if (!pcp || !pdfont) return_error(kq_error_unregistered);
    pcp->owner_fonts = nullptr;
    // In vertical writing the advance is the fourth pair, which is there only when more than six
    // values were given.
    if (font->WMode && narg > 6) {
        pcp->real_width = {pw[6], pw[7]};
    } else {
        pcp->real_width = {pw[0], pw[1]};
    }
    pcp->v = narg > 8 ? kq_point{pw[8], pw[9]} : kq_point{0, 0};
    stream* s = pdev->output_stream;
    if (control == 0) {
        pdev->skip_colours = 0;
        pprintg1(s, "%g 0 d0\n", static_cast<float>(pw[0]));
    } else {
        // A d1 glyph takes its colour from the text that shows it and may not set one itself, so
        // colour output is suppressed; a d0 glyph keeps its own colours.
        pdev->skip_colours = 1;
        pprintg6(s, "%g %g %g %g %g %g d1\n", static_cast<float>(pw[0]), 0.0, static_cast<float>(pw[2]),
                 static_cast<float>(pw[3]), static_cast<float>(pw[4]), static_cast<float>(pw[5]));
        // Remembered per code for pdf_end_charproc_accum, which reads this bit when it decides
        // whether to search for an equal procedure.
        if (ch >= 0 && ch < 256) set_bit(pdfont->u.simple.s.type3.cached, ch);
    }
    // Undoes the 100 times larger drawing. It has to follow the d0 or d1 operator, which must come
    // first in a glyph procedure, and so the width and box above are written unscaled.
    stream_puts(s, "0.01 0 0 0.01 0 0 cm\n");
    return s->end_status == status_error ? kq_error_ioerror : 0;
}

// Enters a finished procedure in the resource now attached to the font. It looks the resource up
// again because the search for equals may have attached another one.
int complete_adding_char(kx_device_pdf* pdev, kq_font* font, kq_glyph glyph, int c, pdf_char_proc_t* pcp,
                         const kq_const_string* gnstr) {
    pdf_font_resource_t* pdfont = nullptr;
    std::uint8_t* glyph_usage = nullptr;
    double* real_widths = nullptr;
    int char_cache_size = 0, width_cache_size = 0;
    int code = pdf_attached_font_resource(pdev, font, &pdfont, &glyph_usage, &real_widths, &char_cache_size,
                                          &width_cache_size);
    if (code < 0) return code;
    if (!pdfont || !glyph_usage || !real_widths) return_error(kq_error_unregistered);
    // The code indexes arrays of different owners and lengths, so it must lie below all three
    // sizes.
    if (c < 0 || c >= char_cache_size || c >= width_cache_size || c >= pdfont->count)
        return_error(kq_error_unregistered);
    // Done before the tables change, so a failure leaves widths, usage bits and encoding as they
    // were.
    code = pdf_attach_charproc(pdev, pdfont, pcp, glyph, c, gnstr);
    if (code < 0) return code;
    pdfont->Widths[c] = pcp->real_width.x;
    // The font cache keeps an x and y pair per code: code 65 uses entries 130 and 131. Widths in
    // the resource holds the x part alone.
    real_widths[c * 2] = pcp->real_width.x;
    real_widths[c * 2 + 1] = pcp->real_width.y;
    set_bit(glyph_usage, c);
    set_bit(pdfont->used, c);
    if (pdfont->u.simple.v && font->WMode) pdfont->u.simple.v[c] = pcp->v;
    if (pdfont->u.simple.Encoding) {
        pdf_encoding_element_t& e = pdfont->u.simple.Encoding[c];
        e.glyph = glyph;
        // Copies the pointer and size but not the characters, so the name must last as long as the
        // entry.
        if (gnstr) e.str = *gnstr;
        e.is_difference = true;
    }
    // Two separate tests rather than an else, because the first code of an empty range, with
    // FirstChar above LastChar, has to move both ends.
    if (c > pdfont->u.simple.LastChar) pdfont->u.simple.LastChar = c;
    if (c < pdfont->u.simple.FirstChar) pdfont->u.simple.FirstChar = c;
    return 0;
}

// Closes the capture and decides which procedure and which resource serve the code. The early
// checks return with the substream still open, which the caller clears up through
// pdf_abandon_charproc_accum.
int pdf_end_charproc_accum(kx_device_pdf* pdev, kq_font* font, const pdf_char_glyph_pairs_t* cgp, kq_glyph glyph,
                           int output_char_code, const kq_const_string* gnstr) {
    pdf_char_proc_t* pcp = accumulating_char_proc(pdev);
    const int ch = output_char_code;
    if (ch == -1 || ch > 255 || !pcp) return_error(kq_error_unregistered);
    pdf_font_resource_t* pdfont = nullptr;
    int code = pdf_attached_font_resource(pdev, font, &pdfont, nullptr, nullptr, nullptr, nullptr);
    if (code < 0) return code;
    // The attached resource must still be the one the capture started with, as the cached bit was
    // recorded there.
    if (!pdfont || pdfont != static_cast<pdf_font_resource_t*>(pdev->font3)) return_error(kq_error_unregistered);
    // The procedure's data has to be complete before it can be compared, and output returns to the
    // stream that was in use before the capture.
    code = pdf_exit_substream(pdev);
    if (code < 0) return code;
    auto& t3 = pdfont->u.simple.s.type3;
    // The code was used before and is marked as cached, so the new procedure is kept without a
    // search and entered at the same code.
    if (bit_is_set(pdfont->used, ch) && bit_is_set(t3.cached, ch)) {
        pdf_reserve_object_id(pdev, &pcp->common, 0);
    } else {
        // Input for pdf_is_charproc_compatible, which receives just the device and the two
        // resources.
        pdev->find_char_cgp = const_cast<pdf_char_glyph_pairs_t*>(cgp);
        pdev->find_char_pdfont = pdfont;
        pdev->find_char_code = ch;
        pdev->find_char_glyph = glyph;
        pdev->find_char_font = font;
        pdf_char_proc_t* same = nullptr;
        // An equal procedure of this font first.
        for (pdf_char_proc_ownership_t* o = t3.char_procs; o && !same; o = o->char_next) {
            pdf_char_proc_t* other = o->char_proc;
            // The code is not compared here: a picture stored at 65 can serve 66 too, because
            // complete_adding_char then enters it at the second code.
            if (other == pcp || !other->common.object || !pdf_is_same_charproc_attrs1(pdev, other, pcp)) continue;
            if (other->common.object->kind_procs != pcp->common.object->kind_procs) continue;
            code = pcp->common.object->kind_procs->equal(other->common.object, pcp->common.object, pdev);
            if (code < 0) return code;
            if (code > 0) same = other;
        }
        if (!same) {
            // Goes in as the new procedure and comes back as the equal one when the result is
            // positive.
            pdf_resource_t* found = &pcp->common;
            code = pdf_find_same_resource(pdev, rt_char_proc, &found, pdf_is_charproc_compatible);
            if (code < 0) return code;
            if (code > 0) {
                same = reinterpret_cast<pdf_char_proc_t*>(found);
                if (pdev->find_char_pdfont != pdfont) {
                    // The procedure lives in another resource of this source font.
                    pdfont = pdev->find_char_pdfont;
                    code = pdf_attach_font_resource(pdev, font, pdfont);
                    if (code < 0) return code;
                    std::uint8_t* usage = nullptr;
                    double* widths = nullptr;
                    int nchars = 0, nwidths = 0;
                    // Attaching changed which resource belongs to the font, so its arrays are
                    // fetched afresh; the loop below then fills them from the procedures already
                    // in that resource.
                    code = pdf_attached_font_resource(pdev, font, &pdfont, &usage, &widths, &nchars, &nwidths);
                    if (code < 0) return code;
                    for (const pdf_char_proc_ownership_t* o = pdfont->u.simple.s.type3.char_procs; o;
                         o = o->char_next) {
                        const int c = static_cast<int>(o->char_code);
                        // Codes outside the font's arrays are passed over, as writing them would
                        // run past the end.
                        if (c < 0 || c >= nchars || c >= nwidths || !usage || !widths) continue;
                        widths[c * 2] = o->char_proc->real_width.x;
                        widths[c * 2 + 1] = o->char_proc->real_width.y;
                        set_bit(usage, c);
                    }
                }
            } else if (is_char_code_used(pdfont, ch)) {
                // A different picture at a code this resource holds: a new resource.
                kq_font* base = font;
                // Climbs to the most basic font that still counts as the same one and makes the
                // resource from it, stopping at a font that is its own base. The resource is
                // attached to the font in use, not to that base.
                while (base->base && base->base != base &&
                       base->procs.same_font(base, base->base, 1) != 0)
                    base = base->base;
                pdf_font_resource_t* fresh = nullptr;
                code = pdf_make_font3_resource(pdev, base, &fresh);
                if (code < 0) return code;
                code = pdf_attach_font_resource(pdev, font, fresh);
                if (code < 0) return code;
                pdfont = fresh;
            }
        }
        if (same) {
            // The new copy is taken out of the output and of the resource lists. It must not be
            // used after this, so pcp moves to the procedure that stays.
            pdf_cancel_resource(pdev, &pcp->common, rt_char_proc);
            pdf_forget_resource(pdev, &pcp->common, rt_char_proc);
            pcp = same;
        } else {
            // Only a procedure that stays is given an object number.
            pdf_reserve_object_id(pdev, &pcp->common, 0);
        }
        // With find_char_pdfont null, pdf_is_charproc_compatible refuses every candidate, so old
        // search data cannot produce a match later.
        pdev->find_char_cgp = nullptr;
        pdev->find_char_pdfont = nullptr;
        pdev->find_char_font = nullptr;
        pdev->charproc_just_accumulated = 1;
    }
    pdev->font3 = nullptr;
    return complete_adding_char(pdev, font, glyph, ch, pcp, gnstr);
}

// ---- The capture in the text enumerator ---------------------------------------------------------

int pdf_charproc_accum_start(pdf_text_enum_t* penum) {
    // First step of a capture. pdf_charproc_accum_set_cache follows when the client states the
    // glyph's metrics, then the drawing, then pdf_charproc_accum_finish;
    // pdf_abandon_charproc_accum undoes the capture when a later step fails.
    auto* pdev = static_cast<kx_device_pdf*>(penum->dev);
    kq_imager_state* pis = penum->imager_state;
    kq_font* font = penum->current_font;
    // The font's Type 3 resource, made when the text has none yet.
    pdf_font_resource_t* pdfont = nullptr;
    int code = pdf_attached_font_resource(pdev, font, &pdfont, nullptr, nullptr, nullptr, nullptr);
    if (code < 0) return code;
    if (!pdfont) {
        code = pdf_make_font3_resource(pdev, font, &pdfont);
        if (code < 0) return code;
        code = pdf_attach_font_resource(pdev, font, pdfont);
        if (code < 0) return code;
    }
    auto& t3 = pdfont->u.simple.s.type3;
    // One dictionary serves all glyph procedures of the font, so it is made once and reused by
    // later captures.
    if (!t3.Resources) {
        t3.Resources = cos_dict_alloc(pdev, "pdf_charproc_accum_start");
        if (!t3.Resources) return_error(kq_error_vmerror);
    }
    code = pdf_start_charproc_accum(pdev);
    if (code < 0) return code;
    // Kept so that pdf_abandon_charproc_accum can tell whether the open substream is still this
    // one.
    penum->accum_pcp = accumulating_char_proc(pdev);
    // If the position is unchanged at the end, the client has written nothing for the glyph.
    penum->accum_start_pos = stell(pdev->output_stream);
    // The device grows with the drawing, which would otherwise reach past its edges. accum_scaled
    // records that the sizes must be divided again, exactly once.
    pdev->width *= 100;
    pdev->height *= 100;
    penum->accum_scaled = true;
    pdf_viewer_state_from_imager_state(pdev, pis, penum->device_color);
    // Values no graphics state has: the procedure writes each it uses.
    line_params& lp = pdev->written_state.line_params;
    lp.half_width = -1;
    lp.start_cap = lp.end_cap = lp.dash_cap = 4;
    lp.join = 5;
    lp.miter_limit = -1;
    // Replaces the CTM by a pure scaling: a point (3.14, 2) is drawn at (314, 200), and the
    // procedure's 0.01 matrix brings it back.
    kq_matrix m{};
    kq_make_identity(&m);
    kq_matrix_scale(&m, 100, 100, &m);
    kq_matrix_fixed_from_matrix(&pis->ctm, &m);
    // The code the glyph takes.
    const std::uint32_t op = penum->text.operation;
    const kq_glyph glyph = penum->returned.current_glyph;
    // -1 means no code was found; pdf_charproc_accum_set_cache then gives the glyph to the default
    // machinery.
    penum->outchar = -1;
    if (op & TEXT_FROM_SINGLE_GLYPH) {
        std::uint8_t buf[1];
        int len = 0;
        // A longer encoding is of no use here, as a Type 3 font has one-byte codes.
        if (pdf_encode_glyph(font, glyph, buf, 1, &len) >= 0 && len == 1) penum->outchar = buf[0];
    } else {
        penum->outchar = static_cast<int>(penum->returned.current_char);
    }
    pdev->font3 = pdfont;
    // Resources used by the drawing are now listed with the font rather than with the page.
    pdev->substream_resources = t3.Resources;
    penum->charproc_accum = true;
    return 0;
}

// Undoes whatever part of a capture is still in place. Each step has its own condition, so it can
// be called before or after the substream was left, and a second call finds nothing more to undo.
void pdf_abandon_charproc_accum(pdf_text_enum_t* penum) {
    auto* pdev = static_cast<kx_device_pdf*>(penum->dev);
    pdf_resource_t* pres = penum->accum_pcp ? &penum->accum_pcp->common : nullptr;
    // Not true once pdf_end_charproc_accum has left the substream; the procedure may then already
    // be kept or cancelled and must not be cancelled here.
    if (pres && pdev->accumulating_substream_resource == pres && pdev->substream_stack_depth > 0) {
        // Still inside the glyph procedure's substream.
        pdf_exit_substream(pdev);
        pdf_cancel_resource(pdev, pres, rt_char_proc);
        pdf_forget_resource(pdev, pres, rt_char_proc);
        penum->imager_state->ctm = pdev->charproc_ctm;
    }
    if (penum->accum_scaled) {
        pdev->width /= 100;
        pdev->height /= 100;
        penum->accum_scaled = false;
    }
    penum->accum_pcp = nullptr;
    pdev->font3 = nullptr;
    penum->charproc_accum = false;
}

int pdf_charproc_accum_set_cache(pdf_text_enum_t* penum, const double* pw, int control) {
    auto* pdev = static_cast<kx_device_pdf*>(penum->dev);
    kq_text_enum_t* pdef = penum->pte_default;
    // Control 0 brings the advance alone, 1 adds the box, and any other value adds the vertical
    // advance and v.
    const int narg = control == 0 ? 2 : control == 1 ? 6 : 10;
    if (!pdef || kq_object_type(pdef->memory, pdef) != &st_kq_show_enum) return_error(kq_error_unregistered);
    if (penum->returned.current_glyph == kq_no_glyph || penum->outchar < 0) {
        // No code for the glyph: it is drawn by the default machinery.
        pdf_abandon_charproc_accum(penum);
        return kq_text_set_cache(pdef, pw, control);
    }
    // The values in device space of the glyph procedure (its CTM is the
    // capture's 100 times scaling; the procedure scales by 0.01).
    kq_matrix m = penum->imager_state->ctm;
    kq_matrix_scale(&m, 0.01, 0.01, &m);
    // The values are relative to the glyph's origin, so a shift must not enter them. With the CTM
    // left as the start set it, the matrix is now the identity and the values pass unchanged.
    m.tx = m.ty = 0;
    double vals[10] = {};
    // Works in pairs: entries 2 and 4 are box corners and the others are distances. Values not
    // given stay zero.
    for (int i = 0; i + 1 < narg; i += 2) {
        kq_point p{};
        if (i == 2 || i == 4)
            kq_point_transform(pw[i], pw[i + 1], &m, &p);
        else
            kq_distance_transform(pw[i], pw[i + 1], &m, &p);
        vals[i] = p.x;
        vals[i + 1] = p.y;
    }
    const int code =
        pdf_set_charproc_attrs(pdev, penum->current_font, vals, narg, control, penum->outchar);
    if (code < 0) {
        pdf_abandon_charproc_accum(penum);
        return code;
    }
    // No clip has been written in this new stream, so a clip from the page must not pass for one
    // already in force.
    pdev->written_clip_id = pdev->unclipped_id;
    return 0;
}

int pdf_charproc_accum_finish(pdf_text_enum_t* penum) {
    auto* pdev = static_cast<kx_device_pdf*>(penum->dev);
    kq_font* font = penum->current_font;
    const kq_glyph glyph = penum->returned.current_glyph;
    kq_const_string_name name{nullptr, 0};
    // A name is required, since the glyph is listed under it in the font. Any failure becomes the
    // same error and leads to the capture being abandoned.
    int code = font->procs.glyph_name ? font->procs.glyph_name(font, glyph, &name) : kq_error_unregistered;
    if (code < 0) code = kq_error_unregistered;
    if (code >= 0 && font->FontType == ft_user_defined && stell(pdev->output_stream) == penum->accum_start_pos) {
        const kx_device_pdf* d = pdev;
        const auto* fb = static_cast<const kq_font_base*>(font);
        emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
        errprintf(pdev->memory, "ERROR: Page %d used undefined glyph '%s' from type 3 font '%s', key '%s'\n",
                  d->next_page, cut47(name.data, name.size).c_str(),
                  cut47(fb->font_name.chars, fb->font_name.size).c_str(),
                  cut47(fb->key_name.chars, fb->key_name.size).c_str());
        // A glyph procedure has to begin with d0 or d1, so a glyph the client left empty gets a
        // zero width and an empty box.
        stream_puts(pdev->output_stream, "0 0 0 0 0 0 d1\n");
    }
    if (code >= 0) {
        // The sizes go back before the procedure is closed, and the flag is cleared so that a
        // later abandon does not divide them again.
        pdev->width /= 100;
        pdev->height /= 100;
        penum->accum_scaled = false;
        const kq_const_string gnstr{name.data, name.size};
        code = pdf_end_charproc_accum(pdev, font, penum->cgp, glyph, penum->outchar, &gnstr);
    }
    // Whatever failed, no glyph procedure stays open.
    if (code < 0) pdf_abandon_charproc_accum(penum);
    // Needed on success too, when pdf_abandon_charproc_accum has not run.
    penum->charproc_accum = false;
    penum->accum_pcp = nullptr;
    pdev->font3 = nullptr;
    if (kq_text_enum_t* pdef = penum->pte_default) {
        // The state is restored from the default enumerator, so this has to come before it is
        // released.
        kx_default_text_restore_state(pdef);
        kq_text_release(pdef, "pdf_charproc_accum_finish");
        penum->pte_default = nullptr;
    }
    return code;
}

}  // namespace corvane
