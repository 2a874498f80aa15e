/*
 * Checks a sorted set of at most four ids held as a window inside a four-slot array. Insert,
 * remove and union each place the window by their own rule, so the tests compare its start slot as
 * well as its ids. Fixed cases pin down the placement, and a random run against std::set covers
 * longer sequences.
 */
#include "index/core/structures/centered_array/centered_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "util/panic.h"

namespace qm {
namespace {

std::vector<uint32_t> ids(const CenteredArray& a) { return {a.as_slice().begin(), a.as_slice().end()}; }

CenteredArray built(std::initializer_list<uint32_t> inserts) {
  CenteredArray a;
  for (uint32_t id : inserts) a.insert(id);
  return a;
}

struct Placement {
  std::vector<uint32_t> inserts;
  std::vector<uint32_t> window;
  size_t start;
};

TEST(CenteredArray, InsertPlacesAndRecentres) {
  // The start depends on the order of insertion, not only on the ids. For 10, 20, 30 the first id
  // takes slot 2 and the second slot 3; the third finds the window at the end, which moves to
  // slots 1 and 2 so that 30 fits in slot 3. Inserted as 30, 20, 10, the last id goes in front
  // instead and the window starts at 0.
  const Placement cases[] = {
      {{}, {}, 0},
      {{7}, {7}, 2},
      {{7, 7}, {7}, 2},
      {{10, 20, 20}, {10, 20}, 1},  // re-centred, then the duplicate is refused
      {{10, 20}, {10, 20}, 2},
      {{20, 10}, {10, 20}, 2},
      {{10, 20, 30}, {10, 20, 30}, 1},
      {{30, 20, 10}, {10, 20, 30}, 0},
      {{20, 10, 30}, {10, 20, 30}, 1},
      {{10, 30, 20}, {10, 20, 30}, 1},
      {{10, 20, 30, 40}, {10, 20, 30, 40}, 0},
      {{40, 30, 20, 10}, {10, 20, 30, 40}, 0},
      {{5, 1, 3}, {1, 3, 5}, 1},
  };
  for (const Placement& c : cases) {
    CenteredArray a;
    for (uint32_t id : c.inserts) a.insert(id);
    SCOPED_TRACE(::testing::PrintToString(c.inserts));
    EXPECT_EQ(ids(a), c.window);
    EXPECT_EQ(a.start(), c.start);
    EXPECT_EQ(a.validate(), "");
  }
}

TEST(CenteredArray, FullArrayPanics) {
  CenteredArray a = built({1, 2, 3, 4});
  // The id 2 is already held, yet the insert panics: a full array refuses even a duplicate. The
  // inner handler checks the message and rethrows, so that EXPECT_THROW still sees the panic.
  EXPECT_THROW(
      try { a.insert(2); } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "CenteredArray full");
        throw;
      },
      Panic);
  EXPECT_EQ(ids(a), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(CenteredArray, RemoveShiftsTheNearerSideWithoutRecentring) {
  struct Case {
    std::initializer_list<uint32_t> inserts;
    uint32_t removed;
    std::vector<uint32_t> window;
    size_t start;
  };
  // The start shows which side closed the gap. With 10, 20, 30, 40 in slots 0 to 3, removing 20
  // moves 10 up to slot 1 and leaves 30 and 40 in place, so the window starts at 1. An emptied
  // window keeps its start of 2, and removing an absent id changes nothing.
  const Case cases[] = {
      {{10, 20, 30}, 10, {20, 30}, 1},   // the ids after it move down
      {{30, 20, 10}, 10, {20, 30}, 1},   // the ids before it move up
      {{30, 20, 10}, 30, {10, 20}, 0},
      {{7}, 7, {}, 2},
      {{7}, 8, {7}, 2},
      {{10, 20, 30, 40}, 20, {10, 30, 40}, 1},
      {{10, 20, 30, 40}, 10, {20, 30, 40}, 1},
  };
  for (const Case& c : cases) {
    CenteredArray a = built(c.inserts);
    a.remove(c.removed);
    SCOPED_TRACE(::testing::PrintToString(std::vector<uint32_t>(c.inserts)) + " - " + std::to_string(c.removed));
    EXPECT_EQ(ids(a), c.window);
    EXPECT_EQ(a.start(), c.start);
    EXPECT_EQ(a.validate(), "");
  }
}

TEST(CenteredArray, UnionWith) {
  struct Case {
    std::initializer_list<uint32_t> a, b;
    std::vector<uint32_t> window;
    size_t start;
  };
  // A union centres its result whatever the inputs' positions: n ids start at (4 - n) / 2, rounded
  // down. So {1, 2}, which insertion leaves at slot 2, starts at 1 after a union with an empty
  // array.
  const Case cases[] = {
      {{1, 2}, {2, 3}, {1, 2, 3}, 0},
      {{}, {7}, {7}, 1},
      {{}, {}, {}, 2},
      {{5}, {5}, {5}, 1},
      {{1, 3}, {2, 4}, {1, 2, 3, 4}, 0},
      {{4, 1, 3}, {2}, {1, 2, 3, 4}, 0},
      {{1, 2}, {}, {1, 2}, 1},
  };
  for (const Case& c : cases) {
    CenteredArray a = built(c.a);
    a.union_with(built(c.b));
    EXPECT_EQ(ids(a), c.window);
    EXPECT_EQ(a.start(), c.start);
    EXPECT_EQ(a.validate(), "");
  }
  // More than four distinct ids cannot be held; the array is left as it was.
  CenteredArray a = built({1, 2, 3});
  EXPECT_THROW(a.union_with(built({4, 5})), Panic);
  EXPECT_EQ(ids(a), (std::vector<uint32_t>{1, 2, 3}));
}

// Random insert/remove sequences against std::set: the window stays sorted,
// inside the array and equal to the model.
TEST(CenteredArray, MatchesSetModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    CenteredArray a;
    std::set<uint32_t> model;
    for (int step = 0; step < 24; ++step) {
      // Eight possible ids for four places make duplicate inserts and removals of absent ids
      // frequent.
      const uint32_t id = rng() % 8;
      // The size check keeps insert away from a full array, where it would panic; a full model
      // always takes the removal branch.
      if (rng() % 2 == 0 && model.size() < 4) {
        a.insert(id);
        model.insert(id);
      } else {
        a.remove(id);
        model.erase(id);
      }
      ASSERT_EQ(a.validate(), "");
      ASSERT_EQ(ids(a), std::vector<uint32_t>(model.begin(), model.end()));
      ASSERT_EQ(a.contains(id), model.count(id) == 1);
    }
  }
}

}  // namespace
}  // namespace qm
