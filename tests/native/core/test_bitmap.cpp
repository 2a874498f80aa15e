#include "index/core/structures/bitmap/bitmap.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

TEST(Bitmap, AddRemoveContainsAndOrder) {
  Bitmap b;
  EXPECT_TRUE(b.is_empty());
  for (uint32_t v : {70000u, 3u, 5u, 3u, 4000000000u}) b.add(v);
  EXPECT_EQ(b.cardinality(), 4u);
  EXPECT_EQ(b.to_vector(), (std::vector<uint32_t>{3, 5, 70000, 4000000000u}));
  EXPECT_EQ(b.maximum(), 4000000000u);
  b.remove(5);
  EXPECT_FALSE(b.contains(5));
  std::vector<uint32_t> seen(b.begin(), b.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 70000, 4000000000u}));
}

TEST(Bitmap, AlgebraAndCopies) {
  const Bitmap a{1, 2, 3, 100000};
  const Bitmap b{2, 3, 4};
  EXPECT_EQ((a & b), (Bitmap{2, 3}));
  EXPECT_EQ((a | b), (Bitmap{1, 2, 3, 4, 100000}));
  EXPECT_EQ((a - b), (Bitmap{1, 100000}));
  Bitmap c = a;
  c &= b;
  EXPECT_EQ(c, (Bitmap{2, 3}));
  EXPECT_EQ(a.cardinality(), 4u) << "copy must not alias";
  Bitmap moved = std::move(c);
  EXPECT_TRUE(c.is_empty());  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(moved, (Bitmap{2, 3}));
  const Bitmap* parts[] = {&a, &b, &moved};
  EXPECT_EQ(Bitmap::or_many(parts), (Bitmap{1, 2, 3, 4, 100000}));
  EXPECT_EQ(Bitmap::from_range(5, 8), (Bitmap{5, 6, 7}));
}

}  // namespace
}  // namespace qm
