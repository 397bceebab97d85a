// Fonts of the PDF writer: base fonts (the copies of a source font that are
// embedded) and FontDescriptors.  The font resources extend this header.
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_device.h"
#include "base/font/font.h"

namespace corvane {

// ---- Base fonts -----------------------------------------------------------------------

struct pdf_base_font_t {
    kq_font* copied;          // subset copy: every glyph shown is added to it
    kq_font* complete;        // all glyphs; == copied when no separate copy; none when dropped
    int do_subset;            // 0 undecided, 1 full font, 2 subset
    int is_standard;
    int num_glyphs;
    std::uint8_t* CIDSet;     // one bit per CID, most significant bit first
    std::uint32_t CIDSet_size;
    std::uint8_t* font_name;  // without subset prefixes
    std::uint32_t font_name_size;
    bool written;
    cos_dict_t* FontFile;
};

// True when `size` >= 7, bytes 0-5 are 'A'..'Z' and byte 6 is '+'.
bool pdf_has_subset_prefix(const std::uint8_t* str, std::uint32_t size);
// The length of the leading subset prefixes (all of them, repeatedly).
std::uint32_t pdf_subset_prefixes_length(const std::uint8_t* str, std::uint32_t size);
// The six letters and '+' (7 bytes) made from the used-code bits.
void pdf_make_subset_prefix(const std::uint8_t* used, int count, char prefix[7]);
// Prefixes the name held in *pstr / *psize (a block of the memory `mem`),
// resizing it; -25 when it cannot grow.
int pdf_add_subset_prefix(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize,
                          const std::uint8_t* used, int count);
// The level-1.2 unique name: a trailing run of '~' followed by hexadecimal
// digits is cut after its first '~', then "~%lx" of `object_number` is added.
// The result (a new block of `mem`) replaces *pstr; -25 when memory runs out.
int pdf_adjust_font_name(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize,
                         std::int64_t object_number);

// The decision of a subset, without the font: 1 full, 2 subset.
int pdf_subset_decision(int subset_fonts, int max_subset_pct, int num_glyphs, int used_glyphs);

// Makes the base font of a source font: a subset copy whose FontMatrix is
// `orig_matrix` (translation dropped) and, when the whole font may be
// written, a complete copy.  -25 without memory, -15 for a kind of font
// that cannot be copied, or the copying error.
int pdf_base_font_alloc(kx_device_pdf* pdev, pdf_base_font_t** ppbfont, kq_font* font,
                        const kq_matrix* orig_matrix, bool is_standard);
// Frees the record, its copies, its CIDSet and its name.
void pdf_base_font_free(kq_memory_t* mem, pdf_base_font_t* pbfont);
const std::uint8_t* pdf_base_font_name(const pdf_base_font_t* pbfont, std::uint32_t* psize);
kq_font* pdf_base_font_font(const pdf_base_font_t* pbfont, bool complete);
bool pdf_base_font_is_subset(const pdf_base_font_t* pbfont);
// Frees the complete copy (when it is not the subset copy); none remains.
void pdf_base_font_drop_complete(pdf_base_font_t* pbfont);
void pdf_set_FontFile_object(pdf_base_font_t* pbfont, cos_dict_t* pcd);
const cos_dict_t* pdf_get_FontFile_object(const pdf_base_font_t* pbfont);
int pdf_is_standard_font(const pdf_base_font_t* pbfont);
int pdf_base_font_copy_glyph(pdf_base_font_t* pbfont, kq_glyph glyph, kq_font* font);
// 1 when a subset is written; decides on the first call.
int pdf_do_subset_font(kx_device_pdf* pdev, pdf_base_font_t* pbfont, std::uint64_t rid);
// "/FontFile2", "/FontFile" or "/FontFile3" for the copy's kind.
const char* pdf_FontFile_key(int FontType, bool plain_fontfile);
// A data stream holding the CIDSet bits; its object number in *pid.
int pdf_write_CIDSet(kx_device_pdf* pdev, pdf_base_font_t* pbfont, std::int64_t* pid);
// "(" then the names of the subset copy's glyphs (not .notdef) as PDF names, then ")".
int pdf_write_CharSet(kx_device_pdf* pdev, pdf_base_font_t* pbfont);
// The same string as a value of object `object_number` (enciphered for it
// when the document is encrypted).
int pdf_write_CharSet_string(kx_device_pdf* pdev, pdf_base_font_t* pbfont,
                             std::int64_t object_number);
// The FontFile key and " %ld 0 R" of the written program.
int pdf_write_FontFile_entry(kx_device_pdf* pdev, pdf_base_font_t* pbfont);
// Writes the font program once, as a data stream of the kind FontType asks
// for; *ppcd gets the stream's dictionary.
int pdf_write_embedded_font(kx_device_pdf* pdev, pdf_base_font_t* pbfont, int FontType,
                            const kq_int_rect* FontBBox, std::uint64_t rid, cos_dict_t** ppcd);
// Ends a font program's data stream.
int pdf_end_fontfile(kx_device_pdf* pdev, pdf_data_writer_t* pdw);

// ---- FontDescriptors ------------------------------------------------------------------

enum : int {
    // FONT_IS_FIXED_WIDTH (1) comes with the font header.
    FONT_IS_SERIF = 2,
    FONT_IS_SYMBOLIC = 4,
    FONT_IS_ADOBE_ROMAN = 32,   // Nonsymbolic
    FONT_IS_ITALIC = 64,
    FONT_IS_ALL_CAPS = 0x10000,
    FONT_IS_SMALL_CAPS = 0x20000,
};

struct pdf_font_descriptor_values_t {
    int Ascent, CapHeight, Descent, ItalicAngle, StemV;
    kq_int_rect FontBBox;
    int Flags;
    int AvgWidth, Leading, MaxWidth, MissingWidth, StemH, XHeight;
};

// One glyph as the descriptor computation sees it.
struct pdf_fd_glyph_t {
    const char* name;        // none for a glyph without name (CIDFonts)
    std::uint32_t name_size;
    bool is_notdef;
    double wx, wy;           // width for the font's WMode
    kq_rect box;
    int num_pieces;
};

struct pdf_fd_input_t {
    int FontType;
    bool pdfa;               // PDFA on
    bool has_cid_bbox;       // a CIDFont whose FontBBox has differing sides
    kq_int_rect cid_bbox;    // scaled already
};

// Computes the descriptor values from the glyphs.
void pdf_compute_descriptor_values(const pdf_fd_input_t* in, const pdf_fd_glyph_t* glyphs,
                                   int num_glyphs, pdf_font_descriptor_values_t* out);

struct pdf_font_descriptor_t {
    pdf_resource_t common;
    pdf_font_descriptor_values_t common_values;
    std::uint8_t FontName[256];
    std::uint32_t FontName_size;
    pdf_base_font_t* base_font;
    int FontType;
    int embed;
    cos_dict_t* Style;
    char Lang[9];
    cos_dict_t* FD;
    bool written;
    std::int64_t CIDSet_id;
};

extern const kq_struct_type_t st_pdf_font_descriptor;   // "pdf_font_descriptor_t"

// A FontDescriptor resource of the font (its id) owning a new base font.
int pdf_font_descriptor_alloc(kx_device_pdf* pdev, pdf_font_descriptor_t** ppfd, kq_font* font,
                              bool embed);
int pdf_font_descriptor_FontType(const pdf_font_descriptor_t* pfd);
bool pdf_font_descriptor_embedding(const pdf_font_descriptor_t* pfd);
const std::uint8_t* pdf_font_descriptor_name(const pdf_font_descriptor_t* pfd,
                                             std::uint32_t* psize);
std::int64_t pdf_font_descriptor_id(const pdf_font_descriptor_t* pfd);
kq_font* pdf_font_descriptor_font(const pdf_font_descriptor_t* pfd, bool complete);
const std::uint8_t* pdf_font_descriptor_base_name(const pdf_font_descriptor_t* pfd,
                                                  std::uint32_t* psize);
void pdf_font_descriptor_drop_complete_font(pdf_font_descriptor_t* pfd);
bool pdf_font_descriptor_is_subset(const pdf_font_descriptor_t* pfd);
// Adds a shown glyph to the base font's subset copy.
int pdf_font_used_glyph(pdf_font_descriptor_t* pfd, kq_glyph glyph, kq_font* font);
// Reserves the descriptor's object number when it has none; 0.
int pdf_mark_font_descriptor_used(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd);

int pdf_compute_font_descriptor(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd);
// Document end, first step: the values and, with embedding, the program.
int pdf_finish_FontDescriptor(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd);
// Document end, second step: the dictionary (and the CIDSet it names).
int pdf_write_FontDescriptor(kx_device_pdf* pdev, pdf_font_descriptor_t* pfd);
// "/Flags", then the required items, then the optional items that are not 0,
// each as "/Key value" and a newline.
void pdf_write_FontDescriptor_items(stream* s, const pdf_font_descriptor_values_t* v);
// Sets Symbolic and clears Nonsymbolic unless Symbolic is set; 1 with a
// descriptor, else 0.
int mark_font_descriptor_symbolic(pdf_font_descriptor_t* pfd);

}  // namespace corvane
