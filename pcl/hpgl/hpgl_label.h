// HP-GL/2 labels: LB collects the bytes up to the label terminator in a
// label buffer, which is measured, placed by the label origin and drawn one
// character at a time in the current label font, scaled by the character
// size, rotated by the label direction, slanted and advanced along the text
// path; control codes move the pen.  CP moves the pen by character cells,
// and symbol mode draws its character at plotted points through the same
// machinery.
#pragma once

#include <cstdint>

#include "base/geom/matrix.h"

namespace corvane {

struct pcl_state_t;

// Bit p set when text path p lets the next label continue where a label of
// this origin ended (indexed by label origin 0-21).
extern const std::uint8_t can_concat[22];

// The label buffer starts with this many bytes and doubles when full, up to
// hpgl_label_buffer_max; bytes beyond it are dropped until the terminator.
inline constexpr int hpgl_label_buffer_initial = 128;
inline constexpr int hpgl_label_buffer_max = 1 << 16;

// A fresh empty buffer (an old one is freed first): 0 or -25.
int hpgl_init_label_buffer(pcl_state_t* pcs);
// Frees the buffer; size and count 0.
void hpgl_destroy_label_buffer(pcl_state_t* pcs);
// Appends a byte (growing the buffer; a full buffer at its cap drops it):
// 0 or -25.
int hpgl_buffer_char(pcl_state_t* pcs, std::uint8_t ch);
// The next character of the buffer at *cursor (two bytes, high byte first,
// in two-byte label mode), advancing the cursor; false past the end.
bool hpgl_next_char(const pcl_state_t* pcs, int* cursor, int limit, std::uint32_t* ch);

// Moves the pen by character cells along and across the text path; the
// width of a space unless `width` is given.  0 or a negative code.
int hpgl_move_cursor_by_characters(pcl_state_t* pcs, const double* width, double spaces, double lines);
// Rotates a distance by the label direction.  0 or a negative code.
int hpgl_rotation_transform_distance(const pcl_state_t* pcs, const kq_point* in, kq_point* out);
// Moves the pen to the carriage-return point.
int hpgl_do_CR(pcl_state_t* pcs);

// Measures, places and draws the buffered label; `offset` receives the
// label-origin offset (user units) the pen was moved back by.
int hpgl_process_buffer(pcl_state_t* pcs, kq_point* offset);
// Draws the symbol-mode character centred on the pen position.
int hpgl_print_symbol_mode_char(pcl_state_t* pcs);

}  // namespace corvane
