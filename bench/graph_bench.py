"""Linked objects: chains and an org chart, queried by dotted paths, against sqlite3 self-joins.

Run:  .venv/bin/python bench/graph_bench.py [--quick] [--cap SECONDS] [--mem-cap MB]

Every case runs in a fresh subprocess under a wall-clock cap (60 s) and a
resident-memory cap (8,000 MB); a case that reaches one is stopped and
reported as such, and the larger sizes of that case are skipped.

1. Chains: N records, each holding the one before (`prev`).  Either all of
   them go in with add_object_many, or only the last one with add_object
   (the index reaches the rest through `prev`).  Reported: the time of the
   add, the resident memory it keeps (RSS after minus before, both read after
   a collection and malloc_trim, so the objects themselves are not counted,
   nor what the process sets up once for its first index: a small linked
   index is built, queried and dropped first), and the median time of a
   3-level path query, prev.prev.prev.name == x.
2. An org chart of 100,000 people (name, manager, team) in a tree of at most
   10 levels and 1,000 teams (name).  Quillmere: add_object_many of the
   people, then reduced_query(...).collect() of manager.manager.name == x and
   of team.name == t.  sqlite3 in memory: tables person(id, name,
   manager_id, team_id) and team(id, name), an index on every column, built
   by inserts then CREATE INDEX, and the same questions as self-joins whose
   ids map back to the same objects.  Ratios are sqlite / Quillmere (above 1:
   Quillmere is faster).  Both answers are compared once, as sets of names.

The table is printed and, except with --quick, written to
bench/results/latest_graph.md.
"""

import argparse
import collections
import ctypes
import gc
import json
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

OUT = Path(__file__).resolve().parent / "results" / "latest_graph.md"
PAGE = os.sysconf("SC_PAGE_SIZE")
MB = 1024 * 1024

FULL = {"chains": (250, 2_000, 10_000, 100_000), "people": 100_000, "teams": 1_000, "reps": 7}
QUICK = {"chains": (30, 120), "people": 2_000, "teams": 20, "reps": 3}
MAX_LEVELS = 10

try:
    _LIBC = ctypes.CDLL("libc.so.6")
except OSError:  # not glibc: the readings then include freed heap
    _LIBC = None


# ------------------------------------------------------------------ the child

def rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def rss_settled():
    """Resident memory after a collection and handing free heap back to the OS."""
    gc.collect()
    if _LIBC is not None:
        _LIBC.malloc_trim(0)
    return rss_now()


def median_time(fn, reps):
    """(median seconds of reps calls, the answer of an untimed first call); no collection meanwhile."""
    out = fn()
    samples = []
    gc.disable()
    try:
        for _ in range(reps):
            t0 = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - t0)
    finally:
        gc.enable()
    return statistics.median(samples), out


def make_chain(n):
    from Quillmere import Indexable

    prev = None
    records = []
    for i in range(n):
        prev = Indexable(name=f"e{i}", prev=prev)
        records.append(prev)
    return records


def make_org(n_people, n_teams, seed=5):
    """People in breadth-first order: each manager gets 2 to 7 reports, at most MAX_LEVELS levels.

    Returns (people, teams, rows, team_rows, depth); rows are (id, name,
    manager_id, team_id) with id = position in people.
    """
    from Quillmere import Indexable

    rng = random.Random(seed)
    teams = [Indexable(name=f"t{i}") for i in range(n_teams)]
    people = [Indexable(name="p0", manager=None, team=teams[0])]
    rows = [(0, "p0", None, 0)]
    depth = [0]
    managers = collections.deque([0])
    while len(people) < n_people:
        m = managers.popleft()  # never runs dry: each level holds ~4.5 times the one above
        for _ in range(rng.randint(2, 7)):
            if len(people) == n_people:
                break
            i, team = len(people), rng.randrange(n_teams)
            people.append(Indexable(name=f"p{i}", manager=people[m], team=teams[team]))
            rows.append((i, f"p{i}", m, team))
            depth.append(depth[m] + 1)
            if depth[i] + 1 < MAX_LEVELS:
                managers.append(i)
    team_rows = [(i, f"t{i}") for i in range(n_teams)]
    return people, teams, rows, team_rows, depth


def org_questions(people, depth, n_teams):
    """A manager two levels up (someone on the third level) and a team, by name."""
    third = [i for i, d in enumerate(depth) if d == 2]
    return people[third[len(third) // 2]].name, f"t{n_teams // 2}"


def warm_up():
    """Builds, queries and drops a small linked index: what a process sets up
    once for its first index (helper threads' heaps, the allocator's arenas)
    is then not counted as the cost of the one measured."""
    from Quillmere import Index, PyQueryExpr as Q

    small = make_chain(64)
    idx = Index()
    idx.add_object_many(small)
    idx.reduced_query(Q.eq("prev.prev.name", "e1")).collect()
    del idx, small


def child_chain(mode, n, reps):
    from Quillmere import Index, PyQueryExpr as Q

    warm_up()
    records = make_chain(n)
    idx = Index()
    before = rss_settled()
    t0 = time.perf_counter()
    if mode == "many":
        idx.add_object_many(records)
    else:
        idx.add_object(records[-1])
    add_s = time.perf_counter() - t0
    grown = rss_settled() - before
    # "many": any record three links up; "top": the index holds only the last record.
    target = n // 2 if mode == "many" else n - 4
    query = Q.eq("prev.prev.prev.name", f"e{target}")
    query_s, found = median_time(lambda: idx.reduced_query(query).collect(), reps)
    ok = [o.name for o in found] == [f"e{target + 3}"]
    return {"add_s": add_s, "rss_bytes": grown, "query_s": query_s, "ok": ok}


def child_org(system, n_people, n_teams, reps):
    if system == "ours":
        warm_up()
    people, _teams, rows, team_rows, depth = make_org(n_people, n_teams)
    boss, team = org_questions(people, depth, n_teams)
    before = rss_settled()
    if system == "ours":
        from Quillmere import Index, PyQueryExpr as Q

        t0 = time.perf_counter()
        idx = Index()
        idx.add_object_many(people)
        build_s = time.perf_counter() - t0
        questions = {
            "boss": (lambda q=Q.eq("manager.manager.name", boss): idx.reduced_query(q).collect()),
            "team": (lambda q=Q.eq("team.name", team): idx.reduced_query(q).collect()),
        }
    else:
        import sqlite3

        t0 = time.perf_counter()
        conn = sqlite3.connect(":memory:")
        conn.executescript("""
            CREATE TABLE team (id INTEGER PRIMARY KEY, name TEXT);
            CREATE TABLE person (id INTEGER PRIMARY KEY, name TEXT, manager_id INTEGER,
                                 team_id INTEGER);""")
        with conn:
            conn.executemany("INSERT INTO team VALUES (?, ?)", team_rows)
            conn.executemany("INSERT INTO person VALUES (?, ?, ?, ?)", rows)
        for table, col in (("team", "name"), ("person", "name"), ("person", "manager_id"),
                           ("person", "team_id")):  # id: the primary key is the rowid
            conn.execute(f"CREATE INDEX {table}_{col} ON {table}({col})")
        build_s = time.perf_counter() - t0
        boss_sql = ("SELECT p.id FROM person p JOIN person m ON p.manager_id = m.id "
                    "JOIN person g ON m.manager_id = g.id WHERE g.name = ?")
        team_sql = "SELECT p.id FROM person p JOIN team t ON p.team_id = t.id WHERE t.name = ?"
        questions = {
            "boss": lambda: [people[i] for (i,) in conn.execute(boss_sql, (boss,))],
            "team": lambda: [people[i] for (i,) in conn.execute(team_sql, (team,))],
        }
    grown = rss_settled() - before
    out = {"build_s": build_s, "rss_bytes": grown, "boss": boss, "team": team,
           "levels": max(depth) + 1}
    for key, fn in questions.items():
        out[key + "_s"], found = median_time(fn, reps)
        out[key + "_answer"] = sorted(o.name for o in found)
    return out


def child(argv):
    kind, *params = argv
    if kind == "chain":
        mode, n, reps = params[0], int(params[1]), int(params[2])
        result = child_chain(mode, n, reps)
    else:
        system, n_people, n_teams, reps = params[0], int(params[1]), int(params[2]), int(params[3])
        result = child_org(system, n_people, n_teams, reps)
    print(json.dumps(result), flush=True)
    # Skip tearing down the graphs: it is not measured and can take a while.
    os._exit(0)


# ----------------------------------------------------------------- the parent

def run_case(args, cap_s, mem_cap_bytes):
    """Runs one case in a fresh interpreter; the result dict, or {"stopped": ...} / {"failed": ...}."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", *map(str, args)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    start = time.monotonic()
    peak = 0
    while True:
        try:
            out, err = proc.communicate(timeout=0.1)
            break
        except subprocess.TimeoutExpired:
            pass
        try:
            with open(f"/proc/{proc.pid}/statm") as f:
                peak = max(peak, int(f.read().split()[1]) * PAGE)
        except (OSError, IndexError, ValueError):
            pass  # exiting
        over_time = time.monotonic() - start > cap_s
        if over_time or peak > mem_cap_bytes:
            proc.kill()
            proc.communicate()
            what = f"over {cap_s:g} s" if over_time else f"over {mem_cap_bytes // MB:,} MB"
            return {"stopped": f"{what} (RSS {peak / MB:,.0f} MB when stopped)"}
    if proc.returncode != 0:
        how = (f"killed by signal {-proc.returncode}" if proc.returncode < 0
               else f"exit status {proc.returncode}")
        tail = err.strip().splitlines()[-1:] or [""]
        return {"failed": f"failed: {how} {tail[0]}".strip()}
    return json.loads(out.strip().splitlines()[-1])


def fmt_s(s):
    if s >= 1:
        return f"{s:.2f} s"
    return f"{s * 1e3:.1f} ms" if s >= 1e-3 else f"{s * 1e6:.1f} us"


def fmt_mb(b):
    return f"{b / MB:,.1f} MB"


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else ""


def chain_rows(sizes, reps, cap_s, mem_cap, log):
    rows = []
    for mode, label in (("many", "add_object_many, all records"),
                        ("top", "add_object, last record only")):
        blocked = None
        for n in sizes:
            if blocked:
                rows.append(f"| {n:,} | {label} | skipped: {blocked} |  |  |  |  |")
                continue
            log(f"chain {mode} {n:,} ...")
            r = run_case(["chain", mode, n, reps], cap_s, mem_cap)
            problem = r.get("stopped") or r.get("failed")
            if problem:
                blocked = f"{n:,} was {problem.split(' (')[0]}"
                rows.append(f"| {n:,} | {label} | {problem} |  |  |  |  |")
                continue
            rows.append(f"| {n:,} | {label} | {fmt_s(r['add_s'])} | {fmt_mb(r['rss_bytes'])} | "
                        f"{r['rss_bytes'] / n:,.0f} B | {fmt_s(r['query_s'])} | "
                        f"{'yes' if r['ok'] else 'NO'} |")
    head = ["| records | added with | add time | RSS kept | per record | "
            "query prev.prev.prev.name | right answer |",
            "|---:|---|---:|---:|---:|---:|---|"]
    return head + rows


def org_rows(n_people, n_teams, reps, cap_s, mem_cap, log):
    results = {}
    for system in ("ours", "sqlite"):
        log(f"org chart {system} ...")
        results[system] = run_case(["org", system, n_people, n_teams, reps], cap_s, mem_cap)
    ours, lite = results["ours"], results["sqlite"]
    ref = lite if "build_s" in lite else ours
    boss, team = ref.get("boss", "x"), ref.get("team", "t")

    def cells(key, fmt):
        # A side that did not finish says why in its build cell, "-" below it.
        vals = [r[key] if key in r else None for r in (ours, lite)]
        shown = [fmt(v) if v is not None
                 else (r.get("stopped") or r.get("failed")) if key == "build_s" else "-"
                 for v, r in zip(vals, (ours, lite))]
        both = None not in vals
        return shown + [ratio(vals[1], vals[0]) if both else ""]

    def answers(key):
        n = len(ref.get(key + "_answer", []))
        return f"{n:,}"

    lines = ["| | results | Quillmere | sqlite3 :memory: | sqlite / Quillmere |",
             "|---|---:|---:|---:|---:|"]
    rows = [
        ("build (add_object_many / inserts + CREATE INDEX)", "", cells("build_s", fmt_s)),
        ("RSS kept by the index / the database", "", cells("rss_bytes", fmt_mb)),
        (f"query manager.manager.name == {boss!r}", answers("boss"), cells("boss_s", fmt_s)),
        (f"query team.name == {team!r}", answers("team"), cells("team_s", fmt_s)),
    ]
    for label, count, (a, b, c) in rows:
        lines.append(f"| {label} | {count} | {a} | {b} | {c} |")
    if "build_s" in ours and "build_s" in lite:
        same = all(ours[k + "_answer"] == lite[k + "_answer"] for k in ("boss", "team"))
        verdict = "yes" if same else "NO, they differ"
    else:
        verdict = "not checked (a side did not finish)"
    levels = ref.get("levels", "?")
    intro = (f"{n_people:,} people in {levels} levels (2 to 7 reports each), {n_teams:,} teams; "
             f"queries: median of {reps} after one untimed run, results collected as objects. "
             f"Same answers from both: {verdict}.")
    intro += " Ratios above 1: Quillmere is the faster or the smaller."
    return [intro, ""] + lines, verdict.startswith("NO")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes, to check that the script still runs; writes no file")
    parser.add_argument("--cap", type=float, default=None,
                        help="wall-clock seconds per case (default 60, 30 with --quick)")
    parser.add_argument("--mem-cap", type=int, default=8000, help="resident MB per case")
    parser.add_argument("--child", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return 0

    sizes = QUICK if args.quick else FULL
    cap_s = args.cap if args.cap is not None else (30 if args.quick else 60)
    mem_cap = args.mem_cap * MB

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    chain = chain_rows(sizes["chains"], sizes["reps"], cap_s, mem_cap, log)
    org, mismatch = org_rows(sizes["people"], sizes["teams"], sizes["reps"], cap_s, mem_cap, log)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S")
    text = "\n".join([
        f"Linked objects, {stamp}, {len(os.sched_getaffinity(0))} CPUs; every case in a fresh process, "
        f"stopped after {cap_s:g} s or {args.mem_cap:,} MB.",
        "",
        "Chains: record i holds record i-1 in `prev`. RSS kept: resident memory after the add "
        "minus before (the records exist before). Query: median of "
        f"{sizes['reps']} after one untimed run, reduced_query(...).collect().",
        "",
        *chain,
        "",
        "Org chart:",
        "",
        *org,
        "",
    ])
    print(text, end="")
    if not args.quick:
        OUT.parent.mkdir(exist_ok=True)
        OUT.write_text(text)
        log(f"written to {OUT}")
    return 1 if mismatch else 0


if __name__ == "__main__":
    sys.exit(main())
