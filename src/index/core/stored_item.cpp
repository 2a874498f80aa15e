/*
 * Keeps the objects of an index in slots numbered by id, together with the process-wide
 * placeholder that empty slots read as. A table is either a hash map of its filled slots or a
 * vector with a slot for each id, and switches between the two as the filled share changes. The
 * placeholder object must be installed before a table goes dense or an empty slot is read, since
 * both need it. Objects enter through place_item, which stamps them from a shared clock before
 * exchange stores them.
 */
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

StoredItem StoredItem::blank() {
  StoredItem item;
  item.object = placeholder_object();
  return item;
}

// Goes by the record alone: a null one covers blank, default-made and moved-from items, while the
// comparison catches the whole placeholder.
bool StoredItem::is_placeholder() const { return !indexable || indexable == placeholder_record(); }

namespace {
// Holds the last stamp given out. The first object gets 1, which leaves 0 to the placeholder.
std::atomic<uint64_t> join_clock{0};
}

uint64_t join_clock_now() { return join_clock.load(std::memory_order_seq_cst); }

const StoredItem& placeholder_item() {
  static std::atomic<StoredItem*> cell{nullptr};
  return publish_once(cell, [] { return StoredItem::placeholder(); });
}

// ------------------------------------------------------------ ItemTable

ItemTable::~ItemTable() {
  // A million slots' handles, records and objects lie far apart: dropping
  // them in turn waits on each, so each slot's lines are asked for well
  // ahead (at eight slots ahead most of each miss was still waited for).
  constexpr size_t kAhead = 32;
  // Each slot is moved into a local so that its references drop within its own turn, while the
  // prefetched lines are still near. Blank slots have no record to ask for.
  for (size_t id = 0; id < dense_.size(); ++id) {
    if (id + kAhead < dense_.size() && dense_[id + kAhead].indexable) dense_[id + kAhead].prefetch_release();
    StoredItem dropped = std::move(dense_[id]);
  }
}

void ItemTable::swap(ItemTable& other) noexcept {
  dense_.swap(other.dense_);
  sparse_.swap(other.sparse_);
  std::swap(size_, other.size_);
  std::swap(held_, other.held_);
  std::swap(dense_mode_, other.dense_mode_);
}

// Both allocations come before the first move, so a failure leaves the sparse table whole.
void ItemTable::make_dense() {
  std::vector<StoredItem> slots;
  slots.reserve(size_);
  // Blank slots: a million of them count no reference to the placeholder.
  slots.resize(size_, StoredItem::blank());
  // Nothing below allocates.
  for (auto& [id, item] : sparse_) slots[id] = std::move(item);
  Sparse().swap(sparse_);
  dense_.swap(slots);
  dense_mode_ = true;
}

void ItemTable::make_sparse() {
  Sparse held;
  held.reserve(held_);
  oom::check();
  // Nothing below allocates (the map has room for every held slot).
  for (size_t id = 0; id < dense_.size(); ++id) {
    // Tested before the move, because a moved-from slot has a null record and would read as the
    // placeholder.
    if (!dense_[id].is_placeholder()) held.try_emplace(static_cast<uint32_t>(id), std::move(dense_[id]));
  }
  std::vector<StoredItem>().swap(dense_);
  sparse_.swap(held);
  dense_mode_ = false;
}

// With 10 objects held, a dense table grown to 160 slots stays dense (10 * 16 is not below 160);
// grown to 161 it turns sparse, and then only the size changes.
void ItemTable::grow(size_t len) {
  if (len <= size_) return;
  // A dense table that would hold few objects against its new length (an
  // object with a far larger id came) turns sparse rather than grow.
  if (dense_mode_ && held_ * kSparseShare < len) make_sparse();
  if (dense_mode_) dense_.resize(len, StoredItem::blank());
  size_ = len;
}

StoredItem ItemTable::exchange(uint32_t id, StoredItem item) {
  // Decided before `item` is moved from, as the counting below still needs it.
  const bool fills = !item.is_placeholder();
  if (dense_mode_) {
    // The placeholder is stored blank (the item given goes here, its
    // references with it).
    StoredItem old = std::exchange(dense_[id], fills ? std::move(item) : StoredItem::blank());
    const bool filled = !old.is_placeholder();
    if (filled && !fills) --held_;
    if (!filled && fills) ++held_;
    return old;
  }
  const auto it = sparse_.find(id);
  if (it != sparse_.end()) {
    if (fills) return std::exchange(it->second, std::move(item));
    StoredItem old = std::move(it->second);
    sparse_.erase(it);
    --held_;
    return old;
  }
  if (!fills) return placeholder_item();
  // Counts the incoming object too: with 100 slots and 24 held, 25 * 4 reaches 100 and the table
  // turns dense. The repeated call then takes the dense branch, so it recurses only once.
  if ((held_ + 1) * kDenseShare >= size_) {
    make_dense();
    return exchange(id, std::move(item));
  }
  oom::try_emplace_or_fail(sparse_, id, std::move(item));
  ++held_;
  return placeholder_item();
}

void ItemTable::reserve(size_t more) {
  if (dense_mode_) return;
  // Staying sparse here also means that none of the next `more` fills reaches exchange's dense
  // threshold: with 100 slots, 10 held and 14 more, the last fill tests 24 * 4 = 96.
  if ((held_ + more) * kDenseShare >= size_) {
    make_dense();
    return;
  }
  sparse_.reserve(held_ + more);
  oom::check();
}

void ItemTable::compact() noexcept {
  if (!dense_mode_ || held_ * kSparseShare >= size_) return;
  try {
    make_sparse();
  } catch (const OutOfMemory&) {
    // Only memory would have been saved.
  }
}

size_t ItemTable::heap_bytes() const {
  if (dense_mode_) return dense_.capacity() * sizeof(StoredItem);
  // The extra byte is the control byte flat_hash_map keeps for each slot.
  return sparse_.capacity() * (sizeof(Sparse::value_type) + 1);
}

std::string ItemTable::validate() const {
  size_t filled = 0;
  if (dense_mode_) {
    if (!sparse_.empty()) return "a dense table holds sparse slots";
    if (dense_.size() != size_) return "dense slots " + std::to_string(dense_.size()) + ", size " + std::to_string(size_);
    for (const StoredItem& item : dense_) {
      if (item.is_placeholder() && (item.indexable || item.object != placeholder_object()))
        return "a dense slot holds the placeholder other than blank";
      filled += item.is_placeholder() ? 0 : 1;
    }
  } else {
    if (!dense_.empty()) return "a sparse table holds dense slots";
    for (const auto& [id, item] : sparse_) {
      if (id >= size_) return "slot " + std::to_string(id) + " beyond size " + std::to_string(size_);
      if (item.is_placeholder()) return "sparse slot " + std::to_string(id) + " holds the placeholder";
      ++filled;
    }
  }
  if (filled != held_) return "held " + std::to_string(held_) + ", slots holding an object " + std::to_string(filled);
  return {};
}

// The old slot is read before exchange, which may rebuild the storage the reference points into. A
// placeholder's stamp is not kept, since exchange stores it blank or erases the slot.
StoredItem place_item(ItemTable& table, uint32_t id, StoredItem item) {
  const StoredItem& slot = table[id];
  if (slot.object != nullptr && slot.object == item.object && !slot.is_placeholder()) {
    item.joined = slot.joined;
  } else {
    // fetch_add returns the value before the addition, so adding 1 gives the clock's new value, a
    // stamp no other call gets.
    item.joined = join_clock.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  return table.exchange(id, std::move(item));
}

void grow_items(ItemTable& table, size_t len) { table.grow(len); }

}  // namespace qm
