// The PDF writer's graphics state: the viewer model (declared with the
// device), ExtGState dictionaries and drawing colours (pdf_gstate.cpp), and
// the paths, clip and rectangles written from it (pdf_paths.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/devices/pdf/pdf_device.h"

namespace corvane {

struct kq_client_color;
struct kx_transfer_map;
struct kq_path_enum;
struct kdev_vector_dopath_state_t;

// ---- Viewer model and ExtGState (pdf_gstate.cpp) ---------------------------------------

inline constexpr int pdf_blend_mode_count = 17;
// "Normal" ... "Compatible" by blend-mode index.
extern const char* const bm_names[pdf_blend_mode_count];

void pdf_viewer_state_from_imager_state_aux(pdf_viewer_state* pvs, const kq_imager_state* pis);
// Loads the live model from the imager state as if it had been written.
void pdf_viewer_state_from_imager_state(kx_device_pdf* pdev, const kq_imager_state* pis,
                                        const kx_device_color* pdevc);
void pdf_prepare_initial_viewer_state(kx_device_pdf* pdev, const kq_imager_state* pis);
// Black in both records, both process flags set.
void pdf_set_initial_color(kx_device_pdf* pdev, kx_hl_saved_color* saved_fill_color,
                           kx_hl_saved_color* saved_stroke_color, int* fill_used_process_color,
                           int* stroke_used_process_color);

// Makes an ExtGState on first need; -6 outside the stream context.
int pdf_open_gstate(kx_device_pdf* pdev, pdf_resource_t** ppres);
// Shares, registers and invokes ("/R%ld gs") a finished ExtGState.
int pdf_end_gstate(kx_device_pdf* pdev, pdf_resource_t* pres);
// The ExtGState entries common to fills and strokes; -15 for a state the
// output level cannot express.
int pdf_prepare_drawing(kx_device_pdf* pdev, const kq_imager_state* pis, pdf_resource_t** ppres);
int pdf_prepare_fill(kx_device_pdf* pdev, const kq_imager_state* pis);
int pdf_prepare_stroke(kx_device_pdf* pdev, const kq_imager_state* pis);
int pdf_prepare_image(kx_device_pdf* pdev, const kq_imager_state* pis);
int pdf_prepare_imagemask(kx_device_pdf* pdev, const kq_imager_state* pis,
                          const kx_device_color* pdcolor);
// Appends key + the map's reference ("/Identity" for an identity map when
// asked to check) to `ids`: 0 when a function was written, 1 when none was
// (no map, or an identity), negative on error.  Written in pdf_halftone.cpp.
int pdf_write_transfer_map(kx_device_pdf* pdev, const kx_transfer_map* map, int range0,
                           bool check_identity, const char* key, char* ids, std::size_t ids_size);
// A COS string value "/" + the bytes, owned by the value.
int pdf_string_to_cos_name(kx_device_pdf* pdev, const std::uint8_t* str, std::uint32_t len,
                           cos_value_t* pvalue);

// ---- Colours ---------------------------------------------------------------------------

int pdf_set_drawing_color(kx_device_pdf* pdev, const kq_imager_state* pis,
                          const kx_device_color* pdc, kx_hl_saved_color* psc,
                          int* used_process_color, const psdf_set_color_commands_t* ppscc);
int pdf_set_pure_color(kx_device_pdf* pdev, kx_color_index color, kx_hl_saved_color* psc,
                       int* used_process_color, const psdf_set_color_commands_t* ppscc);
// Writes the colour (the written record then holds it); -15 for a colour
// the output cannot express.
int pdf_reset_color(kx_device_pdf* pdev, const kq_imager_state* pis, const kx_device_color* pdc,
                    kx_hl_saved_color* psc, int* used_process_color,
                    const psdf_set_color_commands_t* ppscc);
int pdf_write_ccolor(kx_device_pdf* pdev, const kq_imager_state* pis, const kq_client_color* pcc);

// A fill colour kept apart from the imager state: what an image mask
// paints in, taken at its begin, while the state may have moved on to
// another colour by its end.  A pattern or shading colour names resources
// made from tiles that may be gone by then: it is kept as the text that
// selected it.
struct pdf_kept_color {
    bool valid;                 // false: nothing kept (none given)
    int kind;                   // 0 a colour in `pcs`, 2 a device colour only,
                                // pdf_kept_selection the text in `selection`
    int ncomps;                 // components of the client colour
    kq_color_space* pcs;        // counted reference, or null
    kx_device_color dc;         // the device colour with its client colour
    kx_hl_saved_color saved;    // its saved form, compared with the written one
    std::uint32_t selection_length;
    char selection[240];        // "/R8 cs 0 0 0 /R10 scn" and the like
};
static_assert(std::is_trivially_copyable_v<pdf_kept_color>);
inline constexpr int pdf_kept_selection = 3;
// Brings the graphics state up to date for an image mask painted in `pdc`,
// writes that colour and keeps it in *pkc (release with
// pdf_release_kept_color); a negative code when the colour cannot be
// written.
int pdf_prepare_imagemask_kept(kx_device_pdf* pdev, const kq_imager_state* pis,
                               const kx_device_color* pdc, pdf_kept_color* pkc);
// Keeps the colour (1), or keeps nothing (0) for a pattern or shading
// colour; release with pdf_release_kept_color.
int pdf_keep_fill_color(const kq_imager_state* pis, const kx_device_color* pdc,
                        pdf_kept_color* pkc);
void pdf_release_kept_color(pdf_kept_color* pkc);
// Writes the kept colour as the fill colour unless it is the one written
// last (a kept selection is always written again).
int pdf_set_kept_fill_color(kx_device_pdf* pdev, const pdf_kept_color* pkc);

// ---- Paths, clip and rectangles (pdf_paths.cpp) ----------------------------------------

int kdev_pdf_fill_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                       const kx_fill_params* params, const kx_device_color* pdcolor,
                       const clip_path* pcpath);
int kdev_pdf_stroke_path(kx_device* dev, const kq_imager_state* pis, path* ppath,
                         const kx_stroke_params* params, const kx_device_color* pdcolor,
                         const clip_path* pcpath);
int kdev_pdf_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color);
int kdev_pdf_fill_rectangle_hl_color(kx_device* dev, const kq_fixed_rect* rect,
                                     const kq_imager_state* pis, const kx_device_color* pdcolor,
                                     const clip_path* pcpath);
int kdev_pdf_fillpage(kx_device* dev, kq_imager_state* pis, const kx_device_color* pdcolor);

int pdf_must_put_clip_path(kx_device_pdf* pdev, const clip_path* pcpath);
int pdf_put_clip_path(kx_device_pdf* pdev, const clip_path* pcpath);
int pdf_is_same_clip_path(kx_device_pdf* pdev, const clip_path* pcpath);
// 1: nothing is to be painted.
int prepare_fill_with_clip(kx_device_pdf* pdev, const kq_imager_state* pis, kq_fixed_rect* box,
                           bool have_path, const kx_device_color* pdcolor,
                           const clip_path* pcpath);
bool make_rect_scaling(const kx_device_pdf* pdev, const kq_fixed_rect* bbox, double prescale,
                       double* pscale);

}  // namespace corvane
