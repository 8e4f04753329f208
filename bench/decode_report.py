"""Prints the decode ratios of a bench/run.sh run, each taken within one round
of side-by-side runs, the median of the rounds quoted:
    decode_report.py DECODE_TSV MODULE_BYTES MODULES NAME=PACK_BYTES:ENTRIES ...
A row of the table file is "ROUND NAME SECONDS"; NAME is lzop, cp,
corpusR-passN (every tune, releasePack R) or one-G-passN (the one tune
beside grown pack G).
"""
import statistics
import sys
from collections import defaultdict

rows = defaultdict(dict)
with open(sys.argv[1]) as f:
    for line in f:
        round_, name, seconds = line.split()
        rows[int(round_)][name] = float(seconds)
module_bytes = int(sys.argv[2])
modules = int(sys.argv[3])
packs = {}
for arg in sys.argv[4:]:
    name, rest = arg.split("=")
    size, entries = rest.split(":")
    packs[name] = (int(size), int(entries))


def warm(r, prefix):
    passes = [v for k, v in r.items() if k.startswith(prefix + "-pass") and not k.endswith("pass1")]
    return statistics.median(passes)


def cold(r, prefix):
    return r[prefix + "-pass1"]


def median_ratio(f):
    return statistics.median(f(r) for r in rows.values())


def verdict(ok):
    return "goal met" if ok else "GOAL MISSED"


mb = 1e6
print()
print(f"Decoding the real-module corpus ({modules} tunes, {module_bytes / mb:.1f} MB of modules), "
      f"{len(rows)} rounds side by side; throughput ratios, higher is faster")
print(f"  lzop -d            {module_bytes / mb / median_ratio(lambda r: r['lzop']):8.1f} MB/s")
print(f"  cp                 {module_bytes / mb / median_ratio(lambda r: r['cp']):8.1f} MB/s")
for release in ("0", "1"):
    p = "corpus" + release
    w_lzop = median_ratio(lambda r: r["lzop"] / warm(r, p))
    w_cp = median_ratio(lambda r: r["cp"] / warm(r, p))
    c_lzop = median_ratio(lambda r: r["lzop"] / cold(r, p))
    c_cp = median_ratio(lambda r: r["cp"] / cold(r, p))
    print(f"  releasePack {release}: warm {module_bytes / mb / median_ratio(lambda r: warm(r, p)):7.1f} MB/s, "
          f"cold {module_bytes / mb / median_ratio(lambda r: cold(r, p)):7.1f} MB/s")
    print(f"    warm vs lzop -d = {w_lzop:5.2f}   (at least 1.5: {verdict(w_lzop >= 1.5)})")
    print(f"    warm vs cp      = {w_cp:5.2f}   (at least 0.5: {verdict(w_cp >= 0.5)})")
    print(f"    cold vs lzop -d = {c_lzop:5.2f}, cold vs cp = {c_cp:5.2f}")

print()
print("One tune from a grown pack (its entries last); time ratios against the ~10 MB pack, lower is better")
small = "one-10mb"
for g, (size, entries) in packs.items():
    p = "one-" + g
    w = median_ratio(lambda r: warm(r, p))
    c = median_ratio(lambda r: cold(r, p))
    line = f"  {g:>5}: {size / mb:6.1f} MB, {entries:6d} entries: warm {w * 1e3:8.2f} ms, cold {c * 1e3:8.2f} ms"
    if g != "10mb":
        wr = median_ratio(lambda r: warm(r, p) / warm(r, small))
        cr = median_ratio(lambda r: cold(r, p) / cold(r, small))
        line += f"; warm x{wr:.2f}, cold x{cr:.2f}"
        if size >= 150e6 and entries < 20000:
            line += f"   (warm at most 1.3: {verdict(wr <= 1.3)})"
    print(line)
