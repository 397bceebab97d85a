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
// The six letters and '+' (7 bytes) made from the used-code bits, the
// six-letter number moved on by `ordinal` (the subset's place among the
// document's subsets, 0 for the first): equal bits give different tags.
void pdf_make_subset_prefix(const std::uint8_t* used, int count, char prefix[7],
                            std::uint32_t ordinal = 0);
// Puts the 7-byte `prefix` before the name held in *pstr / *psize (a block
// of the memory `mem`, or none), resizing it; -25 when it cannot grow.
int pdf_put_subset_prefix(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize, const char prefix[7]);
// Prefixes the name with the tag made from the used-code bits
// (pdf_make_subset_prefix), as pdf_put_subset_prefix.
int pdf_add_subset_prefix(kq_memory_t* mem, std::uint8_t** pstr, std::uint32_t* psize,
                          const std::uint8_t* used, int count, std::uint32_t ordinal = 0);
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

// ---- Font resources -------------------------------------------------------------------
//
// A font resource is what a PDF font dictionary is made from: one per font
// (and per Type 3 bitmap font) text is shown with.  It records the codes or
// CIDs used, their widths, the encoding and the ToUnicode map, and is written
// at document end.  Font resources live in the writer's resource chains of
// type Font (rt_font) or, for CIDFonts, CIDFont (rt_cid_font); their record is
// `st_pdf_font_resource`, whose finalize procedure frees the arrays the
// resource owns.

struct pdf_font_resource_t;
struct pdf_char_proc_ownership_t;
struct kq_cmap_t;
struct kq_cid_system_info_t;

// Writes the kind-specific rest of a font dictionary.
using pdf_font_write_contents_proc_t = int (*)(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);

// A code shown and the glyph it selected.
struct pdf_char_glyph_pair_t {
    kq_char chr;
    kq_glyph glyph;
};
static_assert(sizeof(pdf_char_glyph_pair_t) == 16);

// One code of a simple font's encoding.
struct pdf_encoding_element_t {
    kq_glyph glyph;              // kq_no_glyph while the code is not used
    kq_const_string str;         // the glyph's name (not owned), possibly empty
    bool is_difference;          // the code must appear in Differences
};

struct pdf_font_resource_t {
    pdf_resource_t common;
    int FontType;                // 0, 1, 2, 3, 9, 11 or 42
    pdf_font_write_contents_proc_t write_contents;
    kq_const_string BaseFont;    // empty for bitmap Type 3 fonts
    int BaseFont_static;         // BaseFont is a static string (standard fonts)
    pdf_font_descriptor_t* FontDescriptor;   // none for Type 0, Type 3, standard fonts
    pdf_base_font_t* base_font;  // standard fonts only
    int count;                   // codes (256) or CIDs the arrays cover
    double* Widths;              // count widths, or none
    std::uint8_t* used;          // count bits, most significant bit first
    pdf_resource_t* res_ToUnicode;
    kq_cmap_t* cmap_ToUnicode;
    int (*mark_glyph)(const kq_memory_t* memory, kq_glyph glyph, void* data);
    void* mark_glyph_data;
    union {
        struct {
            pdf_font_resource_t* DescendantFont;
            char Encoding_name[32];      // written after "/Encoding "
            kq_const_string CMapName;    // not owned unless CMapName_owned
            int font_index;
            int cmap_is_standard;
            int CMapName_owned;          // CMapName is a block of the device's memory
            std::uint64_t cmap_key;      // CMap id + font index of an embedded CMap, 0 none
        } type0;
        struct {
            std::int64_t CIDSystemInfo_id;   // 0 when none
            std::uint16_t* CIDToGIDMap;      // CIDFontType 2 only
            double* Widths2;                 // vertical widths
            kq_point* v;                     // vertical origin per CID
            std::uint8_t* used2;             // CIDs with vertical metrics
            pdf_font_resource_t* parent;     // the Type 0 resource
            // CIDs already reported missing from the font: one bit per CID
            // below missing_count (the source font's CIDCount), made on the
            // first report.
            std::uint8_t* missing_reported;
            int missing_count;
        } cidfont;
        struct {
            int FirstChar, LastChar;
            int BaseEncoding;                // index into encoding_names, -1 none
            int preferred_encoding_index;
            pdf_encoding_element_t* Encoding;   // 256 elements, or none
            kq_point* v;                     // 256 pairs, or none
            int last_reserved_char;
            union {
                struct {
                    int is_MM_instance;
                } type1;
                struct {
                    kq_rect FontBBox;
                    kq_matrix FontMatrix;
                    pdf_char_proc_ownership_t* char_procs;
                    int max_y_offset;
                    int bitmap_font;
                    cos_dict_t* Resources;
                    std::uint8_t cached[32];
                } type3;
            } s;
        } simple;
    } u;
};
static_assert(std::is_trivially_copyable_v<pdf_font_resource_t>);
extern const kq_struct_type_t st_pdf_font_resource;   // "pdf_font_resource_t"

// A standard font's resource and the FontMatrix of the font it was made from.
struct pdf_standard_font_t {
    pdf_font_resource_t* pdfont;
    kq_matrix orig_matrix;
};

// The table of the 14 standard fonts (part of the writer's text data).
struct pdf_outline_fonts_t {
    pdf_standard_font_t* standard_fonts;
};

inline constexpr int PDF_NUM_STANDARD_FONTS = 14;

struct pdf_standard_font_info_t {
    const char* fname;
    int size;
    int base_encoding;           // index into encoding_names
};
// The 14 standard names with their base encodings; a row with no name ends it.
extern const pdf_standard_font_info_t standard_font_info[PDF_NUM_STANDARD_FONTS + 1];
// "StandardEncoding" ... "MacExpertEncoding" (indices 0 to 6).
extern const char* const encoding_names[7];

// The write_contents procedures of the font kinds.
int pdf_write_contents_type0(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
int pdf_write_contents_cid0(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
int pdf_write_contents_cid2(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
int pdf_write_contents_simple(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
int pdf_write_contents_std(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);

// Allocators: 0, -25 (nothing left behind), or another error of a step.
int font_resource_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, int rtype, std::uint64_t rid,
                        int FontType, int count, pdf_font_write_contents_proc_t write_contents);
int font_resource_simple_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                               int FontType, int count, pdf_font_write_contents_proc_t write_contents);
int font_resource_encoded_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                                int FontType, pdf_font_write_contents_proc_t write_contents);
int pdf_font_simple_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                          pdf_font_descriptor_t* pfd);
int pdf_font_std_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, bool is_original,
                       std::uint64_t rid, kq_font_base* pfont, int index);
// -15 for a descriptor whose FontType is neither 9 nor 11.
int pdf_font_cidfont_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                           pdf_font_descriptor_t* pfd);
int pdf_font_type0_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres, std::uint64_t rid,
                         pdf_font_resource_t* DescendantFont, const kq_const_string* CMapName);
int pdf_font_type3_alloc(kx_device_pdf* pdev, pdf_font_resource_t** ppfres,
                         pdf_font_write_contents_proc_t write_contents);

// The BaseFont of the resource (and the FontName of its descriptor); with
// `finish`, the subset prefix of a written subset.
int pdf_compute_BaseFont(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, bool finish);
// Object numbers for a resource about to be used in a content stream.
int pdf_assign_font_object_id(kx_device_pdf* pdev, pdf_font_resource_t* pdfont);
// The copied source font (complete or subset copy), or none.
kq_font* pdf_font_resource_font(const pdf_font_resource_t* pdfont, bool complete);
std::int64_t pdf_font_id(const pdf_font_resource_t* pdfont);
// Grows the per-CID arrays to `chars_count` entries (new ones zero); a
// smaller count changes nothing.  -25 (arrays unchanged) when memory runs
// out or the sizes overflow.
int pdf_resize_resource_arrays(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int chars_count);
// The width arrays of a CIDFont for a writing mode, made when missing: WMode
// 0 gives *w = Widths; WMode 1 gives *w = Widths2, *w0 = Widths and *v.
int pdf_obtain_cidfont_widths_arrays(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, int wmode,
                                     double** w, double** w0, kq_point** v);
// is_MM_instance of a simple resource from its Type 1/2 source font.
void set_is_MM_instance(pdf_font_resource_t* pdfont, const kq_font_base* pfont);

pdf_outline_fonts_t* pdf_outline_fonts_alloc(kq_memory_t* mem);
void pdf_outline_fonts_free(kq_memory_t* mem, pdf_outline_fonts_t* pofs);
// The 14-entry table of the device, or none (no text data).
pdf_standard_font_t* pdf_standard_fonts(const kx_device_pdf* pdev);
void pdf_clean_standard_fonts(const kx_device_pdf* pdev);
// Index 0..13 of a standard name, or -1.
int pdf_find_standard_font_name(const std::uint8_t* str, std::uint32_t size);

// The CIDSystemInfo dictionary; its strings encrypted for `object_id`
// when encrypting (object_id > 0).  -13 for a Registry or Ordering longer
// than 32 bytes.
int pdf_write_cid_system_info_to_stream(kx_device_pdf* pdev, stream* s, const kq_cid_system_info_t* pcidsi,
                                        std::int64_t object_id);
int pdf_write_cid_system_info(kx_device_pdf* pdev, const kq_cid_system_info_t* pcidsi, std::int64_t object_id);
// Writes the dictionary as an object of its own; its number in *id.
int pdf_write_cid_systemInfo_separate(kx_device_pdf* pdev, const kq_cid_system_info_t* pcidsi, std::int64_t* id);

// ---- Embedding decision ----

// The family names whose fonts may be embedded whatever their embedding
// rights say; each row a NUL-terminated name.
inline constexpr int PDF_EMBEDDING_WHITELIST_ROWS = 463;
extern const char _EmbeddingWhiteList[PDF_EMBEDDING_WHITELIST_ROWS][463];
// 1 when the name is on the list (or empty), else 0.
int IsInWhiteList(const char* Name, int size);

// 1 when a name is in a parameter list of names (exact bytes).
int embed_list_includes(const psdf_name_array* psa, const std::uint8_t* chars, std::uint32_t size);
// The standard index whose resource can show the given glyphs of the font,
// -1, or -28.
int find_std_appearance(const kx_device_pdf* pdev, kq_font_base* bfont, int mask,
                        pdf_char_glyph_pair_t* pairs, int num_glyphs);
// 1 when the font can be shown as standard font `index`.
int embed_as_standard(kx_device_pdf* pdev, kq_font* font, int index, pdf_char_glyph_pair_t* pairs,
                      int num_glyphs);
enum : int {
    FONT_EMBED_STANDARD = 0,     // shown as one of the 14 standard fonts
    FONT_EMBED_NO = 1,           // not embedded
    FONT_EMBED_YES = 2,          // embedded
};
// How a new font is shown; the standard index (or -1) in *pindex, except
// when licensing forbids embedding.
int pdf_font_embed_status(kx_device_pdf* pdev, kq_font* font, int* pindex, pdf_char_glyph_pair_t* pairs,
                          int num_glyphs);

}  // namespace corvane
