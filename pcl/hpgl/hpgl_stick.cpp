// Stick and arc fonts: encoding, widths, glyph walking and glyph building.
#include "pcl/hpgl/hpgl_stick.h"

#include "base/core/errors.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

const std::uint8_t stick_character_complement[8] = {0x7F, 0xFF, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0xFE};

namespace {

constexpr std::uint32_t roman8_symbol_set = 8 * 32 + 'U' - 64;   // 8U

// Codes with a glyph range in the tables (the range may be empty).
bool has_glyph_range(kq_glyph code) {
    return code >= 32 && code <= 255 && !(code >= 128 && code <= 159);
}

}  // namespace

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

int hpgl_stick_arc_width(kq_glyph code, bool stick) {
    if (stick) return 1024;
    if ((code >= 32 && code <= 127) || (code >= 160 && code <= 255)) return arc_font_widths[code - 32];
    return hpgl_arc_missing_width;
}

int hpgl_stick_arc_segments(kq_font*, kq_state* pgs, kq_glyph code, bool stick) {
    if (!has_glyph_range(code)) return 0;
    const std::int16_t* offsets = stick ? stick_font_offsets : arc_font_offsets;
    const std::int16_t* data = stick ? stick_font_data : arc_font_data;
    const int size = stick ? stick_font_data_size : arc_font_data_size;
    const int start = offsets[code - 32];
    const int end = offsets[code - 31];
    if (start < 0 || end < start || end > size) return kq_error_invalidfont;
    int i = start;
    while (i < end) {
        const int op = data[i];
        int code_ = 0;
        if (op == hpgl_stick_op_move || op == hpgl_stick_op_line) {
            if (i + 3 > end) return kq_error_invalidfont;
            code_ = op == hpgl_stick_op_move ? kq_moveto(pgs, data[i + 1], data[i + 2])
                                             : kq_lineto(pgs, data[i + 1], data[i + 2]);
            i += 3;
        } else if (op == hpgl_stick_op_curve && !stick) {
            if (i + 7 > end) return kq_error_invalidfont;
            code_ = kq_curveto(pgs, data[i + 1], data[i + 2], data[i + 3], data[i + 4], data[i + 5],
                               data[i + 6]);
            i += 7;
        } else {
            return kq_error_invalidfont;
        }
        if (code_ < 0) return code_;
    }
    return 0;
}

int hpgl_stick_arc_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* font, kq_glyph code,
                              bool stick) {
    const double width = hpgl_stick_arc_width(code, stick);
    int code_ = kq_setcharwidth(penum, pgs, width / hpgl_stick_cell * hpgl_stick_em, 0);
    if (code_ < 0) return code_;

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
    if (code_ >= 0) code_ = kq_setdash(pgs, nullptr, 0, 0);
    if (code_ >= 0) code_ = kq_stroke(pgs);
    const int restored = kq_setmatrix(pgs, &kept);
    if (code_ < 0) return code_;
    return restored < 0 ? restored : 0;
}

int hpgl_stick_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* font, kq_char,
                          kq_glyph glyph) {
    return hpgl_stick_arc_build_char(penum, pgs, font, glyph, true);
}

int hpgl_arc_build_char(kq_text_enum_t* penum, kq_state* pgs, kq_font* font, kq_char,
                        kq_glyph glyph) {
    return hpgl_stick_arc_build_char(penum, pgs, font, glyph, false);
}

}  // namespace corvane
