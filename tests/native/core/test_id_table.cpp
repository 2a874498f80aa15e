/*
 * Compares a table from id to value with a std::map while it moves between an array form and a
 * hash form. The random test runs over three id ranges that favour different forms, checking the
 * touched id after each step and the whole table now and then. The other tests fix the points
 * where the form changes and the promise that prepared ids can be set without the heap size
 * growing.
 */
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
  // Six in ten steps set, three erase, and the last tenth compacts only when the step is a
  // multiple of 50. Storing the step number makes each written value distinct, so a stale one is
  // noticed.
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
    // The model is indexed only after contains has said yes; otherwise operator[] would insert the
    // id and spoil the comparison.
    EXPECT_EQ(table.find(id), model.contains(id) ? model[id] : IdTable::kNone);
    was_dense |= table.is_dense();
    was_sparse |= !table.is_dense();
    if (step % 997 == 0) expect_same(table, model);
  }
  expect_same(table, model);
  // Emptied and compacted, the table gives its memory back.
  for (const auto& [id, value] : model) table.erase(id);
  table.compact();
  EXPECT_EQ(table.heap_bytes(), 0u);
  EXPECT_EQ(table.validate(), "");
  // Ids from 0 up make an array; far or scattered ids keep a hash map.
  EXPECT_EQ(was_dense, shape.low == 0 && shape.high < 5000) << shape.name;
  // Only the range starting above 0 has to be seen sparse here. The scattered one is covered by
  // the check before, as never being dense means it was sparse throughout.
  EXPECT_TRUE(was_sparse || shape.low == 0) << shape.name;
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
