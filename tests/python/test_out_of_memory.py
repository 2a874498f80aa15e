"""Running out of memory inside the engine.

Each allocation of an engine call is made to fail in turn (C++ operator new,
the engine's hash maps included, then CRoaring's allocations), and once under
an address-space limit: the call raises MemoryError (never PanicException)
or succeeds, every index then answers like a pure-Python evaluation over the
objects' attributes, the objects keep the values they had (a failed
assignment changes nothing), and the same call works afterwards.

The scenarios run in a child process each, so that an engine that still
broke down would not take the test run with it.
"""

import contextlib
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(scenario):
    proc = subprocess.run([sys.executable, __file__, scenario], capture_output=True, text=True, timeout=300)
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0, out[-4000:]
    return out


# ------------------------------------------------------------------ child side


def child(scenario):
    sys.path.insert(0, HERE)
    from Quillmere import Index, Indexable, PyQueryExpr as Q

    import failing_allocations as fa
    from reference import ref, same, to_query

    kid = Indexable(name="kid", n=7, tags=["k"])
    other_kid = Indexable(name="other kid", n=8)
    objs = [
        Indexable(n=i, f=i / 4, name=f"o{i}", flag=i % 2 == 0, tags=[i % 3, f"t{i % 4}", kid],
                  child=kid if i % 2 else other_kid, empty="")
        for i in range(10)
    ]
    index = Index()
    index.add_object_many(objs)
    second = Index()  # objects 0 to 4 are in both indexes
    for o in objs[:5]:
        second.add_object(o)
    view = index.reduced_query(Q.ge("n", 3))

    trees = [
        ("eq", "n", 3), ("gt", "n", 4), ("bt", "f", 0.5, 2), ("ne", "n", 3), ("sw", "name", "o1"),
        ("ew", "name", "long name"), ("co", "name", "1"), ("eq", "flag", True), ("eq", "tags", "t1"),
        ("eq", "tags", 2), ("eq", "tags", "a"), ("eq", "child.name", "kid"), ("eq", "tags.name", "kid"),
        ("eq", "tags.name", "other kid"), ("eq", "child.n", 8),
        ("eq", "empty", ""), ("eq", "child", kid), ("eq", "extra", 1.5),
    ]

    def answers_like_python(target, members):
        got = target.collect()
        assert same(got, members), f"members: {len(got)} held, {len(members)} expected"
        for tree in trees:
            found = target.reduced_query(to_query(tree)).collect()
            expected = [o for o in members if ref(tree, o)]
            assert same(found, expected), f"{tree}: {len(found)} found, {len(expected)} expected"

    def world_answers_like_python(with_view=True):
        answers_like_python(index, objs)
        answers_like_python(second, objs[:5])
        if with_view:
            answers_like_python(view, objs[3:])  # a view keeps its ids and reads the live structures

    def expect_memory_error_or_none(error):
        assert error is None or type(error) is MemoryError, f"{type(error).__name__}: {error}"

    total = 0

    def sweep_both(call, check, prepare=None):
        nonlocal total
        raised = sum(fa.sweep(call, check, source, prepare=prepare) for source in (fa.NEW, fa.BITMAP))
        assert raised > 0, "no allocation failed"
        total += raised

    if scenario == "assign":
        obj = objs[1]  # in both indexes, and in the view
        changes = [
            ("n", 100),  # a number over a number moves bits in place
            ("n", "text"),  # kind change: removed and added
            ("name", "a long name, beyond the inline string size"),
            ("tags", ["a", 5, other_kid]),  # container elements, a child among them
            ("child", other_kid),  # a nested index's child changes
            ("child", Indexable(name="fresh", n=8, tags=[1, 2])),  # a child new to the nested index
            ("empty", "x"),
            ("flag", None),
        ]
        for attribute, new in changes:
            old = getattr(obj, attribute, None)

            def call():
                setattr(obj, attribute, new)

            def check(error):
                expect_memory_error_or_none(error)
                if error is not None:
                    now = getattr(obj, attribute, None)
                    assert now is old or now == old, f"{attribute} is {now!r} after a failed assignment, was {old!r}"
                world_answers_like_python(with_view=False)
                # The attribute takes assignments again (the next run checks the
                # indexes after them), and goes back for the next run.
                setattr(obj, attribute, new)
                setattr(obj, attribute, old)

            sweep_both(call, check)
            world_answers_like_python()
            setattr(obj, attribute, new)
        world_answers_like_python()

        # A new attribute: its map is made on the way.
        state = {}

        def prepare():
            state["obj"] = Indexable(n=1, name="newcomer")
            state["index"] = Index()
            state["index"].add_object(state["obj"])

        def call():
            state["obj"].extra = 1.5

        def check(error):
            expect_memory_error_or_none(error)
            assert hasattr(state["obj"], "extra") == (error is None)
            answers_like_python(state["index"], [state["obj"]])
            state["obj"].extra = 1.5
            answers_like_python(state["index"], [state["obj"]])

        sweep_both(call, check, prepare)

    elif scenario == "add":
        newcomers = [Indexable(n=50 + i, name=f"new{i}", tags=["t1", kid, [i]], child=Indexable(name="kid", n=8),
                               **({"only_here": i} if i == 1 else {}))
                     for i in range(2)]
        # A bulk load in one chunk, and in chunks of a few values (links made
        # between chunks are undone with the values that made them).
        for bulk, chunk in ((False, None), (True, None), (True, 3)):
            state = {}

            def prepare():
                state["index"] = Index()
                state["index"].add_object(objs[0])

            def call():
                if bulk:
                    with fa.bulk_chunks(chunk) if chunk else contextlib.nullcontext():
                        state["index"].add_object_many(newcomers + [objs[0]])  # objs[0] is added again
                else:
                    for o in newcomers:
                        state["index"].add_object(o)

            def check(error):
                expect_memory_error_or_none(error)
                held = state["index"].collect()
                if bulk:  # all or nothing
                    expected = [objs[0]] + newcomers if len(held) > 1 else [objs[0]]
                else:  # the objects added before the failing one stay
                    expected = [objs[0]] + newcomers[: len(held) - 1]
                answers_like_python(state["index"], expected)

            sweep_both(call, check, prepare)
        world_answers_like_python()

    elif scenario == "add-side-by-side":
        # A batch large enough to load side by side: helpers register the
        # objects, write the columns and link the children beside this thread.
        # This thread's allocation n fails, for n at first one by one, then
        # spaced further and further apart: the index holds what it held.
        big = [Indexable(n=i, f=i / 8, name=f"b{i}", flag=i % 3 == 0, tags=[i % 5, f"t{i % 7}", kid],
                         child=kid if i % 2 else Indexable(name=f"c{i % 50}", n=i % 9))
               for i in range(5000)]
        few = [("eq", "child.name", "kid"), ("eq", "tags", "t1"), ("co", "name", "1"), ("gt", "n", 4990),
               ("eq", "child.n", 8)]

        def held_like_python(target, members):
            assert same(target.collect(), members)
            for tree in few:
                expected = [o for o in members if ref(tree, o)]
                assert same(target.reduced_query(to_query(tree)).collect(), expected), tree

        for chunk in (None, 3000):
            for source in (fa.NEW, fa.BITMAP):
                n, runs = 0, 0
                while True:
                    target = Index()
                    target.add_object(objs[0])
                    error = None
                    with fa.failing(source, n) as injected:
                        try:
                            with fa.bulk_chunks(chunk) if chunk else contextlib.nullcontext():
                                target.add_object_many(big + [objs[0]])
                        except BaseException as e:  # noqa: BLE001 - judged below
                            error = e
                        done = injected() == 0
                    expect_memory_error_or_none(error)
                    held_like_python(target, [objs[0]] + (big if error is None else []))
                    if done:
                        break
                    total += isinstance(error, MemoryError)
                    runs += 1
                    n += 1 if runs < 24 else max(1, n // 3)
                assert runs > 0, "no allocation failed"
        world_answers_like_python()

    elif scenario == "union":
        state = {}

        def prepare():
            state["own"] = [objs[0], Indexable(n=99, name="own", tags=[kid], child=kid)]
            state["index"] = Index()
            state["index"].add_object_many(state["own"])

        def call():
            state["index"].union_with(second)

        def check(error):
            expect_memory_error_or_none(error)
            expected = state["own"] + ([o for o in objs[:5] if o is not objs[0]] if error is None else [])
            answers_like_python(state["index"], expected)

        sweep_both(call, check, prepare)
        world_answers_like_python()

    elif scenario == "query":
        queries = [Q.and_(Q.gt("n", 2), Q.starts_with("name", "o")), Q.eq("tags.name", "kid"),
                   Q.not_(Q.eq("flag", True)), Q.in_("tags", ["t1", 2])]

        def call():
            return [index.reduced_query(q).collect() for q in queries] + [index.get_by_attribute(flag=True)]

        def check(error):
            expect_memory_error_or_none(error)
            world_answers_like_python()

        sweep_both(call, check)

    elif scenario == "narrow":
        state = {}

        def prepare():
            state["index"] = Index()
            state["index"].add_object_many(objs)

        for narrow, keeps in [(lambda i: i.reduce(flag=True), lambda o: o.flag is True),
                              (lambda i: i.reduce_query(Q.gt("n", 2) & ~Q.eq("child.name", "kid")),
                               lambda o: o.n > 2 and o.child.name != "kid")]:

            def call():
                narrow(state["index"])

            def check(error):
                expect_memory_error_or_none(error)
                kept = [o for o in objs if keeps(o)]
                answers_like_python(state["index"], kept if error is None else objs)

            sweep_both(call, check, prepare)

    elif scenario == "remove":
        # Numbers, strings, containers with a child, a child shared with other
        # owners (it stays linked) and one only this object holds (it leaves).
        state = {}
        for pos in (2, 3):
            objs[pos].child = Indexable(name="only mine", n=pos)

            def prepare():
                state["index"] = Index()
                state["index"].add_object_many(objs)

            def call():
                state["index"].remove_object(objs[pos])

            def check(error):
                expect_memory_error_or_none(error)
                members = [o for o in objs if error is not None or o is not objs[pos]]
                answers_like_python(state["index"], members)
                # A failed removal keeps the object reachable by assignments.
                objs[pos].n = 100
                answers_like_python(state["index"], members)
                objs[pos].n = pos
                if error is not None:
                    state["index"].remove_object(objs[pos])
                answers_like_python(state["index"], [o for o in objs if o is not objs[pos]])

            sweep_both(call, check, prepare)
        world_answers_like_python()

    elif scenario == "read":
        # Counting, heads and orders allocate only their answers.
        def call():
            return (view.count(), index.count(), view.first(), view.head(3), view.order_by("f", limit=3),
                    view.order_by("child.n", descending=True), view.order_by("n"))

        def check(error):
            expect_memory_error_or_none(error)
            if error is None:
                return
            world_answers_like_python()
            assert call()[4] == sorted(objs[3:], key=lambda o: o.f)[:3]

        sweep_both(call, check)

    elif scenario == "address-space":
        import resource

        def address_space():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024
            raise AssertionError("no VmSize")

        obj = objs[2]
        old = obj.name
        # Each index keeps its own copy of a string this long: twice the room left.
        huge = "x" * (128 << 20)
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (64 << 20), hard))
        try:
            obj.name = huge
        except MemoryError:
            total += 1
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        assert total == 1, "the assignment did not run out of memory"
        assert obj.name == old
        assert fa.reserve_ready()
        world_answers_like_python()
        obj.name = "o2, again"
        world_answers_like_python()

    else:
        raise SystemExit(f"unknown scenario {scenario}")
    print(f"ok: {total} MemoryError")


# ------------------------------------------------------------------ tests


@pytest.mark.parametrize("scenario", ["assign", "add", "add-side-by-side", "union", "query", "narrow", "remove", "read"])
def test_failing_allocations(scenario):
    assert "ok:" in run_child(scenario)


def sanitized():
    preload = os.environ.get("LD_PRELOAD", "")
    return "asan" in preload or "tsan" in preload


@pytest.mark.skipif(sanitized(), reason="an address-space limit leaves a sanitizer runtime no room")
def test_address_space_limit():
    assert "ok: 1 MemoryError" in run_child("address-space")


if __name__ == "__main__":
    child(sys.argv[1])
