#!/usr/bin/env python3
"""Random single-bit flips over packs, tunes and checksum files: how many does
zab find?

Encodes one folder of modules four ways (raw, LZO1X, Vorbis, scrambled), then
for each of N flips (default 1000) picks a way, a file (the pack, one of the
tunes, or the checksum file, a third of the flips each) and a bit at random,
flips it in a copy of the folder and runs `zab check` and `zab decode` on it.
A flip is found when both exit 1 and every module decode wrote is the one the
intact folder gives. The same flips are tried again without the checksum
file (only the signature check), for the figures before and after.

    python3 bench/damage_flips.py ZAB MODULE_FOLDER [--flips N] [--seed S] [--jobs J]
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

WAYS = {
    "raw": ["--no-lzo"],
    "lzo": ["--lzo"],
    "vorbis": ["--lzo", "-q", "3"],
    "scrambled": ["--lzo", "--password-file", "{pw}"],
}


def run(zab, args, env):
    return subprocess.run([zab] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env).returncode


def same_files(back, good):
    if not os.path.isdir(back):
        return True
    for name in os.listdir(back):
        with open(os.path.join(back, name), "rb") as a, open(os.path.join(good, name), "rb") as b:
            if a.read() != b.read():
                return False
    return True


def try_flip(zab, base, way, password, target, bit, with_sums, work):
    folder = os.path.join(work, "f")
    shutil.copytree(os.path.join(base, way, "tunes"), folder)
    if not with_sums:
        os.remove(os.path.join(folder, "p.dul.sums"))
        if target == "p.dul.sums":
            shutil.rmtree(folder)
            return None  # nothing to flip
    path = os.path.join(folder, target)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[bit // 8] ^= 1 << (bit % 8)
        f.seek(0)
        f.write(data)
    pw = ["--password-file", password] if way == "scrambled" else []
    env = dict(os.environ)
    env.pop("ZAB_PASSWORD", None)
    check = run(zab, ["check", "--quiet"] + pw + [folder], env)
    back = os.path.join(work, "back")
    decode = run(zab, ["decode", "--quiet"] + pw + ["-o", back, folder], env)
    wrong_written = not same_files(back, os.path.join(base, way, "good"))
    shutil.rmtree(folder)
    shutil.rmtree(back, ignore_errors=True)
    return check == 1 and decode == 1 and not wrong_written, check == 1, decode == 1, wrong_written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zab")
    parser.add_argument("modules")
    parser.add_argument("--flips", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=2027)
    parser.add_argument("--jobs", type=int, default=8)
    a = parser.parse_args()
    base = tempfile.mkdtemp(prefix="zab-flips-")
    try:
        password = os.path.join(base, "pw")
        with open(password, "w") as f:
            f.write("flipped bits\n")
        sizes = {}
        for way, options in WAYS.items():
            options = [o.replace("{pw}", password) for o in options]
            tunes = os.path.join(base, way, "tunes")
            subprocess.run([a.zab, "encode", "--quiet", "-o", tunes, "-p", "p.dul"] + options + [a.modules], check=True)
            pw = ["--password-file", password] if way == "scrambled" else []
            subprocess.run([a.zab, "decode", "--quiet"] + pw + ["-o", os.path.join(base, way, "good"), tunes],
                           check=True)
            sizes[way] = {n: os.path.getsize(os.path.join(tunes, n)) for n in os.listdir(tunes)}
        rng = random.Random(a.seed)
        flips = []
        for _ in range(a.flips):
            way = rng.choice(sorted(WAYS))
            kind = rng.choice(["pack", "tune", "sums"])
            names = sorted(sizes[way])
            target = {"pack": "p.dul", "sums": "p.dul.sums"}.get(kind) or rng.choice(
                [n for n in names if n.endswith(".zab")])
            flips.append((way, target, rng.randrange(sizes[way][target] * 8)))
        results = {True: [], False: []}
        for with_sums in (True, False):
            with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
                futures = []
                for i, (way, target, bit) in enumerate(flips):
                    work = os.path.join(base, "w%d-%d" % (with_sums, i))
                    os.makedirs(work)
                    futures.append((way, target, pool.submit(try_flip, a.zab, base, way, password, target, bit,
                                                             with_sums, work)))
                for way, target, f in futures:
                    results[with_sums].append((way, target, f.result()))
        for with_sums in (True, False):
            tried = [(w, t, r) for w, t, r in results[with_sums] if r is not None]
            found = sum(1 for _, _, r in tried if r[0])
            wrong = sum(1 for _, _, r in tried if r[3])
            label = "with the checksum file" if with_sums else "signature check alone"
            print("%-24s %4d flips: %4d found by check and decode, %4d missed, %3d with a wrong module written"
                  % (label, len(tried), found, len(tried) - found, wrong))
            for way in sorted(WAYS):
                for kind in ("p.dul", ".zab", "p.dul.sums"):
                    these = [r for w, t, r in tried if w == way and t.endswith(kind)]
                    if these:
                        print("    %-10s %-11s %4d flips, %4d found" % (way, kind.lstrip("."), len(these),
                                                                    sum(1 for r in these if r[0])))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
