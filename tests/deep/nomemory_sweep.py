"""Allocation failure: for each public operation, make the n-th interpreter
allocation fail (n = 0, 1, 2, ...) and check that the call either succeeds
or raises MemoryError, that nothing crashes, and that the indexes still
answer consistently and the operation works again afterwards.

    python tests/deep/nomemory_sweep.py [operation ...]

Each operation runs in a subprocess of its own, so a crash names the
operation and the allocation. Needs an interpreter with _testcapi."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

MAX_N = 3000          # allocations swept per operation and mode at most
QUIET_STOP = 200      # stop once this many n in a row raised nothing


def child(name):
    import _testcapi
    import operations as ops

    world = ops.World()
    ops.run(name, world)  # first-use initialisation out of the way
    totals = {}
    for mode in ("nth", "from"):
        raised = quiet = n = 0
        while n < MAX_N and quiet < QUIET_STOP:
            outcome = None
            _testcapi.set_nomemory(n, n + 1 if mode == "nth" else 0)
            try:
                ops.run(name, world)
            except MemoryError:
                outcome = "MemoryError"
            except BaseException as e:  # noqa: BLE001 - anything else is a finding
                outcome = e
            finally:
                _testcapi.remove_mem_hooks()
            if outcome is None:
                quiet += 1
            elif outcome == "MemoryError":
                raised += 1
                quiet = 0
            else:
                print(f"{name}: {mode} n={n}: {type(outcome).__name__}: {outcome}", flush=True)
                sys.exit(2)
            errors = world.consistency_errors()
            if errors:
                print(f"{name}: {mode} n={n}: inconsistent after failure: {errors[:3]}", flush=True)
                sys.exit(3)
            try:
                ops.run(name, world)
            except BaseException as e:  # noqa: BLE001
                print(f"{name}: {mode} n={n}: fails once memory is back: {type(e).__name__}: {e}", flush=True)
                sys.exit(4)
            n += 1
        totals[mode] = (n, raised)
    print(" ".join(f"{mode}: {n} swept, {raised} MemoryError" for mode, (n, raised) in totals.items()))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    import operations as ops

    names = sys.argv[1:] or list(ops.OPERATIONS)
    failed = []
    for name in names:
        start = time.monotonic()
        try:
            proc = subprocess.run([sys.executable, __file__, "--child", name], capture_output=True,
                                  text=True, timeout=900)
            out = (proc.stdout + proc.stderr).strip()
            rc = proc.returncode
        except subprocess.TimeoutExpired:
            out, rc = "timed out", -1
        ok = rc == 0
        last = out.splitlines()[-1] if out else ""
        print(f"{'ok' if ok else 'FAIL':4} {name:30} {last}  ({time.monotonic() - start:.0f}s)", flush=True)
        if not ok:
            failed.append(name)
            print("\n".join("     " + line for line in out.splitlines()[-30:]))
            if rc < 0:
                print(f"     killed by signal {-rc}")
    print(f"{len(names)} operations swept, {len(failed)} failing: {', '.join(failed) or 'none'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
