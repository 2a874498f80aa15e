#include "util/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;

// Keys drawn from `bits` random low bits (few bits: many equal keys, most
// bytes shared), payloads numbering the input so that stability shows.
Pairs random_pairs(size_t n, unsigned bits, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Pairs pairs;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = bits == 64 ? rng() : rng() & ((uint64_t{1} << bits) - 1);
    pairs.emplace_back(key, static_cast<uint32_t>(i));
  }
  return pairs;
}

class RadixSort : public ::testing::TestWithParam<unsigned> {};

TEST_P(RadixSort, AgreesWithAStableSortByKey) {
  for (size_t n : {0, 1, 2, 1000, 70000}) {
    Pairs pairs = random_pairs(n, GetParam(), static_cast<uint32_t>(n + GetParam()));
    Pairs want = pairs;
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Pairs scratch;
    radix_sort_by_key(pairs, scratch);
    EXPECT_EQ(pairs, want) << n << " pairs";
    radix_sort_by_key(pairs, scratch);  // sorted input stays as it is
    EXPECT_EQ(pairs, want) << n << " pairs, sorted again";
  }
}

INSTANTIATE_TEST_SUITE_P(KeyWidths, RadixSort, ::testing::Values(1u, 7u, 20u, 40u, 64u));

TEST(RadixSortKeys, HighBytesAloneDifferingStillSort) {
  Pairs pairs{{uint64_t{3} << 56, 0}, {uint64_t{1} << 56, 1}, {uint64_t{2} << 56, 2}, {uint64_t{1} << 56, 3}};
  Pairs scratch;
  radix_sort_by_key(pairs, scratch);
  EXPECT_EQ(pairs, (Pairs{{uint64_t{1} << 56, 1}, {uint64_t{1} << 56, 3}, {uint64_t{2} << 56, 2}, {uint64_t{3} << 56, 0}}));
}

}  // namespace
}  // namespace qm
