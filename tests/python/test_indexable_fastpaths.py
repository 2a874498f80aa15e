"""The fast paths of Indexable reads and construction: the cache of attribute
names by object, the unlocked map read, the copied str results and the exact
built-in type checks of classification."""

import gc
import sys
import threading

import numpy as np
import pytest

from Quillmere import Indexable


def fresh(text):
    """A new str object with the given text (never the constant's object)."""
    return "".join(list(text))


def test_names_that_die_and_whose_addresses_come_back():
    # Every name is a new object released right after use: a cache keyed by
    # addresses without holding the names would hand a reused address the
    # number of the dead name.
    for i in range(3000):
        name = fresh(f"fp_dyn_{i}")
        o = Indexable(**{name: i})
        assert getattr(o, name) == i
        other = fresh(f"fp_dyn_{i + 1}")
        assert not hasattr(o, other)
        del name, other, o


def test_many_names_evicting_each_other():
    names = [fresh(f"fp_evict_{i}") for i in range(2000)]
    o = Indexable()
    for i, n in enumerate(names):
        setattr(o, n, i)
    for _ in range(2):
        for i, n in enumerate(names):
            assert getattr(o, n) == i
    # the same texts through other objects
    for i in range(0, 2000, 97):
        assert getattr(o, fresh(f"fp_evict_{i}")) == i


def test_name_absent_then_interned_by_assignment():
    name = fresh("fp_absent_then_set")
    o = Indexable()
    for _ in range(3):  # absent, cached as absent
        assert not hasattr(o, name)
    o2 = Indexable()
    setattr(o2, name, 7)  # interns the name
    assert getattr(o2, name) == 7
    assert not hasattr(o, name)
    setattr(o, name, 8)
    assert getattr(o, name) == 8


def test_name_absent_then_interned_by_construction():
    name = fresh("fp_absent_then_constructed")
    assert not hasattr(Indexable(), name)
    o = Indexable(**{name: "v"})
    assert getattr(o, name) == "v"


def test_name_absent_then_other_names_interned():
    name = fresh("fp_absent_stays_absent")
    o = Indexable()
    assert not hasattr(o, name)
    Indexable(**{fresh("fp_unrelated_new_name"): 1})  # the interner grows
    assert not hasattr(o, name)
    with pytest.raises(AttributeError) as info:
        getattr(o, name)
    assert info.value.args == (name,)


def test_str_subclass_names():
    class S(str):
        pass

    o = Indexable(fp_sub=3)
    assert getattr(o, S("fp_sub")) == 3
    assert not hasattr(o, S("fp_sub_missing"))
    o2 = Indexable(**{S("fp_sub_kw"): 4})
    assert o2.fp_sub_kw == 4


def test_names_and_class_attributes():
    class Sub(Indexable):
        kind = "class"

        def method(self):
            return "m"

    s = Sub(value=1)
    for _ in range(3):
        assert s.kind == "class" and s.method() == "m" and s.value == 1
    s2 = Sub(kind="stored")
    for _ in range(3):
        assert s2.kind == "stored"
        assert s.kind == "class"


def test_cached_names_are_kept_but_not_leaked_per_read():
    name = fresh("fp_refcount_name")
    o = Indexable(**{name: 1})
    getattr(o, name)
    before = sys.getrefcount(name)
    for _ in range(100):
        getattr(o, name)
        Indexable(**{name: 2})
    assert sys.getrefcount(name) == before


@pytest.mark.parametrize(
    "text", ["", "a", "\xe9", "\u0394", "\U0001f600", "ab", "h\xe9llo", "\u0394\u03b5\u03bb\u03c4\u03b1", "x\U0001f600y", "a" * 100]
)
def test_str_values_come_back_as_new_equal_strs(text):
    value = fresh(text) if len(text) > 1 else text
    o = Indexable(s=value)
    for _ in range(2):
        got = o.s
        assert got == text and type(got) is str
        if len(text) > 1:
            assert got is not value
            assert got is not o.s


def test_numpy_and_subclass_str_values():
    class S(str):
        pass

    o = Indexable(n=np.str_("numpy text"), s=S("sub text"))
    assert type(o.n) is str and o.n == "numpy text"
    assert type(o.s) is S and o.s == "sub text"  # Unknown: the object itself


def test_scalar_kinds_after_exact_type_checks():
    class I(int):
        pass

    o = Indexable(i=2**40, f=-0.0, b=False, t=True, big=I(5), n=np.int64(-3), nf=np.float64(0.5), nb=np.bool_(True))
    assert o.i == 2**40 and type(o.i) is int
    assert str(o.f) == "-0.0"
    assert o.b is False and o.t is True
    assert type(o.big) is I
    assert (o.n, type(o.n)) == (-3, int)
    assert (o.nf, type(o.nf)) == (0.5, float)
    assert o.nb is True


def test_reads_during_concurrent_assignments():
    o = Indexable(a=0, s="start")
    stop = threading.Event()
    errors = []

    def writer():
        i = 0
        while not stop.is_set():
            o.a = i
            o.s = f"value {i}"
            i += 1

    def reader():
        try:
            for _ in range(20000):
                assert isinstance(o.a, int)
                assert o.s.startswith(("value", "start"))
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    w = threading.Thread(target=writer)
    readers = [threading.Thread(target=reader) for _ in range(2)]
    w.start()
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    stop.set()
    w.join()
    assert not errors


def test_reads_of_values_kept_alive_by_the_map_only():
    o = Indexable(l=[1, 2], o=object())
    gc.collect()
    assert o.l == [1, 2]
    assert o.l is o.l
