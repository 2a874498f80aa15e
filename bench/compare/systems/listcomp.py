def to_source(qshape, consts):
    """A Python expression over `o` for the qshape; operands go into consts."""
    def const(v):
        consts.append(v)
        return f"c{len(consts) - 1}"

    kind = qshape[0]
    if kind == "eq":
        return f"o.{qshape[1]} == {const(qshape[2])}"
    if kind == "range":
        return f"{const(qshape[2])} <= o.{qshape[1]} <= {const(qshape[3])}"
    if kind == "lt":
        return f"o.{qshape[1]} < {const(qshape[2])}"
    if kind == "and":
        return f"({to_source(qshape[1], consts)}) and ({to_source(qshape[2], consts)})"
    if kind == "prefix":
        return f"o.{qshape[1]}.startswith({const(qshape[2])})"
    if kind == "suffix":
        return f"o.{qshape[1]}.endswith({const(qshape[2])})"
    if kind == "substr":
        return f"{const(qshape[2])} in o.{qshape[1]}"
    if kind == "owner_name":
        return f"o.owner.name == {const(qshape[1])}"
    if kind == "has_tag":
        return f"{const(qshape[1])} in o.tags"
    if kind == "all":
        return "True"
    raise ValueError(qshape)


def compile_filter(qshape):
    """`lambda objs: [o for o in objs if <predicate>]`, written out as code."""
    consts = []
    cond = to_source(qshape, consts)
    args = "".join(f", c{i}=c{i}" for i in range(len(consts)))
    src = f"lambda objs{args}: [o for o in objs if {cond}]"
    return eval(src, {f"c{i}": v for i, v in enumerate(consts)})


class ListCompSystem:
    """A list comprehension over plain objects: no index at all."""

    name = "listcomp"
    holds_objects = True

    @staticmethod
    def make_objects(cols):
        return cols.rows()

    @staticmethod
    def build(objs, cols):
        return list(objs)

    def __init__(self, objs, handle):
        self.objs = handle

    def query(self, qshape):
        f = compile_filter(qshape)
        objs = self.objs
        return lambda: f(objs)

    @staticmethod
    def fruits_build(fruits, attrs):
        return fruits

    @staticmethod
    def fruits_query(handle, target):
        t = target
        return lambda: [f for f in handle if f["type"] == t["type"] and f["size"] == t["size"]
                        and f["color"] == t["color"] and f["shape"] == t["shape"]]

    def holders(self, count):
        return []

    def assign(self, positions, values, holders):
        objs = self.objs
        for p, v in zip(positions, values):
            objs[p].age = v
