#pragma once
// Bit-matrix transposes for building bit slices: given the keys of 64
// neighbouring ids, one word per key, they give one word per key bit, bit b
// of which is that bit of key b. A 64 x 64 transpose is six rounds of masked
// swaps between the halves of ever smaller blocks (about 1,200 simple
// operations, where setting each key's bits one at a time takes a scattered
// write per set bit).

#include <cstddef>
#include <cstdint>

namespace qm {

namespace bit_transpose_detail {
// One round: swaps the upper `J` bits of each 2J-bit group of a[k] with the
// lower `J` bits of the group in a[k + J], for every k with bit J clear.
template <unsigned J, size_t N>
inline void swap_round(uint64_t (&a)[N], uint64_t mask) {
  for (size_t base = 0; base < N; base += 2 * J) {
    for (size_t k = base; k < base + J; ++k) {
      const uint64_t t = ((a[k] >> J) ^ a[k + J]) & mask;
      a[k] ^= t << J;
      a[k + J] ^= t;
    }
  }
}
}  // namespace bit_transpose_detail

/// Transposes the 64 x 64 bit matrix `a` in place: afterwards bit b of a[i]
/// is what bit i of a[b] was.
inline void transpose64(uint64_t (&a)[64]) {
  using bit_transpose_detail::swap_round;
  swap_round<32>(a, 0x00000000FFFFFFFFull);
  swap_round<16>(a, 0x0000FFFF0000FFFFull);
  swap_round<8>(a, 0x00FF00FF00FF00FFull);
  swap_round<4>(a, 0x0F0F0F0F0F0F0F0Full);
  swap_round<2>(a, 0x3333333333333333ull);
  swap_round<1>(a, 0x5555555555555555ull);
}

/// Transposes four 16 x 16 bit matrices side by side, one in each 16-bit
/// lane of `a`: afterwards bit r of lane L of a[i] is what bit i of lane L of
/// a[r] was. Loaded with a[r] lane L = the 16-bit key of id 16L + r, a[i] is
/// then the 64-id word of key bit i (bit 16L + r: that bit of that key).
inline void transpose16x4(uint64_t (&a)[16]) {
  using bit_transpose_detail::swap_round;
  swap_round<8>(a, 0x00FF00FF00FF00FFull);
  swap_round<4>(a, 0x0F0F0F0F0F0F0F0Full);
  swap_round<2>(a, 0x3333333333333333ull);
  swap_round<1>(a, 0x5555555555555555ull);
}

}  // namespace qm
