#include "index/core/stored_item.h"

#include <atomic>
#include <utility>

#include "index/types.h"

namespace qm {

StoredItem StoredItem::placeholder() { return StoredItem(default_py_indexable_arc(), default_indexable_arc()); }

bool StoredItem::is_placeholder() const { return indexable == default_indexable_arc(); }

StoredItem StoredItem::from_py(PyObject* obj) {
  return StoredItem(py::handle_from_borrowed(obj), std::make_shared<const Indexable>(record_of(obj).unowned_copy()));
}

namespace {
std::atomic<uint64_t> join_clock{0};
}

uint64_t join_clock_now() { return join_clock.load(std::memory_order_seq_cst); }

StoredItem place_item(ItemTable& table, uint32_t id, StoredItem item) {
  StoredItem& slot = table[id];
  if (slot.object != nullptr && slot.object == item.object && !slot.is_placeholder()) {
    item.joined = slot.joined;
  } else {
    item.joined = join_clock.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  return std::exchange(slot, std::move(item));
}

void grow_items(ItemTable& table, size_t len) {
  if (table.size() >= len) return;
  const StoredItem fill = StoredItem::placeholder();
  table.resize(len, fill);
}

}  // namespace qm
