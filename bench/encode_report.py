"""The encode side on the real-module corpus, every figure a ratio measured
side by side in one run:
- ZABConvertMOD (one pass, empty pack cache) against lzop -1 of the same files,
- zab encode --lzo against lzop -9 (both LZO1X-999) and zab encode --lzo
  --fast against lzop -1 (both LZO1X-1), with its peak memory for the corpus
  and for many copies of it,
- the size of tunes plus pack against lzop, zip -9, zstd -19 and xz -9e of
  every module on its own, lossless and with Vorbis-coded entries (whose
  modules must all still load in libopenmpt),
- the entries and pack size of two copies of the corpus against one.

    encode_report.py --zab ZAB --bin BENCH_BIN_DIR --list MODULE_LIST --work DIR [--runs N]

Timings alternate the two sides run after run and take the median of the
per-pair ratios, so that a change of machine load weighs on both.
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
parser.add_argument("--list", required=True)
parser.add_argument("--work", required=True)
parser.add_argument("--runs", type=int, default=15, help="pairs of runs for each timing")
parser.add_argument("--copies", type=int, default=11, help="copies of the corpus for the memory figure")
parser.add_argument("--distinct", type=int, default=16,
                    help="copies of the corpus, each with samples of its own, for the memory bound")
parser.add_argument("--vorbis", default="0.4", help="the quality that --vorbis is given")
args = parser.parse_args()

modules = [line.strip() for line in open(args.list) if line.strip()]
modules = [m for m in modules if os.path.splitext(m)[1].lower() in (".it", ".xm", ".s3m", ".mod")]
module_bytes = sum(os.path.getsize(m) for m in modules)
largest = max(os.path.getsize(m) for m in modules)
work = args.work
os.makedirs(work, exist_ok=True)
MB = 1e6


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def measured(command, quiet=True):
    """Runs a command; returns (wall seconds, its resource usage)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL if quiet else None, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    stderr = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"encode_report.py: {' '.join(command[:3])} ... failed ({code}): {stderr[-500:]}")
    return seconds, usage


def run(command, quiet=True):
    """Runs a command; returns (seconds, peak resident KiB)."""
    seconds, usage = measured(command, quiet)
    return seconds, usage.ru_maxrss


def timed(command):
    """Runs a command; returns (wall seconds, cpu seconds of it and its children)."""
    seconds, usage = measured(command)
    return seconds, usage.ru_utime + usage.ru_stime


class SideBySide:
    """Medians of a timing: unpacks as (wall ratio, our wall, their wall)."""
    def __init__(self, ratio, ours, theirs, cpu_ratio, pairs, load):
        self.ratio, self.ours, self.theirs = ratio, ours, theirs
        self.cpu_ratio, self.pairs, self.load = cpu_ratio, pairs, load

    def __iter__(self):
        return iter((self.ratio, self.ours, self.theirs))

    def detail(self):
        return f"    (cpu ratio {self.cpu_ratio:.2f}; {self.pairs} pairs; load average {self.load:.1f})"


def side_by_side(ours, theirs, prepare):
    """Medians of ours/theirs, wall and cpu, over alternating pairs; each
    command is a function of a fresh output folder."""
    ratios, cpu_ratios, ours_s, theirs_s = [], [], [], []
    for i in range(args.runs):
        pair = {}
        order = [("ours", ours), ("theirs", theirs)]
        if i % 2:
            order.reverse()
        for name, make in order:
            out = prepare(name)
            pair[name] = timed(make(out))
        ratios.append(pair["ours"][0] / pair["theirs"][0])
        cpu_ratios.append(pair["ours"][1] / max(pair["theirs"][1], 1e-6))
        ours_s.append(pair["ours"][0])
        theirs_s.append(pair["theirs"][0])
    return SideBySide(statistics.median(ratios), statistics.median(ours_s), statistics.median(theirs_s),
                      statistics.median(cpu_ratios), args.runs, os.getloadavg()[0])


def encode_command(inputs, out, *options):
    return [args.zab, "encode", "-o", out, "-p", "pack.dul", *options, *inputs]


def folder_bytes(path):
    total = 0
    for folder, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files)
    return total


def entries_of(pack):
    with open(pack, "rb") as f:
        header = f.read(12)
    return int.from_bytes(header[8:12], "little")


def verdict(ok):
    return "goal met" if ok else "GOAL MISSED"


list_file = os.path.join(work, "modules.list")
with open(list_file, "w") as f:
    f.write("\n".join(modules) + "\n")

print()
print(f"Encoding: {len(modules)} modules of the corpus, {module_bytes / MB:.1f} MB (largest {largest / 1e3:.0f} kB)")
convert_once = os.path.join(args.bin, "zab_bench_convert_once")
timing = side_by_side(lambda out: [convert_once, list_file, out],
                     lambda out: ["lzop", "-1", "-f", "-q", "-p" + out, *modules],
                     lambda name: fresh(os.path.join(work, "time-" + name)))
r, ours, theirs = timing
print(f"  ZABConvertMOD {ours * 1e3:8.1f} ms, lzop -1 {theirs * 1e3:8.1f} ms:  "
      f"ZABConvertMOD / lzop -1 = {r:.2f}   (at most 1.0: {verdict(r <= 1.0)})")
print(timing.detail())
# The default compresses with LZO1X-999, which is what lzop -9 runs, and is
# measured against it; --fast compresses with LZO1X-1, which is what lzop -1
# runs. The goal (at most 1.5) holds for each against its own level.
timing = side_by_side(lambda out: encode_command(modules, out, "--lzo"),
                     lambda out: ["lzop", "-9", "-f", "-q", "-p" + out, *modules],
                     lambda name: fresh(os.path.join(work, "time-" + name)))
r, ours, theirs = timing
print(f"  zab encode --lzo {ours * 1e3:8.1f} ms, lzop -9 {theirs * 1e3:8.1f} ms:  "
      f"zab encode / lzop -9 = {r:.2f}   (LZO1X-999 both; at most 1.5: {verdict(r <= 1.5)})")
print(timing.detail())
timing = side_by_side(lambda out: encode_command(modules, out, "--lzo", "--fast"),
                     lambda out: ["lzop", "-1", "-f", "-q", "-p" + out, *modules],
                     lambda name: fresh(os.path.join(work, "time-" + name)))
r, ours, theirs = timing
print(f"  zab encode --lzo --fast {ours * 1e3:8.1f} ms, lzop -1 {theirs * 1e3:8.1f} ms:  "
      f"zab encode --fast / lzop -1 = {r:.2f}   (LZO1X-1 both; at most 1.5: {verdict(r <= 1.5)})")
print(timing.detail())

# What handing the pack out in memory costs a host, over the pack's size.
printed = subprocess.run([os.path.join(args.bin, "zab_bench_pack_write_peak"), list_file], check=True,
                         capture_output=True, text=True).stdout
for line in printed.splitlines():
    _, kind, pack_size, added = line.split()
    print(f"  zab_pack_write_memory of the corpus, {kind} pack of {int(pack_size) / MB:.1f} MB: "
          f"the call adds {int(added) / int(pack_size):.2f}x the pack to the peak")

# Peak memory: the corpus once and many times over, each copy under names
# of its own so that every tune has its own output.
copies = fresh(os.path.join(work, "copies"))
for k in range(args.copies):
    folder = os.path.join(copies, f"copy{k:02d}")
    os.makedirs(folder)
    for m in modules:
        os.symlink(m, os.path.join(folder, os.path.basename(m)))
_, once_kib = run(encode_command(modules, fresh(os.path.join(work, "mem1")), "--lzo"))
_, many_kib = run(encode_command([copies], fresh(os.path.join(work, "memN")), "--lzo"))
print(f"  peak memory of zab encode --lzo: {once_kib / 1024:.1f} MiB for the corpus, "
      f"{many_kib / 1024:.1f} MiB for {args.copies} copies of it "
      f"({args.copies * module_bytes / MB:.0f} MB): {many_kib * 1024 / (args.copies * module_bytes):.2f}x "
      f"the input, {many_kib / once_kib:.2f}x one copy")

# The memory bound: a collection whose samples are all distinct (copy k has
# k added to every sample byte), so the pack grows with it, encoded whole and
# one copy alone. Peak memory should stay near the largest module plus what
# matching keeps per entry, not grow with the pack's raw size.
distinct = fresh(os.path.join(work, "distinct"))
subprocess.run([os.path.join(args.bin, "zab_bench_data"), "distinct", list_file, distinct, str(args.distinct)],
               check=True, stdout=subprocess.DEVNULL)
distinct_bytes = folder_bytes(distinct)
for options in (["--lzo"], ["--lzo", "--fast"]):
    _, one_kib = run(encode_command([os.path.join(distinct, "copy00")], fresh(os.path.join(work, "dmem1")), *options))
    out = fresh(os.path.join(work, "dmemN"))
    _, all_kib = run(encode_command([distinct], out, *options))
    pack_mb = os.path.getsize(os.path.join(out, "pack.dul")) / MB
    print(f"  peak memory of zab encode {' '.join(options)}, distinct samples: {one_kib / 1024:.1f} MiB for one copy, "
          f"{all_kib / 1024:.1f} MiB for {args.distinct} ({distinct_bytes / MB:.0f} MB of modules, pack {pack_mb:.0f} MB); "
          f"growth {(all_kib - one_kib) / 1024:.1f} MiB against the largest module's {largest / 2**20:.2f} MiB "
          f"({all_kib / one_kib:.2f}x one copy)")
shutil.rmtree(distinct, ignore_errors=True)

# Every sample once: two copies in one run against one.
two = fresh(os.path.join(work, "two"))
for k in range(2):
    folder = os.path.join(two, f"copy{k}")
    os.makedirs(folder)
    for m in modules:
        os.symlink(m, os.path.join(folder, os.path.basename(m)))
one_out = fresh(os.path.join(work, "dup1"))
two_out = fresh(os.path.join(work, "dup2"))
run(encode_command(modules, one_out, "--lzo"))
run(encode_command([two], two_out, "--lzo"))
one_entries, two_entries = entries_of(os.path.join(one_out, "pack.dul")), entries_of(os.path.join(two_out, "pack.dul"))
one_pack, two_pack = os.path.getsize(os.path.join(one_out, "pack.dul")), os.path.getsize(os.path.join(two_out, "pack.dul"))
ok = one_entries == two_entries and two_pack <= one_pack * 1.01
print(f"  two copies in one run: {two_entries} entries against {one_entries}, pack {two_pack / MB:.2f} MB "
      f"against {one_pack / MB:.2f} MB ({two_pack / one_pack:.3f}x)   (same entries, within 1%: {verdict(ok)})")

# Sizes, each module on its own for the peers.
print()
print("Size of the corpus, as a fraction of the modules' bytes (peers: every module compressed on its own):")


def per_file(make):
    out = fresh(os.path.join(work, "size"))
    total = 0
    for i, m in enumerate(modules):
        target = os.path.join(out, f"{i:04d}")
        subprocess.run(make(m, target), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total += os.path.getsize(target)
    return total


def by_stdout(*command):
    """A compressor that writes to its standard output."""
    def make(m, target):
        return ["sh", "-c", 'out="$1"; shift; "$@" > "$out"', "sh", target, *command, m]
    return make


sizes = {
    "lzop -1": per_file(by_stdout("lzop", "-1", "-c")),
    "lzop -9": per_file(by_stdout("lzop", "-9", "-c")),
    "zip -9": per_file(lambda m, t: ["sh", "-c", 'zip -9 -q -j "$1.zip" "$0" && mv "$1.zip" "$1"', m, t]),
    "zstd -19": per_file(by_stdout("zstd", "-19", "-q", "-c")),
    "xz -9e": per_file(by_stdout("xz", "-9e", "-c")),
}
lossless = fresh(os.path.join(work, "lossless"))
run(encode_command(modules, lossless, "--lzo"))
sizes["zab encode --lzo"] = folder_bytes(lossless)
fast = fresh(os.path.join(work, "fast"))
run(encode_command(modules, fast, "--lzo", "--fast"))
sizes["zab encode --lzo --fast"] = folder_bytes(fast)
lossy = fresh(os.path.join(work, "lossy"))
run(encode_command(modules, lossy, "--lzo", "--vorbis", args.vorbis))
sizes[f"zab encode --lzo --vorbis {args.vorbis}"] = folder_bytes(lossy)
zip9 = sizes["zip -9"]
for name, size in sizes.items():
    print(f"  {name:32} {size / MB:8.2f} MB  {size / module_bytes:6.3f}  {size / zip9:6.3f}x zip -9")
r = sizes["zab encode --lzo"] / zip9
print(f"  zab encode --lzo / zip -9 = {r:.3f}   (at most 0.95: {verdict(r <= 0.95)})")
r = sizes[f"zab encode --lzo --vorbis {args.vorbis}"] / zip9
print(f"  zab encode --lzo --vorbis {args.vorbis} / zip -9 = {r:.3f}   (at most 0.85: {verdict(r <= 0.85)})")

# The lossy modules must still play: decode them and load them in libopenmpt.
decoded = fresh(os.path.join(work, "decoded"))
tunes = [os.path.join(folder, f) for folder, _, files in os.walk(lossy) for f in files if f.endswith(".zab")]
run([args.zab, "decode", "-o", decoded, *tunes])
outputs = [os.path.join(folder, f) for folder, _, files in os.walk(decoded) for f in files]
result = subprocess.run([os.path.join(args.bin, "zab_bench_openmpt_load"), *outputs], capture_output=True, text=True)
print(f"  modules decoded from the Vorbis pack that libopenmpt loads: {result.stdout.strip().splitlines()[-1]}   "
      f"({verdict(result.returncode == 0 and len(outputs) == len(modules))})")
