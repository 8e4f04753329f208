#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer,
# libFuzzer), writes their seed corpora, runs each target for SECONDS and
# reports the executions and the findings of each.
#   fuzz/run.sh SECONDS [TARGET...]      (default: every target)
# Environment: JOBS targets at once (default 1); ZAB_FUZZ_BUILD build folder
# (default build-fuzz); ZAB_FUZZ_WORK corpora and findings (default
# ZAB_FUZZ_BUILD/fuzz-work). Real modules come from scripts/fetch-corpus.sh's
# list when it has been fetched. Exits 1 when any target found something;
# each finding is kept under WORK/findings/TARGET/.
# Replay one input:   build-fuzz/fuzz/fuzz_TARGET FILE
# How far a corpus gets (tunes that load, round trips checked, ...):
#   ZAB_FUZZ_STATS=1 build-fuzz/fuzz/fuzz_TARGET -runs=0 DIR
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZAB_FUZZ_BUILD:-$root/build-fuzz}"
work="${ZAB_FUZZ_WORK:-$build/fuzz-work}"
all_targets=(lzo mod s3m xm it tune pack vorbis container roundtrip tune_layout extent pack_query entry_check zab_container)

# Per target: the longest input and the dictionary.
max_len() {
  case "$1" in
    lzo) echo 16384 ;;
    vorbis) echo 32768 ;;
    entry_check) echo 131072 ;;
    *) echo 65536 ;;
  esac
}
dictionary() {
  case "$1" in
    mod | s3m | xm | it | roundtrip | extent) echo module ;;
    tune_layout | entry_check) echo tune ;;
    pack_query) echo pack ;;
    zab_container) echo container ;;
    *) echo "$1" ;;
  esac
}

# One target for SECONDS, restarted after a finding until the time is spent.
# Prints "target execs findings".
run_one() {
  local target="$1" seconds="$2"
  local corpus="$work/corpus/$target" seeds="$work/seeds/$target" findings="$work/findings/$target"
  local logs="$work/logs/$target"
  mkdir -p "$corpus" "$seeds" "$findings" "$logs"
  local before end execs=0 runs=0
  before=$(find "$findings" -type f | wc -l)
  end=$(($(date +%s) + seconds))
  while :; do
    local left=$((end - $(date +%s)))
    [ "$left" -gt 0 ] || break
    runs=$((runs + 1))
    local log="$logs/run-$runs.log"
    "$build/fuzz/fuzz_$target" -max_total_time="$left" -max_len="$(max_len "$target")" \
      -dict="$root/fuzz/dict/$(dictionary "$target").dict" -timeout=20 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$seeds" >"$log" 2>&1 || true
    local n
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    execs=$((execs + ${n:-0}))
    # A run that ends early without a finding (a broken build) is not retried.
    if [ "$(find "$findings" -type f | wc -l)" -eq "$before" ] && [ "$(( end - $(date +%s) ))" -gt 2 ]; then
      grep -q 'DONE' "$log" || { tail -20 "$log" >&2; break; }
    fi
    [ "$runs" -lt 20 ] || break
  done
  local found=$(($(find "$findings" -type f | wc -l) - before))
  echo "$target $execs $found"
}

if [ "${1:-}" = "--one" ]; then
  run_one "$2" "$3"
  exit 0
fi

seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAB_FUZZ=ON \
  -DZAB_SANITIZE=ON -DZAB_WERROR=ON -DZAB_TESTS=OFF -DZAB_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_seeds $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

list="${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}/modules.txt"
rm -rf "$work/seeds"
ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/fuzz_seeds" "$work/seeds" $([ -f "$list" ] && echo "$list")

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
results="$work/results.txt"
printf '%s\n' "${targets[@]}" | xargs -P "${JOBS:-1}" -I{} bash "$0" --one {} "$seconds" >"$results"

printf '%-14s %12s %9s\n' target execs findings
status=0
for t in "${targets[@]}"; do
  read -r _ execs found < <(grep "^$t " "$results")
  printf '%-14s %12s %9s\n' "$t" "$execs" "$found"
  if [ "$found" -ne 0 ]; then
    status=1
    find "$work/findings/$t" -type f -newer "$work/seeds" | sed 's/^/    /'
  fi
done
exit $status
