#include "index/core/structures/positional_bitmap/positional_bitmap.h"

#include <algorithm>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "util/fast_hash.h"
#include "util/oom.h"
#include "util/panic.h"

namespace qm {

namespace {
inline uint8_t at(std::string_view s, size_t j) { return static_cast<uint8_t>(s[j]); }
}  // namespace

// ---------------------------------------------------------------- entries

void PositionalBitmap::Entry::push(size_t c, uint32_t id) {
  if (!pending) pending = std::make_unique<Pending>();
  if (pending->count[c] == kBufferCapacity) flush(c);
  pending->slots[c][pending->count[c]++] = id;
}

void PositionalBitmap::Entry::flush(size_t c) {
  const size_t n = pending->count[c];
  if (n > kBufferCapacity) panic("positional buffer over capacity");
  pending->count[c] = 0;
  cells[c].add_many(std::span<const uint32_t>(pending->slots[c].data(), n));
}

void PositionalBitmap::Entry::flush_all() {
  if (!pending) return;
  flush(kBoundary);
  for (size_t b = 0; b < kByteValues; ++b) flush(b);
  pending.reset();
}

void PositionalBitmap::narrow_run(Bitmap& r, size_t p, std::string_view s, size_t from) const {
  for (size_t j = from; j < s.size() && !r.is_empty(); ++j) r &= byte(p + j, at(s, j));
}

const Bitmap& PositionalBitmap::cell(size_t p, size_t c) const {
  if (p >= positions_.size()) panic("position " + std::to_string(p) + " outside the positional index");
  return positions_[p]->cells[c];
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

size_t PositionalBitmap::start(size_t k) const {
  if (!holds_length(k)) panic("no placement for a string of " + std::to_string(k) + " bytes");
  return len() / 2 - k / 2 - 1;
}

// ---------------------------------------------------------------- writes

template <class F>
void PositionalBitmap::for_each_cell(std::string_view s, size_t st, F&& f) {
  f(positions_[st]->cells[kBoundary]);
  f(positions_[st + s.size() - 1]->cells[kBoundary]);
  for (size_t j = 0; j < s.size(); ++j) f(positions_[st + j]->cells[at(s, j)]);
}

// An id holds one string, so its record is whole: it is in every bitmap of
// the string or in none. A write reports a failure once, after every bitmap
// (they complete on the emergency reserve, util/oom.h), and undoes all of
// them: an insertion allocates only for an absent id, a removal only for a
// present one. (A one-byte string has one boundary bitmap at both ends.)

void PositionalBitmap::insert(std::string_view s, uint32_t id) {
  if (s.empty()) return;
  make_room(s.size());  // growth alone changes no answer: kept on failure
  const size_t st = start(s.size());
  for_each_cell(s, st, [&](Bitmap& cell) { cell.add_unreported(id); });
  if (oom::covered_failure()) [[unlikely]] {
    {
      oom::Completion undo;
      for_each_cell(s, st, [&](Bitmap& cell) { cell.remove_unreported(id); });
    }
    oom::fail();
  }
  try {
    points_.add(digest_of(s), id);
  } catch (...) {
    {
      oom::Completion undo;
      for_each_cell(s, st, [&](Bitmap& cell) { cell.remove_unreported(id); });
    }
    throw;
  }
}

void PositionalBitmap::push(std::string_view s, uint32_t id) {
  if (s.empty()) return;
  make_room(s.size());
  const size_t st = start(s.size());
  const size_t last = st + s.size() - 1;
  positions_[st]->push(kBoundary, id);
  if (last != st) positions_[last]->push(kBoundary, id);
  for (size_t j = 0; j < s.size(); ++j) positions_[st + j]->push(at(s, j), id);
  // A failure above or here is undone by the bulk writer's caller with
  // remove, which forgets the point too.
  points_.add(digest_of(s), id);
}

void PositionalBitmap::remove(std::string_view s, uint32_t id) {
  // A string that does not fit was never recorded.
  if (!holds_length(s.size())) return;
  const size_t st = start(s.size());
  // The point first: it changes nothing when it fails, and is put back if
  // the cells fail.
  const uint32_t digest = digest_of(s);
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
}

bool PositionalBitmap::replace(std::string_view old, std::string_view s, uint32_t id) {
  if (old.size() != s.size() || !holds_length(s.size())) return false;
  const size_t st = start(s.size());
  // Each differing byte moves the id from the old byte's cell to the new
  // one's; `forward` false puts it back.
  const auto move_bytes = [&](bool forward) {
    for (size_t j = 0; j < s.size(); ++j) {
      if (old[j] == s[j]) continue;
      Bitmap& from = positions_[st + j]->cells[at(forward ? old : s, j)];
      Bitmap& to = positions_[st + j]->cells[at(forward ? s : old, j)];
      from.remove_unreported(id);
      to.add_unreported(id);
    }
  };
  const auto undo_bytes = [&] {
    oom::Completion undo;
    move_bytes(false);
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
      oom::Completion undo;
      points_.remove(to, id);
      move_bytes(false);
      throw;
    }
  }
  return true;
}

void PositionalBitmap::flush_all() {
  for (auto& entry : positions_) entry->flush_all();
}

void PositionalBitmap::union_with(const PositionalBitmap& other) {
  if (&other == this) panic("positional index merged with itself");
  expand_map(other.len());
  const size_t offset = (len() - other.len()) / 2;
  for (size_t p = 0; p < other.len(); ++p) {
    const Entry& theirs = *other.positions_[p];
    Entry& ours = *positions_[p + offset];
    for (size_t c = 0; c < kCells; ++c) {
      if (!theirs.cells[c].is_empty()) ours.cells[c] |= theirs.cells[c];
      if (theirs.pending && theirs.pending->count[c] > 0) {
        ours.cells[c].add_many(std::span<const uint32_t>(theirs.pending->slots[c].data(), theirs.pending->count[c]));
      }
    }
  }
  points_.union_with(other.points_);
}

void PositionalBitmap::retain_in(const Bitmap& mask) {
  for (auto& entry : positions_) {
    entry->flush_all();
    for (Bitmap& b : entry->cells) {
      if (!b.is_empty()) b &= mask;
    }
  }
  points_.retain_in(mask);
}

// ---------------------------------------------------------------- look-ups

Bitmap PositionalBitmap::find_equal(std::string_view s) const {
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
  if (!holds_length(s.size())) return Bitmap();
  Bitmap r = points_.ids(digest_of(s));
  if (r.is_empty()) return r;
  // The same tests as find_equal, on the few ids found.
  const size_t st = start(s.size());
  const size_t last = st + s.size() - 1;
  r &= boundary(st);
  narrow_run(r, st, s, 0);
  if (!r.is_empty()) r &= boundary(last);
  if (s.size() == 1 && st > 0 && !r.is_empty()) r -= boundary(st - 1);
  return r;
}

Bitmap PositionalBitmap::find_prefix(std::string_view s) const {
  if (s.empty()) return find_nonempty();
  if (!holds_length(s.size())) return Bitmap();
  // A string at least as long as the operand begins at or before start(L);
  // before the middle, boundary(p) holds only beginnings.
  const size_t last_start = start(s.size());
  const size_t middle = len() / 2 - 1;
  Bitmap out;
  Bitmap r;
  for (size_t p = 0; p <= last_start; ++p) {
    r.overwrite(byte(p, at(s, 0)));
    if (r.is_empty()) continue;
    r &= boundary(p);
    narrow_run(r, p, s, 1);
    if (p == middle && p > 0 && !r.is_empty()) r -= boundary(p - 1);
    out |= r;
  }
  return out;
}

Bitmap PositionalBitmap::find_suffix(std::string_view s) const {
  if (s.empty()) return find_nonempty();
  if (!holds_length(s.size())) return Bitmap();
  // A string at least as long as the operand ends at or after the end of
  // start(L); from the middle on, boundary(o) holds only ends (the one-byte
  // strings at the middle end there too). Position N - 1 is never occupied.
  const size_t first_end = start(s.size()) + s.size() - 1;
  const size_t L = s.size();
  Bitmap out;
  Bitmap r;
  for (size_t o = first_end; o + 1 < len(); ++o) {
    r.overwrite(byte(o, at(s, L - 1)));
    if (r.is_empty()) continue;
    r &= boundary(o);
    narrow_run(r, o + 1 - L, s, 0);
    out |= r;
  }
  return out;
}

Bitmap PositionalBitmap::find_substring(std::string_view s) const {
  if (s.empty()) return find_nonempty();
  if (!holds_length(s.size())) return Bitmap();
  // Every start whose run stays before the never-occupied last position.
  Bitmap out;
  Bitmap r;
  for (size_t p = 0; p + s.size() < len(); ++p) {
    r.overwrite(byte(p, at(s, 0)));
    narrow_run(r, p, s, 1);
    if (!r.is_empty()) out |= r;
  }
  return out;
}

Bitmap PositionalBitmap::find_nonempty() const {
  // Every string begins in the first half.
  std::vector<const Bitmap*> parts;
  parts.reserve(len() / 2);
  for (size_t p = 0; p < len() / 2; ++p) parts.push_back(&boundary(p));
  return Bitmap::or_many(parts);
}

// ---------------------------------------------------------------- checks

std::string PositionalBitmap::validate() const {
  const size_t n = len();
  if (n % 2 != 0) return "odd number of positions " + std::to_string(n);
  bool pending = false;
  for (size_t p = 0; p < n; ++p) {
    if (!positions_[p]) return "missing entry at position " + std::to_string(p);
    if (const Pending* buf = positions_[p]->pending.get()) {
      for (size_t c = 0; c < kCells; ++c) {
        if (buf->count[c] > kBufferCapacity) return "buffer over capacity at position " + std::to_string(p);
        pending |= buf->count[c] > 0;
      }
    }
  }
  if (n > 0) {
    for (size_t c = 0; c < kCells; ++c) {
      if (!positions_[n - 1]->cells[c].is_empty()) return "the last position is occupied";
    }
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
    for (size_t b = 0; b < kByteValues; ++b) {
      for (uint32_t id : positions_[p]->cells[b]) {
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
