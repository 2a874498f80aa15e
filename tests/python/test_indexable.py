import gc
import sys
import weakref

import numpy as np
import pytest

from Quillmere import Indexable


def test_values_round_trip():
    lst, tup, none, obj = [1], (2,), None, object()
    o = Indexable(1, 2, a=3, a2=2.5, s="x", b=True, f=False, l=lst, t=tup, n=none, o=obj)
    assert (o.a, o.a2, o.s, o.b, o.f) == (3, 2.5, "x", True, False)
    assert type(o.a) is int and type(o.a2) is float and type(o.s) is str
    assert o.l is lst and o.t is tup and o.n is None and o.o is obj


def test_numpy_scalars_come_back_as_builtins():
    o = Indexable(i=np.int64(3), f=np.float64(2.5), s=np.str_("s"), b=np.bool_(True))
    assert (type(o.i), type(o.f), type(o.s)) == (int, float, str)
    assert (o.i, o.f, o.s, o.b) == (3, 2.5, "s", True)


def test_repr_and_dir_order():
    assert repr(Indexable()) == "<Indexable with 0 attributes>"
    o = Indexable(x=1, b=2, a=3)
    assert repr(o) == "<Indexable with 3 attributes>"
    names = o.__dir__()
    assert names[:3] == ["x", "b", "a"]
    assert "__class__" in names[3:]
    assert "x" in dir(o)


def test_stored_attributes_shadow_class_attributes():
    assert Indexable(__class__=5).__class__ == 5
    assert Indexable(__dir__=1).__dir__ == 1


def test_missing_attribute():
    o = Indexable(a=1)
    assert not hasattr(o, "missing")
    with pytest.raises(AttributeError) as info:
        o.missing
    assert info.value.args == ("missing",)


def test_deletion_is_refused():
    o = Indexable(a=1)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del o.a
    assert o.a == 1


def test_assignment_stores_and_grows_past_eight():
    o = Indexable(**{f"k{i}": i for i in range(8)})
    o.k3 = "three"
    assert o.__dir__()[:8] == [f"k{i}" for i in range(8)]
    o.k8 = 8
    assert repr(o) == "<Indexable with 9 attributes>"
    assert [getattr(o, f"k{i}") for i in range(9)] == [0, 1, 2, "three", 4, 5, 6, 7, 8]


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"a": 2**63}, OverflowError),
        ({"a": -(2**63) - 1}, OverflowError),
        ({"a": "\ud800"}, UnicodeEncodeError),
        ({"\ud800": 1}, UnicodeEncodeError),
    ],
)
def test_unrepresentable_values_raise(kwargs, exc):
    with pytest.raises(exc) as info:
        Indexable(**kwargs)
    if exc is OverflowError:
        assert str(kwargs["a"]) in str(info.value)
    o = Indexable(a=1)
    with pytest.raises(exc):
        setattr(o, *next(iter(kwargs.items())))
    assert o.a == 1


def test_extreme_ints_and_unhashables_are_accepted():
    o = Indexable(lo=-(2**63), hi=2**63 - 1, d={"k": []}, u=type("U", (), {"__hash__": None})())
    assert (o.lo, o.hi) == (-(2**63), 2**63 - 1)


def test_subclasses():
    class Sub(Indexable):
        def method(self):
            return self.a * 2

        @property
        def prop(self):
            return "p"

    s = Sub(a=21)
    assert s.method() == 42 and s.prop == "p"
    assert isinstance(s, Indexable)
    assert Indexable.__module__ == "builtins" and Indexable.__qualname__ == "Indexable"
    assert Indexable.__doc__ is None
    assert Indexable.__text_signature__ == "(*_args, **kwargs)"
    assert Indexable.__dir__.__text_signature__ == "($self)"


@pytest.mark.parametrize("shape", ["self", "pair", "subclass"])
def test_unreferenced_cycles_are_collected(shape):
    class Sub(Indexable):
        pass

    sentinel = object()
    base = sys.getrefcount(sentinel)
    x = (Sub if shape == "subclass" else Indexable)(s=sentinel)
    if shape == "pair":
        y = Indexable(b=x)
        x.a = y
        del y
    else:
        x.a = x
    ref = weakref.ref(x) if shape == "subclass" else None
    del x
    gc.collect()
    # The maps were freed, not just detached: the sentinel's reference is gone.
    assert sys.getrefcount(sentinel) == base
    assert ref is None or ref() is None


def test_free_list_reuse_keeps_objects_sound():
    objs = [Indexable(i=i) for i in range(2000)]
    del objs
    again = [Indexable(i=i, s=str(i)) for i in range(2000)]
    assert all(o.i == i and o.s == str(i) for i, o in enumerate(again))
    gc.collect()


def test_cycles_through_container_elements_are_collected():
    class Sub(Indexable):
        pass

    sentinel = object()
    base = sys.getrefcount(sentinel)
    x = Sub(s=sentinel)
    x.tags = [1, (x, "a"), {2}]
    ref = weakref.ref(x)
    del x
    gc.collect()
    assert ref() is None
    assert sys.getrefcount(sentinel) == base


def test_self_containing_and_deeply_nested_containers():
    loop = []
    loop.append(loop)
    deep = current = []
    for _ in range(1000):
        current.append([])
        current = current[0]
    o = Indexable(loop=loop, deep=deep)
    assert o.loop is loop and o.deep is deep


def test_container_elements_are_read_when_the_value_is_stored():
    from Quillmere import Index, PyQueryExpr as Q

    tags = ["red"]
    o = Indexable(tags=tags)
    tags.append("blue")  # after the value was stored
    index = Index()
    index.add_object(o)
    assert index.reduced_query(Q.eq("tags", "red")).collect() == [o]
    assert index.reduced_query(Q.eq("tags", "blue")).collect() == []
    o.tags = tags  # storing it again reads it again
    assert index.reduced_query(Q.eq("tags", "blue")).collect() == [o]
