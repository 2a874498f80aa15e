#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"

#include "util/bit_transpose.h"
#include "util/oom.h"
#include "util/radix_sort.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <span>

namespace qm {

const Bitmap& NumericalBitmap::empty_bitmap() {
  static const Bitmap empty;
  return empty;
}

NumericalBitmap::Slices& NumericalBitmap::slices() {
  if (slices_) return *slices_;
  auto built = std::make_unique<Slices>();
  for (const auto& [id, key] : small_)
    for (size_t i = 0; i < kBits; ++i) (*built)[i][key.bit(i)].insert_unreported(id);
  oom::check();  // the pairs stay as they were
  slices_ = std::move(built);
  std::vector<Pair>().swap(small_);
  return *slices_;
}

std::vector<NumericalBitmap::Pair>::iterator NumericalBitmap::find_pair(uint32_t id, NumKey key) {
  return std::find_if(small_.begin(), small_.end(), [&](const Pair& p) { return p.first == id && p.second == key; });
}

template <class UndoRest>
void NumericalBitmap::record_point(NumKey key, uint32_t id, UndoRest&& undo_rest) {
  try {
    if (key.is_nan()) [[unlikely]] record_nan(id);
    add_point(key, id);
  } catch (...) {
    {
      oom::Completion undo;
      if (key.is_nan()) forget_nan(id);
      undo_rest();
    }
    throw;
  }
}

bool NumericalBitmap::insert_small(NumKey key, uint32_t id) {
  if (find_pair(id, key) != small_.end()) return true;
  if (small_.size() >= small_capacity_) return false;
  small_.emplace_back(id, key);
  record_point(key, id, [&] { small_.pop_back(); });
  return true;
}

bool NumericalBitmap::is_empty() const {
  if (!slices_) return small_.empty();
  const Slice& top = (*slices_)[kBits - 1];
  return top.zero.bitmap().is_empty() && top.one.bitmap().is_empty() && pending_.empty();
}

void NumericalBitmap::scan_small(NumKey key, bool greater, bool inclusive, Bitmap& out,
                                 const Bitmap& candidates) const {
  for (const auto& [id, k] : small_) {
    if (!candidates.contains(id)) continue;
    if (greater ? key < k : k < key) {
      out.add(id);
    } else if (inclusive && k == key) {
      out.add(id);
    }
  }
}

Bitmap NumericalBitmap::flushed_ids() const {
  if (!slices_) {
    Bitmap ids;
    for (const auto& [id, key] : small_) ids.add(id);
    return ids;
  }
  return Bitmap::or_((*slices_)[kBits - 1].zero.bitmap(), (*slices_)[kBits - 1].one.bitmap());
}

void NumericalBitmap::record_nan(uint32_t id) {
  if (!nan_ids_) nan_ids_ = std::make_unique<Bitmap>();
  nan_ids_->add(id);
}

// A record is whole: `id` is in all 76 bitmaps of its key or in none of
// them. The writes below report a failure once, after all 76 bitmaps (which
// complete on the emergency reserve, util/oom.h), and undo all of them: an
// insertion allocates only for an absent id, so a failure means the record
// was not there before, and a removal only for a present one.

void NumericalBitmap::insert(NumKey key, uint32_t id) {
  if (slices_) return insert_sliced(key, id);
  if (insert_small(key, id)) return;
  // Full: the slices are built, and taken down again (the pairs back) if
  // the id cannot be recorded in them.
  std::vector<Pair> pairs = small_;
  slices();
  try {
    insert_sliced(key, id);
  } catch (...) {
    oom::Completion undo;
    slices_.reset();
    small_ = std::move(pairs);
    throw;
  }
}

void NumericalBitmap::insert_sliced(NumKey key, uint32_t id) {
  Slices& s = *slices_;
  for (size_t i = 0; i < kBits; ++i) s[i][key.bit(i)].insert_unreported(id);
  if (oom::covered_failure()) [[unlikely]] {
    {
      oom::Completion undo;
      for (size_t i = 0; i < kBits; ++i) s[i][key.bit(i)].remove_unreported(id);
    }
    oom::fail();
  }
  record_point(key, id, [&] {
    for (size_t i = 0; i < kBits; ++i) s[i][key.bit(i)].remove_unreported(id);
  });
}

void NumericalBitmap::remove(NumKey key, uint32_t id) {
  land_held_points();
  // A pair still buffered (a failed bulk load being undone) leaves the buffer
  // too; it may also be in some bitmaps already.
  if (!pending_.empty()) [[unlikely]]
    std::erase_if(pending_, [&](const Pair& p) { return p.first == id && p.second == key; });
  if (!slices_) {
    const auto pair = find_pair(id, key);
    if (pair == small_.end()) return;
    remove_point(key, id);  // changes nothing when it fails
    small_.erase(pair);
    if (key.is_nan()) [[unlikely]] forget_nan(id);
    return;
  }
  // The point first: it changes nothing when it fails, and is put back if
  // the slices fail.
  uint64_t word = 0;
  const bool has_word = key.order_word(word);
  const bool had_point = has_word && points_.contains(word, id);
  if (had_point) points_.remove(word, id);
  Slices& s = *slices_;
  for (size_t i = 0; i < kBits; ++i) s[i][key.bit(i)].remove_unreported(id);
  if (oom::covered_failure()) [[unlikely]] {
    {
      oom::Completion undo;
      for (size_t i = 0; i < kBits; ++i) s[i][key.bit(i)].insert_unreported(id);
      if (had_point) points_.add(word, id);
    }
    oom::fail();
  }
  if (key.is_nan()) [[unlikely]] forget_nan(id);
  if (!has_word && wordless_ids_) [[unlikely]] wordless_ids_->remove(id);
}

template <class UndoRest>
void NumericalBitmap::move_point(NumKey old_key, NumKey new_key, uint32_t id, bool old_point_out,
                                 UndoRest&& undo_rest) {
  bool nan_recorded = false, point_removed = old_point_out;
  try {
    if (new_key.is_nan()) [[unlikely]] {
      record_nan(id);
      nan_recorded = !old_key.is_nan();
    }
    if (!point_removed) {
      remove_point(old_key, id);
      point_removed = true;
    }
    add_point(new_key, id);
  } catch (...) {
    {
      oom::Completion undo;
      if (point_removed) add_point(old_key, id);
      if (nan_recorded) forget_nan(id);
      undo_rest();
    }
    throw;
  }
  if (old_key.is_nan() && !new_key.is_nan()) [[unlikely]] forget_nan(id);
}

bool NumericalBitmap::replace(NumKey old_key, NumKey new_key, uint32_t id) {
  land_held_points();
  if (!slices_) {
    const auto pair = find_pair(id, old_key);
    if (pair == small_.end()) return false;
    if (old_key == new_key) return true;
    move_point(old_key, new_key, id, false, [] {});
    pair->second = new_key;
    return true;
  }
  Slices& s = *slices_;
  if (old_key == new_key) return s[0][old_key.bit(0)].bitmap().contains(id);
  const auto move = [&](NumKey from, NumKey to) {
    from.for_each_differing_bit(to, [&](size_t i) {
      const bool side = from.bit(i);
      s[i][side].remove_unreported(id);
      s[i][!side].insert_unreported(id);
    });
  };
  // Only the slices where the keys differ move. A key with an order word
  // is checked in the point table: taking its point out (one search, exact
  // for the pair, and it allocates nothing) tells whether the pair is
  // recorded. Any other key is checked in every slice that moves.
  uint64_t old_word = 0;
  const bool old_point_out = old_key.order_word(old_word);
  if (old_point_out) {
    if (!points_.remove(old_word, id)) return false;
  } else {
    bool recorded = true;
    old_key.for_each_differing_bit(new_key, [&](size_t i) {
      recorded = recorded && s[i][old_key.bit(i)].bitmap().contains(id);
    });
    if (!recorded) return false;
  }
  move(old_key, new_key);
  if (oom::covered_failure()) [[unlikely]] {
    {
      oom::Completion undo;
      move(new_key, old_key);
      if (old_point_out) points_.add(old_word, id);
    }
    oom::fail();
  }
  move_point(old_key, new_key, id, old_point_out, [&] { move(new_key, old_key); });
  return true;
}

void NumericalBitmap::push(NumKey key, uint32_t id) {
  // While small, a pushed id is recorded at once (nobody reads before the flush).
  if (!slices_ && insert_small(key, id)) return;
  slices();
  pending_.emplace_back(id, key);
  // The NaN record at once: it only ever takes ids out of scan results, and
  // nobody scans before the flush.
  if (key.is_nan()) [[unlikely]] {
    try {
      record_nan(id);
    } catch (...) {
      pending_.pop_back();
      throw;
    }
  }
}

namespace {
// A 64-id word of a flush with at least this many pushed ids is transposed
// whole; fewer set their keys' bits one by one.
constexpr size_t kTransposedWord = 12;
}  // namespace

void NumericalBitmap::flush_all() { flush(/*hold=*/false); }

void NumericalBitmap::flush_slices() { flush(/*hold=*/true); }

void NumericalBitmap::land_held() {
  if (oom::Completion::active()) {
    // As below: no room beyond the table's own.
    for (const auto& [word, id] : held_points_) points_.add(word, id);
  } else {
    // By word; equal words keep the ids in flush order (ascending in a load).
    std::vector<std::pair<uint64_t, uint32_t>> scratch;
    radix_sort_by_key(held_points_, scratch);
    points_.add_in_order(held_points_);
  }
  std::vector<std::pair<uint64_t, uint32_t>>().swap(held_points_);
}

void NumericalBitmap::flush(bool hold) {
  if (pending_.empty()) {
    if (!hold) land_held_points();
    return;
  }
  Slices& s = *slices_;
  // By id, so that each 65,536-id block is one run of pairs; a repeated pair
  // is harmless (every step below is a union).
  // A bulk load pushes fresh ids in ascending order: then nothing moves.
  const auto by_id = [](const Pair& a, const Pair& b) { return a.first < b.first; };
  if (!std::is_sorted(pending_.begin(), pending_.end(), by_id)) std::sort(pending_.begin(), pending_.end(), by_id);
  // ones[i]: the block's bit array of slice i's `one` side; present: every
  // pair's id. The `zero` side of slice i is present minus ones[i].
  constexpr size_t kWords = Bitmap::kBlockWords;
  std::vector<uint64_t> arrays((kBits + 2) * kWords);
  uint64_t* const present = arrays.data() + kBits * kWords;
  uint64_t* const zeros = present + kWords;
  for (size_t begin = 0; begin < pending_.size();) {
    const uint32_t block = pending_[begin].first >> 16;
    size_t end = begin;
    std::fill(arrays.begin(), arrays.end(), 0);
    while (end < pending_.size() && (pending_[end].first >> 16) == block) {
      // The pairs of one 64-id word of the block.
      const uint32_t word = pending_[end].first >> 6;
      size_t last = end + 1;
      while (last < pending_.size() && (pending_[last].first >> 6) == word) ++last;
      const size_t w = word & (kWords - 1);
      if (last - end < kTransposedWord) {
        // A few ids: each key's set bits one at a time.
        for (; end < last; ++end) {
          const auto& [id, key] = pending_[end];
          const uint64_t bit = uint64_t{1} << (id & 63);
          present[w] |= bit;
          for (uint64_t low = key.low; low != 0; low &= low - 1)
            arrays[static_cast<size_t>(std::countr_zero(low)) * kWords + w] |= bit;
          for (uint32_t high = key.high; high != 0; high &= high - 1)
            arrays[(64 + static_cast<size_t>(std::countr_zero(high))) * kWords + w] |= bit;
        }
        continue;
      }
      // Many ids: the word's keys as a bit matrix, transposed into one word
      // per slice (a key pushed twice for one id is or-ed, as the union the
      // bitmaps would take).
      uint64_t lows[64] = {};
      uint64_t highs[16] = {};
      uint64_t ids = 0;
      for (; end < last; ++end) {
        const auto& [id, key] = pending_[end];
        const unsigned b = id & 63;
        ids |= uint64_t{1} << b;
        lows[b] |= key.low;
        highs[b & 15] |= uint64_t{key.high} << (16 * (b >> 4));
      }
      transpose64(lows);
      transpose16x4(highs);
      present[w] = ids;
      for (size_t i = 0; i < 64; ++i) arrays[i * kWords + w] = lows[i];
      for (size_t i = 64; i < kBits; ++i) arrays[i * kWords + w] = highs[i - 64];
    }
    for (size_t i = 0; i < kBits; ++i) {
      const uint64_t* ones = arrays.data() + i * kWords;
      for (size_t w = 0; w < kWords; ++w) zeros[w] = present[w] & ~ones[w];
      s[i].one.insert_words(static_cast<uint16_t>(block), ones);
      s[i].zero.insert_words(static_cast<uint16_t>(block), zeros);
    }
    begin = end;
  }
  // The point table in key order (each leaf is then written by one run of
  // pairs); keys without a word among the wordless ids. A flush that must
  // complete (a bulk writer dropped by a failure) takes no room beyond the
  // table's own: one pair at a time.
  if (oom::Completion::active()) {
    land_held_points();
    for (const auto& [id, key] : pending_) add_point(key, id);
    std::vector<Pair>().swap(pending_);
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> points;
  points.reserve(pending_.size());
  std::vector<uint32_t> wordless;
  uint64_t lowest = UINT64_MAX;
  for (const auto& [id, key] : pending_) {
    uint64_t word = 0;
    if (key.order_word(word)) {
      lowest = std::min(lowest, word);
      points.emplace_back(word, id);
    } else {
      wordless.push_back(id);
    }
  }
  if (!wordless.empty()) {
    if (!wordless_ids_) wordless_ids_ = std::make_unique<Bitmap>();
    wordless_ids_->add_many(wordless);
  }
  // The point pairs go in with those held back before. The table is what
  // add() of each pair builds: keys in order fill their leaves at little
  // cost, and it took later assignments measurably faster than one loaded
  // through add_sorted (whose sets and leaves come out tighter);
  // add_in_order builds it with a pass per leaf where it can.
  // Held back only where it pays: keys past the table's last one append
  // to its last leaf, and a table of few keys has few leaves to meet.
  constexpr uint64_t kHeldShare = 4;  // held back while fewer than 1/kHeldShare of the table's pairs
  constexpr size_t kHeldKeys = 4096;  // in tables of at least this many keys
  // On failure the pushed pairs stay pending, as the slices' may have: a
  // second flush appends their points again, which add() takes as no change.
  held_points_.insert(held_points_.end(), points.begin(), points.end());
  if (!hold || points_.past_last(lowest) || points_.size() < kHeldKeys ||
      held_points_.size() * kHeldShare >= points_.id_count())
    land_held_points();
  std::vector<Pair>().swap(pending_);
}

void NumericalBitmap::compact() noexcept {
  if (nan_ids_) nan_ids_->compact();
  if (!slices_) return;
  for (Slice& s : *slices_) {
    // Only their spare room: an assignment moves an id in every slice where
    // the old and new numbers differ, and run-length containers (which
    // consecutive ids make of the high bits) made that several times dearer.
    s.zero.shrink_to_fit();
    s.one.shrink_to_fit();
  }
}

void NumericalBitmap::union_with(const NumericalBitmap& other) {
  if (!other.slices_) {
    for (const auto& [id, key] : other.small_) insert(key, id);
    return;
  }
  Slices& s = slices();
  for (size_t i = 0; i < kBits; ++i) {
    s[i].zero.union_with((*other.slices_)[i].zero);
    s[i].one.union_with((*other.slices_)[i].one);
  }
  if (other.nan_ids_ && !other.nan_ids_->is_empty()) {
    // Like the bitmaps, without other's ids that are only buffered.
    if (!nan_ids_) nan_ids_ = std::make_unique<Bitmap>();
    nan_ids_->or_inplace(*other.nan_ids_ & other.flushed_ids());
  }
  // Like the bitmaps, without other's ids that are only buffered.
  const Bitmap theirs = other.flushed_ids();
  if (other.has_wordless_ids()) {
    if (!wordless_ids_) wordless_ids_ = std::make_unique<Bitmap>();
    wordless_ids_->or_inplace(*other.wordless_ids_ & theirs);
  }
  land_held_points();
  points_.union_with(other.points_, [&](uint32_t id) { return theirs.contains(id); });
  for (const auto& [word, id] : other.held_points_)
    if (theirs.contains(id)) points_.add(word, id);
}

void NumericalBitmap::retain_in(const Bitmap& mask) {
  land_held_points();
  if (!slices_) {
    std::erase_if(small_, [&](const Pair& p) { return !mask.contains(p.first); });
    if (nan_ids_ && !nan_ids_->is_empty()) nan_ids_->and_inplace(mask);
    const Bitmap kept = flushed_ids();
    if (wordless_ids_) wordless_ids_->and_inplace(kept);
    points_.retain_in(kept);
    return;
  }
  for (Slice& s : *slices_) {
    s.zero.retain_in(mask);
    s.one.retain_in(mask);
  }
  std::vector<Pair>().swap(pending_);
  if (nan_ids_ && !nan_ids_->is_empty()) {
    // The emptied buffers take their ids out of the record too.
    nan_ids_->and_inplace(mask);
    nan_ids_->and_inplace(flushed_ids());
  }
  // The emptied buffers take their ids out of the point table too.
  const Bitmap kept = flushed_ids() & mask;
  if (wordless_ids_) wordless_ids_->and_inplace(kept);
  points_.retain_in(kept);
}

Bitmap NumericalBitmap::find_eq(NumKey key) const {
  uint64_t word = 0;
  if (key.order_word(word)) return points_.ids(word);
  return get_eq(key);
}

bool NumericalBitmap::range_words(const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open, uint64_t& first,
                                  uint64_t& last) const {
  if (has_wordless_ids()) return false;
  // Without a bound, the range stops at the infinity of its side: NaNs lie
  // beyond both.
  if (!NumKey::from_float(-std::numeric_limits<double>::infinity()).order_word(first) ||
      !NumKey::from_float(std::numeric_limits<double>::infinity()).order_word(last))
    return false;
  if (lo != nullptr) {
    if (!lo->order_word(first)) return false;
    if (lo_open) {
      if (first == ~uint64_t{0}) return first = 1, last = 0, true;
      ++first;
    }
  }
  if (hi != nullptr) {
    if (!hi->order_word(last)) return false;
    if (hi_open) {
      if (last == 0) return first = 1, last = 0, true;
      --last;
    }
  }
  return true;
}

bool NumericalBitmap::find_range(const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open, uint64_t limit,
                                 Bitmap& out) const {
  uint64_t first = 0, last = 0;
  if (!range_words(lo, lo_open, hi, hi_open, first, last)) return false;
  if (first > last) return out = Bitmap(), true;
  if (points_.estimate_ids(first, last, limit) > limit) return false;
  out = points_.range_ids(first, last);
  return true;
}

bool NumericalBitmap::estimate_range(const NumKey* lo, bool lo_open, const NumKey* hi, bool hi_open, uint64_t limit,
                                     uint64_t& count) const {
  uint64_t first = 0, last = 0;
  if (!range_words(lo, lo_open, hi, hi_open, first, last)) return false;
  count = first > last ? 0 : points_.estimate_ids(first, last, limit);
  return true;
}

bool NumericalBitmap::count_eq(NumKey key, uint64_t& count) const {
  uint64_t word = 0;
  if (!key.order_word(word)) return false;
  count = points_.count(word);
  return true;
}

Bitmap NumericalBitmap::get_eq(NumKey key) const {
  if (!slices_) {
    Bitmap ids;
    for (const auto& [id, k] : small_)
      if (k == key) ids.add(id);
    return ids;
  }
  const Slices& s = *slices_;
  // A slice whose other side is empty holds every recorded id on the key's
  // side, so intersecting with it changes nothing: most keys share their
  // sign, high exponent and trailing significand bits with every other
  // recorded key, and those slices are skipped.
  const Bitmap* first = nullptr;  // the first slice that tells keys apart
  Bitmap result;
  bool intersected = false;
  for (size_t i = kBits; i-- > 0;) {
    const bool bit = key.bit(i);
    const Bitmap& mine = s[i][bit].bitmap();
    if (mine.is_empty()) return Bitmap();
    if (s[i][!bit].bitmap().is_empty()) continue;
    if (first == nullptr) {
      first = &mine;
    } else if (!intersected) {
      // The first intersection builds the result directly instead of copying a slice.
      result = Bitmap::and_(*first, mine);
      intersected = true;
    } else {
      result.and_inplace(mine);
    }
    if (intersected && result.is_empty()) break;
  }
  if (intersected) return result;
  // Fewer than two slices told keys apart: every recorded id on the key's
  // side of the one that did, or every recorded id.
  const Bitmap& all = first != nullptr ? *first : s[kBits - 1][key.bit(kBits - 1)].bitmap();
  return Bitmap(all);
}

Bitmap NumericalBitmap::get_eq_ascending(NumKey key) const {
  if (!slices_) return get_eq(key);
  const Slices& s = *slices_;
  Bitmap result = s[0][key.bit(0)].bitmap();
  for (size_t i = 1; i < kBits; ++i) result.and_inplace(s[i][key.bit(i)].bitmap());
  return result;
}

namespace {
// The ids of slice i's side `bit`, the buffered pairs included.
Bitmap with_pending(const NumericalBitmap::Cell& cell, std::span<const std::pair<uint32_t, NumKey>> pending,
                    size_t i, bool bit) {
  Bitmap ids = cell.bitmap();
  ids.add_many(cell.pending());
  for (const auto& [id, key] : pending)
    if (key.bit(i) == bit) ids.add(id);
  return ids;
}
}  // namespace

std::string NumericalBitmap::validate() const {
  if (!slices_) {
    if (small_.size() > small_capacity_) return "more pairs than the small capacity";
    Bitmap nan;
    for (size_t k = 0; k < small_.size(); ++k) {
      for (size_t j = 0; j < k; ++j)
        if (small_[j] == small_[k]) return "pair of id " + std::to_string(small_[k].first) + " twice";
      if (small_[k].second.is_nan()) nan.add(small_[k].first);
    }
    if (!(nan == nan_ids()))
      return "the NaN record differs from the NaN keys: " + (nan_ids() - nan).to_string() + " extra, " +
             (nan - nan_ids()).to_string() + " missing";
    return validate_points(flushed_ids());
  }
  const Slices& s = *slices_;
  Bitmap recorded;
  // The ids whose key has every high bit set (positive NaN and +inf) or
  // clear (negative NaN and -inf), and those with the significand of an
  // infinity (1 then 63 zeros; complemented for -inf).
  Bitmap high_set, high_clear, positive_inf_low, negative_inf_low;
  for (size_t i = 0; i < kBits; ++i) {
    for (bool bit : {false, true}) {
      std::string reason = s[i][bit].validate();
      if (!reason.empty()) return "slice " + std::to_string(i) + (bit ? " one: " : " zero: ") + reason;
    }
    const Bitmap zero = with_pending(s[i].zero, pending_, i, false);
    const Bitmap one = with_pending(s[i].one, pending_, i, true);
    if (zero.intersects(one))
      return "slice " + std::to_string(i) + " holds ids in both zero and one: " + (zero & one).to_string();
    Bitmap all = zero | one;
    if (i == 0) {
      recorded = std::move(all);
    } else if (!(all == recorded)) {
      return "slice " + std::to_string(i) + " records other ids than slice 0: " + (all - recorded).to_string() +
             " extra, " + (recorded - all).to_string() + " missing";
    }
    const auto narrow = [&](Bitmap& acc, const Bitmap& side) {
      if (i == 0 || i == 64) {
        acc = side;
      } else {
        acc.and_inplace(side);
      }
    };
    if (i >= 64) {
      narrow(high_set, one);
      narrow(high_clear, zero);
    } else {
      narrow(positive_inf_low, i == 63 ? one : zero);
      narrow(negative_inf_low, i == 63 ? zero : one);
    }
  }
  Bitmap nan = high_set - positive_inf_low;
  nan.or_inplace(high_clear - negative_inf_low);
  if (!(nan == nan_ids()))
    return "the NaN record differs from the NaN keys: " + (nan_ids() - nan).to_string() + " extra, " +
           (nan - nan_ids()).to_string() + " missing";
  return validate_points(recorded);
}

std::string NumericalBitmap::validate_points(const Bitmap& recorded) const {
  if (std::string reason = points_.validate(); !reason.empty()) return "point index: " + reason;
  // Every recorded id with an exact word is under that word, and nothing else is.
  const std::vector<uint32_t> ids = recorded.to_vector();
  std::vector<NumKey> keys(ids.size(), NumKey{0, 0});
  if (!slices_) {
    keys = keys_of(ids);
  } else {
    for (size_t i = 0; i < kBits; ++i) {
      const Bitmap ones = with_pending((*slices_)[i].one, pending_, i, true);
      for (size_t k = 0; k < ids.size(); ++k) {
        if (!ones.contains(ids[k])) continue;
        if (i >= 64) {
          keys[k].high = static_cast<uint16_t>(keys[k].high | (1u << (i - 64)));
        } else {
          keys[k].low |= uint64_t{1} << i;
        }
      }
    }
  }
  // Buffered pairs reach the point table at the flush (or some of them, at a
  // flush that failed): their ids are not checked.
  Bitmap buffered;
  for (const auto& [id, key] : pending_) buffered.add(id);
  for (const auto& [word, id] : held_points_) buffered.add(id);
  uint64_t expected = 0, held = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    if (buffered.contains(ids[k])) continue;
    uint64_t word = 0;
    if (!keys[k].order_word(word)) {
      if (!has_wordless_ids() || !wordless_ids_->contains(ids[k]))
        return "id " + std::to_string(ids[k]) + " without a word is not recorded apart";
      continue;
    }
    if (has_wordless_ids() && wordless_ids_->contains(ids[k]))
      return "id " + std::to_string(ids[k]) + " with a word is recorded apart";
    ++expected;
    if (!points_.contains(word, ids[k])) return "id " + std::to_string(ids[k]) + " missing from the point index";
  }
  points_.for_each([&](uint64_t, uint32_t id) { held += !buffered.contains(id); });
  if (held != expected)
    return "point index holds " + std::to_string(held) + " ids, the slices " + std::to_string(expected);
  return {};
}

// ------------------------------------------------------------ ordering

std::vector<NumKey> NumericalBitmap::keys_of(const std::vector<uint32_t>& ids) const {
  std::vector<NumKey> keys(ids.size(), NumKey{0, 0});
  if (!slices_) {
    for (size_t k = 0; k < ids.size(); ++k) {
      for (const auto& [id, key] : small_) {
        if (id == ids[k]) {
          keys[k] = key;
          break;
        }
      }
    }
    return keys;
  }
  if (ids.empty()) return keys;
  const Bitmap wanted = Bitmap::from_ids(ids);
  for (size_t i = 0; i < kBits; ++i) {
    const Bitmap ones = Bitmap::and_(wanted, (*slices_)[i].one.bitmap());
    // Both ascending: one pass sets bit i of every key that has it.
    size_t at = 0;
    for (uint32_t id : ones) {
      while (ids[at] != id) ++at;
      if (i >= 64) {
        keys[at].high = static_cast<uint16_t>(keys[at].high | (1u << (i - 64)));
      } else {
        keys[at].low |= uint64_t{1} << i;
      }
    }
  }
  return keys;
}

Bitmap NumericalBitmap::ordered_ids(const Bitmap& candidates) const {
  if (!slices_) {
    Bitmap ids;
    for (const auto& [id, key] : small_)
      if (!key.is_nan() && candidates.contains(id)) ids.add(id);
    return ids;
  }
  Bitmap ids = Bitmap::and_(candidates, (*slices_)[kBits - 1].zero.bitmap());
  ids.or_inplace(Bitmap::and_(candidates, (*slices_)[kBits - 1].one.bitmap()));
  remove_nan_ids(ids);
  return ids;
}

std::vector<uint32_t> NumericalBitmap::ordered(const Bitmap& candidates, bool descending, uint64_t limit) const {
  if (limit == 0) return {};
  if (!slices_) {
    std::vector<Pair> chosen;
    for (const Pair& p : small_)
      if (!p.second.is_nan() && candidates.contains(p.first)) chosen.push_back(p);
    std::sort(chosen.begin(), chosen.end(), [&](const Pair& a, const Pair& b) {
      if (a.second != b.second) return descending ? b.second < a.second : a.second < b.second;
      return a.first < b.first;
    });
    std::vector<uint32_t> out;
    for (size_t k = 0; k < chosen.size() && k < limit; ++k) out.push_back(chosen[k].first);
    return out;
  }
  if (!has_wordless_ids() && limit <= kWalkLimit) {
    // The ordered points hold every key in order: walk them from the chosen
    // end, keeping candidates, while the walk stays short against the ids
    // asked for (candidates may be few and far between).
    uint64_t first = 0, last = 0;
    NumKey::from_float(-std::numeric_limits<double>::infinity()).order_word(first);
    NumKey::from_float(std::numeric_limits<double>::infinity()).order_word(last);
    const uint64_t budget = kWalkBase + kWalkPerId * limit;
    std::vector<uint32_t> out;
    uint64_t visited = 0;
    points_.walk(first, last, descending, [&](uint64_t, uint32_t id) {
      if (++visited > budget) return false;
      if (candidates.contains(id)) out.push_back(id);
      return out.size() < limit;
    });
    if (visited <= budget) return out;
  }
  Bitmap left = ordered_ids(candidates);
  const uint64_t total = left.cardinality();
  if (total == 0) return {};
  // `before`: ids whose key comes before the key of the last id kept (fewer
  // than `need` + |before| <= limit of them); `left`: the ids whose key
  // agrees with that key on the bits walked so far.
  Bitmap before;
  uint64_t need = std::min(limit, total);
  uint64_t left_count = total;
  if (need < total) {
    for (size_t i = kBits; i-- > 0;) {
      const Bitmap& side = (*slices_)[i][descending].bitmap();
      // Counted before anything is made: a bit that all ids left share (the
      // sign and exponent of similar numbers, the trailing zeros of
      // integers) costs one count and no copy.
      const uint64_t in_first = left.and_cardinality(side);
      if (in_first == 0 || in_first == left_count) continue;
      Bitmap first = Bitmap::and_(left, side);
      if (in_first >= need) {
        left = std::move(first);
        left_count = in_first;
      } else {
        before.or_inplace(first);
        need -= in_first;
        left.andnot_inplace(first);
        left_count -= in_first;
      }
      if (left_count == need) break;  // every id left is kept
    }
  }
  // Ids of `left` all come after those of `before`; if `left` holds more
  // than `need`, they share one key, and the smallest ids are kept.
  std::vector<uint32_t> tail;
  if (left_count == need) {
    before.or_inplace(left);
  } else {
    tail.reserve(need);
    for (uint32_t id : left) {
      if (tail.size() == need) break;
      tail.push_back(id);
    }
  }
  std::vector<uint32_t> head = before.to_vector();
  const std::vector<NumKey> keys = keys_of(head);
  std::vector<uint32_t> order(head.size());
  std::iota(order.begin(), order.end(), 0u);
  // Positions are ascending ids, so a stable sort keeps equal keys in id order.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return descending ? keys[b] < keys[a] : keys[a] < keys[b];
  });
  std::vector<uint32_t> out;
  out.reserve(head.size() + tail.size());
  for (uint32_t k : order) out.push_back(head[k]);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace qm
