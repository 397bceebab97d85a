// The compact font (CFF) writer.
#include "base/fontwrite/psf_cff.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/core/errors.h"
#include "base/font/cid_font.h"
#include "base/font/known_encodings.h"
#include "base/font/type1_cipher.h"
#include "base/fontwrite/psf_t1_to_t2.h"
#include "base/stream/stream.h"
#include "base/type1/t1_interp.h"

namespace corvane {

namespace {

// DICT operators (32 + n stands for the escaped 12 n).
enum : int {
    Notice_op = 1,
    FullName_op = 2,
    FamilyName_op = 3,
    FontBBox_op = 5,
    BlueValues_op = 6,
    OtherBlues_op = 7,
    FamilyBlues_op = 8,
    FamilyOtherBlues_op = 9,
    StdHW_op = 10,
    StdVW_op = 11,
    UniqueID_op = 13,
    XUID_op = 14,
    charset_op = 15,
    Encoding_op = 16,
    CharStrings_op = 17,
    Private_op = 18,
    Subrs_op = 19,
    defaultWidthX_op = 20,
    nominalWidthX_op = 21,
    Copyright_op = 32 + 0,
    isFixedPitch_op = 32 + 1,
    ItalicAngle_op = 32 + 2,
    UnderlinePosition_op = 32 + 3,
    UnderlineThickness_op = 32 + 4,
    PaintType_op = 32 + 5,
    CharstringType_op = 32 + 6,
    FontMatrix_op = 32 + 7,
    StrokeWidth_op = 32 + 8,
    BlueScale_op = 32 + 9,
    BlueFuzz_op = 32 + 11,
    StemSnapH_op = 32 + 12,
    StemSnapV_op = 32 + 13,
    lenIV_op = 32 + 16,
    ROS_op = 32 + 30,
    CIDCount_op = 32 + 34,
    FDArray_op = 32 + 36,
    FDSelect_op = 32 + 37,
    FontName_op = 32 + 38,
};

// The sum of the standard names entered by the loop in cff_fill_standard_strings (379, numbers 0
// to 378) and the twelve extra strings (379 to 390). The font's own strings are numbered from
// here, so the first one has SID 391.
constexpr std::uint32_t cff_standard_string_count = 391;
// Larger than the 391 strings it holds, so slots stay empty and a lookup for a string that is not
// standard can stop at an empty slot instead of probing the whole table.
constexpr std::uint32_t cff_standard_capacity = 500;
// The standard strings past the glyph names of known encoding 10.
const char* const cff_standard_extra[] = {"001.000", "001.001", "001.002", "001.003", "Black",   "Bold",
                                          "Book",    "Light",   "Medium",  "Regular", "Roman",   "Semibold"};
// The FD of each glyph is kept and written as one byte, so 255 is the highest index that can be
// expressed. The per-FD arrays of the layout and of cff_write_FDArray are sized by this too.
constexpr int cff_max_fds = 256;
// Counting passes before the layout is given up.  Positions only shrink
// from pass to pass (the first plans with long offsets), and each pass that
// does not settle saves at least a byte of some offset, so few passes are
// needed; but each offset that drops below an encoding boundary can move the
// next one across its own, so a small font may need five or six.
constexpr int cff_max_passes = 16;
// The number of subroutines a font may answer before it is taken to have no end.
constexpr int cff_max_subrs = 65535;
// Offsets must stay DICT integers.
constexpr std::int64_t cff_max_offset = 0x7fffffff;

// The state shared by the writing functions. strm is not fixed: measuring code points it at a
// counting stream and later puts the real one back, so the same functions serve for sizing and for
// output.
struct cff_writer_state {
    int options;
    stream* strm;
    kq_font_base* pfont;
    psf_glyph_data_proc glyph_data;
    // Bytes per offset in the INDEX being written. cff_put_Index_header sets it and put_offset
    // reads it, so no other INDEX may be started between a header and the last of its offsets.
    int offset_size;
    // The stream position of the font's first byte. Offsets are counted from here, so the font may
    // be appended to a stream that already holds data.
    std::int64_t start_pos;
    // Lower left and upper right corners; four zeros mean that no box was given and the operator
    // is left out.
    int FontBBox[4];
    // Searched but not added to while a font is written. The CID writer gives it no capacity, so
    // there every string goes into the font's own table.
    cff_string_table std_strings;
    cff_string_table strings;
    bool counting;   // a sizing pass: charstring data is not produced
};

// ---- Bytes, numbers and operators ------------------------------------------------------------

void put_card16(cff_writer_state* pcw, std::uint32_t v) {
    sputc(pcw->strm, static_cast<std::uint8_t>(v >> 8));
    sputc(pcw->strm, static_cast<std::uint8_t>(v));
}

// Writes the high byte first, in as many bytes as the current INDEX header chose. With offset_size
// 2, offset 300 becomes 1, 44.
void put_offset(cff_writer_state* pcw, std::uint32_t offset) {
    for (int i = pcw->offset_size - 1; i >= 0; --i) sputc(pcw->strm, static_cast<std::uint8_t>(offset >> (i * 8)));
}

// The size test lets empty strings through with a null data pointer. The count from sputs is
// dropped; write failures are picked up later from the stream's status by check_ioerror.
void put_bytes(stream* s, const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t ignore;
    if (size > 0) sputs(s, data, size, &ignore);
}

// The fewest bytes, one to four, that hold the offset: 255 gives 1, 256 gives 2, 65536 gives 3.
// The loop stops at 4 before a shift by 32, which would be undefined for a 32-bit value.
int offset_size(std::uint32_t offset) {
    int size = 1;
    while (size < 4 && (offset >> (8 * size)) != 0) ++size;
    return size;
}

std::int64_t cff_pos(const cff_writer_state* pcw) { return stell(pcw->strm) - pcw->start_pos; }

// Turns a failed stream into an error code. The small put functions return nothing, so the passes
// and the charstring loop poll this instead.
int check_ioerror(const cff_writer_state* pcw) {
    return pcw->strm->end_status == status_error ? kq_error_ioerror : 0;
}

void cff_put_int_value(cff_writer_state* pcw, std::int32_t v, int op) {
    cff_put_int(pcw->strm, v);
    cff_put_op(pcw->strm, op);
}

void cff_put_int_if_ne(cff_writer_state* pcw, std::int32_t v, std::int32_t v_default, int op) {
    if (v != v_default) cff_put_int_value(pcw, v, op);
}

void cff_put_bool_value(cff_writer_state* pcw, bool v, int op) { cff_put_int_value(pcw, v ? 1 : 0, op); }

void cff_put_real_value(cff_writer_state* pcw, double v, int op) {
    cff_put_real(pcw->strm, v);
    cff_put_op(pcw->strm, op);
}

// Both sides are narrowed to float because font values are stored as floats. A BlueScale of
// 0.039625 held as a float differs from the double constant, and a comparison of doubles would
// write the default needlessly.
void cff_put_real_if_ne(cff_writer_state* pcw, double v, double v_default, int op) {
    if (static_cast<float>(v) != static_cast<float>(v_default)) cff_put_real_value(pcw, v, op);
}

// Each number is written as its difference from the one before, the first as its difference from
// 0. Values -15, 0, 700, 715 go out as -15, 15, 700, 15. An empty array writes neither operands
// nor operator.
void cff_put_real_deltarray(cff_writer_state* pcw, const float* values, int count, int op) {
    if (count <= 0) return;
    double prev = 0;
    for (int i = 0; i < count; ++i) {
        cff_put_real(pcw->strm, values[i] - prev);
        prev = values[i];
    }
    cff_put_op(pcw->strm, op);
}

// ---- Strings ------------------------------------------------------------------------------------

// The SID of a text: its standard index when it is a standard string, else
// 391 + its index among the font's strings (entered when new).
int cff_string_sid(cff_writer_state* pcw, const std::uint8_t* data, std::uint32_t size, std::uint32_t* psid) {
    std::uint32_t index;
    // Looked up without entering, so a string that is not standard leaves this table unchanged and
    // falls through to the font's own.
    int code = cff_string_index(&pcw->std_strings, data, size, false, &index);
    if (code == 0) {
        *psid = index;
        return 0;
    }
    // Entering an existing string returns its old index, so writing a DICT several times gives the
    // same SIDs each time. A new string added after the String INDEX has been written would not be
    // in the output; the writers therefore enter all strings before the first pass.
    code = cff_string_index(&pcw->strings, data, size, true, &index);
    if (code < 0) return code;
    *psid = cff_standard_string_count + index;
    return 0;
}

int cff_put_string(cff_writer_state* pcw, const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t sid;
    const int code = cff_string_sid(pcw, data, size, &sid);
    if (code < 0) return code;
    cff_put_int(pcw->strm, static_cast<std::int32_t>(sid));
    return 0;
}

int cff_put_string_value(cff_writer_state* pcw, const std::uint8_t* data, std::uint32_t size, int op) {
    const int code = cff_put_string(pcw, data, size);
    if (code < 0) return code;
    cff_put_op(pcw->strm, op);
    return 0;
}

// Resolves a glyph to its name and the name to a SID. The string table keeps the name's pointer
// and makes no copy, so the name must stay in place until the font is written.
int cff_glyph_sid(cff_writer_state* pcw, kq_glyph glyph, std::uint32_t* psid) {
    kq_const_string_name name{nullptr, 0};
    const int code = pcw->pfont->procs.glyph_name(pcw->pfont, glyph, &name);
    if (code < 0) return code;
    return cff_string_sid(pcw, name.data, name.size, psid);
}

// ---- INDEX ---------------------------------------------------------------------------------------

void cff_put_Index_header(cff_writer_state* pcw, std::uint32_t count, std::uint32_t total) {
    put_card16(pcw, count);
    // An empty INDEX is just the two count bytes, with no offset size, offsets or data.
    if (count == 0) return;
    // INDEX offsets start at 1, so the last one is total + 1 and decides the width of them all. A
    // total of 254 fits one byte each, a total of 255 needs two because the final offset is 256.
    pcw->offset_size = offset_size(total + 1);
    sputc(pcw->strm, static_cast<std::uint8_t>(pcw->offset_size));
    put_offset(pcw, 1);
}

void cff_put_Index(cff_writer_state* pcw, const cff_string_table* pcst) {
    cff_put_Index_header(pcw, pcst->count, pcst->total);
    std::uint32_t offset = 1;
    // The header has written the starting offset 1; this adds the end of each item. Sizes 3, 0, 5
    // give the offsets 1, 4, 4, 9, the repeated 4 marking the empty item.
    for (std::uint32_t i = 0; i < pcst->count; ++i) put_offset(pcw, offset += pcst->items[i].size);
    for (std::uint32_t i = 0; i < pcst->count; ++i) put_bytes(pcw->strm, pcst->items[i].data, pcst->items[i].size);
}

// An INDEX of one item.
void cff_put_Index_one(cff_writer_state* pcw, const std::uint8_t* data, std::uint32_t size) {
    cff_put_Index_header(pcw, 1, size);
    put_offset(pcw, size + 1);
    put_bytes(pcw->strm, data, size);
}

// The last byte is an offset size picked from the planned end of the font. The header takes four
// bytes either way, so this choice does not move anything behind it.
void cff_write_header(cff_writer_state* pcw, std::int64_t end_offset) {
    const std::uint8_t header[4] = {1, 0, 4, static_cast<std::uint8_t>(end_offset < 0x8000 ? 2 : 3)};
    put_bytes(pcw->strm, header, 4);
}

// ---- Charstrings and subroutines -----------------------------------------------------------------

bool cff_convert_charstrings(const cff_writer_state* pcw, const kq_font_base* pfont) {
    // True when Type 2 output is requested and the font does not hold Type 2 charstrings already.
    // In the CID writer the answer is taken per FD font, so one font can mix converted and copied
    // charstrings.
    return (pcw->options & WRITE_TYPE2_CHARSTRINGS) && pfont->FontType != ft_encrypted2;
}

int cff_extra_lenIV(const cff_writer_state* pcw, const kq_font_type1* pfont) {
    // The number of leading bytes to remove from a stored charstring. It is 0 when the option is
    // off or lenIV is negative, and cff_put_CharString then copies the data unchanged.
    return (pcw->options & WRITE_TYPE2_NO_LENIV) && pfont->data.lenIV >= 0 ? pfont->data.lenIV : 0;
}

// The bytes a stored charstring contributes.
std::uint32_t cff_charstring_length(const cff_writer_state* pcw, const kq_font_type1* pfont, std::uint32_t size) {
    const auto extra = static_cast<std::uint32_t>(cff_extra_lenIV(pcw, pfont));
    // Must agree with what cff_put_CharString writes, since the INDEX offsets come from here and
    // the data from there. With 4 bytes to remove, a stored size of 20 gives 16 and a size of 3
    // gives 0.
    return size < extra ? 0 : size - extra;
}

void cff_put_CharString(cff_writer_state* pcw, const std::uint8_t* data, std::uint32_t size,
                        const kq_font_type1* pfont) {
    const auto extra = static_cast<std::uint32_t>(cff_extra_lenIV(pcw, pfont));
    if (size < extra) return;
    if (extra == 0) {
        put_bytes(pcw->strm, data, size);
        return;
    }
    std::uint16_t key = crypt_charstring_seed;
    std::uint8_t buf[50];
    // The leading bytes are decrypted for their effect on the key alone and their output is
    // dropped. Skipping them without this would leave the key wrong for every byte that follows.
    for (std::uint32_t i = 0; i < extra; ++i) kq_type1_decrypt_byte(data[i], &key);
    // Works through a 50-byte buffer so that the font's own data is not altered. The key carries
    // over from block to block, so the blocks must be taken in order.
    for (std::uint32_t done = extra; done < size;) {
        const std::uint32_t n = size - done < sizeof buf ? size - done : static_cast<std::uint32_t>(sizeof buf);
        kq_type1_decrypt(buf, data + done, n, &key);
        put_bytes(pcw->strm, buf, n);
        done += n;
    }
}

// A glyph's charstring as written (converted or stored); glyphs without
// data give nothing.
int cff_put_glyph(cff_writer_state* pcw, kq_glyph glyph) {
    kq_glyph_data_t gd;
    kq_glyph_data_from_null(&gd);
    kq_font* pfd = nullptr;
    // A failure here is not an error: the glyph gets an empty charstring and keeps its place in
    // the INDEX, which keeps glyph numbers in step with the charset. On success pfd is the font
    // that owns the data, for a CID font one of its FD fonts.
    if (pcw->glyph_data(pcw->pfont, glyph, &gd, &pfd) < 0) return 0;
    auto* fd = static_cast<kq_font_type1*>(pfd);
    int code = 0;
    if (cff_convert_charstrings(pcw, fd)) code = psf_convert_type1_to_type2(pcw->strm, &gd, fd);
    else cff_put_CharString(pcw, gd.bits.data, gd.bits.size, fd);
    kq_glyph_data_free(&gd, "cff_put_glyph");
    return code;
}

// The length of every glyph's charstring, into sizes[]; *ptotal their sum.
int cff_measure_glyphs(cff_writer_state* pcw, const kq_glyph* glyphs, std::uint32_t count, std::uint32_t* sizes,
                       std::uint32_t* ptotal) {
    // Runs cff_put_glyph against a stream that counts positions, so that measured and written
    // lengths come from the same code. The real stream is put back on the error path as well,
    // since the loop ends through its condition and does not return.
    stream* const saved = pcw->strm;
    stream counter;
    s_init(&counter, nullptr);
    swrite_position_only(&counter);
    pcw->strm = &counter;
    std::uint64_t total = 0;
    int code = 0;
    for (std::uint32_t i = 0; i < count && code >= 0; ++i) {
        const std::int64_t before = stell(&counter);
        code = cff_put_glyph(pcw, glyphs[i]);
        sizes[i] = static_cast<std::uint32_t>(stell(&counter) - before);
        total += sizes[i];
        // The 64-bit sum is checked after each glyph, so it cannot wrap before the limit is
        // noticed, and the narrowing to 32 bits below loses nothing on success.
        if (total >= static_cast<std::uint64_t>(cff_max_offset)) code = kq_error_rangecheck;
    }
    pcw->strm = saved;
    *ptotal = static_cast<std::uint32_t>(total);
    return code;
}

void cff_write_CharStrings_offsets(cff_writer_state* pcw, const std::uint32_t* sizes, std::uint32_t count,
                                   std::uint32_t total) {
    cff_put_Index_header(pcw, count, total);
    std::uint32_t offset = 1;
    for (std::uint32_t i = 0; i < count; ++i) put_offset(pcw, offset += sizes[i]);
}

// The CharStrings INDEX.  A sizing pass only takes the room; a real pass
// writes every charstring and checks it has its measured length.
int cff_write_CharStrings(cff_writer_state* pcw, const kq_glyph* glyphs, const std::uint32_t* sizes,
                          std::uint32_t count, std::uint32_t total) {
    cff_write_CharStrings_offsets(pcw, sizes, count, total);
    // Charstring lengths do not depend on the layout, so sizing passes only advance the position
    // by the known total. Charstrings are thus fetched and converted twice, once to measure and
    // once to write, and not again in each pass.
    if (pcw->counting) {
        static const std::uint8_t zeros[256] = {};
        for (std::uint32_t left = total; left > 0;) {
            const std::uint32_t n = left < sizeof zeros ? left : static_cast<std::uint32_t>(sizeof zeros);
            put_bytes(pcw->strm, zeros, n);
            left -= n;
        }
        return 0;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t before = stell(pcw->strm);
        int code = cff_put_glyph(pcw, glyphs[i]);
        if (code < 0 || (code = check_ioerror(pcw)) < 0) return code;
        // The offsets already written rely on the measured sizes. A glyph that now comes out
        // longer or shorter would shift every later one, so the write is given up.
        if (stell(pcw->strm) - before != sizes[i]) return kq_error_rangecheck;
    }
    return 0;
}

// Walks the font's subroutines (0, 1, ... until the font answers -15): the
// number and the total length, each entry written when `write` is set.
struct cff_subrs_size {
    // Filled by the measuring walk and then passed back to the offset and data walks, which have
    // to find the same numbers again.
    std::uint32_t count, total;
};

int cff_walk_Subrs(cff_writer_state* pcw, kq_font_type1* pfont, bool global, int what, cff_subrs_size* psize) {
    // what: 0 measure, 1 offsets, 2 data.
    std::uint32_t offset = 1;
    std::uint64_t total = 0;
    std::uint32_t count = 0;
    // A font without the procedure counts as having no subroutines. The writing modes do not get
    // here by way of cff_write_Subrs, which returns early on a count of 0.
    if (pfont->data.procs.subr_data == nullptr) {
        if (what == 0) *psize = {0, 0};
        return 0;
    }
    for (int i = 0; i < cff_max_subrs; ++i) {
        // The later walks stop at the measured count and do not ask for more, so they write
        // exactly as many entries as the INDEX header announced.
        if (what != 0 && count >= psize->count) break;
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        const int code = pfont->data.procs.subr_data(pfont, i, global, &gd);
        // This code marks the end of the subroutines, so it is tested before the general failure
        // test below. Other failures must keep their entry, because charstrings call subroutines
        // by number and closing a gap would renumber the rest.
        if (code == kq_error_rangecheck) break;
        ++count;
        if (code < 0) {   // a failing subroutine keeps its (empty) entry
            if (what == 1) put_offset(pcw, offset);
            continue;
        }
        const std::uint32_t len = cff_charstring_length(pcw, pfont, gd.bits.size);
        total += len;
        offset += len;
        if (what == 1) put_offset(pcw, offset);
        if (what == 2) cff_put_CharString(pcw, gd.bits.data, gd.bits.size, pfont);
        kq_glyph_data_free(&gd, "cff_walk_Subrs");
        if (total >= static_cast<std::uint64_t>(cff_max_offset)) return kq_error_rangecheck;
    }
    if (what == 0) *psize = {count, static_cast<std::uint32_t>(total)};
    else if (count != psize->count || total != psize->total) return kq_error_rangecheck;   // the font changed
    return 0;
}

int cff_write_Subrs(cff_writer_state* pcw, kq_font_type1* pfont, bool global, cff_subrs_size size) {
    // An INDEX has all its offsets before its data, so the subroutines are walked twice: once for
    // the offsets and once for the bytes.
    cff_put_Index_header(pcw, size.count, size.total);
    if (size.count == 0) return 0;
    const int code = cff_walk_Subrs(pcw, pfont, global, 1, &size);
    return code < 0 ? code : cff_walk_Subrs(pcw, pfont, global, 2, &size);
}

// ---- DICTs ------------------------------------------------------------------------------------------

struct cff_top_info {
    kq_font_info_t info;
    float ItalicAngle, UnderlinePosition, UnderlineThickness;
};

void cff_get_Top_info_common(kq_font_base* pbfont, bool full_info, cff_top_info* ptop) {
    *ptop = {};
    ptop->info.Flags_requested = FONT_IS_FIXED_WIDTH;
    ptop->ItalicAngle = 0;
    ptop->UnderlinePosition = -100;
    ptop->UnderlineThickness = 50;
    // The strings are requested for every font. The flags, and with them isFixedPitch, are
    // requested only for a full top-level DICT and not for the FD fonts.
    int members = FONT_INFO_COPYRIGHT | FONT_INFO_FAMILY_NAME | FONT_INFO_FULL_NAME;
    if (full_info) members |= FONT_INFO_FLAGS;
    if (pbfont->procs.font_info(pbfont, nullptr, members, &ptop->info) < 0) ptop->info.members = 0;
}

int cff_write_Top_common(cff_writer_state* pcw, kq_font_base* pbfont, bool write_FontMatrix,
                         const cff_top_info* ptop) {
    const kq_font_info_t& info = ptop->info;
    const bool reduced = (pcw->options & WRITE_TYPE2_AR3) != 0;
    int code;
    // Notice: the font record carries none.
    if ((info.members & FONT_INFO_FULL_NAME) &&
        (code = cff_put_string_value(pcw, info.FullName.data, info.FullName.size, FullName_op)) < 0)
        return code;
    if ((info.members & FONT_INFO_FAMILY_NAME) &&
        (code = cff_put_string_value(pcw, info.FamilyName.data, info.FamilyName.size, FamilyName_op)) < 0)
        return code;
    if (pcw->FontBBox[0] != 0 || pcw->FontBBox[1] != 0 || pcw->FontBBox[2] != 0 || pcw->FontBBox[3] != 0) {
        for (int v : pcw->FontBBox) cff_put_int(pcw->strm, v);
        cff_put_op(pcw->strm, FontBBox_op);
    }
    const kq_uid& uid = pbfont->UID;
    // A nonnegative id is a plain UniqueID and is written only below 2^24. A negative id is minus
    // the number of XUID elements, so -3 writes three numbers followed by the XUID operator. An id
    // of 2^24 or more writes neither.
    if (uid.id >= 0 && uid.id < (std::int64_t{1} << 24)) {
        cff_put_int_value(pcw, static_cast<std::int32_t>(uid.id), UniqueID_op);
    } else if (uid.id < 0 && uid.xvalues != nullptr) {
        for (std::int64_t i = 0; i < -uid.id; ++i) cff_put_int(pcw->strm, static_cast<std::int32_t>(uid.xvalues[i]));
        cff_put_op(pcw->strm, XUID_op);
    }
    if (!reduced) {
        if ((info.members & FONT_INFO_COPYRIGHT) &&
            (code = cff_put_string_value(pcw, info.Copyright.data, info.Copyright.size, Copyright_op)) < 0)
            return code;
        if ((info.Flags & info.Flags_returned & FONT_IS_FIXED_WIDTH) != 0) cff_put_bool_value(pcw, true, isFixedPitch_op);
        cff_put_real_if_ne(pcw, ptop->ItalicAngle, 0, ItalicAngle_op);
        cff_put_real_if_ne(pcw, ptop->UnderlinePosition, -100, UnderlinePosition_op);
        cff_put_real_if_ne(pcw, ptop->UnderlineThickness, 50, UnderlineThickness_op);
        cff_put_int_if_ne(pcw, pbfont->PaintType, 0, PaintType_op);
    }
    const kq_matrix& m = pbfont->FontMatrix;
    // The matrix is left out when it equals the default scale of 0.001 without skew or offset. The
    // CID writer passes true for its top-level DICT, so there it is written even when it is the
    // default.
    if (write_FontMatrix || m.xx != 0.001f || m.xy != 0 || m.yx != 0 || m.yy != 0.001f || m.tx != 0 || m.ty != 0) {
        for (double v : {double(m.xx), double(m.xy), double(m.yx), double(m.yy), double(m.tx), double(m.ty)})
            cff_put_real(pcw->strm, v);
        cff_put_op(pcw->strm, FontMatrix_op);
    }
    cff_put_real_if_ne(pcw, pbfont->StrokeWidth, 0, StrokeWidth_op);
    return 0;
}

// Subrs_offset counts from the first byte of this DICT, not from the start of the font, and 0
// means that the font has no local subroutines. Entries equal to their default are left out where
// a default is tested.
void cff_write_Private(cff_writer_state* pcw, std::int64_t Subrs_offset, const kq_font_type1* pfont) {
    const kq_type1_data& d = pfont->data;
    cff_put_real_deltarray(pcw, d.BlueValues.values, d.BlueValues.count, BlueValues_op);
    cff_put_real_deltarray(pcw, d.OtherBlues.values, d.OtherBlues.count, OtherBlues_op);
    cff_put_real_deltarray(pcw, d.FamilyBlues.values, d.FamilyBlues.count, FamilyBlues_op);
    cff_put_real_deltarray(pcw, d.FamilyOtherBlues.values, d.FamilyOtherBlues.count, FamilyOtherBlues_op);
    // StdHW and StdVW take a single number, so only the first array element is used, without the
    // delta coding of the arrays above.
    if (d.StdHW.count > 0) cff_put_real_value(pcw, d.StdHW.values[0], StdHW_op);
    if (d.StdVW.count > 0) cff_put_real_value(pcw, d.StdVW.values[0], StdVW_op);
    if (Subrs_offset != 0) cff_put_int_value(pcw, static_cast<std::int32_t>(Subrs_offset), Subrs_op);
    // The width defaults belong to charstrings that are already Type 2. They are stored in fixed
    // point and converted for the DICT.
    if (pfont->FontType == ft_encrypted2) {
        if (d.defaultWidthX != 0) cff_put_real_value(pcw, fixed2double(d.defaultWidthX), defaultWidthX_op);
        if (d.nominalWidthX != 0) cff_put_real_value(pcw, fixed2double(d.nominalWidthX), nominalWidthX_op);
        // initialRandomSeed: the font record carries none.
    }
    cff_put_real_if_ne(pcw, d.BlueScale, 0.039625, BlueScale_op);
    // BlueShift: the font record carries none (its default 7).
    cff_put_int_if_ne(pcw, d.BlueFuzz, 1, BlueFuzz_op);
    cff_put_real_deltarray(pcw, d.StemSnapH.values, d.StemSnapH.count, StemSnapH_op);
    cff_put_real_deltarray(pcw, d.StemSnapV.values, d.StemSnapV.count, StemSnapV_op);
    // ForceBold: none in the record.
    if (!(pcw->options & WRITE_TYPE2_NO_LENIV) && d.lenIV != -1) cff_put_int_value(pcw, d.lenIV, lenIV_op);
    // LanguageGroup and ExpansionFactor: none in the record.
}

// A DICT measured: written into a counting stream in place of the output.
template <class Write>
int cff_dict_size(cff_writer_state* pcw, Write write, std::uint32_t* psize) {
    // The stream is swapped, write() runs for its length, and the stream is restored whatever the
    // result. Strings that write() enters stay entered, and both public writers use this to fill
    // the string table before the first pass.
    stream* const saved = pcw->strm;
    stream counter;
    s_init(&counter, nullptr);
    swrite_position_only(&counter);
    pcw->strm = &counter;
    const int code = write();
    pcw->strm = saved;
    *psize = static_cast<std::uint32_t>(stell(&counter));
    return code;
}

// Writes a DICT as the only item of an INDEX.
template <class Write>
int cff_put_dict_Index(cff_writer_state* pcw, Write write) {
    std::uint32_t size;
    // The INDEX header needs the size before the data, so write() runs twice and must produce the
    // same bytes both times. It does, because the layout it reads is fixed and a string entered in
    // the first run is found again in the second.
    int code = cff_dict_size(pcw, write, &size);
    if (code < 0) return code;
    cff_put_Index_header(pcw, 1, size);
    put_offset(pcw, size + 1);
    return write();
}

// ---- Type 2 fonts -------------------------------------------------------------------------------

struct cff_type2_layout {
    // Positions from the start of the font, apart from Private_size, which is a length. Equality
    // of two of these is the test for a finished layout, so a new field must be set by the pass or
    // keep its planned value.
    std::int64_t Encoding, charset, CharStrings, Private, Private_size, end;
    bool operator==(const cff_type2_layout&) const = default;
};

struct cff_type2_font {
    kq_font_type1* pfont;
    // The position in this list is the glyph number in the output. CharStrings, charset and
    // Encoding all follow it, so it must not change once the sizes are measured.
    const kq_glyph* glyphs;         // notdef, encoded glyphs, the others
    std::uint32_t count;
    const std::uint32_t* sizes;     // charstring lengths
    std::uint32_t cs_total;
    const kq_glyph* encoded;        // sorted
    int num_encoded;
    // Counts codes, while num_encoded counts distinct glyphs. A glyph reached from codes 65 and
    // 193 adds 2 here and 1 there; the difference becomes Encoding supplements.
    int num_encoded_chars;
    kq_glyph notdef;
    const std::uint8_t* name;
    std::uint32_t name_size;
    cff_top_info top;
    cff_subrs_size gsubrs, subrs;
    bool converted;
};

// A code's glyph, unless it has none or the .notdef (the caller keeps only
// the glyphs of the font or subset).
kq_glyph cff_encoded_glyph(const cff_type2_font& f, int code) {
    kq_font_type1* pfont = f.pfont;
    // The .notdef is treated as no glyph, since codes that are absent from the Encoding lead to it
    // anyway and its place at the head of the list is fixed.
    const kq_glyph glyph = pfont->procs.encode_char(pfont, static_cast<kq_char>(code), GLYPH_SPACE_NAME);
    return glyph == f.notdef ? kq_no_glyph : glyph;
}

int cff_write_Top_font(cff_writer_state* pcw, const cff_type2_font& f, const cff_type2_layout& at) {
    int code = cff_write_Top_common(pcw, f.pfont, false, &f.top);
    if (code < 0) return code;
    // The Private operator takes two operands, the size first and then the offset; the size goes
    // out without an operator of its own.
    cff_put_int(pcw->strm, static_cast<std::int32_t>(at.Private_size));
    cff_put_int_value(pcw, static_cast<std::int32_t>(at.Private), Private_op);
    cff_put_int_value(pcw, static_cast<std::int32_t>(at.CharStrings), CharStrings_op);
    if (at.charset != 0) cff_put_int_value(pcw, static_cast<std::int32_t>(at.charset), charset_op);
    if (at.Encoding != 0) cff_put_int_value(pcw, static_cast<std::int32_t>(at.Encoding), Encoding_op);
    // The operator is written for Type 1 charstrings only, since 2 is its default. Converted fonts
    // and fonts that were Type 2 to begin with both count as 2.
    const int type = f.converted || f.pfont->FontType == ft_encrypted2 ? 2 : 1;
    cff_put_int_if_ne(pcw, type, 2, CharstringType_op);
    return 0;
}

int cff_write_Encoding(cff_writer_state* pcw, const cff_type2_font& f) {
    // The count is stored in one byte, so at most 255 glyphs get a direct code. With 256 encoded
    // glyphs the last one is covered by a supplement.
    const int num_codes = f.num_encoded < 255 ? f.num_encoded : 255;
    const int num_supplements = f.num_encoded_chars - num_codes;
    // Each of the first glyphs takes its lowest code; the rest are supplements.
    std::uint8_t codes[256];
    bool taken[256] = {};
    std::uint8_t sup_codes[256];
    kq_glyph sup_glyphs[256];
    int nsup = 0;
    for (int ch = 0; ch < 256; ++ch) {
        const kq_glyph glyph = cff_encoded_glyph(f, ch);
        if (glyph == kq_no_glyph) continue;
        // The encoded glyphs follow the .notdef, sorted.
        const int j = psf_sorted_glyphs_index_of(f.glyphs + 1, f.num_encoded, glyph);
        if (j < 0) continue;   // not a glyph of the font or subset
        // Codes run upwards, so a glyph's lowest code claims its entry and later codes for it
        // become supplements. The entry number j stands for glyph j + 1 in the output, which is
        // why the encoded glyphs have to follow the .notdef directly and in sorted order.
        if (j < num_codes && !taken[j]) {
            taken[j] = true;
            codes[j] = static_cast<std::uint8_t>(ch);
        } else if (nsup < 256) {
            sup_codes[nsup] = static_cast<std::uint8_t>(ch);
            sup_glyphs[nsup++] = glyph;
        }
    }
    if (nsup != num_supplements) return kq_error_rangecheck;   // the encoding changed under us
    // The high bit of the format byte announces the supplements that follow the code array; format
    // 0 is a plain list of codes.
    sputc(pcw->strm, num_supplements > 0 ? 0x80 : 0);
    sputc(pcw->strm, static_cast<std::uint8_t>(num_codes));
    for (int j = 0; j < num_codes; ++j) sputc(pcw->strm, codes[j]);
    if (num_supplements > 0) {
        sputc(pcw->strm, static_cast<std::uint8_t>(num_supplements));
        for (int i = 0; i < nsup; ++i) {
            std::uint32_t sid;
            // A supplement names its glyph by SID and not by glyph number, so the glyph names must
            // already be in the string table.
            const int code = cff_glyph_sid(pcw, sup_glyphs[i], &sid);
            if (code < 0) return code;
            sputc(pcw->strm, sup_codes[i]);
            put_card16(pcw, sid);
        }
    }
    return 0;
}

int cff_write_charset(cff_writer_state* pcw, const kq_glyph* glyphs, std::uint32_t count) {
    // Format 0: one SID for each glyph in list order. Glyph 0 is left out because it is .notdef by
    // definition.
    sputc(pcw->strm, 0);
    for (std::uint32_t i = 1; i < count; ++i) {
        std::uint32_t sid;
        const int code = cff_glyph_sid(pcw, glyphs[i], &sid);
        if (code < 0) return code;
        put_card16(pcw, sid);
    }
    return 0;
}

// One pass: the whole font at the planned offsets; *pat gets where every
// section went.
int cff_type2_pass(cff_writer_state* pcw, const cff_type2_font& f, const cff_type2_layout& plan,
                   cff_type2_layout* pat) {
    // Taken afresh in each pass, as the counting streams and the real stream start at different
    // positions.
    pcw->start_pos = stell(pcw->strm);
    cff_write_header(pcw, plan.end);
    cff_put_Index_one(pcw, f.name, f.name_size);
    // The Top DICT comes before the sections it points to, so it can only be written with planned
    // offsets. Its length depends on how many bytes those offsets need, which moves everything
    // after it and is the reason for repeating the pass.
    int code = cff_put_dict_Index(pcw, [&] { return cff_write_Top_font(pcw, f, plan); });
    if (code < 0) return code;
    cff_put_Index(pcw, &pcw->strings);
    if ((code = cff_write_Subrs(pcw, f.pfont, true, f.gsubrs)) < 0) return code;
    pat->Encoding = cff_pos(pcw);
    if ((code = cff_write_Encoding(pcw, f)) < 0) return code;
    pat->charset = cff_pos(pcw);
    if ((code = cff_write_charset(pcw, f.glyphs, f.count)) < 0) return code;
    pat->CharStrings = cff_pos(pcw);
    if ((code = cff_write_CharStrings(pcw, f.glyphs, f.sizes, f.count, f.cs_total)) < 0) return code;
    pat->Private = cff_pos(pcw);
    // The local subroutines follow the Private DICT directly, so their offset from its start is
    // the DICT's own size. That size includes the operand being written, so it too comes from the
    // plan and settles over the passes.
    cff_write_Private(pcw, f.subrs.count > 0 ? plan.Private_size : 0, f.pfont);
    pat->Private_size = cff_pos(pcw) - pat->Private;
    if (f.subrs.count > 0) {
        if ((code = cff_write_Subrs(pcw, f.pfont, false, f.subrs)) < 0) return code;
    } else if (f.converted) {
        // For a converted font the subroutine walks are skipped, so its counts are 0. It gets an
        // empty INDEX here, and no Subrs operator is written for it.
        cff_put_Index_header(pcw, 0, 0);
    }
    pat->end = cff_pos(pcw);
    // Positions are written as 32-bit DICT integers, so a font that ends beyond the limit is
    // refused rather than given truncated offsets.
    if (pat->end > cff_max_offset) return kq_error_rangecheck;
    return check_ioerror(pcw);
}

// The layout passes and the real one.
template <class Layout, class Pass>
int cff_write_passes(cff_writer_state* pcw, stream* s, Layout plan, Pass pass) {
    // Each round writes the font into a counter at the planned offsets and takes the positions it
    // finds as the next plan. An offset planned as 0x7fffff takes five bytes; found at 900 it
    // takes two, which pulls the sections behind it forward by three. The plan is settled once a
    // round finds what it assumed.
    bool settled = false;
    for (int i = 0; i < cff_max_passes && !settled; ++i) {
        stream counter;
        s_init(&counter, nullptr);
        swrite_position_only(&counter);
        pcw->strm = &counter;
        pcw->counting = true;
        // Starting from the plan means that fields which the pass does not set, such as the
        // entries of unused FDs, compare equal and do not hold up the settling.
        Layout at = plan;
        const int code = pass(plan, &at);
        if (code < 0) return code;
        settled = at == plan;
        plan = at;
    }
    if (!settled) return kq_error_rangecheck;
    // Nothing reaches the caller's stream before the layout has settled. An error from here on
    // leaves a partly written font in it.
    pcw->strm = s;
    pcw->counting = false;
    Layout at = plan;
    const int code = pass(plan, &at);
    if (code < 0) return code;
    // The real pass writes true charstrings where the counting passes only took room. If a section
    // lands elsewhere than planned, the offsets already written are wrong and the result is
    // refused.
    return at == plan ? 0 : kq_error_rangecheck;
}

void cff_fill_standard_strings(cff_string_table* pcst) {
    // The bound leaves the last twelve numbers for the extra strings. Indexes are handed out in
    // order of entry, so running this loop first, in ascending order, is what lets a table index
    // serve as a standard SID.
    for (std::uint32_t sid = 0; sid + std::size(cff_standard_extra) < cff_standard_string_count; ++sid) {
        const kq_glyph g = kq_c_known_encode(sid, ENCODING_INDEX_CFFSTRINGS);
        kq_const_string_name str{nullptr, 0};
        std::uint32_t ignore;
        if (g == kq_no_glyph || kq_c_glyph_name(g, &str) < 0) str = {nullptr, 0};
        cff_string_index(pcst, str.data, str.size, true, &ignore);
    }
    for (const char* extra : cff_standard_extra) {
        std::uint32_t ignore;
        cff_string_index(pcst, reinterpret_cast<const std::uint8_t*>(extra),
                         static_cast<std::uint32_t>(std::strlen(extra)), true, &ignore);
    }
}

kq_const_string cff_font_name(const kq_font* pfont, const kq_const_string* alt_font_name) {
    if (alt_font_name != nullptr) return *alt_font_name;
    // Bound by reference so that the returned pointer leads into the font record and not to a
    // local copy. The FD names go into the string table by pointer and have to outlive this call.
    const kq_font_name& n = pfont->font_name.size > 0 ? pfont->font_name : pfont->key_name;
    std::uint32_t size = n.size;
    if (size > sizeof n.chars - 1) size = sizeof n.chars - 1;
    return {n.chars, size};
}

// ---- CID fonts ------------------------------------------------------------------------------------

int cid0_glyph_data(kq_font* font, kq_glyph glyph, kq_glyph_data_t* pgd, kq_font** ppfont) {
    auto* pfont = static_cast<kq_font_cid0*>(font);
    int fidx = 0;
    const int code = pfont->cidata.glyph_data(pfont, glyph, pgd, &fidx);
    if (code < 0) return code;
    // An FD index outside the array would select no font. The data has been fetched by then, so it
    // is released before the error is returned; cff_put_glyph then writes such a glyph as empty.
    if (fidx < 0 || static_cast<std::uint32_t>(fidx) >= pfont->cidata.FDArray_size ||
        pfont->cidata.FDArray[fidx] == nullptr) {
        kq_glyph_data_free(pgd, "cid0_glyph_data");
        return kq_error_invalidfont;
    }
    *ppfont = pfont->cidata.FDArray[fidx];
    return 0;
}

struct cff_cid_layout {
    std::int64_t charset, FDSelect, CharStrings, FDArray, end;
    // Per-FD positions and sizes, used up to the number of FDs. The rest must hold equal values in
    // both layouts, because the comparison covers the full arrays; the writer clears them once and
    // each pass starts from a copy.
    std::int64_t Private[cff_max_fds], Private_size[cff_max_fds], Subrs[cff_max_fds];
    bool operator==(const cff_cid_layout&) const = default;
};

struct cff_cid_font {
    kq_font_cid0* pfont;
    const kq_glyph* glyphs;
    std::uint32_t count;
    const std::uint32_t* sizes;
    std::uint32_t cs_total;
    const std::uint8_t* fds;    // FD of every glyph
    int fdselect_format;
    std::uint32_t num_fds;
    const std::uint8_t* name;
    std::uint32_t name_size;
    cff_top_info top;
    cff_subrs_size gsubrs;
    cff_subrs_size* subrs;      // per FD
};

int cff_write_ROS(cff_writer_state* pcw, const kq_cid_system_info_t* pcidsi) {
    int code = cff_put_string(pcw, pcidsi->Registry.data, pcidsi->Registry.size);
    if (code < 0) return code;
    // Registry and Ordering go out as SIDs and Supplement as a number, all three before the one
    // operator.
    if ((code = cff_put_string(pcw, pcidsi->Ordering.data, pcidsi->Ordering.size)) < 0) return code;
    cff_put_int_value(pcw, pcidsi->Supplement, ROS_op);
    return 0;
}

int cff_write_Top_cidfont(cff_writer_state* pcw, const cff_cid_font& f, const cff_cid_layout& at) {
    // ROS has to be the first operator in the Top DICT, as it is what marks the font as CID-keyed.
    // Nothing may be written ahead of it.
    int code = cff_write_ROS(pcw, &f.pfont->cidata.CIDSystemInfo);
    if (code < 0) return code;
    if ((code = cff_write_Top_common(pcw, f.pfont, true, &f.top)) < 0) return code;
    if (at.charset != 0) cff_put_int_value(pcw, static_cast<std::int32_t>(at.charset), charset_op);
    cff_put_int_value(pcw, static_cast<std::int32_t>(at.CharStrings), CharStrings_op);
    cff_put_int_if_ne(pcw, f.pfont->cidata.CIDCount, 8720, CIDCount_op);
    cff_put_int_value(pcw, static_cast<std::int32_t>(at.FDArray), FDArray_op);
    cff_put_int_value(pcw, static_cast<std::int32_t>(at.FDSelect), FDSelect_op);
    return 0;
}

// The DICT of one FD font: the common entries, then its Private size and offset, then its name. It
// is written at least twice per pass, for its size and for its bytes, with the information read
// from the font each time.
int cff_write_Top_fdarray(cff_writer_state* pcw, kq_font_type1* fd, std::int64_t Private_offset,
                          std::int64_t Private_size) {
    cff_top_info top;
    cff_get_Top_info_common(fd, false, &top);
    int code = cff_write_Top_common(pcw, fd, false, &top);
    if (code < 0) return code;
    cff_put_int(pcw->strm, static_cast<std::int32_t>(Private_size));
    cff_put_int_value(pcw, static_cast<std::int32_t>(Private_offset), Private_op);
    const kq_const_string name = cff_font_name(fd, nullptr);
    if (name.size > 0) return cff_put_string_value(pcw, name.data, name.size, FontName_op);
    return 0;
}

int cff_write_FDArray(cff_writer_state* pcw, const cff_cid_font& f, const cff_cid_layout& at) {
    // All sizes are collected before the INDEX header, because the header needs their total. Both
    // loops read the planned Private positions, as the Private DICTs come after this array in the
    // font.
    std::uint32_t sizes[cff_max_fds];
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < f.num_fds; ++i) {
        kq_font_type1* fd = f.pfont->cidata.FDArray[i];
        const int code = cff_dict_size(
            pcw, [&] { return cff_write_Top_fdarray(pcw, fd, at.Private[i], at.Private_size[i]); }, &sizes[i]);
        if (code < 0) return code;
        total += sizes[i];
    }
    cff_put_Index_header(pcw, f.num_fds, total);
    std::uint32_t offset = 1;
    for (std::uint32_t i = 0; i < f.num_fds; ++i) put_offset(pcw, offset += sizes[i]);
    for (std::uint32_t i = 0; i < f.num_fds; ++i) {
        const int code = cff_write_Top_fdarray(pcw, f.pfont->cidata.FDArray[i], at.Private[i], at.Private_size[i]);
        if (code < 0) return code;
    }
    return 0;
}

void cff_write_cidset(cff_writer_state* pcw, const kq_glyph* glyphs, std::uint32_t count) {
    sputc(pcw->strm, 0);
    // CIDs are written as plain numbers, not SIDs: the glyph value minus the first CID glyph.
    // Entry 0 is skipped, since the writer has made sure that it is CID 0.
    for (std::uint32_t i = 1; i < count; ++i) put_card16(pcw, static_cast<std::uint32_t>(glyphs[i] - kq_min_cid_glyph));
}

// Runs of equal FD indexes.
std::uint32_t cff_fd_runs(const std::uint8_t* fds, std::uint32_t count) {
    // FDs 0, 0, 1, 1, 0 give three runs. An FD that comes back later starts a new run, so the
    // count can exceed the number of FDs.
    std::uint32_t runs = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i == 0 || fds[i] != fds[i - 1]) ++runs;
    }
    return runs;
}

void cff_write_FDSelect(cff_writer_state* pcw, const cff_cid_font& f) {
    sputc(pcw->strm, static_cast<std::uint8_t>(f.fdselect_format));
    if (f.fdselect_format == 0) {
        put_bytes(pcw->strm, f.fds, f.count);
        return;
    }
    // Format 3 stores the first glyph and the FD of each run, then the glyph count as the end of
    // the last run. FDs 0, 0, 1, 1, 0 give three runs: glyph 0 FD 0, glyph 2 FD 1, glyph 4 FD 0,
    // and the closing 5.
    put_card16(pcw, cff_fd_runs(f.fds, f.count));
    for (std::uint32_t i = 0; i < f.count; ++i) {
        if (i > 0 && f.fds[i] == f.fds[i - 1]) continue;
        put_card16(pcw, i);
        sputc(pcw->strm, f.fds[i]);
    }
    put_card16(pcw, f.count);
}

int cff_cid_pass(cff_writer_state* pcw, const cff_cid_font& f, const cff_cid_layout& plan, cff_cid_layout* pat) {
    pcw->start_pos = stell(pcw->strm);
    cff_write_header(pcw, plan.end);
    cff_put_Index_one(pcw, f.name, f.name_size);
    int code = cff_put_dict_Index(pcw, [&] { return cff_write_Top_cidfont(pcw, f, plan); });
    if (code < 0) return code;
    cff_put_Index(pcw, &pcw->strings);
    // A CFF font has one global subroutine INDEX for all its FDs, and it is taken from FD 0. The
    // count was measured on the same FD.
    if ((code = cff_write_Subrs(pcw, f.pfont->cidata.FDArray[0], true, f.gsubrs)) < 0) return code;
    pat->charset = cff_pos(pcw);
    cff_write_cidset(pcw, f.glyphs, f.count);
    pat->FDSelect = cff_pos(pcw);
    cff_write_FDSelect(pcw, f);
    pat->CharStrings = cff_pos(pcw);
    if ((code = cff_write_CharStrings(pcw, f.glyphs, f.sizes, f.count, f.cs_total)) < 0) return code;
    pat->FDArray = cff_pos(pcw);
    if ((code = cff_write_FDArray(pcw, f, plan)) < 0) return code;
    // All Private DICTs are written first and all subroutines after them. The distance between the
    // two therefore depends on the other FDs and is planned separately, unlike in the single-font
    // layout, where the size of the DICT is enough.
    for (std::uint32_t i = 0; i < f.num_fds; ++i) {
        pat->Private[i] = cff_pos(pcw);
        const std::int64_t subrs = f.subrs[i].count > 0 ? plan.Subrs[i] - plan.Private[i] : 0;
        cff_write_Private(pcw, subrs, f.pfont->cidata.FDArray[i]);
        pat->Private_size[i] = cff_pos(pcw) - pat->Private[i];
    }
    for (std::uint32_t i = 0; i < f.num_fds; ++i) {
        kq_font_type1* fd = f.pfont->cidata.FDArray[i];
        // Recorded even when nothing is written for this FD, so that the field settles like the
        // others; the Subrs operator is written only for an FD with a count above 0.
        pat->Subrs[i] = cff_pos(pcw);
        if (cff_convert_charstrings(pcw, fd)) {
            cff_put_Index_header(pcw, 0, 0);
        } else if (f.subrs[i].count > 0 && (code = cff_write_Subrs(pcw, fd, false, f.subrs[i])) < 0) {
            return code;
        }
    }
    pat->end = cff_pos(pcw);
    if (pat->end > cff_max_offset) return kq_error_rangecheck;
    return check_ioerror(pcw);
}

}  // namespace

// ---- Public pieces -----------------------------------------------------------------------------------

void cff_string_table_init(cff_string_table* pcst, cff_string_item* items, std::uint32_t capacity) {
    // The caller owns the array and must keep it until the table is no longer used. Each element
    // does two jobs: data and size belong to string number i, while index1 belongs to hash slot i
    // and points to some string. The two are unrelated.
    pcst->items = items;
    pcst->count = 0;
    pcst->capacity = capacity;
    pcst->total = 0;
    // The probe step must have no common factor with the capacity, or probing would visit only
    // some of the slots. For 500 the step 17 serves as it is; for 34, which shares the factor 17,
    // the next candidate is 35 % 34 = 1.
    std::uint32_t reprobe = 17;
    const auto gcd = [](std::uint32_t a, std::uint32_t b) {
        while (b != 0) {
            const std::uint32_t t = a % b;
            a = b;
            b = t;
        }
        return a;
    };
    while (capacity > 1 && reprobe != 1 && gcd(capacity, reprobe) != 1) reprobe = (2 * reprobe + 1) % capacity;
    pcst->reprobe = reprobe;
    for (std::uint32_t i = 0; i < capacity; ++i) items[i] = {nullptr, 0, 0};
}

int cff_string_index(cff_string_table* pcst, const std::uint8_t* data, std::uint32_t size, bool enter,
                     std::uint32_t* pindex) {
    const std::uint32_t n = pcst->capacity;
    // A table without capacity answers every search with "not found". The CID writer relies on
    // this to switch off the standard strings, and it also keeps the remainder below from dividing
    // by zero.
    if (n == 0) return enter ? kq_error_limitcheck : kq_error_undefined;
    // Every byte counts: glyph names often share their first and last
    // characters and their length ("g12", "g13"; "uni0041").
    std::uint32_t hash = 2166136261u;
    for (std::uint32_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    std::uint32_t j = hash % n;
    bool empty_found = false;
    for (std::uint32_t c = 0; c < n; ++c) {
        // Slots hold the string number plus one, so that the zero left by the initialisation means
        // empty. Strings are not removed, so the first empty slot on the path proves that the
        // string is absent.
        const std::uint32_t index1 = pcst->items[j].index1;
        if (index1 == 0) {
            empty_found = true;
            break;
        }
        const cff_string_item& item = pcst->items[index1 - 1];
        // Slots are shared by different strings, so size and bytes are compared in full. For size
        // 0 the data pointer may be null and memcmp is not called.
        if (item.size == size && (size == 0 || std::memcmp(item.data, data, size) == 0)) {
            *pindex = index1 - 1;
            return 0;
        }
        j = (j + pcst->reprobe) % n;
    }
    if (!enter) return kq_error_undefined;
    // Reached only when the string is new, so a full table still finds the strings it has.
    if (!empty_found || pcst->count >= n) return kq_error_limitcheck;
    const std::uint32_t index = pcst->count++;
    // Only the pointer is stored. The bytes must stay unchanged until cff_put_Index has written
    // them, which happens in every pass.
    pcst->items[index].data = data;
    pcst->items[index].size = size;
    pcst->total += size;
    pcst->items[j].index1 = index + 1;
    *pindex = index;
    return 0;
}

// Operators from 32 up are two bytes: FontMatrix_op, 32 + 7, is written as 12, 7, while Private_op
// is the single byte 18.
void cff_put_op(stream* s, int op) {
    if (op >= 32) {
        sputc(s, 12);
        sputc(s, static_cast<std::uint8_t>(op - 32));
    } else {
        sputc(s, static_cast<std::uint8_t>(op));
    }
}

// Picks the shortest form: one byte up to 107 in magnitude, two up to 1131, three for 16 bits and
// five beyond. These steps are why a smaller offset can shorten a DICT from one layout pass to the
// next.
void cff_put_int(stream* s, std::int32_t v) {
    if (v >= -107 && v <= 107) {
        sputc(s, static_cast<std::uint8_t>(v + 139));
    } else if (v >= 108 && v <= 1131) {
        // For 500, w is 392 and the bytes are 248 and 136; a reader gets back (248 - 247) * 256 +
        // 136 + 108 = 500. The negative branch does the same from 251, so -500 gives 252 and 136.
        const int w = v - 108;
        sputc(s, static_cast<std::uint8_t>(w / 256 + 247));
        sputc(s, static_cast<std::uint8_t>(w % 256));
    } else if (v <= -108 && v >= -1131) {
        const int w = -v - 108;
        sputc(s, static_cast<std::uint8_t>(w / 256 + 251));
        sputc(s, static_cast<std::uint8_t>(w % 256));
    } else if (v >= -32768 && v <= 32767) {
        sputc(s, 28);
        sputc(s, static_cast<std::uint8_t>(v >> 8));
        sputc(s, static_cast<std::uint8_t>(v));
    } else {
        // Made unsigned so that the shifts are plain for negative values as well. 100000 is
        // written as 29, 0, 1, 134, 160.
        const auto u = static_cast<std::uint32_t>(v);
        sputc(s, 29);
        for (int shift = 24; shift >= 0; shift -= 8) sputc(s, static_cast<std::uint8_t>(u >> shift));
    }
}

void cff_put_real(stream* s, double v) {
    // Whole numbers take the shorter integer form. The range tests come first because converting a
    // double outside the 32-bit range to an integer is undefined.
    if (v >= -2147483648.0 && v <= 2147483647.0 && v == static_cast<double>(static_cast<std::int32_t>(v))) {
        cff_put_int(s, static_cast<std::int32_t>(v));
        return;
    }
    char text[40];
    // This keeps six significant digits and drops trailing zeros. The text is then turned into
    // half-bytes: digits as themselves, with the point, the exponent and the minus sign as codes
    // from 0xa up. A plus sign is dropped, as a positive exponent is already implied.
    std::snprintf(text, sizeof text, "%g", v);
    std::uint8_t nibbles[2 * sizeof text + 2];
    int n = 0;
    for (const char* p = text; *p != 0; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            nibbles[n++] = static_cast<std::uint8_t>(c - '0');
        } else if (c == '.') {
            nibbles[n++] = 0xa;
        } else if (c == 'e' || c == 'E') {
            if (p[1] == '-') {
                nibbles[n++] = 0xc;
                ++p;
            } else {
                nibbles[n++] = 0xb;
            }
        } else if (c == '-') {
            nibbles[n++] = 0xe;
        } else if (c == '+') {
            continue;
        } else {
            nibbles[n++] = 0xd;
        }
    }
    sputc(s, 30);
    // The number must end with an 0xf half-byte. 0.001 gives the five halves 0, a, 0, 0, 1, and
    // one f completes them: 30, 0a 00 1f in hexadecimal after the leading 30. 0.039625 gives eight
    // halves, so a whole ff byte is added.
    const bool even = (n & 1) == 0;
    if (!even) nibbles[n++] = 0xf;   // completes the last byte
    for (int i = 0; i < n; i += 2) sputc(s, static_cast<std::uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
    if (even) sputc(s, 0xff);
}

// ---- The Type 2 writer ---------------------------------------------------------------------------------

int psf_write_type2_font(stream* s, kq_font_type1* pfont, int options, const kq_glyph* subset_glyphs,
                         std::uint32_t subset_size, const kq_const_string* alt_font_name,
                         const kq_int_rect* FontBBox) {
    kq_memory_t* mem = pfont->memory;
    static const char cname[] = "psf_write_type2_font";

    // 1. Count the glyphs; allocate the glyph list, the charstring lengths
    // and the string items.  A subset is completed with its accent pieces
    // (two per glyph) before its duplicates go: it needs 3n + 1 places.
    psf_glyph_enumerator genum;
    psf_enumerate_list_begin(&genum, pfont, nullptr, 0, GLYPH_SPACE_NAME);
    std::uint32_t num_glyphs = 0;
    kq_glyph glyph;
    int code;
    while ((code = psf_enumerate_glyphs_next(&genum, &glyph)) != 1) {
        if (code < 0) return code;
        if (++num_glyphs > 0xffff) return kq_error_limitcheck;   // a CFF font's glyph count is a card16
    }
    std::uint32_t capacity = num_glyphs;
    if (subset_glyphs != nullptr) {
        if (subset_size > 0xffffu) return kq_error_limitcheck;
        // The bound on subset_size keeps this within 32 bits. A subset of 10 glyphs asks for 31
        // places; the larger of this and the font's glyph count is used, since the list may have
        // to hold either.
        if (3 * subset_size + 1 > capacity) capacity = 3 * subset_size + 1;
    }
    if (capacity == 0) capacity = 1;
    auto* list = static_cast<kq_glyph*>(kq_alloc_byte_array(mem, capacity, sizeof(kq_glyph), cname));
    auto* sizes = static_cast<std::uint32_t*>(kq_alloc_byte_array(mem, capacity, sizeof(std::uint32_t), cname));
    // One array serves two tables: the first cff_standard_capacity items for the standard strings,
    // the rest for the font's own. The latter need one place for each glyph name and a few for the
    // Top DICT strings, which the 40 covers.
    const std::uint32_t num_items = num_glyphs + 40 + cff_standard_capacity;
    auto* items = static_cast<cff_string_item*>(kq_alloc_byte_array(mem, num_items, sizeof(cff_string_item), cname));
    // The exit for all paths after the allocations; it skips blocks that could not be allocated. A
    // plain return below this point would leak the three arrays.
    const auto finish = [&](int result) {
        if (list != nullptr) kq_free_object(mem, list, cname);
        if (sizes != nullptr) kq_free_object(mem, sizes, cname);
        if (items != nullptr) kq_free_object(mem, items, cname);
        return result;
    };
    if (list == nullptr || sizes == nullptr || items == nullptr) return finish(kq_error_vmerror);

    // 2. The outline glyphs; the .notdef is required.
    psf_outline_glyphs_t glyphs{};
    glyphs.subset_data = list;
    glyphs.subset_capacity = capacity;
    if ((code = psf_get_outline_glyphs(&glyphs, pfont, subset_glyphs, subset_size, psf_type1_glyph_data)) < 0)
        return finish(code);
    if (glyphs.notdef == kq_no_glyph) return finish(kq_error_rangecheck);

    // 3. Conversion implies no lenIV.
    if (options & WRITE_TYPE2_CHARSTRINGS) options |= WRITE_TYPE2_NO_LENIV;

    cff_writer_state cw{};
    cw.options = options;
    cw.pfont = pfont;
    cw.glyph_data = psf_type1_glyph_data;
    if (FontBBox != nullptr) {
        cw.FontBBox[0] = FontBBox->p.x;
        cw.FontBBox[1] = FontBBox->p.y;
        cw.FontBBox[2] = FontBBox->q.x;
        cw.FontBBox[3] = FontBBox->q.y;
    }

    cff_type2_font f{};
    f.pfont = pfont;
    f.notdef = glyphs.notdef;
    f.converted = cff_convert_charstrings(&cw, pfont);

    // 5. The glyph list: the subset, or every glyph of the font, sorted.
    std::uint32_t count = 0;
    // A subset has already been placed in the list by psf_get_outline_glyphs, which was given it
    // as its buffer. Without a subset, the list is filled here from a second run of the
    // enumeration.
    if (glyphs.subset_glyphs != nullptr) {
        count = glyphs.subset_size;
    } else {
        psf_enumerate_glyphs_reset(&genum);
        while ((code = psf_enumerate_glyphs_next(&genum, &glyph)) != 1) {
            if (code < 0) return finish(code);
            // The list was sized from the first enumeration, so a font that now lists more glyphs
            // is stopped before it writes past the end.
            if (count >= num_glyphs) return finish(kq_error_limitcheck);
            list[count++] = glyph;
        }
        count = static_cast<std::uint32_t>(psf_sort_glyphs(list, static_cast<int>(count)));
    }

    // 4. The encoded glyphs (of the list), sorted.
    kq_glyph encoded[256];
    int num_encoded = 0;
    for (int ch = 0; ch < 256; ++ch) {
        const kq_glyph g = cff_encoded_glyph(f, ch);
        // The search needs the list in sorted order, so this has to run before the reordering
        // below.
        if (g == kq_no_glyph || !psf_sorted_glyphs_include(list, static_cast<int>(count), g)) continue;
        encoded[num_encoded++] = g;
        ++f.num_encoded_chars;
    }
    // Takes the shortened count after sorting, so that a glyph reached by several codes appears
    // once. num_encoded_chars keeps the number of codes.
    num_encoded = psf_sort_glyphs(encoded, num_encoded);
    f.encoded = encoded;
    f.num_encoded = num_encoded;

    // Reorder: the .notdef, the encoded glyphs, then the others ascending.
    std::uint32_t w = count;
    // The other glyphs are moved to the tail from the top down; w stays above i until the move, so
    // no unread entry is overwritten. With 2, 5, 7, 9, 12, .notdef 5 and encoded 7 and 12, the
    // tail becomes 2, 9 and the final list is 5, 7, 12, 2, 9.
    for (std::uint32_t i = count; i-- > 0;) {
        if (list[i] == f.notdef || psf_sorted_glyphs_include(encoded, num_encoded, list[i])) continue;
        list[--w] = list[i];
    }
    // What is left in front must be exactly the .notdef and the encoded glyphs. If the .notdef
    // were not in the list, w would be one smaller and the head would overwrite a moved glyph.
    if (w != 1 + static_cast<std::uint32_t>(num_encoded)) return finish(kq_error_rangecheck);
    list[0] = f.notdef;
    for (int i = 0; i < num_encoded; ++i) list[1 + i] = encoded[i];
    f.glyphs = list;
    f.count = count;

    // 6. The font name.
    const kq_const_string name = cff_font_name(pfont, alt_font_name);
    f.name = name.data;
    f.name_size = name.size;

    // 7. The strings: standard ones, then the Top DICT's, then the glyph names.
    cff_string_table_init(&cw.std_strings, items, cff_standard_capacity);
    cff_fill_standard_strings(&cw.std_strings);
    cff_string_table_init(&cw.strings, items + cff_standard_capacity, num_glyphs + 40);
    cff_get_Top_info_common(pfont, true, &f.top);
    // First guesses large enough for every DICT offset to take the five-byte form, so that the
    // first pass starts from the longest Top DICT.
    cff_type2_layout plan{0x7fffff, 0x7fffff, 0x7fffff, 0x7fffff, 0x7fffff, 0x7fffff};
    {
        std::uint32_t ignore;
        // Run for its side effect: it enters the Top DICT strings. With the glyph names below,
        // this completes the string table before the first pass, as the String INDEX is written
        // ahead of the charset that uses the names.
        if ((code = cff_dict_size(&cw, [&] { return cff_write_Top_font(&cw, f, plan); }, &ignore)) < 0)
            return finish(code);
    }
    for (std::uint32_t i = 1; i < count; ++i) {
        std::uint32_t sid;
        if ((code = cff_glyph_sid(&cw, list[i], &sid)) < 0) return finish(code);
    }

    // 8. Sizes of the subroutines and charstrings.
    if (!(options & WRITE_TYPE2_NO_GSUBRS) && !f.converted) {
        if ((code = cff_walk_Subrs(&cw, pfont, true, 0, &f.gsubrs)) < 0) return finish(code);
    }
    // Skipped for a converted font, whose subroutine counts stay 0 from the initialisation. This
    // has to come before the passes, which take the counts as fixed.
    if (!f.converted && (code = cff_walk_Subrs(&cw, pfont, false, 0, &f.subrs)) < 0) return finish(code);
    if ((code = cff_measure_glyphs(&cw, list, count, sizes, &f.cs_total)) < 0) return finish(code);
    f.sizes = sizes;

    // 9. The passes.
    code = cff_write_passes(&cw, s, plan, [&](const cff_type2_layout& p, cff_type2_layout* at) {
        return cff_type2_pass(&cw, f, p, at);
    });
    return finish(code);
}

// ---- The CIDFontType 0 writer --------------------------------------------------------------------------

int psf_write_cid0_font(stream* s, kq_font_cid0* pfont, int options, const std::uint8_t* subset_cids,
                        std::uint32_t subset_size, const kq_const_string* alt_font_name) {
    kq_memory_t* mem = pfont->memory;
    static const char cname[] = "psf_write_cid0_font";
    const std::uint32_t num_fds = pfont->cidata.FDArray_size;
    if (num_fds == 0 || num_fds > cff_max_fds || pfont->cidata.FDArray == nullptr) return kq_error_rangecheck;
    for (std::uint32_t i = 0; i < num_fds; ++i) {
        if (pfont->cidata.FDArray[i] == nullptr) return kq_error_rangecheck;
    }
    if (options & WRITE_TYPE2_CHARSTRINGS) options |= WRITE_TYPE2_NO_LENIV;

    cff_writer_state cw{};
    cw.options = options;
    cw.pfont = pfont;
    cw.glyph_data = cid0_glyph_data;

    // 1. The CIDs; CID 0 must come first.
    if (subset_cids != nullptr && (subset_size == 0 || !(subset_cids[0] & 0x80))) return kq_error_rangecheck;
    // One enumerator is used three times, with a reset between: to check the outlines, to count,
    // and to fill the list. A null subset means all glyphs of the font.
    psf_glyph_enumerator genum;
    psf_enumerate_bits_begin(&genum, pfont, subset_cids, subset_cids != nullptr ? subset_size : 0, GLYPH_SPACE_NAME);
    int code = psf_check_outline_glyphs(pfont, &genum, cid0_glyph_data);
    if (code < 0) return code;
    std::uint32_t count = 0;
    kq_glyph glyph;
    psf_enumerate_glyphs_reset(&genum);
    while ((code = psf_enumerate_glyphs_next(&genum, &glyph)) != 1) {
        if (code < 0) return code;
        // Glyph 0 of the output is CID 0 and the charset leaves it out, so a font whose first
        // glyph is another CID would have every number shifted.
        if (count == 0 && glyph != kq_min_cid_glyph) return kq_error_rangecheck;
        if (++count > 0xffff) return kq_error_limitcheck;
    }

    const std::uint32_t num_items = 540 + 4 * num_fds;
    auto* list = static_cast<kq_glyph*>(kq_alloc_byte_array(mem, count, sizeof(kq_glyph), cname));
    auto* sizes = static_cast<std::uint32_t*>(kq_alloc_byte_array(mem, count, sizeof(std::uint32_t), cname));
    auto* fds = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, count, cname));
    auto* items = static_cast<cff_string_item*>(kq_alloc_byte_array(mem, num_items, sizeof(cff_string_item), cname));
    auto* subrs = static_cast<cff_subrs_size*>(kq_alloc_byte_array(mem, num_fds, sizeof(cff_subrs_size), cname));
    auto* plan = static_cast<cff_cid_layout*>(kq_alloc_bytes(mem, sizeof(cff_cid_layout), cname));
    const auto finish = [&](int result) {
        for (void* p : {static_cast<void*>(list), static_cast<void*>(sizes), static_cast<void*>(fds),
                        static_cast<void*>(items), static_cast<void*>(subrs), static_cast<void*>(plan)}) {
            if (p != nullptr) kq_free_object(mem, p, cname);
        }
        return result;
    };
    if (!list || !sizes || !fds || !items || !subrs || !plan) return finish(kq_error_vmerror);

    cff_cid_font f{};
    f.pfont = pfont;
    f.num_fds = num_fds;
    f.subrs = subrs;
    psf_enumerate_glyphs_reset(&genum);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Both an error and an early end stop the fill; the end code 1 is turned into an error,
        // since the list would otherwise keep unset entries.
        if ((code = psf_enumerate_glyphs_next(&genum, &list[i])) != 0) return finish(code < 0 ? code : kq_error_rangecheck);
    }
    f.glyphs = list;
    f.count = count;

    // 2. The font name.
    const kq_const_string name = cff_font_name(pfont, alt_font_name);
    f.name = name.data;
    f.name_size = name.size;

    // 7. FDSelect: the FD of every glyph (FD 0 for a glyph without data).
    for (std::uint32_t i = 0; i < count; ++i) {
        kq_glyph_data_t gd;
        kq_glyph_data_from_null(&gd);
        int fidx = 0;
        fds[i] = 0;
        if (pfont->cidata.glyph_data(pfont, list[i], &gd, &fidx) >= 0) {
            if (fidx >= 0 && static_cast<std::uint32_t>(fidx) < num_fds) fds[i] = static_cast<std::uint8_t>(fidx);
            kq_glyph_data_free(&gd, cname);
        }
    }
    f.fds = fds;
    const std::uint32_t runs = cff_fd_runs(fds, count);
    // Compares the two sizes in bytes. Runs cost 1 + 2 + 3 per run + 2, the plain form 1 + one per
    // glyph. 100 glyphs in 2 runs take 11 against 101 and use format 3; 10 glyphs in 4 runs take
    // 17 against 11 and use format 0.
    f.fdselect_format = 5 + 3 * runs < 1 + count ? 3 : 0;

    // 4. Initial guesses.
    std::memset(plan, 0, sizeof *plan);
    plan->charset = plan->FDSelect = plan->CharStrings = plan->FDArray = plan->end = 0x1ffffff;
    const auto guess = [&](std::uint32_t i) {
        // Spreads the guesses evenly from 2^24 up, the highest, for i equal to num_fds, staying
        // within 0x7fffffff. Even with 256 FDs the step is 8323071, so both the positions and the
        // Subrs distances computed from them start in the five-byte form.
        return (std::int64_t{1} << 24) + static_cast<std::int64_t>(i) * (0x7effffff / num_fds);
    };
    for (std::uint32_t i = 0; i < num_fds; ++i) {
        plan->Private[i] = guess(i);
        plan->Private_size[i] = 0x7fffff;
        plan->Subrs[i] = guess(i + 1);
    }

    // 3. Strings: the ROS and every FD font's, entered by writing them once.
    cff_string_table_init(&cw.std_strings, items, 0);
    // Both tables may start at the same items because the standard one has no capacity and touches
    // none of them. This one gets the whole array.
    cff_string_table_init(&cw.strings, items, num_items);
    cff_get_Top_info_common(pfont, true, &f.top);
    {
        std::uint32_t ignore;
        // The FD fonts' strings are entered here too, because the FDArray comes after the String
        // INDEX in the font. A string first met there during a pass would be missing from that
        // pass's INDEX.
        code = cff_dict_size(&cw, [&] {
            const int c = cff_write_Top_cidfont(&cw, f, *plan);
            return c < 0 ? c : cff_write_FDArray(&cw, f, *plan);
        }, &ignore);
        if (code < 0) return finish(code);
    }

    // 5, 8. Subroutines and charstrings.
    kq_font_type1* fd0 = pfont->cidata.FDArray[0];
    if (!(options & WRITE_TYPE2_NO_GSUBRS) && !cff_convert_charstrings(&cw, fd0)) {
        if ((code = cff_walk_Subrs(&cw, fd0, true, 0, &f.gsubrs)) < 0) return finish(code);
    }
    for (std::uint32_t i = 0; i < num_fds; ++i) {
        kq_font_type1* fd = pfont->cidata.FDArray[i];
        // The array comes from the allocator, so the zero must be set here; a converted FD is not
        // measured, and cff_cid_pass reads its count.
        subrs[i] = {0, 0};
        if (!cff_convert_charstrings(&cw, fd) && (code = cff_walk_Subrs(&cw, fd, false, 0, &subrs[i])) < 0)
            return finish(code);
    }
    if ((code = cff_measure_glyphs(&cw, list, count, sizes, &f.cs_total)) < 0) return finish(code);
    f.sizes = sizes;

    // 9. The passes.
    code = cff_write_passes(&cw, s, *plan, [&](const cff_cid_layout& p, cff_cid_layout* at) {
        return cff_cid_pass(&cw, f, p, at);
    });
    return finish(code);
}

}  // namespace corvane
