// PCL5 font selection.
//
// Two font requests (primary and secondary, `pcs->font_selection[0/1]`),
// one of them current (`pcs->font_selected`, switched by SO/SI).  Commands
// only change a request and forget the font chosen for it; the font is
// chosen lazily by `pcl_recompute_font` the next time text is printed or the
// HMI is needed, by scoring every soft and resident font against the request.
//
// For text printing:
//   - `pcl_recompute_font(pcs, false)` when `pcs->font` is none; negative:
//     no font can be had (nothing is printed).  Afterwards `pcs->font` is the
//     current font and `pcs->map` the symbol map of the requested set in the
//     flavour the font wants (Roman-8's when the set is unknown; none for a
//     16-bit font, for the sets printed unmapped, or for an unknown set
//     selected by font id).  A font bound to its set (font_type below 10)
//     also gets the set's map when there is one.
//   - `pcl_font_scale(pcs, scale)` gives the scale at which to draw it in
//     centipoints (y down: the y scale of a scalable font is negative).
//   - `pcl_decache_font(pcs, -1)` after anything that invalidates the choice.
#pragma once

#include <cstdint>

#include "pcl/pcl_fontsel.h"
#include "pcl/pcl_state.h"

namespace corvane {

// Forgets the font chosen for request `set` (0 or 1; negative: both).  When
// it is the current request, the current font and map are forgotten and the
// HMI becomes unknown.
void pcl_decache_font(pcl_state_t* pcs, int set);
// Decaches both requests of `pcs` (a saved state about to be restored) when
// any of its PCL selections names a font that is in none of its font
// dictionaries or a map that is neither built in nor downloaded; when only
// an HP-GL/2 label selection does, the label's selections alone are dropped.
void pcl_drop_lost_font_selections(pcl_state_t* pcs);

// Resolves the current request and makes its font and map current.  0, -1
// when there is no font at all, or the error of reloading a resident font's
// data.  With `internal_only` only resident fonts compete.
int pcl_recompute_font(pcl_state_t* pcs, bool internal_only);

// Chooses a font for `sel` (by its identifier when it has one, else by the
// scores).  0, or -1 when no font exists; the request is unchanged then.
int pcl_reselect_font(pcl_font_selection_t* sel, pcl_state_t* pcs, bool internal_only);

// 0, or 1 when no font has the identifier.
int pcl_select_font_by_id(pcl_font_selection_t* sel, int id, pcl_state_t* pcs);

// Makes the request describe `font`, selected by identifier `id`.
void pcl_set_id_parameters(pcl_state_t* pcs, pcl_font_selection_t* sel, pl_font_t* font, int id);

// How well `font` supports `symbol_set`: 2 fully, 1 through a substitute
// map or with characters missing, 0 not at all (a font bound to another
// set).  The map to print through is stored in *map_out.
int check_support(const pcl_state_t* pcs, std::uint32_t symbol_set, const pl_font_t* font,
                  const pl_symbol_map_t** map_out, bool id_selection);

// False for bitmap fonts and for the resident line printer font (typeface
// 0), which are selected by their pitch and height; true for every other font.
bool font_is_scalable_selection_wise(const pl_font_t* font);

// A soft font bound to one symbol set.
bool pcl_downloaded_and_bound(const pl_font_t* font);

// The scale (x, y) at which the current font is drawn in centipoints.  An
// axis whose scale cannot be computed (resolution or pitch 0) is left as
// the caller had it.
void pcl_font_scale(const pcl_state_t* pcs, double scale[2]);

// Sets both requests to the PJL default font ("fontsource", "fontnumber",
// "pitch", "ptsize", "symset").  0, or -1 for an unknown font source.
int pcl_set_current_font_environment(pcl_state_t* pcs);

// Width of one character in centipoints for `pitch` characters per inch,
// as the pitch commands take it: pitch below 0.1 or a width above 65535
// gives -1 (ignored); a width of 0 becomes 1.
int pcl_pitch_width(float pitch);

// Commands.
int pcl_primary_symbol_set(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_symbol_set(pcl_args_t* args, pcl_state_t* pcs);
int pcl_primary_spacing(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_spacing(pcl_args_t* args, pcl_state_t* pcs);
int pcl_primary_pitch(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_pitch(pcl_args_t* args, pcl_state_t* pcs);
int pcl_primary_height(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_height(pcl_args_t* args, pcl_state_t* pcs);
int pcl_primary_style(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_style(pcl_args_t* args, pcl_state_t* pcs);
int pcl_primary_stroke_weight(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_stroke_weight(pcl_args_t* args, pcl_state_t* pcs);
int pcl_primary_typeface(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_typeface(pcl_args_t* args, pcl_state_t* pcs);
int pcl_primary_font_selection_id(pcl_args_t* args, pcl_state_t* pcs);
int pcl_secondary_font_selection_id(pcl_args_t* args, pcl_state_t* pcs);
int pcl_select_default_font_primary(pcl_args_t* args, pcl_state_t* pcs);
int pcl_select_default_font_secondary(pcl_args_t* args, pcl_state_t* pcs);
int pcl_SO(pcl_args_t* args, pcl_state_t* pcs);
int pcl_SI(pcl_args_t* args, pcl_state_t* pcs);
int pcl_set_pitch_mode(pcl_args_t* args, pcl_state_t* pcs);

// Module procedures.
void pcfont_do_reset(pcl_state_t* pcs, int type);
int pcfont_do_registration(pcl_parser_state_t* pst, kq_memory_t* memory);

}  // namespace corvane
