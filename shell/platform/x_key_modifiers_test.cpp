// The modifier-mask stand-in: translation of X state, and the whole call
// against no display and against a private virtual X server.
#include "shell/platform/x_key_modifiers.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/keldrin/keldrin.h"
#include "shell/platform/key_modifiers.h"

extern char** environ;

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

// Sets DISPLAY for the life of the object and restores it afterwards.
class display_env {
 public:
  explicit display_env(const char* value) {
    if (const char* old = std::getenv("DISPLAY")) {
      had_ = true;
      old_ = old;
    }
    if (value) setenv("DISPLAY", value, 1);
    else unsetenv("DISPLAY");
  }
  ~display_env() {
    if (had_) setenv("DISPLAY", old_.c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(XKeyModifiers, NoDisplayReportsNothingHeld) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "DISPLAY empty" : "DISPLAY unset");
    display_env env(value);
    EXPECT_EQ(GetCurrentKeyModifiers(), 0u);
    const char* argv[] = {"keldrin", nullptr};
    EXPECT_STREQ(keldrin_run(1, argv, keldrin_platform_modifiers, nullptr).text, "0\n");
  }
}

bool program_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string full = dirs.substr(start, end - start) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A private virtual X server for one test.  The server chooses a free
// display number itself and writes it to a pipe when it is ready, so that
// tests running side by side never collide; every wait is bounded.
class VirtualDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_on_path("Xvfb"))
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); virtual display tests skipped";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string fd_text = std::to_string(fds[1]);
    const char* args[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp",
                          "-noreset", "-screen", "0", "320x240x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      FAIL() << "could not start Xvfb: error " << rc;
    }
    // Read the display number, a line of digits, for at most 15 seconds.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    close(fds[0]);
    ASSERT_TRUE(!number.empty() && number.back() == '\n')
        << "Xvfb did not report a display number in time";
    number.pop_back();
    display_ = ":" + number;
    env_ = std::make_unique<display_env>(display_.c_str());
  }

  void TearDown() override {
    env_.reset();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {  // up to 5 seconds, then force it
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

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

  pid_t pid_ = -1;
  std::string display_;
  std::unique_ptr<display_env> env_;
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
