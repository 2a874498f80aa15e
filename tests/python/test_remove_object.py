"""Index.remove_object and Index.reduce_query against plain Python.

After each removal every query of a table gives what a brute-force filter
over the remaining members gives, the object's values, container elements
and nested links are gone from the index, assignments to it no longer reach
the index, and it can be added again.
"""

import gc
import sys

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q
from reference import ref, same, to_query

QUERIES = [
    ("eq", "n", 1),
    ("gt", "n", 0),
    ("not", ("lt", "n", 2)),
    ("eq", "s", "ab"),
    ("sw", "s", "a"),
    ("eq", "s", ""),
    ("eq", "b", True),
    ("eq", "tags", 2),
    ("in", "tags", ["x", 9]),
    ("eq", "o.n", 7),
    ("gt", "o.n", 0),
    ("eq", "o.o.s", "deep"),
    ("eq", "k.n", 7),
    ("ne", "n", 1),
    ("and", []),
]


def build():
    leaf = Indexable(n=7, s="deep")
    mid = Indexable(n=7, o=leaf, s="mid")
    objs = [
        Indexable(n=1, s="ab", b=True, tags=[1, 2, "x"], o=mid),
        Indexable(n=2, s="", b=False, tags=(9,), k=[mid, leaf]),
        Indexable(n=1, s="abc", o=leaf, u=object()),
        Indexable(n=-1.5, s="b", tags={2, 3}, o=mid, k=[leaf]),
        Indexable(s="ab", b=True),
        mid,
    ]
    index = Index()
    index.add_object_many(objs)
    return index, objs


def check_all(index, members):
    assert same(index.collect(), members) and index.count() == len(members)
    for node in QUERIES:
        assert same(index.reduced_query(to_query(node)).collect(), [o for o in members if ref(node, o)]), node


@pytest.mark.parametrize("order", [[0], [5], [0, 1, 2, 3, 4, 5], [5, 3, 1], [2, 0, 4]])
def test_removal_leaves_what_python_would_keep(order):
    index, objs = build()
    members = list(objs)
    for k in order:
        index.remove_object(objs[k])
        members.remove(objs[k])
        check_all(index, members)
        # Assignments to the removed object no longer reach this index.
        objs[k].n = 1
        objs[k].tags = [2]
        check_all(index, members)
    for k in reversed(order):
        index.add_object(objs[k])
        members.append(objs[k])
        check_all(index, members)
        objs[k].n = 2
        check_all(index, members)


def test_missing_and_wrong_arguments():
    index, objs = build()
    stranger = Indexable(n=1)
    with pytest.raises(KeyError) as info:
        index.remove_object(stranger)
    assert info.value.args == (stranger,)
    index.remove_object(objs[0])
    with pytest.raises(KeyError):
        index.remove_object(objs[0])
    # A child known only through a nested link is not a member of the index.
    leaf = objs[2].o
    with pytest.raises(KeyError):
        index.remove_object(leaf)
    for bad, name in [(5, "int"), (None, "NoneType"), (index, "Index"), (index.reduced(), "FilteredIndex")]:
        with pytest.raises(TypeError) as info:
            index.remove_object(bad)
        assert str(info.value) == f"argument 'obj': '{name}' object cannot be converted to 'Indexable'"
    for call, message in [
        (lambda: index.remove_object(), "Index.remove_object() missing 1 required positional argument: 'obj'"),
        (lambda: index.remove_object(objs[1], objs[2]), "Index.remove_object() takes 1 positional argument but 2 were given"),
        (lambda: index.remove_object(py_ref=objs[1]), "Index.remove_object() got an unexpected keyword argument 'py_ref'"),
        (lambda: index.reduce_query(), "Index.reduce_query() missing 1 required positional argument: 'query'"),
        (lambda: index.reduce_query(n=1), "Index.reduce_query() got an unexpected keyword argument 'n'"),
        (lambda: index.reduce_query({"n": 1}), "argument 'query': 'dict' object cannot be converted to 'PyQueryExpr'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    check_all(index, objs[1:])


def test_the_index_lets_go_of_the_object_and_other_indexes_keep_it():
    index, other = Index(), Index()
    payload = object()
    payload_refs = sys.getrefcount(payload)
    obj = Indexable(n=1, payload=payload)
    index.add_object(obj)
    other.add_object(obj)
    index.add_object(obj)  # added twice: one removal takes it out
    ref_count = sys.getrefcount(obj)
    index.remove_object(obj)
    assert sys.getrefcount(obj) == ref_count - 1
    assert index.collect() == [] and other.collect() == [obj]
    obj.n = 2
    assert other.get_by_attribute(n=2) == [obj] and index.get_by_attribute(n=2) == []
    other.remove_object(obj)
    del obj
    gc.collect()
    assert sys.getrefcount(payload) == payload_refs


def test_views_taken_before_show_the_placeholder_never_a_newcomer():
    objs = [Indexable(n=i) for i in range(20)]
    index = Index()
    index.add_object_many(objs)
    view = index.reduced_query(Q.lt("n", 10))
    removed = objs[3]
    index.remove_object(removed)
    shown = view.collect()
    assert len(shown) == view.count() == 10
    assert removed not in shown and sum(o not in objs for o in shown) == 1
    # The narrowed view no longer finds the removed object by its values.
    assert same(view.reduced_query(Q.eq("n", 3)).collect(), [])
    del objs[3], removed, shown
    gc.collect()
    newcomers = [Indexable(n=3) for _ in range(40)]
    index.add_object_many(newcomers)
    assert not any(o in newcomers for o in view.collect())
    assert not any(o in newcomers for o in view.reduced_query(Q.eq("n", 3)).collect())


def test_removing_the_top_of_a_chain_a_thousand_deep():
    chain = [Indexable(v="leaf")]
    for i in range(1000):
        chain.append(Indexable(c=chain[-1], v=i))
    top, path = chain[-1], ".".join(["c"] * 1000) + ".v"
    index = Index()
    index.add_object(top)
    index.add_object(chain[500])
    index.remove_object(top)
    assert index.collect() == [chain[500]]
    assert index.reduced_query(Q.eq(path, "leaf")).collect() == []
    assert index.reduced_query(Q.eq(".".join(["c"] * 500) + ".v", "leaf")).collect() == [chain[500]]
    chain[0].v = "moved"
    index.add_object(top)
    assert index.reduced_query(Q.eq(path, "moved")).collect() == [top]


@pytest.mark.parametrize("node", QUERIES + [("or", [("eq", "n", 1), ("eq", "s", "")]), ("not", ("and", []))])
def test_reduce_query_keeps_what_the_query_matches(node):
    index, objs = build()
    view = index.reduced()
    index.reduce_query(to_query(node))
    kept = [o for o in objs if ref(node, o)]
    check_all(index, kept)
    assert view.count() == len(objs)
    # Narrowed away: assignments no longer reach it; adding it again does.
    for o in objs:
        o.n = 1
    check_all(index, kept)
    index.add_object_many(objs)
    check_all(index, objs)


def test_reduce_query_agrees_with_reduce_for_equalities():
    a, _ = build()
    b, objs = build()
    a.reduce(n=1, s="ab")
    b.reduce_query(Q.eq("n", 1) & Q.eq("s", "ab"))
    assert [o.s for o in a.collect()] == [o.s for o in b.collect()] == ["ab"]
