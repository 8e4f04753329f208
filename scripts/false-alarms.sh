#!/usr/bin/env bash
# Counts false alarms on the real corpus: tunes that `zab check` or
# `zab decode` refuses although the library rebuilds them byte-identically.
# Collections: every game folder of the corpus encoded on its own, and 4 and
# 10 copies of the whole corpus whose sample bytes are changed per copy
# (zab_bench_data distinct), each encoded in one run with the default
# options, --fast, --lzo, -q 3 and a password. Every tune is checked, decoded
# and compared with its module; a tune refused is counted as a false alarm
# when the library (zab_decode through the Python binding's libzab, with
# the right password) rebuilds it byte-identically.
#   scripts/false-alarms.sh [BUILD_DIR]   (default build-test-release; builds zab and zab_bench_data)
#   ZAB_TOOL=PATH ZAB_LIBZAB=PATH         another build's tool and libzab (an older one, for the figures before)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-test-release}"
cmake --build "$build" -j"${ZAB_JOBS:-8}" --target zab zab_bench_data zablib >/dev/null
zab="${ZAB_TOOL:-$build/zab}"
"$root/scripts/fetch-corpus.sh" >/dev/null
list="${ZAB_CORPUS_DIR:-$HOME/.cache/zab-corpus}/modules.txt"
parent="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then parent=/dev/shm; fi
work="$(mktemp -d "$parent/zab-false-alarms.XXXXXX")"
trap 'rm -rf "$work"' EXIT
password="Tracker Tunes 1996"

# Collections: name and folder of modules.
collections=()
while read -r folder; do
  name="folder-$(basename "$(dirname "$folder")")-$(basename "$folder")"
  collections+=("$name=$folder")
done < <(sed 's|/[^/]*$||' "$list" | sort -u)
for copies in 4 10; do
  "$build/bench/zab_bench_data" distinct "$list" "$work/copies$copies" "$copies" >/dev/null
  collections+=("copies$copies=$work/copies$copies")
done

libzab="${ZAB_LIBZAB:-$build/libzab.so.0}"
# differ: decoded modules that are not the original (Vorbis under -q is lossy).
printf "%-34s %-9s %6s %8s %8s %9s\n" collection options tunes refused differ "false-alarms"
total_refused=0
total_false=0
for entry in "${collections[@]}"; do
  name="${entry%%=*}"; folder="${entry#*=}"
  for options in default --fast --lzo "-q 3" password; do
    out="$work/out"; rm -rf "$out" "$work/back"
    args=(--json)
    env=()
    case "$options" in
      default) ;;
      password) env=("ZAB_PASSWORD=$password") ;;
      *) read -r -a extra <<< "$options"; args+=("${extra[@]}") ;;
    esac
    env "${env[@]}" "$zab" encode "${args[@]}" -p p.dul -o "$out" "$folder" > "$work/encode.json" 2>/dev/null
    env "${env[@]}" "$zab" check --json "$out" > "$work/check.json" 2>/dev/null || true
    env "${env[@]}" "$zab" decode --quiet -o "$work/back" "$out" 2>/dev/null || true
    python3 - "$work/encode.json" "$work/check.json" "$work/back" "$out" "$libzab" "${env[*]}" \
      > "$work/line" <<'PY'
import ctypes, json, os, sys
encode, check, back, out, libzab, env = sys.argv[1:7]
results = json.load(open(encode))["results"]
checked = json.load(open(check))
refused = {f["file"] for f in checked.get("failures", [])}
lib = ctypes.CDLL(libzab)
lib.zab_context_new.restype = ctypes.c_void_p
context = ctypes.c_void_p(lib.zab_context_new())
password = env.split("=", 1)[1].encode() if env else None
lib.zab_set_password(context, password)
lib.zab_use_pack_file(context, os.path.join(out, "p.dul").encode())
wrong = false_alarms = 0
for r in results:
    tune, module = r["output"], open(r["file"], "rb").read()
    decoded = os.path.join(back, os.path.relpath(tune, out))
    decoded = os.path.splitext(decoded)[0]
    names = [decoded, decoded + os.path.splitext(r["file"])[1]]
    got = next((open(n, "rb").read() for n in names if os.path.isfile(n)), None)
    data = open(tune, "rb").read()
    buf, size = ctypes.c_void_p(), ctypes.c_size_t()
    rc = lib.zab_decode(context, data, ctypes.c_size_t(len(data)), ctypes.byref(buf), ctypes.byref(size))
    rebuilt = ctypes.string_at(buf, size.value) if rc == 0 else None
    if rc == 0: lib.zab_free(buf)
    if got is not None and got != module: wrong += 1
    if (tune in refused or got is None) and rebuilt == module: false_alarms += 1
print(len(results), len(refused), wrong, false_alarms)
PY
    read -r tunes refused wrong falsealarms < "$work/line"
    printf "%-34s %-9s %6s %8s %8s %9s\n" "$name" "${options// /}" "$tunes" "$refused" "$wrong" "$falsealarms"
    total_refused=$((total_refused + refused)); total_false=$((total_false + falsealarms))
  done
done
echo "refused in all: $total_refused; refused although they rebuild byte-identically: $total_false"
