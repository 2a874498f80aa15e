#include "index/core/structures/bitmap/bitmap.h"

#include <gtest/gtest.h>

#include <random>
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
  std::vector<uint32_t> down;
  b.for_each_descending([&](uint32_t v) { down.push_back(v); });
  EXPECT_EQ(down, (std::vector<uint32_t>{4000000000u, 70000, 3}));
  Bitmap().for_each_descending([](uint32_t) { ADD_FAILURE() << "an empty bitmap has no ids"; });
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

// A block given as a bit array lands as if each id were added, whatever its
// density (either side of the 4096 ids that separate an array from a bitset)
// and whatever the bitmap held in that block and elsewhere.
TEST(Bitmap, OrWordsAddsTheBlocksIds) {
  std::mt19937_64 rng(3);
  const uint16_t block = 7;
  for (uint32_t count : {0u, 1u, 4096u, 4097u, 30000u, 65536u}) {
    std::vector<uint64_t> words(Bitmap::kBlockWords, 0);
    std::vector<uint32_t> ids;
    for (uint32_t low = 0; low < 65536; ++low) {
      // The first `count` ids of a random permutation's cut, spread over the block.
      const bool take = count == 65536 || (rng() % 65536) < count;
      if (!take) continue;
      words[low / 64] |= uint64_t{1} << (low % 64);
      ids.push_back((uint32_t{block} << 16) | low);
    }
    for (const std::vector<uint32_t>& held :
         {std::vector<uint32_t>{}, std::vector<uint32_t>{3, 1u << 20},
          std::vector<uint32_t>{(uint32_t{block} << 16) | 5, (uint32_t{block} << 16) | 65535, 9u << 16}}) {
      Bitmap subject = Bitmap::from_ids(held);
      Bitmap expected = Bitmap::from_ids(held);
      expected.add_many(ids);
      subject.or_words(block, words.data());
      EXPECT_EQ(subject, expected) << count << " ids over " << held.size();
      EXPECT_EQ(subject.validate(), "");
    }
  }
}

}  // namespace
}  // namespace qm
