#!/usr/bin/env bash
# Fetches real tracker modules from Debian's game-data packages (downloaded,
# never installed), unpacks them into a cache outside the source tree, and
# lists the module files, one path a line, in a stable order.
#   scripts/fetch-corpus.sh [CACHE_DIR]     (default: $ZAB_CORPUS_DIR or ~/.cache/zab-corpus)
# The list is also written to CACHE_DIR/modules.txt.
set -euo pipefail

cache="${1:-${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}}"
packages=(ironseed-data tuxmath-data pingus-data pekka-kana-2-data gl-117-data)
mkdir -p "$cache/debs" "$cache/root"

missing=()
for p in "${packages[@]}"; do
  ls "$cache/debs/${p}"_*.deb >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! (cd "$cache/debs" && apt-get download "${missing[@]}" >/dev/null 2>&1); then
    # The package lists may be missing or stale on a fresh machine.
    if [ "$(id -u)" = 0 ]; then apt-get update >/dev/null; fi
    (cd "$cache/debs" && apt-get download "${missing[@]}" >/dev/null)
  fi
fi
for deb in "$cache"/debs/*.deb; do
  stamp="$cache/root/.$(basename "$deb").unpacked"
  [ -e "$stamp" ] || { dpkg -x "$deb" "$cache/root" && touch "$stamp"; }
done

find "$cache/root" -type f \( -iname '*.mod' -o -iname '*.s3m' -o -iname '*.xm' -o -iname '*.it' \) \
  | LC_ALL=C sort > "$cache/modules.txt"
cat "$cache/modules.txt"
