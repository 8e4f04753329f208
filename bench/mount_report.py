"""zab mount timed side by side with the other ways of getting at the modules,
round after round (each round runs every command once, in turn, so that a
change of machine load weighs on all of them), medians reported:
- every module of the corpus read through a fresh mount (the first pass:
  each module rebuilt on its first open), against `zab decode` of the same
  folder into tmpfs;
- the same first pass by 8 readers at once (cat processes, each an eighth
  of the modules);
- the second pass through the same mount, against reading the decoded
  modules from the page cache (the same reader, `cat`, for both);
- the first open and read of one tune through a fresh mount, from a pack of
  50,000 entries against a pack of its own.

    mount_report.py --zab ZAB --bin BENCH_BIN --list MODULE_LIST --work TMPFS_DIR [--rounds N]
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
parser.add_argument("--rounds", type=int, default=5)
parser.add_argument("--no-grown", action="store_true", help="leave out the 50,000-entry pack")
args = parser.parse_args()
data_bin = os.path.join(args.bin, "zab_bench_data")


def run(command, **kw):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kw)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def mounted(point):
    with open("/proc/self/mountinfo") as f:
        return any(f" {point} " in line for line in f)


class Mount:
    """zab mount -f of `folder` at `point`, up when made, taken away when done."""

    def __init__(self, folder, point, options=()):
        self.point = fresh(point)
        self.process = subprocess.Popen([args.zab, "mount", "-f", *options, folder, point],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not mounted(point):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.close()
                sys.exit(f"mount_report.py: {folder} could not be mounted at {point}")
            time.sleep(0.005)

    def close(self):
        if mounted(self.point):
            subprocess.run(["fusermount3", "-u", "-z", self.point])
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def timed_cat(files):
    """Seconds `cat` takes to read the files to /dev/null."""
    start = time.perf_counter()
    run(["cat", *files])
    return time.perf_counter() - start


def timed_parallel_cat(files, readers=8):
    """Seconds `readers` cats at once take to read the files, each a share of them."""
    start = time.perf_counter()
    shares = [files[i::readers] for i in range(readers)]
    running = [subprocess.Popen(["cat", *share], stdout=subprocess.DEVNULL) for share in shares if share]
    for p in running:
        if p.wait() != 0:
            sys.exit("mount_report.py: a reader failed")
    return time.perf_counter() - start


def files_under(folder):
    found = []
    for parent, _, names in os.walk(folder):
        found += [os.path.join(parent, n) for n in sorted(names)]
    return sorted(found)


median = statistics.median
work = args.work
modules = [line.strip() for line in open(args.list) if line.strip()]
corpus_bytes = sum(os.path.getsize(m) for m in modules)
staged = fresh(os.path.join(work, "modules"))
for i, m in enumerate(modules):
    shutil.copy(m, os.path.join(staged, f"{i:03d}_{os.path.basename(m)}"))
tunes = fresh(os.path.join(work, "tunes"))
run([args.zab, "--quiet", "encode", "-o", tunes, "-p", "corpus.dul", staged])
decoded = fresh(os.path.join(work, "decoded"))
run([args.zab, "--quiet", "decode", "-o", decoded, tunes])
decoded_files = files_under(decoded)
print(f"The corpus: {len(modules)} modules, {corpus_bytes / 2**20:.1f} MiB; tunes and pack (LZO1X-999, with its"
      f" checksum file) in {work}")

t = {k: [] for k in ("decode", "first", "second", "page cache", "first x8")}
for _ in range(args.rounds):
    out = fresh(os.path.join(work, "out"))
    start = time.perf_counter()
    run([args.zab, "--quiet", "decode", "-o", out, tunes])
    t["decode"].append(time.perf_counter() - start)
    with Mount(tunes, os.path.join(work, "mnt")) as m:
        shown = files_under(m.point)
        t["first"].append(timed_cat(shown))
        t["second"].append(timed_cat(shown))
    with Mount(tunes, os.path.join(work, "mnt")) as m:
        t["first x8"].append(timed_parallel_cat(files_under(m.point)))
    timed_cat(decoded_files)  # into the page cache
    t["page cache"].append(timed_cat(decoded_files))
print()
print(f"Every module of the corpus, median of {args.rounds} rounds (seconds; MiB/s)")
for k, v in t.items():
    print(f"  {k:<11} {median(v):8.4f}  {corpus_bytes / 2**20 / median(v):8.0f}")
print(f"  mount first pass over zab decode of the folder: {median(t['first']) / median(t['decode']):.2f}"
      " (goal: at most 1.5)")
print(f"  mount first pass by 8 readers at once over zab decode of the folder: "
      f"{median(t['first x8']) / median(t['decode']):.2f}")
print(f"  mount second pass over the decoded files from the page cache: "
      f"{median(t['second']) / median(t['page cache']):.2f} (goal: at most 2)")

if not args.no_grown:
    grown = os.path.join(work, "grown")
    one = os.path.join(work, "one.list")
    with open(one, "w") as f:
        f.write("\n".join(modules) + "\n")
    run([data_bin, "grown", one, grown, "50000", "200"])
    module_out = fresh(os.path.join(work, "own-module"))
    run([args.zab, "--quiet", "decode", "-f", "-o", module_out, os.path.join(grown, "grown.zab")])
    own = fresh(os.path.join(work, "own"))
    run([args.zab, "--quiet", "encode", "--fast", "-o", own, "-p", "own.dul", module_out])
    pack_names = [n for n in os.listdir(grown) if n.endswith(".dul")]
    print()
    print(f"One tune, first open and read through a fresh mount, median of {args.rounds} rounds: from a pack of"
          f" 50,000 entries ({os.path.getsize(os.path.join(grown, pack_names[0])) / 2**20:.0f} MiB, no checksum"
          f" file) and from its own pack")
    times = {"grown": [], "own": []}
    decodes = {"grown": [], "own": []}
    out = fresh(os.path.join(work, "one-out"))
    for _ in range(args.rounds):
        for name, folder in (("grown", grown), ("own", own)):
            with Mount(folder, os.path.join(work, "mnt-" + name)) as m:
                times[name].append(timed_cat(files_under(m.point)))
            # The same tune through zab decode, a fresh process: the walk of
            # the pack's entries is libzab's, in both.
            tune = [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".zab")][0]
            start = time.perf_counter()
            run([args.zab, "--quiet", "decode", "-f", "-o", out, tune])
            decodes[name].append(time.perf_counter() - start)
    for name in times:
        print(f"  {name:<6} mount {median(times[name]) * 1000:8.2f} ms   zab decode {median(decodes[name]) * 1000:8.2f} ms")
    print(f"  ratio: mount {median(times['grown']) / median(times['own']):.2f} (goal: at most 2),"
          f" zab decode {median(decodes['grown']) / median(decodes['own']):.2f}")
