#include "index/core/structures/m2m/nibble_index_u32.h"

namespace qm {

void NibbleIndexU32::union_with(const NibbleIndexU32& other) {
  for (unsigned v = 0; v < kValues; ++v) bitmaps_[v] |= other.bitmaps_[v];
}

void NibbleIndexU32::union_into(Bitmap& out) const {
  for (const Bitmap& b : bitmaps_) out |= b;
}

bool NibbleIndexU32::contains(uint32_t id) const {
  for (const Bitmap& b : bitmaps_) {
    if (b.contains(id)) return true;
  }
  return false;
}

}  // namespace qm
