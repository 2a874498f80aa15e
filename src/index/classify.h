#pragma once
// Classification of Python objects into values: what an attribute value, a
// container element or a query operand becomes in the engine (its kind, its
// native form and its hash).

#include "binding/python.h"
#include "index/core/value.h"

namespace qm {

/// Classifies a top-level value (constructor keyword, assignment, query
/// operand). Needs the GIL. Values the model cannot hold raise: an int
/// outside signed 64 bits (OverflowError naming it), a str with lone
/// surrogates (UnicodeEncodeError); throws py::PyErrAlready then. An object
/// whose `__hash__` raises an ordinary exception is kept by identity;
/// KeyboardInterrupt, SystemExit, MemoryError (and any other BaseException
/// that is not an Exception) raised by any method the classification calls,
/// in the value or its elements, propagate.
PyValue classify_value(PyObject* o);

/// Classifies a container element: what cannot be represented becomes
/// Unknown instead of raising, except for the errors that always propagate
/// (see classify_value). Needs the GIL.
PyValue classify_element(PyObject* o);

}  // namespace qm
