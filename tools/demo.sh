#!/usr/bin/env bash
# Runs what the release build has on the sample jobs in examples/ and says
# what it did.
set -euo pipefail
build="${1:-build/release}"
mkdir -p out
ran=0
if [ -x "$build/corvane" ]; then
  for job in examples/*.pcl examples/*.pxl examples/*.pjl; do
    [ -e "$job" ] || continue
    name="$(basename "${job%.*}")"
    echo "demo: $build/corvane -sDEVICE=pngmono -sOutputFile=out/$name-%d.png $job"
    "$build/corvane" -sDEVICE=pngmono "-sOutputFile=out/$name-%d.png" "$job" || echo "demo: $job failed"
    ran=1
  done
  if [ $ran -eq 0 ]; then
    echo "demo: corvane built; its usage text follows"
    "$build/corvane" || true
  fi
else
  echo "demo: corvane is not built yet (the job driver has not landed); running what exists"
fi
if [ -x "$build/shell/keldrin" ]; then
  echo "demo: $build/shell/keldrin  (modifier mask; 0 when no X display is reachable)"
  "$build/shell/keldrin" || true
  echo "demo: $build/shell/keldrin shift"
  "$build/shell/keldrin" shift || true
fi
if [ -x "$build/shell/ostrel" ]; then
  echo "demo: $build/shell/ostrel (starts and ends its run loop)"
  "$build/shell/ostrel" || true
fi
