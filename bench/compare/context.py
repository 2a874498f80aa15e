"""What every scenario works with, and how a case is checked, timed and recorded."""

from .timing import calibrate, interleave

REFERENCE = "listcomp"


class Mismatch(Exception):
    pass


def ids_of(objs):
    """Sorted `id` attributes (or `i` of the fruit example) of a result."""
    out = []
    for o in objs:
        if isinstance(o, dict):
            out.append(o["i"])
        elif hasattr(o, "id"):
            out.append(o.id)
        else:
            out.append(o.i)
    return sorted(out)


class Context:
    def __init__(self, cols, reps, quick, log):
        self.cols = cols
        self.reps = reps
        self.quick = quick
        self.log = log
        self.systems = {}       # name -> adapter instance
        self.cases = []         # recorded results
        self.mismatches = []

    def check(self, label, fns, reference=REFERENCE):
        """Run every callable once; keep those whose ids equal the reference's."""
        results = {name: ids_of(fn()) for name, fn in fns.items()}
        ref = results.get(reference, next(iter(results.values())))
        ok = {}
        for name, ids in results.items():
            if ids == ref:
                ok[name] = fns[name]
            else:
                msg = (f"{label}: {name} returned {len(ids)} objects, "
                       f"{reference} {len(ref)}")
                self.log("MISMATCH " + msg)
                self.mismatches.append(msg)
        return ok, len(ref)

    def time_cases(self, fns, reps=None):
        """Interleaved medians; sub-millisecond calls are batched per sample."""
        target = 0.004 if self.quick else 0.02
        inner = {label: calibrate(fn, target) for label, fn in fns.items()}
        return interleave(fns, reps or self.reps, inner=inner), inner

    def record(self, scenario, group, case, timings, count=None, unit="s", **extra):
        results = {name: t["median_s"] for name, t in timings.items()}
        base = results.get("quillmere")
        ratios = ({name: v / base for name, v in results.items() if name != "quillmere"}
                  if base else {})
        entry = {"scenario": scenario, "group": group, "case": case, "unit": unit,
                 "count": count, "median_s": results, "ratio_to_quillmere": ratios,
                 "samples_s": {name: t["samples"] for name, t in timings.items()}, **extra}
        self.cases.append(entry)
        shown = "  ".join(f"{name}={v * 1e3:.3f}ms" for name, v in results.items())
        self.log(f"[{scenario}] {case}: {shown}" + (f"  ({count} objects)" if count is not None else ""))
        return entry
