#pragma once
// NumericalBitmap: the bit-sliced ordered index of integers and floats.
//
// For each of the 76 bits of an id's NumKey, slice i holds the ids whose key
// has a 0 there (`zero`, Z(i)) and those with a 1 (`one`, O(i)). Every
// recorded id is in exactly one of Z(i), O(i) for every i; ids without a
// numeric value are in neither. Comparisons walk the slices from bit 75 down
// (range_scan.h); equality intersects one bitmap per slice.
//
// The ids whose key is a NaN are also recorded apart (allocated at the first
// NaN): NaN is unordered, and ordered queries take those ids out of what the
// scans find. An attribute that never held a NaN pays one pointer test there.
//
// Beside the slices, every id whose key a double holds exactly is recorded in
// an ordered point table under that double's order word (NumKey::order_word),
// so that equality is one search (find_eq) and a narrow range a walk over the
// keys it holds (find_range). Integers beyond 53 significant bits have no
// word: they are found through the slices, and recorded apart (allocated at
// the first one) so that ranges know when the table alone cannot answer.
// Every write below keeps the three in step.
//
// While it records few ids (at most the small capacity, kSmallCapacity
// unless the constructor says otherwise), the index keeps them as (id, key)
// pairs in a short vector and answers by looking at every pair; the slices
// are built when one more comes (and for a bulk writer or a union with an
// index that has them). An attribute with a handful of numbers thus costs a
// few hundred bytes, not 152 bitmaps. Not thread-safe: the owner locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/buffered_bitmap/buffered_bitmap.h"
#include "index/core/structures/ordered_bitmap/num_key.h"
#include "index/core/structures/ordered_points/ordered_points.h"

namespace qm {

class NumericalBitmap {
 public:
  static constexpr size_t kBits = NumKey::kBits;
  static constexpr size_t kBufferCapacity = 128;
  /// Ids kept as pairs before the slices are built.
  static constexpr size_t kSmallCapacity = 32;
  using Cell = BufferedBitmap<kBufferCapacity>;
  struct Slice {
    Cell zero;
    Cell one;
    Cell& operator[](bool bit) { return bit ? one : zero; }
    const Cell& operator[](bool bit) const { return bit ? one : zero; }
  };

  /// An empty index.
  NumericalBitmap() = default;
  /// An empty index that keeps at most `small_capacity` ids as pairs (0: the
  /// slices from the first write on).
  explicit NumericalBitmap(size_t small_capacity) : small_capacity_(small_capacity) {}
  NumericalBitmap(NumericalBitmap&&) noexcept = default;
  NumericalBitmap& operator=(NumericalBitmap&&) noexcept = default;

  /// Records `id` under `key` directly in the 76 bitmaps (buffers untouched).
  /// On failure (OutOfMemory) nothing has changed. (The undo of this, remove
  /// and replace relies on each record being whole: an id is in all 76
  /// bitmaps of its key or in none.)
  void insert(NumKey key, uint32_t id);
  /// Removes `id` from the 76 bitmaps chosen by `key`; harmless if absent.
  /// On failure nothing has changed.
  void remove(NumKey key, uint32_t id);
  /// Moves `id` from `old_key` to `new_key`, touching only the slices where
  /// the two keys differ. Returns false, changing nothing, unless `id` is
  /// recorded on the `old_key` side of those slices (of slice 0 when the keys
  /// are equal). On failure nothing has changed.
  bool replace(NumKey old_key, NumKey new_key, uint32_t id);
  /// Buffers the pair (id, key) for the next flush_all; invisible until then
  /// (but for the NaN record, made at once). While the index is small the
  /// pair is recorded at once instead. On failure nothing has changed.
  void push(NumKey key, uint32_t id);
  /// Records every buffered pair, a whole column at a time: the pairs are
  /// sorted by id, each block of 65,536 ids is transposed into one bit array
  /// per slice and side, and each array is merged into its bitmap in one
  /// step (Bitmap::or_words); the point table takes the pairs in key order.
  /// About 20 instructions per pair instead of 76 buffered insertions. On
  /// failure the pairs stay buffered, and some are recorded in some of the
  /// bitmaps: every buffered pair counts as recorded (remove takes it out
  /// whole), and a second flush_all completes the record.
  void flush_all();
  /// flush_all, except that the point table may not take the pairs yet: a
  /// bulk load's chunks each bring pairs whose keys fall all over the table,
  /// so they are held back until they are a quarter of the pairs the table
  /// holds, and then go in together, several to a leaf. A flush_all lands
  /// them; until then they are invisible to equality, as pushed pairs are.
  void flush_slices();
  /// Pairs flushed into the slices whose point-table entries are held back.
  size_t held_points() const { return held_points_.size(); }
  /// Room for `count` buffered pairs in all (a bulk writer that knows how
  /// many values may come). On failure nothing has changed.
  void reserve_pending(size_t count) {
    if (pending_.capacity() < count) pending_.reserve(count);
  }
  /// Pairs waiting for flush_all.
  size_t pending_count() const { return pending_.size(); }

  /// Once writing stops for a while (after a bulk load): the slices give back
  /// their spare room, the NaN record is compacted. Changes no answer;
  /// allocates only from what it gives back.
  void compact() noexcept;
  /// Z(i) ∪= other's Z(i), O(i) ∪= other's O(i); other's buffers are not read.
  void union_with(const NumericalBitmap& other);
  /// Every bitmap ∩= mask; the buffered pairs are discarded.
  void retain_in(const Bitmap& mask);

  /// The recorded ids whose key equals `key`. Intersects from bit 75 down:
  /// the sign and exponent bits come first, and the leading significand bits
  /// split the ids far more than the trailing ones, which are zero for most
  /// integers; the set therefore shrinks within the first few steps.
  Bitmap get_eq(NumKey key) const;
  /// The same set (the pushed ids too), from the point index when the key has
  /// an exact word (one probe), else from the slices as get_eq.
  Bitmap find_eq(NumKey key) const;
  /// How many ids find_eq(key) gives, when the point index answers it
  /// (else false).
  bool count_eq(NumKey key, uint64_t& count) const;
  /// The ids recorded under keys from `lo` to `hi` (null: unbounded; an open
  /// end leaves its own key out), none under a NaN, from the ordered points:
  /// true when they answer it, that is when every recorded key has an order
  /// word, both bounds have one, and the range holds at most `limit` ids by
  /// the table's estimate. False, leaving `out` alone, otherwise; the range
  /// is then for the slices to scan.
  bool find_range(const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open, uint64_t limit,
                  Bitmap& out) const;
  /// An upper bound on what find_range would give (counting stops once it
  /// passes `limit`), from the leaves of the ordered points the range spans;
  /// false when they cannot tell (a recorded key without an order word).
  bool estimate_range(const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open, uint64_t limit,
                      uint64_t& count) const;
  /// Ids recorded in the ordered point table.
  uint64_t point_ids() const { return points_.id_count(); }
  /// The same set intersected from bit 0 up; kept as the reference order.
  Bitmap get_eq_ascending(NumKey key) const;

  /// The recorded ids whose key is a NaN (buffered ones included).
  const Bitmap& nan_ids() const { return nan_ids_ ? *nan_ids_ : empty_bitmap(); }
  /// Removes from `ids` every id recorded under a NaN key.
  void remove_nan_ids(Bitmap& ids) const {
    if (nan_ids_ && !nan_ids_->is_empty()) ids.andnot_inplace(*nan_ids_);
  }

  /// The ids of `candidates` recorded here under a key that is not a NaN,
  /// in key order (descending with `descending`), equal keys in ascending id
  /// order; at most `limit` of them. Walks the ordered points from the
  /// chosen end when every key has a word and `limit` is small, for at most
  /// kWalkBase + kWalkPerId * limit pairs; else (or when that walk found too
  /// few candidates) walks the slices from bit 75 down to
  /// find the key of the last id kept, counting over the candidates at each
  /// bit, then orders only the ids before that key: the cost grows with the
  /// ids returned, not with the candidates. Buffers are not read.
  std::vector<uint32_t> ordered(const Bitmap& candidates, bool descending, uint64_t limit) const;
  static constexpr uint64_t kWalkLimit = 4096;
  static constexpr uint64_t kWalkBase = 4096;
  static constexpr uint64_t kWalkPerId = 64;
  /// The ids of `candidates` recorded here under a key that is not a NaN.
  Bitmap ordered_ids(const Bitmap& candidates) const;
  /// The keys of `ids` (ascending, each recorded here), read from the
  /// slices: one intersection per slice.
  std::vector<NumKey> keys_of(const std::vector<uint32_t>& ids) const;

  /// True while the ids are kept as pairs (no slices).
  bool is_small() const { return !slices_; }
  /// True when no id is recorded (buffered ones count as recorded).
  bool is_empty() const;
  /// The range scans' answer while the index is small: adds to `out` the ids
  /// of `candidates` whose key is beyond `key` (above it with `greater`, else
  /// below), or equal to it with `inclusive`. NaN keys take part as their bits
  /// order them, as in the slices.
  void scan_small(NumKey key, bool greater, bool inclusive, Bitmap& out, const Bitmap& candidates) const;

  /// Z(i) when `bit` is 0, O(i) when it is 1 (an empty bitmap before the
  /// slices are built).
  const Bitmap& bitmap(size_t i, bool bit) const { return slices_ ? (*slices_)[i][bit].bitmap() : empty_bitmap(); }
  /// Slice `i`; nullptr before the first write.
  const Slice* slice(size_t i) const { return slices_ ? &(*slices_)[i] : nullptr; }

  /// Empty when the invariants hold, else the first violation found. Buffered
  /// ids count as recorded for the partition check and the NaN record. Costs
  /// two bitmap unions per cell: for tests.
  std::string validate() const;

 private:
  /// flush_all, the points held back when `hold` and still few.
  void flush(bool hold);
  /// Puts the held point pairs into the point table (assignments and
  /// removals call it: nothing but a test when none are held).
  void land_held_points() {
    if (!held_points_.empty()) [[unlikely]] land_held();
  }
  void land_held();
  using Slices = std::array<Slice, kBits>;
  using Pair = std::pair<uint32_t, NumKey>;
  /// The order words of a range's ends, open ends stepped inwards (first >
  /// last: the range is empty); false when the point table cannot answer.
  bool range_words(const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open, uint64_t& first,
                   uint64_t& last) const;
  /// Builds the slices from the pairs (whole or not at all).
  Slices& slices();
  /// The pair (id, key) while small, else small_.end().
  std::vector<Pair>::iterator find_pair(uint32_t id, NumKey key);
  /// The point, NaN and wordless records of a replace: moves `id` from
  /// `old_key` to `new_key` (whose old point the caller may have taken out
  /// already: `old_point_out`); on failure puts them back, calls undo_rest()
  /// (inside the same completion) and rethrows.
  template <class UndoRest>
  void move_point(NumKey old_key, NumKey new_key, uint32_t id, bool old_point_out, UndoRest&& undo_rest);
  /// The NaN and point records of a new `id` under `key`; on failure takes
  /// them back, calls undo_rest() (inside the same completion) and rethrows.
  template <class UndoRest>
  void record_point(NumKey key, uint32_t id, UndoRest&& undo_rest);
  /// insert() once the slices are built.
  void insert_sliced(NumKey key, uint32_t id);
  /// Records a pair while small (whole or not at all); false when full.
  bool insert_small(NumKey key, uint32_t id);
  static const Bitmap& empty_bitmap();
  /// The point index against the slices, for the ids `recorded` there.
  std::string validate_points(const Bitmap& recorded) const;
  /// The ids in the bitmaps of the top slice (buffers not read).
  Bitmap flushed_ids() const;
  void record_nan(uint32_t id);
  void forget_nan(uint32_t id) {
    if (nan_ids_) nan_ids_->remove(id);
  }

  /// Records or forgets `id` under `key` in the ordered points, or among the
  /// ids without a word (whole or nothing).
  void add_point(NumKey key, uint32_t id) {
    uint64_t word = 0;
    if (key.order_word(word)) {
      points_.add(word, id);
    } else {
      if (!wordless_ids_) wordless_ids_ = std::make_unique<Bitmap>();
      wordless_ids_->add(id);
    }
  }
  void remove_point(NumKey key, uint32_t id) {
    uint64_t word = 0;
    if (key.order_word(word)) {
      points_.remove(word, id);
    } else if (wordless_ids_) {
      wordless_ids_->remove(id);
    }
  }
  bool has_wordless_ids() const { return wordless_ids_ && !wordless_ids_->is_empty(); }

  std::unique_ptr<Slices> slices_;
  std::vector<Pair> small_;    // while slices_ is null
  std::vector<Pair> pending_;  // pushed, waiting for flush_all (slices_ built)
  size_t small_capacity_ = kSmallCapacity;
  std::unique_ptr<Bitmap> nan_ids_;       // null until the first NaN
  std::unique_ptr<Bitmap> wordless_ids_;  // null until the first key without a word
  OrderedPoints points_;
  /// (word, id) point pairs held back by flush_slices, in flush order.
  std::vector<std::pair<uint64_t, uint32_t>> held_points_;
};

}  // namespace qm
