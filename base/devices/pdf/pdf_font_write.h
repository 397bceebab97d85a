// Writing the font resources at document end: font and CIDFont
// dictionaries with their widths, encodings and CIDToGIDMaps, CMap and
// ToUnicode streams, the shared encoding of the bitmap fonts, and the PDF/A
// conversion of TrueType fonts with differences into Type 0 fonts.
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_font.h"

namespace corvane {

struct kq_cmap_t;

// Calls `proc` on every font resource of the 16 chains; writes each one
// that has an object number and is not written yet.
int write_font_resources(kx_device_pdf* pdev, pdf_resource_t** chains);
// One font dictionary (BaseFont finished, ToUnicode written when needed,
// then the kind's write_contents).
int pdf_write_font_resource(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);

// "/FirstChar %d/LastChar %d/Widths[" and the rounded widths, 16 a line.
int pdf_write_Widths(kx_device_pdf* pdev, int first, int last, const double* widths);
// "/DW" and "/W" (WMode 0) or "/DW2" and "/W2" (WMode 1) of a CIDFont.
int pdf_write_CIDFont_widths(kx_device_pdf* pdev, const pdf_font_resource_t* pdfont, int wmode);
// The widths, CIDSystemInfo and Subtype of a CIDFont; ends the object.
int write_contents_cid_common(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int subtype);

// 1 when code `ch` of the resource's Encoding differs from the base
// encoding (-1: none), 0 when not, or an error.
int pdf_different_encoding_element(const pdf_font_resource_t* pdfont, int ch, int encoding_index);
// The first differing code from `ch0`, 256 when none, or an error.
int pdf_different_encoding_index(const pdf_font_resource_t* pdfont, int ch0);
// The Encoding object `id` with the Differences from code `ch` on.
int pdf_write_encoding(kx_device_pdf* pdev, const pdf_font_resource_t* pdfont, std::int64_t id, int ch);
// "/Encoding %ld 0 R" with `id`, or the base encoding's name, or nothing.
int pdf_write_encoding_ref(kx_device_pdf* pdev, const pdf_font_resource_t* pdfont, std::int64_t id);
// Encoding and Subtype of a simple font; ends the object and writes its
// Encoding object when there are differences.
int pdf_write_simple_contents(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);

// Type 3 fonts: the bitmap fonts and the fonts of glyph procedures.
int pdf_write_contents_bitmap(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
int pdf_finish_write_contents_type3(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
// The Differences encoding shared by every bitmap font ("/a0" ... ).
int pdf_write_bitmap_fonts_Encoding(kx_device_pdf* pdev);

// A CMap (or ToUnicode CMap) as a stream; its resource in *ppres.
int pdf_write_cmap(kx_device_pdf* pdev, const kq_cmap_t* pcmap, pdf_resource_t** ppres, int font_index);
int pdf_cmap_alloc(kx_device_pdf* pdev, const kq_cmap_t* pcmap, pdf_resource_t** ppres, int font_index);

// Two flag bits of a compiled-in glyph (value 0x7fff0000 + d): bit 0 set
// when a reader finds the character of the glyph's name in a simple
// Type 1 or TrueType font without a ToUnicode map, bit 1 the same for a
// Type 3 font.  0 for a d outside the table.
int kq_c_pdf_glyph_type(std::uint32_t d);
// True when the resource needs a ToUnicode stream for its collected map.
bool pdf_font_needs_ToUnicode(const pdf_font_resource_t* pdfont);

// PDF/A: a TrueType resource whose codes differ from its base encoding
// becomes a CIDFontType 2 under a new Type 0 resource that takes over its
// object number.
int pdf_convert_truetype_font(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
int pdf_convert_truetype_font_descriptor(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
// The OneByteIdentityH CMap stream and its CIDSystemInfo, once per document.
int pdf_write_OneByteIdentityH(kx_device_pdf* pdev);

}  // namespace corvane
