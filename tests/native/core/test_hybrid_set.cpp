/*
 * Checks a set of 32-bit ids that is held as Empty, Small or Large, looking at both its contents
 * and the state it ends in. The helpers build a set in a chosen state and read it back through a
 * bitmap, so that expected ids compare the same way whatever the state. Fixed cases pin down when
 * adding, removing, uniting, masking, moving and cloning change the state. A random run against
 * std::set then mixes the operations, calling validate() after each step.
 */
#include "index/core/structures/hybrid_set/hybrid_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "util/panic.h"

namespace qm {
namespace {

using State = HybridSet::State;

// Reads through to_bitmap(), which also works on Empty, where remove and is_empty panic. The ids
// come out ascending, so expected vectors must be written in that order.
std::vector<uint32_t> ids(const HybridSet& s) { return s.to_bitmap().to_vector(); }

// Takes at most three ids: a fourth add on three held ids converts the set, and the state check
// here would fail. Longer Small sets are made by a union instead.
HybridSet small_of(std::initializer_list<uint32_t> v) {
  HybridSet s;
  for (uint32_t id : v) s.add(id);
  EXPECT_EQ(s.state(), v.size() == 0 ? State::Empty : State::Small);
  return s;
}

// Gives a Large set whatever the count: even large_of({7}) is Large, which add alone would not
// produce.
HybridSet large_of(std::initializer_list<uint32_t> v) { return HybridSet::from_bitmap(Bitmap(v)); }

void expect_panic(auto&& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "expected a panic: " << message;
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), message);
  }
}

TEST(HybridSet, AddConvertsOnTheFourthAdd) {
  HybridSet s;
  EXPECT_EQ(s.state(), State::Empty);
  s.add(5);
  ASSERT_EQ(s.state(), State::Small);
  EXPECT_EQ(s.small()->start(), 2u);
  s.add(1);
  s.add(1);  // present: nothing changes
  s.add(3);
  ASSERT_EQ(s.state(), State::Small);
  EXPECT_EQ(ids(s), (std::vector<uint32_t>{1, 3, 5}));
  s.add(3);  // three held: converts before looking for the id
  ASSERT_EQ(s.state(), State::Large);
  EXPECT_EQ(ids(s), (std::vector<uint32_t>{1, 3, 5}));
  s.add(2);
  EXPECT_EQ(ids(s), (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(s.validate(), "");
}

// add_checked tells whether the id was added; one held changes nothing (a
// Small set of three does not convert for it, as add would).
TEST(HybridSet, AddCheckedTellsWhatItAdded) {
  HybridSet s;
  EXPECT_TRUE(s.add_checked(5));
  EXPECT_TRUE(s.add_checked(1));
  EXPECT_FALSE(s.add_checked(1));
  EXPECT_TRUE(s.add_checked(3));
  EXPECT_FALSE(s.add_checked(3));
  EXPECT_EQ(s.state(), State::Small);
  // Three ids are held and 2 is new, so this call both adds and converts.
  EXPECT_TRUE(s.add_checked(2));
  ASSERT_EQ(s.state(), State::Large);
  EXPECT_FALSE(s.add_checked(2));
  EXPECT_TRUE(s.add_checked(70000));
  EXPECT_EQ(ids(s), (std::vector<uint32_t>{1, 2, 3, 5, 70000}));
  EXPECT_EQ(s.validate(), "");
}

// State and emptiness are separate: a Small or Large set that has lost its last id answers
// is_empty() with true but does not go back to State::Empty.
TEST(HybridSet, RemovalKeepsTheRepresentation) {
  HybridSet large = large_of({1, 2, 3, 4, 5});
  HybridSet small = small_of({8, 9});
  for (uint32_t id : {1, 2, 3, 4, 5}) large.remove(id);
  small.remove(8);
  small.remove(9);
  // Removing an id that is not held, here from a set already emptied, is a no-op.
  small.remove(10);
  for (const HybridSet* s : {&large, &small}) {
    EXPECT_TRUE(s->is_empty());
    EXPECT_EQ(s->validate(), "");
  }
  EXPECT_EQ(large.state(), State::Large);
  EXPECT_EQ(small.state(), State::Small);
}

TEST(HybridSet, EmptyPlaceholderPanics) {
  HybridSet s = small_of({1});
  HybridSet moved = std::move(s);
  EXPECT_EQ(s.state(), State::Empty);  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(moved.state(), State::Small);
  expect_panic([&] { s.remove(1); }, "called remove on Empty");
  expect_panic([&] { (void)s.is_empty(); }, "called is_empty on Empty");
  EXPECT_TRUE(s.to_bitmap().is_empty());
}

// Empty takes the other side's state, and a Large side makes the result Large. Two Small sets stay
// Small while their lengths add up to at most four: 2 + 2 fits, but 3 + 2 = 5 turns Large even
// though only three distinct ids result.
TEST(HybridSet, UnionTable) {
  struct Case {
    const char* name;
    HybridSet a, b;
    State state;
    std::vector<uint32_t> ids;
  };
  Case cases[] = {
      {"empty+empty", HybridSet(), HybridSet(), State::Empty, {}},
      {"empty+small", HybridSet(), small_of({4}), State::Small, {4}},
      {"empty+large", HybridSet(), large_of({4, 5}), State::Large, {4, 5}},
      {"small+empty", small_of({1}), HybridSet(), State::Small, {1}},
      {"small2+small2", small_of({1, 2}), small_of({3, 4}), State::Small, {1, 2, 3, 4}},
      {"small2+small2 overlapping", small_of({1, 2}), small_of({2, 3}), State::Small, {1, 2, 3}},
      // The lengths decide, not the size of the union.
      {"small3+small2 overlapping", small_of({1, 2, 3}), small_of({2, 3}), State::Large, {1, 2, 3}},
      {"small+large", small_of({1, 9}), large_of({2, 9}), State::Large, {1, 2, 9}},
      {"large+empty", large_of({7}), HybridSet(), State::Large, {7}},
      {"large+small", large_of({7}), small_of({1, 7}), State::Large, {1, 7}},
      {"large+large", large_of({7, 100000}), large_of({1, 7}), State::Large, {1, 7, 100000}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.a.union_with(c.b.clone());
    EXPECT_EQ(c.a.state(), c.state);
    EXPECT_EQ(ids(c.a), c.ids);
    EXPECT_EQ(c.a.validate(), "");
    // Cloned arguments leave the original intact.
    if (c.b.state() == State::Large) {
      // Asked of Large only, since is_empty() panics on Empty. Each Large b in the table holds
      // ids, so an emptied original would show.
      EXPECT_FALSE(c.b.large()->is_empty());
    }
  }
  // A Small set of four made by a union turns Large on the next add.
  HybridSet four = small_of({1, 2});
  four.union_with(small_of({3, 4}));
  // The id 2 is already held, so the state changes while the ids stay the same.
  four.add(2);
  EXPECT_EQ(four.state(), State::Large);
  EXPECT_EQ(ids(four), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// Masking keeps the state even when no id survives, and unlike remove it accepts an Empty set.
TEST(HybridSet, RetainIn) {
  const Bitmap none;
  const Bitmap odd{1, 3, 5, 7, 9};
  struct Case {
    HybridSet set;
    const Bitmap* mask;
    State state;
    std::vector<uint32_t> ids;
  };
  Case cases[] = {
      {HybridSet(), &odd, State::Empty, {}},
      {small_of({1, 2, 3}), &none, State::Small, {}},
      {large_of({1, 2, 3, 4, 5}), &none, State::Large, {}},
      {small_of({2, 3, 9}), &odd, State::Small, {3, 9}},
      {large_of({1, 2, 3, 4, 5}), &odd, State::Large, {1, 3, 5}},
  };
  for (Case& c : cases) {
    c.set.retain_in(*c.mask);
    EXPECT_EQ(c.set.state(), c.state);
    EXPECT_EQ(ids(c.set), c.ids);
    EXPECT_EQ(c.set.validate(), "");
  }
  // Four ids from a union all survive: re-inserting them must fit.
  HybridSet four = small_of({1, 3});
  four.union_with(small_of({5, 7}));
  four.retain_in(odd);
  EXPECT_EQ(ids(four), (std::vector<uint32_t>{1, 3, 5, 7}));
  EXPECT_EQ(four.validate(), "");
}

TEST(HybridSet, ClonesAreIndependent) {
  HybridSet large = large_of({1, 2, 3, 4});
  HybridSet copy = large.clone();
  copy.add(99);
  EXPECT_FALSE(large.contains(99));
  // The clone must own its own bitmap; a shared one would let the add above reach the original.
  EXPECT_NE(copy.large(), large.large());
  HybridSet small = small_of({1});
  HybridSet small_copy = small;
  small_copy.add(2);
  EXPECT_EQ(ids(small), (std::vector<uint32_t>{1}));
}

// Random operations against std::set; also checks that a set grown only by
// add turns Large exactly when an id is added while it holds three.
TEST(HybridSet, MatchesSetModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) {
    // Starting from one id keeps the set out of State::Empty for the whole round, so remove and
    // is_empty below cannot panic.
    HybridSet s = HybridSet::with_id(0);
    std::set<uint32_t> model{0};
    bool only_added = true;
    bool converted = false;
    for (int step = 0; step < 40; ++step) {
      // Only twelve possible ids, so repeated adds and removals of held ids come up often.
      const uint32_t id = rng() % 12;
      switch (rng() % 5) {
        case 0:
        case 1:
          // Must be read before the insert, as the count held before the add decides. With {0, 4,
          // 7} held, adding 4 again converts, though the model stays at three.
          converted = converted || model.size() >= 3;
          s.add(id);
          model.insert(id);
          break;
        case 2:
          s.remove(id);
          model.erase(id);
          only_added = false;
          break;
        case 3: {
          HybridSet other;
          // Kept apart from other, which is moved into the union and cannot be read for the model
          // afterwards.
          std::vector<uint32_t> extra;
          for (uint32_t k = 0, n = rng() % 6; k < n; ++k) extra.push_back(rng() % 12);
          for (uint32_t e : extra) other.add(e);
          s.union_with(std::move(other));
          model.insert(extra.begin(), extra.end());
          only_added = false;
          break;
        }
        default: {
          Bitmap mask;
          for (uint32_t k = 0; k < 12; ++k)
            if (rng() % 4 != 0) mask.add(k);
          s.retain_in(mask);
          std::erase_if(model, [&](uint32_t v) { return !mask.contains(v); });
          only_added = false;
        }
      }
      ASSERT_EQ(s.validate(), "");
      ASSERT_EQ(ids(s), std::vector<uint32_t>(model.begin(), model.end()));
      ASSERT_EQ(s.is_empty(), model.empty());
      ASSERT_EQ(s.cardinality(), model.size());
      // After a removal, union or mask the count no longer tells the state: a union may leave four
      // ids in a Small set, and a Large one stays Large as it shrinks. The state check therefore
      // stops for the rest of the round.
      if (only_added) {
        ASSERT_EQ(s.state(), converted ? State::Large : State::Small);
      }
    }
  }
}

}  // namespace
}  // namespace qm
