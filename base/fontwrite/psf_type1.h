// The Type 1 font writer: a Type 1 font record written out as a complete
// PostScript Type 1 font program.  A clear-text font dictionary, then the
// Private dictionary with its Subrs and CharStrings (eexec-encrypted on
// request, optionally in hexadecimal), then optionally the trailer of zeros
// and cleartomark.  The three section lengths are counted as the bytes go
// out, for the Length1/2/3 entries of an embedded font stream.
#pragma once

#include <cstdint>

#include "base/font/font.h"
#include "base/memory/memory.h"

namespace corvane {

struct stream;
struct kq_font_type1;
struct kq_param_list;
struct kq_uid;

// Option bits.
enum : int {
    WRITE_TYPE1_EEXEC = 1,          // encrypt everything after "currentfile eexec"
    WRITE_TYPE1_ASCIIHEX = 2,       // the encrypted part in hexadecimal
    WRITE_TYPE1_EEXEC_PAD = 4,      // 8 lines of 64 zeros and cleartomark after it
    WRITE_TYPE1_EEXEC_MARK = 8,     // "mark " before "currentfile closefile"
    WRITE_TYPE1_POSTSCRIPT = 16,    // encoding 1 may be written as ISOLatin1Encoding
    WRITE_TYPE1_WITH_LENIV = 32,    // plain charstrings (lenIV < 0) written encrypted, lenIV 0
};

// Writes the font (only the glyphs of the list and their accent pieces
// when one is given; the .notdef always).  lengths gets the clear-text,
// encrypted-part and trailer byte counts.  0, or an error: the output is
// then incomplete.
int psf_write_type1_font(stream* s, kq_font_type1* pfont, int options, const kq_glyph* subset_glyphs,
                         std::uint32_t subset_size, const kq_const_string* alt_font_name, int lengths[3]);

// The pieces the font program is made of.
// The font name (the alternative when given): as a name or as text; a name
// with delimiters or blanks as an escaped string, with " cvn" for a name.
void write_font_name(stream* s, const kq_font_type1* pfont, const kq_const_string* alt_font_name, bool as_name);
// "\n/Key (escaped string) def" when present.
void write_font_info(stream* s, const char* key, const kq_const_string_name* pvalue, bool present);
// "/UniqueID n def\n" for an id below 2^24, "/XUID [...] readonly def\n" for
// an extended one, else nothing.
void write_uid(stream* s, const kq_uid* puid);
int write_float_array(kq_param_list* plist, const char* key, const float* values, int count);
// A charstring encrypted from key 4330, as many bytes as it has.
void stream_write_encrypted(stream* s, const std::uint8_t* str, std::uint32_t size);

}  // namespace corvane
