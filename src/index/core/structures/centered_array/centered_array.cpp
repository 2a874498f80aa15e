/*
 * Keeps up to four sorted ids in a sliding window of a fixed array. Lookups binary search the
 * window, and inserts shift ids towards a free slot, re-centring first when the window touches an
 * edge. A union merges into a temporary array and then rewrites the window from it.
 */
#include "index/core/structures/centered_array/centered_array.h"

#include <algorithm>
#include <cstring>

#include "util/panic.h"

namespace qm {

namespace {
// Rounds down: lengths 0 to 4 start at slots 2, 1, 1, 0 and 0.
constexpr size_t centred_start(size_t len) { return (CenteredArray::kCapacity - len) / 2; }
}  // namespace

size_t CenteredArray::lower_bound(uint32_t id) const {
  const uint32_t* first = slots_ + start_;
  // Gives len_ when every id is smaller, so callers test the position before reading the slot.
  return static_cast<size_t>(std::lower_bound(first, first + len_, id) - first);
}

bool CenteredArray::contains(uint32_t id) const {
  const size_t pos = lower_bound(id);
  return pos < len_ && slots_[start_ + pos] == id;
}

void CenteredArray::move_window(size_t new_start) {
  // The old and new windows may overlap, which memmove allows and memcpy does not.
  std::memmove(slots_ + new_start, slots_ + start_, len_ * sizeof(uint32_t));
  start_ = new_start;
}

void CenteredArray::insert(uint32_t id) {
  if (len_ >= kCapacity) panic("CenteredArray full");
  // A window touching an edge has no room on that side: centre it first, so
  // that the shift below always has a free slot to move into.
  if (start_ == 0 || start_ + len_ >= kCapacity) {
    const size_t centred = centred_start(len_);
    if (centred != start_) move_window(centred);
  }
  const size_t pos = lower_bound(id);
  if (pos < len_ && slots_[start_ + pos] == id) return;
  // With {5, 9} in slots 1 and 2, inserting 3 gives position 0, so the window just starts one slot
  // lower; inserting 7 gives position 1 and shifts 9 up to slot 3.
  if (start_ > 0 && pos < len_ / 2) {
    // Fewer ids before the insertion point: move them down.
    std::memmove(slots_ + start_ - 1, slots_ + start_, pos * sizeof(uint32_t));
    --start_;
  } else {
    std::memmove(slots_ + start_ + pos + 1, slots_ + start_ + pos, (len_ - pos) * sizeof(uint32_t));
  }
  slots_[start_ + pos] = id;
  ++len_;
}

void CenteredArray::remove(uint32_t id) {
  const size_t pos = lower_bound(id);
  if (pos >= len_ || slots_[start_ + pos] != id) return;
  if (start_ + pos < len_ / 2) {
    std::memmove(slots_ + start_ + 1, slots_ + start_, pos * sizeof(uint32_t));
    ++start_;
  } else {
    std::memmove(slots_ + start_ + pos, slots_ + start_ + pos + 1, (len_ - pos - 1) * sizeof(uint32_t));
  }
  --len_;
}

void CenteredArray::union_with(const CenteredArray& other) {
  uint32_t merged[kCapacity] = {0, 0, 0, 0};
  const std::span<const uint32_t> a = as_slice();
  const std::span<const uint32_t> b = other.as_slice();
  size_t i = 0, j = 0, n = 0;
  while (i < a.size() || j < b.size()) {
    // Reached only with an id still to place, so a union of exactly four passes; slots_ is not yet
    // written.
    if (n == kCapacity) panic("CenteredArray full");
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      merged[n++] = a[i++];
    } else if (i == a.size() || b[j] < a[i]) {
      merged[n++] = b[j++];
    } else {
      // Equal ids advance both sides and are stored once.
      merged[n++] = a[i++];
      ++j;
    }
  }
  std::memcpy(slots_, merged, sizeof(merged));
  start_ = 0;
  len_ = n;
  // Three or four ids centre at slot 0, where the merge already put them.
  if (n <= 2) move_window(centred_start(n));
}

std::string CenteredArray::validate() const {
  if (len_ > kCapacity) return "len " + std::to_string(len_) + " exceeds the capacity";
  if (start_ + len_ > kCapacity)
    return "window [" + std::to_string(start_) + ", +" + std::to_string(len_) + ") leaves the array";
  for (size_t k = 1; k < len_; ++k)
    if (slots_[start_ + k - 1] >= slots_[start_ + k])
      return "ids not strictly increasing at window position " + std::to_string(k);
  return {};
}

bool operator==(const CenteredArray& a, const CenteredArray& b) {
  // Compares ids only, so equal sets match even when their windows start at different slots.
  return std::ranges::equal(a.as_slice(), b.as_slice());
}

}  // namespace qm
