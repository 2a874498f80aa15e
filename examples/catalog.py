"""A live in-memory product catalog: the queries follow every assignment.

Products are plain Indexable objects. Changing a price, a stock level or a tag
list is an ordinary attribute assignment; the index re-indexes the product on
the spot, so the next query already sees the new value.

    python examples/catalog.py
"""
from __future__ import annotations

from Quillmere import Index, Indexable, PyQueryExpr as Q


def names(objs: list[Indexable]) -> list[str]:
    return sorted(str(o.sku) for o in objs)


def main() -> None:
    catalog = Index()
    catalog.add_object_many([
        Indexable(sku="kettle-1", category="kitchen", price=39.0, stock=12, tags=["steel"]),
        Indexable(sku="kettle-2", category="kitchen", price=24.5, stock=0, tags=["plastic", "sale"]),
        Indexable(sku="lamp-1", category="living", price=89.0, stock=3, tags=["led"]),
        Indexable(sku="lamp-2", category="living", price=19.9, stock=40, tags=["led", "sale"]),
        Indexable(sku="rug-1", category="living", price=149.0, stock=1, tags=[]),
    ])

    in_stock_cheap = Q.and_(Q.gt("stock", 0), Q.lt("price", 50))
    print("in stock under 50:", names(catalog.reduced_query(in_stock_cheap).collect()))
    assert names(catalog.reduced_query(in_stock_cheap).collect()) == ["kettle-1", "lamp-2"]

    # A restock and a price cut are plain assignments; no call to the index.
    kettle2, = catalog.get_by_attribute(sku="kettle-2")
    kettle2.stock = 7
    rug, = catalog.get_by_attribute(sku="rug-1")
    rug.price = 45.0
    print("after restock and price cut:", names(catalog.reduced_query(in_stock_cheap).collect()))
    assert names(catalog.reduced_query(in_stock_cheap).collect()) == ["kettle-1", "kettle-2", "lamp-2", "rug-1"]

    # eq on a list attribute matches its elements. A list is read when it is
    # assigned, so replace it rather than mutate it in place.
    assert names(catalog.get_by_attribute(tags="sale")) == ["kettle-2", "lamp-2"]
    rug.tags = rug.tags + ["sale"]
    print("on sale:", names(catalog.get_by_attribute(tags="sale")))
    assert names(catalog.get_by_attribute(tags="sale")) == ["kettle-2", "lamp-2", "rug-1"]

    # A view keeps its set of products but reads the live tables: narrowing it
    # later sees the new prices. rebase() turns it into an independent Index.
    living = catalog.reduced(category="living")
    lamp1, = catalog.get_by_attribute(sku="lamp-1")
    lamp1.price = 49.0
    affordable_living = living.reduced_query(Q.le("price", 50))
    assert names(affordable_living.collect()) == ["lamp-1", "lamp-2", "rug-1"]
    shelf = affordable_living.rebase()
    shelf.add_object(Indexable(sku="vase-1", category="living", price=15.0, stock=9, tags=[]))
    print("affordable living shelf:", names(shelf.collect()))
    assert names(shelf.collect()) == ["lamp-1", "lamp-2", "rug-1", "vase-1"]
    assert len(catalog.collect()) == 5  # the catalog did not gain the vase


if __name__ == "__main__":
    main()
