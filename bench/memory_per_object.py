"""Resident memory per object: Indexable with and without an index, against plain classes.

Run:  .venv/bin/python bench/memory_per_object.py [--n N] [--reps R] [--lengths 100,1000,10000]

Each case runs in a fresh interpreter. The child imports Quillmere, collects
garbage, reads its resident set size (VmRSS in /proc/self/status), then makes
N objects of five attributes, each value made in the loop so that the object
holds the only reference to it:

    id=i (int), name=f"user{i:07d}" (a distinct 11-character str),
    age=i % 90 (a small, shared int), score=i * 0.37 (a distinct float),
    city=one of 50 shared strs

keeps them in a list, collects garbage again and reads VmRSS again. The
difference divided by N is the figure per object; the list's own 8 bytes per
object are included in every case. Cases:

    slots      a class with __slots__ for the five attributes
    dict       a plain class (instance __dict__)
    indexable  Quillmere.Indexable(**attributes), in no index
    indexed    the same Indexables, then Index().add_object_many(objects)

The second part adds one Indexable holding a string of L bytes to an empty
index and reports the growth: a string attribute's positional index has a
row of 257 bitmaps per byte position of the longest string it has seen.

Repetitions alternate between the cases; the median is printed.
"""

import argparse
import gc
import statistics
import subprocess
import sys

from rss import rss_bytes  # bench/rss.py, beside this script

CASES = ("slots", "dict", "indexable", "indexed")
LABELS = {
    "slots": "class with __slots__",
    "dict": "plain class (__dict__)",
    "indexable": "Indexable, no index",
    "indexed": "Indexable + Index",
}


class Slotted:
    __slots__ = ("id", "name", "age", "score", "city")

    def __init__(self, id, name, age, score, city):
        self.id, self.name, self.age, self.score, self.city = id, name, age, score, city


class Plain:
    def __init__(self, id, name, age, score, city):
        self.id, self.name, self.age, self.score, self.city = id, name, age, score, city


def child_objects(case, n):
    from Quillmere import Index, Indexable

    cities = [f"city{c:02d}" for c in range(50)]
    make = {"slots": Slotted, "dict": Plain}.get(case, Indexable)
    gc.collect()
    before = rss_bytes()
    objects = [make(id=i, name=f"user{i:07d}", age=i % 90, score=i * 0.37, city=cities[i % 50])
               for i in range(n)]
    if case == "indexed":
        index = Index()
        index.add_object_many(objects)
    gc.collect()
    return rss_bytes() - before


def child_string(length):
    from Quillmere import Index, Indexable

    index = Index()
    obj = Indexable(text="q" * length)
    gc.collect()
    before = rss_bytes()
    index.add_object(obj)
    gc.collect()
    return rss_bytes() - before


def run_child(*args):
    out = subprocess.run([sys.executable, __file__, "--child", *map(str, args)],
                         capture_output=True, text=True, check=True)
    return int(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--lengths", default="100,1000,10000")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        kind, value = args.child
        print(child_string(int(value)) if kind == "string" else child_objects(kind, int(value)))
        return

    deltas = {case: [] for case in CASES}
    for _ in range(args.reps):
        for case in CASES:
            deltas[case].append(run_child(case, args.n))
    median = {case: statistics.median(v) for case, v in deltas.items()}
    print(f"{args.n:,} objects of 5 attributes, RSS growth per object (median of {args.reps}):")
    for case in CASES:
        print(f"  {LABELS[case]:<24} {median[case] / args.n:7.0f} B")
    print(f"  {'index alone':<24} {(median['indexed'] - median['indexable']) / args.n:7.0f} B")

    print("one string attribute of L bytes added to an empty index, RSS growth:")
    for length in (int(x) for x in args.lengths.split(",")):
        grown = statistics.median(run_child("string", length) for _ in range(args.reps))
        print(f"  L = {length:>7,}  {grown / 2**20:8.1f} MiB  ({grown / length / 1024:.1f} KiB per byte)")


if __name__ == "__main__":
    main()
