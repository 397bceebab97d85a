#!/usr/bin/env bash
# Runs every benchmark program the bench build produced.
set -euo pipefail
build="${1:-build/bench}"
found=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
[ $found -eq 1 ] || echo "bench: no benchmarks built yet"
