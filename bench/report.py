"""Prints the ratios of a bench/run.sh run from its benchmark JSON files and
the external tools' times:
    report.py WORK MODULE_BYTES LZOP_COMPRESS_S LZOP_EXPAND_S OGGDEC8_S OGGDEC16_S
"""
import json
import os
import sys

work = sys.argv[1]
module_bytes = int(sys.argv[2])
lzop_compress, lzop_expand, oggdec8, oggdec16 = (float(x) for x in sys.argv[3:7])

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def medians(name):
    with open(os.path.join(work, name)) as f:
        runs = json.load(f)["benchmarks"]
    out = {}
    for run in runs:
        if run.get("aggregate_name", "median") != "median":
            continue
        key = run["run_name"].split("/")[0]
        run["seconds"] = run["real_time"] * UNIT[run["time_unit"]]
        out[key] = run
    return out


def verdict(ok):
    return "goal met" if ok else "GOAL MISSED"


convert = medians("convert.json")
vorbis = medians("vorbis.json")
selective = medians("selective.json")
with open(os.path.join(work, "growth.json")) as f:
    growth = [r for r in json.load(f)["benchmarks"] if r.get("run_type") == "iteration"]

mb = 1e6
zab_to_mod = convert["BM_ZABConvertZAB"]["bytes_per_second"]
mod_to_zab = convert["BM_ZABConvertMOD"]["bytes_per_second"]
copy = convert["BM_CopyModules"]["bytes_per_second"]
lzop_d = module_bytes / lzop_expand
lzop_1 = module_bytes / lzop_compress
modules = int(convert["BM_ZABConvertZAB"]["modules"])

print()
print(f"Machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the end of the run")
print()
print(f"Real-module corpus: {modules} modules, {module_bytes / mb:.1f} MB, tunes with a raw pack")
print(f"  ZABConvertZAB      {zab_to_mod / mb:8.1f} MB/s of modules")
print(f"  lzop -d            {lzop_d / mb:8.1f} MB/s")
print(f"  plain copy         {copy / mb:8.1f} MB/s")
r = zab_to_mod / lzop_d
print(f"  ZABConvertZAB / lzop -d     = {r:.2f}   (at least 0.5: {verdict(r >= 0.5)})")
print(f"  ZABConvertZAB / plain copy  = {zab_to_mod / copy:.2f}")
print(f"  ZABConvertMOD      {mod_to_zab / mb:8.1f} MB/s of modules (from an empty pack cache)")
print(f"  lzop -1            {lzop_1 / mb:8.1f} MB/s")
print(f"  ZABConvertMOD / lzop -1     = {mod_to_zab / lzop_1:.2f}")

ours = vorbis["BM_DecodeVorbisPack"]["seconds"]
theirs = oggdec8 + oggdec16
print()
print(f"Vorbis: {vorbis['BM_DecodeVorbisPack']['pcm_bytes'] / mb:.1f} MB of PCM from the corpus's longer samples")
print(f"  pack loader        {ours * 1e3:8.1f} ms")
print(f"  oggdec             {theirs * 1e3:8.1f} ms  (8-bit {oggdec8 * 1e3:.1f} ms + 16-bit {oggdec16 * 1e3:.1f} ms)")
r = ours / theirs
print(f"  loader / oggdec             = {r:.2f}   (at most 1.2: {verdict(r <= 1.2)})")

one = selective["BM_LoadOneEntry"]
every = selective["BM_LoadAllEntries"]
pack_bytes = one["pack_bytes"]
print()
print(f"Selective loading: pack of {pack_bytes / 2**20:.1f} MiB, {int(one['entries'])} entries")
print(f"  one entry          {one['seconds'] * 1e3:8.2f} ms, {one['bytes_read'] / 1e3:9.1f} kB read")
print(f"  every entry        {every['seconds'] * 1e3:8.2f} ms, {every['bytes_read'] / 1e3:9.1f} kB read")
r = one["bytes_read"] / pack_bytes
print(f"  one entry reads {100 * r:.3f}% of the pack   (under 1%: {verdict(r < 0.01)})")
print(f"  bytes read, one / every     = {one['bytes_read'] / every['bytes_read']:.4f}")
print(f"  time, one / every           = {one['seconds'] / every['seconds']:.4f}")

print()
print("Encoding N synthetic modules into one growing pack (time per module, CPU of the converting thread):")
print(f"  {'N':>6} {'entries':>8} {'us/module':>10} {'vs a pack of ~110 entries, same moment':>40}")
for g in growth:
    print(f"  {int(g['modules']):>6} {int(g['entries']):>8} {g['module_us']:>10.1f} {g['vs_110_entries']:>40.2f}")
small, large = growth[0], growth[-1]
r = large["module_us"] / small["module_us"]
print(f"  {int(large['entries'])} entries against {int(small['entries'])}: {r:.2f} by the medians, "
      f"{large['vs_110_entries']:.2f} timed side by side   (within 2: {verdict(max(r, large['vs_110_entries']) <= 2)})")
