/*
 * Checks a pair of bitmaps, one for true and one for false, each with its own buffer of pushed
 * ids. A pushed id stays pending until its side's buffer fills or flush() runs, while add and
 * remove act on the bitmap at once. The tests read both the bitmaps and the pending counts,
 * because an id waiting in a buffer is absent from true_ids() and false_ids().
 */
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr size_t kCap = BooleanBitmap::kBufferCapacity;

TEST(BooleanBitmap, PushFlushesAtCapacityPerSide) {
  BooleanBitmap b;
  Bitmap expected;
  for (uint32_t id = 1; id <= kCap; ++id) {
    // Interleaved false pushes must not disturb the true buffer's count.
    b.push(10000 + id, false);
    b.push(id, true);
    expected.add(id);
    if (id < kCap) {
      EXPECT_TRUE(b.true_ids().is_empty()) << "flushed early at push " << id;
      EXPECT_EQ(b.pending(true), id);
    }
    ASSERT_EQ(b.validate(), "");
  }
  EXPECT_EQ(b.true_ids(), expected) << "all 128 ids arrive at the 128th push";
  EXPECT_EQ(b.pending(true), 0u);
  EXPECT_EQ(b.false_ids().cardinality(), kCap) << "the false side flushed at its own 128th push";
  EXPECT_EQ(b.pending(false), 0u);

  b.push(kCap + 1, true);
  EXPECT_FALSE(b.true_ids().contains(kCap + 1)) << "the 129th stays buffered";
  b.flush();
  EXPECT_TRUE(b.true_ids().contains(kCap + 1));
  EXPECT_EQ(b.pending(true), 0u);
  EXPECT_EQ(b.validate(), "");
}

TEST(BooleanBitmap, DirectWritesAreVisibleAtOnce) {
  BooleanBitmap b;
  b.add(7, true);
  b.add(8, false);
  b.push(9, true);
  EXPECT_EQ(b.true_ids(), (Bitmap{7}));
  EXPECT_EQ(b.false_ids(), (Bitmap{8}));
  // Removal looks only at the side it is given, so 7 stays among the true ids.
  b.remove(7, false);  // wrong side: no effect
  EXPECT_EQ(b.ids(true), (Bitmap{7}));
  b.remove(7, true);
  EXPECT_TRUE(b.true_ids().is_empty());
  EXPECT_EQ(b.pending(true), 1u) << "direct removal leaves the buffer alone";
  EXPECT_EQ(b.validate(), "");
}

TEST(BooleanBitmap, UnionAndRetainKeepPendingIds) {
  BooleanBitmap a;
  BooleanBitmap other;
  a.add(1, true);
  a.add(2, false);
  a.push(3, true);
  other.add(4, true);
  other.add(5, false);
  other.push(6, false);

  // The two buffers are treated differently: the pending 6 of other goes straight into the false
  // bitmap, while this object's own pending 3 stays in its buffer.
  a.union_with(other);
  EXPECT_EQ(a.true_ids(), (Bitmap{1, 4}));
  EXPECT_EQ(a.false_ids(), (Bitmap{2, 5, 6})) << "other's pending ids are merged";
  EXPECT_EQ(a.pending(true), 1u);

  // The pending 3 joins the true ids before the cut: {1, 4} with 3, narrowed to {1, 3, 5}, leaves
  // {1, 3}.
  a.retain_in(Bitmap{1, 3, 5});
  EXPECT_EQ(a.true_ids(), (Bitmap{1, 3})) << "pending 3 is kept, not lost";
  EXPECT_EQ(a.false_ids(), (Bitmap{5}));
  EXPECT_EQ(a.pending(true), 0u);
  EXPECT_EQ(a.validate(), "");
}

TEST(BooleanBitmap, ValidateReportsAnIdOnBothSides) {
  BooleanBitmap b;
  b.add(5, true);
  // Adding to one side does not clear the id from the other, so keeping the sides disjoint is up
  // to the caller.
  b.add(5, false);
  EXPECT_NE(b.validate(), "");
}

}  // namespace
}  // namespace qm
