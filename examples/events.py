"""Filtering event records by time ranges, thresholds and substrings.

A day of synthetic web-server events is indexed once; each question below is
one query expression, checked against the same filter written in plain Python.

    python examples/events.py [--n 20000]
"""
from __future__ import annotations

import argparse
import random
from typing import Callable

from Quillmere import Index, Indexable, PyQueryExpr as Q

DAY_START = 1_700_000_000  # a Unix timestamp
PATHS = ["/api/orders", "/api/users", "/api/search", "/static/app.js", "/static/logo.png", "/health"]
LEVELS = ["debug", "info", "warning", "error"]
MESSAGES = ["ok", "slow upstream", "cache miss", "timeout talking to db-2", "retrying db-1", "bad request"]


def make_events(n: int, seed: int) -> list[Indexable]:
    rng = random.Random(seed)
    return [
        Indexable(
            ts=DAY_START + rng.randrange(86_400),
            latency_ms=round(rng.lognormvariate(3.0, 1.0), 1),
            status=rng.choice([200, 200, 200, 201, 304, 400, 404, 500, 503]),
            level=rng.choice(LEVELS),
            path=rng.choice(PATHS),
            message=rng.choice(MESSAGES),
        )
        for _ in range(n)
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--n", type=int, default=20_000)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()

    events = make_events(args.n, args.seed)
    log = Index()
    log.add_object_many(events)

    hour = 3600
    questions: list[tuple[str, Q, Callable[[Indexable], bool]]] = [
        ("between 09:00 and 10:00",
         Q.bt("ts", DAY_START + 9 * hour, DAY_START + 10 * hour - 1),
         lambda e: DAY_START + 9 * hour <= e.ts <= DAY_START + 10 * hour - 1),
        ("slower than 250 ms on the API",
         Q.and_(Q.gt("latency_ms", 250.0), Q.starts_with("path", "/api/")),
         lambda e: e.latency_ms > 250.0 and e.path.startswith("/api/")),
        ("server errors",
         Q.ge("status", 500),
         lambda e: e.status >= 500),
        ("warnings or errors mentioning a database",
         Q.and_(Q.in_("level", ["warning", "error"]), Q.contains("message", "db-")),
         lambda e: e.level in ("warning", "error") and "db-" in e.message),
        ("static assets that were not 304",
         Q.and_(Q.or_(Q.ends_with("path", ".js"), Q.ends_with("path", ".png")), Q.ne("status", 304)),
         lambda e: e.path.endswith((".js", ".png")) and e.status != 304),
        ("everything but health checks, first hour",
         Q.and_(Q.not_(Q.eq("path", "/health")), Q.lt("ts", DAY_START + hour)),
         lambda e: e.path != "/health" and e.ts < DAY_START + hour),
    ]
    for label, query, predicate in questions:
        hits = log.reduced_query(query).collect()
        expected = [e for e in events if predicate(e)]
        assert {id(e) for e in hits} == {id(e) for e in expected}, label
        print(f"{label:<45} {len(hits):>6,} events")

    # Views narrow further: drill into the slow API calls, then by status.
    slow_api = log.reduced_query(Q.and_(Q.gt("latency_ms", 250.0), Q.starts_with("path", "/api/")))
    slow_failures = slow_api.reduced_query(Q.ge("status", 400))
    print(f"{'slow API calls that failed':<45} {len(slow_failures.collect()):>6,} events")


if __name__ == "__main__":
    main()
