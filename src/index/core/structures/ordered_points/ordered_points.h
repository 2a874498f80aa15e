#pragma once
// OrderedPoints: the ids recorded under each 64-bit key, kept in key order.
//
// Keys live in leaves of up to kLeafSlots sorted slots (key, ref); a sorted
// vector of fences finds the leaf of a key (leaf i holds keys k with
// fence(i) <= k < fence(i + 1); fence(0) is 0). As in the hash point index, a
// key held by one id keeps that id in `ref`; a key held by more keeps in
// `ref` the index of a HybridSet in a side vector, and its bit in the leaf's
// `multi` flags says so.
//
// A slot costs 12 bytes. A full leaf splits in two, except when the new key
// goes past the end of the last leaf: then a new leaf starts, so keys that
// arrive in ascending order (counters, timestamps) fill their leaves. A leaf
// that falls below a quarter full merges with a neighbour when the two fit
// in three quarters of a leaf.
//
// Equality is two binary searches. A range walks the leaves between its two
// ends: O(log n + keys in range). Each leaf counts the ids under its keys, so
// what a range will produce can be bounded from the leaves it spans before
// any id is read (estimate_ids).
//
// A sorted batch of pairs (add_sorted) goes in without a search per pair: an
// empty table is built leaf by leaf (7/8 full, room for later keys), keys
// past the last one are appended in full leaves, and other batches are
// merged into the leaves they reach, each rewritten once and split evenly
// when it overflows (ordered_points_bulk.cpp).
//
// Failures: add, add_sorted, union_with, remove and shrink_to_fit change
// nothing when an allocation fails (OutOfMemory); retain_in allocates
// nothing. Not synchronised: the owner keeps it behind its own lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"

namespace qm {

class OrderedPoints {
 public:
  static constexpr size_t kLeafSlots = 128;

  OrderedPoints() = default;
  OrderedPoints(OrderedPoints&&) noexcept = default;
  OrderedPoints& operator=(OrderedPoints&&) noexcept = default;

  /// Keys recorded.
  size_t size() const { return size_; }
  /// (key, id) pairs recorded.
  uint64_t id_count() const { return ids_; }
  /// Whether `key` is above every key recorded (true when there is none).
  bool past_last(uint64_t key) const {
    return leaves_.empty() || leaves_.back()->size == 0 || key > leaves_.back()->keys[leaves_.back()->size - 1];
  }
  /// Bytes held: leaves, fences, sets (their bitmaps' containers not counted).
  size_t table_bytes() const;

  /// Records `id` under `key`; no change if it is there. Whole or nothing.
  void add(uint64_t key, uint32_t id);
  /// Records every (key, id) of `pairs`, sorted by key and then id (a pair
  /// may repeat, and may be recorded already): the same content as add()
  /// for each. O(n) into an empty table or past its last key; else merged
  /// leaf by leaf, O(n + leaves) plus a search per leaf reached, or, for a
  /// batch small beside the table, one add() each. Pairs out of that order
  /// are still recorded, one add() each. Whole or nothing.
  void add_sorted(std::span<const std::pair<uint64_t, uint32_t>> pairs);
  /// Records every (key, id) of `pairs`, sorted by key, as add() of each in
  /// turn does, into the same leaves: a run of pairs that falls in one leaf,
  /// under keys new to it and to each other, goes in with one pass over the
  /// leaf instead of a slot opened for each (a bulk load's run of random
  /// keys), as much of it as the leaf has room for; the next pair splits the
  /// full leaf as add() does, and the rest of the run goes on into the
  /// halves. On failure the pairs before the one that failed are recorded,
  /// as with add() one after another.
  void add_in_order(std::span<const std::pair<uint64_t, uint32_t>> pairs);
  /// Forgets `id` under `key`; harmless if absent. Allocates nothing.
  /// Returns whether the pair was recorded.
  bool remove(uint64_t key, uint32_t id);
  bool contains(uint64_t key, uint32_t id) const;
  /// How many ids `key` holds.
  uint64_t count(uint64_t key) const;
  /// The ids under `key`, as a new bitmap.
  Bitmap ids(uint64_t key) const;

  /// The ids under the keys in [lo, hi], as a new bitmap.
  Bitmap range_ids(uint64_t lo, uint64_t hi) const;
  /// An upper bound on the ids under the keys in [lo, hi], counted from the
  /// leaves the range spans; counting stops once it passes `limit`. Costs
  /// one step per leaf counted.
  uint64_t estimate_ids(uint64_t lo, uint64_t hi, uint64_t limit) const;

  /// Calls f(key, id) for every recorded pair in key order, ids of one key
  /// ascending.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& leaf : leaves_) {
      for (size_t s = 0; s < leaf->size; ++s) {
        const uint64_t key = leaf->keys[s];
        if (!leaf->is_multi(s)) {
          f(key, leaf->refs[s]);
        } else {
          each_in_set(sets_[leaf->refs[s]], [&](uint32_t id) { f(key, id); });
        }
      }
    }
  }

  /// Calls f(key, id) for the pairs whose key lies in [lo, hi], in key order
  /// (from `hi` down when `descending`), the ids of one key ascending either
  /// way, for as long as f returns true.
  template <class F>
  void walk(uint64_t lo, uint64_t hi, bool descending, F&& f) const {
    if (leaves_.empty() || lo > hi) return;
    const auto visit = [&](const Leaf& leaf, size_t s) {
      if (!leaf.is_multi(s)) return f(leaf.keys[s], leaf.refs[s]);
      const HybridSet& set = sets_[leaf.refs[s]];
      if (const CenteredArray* small = set.small()) {
        for (uint32_t id : small->as_slice())
          if (!f(leaf.keys[s], id)) return false;
      } else if (const Bitmap* large = set.large()) {
        // Stops inside the set: a key may hold most of the ids.
        for (uint32_t id : *large)
          if (!f(leaf.keys[s], id)) return false;
      }
      return true;
    };
    if (!descending) {
      for (size_t li = locate(lo), s = leaves_[li]->lower(lo); li < leaves_.size(); ++li, s = 0) {
        const Leaf& leaf = *leaves_[li];
        for (; s < leaf.size; ++s) {
          if (leaf.keys[s] > hi || !visit(leaf, s)) return;
        }
      }
      return;
    }
    const size_t top = locate(hi);
    for (size_t li = top + 1; li-- > 0;) {
      const Leaf& leaf = *leaves_[li];
      const size_t end = li == top ? leaf.upper(hi) : leaf.size;
      for (size_t s = end; s-- > 0;) {
        if (leaf.keys[s] < lo || !visit(leaf, s)) return;
      }
    }
  }

  /// Keeps only the ids of `mask`; keys left without an id are erased,
  /// emptied leaves dropped and sparse ones packed (when memory allows).
  void retain_in(const Bitmap& mask);
  /// Adds every (key, id) of `other` whose id passes `keep(id)`. Whole or
  /// nothing.
  template <class Keep>
  void union_with(const OrderedPoints& other, Keep&& keep) {
    if (&other == this) return;
    // for_each gives the pairs in the order add_sorted takes.
    std::vector<std::pair<uint64_t, uint32_t>> kept;
    kept.reserve(other.id_count());
    other.for_each([&](uint64_t key, uint32_t id) {
      if (keep(id)) kept.emplace_back(key, id);
    });
    add_sorted(kept);
  }
  void union_with(const OrderedPoints& other) {
    union_with(other, [](uint32_t) { return true; });
  }

  /// Gives back the room of leaves less than half full on average by
  /// packing them; everything when nothing is recorded. Changes nothing when
  /// memory is short.
  void shrink_to_fit();

  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const;

 private:
  struct Leaf {
    uint32_t size = 0;
    uint64_t ids = 0;                          // ids under this leaf's keys
    uint64_t multi[kLeafSlots / 64] = {};      // bit s: slot s refers to a set
    uint64_t keys[kLeafSlots];
    uint32_t refs[kLeafSlots];

    bool is_multi(size_t s) const { return (multi[s / 64] >> (s % 64)) & 1; }
    void set_multi(size_t s, bool on) {
      const uint64_t bit = uint64_t{1} << (s % 64);
      multi[s / 64] = on ? multi[s / 64] | bit : multi[s / 64] & ~bit;
    }
    /// The first slot whose key is not below `key`.
    size_t lower(uint64_t key) const;
    /// The first slot whose key is above `key`.
    size_t upper(uint64_t key) const;
    /// Copies slot `from` into slot `to` of `dst` (flag included).
    void copy_slot(size_t from, Leaf& dst, size_t to) const {
      dst.keys[to] = keys[from];
      dst.refs[to] = refs[from];
      dst.set_multi(to, is_multi(from));
    }
    /// Opens slot `s` (slots from `s` on move up one); requires room.
    void open(size_t s);
    /// Closes slot `s` (slots after it move down one).
    void close(size_t s);
    /// Merges `pairs` (sorted, keys distinct and absent here, at most the
    /// room left) into the slots, each new key holding its one id.
    void merge_in(std::span<const std::pair<uint64_t, uint32_t>> pairs);
  };

  template <class F>
  static void each_in_set(const HybridSet& set, F&& f) {
    if (const CenteredArray* small = set.small()) {
      for (uint32_t id : small->as_slice()) f(id);
    } else if (const Bitmap* large = set.large()) {
      for (uint32_t id : *large) f(id);
    }
  }

  /// The leaf whose keys' range holds `key`; requires a leaf.
  size_t locate(uint64_t key) const;
  uint64_t ids_of_slot(const Leaf& leaf, size_t s) const {
    return leaf.is_multi(s) ? sets_[leaf.refs[s]].cardinality() : 1;
  }
  /// Adds `id` to the key in slot `s` of leaf `li`. Whole or nothing.
  void add_to(size_t li, size_t s, uint32_t id);
  /// Splits full leaf `li` so that `key` can go in. Whole or nothing.
  void split(size_t li, uint64_t key);
  /// After ids left the set of slot `s`: a set of one id goes back inline,
  /// an empty one is erased with its slot. Allocates nothing.
  void settle(size_t li, size_t s);
  /// Erases slot `s` (its ids already uncounted), then drops or merges the
  /// leaf when it has become sparse. Allocates nothing.
  void erase_slot(size_t li, size_t s);
  /// Merges a sparse leaf `li` with a neighbour, or drops it when empty.
  void tidy_leaf(size_t li);
  /// Removes leaf `li` from the table (keeping fence(0) at 0).
  void drop_leaf(size_t li);
  /// A free set index for `set`. Whole or nothing.
  uint32_t store_set(HybridSet set);
  void free_set(uint32_t ref);
  /// Room for one more leaf in the leaf and fence vectors.
  void reserve_leaf();
  using Pair = std::pair<uint64_t, uint32_t>;
  /// add() for each pair, the new ones taken back on failure.
  void add_each(std::span<const Pair> pairs);
  /// add_sorted() of keys all past the last one (or into an empty table),
  /// new leaves filled with `fill` keys.
  void append_sorted(std::span<const Pair> pairs, size_t fill);
  /// add_sorted() of keys anywhere: each leaf they reach rewritten once.
  void merge_sorted(std::span<const Pair> pairs);
  /// Room in the set vectors for `more` sets beyond the free ones.
  void reserve_sets(size_t more, bool exact);
  /// store_set() into the room reserve_sets() made. Cannot fail.
  uint32_t store_reserved(HybridSet set);
  void release_all();

  std::vector<uint64_t> fences_;
  std::vector<std::unique_ptr<Leaf>> leaves_;
  size_t size_ = 0;
  uint64_t ids_ = 0;
  std::vector<HybridSet> sets_;
  std::vector<uint32_t> free_sets_;
};

}  // namespace qm
