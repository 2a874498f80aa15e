/*
 * Tests the query expression tree: how keyword arguments become clauses, how trees built from
 * Python or natively are printed, copied and walked, and how a tree is read out of a Python
 * object. Tests that start from Python call eval and reach the native tree inside the result by
 * pointer, so the Ref has to outlive that pointer. Error tests expect a thrown PyErrAlready with
 * the Python error still set, which error_text then fetches and clears. The GIL is held
 * throughout, except in the block where AllowThreads gives it up.
 */
#include "index/core/query/query_expr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/classify.h"
#include "index/core/query/keyword_query.h"
#include "index/interfaces/query.h"
#include "index/keyword_args.h"

namespace qm {
namespace {

using py::Ref;

// Evaluates `expr` with `Q` bound to the PyQueryExpr class.
Ref eval(const char* expr) {
  Ref globals = Ref::steal(PyDict_New());
  // PyDict_SetItemString takes its own reference, so the borrowed builtins need no Ref.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "Q", query_expr_type_object());
  Ref obj = Ref::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  // The traceback is printed and the test marked as failed, yet an empty Ref is still returned and
  // the caller goes on with it.
  if (!obj) {
    PyErr_Print();
    ADD_FAILURE() << "could not evaluate " << expr;
  }
  return obj;
}

// Needs an error to be set, as the type is read without a check. The result has the form
// "TypeError: message".
std::string error_text() {
  PyObject *type, *value, *tb;
  // Fetch hands over the three references and clears the error, so the next case starts without
  // one. The value may be a bare argument until it is normalized.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  Ref s = Ref::steal(PyObject_Str(v.get()));
  return std::string(reinterpret_cast<PyTypeObject*>(t.get())->tp_name) + ": " + PyUnicode_AsUTF8(s.get());
}

// ---------------------------------------------------------------- attr_parts

TEST(AttrParts, SplitsAtTheFirstDot) {
  // The optional rest tells a path without a dot from one that ends in a dot: "a" gives no rest,
  // "a." gives an empty one.
  struct Case {
    const char* path;
    const char* head;
    std::optional<const char*> rest;
  };
  const Case cases[] = {
      {"a.b.c", "a", "b.c"},
      {"a", "a", std::nullopt},
      {"a.", "a", ""},
      {".a", "", "a"},
      {"", "", std::nullopt},
      {"..", "", "."},
      {"é.ü.x", "é", "ü.x"},
      {"a_head_longer_than_twenty_three_bytes.and_a_rest_that_is_also_long",
       "a_head_longer_than_twenty_three_bytes", "and_a_rest_that_is_also_long"},
  };
  for (const Case& c : cases) {
    const AttrParts parts = attr_parts(SmallStr(c.path));
    EXPECT_EQ(parts.head.view(), c.head) << c.path;
    ASSERT_EQ(parts.rest.has_value(), c.rest.has_value()) << c.path;
    if (c.rest) {
      EXPECT_EQ(parts.rest->view(), *c.rest) << c.path;
    }
  }
}

// ---------------------------------------------------------------- kwargs_to_query

TEST(KwargsToQuery, DictForm) {
  // Python passes a null dict to a C function called without keywords; it counts as no conditions.
  EXPECT_TRUE(kwargs_to_query(nullptr).empty());
  Ref empty = eval("{}");
  EXPECT_TRUE(kwargs_to_query(empty.get()).empty());

  Ref kwargs = eval("{'a': 1, 'owner.name': 'x', 'f': 2.5, 'n': None}");
  const KeywordQuery q = kwargs_to_query(kwargs.get());
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(*q.at(SmallStr("a")).as_int(), 1);
  // The dotted name stays one key here; it is not split into head and rest.
  EXPECT_EQ(q.at(SmallStr("owner.name")).as_str()->view(), "x");
  EXPECT_EQ(*q.at(SmallStr("f")).as_float(), 2.5);
  EXPECT_EQ(q.at(SmallStr("n")).kind(), CastKind::Unknown);
  EXPECT_EQ(q.at(SmallStr("n")).obj->get(), Py_None);

  // One Eq clause per keyword. Each is looked up by its attribute, so the order of the clauses is
  // left open.
  const std::vector<QueryExpr> clauses = keyword_clauses(q);
  ASSERT_EQ(clauses.size(), 4u);
  for (const QueryExpr& c : clauses) {
    ASSERT_EQ(c.kind(), QueryKind::Eq);
    const auto& eq = std::get<QueryExpr::Eq>(c.node);
    EXPECT_TRUE(eq.value == q.at(eq.attr)) << eq.attr.view();
  }
}

TEST(KwargsToQuery, FastCallFormAndLaterDuplicatesWin) {
  EXPECT_TRUE(kwargs_to_query(nullptr, nullptr).empty());
  Ref names = eval("('a', 'b', 'a')");
  Ref values = eval("(1, 'y', 3)");
  // These are borrowed pointers, so the values tuple has to outlive the call.
  PyObject* kwvalues[] = {PyTuple_GET_ITEM(values.get(), 0), PyTuple_GET_ITEM(values.get(), 1),
                          PyTuple_GET_ITEM(values.get(), 2)};
  const KeywordQuery q = kwargs_to_query(kwvalues, names.get());
  // Names pair with values by position: a=1, b='y', a=3 leaves two entries, with 3 for a.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(*q.at(SmallStr("a")).as_int(), 3);
  EXPECT_EQ(q.at(SmallStr("b")).as_str()->view(), "y");
}

TEST(KwargsToQuery, Errors) {
  struct Case {
    const char* kwargs;
    const char* error;
  };
  const Case cases[] = {
      {"{1: 2}", "TypeError: keywords must be strings"},
      {"{'a': 2**63}", "OverflowError: int 9223372036854775808 is outside the signed 64-bit range"},
      {"{'a': '\\ud800'}", "UnicodeEncodeError"},
      {"{'\\ud800': 1}", "UnicodeEncodeError"},
      // The value is classified before the name is read.
      {"{'\\ud800': 2**64}", "OverflowError"},
  };
  for (const Case& c : cases) {
    Ref kwargs = eval(c.kwargs);
    EXPECT_THROW(kwargs_to_query(kwargs.get()), py::PyErrAlready) << c.kwargs;
    // Stops the test if no error is set, since error_text could not run then.
    ASSERT_TRUE(PyErr_Occurred()) << c.kwargs;
    // rfind with position 0 matches at the start or not at all, so a case may give just the name
    // of the exception.
    EXPECT_EQ(error_text().rfind(c.error, 0), 0u) << c.kwargs;
  }
}

// ---------------------------------------------------------------- the tree

TEST(QueryExprTree, KindsFollowTheDeclaredOrder) {
  const std::pair<const char*, QueryKind> cases[] = {
      {"Q.eq('a', 1)", QueryKind::Eq},          {"Q.ne('a', 1)", QueryKind::Ne},
      {"Q.not_(Q.and_())", QueryKind::Not},     {"Q.in_('a', [])", QueryKind::In},
      {"Q.and_()", QueryKind::And},             {"Q.or_()", QueryKind::Or},
      {"Q.gt('a', 1)", QueryKind::Gt},          {"Q.ge('a', 1)", QueryKind::Ge},
      {"Q.lt('a', 1)", QueryKind::Lt},          {"Q.le('a', 1)", QueryKind::Le},
      {"Q.bt('a', 1, 2)", QueryKind::Bt},       {"Q.starts_with('a', 'x')", QueryKind::StartsWith},
      {"Q.ends_with('a', 'x')", QueryKind::EndsWith}, {"Q.contains('a', 'x')", QueryKind::Contains},
  };
  for (const auto& [expr, kind] : cases) {
    Ref q = eval(expr);
    const QueryExpr* tree = query_expr_of(q.get());
    ASSERT_NE(tree, nullptr) << expr;
    EXPECT_EQ(tree->kind(), kind) << expr;
    // The text has to open with the name of the kind, which ties the names to the enum values case
    // by case.
    EXPECT_EQ(tree->debug_text().rfind(query_kind_name(kind), 0), 0u) << expr;
  }
}

TEST(QueryExprTree, NativeNodesAndValuesWithoutObjects) {
  // Built natively, so no Python object is attached and obj prints as None. The hash of the
  // integer is written out, that of the float is computed.
  QueryExpr e = QueryExpr::Bt{SmallStr("p.q"), PyValue::of_int(1), PyValue::of_float(2.5)};
  EXPECT_EQ(e.debug_text(), "Bt(\"p.q\", PyValue { obj: None, primitave: Int(1), hash: 6743913313246475480 }, "
                            "PyValue { obj: None, primitave: Float(2.5), hash: " +
                                std::to_string(hash_float(2.5)) + " })");
  QueryExpr n = QueryExpr::Not{Box<QueryExpr>(QueryExpr::And{})};
  EXPECT_EQ(n.debug_text(), "Not(And([]))");
  QueryExpr o = QueryExpr::Or{{n, QueryExpr::In{SmallStr(""), {}}}};
  EXPECT_EQ(o.debug_text(), "Or([Not(And([])), In(\"\", [])])");
}

TEST(QueryExprTree, CopiesAreDeepAndShareTheValues) {
  Ref q = eval("Q.and_(Q.not_(Q.eq('a', [1])), Q.bt('b', 1, 2))");
  const QueryExpr& tree = *query_expr_of(q.get());
  const QueryExpr copy = tree;
  const auto& a = std::get<QueryExpr::And>(tree.node);
  const auto& b = std::get<QueryExpr::And>(copy.node);
  ASSERT_EQ(b.clauses.size(), 2u);
  // The copy has its own clause storage and its own child under Not, though the values further
  // down are shared.
  EXPECT_NE(a.clauses.data(), b.clauses.data());
  const auto& not_a = std::get<QueryExpr::Not>(a.clauses[0].node);
  const auto& not_b = std::get<QueryExpr::Not>(b.clauses[0].node);
  EXPECT_NE(not_a.child.get(), not_b.child.get());
  const PyValue& va = std::get<QueryExpr::Eq>(not_a.child->node).value;
  const PyValue& vb = std::get<QueryExpr::Eq>(not_b.child->node).value;
  EXPECT_EQ(va.obj, vb.obj);  // the same reference, shared
  EXPECT_EQ(copy.debug_text(), tree.debug_text());

  std::vector<std::string> seen;
  // Four characters tell the kinds apart: Iterable(...) gives Iter and Int(1) gives Int( here. The
  // walk goes through Not and reports both bounds of Bt, in clause order.
  tree.for_each_value([&](const PyValue& v) { seen.push_back(debug_cast(v.cast).substr(0, 4)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"Iter", "Int(", "Int("}));
}

TEST(QueryExprTree, CopyWithOwnReferencesTakesOneReferencePerValue) {
  Ref x = eval("object()");
  Ref lst = eval("[]");
  // Taken before the tree exists, because the counts already include the Refs held here.
  const Py_ssize_t base_x = Py_REFCNT(x.get()), base_l = Py_REFCNT(lst.get());
  QueryExpr tree = QueryExpr::In{SmallStr("a"), {classify_value(x.get()), classify_value(lst.get())}};
  EXPECT_EQ(Py_REFCNT(x.get()), base_x + 1);
  // The list is both the value's object and the container of its payload, yet it is counted once.
  EXPECT_EQ(Py_REFCNT(lst.get()), base_l + 1);
  {
    const QueryExpr owned = tree.copy_with_own_references();
    // Each object goes from base + 1 to base + 2 while the copy lives, and falls back when the
    // block ends.
    EXPECT_EQ(Py_REFCNT(x.get()), base_x + 2);
    EXPECT_EQ(Py_REFCNT(lst.get()), base_l + 2);
    const auto& values = std::get<QueryExpr::In>(owned.node).values;
    const auto& originals = std::get<QueryExpr::In>(tree.node).values;
    // A different holder around the same Python object, whereas a plain copy shares the holder.
    EXPECT_NE(values[0].obj, originals[0].obj);
    EXPECT_EQ(values[0].obj->get(), x.get());
    // The container payload shares the copy's one reference.
    EXPECT_EQ(values[1].as_iterable()->container, values[1].obj);
    EXPECT_EQ(values[1].hash(), originals[1].hash());
    EXPECT_EQ(owned.debug_text(), tree.debug_text());
  }
  EXPECT_EQ(Py_REFCNT(x.get()), base_x + 1);
  // Replacing the tree drops its values, and with them the last extra references.
  tree = QueryExpr::And{};
  EXPECT_EQ(Py_REFCNT(x.get()), base_x);
  EXPECT_EQ(Py_REFCNT(lst.get()), base_l);
}

TEST(QueryExprTree, ReadableAndCopyableWithoutTheGil) {
  Ref q = eval("Q.or_(*[Q.and_(Q.eq('a', i), Q.not_(Q.in_('b', [str(i), None]))) for i in range(50)])");
  const QueryExpr& tree = *query_expr_of(q.get());
  const std::string expected = tree.debug_text();
  // Sized up front, so each thread writes its own element and the vector does not reallocate under
  // them.
  std::vector<size_t> counts(4, 0);
  {
    // Gives up the GIL for this block. The threads are joined inside it, so none still runs when
    // the GIL is taken back.
    py::AllowThreads nogil;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < counts.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 200; ++round) {
          const QueryExpr copy = tree;
          size_t n = 0;
          copy.for_each_value([&](const PyValue& v) { n += v.obj ? 1 : 0; });
          counts[t] = n;
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  // Called with the GIL held again, as Python reference counts may change only under it.
  py::drain_deferred_decrefs();
  // Each of the 50 clauses holds three values, i, str(i) and None, which makes 150.
  for (size_t n : counts) EXPECT_EQ(n, 150u);
  EXPECT_EQ(tree.debug_text(), expected);
}

// ---------------------------------------------------------------- reading from Python objects

TEST(QueryExprOf, AcceptsOnlyPyQueryExpr) {
  Ref q = eval("Q.eq('a', 1)");
  EXPECT_NE(query_expr_of(q.get()), nullptr);
  // The same address twice: the tree is handed out in place, not copied.
  EXPECT_EQ(&extract_query_expr("query", q.get()), query_expr_of(q.get()));
  // Q is the class itself, not an instance, and is refused too.
  for (const char* other : {"1", "None", "Q", "'eq'"}) {
    Ref o = eval(other);
    EXPECT_EQ(query_expr_of(o.get()), nullptr) << other;
  }
  Ref one = eval("1");
  EXPECT_THROW(extract_query_expr("query", one.get()), py::PyErrAlready);
  EXPECT_EQ(error_text(), "TypeError: argument 'query': 'int' object cannot be converted to 'PyQueryExpr'");
}

}  // namespace
}  // namespace qm
