// Translation of X keyboard state into the platform modifier mask, used by
// the GetCurrentKeyModifiers stand-in.  Kept free of X calls so that it can
// be tested without a display.
//
// X reports modifiers as eight bits: Shift, Lock, Control and Mod1..Mod5.
// Which of Mod1..Mod5 carries Alt or Super depends on the server's modifier
// mapping, so the roles are worked out from that mapping first.
#pragma once

#include <cstdint>

namespace corvane {

// Modifier mask bits reported by GetCurrentKeyModifiers.
enum : uint32_t {
  kp_modifier_cmd = 0x100,
  kp_modifier_shift = 0x200,
  kp_modifier_capslock = 0x400,
  kp_modifier_option = 0x800,
  kp_modifier_control = 0x1000,
};

// X core modifier bits (the low eight bits of a key or pointer state).
enum : unsigned {
  kp_x_shift = 1u << 0,
  kp_x_lock = 1u << 1,
  kp_x_control = 1u << 2,
  kp_x_mod1 = 1u << 3,  // Mod1..Mod5 follow in order
};

// Which X modifier bits count as option (Alt, Meta) and as command (Super).
struct kp_x_modifier_roles {
  unsigned option_mods;
  unsigned cmd_mods;
};

// Works out the roles from a modifier mapping: 8 rows (Shift, Lock, Control,
// Mod1..Mod5) of per_row keycodes each, 0 for an unused slot.  A row among
// Mod1..Mod5 holding any of option_keys (count n_option) is an option
// modifier; one holding any of cmd_keys is a command modifier.  Keycode 0 in
// the key lists is ignored (a keysym the server does not map).
kp_x_modifier_roles kp_x_roles_from_map(const uint8_t* map, int per_row,
                                        const uint8_t* option_keys, int n_option,
                                        const uint8_t* cmd_keys, int n_cmd);

// The modifier mask for an X state (pointer-button and group bits ignored).
uint32_t kp_modifiers_from_x_state(unsigned state, kp_x_modifier_roles roles);

// Reads the current state from the X display named by DISPLAY; 0 when there
// is none or it cannot be opened.  The stand-in GetCurrentKeyModifiers is
// this function.
uint32_t kp_x_current_modifiers();

}  // namespace corvane
