"""Stateful model test: indexes, views and objects against a pure-Python shadow.

A hypothesis state machine adds objects (one by one and in bulk), assigns
values of every kind (numbers at their extremes, strings with multi-byte
characters and the empty string, bools, None, identity-compared objects,
containers of scalars, nested objects and containers of them), queries with
all fourteen constructors and with keywords, takes and narrows views, orders
them, reduces (by keywords and by query), removes single objects, unites,
rebases and drops indexes. After every step each standing query is
checked on every live index and view against a brute-force evaluation over the
model's objects.

In `IndexMachine` objects only ever refer to objects created before them, so
the object graph has no reference cycles. `LinkedIndexMachine` also links
objects to themselves and to objects created after them: a dotted path means
the same there (follow each attribute from every object reached, through
Indexable values and Indexable container elements), and the brute-force
evaluation still ends because a path has a finite length.

`QUILLMERE_DEEP=1` raises the number of examples for the long run. Failing
examples are kept in hypothesis' database (`.hypothesis/`) and printed with a
reproduction blob.
"""

import gc
import math
import os

import pytest

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from Quillmere import Index, Indexable
from reference import elements, get, kind, ref, ref_keywords, same, to_query, values_at

DEEP = os.environ.get("QUILLMERE_DEEP") == "1"

SENTINEL = object()  # an Unknown value: equal only to itself
FROZEN = frozenset({1, 2})  # hashable Unknown value, compared by identity as well

INTS = [0, 1, -1, 2, 7, 2**53, 2**53 + 1, 2**63 - 1, -(2**63)]
FLOATS = [0.0, -0.0, 1.0, 2.5, -7.25, math.inf, -math.inf, float(2**53), float(2**63), 1e300, 5e-324]
STRS = ["", "a", "b", "ab", "ba", "abc", "bc", "é", "éa", "日本", "本", "🙂", "a🙂b", "abcdefgh", "efgh"]
OTHERS = [True, False, None, SENTINEL, FROZEN]
ATTRS = ["n", "s", "t", "o", "k"]
DOTTED = ["o.n", "o.s", "o.t", "k.n", "k.s", "t.o", "o.o.n", "k.o.s", "o.k.n", "o.o"]
PATHS = ATTRS * 2 + DOTTED + ["missing"]

MAX_POOL = 20
MAX_INDEXES = 3
MAX_VIEWS = 3
STANDING = 4  # queries re-checked after every step


# ---------------------------------------------------------------- strategies
#
# Strategies are built once; an object of the pool is drawn as a `Ref` and
# resolved against the objects a value may refer to when it is used.


class Ref:
    def __init__(self, i):
        self.i = i

    def __repr__(self):
        return f"Ref({self.i})"


class Seen:
    """A scalar found under the query's path in the pool, its twin of another
    kind (1 for 1.0, 0 for -0.0, 1 for True) or a slice of one of its strings."""

    def __init__(self, i, piece=None):
        self.i = i
        self.piece = piece

    def __repr__(self):
        return f"Seen({self.i}, {self.piece})"


SCALAR_KINDS = ("num", "str", "bool", "other")


def scalars_of(objects, path=None):
    """The scalars under `path` in the objects (under any attribute if none is found there)."""
    if path is not None:
        found = [v for o in objects for v in values_at(o, path) if kind(v) in SCALAR_KINDS]
        if found:
            return found
    return [v for o in objects for name in ATTRS for v in elements(get(o, name)) if kind(v) in SCALAR_KINDS]


def twin(v):
    if type(v) is bool:
        return int(v)
    if type(v) is int and abs(v) <= 2**53:
        return float(v) if v else -0.0
    if type(v) is float and v.is_integer() and abs(v) < 2**63:
        return int(v)
    return v


def resolve(value, objects, seen=()):
    """`value` with every `Ref` replaced by a pool object and every `Seen` by a
    scalar of the pool (None when there is none)."""
    if isinstance(value, Ref):
        return objects[value.i % len(objects)] if objects else None
    if isinstance(value, Seen):
        if value.piece is None:
            return seen[value.i % len(seen)] if seen else None
        if value.piece == "twin":
            return twin(seen[value.i % len(seen)]) if seen else None
        strings = [v for v in seen if type(v) is str]
        if not strings:
            return ""
        s = strings[value.i % len(strings)]
        start = value.piece[0] % (len(s) + 1)
        return s[start : start + value.piece[1]]
    if type(value) in (list, tuple):
        return type(value)(resolve(v, objects, seen) for v in value)
    return value


def resolve_node(node, objects):
    if node[0] in ("and", "or"):
        return (node[0], [resolve_node(c, objects) for c in node[1]])
    if node[0] == "not":
        return ("not", resolve_node(node[1], objects))
    seen = scalars_of(objects, node[1])
    return node[:2] + tuple(resolve(v, objects, seen) for v in node[2:])


scalars = st.one_of(
    st.sampled_from(INTS + FLOATS + STRS + OTHERS),
    st.integers(-(2**63), 2**63 - 1),
    st.floats(allow_nan=False),
    st.text(alphabet="abé日🙂", max_size=6),
)
small_scalars = st.sampled_from(INTS + FLOATS + STRS + OTHERS + ["", 0, -0.0, 1, True])
refs = st.integers(0, MAX_POOL - 1).map(Ref)
seen = st.one_of(st.integers(0, 63).map(Seen), st.builds(Seen, st.integers(0, 63), st.just("twin")))
pieces = st.builds(Seen, st.integers(0, 63), st.tuples(st.integers(0, 8), st.integers(0, 4)))


def containers_of(elements_strategy):
    return st.one_of(st.lists(elements_strategy, max_size=3), st.lists(elements_strategy, max_size=3).map(tuple))


values = st.one_of(small_scalars, refs, containers_of(small_scalars), small_scalars, scalars, refs,
                   st.sets(small_scalars, max_size=3), containers_of(st.one_of(refs, small_scalars)))
attribute_maps = st.dictionaries(st.sampled_from(ATTRS), values, max_size=4)
operands = st.one_of(seen, small_scalars, seen, refs, scalars, st.just([1, 2]))
string_operands = st.one_of(pieces, st.sampled_from(STRS), pieces, st.text(alphabet="abé日🙂", max_size=3),
                            small_scalars)
number_operands = st.one_of(seen, st.sampled_from(INTS + FLOATS), seen, st.integers(-(2**63), 2**63 - 1),
                            st.floats(allow_nan=False), small_scalars)
paths = st.sampled_from(PATHS)

leaves = st.one_of(
    st.tuples(st.sampled_from(["eq", "ne"]), paths, operands),
    st.tuples(st.just("in"), paths, st.lists(operands, max_size=3)),
    st.tuples(st.sampled_from(["gt", "ge", "lt", "le"]), paths, number_operands),
    st.tuples(st.just("bt"), paths, number_operands, number_operands),
    st.tuples(st.sampled_from(["sw", "ew", "co"]), paths, string_operands),
)
query_trees = st.recursive(
    leaves,
    lambda children: st.one_of(
        st.tuples(st.sampled_from(["and", "or"]), st.lists(children, max_size=3)),
        st.tuples(st.just("not"), children),
    ),
    max_leaves=4,
)
keyword_maps = st.dictionaries(paths, operands, max_size=2)


def number_at(obj, path):
    """The number `order_by(path)` sorts `obj` by: reached through objects held
    directly (not inside containers), an int or a float that is not NaN; else None."""
    head, _, rest = path.partition(".")
    value = get(obj, head)
    if rest:
        return number_at(value, rest) if kind(value) == "ind" else None
    return value if kind(value) == "num" and value == value else None


# ---------------------------------------------------------------- the machine


class IndexModel:
    def __init__(self, index, members=()):
        self.index = index
        self.members = {id(o): o for o in members}

    def add(self, objs):
        for o in objs:
            self.members[id(o)] = o


class ViewModel:
    def __init__(self, view, root, snapshot):
        self.view = view
        self.root = root  # the IndexModel whose tables the view shares
        self.snapshot = snapshot


def pick(data, seq):
    return seq[data.draw(st.integers(0, len(seq) - 1))]


class IndexMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.pool = []
        self.indexes = []
        self.views = []
        self.standing = []

    @initialize(attrs=st.lists(attribute_maps, min_size=4, max_size=10))
    def start(self, attrs):
        for a in attrs:
            self.new_object(a)
        m = IndexModel(Index(), self.pool)
        m.index.add_object_many(self.pool)
        self.indexes.append(m)

    def draw_query(self, data):
        return resolve_node(data.draw(query_trees), self.pool)

    def draw_keywords(self, data):
        return {k: resolve(v, self.pool, scalars_of(self.pool, k)) for k, v in data.draw(keyword_maps).items()}

    # -- objects

    @precondition(lambda self: len(self.pool) < MAX_POOL)
    @rule(attrs=attribute_maps)
    def new_object(self, attrs):
        self.pool.append(Indexable(**{k: resolve(v, self.pool) for k, v in attrs.items()}))

    @precondition(lambda self: self.pool)
    @rule(data=st.data(), name=st.sampled_from(ATTRS), value=values)
    def assign(self, data, name, value):
        pos = data.draw(st.integers(0, len(self.pool) - 1))
        setattr(self.pool[pos], name, resolve(value, self.pool[:pos]))

    @precondition(lambda self: self.pool and self.indexes)
    @rule(data=st.data())
    def add_one(self, data):
        m, obj = pick(data, self.indexes), pick(data, self.pool)
        m.index.add_object(obj)
        m.add([obj])

    @precondition(lambda self: self.pool and self.indexes)
    @rule(data=st.data(), count=st.integers(0, 6), as_tuple=st.booleans())
    def add_many(self, data, count, as_tuple):
        m = pick(data, self.indexes)
        objs = [pick(data, self.pool) for _ in range(count)]
        m.index.add_object_many(tuple(objs) if as_tuple else objs)
        m.add(objs)

    # -- indexes

    @precondition(lambda self: len(self.indexes) < MAX_INDEXES)
    @rule()
    def new_index(self):
        self.indexes.append(IndexModel(Index()))

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def union(self, data):
        target, other = pick(data, self.indexes), pick(data, self.indexes)
        target.index.union_with(other.index)
        target.add(list(other.members.values()))

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def reduce(self, data):
        m = pick(data, self.indexes)
        kwargs = self.draw_keywords(data)
        m.index.reduce(**kwargs)
        kept = {k: o for k, o in m.members.items() if ref_keywords(kwargs, o)}
        # Views made before keep their ids; the dropped ones now show the placeholder.
        for v in [v for v in self.views if v.root is m]:
            shown = v.view.collect()
            assert len(shown) == len(v.snapshot)
            strays = [o for o in shown if id(o) not in kept]
            assert all(s is strays[0] and s not in self.pool for s in strays), kwargs
            assert {id(o) for o in shown if id(o) in kept} == {id(o) for o in v.snapshot if id(o) in kept}
            self.views.remove(v)
        m.members = kept
        assert same(m.index.collect(), kept.values()), kwargs

    def forget_views_showing(self, m, gone):
        """Views of `m` made before objects of `gone` left it now show the
        placeholder for them (and nothing else changes): checked, then no
        longer followed."""
        for v in [v for v in self.views if v.root is m and any(id(o) in gone for o in v.snapshot)]:
            shown = v.view.collect()
            assert len(shown) == len(v.snapshot) == v.view.count()
            strays = [o for o in shown if id(o) not in m.members]
            assert len(strays) == sum(id(o) in gone for o in v.snapshot)
            assert all(s is strays[0] and s not in self.pool for s in strays)
            self.views.remove(v)

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def reduce_by_query(self, data):
        m = pick(data, self.indexes)
        node = self.draw_query(data)
        m.index.reduce_query(to_query(node))
        kept = {k: o for k, o in m.members.items() if ref(node, o)}
        gone = {k: o for k, o in m.members.items() if k not in kept}
        m.members = kept
        self.forget_views_showing(m, gone)
        assert same(m.index.collect(), kept.values()), node

    @precondition(lambda self: self.indexes and self.pool)
    @rule(data=st.data())
    def remove_one(self, data):
        m, obj = pick(data, self.indexes), pick(data, self.pool)
        if id(obj) not in m.members:
            with pytest.raises(KeyError):
                m.index.remove_object(obj)
            return
        m.index.remove_object(obj)
        del m.members[id(obj)]
        self.forget_views_showing(m, {id(obj)})
        assert same(m.index.collect(), m.members.values())

    @precondition(lambda self: self.views)
    @rule(data=st.data(), path=paths, descending=st.booleans(), limit=st.one_of(st.none(), st.integers(0, 6)))
    def order_view(self, data, path, descending, limit):
        v = pick(data, self.views)
        in_order = v.view.collect()
        keyed = [(number_at(o, path), o) for o in in_order]
        expected = [o for _, o in sorted(((n, o) for n, o in keyed if n is not None), key=lambda p: p[0],
                                         reverse=descending)][:limit]
        got = v.view.order_by(path, descending=descending, limit=limit)
        assert [id(o) for o in got] == [id(o) for o in expected], (path, descending, limit)
        assert v.view.head(len(in_order) // 2) == in_order[: len(in_order) // 2]
        assert v.view.first() is (in_order[0] if in_order else None)

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def drop_index(self, data):
        m = pick(data, self.indexes)
        self.indexes.remove(m)
        del m.index
        # A view keeps the tables it shares; its objects are still there.
        for v in [v for v in self.views if v.root is m]:
            assert same(v.view.collect(), v.snapshot)
            self.views.remove(v)

    @rule()
    def collect_garbage(self):
        # The young generations hold this example's objects; a full pass would
        # mostly walk the test runner's own heap.
        gc.collect(1)

    # -- queries

    @precondition(lambda self: self.indexes)
    @rule(data=st.data(), count=st.integers(1, 4))
    def query(self, data, count):
        for _ in range(count):
            node = self.draw_query(data)
            self.standing.append((node, to_query(node)))
            self.check_query(*self.standing[-1])
        del self.standing[:-STANDING]

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def keyword_query(self, data):
        m = pick(data, self.indexes)
        kwargs = self.draw_keywords(data)
        expected = [o for o in m.members.values() if ref_keywords(kwargs, o)]
        assert same(m.index.get_by_attribute(**kwargs), expected), kwargs
        assert same(m.index.reduced(**kwargs).collect(), expected), kwargs

    # -- views

    def keep_view(self, v):
        self.views.append(v)
        del self.views[:-MAX_VIEWS]

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def take_view(self, data):
        m = pick(data, self.indexes)
        node = self.draw_query(data)
        snapshot = [o for o in m.members.values() if ref(node, o)]
        view = m.index.reduced_query(to_query(node))
        assert same(view.collect(), snapshot), node
        self.keep_view(ViewModel(view, m, snapshot))

    @precondition(lambda self: self.views)
    @rule(data=st.data(), by_keywords=st.booleans())
    def narrow_view(self, data, by_keywords):
        v = pick(data, self.views)
        if by_keywords:
            node = self.draw_keywords(data)
            narrowed = v.view.reduced(**node)
            snapshot = [o for o in v.snapshot if ref_keywords(node, o)]
        else:
            node = self.draw_query(data)
            narrowed = v.view.reduced_query(to_query(node))
            snapshot = [o for o in v.snapshot if ref(node, o)]
        assert same(narrowed.collect(), snapshot), node
        self.keep_view(ViewModel(narrowed, v.root, snapshot))

    @precondition(lambda self: self.views and len(self.indexes) < MAX_INDEXES)
    @rule(data=st.data())
    def rebase(self, data):
        v = pick(data, self.views)
        m = IndexModel(v.view.rebase(), v.snapshot)
        assert same(m.index.collect(), v.snapshot)
        self.indexes.append(m)

    # -- after every step

    def check_query(self, node, query):
        for m in self.indexes:
            expected = [o for o in m.members.values() if ref(node, o)]
            assert same(m.index.reduced_query(query).collect(), expected), node
        for v in self.views:
            expected = [o for o in v.snapshot if ref(node, o)]
            assert same(v.view.reduced_query(query).collect(), expected), node

    @invariant()
    def agrees_with_model(self):
        for m in self.indexes:
            assert same(m.index.collect(), m.members.values())
            assert m.index.count() == len(m.members)
        for v in self.views:
            assert same(v.view.collect(), v.snapshot)
            assert v.view.count() == len(v.snapshot)
        for node, query in self.standing:
            self.check_query(node, query)


IndexMachine.TestCase.settings = settings(
    max_examples=5000 if DEEP else 200,
    stateful_step_count=50,
    # The everyday run explores the same fixed examples every time (so a
    # clean checkout's result does not depend on luck); the deep run explores.
    derandomize=not DEEP,
    database=None if not DEEP else settings.default.database,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
test_index_machine = IndexMachine.TestCase


MAX_BACK_LINKS = 6  # links that may close cycles, per example
links = st.one_of(refs, containers_of(refs), containers_of(st.one_of(refs, small_scalars)),
                  st.sets(refs, min_size=1, max_size=2))

AROUND = ["o.n", "o.o.n", "o.o.o.n", "o.o.o.o.s", "k.n", "k.k.n", "k.o.k.s", "o.k.o.k.n", "t.o.o", "o.o", "k.k.k"]
around_leaves = st.one_of(st.tuples(st.sampled_from(["eq", "ne"]), st.sampled_from(AROUND), seen),
                          st.tuples(st.just("sw"), st.sampled_from(AROUND), pieces),
                          st.tuples(st.just("in"), st.sampled_from(AROUND), st.lists(seen, max_size=2)))


class LinkedIndexMachine(IndexMachine):
    """The machine above, whose objects may also refer to themselves and to
    objects made after them, so that paths run around cycles."""

    def __init__(self):
        super().__init__()
        self.back_links = 0

    @precondition(lambda self: self.pool and self.back_links < MAX_BACK_LINKS)
    @rule(data=st.data(), name=st.sampled_from(["o", "k", "t"]), value=links)
    def link_back(self, data, name, value):
        # To the object itself or to one made after it: with the links the
        # later objects already have to earlier ones, that closes cycles.
        self.back_links += 1
        pos = data.draw(st.integers(0, len(self.pool) - 1))
        setattr(self.pool[pos], name, resolve(value, self.pool[pos:]))

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def query_around(self, data):
        # A leaf on a path that may run around a cycle, its operand a value
        # found under that path, kept standing like the other queries.
        node = resolve_node(data.draw(around_leaves), self.pool)
        self.standing.append((node, to_query(node)))
        self.check_query(*self.standing[-1])
        del self.standing[:-STANDING]


LinkedIndexMachine.TestCase.settings = settings(IndexMachine.TestCase.settings,
                                                max_examples=2000 if DEEP else 100)
test_linked_index_machine = LinkedIndexMachine.TestCase
