"""Interleaved repetitions, medians and memory readings."""

import ctypes
import gc
import os
import statistics
import time

_PAGE = os.sysconf("SC_PAGE_SIZE")
try:
    _LIBC = ctypes.CDLL("libc.so.6")
except OSError:  # not glibc: RSS readings just include freed heap
    _LIBC = None


def rss_bytes():
    """Resident set size now, after a collection and returning free heap to the OS."""
    gc.collect()
    if _LIBC is not None:
        _LIBC.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


def clock(fn, *args):
    """(seconds, result) of one call."""
    t0 = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t0, out


def interleave(cases, reps, inner=None):
    """Time every case once per round, `reps` rounds; medians per case.

    `cases` maps a label to a callable.  Rounds alternate their order so that
    no case always runs right after the same neighbour.  `inner` maps a label
    to a number of back-to-back calls whose mean makes one sample (for
    sub-millisecond work; default 1).
    Returns {label: {"median_s": ..., "samples": [...]}}.
    """
    inner = inner or {}
    samples = {label: [] for label in cases}
    labels = list(cases)
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(reps):
            for label in (labels if r % 2 == 0 else labels[::-1]):
                fn, k = cases[label], inner.get(label, 1)
                t0 = time.perf_counter()
                for _ in range(k):
                    fn()
                samples[label].append((time.perf_counter() - t0) / k)
    finally:
        if gc_was:
            gc.enable()
    return {label: {"median_s": statistics.median(s), "samples": s}
            for label, s in samples.items()}


def calibrate(fn, target_s=0.02, cap=200):
    """How many back-to-back calls make one sample of about target_s."""
    t, _ = clock(fn)
    if t <= 0:
        return cap
    return max(1, min(cap, int(target_s / t)))
