// XMP metadata of the PDF writer: the packet that repeats the document
// information in the XMP vocabulary, written at close as the catalog's
// /Metadata stream; its escaping, date and identifier rules; and the
// Unicode conversions the decoding of document-information strings uses.
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_device.h"
#include "base/stream/stream.h"

namespace corvane {

// ---- Unicode conversions ------------------------------------------------------------

using UTF32 = std::uint32_t;
using UTF16 = std::uint16_t;
using UTF8 = std::uint8_t;

enum ConversionResult : int {
    conversionOK = 0,
    sourceExhausted = 1,   // the input ends inside a character
    targetExhausted = 2,   // no room for the next character
    sourceIllegal = 3,
};
enum ConversionFlags : int {
    strictConversion = 0,    // unpaired surrogates are illegal
    lenientConversion = 1,   // they are passed through
};

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);
// Whether the `length` bytes form one legal UTF-8 sequence.
bool isLegalUTF8(const UTF8* source, int length);
// Whether the sequence that starts at `source` is legal and ends by `sourceEnd`.
bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);

// ---- XML output ---------------------------------------------------------------------

// Bytes as XML character data: control bytes as "&#%d;", the five markup
// characters as entities, UTF-8 sequences unchanged.
void pdf_xml_data_write(stream* s, const std::uint8_t* data, std::uint32_t size);
// " name=".
void pdf_xml_attribute_name(stream* s, const char* name);
// "'" + the bytes as character data + "'".
void pdf_xml_attribute_value_data(stream* s, const std::uint8_t* data, std::uint32_t size);
using pdf_xmp_writer = void (*)(stream* s, const std::uint8_t* data, std::uint32_t size);

// ---- Document information ----------------------------------------------------------

// The string value of `key` in Info (parentheses of a literal string
// removed), at most `size` bytes copied; 0 when absent or not a string.
int pdf_get_docinfo_item(kx_device_pdf* pdev, const char* key, char* buf, int size);
// Decodes a document-information string and hands the result to the
// writer; -15 for a code outside DSCEncodingToUnicode or a failed UTF-16
// conversion, -25 without memory.
int pdf_xmp_write_translated(kx_device_pdf* pdev, stream* s, const std::uint8_t* data,
                             std::uint32_t size, pdf_xmp_writer writer);
// The value of `key` decoded, or the default text, through the writer.
int pdf_xmp_write_docinfo_item(kx_device_pdf* pdev, stream* s, const char* key,
                               const char* default_text, pdf_xmp_writer writer);

// ---- Dates and identifiers ----------------------------------------------------------

// The writer's clock's local date as "YYYY-MM-DD"; its length.
int pdf_xmp_time(const kx_device_pdf* pdev, char* buf, int size);
// A PDF date ("D:YYYYMMDDHHmmSS+HH'mm'" or a prefix of it) rewritten in
// place into ISO 8601 ("YYYY-MM-DDTHH:mm:SS+HH:mm"); `buf` is scratch of
// `size` bytes and `dt` must hold 25 bytes.  The new length.
int pdf_xmp_convert_time(char* dt, int dtl, char* buf, int size);
// The UUID timestamp of the time the device opened, in 100 ns units.
std::uint64_t pdf_uuid_time(const kx_device_pdf* pdev);
// Lower-case hex digits of the low `bytes` bytes of `value`.
void writehex(char** pp, std::uint64_t value, int bytes);
// "xxxxxxxx-xxxx-1xxx-yxxx-nnnnnnnnnnnn" into buf (terminated).
void pdf_make_uuid(const std::uint8_t node[6], std::uint64_t uuid_time, int time_seq, char* buf,
                   int size);
int pdf_make_document_uuid(kx_device_pdf* pdev, const std::uint8_t node[6], char* buf, int size);
int pdf_make_instance_uuid(kx_device_pdf* pdev, const std::uint8_t node[6], char* buf, int size);

// ---- The packet and the stream ------------------------------------------------------

// The whole packet into `s`; `node` is 6 digest bytes of the output.
int pdf_write_document_metadata(kx_device_pdf* pdev, const std::uint8_t node[6], stream* s);
// At close, from PDF 1.4 on when document information is taken from the
// job: the metadata stream, referred to from the catalog.  0 when not
// written; a failure writes no stream.
int pdf_document_metadata(kx_device_pdf* pdev);

}  // namespace corvane
