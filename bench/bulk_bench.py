"""Index.add_object_many against add_object in a loop and a Python dict-of-sets.

Run:  .venv/bin/python bench/bulk_bench.py [--n N] [--reps R] [--no-owner]

N objects (default 1,000,000) carry an int, a float, a string, a bool, a
list of 2 tags and (unless --no-owner) an owner object from a pool of 1,000.
Every build runs in a fresh subprocess, so that the resident-memory figures
of the variants are comparable: the child creates the objects, records
VmRSS, builds, and reports the build time and the growth of the peak
resident set (VmHWM) over that VmRSS, per object. "attrs known" loads the
same objects into an index that holds one of them already (its attributes
exist before the batch). Repetitions are
interleaved across the variants, medians kept; ratio = variant time /
add_object_many time.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

VARIANTS = ("bulk", "known", "loop", "python")
LABELS = {
    "bulk": "Quillmere add_object_many",
    "known": "add_object_many, attrs known",
    "loop": "Quillmere add_object loop",
    "python": "Python dict-of-sets",
}


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def make_rows(n, owner, seed=11):
    from Quillmere import Indexable

    rng = random.Random(seed)
    words = [f"word{i}" for i in range(5000)]
    tags = [f"tag{i}" for i in range(100)]
    owners = [Indexable(name=f"owner{i}", rank=i) for i in range(1000)] if owner else None
    rows = []
    for _ in range(n):
        row = {
            "i": rng.randrange(10_000_000),
            "f": rng.random() * 1e4,
            "s": rng.choice(words),
            "b": rng.random() < 0.5,
            "tags": rng.sample(tags, 2),
        }
        if owners:
            row["owner"] = rng.choice(owners)
        rows.append(row)
    return rows


def child(variant, n, owner):
    import dict_of_sets
    from Quillmere import Index, Indexable

    rows = make_rows(n, owner)
    objs = [Indexable(**row) for row in rows] if variant != "python" else None
    if variant == "known":
        built = Index()
        built.add_object(objs[0])
    rss_before = status_kib("VmRSS")
    start = time.perf_counter()
    if variant == "bulk":
        built = Index()
        built.add_object_many(objs)
    elif variant == "known":
        built.add_object_many(objs[1:])
    elif variant == "loop":
        built = Index()
        add = built.add_object
        for obj in objs:
            add(obj)
    else:
        built = dict_of_sets.build(rows)
    elapsed = time.perf_counter() - start
    peak = status_kib("VmHWM")
    if variant != "python":
        assert len(built.get_by_attribute(b=True)) + len(built.get_by_attribute(b=False)) == n
    print(json.dumps({"time": elapsed, "bytes_per_object": (peak - rss_before) * 1024 / n}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--no-owner", action="store_true")
    parser.add_argument("--child", choices=VARIANTS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.n, not args.no_owner)
        return

    results = {v: [] for v in VARIANTS}
    for _ in range(args.reps):
        for variant in VARIANTS:
            cmd = [sys.executable, os.path.abspath(__file__), "--child", variant, "--n", str(args.n)]
            if args.no_owner:
                cmd.append("--no-owner")
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            results[variant].append(json.loads(out.strip().splitlines()[-1]))

    base = statistics.median(r["time"] for r in results["bulk"])
    kinds = "int, float, str, bool, 2 tags" + ("" if args.no_owner else ", owner")
    print(f"build an index of {args.n:,} objects ({kinds}); median of {args.reps}, fresh process each")
    print(f"{'variant':<28}{'median s':>10}{'us/object':>11}{'peak B/object':>15}{'ratio':>8}")
    for variant in VARIANTS:
        t = statistics.median(r["time"] for r in results[variant])
        mem = statistics.median(r["bytes_per_object"] for r in results[variant])
        print(f"{LABELS[variant]:<28}{t:>10.3f}{t / args.n * 1e6:>11.2f}{mem:>15.0f}{t / base:>8.2f}")


if __name__ == "__main__":
    main()
