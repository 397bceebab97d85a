// GetCurrentKeyModifiers for X11 systems: opens the display named by
// DISPLAY, asks the server for the keyboard state and the modifier mapping,
// and reports the result with the platform mask bits.  With no display the
// answer is 0 (no key is known to be held).
#include "shell/platform/x_key_modifiers.h"

#include "shell/platform/key_modifiers.h"

#if !defined(__APPLE__)
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#endif

namespace corvane {

kp_x_modifier_roles kp_x_roles_from_map(const uint8_t* map, int per_row,
                                        const uint8_t* option_keys, int n_option,
                                        const uint8_t* cmd_keys, int n_cmd) {
  kp_x_modifier_roles roles{0, 0};
  if (map == nullptr || per_row <= 0) return roles;
  auto listed = [](uint8_t code, const uint8_t* keys, int n) {
    if (code == 0 || keys == nullptr) return false;
    for (int i = 0; i < n; ++i)
      if (keys[i] == code) return true;
    return false;
  };
  // Rows 3..7 are Mod1..Mod5; Shift, Lock and Control have fixed meanings.
  for (int row = 3; row < 8; ++row) {
    const unsigned bit = 1u << row;
    for (int slot = 0; slot < per_row; ++slot) {
      const uint8_t code = map[row * per_row + slot];
      if (listed(code, option_keys, n_option)) roles.option_mods |= bit;
      if (listed(code, cmd_keys, n_cmd)) roles.cmd_mods |= bit;
    }
  }
  return roles;
}

uint32_t kp_modifiers_from_x_state(unsigned state, kp_x_modifier_roles roles) {
  uint32_t mask = 0;
  if (state & kp_x_shift) mask |= kp_modifier_shift;
  // Lock is the locked state of Caps Lock, as the platform bit is.
  if (state & kp_x_lock) mask |= kp_modifier_capslock;
  if (state & kp_x_control) mask |= kp_modifier_control;
  if (state & roles.option_mods & 0xF8u) mask |= kp_modifier_option;
  if (state & roles.cmd_mods & 0xF8u) mask |= kp_modifier_cmd;
  return mask;
}

#if !defined(__APPLE__)

namespace {

// Collects the keycodes of some keysyms; unmapped keysyms give 0 and are
// skipped by kp_x_roles_from_map.
template <int N>
void keycodes_of(Display* dpy, const KeySym (&syms)[N], uint8_t (&codes)[N]) {
  for (int i = 0; i < N; ++i) codes[i] = static_cast<uint8_t>(XKeysymToKeycode(dpy, syms[i]));
}

uint32_t read_modifiers(Display* dpy) {
  // Effective state: held, latched and locked modifiers together.  The
  // keyboard extension gives it directly; the core pointer query is the
  // fallback for servers without it.
  unsigned state = 0;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  XkbStateRec xkb{};
  if (XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor) &&
      XkbGetState(dpy, XkbUseCoreKbd, &xkb) == Success) {
    state = xkb.mods;
  } else {
    Window root = DefaultRootWindow(dpy), child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned pointer_state = 0;
    if (XQueryPointer(dpy, root, &root, &child, &rx, &ry, &wx, &wy, &pointer_state))
      state = pointer_state;
  }

  kp_x_modifier_roles roles{0, 0};
  if (XModifierKeymap* mm = XGetModifierMapping(dpy)) {
    static const KeySym option_syms[] = {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
    static const KeySym cmd_syms[] = {XK_Super_L, XK_Super_R};
    uint8_t option_codes[4], cmd_codes[2];
    keycodes_of(dpy, option_syms, option_codes);
    keycodes_of(dpy, cmd_syms, cmd_codes);
    // KeyCode is an unsigned char, so the map can be read as bytes.
    static_assert(sizeof(KeyCode) == sizeof(uint8_t));
    roles = kp_x_roles_from_map(reinterpret_cast<const uint8_t*>(mm->modifiermap),
                                mm->max_keypermod, option_codes, 4, cmd_codes, 2);
    XFreeModifiermap(mm);
  }
  return kp_modifiers_from_x_state(state, roles);
}

}  // namespace

uint32_t kp_x_current_modifiers() {
  // XOpenDisplay(nullptr) uses DISPLAY and fails at once when it is unset.
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 0;
  const uint32_t mask = read_modifiers(dpy);
  XCloseDisplay(dpy);
  return mask;
}

#else

uint32_t kp_x_current_modifiers() { return 0; }

#endif

}  // namespace corvane

#if !defined(__APPLE__)
extern "C" uint32_t GetCurrentKeyModifiers(void) { return corvane::kp_x_current_modifiers(); }
#endif
