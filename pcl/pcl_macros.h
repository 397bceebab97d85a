// PCL macros: recorded stretches of PCL input kept under an id in the macro
// dictionary and played back by execute (changes stay), call (the whole
// state is saved before and restored after) or as the overlay run at the
// end of every page.
//
// A macro is one memory object: a 4-byte storage word (temporary or
// permanent) followed by the recorded bytes; its length is the object's
// size.  The parser records into the macro being defined (append_macro).
#pragma once

#include <cstdint>

#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"

namespace corvane {

enum : std::uint32_t {
    pcl_macro_temporary = 1,
    pcl_macro_permanent = 2,
};
inline constexpr std::uint32_t pcl_macro_header_size = 4;

// The storage word of a macro object.
std::uint32_t pcl_macro_storage(const std::uint8_t* macro);
void pcl_macro_set_storage(std::uint8_t* macro, std::uint32_t storage);

// ESC &f#Y: the current macro id and its 2-byte key; the numeric key is in force.
int pcl_assign_macro_id(pcl_args_t* args, pcl_state_t* pcs);
// ESC &f#X: macro control 0-10 (define, stop, execute, call, overlay on/off,
// delete all/temporaries/current, make temporary/permanent).
int pcl_macro_control(pcl_args_t* args, pcl_state_t* pcs);

// The key of the current macro: the numeric key, or the string id.
void pcl_current_macro_key(const pcl_state_t* pcs, const std::uint8_t** key, std::uint32_t* size);

// Plays the macro back: with save_type, the whole state is saved first (and
// `do_copies` run with it); with reset_type, the resets of that type run;
// the recorded bytes go through a fresh parser at one nesting level deeper
// (an incomplete sequence at the end is dropped); with restore_type,
// `do_copies` runs with it and the saved state is copied back.  The result
// of the parse (or -25 when the saved copy cannot be allocated).
int pcl_execute_macro(const std::uint8_t* macro, pcl_state_t* pcs, int save_type, int reset_type,
                      int restore_type);

void pcmacros_do_reset(pcl_state_t* pcs, int type);
int pcmacros_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);

}  // namespace corvane
