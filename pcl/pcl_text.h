// Text printing as the parser sees it: runs of printable bytes and two-byte
// characters go to `pcl_text`; single bytes that a command definition prints
// go to `pcl_plain_char`.  Glyph drawing arrives with the font code; until
// then the bytes are handed to an optional observer (tests watch the parser
// through it) and nothing is drawn.
#pragma once

#include <cstdint>

#include "pcl/pcl_parser.h"

namespace corvane {

// Prints `size` bytes; `literal` is set for bytes printed as literal
// characters (control codes in display-functions mode).
int pcl_text(const std::uint8_t* str, std::uint32_t size, pcl_state_t* pcs, bool literal);
// Command procedure: prints args->command as one literal character.
int pcl_plain_char(pcl_args_t* args, pcl_state_t* pcs);

using pcl_text_observer_t = void (*)(pcl_state_t* pcs, const std::uint8_t* str, std::uint32_t size,
                                     bool literal);
// Called for every piece of text while set; none by default.
extern pcl_text_observer_t pcl_text_observer;

}  // namespace corvane
