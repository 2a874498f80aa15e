#include "util/segmented_vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "util/oom.h"

namespace qm {
namespace {

using Vec = SegmentedVector<std::unique_ptr<int>>;
constexpr size_t kBlock = Vec::kBlock;

void push(Vec& v, int x) {
  v.reserve_one();
  v.push_back(std::make_unique<int>(x));
}

void expect_holds(const Vec& v, size_t n) {
  ASSERT_EQ(v.size(), n);
  for (size_t k = 0; k < n; ++k) ASSERT_EQ(*v[k], static_cast<int>(k)) << k;
  size_t seen = 0;
  v.for_each([&](const std::unique_ptr<int>& p) { EXPECT_EQ(*p, static_cast<int>(seen++)); });
  EXPECT_EQ(seen, n);
}

// Across block boundaries: elements keep their places (move-only elements,
// so nothing is copied), popping back over a boundary and compacting frees
// what is unused, and growing again reuses or adds blocks.
TEST(SegmentedVector, GrowsShrinksAndGrowsAgainAcrossBlocks) {
  Vec v;
  EXPECT_TRUE(v.empty());
  for (size_t k = 0; k < 3 * kBlock + 5; ++k) push(v, static_cast<int>(k));
  const int* first = v[0].get();
  const std::unique_ptr<int>* slot = &v[kBlock + 1];
  for (size_t k = 3 * kBlock + 5; k < 4 * kBlock + 1; ++k) push(v, static_cast<int>(k));
  EXPECT_EQ(&v[kBlock + 1], slot) << "an element past the first block moved";
  EXPECT_EQ(v[0].get(), first);
  expect_holds(v, 4 * kBlock + 1);
  EXPECT_EQ(*v.back(), static_cast<int>(4 * kBlock));

  while (v.size() > 2 * kBlock - 1) v.pop_back();
  expect_holds(v, 2 * kBlock - 1);
  v.compact();
  expect_holds(v, 2 * kBlock - 1);
  for (size_t k = 2 * kBlock - 1; k < 3 * kBlock; ++k) push(v, static_cast<int>(k));
  expect_holds(v, 3 * kBlock);

  while (!v.empty()) v.pop_back();
  v.compact();
  expect_holds(v, 0);
  for (int k = 0; k < 20; ++k) push(v, k);
  expect_holds(v, 20);
}

// A failed reserve_one leaves everything as it was, in the first block's
// growth and when a new block is due.
TEST(SegmentedVector, FailedReserveChangesNothing) {
  for (size_t n : {size_t{0}, size_t{16}, kBlock, 2 * kBlock}) {
    Vec v;
    for (size_t k = 0; k < n; ++k) push(v, static_cast<int>(k));
    oom::arm(oom::Source::New, 0, true);
    EXPECT_THROW(v.reserve_one(), OutOfMemory) << n;
    oom::disarm();
    expect_holds(v, n);
    push(v, static_cast<int>(n));
    expect_holds(v, n + 1);
  }
}

}  // namespace
}  // namespace qm
