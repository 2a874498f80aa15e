"""Index.add_object throughput against a plain dict-of-sets index in Python.

Run:  .venv/bin/python bench/add_object_bench.py [--n N] [--reps R]

N objects (default 100,000) carry an int, a float, a string, a bool, a list
of 2-3 tags and an owner object. The Quillmere case adds every object with
`add_object` into a fresh Index. The Python case builds, over the same
values, `attr -> value -> set of ids` with lists indexed per element (owners
keyed by identity). Repetitions of the cases are interleaved, the median of
each is kept; ratio = Quillmere time / Python time (lower is better).
"""

import argparse
import random
import statistics
import time

from Quillmere import Index, Indexable

import dict_of_sets


def make_values(n, seed=7):
    rng = random.Random(seed)
    words = [f"word{i}" for i in range(2000)]
    tags = [f"tag{i}" for i in range(60)]
    owners = [Indexable(name=f"owner{i}", rank=i) for i in range(500)]
    rows = []
    for _ in range(n):
        rows.append(
            {
                "i": rng.randrange(1_000_000),
                "f": rng.uniform(-1e3, 1e3),
                "s": rng.choice(words),
                "b": rng.random() < 0.5,
                "tags": rng.sample(tags, rng.randint(2, 3)),
                "owner": rng.choice(owners),
            }
        )
    return rows


def quillmere_index(objs):
    index = Index()
    add = index.add_object
    for obj in objs:
        add(obj)
    return index


def timed(fn, arg):
    start = time.perf_counter()
    result = fn(arg)
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    rows = make_values(args.n)
    objs = [Indexable(**row) for row in rows]
    times = {"Quillmere add_object": [], "Python dict-of-sets": []}
    for _ in range(args.reps):
        times["Quillmere add_object"].append(timed(quillmere_index, objs))
        times["Python dict-of-sets"].append(timed(dict_of_sets.build, rows))

    base = statistics.median(times["Python dict-of-sets"])
    print(f"add {args.n:,} objects (int, float, str, bool, tags list, owner); median of {args.reps}")
    print(f"{'case':<24}{'median s':>10}{'us/object':>12}{'ratio':>8}")
    for name, samples in times.items():
        med = statistics.median(samples)
        print(f"{name:<24}{med:>10.3f}{med / args.n * 1e6:>12.2f}{med / base:>8.2f}")


if __name__ == "__main__":
    main()
