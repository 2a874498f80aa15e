"""2, 3, 5, 6: queries answered by every system that can express them."""


def cases(cols):
    n = cols.n
    return [
        (2, "lookup", "id == n/2 (point)", ("eq", "id", n // 2)),
        (2, "lookup", "name == x (point)", ("eq", "name", cols.name[n // 2])),
        (2, "lookup", "city == c (~0.1%)", ("eq", "city", "city0042")),
        (2, "lookup", "age == 42 (1%)", ("eq", "age", 42)),
        (3, "range", "score range 0.01%", ("range", "score", 0.5, 0.5001)),
        (3, "range", "score range 0.1%", ("range", "score", 0.5, 0.501)),
        (3, "range", "score range 10%", ("range", "score", 0.2, 0.3)),
        (3, "range", "score range 50%", ("range", "score", 0.25, 0.75)),
        (3, "range", "score 10% AND age == 42", ("and", ("range", "score", 0.2, 0.3), ("eq", "age", 42))),
        (5, "string", "name prefix 'qu'", ("prefix", "name", "qu")),
        (5, "string", "name suffix 'zk'", ("suffix", "name", "zk")),
        (5, "string", "name substring 'abc'", ("substr", "name", "abc")),
        (6, "nested", "owner.name == x", ("owner_name", "owner01234")),
        (6, "nested", "tags contains 'tag07'", ("has_tag", "tag07")),
    ]


def run(ctx):
    q = ctx.systems.get("quillmere")
    for scenario, group, label, qshape in cases(ctx.cols):
        fns = {}
        for name, system in ctx.systems.items():
            fn = system.query(qshape)
            if fn is not None:
                fns[name] = fn
        fns, count = ctx.check(label, fns)
        timings, inner = ctx.time_cases(fns)
        split = {}
        if q is not None and "quillmere" in fns:
            # query (the view) and list building (collect) on their own
            query_only = q.query_only(qshape)
            view = query_only()
            parts = {"query": query_only, "collect": view.collect}
            t, _ = ctx.time_cases(parts)
            split = {k: v["median_s"] for k, v in t.items()}
        ctx.record(scenario, group, label, timings, count=count,
                   quillmere_split_s=split, calls_per_sample=inner)
