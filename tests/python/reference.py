"""A brute-force evaluator of query trees over plain attribute reads, shared by
the tests that compare the index with it.

A query tree is a tuple: a leaf (op, path, operand) or ("bt", path, lo, hi)
with op one of MAKERS, ("and", [children]), ("or", [children]) or
("not", child). `ref` evaluates a tree on one object by reading its
attributes; `to_query` builds the same tree as a query expression.
"""

import struct

from Quillmere import Index, Indexable, PyQueryExpr as Q

MISSING = object()  # what `get` returns for an attribute the object lacks
CONTAINERS = (list, tuple, set)


def kind(v):
    t = type(v)
    if t is bool:
        return "bool"
    if t in (int, float):
        return "num"
    if t is str:
        return "str"
    if isinstance(v, Indexable):
        return "ind"
    if t in CONTAINERS:
        return "iter"
    return "other"


def get(obj, name):
    try:
        return getattr(obj, name)
    except AttributeError:
        return MISSING


def elements(value):
    """What a value offers to equality and string tests: itself, or a container's elements."""
    if value is MISSING:
        return []
    return list(value) if type(value) in CONTAINERS else [value]


def values_at(obj, path):
    """The values a dotted path reaches from one object, container elements included."""
    head, _, rest = path.partition(".")
    found = elements(get(obj, head))
    if not rest:
        return found
    return [v for e in found if kind(e) == "ind" for v in values_at(e, rest)]


def scalar_eq(stored, operand):
    k = kind(operand)
    if k == "iter" or kind(stored) != k:
        return False
    if k in ("ind", "other"):
        return stored is operand
    if k == "num" and stored != stored and operand != operand:
        # NaN, which Python never finds equal: the index matches the same bit pattern.
        return struct.pack("<d", stored) == struct.pack("<d", operand)
    return stored == operand


ORDERED = {"gt": lambda a, b: a > b, "ge": lambda a, b: a >= b, "lt": lambda a, b: a < b, "le": lambda a, b: a <= b}
STRING_TESTS = {"sw": str.startswith, "ew": str.endswith, "co": lambda s, v: v in s}


def flat_match(node, value):
    op = node[0]
    if op == "eq":
        return any(scalar_eq(e, node[2]) for e in elements(value))
    if op == "in":
        return any(scalar_eq(e, v) for e in elements(value) for v in node[2])
    if op in ORDERED or op == "bt":
        if kind(value) != "num":  # ordered comparisons never look into containers
            return False
        if op == "bt":
            lo, hi = node[2], node[3]
            return kind(lo) == kind(hi) == "num" and lo <= value <= hi
        return kind(node[2]) == "num" and ORDERED[op](value, node[2])
    v = node[2]
    return kind(v) == "str" and any(kind(e) == "str" and STRING_TESTS[op](e, v) for e in elements(value))


def ref_leaf(node, obj):
    head, _, rest = node[1].partition(".")
    value = get(obj, head)
    if not rest:
        return flat_match(node, value)
    sub = (node[0], rest) + node[2:]
    return any(kind(e) == "ind" and ref_leaf(sub, e) for e in elements(value))


def ref(node, obj):
    op = node[0]
    if op == "and":
        return all(ref(c, obj) for c in node[1])
    if op == "or":
        return any(ref(c, obj) for c in node[1])
    if op == "not":
        return not ref(node[1], obj)
    if op == "ne":
        return not ref_leaf(("eq",) + node[1:], obj)
    return ref_leaf(node, obj)


def ref_keywords(kwargs, obj):
    return all(ref_leaf(("eq", path, value), obj) for path, value in kwargs.items())


MAKERS = {"eq": Q.eq, "ne": Q.ne, "gt": Q.gt, "ge": Q.ge, "lt": Q.lt, "le": Q.le, "bt": Q.bt, "in": Q.in_,
          "sw": Q.starts_with, "ew": Q.ends_with, "co": Q.contains}


def to_query(node):
    op = node[0]
    if op == "and":
        return Q.and_(*map(to_query, node[1]))
    if op == "or":
        return Q.or_(*map(to_query, node[1]))
    if op == "not":
        return Q.not_(to_query(node[1]))
    return MAKERS[op](*node[1:])


def same(got, expected):
    """Lists of objects equal as identity sets, with no object listed twice."""
    got_ids = [id(o) for o in got]
    return len(got_ids) == len(set(got_ids)) and set(got_ids) == {id(o) for o in expected}


def add_one_by_one(objs):
    """A new index holding `objs`, added one at a time."""
    index = Index()
    for o in objs:
        index.add_object(o)
    return index


def add_bulk(objs):
    """A new index holding `objs`, added in one bulk load."""
    index = Index()
    index.add_object_many(objs)
    return index
