"""What an index holding one object costs: memory and time per index.

Run:  .venv/bin/python bench/small_index.py [--indexes K] [--others N] [--names M]

Each case runs in a fresh interpreter. It makes one Indexable with three
attributes (an int, a float and a short str), then K indexes that each hold
only that object, and reports the resident set growth per index (VmRSS in
/proc/self/status, after garbage collection) and the time to make and fill
one index. Cases:

    plain      nothing else in the process
    others     N other Indexables are alive, so the object's id is large
    names      M distinct attribute names were seen first (one Indexable
               with M attributes, made and dropped)
    both       the two together
    view       `others`, then rebase() of a one-object view of a big index
"""

import argparse
import gc
import subprocess
import sys
import time

from rss import rss_bytes  # bench/rss.py, beside this script


def child(case, indexes, others, names):
    from Quillmere import Index, Indexable

    keep = []
    if case in ("others", "both", "view"):
        keep = [Indexable(n=i) for i in range(others)]
    if case in ("names", "both"):
        Indexable(**{f"attr{k}": k for k in range(names)})
    obj = Indexable(level=7, score=0.5, name="rook")
    big = None
    if case == "view":
        big = Index()
        big.add_object_many(keep)
        big.add_object(obj)
    made = []
    gc.collect()
    before = rss_bytes()
    start = time.perf_counter()
    for _ in range(indexes):
        if case == "view":
            made.append(big.reduced(level=7).rebase())
        else:
            index = Index()
            index.add_object(obj)
            made.append(index)
    elapsed = time.perf_counter() - start
    gc.collect()
    grown = rss_bytes() - before
    assert all(index.count() == 1 for index in made)
    return grown / indexes, elapsed / indexes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--indexes", type=int, default=200)
    ap.add_argument("--others", type=int, default=1_000_000)
    ap.add_argument("--names", type=int, default=100_000)
    ap.add_argument("--cases", default="plain,others,names,both,view")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        case, indexes, others, names = args.child
        per_index, seconds = child(case, int(indexes), int(others), int(names))
        print(per_index, seconds)
        return

    print(f"one object of 3 attributes per index, {args.indexes} indexes per case, per index:")
    for case in args.cases.split(","):
        out = subprocess.run([sys.executable, __file__, "--child", case, str(args.indexes),
                              str(args.others), str(args.names)],
                             capture_output=True, text=True, check=True)
        per_index, seconds = map(float, out.stdout.split())
        label = {"plain": "alone", "others": f"{args.others:,} other objects alive",
                 "names": f"after {args.names:,} attribute names",
                 "both": "both of the above", "view": "rebase() of a one-object view"}[case]
        print(f"  {label:<36} {per_index / 1024:10.1f} KiB  {seconds * 1e3:9.3f} ms")


if __name__ == "__main__":
    main()
