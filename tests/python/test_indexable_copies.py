"""Copying, pickling and weakly referencing Indexable objects.

A copy (shallow, deep or through pickle) is a new object of the same class
with the same attributes, in no index; weak references behave as for any
Python object.
"""

import copy
import gc
import math
import pickle
import weakref

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q


class Sub(Indexable):
    """A subclass whose constructor takes a required argument."""

    def __init__(self, required, **kwargs):
        pass


def pickled(protocol):
    return lambda o: pickle.loads(pickle.dumps(o, protocol))


COPIERS = {"copy": copy.copy, "deepcopy": copy.deepcopy,
           **{f"pickle{p}": pickled(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)}}
SHALLOW = {"copy"}

VALUES = {
    "n": 7, "neg": -(2**63), "f": 2.5, "nan": math.nan, "s": "text", "empty": "", "long": "é" * 3_000,
    "t": True, "none": None, "list": [1, "a", 2.5], "tuple": (1, (2,)), "set": {1, 2}, "dict": {"k": [1]},
}


def attributes(o):
    return {name: getattr(o, name) for name in dir(o) if not name.startswith("_")}


def same_value(a, b):
    return a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("how", sorted(COPIERS))
@pytest.mark.parametrize("cls", [Indexable, Sub], ids=["Indexable", "subclass"])
def test_a_copy_has_the_attributes_and_is_in_no_index(how, cls):
    child = Indexable(name="kid", n=1)
    original = cls(0, **VALUES, child=child, kids=[child]) if cls is Sub else cls(**VALUES, child=child, kids=[child])
    index = Index()
    index.add_object(original)
    twin = COPIERS[how](original)
    assert type(twin) is cls and twin is not original
    got, want = attributes(twin), attributes(original)
    assert got.keys() == want.keys()
    for name in want:
        assert same_value(got[name], want[name]) or name in ("child", "kids"), name
        if how in SHALLOW:
            assert got[name] is want[name] or type(want[name]) in (int, float, str), name
    if how in SHALLOW:
        assert twin.child is child
    else:
        assert twin.child is not child and attributes(twin.child) == attributes(child)
        assert twin.kids[0] is twin.child  # shared within the copy, as in the original
    # In no index: the original's index neither lists nor follows it.
    assert index.collect() == [original] and index.get_by_attribute(n=7) == [original]
    twin.n = 8
    assert index.get_by_attribute(n=8) == [] and original.n == 7
    other = Index()
    other.add_object(twin)
    assert other.get_by_attribute(n=8) == [twin]
    assert other.reduced_query(Q.eq("child.name", "kid")).collect() == [twin]


@pytest.mark.parametrize("how", sorted(set(COPIERS) - SHALLOW))
def test_cycles_come_back_as_cycles(how):
    a, b = Indexable(name="a"), Indexable(name="b")
    a.peer, b.peer, a.me = b, a, a
    a.ring = [a, b]
    twin = COPIERS[how](a)
    assert twin.me is twin and twin.peer.peer is twin and twin.ring[0] is twin and twin.ring[1] is twin.peer
    assert twin.peer is not b and twin.peer.name == "b"


def test_setstate_takes_a_dict_and_reindexes():
    o = Indexable(n=1)
    index = Index()
    index.add_object(o)
    o.__setstate__({"n": 2, "s": "x"})
    assert index.get_by_attribute(n=2, s="x") == [o]
    with pytest.raises(TypeError, match="^state must be a dict, not 'list'$"):
        o.__setstate__([("n", 3)])
    assert o.n == 2


# ---------------------------------------------------------------- weak references


def test_weak_references_follow_the_object_life():
    o = Indexable(n=1)
    calls = []
    ref = weakref.ref(o, calls.append)
    proxy = weakref.proxy(o)
    assert ref() is o and proxy.n == 1 and weakref.getweakrefcount(o) == 2
    index = Index()
    index.add_object(o)
    del o
    gc.collect()
    assert ref() is not None  # the index keeps it alive
    index.remove_object(ref())
    gc.collect()
    assert ref() is None and calls == [ref]
    with pytest.raises(ReferenceError):
        proxy.n


def test_weak_value_cache_and_reused_objects():
    cache = weakref.WeakValueDictionary()
    for round_ in range(3):
        objs = [Indexable(i=i) for i in range(600)]  # beyond the free list's size
        for o in objs:
            cache[(round_, o.i)] = o
        assert len(cache) == 600
        del objs, o
        gc.collect()
        assert len(cache) == 0
    fresh = Indexable(i=1)  # perhaps a reused object: it starts with no weak references
    assert weakref.getweakrefcount(fresh) == 0


def test_weak_references_to_objects_in_cycles():
    a = Sub(0, n=1)
    a.me = a
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None
