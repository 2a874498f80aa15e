"""Two revisions' bulk loads, side by side in one process.

Run:  .venv/bin/python bench/ab_revisions.py REV [REV ...] [--n N] [--rounds R]
      (e.g. `bench/ab_revisions.py HEAD~1 HEAD`; a shared machine: `taskset -c 0,1 ...`)

Separate processes cannot tell a change of a few percent from the machine's
drift: on a shared machine the same build can take 0.6 s one minute and 0.8 s
the next. Here each revision is built (from `git archive`, into
build/ab/<name>/) as an extension module of its own name, and all of them are
imported into one process, each indexing its own copy of make bench's objects.
The rebuilds then alternate (an earlier index kept, each new one dropped
after it is timed, as make bench's build row does), so that the drift falls
on every revision alike. Two copies of one revision read within about 1% of
each other. Prints each revision's median build and teardown and its build
time over the first revision's.
"""

import argparse
import gc
import importlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "ab")


def build_revision(rev, name):
    """Builds `rev` as extension module `name`; returns the folder holding it."""
    src = os.path.join(OUT, name, "src")
    shutil.rmtree(os.path.join(OUT, name), ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    # The module's name: its entry point, its definition and the exported symbol.
    module_cpp = os.path.join(src, "src", "module.cpp")
    text = open(module_cpp).read()
    text = text.replace("PyInit_Quillmere(", f"PyInit_{name}(")
    text = re.sub(r'^(\s*)"Quillmere",', rf'\1"{name}",', text, count=1, flags=re.M)
    open(module_cpp, "w").write(text)
    module_map = os.path.join(src, "src", "hooks", "module.map")
    if os.path.exists(module_map):
        text = open(module_map).read().replace("PyInit_Quillmere;", f"PyInit_{name};")
        open(module_map, "w").write(text)
    build = os.path.join(OUT, name, "build")
    configure = ["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "Quillmere"], check=True, stdout=subprocess.DEVNULL)
    (built,) = [f for f in os.listdir(build) if f.startswith("Quillmere.") and f.endswith(".so")]
    folder = os.path.join(OUT, name, "module")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(build, built), os.path.join(folder, built.replace("Quillmere", name, 1)))
    return folder


def measure(names, n, rounds):
    sys.path.insert(0, ROOT)
    from bench.compare.data import generate
    from bench.compare.systems.quillmere import QuillmereSystem

    cols = generate(n)
    mods = {name: importlib.import_module(name) for name in names}
    objects = {name: QuillmereSystem.make_objects(cols, mod.Indexable) for name, mod in mods.items()}

    def build(name):
        index = mods[name].Index()
        index.add_object_many(objects[name])
        return index

    kept = {name: build(name) for name in names}  # noqa: F841 (held, as make bench holds its first)
    for name in names:
        build(name)  # a first rebuild each: its memory is faulted in here
    gc.disable()
    builds = {name: [] for name in names}
    drops = {name: [] for name in names}
    for r in range(rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            t0 = time.perf_counter()
            index = build(name)
            t1 = time.perf_counter()
            del index
            t2 = time.perf_counter()
            builds[name].append(t1 - t0)
            drops[name].append(t2 - t1)
    first = statistics.median(builds[names[0]])
    for name in names:
        b = statistics.median(builds[name])
        print(f"{name}: build {b:.4f} s, teardown {statistics.median(drops[name]):.4f} s, "
              f"build / {names[0]}'s {b / first:.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("revs", nargs="+", help="git revisions (the first is the baseline)")
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--measure", nargs="+", help=argparse.SUPPRESS)  # the child's part
    args = ap.parse_args()
    if args.measure:
        measure(args.measure, args.n, args.rounds)
        return
    names, path = [], []
    for k, rev in enumerate(args.revs):
        name = f"QuillmereAB{k}"
        print(f"building {rev} as {name}", flush=True)
        path.append(build_revision(rev, name))
        names.append(name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path + [os.environ.get("PYTHONPATH", "")]))
    # The child measures in a process whose path holds the builds ("-" fills
    # the revisions argument, which it does not read).
    subprocess.run([sys.executable, __file__, "-", "--n", str(args.n), "--rounds", str(args.rounds),
                    "--measure", *names], env=env, check=True)


if __name__ == "__main__":
    main()
