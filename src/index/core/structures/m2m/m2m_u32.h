#pragma once
// M2MU32: a many-to-many relation between owner ids and child ids.
//
// Two records are kept in step:
//  - the nibble halves: `forward` level k, bitmap n holds the children of every
//    owner whose nibble k is n; `backward` level k, bitmap n holds the owners of
//    every child whose nibble k is n. A nibble look-up intersects the eight
//    bitmaps an id selects and may answer a superset (ids that match a partner
//    digit by digit).
//  - an exact record of the pairs (owner -> children, child -> owners). An
//    owner mostly has one child per relation (one value per attribute), so
//    an owner with one child keeps it in an id table (an array indexed by id
//    while the owners are dense: 4 bytes an owner), one with more a bag.
//
// Removal is exact: remove_pair clears only the nibble bits that no remaining
// pair needs, so the halves always equal what add_pair would build from the
// remaining pairs alone.
//
// The plain look-ups (owners_of, children_of, owners_of_ids, children_of_ids,
// has_child, owner_count) answer from the exact record: they never return a
// partner that was not paired, and are cheaper than the eight-way
// intersections. The nibble look-ups are kept for callers that want them.
//
// Not synchronised: the owning index keeps it behind its relation lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/id_table/id_table.h"
#include "index/core/structures/m2m/id_bag.h"
#include "index/core/structures/m2m/nibble_index_u32.h"
#include "util/fast_hash.h"
#include "util/oom.h"

namespace qm {

class M2MU32 {
 public:
  static constexpr unsigned kLevels = 8;

  M2MU32() = default;

  /// Records (owner, child). Recording a pair twice changes nothing; returns
  /// whether the pair is new. On failure (OutOfMemory) nothing has changed.
  bool add_pair(uint32_t owner, uint32_t child);
  /// Records every pair of `pairs`, as add_pair would one after another;
  /// made[k] tells whether pairs[k] was new. Cheaper for a batch: each
  /// child's record is found, and its nibble evidence written, once for all
  /// its new owners. On failure (OutOfMemory) nothing has changed.
  void add_pairs(std::span<const std::pair<uint32_t, uint32_t>> pairs, std::span<char> made);
  /// Forgets (owner, child), clearing exactly the nibble evidence no other
  /// pair shares. Returns whether the pair was recorded. On failure nothing
  /// has changed.
  bool remove_pair(uint32_t owner, uint32_t child);
  /// Forgets every pair whose owner is not in `kept`: the same relation as
  /// remove_pair on each of them. When most pairs go, the nibble halves are
  /// rebuilt from the pairs that stay instead.
  void retain_owners(const Bitmap& kept);

  bool has_pair(uint32_t owner, uint32_t child) const;
  /// Whether `child` is paired with any owner.
  bool has_child(uint32_t child) const { return owners_.contains(child); }
  /// Number of owners paired with `child`.
  size_t owner_count(uint32_t child) const;
  /// Number of recorded pairs.
  size_t pair_count() const { return pair_count_; }

  /// The owners paired with `child`.
  Bitmap owners_of(uint32_t child) const;
  /// The children paired with `owner`.
  Bitmap children_of(uint32_t owner) const;
  /// The owners paired with any id of `children` (the parents of a set).
  Bitmap owners_of_ids(const Bitmap& children) const;
  /// The children paired with any id of `owners`.
  Bitmap children_of_ids(const Bitmap& owners) const;
  /// Gives back the spare capacity of the nibble bitmaps (their containers
  /// kept as they are: pairs keep coming one at a time) and of the bags.
  /// Changes no answer.
  void shrink_to_fit() noexcept;
  /// Calls f(owner, child) for every pair, in no particular order.
  template <class F>
  void for_each_pair(F&& f) const {
    one_child_.for_each([&](uint32_t owner, uint32_t child) { f(owner, child); });
    for (const auto& [owner, bag] : many_children_) {
      bag.any_of([&, owner = owner](uint32_t child) {
        f(owner, child);
        return false;
      });
    }
  }

  // ------------------------------------------------------------ nibble halves
  const NibbleIndexU32& forward(unsigned level) const { return (nibbles_ ? *nibbles_ : no_nibbles()).forward[level]; }
  const NibbleIndexU32& backward(unsigned level) const { return (nibbles_ ? *nibbles_ : no_nibbles()).backward[level]; }
  /// Every owner that has a child: the union of the `backward` bitmaps.
  Bitmap nibble_all_owners() const;
  /// Every child that has an owner: the union of the `forward` bitmaps.
  Bitmap nibble_all_children() const;
  /// start ∩ the eight `backward` bitmaps selected by child's nibbles: every
  /// owner of `child` in `start`, plus owners that match digit by digit.
  Bitmap nibble_owners_of(uint32_t child, const Bitmap& start) const;
  /// start ∩ the eight `forward` bitmaps selected by owner's nibbles.
  Bitmap nibble_children_of(uint32_t owner, const Bitmap& start) const;

  /// Empty when the invariants hold, else the first violation found: the two
  /// sides of the exact record mirror each other, hold no empty entry, count
  /// pair_count() pairs, and the nibble halves equal those rebuilt from them.
  /// Linear in the size of the relation; meant for tests.
  std::string validate() const;

 private:
  // Covered allocations (util/oom.h): check after inserting.
  using Side = absl::flat_hash_map<uint32_t, IdBag, hash::U32Hash, std::equal_to<uint32_t>,
                                   oom::CoveredAllocator<std::pair<const uint32_t, IdBag>>>;
  using Half = std::array<NibbleIndexU32, kLevels>;
  /// The two halves: 256 bitmaps, allocated with the first pair (most
  /// relations, those of indexes that nest nothing, never hold one).
  struct Halves {
    Half forward;
    Half backward;
  };
  static const Halves& no_nibbles();

  /// Bit k set when some id of `bag` other than `except` shares nibble k with `id`.
  static unsigned shared_nibble_levels(const IdBag* bag, uint32_t id, uint32_t except);
  /// The same over the children of `owner`.
  unsigned shared_child_levels(uint32_t owner, uint32_t id, uint32_t except) const;
  /// Calls f(child) for each child of `owner` until f returns true; returns
  /// whether it did.
  template <class F>
  bool any_child(uint32_t owner, F&& f) const {
    if (const uint32_t only = one_child_.find(owner); only != IdTable::kNone) return f(only);
    const auto it = many_children_.find(owner);
    return it != many_children_.end() && it->second.any_of(f);
  }
  /// Sets the backward evidence of `pairs` (owner, child), writing each
  /// bitmap a 65,536-id block of owners at a time. On failure (OutOfMemory)
  /// the bits set so far stay: the caller takes the pairs out again.
  void add_backward_in_blocks(std::span<const std::pair<uint32_t, uint32_t>> pairs);
  /// Records `child` among the children of `owner`; false when it was there
  /// already. On failure (OutOfMemory) nothing has changed.
  bool add_child(uint32_t owner, uint32_t child);
  /// Forgets `child` among the children of `owner` (present there); an
  /// owner left with one child in a bag keeps the bag. On failure (a bag's
  /// bitmap short of memory) nothing has changed.
  void remove_child(uint32_t owner, uint32_t child);
  /// Every owner with a child.
  std::vector<uint32_t> owners() const;
  /// Sets the sixteen nibble bits of the pair (owner, child); a covered
  /// failure is left for the caller's check.
  void set_evidence(uint32_t owner, uint32_t child);
  /// Clears the nibble bits of the pair that no other pair of `owners` (the
  /// child's) and `children` (the owner's) vouches for; both may hold the
  /// pair itself. A covered failure is left for the caller's check.
  void clear_evidence(uint32_t owner, uint32_t child, const IdBag& owners);
  static Bitmap partners_of_ids(const Side& side, const Bitmap& ids);

  std::unique_ptr<Halves> nibbles_;
  // owner -> children: its only child (any id but IdTable::kNone) here, or
  // its children in a bag below; never both.
  IdTable one_child_;
  Side many_children_;
  Side owners_;  // child -> owners
  size_t pair_count_ = 0;
};

}  // namespace qm
