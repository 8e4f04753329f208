"""Every decoding path users take, timed side by side with lzop -d of the same
modules, round after round (each round runs every command once, in turn, so
a change of machine load weighs on all of them), the median of the per-round
ratios reported:
- libzabdll (ZABConvertZAB), libzab (a context per pack, zab_decode,
  zab_write_file), `zab decode DIR` and the Python binding;
- the first pass (a fresh process, the files in the page cache) and a warm
  pass (the third in the same process; the DLL and libzab only);
- collections of 1x, 10x and 50x the corpus (copies with altered sample bytes,
  so every copy brings entries of its own), encoded by `zab encode --fast`;
- outputs into tmpfs and into a folder on disk;
- one tune from a fresh process, from a pack of 50,000 entries against its
  own pack;
- 8 contexts sharing one pack against one context (peak memory);
- `zab encode --lzo --fast` against lzop -1 at 1x and 50x.

    paths_report.py --zab ZAB --bin BENCH_BIN --lib LIBDIR --list MODULE_LIST \
        --work TMPFS_DIR --disk DISK_DIR [--quick] [--rounds N]

A ratio below 1 is faster than lzop (time over time); "throughput" is its
inverse. --quick: 1x only, three rounds, no 50,000-entry pack.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--zab", required=True)
parser.add_argument("--bin", required=True)
parser.add_argument("--lib", required=True, help="folder of libzab.so.0, for the Python binding")
parser.add_argument("--python", default=None, help="folder holding the zab package")
parser.add_argument("--list", required=True)
parser.add_argument("--work", required=True)
parser.add_argument("--disk", required=True)
parser.add_argument("--quick", action="store_true")
parser.add_argument("--rounds", type=int, default=0)
parser.add_argument("--scales", default=None, help="the collections to time, as 1,10,50 (the default)")
parser.add_argument("--libraries", default=None,
                    help="folder of other builds of libzabdll and libzab to time instead (LD_LIBRARY_PATH); "
                         "the shared-pack figures are then left out")
args = parser.parse_args()

rounds = args.rounds or (3 if args.quick else 5)
scales = [int(x) for x in args.scales.split(",")] if args.scales else [1] if args.quick else [1, 10, 50]
paths_bin = os.path.join(args.bin, "zab_bench_paths")
data_bin = os.path.join(args.bin, "zab_bench_data")
here = os.path.dirname(os.path.abspath(__file__))
python_dir = args.python or os.path.join(here, "..", "python")
env = dict(os.environ, ZAB_LIBRARY=os.path.join(args.lib, "libzab.so.0"),
           PYTHONPATH=os.path.abspath(python_dir))
if args.libraries:
    env["LD_LIBRARY_PATH"] = args.libraries
    env["ZAB_LIBRARY"] = os.path.join(args.libraries, "libzab.so.0")


def run(command, capture=False):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"paths_report.py: {' '.join(command)} failed: {done.stderr.decode(errors='replace')}")
    return seconds, (done.stdout.decode() if capture else "")


def passes(output):
    return {int(w[1]): float(w[2]) for w in (line.split() for line in output.splitlines()) if w and w[0] == "pass"}


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def median(values):
    return statistics.median(values) if values else float("nan")


# The collections: copy k of the corpus has k added to every sample byte.
largest = max(scales)
copies = os.path.join(args.work, "copies")
run([data_bin, "distinct", args.list, copies, str(largest)])
collections = {}
for scale in scales:
    folder = fresh(os.path.join(args.work, f"modules{scale}x"))
    for k in range(scale):
        os.symlink(os.path.join(copies, f"copy{k:02d}"), os.path.join(folder, f"copy{k:02d}"))
    tunes = fresh(os.path.join(args.work, f"tunes{scale}x"))
    run([args.zab, "--quiet", "encode", "--fast", "-o", tunes, "-p", os.path.join(tunes, "c.dul"), folder])
    tune_list = os.path.join(args.work, f"tunes{scale}x.list")
    with open(tune_list, "w") as out:
        for name in sorted(os.listdir(tunes)):
            if name.endswith(".zab"):
                out.write(os.path.join(tunes, name) + "\n")
    # lzop -1 of the same modules, each copy in a folder of its own.
    lzo = fresh(os.path.join(args.work, f"lzo{scale}x"))
    lzo_files = []
    module_bytes = 0
    for k in range(scale):
        sub = fresh(os.path.join(lzo, f"copy{k:02d}"))
        mods = sorted(os.path.join(copies, f"copy{k:02d}", n) for n in os.listdir(os.path.join(copies, f"copy{k:02d}")))
        module_bytes += sum(os.path.getsize(m) for m in mods)
        run(["lzop", "-1", "-f", "-q", "-p" + sub] + mods)
        lzo_files += sorted(os.path.join(sub, n) for n in os.listdir(sub))
    collections[scale] = dict(folder=folder, tunes=tunes, list=tune_list, lzo=lzo_files, bytes=module_bytes)
# The library keeps a pack file's walk only for a file last changed seconds
# ago (a pack written again within the file system's time tick would look
# the same): packs a host reads are older than that.
time.sleep(4)

PYTHON_DECODE = r"""
import os, sys, zab
tunes, out = sys.argv[1], sys.argv[2]
contexts = {}
for path in open(tunes).read().split():
    tune = open(path, "rb").read()
    info = zab.tune_info(tune, header_only=True)
    pack = os.path.join(os.path.dirname(path), info.pack_name)
    context = contexts.get(pack)
    if context is None:
        context = contexts[pack] = zab.Context()
        context.use_pack_file(pack)
    stem = os.path.splitext(os.path.basename(path))[0]
    zab.write_file(os.path.join(out, info.module_name(stem)), context.decode(tune), replace=True)
"""

print()
print("Decoding paths against lzop -d of the same modules (time over lzop's time, median of"
      f" {rounds} rounds; below 1 is faster; the goal is at most 0.67, 1.5x lzop's throughput)")
targets = {"tmpfs": os.path.join(args.work, "out"), "disk": os.path.join(args.disk, "out")}
rows = []
for scale in scales:
    c = collections[scale]
    for where, out in targets.items():
        ratios = {}
        absolute = {}
        for _ in range(rounds):
            # Every command writes into an empty folder, as a user's first
            # decode does (replacing files by renames costs more on ext4,
            # which writes a replaced file out at the rename).
            fresh(out)
            lzop, _ = run(["lzop", "-d", "-f", "-q", "-p" + out] + c["lzo"])
            figures = {}
            for name in ("dll", "lib"):
                fresh(out)
                _, printed = run([paths_bin, name, "--list=" + c["list"], "--out=" + out, "--passes=3"], capture=True)
                p = passes(printed)
                figures[name + " first"] = p[1]
                figures[name + " warm"] = p[3]
            fresh(out)
            figures["zab decode"], _ = run([args.zab, "--quiet", "decode", "-f", "-o", out, c["tunes"]])
            fresh(out)
            figures["python"], _ = run([sys.executable, "-c", PYTHON_DECODE, c["list"], out])
            for name, seconds in figures.items():
                ratios.setdefault(name, []).append(seconds / lzop)
                absolute.setdefault(name, []).append(seconds)
            absolute.setdefault("lzop -d", []).append(lzop)
        line = f"  {scale:>2}x {where:<5}  lzop -d {median(absolute['lzop -d']):7.3f} s"
        for name in ("dll first", "lib first", "zab decode", "python", "dll warm", "lib warm"):
            line += f"  {name} {median(ratios[name]):.2f}"
        print(line, flush=True)
        rows.append((scale, where, {k: median(v) for k, v in ratios.items()}))
for scale, where, r in rows:
    first = [r["dll first"], r["lib first"], r["zab decode"]]
    print(f"  {scale:>2}x {where:<5}  slowest over fastest of the three first passes: {max(first) / min(first):.2f}"
          " (goal: at most 1.2)")

# One tune from a fresh process: from a pack of 50,000 entries against its own.
if not args.quick:
    grown = os.path.join(args.work, "grown")
    modules_list = os.path.join(args.work, "modules1x.list")
    with open(modules_list, "w") as out:
        d = os.path.join(copies, "copy00")
        for n in sorted(os.listdir(d)):
            out.write(os.path.join(d, n) + "\n")
    run([data_bin, "grown", modules_list, grown, "50000", "200"])
    own = fresh(os.path.join(args.work, "own"))
    # The same module alone in a pack of its own: the grown tune decoded once
    # gives it back.
    module_out = fresh(os.path.join(args.work, "own-module"))
    run([args.zab, "--quiet", "decode", "-f", "-o", module_out, os.path.join(grown, "grown.zab")])
    run([args.zab, "--quiet", "encode", "--fast", "-o", own, "-p", os.path.join(own, "own.dul"), module_out])
    own_tune = [os.path.join(own, n) for n in os.listdir(own) if n.endswith(".zab")][0]
    lists = {}
    for name, tune in (("grown", os.path.join(grown, "grown.zab")), ("own", own_tune)):
        lists[name] = os.path.join(args.work, f"one-{name}.list")
        with open(lists[name], "w") as out:
            out.write(tune + "\n")
    out = fresh(os.path.join(args.work, "one-out"))
    ratios = {}
    for _ in range(rounds):
        t = {}
        for name in ("grown", "own"):
            _, printed = run([paths_bin, "dll", "--list=" + lists[name], "--out=" + out], capture=True)
            t[("dll", name)] = passes(printed)[1]
            _, printed = run([paths_bin, "lib", "--list=" + lists[name], "--out=" + out], capture=True)
            t[("lib", name)] = passes(printed)[1]
            t[("zab decode", name)], _ = run([args.zab, "--quiet", "decode", "-f", "-o", out,
                                              open(lists[name]).read().strip()])
        for path in ("dll", "lib", "zab decode"):
            ratios.setdefault(path, []).append(t[(path, "grown")] / t[(path, "own")])
    print()
    print("One tune, first call of a fresh process, from a pack of 50,000 entries over from its own pack"
          " (goal: at most 2)")
    print("  " + "  ".join(f"{p} {median(v):.2f}" for p, v in ratios.items()))

# 8 contexts on one shared pack against one context.
pack_scale = max(scales)
c = collections[pack_scale]
pack = os.path.join(c["tunes"], "c.dul")
print()
print(f"Peak memory of contexts decoding every tune of the {pack_scale}x pack ({os.path.getsize(pack) / 2**20:.0f} MiB),"
      " 8 contexts over 1 (goal: at most 1.2; memory: shared by reference, copy: shared as its own copy,"
      " file: shared from its file, own: each context copies it with zab_use_pack_memory)")
for kind in (("own",) if args.libraries else ("memory", "copy", "file", "own")):
    peaks = {}
    for n in (1, 8):
        _, printed = run([paths_bin, "shared", "--list=" + c["list"], "--pack=" + pack, f"--contexts={n}",
                          "--kind=" + kind], capture=True)
        peaks[n] = int(printed.split()[1])
    print(f"  {kind:<7} 1 context {peaks[1] / 2**20:7.0f} MiB  8 contexts {peaks[8] / 2**20:7.0f} MiB"
          f"  ratio {peaks[8] / peaks[1]:.2f}")

# Encoding with zab encode --lzo --fast against lzop -1 of the same modules.
print()
print("zab encode --lzo --fast over lzop -1 of the same modules (time; goal: at most 1.5 at 1x, 1.2 at 50x)")
for scale in sorted({min(scales), max(scales)}):
    c = collections[scale]
    mods = []
    for k in range(scale):
        d = os.path.join(copies, f"copy{k:02d}")
        mods += sorted(os.path.join(d, n) for n in os.listdir(d))
    ratios = []
    for _ in range(rounds):
        lzo_out = fresh(os.path.join(args.work, "enc-lzo"))
        lzop, _ = run(["lzop", "-1", "-f", "-q", "-p" + lzo_out] + mods)
        enc_out = fresh(os.path.join(args.work, "enc-zab"))
        zab, _ = run([args.zab, "--quiet", "encode", "--lzo", "--fast", "-o", enc_out, "-p",
                      os.path.join(enc_out, "c.dul"), c["folder"]])
        ratios.append(zab / lzop)
    print(f"  {scale:>2}x  {median(ratios):.2f}")
