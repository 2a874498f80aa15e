#pragma once
// NibbleIndexU32: sixteen id bitmaps, one per value 0 to 15 of a 4-bit digit
// (nibble). One level of an M2MU32 half.

#include <array>
#include <cstdint>

#include "index/core/structures/bitmap/bitmap.h"

namespace qm {

/// Nibble `level` (0 to 7) of `id`: bits 4 * level to 4 * level + 3.
constexpr uint32_t nibble(uint32_t id, unsigned level) { return (id >> (4 * level)) & 15u; }

class NibbleIndexU32 {
 public:
  static constexpr unsigned kValues = 16;

  NibbleIndexU32() = default;

  Bitmap& operator[](uint32_t nibble_value) { return bitmaps_[nibble_value]; }
  const Bitmap& operator[](uint32_t nibble_value) const { return bitmaps_[nibble_value]; }

  /// Adds every id of the sixteen bitmaps to `out`.
  void union_into(Bitmap& out) const;

  friend bool operator==(const NibbleIndexU32&, const NibbleIndexU32&) = default;

 private:
  std::array<Bitmap, kValues> bitmaps_;
};

}  // namespace qm
