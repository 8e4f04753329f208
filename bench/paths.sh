#!/usr/bin/env bash
# Times every decoding path users take (libzabdll, libzab, zab decode, the
# Python binding) side by side with lzop -d, first pass and warm, on 1x, 10x
# and 50x the real-module corpus, into tmpfs and into a folder on disk; one
# tune from a pack of 50,000 entries; 8 contexts on one shared pack; and
# zab encode --lzo --fast against lzop -1. Builds in Release (build-bench/).
#   bench/paths.sh           the whole set (several minutes)
#   bench/paths.sh --quick   1x only, three rounds (under a minute)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZAB_BENCH_BUILD:-$root/build-bench}"
quick=()
[ "${1:-}" = "--quick" ] && quick=(--quick)

for tool in lzop python3; do
  command -v "$tool" >/dev/null || { echo "bench/paths.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAB_TESTS=OFF -DZAB_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target zab_bench_data zab_bench_paths zab zablib >/dev/null
"$root/scripts/fetch-corpus.sh" >/dev/null
list="${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}/modules.txt"

# The data and the tmpfs outputs in memory; the disk outputs in a folder on
# a disk (/var/tmp, which unlike /tmp is never tmpfs by convention).
parent=/dev/shm
[ -d "$parent" ] && [ -w "$parent" ] || parent="${TMPDIR:-/tmp}"
work="$(mktemp -d "$parent/zab-paths.XXXXXX")"
disk="$(mktemp -d /var/tmp/zab-paths.XXXXXX)"
trap 'rm -rf "$work" "$disk"' EXIT
fstype() { findmnt -no FSTYPE -T "$1" | head -1; }
echo "Data in $work ($(fstype "$work")), disk outputs in $disk ($(fstype "$disk"))"
python3 "$root/bench/paths_report.py" --zab "$build/zab" --bin "$build/bench" --lib "$build" \
  --python "$root/python" --list "$list" --work "$work" --disk "$disk" "${quick[@]}"
