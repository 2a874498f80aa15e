#pragma once
// Bitmap: the one owner of a CRoaring 32-bit bitmap. Every id set in the
// engine is a Bitmap; nothing else calls CRoaring directly.
//
// The roaring_bitmap_t is embedded (no extra indirection). Moving leaves the
// source empty and valid.
//
// Running out of memory (util/oom.h) throws OutOfMemory. A failed CRoaring
// allocation is covered by the emergency reserve, so the CRoaring call itself
// always completes and the failure is reported right after it:
//  - add and remove (single ids) undo the call first: on failure the bitmap
//    is as it was. (CRoaring allocates in an add only when the id was absent,
//    and in a removal only when it was present: a failed add is undone by
//    removing the id, a failed removal by adding it back.)
//  - operations that build a new bitmap (copies, and_/or_/andnot/or_many,
//    from_ids, from_range) throw without touching their operands;
//  - add_many, overwrite, assignment and the in-place set operations leave
//    the bitmap valid, holding the full result of the call; a caller that
//    keeps it must undo the call itself, or abandon the bitmap.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "roaring.h"
#include "util/oom.h"

namespace qm {

class Bitmap {
 public:
  Bitmap() noexcept { roaring_bitmap_init_with_capacity(&r_, 0); }
  explicit Bitmap(uint32_t capacity);
  Bitmap(std::initializer_list<uint32_t> ids) : Bitmap() {
    roaring_bitmap_add_many(&r_, ids.size(), ids.begin());
    check();
  }
  static Bitmap from_ids(std::span<const uint32_t> ids) {
    Bitmap b;
    b.add_many(ids);
    return b;
  }
  /// Every id in [lo, hi).
  static Bitmap from_range(uint64_t lo, uint64_t hi);

  Bitmap(const Bitmap& other) : Bitmap() { overwrite(other); }
  Bitmap& operator=(const Bitmap& other) {
    if (this != &other) overwrite(other);
    return *this;
  }
  Bitmap(Bitmap&& other) noexcept : r_(other.r_) { roaring_bitmap_init_with_capacity(&other.r_, 0); }
  Bitmap& operator=(Bitmap&& other) noexcept;
  ~Bitmap() { roaring_bitmap_clear(&r_); }

  // ------------------------------------------------------------ single ids
  /// Adds `id`. Unchanged on failure.
  void add(uint32_t id) {
    roaring_bitmap_add(&r_, id);
    if (oom::covered_failure()) [[unlikely]] undo_add(id, true);
  }
  /// add(), telling whether `id` was absent before.
  bool add_checked(uint32_t id) {
    const bool added = roaring_bitmap_add_checked(&r_, id);
    if (oom::covered_failure()) [[unlikely]] undo_add(id, added);
    return added;
  }
  /// add() and remove() without the report: a covered failure stays
  /// recorded for the caller, which writes a batch and then checks once
  /// (oom::covered_failure) and undoes the batch (add_unreported allocates
  /// only when `id` was absent, remove_unreported only when it was present).
  void add_unreported(uint32_t id) { roaring_bitmap_add(&r_, id); }
  void remove_unreported(uint32_t id) { roaring_bitmap_remove(&r_, id); }
  bool add_checked_unreported(uint32_t id) { return roaring_bitmap_add_checked(&r_, id); }
  bool remove_checked_unreported(uint32_t id) { return roaring_bitmap_remove_checked(&r_, id); }
  /// Where the last add_bulk_unreported wrote: a run of ids of one 65,536-id
  /// block then finds its container without a search. Start it zeroed, keep
  /// one per bitmap, and start it again after any other change to the bitmap.
  using BulkContext = roaring_bulk_context_t;
  /// add_unreported through `context`.
  void add_bulk_unreported(BulkContext& context, uint32_t id) { roaring_bitmap_add_bulk(&r_, &context, id); }
  /// Ids that ascend from the last block held on (a bulk load's fresh ids)
  /// are copied into their containers a block's run at a time, each
  /// container grown once for its run; the rest go in one by one.
  void add_many(std::span<const uint32_t> ids);
  /// Adds the ids of one 65,536-id block given as a bit array: bit b of
  /// words[w] stands for id (high << 16) | (w * 64 + b); `words` holds
  /// kBlockWords words. The block is built whole (as an array or a bitset,
  /// whichever CRoaring would choose) and merged in one step, which costs a
  /// copy of the block instead of one insertion per id. On failure the bitmap
  /// holds the full result, as add_many.
  static constexpr size_t kBlockWords = 1024;
  void or_words(uint16_t high, const uint64_t* words);
  /// Removes `id`. Unchanged on failure.
  void remove(uint32_t id) {
    roaring_bitmap_remove(&r_, id);
    if (oom::covered_failure()) [[unlikely]] undo_remove(id, true);
  }
  /// remove(), telling whether `id` was present before.
  bool remove_checked(uint32_t id) {
    const bool removed = roaring_bitmap_remove_checked(&r_, id);
    if (oom::covered_failure()) [[unlikely]] undo_remove(id, removed);
    return removed;
  }
  bool contains(uint32_t id) const { return roaring_bitmap_contains(&r_, id); }

  // ------------------------------------------------------------ whole set
  bool is_empty() const { return roaring_bitmap_is_empty(&r_); }
  uint64_t cardinality() const { return roaring_bitmap_get_cardinality(&r_); }
  /// Largest id; 0 for an empty bitmap.
  uint32_t maximum() const { return roaring_bitmap_maximum(&r_); }
  /// Smallest id; UINT32_MAX for an empty bitmap.
  uint32_t minimum() const { return roaring_bitmap_minimum(&r_); }
  void clear() {
    roaring_bitmap_clear(&r_);
    roaring_bitmap_init_with_capacity(&r_, 0);
  }
  /// Makes this a copy of `src` (reusing this bitmap's storage where it can).
  void overwrite(const Bitmap& src);
  void run_optimize() {
    roaring_bitmap_run_optimize(&r_);
    check();
  }
  /// Run-length containers where they are smaller, and no spare capacity:
  /// for a bitmap that stops growing. Only saves memory: short of memory it
  /// may save less, and reports nothing.
  void compact() noexcept {
    roaring_bitmap_run_optimize(&r_);
    roaring_bitmap_shrink_to_fit(&r_);
    (void)oom::covered_failure();
  }
  /// No spare capacity, the containers kept as they are: for a bitmap that
  /// stops growing but is still written one id at a time, where run-length
  /// containers would make every write dearer. Reports nothing.
  void shrink_to_fit() noexcept {
    roaring_bitmap_shrink_to_fit(&r_);
    (void)oom::covered_failure();
  }
  size_t size_in_bytes() const { return roaring_bitmap_size_in_bytes(&r_); }
  /// Empty when CRoaring's internal invariants hold, else the reason they do not.
  std::string validate() const;

  // ------------------------------------------------------------ set algebra
  /// this &= other. It is allowed for other to be this.
  void and_inplace(const Bitmap& other) {
    roaring_bitmap_and_inplace(&r_, &other.r_);
    check();
  }
  void or_inplace(const Bitmap& other) {
    roaring_bitmap_or_inplace(&r_, &other.r_);
    check();
  }
  void andnot_inplace(const Bitmap& other) {
    roaring_bitmap_andnot_inplace(&r_, &other.r_);
    check();
  }
  void xor_inplace(const Bitmap& other) {
    roaring_bitmap_xor_inplace(&r_, &other.r_);
    check();
  }
  static Bitmap and_(const Bitmap& a, const Bitmap& b);
  static Bitmap or_(const Bitmap& a, const Bitmap& b);
  static Bitmap andnot(const Bitmap& a, const Bitmap& b);
  /// Union of many bitmaps at once.
  static Bitmap or_many(std::span<const Bitmap* const> bitmaps);
  uint64_t and_cardinality(const Bitmap& other) const {
    return roaring_bitmap_and_cardinality(&r_, &other.r_);
  }
  bool intersects(const Bitmap& other) const { return roaring_bitmap_intersect(&r_, &other.r_); }
  bool is_subset_of(const Bitmap& other) const { return roaring_bitmap_is_subset(&r_, &other.r_); }

  Bitmap& operator&=(const Bitmap& o) { and_inplace(o); return *this; }
  Bitmap& operator|=(const Bitmap& o) { or_inplace(o); return *this; }
  Bitmap& operator-=(const Bitmap& o) { andnot_inplace(o); return *this; }
  friend Bitmap operator&(const Bitmap& a, const Bitmap& b) { return and_(a, b); }
  friend Bitmap operator|(const Bitmap& a, const Bitmap& b) { return or_(a, b); }
  friend Bitmap operator-(const Bitmap& a, const Bitmap& b) { return andnot(a, b); }
  friend bool operator==(const Bitmap& a, const Bitmap& b) { return roaring_bitmap_equals(&a.r_, &b.r_); }

  // ------------------------------------------------------------ iteration
  /// Ascending iteration.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = uint32_t;
    Iterator() { it_.has_value = false; }
    explicit Iterator(const roaring_bitmap_t* r) { roaring_iterator_init(r, &it_); }
    uint32_t operator*() const { return it_.current_value; }
    Iterator& operator++() {
      roaring_uint32_iterator_advance(&it_);
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const Iterator& o) const {
      return it_.has_value == o.it_.has_value && (!it_.has_value || it_.current_value == o.it_.current_value);
    }
    /// Skips to the first id >= `id`.
    void move_equalorlarger(uint32_t id) { roaring_uint32_iterator_move_equalorlarger(&it_, id); }

   private:
    roaring_uint32_iterator_t it_;
  };
  Iterator begin() const { return Iterator(&r_); }
  Iterator end() const { return Iterator(); }
  /// Calls f(id) for every id in ascending order.
  template <class F>
  void for_each(F&& f) const {
    roaring_iterate(
        &r_,
        [](uint32_t v, void* p) {
          (*static_cast<F*>(p))(v);
          return true;
        },
        &f);
  }
  /// Calls f(id) for every id in descending order.
  template <class F>
  void for_each_descending(F&& f) const {
    roaring_uint32_iterator_t it;
    roaring_iterator_init_last(&r_, &it);
    for (; it.has_value; roaring_uint32_iterator_previous(&it)) f(it.current_value);
  }
  std::vector<uint32_t> to_vector() const;
  std::string to_string() const;  // "{1, 2, 3}", for test messages

  const roaring_bitmap_t* raw() const { return &r_; }
  roaring_bitmap_t* raw() { return &r_; }

 private:
  /// Reports a bitmap allocation failure of the call just made.
  static void check() { oom::check(); }
  /// Adds `run` (ascending ids of block `high`) when it goes at the end: in
  /// a block after the last one held, or after the ids of the last block.
  /// False, with nothing changed, when it does not.
  bool append_block_run(uint16_t high, std::span<const uint32_t> run);
  /// or_words when block `high` goes after the last one held, or the last
  /// one is a bitset (`count`: the bits set in `words`). False, with nothing
  /// changed, otherwise.
  bool or_words_at_end(uint16_t high, const uint64_t* words, uint32_t count);
  [[noreturn]] void undo_add(uint32_t id, bool added);
  [[noreturn]] void undo_remove(uint32_t id, bool removed);

  roaring_bitmap_t r_;
};

}  // namespace qm
