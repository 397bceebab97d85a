// Stick and arc fonts: encoding, widths, glyph walking and glyph building.
#include "pcl/hpgl/hpgl_stick.h"

#include "base/core/errors.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "pcl/pcl_state.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

const std::uint8_t stick_character_complement[8] = {0x7F, 0xFF, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0xFE};

namespace {

// The set number is 32 times the numeric part plus the letter's place in the alphabet: 8 * 32 + 21
// = 277.
constexpr std::uint32_t roman8_symbol_set = 8 * 32 + 'U' - 64;   // 8U

// Codes with a glyph range in the tables (the range may be empty).
bool has_glyph_range(kq_glyph code) {
    // Keeps code - 32 and code - 31 inside the offset table: code 255 reads entries 223 and 224,
    // the last one.
    return code >= 32 && code <= 255 && !(code >= 128 && code <= 159);
}

// Returns 0 with the advance in pwidth, or 1 with a zero advance when the character has no code.
// The units differ by font: stick gives the raw 1024, arc gives ems, so an arc width of 512
// becomes 512 / 1024 * 0.667 = 0.3335.
int char_width(const pl_font_t* plfont, kq_char value, bool stick, kq_point* pwidth) {
    const kq_glyph code = hpgl_stick_arc_encode_char(plfont ? plfont->pfont : nullptr, value, GLYPH_SPACE_INDEX);
    pwidth->x = 0;
    pwidth->y = 0;
    // The encoder's 0xFFFF ends here, before the width lookup would supply a substitute advance.
    if (code < 32 || code > 255) return 1;
    const double width = hpgl_stick_arc_width(code, stick);
    pwidth->x = stick ? width : width / hpgl_stick_cell * hpgl_stick_em;
    return 0;
}

// Only metrics[2] carries a value, the advance from char_width in that function's units. A missing
// character leaves all four at zero and passes the 1 on.
int char_metrics(const pl_font_t* plfont, kq_char value, bool stick, float metrics[4]) {
    metrics[0] = metrics[1] = metrics[2] = metrics[3] = 0;
    kq_point width;
    const int code = char_width(plfont, value, stick, &width);
    if (code != 0) return code;
    metrics[2] = static_cast<float>(width.x);
    return 0;
}

}  // namespace

// Searches the Roman-8 map backwards, from Unicode value to code, so 0x00C0 gives 161. The lowest
// code wins if a value occurs twice. The font argument is ignored, which lets char_width pass
// null.
kq_glyph hpgl_stick_arc_encode_char(kq_font*, kq_char value, kq_glyph_space_t) {
    // 0xFFFF marks the map's empty codes; it is no character.
    if (value >= 0xFFFF) return 0xFFFF;
    const pl_symbol_map_t* map_8U_unicode = pl_find_built_in_symbol_map(roman8_symbol_set);
    if (map_8U_unicode == nullptr) return 0xFFFF;
    for (int code = 0; code < 256; ++code) {
        if (map_8U_unicode->codes[code] == value) return static_cast<kq_glyph>(code);
    }
    return 0xFFFF;
}

// Never fails: a code without a glyph still gets an advance, so building a missing character moves
// the pen without drawing.
int hpgl_stick_arc_width(kq_glyph code, bool stick) {
    if (stick) return 1024;
    if ((code >= 32 && code <= 127) || (code >= 160 && code <= 255)) return arc_font_widths[code - 32];
    return hpgl_arc_missing_width;
}

// Appends the glyph to the current path in design units; the caller sets the scale. Codes without
// a range add nothing and succeed. On an error, segments already appended stay in the path.
int hpgl_stick_arc_segments(kq_font*, kq_state* pgs, kq_glyph code, bool stick) {
    if (!has_glyph_range(code)) return 0;
    const std::int16_t* offsets = stick ? stick_font_offsets : arc_font_offsets;
    const std::int16_t* data = stick ? stick_font_data : arc_font_data;
    const int size = stick ? stick_font_data_size : arc_font_data_size;
    const int start = offsets[code - 32];
    // A glyph ends where the next begins: 'A' (65) spans offsets[33] to offsets[34].
    const int end = offsets[code - 31];
    if (start < 0 || end < start || end > size) return kq_error_invalidfont;
    int i = start;
    while (i < end) {
        const int op = data[i];
        int code_ = 0;
        if (op == hpgl_stick_op_move || op == hpgl_stick_op_line) {
            // A move or line takes three entries, the operation and one point; the check keeps
            // operands from being read out of the next glyph.
            if (i + 3 > end) return kq_error_invalidfont;
            code_ = op == hpgl_stick_op_move ? kq_moveto(pgs, data[i + 1], data[i + 2])
                                             : kq_lineto(pgs, data[i + 1], data[i + 2]);
            i += 3;
        } else if (op == hpgl_stick_op_curve && !stick) {
            // A curve takes seven entries: the operation, two control points and the end point.
            if (i + 7 > end) return kq_error_invalidfont;
            code_ = kq_curveto(pgs, data[i + 1], data[i + 2], data[i + 3], data[i + 4], data[i + 5],
                               data[i + 6]);
            i += 7;
        } else {
            // An unknown operation has no known length, so the walk cannot step over it. A curve
            // in the stick font ends here too.
            return kq_error_invalidfont;
        }
        if (code_ < 0) return code_;
    }
    return 0;
}

int hpgl_stick_arc_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* font, kq_glyph code,
                              bool stick) {
    const double width = hpgl_stick_arc_width(code, stick);
    // The advance is set before the scale below, so it is in ems: a stick glyph gives 1024 / 1024
    // * 0.667 = 0.667.
    int code_ = kq_setcharwidth(penum, pgs, width / hpgl_stick_cell * hpgl_stick_em, 0);
    if (code_ < 0) return code_;

    // Kept because both the scale and the default matrix replace the caller's matrix.
    kq_matrix kept;
    kq_currentmatrix(pgs, &kept);
    const double scale = hpgl_stick_em / hpgl_stick_cell;   // 0.0006513671875
    code_ = kq_scale(pgs, scale, scale);
    if (code_ >= 0) code_ = kq_moveto(pgs, 0, 0);
    if (code_ >= 0) code_ = hpgl_stick_arc_segments(font, pgs, code, stick);
    if (code_ >= 0) {
        // Stroke in default space: the label code sets the line width in points.
        kq_setdefaultmatrix(pgs, nullptr);
        code_ = kq_initmatrix(pgs);
    }
    if (code_ >= 0) code_ = kq_setlinejoin(pgs, 1);
    if (code_ >= 0) code_ = kq_setmiterlimit(pgs, 2.61);
    if (code_ >= 0) code_ = kq_setlinecap(pgs, 1);
    // An empty pattern keeps the strokes solid whatever dash was in force.
    if (code_ >= 0) code_ = kq_setdash(pgs, nullptr, 0, 0);
    if (code_ >= 0) code_ = kq_stroke(pgs);
    // Runs on the failure paths after the scale as well; an earlier error takes precedence over
    // one from the restore.
    const int restored = kq_setmatrix(pgs, &kept);
    if (code_ < 0) return code_;
    return restored < 0 ? restored : 0;
}

// Clears the pointers without freeing anything, so fonts still bound must be freed first, as the
// reset does with hpgl_free_all_stick_fonts.
void hpgl_initialize_stick_fonts(pcl_state_t* pcs) {
    for (auto& set : pcs->g.stick_font) {
        for (pl_font_t& font : set) {
            font.pfont = nullptr;
            font.font_file = nullptr;
        }
    }
}

// Sets what both fonts share. The glyph builder and the width and metrics procedures are left to
// the two callers below.
void hpgl_fill_in_stick_arc_font(kq_font_base* pfont, std::uint64_t unique_id) {
    // Identity, because the glyph builder does its own scaling from design units to ems.
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    pfont->FontMatrix = identity;
    pfont->orig_FontMatrix = identity;
    pfont->FontType = ft_user_defined;
    pfont->PaintType = 1;   // stroked
    pfont->BitmapWidths = 0;
    pfont->ExactSize = 0;
    pfont->InBetweenSize = 0;
    pfont->TransformedChar = 0;
    pfont->procs.encode_char = hpgl_stick_arc_encode_char;
    pfont->FontBBox = kq_rect{{0, -0.333}, {0.667, 0.667}};
    // Dropping the top bit keeps the signed id from going negative.
    pfont->UID.id = static_cast<std::int64_t>(unique_id & 0x7fffffffffffffffULL);
    pfont->UID.xvalues = nullptr;
    pfont->encoding_index = 1;
    pfont->nearest_encoding_index = 1;
}

void hpgl_fill_in_stick_font(kq_font_base* pfont, std::uint64_t unique_id) {
    hpgl_fill_in_stick_arc_font(pfont, unique_id);
    pfont->procs.build_char = hpgl_stick_build_char;
    // The font must already be bound to its PDL record; otherwise only the builder is set, not the
    // width and metrics procedures.
    if (pl_font_t* plfont = pl_font_of(pfont)) {
        plfont->char_width = hpgl_stick_char_width;
        plfont->char_metrics = hpgl_stick_char_metrics;
    }
}

void hpgl_fill_in_arc_font(kq_font_base* pfont, std::uint64_t unique_id) {
    hpgl_fill_in_stick_arc_font(pfont, unique_id);
    pfont->procs.build_char = hpgl_arc_build_char;
    if (pl_font_t* plfont = pl_font_of(pfont)) {
        plfont->char_width = hpgl_arc_char_width;
        plfont->char_metrics = hpgl_arc_char_metrics;
    }
}

int hpgl_stick_char_width(const pl_font_t* plfont, kq_state*, kq_char value, kq_point* pwidth) {
    return char_width(plfont, value, true, pwidth);
}

int hpgl_arc_char_width(const pl_font_t* plfont, kq_state*, kq_char value, kq_point* pwidth) {
    return char_width(plfont, value, false, pwidth);
}

int hpgl_stick_char_metrics(const pl_font_t* plfont, kq_state*, kq_char value, float metrics[4]) {
    return char_metrics(plfont, value, true, metrics);
}

int hpgl_arc_char_metrics(const pl_font_t* plfont, kq_state*, kq_char value, float metrics[4]) {
    return char_metrics(plfont, value, false, metrics);
}

// The character value is unused, since the glyph argument already holds the Roman-8 code or
// 0xFFFF.
int hpgl_stick_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* font, kq_char,
                          kq_glyph glyph) {
    return hpgl_stick_arc_build_char(penum, pgs, font, glyph, true);
}

int hpgl_arc_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* font, kq_char,
                        kq_glyph glyph) {
    return hpgl_stick_arc_build_char(penum, pgs, font, glyph, false);
}

}  // namespace corvane
