#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times the built userlist against the floor and a per-record baseline.

For each size it makes a user file of that many records, then runs, in turns:
userlist itself; the floor, `cat user.bbs > /dev/null` plus `cat` of a file as
large as the list into a new one; and the per-record baseline. Each run goes
through bench/measure, which reports what /usr/bin/time does (user + system
CPU seconds, peak resident set) to the microsecond. The table gives the
median of the runs and the peak memory. It checks that userlist wrote exactly
what the baseline wrote, so the count and the last line are right too. Every
run writes its output to a new file.

usage: bench/compare.py BUILD_DIR [--sizes 10000,1000000,10000000]
                        [--repeat 9] [--work DIR]
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import tempfile


def measure(tool, argv, cwd, stdout_path=os.devnull, writes=None):
    """Runs argv under tool; returns (cpu seconds, peak memory in KiB).

    The file it writes is removed first, so that every run writes a new file:
    replacing an old one would add the cost of freeing its blocks, and on
    ext4 of flushing the new one at close, to whichever run happened to do it.
    """
    for name in (writes, stdout_path):
        if name and name != os.devnull:
            path = os.path.join(cwd, name)
            if os.path.exists(path):
                os.remove(path)
    with open(stdout_path, "wb") as out:
        r = subprocess.run([tool] + argv, cwd=cwd, stdout=out, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(argv)}: exit status {r.returncode}: {r.stderr.decode()}")
    cpu, mem = r.stderr.decode().split()[-2:]
    return float(cpu), int(mem)


def summary(runs):
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sizes", default="10000,1000000,10000000")
    ap.add_argument("--repeat", type=int, default=9)
    ap.add_argument("--work", default=None, help="where the user files go (a few GB)")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    userlist = os.path.join(build, "userlist")
    make = os.path.join(build, "testing", "make_user_file")
    baseline = os.path.join(build, "bench", "per_record_baseline")
    tool = os.path.join(build, "bench", "measure")
    cat = shutil.which("cat")
    work = tempfile.mkdtemp(prefix="userlist-bench-", dir=args.work)
    print(f"cores: {os.cpu_count()}; CPU = user + sys seconds, median of "
          f"{args.repeat} runs (baseline: 2); memory = peak RSS")
    print(f"{'records':>10} {'what':<10} {'CPU s':>8} {'mem MiB':>8} {'x floor':>8}")
    try:
        for n in (int(s) for s in args.sizes.split(",")):
            subprocess.run([make, os.path.join(work, "user.bbs"), str(n)], check=True)
            measure(tool, [userlist], work, writes="userlist.txt")  # warms the page cache
            shutil.copy(os.path.join(work, "userlist.txt"), os.path.join(work, "ref.txt"))

            listing, floor, base = [], [], []
            for i in range(args.repeat):
                listing.append(measure(tool, [userlist], work, writes="userlist.txt"))
                a = measure(tool, [cat, "user.bbs"], work)
                b = measure(tool, [cat, "ref.txt"], work, os.path.join(work, "floor.txt"))
                floor.append((a[0] + b[0], max(a[1], b[1])))
                # The baseline is far slower; two runs are enough for it.
                if i < 2:
                    base.append(measure(tool, [baseline, "user.bbs", "base.txt"], work,
                                        writes="base.txt"))

            if not filecmp.cmp(os.path.join(work, "userlist.txt"),
                               os.path.join(work, "base.txt"), shallow=False):
                raise SystemExit(f"{n} records: userlist.txt differs from the baseline's list")
            with open(os.path.join(work, "userlist.txt"), "rb") as f:
                lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
            if lines != n + 2:
                raise SystemExit(f"{n} records: {lines - 2} lines")

            floor_cpu = summary(floor)[0]
            for name, runs in (("userlist", listing), ("floor", floor), ("baseline", base)):
                cpu, mem = summary(runs)
                print(f"{n:>10} {name:<10} {cpu:>8.3f} {mem / 1024:>8.1f} {cpu / floor_cpu:>8.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
