"""Run every scenario on every installed system; write JSON, a table and a plot."""

import argparse
import datetime
import json
import os
import platform
import sys
import time
from pathlib import Path

from . import data
from .context import Context
from .scenarios import assign, beyond, build, collect, fruits, object_cost, queries, threads
from .systems import available_systems

RESULTS = Path(__file__).resolve().parent.parent / "results"


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m bench.compare", description=__doc__)
    p.add_argument("--n", type=int, default=1_000_000, help="objects in the data set")
    p.add_argument("--reps", type=int, default=7, help="interleaved repetitions per query")
    p.add_argument("--build-reps", type=int, default=2,
                   help="timed index builds per system after the first (memory) one")
    p.add_argument("--assign-reps", type=int, default=3)
    p.add_argument("--quick", action="store_true",
                   help="few repetitions, for checking that the harness works")
    p.add_argument("--out", type=Path, default=RESULTS / "latest.json")
    p.add_argument("--plot", type=Path, default=None,
                   help="plot file (default: next to --out, .png); needs matplotlib")
    p.add_argument("--no-plot", action="store_true")
    p.add_argument("--no-memory", action="store_true",
                   help="skip the memory table (bytes per object, each system in a fresh process)")
    args = p.parse_args(argv)
    if args.quick:
        args.reps, args.build_reps, args.assign_reps = 3, 0, 1
    return args


def log(msg):
    print(msg, flush=True)


def versions():
    out = {"python": platform.python_version()}
    for pkg in ("Quillmere", "ducks", "littletable", "pandas", "numpy"):
        try:
            from importlib.metadata import version
            out[pkg] = version(pkg.lower() if pkg != "Quillmere" else pkg)
        except Exception:
            pass
    import sqlite3
    out["sqlite"] = sqlite3.sqlite_version
    return out


def plot(cases, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [c for c in cases if c["scenario"] != 9 and c.get("unit", "s") == "s"]
    systems = []
    for c in shown:
        for name in c["median_s"]:
            if name not in systems:
                systems.append(name)
    width = 0.8 / len(systems)
    fig, ax = plt.subplots(figsize=(max(12, len(shown) * 0.9), 7))
    for k, name in enumerate(systems):
        xs, ys = [], []
        for i, c in enumerate(shown):
            if name in c["median_s"]:
                xs.append(i + (k - (len(systems) - 1) / 2) * width)
                ys.append(c["median_s"][name])
        ax.bar(xs, ys, width, label=name)
    ax.set_yscale("log")
    ax.set_ylabel("median seconds (log scale)")
    ax.set_xticks(range(len(shown)))
    ax.set_xticklabels([f"{c['scenario']}. {c['case']}" for c in shown], rotation=60,
                       ha="right", fontsize=8)
    ax.legend(fontsize=8)
    ax.set_title("Quillmere and its peers, lower is better")
    ax.grid(axis="y", which="major", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def figure(c, value):
    """A case's figure as text: bytes for memory cases, milliseconds otherwise."""
    if c.get("unit") == "B":
        return f"{value:.0f} B"
    if c.get("unit") == "s/object":
        return f"{value * 1e9:.0f} ns/object"
    return f"{value * 1e3:.3f} ms"


def table(cases):
    lines = []
    for c in cases:
        ratios = "  ".join(f"{k} {v:.2f}x" for k, v in c["ratio_to_quillmere"].items())
        if c.get("quillmere_over_baseline") is not None:
            ratios += f"  (quillmere / baseline {c['quillmere_over_baseline']:.2f}x, target {c['target']}x)"
        q = c["median_s"].get("quillmere")
        head = f"{c['scenario']}. {c['case']}"
        lines.append(f"{head:<48} quillmere {figure(c, q):>12}  {ratios}" if q is not None
                     else f"{head:<48} " + "  ".join(f"{k} {v * 1e3:.3f} ms"
                                                       for k, v in c["median_s"].items()))
    return "\n".join(lines)


def markdown(result):
    """The results as a Markdown table: Quillmere's median and each peer's
    time as a multiple of it (above 1: Quillmere is faster)."""
    peers = [s for s in result["systems"] if s != "quillmere"]
    peers += sorted({k for c in result["cases"] for k in c["ratio_to_quillmere"]} - set(peers))
    lines = [f"{result['n']:,} objects, {result['reps']} repetitions, {result['date']}, "
             f"{result['machine']['cpus']} CPUs. Cells: the peer's median time / Quillmere's.", "",
             "| scenario | case | results | Quillmere | " + " | ".join(peers) + " |",
             "|---|---|---:|---:|" + "---:|" * len(peers)]
    for c in result["cases"]:
        q = c["median_s"].get("quillmere")
        if q is None:
            others = ", ".join(f"{k} {v * 1e3:.3f} ms" for k, v in c["median_s"].items())
            if "speedup_2_threads" in c:
                others += f" (speed-up {c['speedup_2_threads']:.2f})"
            lines.append(f"| {c['scenario']} | {c['case']} | | {others} |" + " |" * len(peers))
            continue
        ratios = c["ratio_to_quillmere"]
        cells = [f"{ratios[p]:.2f}x" if p in ratios else "" for p in peers]
        count = "" if c.get("count") is None else f"{c['count']:,}"
        lines.append(f"| {c['scenario']} | {c['case']} | {count} | {figure(c, q)} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def usable_cpus():
    """The CPUs this process may run on (an affinity mask or cpuset may
    allow fewer than the machine has)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count()


def main(argv=None):
    args = parse_args(argv)
    started = time.time()
    classes = available_systems(log)
    if not any(c.name == "quillmere" for c in classes):
        log("Quillmere is not importable")
        return 2
    log(f"generating {args.n} objects")
    ctx = Context(data.generate(args.n), args.reps, args.quick, log)

    def step(name, fn, *a):
        t0 = time.time()
        fn(*a)
        log(f"-- {name}: {time.time() - t0:.1f}s")

    created, first_build, memory = build.setup(ctx, classes)
    step("build", build.run, ctx, classes, created, first_build, memory, args.build_reps)
    step("queries", queries.run, ctx)
    step("fruit example", fruits.run, ctx, classes)
    step("collect", collect.run, ctx)
    step("threads", threads.run, ctx)
    step("beyond lists", beyond.run, ctx)
    step("object cost", object_cost.run, ctx)
    # last: assignment changes the data of some systems
    step("assignment", assign.run, ctx, args.assign_reps)
    memory_per_object = None
    if not args.no_memory:
        from bench import memory_table

        t0 = time.time()
        memory_per_object = memory_table.measure(args.n, reps=1, log=log)
        log(f"-- memory: {time.time() - t0:.1f}s")

    result = {
        "n": args.n, "reps": args.reps, "quick": args.quick,
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "machine": {"cpus": usable_cpus(), "platform": platform.platform()},
        "versions": versions(), "systems": [c.name for c in classes],
        "seconds_total": round(time.time() - started, 1),
        "mismatches": ctx.mismatches, "cases": ctx.cases,
    }
    if memory_per_object is not None:
        result["memory"] = {"n": args.n, "bytes_per_object": memory_per_object}
    ctx.cases.sort(key=lambda c: c["scenario"])
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(result, indent=1) + "\n")
    args.out.with_suffix(".md").write_text(markdown(result))
    log("\n" + table(ctx.cases))
    log(f"\nwrote {args.out} and {args.out.with_suffix('.md')}")
    if memory_per_object is not None:
        from bench import memory_table

        memory_md = args.out.with_name(args.out.stem + "_memory.md")
        memory_md.write_text(memory_table.markdown(args.n, memory_per_object))
        log("\n" + memory_md.read_text() + f"wrote {memory_md}")
    if not args.no_plot:
        path = args.plot or args.out.with_suffix(".png")
        try:
            plot(ctx.cases, path)
            log(f"wrote {path}")
        except ImportError:
            log("matplotlib not installed: no plot")
    if ctx.mismatches:
        log(f"{len(ctx.mismatches)} result mismatches")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
