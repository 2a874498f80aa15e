#include "index/core/stored_item.h"

#include <atomic>
#include <utility>

#include "util/panic.h"
#include "util/publish_once.h"

namespace qm {

namespace {
std::atomic<py::PyHandle*> placeholder_cell{nullptr};
}  // namespace

void install_placeholder_object(py::PyHandle object) {
  publish_once(placeholder_cell, [&] { return std::move(object); });
}

bool placeholder_object_installed() { return placeholder_cell.load(std::memory_order_acquire) != nullptr; }

const IndexableRef& placeholder_record() {
  static std::atomic<IndexableRef*> cell{nullptr};
  return publish_once(cell, [] { return Indexable::make_default(); });
}

namespace {
const py::PyHandle& placeholder_handle() {
  const py::PyHandle* handle = placeholder_cell.load(std::memory_order_acquire);
  if (handle == nullptr) panic("an index was used before the placeholder object was installed");
  return *handle;
}
}  // namespace

PyObject* placeholder_object() { return placeholder_handle()->get(); }

StoredItem StoredItem::placeholder() { return StoredItem(placeholder_handle(), placeholder_record()); }

bool StoredItem::is_placeholder() const { return indexable == placeholder_record(); }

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
