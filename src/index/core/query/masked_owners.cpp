#include "index/core/query/masked_owners.h"

#include <algorithm>
#include <utility>

namespace qm {

OwnedElements::OwnedElements(uint32_t owner, CastValue container, std::span<const uint32_t> masked_ids)
    : owner_(owner), count_(static_cast<uint32_t>(masked_ids.size())) {
  if (count_ <= kInline) {
    ids_.inline_ids[0] = ids_.inline_ids[1] = 0;
    std::copy(masked_ids.begin(), masked_ids.end(), ids_.inline_ids);
  } else {
    ids_.heap = new uint32_t[count_];
    std::copy(masked_ids.begin(), masked_ids.end(), ids_.heap);
  }
  container_ = std::move(container);  // after the only allocation
}

// Zeroing the source's count hands over any heap array: the source then counts as inline and will
// not delete it.
OwnedElements::OwnedElements(OwnedElements&& other) noexcept
    : container_(std::move(other.container_)), owner_(other.owner_), count_(std::exchange(other.count_, 0)), ids_(other.ids_) {}

OwnedElements& OwnedElements::operator=(OwnedElements&& other) noexcept {
  if (this != &other) {
    release_ids();
    container_ = std::move(other.container_);
    owner_ = other.owner_;
    count_ = std::exchange(other.count_, 0);
    ids_ = other.ids_;
  }
  return *this;
}

// The count alone tells which union member is live, so it must still be the old one when this
// runs.
void OwnedElements::release_ids() noexcept {
  if (count_ > kInline) delete[] ids_.heap;
  count_ = 0;
}

MaskedOwners::~MaskedOwners() {
  // Each container's box lies wherever its object's value put it: dropping
  // a million of them in turn waits on each, so each box is asked for well
  // ahead (a release is a few nanoseconds once its line is in: eight records
  // ahead left most of each miss to wait for).
  constexpr size_t kAhead = 32;
  const size_t count = records_.size();
  for (size_t k = 0; k < count; ++k) {
    if (k + kAhead < count) records_[k + kAhead].container().prefetch_payload();
    records_[k].release_container();
  }
}

void MaskedOwners::add(OwnedElements elements) {
  const uint32_t owner = elements.owner();
  // Room everywhere first: the entries below then cannot fail.
  records_.reserve_one();
  slot_of_.prepare(std::span<const uint32_t>(&owner, 1));
  owner_of_.prepare(elements.masked_ids());
  for (uint32_t masked_id : elements.masked_ids()) owner_of_.set(masked_id, owner);
  slot_of_.set(owner, static_cast<uint32_t>(records_.size()));
  records_.push_back(std::move(elements));
}

std::optional<OwnedElements> MaskedOwners::take(uint32_t owner) noexcept {
  const uint32_t slot = slot_of_.find(owner);
  if (slot == IdTable::kNone) return std::nullopt;
  std::optional<OwnedElements> taken(std::move(records_[slot]));
  for (uint32_t masked_id : taken->masked_ids()) owner_of_.erase(masked_id);
  slot_of_.erase(owner);
  // The last record fills the gap, so removal shifts nothing but does not keep order. With owners
  // 7, 8, 9 in slots 0 to 2, taking 7 moves 9 to slot 0 and repoints its entry.
  if (slot + 1 != records_.size()) {
    records_[slot] = std::move(records_.back());
    slot_of_.set(records_[slot].owner(), slot);  // present: allocates nothing
  }
  records_.pop_back();
  return taken;
}

void MaskedOwners::retain_owners(const Bitmap& kept, std::vector<uint32_t>& dropped) {
  size_t more = 0;
  records_.for_each([&](const OwnedElements& record) {
    if (!kept.contains(record.owner())) more += record.size();
  });
  dropped.reserve(dropped.size() + more);  // on failure nothing has changed
  for (size_t slot = 0; slot < records_.size();) {
    if (kept.contains(records_[slot].owner())) {
      ++slot;
      continue;
    }
    // The last record moves into this slot: look at it next.
    std::optional<OwnedElements> taken = take(records_[slot].owner());
    const std::span<const uint32_t> ids = taken->masked_ids();
    dropped.insert(dropped.end(), ids.begin(), ids.end());
  }
}

void MaskedOwners::compact() noexcept {
  records_.compact();
  slot_of_.compact();
  owner_of_.compact();
}

std::string MaskedOwners::validate() const {
  if (std::string problem = slot_of_.validate(); !problem.empty()) return "owner table: " + problem;
  if (std::string problem = owner_of_.validate(); !problem.empty()) return "element table: " + problem;
  if (slot_of_.size() != records_.size()) return "owner table and records differ in size";
  size_t elements = 0;
  for (size_t slot = 0; slot < records_.size(); ++slot) {
    const OwnedElements& record = records_[slot];
    if (slot_of_.find(record.owner()) != slot) return "a record is not found under its owner";
    for (uint32_t masked_id : record.masked_ids()) {
      if (owner_of_.find(masked_id) != record.owner()) return "an element's owner differs from its record's";
    }
    elements += record.size();
  }
  // Each recorded element was found above, so a larger table means leftover ids that no record
  // lists.
  if (elements != owner_of_.size()) return "element table and records differ in size";
  return "";
}

}  // namespace qm
