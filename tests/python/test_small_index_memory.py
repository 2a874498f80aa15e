"""An index holding a few objects costs memory for those objects only: not for
the largest object id alive in the process, nor for every attribute name the
process has seen. Measured as resident set growth in a fresh interpreter,
over a few hundred such indexes, against a bound far below what a table sized
by the largest id or by the number of names would take."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import gc, sys
    from Quillmere import Index, Indexable

    others, names, indexes, how = map(int, sys.argv[1:5])
    keep = [Indexable(n=i) for i in range(others)]     # the object below gets a large id
    Indexable(**{f"name{k}": k for k in range(names)})  # many attribute numbers handed out
    obj = Indexable(level=7, score=0.5, flag=True, name="player one")
    big = Index()
    big.add_object_many(keep + [obj])

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    made = []
    gc.collect()
    before = rss()
    for _ in range(indexes):
        if how == 0:
            index = Index()
            index.add_object(obj)
        elif how == 1:
            index = Index()
            index.add_object_many([obj])
        else:
            index = big.reduced(level=7).rebase()
        made.append(index)
    gc.collect()
    grown = rss() - before
    assert all(index.count() == 1 for index in made)
    assert all(index.get_by_attribute(level=7) == [obj] for index in made)
    print(grown // indexes)
    """
)

# A table sized by the largest id would take at least 48 B per id below it
# (about 9.6 MB here); one sized by the attribute numbers at least a few
# hundred bytes per name (several MB). The bound leaves room for allocator
# noise and is still a hundred times below either.
PER_INDEX_BOUND = 16 * 1024


@pytest.mark.parametrize("how", [0, 1, 2], ids=["add_object", "add_object_many", "rebase"])
def test_an_index_of_one_object_stays_small_whatever_the_process_holds(how):
    out = subprocess.run([sys.executable, "-c", CHILD, "200000", "20000", "400", str(how)],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    per_index = int(out.stdout)
    assert per_index < PER_INDEX_BOUND, f"{per_index} B per one-object index"
