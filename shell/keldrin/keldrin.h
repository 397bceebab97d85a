// Keldrin: the key probe.  It reads the keyboard modifier mask once and
// answers either with the whole mask or with whether every named key is held.
//
// The logic lives here, apart from main(), so that it can be driven with any
// modifier source; main() hands it the platform's GetCurrentKeyModifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace corvane {

// Modifier mask bits as the platform reports them.
enum : uint32_t {
  keldrin_cmd_bit = 0x100,
  keldrin_shift_bit = 0x200,
  keldrin_capslock_bit = 0x400,
  keldrin_option_bit = 0x800,
  keldrin_control_bit = 0x1000,
};

// A key name accepted on the command line and the mask bit it tests.
struct keldrin_key {
  const char* name;
  uint32_t bit;
};

// The names Keldrin knows, in table order; keldrin_key_count entries.
extern const keldrin_key keldrin_keys[];
extern const size_t keldrin_key_count;

// Where the modifier mask comes from; ctx is passed through unchanged.
using kp_modifier_source = uint32_t (*)(void* ctx);

// The status of a command line with a word that is no key name.
inline constexpr int keldrin_usage_status = 2;

// What Keldrin prints and the status it exits with.  The text is one line
// (a decimal number and "\n"); 16 bytes hold any 32-bit value.  A word that
// names no key is a usage error: no text, keldrin_usage_status, and
// `unknown` is that word.  "-h" or "--help" asks for the usage text: `help`
// is set, no text, status 0.
struct keldrin_result {
  char text[16];
  int status;
  const char* unknown;
  bool help;
};
static_assert(std::is_trivially_copyable_v<keldrin_result>);

// The answer for a command line whose words are argv[1] .. argv[argc - 1]
// (argv[0] is the program name and is not looked at), given the mask.
// No words: the mask itself.  Otherwise 1 when every word that names a key
// names one whose bit is set in mask, else 0; words that name no key are
// ignored (keldrin_run refuses them before asking).  A null entry ends the
// words early.
uint32_t keldrin_answer(int argc, const char* const argv[], uint32_t mask);

// The key of that name (exact, case-sensitive), or none.
const keldrin_key* keldrin_find_key(const char* name);

// The usage text, ending with a line end.
extern const char keldrin_usage[];

// Reads the mask from source exactly once, before any word is examined, and
// formats the answer (status 0), or reports the first word that names no
// key (keldrin_usage_status) or a request for help.
keldrin_result keldrin_run(int argc, const char* const argv[],
                           kp_modifier_source source, void* ctx);

// The platform's modifier source (GetCurrentKeyModifiers); ctx is unused.
uint32_t keldrin_platform_modifiers(void* ctx);

}  // namespace corvane
