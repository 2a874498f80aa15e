#pragma once
// One slot of an index's item table: the Python object and a reference to its
// record (same id, same attribute map and membership list).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "binding/ref.h"
#include "index/core/record.h"
#include "util/fast_hash.h"
#include "util/oom.h"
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
  /// The placeholder as a dense table keeps it in a slot: no handle and no
  /// record (copying or dropping it counts no reference), only the
  /// placeholder object for readers of the raw slots. Only a table's own
  /// slots and what it hands back from them are blank.
  static StoredItem blank();
  /// The placeholder, whole or blank (or an empty item).
  bool is_placeholder() const;
  /// Asks for the lines that dropping this slot writes (its handle's owner,
  /// its record, the Python object).
  void prefetch_release() const {
    __builtin_prefetch(py_object.get(), 1);
    prefetch_record(indexable.get());
    __builtin_prefetch(object, 1);
  }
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

/// Slots a bulk add replaced that held something other than the placeholder,
/// by position in the batch (ascending): what its undo puts back.
using ReplacedItems = std::vector<std::pair<size_t, StoredItem>>;

/// The placeholder as a slot that lives for the process (what an empty slot
/// of a sparse table reads as).
const StoredItem& placeholder_item();

/// An index's item table: a slot for every id below size(), holding the
/// object of that id or the placeholder. Only the slots that hold an object
/// take memory while they are few against size() (a hash map: an index of a
/// few objects with large ids stays small); once at least one slot in
/// kDenseShare holds an object the table is a vector indexed by id, which
/// reads as fast as an array. Not thread-safe: the owner locks.
class ItemTable {
 public:
  /// A sparse table turns dense when its held slots reach size() / kDenseShare.
  static constexpr size_t kDenseShare = 4;
  /// A dense table turns sparse again (compact()) below size() / kSparseShare.
  static constexpr size_t kSparseShare = 16;

  ItemTable() = default;
  ~ItemTable();
  ItemTable(ItemTable&&) noexcept = default;
  ItemTable& operator=(ItemTable&&) noexcept = default;
  void swap(ItemTable& other) noexcept;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Slots that hold an object (not the placeholder).
  size_t held() const { return held_; }
  bool is_dense() const { return dense_mode_; }

  /// The slot of `id` (< size()).
  const StoredItem& operator[](uint32_t id) const {
    if (dense_mode_) return dense_[id].indexable ? dense_[id] : placeholder_item();
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? placeholder_item() : it->second;
  }
  /// The slots as an array indexed by id when the table is dense, else null.
  /// A slot of the placeholder there is blank (StoredItem::blank): its
  /// `object` and `joined` read as the placeholder's, nothing else does.
  const StoredItem* dense_slots() const { return dense_mode_ ? dense_.data() : nullptr; }

  /// Makes the table at least `len` slots long; the new slots hold the
  /// placeholder. On failure nothing has changed.
  void grow(size_t len);
  /// Stores `item` in slot `id` (< size()) and returns what it held (the
  /// placeholder there comes back blank, counting no reference). Storing
  /// into a slot that holds an object, or storing the placeholder, allocates
  /// nothing and cannot fail; otherwise on failure nothing has changed.
  StoredItem exchange(uint32_t id, StoredItem item);
  /// Makes room so that `more` further slots can take an object without
  /// allocating (exchange then cannot fail). On failure nothing has changed.
  void reserve(size_t more);
  /// Turns a dense table whose objects are few sparse again (memory given
  /// back after removals or narrowing). Only saves memory: short of it, the
  /// table stays as it is.
  void compact() noexcept;
  /// Calls `fn(id, item)` for every slot that holds an object, in no order.
  template <class Fn>
  void for_each_held(Fn&& fn) const {
    if (dense_mode_) {
      for (size_t id = 0; id < dense_.size(); ++id)
        if (!dense_[id].is_placeholder()) fn(static_cast<uint32_t>(id), dense_[id]);
    } else {
      for (const auto& [id, item] : sparse_) fn(id, item);
    }
  }
  /// Heap bytes the table takes (its own storage, not the objects).
  size_t heap_bytes() const;
  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const;

 private:
  using Sparse = absl::flat_hash_map<uint32_t, StoredItem, hash::U32Hash, std::equal_to<uint32_t>,
                                     oom::CoveredAllocator<std::pair<const uint32_t, StoredItem>>>;
  void make_dense();
  void make_sparse();

  std::vector<StoredItem> dense_;
  Sparse sparse_;
  size_t size_ = 0;
  size_t held_ = 0;
  bool dense_mode_ = false;
};

using SharedItems = std::shared_ptr<RwLock<ItemTable>>;

/// Grows `table` to at least `len` slots, filling with the placeholder.
void grow_items(ItemTable& table, size_t len);

/// Stores `item` in slot `id` (which the table has) and stamps it with a new
/// join time, unless the slot already holds the same object (then it keeps
/// its stamp: the object did not leave in between). Returns what the slot
/// held (to put back if the caller's work fails). On failure nothing has
/// changed.
StoredItem place_item(ItemTable& table, uint32_t id, StoredItem item);

/// The current join time: every object placed in a slot so far has a stamp
/// at or below it, every object placed later one above it.
uint64_t join_clock_now();

}  // namespace qm
