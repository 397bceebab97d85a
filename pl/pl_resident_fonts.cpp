// Resident fonts: the table of the 90 resident fonts and their loader.
//
// The table keeps the PCL selection attributes of each resident font; its
// file-name column holds the seventh name record of the free font that
// stands in for the design (tools/resident_fonts.txt):
//   sans designs                   Liberation Sans (narrow ones: Liberation Sans Narrow)
//   serif designs                  Liberation Serif (scripts: its italic)
//   Courier, CourierPS, LetterGothic  Liberation Mono
//   Symbol, SymbolPS, Wingdings, ZapfDingbats  DejaVu Sans
//   Line Printer                   CorvaneLinePrinter, Liberation Mono condensed to 0.845
// with the face (regular, bold, italic, bold italic) chosen by the row's
// style (italic 1 and 5) and stroke weight (bold from 2 up).
//
// The attribute values and where each comes from are in
// pl/pl_resident_fonts_sources.tsv (sources and confidence per row, key
// explained in pl/pl_resident_fonts_sources.md); a test checks the table
// against it.  Values no source gives are 0: the typeface numbers of
// Helvetica, Palatino, ITC Avant Garde, ITC Bookman, New Century
// Schoolbook, Times, ITC Zapf Chancery and CourierPS (rows 37-65, 76-79),
// Coronet's style (row 9) and the pitches of the proportional fonts other
// than rows 1, 35 and 66-69.  The PJL numbers of rows 39-44 and 57-60 are
// known only to be a permutation within their group: they are given in the
// order the other families keep (regular, bold, italic, bold italic; the
// Helvetica group: oblique, bold oblique, narrow, narrow bold, narrow
// oblique, narrow bold oblique), so every row has a number.
//
// Pitches: a scalable font's pitch is in thousandths of an em and must equal
// the advance of the fixed-pitch font that is packed (Liberation Mono,
// 1229/2048 em: 600); Line Printer keeps its 4.31-point cell at 8.5 points
// (height 34 quarter points), which the condensed face's 1039/2048 em fills.
#include "pl/pl_resident_fonts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/platform/kp_file_name.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "pl/pjl_host.h"
#include "pl/pl_dict.h"

namespace corvane {

namespace {

constexpr pl_resident_font_t row(const char* file, const char* pcl, std::uint32_t symbol_set,
                                 bool proportional, double pitch, std::uint32_t height, std::uint32_t style,
                                 int weight, std::uint32_t typeface, int pjl_number,
                                 std::uint64_t complement, int font_type)
{
    pl_resident_font_t r{};
    for (int i = 0; file[i] && i < pl_resident_file_name_size - 1; ++i)
        r.file_name[i] = file[i];
    for (int i = 0; i < pl_resident_pcl_name_chars; ++i)
        r.pcl_name[i] = static_cast<std::uint8_t>(pcl[i]);
    r.params.symbol_set = symbol_set;
    r.params.proportional_spacing = proportional;
    r.params.pitch.cp = pitch;
    r.params.pitch.per_inch_x100 = pitch > 0 ? 720000.0 / pitch : 0.0;
    r.params.height_4ths = height;
    r.params.style = style;
    r.params.stroke_weight = weight;
    r.params.typeface_family = typeface;
    r.params.pjl_font_number = pjl_number;
    for (int i = 0; i < 8; ++i)
        r.character_complement[i] = static_cast<std::uint8_t>(complement >> (56 - 8 * i));
    r.font_type = font_type;
    return r;
}

}  // namespace

// file name,                          PCL name,          symbol set, proportional, pitch, height,
// style, stroke weight, typeface, PJL number, character complement, font type
constinit const pl_resident_font_t resident_table[pl_resident_font_rows + 1] = {
    row("LiberationMono",                  "Courier         ",     0, false,  600,  0, 0,  0,  4099, 0,                         0xFFFFFFFF003FFFFEull, 11),  // 0
    row("LiberationSerif",                 "CG Times        ",     0, true ,  295,  0, 0,  0,  4101, 1,                         0xFFFFFFFF003FFFFEull, 11),  // 1
    row("LiberationSerif-Bold",            "CG Times      Bd",     0, true ,    0,  0, 0,  3,  4101, 2,                         0xFFFFFFFF003FFFFEull, 11),  // 2
    row("LiberationSerif-Italic",          "CG Times      It",     0, true ,    0,  0, 1,  0,  4101, 3,                         0xFFFFFFFF003FFFFEull, 11),  // 3
    row("LiberationSerif-BoldItalic",      "CG Times    BdIt",     0, true ,    0,  0, 1,  3,  4101, 4,                         0xFFFFFFFF003FFFFEull, 11),  // 4
    row("LiberationSans",                  "CG Omega        ",     0, true ,    0,  0, 0,  0,  4113, 5,                         0xFFFFFFFF003FFFFEull, 11),  // 5
    row("LiberationSans-Bold",             "CG Omega      Bd",     0, true ,    0,  0, 0,  3,  4113, 6,                         0xFFFFFFFF003FFFFEull, 11),  // 6
    row("LiberationSans-Italic",           "CG Omega      It",     0, true ,    0,  0, 1,  0,  4113, 7,                         0xFFFFFFFF003FFFFEull, 11),  // 7
    row("LiberationSans-BoldItalic",       "CG Omega    BdIt",     0, true ,    0,  0, 1,  3,  4113, 8,                         0xFFFFFFFF003FFFFEull, 11),  // 8
    row("LiberationSerif-Italic",          "Coronet         ",     0, true ,    0,  0, 0,  0,  4116, 9,                         0xFFFFFFFF003FFFFEull, 11),  // 9
    row("LiberationSerif-Bold",            "Clarendon   CdBd",     0, true ,    0,  0, 4,  3,  4140, 10,                        0xFFFFFFFF003FFFFEull, 11),  // 10
    row("LiberationSans",                  "Univers       Md",     0, true ,    0,  0, 0,  0,  4148, 11,                        0xFFFFFFFF003FFFFEull, 11),  // 11
    row("LiberationSans-Bold",             "Univers       Bd",     0, true ,    0,  0, 0,  3,  4148, 12,                        0xFFFFFFFF003FFFFEull, 11),  // 12
    row("LiberationSans-Italic",           "Univers     MdIt",     0, true ,    0,  0, 1,  0,  4148, 13,                        0xFFFFFFFF003FFFFEull, 11),  // 13
    row("LiberationSans-BoldItalic",       "Univers     BdIt",     0, true ,    0,  0, 1,  3,  4148, 14,                        0xFFFFFFFF003FFFFEull, 11),  // 14
    row("LiberationSansNarrow",            "Univers     CdMd",     0, true ,    0,  0, 4,  0,  4148, 15,                        0xFFFFFFFF003FFFFEull, 11),  // 15
    row("LiberationSansNarrow-Bold",       "Univers     CdBd",     0, true ,    0,  0, 4,  3,  4148, 16,                        0xFFFFFFFF003FFFFEull, 11),  // 16
    row("LiberationSansNarrow-Italic",     "Univers   CdMdIt",     0, true ,    0,  0, 5,  0,  4148, 17,                        0xFFFFFFFF003FFFFEull, 11),  // 17
    row("LiberationSansNarrow-BoldItalic", "Univers   CdBdIt",     0, true ,    0,  0, 5,  3,  4148, 18,                        0xFFFFFFFF003FFFFEull, 11),  // 18
    row("LiberationSans",                  "AntiqOlive      ",     0, true ,    0,  0, 0,  0,  4168, 19,                        0xFFFFFFFF003FFFFEull, 11),  // 19
    row("LiberationSans-Bold",             "AntiqOlive    Bd",     0, true ,    0,  0, 0,  3,  4168, 20,                        0xFFFFFFFF003FFFFEull, 11),  // 20
    row("LiberationSans-Italic",           "AntiqOlive    It",     0, true ,    0,  0, 1,  0,  4168, 21,                        0xFFFFFFFF003FFFFEull, 11),  // 21
    row("LiberationSerif",                 "Garamond Antiqua",     0, true ,    0,  0, 0,  0,  4197, 22,                        0xFFFFFFFF003FFFFEull, 11),  // 22
    row("LiberationSerif-Bold",            "Garamond     Hlb",     0, true ,    0,  0, 0,  3,  4197, 23,                        0xFFFFFFFF003FFFFEull, 11),  // 23
    row("LiberationSerif-Italic",          "Garamond    Krsv",     0, true ,    0,  0, 1,  0,  4197, 24,                        0xFFFFFFFF003FFFFEull, 11),  // 24
    row("LiberationSerif-BoldItalic",      "Garamond KrsvHlb",     0, true ,    0,  0, 1,  3,  4197, 25,                        0xFFFFFFFF003FFFFEull, 11),  // 25
    row("LiberationSerif-Italic",          "Marigold        ",     0, true ,    0,  0, 0,  0,  4297, 26,                        0xFFFFFFFF003FFFFEull, 11),  // 26
    row("LiberationSans",                  "Albertus      Md",     0, true ,    0,  0, 0,  1,  4362, 27,                        0xFFFFFFFF003FFFFEull, 11),  // 27
    row("LiberationSans-Bold",             "Albertus      Xb",     0, true ,    0,  0, 0,  4,  4362, 28,                        0xFFFFFFFF003FFFFEull, 11),  // 28
    row("LiberationSans",                  "Arial           ",     0, true ,    0,  0, 0,  0, 16602, 29,                        0xFFFFFFFF003FFFFEull, 11),  // 29
    row("LiberationSans-Bold",             "Arial         Bd",     0, true ,    0,  0, 0,  3, 16602, 30,                        0xFFFFFFFF003FFFFEull, 11),  // 30
    row("LiberationSans-Italic",           "Arial         It",     0, true ,    0,  0, 1,  0, 16602, 31,                        0xFFFFFFFF003FFFFEull, 11),  // 31
    row("LiberationSans-BoldItalic",       "Arial       BdIt",     0, true ,    0,  0, 1,  3, 16602, 32,                        0xFFFFFFFF003FFFFEull, 11),  // 32
    row("LiberationSerif",                 "TimesNewRmn     ",     0, true ,    0,  0, 0,  0, 16901, 33,                        0xFFFFFFFF003FFFFEull, 11),  // 33
    row("LiberationSerif-Bold",            "TimesNewRmn   Bd",     0, true ,    0,  0, 0,  3, 16901, 34,                        0xFFFFFFFF003FFFFEull, 11),  // 34
    row("LiberationSerif-Italic",          "TimesNewRmn   It",     0, true ,  250,  0, 1,  0, 16901, 36,                        0xFFFFFFFF003FFFFEull, 11),  // 35
    row("LiberationSerif-BoldItalic",      "TimesNewRmn BdIt",     0, true ,    0,  0, 1,  3, 16901, 35,                        0xFFFFFFFF003FFFFEull, 11),  // 36
    row("LiberationSans",                  "Helvetica       ",     0, true ,    0,  0, 0,  0,     0, 37,                        0xFFFFFFFF003FFFFEull, 11),  // 37
    row("LiberationSans-Bold",             "Helvetica     Bd",     0, true ,    0,  0, 0,  3,     0, 38,                        0xFFFFFFFF003FFFFEull, 11),  // 38
    row("LiberationSans-BoldItalic",       "Helvetica   BdOb",     0, true ,    0,  0, 1,  3,     0, 40,                        0xFFFFFFFF003FFFFEull, 11),  // 39
    row("LiberationSansNarrow",            "Helvetica     Nr",     0, true ,    0,  0, 4,  0,     0, 41,                        0xFFFFFFFF003FFFFEull, 11),  // 40
    row("LiberationSansNarrow-Bold",       "Helvetica   NrBd",     0, true ,    0,  0, 4,  3,     0, 42,                        0xFFFFFFFF003FFFFEull, 11),  // 41
    row("LiberationSansNarrow-BoldItalic", "Helvetica NrBdOb",     0, true ,    0,  0, 5,  3,     0, 44,                        0xFFFFFFFF003FFFFEull, 11),  // 42
    row("LiberationSansNarrow-Italic",     "Helvetica   NrOb",     0, true ,    0,  0, 5,  0,     0, 43,                        0xFFFFFFFF003FFFFEull, 11),  // 43
    row("LiberationSans-Italic",           "Helvetica     Ob",     0, true ,    0,  0, 1,  0,     0, 39,                        0xFFFFFFFF003FFFFEull, 11),  // 44
    row("LiberationSerif",                 "Palatino     Rmn",     0, true ,    0,  0, 0,  0,     0, 45,                        0xFFFFFFFF003FFFFEull, 11),  // 45
    row("LiberationSerif-Italic",          "Palatino      It",     0, true ,    0,  0, 1,  0,     0, 47,                        0xFFFFFFFF003FFFFEull, 11),  // 46
    row("LiberationSerif-Bold",            "Palatino      Bd",     0, true ,    0,  0, 0,  3,     0, 46,                        0xFFFFFFFF003FFFFEull, 11),  // 47
    row("LiberationSerif-BoldItalic",      "Palatino    BdIt",     0, true ,    0,  0, 1,  3,     0, 48,                        0xFFFFFFFF003FFFFEull, 11),  // 48
    row("LiberationSans",                  "ITCAvantGard  Bk",     0, true ,    0,  0, 0,  0,     0, 49,                        0xFFFFFFFF003FFFFEull, 11),  // 49
    row("LiberationSans-Bold",             "ITCAvantGard  Db",     0, true ,    0,  0, 0,  2,     0, 50,                        0xFFFFFFFF003FFFFEull, 11),  // 50
    row("LiberationSans-Italic",           "ITCAvantGardBkOb",     0, true ,    0,  0, 1,  0,     0, 51,                        0xFFFFFFFF003FFFFEull, 11),  // 51
    row("LiberationSans-BoldItalic",       "ITCAvantGardDbOb",     0, true ,    0,  0, 1,  2,     0, 52,                        0xFFFFFFFF003FFFFEull, 11),  // 52
    row("LiberationSerif",                 "ITCBookman    Lt",     0, true ,    0,  0, 0, -3,     0, 53,                        0xFFFFFFFF003FFFFEull, 11),  // 53
    row("LiberationSerif-Bold",            "ITCBookman    Db",     0, true ,    0,  0, 0,  2,     0, 54,                        0xFFFFFFFF003FFFFEull, 11),  // 54
    row("LiberationSerif-Italic",          "ITCBookman  LtIt",     0, true ,    0,  0, 1, -3,     0, 55,                        0xFFFFFFFF003FFFFEull, 11),  // 55
    row("LiberationSerif-BoldItalic",      "ITCBookman  DbIt",     0, true ,    0,  0, 1,  2,     0, 56,                        0xFFFFFFFF003FFFFEull, 11),  // 56
    row("LiberationSerif-Bold",            "NwCentSchlbk  Bd",     0, true ,    0,  0, 0,  3,     0, 58,                        0xFFFFFFFF003FFFFEull, 11),  // 57
    row("LiberationSerif-BoldItalic",      "NwCentSchlbkBdIt",     0, true ,    0,  0, 1,  3,     0, 60,                        0xFFFFFFFF003FFFFEull, 11),  // 58
    row("LiberationSerif-Italic",          "NwCentSchlbk  It",     0, true ,    0,  0, 1,  0,     0, 59,                        0xFFFFFFFF003FFFFEull, 11),  // 59
    row("LiberationSerif",                 "NwCentSchlbk Rmn",     0, true ,    0,  0, 0,  0,     0, 57,                        0xFFFFFFFF003FFFFEull, 11),  // 60
    row("LiberationSerif",                 "Times        Rmn",     0, true ,    0,  0, 0,  0,     0, 61,                        0xFFFFFFFF003FFFFEull, 11),  // 61
    row("LiberationSerif-Bold",            "Times         Bd",     0, true ,    0,  0, 0,  3,     0, 62,                        0xFFFFFFFF003FFFFEull, 11),  // 62
    row("LiberationSerif-Italic",          "Times         It",     0, true ,    0,  0, 1,  0,     0, 63,                        0xFFFFFFFF003FFFFEull, 11),  // 63
    row("LiberationSerif-BoldItalic",      "Times       BdIt",     0, true ,    0,  0, 1,  3,     0, 64,                        0xFFFFFFFF003FFFFEull, 11),  // 64
    row("LiberationSerif-Italic",          "ZapfChanceryMdIt",     0, true ,    0,  0, 1,  0,     0, 65,                        0xFFFFFFFF003FFFFEull, 11),  // 65
    row("DejaVuSans",                      "Symbol          ",   621, true ,  250,  0, 0,  0, 16686, 66,                        0xFFFFFFFBFFFFFFFEull,  1),  // 66
    row("DejaVuSans",                      "SymbolPS        ",   621, true ,  250,  0, 0,  0, 45358, 67,                        0xFFFFFFFBFFFFFFFEull,  1),  // 67
    row("DejaVuSans",                      "Wingdings       ", 18540, true , 1000,  0, 0,  0, 31402, 68,                        0xFFFFFFFEFFFFFFFEull,  2),  // 68
    row("DejaVuSans",                      "ZapfDingbats    ",   460, true ,  280,  0, 0,  0, 45101, 69,                        0xFFFFFFFF003FFFFEull,  2),  // 69
    row("LiberationMono-Bold",             "Courier       Bd",     0, false,  600,  0, 0,  3,  4099, 70,                        0xFFFFFFFF003FFFFEull, 11),  // 70
    row("LiberationMono-Italic",           "Courier       It",     0, false,  600,  0, 1,  0,  4099, 71,                        0xFFFFFFFF003FFFFEull, 11),  // 71
    row("LiberationMono-BoldItalic",       "Courier     BdIt",     0, false,  600,  0, 1,  3,  4099, 72,                        0xFFFFFFFF003FFFFEull, 11),  // 72
    row("LiberationMono",                  "LetterGothic    ",     0, false,  600,  0, 0,  0,  4102, 73,                        0xFFFFFFFF003FFFFEull, 11),  // 73
    row("LiberationMono-Bold",             "LetterGothic  Bd",     0, false,  600,  0, 0,  3,  4102, 74,                        0xFFFFFFFF003FFFFEull, 11),  // 74
    row("LiberationMono-Italic",           "LetterGothic  It",     0, false,  600,  0, 1,  0,  4102, 75,                        0xFFFFFFFF003FFFFEull, 11),  // 75
    row("LiberationMono",                  "CourierPS       ",     0, false,  600,  0, 0,  0,     0, 76,                        0xFFFFFFFF003FFFFEull, 11),  // 76
    row("LiberationMono-Bold",             "CourierPS     Bd",     0, false,  600,  0, 0,  3,     0, 77,                        0xFFFFFFFF003FFFFEull, 11),  // 77
    row("LiberationMono-BoldItalic",       "CourierPS   BdOb",     0, false,  600,  0, 1,  3,     0, 79,                        0xFFFFFFFF003FFFFEull, 11),  // 78
    row("LiberationMono-Italic",           "CourierPS     Ob",     0, false,  600,  0, 1,  0,     0, 78,                        0xFFFFFFFF003FFFFEull, 11),  // 79
    row("CorvaneLinePrinter",              "Line Printer  0N",    14, false,  431, 34, 0,  0,     0, 82,                        0xFFFFFFFF003FFFFEull,  1),  // 80
    row("CorvaneLinePrinter",              "Line Printer  6N",   206, false,  431, 34, 0,  0,     0, 88,                        0xFFFFFFFF003FFFFEull,  1),  // 81
    row("CorvaneLinePrinter",              "Line Printer  9N",   302, false,  431, 34, 0,  0,     0, 89,                        0xFFFFFFFF003FFFFEull,  1),  // 82
    row("CorvaneLinePrinter",              "Line Printer 10U",   341, false,  431, 34, 0,  0,     0, 80,                        0xFFFFFFFF003FFFFEull,  1),  // 83
    row("CorvaneLinePrinter",              "Line Printer 11U",   373, false,  431, 34, 0,  0,     0, 83,                        0xFFFFFFFF003FFFFEull,  1),  // 84
    row("CorvaneLinePrinter",              "Line Printer 12U",   405, false,  431, 34, 0,  0,     0, 84,                        0xFFFFFFFF003FFFFEull,  1),  // 85
    row("CorvaneLinePrinter",              "Line Printer  1U",    53, false,  431, 34, 0,  0,     0, 85,                        0xFFFFFFFF003FFFFEull,  1),  // 86
    row("CorvaneLinePrinter",              "Line Printer  2N",    78, false,  431, 34, 0,  0,     0, 86,                        0xFFFFFFFF003FFFFEull,  1),  // 87
    row("CorvaneLinePrinter",              "Line Printer  5N",   174, false,  431, 34, 0,  0,     0, 87,                        0xFFFFFFFF003FFFFEull,  1),  // 88
    row("CorvaneLinePrinter",              "Line Printer  8U",   277, false,  431, 34, 0,  0,     0, 81,                        0xFFFFFFFF003FFFFEull,  1),  // 89
    pl_resident_font_t{},   // end of the table: empty file name
};

// ---- The name of a font file ------------------------------------------------------------

namespace {

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Reads exactly `n` bytes at `pos`; false when the file is shorter or fails.
bool read_at(stream* in, std::int64_t pos, void* buf, std::uint32_t n)
{
    if (sfseek(in, pos, 0) != 0)
        return false;
    return sfread(buf, 1, n, in) == n;
}

}  // namespace

int pl_resident_font_file_name(stream* in, char* name, std::uint32_t size)
{
    if (size == 0)
        return -1;
    name[0] = '\0';
    std::uint8_t header[12];
    if (!read_at(in, 0, header, sizeof header))
        return -1;
    // The table directory: 16 bytes per table, at most 65535 tables.
    const std::uint32_t tables = be16(header + 4);
    std::uint32_t name_offset = 0, name_length = 0;
    bool found = false;
    for (std::uint32_t i = 0; i < tables && !found; ++i) {
        std::uint8_t entry[16];
        if (!read_at(in, 12 + 16 * std::int64_t(i), entry, sizeof entry))
            return -1;
        if (std::memcmp(entry, "name", 4) == 0) {
            name_offset = be32(entry + 8);
            name_length = be32(entry + 12);
            found = true;
        }
    }
    // The seventh record's length and offset are at bytes 86 and 88: the
    // table must hold at least 7 records, and the string must lie inside it.
    if (!found || name_length < 90)
        return -1;
    std::uint8_t table[90];
    if (!read_at(in, name_offset, table, sizeof table))
        return -1;
    if (be16(table + 2) < 7)
        return -1;
    const std::uint32_t strings = be16(table + 4);
    const std::uint32_t length = be16(table + 86), offset = be16(table + 88);
    if (std::uint64_t(strings) + offset + length > name_length)
        return -1;
    // Printable characters only, so that a 16-bit name loses its zero bytes;
    // read a piece at a time until the name is full.
    const std::int64_t start = std::int64_t(name_offset) + strings + offset;
    std::uint32_t n = 0;
    for (std::uint32_t done = 0; done < length && n + 1 < size;) {
        std::uint8_t piece[128];
        const std::uint32_t count = std::min<std::uint32_t>(length - done, sizeof piece);
        if (!read_at(in, start + done, piece, count))
            return -1;
        for (std::uint32_t i = 0; i < count && n + 1 < size; ++i)
            if (piece[i] >= 0x20 && piece[i] < 0x7f)
                name[n++] = static_cast<char>(piece[i]);
        done += count;
    }
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t'))
        --n;
    name[n] = '\0';
    return n > 0 ? 0 : -1;
}

std::uint32_t pl_resident_font_key(int row, bool unicode_keys, std::uint8_t* key)
{
    if (!unicode_keys) {
        key[0] = 0;
        key[1] = 0;
        key[2] = static_cast<std::uint8_t>(row);
        return 3;
    }
    for (int i = 0; i < pl_resident_pcl_name_chars; ++i) {
        const std::uint16_t c = resident_table[row].pcl_name[i];
        key[2 * i] = static_cast<std::uint8_t>(c);
        key[2 * i + 1] = static_cast<std::uint8_t>(c >> 8);
    }
    return pl_resident_xl_key_size;
}

// ---- Loading ----------------------------------------------------------------------------

namespace {

constexpr std::uint32_t path_max = 1023;        // longest search pattern
constexpr std::uint32_t file_name_max = 1024;   // longest enumerated file name

// A font that could not be built ends the whole load.
int unrecoverable(int line, const char* path)
{
    kq_throw_imp("pl_load_built_in_fonts", KQ_SOURCE_FILE, line, kq_throw_kind_throw, kq_error_invalidfont,
                 "An unrecoverable failure occurred while reading the resident font %s\n", path);
    return 0;
}

// Loads every row named `font_name` from the file `path`, open on `in`
// (closed here).  The file is read once, and each row's font is built on
// those bytes until it drops them (a copy per row cost more than the rest of
// a session's start).  false when a font could not be built.
bool load_rows(const char* path, stream* in, const char* font_name, kq_memory_t* memory, pl_dict_t* dict,
               kq_font_dir* dir, int storage, bool unicode_keys)
{
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bool in_image = false;   // the bytes lie in the program's image: nothing to free
    bool ok = true;
    for (int row = 0; ok && resident_table[row].file_name[0] != '\0'; ++row) {
        const pl_resident_font_t& r = resident_table[row];
        if (std::strcmp(r.file_name, font_name) != 0)
            continue;
        if (!data) {
            const int read = pl_tt_fontfile_bytes(in, memory, &data, &size, &in_image);
            in = nullptr;   // closed by the read
            if (read < 0) {
                unrecoverable(__LINE__, path);
                ok = false;
                break;
            }
        }
        pl_font_t* plfont = nullptr;
        const int code =
            pl_load_tt_font_from_bytes(data, size, in_image, dir, memory, kq_next_ids(memory, 1), &plfont, font_name);
        if (code < 0) {
            unrecoverable(__LINE__, path);
            ok = false;
            break;
        }
        plfont->storage = storage;
        plfont->data_are_permanent = false;
        plfont->font_type = r.font_type;
        plfont->params = r.params;
        if (plfont->params.proportional_spacing && plfont->params.pitch.cp <= 0) {
            // No source gave this row's pitch: the packed font's own space
            // width stands in (the HMI of a proportional font comes from it,
            // and a pitch of 0 would make spaces move nothing).
            kq_point w{};
            if (pl_tt_char_width(plfont, nullptr, 0x20, &w) == 0 && w.x > 0) {
                plfont->params.pitch.cp = w.x * 1000.0;
                plfont->params.pitch.per_inch_x100 = 720000.0 / plfont->params.pitch.cp;
            }
        }
        std::memcpy(plfont->character_complement, r.character_complement, sizeof r.character_complement);
        std::uint8_t key[pl_resident_xl_key_size];
        const std::uint32_t key_size = pl_resident_font_key(row, unicode_keys, key);
        if (pl_dict_put(dict, key, key_size, plfont) < 0) {
            // Not entered (memory is short): the font would be lost.
            plfont->header = nullptr;   // the file's bytes, freed below
            pl_free_font(memory, plfont, "pl_load_built_in_fonts");
            continue;
        }
        // Both interpreters drop the data until a font is selected (each loads
        // it again from the file on first use): holding every resident font
        // in memory made a PCL XL session start slower than whole text pages.
        // The bytes are shared with the file's other rows: the font lets go
        // of them without freeing them, and owns the data it reloads.
        plfont->data_are_permanent = true;
        if (pl_store_resident_font_data_in_file(path, memory, plfont) < 0)
            errprintf(memory, "%s could not store data", path);
        plfont->data_are_permanent = false;
    }
    if (!in_image)
        pl_free_tt_fontfile_buffer(memory, data);
    if (in)
        sfclose(in);
    return ok;
}

}  // namespace

int pl_load_built_in_fonts(const char* path, kq_memory_t* memory, pl_dict_t* dict, kq_font_dir* dir,
                           int storage, bool unicode_keys)
{
    if (!path)
        return 0;
    if (pl_dict_length(dict, true) > 0)
        return 1;
    const char* separator = kp_file_name_directory_separator();
    const std::size_t separator_length = std::strlen(separator);
    const char* item = path;
    for (;;) {
        const char* end = std::strchr(item, ';');
        const std::size_t item_length = end ? std::size_t(end - item) : std::strlen(item);
        if (item_length > 0) {
            // The pattern: the directory, a separator unless it ends with
            // one, and "*".
            const bool has_separator = item_length >= separator_length &&
                std::memcmp(item + item_length - separator_length, separator, separator_length) == 0;
            const std::size_t pattern_length = item_length + (has_separator ? 0 : separator_length) + 1;
            if (pattern_length > path_max) {
                errprintf(memory, "path name %.*s too long\n", int(item_length), item);
            } else {
                char pattern[path_max + 1];
                std::memcpy(pattern, item, item_length);
                std::size_t n = item_length;
                if (!has_separator) {
                    std::memcpy(pattern + n, separator, separator_length);
                    n += separator_length;
                }
                pattern[n++] = '*';
                pattern[n] = '\0';
                kq_file_enum* files = kq_enumerate_files_init(pattern, std::uint32_t(n), memory);
                char file[file_name_max + 2];
                while (files) {
                    const std::uint32_t length = kq_enumerate_files_next(files, file, file_name_max + 1);
                    if (length == ~0u)
                        break;   // the enumerator freed itself
                    if (length > file_name_max) {
                        errprintf(memory, "filename length exceeds file name storage buffer length\n");
                        continue;
                    }
                    file[length] = '\0';
                    stream* in = sfopen(file, "rb", memory);
                    if (!in) {
                        errprintf(memory, "cannot open file %s\n", file);
                        continue;
                    }
                    std::uint8_t version[4];
                    if (sfread(version, 1, 4, in) != 4) {
                        if (sferror(in))
                            errprintf(memory, "input output failure on TrueType File %s\n", file);
                        sfclose(in);
                        continue;
                    }
                    if (be32(version) != 0x00010000u) {
                        sfclose(in);
                        continue;
                    }
                    char font_name[pl_resident_file_name_size + 1];
                    if (pl_resident_font_file_name(in, font_name, sizeof font_name) < 0) {
                        errprintf(memory, "could not extract font file name from file %s\n", file);
                        sfclose(in);
                        continue;
                    }
                    if (!load_rows(file, in, font_name, memory, dict, dir, storage, unicode_keys)) {
                        kq_enumerate_files_close(files);
                        return 0;
                    }
                }
            }
        }
        if (!end)
            break;
        item = end + 1;
    }
    return 1;
}

int pl_load_simm_fonts(const char*, kq_memory_t*, pl_dict_t*, kq_font_dir*, int)
{
    return 0;
}

int pl_load_cartridge_fonts(const char*, kq_memory_t*, pl_dict_t*, kq_font_dir*, int)
{
    return 0;
}

// ---- The font-source probe --------------------------------------------------------------

namespace {

kq_memory_t* probe_memory = nullptr;

}  // namespace

int pl_resident_font_dir_probe(const char* pattern)
{
    if (!probe_memory || !pattern)
        return 0;
    const std::size_t length = std::strlen(pattern);
    if (length == 0 || length >= path_max)
        return 0;
    char full[path_max + 1];
    std::memcpy(full, pattern, length);
    full[length] = '*';
    full[length + 1] = '\0';
    kq_file_enum* files = kq_enumerate_files_init(full, std::uint32_t(length + 1), probe_memory);
    if (!files)
        return 0;
    char name[file_name_max + 2];
    const std::uint32_t n = kq_enumerate_files_next(files, name, file_name_max + 1);
    if (n == ~0u)
        return 0;
    kq_enumerate_files_close(files);
    return 1;
}

void pl_install_resident_font_probe(kq_memory_t* memory)
{
    probe_memory = memory;
    pjl_set_device_dir_probe(memory ? pl_resident_font_dir_probe : nullptr);
}

}  // namespace corvane
