"""Randomized differential test: the index against a tiny pure-Python evaluator.

Random objects (numbers, strings, bools, None, lists of scalars, nested owners)
and random query trees of every kind; results are compared as sets of object
identities, before and after random assignments (which re-index the objects).
"""

import math
import random

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q
from reference import MAKERS, kind, ref, to_query, values_at
from reference import add_bulk as load_in_bulk, add_one_by_one as load_one_by_one

NUMBERS = [0, 0.0, -0.0, 1, 1.0, -1, 2, 2.5, -7.25, 10, 2**53, 2**53 + 1, float(2**53), -(2**63), 2**63 - 1,
           float(2**63), 1e300, -1e-300, 5e-324, math.inf, -math.inf, math.nan, -math.nan]
STRINGS = ["", "a", "b", "ab", "ba", "abc", "cab", "abcab", "bca", "é", "éa", "aé", "日本", "本日", "🙂", "a🙂b",
           "xyzzy", "abcdefgh", "bbbbbbbbbbbbbbbbbbbbb", "zab",
           # kept whole rather than placed byte by byte (over 128 bytes)
           "ab" * 64 + "c", "é" * 70, "cab" * 60]
ATTRS = ["n", "s", "t", "f", "o", "kids"]


# ---------------------------------------------------------------- random data


class World:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.children = [self.child(depth=1) for _ in range(6)]

    def scalar(self):
        r = self.rng.random()
        if r < 0.4:
            return self.rng.choice(NUMBERS)
        if r < 0.8:
            return self.rng.choice(STRINGS)
        if r < 0.93:
            return self.rng.choice([True, False])
        return None

    def value(self, name, depth=0):
        rng = self.rng
        if name == "o" and rng.random() < 0.7:
            return rng.choice(self.children) if depth == 0 else self.child(depth=2)
        if name == "kids" and depth == 0 and rng.random() < 0.7:
            return rng.sample(self.children, rng.randint(0, 3))
        if rng.random() < 0.15:
            items = [self.scalar() for _ in range(rng.randint(0, 3))]
            return rng.choice([list, tuple])(items)
        return self.scalar()

    def child(self, depth):
        names = self.rng.sample(["n", "s", "t", "o"] if depth < 2 else ["n", "s", "t"], self.rng.randint(1, 3))
        return Indexable(**{k: self.value(k, depth) for k in names})

    def owner(self):
        names = self.rng.sample(ATTRS, self.rng.randint(0, 4))
        return Indexable(**{k: self.value(k) for k in names})

    def operand(self, stored, string_test=False):
        """Mostly a value found under the query's path (or a piece of one), else any value."""
        rng = self.rng
        if string_test:
            found = [e for e in stored if kind(e) == "str"]
            if found and rng.random() < 0.85:
                s = rng.choice(found)
                i = rng.randint(0, len(s))
                return s[i : rng.randint(i, len(s))]
            return rng.choice(STRINGS)
        if stored and rng.random() < 0.6:
            return rng.choice(stored)
        r = rng.random()
        if r < 0.08:
            return rng.choice(self.children)
        if r < 0.12:
            return [1, 2]
        return self.scalar()

    def path(self):
        rng = self.rng
        r = rng.random()
        if r < 0.6:
            return rng.choice(ATTRS + ATTRS[:3] + ["missing"])
        if r < 0.85:
            return "o." + rng.choice(["n", "s", "t", "missing"])
        if r < 0.93:
            return "kids." + rng.choice(["n", "s", "t"])
        return rng.choice(["o.o.n", "o.o.s", "kids.o.n", "o.o"])

    def query(self, objs, depth=0):
        rng = self.rng
        if depth < 3 and rng.random() < 0.35:
            op = rng.choice(["and", "or", "not"])
            if op == "not":
                return ("not", self.query(objs, depth + 1))
            return (op, [self.query(objs, depth + 1) for _ in range(rng.choice([0, 1, 2, 2, 3]))])
        op = rng.choice(list(MAKERS))
        path = self.path()
        stored = [e for o in objs for e in values_at(o, path)]
        if op == "in":
            return (op, path, [self.operand(stored) for _ in range(rng.randint(0, 3))])
        if op == "bt":
            a, b = self.operand(stored), self.operand(stored)
            if kind(a) == kind(b) == "num" and rng.random() < 0.7:
                a, b = min(a, b), max(a, b)
            return (op, path, a, b)
        return (op, path, self.operand(stored, string_test=op in ("sw", "ew", "co")))


# ---------------------------------------------------------------- the test


def check(idx, members, world, rounds, view=None):
    """Each query on the index, and within the view of an earlier non-empty
    result (views keep their ids and see current values). Returns the last view."""
    view, in_view = view or (idx.reduced(), {id(o) for o in members})
    for _ in range(rounds):
        node = world.query(members)
        query = to_query(node)
        expected = {id(o) for o in members if ref(node, o)}
        result = idx.reduced_query(query)
        assert {id(o) for o in result.collect()} == expected, node
        assert {id(o) for o in view.reduced_query(query).collect()} == expected & in_view, node
        if expected:
            view, in_view = result, expected
    return view, in_view


def load_by_union(objs):
    idx, first = Index(), Index()
    first.add_object_many(objs[: len(objs) // 2])
    idx.union_with(first)
    idx.union_with(load_one_by_one(objs[len(objs) // 2 :]))
    return idx


def load_by_rebase(objs):
    return load_one_by_one(objs).reduced_query(Q.and_()).rebase()


@pytest.mark.parametrize("load", [load_one_by_one, load_in_bulk, load_by_union, load_by_rebase])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_index_agrees_with_reference(seed, load):
    world = World(seed)
    objs = [world.owner() for _ in range(40)]
    # A child may also be a member of the index in its own right.
    objs += world.children[:2]
    idx = load(objs)
    view = check(idx, objs, world, 60)

    rng = world.rng
    for _ in range(3):
        for _ in range(25):
            target = rng.choice(objs + world.children)
            is_child = any(target is c for c in world.children)
            name = rng.choice(["n", "s", "t", "o"] if is_child else ATTRS)
            setattr(target, name, world.value(name, depth=1 if is_child else 0))
        view = check(idx, objs, world, 30, view)
