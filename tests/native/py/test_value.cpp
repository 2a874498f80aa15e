/*
 * Tests how Python objects become native values: the kind and payload chosen, the hash, equality
 * and the debug text. value_of evaluates an expression in __main__ and classifies the result,
 * while the of_ constructors build values without a Python object, and both ways must give the
 * same hash. Equality is tested through operator== and through equal_when_hashes_match, the rule
 * that applies once the hashes agree. The limits test contrasts classify_value, which throws with
 * a Python error set, with classify_element, which falls back to Unknown.
 */
#include "index/core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "binding/errors.h"
#include "binding/gil.h"
#include "index/classify.h"

namespace qm {
namespace {

using py::Ref;

PyValue value_of(const char* expr) {
  // Module and dict come back as borrowed references, hence Ref::borrow; PyRun_String returns a
  // new one, which is stolen.
  Ref main = Ref::borrow(PyImport_AddModule("__main__"));
  Ref globals = Ref::borrow(PyModule_GetDict(main.get()));
  Ref obj = Ref::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  // The failure is recorded and an empty value returned, so the calling test goes on.
  if (!obj) {
    PyErr_Print();
    ADD_FAILURE() << "could not evaluate " << expr;
    return PyValue{};
  }
  return classify_value(obj.get());
}

TEST(ValueHash, StoredHashesAndDigests) {
  // Literal hashes pin the function itself: a change to it shows here even if both ways of
  // building a value still agree.
  EXPECT_EQ(value_of("0").hash(), 12157901119326311915ULL);
  EXPECT_EQ(value_of("1").hash(), 6743913313246475480ULL);
  EXPECT_EQ(value_of("'abc'").hash(), 9137591445152544701ULL);
  EXPECT_EQ(PyValue::of_int(1).hash(), value_of("1").hash());
  EXPECT_EQ(PyValue::of_str("abc").hash(), hash_str("abc"));
  // Strings of every digest branch hash the same natively and from Python.
  for (const char* s : {"", "a", "ab", "abcd", "abcdefg", "abcdefgh", "0123456789abcdef",
                        "0123456789abcdef0", "a somewhat longer string of 40 bytes...."}) {
    // None of the strings holds a quote or a backslash, so plain quotes around them make a valid
    // Python literal.
    const std::string expr = std::string("'") + s + "'";
    EXPECT_EQ(value_of(expr.c_str()).hash(), hash_str(s)) << s;
  }
}

struct KindCase {
  const char* expr;
  CastKind kind;
};

class ValueKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ValueKind, Classifies) {
  EXPECT_EQ(value_of(GetParam().expr).kind(), GetParam().kind) << GetParam().expr;
}

// Subclasses are told apart from the types they extend: True is Bool though bool extends int, and
// a str or float subclass made here is Unknown. The numpy scalars differ, with float64 and str_
// still Float and Str although they extend float and str. A set is Iterable, but a frozenset is
// Unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueKind,
    ::testing::Values(KindCase{"True", CastKind::Bool}, KindCase{"False", CastKind::Bool},
                      KindCase{"1", CastKind::Int}, KindCase{"1.0", CastKind::Float},
                      KindCase{"'x'", CastKind::Str}, KindCase{"[1, 2]", CastKind::Iterable},
                      KindCase{"(1, 2)", CastKind::Iterable}, KindCase{"{1: 2}", CastKind::Iterable},
                      KindCase{"{1, 2}", CastKind::Iterable}, KindCase{"frozenset()", CastKind::Unknown},
                      KindCase{"None", CastKind::Unknown},
                      KindCase{"__import__('enum').IntEnum('E', 'A').A", CastKind::Unknown},
                      KindCase{"type('S', (str,), {})('x')", CastKind::Unknown},
                      KindCase{"type('F', (float,), {})(1.5)", CastKind::Unknown},
                      KindCase{"__import__('numpy').int64(3)", CastKind::Int},
                      KindCase{"__import__('numpy').float64(2.5)", CastKind::Float},
                      KindCase{"__import__('numpy').str_('s')", CastKind::Str},
                      KindCase{"__import__('numpy').bool_(True)", CastKind::Bool}));

TEST(ValuePayload, IterableKindsAndNumpyPayloads) {
  EXPECT_EQ(value_of("[1]").as_iterable()->kind, IterableKind::List);
  EXPECT_EQ(value_of("{1: 2}").as_iterable()->kind, IterableKind::Dict);
  EXPECT_EQ(value_of("(1,)").as_iterable()->kind, IterableKind::Tuple);
  EXPECT_EQ(value_of("{1}").as_iterable()->kind, IterableKind::Set);
  // numpy scalars are unpacked into native payloads, so an int64 of 3 reads as the integer 3.
  EXPECT_EQ(*value_of("__import__('numpy').int64(3)").as_int(), 3);
  EXPECT_EQ(*value_of("__import__('numpy').float64(2.5)").as_float(), 2.5);
  EXPECT_TRUE(*value_of("__import__('numpy').bool_(True)").as_bool());
  EXPECT_FALSE(*value_of("__import__('numpy').bool_(False)").as_bool());
  EXPECT_EQ(value_of("__import__('numpy').str_('s')").as_str()->view(), "s");
}

TEST(ValueEquality, Table) {
  struct Case {
    PyValue a, b;
    bool equal;
    const char* what;
  };
  // Held once to be compared with itself further down: a list equals itself, while two lists with
  // the same contents do not match.
  const PyValue self_list = value_of("[1]");
  Ref none = Ref::borrow(Py_None);
  const Case cases[] = {
      {value_of("1"), value_of("1"), true, "equal ints"},
      {value_of("1"), value_of("1.0"), false, "int vs float"},
      {value_of("True"), value_of("1"), false, "bool vs int"},
      {value_of("0.0"), value_of("-0.0"), false, "signed zeros"},
      {value_of("float('nan')"), value_of("float('nan')"), false, "nan"},
      {value_of("'ab'"), value_of("'ab'"), true, "equal strings"},
      {value_of("[1, 2]"), value_of("[1, 2]"), false, "two equal lists"},
      {value_of("None"), value_of("None"), true, "None twice"},
      {value_of("object()"), value_of("object()"), false, "distinct objects"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    // Floats are let off, since NaN does not equal itself.
    EXPECT_TRUE(c.a == c.a || c.a.kind() == CastKind::Float) << c.what << " reflexive";
  }
  EXPECT_TRUE(self_list == self_list);
  // Python calls the two zeros equal, but here their hashes differ.
  EXPECT_NE(value_of("0.0").hash(), value_of("-0.0").hash());
  EXPECT_EQ(value_of("None").hash(), static_cast<uint64_t>(PyObject_Hash(Py_None)));
}

TEST(ValueEquality, CrossKindRulesOnCollision) {
  // Cross-kind rules apply only when hashes collide: the rule that follows
  // a match, as a collision would reach it.
  PyValue i = PyValue::of_int(1), f = PyValue::of_float(1.0), b = PyValue::of_bool(true);
  EXPECT_TRUE(equal_when_hashes_match(i, f));
  EXPECT_TRUE(equal_when_hashes_match(f, i));
  EXPECT_TRUE(equal_when_hashes_match(i, b));
  EXPECT_TRUE(equal_when_hashes_match(b, i));
  // Int matches both other kinds, yet these two do not match each other, so the rule is not
  // transitive.
  EXPECT_FALSE(equal_when_hashes_match(f, b));
  // Without a collision, they differ.
  EXPECT_FALSE(i == f || i == b);
}

TEST(ValueLimits, TopLevelRaisesElementsFallBack) {
  // This is 2 to the power of 64, one more than the largest unsigned 64-bit integer.
  Ref big = Ref::steal(PyLong_FromString("18446744073709551616", nullptr, 10));
  EXPECT_THROW(classify_value(big.get()), py::PyErrAlready);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_OverflowError));
  // Cleared so that the check after classify_element sees just what that call leaves behind.
  PyErr_Clear();
  EXPECT_EQ(classify_element(big.get()).kind(), CastKind::Unknown);
  EXPECT_FALSE(PyErr_Occurred());

  // In little-endian order the two bytes form the lone surrogate U+D800, which UTF-8 cannot
  // encode. The length is given because the first byte is zero.
  Ref surrogate = Ref::steal(PyUnicode_DecodeUTF16("\x00\xd8", 2, "surrogatepass", nullptr));
  ASSERT_TRUE(surrogate);
  EXPECT_THROW(classify_value(surrogate.get()), py::PyErrAlready);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeEncodeError));
  PyErr_Clear();
  EXPECT_EQ(classify_element(surrogate.get()).kind(), CastKind::Unknown);

  // Unhashable objects that fall to Unknown hash by identity.
  const PyValue a = value_of("type('U', (), {'__hash__': None})()");
  EXPECT_EQ(a.kind(), CastKind::Unknown);
  // Python's hash() raises TypeError for this object, and no such error may be left set.
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(ValueDebug, FloatsAndStrings) {
  // Large values switch to exponent form at 1e16, small ones below 0.0001: 1e15 is written out,
  // 1e-5 is not. Whole numbers that are written out keep a trailing .0.
  const std::pair<double, const char*> floats[] = {
      {1.0, "1.0"},     {0.5, "0.5"},      {1e16, "1e16"},    {1e-5, "1e-5"},  {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"}, {123456.75, "123456.75"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1e15, "1000000000000000.0"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"}, {2.5e300, "2.5e300"}};
  for (auto [v, text] : floats) EXPECT_EQ(debug_float(v), text);
  EXPECT_EQ(debug_str("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  // The explicit length carries the zero byte along; a plain C string would end there.
  EXPECT_EQ(debug_str(std::string_view("\0x", 2)), R"("\0x")");
  // A control character becomes a hex escape, while the two bytes of the accented letter pass
  // through unchanged.
  EXPECT_EQ(debug_str("\x01 caf\xc3\xa9"), "\"\\u{1} caf\xc3\xa9\"");
}

TEST(ValueDebug, WholeValue) {
  const PyValue v = value_of("5");
  char expect[128];
  // The address changes from run to run, so the expected text is built from the object that v
  // holds.
  std::snprintf(expect, sizeof expect, "PyValue { obj: Some(Py(0x%lx)), primitave: Int(5), hash: %llu }",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(v.obj->get())),
                static_cast<unsigned long long>(v.hash()));
  EXPECT_EQ(v.debug_text(), expect);
  EXPECT_EQ(debug_cast(PyValue::of_bool(false).cast), "Bool(false)");
  EXPECT_EQ(debug_cast(PyValue::of_str("x").cast), "Str(\"x\")");
  EXPECT_EQ(debug_cast(PyValue::of_float(2.0).cast), "Float(2.0)");
  const PyValue list = value_of("[]");
  EXPECT_EQ(debug_cast(list.cast), "Iterable(List(" + debug_py_ref(list.obj->get()) + "))");
  EXPECT_EQ(debug_cast(value_of("None").cast), "Unknown");
}

}  // namespace
}  // namespace qm
