"""A str attribute keeps the str's own bytes: objects that hold one long str
cost what their records cost, not a copy of the text each."""

import gc
import sys

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")

OBJECTS = 25


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


@pytest.mark.parametrize(
    "make_text",
    [lambda: "a" * 4_000_000, lambda: "\xe9" * 2_000_000, lambda: "\u20ac" * 1_400_000],
    ids=["ascii", "latin-1", "bmp"],
)
def test_long_str_is_held_not_copied(make_text):
    text = make_text()
    utf8_size = len(text.encode())
    # The first value makes the str's UTF-8 form (cached in the str) when the
    # str is not ASCII: that one copy belongs to the str.
    first = Indexable(s=text)
    gc.collect()
    before = rss_bytes()
    objs = [Indexable(s=text) for _ in range(OBJECTS)]
    grown = rss_bytes() - before
    # A copy per object would grow by OBJECTS * utf8_size (100 MB).
    assert grown < OBJECTS * utf8_size // 8, grown
    assert first.s == text and objs[-1].s == text


@pytest.mark.parametrize("stem", ["name-", "n\xe4me-", "\u540d-"])
def test_strs_held_only_by_values_stay_readable_and_findable(stem):
    # Each str is made here and dropped by the caller: the values hold the
    # only references, and their bytes are the strs' own.
    index = Index()
    objs = [Indexable(name=stem + str(i) * 3, k=i) for i in range(50)]
    index.add_object_many(objs)
    gc.collect()
    assert [o.name for o in objs] == [stem + str(i) * 3 for i in range(50)]
    assert [index.get_by_attribute(name=stem + str(i) * 3)[0].k for i in range(50)] == list(range(50))
    found = index.reduced_query(Q.starts_with("name", stem + "4")).collect()
    assert sorted(o.k for o in found) == [4] + list(range(40, 50))
