// The PDF writer's text state: the text parameters a text operation asks
// for, the buffered character codes and moves, and what the content stream
// already has in force; the bitmap Type 3 fonts made from cached glyphs.
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_device.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/font/text.h"
#include "base/geom/matrix.h"

namespace corvane {

// The parameters of shown text.
struct pdf_text_settings_t {
    float character_spacing;           // "Tc"
    pdf_font_resource_t* pdfont;       // not owned
    double size;                       // "Tf"
    kq_matrix matrix;                  // text space (size factored out) to device pixels
    int render_mode;                   // "Tr"
    float word_spacing;                // "Tw"
};

inline constexpr int pdf_max_text_moves = 50;
inline constexpr int pdf_max_text_buffer = 200;

struct pdf_text_move_t {
    int index;                         // buffered characters before the adjustment
    float amount;                      // the "TJ" number
};

struct pdf_text_state_t {
    pdf_text_settings_t in;            // requested
    kq_point start;                    // device position of the first buffered character
    pdf_text_move_t moves[pdf_max_text_moves];
    std::uint8_t chars[pdf_max_text_buffer];
    int move_index, buffer_count;
    int wmode;
    pdf_text_settings_t out;           // written
    double leading;
    bool use_leading;
    bool continue_line;
    kq_point line_start;
    kq_point out_pos;
    double PaintType0Width;
};

// Bookkeeping of the Type 3 fonts made from glyph bitmaps.
struct pdf_bitmap_fonts_t {
    pdf_font_resource_t* open_font;    // receives new glyphs
    int use_open_font;                 // 0: the next glyph starts a new font
    std::int64_t bitmap_encoding_id;   // the shared Differences encoding, 0 none
    int max_embedded_code;             // highest code of any bitmap font, -1 at start
};

struct pdf_text_data_t {
    pdf_outline_fonts_t* outline_fonts;
    pdf_bitmap_fonts_t* bitmap_fonts;
    pdf_text_state_t* text_state;
    // The enclosing text state of each substream level, made the first
    // time the level is used (the substream stack's entries point here).
    pdf_text_state_t* level_states[pdf_substream_stack_size];
};

// A glyph procedure: a resource followed by its owners and placement.
struct pdf_char_proc_t {
    pdf_resource_t common;
    pdf_char_proc_ownership_t* owner_fonts;
    int y_offset, x_offset;
    kq_point real_width;
    kq_point v;
};

extern const kq_struct_type_t st_pdf_char_proc;   // "pdf_char_proc_t"

// Links one glyph procedure to one font resource.
struct pdf_char_proc_ownership_t {
    pdf_char_proc_t* char_proc;
    pdf_char_proc_ownership_t* font_next;       // next owner of the same procedure
    pdf_char_proc_ownership_t* char_next;       // next procedure of the same font
    pdf_font_resource_t* font;
    kq_char char_code;
    kq_glyph glyph;
    kq_const_string char_name;
    bool duplicate_char_name;
};

// The glyphs of a text (made by the glyph-encoding code).
struct pdf_char_glyph_pairs_t;

// The writer's record of a text operation.
struct pdf_text_enum_t : kq_text_enum_t {
    kq_text_enum_t* pte_default;       // the library's enumerator it falls back on, or none
    kq_fixed_point origin;             // current point where a width-returning text began
    bool charproc_accum;               // a glyph procedure is being captured
    bool cdevproc_callout;
    double cdevproc_result[10];
    pdf_char_glyph_pairs_t* cgp;       // made on first use
    int outchar;                       // code of the glyph being captured, -1 none
    // The capture in progress: its glyph procedure, the output position
    // where the procedure began, whether the device's size is scaled by 100.
    pdf_char_proc_t* accum_pcp;
    std::int64_t accum_start_pos;
    bool accum_scaled;
};
static_assert(std::is_trivially_copyable_v<pdf_text_enum_t>);
extern const kq_struct_type_t st_pdf_text_enum;   // "pdf_text_enum_t"

// A writer's enumerator for the text, set up with `procs`, reference
// counted and freed through the library's text-enumerator freeing.
int pdf_text_enum_alloc(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                        kq_font* font, path* ppath, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* mem,
                        const kq_text_enum_procs_t* procs, pdf_text_enum_t** ppenum);

extern const pdf_text_state_t ts_default;

pdf_text_state_t* pdf_text_state_alloc(kq_memory_t* mem);
void pdf_set_text_state_default(pdf_text_state_t* pts);
void pdf_text_state_copy(pdf_text_state_t* to, const pdf_text_state_t* from);
pdf_bitmap_fonts_t* pdf_bitmap_fonts_alloc(kq_memory_t* mem);
pdf_text_state_t* pdf_text_state_of(kx_device_pdf* pdev);
pdf_bitmap_fonts_t* pdf_bitmap_fonts_of(kx_device_pdf* pdev);

void pdf_set_text_wmode(kx_device_pdf* pdev, int wmode);
bool pdf_render_mode_uses_stroke(const kx_device_pdf* pdev, const pdf_text_settings_t* ppts);
int pdf_set_text_state_values(kx_device_pdf* pdev, const pdf_text_settings_t* ppts);
void pdf_get_text_state_values(kx_device_pdf* pdev, pdf_text_settings_t* ppts);
int pdf_append_chars(kx_device_pdf* pdev, const std::uint8_t* str, std::uint32_t size, double wx,
                     double wy, bool nobreak);
int sync_text_state(kx_device_pdf* pdev);
int flush_text_buffer(kx_device_pdf* pdev);
kq_point pdf_text_position(const kx_device_pdf* pdev);
int pdf_get_text_render_mode(const pdf_text_state_t* pts);
void pdf_set_text_render_mode(pdf_text_state_t* pts, int mode);
int pdf_get_stoted_text_size(const pdf_text_state_t* pts);
int pdf_text_distance_transform(double wx, double wy, const pdf_text_state_t* pts, kq_point* ppt);
int set_text_distance(kq_point* pdist, double dx, double dy, const kq_matrix* pmat);
// For stroked text: a stroke width that changed between two runs is
// written (with the settings applied first); nothing while no character is
// buffered.  `scaled_width` is the full width in device units.
int pdf_set_PaintType0_params(kx_device_pdf* pdev, kq_imager_state* pis,
                              const pdf_text_settings_t* ppts, double size, double scaled_width);

// Bitmap glyphs.  `text_bytes`/`first_byte`: the text of the operation is
// given as bytes or characters and its first code.
int assign_char_code(kx_device_pdf* pdev, double x_width, bool text_bytes, int first_byte);
// The code of `glyph` in a Type 3 resource, or -1.
int pdf_find_glyph(const pdf_font_resource_t* pdfont, kq_glyph glyph);

// Records that `pcp` draws `char_code` (and `glyph`) of the Type 3
// resource, unless an owner with that glyph and code exists; -25.
int pdf_attach_charproc(kx_device_pdf* pdev, pdf_font_resource_t* pdfont, pdf_char_proc_t* pcp,
                        kq_glyph glyph, int char_code, const kq_const_string* gnstr);
// Gives up the glyph procedure begun by pdf_begin_char_proc: its object is
// closed and its number given a null object, it leaves its fonts and is
// freed.  0 or the first error met.
int pdf_abandon_char_proc(kx_device_pdf* pdev);
// The enclosing text state kept for substream level `level`, made when
// missing; none without memory.
pdf_text_state_t* pdf_text_level_state(kx_device_pdf* pdev, int level);

// ---- Text operations of the writer (pdf_text_process.cpp) ------------------------------------

extern const kq_text_enum_procs_t pdf_text_procs;

// Which of the page's five rotation counters a text running along (dx, dy)
// in device space adds to: 0, 90, 180, 270 degrees, other angles.
int pdf_text_rotation_bucket(double dx, double dy);

// The bytes a text processor needs for n remaining elements of the text.
std::uint32_t pdf_text_buffer_size(std::uint32_t operation, std::uint32_t n, int font_type);

inline constexpr std::uint32_t pdf_text_stack_buffer_size = 104;

// A processor's work buffer: on the stack up to 104 bytes, else allocated
// (none when memory runs out) and freed with the buffer.
class pdf_text_work_buffer {
public:
    pdf_text_work_buffer(kq_memory_t* mem, std::uint32_t size);
    ~pdf_text_work_buffer();
    pdf_text_work_buffer(const pdf_text_work_buffer&) = delete;
    pdf_text_work_buffer& operator=(const pdf_text_work_buffer&) = delete;
    void* data() const { return data_; }
    std::uint32_t size() const { return size_; }
    bool on_stack() const { return data_ == stack_; }

private:
    kq_memory_t* mem_;
    std::uint32_t size_;
    void* heap_ = nullptr;
    void* data_ = nullptr;
    alignas(8) std::uint8_t stack_[pdf_text_stack_buffer_size];
};

// Whether a charpath request repeats the text just buffered in the text
// state: same bytes, not a Type 3 font, the font's resource, the current
// point within 0.01 of the run's start and the same size.
bool pdf_compare_text_state_for_charpath(pdf_text_state_t* pts, kx_device_pdf* pdev, kq_imager_state* pis,
                                         const path* ppath, kq_font* font, const kq_text_params_t* text);
// Begins the library's enumerator for the writer's text operation.
int pdf_default_text_begin(kq_text_enum_t* pte, const kq_text_params_t* text, kq_text_enum_t** ppte);
void pdf_text_release_cgp(pdf_text_enum_t* penum);

// ---- Glyph procedures captured from Type 3 fonts (pdf_charproc_accum.cpp) ----------------

// Starts capturing the current glyph of the enumerator's default
// enumerator: a glyph-procedure substream, the CTM scaled by 100.
int pdf_charproc_accum_start(pdf_text_enum_t* penum);
// The glyph's cache-device call during a capture.
int pdf_charproc_accum_set_cache(pdf_text_enum_t* penum, const double* pw, int control);
// Ends the capture after the glyph was drawn: the procedure is kept,
// merged with an equal one, and entered into the font resource; the
// default enumerator is released.
int pdf_charproc_accum_finish(pdf_text_enum_t* penum);
// Gives a capture up: the substream is closed and its resource dropped,
// the device's size and CTM restored.
void pdf_abandon_charproc_accum(pdf_text_enum_t* penum);

int pdf_start_charproc_accum(kx_device_pdf* pdev);
int pdf_set_charproc_attrs(kx_device_pdf* pdev, kq_font* font, const double* pw, int narg, int control,
                           int ch);
int pdf_end_charproc_accum(kx_device_pdf* pdev, kq_font* font, const pdf_char_glyph_pairs_t* cgp,
                           kq_glyph glyph, int output_char_code, const kq_const_string* gnstr);
int complete_adding_char(kx_device_pdf* pdev, kq_font* font, kq_glyph glyph, int c, pdf_char_proc_t* pcp,
                         const kq_const_string* gnstr);
int pdf_is_charproc_compatible(kx_device_pdf* pdev, pdf_resource_t* pres0, pdf_resource_t* pres1);
bool pdf_is_same_charproc_attrs1(kx_device_pdf* pdev, const pdf_char_proc_t* pcp0, const pdf_char_proc_t* pcp1);
bool is_char_code_used(const pdf_font_resource_t* pdfont, int code);

}  // namespace corvane
