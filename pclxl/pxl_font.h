// PCL XL fonts and text: name lookup, the download of fonts, SetFont, and
// the common body of Text and TextPath.
#pragma once

#include <cstdint>

#include "pclxl/pxl_parser.h"

namespace corvane {

struct pl_font_t;
struct px_state_t;

// Replaces a FontName array by its 16-bit characters in host order (the
// key of both font dictionaries); 0 or -998.
int px_widen_font_name(px_value_t* name, px_state_t* pxs);
// Appends the name's characters ("?" for those below 32) until the buffer
// holds `limit` characters; NUL-terminated.
void px_concat_font_name(char* buffer, std::uint32_t limit, const px_value_t* name);
// 0 with the font, -1 when absent or not complete, -998.
int px_find_existing_font(px_value_t* name, pl_font_t** out_font, px_state_t* pxs);
// As above with "Courier         " as the substitute (and a warning), else -951.
int px_find_font(px_value_t* name, std::uint32_t symbol_set, pl_font_t** out_font, px_state_t* pxs);
// The graphics state's symbol map from its symbol set.
void set_symbol_map(px_state_t* pxs, bool wide);
// Makes the library font of a downloaded font from its PCL XL header.
int px_define_font(pl_font_t* plfont, std::uint8_t* header, std::uint32_t length, std::uint64_t unique_id,
                   px_state_t* pxs);
// Frees a header or character left half read.
void px_font_cleanup(px_state_t* pxs);
int px_text(px_args_t* par, px_state_t* pxs, bool to_path);

}  // namespace corvane
