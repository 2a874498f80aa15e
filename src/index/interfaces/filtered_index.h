#pragma once
// The Python class FilteredIndex: a query result over an index's live tables.

#include "binding/python.h"
#include "index/core/index.h"

namespace qm {

PyObject* filtered_index_type_object();
/// A new FilteredIndex owning `view`. Needs the GIL; throws PyErrAlready.
PyObject* new_filtered_index(FilteredView view);
/// A Python list of the objects of `ids` (ascending id order). Needs the GIL.
PyObject* collect_list(const RwLock<ItemTable>& items, const Bitmap& ids);

}  // namespace qm
