#!/usr/bin/env bash
# Runs what the release build has on the sample jobs in examples/ and says
# what it did.
set -uo pipefail
build="${1:-build/release}"
mkdir -p out
if [ -x "$build/corvane" ]; then
  echo "demo: $build/corvane  (no arguments: usage text and the devices built in)"
  "$build/corvane"
  echo "demo: exit status $? (255 is the usage exit)"
  # Until a page-producing device exists, jobs run on the first device of
  # the list; the PCL5 and PCL XL interpreters have not landed yet, so only
  # job control (PJL) is exercised.
  for job in examples/*.pjl examples/*.pcl examples/*.pxl; do
    [ -e "$job" ] || continue
    echo "demo: $build/corvane $job"
    "$build/corvane" "$job"
    echo "demo: exit status $?"
  done
else
  echo "demo: corvane was not built"
fi
if [ -x "$build/shell/keldrin" ]; then
  echo "demo: $build/shell/keldrin  (modifier mask; 0 when no X display is reachable)"
  "$build/shell/keldrin"
  echo "demo: $build/shell/keldrin shift"
  "$build/shell/keldrin" shift
fi
if [ -x "$build/shell/ostrel" ]; then
  echo "demo: $build/shell/ostrel (starts and ends its run loop)"
  "$build/shell/ostrel"
  echo "demo: exit status $?"
fi
