"""Indexes updated by assignments (sequential and from several threads at
once) answer every query exactly as an index built afresh from the final
values."""

import random
import threading

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q

MARKERS = [object() for _ in range(3)]
WORDS = ["", "a", "ab", "abc", "b", "ba", "red", "bread", "é", "xy"]
TOP_ATTRS = ["n", "m", "s", "own", "kids"]
CHILD_ATTRS = ["name", "age", "pet"]
GRAND_ATTRS = ["name", "age"]


def scalar(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randint(-3, 3)
    if kind == 1:
        return rng.choice([-1.5, 0.0, 0.5, 2.0, 3.25])
    if kind == 2:
        return rng.choice(WORDS)
    if kind == 3:
        return rng.random() < 0.5
    if kind == 4:
        return None
    if kind == 5:
        return rng.choice(MARKERS)
    return rng.randint(0, 2**40) if rng.random() < 0.2 else rng.randint(100, 105)


def container(rng, pool=()):
    items = [scalar(rng) for _ in range(rng.randrange(4))]
    if pool and rng.random() < 0.5:
        items += rng.sample(pool, rng.randrange(1, 3))
    if rng.random() < 0.2:
        items.append([scalar(rng), scalar(rng)])
    shape = rng.randrange(4)
    if shape == 0:
        return items
    if shape == 1:
        return tuple(items)
    if shape == 2:
        return {"k": 1}
    return {x for x in items if not isinstance(x, list)}


class World:
    """Three levels of objects (tops hold children, children hold
    grandchildren), so the object graph has no cycles."""

    def __init__(self, rng, tops=12, children=6, grands=3):
        self.grands = [Indexable(name=rng.choice(WORDS), age=rng.randint(0, 5)) for _ in range(grands)]
        self.children = [
            Indexable(name=rng.choice(WORDS), age=rng.randint(0, 5), pet=rng.choice(self.grands))
            for _ in range(children)
        ]
        self.tops = [Indexable(n=rng.randint(-3, 3), s=rng.choice(WORDS)) for _ in range(tops)]

    def value_for(self, rng, level, attr):
        if level == 0 and attr in ("own", "kids"):
            choice = rng.randrange(3)
            if choice == 0:
                return rng.choice(self.children)
            if choice == 1:
                return container(rng, self.children)
            return scalar(rng)
        if level == 1 and attr == "pet":
            return rng.choice(self.grands) if rng.random() < 0.6 else scalar(rng)
        return container(rng) if rng.random() < 0.2 else scalar(rng)

    def random_assignment(self, rng):
        level = rng.choices([0, 1, 2], weights=[6, 3, 1])[0]
        obj = rng.choice([self.tops, self.children, self.grands][level])
        attr = rng.choice([TOP_ATTRS, CHILD_ATTRS, GRAND_ATTRS][level])
        return obj, attr, self.value_for(rng, level, attr)


PATHS = ["n", "m", "s", "own", "kids", "own.name", "own.age", "kids.name", "kids.age", "own.pet.name", "kids.pet.age"]


def queries(rng, world, count):
    operands = (
        [*range(-3, 4), 100, 2.0, 0.5, True, False, None, *WORDS, *MARKERS]
        + world.children[:2]
        + world.grands[:1]
    )
    out = [Q.and_(), Q.or_(), Q.not_(Q.or_())]
    for path in PATHS:
        out += [Q.eq(path, rng.choice(operands)), Q.ne(path, rng.choice(operands))]
    for _ in range(count):
        path = rng.choice(PATHS)
        word = rng.choice(WORDS[1:])
        lo, hi = sorted([rng.randint(-4, 4), rng.randint(-4, 4)])
        leaf = rng.choice(
            [
                Q.eq(path, rng.choice(operands)),
                Q.ne(path, rng.choice(operands)),
                Q.in_(path, rng.sample(operands, 3)),
                Q.gt(path, lo),
                Q.ge(path, rng.choice([lo, 0.5])),
                Q.lt(path, hi),
                Q.le(path, rng.choice([hi, 2.0])),
                Q.bt(path, lo, hi),
                Q.starts_with(path, word),
                Q.ends_with(path, word),
                Q.contains(path, word),
            ]
        )
        other = Q.eq(rng.choice(PATHS), rng.choice(operands))
        out.append(rng.choice([leaf, Q.not_(leaf), Q.and_(leaf, other), Q.or_(leaf, other)]))
    return out


def as_ids(objs):
    return sorted(map(id, objs))


def assert_agrees_with_rebuild(index, rng, world, count=150):
    members = index.collect()
    fresh = Index()
    for o in members:
        fresh.add_object(o)
    assert as_ids(fresh.collect()) == as_ids(members)
    for expr in queries(rng, world, count):
        got, want = index.reduced_query(expr).collect(), fresh.reduced_query(expr).collect()
        assert as_ids(got) == as_ids(want), repr(expr)
    for key in ("n", "s", "own.name", "kids.name"):
        for value in (0, 1, "a", "ab", None):
            assert as_ids(index.get_by_attribute(**{key: value})) == as_ids(fresh.get_by_attribute(**{key: value}))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_assignments_agree_with_a_rebuild(seed):
    rng = random.Random(seed)
    world = World(rng)
    both = Index()
    half = Index()
    for i, o in enumerate(world.tops):
        both.add_object(o)
        if i % 2:
            half.add_object(o)
    for step in range(1, 601):
        obj, attr, value = world.random_assignment(rng)
        setattr(obj, attr, value)
        if step % 200 == 0:
            for index in (both, half):
                assert_agrees_with_rebuild(index, rng, world, count=60)
    for index in (both, half):
        assert_agrees_with_rebuild(index, rng, world)


def test_concurrent_updates_agree_with_a_rebuild():
    rng = random.Random(7)
    world = World(rng, tops=10)
    late = [Indexable(n=i, s=rng.choice(WORDS), own=rng.choice(world.children)) for i in range(30)]
    first, second = Index(), Index()
    for i, o in enumerate(world.tops):
        first.add_object(o)
        if i % 2 == 0:
            second.add_object(o)
    n_threads, ops = 4, 250
    barrier = threading.Barrier(n_threads, timeout=20)
    errors = []

    def assigner(seed):
        local = random.Random(seed)
        barrier.wait()
        for _ in range(ops):
            obj, attr, value = world.random_assignment(local)
            setattr(obj, attr, value)

    def adder(seed):
        local = random.Random(seed)
        barrier.wait()
        for i, o in enumerate(late):
            (first if i % 2 else second).add_object(o)
            if i % 3 == 0:
                first.add_object(o)
            o.m = local.randint(0, 3)
            o.kids = [local.choice(world.children), local.randint(0, 3)]
            obj, attr, value = world.random_assignment(local)
            setattr(obj, attr, value)

    def querier(seed):
        local = random.Random(seed)
        barrier.wait()
        for _ in range(ops // 5):
            for index in (first, second):
                members = {id(o) for o in index.collect()}
                for expr in queries(local, world, 3):
                    got = {id(o) for o in index.reduced_query(expr).collect()}
                    # Objects are only ever added here, never narrowed out.
                    assert got <= members | {id(o) for o in late}

    def guarded(fn, seed):
        def run():
            try:
                fn(seed)
            except BaseException as exc:
                errors.append(exc)
                barrier.abort()

        return run

    threads = [
        threading.Thread(target=guarded(fn, seed), daemon=True)
        for seed, fn in enumerate([assigner, assigner, adder, querier])
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock: threads still running"
    assert not errors, errors
    assert len(first.collect()) == len(world.tops) + sum(1 for i in range(30) if i % 2 or i % 3 == 0)
    for index in (first, second):
        assert_agrees_with_rebuild(index, rng, world)
