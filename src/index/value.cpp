/*
 * Turns Python objects into PyValues, each a typed payload with a hash, and back into Python
 * objects. Classification matches the object's exact type against the scalar type tables, then
 * tries Indexable, then the exact built-in containers, and ends at Unknown. Containers recurse for
 * their elements, while a per-thread stack stops cycles and deep nesting. Equality looks at the
 * stored hash before the payload, so values built from C++ scalars must be hashed by the same
 * functions as classified ones. Both directions call the Python API and need the GIL.
 */
#include "index/value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "binding/errors.h"
#include "index/types.h"
#include "util/fast_hash.h"

namespace qm {

using hash::fin;
using hash::mix;

// The last number mixed in is a tag for the type: 1 to 4 in these functions, 5 and 6 in classify
// for containers and Indexables. It separates payloads with the same bits: the int 1 and True both
// mix in 1 first, then 1 and 4 respectively.
uint64_t hash_int(int64_t v) { return fin(mix(mix(0, static_cast<uint64_t>(v)), 1)); }
// Works on the bit pattern, not the numeric value, so 0.0 and -0.0 feed different input to the
// hash.
uint64_t hash_float(double v) { return fin(mix(mix(0, std::bit_cast<uint64_t>(v)), 2)); }
uint64_t hash_str(std::string_view v) { return fin(mix(mix(mix(0, hash::digest(v)), 0xff), 3)); }
uint64_t hash_bool(bool v) { return fin(mix(mix(0, v ? 1 : 0), 4)); }

namespace {

// Compares type pointers only, so an instance of a subclass of int or str does not count as a
// scalar and moves on to the later checks in classify.
bool type_in(PyTypeObject* t, const absl::InlinedVector<PyTypeObject*, 2>& types) {
  for (PyTypeObject* candidate : types)
    if (candidate == t) return true;
  return false;
}

// numpy's bool type, recognised by module and name; its truth comes from the
// type's number-protocol truth slot. Returns -1 when `t` is not numpy's bool.
int numpy_bool_truth(PyObject* o, PyTypeObject* t) {
  py::Ref module = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  py::Ref name = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__name__"));
  if (!module || !name) {
    // A failed lookup only means the type was not recognised; the exception is dropped so that
    // classify can go on with its other checks.
    PyErr_Clear();
    return -1;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return -1;
  // numpy has used both names for this type, so either is accepted.
  if (!PyUnicode_Check(name.get()) || (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
                                       PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0))
    return -1;
  if (t->tp_as_number == nullptr || t->tp_as_number->nb_bool == nullptr) return -1;
  const int truth = t->tp_as_number->nb_bool(o);
  if (truth < 0) {
    PyErr_Clear();
    return -1;
  }
  return truth;
}

uint64_t identity_hash(const void* p) {
  // Rotates a 64-bit address right by four bits. Objects are aligned, so the low bits carry little
  // information and move to the top: 0x1230 becomes 0x123.
  const auto a = reinterpret_cast<uintptr_t>(p);
  return (a >> 4) | (a << 60);
}

// Containers being read on this thread, outermost first: a container that
// holds itself (directly or not) is not walked again, and nesting is bounded.
thread_local std::vector<PyObject*> containers_being_read;

// Pushes `o` only when it returns true, so leave_container must be called after a true result and
// not after a false one. Leaving pops the last entry, which requires containers to be left in the
// reverse order of entry.
bool enter_container(PyObject* o) {
  if (containers_being_read.size() >= static_cast<size_t>(kMaxContainerDepth)) return false;
  for (PyObject* c : containers_being_read)
    if (c == o) return false;
  containers_being_read.push_back(o);
  return true;
}
void leave_container() { containers_being_read.pop_back(); }

PyValue classify(PyObject* o, bool strict);

// The elements of a list, tuple or set, classified (GIL held). A list that
// shrinks while its elements are classified (which can run Python code) is
// read up to its current end; an error while iterating a set ends the walk.
std::shared_ptr<const std::vector<PyValue>> read_elements(PyObject* obj, IterableKind kind) {
  auto elements = std::make_shared<std::vector<PyValue>>();
  switch (kind) {
    case IterableKind::List:
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        // Classifying can run Python code that removes this item from the list, so a reference is
        // held until it has been read.
        py::Ref item = py::Ref::borrow(PyList_GET_ITEM(obj, i));
        elements->push_back(classify(item.get(), false));
      }
      break;
    case IterableKind::Tuple:
      // A tuple keeps its items while it is being read, so they need no reference of their own,
      // unlike those of a list.
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) elements->push_back(classify(PyTuple_GET_ITEM(obj, i), false));
      break;
    case IterableKind::Set: {
      py::Ref iter = py::Ref::steal(PyObject_GetIter(obj));
      if (!iter) {
        PyErr_Clear();
        break;
      }
      while (py::Ref item = py::Ref::steal(PyIter_Next(iter.get()))) elements->push_back(classify(item.get(), false));
      if (PyErr_Occurred()) PyErr_Clear();
      break;
    }
    // Keys and values of a dict are not read: the payload records the kind and the container with
    // an empty element vector.
    case IterableKind::Dict:
      break;
  }
  return elements;
}

[[noreturn]] void int_out_of_range(PyObject* o) {
  // repr must not be called while an exception is pending.
  PyErr_Clear();
  PyObject* text = PyObject_Repr(o);
  // repr itself can fail, for instance when the int exceeds Python's limit on digits converted to
  // text; the message then leaves the number out.
  if (text == nullptr) {
    PyErr_Clear();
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
  // Kept for every kind, since an Unknown payload is empty and both its equality and to_python
  // rely on the object.
  v.obj = py::handle_from_borrowed(o);

  if (table == TableKind::Int) {
    int overflow = 0;
    long long n;
    if (PyLong_CheckExact(o)) {
      n = PyLong_AsLongLongAndOverflow(o, &overflow);
    } else {
      // A listed type other than int itself, such as numpy.int64, is read through `__index__`. If
      // that fails, n is -1 with the exception still pending, which the check below treats like a
      // failed conversion.
      py::Ref index = py::Ref::steal(PyNumber_Index(o));
      n = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    }
    // -1 is a legal value as well as the error return, so it counts as a failure only with an
    // exception pending. Overflow is reported through the flag alone, without an exception.
    if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
      v.primitave.emplace<0>(n);
      v.hash = hash_int(n);
      return v;
    }
    // At top level 2**63 raises OverflowError. As a container element it falls through to Unknown
    // instead and takes Python's own hash, which is 4 on a 64-bit build, so one oversized element
    // does not reject the whole container.
    if (strict) {
      if (overflow != 0) int_out_of_range(o);
      throw py::PyErrAlready{};
    }
    PyErr_Clear();
  } else if (table == TableKind::Float) {
    const double x = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    // As with ints, -1.0 is an error only when an exception is pending.
    if (!(x == -1.0 && PyErr_Occurred())) {
      v.primitave.emplace<1>(x);
      v.hash = hash_float(x);
      return v;
    }
    if (strict) throw py::PyErrAlready{};
    PyErr_Clear();
  } else if (table == TableKind::Str) {
    Py_ssize_t len = 0;
    // Returns null for a str with lone surrogates, which has no UTF-8 form. The length is taken
    // along so that embedded NUL characters stay part of the text.
    const char* text = PyUnicode_AsUTF8AndSize(o, &len);
    if (text != nullptr) {
      const std::string_view s(text, static_cast<size_t>(len));
      v.primitave.emplace<2>(s);
      v.hash = hash_str(s);
      return v;
    }
    if (strict) throw py::PyErrAlready{};
    PyErr_Clear();
  } else if (table == TableKind::Bool) {
    // A negative truth means the type was not recognised or its truth slot failed; the object then
    // goes on to the checks below, in strict mode too.
    const int truth = t == &PyBool_Type ? (o == Py_True) : numpy_bool_truth(o, t);
    if (truth >= 0) {
      v.primitave.emplace<3>(truth != 0);
      v.hash = hash_bool(truth != 0);
      return v;
    }
  }

  if (is_indexable(o)) {
    StoredIndexable& stored = v.primitave.emplace<5>(StoredIndexable::from_py_ref(o));
    // One strong reference per value: the payload shares `obj`, so the GC
    // traversal of an attribute map accounts for every reference it holds.
    stored.python_handle = v.obj;
    // Hashed by the object's address without calling its `__hash__`, in line with equality, which
    // compares the two object pointers.
    v.hash = fin(mix(mix(0, reinterpret_cast<uintptr_t>(o)), 6));
    return v;
  }

  // Exact types only: a frozenset or an instance of a list subclass is left for Unknown.
  IterableKind kind;
  bool iterable = true;
  if (t == &PyList_Type) kind = IterableKind::List;
  else if (t == &PyTuple_Type) kind = IterableKind::Tuple;
  else if (t == &PyDict_Type) kind = IterableKind::Dict;
  else if (t == &PySet_Type) kind = IterableKind::Set;
  else iterable = false;
  // A container already being read, or nested too deeply, is refused and becomes Unknown. For a
  // list `a` whose only item is `a`, the outer value is an Iterable with one Unknown element,
  // hashed by address because lists are unhashable.
  if (iterable) iterable = enter_container(o);
  if (iterable) {
    std::shared_ptr<const std::vector<PyValue>> elements;
    {
      // Left however reading ends: a container still marked after a failure
      // (memory running out) would be opaque to every later classification.
      struct Leave {
        ~Leave() { leave_container(); }
      } leave;
      elements = read_elements(o, kind);
    }
    v.primitave.emplace<4>(IterableValue{kind, v.obj, std::move(elements)});
    // The address of the payload being built: identifies nothing stable, so
    // two container values are never equal keys.
    v.hash = fin(mix(mix(0, reinterpret_cast<uintptr_t>(&std::get<4>(v.primitave))), 5));
    return v;
  }

  v.primitave.emplace<6>();
  // May run the object's own `__hash__`, and so Python code. Two Unknown values with the same hash
  // are still unequal unless they hold the same object.
  const Py_hash_t h = PyObject_Hash(o);
  if (h == -1 && PyErr_Occurred()) {
    // Unhashable: equality of Unknown values is identity, so hash by identity.
    PyErr_Clear();
    v.hash = identity_hash(o);
  } else {
    v.hash = static_cast<uint64_t>(h);
  }
  return v;
}

}  // namespace

PyValue PyValue::from_py(PyObject* o) { return classify(o, true); }
PyValue PyValue::from_py_element(PyObject* o) { return classify(o, false); }

// This and the other of_ builders set no `obj`, as there is no Python object behind the value.
// They share the hash functions with classify, so of_int(5) equals the value classified from a
// Python 5.
PyValue PyValue::of_int(int64_t x) {
  PyValue v;
  v.primitave.emplace<0>(x);
  v.hash = hash_int(x);
  return v;
}
PyValue PyValue::of_float(double x) {
  PyValue v;
  v.primitave.emplace<1>(x);
  v.hash = hash_float(x);
  return v;
}
PyValue PyValue::of_str(std::string_view x) {
  PyValue v;
  v.primitave.emplace<2>(x);
  v.hash = hash_str(x);
  return v;
}
PyValue PyValue::of_bool(bool x) {
  PyValue v;
  v.primitave.emplace<3>(x);
  v.hash = hash_bool(x);
  return v;
}

bool operator==(const PyValue& a, const PyValue& b) {
  // Differing hashes settle the comparison at once. Equal ones still need the payloads compared,
  // because different values can share a hash.
  if (a.hash != b.hash) return false;
  switch (a.kind()) {
    case CastKind::Int: {
      const int64_t i = *a.as_int();
      if (auto j = b.as_int()) return i == *j;
      if (auto y = b.as_float()) return static_cast<double>(i) == *y;
      if (auto c = b.as_bool()) return (*c ? 1 : 0) == i;
      return false;
    }
    case CastKind::Float: {
      const double x = *a.as_float();
      // NaN is unequal even to itself here, although its hash matches.
      if (auto y = b.as_float()) return x == *y;
      if (auto j = b.as_int()) return static_cast<double>(*j) == x;
      return false;
    }
    case CastKind::Str:
      if (auto s = b.as_str()) return *a.as_str() == *s;
      return false;
    case CastKind::Bool: {
      const bool c = *a.as_bool();
      if (auto d = b.as_bool()) return c == *d;
      if (auto j = b.as_int()) return (c ? 1 : 0) == *j;
      return false;
    }
    case CastKind::Iterable:
      // Compares the addresses of the payload members, so this holds only when `a` and `b` are the
      // very same PyValue; a copy is unequal to its original despite the equal hash.
      return b.kind() == CastKind::Iterable && &a.primitave == &b.primitave;
    case CastKind::Ind:
      return b.kind() == CastKind::Ind &&
             a.as_indexable()->python_handle->get() == b.as_indexable()->python_handle->get();
    case CastKind::Unknown:
      // Without an object on both sides there is no identity to compare, so an Unknown lacking one
      // is unequal even to itself.
      return b.kind() == CastKind::Unknown && a.obj && b.obj && a.obj->get() == b.obj->get();
  }
  return false;
}

// Returns a new reference, or null with an exception set when creating the object fails. Scalars
// are rebuilt from the payload, so a numpy.int64 comes back as a plain int; other kinds return the
// original object, or None when there is none.
PyObject* PyValue::to_python() const {
  switch (kind()) {
    case CastKind::Int:
      return PyLong_FromLongLong(*as_int());
    case CastKind::Float:
      return PyFloat_FromDouble(*as_float());
    case CastKind::Str: {
      const std::string_view s = as_str()->view();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case CastKind::Bool:
      return Py_NewRef(*as_bool() ? Py_True : Py_False);
    default:
      return Py_NewRef(obj ? obj->get() : Py_None);
  }
}

// ------------------------------------------------------------ debug text

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is excluded because it would pass the lower bound and print in exponent form. Sending
  // very large and very small magnitudes this way also keeps the fixed form short enough for
  // `buf`.
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    // Shortest round-trip digits in exponent form: "1.5e-07" -> "1.5e-7".
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    const size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    size_t i = 0;
    // Takes off the sign, then leading zeros as long as one digit remains. "-07" becomes "7" with
    // the minus put back, while "+16" becomes "16" without its plus, so 1e16 prints as "1e16".
    if (exponent[i] == '+' || exponent[i] == '-') negative = exponent[i++] == '-';
    while (i + 1 < exponent.size() && exponent[i] == '0') ++i;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(i);
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // The shortest fixed text of a whole number has no point: 3.0 gives "3", and the suffix keeps it
  // recognisable as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_str(std::string_view utf8) {
  std::string out = "\"";
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t len;
    // The lead byte of a UTF-8 sequence gives its length and the top bits of the code point.
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1f, len = 2;
    } else if ((c >> 4) == 0xe) {
      cp = c & 0x0f, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    if (i + len > utf8.size()) len = utf8.size() - i;  // truncated input: keep the bytes
    // Each continuation byte adds six bits. For the bytes c3 a9, the lead leaves 3, and (3 << 6) |
    // 0x29 gives 0xe9.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp != ' ' && !Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp))) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(utf8.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_py_ref(const void* address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Py(0x%lx)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return buf;
}

std::string debug_cast(const CastValue& v) {
  // The variant index is cast straight to CastKind, so the enumerators must keep the order of the
  // variant's alternatives.
  switch (static_cast<CastKind>(v.index())) {
    case CastKind::Int:
      return "Int(" + std::to_string(std::get<0>(v)) + ")";
    case CastKind::Float:
      return "Float(" + debug_float(std::get<1>(v)) + ")";
    case CastKind::Str:
      return "Str(" + debug_str(std::get<2>(v).view()) + ")";
    case CastKind::Bool:
      return std::get<3>(v) ? "Bool(true)" : "Bool(false)";
    case CastKind::Iterable: {
      // Indexed by the numeric value of IterableKind, so the names must follow that enum's order.
      static const char* const kinds[] = {"List", "Dict", "Tuple", "Set"};
      const IterableValue& it = std::get<4>(v);
      return std::string("Iterable(") + kinds[static_cast<int>(it.kind)] + "(" +
             debug_py_ref(it.container ? it.container->get() : nullptr) + "))";
    }
    case CastKind::Ind:
      return "Ind(" + debug_stored_indexable(std::get<5>(v)) + ")";
    case CastKind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// For of_int(5) the text starts with "PyValue { obj: None, primitave: Int(5), hash: " and ends
// with the hash in decimal.
std::string PyValue::debug_text() const {
  std::string s = "PyValue { obj: ";
  s += obj ? "Some(" + debug_py_ref(obj->get()) + ")" : std::string("None");
  s += ", primitave: " + debug_cast(primitave);
  s += ", hash: " + std::to_string(hash) + " }";
  return s;
}

}  // namespace qm
