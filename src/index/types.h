#pragma once
// Process-wide tables of Python types that drive value classification. Built
// on first use with the GIL held; kept for the life of the process.

#include "absl/container/inlined_vector.h"
#include "binding/python.h"
#include "binding/ref.h"

namespace qm {

struct TypeTables {
  absl::InlinedVector<PyTypeObject*, 2> int_types;    ///< int, numpy.int64
  absl::InlinedVector<PyTypeObject*, 2> float_types;  ///< float, numpy.float64
  absl::InlinedVector<PyTypeObject*, 2> str_types;    ///< str, numpy.str_
  absl::InlinedVector<PyTypeObject*, 2> bool_types;   ///< bool, numpy.bool
};

/// The tables; the first call imports numpy if it is installed. Needs the GIL.
/// Throws PyErrAlready (and publishes nothing) when that import is interrupted
/// (see py::clear_ordinary_error).
const TypeTables& type_tables();

/// The Indexable class (created on first use). Needs the GIL.
PyTypeObject* indexable_type();

/// True when `o` is an Indexable or an instance of a subclass of it.
bool is_indexable(PyObject* o);

}  // namespace qm
