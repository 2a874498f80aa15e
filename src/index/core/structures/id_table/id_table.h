#pragma once
// IdTable: a map from 32-bit ids to 32-bit values, sized to its content.
// While its ids are few against the span from the smallest to the largest it
// is a hash map (about 19 bytes an entry at its usual load); once at least
// one id in kDenseShare of that span is present it is a vector indexed by id
// from the smallest on, 4 bytes a slot, which costs at most 16 bytes an entry
// and reads as fast as an array. (Ids drawn from a pool that other holders
// share, such as container elements' masked ids, start far from 0.)
// Not thread-safe: the owner locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/fast_hash.h"
#include "util/oom.h"

namespace qm {

class IdTable {
 public:
  /// What find() answers for an absent id; no value may be it.
  static constexpr uint32_t kNone = UINT32_MAX;
  /// A sparse table turns dense once its ids reach (largest - smallest + 1) / kDenseShare.
  static constexpr size_t kDenseShare = 4;
  /// A dense table turns sparse again (compact()) below size / kSparseShare.
  static constexpr size_t kSparseShare = 16;

  uint32_t find(uint32_t id) const noexcept {
    if (dense_) {
      const uint32_t slot = id - base_;  // wraps past the end for ids below base_
      return slot < slots_.size() ? slots_[slot] : kNone;
    }
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? kNone : it->second;
  }
  bool contains(uint32_t id) const noexcept { return find(id) != kNone; }
  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool is_dense() const noexcept { return dense_; }

  /// Makes room so that set() of each of `ids` then allocates nothing (and
  /// cannot fail). On failure (OutOfMemory) no entry has changed.
  void prepare(std::span<const uint32_t> ids);
  /// Maps `id` to `value` (not kNone). An id present or prepared allocates
  /// nothing; otherwise, on failure, nothing has changed.
  void set(uint32_t id, uint32_t value);
  /// Removes `id`; false when it was absent. Allocates nothing.
  bool erase(uint32_t id) noexcept;
  /// Gives back spare memory (a dense table with few ids turns sparse).
  /// Only saves memory: short of it, the table stays as it is.
  void compact() noexcept;

  /// Calls fn(id, value) for every entry, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    if (dense_) {
      for (size_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot] != kNone) fn(static_cast<uint32_t>(base_ + slot), slots_[slot]);
      }
      return;
    }
    for (const auto& [id, value] : sparse_) fn(id, value);
  }

  /// Heap bytes the table takes.
  size_t heap_bytes() const noexcept;
  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const;

 private:
  // Covered allocations (util/oom.h): check after inserting or reserving.
  using Sparse = absl::flat_hash_map<uint32_t, uint32_t, hash::U32Hash, std::equal_to<uint32_t>,
                                     oom::CoveredAllocator<std::pair<const uint32_t, uint32_t>>>;

  void make_dense(uint32_t base, size_t length);
  void make_sparse(size_t room);

  Sparse sparse_;
  // Dense: slots_[id - base_] is the value of id, kNone when absent.
  std::vector<uint32_t> slots_;
  uint32_t base_ = 0;
  bool dense_ = false;
  size_t count_ = 0;
  // Sparse: at most the smallest id present and at least the largest (only
  // while some are). Dense: the ids of the array's first and last slots.
  uint32_t low_ = UINT32_MAX;
  uint32_t top_ = 0;
  // Sparse: insertions of new ids the map has room for (since prepare()).
  size_t prepared_ = 0;
};

}  // namespace qm
