"""Bytes per object: Quillmere (objects, index) against plain classes and peers.

Run:  .venv/bin/python bench/memory_table.py [--n N] [--reps R]

Every system holds the same rows, five attributes each:

    id     a distinct int          age    a small int (i % 90, shared)
    score  a distinct float        name   a distinct 11-character str
    tags   a list of two short strs (shared, 50 distinct)

Each case runs in a fresh interpreter: it makes the rows' values as columns
(plain lists), collects garbage, reads its resident set size (VmRSS), builds
what the case measures from the columns, collects garbage again and reads
VmRSS again. The difference divided by N is the figure per object; it holds
the values a system copies, not the columns it was built from. Cases:

    slots         a class with __slots__
    dataclass     a @dataclass (instance __dict__)
    indexable     Quillmere.Indexable objects, in no index
    quillmere     the same Indexables and an Index holding them (the index's
                  share is this minus `indexable`)
    pandas        a DataFrame (tags as an object column of lists)
    sqlite        sqlite3 in memory, a table of the rows and an index on every
                  column; tags in a table of (object, tag) pairs, indexed on both
    littletable   a Table of __slots__ objects with an index on every
                  attribute but tags (a list cannot be a key)

The median of R runs is printed (and returned by measure(), for make bench).
"""

import argparse
import gc
import statistics
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from rss import rss_bytes  # noqa: E402  (bench/rss.py)

CASES = ("slots", "dataclass", "indexable", "quillmere", "pandas", "sqlite", "littletable")
LABELS = {
    "slots": "class with __slots__",
    "dataclass": "@dataclass",
    "indexable": "Quillmere objects (Indexable)",
    "quillmere": "Quillmere objects + Index",
    "pandas": "pandas DataFrame",
    "sqlite": "sqlite3 :memory:, every column indexed",
    "littletable": "littletable Table + indexes",
}


class Slotted:
    __slots__ = ("id", "age", "score", "name", "tags")

    def __init__(self, id, age, score, name, tags):
        self.id, self.age, self.score, self.name, self.tags = id, age, score, name, tags


@dataclass
class Record:
    id: int
    age: int
    score: float
    name: str
    tags: list


def columns(n):
    tags = [f"tag{t:02d}" for t in range(50)]
    return {
        "id": list(range(n)),
        "age": [i % 90 for i in range(n)],
        "score": [i * 0.37 for i in range(n)],
        "name": [f"user{i:07d}" for i in range(n)],
        "tags": [(tags[i % 50], tags[(i * 7 + 3) % 50]) for i in range(n)],
    }


def build(case, cols, n):
    """What the case keeps alive (built from the columns, copying values)."""
    rows = zip(cols["id"], cols["age"], cols["score"], cols["name"], cols["tags"])
    if case == "slots":
        return [Slotted(i, a, s, nm, list(t)) for i, a, s, nm, t in rows]
    if case == "dataclass":
        return [Record(i, a, s, nm, list(t)) for i, a, s, nm, t in rows]
    if case in ("indexable", "quillmere"):
        from Quillmere import Index, Indexable

        objects = [Indexable(id=i, age=a, score=s, name=nm, tags=list(t)) for i, a, s, nm, t in rows]
        if case == "indexable":
            return objects
        index = Index()
        index.add_object_many(objects)
        return objects, index
    if case == "pandas":
        import pandas as pd

        return pd.DataFrame({"id": cols["id"], "age": cols["age"], "score": cols["score"],
                             "name": cols["name"], "tags": [list(t) for t in cols["tags"]]})
    if case == "sqlite":
        import sqlite3

        conn = sqlite3.connect(":memory:")
        conn.executescript("""
            CREATE TABLE objs (id INTEGER PRIMARY KEY, age INTEGER, score REAL, name TEXT);
            CREATE TABLE tags (obj INTEGER, tag TEXT);""")
        with conn:
            conn.executemany("INSERT INTO objs VALUES (?,?,?,?)",
                             zip(cols["id"], cols["age"], cols["score"], cols["name"]))
            conn.executemany("INSERT INTO tags VALUES (?,?)",
                             ((i, t) for i, pair in zip(cols["id"], cols["tags"]) for t in pair))
            for col in ("age", "score", "name"):
                conn.execute(f"CREATE INDEX objs_{col} ON objs({col})")
            conn.execute("CREATE INDEX tags_obj ON tags(obj)")
            conn.execute("CREATE INDEX tags_tag ON tags(tag)")
        return conn
    if case == "littletable":
        from littletable import Table

        table = Table()
        table.insert_many(Slotted(i, a, s, nm, list(t)) for i, a, s, nm, t in rows)
        table.create_index("id", unique=True)
        for attr in ("age", "score", "name"):
            table.create_index(attr)
        return table
    raise ValueError(case)


def child(case, n):
    cols = columns(n)
    if case in ("indexable", "quillmere"):
        import Quillmere  # noqa: F401  (the module's own memory is not the objects')
    elif case in ("pandas", "littletable"):
        __import__(case)
    gc.collect()
    before = rss_bytes()
    kept = build(case, cols, n)
    gc.collect()
    grown = rss_bytes() - before
    del kept
    return grown


def run_child(case, n):
    out = subprocess.run([sys.executable, __file__, "--child", case, str(n)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None  # a peer that is not installed
    return int(out.stdout)


def measure(n, reps=1, cases=CASES, log=print):
    """Bytes per object for each case (None: the case could not run)."""
    per_object = {}
    for case in cases:
        runs = [run_child(case, n) for _ in range(reps)]
        runs = [r for r in runs if r is not None]
        per_object[case] = statistics.median(runs) / n if runs else None
        if log:
            log(f"  memory: {LABELS[case]:<40} "
                + ("not run" if per_object[case] is None else f"{per_object[case]:7.0f} B per object"))
    if per_object.get("quillmere") is not None and per_object.get("indexable") is not None:
        per_object["index"] = per_object["quillmere"] - per_object["indexable"]
    return per_object


def markdown(n, per_object):
    lines = [f"Memory, {n:,} objects of 5 attributes (RSS growth in a fresh process, per object):", "",
             "| system | bytes per object |", "|---|---:|"]
    for case in CASES:
        value = per_object.get(case)
        lines.append(f"| {LABELS[case]} | " + ("not run" if value is None else f"{value:,.0f}") + " |")
    if per_object.get("index") is not None:
        lines.append(f"| Quillmere Index alone | {per_object['index']:,.0f} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(child(args.child[0], int(args.child[1])))
        return
    per_object = measure(args.n, args.reps, args.cases.split(","), log=None)
    print(markdown(args.n, per_object), end="")


if __name__ == "__main__":
    main()
