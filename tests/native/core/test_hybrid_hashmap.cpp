/*
 * Exercises a map that holds up to eight entries in a small form and moves to a big form on the
 * ninth key. Values are move-only tokens that report construction and release to one global
 * ledger, so a lost or doubly released value shows up as a wrong count. The fixture clears the
 * ledger before a test and expects no live token after it, once the test's own maps are destroyed.
 * Copying needs a copyable value, so that test uses strings and does without the fixture.
 */
#include "index/core/structures/hybrid_hashmap/hybrid_hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
  // A move hands the token over and leaves kNone behind, so the live count stays the same and the
  // emptied source releases nothing when destroyed.
  Tracked(Tracked&& o) noexcept : token_(std::exchange(o.token_, kNone)) {}
  Tracked& operator=(Tracked&& o) noexcept {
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
    ledger.released.push_back(token_);
    token_ = kNone;
  }
  int token_;
};

using Map = HybridHashmap<uint32_t, Tracked>;

class HybridHashmapTest : public ::testing::Test {
 protected:
  void SetUp() override { ledger = {}; }
  void TearDown() override { EXPECT_EQ(ledger.live, 0) << "a value leaked"; }

  // Key k holds token 100 + k.
  static void fill(Map& map, const std::vector<uint32_t>& keys) {
    // The cast wraps for keys above the int range: 4000000000 becomes -294967296, giving token
    // -294967196. A key whose token came out as -1 would look like a moved-from value and break
    // the counts.
    for (uint32_t k : keys) map.insert(k, Tracked(100 + static_cast<int>(k)));
  }
  static std::vector<uint32_t> iterated_keys(const Map& map) {
    std::vector<uint32_t> out;
    for (const auto& [key, value] : map) {
      // This holds only while each value follows the 100 + key scheme, so the helper can't be used
      // once a test has stored another token.
      EXPECT_EQ(value.token(), 100 + static_cast<int>(key));
      out.push_back(key);
    }
    std::vector<uint32_t> keys(map.keys().begin(), map.keys().end());
    EXPECT_EQ(keys, out) << "keys() and entries disagree on order";
    return out;
  }
};

// Unsorted on purpose: insertion order can be told apart from key order, and 0 and a key above the
// int range are included.
const std::vector<uint32_t> kEight = {50, 3, 17, 0, 4000000000u, 9, 8, 1};

TEST_F(HybridHashmapTest, EightKeysStaySmallInInsertionOrder) {
  Map map;
  EXPECT_TRUE(map.is_small());
  EXPECT_EQ(map.size(), 0u);
  fill(map, kEight);
  EXPECT_TRUE(map.is_small());
  EXPECT_EQ(map.len(), 8u);
  EXPECT_EQ(iterated_keys(map), kEight);
}

TEST_F(HybridHashmapTest, NinthKeySwitchesToBig) {
  Map map;
  std::vector<uint32_t> nine = kEight;
  nine.push_back(77);
  fill(map, nine);
  EXPECT_FALSE(map.is_small());
  EXPECT_EQ(map.size(), 9u);
  for (uint32_t k : nine) {
    ASSERT_NE(map.get(k), nullptr) << k;
    EXPECT_EQ(map.get(k)->token(), 100 + static_cast<int>(k));
  }
  std::vector<uint32_t> seen = iterated_keys(map);
  // No iteration order is asserted for the big form beyond keys() and entries agreeing, so both
  // sides are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  std::sort(nine.begin(), nine.end());
  EXPECT_EQ(seen, nine);
  EXPECT_TRUE(ledger.released.empty()) << "switching forms released a value";
}

TEST_F(HybridHashmapTest, ReplacingKeepsFormPositionAndCountAndReleasesOnce) {
  struct Case {
    size_t prefill;  // keys 0..prefill-1
    uint32_t key;
  };
  // Covers a part-filled small map, the first and last entries of a full one, and a big one.
  // Replacing at eight entries must not count as a ninth key and switch the form.
  for (const Case c : {Case{3, 1}, Case{8, 0}, Case{8, 7}, Case{12, 10}}) {
    SCOPED_TRACE(testing::Message() << "prefill " << c.prefill << ", key " << c.key);
    ledger = {};
    {
      Map map;
      std::vector<uint32_t> keys(c.prefill);
      for (uint32_t i = 0; i < c.prefill; ++i) keys[i] = i;
      fill(map, keys);
      const bool small = map.is_small();
      const std::vector<uint32_t> order = iterated_keys(map);

      // The returned old value is not kept, so it dies at the end of this statement and its token
      // is already in the ledger on the next line.
      map.insert(c.key, Tracked(100 + static_cast<int>(c.key)));  // same token scheme, new value
      EXPECT_EQ(ledger.released, std::vector<int>{100 + static_cast<int>(c.key)});
      EXPECT_EQ(map.is_small(), small);
      EXPECT_EQ(map.size(), c.prefill);
      EXPECT_EQ(iterated_keys(map), order);

      // The replaced value can also be kept and released later.
      auto previous = map.insert(c.key, Tracked(5));
      ASSERT_TRUE(previous.has_value());
      EXPECT_EQ(previous->token(), 100 + static_cast<int>(c.key));
      EXPECT_EQ(ledger.released.size(), 1u);
      EXPECT_EQ(map.get(c.key)->token(), 5);
    }
    EXPECT_EQ(ledger.live, 0);
    // The inner scope has ended, so the map and the kept value are gone. With prefill 3, three
    // filled values and two replacements make five releases.
    EXPECT_EQ(ledger.released.size(), c.prefill + 2);
  }
}

TEST_F(HybridHashmapTest, GetOfAbsentKey) {
  // An empty map, a full small one and the smallest big one.
  for (size_t n : {0, 8, 9}) {
    Map map;
    std::vector<uint32_t> keys(n);
    for (uint32_t i = 0; i < n; ++i) keys[i] = i;
    fill(map, keys);
    EXPECT_EQ(map.get(1000), nullptr) << n << " entries";
    EXPECT_EQ(std::as_const(map).get(static_cast<uint32_t>(n)), nullptr) << n << " entries";
  }
}

TEST_F(HybridHashmapTest, DebugText) {
  Map map;
  const std::string slots = "[<slot>, <slot>, <slot>, <slot>, <slot>, <slot>, <slot>, <slot>]";
  EXPECT_EQ(debug_text(map), "SmallMap(SmallKVMap { keys: " + slots + ", values: " + slots + ", len: 0 })");
  fill(map, {4, 2});
  EXPECT_EQ(debug_text(map), "SmallMap(SmallKVMap { keys: " + slots + ", values: " + slots + ", len: 2 })");

  // Seven more keys make nine, which moves the map to the big form.
  fill(map, {1, 3, 5, 6, 7, 8, 9});
  std::string expected = "Map({";
  for (const auto& [key, value] : map) {
    // "Map({" is five characters long, so the separator is skipped only before the first entry.
    if (expected.size() > 5) expected += ", ";
    expected += std::to_string(key) + ": T" + std::to_string(value.token());
  }
  expected += "})";
  EXPECT_EQ(debug_text(map), expected);
  EXPECT_NE(expected.find("4: T104"), std::string::npos);
}

TEST(HybridHashmapCopy, CopiesAreIndependentInBothForms) {
  // Three entries stay small even after the copy gains one; ten are in the big form from the
  // start.
  for (uint32_t n : {3u, 10u}) {
    HybridHashmap<uint32_t, std::string> map;
    for (uint32_t i = 0; i < n; ++i) map.insert(i, std::to_string(i));
    auto copy = map;
    copy.insert(0, "changed");
    copy.insert(100, "new");
    EXPECT_EQ(*map.get(0), "0");
    EXPECT_EQ(map.get(100), nullptr);
    EXPECT_EQ(map.size(), n);
    EXPECT_EQ(*copy.get(n - 1), std::to_string(n - 1));
  }
}

}  // namespace
}  // namespace qm
