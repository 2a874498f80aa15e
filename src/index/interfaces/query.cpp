/*
 * Gives Python an immutable query tree: static constructors and the operators &, | and ~ each
 * build one QueryExpr node and hand it to wrap, which places it in a new Python object. Attribute
 * names are checked as str and values pass through classify_value on the way in, while operands
 * that are already expressions are copied, so no two objects share a tree. Bodies that can throw
 * run inside py::boundary_object. The engine side reads a finished tree through query_expr_of or
 * extract_query_expr, both of which return a view into the Python object rather than a copy.
 */
#include "index/interfaces/query.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "binding/text.h"
#include "binding/type_object.h"
#include "index/classify.h"

namespace qm {

namespace {

using py::Ref;

// The Python object. Its tree holds references of its own, never shared with
// another PyQueryExpr (combinators copy their operands' trees with new
// references), so the GC traversal reports each of them exactly once.
struct PyQueryExprObject {
  PyObject_HEAD
  QueryExpr expr;
};

// Null until the type is created; query_expr_of takes null to mean that no instance can exist yet.
PyTypeObject* query_expr_type_ptr = nullptr;

PyQueryExprObject* as_query(PyObject* o) { return reinterpret_cast<PyQueryExprObject*>(o); }

// Every constructor and operator ends here. The tree is moved in, so if the type or the allocation
// fails, unwinding destroys it and drops its references.
PyObject* wrap(QueryExpr expr) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(py::check(query_expr_type_object()));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw py::PyErrAlready{};
  // tp_alloc returns zeroed memory and runs no C++ constructor, so the member is constructed in
  // place; assigning to it would treat raw bytes as a live tree.
  new (&as_query(self)->expr) QueryExpr(std::move(expr));
  // The generic allocator already tracks collectable objects, and tracking one twice is an error.
  if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
  return self;
}

SmallStr attr_path(PyObject* o) {
  if (!PyUnicode_Check(o)) py::raise_cannot_convert(o, "PyString");
  return SmallStr(py::utf8(o));
}

// The items of an iterable other than str, in iteration order.
std::vector<Ref> iterable_items(PyObject* o) {
  // A str is iterable itself: without this test, in_("name", "abc") would search for the three
  // values "a", "b" and "c".
  if (PyUnicode_Check(o)) py::raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  // Objects without tp_iter still pass if they offer the sequence protocol, which PyObject_GetIter
  // walks by index.
  if (Py_TYPE(o)->tp_iter == nullptr && !PySequence_Check(o)) py::raise_cannot_convert(o, "Sequence");
  std::vector<Ref> items;
  const Py_ssize_t hint = PyObject_LengthHint(o, 0);
  // A negative hint means the object's length method raised. That error has to be gone before the
  // loop, or the check after it would take it for a failed iteration.
  if (hint < 0) {
    py::clear_ordinary_error();  // only a hint, unless interrupted
  } else {
    items.reserve(static_cast<size_t>(hint));
  }
  Ref it = Ref::steal(py::check(PyObject_GetIter(o)));
  while (PyObject* item = PyIter_Next(it.get())) items.push_back(Ref::steal(item));
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) throw py::PyErrAlready{};
  return items;
}

// The reference points into the Python object, so it is valid only while `o` is alive.
const QueryExpr& query_argument(PyObject* o) {
  const QueryExpr* expr = query_expr_of(o);
  if (expr == nullptr) py::raise_cannot_convert(o, "PyQueryExpr");
  return *expr;
}

// ------------------------------------------------------------ constructors

// eq, ne, gt, ge, lt, le, contains, starts_with, ends_with: (attr, value).
template <class Node>
PyObject* attr_value(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Shared body of the nine two-argument constructors, which differ only in Node. The attribute is
  // converted first, so when both arguments are bad its error is the one reported.
  return py::boundary_object([&]() -> PyObject* {
    PyObject* argv[2];
    sig.parse(args, nargs, kwnames, argv);
    SmallStr attr = py::extract_argument("attr", argv[0], attr_path);
    PyValue value = classify_value(argv[1]);
    return wrap(Node{std::move(attr), std::move(value)});
  });
}

// Each expansion has its own signature, built on the first call, with the Python name made from
// `fn`: eq gives "PyQueryExpr.eq()". The first parameter is unused because the methods are static.
#define QM_ATTR_VALUE(fn, node)                                                          \
  PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    static const py::Signature sig("PyQueryExpr." #fn "()", {"attr", "value"});        \
    return attr_value<QueryExpr::node>(sig, args, nargs, kwnames);                       \
  }

QM_ATTR_VALUE(eq, Eq)
QM_ATTR_VALUE(ne, Ne)
QM_ATTR_VALUE(gt, Gt)
QM_ATTR_VALUE(ge, Ge)
QM_ATTR_VALUE(lt, Lt)
QM_ATTR_VALUE(le, Le)
QM_ATTR_VALUE(contains, Contains)
QM_ATTR_VALUE(starts_with, StartsWith)
QM_ATTR_VALUE(ends_with, EndsWith)

#undef QM_ATTR_VALUE

PyObject* bt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("PyQueryExpr.bt()", {"attr", "lower", "upper"});
    PyObject* argv[3];
    sig.parse(args, nargs, kwnames, argv);
    SmallStr attr = py::extract_argument("attr", argv[0], attr_path);
    PyValue lower = classify_value(argv[1]);
    // Each bound is classified on its own; nothing here compares the two.
    PyValue upper = classify_value(argv[2]);
    return wrap(QueryExpr::Bt{std::move(attr), std::move(lower), std::move(upper)});
  });
}

PyObject* in_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("PyQueryExpr.in_()", {"attr", "values"});
    PyObject* argv[2];
    sig.parse(args, nargs, kwnames, argv);
    SmallStr attr = py::extract_argument("attr", argv[0], attr_path);
    // The whole iterable is read before any value is classified, and `items` keeps each object
    // alive meanwhile, which matters for a generator's items. Order and duplicates are kept, and
    // an empty iterable gives an In node with no values.
    const std::vector<Ref> items = py::extract_argument("values", argv[1], iterable_items);
    std::vector<PyValue> values;
    values.reserve(items.size());
    for (const Ref& item : items) values.push_back(classify_value(item.get()));
    return wrap(QueryExpr::In{std::move(attr), std::move(values)});
  });
}

std::vector<QueryExpr> operand_copies(PyObject* const* args, Py_ssize_t nargs) {
  // The raw count may carry the vectorcall offset flag in its top bit, which this strips.
  const size_t n = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  std::vector<QueryExpr> exprs;
  exprs.reserve(n);
  for (size_t i = 0; i < n; ++i)
    exprs.push_back(py::extract_argument("exprs", args[i], query_argument).copy_with_own_references());
  return exprs;
}

// Takes any number of operands, hence no Signature. Nothing is flattened or simplified:
// and_(and_(a, b), c) keeps the inner And as its first child, and and_() yields an And without
// children.
PyObject* and_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    py::reject_keywords("PyQueryExpr.and_()", kwnames);
    return wrap(QueryExpr::And{operand_copies(args, nargs)});
  });
}

PyObject* or_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    py::reject_keywords("PyQueryExpr.or_()", kwnames);
    return wrap(QueryExpr::Or{operand_copies(args, nargs)});
  });
}

PyObject* not_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("PyQueryExpr.not_()", {"exprs"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    // Despite the plural name, exactly one expression is taken; a list of them is refused.
    const QueryExpr& child = py::extract_argument("exprs", argv[0], query_argument);
    return wrap(QueryExpr::Not{Box<QueryExpr>(child.copy_with_own_references())});
  });
}

// ------------------------------------------------------------ operators

// `a & b`, `a | b`: and_(a, b), or_(a, b) when both operands are
// expressions; anything else is left to the other operand (and ends in the
// interpreter's TypeError).
template <class Node>
PyObject* binary_operator(PyObject* a, PyObject* b) {
  // The interpreter calls this slot whichever side is the expression, so for `1 & q` the left
  // operand is the int and both need testing. Chains nest: `a & b & c` becomes And{And{a, b}, c},
  // with a and b copied once per step.
  const QueryExpr* left = query_expr_of(a);
  const QueryExpr* right = query_expr_of(b);
  if (left == nullptr || right == nullptr) Py_RETURN_NOTIMPLEMENTED;
  return py::boundary_object([&]() -> PyObject* {
    std::vector<QueryExpr> operands;
    operands.reserve(2);
    operands.push_back(left->copy_with_own_references());
    operands.push_back(right->copy_with_own_references());
    return wrap(Node{std::move(operands)});
  });
}

PyObject* query_and(PyObject* a, PyObject* b) { return binary_operator<QueryExpr::And>(a, b); }
PyObject* query_or(PyObject* a, PyObject* b) { return binary_operator<QueryExpr::Or>(a, b); }

// `~a`: not_(a).
PyObject* query_invert(PyObject* self) {
  // A unary slot is only called with an instance of its own type, so the cast needs no test.
  return py::boundary_object([&]() -> PyObject* {
    return wrap(QueryExpr::Not{Box<QueryExpr>(as_query(self)->expr.copy_with_own_references())});
  });
}

// ------------------------------------------------------------ slots

PyObject* query_new(PyTypeObject*, PyObject*, PyObject*) {
  // Without this slot the type would inherit object's, and calling the class would give an
  // instance whose tree was never constructed.
  PyErr_SetString(PyExc_TypeError, "No constructor defined for PyQueryExpr");
  return nullptr;
}

void query_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection set off by the values being released cannot
  // traverse a half-destroyed tree. The type is read beforehand and released last, since each
  // instance of a heap type owns a reference to it.
  PyObject_GC_UnTrack(self);
  as_query(self)->expr.~QueryExpr();
  type->tp_free(self);
  Py_DECREF(type);
}

// No tp_clear: a tree is immutable and built only from existing objects, so a
// cycle through it always passes through a mutable object (a list, a dict, an
// Indexable, an instance) whose own clear breaks it.
int query_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  int rc = 0;
  as_query(self)->expr.for_each_value([&](const PyValue& v) {
    // The walk over the values cannot be stopped early, so once a visit returns non-zero the rest
    // are skipped and that result is kept. Values without an object have nothing to report.
    if (rc == 0 && v.obj) rc = visit(v.obj->get(), arg);
  });
  return rc;
}

PyObject* query_repr(PyObject* self) {
  return py::boundary_object([&]() -> PyObject* {
    const std::string text = "<QueryExpr: " + as_query(self)->expr.debug_text() + ">";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

constexpr int kStaticFastcall = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The "name(args)\n--\n\n" form is what CPython parses into __text_signature__, so
// inspect.signature depends on it.
PyMethodDef query_methods[] = {
    {"eq", py::fastcall<eq>(), kStaticFastcall, "eq(attr, value)\n--\n\n"},
    {"ne", py::fastcall<ne>(), kStaticFastcall, "ne(attr, value)\n--\n\n"},
    {"gt", py::fastcall<gt>(), kStaticFastcall, "gt(attr, value)\n--\n\n"},
    {"ge", py::fastcall<ge>(), kStaticFastcall, "ge(attr, value)\n--\n\n"},
    {"lt", py::fastcall<lt>(), kStaticFastcall, "lt(attr, value)\n--\n\n"},
    {"le", py::fastcall<le>(), kStaticFastcall, "le(attr, value)\n--\n\n"},
    {"bt", py::fastcall<bt>(), kStaticFastcall, "bt(attr, lower, upper)\n--\n\n"},
    {"in_", py::fastcall<in_>(), kStaticFastcall, "in_(attr, values)\n--\n\n"},
    {"contains", py::fastcall<contains>(), kStaticFastcall, "contains(attr, value)\n--\n\n"},
    {"starts_with", py::fastcall<starts_with>(), kStaticFastcall, "starts_with(attr, value)\n--\n\n"},
    {"ends_with", py::fastcall<ends_with>(), kStaticFastcall, "ends_with(attr, value)\n--\n\n"},
    {"and_", py::fastcall<and_>(), kStaticFastcall, "and_(*exprs)\n--\n\n"},
    {"or_", py::fastcall<or_>(), kStaticFastcall, "or_(*exprs)\n--\n\n"},
    {"not_", py::fastcall<not_>(), kStaticFastcall, "not_(exprs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot query_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(query_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(query_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(query_repr)},
    {Py_tp_methods, query_methods},
    {Py_nb_and, reinterpret_cast<void*>(query_and)},
    {Py_nb_or, reinterpret_cast<void*>(query_or)},
    {Py_nb_invert, reinterpret_cast<void*>(query_invert)},
    {0, nullptr},
};

// The size covers the tree stored inline after the object header. The GC flag makes the traverse
// slot mandatory.
PyType_Spec query_spec = {
    "builtins.PyQueryExpr",
    sizeof(PyQueryExprObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    query_slots,
};

}  // namespace

PyObject* query_expr_type_object() { return py::type_once(query_expr_type_ptr, query_spec, /*without_doc=*/true); }

// Never throws, which lets binary_operator call it outside the exception boundary. The null test
// comes first because PyObject_TypeCheck needs a real type.
const QueryExpr* query_expr_of(PyObject* obj) {
  if (query_expr_type_ptr == nullptr || !PyObject_TypeCheck(obj, query_expr_type_ptr)) return nullptr;
  return &as_query(obj)->expr;
}

// The result is borrowed from `obj`. Index.reduce_query goes on using it with the GIL released,
// which works because the call's argument keeps the object alive and the tree does not change.
const QueryExpr& extract_query_expr(const char* arg_name, PyObject* obj) {
  return py::extract_argument(arg_name, obj, query_argument);
}

}  // namespace qm
