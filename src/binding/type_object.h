#pragma once
// Classes made from a type spec once per process.

#include "binding/python.h"

namespace qm::py {

/// The class made from `spec`: created on the first call and kept for the
/// process in `cell`. With `without_doc` its `__doc__` is None (a class with
/// a text signature and no docstring). Null with the error set when creating
/// it failed (a later call tries again). Needs the GIL.
PyObject* type_once(PyTypeObject*& cell, PyType_Spec& spec, bool without_doc = false);

}  // namespace qm::py
