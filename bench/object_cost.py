"""What one object costs: an Indexable against a plain class with __slots__.

Run:  .venv/bin/python bench/object_cost.py [--n N] [--reps R] [--assign-m M]

The objects have five attributes, each value made per object so that the
object holds the only reference to it (the small int excepted):

    id=i (a unique int), age=i % 90 (a small, shared int), score=i * 0.37
    (a float), name=f"user{i:07d}" (a short per-object str),
    tags=[f"t{i % 7}", f"g{i % 11}"] (a list of two short strs)

Memory: every case runs in a fresh interpreter that collects garbage, reads
its resident set size, makes N objects into a list, collects again and reads
again; the difference over N is the figure per object (the list's 8 bytes
included in every case). Cases: the __slots__ class; Indexable with the five
attributes; Indexable with 8 and with 9 small-int attributes. The child also
reports sys.getsizeof of one of its objects. getsizeof counts an object's own
memory, not the values it references, so it is compared with the object's
own share of the RSS: the Indexable's figure less what the __slots__ case
spends on its values (its figure less its own getsizeof).

Time, in this process, interleaved repetitions, medians: making N objects;
reading three attributes (age, score, name) of each; and one assignment to
each of M objects held by one index (of those M objects) for an int (age), a
float (score) and a short str (name), against the hand-kept update of a
dict of sets (attr -> value -> set of ids) beside a __slots__ object: remove
the id from the old value's set (dropping an empty set), assign, add it to
the new value's set.

Every figure is printed as Quillmere / baseline (lower is better) with the
target it is measured against. `measure()` returns the same rows for the
comparative benchmark (bench/compare).
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

if __package__:
    from .rss import rss_bytes
else:
    from rss import rss_bytes  # bench/rss.py, beside this script

MEMORY_CASES = ("slots", "indexable", "attrs8", "attrs9")


class Slotted:
    __slots__ = ("id", "age", "score", "name", "tags")

    def __init__(self, id, age, score, name, tags):
        self.id, self.age, self.score, self.name, self.tags = id, age, score, name, tags


def _slotted(**kw):
    return Slotted(**kw)


def make_objects(make, n):
    return [make(id=i, age=i % 90, score=i * 0.37, name=f"user{i:07d}", tags=[f"t{i % 7}", f"g{i % 11}"])
            for i in range(n)]


def child_memory(case, n):
    """(RSS growth, sys.getsizeof of one object) for `n` objects of `case`."""
    from Quillmere import Indexable

    names8 = [f"a{k}" for k in range(8)]
    names9 = [f"a{k}" for k in range(9)]
    gc.collect()
    before = rss_bytes()
    if case == "slots":
        objects = make_objects(Slotted, n)
    elif case == "indexable":
        objects = make_objects(Indexable, n)
    else:
        names = names8 if case == "attrs8" else names9
        objects = [Indexable(**{k: j for j, k in enumerate(names)}) for _ in range(n)]
    gc.collect()
    grown = rss_bytes() - before
    return grown, sys.getsizeof(objects[n // 2])


def memory_case(case, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", case, str(n)],
                         capture_output=True, text=True, check=True)
    grown, size = json.loads(out.stdout)
    return grown / n, size


def _interleave(fns, reps):
    samples = {k: [] for k in fns}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(reps):
            for k in (list(fns) if r % 2 == 0 else list(fns)[::-1]):
                samples[k].append(fns[k]())
    finally:
        if gc_was:
            gc.enable()
    return {k: statistics.median(v) for k, v in samples.items()}


def time_construction(n, reps):
    from Quillmere import Indexable

    def run(make):
        def once():
            t0 = time.perf_counter()
            objs = make_objects(make, n)
            t = time.perf_counter() - t0
            del objs
            return t
        return once

    return _interleave({"indexable": run(Indexable), "slots": run(Slotted)}, reps)


def time_reads(n, reps):
    from Quillmere import Indexable

    held = {"indexable": make_objects(Indexable, n), "slots": make_objects(Slotted, n)}

    def run(objs):
        def once():
            t0 = time.perf_counter()
            for o in objs:
                o.age
                o.score
                o.name
            return time.perf_counter() - t0
        return once

    return _interleave({k: run(v) for k, v in held.items()}, reps)


# One hand-written loop per attribute, as a program keeping a dict of sets
# would write it (the attribute named literally, no helper calls).
_MANUAL = """
def manual_{attr}(objs, values, by_value):
    t0 = perf_counter()
    for obj, value in zip(objs, values):
        old = obj.{attr}
        ids = by_value[old]
        ids.discard(obj.id)
        if not ids:
            del by_value[old]
        obj.{attr} = value
        ids = by_value.get(value)
        if ids is None:
            by_value[value] = {{obj.id}}
        else:
            ids.add(obj.id)
    return perf_counter() - t0

def indexed_{attr}(objs, values):
    t0 = perf_counter()
    for obj, value in zip(objs, values):
        obj.{attr} = value
    return perf_counter() - t0
"""
ASSIGNED = {"int": "age", "float": "score", "str": "name"}


def _assign_functions():
    space = {"perf_counter": time.perf_counter}
    for attr in ASSIGNED.values():
        exec(_MANUAL.format(attr=attr), space)
    return space


def time_assignments(m, reps):
    from Quillmere import Index, Indexable, PyQueryExpr

    fns = _assign_functions()
    indexed = make_objects(Indexable, m)
    index = Index()
    index.add_object_many(indexed)
    plain = make_objects(Slotted, m)
    # Two value sets per attribute, alternated so that every assignment changes the value.
    value_sets = {
        "age": ([(i * 7 + 1) % 90 for i in range(m)], [i % 90 for i in range(m)]),
        "score": ([i * 0.37 + 0.5 for i in range(m)], [i * 0.37 for i in range(m)]),
        "name": ([f"user{i + m:07d}" for i in range(m)], [f"user{i:07d}" for i in range(m)]),
    }
    out = {}
    for kind, attr in ASSIGNED.items():
        by_value = {}
        for o in plain:
            by_value.setdefault(getattr(o, attr), set()).add(o.id)
        turn = {"indexable": 0, "manual": 0}

        def quill(attr=attr):
            values = value_sets[attr][turn["indexable"] % 2]
            turn["indexable"] += 1
            return fns[f"indexed_{attr}"](indexed, values)

        def manual(attr=attr, by_value=by_value):
            values = value_sets[attr][turn["manual"] % 2]
            turn["manual"] += 1
            return fns[f"manual_{attr}"](plain, values, by_value)

        medians = _interleave({"indexable": quill, "manual": manual}, reps)
        out[kind] = {k: v / m for k, v in medians.items()}
        probe = value_sets[attr][(reps - 1) % 2][0]
        found = len(index.reduced_query(PyQueryExpr.eq(attr, probe)).collect())
        if found == 0 or found != len(by_value[probe]):
            raise RuntimeError(f"{attr}: the index and the dict of sets disagree on {probe!r}")
    del index
    return out


def measure(n=1_000_000, reps=3, assign_m=10_000, mem_reps=1, log=print):
    """The rows: (case, Quillmere figure, baseline name, baseline figure, unit, target);
    units "B" (bytes per object) and "s/object" (seconds per object).
    The ratio is Quillmere / baseline; a target is the largest ratio aimed at."""
    rows = []
    mem = {case: [] for case in MEMORY_CASES}
    sizes = {}
    for _ in range(mem_reps):
        for case in MEMORY_CASES:
            per_object, sizes[case] = memory_case(case, n)
            mem[case].append(per_object)
    mem = {k: statistics.median(v) for k, v in mem.items()}
    log(f"memory per object: " + ", ".join(f"{k} {v:.0f} B" for k, v in mem.items()))
    rows.append(("memory per object (RSS)", mem["indexable"], "__slots__", mem["slots"], "B", 1.5))
    rows.append(("memory, 9 attributes vs 8", mem["attrs9"], "8 attributes", mem["attrs8"], "B", 1.25))
    # The object's own share of the RSS: what the values take is what the
    # __slots__ object holds beyond its own getsizeof.
    values_share = mem["slots"] - sizes["slots"]
    own = mem["indexable"] - values_share
    rows.append(("sys.getsizeof vs own RSS", sizes["indexable"], "own RSS", own, "B", 1.2))
    rows.append(("sys.getsizeof vs own RSS, 9 attributes", sizes["attrs9"], "own RSS", mem["attrs9"] - 8, "B", 1.2))

    t = time_construction(n, reps)
    rows.append(("construction", t["indexable"] / n, "__slots__", t["slots"] / n, "s/object", 2.0))
    t = time_reads(n, reps)
    rows.append(("attribute read (3 per object)", t["indexable"] / n, "__slots__", t["slots"] / n, "s/object", 3.0))
    a = time_assignments(min(assign_m, n), max(reps, 5))
    for kind, target in (("int", 1.0), ("float", 1.0), ("str", 2.0)):
        rows.append((f"assignment, {kind}, held by 1 index", a[kind]["indexable"], "dict of sets",
                     a[kind]["manual"], "s/object", target))
    return rows


def format_row(row):
    case, q, base_name, base, unit, target = row
    ratio = q / base if base else float("inf")
    if unit == "B":
        figures = f"{q:9.0f} B   {base_name} {base:7.0f} B"
    else:
        figures = f"{q * 1e9:9.0f} ns  {base_name} {base * 1e9:7.0f} ns"
    # getsizeof is within 20% either way
    if case.startswith("sys.getsizeof"):
        ok = 1 / target <= ratio <= target
        aim = f"0.83x..{target:.2f}x"
    else:
        ok = ratio <= target
        aim = f"<= {target:.2f}x"
    return f"  {case:<42} {figures}  {ratio:6.2f}x  (target {aim}{'' if ok else ', missed'})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--mem-reps", type=int, default=1)
    ap.add_argument("--assign-m", type=int, default=10_000)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child_memory(args.child[0], int(args.child[1]))))
        return
    rows = measure(args.n, args.reps, args.assign_m, args.mem_reps)
    print(f"{args.n:,} objects of 5 attributes; Quillmere / baseline, lower is better:")
    for row in rows:
        print(format_row(row))


if __name__ == "__main__":
    main()
