#!/usr/bin/env bash
# What --min-snr costs against a fixed -q 3, side by side on the real corpus
# (and on any folders given): the pack's bytes, and the encode's wall and
# processor time, the two taking turns run after run, medians reported
# with the ratio floor / fixed. Then zab_bench_vorbis_floor's table: every
# Vorbis candidate entry at every quality, its ratio and bytes, and for a
# range of floors what the search keeps.
#   bench/vorbis_floor.sh [RUNS] [FOLDER...]     (default 7 runs; the corpus)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZAB_BENCH_BUILD:-$root/build-bench}"
runs="${1:-7}"
shift || true
if [ -z "${ZAB_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAB_TESTS=OFF -DZAB_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target zab zab_bench_vorbis_floor >/dev/null
"$root/scripts/fetch-corpus.sh" >/dev/null
inputs=("$@")
if [ "${#inputs[@]}" -eq 0 ]; then inputs=("${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}/root"); fi
work="$(mktemp -d "${TMPDIR:-/tmp}/zab-vorbis-floor.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# One encode into a fresh folder; prints "wall user+sys" seconds.
encode() {
  local name="$1"
  shift
  rm -rf "$work/$name"
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$build/zab" encode --quiet -p "$work/$name/p.dul" "$@" "${inputs[@]}"
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$work/fixed.times" && : > "$work/floor.times"
for _ in $(seq "$runs"); do
  encode fixed -q 3 >> "$work/fixed.times"
  encode floor --min-snr >> "$work/floor.times"
done
fixed_bytes=$(stat -c %s "$work/fixed/p.dul")
floor_bytes=$(stat -c %s "$work/floor/p.dul")
fw=$(cut -d' ' -f1 "$work/fixed.times" | median); fc=$(cut -d' ' -f2 "$work/fixed.times" | median)
lw=$(cut -d' ' -f1 "$work/floor.times" | median); lc=$(cut -d' ' -f2 "$work/floor.times" | median)
echo "inputs: ${inputs[*]} ($runs runs each, taking turns; medians)"
printf '%-14s %12s %10s %10s\n' "" "pack bytes" "wall s" "cpu s"
printf '%-14s %12s %10s %10s\n' "-q 3" "$fixed_bytes" "$fw" "$fc"
printf '%-14s %12s %10s %10s\n' "--min-snr" "$floor_bytes" "$lw" "$lc"
awk -v a="$floor_bytes" -v b="$fixed_bytes" -v w="$lw" -v x="$fw" -v c="$lc" -v d="$fc" \
  'BEGIN { printf "floor / fixed: pack %.3f, wall %.2f, cpu %.2f\n", a / b, w / x, c / d }'

# The table: the same modules with raw entries, and with Vorbis entries at
# the lowest quality (which marks the candidates).
"$build/zab" encode --quiet --fast --no-lzo -p "$work/raw/p.dul" "${inputs[@]}"
"$build/zab" encode --quiet --fast --no-lzo --vorbis -0.1 -p "$work/low/p.dul" "${inputs[@]}"
"$build/bench/zab_bench_vorbis_floor" "$work/raw/p.dul" "$work/low/p.dul" 0.3
