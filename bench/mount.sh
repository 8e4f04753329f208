#!/usr/bin/env bash
# Times zab mount against zab decode of the same folder and against reading
# the decoded modules from the page cache, and the first open of one tune
# from a pack of 50,000 entries against its own pack (bench/mount_report.py
# says what each figure is). Needs /dev/fuse and fusermount3; builds in
# Release (build-bench/).
#   bench/mount.sh [--rounds N] [--no-grown]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZAB_BENCH_BUILD:-$root/build-bench}"
for tool in python3 fusermount3; do
  command -v "$tool" >/dev/null || { echo "bench/mount.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -e /dev/fuse ] || { echo "bench/mount.sh: no /dev/fuse on this system" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAB_TESTS=OFF -DZAB_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target zab_bench_data zab zablib >/dev/null
"$root/scripts/fetch-corpus.sh" >/dev/null
list="${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}/modules.txt"

parent=/dev/shm
[ -d "$parent" ] && [ -w "$parent" ] || parent="${TMPDIR:-/tmp}"
work="$(mktemp -d "$parent/zab-mount.XXXXXX")"
trap 'for m in "$work"/mnt*; do fusermount3 -u -z "$m" 2>/dev/null || true; done; rm -rf "$work"' EXIT
python3 "$root/bench/mount_report.py" --zab "$build/zab" --bin "$build/bench" --list "$list" --work "$work" "$@"
