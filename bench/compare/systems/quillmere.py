from Quillmere import Index, Indexable, PyQueryExpr as Q


def to_expr(qshape):
    kind = qshape[0]
    if kind == "eq":
        return Q.eq(qshape[1], qshape[2])
    if kind == "range":
        return Q.bt(qshape[1], qshape[2], qshape[3])
    if kind == "lt":
        return Q.lt(qshape[1], qshape[2])
    if kind == "and":
        return Q.and_(to_expr(qshape[1]), to_expr(qshape[2]))
    if kind == "prefix":
        return Q.starts_with(qshape[1], qshape[2])
    if kind == "suffix":
        return Q.ends_with(qshape[1], qshape[2])
    if kind == "substr":
        return Q.contains(qshape[1], qshape[2])
    if kind == "owner_name":
        return Q.eq("owner.name", qshape[1])
    if kind == "has_tag":
        return Q.eq("tags", qshape[1])
    raise ValueError(qshape)


class QuillmereSystem:
    name = "quillmere"
    holds_objects = True

    @staticmethod
    def make_objects(cols, indexable=Indexable):
        """The bench's objects; `indexable`: the class to make them of (another
        build's, for bench/ab_revisions.py)."""
        owners = [indexable(name=s) for s in cols.owner_names]
        return [
            indexable(id=i, age=cols.age[i], score=cols.score[i], city=cols.city[i],
                      name=cols.name[i], active=cols.active[i], tags=list(cols.tags[i]),
                      owner=owners[cols.owner[i]])
            for i in range(cols.n)
        ]

    @staticmethod
    def build(objs, cols):
        idx = Index()
        idx.add_object_many(objs)
        return idx

    def __init__(self, objs, handle):
        self.objs = objs
        self.idx = handle

    def query(self, qshape):
        idx = self.idx
        if qshape[0] == "all":
            return idx.collect
        expr = to_expr(qshape)
        return lambda: idx.reduced_query(expr).collect()

    def query_only(self, qshape):
        """The query without building the list: returns the view."""
        expr = to_expr(qshape)
        idx = self.idx
        return lambda: idx.reduced_query(expr)

    # -- the fruit example -------------------------------------------------
    @staticmethod
    def fruits_build(fruits, attrs):
        objs = [Indexable(**f) for f in fruits]
        idx = Index()
        idx.add_object_many(objs)
        return (objs, idx)

    @staticmethod
    def fruits_query(handle, target):
        idx = handle[1]
        return lambda: idx.get_by_attribute(**target)

    # -- assignment ----------------------------------------------------------
    def holders(self, count):
        """Make the objects held by `count` indexes; returns the extra ones."""
        extra = []
        for _ in range(count - 1):
            other = Index()
            other.add_object_many(self.objs)
            extra.append(other)
        return extra

    def assign(self, positions, values, holders):
        objs = self.objs
        for p, v in zip(positions, values):
            objs[p].age = v
