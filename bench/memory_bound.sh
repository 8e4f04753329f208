#!/usr/bin/env bash
# The memory rule on the tool's paths: each command's peak resident set
# (/usr/bin/time -v) on the hostile inputs zab_bench_bound_inputs writes, set
# against 256 MiB + 16 x the bytes read + 1.25 x the bytes written.
#   bench/memory_bound.sh [BUILD]    (default: build-test-release)
#   ZAB=/other/build/zab bench/memory_bound.sh   (another build's tool on the same inputs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-test-release}"
zab="${ZAB:-$build/tools/zab/zab}"
[ -x "$zab" ] || zab="$build/zab"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/zab_bench_bound_inputs" "$work/in"

measure() {  # label, bytes read, then the command; prints the row
  local label="$1" read="$2"
  shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
  local peak written
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  written=$(du -sb "$work/out" | cut -f1)
  awk -v l="$label" -v p="$peak" -v r="$read" -v w="$written" 'BEGIN {
    bound = 256 * 1048576 + 16 * r + 1.25 * w
    printf "| %-40s | %8.1f | %8.1f | %5.2f |\n", l, p / 1024, bound / 1048576, p * 1024 / bound }'
}

size() { stat -c %s "$@" | awk '{s += $1} END {print s}'; }

echo "| input, command | peak MiB | bound MiB | ratio |"
echo "|---|---|---|---|"
for name in named1000 entry190 image1000; do
  t="$work/in/$name.zab" p="$work/in/$name.dul"
  read=$(size "$t" "$p")
  measure "$name: zab check" "$read" "$zab" check --quiet "$t"
  measure "$name: zab decode" "$read" "$zab" decode --quiet -o "$work/out" "$t"
  measure "$name: zab info" "$(size "$t")" "$zab" info "$t"
done
