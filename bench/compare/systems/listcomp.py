def to_source(spec, consts):
    """A Python expression over `o` for the spec; operands go into consts."""
    def const(v):
        consts.append(v)
        return f"c{len(consts) - 1}"

    kind = spec[0]
    if kind == "eq":
        return f"o.{spec[1]} == {const(spec[2])}"
    if kind == "range":
        return f"{const(spec[2])} <= o.{spec[1]} <= {const(spec[3])}"
    if kind == "lt":
        return f"o.{spec[1]} < {const(spec[2])}"
    if kind == "and":
        return f"({to_source(spec[1], consts)}) and ({to_source(spec[2], consts)})"
    if kind == "prefix":
        return f"o.{spec[1]}.startswith({const(spec[2])})"
    if kind == "suffix":
        return f"o.{spec[1]}.endswith({const(spec[2])})"
    if kind == "substr":
        return f"{const(spec[2])} in o.{spec[1]}"
    if kind == "owner_name":
        return f"o.owner.name == {const(spec[1])}"
    if kind == "has_tag":
        return f"{const(spec[1])} in o.tags"
    if kind == "all":
        return "True"
    raise ValueError(spec)


def compile_filter(spec):
    """`lambda objs: [o for o in objs if <predicate>]`, written out as code."""
    consts = []
    cond = to_source(spec, consts)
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

    def query(self, spec):
        f = compile_filter(spec)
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
