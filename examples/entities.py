"""A game's entity store: counting, leaderboards, despawning and expiry.

Entities spawn and despawn while the game asks how many of each kind are
alive, who leads by score, which page of a leaderboard to show, and drops
what has not been seen for a while. Every answer is checked against the same
question asked of a plain Python list.

    python examples/entities.py [--n 20000]
"""
from __future__ import annotations

import argparse
import copy
import pickle
import random
import weakref

from Quillmere import Index, Indexable, PyQueryExpr as Q

KINDS = ["orc", "elf", "slime", "bat"]


def spawn(rng: random.Random, tick: int) -> Indexable:
    return Indexable(kind=rng.choice(KINDS), hp=rng.randrange(1, 100), score=round(rng.uniform(0, 1000), 2),
                     seen=tick, zone=rng.randrange(8))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--n", type=int, default=20_000)
    parser.add_argument("--seed", type=int, default=5)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    alive: list[Indexable] = [spawn(rng, tick=0) for _ in range(args.n)]
    world = Index()
    world.add_object_many(alive)
    by_name = weakref.WeakValueDictionary({f"e{i}": e for i, e in enumerate(alive)})

    for tick in range(1, 6):
        # Some entities move (and are seen), some despawn, new ones spawn.
        for e in rng.sample(alive, len(alive) // 10):
            e.seen, e.zone = tick, rng.randrange(8)
        despawned = rng.sample(alive, len(alive) // 50)
        for e in despawned:
            world.remove_object(e)
        gone = set(map(id, despawned))
        alive = [e for e in alive if id(e) not in gone]
        newcomers = [spawn(rng, tick) for _ in range(len(alive) // 40)]
        world.add_object_many(newcomers)
        alive += newcomers

        # How many of each kind are alive, and how many orcs are in zone 3.
        counts = {kind: world.reduced(kind=kind).count() for kind in KINDS}
        assert counts == {kind: sum(e.kind == kind for e in alive) for kind in KINDS}
        orcs_in_3 = world.reduced_query(Q.eq("kind", "orc") & Q.eq("zone", 3)).count()
        assert orcs_in_3 == sum(e.kind == "orc" and e.zone == 3 for e in alive)
        print(f"tick {tick}: {len(alive)} alive, {counts}, {orcs_in_3} orcs in zone 3")

    # Leaderboard: the top 10 by score, and its second page of 5; ties keep
    # collect() order, as a stable sort of collect() would.
    everyone = world.reduced()
    top = everyone.order_by("score", descending=True, limit=10)
    expected = sorted(everyone.collect(), key=lambda e: e.score, reverse=True)
    assert top == expected[:10]
    page_2 = everyone.order_by("score", descending=True, limit=10)[5:10]
    assert page_2 == expected[5:10]
    fighters = world.reduced_query(Q.in_("kind", {"orc", "elf"}))
    weakest = fighters.order_by("hp", limit=3)
    assert weakest == sorted(fighters.collect(), key=lambda e: e.hp)[:3]
    assert {id(e) for e in fighters.collect()} == {id(e) for e in alive if e.kind in ("orc", "elf")}
    print("leaders:", [(e.kind, e.score) for e in top[:3]], "weakest:", [(e.kind, e.hp) for e in weakest])
    del expected

    # The first few bats, without listing them all.
    bats = world.reduced(kind="bat")
    assert bats.head(3) == bats.collect()[:3] and bats.first() is bats.collect()[0]

    # Expiry: everything not seen since tick 3 leaves in one call.
    before = world.count()
    world.reduce_query(Q.ge("seen", 3))
    alive = [e for e in alive if e.seen >= 3]
    assert world.count() == len(alive)
    print(f"expired {before - len(alive)} entities not seen since tick 3; {len(alive)} remain")

    # A save: a deep copy (or a pickle) of an entity is in no index.
    hero = top[0]
    saved = pickle.loads(pickle.dumps(hero))
    clone = copy.deepcopy(hero)
    clone.score = -1.0
    assert saved.score == hero.score and world.reduced_query(Q.lt("score", 0)).count() == 0
    print(f"{len(by_name)} of the first {args.n} entities are still referenced somewhere")


if __name__ == "__main__":
    main()
