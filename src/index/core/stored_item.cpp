#include "index/core/stored_item.h"

#include "index/types.h"

namespace qm {

StoredItem StoredItem::placeholder() { return StoredItem(default_py_indexable_arc(), default_indexable_arc()); }

bool StoredItem::is_placeholder() const { return indexable == default_indexable_arc(); }

StoredItem StoredItem::from_py(PyObject* obj) {
  return StoredItem(py::handle_from_borrowed(obj), std::make_shared<const Indexable>(record_of(obj).unowned_copy()));
}

void grow_items(ItemTable& table, size_t len) {
  if (table.size() >= len) return;
  const StoredItem fill = StoredItem::placeholder();
  table.resize(len, fill);
}

}  // namespace qm
