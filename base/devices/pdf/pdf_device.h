// The PDF writer's device record and the operations of its core: the
// document (open, pages, close), content contexts, indirect objects and
// their recorded positions, the encoding of names, strings and stored
// values, data streams with their filters, functions, resources, asides and
// substreams.
//
// While a document is open, drawing appends content-stream operators to the
// current page's contents; shared resources become objects written to the
// "asides" temporary file; stream data of in-memory objects goes to the
// "streams" file; the "xref" file records, 8 bytes per object number, the
// output position at which each object began (positions inside the asides
// file carry the top bit).  At close the asides are copied behind the main
// output and the cross-reference table is built from the xref file.
//
// The current output stream is the vector base's `output_stream`: the main
// output, the asides stream while an object is written aside, or the top of
// a filter chain while a content or data stream is written.
//
// Encryption goes through one hook, `encrypt_init`, which keys an RC4 state
// for an object.  The security code sets it; until then it is none, and
// asking to encrypt (KeyLength not 0) is an error rather than output written
// in the clear.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/devices/psdf/psdf_device.h"
#include "base/geom/matrix.h"
#include "base/param/param_list.h"
#include "base/platform/kp_unix.h"
#include "base/state/line_params.h"
#include "base/stream/filter_rc4.h"

namespace corvane {

struct stream;
struct path;
struct clip_path;
struct cos_object_t;
struct cos_value_t;
struct kq_function_t;
struct kq_function_info_t;
struct kq_range_t;
struct kx_device_pdf;
struct pdf_text_data_t;
struct pdf_article_t;
struct kq_text_enum_t;
struct pdf_char_proc_t;
struct pdf_char_glyph_pairs_t;
struct pdf_font_resource_t;
struct kq_font;
using cos_array_t = cos_object_t;
using cos_dict_t = cos_object_t;
using cos_stream_t = cos_object_t;

// ---- Object kinds and resource types -----------------------------------------

// 0 to 14 are also resource types, each with 16 chains; the others only
// label objects.
enum pdf_resource_type : int {
    rt_color_space = 0,
    rt_ext_gstate = 1,
    rt_pattern = 2,
    rt_shading = 3,
    rt_xobject = 4,
    rt_other = 5,
    rt_font = 6,
    rt_char_proc = 7,
    rt_cid_font = 8,
    rt_cmap = 9,
    rt_font_descriptor = 10,
    rt_group = 11,
    rt_soft_mask = 12,
    rt_function = 13,
    rt_page = 14,
    rt_object = 15,
    rt_encoding = 16,
    rt_cid_system_info = 17,
    rt_halftone = 18,
    rt_length = 19,
    rt_stream = 20,
    rt_outline = 21,
    rt_article = 22,
    rt_dests = 23,
    rt_page_labels = 24,
    rt_thread = 25,
    rt_catalog = 26,
    rt_encrypt = 27,
    rt_pages_tree = 28,
    rt_metadata = 29,
    rt_icc_profile = 30,
    rt_annotation = 31,
    rt_none = 32,
};
inline constexpr int NUM_RESOURCE_TYPES = 15;
inline constexpr int NUM_RESOURCE_CHAINS = 16;

// ---- Content contexts ------------------------------------------------------------

enum pdf_context : int {
    PDF_IN_NONE = 0,     // between objects
    PDF_IN_STREAM = 1,   // inside the page's content stream, page scale in force
    PDF_IN_TEXT = 2,     // inside BT ... ET
    PDF_IN_STRING = 3,   // inside a text string operand
};

// Procedure-set bits of a page.
enum : int { ImageB = 1, ImageC = 2, ImageI = 4, Text = 8 };

// ---- Resources -------------------------------------------------------------------

struct pdf_resource_t {
    pdf_resource_t* next;        // next in its hash chain
    pdf_resource_t* prev;        // next older in the list of all resources
    std::uint64_t rid;           // graphics-library id of the source, 0 for none
    int named;                   // named through a pdfmark: kept, not written in bulk
                                 // (pdf_resource_named_object: its object is the named
                                 // object itself, owned by the named-object dictionary)
    int global;                  // referred to from a pdfmark form (ForOPDFRead)
    char rname[24];              // "R%ld" of the object number, or empty
    std::uint64_t where_used;    // bits of the pages and substreams using it
    cos_object_t* object;
};
static_assert(std::is_trivially_copyable_v<pdf_resource_t>);
inline constexpr int pdf_resource_named_object = 2;
extern const kq_struct_type_t st_pdf_resource;   // "pdf_resource_t"

// ---- Temporary files -----------------------------------------------------------------

struct pdf_temp_file_t {
    char file_name[kp_file_name_sizeof];
    std::FILE* file;
    char* file_buf;              // the file's buffer, pdf_temp_file_buffer_size bytes, or none
    stream* strm;                // write stream over file, or none (the xref file)
    std::uint8_t* strm_buf;
    stream* save_strm;           // the output stream while this one is the output
};
static_assert(std::is_trivially_copyable_v<pdf_temp_file_t>);
// Temporary files are written and read back in pieces of this size.
inline constexpr std::uint32_t pdf_temp_file_buffer_size = 65536;

// Cross-reference entries kept in the device before they go to the xref file.
inline constexpr int pdf_xref_window_size = 512;

// ---- Pages --------------------------------------------------------------------------

struct pdf_text_rotation {
    std::int64_t counts[5];      // text at 0, 90, 180, 270 degrees and other angles
    int Rotate;                  // -1 when unknown
};

struct pdf_page_dsc_info {
    int orientation;             // -1 unknown, else 0 to 3
    int viewing_orientation;     // -1 unknown, else 0 to 3
    double bounding_box[4];      // llx, lly, urx, ury
};
inline constexpr pdf_page_dsc_info pdf_page_dsc_info_initial = {-1, -1, {0, 0, 0, 0}};

struct pdf_page_t {
    cos_dict_t* Page;            // its object number is the page's number
    struct {
        double x, y;
    } MediaBox;                  // points
    int procsets;
    std::int64_t contents_id;
    std::int64_t resource_ids[7];   // dictionaries of resource types 0 to 6
    std::int64_t group_id;
    cos_array_t* Annots;
    pdf_text_rotation text_rotation;
    pdf_page_dsc_info dsc_info;
    int NumCopies_set;
    int NumCopies;
};
static_assert(std::is_trivially_copyable_v<pdf_page_t>);
extern const kq_struct_type_t st_pdf_page_element;   // "pdf_page_t[]"

// ---- The viewer state ----------------------------------------------------------------

// One saved copy of the graphics state a viewer holds at the current point
// of a content stream.
struct pdf_viewer_state {
    int transfer_not_identity;
    std::uint64_t transfer_ids[4];
    float opacity_alpha;
    float shape_alpha;
    int blend_mode;
    std::uint64_t halftone_id;
    std::uint64_t black_generation_id;
    std::uint64_t undercolor_removal_id;
    int overprint_mode;
    float smoothness;
    float flatness;
    int text_knockout;
    int fill_overprint;
    int stroke_overprint;
    int stroke_adjust;
    int fill_used_process_color;
    int stroke_used_process_color;
    kx_hl_saved_color saved_fill_color;
    kx_hl_saved_color saved_stroke_color;
    corvane::line_params line_params;   // dash-pattern pointer null in a saved copy
    float dash_pattern[kx_vector_max_dash];
};
static_assert(std::is_trivially_copyable_v<pdf_viewer_state>);
inline constexpr int pdf_viewer_stack_size = 11;

// ---- Substreams -----------------------------------------------------------------------

// The enclosing content state kept while a substream (form, pattern, glyph
// procedure, group) is written.
struct pdf_substream_save {
    int context;                         // pdf_context
    void* text_state;                    // the text code's state, opaque here
    path* clip_path;                     // the written clip path
    std::uint64_t clip_id;               // the written clip id
    int vs_bottom;                       // viewer_bottom of the enclosing stream
    stream* strm;                        // the enclosing output stream
    int procsets;
    cos_dict_t* substream_resources;
    pdf_resource_t* accumulating_substream_resource;
    kq_param_string object_name;
    int in_pdfmark_form;
    int skip_colours;
    int charproc_just_accumulated;
};
static_assert(std::is_trivially_copyable_v<pdf_substream_save>);
extern const kq_struct_type_t st_pdf_substream_save_element;   // "pdf_substream_save[]"
inline constexpr int pdf_substream_stack_size = 11;

// ---- Outlines ------------------------------------------------------------------------

// An outline item being built: it is written one step late, when its next
// sibling arrives or its level closes.
struct pdf_outline_node_t {
    std::int64_t id, parent_id, prev_id, first_id, last_id;   // 0: none
    int count;                   // the /Count to write
    cos_dict_t* action;          // the item's entries, or none
};
struct pdf_outline_level_t {
    pdf_outline_node_t first;    // only its numbers are used
    pdf_outline_node_t last;     // the latest item, not yet written
    int left;                    // items still expected before the level closes
};
inline constexpr int pdf_max_outline_depth = 32;

// ---- The device record ------------------------------------------------------------------

// Injectable clock of the writers that date their output: seconds since
// 1970.  None: the platform's real time.
using pdf_clock_proc = std::int64_t (*)();

struct kx_device_pdf : kx_device_psdf {
    int ps2write_mode;                    // 1 for "ps2write"
    double CompatibilityLevel;            // the PDF version written
    // Distiller parameters kept and reported.
    int PDFEndPage, PDFStartPage;
    int Optimize, ParseDSCCommentsForDocInfo, ParseDSCComments, EmitDSCWarnings,
        CreateJobTicket, PreserveEPSInfo, AutoPositionEPSFiles, PreserveCopyPage, UsePrologue;
    int OffOptimizations;
    // PDF/X boxes.
    kq_param_float_array PDFXTrimBoxToMediaBoxOffset;
    kq_param_float_array PDFXBleedBoxToTrimBoxOffset;
    int PDFXSetBleedBoxToMediaBox;
    // Fonts and numbering.
    int ReAssignCharacters, ReEncodeCharacters;
    std::int64_t FirstObjectNumber;
    int CompressFonts, PrintStatistics;
    // Base fonts without a name of their own: ".F1", ".F2", ... in the
    // order the document makes them.
    int nameless_font_count;
    // XMP identity.
    kq_param_string DocumentUUID, InstanceUUID;
    int DocumentTimeSeq;
    // ps2write options.
    int ForOPDFRead;
    kq_param_string OPDFReadProcsetPath;
    int CompressEntireFile;
    // Reader capabilities.
    int resources_first, widths_honoured, stroke_colour_separate;
    // Output flavour.
    int ProduceDSC, HaveTransparency, PatternImagemask, PDFX, PDFA, pdfax_abandoned;
    // Limits.
    std::int64_t MaxClipPathSize, MaxViewerMemorySize, MaxShadingBitmapSize, MaxInlineImageSize;
    kq_param_int_array DSCEncodingToUnicode;
    // Security parameters, flags and results.
    kq_param_string OwnerPassword, UserPassword;
    std::uint32_t KeyLength;              // bits; 0: no encryption
    std::int32_t Permissions;
    std::uint32_t EncryptionR;
    kq_param_string NoEncrypt;            // a key whose value is never encrypted
    int encrypt_metadata;
    int compute_document_digest;
    std::uint8_t encryption_O[32];
    std::uint8_t encryption_U[32];
    std::uint8_t encryption_key[16];
    std::uint32_t encryption_V;
    // Keys an RC4 state for the object; none until the security code sets it.
    int (*encrypt_init)(kx_device_pdf* pdev, std::int64_t object_number,
                        stream_arcfour_state* state);
    // DSC state.
    int is_eps;
    pdf_page_dsc_info doc_dsc_info;
    pdf_page_dsc_info page_dsc_info;
    // The live viewer model kept beside the vector base's written state.
    std::uint64_t written_halftone_id;
    std::uint64_t written_transfer_ids[4];
    int transfer_not_identity;
    std::uint64_t written_bg_id, written_ucr_id;
    int written_overprint_mode;
    int written_fill_overprint, written_stroke_overprint;
    // Compression of contents: 0 none, 2 Flate.
    int compression;
    int compression_at_page_start;
    // Temporary files.
    pdf_temp_file_t xref_file;
    // The latest cross-reference entries, not yet in the xref file: an
    // object reserved ahead and written soon after (a page's resources)
    // has its position recorded here rather than by a write into the file.
    // xref_window[0] is the entry of number FirstObjectNumber +
    // xref_window_start.
    std::int64_t xref_window[pdf_xref_window_size];
    std::int64_t xref_window_start;
    int xref_window_count;
    pdf_temp_file_t asides_file;
    pdf_temp_file_t streams_file;
    pdf_temp_file_t pictures_file;
    // Numbering.
    std::int64_t next_id;
    // One bit per object number from FirstObjectNumber: the object was
    // begun (pdf_open_obj).  Close gives every number reserved with a
    // position but never written a null object, so that no cross-reference
    // entry points into another object.  ids_opened_lost: a mark could not
    // be kept (memory), so the bits cannot be trusted.
    std::uint8_t* ids_opened;
    std::int64_t ids_opened_size;   // bytes
    int ids_opened_lost;
    // Document objects.
    cos_dict_t* Catalog;
    cos_dict_t* Info;
    cos_dict_t* Pages;
    // Page state.
    std::int64_t outlines_id;
    int next_page;
    int max_referred_page;
    // Subset tags given in this document so far: each tag after the first
    // is moved on by this count, so that different subsets (of different
    // fonts showing the same codes) never share one.
    std::uint32_t subset_tags_made;
    std::int64_t contents_id;
    int context;                          // pdf_context
    std::int64_t contents_length_id;
    std::int64_t contents_pos;
    int procsets;
    pdf_text_data_t* text;
    pdf_text_rotation text_rotation;
    pdf_page_t* pages;
    int num_pages;
    // Resources.
    std::uint64_t used_mask;
    pdf_resource_t* resources[NUM_RESOURCE_TYPES][NUM_RESOURCE_CHAINS];
    pdf_resource_t* cs_Patterns[5];       // pattern colour-space slots, cleared per page
    pdf_resource_t* last_resource;        // list of every resource allocated
    void* font_pointers[2];               // kept by the text code
    // Outlines, articles, destinations.
    pdf_outline_level_t outline_levels[pdf_max_outline_depth];
    int outline_depth, closed_outline_depth, outlines_open;
    pdf_article_t* articles;
    cos_dict_t* Dests;
    // Identity.
    std::uint8_t file_id[16];
    long uuid_time[2];
    // Named objects.
    cos_dict_t* global_named_objects;
    cos_dict_t* local_named_objects;
    cos_array_t* ni_stack;
    cos_array_t* namespace_stack;
    // Text cache and clip.
    void* font_cache;
    path* written_clip_path;
    // Page labels.
    cos_array_t* page_labels;
    int current_label_page;
    cos_dict_t* current_label;
    // Stacks.
    pdf_viewer_state viewer_stack[pdf_viewer_stack_size];
    int viewer_depth, viewer_bottom;
    pdf_viewer_state initial_viewer_state;
    int initial_state_set;
    int substream_stack_size;
    int substream_stack_depth;
    pdf_substream_save* substream_stack;
    // Substream context.
    int form_depth;
    cos_dict_t* substream_resources;
    // Colour model.
    int process_color_model;
    // Drawing switches.
    int skip_colours;
    int q_q_written;                      // "q q Q Q" written into this content stream
    // Type 3 and substream accumulation.
    void* font3;
    double char_width;                    // advance of the glyph procedure being made
    pdf_resource_t* accumulating_substream_resource;
    int charproc_just_accumulated;
    int in_pdfmark_form;
    // Images: the last image written to serve as a mask (its object number,
    // 0 for none), whether it is a soft mask, the data image whose painting
    // is suppressed, the mask's matrix and its height scale.
    std::int64_t image_mask_id;
    int image_mask_is_SMask;
    int image_mask_skip;
    kq_matrix image_mask_matrix;
    double image_mask_scale;
    // Patterns substituted by equal ones, and the page of the last drop.
    int pattern_substitutions;
    int last_pattern_drop_page;
    // pdfmark object name.
    kq_param_string object_name;
    // ps2write.
    std::int64_t procset_length;          // output position where the PDF body begins
    // Page setup (ps2write).
    int SetPageSize, RotatePages, FitPages, CenterPages, DoNumCopies, PreserveSeparation,
        PreserveDeviceN;
    int PDFACompatibilityPolicy;
    // The clock that dates the document and seeds its identifier.
    pdf_clock_proc clock;
    // The one-byte identity CMap shared by the TrueType fonts that PDF/A
    // turns into Type 0 fonts: the object numbers of its CIDSystemInfo
    // dictionary and of its stream, 0 until written (once per document).
    std::int64_t OneByteIdentityH_CIDSystemInfo_id;
    std::int64_t OneByteIdentityH_id;
    // The character-identity CMaps (horizontal, vertical) that serve as
    // ToUnicode of Type 0 fonts whose CMap maps Unicode values; written on
    // first use, none before.
    pdf_resource_t* Identity_ToUnicode_CMaps[2];
    // Text: the library's text enumerator while a text operation of the
    // writer runs it (else none), and the glyph procedure being written
    // between pdf_begin_char_proc and its end (else none).
    kq_text_enum_t* pte;
    pdf_char_proc_t* open_char_proc;
    // Text operations: the charpath bits of a charpath that repeats the
    // text just shown (else 0); a Type 3 charpath being replayed; the CTM
    // saved when a glyph procedure's capture began; and what the capture
    // compares other glyph procedures with (the text's glyphs, the font
    // resource, code, glyph and source font of the new procedure).
    int last_charpath_op;
    int type3charpath;
    kq_matrix_fixed charproc_ctm;
    pdf_char_glyph_pairs_t* find_char_cgp;
    pdf_font_resource_t* find_char_pdfont;
    int find_char_code;
    std::uint64_t find_char_glyph;
    kq_font* find_char_font;
};
static_assert(std::is_trivially_copyable_v<kx_device_pdf>);
extern const kq_struct_type_t st_device_pdfwrite;   // "kx_device_pdf"

extern const kx_device_pdf kq_pdfwrite_device;
extern const kx_device_pdf kq_ps2write_device;   // ps2write.cpp
// The "pdfwrite" prototype, for the devices made from it.
kx_device_pdf pdf_make_prototype();
extern const vector_procs pdf_vector_procs;

// ---- Document and pages (pdf_open.cpp, pdf_page.cpp, pdf_close.cpp) ---------------------

int pdf_open(kx_device* dev);
int pdf_output_page(kx_device* dev, int num_copies, int flush);
int pdf_close(kx_device* dev);
int pdf_close_page(kx_device_pdf* pdev, int num_copies);
int pdf_open_page(kx_device_pdf* pdev, pdf_context context);
// The object number of page `page_num`'s dictionary (from 1), made on first
// use with a reserved number; 0 below 1 or when memory runs out.
std::int64_t pdf_page_id(kx_device_pdf* pdev, int page_num);
pdf_page_t* pdf_current_page(kx_device_pdf* pdev);
cos_dict_t* pdf_current_page_dict(kx_device_pdf* pdev);
int pdf_write_page(kx_device_pdf* pdev, int page_num);
// Flushes every file; 1 when any has its error flag set.
int pdf_ferror(kx_device_pdf* pdev);
int pdf_open_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf);
int pdf_open_temp_stream(kx_device_pdf* pdev, pdf_temp_file_t* ptf);
int pdf_close_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf, int code);
int pdf_close_files(kx_device_pdf* pdev, int code);
int pdf_initialize_ids(kx_device_pdf* pdev);
void pdf_store_default_Producer(char buf[256]);
// "(D:YYYYMMDDHHmmSS" + mark + "HH'mm')" of time t in the local zone.
void pdf_format_date(char buf[64], std::int64_t t);
void pdf_reset_page(kx_device_pdf* pdev);
void pdf_reset_text(kx_device_pdf* pdev);
int pdf_set_process_color_model(kx_device_pdf* pdev, int model);
void pdf_print_orientation(kx_device_pdf* pdev, const pdf_page_t* page);
int pdf_dominant_rotation(const pdf_text_rotation* ptr);
double round_box_coord(double v);
// Byte position in the streams file's write stream.
std::int64_t pdf_streams_position(const kx_device_pdf* pdev);

// ---- The viewer-state stack (pdf_viewer.cpp) -----------------------------------------

int pdf_save_viewer_state(kx_device_pdf* pdev, stream* s);
int pdf_restore_viewer_state(kx_device_pdf* pdev, stream* s);
void pdf_load_viewer_state(kx_device_pdf* pdev, const pdf_viewer_state* pvs);
void pdf_reset_graphics(kx_device_pdf* pdev);
int pdf_remember_clip_path(kx_device_pdf* pdev, const clip_path* pcpath);

// ---- Content contexts (pdf_content.cpp) ---------------------------------------------

int pdf_open_contents(kx_device_pdf* pdev, pdf_context context);
int pdf_close_contents(kx_device_pdf* pdev, bool last);
int pdf_unclip(kx_device_pdf* pdev);
// Writes the document header once and sets the compression of contents.
int pdf_open_document(kx_device_pdf* pdev);

// ---- The PostScript form, "ps2write" (ps2write.cpp) --------------------------------------

// Copies the procedure sets into `s`: the reader (an empty slot unless the
// read-only file system holds procsets/opdfread.ps), MacRomanEncoding and,
// with glyph lists, the glyph-name list and MacGlyphEncoding.  `path` is
// not used.  0, or -12 when a compiled-in set cannot be read.
int copy_procsets(stream* s, const kq_param_string* path, bool glyph_lists, kq_memory_t* mem);
// The prolog of the form without DSC comments, written when the document
// begins; sets procset_length.
int ps2write_open_document(kx_device_pdf* pdev);
// The DSC header and prolog, written at close; 0 when ForOPDFRead is clear.
int ps2write_dsc_header(kx_device_pdf* pdev, int pages);
// The page sections and the DSC trailer, written at close after the asides.
int ps2write_write_pages(kx_device_pdf* pdev);

// ---- Indirect objects (pdf_objects.cpp) -----------------------------------------------

std::int64_t pdf_obj_ref(kx_device_pdf* pdev);
std::int64_t pdf_obj_forward_ref(kx_device_pdf* pdev);
std::int64_t pdf_next_id(kx_device_pdf* pdev);
std::int64_t pdf_open_obj(kx_device_pdf* pdev, std::int64_t object_number, int kind);
std::int64_t pdf_begin_obj(kx_device_pdf* pdev, int kind);
int pdf_end_obj(kx_device_pdf* pdev, int kind);
std::int64_t pdf_open_separate(kx_device_pdf* pdev, std::int64_t object_number, int kind);
std::int64_t pdf_begin_separate(kx_device_pdf* pdev, int kind);
int pdf_end_separate(kx_device_pdf* pdev, int kind);
inline int pdf_end_aside(kx_device_pdf* pdev, int kind) { return pdf_end_separate(pdev, kind); }
inline int pdf_end_resource(kx_device_pdf* pdev, int kind) { return pdf_end_separate(pdev, kind); }
// Writes the entries kept in the device into the xref file; done before
// the file is read.
void pdf_xref_flush(kx_device_pdf* pdev);
// Forgets the kept entries: the xref file starts again from its beginning.
void pdf_xref_reset(kx_device_pdf* pdev);
// Whether object `id` has been begun.
bool pdf_obj_was_opened(const kx_device_pdf* pdev, std::int64_t id);
// The output position; inside the asides file with the top bit set.
std::int64_t pdf_stell(kx_device_pdf* pdev);
// The top bit that marks a position inside the asides file.
inline constexpr std::uint64_t pdf_aside_bit = std::uint64_t{1} << 63;

// Encryption.
int pdf_encrypt_init(kx_device_pdf* pdev, std::int64_t object_number, stream_arcfour_state* state);
int pdf_begin_encrypt(kx_device_pdf* pdev, stream** s, std::int64_t object_number);
int pdf_end_encrypt(kx_device_pdf* pdev);
// Closes and frees the top filter of a write chain, whatever its close
// reports, and makes the next stream the top; -12 when the close failed.
int pdf_close_top_filter(stream** ps);

// Copies count bytes from the file's current position to the stream in
// chunks of at most 512, each enciphered when a state is given; stops
// early at a short read.
int pdf_copy_data(stream* s, std::FILE* file, std::int64_t count, stream_arcfour_state* state);
// The same from `position` of a file still being appended to: each chunk is
// read at its place and the file position put back; the stream is flushed
// after each chunk.
// The same from a given position, the file's own position kept; each
// chunk RC4-processed when a state is given.
int pdf_copy_data_safe(stream* s, std::FILE* file, std::int64_t position, std::int64_t count,
                       stream_arcfour_state* state);

// ---- Values (pdf_values.cpp) --------------------------------------------------------------

// Name characters: 0 as "BnZr"; '#', '%', '(', ')', '/', '<', '>', '[',
// ']', '{', '}' and bytes outside '!'..'~' as "#%02x"; the rest as is.
void pdf_put_name_chars_1_2(stream* s, const std::uint8_t* data, std::uint32_t size);
using pdf_put_name_chars_proc_t = void (*)(stream* s, const std::uint8_t* data, std::uint32_t size);
pdf_put_name_chars_proc_t pdf_put_name_chars_proc(const kx_device_pdf* pdev);
void pdf_put_name_chars(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size);
// "/" and the name characters.
void pdf_put_name(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size);
void pdf_put_string(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size);
// Writes a stored value: names (also the binary form "\0\0/...\0"),
// composites, literal strings (encrypted for an object when encrypting; in
// hex with ForOPDFRead), hex strings and everything else as it is.
int pdf_write_value(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                    std::int64_t object_number);
int pdf_put_composite(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                      std::int64_t object_number);
// Writes the literal string that begins `data` encrypted for the object;
// the number of bytes of `data` it consumed, or a negative code.
// A hexadecimal string of an encrypted object, enciphered and written in
// hex; the text bytes consumed.
int pdf_encrypt_hex_string(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                           std::int64_t object_number);
int pdf_encrypt_encoded_string(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                               std::int64_t object_number);
void pdf_put_matrix(kx_device_pdf* pdev, const char* before, const kq_matrix* pmat,
                    const char* after);
void pdf_write_font_bbox(kx_device_pdf* pdev, const kq_int_rect* pbox);
void pdf_write_font_bbox_float(kx_device_pdf* pdev, const kq_rect* pbox);

// ---- Data streams (pdf_content.cpp) ------------------------------------------------------

// Bits of the options of a data stream.
enum : int {
    DATA_STREAM_BINARY = 1,     // needs ASCII85 when binary output is not allowed
    DATA_STREAM_COMPRESS = 2,   // implies binary
    DATA_STREAM_NOLENGTH = 4,   // no Length and no /Filter written here
    DATA_STREAM_ENCRYPT = 8,
};

struct pdf_data_writer_t {
    psdf_binary_writer binary;
    std::int64_t start;          // output position where the data begin
    std::int64_t length_pos;     // position of the blank Length placeholder, or -1
    pdf_resource_t* pres;        // the aside holding the data stream
    kx_device_pdf* pdev;
    std::int64_t length_id;      // object number of the Length object, or -1
    int encrypted;
};

// The names written for a chain's filters: string constants (dictionaries
// keep the keys without copying them).
struct pdf_filter_names_t {
    const char* ASCII85Decode;
    const char* ASCIIHexDecode;
    const char* CCITTFaxDecode;
    const char* DCTDecode;
    const char* DecodeParms;
    const char* Filter;
    const char* FlateDecode;
    const char* LZWDecode;
    const char* RunLengthDecode;
    const char* JBIG2Decode;
    const char* JPXDecode;
};
extern const pdf_filter_names_t pdf_filter_names;

int encode(stream** s, const stream_template* templat, kq_memory_t* mem);
int pdf_flate_binary(kx_device_pdf* pdev, psdf_binary_writer* pbw);
// /Filter and /DecodeParms of the encoding chain from `s` down.
int pdf_put_filters(cos_dict_t* pcd, kx_device_pdf* pdev, stream* s,
                    const pdf_filter_names_t* pfn);
int pdf_append_data_stream_filters(pdf_data_writer_t* pdw, int options,
                                   std::int64_t object_number);
int pdf_begin_data_stream(kx_device_pdf* pdev, pdf_data_writer_t* pdw, int options,
                          std::int64_t object_number);
int pdf_begin_data(kx_device_pdf* pdev, pdf_data_writer_t* pdw);
int pdf_end_data(pdf_data_writer_t* pdw);

// ---- Functions (pdf_function.cpp) ----------------------------------------------------------

int pdf_function(kx_device_pdf* pdev, const kq_function_t* pfn, cos_value_t* pvalue);
int pdf_write_function(kx_device_pdf* pdev, const kq_function_t* pfn, std::int64_t* pid);
int pdf_function_array(kx_device_pdf* pdev, cos_array_t* pca, const kq_function_info_t* pinfo);
int pdf_function_scaled(kx_device_pdf* pdev, const kq_function_t* pfn, const kq_range_t* pranges,
                        cos_value_t* pvalue);

// ---- Resources (pdf_resource.cpp) -------------------------------------------------------------

extern const char* const pdf_resource_type_names[NUM_RESOURCE_TYPES];
extern const kq_struct_type_t* const pdf_resource_type_structs[NUM_RESOURCE_TYPES];

// The chain of a resource of `type` with id `rid`.
pdf_resource_t** pdf_resource_chain(kx_device_pdf* pdev, int type, std::uint64_t rid);
int pdf_alloc_aside(kx_device_pdf* pdev, pdf_resource_t** plist, const kq_struct_type_t* pst,
                    pdf_resource_t** ppres, std::int64_t id);
int pdf_alloc_resource(kx_device_pdf* pdev, int rtype, std::uint64_t rid, pdf_resource_t** ppres,
                       std::int64_t id);
int pdf_begin_aside(kx_device_pdf* pdev, pdf_resource_t** plist, const kq_struct_type_t* pst,
                    pdf_resource_t** ppres, int kind);
int pdf_begin_resource_body(kx_device_pdf* pdev, int rtype, std::uint64_t rid,
                            pdf_resource_t** ppres);
int pdf_begin_resource(kx_device_pdf* pdev, int rtype, std::uint64_t rid, pdf_resource_t** ppres);
std::int64_t pdf_reserve_object_id(kx_device_pdf* pdev, pdf_resource_t* pres, std::int64_t id);
std::int64_t pdf_resource_id(const pdf_resource_t* pres);
pdf_resource_t* pdf_find_resource_by_kq_id(kx_device_pdf* pdev, int rtype, std::uint64_t rid);
pdf_resource_t* pdf_find_resource_by_resource_id(kx_device_pdf* pdev, int rtype,
                                                 std::int64_t id);
using pdf_resource_test_t = int (*)(kx_device_pdf* pdev, pdf_resource_t* a, pdf_resource_t* b);
int nocheck(kx_device_pdf* pdev, pdf_resource_t* a, pdf_resource_t* b);
int pdf_find_same_resource(kx_device_pdf* pdev, int rtype, pdf_resource_t** ppres,
                           pdf_resource_test_t test);
int pdf_substitute_resource(kx_device_pdf* pdev, pdf_resource_t** ppres, int rtype,
                            pdf_resource_test_t test, bool write);
void pdf_cancel_resource(kx_device_pdf* pdev, pdf_resource_t* pres, int rtype);
void pdf_forget_resource(kx_device_pdf* pdev, pdf_resource_t* pres, int rtype);
void pdf_drop_resources(kx_device_pdf* pdev, int rtype, int (*cond)(kx_device_pdf*, pdf_resource_t*));
int pdf_write_resource_objects(kx_device_pdf* pdev, int rtype);
int pdf_free_resource_objects(kx_device_pdf* pdev, int rtype);
int pdf_write_and_free_all_resource_objects(kx_device_pdf* pdev);
void pdf_reverse_resource_chain(kx_device_pdf* pdev, int rtype);
int pdf_store_page_resources(kx_device_pdf* pdev, pdf_page_t* page, bool clear_usage);
void pdf_print_resource_statistics(kx_device_pdf* pdev);
// Frees every record of the all-resources list (at close).
void pdf_free_all_resource_records(kx_device_pdf* pdev);

}  // namespace corvane
