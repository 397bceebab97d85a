#!/usr/bin/env bash
# Plants each forbidden include in a scratch tree and expects the layering
# check to reject it; a clean tree must pass.
set -u
check="$(cd "$(dirname "$0")" && pwd)/check-layering.sh"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
fail=0
plant() { # file include expect
  rm -rf "$tmp"/*; mkdir -p "$tmp/$(dirname "$1")"
  printf '#include "%s"\n' "$2" > "$tmp/$1"
  "$check" "$tmp" >/dev/null; local rc=$?
  if [ "$rc" -ne "$3" ]; then echo "FAIL: $1 including $2 gave $rc, wanted $3"; fail=1; fi
}
plant base/device/x.cpp  pl/pl_main.h          1
plant base/path/x.h      pcl/pcl_state.h       1
plant pl/x.cpp           pclxl/px_state.h      1
plant pcl/x.cpp          pclxl/px_state.h      1
plant base/memory/x.cpp  base/stream/stream.h  1
plant base/core/x.cpp    base/device/device.h  1
plant pclxl/x.cpp        pcl/pcl_state.h       0
plant pl/x.cpp           base/device/device.h  0
plant base/device/x.cpp  base/memory/memory.h  0
[ $fail -eq 0 ] && echo "layering self-test: ok"
exit $fail
