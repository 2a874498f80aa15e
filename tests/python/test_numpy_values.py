"""numpy scalars are indexed as the built-in kinds they stand for, and the module works in a
process where numpy cannot be imported."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q

np = pytest.importorskip("numpy")


@pytest.fixture
def mixed():
    """One object stored with numpy scalars, one with the equal built-in values."""
    numpy_obj = Indexable(i=np.int64(7), f=np.float64(2.5), s=np.str_("granite"), b=np.bool_(True))
    plain_obj = Indexable(i=7, f=2.5, s="granite", b=True)
    other = Indexable(i=8, f=-1.0, s="slate", b=False)
    index = Index()
    index.add_object_many([numpy_obj, plain_obj, other])
    return index, {numpy_obj, plain_obj}


@pytest.mark.parametrize("query", [
    Q.eq("i", 7), Q.eq("i", np.int64(7)), Q.eq("i", 7.0), Q.bt("i", np.int64(6), np.float64(7.5)),
    Q.lt("i", np.int64(8)), Q.in_("i", np.array([7, 100], dtype=np.int64)),
    Q.eq("f", 2.5), Q.eq("f", np.float64(2.5)), Q.gt("f", np.float64(0.0)),
    Q.eq("s", "granite"), Q.eq("s", np.str_("granite")), Q.starts_with("s", np.str_("gran")),
    Q.contains("s", "ani"), Q.ends_with("s", "ite"),
    Q.eq("b", True), Q.eq("b", np.bool_(True)), Q.not_(Q.eq("b", np.bool_(False))),
], ids=repr)
def test_numpy_and_builtin_values_meet_in_one_key_space(mixed, query):
    index, expected = mixed
    assert set(index.reduced_query(query).collect()) == expected


def test_keyword_queries_with_numpy_operands(mixed):
    index, expected = mixed
    assert set(index.get_by_attribute(i=np.int64(7), s=np.str_("granite"), b=np.bool_(True))) == expected


@pytest.mark.parametrize("attr, value", [("i", np.int32(7)), ("f", np.float32(2.5))], ids=["int32", "float32"])
def test_other_numpy_scalar_types_are_opaque_objects(mixed, attr, value):
    # Only int64, float64, str_ and bool are read as numbers, strings and booleans; other
    # scalars are kept as objects and compared by identity.
    index, _ = mixed
    assert index.reduced_query(Q.eq(attr, value)).collect() == []
    o = Indexable(v=value)
    index.add_object(o)
    assert index.reduced_query(Q.eq("v", value)).collect() == [o]
    assert index.reduced_query(Q.gt("v", 0)).collect() == []


def test_module_works_without_numpy():
    # A fresh interpreter in which `import numpy` fails, before the first value is classified.
    code = textwrap.dedent("""
        import sys
        class BlockNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("numpy is blocked")
        sys.meta_path.insert(0, BlockNumpy())
        sys.modules.pop("numpy", None)

        from Quillmere import Index, Indexable, PyQueryExpr as Q
        objs = [Indexable(i=n, f=n / 2, s=f"s{n}", b=n % 2 == 0, t=[n, n + 1]) for n in range(50)]
        index = Index()
        index.add_object_many(objs)
        assert index.reduced_query(Q.bt("i", 10, 12)).collect() == objs[10:13]
        assert index.reduced_query(Q.gt("f", 24.0)).collect() == objs[49:]
        assert index.reduced_query(Q.starts_with("s", "s4")).collect() == [objs[4]] + objs[40:50]
        assert len(index.get_by_attribute(b=True)) == 25
        assert index.reduced_query(Q.eq("t", 50)).collect() == [objs[49]]
        assert "numpy" not in sys.modules
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_interrupted_numpy_import_is_retried():
    # An interrupt while the first classification imports numpy reaches the caller, and the
    # next classification imports numpy again rather than going on without its types.
    code = textwrap.dedent("""
        import sys
        class InterruptNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise KeyboardInterrupt
        sys.meta_path.insert(0, InterruptNumpy())
        sys.modules.pop("numpy", None)

        from Quillmere import Index, Indexable
        try:
            Indexable(i=1)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("the interrupt was swallowed")
        sys.meta_path.pop(0)
        import numpy as np
        obj = Indexable(i=np.int64(7))
        index = Index()
        index.add_object(obj)
        assert index.get_by_attribute(i=7) == [obj] and type(obj.i) is int
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
