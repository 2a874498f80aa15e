"""What sys.getsizeof reports for an Indexable: the object with its native
record (the block, the attribute slots, the membership entries and what the
values hold natively), so that memory tools see the real size."""

import subprocess
import sys
import textwrap

import pytest

from Quillmere import Index, Indexable


def size_with(n, value=0):
    return sys.getsizeof(Indexable(**{f"m{k}": value for k in range(n)}))


def test_an_empty_object_counts_its_record():
    bare = object.__sizeof__(Indexable())  # the Python object alone
    assert sys.getsizeof(Indexable()) > bare + 64


def test_size_grows_with_the_attributes_without_a_cliff():
    sizes = {n: size_with(n) for n in (0, 1, 2, 5, 8, 9, 16, 17, 100, 1000)}
    ordered = [sizes[n] for n in sorted(sizes)]
    assert ordered == sorted(ordered) and len(set(ordered)) == len(ordered), sizes
    # every attribute costs at least its key and its value's native form
    assert sizes[1000] - sizes[0] >= 1000 * 12
    # no cliff at the ninth attribute
    assert sizes[9] <= sizes[8] * 1.25
    # assignments that add attributes grow it too, and a replaced value does not add
    o = Indexable(a=1)
    before = sys.getsizeof(o)
    o.b = 2
    o.c = 3
    after = sys.getsizeof(o)
    assert after > before
    o.b = 4
    assert sys.getsizeof(o) == after


def test_container_values_count_their_classified_elements():
    few = sys.getsizeof(Indexable(v=[]))
    many = sys.getsizeof(Indexable(v=list(range(1000))))
    assert many - few >= 1000 * 8


def test_a_long_string_is_counted_at_most_once():
    length = 1 << 20
    short = sys.getsizeof(Indexable(s="q"))
    long_ = sys.getsizeof(Indexable(s="q" * length))
    grown = long_ - short
    # A record that copies the bytes counts them; one that borrows them from
    # the str (which sys.getsizeof of the str counts) does not.
    assert grown >= length or grown < 1024, grown
    assert grown <= length + 4096, grown


def test_membership_in_indexes_is_counted():
    o = Indexable(a=1)
    alone = sys.getsizeof(o)
    indexes = [Index() for _ in range(8)]
    for index in indexes:
        index.add_object(o)
    assert sys.getsizeof(o) > alone
    assert type(sys.getsizeof(o)) is int


def test_a_subclass_counts_its_record_too():
    class Sub(Indexable):
        pass

    assert sys.getsizeof(Sub(a=1, b="x")) >= sys.getsizeof(Indexable(a=1, b="x"))


@pytest.mark.parametrize("shape", ["five", "nine"])
def test_getsizeof_is_near_the_measured_memory(shape):
    # In a fresh interpreter: the resident set grows by about what getsizeof
    # reports, once the values the objects hold are subtracted (here shared
    # values or small ints, which the objects do not own).
    code = textwrap.dedent(f"""
        import gc, sys
        from Quillmere import Indexable

        def rss():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024

        n = 100_000
        names = {{"five": ["a", "b", "c", "d", "e"], "nine": [f"a{{k}}" for k in range(9)]}}[{shape!r}]
        values = [7, 2.5, "shared text", True, 3, 4, 5, 6, 8]
        kwargs = dict(zip(names, values))
        # One object first: what the first one costs once for the process
        # (modules its values' classification imports) is not per object.
        Indexable(**kwargs)
        holder = [None] * n
        gc.collect()
        before = rss()
        for i in range(n):
            holder[i] = Indexable(**kwargs)
        gc.collect()
        print((rss() - before) / n, sys.getsizeof(holder[0]))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    measured, reported = map(float, out.stdout.split())
    assert 0.7 * measured <= reported <= 1.3 * measured, (measured, reported)
