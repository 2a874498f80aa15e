"""1. What one object costs (bench/object_cost.py): memory, getsizeof, construction,
reads and assignments of an Indexable against a __slots__ object and a hand-kept
dict of sets. Each case's peer is its baseline; the cell is baseline / Quillmere
like every other cell, and the notes give Quillmere / baseline against its target."""

from ... import object_cost


def run(ctx):
    n = ctx.cols.n
    reps = 1 if ctx.quick else 3
    rows = object_cost.measure(n=n, reps=reps, assign_m=min(10_000, n), log=ctx.log)
    for row in rows:
        case, q, base_name, base, unit, target = row
        timings = {"quillmere": {"median_s": q, "samples": [q]},
                   base_name: {"median_s": base, "samples": [base]}}
        ctx.record(1, "object cost", case, timings, unit=unit,
                   quillmere_over_baseline=round(q / base, 3) if base else None, target=target,
                   notes=object_cost.format_row(row).strip())
