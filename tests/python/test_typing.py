"""The type stubs against the real module: same names, same signatures, and mypy --strict
accepts the examples and a typed snippet while rejecting misuse."""
from __future__ import annotations

import ast
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import Quillmere

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "Quillmere.pyi"
EXAMPLES = [ROOT / "examples" / name for name in ("catalog.py", "events.py", "org_graph.py", "demo.py", "entities.py")]

# Declared in the stub for the type checker although the class spells them differently at
# run time (attribute reads go through __getattribute__).
STUB_ONLY = {("Indexable", "__getattr__")}


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text())


def params_of(fn: ast.FunctionDef) -> list[tuple[str, inspect._ParameterKind]]:
    a = fn.args
    out = [(p.arg, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    out += [(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    if a.vararg:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    out += [(p.arg, inspect.Parameter.KEYWORD_ONLY) for p in a.kwonlyargs]
    if a.kwarg:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    return out


def runtime_params(obj: object, drop_first: bool) -> list[tuple[str, inspect._ParameterKind]]:
    params = [(p.name, p.kind) for p in inspect.signature(obj).parameters.values()]  # type: ignore[arg-type]
    return params[1:] if drop_first else params


def is_static(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


def test_stub_lists_what_the_module_exports():
    tree = stub_tree()
    all_node = next(n for n in tree.body if isinstance(n, ast.Assign)
                    and any(isinstance(t, ast.Name) and t.id == "__all__" for t in n.targets))
    assert ast.literal_eval(all_node.value) == Quillmere.__all__
    defined = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert defined == set(Quillmere.__all__)


def test_every_stub_entry_has_a_one_line_docstring():
    for node in ast.walk(stub_tree()):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            doc = ast.get_docstring(node)
            assert doc and "\n" not in doc, node.name


def test_free_function_signatures():
    for fn in (n for n in stub_tree().body if isinstance(n, ast.FunctionDef)):
        assert params_of(fn) == runtime_params(getattr(Quillmere, fn.name), drop_first=False), fn.name


@pytest.mark.parametrize("cls_name", ["Index", "Indexable", "FilteredIndex", "PyQueryExpr"])
def test_class_methods_match_the_runtime(cls_name):
    cls_node = next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == cls_name)
    runtime_cls = getattr(Quillmere, cls_name)
    stub_methods = {f.name: f for f in cls_node.body if isinstance(f, ast.FunctionDef)}
    runtime_public = {name for name, v in vars(runtime_cls).items() if not name.startswith("_") and callable(v)
                      or isinstance(v, staticmethod)}
    assert {n for n in stub_methods if not n.startswith("_")} == runtime_public

    for name, fn in stub_methods.items():
        if (cls_name, name) in STUB_ONLY:
            continue
        runtime = inspect.getattr_static(runtime_cls, name)
        assert name in vars(runtime_cls), f"{cls_name}.{name} is not defined by the class"
        assert is_static(fn) == isinstance(runtime, staticmethod), name
        if name.startswith("__") and name != "__new__":
            continue  # slot wrappers: the name is what matters
        if name == "__new__":
            if runtime_cls.__text_signature__ is None:  # Index(): no arguments at all
                assert [p for p, _ in params_of(fn)] == ["cls"]
                with pytest.raises(TypeError):
                    runtime_cls(1)
                continue
            expected = [(p.name, p.kind) for p in inspect.signature(runtime_cls).parameters.values()]
            assert params_of(fn)[1:] == expected, name
            continue
        assert params_of(fn)[0 if is_static(fn) else 1:] == runtime_params(
            getattr(runtime_cls, name), drop_first=not is_static(fn)), f"{cls_name}.{name}"


SNIPPET = '''
from __future__ import annotations

import numpy as np
from typing_extensions import assert_type

from Quillmere import FilteredIndex, Index, Indexable, PyQueryExpr as Q, sum_as_string

team = Indexable(name="core")
people: list[Indexable] = [Indexable(name="ann", age=31, tags=["a"], team=team), Indexable(name="bo", age=25)]
index = Index()
index.add_object_many(people)
index.add_object(Indexable(name="cy", age=np.int64(40), score=np.float64(1.5)))
people[1].age = 26

query = Q.and_(Q.bt("age", 20, np.int64(35)), Q.or_(Q.eq("tags", "a"), Q.not_(Q.starts_with("name", "c"))),
               Q.in_("name", ("ann", "bo")), Q.ne("team.name", "x"), Q.le("score", 2.0))
view = index.reduced_query(query)
assert_type(view, FilteredIndex)
assert_type(view.reduced(name="ann").collect(), list[Indexable])
assert_type(index.get_by_attribute(**{"team.name": "core"}), list[Indexable])
rebased: Index = view.rebase()
rebased.union_with(index)
index.reduce(name="ann")
assert_type(sum_as_string(2, 3), str)
assert_type(repr(query), str)
name: str = people[0].name  # attributes read as Any

def misuse() -> None:
    index.add_object(5)  # type: ignore[arg-type]
    index.add_object_many([1])  # type: ignore[list-item]
    index.reduced_query("age > 3")  # type: ignore[arg-type]
    index.union_with(view)  # type: ignore[arg-type]
    Q.gt("age", "30")  # type: ignore[arg-type]
    Q.bt("age", 1, None)  # type: ignore[arg-type]
    Q.starts_with("name", 1)  # type: ignore[arg-type]
    Q.and_(Q.eq("a", 1), True)  # type: ignore[arg-type]
    Q.not_(1)  # type: ignore[arg-type]
    Q.eq(1, 2)  # type: ignore[arg-type]
    Index(1)  # type: ignore[call-arg]
    index.get_by_attribute(1)  # type: ignore[call-arg]
'''


def run_mypy(tmp_path, *files):
    mypy = pytest.importorskip("mypy")
    del mypy
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / ".mypy_cache"), *map(str, files)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    return proc.returncode, proc.stdout + proc.stderr


def test_mypy_strict_accepts_examples_and_snippet_and_rejects_misuse(tmp_path):
    snippet = tmp_path / "snippet.py"
    snippet.write_text(textwrap.dedent(SNIPPET))
    rc, out = run_mypy(tmp_path, snippet, *EXAMPLES)
    assert rc == 0, out
    # The snippet's positive half is real code: it runs against the module.
    exec(compile(snippet.read_text(), str(snippet), "exec"), {"__name__": "snippet"})


def test_mypy_sees_a_stub_that_drifted(tmp_path):
    # Guards the guard: the same snippet fails against a stub whose signature is wrong.
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "Quillmere.pyi").write_text(
        STUB.read_text().replace("def gt(attr: str, value: Number)", "def gt(attr: str, value: object)"))
    snippet = tmp_path / "snippet.py"
    snippet.write_text(textwrap.dedent(SNIPPET))
    env = dict(os.environ, MYPYPATH=str(stubs))
    pytest.importorskip("mypy")
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / ".c"), str(snippet)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert proc.returncode == 1 and 'Unused "type: ignore"' in proc.stdout, proc.stdout
