import enum
import gc
import inspect
import re
import sys

import pytest

from Quillmere import Indexable, PyQueryExpr as Q

# ---------------------------------------------------------------- shadow of a value's debug text

M64 = 2**64 - 1
K = 0xF1357AEA2E62A9C5


def mix(s, w):
    return ((s + w) * K) & M64


def fin(s):
    return ((s << 26) | (s >> 38)) & M64


def digest(b):
    def mm(x, y):
        p = x * y
        return (p & M64) ^ (p >> 64)

    def le(i, width):
        return int.from_bytes(b[i : i + width], "little")

    n, s0, s1, c = len(b), 0x243F6A8885A308D3, 0x13198A2E03707344, 0xA4093822299F31D0
    if n <= 16:
        if n >= 8:
            s0, s1 = s0 ^ le(0, 8), s1 ^ le(n - 8, 8)
        elif n >= 4:
            s0, s1 = s0 ^ le(0, 4), s1 ^ le(n - 4, 4)
        elif n > 0:
            s0, s1 = s0 ^ b[0], s1 ^ ((b[n - 1] << 8) | b[n // 2])
    else:
        for off in range(0, n - 16, 16):
            s0, s1 = s1, mm(s0 ^ le(off, 8), c ^ le(off + 8, 8))
        s0, s1 = s0 ^ le(n - 16, 8), s1 ^ le(n - 8, 8)
    return mm(s0, s1) ^ n


def scalar_hash(obj):
    if type(obj) is bool:
        return fin(mix(mix(0, int(obj)), 4))
    if type(obj) is int:
        return fin(mix(mix(0, obj & M64), 1))
    if type(obj) is float:
        import struct

        return fin(mix(mix(0, struct.unpack("<Q", struct.pack("<d", obj))[0]), 2))
    if type(obj) is str:
        return fin(mix(mix(mix(0, digest(obj.encode())), 0xFF), 3))
    return hash(obj) & M64  # Unknown: the interpreter's hash, not mixed


def V(obj, cast):
    """Debug text of the value built from `obj` whose cast prints as `cast`."""
    return f"PyValue {{ obj: Some(Py({id(obj):#x})), primitave: {cast}, hash: {scalar_hash(obj)} }}"


def test_shadow_hash_matches_known_values():
    assert scalar_hash(0) == 12157901119326311915
    assert scalar_hash(1) == 6743913313246475480
    assert scalar_hash("abc") == 9137591445152544701


def text(q):
    r = repr(q)
    assert r.startswith("<QueryExpr: ") and r.endswith(">")
    return r[len("<QueryExpr: ") : -1]


# ---------------------------------------------------------------- the class

SIGNATURES = {
    "eq": "(attr, value)",
    "ne": "(attr, value)",
    "gt": "(attr, value)",
    "ge": "(attr, value)",
    "lt": "(attr, value)",
    "le": "(attr, value)",
    "bt": "(attr, lower, upper)",
    "in_": "(attr, values)",
    "contains": "(attr, value)",
    "starts_with": "(attr, value)",
    "ends_with": "(attr, value)",
    "and_": "(*exprs)",
    "or_": "(*exprs)",
    "not_": "(exprs)",
}


def test_class_shape():
    assert Q.__name__ == "PyQueryExpr" and Q.__module__ == "builtins"
    assert Q.__doc__ is None
    for name, sig in SIGNATURES.items():
        fn = getattr(Q, name)
        assert fn.__text_signature__ == sig, name
        assert fn.__doc__ is None, name
        assert str(inspect.signature(fn)) == sig, name
    with pytest.raises(TypeError, match="^No constructor defined for PyQueryExpr$"):
        Q()
    with pytest.raises(TypeError, match="^No constructor defined for PyQueryExpr$"):
        Q(1, a=2)


def test_instances_are_immutable_with_identity_semantics():
    a, b = Q.eq("a", 1), Q.eq("a", 1)
    assert a == a and a != b and hash(a) != hash(b)
    with pytest.raises(AttributeError):
        a.x = 1
    assert type(a) is Q and isinstance(a, Q)


# ---------------------------------------------------------------- text form

PAIR_METHODS = [
    ("eq", "Eq"),
    ("ne", "Ne"),
    ("gt", "Gt"),
    ("ge", "Ge"),
    ("lt", "Lt"),
    ("le", "Le"),
    ("contains", "Contains"),
    ("starts_with", "StartsWi"),
    ("ends_with", "EndsWi"),
]


@pytest.mark.parametrize("method, variant", PAIR_METHODS)
def test_attr_value_constructors(method, variant):
    fn = getattr(Q, method)
    value, cast = "abc", 'Str("abc")'
    expected = f'{variant}("a", {V(value, cast)})'
    assert text(fn("a", value)) == expected
    assert text(fn("a", value=value)) == expected
    assert text(fn(value=value, attr="a")) == expected
    # The constructor does not check that the operand suits the predicate.
    assert text(fn("x.y", 5)) == f'{variant}("x.y", {V(5, "Int(5)")})'


def test_bt_in_and_combinators():
    assert text(Q.bt("p", 1, 9)) == f'Bt("p", {V(1, "Int(1)")}, {V(9, "Int(9)")})'
    assert text(Q.bt("p", upper=1, lower=10)) == f'Bt("p", {V(10, "Int(10)")}, {V(1, "Int(1)")})'
    assert text(Q.gt("x", "abc")).startswith('Gt("x", PyValue')

    assert text(Q.in_("a", [])) == 'In("a", [])'
    assert text(Q.in_("a", ())) == 'In("a", [])'
    assert text(Q.in_("a", (1, 1))) == f'In("a", [{V(1, "Int(1)")}, {V(1, "Int(1)")}])'
    assert text(Q.in_("a", range(2))) == f'In("a", [{V(0, "Int(0)")}, {V(1, "Int(1)")}])'
    assert text(Q.in_("a", b"\x07")) == f'In("a", [{V(7, "Int(7)")}])'
    items, x_cast = [1, "x", 2.5], 'Str("x")'
    assert text(Q.in_(attr="a", values=items)) == (
        f'In("a", [{V(1, "Int(1)")}, {V("x", x_cast)}, {V(2.5, "Float(2.5)")}])'
    )

    e1, e2, e3 = Q.eq("a", 1), Q.starts_with("n", "x"), Q.lt("b", 2)
    t1, t2, t3 = text(e1), text(e2), text(e3)
    assert text(Q.and_()) == "And([])"
    assert text(Q.or_()) == "Or([])"
    assert text(Q.and_(e1, Q.not_(e2))) == f"And([{t1}, Not({t2})])"
    assert text(Q.or_(e1, e1)) == f"Or([{t1}, {t1}])"
    assert text(Q.not_(exprs=e3)) == f"Not({t3})"
    assert text(Q.not_(Q.not_(e3))) == f"Not(Not({t3}))"
    # Operands are not flattened, and building never changes the operands.
    nested = Q.and_(Q.and_(e1, e2), e3)
    assert text(nested) == f"And([And([{t1}, {t2}]), {t3}])"
    assert text(Q.or_(nested, Q.and_())) == f"Or([{text(nested)}, And([])])"
    assert (text(e1), text(e2), text(e3)) == (t1, t2, t3)


def test_operators_build_the_combinators():
    e1, e2, e3 = Q.eq("a", 1), Q.starts_with("n", "x"), Q.lt("b", 2)
    assert text(e1 & e2) == text(Q.and_(e1, e2))
    assert text(e1 | e2) == text(Q.or_(e1, e2))
    assert text(~e3) == text(Q.not_(e3))
    # Python's precedence and grouping, no flattening.
    assert text(e1 & e2 | ~e3) == text(Q.or_(Q.and_(e1, e2), Q.not_(e3)))
    assert text(e1 & (e2 & e3)) == text(Q.and_(e1, Q.and_(e2, e3)))
    combined = e1
    combined &= e2
    assert text(combined) == text(Q.and_(e1, e2)) and text(e1) == text(Q.eq("a", 1))


# Values of `in_` given as other iterables: the same tree as the list of
# their items in iteration order.
@pytest.mark.parametrize(
    "make",
    [
        lambda: {3},
        lambda: frozenset({3}),
        lambda: {3: "x"},
        lambda: {3: "x"}.keys(),
        lambda: {"x": 3}.values(),
        lambda: (v for v in [3]),
        lambda: iter([3]),
        lambda: map(int, ["3"]),
    ],
    ids=["set", "frozenset", "dict", "keys", "values", "generator", "iterator", "map"],
)
def test_in_takes_any_iterable(make):
    assert text(Q.in_("a", make())) == text(Q.in_("a", [3]))


@pytest.mark.parametrize(
    "attr, shown",
    [
        ("owner.name", '"owner.name"'),
        ("", '""'),
        ('a"b\\c', r'"a\"b\\c"'),
        ("t\tn\nr\rz\0", r'"t\tn\nr\rz\0"'),
        ("\x01\x7f\u200b", r'"\u{1}\u{7f}\u{200b}"'),
        ("é ü 😀", '"é ü 😀"'),
        ("a_path_longer_than_twenty_three_bytes.and.more", '"a_path_longer_than_twenty_three_bytes.and.more"'),
    ],
)
def test_attribute_paths_show_verbatim_and_escaped(attr, shown):
    class S(str):
        pass

    assert text(Q.eq(attr, None)) == f"Eq({shown}, {V(None, 'Unknown')})"
    assert text(Q.in_(S(attr), [])) == f"In({shown}, [])"


# ---------------------------------------------------------------- debug text of values


class Color(enum.IntEnum):
    RED = 1


@pytest.mark.parametrize(
    "obj, cast",
    [
        (0, "Int(0)"),
        (-7, "Int(-7)"),
        (2**63 - 1, "Int(9223372036854775807)"),
        (-(2**63), "Int(-9223372036854775808)"),
        (1.0, "Float(1.0)"),
        (0.5, "Float(0.5)"),
        (-0.0, "Float(-0.0)"),
        (123456789.125, "Float(123456789.125)"),
        (0.1 + 0.2, "Float(0.30000000000000004)"),
        (1e16, "Float(1e16)"),
        (-1e16, "Float(-1e16)"),
        (9999999999999998.0, "Float(9999999999999998.0)"),
        (1.5e300, "Float(1.5e300)"),
        (1e-4, "Float(0.0001)"),
        (1e-5, "Float(1e-5)"),
        (1.5e-7, "Float(1.5e-7)"),
        (5e-324, "Float(5e-324)"),
        (float("nan"), "Float(NaN)"),
        (float("inf"), "Float(inf)"),
        (float("-inf"), "Float(-inf)"),
        ("", 'Str("")'),
        ("abc", 'Str("abc")'),
        ('q"b\\', r'Str("q\"b\\")'),
        ("\t\r\n\0", r'Str("\t\r\n\0")'),
        ("\x1b é", r'Str("\u{1b} é")'),
        ("x" * 40, 'Str("' + "x" * 40 + '")'),
        (True, "Bool(true)"),
        (False, "Bool(false)"),
        (None, "Unknown"),
        (frozenset({1}), "Unknown"),
        (Color.RED, "Unknown"),
        (b"ab", "Unknown"),
    ],
)
def test_value_debug_text(obj, cast):
    assert text(Q.eq("a", obj)) == f'Eq("a", {V(obj, cast)})'
    assert text(Q.in_("a", [obj])) == f'In("a", [{V(obj, cast)}])'


@pytest.mark.parametrize("obj, kind", [([1], "List"), ({1: 2}, "Dict"), ((1,), "Tuple"), ({1}, "Set")])
def test_container_debug_text(obj, kind):
    # A container's hash identifies nothing stable, so only its shape is fixed.
    addr = f"{id(obj):#x}"
    pattern = rf'Eq\("a", PyValue \{{ obj: Some\(Py\({addr}\)\), primitave: Iterable\({kind}\(Py\({addr}\)\)\), hash: \d+ \}}\)'
    assert re.fullmatch(pattern, text(Q.eq("a", obj)))


def test_unhashable_unknown_is_accepted():
    class U:
        __hash__ = None

    u = U()
    assert re.fullmatch(rf'Eq\("a", PyValue \{{ obj: Some\(Py\({id(u):#x}\)\), primitave: Unknown, hash: \d+ \}}\)', text(Q.eq("a", u)))


def test_nested_indexable_debug_text():
    inner = Indexable(name="b", n=1)
    addr = f"{id(inner):#x}"
    slots = ", ".join(["<slot>"] * 8)
    record = (
        rf"IndexAPI \{{ id: \d+, attributes: Mutex \{{ data: SmallMap\(SmallKVMap \{{ keys: \[{slots}\], "
        rf"values: \[{slots}\], len: 2 \}}\), poisoned: false, \.\. \}} \}}"
    )
    stored = rf"StoredIndexable \{{ python_handle: Py\({addr}\), owned_handle: {record} \}}"
    value = rf"PyValue \{{ obj: Some\(Py\({addr}\)\), primitave: Ind\({stored}\), hash: {fin(mix(mix(0, id(inner)), 6))} \}}"
    assert re.fullmatch(rf'Eq\("owner", {value}\)', text(Q.eq("owner", inner)))
    assert re.fullmatch(rf'Not\(Eq\("owner", {value}\)\)', text(Q.not_(Q.eq("owner", inner))))


def test_operands_are_classified_when_built():
    a = Indexable()
    q = Q.eq("owner", a)
    before = text(q)
    a.x = 1  # the record is shared, so its length shows the change; nothing else moves
    assert text(q) == before.replace("len: 0", "len: 1")


# ---------------------------------------------------------------- errors


class BadSeq:
    """A sequence whose iteration fails at index 1 with `exc`; its len fails too."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        raise RuntimeError("length is only a hint")

    def __getitem__(self, i):
        if i == 1:
            raise self.exc
        return i


class Str(str):
    pass


def gen_raising(exc):
    yield 1
    raise exc


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: Q.eq(), TypeError, "PyQueryExpr.eq() missing 2 required positional arguments: 'attr' and 'value'"),
        (lambda: Q.ne("a"), TypeError, "PyQueryExpr.ne() missing 1 required positional argument: 'value'"),
        (lambda: Q.gt("a", 1, 2), TypeError, "PyQueryExpr.gt() takes 2 positional arguments but 3 were given"),
        (lambda: Q.ge("a", 1, attr="b"), TypeError, "PyQueryExpr.ge() got multiple values for argument 'attr'"),
        (lambda: Q.lt("a", 1, x=2), TypeError, "PyQueryExpr.lt() got an unexpected keyword argument 'x'"),
        (lambda: Q.le(value=1), TypeError, "PyQueryExpr.le() missing 1 required positional argument: 'attr'"),
        (lambda: Q.bt("a", 1), TypeError, "PyQueryExpr.bt() missing 1 required positional argument: 'upper'"),
        (lambda: Q.bt("a", 1, 2, 3), TypeError, "PyQueryExpr.bt() takes 3 positional arguments but 4 were given"),
        (lambda: Q.in_("a"), TypeError, "PyQueryExpr.in_() missing 1 required positional argument: 'values'"),
        (lambda: Q.contains(1, 2), TypeError, "argument 'attr': 'int' object cannot be converted to 'PyString'"),
        (lambda: Q.starts_with(None, "x"), TypeError, "argument 'attr': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: Q.ends_with(b"a", "x"), TypeError, "argument 'attr': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: Q.bt(1.5, 1, 2), TypeError, "argument 'attr': 'float' object cannot be converted to 'PyString'"),
        (lambda: Q.in_(["a"], []), TypeError, "argument 'attr': 'list' object cannot be converted to 'PyString'"),
        (lambda: Q.in_("a", "xyz"), TypeError, "argument 'values': Can't extract `str` to `Vec`"),
        (lambda: Q.in_("a", Str("x")), TypeError, "argument 'values': Can't extract `str` to `Vec`"),
        (lambda: Q.in_("a", 3), TypeError, "argument 'values': 'int' object cannot be converted to 'Sequence'"),
        (lambda: Q.in_("a", gen_raising(TypeError("boom"))), TypeError, "argument 'values': boom"),
        (lambda: Q.eq("a", 1) & 1, TypeError, "unsupported operand type(s) for &: 'builtins.PyQueryExpr' and 'int'"),
        (lambda: "x" | Q.eq("a", 1), TypeError, "unsupported operand type(s) for |: 'str' and 'builtins.PyQueryExpr'"),
        (lambda: Q.eq("a", 1) & None, TypeError, "unsupported operand type(s) for &: 'builtins.PyQueryExpr' and 'NoneType'"),
        (lambda: Q.eq("a", 1) ^ Q.eq("a", 2), TypeError, "unsupported operand type(s) for ^: 'builtins.PyQueryExpr' and 'builtins.PyQueryExpr'"),
        (lambda: -Q.eq("a", 1), TypeError, "bad operand type for unary -: 'builtins.PyQueryExpr'"),
        (lambda: Q.in_("a", BadSeq(TypeError("boom"))), TypeError, "argument 'values': boom"),
        (lambda: Q.in_("a", BadSeq(ValueError("boom"))), ValueError, "boom"),
        (lambda: Q.and_(1), TypeError, "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.or_(Q.and_(), "x"), TypeError, "argument 'exprs': 'str' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.and_(Indexable()), TypeError, "argument 'exprs': 'Indexable' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.and_(exprs=Q.and_()), TypeError, "PyQueryExpr.and_() got an unexpected keyword argument 'exprs'"),
        (lambda: Q.or_(Q.or_(), x=1), TypeError, "PyQueryExpr.or_() got an unexpected keyword argument 'x'"),
        (lambda: Q.not_(), TypeError, "PyQueryExpr.not_() missing 1 required positional argument: 'exprs'"),
        (lambda: Q.not_(Q.or_(), Q.or_()), TypeError, "PyQueryExpr.not_() takes 1 positional argument but 2 were given"),
        (lambda: Q.not_([Q.or_()]), TypeError, "argument 'exprs': 'list' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.not_(Q), TypeError, "argument 'exprs': 'type' object cannot be converted to 'PyQueryExpr'"),
        # Values the value model cannot hold raise as they do everywhere else.
        (lambda: Q.eq("a", 2**63), OverflowError, "int 9223372036854775808 is outside the signed 64-bit range"),
        (lambda: Q.bt("a", 0, -(2**63) - 1), OverflowError, "int -9223372036854775809 is outside the signed 64-bit range"),
        (lambda: Q.in_("a", [1, 2**64]), OverflowError, "int 18446744073709551616 is outside the signed 64-bit range"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_wrapped_errors_keep_their_cause():
    with pytest.raises(TypeError) as info:
        Q.in_("a", BadSeq(TypeError("boom")))
    assert type(info.value.__cause__) is TypeError and str(info.value.__cause__) == "boom"


@pytest.mark.parametrize(
    "call",
    [lambda: Q.eq("\ud800", 1), lambda: Q.eq("a", "\ud800"), lambda: Q.in_("a", ["\udfff"])],
)
def test_lone_surrogates_raise_unicode_errors(call):
    with pytest.raises(UnicodeEncodeError):
        call()


# ---------------------------------------------------------------- references


def test_every_tree_holds_its_own_references():
    x = object()
    base = sys.getrefcount(x)
    q = Q.eq("a", x)
    assert sys.getrefcount(x) == base + 1
    both = Q.and_(q, Q.not_(q), Q.in_("b", [x, x]))
    assert sys.getrefcount(x) == base + 5
    del q
    assert sys.getrefcount(x) == base + 4
    assert text(both).count(f"Py({id(x):#x})") == 4
    del both
    assert sys.getrefcount(x) == base


@pytest.mark.parametrize("shape", ["list", "indexable", "combined"])
def test_unreferenced_cycles_through_queries_are_collected(shape):
    sentinel = object()
    base = sys.getrefcount(sentinel)
    holder = [sentinel] if shape != "indexable" else Indexable(s=sentinel)
    q = Q.eq("a", holder)
    if shape == "combined":
        q = Q.or_(Q.and_(q), Q.in_("b", [holder]))
    if shape == "indexable":
        holder.q = q
    else:
        holder.append(q)
    del holder, q
    gc.collect()
    assert sys.getrefcount(sentinel) == base
