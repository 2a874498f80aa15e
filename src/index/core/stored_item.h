#pragma once
// One slot of an index's item table: the Python object and a reference to its
// record (same id, same attribute map and membership list).

#include <cstdint>
#include <memory>
#include <vector>

#include "binding/ref.h"
#include "index/core/record.h"
#include "util/sync.h"

namespace qm {

struct StoredItem {
  StoredItem() = default;
  StoredItem(py::PyHandle handle, IndexableRef record)
      : py_object(std::move(handle)), indexable(std::move(record)), object(py_object ? py_object->get() : nullptr) {}

  py::PyHandle py_object;
  IndexableRef indexable;
  /// The object `py_object` holds, kept in the table itself so that building
  /// a result list reads no handle.
  PyObject* object = nullptr;
  /// When the object took this slot (join_clock_now() order); 0 for the
  /// placeholder. A view made before that never shows the object.
  uint64_t joined = 0;

  /// The placeholder that fills slots of ids absent from an index: a
  /// default record and the placeholder object (install_placeholder_object).
  static StoredItem placeholder();
  bool is_placeholder() const;
};

/// Installs the Python object that a slot without an object shows (an
/// Indexable wrapping a default record of its own), unless one is installed
/// already; indexes may be made once it is. Needs the GIL.
void install_placeholder_object(py::PyHandle object);
/// True once install_placeholder_object has run.
bool placeholder_object_installed();
/// The installed placeholder object (borrowed: it lives for the process).
PyObject* placeholder_object();
/// The placeholder's record (created on first use; it consumes an id).
const IndexableRef& placeholder_record();

using ItemTable = std::vector<StoredItem>;
using SharedItems = std::shared_ptr<RwLock<ItemTable>>;

/// Grows `table` to at least `len` slots, filling with the placeholder.
void grow_items(ItemTable& table, size_t len);

/// Stores `item` in slot `id` (which the table has) and stamps it with a new
/// join time, unless the slot already holds the same object (then it keeps
/// its stamp: the object did not leave in between). Returns what the slot
/// held (to put back if the caller's work fails).
StoredItem place_item(ItemTable& table, uint32_t id, StoredItem item);

/// The current join time: every object placed in a slot so far has a stamp
/// at or below it, every object placed later one above it.
uint64_t join_clock_now();

}  // namespace qm
