#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a while.
#   fuzz/run.sh <build folder> <seconds per target> [target...]
# Each target starts from the generated seeds and the saved findings of
# fuzz/regressions/<target>/; what it learns goes to <build>/fuzz/corpus/<target>/
# (kept between runs), crashes, leaks and timeouts to <build>/fuzz/findings/<target>/.
# The exit status is non-zero when any target found something.
set -u
build="${1:?build folder}"
seconds="${2:-60}"
shift 2 || true
here="$(cd "$(dirname "$0")" && pwd)"
bin="$build/fuzz"
seeds="$bin/seeds"
rm -rf "$seeds"
"$bin/fuzz_make_seeds" "$seeds" || exit 1
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/fuzz_*; do
    name="$(basename "$f")"
    [ -x "$f" ] && [ "$name" != fuzz_make_seeds ] && targets+=("${name#fuzz_}")
  done
fi
status=0
for t in "${targets[@]}"; do
  corpus="$bin/corpus/$t"
  findings="$bin/findings/$t"
  mkdir -p "$corpus" "$findings"
  dict=()
  case "$t" in
    pjl) dict=(-dict="$here/pjl.dict") ;;
    cmdline) dict=(-dict="$here/cmdline.dict") ;;
    pdfmark) dict=(-dict="$here/pdfmark.dict") ;;
  esac
  regress=()
  [ -d "$here/regressions/$t" ] && regress=("$here/regressions/$t")
  echo "== $t: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
         -artifact_prefix="$findings/" -print_final_stats=1 "${dict[@]}" \
         "$corpus" "$seeds/$t" "${regress[@]}" > "$bin/$t.log" 2>&1; then
    echo "   FINDING: see $bin/$t.log and $findings/"
    status=1
  fi
  grep -E '^#[0-9]+.*(DONE|cov:)' "$bin/$t.log" | tail -1 | sed 's/^/   /'
done
exit $status
