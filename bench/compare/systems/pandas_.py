import pandas as pd


def to_mask(df, qshape):
    kind = qshape[0]
    if kind == "eq":
        return df[qshape[1]] == qshape[2]
    if kind == "range":
        return df[qshape[1]].between(qshape[2], qshape[3])
    if kind == "lt":
        return df[qshape[1]] < qshape[2]
    if kind == "and":
        return to_mask(df, qshape[1]) & to_mask(df, qshape[2])
    if kind == "prefix":
        return df[qshape[1]].str.startswith(qshape[2])
    if kind == "suffix":
        return df[qshape[1]].str.endswith(qshape[2])
    if kind == "substr":
        return df[qshape[1]].str.contains(qshape[2], regex=False)
    if kind == "owner_name":
        return df["owner_name"] == qshape[1]
    if kind == "has_tag":
        x = qshape[1]
        return df["tags"].map(lambda t: x in t)
    raise ValueError(qshape)


class PandasSystem:
    """A DataFrame with the owner's name as a column and the objects in column `obj`."""

    name = "pandas"
    holds_objects = False

    @staticmethod
    def make_objects(cols):
        return None  # shares the plain objects of the list comprehension

    @staticmethod
    def build(objs, cols):
        names = cols.owner_names
        return pd.DataFrame({
            "id": range(cols.n), "age": cols.age, "score": cols.score, "city": cols.city,
            "name": cols.name, "active": cols.active, "tags": cols.tags,
            "owner_name": [names[k] for k in cols.owner], "obj": objs,
        })

    def __init__(self, objs, handle):
        self.objs = objs
        self.df = handle

    def query(self, qshape):
        df = self.df
        if qshape[0] == "all":
            return lambda: df["obj"].tolist()
        return lambda: df.loc[to_mask(df, qshape), "obj"].tolist()

    @staticmethod
    def fruits_build(fruits, attrs):
        return pd.DataFrame.from_records(fruits)

    @staticmethod
    def fruits_query(handle, target):
        q = " and ".join(f"{a} == {v!r}" for a, v in target.items())
        return lambda: handle.query(q).to_dict("records")

    def holders(self, count):
        return [self.df.copy() for _ in range(count - 1)]

    def assign(self, positions, values, holders):
        # the DataFrame way: one vectorised write per frame
        for df in (self.df, *holders):
            df.loc[positions, "age"] = values
