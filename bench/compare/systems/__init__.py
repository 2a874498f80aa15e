"""One adapter per system.  Every adapter answers the same neutral query shapes.

A query shape is a tuple:
  ("eq", attr, value)            attr == value
  ("range", attr, lo, hi)        lo <= attr <= hi
  ("lt", attr, value)            attr < value
  ("and", qshape, qshape)
  ("prefix" | "suffix" | "substr", "name", text)
  ("owner_name", value)          obj.owner.name == value
  ("has_tag", value)             value in obj.tags
  ("all",)

`query(qshape)` returns a callable that runs the query and returns the matching
Python objects (anything with an `id` attribute), or None when the system has
no way to express the query.  Translation happens outside the timed call.
"""

import importlib

# (module, class, python packages it needs)
ADAPTERS = [
    ("quillmere", "QuillmereSystem", ("Quillmere",)),
    ("listcomp", "ListCompSystem", ()),
    ("dex", "DexSystem", ("ducks",)),
    ("littletable_", "LittletableSystem", ("littletable",)),
    ("pandas_", "PandasSystem", ("pandas",)),
    ("sqlite", "SqliteSystem", ("sqlite3",)),
]


def available_systems(log=print):
    """Adapter classes whose packages import; the missing ones are reported."""
    out = []
    for module, cls, needs in ADAPTERS:
        try:
            for pkg in needs:
                importlib.import_module(pkg)
        except ImportError as exc:
            log(f"skipping {module.rstrip('_')}: {exc}")
            continue
        mod = importlib.import_module(f"{__name__}.{module}")
        out.append(getattr(mod, cls))
    return out
