#pragma once
// BufferedBitmap: an id bitmap plus a fixed buffer of ids waiting to be added
// to it in one bulk add. Queries see only the bitmap; pushed ids count as
// recorded after a flush. Direct insert/remove bypass the buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "index/core/structures/bitmap/bitmap.h"

namespace qm {

template <size_t N>
class BufferedBitmap {
 public:
  static constexpr size_t kCapacity = N;

  /// Unchanged on failure (see Bitmap::add).
  void insert(uint32_t id) { bitmap_.add(id); }
  /// Unchanged on failure.
  void remove(uint32_t id) { bitmap_.remove(id); }
  /// Bitmap::add_unreported and remove_unreported: the caller checks for a
  /// failure after its batch of writes.
  void insert_unreported(uint32_t id) { bitmap_.add_unreported(id); }
  void remove_unreported(uint32_t id) { bitmap_.remove_unreported(id); }

  /// Buffers `id`, landing the buffer first when it is full. The buffer is
  /// allocated by the first push after a flush.
  void push(uint32_t id) {
    if (!buffer_) {
      buffer_ = std::make_unique_for_overwrite<uint32_t[]>(N);
    } else if (count_ == N) {
      land();
    }
    buffer_[count_++] = id;
  }
  /// Adds the buffered ids to the bitmap in one bulk add, empties the buffer
  /// and gives its memory back. On failure the buffer is empty and every id
  /// it held is in the bitmap (see Bitmap::add_many).
  void flush() {
    land();
    buffer_.reset();
  }

  /// Bitmap::or_words on the bitmap (the buffer untouched).
  void insert_words(uint16_t high, const uint64_t* words) { bitmap_.or_words(high, words); }

  /// bitmap ∪= other's bitmap; other's buffer is not read.
  void union_with(const BufferedBitmap& other) { bitmap_.or_inplace(other.bitmap_); }
  /// bitmap ∩= mask; the buffer is discarded.
  void retain_in(const Bitmap& mask) {
    bitmap_.and_inplace(mask);
    count_ = 0;
    buffer_.reset();
  }

  /// Bitmap::compact of the recorded ids (the buffer is not read).
  void compact() noexcept { bitmap_.compact(); }
  /// Bitmap::shrink_to_fit of the recorded ids (the buffer is not read).
  void shrink_to_fit() noexcept { bitmap_.shrink_to_fit(); }
  /// The recorded ids.
  const Bitmap& bitmap() const { return bitmap_; }
  /// The ids waiting for a flush, in push order.
  std::span<const uint32_t> pending() const { return {buffer_.get(), count_}; }
  size_t count() const { return count_; }

  /// Empty when the invariants hold, else the first violation found.
  std::string validate() const;

 private:
  /// flush() without giving the buffer back.
  void land();

  Bitmap bitmap_;
  size_t count_ = 0;
  std::unique_ptr<uint32_t[]> buffer_;  // null while nothing is buffered
};

extern template class BufferedBitmap<128>;
extern template class BufferedBitmap<32>;

}  // namespace qm
