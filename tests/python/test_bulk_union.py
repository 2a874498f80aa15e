import contextlib
import random
import threading

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q

from failing_allocations import bulk_chunks, bulk_direct_share


def ids(objs):
    """Identities in the given order (results come in ascending object-id order)."""
    return [id(o) for o in objs]


def S(objs):
    """Identities regardless of order; duplicates still count."""
    return sorted(id(o) for o in objs)


def found(index, query):
    return S(index.reduced_query(query).collect())


def exact(index, query):
    return ids(index.reduced_query(query).collect())


# ---------------------------------------------------------------- bulk loading: arguments


@pytest.mark.parametrize(
    "objs, needle",
    [
        ("abc", "argument 'objs': Can't extract `str` to `Vec`"),
        (5, "Sequence"),
        (None, "Sequence"),
    ],
    ids=["str", "int", "none"],
)
def test_add_object_many_rejects_non_sequences(objs, needle):
    index = Index()
    with pytest.raises(TypeError) as info:
        index.add_object_many(objs)
    assert needle in str(info.value)
    assert str(info.value).startswith("argument 'objs': ")
    assert index.collect() == []


def test_add_object_many_bad_item_adds_nothing():
    good = Indexable(a=1)
    index = Index()
    with pytest.raises(TypeError) as info:
        index.add_object_many([good, 5])
    assert str(info.value).startswith("argument 'objs': ")
    assert "Indexable" in str(info.value)
    assert index.collect() == []
    assert index.get_by_attribute(a=1) == []
    # The failed call left no registration behind: assignment still works.
    good.a = 2
    assert index.get_by_attribute(a=2) == []


def test_add_object_many_keyword_tuple_and_empty():
    objs = tuple(Indexable(a=i) for i in range(3))
    index = Index()
    assert index.add_object_many(objs=()) is None
    assert index.add_object_many([]) is None
    assert index.collect() == []
    assert index.add_object_many(objs) is None
    assert S(index.collect()) == S(objs)
    assert index.get_by_attribute(a=1) == [objs[1]]


@pytest.mark.parametrize(
    "wrap",
    [set, frozenset, dict.fromkeys, lambda objs: (o for o in objs), iter, lambda objs: dict.fromkeys(objs).keys()],
    ids=["set", "frozenset", "dict", "generator", "iterator", "keys"],
)
def test_add_object_many_takes_any_iterable(wrap):
    objs = [Indexable(a=i % 2, n=i) for i in range(5)]
    index = Index()
    index.add_object_many(wrap(objs))
    assert S(index.collect()) == S(objs)
    assert S(index.get_by_attribute(a=1)) == S(o for o in objs if o.a == 1)
    objs[0].a = 1  # the objects were registered: assignments reach the index
    assert S(index.get_by_attribute(a=1)) == S(o for o in objs if o.a == 1)


def test_add_object_many_from_a_failing_generator_adds_nothing():
    def produce():
        yield Indexable(a=1)
        raise ValueError("stop here")

    index = Index()
    with pytest.raises(ValueError, match="^stop here$"):
        index.add_object_many(produce())
    assert index.collect() == []


def test_batch_introducing_attributes_midway():
    first = Indexable(a=1)
    second = Indexable(a=2, b="x", c=2.5)
    third = Indexable(c=True, d=[1, 2], a=3)
    index = Index()
    index.add_object_many([first, second, third])
    assert index.get_by_attribute(a=2) == [second]
    assert index.get_by_attribute(b="x") == [second]
    assert found(index, Q.ge("a", 2)) == S([second, third])
    assert index.get_by_attribute(c=2.5) == [second]
    assert index.get_by_attribute(c=True) == [third]
    assert index.get_by_attribute(d=2) == [third]
    # A later batch over the now existing attributes goes through the writers.
    fourth = Indexable(a=2, b="xy", d=[2])
    index.add_object_many([fourth])
    assert S(index.get_by_attribute(a=2)) == S([second, fourth])
    assert found(index, Q.starts_with("b", "x")) == S([second, fourth])
    assert S(index.get_by_attribute(d=2)) == S([third, fourth])


@pytest.mark.parametrize("existing", [False, True], ids=["new-attrs", "existing-attrs"])
def test_container_values_in_a_batch(existing):
    index = Index()
    if existing:
        # Every attribute already has a map, so the load holds their writers
        # while it reads the containers.
        index.add_object(Indexable(nums=[0], tags=["zz"], nest=[[0]], kids=[Indexable(name="zz")], flags=[False]))
    kid_a, kid_b = Indexable(name="ka"), Indexable(name="kb")
    a = Indexable(nums=[1, 2.5, 300], tags=("red", "green"), nest=[[7, "deep"], 8], kids=[kid_a], flags={True})
    b = Indexable(nums=[2.5, 400], tags=["green", "blue", ""], nest=[[7]], kids=[kid_a, kid_b], flags=[True])
    index.add_object_many([a, b])
    assert S(index.get_by_attribute(nums=2.5)) == S([a, b])
    assert found(index, Q.in_("nums", [300, 400])) == S([a, b])
    # Ordered scans look at plain values only, never at container elements.
    assert found(index, Q.gt("nums", 299)) == []
    assert S(index.get_by_attribute(tags="green")) == S([a, b])
    assert found(index, Q.ends_with("tags", "ue")) == S([b])
    assert index.get_by_attribute(tags="") == [b]
    assert index.get_by_attribute(nest=8) == [a]
    assert S(index.get_by_attribute(flags=True)) == S([a, b])
    assert found(index, Q.eq("kids.name", "ka")) == S([a, b])
    assert found(index, Q.eq("kids.name", "kb")) == S([b])


def test_nested_indexable_values_in_a_batch():
    index = Index()
    index.add_object(Indexable(owner=Indexable(name="first")))
    boss = Indexable(name="boss", level=3)
    mid = Indexable(name="mid", boss=boss, level=2)
    a, b = Indexable(owner=mid), Indexable(owner=boss)
    index.add_object_many([a, b])
    assert found(index, Q.eq("owner.name", "mid")) == [id(a)]
    assert found(index, Q.ge("owner.level", 2)) == S([a, b])
    assert found(index, Q.eq("owner.boss.name", "boss")) == [id(a)]
    # Nested objects follow assignments made after the load.
    boss.name = "chief"
    assert found(index, Q.eq("owner.boss.name", "chief")) == [id(a)]
    assert found(index, Q.eq("owner.name", "chief")) == [id(b)]


# A ring of 5,000 is loaded side by side: each landing's columns are written
# while the children queued before them are linked.
@pytest.mark.parametrize("size, chunk", [(12, None), (12, 1), (12, 5), (5000, None), (5000, 7), (5000, 3000)])
def test_a_ring_loaded_in_chunks_answers_as_one_by_one(size, chunk):
    # Which dotted paths a cycle gets depends on the order children are
    # linked in: landing in chunks keeps that order.
    ring = [Indexable(name=f"r{i}", n=i) for i in range(size)]
    for i, obj in enumerate(ring):
        obj.peer = ring[(i + 1) % len(ring)]
        obj.pair = [ring[(i + 3) % len(ring)], ring[i]]
    bulk, single = Index(), Index()
    with bulk_chunks(chunk) if chunk else contextlib.nullcontext():
        bulk.add_object_many(ring)
    for obj in ring:
        single.add_object(obj)
    paths = ["peer.name", "peer.peer.name", "peer.peer.peer.n", "pair.name", "pair.peer.name", "peer.pair.n"]
    for path in paths:
        for value in ["r0", "r4", "r11", 0, 5, 11]:
            assert exact(bulk, Q.eq(path, value)) == exact(single, Q.eq(path, value)), (path, value)
    ring[3].name = "moved"
    assert exact(bulk, Q.eq("peer.name", "moved")) == exact(single, Q.eq("peer.name", "moved"))


def test_batch_with_duplicates_and_reference_cycle():
    a = Indexable(name="a")
    b = Indexable(name="b", peer=a)
    a.peer = b
    bulk, single = Index(), Index()
    bulk.add_object_many([a, b, a])
    for obj in (a, b, a):
        single.add_object(obj)
    assert len(bulk.collect()) == 2
    assert ids(bulk.collect()) == ids(single.collect())
    for query in [Q.eq("peer.name", "a"), Q.eq("peer.peer.name", "b"), Q.eq("name", "b")]:
        assert exact(bulk, query) == exact(single, query), repr(query)
    a.name = "a2"
    assert exact(bulk, Q.eq("peer.name", "a2")) == exact(single, Q.eq("peer.name", "a2")) == [id(b)]


# ---------------------------------------------------------------- bulk loading equals one-by-one insertion


def make_objects(rng, n):
    owners = [Indexable(name=f"o{i}", rank=i) for i in range(5)]
    words = ["", "a", "ab", "abc", "bca", "cab", "zzz", "hello", "help", "x" * 40]
    sentinel = object()
    objs = []
    for _ in range(n):
        attrs = {}
        if rng.random() < 0.9:
            attrs["i"] = rng.randint(-50, 50)
        if rng.random() < 0.7:
            attrs["f"] = rng.choice([rng.uniform(-10, 10), rng.randint(-3, 3), float("inf")])
        if rng.random() < 0.8:
            attrs["s"] = rng.choice(words)
        if rng.random() < 0.6:
            attrs["b"] = rng.random() < 0.5
        if rng.random() < 0.5:
            attrs["tags"] = [rng.choice(words[1:]) for _ in range(rng.randint(0, 3))]
        if rng.random() < 0.4:
            attrs["nums"] = tuple(rng.randint(0, 9) for _ in range(rng.randint(1, 3)))
        if rng.random() < 0.4:
            attrs["owner"] = rng.choice(owners)
        if rng.random() < 0.2:
            attrs["u"] = rng.choice([None, sentinel])
        if rng.random() < 0.1:
            attrs["mixed"] = rng.choice([1, "1", True, 1.5, [1, "one"], [[1, "deep"], "one"]])
        if rng.random() < 0.3:
            attrs["crew"] = rng.sample(owners, rng.randint(0, 2))
        objs.append(Indexable(**attrs))
    return objs, sentinel


def queries(sentinel):
    return [
        Q.eq("i", 3), Q.ne("i", 3), Q.gt("i", 10), Q.ge("i", -5), Q.lt("i", 0), Q.le("i", 0), Q.bt("i", -7, 7),
        Q.eq("f", 2), Q.gt("f", 1.5), Q.le("f", float("inf")), Q.bt("f", -2.5, 2.5),
        Q.eq("s", ""), Q.eq("s", "ab"), Q.ne("s", "ab"), Q.starts_with("s", "ab"), Q.ends_with("s", "ab"),
        Q.contains("s", "ca"), Q.contains("s", "x" * 10), Q.in_("s", ["abc", "zzz", ""]),
        Q.eq("b", True), Q.eq("b", False), Q.not_(Q.eq("b", True)),
        Q.eq("tags", "help"), Q.starts_with("tags", "he"), Q.in_("tags", ["a", "cab"]),
        Q.eq("nums", 4), Q.in_("nums", [0, 9]),
        Q.eq("owner.name", "o2"), Q.ge("owner.rank", 3), Q.eq("owner", None),
        Q.eq("crew.name", "o3"), Q.and_(Q.eq("crew.name", "o1"), Q.eq("owner.name", "o1")),
        Q.eq("u", None), Q.eq("u", sentinel),
        Q.eq("mixed", 1), Q.eq("mixed", "one"), Q.eq("mixed", True), Q.eq("mixed", "deep"),
        Q.and_(Q.gt("i", 0), Q.eq("b", True)), Q.or_(Q.eq("s", "a"), Q.lt("f", 0)),
        Q.and_(Q.not_(Q.eq("owner.name", "o1")), Q.contains("s", "a")),
        Q.eq("missing", 1),
    ]


# A batch of thousands is written a column per attribute on several threads;
# its child links (two attributes hold indexables) are put back in load order.
# A large batch lands in chunks (small ones here), linking children between.
@pytest.mark.parametrize(
    "seed, batches, n, chunk",
    [(1, 1, 400, None), (2, 4, 400, None), (3, 40, 400, None), (4, 1, 9000, None), (5, 1, 9000, 2000),
     (6, 2, 1000, 7), (7, 1, 9000, -2000)],
)
def test_add_object_many_equals_one_by_one(seed, batches, n, chunk):
    # A negative chunk: that many values, with every column of values that
    # link nothing written by the loading thread after the second landing.
    rng = random.Random(seed)
    objs, sentinel = make_objects(rng, n)
    bulk, single = Index(), Index()
    size = len(objs) // batches
    direct = bulk_direct_share(100) if chunk is not None and chunk < 0 else contextlib.nullcontext()
    with bulk_chunks(abs(chunk)) if chunk else contextlib.nullcontext(), direct:
        for start in range(0, len(objs), size):
            bulk.add_object_many(objs[start : start + size])
    for obj in objs:
        single.add_object(obj)
    assert ids(bulk.collect()) == ids(single.collect())
    for query in queries(sentinel):
        assert exact(bulk, query) == exact(single, query), repr(query)
    for key, value in [("i", 3), ("s", ""), ("tags", "abc"), ("owner.name", "o4"), ("u", None)]:
        assert ids(bulk.get_by_attribute(**{key: value})) == ids(single.get_by_attribute(**{key: value}))
    # Both follow later assignments the same way.
    for obj in objs[::7]:
        obj.i = 1000
        obj.tags = ["fresh"]
    for query in [Q.eq("i", 1000), Q.eq("tags", "fresh"), Q.eq("tags", "help"), Q.bt("i", -7, 7)]:
        assert exact(bulk, query) == exact(single, query), repr(query)


# Once a large load has landed a chunk, the loading thread writes some
# columns of values that link nothing itself as it reads the objects; such a
# column whose values later hold indexables or containers goes back to being
# queued. Either way the index is the one-by-one index.
@pytest.mark.parametrize("late", ["owner", "list", "nested"])
def test_a_column_that_links_late_answers_as_one_by_one(late):
    owners = [Indexable(name=f"o{k}", rank=k) for k in range(5)]
    objs = []
    for k in range(9000):
        if k < 6000 or k % 3:
            value = k % 2 == 0  # a column of booleans is among the cheapest
        elif late == "owner":
            value = owners[k % 5]
        elif late == "list":
            value = [k % 50, f"v{k % 70}", owners[k % 5]]
        else:
            value = [[owners[k % 5], k % 50], "v1"]
        # Long strings make the other columns the dear ones.
        objs.append(Indexable(late=value, i=k, s=f"s{k % 97}" * 20, t=f"{k:05d}" * 12))
    # The first object nests: the load takes the nesting lock there, so its
    # writers stay open when the late values come.
    objs[0].anchor = owners[0]
    bulk, single = Index(), Index()
    with bulk_chunks(3000), bulk_direct_share(100):
        bulk.add_object_many(objs)
    for obj in objs:
        single.add_object(obj)
    assert ids(bulk.collect()) == ids(single.collect())
    for query in [Q.eq("late", True), Q.eq("late", False), Q.eq("late", 7), Q.eq("late", "v1"),
                  Q.eq("late.name", "o2"), Q.ge("late.rank", 3), Q.eq("late", owners[1]), Q.starts_with("t", "0600"),
                  Q.and_(Q.gt("i", 7000), Q.eq("late.name", "o3")), Q.ends_with("s", "9")]:
        assert exact(bulk, query) == exact(single, query), repr(query)
    owners[2].name = "renamed"
    objs[8999].late = "v7"
    objs[10].late = owners[3]
    for query in [Q.eq("late.name", "renamed"), Q.eq("late.name", "o2"), Q.eq("late", "v7"), Q.eq("late", True)]:
        assert exact(bulk, query) == exact(single, query), repr(query)


# ---------------------------------------------------------------- union


def two_indexes():
    a_objs = [Indexable(n=i, s=f"a{i}", b=i % 2 == 0) for i in range(5)]
    b_objs = [Indexable(n=100 + i, s=f"b{i}", b=i % 2 == 1) for i in range(5)]
    a, b = Index(), Index()
    a.add_object_many(a_objs)
    b.add_object_many(b_objs)
    return a, b, a_objs, b_objs


def test_union_with_empty_index_changes_nothing():
    a, _, a_objs, _ = two_indexes()
    before = [found(a, q) for q in (Q.ge("n", 2), Q.eq("b", True), Q.starts_with("s", "a"))]
    a.union_with(Index())
    assert S(a.collect()) == S(a_objs)
    assert [found(a, q) for q in (Q.ge("n", 2), Q.eq("b", True), Q.starts_with("s", "a"))] == before


def test_union_into_empty_index():
    _, b, _, b_objs = two_indexes()
    a = Index()
    a.union_with(other=b)
    assert S(a.collect()) == S(b_objs)
    assert found(a, Q.bt("n", 101, 103)) == S(b_objs[1:4])
    assert found(a, Q.eq("b", True)) == S(b_objs[1::2])
    assert found(a, Q.contains("s", "3")) == [id(b_objs[3])]
    assert S(b.collect()) == S(b_objs)


def test_union_ranges_strings_and_booleans_over_both():
    a, b, a_objs, b_objs = two_indexes()
    a.union_with(b)
    assert S(a.collect()) == S(a_objs + b_objs)
    assert found(a, Q.bt("n", 3, 101)) == S(a_objs[3:] + b_objs[:2])
    assert found(a, Q.lt("n", 1)) == [id(a_objs[0])]
    assert found(a, Q.ends_with("s", "4")) == S([a_objs[4], b_objs[4]])
    assert found(a, Q.eq("b", True)) == S(a_objs[::2] + b_objs[1::2])
    # `other` is only read.
    assert S(b.collect()) == S(b_objs)
    assert found(b, Q.ends_with("s", "4")) == [id(b_objs[4])]


def test_union_lists_shared_objects_once():
    shared = Indexable(n=7, s="both", tags=["t"])
    a, b = Index(), Index()
    a.add_object_many([shared, Indexable(n=1)])
    b.add_object_many([shared, Indexable(n=2)])
    a.union_with(b)
    assert len(a.collect()) == 3
    assert a.get_by_attribute(n=7) == [shared]
    assert a.get_by_attribute(tags="t") == [shared]
    assert a.get_by_attribute(s="both") == [shared]


@pytest.mark.parametrize("value", [None, object(), ""], ids=["None", "object", "empty-str"])
def test_union_finds_exact_only_values(value):
    mine = Indexable(v=1)
    theirs = Indexable(v=value)
    a, b = Index(), Index()
    a.add_object(mine)
    b.add_object(theirs)
    a.union_with(b)
    assert found(a, Q.eq("v", value)) == [id(theirs)]
    assert a.get_by_attribute(v=value) == [theirs]


def test_union_carries_attributes_only_other_has():
    a, b = Index(), Index()
    mine = Indexable(only_mine=1)
    theirs = Indexable(only_theirs_num=5, only_theirs_str="zq", only_theirs_list=["e1"], only_theirs_bool=False)
    a.add_object(mine)
    b.add_object(theirs)
    a.union_with(b)
    for query in [
        Q.ge("only_theirs_num", 5),
        Q.contains("only_theirs_str", "q"),
        Q.eq("only_theirs_list", "e1"),
        Q.eq("only_theirs_bool", False),
    ]:
        assert found(a, query) == [id(theirs)], repr(query)


def test_union_dotted_paths_reach_others_objects():
    owner_b = Indexable(name="ob", age=40, boss=Indexable(name="top"))
    owner_a = Indexable(name="oa", age=30)
    x, y = Indexable(owner=owner_a), Indexable(owner=owner_b, crew=[owner_b, Indexable(name="c2")])
    a, b = Index(), Index()
    a.add_object(x)
    b.add_object(y)
    a.union_with(b)
    assert found(a, Q.eq("owner.name", "ob")) == [id(y)]
    assert found(a, Q.ge("owner.age", 30)) == S([x, y])
    assert found(a, Q.eq("owner.boss.name", "top")) == [id(y)]
    assert found(a, Q.eq("crew.name", "c2")) == [id(y)]
    assert a.get_by_attribute(owner=owner_b) == [y]
    # Assignments on nested objects taken over from `other` reach `self`.
    owner_b.name = "renamed"
    assert found(a, Q.eq("owner.name", "renamed")) == [id(y)]
    assert found(a, Q.eq("owner.name", "ob")) == []


def test_assignment_after_union_reindexes_in_self():
    a, b, a_objs, b_objs = two_indexes()
    a.union_with(b)
    moved = b_objs[2]
    moved.n = -1
    moved.s = "renamed"
    moved.fresh = ["new"]
    assert found(a, Q.lt("n", 0)) == [id(moved)]
    assert found(a, Q.eq("n", 102)) == []
    assert a.get_by_attribute(s="renamed") == [moved]
    assert a.get_by_attribute(s="b2") == []
    assert a.get_by_attribute(fresh="new") == [moved]
    # `other` follows too, as before.
    assert b.get_by_attribute(s="renamed") == [moved]


def test_container_reassignment_after_union_keeps_ids_distinct():
    # Elements of containers take ids of their own; re-indexing the owner in
    # both indexes after a merge must not hand one id out twice.
    holder = Indexable(tags=["x", "y", "z"], crew=[Indexable(name="c")])
    a, b, d = Index(), Index(), Index()
    b.add_object(holder)
    a.union_with(b)
    d.union_with(a)  # a merged index merged on
    holder.tags = ["w"]
    holder.crew = []
    assert [found(i, Q.eq("crew.name", "c")) for i in (a, b, d)] == [[], [], []]
    fresh = [Indexable(k=i) for i in range(8)]
    c = Index()
    c.add_object_many(fresh)
    assert len(c.collect()) == len(fresh)
    assert S(c.get_by_attribute(k=3)) == [id(fresh[3])]
    assert a.get_by_attribute(tags="w") == [holder]
    assert a.get_by_attribute(tags="x") == []
    assert b.get_by_attribute(tags="w") == [holder]
    assert d.get_by_attribute(tags="w") == [holder]


def test_union_with_itself_is_a_no_op():
    a, _, a_objs, _ = two_indexes()
    a.add_object(Indexable(n=50, tags=["q"], owner=Indexable(name="o")))
    before = ids(a.collect())
    a.union_with(a)
    assert ids(a.collect()) == before
    assert len(found(a, Q.ge("n", 0))) == len(before)
    assert len(found(a, Q.eq("owner.name", "o"))) == 1


def test_two_threads_merging_into_each_other_finish():
    pairs = []
    for _ in range(20):
        a, b, a_objs, b_objs = two_indexes()
        pairs.append((a, b, a_objs + b_objs))
    barrier = threading.Barrier(2)
    errors = []

    def run(forward):
        try:
            barrier.wait(timeout=10)
            for a, b, _ in pairs:
                if forward:
                    a.union_with(b)
                else:
                    b.union_with(a)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(f,), daemon=True) for f in (True, False)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "merges deadlocked"
    assert errors == []
    for a, b, objs in pairs:
        # Whichever ran first, the one merged second holds everything.
        assert len(a.collect()) + len(b.collect()) >= 15
        assert max(len(a.collect()), len(b.collect())) == len(objs)


@pytest.mark.parametrize("other", [5, None, [Index()]], ids=["int", "None", "list"])
def test_union_with_rejects_non_index(other):
    a, _, a_objs, _ = two_indexes()
    with pytest.raises(TypeError) as info:
        a.union_with(other)
    assert str(info.value).startswith("argument 'other': ")
    assert "'Index'" in str(info.value)
    assert S(a.collect()) == S(a_objs)
