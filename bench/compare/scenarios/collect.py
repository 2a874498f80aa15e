"""8. Result materialisation against the floor: the same list built from a Python list."""

from ..context import ids_of


def run(ctx):
    q = ctx.systems["quillmere"]
    objs = q.objs
    for label, qshape in (("collect 1%", ("eq", "age", 7)), ("collect 10%", ("lt", "age", 10)),
                        ("collect 100%", ("all",))):
        if qshape[0] == "all":
            collect = q.idx.collect
        else:
            collect = q.query_only(qshape)().collect
        positions = ids_of(collect())
        getter = objs.__getitem__
        fns = {"quillmere": collect, "floor": lambda: list(map(getter, positions))}
        fns, count = ctx.check(label, fns, reference="floor")
        # the cost of any list of that length: a slice copy (memcpy and increfs)
        fns["slice copy"] = lambda k=len(positions): objs[:k]
        timings, inner = ctx.time_cases(fns)
        ctx.record(8, "collect", label, timings, count=count, calls_per_sample=inner,
                   notes="quillmere: view.collect() of a ready view (Index.collect() for 100%); "
                         "floor: list(map(objs.__getitem__, positions)); slice copy: objs[:count], "
                         "the bare cost of a list of that length")
