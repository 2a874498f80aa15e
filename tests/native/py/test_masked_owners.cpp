/*
 * Checks the container that maps owners to masked ids against a plain std::map and under failing
 * allocations. The random test applies each add, take and narrowing to both sides, and expect_same
 * compares them every 500 steps and once more at the end. The failure test repeats one add on a
 * fresh container, with a later allocation failing each round, until a round finishes with none
 * injected.
 */
#include "index/core/query/masked_owners.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/oom.h"

namespace qm {
namespace {

// Owner -> its masked ids, as the map should hold them.
using Model = std::map<uint32_t, std::vector<uint32_t>>;

void expect_same(const MaskedOwners& owners, const Model& model) {
  // validate answers with text, and an empty text means no broken invariant. A failed ASSERT
  // leaves just this helper; the calling test runs on.
  ASSERT_EQ(owners.validate(), "");
  ASSERT_EQ(owners.size(), model.size());
  size_t elements = 0;
  for (const auto& [owner, ids] : model) {
    const OwnedElements* record = owners.elements_of(owner);
    ASSERT_NE(record, nullptr) << owner;
    EXPECT_EQ(std::vector<uint32_t>(record->masked_ids().begin(), record->masked_ids().end()), ids);
    for (uint32_t id : ids) EXPECT_EQ(owners.owner_of(id), owner);
    elements += ids.size();
  }
  EXPECT_EQ(owners.element_count(), elements);
}

// The container is never read here: any value stands for it.
OwnedElements record(uint32_t owner, const std::vector<uint32_t>& ids) {
  return OwnedElements(owner, CastValue::of_int(owner), ids);
}

TEST(MaskedOwners, MatchesAModelThroughAddsTakesAndNarrowing) {
  std::mt19937 rng(11);
  MaskedOwners owners;
  Model model;
  // Masked ids count up and are not reused, far above the owners 0 to 2999, so one that still
  // resolves after its owner was taken is a stale entry.
  uint32_t next_masked = 1'000'000;
  for (int step = 0; step < 6000; ++step) {
    const uint32_t owner = rng() % 3000;
    // Of twenty outcomes, 0 to 11 add, 12 to 18 take and 19 narrows, so adds are tried more often
    // than takes.
    const int op = static_cast<int>(rng() % 20);
    if (op < 12) {
      if (model.contains(owner)) continue;
      std::vector<uint32_t> ids(rng() % 5);  // none, inline or on the heap
      for (uint32_t& id : ids) id = next_masked++;
      owners.add(record(owner, ids));
      model[owner] = ids;
    } else if (op < 19) {
      std::optional<OwnedElements> taken = owners.take(owner);
      ASSERT_EQ(taken.has_value(), model.contains(owner));
      if (taken) {
        EXPECT_EQ(taken->owner(), owner);
        EXPECT_EQ(taken->size(), model[owner].size());
        for (uint32_t id : taken->masked_ids()) EXPECT_EQ(owners.owner_of(id), IdTable::kNone);
        model.erase(owner);
      }
    } else {
      Bitmap kept;
      for (const auto& [o, ids] : model) {
        if (rng() % 3 != 0) kept.add(o);
      }
      std::vector<uint32_t> dropped, expected;
      owners.retain_owners(kept, dropped);
      for (auto it = model.begin(); it != model.end();) {
        if (kept.contains(it->first)) {
          ++it;
          continue;
        }
        expected.insert(expected.end(), it->second.begin(), it->second.end());
        it = model.erase(it);
      }
      // The order within dropped is not part of the check, so both lists are sorted first.
      std::sort(dropped.begin(), dropped.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(dropped, expected);
      owners.compact();
    }
    if (step % 500 == 0) expect_same(owners, model);
  }
  expect_same(owners, model);
}

TEST(MaskedOwners, AFailedAddChangesNothing) {
  int failures = 0;
  for (uint64_t n = 0; n < 1000; ++n) {
    MaskedOwners owners;
    for (uint32_t o = 0; o < 20; ++o) owners.add(record(o, {100 + 2 * o, 101 + 2 * o}));
    bool failed = false;
    oom::arm(oom::Source::New, n, false);
    try {
      // Three ids: a block of their own; a far owner: the owner table turns sparse.
      owners.add(record(4'000'000'000u, {500, 501, 502}));
    } catch (const OutOfMemory&) {
      failed = true;
      ++failures;
    }
    const uint64_t injected = oom::injected(oom::Source::New);
    // Disarmed before the checks, which may allocate themselves.
    oom::disarm();
    ASSERT_EQ(owners.validate(), "");
    EXPECT_EQ(owners.size(), failed ? 20u : 21u) << n;
    EXPECT_EQ(owners.elements_of(4'000'000'000u) != nullptr, !failed);
    EXPECT_EQ(owners.owner_of(501), failed ? IdTable::kNone : 4'000'000'000u);
    // Nothing was injected, so the add ran to its end and a larger n would only repeat this round.
    if (injected == 0) {
      EXPECT_GE(failures, 3);  // the ids' block, the owner table, the element table
      return;
    }
  }
  ADD_FAILURE() << "still injecting";
}

}  // namespace
}  // namespace qm
