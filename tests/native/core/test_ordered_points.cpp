// The ordered point table against a shadow model: equality, ranges and their
// estimates, through insertion, removal, narrowing, merging and packing, over
// key spaces that share keys, spread them and arrive in ascending order.

#include "index/core/structures/ordered_points/ordered_points.h"

#include <gtest/gtest.h>

#include <map>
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

void expect_matches(const OrderedPoints& points, const Shadow& shadow, std::mt19937_64& rng, uint64_t key_space) {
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
  for (int probe = 0; probe < 200; ++probe) {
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

}  // namespace
}  // namespace qm
