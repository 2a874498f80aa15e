"""The source tree's layers point one way: no file includes a header of a layer
above its own. From the bottom: util/ (locks, errors, allocation failure),
index/core/structures/ (bitmaps and maps, free of Python), binding/ (the thin
layer over the C API), index/core/ (the engine: record, values, query maps,
index, evaluator), index/ (the Python classes, classification, keyword
arguments), and the module itself."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

LAYERS = [  # (rank, path prefix under src/), most specific prefix first
    (0, "util/"),
    (1, "index/core/structures/"),
    (2, "binding/"),
    (3, "index/core/"),
    (4, "index/"),
    (5, ""),
]


def rank(path: str) -> int:
    return next(r for r, prefix in LAYERS if path.startswith(prefix))


def includes():
    for file in sorted(SRC.rglob("*")):
        if file.suffix not in {".h", ".cpp"}:
            continue
        source = file.relative_to(SRC).as_posix()
        for target in INCLUDE.findall(file.read_text()):
            if (SRC / target).exists():
                yield source, target


@pytest.mark.skipif(not SRC.is_dir(), reason="needs the source tree")
def test_no_include_runs_up_a_layer():
    found = list(includes())
    assert found, "no includes read"
    upward = [f"{source} -> {target}" for source, target in found if rank(target) > rank(source)]
    assert upward == []

