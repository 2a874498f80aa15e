// The ordered point table against a shadow model: equality, ranges and their
// estimates, through insertion, removal, narrowing, merging and packing, over
// key spaces that share keys, spread them and arrive in ascending order; and
// sorted batches into empty, smaller and larger tables.

#include "index/core/structures/ordered_points/ordered_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <vector>

namespace qm {
namespace {

using Shadow = std::map<uint64_t, std::set<uint32_t>>;

Bitmap ids_in(const Shadow& shadow, uint64_t lo, uint64_t hi) {
  Bitmap out;
  if (lo > hi) return out;
  for (auto it = shadow.lower_bound(lo); it != shadow.end() && it->first <= hi; ++it) {
    for (uint32_t id : it->second) out.add(id);
  }
  return out;
}

void expect_matches(const OrderedPoints& points, const Shadow& shadow, std::mt19937_64& rng, uint64_t key_space,
                    int probes = 200) {
  ASSERT_EQ(points.validate(), "");
  ASSERT_EQ(points.size(), shadow.size());
  uint64_t pairs = 0;
  for (const auto& [key, ids] : shadow) pairs += ids.size();
  ASSERT_EQ(points.id_count(), pairs);
  // Every pair in order, ids of one key ascending.
  std::vector<std::pair<uint64_t, uint32_t>> seen, want;
  points.for_each([&](uint64_t key, uint32_t id) { seen.emplace_back(key, id); });
  for (const auto& [key, ids] : shadow)
    for (uint32_t id : ids) want.emplace_back(key, id);
  ASSERT_EQ(seen, want);
  for (int probe = 0; probe < probes; ++probe) {
    const uint64_t key = rng() % (key_space + 2);
    auto it = shadow.find(key);
    const uint64_t n = it == shadow.end() ? 0 : it->second.size();
    ASSERT_EQ(points.count(key), n) << "key " << key;
    ASSERT_EQ(points.ids(key), ids_in(shadow, key, key)) << "key " << key;
    uint64_t lo = rng() % (key_space + 2), hi = rng() % (key_space + 2);
    if (probe % 3 == 0 && lo > hi) std::swap(lo, hi);
    const Bitmap range = ids_in(shadow, lo, hi);
    ASSERT_EQ(points.range_ids(lo, hi), range) << lo << ".." << hi;
    uint64_t in_range = 0;
    if (lo <= hi)
      for (auto r = shadow.lower_bound(lo); r != shadow.end() && r->first <= hi; ++r) in_range += r->second.size();
    // An upper bound of what the range holds, exact once the limit is passed.
    ASSERT_GE(points.estimate_ids(lo, hi, UINT64_MAX), in_range);
    if (in_range > 0) {
      ASSERT_GT(points.estimate_ids(lo, hi, in_range - 1), in_range - 1);
    }
  }
}

struct Pattern {
  const char* name;
  uint64_t key_space;
  bool ascending;  // keys mostly arrive in ascending order
};

class OrderedPointsModel : public ::testing::TestWithParam<Pattern> {};

TEST_P(OrderedPointsModel, MatchesShadowModel) {
  const Pattern p = GetParam();
  std::mt19937_64 rng(p.key_space);
  OrderedPoints points;
  Shadow shadow;
  uint64_t next_key = 0;
  for (int round = 0; round < 5; ++round) {
    for (int step = 0; step < 6000; ++step) {
      const uint64_t key = p.ascending ? (next_key++ % p.key_space) : rng() % p.key_space;
      const auto id = static_cast<uint32_t>(1 + rng() % 900);
      if (rng() % 4 != 0) {
        points.add(key, id);
        shadow[key].insert(id);
      } else {
        const uint64_t gone = rng() % p.key_space;
        points.remove(gone, id);
        if (auto it = shadow.find(gone); it != shadow.end()) {
          it->second.erase(id);
          if (it->second.empty()) shadow.erase(it);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, rng, p.key_space));
    // Narrowing erases emptied keys and packs the leaves.
    Bitmap keep;
    for (uint32_t id = 1; id <= 900; ++id)
      if (rng() % 3 == 0) keep.add(id);
    points.retain_in(keep);
    for (auto it = shadow.begin(); it != shadow.end();) {
      std::erase_if(it->second, [&](uint32_t id) { return !keep.contains(id); });
      it = it->second.empty() ? shadow.erase(it) : std::next(it);
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, rng, p.key_space));
    const size_t leaves = (points.size() + OrderedPoints::kLeafSlots - 1) / OrderedPoints::kLeafSlots;
    EXPECT_LE(points.table_bytes(), 4 * (leaves + 1) * (OrderedPoints::kLeafSlots * 12 + 64) + 64 * points.size())
        << "narrowing keeps the room";
    // Merging another random table in.
    OrderedPoints other;
    Shadow other_shadow;
    for (int step = 0; step < 800; ++step) {
      const uint64_t key = rng() % p.key_space;
      const auto id = static_cast<uint32_t>(1 + rng() % 900);
      other.add(key, id);
      other_shadow[key].insert(id);
    }
    points.union_with(other);
    for (const auto& [key, ids] : other_shadow) shadow[key].insert(ids.begin(), ids.end());
    ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, rng, p.key_space));
  }
  // Removing everything one by one gives everything back.
  for (const auto& [key, ids] : shadow)
    for (uint32_t id : ids) points.remove(key, id);
  EXPECT_EQ(points.size(), 0u);
  EXPECT_EQ(points.table_bytes(), 0u);
  ASSERT_EQ(points.validate(), "");
}

INSTANTIATE_TEST_SUITE_P(Keys, OrderedPointsModel,
                         ::testing::Values(Pattern{"shared", 7, false}, Pattern{"few", 300, false},
                                           Pattern{"spread", 1'000'000, false}, Pattern{"ascending", 50'000, true}),
                         [](const auto& info) { return info.param.name; });

// Keys at the ends of the word range and ranges that touch them.
TEST(OrderedPoints, ExtremeKeys) {
  OrderedPoints points;
  const uint64_t top = ~uint64_t{0};
  points.add(0, 1);
  points.add(top, 2);
  points.add(top, 3);
  points.add(top - 1, 4);
  EXPECT_EQ(points.range_ids(0, top), Bitmap({1, 2, 3, 4}));
  EXPECT_EQ(points.range_ids(top, top), Bitmap({2, 3}));
  EXPECT_EQ(points.range_ids(1, top - 1), Bitmap({4}));
  EXPECT_EQ(points.range_ids(top, 0), Bitmap());
  EXPECT_EQ(points.validate(), "");
}

// Ascending keys fill their leaves: about 12 bytes per key.
TEST(OrderedPoints, AscendingKeysFillLeaves) {
  OrderedPoints points;
  constexpr uint32_t kKeys = 100'000;
  for (uint32_t i = 0; i < kKeys; ++i) points.add(uint64_t{i} * 3, i);
  EXPECT_LT(points.table_bytes(), kKeys * 13);
  OrderedPoints shuffled;
  std::vector<uint32_t> order(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (uint32_t i : order) shuffled.add(uint64_t{i} * 3, i);
  EXPECT_LT(shuffled.table_bytes(), kKeys * 20);
  EXPECT_EQ(shuffled.validate(), "");
}


// ------------------------------------------------------------ sorted batches

using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;

// A table filled one add() at a time, then a batch: keys drawn from
// [lo, lo + span), ids from [1, id_space]; some pairs repeat, and some repeat
// pairs the table holds. Then single writes, then a second batch.
struct Batch {
  const char* name;
  uint64_t table_pairs;   // added one by one first
  uint64_t table_space;   // their keys in [0, table_space)
  bool table_ascending;   // their keys 0, 1, 2, ...
  uint64_t pairs;         // in the batch
  uint64_t lo, span;      // its keys
  uint32_t id_space;
  bool recorded = true;   // the first batch repeats pairs of the table
  bool sorted = true;     // else the batch comes shuffled
  friend void PrintTo(const Batch& b, std::ostream* os) { *os << b.name; }
};

Pairs draw_batch(const Batch& b, const Shadow& shadow, std::mt19937_64& rng) {
  Pairs pairs;
  std::vector<std::pair<uint64_t, uint32_t>> recorded;
  if (b.recorded) {
    for (const auto& [key, ids] : shadow)
      for (uint32_t id : ids) recorded.emplace_back(key, id);
  }
  for (uint64_t i = 0; i < b.pairs; ++i) {
    const uint64_t roll = rng() % 8;
    if (roll == 0 && !pairs.empty()) {
      pairs.push_back(pairs[rng() % pairs.size()]);  // repeated in the batch
    } else if (roll == 1 && !recorded.empty()) {
      pairs.push_back(recorded[rng() % recorded.size()]);  // already recorded
    } else {
      const uint64_t key = b.span == 0 ? rng() : b.lo + rng() % b.span;
      pairs.emplace_back(key, static_cast<uint32_t>(1 + rng() % b.id_space));
    }
  }
  if (b.sorted) {
    std::sort(pairs.begin(), pairs.end());
  } else {
    std::shuffle(pairs.begin(), pairs.end(), rng);
  }
  return pairs;
}

void record(Shadow& shadow, const Pairs& pairs) {
  for (const auto& [key, id] : pairs) shadow[key].insert(id);
}

class OrderedPointsBatch : public ::testing::TestWithParam<Batch> {};

// Each probe walks the shadow over a random range: fewer than above, more often.
constexpr int kProbes = 60;

TEST_P(OrderedPointsBatch, MatchesShadowModel) {
  const Batch b = GetParam();
  std::mt19937_64 rng(b.pairs * 31 + b.table_pairs);
  const uint64_t key_space = std::max(b.table_space, b.span == 0 ? uint64_t{1} << 40 : b.lo + b.span);
  OrderedPoints points;
  Shadow shadow;
  for (uint64_t i = 0; i < b.table_pairs; ++i) {
    const uint64_t key = b.table_ascending ? i : rng() % b.table_space;
    const auto id = static_cast<uint32_t>(1 + rng() % b.id_space);
    points.add(key, id);
    shadow[key].insert(id);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("batch " + std::to_string(round));
    Batch drawn = b;
    drawn.recorded = b.recorded || round > 0;
    const Pairs batch = draw_batch(drawn, shadow, rng);
    points.add_sorted(batch);
    record(shadow, batch);
    ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, rng, key_space, kProbes));
    // Single writes over what the batch made: removals that empty keys and
    // sets, adds that split its leaves.
    for (int step = 0; step < 4000; ++step) {
      const auto id = static_cast<uint32_t>(1 + rng() % b.id_space);
      if (rng() % 2 == 0 && !shadow.empty()) {
        auto it = std::next(shadow.begin(), static_cast<ptrdiff_t>(rng() % std::min<size_t>(shadow.size(), 64)));
        if (rng() % 2 == 0) it = shadow.lower_bound(batch[rng() % batch.size()].first);
        if (it == shadow.end()) continue;
        const uint32_t gone = rng() % 2 == 0 ? *it->second.begin() : id;
        points.remove(it->first, gone);
        it->second.erase(gone);
        if (it->second.empty()) shadow.erase(it);
      } else {
        const uint64_t key = b.span == 0 ? rng() : b.lo + rng() % b.span;
        points.add(key, id);
        shadow[key].insert(id);
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, rng, key_space, kProbes));
  }
  // A copy of it merged into another table gives the same content.
  OrderedPoints other;
  other.add(b.lo, 1);
  Shadow other_shadow = shadow;
  other_shadow[b.lo].insert(1);
  other.union_with(points);
  ASSERT_NO_FATAL_FAILURE(expect_matches(other, other_shadow, rng, key_space, kProbes));
  // Taking back every pair, one by one, gives everything back.
  for (const auto& [key, ids] : shadow)
    for (uint32_t id : ids) points.remove(key, id);
  EXPECT_EQ(points.size(), 0u);
  EXPECT_EQ(points.table_bytes(), 0u);
  ASSERT_EQ(points.validate(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderedPointsBatch,
    ::testing::Values(
        // Into an empty table: spread keys, keys of many ids (sets of every
        // size), keys over the whole word.
        Batch{"empty_spread", 0, 1, false, 12'000, 0, 1'000'000, 900},
        Batch{"empty_shared", 0, 1, false, 12'000, 0, 200, 5000},
        Batch{"empty_few_keys_many_ids", 0, 1, false, 12'000, 0, 5, 60'000},
        Batch{"empty_whole_word", 0, 1, false, 5'000, 0, 0, 900},
        // Past the last key, after a last leaf that is full (ascending adds
        // fill it) or not.
        Batch{"append_after_full_leaf", 128 * 40, 0, true, 12'000, 128 * 40, 30'000, 900, false},
        Batch{"append_after_partial_leaf", 128 * 40 + 17, 0, true, 12'000, 128 * 40 + 17, 30'000, 900, false},
        Batch{"append_shared", 3'000, 3'000, false, 12'000, 3'000, 300, 5000, false},
        // Into a table: among its keys (inline and sets), a batch larger than
        // the table, one crowded into a few of its leaves (each splits into
        // many), keys of many ids gaining more, small sets growing, a batch
        // small enough to go in one add at a time, and one out of order.
        Batch{"merge_spread", 15'000, 100'000, false, 10'000, 0, 100'000, 900},
        Batch{"merge_larger_than_table", 2'000, 100'000, false, 20'000, 0, 100'000, 900},
        Batch{"merge_crowded", 10'000, 20'000'000, false, 10'000, 5'000'000, 30'000, 900},
        Batch{"merge_shared", 10'000, 300, false, 10'000, 0, 300, 5000},
        Batch{"merge_small_sets", 6'000, 3'000, false, 3'000, 0, 3'000, 900},
        Batch{"merge_small_batch", 30'000, 1'000'000, false, 200, 0, 1'000'000, 900},
        Batch{"merge_out_of_order", 10'000, 100'000, false, 3'000, 0, 100'000, 900, true, false}),
    [](const auto& info) { return info.param.name; });

// A batch gives the same content as one add() per pair, whatever the table
// held (an inline id or a set under the same key), and repeats change
// nothing.
TEST(OrderedPoints, BatchOfRecordedPairsChangesNothing) {
  OrderedPoints points;
  for (uint64_t key = 0; key < 2000; ++key) {
    for (uint32_t id = 0; id <= key % 6; ++id) points.add(key * 10, id);
  }
  Pairs recorded;
  points.for_each([&](uint64_t key, uint32_t id) { recorded.emplace_back(key, id); });
  const size_t bytes = points.table_bytes();
  points.add_sorted(recorded);
  Pairs after;
  points.for_each([&](uint64_t key, uint32_t id) { after.emplace_back(key, id); });
  EXPECT_EQ(after, recorded);
  EXPECT_EQ(points.table_bytes(), bytes);
  EXPECT_EQ(points.validate(), "");
}

// add_in_order builds the very table add() of each pair builds: batches of
// new keys spread over leaves that hold shared keys (their set flags move
// with the slots), keys already recorded, keys repeated in the batch, keys
// past the end, and runs too long for their leaf's room.
TEST(OrderedPoints, InOrderBuildsWhatAddBuilds) {
  std::mt19937_64 rng(11);
  for (uint64_t key_space : {uint64_t{3'000}, uint64_t{1'000'000}}) {
    OrderedPoints one_by_one, in_order;
    Shadow shadow;
    uint32_t next_id = 0;
    for (int round = 0; round < 12; ++round) {
      Pairs batch;
      const size_t count = round == 0 ? 5'000 : 200 + rng() % 3'000;
      for (size_t k = 0; k < count; ++k) {
        const uint64_t key = round % 4 == 3 ? key_space + 10 * next_id : rng() % key_space;
        batch.emplace_back(key, rng() % 8 == 0 && next_id > 0 ? next_id - 1 : next_id);
        ++next_id;
      }
      std::sort(batch.begin(), batch.end());
      for (const auto& [key, id] : batch) {
        one_by_one.add(key, id);
        shadow[key].insert(id);
      }
      in_order.add_in_order(batch);
      ASSERT_EQ(in_order.validate(), "") << round;
      ASSERT_EQ(in_order.table_bytes(), one_by_one.table_bytes()) << round;
      std::vector<std::pair<uint64_t, uint32_t>> a, b;
      one_by_one.for_each([&](uint64_t key, uint32_t id) { a.emplace_back(key, id); });
      in_order.for_each([&](uint64_t key, uint32_t id) { b.emplace_back(key, id); });
      ASSERT_EQ(a, b) << round;
      expect_matches(in_order, shadow, rng, key_space + 10 * next_id, 50);
    }
  }
  // A run many times a leaf's room, into one leaf amid others: it fills
  // the leaf, splits it and goes on into the halves, as add() would.
  {
    OrderedPoints one_by_one, in_order;
    Pairs base, run;
    for (uint32_t k = 0; k < 2'000; ++k) base.emplace_back(uint64_t{k} * 1'000, k);
    for (uint32_t k = 0; k < 900; ++k) run.emplace_back(500'001 + uint64_t{k}, 10'000 + k);
    for (const auto& [key, id] : base) {
      one_by_one.add(key, id);
      in_order.add(key, id);
    }
    for (const auto& [key, id] : run) one_by_one.add(key, id);
    in_order.add_in_order(run);
    ASSERT_EQ(in_order.validate(), "");
    ASSERT_EQ(in_order.table_bytes(), one_by_one.table_bytes());
    Pairs a, b;
    one_by_one.for_each([&](uint64_t key, uint32_t id) { a.emplace_back(key, id); });
    in_order.for_each([&](uint64_t key, uint32_t id) { b.emplace_back(key, id); });
    ASSERT_EQ(a, b);
  }
  // New keys between shared ones, in one leaf: the shared keys' sets move
  // to their new slots with their flags.
  OrderedPoints leaf;
  Shadow small;
  for (uint64_t key = 10; key <= 100; key += 10) {
    for (uint32_t id : {uint32_t(key), uint32_t(key + 1), uint32_t(key + 2)}) {
      if (key % 20 != 0 && id != key) continue;  // every other key holds one id
      leaf.add(key, id);
      small[key].insert(id);
    }
  }
  const Pairs between = {{5, 900}, {15, 901}, {25, 902}, {45, 903}, {95, 904}, {105, 905}};
  leaf.add_in_order(between);
  for (const auto& [key, id] : between) small[key].insert(id);
  expect_matches(leaf, small, rng, 120, 100);
}

// Built from a batch, leaves keep room: a later batch of a tenth as many
// spread keys splits few of them; keys past the end fill theirs.
TEST(OrderedPoints, BatchLeavesKeepRoom) {
  Pairs first, second;
  std::mt19937_64 rng(5);
  for (uint32_t i = 0; i < 100'000; ++i) first.emplace_back(rng() % 1'000'000'000, i);
  for (uint32_t i = 0; i < 10'000; ++i) second.emplace_back(rng() % 1'000'000'000, i);
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  OrderedPoints points;
  points.add_sorted(first);
  const size_t built = points.table_bytes();
  EXPECT_GT(built, 100'000 * 13) << "room left in the leaves";
  EXPECT_LT(built, 100'000 * 15) << "about 12 bytes a key, 8/7 of it";
  points.add_sorted(second);
  const size_t merged = points.table_bytes();
  EXPECT_LT(merged, built + built / 10) << "few leaves split";
  EXPECT_EQ(points.validate(), "");
  Pairs ascending;
  for (uint32_t i = 0; i < 100'000; ++i) ascending.emplace_back(2'000'000'000 + uint64_t{i}, i);
  points.add_sorted(ascending);
  EXPECT_LT(points.table_bytes() - merged, 100'000 * 13) << "appended leaves are full";
  EXPECT_EQ(points.validate(), "");
}

}  // namespace
}  // namespace qm
