"""Incremental updates: attribute assignment re-indexes objects in every
index that holds them, nested children follow their owners, and narrowing
(`reduce`) takes objects out for good."""

import gc
import os
import subprocess
import sys

import pytest

from Quillmere import FilteredIndex, Index, Indexable, PyQueryExpr as Q


def ids(objs):
    return sorted(map(id, objs))


def found(index, expr):
    return ids(index.reduced_query(expr).collect())


def indexed(*objs, into=None):
    index = into if into is not None else Index()
    for o in objs:
        index.add_object(o)
    return index


# ------------------------------------------------------------ assignment

def test_assignment_reindexes_in_every_index():
    obj, other = Indexable(a=1, s="old"), Indexable(a=1, s="old")
    first, second = indexed(obj, other), indexed(obj)
    obj.a = 2
    obj.s = "new"
    for index in (first, second):
        assert found(index, Q.eq("a", 2)) == ids([obj])
        assert found(index, Q.eq("a", 1)) == ids([other] if index is first else [])
        assert found(index, Q.gt("a", 1)) == ids([obj])
        assert found(index, Q.eq("s", "old")) == ids([other] if index is first else [])
        assert found(index, Q.starts_with("s", "ne")) == ids([obj])
        assert found(index, Q.contains("s", "ol")) == ids([other] if index is first else [])
    assert first.get_by_attribute(a=2) == [obj]
    assert second.collect() == [obj]


def test_new_names_grow_the_map_past_eight():
    obj = Indexable(**{f"k{i}": i for i in range(8)})
    index = indexed(obj, Indexable(k0=0))
    for i in range(8, 12):
        setattr(obj, f"k{i}", i)
    obj.k3 = "three"
    for i in range(12):
        expected = [] if i == 3 else ids([obj]) if i else ids(index.collect())
        assert found(index, Q.eq(f"k{i}", i)) == expected, i
    assert found(index, Q.eq("k3", "three")) == ids([obj])
    assert {f"k{i}" for i in range(12)} <= set(obj.__dir__())


MARKER = object()
CHILD = Indexable(name="child")
KINDS = [
    ("int", 7, Q.eq("v", 7)),
    ("float", 2.5, Q.eq("v", 2.5)),
    ("str", "text", Q.eq("v", "text")),
    ("empty str", "", Q.eq("v", "")),
    ("bool", True, Q.eq("v", True)),
    ("list", [11, "el"], Q.eq("v", "el")),
    ("tuple", (12,), Q.eq("v", 12)),
    ("set", {13}, Q.eq("v", 13)),
    ("object", CHILD, Q.eq("v.name", "child")),
    ("unknown", MARKER, Q.eq("v", MARKER)),
    ("None", None, Q.eq("v", None)),
]


def test_values_change_kind():
    # Every kind in turn (int -> float -> str -> ... -> None), twice around;
    # a bystander holds each value too, so removal must be exact.
    obj = Indexable(v=0)
    index = indexed(obj)
    bystanders = []
    for name, value, _ in KINDS:
        b = Indexable(v=value)
        bystanders.append(b)
        index.add_object(b)
    for _round in range(2):
        for current, (name, value, _) in enumerate(KINDS):
            obj.v = value
            for k, (other_name, _, query) in enumerate(KINDS):
                expected = [bystanders[k]] + ([obj] if k == current else [])
                assert found(index, query) == ids(expected), (name, other_name)
    assert found(index, Q.eq("v", 0)) == []


def test_equal_values_reassigned():
    tags, child = ["red", "blue"], Indexable(name="c")
    obj = Indexable(a=1, s="x", tags=tags, owner=child, n=None)
    other = Indexable(owner=child)
    index = indexed(obj, other)
    for _ in range(3):
        obj.a, obj.s, obj.tags, obj.owner, obj.n = 1, "x", tags, child, None
        obj.tags = list(tags)
        obj.owner = obj.owner
    assert found(index, Q.eq("a", 1)) == ids([obj])
    assert found(index, Q.eq("s", "x")) == ids([obj])
    assert found(index, Q.eq("tags", "blue")) == ids([obj])
    assert found(index, Q.eq("n", None)) == ids([obj])
    assert found(index, Q.eq("owner", child)) == ids([obj, other])
    assert found(index, Q.eq("owner.name", "c")) == ids([obj, other])
    child.name = "d"
    assert found(index, Q.eq("owner.name", "d")) == ids([obj, other])
    assert found(index, Q.eq("owner.name", "c")) == []


def test_shared_child_leaves_only_the_reassigned_owner():
    y, w = Indexable(name="y"), Indexable(name="w")
    x, z = Indexable(a=y), Indexable(a=y)
    index = indexed(x, z)
    x.a = w
    assert found(index, Q.eq("a.name", "y")) == ids([z])
    assert found(index, Q.eq("a.name", "w")) == ids([x])
    # The remaining owner still follows the child.
    y.name = "y2"
    assert found(index, Q.eq("a.name", "y2")) == ids([z])
    z.a = 5
    assert found(index, Q.eq("a.name", "y2")) == []
    assert found(index, Q.eq("a", y)) == []
    # The child, now owned by nobody here, is linked again on a new owner.
    x.a = y
    assert found(index, Q.eq("a.name", "y2")) == ids([x])


def test_child_relinked_after_narrowing_dropped_it():
    y, v = Indexable(name="y"), Indexable(name="v")
    x, z = Indexable(k="x", a=y), Indexable(k="z", a=v)
    index = indexed(x, z)
    index.reduce(k="z")
    assert found(index, Q.eq("a.name", "y")) == []
    z.a = y
    assert found(index, Q.eq("a.name", "y")) == ids([z])
    assert found(index, Q.eq("a.name", "v")) == []
    y.name = "y2"
    assert found(index, Q.eq("a.name", "y2")) == ids([z])
    assert index.collect() == [z]


def test_object_assigned_to_its_own_attribute_while_indexed():
    x = Indexable(name="x")
    index = indexed(x)
    x.a = x
    assert found(index, Q.eq("a", x)) == ids([x])
    x.a = x
    x.name = "x2"
    assert found(index, Q.eq("name", "x2")) == ids([x])
    x.a = 5
    assert found(index, Q.eq("a", x)) == []
    assert found(index, Q.eq("a", 5)) == ids([x])


def test_deletion_is_refused_and_changes_nothing():
    obj = Indexable(a=1)
    index = indexed(obj)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del obj.a
    assert obj.a == 1
    assert found(index, Q.eq("a", 1)) == ids([obj])


def test_assignment_after_the_only_index_is_gone():
    obj = Indexable(a=1)
    index = indexed(obj)
    del index
    gc.collect()
    obj.a = 2
    assert obj.a == 2
    again = indexed(obj)
    obj.a = 3
    assert found(again, Q.eq("a", 3)) == ids([obj])
    assert found(again, Q.eq("a", 2)) == []


# ------------------------------------------------------------ narrowing

@pytest.fixture
def zoo():
    objs = [
        Indexable(kind="a", size=1, tags=["red", "x"]),
        Indexable(kind="a", size=2, tags=("blue",)),
        Indexable(kind="b", size=1, tags={"red"}),
        Indexable(kind="b", size=3),
    ]
    return objs, indexed(*objs)


def test_reduce_narrows_in_steps(zoo):
    objs, index = zoo
    index.reduce()
    assert index.collect() == indexed(*objs).collect()
    index.reduce(kind="a")
    assert ids(index.collect()) == ids(objs[:2])
    index.reduce(kind="a", size=2)
    assert index.collect() == [objs[1]]
    index.reduce(kind="b")
    assert index.collect() == []
    assert found(index, Q.not_(Q.and_())) == []


def test_view_taken_before_reduce_keeps_its_length(zoo):
    objs, index = zoo
    view = index.reduced()
    assert isinstance(view, FilteredIndex)
    before = view.collect()
    index.reduce(kind="b")
    after = view.collect()
    assert len(after) == len(before) == 4
    kept = {id(o) for o in objs[2:]}
    placeholders = [o for o in after if id(o) not in kept]
    assert len(placeholders) == 2
    assert all(isinstance(o, Indexable) and o is placeholders[0] for o in placeholders)
    assert all(p not in objs for p in placeholders)


def test_narrowing_keeps_elements_and_paths_of_kept_objects():
    kid1, kid2 = Indexable(name="k1"), Indexable(name="k2")
    keep = Indexable(kind="keep", tags=["red", ["deep"]], kids=[kid1, kid2], pet=kid1)
    drop = Indexable(kind="drop", tags=["red"], kids=[kid1], pet=kid2)
    index = indexed(keep, drop)
    index.reduce(kind="keep")
    for expr in (
        Q.eq("tags", "red"),
        Q.eq("kids.name", "k1"),
        Q.eq("kids.name", "k2"),
        Q.eq("pet.name", "k1"),
        Q.starts_with("kids.name", "k"),
        Q.in_("tags", ["red", "nope"]),
    ):
        assert found(index, expr) == ids([keep]), repr(expr)
    assert found(index, Q.eq("pet.name", "k2")) == []
    # The kept elements still follow assignments.
    kid2.name = "k2b"
    assert found(index, Q.eq("kids.name", "k2b")) == ids([keep])
    keep.tags = ["green"]
    assert found(index, Q.eq("tags", "red")) == []
    assert found(index, Q.eq("tags", "green")) == ids([keep])


def test_assignment_to_a_dropped_object_never_shows_it():
    child = Indexable(name="c")
    kept, dropped = Indexable(k=1, v=1), Indexable(k=2, v=1)
    index = indexed(kept, dropped)
    index.reduce(k=1)
    for value in (1, 5, "s", ["s", 5], child, None, True, 2.5):
        dropped.v = value
        dropped.k = 1
        for expr in (
            Q.eq("v", value) if not isinstance(value, list) else Q.eq("v", "s"),
            Q.eq("k", 1),
            Q.ne("v", 1),
            Q.not_(Q.eq("v", 1)),
            Q.ge("v", 0),
            Q.bt("k", 0, 10),
            Q.starts_with("v", "s"),
            Q.contains("v", "s"),
            Q.in_("v", [1, 5, "s", None, True, 2.5, child]),
            Q.or_(Q.eq("v", value if not isinstance(value, list) else 5), Q.eq("k", 1)),
            Q.eq("v.name", "c"),
        ):
            assert id(dropped) not in found(index, expr), (value, repr(expr))
        assert dropped not in index.get_by_attribute(k=1)
        assert index.collect() == [kept]


@pytest.mark.parametrize("taken_by", ["new object", "element of another container"])
def test_narrowing_forgets_the_paths_of_dropped_elements(taken_by):
    # Narrowing frees the masked id of a dropped container element, and that
    # id is the next one handed out: whoever takes it must not inherit the
    # element's path to its child.
    gc.collect()  # no garbage of earlier tests freeing ids in between
    child = Indexable(s=0)
    other, owner, dropped = Indexable(k=1), Indexable(k=1), Indexable(k=2, o=[child])
    index = indexed(other, owner, dropped)
    index.reduce(k=1)
    if taken_by == "new object":
        taker = Indexable(k=1)
        index.add_object(taker)
    else:
        taker = other
        taker.o = [5]
    owner.o = child  # the child comes back into the nested index
    assert found(index, Q.eq("o.s", 0)) == ids([owner])
    assert id(taker) in found(index, Q.not_(Q.eq("o.s", 0)))


# ------------------------------------------------------------ after a merge

MERGE_SCRIPT = """
import sys
from Quillmere import Index, Indexable
source, merged = Index(), Index()
obj = Indexable(tags=[1, 2, 3])
source.add_object(obj)
if sys.argv[1] == "both":
    merged.add_object(obj)
merged.union_with(source)
obj.tags = 5
fresh = [Indexable(k=i) for i in range(8)]
index = Index()
for o in fresh:
    index.add_object(o)
print(len(index.collect()))
"""


@pytest.mark.parametrize("held_by", ["source", "both"])
def test_container_reassigned_after_a_merge_keeps_ids_unique(held_by):
    # In a child process: ids handed out twice would corrupt every later test.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-c", MERGE_SCRIPT, held_by], capture_output=True, text=True, timeout=30, env=env
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "8"


# Objects and children that left the source still have it in their membership
# lists; values assigned to them afterwards must not reach the source, or a
# merge takes them over where nothing ever removes them.


@pytest.mark.parametrize(
    "value, later, probe, now",
    [
        pytest.param(5, 6, Q.eq("v", 5), Q.eq("v", 6), id="number"),
        pytest.param("é", "b", Q.eq("v", "é"), Q.eq("v", "b"), id="string"),
        pytest.param([5, "é"], [6], Q.eq("v", "é"), Q.eq("v", 6), id="container"),
        pytest.param(None, True, Q.eq("v", None), Q.eq("v", True), id="object"),
    ],
)
def test_values_assigned_after_narrowing_do_not_travel_with_a_merge(value, later, probe, now):
    gone, stays = Indexable(k=1, v=0), Indexable(k=2, v=0)
    source = indexed(gone, stays)
    source.reduce(k=2)
    gone.v = value
    merged = Index()
    merged.union_with(source)
    gone.v = later  # merged does not hold it yet: nothing re-indexes it there
    merged.add_object(gone)
    assert found(merged, probe) == []
    assert found(merged, now) == ids([gone])
    assert found(source, now) == []


@pytest.mark.parametrize("leaves_by", ["owner reassigned", "owner narrowed away"])
def test_child_values_assigned_after_it_left_do_not_travel_with_a_merge(leaves_by):
    child = Indexable(o=1)
    owner, other = Indexable(k="x", o=child), Indexable(k="y", o=0)
    source = indexed(owner, other)
    if leaves_by == "owner reassigned":
        owner.o = 5
    else:
        source.reduce(k="y")
    child.o = 0  # the child is in no nested index of the source now
    merged = Index()
    merged.union_with(source)
    child.o = 9
    other.o = child  # links the child into both nested indexes again
    for index in (merged, source):
        assert found(index, Q.bt("o.o", 0, 0)) == []
        assert found(index, Q.or_(Q.eq("n", "é"), Q.bt("o.o", 0, 0))) == []
        assert found(index, Q.eq("o.o", 9)) == ids([other])
