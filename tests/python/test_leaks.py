"""Indexes keep their objects alive only while the index or a view of it
exists: once every index and view is dropped, the objects (nested children
and container elements included) are freed; narrowing frees what it drops;
the collector frees cycles that run through an index or a view."""

import gc
import sys
import weakref

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q
from reference import add_bulk, add_one_by_one


class Obj(Indexable):
    pass


def build(refs):
    """Objects of every value kind, each tracked by a weak reference."""
    def make(**kw):
        o = Obj(**kw)
        refs.append(weakref.ref(o))
        return o

    leaf = make(name="leaf", n=1)
    elem = make(name="elem", n=2)
    owner = make(name="owner", n=3, child=leaf, items=[elem, 5, "s"], tags=(leaf, elem), flag=True)
    loop = make(name="loop")
    loop.me = loop  # a cycle through its own value
    plain = [make(name=f"p{i}", n=i * 0.5, maybe=None) for i in range(10)]
    return [owner, loop, *plain]


def alive(refs):
    gc.collect()
    return [r() for r in refs if r() is not None]


@pytest.mark.parametrize("load", [add_one_by_one, add_bulk])
@pytest.mark.parametrize("keep", ["index", "view", "rebased", "union", "reduced_in_place"])
def test_objects_are_freed_after_the_index_and_its_views(load, keep):
    refs = []
    objs = build(refs)
    index = load(objs)
    holders = [index]
    if keep == "view":
        holders.append(index.reduced_query(Q.or_(Q.gt("n", 1), Q.eq("child.name", "leaf"))).reduced(flag=True))
    elif keep == "rebased":
        holders.append(index.reduced_query(Q.starts_with("name", "p")).rebase())
    elif keep == "union":
        holders.append(load(objs[:3]))
        holders[-1].union_with(index)
    elif keep == "reduced_in_place":
        index.reduce(name="owner")
    # Assignments re-index while held; queries leave results that are dropped at once.
    objs[0].n = 30
    objs[0].child = objs[2]
    assert index.reduced_query(Q.contains("name", "e")).collect() is not None
    del objs
    holders[0].collect()
    # Still held: the last holder keeps what it indexes alive.
    assert alive(refs)
    del index
    holders.clear()
    assert alive(refs) == []


# A large index frees its tables on several threads: the objects only it
# held are gone as soon as it is dropped, children and elements included,
# unless a view still holds it.
@pytest.mark.parametrize("view", [False, True])
def test_a_large_index_frees_its_objects_when_dropped(view):
    refs = []

    def objects():
        leaf = Obj(name="leaf")
        refs.append(weakref.ref(leaf))
        for i in range(70_000):
            o = Obj(n=i, f=i / 3, s=f"s{i % 100}", b=i % 2 == 0, child=leaf, items=[i % 7, "x", leaf])
            refs.append(weakref.ref(o))
            yield o

    index = Index()
    index.add_object_many(objects())
    held = index.reduced_query(Q.lt("n", 10)) if view else None
    del index
    if view:
        assert sum(r() is not None for r in refs) == len(refs)
        assert len(held.collect()) == 10
        del held
    assert not any(r() is not None for r in refs)


def test_assignment_after_the_index_is_gone_frees_old_values():
    refs = []
    index = Index()
    obj = Obj(v=Obj(name="old"))
    refs.append(weakref.ref(obj.v))
    index.add_object(obj)
    view = index.reduced(v=obj.v)
    del index, view
    gc.collect()
    obj.v = Obj(name="new")  # the object's membership list only holds dead indexes
    assert alive(refs) == []
    assert obj.v.name == "new"


class Opaque:
    """A value the index matches by identity only."""


@pytest.mark.parametrize("load", [add_one_by_one, add_bulk])
def test_narrowing_frees_the_values_and_children_of_dropped_objects(load):
    shared = Opaque()
    objs, dropped, kept = [], [], []
    for i in range(50):
        value, child, element, grandchild = Opaque(), Obj(n=i), Opaque(), Opaque()
        child.deeper = Obj(tag=grandchild)
        objs.append(Obj(keep=i % 10 == 0, value=value, child=child, items=[element, i, ""],
                        pair=(Obj(m=i), [element]), shared=shared, blank=""))
        refs = [weakref.ref(x) for x in (value, child, element, grandchild, objs[-1])]
        (kept if i % 10 == 0 else dropped).append(refs)
    index = load(objs)
    del objs, value, child, element, grandchild
    index.reduce(keep=True)
    # No collection: nothing here is cyclic, each release is by reference count.
    assert [r for refs in dropped for r in refs if r() is not None] == []
    assert all(r() is not None for refs in kept for r in refs)
    # What the kept objects hold is still indexed, values shared with dropped ones included.
    assert len(index.collect()) == 5
    assert sorted(o.child.n for o in index.get_by_attribute(shared=shared)) == [0, 10, 20, 30, 40]
    assert index.reduced_query(Q.eq("child.deeper.tag", kept[1][3]())).collect() == [kept[1][4]()]
    assert index.reduced_query(Q.eq("items", kept[2][2]())).collect() == [kept[2][4]()]
    assert len(index.reduced_query(Q.eq("blank", "")).collect()) == 5
    assert len(index.reduced_query(Q.eq("pair.m", 30)).collect()) == 1


# ------------------------------------------------------------ cycles through indexes and views


class Holder:
    """A plain object between an Indexable and an index."""

    def __init__(self, ref):
        self.ref = ref


def _member_holds_index(index, objs):
    objs[0].home = index


def _member_holds_view(index, objs):
    objs[0].home = index.reduced_query(Q.ge("n", 0))


def _member_holds_view_of_view(index, objs):
    objs[0].home = index.reduced_query(Q.ge("n", 0)).reduced(flag=True)


def _child_holds_index(index, objs):
    objs[0].child.home = index  # the child is only in the nested index


def _element_holds_index(index, objs):
    objs[0].items = [1, index, "s"]


def _plain_object_holds_view(index, objs):
    objs[1].holder = Holder(index.reduced(flag=True))


def _every_member_holds_index(index, objs):
    for o in objs:
        o.registry = index


def _rebased_index_alone(index, objs):
    # The rebased index shares the item handles of its source until that goes.
    rebased = index.reduced_query(Q.ge("n", 0)).rebase()
    objs[2].home = rebased


@pytest.mark.parametrize("close_cycle", [
    _member_holds_index, _member_holds_view, _member_holds_view_of_view, _child_holds_index,
    _element_holds_index, _plain_object_holds_view, _every_member_holds_index, _rebased_index_alone,
])
@pytest.mark.parametrize("load", [add_one_by_one, add_bulk])
def test_cycles_through_an_index_or_a_view_are_collected(load, close_cycle):
    sentinel = Opaque()
    base = sys.getrefcount(sentinel)
    refs = []
    objs = []
    for i in range(20):
        child = Obj(name=f"c{i}", tag=sentinel)
        objs.append(Obj(n=i, flag=i % 2 == 0, child=child, items=[i, sentinel], v=sentinel))
        refs += [weakref.ref(objs[-1]), weakref.ref(child)]
    index = load(objs)
    close_cycle(index, objs)
    del index, objs, child
    assert alive(refs) == []
    assert sys.getrefcount(sentinel) == base


@pytest.mark.parametrize("close_cycle", [_member_holds_index, _member_holds_view, _every_member_holds_index])
def test_collection_leaves_what_is_still_referenced_intact(close_cycle):
    # Cyclic garbage through an index whose members' values, children and
    # elements are also referenced from outside: the collector must see each
    # reference the index and its members share exactly once, or it takes
    # those outside objects for garbage too and clears them.
    outside_value, outside_child, outside_element = Holder("v"), Obj(name="kid", deep=Holder("d")), Holder("e")
    objs = [Obj(n=i, flag=True, v=outside_value, child=outside_child, items=[outside_element, i])
            for i in range(10)]
    # In the garbage index and in a live one.
    survivor = Obj(n=99, flag=True, v=outside_value, child=outside_child, items=[outside_element, 99])
    kept_index = Index()
    kept_index.add_object(survivor)
    index = Index()
    index.add_object_many(objs)
    index.add_object(survivor)
    close_cycle(index, objs)
    refs = [weakref.ref(o) for o in objs]
    del index, objs
    assert alive(refs) == []
    assert (outside_value.ref, outside_element.ref, outside_child.name, outside_child.deep.ref) == ("v", "e", "kid", "d")
    assert (survivor.n, survivor.v, survivor.child, survivor.items[0]) == (99, outside_value, outside_child, outside_element)
    assert kept_index.get_by_attribute(v=outside_value) == [survivor]
    assert kept_index.reduced_query(Q.eq("child.deep", outside_child.deep)).collect() == [survivor]
    assert kept_index.reduced_query(Q.eq("items", outside_element)).collect() == [survivor]
