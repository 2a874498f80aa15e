#pragma once
// Python classes created once per process from their slot tables.

#include "binding/python.h"

namespace qm::py {

/// The class described by `layout` (name, size, flags, slots): created on the first call and kept for the
/// process in `cell`. With `without_doc` its `__doc__` is None (a class with
/// a text signature and no docstring). Null with the error set when creating
/// it failed (a later call tries again). Needs the GIL.
PyObject* type_once(PyTypeObject*& cell, PyType_Spec& layout, bool without_doc = false);

}  // namespace qm::py
