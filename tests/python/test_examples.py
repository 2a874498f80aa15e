"""Every program in examples/ runs to completion (each checks its own answers), and so do the
Python blocks of the documentation, page by page. In those blocks, a one-line `print(...)` with
a comment on the same line states its output: `print(names(hits))  # ['alice']` must print
exactly `['alice']`."""
from __future__ import annotations

import json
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
    ["entities.py", "--n", "5000"],
    ["demo.py", "--n", "2000"],
], ids=lambda a: a[0])
def test_example_runs(args, tmp_path):
    proc = run_python([str(EXAMPLES / args[0]), *args[1:]], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip()


# Runs a page's code (from stdin) with `print` recording what each line printed, then checks
# every one-line print call that carries a comment against that comment.
CHECKED_RUN = r"""
import ast, io, json, sys, tokenize, types

source = sys.stdin.read()
comments = {tok.start[0]: tok.string[1:].strip()
            for tok in tokenize.generate_tokens(io.StringIO(source).readline) if tok.type == tokenize.COMMENT}
expected = {node.lineno: comments[node.lineno] for node in ast.walk(ast.parse(source))
            if isinstance(node, ast.Expr) and isinstance(node.value, ast.Call)
            and isinstance(node.value.func, ast.Name) and node.value.func.id == "print"
            and node.lineno == node.end_lineno and node.lineno in comments}
printed = {}

def recording_print(*args, sep=" ", end="\n", file=None, flush=False):
    if file is not None:
        return print(*args, sep=sep, end=end, file=file, flush=flush)
    printed.setdefault(sys._getframe(1).f_lineno, []).append(sep.join(map(str, args)))

page = types.ModuleType("__main__")  # a real module, so that @dataclass finds its globals
page.print = recording_print
sys.modules["__main__"] = page
exec(compile(source, "<page>", "exec"), page.__dict__)
got = {line: "\n".join(printed.get(line, ["<not printed>"])) for line in expected}
json.dump({"expected": expected, "got": got}, sys.__stdout__)
"""


@pytest.mark.parametrize("page", DOC_PAGES)
def test_documentation_code_runs_and_prints_what_it_says(page, tmp_path):
    text = (ROOT / page).read_text()
    blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)
    proc = run_python(["-c", CHECKED_RUN], tmp_path, script="\n".join(blocks))
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    mismatches = {line: (want, result["got"][line]) for line, want in result["expected"].items()
                  if result["got"][line] != want}
    assert not mismatches, mismatches
    # A page that prints states what: the check above found something to compare.
    assert result["expected"] or "print(" not in "".join(blocks)
