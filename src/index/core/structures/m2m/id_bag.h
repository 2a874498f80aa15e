#pragma once
// IdBag: a set of ids that is usually tiny (one child per owner, a few owners
// per child) but may grow large (one child shared by many owners). Up to
// kSortedFrom ids live inline or in a short vector in no order; from there
// up to kPromoteAt the vector is kept sorted (an owner's ids spread over a
// million objects cost four bytes each there, where a bitmap would give
// each a container of its own, and a load's ascending ids append); beyond
// that the bag moves into a Bitmap for good, so insertion and removal stay
// cheap at any size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "absl/container/inlined_vector.h"
#include "index/core/structures/bitmap/bitmap.h"

namespace qm {

class IdBag {
 public:
  /// Above this many ids the vector is sorted.
  static constexpr size_t kSortedFrom = 16;
  /// Above this many ids the bag is a Bitmap.
  static constexpr size_t kPromoteAt = 512;

  /// False when `id` was present already. On failure (OutOfMemory or
  /// std::bad_alloc) nothing has changed.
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
  /// Gives back the vector's spare room. Only saves memory.
  void shrink_to_fit() noexcept;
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
  bool sorted() const { return small_.size() > kSortedFrom; }
  void promote();

  absl::InlinedVector<uint32_t, 2> small_;
  std::unique_ptr<Bitmap> big_;
};

}  // namespace qm
