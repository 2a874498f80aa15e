"""The comparative benchmark harness still runs end to end, on a small data set."""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PEERS = ("ducks", "littletable", "pandas")


def _missing_peers():
    return [p for p in PEERS if importlib.util.find_spec(p) is None]


@pytest.mark.skipif(bool(_missing_peers()), reason="benchmark peers not installed (make bench)")
def test_reduced_run_agrees_and_records_every_scenario(tmp_path):
    out = tmp_path / "r.json"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(ROOT)) if p)
    proc = subprocess.run(
        [sys.executable, "-m", "bench.compare", "--n", "20000", "--quick", "--no-plot",
         "--out", str(out)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    result = json.loads(out.read_text())
    assert result["mismatches"] == []
    assert {c["scenario"] for c in result["cases"]} == set(range(1, 11))
    systems = set(result["systems"])
    assert {"quillmere", "listcomp", "dex", "littletable", "pandas", "sqlite"} <= systems
    for case in result["cases"]:
        if case["scenario"] in (2, 3, 4, 5, 6, 7):
            # every query was answered by Quillmere and by at least one peer, same objects
            assert "quillmere" in case["median_s"] and len(case["median_s"]) >= 2, case["case"]
            assert all(v > 0 for v in case["median_s"].values()), case["case"]
    table = out.with_suffix(".md").read_text().splitlines()
    assert table[2].startswith("| scenario | case | results | Quillmere | ")
    assert len(table) == 4 + len(result["cases"])
    # The memory table: bytes per object of every system, each in a fresh process.
    memory = result["memory"]["bytes_per_object"]
    assert {"slots", "dataclass", "indexable", "quillmere", "pandas", "sqlite", "littletable", "index"} <= set(memory)
    assert all(memory[k] is not None for k in ("slots", "indexable", "quillmere", "sqlite"))
    memory_table = (tmp_path / "r_memory.md").read_text()
    assert "| Quillmere objects + Index |" in memory_table


def test_check_drops_a_system_that_returns_other_objects():
    sys.path.insert(0, str(ROOT))
    try:
        from bench.compare.context import Context
    finally:
        sys.path.remove(str(ROOT))

    class O:
        def __init__(self, i):
            self.id = i

    logged = []
    ctx = Context(cols=None, reps=1, quick=True, log=logged.append)
    same = [O(2), O(1)]
    fns = {"listcomp": lambda: [O(1), O(2)], "good": lambda: same,
           "short": lambda: [O(1)], "other": lambda: [O(1), O(3)]}
    kept, count = ctx.check("case", fns)
    assert set(kept) == {"listcomp", "good"} and count == 2
    assert len(ctx.mismatches) == 2 and all("MISMATCH" in m for m in logged)


def test_memory_script_reports_every_case(tmp_path):
    # docs/choosing.md and docs/limits.md quote its figures; a small run keeps it working.
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "memory_per_object.py"), "--n", "5000",
                           "--reps", "1", "--lengths", "100"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    for label in ("class with __slots__", "Indexable, no index", "Indexable + Index", "index alone", "L =     100"):
        assert label in proc.stdout, proc.stdout


def test_long_loop_script_reports_and_checks(tmp_path):
    # make deep-rss runs it over a million operations; a small run keeps it working.
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "long_loop_rss.py"), "--ops", "3000",
                           "--pool", "300", "--every", "300", "--check"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode in (0, 1), proc.stderr  # 1: a run this short need not level off
    assert "after malloc_trim" in proc.stdout and "rss after 300 ops" in proc.stdout, proc.stdout


def test_graph_script_runs_quick():
    # make bench runs it at full size; --quick uses tiny graphs, exits non-zero when the
    # two systems answer differently, and leaves bench/results alone.
    results = ROOT / "bench" / "results" / "latest_graph.md"
    before = results.read_bytes() if results.exists() else None
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "graph_bench.py"), "--quick"],
                          cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "| records | added with | add time |" in proc.stdout, proc.stdout
    assert "| query team.name == " in proc.stdout, proc.stdout
    assert (results.read_bytes() if results.exists() else None) == before
