#!/usr/bin/env bash
# A zab session on real modules: installs what it needs, builds the tool,
# fetches the corpus, copies a few modules of each format into a temporary
# folder, encodes them into tunes and one pack, decodes the tunes, verifies
# the round trip in memory, and shows each file's sizes and whether it came
# back identical.
#   scripts/demo.sh [MODULES_PER_FORMAT]     (default 3)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
per_format="${1:-3}"

# Headings in bold on a terminal that takes it, plain otherwise (NO_COLOR, TERM=dumb, a pipe).
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ] && [ "${TERM:-dumb}" != dumb ]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi
show() { printf '$ %s\n' "$*"; "$@"; }

step "Installing the build dependencies"
bash "$root/scripts/install-deps.sh"

step "Building zab (Release)"
cmake -S "$root" -B "$root/build-demo" -DCMAKE_BUILD_TYPE=Release -DZAB_TESTS=OFF -DZAB_BENCH=OFF >/dev/null
cmake --build "$root/build-demo" -j"$(nproc)" --target zab >/dev/null
zab="$root/build-demo/zab"

step "Fetching the real-module corpus"
mapfile -t corpus < <(bash "$root/scripts/fetch-corpus.sh")
echo "${#corpus[@]} modules in the corpus"

work="$(mktemp -d "${TMPDIR:-/tmp}/zab-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/modules"
for ext in it xm s3m mod; do
  n=0
  for path in "${corpus[@]}"; do
    lower="${path,,}"
    [ "${lower##*.}" = "$ext" ] || continue
    cp "$path" "$work/modules/"
    n=$((n + 1))
    [ "$n" -lt "$per_format" ] || break
  done
done
cd "$work"
step "The modules"
show ls -l modules

# The default is the best lossless: entries LZO1X-999-compressed (--no-lzo stores them as they are).
step "Encoding them into tunes that share one LZO1X-compressed pack (the default)"
show "$zab" encode -o tunes -p music.dul modules
show ls -l tunes

step "What a tune and the pack hold"
# No pipeline into head: under pipefail a writer that head leaves behind dies
# of SIGPIPE, which would fail the demo whenever head is quicker.
tunes=(tunes/*.zab)
show "$zab" info "${tunes[0]}"
pack_info="$("$zab" info tunes/music.dul)"
printf '$ %s\n' "$zab info tunes/music.dul (first lines)"
sed -n '1,8p' <<<"$pack_info"
echo "..."

step "Decoding the tunes back into modules"
show "$zab" decode -o decoded tunes

step "Verifying the round trip in memory"
show "$zab" verify modules

step "Each file: module, tune and decoded sizes in bytes"
printf '%-28s %10s %10s %10s  %s\n' module original tune decoded "came back"
for module in modules/*; do
  name="$(basename "$module")"
  # song.it becomes tunes/song.zab, or tunes/song.it.zab where another module
  # is also called song; either decodes to song.it again.
  tune="tunes/${name%.*}.zab"
  [ -e "tunes/$name.zab" ] && tune="tunes/$name.zab"
  decoded="decoded/$name"
  same="DIFFERENT"
  cmp -s "$module" "$decoded" && same="identical"
  printf '%-28s %10s %10s %10s  %s\n' "$name" "$(stat -c %s "$module")" "$(stat -c %s "$tune")" \
    "$(stat -c %s "$decoded")" "$same"
done
printf '%-28s %10s\n' "(the shared pack)" "$(stat -c %s tunes/music.dul)"
