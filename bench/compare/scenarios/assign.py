"""7. Attribute assignment on random objects held by 1 and by 3 indexes, each
system keeping its indexes current its own way; then a query proves it."""

import random

from ..timing import interleave


def run(ctx, reps):
    n = ctx.cols.n
    m = min(100_000, max(1, n // 10))
    rnd = random.Random(7)
    positions = sorted(rnd.sample(range(n), m))
    systems = {name: s for name, s in ctx.systems.items() if getattr(s, "holders", None)}
    skipped = sorted(set(ctx.systems) - set(systems))
    for count in (1, 3):
        holders = {name: s.holders(count) for name, s in systems.items()}
        rounds = []

        def make(name, values_box):
            s = systems[name]
            return lambda: s.assign(positions, values_box[0], holders[name])

        values_box = [None]
        fns = {name: make(name, values_box) for name in systems}
        samples = {name: [] for name in systems}
        for r in range(reps):
            values_box[0] = [rnd.randrange(100, 200) for _ in range(m)]
            t = interleave(fns, 1)
            for name in systems:
                samples[name].append(t[name]["median_s"])
            # every system must now find the objects given the first new value
            probe = ("eq", "age", values_box[0][0])
            ctx.check(f"after assignment round {r} ({count} holders)",
                      {name: s.query(probe) for name, s in systems.items()})
            rounds.append(values_box[0][0])
        for name, s in systems.items():
            if hasattr(s, "drop_holders"):
                s.drop_holders(holders[name])
        holders.clear()
        timings = {name: {"median_s": sorted(v)[len(v) // 2], "samples": v}
                   for name, v in samples.items()}
        ctx.record(7, "assignment", f"age on {m} objects, held by {count}", timings, count=m,
                   not_measured=skipped,
                   notes="quillmere: obj.age = v; dex: remove/assign/add in every Dex; "
                         "sqlite: executemany UPDATE per table; pandas: one vectorised .loc "
                         "write per frame; listcomp: plain assignment, nothing to keep current")
