#pragma once
// PointIndex: the ids recorded under each key, found in one probe.
//
// An open-addressing table with linear probing over packed slots (key, ref):
// a key held by one id keeps that id in `ref`; a key held by more keeps in
// `ref` the index of a HybridSet in a side vector, and its bit in `multi_`
// says so. A slot costs sizeof(Key) + 4 bytes; the table grows by half when
// it is 3/4 full and is shrunk after narrowing, so a key held by one id costs
// between 1.33 and 2 slots (16 to 24 bytes for 64-bit keys, 10.7 to 16 for
// 32-bit ones). Removal shifts the following slots back (no tombstones), so
// a probe never walks further than the run of its key's neighbours. Runs
// grow quickly with the load (linear probing): at 7/8 an assignment's removal
// shifted about 40 slots, at 3/4 about a quarter of that.
//
// `kEmpty` marks a free slot: the owner never records that key.
//
// Failures: add, remove and grow change nothing when an allocation fails
// (OutOfMemory). retain_in and union_with leave every slot valid.
// Not synchronised: the owner keeps it behind its own lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "util/fast_hash.h"
#include "util/panic.h"

namespace qm {

template <class Key, Key kEmpty>
class PointIndex {
 public:
#pragma pack(push, 4)
  struct Slot {
    Key key;
    uint32_t ref;
  };
#pragma pack(pop)
  static_assert(sizeof(Slot) == sizeof(Key) + 4);

  PointIndex() = default;
  PointIndex(PointIndex&&) noexcept = default;
  PointIndex& operator=(PointIndex&&) noexcept = default;

  /// Keys recorded.
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  /// Bytes held: slots, flags, sets (their bitmaps' containers not counted).
  size_t table_bytes() const {
    return capacity_ * sizeof(Slot) + flag_words() * 8 + sets_.capacity() * sizeof(HybridSet) +
           free_sets_.capacity() * 4;
  }

  /// Records `id` under `key`; no change if it is there. Whole or nothing.
  void add(Key key, uint32_t id) {
    if ((size_ + 1) * 4 > capacity_ * 3) rehash(capacity_ < 8 ? 8 : capacity_ + capacity_ / 2);
    size_t i = home(key);
    while (slots_[i].key != kEmpty) {
      if (slots_[i].key == key) return add_to(i, id);
      i = next(i);
    }
    slots_[i] = Slot{key, id};
    ++size_;
  }

  /// add of each (key, id) of `entries`, in order, each key's home slot
  /// asked for a few entries ahead (a large table's probes mostly miss the
  /// cache). On failure the entries before the failing one are recorded.
  void add_many(std::span<const std::pair<Key, uint32_t>> entries) {
    constexpr size_t kAhead = 8;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k + kAhead < entries.size() && capacity_ != 0) __builtin_prefetch(&slots_[home(entries[k + kAhead].first)]);
      add(entries[k].first, entries[k].second);
    }
  }

  /// Forgets `id` under `key`; harmless if absent. Whole or nothing.
  void remove(Key key, uint32_t id) {
    const size_t i = find(key);
    if (i == kNone) return;
    if (!is_multi(i)) {
      if (slots_[i].ref == id) erase(i);
      return;
    }
    HybridSet& set = sets_[slots_[i].ref];
    if (!set.contains(id)) return;
    set.remove(id);
    settle(i);
  }

  bool contains(Key key, uint32_t id) const {
    const size_t i = find(key);
    if (i == kNone) return false;
    return is_multi(i) ? sets_[slots_[i].ref].contains(id) : slots_[i].ref == id;
  }
  /// How many ids `key` holds.
  uint64_t count(Key key) const {
    const size_t i = find(key);
    if (i == kNone) return 0;
    return is_multi(i) ? sets_[slots_[i].ref].cardinality() : 1;
  }
  /// The ids under `key`, as a new bitmap.
  Bitmap ids(Key key) const {
    const size_t i = find(key);
    if (i == kNone) return Bitmap();
    if (is_multi(i)) return sets_[slots_[i].ref].to_bitmap();
    Bitmap one;
    one.add(slots_[i].ref);
    return one;
  }

  /// Keeps only the ids of `mask`; keys left without an id are erased and
  /// the table shrinks when it is mostly empty.
  void retain_in(const Bitmap& mask) {
    // Erasing shifts later slots back into the hole, so the slot just
    // erased is looked at again; a slot moved from the front of the table
    // to its end is looked at twice, which keeps it as it is.
    for (size_t i = 0; i < capacity_;) {
      if (slots_[i].key == kEmpty) {
        ++i;
        continue;
      }
      if (!is_multi(i)) {
        if (mask.contains(slots_[i].ref)) {
          ++i;
        } else {
          erase(i);
        }
        continue;
      }
      sets_[slots_[i].ref].retain_in(mask);
      const Key before = slots_[i].key;
      settle(i);
      if (slots_[i].key == before) ++i;
    }
    shrink_to_fit();
  }

  /// Adds every (key, id) of `other`.
  void union_with(const PointIndex& other) {
    union_with(other, [](uint32_t) { return true; });
  }
  /// Adds the (key, id) of `other` whose id passes `keep(id)`.
  template <class Keep>
  void union_with(const PointIndex& other, Keep&& keep) {
    if (&other == this) return;
    other.for_each([&](Key key, uint32_t id) {
      if (keep(id)) add(key, id);
    });
  }

  /// Calls f(key, id) for every recorded pair.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < capacity_; ++i) {
      const Slot& slot = slots_[i];
      if (slot.key == kEmpty) continue;
      if (!is_multi(i)) {
        f(slot.key, slot.ref);
      } else if (const CenteredArray* small = sets_[slot.ref].small()) {
        for (uint32_t id : small->as_slice()) f(slot.key, id);
      } else if (const Bitmap* large = sets_[slot.ref].large()) {
        for (uint32_t id : *large) f(slot.key, id);
      }
    }
  }

  /// Gives back the room of a table at most a quarter full. Changes nothing
  /// when memory is short.
  void shrink_to_fit() {
    if (size_ == 0 && capacity_ != 0) {
      // Every set is free: nothing to move, and releasing allocates nothing.
      slots_.reset();
      multi_.reset();
      capacity_ = 0;
      std::vector<HybridSet>().swap(sets_);
      std::vector<uint32_t>().swap(free_sets_);
      return;
    }
    if (capacity_ <= 8 || size_ * 4 > capacity_) return;
    try {
      rehash(size_ == 0 ? 0 : std::max<size_t>(8, size_ * 10 / 7 + 1));
    } catch (const std::bad_alloc&) {
      // The table as it is answers the same.
    }
  }

  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const {
    size_t used = 0, sets = 0;
    for (size_t i = 0; i < capacity_; ++i) {
      const Slot& slot = slots_[i];
      if (slot.key == kEmpty) {
        if (is_multi(i)) return "free slot flagged as a set";
        continue;
      }
      ++used;
      // Every slot between the key's home and its place is taken.
      for (size_t j = home(slot.key); j != i; j = next(j)) {
        if (slots_[j].key == kEmpty) return "slot " + std::to_string(i) + " unreachable from its home";
      }
      if (find(slot.key) != i) return "key recorded twice";
      if (is_multi(i)) {
        ++sets;
        if (slot.ref >= sets_.size()) return "set reference out of range";
        const HybridSet& set = sets_[slot.ref];
        if (set.state() == HybridSet::State::Empty || set.cardinality() < 2)
          return "set of fewer than two ids";
      }
    }
    if (used != size_) return "size " + std::to_string(size_) + " but " + std::to_string(used) + " slots used";
    if (sets + free_sets_.size() != sets_.size()) return "sets lost";
    if (capacity_ != 0 && size_ * 4 > capacity_ * 3) return "table over its load";
    return {};
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  size_t home(Key key) const {
    uint64_t h = static_cast<uint64_t>(key) * hash::kMul;
    h ^= h >> 29;
    return static_cast<size_t>(((h >> 32) * capacity_) >> 32);
  }
  size_t next(size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }
  size_t flag_words() const { return (capacity_ + 63) / 64; }
  bool is_multi(size_t i) const { return (multi_[i / 64] >> (i % 64)) & 1; }
  void set_multi(size_t i, bool on) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    multi_[i / 64] = on ? multi_[i / 64] | bit : multi_[i / 64] & ~bit;
  }

  size_t find(Key key) const {
    if (capacity_ == 0 || key == kEmpty) return kNone;
    for (size_t i = home(key);; i = next(i)) {
      if (slots_[i].key == key) return i;
      if (slots_[i].key == kEmpty) return kNone;
    }
  }

  // Adds `id` to the key of slot `i`. Whole or nothing.
  void add_to(size_t i, uint32_t id) {
    Slot& slot = slots_[i];
    if (is_multi(i)) return sets_[slot.ref].add(id);
    if (slot.ref == id) return;
    HybridSet set = HybridSet::with_id(slot.ref);
    set.add(id);
    uint32_t where;
    if (!free_sets_.empty()) {
      where = free_sets_.back();
      free_sets_.pop_back();
      sets_[where] = std::move(set);
    } else {
      if (sets_.size() >= uint64_t{UINT32_MAX}) panic("too many shared keys");
      // The free list keeps room for every set, so that freeing one never
      // allocates.
      if (free_sets_.capacity() < sets_.size() + 1) free_sets_.reserve(std::max<size_t>(8, (sets_.size() + 1) * 2));
      where = static_cast<uint32_t>(sets_.size());
      sets_.push_back(std::move(set));
    }
    slot.ref = where;
    set_multi(i, true);
  }

  // After ids left the set of slot `i`: a set of one id goes back inline,
  // an empty one is erased with its slot. Allocates nothing.
  void settle(size_t i) {
    HybridSet& set = sets_[slots_[i].ref];
    uint32_t only = 0;
    const uint64_t left = set.count_and_only(only);
    if (left >= 2) return;
    free_sets_.push_back(slots_[i].ref);  // reserved: cannot fail
    set = HybridSet();
    set_multi(i, false);
    if (left == 1) {
      slots_[i].ref = only;
    } else {
      erase(i);
    }
  }

  // Frees slot `i` (a single id or a freed set) and shifts the run after
  // it back, so that no key is left beyond a free slot from its home.
  void erase(size_t i) {
    --size_;
    for (size_t j = next(i);; j = next(j)) {
      if (slots_[j].key == kEmpty) break;
      const size_t h = home(slots_[j].key);
      // Slot j may fill the hole at i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      set_multi(i, is_multi(j));
      i = j;
    }
    slots_[i].key = kEmpty;
    set_multi(i, false);
  }

  // Moves every slot into a new table of `capacity` slots. Whole or nothing.
  void rehash(size_t capacity) {
    std::unique_ptr<Slot[]> old_slots;
    std::unique_ptr<uint64_t[]> old_multi;
    const size_t old_capacity = capacity_;
    {
      std::unique_ptr<Slot[]> slots(capacity ? new Slot[capacity] : nullptr);
      std::unique_ptr<uint64_t[]> multi(capacity ? new uint64_t[(capacity + 63) / 64]() : nullptr);
      for (size_t k = 0; k < capacity; ++k) slots[k].key = kEmpty;
      old_slots = std::exchange(slots_, std::move(slots));
      old_multi = std::exchange(multi_, std::move(multi));
    }
    capacity_ = capacity;
    for (size_t k = 0; k < old_capacity; ++k) {
      const Slot& slot = old_slots[k];
      if (slot.key == kEmpty) continue;
      size_t i = home(slot.key);
      while (slots_[i].key != kEmpty) i = next(i);
      slots_[i] = slot;
      if ((old_multi[k / 64] >> (k % 64)) & 1) set_multi(i, true);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<uint64_t[]> multi_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  std::vector<HybridSet> sets_;
  std::vector<uint32_t> free_sets_;
};

}  // namespace qm
