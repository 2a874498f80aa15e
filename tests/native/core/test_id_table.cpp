#include "index/core/structures/id_table/id_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace qm {
namespace {

// The table against a std::map after every step: same entries, same answers,
// sound structure.
void expect_same(const IdTable& table, const std::map<uint32_t, uint32_t>& model) {
  // A failed ASSERT leaves only this helper, so the calling test carries on with its next step.
  ASSERT_EQ(table.validate(), "");
  ASSERT_EQ(table.size(), model.size());
  std::map<uint32_t, uint32_t> seen;
  table.for_each([&](uint32_t id, uint32_t value) { seen.emplace(id, value); });
  ASSERT_EQ(seen, model);
}

struct Shape {
  const char* name;
  uint32_t low, high;  // ids drawn from [low, high]
};

class IdTableModel : public ::testing::TestWithParam<Shape> {};

TEST_P(IdTableModel, MatchesAMapThroughSetsErasesAndCompactions) {
  const Shape shape = GetParam();
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> pick(shape.low, shape.high);
  IdTable table;
  std::map<uint32_t, uint32_t> model;
  bool was_dense = false, was_sparse = false;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t id = pick(rng);
    const int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      table.set(id, step);
      model[id] = step;
    } else if (op < 9) {
      EXPECT_EQ(table.erase(id), model.erase(id) == 1);
    } else if (step % 50 == 0) {
      table.compact();
    }
    EXPECT_EQ(table.find(id), model.contains(id) ? model[id] : IdTable::kNone);
    was_dense |= table.is_dense() && table.size() > 1;  // one id is an array of one
    was_sparse |= !table.is_dense();
    if (step % 997 == 0) expect_same(table, model);
  }
  expect_same(table, model);
  // Emptied and compacted, the table gives its memory back.
  for (const auto& [id, value] : model) table.erase(id);
  table.compact();
  EXPECT_EQ(table.heap_bytes(), 0u);
  EXPECT_EQ(table.validate(), "");
  // Ids close together make an array, however far from 0 (from their
  // smallest on); scattered ids keep a hash map.
  EXPECT_EQ(was_dense, shape.high - shape.low < 5000) << shape.name;
  EXPECT_TRUE(was_sparse || shape.low == 0) << shape.name;
}

// Runs of ids prepared and set together (as container elements take their
// masked ids), erased and compacted, in a window that drifts up and down.
TEST(IdTable, PreparedRunsMatchAMap) {
  std::mt19937 rng(11);
  IdTable table;
  std::map<uint32_t, uint32_t> model;
  uint32_t centre = 1'000'000;
  for (int step = 0; step < 30000; ++step) {
    centre += static_cast<uint32_t>(rng() % 200) - 100;
    const int op = static_cast<int>(rng() % 12);
    if (op < 6) {
      std::vector<uint32_t> ids;
      for (uint32_t k = 0, n = 1 + rng() % 4; k < n; ++k) ids.push_back(centre - 500 + rng() % (op < 5 ? 1000 : 100000));
      table.prepare(ids);
      for (uint32_t id : ids) {
        table.set(id, step);
        model[id] = step;
      }
    } else if (op < 11) {
      const uint32_t id = centre - 500 + rng() % 1000;
      EXPECT_EQ(table.erase(id), model.erase(id) == 1);
    } else {
      table.compact();
    }
    if (step % 101 == 0) expect_same(table, model);
  }
  expect_same(table, model);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IdTableModel,
                         ::testing::Values(Shape{"dense", 0, 3000}, Shape{"far", 4000000000u, 4000002000u},
                                           Shape{"scattered", 0, 0xfffffffeu}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdTable, TurnsDenseWithDenseIdsAndSparseAgainWhenFewRemain) {
  IdTable table;
  for (uint32_t id = 1000; id < 3000; ++id) table.set(id, id * 2);
  EXPECT_TRUE(table.is_dense());
  // The array is indexed from 0, so ids up to 2999 need 3000 slots; the bound of 24000 bytes
  // allows twice that.
  EXPECT_LE(table.heap_bytes(), 3000 * sizeof(uint32_t) * 2);
  // One far id would leave the array mostly empty: the table turns sparse.
  table.set(3'000'000'000u, 1);
  // Changing form must carry the entries over: 2999 still gives 5998, and 999, never set, stays
  // absent.
  EXPECT_FALSE(table.is_dense());
  EXPECT_EQ(table.find(3'000'000'000u), 1u);
  EXPECT_EQ(table.find(2999), 5998u);
  EXPECT_EQ(table.find(999), IdTable::kNone);
  table.erase(3'000'000'000u);
  // Leaves the ten ids 2990 to 2999, too few for an array reaching that far, so compacting must
  // keep the hash form.
  for (uint32_t id = 1000; id < 2990; ++id) table.erase(id);
  table.compact();
  EXPECT_FALSE(table.is_dense());
  EXPECT_EQ(table.size(), 10u);
  EXPECT_EQ(table.find(2995), 5990u);
  EXPECT_EQ(table.validate(), "");
}

// An array from the smallest id on: ids far from 0 cost what ids from 0 do,
// and ids below its first move it up (it keeps some room below).
TEST(IdTable, AnArrayStartsAtItsSmallestId) {
  constexpr uint32_t kFar = 3'000'000'000u;
  IdTable table;
  std::map<uint32_t, uint32_t> model;
  for (uint32_t id = kFar; id < kFar + 2000; ++id) {
    table.set(id, id - kFar);
    model[id] = id - kFar;
  }
  EXPECT_TRUE(table.is_dense());
  EXPECT_LE(table.heap_bytes(), 2000 * sizeof(uint32_t) * 2);
  EXPECT_EQ(table.find(kFar - 1), IdTable::kNone);
  EXPECT_EQ(table.find(0), IdTable::kNone);
  // Downwards, one id at a time: the array moves up a few times only.
  for (uint32_t id = kFar - 1; id >= kFar - 1500; --id) {
    table.set(id, 7);
    model[id] = 7;
  }
  EXPECT_TRUE(table.is_dense());
  EXPECT_LE(table.heap_bytes(), 3500 * sizeof(uint32_t) * 2);
  expect_same(table, model);
  // The room below takes an id without moving; a far id then turns the
  // table sparse, and a run near the others dense again: nothing is lost.
  IdTable moved = table;
  std::map<uint32_t, uint32_t> moved_model = model;
  moved.set(kFar - 1501, 8);
  moved_model[kFar - 1501] = 8;
  moved.set(4'200'000'000u, 9);
  moved_model[4'200'000'000u] = 9;
  EXPECT_FALSE(moved.is_dense());
  expect_same(moved, moved_model);
  moved.erase(4'200'000'000u);
  moved_model.erase(4'200'000'000u);
  moved.compact();  // the span narrows again
  std::vector<uint32_t> run;
  for (uint32_t k = 0; k < 8; ++k) run.push_back(kFar + 2000 + k);
  moved.prepare(run);
  for (uint32_t id : run) {
    moved.set(id, 1);
    moved_model[id] = 1;
  }
  EXPECT_TRUE(moved.is_dense());
  expect_same(moved, moved_model);
  // Emptied in front and compacted, the array starts at the smallest id left.
  for (uint32_t id = kFar - 1500; id < kFar + 1000; ++id) {
    table.erase(id);
    model.erase(id);
  }
  table.compact();
  EXPECT_TRUE(table.is_dense());
  EXPECT_LE(table.heap_bytes(), 1000 * sizeof(uint32_t) * 2);
  expect_same(table, model);
  EXPECT_EQ(table.find(kFar + 1000), 1000u);
  EXPECT_EQ(table.find(kFar + 999), IdTable::kNone);
}

TEST(IdTable, PreparedIdsAreSetWithoutAllocating) {
  for (uint32_t base : {0u, 100u, 2'000'000'000u}) {
    IdTable table;
    for (uint32_t k = 0; k < 40; ++k) table.set(base + 3 * k, k);
    // All three are new: two lie past the last id, base + 117, and base + 1 falls in a gap between
    // multiples of three. That makes 40 + 3 = 43 entries.
    const std::vector<uint32_t> ids = {base + 500, base + 501, base + 1};
    table.prepare(ids);
    // Measured after prepare, which may itself allocate or change the form; only the sets that
    // follow must leave both alone.
    const size_t bytes = table.heap_bytes();
    const bool dense = table.is_dense();
    for (uint32_t id : ids) table.set(id, 9);
    EXPECT_EQ(table.heap_bytes(), bytes) << base;
    EXPECT_EQ(table.is_dense(), dense) << base;
    EXPECT_EQ(table.size(), 43u);
    EXPECT_EQ(table.validate(), "");
  }
}

}  // namespace
}  // namespace qm
