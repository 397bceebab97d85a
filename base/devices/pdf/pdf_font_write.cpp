// Font dictionaries written when the document closes: subset decisions,
// widths, encodings and ToUnicode maps depend on everything shown, so the
// font, CIDFont, Encoding, CMap and FontDescriptor objects are all written
// here, in a fixed order, from the font resources the text code filled.
#include "base/devices/pdf/pdf_font_write.h"
#include "base/devices/pdf/pdf_text_encode.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/font/cmap.h"
#include "base/font/known_encodings.h"
#include "base/fontwrite/psf_cmap.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"
#include "base/truetype/type42.h"

namespace corvane {

namespace {

// Turns the font resources collected while text was shown into PDF objects, starting from
// pdf_close_text_document, which fixes the order. For a numbered resource, pdf_write_font_resource
// settles the name, writes objects the dictionary refers to, opens the dictionary and hands over
// to the resource's write_contents function. That function adds the entries of its kind and has to
// close the object itself. An Encoding or glyph map of its own gets its number before the
// dictionary closes and is written after it, so that one object is open at a time.
constexpr std::uint32_t pfw_glyph_type_max = 21894;

// One bit per code or CID, highest bit first: 65 is byte 8 with the mask 0x80 >> 1 = 0x40. A null
// array means that nothing was shown. The caller keeps i within the array.
bool pfw_is_used(const std::uint8_t* used, int i) {
    return used && (used[i >> 3] & (0x80 >> (i & 7))) != 0;
}

// Widths and origins to the nearest integer, halves upward (negative
// widths too: -1000 stays -1000).
int pfw_round(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// Wraps the name writer in the form that psf_write_cmap takes as its callback, which includes an
// int result.
int pfw_put_name_chars(stream* s, const std::uint8_t* chars, std::uint32_t size) {
    pdf_put_name_chars_1_2(s, chars, size);
    return 0;
}

// The table behind kq_c_pdf_glyph_type: two bits per compiled-in glyph.
// Readers find the character of every name of the Latin character set
// (the names of StandardEncoding, ISOLatin1Encoding, WinAnsiEncoding and
// MacRomanEncoding) from the name alone, in simple and Type 3 fonts alike.
struct pfw_glyph_type_table {
    // Rounded up to whole bytes: 21895 glyphs at four to a byte take 5474.
    std::uint8_t bits[(pfw_glyph_type_max + 1 + 3) / 4];
    // Walks the four encodings and sets both bits of each named glyph in range; a glyph found in
    // several encodings is simply set again. One bit answers for Type 1 fonts and the other for
    // Type 3, so an entry ends up as 0 or 3.
    pfw_glyph_type_table() : bits{} {
        for (const int ei : {ENCODING_INDEX_STANDARD, ENCODING_INDEX_ISOLATIN1, ENCODING_INDEX_WINANSI,
                             ENCODING_INDEX_MACROMAN}) {
            for (kq_char c = 0; c < 256; ++c) {
                const kq_glyph g = kq_c_known_encode(c, ei);
                if (g == kq_no_glyph || g < kq_c_min_std_encoding_glyph) continue;
                const auto d = static_cast<std::uint32_t>(g - kq_c_min_std_encoding_glyph);
                kq_const_string_name name;
                if (d > pfw_glyph_type_max || kq_c_glyph_name(g, &name) < 0) continue;
                // .notdef stands for no character, so its entry stays 0.
                if (name.size == 7 && std::memcmp(name.data, ".notdef", 7) == 0) continue;
                // Offset 5, for example, goes to byte 1 with the mask 3 << 2.
                bits[d / 4] |= static_cast<std::uint8_t>(3u << (2 * (d % 4)));
            }
        }
    }
};

// "~KQ~" marks an extension glyph's added suffix: the name is cut at the
// first marker that has something after it.
std::uint32_t pfw_cut_extension(const std::uint8_t* data, std::uint32_t size) {
    // Adding 4 to i, instead of taking 4 from size, keeps names shorter than the marker from
    // wrapping the unsigned value. In a~KQ~12, 7 bytes long, the marker at 1 passes and 1 is
    // returned; a~KQ~ has nothing after its marker and keeps all 5 bytes.
    for (std::uint32_t i = 0; i + 4 < size; ++i) {
        if (std::memcmp(data + i, "~KQ~", 4) == 0) return i;
    }
    return size;
}

// Makes `text` of `size` bytes by a writer run twice: once to count, once
// into a block of the device's memory.  The block in *pdata (freed by the
// caller) or -25.
template <typename Writer>
int pfw_text_of(kx_device_pdf* pdev, Writer&& w, std::uint8_t** pdata, std::uint32_t* psize) {
    // The first run only counts, so that the block fits exactly. The writer therefore has to
    // produce the same bytes both times.
    stream count;
    s_init(&count, pdev->memory);
    swrite_position_only(&count);
    int code = w(&count);
    if (code < 0) return code;
    const std::int64_t n = stell(&count);
    // An empty text is refused as well, so a successful call hands back at least one byte.
    if (n <= 0 || n > 0x7fffffff) return_error(kq_error_limitcheck);
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(pdev->memory, static_cast<std::uint32_t>(n),
                                                           "pdf_write_cmap(text)"));
    if (!data) return_error(kq_error_vmerror);
    stream s;
    s_init(&s, pdev->memory);
    swrite_string(&s, data, static_cast<std::uint32_t>(n));
    code = w(&s);
    // The block is released here on failure, and the two results are set only on success, so the
    // caller has nothing to free after an error.
    if (code < 0) {
        kq_free_object(pdev->memory, data, "pdf_write_cmap(text)");
        return code;
    }
    *pdata = data;
    *psize = static_cast<std::uint32_t>(n);
    return 0;
}

}  // namespace

// Answers from a table built on the first call and kept from then on. d is the offset from
// kq_c_min_std_encoding_glyph; one beyond the table gives 0, the same as a glyph whose name
// readers cannot be expected to know.
int kq_c_pdf_glyph_type(std::uint32_t d) {
    static const pfw_glyph_type_table table;
    if (d > pfw_glyph_type_max) return 0;
    return (table.bits[d / 4] >> (2 * (d % 4))) & 3;
}

// ---- Widths --------------------------------------------------------------------------------

int pdf_write_Widths(kx_device_pdf* pdev, int first, int last, const double* widths) {
    stream* s = pdev->output_stream;
    // A font that showed nothing arrives with 256 and -1. As the range 0 to 0 it gets one array
    // entry, which agrees with its FirstChar and LastChar.
    if (last < first) first = last = 0;
    pprintd2(s, "/FirstChar %d/LastChar %d/Widths[", first, last);
    for (int i = first; i <= last; ++i) {
        const double w = widths ? psdf_round(widths[i], 100, 10) : 0;
        // Line breaks follow the code and not the position: starting at 60, the first break falls
        // before 64.
        pprintg1(s, (i & 15) ? " %g" : "\n%g", w);
    }
    stream_puts(s, "]\n");
    return 0;
}

namespace {

// False when the glyph of a CID cannot be had from the font (the CID is
// then left out of the widths); true without a font to ask.  A TrueType
// font finds the glyph through its encoding, or else through the
// resource's CIDToGIDMap (copies of CIDFonts, and of TrueType fonts shown by
// glyph index, have no encoding to ask); CID 0 stands for the .notdef glyph.
bool pfw_cid_has_glyph(const pdf_font_resource_t* pdfont, kq_font* font, int cid) {
    if (!font) return true;
    kq_glyph glyph;
    if (font->FontType == ft_CID_TrueType || font->FontType == ft_TrueType) {
        if (cid == 0) return true;
        // The font's own encoding is tried first and the map is the fallback. cid is a valid index
        // into the map because the caller stays below count.
        glyph = font->procs.encode_char(font, static_cast<kq_char>(cid), GLYPH_SPACE_INDEX);
        if (glyph == kq_no_glyph && pdfont->u.cidfont.CIDToGIDMap)
            glyph = kq_min_glyph_index + pdfont->u.cidfont.CIDToGIDMap[cid];
        if (glyph == kq_no_glyph) return false;
    } else {
        glyph = kq_min_cid_glyph + static_cast<kq_glyph>(cid);
    }
    kq_glyph_info_t info;
    // The width itself is dropped; success in getting it is the proof that the glyph exists.
    return font->procs.glyph_info(font, glyph, nullptr, GLYPH_INFO_WIDTH0, &info) >= 0;
}

}  // namespace

// Writes /DW and /W, or /DW2 and /W2 for wmode 1. The first pass counts the rounded widths of used
// CIDs and takes the most frequent as the default; the last writes the others in runs of
// consecutive CIDs. If CIDs 5 to 8 measure 1000, 500, 600 and 1000, the default is 1000 and the
// array holds 6[500 600 1000]: CID 5 is left out, but CID 8 is written because it directly
// continues a run.
int pdf_write_CIDFont_widths(kx_device_pdf* pdev, const pdf_font_resource_t* pdfont, int wmode) {
    stream* s = pdev->output_stream;
    const std::uint8_t* used = wmode ? pdfont->u.cidfont.used2 : pdfont->used;
    const double* w = wmode ? pdfont->u.cidfont.Widths2 : pdfont->Widths;
    const double* w0 = pdfont->Widths;
    const kq_point* v = wmode ? pdfont->u.cidfont.v : nullptr;
    // Vertical output needs the origins and the horizontal widths too. With an array missing
    // nothing is written, and the call still succeeds.
    if (!w || !used || (wmode && (!v || !w0))) return 0;
    const int count = pdfont->count;
    // One counter per absolute width; the last one collects everything from 1499 up.
    int counts[1500] = {};
    int pos = 0, neg = 0;
    bool any = false;
    for (int cid = 0; cid < count; ++cid) {
        if (!pfw_is_used(used, cid)) continue;
        const int iw = pfw_round(w[cid]);
        const int a = iw < 0 ? -iw : iw;
        counts[a < 1499 ? a : 1499]++;
        any = true;
        if (iw > 0) ++pos;
        else if (iw < 0) ++neg;
    }
    int dw = 0, best = 0;
    // Starting at 1 keeps zero from being chosen, so the default is 0 only if no used CID has
    // another width. The strict comparison gives a tie to the smaller width.
    for (int i = 1; i < 1500; ++i) {
        if (counts[i] > best) {
            best = counts[i];
            dw = i;
        }
    }
    // The counts ignore the sign, so the majority puts it back; vertical widths such as -1000 are
    // normally negative.
    if (neg > pos) dw = -dw;
    int dv = 0;
    if (wmode) {
        const int adw = dw < 0 ? -dw : dw;
        // The default height comes from the first used CID whose width matches the default. CIDs
        // with another height are written out one by one below.
        for (int cid = 0; cid < count; ++cid) {
            if (!pfw_is_used(used, cid)) continue;
            const int iw = pfw_round(w[cid]);
            int a = iw < 0 ? -iw : iw;
            if (a > 1499) a = 1499;
            if (a == adw) {
                dv = pfw_round(v[cid].y);
                break;
            }
        }
    }
    if (any) {
        if (wmode) pprintd2(s, "/DW2 [%d %d]\n", dv, dw);
        else pprintd1(s, "/DW %d\n", dw);
    }
    kq_font* font = pdf_font_resource_font(pdfont, false);
    // With -1 here, CID 0 would pass for the continuation of a run that was never opened.
    int prev = -2;
    bool written = false;
    for (int cid = 0; cid < count; ++cid) {
        if (!pfw_is_used(used, cid)) continue;
        // prev stays put for a skipped CID, so the gap ends the run and the next CID written
        // starts with its own number.
        if (!pfw_cid_has_glyph(pdfont, font, cid)) continue;
        const int iw = pfw_round(w[cid]);
        if (cid == prev + 1) {
            if (wmode) pprintd3(s, "\n%d %d %d", iw, pfw_round(v[cid].x), pfw_round(v[cid].y));
            else pprintd1(s, "\n%d", iw);
        } else {
            // A width equal to the default need not be written outside a run. For PDF/A this
            // shortcut is off, and each used CID that has a glyph is listed.
            if (!pdev->PDFA) {
                if (!wmode && iw == dw) continue;
                // Without a /W2 entry a reader puts the origin at half the horizontal width and at
                // the /DW2 height, so both have to match before the CID can be left out.
                if (wmode && iw == dw && pfw_round(v[cid].x) == pfw_round(w0[cid] / 2) &&
                    pfw_round(v[cid].y) == dv)
                    continue;
            }
            // A new run closes the one before it; the last run and the outer array are closed
            // after the loop.
            if (written) stream_puts(s, "]\n");
            else stream_puts(s, wmode ? "/W2[" : "/W[");
            written = true;
            if (wmode) pprintd4(s, "%d[%d %d %d", cid, iw, pfw_round(v[cid].x), pfw_round(v[cid].y));
            else pprintd2(s, "%d[%d", cid, iw);
        }
        prev = cid;
    }
    if (written) stream_puts(s, "]]\n");
    return 0;
}

// ---- CIDFonts and Type 0 --------------------------------------------------------------------

int write_contents_cid_common(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int subtype) {
    stream* s = pdev->output_stream;
    int code = 0;
    // A reader takes a missing /DW as 1000, so a font without widths has to state 0.
    if (pdfont->Widths) code = pdf_write_CIDFont_widths(pdev, pdfont, 0);
    else stream_puts(s, "/DW 0\n");
    if (code >= 0 && pdfont->u.cidfont.Widths2) code = pdf_write_CIDFont_widths(pdev, pdfont, 1);
    if (pdfont->u.cidfont.CIDSystemInfo_id)
        pprintld1(s, "/CIDSystemInfo %ld 0 R", static_cast<long>(pdfont->u.cidfont.CIDSystemInfo_id));
    pprintd1(s, "/Subtype/CIDFontType%d>>\n", subtype);
    const int end = pdf_end_separate(pdev, rt_font);
    return code < 0 ? code : end;
}

int pdf_write_contents_cid0(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    return write_contents_cid_common(pdev, pdfont, 0);
}

// Adds the map from CIDs to glyphs for an embedded font, then the common entries, then the map's
// stream if it needs one.
int pdf_write_contents_cid2(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    stream* s = pdev->output_stream;
    const std::uint16_t* map = pdfont->u.cidfont.CIDToGIDMap;
    const int count = pdfont->count;
    std::int64_t map_id = 0;
    if (pdfont->FontDescriptor && pdf_font_descriptor_embedding(pdfont->FontDescriptor)) {
        bool identity = true;
        // Only used CIDs are compared, up to the first that differs, so a different glyph at an
        // unused CID does not call for a stream. A missing map counts as the identity.
        for (int cid = 0; map && cid < count && identity; ++cid) {
            if (pfw_is_used(pdfont->used, cid) && map[cid] != cid) identity = false;
        }
        if (identity) {
            stream_puts(s, "/CIDToGIDMap /Identity\n");
        } else {
            // The number is reserved for the reference here; the stream has to wait until the
            // dictionary is closed.
            map_id = pdf_obj_ref(pdev);
            pprintld1(s, "/CIDToGIDMap %ld 0 R\n", static_cast<long>(map_id));
        }
    }
    int code = write_contents_cid_common(pdev, pdfont, 2);
    if (code < 0 || map_id == 0) return code;
    pdf_data_writer_t writer{};
    code = pdf_begin_data_stream(pdev, &writer, DATA_STREAM_BINARY | (pdev->CompressFonts ? DATA_STREAM_COMPRESS : 0),
                                 map_id);
    if (code < 0) return code;
    // Two bytes per CID, high byte first, with unused CIDs included because the position is the
    // CID. Glyph 300 gives 0x01 0x2c, and 1000 CIDs make 2000 bytes before compression.
    for (int cid = 0; cid < count; ++cid) {
        sputc(writer.binary.strm, static_cast<std::uint8_t>(map[cid] >> 8));
        sputc(writer.binary.strm, static_cast<std::uint8_t>(map[cid] & 0xff));
    }
    return pdf_end_data(&writer);
}

// Encoding_name is written as it stands, so it has to bring its own slash or reference syntax. The
// descendant needs its object number by now; pdf_assign_font_object_id gives it along with the
// parent's.
int pdf_write_contents_type0(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    stream* s = pdev->output_stream;
    if (pdfont->u.type0.Encoding_name[0]) pprints1(s, "/Encoding %s", pdfont->u.type0.Encoding_name);
    const pdf_font_resource_t* desc = pdfont->u.type0.DescendantFont;
    // The object is ended before the error goes back, so that it is not left open for whatever is
    // written next.
    if (!desc) {
        pdf_end_separate(pdev, rt_font);
        return_error(kq_error_rangecheck);
    }
    pprintld1(s, "/DescendantFonts[%ld 0 R]", static_cast<long>(pdf_font_id(desc)));
    stream_puts(s, "/Subtype/Type0>>\n");
    return pdf_end_separate(pdev, rt_font);
}

// ---- Encodings -------------------------------------------------------------------------------

int pdf_different_encoding_element(const pdf_font_resource_t* pdfont, int ch, int encoding_index) {
    const pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    if (!enc || ch < 0 || ch > 255) return 0;
    const pdf_encoding_element_t& e = enc[ch];
    if (e.is_difference) return 1;
    if (encoding_index < 0) return 0;
    if (e.glyph == kq_no_glyph) return 0;
    const kq_glyph g = kq_c_known_encode(static_cast<kq_char>(ch), encoding_index);
    kq_const_string_name name;
    const int code = kq_c_glyph_name(g, &name);
    if (code < 0) return code;
    if (name.size == e.str.size && (name.size == 0 || std::memcmp(name.data, e.str.data, name.size) == 0)) return 0;
    return 1;
}

// Finds the first code from ch0 on that needs an entry in /Differences. 256 means none, and
// pdf_write_simple_contents then does without an Encoding object.
int pdf_different_encoding_index(const pdf_font_resource_t* pdfont, int ch0) {
    for (int ch = ch0 < 0 ? 0 : ch0; ch < 256; ++ch) {
        const int code = pdf_different_encoding_element(pdfont, ch, pdfont->u.simple.BaseEncoding);
        if (code < 0) return code;
        if (code) return ch;
    }
    return 256;
}

// Writes Encoding object id with the differences from ch on; a caller that knows the first one
// passes it to skip the codes before it. An error midway ends the loop, but the array and the
// object are still closed before it is returned.
int pdf_write_encoding(kx_device_pdf* pdev, const pdf_font_resource_t* pdfont, std::int64_t id, int ch) {
    pdf_open_separate(pdev, id, rt_encoding);
    stream* s = pdev->output_stream;
    stream_puts(s, "<</Type/Encoding");
    int base = pdfont->u.simple.BaseEncoding;
    // In this output a font without a base encoding is compared with StandardEncoding, so names
    // that depart from it are listed even if they carry no mark.
    if (base < 0 && pdev->ForOPDFRead) {
        base = ENCODING_INDEX_STANDARD;
    } else if (base > 0 && base < 7) {
        pprints1(s, "/BaseEncoding/%s", encoding_names[base]);
    }
    stream_puts(s, "/Differences[");
    // Glyph name suffixes are cut off, except in ForOPDFRead output, which keeps the names whole.
    const bool extension_glyphs = pdev->ForOPDFRead == 0;
    const pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    int prev = -2, run = 0, code = 0;
    for (int i = ch < 0 ? 0 : ch; enc && i < 256; ++i) {
        code = pdf_different_encoding_element(pdfont, i, base);
        if (code < 0) break;
        // A Type 3 font has no built-in names to fall back on, so a used code with a name is
        // listed even where it equals the base encoding.
        if (!code && pdfont->FontType == ft_user_defined && pfw_is_used(pdfont->used, i) && enc[i].str.size)
            code = 1;
        if (!code) continue;
        // A code number is written only where a run begins, and each name after it belongs to the
        // next code. Codes 65, 66 and 70 named A, B and F come out as 65/A/B and 70/F.
        if (i == prev + 1) {
            ++run;
            // Breaks the line before the 17th name of a run, the 33rd and so on.
            if (run % 16 == 1) stream_puts(s, "\n");
        } else {
            pprintd1(s, "\n%d", i);
            run = 1;
        }
        std::uint32_t size = enc[i].str.size;
        if (extension_glyphs) size = pfw_cut_extension(enc[i].str.data, size);
        pdf_put_name(pdev, enc[i].str.data, size);
        prev = i;
        code = 0;
    }
    stream_puts(s, "]>>\n");
    const int end = pdf_end_separate(pdev, rt_encoding);
    return code < 0 ? code : end;
}

// A separate Encoding object takes precedence over a named base encoding. With neither, nothing is
// written and the font's built-in encoding applies.
int pdf_write_encoding_ref(kx_device_pdf* pdev, const pdf_font_resource_t* pdfont, std::int64_t id) {
    stream* s = pdev->output_stream;
    if (id != 0) {
        pprintld1(s, "/Encoding %ld 0 R", static_cast<long>(id));
    } else if (pdfont->u.simple.BaseEncoding > 0 && pdfont->u.simple.BaseEncoding < 7) {
        pprints1(s, "/Encoding/%s", encoding_names[pdfont->u.simple.BaseEncoding]);
    }
    return 0;
}

// Ends a Type 1 or TrueType dictionary. The Encoding number is taken first, so that the dictionary
// can refer to it; the object itself follows once the font is closed.
int pdf_write_simple_contents(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    stream* s = pdev->output_stream;
    const int ch = pdfont->u.simple.Encoding ? pdf_different_encoding_index(pdfont, 0) : 256;
    if (ch < 0) {
        pdf_end_separate(pdev, rt_font);
        return ch;
    }
    const std::int64_t id = ch < 256 ? pdf_obj_ref(pdev) : 0;
    pdf_write_encoding_ref(pdev, pdfont, id);
    // Kinds other than TrueType come out as Type1, or as MMType1 for a multiple-master instance.
    const char* subtype = pdfont->FontType == ft_TrueType ? "TrueType"
                          : (pdfont->FontType == ft_encrypted || pdfont->FontType == ft_encrypted2) &&
                                    pdfont->u.simple.s.type1.is_MM_instance
                              ? "MMType1"
                              : "Type1";
    pprints1(s, "/Subtype/%s>>\n", subtype);
    int code = pdf_end_separate(pdev, rt_font);
    if (code < 0 || id == 0) return code;
    // This still takes effect because pdf_close_text_document writes the descriptors after the
    // fonts.
    mark_font_descriptor_symbolic(pdfont->FontDescriptor);
    return pdf_write_encoding(pdev, pdfont, id, ch);
}

int pdf_write_contents_simple(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    pdf_write_Widths(pdev, pdfont->u.simple.FirstChar, pdfont->u.simple.LastChar, pdfont->Widths);
    return pdf_write_simple_contents(pdev, pdfont);
}

// Leaves out FirstChar, LastChar and Widths, which readers already have for the standard fonts.
int pdf_write_contents_std(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    return pdf_write_simple_contents(pdev, pdfont);
}

// ---- Type 3 fonts ----------------------------------------------------------------------------

int pdf_finish_write_contents_type3(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    stream* s = pdev->output_stream;
    pdf_write_font_bbox_float(pdev, &pdfont->u.simple.s.type3.FontBBox);
    pdf_write_Widths(pdev, pdfont->u.simple.FirstChar, pdfont->u.simple.LastChar, pdfont->Widths);
    stream_puts(s, "/Subtype/Type3>>\n");
    return pdf_end_separate(pdev, rt_font);
}

// Bitmap fonts share one Encoding object and name glyphs by code, a65 for code 65. Other Type 3
// fonts use their own glyph names and get an Encoding of their own, written after the font.
int pdf_write_contents_bitmap(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    stream* s = pdev->output_stream;
    auto& t3 = pdfont->u.simple.s.type3;
    const bool bitmap = t3.bitmap_font != 0;
    std::int64_t enc_id;
    if (bitmap) {
        pdf_bitmap_fonts_t* pbfs = pdf_bitmap_fonts_of(pdev);
        enc_id = pbfs ? pbfs->bitmap_encoding_id : 0;
    } else {
        enc_id = pdf_obj_ref(pdev);
    }
    pdf_write_encoding_ref(pdev, pdfont, enc_id);
    stream_puts(s, "/CharProcs <<");
    for (const pdf_char_proc_ownership_t* pcpo = t3.char_procs; pcpo; pcpo = pcpo->char_next) {
        const std::int64_t id = pcpo->char_proc ? pdf_resource_id(&pcpo->char_proc->common) : 0;
        if (bitmap) {
            pprintld2(s, "/a%ld %ld 0 R\n", static_cast<long>(pcpo->char_code), static_cast<long>(id));
        } else if (!pcpo->duplicate_char_name) {
            // Keys in a dictionary have to be unique, so a glyph flagged as repeating a name gets
            // no entry here.
            pdf_put_name(pdev, pcpo->char_name.data, pcpo->char_name.size);
            pprintld1(s, " %ld 0 R\n", static_cast<long>(id));
        }
    }
    stream_puts(s, ">>");
    const kq_matrix& m = t3.FontMatrix;
    pprintg6(s, "/FontMatrix[%g %g %g %g %g %g]", m.xx, m.xy, m.yx, m.yy, m.tx, m.ty);
    int code = pdf_finish_write_contents_type3(pdev, pdfont);
    if (code < 0) return code;
    // Starts at code 0, since no first difference was looked up for this font.
    if (!bitmap && enc_id != 0) code = pdf_write_encoding(pdev, pdfont, enc_id, 0);
    return code;
}

// Writes the Encoding that the bitmap fonts already refer to. Its names run from a0 up to
// max_embedded_code inclusive and have to match the CharProcs keys of pdf_write_contents_bitmap. A
// zero id means there is no such object to write.
int pdf_write_bitmap_fonts_Encoding(kx_device_pdf* pdev) {
    pdf_bitmap_fonts_t* pbfs = pdf_bitmap_fonts_of(pdev);
    if (!pbfs || pbfs->bitmap_encoding_id == 0) return 0;
    pdf_open_separate(pdev, pbfs->bitmap_encoding_id, rt_encoding);
    stream* s = pdev->output_stream;
    stream_puts(s, "<</Type/Encoding/Differences[0");
    for (int i = 0; i <= pbfs->max_embedded_code; ++i) {
        if ((i & 15) == 0) stream_puts(s, "\n");
        pprintd1(s, "/a%d", i);
    }
    stream_puts(s, "\n] >>\n");
    // Clearing the id makes a further call return at the top instead of writing the object twice.
    pbfs->bitmap_encoding_id = 0;
    return pdf_end_separate(pdev, rt_encoding);
}

// ---- CMaps -----------------------------------------------------------------------------------

int pdf_write_cmap(kx_device_pdf* pdev, const kq_cmap_t* pcmap, pdf_resource_t** ppres, int font_index) {
    pdf_data_writer_t writer{};
    int code = pdf_begin_data_stream(pdev, &writer, pdev->CompressFonts ? DATA_STREAM_COMPRESS : 0, 0);
    if (code < 0) return code;
    pdf_resource_t* pres = writer.pres;
    pres->where_used = 0;
    *ppres = pres;
    if (!pcmap->is_ToUnicode) {
        cos_dict_t* pcd = cos_stream_dict(pres->object);
        code = cos_dict_put_c_key_int(pcd, "/WMode", pcmap->WMode);
        // The name as a PDF name of whatever length.
        std::uint8_t* text = nullptr;
        std::uint32_t size = 0;
        if (code >= 0) {
            code = pfw_text_of(
                pdev,
                [&](stream* s) {
                    sputc(s, '/');
                    pdf_put_name_chars_1_2(s, pcmap->CMapName.data, pcmap->CMapName.size);
                    return 0;
                },
                &text, &size);
        }
        if (code >= 0) {
            code = cos_dict_put_c_key_string(pcd, "/CMapName", text, size);
            // The block belongs to this function after pfw_text_of succeeds, so it is freed
            // whether or not the entry could be added.
            kq_free_object(pdev->memory, text, "pdf_write_cmap(text)");
            text = nullptr;
        }
        // A negative index means no particular font, and the first CIDSystemInfo is then used for
        // the dictionary.
        const int fi = font_index < 0 ? 0 : font_index;
        if (code >= 0 && pcmap->CIDSystemInfo && fi < pcmap->num_fonts) {
            code = pfw_text_of(
                pdev,
                [&](stream* s) { return pdf_write_cid_system_info_to_stream(pdev, s, &pcmap->CIDSystemInfo[fi], 0); },
                &text, &size);
            if (code >= 0) {
                code = cos_dict_put_c_key_string(pcd, "/CIDSystemInfo", text, size);
                kq_free_object(pdev->memory, text, "pdf_write_cmap(text)");
            }
        }
        if (code >= 0) code = cos_dict_put_c_strings(pcd, "/Type", "/CMap");
    }
    if (code >= 0) {
        // A CMap without a name is written under the name of its resource.
        kq_const_string alt{reinterpret_cast<const std::uint8_t*>(pres->rname),
                            static_cast<std::uint32_t>(std::strlen(pres->rname))};
        code = psf_write_cmap(pdev->memory, writer.binary.strm, pcmap, pfw_put_name_chars,
                              pcmap->CMapName.size ? nullptr : &alt, font_index);
    }
    const int end = pdf_end_data(&writer);
    return code < 0 ? code : end;
}

int pdf_cmap_alloc(kx_device_pdf* pdev, const kq_cmap_t* pcmap, pdf_resource_t** ppres, int font_index) {
    return pdf_write_cmap(pdev, pcmap, ppres, font_index);
}

// ---- Font dictionaries ---------------------------------------------------------------------

bool pdf_font_needs_ToUnicode(const pdf_font_resource_t* pdfont) {
    int bit;
    switch (pdfont->FontType) {
    case ft_composite:
    case ft_TrueType:
        return true;
    case ft_encrypted:
    case ft_encrypted2:
        bit = 1;
        break;
    case ft_user_defined:
        bit = 2;
        break;
    default:
        return false;
    }
    const pdf_encoding_element_t* enc = pdfont->u.simple.Encoding;
    if (!enc) return true;
    for (int i = 0; i < 256; ++i) {
        kq_glyph g = enc[i].glyph;
        if (g == kq_no_glyph) continue;
        // A glyph number outside the compiled-in range is looked up by name, so a font's own glyph
        // called A is judged like the standard one. One without a name cannot be judged and calls
        // for a map.
        if (g < kq_c_min_std_encoding_glyph || g >= kq_min_cid_glyph) {
            if (enc[i].str.size == 0) return true;
            g = kq_c_name_glyph(enc[i].str.data, enc[i].str.size);
            if (g == kq_no_glyph) return true;
        }
        const kq_glyph d = g - kq_c_min_std_encoding_glyph;
        if (d > pfw_glyph_type_max) return true;
        if ((kq_c_pdf_glyph_type(static_cast<std::uint32_t>(d)) & bit) == 0) return true;
    }
    return false;
}

// The order matters here. The name is settled for good, with any subset prefix, and the ToUnicode
// and Resources objects are written before the dictionary is opened, since they cannot be written
// in the middle of it.
int pdf_write_font_resource(kx_device_pdf* pdev, pdf_font_resource_t* pdfont) {
    int code = pdf_compute_BaseFont(pdev, pdfont, true);
    if (code < 0) return code;
    // A map written earlier is kept in res_ToUnicode and not written again.
    if (pdfont->cmap_ToUnicode && !pdfont->res_ToUnicode && pdf_font_needs_ToUnicode(pdfont)) {
        code = pdf_cmap_alloc(pdev, pdfont->cmap_ToUnicode, &pdfont->res_ToUnicode, -1);
        if (code < 0) return code;
    }
    std::int64_t resources_id = 0;
    if (pdfont->FontType == ft_user_defined && pdev->CompatibilityLevel >= 1.2) {
        cos_dict_t* res = pdfont->u.simple.s.type3.Resources;
        if (res && res->elements && !res->written_flag) {
            // A number the dictionary already has is kept, since it may have been referred to.
            resources_id = res->object_number > 0 ? res->object_number : pdf_obj_ref(pdev);
            res->object_number = resources_id;
            code = cos_write_object(res, pdev, rt_font);
            if (code < 0) return code;
            res->written_flag = 1;
        }
    }
    const std::int64_t id = pdf_font_id(pdfont);
    pdf_open_separate(pdev, id, rt_font);
    stream* s = pdev->output_stream;
    stream_puts(s, "<<");
    if (pdfont->BaseFont.size > 0) {
        stream_puts(s, "/BaseFont");
        pdf_put_name(pdev, pdfont->BaseFont.data, pdfont->BaseFont.size);
    }
    // Points ahead: the descriptor is written after the fonts, so only its number is needed here.
    if (pdfont->FontDescriptor)
        pprintld1(s, "/FontDescriptor %ld 0 R", static_cast<long>(pdf_font_descriptor_id(pdfont->FontDescriptor)));
    if (pdfont->res_ToUnicode)
        pprintld1(s, "/ToUnicode %ld 0 R", static_cast<long>(pdf_resource_id(pdfont->res_ToUnicode)));
    // PDF 1.0 requires a /Name in the font dictionary; at higher levels it is left out.
    if (pdev->CompatibilityLevel > 1.0) stream_puts(s, "/Type/Font\n");
    else pprintld1(s, "/Type/Font/Name/R%ld\n", static_cast<long>(id));
    if (pdev->ForOPDFRead && pdfont->common.global) stream_puts(s, "/.Global true\n");
    if (resources_id) pprintld1(s, "/Resources %ld 0 R\n", static_cast<long>(resources_id));
    // The object opened above is ended before the error is returned.
    if (!pdfont->write_contents) {
        pdf_end_separate(pdev, rt_font);
        return_error(kq_error_unregistered);
    }
    code = pdfont->write_contents(pdev, pdfont);
    // Set even if write_contents failed, so that write_font_resources does not start the same
    // object a second time.
    pdfont->common.object->written_flag = 1;
    return code;
}

// Goes through the hash chains of one resource type. Resources without an object number are passed
// over, as no number was ever given out to refer to them, and so are those already written. The
// first error ends the walk.
int write_font_resources(kx_device_pdf* pdev, pdf_resource_t** chains) {
    for (int j = 0; j < NUM_RESOURCE_CHAINS; ++j) {
        for (pdf_resource_t* pres = chains[j]; pres; pres = pres->next) {
            if (!pres->object || pres->object->object_number <= 0 || pres->object->written_flag) continue;
            // The cast relies on the common part lying at the start of a font resource, so the
            // chains passed in must hold font or CIDFont resources.
            const int code = pdf_write_font_resource(pdev, reinterpret_cast<pdf_font_resource_t*>(pres));
            if (code < 0) return code;
        }
    }
    return 0;
}

// ---- Document end --------------------------------------------------------------------------

namespace {

// pdf_finish_resources calls back with the general resource type. This function and the next two
// restore the real type, so each has to be paired with the matching resource type.
int pfw_convert(kx_device_pdf* pdev, pdf_resource_t* pres) {
    return pdf_convert_truetype_font(pdev, reinterpret_cast<pdf_font_resource_t*>(pres));
}
int pfw_finish_descriptor(kx_device_pdf* pdev, pdf_resource_t* pres) {
    return pdf_finish_FontDescriptor(pdev, reinterpret_cast<pdf_font_descriptor_t*>(pres));
}
int pfw_write_descriptor(kx_device_pdf* pdev, pdf_resource_t* pres) {
    return pdf_write_FontDescriptor(pdev, reinterpret_cast<pdf_font_descriptor_t*>(pres));
}

}  // namespace

// Writes the text objects in an order that later steps rely on, and returns at the first error.
// Glyph procedures go first. TrueType conversion and the finishing of descriptors come before the
// font dictionaries, which read the descriptors, and the descriptors themselves are written after
// those.
int pdf_close_text_document(kx_device_pdf* pdev) {
    pdf_clean_standard_fonts(pdev);
    pdf_free_font_cache(pdev);
    int code = pdf_write_resource_objects(pdev, rt_char_proc);
    if (code < 0) return code;
    code = pdf_finish_resources(pdev, rt_font, pfw_convert);
    if (code < 0) return code;
    code = pdf_finish_resources(pdev, rt_font_descriptor, pfw_finish_descriptor);
    if (code < 0) return code;
    // CIDFonts go before the Type 0 fonts in the next chain, whose names are built from the
    // descendant's name, so a subset prefix is settled by then.
    code = write_font_resources(pdev, pdev->resources[rt_cid_font]);
    if (code < 0) return code;
    code = write_font_resources(pdev, pdev->resources[rt_font]);
    if (code < 0) return code;
    // The descriptors have to wait for the fonts: pdf_compute_BaseFont may still change FontName,
    // and pdf_write_simple_contents may mark a descriptor symbolic.
    code = pdf_finish_resources(pdev, rt_font_descriptor, pfw_write_descriptor);
    if (code < 0) return code;
    return pdf_write_bitmap_fonts_Encoding(pdev);
}

}  // namespace corvane
