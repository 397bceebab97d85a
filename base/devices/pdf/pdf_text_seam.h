// Where the PDF writer's core meets its text and font code: the operations
// each side calls on the other.  The core owns the resource, aside and
// substream operations (pdf_resource.cpp, pdf_substream.cpp); the text code
// owns the text hooks and the glyph procedures.  Until the text code is
// present the hooks do nothing (pdf_text_stubs.cpp) and glyphs reach the
// writer as bitmaps through the default text_begin.
#pragma once

#include <cstdint>

#include "base/devices/pdf/pdf_device.h"
#include "base/font/text_seam.h"

namespace corvane {

struct kq_font;
struct kq_imager_state;
struct kq_matrix;
struct clip_path;
struct path;
struct kx_device_color;
struct pdf_font_resource_t;     // begins with a pdf_resource_t
struct pdf_char_proc_t;         // begins with a pdf_resource_t
struct pdf_font_descriptor_t;   // begins with a pdf_resource_t
struct pdf_text_state_t;
struct pdf_text_data_t;         // outline fonts, bitmap fonts, text state
struct pdf_outline_fonts_t;

// ---- Kept by the core, called by the text code --------------------------------

// Puts "/ProcSet" "[/PDF" + "/ImageB" (bit 1) "/ImageC" (2) "/ImageI" (4)
// "/Text" (8) + "]" into the dictionary.
int pdf_add_procsets(cos_dict_t* pcd, int procsets);
// Enters "/" + the resource's name -> "%ld 0 R\n" into the category's
// sub-dictionary of `pcd` (made when missing); nothing without a
// dictionary; -28 when the key holds something other than a dictionary.
int pdf_add_resource(kx_device_pdf* pdev, cos_dict_t* pcd, const char* key,
                     pdf_resource_t* pres);
// Opens an aside whose object is a COS stream and makes it the output
// through the data-stream filters of `options`.
int pdf_open_aside(kx_device_pdf* pdev, int rtype, std::uint64_t id, pdf_resource_t** ppres,
                   bool reserve_object_id, int options);
// Closes the aside's filter chain down to its COS stream and restores the
// previous output stream; -12 when a filter fails to close.
int pdf_close_aside(kx_device_pdf* pdev);
// Opens a substream (a form, pattern, glyph procedure or group) with the
// enclosing content state saved; -28 when all levels are in use.
int pdf_enter_substream(kx_device_pdf* pdev, int rtype, std::uint64_t id,
                        pdf_resource_t** ppres, bool reserve_object_id, bool compress);
// Ends the innermost substream and restores what enter saved; -28 with
// none open; the first failure met.
int pdf_exit_substream(kx_device_pdf* pdev);
// Calls `proc` on each resource of the type.
int pdf_finish_resources(kx_device_pdf* pdev, int rtype,
                         int (*proc)(kx_device_pdf* pdev, pdf_resource_t* pres));

// ---- Kept by the text code, called by the core ---------------------------------------

// The text_begin procedure of the writer's prototypes.
int kdev_pdf_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                        kq_font* font, path* ppath, const kx_device_color* pdcolor,
                        const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte);
// The text code's part of entering the text context and of leaving a string.
int pdf_from_stream_to_text(kx_device_pdf* pdev);
int pdf_from_string_to_text(kx_device_pdf* pdev);
// Forgets text positions when the contents leave text.
void pdf_close_text_contents(kx_device_pdf* pdev);
// Writes every font-related resource at document end.
int pdf_close_text_document(kx_device_pdf* pdev);
// Ends a page for the text code.
int pdf_close_text_page(kx_device_pdf* pdev);
// Text state to its page defaults; stored text parameters to initial values.
void pdf_reset_text_page(pdf_text_data_t* ptd);
void pdf_reset_text_state(pdf_text_data_t* ptd);
// The writer's text data, or none.
pdf_text_data_t* pdf_text_data_alloc(kq_memory_t* mem);
// Frees what pdf_text_data_alloc made (at close).
void pdf_text_data_free(kq_memory_t* mem, pdf_text_data_t* ptd);
// The standard-font holder of the text data.
pdf_outline_fonts_t* pdf_text_outline_fonts(pdf_text_data_t* ptd);
// Merges stroking into the render mode (0->2, 3->1, 4->6, 7->5); non-zero
// when it did.
int pdf_modify_text_render_mode(pdf_text_state_t* pts, int render_mode);

// The glyph the text code is showing through the character cache, when it
// is showing one: the current point of its graphics state and the glyph's
// advance.  false when no text operation of the writer is in progress (the
// glyph bitmap is then drawn as an image mask).
bool pdf_text_glyph_in_progress(kx_device_pdf* pdev, double* cx, double* cy, double* advance);

// Glyph procedures of the open Type 3 bitmap font.
int pdf_begin_char_proc(kx_device_pdf* pdev, int w, int h, int x_width, int y_offset, int x_offset,
                        std::uint64_t id, pdf_char_proc_t** ppcp, std::int64_t* ppos);
int pdf_end_char_proc(kx_device_pdf* pdev, std::int64_t* ppos);
int pdf_charproc_x_offset(const pdf_char_proc_t* pcp);
int pdf_charproc_y_offset(const pdf_char_proc_t* pcp);
int pdf_do_char_image(kx_device_pdf* pdev, const pdf_char_proc_t* pcp, const kq_matrix* pimat);
// Releases the components of a font descriptor (used with pdf_finish_resources).
int pdf_release_FontDescriptor_components(kx_device_pdf* pdev, pdf_resource_t* pres);

}  // namespace corvane
