/*
 * Checks the in-place 64x64 and four-lane 16x16 bit transposes against their definition, one bit
 * at a time. Fixed seeds make each run use the same matrices.
 */
#include "util/bit_transpose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace qm {
namespace {

bool bit(uint64_t word, unsigned b) { return ((word >> b) & 1) != 0; }

// Random, single-bit, full and empty matrices: every bit lands where the
// definition puts it, and transposing twice gives the matrix back.
TEST(BitTranspose, SixtyFourBySixtyFour) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 20; ++round) {
    uint64_t a[64];
    for (uint64_t& row : a) {
      switch (round % 4) {
        case 0: row = rng(); break;
        case 1: row = uint64_t{1} << (rng() % 64); break;
        case 2: row = ~uint64_t{0}; break;
        // ANDing three random words leaves about one bit in eight set.
        default: row = rng() & rng() & rng(); break;
      }
    }
    uint64_t t[64];
    std::copy(std::begin(a), std::end(a), t);
    transpose64(t);
    for (unsigned i = 0; i < 64; ++i)
      for (unsigned b = 0; b < 64; ++b) ASSERT_EQ(bit(t[i], b), bit(a[b], i)) << i << " " << b;
    transpose64(t);
    for (unsigned r = 0; r < 64; ++r) ASSERT_EQ(t[r], a[r]);
  }
}

// Each lane of 16 bits is transposed on its own: for lane 2, bit 37 of row 3 (column 5) must land
// in bit 35 of row 5.
TEST(BitTranspose, FourLanesOfSixteenBySixteen) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 20; ++round) {
    uint64_t a[16];
    // Odd rounds clear the top four bits of each lane, so rows 12 to 15 of the result must be
    // zero.
    for (uint64_t& row : a) row = round % 2 == 0 ? rng() : rng() & 0x0FFF0FFF0FFF0FFFull;
    uint64_t t[16];
    std::copy(std::begin(a), std::end(a), t);
    transpose16x4(t);
    for (unsigned lane = 0; lane < 4; ++lane)
      for (unsigned i = 0; i < 16; ++i)
        for (unsigned r = 0; r < 16; ++r)
          ASSERT_EQ(bit(t[i], 16 * lane + r), bit(a[r], 16 * lane + i)) << lane << " " << i << " " << r;
  }
}

}  // namespace
}  // namespace qm
