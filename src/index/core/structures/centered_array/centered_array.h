#pragma once
// CenteredArray: a sorted set of at most four ids held inline, stored in a
// window of a 4-slot array that grows from the middle towards both ends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qm {

class CenteredArray {
 public:
  static constexpr size_t kCapacity = 4;

  /// An empty array (zero-filled: `start` 0, `len` 0).
  constexpr CenteredArray() = default;

  /// Adds `id`; no change if present. Panics with "CenteredArray full" when
  /// four ids are held (even if `id` is one of them).
  void insert(uint32_t id);
  /// Removes `id` if present. Never re-centres.
  void remove(uint32_t id);
  /// Replaces the contents with the union of both windows. Panics with
  /// "CenteredArray full" if the union holds more than four ids (callers check
  /// that the two lengths sum to at most four); this array is then unchanged.
  void union_with(const CenteredArray& other);

  /// The ids, ascending.
  std::span<const uint32_t> as_slice() const { return {slots_ + start_, len_}; }
  bool contains(uint32_t id) const;
  size_t len() const { return len_; }
  /// Slot of the first id.
  size_t start() const { return start_; }
  bool is_empty() const { return len_ == 0; }

  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const;

  friend bool operator==(const CenteredArray& a, const CenteredArray& b);

 private:
  /// Lower bound of `id` inside the window, as a window position.
  size_t lower_bound(uint32_t id) const;
  void move_window(size_t new_start);

  uint32_t slots_[kCapacity] = {0, 0, 0, 0};
  size_t start_ = 0;
  size_t len_ = 0;
};

}  // namespace qm
