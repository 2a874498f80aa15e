/*
 * Keeps true and false ids in separate bitmaps, batching pushed ids in a buffer per side until a
 * bulk add lands them. A side's flush empties its buffer before that add, so a failure cannot
 * leave ids queued to land twice.
 */
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"

#include <span>

namespace qm {

void BooleanBitmap::Side::flush() {
  const size_t n = count;
  count = 0;
  // The buffer's memory goes back with the flush (also when it fails).
  const std::unique_ptr<uint32_t[]> landed = std::move(buffer);
  if (n != 0) bitmap.add_many(std::span<const uint32_t>(landed.get(), n));
}

void BooleanBitmap::push(uint32_t id, bool value) {
  Side& s = side(value);
  if (!s.buffer) s.buffer = std::make_unique_for_overwrite<uint32_t[]>(kBufferCapacity);
  s.buffer[s.count++] = id;
  if (s.count == kBufferCapacity) s.flush();
}

void BooleanBitmap::flush() {
  // If this throws, the false side is not reached and its ids stay pending.
  true_.flush();
  false_.flush();
}

void BooleanBitmap::union_with(const BooleanBitmap& other) {
  for (bool value : {true, false}) {
    const Side& theirs = value ? other.true_ : other.false_;
    Side& ours = side(value);
    ours.bitmap |= theirs.bitmap;
    // Our own buffer stays pending; an empty one of theirs gives an empty span, which add_many
    // ignores.
    ours.bitmap.add_many(std::span<const uint32_t>(theirs.buffer.get(), theirs.count));
  }
}

void BooleanBitmap::retain_in(const Bitmap& mask) {
  flush();
  true_.bitmap &= mask;
  false_.bitmap &= mask;
}

std::string BooleanBitmap::validate() const {
  // push flushes on the 128th id, so at most 127 wait between calls.
  if (true_.count >= kBufferCapacity) return "true buffer holds " + std::to_string(true_.count) + " ids";
  if (false_.count >= kBufferCapacity) return "false buffer holds " + std::to_string(false_.count) + " ids";
  if (true_.bitmap.intersects(false_.bitmap)) {
    return "ids recorded as both true and false: " + (true_.bitmap & false_.bitmap).to_string();
  }
  return {};
}

}  // namespace qm
