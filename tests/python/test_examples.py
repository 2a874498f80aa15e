"""Every program in examples/ runs to completion (each checks its own answers), and so do the
Python blocks of the documentation, page by page."""
from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import pytest

import Quillmere

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
DOC_PAGES = [page for page in ["README.md"] + sorted(f"docs/{p.name}" for p in (ROOT / "docs").glob("*.md"))
             if "```python" in (ROOT / page).read_text()]


def run_python(args, cwd, script=None):
    # A fresh interpreter, from an empty folder, against the module this session imported.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(Quillmere.__file__).parent), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, *args], input=script, capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=120)


@pytest.mark.parametrize("args", [
    ["catalog.py"],
    ["events.py"],
    ["org_graph.py"],
    ["demo.py", "--n", "2000"],
], ids=lambda a: a[0])
def test_example_runs(args, tmp_path):
    proc = run_python([str(EXAMPLES / args[0]), *args[1:]], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip()


@pytest.mark.parametrize("page", DOC_PAGES)
def test_documentation_code_runs(page, tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```", (ROOT / page).read_text(), flags=re.S | re.M)
    proc = run_python(["-"], tmp_path, script="\n".join(blocks))
    assert proc.returncode == 0, proc.stderr
