import littletable as lt
from littletable import Table


def where_args(qshape):
    """(keyword criteria, extra predicate) for Table.where."""
    kind = qshape[0]
    if kind == "eq":
        return {qshape[1]: qshape[2]}, None
    if kind == "range":
        return {qshape[1]: Table.within(qshape[2], qshape[3])}, None
    if kind == "lt":
        return {qshape[1]: Table.lt(qshape[2])}, None
    if kind == "and":
        (ka, fa), (kb, fb) = where_args(qshape[1]), where_args(qshape[2])
        assert fa is None and fb is None and not set(ka) & set(kb)
        return {**ka, **kb}, None
    if kind == "prefix":
        return {qshape[1]: Table.startswith(qshape[2])}, None
    if kind == "suffix":
        return {qshape[1]: Table.endswith(qshape[2])}, None
    if kind == "substr":
        s, attr = qshape[2], qshape[1]
        return {}, lambda o: s in getattr(o, attr)
    if kind == "owner_name":
        x = qshape[1]
        return {}, lambda o: o.owner.name == x
    if kind == "has_tag":
        x = qshape[1]
        return {}, lambda o: x in o.tags
    raise ValueError(qshape)


class LittletableSystem:
    name = "littletable"
    holds_objects = True

    @staticmethod
    def make_objects(cols):
        return cols.rows()

    @staticmethod
    def build(objs, cols):
        t = Table()
        t.insert_many(objs)
        t.create_index("id", unique=True)
        for attr in ("age", "city", "name"):
            t.create_index(attr)
        return t

    def __init__(self, objs, handle):
        self.objs = objs
        self.table = handle

    def query(self, qshape):
        t = self.table
        if qshape[0] == "all":
            return lambda: list(t)
        kwargs, fn = where_args(qshape)
        return lambda: list(t.where(fn, **kwargs))

    @staticmethod
    def fruits_build(fruits, attrs):
        t = Table()
        t.insert_many(fruits)
        for a in attrs:
            t.create_index(a)
        return t

    @staticmethod
    def fruits_query(handle, target):
        return lambda: list(handle.where(**target))

    # No assignment: the only way to re-index an object is remove + insert,
    # and remove scans the whole table for the object.
    holders = None
