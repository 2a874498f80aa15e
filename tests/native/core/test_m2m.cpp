#include "index/core/structures/m2m/m2m_u32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

M2MU32 relation_of(const Pairs& pairs) {
  M2MU32 r;
  for (auto [owner, child] : pairs) r.add_pair(owner, child);
  return r;
}

// A bag answers as a set through its three forms: unsorted, sorted and a
// bitmap. Ids come one by one (in any order) and in batches (ascending, as
// a load brings them, or not), and go again, so that its size crosses both
// thresholds in each direction.
TEST(IdBag, MatchesASetThroughItsForms) {
  std::mt19937 rng(4242);
  auto pick = [&](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound)(rng); };
  for (const size_t top : {IdBag::kSortedFrom + 4, IdBag::kPromoteAt + 40}) {
    IdBag bag;
    std::set<uint32_t> model;
    size_t largest = 0;
    for (int step = 0; step < 4000; ++step) {
      const uint32_t id = pick(3) << 18 | pick(static_cast<uint32_t>(top));
      const bool grow = (step / 500) % 2 == 0;  // phases of growing, then of shrinking
      if (grow && pick(9) == 0) {
        // A batch of new ids, ascending and after the others half the time.
        std::vector<uint32_t> fresh;
        const uint32_t from = step % 2 == 0 && !model.empty() ? *model.rbegin() + 1 : id;
        for (uint32_t k = 0; k < 1 + pick(20); ++k) {
          const uint32_t candidate = step % 2 == 0 ? from + k * 3 : pick(3) << 18 | pick(static_cast<uint32_t>(top));
          if (!model.contains(candidate) && std::find(fresh.begin(), fresh.end(), candidate) == fresh.end())
            fresh.push_back(candidate);
        }
        bag.insert_new(fresh);
        model.insert(fresh.begin(), fresh.end());
      } else if (grow == (pick(3) != 0)) {
        ASSERT_EQ(bag.insert(id), model.insert(id).second) << "step " << step;
      } else {
        // Mostly an id the bag holds, so that shrinking phases shrink it.
        const uint32_t gone = model.empty() || pick(3) == 0 ? id : *std::next(model.begin(), pick(model.size() - 1));
        ASSERT_EQ(bag.erase(gone), model.erase(gone) == 1) << "step " << step;
      }
      largest = std::max(largest, model.size());
      ASSERT_EQ(bag.size(), model.size()) << "step " << step;
      ASSERT_EQ(bag.contains(id), model.contains(id)) << "step " << step;
      if (step % 50 != 0) continue;
      Bitmap all;
      bag.add_to(all);
      Bitmap want;
      for (uint32_t k : model) want.add(k);
      ASSERT_EQ(all, want) << "step " << step;
      size_t seen = 0;
      bag.any_of([&](uint32_t k) {
        seen += model.contains(k) ? 1 : 0;
        return false;
      });
      ASSERT_EQ(seen, model.size()) << "step " << step;
      bag.shrink_to_fit();
    }
    EXPECT_GT(largest, top == IdBag::kSortedFrom + 4 ? IdBag::kSortedFrom : IdBag::kPromoteAt);
  }
}

TEST(M2MU32, NibbleLookupsAndTheirPrecision) {
  {
    const M2MU32 r;
    EXPECT_TRUE(r.nibble_owners_of(5, r.nibble_all_owners()).is_empty());
    EXPECT_TRUE(r.nibble_children_of(5, r.nibble_all_children()).is_empty());
    EXPECT_TRUE(r.owners_of(5).is_empty());
    EXPECT_FALSE(r.has_child(5));
  }
  {
    const M2MU32 r = relation_of({{1, 100}, {2, 200}});
    EXPECT_EQ(r.nibble_owners_of(100, r.nibble_all_owners()), (Bitmap{1}));
    EXPECT_EQ(r.nibble_owners_of(200, r.nibble_all_owners()), (Bitmap{2}));
    EXPECT_EQ(r.nibble_children_of(1, r.nibble_all_children()), (Bitmap{100}));
  }
  {
    // 0x11 was never paired but matches 0x01 on nibble 0 and 0x10 on nibble 1.
    const M2MU32 r = relation_of({{0x01, 7}, {0x10, 7}});
    EXPECT_EQ(r.nibble_owners_of(7, r.nibble_all_owners()), (Bitmap{0x01, 0x10}));
    EXPECT_EQ(r.nibble_children_of(0x11, r.nibble_all_children()), (Bitmap{7}));
    EXPECT_TRUE(r.children_of(0x11).is_empty()) << "the exact look-up has no false partner";
    EXPECT_EQ(r.owners_of(7), (Bitmap{0x01, 0x10}));
  }
}

TEST(M2MU32, ExactRemovalClearsOnlyUnsharedEvidence) {
  struct Case {
    const char* name;
    Pairs pairs;
    std::pair<uint32_t, uint32_t> removed;
  };
  const Case cases[] = {
      {"only pair", {{5, 9}}, {5, 9}},
      {"child keeps an owner sharing nibble 1", {{0x01, 7}, {0x10, 7}}, {0x01, 7}},
      {"owner keeps a child sharing nibbles", {{3, 0x21}, {3, 0x31}}, {3, 0x21}},
      {"digit-by-digit lookalikes", {{0x01, 7}, {0x10, 8}, {0x11, 9}}, {0x11, 9}},
      {"high nibbles", {{0xF0000001u, 0x10000000u}, {0xF0000002u, 0x10000000u}}, {0xF0000001u, 0x10000000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    M2MU32 r = relation_of(c.pairs);
    ASSERT_TRUE(r.remove_pair(c.removed.first, c.removed.second));
    EXPECT_FALSE(r.remove_pair(c.removed.first, c.removed.second)) << "second removal is a no-op";
    // validate() compares the nibble halves with those rebuilt from the
    // remaining pairs: exact removal leaves no stale and no missing bit.
    EXPECT_EQ(r.validate(), "");
    Pairs rest;
    for (auto p : c.pairs) {
      if (p != c.removed) rest.push_back(p);
    }
    const M2MU32 rebuilt = relation_of(rest);
    for (unsigned k = 0; k < M2MU32::kLevels; ++k) {
      EXPECT_TRUE(r.forward(k) == rebuilt.forward(k)) << "forward level " << k;
      EXPECT_TRUE(r.backward(k) == rebuilt.backward(k)) << "backward level " << k;
    }
    EXPECT_FALSE(r.owners_of(c.removed.second).contains(c.removed.first));
  }
  M2MU32 r = relation_of({{5, 9}});
  r.remove_pair(5, 9);
  EXPECT_TRUE(r.nibble_owners_of(9, r.nibble_all_owners()).is_empty());
  EXPECT_TRUE(r.nibble_children_of(5, r.nibble_all_children()).is_empty());
  EXPECT_FALSE(r.has_child(9));
  EXPECT_EQ(r.pair_count(), 0u);
}

/// Random pairs from small id ranges (so nibbles collide often), with some
/// children shared by many owners, against a set of pairs.
TEST(M2MU32, MatchesShadowModel) {
  std::mt19937 rng(12345);
  M2MU32 r;
  std::set<std::pair<uint32_t, uint32_t>> model;
  auto pick = [&](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound)(rng); };
  for (int step = 0; step < 3000; ++step) {
    // A few heavy children (0..2) get many owners, which moves their owner
    // lists into bitmaps.
    const uint32_t owner = pick(80) | (pick(3) << 28);
    const uint32_t child = step % 3 == 0 ? pick(2) : 0x100 + pick(60);
    if (pick(2) != 0) {
      EXPECT_EQ(r.add_pair(owner, child), model.emplace(owner, child).second);
    } else {
      EXPECT_EQ(r.remove_pair(owner, child), model.erase({owner, child}) == 1);
    }
    if (step % 100 != 0) continue;
    ASSERT_EQ(r.validate(), "") << "step " << step;
    std::map<uint32_t, Bitmap> owners;
    std::map<uint32_t, Bitmap> children;
    for (auto [o, c] : model) {
      owners[c].add(o);
      children[o].add(c);
    }
    ASSERT_EQ(r.pair_count(), model.size());
    for (auto& [c, os] : owners) {
      ASSERT_EQ(r.owners_of(c), os) << "child " << c;
      ASSERT_EQ(r.owner_count(c), os.cardinality());
      ASSERT_TRUE(r.has_child(c));
      ASSERT_TRUE(os.is_subset_of(r.nibble_owners_of(c, r.nibble_all_owners())));
    }
    for (auto& [o, cs] : children) ASSERT_EQ(r.children_of(o), cs) << "owner " << o;
    // Set forms, through both walking strategies (few ids, many ids).
    for (const Bitmap& ids : {Bitmap{0, 1, 0x105}, Bitmap::from_range(0, 0x200)}) {
      Bitmap want_owners;
      for (auto& [c, os] : owners) {
        if (ids.contains(c)) want_owners |= os;
      }
      ASSERT_EQ(r.owners_of_ids(ids), want_owners);
    }
    for (const Bitmap& some_owners : {Bitmap{1, 2, 3, 0x10000005u}, Bitmap::from_range(0, 0x20000000u)}) {
      Bitmap want_children;
      for (auto& [o, cs] : children) {
        if (some_owners.contains(o)) want_children |= cs;
      }
      ASSERT_EQ(r.children_of_ids(some_owners), want_children);
    }
  }
  // Remove everything: the nibble halves must end empty.
  for (auto [o, c] : model) ASSERT_TRUE(r.remove_pair(o, c));
  EXPECT_EQ(r.validate(), "");
  EXPECT_TRUE(r.nibble_all_owners().is_empty());
  EXPECT_TRUE(r.nibble_all_children().is_empty());
}

// A batch recorded by add_pairs makes the relation add_pair makes one pair
// at a time, whatever the order: ascending owners as a bulk load brings them,
// repeats within a batch and of pairs recorded before, ids in several
// 65,536-id blocks, small batches and large ones.
TEST(M2MU32, BatchEqualsOneByOne) {
  std::mt19937 rng(777);
  auto pick = [&](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound)(rng); };
  M2MU32 one_by_one = relation_of({{1, 7}, {2, 7}, {0x30000, 9}});
  M2MU32 batched = relation_of({{1, 7}, {2, 7}, {0x30000, 9}});
  uint32_t next_owner = 0x100;
  for (int batch = 0; batch < 6; ++batch) {
    Pairs pairs;
    // Small batches set the evidence id by id, large ones a block at a time.
    const int size = batch % 3 == 2 ? 9000 : 700;
    for (int k = 0; k < size; ++k) {
      const bool ascending = batch % 2 == 0;
      const uint32_t owner = ascending ? next_owner++ : pick(3) << 16 | pick(0x3000);
      const uint32_t child = k % 5 == 0 ? 7 : pick(1) << 17 | pick(200);
      pairs.emplace_back(owner, child);
      if (k % 50 == 0) pairs.emplace_back(owner, child);
    }
    pairs.emplace_back(1, 7);
    std::vector<char> made(pairs.size(), 2);
    batched.add_pairs(pairs, made);
    for (size_t k = 0; k < pairs.size(); ++k)
      ASSERT_EQ(made[k] != 0, one_by_one.add_pair(pairs[k].first, pairs[k].second)) << "pair " << k;
    ASSERT_EQ(batched.validate(), "") << "batch " << batch;
    ASSERT_EQ(batched.pair_count(), one_by_one.pair_count());
    for (unsigned level = 0; level < M2MU32::kLevels; ++level) {
      ASSERT_EQ(batched.forward(level), one_by_one.forward(level)) << "level " << level;
      ASSERT_EQ(batched.backward(level), one_by_one.backward(level)) << "level " << level;
    }
  }
}

// Keeping a set of owners leaves the relation add_pair would build from the
// pairs that stay, whether few pairs go (removed one by one) or most do
// (halves rebuilt). Child 0 is shared by every owner, as a nested index's
// common child is.
TEST(M2MU32, RetainOwnersEqualsRebuildFromKeptPairs) {
  Pairs pairs;
  for (uint32_t owner = 1; owner <= 200; ++owner) {
    pairs.emplace_back(owner, 0);
    pairs.emplace_back(owner, 0x1000 + owner % 7);
    if (owner % 3 == 0) pairs.emplace_back(owner, 0x20000 + owner);
  }
  for (const Bitmap& kept : {Bitmap::from_range(1, 190), Bitmap{5, 6, 7, 99, 300}, Bitmap(), Bitmap::from_range(0, 500)}) {
    M2MU32 r = relation_of(pairs);
    r.retain_owners(kept);
    Pairs staying;
    for (auto [owner, child] : pairs)
      if (kept.contains(owner)) staying.emplace_back(owner, child);
    const M2MU32 want = relation_of(staying);
    ASSERT_EQ(r.validate(), "");
    EXPECT_EQ(r.pair_count(), want.pair_count());
    for (unsigned k = 0; k < M2MU32::kLevels; ++k) {
      EXPECT_TRUE(r.forward(k) == want.forward(k)) << "forward level " << k;
      EXPECT_TRUE(r.backward(k) == want.backward(k)) << "backward level " << k;
    }
    for (uint32_t child : {0u, 0x1003u, 0x20003u}) EXPECT_EQ(r.owners_of(child), want.owners_of(child));
    EXPECT_EQ(r.has_child(0x20003), want.has_child(0x20003));
  }
}

}  // namespace
}  // namespace qm
