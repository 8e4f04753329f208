#!/usr/bin/env bash
# What the detection of a wrong password costs a decode, side by side: the
# corpus encoded into a pack that is not scrambled and into one scrambled with
# a password (raw and --lzo), every tune decoded by libzabdll in one process,
# pass after pass (pass 1 first, pass 3 warm), the two packs taking turns run
# after run; processor time of the process, which a loaded machine disturbs
# less than wall time. Only a scrambled pack is judged, so the ratio scrambled / plain
# is the detection's cost (and the descrambling's, one subtraction a byte).
#   bench/password_cost.sh [RUNS]     (default 9; the median counts)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ZAB_BENCH_BUILD: a Release build with the benchmarks already configured
# (it is only built); by default build-bench/, configured here.
build="${ZAB_BENCH_BUILD:-$root/build-bench}"
runs="${1:-9}"
if [ -z "${ZAB_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAB_TESTS=OFF -DZAB_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target zab zab_bench_decode >/dev/null
"$root/scripts/fetch-corpus.sh" >/dev/null
list="${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}/modules.txt"
parent="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then parent=/dev/shm; fi
work="$(mktemp -d "$parent/zab-password-cost.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export ZAB_PASSWORD_FOR_BENCH="Tracker Tunes 1996"

mapfile -t modules < "$list"
for kind in raw lzo; do
  opts=(--quiet --fast)
  [ "$kind" = lzo ] && opts+=(--lzo)
  "$build/zab" encode "${opts[@]}" -p plain.dul -o "$work/$kind-plain" "${modules[@]}"
  ZAB_PASSWORD="$ZAB_PASSWORD_FOR_BENCH" "$build/zab" encode "${opts[@]}" -p secret.dul -o "$work/$kind-secret" "${modules[@]}"
  for side in plain secret; do
    find "$work/$kind-$side" -name '*.zab' | sort > "$work/$kind-$side.list"
    mkdir -p "$work/out-$kind-$side"
  done
done

# Median of a list of numbers.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

for kind in raw lzo; do
  : > "$work/p1-plain"; : > "$work/p1-secret"; : > "$work/p3-plain"; : > "$work/p3-secret"
  for _ in $(seq "$runs"); do
    for side in plain secret; do
      password=""
      [ "$side" = secret ] && password="$ZAB_PASSWORD_FOR_BENCH"
      ZAB_PASSWORD="$password" "$build/bench/zab_bench_decode" --list="$work/$kind-$side.list" \
        --out="$work/out-$kind-$side" --passes=3 > "$work/times"
      awk '$2 == 1 {print $4}' "$work/times" >> "$work/p1-$side"
      awk '$2 == 3 {print $4}' "$work/times" >> "$work/p3-$side"
    done
  done
  for pass in p1 p3; do
    plain=$(median < "$work/$pass-plain"); secret=$(median < "$work/$pass-secret")
    awk -v k="$kind" -v p="$pass" -v a="$plain" -v b="$secret" \
      'BEGIN {printf "%s pack, pass %s: plain %.4f s, scrambled %.4f s (processor), scrambled / plain %.3f\n", k, substr(p, 2), a, b, b / a}'
  done
done
