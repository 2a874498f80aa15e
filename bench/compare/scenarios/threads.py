"""9. Two threads querying one index at once against one thread doing the same work."""

import hashlib
import threading
import time

JOIN_TIMEOUT_S = 600


def _run_threads(fn, calls, threads):
    barrier = threading.Barrier(threads)
    errors = []

    def worker(k):
        try:
            barrier.wait()
            for _ in range(k):
                fn()
        except BaseException as exc:  # reported below; a thread must not die silently
            errors.append(exc)

    share = [calls // threads + (1 if i < calls % threads else 0) for i in range(threads)]
    ts = [threading.Thread(target=worker, args=(k,)) for k in share]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join(JOIN_TIMEOUT_S)
        if t.is_alive():
            raise RuntimeError("a benchmark thread did not finish")
    if errors:
        raise errors[0]
    return time.perf_counter() - t0


def run(ctx):
    q = ctx.systems["quillmere"]
    lc = ctx.systems.get("listcomp")
    narrow = ("and", ("range", "score", 0.2, 0.3), ("eq", "age", 42))
    wide = ("range", "score", 0.2, 0.3)
    work = [("quillmere", "range AND eq, with collect", q.query(narrow)),
            ("quillmere", "range 10%, query only", q.query_only(wide))]
    if lc is not None:
        work.append(("listcomp", "range AND eq", lc.query(narrow)))
    # What the machine's cores give to any code that releases the GIL: hashing
    # a large buffer does, so two threads of it are the ceiling for this scenario.
    block = bytes(4 << 20)
    work.append(("reference", "hashlib.sha256 of 4 MB", lambda: hashlib.sha256(block).digest()))
    for name, label, fn in work:
        t1 = time.perf_counter(); fn(); one = time.perf_counter() - t1
        calls = max(4, int((0.05 if ctx.quick else 2.0) / max(one, 1e-6)))
        samples = {"1 thread": [], "2 threads": []}
        for r in range(max(2, ctx.reps // 2)):
            for threads in ((1, 2) if r % 2 == 0 else (2, 1)):
                key = "1 thread" if threads == 1 else "2 threads"
                samples[key].append(_run_threads(fn, calls, threads))
        med = {k: sorted(v)[len(v) // 2] for k, v in samples.items()}
        entry = ctx.record(9, "threads", f"{name}: {label} x{calls}",
                           {k: {"median_s": v, "samples": samples[k]} for k, v in med.items()},
                           system=name, speedup_2_threads=med["1 thread"] / med["2 threads"])
        ctx.log(f"    speedup with 2 threads: {entry['speedup_2_threads']:.2f}")
