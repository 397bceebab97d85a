// The band-list writer's lazy drawing state, the clip path in a band, the
// drawing colour, colour usage and the matrix writer.
#include "base/clist/clist_state.h"

#include <algorithm>
#include <cstring>

#include "base/clip/clip_path.h"
#include "base/clist/clist_draw.h"
#include "base/clist/clist_halftone.h"
#include "base/clist/clist_path.h"
#include "base/color/color_encode.h"
#include "base/color/halftone.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/geom/matrix.h"
#include "base/pattern/pattern_dc.h"

namespace corvane {

namespace {

// Writes drawing state into the bands lazily. The check functions compare the caller's state with
// the one copy kept in the device, update that copy and report what changed; cmd_clear_known then
// drops those bits from the bands, and cmd_write_unknown sends a band the items it still lacks,
// taken from the copy. Callers need that order, before the drawing command itself. Colours go
// another way: cmd_put_drawing_color compares them with the colour saved per band and writes them
// in pieces when buffer space is short. A clip travels as pixel rectangles between a begin and an
// end command.
kx_color_index ones_of_depth(int depth) {
    return depth >= 64 ? ~kx_color_index{0} : (kx_color_index{1} << depth) - 1;
}

// pcls must point into writer.states, since the index is plain pointer arithmetic.
int band_index_of(const kx_device_clist* cdev, const band_state* pcls) {
    return static_cast<int>(pcls - cdev->writer.states);
}

// Takes the last `size` bytes of a command back out of its list and the
// buffer (the command must be the last one reserved).
void withdraw_command(clist_writer* w, cmd_list* list, std::uint32_t size) {
    // Both counts move together: if only cnext went back, the next command would overwrite bytes
    // that the list still counts as its own.
    w->cnext -= size;
    list->tail->size -= size;
}

}  // namespace

// ---- Change detection --------------------------------------------------------------

int cmd_check_clip_path(kx_device_clist* cdev, const clip_path* pcpath) {
    if (!pcpath) return 0;
    // The pointer is kept even when the id is unchanged, because another object may carry the same
    // id. It is borrowed: cmd_write_clip_path reads it later, so the path must live until then.
    cdev->last_clip_path = pcpath;
    if (pcpath->id == cdev->clip_path_id) return 0;
    cdev->clip_path_id = pcpath->id;
    return 1;
}

// Adds the changed items to *punknown without clearing bits already there, so several checks can
// share one mask. The device's copy is updated at once, so the caller must pass the bits on to
// cmd_clear_known; a second check would report no change and the bands would keep the old values.
void cmd_check_fill_known(kx_device_clist* cdev, const kq_imager_state* pis, float flatness,
                          const kq_fixed_point* adjust, const clip_path* pcpath, std::uint32_t* punknown) {
    kq_imager_state& c = cdev->imager_state;
    std::uint32_t unknown = 0;
    // These three values share one byte in the misc2 command, so a change in one marks the whole
    // group.
    if (c.line_params.curve_join != pis->line_params.curve_join || c.stroke_adjust != pis->stroke_adjust ||
        c.accurate_curves != pis->accurate_curves) {
        c.line_params.curve_join = pis->line_params.curve_join;
        c.stroke_adjust = pis->stroke_adjust;
        c.accurate_curves = pis->accurate_curves;
        unknown |= known_curve_flags;
    }
    if (c.flatness != flatness) {
        c.flatness = flatness;
        unknown |= known_flatness;
    }
    unknown |= cmd_check_compositing_known(c, *pis);
    if (c.fill_adjust.x != adjust->x || c.fill_adjust.y != adjust->y) {
        c.fill_adjust = *adjust;
        unknown |= known_fill_adjust;
    }
    if (cmd_check_clip_path(cdev, pcpath)) unknown |= known_clip;
    *punknown |= unknown;
}

void cmd_clear_known(kx_device_clist* cdev, std::uint32_t bits) {
    // The segment-notes bit is taken out of the request first, so it survives here: clearing
    // known_clip and known_segment_notes together clears only known_clip.
    const std::uint32_t keep = ~(bits & ~known_segment_notes);
    for (int i = 0; i < cdev->nbands; ++i) cdev->writer.states[i].known &= keep;
}

// ---- Writing the missing items ----------------------------------------------------------

int cmd_write_unknown(kx_device_clist* cdev, band_state* pcls, std::uint32_t must_know) {
    clist_writer* w = &cdev->writer;
    // Only what is both needed and missing is written. Each item's known bit is set after its
    // command has been written, so after a failure the earlier items stay known and the failed one
    // is tried again next time.
    const std::uint32_t unknown = must_know & ~pcls->known;
    const kq_imager_state& c = cdev->imager_state;
    if (const std::uint32_t mask = unknown & known_misc2_items) {
        cmd_misc2_fields f{};
        // The join takes the low three bits and the cap those above: cap 1 with join 2 gives 10.
        f.cap_join = static_cast<std::uint8_t>(c.line_params.start_cap * 8 + c.line_params.join);
        // Adding 1 lets a curve join of -1 be stored as 0. With accurate curves on and stroke
        // adjust off, -1 gives the byte 2 and 0 gives 6.
        f.curve_join = static_cast<std::uint8_t>((c.line_params.curve_join + 1) * 4 + (c.accurate_curves ? 2 : 0) +
                                                 (c.stroke_adjust ? 1 : 0));
        f.flatness = c.flatness;
        f.line_width = c.line_params.half_width * 2;
        f.miter_limit = c.line_params.miter_limit;
        // Blend mode 3 with knockout 1, overprint mode 0 and overprint 1 packs to 24 + 4 + 0 + 1 =
        // 29.
        f.op_bm_tk = static_cast<std::uint8_t>(c.blend_mode * 8 + c.text_knockout * 4 + c.overprint_mode * 2 +
                                               c.overprint);
        f.opacity_alpha = c.opacity_alpha;
        f.shape_alpha = c.shape_alpha;
        f.alpha = static_cast<std::int16_t>(c.alpha);
        const auto size = static_cast<std::uint32_t>(1 + cmd_size_misc2(mask));
        std::uint8_t* dp = cmd_put_op(w, pcls, size);
        if (!dp) return w->error_code;
        *dp = band_op_misc2;
        cmd_put_misc2(mask, f, dp + 1);
        pcls->known |= mask;
    }
    if (unknown & known_fill_adjust) {
        std::uint8_t* dp = cmd_put_op(w, pcls, 9);
        if (!dp) return w->error_code;
        *dp = band_op_fill_adjust;
        cmd_put_fill_adjust(c.fill_adjust.x, c.fill_adjust.y, dp + 1);
        pcls->known |= known_fill_adjust;
    }
    if (unknown & known_ctm) {
        // The length has to be known before space is reserved, so the matrix is encoded once to
        // measure it and again by cmd_write_ctm, which places its bytes after the op byte.
        const int len = cmd_write_ctm_return_length(cdev, &c.ctm);
        std::uint8_t* dp = cmd_put_op(w, pcls, static_cast<std::uint32_t>(1 + len));
        if (!dp) return w->error_code;
        *dp = band_op_ctm;
        const int code = cmd_write_ctm(&c.ctm, dp, len);
        if (code < 0) return code;
        pcls->known |= known_ctm;
    }
    if (unknown & known_dash) {
        cmd_dash d{};
        const kx_dash_params& dash = c.line_params.dash_params;
        d.adapt = dash.adapt != 0;
        d.dot_length_absolute = c.line_params.dot_length_absolute != 0;
        // The stroker asks of the dot orientation only which axis a dot
        // without a direction runs along.
        d.dot_along_y = c.line_params.dot_orientation.xy != 0;
        d.count = static_cast<int>(dash.pattern_size);
        d.dot_length = c.line_params.dot_length;
        d.offset = dash.offset;
        // Must come before the copy and the encoding: the local byte array has room for
        // cmd_max_dash elements and no more.
        if (d.count > cmd_max_dash) return kq_error_rangecheck;
        std::copy_n(cdev->dash_pattern, d.count, d.pattern);
        std::uint8_t bytes[1 + 1 + 8 + 4 * cmd_max_dash];
        bytes[0] = band_op_dash;
        // The dash is encoded into a local array first, because its length is known only
        // afterwards and the reservation must match it exactly.
        const int n = cmd_encode_dash(bytes + 1, d);
        if (n < 0) return n;
        std::uint8_t* dp = cmd_put_op(w, pcls, static_cast<std::uint32_t>(1 + n));
        if (!dp) return w->error_code;
        std::memcpy(dp, bytes, static_cast<std::size_t>(1 + n));
        pcls->known |= known_dash;
    }
    if (unknown & known_clip) {
        // No known bit is set here, since cmd_write_clip_path sets it once the clip is complete.
        const int code = cmd_write_clip_path(cdev, pcls);
        if (code < 0) return code;
    }
    return 0;
}

// ---- The clip path in a band --------------------------------------------------------------

namespace {

// One clip rectangle in pixels; nothing for an empty one.  A rectangle
// reaching beyond the int32 range (an empty list spans every row) is first
// cut to the band's rows.
int put_clip_rect(kx_device_clist* cdev, band_state* pcls, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                  std::int64_t y1, int band_ymin, int band_ymax) {
    if (x1 <= x0 || y1 <= y0) return 0;
    // The width and height go out as int, which is why the differences are taken in 64 bits. Rows
    // INT32_MIN .. INT32_MAX are 4294967295 high; in band 1 of height 32 they are cut to 32 .. 64.
    // The cut can leave nothing, hence the second test for emptiness.
    if (y1 - y0 > INT32_MAX || x1 - x0 > INT32_MAX) {
        y0 = std::max<std::int64_t>(y0, band_ymin);
        y1 = std::min<std::int64_t>(y1, band_ymax);
        x0 = std::max<std::int64_t>(x0, 0);
        x1 = std::min<std::int64_t>(x1, cdev->width);
        if (x1 <= x0 || y1 <= y0) return 0;
    }
    return cmd_write_rect_cmd(cdev, pcls, band_op_fill_rect, static_cast<int>(x0), static_cast<int>(y0),
                              static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
}

// Low edges round down and high edges up, so the box covers each pixel the clip touches: 10.25 ..
// 20.5 becomes 10 .. 21. It can cover more than the clip itself, and stands in for a list of
// several rectangles when complex clips are disabled.
int put_clip_outer_box(kx_device_clist* cdev, band_state* pcls, const clip_path* pcpath, int ymin, int ymax) {
    kq_fixed_rect box;
    kx_cpath_outer_box(pcpath, &box);
    const std::int64_t x = fixed2int_var(box.p.x), y = fixed2int_var(box.p.y);
    return put_clip_rect(cdev, pcls, x, y, fixed2int_var_ceiling(box.q.x), fixed2int_var_ceiling(box.q.y), ymin,
                         ymax);
}

int put_clip_region(kx_device_clist* cdev, band_state* pcls, const clip_path* pcpath, int ymin, int ymax) {
    const bool complex_off = (cdev->disable_mask & clist_disable_complex_clip) != 0;
    if (pcpath->path_valid) {
        kq_fixed_rect box;
        // Combining the four coordinates with OR tests them together: a single fraction bit in one
        // of them rules out the short cut. The corners may come in either order, so they are
        // sorted before use.
        if (kx_path_is_rectangular(&pcpath->path, &box) != 0 &&
            ((box.p.x | box.p.y | box.q.x | box.q.y) & fixed_fraction_bits) == 0) {
            const fixed x0 = std::min(box.p.x, box.q.x), x1 = std::max(box.p.x, box.q.x);
            const fixed y0 = std::min(box.p.y, box.q.y), y1 = std::max(box.p.y, box.q.y);
            return put_clip_rect(cdev, pcls, fixed2int_var(x0), fixed2int_var(y0), fixed2int_var(x1),
                                 fixed2int_var(y1), ymin, ymax);
        }
        // Any other outline goes as the pixels it clips to: its rectangle
        // list, the region the clip path itself stands for.  Filling the
        // outline again in the band would round its edges with whatever fill
        // adjust the band holds, not as the list was made.
    }
    const clip_list* list = kx_cpath_list(pcpath);
    // A list of at most one rectangle is read from single, not from the chain. If that rectangle
    // has no area, nothing is written between begin and end, which leaves an empty clip.
    if (list->count <= 1) {
        const clip_rect& r = list->single;
        return put_clip_rect(cdev, pcls, r.xmin, r.ymin, r.xmax, r.ymax, ymin, ymax);
    }
    if (complex_off) return put_clip_outer_box(cdev, pcls, pcpath, ymin, ymax);
    // The first and last nodes of the chain are end markers and are skipped. A rectangle merely
    // touching the band is left out: for rows 32 .. 63, one with ymax 32 fails the test. One that
    // overlaps is passed on with its full height.
    for (const clip_rect* r = list->head ? list->head->next : nullptr; r && r != list->tail; r = r->next) {
        if (r->xmax > r->xmin && r->ymin < ymax && r->ymax > ymin) {
            const int code = put_clip_rect(cdev, pcls, r->xmin, r->ymin, r->xmax, r->ymax, ymin, ymax);
            if (code < 0) return code;
        }
    }
    return 0;
}

}  // namespace

// Needs a path remembered by cmd_check_clip_path. The band becomes known to hold the clip only if
// the region and the end command were both written; an error from the region is reported ahead of
// one from the end.
int cmd_write_clip_path(kx_device_clist* cdev, band_state* pcls) {
    clist_writer* w = &cdev->writer;
    const clip_path* pcpath = cdev->last_clip_path;
    if (!pcpath) return kq_error_unregistered;
    const int band_height = cdev->page_info.band_params.BandHeight;
    const int ymin = band_index_of(cdev, pcls) * band_height;
    // The last band may be short: with height 100 and bands of 16, band 6 covers rows 96 .. 99.
    const int ymax = std::min(ymin + band_height, cdev->height);
    std::uint8_t* dp = cmd_put_op(w, pcls, 1);
    if (!dp) return w->error_code;
    *dp = band_op_clip_begin;
    // The result is held back rather than returned at once, so that the end command is still
    // written after a failure.
    const int code = put_clip_region(cdev, pcls, pcpath, ymin, ymax);
    // A begun clip is always ended: a low-memory warning is tolerated once.
    dp = cmd_put_op(w, pcls, 1);
    if (!dp && w->error_is_retryable) {
        ++w->ignore_lo_mem_warnings;
        dp = cmd_put_op(w, pcls, 1);
        --w->ignore_lo_mem_warnings;
    }
    if (dp) *dp = band_op_clip_end;
    if (code < 0) return code;
    if (!dp) return w->error_code;
    pcls->clip_state = 1;
    pcls->known |= known_clip;
    return 0;
}

// ---- Drawing colour ---------------------------------------------------------------------------

int cmd_put_drawing_color(kx_device_clist* cdev, band_state* pcls, const kx_device_color* pdcolor, int walk_bands) {
    // walk_bands is the number of bands the drawing will visit; zero or less means the colour is
    // for all bands. A rangecheck result leaves the caller to draw by the default road.
    clist_writer* w = &cdev->writer;
    const kx_device_color_type* type = pdcolor->type;
    const int type_index = kx_get_dc_type_index(pdcolor);
    if (!type || type_index < 0 || !type->write) return kq_error_rangecheck;
    kx_device* dev = cdev;
    // A colour that needs a device halftone the bands lack sends it first;
    // one that cannot be written leaves the colour to the default road.
    if (type->get_dev_halftone) {
        const kx_device_halftone* ht = type->get_dev_halftone(pdcolor);
        if (ht && ht->id != cdev->device_halftone_id) {
            const int ht_code = cmd_put_halftone(cdev, ht);
            if (ht_code < 0) return ht_code == kq_error_vmerror ? ht_code : kq_error_rangecheck;
        }
    }
    std::uint32_t size = 0;
    // With no buffer this call only measures. A positive code means the saved colour already
    // matches, and rangecheck is the expected answer when data has to be sent, with its length in
    // size.
    int code = type->write(pdcolor, &pcls->saved_color, dev, 0, nullptr, &size);
    if (code > 0 && walk_bands <= 0) {
        // A colour for every band is left out only when every band holds
        // it: pcls holding it says nothing of the bands drawn since the
        // last colour sent to all (a page fill after a band's stroke would
        // paint that band in the stroke's colour).
        for (int i = 0; i < cdev->nbands && code > 0; ++i) {
            std::uint32_t ignored = 0;
            code = type->write(pdcolor, &w->states[i].saved_color, dev, 0, nullptr, &ignored);
        }
        if (code < 0 && code != kq_error_rangecheck) return code;
    }
    if (code > 0) return 0;   // the band (every band, for all) holds this colour
    if (code < 0 && code != kq_error_rangecheck) return code;
    // Repeating a large colour in each band costs more than sending it once to all. At 300000
    // bytes, four bands make 1200000, above the limit of 1048576, so it goes to all; three bands
    // make 900000 and it does not.
    const std::uint64_t total = std::uint64_t{size} * static_cast<std::uint64_t>(std::max(walk_bands, 0));
    const bool all = walk_bands <= 0 || total > 0x100000;
    const bool is_pattern = kx_dc_is_pattern1_color(pdcolor);
    const std::uint64_t pattern_id = is_pattern ? kq_dc_get_pattern_id(pdcolor) : 0;
    // What a band already holds does not hold for every band: a colour sent
    // to all bands is written in full, not relative to this band's colour.
    const kx_device_color_saved* psdc = &pcls->saved_color;
    if (all) {
        // Forgetting the tile id in pcls keeps the id-only form below from being chosen, as other
        // bands may not hold the tile.
        for (int i = 0; i < cdev->nbands; ++i) {
            if (w->states[i].pattern_id == pattern_id) {
                pcls->pattern_id = 0;
                break;
            }
        }
        psdc = nullptr;
        size = 0;
        code = type->write(pdcolor, psdc, dev, 0, nullptr, &size);
        if (code < 0 && code != kq_error_rangecheck) return code;
    }
    kq_int_point phase{};
    bool phase_to_all = false;
    if (type->get_phase && type->get_phase(pdcolor, &phase) &&
        (all || phase.x != pcls->tile_phase.x || phase.y != pcls->tile_phase.y)) {
        code = cmd_set_tile_phase_generic(w, pcls, phase.x, phase.y, all);
        if (code < 0) return code;
        phase_to_all = all;
    }
    if (pattern_id != 0 && pattern_id == pcls->pattern_id) size = 8;   // the tile's id only

    // Must be the list the command is reserved in, because withdraw_command shortens that list's
    // tail.
    cmd_list* list = all ? &w->band_range_list : &pcls->list;
    std::uint32_t left = size, offset = 0;
    // The body runs once even for a size of 0, since the colour's type must still reach the band.
    // Take 1000 bytes left, a 2-byte length and 100 bytes of space: the header of 3 leaves a piece
    // of 95. The next command then also carries the offset 95, and its header grows by the width
    // of that number.
    do {
        const auto header = static_cast<std::uint32_t>(3 + (offset ? cmd_size_w(offset) : 0));
        const auto left_w = static_cast<std::uint32_t>(cmd_size_w(left));
        const std::uint64_t need = std::uint64_t{header} + left_w + left;
        if (need > UINT32_MAX - 64) return kq_error_unregistered;
        const int space = cmd_get_buffer_space(w, pcls, static_cast<std::uint32_t>(need));
        if (space < 0) return space;
        const std::uint64_t room = std::min<std::uint64_t>(static_cast<std::uint32_t>(space), need);
        if (room < std::uint64_t{header} + left_w) return kq_error_unregistered;
        const auto piece = static_cast<std::uint32_t>(room - header - left_w);
        if (piece == 0 && left > 0) return kq_error_unregistered;
        // The piece can be shorter than what was left and its length may then encode in fewer
        // bytes, so the size is computed again for the exact reservation.
        const auto cmd_size = header + static_cast<std::uint32_t>(cmd_size_w(piece)) + piece;
        std::uint8_t* dp = all ? cmd_put_range_op(w, 0, cdev->nbands - 1, cmd_size) : cmd_put_op(w, pcls, cmd_size);
        if (!dp) return w->error_code;
        const int hn = cmd_encode_drawing_color_header(dp, type_index, offset, piece);
        std::uint32_t written = piece;
        code = hn < 0 ? hn : type->write(pdcolor, psdc, dev, offset, dp + hn, &written);
        // A piece that was not filled completely is taken back, so playback does not read
        // unwritten bytes as colour data.
        if (code < 0 || written != piece) {
            withdraw_command(w, list, cmd_size);
            return code < 0 ? code : kq_error_unregistered;
        }
        offset += piece;
        left -= piece;
    } while (left > 0);

    // Marks every bit of the depth as used, whatever the colour is: 0xffffff at depth 24.
    pcls->colors_used.color_bits |= ones_of_depth(cdev->clist_color_info.depth);
    if (is_pattern || !color_is_pure(pdcolor) ||
        (pdcolor->colors.pure.color != 0 && pdcolor->colors.pure.color != 0xffffff))
        pcls->complexity.color_flag = 1;
    // The colour is saved only after all pieces are out; after an error the old one stays, and the
    // next request sends the new colour again.
    if (type->save_dc) type->save_dc(pdcolor, &pcls->saved_color);
    if (pattern_id != 0) {
        pcls->pattern_id = pattern_id;
        pcls->saved_color.colors.pattern.id = pattern_id;
    }
    if (all) {
        // Each band now counts as holding this colour, so later requests for a single band can
        // skip it or write only the difference.
        for (int i = 0; i < cdev->nbands; ++i) {
            band_state& b = w->states[i];
            b.saved_color = pcls->saved_color;
            if (pattern_id != 0) b.pattern_id = pattern_id;
            if (phase_to_all) b.tile_phase = pcls->tile_phase;
        }
    }
    return 0;
}

// Gives the bits that drawing with this colour may set. Where the exact set is not worked out, the
// answer is all ones of the depth, so it may name too many bits.
std::uint64_t cmd_drawing_colors_used(kx_device_clist* cdev, const kx_device_color* pdcolor) {
    if (color_is_pure(pdcolor)) return pdcolor->colors.pure.color;
    if (&kx_dc_type_data_ht_binary != nullptr && pdcolor->type == &kx_dc_type_data_ht_binary)
        return pdcolor->colors.binary.color[0] | pdcolor->colors.binary.color[1];
    if (&kx_dc_type_data_ht_colored != nullptr && pdcolor->type == &kx_dc_type_data_ht_colored) {
        const bool cmyk_1bit = cdev->procs.map_cmyk_color == cmyk_1bit_map_cmyk_color ||
                               (cdev->target && cdev->target->procs.map_cmyk_color == cmyk_1bit_map_cmyk_color);
        if (cmyk_1bit) {
            const kx_dc_colored& c = pdcolor->colors.colored;
            std::uint8_t plane = static_cast<std::uint8_t>(c.plane_mask);
            std::uint8_t reversed = 0;
            // Component 0 sits in bit 0 of the mask but in bit 3 of the pixel, so the mask is
            // mirrored. A mask of 5 becomes 0xa0 and, shifted by 4, 0x0a: the bits of components 0
            // and 2.
            for (int i = 0; i < 8; ++i) reversed |= static_cast<std::uint8_t>(((plane >> i) & 1) << (7 - i));
            return std::uint64_t{c.c_base[0]} << 3 | std::uint64_t{c.c_base[1]} << 2 |
                   std::uint64_t{c.c_base[2]} << 1 | c.c_base[3] | (reversed >> 4);
        }
        return ones_of_depth(cdev->color_info.depth);
    }
    return ones_of_depth(cdev->clist_color_info.depth);
}

// The low half of the operation code applies where the texture is 0 and the high half where it is
// 1, so black or white reduces the code to one half repeated. Code 0xfc with black becomes 0xcc, a
// plain source copy, and is not slow; 0xca with black becomes 0xaa and is.
bool cmd_slow_rop(kx_device* dev, kq_logical_operation lop, const kx_device_color* pdcolor) {
    std::uint32_t code = lop & 0xff;
    if (pdcolor && color_is_pure(pdcolor)) {
        const kx_color_index c = pdcolor->colors.pure.color;
        if (c == kx_device_black(dev))
            code = (code & 0x0f) * 0x11;
        else if (c == kx_device_white(dev))
            code = (code >> 4) * 0x11;
    }
    return code != 0 && code != 0xff && code != 0xcc && code != 0xf0;
}

// ---- Matrix -----------------------------------------------------------------------------------

int cmd_write_ctm_return_length_nodevice(const kq_matrix* m) {
    std::uint8_t scratch[cmd_max_ctm_size + 8];
    return kx_matrix_encode(m, scratch);
}

int cmd_write_ctm_return_length(kx_device_clist*, const kq_matrix* m) { return cmd_write_ctm_return_length_nodevice(m); }

// len must come from the measuring function for the same matrix. A different length is refused
// before anything is copied, so the bytes cannot run past the reserved command.
int cmd_write_ctm(const kq_matrix* m, std::uint8_t* dp, int len) {
    std::uint8_t scratch[cmd_max_ctm_size + 8];
    const int n = kx_matrix_encode(m, scratch);
    if (n != len) return kq_error_rangecheck;
    std::memcpy(dp + 1, scratch, static_cast<std::size_t>(n));
    return 0;
}

}  // namespace corvane
