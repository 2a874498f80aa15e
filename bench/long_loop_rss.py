"""Resident memory of a long mixed loop: it must level off, not creep.

Run:  .venv/bin/python bench/long_loop_rss.py [--ops N] [--pool P] [--check]

The loop keeps a pool of P live objects in one index and turns it over: each
round of ten operations makes three new objects (a string, numbers, a flag,
an opaque object, a nested Indexable child and a list holding ints, a string
and an opaque object) and adds them, marks the three oldest objects dead and
forgets them, assigns three attributes of random live objects (numbers,
strings, opaque objects, children and lists in turn), and either queries the
index or, every hundredth operation, narrows it to the live objects with
reduce(). The number of live objects therefore stays flat.

Every --every operations the script prints resident memory (VmRSS), the
interpreter's allocated blocks, and resident memory after malloc_trim(0),
which gives free heap pages back to the system: retention shows in both
columns, fragmentation only in the first.

With --check it exits with status 1 unless resident memory after all the
operations is within 10% of its level after the first tenth of them (the
leveling-off point the loop reaches once the pool, the index and the id
allocator have grown to their working size).
"""

import argparse
import ctypes
import gc
import random
import sys
import time

from Quillmere import Index, Indexable, PyQueryExpr as Q

from rss import rss_bytes  # bench/rss.py, beside this script


_libc = ctypes.CDLL(None)


def trimmed_rss():
    _libc.malloc_trim(0)
    return rss_bytes()


class Opaque:
    """A value the index can only match by identity."""

    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n


class Child(Indexable):
    pass


def make(i, rng):
    return Indexable(
        live=True,
        name=f"user{i % 50_000:06d}",
        n=i,
        score=rng.random() * 100,
        flag=bool(i & 1),
        opaque=Opaque(i),
        child=Child(kind=f"k{i % 7}", level=i % 5, tag=Opaque(i)),
        tags=[i % 13, f"t{i % 11}", Opaque(i)],
    )


def assign(obj, i, rng):
    k = i % 5
    if k == 0:
        obj.n = rng.randrange(1_000_000)
    elif k == 1:
        obj.name = f"user{rng.randrange(50_000):06d}"
    elif k == 2:
        obj.opaque = Opaque(i)
    elif k == 3:
        obj.child = Child(kind=f"k{i % 7}", level=i % 5, tag=Opaque(i))
    else:
        obj.tags = [i % 13, f"t{i % 11}", Opaque(i)]


QUERIES = [
    Q.gt("n", 500_000),
    Q.eq("child.kind", "k3"),
    Q.starts_with("name", "user01"),
    Q.eq("tags", "t4"),
]


def run(ops, pool_size, every, seed=1):
    rng = random.Random(seed)
    index = Index()
    pool = []
    made = 0
    for _ in range(pool_size):
        o = make(made, rng)
        made += 1
        index.add_object(o)
        pool.append(o)
    head = 0  # pool is a ring: the oldest object sits at pool[head]
    samples = []
    start = time.monotonic()
    for i in range(1, ops + 1):
        k = i % 10
        if k < 3:  # add
            o = make(made, rng)
            made += 1
            index.add_object(o)
            old = pool[head]
            pool[head] = o
            head = (head + 1) % pool_size
            old.live = False  # drop: dead to the index until the next reduce
        elif k < 6 or k == 9:  # assign
            assign(pool[rng.randrange(pool_size)], i, rng)
        elif i % 100 == 6:
            index.reduce(live=True)
        else:
            index.reduced_query(QUERIES[i % len(QUERIES)]).collect()
        if i % every == 0:
            gc.collect()
            rss = rss_bytes()
            blocks = sys.getallocatedblocks()
            trimmed = trimmed_rss()
            samples.append((i, rss, trimmed))
            print(f"{i:>9} ops  rss {rss / 2**20:8.1f} MiB  blocks {blocks:>9}  "
                  f"after malloc_trim {trimmed / 2**20:8.1f} MiB  {time.monotonic() - start:6.1f}s",
                  flush=True)
    return samples


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--ops", type=int, default=1_000_000)
    p.add_argument("--pool", type=int, default=20_000)
    p.add_argument("--every", type=int, default=None, help="report interval (default: ops / 20)")
    p.add_argument("--check", action="store_true", help="fail unless RSS stays within 10%% of its level at ops / 10")
    args = p.parse_args()
    every = args.every or max(1, args.ops // 20)
    samples = run(args.ops, args.pool, every)
    if not args.check:
        return
    base = next((rss for i, rss, _ in samples if i >= args.ops // 10), None)
    final = samples[-1][1]
    if base is None:
        sys.exit("no sample at a tenth of the operations: lower --every")
    growth = (final - base) / base
    print(f"rss after {args.ops // 10} ops: {base / 2**20:.1f} MiB, after {args.ops}: "
          f"{final / 2**20:.1f} MiB ({growth:+.1%})")
    if growth > 0.10:
        sys.exit("resident memory crept by more than 10%")


if __name__ == "__main__":
    main()
