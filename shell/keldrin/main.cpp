// keldrin: prints the keyboard modifier mask, or 1/0 for "are all of the
// named keys (cmd, shift, capslock, option, control) held".  A word that
// names no key is a usage error (status 2).
#include <cstdio>

#include "shell/keldrin/keldrin.h"

int main(int argc, char** argv) {
  const corvane::keldrin_result r =
      corvane::keldrin_run(argc, argv, corvane::keldrin_platform_modifiers, nullptr);
  if (r.help) {
    std::fputs(corvane::keldrin_usage, stdout);
  } else if (r.unknown != nullptr) {
    std::fprintf(stderr, "keldrin: unknown key name \"%s\"\n", r.unknown);
    std::fputs(corvane::keldrin_usage, stderr);
  } else {
    std::printf("%s", r.text);
  }
  return r.status;
}
