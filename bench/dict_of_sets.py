"""The baseline the build benchmarks compare with: a plain Python index,
`attr -> value -> set of row numbers`, with list values indexed per element."""


def build(rows):
    index = {}
    for oid, row in enumerate(rows):
        for attr, value in row.items():
            by_value = index.get(attr)
            if by_value is None:
                by_value = index[attr] = {}
            for key in value if isinstance(value, list) else (value,):
                ids = by_value.get(key)
                if ids is None:
                    by_value[key] = {oid}
                else:
                    ids.add(oid)
    return index
