"""A nested object graph queried by dotted paths.

Engineers point at teams, teams at sites and at their lead. Dotted attribute
paths ("team.site.city") reach through the graph and return the engineers at
the top; assignments anywhere in the graph are seen by the next query.

    python examples/org_graph.py
"""
from __future__ import annotations

from Quillmere import Index, Indexable, PyQueryExpr as Q


def names(objs: list[Indexable]) -> list[str]:
    return sorted(str(o.name) for o in objs)


def main() -> None:
    oslo = Indexable(city="Oslo", country="NO", floor_space=1200)
    lima = Indexable(city="Lima", country="PE", floor_space=400)

    ada = Indexable(name="Ada", level=7)
    ben = Indexable(name="Ben", level=5)
    search = Indexable(name="search", site=oslo, lead=ada)
    billing = Indexable(name="billing", site=lima, lead=ben)

    staff = [
        Indexable(name=name, team=team, level=level, mentors=[ada, ben])
        for name, team, level in [("Cai", search, 3), ("Dee", search, 4), ("Eli", billing, 2), ("Fay", billing, 6)]
    ]

    people = Index()
    people.add_object_many(staff)

    in_oslo = Q.eq("team.site.city", "Oslo")
    print("in Oslo:", names(people.reduced_query(in_oslo).collect()))
    assert names(people.reduced_query(in_oslo).collect()) == ["Cai", "Dee"]

    # Paths mix with every other predicate, at any depth.
    senior_under_ben = Q.and_(Q.eq("team.lead.name", "Ben"), Q.ge("level", 5))
    assert names(people.reduced_query(senior_under_ben).collect()) == ["Fay"]
    assert names(people.get_by_attribute(**{"team.site.country": "PE"})) == ["Eli", "Fay"]

    # Elements of a list of objects count for their owner, on paths too.
    assert names(people.reduced_query(Q.eq("mentors.name", "Ada")).collect()) == ["Cai", "Dee", "Eli", "Fay"]
    assert names(people.reduced_query(Q.eq("mentors", ben)).collect()) == ["Cai", "Dee", "Eli", "Fay"]

    # The billing team moves to Oslo: one assignment on the team object.
    billing.site = oslo
    print("in Oslo after the move:", names(people.reduced_query(in_oslo).collect()))
    assert names(people.reduced_query(in_oslo).collect()) == ["Cai", "Dee", "Eli", "Fay"]

    # The site itself is renamed: a change two levels down.
    oslo.city = "Kristiania"
    assert people.reduced_query(in_oslo).collect() == []
    assert len(people.reduced_query(Q.starts_with("team.site.city", "Krist")).collect()) == 4

    # Eli changes team: the lead seen through the path changes with it.
    eli, = people.get_by_attribute(name="Eli")
    eli.team = search
    assert names(people.reduced_query(Q.eq("team.lead.name", "Ada")).collect()) == ["Cai", "Dee", "Eli"]
    print("led by Ada:", names(people.reduced_query(Q.eq("team.lead.name", "Ada")).collect()))


if __name__ == "__main__":
    main()
