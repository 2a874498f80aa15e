#include "index/core/structures/positional_bitmap/positional_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
namespace {

using Model = std::map<uint32_t, std::string>;

uint8_t u8(char c) { return static_cast<uint8_t>(c); }

/// Every cell of `a` equals the same cell of `b`.
void expect_same_cells(const PositionalBitmap& a, const PositionalBitmap& b) {
  ASSERT_EQ(a.len(), b.len());
  for (size_t p = 0; p < a.len(); ++p) {
    ASSERT_EQ(a.boundary(p), b.boundary(p)) << "boundary " << p;
    for (unsigned v = 0; v < PositionalBitmap::kByteValues; ++v) {
      ASSERT_EQ(a.byte(p, static_cast<uint8_t>(v)), b.byte(p, static_cast<uint8_t>(v))) << "byte " << p << "," << v;
    }
  }
}

/// The four look-ups agree with Python's ==, startswith, endswith and `in`
/// over the model, for operand `q`.
void expect_lookups(const PositionalBitmap& pb, const Model& model, std::string_view q) {
  Bitmap eq, prefix, suffix, sub;
  for (const auto& [id, s] : model) {
    if (s == q) eq.add(id);
    if (s.starts_with(q)) prefix.add(id);
    if (s.ends_with(q)) suffix.add(id);
    if (s.find(q) != std::string::npos) sub.add(id);
  }
  ASSERT_EQ(pb.find_equal(q), eq) << "== '" << q << "' N=" << pb.len();
  ASSERT_EQ(pb.find_prefix(q), prefix) << "startswith '" << q << "' N=" << pb.len();
  ASSERT_EQ(pb.find_suffix(q), suffix) << "endswith '" << q << "' N=" << pb.len();
  ASSERT_EQ(pb.find_substring(q), sub) << "in '" << q << "' N=" << pb.len();
}

/// Operands: every substring of every stored string, plus strings that are
/// stored nowhere, the empty string and one longer than the index.
void expect_all_lookups(const PositionalBitmap& pb, const Model& model) {
  std::vector<std::string> operands = {"", "q", "zz", std::string(pb.len() + 1, 'a')};
  for (const auto& [id, s] : model) {
    for (size_t i = 0; i < s.size(); ++i) {
      for (size_t n = 1; i + n <= s.size(); ++n) operands.push_back(s.substr(i, n));
    }
    operands.push_back(s + "a");
    operands.push_back("a" + s);
  }
  for (const std::string& q : operands) expect_lookups(pb, model, q);
  ASSERT_EQ(pb.find_nonempty().cardinality(), model.size());
}

/// The index holds no more than `model` needs: N is the fewest positions for
/// the longest placed string, a position keeps a bitmap only for the byte
/// values some string has there, and the longer strings are kept whole.
void expect_compact(const PositionalBitmap& pb, const Model& model) {
  size_t longest = 0;
  size_t kept_whole = 0;
  for (const auto& [id, s] : model) {
    if (s.size() > pb.placed_max()) {
      ++kept_whole;
    } else {
      longest = std::max(longest, s.size());
    }
  }
  const size_t want = longest == 0 ? 0 : longest + 1 + ((longest + 1) & 1);
  ASSERT_EQ(pb.len(), want) << "positions for a longest placed string of " << longest << " bytes";
  ASSERT_EQ(pb.long_count(), kept_whole);
  std::set<std::pair<size_t, uint8_t>> cells;
  for (const auto& [id, s] : model) {
    if (s.size() > pb.placed_max()) continue;
    for (size_t j = 0; j < s.size(); ++j) cells.emplace(pb.start(s.size()) + j, u8(s[j]));
  }
  size_t held = 0;
  for (size_t p = 0; p < pb.len(); ++p) held += pb.bytes_at(p);
  ASSERT_EQ(held, cells.size()) << "byte bitmaps";
}

TEST(PositionalBitmap, PlacementAndGrowth) {
  PositionalBitmap pb;
  EXPECT_EQ(pb.len(), 0u);
  pb.insert("", 9);
  EXPECT_EQ(pb.len(), 0u) << "the empty string is not recorded";

  pb.insert("a", 1);
  ASSERT_EQ(pb.len(), 2u);
  EXPECT_EQ(pb.boundary(0), (Bitmap{1}));
  EXPECT_EQ(pb.byte(0, 'a'), (Bitmap{1}));

  // Growth by 2 puts one new position in front: "a" moves to 1 = start(1).
  pb.insert("xyz", 2);
  ASSERT_EQ(pb.len(), 4u);
  EXPECT_EQ(pb.byte(1, 'a'), (Bitmap{1}));
  EXPECT_TRUE(pb.boundary(1).contains(1));
  EXPECT_EQ(pb.byte(0, 'x'), (Bitmap{2}));
  EXPECT_EQ(pb.byte(1, 'y'), (Bitmap{2}));
  EXPECT_EQ(pb.byte(2, 'z'), (Bitmap{2}));
  EXPECT_EQ(pb.boundary(0), (Bitmap{2}));
  EXPECT_EQ(pb.boundary(2), (Bitmap{2}));
  EXPECT_EQ(pb.validate(), "");

  PositionalBitmap eight;
  eight.expand_map(7);
  ASSERT_EQ(eight.len(), 8u) << "odd lengths round up";
  eight.expand_map(4);
  EXPECT_EQ(eight.len(), 8u) << "never shrinks";
  const size_t starts[] = {0, 3, 2, 2, 1, 1, 0, 0};  // K = 1..7
  for (size_t k = 1; k < 8; ++k) EXPECT_EQ(eight.start(k), starts[k]) << k;
  EXPECT_FALSE(eight.holds_length(8));
  eight.insert("ab", 1);
  eight.insert("cde", 2);
  EXPECT_EQ(eight.byte(2, 'a'), (Bitmap{1}));
  EXPECT_EQ(eight.byte(3, 'b'), (Bitmap{1}));
  EXPECT_EQ(eight.byte(4, 'e'), (Bitmap{2}));
  EXPECT_EQ(eight.boundary(2), (Bitmap{1, 2}));
  EXPECT_EQ(eight.boundary(3), (Bitmap{1}));
  EXPECT_EQ(eight.boundary(4), (Bitmap{2}));

  // One position per UTF-8 byte: "é" is C3 A9.
  eight.insert("\xC3\xA9", 3);
  EXPECT_TRUE(eight.byte(2, 0xC3).contains(3));
  EXPECT_TRUE(eight.byte(3, 0xA9).contains(3));
  EXPECT_EQ(eight.find_equal("é"), (Bitmap{3}));

  // Growth from 8 to 14 adds 3 positions in front: everything moves by 3.
  eight.expand_map(14);
  EXPECT_EQ(eight.boundary(5), (Bitmap{1, 2, 3}));
  EXPECT_EQ(eight.byte(7, 'e'), (Bitmap{2}));
  EXPECT_EQ(eight.validate(), "");
}

TEST(PositionalBitmap, StringsAsLongAsTheIndex) {
  // A string of K = N bytes: the index grows past it before placing it, and
  // it stays findable and removable after later growth.
  for (size_t n : {2u, 4u, 8u, 10u}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    PositionalBitmap pb;
    pb.expand_map(n);
    Model model;
    std::string full;
    for (size_t i = 0; i < n; ++i) full += static_cast<char>('a' + i);
    model[1] = full;
    model[2] = "b";
    pb.insert(model[1], 1);
    pb.insert(model[2], 2);
    EXPECT_GT(pb.len(), n);
    ASSERT_EQ(pb.validate(), "");
    expect_all_lookups(pb, model);

    model[3] = std::string(2 * n + 3, 'k');  // grows again
    pb.insert(model[3], 3);
    ASSERT_EQ(pb.validate(), "");
    expect_all_lookups(pb, model);

    pb.remove(model[1], 1);
    model.erase(1);
    ASSERT_EQ(pb.validate(), "");
    expect_all_lookups(pb, model);
  }
}

TEST(PositionalBitmap, OneByteOperandsAndCompleteSubstrings) {
  // "x" begins and ends at the middle, where "yx" also ends.
  PositionalBitmap pb;
  const Model model = {{1, "x"}, {2, "yx"}, {3, "xy"}, {4, "xyx"}, {5, "y"}, {6, "yxy"}, {7, "xx"}};
  for (const auto& [id, s] : model) pb.insert(s, id);
  EXPECT_EQ(pb.find_equal("x"), (Bitmap{1}));
  EXPECT_EQ(pb.find_prefix("x"), (Bitmap{1, 3, 4, 7}));
  EXPECT_EQ(pb.find_suffix("x"), (Bitmap{1, 2, 4, 7}));
  EXPECT_EQ(pb.find_substring("x"), (Bitmap{1, 2, 3, 4, 6, 7}));
  expect_all_lookups(pb, model);

  // Substring search tries every start: "gh" at the far end of "abcdefgh".
  PositionalBitmap ten;
  ten.expand_map(10);
  ten.insert("abcdefgh", 1);
  EXPECT_EQ(ten.len(), 10u);
  EXPECT_EQ(ten.find_substring("ef"), (Bitmap{1}));
  EXPECT_EQ(ten.find_substring("gh"), (Bitmap{1}));
  EXPECT_EQ(ten.find_substring("h"), (Bitmap{1}));
  EXPECT_TRUE(ten.find_substring("abcdefghi").is_empty());
  EXPECT_TRUE(ten.find_equal(std::string(11, 'a')).is_empty()) << "longer than N";
}

TEST(PositionalBitmap, RemovalKeepsOtherIds) {
  PositionalBitmap pb;
  Model model = {{1, "abc"}, {2, "abd"}, {3, "abc"}, {4, "ab"}};
  for (const auto& [id, s] : model) pb.insert(s, id);
  pb.remove("abc", 1);
  model.erase(1);
  const size_t st = pb.start(3);
  EXPECT_EQ(pb.byte(st, 'a'), (Bitmap{2, 3, 4}));
  EXPECT_EQ(pb.byte(st + 2, 'c'), (Bitmap{3}));
  EXPECT_EQ(pb.boundary(st), (Bitmap{2, 3, 4}));
  EXPECT_EQ(pb.validate(), "");
  expect_all_lookups(pb, model);
  pb.remove("zzzzzzzzzzzz", 2);  // longer than the index: never recorded
  pb.remove("abc", 99);          // absent id
  expect_all_lookups(pb, model);

  // Removing a string other than the recorded one leaves a broken record.
  pb.remove("abe", 2);
  EXPECT_NE(pb.validate(), "");
}

TEST(PositionalBitmap, MergeCentresTheOtherIndex) {
  PositionalBitmap big;
  big.expand_map(8);
  big.insert("abc", 1);
  PositionalBitmap small;
  small.insert("xyz", 2);  // N = 4, positions 0..2
  ASSERT_EQ(small.len(), 4u);
  small.push("q", 3);      // pending in small
  big.union_with(small);
  ASSERT_EQ(big.len(), 8u);
  for (size_t p = 0; p < 3; ++p) EXPECT_EQ(big.byte(p + 2, u8("xyz"[p])), (Bitmap{2})) << p;
  EXPECT_EQ(big.boundary(2), (Bitmap{1, 2}));
  EXPECT_EQ(big.find_equal("q"), (Bitmap{3})) << "other's pending ids are merged";
  EXPECT_EQ(big.validate(), "");
  expect_all_lookups(big, {{1, "abc"}, {2, "xyz"}, {3, "q"}});

  // The shorter index grows to the other's length first.
  PositionalBitmap grows;
  grows.insert("a", 4);
  grows.union_with(big);
  EXPECT_EQ(grows.len(), 8u);
  EXPECT_EQ(grows.byte(3, 'a'), (Bitmap{4}));
  expect_all_lookups(grows, {{1, "abc"}, {2, "xyz"}, {3, "q"}, {4, "a"}});
}

TEST(PositionalBitmap, PushMatchesInsertAfterFlush) {
  // Growth while pushes are pending moves the buffers with their positions.
  const Model model = {{1, "a"}, {2, "hello"}, {3, "abcdefghijkl"}, {4, "\xC3\xA9t\xC3\xA9"}, {5, "hi"}};
  PositionalBitmap direct;
  PositionalBitmap buffered;
  for (const auto& [id, s] : model) {
    direct.insert(s, id);
    buffered.push(s, id);
  }
  EXPECT_TRUE(buffered.find_nonempty().is_empty()) << "pending ids are not visible";
  EXPECT_EQ(buffered.validate(), "");
  buffered.flush_all();
  expect_same_cells(direct, buffered);
  EXPECT_EQ(buffered.validate(), "");

  // The runs land when a push finds kPendingIds ids pending. A one-byte
  // string queues two (its boundary and its byte) at one position; a longer
  // one its bytes and its two ends, at several.
  constexpr uint32_t kLanded = PositionalBitmap::kPendingIds / 2;
  constexpr uint32_t kTotal = kLanded + 20;
  PositionalBitmap many;
  for (uint32_t id = 1; id < kLanded - 10; ++id) many.push("k", id);
  EXPECT_TRUE(many.find_nonempty().is_empty()) << "nothing lands before the count is reached";
  EXPECT_EQ(many.validate(), "");
  for (uint32_t id = kLanded - 10; id <= kTotal; ++id) many.push(id % 3 == 0 ? "kk" : "k", id);
  const uint64_t landed = many.find_nonempty().cardinality();
  EXPECT_GT(landed, 0u);
  EXPECT_LT(landed, kTotal);
  EXPECT_LT(many.pending_ids(), PositionalBitmap::kPendingIds);
  EXPECT_EQ(many.bytes_at(many.start(1)), 1u) << "one bitmap for the one byte value pushed";
  EXPECT_EQ(many.validate(), "");
  many.flush_all();
  EXPECT_EQ(many.pending_ids(), 0u);
  EXPECT_EQ(many.find_equal("k").cardinality() + many.find_equal("kk").cardinality(), kTotal);
  EXPECT_EQ(many.find_equal("kk"), many.find_prefix("kk"));
  EXPECT_EQ(many.validate(), "");

  // Narrowing flushes pending ids instead of losing them.
  PositionalBitmap narrowed;
  for (const auto& [id, s] : model) narrowed.push(s, id);
  narrowed.retain_in(Bitmap{2, 3, 77});
  EXPECT_EQ(narrowed.validate(), "");
  expect_all_lookups(narrowed, {{2, "hello"}, {3, "abcdefghijkl"}});
}

// Tens of thousands of strings pushed in a few flushes (their points land a
// buffer at a time, into an empty table and into a large one), many held by
// several ids: the same index as inserting each.
TEST(PositionalBitmap, ManyPushedStringsLandTheirPoints) {
  const auto word = [](uint32_t k) {
    std::string s(1, 'w');
    s += std::to_string(k);
    return s;
  };
  PositionalBitmap direct, buffered;
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t id = round * 20000 + 1; id <= (round + 1) * 20000; ++id) {
      const std::string s = word(id % 30011);
      direct.insert(s, id);
      buffered.push(s, id);
    }
    buffered.flush_all();
  }
  ASSERT_EQ(buffered.validate(), "");
  expect_same_cells(direct, buffered);
  for (uint32_t k = 0; k < 30011; k += 97) {
    const std::string s = word(k);
    EXPECT_EQ(buffered.find_equal_point(s), direct.find_equal_point(s)) << s;
    EXPECT_EQ(buffered.count_equal_bound(s), direct.count_equal_bound(s)) << s;
  }
}

/// Random inserts, pushes, removals, narrowing and merges against a map of
/// id -> string, over a small alphabet with a two-byte character.
TEST(PositionalBitmap, MatchesShadowModel) {
  std::mt19937 rng(2024);
  auto pick = [&](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound)(rng); };
  auto random_string = [&](size_t max_len) {
    static const char* const units[] = {"a", "b", "c", "\xC3\xA9"};
    std::string s;
    const size_t n = 1 + pick(static_cast<uint32_t>(max_len - 1));
    while (s.size() < n) s += units[pick(3)];
    return s;
  };

  // With the default cap every string is placed; with a cap of 5 bytes the
  // longer ones are kept whole, and the two kinds mix in every look-up.
  for (const size_t placed_max : {PositionalBitmap::kPlacedMax, size_t{5}})
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("placed_max " + std::to_string(placed_max) + ", round " + std::to_string(round));
    PositionalBitmap pb(placed_max);
    Model model;
    const uint32_t id_base = 1000 * static_cast<uint32_t>(round);
    for (int step = 0; step < 120; ++step) {
      const uint32_t id = id_base + pick(60);
      const size_t max_len = step < 60 ? 4 : 14;  // grow midway
      if (auto it = model.find(id); it != model.end()) {
        if (pick(1) == 0) {
          pb.remove(it->second, id);
          model.erase(it);
        } else {
          // In place when the lengths agree (some bytes, or none, differ)
          // and the strings are placed; otherwise refused with nothing
          // changed.
          std::string s = random_string(max_len);
          const bool in_place = s.size() == it->second.size() && s.size() <= placed_max;
          ASSERT_EQ(pb.replace(it->second, s, id), in_place) << it->second << " -> " << s;
          if (in_place) it->second = std::move(s);
        }
      } else {
        std::string s = random_string(max_len);
        if (round % 2 == 0) {
          pb.insert(s, id);
        } else {
          pb.push(s, id);
        }
        model[id] = std::move(s);
        // Direct removals must not meet pending pushes: flush before any.
        if (round % 2 == 1) pb.flush_all();
      }
    }
    ASSERT_EQ(pb.validate(), "") << "round " << round;
    expect_all_lookups(pb, model);
    expect_compact(pb, model);

    if (round % 3 == 2) {
      Bitmap keep;
      Model kept;
      for (const auto& [id, s] : model) {
        if (pick(1) == 0) {
          keep.add(id);
          kept.emplace(id, s);
        }
      }
      pb.retain_in(keep);
      ASSERT_EQ(pb.validate(), "");
      expect_all_lookups(pb, kept);
      expect_compact(pb, kept);
      model = kept;
    }

    PositionalBitmap other(placed_max);
    Model merged = model;
    for (uint32_t id = 500000; id < 500020; ++id) {
      merged[id] = random_string(round % 2 == 0 ? 3 : 20);
      other.insert(merged[id], id);
    }
    pb.union_with(other);
    ASSERT_EQ(pb.validate(), "");
    expect_all_lookups(pb, merged);
    expect_compact(pb, merged);

    // Removing everything, longest first, gives every position back.
    std::vector<std::pair<uint32_t, std::string>> by_length(merged.begin(), merged.end());
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [id, s] : by_length) {
      pb.remove(s, id);
      merged.erase(id);
      if (merged.size() % 7 == 0) {
        ASSERT_EQ(pb.validate(), "");
        expect_compact(pb, merged);
      }
    }
    EXPECT_EQ(pb.len(), 0u);
    EXPECT_EQ(pb.long_count(), 0u);
    EXPECT_TRUE(pb.find_nonempty().is_empty());
  }
}

/// Strings longer than the cap are kept whole and tested byte by byte: every
/// look-up stays exact across the cap, from either side.
TEST(PositionalBitmap, LongStringsKeptWhole) {
  PositionalBitmap pb(4);
  const Model model = {{1, "abcd"},     {2, "abcde"},  {3, "xabcdex"}, {4, "e"},
                       {5, "eeeeeeee"}, {6, "ab"},     {7, "deabc"},   {8, "\xC3\xA9\xC3\xA9\xC3\xA9"},
                       {9, "abcde"},    {10, "de"}};
  for (const auto& [id, s] : model) pb.insert(s, id);
  EXPECT_EQ(pb.long_count(), 6u);
  EXPECT_EQ(pb.len(), 6u) << "positions for the four-byte strings only";
  ASSERT_EQ(pb.validate(), "");
  EXPECT_EQ(pb.find_equal("abcde"), (Bitmap{2, 9}));
  EXPECT_EQ(pb.find_equal_point("abcde"), (Bitmap{2, 9}));
  EXPECT_EQ(pb.count_equal_bound("abcde"), 2u);
  EXPECT_EQ(pb.find_prefix("abc"), (Bitmap{1, 2, 9}));
  EXPECT_EQ(pb.find_suffix("de"), (Bitmap{2, 9, 10}));
  EXPECT_EQ(pb.find_substring("bcde"), (Bitmap{2, 3, 9}));
  EXPECT_EQ(pb.find_substring("eeeeeeeee"), Bitmap()) << "longer than every string";
  expect_all_lookups(pb, model);
  expect_compact(pb, model);

  // Pushed long strings are visible at once; placed ones after the flush.
  PositionalBitmap bulk(4);
  for (const auto& [id, s] : model) bulk.push(s, id);
  EXPECT_EQ(bulk.find_equal("eeeeeeee"), (Bitmap{5}));
  EXPECT_EQ(bulk.validate(), "");
  bulk.flush_all();
  ASSERT_EQ(bulk.validate(), "");
  expect_same_cells(pb, bulk);
  expect_all_lookups(bulk, model);

  // Removal needs the recorded string: another one of the id changes nothing.
  Model left = model;
  pb.remove("abcdf", 2);
  ASSERT_EQ(pb.validate(), "");
  pb.remove("abcde", 2);
  left.erase(2);
  ASSERT_EQ(pb.validate(), "");
  expect_all_lookups(pb, left);

  // Narrowing and merging carry the long strings along.
  pb.retain_in(Bitmap{3, 4, 5, 6});
  Model kept = {{3, "xabcdex"}, {4, "e"}, {5, "eeeeeeee"}, {6, "ab"}};
  ASSERT_EQ(pb.validate(), "");
  expect_all_lookups(pb, kept);
  expect_compact(pb, kept);
  PositionalBitmap other(4);
  other.insert("qqqqqqqqqq", 20);
  other.insert("qq", 21);
  pb.union_with(other);
  kept[20] = "qqqqqqqqqq";
  kept[21] = "qq";
  ASSERT_EQ(pb.validate(), "");
  expect_all_lookups(pb, kept);
}

/// One megabyte kept whole: the look-ups scan it, linear in its length even
/// for an operand that almost matches everywhere.
TEST(PositionalBitmap, MegabyteString) {
  PositionalBitmap pb;
  std::string big(1 << 20, 'x');
  big += "END";
  pb.insert(big, 1);
  pb.insert("short", 2);
  EXPECT_LE(pb.len(), PositionalBitmap::kPlacedMax + 2);
  EXPECT_EQ(pb.find_equal(big), (Bitmap{1}));
  EXPECT_EQ(pb.find_suffix("xEND"), (Bitmap{1}));
  const std::string almost = std::string(1 << 19, 'x') + "y";
  EXPECT_TRUE(pb.find_substring(almost).is_empty());
  EXPECT_EQ(pb.find_substring(std::string(1 << 19, 'x') + "END"), (Bitmap{1}));
  pb.remove(big, 1);
  EXPECT_EQ(pb.long_count(), 0u);
  EXPECT_EQ(pb.find_prefix("x"), Bitmap());
  EXPECT_EQ(pb.validate(), "");
}

}  // namespace
}  // namespace qm
