"""Bad input to every public call: wrong arguments, values the value model
cannot hold, NaN, misbehaving objects, very long strings, deep nesting and very
wide objects. Each gives its exception or a correct result, and the index
answers afterwards exactly as a fresh rebuild from the objects does.

Cases that could hang (a `__hash__` that calls back into an index while the
index is inserting) run in subprocesses, all started at once, with a timeout.
"""

import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

import Quillmere
from Quillmere import FilteredIndex, Index, Indexable, PyQueryExpr as Q

HUGE = [2**64, 2**63, -(2**63) - 1]
SURROGATES = ["\ud800", "a\udcff"]


def ids(objs):
    return sorted(id(o) for o in objs)


@pytest.fixture
def world():
    child = Indexable(a=7, s="kid")
    objs = [
        Indexable(a=1, s="apple", l=[1, "x"], o=child),
        Indexable(a=2.5, s="", l=(3,), o=None),
        Indexable(a=True, s="banana", l={1, 2}),
        Indexable(s="cherry", o=[child]),
        child,
    ]
    idx = Index()
    idx.add_object_many(objs)
    return idx, objs


PROBES = [
    Q.eq("a", 1), Q.ne("a", 1), Q.gt("a", 0), Q.le("a", 2.5), Q.bt("a", 1, 7), Q.eq("a", True),
    Q.eq("s", ""), Q.starts_with("s", "b"), Q.contains("s", "an"), Q.ends_with("s", "y"),
    Q.eq("l", 1), Q.in_("l", [3, "x"]), Q.eq("o.a", 7), Q.eq("o.s", "kid"), Q.eq("o", None),
]


def assert_consistent(idx, objs):
    """The index answers as a fresh rebuild from the objects' current values."""
    fresh = Index()
    for o in objs:
        fresh.add_object(o)
    assert ids(idx.collect()) == ids(objs)
    for q in PROBES:
        assert ids(idx.reduced_query(q).collect()) == ids(fresh.reduced_query(q).collect()), q


# ---------------------------------------------------------------- argument errors

ARGUMENT_ERRORS = [
    # (call, exception, exact message)
    (lambda i, v, o: Quillmere.sum_as_string(1), TypeError, "sum_as_string() missing 1 required positional argument: 'b'"),
    (lambda i, v, o: Quillmere.sum_as_string(1, 2, 3), TypeError, "sum_as_string() takes 2 positional arguments but 3 were given"),
    (lambda i, v, o: Quillmere.sum_as_string(1, a=2), TypeError, "sum_as_string() got multiple values for argument 'a'"),
    (lambda i, v, o: Quillmere.sum_as_string(1, 2, c=3), TypeError, "sum_as_string() got an unexpected keyword argument 'c'"),
    (lambda i, v, o: Quillmere.sum_as_string(1.0, 1), TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
    (lambda i, v, o: Quillmere.sum_as_string(1, "x"), TypeError, "argument 'b': 'str' object cannot be interpreted as an integer"),
    (lambda i, v, o: Index(1), TypeError, "Index() takes 0 positional arguments but 1 was given"),
    (lambda i, v, o: Index(a=1), TypeError, "Index() got an unexpected keyword argument 'a'"),
    (lambda i, v, o: i.add_object(), TypeError, "Index.add_object() missing 1 required positional argument: 'py_ref'"),
    (lambda i, v, o: i.add_object(o, o), TypeError, "Index.add_object() takes 1 positional argument but 2 were given"),
    (lambda i, v, o: i.add_object(x=o), TypeError, "Index.add_object() got an unexpected keyword argument 'x'"),
    (lambda i, v, o: i.add_object(5), TypeError, "argument 'py_ref': 'int' object cannot be converted to 'Indexable'"),
    (lambda i, v, o: i.add_object(v), TypeError, "argument 'py_ref': 'FilteredIndex' object cannot be converted to 'Indexable'"),
    (lambda i, v, o: i.add_object_many(), TypeError, "Index.add_object_many() missing 1 required positional argument: 'objs'"),
    (lambda i, v, o: i.add_object_many("ab"), TypeError, "argument 'objs': Can't extract `str` to `Vec`"),
    (lambda i, v, o: i.add_object_many(5), TypeError, "argument 'objs': 'int' object cannot be converted to 'Sequence'"),
    (lambda i, v, o: i.add_object_many([Indexable(a=1), 5]), TypeError, "argument 'objs': 'int' object cannot be converted to 'Indexable'"),
    (lambda i, v, o: i.collect(1), TypeError, "Index.collect() takes no arguments (1 given)"),
    (lambda i, v, o: i.collect(a=1), TypeError, "Index.collect() takes no keyword arguments"),
    (lambda i, v, o: i.get_by_attribute(1), TypeError, "Index.get_by_attribute() takes 0 positional arguments but 1 was given"),
    (lambda i, v, o: i.reduced(1), TypeError, "Index.reduced() takes 0 positional arguments but 1 was given"),
    (lambda i, v, o: i.reduce(1), TypeError, "Index.reduce() takes 0 positional arguments but 1 was given"),
    (lambda i, v, o: i.reduced_query(), TypeError, "Index.reduced_query() missing 1 required positional argument: 'query'"),
    (lambda i, v, o: i.reduced_query(Q.and_(), Q.and_()), TypeError, "Index.reduced_query() takes 1 positional argument but 2 were given"),
    (lambda i, v, o: i.reduced_query(3), TypeError, "argument 'query': 'int' object cannot be converted to 'PyQueryExpr'"),
    (lambda i, v, o: i.union_with(), TypeError, "Index.union_with() missing 1 required positional argument: 'other'"),
    (lambda i, v, o: i.union_with(v), TypeError, "argument 'other': 'FilteredIndex' object cannot be converted to 'Index'"),
    (lambda i, v, o: FilteredIndex(), TypeError, "No constructor defined for FilteredIndex"),
    (lambda i, v, o: v.reduced(1), TypeError, "FilteredIndex.reduced() takes 0 positional arguments but 1 was given"),
    (lambda i, v, o: v.reduced_query(), TypeError, "FilteredIndex.reduced_query() missing 1 required positional argument: 'query'"),
    (lambda i, v, o: v.reduced_query("a"), TypeError, "argument 'query': 'str' object cannot be converted to 'PyQueryExpr'"),
    (lambda i, v, o: v.collect(1), TypeError, "FilteredIndex.collect() takes no arguments (1 given)"),
    (lambda i, v, o: v.rebase(1), TypeError, "FilteredIndex.rebase() takes no arguments (1 given)"),
    (lambda i, v, o: Q(), TypeError, "No constructor defined for PyQueryExpr"),
    (lambda i, v, o: Q.eq("a"), TypeError, "PyQueryExpr.eq() missing 1 required positional argument: 'value'"),
    (lambda i, v, o: Q.ne("a", 1, 2), TypeError, "PyQueryExpr.ne() takes 2 positional arguments but 3 were given"),
    (lambda i, v, o: Q.gt("a", 1, x=2), TypeError, "PyQueryExpr.gt() got an unexpected keyword argument 'x'"),
    (lambda i, v, o: Q.bt("a", 1), TypeError, "PyQueryExpr.bt() missing 1 required positional argument: 'upper'"),
    (lambda i, v, o: Q.lt(1, 2), TypeError, "argument 'attr': 'int' object cannot be converted to 'PyString'"),
    (lambda i, v, o: Q.contains(b"a", "a"), TypeError, "argument 'attr': 'bytes' object cannot be converted to 'PyString'"),
    (lambda i, v, o: Q.in_("a", "xyz"), TypeError, "argument 'values': Can't extract `str` to `Vec`"),
    (lambda i, v, o: Q.in_("a", 5), TypeError, "argument 'values': 'int' object cannot be converted to 'Sequence'"),
    (lambda i, v, o: Q.and_(Q.eq("a", 1), 1), TypeError, "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
    (lambda i, v, o: Q.or_(exprs=Q.eq("a", 1)), TypeError, "PyQueryExpr.or_() got an unexpected keyword argument 'exprs'"),
    (lambda i, v, o: Q.not_(), TypeError, "PyQueryExpr.not_() missing 1 required positional argument: 'exprs'"),
    (lambda i, v, o: Q.not_(None), TypeError, "argument 'exprs': 'NoneType' object cannot be converted to 'PyQueryExpr'"),
    (lambda i, v, o: delattr(o, "a"), AttributeError, "can't delete attribute"),
    (lambda i, v, o: o.__setattr__(5, 1), TypeError, "attribute name must be string, not 'int'"),
]


@pytest.mark.parametrize("call, exc, message", ARGUMENT_ERRORS)
def test_argument_errors(world, call, exc, message):
    idx, objs = world
    with pytest.raises(exc) as info:
        call(idx, idx.reduced(), objs[0])
    assert str(info.value) == message
    assert_consistent(idx, objs)


@pytest.mark.parametrize("a, b", [(-1, 1), (2**64, 0), (0, 2**64)])
def test_sum_as_string_out_of_range(a, b):
    with pytest.raises(OverflowError):
        Quillmere.sum_as_string(a, b)


# ---------------------------------------------------------------- values the model cannot hold

VALUE_ENTRIES = {
    "constructor": lambda i, v, o, x: Indexable(a=x),
    "assignment": lambda i, v, o, x: setattr(o, "a", x),
    "assignment new name": lambda i, v, o, x: setattr(o, "fresh", x),
    "eq": lambda i, v, o, x: Q.eq("a", x),
    "gt": lambda i, v, o, x: Q.gt("a", x),
    "bt lower": lambda i, v, o, x: Q.bt("a", x, 1),
    "bt upper": lambda i, v, o, x: Q.bt("a", 1, x),
    "in_": lambda i, v, o, x: Q.in_("a", [1, x]),
    "contains": lambda i, v, o, x: Q.contains("s", x),
    "get_by_attribute": lambda i, v, o, x: i.get_by_attribute(a=x),
    "reduced": lambda i, v, o, x: i.reduced(s="apple", a=x),
    "reduce": lambda i, v, o, x: i.reduce(a=x),
    "view reduced": lambda i, v, o, x: v.reduced(a=x),
}


@pytest.mark.parametrize("entry", VALUE_ENTRIES)
@pytest.mark.parametrize("value", HUGE + SURROGATES, ids=repr)
def test_unrepresentable_values_raise_and_change_nothing(world, entry, value):
    idx, objs = world
    before = objs[0].a
    expected = (OverflowError, str(value)) if isinstance(value, int) else (UnicodeEncodeError, "surrogates not allowed")
    with pytest.raises(expected[0], match=expected[1]):
        VALUE_ENTRIES[entry](idx, idx.reduced(), objs[0], value)
    assert objs[0].a == before
    assert not hasattr(objs[0], "fresh")
    assert_consistent(idx, objs)


NAME_ENTRIES = {
    "constructor": lambda i, v, o, n: Indexable(**{n: 1}),
    "assignment": lambda i, v, o, n: setattr(o, n, 1),
    "eq attr": lambda i, v, o, n: Q.eq(n, 1),
    "get_by_attribute": lambda i, v, o, n: i.get_by_attribute(**{n: 1}),
    "reduced": lambda i, v, o, n: i.reduced(**{n: 1}),
    "reduce": lambda i, v, o, n: i.reduce(**{n: 1}),
    "view reduced": lambda i, v, o, n: v.reduced(**{n: 1}),
}


@pytest.mark.parametrize("entry", NAME_ENTRIES)
@pytest.mark.parametrize("name", SURROGATES, ids=repr)
def test_unencodable_names_raise_and_change_nothing(world, entry, name):
    idx, objs = world
    with pytest.raises(UnicodeEncodeError):
        NAME_ENTRIES[entry](idx, idx.reduced(), objs[0], name)
    with pytest.raises(AttributeError, match="Invalid attribute name"):
        getattr(objs[0], name)
    assert_consistent(idx, objs)


def test_container_elements_at_the_limits_are_kept_as_objects(world):
    idx, objs = world
    odd = Indexable(l=[2**64, "\ud800", 1, "ok"])
    idx.add_object(odd)
    objs.append(odd)
    assert ids(idx.reduced_query(Q.eq("l", 1)).collect()) == ids([objs[0], objs[2], odd])
    assert ids(idx.get_by_attribute(l="ok")) == ids([odd])
    odd.l = [1]
    assert_consistent(idx, objs)


# ---------------------------------------------------------------- NaN


@pytest.fixture
def numbers():
    objs = [Indexable(n=v) for v in (1, 2.5, math.inf, -math.inf, -0.0, math.nan)]
    idx = Index()
    idx.add_object_many(objs)
    return idx, objs


@pytest.mark.parametrize("query", [
    Q.gt("n", math.nan), Q.ge("n", math.nan), Q.lt("n", math.nan), Q.le("n", math.nan),
    Q.bt("n", 0, math.nan), Q.bt("n", math.nan, 5), Q.bt("n", math.nan, math.nan),
], ids=["gt", "ge", "lt", "le", "bt upper", "bt lower", "bt both"])
def test_nan_operand_is_unordered(numbers, query):
    idx, _ = numbers
    assert idx.reduced_query(query).collect() == []


def test_nan_equality_and_other_values(numbers):
    idx, objs = numbers
    nan = objs[-1]
    # Equality on the stored bit pattern finds the NaN value; the others are untouched by it.
    assert idx.reduced_query(Q.eq("n", math.nan)).collect() == [nan]
    assert ids(idx.reduced_query(Q.ne("n", math.nan)).collect()) == ids(objs[:-1])
    assert ids(idx.reduced_query(Q.eq("n", 0)).collect()) == ids([objs[4]])
    assert ids(idx.reduced_query(Q.bt("n", -math.inf, math.inf)).collect()) == ids(objs[:-1])
    nan.n = 3
    assert ids(idx.reduced_query(Q.bt("n", 2.5, 3)).collect()) == ids([objs[1], nan])
    assert idx.reduced_query(Q.eq("n", math.nan)).collect() == []


def nan_index(how):
    """Numbers with a NaN of each sign, reaching the index by `how`."""
    values = [1, math.nan, -math.nan, -1, math.inf, -math.inf]
    objs = [Indexable(n=v, k=1) for v in values]
    idx = Index()
    if how == "add_object":
        for o in objs:
            idx.add_object(o)
    elif how == "add_object_many":
        idx.add_object_many(objs)
    elif how == "assigned":  # number to number: moved in place
        for o in objs:
            o.n = 0
        idx.add_object_many(objs)
        for o, v in zip(objs, values):
            o.n = v
    elif how == "union_with":
        idx.add_object_many(objs[:3])
        other = Index()
        other.add_object_many(objs[3:])
        idx.union_with(other)
    elif how == "rebase":
        idx.add_object_many(objs)
        idx = idx.reduced().rebase()
    elif how == "reduce":
        idx.add_object_many(objs + [Indexable(n=math.nan, k=0), Indexable(n=2, k=0)])
        idx.reduce(k=1)
    return idx, objs


@pytest.mark.parametrize("how", ["add_object", "add_object_many", "assigned", "union_with", "rebase", "reduce"])
@pytest.mark.parametrize("query, holds", [
    (Q.gt("n", 0), lambda x: x > 0),
    (Q.ge("n", -math.inf), lambda x: x >= -math.inf),
    (Q.lt("n", 0), lambda x: x < 0),
    (Q.le("n", math.inf), lambda x: x <= math.inf),
    (Q.bt("n", -math.inf, math.inf), lambda x: -math.inf <= x <= math.inf),
    (Q.not_(Q.gt("n", 0)), lambda x: not x > 0),
    (Q.not_(Q.le("n", 0)), lambda x: not x <= 0),
], ids=["gt", "ge", "lt", "le", "bt", "not gt", "not le"])
def test_stored_nan_is_unordered(how, query, holds):
    idx, objs = nan_index(how)
    assert ids(idx.reduced_query(query).collect()) == ids(o for o in objs if holds(o.n))


def test_nan_record_follows_assignment():
    a, b = Indexable(n=math.nan), Indexable(n=-math.nan)
    idx = Index()
    idx.add_object_many([a, b])
    a.n = 5  # NaN to number, in place
    b.n = "x"  # NaN removed
    b.n = 7  # a number inserted for the same object
    assert ids(idx.reduced_query(Q.gt("n", 0)).collect()) == ids([a, b])
    a.n = -math.nan  # number to NaN, in place
    assert idx.reduced_query(Q.gt("n", 0)).collect() == [b] and idx.reduced_query(Q.lt("n", 0)).collect() == []
    assert idx.reduced_query(Q.eq("n", -math.nan)).collect() == [a]


# ---------------------------------------------------------------- misbehaving objects


class RaisingHash:
    def __hash__(self):
        raise ValueError("no hash")


class RaisingEq:
    def __eq__(self, other):
        raise ValueError("no eq")

    __hash__ = object.__hash__


class Unhashable:
    __hash__ = None


@pytest.mark.parametrize("cls", [RaisingHash, RaisingEq, Unhashable])
def test_misbehaving_values_compare_by_identity(world, cls):
    idx, objs = world
    bad, twin = cls(), cls()
    holder = Indexable(a=bad, l=[bad, 1])
    idx.add_object(holder)
    objs.append(holder)
    for q in (Q.eq("a", bad), Q.eq("l", bad), Q.in_("a", [twin, bad])):
        assert idx.reduced_query(q).collect() == [holder]
    assert idx.reduced_query(Q.eq("a", twin)).collect() == []
    assert idx.get_by_attribute(a=bad) == [holder]
    assert idx.reduced_query(Q.ne("a", bad)).collect() == [o for o in idx.collect() if o is not holder]
    holder.a = 1
    holder.l = [twin]
    assert idx.reduced_query(Q.eq("l", twin)).collect() == [holder]
    assert_consistent(idx, objs)


class Interrupting:
    """A value whose hash, and whose length as a sequence, raise `exc` until it is None."""

    def __init__(self, exc):
        self.exc = exc

    def _check(self):
        if self.exc is not None:
            raise self.exc

    def __hash__(self):
        self._check()
        return 7

    def __len__(self):
        self._check()
        return 0

    def __getitem__(self, i):
        raise IndexError(i)


# Calls that classify `bad` (or a list holding it); holder is objs[0] of `world`.
CLASSIFYING_CALLS = {
    "construct": lambda idx, holder, bad, lst: Indexable(a=bad),
    "construct with element": lambda idx, holder, bad, lst: Indexable(l=lst),
    "assign": lambda idx, holder, bad, lst: setattr(holder, "a", bad),
    "assign element": lambda idx, holder, bad, lst: setattr(holder, "l", lst),
    "eq": lambda idx, holder, bad, lst: Q.eq("a", bad),
    "in_": lambda idx, holder, bad, lst: Q.in_("a", [1, bad]),
    "in_ length": lambda idx, holder, bad, lst: Q.in_("a", bad),
    "get_by_attribute": lambda idx, holder, bad, lst: idx.get_by_attribute(a=bad),
    "reduce": lambda idx, holder, bad, lst: idx.reduce(a=bad),
}


@pytest.mark.parametrize("call", CLASSIFYING_CALLS.values(), ids=CLASSIFYING_CALLS.keys())
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interruption_in_classification_propagates(world, exc, call):
    idx, objs = world
    holder = objs[0]
    old_l = holder.l
    bad = Interrupting(exc)
    lst = ["after", bad]
    with pytest.raises(exc):
        call(idx, holder, bad, lst)
    assert holder.a == 1 and holder.l is old_l
    assert_consistent(idx, objs)
    # Nothing of the interrupted classification is left behind: the same list
    # is read in full once its element behaves.
    bad.exc = None
    holder.l = lst
    assert idx.get_by_attribute(l="after") == [holder] and idx.reduced_query(Q.eq("l", bad)).collect() == [holder]
    assert_consistent(idx, objs)


CALLBACK_SCRIPT = textwrap.dedent("""
    import sys
    from Quillmere import Index, Indexable, PyQueryExpr as Q
    action, where = sys.argv[1], sys.argv[2]
    idx = Index()
    base = Indexable(a=1, n=2.5)
    other = Indexable(a=2)
    idx.add_object(base)
    ACTIONS = {
        "query": lambda: idx.reduced_query(Q.gt("n", 1)).collect(),
        "add": lambda: idx.add_object(other),
        "assign": lambda: setattr(base, "a", 3),
        "union": lambda: idx.union_with(Index()),
    }
    calls = 0
    class CallsBack:
        def __hash__(self):
            global calls
            calls += 1
            ACTIONS[action]()
            return 7
    elem = CallsBack()
    if where == "add_object":
        obj = Indexable(t=[elem, 1])
        idx.add_object(obj)
    elif where == "add_object_many":
        obj = Indexable(t=[elem, 1])
        idx.add_object_many([Indexable(n=5), obj])
    elif where == "assignment":
        obj = base
        base.t = [elem, 1]
    elif where == "rebase":
        obj = Indexable(t=[elem, 1])
        idx.add_object(obj)
        idx = idx.reduced().rebase()
    assert calls > 0
    found = idx.get_by_attribute(t=1)
    assert obj in found, found
    assert idx.reduced_query(Q.eq("t", elem)).collect() == [obj]
    print("ok")
""")
CALLBACK_CASES = [(a, w) for w in ("add_object", "add_object_many", "assignment", "rebase")
                  for a in ("query", "add", "assign", "union")]
TIMEOUT = 20


def child_env():
    """The environment of a child that imports this very build of the module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(Quillmere.__file__), env.get("PYTHONPATH")]))
    return env


@pytest.fixture(scope="module")
def callback_runs():
    """Every callback case started at once; each test waits for its own."""
    started = time.monotonic()
    procs = {case: subprocess.Popen([sys.executable, "-c", CALLBACK_SCRIPT, *case], env=child_env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for case in CALLBACK_CASES}
    yield started, procs
    for p in procs.values():
        if p.poll() is None:
            p.kill()
        p.wait()


@pytest.mark.parametrize("case", CALLBACK_CASES, ids="-".join)
def test_hash_calling_back_into_the_index(callback_runs, case):
    started, procs = callback_runs
    proc = procs[case]
    try:
        out, _ = proc.communicate(timeout=max(0.1, started + TIMEOUT - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"{case} did not finish within {TIMEOUT} s")
    assert proc.returncode == 0 and out.strip().endswith("ok"), out


# ---------------------------------------------------------------- size and depth

MB = 1 << 20


def test_megabyte_operands_names_and_paths(world):
    idx, objs = world
    big = "é" * (MB // 2)
    for make in (Q.eq, Q.ne, Q.starts_with, Q.ends_with, Q.contains):
        expected = idx.collect() if make is Q.ne else []
        assert ids(idx.reduced_query(make("s", big)).collect()) == ids(expected)
    assert idx.get_by_attribute(s=big) == []
    # A megabyte attribute name and a megabyte dotted path.
    name = "n" * MB
    wide = Indexable(**{name: 1})
    idx.add_object(wide)
    objs.append(wide)
    assert idx.reduced_query(Q.eq(name, 1)).collect() == [wide]
    assert getattr(wide, name) == 1
    assert idx.reduced_query(Q.eq("o." + name, 1)).collect() == []
    assert idx.reduced_query(Q.eq(".".join(["o"] * (MB // 2)), 1)).collect() == []
    assert_consistent(idx, objs)


STORE_BIG_STRING = textwrap.dedent("""
    import resource
    from Quillmere import Index, Indexable, PyQueryExpr as Q
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    big = "x" * (1 << 20) + "END"
    objs = [Indexable(s=big), Indexable(s="short")]
    idx = Index()
    idx.add_object_many(objs)
    assert idx.get_by_attribute(s=big) == objs[:1]
    assert idx.reduced_query(Q.ends_with("s", "xEND")).collect() == objs[:1]
    objs[0].s = "gone"
    assert idx.reduced_query(Q.starts_with("s", "x")).collect() == []
    print("ok")
""")


def test_megabyte_string_value():
    proc = subprocess.run([sys.executable, "-c", STORE_BIG_STRING], env=child_env(), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-2000:]


def test_lists_nested_a_thousand_deep(world):
    idx, objs = world
    deep = 1
    for _ in range(1000):
        deep = [deep]
    holder = Indexable(l=deep, m=[2, [1]])
    idx.add_object(holder)
    objs.append(holder)
    # Equality looks one level into a container.
    assert holder not in idx.get_by_attribute(l=1)
    assert idx.get_by_attribute(m=2) == [holder]
    assert holder not in idx.get_by_attribute(m=1)
    holder.l = 1
    assert holder in idx.get_by_attribute(l=1)
    holder.l = deep
    assert_consistent(idx, objs)


def test_objects_nested_a_thousand_deep():
    leaf = Indexable(v="leaf")
    chain = [leaf]
    for i in range(1000):
        chain.append(Indexable(c=chain[-1], v=i))
    top = chain[-1]
    path = ".".join(["c"] * 1000) + ".v"
    idx, bulk = Index(), Index()
    idx.add_object(top)
    bulk.add_object_many([top])
    for index in (idx, bulk, idx.reduced().rebase()):
        assert index.reduced_query(Q.eq(path, "leaf")).collect() == [top]
        assert index.reduced_query(Q.eq("c.c.v", 997)).collect() == [top]
    leaf.v = "moved"
    assert idx.reduced_query(Q.eq(path, "leaf")).collect() == []
    assert bulk.reduced_query(Q.eq(path, "moved")).collect() == [top]
    idx.reduce(v=999)
    assert idx.reduced_query(Q.eq(path, "moved")).collect() == [top]
    idx.reduce(v=0)
    assert idx.collect() == [] and idx.reduced_query(Q.eq(path, "moved")).collect() == []


RELEASE_CHAIN = textwrap.dedent("""
    import gc, sys, threading
    from Quillmere import Index, Indexable
    depth, link, holder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    def alive():
        return sum(type(o) is Indexable for o in gc.get_objects())
    Index()  # creates the module's placeholder object, kept for the process
    before = alive()
    held = {"node": None}
    for _ in range(depth):
        held["node"] = Indexable(next=[held["node"]] if link == "list" else held["node"])
    if holder == "index":
        # Added on a roomy stack (adding nests one level per link): the
        # release is what is under test.
        def add():
            held["index"] = Index()
            held["index"].add_object(held["node"])
            held["view"] = held["index"].reduced()
        threading.stack_size(256 << 20)
        adder = threading.Thread(target=add)
        adder.start()
        adder.join()
    # Dropped on a thread with a small stack: the release must not grow with the depth.
    threading.stack_size(256 << 10)
    worker = threading.Thread(target=held.clear)
    worker.start()
    worker.join()
    assert alive() == before
    assert Indexable(next=Indexable()).next is not None
    print("ok")
""")


# Adding a chain to an index nests one index per link (quadratic in the depth,
# and itself recursive), so the held chain is shorter.
@pytest.mark.parametrize("depth, holder", [(200_000, "none"), (5_000, "index")])
@pytest.mark.parametrize("link", ["attribute", "list"])
def test_releasing_a_long_chain_of_objects(depth, link, holder):
    proc = subprocess.run([sys.executable, "-c", RELEASE_CHAIN, str(depth), link, holder], env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", (proc.returncode, proc.stderr[-2000:])


DEEP_CHAIN = textwrap.dedent("""
    import threading
    from Quillmere import Index, Indexable, PyQueryExpr as Q
    DEPTH = 3000
    chain = [Indexable(v=0)]
    for i in range(1, DEPTH + 1):
        chain.append(Indexable(v=i, next=chain[-1]))
    top, bottom = chain[-1], chain[0]
    deep_path = ".".join(["next"] * (DEPTH - 1)) + ".v"

    def on_stack(kib, work):
        threading.stack_size(kib << 10)
        out = {}
        def run():
            try:
                out["value"] = work()
            except BaseException as e:
                out["error"] = e
        t = threading.Thread(target=run)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def members(idx):
        return sorted(o.v for o in idx.reduced_query(Q.ge("v", -10)).collect())

    def refused(kib, work):
        try:
            on_stack(kib, work)
        except RecursionError as e:
            assert "recursion" in str(e)
            return True
        return False

    # Indexing a chain costs no stack, however long: every way in works on a
    # small stack.
    idx = Index()
    keeper = Indexable(v=-1, next=None)
    idx.add_object(keeper)
    on_stack(256, lambda: idx.add_object(top))
    assert members(idx) == [-1, DEPTH]
    other = Index()
    on_stack(256, lambda: other.add_object_many([top]))
    def link():
        keeper.next = top
    on_stack(256, link)
    assert idx.get_by_attribute(**{"next.v": DEPTH}) == [keeper]
    on_stack(256, lambda: idx.union_with(other))
    assert members(idx) == [-1, DEPTH]

    # A path as long as the chain is evaluated one level of stack per
    # component: it answers on a roomy stack and fails whole on a small one.
    assert on_stack(256 << 10, lambda: idx.reduced_query(Q.eq(deep_path, 1)).collect()) == [top]
    assert refused(256, lambda: idx.reduced_query(Q.eq(deep_path, 1)).collect())
    # Narrowing and dropping walk the reach without recursing.
    on_stack(256, lambda: idx.reduce(v=DEPTH))
    assert members(idx) == [DEPTH]
    bottom.v = -5
    assert on_stack(256 << 10, lambda: idx.reduced_query(Q.eq(deep_path[:-2] + ".next.v", -5)).collect()) == [top]
    print("ok")
""")


def test_chains_longer_than_the_stack_allows_recursion():
    proc = subprocess.run([sys.executable, "-c", DEEP_CHAIN], env=child_env(), capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", (proc.returncode, proc.stderr[-2000:])


def test_ten_thousand_attributes_on_one_object(world):
    idx, objs = world
    wide = Indexable(**{f"w{i}": i for i in range(10_000)})
    assert repr(wide) == "<Indexable with 10000 attributes>"
    assert {f"w{i}" for i in range(10_000)} <= set(dir(wide))
    idx.add_object(wide)
    narrow = Indexable(w5=5)
    idx.add_object_many([narrow])
    objs += [wide, narrow]
    assert idx.get_by_attribute(w9999=9999) == [wide]
    assert ids(idx.reduced_query(Q.eq("w5", 5)).collect()) == ids([wide, narrow])
    wide.w9999 = "x"
    assert idx.get_by_attribute(w9999="x") == [wide]
    assert idx.reduced_query(Q.gt("w9999", 0)).collect() == []
    assert ids(idx.reduced().rebase().reduced_query(Q.bt("w100", 100, 100)).collect()) == ids([wide])
    assert_consistent(idx, objs)
