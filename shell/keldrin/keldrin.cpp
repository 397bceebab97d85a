// Keldrin's command-line logic: key names, the all-held test and the output
// line.  See keldrin.h.
#include "shell/keldrin/keldrin.h"

#include <cstdio>
#include <cstring>

#include "shell/platform/key_modifiers.h"

namespace corvane {

const keldrin_key keldrin_keys[] = {
    {"cmd",      keldrin_cmd_bit},
    {"shift",    keldrin_shift_bit},
    {"capslock", keldrin_capslock_bit},
    {"option",   keldrin_option_bit},
    {"control",  keldrin_control_bit},
};
const size_t keldrin_key_count = sizeof(keldrin_keys) / sizeof(keldrin_keys[0]);

const char keldrin_usage[] =
    "Usage: keldrin [cmd|shift|capslock|option|control]...\n"
    "Without names: the modifier mask in decimal.  With names: 1 when every named key\n"
    "is held, else 0.\n";

const keldrin_key* keldrin_find_key(const char* name) {
  for (size_t k = 0; k < keldrin_key_count; ++k)
    if (std::strcmp(name, keldrin_keys[k].name) == 0) return &keldrin_keys[k];
  return nullptr;
}

uint32_t keldrin_answer(int argc, const char* const argv[], uint32_t mask) {
  if (argc <= 1 || argv == nullptr || argv[1] == nullptr) return mask;
  uint32_t result = 1;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    // Names compare exactly: "Shift" or "alt" match nothing and change
    // nothing.  A key name given twice tests the same bit twice.
    for (size_t k = 0; k < keldrin_key_count; ++k) {
      if (std::strcmp(argv[i], keldrin_keys[k].name) == 0) {
        result = (result == 1 && (mask & keldrin_keys[k].bit) != 0) ? 1 : 0;
        break;
      }
    }
  }
  return result;
}

keldrin_result keldrin_run(int argc, const char* const argv[],
                           kp_modifier_source source, void* ctx) {
  // The mask is read once, up front, so that every word is tested against
  // the same moment's state.
  const uint32_t mask = source != nullptr ? source(ctx) : 0;
  keldrin_result r{};
  // A misspelt name ("shfit") would otherwise be skipped and the answer
  // claim that every named key is held.
  for (int i = 1; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      r.help = true;
      return r;
    }
    if (keldrin_find_key(argv[i]) == nullptr) {
      r.unknown = argv[i];
      r.status = keldrin_usage_status;
      return r;
    }
  }
  // Unsigned formatting: the mask is a 32-bit unsigned value, and real masks
  // never reach the sign bit, so this prints what "%d" would for them.
  std::snprintf(r.text, sizeof r.text, "%u\n",
                static_cast<unsigned>(keldrin_answer(argc, argv, mask)));
  r.status = 0;
  return r;
}

uint32_t keldrin_platform_modifiers(void* /*ctx*/) {
  return static_cast<uint32_t>(GetCurrentKeyModifiers());
}

}  // namespace corvane
