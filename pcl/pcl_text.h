// Text printing: runs of text bytes printed at the PCL cursor with the
// current font, the text commands (transparent print data, underline, text
// parsing method, text path) and the underline drawing the cursor moves call.
//
// A run is laid out by `pcl_show_run`: it splits the bytes into character
// codes, asks a font procedure record to measure each one, places it (wrap,
// margin stops, backspace centring), asks the record to draw it and moves
// the cursor.  `pcl_text` runs it with the record of the current PCL font.
#pragma once

#include <cstdint>

#include "pcl/pcl_parser.h"

namespace corvane {

// Prints `size` bytes; `literal` makes every code printable (transparent
// print data, control codes in display-functions mode).  0 or negative.
int pcl_text(const std::uint8_t* str, std::uint32_t size, pcl_state_t* pcs, bool literal);
// Command procedure: prints args->command as one literal character.
int pcl_plain_char(pcl_args_t* args, pcl_state_t* pcs);
// Draws the pending underline from its start to the cursor and restarts it
// at the cursor.  0 or negative.
int pcl_do_underline(pcl_state_t* pcs);

// Runs one text operation of the graphics state's font on one character
// code (`cname` names the enumerator for memory traces).  0 or negative; a
// font that asks for more than one pass gives an invalid-font error.
int pcl_show_one_char(pcl_state_t* pcs, std::uint32_t operation, std::uint32_t code, const char* cname);

// Makes the current font's library font the graphics state's font, its
// unscaled matrix equal to its matrix.
void set_kq_font(pcl_state_t* pcs);

// Command procedures of the text module.
int pcl_transparent_mode(pcl_args_t* args, pcl_state_t* pcs);
int pcl_enable_underline(pcl_args_t* args, pcl_state_t* pcs);
int pcl_disable_underline(pcl_args_t* args, pcl_state_t* pcs);
int pcl_text_parsing_method(pcl_args_t* args, pcl_state_t* pcs);
int pcl_text_path_direction(pcl_args_t* args, pcl_state_t* pcs);
void pctext_do_reset(pcl_state_t* pcs, int type);

using pcl_text_observer_t = void (*)(pcl_state_t* pcs, const std::uint8_t* str, std::uint32_t size,
                                     bool literal);
// While set, every piece of text goes to the observer instead of being
// printed (parser tests watch the parser through it); none by default.
extern pcl_text_observer_t pcl_text_observer;

// ---- Laying out a run ----------------------------------------------------------------

// The next character code of a run at *pos (advanced past it): a lead byte
// of the parsing method followed by another byte makes a two-byte code; a
// lead byte that ends the run is a one-byte code.
std::uint32_t pcl_text_next_code(const pcl_text_parsing_method_t* tpm, const std::uint8_t* str,
                                 std::uint32_t size, std::uint32_t* pos);
// Whether a code prints under a font or symbol-set type: types 0 and 1 print
// codes whose low 7 bits are above 31; higher types print all but 0, 7-15
// and 27.
bool pcl_text_code_is_printable(int type, std::uint32_t code);
// The advance of a proportional character of width `cw` (ems for scalable
// fonts, dots for bitmap fonts) drawn at horizontal scale `scale_x`,
// rounded to whole PCL units of `uom_cp` centipoints.  TrueType fonts take
// the scale rounded to whole units first.
double pcl_text_proportional_width(double cw, double scale_x, int uom_cp, bool truetype);

// One character as the font procedures see it.
struct pcl_text_char_t {
    std::uint32_t code;    // the code of the run
    std::uint32_t glyph;   // what the font shows for it (set by measure)
    bool draw;             // set by measure: false for non-printable and space-like codes
    double width;          // set by measure: the advance in centipoints
};

// What a run needs of its font.  measure fills glyph, draw and width; draw
// is called for characters to draw with the placement in centipoints;
// end_char after every character handled (a stop at a margin included).
// Each returns 0 or a negative error, which stops the run.
struct pcl_text_font_procs_t {
    int (*measure)(void* data, pcl_state_t* pcs, bool literal, pcl_text_char_t* pchr);
    int (*draw)(void* data, pcl_state_t* pcs, const pcl_text_char_t* pchr, double x, double y);
    int (*end_char)(void* data, pcl_state_t* pcs);
    // When wrapping ended the page (the overlay may have run, changing the
    // font, colour and matrix and deleting fonts): sets the run up again
    // before the character is measured again on the new line.  Optional.
    int (*new_page)(void* data, pcl_state_t* pcs);
};

// Lays out and shows one run from the cursor: margin stops or wrapping,
// backspace centring, the advance; at the end (or at an error) the cursor
// and the last width are stored.  0 or the first error.
int pcl_show_run(pcl_state_t* pcs, const std::uint8_t* str, std::uint32_t size, bool literal,
                 const pcl_text_font_procs_t* procs, void* data);

}  // namespace corvane
