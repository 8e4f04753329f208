#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/), fetches the real-module
# corpus, makes the bench data in a temporary folder (removed afterwards),
# runs the benchmarks and the external tools on the same data, and prints
# the ratios, then every decoding path users take (bench/paths.sh). Takes a
# few minutes.
#   bench/run.sh           everything
#   bench/run.sh --quick   only the decoding paths at 1x, three rounds (under a minute)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--quick" ]; then
  exec bash "$root/bench/paths.sh" --quick
fi
build="$root/build-bench"
runs=7          # runs of each external tool; the median counts
repetitions=5   # repetitions of each benchmark; the median counts

for tool in lzop oggdec python3 zip zstd xz; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

echo "Building the benchmarks (Release, $build)..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAB_TESTS=OFF -DZAB_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target zab_bench_data zab_bench_convert zab_bench_vorbis \
  zab_bench_selective zab_bench_growth zab_bench_decode zab_bench_convert_once zab_bench_pack_write_peak \
  zab_bench_openmpt_load zab >/dev/null
bin="$build/bench"

echo "Fetching the corpus..."
"$root/scripts/fetch-corpus.sh" >/dev/null
list="${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}/modules.txt"
[ -s "$list" ] || { echo "bench/run.sh: no modules in $list" >&2; exit 1; }

# Memory-backed when the machine has it, so that disks do not weigh on
# either side of a ratio.
parent="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then parent=/dev/shm; fi
work="$(mktemp -d "$parent/zab-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "Making the data in $work..."
"$bin/zab_bench_data" corpus "$list" "$work/corpus"
"$bin/zab_bench_data" vorbis "$work/corpus/zab/corpus.dul" "$work/vorbis" 6000000
"$bin/zab_bench_data" bigpack "$work/big.dul" 100
# One module of the corpus as the tune of packs grown by other modules'
# entries: about 10 MB, 200 MB with 10,000 entries, and 30,000 entries.
for grown in 10mb:500:9 10k:10000:190 30k:30000:300; do
  IFS=: read -r name entries mib <<< "$grown"
  "$bin/zab_bench_data" grown "$work/corpus/modules.list" "$work/grown-$name" "$entries" "$mib"
done

# Median wall time in seconds of $runs runs of a command.
median_seconds() {
  local times=() start end
  for _ in $(seq "$runs"); do
    start=$EPOCHREALTIME
    "$@" >/dev/null
    end=$EPOCHREALTIME
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}

echo "Timing lzop and oggdec..."
mapfile -t modules < "$work/corpus/modules.list"
mkdir -p "$work/lzo" "$work/unlzo"
lzop_compress=$(median_seconds lzop -1 -f -q -p"$work/lzo" "${modules[@]}")
lzop_expand=$(median_seconds lzop -d -f -q -p"$work/unlzo" "$work"/lzo/*.lzo)
ogg8=("$work"/vorbis/ogg8/*.ogg)
ogg16=("$work"/vorbis/ogg16/*.ogg)
oggdec8=0
oggdec16=0
[ -e "${ogg8[0]}" ] && oggdec8=$(median_seconds oggdec -Q -R -b 8 -o "$work/oggdec8.raw" "${ogg8[@]}")
[ -e "${ogg16[0]}" ] && oggdec16=$(median_seconds oggdec -Q -R -b 16 -o "$work/oggdec16.raw" "${ogg16[@]}")

echo "Running the benchmarks..."
json=(--benchmark_format=json --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true)
"$bin/zab_bench_convert" --data="$work/corpus" --benchmark_min_time=0.5 "${json[@]}" > "$work/convert.json"
"$bin/zab_bench_vorbis" --data="$work/vorbis" --benchmark_min_time=1 "${json[@]}" > "$work/vorbis.json"
"$bin/zab_bench_selective" --pack="$work/big.dul" --benchmark_min_time=0.5 "${json[@]}" > "$work/selective.json"
"$bin/zab_bench_growth" --benchmark_format=json > "$work/growth.json"

module_bytes=0
for m in "${modules[@]}"; do module_bytes=$((module_bytes + $(stat -c %s "$m"))); done
python3 "$root/bench/report.py" "$work" "$module_bytes" "$lzop_compress" "$lzop_expand" "$oggdec8" "$oggdec16"

# Decoding side by side: each round runs lzop -d and cp of the corpus, then a
# host process that decodes every tune pass after pass (the first pass cold,
# the others warm; releasePack 0 and 1), and one tune from each grown pack.
# Every ratio is taken within its round, and the median of the rounds counts.
echo
echo "Timing the decode side by side ($runs rounds)..."
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f", b - a }'
}
mkdir -p "$work/decoded" "$work/copied"
for g in 10mb 10k 30k; do echo "$work/grown-$g/grown.zab" > "$work/grown-$g.list"; done
: > "$work/decode.tsv"
for round in $(seq "$runs"); do
  echo "$round lzop $(seconds lzop -d -f -q -p"$work/unlzo" "$work"/lzo/*.lzo)" >> "$work/decode.tsv"
  echo "$round cp $(seconds cp "${modules[@]}" "$work/copied/")" >> "$work/decode.tsv"
  for release in 0 1; do
    "$bin/zab_bench_decode" --list="$work/corpus/tunes.list" --out="$work/decoded" --passes=4 --release=$release |
      awk -v r="$round" -v rel="$release" '{ print r, "corpus" rel "-pass" $2, $3 }' >> "$work/decode.tsv"
  done
  for g in 10mb 10k 30k; do
    "$bin/zab_bench_decode" --list="$work/grown-$g.list" --out="$work/decoded" --passes=6 |
      awk -v r="$round" -v g="$g" '{ print r, "one-" g "-pass" $2, $3 }' >> "$work/decode.tsv"
  done
done
pack_sizes=()
for g in 10mb 10k 30k; do
  pack_sizes+=("$g=$(stat -c %s "$work/grown-$g/grown.dul"):$(python3 -c 'import sys; b=open(sys.argv[1],"rb").read(12); print(int.from_bytes(b[8:12],"little"))' "$work/grown-$g/grown.dul")")
done
python3 "$root/bench/decode_report.py" "$work/decode.tsv" "$module_bytes" "${#modules[@]}" "${pack_sizes[@]}"

# Encoding side by side with lzop, the memory of zab encode, every sample
# once, and the size of tunes plus pack against lzop, zip, zstd and xz.
python3 "$root/bench/encode_report.py" --zab "$build/zab" --bin "$bin" --list "$list" --work "$work/encode" \
  --runs "$runs"

# Every decoding path (libzabdll, libzab, zab decode, Python) at 1x, 10x and
# 50x, into tmpfs and onto disk; shared packs; zab encode --lzo --fast.
echo
bash "$root/bench/paths.sh"
