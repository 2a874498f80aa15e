"""Allocation failure: for each public operation, make the n-th allocation
fail (n = 0, 1, 2, ...) and check that the call either succeeds or raises
MemoryError, that nothing crashes, and that the indexes still answer
consistently and the operation works again afterwards.

Three kinds of allocation are swept, each in two modes (only the n-th fails;
every one from the n-th on fails):
  - python: the interpreter's (_testcapi.set_nomemory);
  - new: the engine's C++ operator new, its hash maps included;
  - bitmap: CRoaring's, inside the engine.
The engine's kinds are armed through the module's test entry points
(tests/python/failing_allocations.py), which also tell when n has passed the
last allocation of the call.

    python tests/deep/nomemory_sweep.py [--kinds python,new,bitmap] [operation ...]

Each operation runs in a subprocess of its own, so a crash names the
operation and the allocation. Needs an interpreter with _testcapi."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))

MAX_N = 3000          # allocations swept per operation, kind and mode at most
QUIET_STOP = 200      # interpreter allocations: stop once this many n in a row raised nothing
KINDS = ("python", "new", "bitmap")


class Interpreter:
    """_testcapi's hook: nothing tells when n is past the call's last allocation."""

    def __init__(self):
        import _testcapi

        self.capi = _testcapi

    def run(self, call, n, persistent):
        self.capi.set_nomemory(n, 0 if persistent else n + 1)
        try:
            return _outcome(call), None
        finally:
            self.capi.remove_mem_hooks()


class Engine:
    def __init__(self, source):
        import failing_allocations

        self.fa = failing_allocations
        self.source = source

    def run(self, call, n, persistent):
        with self.fa.failing(self.source, n, persistent) as injected:
            outcome = _outcome(call)
            return outcome, injected()


def _outcome(call):
    try:
        call()
    except MemoryError:
        return "MemoryError"
    except BaseException as e:  # noqa: BLE001 - anything else is a finding
        return e
    return None


def child(name, kinds):
    import operations as ops

    world = ops.World()
    ops.run(name, world)  # first-use initialisation out of the way
    totals = []
    for kind in kinds:
        hook = Interpreter() if kind == "python" else Engine({"new": 0, "bitmap": 1}[kind])
        for persistent in (False, True):
            mode = f"{kind}/{'from' if persistent else 'nth'}"
            raised = quiet = n = 0
            while n < MAX_N and quiet < QUIET_STOP:
                outcome, injected = hook.run(lambda: ops.run(name, world), n, persistent)
                if outcome not in (None, "MemoryError"):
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
                if injected == 0:
                    break  # past the call's last engine allocation
                if outcome == "MemoryError":
                    raised += 1
                    quiet = 0
                else:
                    quiet += 1
            totals.append(f"{mode}: {n} swept, {raised} MemoryError")
    print("; ".join(totals))


def main():
    if len(sys.argv) > 3 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3].split(","))
        return
    import operations as ops

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated, from: " + ", ".join(KINDS))
    parser.add_argument("operations", nargs="*")
    args = parser.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = set(kinds) - set(KINDS)
    if unknown:
        parser.error(f"unknown kinds {sorted(unknown)}")
    names = args.operations or list(ops.OPERATIONS)
    failed = []
    for name in names:
        start = time.monotonic()
        try:
            proc = subprocess.run([sys.executable, __file__, "--child", name, ",".join(kinds)],
                                  capture_output=True, text=True, timeout=1800)
            out = (proc.stdout + proc.stderr).strip()
            rc = proc.returncode
        except subprocess.TimeoutExpired:
            out, rc = "timed out", -1
        ok = rc == 0
        last = out.splitlines()[-1] if out else ""
        print(f"{'ok' if ok else 'FAIL':4} {name:30} ({time.monotonic() - start:.0f}s) {last}", flush=True)
        if not ok:
            failed.append(name)
            print("\n".join("     " + line for line in out.splitlines()[-30:]))
            if rc < 0:
                print(f"     killed by signal {-rc}")
    print(f"{len(names)} operations swept, {len(failed)} failing: {', '.join(failed) or 'none'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
