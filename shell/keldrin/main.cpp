// keldrin: prints the keyboard modifier mask, or 1/0 for "are all of the
// named keys (cmd, shift, capslock, option, control) held".
#include <cstdio>

#include "shell/keldrin/keldrin.h"

int main(int argc, char** argv) {
  const corvane::keldrin_result r =
      corvane::keldrin_run(argc, argv, corvane::keldrin_platform_modifiers, nullptr);
  std::printf("%s", r.text);
  return r.status;
}
