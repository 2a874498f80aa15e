from ducks import Dex


def owner_name(o):
    """Dex indexes a function of the object for the nested owner's name."""
    return o.owner.name


ATTRS = ["id", "age", "score", "city", "name", "active", owner_name]


def _next_prefix(s):
    return s[:-1] + chr(ord(s[-1]) + 1)


def to_query(qshape):
    """Dex's dict query, or None where Dex has no operator for it."""
    kind = qshape[0]
    if kind == "eq":
        return {qshape[1]: qshape[2]}
    if kind == "range":
        return {qshape[1]: {">=": qshape[2], "<=": qshape[3]}}
    if kind == "lt":
        return {qshape[1]: {"<": qshape[2]}}
    if kind == "and":
        a, b = to_query(qshape[1]), to_query(qshape[2])
        if a is None or b is None or set(a) & set(b):
            return None
        return {**a, **b}
    if kind == "prefix":
        # the ordered index answers a prefix as a half-open range
        return {qshape[1]: {">=": qshape[2], "<": _next_prefix(qshape[2])}}
    if kind == "owner_name":
        return {owner_name: qshape[1]}
    return None  # suffix, substring, list membership: no operator


class DexSystem:
    name = "dex"
    holds_objects = True

    @staticmethod
    def make_objects(cols):
        return cols.rows()

    @staticmethod
    def build(objs, cols):
        return Dex(objs, ATTRS)

    def __init__(self, objs, handle):
        self.objs = objs
        self.dex = handle

    def query(self, qshape):
        dex = self.dex
        if qshape[0] == "all":
            return lambda: list(dex)
        q = to_query(qshape)
        if q is None:
            return None
        return lambda: dex[q]

    @staticmethod
    def fruits_build(fruits, attrs):
        return Dex(fruits, list(attrs))

    @staticmethod
    def fruits_query(handle, target):
        return lambda: handle[target]

    def holders(self, count):
        return [Dex(self.objs, ATTRS) for _ in range(count - 1)]

    def assign(self, positions, values, holders):
        # Dex finds an object's entries by its current values: remove, change, add.
        dexes = [self.dex, *holders]
        objs = self.objs
        for p, v in zip(positions, values):
            o = objs[p]
            for d in dexes:
                d.remove(o)
            o.age = v
            for d in dexes:
                d.add(o)
