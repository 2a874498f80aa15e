// Running out of memory inside the structures: every allocation of a write
// is made to fail in turn (oom::arm), and the write must either complete or
// throw OutOfMemory with the structure exactly as it was and still valid.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "index/core/structures/id_table/id_table.h"
#include "index/core/structures/m2m/m2m_u32.h"
#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"
#include "index/core/structures/ordered_points/ordered_points.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"
#include "index/core/structures/growing_map/growing_map.h"
#include "util/oom.h"
#include "util/sync.h"

namespace qm {
namespace {

using oom::Source;

// Runs `write` on a fresh `make()` with allocation n of `source` failing, for
// n = 0, 1, ... until a run injects nothing. A failed run must leave a state
// whose `print` equals that of a fresh structure, a completed one that of
// the write done without failures; `validate` must pass after every run.
// Returns the number of failed runs.
template <class T>
int sweep(Source source, std::function<T()> make, std::function<void(T&)> write,
          std::function<std::string(const T&)> print, std::function<std::string(const T&)> validate) {
  const std::string before = print(make());
  T reference = make();
  write(reference);
  const std::string after = print(reference);
  EXPECT_NE(before, after) << "the write changes nothing";
  int failures = 0;
  for (uint64_t n = 0; n < 100000; ++n) {
    T subject = make();
    bool failed = false;
    oom::arm(source, n, false);
    try {
      write(subject);
    } catch (const OutOfMemory&) {
      failed = true;
    }
    const uint64_t injected = oom::injected(source);
    oom::disarm();
    EXPECT_EQ(validate(subject), "") << "run " << n;
    EXPECT_EQ(print(subject), failed ? before : after) << "run " << n << (failed ? " failed" : " completed");
    if (injected == 0) {
      EXPECT_FALSE(failed);
      return failures;
    }
    failures += failed;
  }
  ADD_FAILURE() << "still injecting";
  return failures;
}

// Whether our operator new serves this program (a checker such as valgrind
// replaces it with its own, and then C++ allocations cannot be made to fail).
bool new_hook_active() {
  static const bool active = [] {
    oom::arm(Source::New, 0, false);
    try {
      ::operator delete(::operator new(16));  // a call, not a new-expression: never elided
    } catch (const OutOfMemory&) {
    }
    const bool injected = oom::injected(Source::New) == 1;
    oom::disarm();
    return injected;
  }();
  return active;
}

std::vector<Source> sources() {
  if (new_hook_active()) return {Source::Bitmap, Source::New};
  return {Source::Bitmap};
}

// Ids in another 2^16 chunk than those already recorded: every bitmap the
// write touches needs a new container, so every one of them can fail.
constexpr uint32_t kFarId = 5u << 16;

// ------------------------------------------------------------ numbers

std::string print_numbers(const NumericalBitmap& index) {
  std::string s;
  for (size_t i = 0; i < NumericalBitmap::kBits; ++i)
    s += index.bitmap(i, false).to_string() + index.bitmap(i, true).to_string() + ";";
  // The pairs of an index that records few ids.
  const std::vector<uint32_t> ids = index.ordered_ids(Bitmap::from_range(0, uint64_t{1} << 32)).to_vector();
  const std::vector<NumKey> keys = index.keys_of(ids);
  for (size_t k = 0; k < ids.size(); ++k)
    s += std::to_string(ids[k]) + ":" + std::to_string(keys[k].high) + "/" + std::to_string(keys[k].low) + ",";
  return s;
}

NumericalBitmap few_numbers(int count) {
  NumericalBitmap index;
  for (int id = 1; id <= count; ++id) index.insert(NumKey::from_int(1000 + id % 3), static_cast<uint32_t>(id));
  return index;
}

NumericalBitmap numbers_with(int count) {
  NumericalBitmap index(0);
  for (int id = 1; id <= count; ++id) index.insert(NumKey::from_int(1000 + id % 3), static_cast<uint32_t>(id));
  return index;
}

struct NumberWrite {
  const char* name;
  std::function<NumericalBitmap()> make;
  std::function<void(NumericalBitmap&)> write;
  int min_failures;
  friend void PrintTo(const NumberWrite& w, std::ostream* os) { *os << w.name; }
};

class NumericalBitmapOom : public ::testing::TestWithParam<NumberWrite> {};

TEST_P(NumericalBitmapOom, FailedWriteChangesNothing) {
  const NumberWrite& w = GetParam();
  const int failures = sweep<NumericalBitmap>(Source::Bitmap, w.make, w.write, print_numbers,
                                              [](const NumericalBitmap& i) { return i.validate(); });
  EXPECT_GE(failures, w.min_failures);
}

// A bulk flush that fails keeps its pairs buffered, some of them landed:
// a second flush (as the bulk writer's drop does) completes the record, and
// removing every pushed pair (as a failed bulk load's undo does) restores
// the index as it was.
TEST(NumericalBitmapOom, FailedFlushIsCompletedOrUndone) {
  constexpr uint32_t kPairs = 60;
  const auto key_of = [](uint32_t k) {
    return k % 7 == 0 ? NumKey::from_float(std::numeric_limits<double>::quiet_NaN())
                      : NumKey::from_int(static_cast<int64_t>(k) * 977 - 5000);
  };
  const auto make = [&] {
    NumericalBitmap index = numbers_with(10);
    for (uint32_t k = 0; k < kPairs; ++k) index.push(key_of(k), kFarId + k * 3);
    return index;
  };
  const std::string before = print_numbers(numbers_with(10));
  NumericalBitmap reference = make();
  reference.flush_all();
  const std::string after = print_numbers(reference);
  int failures = 0;
  for (uint64_t n = 0;; ++n) {
    NumericalBitmap subject = make();
    bool failed = false;
    oom::arm(Source::Bitmap, n, false);
    try {
      subject.flush_all();
    } catch (const OutOfMemory&) {
      failed = true;
    }
    const uint64_t injected = oom::injected(Source::Bitmap);
    oom::disarm();
    if (!failed) {
      EXPECT_EQ(print_numbers(subject), after) << n;
    } else {
      ++failures;
      EXPECT_GT(subject.pending_count(), 0u) << n;
      EXPECT_EQ(subject.validate(), "") << n;
      if (n % 2 == 0) {
        subject.flush_all();
        EXPECT_EQ(print_numbers(subject), after) << n;
      } else {
        for (uint32_t k = 0; k < kPairs; ++k) subject.remove(key_of(k), kFarId + k * 3);
        EXPECT_EQ(subject.validate(), "") << n;
        EXPECT_EQ(print_numbers(subject), before) << n;
      }
    }
    if (injected == 0) break;
  }
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, NumericalBitmapOom,
    ::testing::Values(
        // Every slice takes a new container: any of the 76 can be the one that fails.
        NumberWrite{"insert", [] { return numbers_with(10); },
                    [](NumericalBitmap& i) { i.insert(NumKey::from_int(-5), kFarId); },
                    static_cast<int>(NumericalBitmap::kBits)},
        // 4,097 ids of one key in one container keep it a bitmap where the
        // keys differ; removing one makes it an array again, which allocates.
        NumberWrite{"remove",
                    [] {
                      NumericalBitmap index(0);
                      for (uint32_t id = 1; id <= 8000; ++id) index.insert(NumKey::from_int(id <= 4097 ? 1000 : 5000), id);
                      return index;
                    },
                    [](NumericalBitmap& i) { i.remove(NumKey::from_int(1000), 3); }, 1},
        NumberWrite{"replace",
                    [] {
                      NumericalBitmap index = numbers_with(10);
                      index.insert(NumKey::from_int(-5), kFarId);
                      return index;
                    },
                    [](NumericalBitmap& i) { i.replace(NumKey::from_int(-5), NumKey::from_float(0.25), kFarId); },
                    1},
        // Few ids, kept as pairs: one more beyond the small capacity builds
        // the slices, any of whose bitmaps can fail (the pairs stay then).
        NumberWrite{"build_slices", [] { return few_numbers(static_cast<int>(NumericalBitmap::kSmallCapacity)); },
                    [](NumericalBitmap& i) { i.insert(NumKey::from_int(-5), kFarId); },
                    static_cast<int>(NumericalBitmap::kBits)}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ strings

std::string print_strings(const PositionalBitmap& index) {
  std::string s;
  for (const char* probe : {"a", "ab", "abc", "hello", "hello world", "xyz", "xyz!"})
    s += index.find_equal(probe).to_string() + index.find_substring(probe).to_string() + ";";
  return s + index.find_nonempty().to_string();
}

PositionalBitmap strings(size_t placed_max) {
  PositionalBitmap index(placed_max);
  index.insert("abc", 1);
  index.insert("hello", 2);
  index.insert("a", 3);
  return index;
}

// With a cap of 4 bytes, "hello", "hello world" and "xyz!" are kept whole.
constexpr size_t kPlacedCaps[] = {PositionalBitmap::kPlacedMax, 4};

TEST(PositionalBitmapOom, FailedInsertChangesNoAnswer) {
  for (size_t cap : kPlacedCaps) {
    for (Source source : sources()) {
      SCOPED_TRACE("placed_max " + std::to_string(cap));
      // "hello world" grows the index (new positions and byte bitmaps are C++
      // allocations) and lands in a new container of every bitmap it touches;
      // kept whole, it is a copy and a map slot.
      const int failures = sweep<PositionalBitmap>(
          source, [cap] { return strings(cap); }, [](PositionalBitmap& i) { i.insert("hello world", kFarId); },
          print_strings, [](const PositionalBitmap& i) { return i.validate(); });
      // Kept whole, the one new id allocates no bitmap.
      if (cap == PositionalBitmap::kPlacedMax || source == Source::New) {
        EXPECT_GT(failures, 0);
      }
    }
  }
}

TEST(PositionalBitmapOom, FailedRemoveChangesNothing) {
  for (size_t cap : kPlacedCaps) {
    SCOPED_TRACE("placed_max " + std::to_string(cap));
    const auto many = [cap] {
      PositionalBitmap index = strings(cap);
      for (uint32_t id = 10; id < 10 + 4097; ++id) index.insert("xyz!", id);
      return index;
    };
    const int failures = sweep<PositionalBitmap>(
        Source::Bitmap, many, [](PositionalBitmap& i) { i.remove("xyz!", 10); }, print_strings,
        [](const PositionalBitmap& i) { return i.validate(); });
    EXPECT_GT(failures, 0);
  }
}

TEST(PositionalBitmapOom, FailedReplaceChangesNothing) {
  const auto many = [] {
    PositionalBitmap index = strings(PositionalBitmap::kPlacedMax);
    for (uint32_t id = 10; id < 10 + 4097; ++id) index.insert("xyz", id);
    for (uint32_t id = 5000; id < 5000 + 4097; ++id) index.insert("abz", id);
    return index;
  };
  for (Source source : sources()) {
    // The id leaves bitmap containers and joins others (and its point moves).
    const int failures = sweep<PositionalBitmap>(
        source, many, [](PositionalBitmap& i) { ASSERT_TRUE(i.replace("xyz", "abc", 10)); }, print_strings,
        [](const PositionalBitmap& i) { return i.validate(); });
    EXPECT_GT(failures, 0);
  }
}

// ------------------------------------------------------------ relation

std::string print_relation(const M2MU32& r) {
  std::string s = std::to_string(r.pair_count()) + ":";
  for (uint32_t owner : {1u, 2u, 0x45u, 100u, kFarId}) s += r.children_of(owner).to_string();
  for (uint32_t child : {7u, 8u, 10u, kFarId + 1}) s += r.owners_of(child).to_string();
  for (unsigned k = 0; k < M2MU32::kLevels; ++k)
    for (uint32_t v = 0; v < 16; ++v) s += r.forward(k)[v].to_string() + r.backward(k)[v].to_string();
  return s;
}

M2MU32 relation() {
  M2MU32 r;
  r.add_pair(1, 7);
  r.add_pair(2, 7);
  r.add_pair(2, 8);
  return r;
}

// A named write on a structure that each failure sweep makes afresh.
template <class T>
struct StructureWrite {
  const char* name;
  std::function<T()> make;
  std::function<void(T&)> write;
  friend void PrintTo(const StructureWrite& w, std::ostream* os) { *os << w.name; }
};

using RelationWrite = StructureWrite<M2MU32>;

class M2MU32Oom : public ::testing::TestWithParam<RelationWrite> {};

TEST_P(M2MU32Oom, FailedWriteChangesNothing) {
  for (Source source : sources()) {
    const int failures = sweep<M2MU32>(source, GetParam().make, GetParam().write, print_relation,
                                       [](const M2MU32& r) { return r.validate(); });
    if (source == Source::Bitmap) {
      EXPECT_GT(failures, 0);
    }
  }
}

M2MU32 with_pairs(M2MU32 r, uint32_t owner_from, uint32_t owner_to, uint32_t child_from, uint32_t child_to) {
  for (uint32_t owner = owner_from; owner < owner_to; ++owner)
    for (uint32_t child = child_from; child < child_to; ++child) r.add_pair(owner, child);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, M2MU32Oom,
    ::testing::Values(
        RelationWrite{"add_new_owner_and_child", relation, [](M2MU32& r) { r.add_pair(kFarId, kFarId + 1); }},
        RelationWrite{"add_pair_of_known_child", relation, [](M2MU32& r) { r.add_pair(kFarId, 7); }},
        // A batch: new owners and children, known ones, a pair recorded
        // before, and a child whose owners' bag outgrows its inline room.
        RelationWrite{"add_a_batch", [] { return with_pairs(relation(), 100, 100 + IdBag::kPromoteAt - 1, 8, 9); },
                      [](M2MU32& r) {
                        std::vector<std::pair<uint32_t, uint32_t>> pairs{{2, 7}};
                        for (uint32_t owner : {3u, 4u, 0x45u, kFarId})
                          for (uint32_t child : {7u, 8u, kFarId + 1}) pairs.emplace_back(owner, child);
                        std::vector<char> made(pairs.size());
                        r.add_pairs(pairs, made);
                      }},
        // Child 8's owners are a bitmap already: the batch's new ones join it at once.
        RelationWrite{"add_a_batch_to_a_large_bag",
                      [] { return with_pairs(relation(), 100, 100 + IdBag::kPromoteAt + 4, 8, 9); },
                      [](M2MU32& r) {
                        std::vector<std::pair<uint32_t, uint32_t>> pairs{{3, 8}, {4, 8}, {0x45, 7}, {kFarId, 8}};
                        std::vector<char> made(pairs.size());
                        r.add_pairs(pairs, made);
                      }},
        // Large enough for the evidence to go in a block of owners at a time.
        RelationWrite{"add_a_large_batch", relation,
                      [](M2MU32& r) {
                        std::vector<std::pair<uint32_t, uint32_t>> pairs;
                        for (uint32_t owner = 0xFFF0; owner < 0xFFF0 + 4200; ++owner)
                          pairs.emplace_back(owner, owner % 3 == 0 ? 7 : kFarId + owner % 5);
                        std::vector<char> made(pairs.size());
                        r.add_pairs(pairs, made);
                      }},
        // Child 8's bag is full: the next owner turns it into a bitmap.
        RelationWrite{"grow_a_bag", [] { return with_pairs(relation(), 100, 100 + IdBag::kPromoteAt - 1, 8, 9); },
                      [](M2MU32& r) { r.add_pair(kFarId, 8); }},
        // Child 8's owners fill its bag's unsorted room: the next one sorts it.
        RelationWrite{"sort_a_bag", [] { return with_pairs(relation(), 100, 100 + IdBag::kSortedFrom - 1, 8, 9); },
                      [](M2MU32& r) { r.add_pair(3, 8); }},
        // A sorted bag takes an owner between those it holds.
        RelationWrite{"insert_into_a_sorted_bag",
                      [] { return with_pairs(relation(), kFarId, kFarId + IdBag::kSortedFrom + 8, 8, 9); },
                      [](M2MU32& r) { r.add_pair(2u << 16, 8); }},
        // 4,097 children of owner 0x45 (whose two low nibbles no other owner
        // has) keep two of its nibble bitmaps bitmap containers: clearing a
        // child's evidence makes arrays of them, which allocates.
        RelationWrite{"remove", [] { return with_pairs(relation(), 0x45, 0x46, 10, 10 + 4097); },
                      [](M2MU32& r) { r.remove_pair(0x45, 10); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ ordered points

std::string print_points(const OrderedPoints& points) {
  std::string s = std::to_string(points.size()) + "/" + std::to_string(points.id_count()) + ":";
  points.for_each([&](uint64_t key, uint32_t id) { s += std::to_string(key) + "=" + std::to_string(id) + ","; });
  return s;
}

using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;

// Keys 0, 1000, 2000, ... added in order (full leaves): one id, three (an
// inline set) or six (a bitmap), all below kFarId.
OrderedPoints points_with(uint32_t keys) {
  OrderedPoints points;
  for (uint32_t k = 0; k < keys; ++k) {
    const uint32_t ids = k % 3 == 0 ? 1 : k % 3 == 1 ? 3 : 6;
    for (uint32_t i = 0; i < ids; ++i) points.add(uint64_t{k} * 1000, k + i);
  }
  return points;
}

// Far ids for key `key`: each set that takes them needs a new container.
void far_ids(Pairs& pairs, uint64_t key, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) pairs.emplace_back(key, kFarId + i);
}

// A batch that reaches every kind of change among the keys of points_with(600):
// new keys of one id and of several, inline ids joined by others, sets
// gaining a few ids or many, a leaf crowded into several, repeats.
Pairs mixed_batch() {
  Pairs pairs;
  for (uint64_t k = 0; k < 600; k += 40) {
    far_ids(pairs, k * 1000 + 5, 1);          // new, inline
    far_ids(pairs, k * 1000 + 7, 5);          // new, a bitmap
    far_ids(pairs, (k + 3) * 1000, 1);        // inline joined: a small set
    far_ids(pairs, (k + 6) * 1000, 4);        // inline joined: a bitmap
    far_ids(pairs, (k + 1) * 1000, 1);        // small set turned bitmap
    far_ids(pairs, (k + 2) * 1000, 2);        // bitmap gains a few
    far_ids(pairs, (k + 5) * 1000, 20);       // bitmap gains many
    pairs.emplace_back((k + 2) * 1000, k + 2);  // recorded
  }
  for (uint64_t key = 300'001; key < 300'301; ++key) pairs.emplace_back(key, kFarId);  // one leaf crowded
  pairs.push_back(pairs.front());
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

using PointsWrite = StructureWrite<OrderedPoints>;

class OrderedPointsOom : public ::testing::TestWithParam<PointsWrite> {};

TEST_P(OrderedPointsOom, FailedWriteChangesNothing) {
  for (Source source : sources()) {
    const int failures = sweep<OrderedPoints>(source, GetParam().make, GetParam().write, print_points,
                                              [](const OrderedPoints& p) { return p.validate(); });
    EXPECT_GT(failures, 0) << (source == Source::Bitmap ? "bitmap" : "new");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, OrderedPointsOom,
    ::testing::Values(
        PointsWrite{"add_sorted_into_empty", [] { return OrderedPoints(); },
                    [](OrderedPoints& p) { p.add_sorted(mixed_batch()); }},
        PointsWrite{"add_sorted_past_the_end", [] { return points_with(600); },
                    [](OrderedPoints& p) {
                      Pairs pairs;
                      for (uint64_t key = 600'000; key < 600'400; ++key) far_ids(pairs, key, key % 7 == 0 ? 5 : 1);
                      p.add_sorted(pairs);
                    }},
        PointsWrite{"add_sorted_merged", [] { return points_with(600); },
                    [](OrderedPoints& p) { p.add_sorted(mixed_batch()); }},
        // Few pairs for the table: one add each, taken back on failure.
        PointsWrite{"add_sorted_few", [] { return points_with(600); },
                    [](OrderedPoints& p) {
                      Pairs pairs;
                      far_ids(pairs, 1000, 1);
                      far_ids(pairs, 2000, 3);
                      far_ids(pairs, 300'001, 1);
                      far_ids(pairs, 300'002, 2);
                      p.add_sorted(pairs);
                    }},
        PointsWrite{"add_sorted_out_of_order", [] { return points_with(600); },
                    [](OrderedPoints& p) {
                      Pairs pairs = mixed_batch();
                      std::reverse(pairs.begin(), pairs.end());
                      p.add_sorted(pairs);
                    }},
        PointsWrite{"union_with", [] { return points_with(600); },
                    [](OrderedPoints& p) {
                      OrderedPoints other;
                      other.add_sorted(mixed_batch());
                      p.union_with(other, [](uint32_t id) { return id % 2 == 0; });
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ small structures

TEST(HybridSetOom, FailedConversionToBitmapChangesNothing) {
  const auto three = [] {  // a fourth id turns it into a bitmap
    HybridSet s;
    for (uint32_t id : {1u, 2u, 3u}) s.add(id);
    return s;
  };
  const auto print = [](const HybridSet& s) {
    return std::to_string(static_cast<int>(s.state())) + s.to_bitmap().to_string();
  };
  EXPECT_GT(sweep<HybridSet>(
                Source::Bitmap, three, [](HybridSet& s) { s.add(kFarId); }, print,
                [](const HybridSet& s) { return s.validate(); }),
            0);
}

TEST(GrowingMapOom, PreparedInsertCannotFailAndAFailedPrepareChangesNothing) {
  if (!new_hook_active()) GTEST_SKIP() << "C++ allocations cannot be made to fail here";
  using Map = GrowingMap<uint32_t, int>;
  const auto print = [](const Map& m) {
    std::string s = std::to_string(m.capacity()) + ":";
    for (const auto& [key, value] : m) s += std::to_string(key) + "=" + std::to_string(value) + ",";
    return s;
  };
  const auto valid = [](const Map& m) { return m.validate(); };
  // The insert grows the slots, makes the hash table (at kLookupFrom
  // entries) or grows it.
  for (uint32_t filled : {0u, 3u, Map::kLookupFrom - 1, 30u}) {
    const auto make = [filled] {
      Map m;
      m.reserve(filled);
      for (uint32_t k = 0; k < filled; ++k) m.insert(k, static_cast<int>(k));
      return m;
    };
    const auto write = [](Map& m) {
      Map::Room room = m.prepare(1000);
      m.insert(1000, -1, std::move(room));  // noexcept: a failure here would end the process
    };
    EXPECT_GT(sweep<Map>(Source::New, make, write, print, valid), 0) << filled;
    EXPECT_GT(sweep<Map>(Source::New, make, [](Map& m) { m.insert(1000, -1); }, print, valid), 0) << filled;
  }
}

using IdTableWrite = StructureWrite<IdTable>;

class IdTableOom : public ::testing::TestWithParam<IdTableWrite> {};

TEST_P(IdTableOom, FailedWriteChangesNothing) {
  if (!new_hook_active()) GTEST_SKIP() << "C++ allocations cannot be made to fail here";
  const auto print = [](const IdTable& t) {
    std::map<uint32_t, uint32_t> entries;
    t.for_each([&](uint32_t id, uint32_t value) { entries.emplace(id, value); });
    std::string s;
    for (const auto& [id, value] : entries) s += std::to_string(id) + "=" + std::to_string(value) + ",";
    return s;
  };
  EXPECT_GT(sweep<IdTable>(Source::New, GetParam().make, GetParam().write, print,
                           [](const IdTable& t) { return t.validate(); }),
            0);
}

IdTable id_table(uint32_t from, uint32_t to, uint32_t step) {
  IdTable t;
  for (uint32_t id = from; id < to; id += step) t.set(id, id + 1);
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, IdTableOom,
    ::testing::Values(
        // A sparse table grows its hash map for twenty more ids.
        IdTableWrite{"sparse_grows", [] { return id_table(kFarId - 700, kFarId, 100); },
                     [](IdTable& t) {
                       std::vector<uint32_t> ids;
                       for (uint32_t k = 1; k <= 20; ++k) ids.push_back(kFarId + k);
                       t.prepare(ids);
                       for (uint32_t id : ids) t.set(id, 3);
                     }},
        // Seven ids from 0 to 30, one in five: the eighth turns the table into an array.
        IdTableWrite{"turns_dense", [] { return id_table(0, 31, 5); }, [](IdTable& t) { t.set(31, 1); }},
        // A dense table grows its array.
        IdTableWrite{"dense_grows", [] { return id_table(0, 64, 1); }, [](IdTable& t) { t.set(200, 1); }},
        // A far id turns a dense table sparse.
        IdTableWrite{"turns_sparse", [] { return id_table(0, 64, 1); }, [](IdTable& t) { t.set(kFarId, 1); }},
        // prepare() for several ids, then the sets.
        IdTableWrite{"prepared", [] { return id_table(0, 40, 3); },
                     [](IdTable& t) {
                       const std::vector<uint32_t> ids = {500, 7, kFarId};
                       t.prepare(ids);
                       for (uint32_t id : ids) t.set(id, 2);
                     }}));

TEST(BitmapOom, AFailedAddOrRemoveChangesNothing) {
  const auto make = [] { return Bitmap::from_range(0, 4097); };  // a bitmap container
  const auto print = [](const Bitmap& b) { return b.to_string(); };
  const auto valid = [](const Bitmap& b) { return b.validate(); };
  EXPECT_GT(sweep<Bitmap>(Source::Bitmap, make, [](Bitmap& b) { b.add(kFarId); }, print, valid), 0);
  EXPECT_GT(sweep<Bitmap>(Source::Bitmap, make, [](Bitmap& b) { b.remove(7); }, print, valid), 0);
  EXPECT_GT(sweep<Bitmap>(Source::Bitmap, make, [](Bitmap& b) { b.add_checked(kFarId); }, print, valid), 0);
}

TEST(BitmapOom, ABitmapThatCannotBeBuiltIsReported) {
  const Bitmap a = Bitmap::from_range(0, 100000);
  const Bitmap b = Bitmap::from_range(50000, 200000);
  for (int op = 0; op < 3; ++op) {
    oom::arm(Source::Bitmap, 0, true);
    EXPECT_THROW(op == 0 ? (void)(a | b) : op == 1 ? (void)(a & b) : (void)Bitmap(a), OutOfMemory);
    oom::disarm();
  }
  EXPECT_EQ((a | b).cardinality(), 200000u);
}

// ------------------------------------------------------------ locks and the reserve

TEST(OutOfMemoryLocks, AnOutOfMemoryLeavesTheLockUsableAPanicPoisonsIt) {
  RwLock<int> lock(0);
  EXPECT_THROW(
      {
        auto guard = lock.write();
        *guard = 1;
        oom::fail();
      },
      OutOfMemory);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read(), 1);
  Mutex<int> mutex(0);
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        throw Panic("invariant");
      },
      Panic);
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(OutOfMemoryLocks, AnUndoThatFailsIsAPanicThatPoisons) {
  RwLock<int> lock(0);
  EXPECT_THROW(
      {
        auto guard = lock.write();
        oom::undo_on_failure([] { oom::fail(); }, [] { throw OutOfMemory(); });
      },
      Panic);
  EXPECT_TRUE(lock.is_poisoned());
}

TEST(OutOfMemoryReserve, ACoveredFailureSpendsTheReserveAndTheReportTakesItBack) {
  ASSERT_TRUE(oom::ensure_reserve());
  const uint64_t uses = oom::reserve_uses();
  Bitmap b;
  oom::arm(Source::Bitmap, 0, false);
  EXPECT_THROW(b.add(kFarId), OutOfMemory);
  oom::disarm();
  EXPECT_EQ(oom::reserve_uses(), uses + 1);
  EXPECT_TRUE(oom::reserve_ready());
  EXPECT_TRUE(b.is_empty());
}

}  // namespace
}  // namespace qm
