#!/usr/bin/env bash
# The memory rule on the tool's paths: each command's peak resident set
# (/usr/bin/time -v) on the hostile inputs zab_bench_bound_inputs writes, set
# against 256 MiB + 16 x the bytes read + 1.25 x the bytes written.
#   bench/memory_bound.sh [BUILD]    (default: build-test-release)
#   ZAB=/other/build/zab bench/memory_bound.sh   (another build's tool on the same inputs)
#   ZAB_LIBRARY=/other/libzab.so.0 ZAB_PYTHONPATH=/other/python   (another binding and libzab)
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
  local peak written seconds
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$work/time")
  written=$(du -sb "$work/out" | cut -f1)
  awk -v l="$label" -v p="$peak" -v r="$read" -v w="$written" -v s="$seconds" 'BEGIN {
    bound = 256 * 1048576 + 16 * r + 1.25 * w
    printf "| %-40s | %8.1f | %8.1f | %5.2f | %6.2f |\n", l, p / 1024, bound / 1048576, p * 1024 / bound, s }'
}

size() { stat -c %s "$@" | awk '{s += $1} END {print s}'; }

echo "| input, command | peak MiB | bound MiB | ratio | seconds |"
echo "|---|---|---|---|---|"
for name in named1000 entry190 image1000; do
  t="$work/in/$name.zab" p="$work/in/$name.dul"
  read=$(size "$t" "$p")
  measure "$name: zab check" "$read" "$zab" check --quiet "$t"
  measure "$name: zab decode" "$read" "$zab" decode --quiet -o "$work/out" "$t"
  measure "$name: zab info" "$(size "$t")" "$zab" info "$t"
  # The binding's Context.decode, the module written out from the bytes it gives.
  measure "$name: Python Context.decode" "$read" env PYTHONPATH="${ZAB_PYTHONPATH:-$root/python}" \
    ZAB_LIBRARY="${ZAB_LIBRARY:-$build/libzab.so.0}" python3 -c '
import sys, zab
with zab.Context() as c:
    c.use_pack_file(sys.argv[2])
    m = c.decode(open(sys.argv[1], "rb").read())
    open(sys.argv[3], "wb").write(m)' "$t" "$p" "$work/out/module"
done
# A sparse 3 GiB file named .xm: refused from its first bytes, which are all
# that need be read (counted as none).
truncate -s 3G "$work/in/sparse.xm"
measure "3 GiB sparse .xm: zab verify" 0 "$zab" verify "$work/in/sparse.xm"
measure "3 GiB sparse .xm: zab info" 0 "$zab" info "$work/in/sparse.xm"
measure "3 GiB sparse .xm: zab encode" 0 "$zab" encode --quiet -o "$work/out" -p p.dul "$work/in/sparse.xm"
