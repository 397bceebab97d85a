// The XMP metadata packet written at document close: the document
// information repeated in the XMP vocabulary (producer, keywords, dates,
// creator tool, title, author, subject), document and instance UUIDs, and
// the PDF/A identification when PDF/A output is on.
//
// The packet is built in memory first (measured, then written), so a
// string that cannot be decoded leaves no stream behind rather than a cut
// XML packet.  The stream is encrypted once, by the object write, like
// every other stream of the file.
#include "base/devices/pdf/pdf_xmp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/memory/memory.h"
#include "base/param/param_print.h"
#include "base/platform/kp_unix.h"
#include "base/stream/filter_md5.h"

namespace corvane {

// ---- Unicode conversions ------------------------------------------------------------------

namespace {

// The ranges below are inclusive at both ends, and the tests that use them rely on that. The high
// and low surrogate ranges adjoin, so one test from sur_high_start to sur_low_end covers both.
constexpr UTF32 uni_replacement = 0xFFFD;
constexpr UTF32 uni_max_bmp = 0xFFFF;
constexpr UTF32 uni_max_utf16 = 0x10FFFF;
constexpr UTF32 uni_max_legal = 0x10FFFF;
constexpr UTF32 sur_high_start = 0xD800;
constexpr UTF32 sur_high_end = 0xDBFF;
constexpr UTF32 sur_low_start = 0xDC00;
constexpr UTF32 sur_low_end = 0xDFFF;

// Bytes that follow a lead byte, by lead byte.
int utf8_trailing(UTF8 lead) {
    // This gives a length, not a verdict. A stray trailing byte 80-BF answers 0 just as ASCII
    // does, and F8 and above answer 4 or 5; isLegalUTF8 is what turns those down.
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 1;
    if (lead < 0xF0) return 2;
    if (lead < 0xF8) return 3;
    if (lead < 0xFC) return 4;
    return 5;
}

// The bits of the lead byte's length mark, subtracted after summing.
constexpr UTF32 utf8_offsets[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                   0x03C82080UL, 0xFA082080UL, 0x82082080UL};
// Indexed by the length of the whole sequence, not by the number of trailing bytes as utf8_offsets
// is. Entry 1 is zero, so ASCII passes unmarked.
constexpr UTF8 utf8_first_mark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// The count must agree with what utf8_put is then asked to write, since callers check their room
// with it. A surrogate counts as 3 bytes like its neighbours.
int utf8_length_of(UTF32 ch) {
    if (ch < 0x80) return 1;
    if (ch < 0x800) return 2;
    if (ch < 0x10000) return 3;
    if (ch <= uni_max_legal) return 4;
    return 3;   // written as U+FFFD
}

// Writes ch (already legal or replaced) as `n` bytes backwards from t + n.
void utf8_put(UTF8* t, UTF32 ch, int n) {
    // Six bits go into each trailing byte, the lowest into the last, and what is left joins the
    // lead byte's mark. U+20AC with n = 3 gives AC, then 82 from 0x82, then 2 | E0 = E2, so the
    // bytes read E2 82 AC.
    for (int i = n - 1; i > 0; --i) {
        t[i] = static_cast<UTF8>((ch | 0x80) & 0xBF);
        ch >>= 6;
    }
    t[0] = static_cast<UTF8>(ch | utf8_first_mark[n]);
}

// A code point read from UTF-8: the sequence checked, then decoded.
ConversionResult utf8_get(const UTF8** ps, const UTF8* end, UTF32* pch) {
    const UTF8* s = *ps;
    const int extra = utf8_trailing(*s);
    // The whole sequence, extra + 1 bytes, must lie before `end` before isLegalUTF8 may read it.
    // E2 82 at the end of the input has extra = 2 with 2 bytes left, and is reported as cut short
    // rather than illegal. The caller must make sure that at least one byte is there. On either
    // failure *ps and *pch stay as they were.
    if (extra >= end - s) return sourceExhausted;
    if (!isLegalUTF8(s, extra + 1)) return sourceIllegal;
    // The bytes are summed with their mark bits still in, and one subtraction removes all the
    // marks. For C3 A9: C3 shifted by six is 30C0, plus A9 is 3169, less 3080 is E9.
    UTF32 ch = 0;
    for (int i = 0; i <= extra; ++i) {
        ch += *s++;
        if (i < extra) ch <<= 6;
    }
    *pch = ch - utf8_offsets[extra];
    *ps = s;
    return conversionOK;
}

}  // namespace

// The caller must have `length` bytes readable at `source`. Lengths outside 1 to 4 are refused
// before a byte is read, which also shuts out the five and six byte forms that utf8_trailing still
// counts.
bool isLegalUTF8(const UTF8* source, int length) {
    if (length < 1 || length > 4) return false;
    const UTF8* p = source + length;
    // The trailing bytes are 80-BF.
    for (int i = length - 1; i >= 1; --i) {
        const UTF8 b = *--p;
        if (b < 0x80 || b > 0xBF) return false;
    }
    const UTF8 lead = source[0];
    if (length > 1) {
        // The loop above has already put the second byte within 80-BF, so each case needs to test
        // one bound. E0 9F BF would be U+07FF, which fits in two bytes; ED A0 80 would be U+D800,
        // a surrogate; F4 90 80 80 would be U+110000.
        const UTF8 second = source[1];
        // Over-long forms, surrogates and code points above U+10FFFF.
        switch (lead) {
        case 0xE0: if (second < 0xA0) return false; break;
        case 0xED: if (second > 0x9F) return false; break;
        case 0xF0: if (second < 0x90) return false; break;
        case 0xF4: if (second > 0x8F) return false; break;
        default: break;
        }
    }
    // Refuses a trailing byte in lead position, and also C0 and C1, which could only spell code
    // points below 0x80 in two bytes.
    if (lead >= 0x80 && lead < 0xC2) return false;
    if (lead > 0xF4) return false;
    // The length given must be exactly the one the lead byte calls for: C3 A9 passes with 2, while
    // E2 82 with 2 does not.
    return utf8_trailing(lead) + 1 == length;
}

// `source` must lie before `sourceEnd`, since the lead byte is read unchecked. A sequence cut off
// by the end answers false like a malformed one; utf8_get is the one that tells the two apart.
bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd) {
    const int length = utf8_trailing(*source) + 1;
    if (length > sourceEnd - source) return false;
    return isLegalUTF8(source, length);
}

// The converters share one contract. On return *sourceStart is at the first unit not consumed and
// *targetStart is just past the last one written, so after targetExhausted a caller can go on with
// a new buffer. What was converted before an error stays in the target. Empty input gives
// conversionOK.
ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF32* s = *sourceStart;
    UTF16* t = *targetStart;
    while (s < sourceEnd) {
        if (t >= targetEnd) {
            result = targetExhausted;
            break;
        }
        UTF32 ch = *s;
        if (ch <= uni_max_bmp) {
            // A surrogate value is not a character in UTF-32, so copying it would forge half of a
            // pair. Strict mode stops with the source still on it; lenient mode writes U+FFFD and
            // goes on.
            if (ch >= sur_high_start && ch <= sur_low_end) {
                if (flags == strictConversion) {
                    result = sourceIllegal;
                    break;
                }
                *t++ = static_cast<UTF16>(uni_replacement);
            } else {
                *t++ = static_cast<UTF16>(ch);
            }
        } else if (ch > uni_max_utf16) {
            if (flags == strictConversion) {
                result = sourceIllegal;
                break;
            }
            *t++ = static_cast<UTF16>(uni_replacement);
        } else {
            // A pair is written whole or not at all. With one unit of room left, nothing is stored
            // and the source does not advance, so the code point is converted again on the next
            // call.
            if (targetEnd - t < 2) {
                result = targetExhausted;
                break;
            }
            // What remains is 20 bits, ten for each half. U+1F600 becomes F600; its upper bits 3D
            // give D83D and its lower bits 200 give DE00.
            ch -= 0x10000;
            *t++ = static_cast<UTF16>((ch >> 10) + sur_high_start);
            *t++ = static_cast<UTF16>((ch & 0x3FF) + sur_low_start);
        }
        ++s;
    }
    *sourceStart = s;
    *targetStart = t;
    return result;
}

namespace {

// One code point from UTF-16: pairs joined; an unpaired surrogate is
// illegal in strict mode and passed on in lenient mode.
ConversionResult utf16_get(const UTF16** ps, const UTF16* end, ConversionFlags flags, UTF32* pch) {
    // The caller must have at least one unit left. The position and the code point are stored only
    // on success, so after a failure the caller's source still stands on the offending unit.
    const UTF16* s = *ps;
    UTF32 ch = *s++;
    if (ch >= sur_high_start && ch <= sur_high_end) {
        // A high surrogate as the last unit may be waiting for its other half in the next buffer,
        // so it is reported as exhausted input in lenient mode too.
        if (s >= end) return sourceExhausted;
        const UTF32 ch2 = *s;
        if (ch2 >= sur_low_start && ch2 <= sur_low_end) {
            // Undoes the split into halves: D83D DE00 gives 3D shifted by ten, F400, plus 200,
            // plus 10000, which is 1F600. When the second unit is not a low surrogate, lenient
            // mode leaves it in place to be read by the next call.
            ch = ((ch - sur_high_start) << 10) + (ch2 - sur_low_start) + 0x10000;
            ++s;
        } else if (flags == strictConversion) {
            return sourceIllegal;
        }
    } else if (flags == strictConversion && ch >= sur_low_start && ch <= sur_low_end) {
        return sourceIllegal;
    }
    *pch = ch;
    *ps = s;
    return conversionOK;
}

}  // namespace

ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF16* s = *sourceStart;
    UTF32* t = *targetStart;
    while (s < sourceEnd) {
        // utf16_get moves `s` past the character before the room is checked, so the start is kept
        // to step back to when the target is full. Without it that character would be lost on
        // resuming.
        const UTF16* at = s;
        UTF32 ch;
        result = utf16_get(&s, sourceEnd, flags, &ch);
        if (result != conversionOK) break;
        if (t >= targetEnd) {
            s = at;
            result = targetExhausted;
            break;
        }
        *t++ = ch;
    }
    *sourceStart = s;
    *targetStart = t;
    return result;
}

ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF16* s = *sourceStart;
    UTF8* t = *targetStart;
    while (s < sourceEnd) {
        const UTF16* at = s;
        UTF32 ch;
        result = utf16_get(&s, sourceEnd, flags, &ch);
        if (result != conversionOK) break;
        // A lone surrogate let through in lenient mode comes out here as three bytes beginning
        // with ED, a form that isLegalUTF8 refuses. Output meant for strict UTF-8 readers
        // therefore needs strictConversion.
        const int n = utf8_length_of(ch);
        if (ch > uni_max_legal) ch = uni_replacement;
        if (targetEnd - t < n) {
            s = at;
            result = targetExhausted;
            break;
        }
        utf8_put(t, ch, n);
        t += n;
    }
    *sourceStart = s;
    *targetStart = t;
    return result;
}

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF32* s = *sourceStart;
    UTF8* t = *targetStart;
    while (s < sourceEnd) {
        UTF32 ch = *s;
        if (flags == strictConversion && ch >= sur_high_start && ch <= sur_low_end) {
            result = sourceIllegal;
            break;
        }
        int n;
        // A code point out of range does not stop this converter, in either mode. U+FFFD is
        // written, the loop goes on, and sourceIllegal is kept as the result unless the target
        // fills up later. A caller that gets sourceIllegal has to look at the source pointer to
        // learn whether the input was finished.
        if (ch > uni_max_legal) {
            ch = uni_replacement;
            n = 3;
            result = sourceIllegal;
        } else {
            n = utf8_length_of(ch);
        }
        if (targetEnd - t < n) {
            result = targetExhausted;
            break;
        }
        utf8_put(t, ch, n);
        t += n;
        ++s;
    }
    *sourceStart = s;
    *targetStart = t;
    return result;
}

// Malformed bytes end the conversion in both modes, because utf8_get refuses them without looking
// at the flags. Lenient mode puts no replacement character in their place.
ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF8* s = *sourceStart;
    UTF16* t = *targetStart;
    while (s < sourceEnd) {
        const UTF8* at = s;
        UTF32 ch;
        result = utf8_get(&s, sourceEnd, &ch);
        if (result != conversionOK) break;
        if (t >= targetEnd) {
            s = at;
            result = targetExhausted;
            break;
        }
        if (ch <= uni_max_bmp) {
            if (ch >= sur_high_start && ch <= sur_low_end) {
                if (flags == strictConversion) {
                    s = at;
                    result = sourceIllegal;
                    break;
                }
                *t++ = static_cast<UTF16>(uni_replacement);
            } else {
                *t++ = static_cast<UTF16>(ch);
            }
        } else if (ch > uni_max_utf16) {
            if (flags == strictConversion) {
                s = at;
                result = sourceIllegal;
                break;
            }
            *t++ = static_cast<UTF16>(uni_replacement);
        } else {
            // The check above promised one unit of room, and a pair needs two. `s` has already
            // moved past the sequence and must go back to its lead byte.
            if (targetEnd - t < 2) {
                s = at;
                result = targetExhausted;
                break;
            }
            ch -= 0x10000;
            *t++ = static_cast<UTF16>((ch >> 10) + sur_high_start);
            *t++ = static_cast<UTF16>((ch & 0x3FF) + sur_low_start);
        }
    }
    *sourceStart = s;
    *targetStart = t;
    return result;
}

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags) {
    ConversionResult result = conversionOK;
    const UTF8* s = *sourceStart;
    UTF32* t = *targetStart;
    while (s < sourceEnd) {
        const UTF8* at = s;
        UTF32 ch;
        result = utf8_get(&s, sourceEnd, &ch);
        if (result != conversionOK) break;
        if (t >= targetEnd) {
            s = at;
            result = targetExhausted;
            break;
        }
        if (ch >= sur_high_start && ch <= sur_low_end && flags == strictConversion) {
            s = at;
            result = sourceIllegal;
            break;
        }
        *t++ = ch <= uni_max_legal ? ch : uni_replacement;
    }
    *sourceStart = s;
    *targetStart = t;
    return result;
}

// ---- XML output -------------------------------------------------------------------------------

void pdf_xml_data_write(stream* s, const std::uint8_t* data, std::uint32_t size) {
    // The longest reference is six characters, such as "&#159;", which with its zero leaves one
    // byte to spare.
    char ref[8];
    std::uint32_t i = 0;
    while (i < size) {
        const std::uint8_t c = data[i];
        // Control characters become decimal references, a newline "&#10;". Bytes 128 to 159 arrive
        // here only when they stand alone, since those inside a complete sequence are consumed
        // with their lead byte further down.
        if (c < 32 || (c >= 127 && c <= 159)) {
            std::snprintf(ref, sizeof ref, "&#%d;", c);
            stream_puts(s, ref);
        } else if (c == '"') {
            stream_puts(s, "&quot;");
        } else if (c == '&') {
            stream_puts(s, "&amp;");
        } else if (c == '\'') {
            stream_puts(s, "&apos;");
        } else if (c == '<') {
            stream_puts(s, "&lt;");
        } else if (c == '>') {
            stream_puts(s, "&gt;");
        } else if (c < 128) {
            stream_write(s, data + i, 1);
        } else {
            // A UTF-8 sequence passes unchanged when it is complete; any
            // other byte (a lone lead or trailing byte, a Latin-1
            // character) is written as a character reference, so that no
            // byte after it can escape the markup.
            std::uint32_t n = c >= 240 ? 4 : c >= 224 ? 3 : c >= 192 ? 2 : 1;
            // The length is tested against what is left before a following byte is read. C3 A9
            // passes as it is. In C3 followed by "<" the second byte is no trailing byte, so C3
            // goes out as "&#195;" and the "<" is looked at afresh on the next pass and escaped.
            bool whole = n > 1 && n <= size - i;
            for (std::uint32_t k = 1; whole && k < n; ++k)
                whole = (data[i + k] & 0xC0) == 0x80;
            if (whole) {
                stream_write(s, data + i, n);
                i += n;
                continue;
            }
            std::snprintf(ref, sizeof ref, "&#%d;", c);
            stream_puts(s, ref);
        }
        ++i;
    }
}

void pdf_xml_attribute_name(stream* s, const char* name) {
    stream_puts(s, " ");
    stream_puts(s, name);
    stream_puts(s, "=");
}

// The single quotes are what delimit the value, and pdf_xml_data_write turns an apostrophe in the
// data into "&apos;", so the value cannot end early. The signature is that of pdf_xml_data_write,
// which lets either one be passed as a pdf_xmp_writer.
void pdf_xml_attribute_value_data(stream* s, const std::uint8_t* data, std::uint32_t size) {
    stream_puts(s, "'");
    pdf_xml_data_write(s, data, size);
    stream_puts(s, "'");
}

namespace {

void xmp_text(stream* s, const char* text) { stream_puts(s, text); }
void xmp_open(stream* s, const char* e) {
    stream_puts(s, "<");
    stream_puts(s, e);
    stream_puts(s, ">");
}
void xmp_close(stream* s, const char* e) {
    stream_puts(s, "</");
    stream_puts(s, e);
    stream_puts(s, ">");
}
// Leaves the tag open for attributes; the caller must finish it with ">" or "/>".
void xmp_begin(stream* s, const char* e) {
    stream_puts(s, "<");
    stream_puts(s, e);
}
void xmp_attribute(stream* s, const char* name, const char* value) {
    pdf_xml_attribute_name(s, name);
    pdf_xml_attribute_value_data(s, reinterpret_cast<const std::uint8_t*>(value),
                                 static_cast<std::uint32_t>(std::strlen(value)));
}

// The string bytes of an Info value, literal-string parentheses removed.
bool docinfo_string(kx_device_pdf* pdev, const char* key, const std::uint8_t** pdata,
                    std::uint32_t* psize) {
    // On success the result points into the dictionary's own value, without a copy or a
    // terminating zero, so it must be used before that value changes. With no Info, no such key or
    // a value of another kind the outputs are not set.
    if (!pdev->Info) return false;
    const cos_value_t* v = cos_dict_find_c_key(pdev->Info, key);
    if (!v || (v->kind != COS_VALUE_SCALAR && v->kind != COS_VALUE_CONST)) return false;
    const std::uint8_t* data = v->contents.chars.data;
    std::uint32_t size = v->contents.chars.size;
    // The start moves on by one and the size drops by two: "(Abc)" of 5 bytes becomes "Abc" of 3.
    // Backslash escapes are left in for pdf_xmp_write_translated to decode.
    if (size >= 3 && data[0] == '(') {
        ++data;
        size -= 2;
    }
    *pdata = data;
    *psize = size;
    return true;
}

}  // namespace

// ---- Document information ---------------------------------------------------------------------

int pdf_get_docinfo_item(kx_device_pdf* pdev, const char* key, char* buf, int size) {
    const std::uint8_t* data;
    std::uint32_t n;
    // 0 stands for a missing item as well as for no room. A longer value is cut to `size`, and no
    // zero is added, so the caller must go by the count returned.
    if (size <= 0 || !docinfo_string(pdev, key, &data, &n)) return 0;
    if (n > static_cast<std::uint32_t>(size)) n = static_cast<std::uint32_t>(size);
    std::memcpy(buf, data, n);
    return static_cast<int>(n);
}

int pdf_xmp_write_translated(kx_device_pdf* pdev, stream* s, const std::uint8_t* data,
                             std::uint32_t size, pdf_xmp_writer writer) {
    kq_memory_t* mem = pdev->memory;
    // The writer is called even for no data, because pdf_xml_attribute_value_data still has to
    // write its pair of quotes.
    if (size == 0) {
        writer(s, data, 0);
        return 0;
    }
    // Decoded bytes are never more than the text's bytes.
    auto* decoded = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size, "pdf_xmp_write_translated"));
    if (!decoded) return_error(kq_error_vmerror);
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        if (c != '\\') {
            decoded[n++] = c;
            continue;
        }
        // A backslash with nothing after it becomes a zero byte, and the loop ends before it could
        // read past the data.
        if (i + 1 == size) {
            decoded[n++] = 0;
            break;
        }
        const std::uint8_t d = data[++i];
        switch (d) {
        case 'n': decoded[n++] = '\n'; break;
        case 'r': decoded[n++] = '\r'; break;
        case 't': decoded[n++] = '\t'; break;
        case 'b': decoded[n++] = '\b'; break;
        case 'f': decoded[n++] = '\f'; break;
        default:
            // Takes one to three octal digits, so "\0533" is "+" (octal 53) followed by "3". The
            // mask further down keeps the low eight bits: "\777" is 511 and gives 255.
            if (d >= '0' && d <= '7') {
                unsigned value = d - '0';
                for (int k = 1; k < 3 && i + 1 < size && data[i + 1] >= '0' && data[i + 1] <= '7'; ++k)
                    value = value * 8 + (data[++i] - '0');
                decoded[n++] = static_cast<std::uint8_t>(value & 0xFF);
            } else {
                decoded[n++] = d;   // "(", ")", "\\" and any other byte
            }
            break;
        }
    }
    int code = 0;
    const kq_param_int_array& map = pdev->DSCEncodingToUnicode;
    // The byte order mark can be looked for only after decoding, since the string may spell it
    // "\376\377". A DSCEncodingToUnicode map takes precedence: with one present each byte is
    // looked up in it and no mark is sought.
    const bool utf16 = map.size == 0 && n >= 2 && decoded[0] == 0xFE && decoded[1] == 0xFF;
    // Without a map or a mark the bytes go to the writer as they are; pdf_xml_data_write then
    // keeps complete UTF-8 sequences and turns other high bytes into references.
    if (map.size == 0 && !utf16) {
        writer(s, decoded, n);
    } else {
        // Each UTF-16 unit needs at most 3 UTF-8 bytes (a pair needs 4).
        const std::uint32_t units = map.size ? n : (n - 2) / 2;
        // A spare odd byte at the end of UTF-16 text is dropped by the division: five bytes
        // including the mark make one unit. Both buffers are requested before either is checked,
        // and the frees below test each one, so a single failed request does not leak the other.
        auto* u16 = static_cast<UTF16*>(
            kq_alloc_bytes(mem, units ? units * 2 : 1, "pdf_xmp_write_translated"));
        auto* u8 = static_cast<UTF8*>(
            kq_alloc_bytes(mem, units ? units * 3 : 1, "pdf_xmp_write_translated"));
        if (!u16 || !u8) {
            code = kq_note_error(kq_error_vmerror);
        } else {
            for (std::uint32_t k = 0; k < units && code >= 0; ++k) {
                if (map.size) {
                    const std::uint8_t c = decoded[k];
                    // A byte beyond the end of the map fails the item, while a byte that the map
                    // marks with -1 is only replaced by "?".
                    if (c >= map.size) {
                        code = kq_note_error(kq_error_rangecheck);
                        break;
                    }
                    u16[k] = map.data[c] == -1 ? static_cast<UTF16>('?')
                                               : static_cast<UTF16>(map.data[c]);
                } else {
                    // The high byte comes first, and the 2 steps over the mark: FE FF 20 AC gives
                    // the single unit 20AC.
                    u16[k] = static_cast<UTF16>((decoded[2 + 2 * k] << 8) | decoded[3 + 2 * k]);
                }
            }
            if (code >= 0) {
                const UTF16* src = u16;
                UTF8* dst = u8;
                // Strict mode makes a lone surrogate an error instead of broken UTF-8 in the
                // packet. The writer is called once, after the whole text has converted, so a
                // failed item writes none of its text.
                if (ConvertUTF16toUTF8(&src, u16 + units, &dst, u8 + units * 3, strictConversion) !=
                    conversionOK) {
                    code = kq_note_error(kq_error_rangecheck);
                } else {
                    writer(s, u8, static_cast<std::uint32_t>(dst - u8));
                }
            }
        }
        if (u16) kq_free_object(mem, u16, "pdf_xmp_write_translated");
        if (u8) kq_free_object(mem, u8, "pdf_xmp_write_translated");
    }
    kq_free_object(mem, decoded, "pdf_xmp_write_translated");
    return code;
}

int pdf_xmp_write_docinfo_item(kx_device_pdf* pdev, stream* s, const char* key,
                               const char* default_text, pdf_xmp_writer writer) {
    const std::uint8_t* data;
    std::uint32_t size;
    // The default stands in for a missing item only. An item that is there but cannot be decoded
    // returns its error, and the default itself is written without escape decoding.
    if (docinfo_string(pdev, key, &data, &size))
        return pdf_xmp_write_translated(pdev, s, data, size, writer);
    writer(s, reinterpret_cast<const std::uint8_t*>(default_text),
           static_cast<std::uint32_t>(std::strlen(default_text)));
    return 0;
}

// ---- Dates and identifiers --------------------------------------------------------------------

int pdf_xmp_time(const kx_device_pdf* pdev, char* buf, int size) {
    std::time_t t;
    if (pdev->clock) {
        t = static_cast<std::time_t>(pdev->clock());
    } else {
        long now[2];
        kp_get_realtime(now);
        t = static_cast<std::time_t>(now[0]);
    }
    // The date is that of the local time zone, with no time of day.
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday);
    // Keeps a byte for the zero. With a size of 1 the result is an empty string; with 0 the buffer
    // is left untouched.
    const int m = n < size - 1 ? n : size - 1;
    if (m < 0) return 0;
    std::memcpy(buf, text, static_cast<std::size_t>(m));
    buf[m] = 0;
    return m;
}

// Rewrites the date in place and returns its new length without adding a zero. The result can be
// longer than the input, up to 25 bytes, so `dt` must have that much room whatever `dtl` is.
int pdf_xmp_convert_time(char* dt, int dtl, char* buf, int size) {
    // The digits, with "D:" dropped; missing digits read as '0' rather than
    // as whatever the buffer held.
    char src[41];
    std::memset(src, '0', sizeof src);
    int l = dtl < size ? dtl : size;
    const char* from = dt;
    if (l >= 2 && dt[0] == 'D' && dt[1] == ':') {
        from += 2;
        l -= 2;
    }
    if (l > 40) l = 40;
    if (l < 0) l = 0;
    std::memcpy(src, from, static_cast<std::size_t>(l));
    (void)buf;   // scratch is kept on the stack: the text is at most 40 bytes
    char out[26];
    int n = 0;
    auto take = [&](int at, int count) {
        for (int k = 0; k < count; ++k) out[n++] = src[at + k];
    };
    auto put = [&](char c) { out[n++] = c; };
    take(0, 4);
    // Each part is added only if the input reaches beyond the one before it, so a bare year stays
    // a bare year. With an hour but no minutes, the minutes come out as "00" from the filled
    // buffer.
    if (l > 4) {
        put('-');
        take(4, 2);
        if (l > 6) {
            put('-');
            take(6, 2);
            if (l > 8) {
                put('T');
                take(8, 2);
                put(':');
                take(10, 2);
                if (l <= 12) {
                    put('Z');
                } else {
                    put(':');
                    take(12, 2);
                    // A time without a zone is marked "Z". Otherwise the sign is at 14, the zone's
                    // hours at 15 and its minutes at 18, so "+01'00'" becomes "+01:00".
                    if (l <= 14) {
                        put('Z');
                    } else {
                        put(src[14]);
                        if (src[14] != 'Z' && l > 15) {
                            take(15, 2);
                            if (l > 17) {
                                put(':');
                                take(18, 2);   // past the apostrophe
                            }
                        }
                    }
                }
            }
        }
    }
    std::memcpy(dt, out, static_cast<std::size_t>(n));
    return n;
}

std::uint64_t pdf_uuid_time(const kx_device_pdf* pdev) {
    // 145 082 days of 100 ns units: the offset the identifiers have always
    // used, not the distance between the UUID epoch and the platform's.
    const std::uint64_t seconds = static_cast<std::uint64_t>(pdev->uuid_time[0]);
    const std::uint64_t ns = static_cast<std::uint64_t>(pdev->uuid_time[1]);
    // Works in units of 100 ns: 2 seconds and 500 ns make 20000005 before the offset is added. The
    // time comes from the stored uuid_time and not from a clock, so repeated calls give the same
    // identifier as long as that field is unchanged.
    return seconds * 10000000ULL + ns / 100 + 125350848000000000ULL;
}

// Writes the highest digit first, with leading zeros: 0x1F in 2 bytes is "001f". The caller's
// pointer moves on by two characters a byte, and no zero is added.
void writehex(char** pp, std::uint64_t value, int bytes) {
    static const char digits[] = "0123456789abcdef";
    char* p = *pp;
    for (int i = bytes * 2 - 1; i >= 0; --i) *p++ = digits[(value >> (4 * i)) & 0xF];
    *pp = p;
}

void pdf_make_uuid(const std::uint8_t node[6], std::uint64_t uuid_time, int time_seq, char* buf,
                   int size) {
    char text[40];
    char* p = text;
    // The time goes in lowest part first: 32 bits, then 16, then the top 12 beside the version
    // digit 1 of a time-based UUID. With its dashes the text is 36 characters, which fits `text`
    // with the zero.
    writehex(&p, uuid_time & 0xFFFFFFFFULL, 4);
    *p++ = '-';
    writehex(&p, (uuid_time >> 32) & 0xFFFF, 2);
    *p++ = '-';
    writehex(&p, ((uuid_time >> 48) & 0x0FFF) | 0x1000, 2);
    *p++ = '-';
    // The top two bits are fixed at binary 10, the UUID variant, which leaves 14 bits of the
    // sequence number. 0x1234 is written as "9234".
    writehex(&p, ((static_cast<unsigned>(time_seq) >> 8) & 0x3F) | 0x80, 1);
    writehex(&p, static_cast<unsigned>(time_seq) & 0xFF, 1);
    *p++ = '-';
    for (int i = 0; i < 6; ++i) writehex(&p, node[i], 1);
    *p = 0;
    if (size <= 0) return;
    std::snprintf(buf, static_cast<std::size_t>(size), "%s", text);
}

namespace {

int make_uuid_from(kx_device_pdf* pdev, const kq_param_string& given, const std::uint8_t node[6],
                   char* buf, int size) {
    // A given identifier is used as it stands, cut to fit, with no check of its form. When neither
    // one is given, the document and instance identifiers are built from the same node, time and
    // sequence, and so come out equal.
    if (given.size && size > 0) {
        std::uint32_t n = given.size;
        if (n > static_cast<std::uint32_t>(size - 1)) n = static_cast<std::uint32_t>(size - 1);
        std::memcpy(buf, given.data, n);
        buf[n] = 0;
        return 0;
    }
    pdf_make_uuid(node, pdf_uuid_time(pdev), pdev->DocumentTimeSeq, buf, size);
    return 0;
}

}  // namespace

int pdf_make_document_uuid(kx_device_pdf* pdev, const std::uint8_t node[6], char* buf, int size) {
    return make_uuid_from(pdev, pdev->DocumentUUID, node, buf, size);
}

int pdf_make_instance_uuid(kx_device_pdf* pdev, const std::uint8_t node[6], char* buf, int size) {
    return make_uuid_from(pdev, pdev->InstanceUUID, node, buf, size);
}

// ---- The packet -------------------------------------------------------------------------------

namespace {

// XML readers compare namespace names character by character, so these strings must stay exactly
// as they are, trailing "/" and "#" included.
const char xmp_ns_x[] = "adobe:ns:meta/";
const char xmp_ns_rdf[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const char xmp_ns_ix[] = "http://ns.adobe.com/iX/1.0/";
const char xmp_ns_pdf[] = "http://ns.adobe.com/pdf/1.3/";
const char xmp_ns_xmp[] = "http://ns.adobe.com/xap/1.0/";
const char xmp_ns_mm[] = "http://ns.adobe.com/xap/1.0/mm/";
const char xmp_ns_dc[] = "http://purl.org/dc/elements/1.1/";
const char xmp_ns_pdfaid[] = "http://www.aiim.org/pdfa/ns/id/";

// A date of Info as ISO 8601, or today's date when Info has none.
void xmp_date(kx_device_pdf* pdev, const char* key, char out[41]) {
    char buf[40];
    // The value is read into `buf` and then copied to `out`, because the conversion works in place
    // and needs the larger room there. Today's date has a fixed length, so the measuring and
    // writing passes agree even if the day changes between them.
    const int n = pdf_get_docinfo_item(pdev, key, buf, sizeof buf);
    int len;
    if (n > 0) {
        char work[40];
        std::memcpy(out, buf, static_cast<std::size_t>(n));
        len = pdf_xmp_convert_time(out, n, work, sizeof work);
    } else {
        len = pdf_xmp_time(pdev, out, 40);
    }
    out[len] = 0;
}

}  // namespace

// Called twice by pdf_document_metadata, first to count and then to store, so it must write the
// same number of bytes both times and change nothing in `pdev`. Info must be present. An error
// returns at once with elements still open, and the caller has to discard the output.
int pdf_write_document_metadata(kx_device_pdf* pdev, const std::uint8_t node[6], stream* s) {
    char instance_uuid[40], document_uuid[40];
    pdf_make_instance_uuid(pdev, node, instance_uuid, sizeof instance_uuid);
    pdf_make_document_uuid(pdev, node, document_uuid, sizeof document_uuid);
    // Must come before the first rdf:about is written: for PDF/A each of them then has the empty
    // value. The document identifier is still written in full.
    if (pdev->PDFA) instance_uuid[0] = 0;
    char create_date[41], modify_date[41];
    xmp_date(pdev, "/CreationDate", create_date);
    xmp_date(pdev, "/ModDate", modify_date);
    int code;

    // The bytes EF BB BF are U+FEFF in UTF-8 and tell a reader how the packet is encoded. They go
    // out raw, since the data writer would escape the quotes and angle brackets around them.
    xmp_text(s, "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n");
    xmp_text(s, "<?adobe-xap-filters esc=\"CRLF\"?>\n");
    xmp_text(s, "<x:xmpmeta xmlns:x='");
    xmp_text(s, xmp_ns_x);
    xmp_text(s, "' x:xmptk='XMP toolkit 2.9.1-13, framework 1.6'>\n");
    xmp_text(s, "<rdf:RDF xmlns:rdf='");
    xmp_text(s, xmp_ns_rdf);
    xmp_text(s, "' xmlns:iX='");
    xmp_text(s, xmp_ns_ix);
    xmp_text(s, "'>\n");

    // PDF properties.
    xmp_begin(s, "rdf:Description");
    xmp_attribute(s, "rdf:about", instance_uuid);
    xmp_attribute(s, "xmlns:pdf", xmp_ns_pdf);
    // Decides the form of this block. With keywords, the producer and the keywords are child
    // elements; without them the producer is an attribute, and its writer must be the one that
    // adds quotes.
    if (cos_dict_find_c_key(pdev->Info, "/Keywords")) {
        xmp_text(s, ">");
        xmp_open(s, "pdf:Producer");
        code = pdf_xmp_write_docinfo_item(pdev, s, "/Producer", "UnknownProducer", pdf_xml_data_write);
        if (code < 0) return code;
        xmp_close(s, "pdf:Producer");
        xmp_text(s, "\n");
        xmp_open(s, "pdf:Keywords");
        code = pdf_xmp_write_docinfo_item(pdev, s, "/Keywords", "Unknown", pdf_xml_data_write);
        if (code < 0) return code;
        xmp_close(s, "pdf:Keywords");
        xmp_text(s, "\n");
        xmp_close(s, "rdf:Description");
    } else {
        pdf_xml_attribute_name(s, "pdf:Producer");
        code = pdf_xmp_write_docinfo_item(pdev, s, "/Producer", "UnknownProducer",
                                          pdf_xml_attribute_value_data);
        if (code < 0) return code;
        xmp_text(s, "/>");
    }
    xmp_text(s, "\n");

    // XMP basic.
    xmp_begin(s, "rdf:Description");
    xmp_attribute(s, "rdf:about", instance_uuid);
    xmp_attribute(s, "xmlns:xmp", xmp_ns_xmp);
    xmp_text(s, ">");
    xmp_open(s, "xmp:ModifyDate");
    xmp_text(s, modify_date);
    xmp_close(s, "xmp:ModifyDate");
    xmp_text(s, "\n");
    xmp_open(s, "xmp:CreateDate");
    xmp_text(s, create_date);
    xmp_close(s, "xmp:CreateDate");
    xmp_text(s, "\n");
    xmp_open(s, "xmp:CreatorTool");
    code = pdf_xmp_write_docinfo_item(pdev, s, "/Creator", "UnknownApplication", pdf_xml_data_write);
    if (code < 0) return code;
    xmp_close(s, "xmp:CreatorTool");
    xmp_close(s, "rdf:Description");
    xmp_text(s, "\n");

    // Media management.
    xmp_begin(s, "rdf:Description");
    xmp_attribute(s, "rdf:about", instance_uuid);
    xmp_attribute(s, "xmlns:xapMM", xmp_ns_mm);
    xmp_attribute(s, "xapMM:DocumentID", document_uuid);
    xmp_text(s, "/>");
    xmp_text(s, "\n");

    // Dublin Core.
    xmp_begin(s, "rdf:Description");
    xmp_attribute(s, "rdf:about", instance_uuid);
    xmp_attribute(s, "xmlns:dc", xmp_ns_dc);
    xmp_attribute(s, "dc:format", "application/pdf");
    xmp_text(s, ">");
    // A title in XMP is a list of language alternatives, and "x-default" marks the one to use when
    // no language fits better.
    xmp_open(s, "dc:title");
    xmp_open(s, "rdf:Alt");
    xmp_begin(s, "rdf:li");
    xmp_attribute(s, "xml:lang", "x-default");
    xmp_text(s, ">");
    code = pdf_xmp_write_docinfo_item(pdev, s, "/Title", "Untitled", pdf_xml_data_write);
    if (code < 0) return code;
    xmp_close(s, "rdf:li");
    xmp_close(s, "rdf:Alt");
    xmp_close(s, "dc:title");
    static const struct {
        const char* key;
        const char* element;
    } seqs[] = {{"/Author", "dc:creator"}, {"/Subject", "dc:description"}};
    for (const auto& q : seqs) {
        // Author and subject are left out entirely when Info lacks them, unlike the title, which
        // gets a default. The empty default below serves a key whose value is not a plain string
        // or constant.
        if (!cos_dict_find_c_key(pdev->Info, q.key)) continue;
        xmp_open(s, q.element);
        xmp_open(s, "rdf:Seq");
        xmp_open(s, "rdf:li");
        code = pdf_xmp_write_docinfo_item(pdev, s, q.key, "", pdf_xml_data_write);
        if (code < 0) return code;
        xmp_close(s, "rdf:li");
        xmp_close(s, "rdf:Seq");
        xmp_close(s, q.element);
    }
    xmp_close(s, "rdf:Description");
    xmp_text(s, "\n");

    if (pdev->PDFA) {
        xmp_begin(s, "rdf:Description");
        xmp_attribute(s, "rdf:about", instance_uuid);
        xmp_attribute(s, "xmlns:pdfaid", xmp_ns_pdfaid);
        xmp_attribute(s, "pdfaid:part", "1");
        xmp_attribute(s, "pdfaid:conformance", "B");
        xmp_text(s, "/>");
    }
    xmp_text(s, "</rdf:RDF>\n");
    xmp_text(s, "</x:xmpmeta>\n");
    // Two lines of 72 blanks give room to edit the packet in place, which the "w" in the closing
    // instruction permits.
    char blanks[74];
    std::memset(blanks, ' ', 72);
    blanks[72] = '\n';
    blanks[73] = 0;
    xmp_text(s, blanks);
    xmp_text(s, blanks);
    xmp_text(s, "<?xpacket end='w'?>");
    return 0;
}

// ---- The stream -------------------------------------------------------------------------------

int pdf_document_metadata(kx_device_pdf* pdev) {
    // Metadata streams came with PDF 1.4. These early returns give 0 because having nothing to
    // write is not an error. The last one also guarantees the Info and Catalog that the code below
    // uses unchecked.
    if (pdev->CompatibilityLevel < 1.4) return 0;
    if (!pdev->ParseDSCCommentsForDocInfo && !pdev->PreserveEPSInfo) return 0;
    if (!pdev->Info || !pdev->Catalog) return 0;
    // Flushed first, so that bytes still in the buffer are counted in the digest that supplies the
    // node part of the identifiers.
    sflush(pdev->output_stream);
    std::uint8_t node[6] = {0, 0, 0, 0, 0, 0};
    s_MD5C_get_digest(pdev->output_stream, node, 6);
    kq_memory_t* mem = pdev->memory;

    // Measured, then written into memory: nothing reaches the file unless
    // the whole packet could be made.
    stream count;
    s_init(&count, mem);
    // This stream keeps a position and stores nothing, so the first pass finds both the length and
    // any text that cannot be decoded, before memory is requested for the packet.
    swrite_position_only(&count);
    int code = pdf_write_document_metadata(pdev, node, &count);
    sflush(&count);
    if (code < 0) return code;
    const std::int64_t length = stell(&count);
    if (length <= 0 || length > 0x7FFFFFFF) return_error(kq_error_limitcheck);
    const auto size = static_cast<std::uint32_t>(length);
    auto* packet = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, size, "pdf_document_metadata"));
    if (!packet) return_error(kq_error_vmerror);
    stream str;
    s_init(&str, mem);
    swrite_string(&str, packet, size);
    code = pdf_write_document_metadata(pdev, node, &str);
    sflush(&str);
    // The buffer has exactly the measured size. A second pass of another length would leave it cut
    // short or partly unset, so a mismatch is treated as an error and the packet is dropped.
    if (code >= 0 && stell(&str) != length) code = kq_note_error(kq_error_Fatal);
    if (code < 0) {
        kq_free_object(mem, packet, "pdf_document_metadata");
        return code;
    }

    // The stream goes through the object write's encryption only: nothing
    // is encrypted on the way into the aside.
    pdf_resource_t* pres = nullptr;
    code = pdf_open_aside(pdev, rt_metadata, 0, &pres, true, 0);
    if (code >= 0) {
        cos_dict_t* pcd = cos_stream_dict(pres->object);
        code = cos_dict_put_c_strings(pcd, "/Type", "/Metadata");
        if (code >= 0) code = cos_dict_put_c_strings(pcd, "/Subtype", "/XML");
        // The write is made even after a dictionary error, and a short write is reported only if
        // no earlier error stands. Once opened, the aside is closed whatever happened in between,
        // and the first error is the one returned.
        if (stream_write(pdev->output_stream, packet, size) != size && code >= 0)
            code = kq_note_error(kq_error_ioerror);
        const int close = pdf_close_aside(pdev);
        if (code >= 0) code = close;
    }
    kq_free_object(mem, packet, "pdf_document_metadata");
    if (code < 0) return code;
    code = cos_write_object(pres->object, pdev, rt_none);
    if (code < 0) return code;
    // The catalog refers to the stream by its number; it holds no pointer
    // to an object that the resource records free.
    char ref[32];
    // Gives a reference such as "12 0 R". `ref` is a local buffer, hence the call that stores a
    // copy. The entry is added last, so the catalog names the stream only after it has been
    // written.
    std::snprintf(ref, sizeof ref, "%ld 0 R", static_cast<long>(pres->object->object_number));
    return cos_dict_put_string_copy(pdev->Catalog, "/Metadata", ref);
}

}  // namespace corvane
