#pragma once
// BooleanBitmap: the ids whose value is true and the ids whose value is false,
// each with a buffer of pending ids that only the bulk writer fills.
//
// Queries read the two bitmaps only; a pushed id becomes visible when its
// buffer fills (at kBufferCapacity pushes) or is flushed. Not synchronised: the
// owner keeps it behind its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "index/core/structures/bitmap/bitmap.h"

namespace qm {

class BooleanBitmap {
 public:
  static constexpr size_t kBufferCapacity = 128;

  BooleanBitmap() = default;

  /// Direct insertion into the bitmap of `value`; buffers are not touched.
  /// On failure (OutOfMemory) nothing has changed.
  void add(uint32_t id, bool value) { side(value).bitmap.add(id); }
  /// Direct removal from the bitmap of `value`; buffers are not touched.
  /// On failure nothing has changed.
  void remove(uint32_t id, bool value) { side(value).bitmap.remove(id); }

  /// Buffered insertion; the buffer of `value` is added to its bitmap in one
  /// bulk add as soon as it holds kBufferCapacity ids. On failure the buffer
  /// is empty and every id it held, `id` included, is in the bitmap (or, when
  /// the buffer itself could not be allocated, nothing has changed).
  void push(uint32_t id, bool value);
  /// Adds what both buffers hold to their bitmaps: true first, then false.
  void flush();

  /// Unites other's true ids into the true bitmap and its false ids into the
  /// false bitmap, pending ids of `other` included.
  void union_with(const BooleanBitmap& other);
  /// Keeps only the ids in `mask`; pending ids are flushed first so that none
  /// outside `mask` survive and none inside it are lost.
  void retain_in(const Bitmap& mask);

  /// Gives back both bitmaps' spare room (buffers not read); their
  /// containers stay as they are, since assignments flip ids one by one.
  void compact() noexcept {
    true_.bitmap.shrink_to_fit();
    false_.bitmap.shrink_to_fit();
  }
  const Bitmap& true_ids() const { return true_.bitmap; }
  const Bitmap& false_ids() const { return false_.bitmap; }
  const Bitmap& ids(bool value) const { return value ? true_.bitmap : false_.bitmap; }
  /// Ids waiting in the buffer of `value`.
  size_t pending(bool value) const { return value ? true_.count : false_.count; }

  /// Empty when the invariants hold, else the first violation found: no
  /// buffer at or over capacity, no id recorded as both true and false.
  std::string validate() const;

 private:
  struct Side {
    void flush();
    std::unique_ptr<uint32_t[]> buffer;  // allocated by the first push after a flush
    size_t count = 0;
    Bitmap bitmap;
  };
  Side& side(bool value) { return value ? true_ : false_; }

  Side true_;
  Side false_;
};

}  // namespace qm
