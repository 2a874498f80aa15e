#pragma once
// The Python class Index: a thin shell around one engine index.

#include <memory>

#include "binding/python.h"
#include "index/core/index.h"

namespace qm {

/// The class (created once per process). Needs the GIL.
PyObject* index_type_object();
/// A new Python Index holding `inner`. Needs the GIL; throws PyErrAlready.
PyObject* new_index_object(std::shared_ptr<IndexAPI> inner);
/// The engine index of a Python Index, or null when `object` is none.
/// Needs the GIL.
std::shared_ptr<IndexAPI> engine_index_of(PyObject* object);
/// Makes sure the process-wide placeholders exist (GIL held).
void ensure_placeholders();

}  // namespace qm
