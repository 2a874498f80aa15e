#include "index/core/structures/bitmap/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "util/oom.h"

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
// and whatever the bitmap held in that block (nothing, an array, a bitset)
// and elsewhere (before it, after it).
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
    std::vector<uint32_t> bitset_last = {3};  // block 7 a bitset, and the last block
    for (uint32_t low = 0; low < 10000; low += 2) bitset_last.push_back((uint32_t{block} << 16) | low);
    for (const std::vector<uint32_t>& held :
         {std::vector<uint32_t>{}, std::vector<uint32_t>{3, 1u << 20}, std::vector<uint32_t>{3, 6u << 16},
          std::vector<uint32_t>{(uint32_t{block} << 16) | 5, (uint32_t{block} << 16) | 65535, 9u << 16},
          std::vector<uint32_t>{(uint32_t{block} << 16) | 5, (uint32_t{block} << 16) | 65535}, bitset_last}) {
      Bitmap subject = Bitmap::from_ids(held);
      Bitmap expected;
      for (uint32_t id : held) expected.add(id);
      for (uint32_t id : ids) expected.add(id);
      subject.or_words(block, words.data());
      EXPECT_EQ(subject, expected) << count << " ids over " << held.size();
      EXPECT_EQ(subject.cardinality(), expected.cardinality()) << count << " ids over " << held.size();
      EXPECT_EQ(subject.validate(), "");
    }
  }
}

// A block that or_words fills is held as CRoaring's union holds it: a run
// container of a few bytes, not an 8 KiB bitset.
TEST(Bitmap, OrWordsThatFillABlockKeepItSmall) {
  const uint32_t block = 7;
  Bitmap subject;
  subject.add(3);
  for (uint32_t low = 0; low < 65536; low += 2) subject.add((block << 16) | low);
  std::vector<uint64_t> odd(Bitmap::kBlockWords, 0xAAAAAAAAAAAAAAAAull);
  subject.or_words(block, odd.data());
  EXPECT_EQ(subject.cardinality(), 65537u);
  EXPECT_EQ(subject, Bitmap::from_range(block << 16, (block + 1) << 16) | Bitmap{3});
  EXPECT_LT(subject.size_in_bytes(), 1024u);
  EXPECT_EQ(subject.validate(), "");
}

// add_many appends ids that ascend from the last block held on a block's run
// at a time: whatever the last block holds (array, bitset, run container),
// across the array/bitset bound, and with the first id out of order (or one
// an array holds already, or one of an earlier block) handing the rest to
// one-by-one insertion. Each case must hold what
// adding its ids one by one holds. A failed allocation mid-way still leaves
// the whole result, reported.
TEST(Bitmap, AddManyMatchesAddingOneByOne) {
  const uint32_t b5 = 5u << 16;
  std::vector<uint32_t> dense_run;  // 3000 ids of block 5 from 1000 on, then 2000 in block 6
  for (uint32_t k = 0; k < 3000; ++k) dense_run.push_back(b5 + 1000 + k);
  for (uint32_t k = 0; k < 2000; ++k) dense_run.push_back(b5 + 65536 + 3 * k);
  std::vector<uint32_t> big_block;  // 5000 ids: a bitset
  for (uint32_t k = 0; k < 5000; ++k) big_block.push_back(b5 + 2 * k);
  std::vector<uint32_t> out_of_order = {b5 + 10, b5 + 20, b5 + 15, b5 + 70000, 7};
  std::vector<uint32_t> repeated = {b5 + 10, b5 + 11, b5 + 11, b5 + 12};
  std::vector<uint32_t> below = {b5 + 1, b5 + 50000, b5 + 90000};
  std::vector<uint32_t> run_held;  // block 5's first 2000 ids: a run container once optimized
  for (uint32_t k = 0; k < 2000; ++k) run_held.push_back(b5 + k);
  std::vector<uint32_t> array_held;  // 3000 ids of block 5: one more run of 1500 makes a bitset
  for (uint32_t k = 0; k < 3000; ++k) array_held.push_back(b5 + 2 * k);
  std::vector<uint32_t> after_array;
  for (uint32_t k = 0; k < 1500; ++k) after_array.push_back(b5 + 6000 + k);
  struct Case {
    const char* name;
    std::vector<uint32_t> held;
    bool optimize;
    std::vector<uint32_t> added;
  };
  const std::vector<Case> cases = {
      {"into an empty bitmap", {}, false, dense_run},
      {"a bitset's worth into an empty bitmap", {}, false, big_block},
      {"after an array, past the array bound", array_held, false, after_array},
      {"after a bitset", big_block, false, {b5 + 20000, b5 + 20001, b5 + 65535, b5 + 65536}},
      {"into a bitset, some held", big_block, false, {b5 + 3, b5 + 4, b5 + 5, b5 + 9998, b5 + 20000, b5 + 70000}},
      {"into a block before the last", {b5 + 70000}, false, {b5 + 1, b5 + 2, b5 + 80000}},
      {"after a run container", run_held, true, {b5 + 2500, b5 + 2501, b5 + 70000}},
      {"after ids of another block", {3, 70000}, false, dense_run},
      {"an id out of order", {3}, false, out_of_order},
      {"an id twice", {3}, false, repeated},
      {"not above the last id held", {b5 + 40000}, false, below},
  };
  for (const Case& c : cases) {
    for (const bool failing : {false, true}) {
      Bitmap subject;
      Bitmap expected;
      for (uint32_t id : c.held) subject.add(id);
      if (c.optimize) subject.run_optimize();
      for (uint32_t id : c.held) expected.add(id);
      for (uint32_t id : c.added) expected.add(id);
      bool threw = false;
      if (failing) oom::arm(oom::Source::Bitmap, 0, false);
      try {
        subject.add_many(c.added);
      } catch (const OutOfMemory&) {
        threw = true;
      }
      oom::disarm();
      EXPECT_EQ(threw, failing) << c.name;
      EXPECT_EQ(subject, expected) << c.name;
      EXPECT_EQ(subject.validate(), "") << c.name;
      EXPECT_EQ(subject.cardinality(), expected.cardinality()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm
