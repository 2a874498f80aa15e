/*
 * Checks a map that keeps its entries in insertion order and changes its way of storing them as it
 * grows. Values are move-only tokens counted in a global ledger, so a value lost or destroyed
 * twice shows up in the counts. A shadow model made of a vector and a std::map repeats each insert
 * and is compared with the map after every step. Other tests cover slot growth, replacement,
 * take_all and the debug text.
 */
#include "index/core/structures/growing_map/growing_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>


namespace qm {
namespace {

// A move-only value owning a token: every token handed out must be released
// exactly once, by whoever holds it last.
struct Ledger {
  int live = 0;
  std::vector<int> released;
};
Ledger ledger;

class Tracked {
 public:
  explicit Tracked(int token) : token_(token) { ++ledger.live; }
  // The source is left with kNone, so destroying it later records nothing and the token still has
  // one owner.
  Tracked(Tracked&& o) noexcept : token_(std::exchange(o.token_, kNone)) {}
  Tracked& operator=(Tracked&& o) noexcept {
    // The token already held is released first; overwriting it would leave the live count too
    // high.
    release();
    token_ = std::exchange(o.token_, kNone);
    return *this;
  }
  ~Tracked() { release(); }
  int token() const { return token_; }
  friend std::string debug_text(const Tracked& t) {
    std::string out = "T";
    out += std::to_string(t.token_);
    return out;
  }

 private:
  static constexpr int kNone = -1;
  void release() {
    if (token_ == kNone) return;
    --ledger.live;
    // The exchange clears the token as it is recorded, so a second call returns early.
    ledger.released.push_back(std::exchange(token_, kNone));
  }
  int token_;
};

using Map = GrowingMap<uint32_t, Tracked>;

// The map against a shadow model (insertion order, key -> token) after every
// change: same entries in the same order, found by get(), sound structure.
class Shadowed {
 public:
  void insert(uint32_t key, int token) {
    // On a replacement the old value comes back here and is released when this function returns.
    std::optional<Tracked> replaced = map.insert(key, Tracked(token));
    auto it = index.find(key);
    if (it == index.end()) {
      EXPECT_FALSE(replaced.has_value());
      // The stored position stays valid because the model never removes an entry, and a
      // replacement changes only the token at that position.
      index.emplace(key, order.size());
      order.emplace_back(key, token);
    } else {
      ASSERT_TRUE(replaced.has_value());
      EXPECT_EQ(replaced->token(), order[it->second].second);
      order[it->second].second = token;
    }
    check();
  }
  void check() const {
    // A failed ASSERT leaves only this function; the calling test goes on with its next step.
    ASSERT_EQ(map.validate(), "");
    ASSERT_EQ(map.size(), order.size());
    size_t i = 0;
    for (const auto& [key, value] : map) {
      ASSERT_LT(i, order.size());
      EXPECT_EQ(key, order[i].first) << "slot " << i;
      EXPECT_EQ(value.token(), order[i].second) << "slot " << i;
      ++i;
    }
    EXPECT_EQ(i, order.size());
    for (const auto& [key, token] : order) {
      const Tracked* found = map.get(key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(found->token(), token);
    }
    std::vector<uint32_t> keys(map.keys().begin(), map.keys().end());
    ASSERT_EQ(keys.size(), order.size());
    for (size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(keys[k], order[k].first);
  }

  Map map;
  std::vector<std::pair<uint32_t, int>> order;
  std::map<uint32_t, size_t> index;
};

TEST(GrowingMap, AgreesWithTheShadowModelThroughTheLookupThreshold) {
  std::mt19937 rng(17);
  // The range limits the number of entries. With 4 keys at least 596 of the 600 inserts are
  // replacements; with 400 keys at least 200 are.
  for (uint32_t key_range : {4u, 12u, 40u, 400u}) {
    const int live_before = ledger.live;
    {
      Shadowed s;
      int token = 0;
      for (int step = 0; step < 600; ++step) {
        s.insert(rng() % key_range, token++);
        // Keys are drawn below key_range, so neither of these was ever inserted.
        for (uint32_t absent : {key_range, key_range + 7}) EXPECT_EQ(s.map.get(absent), nullptr);
      }
    }
    EXPECT_EQ(ledger.live, live_before) << "range " << key_range;  // each value released once
  }
}

TEST(GrowingMap, SlotsFollowTheEntriesWithoutACliff) {
  Map map;
  map.reserve(5);
  for (uint32_t k = 0; k < 5; ++k) map.insert(k, Tracked(static_cast<int>(k)));
  EXPECT_EQ(map.capacity(), 5u);  // made for five: no spare slot
  size_t previous = map.heap_bytes();
  // Half again of five slots is 7.5, and the extra room for one key and value in the bound allows
  // rounding up to 8. The loop stops at kLookupFrom - 1 entries, so the bound is checked only
  // below that threshold.
  for (uint32_t k = 5; k < Map::kLookupFrom - 1; ++k) {
    map.insert(k, Tracked(static_cast<int>(k)));
    // Growing by half at most: an entry more never costs more than half again.
    EXPECT_LE(map.heap_bytes(), previous * 3 / 2 + sizeof(Tracked) + sizeof(uint32_t)) << k + 1 << " entries";
    previous = map.heap_bytes();
  }
  EXPECT_EQ(map.validate(), "");
}

TEST(GrowingMap, ReplacingKeepsPositionCountAndReleasesOnce) {
  for (uint32_t n : {3u, Map::kLookupFrom + 4}) {
    Shadowed s;
    // The keys are 0, 3, 6 and so on with tokens 0, 1, 2, so key 3 holds token 1, the one expected
    // to be released.
    for (uint32_t k = 0; k < n; ++k) s.insert(k * 3, static_cast<int>(k));
    const size_t capacity = s.map.capacity();
    // The ledger is shared by all tests in this file, so releases recorded earlier must be dropped
    // first.
    ledger.released.clear();
    s.insert(3, 1000);
    EXPECT_EQ(s.map.capacity(), capacity);
    EXPECT_EQ(ledger.released, std::vector<int>{1});  // the replaced value, once
  }
}

TEST(GrowingMap, TakeAllEmptiesAndMovesEveryEntry) {
  for (uint32_t n : {0u, 2u, Map::kLookupFrom + 1}) {
    Map map;
    for (uint32_t k = 0; k < n; ++k) map.insert(k, Tracked(static_cast<int>(k)));
    Map taken = map.take_all();
    EXPECT_EQ(map.size(), 0u);
    // The slots go along with the entries: the emptied map keeps no capacity and must allocate
    // again on the next insert.
    EXPECT_EQ(map.capacity(), 0u);
    EXPECT_EQ(map.validate(), "");
    EXPECT_EQ(taken.size(), n);
    EXPECT_EQ(taken.validate(), "");
    map.insert(7, Tracked(7));  // usable again
    EXPECT_EQ(map.get(7)->token(), 7);
  }
}

TEST(GrowingMap, DebugTextShowsPlaceholdersUpToEightThenTheEntriesInOrder) {
  Map map;
  const std::string slots = "[<slot>, <slot>, <slot>, <slot>, <slot>, <slot>, <slot>, <slot>]";
  EXPECT_EQ(debug_text(map), "SmallMap(SmallKVMap { keys: " + slots + ", values: " + slots + ", len: 0 })");
  // The keys are out of numeric order so that the listing below can show insertion order. With
  // eight entries only len differs from the empty map's text; the ninth switches to the full
  // listing.
  for (uint32_t k : {4u, 2u, 1u, 3u, 5u, 6u, 7u, 8u}) map.insert(k, Tracked(static_cast<int>(100 + k)));
  EXPECT_EQ(debug_text(map), "SmallMap(SmallKVMap { keys: " + slots + ", values: " + slots + ", len: 8 })");
  map.insert(9, Tracked(109));
  EXPECT_EQ(debug_text(map),
            "Map({4: T104, 2: T102, 1: T101, 3: T103, 5: T105, 6: T106, 7: T107, 8: T108, 9: T109})");
}

}  // namespace
}  // namespace qm
