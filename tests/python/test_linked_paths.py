"""Dotted paths through linked records (chains, trees, graphs with cycles)
against plain Python.

A path means the same on cyclic data as on acyclic data: follow the first
attribute from the object (through an Indexable value, or through each
Indexable element of a list, tuple or set value), the next from each object
reached, and test the last as a one-level query would. `reference.ref`
evaluates exactly that by reading attributes; paths have a finite length, so
it terminates on cycles. The answer must not depend on the order in which
objects were added, nor on whether they came one by one or in bulk.
"""

import gc
import itertools
import random
import subprocess
import sys
import textwrap
import weakref

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q
from engine_checks import reach_problems
from reference import add_bulk, add_one_by_one, ref, ref_keywords, same, to_query


LOADERS = [add_one_by_one, add_bulk]


def mismatches(index, members, nodes):
    """The query trees of `nodes` on which `index` and Python disagree about
    `members`; equality leaves are asked as keyword queries too."""
    wrong = [] if same(index.collect(), members) else ["collect"]
    for node in nodes:
        expected = [o for o in members if ref(node, o)]
        if not same(index.reduced_query(to_query(node)).collect(), expected):
            wrong.append(node)
        elif node[0] == "eq" and not same(index.get_by_attribute(**{node[1]: node[2]}), expected):
            wrong.append(("keywords",) + node[1:])
    return wrong


def check(index, members, nodes):
    assert mismatches(index, list(members), nodes) == []
    if isinstance(index, Index):
        # The objects the index reaches agree with the links it holds.
        assert reach_problems(index) == ""


def path(link, depth, last):
    return ".".join([link] * depth + [last])


# ------------------------------------------------------------ chains and trees


def chain(link, count=300):
    """o[i].link = o[i - 1]: each record points at the one before."""
    objs = [Indexable(n=i, s=f"r{i % 7}-{i}", tag=i % 5) for i in range(count)]
    for i in range(1, count):
        setattr(objs[i], link, objs[i - 1])
    return objs


def binary_tree(link, count=300):
    """o[i].link = o[(i - 1) // 2]: a tree whose links run towards the root."""
    objs = [Indexable(n=i, s=f"r{i % 7}-{i}", tag=i % 5) for i in range(count)]
    for i in range(1, count):
        setattr(objs[i], link, objs[(i - 1) // 2])
    return objs


def org_chart(link, count=300):
    """Managers drawn at random among the earlier records, some through a list
    (a shared post) or a tuple; the root has none."""
    rng = random.Random(7)
    objs = [Indexable(n=i, s=f"r{i % 7}-{i}", tag=i % 5) for i in range(count)]
    for i in range(1, count):
        boss = objs[rng.randrange(i)]
        form = i % 4
        value = boss if form < 2 else [boss, objs[rng.randrange(i)]] if form == 2 else (boss, "acting")
        setattr(objs[i], link, value)
    return objs


def shape_queries(link, objs):
    p = lambda d, last="n": path(link, d, last)  # noqa: E731
    return [
        ("eq", p(0), 17),
        ("eq", p(1), 17),
        ("eq", p(2), 3),
        ("eq", p(3), 0),
        ("eq", p(4, "tag"), 2),
        ("eq", p(2, "s"), "r3-3"),
        ("gt", p(1), 250),
        ("le", p(2), 4),
        ("bt", p(3), 10, 20),
        ("lt", p(4), 1),
        ("in", p(2), [1, 5, 40, "x"]),
        ("in", p(3, "tag"), [0, 4]),
        ("sw", p(1, "s"), "r6-"),
        ("sw", p(3, "s"), "r2-1"),
        ("ew", p(2, "s"), "-0"),
        ("co", p(4, "s"), "-1"),
        ("eq", link, objs[5]),
        ("eq", path(link, 1, link), objs[2]),
        ("eq", path(link, 2, link), objs[0]),
        ("ne", p(2), 3),
        ("not", ("eq", p(3, "tag"), 1)),
        ("not", ("gt", p(1), 100)),
        ("and", [("gt", p(1), 50), ("lt", p(3), 60), ("not", ("sw", p(2, "s"), "r1"))]),
        ("or", [("eq", p(4), 0), ("eq", p(1), 299), ("in", p(2, "tag"), [3])]),
        ("eq", path(link, 2, "missing"), 1),
    ]


SHAPES = {"chain": chain, "tree": binary_tree, "org": org_chart}
SHAPE_LINKS = [("chain", "prev"), ("tree", "parent"), ("org", "manager")]
ORDERS = {
    "forward": lambda objs: list(objs),
    "backward": lambda objs: objs[::-1],
    "shuffled": lambda objs: random.Random(3).sample(objs, len(objs)),
}


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("shape,link", SHAPE_LINKS)
def test_paths_through_chains_and_trees(shape, link, load, order):
    objs = SHAPES[shape](link)
    members = ORDERS[order](objs)
    index = load(members)
    check(index, members, shape_queries(link, objs))


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("shape,link", SHAPE_LINKS)
def test_paths_when_only_part_of_the_records_are_members(shape, link, load):
    # The others are reached through links only.
    objs = SHAPES[shape](link)
    members = objs[::3]
    index = load(members)
    check(index, members, shape_queries(link, objs))


# ------------------------------------------------------------ short cycles

# How node i points at node i + 1 (mod the cycle's length).
LINK_FORMS = {
    "direct": lambda nxt: nxt,
    "list": lambda nxt: [nxt, 4, "pad"],
    "tuple": lambda nxt: ("pad", nxt),
    "set": lambda nxt: {nxt, 9},
}


def cycle(length, form):
    nodes = [Indexable(n=i, s=f"c{i}", tag=i % 2) for i in range(length)]
    for i, node in enumerate(nodes):
        node.x = LINK_FORMS[form](nodes[(i + 1) % length])
    return nodes


def cycle_queries(nodes):
    queries = []
    for depth in range(0, 8):  # paths several times around the cycle
        queries += [("eq", path("x", depth, "n"), 0), ("eq", path("x", depth, "n"), len(nodes) - 1),
                    ("gt", path("x", depth, "n"), 0), ("sw", path("x", depth, "s"), "c1"),
                    ("not", ("eq", path("x", depth, "tag"), 1))]
    for depth in range(1, 6):
        queries += [("eq", path("x", depth - 1, "x"), nodes[0]), ("in", path("x", depth - 1, "x"), nodes[1:]),
                    ("eq", path("x", depth - 1, "x"), 4), ("eq", path("x", depth, "missing"), 0)]
    queries += [("and", [("eq", "x.x.n", 0), ("eq", "x.x.x.n", 1 % len(nodes))]),
                ("or", [("eq", "x.x.x.x.n", 2), ("eq", "x.n", 0)])]
    return queries


def cycle_cases():
    for length in (1, 2, 3):
        for form in LINK_FORMS:
            for order in itertools.permutations(range(length)):
                yield pytest.param(length, form, order, id=f"{length}-{form}-{''.join(map(str, order))}")


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("length,form,order", list(cycle_cases()))
def test_paths_around_short_cycles(length, form, order, load):
    nodes = cycle(length, form)
    members = [nodes[k] for k in order]
    check(load(members), members, cycle_queries(nodes))


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("length,form,order", list(cycle_cases()))
def test_paths_into_a_cycle_from_outside(length, form, order, load):
    # A tail leads into the cycle; the index holds the tail and only some of the cycle.
    nodes = cycle(length, form)
    tail = Indexable(n=10, s="t", x=Indexable(n=11, s="t1", x=nodes[order[0]]))
    members = [tail, nodes[order[-1]]] if order[0] else [nodes[order[-1]], tail]
    check(load(members), members, cycle_queries(nodes))


@pytest.mark.parametrize("first", ["a", "b"])
def test_cycle_through_two_attributes_is_order_independent(first):
    # A team and its lead point at each other under different names.
    a = Indexable(name="ann", n=1)
    t = Indexable(name="red", n=2, lead=a, members=[a])
    a.team = t
    b = Indexable(name="bob", n=3, team=t)
    t.members = [a, b]
    members = [a, b] if first == "a" else [b, a]
    index = add_bulk(members + [t])
    check(index, members + [t], [
        ("eq", "team.lead.name", "ann"), ("eq", "team.members.name", "bob"),
        ("eq", "team.lead.team.members.name", "bob"), ("eq", "lead.team.lead.n", 1),
        ("eq", "members.team.name", "red"), ("eq", "members.team.members.team.lead", a),
        ("not", ("eq", "team.lead.team.name", "red")), ("gt", "members.team.lead.n", 0),
    ])


# ------------------------------------------------------------ assignments in the middle of a path


def relink_steps():
    """(name, steps): each step sets nodes[i].x to a target: a node index, None,
    a list of node indexes, or a (list, tuple) form."""
    return {
        "to_other": [(1, 4), (2, 0)],
        "to_none": [(1, None), (1, 2), (3, None)],
        "to_list": [(1, [3, 4]), (3, [0, 5, 1])],
        "make_self_loop": [(2, 2), (2, 3)],
        "make_two_cycle": [(3, 2), (2, 4)],
        "make_long_cycle": [(5, 0), (5, None), (5, 1)],
        "cycle_through_list": [(4, [0, "x"]), (0, [4, 1]), (4, None)],
        "break_and_remake": [(5, 0), (2, None), (2, 3), (0, [0])],
        "tuple_and_set": [(2, ("t", 0)), (0, {2, 5}), (2, 2)],
    }


def resolve_target(nodes, target):
    if target is None or isinstance(target, str):
        return target
    if isinstance(target, int):
        return nodes[target]
    return type(target)(resolve_target(nodes, t) for t in target)


RELINK_QUERIES = [("eq", path("x", d, "n"), k) for d in range(1, 7) for k in (0, 2, 5)] + [
    ("gt", "x.x.n", 2), ("sw", "x.x.x.s", "v"), ("eq", "x.x", None), ("eq", "x.x.x", "x"),
    ("not", ("eq", "x.x.x.n", 3)), ("in", "x.x.x.x.n", [1, 4]),
]


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "backward"])
@pytest.mark.parametrize("name", list(relink_steps()))
def test_relinking_in_the_middle_of_a_path(name, reverse, load):
    # 0 -> 1 -> 2 -> 3 -> 4 -> 5, then the steps relink; node 5 is not a member.
    nodes = [Indexable(n=i, s=f"v{i}") for i in range(6)]
    for a, b in zip(nodes, nodes[1:]):
        a.x = b
    members = nodes[:5][::-1] if reverse else nodes[:5]
    index = load(members)
    check(index, members, RELINK_QUERIES)
    for i, target in relink_steps()[name]:
        nodes[i].x = resolve_target(nodes, target)
        check(index, members, RELINK_QUERIES)
    # A view taken now answers the same.
    view = index.reduced_query(Q.ge("n", 0))
    for node in RELINK_QUERIES:
        assert same(view.reduced_query(to_query(node)).collect(), [o for o in members if ref(node, o)]), node


# ------------------------------------------------------------ narrowing, removal, union, rebase


def graph(cyclic, count=16, seed=11):
    """Random links, `x` an object and `ys` a list of two: to any node (cycles
    included), or only to nodes made before (shared, but no cycle)."""
    rng = random.Random(seed)
    nodes = [Indexable(n=i, s=f"g{i % 6}", odd=i % 2 == 1) for i in range(count)]
    for i, node in enumerate(nodes):
        targets = nodes if cyclic else nodes[:i]
        node.x = rng.choice(targets) if targets else None
        node.ys = [rng.choice(targets), rng.choice(targets)] if targets else []
    return nodes


CYCLIC = pytest.mark.parametrize("cyclic", [True, False], ids=["cyclic", "acyclic"])


GRAPH_QUERIES = [
    ("eq", "x.n", 3), ("eq", "x.x.n", 3), ("eq", "x.x.x.n", 5), ("eq", "ys.x.n", 7), ("eq", "x.ys.ys.n", 1),
    ("gt", "x.x.x.x.n", 12), ("sw", "ys.ys.s", "g5"), ("eq", "x.x.odd", True), ("in", "ys.x.x.n", [0, 1, 2]),
    ("not", ("eq", "x.x.x.odd", True)), ("and", [("lt", "x.n", 8), ("ge", "ys.x.n", 5)]),
]


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "backward"])
@CYCLIC
def test_remove_object_from_a_graph(cyclic, reverse, load):
    nodes = graph(cyclic)
    members = nodes[::-1] if reverse else list(nodes)
    index = load(members)
    check(index, members, GRAPH_QUERIES)
    for k in (0, 3, 9, 15, 5):
        index.remove_object(nodes[k])
        members.remove(nodes[k])
        check(index, members, GRAPH_QUERIES)
    nodes[1].x = nodes[0]  # through a removed object, still followed on paths
    nodes[0].x = nodes[1] if cyclic else None
    check(index, members, GRAPH_QUERIES)
    index.add_object(nodes[3])
    members.append(nodes[3])
    check(index, members, GRAPH_QUERIES)


NARROWINGS = [
    ("keywords", {"odd": True}),
    ("keywords", {"x.odd": False}),
    ("keywords", {"x.x.s": "g1"}),
    ("query", ("gt", "x.x.n", 7)),
    ("query", ("not", ("eq", "ys.x.odd", True))),
    ("query", ("or", [("eq", "x.n", 2), ("lt", "x.x.x.n", 10)])),
]


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "backward"])
@pytest.mark.parametrize("how,what", NARROWINGS)
@CYCLIC
def test_narrowing_a_graph(cyclic, how, what, reverse, load):
    nodes = graph(cyclic)
    members = nodes[::-1] if reverse else list(nodes)
    index = load(members)
    if how == "keywords":
        view = index.reduced(**what)
        kept = [o for o in members if ref_keywords(what, o)]
        assert same(view.collect(), kept)
        for node in GRAPH_QUERIES:
            assert same(view.reduced_query(to_query(node)).collect(), [o for o in kept if ref(node, o)]), node
        index.reduce(**what)
    else:
        view = index.reduced_query(to_query(what))
        kept = [o for o in members if ref(what, o)]
        assert same(view.collect(), kept)
        for node in GRAPH_QUERIES:
            assert same(view.reduced_query(to_query(node)).collect(), [o for o in kept if ref(node, o)]), node
        index.reduce_query(to_query(what))
    check(index, kept, GRAPH_QUERIES)
    for node in nodes[1::3]:  # relink after narrowing, members and dropped objects alike
        node.x = nodes[(node.n * 7 + 1) % (len(nodes) if cyclic else node.n)]
    check(index, kept, GRAPH_QUERIES)


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "backward"])
@CYCLIC
def test_union_of_indexes_holding_graphs(cyclic, reverse):
    nodes = graph(cyclic)
    first, second = nodes[:10], nodes[6:]
    if reverse:
        first, second = second[::-1], first[::-1]
    a, b = add_bulk(first), add_one_by_one(second)
    a.union_with(b)
    members = {id(o): o for o in first + second}.values()
    check(a, members, GRAPH_QUERIES)
    check(b, second, GRAPH_QUERIES)
    nodes[8].x = nodes[8] if cyclic else nodes[2]
    nodes[9].ys = [nodes[12], nodes[8]]
    check(a, members, GRAPH_QUERIES)
    check(b, second, GRAPH_QUERIES)


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("query", [("lt", "n", 8), ("eq", "x.x.odd", True), ("and", [])])
@CYCLIC
def test_rebase_of_a_graph(cyclic, query, load):
    nodes = graph(cyclic)
    index = load(nodes[::-1])
    kept = [o for o in nodes if ref(query, o)]
    rebased = index.reduced_query(to_query(query)).rebase()
    check(rebased, kept, GRAPH_QUERIES)
    del index
    gc.collect()
    check(rebased, kept, GRAPH_QUERIES)
    if cyclic:
        nodes[1].x = nodes[2]
    nodes[2].x = nodes[1]
    check(rebased, kept, GRAPH_QUERIES)


# ------------------------------------------------------------ release


def dead(refs):
    gc.collect()
    return all(r() is None for r in refs)


def ring(length, form, label):
    nodes = cycle(length, form)
    for node in nodes:
        node.label = label
    return nodes


DROPS = ["remove_object", "reduce", "reduce_query"]


def drop_objects(index, drop, gone, keep_query):
    """Takes `gone` out of `index` (whose other members are labelled "kept")."""
    if drop == "remove_object":
        for node in gone:
            index.remove_object(node)
    elif drop == "reduce":
        index.reduce(label="kept")
    else:
        index.reduce_query(keep_query)


@pytest.mark.parametrize("drop", DROPS)
@pytest.mark.parametrize("length,form", [(1, "direct"), (2, "direct"), (3, "list"), (2, "tuple")])
@pytest.mark.parametrize("load", LOADERS)
def test_dropped_cycles_are_released(load, length, form, drop):
    gone = ring(length, form, "gone")
    kept = ring(length, form, "kept")
    refs = [weakref.ref(o) for o in gone]
    index = load(gone[::-1] + kept)
    drop_objects(index, drop, gone, Q.not_(Q.eq("x.label", "gone")))
    del gone
    gc.collect()
    queries = cycle_queries(kept) + [("eq", "label", "gone"), ("eq", "x.x.label", "gone")]
    wrong = mismatches(index, kept, queries)
    del index
    assert dead(refs)
    assert wrong == []


@pytest.mark.parametrize("drop", DROPS)
@pytest.mark.parametrize("load", LOADERS)
def test_dropped_cycle_still_reached_from_a_member(load, drop):
    # A kept member still points into the dropped cycle: paths through it keep working.
    gone = ring(3, "direct", "gone")
    kept = Indexable(label="kept", n=100, s="k", x=gone[1])
    refs = [weakref.ref(o) for o in gone]
    index = load([*gone, kept])
    drop_objects(index, drop, gone, Q.eq("label", "kept"))
    del gone
    gc.collect()
    wrong = mismatches(index, [kept], cycle_queries([r() for r in refs]) + [("eq", "x.x.x.x.label", "gone")])
    kept.x = None  # now unreachable from the members
    gc.collect()
    wrong += mismatches(index, [kept], [("eq", "x.n", 1), ("eq", "x", None), ("eq", "x.x.label", "gone")])
    del index, kept
    assert dead(refs)
    assert wrong == []


@CYCLIC
def test_index_dropped_with_a_graph_releases_it(cyclic):
    nodes = graph(cyclic)
    refs = [weakref.ref(o) for o in nodes]
    index = add_bulk(nodes[::2])
    view = index.reduced_query(Q.eq("x.x.odd", True))
    index.remove_object(nodes[0])
    del nodes
    gc.collect()
    members = [r() for r in refs[2::2]]
    wrong = mismatches(index, members, GRAPH_QUERIES)
    del index, view, members
    assert dead(refs)
    assert wrong == []


# ------------------------------------------------------------ a long chain

LONG_CHAIN = textwrap.dedent("""
    import time
    from Quillmere import Index, Indexable, PyQueryExpr as Q

    N = 100_000
    start = time.monotonic()
    objs = [Indexable(n=i) for i in range(N)]
    for i in range(1, N):
        objs[i].prev = objs[i - 1]
    index = Index()
    index.add_object_many(objs)
    assert index.reduced_query(Q.eq("prev.prev.prev.n", 7)).collect() == [objs[10]]
    assert len(index.reduced_query(Q.ge("prev.prev.prev.n", N - 10)).collect()) == 7
    index.remove_object(objs[-1])
    assert index.reduced_query(Q.ge("prev.prev.prev.n", N - 10)).collect() == objs[N - 7 : N - 1]
    assert index.reduced_query(Q.eq("prev.prev.prev.n", 7)).collect() == [objs[10]]
    objs[N // 2].prev = None
    assert index.reduced_query(Q.eq("prev.prev.prev.n", N // 2 - 3)).collect() == []
    assert index.count() == N - 1
    print(f"{time.monotonic() - start:.2f}")
""")


def test_a_chain_of_100000_records():
    # In a subprocess: a slow or too-deep walk must fail the test, not hang the run.
    try:
        done = subprocess.run([sys.executable, "-c", LONG_CHAIN], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a chain of 100,000 records took more than 60 s")
    assert done.returncode == 0, done.stderr[-2000:]


# ------------------------------------------------------------ random operations


RANDOM_PATHS = ["a.name", "a.a.name", "b.a.n", "a.b.a.name", "b.b.b.n"]


def random_operation(rng, objs, indexes):
    a, b, index = rng.choice(objs), rng.choice(objs), rng.choice(indexes)
    k = rng.random()
    if k < 0.3:
        setattr(a, rng.choice("ab"), b)
    elif k < 0.4:
        setattr(a, rng.choice("ab"), None)
    elif k < 0.55:
        setattr(a, rng.choice("ab"), rng.choice([[b, rng.choice(objs)], (b,), {b}, [[b]]]))
    elif k < 0.65:
        index.add_object(a)
    elif k < 0.72:
        if a in index.collect():
            index.remove_object(a)
    elif k < 0.8:
        index.add_object_many(rng.sample(objs, 4))
    elif k < 0.85:
        other = Index()
        other.add_object_many(rng.sample(objs, 3))
        index.union_with(other)
    elif k < 0.9:
        index.reduce_query(Q.ne("n", rng.randrange(len(objs))))
    elif k < 0.95:
        a.n = rng.randrange(len(objs))
    else:
        j = rng.randrange(len(indexes))
        indexes[j] = indexes[j].reduced_query(Q.ge("n", 0)).rebase()


# Links made and broken at random (cycles through attributes and container
# elements), objects added, removed, bulk-loaded, merged, narrowed and rebased,
# with the allocations of every other step failing somewhere: after each step
# every index answers as following the attributes would, and the objects it
# reaches agree with its links.
@pytest.mark.parametrize("failing", [False, True], ids=["", "failing-allocations"])
@pytest.mark.parametrize("seed", range(6))
def test_random_operations_on_a_small_graph(seed, failing):
    import failing_allocations as fa

    rng = random.Random(seed)
    objs = [Indexable(name=f"o{i}", n=i) for i in range(12)]
    indexes = [Index(), Index()]
    for step in range(300):
        if failing and rng.random() < 0.5:
            try:
                with fa.failing(rng.choice((fa.NEW, fa.BITMAP)), rng.randrange(60)):
                    random_operation(rng, objs, indexes)
            except MemoryError:
                pass
        else:
            random_operation(rng, objs, indexes)
        for index in indexes:
            assert reach_problems(index) == "", step
            members = index.collect()
            for dotted in RANDOM_PATHS:
                v = rng.choice([f"o{i}" for i in range(len(objs))] + list(range(len(objs))))
                got = {id(o) for o in index.reduced_query(Q.eq(dotted, v)).collect()}
                assert got == {id(o) for o in members if ref(("eq", dotted, v), o)}, (step, dotted, v)
