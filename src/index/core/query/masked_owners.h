#pragma once
// MaskedOwners: the container elements one attribute map holds. A list,
// tuple or set value gives each of its elements a masked id of its own; this
// records, per owner (an object, or the masked id of an element that is a
// container itself), the container as it was inserted and the masked ids its
// elements took, and for each masked id its owner. Removal then finds exactly
// what insertion recorded, whatever the container holds by then.
//
// The records sit in one dense array (an owner's entry is moved into the
// hole its removal leaves), found through id tables that are arrays indexed
// by id while the ids are dense: about 48 bytes for an owner of two elements.
// Not thread-safe: the owning map locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/id_table/id_table.h"
#include "index/core/value.h"
#include "util/segmented_vector.h"

namespace qm {

/// What one owner's container gave its elements: the container value as it
/// was inserted (sharing its box, and so its elements, with the value the
/// owner holds) and the masked id each element took, in element order. Every
/// element is recorded before any is inserted: after a failure mid-way through
/// a bulk insertion some may not be inserted (removing them changes nothing).
class OwnedElements {
 public:
  OwnedElements() noexcept { ids_.inline_ids[0] = ids_.inline_ids[1] = 0; }
  /// One masked id per element of `container`, in element order. Throws
  /// OutOfMemory (nothing made) when the ids need a block of their own.
  OwnedElements(uint32_t owner, CastValue container, std::span<const uint32_t> masked_ids);
  OwnedElements(OwnedElements&& other) noexcept;
  OwnedElements& operator=(OwnedElements&& other) noexcept;
  OwnedElements(const OwnedElements&) = delete;
  OwnedElements& operator=(const OwnedElements&) = delete;
  ~OwnedElements() { release_ids(); }

  uint32_t owner() const noexcept { return owner_; }
  const CastValue& container() const noexcept { return container_; }
  size_t size() const noexcept { return count_; }
  std::span<const uint32_t> masked_ids() const noexcept {
    return {count_ <= kInline ? ids_.inline_ids : ids_.heap, count_};
  }
  uint32_t masked_id(size_t k) const noexcept { return masked_ids()[k]; }
  /// The element recorded under masked_id(k).
  const PyValue& element(size_t k) const { return container_.as_iterable()->elements()[k]; }
  /// Drops the container early (a table being freed); the record is then
  /// only good for destroying.
  void release_container() noexcept { container_ = CastValue(); }

 private:
  static constexpr uint32_t kInline = 2;
  void release_ids() noexcept;

  CastValue container_;
  uint32_t owner_ = 0;
  uint32_t count_ = 0;
  union Ids {
    uint32_t inline_ids[kInline];
    uint32_t* heap;
  } ids_;
};

class MaskedOwners {
 public:
  MaskedOwners() = default;
  MaskedOwners(MaskedOwners&&) noexcept = default;
  MaskedOwners& operator=(MaskedOwners&&) noexcept = default;
  ~MaskedOwners();

  /// The owner of `masked_id`, or IdTable::kNone when it is not an element here.
  uint32_t owner_of(uint32_t masked_id) const noexcept { return owner_of_.find(masked_id); }
  bool is_element(uint32_t id) const noexcept { return owner_of_.contains(id); }
  /// What `owner`'s container recorded, or null.
  const OwnedElements* elements_of(uint32_t owner) const noexcept {
    const uint32_t slot = slot_of_.find(owner);
    return slot == IdTable::kNone ? nullptr : &records_[slot];
  }
  /// Owners with elements recorded.
  size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }
  /// Masked ids recorded.
  size_t element_count() const noexcept { return owner_of_.size(); }

  /// Records `elements` for its owner, which has none recorded. Whole or
  /// not at all: on failure (OutOfMemory) nothing has changed.
  void add(OwnedElements elements);
  /// Takes `owner`'s record out, with the owners of its masked ids; empty
  /// when it has none. Allocates nothing.
  std::optional<OwnedElements> take(uint32_t owner) noexcept;
  /// Takes out every record whose owner `kept` lacks, appending their masked
  /// ids to `dropped`. Whole or not at all: on failure (OutOfMemory, growing
  /// `dropped`) nothing has changed.
  void retain_owners(const Bitmap& kept, std::vector<uint32_t>& dropped);
  /// Gives back spare memory. Only saves memory.
  void compact() noexcept;

  /// Calls fn(owner, elements) for every record, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    records_.for_each([&](const OwnedElements& record) { fn(record.owner(), record); });
  }

  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const;

 private:
  // One per owner: a load of a million containers grows it block by block,
  // never copying what it holds.
  SegmentedVector<OwnedElements> records_;
  IdTable slot_of_;   // owner -> its record's index in records_
  IdTable owner_of_;  // masked id -> owner
};

}  // namespace qm
