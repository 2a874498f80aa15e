// Interim: the Indexable class is being written; nothing is indexable yet.
#include "index/types.h"
#include "index/value.h"

namespace qm {
PyTypeObject* indexable_type() { return nullptr; }
StoredIndexable StoredIndexable::from_py_ref(PyObject*) { return {}; }
std::string debug_stored_indexable(const StoredIndexable&) { return "StoredIndexable"; }
}  // namespace qm
