#include "index/core/structures/positional_bitmap/positional_bitmap.h"

#include <string.h>  // memmem

#include <algorithm>
#include <bit>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "util/fast_hash.h"
#include "util/oom.h"
#include "util/panic.h"

namespace qm {

namespace {
inline uint8_t at(std::string_view s, size_t j) { return static_cast<uint8_t>(s[j]); }

/// Whether `part` occurs in `text`; linear in both (the two-way search), so
/// that a long operand against a long string stays cheap.
bool contains_part(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  return memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}
}  // namespace

PositionalBitmap::PositionalBitmap(size_t placed_max) : placed_max_(placed_max) {}

// ---------------------------------------------------------------- entries

size_t PositionalBitmap::Entry::rank(uint8_t b) const {
  const size_t word = b >> 6;
  size_t r = static_cast<size_t>(std::popcount(present[word] & ((uint64_t{1} << (b & 63)) - 1)));
  for (size_t w = 0; w < word; ++w) r += static_cast<size_t>(std::popcount(present[w]));
  return r;
}

Bitmap& PositionalBitmap::Entry::slot(uint8_t b) {
  const size_t r = rank(b);
  if (has(b)) return bytes[r];
  // Bitmap moves without throwing, so a failed insertion changes nothing.
  auto it = bytes.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(r));
  present[b >> 6] |= uint64_t{1} << (b & 63);
  return *it;
}

void PositionalBitmap::Entry::drop_if_empty(uint8_t b) {
  if (!has(b)) return;
  const size_t r = rank(b);
  if (!bytes[r].is_empty()) return;
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(r));
  present[b >> 6] &= ~(uint64_t{1} << (b & 63));
  if (bytes.empty()) std::vector<Bitmap>().swap(bytes);
}

void PositionalBitmap::Entry::drop_empty() {
  size_t kept = 0;
  size_t i = 0;
  for (size_t b = 0; b < kByteValues; ++b) {
    if (!has(static_cast<uint8_t>(b))) continue;
    if (bytes[i].is_empty()) {
      present[b >> 6] &= ~(uint64_t{1} << (b & 63));
    } else {
      if (kept != i) bytes[kept] = std::move(bytes[i]);
      ++kept;
    }
    ++i;
  }
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(kept), bytes.end());
  if (bytes.empty()) std::vector<Bitmap>().swap(bytes);
}

void PositionalBitmap::Entry::push_new(uint32_t cell, uint32_t id) {
  // A cell's first id since the runs were made: its run, with some room
  // (a cell that appears once tends to appear often).
  constexpr size_t kFirstRoom = 64;
  if (pending == nullptr) pending = std::make_unique<Pending>();
  std::vector<uint32_t> ids;
  ids.reserve(kFirstRoom);
  ids.push_back(id);
  pending->runs.emplace_back(cell, std::move(ids));
  pending->run_of[cell] = static_cast<uint16_t>(pending->runs.size());
}

void PositionalBitmap::Entry::flush() {
  if (pending == nullptr) return;
  for (auto& [cell, ids] : pending->runs) {
    if (ids.empty()) continue;
    Bitmap& target = cell == kBoundary ? boundary : slot(static_cast<uint8_t>(cell));
    target.add_many(ids);
    ids.clear();
  }
}

void PositionalBitmap::narrow_run(Bitmap& r, size_t p, std::string_view s, size_t from) const {
  for (size_t j = from; j < s.size() && !r.is_empty(); ++j) r &= byte(p + j, at(s, j));
}

void PositionalBitmap::outside(size_t p) { panic("position " + std::to_string(p) + " outside the positional index"); }

const Bitmap& PositionalBitmap::no_ids() {
  static const Bitmap none;
  return none;
}

// ---------------------------------------------------------------- growth

void PositionalBitmap::expand_map(size_t len) {
  const size_t target = len + (len & 1);
  const size_t old = positions_.size();
  if (target <= old) return;
  // Everything is allocated before the index changes: a failure leaves it as it was.
  std::vector<std::unique_ptr<Entry>> fresh;
  fresh.reserve(target - old);
  for (size_t i = old; i < target; ++i) fresh.push_back(std::make_unique<Entry>());
  positions_.reserve(target);
  for (auto& entry : fresh) positions_.push_back(std::move(entry));
  // Rotate right by half the growth: half of the new entries go in front.
  const size_t front = (target - old) / 2;
  std::rotate(positions_.begin(), positions_.end() - static_cast<std::ptrdiff_t>(front), positions_.end());
}

void PositionalBitmap::shrink_to_strings() {
  const size_t n = len();
  size_t first = 0;
  while (first < n && positions_[first]->unused()) ++first;
  if (first == n) {
    std::vector<std::unique_ptr<Entry>>().swap(positions_);
    return;
  }
  size_t last = n - 1;
  while (positions_[last]->unused()) --last;
  // Dropping d positions at each end moves every string by d, as start(K)
  // moves; the strings must begin at or after d and the new last position
  // (old n - 1 - d) must stay unoccupied.
  if (last + 2 > n) return;
  const size_t d = std::min(first, n - 2 - last);
  if (d == 0) return;
  positions_.erase(positions_.end() - static_cast<std::ptrdiff_t>(d), positions_.end());
  positions_.erase(positions_.begin(), positions_.begin() + static_cast<std::ptrdiff_t>(d));
}

size_t PositionalBitmap::start(size_t k) const {
  if (!holds_length(k)) panic("no placement for a string of " + std::to_string(k) + " bytes");
  return len() / 2 - k / 2 - 1;
}

// ---------------------------------------------------------------- writes

template <class F>
void PositionalBitmap::for_each_cell(std::string_view s, size_t st, F&& f) {
  f(positions_[st]->boundary);
  f(positions_[st + s.size() - 1]->boundary);
  for (size_t j = 0; j < s.size(); ++j) {
    if (Bitmap* cell = positions_[st + j]->find(at(s, j))) f(*cell);
  }
}

void PositionalBitmap::drop_empty_cells(std::string_view s, size_t st) {
  for (size_t j = 0; j < s.size(); ++j) positions_[st + j]->drop_if_empty(at(s, j));
}

// An id holds one string, so its record is whole: it is in every bitmap of
// the string or in none. A write makes the byte bitmaps it needs first (C++
// allocations, dropped again on failure), then reports a failure once, after
// every bitmap (they complete on the emergency reserve, util/oom.h), and
// undoes all of them: an insertion allocates only for an absent id, a removal
// only for a present one. (A one-byte string has one boundary bitmap at both
// ends.) Bitmaps left empty are dropped once the write has succeeded or been
// undone; dropping allocates nothing.

void PositionalBitmap::insert(std::string_view s, uint32_t id) {
  if (s.empty()) return;
  if (is_long(s.size())) return insert_long(s, id);
  make_room(s.size());  // growth alone changes no answer: kept on failure
  const size_t st = start(s.size());
  try {
    for (size_t j = 0; j < s.size(); ++j) positions_[st + j]->slot(at(s, j));
  } catch (...) {
    drop_empty_cells(s, st);
    throw;
  }
  for_each_cell(s, st, [&](Bitmap& cell) { cell.add_unreported(id); });
  const auto undo = [&] {
    oom::Completion completing;
    for_each_cell(s, st, [&](Bitmap& cell) { cell.remove_unreported(id); });
    drop_empty_cells(s, st);
  };
  if (oom::covered_failure()) [[unlikely]] {
    undo();
    oom::fail();
  }
  try {
    points_.add(digest_of(s), id);
  } catch (...) {
    undo();
    throw;
  }
}

void PositionalBitmap::insert_long(std::string_view s, uint32_t id) {
  std::string text(s);
  // try_emplace leaves `text` alone when the id is there already.
  auto [it, fresh] = oom::try_emplace_or_fail(long_, id, std::move(text));
  if (!fresh && it->second != s) it->second = std::move(text);
  try {
    points_.add(digest_of(s), id);
  } catch (...) {
    if (fresh) long_.erase(id);
    throw;
  }
}

void PositionalBitmap::push(std::string_view s, uint32_t id) {
  if (s.empty()) return;
  if (is_long(s.size())) return insert_long(s, id);
  make_room(s.size());
  if (pending_ids_ >= kPendingIds) land_runs();
  const size_t st = start(s.size());
  const size_t last = st + s.size() - 1;
  // Counted first: ids queued before a failure below are pending too.
  pending_ids_ += s.size() + (last != st ? 2 : 1);
  positions_[st]->push(kBoundary, id);
  if (last != st) positions_[last]->push(kBoundary, id);
  for (size_t j = 0; j < s.size(); ++j) positions_[st + j]->push(at(s, j), id);
  // A failure above or here is undone by the bulk writer's caller with
  // remove, which forgets the point too (the writer lands it first).
  push_point(digest_of(s), id);
}

void PositionalBitmap::push_point(uint32_t digest, uint32_t id) {
  if (pending_points_.size() >= kPointBuffer) flush_points();
  if (pending_points_.capacity() == 0) pending_points_.reserve(kPointBuffer);
  pending_points_.emplace_back(digest, id);
}

void PositionalBitmap::land_runs() {
  for (auto& entry : positions_) entry->flush();
  pending_ids_ = 0;
}

void PositionalBitmap::flush_points() {
  points_.add_many(pending_points_);
  pending_points_.clear();
}

void PositionalBitmap::remove(std::string_view s, uint32_t id) {
  if (s.empty()) return;
  const uint32_t digest = digest_of(s);
  if (is_long(s.size())) {
    auto it = long_.find(id);
    if (it == long_.end() || it->second != s) return;
    // The point first: it changes nothing when it fails; erasing allocates nothing.
    if (points_.contains(digest, id)) points_.remove(digest, id);
    long_.erase(it);
    if (long_.empty()) LongMap().swap(long_);  // the table too, with the last one
    return;
  }
  // A string that does not fit was never recorded.
  if (!holds_length(s.size())) return;
  const size_t st = start(s.size());
  // The point first: it changes nothing when it fails, and is put back if
  // the cells fail.
  const bool had_point = points_.contains(digest, id);
  if (had_point) points_.remove(digest, id);
  // The id sits in boundary only at the two ends of its string.
  for_each_cell(s, st, [&](Bitmap& cell) { cell.remove_unreported(id); });
  if (oom::covered_failure()) [[unlikely]] {
    {
      oom::Completion undo;
      for_each_cell(s, st, [&](Bitmap& cell) { cell.add_unreported(id); });
      if (had_point) points_.add(digest, id);
    }
    oom::fail();
  }
  drop_empty_cells(s, st);
  shrink_to_strings();
}

bool PositionalBitmap::replace(std::string_view old, std::string_view s, uint32_t id) {
  if (old.size() != s.size() || s.empty() || is_long(s.size()) || !holds_length(s.size())) return false;
  const size_t st = start(s.size());
  // The new bytes' bitmaps first (the only allocations before the moves);
  // each differing byte then moves the id from the old byte's bitmap to the
  // new one's, and `forward` false puts it back. Both bitmaps of a differing
  // byte exist until the write has succeeded or been undone.
  try {
    for (size_t j = 0; j < s.size(); ++j) {
      if (old[j] != s[j]) positions_[st + j]->slot(at(s, j));
    }
  } catch (...) {
    drop_empty_cells(s, st);
    throw;
  }
  const auto move_bytes = [&](bool forward) {
    for (size_t j = 0; j < s.size(); ++j) {
      if (old[j] == s[j]) continue;
      Entry& entry = *positions_[st + j];
      entry.slot(at(forward ? old : s, j)).remove_unreported(id);
      entry.slot(at(forward ? s : old, j)).add_unreported(id);
    }
  };
  const auto undo_bytes = [&] {
    {
      oom::Completion undo;
      move_bytes(false);
    }
    drop_empty_cells(s, st);
  };
  move_bytes(true);
  if (oom::covered_failure()) [[unlikely]] {
    undo_bytes();
    oom::fail();
  }
  const uint32_t from = digest_of(old);
  const uint32_t to = digest_of(s);
  if (from != to) {
    // The new point first: a failure there changes nothing of the points.
    try {
      points_.add(to, id);
    } catch (...) {
      undo_bytes();
      throw;
    }
    try {
      points_.remove(from, id);
    } catch (...) {
      {
        oom::Completion undo;
        points_.remove(to, id);
      }
      undo_bytes();
      throw;
    }
  }
  // Only the old bytes that differ lost the id.
  for (size_t j = 0; j < s.size(); ++j) {
    if (old[j] != s[j]) positions_[st + j]->drop_if_empty(at(old, j));
  }
  return true;
}

void PositionalBitmap::flush_all() {
  land_runs();
  for (auto& entry : positions_) entry->pending.reset();
  flush_points();
  std::vector<std::pair<uint32_t, uint32_t>>().swap(pending_points_);
}

void PositionalBitmap::union_with(const PositionalBitmap& other) {
  if (&other == this) panic("positional index merged with itself");
  if (other.placed_max_ != placed_max_) panic("positional indexes placing different lengths merged");
  expand_map(other.len());
  const size_t offset = (len() - other.len()) / 2;
  for (size_t p = 0; p < other.len(); ++p) {
    const Entry& theirs = *other.positions_[p];
    Entry& ours = *positions_[p + offset];
    if (!theirs.boundary.is_empty()) ours.boundary |= theirs.boundary;
    for (size_t b = 0, i = 0; b < kByteValues; ++b) {
      if (!theirs.has(static_cast<uint8_t>(b))) continue;
      ours.slot(static_cast<uint8_t>(b)) |= theirs.bytes[i++];
    }
    if (theirs.pending == nullptr) continue;
    for (const auto& [cell, ids] : theirs.pending->runs) {
      if (ids.empty()) continue;
      if (cell == kBoundary) {
        ours.boundary.add_many(ids);
        continue;
      }
      Bitmap& target = ours.slot(static_cast<uint8_t>(cell));
      try {
        target.add_many(ids);
      } catch (...) {
        ours.drop_if_empty(static_cast<uint8_t>(cell));  // a bitmap just made for them
        throw;
      }
    }
  }
  points_.union_with(other.points_);
  points_.add_many(other.pending_points_);
  for (const auto& [id, text] : other.long_) {
    std::string copy(text);
    oom::try_emplace_or_fail(long_, id, std::move(copy));
  }
}

void PositionalBitmap::retain_in(const Bitmap& mask) {
  land_runs();
  for (auto& entry : positions_) {
    entry->pending.reset();
    if (!entry->boundary.is_empty()) entry->boundary &= mask;
    try {
      for (Bitmap& b : entry->bytes) b &= mask;
    } catch (...) {
      entry->drop_empty();
      throw;
    }
    entry->drop_empty();
  }
  absl::erase_if(long_, [&](const auto& e) { return !mask.contains(e.first); });
  if (long_.empty()) LongMap().swap(long_);
  flush_points();
  std::vector<std::pair<uint32_t, uint32_t>>().swap(pending_points_);
  points_.retain_in(mask);
  shrink_to_strings();
}

// ---------------------------------------------------------------- look-ups

template <class Test>
Bitmap PositionalBitmap::find_long(Test&& test) const {
  std::vector<uint32_t> ids;
  for (const auto& [id, text] : long_) {
    if (test(std::string_view(text))) ids.push_back(id);
  }
  return Bitmap::from_ids(ids);
}

Bitmap PositionalBitmap::long_equal(const Bitmap& candidates, std::string_view s) const {
  std::vector<uint32_t> ids;
  for (uint32_t id : candidates) {
    auto it = long_.find(id);
    if (it != long_.end() && it->second == s) ids.push_back(id);
  }
  return Bitmap::from_ids(ids);
}

Bitmap PositionalBitmap::find_equal(std::string_view s) const {
  if (is_long(s.size())) return long_equal(points_.ids(digest_of(s)), s);
  if (!holds_length(s.size())) return Bitmap();
  const size_t st = start(s.size());
  const size_t last = st + s.size() - 1;
  Bitmap r = byte(st, at(s, 0));
  r &= boundary(st);
  narrow_run(r, st, s, 1);
  if (!r.is_empty()) r &= boundary(last);
  // A one-byte operand sits at the middle, where two-byte strings end; those
  // also begin one position earlier.
  if (s.size() == 1 && st > 0 && !r.is_empty()) r -= boundary(st - 1);
  return r;
}

uint32_t PositionalBitmap::digest_of(std::string_view s) {
  const auto digest = static_cast<uint32_t>(hash::digest(s) >> 32);
  return digest != 0 ? digest : 1;  // 0 marks a free slot
}

Bitmap PositionalBitmap::find_equal_point(std::string_view s) const {
  if (is_long(s.size())) return long_equal(points_.ids(digest_of(s)), s);
  if (!holds_length(s.size())) return Bitmap();
  Bitmap r = points_.ids(digest_of(s));
  if (r.is_empty()) return r;
  // The same tests as find_equal, on the few ids found.
  const size_t st = start(s.size());
  const size_t last = st + s.size() - 1;
  if (r.cardinality() <= kCheckEach) {
    // A handful: each id looked up in the cells, no bitmap built.
    std::array<uint32_t, kCheckEach> other;
    size_t n = 0;
    for (uint32_t id : r) {
      bool equal = boundary(st).contains(id) && boundary(last).contains(id);
      for (size_t j = 0; j < s.size() && equal; ++j) equal = byte(st + j, at(s, j)).contains(id);
      if (equal && s.size() == 1 && st > 0) equal = !boundary(st - 1).contains(id);
      if (!equal) other[n++] = id;
    }
    for (size_t i = 0; i < n; ++i) r.remove(other[i]);
    return r;
  }
  r &= boundary(st);
  narrow_run(r, st, s, 0);
  if (!r.is_empty()) r &= boundary(last);
  if (s.size() == 1 && st > 0 && !r.is_empty()) r -= boundary(st - 1);
  return r;
}

Bitmap PositionalBitmap::find_prefix(std::string_view s) const {
  if (s.empty()) return find_nonempty();
  Bitmap out;
  if (!is_long(s.size()) && holds_length(s.size())) {
    // A string at least as long as the operand begins at or before start(L);
    // before the middle, boundary(p) holds only beginnings.
    const size_t last_start = start(s.size());
    const size_t middle = len() / 2 - 1;
    Bitmap r;
    for (size_t p = 0; p <= last_start; ++p) {
      r.overwrite(byte(p, at(s, 0)));
      if (r.is_empty()) continue;
      r &= boundary(p);
      narrow_run(r, p, s, 1);
      if (p == middle && p > 0 && !r.is_empty()) r -= boundary(p - 1);
      out |= r;
    }
  }
  if (!long_.empty()) out |= find_long([&](std::string_view t) { return t.starts_with(s); });
  return out;
}

Bitmap PositionalBitmap::find_suffix(std::string_view s) const {
  if (s.empty()) return find_nonempty();
  Bitmap out;
  if (!is_long(s.size()) && holds_length(s.size())) {
    // A string at least as long as the operand ends at or after the end of
    // start(L); from the middle on, boundary(o) holds only ends (the one-byte
    // strings at the middle end there too). Position N - 1 is never occupied.
    const size_t first_end = start(s.size()) + s.size() - 1;
    const size_t L = s.size();
    Bitmap r;
    for (size_t o = first_end; o + 1 < len(); ++o) {
      r.overwrite(byte(o, at(s, L - 1)));
      if (r.is_empty()) continue;
      r &= boundary(o);
      narrow_run(r, o + 1 - L, s, 0);
      out |= r;
    }
  }
  if (!long_.empty()) out |= find_long([&](std::string_view t) { return t.ends_with(s); });
  return out;
}

Bitmap PositionalBitmap::find_substring(std::string_view s) const {
  if (s.empty()) return find_nonempty();
  Bitmap out;
  if (!is_long(s.size()) && holds_length(s.size())) {
    // Every start whose run stays before the never-occupied last position.
    Bitmap r;
    for (size_t p = 0; p + s.size() < len(); ++p) {
      r.overwrite(byte(p, at(s, 0)));
      narrow_run(r, p, s, 1);
      if (!r.is_empty()) out |= r;
    }
  }
  if (!long_.empty()) out |= find_long([&](std::string_view t) { return contains_part(t, s); });
  return out;
}

Bitmap PositionalBitmap::find_nonempty() const {
  // Every placed string begins in the first half.
  std::vector<const Bitmap*> parts;
  parts.reserve(len() / 2);
  for (size_t p = 0; p < len() / 2; ++p) parts.push_back(&boundary(p));
  Bitmap out = Bitmap::or_many(parts);
  if (!long_.empty()) out |= find_long([](std::string_view) { return true; });
  return out;
}

// ---------------------------------------------------------------- checks

std::string PositionalBitmap::validate() const {
  const size_t n = len();
  if (n % 2 != 0) return "odd number of positions " + std::to_string(n);
  bool pending = !pending_points_.empty();
  size_t queued = 0;  // ids in the runs
  for (size_t p = 0; p < n; ++p) {
    const Entry* e = positions_[p].get();
    if (e == nullptr) return "missing entry at position " + std::to_string(p);
    if (e->pending != nullptr) {
      for (const auto& [cell, ids] : e->pending->runs) {
        if (cell > kBoundary || e->pending->run_of[cell] == 0 ||
            &e->pending->runs[e->pending->run_of[cell] - 1].second != &ids)
          return "a pending run out of place at position " + std::to_string(p);
        pending |= !ids.empty();
        queued += ids.size();
      }
    }
    size_t present = 0;
    for (uint64_t word : e->present) present += static_cast<size_t>(std::popcount(word));
    if (present != e->bytes.size()) {
      return "position " + std::to_string(p) + " marks " + std::to_string(present) + " byte values for " +
             std::to_string(e->bytes.size()) + " bitmaps";
    }
    for (const Bitmap& b : e->bytes) {
      if (b.is_empty()) return "an empty byte bitmap at position " + std::to_string(p);
    }
  }
  if (queued > pending_ids_)
    return std::to_string(queued) + " ids in the runs, " + std::to_string(pending_ids_) + " counted";
  if (n > 0 && (!positions_[n - 1]->boundary.is_empty() || !positions_[n - 1]->bytes.empty()))
    return "the last position is occupied";
  for (const auto& [id, text] : long_) {
    if (!is_long(text.size()))
      return "id " + std::to_string(id) + " kept whole with " + std::to_string(text.size()) + " bytes";
  }
  // Cells fill and flush independently during a bulk load, so strings are
  // only whole once nothing is pending.
  if (pending) {
    std::string reason = points_.validate();
    return reason.empty() ? reason : "point index: " + reason;
  }

  struct Run {
    size_t first;
    size_t last;
  };
  absl::flat_hash_map<uint32_t, Run, hash::U32Hash> runs;
  absl::flat_hash_map<uint32_t, std::string, hash::U32Hash> texts;
  for (size_t p = 0; p < n; ++p) {
    const Entry& e = *positions_[p];
    for (size_t b = 0, i = 0; b < kByteValues; ++b) {
      if (!e.has(static_cast<uint8_t>(b))) continue;
      for (uint32_t id : e.bytes[i++]) {
        texts[id].push_back(static_cast<char>(b));
        auto [it, fresh] = runs.try_emplace(id, Run{p, p});
        if (fresh) continue;
        if (it->second.last == p) return "id " + std::to_string(id) + " has two bytes at position " + std::to_string(p);
        if (it->second.last + 1 != p) return "id " + std::to_string(id) + " has a gap before position " + std::to_string(p);
        it->second.last = p;
      }
    }
  }
  for (const auto& [id, run] : runs) {
    const size_t k = run.last - run.first + 1;
    if (!holds_length(k) || start(k) != run.first) {
      return "id " + std::to_string(id) + " holds " + std::to_string(k) + " bytes from position " +
             std::to_string(run.first);
    }
    if (is_long(k)) return "id " + std::to_string(id) + " placed with " + std::to_string(k) + " bytes";
    if (!boundary(run.first).contains(id) || !boundary(run.last).contains(id)) {
      return "id " + std::to_string(id) + " lacks a boundary at an end";
    }
  }
  for (size_t p = 0; p < n; ++p) {
    for (uint32_t id : boundary(p)) {
      auto it = runs.find(id);
      if (it == runs.end() || (it->second.first != p && it->second.last != p)) {
        return "id " + std::to_string(id) + " in boundary(" + std::to_string(p) + ") without a string ending there";
      }
    }
  }
  for (const auto& [id, text] : long_) {
    if (!texts.try_emplace(id, text).second) return "id " + std::to_string(id) + " both placed and kept whole";
  }
  return validate_points(texts);
}

std::string PositionalBitmap::validate_points(const absl::flat_hash_map<uint32_t, std::string, hash::U32Hash>& texts) const {
  if (std::string reason = points_.validate(); !reason.empty()) return "point index: " + reason;
  for (const auto& [id, text] : texts) {
    if (!points_.contains(digest_of(text), id)) return "id " + std::to_string(id) + " missing from the point index";
  }
  uint64_t held = 0;
  points_.for_each([&](uint32_t, uint32_t) { ++held; });
  if (held != texts.size())
    return "point index holds " + std::to_string(held) + " ids, the cells " + std::to_string(texts.size());
  return {};
}

}  // namespace qm
