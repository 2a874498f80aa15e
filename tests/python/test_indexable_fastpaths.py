"""The fast paths of Indexable reads and construction: the cache of attribute
names by object, the unlocked map read, the stored objects returned for exact
int, float and str values, and the exact built-in type checks of classification."""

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
def test_str_values_come_back_as_the_stored_str(text):
    value = fresh(text) if len(text) > 1 else text
    o = Indexable(s=value)
    for _ in range(2):
        got = o.s
        assert got == text and type(got) is str
        assert got is value


@pytest.mark.parametrize("value", [0, -5, 2**62, 2**63 - 1, -(2**63), 0.5, -0.0, float("inf"), 1e300, True, False])
def test_exact_scalars_come_back_as_the_stored_object(value):
    # A read may return the stored object itself for an exact int, float,
    # str or bool: the same object, before and after an assignment of it.
    if isinstance(value, int) and not isinstance(value, bool):
        value = int(str(value))  # a new object, not a cached small int
    elif isinstance(value, float):
        value = float(repr(value))
    o = Indexable(v=value)
    assert o.v is value and o.v is o.v
    o.w = value
    assert o.w is value
    nan = float("nan")
    o.v = nan
    assert o.v is nan  # equal to nothing, yet the same object


def test_other_kinds_still_come_back_as_today():
    class I(int):
        pass

    class F(float):
        pass

    class S(str):
        pass

    sub_i, sub_f, sub_s = I(7), F(1.5), S("sub")
    n64, f64 = np.int64(2**40), np.float64(0.25)
    o = Indexable(i=sub_i, f=sub_f, s=sub_s, n=n64, nf=f64, t=(1, 2), l=[1])
    # subclasses: the object itself, as any other value
    assert o.i is sub_i and o.f is sub_f and o.s is sub_s
    assert type(o.i) is I and type(o.f) is F and type(o.s) is S
    # numpy scalars: a new built-in equal value, never the numpy object
    assert type(o.n) is int and o.n == 2**40 and o.n is not n64
    assert type(o.nf) is float and o.nf == 0.25 and o.nf is not f64
    assert o.t == (1, 2) and o.l == [1]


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
