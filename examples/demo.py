"""Quillmere demo: index 100,000 generated people and run one query of each kind.

Each query is shown with its hit count and its time, next to the same query
written as a plain Python list comprehension over the same objects.

    python examples/demo.py [--n 100000] [--seed 7]
"""
from __future__ import annotations

import argparse
import random
import time
from typing import Callable, TypeVar

from Quillmere import Index, Indexable, PyQueryExpr as Q

T = TypeVar("T")

CITIES = ["Lisbon", "Oslo", "Kyoto", "Quito", "Accra", "Perth", "Lima", "Riga", "Cork", "Pune"]
TAGS = ["red", "green", "blue", "admin", "beta", "vip", "new", "old"]
SYLLABLES = ["an", "bo", "ca", "de", "el", "fi", "go", "ha", "is", "jo", "ka", "lu", "mi", "no", "or"]


def make_people(n: int, seed: int) -> tuple[list[Indexable], list[Indexable]]:
    rng = random.Random(seed)
    owners = [Indexable(name=f"team-{i}", size=rng.randint(1, 50)) for i in range(200)]
    people: list[Indexable] = []
    for i in range(n):
        name = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4))).capitalize()
        people.append(
            Indexable(
                id=i,
                name=name,
                age=rng.randint(18, 90),
                score=round(rng.uniform(0.0, 100.0), 2),
                city=rng.choice(CITIES),
                active=rng.random() < 0.7,
                tags=rng.sample(TAGS, rng.randint(0, 3)),
                owner=rng.choice(owners),
            )
        )
    return people, owners


def timed(fn: Callable[[], T], repeat: int = 3) -> tuple[T, float]:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    people, owners = make_people(args.n, args.seed)
    index = Index()
    _, build = timed(lambda: index.add_object_many(people), repeat=1)
    print(f"indexed {len(people):,} people in {build * 1000:.0f} ms (add_object_many)\n")

    team = owners[3]
    queries: list[tuple[str, Q, Callable[[Indexable], bool]]] = [
        ("city == 'Oslo'", Q.eq("city", "Oslo"), lambda p: p.city == "Oslo"),
        ("age != 30", Q.ne("age", 30), lambda p: p.age != 30),
        ("age > 85", Q.gt("age", 85), lambda p: p.age > 85),
        ("age >= 85", Q.ge("age", 85), lambda p: p.age >= 85),
        ("score < 1.5", Q.lt("score", 1.5), lambda p: p.score < 1.5),
        ("score <= 1.5", Q.le("score", 1.5), lambda p: p.score <= 1.5),
        ("30 <= age <= 35", Q.bt("age", 30, 35), lambda p: 30 <= p.age <= 35),
        ("city in (Kyoto, Lima)", Q.in_("city", ["Kyoto", "Lima"]), lambda p: p.city in ("Kyoto", "Lima")),
        ("name startswith 'Ka'", Q.starts_with("name", "Ka"), lambda p: p.name.startswith("Ka")),
        ("name endswith 'mi'", Q.ends_with("name", "mi"), lambda p: p.name.endswith("mi")),
        ("'ohaf' in name", Q.contains("name", "ohaf"), lambda p: "ohaf" in p.name),
        ("'vip' in tags", Q.eq("tags", "vip"), lambda p: "vip" in p.tags),
        ("owner.name == 'team-3'", Q.eq("owner.name", "team-3"), lambda p: p.owner.name == "team-3"),
        ("owner is team-3", Q.eq("owner", team), lambda p: p.owner is team),
        ("not active", Q.not_(Q.eq("active", True)), lambda p: not p.active),
        (
            "active and city == 'Pune' and age > 60",
            Q.and_(Q.eq("active", True), Q.eq("city", "Pune"), Q.gt("age", 60)),
            lambda p: p.active and p.city == "Pune" and p.age > 60,
        ),
        (
            "city == 'Riga' or score > 99.5",
            Q.or_(Q.eq("city", "Riga"), Q.gt("score", 99.5)),
            lambda p: p.city == "Riga" or p.score > 99.5,
        ),
    ]

    print(f"{'query':<42} {'hits':>7} {'Quillmere':>11} {'list comp':>11} {'speed-up':>9}")
    for label, query, predicate in queries:
        hits, ours = timed(lambda: index.reduced_query(query).collect())
        expected, theirs = timed(lambda: [p for p in people if predicate(p)])
        assert {id(p) for p in hits} == {id(p) for p in expected}, label
        print(f"{label:<42} {len(hits):>7,} {ours * 1000:>9.2f}ms {theirs * 1000:>9.2f}ms {theirs / ours:>8.1f}x")

    hits, ours = timed(lambda: index.get_by_attribute(city="Accra", active=True))
    expected, theirs = timed(lambda: [p for p in people if p.city == "Accra" and p.active])
    assert {id(p) for p in hits} == {id(p) for p in expected}
    print(f"{'get_by_attribute(city=Accra, active=True)':<42} {len(hits):>7,} {ours * 1000:>9.2f}ms "
          f"{theirs * 1000:>9.2f}ms {theirs / ours:>8.1f}x")

    # Indexes follow assignments.
    someone = people[0]
    someone.city = "Atlantis"
    print(f"\nafter people[0].city = 'Atlantis': {len(index.get_by_attribute(city='Atlantis'))} match city == 'Atlantis'")


if __name__ == "__main__":
    main()
