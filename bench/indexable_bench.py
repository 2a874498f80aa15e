"""Indexable attribute reads and construction against plain Python objects.

Run:  .venv/bin/python bench/indexable_bench.py [--reps N] [--target-ms MS]

Every case is timed with `timeit`; the repetitions of all cases are
interleaved (one repetition of every case, then the next round), so that
drifts of the machine hit every case alike, and the median per case is kept.
A read statement performs 10 reads, so the timeit loop adds little to it.
Ratios are Indexable time / plain-object time (lower is better).
"""

import argparse
import statistics
import sys
import timeit

from Quillmere import Indexable

READS_PER_STMT = 10

SETUP = """
from Quillmere import Indexable

class Plain:
    kind = "plain"
    def method(self):
        return 1
    def __init__(self, i=None, s=None, f=None, l=None, b=None):
        self.i = i
        self.s = s
        self.f = f
        self.l = l
        self.b = b

class Slots:
    __slots__ = ("i", "s", "f", "l", "b")
    kind = "slots"
    def method(self):
        return 1
    def __init__(self, i=None, s=None, f=None, l=None, b=None):
        self.i = i
        self.s = s
        self.f = f
        self.l = l
        self.b = b

class Sub(Indexable):
    kind = "sub"
    def method(self):
        return 1

L = [1, 2, 3]
ind = Indexable(i=12345, s="hello world", f=2.5, l=L, b=True)
sub = Sub(i=12345, s="hello world", f=2.5, l=L, b=True)
plain = Plain(i=12345, s="hello world", f=2.5, l=L, b=True)
slots = Slots(i=12345, s="hello world", f=2.5, l=L, b=True)
"""

CONSTRUCT = "{cls}(i=12345, s='hello world', f=2.5, l=L, b=True)"


def read_stmt(obj, attr):
    return "; ".join([f"{obj}.{attr}"] * READS_PER_STMT)


# (group, label, {variant: (statement, operations per statement)})
CASES = [
    ("read", "int attribute", "i"),
    ("read", "str attribute", "s"),
    ("read", "float attribute", "f"),
    ("read", "list attribute", "l"),
    ("read", "miss -> class attribute", "kind"),
    ("read", "miss -> method", "method"),
]


def build_cases():
    cases = []
    for group, label, attr in CASES:
        # A miss needs a class attribute, which the Indexable class itself
        # does not define: read it through a Python subclass of Indexable.
        ind = "sub" if attr in ("kind", "method") else "ind"
        cases.append(
            (
                label,
                {
                    "Indexable": (read_stmt(ind, attr), READS_PER_STMT),
                    "plain": (read_stmt("plain", attr), READS_PER_STMT),
                    "__slots__": (read_stmt("slots", attr), READS_PER_STMT),
                },
            )
        )
    cases.append(
        (
            "construct, 5 keywords",
            {
                "Indexable": (CONSTRUCT.format(cls="Indexable"), 1),
                "plain": (CONSTRUCT.format(cls="Plain"), 1),
                "__slots__": (CONSTRUCT.format(cls="Slots"), 1),
            },
        )
    )
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=15, help="interleaved repetitions (default 15)")
    parser.add_argument("--target-ms", type=float, default=20.0, help="time of one repetition (default 20 ms)")
    args = parser.parse_args()

    cases = build_cases()
    timers = {}
    for label, variants in cases:
        for variant, (stmt, per) in variants.items():
            timer = timeit.Timer(stmt, setup=SETUP)
            # Calibrate the loop count so that one repetition takes ~target.
            number, t = timer.autorange()
            number = max(1, int(number * (args.target_ms / 1000.0) / max(t, 1e-9)))
            timers[(label, variant)] = (timer, number, per)

    samples = {key: [] for key in timers}
    for _ in range(args.reps):
        for key, (timer, number, per) in timers.items():
            samples[key].append(timer.timeit(number) / (number * per) * 1e9)

    med = {key: statistics.median(v) for key, v in samples.items()}
    print(f"Python {sys.version.split()[0]}, {args.reps} interleaved repetitions, medians in ns per operation")
    header = f"{'case':<26} {'Indexable':>10} {'plain':>8} {'__slots__':>10} {'Ind/plain':>10} {'Ind/slots':>10}"
    print(header)
    print("-" * len(header))
    for label, _ in cases:
        i, p, s = med[(label, "Indexable")], med[(label, "plain")], med[(label, "__slots__")]
        print(f"{label:<26} {i:>10.1f} {p:>8.1f} {s:>10.1f} {i / p:>9.2f}x {i / s:>9.2f}x")
    reads = [label for label, _ in cases if not label.startswith("construct")]
    hits = reads[:4]
    geo = statistics.geometric_mean([med[(l, "Indexable")] / med[(l, "plain")] for l in hits])
    print(f"\nstored-attribute reads, geometric mean Ind/plain: {geo:.2f}x (target <= 2.5x)")
    c = "construct, 5 keywords"
    print(f"construction Ind/plain: {med[(c, 'Indexable')] / med[(c, 'plain')]:.2f}x (target <= 2x)")


if __name__ == "__main__":
    main()
