// The modifier-mask stand-in: translation of X state, and the whole call
// against no display and against a private virtual X server.
#include "shell/platform/x_key_modifiers.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/testing/xvfb_fixture.h"
#include "shell/keldrin/keldrin.h"
#include "shell/platform/key_modifiers.h"

namespace corvane {
namespace {

constexpr unsigned mod(int n) { return kp_x_mod1 << (n - 1); }  // ModN bit

// A modifier mapping in the usual layout, two keycodes per row.
// Keycodes: 50/62 Shift_L/R, 66 Caps_Lock, 37/105 Control_L/R,
// 64/108 Alt_L/R, 77 Num_Lock, 133/134 Super_L/R, 92 ISO_Level3_Shift.
const uint8_t usual_map[8 * 2] = {
    50, 62,    // Shift
    66, 0,     // Lock
    37, 105,   // Control
    64, 108,   // Mod1: Alt
    77, 0,     // Mod2: Num Lock
    0, 0,      // Mod3: empty
    133, 134,  // Mod4: Super
    92, 0,     // Mod5: ISO_Level3_Shift
};
// Alt and Super keycodes; the zeros are keysyms the server does not map.
const uint8_t alt_keys[4] = {64, 108, 0, 0};
const uint8_t super_keys[2] = {133, 0};

TEST(XKeyModifiers, RolesFollowTheModifierMapping) {
  const kp_x_modifier_roles usual = kp_x_roles_from_map(usual_map, 2, alt_keys, 4, super_keys, 2);
  // Unmapped keysyms (keycode 0) must not claim the rows' empty slots.
  EXPECT_EQ(usual.option_mods, mod(1));
  EXPECT_EQ(usual.cmd_mods, mod(4));

  // Alt on Mod3 and Super on Mod1; an Alt keycode also on the Shift row
  // does not turn Shift into option.
  const uint8_t moved[8 * 1] = {64, 66, 37, 133, 77, 108, 0, 0};
  const kp_x_modifier_roles m = kp_x_roles_from_map(moved, 1, alt_keys, 4, super_keys, 2);
  EXPECT_EQ(m.option_mods, mod(3));
  EXPECT_EQ(m.cmd_mods, mod(1));

  const kp_x_modifier_roles none = kp_x_roles_from_map(nullptr, 0, alt_keys, 4, super_keys, 2);
  EXPECT_EQ(none.option_mods, 0u);
  EXPECT_EQ(none.cmd_mods, 0u);
}

TEST(XKeyModifiers, StateTranslatesToMaskBits) {
  const kp_x_modifier_roles roles{mod(1), mod(4)};
  const struct {
    unsigned state;
    uint32_t expected;
  } cases[] = {
      {0, 0},
      {kp_x_shift, 0x200},
      {kp_x_lock, 0x400},
      {kp_x_control, 0x1000},
      {mod(1), 0x800},
      {mod(4), 0x100},
      {mod(2), 0},          // Num Lock has no bit
      {mod(5), 0},          // neither option nor command
      {1u << 8, 0},         // pointer button 1
      {1u << 13, 0},        // keyboard group
      {kp_x_shift | kp_x_control, 0x1200},
      {kp_x_shift | kp_x_lock | kp_x_control | mod(1) | mod(2) | mod(4) | (1u << 9), 0x1F00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(kp_modifiers_from_x_state(c.state, roles), c.expected);
  }
  // Mod1 means nothing when no Alt key is mapped on it.
  EXPECT_EQ(kp_modifiers_from_x_state(mod(1), kp_x_modifier_roles{mod(3), mod(4)}), 0u);
}

using corvane::testing::display_env;

// A private virtual X server for one test (base/testing/xvfb_fixture.h).
class VirtualDisplay : public corvane::testing::xvfb_fixture {
 protected:
  // Locks the given X modifiers on the server's keyboard (and unlocks the
  // others), as if those keys were held.  The state outlives this
  // connection because the server runs with -noreset: by default it resets,
  // keyboard state included, when its last client leaves.
  void lock_modifiers(unsigned mods) {
    Display* dpy = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy, nullptr);
    ASSERT_TRUE(XkbLockModifiers(dpy, XkbUseCoreKbd, 0xFF, mods));
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  std::string keldrin(std::initializer_list<const char*> words) {
    std::vector<const char*> argv{"keldrin"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    return keldrin_run(static_cast<int>(argv.size() - 1), argv.data(),
                       keldrin_platform_modifiers, nullptr)
        .text;
  }
};

TEST_F(VirtualDisplay, NothingHeldReportsZero) {
  EXPECT_EQ(GetCurrentKeyModifiers(), 0u);
  EXPECT_EQ(keldrin({}), "0\n");
  EXPECT_EQ(keldrin({"shift"}), "0\n");
  EXPECT_EQ(keldrin({"alt"}), "");   // no key name: a usage error, no answer
}

TEST_F(VirtualDisplay, LockedModifiersAreReported) {
  // The server's default keymap puts Alt on Mod1 and Super on Mod4.
  const struct {
    unsigned x_mods;
    uint32_t expected;
  } cases[] = {
      {ShiftMask, 0x200},
      {ShiftMask | ControlMask, 0x1200},
      {LockMask, 0x400},
      {Mod1Mask, 0x800},
      {Mod4Mask, 0x100},
      {Mod2Mask, 0},
      {ShiftMask | LockMask | ControlMask | Mod1Mask | Mod4Mask, 0x1F00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x_mods);
    lock_modifiers(c.x_mods);
    if (HasFatalFailure()) return;
    EXPECT_EQ(GetCurrentKeyModifiers(), c.expected);
  }

  lock_modifiers(ShiftMask);
  if (HasFatalFailure()) return;
  EXPECT_EQ(keldrin({}), "512\n");
  EXPECT_EQ(keldrin({"shift"}), "1\n");
  EXPECT_EQ(keldrin({"shift", "control"}), "0\n");
  EXPECT_EQ(keldrin({"shift", "shift"}), "1\n");
}

}  // namespace
}  // namespace corvane
