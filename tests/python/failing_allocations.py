"""Making the engine's own allocations fail, for the tests and the deep sweep.

The extension module exports C entry points (not part of its Python
interface) that arm a failure for the calling thread: allocation number n,
counted from 0 since arming, of C++ operator new (`NEW`, the engine's hash
maps included) or of CRoaring (`BITMAP`) fails as if memory had run out
there; with `persistent`, every later one fails too. It also sets how many
values a bulk load writes per chunk, so that small batches land in several.
"""

import contextlib
import ctypes

import Quillmere

NEW = 0
BITMAP = 1
SOURCES = {"new": NEW, "bitmap": BITMAP}

_lib = ctypes.PyDLL(Quillmere.__file__)
for _name in ("quillmere_oom_seen", "quillmere_oom_injected", "quillmere_oom_reserve_uses"):
    getattr(_lib, _name).restype = ctypes.c_uint64
_lib.quillmere_oom_arm.argtypes = (ctypes.c_int, ctypes.c_uint64, ctypes.c_int)
_lib.quillmere_oom_seen.argtypes = (ctypes.c_int,)
_lib.quillmere_oom_injected.argtypes = (ctypes.c_int,)
_lib.quillmere_set_bulk_chunk_values.restype = ctypes.c_uint64
_lib.quillmere_set_bulk_chunk_values.argtypes = (ctypes.c_uint64,)
_lib.quillmere_set_bulk_direct_share.restype = ctypes.c_uint64
_lib.quillmere_set_bulk_direct_share.argtypes = (ctypes.c_uint64,)


@contextlib.contextmanager
def bulk_chunks(values):
    """Bulk loads in the body land what they buffered, and link the children
    queued, every `values` values or so (otherwise a quarter of a batch's
    values, at least 262,144)."""
    before = _lib.quillmere_set_bulk_chunk_values(values)
    try:
        yield
    finally:
        _lib.quillmere_set_bulk_chunk_values(before)


@contextlib.contextmanager
def bulk_direct_share(percent):
    """Bulk loads in the body write the columns of values that link nothing
    on the loading thread, up to `percent` of the columns' cost (100: all of
    them) once two chunks have landed (otherwise a third)."""
    before = _lib.quillmere_set_bulk_direct_share(percent)
    try:
        yield
    finally:
        _lib.quillmere_set_bulk_direct_share(before)


@contextlib.contextmanager
def failing(source, n, persistent=False):
    """Arms a failure of allocation `n` of `source` for the body; yields a
    function that tells how many failures were injected so far."""
    _lib.quillmere_oom_arm(source, n, int(persistent))
    try:
        yield lambda: _lib.quillmere_oom_injected(source)
    finally:
        _lib.quillmere_oom_disarm()


def reserve_ready():
    """True when the engine holds its emergency reserve."""
    return bool(_lib.quillmere_oom_reserve_ready())


def sweep(call, check, source, persistent=False, prepare=None, limit=100_000):
    """Runs `call()` with allocation n of `source` failing, for n = 0, 1, ...
    until a run injects nothing; `prepare()`, if given, runs before each, with
    nothing armed. After each run, the last included, `check(error)` gets the
    exception the call raised (None if it returned). Returns the number of
    runs that raised MemoryError."""
    failures = 0
    for n in range(limit):
        if prepare is not None:
            prepare()
        error = None
        with failing(source, n, persistent) as injected:
            try:
                call()
            except BaseException as e:  # noqa: BLE001 - the check judges it
                error = e
            done = injected() == 0
        if done and error is not None:
            raise error
        failures += isinstance(error, MemoryError)
        check(error)
        if done:
            return failures
    raise AssertionError(f"still injecting after {limit} runs")
