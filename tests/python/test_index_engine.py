"""Engine index: adding objects, collection order, values of every kind,
reference cycles and concurrent first values of one attribute."""

import itertools
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q


def ids(objs):
    return sorted(map(id, objs))


def query_ids(index, expr):
    return ids(index.reduced_query(expr).collect())


def test_new_index_is_empty():
    index = Index()
    assert index.collect() == []
    assert index.get_by_attribute() == []
    assert index.get_by_attribute(name="x") == []


@pytest.mark.parametrize(
    "call, fragments",
    [
        (lambda: Index(1), ["positional"]),
        (lambda: Index(a=1), ["keyword"]),
        (lambda: Index().add_object(5), ["'py_ref'", "'int'", "'Indexable'"]),
        (lambda: Index().add_object(py_ref=None), ["'py_ref'", "'NoneType'", "'Indexable'"]),
        (lambda: Index().add_object(), ["py_ref"]),
        (lambda: Index().add_object(Indexable(), Indexable()), ["positional"]),
    ],
)
def test_argument_errors(call, fragments):
    with pytest.raises(TypeError) as info:
        call()
    for fragment in fragments:
        assert fragment in str(info.value)


def test_failed_add_leaves_the_index_unchanged():
    index = Index()
    kept = Indexable(a=1)
    index.add_object(kept)
    for bad in (5, "x", [Indexable(a=1)], Index()):
        with pytest.raises(TypeError, match="'py_ref'.*'Indexable'"):
            index.add_object(bad)
    assert index.collect() == [kept]
    assert query_ids(index, Q.eq("a", 1)) == ids([kept])


@pytest.mark.parametrize("order", list(itertools.permutations(range(3))))
def test_collection_order_does_not_depend_on_insertion_order(order):
    # Ids are not visible from Python; the collection order of any index is
    # the id order, so every insertion order must give the same list as a
    # reference index. Three of five objects, so that the ids are not adjacent.
    made = [Indexable(k=i) for i in range(5)]
    objs = made[0::2]
    reference = Index()
    for o in objs:
        reference.add_object(o)
    index = Index()
    for i in order:
        index.add_object(objs[i])
    assert index.collect() == reference.collect()
    assert index.get_by_attribute() == reference.collect()
    assert index.reduced_query(Q.ge("k", 0)).collect() == reference.collect()


def test_object_added_twice_is_listed_once():
    index = Index()
    a, b = Indexable(x=1, tags=["t"]), Indexable(x=2)
    index.add_object(a)
    index.add_object(b)
    index.add_object(a)
    assert ids(index.collect()) == ids([a, b])
    assert query_ids(index, Q.eq("x", 1)) == ids([a])
    assert query_ids(index, Q.eq("tags", "t")) == ids([a])
    a.x = 3
    assert query_ids(index, Q.eq("x", 1)) == []
    assert query_ids(index, Q.eq("x", 3)) == ids([a])


def test_container_and_nested_values_are_accepted():
    child = Indexable(name="c", age=4)
    grandchild = Indexable(name="g")
    child.sub = grandchild
    obj = Indexable(
        lst=[1, "a", 1, [2, "b"]],
        tup=(3.5, True),
        st={"s1", "s2"},
        dct={"k": 1},
        owner=child,
        kids=[child, Indexable(name="k2")],
        none=None,
        empty="",
    )
    index = Index()
    index.add_object(obj)
    expect = ids([obj])
    for expr in (
        Q.eq("lst", 1),
        Q.eq("lst", "a"),
        Q.eq("tup", 3.5),
        Q.eq("tup", True),
        Q.eq("st", "s2"),
        Q.eq("owner", child),
        Q.eq("owner.name", "c"),
        Q.eq("owner.sub.name", "g"),
        Q.gt("owner.age", 3),
        Q.eq("kids.name", "k2"),
        Q.eq("none", None),
        Q.eq("empty", ""),
    ):
        assert query_ids(index, expr) == expect, repr(expr)
    for expr in (Q.eq("dct", "k"), Q.eq("lst", [1, "a", 1, [2, "b"]]), Q.eq("owner.name", "g")):
        assert query_ids(index, expr) == [], repr(expr)
    assert index.collect() == [obj]


# ------------------------------------------------------------ reference cycles

CYCLE_SCRIPT = textwrap.dedent(
    """
    import sys
    from Quillmere import Index, Indexable, PyQueryExpr as Q

    length, later = int(sys.argv[1]), sys.argv[2] == "later"
    names = "abcdefgh"
    objs = [Indexable(name="o%d" % i) for i in range(length)]
    index = Index()
    def close():
        for i, o in enumerate(objs):
            setattr(o, names[i], objs[(i + 1) % length])
    if later:
        for o in objs:
            index.add_object(o)
        close()
    else:
        close()
        index.add_object(objs[0])
    head = objs[0]
    first = names[0]
    nxt = objs[1 % length]
    assert [o is head for o in index.reduced_query(Q.eq(first, nxt)).collect()] == [True]
    # An object holding itself is not nested into itself; a longer cycle
    # nests the next object at least once.
    def through(name):
        return [o is head for o in index.reduced_query(Q.eq(first + ".name", name)).collect()]
    if length > 1:
        assert through(nxt.name) == [True]
    # Reassigning around the cycle terminates too, and the index follows.
    setattr(head, first, head)
    assert [o is head for o in index.reduced_query(Q.eq(first, head)).collect()] == [True]
    assert index.reduced_query(Q.eq(first, nxt)).collect() == ([] if length > 1 else [head])
    setattr(head, first, nxt)
    nxt.name = "renamed"
    if length > 1:
        assert through("renamed") == [True]
    assert len(index.collect()) == (length if later else 1)
    print("ok")
    """
)


@pytest.mark.parametrize("when", ["added", "later"])
@pytest.mark.parametrize("length", [1, 2, 3, 5])
def test_reference_cycles_terminate(length, when):
    # In a child process, so that a hang fails the test instead of the run.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run(
        [sys.executable, "-c", CYCLE_SCRIPT, str(length), when],
        capture_output=True,
        text=True,
        timeout=30,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# ------------------------------------------------------------ concurrency

def _run_threads(targets, timeout=20):
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as exc:  # reported below
                errors.append(exc)

        return run

    threads = [threading.Thread(target=guarded(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "deadlock: threads still running"
    assert not errors, errors


@pytest.mark.parametrize("how", ["assign", "add"])
def test_concurrent_first_values_of_a_new_attribute_both_land(how):
    rounds = 40
    index = Index()
    pairs = [(Indexable(), Indexable()) for _ in range(rounds)]
    names = [f"fresh_{how}_{r}" for r in range(rounds)]
    if how == "assign":
        for left, right in pairs:
            index.add_object(left)
            index.add_object(right)
    barrier = threading.Barrier(2, timeout=10)

    def worker(side):
        def run():
            for r in range(rounds):
                obj = pairs[r][side]
                barrier.wait()
                if how == "assign":
                    setattr(obj, names[r], side + 1)
                else:
                    setattr(obj, names[r], side + 1)  # not yet in any index
                    index.add_object(obj)

        return run

    _run_threads([worker(0), worker(1)])
    for r, (left, right) in enumerate(pairs):
        assert query_ids(index, Q.eq(names[r], 1)) == ids([left]), names[r]
        assert query_ids(index, Q.eq(names[r], 2)) == ids([right]), names[r]
        assert query_ids(index, Q.ge(names[r], 1)) == ids([left, right]), names[r]
