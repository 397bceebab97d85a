#!/usr/bin/env bash
# Runs what the release build has on the sample jobs in examples/ and says
# what it did.
set -uo pipefail
build="${1:-build/release}"
mkdir -p out
if [ -x "$build/corvane" ]; then
  echo "demo: $build/corvane --version"
  "$build/corvane" --version
  echo "demo: $build/corvane --help  (usage text, the devices built in and the default one)"
  "$build/corvane" --help
  echo "demo: exit status $? (0: help was asked for; without arguments the same text is an error, 255)"
  # Job control alone makes no page.  The default device is the X11
  # display; the demo names its devices so that it runs without a display.
  for job in examples/*.pjl; do
    [ -e "$job" ] || continue
    echo "demo: $build/corvane -dNOPAUSE -sDEVICE=nullpage $job"
    "$build/corvane" -dNOPAUSE -sDEVICE=nullpage "$job"
    echo "demo: exit status $?"
  done
  # PCL and PCL XL jobs: every page as a 1-bit PNG at 150 dpi and a PBM at 300 dpi.
  for job in examples/*.pcl examples/*.pxl; do
    [ -e "$job" ] || continue
    name="$(basename "$job")"
    name="${name%.*}"
    for dev in "pngmono -r150 png" "pbmraw -r300 pbm"; do
      set -- $dev
      echo "demo: $build/corvane -dNOPAUSE -sDEVICE=$1 $2 -sOutputFile=out/$name-%d.$3 $job"
      "$build/corvane" -dNOPAUSE -sDEVICE="$1" "$2" -sOutputFile="out/$name-%d.$3" "$job"
      echo "demo: exit status $? (0: all written, 1: output lost); wrote: $(cd out && ls "$name"-*."$3" | tr '\n' ' ')"
    done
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
