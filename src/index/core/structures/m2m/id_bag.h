#pragma once
// IdBag: a set of ids that is usually tiny (one child per owner, a few owners
// per child) but may grow large (one child shared by many owners). Up to
// kPromoteAt ids live inline in an unsorted vector; beyond that the bag moves
// into a Bitmap for good, so insertion and removal stay cheap at any size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "absl/container/inlined_vector.h"
#include "index/core/structures/bitmap/bitmap.h"

namespace qm {

class IdBag {
 public:
  static constexpr size_t kPromoteAt = 16;

  /// False when `id` was present already.
  bool insert(uint32_t id);
  /// Inserts `ids`, none of which is present (nor repeated). Whole or not
  /// at all: on failure (OutOfMemory) nothing has changed.
  void insert_new(std::span<const uint32_t> ids);
  /// False when `id` was absent.
  bool erase(uint32_t id);
  bool contains(uint32_t id) const;
  size_t size() const { return big_ ? big_->cardinality() : small_.size(); }
  bool empty() const { return size() == 0; }
  /// out ∪= this.
  void add_to(Bitmap& out) const;
  /// Calls f(id) for each id, in no particular order, until f returns true;
  /// returns whether it did.
  template <class F>
  bool any_of(F&& f) const {
    if (big_) {
      for (uint32_t id : *big_) {
        if (f(id)) return true;
      }
      return false;
    }
    for (uint32_t id : small_) {
      if (f(id)) return true;
    }
    return false;
  }

 private:
  absl::InlinedVector<uint32_t, 2> small_;
  std::unique_ptr<Bitmap> big_;
};

}  // namespace qm
