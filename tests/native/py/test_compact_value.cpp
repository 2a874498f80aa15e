// The compact native form of values: one payload word, strings viewed in
// place in their Python str, shared boxes for containers and indexables.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding/errors.h"
#include "binding/ref.h"
#include "binding/text.h"
#include "index/classify.h"
#include "index/core/value.h"
#include "util/oom.h"

namespace qm {
namespace {

using py::Ref;

static_assert(sizeof(CastValue) == 16);
static_assert(sizeof(PyValue) == 24);

Ref eval(const char* expr) {
  Ref main = Ref::borrow(PyImport_AddModule("__main__"));
  Ref globals = Ref::borrow(PyModule_GetDict(main.get()));
  Ref obj = Ref::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  if (!obj) PyErr_Print();
  return obj;
}

// The value of a Python expression, holding the only reference to a fresh
// result.
PyValue value_of(const char* expr) {
  Ref obj = eval(expr);
  if (!obj) {
    ADD_FAILURE() << "could not evaluate " << expr;
    return PyValue{};
  }
  return classify_value(obj.get());
}

// Which accessors answer for each kind, and the debug text of the compact form.
TEST(CompactValue, KindsAndAccessors) {
  struct Case {
    PyValue v;
    CastKind kind;
    const char* text;
  };
  const Case cases[] = {
      {PyValue::of_int(-7), CastKind::Int, "Int(-7)"},
      {PyValue::of_int(INT64_MIN), CastKind::Int, "Int(-9223372036854775808)"},
      {PyValue::of_float(-0.0), CastKind::Float, "Float(-0.0)"},
      {PyValue::of_bool(true), CastKind::Bool, "Bool(true)"},
      {PyValue::of_str(""), CastKind::Str, "Str(\"\")"},
      {PyValue::of_str("caf\xc3\xa9"), CastKind::Str, "Str(\"caf\xc3\xa9\")"},
      {value_of("'q\\n'"), CastKind::Str, "Str(\"q\\n\")"},
      {value_of("'\\u20ac1'"), CastKind::Str, "Str(\"\xe2\x82\xac" "1\")"},
      {value_of("''"), CastKind::Str, "Str(\"\")"},
      {value_of("2**62"), CastKind::Int, "Int(4611686018427387904)"},
      {value_of("False"), CastKind::Bool, "Bool(false)"},
      {value_of("None"), CastKind::Unknown, "Unknown"},
      {PyValue{}, CastKind::Int, "Int(0)"},
      {value_of("frozenset()"), CastKind::Unknown, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(c.v.as_int() != nullptr, c.kind == CastKind::Int);
    EXPECT_EQ(c.v.as_float() != nullptr, c.kind == CastKind::Float);
    EXPECT_EQ(static_cast<bool>(c.v.as_str()), c.kind == CastKind::Str);
    EXPECT_EQ(c.v.as_bool() != nullptr, c.kind == CastKind::Bool);
    EXPECT_EQ(c.v.as_iterable(), nullptr);
    EXPECT_EQ(c.v.as_indexable(), nullptr);
    EXPECT_FALSE(c.v.cast.payload_shared());
    EXPECT_EQ(debug_cast(c.v.cast), c.text);
  }
  const PyValue list = value_of("[1, 'a']");
  ASSERT_NE(list.as_iterable(), nullptr);
  EXPECT_EQ(list.as_iterable()->container, list.obj);
  ASSERT_EQ(list.as_iterable()->elements().size(), 2u);
  EXPECT_EQ(list.as_iterable()->elements()[1].as_str()->view(), "a");
  EXPECT_EQ(list.as_int(), nullptr);
  EXPECT_FALSE(list.as_str());
}

// Values made from Python and natively hash and compare alike; strings
// compare by their bytes whatever holds them.
TEST(CompactValue, HashAndEqualityAcrossForms) {
  struct Case {
    PyValue a, b;
    bool equal;
    const char* what;
  };
  const Case cases[] = {
      {value_of("'abc'"), PyValue::of_str("abc"), true, "borrowed and owned str"},
      {value_of("'caf\\xe9'"), PyValue::of_str("caf\xc3\xa9"), true, "non-ASCII str (cached UTF-8)"},
      {value_of("'\\U0001f600'"), PyValue::of_str("\xf0\x9f\x98\x80"), true, "four-byte character"},
      {value_of("'x' * 100"), PyValue::of_str(std::string(100, 'x')), true, "long str"},
      {value_of("''"), PyValue::of_str(""), true, "empty str"},
      {value_of("'ab'"), PyValue::of_str("abc"), false, "prefix"},
      {value_of("'1'"), PyValue::of_int(1), false, "str vs int"},
      {value_of("7"), PyValue::of_int(7), true, "int"},
      {value_of("-2.5"), PyValue::of_float(-2.5), true, "float"},
      {value_of("True"), PyValue::of_bool(true), true, "bool"},
      {value_of("1"), PyValue::of_float(1.0), false, "int vs float: hashes differ"},
      {value_of("1"), PyValue::of_bool(true), false, "int vs bool: hashes differ"},
      {value_of("float('nan')"), PyValue::of_float(std::nan("")), false, "nan"},
      {PyValue{}, PyValue{}, true, "two values made with no kind (Int 0)"},
      {value_of("None"), value_of("None"), true, "the same object"},
      {value_of("object()"), value_of("object()"), false, "two objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash());
    }
  }
  // The numeric rules across kinds on a forced collision, and kinds that
  // never meet.
  PyValue i = PyValue::of_int(0), f = PyValue::of_float(0.0), b = PyValue::of_bool(false), s = PyValue::of_str("");
  const auto same = [](const PyValue& x, const PyValue& y) { return equal_when_hashes_match(x, y); };
  EXPECT_TRUE(same(i, f) && same(f, i) && same(i, b) && same(b, i));
  EXPECT_FALSE(same(f, b) || same(b, f) || same(s, i) || same(i, s) || same(s, b));
}

// Str values made from Python view the str's own bytes: a compact ASCII
// str's data, any other str's cached UTF-8 form. Native ones own a copy.
TEST(CompactValue, StringsBorrowedFromPythonOwnedOtherwise) {
  for (const char* expr : {"'ascii text ' * 10", "'\\xe9t\\xe9 ' * 10", "'\\u20ac' * 40", "'a'"}) {
    SCOPED_TRACE(expr);
    const PyValue v = value_of(expr);
    ASSERT_EQ(v.kind(), CastKind::Str);
    EXPECT_TRUE(v.cast.str_borrowed());
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(v.obj->get(), &size);
    EXPECT_EQ(v.as_str()->data(), utf8);
    EXPECT_EQ(v.as_str()->size(), static_cast<size_t>(size));
    if (PyUnicode_IS_COMPACT_ASCII(v.obj->get())) {
      EXPECT_EQ(v.as_str()->data(), PyUnicode_DATA(v.obj->get()));
    }
  }
  // numpy's str type is a subclass of str: its UTF-8 is cached the same way.
  const PyValue np = value_of("__import__('numpy').str_('n\\xfcmpy')");
  EXPECT_TRUE(np.cast.str_borrowed());
  EXPECT_EQ(np.as_str()->view(), "n\xc3\xbcmpy");

  const std::string source(64, 'z');
  const PyValue owned = PyValue::of_str(source);
  EXPECT_FALSE(owned.cast.str_borrowed());
  EXPECT_NE(owned.as_str()->data(), source.data());
  EXPECT_EQ(owned.as_str()->view(), source);
  EXPECT_FALSE(owned.obj);
}

// Copies share what they point to and never allocate; a move leaves Int 0
// behind; the last holder frees.
TEST(CompactValue, CopyMoveAndLifetime) {
  {
    // The value holds the str's only reference; a copy keeps it after the
    // original is gone.
    std::optional<PyValue> original = value_of("'%d-long string of the test' % 1234567");
    const char* bytes = original->as_str()->data();
    PyValue copy = *original;
    EXPECT_EQ(copy.as_str()->data(), bytes);
    original.reset();
    EXPECT_EQ(copy.as_str()->view(), "1234567-long string of the test");
    EXPECT_EQ(Py_REFCNT(copy.obj->get()), 1);
  }
  {
    std::optional<PyValue> original = PyValue::of_str(std::string(100, 'o'));
    PyValue copy = *original;
    EXPECT_TRUE(copy.cast.payload_shared());
    EXPECT_EQ(copy.as_str()->data(), original->as_str()->data());
    original.reset();
    EXPECT_FALSE(copy.cast.payload_shared());
    EXPECT_EQ(copy.as_str()->view(), std::string(100, 'o'));
  }
  {
    const PyValue list = value_of("[1, 2]");
    PyValue copy = list;
    EXPECT_EQ(copy.as_iterable(), list.as_iterable());
    EXPECT_TRUE(list.cast.payload_shared());
    EXPECT_TRUE(copy == copy);
    EXPECT_FALSE(copy == list);  // containers: the same value only, not a copy of it
    PyValue moved = std::move(copy);
    EXPECT_EQ(copy.as_iterable(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.as_iterable(), list.as_iterable());
    const PyValue& same = moved;
    moved = same;  // self-assignment keeps the value
    EXPECT_EQ(moved.as_iterable(), list.as_iterable());
    moved = PyValue::of_int(3);
    EXPECT_FALSE(list.cast.payload_shared());
    EXPECT_EQ(*moved.as_int(), 3);
  }
  {
    // Assignment over every form, in both directions.
    const PyValue forms[] = {PyValue::of_int(1), PyValue::of_str("owned"), value_of("'borrowed'"),
                             value_of("(1,)"), value_of("None"), PyValue::of_float(0.5)};
    for (const PyValue& from : forms) {
      for (const PyValue& to : forms) {
        PyValue v = to;
        v = from;
        EXPECT_EQ(debug_cast(v.cast), debug_cast(from.cast));
        EXPECT_EQ(v.hash(), from.hash());
      }
    }
    for (const PyValue& v : forms) EXPECT_FALSE(v.cast.payload_shared()) << debug_cast(v.cast);
  }
}

// Copies made and dropped on many threads at once keep the counts right.

// A container's elements live in its value's box: empty, within and beyond
// the classification's inline room, copied into a box of their own; every
// element reference goes with the last box that holds it.
TEST(CompactValue, ContainerElementsInTheBox) {
  for (const char* expr : {"[]", "('only',)", "[str(i) * 3 for i in range(8)]", "[str(i) * 3 for i in range(300)]",
                           "{'s%d' % i for i in range(20)}"}) {
    SCOPED_TRACE(expr);
    Ref container = eval(expr);
    ASSERT_TRUE(container);
    const Py_ssize_t size = PyObject_Size(container.get());
    std::vector<Ref> items;
    Ref iter = Ref::steal(PyObject_GetIter(container.get()));
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) items.push_back(std::move(item));
    std::vector<Py_ssize_t> refs;
    for (const Ref& item : items) refs.push_back(Py_REFCNT(item.get()));

    std::optional<PyValue> original = classify_value(container.get());
    const IterableValue* it = original->as_iterable();
    ASSERT_NE(it, nullptr);
    ASSERT_EQ(it->elements().size(), static_cast<size_t>(size));
    std::optional<CastValue> copy = CastValue::iterable_copy(it->kind, it->container, it->elements());
    original.reset();
    const IterableValue* copied = copy->as_iterable();
    ASSERT_EQ(copied->elements().size(), static_cast<size_t>(size));
    for (size_t k = 0; k < items.size(); ++k) {
      // A set's order is its iterator's, which classification walked too.
      EXPECT_EQ(copied->elements()[k].obj->get(), items[k].get()) << k;
      EXPECT_EQ(copied->elements()[k].as_str()->view(), py::utf8(items[k].get()));
      EXPECT_EQ(Py_REFCNT(items[k].get()), refs[k] + 1) << "one reference per element, held by the copy";
    }
    copy.reset();
    for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(Py_REFCNT(items[k].get()), refs[k]) << k;
  }
}
TEST(CompactValue, CopiesAcrossThreads) {
  const PyValue owned = PyValue::of_str(std::string(40, 's'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        PyValue a = owned;
        PyValue b = a;
        a = PyValue::of_int(k);
        if (b.as_str()->size() != 40) std::abort();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(owned.cast.payload_shared());
  EXPECT_EQ(owned.as_str()->view(), std::string(40, 's'));
}

// Making a value that needs memory of its own fails cleanly and leaves the
// target as it was.
TEST(CompactValue, FailedAllocationLeavesTheValue) {
  PyValue target = PyValue::of_str("before");
  oom::arm(oom::Source::New, 0, false);
  EXPECT_THROW(target = PyValue::of_str(std::string(50, 'n')), OutOfMemory);
  oom::disarm();
  EXPECT_EQ(target.as_str()->view(), "before");

  StoredIndexable payload;
  oom::arm(oom::Source::New, 0, false);
  EXPECT_THROW(target.cast = CastValue::indexable(payload), OutOfMemory);
  oom::disarm();
  EXPECT_EQ(target.as_str()->view(), "before");

  // Classifying a container: every allocation in turn (at least the boxes
  // of the list and of its tuple).
  Ref list = eval("[1, 'two', (3.0,), None]");
  ASSERT_TRUE(list);
  const Py_ssize_t refs = Py_REFCNT(list.get());
  int failures = 0;
  for (uint64_t n = 0;; ++n) {
    oom::arm(oom::Source::New, n, false);
    try {
      PyValue v = classify_value(list.get());
      oom::disarm();
      EXPECT_EQ(v.as_iterable()->elements().size(), 4u);
      break;
    } catch (const OutOfMemory&) {
      oom::disarm();
      ++failures;
      EXPECT_EQ(Py_REFCNT(list.get()), refs) << "allocation " << n;
    }
  }
  EXPECT_GE(failures, 2);
  EXPECT_EQ(Py_REFCNT(list.get()), refs);
}

}  // namespace
}  // namespace qm
