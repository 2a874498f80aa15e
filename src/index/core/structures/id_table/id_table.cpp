#include "index/core/structures/id_table/id_table.h"

#include <algorithm>

#include "util/spare_room.h"

namespace qm {

void IdTable::prepare(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  uint32_t low = UINT32_MAX, top = 0;  // the new ids'
  for (uint32_t id : ids) {
    low = std::min(low, id);
    top = std::max(top, id);
  }
  // The span the table would cover with them: from the array's first slot
  // to its last when dense, else from the smallest id held to the largest.
  uint32_t span_low = low, span_top = top;
  if (dense_) {
    span_low = std::min(span_low, base_);
    span_top = std::max(span_top, static_cast<uint32_t>(base_ + slots_.size() - 1));
  } else if (count_ != 0) {
    span_low = std::min(span_low, low_);
    span_top = std::max(span_top, top_);
  }
  const size_t room = count_ + ids.size();
  const size_t length = static_cast<size_t>(span_top) - span_low + 1;
  const bool want_dense = room * kDenseShare >= length;
  if (dense_) {
    if (low >= base_ && static_cast<size_t>(top) - base_ < slots_.size()) return;  // every id has its slot
    if (!want_dense) {
      make_sparse(room);
    } else if (low >= base_) {
      const size_t end = static_cast<size_t>(top) - base_ + 1;
      if (end > slots_.capacity()) slots_.reserve(std::max(end, slots_.capacity() + slots_.capacity() / 2));
      slots_.resize(end, kNone);  // reserved: cannot fail
    } else {
      // Ids below the array's first: it moves up, with room below for a
      // quarter of what it spans (ids drawn downwards keep coming).
      const auto base =
          static_cast<uint32_t>(std::max<int64_t>(0, int64_t{low} - static_cast<int64_t>(slots_.size() / 4)));
      const size_t shift = base_ - base;
      std::vector<uint32_t> slots(std::max(shift + slots_.size(), static_cast<size_t>(span_top) - base + 1), kNone);
      std::copy(slots_.begin(), slots_.end(), slots.begin() + static_cast<std::ptrdiff_t>(shift));
      slots_.swap(slots);
      base_ = base;
    }
  } else if (want_dense) {
    make_dense(span_low, length);
  } else {
    sparse_.reserve(room);
    oom::check();  // the map completed the reserve: only its capacity changed
    prepared_ = ids.size();
  }
  if (dense_) {
    low_ = base_;
    top_ = static_cast<uint32_t>(base_ + slots_.size() - 1);
  } else {
    low_ = count_ == 0 ? low : std::min(low_, low);
    top_ = count_ == 0 ? top : std::max(top_, top);
  }
}

void IdTable::set(uint32_t id, uint32_t value) {
  if (dense_) {
    if (const uint32_t slot = id - base_; slot < slots_.size()) {
      if (slots_[slot] == kNone) ++count_;
      slots_[slot] = value;
      return;
    }
  } else if (const auto it = sparse_.find(id); it != sparse_.end()) {
    it->second = value;
    return;
  }
  if (prepared_ == 0) prepare(std::span<const uint32_t>(&id, 1));
  if (dense_) {
    slots_[id - base_] = value;
  } else {
    sparse_.emplace(id, value);  // reserved: allocates nothing
    --prepared_;
  }
  ++count_;
  low_ = std::min(low_, id);
  top_ = std::max(top_, id);
}

bool IdTable::erase(uint32_t id) noexcept {
  if (dense_) {
    const uint32_t slot = id - base_;
    if (slot >= slots_.size() || slots_[slot] == kNone) return false;
    slots_[slot] = kNone;
  } else if (sparse_.erase(id) == 0) {
    return false;
  }
  --count_;
  return true;
}

void IdTable::make_dense(uint32_t base, size_t length) {
  std::vector<uint32_t> slots(length, kNone);  // on failure nothing has changed
  for (const auto& [id, value] : sparse_) slots[id - base] = value;
  slots_.swap(slots);
  base_ = base;
  sparse_ = Sparse();
  dense_ = true;
  prepared_ = 0;
  low_ = base;
  top_ = static_cast<uint32_t>(base + length - 1);
}

void IdTable::make_sparse(size_t room) {
  Sparse sparse;
  sparse.reserve(room);
  oom::check();  // `sparse` is dropped: nothing has changed
  uint32_t low = UINT32_MAX, top = 0;
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot] == kNone) continue;
    const auto id = static_cast<uint32_t>(base_ + slot);
    sparse.emplace(id, slots_[slot]);  // reserved
    low = std::min(low, id);
    top = id;
  }
  sparse_.swap(sparse);
  std::vector<uint32_t>().swap(slots_);
  base_ = 0;
  dense_ = false;
  prepared_ = room - count_;
  low_ = low;
  top_ = top;
}

void IdTable::compact() noexcept {
  prepared_ = 0;
  if (!dense_) {
    if (count_ == 0) {
      sparse_ = Sparse();
      low_ = UINT32_MAX;
      top_ = 0;
    } else {
      // The span of what is left, which removals may have narrowed.
      low_ = UINT32_MAX;
      top_ = 0;
      for (const auto& [id, value] : sparse_) {
        low_ = std::min(low_, id);
        top_ = std::max(top_, id);
      }
    }
    return;
  }
  if (count_ * kSparseShare < slots_.size()) {
    try {
      make_sparse(count_);
      prepared_ = 0;
      return;
    } catch (const OutOfMemory&) {
      // Short of memory: the dense table stays.
    }
  }
  while (!slots_.empty() && slots_.back() == kNone) slots_.pop_back();
  // Empty slots in front go too: the array starts at its smallest id.
  const size_t front = static_cast<size_t>(std::find_if(slots_.begin(), slots_.end(), [](uint32_t v) { return v != kNone; }) - slots_.begin());
  if (front != 0) {
    slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(front));
    base_ += static_cast<uint32_t>(front);
  }
  shrink_if_spare(slots_);
  if (slots_.empty()) {
    std::vector<uint32_t>().swap(slots_);
    base_ = 0;
    dense_ = false;
    low_ = UINT32_MAX;
    top_ = 0;
  } else {
    low_ = base_;
    top_ = static_cast<uint32_t>(base_ + slots_.size() - 1);
  }
}

size_t IdTable::heap_bytes() const noexcept {
  if (dense_) return slots_.capacity() * sizeof(uint32_t);
  if (sparse_.capacity() == 0) return 0;
  // Each slot of the hash map costs its pair plus one control byte, so 9 bytes here, whether
  // occupied or not.
  return sparse_.capacity() * (sizeof(std::pair<const uint32_t, uint32_t>) + 1);
}

std::string IdTable::validate() const {
  size_t seen = 0;
  if (dense_) {
    if (!sparse_.empty()) return "a dense table has sparse entries";
    for (uint32_t value : slots_) seen += value != kNone;
    if (!slots_.empty() && size_t{top_} + 1 < base_ + slots_.size() && slots_.back() != kNone)
      return "top below a dense id";
  } else {
    if (!slots_.empty()) return "a sparse table has slots";
    for (const auto& [id, value] : sparse_) {
      if (value == kNone) return "an entry holds kNone";
      if (id > top_) return "an id above top";
      if (id < low_) return "an id below low";
      ++seen;
    }
  }
  if (seen != count_) return "count " + std::to_string(count_) + " but " + std::to_string(seen) + " entries";
  return "";
}

}  // namespace qm
