// Encoding of names, strings and stored values for the PDF writer's output:
// name escapes, literal strings encrypted per object, the hexadecimal form
// of strings for the PostScript reader, composites cut into DSC-sized
// lines, matrices and font boxes.
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// Writes names, strings, arrays, dictionaries, matrices and font boxes as text on the device's
// output stream. pdf_write_value picks the form from the first bytes of a value and hands it to
// the name, string or composite code, or copies it unchanged. Encryption applies when KeyLength is
// nonzero and the object number is not -1, and it is tested before the hexadecimal and DSC forms.
// The two enciphering functions return the count of input bytes they consumed, which
// pdf_put_composite uses to step over each string it meets. Each string sets up its own cipher
// state, so strings of one object do not depend on their order.
bool pdf_dsc_values(const kx_device_pdf* pdev) { return pdev->ForOPDFRead && pdev->ProduceDSC; }

void pdf_write_bytes(stream* s, const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t written = 0;
    sputs(s, data, size, &written);
}

// Decodes the body of a literal string that begins at data[0] == '(' into
// `out`; returns the bytes of `data` consumed, up to and including the
// matching ')' (all of them when it is missing).
// `out` holds at least `size` bytes; *pcount receives the count decoded.
std::uint32_t pdf_decode_literal(const std::uint8_t* data, std::uint32_t size, std::uint8_t* out,
                                 std::uint32_t* pcount) {
    // Each pushed byte uses up at least one input byte, so n cannot pass `size` and `out` needs no
    // bounds check.
    std::uint32_t n = 0;
    const auto push = [&](std::uint8_t b) { out[n++] = b; };
    // Counts only the parentheses nested inside the string, as the opening one at data[0] is
    // skipped. For "(a(b)c)" the first ')' lowers depth from 1 to 0 and is kept, the second finds
    // depth 0 and ends the string, giving "a(b)c".
    int depth = 0;
    std::uint32_t i = 1;
    while (i < size) {
        std::uint8_t c = data[i++];
        if (c == '\\') {
            if (i >= size) break;
            c = data[i++];
            switch (c) {
            case 'n': push('\n'); break;
            case 'r': push('\r'); break;
            case 't': push('\t'); break;
            case 'b': push('\b'); break;
            case 'f': push('\f'); break;
            case '\r':
                // A backslash before CR LF is one line continuation, so the LF is swallowed too;
                // otherwise it would be decoded as a data byte.
                if (i < size && data[i] == '\n') ++i;
                break;
            case '\n': break;   // a line continuation
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0';
                    // Takes up to two more octal digits and stops early at another byte. "\053"
                    // gives 5 * 8 + 3 = 43, the '+' character; "\777" gives 511, which the cast
                    // below cuts to 255.
                    for (int k = 0; k < 2 && i < size && data[i] >= '0' && data[i] <= '7'; ++k)
                        v = v * 8 + (data[i++] - '0');
                    push(static_cast<std::uint8_t>(v));
                } else {
                    // Other escaped bytes stand for themselves. This covers "\(", "\)" and "\\",
                    // which arrive here without touching depth.
                    push(c);
                }
            }
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                *pcount = n;
                return i;
            }
            --depth;
        }
        push(c);
    }
    *pcount = n;
    return size;
}

// The ForOPDFRead form of a literal string value: its bytes in hexadecimal.
void pdf_put_hex_literal(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size) {
    stream* s = pdev->output_stream;
    // Only the DSC form sets the string on lines of its own and breaks it; otherwise the digits
    // run on unbroken.
    const bool dsc = pdf_dsc_values(pdev);
    static const char hex[] = "0123456789ABCDEF";
    if (dsc) sputc(s, '\n');
    sputc(s, '<');
    // Characters on the current line, starting at 1 for the '<' just written.
    int line = 1;
    // The bytes between the parentheses; a backslash and a digit begin a
    // three-digit octal escape, a backslash and another byte stand for it.
    const std::uint32_t end = size > 0 && data[size - 1] == ')' ? size - 1 : size;
    for (std::uint32_t i = 1; i < end;) {
        std::uint8_t b = data[i++];
        if (b == '\\' && i < end) {
            const std::uint8_t c = data[i];
            if (c >= '0' && c <= '9') {
                int v = 0;
                for (int k = 0; k < 3 && i < end; ++k) v = v * 8 + (data[i++] - '0');
                b = static_cast<std::uint8_t>(v);
            } else {
                b = c;
                ++i;
            }
        }
        // Keeps lines within 255 characters, counting the closing '>'. The first line breaks after
        // 126 bytes (1 + 252 characters); later ones start from 0 and hold up to 127 bytes, or 254
        // digits. The test comes before a pair of digits, so a pair is not split.
        if (dsc && line > 252) {
            sputc(s, '\n');
            line = 0;
        }
        sputc(s, static_cast<std::uint8_t>(hex[b >> 4]));
        sputc(s, static_cast<std::uint8_t>(hex[b & 15]));
        line += 2;
    }
    sputc(s, '>');
    if (dsc) sputc(s, '\n');
}

// A composite cut into lines of at most 255 characters, each ended before
// the last '/', '[', '{', '(' or blank that fits.
void pdf_put_dsc_lines(stream* s, const std::uint8_t* data, std::uint32_t size) {
    constexpr std::uint32_t max_line = 255;
    std::uint32_t line_start = 0;
    std::uint32_t i = 0;
    while (i < size) {
        const std::uint8_t c = data[i];
        // A line break already in the data is copied with its line and restarts the count, so no
        // extra newline is added here.
        if (c == '\r' || c == '\n') {
            ++i;
            pdf_write_bytes(s, data + line_start, i - line_start);
            line_start = i;
            continue;
        }
        // The line already holds 255 characters and data[i] would be one more. With line_start 0
        // and the last delimiter at 240, bytes 0 to 239 are written and the next line starts with
        // the delimiter. If no delimiter is found, cut stays at i and the line is broken at 255.
        if (i - line_start >= max_line) {
            std::uint32_t cut = i;
            // The bound leaves out the byte at line_start. A line usually starts with the
            // delimiter of the previous cut, and cutting there again would write an empty line and
            // never advance.
            for (std::uint32_t j = i; j > line_start + 1; --j) {
                const std::uint8_t d = data[j - 1];
                if (d == '/' || d == '[' || d == '{' || d == '(' || d == ' ') {
                    cut = j - 1;
                    break;
                }
            }
            pdf_write_bytes(s, data + line_start, cut - line_start);
            sputc(s, '\n');
            line_start = cut;
            // Scanning resumes at the cut, so the bytes carried over are counted in the new line.
            i = cut;
            continue;
        }
        ++i;
    }
    pdf_write_bytes(s, data + line_start, size - line_start);
    sputc(s, '\n');
}

}  // namespace

// Bytes outside '!' to '~' and the PDF delimiters become '#' and two hex digits, so a blank is
// written as "#20". '#' itself becomes "#23", since a reader would take a bare one as the start of
// an escape.
void pdf_put_name_chars_1_2(stream* s, const std::uint8_t* data, std::uint32_t size) {
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        switch (c) {
        case 0:
            stream_puts(s, "BnZr");
            break;
        case '#': case '%': case '(': case ')': case '/': case '<': case '>':
        case '[': case ']': case '{': case '}': {
            // Four bytes hold exactly '#', two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "#%02x", c);
            stream_puts(s, hex);
            break;
        }
        default:
            if (c < '!' || c > '~') {
                char hex[4];
                std::snprintf(hex, sizeof hex, "#%02x", c);
                stream_puts(s, hex);
            } else {
                sputc(s, c);
            }
        }
    }
}

// The device argument is ignored: one escaping routine serves every device.
pdf_put_name_chars_proc_t pdf_put_name_chars_proc(const kx_device_pdf*) {
    return pdf_put_name_chars_1_2;
}

void pdf_put_name_chars(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size) {
    pdf_put_name_chars_proc(pdev)(pdev->output_stream, data, size);
}

void pdf_put_name(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size) {
    sputc(pdev->output_stream, '/');
    pdf_put_name_chars(pdev, data, size);
}

// Does not encrypt and takes no object number; binary_allowed decides whether s_write_ps_string
// gets print_binary_ok.
void pdf_put_string(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size) {
    s_write_ps_string(pdev->output_stream, data, size, pdev->binary_allowed ? print_binary_ok : 0);
}

// Expects data[0] to be '(' and returns the bytes consumed through the matching ')', or a negative
// error. Escapes are decoded first because the cipher must run over the string's real bytes, not
// its written form. Key setup and allocation come before any output, so a failure in either leaves
// the stream untouched.
int pdf_encrypt_encoded_string(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                               std::int64_t object_number) {
    stream* s = pdev->output_stream;
    stream_arcfour_state rc4;
    // Without a key the string is refused rather than written in the clear.
    const int code = pdf_encrypt_init(pdev, object_number, &rc4);
    if (code < 0) return code;
    kq_memory_t* mem = pdev->output_memory;
    // The decoded text is no longer than the input, so `size` bytes are enough; an empty input
    // still asks for one byte.
    auto* bytes = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, size > 0 ? size : 1, "pdf_encrypt_encoded_string"));
    if (!bytes) return_error(kq_error_vmerror);
    std::uint32_t count = 0;
    const std::uint32_t consumed = pdf_decode_literal(data, size, bytes, &count);
    // Enciphers in place in pieces of up to 100 bytes; 250 bytes go as 100, 100 and 50. The same
    // rc4 state runs through all pieces, so the result is that of one pass.
    for (std::uint32_t done = 0; done < count; done += 100) {
        const std::uint32_t n = count - done < 100 ? count - done : 100;
        s_arcfour_process_buffer(&rc4, bytes + done, n);
    }
    // A literal with escapes: the enciphered bytes are binary.
    s_write_ps_string(s, bytes, count, print_hex_not_ok);
    kq_free_object(mem, bytes, "pdf_encrypt_encoded_string");
    return static_cast<int>(consumed);
}

namespace {

int pdf_hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A hexadecimal string of an encrypted object: its bytes decoded,
// enciphered and written again in hex.  The number of text bytes consumed
// (through the closing '>').
int pdf_encrypt_hex_string(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                           std::int64_t object_number) {
    stream_arcfour_state rc4;
    int code = pdf_encrypt_init(pdev, object_number, &rc4);
    if (code < 0) return code;
    stream* s = pdev->output_stream;
    stream_puts(s, "<");
    std::uint32_t i = 1;
    // The pending first digit of a pair, or -1 when none is waiting.
    int high = -1;
    static const char digits[] = "0123456789abcdef";
    const auto put_byte = [&](std::uint8_t b) {
        // Enciphers one byte at a time; rc4 carries the key stream from call to call, so bytes
        // must be passed in order and once each.
        s_arcfour_process_buffer(&rc4, &b, 1);
        sputc(s, static_cast<std::uint8_t>(digits[b >> 4]));
        sputc(s, static_cast<std::uint8_t>(digits[b & 15]));
    };
    for (; i < size && data[i] != '>'; ++i) {
        const int d = pdf_hex_digit(data[i]);
        if (d < 0) continue;   // white space
        if (high < 0) {
            high = d;
        } else {
            put_byte(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A missing last digit counts as 0, so "<ABC>" is enciphered as the bytes AB and C0.
    if (high >= 0) put_byte(static_cast<std::uint8_t>(high << 4));   // an odd final digit
    stream_puts(s, ">");
    // Steps past the '>' when there is one; without it the whole input is consumed.
    return static_cast<int>(i < size ? i + 1 : size);
}

// With encryption on, text outside strings is copied as it is and each string is replaced by its
// enciphered form. For "[/A(xy)/B]" it copies "[/A", enciphers the four bytes "(xy)", then copies
// "/B]". No DSC line cutting is done in that case. An error stops midway, after earlier parts have
// been written.
int pdf_put_composite(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                      std::int64_t object_number) {
    stream* s = pdev->output_stream;
    if (pdev->KeyLength != 0 && object_number != -1) {
        std::uint32_t i = 0;
        // Everything before this index has been written, either copied or as an enciphered string.
        std::uint32_t copied = 0;
        while (i < size) {
            // Must come before the string test, or the first '<' of a dictionary would start a
            // hexadecimal string.
            if (data[i] == '<' && i + 1 < size && data[i + 1] == '<') {
                i += 2;   // a dictionary, not a string
                continue;
            }
            if (data[i] != '(' && data[i] != '<') {
                ++i;
                continue;
            }
            pdf_write_bytes(s, data + copied, i - copied);
            const int n = data[i] == '<'
                              ? pdf_encrypt_hex_string(pdev, data + i, size - i, object_number)
                              : pdf_encrypt_encoded_string(pdev, data + i, size - i, object_number);
            if (n < 0) return n;
            // n is at least 1 here, since both functions consume the opening character, so the
            // loop moves forward. Delimiters inside a string are skipped along with it.
            i += static_cast<std::uint32_t>(n);
            copied = i;
        }
        pdf_write_bytes(s, data + copied, size - copied);
        return 0;
    }
    if (pdf_dsc_values(pdev)) {
        sputc(s, '\n');
        if (size <= 255) {
            pdf_write_bytes(s, data, size);
        } else {
            pdf_put_dsc_lines(s, data, size);
        }
        return 0;
    }
    pdf_write_bytes(s, data, size);
    return 0;
}

// Returns 0 on success and a negative code when encryption fails; an empty value writes nothing.
// The order of the tests matters, as each later one relies on the forms already ruled out.
int pdf_write_value(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                    std::int64_t object_number) {
    stream* s = pdev->output_stream;
    if (size == 0) return 0;
    if (data[0] == '/') {
        pdf_put_name(pdev, data + 1, size - 1);
        return 0;
    }
    // Catches a lone '(', '[' or '{' before the tests below can take it for the start of a string
    // or composite.
    if (size == 1) {
        pdf_write_bytes(s, data, size);
        return 0;
    }
    if (size > 3 && data[0] == 0 && data[1] == 0 && data[size - 1] == 0) {
        // The binary name form: two zero bytes, "/", the name, a zero byte.
        pdf_put_name(pdev, data + 3, size - 4);
        // The name starts at index 3 and four bytes are not part of it: for 0, 0, '/', 'A', 0 the
        // size is 5 and one byte, 'A', is passed on.
        return 0;
    }
    if (data[0] == '[' || data[0] == '{' || (size > 2 && data[0] == '<' && data[1] == '<'))
        return pdf_put_composite(pdev, data, size, object_number);
    if (data[0] == '(') {
        if (pdev->KeyLength != 0 && object_number != -1) {
            const int n = pdf_encrypt_encoded_string(pdev, data, size, object_number);
            // The consumed count matters only inside composites; here success is reported as 0.
            return n < 0 ? n : 0;
        }
        if (pdev->ForOPDFRead) {
            pdf_put_hex_literal(pdev, data, size);
            return 0;
        }
    }
    // Dictionaries have been sent to pdf_put_composite above, so a leading '<' now means a
    // hexadecimal string.
    if (data[0] == '<' && pdev->KeyLength != 0 && object_number != -1) {
        const int n = pdf_encrypt_hex_string(pdev, data, size, object_number);
        return n < 0 ? n : 0;
    }
    // Hexadecimal strings and everything else as they are.
    pdf_write_bytes(s, data, size);
    return 0;
}

// Either text may be null and is then left out. The numbers end with a blank, so `after` can begin
// directly with an operator.
void pdf_put_matrix(kx_device_pdf* pdev, const char* before, const kq_matrix* pmat,
                    const char* after) {
    stream* s = pdev->output_stream;
    if (before) stream_puts(s, before);
    pprintg6(s, "%g %g %g %g %g %g ", pmat->xx, pmat->xy, pmat->yx, pmat->yy, pmat->tx, pmat->ty);
    if (after) stream_puts(s, after);
}

void pdf_write_font_bbox(kx_device_pdf* pdev, const kq_int_rect* pbox) {
    // A degenerate box would make readers treat the font as empty.
    const int urx = pbox->q.x == pbox->p.x ? pbox->q.x + 1000 : pbox->q.x;
    // Each axis is widened on its own: corners (0, 0) and (0, 700) are written as [0 0 1000 700].
    // The caller's box is not changed.
    const int ury = pbox->q.y == pbox->p.y ? pbox->q.y + 1000 : pbox->q.y;
    pprintd4(pdev->output_stream, "/FontBBox[%d %d %d %d]", pbox->p.x, pbox->p.y, urx, ury);
}

void pdf_write_font_bbox_float(kx_device_pdf* pdev, const kq_rect* pbox) {
    // The comparison is exact, so a box that is merely very narrow keeps its width.
    const double urx = pbox->q.x == pbox->p.x ? pbox->q.x + 1000 : pbox->q.x;
    const double ury = pbox->q.y == pbox->p.y ? pbox->q.y + 1000 : pbox->q.y;
    pprintg4(pdev->output_stream, "/FontBBox[%g %g %g %g]", pbox->p.x, pbox->p.y, urx, ury);
}

}  // namespace corvane
