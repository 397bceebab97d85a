// Simple-font text on the PDF writer: character codes of font resources,
// glyph widths, ToUnicode maps and the showing of strings through the text
// state (pdf_text_encode.cpp), and the choice of the font resource a source
// font's text goes to, with the per-font cache of seen glyphs and real
// widths (pdf_font_cache.cpp).
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/font/text.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/state/imager_state.h"

namespace corvane {

// The CTM without its translation.
inline kq_matrix pdf_ctm_linear(const kq_imager_state* pis) {
    kq_matrix m = pis->ctm;
    m.tx = m.ty = 0;
    return m;
}

// (x, y) as a distance through `m`.
inline kq_point pdf_distance(double x, double y, const kq_matrix* m) {
    kq_point p{};
    kq_distance_transform(x, y, m, &p);
    return p;
}

// ---- The glyphs table of a text operation ------------------------------------------------
//
// Every distinct (code, glyph) of the text in s[0 .. num_all_chars), and the
// pairs whose glyph is not yet placed in the font's resource in
// s[unused_offset .. unused_offset + num_unused_chars).  One block holds the
// header and its 2 * unused_offset pairs.
struct pdf_char_glyph_pairs_t {
    int num_all_chars;
    int num_unused_chars;
    int unused_offset;             // the capacity of each part
    pdf_char_glyph_pair_t* s;      // 2 * unused_offset pairs, just after this header
};

// ---- Widths --------------------------------------------------------------------------------

struct pdf_glyph_width_t {
    double w;
    kq_point xy;
    kq_point v;
};

struct pdf_glyph_widths_t {
    pdf_glyph_width_t Width;          // as the resource states it, thousandths of text space
    pdf_glyph_width_t real_width;     // as the source font advances
    bool replaced_v;                  // the source glyph has its own vertical vector
};

// The text parameters of a string and its source font.
struct pdf_text_process_state_t {
    pdf_text_settings_t values;
    kq_font* font;
};

// ---- The font cache ------------------------------------------------------------------------
//
// One element per source font (by its id): the resource its text goes to,
// which glyphs (or CIDs) are already placed there and the font's real
// advances.  The list hangs from the device's font_cache, newest first; an
// element is dropped when its font is freed (the font's free notification)
// and the whole list when the device closes.
struct pdf_font_cache_elem_t {
    pdf_font_cache_elem_t* next;
    std::uint64_t font_id;
    int num_chars;                    // bits of glyph_usage
    int num_widths;                   // entries of real_widths (pairs for Type 3)
    pdf_font_resource_t* pdfont;
    std::uint8_t* glyph_usage;        // most significant bit first
    double* real_widths;
    kx_device_pdf* pdev;
    kq_font* font;                    // the font whose notification list holds this element
};

// The element of the font's id, or none.
pdf_font_cache_elem_t** pdf_locate_font_cache_elem(kx_device_pdf* pdev, kq_font* font);
std::uint64_t pdf_font_cache_elem_id(const kq_font* font);
// The sizes of the two arrays of a font's element.
void font_cache_elem_array_sizes(const kq_font* font, int* num_widths, int* num_chars);
// The font's free notification: drops the element (data) when the font goes.
int pdf_notify_remove_font(void* proc_data, void* event_data);
// Frees every element and its registration with its font (device close).
void pdf_free_font_cache(kx_device_pdf* pdev);
// The number of elements held (for statistics and tests).
int pdf_font_cache_size(const kx_device_pdf* pdev);

int pdf_attach_font_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t* pdfont);
int pdf_attached_font_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** pdfont,
                               std::uint8_t** glyph_usage, double** real_widths, int* num_chars,
                               int* num_widths);

bool pdf_is_simple_font(const kq_font* font);
bool pdf_is_CID_font(const kq_font* font);
int pdf_refine_encoding_index(const kx_device_pdf* pdev, int index, bool is_standard);
bool pdf_check_encoding_compatibility(const pdf_font_resource_t* pdfont,
                                      const pdf_char_glyph_pair_t* pairs, int num_chars);
bool pdf_is_compatible_encoding(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, kq_font* font,
                                const pdf_char_glyph_pair_t* pairs, int num_chars);

// Glyphs tables.
int pdf_alloc_text_glyphs_table(kq_memory_t* mem, pdf_char_glyph_pairs_t** pcgp, int num_chars);
void pdf_free_text_glyphs_table(kq_memory_t* mem, pdf_char_glyph_pairs_t* cgp);
// Adds a pair to the full list (unless its code is there) and to the pending
// part (unless bit usage_index is marked in glyph_usage); -28 when full.
int store_glyphs(pdf_char_glyph_pairs_t* cgp, const std::uint8_t* glyph_usage, int char_cache_size,
                 kq_char char_code, kq_glyph glyph, int usage_index);
// The next code and glyph of the enumerator's text (a simple font's
// encoding, or the font's own decoding): 0, 2 at the end, or an error.
int pdf_next_char_glyph(kq_text_enum_t* penum, kq_font* font, kq_char* pchar, kq_glyph* pglyph);

int pdf_find_font_resource(kx_device_pdf* pdev, kq_font* font, int rtype, pdf_font_resource_t** ppdfont,
                           pdf_char_glyph_pairs_t* cgp, bool compatible_encoding);
int pdf_make_font_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** ppdfont,
                           pdf_char_glyph_pairs_t* cgp);
int pdf_make_font3_resource(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** ppdfont);
int pdf_obtain_font_resource_encoded(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t** ppdfont,
                                     pdf_char_glyph_pairs_t* cgp);
int pdf_obtain_font_resource(pdf_text_enum_t* penum, const kq_const_string* pstr,
                             pdf_font_resource_t** ppdfont);
int pdf_obtain_font_resource_unencoded(pdf_text_enum_t* penum, kq_const_string* pstr,
                                       pdf_font_resource_t** ppdfont, const kq_glyph* gdata);
int pdf_reserve_char_code_in_pdfont(pdf_font_resource_t* pdfont, pdf_char_glyph_pairs_t* cgp,
                                    kq_glyph glyph, int* last_reserved_char);
int pdf_obtain_cidfont_resource(kx_device_pdf* pdev, kq_font* subfont, pdf_font_resource_t** ppdsubf,
                                pdf_char_glyph_pairs_t* cgp);
int pdf_obtain_parent_type0_font_resource(kx_device_pdf* pdev, pdf_font_resource_t* pdsubf, std::uint32_t font_index,
                                          const kq_const_string* CMapName, pdf_font_resource_t** pdfont);

// ---- Codes, widths, strings (pdf_text_encode.cpp) --------------------------------------------

int pdf_encode_glyph(kq_font* bfont, kq_glyph glyph0, std::uint8_t* buf, int buf_size, int* char_code_length);
int pdf_encode_string_element(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t* pdfont, kq_char ch,
                              const kq_glyph* gdata);
int pdf_add_ToUnicode(kx_device_pdf* pdev, kq_font* font, pdf_font_resource_t* pdfont, kq_glyph glyph,
                      kq_char ch, const kq_const_string* gnstr);
int pdf_char_widths(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int ch, kq_font* font,
                    pdf_glyph_widths_t* pwidths);
int pdf_glyph_widths(pdf_font_resource_t* pdfont, int wmode, kq_glyph glyph, kq_font* orig_font,
                     pdf_glyph_widths_t* pwidths, const double cdevproc_result[10]);
void pdf_char_widths_to_uts(const pdf_font_resource_t* pdfont, pdf_glyph_widths_t* pwidths);
int pdf_font_orig_matrix(const kq_font* font, kq_matrix* pmat);
int glyph_orig_matrix(const kq_font* font, kq_glyph cid, kq_matrix* pmat);
int pdf_used_charproc_resources(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
int pdf_shift_text_currentpoint(pdf_text_enum_t* penum, const kq_point* wpt);
void adjust_first_last_char(pdf_font_resource_t* pdfont, const std::uint8_t* str, int size);
int process_plain_text(kq_text_enum_t* pte, void* vbuf, std::uint32_t bsize);
int pdf_process_string_aux(pdf_text_enum_t* penum, kq_const_string* pstr, const kq_glyph* gdata,
                           const kq_matrix* pfmat, pdf_text_process_state_t* pts);
int process_text_modify_width(pdf_text_enum_t* pte, kq_font* font, pdf_text_process_state_t* ppts,
                              const kq_const_string* pstr, kq_point* pdpt, const kq_glyph* gdata,
                              bool composite);

// Text parameters of a string (size, matrix, spacing): 0, bits 0x40 and
// 0x80 for spacing that cannot be stated, or an error.
int pdf_update_text_state(pdf_text_process_state_t* ppts, pdf_text_enum_t* penum,
                          pdf_font_resource_t* pdfont, const kq_matrix* pfmat);
float pdf_calculate_text_size(kq_imager_state* pis, pdf_font_resource_t* pdfont, const kq_matrix* pfmat,
                              kq_matrix* smat, kq_matrix* tmat, kq_font* font, kx_device_pdf* pdev);
int pdf_set_text_process_state(kx_device_pdf* pdev, const kq_text_enum_t* pte,
                               pdf_text_process_state_t* ppts);
int transform_delta_inverse(const kq_point* pdelta, const kq_matrix* pmat, kq_point* ppt);

}  // namespace corvane
