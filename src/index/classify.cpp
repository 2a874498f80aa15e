#include "index/classify.h"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "binding/errors.h"
#include "binding/text.h"
#include "index/indexable.h"
#include "index/types.h"
#include "util/fast_hash.h"

namespace qm {

using hash::fin;
using hash::mix;

namespace {

// The value of an Indexable attribute: the object and a copy of its record.
StoredIndexable stored_indexable(PyObject* obj) {
  return StoredIndexable{py::handle_from_borrowed(obj), record_ref_of(obj)};
}

bool type_in(PyTypeObject* t, const absl::InlinedVector<PyTypeObject*, 2>& types) {
  for (PyTypeObject* candidate : types)
    if (candidate == t) return true;
  return false;
}

// numpy's bool type, recognised by module and name; its truth comes from the
// type's number-protocol truth slot. Returns -1 when `t` is not numpy's bool.
//
// Here and below, a failed probe falls back (to another kind, to identity)
// only for an ordinary exception; an interrupt, an exit or a MemoryError
// propagates out of the classification (py::clear_ordinary_error).
int numpy_bool_truth(PyObject* o, PyTypeObject* t) {
  py::Ref module = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) {
    py::clear_ordinary_error();
    return -1;
  }
  py::Ref name = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__name__"));
  if (!name) {
    py::clear_ordinary_error();
    return -1;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return -1;
  if (!PyUnicode_Check(name.get()) || (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
                                       PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0))
    return -1;
  if (t->tp_as_number == nullptr || t->tp_as_number->nb_bool == nullptr) return -1;
  const int truth = t->tp_as_number->nb_bool(o);
  if (truth < 0) {
    py::clear_ordinary_error();
    return -1;
  }
  return truth;
}

uint64_t identity_hash(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return (a >> 4) | (a << 60);
}

// Containers being read on this thread, outermost first: a container that
// holds itself (directly or not) is not walked again, and nesting is bounded.
thread_local std::vector<PyObject*> containers_being_read;

// Enters `o` for the life of the guard; `entered` is false (and nothing was
// entered) for a container already being read or one nested too deep.
class ContainerGuard {
 public:
  explicit ContainerGuard(PyObject* o) {
    if (containers_being_read.size() >= static_cast<size_t>(kMaxContainerDepth)) return;
    for (PyObject* c : containers_being_read)
      if (c == o) return;
    containers_being_read.push_back(o);
    entered = true;
  }
  ~ContainerGuard() {
    if (entered) containers_being_read.pop_back();
  }
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;

  bool entered = false;
};

PyValue classify(PyObject* o, bool strict);

// The elements of a small container are read on the stack: the value's box
// takes them over.
using ReadElements = absl::InlinedVector<PyValue, 8>;

// The elements of a list, tuple or set, classified (GIL held). A list that
// shrinks while its elements are classified (which can run Python code) is
// read up to its current end; an ordinary error while iterating a set ends
// the walk.
ReadElements read_elements(PyObject* obj, IterableKind kind) {
  ReadElements elements;
  switch (kind) {
    case IterableKind::List:
      // Sized for the list as it is now (classifying may run Python code
      // that changes it: the walk reads up to its current end).
      elements.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        py::Ref item = py::Ref::borrow(PyList_GET_ITEM(obj, i));
        elements.push_back(classify(item.get(), false));
      }
      break;
    case IterableKind::Tuple:
      elements.reserve(static_cast<size_t>(PyTuple_GET_SIZE(obj)));
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) elements.push_back(classify(PyTuple_GET_ITEM(obj, i), false));
      break;
    case IterableKind::Set: {
      py::Ref iter = py::Ref::steal(PyObject_GetIter(obj));
      if (!iter) {
        py::clear_ordinary_error();
        break;
      }
      elements.reserve(static_cast<size_t>(PySet_GET_SIZE(obj)));
      while (py::Ref item = py::Ref::steal(PyIter_Next(iter.get()))) elements.push_back(classify(item.get(), false));
      py::clear_ordinary_error();
      break;
    }
    case IterableKind::Dict:
      break;
  }
  return elements;
}

[[noreturn]] void int_out_of_range(PyObject* o) {
  PyErr_Clear();
  PyObject* text = PyObject_Repr(o);
  if (text == nullptr) {
    py::clear_ordinary_error();
    py::raise(PyExc_OverflowError, "int is outside the signed 64-bit range");
  }
  PyErr_Format(PyExc_OverflowError, "int %U is outside the signed 64-bit range", text);
  Py_DECREF(text);
  throw py::PyErrAlready{};
}

enum class TableKind : uint8_t { Int, Float, Str, Bool, None };

// Which type table holds `t`, searched in classification order. Each table
// starts with its built-in type, and no built-in scalar type is in another
// table, so the exact built-in types are answered without a scan.
TableKind table_kind(const TypeTables& tables, PyTypeObject* t) {
  if (t == &PyLong_Type) return TableKind::Int;
  if (t == &PyUnicode_Type) return TableKind::Str;
  if (t == &PyFloat_Type) return TableKind::Float;
  if (t == &PyBool_Type) return TableKind::Bool;
  if (type_in(t, tables.int_types)) return TableKind::Int;
  if (type_in(t, tables.float_types)) return TableKind::Float;
  if (type_in(t, tables.str_types)) return TableKind::Str;
  if (type_in(t, tables.bool_types)) return TableKind::Bool;
  return TableKind::None;
}

// The classification itself. `strict` raises at the value model's limits;
// otherwise such values fall through to Unknown.
PyValue classify(PyObject* o, bool strict) {
  const TypeTables& tables = type_tables();  // also at the first classification: may import numpy
  PyTypeObject* t = Py_TYPE(o);
  const TableKind table = table_kind(tables, t);
  PyValue v;
  v.obj = py::handle_from_borrowed(o);

  if (table == TableKind::Int) {
    int overflow = 0;
    long long n;
    if (PyLong_CheckExact(o)) {
      n = PyLong_AsLongLongAndOverflow(o, &overflow);
    } else {
      py::Ref index = py::Ref::steal(PyNumber_Index(o));
      n = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    }
    if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
      v.cast = CastValue::of_int(n);
      return v;
    }
    if (strict) {
      if (overflow != 0) int_out_of_range(o);
      throw py::PyErrAlready{};
    }
    py::clear_ordinary_error();
  } else if (table == TableKind::Float) {
    const double x = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (!(x == -1.0 && PyErr_Occurred())) {
      v.cast = CastValue::of_float(x);
      return v;
    }
    if (strict) throw py::PyErrAlready{};
    py::clear_ordinary_error();
  } else if (table == TableKind::Str) {
    std::optional<std::string_view> s;
    try {
      s = py::utf8(o);
    } catch (const py::PyErrAlready&) {
      if (strict) throw;
      py::clear_ordinary_error();
    }
    if (s) {
      // The bytes stay the str's own (its data, or the UTF-8 form it caches),
      // valid while `v.obj` holds it.
      v.cast = CastValue::borrowed_str(*s);
      return v;
    }
  } else if (table == TableKind::Bool) {
    const int truth = t == &PyBool_Type ? (o == Py_True) : numpy_bool_truth(o, t);
    if (truth >= 0) {
      v.cast = CastValue::of_bool(truth != 0);
      return v;
    }
  }

  if (is_indexable(o)) {
    StoredIndexable stored = stored_indexable(o);
    // One strong reference per value: the payload shares `obj`, so the GC
    // traversal of an attribute map accounts for every reference it holds.
    stored.python_handle = v.obj;
    // The value's identity is the object's address (value.h).
    v.cast = CastValue::indexable(std::move(stored));
    return v;
  }

  IterableKind kind;
  bool iterable = true;
  if (t == &PyList_Type) kind = IterableKind::List;
  else if (t == &PyTuple_Type) kind = IterableKind::Tuple;
  else if (t == &PyDict_Type) kind = IterableKind::Dict;
  else if (t == &PySet_Type) kind = IterableKind::Set;
  else iterable = false;
  std::optional<ContainerGuard> reading;
  if (iterable) iterable = reading.emplace(o).entered;
  if (iterable) {
    auto elements = read_elements(o, kind);
    reading.reset();
    v.cast = CastValue::iterable(kind, v.obj, std::span<PyValue>(elements));
    return v;
  }

  const Py_hash_t h = PyObject_Hash(o);
  if (h == -1 && PyErr_Occurred()) {
    // Unhashable: equality of Unknown values is identity, so hash by identity.
    py::clear_ordinary_error();
    v.cast = CastValue::unknown(identity_hash(o));
  } else {
    v.cast = CastValue::unknown(static_cast<uint64_t>(h));
  }
  return v;
}

}  // namespace

PyValue classify_value(PyObject* o) { return classify(o, true); }
PyValue classify_element(PyObject* o) { return classify(o, false); }

}  // namespace qm
