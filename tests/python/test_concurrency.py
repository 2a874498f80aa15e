"""Concurrency without deadlock.

Every scenario runs in a child interpreter. The child arms faulthandler's
watchdog thread (which, unlike a signal-based timeout, fires while the main
thread is stuck on the GIL or on a mutex) so that a hang ends the child with
the tracebacks of all threads; the parent also bounds the child's run time.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import Quillmere

PRELUDE = """\
import faulthandler, gc, random, sys, threading, time
faulthandler.enable()
faulthandler.dump_traceback_later({watchdog}, exit=True)
import Quillmere
assert Quillmere.__file__ == {module_file!r}, Quillmere.__file__
from Quillmere import FilteredIndex, Index, Indexable, PyQueryExpr as Q

def run_threads(workers, join_timeout):
    # Runs each worker(i) in its own thread, started together from a
    # barrier; returns the exceptions raised (a hang is the watchdog's).
    barrier = threading.Barrier(len(workers), timeout=join_timeout)
    errors = []
    def guarded(fn, i):
        def run():
            try:
                barrier.wait()
                fn(i)
            except BaseException as exc:
                import traceback
                errors.append((i, traceback.format_exc()))
                barrier.abort()
        return run
    threads = [threading.Thread(target=guarded(fn, i), daemon=True) for i, fn in enumerate(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(join_timeout)
    stuck = [i for i, t in enumerate(threads) if t.is_alive()]
    assert not stuck, f"threads {{stuck}} still running: deadlock?"
    return errors
"""


def run_child(body, watchdog=30):
    """Runs `body` in a fresh interpreter with the module under test; fails
    with the child's output (faulthandler's tracebacks on a hang) unless it
    exits 0 having printed DONE."""
    script = PRELUDE.format(watchdog=watchdog, module_file=Quillmere.__file__) + textwrap.dedent(body)
    env = dict(os.environ)
    here = os.path.dirname(Quillmere.__file__)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p)
    env.pop("PYTHONFAULTHANDLER", None)
    try:
        done = subprocess.run(
            [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=watchdog + 20
        )
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"child still running after {watchdog + 20} s\nstdout:\n{exc.stdout}\nstderr:\n{exc.stderr}")
    report = f"exit status {done.returncode}\nstdout:\n{done.stdout[-4000:]}\nstderr:\n{done.stderr[-12000:]}"
    assert done.returncode == 0, report
    assert done.stdout.rstrip().endswith("DONE"), report
    return done.stdout


# ------------------------------------------------------------ mixed workload

STRESS = """
SWITCH, OPS, THREADS = {switch!r}, {ops}, 8
if SWITCH is not None:
    sys.setswitchinterval(SWITCH)

WORDS = ["", "a", "ab", "abc", "b", "ba", "red", "bread", "xy"]
MARK = object()
rng = random.Random(5)
# Three levels with no reference cycles: tops hold kids, kids hold grands.
# `k` and `tag` are set at creation and never assigned again, so queries on
# them have exact answers however the other attributes change meanwhile.
grands = [Indexable(k=i % 3, tag=f"g{{i}}", name=rng.choice(WORDS), age=i) for i in range(6)]
kids = [Indexable(k=i % 3, tag=f"c{{i}}", name=rng.choice(WORDS), age=i, pet=rng.choice(grands)) for i in range(12)]
tops = [Indexable(k=i % 4, tag=f"t{{i}}", n=i % 7, s=rng.choice(WORDS)) for i in range(48)]
late = [Indexable(k=i % 4, tag=f"l{{i}}", n=i % 5, own=rng.choice(kids)) for i in range(64)]
main, half = Index(), Index()
# Merged into and narrowed while the objects they hold are assigned; checked
# against a rebuild at the end like the shared ones.
merged, pruned = Index(), Index()
# Objects come and go here: each thread adds and removes objects of its own
# (exact answers), and every thread adds and removes shared ones that the
# others assign meanwhile.
churn = Index()
mine = [[Indexable(k=t % 4, tag=f"m{{t}}.{{i}}", n=i, own=kids[i]) for i in range(3)] for t in range(THREADS)]
held_by = [set() for _ in range(THREADS)]
churn.add_object_many(tops[::3])
main.add_object_many(tops[:24])
for o in tops[24:]:
    main.add_object(o)
for o in tops[::2]:
    half.add_object(o)

def scalar(r):
    return r.choice([r.randint(-3, 3), r.choice([-1.5, 0.5, 2.0]), r.choice(WORDS), r.random() < 0.5, None, MARK,
                     r.randint(100, 2**40)])

def value_for(r, level, attr):
    if level == 0 and attr in ("own", "kids"):
        c = r.randrange(4)
        if c == 0:
            return r.choice(kids)
        if c == 1:
            return [scalar(r), r.choice(kids), scalar(r)]
        if c == 2:
            return (r.choice(kids), r.choice(kids))
        return scalar(r)
    if level == 1 and attr == "pet":
        return r.choice(grands) if r.random() < 0.6 else {{scalar(r), 1}}
    return [scalar(r), scalar(r)] if r.random() < 0.2 else scalar(r)

ATTRS = [["n", "s", "own", "kids"], ["name", "age", "pet"], ["name", "age"]]
PATHS = ["n", "s", "own", "kids", "own.name", "own.age", "kids.name", "kids.age", "own.pet.name", "kids.pet.age"]

def random_query(r):
    path = r.choice(PATHS)
    word = r.choice(WORDS[1:])
    lo, hi = sorted([r.randint(-4, 4), r.randint(-4, 4)])
    operand = r.choice([r.randint(-3, 3), 0.5, r.choice(WORDS), True, None, MARK, r.choice(kids)])
    leaf = r.choice([Q.eq(path, operand), Q.ne(path, operand), Q.in_(path, [operand, 1, "a"]), Q.gt(path, lo),
                     Q.ge(path, 0.5), Q.lt(path, hi), Q.le(path, 2.0), Q.bt(path, lo, hi), Q.starts_with(path, word),
                     Q.ends_with(path, word), Q.contains(path, word)])
    return r.choice([leaf, Q.not_(leaf), Q.and_(leaf, Q.eq("k", r.randrange(4))), Q.or_(leaf, Q.eq("n", 1))])

def ids(objs):
    return {{id(o) for o in objs}}

def check_members(found, index_after):
    # Shared indexes only ever grow, so a member seen by a query is still a
    # member afterwards.
    assert all(type(o) is Indexable for o in found), found
    assert ids(found) <= ids(index_after.collect())

settled = set(map(id, tops))  # objects whose first add has returned

def exact_k(index, k, run):
    # Members only grow: the settled members with k before the call are a
    # floor (an object whose add is still running is a member before its
    # values are indexed), the members with k after the call a ceiling.
    floor = set(settled)
    before = {{id(o) for o in index.collect() if o.k == k}} & floor
    got = run()
    after = {{id(o) for o in index.collect() if o.k == k}}
    assert all(o.k == k for o in got)
    missing, extra = before - ids(got), ids(got) - after
    by_id = {{id(o): o for o in index.collect()}}
    assert not missing and not extra, (k, [by_id[i].tag for i in missing], len(extra))

def private_objects(r):
    return [Indexable(k=r.randrange(4), n=r.randint(-2, 3), s=r.choice(WORDS), l=[scalar(r), scalar(r)])
            for _ in range(10)]

def worker(t):
    r = random.Random(1000 + t)
    done = 0
    held = held_by[t]  # this thread's objects now in `churn`
    for step in range(OPS):
        op = r.randrange(21)
        shared = main if r.random() < 0.6 else half
        if op <= 3:
            level = r.choices([0, 1, 2], weights=[6, 3, 1])[0]
            obj = r.choice([tops + late + mine[r.randrange(THREADS)], kids, grands][level])
            attr = r.choice(ATTRS[level])
            setattr(obj, attr, value_for(r, level, attr))
        elif op <= 6:
            found = shared.reduced_query(random_query(r)).collect()
            check_members(found, shared)
        elif op == 7:
            k = r.randrange(4)
            exact_k(shared, k, lambda: shared.get_by_attribute(k=k))
        elif op == 8:
            k = r.randrange(4)
            exact_k(shared, k, lambda: shared.reduced_query(Q.and_(Q.eq("k", k), Q.not_(Q.or_()))).collect())
        elif op == 9:
            o = r.choice(late)
            shared.add_object(o)
            settled.add(id(o))
        elif op == 10:
            # Fresh objects, and objects other threads assign meanwhile.
            k = r.randrange(4)
            batch = [Indexable(k=k, tag=f"b{{t}}", n=r.randint(0, 5), own=r.choice(kids), kids=[r.choice(kids), 1])
                     for _ in range(2)]
            again = [r.choice(late) for _ in range(2)]
            shared.add_object_many(batch + again)
            settled.update(ids(batch + again))
            assert ids(batch) <= ids(shared.reduced(k=k, tag=f"b{{t}}").collect())
        elif op == 11:
            # reduce on a private index: its members are exactly known. One of
            # them is shared and assigned by other threads, so private indexes
            # die while other threads register or re-index it.
            sample = private_objects(r) + [r.choice(late)]
            private = Index()
            for o in sample:
                private.add_object(o)
            k = r.randrange(4)
            private.reduce(k=k)
            assert ids(private.collect()) == {{id(o) for o in sample if o.k == k}}
            assert ids(private.reduced_query(Q.ne("k", k)).collect()) == set()
        elif op == 12:
            # A view narrowed further; a private view rebuilt into an index.
            # Objects whose add is still running are members before their
            # values are indexed: only settled ones must be found again.
            floor = set(settled)
            query = random_query(r)
            view = shared.reduced_query(query)
            first = view.collect()
            check_members(first, shared)
            k = r.randrange(4)
            got, want = ids(view.reduced(k=k).collect()), {{id(o) for o in first if o.k == k}}
            by_id = {{id(o): o for o in first}}
            missing = (want - got) & floor
            assert got <= want and not missing, (k, [by_id[i].tag for i in missing], len(got - want), query)
            sample = private_objects(r)
            private = Index()
            private.add_object_many(sample)
            view = private.reduced_query(Q.or_(Q.ge("n", 1), Q.contains("s", "a")))
            first = view.collect()
            rebased = view.rebase()
            assert ids(rebased.collect()) == ids(first)
            assert ids(rebased.reduced_query(Q.eq("k", k)).collect()) == {{id(o) for o in first if o.k == k}}
        elif op == 13:
            view = shared.reduced(k=r.randrange(4))
            found = view.reduced_query(random_query(r)).collect()
            check_members(found, shared)
        elif op == 14:
            view = shared.reduced_query(Q.contains("s", r.choice(WORDS[1:])))
            check_members(view.reduced(k=r.randrange(4)).collect(), shared)
        elif op == 15:
            tag = r.choice(tops + late).tag
            found = shared.reduced_query(Q.starts_with("tag", tag)).collect()
            assert all(o.tag.startswith(tag) for o in found)
        elif op == 16:
            # Merged from a private index of shared objects that the other
            # threads assign (merging whole shared indexes would grow with
            # every batch they take).
            source = Index()
            source.add_object_many(r.sample(tops + late, 8))
            merged.union_with(source)
        elif op == 17:
            pruned.add_object_many(r.sample(tops + late, 6))
            pruned.reduce(k=r.randrange(4))
        elif op == 18:
            o = r.choice(mine[t])
            if id(o) in held:
                churn.remove_object(o)
                held.discard(id(o))
                assert churn.reduced(tag=o.tag).collect() == [] and o not in churn.collect()
                try:
                    churn.remove_object(o)
                    raise AssertionError("removed twice")
                except KeyError:
                    pass
            else:
                churn.add_object(o)
                held.add(id(o))
                assert churn.reduced(tag=o.tag).collect() == [o]
        elif op == 19:
            o = r.choice(tops + late)
            if r.random() < 0.5:
                churn.add_object(o)
            else:
                try:
                    churn.remove_object(o)
                except KeyError:
                    pass  # not in it, or another thread took it out first
        else:
            view = churn.reduced_query(random_query(r))
            assert view.count() == len(view.collect())
            assert len(view.head(3)) <= 3 and len(view.order_by("n", descending=r.random() < 0.5, limit=4)) <= 4
            assert all(type(o) is Indexable for o in view.order_by("own.age", limit=3))
            assert churn.count() >= len(held)
        done += 1
    assert done == OPS

t0 = time.perf_counter()
errors = run_threads([worker] * THREADS, join_timeout=240)
assert not errors, "\\n".join(f"thread {{i}}:\\n{{tb}}" for i, tb in errors)
elapsed = time.perf_counter() - t0

# The end state equals a rebuild from the final object states.
for t in range(THREADS):
    assert ids(churn.reduced_query(Q.starts_with("tag", f"m{{t}}.")).collect()) == held_by[t]
for index in (main, half, merged, pruned, churn):
    members = index.collect()
    fresh = Index()
    for o in members:
        fresh.add_object(o)
    r = random.Random(9)
    for expr in [random_query(r) for _ in range(300)] + [Q.eq(p, v) for p in PATHS for v in (0, 1, "a", None)]:
        got, want = index.reduced_query(expr).collect(), fresh.reduced_query(expr).collect()
        assert ids(got) == ids(want), repr(expr)
    for k in range(4):
        assert ids(index.get_by_attribute(k=k)) == ids(fresh.get_by_attribute(k=k))
print(f"{{THREADS}} threads x {{OPS}} ops in {{elapsed:.1f}} s")
print("DONE")
"""

# 8 threads at the default switch interval and at 1 microsecond, 10,000
# operations each (QM_STRESS_OPS overrides it): about a minute each on a
# two-core machine; the watchdog leaves room for a loaded one.
STRESS_OPS = int(os.environ.get("QM_STRESS_OPS", "10000"))


@pytest.mark.parametrize("switch", [None, 1e-6], ids=["default-switch", "1us-switch"])
def test_mixed_operations_from_eight_threads_agree_with_a_rebuild(switch):
    run_child(STRESS.format(switch=switch, ops=STRESS_OPS), watchdog=360)


# ------------------------------------------------------------ finalisers

FINALISERS = """
shared = Index()
for i in range(20):
    shared.add_object(Indexable(k=i % 3, n=i))
holders = [Indexable(k=9, v=0) for _ in range(4)]
for h in holders:
    shared.add_object(h)
counts = {"made": 0, "gone": 0}

class Heavy:
    # A value whose last reference can go inside engine work; its finaliser
    # sleeps (other threads run meanwhile) and then uses the index.
    def __init__(self):
        counts["made"] += 1
    def __del__(self):
        time.sleep(0.0002)
        shared.add_object(Indexable(k=7))
        assert all(type(o) is Indexable for o in shared.reduced_query(Q.eq("k", 7)).collect())
        counts["gone"] += 1

class Doomed(Indexable):
    def __del__(self):
        time.sleep(0.0002)
        shared.get_by_attribute(k=1)
        shared.add_object(Indexable(k=8))

def assigner(t):
    h = holders[t]
    for i in range(200):
        kind = i % 4
        if kind == 0:
            h.v = Heavy()
        elif kind == 1:
            h.v = [Heavy(), 1, (Heavy(),)]
        elif kind == 2:
            h.v = Indexable(k=5, w=Heavy())
        else:
            h.v = i

def dropper(t):
    for i in range(40):
        idx = Index()
        for j in range(4):
            idx.add_object(Doomed(k=j, w=Heavy(), l=[Heavy()]))
        if i % 2:
            idx.reduce(k=1)  # the objects narrowed out die in this call
        view = idx.reduced(k=1)
        del idx  # the index goes while its view lives on
        assert len(view.collect()) == 1
        del view

def querier(t):
    for i in range(300):
        shared.reduced_query(Q.ge("n", 0)).collect()
        assert len(shared.get_by_attribute(k=9)) == 4

errors = run_threads([assigner] * 4 + [dropper] * 2 + [querier] * 2, join_timeout=60)
assert not errors, errors
for h in holders:
    h.v = None
shared.get_by_attribute(k=0)  # releases whatever is still queued
gc.collect()
assert counts["made"] == counts["gone"] > 0, counts
assert len(shared.get_by_attribute(k=7)) == counts["gone"]
assert len(shared.get_by_attribute(k=8)) == 2 * 40 * 4
print("DONE")
"""


def test_finalisers_that_sleep_and_use_the_index_run_outside_engine_locks():
    run_child(FINALISERS, watchdog=60)


GC_DURING_COLLECT = """
idx = Index()
for i in range(5):
    idx.add_object(Indexable(n=i))
fired = []

class Garbage:
    # Cyclic garbage: the collector finalises it at some allocation.
    def __init__(self):
        self.me = self
    def __del__(self):
        fired.append(1)
        idx.add_object(Indexable(n=99))

# The collection is made to fall due at the allocations that collect()
# makes, at every offset around them.
for offset in range(-3, 4):
    gc.collect()
    Garbage()
    gc.set_threshold(gc.get_count()[0] + offset)
    members = idx.collect()
    gc.set_threshold(700)
    gc.collect()
    assert len(idx.collect()) == 5 + len(fired)
assert len(fired) == 7
print("DONE")
"""


def test_collector_finaliser_that_adds_to_the_index_being_collected():
    run_child(GC_DURING_COLLECT, watchdog=20)


# ------------------------------------------------------------ collector during engine calls

CYCLES_WHILE_BUSY = """
import weakref

class Holder:
    def __init__(self, ref):
        self.ref = ref

class Obj(Indexable):  # weakly referenceable
    pass

# Threads build indexes whose members hold them (and views of them), narrow,
# merge, query and assign, while other threads run the collector. Nothing
# still reachable may be taken for garbage (the anchors, their index and the
# outside values stay whole); every cycle is gone once the threads stop.
outside = Holder("outside")
anchors = [Indexable(n=i, tag=f"a{{i}}", v=outside) for i in range(50)]
live = Index()
live.add_object_many(anchors)
made = []
finished = []
CHURNERS = 4

def churn(t):
    rng = random.Random(t)
    try:
        for r in range({rounds}):
            idx = Index()
            objs = [Obj(n=i, k=t, v=outside, child=Obj(c=i, v=outside), items=[i, outside])
                    for i in range(10)]
            if r % 2:
                idx.add_object_many(objs)
            else:
                for o in objs:
                    idx.add_object(o)
            objs[0].home = idx
            objs[1].view = idx.reduced_query(Q.ge("n", 3))
            objs[2].holder = Holder(idx.reduced(k=t))
            made.extend(weakref.ref(x) for o in objs for x in (o, o.child))
            for o in objs[3:6]:
                o.n = rng.randrange(100)
            if r % 3 == 0:
                idx.reduce(k=t)
            if r % 5 == 0:
                idx.union_with(live)
            assert len(idx.get_by_attribute(k=t)) == 10
            anchors[rng.randrange(50)].n = rng.randrange(50)
            assert len(live.reduced(v=outside).collect()) == 50
    finally:
        finished.append(t)

def collector(t):
    deadline = time.monotonic() + 90  # churners that never started count as finished
    while len(finished) < CHURNERS and time.monotonic() < deadline:
        gc.collect()

errors = run_threads([churn] * CHURNERS + [collector] * 2, join_timeout=120)
assert not errors, errors
gc.collect()
assert [r for r in made if r() is not None] == []
assert outside.ref == "outside"
assert sorted(o.tag for o in live.get_by_attribute(v=outside)) == sorted(f"a{{i}}" for i in range(50))
assert all(isinstance(o.n, int) for o in anchors)
print("DONE")
"""


def test_collector_running_beside_engine_calls_takes_only_garbage():
    run_child(CYCLES_WHILE_BUSY.format(rounds=150), watchdog=120)


# ------------------------------------------------------------ hash and eq

HASH_EQ = """
idx = Index()
owners = [Indexable(k=1, tags=[]) for _ in range(4)]
for o in owners:
    idx.add_object(o)
calls = [0]

class CallsBack:
    # Hashing and comparing call back into the index, and assign to an
    # object that is being given a value.
    def __hash__(self):
        calls[0] += 1
        idx.add_object(Indexable(k=2))
        idx.reduced_query(Q.eq("k", 2)).collect()
        owners[0].side = calls[0]
        return 7
    def __eq__(self, other):
        idx.get_by_attribute(k=1)
        return self is other

class Raises:
    def __hash__(self):
        raise RuntimeError("no hash")
    def __eq__(self, other):
        raise RuntimeError("no eq")

class Sleeps:
    def __hash__(self):
        time.sleep(0.0005)
        return 3

def found(expr):
    # Either an ordinary exception or an answer; never a hang, a crash or
    # the engine's panic (a BaseException).
    try:
        return idx.reduced_query(expr).collect()
    except Exception:
        return None

# One thread first: every such element is indexed and found by identity.
for cls in (CallsBack, Raises, Sleeps):
    x = cls()
    owners[1].tags = [x, 1]
    owners[1].solo = x
    for expr in (Q.eq("tags", x), Q.in_("tags", [x, "zz"]), Q.eq("solo", x)):
        got = found(expr)
        assert got is None or got == [owners[1]], (cls, expr, got)
    got = found(Q.ne("solo", x))
    assert got is None or owners[1] not in got
    Indexable(made=[x, (x,), {x}] if cls is not Raises else [x, (x,)])
owners[1].solo = None

def assigner(t):
    r = random.Random(t)
    for i in range(150):
        x = r.choice([CallsBack, Raises, Sleeps])()
        o = owners[t]
        try:
            o.tags = r.choice([[x, 1], (x, "a"), {Sleeps(), 2}, x])
        except Exception:
            pass
        for expr in (Q.eq("tags", x), Q.in_("tags", [x])):
            got = found(expr)
            assert got is None or set(map(id, got)) <= set(map(id, idx.collect()))

def querier(t):
    r = random.Random(10 + t)
    for i in range(150):
        x = r.choice([CallsBack, Raises, Sleeps])()
        for expr in (Q.eq("tags", x), Q.ne("tags", x), Q.in_("tags", [x, 1]), Q.not_(Q.eq("solo", x))):
            found(expr)
        try:
            idx.get_by_attribute(tags=x)
        except Exception:
            pass

errors = run_threads([assigner] * 4 + [querier] * 2, join_timeout=60)
assert not errors, errors
assert calls[0] > 0
print("DONE")
"""


def test_hash_and_eq_that_raise_or_call_back_never_hang():
    run_child(HASH_EQ, watchdog=60)


# ------------------------------------------------------------ interpreter exit

EXIT = """
idx = Index()
objs = [Indexable(k=i % 5, n=i, s=str(i), l=[i, "x"]) for i in range(200)]
idx.add_object_many(objs[:100])
kids = [Indexable(name=str(i)) for i in range(10)]
started = threading.Semaphore(0)

def hammer(t):
    r = random.Random(t)
    started.release()
    while True:
        op = r.randrange(6)
        if op == 0:
            idx.add_object(r.choice(objs))
        elif op == 1:
            idx.reduced_query(Q.or_(Q.gt("n", r.randrange(200)), Q.contains("s", "1"))).collect()
        elif op == 2:
            o = r.choice(objs)
            o.n = r.randrange(200)
            o.own = r.choice(kids)
        elif op == 3:
            Index().add_object_many(r.sample(objs, 20))
        elif op == 4:
            private = Index()
            for o in r.sample(objs, 10):
                private.add_object(o)
            private.reduce(k=r.randrange(5))
        else:
            r.choice(kids).name = str(r.randrange(10))

def big_load(t):
    # One long engine call in progress at exit.
    started.release()
    Index().add_object_many([Indexable(n=i, s="x" * (i % 7)) for i in range(300_000)])

threads = [threading.Thread(target=hammer, args=(t,), daemon=True) for t in range(6)]
threads.append(threading.Thread(target=big_load, args=(9,), daemon=True))
for t in threads:
    t.start()
for t in threads:
    started.acquire()
time.sleep({delay})
print("DONE", flush=True)
{ending}
"""


@pytest.mark.parametrize("ending", ["", "sys.exit(0)"], ids=["falls-off-the-end", "sys-exit"])
@pytest.mark.parametrize("delay", [0.0, 0.3])
def test_interpreter_exit_while_daemon_threads_are_in_engine_calls(ending, delay):
    run_child(EXIT.format(delay=delay, ending=ending), watchdog=30)


# ------------------------------------------------------------ cross-linking

CROSS = """
pairs = [(Indexable(k=0, name=f"x{i}"), Indexable(k=1, name=f"y{i}")) for i in range(4)]
a, b = Index(), Index()
for x, y in pairs:
    a.add_object(x)
    b.add_object(y)
    a.add_object(y)
N = 200  # linking cost grows with the rounds run (membership lists grow), so kept small

def link_xy(t):
    for i in range(N):
        for x, y in pairs:
            x.a = y if i % 3 else None

def link_yx(t):
    for i in range(N):
        for x, y in reversed(pairs):
            y.b = x if i % 4 else [x, 1]

def mutual_adds(t):
    for i in range(N // 4):
        p = Indexable(k=2, name="p")
        q = Indexable(k=3, name="q", peer=p)
        p.peer = q
        if i % 2:
            Index().add_object_many([p, q])
        else:
            fresh = Index()
            fresh.add_object(p)
            fresh.add_object(q)
        x, y = pairs[i % 4]
        if i < 8:  # an object's every add leaves an entry in its membership list
            b.add_object(x)
            a.add_object(y)

def querier(t):
    for i in range(N // 2):
        for index in (a, b):
            got = index.reduced_query(Q.or_(Q.eq("a.name", "y0"), Q.starts_with("b.name", "x"))).collect()
            assert set(map(id, got)) <= set(map(id, index.collect()))

errors = run_threads([link_xy, link_yx, link_xy, link_yx, mutual_adds, mutual_adds, querier], join_timeout=60)
assert not errors, errors
# Final state: one level down through each link matches the objects' values.
for index in (a, b):
    members = index.collect()
    for x, y in pairs:
        want_a = {id(o) for o in members if getattr(o, "a", None) is y}
        assert set(map(id, index.reduced_query(Q.eq("a", y)).collect())) == want_a
        assert set(map(id, index.reduced_query(Q.eq("a.name", y.name)).collect())) == want_a
        want_b = {id(o) for o in members if getattr(o, "b", None) is x}
        assert set(map(id, index.reduced_query(Q.eq("b", x)).collect())) == want_b
        assert set(map(id, index.reduced_query(Q.eq("b.name", x.name)).collect())) == want_b
print("DONE")
"""


def test_objects_linked_to_each_other_from_two_threads():
    run_child(CROSS, watchdog=60)


GRAPH = """
N = 40
objs = [Indexable(name=f"o{i}", n=i, nxt=None, kids=[]) for i in range(N)]
indexes = [Index(), Index()]
indexes[0].add_object_many(objs[: N // 2])
for o in objs[N // 3:]:
    indexes[1].add_object(o)
stop = False

def relink(t):
    # Links that make and break cycles (through attributes and list elements).
    r = random.Random(t)
    for _ in range(1500):
        a, b = r.choice(objs), r.choice(objs)
        k = r.random()
        if k < 0.5:
            a.nxt = b
        elif k < 0.65:
            a.nxt = None
        elif k < 0.9:
            a.kids = [b, r.choice(objs)]
        else:
            a.n = r.randrange(N)

def membership(t):
    r = random.Random(100 + t)
    for _ in range(200):
        index, o = r.choice(indexes), r.choice(objs)
        k = r.random()
        try:
            if k < 0.4:
                index.add_object(o)
            elif k < 0.8:
                index.remove_object(o)
            elif k < 0.9:
                index.add_object_many(r.sample(objs, 5))
            else:
                other = Index()
                other.add_object_many(r.sample(objs, 4))
                index.union_with(other)
        except KeyError:
            pass  # removing an object the index does not hold

def query(t):
    r = random.Random(200 + t)
    while not stop:
        index = r.choice(indexes)
        index.reduced_query(Q.eq("nxt.nxt.name", f"o{r.randrange(N)}")).collect()
        index.reduced_query(Q.gt("kids.nxt.n", N // 2)).collect()

errors = []
def guarded(fn, i):
    def run():
        try:
            fn(i)
        except BaseException:
            import traceback
            errors.append(traceback.format_exc())
    return run
threads = [threading.Thread(target=guarded(f, i)) for i, f in enumerate([relink, relink, relink, membership])]
q = threading.Thread(target=guarded(query, 0))
for t in threads + [q]:
    t.start()
for t in threads:
    t.join(50)
stop = True
q.join(50)
assert not any(t.is_alive() for t in threads + [q]), "deadlock?"
assert not errors, errors

sys.path.insert(0, TESTS)
from reference import ref

import ctypes
hooks = ctypes.PyDLL(Quillmere.__file__)
hooks.quillmere_reach_problems.restype = ctypes.c_char_p
hooks.quillmere_reach_problems.argtypes = (ctypes.py_object,)
for index in indexes:
    assert hooks.quillmere_reach_problems(index) == b"", hooks.quillmere_reach_problems(index)
    members = index.collect()
    for path in ("nxt.nxt.name", "kids.nxt.name", "nxt.kids.nxt.n", "nxt.nxt.nxt.nxt.n"):
        for v in [f"o{i}" for i in range(N)] + list(range(N)):
            got = set(map(id, index.reduced_query(Q.eq(path, v)).collect()))
            want = {id(o) for o in members if ref(("eq", path, v), o)}
            assert got == want, (path, v)
print("DONE")
"""


# Threads relink objects into and out of cycles while others add, remove,
# bulk-load and merge them and query paths around the cycles: nothing hangs,
# and afterwards every path answers as following the attributes would.
def test_objects_relinked_into_cycles_while_indexes_change():
    run_child(f"TESTS = {os.path.dirname(os.path.abspath(__file__))!r}\n" + GRAPH, watchdog=90)


BULK_WHILE_ASSIGNED = """
a, b = Indexable(flag=True, n=1), Indexable(flag=False, n=2)
holder = Index()
holder.add_object_many([a, b])
stop = False

def bulk(t):
    while not stop:
        (holder if AGAIN else Index()).add_object_many([a, b])

def assign(t):
    while not stop:
        b.flag = not b.flag
        b.n += 1

def timer(t):
    global stop
    time.sleep(2)
    stop = True

errors = run_threads([bulk, assign, timer], join_timeout=3)
assert not errors, errors
print("DONE")
"""


# Into the index that holds them: the bulk load registers the objects again
# while holding its member set, which assignments (finding the index in the
# objects' membership lists) read.
@pytest.mark.parametrize("again", [False, True], ids=["new-index", "index-holding-them"])
def test_bulk_load_while_its_objects_are_assigned(again):
    run_child(f"AGAIN = {again}\n" + BULK_WHILE_ASSIGNED, watchdog=15)


# A large batch writes its columns on several threads and links the children
# that earlier values queued beside them, on a helper. An object that is such
# a child and brings a new attribute is held by the loading thread while its
# earlier values land: its links must wait until it can be read through that
# hold, not go to a helper that would wait for its lock.
BULK_CHILD_WITH_NEW_ATTRIBUTE = """
import ctypes
lib = ctypes.CDLL(Quillmere.__file__)
lib.quillmere_set_bulk_chunk_values.restype = ctypes.c_uint64
lib.quillmere_set_bulk_chunk_values.argtypes = (ctypes.c_uint64,)
N = 6000
objs = [Indexable(n=i) for i in range(N)]
for i in range(0, N, 2):
    objs[i].next = objs[i + 1]
for i in range(1, N, 50):
    setattr(objs[i], f"extra{{i}}", i)
lib.quillmere_set_bulk_chunk_values({chunk})
bulk = Index()
bulk.add_object_many(objs)
lib.quillmere_set_bulk_chunk_values(0)
single = Index()
for o in objs:
    single.add_object(o)
for path, value in [("next.n", 251), ("next.extra251", 251), ("next.extra5951", 5951), ("extra751", 751), ("n", 7)]:
    got = {{id(o) for o in bulk.reduced_query(Q.eq(path, value)).collect()}}
    want = {{id(o) for o in single.reduced_query(Q.eq(path, value)).collect()}}
    assert got == want and got, (path, value, len(got), len(want))
print("DONE")
"""


@pytest.mark.parametrize("chunk", [5, 7, 11, 0])
def test_bulk_child_bringing_a_new_attribute(chunk):
    run_child(BULK_CHILD_WITH_NEW_ATTRIBUTE.format(chunk=chunk), watchdog=30)


# ------------------------------------------------------------ whole-call atomicity

# Each scenario races one call against threads that assign (or add, or link
# children to) the objects it works on, for ROUNDS rounds at a 1 us switch
# interval, and then compares the index with one rebuilt from the objects'
# final values. Ids given back by dropped objects are reused by new objects
# before the comparison, so that a value left behind for a dropped id shows.
ATOMIC = """
sys.setswitchinterval(1e-6)
ROUNDS = {rounds}

def ids(objs):
    return {{id(o) for o in objs}}

def agrees_with_rebuild(index, queries):
    fresh = Index()
    for o in index.collect():
        fresh.add_object(o)
    for q in queries:
        got, want = ids(index.reduced_query(q).collect()), ids(fresh.reduced_query(q).collect())
        assert got == want, (repr(q), len(got), len(want))

def hammer(fn):
    # Runs fn(r) in a loop on another thread until the returned stop() is called.
    state = {{"stop": False, "error": None}}
    def run():
        r = random.Random(7)
        try:
            while not state["stop"]:
                fn(r)
        except BaseException as exc:
            state["error"] = exc
    t = threading.Thread(target=run, daemon=True)
    t.start()
    def stop():
        state["stop"] = True
        t.join(30)
        assert not t.is_alive(), "hammer thread stuck"
        if state["error"] is not None:
            raise state["error"]
    return stop

NUMS = [Q.eq("n", v) for v in range(8)] + [Q.ge("n", 4), Q.lt("n", 2), Q.eq("c.name", "a"), Q.eq("c.name", "b")]

for rnd in range(ROUNDS):
    {scenario}
print("DONE")
"""

SCENARIOS = {
    # The merge copies the other index's values while they are assigned.
    "union_with-vs-assign": """
    objs = [Indexable(k=i % 2, n=0) for i in range(300)]
    src = Index()
    src.add_object_many(objs)
    dst = Index()
    stop = hammer(lambda r: setattr(r.choice(objs), "n", r.randrange(8)))
    time.sleep(0.002)
    dst.union_with(src)
    stop()
    agrees_with_rebuild(dst, NUMS)
    for o in objs:
        o.n = (o.n + 1) % 8
    agrees_with_rebuild(dst, NUMS)
""",
    # A batch large enough to be written on several threads, its objects'
    # numbers and children assigned meanwhile.
    "large-bulk-vs-assign": """
    objs = [Indexable(k=i % 2, n=i % 8, c=Indexable(name="a"), t=[i % 3, "x"]) for i in range(6000)]
    idx = Index()
    def assign(r):
        o = r.choice(objs)
        o.n = r.randrange(8)
        o.c = Indexable(name=r.choice("ab"))
        o.t = [r.randrange(3)]
    stop = hammer(assign)
    time.sleep(0.002)
    idx.add_object_many(objs)
    stop()
    agrees_with_rebuild(idx, NUMS + [Q.eq("t", 1), Q.eq("t", "x")])
""",
    # Narrowing drops objects that another thread is assigning; their ids
    # are then reused by new objects.
    "reduce-vs-assign": """
    objs = [Indexable(k=i % 2, n=0) for i in range(300)]
    idx = Index()
    idx.add_object_many(objs)
    dropped = [o for o in objs if o.k == 1]
    stop = hammer(lambda r: setattr(r.choice(dropped), "n", r.randrange(8)))
    time.sleep(0.002)
    idx.reduce(k=0)
    stop()
    del objs, dropped, stop
    gc.collect()
    idx.add_object_many([Indexable(k=0, n=7) for _ in range(150)])
    agrees_with_rebuild(idx, NUMS)
""",
    # Narrowing keeps objects that another thread gives new children.
    "reduce-vs-new-child": """
    objs = [Indexable(k=i % 2, n=i % 8, c=Indexable(name="a")) for i in range(2000)]
    idx = Index()
    idx.add_object_many(objs)
    stop = hammer(lambda r: setattr(r.choice(objs), "c", Indexable(name=r.choice("ab"))))
    time.sleep(0.002)
    idx.reduce(k=0)
    stop()
    agrees_with_rebuild(idx, NUMS)
""",
    # Objects added while the index is narrowed to what they match are kept.
    "reduce-vs-add": """
    idx = Index()
    idx.add_object_many([Indexable(k=i % 2, n=1) for i in range(1000)])
    added = []
    def add(r):
        o = Indexable(k=0, n=r.randrange(8))
        idx.add_object(o)
        added.append(o)
    stop = hammer(add)
    time.sleep(0.002)
    idx.reduce(k=0)
    stop()
    assert ids(added) <= ids(idx.collect())
    agrees_with_rebuild(idx, NUMS)
""",
}


@pytest.mark.parametrize("scenario", list(SCENARIOS), ids=list(SCENARIOS))
def test_whole_calls_are_atomic_with_respect_to_assignments(scenario):
    body = textwrap.indent(textwrap.dedent(SCENARIOS[scenario]), "    ").lstrip()
    # reduce-vs-add's race has a narrow window; large-bulk-vs-assign's rounds are long.
    rounds = {"reduce-vs-add": 200, "large-bulk-vs-assign": 8}.get(scenario, 30)
    run_child(ATOMIC.format(rounds=rounds, scenario=body), watchdog=120)


# ------------------------------------------------------------ fork

FORK = """
import os
objs = [Indexable(k=i % 4, n=i, s=str(i), c=Indexable(name=str(i % 3))) for i in range(400)]
idx = Index()
idx.add_object_many(objs)
stop = False

def hammer(t):
    r = random.Random(t)
    while not stop:
        op = r.randrange(5)
        if op == 0:
            r.choice(objs).n = r.randrange(100)
        elif op == 1:
            r.choice(objs).c = Indexable(name=str(r.randrange(3)))
        elif op == 2:
            Index().add_object_many(r.sample(objs, 50))
        elif op == 3:
            idx.reduced_query(Q.or_(Q.gt("n", 50), Q.eq("c.name", "1"))).collect()
        else:
            private = Index()
            private.add_object_many(r.sample(objs, 20))
            private.reduce(k=r.randrange(4))

threads = [threading.Thread(target=hammer, args=(t,), daemon=True) for t in range(3)]
for t in threads:
    t.start()
hung = 0
for attempt in range({forks}):
    time.sleep(0.003)
    pid = os.fork()
    if pid == 0:
        # The child: every kind of engine call at once, in a fresh thread of
        # its own as well as here.
        try:
            objs[0].n = -1
            objs[1].c = Indexable(name="child")
            more = Index()
            more.add_object_many(objs[:100])
            more.reduce(k=0)
            assert objs[0] in idx.reduced_query(Q.lt("n", 0)).collect()
            assert objs[1] in idx.get_by_attribute(**{{"c.name": "child"}})
            merged = Index()
            merged.union_with(idx)
            assert len(merged.collect()) == len(idx.collect())
            os._exit(0)
        except BaseException:
            import traceback
            traceback.print_exc()
            os._exit(1)
    deadline = time.monotonic() + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0, f"fork {{attempt}}: child failed"
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.005)
    if hung >= 3:
        break
stop = True
for t in threads:
    t.join(30)
assert hung == 0, f"{{hung}} of {{attempt + 1}} children hung"
print("DONE")
"""


def test_fork_while_other_threads_are_in_engine_calls():
    run_child(FORK.format(forks=40), watchdog=240)
