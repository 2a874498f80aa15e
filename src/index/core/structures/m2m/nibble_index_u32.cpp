/*
 * ORs sixteen bitmaps into the caller's, keeping ids already in it.
 */
#include "index/core/structures/m2m/nibble_index_u32.h"

namespace qm {

void NibbleIndexU32::union_into(Bitmap& out) const {
  for (const Bitmap& b : bitmaps_) out |= b;
}

}  // namespace qm
