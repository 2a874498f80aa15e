"""Every public operation of the module as a named callable, for the checks
that run each one many times (reference counts on a debug interpreter,
allocation failure). Each call starts from a `World` and leaves it as it
found it, give or take the objects it adds, so that repeating a call does not
grow anything that should not grow.

`World.consistency_errors()` compares what each index answers with a
pure-Python evaluation over the objects it reports holding."""

import gc

from Quillmere import FilteredIndex, Index, Indexable, PyQueryExpr as Q, sum_as_string


class World:
    def __init__(self):
        self.child = Indexable(name="kid", n=7)
        self.objs = [
            Indexable(name=f"o{i}", n=i, f=i / 2, ok=bool(i % 2), child=self.child,
                      items=[i, "x", self.child], none=None)
            for i in range(12)
        ]
        self.index = Index()
        self.index.add_object_many(self.objs[:8])
        for o in self.objs[8:]:
            self.index.add_object(o)
        self.view = self.index.reduced_query(Q.gt("n", 2))
        self.scratch = None  # the fresh index of the last call that made one

    def keep(self, index):
        """Keeps the fresh index a call built, so that its answers are checked too."""
        self.scratch = index
        return index

    # Queries with their pure-Python meaning, over plain attribute values.
    CHECKS = [
        (Q.eq("n", 3), lambda o: getattr(o, "n", None) == 3),
        (Q.gt("n", 4), lambda o: isinstance(getattr(o, "n", None), (int, float)) and o.n > 4),
        (Q.bt("f", 1, 3), lambda o: isinstance(getattr(o, "f", None), (int, float)) and 1 <= o.f <= 3),
        (Q.starts_with("name", "o1"), lambda o: isinstance(getattr(o, "name", None), str) and o.name.startswith("o1")),
        (Q.contains("name", "1"), lambda o: isinstance(getattr(o, "name", None), str) and "1" in o.name),
        (Q.eq("ok", True), lambda o: getattr(o, "ok", None) is True),
        (Q.eq("child.name", "kid"), lambda o: getattr(getattr(o, "child", None), "name", None) == "kid"),
    ]

    def consistency_errors(self):
        errors = []
        targets = [("index", self.index), ("view", self.view)]
        if self.scratch is not None:
            targets.append(("fresh index", self.scratch))
        for label, target in targets:
            members = target.collect()
            for expr, pred in self.CHECKS:
                got = sorted(map(id, target.reduced_query(expr).collect()))
                want = sorted(id(o) for o in members if pred(o))
                if got != want:
                    errors.append(f"{label}: {expr!r}: {len(got)} found, {len(want)} expected")
        return errors


def _q_all():
    return [
        Q.eq("n", 1), Q.ne("n", 1), Q.not_(Q.eq("n", 1)), Q.in_("name", ["o1", "o2", 3, None]),
        Q.and_(Q.gt("n", 1), Q.lt("n", 5)), Q.or_(Q.ge("f", 1.5), Q.le("n", 0)), Q.bt("n", 2, 6),
        Q.starts_with("name", "o"), Q.ends_with("name", "1"), Q.contains("name", "1"),
        Q.eq("child.name", "kid"), Q.eq("items", "x"),
    ]


def _expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn!r} did not raise {exc.__name__}")


def _assign(w):
    o = w.objs[3]
    o.n = 100
    o.name = "renamed"
    o.child = Indexable(name="other")
    o.items = ("t", 1, w.child)
    o.n, o.name, o.child, o.items = 3, "o3", w.child, [3, "x", w.child]


def _add_remove(w):
    # A fresh index per call: adding into the shared one would grow it for good.
    idx = w.keep(Index())
    idx.add_object(w.objs[0])
    idx.add_object(Indexable(a=1, b=Indexable(c=[1, 2])))


def _add_many(w):
    idx = w.keep(Index())
    idx.add_object_many(w.objs)


def _union(w):
    idx = w.keep(Index())
    idx.add_object(w.objs[1])
    idx.union_with(w.index)


def _reduce(w):
    idx = w.keep(Index())
    idx.add_object_many(w.objs[:4])
    idx.reduce(ok=True)


def _cycle(w):
    a = Indexable(name="a")
    a.me = a
    idx = Index()
    idx.add_object(a)
    _expect(AttributeError, delattr, a, "me")  # the cycle stays; gc takes it


class _Opaque:
    pass


def _reduce_drops_values(w):
    # Narrowing releases the values, children and elements of what it drops.
    idx = Index()
    for i in range(6):
        idx.add_object(Indexable(keep=i == 0, v=_Opaque(), child=Indexable(t=_Opaque()), items=[_Opaque(), i, ""]))
    idx.reduce(keep=True)


def _index_cycles(w):
    # Cycles through an index, a view, a view of a view, a child and a
    # container element; the collector traverses and clears the index.
    idx = Index()
    objs = [Indexable(n=i, child=Indexable(c=i), items=[i, _Opaque()], v=_Opaque()) for i in range(4)]
    idx.add_object_many(objs[:2])
    idx.add_object(objs[2])
    idx.add_object(objs[3])
    objs[0].home = idx
    objs[1].view = idx.reduced_query(Q.ge("n", 1)).reduced(n=1)
    objs[2].child.home = idx
    objs[3].items = [idx, 3]
    gc.get_referents(idx)  # the traversal, as the collector makes it


def _rebased_cycle(w):
    idx = Index()
    a = Indexable(n=1, v=_Opaque())
    idx.add_object(a)
    rebased = idx.reduced(n=1).rebase()
    a.home = rebased
    del idx  # the rebased index now holds its items alone


# name -> callable(world)
OPERATIONS = {
    "sum_as_string": lambda w: sum_as_string(2, 3),
    "Indexable()": lambda w: Indexable(a=1, b="s", c=[1, "x"], d=None, e=2.5, f=True),
    "Indexable getattr": lambda w: (w.objs[2].name, w.objs[2].items, w.objs[2].child),
    "Indexable dir/repr": lambda w: (dir(w.objs[2]), repr(w.objs[2])),
    "Indexable setattr": _assign,
    "Index()": lambda w: Index(),
    "add_object": _add_remove,
    "add_object_many": _add_many,
    "collect": lambda w: w.index.collect(),
    "get_by_attribute": lambda w: w.index.get_by_attribute(n=3, name="o3"),
    "reduced": lambda w: w.index.reduced(ok=True).collect(),
    "reduced_query": lambda w: [w.index.reduced_query(q).collect() for q in _q_all()],
    "reduce": _reduce,
    "union_with": _union,
    "FilteredIndex.reduced": lambda w: w.view.reduced(ok=False).collect(),
    "FilteredIndex.reduced_query": lambda w: [w.view.reduced_query(q).collect() for q in _q_all()],
    "FilteredIndex.rebase": lambda w: w.keep(w.view.rebase()).collect(),
    "PyQueryExpr constructors": lambda w: [repr(q) for q in _q_all()],
    "reference cycle": _cycle,
    "reduce releases what it drops": _reduce_drops_values,
    "cycles through indexes and views": _index_cycles,
    "cycle through a rebased index": _rebased_cycle,
    "errors": lambda w: (
        _expect(TypeError, w.index.add_object, 1),
        _expect(TypeError, w.index.get_by_attribute, 1),
        _expect(TypeError, w.index.reduced_query, "q"),
        _expect(TypeError, Q.eq, 1, 2),
        _expect(TypeError, Q.in_, "a", 5),
        _expect(TypeError, w.index.union_with, 3),
        _expect(TypeError, w.index.add_object_many, [1]),
        _expect(AttributeError, getattr, w.objs[0], "missing"),
        _expect(AttributeError, delattr, w.objs[0], "n"),
        _expect(TypeError, sum_as_string, "a", 1),
        _expect(TypeError, FilteredIndex),
    ),
}


def run(name, world):
    OPERATIONS[name](world)


def collect_garbage():
    gc.collect()
