"""A str attribute keeps the str's own bytes: objects that hold one long str
cost what their records cost, not a copy of the text each."""

import ctypes
import gc

import pytest

from Quillmere import Index, Indexable, PyQueryExpr as Q


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _malloc_in_use():
    """Bytes the C allocator has handed out and not had back (glibc), or None."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


OBJECTS = 25


@pytest.mark.parametrize(
    "make_text",
    [lambda: "a" * 4_000_000, lambda: "\xe9" * 2_000_000, lambda: "\u20ac" * 1_400_000],
    ids=["ascii", "latin-1", "bmp"],
)
def test_long_str_is_held_not_copied(make_text):
    if _malloc_in_use() is None:
        pytest.skip("needs glibc's mallinfo2")
    text = make_text()
    utf8_size = len(text.encode())
    # The first value makes the str's UTF-8 form (cached in the str) when the
    # str is not ASCII: that one copy belongs to the str.
    first = Indexable(s=text)
    gc.collect()
    before = _malloc_in_use()
    objs = [Indexable(s=text) for _ in range(OBJECTS)]
    grown = _malloc_in_use() - before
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
