// PCL XL errors and warnings (see pxl_error.h): the names, the report lines,
// the warning buffer and the error page.  Every line is formatted with
// bounded writes into its buffer, whatever the texts the job left behind.
#include "pclxl/pxl_error.h"

#include <cstdio>
#include <cstring>

#include "base/core/unique_id.h"
#include "base/font/font.h"
#include "base/font/text.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"
#include "pclxl/pxl_font.h"
#include "pl/pl_font.h"

namespace corvane {

const char* const px_error_names[px_error_name_count] = {
    "IllegalOperatorSequence",         // -1000
    "IllegalTag",                      // -999
    "InsufficientMemory",              // -998
    "InternalOverflow",                // -997
    "IllegalArraySize",                // -996
    "IllegalAttribute",                // -995
    "IllegalAttributeCombination",     // -994
    "IllegalAttributeDataType",        // -993
    "IllegalAttributeValue",           // -992
    "MissingAttribute",                // -991
    "CurrentCursorUndefined",          // -990
    "NoCurrentFont",                   // -989
    "BadFontData",                     // -988
    "DataSourceNotOpen",               // -987
    "ExtraData",                       // -986
    "IllegalDataLength",               // -985
    "IllegalDataValue",                // -984
    "MissingData",                     // -983
    "CannotReplaceCharacter",          // -982
    "FontUndefined",                   // -981
    "FontNameAlreadyExists",           // -980
    "ImagePaletteMismatch",            // -979
    "MissingPalette",                  // -978
    "IllegalMediaSize",                // -977
    "IllegalMediaSource",              // -976
    "IllegalOrientation",              // -975
    "StreamUndefined",                 // -974
    "StreamNestingFull",               // -973
    "DataSourceNotClosed",             // -972
    "MaxGSLevelsExceeded",             // -971
    "FSTMismatch",                     // -970
    "UnsupportedCharacterClass",       // -969
    "UnsupportedCharacterFormat",      // -968
    "IllegalCharacterData",            // -967
    "IllegalFontData",                 // -966
    "IllegalFontHeaderFields",         // -965
    "IllegalNullSegmentSize",          // -964
    "IllegalFontSegment",              // -963
    "MissingRequiredSegment",          // -962
    "IllegalGlobalTrueTypeSegment",    // -961
    "IllegalGalleyCharacterSegment",   // -960
    "IllegalVerticalTxSegment",        // -959
    "IllegalBitmapResolutionSegment",  // -958
    "UndefinedFontNotRemoved",         // -957
    "InternalFontNotRemoved",          // -956
    "MassStorageFontNotRemoved",       // -955
    "ColorSpaceMismatch",              // -954
    "RasterPatternUndefined",          // -953
    "ClipModeMismatch",                // -952
    "FontUndefinedNoSubstituteFound",  // -951
    "SymbolSetRemapUndefined",         // -950
    "UnsupportedBinding",              // -949
    "UnsupportedClassName",            // -948
    "UnsupportedProtocol",             // -947
    "IllegalStreamHeader",             // -946
    "WarningsReported",                // -945
};

const char* const px_operator_names[128] = {
    nullptr,                       // 0x40
    "BeginSession",                // 0x41
    "EndSession",                  // 0x42
    "BeginPage",                   // 0x43
    "EndPage",                     // 0x44
    nullptr,                       // 0x45
    "VendorUnique",                // 0x46
    "Comment",                     // 0x47
    "OpenDataSource",              // 0x48
    "CloseDataSource",             // 0x49
    nullptr,                       // 0x4A
    nullptr,                       // 0x4B
    nullptr,                       // 0x4C
    nullptr,                       // 0x4D
    nullptr,                       // 0x4E
    "BeginFontHeader",             // 0x4F
    "ReadFontHeader",              // 0x50
    "EndFontHeader",               // 0x51
    "BeginChar",                   // 0x52
    "ReadChar",                    // 0x53
    "EndChar",                     // 0x54
    "RemoveFont",                  // 0x55
    "SetCharAttributes",           // 0x56
    "SetDefaultGS",                // 0x57
    "SetColorTreatment",           // 0x58
    nullptr,                       // 0x59
    nullptr,                       // 0x5A
    "BeginStream",                 // 0x5B
    "ReadStream",                  // 0x5C
    "EndStream",                   // 0x5D
    "ExecStream",                  // 0x5E
    "RemoveStream",                // 0x5F
    "PopGS",                       // 0x60
    "PushGS",                      // 0x61
    "SetClipReplace",              // 0x62
    "SetBrushSource",              // 0x63
    "SetCharAngle",                // 0x64
    "SetCharScale",                // 0x65
    "SetCharShear",                // 0x66
    "SetClipIntersect",            // 0x67
    "SetClipRectangle",            // 0x68
    "SetClipToPage",               // 0x69
    "SetColorSpace",               // 0x6A
    "SetCursor",                   // 0x6B
    "SetCursorRel",                // 0x6C
    "SetHalftoneMethod",           // 0x6D
    "SetFillMode",                 // 0x6E
    "SetFont",                     // 0x6F
    "SetLineDash",                 // 0x70
    "SetLineCap",                  // 0x71
    "SetLineJoin",                 // 0x72
    "SetMiterLimit",               // 0x73
    "SetPageDefaultCTM",           // 0x74
    "SetPageOrigin",               // 0x75
    "SetPageRotation",             // 0x76
    "SetPageScale",                // 0x77
    "SetPaintTxMode",              // 0x78
    "SetPenSource",                // 0x79
    "SetPenWidth",                 // 0x7A
    "SetROP",                      // 0x7B
    "SetSourceTxMode",             // 0x7C
    "SetCharBoldValue",            // 0x7D
    "SetNeutralAxis",              // 0x7E
    "SetClipMode",                 // 0x7F
    "SetPathToClip",               // 0x80
    "SetCharSubMode",              // 0x81
    "BeginUserDefinedLineCap",     // 0x82
    "pxtEndUserDefinedLineCap",    // 0x83
    "CloseSubPath",                // 0x84
    "NewPath",                     // 0x85
    "PaintPath",                   // 0x86
    nullptr,                       // 0x87
    nullptr,                       // 0x88
    nullptr,                       // 0x89
    nullptr,                       // 0x8A
    nullptr,                       // 0x8B
    nullptr,                       // 0x8C
    nullptr,                       // 0x8D
    nullptr,                       // 0x8E
    nullptr,                       // 0x8F
    nullptr,                       // 0x90
    "ArcPath",                     // 0x91
    "SetColorTrapping",            // 0x92
    "BezierPath",                  // 0x93
    "SetAdaptiveHalftoning",       // 0x94
    "BezierRelPath",               // 0x95
    "Chord",                       // 0x96
    "ChordPath",                   // 0x97
    "Ellipse",                     // 0x98
    "EllipsePath",                 // 0x99
    nullptr,                       // 0x9A
    "LinePath",                    // 0x9B
    nullptr,                       // 0x9C
    "LineRelPath",                 // 0x9D
    "Pie",                         // 0x9E
    "PiePath",                     // 0x9F
    "Rectangle",                   // 0xA0
    "RectanglePath",               // 0xA1
    "RoundRectangle",              // 0xA2
    "RoundRectanglePath",          // 0xA3
    nullptr,                       // 0xA4
    nullptr,                       // 0xA5
    nullptr,                       // 0xA6
    nullptr,                       // 0xA7
    "Text",                        // 0xA8
    "TextPath",                    // 0xA9
    nullptr,                       // 0xAA
    nullptr,                       // 0xAB
    nullptr,                       // 0xAC
    nullptr,                       // 0xAD
    nullptr,                       // 0xAE
    nullptr,                       // 0xAF
    "BeginImage",                  // 0xB0
    "ReadImage",                   // 0xB1
    "EndImage",                    // 0xB2
    "BeginRastPattern",            // 0xB3
    "ReadRastPattern",             // 0xB4
    "EndRastPattern",              // 0xB5
    "BeginScan",                   // 0xB6
    nullptr,                       // 0xB7
    "EndScan",                     // 0xB8
    "ScanLineRel",                 // 0xB9
    nullptr,                       // 0xBA
    nullptr,                       // 0xBB
    nullptr,                       // 0xBC
    nullptr,                       // 0xBD
    nullptr,                       // 0xBE
    "Passthrough",                 // 0xBF
};

namespace {

// Line lengths before their line feed.
constexpr int error_line_chars = 118;
constexpr int warning_line_chars = 119;

// The error page's geometry, in points.
constexpr int error_page_first_line = 90;
constexpr int error_page_line_step = 16;
constexpr double error_page_left = 36;

// `prefix` and at most `limit` - strlen(prefix) characters of `text`, then
// a line feed.
void bounded_line(char line[px_error_line_size], const char* prefix, const char* text, int limit) {
    const int plen = static_cast<int>(std::strlen(prefix));
    std::snprintf(line, px_error_line_size, "%s%.*s\n", prefix, limit > plen ? limit - plen : 0, text);
}

std::uint32_t desc16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

}  // namespace

// ---- Errors and warnings ----------------------------------------------------------------

void px_reset_errors(px_state_t* pxs) {
    pxs->error_line[0] = 0;
    pxs->warning_length = 0;
}

int px_record_warning(const char* message, bool always_append, px_state_t* pxs) {
    const std::uint32_t len = static_cast<std::uint32_t>(std::strlen(message)) + 1;
    if (len > px_max_warning_message - pxs->warning_length) return 1;
    if (!always_append) {
        if (const char* space = std::strchr(message, ' ')) {
            // A later warning of the same kind (the same text up to its
            // first space) replaces the earlier one.
            const std::size_t prefix = static_cast<std::size_t>(space - message) + 1;
            std::uint32_t at = 0;
            while (at < pxs->warning_length) {
                const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(pxs->warnings + at)) + 1;
                if (std::strncmp(pxs->warnings + at, message, prefix) == 0) {
                    std::memmove(pxs->warnings + at, pxs->warnings + at + n, pxs->warning_length - at - n);
                    pxs->warning_length -= n;
                    break;
                }
                at += n;
            }
        }
    }
    std::memcpy(pxs->warnings + pxs->warning_length, message, len);
    pxs->warning_length += len;
    return 0;
}

int px_error_message_line(char line[px_error_line_size], int index, const char* subsystem, int code,
                          const px_parser_state_t* st, const px_state_t* pxs) {
    if (index == 0) {
        std::snprintf(line, px_error_line_size, "PCL XL error\n");
        return 1;
    }
    if (code == errorWarningsReported) {
        // Index 1 is the first warning, any other the offset of one.
        const std::uint32_t at = index == 1 ? 0 : static_cast<std::uint32_t>(index);
        if (index < 0 || at >= pxs->warning_length) {
            line[0] = 0;
            return -1;
        }
        const char* warning = pxs->warnings + at;
        bounded_line(line, "    Warning:    ", warning, warning_line_chars);
        const std::uint32_t next = at + static_cast<std::uint32_t>(std::strlen(warning)) + 1;
        // Offset 1 (behind an empty first warning) has no index of its own:
        // the list ends there rather than coming back to index 1.
        return next >= pxs->warning_length || next == 1 ? -1 : static_cast<int>(next);
    }
    switch (index) {
    case 1:
        std::snprintf(line, px_error_line_size, "    Subsystem:  %.32s\n", subsystem);
        return 2;
    case 2:
        if (pxs->error_line[0]) {
            char stored[px_max_error_line + 1];
            std::snprintf(stored, sizeof stored, "%s", pxs->error_line);
            bounded_line(line, "    Error:      ", stored, error_line_chars);
        } else if (code >= errorIllegalOperatorSequence && code <= errorWarningsReported) {
            bounded_line(line, "    Error:      ", px_error_names[code - errorIllegalOperatorSequence],
                         error_line_chars);
        } else {
            std::snprintf(line, px_error_line_size, "    Error:      Internal error 0x%x\n",
                          static_cast<unsigned>(code));
        }
        return 3;
    case 3: {
        const int op = st ? st->last_operator : 0;
        const char* name = op >= 0x40 && op <= 0xBF ? px_operator_names[op - 0x40] : nullptr;
        if (name)
            std::snprintf(line, px_error_line_size, "    Operator:   %s\n", name);
        else
            std::snprintf(line, px_error_line_size, "    Operator:   0x%02x\n", static_cast<unsigned>(op));
        return 4;
    }
    case 4:
        if (st && st->parent_operator_count)
            std::snprintf(line, px_error_line_size, "    Position:   %ld;%ld\n", st->parent_operator_count,
                          st->operator_count);
        else
            std::snprintf(line, px_error_line_size, "    Position:   %ld\n", st ? st->operator_count : 0L);
        return 5;
    default:
        line[0] = 0;
        return -1;
    }
}

// ---- The error page -----------------------------------------------------------------------

int px_begin_error_page(px_state_t* pxs) {
    kq_state* pgs = pxs->pgs;
    kq_initgraphics(pgs);
    kq_erasepage(pgs);
    // Black text, whatever colour the failed job left current (it may be
    // white, or a pattern whose record has gone since it was set).
    kq_setgray(pgs, 0);
    double size[2];
    px_get_default_media_size(pxs, size);
    kq_translate(pgs, 0, size[1]);
    kq_scale(pgs, 1, -1);
    return error_page_first_line;
}

int px_error_page_show(const char* text, int y, px_state_t* pxs) {
    kq_memory_t* mem = pxs->memory;
    kq_state* pgs = pxs->pgs;

    // The font, made afresh for every call from the static tables.
    pl_font_t* plfont = pl_alloc_font(mem, "px_error_setfont");
    if (!plfont) return errorInsufficientMemory;
    plfont->storage = 1;
    plfont->data_are_permanent = true;
    plfont->font_type = 11;
    int code = px_define_font(plfont, const_cast<std::uint8_t*>(px_bitmap_font_header), px_bitmap_font_header_size,
                              kq_next_ids(mem, 1), pxs);
    for (const std::uint8_t* p = px_bitmap_font_char_data; code >= 0 && *p;) {
        const std::uint8_t* desc = p + 1;
        const std::uint32_t width = desc16(desc + 10), height = desc16(desc + 12);
        const std::uint32_t size = 16 + (width + 7) / 8 * height;
        code = pl_font_add_glyph(plfont, *p, const_cast<std::uint8_t*>(desc), size);
        p = desc + size;
    }
    if (code < 0) {
        pl_free_font(mem, plfont, "px_error_setfont");
        return errorInsufficientMemory;
    }
    kq_font* pfont = plfont->pfont;
    code = kq_setfont(pgs, pfont);
    if (code >= 0) {
        pfont->FontMatrix = pfont->orig_FontMatrix;
        // 150-dpi dots to points, and the 24-point design down to 10 points.
        const double scale = 72.0 / px_bitmap_font_resolution * 10.0 / px_bitmap_font_point_size;
        // Characters the font lacks are drawn as spaces: a gap in the line.
        bool present[256] = {};
        for (const std::uint8_t* p = px_bitmap_font_char_data; *p;) {
            present[*p] = true;
            p += 17 + (desc16(p + 11) + 7) / 8 * desc16(p + 13);
        }
        const char* line = text;
        while (*line) {
            const char* end = std::strchr(line, '\n');
            std::size_t len = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
            code = kq_moveto(pgs, error_page_left, y);
            if (code < 0) break;
            kq_scale(pgs, scale, scale);
            // In pieces of a bounded buffer, each from where the last ended.
            for (std::size_t done = 0; done < len && code >= 0;) {
                std::uint8_t piece[128];
                std::uint32_t n = 0;
                for (; n < sizeof piece && done < len; ++n, ++done) {
                    const auto c = static_cast<std::uint8_t>(line[done]);
                    piece[n] = present[c] ? c : ' ';
                }
                kq_text_params_t t{};
                t.operation = 0x20401u;   // from a string, draw, return the width
                t.data.bytes = piece;
                t.size = n;
                kq_text_enum_t* penum = nullptr;
                code = kq_text_begin(pgs, &t, mem, &penum);
                if (code >= 0) {
                    code = kq_text_process(penum);
                    kq_text_release(penum, "pxtext");
                }
                if (code > 0) code = errorBadFontData;
            }
            kq_scale(pgs, 1 / scale, 1 / scale);
            if (code < 0) break;
            y += error_page_line_step;
            line += len;
            if (*line == '\n') ++line;
        }
    }
    // The state must not keep pointing at the font about to go.
    kq_setfont(pgs, nullptr);
    pl_free_font(mem, plfont, "px_error_page_show");
    return code < 0 ? code : y;
}

}  // namespace corvane
