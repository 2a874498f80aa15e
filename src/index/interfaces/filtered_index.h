#pragma once
// The Python class FilteredIndex: a query result over an index's live tables.

#include <vector>

#include "binding/python.h"
#include "index/core/index.h"

namespace qm {

PyObject* filtered_index_type_object();
/// A new FilteredIndex owning `view`, taken from the Python Index `index`
/// (which it keeps alive). Needs the GIL; throws PyErrAlready.
PyObject* new_filtered_index(FilteredView view, PyObject* index);
/// A Python list of `objects`, whose references it takes over (released
/// if the list cannot be made). Needs the GIL; throws PyErrAlready.
PyObject* list_of(std::vector<PyObject*> objects);

}  // namespace qm
