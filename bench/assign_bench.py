"""Cost of one attribute assignment on an indexed object.

Run:  .venv/bin/python bench/assign_bench.py [--n N] [--reps R]

An Indexable held by one Index (of 1,000 objects) gets N assignments of one
attribute, alternating between two values, for an int, a str and a 3-element
list. The baseline is what a program would do by hand: a plain Python
attribute assignment plus the update of a dict-of-sets index
(`attr -> value -> set of ids`, lists per element): remove the old value's
entry, add the new one. A third row shows the Indexable assignment with the
object in no index. Repetitions are interleaved, medians kept;
ratio = Quillmere time / manual time (lower is better).
"""

import argparse
import statistics
import time

from Quillmere import Index, Indexable

KINDS = {
    "int": (12345, 67890),
    "str": ("alpha-value", "beta-value"),
    "list": (["red", "green", "blue"], ["cyan", "magenta", "yellow"]),
}


class Plain:
    pass


def unindex(by_value, value, oid):
    for key in value if isinstance(value, list) else (value,):
        ids = by_value[key]
        ids.discard(oid)
        if not ids:
            del by_value[key]


def index_value(by_value, value, oid):
    for key in value if isinstance(value, list) else (value,):
        ids = by_value.get(key)
        if ids is None:
            by_value[key] = {oid}
        else:
            ids.add(oid)


def manual_loop(obj, index, attr, values):
    by_value = index[attr]
    oid = id(obj)
    start = time.perf_counter()
    for value in values:
        unindex(by_value, getattr(obj, attr), oid)
        setattr(obj, attr, value)
        index_value(by_value, value, oid)
    return time.perf_counter() - start


def quillmere_loop(obj, attr, values):
    start = time.perf_counter()
    for value in values:
        setattr(obj, attr, value)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20_000)
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()

    fillers = [Indexable(**{k: v[0] for k, v in KINDS.items()}, n=i) for i in range(999)]
    held = Indexable(**{k: v[0] for k, v in KINDS.items()}, n=-1)
    index = Index()
    index.add_object_many(fillers + [held])
    loose = Indexable(**{k: v[0] for k, v in KINDS.items()})

    plain = Plain()
    manual = {k: {} for k in KINDS}
    for k, (first, _) in KINDS.items():
        setattr(plain, k, first)
        index_value(manual[k], first, id(plain))

    rows = {k: {"indexed": [], "manual": [], "unindexed": []} for k in KINDS}
    for _ in range(args.reps):
        for kind, (a, b) in KINDS.items():
            values = [b, a] * (args.n // 2)
            rows[kind]["indexed"].append(quillmere_loop(held, kind, values))
            rows[kind]["manual"].append(manual_loop(plain, manual, kind, values))
            rows[kind]["unindexed"].append(quillmere_loop(loose, kind, values))

    # The index still answers for the final values.
    assert index.get_by_attribute(int=KINDS["int"][0], n=-1) == [held]

    print(f"one assignment, object in one index of 1,000; {args.n:,} per run, median of {args.reps}")
    print(f"{'value':<6}{'indexed ns':>12}{'manual ns':>11}{'no index ns':>13}{'indexed/manual':>16}")
    for kind, cases in rows.items():
        med = {case: statistics.median(samples) / args.n * 1e9 for case, samples in cases.items()}
        print(f"{kind:<6}{med['indexed']:>12.0f}{med['manual']:>11.0f}{med['unindexed']:>13.0f}"
              f"{med['indexed'] / med['manual']:>16.2f}")


if __name__ == "__main__":
    main()
