#pragma once
// SegmentedVector: a vector whose elements live in blocks of a fixed size
// once there are more than one block's worth. Growing past the first block
// moves nothing (a new block is added), so a table of a million records grows
// without copying itself at every doubling and holds at most one block spare:
// there is nothing to shrink once it stops growing. The first block grows as
// a vector does, so that a small table stays small.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "util/spare_room.h"

namespace qm {

template <class T>
class SegmentedVector {
 public:
  /// Elements per block: about 32 KiB of them (below the allocator's
  /// threshold for mapping pages of their own).
  static constexpr size_t kBlock = std::max<size_t>(1, (size_t{32} << 10) / sizeof(T));

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](size_t k) noexcept { return blocks_[k / kBlock][k % kBlock]; }
  const T& operator[](size_t k) const noexcept { return blocks_[k / kBlock][k % kBlock]; }
  T& back() noexcept { return blocks_[(size_ - 1) / kBlock].back(); }

  /// Makes room for one more element: push_back() then allocates nothing.
  /// On failure nothing has changed.
  void reserve_one() {
    if (size_ % kBlock == 0 && size_ / kBlock == blocks_.size() && size_ != 0) {
      // Every block is full: a new one, the list of blocks first.
      blocks_.reserve(blocks_.size() + 1);
      std::vector<T> block;
      block.reserve(kBlock);
      blocks_.push_back(std::move(block));
      return;
    }
    if (blocks_.empty()) blocks_.emplace_back();
    std::vector<T>& last = blocks_[size_ / kBlock];
    if (last.size() == last.capacity()) last.reserve(std::min(kBlock, std::max<size_t>(16, 2 * last.capacity())));
  }
  /// Appends `value`; reserve_one() first.
  void push_back(T&& value) noexcept {
    blocks_[size_ / kBlock].push_back(std::move(value));
    ++size_;
  }
  /// Drops the last element (its block stays, for compact() to free).
  void pop_back() noexcept {
    blocks_[(size_ - 1) / kBlock].pop_back();
    --size_;
  }

  /// Frees the blocks no element uses, and the first block's spare room
  /// while it is the only one. Only saves memory.
  void compact() noexcept {
    const size_t used = (size_ + kBlock - 1) / kBlock;
    while (blocks_.size() > used) blocks_.pop_back();
    if (blocks_.size() == 1) shrink_if_spare(blocks_[0]);
    if (blocks_.empty()) std::vector<std::vector<T>>().swap(blocks_);
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const std::vector<T>& block : blocks_)
      for (const T& value : block) fn(value);
  }

 private:
  std::vector<std::vector<T>> blocks_;
  size_t size_ = 0;
};

}  // namespace qm
