"""count, first, head and order_by against plain Python over the same objects.

Each answer is compared with what `collect()` gives (in its order) and, for
order_by, with a stable sort of that list by the number under the path.
"""

import gc
import math

import pytest

from Quillmere import FilteredIndex, Index, Indexable, PyQueryExpr as Q

BIG = 2**63 - 1
# Values under `p`: the numbers that order (ints and floats of every sign and
# size, equal keys of both kinds) and what order_by leaves out (NaN, bools,
# strings, None, numbers inside containers, other objects).
P_VALUES = [
    3, -2, 0, 0.0, -0.0, 2.5, -7.25, 3.0, BIG, -BIG - 1, float(2**63), 2**53 + 1, float(2**53), 1e300, -1e300,
    5e-324, math.inf, -math.inf, 7, 7, 7.0, -2,
    math.nan, True, False, "3", None, [1, 2], (4,), {5}, b"1", 1j,
]


def number_at(obj, path):
    head, _, rest = path.partition(".")
    try:
        value = getattr(obj, head)
    except AttributeError:
        return None
    if rest:
        return number_at(value, rest) if isinstance(value, Indexable) else None
    if type(value) not in (int, float) or value != value:
        return None
    return value


def expected_order(view, path, descending=False, limit=None):
    in_order = view.collect()
    numbered = [o for o in in_order if number_at(o, path) is not None]
    return sorted(numbered, key=lambda o: number_at(o, path), reverse=descending)[:limit]


@pytest.fixture(scope="module")
def world():
    children = [Indexable(p=v, q=i) for i, v in enumerate([5, -1, 2.5, math.nan, "x", 5])]
    objs = []
    for i, v in enumerate(P_VALUES * 3):
        o = Indexable(p=v, i=i, even=i % 2 == 0)
        # Owners of children, held directly or inside a list (left out of
        # dotted orders); one child shared by many owners.
        if i % 4 == 0:
            o.child = children[i % len(children)]
        elif i % 4 == 1:
            o.child = [children[i % len(children)]]
        elif i % 4 == 2:
            o.child = children[0]
        objs.append(o)
    index = Index()
    index.add_object_many(objs)
    return index, objs


VIEWS = {
    "all": Q.and_(),
    "even": Q.eq("even", True),
    "odd": Q.eq("even", False),
    "none": Q.eq("i", -1),
    "one": Q.eq("i", 5),
    "late": Q.ge("i", 40),
}


@pytest.fixture(params=sorted(VIEWS))
def view(world, request):
    index, _ = world
    return index.reduced_query(VIEWS[request.param])


# ---------------------------------------------------------------- count, first, head


def test_count_first_and_head_agree_with_collect(world, view):
    index, objs = world
    everything = view.collect()
    assert view.count() == len(everything)
    assert view.first() is (everything[0] if everything else None)
    for n in (0, 1, 2, 5, len(everything), len(everything) + 3, 10**30, -1, -3, -len(everything) - 1, -(10**30)):
        assert view.head(n) == everything[:n], n
    assert view.head(n=True) == everything[:1]
    assert index.count() == len(index.collect()) == len(objs)


def test_views_keep_counting_what_collect_shows_after_changes():
    objs = [Indexable(a=i % 3, i=i) for i in range(30)]
    index = Index()
    index.add_object_many(objs)
    views = [index.reduced(a=0), index.reduced_query(Q.lt("i", 10)), index.reduced(a=1).reduced_query(Q.gt("i", 3))]
    # Removed, narrowed away, assigned out of the query: views made before
    # keep their ids (the first two show the placeholder for them).
    index.remove_object(objs[0])
    index.remove_object(objs[3])
    objs[6].a = 2
    index.reduce_query(Q.ne("i", 9))
    # An id given back and taken by a new member is not shown by older views.
    del objs[0]
    gc.collect()
    newcomers = [Indexable(a=0, i=-1) for _ in range(50)]
    index.add_object_many(newcomers)
    for v in views:
        shown = v.collect()
        assert v.count() == len(shown)
        assert v.head(4) == shown[:4] and v.first() is (shown[0] if shown else None)
        assert not any(o in newcomers for o in shown)
    assert index.count() == len(index.collect()) == 30 - 3 + 50


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda v: v.count(1), TypeError, "FilteredIndex.count() takes no arguments (1 given)"),
        (lambda v: v.first(1), TypeError, "FilteredIndex.first() takes no arguments (1 given)"),
        (lambda v: v.head(), TypeError, "FilteredIndex.head() missing 1 required positional argument: 'n'"),
        (lambda v: v.head(1, 2), TypeError, "FilteredIndex.head() takes 1 positional argument but 2 were given"),
        (lambda v: v.head("1"), TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
        (lambda v: v.head(1.0), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
        (lambda v: v.order_by(), TypeError, "FilteredIndex.order_by() missing 1 required positional argument: 'attr'"),
        (lambda v: v.order_by("p", True), TypeError,
         "FilteredIndex.order_by() takes 1 positional argument but 2 were given"),
        (lambda v: v.order_by("p", limit=-1), ValueError, "limit must not be negative"),
        (lambda v: v.order_by("p", limit=1.5), TypeError,
         "argument 'limit': 'float' object cannot be interpreted as an integer"),
        (lambda v: v.order_by(1), TypeError, "argument 'attr': 'int' object cannot be converted to 'PyString'"),
        (lambda v: v.order_by("p", reverse=True), TypeError,
         "FilteredIndex.order_by() got an unexpected keyword argument 'reverse'"),
    ],
)
def test_argument_errors(world, call, exc, message):
    index, _ = world
    with pytest.raises(exc) as info:
        call(index.reduced())
    assert type(info.value) is exc and str(info.value) == message


def test_index_count_errors():
    with pytest.raises(TypeError, match=r"^Index.count\(\) takes no arguments \(1 given\)$"):
        Index().count(1)


# ---------------------------------------------------------------- order_by


@pytest.mark.parametrize("path", ["p", "child.p", "child.q", "i", "missing", "child.missing", "p.x", ""])
@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("limit", [None, 0, 1, 2, 5, 20, 1000])
def test_order_by_is_a_stable_sort_of_collect(view, path, descending, limit):
    expected = expected_order(view, path, descending, limit)
    got = view.order_by(path, descending=descending, limit=limit)
    assert [id(o) for o in got] == [id(o) for o in expected]


@pytest.mark.parametrize("values", [[1] * 50, [1.0, 1, -0.0, 0, 0.0] * 10, list(range(50, 0, -1)), [math.nan] * 5])
@pytest.mark.parametrize("limit", [1, 3, 25, None])
def test_ties_and_runs_of_equal_keys(values, limit):
    objs = [Indexable(p=v) for v in values]
    index = Index()
    index.add_object_many(objs)
    view = index.reduced()
    for descending in (False, True):
        assert view.order_by("p", descending=descending, limit=limit) == expected_order(view, "p", descending, limit)


def test_order_follows_assignments_and_removals():
    objs = [Indexable(p=i) for i in range(20)]
    index = Index()
    index.add_object_many(objs)
    view = index.reduced()
    objs[19].p = -5
    objs[0].p = "no longer a number"
    objs[1].p = [0]
    index.remove_object(objs[2])
    got = view.order_by("p", limit=3)
    assert got == [objs[19], objs[3], objs[4]]
    assert view.order_by("p", descending=True, limit=2) == [objs[18], objs[17]]


def test_order_by_leaves_out_objects_that_took_a_reused_id():
    old = [Indexable(p=i) for i in range(10)]
    index = Index()
    index.add_object_many(old)
    view = index.reduced()
    for o in old[:5]:
        index.remove_object(o)
    del old[:5], o
    gc.collect()
    newcomers = [Indexable(p=-1) for _ in range(40)]
    index.add_object_many(newcomers)
    got = view.order_by("p")
    assert got == old and view.order_by("p", limit=2) == old[:2]
    assert not any(o in newcomers for o in view.order_by("p", descending=True))


def test_views_are_not_indexes():
    view = Index().reduced()
    assert isinstance(view, FilteredIndex) and view.order_by("p") == [] and view.first() is None
    with pytest.raises(TypeError):
        len(view)
    with pytest.raises(TypeError):
        iter(view)


@pytest.fixture(scope="module")
def many_numbers():
    # Enough objects that narrow ranges and short top-k lists walk the numbers
    # in order while wide ones scan; every answer must be the same either way.
    import random

    rng = random.Random(17)
    objs = []
    for i in range(6000):
        score = rng.random() if i % 5 else rng.randrange(-50, 50)  # floats, and ints that repeat
        objs.append(Indexable(score=score, odd=i % 2))
    objs[7].score = math.nan
    idx = Index()
    idx.add_object_many(objs)
    return idx, objs


@pytest.mark.parametrize(
    "query, test",
    [
        (Q.bt("score", 0.5, 0.5005), lambda s: 0.5 <= s <= 0.5005),
        (Q.bt("score", 0.25, 0.3), lambda s: 0.25 <= s <= 0.3),
        (Q.bt("score", -3, 3), lambda s: -3 <= s <= 3),
        (Q.bt("score", -1e9, 1e9), lambda s: -1e9 <= s <= 1e9),
        (Q.gt("score", 0.999), lambda s: s > 0.999),
        (Q.ge("score", 49), lambda s: s >= 49),
        (Q.lt("score", -49), lambda s: s < -49),
        (Q.le("score", 0.001), lambda s: s <= 0.001),
        (Q.gt("score", 0.5), lambda s: s > 0.5),
        (Q.lt("score", math.inf), lambda s: s < math.inf),
        (Q.gt("score", 2**60 + 1), lambda s: s > 2**60 + 1),
        (Q.bt("score", 0.5, 0.5), lambda s: s == 0.5),
    ],
)
def test_ranges_narrow_and_wide_agree_with_python(many_numbers, query, test):
    idx, objs = many_numbers
    want = [o for o in objs if o.score == o.score and test(o.score)]
    # collect() lists objects by id, which need not follow the list's order.
    assert sorted(map(id, idx.reduced_query(query).collect())) == sorted(map(id, want))
    odd = idx.reduced(odd=1)
    assert sorted(map(id, odd.reduced_query(query).collect())) == sorted(id(o) for o in want if o.odd == 1)


@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("limit", [1, 20, 300, None])
@pytest.mark.parametrize("where", [None, ("odd", 1), ("score", "narrow")])
def test_order_by_over_many_numbers(many_numbers, descending, limit, where):
    idx, objs = many_numbers
    if where is None:
        view = idx.reduced_query(Q.not_(Q.eq("odd", 2)))
    elif where[0] == "odd":
        view = idx.reduced(odd=1)
    else:  # a few candidates spread over the whole order
        view = idx.reduced_query(Q.bt("score", 0.3, 0.302) | Q.eq("score", 17))
    assert view.order_by("score", descending=descending, limit=limit) == expected_order(view, "score", descending, limit)
