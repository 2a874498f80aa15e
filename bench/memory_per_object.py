"""Resident memory per object: Indexable with and without an index, against plain classes.

Run:  .venv/bin/python bench/memory_per_object.py [--n N] [--reps R] [--lengths 100,1000,10000,1000000]
                                                 [--many 1000x5000]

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
index and reports the growth and the time add_object took; the third adds
K Indexables holding distinct strings of L bytes each (random letters) with
add_object_many and reports the growth as a multiple of the text. The
string index places short strings byte by byte in bitmaps and keeps long
ones whole, so both should stay within a small multiple of the text.

Repetitions alternate between the cases; the median is printed.
"""

import argparse
import gc
import json
import random
import statistics
import string
import subprocess
import sys
import time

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
    start = time.perf_counter()
    index.add_object(obj)
    took = time.perf_counter() - start
    gc.collect()
    return rss_bytes() - before, took


def child_strings(count, length):
    from Quillmere import Index, Indexable

    rnd = random.Random(5)
    objs = [Indexable(text="".join(rnd.choices(string.ascii_letters, k=length))) for _ in range(count)]
    index = Index()
    gc.collect()
    before = rss_bytes()
    start = time.perf_counter()
    index.add_object_many(objs)
    took = time.perf_counter() - start
    gc.collect()
    return rss_bytes() - before, took


def run_child(*args):
    out = subprocess.run([sys.executable, __file__, "--child", *map(str, args)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--lengths", default="100,1000,10000,1000000")
    ap.add_argument("--many", default="1000x5000", help="KxL: K strings of L bytes (empty: skip)")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        kind, *values = args.child
        if kind == "string":
            print(json.dumps(child_string(int(values[0]))))
        elif kind == "strings":
            print(json.dumps(child_strings(int(values[0]), int(values[1]))))
        else:
            print(json.dumps(child_objects(kind, int(values[0]))))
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

    print("one string attribute of L bytes added to an empty index, RSS growth and time:")
    for length in (int(x) for x in args.lengths.split(",") if x):
        runs = [run_child("string", length) for _ in range(args.reps)]
        grown = statistics.median(r[0] for r in runs)
        took = statistics.median(r[1] for r in runs)
        print(f"  L = {length:>7,}  {grown / 2**20:8.2f} MiB  ({grown / length:7.1f} B per byte)"
              f"  {took * 1e3:8.2f} ms")

    if args.many:
        count, length = (int(x) for x in args.many.split("x"))
        runs = [run_child("strings", count, length) for _ in range(args.reps)]
        grown = statistics.median(r[0] for r in runs)
        took = statistics.median(r[1] for r in runs)
        print(f"{count:,} distinct strings of {length:,} bytes added with add_object_many: "
              f"{grown / 2**20:.2f} MiB ({grown / (count * length):.2f}x the text), {took * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
