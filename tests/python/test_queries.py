"""Queries end to end: every predicate against Python's own answer on the stored values."""

import enum
import math
import struct
import uuid

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q

INF = math.inf


def build(*objs):
    idx = Index()
    for o in objs:
        idx.add_object(o)
    return idx


def got(idx, q):
    return {id(o) for o in idx.reduced_query(q).collect()}


def want(objs, pred):
    return {id(o) for o in objs if pred(o)}


def is_num(v):
    return type(v) in (int, float)


_MISSING = object()


def attr(o, name):
    try:
        return getattr(o, name)
    except AttributeError:
        return _MISSING


def text(o, name):
    v = attr(o, name)
    return v if isinstance(v, str) else ""


# ---------------------------------------------------------------- numbers

NUMBERS = [
    0, 0.0, -0.0, 1, 1.0, -1, 2.5, -2.5, 2**53, float(2**53), 2**53 + 1, -(2**53) - 1,
    -(2**63), float(-(2**63)), 2**63 - 1, float(2**63), INF, -INF,
    5e-324, -5e-324, 2.2250738585072014e-308, 1e308, -1e308, True, False,
]
OPERANDS = [
    0, -0.0, 1, 1.0, -1, 2.5, 2**53, float(2**53), 2**53 + 1, -(2**63), 2**63 - 1, float(2**63),
    INF, -INF, 5e-324, -5e-324, 1e308, True, False, "1", None,
]


@pytest.fixture(scope="module")
def numbers():
    objs = [Indexable(n=v) for v in NUMBERS] + [Indexable(other=1)]
    return objs, build(*objs)


def num_cmp(op):
    def pred(stored, operand):
        return is_num(stored) and is_num(operand) and op(stored, operand)
    return pred


def num_eq(stored, operand):
    # Numbers compare with numbers, bools with bools, never across.
    return (is_num(stored) and is_num(operand) or type(stored) is type(operand) is bool) and stored == operand


@pytest.mark.parametrize(
    "make, pred",
    [
        (Q.eq, num_eq),
        (Q.ne, lambda s, v: not num_eq(s, v)),
        (Q.gt, num_cmp(lambda a, b: a > b)),
        (Q.ge, num_cmp(lambda a, b: a >= b)),
        (Q.lt, num_cmp(lambda a, b: a < b)),
        (Q.le, num_cmp(lambda a, b: a <= b)),
    ],
    ids=["eq", "ne", "gt", "ge", "lt", "le"],
)
def test_numeric_predicates_agree_with_python(numbers, make, pred):
    objs, idx = numbers
    for operand in OPERANDS:
        expected = want(objs, lambda o: pred(attr(o, "n"), operand))
        assert got(idx, make("n", operand)) == expected, operand


def test_numeric_equality_spot_checks(numbers):
    objs, idx = numbers

    def values(q):
        return sorted((repr(o.n) for o in idx.reduced_query(q).collect()))

    assert values(Q.eq("n", 1)) == ["1", "1.0"]
    assert values(Q.eq("n", 0.0)) == ["-0.0", "0", "0.0"]
    assert values(Q.eq("n", 2**53 + 1)) == [repr(2**53 + 1)]
    assert values(Q.eq("n", True)) == ["True"]
    assert values(Q.gt("n", True)) == []
    assert values(Q.gt("n", "5")) == []
    # Subclasses of int are opaque objects, not numbers.
    assert values(Q.eq("n", enum.IntEnum("E", "one").one)) == []


def test_nan_is_unordered_and_found_by_its_bits():
    # Whatever its sign, a stored NaN satisfies no ordered comparison (so the
    # negations include it); equality is exact on the bit pattern.
    pos_nan = float("nan")
    neg_nan = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]
    assert math.isnan(neg_nan) and math.copysign(1, neg_nan) < 0
    p, m, big = Indexable(n=pos_nan), Indexable(n=neg_nan), Indexable(n=INF)
    idx = build(p, m, big)
    assert got(idx, Q.eq("n", pos_nan)) == {id(p)}
    assert got(idx, Q.eq("n", neg_nan)) == {id(m)}
    assert got(idx, Q.gt("n", INF)) == got(idx, Q.lt("n", -INF)) == set()
    assert got(idx, Q.ge("n", -INF)) == got(idx, Q.bt("n", -INF, INF)) == {id(big)}
    assert got(idx, Q.not_(Q.le("n", INF))) == {id(p), id(m)}


@pytest.mark.parametrize(
    "lower, upper, expected",
    [
        (1, 3, [1, 2.5, 3]),
        (3, 1, []),
        (-5, 5, [-5, -1, 0, 1, 2.5, 3, 5]),
        (2.5, 2.5, [2.5]),
        (0.0, -0.0, [0]),
        (-INF, INF, [-5, -1, 0, 1, 2.5, 3, 5, 7]),
        (-(2**63), 2**63 - 1, [-5, -1, 0, 1, 2.5, 3, 5, 7]),
        (3.0000001, 4.9999, []),
        (1, "3", []),
        ("1", 3, []),
        (None, 3, []),
        (True, 3, []),
    ],
)
def test_between_is_inclusive(lower, upper, expected):
    objs = [Indexable(n=v) for v in [-5, -1, 0, 1, 2.5, 3, 5, 7]] + [Indexable(n="2"), Indexable(n=True)]
    idx = build(*objs)
    assert sorted(o.n for o in idx.reduced_query(Q.bt("n", lower, upper)).collect()) == expected


# ---------------------------------------------------------------- strings

STRINGS = [
    "", "a", "b", "aa", "ab", "ba", "aaa", "aba", "abc", "cab", "abcdefgh", "abcdefghij", "gh",
    "é", "e", "café", "cafe", "日本語", "本", "🙂x", "x🙂", "a b", " ", "abab", "babab", "x" * 30,
]
STRING_OPERANDS = sorted(
    {s[i:j] for s in STRINGS for i in range(len(s) + 1) for j in range(i, min(len(s), i + 4) + 1)}
    | {"abcdefgh", "abcdefghij", "abcdefghijk", "zz", "ca", "\u00e9", "e\u0301", "x" * 31, "x" * 30, "x" * 100}
)

STRING_PREDICATES = [
    (Q.eq, lambda s, v: s == v),
    (Q.ne, lambda s, v: s != v),
    (Q.starts_with, lambda s, v: s.startswith(v)),
    (Q.ends_with, lambda s, v: s.endswith(v)),
    (Q.contains, lambda s, v: v in s),
]
PRED_IDS = ["eq", "ne", "starts_with", "ends_with", "contains"]


@pytest.mark.parametrize("make, pred", STRING_PREDICATES, ids=PRED_IDS)
def test_string_predicates_agree_with_python(make, pred):
    objs = [Indexable(s=s) for s in STRINGS] + [Indexable(s=s) for s in STRINGS[:6]]
    objs += [Indexable(s=1), Indexable(t="a")]
    idx = build(*objs)
    for operand in STRING_OPERANDS:
        if make is Q.ne:
            expected = want(objs, lambda o: not (isinstance(attr(o, "s"), str) and attr(o, "s") == operand))
        else:
            expected = want(objs, lambda o: isinstance(attr(o, "s"), str) and pred(o.s, operand))
        assert got(idx, make("s", operand)) == expected, repr(operand)


@pytest.mark.parametrize("order", ["ascending", "descending", "alternating"])
def test_strings_of_every_length_across_growth(order):
    # The positional index grows as longer strings arrive; every length must
    # stay findable, before and after each growth.
    lengths = list(range(1, 27))
    if order == "descending":
        lengths.reverse()
    elif order == "alternating":
        lengths = [x for pair in zip(lengths[:13], reversed(lengths[13:])) for x in pair]
    alphabet = "abca"
    idx, objs = Index(), []
    for k in lengths:
        text = "".join(alphabet[(i + k) % 4] for i in range(k))
        o = Indexable(s=text)
        idx.add_object(o)
        objs.append(o)
        stored = [x.s for x in objs]
        operands = {text, text[:1], text[-1:], text[: (k + 1) // 2], text[k // 2 :], text[1:-1] or "c", "ab", "ca"}
        for operand in operands:
            for make, pred in STRING_PREDICATES:
                expected = want(objs, lambda x: pred(x.s, operand))
                assert got(idx, make("s", operand)) == expected, (make, operand, stored)
        for x in objs:
            assert got(idx, Q.eq("s", x.s)) == want(objs, lambda y: y.s == x.s)


# Strings up to 128 bytes are placed byte by byte, longer ones kept whole: the
# predicates must agree with Python on both sides of that length and across
# assignments that move a value from one side to the other.
AROUND_THE_CAP = ["ab" * 63 + "c", "ab" * 64, "ab" * 64 + "c", "é" * 64, "é" * 65, "xy" * 500 + "end",
                  "b" + "ab" * 70, "ab", "c", "abc", "é"]


@pytest.mark.parametrize("load", ["one_by_one", "in_bulk", "by_union"])
def test_strings_around_the_placement_cap(load):
    objs = [Indexable(s=s) for s in AROUND_THE_CAP]
    if load == "one_by_one":
        idx = build(*objs)
    elif load == "in_bulk":
        idx = Index()
        idx.add_object_many(objs)
    else:
        idx, other = build(*objs[::2]), Index()
        other.add_object_many(objs[1::2])
        idx.union_with(other)

    def check():
        stored = [o.s for o in objs]
        operands = {"", "c", "ab", "é", "ab" * 64, "ab" * 64 + "c", "ba" * 64, "é" * 65, "é" * 66, "xy" * 500,
                    "yend", "b" + "ab" * 70 + "x"}
        for text in stored:
            operands |= {text, text[:127], text[:129], text[-127:], text[-129:], text[1:-1]}
        for operand in operands:
            for make, pred in STRING_PREDICATES:
                assert got(idx, make("s", operand)) == want(objs, lambda o: pred(o.s, operand)), (
                    make, len(operand))

    check()
    # Long values become short, short ones long, and back.
    for i, o in enumerate(objs):
        o.s = AROUND_THE_CAP[(i + 3) % len(AROUND_THE_CAP)]
    check()
    idx.reduce_query(Q.contains("s", "b"))
    objs = [o for o in objs if "b" in o.s]
    check()
    for o in objs:
        o.s = o.s[:5]
    check()


def test_one_byte_operands_are_exact():
    objs = {s: Indexable(s=s) for s in ["a", "ba", "ab", "aa", "bab", "b"]}
    idx = build(*objs.values())

    def names(q):
        return sorted(o.s for o in idx.reduced_query(q).collect())

    assert names(Q.eq("s", "a")) == ["a"]
    assert names(Q.starts_with("s", "a")) == ["a", "aa", "ab"]
    assert names(Q.ends_with("s", "a")) == ["a", "aa", "ba"]
    assert names(Q.contains("s", "a")) == ["a", "aa", "ab", "ba", "bab"]


@pytest.mark.parametrize("longer", [None, "abcdefghij", "x" * 40])
def test_substring_at_the_end_of_a_short_string(longer):
    # Every start is considered, including those past the middle of the positions.
    target = Indexable(s="abcdefgh")
    objs = [target] + ([Indexable(s=longer)] if longer else [])
    idx = build(*objs)
    for part in ["gh", "h", "fgh", "ef", "abcdefgh", "bcdefgh"]:
        assert id(target) in got(idx, Q.contains("s", part)), part
    assert id(target) in got(idx, Q.ends_with("s", "gh"))


def test_empty_string_rulings():
    empty, word, other, lacking = Indexable(s=""), Indexable(s="word"), Indexable(s=3), Indexable(t="")
    idx = build(empty, word, other, lacking)
    strings = {id(empty), id(word)}
    assert got(idx, Q.eq("s", "")) == {id(empty)}
    assert {id(o) for o in idx.get_by_attribute(s="")} == {id(empty)}
    assert got(idx, Q.ne("s", "")) == {id(word), id(other), id(lacking)}
    for make in (Q.starts_with, Q.ends_with, Q.contains):
        assert got(idx, make("s", "")) == strings
    # Non-string operands of string tests match nothing.
    assert got(idx, Q.starts_with("s", 1)) == set()
    assert got(idx, Q.contains("s", 3)) == set()
    assert got(idx, Q.contains("n", 5)) == set()


# ---------------------------------------------------------------- containers and membership


@pytest.fixture
def tagged():
    red_list = [1, 2]
    objs = {
        "list": Indexable(tags=["red", "blue"], scores=[5, 6]),
        "tuple": Indexable(tags=("red",)),
        "set": Indexable(tags={"red", "green"}),
        "scalar": Indexable(tags="red", scores=1),
        "longer": Indexable(tags=["redder", ""]),
        "nums": Indexable(tags=[1, 2.5, True], a=red_list),
        "empty": Indexable(tags=[]),
        "none": Indexable(other=1),
    }
    return objs, build(*objs.values()), red_list


def test_membership_in_containers(tagged):
    objs, idx, red_list = tagged

    def keys(q):
        found = got(idx, q)
        return sorted(k for k, o in objs.items() if id(o) in found)

    assert keys(Q.eq("tags", "red")) == ["list", "scalar", "set", "tuple"]
    assert keys(Q.in_("tags", ["red"])) == ["list", "scalar", "set", "tuple"]
    assert keys(Q.eq("tags", "")) == ["longer"]
    assert keys(Q.eq("tags", 2.5)) == ["nums"]
    assert keys(Q.eq("tags", 1)) == ["nums"]
    assert keys(Q.eq("tags", True)) == ["nums"]
    assert keys(Q.starts_with("tags", "re")) == ["list", "longer", "scalar", "set", "tuple"]
    assert keys(Q.ends_with("tags", "en")) == ["set"]
    assert keys(Q.contains("tags", "dd")) == ["longer"]
    assert keys(Q.ne("tags", "red")) == ["empty", "longer", "none", "nums"]
    # A container operand is one value, never a set of alternatives.
    assert keys(Q.eq("tags", ["red"])) == []
    assert keys(Q.eq("a", [1, 2])) == []
    assert keys(Q.eq("a", red_list)) == []
    # Ordered scans look at plain numbers only, not into containers.
    assert keys(Q.gt("scores", 1)) == []
    assert keys(Q.ge("scores", 1)) == ["scalar"]
    assert keys(Q.eq("scores", 5)) == ["list"]
    assert keys(Q.bt("tags", 0, 10)) == []
    assert [o.tags for o in idx.reduced(tags=["red"]).collect()] == []
    assert got(idx, Q.eq("tags", "red")) == {id(o) for o in idx.reduced(tags="red").collect()}


@pytest.mark.parametrize(
    "values",
    [[], [1], [1, 1], [1, "x"], ["x", 2.0, True], [None], (1, "y"), range(3), ["red", [1]], [2**63 - 1, -INF]],
    ids=repr,
)
def test_in_is_the_union_of_equalities(values):
    objs = [Indexable(a=v) for v in [0, 1, 1.0, 2, "x", "y", True, None, 2**63 - 1, -INF]]
    objs += [Indexable(a=["red", 9]), Indexable(b=1)]
    idx = build(*objs)
    union = set()
    for v in values:
        union |= got(idx, Q.eq("a", v))
    assert got(idx, Q.in_("a", values)) == union
    assert got(idx, Q.not_(Q.in_("a", values))) == {id(o) for o in objs} - union


# ---------------------------------------------------------------- combinators


@pytest.fixture(scope="module")
def people():
    rows = [
        dict(n=1, s="ann", g="x"), dict(n=2, s="bob", g="y"), dict(n=3, s="bea", g="x"),
        dict(n=4.5, s="cid"), dict(s="ann", g="y"), dict(n=1, g="x"), dict(n=-3, s="", g="z"), dict(),
    ]
    objs = [Indexable(**r) for r in rows]
    return objs, build(*objs)


def get(o, name):
    return attr(o, name)


@pytest.mark.parametrize(
    "query, pred",
    [
        (Q.and_(), lambda o: True),
        (Q.or_(), lambda o: False),
        (Q.not_(Q.and_()), lambda o: False),
        (Q.not_(Q.or_()), lambda o: True),
        (Q.not_(Q.not_(Q.eq("g", "x"))), lambda o: get(o, "g") == "x"),
        (Q.ne("g", "x"), lambda o: get(o, "g") != "x"),
        (Q.not_(Q.eq("n", 1)), lambda o: get(o, "n") != 1),
        (Q.and_(Q.gt("n", 1), Q.ne("g", "x")), lambda o: is_num(get(o, "n")) and o.n > 1 and get(o, "g") != "x"),
        (
            Q.and_(Q.ge("n", 1), Q.not_(Q.starts_with("s", "b")), Q.or_(Q.eq("g", "x"), Q.eq("g", "y"))),
            lambda o: is_num(get(o, "n")) and o.n >= 1 and not text(o, "s").startswith("b")
            and get(o, "g") in ("x", "y"),
        ),
        (
            Q.and_(Q.lt("n", 4), Q.not_(Q.and_(Q.eq("g", "x"), Q.ne("s", "ann")))),
            lambda o: is_num(get(o, "n")) and o.n < 4 and not (get(o, "g") == "x" and get(o, "s") != "ann"),
        ),
        (
            Q.or_(Q.not_(Q.eq("g", "x")), Q.bt("n", 1, 2)),
            lambda o: get(o, "g") != "x" or (is_num(get(o, "n")) and 1 <= o.n <= 2),
        ),
        (
            Q.and_(Q.bt("n", -5, 5), Q.le("n", 3), Q.in_("g", ["x", "z"]), Q.not_(Q.contains("s", "e"))),
            lambda o: is_num(get(o, "n")) and -5 <= o.n <= 3 and get(o, "g") in ("x", "z")
            and "e" not in text(o, "s"),
        ),
        (Q.and_(Q.eq("g", "x"), Q.eq("g", "y")), lambda o: False),
        (Q.and_(Q.and_(Q.ne("g", "q")), Q.or_()), lambda o: False),
    ],
)
def test_combinators_match_python(people, query, pred):
    objs, idx = people
    assert got(idx, query) == want(objs, pred)


@pytest.fixture(scope="module")
def mixed_clauses():
    """Enough objects that the point tables leave their small form, with the
    values a selectivity estimate can get wrong: numbers inside lists (counted
    under their elements), NaN, integers beyond a double's precision (which
    the ordered points cannot order), and an attribute some objects lack."""
    objs = []
    for i in range(3000):
        row = dict(k=i, band=i % 7, f=i / 3000, tag=f"t{i % 50}", nums=[i % 11, 100 + i % 5])
        if i % 13 == 0:
            row["f"] = math.nan
        if i % 17 == 0:
            row["big"] = 2**60 + i % 3
        if i % 2:
            del row["band"]
        objs.append(Indexable(**row))
    return objs, build(*objs)


def num(o, name, test):
    v = attr(o, name)
    return is_num(v) and test(v)


CLAUSES = {
    "k narrow": (Q.bt("k", 100, 104), lambda o: num(o, "k", lambda v: 100 <= v <= 104)),
    "k wide": (Q.ge("k", 10), lambda o: num(o, "k", lambda v: v >= 10)),
    "band": (Q.eq("band", 3), lambda o: attr(o, "band") == 3),
    "f low": (Q.lt("f", 0.01), lambda o: num(o, "f", lambda v: v < 0.01)),
    "f nan": (Q.lt("f", math.nan), lambda o: False),
    "tag": (Q.eq("tag", "t7"), lambda o: attr(o, "tag") == "t7"),
    "nums": (Q.eq("nums", 4), lambda o: 4 in o.nums),
    # Ordered comparisons match plain numbers, not numbers inside containers.
    "nums range": (Q.gt("nums", 103), lambda o: False),
    "big": (Q.eq("big", 2**60 + 1), lambda o: attr(o, "big") == 2**60 + 1),
    "big range": (Q.gt("big", 2**60), lambda o: num(o, "big", lambda v: v > 2**60)),
    "absent": (Q.lt("nowhere", 5), lambda o: False),
    "prefix": (Q.starts_with("tag", "t1"), lambda o: attr(o, "tag").startswith("t1")),
}


# Whatever clause the structures bound lowest is evaluated first: every order
# of the clauses must give Python's answer.
@pytest.mark.parametrize(
    "names",
    [
        ("k wide", "k narrow"), ("band", "k narrow", "f low"), ("f low", "tag"), ("k wide", "f nan"),
        ("nums range", "k narrow"), ("k wide", "nums"), ("big range", "k narrow"), ("big", "band"),
        ("k wide", "absent"), ("prefix", "k wide", "f low"), ("band", "nums range", "tag"),
    ],
)
def test_conjunctions_in_every_order_match_python(mixed_clauses, names):
    import itertools

    objs, idx = mixed_clauses
    expected = want(objs, lambda o: all(CLAUSES[n][1](o) for n in names))
    for order in itertools.permutations(names):
        assert got(idx, Q.and_(*(CLAUSES[n][0] for n in order))) == expected, order


# ---------------------------------------------------------------- dotted paths


@pytest.fixture
def owners():
    deep = Indexable(name="deep", n=9)
    c1 = Indexable(name="x", n=1, inner=deep, tags=["t1", "t2"])
    c2 = Indexable(name="y", n=5)
    objs = {
        "p1": Indexable(o=c1),
        "p2": Indexable(o=c2),
        "p3": Indexable(o=5),
        "p4": Indexable(k=1),
        "list": Indexable(o=[c1, c2]),
        "tuple": Indexable(o=(c2,)),
        "again": Indexable(o=c1),
    }
    return objs, build(*objs.values()), (c1, c2, deep)


@pytest.mark.parametrize(
    "query, expected",
    [
        (Q.eq("o.name", "x"), ["again", "list", "p1"]),
        (Q.eq("o.name", "y"), ["list", "p2", "tuple"]),
        (Q.ne("o.name", "x"), ["p2", "p3", "p4", "tuple"]),
        (Q.not_(Q.eq("o.name", "x")), ["p2", "p3", "p4", "tuple"]),
        (Q.in_("o.name", ["x", "y"]), ["again", "list", "p1", "p2", "tuple"]),
        (Q.starts_with("o.name", "x"), ["again", "list", "p1"]),
        (Q.gt("o.n", 2), ["list", "p2", "tuple"]),
        (Q.bt("o.n", 0, 1), ["again", "list", "p1"]),
        (Q.eq("o.tags", "t2"), ["again", "list", "p1"]),
        (Q.eq("o.inner.name", "deep"), ["again", "list", "p1"]),
        (Q.ge("o.inner.n", 9), ["again", "list", "p1"]),
        (Q.ne("o.inner.name", "deep"), ["p2", "p3", "p4", "tuple"]),
        (Q.eq("o.missing", 1), []),
        (Q.eq("o.inner.name.more", "deep"), []),
        (Q.eq("k.name", 1), []),
        (Q.and_(Q.eq("o.name", "x"), Q.ne("o.n", 5)), ["again", "p1"]),
    ],
)
def test_dotted_paths(owners, query, expected):
    objs, idx, _ = owners
    found = got(idx, query)
    assert sorted(k for k, o in objs.items() if id(o) in found) == expected


def test_children_match_by_identity_and_stay_out_of_results(owners):
    objs, idx, (c1, c2, deep) = owners
    found = got(idx, Q.eq("o", c1))
    assert found == {id(objs["p1"]), id(objs["again"]), id(objs["list"])}
    assert got(idx, Q.eq("o", deep)) == set()
    assert got(idx, Q.eq("name", "x")) == set()
    # Results are owners of this index only.
    members = {id(o) for o in objs.values()}
    assert got(idx, Q.eq("o.name", "y")) <= members
    assert {id(o) for o in idx.get_by_attribute(**{"o.name": "x"})} == got(idx, Q.eq("o.name", "x"))


def test_dotted_paths_follow_assignment(owners):
    objs, idx, (c1, c2, deep) = owners
    c1.name = "renamed"
    assert got(idx, Q.eq("o.name", "x")) == set()
    assert got(idx, Q.eq("o.name", "renamed")) == {id(objs["p1"]), id(objs["again"]), id(objs["list"])}
    objs["p1"].o = c2
    assert got(idx, Q.eq("o.name", "renamed")) == {id(objs["again"]), id(objs["list"])}
    assert id(objs["p1"]) in got(idx, Q.eq("o.name", "y"))


# ---------------------------------------------------------------- names and keyword queries


def test_names_never_indexed():
    objs = [Indexable(a=1), Indexable(b="x")]
    idx = build(*objs)
    Index().add_object(Indexable(only_elsewhere=1))
    for name in ["never_" + uuid.uuid4().hex, "only_elsewhere", "never_" + uuid.uuid4().hex + ".x"]:
        assert got(idx, Q.eq(name, 1)) == set()
        assert got(idx, Q.gt(name, 0)) == set()
        assert got(idx, Q.ne(name, 1)) == {id(o) for o in objs}
        assert idx.get_by_attribute(**{name: 1}) == []
    fresh = "fresh_" + uuid.uuid4().hex
    got(idx, Q.starts_with(fresh, "a"))
    assert not hasattr(Indexable(), fresh)
    later = Indexable(**{fresh: "ab"})
    assert getattr(later, fresh) == "ab"
    idx.add_object(later)
    assert got(idx, Q.starts_with(fresh, "a")) == {id(later)}


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"n": 1}, {"n": 1, "g": "x"}, {"s": "ann", "g": "y"}, {"s": ""}, {"n": 1.0, "g": "z"}, {"g": True}],
    ids=repr,
)
def test_keyword_queries_equal_conjunctions(people, kwargs):
    objs, idx = people
    conj = Q.and_(*(Q.eq(k, v) for k, v in kwargs.items()))
    expected = got(idx, conj)
    assert {id(o) for o in idx.reduced(**kwargs).collect()} == expected
    assert {id(o) for o in idx.get_by_attribute(**kwargs)} == expected
    assert idx.get_by_attribute(**kwargs) == idx.reduced(**kwargs).collect()


def test_get_by_attribute_without_keywords_is_collect(people):
    objs, idx = people
    assert idx.get_by_attribute() == idx.collect()
    assert idx.reduced().collect() == idx.collect()
    assert len(idx.collect()) == len(objs)
