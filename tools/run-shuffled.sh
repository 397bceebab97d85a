#!/usr/bin/env bash
# Runs every GoogleTest program of a build, each whole in one process, in a
# shuffled order for several seeds, so that tests that lean on what an
# earlier test left behind (or that break a later one) show up.  ctest runs
# each test suite in a process of its own, its cases always in the same
# order, and never sees such faults across suites.
#
#   tools/run-shuffled.sh [BUILD_DIR] [SEEDS] [JOBS]
#
# BUILD_DIR defaults to build/check; SEEDS is a list of seeds ("1 2 3" by
# default), where the word "random" stands for a seed drawn now; JOBS
# programs run at a time (default 2).  A failure prints the program, the seed and the failing
# tests; rerun one with
#   BUILD_DIR/<program> --gtest_shuffle --gtest_random_seed=<seed>
# The exit status is 1 when any run failed.
set -uo pipefail
build="${1:-build/check}"
seeds="${2:-1 2 3}"
jobs="${3:-2}"
chosen=""
for s in $seeds; do
  if [ "$s" = random ]; then s=$(( (RANDOM << 15 | RANDOM) % 99999 + 1 )); fi
  if ! [[ "$s" =~ ^[0-9]+$ ]]; then echo "shuffle: a seed is a number or \"random\": $s" >&2; exit 2; fi
  chosen="$chosen $s"
done
seeds="$chosen"

# The GoogleTest programs ctest knows, each with the working directory and
# environment ctest gives its tests: one line "program<TAB>dir<TAB>env...".
table="$(cd "$build" && ctest --show-only=json-v1 2>/dev/null | python3 -c '
import json, sys
seen = {}
for t in json.load(sys.stdin).get("tests", []):
    cmd = t.get("command") or []
    if not cmd or "--gtest_filter" not in " ".join(cmd):
        continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    seen.setdefault(cmd[0], (props.get("WORKING_DIRECTORY", "."), props.get("ENVIRONMENT", [])))
for prog, (wd, env) in sorted(seen.items()):
    print("\t".join([prog, wd] + env))
')"
programs=()
declare -A workdir environ
while IFS=$'\t' read -r prog wd rest; do
  [ -n "$prog" ] && [ -x "$prog" ] || continue
  programs+=("$prog")
  workdir[$prog]="$wd"
  environ[$prog]="$rest"
done <<<"$table"
if [ ${#programs[@]} -eq 0 ]; then
  echo "shuffle: no test programs in $build (build it first: make check)" >&2
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

# One run, in the working directory and environment ctest would give it.
run_one() {
  local prog="$1" seed="$2" log="$3"
  local -a vars=()
  IFS=$'\t' read -r -a vars <<<"${environ[$prog]}"
  (cd "${workdir[$prog]}" && env "${vars[@]}" "$prog" --gtest_shuffle --gtest_random_seed="$seed" \
      --gtest_brief=1) >"$log" 2>&1
  echo $? >"$log.rc"
}

running=0
for seed in $seeds; do
  for prog in "${programs[@]}"; do
    log="$logs/$(basename "$prog").$seed"
    run_one "$prog" "$seed" "$log" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
  done
done
wait

failed=0
for seed in $seeds; do
  for prog in "${programs[@]}"; do
    log="$logs/$(basename "$prog").$seed"
    rc="$(cat "$log.rc" 2>/dev/null || echo 1)"
    if [ "$rc" = 0 ]; then
      echo "ok    $(basename "$prog") seed $seed"
    else
      failed=1
      echo "FAIL  $(basename "$prog") seed $seed (status $rc)"
      grep -E '^\[  FAILED  \]|^\S+:[0-9]+: Failure|ERROR: (Address|Leak)Sanitizer|runtime error' "$log" |
        sort -u | head -20 | sed 's/^/      /'
    fi
  done
done
exit $failed
