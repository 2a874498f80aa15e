// The point index on its own, and beside the slices and the positional cells:
// every equality it answers is checked against a shadow model through
// insertion, removal, replacement, bulk pushes, narrowing and merging.

#include "index/core/structures/point_index/point_index.h"

#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm {
namespace {

using Points = PointIndex<uint64_t, ~uint64_t{0}>;
using Shadow = std::map<uint64_t, std::set<uint32_t>>;

Bitmap ids_of(const std::set<uint32_t>& ids) {
  Bitmap out;
  for (uint32_t id : ids) out.add(id);
  return out;
}

// Asks for every key below key_space, so a key missing from the shadow must come back with an
// empty set and a count of 0. Each ASSERT here returns from this helper alone, which is why
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void expect_matches(const Points& points, const Shadow& shadow, uint64_t key_space) {
  ASSERT_EQ(points.validate(), "");
  size_t keys = 0;
  for (uint64_t key = 0; key < key_space; ++key) {
    auto it = shadow.find(key);
    // A named empty set makes both branches of the conditional lvalues of one type, so want binds
    // to the stored set without copying it.
    const std::set<uint32_t> none;
    const std::set<uint32_t>& want = it == shadow.end() ? none : it->second;
    keys += want.empty() ? 0 : 1;
    ASSERT_EQ(points.ids(key), ids_of(want)) << "key " << key;
    ASSERT_EQ(points.count(key), want.size()) << "key " << key;
  }
  // Only keys with at least one id are counted, so a table that still counts a key after its last
  // id has gone fails here even though its look-ups are right.
  ASSERT_EQ(points.size(), keys);
}

// Random writes over a small key space (many keys shared by several ids,
// sets made and dissolved) and a large one (growth, long probe runs).
TEST(PointIndex, MatchesShadowModel) {
  // The key space is also the seed, so a failure repeats exactly. With 600 ids, 5 keys end up with
  // large sets, while 3000 keys spread the same 4000 steps thinly.
  for (const uint64_t key_space : {5u, 40u, 3000u}) {
    std::mt19937_64 rng(key_space);
    Points points;
    Shadow shadow;
    for (int round = 0; round < 6; ++round) {
      for (int step = 0; step < 4000; ++step) {
        const uint64_t key = rng() % key_space;
        const auto id = static_cast<uint32_t>(1 + rng() % 600);
        // About two writes in three add. Key and id are drawn independently, so many calls repeat
        // a pair already held or remove one that is not there, and both must leave the table as it
        // was.
        if (rng() % 3 != 0) {
          points.add(key, id);
          shadow[key].insert(id);
        } else {
          points.remove(key, id);
          if (auto it = shadow.find(key); it != shadow.end()) {
            it->second.erase(id);
            if (it->second.empty()) shadow.erase(it);
          }
        }
      }
      ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, key_space));
      // Narrowing erases the keys it empties and gives room back.
      Bitmap keep;
      for (uint32_t id = 1; id <= 600; ++id) {
        if (rng() % 4 == 0) keep.add(id);
      }
      // About a quarter of the ids survive. The table carries over from round to round, so later
      // writes land in one that has already been narrowed and merged.
      points.retain_in(keep);
      for (auto it = shadow.begin(); it != shadow.end();) {
        std::erase_if(it->second, [&](uint32_t id) { return !keep.contains(id); });
        // map::erase returns the following iterator, so the loop moves on without stepping from an
        // erased node.
        it = it->second.empty() ? shadow.erase(it) : std::next(it);
      }
      ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, key_space));
      // Four slots per key are allowed, with a floor of 8: 5 remaining keys permit 20 slots, 1 key
      // permits 8.
      EXPECT_LE(points.capacity(), std::max<size_t>(8, points.size() * 4)) << "narrowing keeps the room";
      // Merging: into a copy of another random table.
      Points other;
      Shadow other_shadow;
      for (int step = 0; step < 500; ++step) {
        const uint64_t key = rng() % key_space;
        const auto id = static_cast<uint32_t>(1 + rng() % 600);
        other.add(key, id);
        other_shadow[key].insert(id);
      }
      // Both tables draw from the same keys and ids, so their sets can overlap. The count check
      // that follows fails if a shared id is counted twice.
      points.union_with(other);
      for (const auto& [key, ids] : other_shadow) shadow[key].insert(ids.begin(), ids.end());
      ASSERT_NO_FATAL_FAILURE(expect_matches(points, shadow, key_space));
    }
    // Keeping nothing must release the whole table: capacity is expected to be 0 here, below the
    // floor of 8 accepted after ordinary narrowing.
    points.retain_in(Bitmap());
    EXPECT_EQ(points.size(), 0u);
    EXPECT_EQ(points.capacity(), 0u);
    ASSERT_EQ(points.validate(), "");
  }
}

// ------------------------------------------------------------ numbers

// Keys whose equality crosses kinds or is easy to get wrong.
std::vector<NumKey> number_keys() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t big = (int64_t{1} << 53) + 1;  // no double holds it
  // Some entries are equal across kinds, such as 1 and 1.0, the zeros, and 2^53 as integer and
  // float. Others differ but would merge if integers were rounded to double: 2^53 + 1 would become
  // 2^53, and the largest int64_t would become 2^63.
  return {
      NumKey::from_int(1),
      NumKey::from_float(1.0),
      NumKey::from_int(0),
      NumKey::from_float(0.0),
      NumKey::from_float(-0.0),
      NumKey::from_int(-1),
      NumKey::from_float(-1.5),
      NumKey::from_float(nan),
      NumKey::from_float(-nan),
      NumKey::from_float(std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1)),  // a NaN with a payload
      NumKey::from_float(inf),
      NumKey::from_float(-inf),
      NumKey::from_float(std::numeric_limits<double>::denorm_min()),
      NumKey::from_float(-std::numeric_limits<double>::denorm_min()),
      NumKey::from_int(big),
      NumKey::from_int(-big),
      NumKey::from_float(9007199254740992.0),  // 2^53, also an exact integer
      NumKey::from_int(int64_t{1} << 53),
      NumKey::from_int(std::numeric_limits<int64_t>::max()),
      NumKey::from_int(std::numeric_limits<int64_t>::min()),
      NumKey::from_float(9223372036854775808.0),  // 2^63
  };
}

// exact_word is one-to-one on the keys it covers and covers every float.
TEST(PointIndex, ExactWordsOfNumbers) {
  const std::vector<NumKey> keys = number_keys();
  for (const NumKey& a : keys) {
    uint64_t wa = 0;
    const bool exact = a.exact_word(wa);
    // Checked even when exact_word returns false, so the reserved value must not be left in the
    // output in either case.
    EXPECT_NE(wa, NumKey::kNoWord);
    for (const NumKey& b : keys) {
      uint64_t wb = 0;
      if (exact && b.exact_word(wb)) {
        // Comparing the two booleans tests both directions: equal keys must share a word, and
        // unequal keys must not. Pairs where either key has no exact word are skipped.
        EXPECT_EQ(a == b, wa == wb);
      }
    }
  }
  uint64_t word = 0;
  EXPECT_TRUE(NumKey::from_float(-2.75).exact_word(word));
  EXPECT_EQ(word, std::bit_cast<uint64_t>(-2.75));
  EXPECT_TRUE(NumKey::from_int(-3).exact_word(word));
  // The integer takes the bit pattern of the equal double, which is what lets an integer key and a
  // float key meet under one word.
  EXPECT_EQ(word, std::bit_cast<uint64_t>(-3.0));
  EXPECT_TRUE(NumKey::from_float(-0.0).exact_word(word));
  // The raw bits of -0.0 have the sign bit set, so a plain bit cast would separate it from 0.0,
  // which it equals.
  EXPECT_EQ(word, 0u);
  // Rounded to a double this would be 2^53 and would share a word with a different number, so it
  // has to be refused.
  EXPECT_FALSE(NumKey::from_int((int64_t{1} << 53) + 1).exact_word(word));
}

using NumberModel = std::map<uint32_t, NumKey>;

// Compares each look-up with a plain scan of the model. Keys that no id holds are asked for too
// and must give an empty bitmap.
void expect_numbers(const NumericalBitmap& index, const NumberModel& model) {
  ASSERT_EQ(index.validate(), "");
  for (const NumKey& key : number_keys()) {
    Bitmap want;
    for (const auto& [id, k] : model)
      if (k == key) want.add(id);
    ASSERT_EQ(index.find_eq(key), want);
    ASSERT_EQ(index.get_eq(key), want);
    uint64_t count = 0;
    // count_eq may decline to answer, but a count it does give must be exact.
    if (index.count_eq(key, count)) {
      ASSERT_EQ(count, want.cardinality());
    }
  }
  // Ranges from the ordered points, every pair of bounds, open and closed,
  // and one-sided: what answers must match the model; nothing answers while
  // a recorded key or a bound has no word.
  bool wordless = false;
  // One recorded key without an order word is enough to make every range query below decline,
  // whatever its bounds.
  for (const auto& [id, k] : model) {
    uint64_t word = 0;
    wordless = wordless || !k.order_word(word);
  }
  std::vector<const NumKey*> bounds{nullptr};
  // bounds stores pointers into this vector, so it must stay alive and unchanged until the loops
  // end. The null entry stands for a side without a limit. Leaving out the three NaN keys gives 19
  // bounds, hence 19 * 19 * 4 = 1444 queries per call.
  const std::vector<NumKey> keys = number_keys();
  for (const NumKey& k : keys)
    if (!k.is_nan()) bounds.push_back(&k);
  for (const NumKey* lo : bounds) {
    for (const NumKey* hi : bounds) {
      // Bit 0 of open excludes the lower bound and bit 1 the upper one, so 0 to 3 covers all four
      // combinations. On a side without a limit the flag must make no difference.
      for (int open = 0; open < 4; ++open) {
        const bool lo_open = (open & 1) != 0, hi_open = (open & 2) != 0;
        Bitmap want;
        for (const auto& [id, k] : model) {
          // A NaN belongs to no range, not even the one without limits on both sides.
          if (k.is_nan()) continue;
          const bool above = lo == nullptr || (lo_open ? *lo < k : *lo <= k);
          const bool below = hi == nullptr || (hi_open ? k < *hi : k <= *hi);
          if (above && below) want.add(id);
        }
        Bitmap got;
        uint64_t word = 0;
        const bool bounds_have_words = (lo == nullptr || lo->order_word(word)) && (hi == nullptr || hi->order_word(word));
        const bool answered = index.find_range(lo, lo_open, hi, hi_open, UINT64_MAX, got);
        // Checked in both directions: declining a range that could be answered fails just like
        // answering one that could not.
        ASSERT_EQ(answered, !wordless && bounds_have_words);
        if (answered) {
          ASSERT_EQ(got, want);
        }
        // The estimate the planner orders conjunctions by: answered alike,
        // never below the truth, nothing for an empty range.
        uint64_t bound = 0;
        ASSERT_EQ(index.estimate_range(lo, lo_open, hi, hi_open, UINT64_MAX, bound), answered);
        if (answered) {
          ASSERT_GE(bound, want.cardinality());
          // Only reversed bounds, such as 1 to 0, must estimate exactly 0. A range that is empty
          // for another reason, such as 1 to 1 with an open end, may be overestimated.
          if (lo != nullptr && hi != nullptr && *hi < *lo) {
            ASSERT_EQ(bound, 0u);
          }
        }
      }
    }
  }
}

// With every key, and with only the keys that have a word (the ordered
// points then answer ranges too).
class NumbersFollowEveryWrite : public ::testing::TestWithParam<bool> {};

// Each id holds one key at a time, and the model remembers which, because replace and remove have
// to be given the key recorded for the id.
TEST_P(NumbersFollowEveryWrite, MatchModel) {
  std::vector<NumKey> keys = number_keys();
  if (GetParam()) {
    std::erase_if(keys, [](const NumKey& k) {
      uint64_t word = 0;
      return !k.order_word(word);
    });
  }
  std::mt19937 rng(7);
  NumericalBitmap index(0);
  NumberModel model;
  const auto pick = [&] { return keys[rng() % keys.size()]; };
  for (uint32_t round = 0; round < 8; ++round) {
    for (int step = 0; step < 300; ++step) {
      const auto id = static_cast<uint32_t>(1 + rng() % 120);
      auto it = model.find(id);
      if (it == model.end()) {
        const NumKey key = pick();
        index.insert(key, id);
        model.emplace(id, key);
      } else if (rng() % 2 == 0) {
        const NumKey key = pick();
        // The new key may be the same as the old one, or equal to it in the other kind, and
        // replace must still report success.
        ASSERT_TRUE(index.replace(it->second, key, id));
        it->second = key;
      } else {
        index.remove(it->second, id);
        model.erase(it);
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_numbers(index, model));
    // A bulk load: pushes, then the flush.
    for (uint32_t id = 1000; id < 1000 + 200; ++id) {
      // Ids that survived narrowing in earlier rounds are still indexed, and pushing them again
      // would give one id two keys. The model is compared only after flush_all, once the pushes
      // have landed.
      if (model.contains(id)) continue;
      const NumKey key = pick();
      index.push(key, id);
      model.emplace(id, key);
    }
    index.flush_all();
    ASSERT_NO_FATAL_FAILURE(expect_numbers(index, model));
    // Narrowing to about half.
    Bitmap keep;
    for (const auto& [id, key] : model) {
      if (rng() % 2 == 0) keep.add(id);
    }
    index.retain_in(keep);
    std::erase_if(model, [&](const auto& entry) { return !keep.contains(entry.first); });
    ASSERT_NO_FATAL_FAILURE(expect_numbers(index, model));
    // Merging another index of ids this one does not hold.
    NumericalBitmap other(0);
    // Each round takes a fresh block, 5000 to 5049 and then 5100 to 5149, clear of the ids used by
    // the single writes and the bulk load.
    for (uint32_t id = 5000 + round * 100; id < 5000 + round * 100 + 50; ++id) {
      const NumKey key = pick();
      other.insert(key, id);
      model.emplace(id, key);
    }
    index.union_with(other);
    ASSERT_NO_FATAL_FAILURE(expect_numbers(index, model));
    // The merge must leave its source consistent too.
    ASSERT_EQ(other.validate(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(PointIndex, NumbersFollowEveryWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WordsOnly" : "AllKeys"; });

// ------------------------------------------------------------ strings

using StringModel = std::map<uint32_t, std::string>;

void expect_strings(const PositionalBitmap& index, const StringModel& model, const std::vector<std::string>& operands) {
  ASSERT_EQ(index.validate(), "");
  for (const std::string& q : operands) {
    Bitmap want;
    for (const auto& [id, s] : model)
      if (s == q) want.add(id);
    // The point look-up has to be exact even for the two strings that share a digest.
    ASSERT_EQ(index.find_equal_point(q), want) << "== '" << q << "'";
    // Only a lower limit is checked, since strings that share a key may be counted together: the
    // bound for one clashing string can include the ids of the other.
    ASSERT_GE(index.count_equal_bound(q), want.cardinality());
  }
}

// Two strings of one length that share a digest, found by trying names: the
// point index holds both under one key and the cells tell them apart.
std::pair<std::string, std::string> colliding_pair() {
  std::unordered_map<uint32_t, std::string> seen;
  for (uint32_t k = 0;; ++k) {
    std::string s = "s";
    // Starting at 10,000,000 keeps every name at nine bytes for the first 90 million tries. If
    // digests spread evenly over 32 bits, a repeat is expected after roughly 80,000.
    s += std::to_string(10'000'000 + k);
    // try_emplace leaves an existing entry alone, so on a repeated digest it->second is still the
    // earlier name, and s is a different string because k has moved on.
    auto [it, fresh] = seen.try_emplace(PositionalBitmap::digest_of(s), s);
    if (!fresh) return {it->second, s};
  }
}

TEST(PointIndex, StringsFollowEveryWrite) {
  const auto [clash_a, clash_b] = colliding_pair();
  ASSERT_NE(clash_a, clash_b);
  ASSERT_EQ(PositionalBitmap::digest_of(clash_a), PositionalBitmap::digest_of(clash_b));
  const std::vector<std::string> values = {"a", "b", "ab", "ba", "abc", "é", "x y", "longer string", clash_a, clash_b};
  std::vector<std::string> operands = values;
  // Near misses that no id holds: "abcd" extends a stored value, and "longer strinG" has the
  // length of one and differs only in its last byte.
  for (const char* absent : {"", "c", "abcd", "s1", "longer strinG"}) operands.emplace_back(absent);
  std::mt19937 rng(11);
  PositionalBitmap index;
  StringModel model;
  const auto pick = [&] { return values[rng() % values.size()]; };
  for (uint32_t round = 0; round < 8; ++round) {
    for (int step = 0; step < 300; ++step) {
      const auto id = static_cast<uint32_t>(1 + rng() % 120);
      auto it = model.find(id);
      if (it == model.end()) {
        const std::string s = pick();
        index.insert(s, id);
        model.emplace(id, s);
      } else {
        // Removal is given the string recorded for the id, taken from the model before its entry
        // is erased.
        index.remove(it->second, id);
        model.erase(it);
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_strings(index, model, operands));
    for (uint32_t id = 1000; id < 1000 + 200; ++id) {
      if (model.contains(id)) continue;
      const std::string s = pick();
      index.push(s, id);
      model.emplace(id, s);
    }
    index.flush_all();
    ASSERT_NO_FATAL_FAILURE(expect_strings(index, model, operands));
    Bitmap keep;
    for (const auto& [id, s] : model) {
      if (rng() % 2 == 0) keep.add(id);
    }
    index.retain_in(keep);
    std::erase_if(model, [&](const auto& entry) { return !keep.contains(entry.first); });
    ASSERT_NO_FATAL_FAILURE(expect_strings(index, model, operands));
    PositionalBitmap other;
    for (uint32_t id = 5000 + round * 100; id < 5000 + round * 100 + 50; ++id) {
      // The twenty extra bytes make even "a" 21 bytes long, beyond the 13 of "longer string", so
      // the merge also meets strings longer than any in the base values.
      const std::string s = pick() + (rng() % 3 == 0 ? "!!!!!!!!!!!!!!!!!!!!" : "");  // other may be longer
      other.insert(s, id);
      model.emplace(id, s);
      // Operands are never dropped, so later rounds keep asking for merged strings whose ids
      // narrowing may have removed, and those must then find nothing.
      operands.push_back(s);
    }
    index.union_with(other);
    ASSERT_NO_FATAL_FAILURE(expect_strings(index, model, operands));
  }
}

}  // namespace
}  // namespace qm
