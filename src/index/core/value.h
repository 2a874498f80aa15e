#pragma once
// PyValue: an attribute value or query operand, classified once (see
// index/classify.h) into its native form (CastValue) with a 64-bit hash fixed
// at construction. The hash and equality serve every map keyed by values.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binding/python.h"
#include "binding/ref.h"
#include "index/core/record_ref.h"
#include "util/small_str.h"

namespace qm {

enum class IterableKind : uint8_t { List = 0, Dict = 1, Tuple = 2, Set = 3 };

struct PyValue;

/// A list, dict, tuple or set value: its kind, a strong reference to the
/// container, and its elements classified when the value was made (lists,
/// tuples and sets; a dict's entries are not read). Indexing reads the
/// elements from here, so the engine never runs Python code (element hashes)
/// while it holds its locks, and removal sees exactly what insertion saw.
struct IterableValue {
  IterableKind kind;
  py::PyHandle container;
  std::shared_ptr<const std::vector<PyValue>> elements;
};

/// Containers nested deeper than this inside one value are not walked: they
/// are kept as opaque objects (matched by identity only).
inline constexpr int kMaxContainerDepth = 128;

/// The payload of an indexable value: the Python object and a reference to
/// its native record (record.h).
struct StoredIndexable {
  py::PyHandle python_handle;
  IndexableRef record;
};

struct UnknownValue {};

/// Variant order is significant: the variant number enters the hash.
using CastValue =
    std::variant<int64_t, double, SmallStr, bool, IterableValue, StoredIndexable, UnknownValue>;

enum class CastKind : uint8_t { Int = 0, Float = 1, Str = 2, Bool = 3, Iterable = 4, Ind = 5, Unknown = 6 };

struct PyValue {
  py::PyHandle obj;  ///< the Python object; null only in values built natively
  CastValue cast;
  uint64_t hash = 0;

  /// Native values without a Python object (engine-side tests and keys).
  static PyValue of_int(int64_t v);
  static PyValue of_float(double v);
  static PyValue of_str(std::string_view v);
  static PyValue of_bool(bool v);

  CastKind kind() const { return static_cast<CastKind>(cast.index()); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&cast); }
  const double* as_float() const { return std::get_if<double>(&cast); }
  const SmallStr* as_str() const { return std::get_if<SmallStr>(&cast); }
  const bool* as_bool() const { return std::get_if<bool>(&cast); }
  const IterableValue* as_iterable() const { return std::get_if<IterableValue>(&cast); }
  const StoredIndexable* as_indexable() const { return std::get_if<StoredIndexable>(&cast); }

  /// Value equality: hashes first, then by kind (numeric kinds compare across
  /// Int/Float/Bool on a hash collision; Iterable, Ind and Unknown by identity).
  friend bool operator==(const PyValue& a, const PyValue& b);

  /// A new reference for Python: scalars as new built-in objects, everything
  /// else as the stored object. Needs the GIL.
  PyObject* to_python() const;

  /// One-line structural debug text, e.g.
  /// `PyValue { obj: Some(Py(0x7f...)), primitave: Int(5), hash: 123 }`.
  std::string debug_text() const;
};

/// Hash functor for maps keyed by PyValue: the stored hash.
struct PyValueHash {
  size_t operator()(const PyValue& v) const { return v.hash; }
};

// Hash of each scalar kind, as stored in PyValue::hash.
uint64_t hash_int(int64_t v);
uint64_t hash_float(double v);
uint64_t hash_str(std::string_view v);
uint64_t hash_bool(bool v);

// Debug-text pieces, shared with the text form of query expressions.
std::string debug_float(double v);
std::string debug_str(std::string_view utf8);
std::string debug_py_ref(const void* address);
std::string debug_cast(const CastValue& v);
/// Defined with the native Indexable record.
std::string debug_stored_indexable(const StoredIndexable& v);

}  // namespace qm
