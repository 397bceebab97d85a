#!/usr/bin/env bash
# Line coverage of each fuzz target's own code over a corpus: builds the
# replay programs with clang's source-based coverage in <cov build>, replays
# the seeds, the saved findings and (when present) the corpus a campaign left
# in <fuzz build>/fuzz/corpus/<target>/, and prints each target's coverage of
# the functions it is for (coverage_summary.py).
#   fuzz/coverage.sh [<cov build> [<fuzz build>]]
set -eu
cov="${1:-build/fuzzcov}"
fuzzb="${2:-build/fuzz}"
here="$(cd "$(dirname "$0")" && pwd)"
src="$(dirname "$here")"
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S "$src" -B "$cov" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$cov" -j "${JOBS:-3}" --target fuzz_all >/dev/null
seeds="$cov/fuzz/seeds"
rm -rf "$seeds" "$cov/fuzz/profiles"
mkdir -p "$cov/fuzz/profiles"
LLVM_PROFILE_FILE=/dev/null "$cov/fuzz/fuzz_make_seeds" "$seeds"

for exe in "$cov"/fuzz/fuzz_*_replay; do
  t="$(basename "$exe")"; t="${t#fuzz_}"; t="${t%_replay}"
  dirs=("$seeds/$t")
  [ -d "$here/regressions/$t" ] && dirs+=("$here/regressions/$t")
  [ -d "$fuzzb/fuzz/corpus/$t" ] && dirs+=("$fuzzb/fuzz/corpus/$t")
  prof="$cov/fuzz/profiles/$t"
  LLVM_PROFILE_FILE="$prof.profraw" "$exe" "${dirs[@]}" >/dev/null 2>&1 || echo "$t: replay failed"
  llvm-profdata merge -sparse "$prof.profraw" -o "$prof.profdata"
  echo "== $t"
  "$here/coverage_summary.py" "$t" "$exe" "$prof.profdata"
done
