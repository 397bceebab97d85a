#!/usr/bin/env bash
# Line coverage of each fuzz target's own code over a corpus: builds the
# replay programs with clang's source-based coverage in <cov build>, replays
# the seeds, the saved findings and (when present) the corpus a campaign left
# in <fuzz build>/fuzz/corpus/<target>/, and prints each target's coverage of
# the files it is for.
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

# The files each target is for.
files_for() {
  case "$1" in
    decode_lzw) echo base/stream/filter_lzw.cpp ;;
    decode_flate) echo base/stream/filter_flate.cpp ;;
    decode_rld) echo base/stream/filter_rle.cpp ;;
    decode_fax) echo base/stream/filter_fax_decode.cpp base/stream/filter_fax.cpp ;;
    decode_dct) echo base/stream/filter_dct.cpp base/stream/jpeg_glue.cpp ;;
    decode_png) echo base/stream/filter_png_pred.cpp ;;
    decode_ahx) echo base/stream/filter_ascii.cpp ;;
    decode_eexec) echo base/stream/filter_eexec.cpp ;;
    decode_pstring) echo base/stream/filter_pstring.cpp ;;
    decode_bt) echo base/stream/filter_pstring.cpp ;;
    decode_chain) echo base/stream/stream_chain.cpp base/stream/stream.cpp ;;
    roundtrip) echo base/stream/filter_lzw.cpp base/stream/filter_flate.cpp base/stream/filter_rle.cpp \
                    base/stream/filter_fax_encode.cpp base/stream/filter_png_pred.cpp base/stream/filter_dct.cpp \
                    base/stream/dct_params.cpp ;;
    pjl) echo pl/pjl_parser.cpp pl/pjl_fs.cpp pl/pjl_host.cpp pl/pjl_interp.cpp pl/pl_main.cpp pl/pl_cursor.cpp ;;
    cmdline) echo pl/pl_args.cpp pl/pl_options.cpp ;;
    param_list) echo base/param/param_serialize.cpp base/param/c_param_list.cpp ;;
  esac
}

for exe in "$cov"/fuzz/fuzz_*_replay; do
  t="$(basename "$exe")"; t="${t#fuzz_}"; t="${t%_replay}"
  dirs=("$seeds/$t")
  [ -d "$here/regressions/$t" ] && dirs+=("$here/regressions/$t")
  [ -d "$fuzzb/fuzz/corpus/$t" ] && dirs+=("$fuzzb/fuzz/corpus/$t")
  prof="$cov/fuzz/profiles/$t"
  LLVM_PROFILE_FILE="$prof.profraw" "$exe" "${dirs[@]}" >/dev/null 2>&1 || echo "$t: replay failed"
  llvm-profdata merge -sparse "$prof.profraw" -o "$prof.profdata"
  files=()
  for f in $(files_for "$t"); do files+=("$src/$f"); done
  echo "== $t"
  llvm-cov report "$exe" -instr-profile="$prof.profdata" "${files[@]}" 2>/dev/null |
    awk 'NR > 2 && $1 != "" && $1 !~ /^-/ { printf "   %-40s lines %s  functions %s  branches %s\n", $1, $10, $7, $13 }'
done
