// Composite-font text on the PDF writer: Type 0 fonts that choose their
// descendants by escapes, shifts or code ranges (shown as runs of one-byte
// strings in the descendants), Type 0 fonts with a CMap over CIDFonts
// (shown through a Type 0 resource over a CIDFont resource), and text shown
// directly with a CIDFont (through a Type 0 wrapper with an identity CMap).
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_text.h"
#include "base/font/cmap.h"

namespace corvane {

// Each processor works on the rest of the enumerator's text with a work
// buffer of `bsize` bytes (pdf_text_buffer_size); the enumerator's index is
// moved past what was written, also when an error follows.

// Type 0 without a CMap: 0, 2 when a run was written only in part, or an
// error (-15 for texts other than strings, codes above 255; -28 when the
// buffer is too small).
int process_composite_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize);
// Type 0 with a CMap: 0 or an error (-15 for texts other than strings, for
// descendants other than CIDFonts and Type 1 or CFF fonts, and for spacing
// added to spaces in runs of the latter; the CMap's decoding errors, after
// the whole codes before the failing one were written).  Runs of Type 1 or
// CFF descendants are shown as strings of codes of their own resources.
int process_cmap_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize);
// Glyphs of a CIDFont: 0 or an error (-15 for glyphs that are not CIDs
// 0..65535, -28 when the buffer cannot hold two bytes per CID).
int process_cid_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize);

// The trial walk of a Type 0 font without a CMap: true when the text meets
// a Type 3 descendant (the walk stops at the end of the text or at the
// first decoding error).
bool pdf_composite_meets_type3(const kq_text_params_t* text, kq_font* font);

// The predefined CMap names a document of the compatibility level may name
// without embedding the CMap.
bool pdf_is_standard_cmap_name(const std::uint8_t* name, std::uint32_t size, double level);

// Gives a Type 0 resource without an Encoding the Encoding of the CMap (for
// descendant `font_index`): the predefined name, "/Identity-H" or
// "/Identity-V", or a reference to the CMap written as a stream (one per
// CMap and descendant).  The resource keeps a copy of the CMap's name and
// its writing mode; a CMap of Unicode values with one code-space range of
// 2-byte codes gives the resource the device's identity ToUnicode map.
int pdf_type0_set_encoding(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, const kq_cmap_t* pcmap,
                           int font_index);

// The once-per-CID report of a glyph missing from a CIDFont (its name cut
// to 47 characters).  `count` bounds the CIDs recorded (the source font's
// CIDCount); CIDs at or above it are reported once for all.  True when the
// report was written now.
bool pdf_report_missing_cid(kx_device_pdf* pdev, pdf_font_resource_t* pdsubf, int count, std::uint32_t cid,
                            kq_glyph glyph, const kq_font* font);

}  // namespace corvane
