// PCL5 soft fonts: the font and character identifiers, font header and
// character downloads, font control (deletion, storage class, copying) and
// the alphanumeric identifier command that names fonts and macros by string.
//
// Every download is outside input.  Header fields are read at fixed offsets
// from the first data byte; a field beyond the bytes received reads as 0.
// A downloaded character is stored in the font's glyph table: a bitmap
// character as its 16 descriptor bytes followed by the uncompressed rows.
#pragma once

#include <cstdint>

#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"

namespace corvane {

// Longest alphanumeric identifier (bytes).
inline constexpr std::uint32_t pcl_max_string_id = 511;
// Largest macro file read from the PJL volumes by the alphanumeric
// identifier command (bytes).
inline constexpr long pcl_max_disk_macro_size = 16L * 1024 * 1024;

// The key of the current soft font: the two key bytes of the numeric font
// id, or the alphanumeric font id when that is in force.
void pcl_current_font_key(const pcl_state_t* pcs, const std::uint8_t** key, std::uint32_t* size);

// Deletes the soft font `font` stored under `key` (looked up in the
// soft-font dictionary, without parents, when `font` is none): requests
// lose it, a permanent font gives its PJL number back, and the key goes
// with every synonym of the font.
void pcl_delete_soft_font(pcl_state_t* pcs, const std::uint8_t* key, std::uint32_t key_size, pl_font_t* font);

// Commands.
int pcl_assign_font_id(pcl_args_t* args, pcl_state_t* pcs);        // ESC*c#D
int pcl_character_code(pcl_args_t* args, pcl_state_t* pcs);        // ESC*c#E
int pcl_font_header(pcl_args_t* args, pcl_state_t* pcs);           // ESC)s#W
int pcl_character_data(pcl_args_t* args, pcl_state_t* pcs);        // ESC(s#W
int pcl_font_control(pcl_args_t* args, pcl_state_t* pcs);          // ESC*c#F
int pcl_alphanumeric_id_data(pcl_args_t* args, pcl_state_t* pcs);  // ESC&n#W

// The same with plain values (tests, the font list page).
int pcl_font_control_value(pcl_state_t* pcs, int value);

// Module procedures.
void pcsfont_do_reset(pcl_state_t* pcs, int type);
int pcsfont_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);
int pcsfont_do_registration(pcl_parser_state_t* pst, kq_memory_t* memory);

}  // namespace corvane
