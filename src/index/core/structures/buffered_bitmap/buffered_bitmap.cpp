/*
 * Lands buffered ids in the bitmap with one bulk add and keeps the allocation, so that push can
 * refill it at once.
 */
#include "index/core/structures/buffered_bitmap/buffered_bitmap.h"

#include "util/panic.h"

namespace qm {

template <size_t N>
void BufferedBitmap<N>::land() {
  if (count_ == 0) return;
  if (count_ > N) panic("BufferedBitmap count " + std::to_string(count_) + " exceeds its capacity");
  const size_t n = count_;
  // Reset before the add, which may throw with the ids already in the bitmap.
  count_ = 0;
  bitmap_.add_many({buffer_.get(), n});
}

template <size_t N>
std::string BufferedBitmap<N>::validate() const {
  // Exactly N is valid: push lands a full buffer only when the next id arrives.
  if (count_ > N) return "count " + std::to_string(count_) + " exceeds the capacity " + std::to_string(N);
  std::string reason = bitmap_.validate();
  return reason.empty() ? reason : "bitmap: " + reason;
}

// The capacities the structures use (NumericalBitmap and PositionalBitmap's
// kBufferCapacity).
template class BufferedBitmap<128>;
template class BufferedBitmap<32>;

}  // namespace qm
