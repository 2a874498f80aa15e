#pragma once
// HybridSet: the ids stored under one exact value. Up to four ids live inline
// in a CenteredArray (Small); beyond that they move to an owned Bitmap (Large).
// Empty is the placeholder a set leaves behind when it is moved out of its slot.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/centered_array/centered_array.h"

namespace qm {

class HybridSet {
 public:
  enum class State : uint8_t { Empty, Small, Large };

  /// Empty.
  HybridSet() = default;
  /// Small, holding only `id`.
  static HybridSet with_id(uint32_t id);
  /// Large, holding the ids of `bitmap`.
  static HybridSet from_bitmap(Bitmap bitmap);

  /// Copies deep-copy a Large set's bitmap. Moving leaves the source Empty.
  HybridSet(const HybridSet&) = default;
  HybridSet& operator=(const HybridSet&) = default;
  HybridSet(HybridSet&& other) noexcept : repr_(std::exchange(other.repr_, std::monostate{})) {}
  HybridSet& operator=(HybridSet&& other) noexcept {
    if (this != &other) repr_ = std::exchange(other.repr_, std::monostate{});
    return *this;
  }
  HybridSet clone() const { return *this; }

  /// Empty becomes Small; a Small set holding three or four ids becomes
  /// Large before `id` is looked for, so adding an id it already holds still
  /// converts it.
  void add(uint32_t id);
  /// Adds `id` unless it is held, telling whether it was added: a Large set
  /// looks once (contains, then add, look twice). An id held changes nothing.
  bool add_checked(uint32_t id);
  /// add() of each of `ids` in turn; a Large set takes them in one bitmap
  /// add_many. On failure the ids before the failing one are added.
  void add_many(std::span<const uint32_t> ids);
  /// Never changes the representation. Panics with "called remove on Empty".
  void remove(uint32_t id);
  /// Panics with "called is_empty on Empty".
  bool is_empty() const;
  /// this = this ∪ other; the representation of the result follows the
  /// union table (two Small sets stay Small when their lengths sum to at
  /// most four, whatever their overlap). `other` is consumed: a Large
  /// `other` lends its bitmap instead of being copied.
  void union_with(HybridSet other);
  /// Keeps only the ids contained in `mask`. Small stays Small and Large
  /// stays Large, even when emptied.
  void retain_in(const Bitmap& mask);
  /// A new bitmap holding the ids (empty for Empty).
  Bitmap to_bitmap() const;

  State state() const { return static_cast<State>(repr_.index()); }
  /// The inline array of a Small set, else nullptr.
  const CenteredArray* small() const { return std::get_if<CenteredArray>(&repr_); }
  /// The bitmap of a Large set, else nullptr.
  const Bitmap* large() const { return std::get_if<Bitmap>(&repr_); }
  bool contains(uint32_t id) const;
  uint64_t cardinality() const;
  /// cardinality(), 0 for Empty; when it is 1, `only` receives that id.
  uint64_t count_and_only(uint32_t& only) const;

  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const;

 private:
  // Alternative order matches State.
  std::variant<std::monostate, CenteredArray, Bitmap> repr_;
};

}  // namespace qm
