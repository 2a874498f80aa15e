"""FilteredIndex views and the argument surface of Index queries."""

import inspect
import random

import pytest

import Quillmere
from Quillmere import FilteredIndex, Index, Indexable, PyQueryExpr as Q


def ids(objs):
    return {id(o) for o in objs}


@pytest.fixture
def shop():
    objs = [Indexable(kind=k, n=n, s=s) for k, n, s in
            [("a", 1, "apple"), ("b", 2, "banana"), ("a", 3, "avocado"), ("c", 4, "cherry"), ("a", 5, "")]]
    objs.append(Indexable(n=6))
    idx = Index()
    for o in objs:
        idx.add_object(o)
    return objs, idx


# ---------------------------------------------------------------- narrowing


def test_views_narrow_further(shop):
    objs, idx = shop
    view = idx.reduced(kind="a")
    assert isinstance(view, FilteredIndex)
    assert ids(view.collect()) == ids(objs[i] for i in (0, 2, 4))
    assert ids(view.reduced(n=3).collect()) == {id(objs[2])}
    assert ids(view.reduced(n=4).collect()) == set()
    assert view.reduced().collect() == view.collect()
    # Negation complements within the view, objects lacking the attribute included.
    wide = idx.reduced_query(Q.gt("n", 2))
    assert ids(wide.reduced_query(Q.not_(Q.eq("kind", "a"))).collect()) == ids(objs[i] for i in (3, 5))
    assert ids(wide.reduced_query(Q.ne("kind", "c")).collect()) == ids(objs[i] for i in (2, 4, 5))
    # Results that evaluation does not restrict are restricted to the view.
    assert ids(view.reduced_query(Q.or_(Q.eq("kind", "b"), Q.eq("n", 1))).collect()) == {id(objs[0])}
    assert ids(view.reduced_query(Q.starts_with("s", "")).collect()) == ids(objs[i] for i in (0, 2, 4))
    assert ids(view.reduced_query(Q.and_()).collect()) == ids(view.collect())
    # The original view is unchanged by narrowing.
    assert len(view.collect()) == 3


@pytest.mark.parametrize(
    "q, r",
    [
        (Q.eq("kind", "a"), Q.gt("n", 1)),
        (Q.gt("n", 1), Q.not_(Q.eq("kind", "a"))),
        (Q.or_(Q.eq("kind", "b"), Q.lt("n", 4)), Q.contains("s", "an")),
        (Q.ne("s", ""), Q.or_()),
        (Q.in_("kind", ["a", "c"]), Q.ends_with("s", "y")),
    ],
)
def test_chained_views_equal_conjunction(shop, q, r):
    _, idx = shop
    chained = idx.reduced_query(q).reduced_query(r).collect()
    assert chained == idx.reduced_query(Q.and_(q, r)).collect()


def test_views_see_current_values_of_their_snapshot(shop):
    objs, idx = shop
    view = idx.reduced(kind="a")
    objs[0].n = 30
    late = Indexable(kind="a", n=30)
    idx.add_object(late)
    assert ids(view.reduced(n=30).collect()) == {id(objs[0])}
    assert ids(view.reduced_query(Q.ge("n", 30)).collect()) == {id(objs[0])}
    assert ids(idx.reduced(n=30).collect()) == {id(objs[0]), id(late)}


def test_collect_is_in_ascending_id_order():
    objs = [Indexable(v=i % 3) for i in range(12)]
    order = Index()
    for o in objs:
        order.add_object(o)
    by_id = order.collect()  # the index's own order: ascending ids
    assert ids(by_id) == ids(objs)
    shuffled = objs[:]
    random.Random(7).shuffle(shuffled)
    idx = Index()
    for o in shuffled:
        idx.add_object(o)
    assert idx.collect() == by_id
    assert idx.reduced_query(Q.or_(Q.eq("v", 2), Q.eq("v", 0))).collect() == [o for o in by_id if o.v != 1]
    assert idx.reduced(v=1).collect() == [o for o in by_id if o.v == 1]
    assert idx.reduced_query(Q.ge("v", 0)).rebase().collect() == by_id


def test_views_of_an_empty_result(shop):
    _, idx = shop
    empty = idx.reduced(kind="zzz")
    assert empty.collect() == []
    assert empty.reduced().collect() == []
    assert empty.reduced(kind="a").collect() == []
    assert empty.reduced_query(Q.not_(Q.eq("kind", "a"))).collect() == []
    rebased = empty.rebase()
    assert isinstance(rebased, Index) and rebased.collect() == []
    o = Indexable(kind="a")
    rebased.add_object(o)
    assert rebased.get_by_attribute(kind="a") == [o]
    assert Index().reduced().collect() == []


def test_view_taken_before_reduce_keeps_its_entries(shop):
    objs, idx = shop
    view = idx.reduced()
    idx.reduce(kind="a")
    assert ids(idx.collect()) == ids(objs[i] for i in (0, 2, 4))
    after = view.collect()
    assert len(after) == len(objs)
    kept = ids(objs[i] for i in (0, 2, 4))
    assert ids(o for o in after if id(o) in ids(objs)) == kept


def test_view_never_returns_an_object_that_reused_a_dropped_id():
    idx = Index()
    gone, stays = Indexable(k=1, n=5), Indexable(k=2, n=5)
    idx.add_object_many([gone, stays])
    view = idx.reduced(k=1)
    whole = idx.reduced()
    idx.reduce(k=2)
    del gone  # its id is given back; the next new object takes it
    newcomer = Indexable(k=1, n=5)
    idx.add_object(newcomer)
    for v in (view, whole, view.reduced(k=1), whole.reduced_query(Q.eq("n", 5))):
        got = v.collect()
        assert id(newcomer) not in ids(got)
        # The dropped object may come back as the empty placeholder only.
        assert all(o is stays or repr(o) == "<Indexable with 0 attributes>" for o in got), got
        assert id(newcomer) not in ids(v.rebase().collect())
    # An object that stayed in the index all along is still returned.
    assert ids(whole.collect()) >= {id(stays)}
    idx.add_object(stays)  # added again: it never left, so it stays visible
    assert id(stays) in ids(whole.collect())


def test_view_outliving_its_index_follows_assignments():
    idx = Index()
    objs = [Indexable(n=i, s=f"x{i}") for i in range(4)]
    idx.add_object_many(objs)
    view = idx.reduced_query(Q.ge("n", 0))
    del idx
    import gc
    gc.collect()
    objs[0].n = -1
    objs[1].s = "changed"
    assert ids(view.reduced_query(Q.ge("n", 0)).collect()) == ids(objs[1:])
    assert ids(view.reduced_query(Q.starts_with("s", "x")).collect()) == ids([objs[0]] + objs[2:])
    assert ids(view.rebase().reduced_query(Q.lt("n", 0)).collect()) == {id(objs[0])}


# ---------------------------------------------------------------- rebase


def test_rebase_is_independent_of_its_source(shop):
    objs, idx = shop
    view = idx.reduced(kind="a")
    objs[2].s = "apricot"  # after the view was taken, before rebasing
    new = view.rebase()
    assert isinstance(new, Index)
    assert new.collect() == view.collect()
    assert ids(new.get_by_attribute(s="apricot")) == {id(objs[2])}
    assert ids(new.reduced_query(Q.starts_with("s", "ap")).collect()) == {id(objs[0]), id(objs[2])}

    # Assignment on its objects re-indexes the new index (and the source).
    objs[0].n = 100
    assert ids(new.get_by_attribute(n=100)) == {id(objs[0])}
    assert new.get_by_attribute(n=1) == []
    assert ids(idx.get_by_attribute(n=100)) == {id(objs[0])}

    # Adding to the source, or narrowing it, leaves the new index alone.
    extra = Indexable(kind="a", n=100)
    idx.add_object(extra)
    assert ids(new.get_by_attribute(kind="a")) == ids(objs[i] for i in (0, 2, 4))
    idx.reduce(kind="b")
    assert len(new.collect()) == 3
    assert ids(new.reduced_query(Q.gt("n", 4)).collect()) == {id(objs[0]), id(objs[4])}

    # And adding to the new index leaves the source alone.
    other = Indexable(kind="b")
    new.add_object(other)
    assert ids(idx.get_by_attribute(kind="b")) == {id(objs[1])}


def test_rebase_indexes_nested_values():
    child, other = Indexable(name="x", tags=["t"]), Indexable(name="y")
    owners = [Indexable(o=child), Indexable(o=[other, child]), Indexable(o=other), Indexable(o=3)]
    idx = Index()
    for o in owners:
        idx.add_object(o)
    new = idx.reduced_query(Q.ne("o", 3)).rebase()
    assert ids(new.reduced_query(Q.eq("o.name", "x")).collect()) == ids(owners[:2])
    assert ids(new.reduced_query(Q.eq("o.tags", "t")).collect()) == ids(owners[:2])
    child.name = "z"
    assert ids(new.reduced_query(Q.eq("o.name", "z")).collect()) == ids(owners[:2])
    assert new.reduced_query(Q.eq("o.name", "x")).collect() == []


# ---------------------------------------------------------------- argument surface


def test_filtered_index_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for FilteredIndex$"):
        FilteredIndex()
    assert Quillmere.__all__ == ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"]


@pytest.mark.parametrize("make_target", [lambda idx: idx, lambda idx: idx.reduced()], ids=["Index", "FilteredIndex"])
@pytest.mark.parametrize(
    "arg, message",
    [
        (1, "argument 'query': 'int' object cannot be converted to 'PyQueryExpr'"),
        ("q", "argument 'query': 'str' object cannot be converted to 'PyQueryExpr'"),
        (Indexable(), "argument 'query': 'Indexable' object cannot be converted to 'PyQueryExpr'"),
    ],
)
def test_reduced_query_argument_errors(make_target, arg, message):
    target = make_target(Index())
    with pytest.raises(TypeError) as err:
        target.reduced_query(arg)
    assert str(err.value) == message
    with pytest.raises(TypeError) as err:
        target.reduced_query(query=arg)
    assert str(err.value) == message
    with pytest.raises(TypeError):
        target.reduced_query()
    with pytest.raises(TypeError):
        target.reduced_query(Q.and_(), Q.and_())
    with pytest.raises(TypeError):
        target.reduced(1)
    assert target.reduced_query(query=Q.and_()).collect() == []


@pytest.mark.parametrize(
    "cls, methods, documented",
    [
        (Index, {
            "add_object": "($self, py_ref)", "add_object_many": "($self, objs)", "collect": "($self)",
            "get_by_attribute": "($self, **kwargs)", "reduced": "($self, **kwargs)",
            "reduced_query": "($self, query)", "reduce": "($self, **kwargs)", "union_with": "($self, other)",
        }, {
            "count": "($self)", "remove_object": "($self, obj)", "reduce_query": "($self, query)",
        }),
        (FilteredIndex, {
            "reduced": "($self, **kwargs)", "reduced_query": "($self, query)",
            "collect": "($self)", "rebase": "($self)",
        }, {
            "count": "($self)", "first": "($self)", "head": "($self, n)",
            "order_by": "($self, attr, *, descending=False, limit=None)",
        }),
    ],
    ids=["Index", "FilteredIndex"],
)
def test_method_signatures(cls, methods, documented):
    public = {n for n in dir(cls) if not n.startswith("_")}
    assert public == set(methods) | set(documented)
    for name, sig in {**methods, **documented}.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == sig, name
        # The original methods carry no docstring; the later ones do.
        assert bool(method.__doc__) == (name in documented), name
        assert str(inspect.signature(method)) == sig.replace("$self", "self, /"), name


def test_index_constructor_and_add_object_errors():
    with pytest.raises(TypeError):
        Index(1)
    with pytest.raises(TypeError, match="a"):
        Index(a=1)
    idx = Index()
    kept = Indexable(a=1)
    idx.add_object(kept)
    for bad in (5, "x", None, Index()):
        with pytest.raises(TypeError) as err:
            idx.add_object(bad)
        msg = str(err.value)
        assert "'py_ref'" in msg and "'Indexable'" in msg, msg
        assert msg == f"argument 'py_ref': '{type(bad).__name__}' object cannot be converted to 'Indexable'"
    assert idx.collect() == [kept]
    for method in (idx.get_by_attribute, idx.reduced, idx.reduce):
        with pytest.raises(TypeError):
            method(1)
    assert idx.collect() == [kept]
