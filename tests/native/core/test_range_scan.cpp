/*
 * Checks the four comparison scans over a NumericalBitmap against expected sets of ids. The helper
 * run() calls one variant on an index, a query key and a candidate set, and returns what it added
 * to an empty bitmap. The random tests build the expected answer by applying each scan's plain
 * comparison to every key of a std::map. Variants called directly come from the list the processor
 * supports. The last two tests cover threads: the scratch bitmap each thread borrows, and several
 * scans reading one index at once.
 */
#include "index/core/structures/ordered_bitmap/range_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "util/panic.h"

namespace qm {
namespace {

struct Scan {
  const char* name;
  RangeScan* fn;
  // The stored value comes first and the query second, so "gt" selects ids whose value is above
  // the query.
  bool (*matches)(NumKey value, NumKey query);
};
const Scan kScans[] = {
    {"gt", &GET_GT_FN, [](NumKey v, NumKey q) { return v > q; }},
    {"gte", &GET_GTE_FN, [](NumKey v, NumKey q) { return v >= q; }},
    {"lt", &GET_LT_FN, [](NumKey v, NumKey q) { return v < q; }},
    {"lte", &GET_LTE_FN, [](NumKey v, NumKey q) { return v <= q; }},
};
// The variants this processor can run (on the development machine, all three).
std::vector<ScanIsa> runnable_isas() {
  std::vector<ScanIsa> isas;
  // The comparison relies on the enumerators running from most to least demanding: a processor
  // detected as Avx2 keeps Avx2 and Sse2 and drops Avx512.
  for (ScanIsa isa : {ScanIsa::Avx512, ScanIsa::Avx2, ScanIsa::Sse2})
    if (isa >= detect_scan_isa()) isas.push_back(isa);
  return isas;
}
// The loops over variants use this list because running instructions the processor lacks would
// kill the whole test process.
const std::vector<ScanIsa> kIsas = runnable_isas();
// An unknown name throws, so a typo in a case table fails the test instead of running some other
// scan.
const Scan& scan_named(std::string_view name) {
  for (const Scan& s : kScans)
    if (name == s.name) return s;
  throw std::invalid_argument("no scan");
}

// Starts from an empty bitmap, so the result is exactly what this one call added. The key is
// passed as its two halves, the form the scans take.
Bitmap run(const RangeScanFn fn, const NumericalBitmap& index, NumKey query, const Bitmap& candidates) {
  Bitmap out;
  fn(index, query.low, query.high, out, candidates);
  return out;
}

TEST(RangeScan, SelectedVariantMatchesTheProcessor) {
  // Fewer variants is not a failure; the note makes the reduced coverage visible in the log.
  if (kIsas.size() < 3) std::cerr << "note: only " << kIsas.size() << " scan variants can run here\n";
  for (const Scan& s : kScans) EXPECT_EQ(s.fn->get(), s.fn->variant(detect_scan_isa())) << s.name;
  // These compare function addresses without calling them, so they hold even where the variant
  // could not run.
  EXPECT_EQ(GET_GT_FN.variant(ScanIsa::Sse2), &get_gt_into_sse2);
  EXPECT_EQ(GET_LTE_FN.variant(ScanIsa::Avx2), &get_lte_into_avx2);
}

// Values by id: 1:-1, 2:0, 3:0.0, 4:1, 5:2.5, 6:3, 7:3.0, 8:NaN, 9:-0.0; id 20 has no number.
TEST(RangeScan, SmallCases) {
  NumericalBitmap index(0);
  const std::pair<uint32_t, Number> values[] = {
      {1, int64_t{-1}}, {2, int64_t{0}}, {3, 0.0}, {4, int64_t{1}}, {5, 2.5},
      {6, int64_t{3}},  {7, 3.0},        {8, std::numeric_limits<double>::quiet_NaN()}, {9, -0.0},
  };
  for (const auto& [id, n] : values) index.insert(NumKey::of(n), id);
  // Id 20 was never inserted, so no scan may return it, whatever the query.
  const Bitmap all{1, 2, 3, 4, 5, 6, 7, 8, 9, 20};
  struct Case {
    const char* scan;
    Number query;
    Bitmap candidates;
    const char* expected;
  };
  // The expected sets pin down the key order: 0, 0.0 and -0.0 (ids 2, 3, 9) are equal, so are 3
  // and 3.0 (ids 6, 7), and NaN (id 8) lies above 1e308.
  const Case cases[] = {
      {"gt", int64_t{0}, all, "{4, 5, 6, 7, 8}"},
      {"gte", int64_t{0}, all, "{2, 3, 4, 5, 6, 7, 8, 9}"},
      {"lt", int64_t{0}, all, "{1}"},
      {"lte", -0.0, all, "{1, 2, 3, 9}"},
      {"lte", int64_t{3}, Bitmap{6, 7}, "{6, 7}"},
      {"lt", int64_t{3}, Bitmap{6, 7}, "{}"},
      {"gt", 1e308, all, "{8}"},
      {"gte", -std::numeric_limits<double>::infinity(), Bitmap{20}, "{}"},
      {"lte", std::numeric_limits<double>::infinity(), Bitmap{1, 20}, "{1}"},
      {"gt", 2.4, Bitmap{1, 2, 5, 6}, "{5, 6}"},
  };
  for (const Case& c : cases) {
    for (ScanIsa isa : kIsas) {
      const Scan& s = scan_named(c.scan);
      SCOPED_TRACE(std::string(c.scan) + " isa " + std::to_string(static_cast<int>(isa)));
      EXPECT_EQ(run(s.fn->variant(isa), index, NumKey::of(c.query), c.candidates).to_string(), c.expected);
    }
  }
}

// Empty candidates: nothing is added and `out` keeps what it held.
TEST(RangeScan, AddsToOutOnlyFromCandidates) {
  NumericalBitmap index(0);
  for (uint32_t id = 0; id < 100; ++id) index.insert(NumKey::from_int(id), id);
  for (const Scan& s : kScans) {
    // Neither id is in the index or among the candidates, so they survive only if a scan adds to
    // its output instead of replacing it.
    Bitmap out{1000, 2000};
    (*s.fn)(index, NumKey::from_int(50).low, NumKey::from_int(50).high, out, Bitmap());
    EXPECT_EQ(out.to_string(), "{1000, 2000}") << s.name;
    (*s.fn)(index, NumKey::from_int(50).low, NumKey::from_int(50).high, out, Bitmap{10, 50, 90, 500});
    // Which of 10, 50 and 90 is added depends on the scan, so only facts true of all four are
    // checked: old contents stay, and candidate 500, which has no number, is not added.
    EXPECT_TRUE(out.contains(1000) && out.contains(2000)) << s.name;
    EXPECT_FALSE(out.contains(500)) << s.name;
  }
  // An index that never received a number answers nothing.
  for (const Scan& s : kScans) EXPECT_TRUE(run(s.fn->get(), NumericalBitmap(0), NumKey(), Bitmap{1, 2}).is_empty());
}

// Every variant of every scan agrees with a brute-force model, on random values
// (clustered so that equal keys are common), random queries and random
// candidate sets that include ids without a number.
TEST(RangeScan, VariantsMatchModelOnRandomData) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(17);
  auto random_number = [&]() -> Number {
    switch (rng() % 5) {
      // Integers from -20 to 20; the next case draws halves over the same range, so an integer 3
      // and a double 3.0 often meet as equal keys.
      case 0: return static_cast<int64_t>(rng() % 41) - 20;
      case 1: return static_cast<double>(static_cast<int64_t>(rng() % 81) - 40) / 2;
      case 2: return static_cast<int64_t>(rng());
      case 3: {
        double d;
        // Random bit patterns reach the full exponent range, infinities included; only NaN is
        // drawn again.
        do d = std::bit_cast<double>(rng());
        while (std::isnan(d));
        return d;
      }
      // The mask keeps the sign and the 52 fraction bits and clears the exponent.
      default: return std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull);  // subnormals and zeros
    }
  };
  NumericalBitmap index(0);
  std::map<uint32_t, NumKey> model;
  // Steps of 1 to 3 leave gaps, which become candidates without a number.
  for (uint32_t id = 0; id < 30000; id += 1 + rng() % 3) {
    const NumKey key = NumKey::of(random_number());
    index.push(key, id);
    model[id] = key;
  }
  // Keys added with push are flushed before the index is validated or scanned.
  index.flush_all();
  ASSERT_EQ(index.validate(), "");
  for (int round = 0; round < 12; ++round) {
    Bitmap candidates;
    // 1 keeps every id as a candidate, 4 about a quarter of them. The ids run past the last
    // indexed one.
    const uint32_t keep = 1 + rng() % 4;
    for (uint32_t id = 0; id < 31000; ++id)
      if (rng() % keep == 0) candidates.add(id);
    // Every third round queries a key known to be stored, where the strict and inclusive scans
    // must differ if that id is a candidate.
    const NumKey query = round % 3 == 0 ? model.begin()->second : NumKey::of(random_number());
    for (const Scan& s : kScans) {
      Bitmap expected;
      for (const auto& [id, key] : model)
        if (candidates.contains(id) && s.matches(key, query)) expected.add(id);
      for (ScanIsa isa : kIsas)
        ASSERT_EQ(run(s.fn->variant(isa), index, query, candidates), expected)
            << s.name << " isa " << static_cast<int>(isa) << " round " << round;
    }
  }
}

// Narrow data, where most slices hold every recorded id on one side (skipped by
// the scan) and the scan can end early; candidates include ids with no number.
TEST(RangeScan, VariantsMatchModelWhenFewSlicesTellKeysApart) {
  std::mt19937_64 rng(23);
  const std::vector<std::pair<const char*, std::function<Number()>>> data = {
      {"ints 0..99", [&]() -> Number { return static_cast<int64_t>(rng() % 100); }},
      {"floats in [0, 1)", [&]() -> Number { return static_cast<double>(rng() % 1000000) / 1e6; }},
      {"one value", []() -> Number { return int64_t{7}; }},
      {"7 and -7", [&]() -> Number { return rng() % 2 ? int64_t{7} : int64_t{-7}; }},
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Some of these can equal stored keys: 0 and -0.0 match the integer 0, and 7.0 matches the
  // integer 7.
  const std::vector<Number> absent = {int64_t{-1}, 0.5, int64_t{100}, 1e300, -inf, inf, int64_t{0}, -0.0, 7.0};
  for (const auto& [name, next] : data) {
    NumericalBitmap index(0);
    std::map<uint32_t, NumKey> model;
    for (uint32_t id = 0; id < 5000; ++id) {
      const NumKey key = NumKey::of(next());
      index.insert(key, id);
      model[id] = key;
    }
    const Bitmap candidates = Bitmap::from_range(0, 6000);  // 5000.. have no number
    std::vector<NumKey> queries;
    for (const Number& n : absent) queries.push_back(NumKey::of(n));
    // Every id below 5000 is in the model, so the subscript finds an entry and never inserts one.
    for (int i = 0; i < 20; ++i) queries.push_back(model[static_cast<uint32_t>(rng() % 5000)]);
    for (const NumKey& query : queries) {
      for (const Scan& s : kScans) {
        Bitmap expected;
        // No candidate check is needed here, since the candidates cover every id in the model.
        for (const auto& [id, key] : model)
          if (s.matches(key, query)) expected.add(id);
        for (ScanIsa isa : kIsas)
          ASSERT_EQ(run(s.fn->variant(isa), index, query, candidates), expected)
              << name << " " << s.name << " isa " << static_cast<int>(isa);
      }
    }
  }
}

TEST(RangeScan, ScratchBitmapIsBorrowedOncePerThread) {
  const ScratchBitmap::Borrow held = TMP_BITMAP.borrow();
  EXPECT_THROW(TMP_BITMAP.borrow(), Panic);
  // Another thread has its own scratch bitmap.
  NumericalBitmap index(0);
  index.insert(NumKey::from_int(1), 1);
  Bitmap out;
  // The scan runs while this thread still holds its own borrow, and the join makes `out` readable
  // here.
  std::thread([&] { GET_GT_FN(index, 0, NumKey::kPositive, out, Bitmap{1}); }).join();
  EXPECT_EQ(out.to_string(), "{1}");
}

TEST(RangeScan, ConcurrentScansAgree) {
  NumericalBitmap index(0);
  for (uint32_t id = 0; id < 50000; ++id) index.insert(NumKey::from_int(id % 1000), id);
  const Bitmap candidates = Bitmap::from_range(0, 50000);
  const NumKey query = NumKey::from_int(500);
  const Bitmap expected = run(GET_GTE_FN.get(), index, query, candidates);
  // Each of the 1000 keys has 50 ids, and keys 500 to 999 match: 500 * 50 = 25000.
  ASSERT_EQ(expected.cardinality(), 25000u);
  // Sized before the threads start and not resized afterwards, so each thread's reference to its
  // element stays valid.
  std::vector<Bitmap> results(4);
  std::vector<std::thread> threads;
  for (Bitmap& r : results)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Scans add to their output, so without clearing, ids left from an earlier pass could hide
        // ones this pass missed.
        r.clear();
        GET_GTE_FN(index, query.low, query.high, r, candidates);
      }
    });
  for (std::thread& t : threads) t.join();
  for (const Bitmap& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace qm
