"""1. Building: object creation, then every system's index over the same objects."""

import statistics

from ..timing import clock, interleave, rss_bytes


def setup(ctx, classes):
    """Make each system's objects and its first index, measuring time and RSS growth."""
    cols = ctx.cols
    created, built, memory = {}, {}, {}
    shared = None
    for cls in classes:
        before = rss_bytes()
        t, objs = clock(cls.make_objects, cols)
        if objs is None:
            objs = shared
        else:
            created[cls.name] = t
            memory[f"{cls.name} objects"] = (rss_bytes() - before) / cols.n
        if cls.name == "listcomp":
            shared = objs
        before = rss_bytes()
        t, handle = clock(cls.build, objs, cols)
        memory[cls.name] = (rss_bytes() - before) / cols.n
        built[cls.name] = t
        ctx.systems[cls.name] = cls(objs, handle)
        ctx.log(f"built {cls.name} in {t:.2f}s, {memory[cls.name]:.0f} B/object")
    return created, built, memory


def run(ctx, classes, created, first_build, memory, reps):
    ctx.record(1, "build", "object creation (Indexable vs plain class)",
               {name: {"median_s": t, "samples": [t]} for name, t in created.items()
                if name in ("quillmere", "listcomp")},
               count=ctx.cols.n, bytes_per_object=memory)
    by_name = {cls.name: cls for cls in classes if cls.name != "listcomp"}

    def builder(name):
        cls, sysobj = by_name[name], ctx.systems[name]

        def go():
            handle = cls.build(sysobj.objs, ctx.cols)
            if name == "sqlite":
                handle.close()
        return go

    fns = {name: builder(name) for name in by_name}
    timings = interleave(fns, reps) if reps else {name: {"samples": []} for name in fns}
    for name, t in timings.items():
        # the first (memory-measuring) build counts as a sample too
        t["samples"].insert(0, first_build[name])
        t["median_s"] = statistics.median(t["samples"])
    ctx.record(1, "build", "index build over existing objects", timings, count=ctx.cols.n,
               bytes_per_object={k: v for k, v in memory.items() if "objects" not in k},
               notes="quillmere: Index.add_object_many; dex: Dex(objs, 7 attrs); littletable: "
                     "insert_many + 4 indexes; sqlite: executemany + 7 indexes; pandas: DataFrame "
                     "from columns")
