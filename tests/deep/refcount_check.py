"""Reference-count growth per public operation, on a debug interpreter.

    python3.11-dbg tests/deep/refcount_check.py [calls]

For each operation: warm up, then call it `calls` times (default 100,000)
and compare sys.gettotalrefcount() before and after, with a collection on
both sides. A leak of one reference per call shows as `calls`; the check
allows a small constant for caches the interpreter fills once."""

import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operations as ops  # noqa: E402

ALLOWED = 50


def total():
    gc.collect()
    gc.collect()
    return sys.gettotalrefcount()


def main():
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("needs a debug interpreter (sys.gettotalrefcount)")
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    only = sys.argv[2:]
    world = ops.World()
    failed = []
    grand = 0
    for name in ops.OPERATIONS:
        if only and name not in only:
            continue
        for _ in range(200):
            ops.run(name, world)
        start_time = time.monotonic()
        before = total()
        for i in range(calls):
            ops.run(name, world)
            if i % 10_000 == 9_999:
                gc.collect()
        growth = total() - before
        grand += calls
        status = "ok" if abs(growth) <= ALLOWED else "LEAK"
        print(f"{status:4} {name:30} {calls} calls  refcount growth {growth:+d}  "
              f"({time.monotonic() - start_time:.1f}s)", flush=True)
        if status != "ok":
            failed.append(name)
    errors = world.consistency_errors()
    for e in errors:
        print("inconsistent:", e)
    print(f"{len(ops.OPERATIONS) if not only else len(only)} operations, {grand} calls, "
          f"{len(failed)} leaking: {', '.join(failed) or 'none'}")
    sys.exit(1 if failed or errors else 0)


if __name__ == "__main__":
    main()
