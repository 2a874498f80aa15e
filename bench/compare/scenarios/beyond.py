"""10. Answers other than whole lists: counting a view, the first k by a
number, and taking single objects out of an index.

- count() of a 50% view against the query alone (the view) and against
  len(collect()); target: count at most 2x the query alone.
- order_by(attr, limit=20) over every object against sqlite3's ORDER BY ...
  LIMIT 20 with an index on the column and heapq.nsmallest/nlargest over a
  list; target: ahead of both.
- remove_object against add_object of the same objects (and a dict's pop as
  the floor); target: removal at most 2x an add.
"""

import heapq
import statistics
import time
from operator import attrgetter

from ..context import ids_of


def run(ctx):
    q = ctx.systems["quillmere"]
    idx, objs = q.idx, q.objs
    count_cases(ctx, idx)
    order_cases(ctx, idx)
    removal_case(ctx, idx, objs)


def count_cases(ctx, idx):
    from Quillmere import PyQueryExpr as Q

    half = Q.eq("active", True)
    expected = len(idx.reduced_query(half).collect())
    assert idx.reduced_query(half).count() == expected
    fns = {
        "quillmere": lambda: idx.reduced_query(half).count(),
        "query alone": lambda: idx.reduced_query(half),
        "len(collect())": lambda: len(idx.reduced_query(half).collect()),
    }
    timings, inner = ctx.time_cases(fns)
    ctx.record(10, "beyond lists", "count() of a 50% view", timings, count=expected, calls_per_sample=inner,
               notes="quillmere: index.reduced_query(active == True).count(); query alone: the view only; "
                     "len(collect()): the list built and measured. Target: count <= 2x the query alone")


def order_cases(ctx, idx):
    sql_conn = ctx.systems["sqlite"].conn if "sqlite" in ctx.systems else None
    rows = ctx.systems["listcomp"].objs if "listcomp" in ctx.systems else None
    sql_objs = ctx.systems["sqlite"].objs if sql_conn is not None else None
    everything = idx.reduced()  # a ready view, as sqlite's table is ready
    for label, attr, descending in (("20 lowest score", "score", False), ("20 highest score", "score", True),
                                    ("20 youngest (ties by id)", "age", False)):
        fns = {"quillmere": lambda a=attr, d=descending: everything.order_by(a, descending=d, limit=20)}
        if sql_conn is not None:
            sql = f"SELECT id FROM objs ORDER BY {attr} {'DESC' if descending else 'ASC'}, id LIMIT 20"
            fns["sqlite"] = lambda s=sql: [sql_objs[i] for (i,) in sql_conn.execute(s)]
        if rows is not None:
            # Both keep equal elements in list order, as order_by does.
            pick = heapq.nlargest if descending else heapq.nsmallest
            fns["heapq"] = lambda p=pick, k=attrgetter(attr): p(20, rows, key=k)
        want = [o.id for o in fns["quillmere"]()]
        for name, fn in list(fns.items()):
            got = [o.id for o in fn()]
            if got != want:
                msg = f"order {label}: {name} gave another order"
                ctx.log("MISMATCH " + msg)
                ctx.mismatches.append(msg)
                del fns[name]
        timings, inner = ctx.time_cases(fns)
        ctx.record(10, "beyond lists", f"order_by {label}", timings, count=20, calls_per_sample=inner,
                   notes="quillmere: view.order_by(attr, limit=20) on a ready view of every object; sqlite: ORDER BY attr, id "
                         "LIMIT 20 with an index on attr, rows mapped to objects; heapq: nsmallest/nlargest "
                         "over the plain objects")


def removal_case(ctx, idx, objs):
    m = min(1000, max(1, len(objs) // 100))
    step = max(1, len(objs) // m)
    chosen = objs[::step][:m]
    by_id = {id(o): o for o in objs}
    reps = max(3, ctx.reps)
    remove_s, add_s, pop_s = [], [], []
    remove, add = idx.remove_object, idx.add_object
    for _ in range(reps):
        t0 = time.perf_counter()
        for o in chosen:
            remove(o)
        t1 = time.perf_counter()
        for o in chosen:
            add(o)
        t2 = time.perf_counter()
        for o in chosen:
            by_id.pop(id(o))
        t3 = time.perf_counter()
        for o in chosen:
            by_id[id(o)] = o
        remove_s.append((t1 - t0) / m)
        add_s.append((t2 - t1) / m)
        pop_s.append((t3 - t2) / m)
    assert ids_of(idx.collect()) == list(range(len(objs)))
    timings = {name: {"median_s": statistics.median(s), "samples": s}
               for name, s in (("quillmere", remove_s), ("add_object", add_s), ("dict pop", pop_s))}
    ctx.record(10, "beyond lists", f"remove_object, per object ({m} objects)", timings, count=m,
               notes="quillmere: index.remove_object(obj); add_object: adding the same object back; "
                     "dict pop: removing it from a dict by id. Target: remove_object <= 2x add_object")
