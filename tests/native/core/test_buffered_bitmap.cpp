/*
 * Checks a bitmap fed through a fixed-size buffer, at two buffer capacities. Pushed ids reach the
 * bitmap when a push finds the buffer full or on flush(); insert and remove skip the buffer.
 * Operations on whole cells work on the bitmaps, so pending ids must be flushed first if they are
 * to count.
 */
#include "index/core/structures/buffered_bitmap/buffered_bitmap.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

template <class T>
class BufferedBitmapTest : public ::testing::Test {};
using Capacities = ::testing::Types<BufferedBitmap<128>, BufferedBitmap<32>>;
TYPED_TEST_SUITE(BufferedBitmapTest, Capacities);

TYPED_TEST(BufferedBitmapTest, PushedIdsAppearOnlyAfterAFlush) {
  constexpr size_t n = TypeParam::kCapacity;
  TypeParam cell;
  // More than half a buffer but less than a full one, so it stays pending. With capacity 128, rest
  // is 67 and total 323: ids 0 to 255 reach the bitmap and 256 to 322 wait.
  constexpr uint32_t rest = n / 2 + 3;
  const uint32_t total = 2 * n + rest;
  for (uint32_t id = 0; id < total; ++id) cell.push(id);
  // Two full buffers went in when the next push found them full.
  EXPECT_EQ(cell.bitmap().to_string(), Bitmap::from_range(0, 2 * n).to_string());
  EXPECT_EQ(cell.count(), rest);
  EXPECT_EQ(cell.pending().front(), 2 * n);
  EXPECT_EQ(cell.validate(), "");
  cell.flush();
  EXPECT_EQ(cell.bitmap().to_string(), Bitmap::from_range(0, total).to_string());
  EXPECT_EQ(cell.count(), 0u);
  cell.flush();  // nothing pending: no change
  EXPECT_EQ(cell.bitmap().cardinality(), total);
}

TYPED_TEST(BufferedBitmapTest, DirectWritesBypassTheBuffer) {
  TypeParam cell;
  cell.push(5);
  cell.insert(7);
  cell.remove(5);  // not recorded yet: the pending 5 survives
  EXPECT_EQ(cell.bitmap().to_string(), "{7}");
  cell.flush();
  EXPECT_EQ(cell.bitmap().to_string(), "{5, 7}");
}

TYPED_TEST(BufferedBitmapTest, RetainInAndUnion) {
  TypeParam a, b;
  for (uint32_t id : {1, 2, 3, 4}) a.insert(id);
  a.push(9);
  // The pending 9 is in the retained set and is still dropped, since only recorded ids are kept.
  a.retain_in(Bitmap{2, 4, 9});
  EXPECT_EQ(a.bitmap().to_string(), "{2, 4}");
  EXPECT_EQ(a.count(), 0u) << "narrowing discards pending ids";
  b.insert(100);
  b.push(200);
  a.union_with(b);
  EXPECT_EQ(a.bitmap().to_string(), "{2, 4, 100}") << "the other's buffer is not read";
  EXPECT_EQ(a.validate(), "");
}

}  // namespace
}  // namespace qm
