"""4. Dex's published example: 2 objects per benchmark object (2,000,000 at the
default size) with four attributes, four equality constraints, about 200 results,
each system queried the way its own example queries it."""

from ..data import FRUIT_TARGET, generate_fruits
from ..timing import clock

ATTRS = ("type", "size", "color", "shape")


def run(ctx, classes):
    n = 2 * ctx.cols.n
    fruits = generate_fruits(n)
    handles, fns, builds = {}, {}, {}
    for cls in classes:
        t, handles[cls.name] = clock(cls.fruits_build, fruits, ATTRS)
        builds[cls.name] = t
        fns[cls.name] = cls.fruits_query(handles[cls.name], FRUIT_TARGET)
    fns, count = ctx.check("fruit example", fns)
    timings, inner = ctx.time_cases(fns)
    ctx.record(4, "dex example", f"4 equalities over {n} fruits", timings, count=count,
               build_s=builds, calls_per_sample=inner)
