#pragma once
// One slot of an index's item table: the Python object and an engine-side
// copy of its record (same id, same attribute map and membership list, not
// owning the id).

#include <memory>
#include <vector>

#include "binding/ref.h"
#include "index/indexable.h"
#include "util/sync.h"

namespace qm {

struct StoredItem {
  StoredItem() = default;
  StoredItem(py::PyHandle handle, std::shared_ptr<const Indexable> record)
      : py_object(std::move(handle)), indexable(std::move(record)), object(py_object ? py_object->get() : nullptr) {}

  py::PyHandle py_object;
  std::shared_ptr<const Indexable> indexable;
  /// The object `py_object` holds, kept in the table itself so that building
  /// a result list reads no handle.
  PyObject* object = nullptr;

  /// The placeholder that fills slots of ids absent from an index.
  static StoredItem placeholder();
  bool is_placeholder() const;
  /// The item for a Python Indexable (GIL held).
  static StoredItem from_py(PyObject* obj);
};

using ItemTable = std::vector<StoredItem>;
using SharedItems = std::shared_ptr<RwLock<ItemTable>>;

/// Grows `table` to at least `len` slots, filling with the placeholder.
void grow_items(ItemTable& table, size_t len);

}  // namespace qm
