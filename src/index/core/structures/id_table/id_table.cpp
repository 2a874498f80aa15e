#include "index/core/structures/id_table/id_table.h"

#include <algorithm>

#include "util/spare_room.h"

namespace qm {

void IdTable::prepare(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  uint32_t top = top_;
  for (uint32_t id : ids) top = std::max(top, id);
  const size_t room = count_ + ids.size();
  const size_t length = static_cast<size_t>(top) + 1;
  const bool want_dense = room * kDenseShare >= length;
  if (dense_) {
    if (length <= slots_.size()) return;  // every id has its slot
    if (want_dense) {
      if (length > slots_.capacity()) slots_.reserve(std::max(length, slots_.capacity() + slots_.capacity() / 2));
      slots_.resize(length, kNone);  // reserved: cannot fail
    } else {
      make_sparse(room);
    }
  } else if (want_dense) {
    make_dense(length);
  } else {
    sparse_.reserve(room);
    oom::check();  // the map completed the reserve: only its capacity changed
    prepared_ = ids.size();
  }
  top_ = top;
}

void IdTable::set(uint32_t id, uint32_t value) {
  if (dense_ && id < slots_.size()) {
    if (slots_[id] == kNone) ++count_;
    slots_[id] = value;
    return;
  }
  if (!dense_) {
    if (const auto it = sparse_.find(id); it != sparse_.end()) {
      it->second = value;
      return;
    }
  }
  if (prepared_ == 0) prepare(std::span<const uint32_t>(&id, 1));
  if (dense_) {
    slots_[id] = value;
  } else {
    sparse_.emplace(id, value);  // reserved: allocates nothing
    --prepared_;
  }
  ++count_;
  top_ = std::max(top_, id);
}

bool IdTable::erase(uint32_t id) noexcept {
  if (dense_) {
    if (id >= slots_.size() || slots_[id] == kNone) return false;
    slots_[id] = kNone;
  } else if (sparse_.erase(id) == 0) {
    return false;
  }
  --count_;
  return true;
}

void IdTable::make_dense(size_t length) {
  std::vector<uint32_t> slots(length, kNone);  // on failure nothing has changed
  for (const auto& [id, value] : sparse_) slots[id] = value;
  slots_.swap(slots);
  sparse_ = Sparse();
  dense_ = true;
  prepared_ = 0;
}

void IdTable::make_sparse(size_t room) {
  Sparse sparse;
  sparse.reserve(room);
  oom::check();  // `sparse` is dropped: nothing has changed
  uint32_t top = 0;
  for (size_t id = 0; id < slots_.size(); ++id) {
    if (slots_[id] == kNone) continue;
    sparse.emplace(static_cast<uint32_t>(id), slots_[id]);  // reserved
    top = static_cast<uint32_t>(id);
  }
  sparse_.swap(sparse);
  std::vector<uint32_t>().swap(slots_);
  dense_ = false;
  prepared_ = room - count_;
  top_ = top;
}

void IdTable::compact() noexcept {
  prepared_ = 0;
  if (!dense_) {
    if (count_ == 0) {
      sparse_ = Sparse();
      top_ = 0;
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
  shrink_if_spare(slots_);
  if (slots_.empty()) {
    std::vector<uint32_t>().swap(slots_);
    dense_ = false;
    top_ = 0;
  } else {
    top_ = static_cast<uint32_t>(slots_.size() - 1);
  }
}

size_t IdTable::heap_bytes() const noexcept {
  if (dense_) return slots_.capacity() * sizeof(uint32_t);
  if (sparse_.capacity() == 0) return 0;
  return sparse_.capacity() * (sizeof(std::pair<const uint32_t, uint32_t>) + 1);
}

std::string IdTable::validate() const {
  size_t seen = 0;
  if (dense_) {
    if (!sparse_.empty()) return "a dense table has sparse entries";
    for (uint32_t value : slots_) seen += value != kNone;
    if (!slots_.empty() && top_ + 1 < slots_.size() && slots_.back() != kNone) return "top below a dense id";
  } else {
    if (!slots_.empty()) return "a sparse table has slots";
    for (const auto& [id, value] : sparse_) {
      if (value == kNone) return "an entry holds kNone";
      if (id > top_) return "an id above top";
      ++seen;
    }
  }
  if (seen != count_) return "count " + std::to_string(count_) + " but " + std::to_string(seen) + " entries";
  return "";
}

}  // namespace qm
