"""In-memory attribute indexes over Python objects, answered with compressed bitmaps."""

from typing import Any, Iterable, NoReturn, SupportsIndex, final

from typing_extensions import Self, TypeAlias

__all__ = ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"]

__version__: str

# Operands that the ordered comparisons answer: ints (and numpy int64), floats (and numpy
# float64). Anything else is accepted at run time and matches nothing.
Number: TypeAlias = float | SupportsIndex

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Formats the sum of two numbers as string."""

class Indexable:
    """An attribute bag built from keyword arguments; assignments re-index it in every index holding it."""

    def __new__(cls, *_args: object, **kwargs: object) -> Self:
        """Create an object whose attributes are the keyword arguments; positional ones are ignored."""
    def __getattr__(self, name: str) -> Any:
        """Return the stored attribute (ints, floats, strs and bools come back as built-in types)."""
    def __setattr__(self, name: str, value: object) -> None:
        """Store the attribute and re-index the object in every index that holds it."""
    def __delattr__(self, name: str) -> NoReturn:
        """Always raise AttributeError: attributes cannot be deleted."""
    def __dir__(self) -> list[str]:
        """Stored attribute names first, then the default listing."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """The class and the attributes: copy.copy, copy.deepcopy and pickle rebuild an object in no index."""
    def __setstate__(self, state: dict[str, Any], /) -> None:
        """Assign the attributes of a dict (name to value), re-indexing as assignments do."""

@final
class Index:
    """A live index over Indexable objects; it keeps its objects alive."""

    def __new__(cls) -> Self:
        """Create an empty index (the constructor takes no arguments)."""
    def add_object(self, py_ref: Indexable) -> None:
        """Add one object (adding it again changes nothing visible)."""
    def add_object_many(self, objs: Iterable[Indexable]) -> None:
        """Add the objects of an iterable (other than str) in one batch; same result as add_object for each."""
    def collect(self) -> list[Indexable]:
        """Every object of the index, in ascending object-id order."""
    def get_by_attribute(self, **kwargs: object) -> list[Indexable]:
        """Objects whose attributes equal all the keyword values (dotted names reach nested objects)."""
    def reduced(self, **kwargs: object) -> FilteredIndex:
        """A view of the objects whose attributes equal all the keyword values."""
    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """A view of the objects matching a query expression."""
    def reduce(self, **kwargs: object) -> None:
        """Narrow this index in place to the objects matching the keyword equalities."""
    def union_with(self, other: Index) -> None:
        """Merge the objects of another index into this one; the other index is only read."""
    def count(self) -> int:
        """The number of objects collect() would return, without building the list."""
    def remove_object(self, obj: Indexable) -> None:
        """Remove one object and everything recorded for it; KeyError if it is not in this index."""
    def reduce_query(self, query: PyQueryExpr) -> None:
        """Narrow this index in place to the objects matching a query expression."""

@final
class FilteredIndex:
    """A fixed set of object ids over the live tables of its source index (made by queries, not by calling the class)."""

    def reduced(self, **kwargs: object) -> FilteredIndex:
        """A narrower view: the objects of this view matching the keyword equalities."""
    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """A narrower view: the objects of this view matching a query expression."""
    def collect(self) -> list[Indexable]:
        """The objects of this view, in ascending object-id order."""
    def rebase(self) -> Index:
        """A new, independent Index holding the objects of this view."""
    def count(self) -> int:
        """The number of objects collect() would return, without building the list."""
    def first(self) -> Indexable | None:
        """The object collect() would list first, or None."""
    def head(self, n: SupportsIndex) -> list[Indexable]:
        """collect()[:n], without building the rest."""
    def order_by(self, attr: str, *, descending: bool = False, limit: SupportsIndex | None = None) -> list[Indexable]:
        """Objects whose attr holds an int or float (not NaN, not in a container), sorted by it, ties in collect() order."""

@final
class PyQueryExpr:
    """An immutable query tree, built by the static constructors (not by calling the class)."""

    def __repr__(self) -> str:
        """The debug text of the tree, as "<QueryExpr: ...>"."""
    def __and__(self, other: PyQueryExpr) -> PyQueryExpr:
        """and_(self, other)."""
    def __or__(self, other: PyQueryExpr) -> PyQueryExpr:
        """or_(self, other)."""
    def __invert__(self) -> PyQueryExpr:
        """not_(self)."""
    @staticmethod
    def eq(attr: str, value: object) -> PyQueryExpr:
        """attr equals value; on a list, tuple or set attribute, one of its elements does."""
    @staticmethod
    def ne(attr: str, value: object) -> PyQueryExpr:
        """Objects of the index or view that eq(attr, value) does not match."""
    @staticmethod
    def not_(exprs: PyQueryExpr) -> PyQueryExpr:
        """Objects of the index or view that the expression does not match."""
    @staticmethod
    def in_(attr: str, values: Iterable[object]) -> PyQueryExpr:
        """attr equals one of the values (any iterable other than str: a list, set, dict view, generator)."""
    @staticmethod
    def and_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Objects matching every expression; and_() matches everything."""
    @staticmethod
    def or_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Objects matching at least one expression; or_() matches nothing."""
    @staticmethod
    def gt(attr: str, value: Number) -> PyQueryExpr:
        """attr > value, for int and float attributes (not elements of lists)."""
    @staticmethod
    def ge(attr: str, value: Number) -> PyQueryExpr:
        """attr >= value, for int and float attributes (not elements of lists)."""
    @staticmethod
    def lt(attr: str, value: Number) -> PyQueryExpr:
        """attr < value, for int and float attributes (not elements of lists)."""
    @staticmethod
    def le(attr: str, value: Number) -> PyQueryExpr:
        """attr <= value, for int and float attributes (not elements of lists)."""
    @staticmethod
    def bt(attr: str, lower: Number, upper: Number) -> PyQueryExpr:
        """lower <= attr <= upper, both ends inclusive; empty when lower > upper."""
    @staticmethod
    def starts_with(attr: str, value: str) -> PyQueryExpr:
        """The str attribute begins with value."""
    @staticmethod
    def ends_with(attr: str, value: str) -> PyQueryExpr:
        """The str attribute ends with value."""
    @staticmethod
    def contains(attr: str, value: str) -> PyQueryExpr:
        """The str attribute holds value as a substring."""
