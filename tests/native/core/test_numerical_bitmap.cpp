#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"

#include "index/core/structures/ordered_bitmap/range_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

using Model = std::map<uint32_t, NumKey>;

Bitmap model_eq(const Model& model, NumKey key) {
  Bitmap out;
  for (const auto& [id, k] : model)
    if (k == key) out.add(id);
  return out;
}

TEST(NumericalBitmap, InsertRemoveAndEquality) {
  NumericalBitmap index(0);
  EXPECT_TRUE(index.get_eq(NumKey::from_int(0)).is_empty()) << "unallocated index";
  index.insert(NumKey::from_int(1), 1);
  index.insert(NumKey::from_float(1.0), 2);
  index.insert(NumKey::from_int(0), 3);
  index.insert(NumKey::from_float(0.0), 4);
  index.insert(NumKey::from_float(-0.0), 5);
  index.insert(NumKey::from_float(9007199254740992.0), 6);  // 2^53
  index.insert(NumKey::from_int((int64_t{1} << 53) + 1), 7);
  ASSERT_EQ(index.validate(), "");
  EXPECT_EQ(index.get_eq(NumKey::from_int(1)).to_string(), "{1, 2}");
  EXPECT_EQ(index.get_eq(NumKey::from_float(0.0)).to_string(), "{3, 4, 5}");
  EXPECT_EQ(index.get_eq(NumKey::from_int((int64_t{1} << 53) + 1)).to_string(), "{7}");
  EXPECT_EQ(index.get_eq(NumKey::from_float(2.0)).to_string(), "{}");
  // A float removes the same bitmap entries as the equal integer.
  index.remove(NumKey::from_float(1.0), 1);
  index.remove(NumKey::from_int(5), 3);  // wrong value: 3 loses some bits only
  EXPECT_EQ(index.get_eq(NumKey::from_int(1)).to_string(), "{2}");
  EXPECT_NE(index.validate(), "") << "an id removed under another value must be reported";
  index.remove(NumKey::from_int(0), 3);
  for (size_t i = 0; i < NumericalBitmap::kBits; ++i) {
    for (bool bit : {false, true}) {
      EXPECT_FALSE(index.bitmap(i, bit).contains(1));
      EXPECT_FALSE(index.bitmap(i, bit).contains(3));
    }
  }
  EXPECT_EQ(index.validate(), "");
}

// Pushed pairs stay invisible until flush_all, however many there are, yet
// count as recorded; the flush writes whole blocks, across block borders.
TEST(NumericalBitmap, PushesAppearAfterFlushAll) {
  NumericalBitmap index(0);
  const NumKey seven = NumKey::from_int(7);
  for (uint32_t id = 65'000; id <= 65'300; ++id) index.push(seven, id);
  EXPECT_EQ(index.pending_count(), 301u);
  EXPECT_FALSE(index.is_empty());
  for (size_t i = 0; i < NumericalBitmap::kBits; ++i) ASSERT_TRUE(index.bitmap(i, seven.bit(i)).is_empty());
  EXPECT_EQ(index.validate(), "");
  const Bitmap candidates = Bitmap::from_range(0, 70'000);
  auto gte_count = [&] {
    Bitmap out;
    GET_GTE_FN(index, seven.low, seven.high, out, candidates);
    return out.cardinality();
  };
  EXPECT_EQ(gte_count(), 0u);
  index.flush_all();
  EXPECT_EQ(index.pending_count(), 0u);
  EXPECT_EQ(index.get_eq(seven).to_string(), Bitmap::from_range(65'000, 65'301).to_string());
  EXPECT_EQ(index.find_eq(seven).cardinality(), 301u);
  EXPECT_EQ(gte_count(), 301u);
  EXPECT_EQ(index.validate(), "");
}

TEST(NumericalBitmap, UnionAndRetain) {
  NumericalBitmap a(0), b(0), untouched(0);
  a.insert(NumKey::from_int(5), 1);
  a.insert(NumKey::from_int(-5), 2);
  b.insert(NumKey::from_float(5.0), 3);
  b.push(NumKey::from_int(6), 4);  // buffers are not merged
  a.union_with(b);
  a.union_with(untouched);
  EXPECT_EQ(a.get_eq(NumKey::from_int(5)).to_string(), "{1, 3}");
  EXPECT_TRUE(a.get_eq(NumKey::from_int(6)).is_empty());
  EXPECT_EQ(a.validate(), "");
  a.push(NumKey::from_int(7), 9);
  a.retain_in(Bitmap{2, 3, 9});
  a.flush_all();  // the buffer was discarded: 9 never arrives
  EXPECT_EQ(a.get_eq(NumKey::from_int(5)).to_string(), "{3}");
  EXPECT_EQ(a.get_eq(NumKey::from_int(-5)).to_string(), "{2}");
  EXPECT_TRUE(a.get_eq(NumKey::from_int(7)).is_empty());
  EXPECT_EQ(a.validate(), "");
  untouched.union_with(a);
  EXPECT_EQ(untouched.get_eq(NumKey::from_int(5)).to_string(), "{3}");
}

// The record of NaN ids follows every kind of write; infinities are not NaN.
TEST(NumericalBitmap, NanRecordFollowsEveryWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const NumKey pos_nan = NumKey::from_float(nan), neg_nan = NumKey::from_float(-nan);
  for (const NumKey& key : {pos_nan, neg_nan}) EXPECT_TRUE(key.is_nan());
  for (const NumKey& key : {NumKey::from_float(inf), NumKey::from_float(-inf), NumKey::from_float(0.0),
                            NumKey::from_int(std::numeric_limits<int64_t>::min()),
                            NumKey::from_float(std::numeric_limits<double>::max())})
    EXPECT_FALSE(key.is_nan());

  NumericalBitmap a(0);
  EXPECT_TRUE(a.nan_ids().is_empty());
  a.insert(pos_nan, 1);
  a.insert(neg_nan, 2);
  a.insert(NumKey::from_float(inf), 3);
  a.insert(NumKey::from_float(-inf), 4);
  a.push(pos_nan, 5);
  a.flush_all();
  EXPECT_EQ(a.nan_ids().to_string(), "{1, 2, 5}");
  a.remove(pos_nan, 1);
  EXPECT_TRUE(a.replace(neg_nan, NumKey::from_int(7), 2));
  EXPECT_TRUE(a.replace(NumKey::from_float(inf), neg_nan, 3));
  EXPECT_EQ(a.nan_ids().to_string(), "{3, 5}");
  EXPECT_EQ(a.validate(), "");

  NumericalBitmap b(0);
  b.insert(neg_nan, 10);
  b.push(pos_nan, 11);  // buffered: not merged, as in the bitmaps
  a.union_with(b);
  EXPECT_EQ(a.nan_ids().to_string(), "{3, 5, 10}");
  EXPECT_EQ(a.validate(), "");
  a.push(pos_nan, 12);
  a.retain_in(Bitmap{2, 3, 10, 12});  // 12 was only buffered: discarded
  EXPECT_EQ(a.nan_ids().to_string(), "{3, 10}");
  EXPECT_EQ(a.validate(), "");
  Bitmap ids = Bitmap::from_range(0, 20);
  a.remove_nan_ids(ids);
  EXPECT_FALSE(ids.contains(3) || ids.contains(10));
  EXPECT_EQ(ids.cardinality(), 18u);
}

// Both intersection orders give the model's answer, for present and absent keys,
// after bulk loads, direct inserts and removals.
TEST(NumericalBitmap, EqualityOrdersAgree) {
  std::mt19937_64 rng(5);
  std::vector<NumKey> values;
  for (int i = 0; i < 40; ++i) values.push_back(NumKey::from_int(static_cast<int64_t>(rng() % 2001) - 1000));
  for (int i = 0; i < 10; ++i) values.push_back(NumKey::from_float(static_cast<double>(rng() % 200) / 4 - 25));
  values.push_back(NumKey::from_float(std::numeric_limits<double>::quiet_NaN()));
  NumericalBitmap index(0);
  Model model;
  for (uint32_t id = 0; id < 20000; ++id) {
    const NumKey key = values[rng() % values.size()];
    if (id % 3 == 0) {
      index.insert(key, id);
    } else {
      index.push(key, id);
    }
    model[id] = key;
  }
  index.flush_all();
  for (uint32_t id = 0; id < 20000; id += 7) {
    index.remove(model[id], id);
    model.erase(id);
  }
  ASSERT_EQ(index.validate(), "");
  values.push_back(NumKey::from_int(123456789));  // absent
  for (const NumKey& key : values) {
    const Bitmap expected = model_eq(model, key);
    EXPECT_EQ(index.get_eq(key), expected);
    EXPECT_EQ(index.get_eq_ascending(key), expected);
  }
}


// A bulk load lands exactly what inserting each pair would: every bitmap,
// the point table, the NaN and wordless records, for ids pushed out of order
// over several blocks, beside ids inserted directly, some pushed again. Ids
// spread out (a few per 64-id word) and dense ones (words taken whole) land
// by different paths.
class NumericalBulkFlush : public ::testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(IdGaps, NumericalBulkFlush, ::testing::Values(31u, 3u, 1u),
                         [](const auto& info) { return "up_to_" + std::to_string(info.param); });

TEST_P(NumericalBulkFlush, EqualsDirectInserts) {
  const uint32_t max_gap = GetParam();
  std::mt19937_64 rng(9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<NumKey> specials = {
      NumKey::from_float(nan),   NumKey::from_float(-nan), NumKey::from_float(inf),
      NumKey::from_float(-inf),  NumKey::from_float(-0.0), NumKey::from_int(0),
      NumKey::from_int((int64_t{1} << 60) + 1),  // no exact word
      NumKey::from_int(std::numeric_limits<int64_t>::min())};
  auto random_key = [&] {
    switch (rng() % 4) {
      case 0: return specials[rng() % specials.size()];
      case 1: return NumKey::from_int(static_cast<int64_t>(rng() % 50) - 25);
      case 2: return NumKey::from_float(static_cast<double>(static_cast<int64_t>(rng())) / 1e6);
      default: return NumKey::from_int(static_cast<int64_t>(rng()));
    }
  };
  NumericalBitmap bulk(0), direct(0);
  Model model;
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < 3 * 65536; id += 1 + static_cast<uint32_t>(rng() % max_gap)) ids.push_back(id);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t k = 0; k < ids.size(); ++k) {
    const NumKey key = random_key();
    model[ids[k]] = key;
    direct.insert(key, ids[k]);
    if (k % 5 == 0) bulk.insert(key, ids[k]);
    if (k % 5 != 0 || k % 15 == 0) bulk.push(key, ids[k]);
  }
  ASSERT_EQ(bulk.validate(), "");
  bulk.flush_all();
  ASSERT_EQ(bulk.validate(), "");
  for (size_t i = 0; i < NumericalBitmap::kBits; ++i)
    for (bool bit : {false, true}) ASSERT_EQ(bulk.bitmap(i, bit), direct.bitmap(i, bit)) << i << bit;
  EXPECT_EQ(bulk.nan_ids(), direct.nan_ids());
  EXPECT_EQ(bulk.point_ids(), direct.point_ids());
  for (const NumKey& key : specials) EXPECT_EQ(bulk.find_eq(key), direct.find_eq(key));
  for (size_t k = 0; k < 200; ++k) {
    const NumKey key = model[ids[k]];
    EXPECT_EQ(bulk.find_eq(key), direct.find_eq(key));
    EXPECT_EQ(bulk.get_eq(key), model_eq(model, key));
  }
}

// flush_slices holds the point pairs of random keys back while they are few
// beside the table's (the slices take them at once), and lands them with
// the next flush_all or the next removal; keys past the table's last one,
// and a table of few keys, take them at once.
TEST(NumericalBitmap, FlushSlicesHoldsPointsBack) {
  std::mt19937_64 rng(3);
  NumericalBitmap bulk(0), direct(0);
  Model model;
  uint32_t id = 0;
  const auto push = [&](NumKey key) {
    model[id] = key;
    direct.insert(key, id);
    bulk.push(key, id);
    ++id;
  };
  for (int k = 0; k < 20'000; ++k) push(NumKey::from_int(static_cast<int64_t>(rng() % 1'000'000'000)));
  bulk.flush_slices();  // into an empty table: at once
  EXPECT_EQ(bulk.held_points(), 0u);
  for (int k = 0; k < 1'000; ++k) push(NumKey::from_int(static_cast<int64_t>(rng() % 1'000'000'000)));
  bulk.flush_slices();
  EXPECT_EQ(bulk.held_points(), 1'000u);
  EXPECT_EQ(bulk.validate(), "");
  for (size_t i = 0; i < NumericalBitmap::kBits; ++i)
    for (bool bit : {false, true}) ASSERT_EQ(bulk.bitmap(i, bit), direct.bitmap(i, bit)) << i << bit;
  const NumKey held = model[id - 1];
  EXPECT_FALSE(bulk.find_eq(held).contains(id - 1)) << "a held point is not visible yet";
  for (int k = 0; k < 1'000; ++k) push(NumKey::from_int(2'000'000'000 + k));
  bulk.flush_slices();  // past the last key: everything lands
  EXPECT_EQ(bulk.held_points(), 0u);
  EXPECT_EQ(bulk.find_eq(held), direct.find_eq(held));
  for (int k = 0; k < 1'000; ++k) push(NumKey::from_int(static_cast<int64_t>(rng() % 1'000'000'000)));
  bulk.flush_slices();
  ASSERT_EQ(bulk.held_points(), 1'000u);
  const NumKey gone = model[id - 1];
  bulk.remove(gone, id - 1);  // lands what is held first
  direct.remove(gone, id - 1);
  model.erase(id - 1);
  EXPECT_EQ(bulk.held_points(), 0u);
  for (int k = 0; k < 6'000; ++k) push(NumKey::from_int(static_cast<int64_t>(rng() % 1'000'000'000)));
  bulk.flush_slices();
  EXPECT_EQ(bulk.held_points(), 0u) << "a quarter of the table's pairs or more land";
  for (int k = 0; k < 500; ++k) push(NumKey::from_int(static_cast<int64_t>(rng() % 1'000'000'000)));
  bulk.flush_slices();
  EXPECT_EQ(bulk.held_points(), 500u);
  bulk.flush_all();
  EXPECT_EQ(bulk.held_points(), 0u);
  ASSERT_EQ(bulk.validate(), "");
  EXPECT_EQ(bulk.point_ids(), direct.point_ids());
  for (uint32_t probe = 0; probe < id; probe += 97) {
    const auto it = model.find(probe);
    if (it == model.end()) continue;
    EXPECT_EQ(bulk.find_eq(it->second), direct.find_eq(it->second)) << probe;
    EXPECT_EQ(bulk.get_eq(it->second), model_eq(model, it->second)) << probe;
  }

  // A few keys: at once.
  NumericalBitmap ages(0);
  for (uint32_t k = 0; k < 30'000; ++k) ages.push(NumKey::from_int(k % 100), k);
  ages.flush_slices();
  for (uint32_t k = 30'000; k < 31'000; ++k) ages.push(NumKey::from_int(k % 100), k);
  ages.flush_slices();
  EXPECT_EQ(ages.held_points(), 0u);
  EXPECT_EQ(ages.find_eq(NumKey::from_int(7)).cardinality(), 310u);
}

// Slices on which every recorded key agrees are skipped by equality: the
// answer must not change when few or no slices tell the keys apart, nor for
// absent keys that differ from all recorded ones only in such a slice.
TEST(NumericalBitmap, EqualityWhenFewSlicesTellKeysApart) {
  const NumKey one = NumKey::from_int(1), two = NumKey::from_int(2), three = NumKey::from_int(3);
  const NumKey minus_one = NumKey::from_int(-1), big = NumKey::from_int(int64_t{1} << 40);
  const NumKey nan = NumKey::from_float(std::numeric_limits<double>::quiet_NaN());
  struct Case {
    std::vector<NumKey> stored;
    std::vector<NumKey> asked;
  };
  const std::vector<Case> cases = {
      {{one}, {one, two, minus_one, big, nan}},
      {{two, three}, {two, three, one, big}},
      {{one, one, minus_one}, {one, minus_one, two, NumKey::from_int(-2)}},
      {{big, NumKey::from_int((int64_t{1} << 40) + 1)}, {big, one, NumKey::from_int((int64_t{1} << 40) + 2)}},
      {{nan, one}, {nan, one, NumKey::from_float(std::numeric_limits<double>::infinity())}},
  };
  for (const Case& c : cases) {
    NumericalBitmap index(0);
    Model model;
    for (uint32_t id = 0; id < 3 * c.stored.size(); ++id) {
      const NumKey key = c.stored[id % c.stored.size()];
      index.insert(key, id + 10);
      model[id + 10] = key;
    }
    for (const NumKey& key : c.asked) {
      EXPECT_EQ(index.get_eq(key), model_eq(model, key)) << "stored " << c.stored.size() << " keys";
      EXPECT_EQ(index.get_eq(key), index.get_eq_ascending(key));
    }
  }
}


// An assignment moves an id between keys by the slices that differ only; an id
// not recorded under the old key is left alone and reported.
TEST(NumericalBitmap, ReplaceMovesOnlyDifferingSlices) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<NumKey, NumKey>> moves = {
      {NumKey::from_int(7), NumKey::from_int(8)},
      {NumKey::from_int(7), NumKey::from_float(7.0)},
      {NumKey::from_int(-3), NumKey::from_int(1) },
      {NumKey::from_float(0.5), NumKey::from_int(int64_t{1} << 60)},
      {NumKey::from_float(nan), NumKey::from_float(-0.0)},
  };
  for (const auto& [from, to] : moves) {
    NumericalBitmap index(0);
    Model model;
    for (uint32_t id = 0; id < 6; ++id) {
      const NumKey key = id % 2 ? from : to;
      index.insert(key, id);
      model[id] = key;
    }
    ASSERT_TRUE(index.replace(from, to, 1));
    model[1] = to;
    EXPECT_FALSE(index.replace(from, to, 99)) << "an id not recorded";
    if (!(from == to)) {
      EXPECT_FALSE(index.replace(from, to, 2)) << "an id recorded under the new key only";
    }
    EXPECT_EQ(index.validate(), "");
    for (const NumKey& key : {from, to}) EXPECT_EQ(index.get_eq(key), model_eq(model, key));
    EXPECT_TRUE(index.replace(to, to, 1)) << "same key, recorded";
    EXPECT_FALSE(index.replace(to, to, 98)) << "same key, not recorded";
  }
  NumericalBitmap empty(0);
  EXPECT_FALSE(empty.replace(NumKey::from_int(1), NumKey::from_int(2), 1));
}

// ordered(): the candidates with a non-NaN key, by key then id, the first
// `limit`; checked against a sort of the model over random data with many
// equal keys, both directions, every limit around the run boundaries.
TEST(NumericalBitmap, OrderedAgreesWithASortOfTheModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    NumericalBitmap index(0);
    Model model;
    const uint32_t n = round < 3 ? 300 : 5000;
    for (uint32_t id = 0; id < n; ++id) {
      if (rng() % 7 == 0) continue;  // ids without a number
      NumKey key;
      switch (rng() % 5) {
        case 0: key = NumKey::from_int(static_cast<int64_t>(rng() % 10) - 5); break;
        case 1: key = NumKey::from_float(static_cast<double>(rng() % 1000) / 8.0 - 60.0); break;
        // The last round adds integers no double holds (the slices alone
        // order those); the others order through the ordered points too.
        case 2: key = NumKey::from_int(round == 5 ? (static_cast<int64_t>(rng() | 1u << 31) << 30) | 1
                                                  : static_cast<int64_t>(rng()) << (rng() % 30)); break;
        case 3: key = NumKey::from_float(rng() % 3 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                        : -std::numeric_limits<double>::infinity()); break;
        default: key = NumKey::from_int(round % 2 == 0 ? 7 : std::numeric_limits<int64_t>::min()); break;
      }
      index.insert(key, id);
      model[id] = key;
    }
    Bitmap candidates;
    for (uint32_t id = 0; id < n + 10; ++id)
      if (rng() % 4 != 0) candidates.add(id);
    std::vector<std::pair<NumKey, uint32_t>> sorted;
    for (const auto& [id, key] : model)
      if (candidates.contains(id) && !key.is_nan()) sorted.emplace_back(key, id);
    for (bool descending : {false, true}) {
      std::vector<std::pair<NumKey, uint32_t>> want = sorted;
      std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
        return descending ? b.first < a.first : a.first < b.first;
      });
      for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{17}, uint64_t{100},
                             static_cast<uint64_t>(want.size() / 2), static_cast<uint64_t>(want.size()),
                             uint64_t{1} << 40}) {
        const std::vector<uint32_t> got = index.ordered(candidates, descending, limit);
        const size_t k = static_cast<size_t>(std::min<uint64_t>(limit, want.size()));
        ASSERT_EQ(got.size(), k) << "round " << round << " limit " << limit;
        for (size_t i = 0; i < k; ++i)
          ASSERT_EQ(got[i], want[i].second) << "round " << round << " limit " << limit << " at " << i;
      }
    }
    const std::vector<uint32_t> ids = candidates.to_vector();
    std::vector<uint32_t> recorded;
    for (uint32_t id : ids)
      if (model.count(id)) recorded.push_back(id);
    const std::vector<NumKey> keys = index.keys_of(recorded);
    for (size_t i = 0; i < recorded.size(); ++i) ASSERT_EQ(keys[i], model[recorded[i]]);
  }
  EXPECT_TRUE(NumericalBitmap(0).ordered(Bitmap{1, 2}, false, 5).empty()) << "unallocated index";
}

// While it records few ids the index keeps (id, key) pairs; every write and
// every query then agrees with the sliced layout and with a shadow model,
// across the step where the slices are built (and the union of two small
// ones, or of a small and a sliced one).
TEST(NumericalBitmap, FewIdsAsPairsAgreeWithTheSlicesAndTheModel) {
  std::mt19937 rng(23);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<NumKey> keys = {NumKey::from_int(0),      NumKey::from_int(7),     NumKey::from_int(-7),
                                    NumKey::from_float(7.0),  NumKey::from_float(0.5), NumKey::from_float(nan),
                                    NumKey::from_int(int64_t{1} << 60), NumKey::from_float(-0.0)};
  const auto check = [&](const NumericalBitmap& small, const NumericalBitmap& sliced, const Model& model,
                         const char* when) {
    ASSERT_EQ(small.validate(), "") << when;
    ASSERT_EQ(sliced.validate(), "") << when;
    Bitmap candidates;
    for (uint32_t id = 0; id < 48; ++id)
      if (rng() % 4 != 0) candidates.add(id);
    for (const NumKey& key : keys) {
      ASSERT_EQ(small.get_eq(key), model_eq(model, key)) << when;
      ASSERT_EQ(small.find_eq(key), sliced.find_eq(key)) << when;
      for (const RangeScan* scan : {&GET_GT_FN, &GET_GTE_FN, &GET_LT_FN, &GET_LTE_FN}) {
        Bitmap a, b;
        (*scan)(small, key.low, key.high, a, candidates);
        (*scan)(sliced, key.low, key.high, b, candidates);
        ASSERT_EQ(a, b) << when;
      }
    }
    ASSERT_EQ(small.nan_ids(), sliced.nan_ids()) << when;
    ASSERT_EQ(small.ordered_ids(candidates), sliced.ordered_ids(candidates)) << when;
    for (bool descending : {false, true})
      for (uint64_t limit : {1, 3, 100})
        ASSERT_EQ(small.ordered(candidates, descending, limit), sliced.ordered(candidates, descending, limit)) << when;
    const std::vector<uint32_t> ids = small.ordered_ids(Bitmap::from_range(0, 48)).to_vector();
    ASSERT_EQ(small.keys_of(ids), sliced.keys_of(ids)) << when;
    ASSERT_EQ(small.is_empty(), model.empty()) << when;
  };
  for (int round = 0; round < 40; ++round) {
    NumericalBitmap small, sliced(0);
    Model model;
    const int writes = 10 + static_cast<int>(rng() % 60);
    for (int w = 0; w < writes; ++w) {
      const uint32_t id = rng() % 48;
      const NumKey key = keys[rng() % keys.size()];
      const auto it = model.find(id);
      switch (rng() % 4) {
        case 0:
        case 1:
          if (it != model.end()) break;  // one key per id, as an attribute holds one value
          small.insert(key, id);
          sliced.insert(key, id);
          model[id] = key;
          break;
        case 2:
          if (it == model.end()) break;
          small.remove(it->second, id);
          sliced.remove(it->second, id);
          model.erase(it);
          break;
        case 3:
          if (it == model.end()) {
            ASSERT_FALSE(small.replace(key, key, id));
            break;
          }
          ASSERT_TRUE(small.replace(it->second, key, id));
          ASSERT_TRUE(sliced.replace(it->second, key, id));
          it->second = key;
          break;
      }
      check(small, sliced, model, "after a write");
    }
    EXPECT_EQ(small.is_small(), model.size() <= NumericalBitmap::kSmallCapacity || !small.is_small());
    // Unions: a small one into another, and into a sliced one; then narrowing.
    NumericalBitmap other, other_sliced(0);
    Model merged = model;
    for (uint32_t id = 48; id < 48 + rng() % 20; ++id) {
      const NumKey key = keys[rng() % keys.size()];
      other.insert(key, id);
      other_sliced.insert(key, id);
      merged[id] = key;
    }
    NumericalBitmap into_sliced(0);
    into_sliced.union_with(sliced);
    small.union_with(other);
    sliced.union_with(other_sliced);
    into_sliced.union_with(other);
    check(small, sliced, merged, "after a union");
    check(into_sliced, sliced, merged, "after a union into slices");
    Bitmap keep;
    for (uint32_t id = 0; id < 68; id += 1 + rng() % 3) keep.add(id);
    small.retain_in(keep);
    sliced.retain_in(keep);
    std::erase_if(merged, [&](const auto& entry) { return !keep.contains(entry.first); });
    check(small, sliced, merged, "after narrowing");
  }
}

// A bulk writer over a small index records at once while there is room, and
// builds the slices when there is not; the flush leaves both layouts alike.
TEST(NumericalBitmap, PushesIntoAFewIdsIndex) {
  for (uint32_t n : {3u, 32u, 33u, 300u}) {
    NumericalBitmap small, sliced(0);
    for (uint32_t id = 0; id < n; ++id) {
      const NumKey key = NumKey::from_int(id % 5);
      small.push(key, id);
      sliced.push(key, id);
    }
    small.flush_all();
    sliced.flush_all();
    EXPECT_EQ(small.is_small(), n <= NumericalBitmap::kSmallCapacity) << n;
    EXPECT_EQ(small.validate(), "") << n;
    for (int64_t v = 0; v < 5; ++v) EXPECT_EQ(small.get_eq(NumKey::from_int(v)), sliced.get_eq(NumKey::from_int(v))) << n;
  }
}

}  // namespace
}  // namespace qm
